/*
 * Builds the settings pane that shows the running build's version and lets the user turn automatic
 * update checks on or off, pick a channel or check at once. User input goes to control_, not
 * straight into app_->settings. The display takes the opposite path: refresh() reads
 * app_->settings and redraws the title, chips, check box and channel box. The constructor
 * subscribes refresh() to the settings and also calls it once, because the controls are built with
 * provisional looks.
 */
#include <rovuzo/ui/settings/updates_pane.h>

#include <rovuzo/app/links/update_rules.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/settings/settings_window.h>
#include <rovuzo/ui/shell/program_actions.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QVariant>

namespace rovuzo::ui {

namespace {

std::optional<std::string> nonEmpty(const QString &text)
{
	if (text.isEmpty())
		return std::nullopt;
	return text.toStdString();
}

std::string versionTitle()
{
	// An empty version or build text is passed as nullopt, so updatesVersionText gets a missing
	// value and not a blank one. instance() is tested because it is null while no application
	// object exists.
	return updatesVersionText(nonEmpty(QCoreApplication::applicationVersion()),
		nonEmpty(QCoreApplication::instance()
				 ? QCoreApplication::instance()->property(UpdatesSettingsPane::buildProperty).toString()
				 : QString()));
}

} // namespace

// control_ is made from app_, so app_ must stay declared before control_ in the class: members are
// initialised in declaration order, whatever the order of this list.
UpdatesSettingsPane::UpdatesSettingsPane(std::shared_ptr<AppState> app, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), control_(updateControlFor(app_))
{
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(16);

	card_ = new SettingsCard(std::string("Current Build"), versionTitle(), std::nullopt);
	card_->setObjectName(QStringLiteral("currentBuildCard"));
	auto *body = card_->body();
	auto *lockup = makeBrandLockup(this);
	// 280 wide at the artwork's own proportions (408 by 96): a picture label
	// left to its size hint gets no room before its first picture.
	lockup->setFixedSize(280, 66);
	body->addWidget(lockup, 0, Qt::AlignLeft);

	auto *chips = new QHBoxLayout;
	chips->setSpacing(8);
	// The true here and the beta below are provisional; refresh() sets both chips from the stored
	// settings before the constructor ends.
	checksChip_ = new StatusChip(automaticChecksChip(true, bool(control_->manager())));
	checksChip_->setObjectName(QStringLiteral("automaticChecksChip"));
	channelChip_ = new StatusChip(updateChannelChip(UpdateChannel::beta));
	channelChip_->setObjectName(QStringLiteral("updateChannelChip"));
	chips->addWidget(checksChip_, 0, Qt::AlignVCenter);
	chips->addWidget(channelChip_, 0, Qt::AlignVCenter);
	chips->addStretch(1);
	body->addLayout(chips);

	automatic_ = new QCheckBox(QStringLiteral("Automatically check for updates"));
	automatic_->setObjectName(QStringLiteral("automaticUpdateChecks"));
	automatic_->setToolTip(
		QStringLiteral("When enabled, Rovuzo periodically checks for updates in the background."));
	connect(automatic_, &QCheckBox::toggled, this,
		[this](bool on) { control_->setUpdatesAutomaticChecks(on, "settings"); });
	body->addWidget(automatic_);

	auto *channelRow = new QHBoxLayout;
	auto *channelLabel = new QLabel(QStringLiteral("Channel"));
	channel_ = new QComboBox;
	channel_->setObjectName(QStringLiteral("updateChannel"));
	channel_->addItem(QStringLiteral("Beta"), QVariant(static_cast<int>(UpdateChannel::beta)));
	channel_->addItem(QStringLiteral("Dev"), QVariant(static_cast<int>(UpdateChannel::dev)));
	channel_->setToolTip(QStringLiteral("Beta: recommended. Dev: experimental builds."));
	channelLabel->setBuddy(channel_);
	connect(channel_, &QComboBox::activated, this, [this](int i) {
		control_->setUpdateChannel(static_cast<UpdateChannel>(channel_->itemData(i).toInt()), "settings");
	});
	channelRow->addWidget(channelLabel);
	channelRow->addWidget(channel_);
	channelRow->addStretch(1);
	body->addLayout(channelRow);

	checkNow_ = new QPushButton(QStringLiteral("Check Now"));
	checkNow_->setObjectName(QStringLiteral("checkForUpdatesNow"));
	connect(checkNow_, &QPushButton::clicked, this, [this] { control_->checkForUpdates("settings"); });
	body->addWidget(checkNow_, 0, Qt::AlignLeft);

	// Decided once, here. refresh() does not touch the enabled state or the tooltips, so the three
	// controls stay disabled, with the reason as their tooltip, while the pane lives.
	if (const auto reason = updateChecksUnavailableReason(bool(control_->manager()))) {
		const QString why = QString::fromStdString(*reason);
		for (QWidget *w : std::initializer_list<QWidget *>{automatic_, channel_, checkNow_}) {
			w->setEnabled(false);
			w->setToolTip(why);
		}
		auto *note = new QLabel(why);
		note->setObjectName(QStringLiteral("noUpdateFeedNote"));
		note->setWordWrap(true);
		note->setForegroundRole(QPalette::PlaceholderText);
		body->addWidget(note);
	}

	col->addWidget(card_);
	col->addStretch(1);

	QPointer<UpdatesSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

UpdatesSettingsPane::~UpdatesSettingsPane()
{
	// Qt clears the QPointer guard in the QWidget destructor, so it still reads as set while this
	// body runs. The subscriptions are therefore dropped first.
	subscriptions_.clear();
}

void UpdatesSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	card_->setTitle(versionTitle());
	checksChip_->setLook(automaticChecksChip(s.updatesAutomaticChecksEnabled, bool(control_->manager())));
	channelChip_->setLook(updateChannelChip(s.updatesChannel));
	{
		// setChecked emits toggled, which would send the stored value back to control_ as if the
		// user had clicked.
		const QSignalBlocker block(automatic_);
		automatic_->setChecked(s.updatesAutomaticChecksEnabled);
	}
	// Index 0 is Beta and 1 is Dev, the order of the addItem calls, so change both together. A
	// value other than dev shows as Beta. No blocker is needed, since activated comes from the
	// user and not from setCurrentIndex.
	channel_->setCurrentIndex(s.updatesChannel == UpdateChannel::dev ? 1 : 0);
}

} // namespace rovuzo::ui
