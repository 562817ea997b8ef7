/*
 * Connects call-link schemes to the desktop's default-app settings: it supplies the registry
 * adapter over the XDG handler code, a prompt that offers to become the default app, and the
 * settings card. The card never queries the desktop inline. Set, Use Rovuzo, use-for-all and plain
 * refreshes go through ask(), which runs an optional change on a dispatch queue, reads every
 * scheme's status afterwards and posts the result to the application object's thread. There
 * showReading() replaces the cached statuses and picks and rebuilds the rows from them. The two
 * checkboxes take a separate path, writing straight to the app settings and following them through
 * a subscription.
 */
#include <rovuzo/ui/settings/call_link_section.h>

#include "settings/settings_pane_kit.h"

#include <rovuzo/app/links/call_links.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/core/support/text_trim.h>
#include <rovuzo/platform/xdg_scheme_handlers.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace rovuzo::ui {

namespace {

// Adapts the XDG handler code to the interface that CallLinkHandlers works with. Calls are
// forwarded as they are, except that application() reduces an entry to its name and path, and
// registerApplication() acts on our own id only and returns 0 for others.
class DesktopRegistry final : public LinkHandlerRegistry {
public:
	explicit DesktopRegistry(platform::XdgSchemeHandlers::Options options) : xdg_(std::move(options)) {}
	std::string ownId() override { return xdg_.ownId(); }
	std::optional<std::string> defaultHandler(const std::string &scheme) override
	{
		return xdg_.defaultHandler(scheme);
	}
	std::vector<std::string> handlers(const std::string &scheme) override { return xdg_.handlers(scheme); }
	std::optional<Application> application(const std::string &id) override
	{
		auto e = xdg_.entry(id);
		if (!e)
			return std::nullopt;
		return Application{e->name, e->path};
	}
	int registerApplication(const std::string &id) override
	{
		// Other programs' entries are the desktop's; only ours is installed.
		return id == xdg_.ownId() ? xdg_.installOwnEntry() : 0;
	}
	int setDefaultHandler(const std::string &scheme, const std::string &id) override
	{
		return xdg_.setDefault(scheme, id);
	}

private:
	platform::XdgSchemeHandlers xdg_;
};

QString qs(const std::string &s)
{
	return QString::fromStdString(s);
}

} // namespace

// Our own desktop entry is described here, from the running executable's path and the bundled
// icon. If the icon resource cannot be opened, iconPng keeps its default and the registry is still
// created.
std::shared_ptr<LinkHandlerRegistry> makeDesktopLinkHandlerRegistry()
{
	platform::XdgSchemeHandlers::Options o;
	o.programPath = QCoreApplication::applicationFilePath().toStdString();
	QFile icon(QStringLiteral(":/Artwork/RovuzoMark-color.png"));
	if (icon.open(QIODevice::ReadOnly))
		o.iconPng = icon.readAll().toStdString();
	o.iconSize = 128;
	return std::make_shared<DesktopRegistry>(std::move(o));
}

std::shared_ptr<CallLinkHandlers> desktopCallLinkHandlers()
{
	// The callback holds the log by shared pointer, so the log lives as long as the handlers can
	// write to it.
	auto log = makeSharedTextLog();
	return std::make_shared<CallLinkHandlers>(
		makeDesktopLinkHandlerRegistry(), [log](std::string_view line) { log->append(line); });
}

