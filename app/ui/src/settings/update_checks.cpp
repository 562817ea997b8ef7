/*
 * Checks the update feed and tells the user what it found. The timer or the user starts check(),
 * which fetches the feed; finish() logs the outcome, picks the highest version and passes a notice
 * to options_.present, such as the message box presenter made here. A user's check reports each
 * outcome, while an automatic one reports only an available version it has not announced yet.
 * makeProgramUpdateManager() returns null when there is no usable feed address.
 */
#include <rovuzo/ui/settings/update_checks.h>

#include <rovuzo/app/links/update_rules.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>

namespace rovuzo::ui {

std::string plainUpdateNotes(const std::string &notes)
{
	QString text = QTextDocumentFragment::fromHtml(QString::fromStdString(notes)).toPlainText();
	// Pictures leave an object mark behind; the notes show text only.
	text.remove(QChar::ObjectReplacementCharacter);
	text = text.trimmed();
	constexpr qsizetype limit = 2000;
	// Counted in UTF-16 units after trimming: 2000 stay whole, 2500 become the first 2000 and an
	// ellipsis.
	if (text.size() > limit)
		text = text.left(limit) + QStringLiteral("…");
	return text.toStdString();
}

UpdateNoticePresenter messageBoxUpdatePresenter()
{
	return [](const UpdateNotice &n) {
		// The box outlives this function, because open() below returns at once; it deletes itself
		// when closed. With no active window it has no parent.
		auto *box = new QMessageBox(QApplication::activeWindow());
		box->setAttribute(Qt::WA_DeleteOnClose);
		box->setObjectName(QStringLiteral("updateNotice"));
		box->setTextFormat(Qt::PlainText);
		const QString running = QString::fromStdString(n.runningVersion);
		switch (n.kind) {
		case UpdateNotice::Kind::available: {
			box->setWindowTitle(QStringLiteral("Update Available"));
			// One arg() call fills both places in a single pass, so a percent mark inside the
			// version text is not replaced in turn.
			box->setText(QStringLiteral("Rovuzo %1 is available. You are running %2.")
					     .arg(QString::fromStdString(n.version), running));
			box->setInformativeText(QString::fromStdString(plainUpdateNotes(n.notes)));
			if (n.link) {
				auto *open =
					box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
				// The click comes after this function has returned, so the handler keeps its own
				// copy of the address and not a reference to the notice.
				const QUrl url(QString::fromStdString(*n.link));
				QObject::connect(
					open, &QPushButton::clicked, open, [url] { QDesktopServices::openUrl(url); });
			}
			// As the only button with the reject role it also answers Escape.
			box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
			break;
		}
		case UpdateNotice::Kind::upToDate:
			box->setWindowTitle(QStringLiteral("You're Up to Date"));
			box->setText(QStringLiteral("Rovuzo %1 is the newest version available.").arg(running));
			box->addButton(QMessageBox::Ok);
			break;
		case UpdateNotice::Kind::failed:
			box->setWindowTitle(QStringLiteral("Update Check Failed"));
			box->setText(QStringLiteral("Rovuzo could not check for updates: %1")
					     .arg(QString::fromStdString(n.error)));
			box->addButton(QMessageBox::Ok);
			break;
		}
		box->open();
	};
}

// The fetcher is made from options_, so options_ has to stay declared ahead of fetcher_ in the
// class.
ProgramUpdateManager::ProgramUpdateManager(Options options, UpdateChannel channel, bool automaticallyChecks)
    : options_(std::move(options)), channel_(channel),
      fetcher_(std::make_unique<platform::AppcastFetcher>(options_.fetch)), timer_(std::make_unique<QTimer>())
{
	timer_->setSingleShot(true);
	QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
		// The single-shot timer is started again before the check, so the schedule goes on even
		// when check() returns early because a fetch is running. The first wait is
		// firstAutomaticCheck, each later one automaticInterval.
		timer_->start(options_.automaticInterval);
		check(false);
	});
	setAutomaticallyChecks(automaticallyChecks);
}