// The returned function shows the box and comes back at once; the answer arrives later through the
// callback, at most once per box.
DefaultHandlerOfferPrompt desktopDefaultHandlerOfferPrompt()
{
	return [](const DefaultHandlerOffer &offer, std::function<void(DefaultHandlerOfferAnswer)> answer) {
		auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Rovuzo"), qs(offer.message));
		box->setObjectName(QStringLiteral("defaultHandlerOffer"));
		box->setInformativeText(qs(offer.informative));
		box->setAttribute(Qt::WA_DeleteOnClose);
		box->setWindowModality(Qt::ApplicationModal);
		// Kept in the offer's order, because the click handler tells the answers apart by position
		// and not by title.
		std::vector<QAbstractButton *> buttons;
		for (const auto &title : offer.buttons)
			buttons.push_back(box->addButton(qs(title), QMessageBox::ActionRole));
		// Shared by the click and destroyed handlers so that only the first one answers. After a
		// click the box closes and deletes itself; destroyed then finds the flag set and stays
		// silent.
		auto done = std::make_shared<bool>(false);
		// Index 0 means use Rovuzo and index 2, if present, means don't ask again; anything else
		// is "not now". With two buttons, the second therefore gives notNow and dontAskAgain
		// cannot occur.
		QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, answer, done](QAbstractButton *b) {
			if (*done)
				return;
			*done = true;
			if (b == buttons[0])
				answer(DefaultHandlerOfferAnswer::useRovuzo);
			else if (buttons.size() > 2 && b == buttons[2])
				answer(DefaultHandlerOfferAnswer::dontAskAgain);
			else
				answer(DefaultHandlerOfferAnswer::notNow);
		});
		// Covers a box that goes away without buttonClicked having been emitted, so the caller
		// still hears back. The lambda captures nothing of the box, which is already being torn
		// down at this point.
		QObject::connect(box, &QObject::destroyed, [answer, done] {
			if (!*done) {
				*done = true;
				answer(DefaultHandlerOfferAnswer::closed);
			}
		});
		// Closable (by the window manager or a quit) as "Not Now" is; a box
		// that refuses to close would hold the program's quit back.
		if (buttons.size() > 1)
			box->setEscapeButton(buttons[1]);
		box->open();
	};
}

CallLinkSection::CallLinkSection(
	std::shared_ptr<AppState> app, std::shared_ptr<CallLinkHandlers> handlers, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), handlers_(std::move(handlers)),
      desktop_(std::make_shared<DispatchQueue>("rovuzo.links.card"))
{
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *card = new SettingsCard(std::string("Links"), "Link handlers", std::nullopt);
	outer->addWidget(card);
	auto *body = card->body();
	body->addWidget(caption(QStringLiteral("Choose which app opens call links from web browsers and other apps.")));

	ask_ = new QCheckBox(QStringLiteral("Ask on startup if Rovuzo is not the default"));
	ask_->setObjectName(QStringLiteral("askDefaultHandler"));
	connect(ask_, &QCheckBox::toggled, this, [this](bool on) {
		app_->updateSettings([on](AppSettings &s) { s.askToBecomeDefaultCallHandler = on; });
	});
	body->addWidget(ask_);
	capture_ = new QCheckBox(QStringLiteral("Let links start a SIP capture of the call (sipCapture=…)"));
	capture_->setObjectName(QStringLiteral("linkSipCapture"));
	capture_->setToolTip(
		QStringLiteral("Off: a link's sipCapture option is ignored. Any web page can open a link."));
	connect(capture_, &QCheckBox::toggled, this,
		[this](bool on) { app_->updateSettings([on](AppSettings &s) { s.callLinksMayArmSipCapture = on; }); });
	body->addWidget(capture_);

	auto *rowsHolder = new QWidget;
	rows_ = new QVBoxLayout(rowsHolder);
	rows_->setContentsMargins(0, 0, 0, 0);
	rows_->setSpacing(10);
	body->addWidget(rowsHolder);
	checking_ = caption(QStringLiteral("Checking…"));
	checking_->setObjectName(QStringLiteral("handlersChecking"));
	checking_->hide();
	body->addWidget(checking_);

	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(12);
	auto *refresh = new QPushButton(QStringLiteral("Refresh"));
	refresh->setObjectName(QStringLiteral("handlersRefresh"));
	// reload() only queues work and brings no message of its own, so the text cleared here is not
	// put back by this refresh.
	connect(refresh, &QPushButton::clicked, this, [this] {
		reload();
		setMessage({});
	});
	auto *all = new QPushButton(QStringLiteral("Use Rovuzo for all call links"));
	all->setObjectName(QStringLiteral("handlersUseAll"));
	connect(all, &QPushButton::clicked, this, [this] { useForAll(); });
	buttons->addWidget(refresh);
	buttons->addWidget(all);
	buttons->addStretch(1);
	body->addLayout(buttons);
	message_ = caption({});
	message_->setObjectName(QStringLiteral("handlersMessage"));
	message_->hide();
	body->addWidget(message_);

	// Copies the stored settings into the checkboxes. Signals are blocked meanwhile, because
	// setChecked() would otherwise fire toggled and write the value straight back to the settings
	// that are being reported.
	auto sync = [this] {
		const auto s = app_->settings.get();
		const QSignalBlocker b1(ask_), b2(capture_);
		ask_->setChecked(s.askToBecomeDefaultCallHandler);
		capture_->setChecked(s.callLinksMayArmSipCapture);
	};
	sync();
	// sync uses the raw this pointer, so the subscription must test the guard before calling it.
	QPointer<CallLinkSection> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard, sync](const AppSettings &) {
		if (guard)
			sync();
	}));
	// The rows are read from the desktop when the card is shown.
}

// Every show event triggers a new reading, so defaults changed outside the program appear when the
// card is shown again.
void CallLinkSection::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	reload();
}

void CallLinkSection::setMessage(const std::string &text)
{
	message_->setText(qs(text));
	message_->setVisible(!text.empty());
}

// An empty function makes ask() read without changing anything; the message on display stays.
void CallLinkSection::reload()
{
	ask(nullptr);
}

// The change runs on the queue, not in the caller, so it must not touch widgets and should capture
// what it needs by value. The text it returns becomes the card's message.
void CallLinkSection::ask(std::function<std::string(const CallLinkHandlers &)> change)
{
	// Counts requests still unanswered, so overlapping ones keep the "Checking…" caption up. If
	// Refresh is pressed while a Set is running, the count is 2; the first answer lowers it to 1
	// and only the second hides the caption.
	++pending_;
	checking_->show();
	// The work holds the queue, so a card closed meanwhile does not wait for
	// the desktop; the answer is dropped once the card is gone.
	QPointer<CallLinkSection> guard(this);
	desktop_->async([queue = desktop_, handlers = handlers_, change = std::move(change), guard] {
		std::optional<std::string> message;
		if (change)
			message = change(*handlers);
		// Read after the change, so the rows show what the desktop really holds now, even if the
		// change failed.
		Reading reading{handlers->ownId(), handlers->callLinkHandlerStatuses()};
		// Posted to qApp because the card itself may be gone by then; the guard is tested only
		// once the call runs there.
		QMetaObject::invokeMethod(
			qApp,
			[guard, reading = std::move(reading), message = std::move(message)]() mutable {
				if (guard)
					guard->showReading(std::move(reading), std::move(message));
			},
			Qt::QueuedConnection);
	});
}