ProgramUpdateManager::~ProgramUpdateManager() = default;

// Turning checks on twice does not push the next one back, since a running timer is left alone.
// Turning them off stops the timer but not a fetch already under way.
void ProgramUpdateManager::setAutomaticallyChecks(bool enabled)
{
	if (!enabled)
		timer_->stop();
	else if (!timer_->isActive())
		timer_->start(options_.firstAutomaticCheck);
}

bool ProgramUpdateManager::automaticCheckScheduled() const
{
	return timer_->isActive();
}

std::string ProgramUpdateManager::feedURL(UpdateChannel channel) const
{
	return updateFeedURL(options_.feedBase, channel);
}

void ProgramUpdateManager::check(bool userInitiated)
{
	// An automatic check leaves a running one alone; the user's replaces it.
	if (!userInitiated && fetcher_->busy())
		return;
	const std::string url = feedURL(channel_);
	// The address and who asked travel with the request, so the log names the feed that was really
	// fetched.
	fetcher_->fetch(url, [this, url, userInitiated](
				     const platform::AppcastFetcher::Result &r) { finish(url, userInitiated, r); });
}

void ProgramUpdateManager::finish(
	const std::string &url, bool userInitiated, const platform::AppcastFetcher::Result &result)
{
	const std::string kind = userInitiated ? "user" : "automatic";
	const std::string &running = options_.runningVersion;
	// Adds the running version to each notice in one place. options_.present may be empty, and
	// then the outcome is only logged; options_.log is called without such a check and must be
	// set.
	auto present = [&](UpdateNotice notice) {
		notice.runningVersion = running;
		if (options_.present)
			options_.present(notice);
	};
	if (result.error) {
		options_.log("Update check failed (" + kind + ") feed=" + url + ": " + *result.error);
		if (userInitiated)
			present({.kind = UpdateNotice::Kind::failed, .error = *result.error});
		return;
	}
	const platform::AppcastItem *newest = nullptr;
	// The order of the feed does not matter. Of two equal versions the first listed stays, since
	// only a greater one replaces it.
	for (const auto &item : result.reading.items)
		if (!newest || compareVersions(item.version, newest->version) > 0)
			newest = &item;
	if (!newest) {
		options_.log("Update check failed (" + kind + ") feed=" + url + ": the feed names no version");
		if (userInitiated)
			present({.kind = UpdateNotice::Kind::failed, .error = "the feed names no version"});
		return;
	}
	// A running version newer than the whole feed counts as up to date too.
	if (compareVersions(newest->version, running) <= 0) {
		options_.log(
			"Update check (" + kind + "): up to date, running " + running + ", newest " + newest->version);
		if (userInitiated)
			present({.kind = UpdateNotice::Kind::upToDate});
		return;
	}
	options_.log("Update check (" + kind + "): Rovuzo " + newest->version + " is available, running " + running);
	// If two automatic checks in a row find the same version, the first shows a notice and the
	// second only logs. A user's check shows it again, and also marks it as announced for the
	// automatic ones.
	if (!userInitiated && announced_ == newest->version)
		return;
	announced_ = newest->version;
	present({.kind = UpdateNotice::Kind::available,
		.version = newest->version,
		.notes = newest->notes,
		.link = newest->link});
}

std::shared_ptr<UpdateManager> makeProgramUpdateManager(
	ProgramUpdateManager::Options options, UpdateChannel channel, bool automaticallyChecks)
{
	// Callers must be ready for a null manager. Both checks come before the options are moved
	// away, as they still read the address and write to the log.
	if (options.feedBase.empty()) {
		options.log("Update checks off: this build has no update feed");
		return nullptr;
	}
	if (!isUsableUpdateFeedBase(options.feedBase)) {
		options.log("Update checks off: the update feed address is not an https address");
		return nullptr;
	}
	return std::make_shared<ProgramUpdateManager>(std::move(options), channel, automaticallyChecks);
}

} // namespace rovuzo::ui