void CallLinkSection::showReading(Reading reading, std::optional<std::string> message)
{
	if (--pending_ == 0)
		checking_->hide();
	// No message leaves the current text alone, whereas an empty one would hide the label.
	if (message)
		setMessage(*message);
	own_ = std::move(reading.own);
	statuses_ = std::move(reading.statuses);
	// Picks not yet applied are dropped: each scheme starts again from its current default, or
	// from an empty string if it has none.
	selections_.clear();
	for (const auto &s : statuses_)
		selections_[s.scheme] = s.defaultHandler ? s.defaultHandler->bundleIdentifier : std::string();

	// takeAt() hands over the layout item but not its widget, so the two are disposed of
	// separately.
	while (auto *item = rows_->takeAt(0)) {
		if (auto *w = item->widget()) {
			// Gone at once, so nothing finds the old row meanwhile.
			w->hide();
			w->setParent(nullptr);
			w->deleteLater();
		}
		delete item;
	}
	const std::string own = own_;
	for (const auto &status : statuses_) {
		const std::string scheme = status.scheme;
		const QString suffix = qs(scheme);
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("handlerRow-") + suffix);
		auto *col = new QVBoxLayout(row);
		col->setContentsMargins(0, 0, 0, 0);
		col->setSpacing(6);

		const LinkHandlerRowLook look = linkHandlerRowLook(status, selections_[scheme], own);
		auto *line1 = new QHBoxLayout;
		line1->setSpacing(10);
		auto *name = new QLabel(suffix + QStringLiteral(":"));
		name->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
		name->setFixedWidth(56);
		auto *chip = new StatusChip(look.chip);
		chip->setObjectName(QStringLiteral("handlerChip-") + suffix);
		auto *handler = new QLabel(qs(look.handler));
		handler->setObjectName(QStringLiteral("handlerName-") + suffix);
		QFont medium = handler->font();
		medium.setWeight(QFont::Medium);
		handler->setFont(medium);
		line1->addWidget(name);
		line1->addWidget(chip);
		line1->addWidget(handler);
		line1->addStretch(1);
		col->addLayout(line1);

		auto *line2 = new QHBoxLayout;
		line2->setSpacing(10);
		line2->addStretch(1);
		auto *picker = new QComboBox;
		picker->setObjectName(QStringLiteral("handlerPicker-") + suffix);
		picker->setAccessibleName(QStringLiteral("Default app for ") + suffix + QStringLiteral(":"));
		picker->setFixedWidth(280);
		for (const auto &app : status.availableHandlers)
			picker->addItem(qs(app.displayLabel()), qs(app.bundleIdentifier));
		// findData() gives -1 when no listed app has the selected id, for instance when the scheme
		// has no default; the picker then shows no choice.
		picker->setCurrentIndex(picker->findData(qs(selections_[scheme])));
		auto *set = new QPushButton(QStringLiteral("Set"));
		set->setObjectName(QStringLiteral("handlerSet-") + suffix);
		set->setEnabled(look.setEnabled);
		auto *use = new QPushButton(QStringLiteral("Use Rovuzo"));
		use->setObjectName(QStringLiteral("handlerUse-") + suffix);
		use->setEnabled(look.useRovuzoEnabled);
		// activated fires for the user's choices only. The status and own id are captured by
		// value, since statuses_ is replaced by the next reading while Set must be judged against
		// what this row shows.
		connect(picker, &QComboBox::activated, this, [this, scheme, picker, set, status, own](int i) {
			selections_[scheme] = picker->itemData(i).toString().toStdString();
			set->setEnabled(linkHandlerRowLook(status, selections_[scheme], own).setEnabled);
		});
		connect(set, &QPushButton::clicked, this, [this, scheme] { apply(scheme, selections_[scheme]); });
		// Ignores the picker and applies our own id.
		connect(use, &QPushButton::clicked, this, [this, scheme] { apply(scheme, own_); });
		line2->addWidget(picker);
		line2->addWidget(set);
		line2->addWidget(use);
		col->addLayout(line2);

		auto *detail = caption(qs(look.detail));
		detail->setObjectName(QStringLiteral("handlerDetail-") + suffix);
		col->addWidget(detail);
		rows_->addWidget(row);
	}
}

// An id that is empty after trimming, such as that of a scheme with no default and no pick, only
// produces a hint and queues nothing. The trimmed copy also matters because rawId may refer into
// selections_, which a later reading clears.
void CallLinkSection::apply(const std::string &scheme, const std::string &rawId)
{
	const std::string id(trimWhitespaceAndNewlines(rawId));
	if (id.empty()) {
		setMessage(linkHandlerChooseFirstMessage(scheme));
		return;
	}
	ask([scheme, id](const CallLinkHandlers &handlers) {
		const bool ok = handlers.setDefaultURLHandler(id, {scheme});
		return linkHandlerSetMessage(scheme, handlers.urlHandlerAppInfo(id).displayLabel(), ok);
	});
}

// Clears the old message first so it does not linger while the work runs, then changes all schemes
// in one queued job that yields a single combined message and one rebuild of the rows.
void CallLinkSection::useForAll()
{
	setMessage({});
	ask([](const CallLinkHandlers &handlers) {
		return linkHandlerAllSchemesMessage(
			handlers.becomeDefaultURLHandler({callLinkSchemes.begin(), callLinkSchemes.end()}));
	});
}

} // namespace rovuzo::ui
