/*
 * Builds the main window and keeps it in step with AppState. The constructor lays out the header,
 * banners, dialer, call cards, gain panel and menus, then subscribes to the state's published
 * values; their changes mostly end in scheduleRefresh, which gathers them into one refreshNow.
 * Input runs the other way: widgets, menu items and key monitor signals call WindowActions or set
 * the state, and the widgets are then set from the state. Those updates block the widgets'
 * signals, so a refresh is not mistaken for a user's choice. Closing the window and quitting from
 * the menu share confirmQuit.
 */
#include <rovuzo/ui/main/main_window.h>

#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/app/calls/dialer_rules.h>
#include <rovuzo/app/links/update_rules.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/config_import.h>
#include <rovuzo/app/windows/main_window_rules.h>
#include <rovuzo/app/windows/status_rules.h>
#include <rovuzo/ui/calls/call_sheets.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/main/device_gains.h>
#include <rovuzo/ui/main/dialer_section.h>
#include <rovuzo/ui/main/key_monitors.h>
#include <rovuzo/ui/settings/configuration_file_chooser.h>
#include <rovuzo/ui/shell/program_actions.h>
#include <rovuzo/ui/shell/qt_main_queue.h>
#include <rovuzo/ui/shell/window_actions.h>
#include <rovuzo/ui/shell/windows.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace rovuzo::ui {

namespace {

// The header's pickers at their full widths.
constexpr int kAccountPickerWidth = 190;
constexpr int kProfilePickerWidth = 160;

// A string_view need not end in a zero byte, so the length is passed along with the pointer.
QString qs(std::string_view s)
{
	return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The menu bar's keys act in every window of the program, as its menus do,
// not only while the main window has the focus.
void setMenuShortcut(QAction *a, const QString &shortcut)
{
	a->setShortcut(QKeySequence(shortcut, QKeySequence::PortableText));
	a->setShortcutContext(Qt::ApplicationShortcut);
}

// The menu owns the action it creates here. An empty shortcut leaves the action without a key.
QAction *item(QMenu *menu, const QString &title, const QString &shortcut, const QString &name)
{
	QAction *a = menu->addAction(title);
	a->setObjectName(name);
	if (!shortcut.isEmpty())
		setMenuShortcut(a, shortcut);
	return a;
}

// The header's journal button: icon and title, and while there are unseen
// missed calls their count in white on a danger-coloured capsule.
class JournalButton final : public QPushButton {
public:
	JournalButton() : QPushButton(symbolIcon("clock.arrow.circlepath"), QStringLiteral("Journal")) {}

	// refreshHeader calls this at each refresh, so an unchanged badge returns early and costs
	// neither a new layout nor a repaint. A changed one needs both, because the badge's text also
	// decides the button's width.
	void setBadge(const QString &badge)
	{
		if (badge == badge_)
			return;
		badge_ = badge;
		updateGeometry();
		update();
	}

	// QPushButton measures just its icon and title. Both hints are widened for the badge, since
	// arrangeHeader takes the larger of the two when it decides whether the header fits in one
	// row.
	QSize sizeHint() const override { return withBadge(QPushButton::sizeHint()); }
	QSize minimumSizeHint() const override { return withBadge(QPushButton::minimumSizeHint()); }

protected:
	void paintEvent(QPaintEvent *) override
	{
		QPainter p(this);
		QStyleOptionButton option;
		initStyleOption(&option);
		// The bevel and the label are drawn in separate steps so that the label's rectangle can be
		// shifted left for the badge while the button's frame keeps the full width.
		style()->drawControl(QStyle::CE_PushButtonBevel, &option, &p, this);
		const QSize b = badgeSize();
		if (b.isEmpty()) {
			style()->drawControl(QStyle::CE_PushButtonLabel, &option, &p, this);
			return;
		}
		// Icon, title and badge centred as one group.
		const int label = option.iconSize.width() + 4 + fontMetrics().horizontalAdvance(text());
		// In a button 140 wide with a label of 80 and a badge of 20, the group takes 80 + 8 + 20 =
		// 108 and starts at 16. A group wider than the button starts at 0 rather than at a
		// negative position.
		const int left = std::max(0, (width() - (label + kGap + b.width())) / 2);
		option.rect = QRect(left, 0, label, height());
		style()->drawControl(QStyle::CE_PushButtonLabel, &option, &p, this);
		// The badge follows the label but stays kPadX away from the right edge. With the label of
		// 80 and badge of 20 in a button only 100 wide, left is 0 and the badge moves from 88 to
		// 74, overlapping the end of the label instead of being cut off.
		const QRect badge(
			QPoint(std::min(left + label + kGap, width() - b.width() - kPadX), (height() - b.height()) / 2),
			b);
		p.setRenderHint(QPainter::Antialiasing);
		p.setPen(Qt::NoPen);
		p.setBrush(toQColor(palette::danger()));
		p.drawRoundedRect(QRectF(badge), badge.height() / 2.0, badge.height() / 2.0);
		p.setPen(Qt::white);
		p.setFont(badgeFont());
		p.drawText(badge, Qt::AlignCenter, badge_);
	}

private:
	static constexpr int kGap = 8, kPadX = 6, kPadY = 2;

	QFont badgeFont() const
	{
		QFont f = font();
		f.setPointSizeF(f.pointSizeF() * 0.8);
		f.setBold(true);
		return f;
	}
	// The capsule is at least as wide as it is high, so a narrow digit still gets a round end on
	// both sides. With a font height of 12 the badge is 16 high; text 3 wide would need 15 and is
	// raised to 16, text 7 wide gives 19. An empty badge yields an empty size, which the callers
	// take as "draw none".
	QSize badgeSize() const
	{
		if (badge_.isEmpty())
			return {};
		const QFontMetrics fm(badgeFont());
		const int h = fm.height() + 2 * kPadY;
		return {std::max(h, fm.horizontalAdvance(badge_) + 2 * kPadX), h};
	}
	QSize withBadge(QSize size) const
	{
		const QSize b = badgeSize();
		if (b.isEmpty())
			return size;
		// The 4 added to the badge's height leaves 2 pixels above and below it when the badge is
		// taller than the plain button.
		return {size.width() + kGap + b.width(), std::max(size.height(), b.height() + 4)};
	}
	QString badge_;
};

// Returns a label without a parent; it gets its owner when the caller puts it in a layout. The
// placeholder role, unlike a fixed colour, follows the palette when that changes.
QLabel *captionLabel(const QString &text, bool secondary)
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	if (secondary)
		l->setForegroundRole(QPalette::PlaceholderText);
	return l;
}

// Without a tone the symbol takes the palette's placeholder colour. The colour is baked into the
// pixmap at this moment, so a later palette change needs a new label, which the banners get at
// their next rebuild.
QLabel *symbol(std::string_view name, std::optional<Tone> tone, int size = 18)
{
	auto *l = new QLabel;
	l->setPixmap(symbolPixmap(name, size,
		tone ? toQColor(*toneTextColor(*tone)) : QApplication::palette().color(QPalette::PlaceholderText)));
	l->setAccessibleName(QString());
	return l;
}

} // namespace

// The order in the body matters. Content and menus come first because the refresh methods write to
// their widgets and actions without checking for null, and the first refresh runs before the
// subscriptions are made. The parameters app and actions have been moved from, so the body uses
// app_ and actions_.
MainWindow::MainWindow(
	std::shared_ptr<AppState> app, WindowRegistry &windows, std::shared_ptr<WindowActions> actions, QWidget *parent)
    : QMainWindow(parent), app_(std::move(app)), windows_(windows), actions_(std::move(actions))
{
	// A window made without actions gets ones built straight on the state. This has to come before
	// buildContent, which hands actions_ to the dialer and the gain panel.
	if (!actions_)
		actions_ = makeAppStateActions(app_, [](std::string_view) {});
	// Set before the first refresh, since refreshSheets may already have a call information sheet
	// to make, and passes it these timers. setCallInfoSources can replace them later.
	sheetTimers_ = std::make_shared<QtMainQueue>();
	installAccessibilityFactories();
	buildContent();
	buildMenus();
	refreshCallMenu();
	refreshProfileMenu();
	refreshNotice();
	refreshViewToggles();
	refreshNow();

	// The callbacks hold a QPointer rather than the bare window, so one that still runs after the
	// window is gone finds null and does nothing. The generic parameter lets the same callback
	// serve published values of different types.
	auto guard = QPointer<MainWindow>(this);
	auto later = [guard](const auto &) {
		if (guard)
			guard->scheduleRefresh();
	};
	subscriptions_.push_back(app_->accounts.subscribe([guard](const auto &) {
		if (guard) {
			guard->refreshNotice();
			guard->scheduleRefresh();
		}
	}));
	// The toggles are updated at once and the rest of the window in the queued refresh. This is
	// also the way back for the menu's own switches: they write to the settings, and the gain
	// panel is then shown or hidden from here.
	subscriptions_.push_back(app_->settings.subscribe([guard](const auto &) {
		if (guard) {
			guard->refreshViewToggles();
			guard->scheduleRefresh();
		}
	}));
	subscriptions_.push_back(app_->audioProfiles.subscribe([guard](const auto &) {
		if (guard) {
			guard->refreshProfileMenu();
			guard->scheduleRefresh();
		}
	}));
	// The state hands the lists out read-only; watching them changes nothing.
	auto &calls = const_cast<Published<std::vector<ActiveCall>> &>(app_->calls());
	auto &focused = const_cast<Published<std::optional<int>> &>(app_->focusedCall());
	subscriptions_.push_back(calls.subscribe([guard](const std::vector<ActiveCall> &calls) {
		if (guard)
			guard->callsDidChange(calls);
	}));
	// Which call has the focus decides whether tone keys have a target, so the monitor is set
	// again right away instead of waiting for the queued refresh.
	subscriptions_.push_back(focused.subscribe([guard](const auto &) {
		if (guard) {
			guard->refreshDTMFKeyMonitor();
			guard->scheduleRefresh();
		}
	}));
	subscriptions_.push_back(app_->selectedAccountId.subscribe([guard](const std::string &id) {
		if (!guard)
			return;
		// Any change of the outgoing account while shown goes through the
		// state's choice, whichever control made it.
		std::string previous = guard->shownAccountId_;
		// The new account is recorded before the action is called. If the action changes the
		// selection in turn, the nested callback then compares against this account and not
		// against the older one.
		guard->shownAccountId_ = id;
		// While the window is hidden a change is just recorded. The previous account is passed
		// along with the new one.
		if (guard->isVisible() && previous != id)
			guard->actions_->selectOutgoingAccount(id, "user-picker", previous);
		guard->scheduleRefresh();
	}));
	// Saving hangs on the setting and not on the menu item, so a change from elsewhere, such as
	// presentCallTarget turning the dial pad on, is handled the same way.
	subscriptions_.push_back(app_->observeSetting<&AppSettings::showDeviceGain>([guard](bool) {
		if (guard)
			guard->actions_->saveConfiguration();
	}));
	subscriptions_.push_back(app_->observeSetting<&AppSettings::showDialPad>([guard](bool) {
		if (guard)
			guard->actions_->saveConfiguration();
	}));
	// These values need no immediate step of their own. When several of them change in one turn of
	// the event loop, scheduleRefresh turns them into a single redraw.
	subscriptions_.push_back(app_->outgoingCallPolicyPrompt.subscribe(later));
	subscriptions_.push_back(app_->transferPrompt.subscribe(later));
	subscriptions_.push_back(app_->mergePrompt.subscribe(later));
	subscriptions_.push_back(app_->callInfoPrompt.subscribe(later));
	subscriptions_.push_back(app_->callOutcomeCards.subscribe(later));
	subscriptions_.push_back(app_->isMuted.subscribe(later));
	subscriptions_.push_back(app_->transferStatusByCallId.subscribe(later));
	subscriptions_.push_back(app_->conferencePeersByCallId.subscribe(later));
	subscriptions_.push_back(app_->sipCaptureManifestByCallId.subscribe(later));
	subscriptions_.push_back(app_->registrationStatus.subscribe(later));
	subscriptions_.push_back(app_->registrationOK.subscribe(later));
	subscriptions_.push_back(app_->registrationByAccountId.subscribe(later));
	subscriptions_.push_back(app_->registrationRouteByAccountId.subscribe(later));
	subscriptions_.push_back(app_->networkIsOnline.subscribe(later));
	subscriptions_.push_back(app_->callWaitingForNetwork.subscribe(later));
	subscriptions_.push_back(app_->selectedProfileId.subscribe(later));
	subscriptions_.push_back(app_->transientCallStatus.subscribe(later));
	subscriptions_.push_back(app_->microphoneAccessState.subscribe(later));
	subscriptions_.push_back(app_->profileError.subscribe(later));
	subscriptions_.push_back(app_->startupNotices.subscribe(later));
	shownAccountId_ = app_->selectedAccountId.get();
}

// Qt would drop the connections by itself, but only in the QObject destructor, after this class's
// members are destroyed. Both the state's callbacks and the Qt connections use those members, so
// they are cut here first.
MainWindow::~MainWindow()
{
	subscriptions_.clear();
	for (auto &c : monitorConnections_)
		disconnect(c);
}

// Creates the widgets from top to bottom and joins them to the state through handlers. Nothing is
// filled in here; the notice, banners, cards and toggles get their contents from the refresh
// methods that the constructor calls afterwards.
void MainWindow::buildContent()
{
	auto *scroll = new QScrollArea;
	scroll_ = scroll;
	scroll->setWidgetResizable(true);
	// A vertical scroll view: the content always takes the window's width.
	scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *content = new QWidget;
	content->setObjectName(QStringLiteral("content"));
	// Grown by a longer list, only the new part is drawn.
	content->setAttribute(Qt::WA_StaticContents);
	auto *layout = new QVBoxLayout(content);
	layout->setContentsMargins(20, 20, 20, 20);
	layout->setSpacing(18);

	auto *headerSurface = new Surface(Tone::neutral, false, 14);
	headerSurface->setObjectName(QStringLiteral("header"));
	headerSurface->contentLayout()->addWidget(buildHeader());
	layout->addWidget(headerSurface);

	notice_ = new QLabel;
	notice_->setObjectName(QStringLiteral("lineNotice"));
	notice_->setWordWrap(true);
	notice_->setStyleSheet(QStringLiteral(
		"QLabel { background: rgba(220,151,69,0.16); border: 1px solid rgba(220,151,69,0.4); border-radius: "
		"14px; padding: 12px; }"));
	layout->addWidget(notice_);

	// An empty layout that keeps the banners' place between the notice and the dialer.
	// refreshBanners takes the widgets out and puts new ones in.
	banners_ = new QVBoxLayout;
	banners_->setSpacing(18);
	layout->addLayout(banners_);

	auto *main = new QVBoxLayout;
	main->setSpacing(18);
	dialer_ = new DialerSection(app_, actions_, windows_);
	// The field belongs to the dialer. The window keeps the pointer because the field's focus
	// decides whether digits are typed text or tones for the call.
	dialField_ = dialer_->field();
	main->addWidget(dialer_);
	// Dropped first thing in the destructor: closing the window moves the
	// focus while its members are already gone.
	monitorConnections_.push_back(
		connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
			if (old == dialField_ || now == dialField_)
				refreshDTMFKeyMonitor();
		}));

	CardHandlers handlers;
	// The list keeps its own copies of these handlers, so they too go through a guarded pointer.
	// The control is passed on as an int, which performCardControl turns back into a CardControl.
	auto guard = QPointer<MainWindow>(this);
	handlers.perform = [guard](int id, CardControl c) {
		if (guard)
			guard->performCardControl(id, int(c));
	};
	handlers.focusCall = [guard](int id, bool move) {
		if (guard)
			guard->focusCall(id, move);
	};
	// The duration is worked out when it is asked for, from the start time and the present clock.
	handlers.announceDuration = [guard](std::optional<WallTime> started) {
		if (guard)
			guard->actions_->announce(callDurationAnnouncement(started, std::chrono::system_clock::now()));
	};
	handlers.endCall = [guard](int id) {
		if (guard)
			guard->actions_->endCall(id, "hangup");
	};
	callList_ = new CallListView(handlers);
	main->addWidget(callList_);

	gainPanel_ = new Surface(Tone::neutral, false, 16);
	gainPanel_->setObjectName(QStringLiteral("deviceGains"));
	// The panel stays alive while its surface is hidden, so it is told separately when it is shown
	// or hidden, by refreshViewToggles and by the show and hide events.
	gains_ = new DeviceGainPanel(app_, actions_);
	static_cast<Surface *>(gainPanel_)->contentLayout()->addWidget(gains_);
	main->addWidget(gainPanel_);
	layout->addLayout(main);

	layout->addStretch();
	scroll->setWidget(content);
	setCentralWidget(scroll);

	// The notifier outlives the window, so its connections are kept in monitorConnections_ and cut
	// in the destructor. Answer and decline end in the same answerShortcut that the menu items
	// use, whichever way the key arrives.
	auto &n = KeyMonitorNotifier::instance();
	monitorConnections_.push_back(connect(&n, &KeyMonitorNotifier::dtmfKeyDown, this, &MainWindow::dtmfKey));
	monitorConnections_.push_back(
		connect(&n, &KeyMonitorNotifier::callShortcutAnswer, this, [this] { answerShortcut(false); }));
	monitorConnections_.push_back(
		connect(&n, &KeyMonitorNotifier::callShortcutDecline, this, [this] { answerShortcut(true); }));
	monitorConnections_.push_back(connect(
		&n, &KeyMonitorNotifier::callShortcutAnswerAndMerge, this, [this] { actions_->answerAndMerge(); }));
}

// Creates the header's widgets once. arrangeHeader then places the same widgets anew whenever the
// available width calls for the other arrangement, so pointers to them stay valid.
QWidget *MainWindow::buildHeader()
{
	header_ = new QWidget;
	headerGrid_ = new QGridLayout(header_);
	headerGrid_->setContentsMargins(0, 0, 0, 0);
	headerGrid_->setHorizontalSpacing(12);
	headerGrid_->setVerticalSpacing(10);

	auto *lockup = makeBrandLockup(this);
	lockup->setFixedSize(136, 32);
	// An empty application version is passed as "no version", so versionText can tell it apart
	// from a real one.
	lockup->setToolTip(qs(versionText(QApplication::applicationVersion().isEmpty()
						  ? std::nullopt
						  : std::optional(QApplication::applicationVersion().toStdString()),
		std::optional<std::string>(ROVUZO_BUILD_COMMIT))));
	brand_ = lockup;

	registrationChip_ = new StatusChip({"", Tone::warning, std::nullopt});
	registrationChip_->setObjectName(QStringLiteral("registrationChip"));

	accountGroup_ = new QWidget;
	accountGroup_->setObjectName(QStringLiteral("accountGroup"));
	accountGroup_->setToolTip(QStringLiteral("Outgoing account"));
	accountGroup_->setAccessibleName(QStringLiteral("Outgoing account"));
	auto *accountRow = new QHBoxLayout(accountGroup_);
	accountRow->setContentsMargins(0, 0, 0, 0);
	accountRow->setSpacing(6);
	accountSymbol_ = new QLabel;
	accountPicker_ = new QComboBox;
	accountPicker_->setObjectName(QStringLiteral("accountPicker"));
	accountPicker_->setAccessibleName(QStringLiteral("Account"));
	// Sized by the header, not by the longest name.
	accountPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
	accountPicker_->setMinimumContentsLength(6);
	accountRow->addWidget(accountSymbol_);
	accountRow->addWidget(accountPicker_, 1);
	accountGroup_->setFixedWidth(kAccountPickerWidth);
	// The activated signal comes from a user's choice alone, not from setCurrentIndex. The choice
	// is written to the state, whose subscription in the constructor then calls the action;
	// calling the action here as well would run it twice.
	connect(accountPicker_, &QComboBox::activated, this, [this](int index) {
		std::string id = accountPicker_->itemData(index).toString().toStdString();
		if (id != app_->selectedAccountId.get())
			app_->selectedAccountId.set(id);
	});

	profilePicker_ = new QComboBox;
	profilePicker_->setObjectName(QStringLiteral("profilePicker"));
	profilePicker_->setAccessibleName(QStringLiteral("Profile"));
	profilePicker_->setToolTip(QStringLiteral("Audio profile"));
	profilePicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
	profilePicker_->setMinimumContentsLength(6);
	profilePicker_->setFixedWidth(kProfilePickerWidth);
	connect(profilePicker_, &QComboBox::activated, this, [this](int index) {
		std::string id = profilePicker_->itemData(index).toString().toStdString();
		// The present selection is read before the request and handed over as the profile to go
		// back to.
		const std::string restore = app_->selectedProfileId.get();
		actions_->applyProfile(id, "user-picker", restore);
		refreshHeader(); // shows the state's selection, whatever the request did
	});

	dndGroup_ = new QWidget;
	auto *dndRow = new QHBoxLayout(dndGroup_);
	dndRow->setContentsMargins(0, 0, 0, 0);
	dndRow->setSpacing(10);
	dndChip_ = new StatusChip(doNotDisturbChip(false));
	dndChip_->setObjectName(QStringLiteral("dndChip"));
	dndSwitch_ = new QCheckBox;
	dndSwitch_->setObjectName(QStringLiteral("dndSwitch"));
	dndSwitch_->setAccessibleName(QStringLiteral("Do Not Disturb"));
	dndSwitch_->setAccessibleDescription(QStringLiteral("When on, incoming calls are declined."));
	dndRow->addWidget(dndChip_);
	dndRow->addWidget(dndSwitch_);
	// This switch and the Call menu's item both set the same value through the action and differ
	// in the reason they give. A settings change then updates the item in refreshViewToggles and
	// the switch in refreshHeader, both with signals blocked.
	connect(dndSwitch_, &QCheckBox::toggled, this, [this](bool on) { actions_->setDoNotDisturb(on, "ui"); });

	journalButton_ = new JournalButton;
	journalButton_->setObjectName(QStringLiteral("journalButton"));
	journalButton_->setAccessibleName(QStringLiteral("Call Journal"));
	connect(journalButton_, &QPushButton::clicked, this, [this] { windows_.open("journal"); });

	// The order counts: arrangeHeader puts the first five in columns 0 to 4 of the single row and
	// places the journal button, the sixth, on its own at the right.
	headerItems_ = {brand_, registrationChip_, accountGroup_, profilePicker_, dndGroup_, journalButton_};
	arrangeHeader();
	return header_;
}

void MainWindow::arrangeHeader()
{
	// The one-row arrangement when its ideal width fits, else three rows.
	// The pickers count at the widths the row gives them: in rows they may
	// be narrower, which would let the row be chosen where it cannot fit.
	int ideal = 8;
	// Each item adds its width and a gap of 12 to the 8 reserved for the stretching column. The
	// two pickers alone bring the sum to 8 + 202 + 172 = 382.
	for (auto *w : headerItems_) {
		const int width =
			w == accountGroup_ ? kAccountPickerWidth
			: w == profilePicker_
				? kProfilePickerWidth
				: std::max({w->sizeHint().width(), w->minimumSizeHint().width(), w->minimumWidth()});
		ideal += width + 12;
	}
	// The room the window offers the header: its width less the window's
	// margins, the surface's padding and a scroll bar.
	const int room = width() - 2 * 20 - 2 * 14 - 20;
	const bool wide = ideal <= room;
	// The count check lets the first call through: an empty grid is filled even if headerWide_
	// already holds the right value. Later calls with the same result leave the layout alone.
	if (wide == headerWide_ && headerGrid_->count() > 0)
		return;
	headerWide_ = wide;
	// In rows the pickers give up width before the window would scroll
	// sideways; in one row they have their full widths.
	if (wide) {
		accountGroup_->setFixedWidth(kAccountPickerWidth);
		profilePicker_->setFixedWidth(kProfilePickerWidth);
	} else {
		// setFixedWidth set the minimum and the maximum together, so both have to be set again
		// here before the pickers can shrink.
		accountGroup_->setMinimumWidth(140);
		accountGroup_->setMaximumWidth(kAccountPickerWidth);
		profilePicker_->setMinimumWidth(120);
		profilePicker_->setMaximumWidth(kProfilePickerWidth);
	}
	// takeAt hands over the layout's item and not the widget. Deleting it frees the place in the
	// grid, while the widget remains a child of the header and can be added again below.
	while (headerGrid_->count())
		delete headerGrid_->takeAt(0);
	// A grid keeps the stretch of its columns after the items are gone. Without this reset, column
	// 5 of the wide form would go on stretching in the rows, and column 2 of the rows in the wide
	// form.
	for (int c = 0; c < 8; ++c)
		headerGrid_->setColumnStretch(c, 0);
	if (wide) {
		for (int i = 0; i < 5; ++i)
			headerGrid_->addWidget(headerItems_[std::size_t(i)], 0, i, Qt::AlignVCenter);
		// Column 5 holds no widget. It takes up the spare width and so pushes the journal button
		// in column 6 to the right edge, at least 8 away from its neighbour.
		headerGrid_->setColumnStretch(5, 1);
		headerGrid_->setColumnMinimumWidth(5, 8);
		headerGrid_->addWidget(journalButton_, 0, 6, Qt::AlignVCenter);
	} else {
		// The column's minimum width outlives the change of arrangement just as the stretch does,
		// so it is cleared by hand.
		headerGrid_->setColumnMinimumWidth(5, 0);
		headerGrid_->addWidget(brand_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
		headerGrid_->addWidget(registrationChip_, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
		headerGrid_->addWidget(accountGroup_, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
		headerGrid_->addWidget(profilePicker_, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
		headerGrid_->addWidget(dndGroup_, 2, 0, Qt::AlignLeft | Qt::AlignVCenter);
		headerGrid_->setColumnStretch(2, 1);
		// Under the pickers' column, not a column of its own: the rows stay
		// as narrow as their widest picker row.
		headerGrid_->addWidget(journalButton_, 2, 1, 1, 3, Qt::AlignRight | Qt::AlignVCenter);
	}
}

void MainWindow::resizeEvent(QResizeEvent *e)
{
	QMainWindow::resizeEvent(e);
	// The header is arranged in the next turn of the event loop, when the resize has been dealt
	// with, because moving items between cells changes the very layout that is being resized.
	QTimer::singleShot(0, this, [this] { arrangeHeader(); });
}

void MainWindow::keepFocusedCallInView()
{
	// The dial pad sits above the calls: a focused call's card (and its
	// Hang Up) is scrolled into view rather than left below the fold. Only
	// vertically; the content never scrolls sideways.
	const auto id = app_->focusedCallId();
	auto *card = id ? callList_->card(*id) : nullptr;
	auto *content = scroll_->widget();
	if (!card || !content)
		return;
	// A card just added by a refresh may not have its place yet. Activating the layout now gives
	// it its final position, which the lines below measure.
	if (content->layout())
		content->layout()->activate();
	const int margin = 20;
	const int top = card->mapTo(content, QPoint(0, 0)).y();
	const int bottom = top + card->height();
	const int height = scroll_->viewport()->height();
	QScrollBar *bar = scroll_->verticalScrollBar();
	int value = bar->value();
	// The bottom is looked at first and the top second, so the top wins when a card is taller than
	// the view. With a view of 500 at position 0, a card from 600 to 800 scrolls to 800 + 20 - 500
	// = 320. A card from 600 to 1200 would scroll to 720, which hides its top, so it goes to 580
	// instead. A card already in view leaves the position unchanged.
	if (bottom + margin > value + height)
		value = bottom + margin - height;
	if (top - margin < value)
		value = std::max(0, top - margin);
	bar->setValue(value);
}

// Creates the menus and their actions. The shortcuts work while a menu is closed, so the enabled
// state of the actions has to be right at all times and not just when a menu opens; refreshNow
// therefore calls refreshCallMenu too.
void MainWindow::buildMenus()
{
	QMenuBar *bar = menuBar();

	QMenu *appMenu = bar->addMenu(QStringLiteral("&Rovuzo"));
	connect(item(appMenu, QStringLiteral("Settings…"), QStringLiteral("Ctrl+,"), QStringLiteral("menuSettings")),
		&QAction::triggered, this, [this] { windows_.open("settings"); });
	connect(item(appMenu, QStringLiteral("Import Configuration…"), {}, QStringLiteral("menuImport")),
		&QAction::triggered, this, [this] {
			// The program's actions are read when the item is chosen, so what is set there after
			// the window was built still counts. Without a file chooser of their own, the dialog
			// of this window is used.
			const ProgramActions &p = programActions();
			importConfiguration(
				*app_, {.chooseFile = p.chooseConfigurationFile ? p.chooseConfigurationFile
										: chooseConfigurationFile(this),
					       .log = p.log,
					       .engine = p.engine.get()});
		});
	QAction *checkForUpdates =
		item(appMenu, QStringLiteral("Check for Updates…"), {}, QStringLiteral("menuUpdates"));
	connect(checkForUpdates, &QAction::triggered, this,
		[this] { updateControlFor(app_)->checkForUpdates("menu"); });
	// Off, with the reason, in a build without an update feed.
	const auto offerUpdates = [this, checkForUpdates] {
		const auto reason = updateChecksUnavailableReason(bool(updateControlFor(app_)->manager()));
		checkForUpdates->setEnabled(!reason);
		checkForUpdates->setToolTip(reason ? QString::fromStdString(*reason) : QString());
		checkForUpdates->setStatusTip(checkForUpdates->toolTip());
	};
	offerUpdates();
	appMenu->setToolTipsVisible(true);
	connect(appMenu, &QMenu::aboutToShow, this, offerUpdates);
	connect(item(appMenu, QStringLiteral("Reconnect"), QStringLiteral("Ctrl+Shift+R"),
			QStringLiteral("menuReconnect")),
		&QAction::triggered, this, [this] { app_->reconnect("menu", true); });
	appMenu->addSeparator();
	connect(item(appMenu, QStringLiteral("Accounts…"), QStringLiteral("Ctrl+Alt+A"),
			QStringLiteral("menuAccounts")),
		&QAction::triggered, this, [this] {
			// The pane is chosen before the window is opened, so the settings are already on the
			// right page when they appear.
			app_->settingsPane.set(SettingsPane::accounts);
			windows_.open("settings");
		});
	connect(item(appMenu, QStringLiteral("Audio Profiles…"), QStringLiteral("Ctrl+Alt+P"),
			QStringLiteral("menuAudioProfiles")),
		&QAction::triggered, this, [this] {
			app_->settingsPane.set(SettingsPane::audioProfiles);
			windows_.open("settings");
		});
	appMenu->addSeparator();
	connect(item(appMenu, QStringLiteral("Quit"), QStringLiteral("Ctrl+Q"), QStringLiteral("menuQuit")),
		&QAction::triggered, this, &MainWindow::requestQuit);

	// The view toggles would take Ctrl+Shift+G and Ctrl+Shift+D, which the
	// Call menu's merge and decline keep; they move to Ctrl+Alt.
	QMenu *view = bar->addMenu(QStringLiteral("&View"));
	showGain_ = item(
		view, QStringLiteral("Show Device Gain"), QStringLiteral("Ctrl+Alt+G"), QStringLiteral("menuShowGain"));
	showGain_->setCheckable(true);
	showDialPad_ = item(
		view, QStringLiteral("Show Dialpad"), QStringLiteral("Ctrl+Alt+D"), QStringLiteral("menuShowDialPad"));
	showDialPad_->setCheckable(true);
	// The window saves the configuration after either view switch changes.
	connect(showGain_, &QAction::toggled, this, [this](bool on) {
		auto s = app_->settings.get();
		s.showDeviceGain = on;
		app_->settings.set(s);
	});
	connect(showDialPad_, &QAction::toggled, this, [this](bool on) {
		auto s = app_->settings.get();
		s.showDialPad = on;
		app_->settings.set(s);
	});
	view->addSeparator();
	connect(item(view, QStringLiteral("Call Journal…"), QStringLiteral("Ctrl+Alt+J"),
			QStringLiteral("menuJournal")),
		&QAction::triggered, this, [this] { windows_.open("journal"); });
	connect(item(view, QStringLiteral("Contacts…"), QStringLiteral("Ctrl+Alt+K"), QStringLiteral("menuContacts")),
		&QAction::triggered, this, [this] { windows_.open("contacts"); });
	connect(item(view, QStringLiteral("Status…"), QStringLiteral("Ctrl+Alt+I"), QStringLiteral("menuStatus")),
		&QAction::triggered, this, [this] { windows_.open("status"); });

	QMenu *call = bar->addMenu(QStringLiteral("&Call"));
	doNotDisturb_ = item(call, QStringLiteral("Do Not Disturb"), QStringLiteral("Ctrl+Shift+N"),
		QStringLiteral("menuDoNotDisturb"));
	doNotDisturb_->setCheckable(true);
	// refreshViewToggles sets this check mark with signals blocked, so a change made elsewhere
	// does not come back through here as a request from the menu.
	connect(doNotDisturb_, &QAction::toggled, this, [this](bool on) { actions_->setDoNotDisturb(on, "menu"); });
	call->addSeparator();
	answer_ = item(call, QStringLiteral("Answer Incoming Call"), QStringLiteral("Ctrl+Return"),
		QStringLiteral("menuAnswer"));
	answerMerge_ = item(call, QStringLiteral("Answer + Merge Incoming Call"), QStringLiteral("Ctrl+Shift+Return"),
		QStringLiteral("menuAnswerMerge"));
	decline_ = item(call, QStringLiteral("Decline Incoming Call"), QStringLiteral("Ctrl+Shift+D"),
		QStringLiteral("menuDecline"));
	call->addSeparator();
	mute_ = item(call, QStringLiteral("Mute Call"), QStringLiteral("Ctrl+Shift+M"), QStringLiteral("menuMute"));
	hold_ = item(
		call, QStringLiteral("Hold Focused Call"), QStringLiteral("Ctrl+Shift+O"), QStringLiteral("menuHold"));
	call->addSeparator();
	blindTransfer_ = item(call, QStringLiteral("Blind Transfer Focused Call…"), QStringLiteral("Ctrl+Shift+B"),
		QStringLiteral("menuBlindTransfer"));
	attendedTransfer_ = item(call, QStringLiteral("Attended Transfer Focused Call…"),
		QStringLiteral("Ctrl+Shift+T"), QStringLiteral("menuAttendedTransfer"));
	call->addSeparator();
	mergeAll_ = item(call, QStringLiteral("Merge All Active Calls"), QStringLiteral("Ctrl+Shift+G"),
		QStringLiteral("menuMergeAll"));
	unmergeAll_ = item(call, QStringLiteral("Unmerge All Calls"), QStringLiteral("Ctrl+Shift+U"),
		QStringLiteral("menuUnmergeAll"));
	hangUp_ = item(
		call, QStringLiteral("Hang Up Focused Call"), QStringLiteral("Ctrl+Esc"), QStringLiteral("menuHangUp"));
	// The titles and enabled states are worked out once more just before the menu is seen, even if
	// a queued refresh has not run yet.
	connect(call, &QMenu::aboutToShow, this, &MainWindow::refreshCallMenu);
	connect(answer_, &QAction::triggered, this, [this] { answerShortcut(false); });
	connect(answerMerge_, &QAction::triggered, this, [this] { actions_->answerAndMerge(); });
	connect(decline_, &QAction::triggered, this, [this] { answerShortcut(true); });
	connect(mute_, &QAction::triggered, this, [this] { actions_->toggleMuteAll(); });
	// The call is looked up when the item is chosen and may have ended since the menu was last
	// refreshed, in which case nothing happens.
	connect(hold_, &QAction::triggered, this, [this] {
		if (auto id = app_->focusedOrLatestCallId())
			actions_->toggleHold(*id);
	});
	connect(blindTransfer_, &QAction::triggered, this,
		[this] { app_->requestTransferPrompt(TransferPrompt::Kind::blind); });
	connect(attendedTransfer_, &QAction::triggered, this,
		[this] { app_->requestTransferPrompt(TransferPrompt::Kind::attended); });
	connect(mergeAll_, &QAction::triggered, this, [this] { app_->mergeAllCalls(); });
	connect(unmergeAll_, &QAction::triggered, this, [this] { app_->unmergeAllConferences(); });
	connect(hangUp_, &QAction::triggered, this, [this] {
		auto id = app_->focusedOrLatestCallId();
		// One key serves two purposes: it clears a shown call status or ends a call. The last case
		// but one reads the id without a check, so hangUpAction may choose it only when it was
		// told that a call exists.
		switch (hangUpAction(app_->transientCallStatus.get().has_value(), id.has_value())) {
		case HangUpAction::dismissStatus:
			actions_->dismissTransientCallStatus("hangup");
			break;
		case HangUpAction::endFocusedCall:
			actions_->endCall(*id, "hangup");
			break;
		case HangUpAction::none:
			break;
		}
	});

	profiles_ = bar->addMenu(QStringLiteral("Audio &Profiles"));
	profiles_->setObjectName(QStringLiteral("menuProfiles"));
}

// Collects the facts about the calls, lets callMenuState decide, and copies the result to the
// actions. Answer, merge and decline share one flag, because all three need an incoming call that
// can be answered.
void MainWindow::refreshCallMenu()
{
	const auto calls = app_->callList();
	CallMenuInputs in;
	in.answerableCallExists = app_->answerableIncomingCallId().has_value();
	in.callCount = int(calls.size());
	in.connectedCallCount = int(std::count_if(
		calls.begin(), calls.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; }));
	in.muted = app_->isMuted.get();
	// When there is no focused or latest call, the two fields about it keep the defaults of
	// CallMenuInputs.
	if (auto id = app_->focusedOrLatestCallId())
		if (auto c = app_->call(*id)) {
			in.focusedCallOnHold = c->onHold;
			in.focusedCallConnected = c->state == CallState::confirmed;
		}
	in.otherCallConnected = app_->hasOtherConnectedCall();
	in.canMergeAll = app_->canMergeAll();
	in.conferencesExist = !app_->conferencePeersByCallId.get().empty();
	in.transientStatusShown = app_->transientCallStatus.get().has_value();
	callMenu_ = rovuzo::callMenuState(in);
	answer_->setEnabled(callMenu_.answerEnabled);
	answerMerge_->setEnabled(callMenu_.answerEnabled);
	decline_->setEnabled(callMenu_.answerEnabled);
	mute_->setText(qs(callMenu_.muteTitle));
	mute_->setEnabled(callMenu_.muteEnabled);
	hold_->setText(qs(callMenu_.holdTitle));
	hold_->setEnabled(callMenu_.holdEnabled);
	blindTransfer_->setEnabled(callMenu_.blindTransferEnabled);
	attendedTransfer_->setEnabled(callMenu_.attendedTransferEnabled);
	mergeAll_->setEnabled(callMenu_.mergeAllEnabled);
	unmergeAll_->setEnabled(callMenu_.unmergeAllEnabled);
	hangUp_->setEnabled(callMenu_.hangUpEnabled);
}

void MainWindow::refreshProfileMenu()
{
	std::vector<ProfileRef> refs;
	for (const auto &p : app_->audioProfiles.get())
		refs.push_back({p.id, p.name});
	// Clearing the menu deletes the actions it owns, and their shortcuts go with them. Otherwise
	// old and new actions would claim the same keys, and Qt would trigger neither of them on its
	// own.
	profiles_->clear();
	for (const auto &entry : profileMenuItems(refs)) {
		// A profile's name is shown as typed: "&&" keeps an "&" from
		// marking a shortcut key.
		QAction *a = profiles_->addAction(
			QString::fromStdString(entry.title).replace(QLatin1Char('&'), QStringLiteral("&&")));
		a->setObjectName(QStringLiteral("profile:") + QString::fromStdString(entry.id));
		if (entry.shortcut)
			setMenuShortcut(a, QString::fromStdString(*entry.shortcut));
		const std::string id = entry.id, reason = entry.reason;
		// The lambda keeps copies of the id and the reason, as the entries are gone when the loop
		// ends. The profile to return to is read at the moment of the click and not when the menu
		// is built.
		connect(a, &QAction::triggered, this,
			[this, id, reason] { actions_->applyProfile(id, reason, app_->selectedProfileId.get()); });
	}
}

// The notice keeps its place in the layout and is hidden while there is nothing to say; hidden
// widgets take up no room.
void MainWindow::refreshNotice()
{
	auto text = noLineNotice(app_->accounts.get());
	notice_->setVisible(text.has_value());
	notice_->setText(text ? QString::fromStdString(*text) : QString());
}

void MainWindow::refreshViewToggles()
{
	auto s = app_->settings.get();
	// Without the blockers, setChecked would emit toggled, whose handlers write to the settings or
	// call setDoNotDisturb, and that would lead back into this method.
	QSignalBlocker a(showGain_), b(showDialPad_), c(doNotDisturb_);
	showGain_->setChecked(s.showDeviceGain);
	showDialPad_->setChecked(s.showDialPad);
	doNotDisturb_->setChecked(s.doNotDisturb);
	gainPanel_->setVisible(s.showDeviceGain);
	// The menu's check mark has already moved when its own toggle lands
	// here, so the panel's last shown state is kept apart.
	if (gainPanelShown_ != s.showDeviceGain) {
		gainPanelShown_ = s.showDeviceGain;
		gains_->panelShownChanged(s.showDeviceGain);
	}
}

// Gathers changes: the first request queues a refresh for the next turn of the event loop, and
// further ones until then return at once. Ten changes in one turn give one redraw.
void MainWindow::scheduleRefresh()
{
	if (refreshPending_)
		return;
	refreshPending_ = true;
	QTimer::singleShot(0, this, [this] {
		// The flag is checked again because focusCall may have run refreshNow directly in the
		// meantime. That clears the flag, and the queued refresh then has nothing left to do.
		if (refreshPending_)
			refreshNow();
	});
}

void MainWindow::refreshNow()
{
	// Cleared before the work starts, so a change published during the refresh can queue another
	// one instead of being lost.
	refreshPending_ = false;
	refreshHeader();
	refreshBanners();
	refreshCalls();
	// The area gives the content its new size before the content lays itself
	// out: at its old size a longer list would squeeze the dial pad for one
	// pass, and every section would be resized and drawn twice.
	QEvent request(QEvent::LayoutRequest);
	// Sent and not posted, so the new layout is in place when this returns. The banners and cards
	// have to be up to date before this, since their sizes are what is being measured.
	QCoreApplication::sendEvent(scroll_, &request);
	refreshSheets();
	refreshCallMenu();
}

// Null when no sheet of this kind has been made, and also after the dialog was deleted, because
// the map holds guarded pointers that clear themselves.
QDialog *MainWindow::sheet(const std::string &kind) const
{
	auto it = sheets_.find(kind);
	return it == sheets_.end() ? nullptr : it->second.data();
}

void MainWindow::refreshSheets()
{
	// Each prompt of the state shows its sheet while it is set; closing the
	// sheet clears the prompt.
	struct Want {
		std::string kind;
		std::optional<std::string> id; // the prompt's identity
		std::function<QDialog *()> make;
		std::function<void()> clear;
	};
	std::vector<Want> wants;
	// Each prompt is read once and copied into its lambda, so the sheet is made from the same
	// prompt whose id is compared below, even if the state changes meanwhile. A kind without a
	// prompt still gets an entry, as that is what closes its open sheet.
	auto policy = app_->outgoingCallPolicyPrompt.get();
	wants.push_back({"outgoingCallPolicy", policy ? std::optional(policy->id.string()) : std::nullopt,
		[this, policy] { return new OutgoingCallPolicySheet(*policy, app_, actions_, this); },
		[this] { app_->outgoingCallPolicyPrompt.set(std::nullopt); }});
	auto transfer = app_->transferPrompt.get();
	wants.push_back({"transfer", transfer ? std::optional(transfer->id()) : std::nullopt,
		[this, transfer]() -> QDialog * {
			const int id = int(transfer->callId);
			if (transfer->kind == TransferPrompt::Kind::attended)
				return new CallChoiceSheet(
					CallChoiceSheet::Kind::attendedTransfer, id, app_, actions_, this);
			return new BlindTransferSheet(id, app_, actions_, this);
		},
		[this] { app_->transferPrompt.set(std::nullopt); }});
	auto merge = app_->mergePrompt.get();
	wants.push_back({"merge", merge ? std::optional(std::to_string(merge->id())) : std::nullopt,
		[this, merge] {
			return new CallChoiceSheet(
				CallChoiceSheet::Kind::merge, int(merge->callId), app_, actions_, this);
		},
		[this] { app_->mergePrompt.set(std::nullopt); }});
	auto info = app_->callInfoPrompt.get();
	wants.push_back({"callInfo", info ? std::optional(std::to_string(info->id())) : std::nullopt,
		[this, info] {
			return new CallInfoSheet(
				int(info->callId), app_, actions_, sheetTimers_, currentDevices_, this);
		},
		[this] { app_->callInfoPrompt.set(std::nullopt); }});

	for (auto &w : wants) {
		QPointer<QDialog> &shown = sheets_[w.kind];
		// A sheet stays open while the prompt's id is the same. If the sheet for transfer prompt A
		// is open and the state now holds B, same is false: A's sheet is closed here and B's is
		// made further down in the same pass. With no prompt at all the sheet is just closed.
		const bool same = shown && w.id && sheetPromptIds_[w.kind] == *w.id;
		if (shown && !same) {
			QDialog *old = shown;
			shown = nullptr;
			// Cut off before closing: close makes the dialog emit finished, and the handler below
			// would then clear the prompt, which by now may be the new one. Deletion is left to
			// the event loop, since this can run while the dialog's own signal is being handled.
			old->disconnect(this);
			old->close();
			old->deleteLater();
		}
		if (!w.id || same)
			continue;
		QDialog *dialog = w.make();
		dialog->setWindowFlag(Qt::Sheet);
		dialog->setObjectName(qs("sheet:" + w.kind));
		dialog->setWindowModality(Qt::WindowModal);
		auto clear = w.clear;
		// When the user closes the sheet, only the prompt is cleared. That change queues a
		// refresh, and the pass above then removes the hidden dialog.
		connect(dialog, &QDialog::finished, this, [clear] { clear(); });
		shown = dialog;
		sheetPromptIds_[w.kind] = *w.id;
		dialog->show();
	}
}

// Null timers keep the present ones, while the source of devices is replaced in either case. A
// sheet gets both when it is made, so call this before the prompt appears.
void MainWindow::setCallInfoSources(std::shared_ptr<MainQueue> timers, CallInfoSheet::CurrentDevices currentDevices)
{
	if (timers)
		sheetTimers_ = std::move(timers);
	currentDevices_ = std::move(currentDevices);
}

// Copies the state into the header's widgets. The signals of the pickers and the switch are
// blocked meanwhile, and arrangeHeader comes last because a new chip text or badge may change the
// width the header needs.
void MainWindow::refreshHeader()
{
	const auto routes = app_->registrationRouteByAccountId.get();
	const auto regs = app_->registrationByAccountId.get();
	// The inputs hold pointers to the two local copies, which have to stay alive until
	// accountPicker has used them.
	RegistrationInputs in{app_->networkIsOnline.get(), &routes, &regs,
		app_->settings.get().sipSettings.registrationRefreshSeconds, std::chrono::system_clock::now()};

	const auto status = app_->registrationStatus.get();
	registrationChip_->setLook(registrationChip(status, app_->registrationOK.get()));
	registrationChip_->setToolTip(qs(status));

	// The pickers are filled again only when what they list changed: a
	// refilled combo box is laid out and drawn anew, and a burst of calls
	// refreshes the window many times a second.
	auto picker = accountPicker(app_->accounts.get(), app_->selectedAccountId.get(), in);
	if (!shownAccountPicker_ || !(*shownAccountPicker_ == picker)) {
		QSignalBlocker block(accountPicker_);
		// Two steps of comparison: a change of status or of the enabled flag updates the symbol
		// and texts, and only a change of the options themselves empties and refills the box.
		if (!shownAccountPicker_ || shownAccountPicker_->options != picker.options) {
			accountPicker_->clear();
			for (const auto &o : picker.options) {
				accountPicker_->addItem(symbolIcon(o.symbol), qs(o.name), qs(o.id));
				const int i = accountPicker_->count() - 1;
				accountPicker_->setItemData(i, qs(o.statusText), Qt::ToolTipRole);
				accountPicker_->setItemData(i, qs(o.accessibilityLabel), Qt::AccessibleTextRole);
			}
		}
		accountPicker_->setEnabled(picker.enabled);
		auto tone = registrationSymbolTone(picker.selectedStatus.symbol);
		accountSymbol_->setPixmap(symbolPixmap(picker.selectedStatus.symbol, 16,
			tone ? toQColor(*toneTextColor(*tone)) : palette().color(QPalette::PlaceholderText)));
		accountGroup_->setAccessibleDescription(qs(picker.accessibilityValue));
		accountPicker_->setAccessibleDescription(qs(picker.accessibilityValue));
		shownAccountPicker_ = std::move(picker);
	}
	{
		// The state's selection, whatever the user picked.
		QSignalBlocker block(accountPicker_);
		// This stands outside the comparison above because the box may show a user's choice that
		// the state did not take over. An id that is not in the list gives -1, which leaves the
		// box without a selection.
		const int at = accountPicker_->findData(qs(app_->selectedAccountId.get()));
		if (accountPicker_->currentIndex() != at)
			accountPicker_->setCurrentIndex(at);
	}

	std::vector<std::pair<std::string, std::string>> profiles;
	for (const auto &p : app_->audioProfiles.get())
		profiles.emplace_back(p.id, p.name);
	{
		QSignalBlocker block(profilePicker_);
		auto options = profilePickerOptions(profiles);
		if (!shownProfileOptions_ || *shownProfileOptions_ != options) {
			profilePicker_->clear();
			for (const auto &o : options)
				profilePicker_->addItem(qs(o.title), qs(o.id));
			shownProfileOptions_ = std::move(options);
		}
		const int at = profilePicker_->findData(qs(app_->selectedProfileId.get()));
		if (profilePicker_->currentIndex() != at)
			profilePicker_->setCurrentIndex(at);
	}

	const bool dnd = app_->settings.get().doNotDisturb;
	dndChip_->setLook(doNotDisturbChip(dnd));
	{
		QSignalBlocker block(dndSwitch_);
		dndSwitch_->setChecked(dnd);
	}

	auto journal = journalButtonLook(unseenMissed_);
	// buildHeader creates the button as a JournalButton, which the cast depends on. An empty
	// string removes the badge.
	static_cast<JournalButton *>(journalButton_)->setBadge(journal.badge ? qs(*journal.badge) : QString());
	journalButton_->setAccessibleDescription(qs(journal.accessibilityValue));
	arrangeHeader();
}

// The count comes from outside and is kept here, since AppState is not asked for it; the header
// shows it at the next refresh.
void MainWindow::setUnseenMissedCount(std::int64_t count)
{
	if (count == unseenMissed_)
		return;
	unseenMissed_ = count;
	scheduleRefresh();
}

// Builds the banners anew at each refresh. Their order from top to bottom is the order of the
// blocks below: network, call status, microphone, issue and startup notices.
void MainWindow::refreshBanners()
{
	for (auto *w : bannerWidgets_) {
		// Hiding takes the old banner out of the layout's reckoning at once, while deletion waits
		// for the event loop. Otherwise old and new banners would both take up room for one pass.
		w->hide();
		w->deleteLater();
	}
	bannerWidgets_.clear();

	if (auto net = networkBanner(app_->networkIsOnline.get(), app_->callWaitingForNetwork.get())) {
		auto *s = new Surface(Tone::warning, false, 16);
		s->setObjectName(QStringLiteral("networkBanner"));
		auto *row = new QHBoxLayout;
		row->setSpacing(10);
		row->addWidget(symbol("wifi.slash", Tone::warning), 0, Qt::AlignTop);
		auto *texts = new QVBoxLayout;
		texts->setSpacing(4);
		auto *title = new HeadingLabel(qs(net->title), HeadingLevel::section);
		title->setObjectName(QStringLiteral("networkBannerTitle"));
		QFont f = title->font();
		f.setBold(true);
		title->setFont(f);
		texts->addWidget(title);
		auto *text = captionLabel(qs(net->message), true);
		text->setObjectName(QStringLiteral("networkBannerText"));
		texts->addWidget(text);
		row->addLayout(texts, 1);
		if (net->offersCancel) {
			auto *cancel = new QPushButton(QStringLiteral("Cancel"));
			cancel->setObjectName(QStringLiteral("cancelCallWaitingForNetwork"));
			connect(cancel, &QPushButton::clicked, this, [this] { app_->cancelCallWaitingForNetwork(); });
			row->addWidget(cancel, 0, Qt::AlignTop);
		}
		s->contentLayout()->addLayout(row);
		bannerWidgets_.push_back(s);
	}
	if (auto status = app_->transientCallStatus.get()) {
		auto *s = new Surface(Tone::warning, false, 16);
		s->setObjectName(QStringLiteral("callStatusBanner"));
		auto *row = new QHBoxLayout;
		row->setSpacing(8);
		row->addWidget(
			new StatusChip({"Call status", Tone::warning, std::string("phone.down.waves.left.and.right")}));
		auto *text = captionLabel(qs(*status), false);
		text->setObjectName(QStringLiteral("callStatusText"));
		row->addWidget(text, 1);
		auto *dismiss = new QPushButton(QStringLiteral("Dismiss"));
		dismiss->setObjectName(QStringLiteral("dismissCallStatus"));
		dismiss->setFlat(true);
		connect(dismiss, &QPushButton::clicked, this,
			[this] { actions_->dismissTransientCallStatus("button"); });
		row->addWidget(dismiss);
		s->contentLayout()->addLayout(row);
		bannerWidgets_.push_back(s);
	}
	if (auto mic = microphoneBanner(app_->microphoneAccessState.get())) {
		auto *s = new Surface(mic->tone, false, 16);
		s->setObjectName(QStringLiteral("microphoneBanner"));
		s->contentLayout()->setSpacing(12);
		auto *top = new QHBoxLayout;
		top->setSpacing(10);
		top->addWidget(symbol(mic->symbol, mic->tone), 0, Qt::AlignTop);
		auto *texts = new QVBoxLayout;
		texts->setSpacing(4);
		auto *title = new HeadingLabel(qs(mic->title), HeadingLevel::section);
		QFont f = title->font();
		f.setBold(true);
		title->setFont(f);
		texts->addWidget(title);
		texts->addWidget(captionLabel(qs(mic->message), true));
		top->addLayout(texts, 1);
		s->contentLayout()->addLayout(top);
		auto *buttons = new QHBoxLayout;
		buttons->setSpacing(10);
		// The request button depends on the state of the access, while the way to the system
		// settings is offered in every microphone banner.
		if (mic->offersRequest) {
			auto *request = new QPushButton(QStringLiteral("Request Access..."));
			request->setObjectName(QStringLiteral("requestMicrophoneAccess"));
			connect(request, &QPushButton::clicked, this,
				[this] { actions_->requestMicrophoneAccess("main-window"); });
			buttons->addWidget(request);
		}
		auto *settings = new QPushButton(QStringLiteral("Open System Settings..."));
		settings->setObjectName(QStringLiteral("openPrivacySettings"));
		connect(settings, &QPushButton::clicked, this,
			[this] { actions_->openPrivacySettings("Privacy_Microphone", "microphone"); });
		buttons->addWidget(settings);
		buttons->addStretch();
		s->contentLayout()->addLayout(buttons);
		bannerWidgets_.push_back(s);
	}
	// A banner with a warning sign and a bold title over its texts.
	const auto titledBanner = [this](Tone tone, const QString &name, const QString &heading,
					  const std::vector<std::pair<std::string, QString>> &lines,
					  QWidget *trailing) {
		auto *s = new Surface(tone, false, 16);
		s->setObjectName(name);
		auto *row = new QHBoxLayout;
		row->setSpacing(10);
		row->addWidget(symbol("exclamationmark.triangle.fill", tone), 0, Qt::AlignTop);
		auto *texts = new QVBoxLayout;
		texts->setSpacing(4);
		auto *title = new HeadingLabel(heading, HeadingLevel::section);
		QFont f = title->font();
		f.setBold(true);
		title->setFont(f);
		texts->addWidget(title);
		for (const auto &[line, objectName] : lines) {
			auto *text = captionLabel(qs(line), true);
			// Errors and notices can contain characters that look like markup. As plain text they
			// appear exactly as written.
			text->setTextFormat(Qt::PlainText);
			text->setObjectName(objectName);
			texts->addWidget(text);
		}
		row->addLayout(texts, 1);
		if (trailing)
			row->addWidget(trailing, 0, Qt::AlignTop);
		s->contentLayout()->addLayout(row);
		bannerWidgets_.push_back(s);
	};
	if (auto error = app_->profileError.get())
		titledBanner(Tone::danger, QStringLiteral("issueBanner"), QStringLiteral("Issue"),
			{{*error, QStringLiteral("issueText")}}, nullptr);
	if (const auto notices = app_->startupNotices.get(); !notices.empty()) {
		std::vector<std::pair<std::string, QString>> lines;
		for (const auto &notice : notices)
			lines.emplace_back(notice, QStringLiteral("startupNoticeText"));
		auto *dismiss = new QPushButton(QStringLiteral("Dismiss"));
		dismiss->setObjectName(QStringLiteral("dismissStartupNotices"));
		connect(dismiss, &QPushButton::clicked, this, [this] { app_->dismissStartupNotices(); });
		titledBanner(Tone::warning, QStringLiteral("startupNoticeBanner"), QStringLiteral("At start"), lines,
			dismiss);
	}
	for (auto *w : bannerWidgets_) {
		// The finished banners are added together and shown right away, so the layout pass that
		// follows in refreshNow counts them.
		banners_->addWidget(w);
		w->show();
	}
}

void MainWindow::refreshCalls()
{
	CallListInputs in;
	in.calls = app_->callList();
	in.focusedCallId = app_->focusedCallId();
	in.isMuted = app_->isMuted.get();
	in.transferStatusByCallId = app_->transferStatusByCallId.get();
	in.conferencePeersByCallId = app_->conferencePeersByCallId.get();
	in.accounts = app_->accounts.get();
	in.sipCaptureDefaultContentMode = app_->settings.get().sipCaptureDefaultContentMode;
	// The cards show the state's published manifests, read once per refresh.
	auto manifests =
		std::make_shared<const std::map<int, SipCaptureManifest>>(app_->sipCaptureManifestByCallId.get());
	in.captureMode = [manifests](int id) -> std::optional<SipCaptureContentMode> {
		if (auto it = manifests->find(id); it != manifests->end())
			return it->second.contentMode;
		return std::nullopt;
	};
	// The handler takes a copy of the shared pointer instead of the window, so it does not depend
	// on the window's lifetime.
	auto actions = actions_;
	callList_->refresh(
		in, app_->callOutcomeCards.get(), [actions](int id) { actions->dismissCallOutcomeCard(id, "button"); });
}

// Compares the new calls with those seen last time and moves the focus accordingly. The observed
// ids and states must be replaced after the comparisons: replaced first, no call would ever count
// as new.
void MainWindow::callsDidChange(const std::vector<ActiveCall> &calls)
{
	auto focus = callsChangeFocus(observedCallIds_, calls, app_->focusedCallId());
	// Only a call that newly rings or connects takes the field's focus, so
	// a number typed during a call is not cut short by other call changes.
	if (callNewlyRingsOrConnects(observedCallStates_, calls) && dialField_->hasFocus())
		dialField_->clearFocus();
	observedCallStates_ = observedCallStates(calls);
	if (focus.focusCall) {
		const int id = *focus.focusCall;
		// Put off to the next turn, because this runs inside the state's notification and
		// focusCall changes the state and redraws the window. The call may be gone by then, which
		// focusCall checks.
		QTimer::singleShot(0, this, [this, id] { focusCall(id, true); });
	}
	if (focus.focusComposer)
		focusComposerIfIdle();
	observedCallIds_.clear();
	for (const auto &c : calls)
		observedCallIds_.insert(c.id());
	refreshDTMFKeyMonitor();
	refreshCallShortcutMonitor();
	// Many changes in one turn (a burst of calls) rebuild the list once.
	scheduleRefresh();
}

// Makes the call the focused one and shows its card. An id that is no longer in the list is
// ignored. The state and the remote hook context are touched only if the focus really changes, but
// the redraw and the scrolling happen in any case.
void MainWindow::focusCall(int callId, bool moveAccessibilityFocus)
{
	if (!app_->hasCall(callId))
		return;
	if (app_->focusedCallId() != callId) {
		app_->setFocusedCallId(callId);
		actions_->updateRemoteHookCallContext("call-focus-changed", false);
	}
	// With the focus out of the number field, digits can go to the call as tones instead of being
	// typed.
	if (dialField_->hasFocus())
		dialField_->clearFocus();
	// Runs at once and not queued, because the next two steps need the card of this call to exist
	// and to be laid out.
	refreshNow();
	keepFocusedCallInView();
	if (moveAccessibilityFocus)
		if (auto *card = callList_->card(callId); card && !card->hasFocus())
			card->setFocus(Qt::OtherFocusReason);
	refreshDTMFKeyMonitor();
}

void MainWindow::focusComposerIfIdle()
{
	// Looks at the calls in the next turn, so a call that starts in the meantime keeps the focus
	// away from the number field.
	QTimer::singleShot(0, this, [this] {
		if (app_->callList().empty())
			dialField_->setFocus(Qt::OtherFocusReason);
	});
}

// To be called when one of its three inputs changes: the calls, the focused call, or the focus of
// the number field. It sets the enabled flag alone; whether the monitor is installed depends on
// the window being shown.
void MainWindow::refreshDTMFKeyMonitor()
{
	sip_set_dtmf_key_monitor_enabled(
		dtmfKeysArmed(app_->callList(), app_->focusedCallId(), dialField_->hasFocus()));
}

// The shortcuts are claimed only while there is an incoming call to answer. Otherwise the keys
// pass on to the menus and widgets.
void MainWindow::refreshCallShortcutMonitor()
{
	sip_set_call_shortcut_monitor_enabled(app_->answerableIncomingCallId().has_value());
}

// Either may be empty: without a question confirmQuit shows its own message box, and without a
// quit function the application is ended directly.
void MainWindow::setQuitHandlers(QuitQuestion question, std::function<void()> quit)
{
	quitQuestion_ = std::move(question);
	quit_ = std::move(quit);
}

// Returns true when the program may end. Without calls to end, quitConfirmation gives no question
// and the answer is yes at once. A yes is remembered, so a close event that follows requestQuit
// does not ask a second time; a no is not remembered.
bool MainWindow::confirmQuit()
{
	if (quitConfirmed_)
		return true;
	auto question = quitConfirmation(app_->callsToEndAtQuit());
	if (question) {
		const QString text = qs(*question);
		bool yes = false;
		if (quitQuestion_) {
			yes = quitQuestion_(text);
		} else {
			QMessageBox box(
				QMessageBox::Question, QStringLiteral("Rovuzo"), text, QMessageBox::Cancel, this);
			box.setObjectName(QStringLiteral("quitQuestion"));
			QPushButton *end = box.addButton(QStringLiteral("End Calls and Quit"), QMessageBox::AcceptRole);
			end->setObjectName(QStringLiteral("quitEndCalls"));
			// Cancel is the default, so pressing Enter by habit does not end the calls.
			box.setDefaultButton(QMessageBox::Cancel);
			box.exec();
			// Compared with the one button that agrees, so leaving the box in any other way, such
			// as with Escape, counts as a no.
			yes = box.clickedButton() == end;
		}
		if (!yes)
			return false;
	}
	quitConfirmed_ = true;
	return true;
}

void MainWindow::requestQuit()
{
	if (!confirmQuit())
		return;
	if (quit_)
		quit_();
	else
		QApplication::quit();
}

// Sets the answer beforehand, so that the close event which quitting may cause goes through
// without a question.
void MainWindow::quitWithoutAsking()
{
	quitConfirmed_ = true;
	if (quit_)
		quit_();
	else
		QApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent *e)
{
	if (!confirmQuit()) {
		// An ignored close event leaves the window open and the calls running.
		e->ignore();
		return;
	}
	QMainWindow::closeEvent(e);
}

void MainWindow::changeEvent(QEvent *e)
{
	QMainWindow::changeEvent(e);
	// Symbols drawn in the palette's colours are drawn again in the new ones.
	if (e->type() == QEvent::PaletteChange) {
		// Forgetting what was shown makes refreshHeader fill both pickers again, although their
		// contents are the same. Otherwise its comparison would skip them and the icons would keep
		// the old colours.
		shownAccountPicker_.reset();
		shownProfileOptions_.reset();
		scheduleRefresh();
	}
}

// Installs both key monitors and sets their enabled flags from the present calls. Showing the
// window again is harmless, since installing twice changes nothing.
void MainWindow::showEvent(QShowEvent *e)
{
	QMainWindow::showEvent(e);
	sip_install_dtmf_key_monitor();
	refreshDTMFKeyMonitor();
	sip_install_call_shortcut_monitor();
	refreshCallShortcutMonitor();
	const auto calls = app_->callList();
	if (calls.empty()) {
		focusComposerIfIdle();
	} else if (observedCallIds_.empty()) {
		callsDidChange(calls);
	}
	gains_->windowShown();
}

void MainWindow::hideEvent(QHideEvent *e)
{
	QMainWindow::hideEvent(e);
	// A spontaneous event comes from the window system, for example when the window is minimised.
	// The monitors then stay installed, and calls can still be answered by key. Only hiding by the
	// program itself takes them away.
	if (e->spontaneous())
		return;
	gains_->windowHidden();
	sip_set_dtmf_key_monitor_enabled(0);
	sip_remove_dtmf_key_monitor();
	sip_set_call_shortcut_monitor_enabled(0);
	sip_remove_call_shortcut_monitor();
}

// Checks the conditions once more at the moment of the key press, because the enabled flag was set
// at the last change and not now. Without a call that can take tones the key has no effect.
void MainWindow::dtmfKey(const QString &key)
{
	if (key.isEmpty() || dialField_->hasFocus())
		return;
	if (!DTMFTargetResolver::resolve(app_->callList(), app_->focusedCallId()))
		return;
	actions_->sendDTMF(key.toStdString());
}

// Finds the incoming call itself, so neither the menu nor the key monitor has to pass an id. The
// call becomes the focused one before it is answered or declined, and without such a call nothing
// happens.
void MainWindow::answerShortcut(bool decline)
{
	auto id = app_->answerableIncomingCallId();
	if (!id)
		return;
	app_->setFocusedCallId(*id);
	actions_->updateRemoteHookCallContext("call-focus-changed", false);
	if (decline)
		actions_->decline(*id, "decline");
	else
		actions_->answer(*id, "answer");
}

void MainWindow::performCardControl(int callId, int controlValue)
{
	const auto control = CardControl(controlValue);
	// Read before the first switch, so the default capture and the reasons given for all three
	// captures use the same mode.
	const auto mode = app_->settings.get().sipCaptureDefaultContentMode;
	// Every control but "mute this call" and the captures first focuses its call.
	switch (control) {
	case CardControl::muteThisCall:
	case CardControl::defaultCapture:
	case CardControl::captureHeaders:
	case CardControl::captureFull:
	case CardControl::focusCall:
	case CardControl::readDuration:
		break;
	default:
		// As the default case, this also covers a control added later, which then focuses its call
		// first. focusCall returns early for a call that has ended, but the switch below still
		// passes the id on.
		focusCall(callId, false);
	}
	switch (control) {
	case CardControl::answer:
		actions_->answer(callId, "answer");
		break;
	case CardControl::decline:
		actions_->decline(callId, "decline");
		break;
	case CardControl::hangUp:
		actions_->endCall(callId, "hangup");
		break;
	case CardControl::hold:
		actions_->toggleHold(callId);
		break;
	case CardControl::muteAll:
		actions_->toggleMuteAll();
		break;
	case CardControl::muteThisCall:
		actions_->toggleMute(callId);
		break;
	case CardControl::merge:
		// Merge, transfer and information do not open a sheet here. They set a prompt in the
		// state, and the refresh that follows shows the sheet for it.
		app_->mergePrompt.set(MergePrompt{callId});
		break;
	case CardControl::unmerge:
		actions_->unmerge(callId);
		break;
	case CardControl::blindTransfer:
		app_->transferPrompt.set(TransferPrompt{callId, TransferPrompt::Kind::blind});
		break;
	case CardControl::attendedTransfer:
		app_->transferPrompt.set(TransferPrompt{callId, TransferPrompt::Kind::attended});
		break;
	case CardControl::information:
		app_->callInfoPrompt.set(CallInfoPrompt{callId});
		break;
	case CardControl::defaultCapture:
		actions_->startSipCapture(callId, mode, controlReason(control, mode));
		break;
	case CardControl::captureHeaders:
		actions_->startSipCapture(callId, SipCaptureContentMode::headers, controlReason(control, mode));
		break;
	case CardControl::captureFull:
		actions_->startSipCapture(callId, SipCaptureContentMode::full, controlReason(control, mode));
		break;
	case CardControl::focusCall:
		focusCall(callId, false);
		break;
	// Nothing to do here, as the spoken duration has a handler of its own, announceDuration in
	// buildContent.
	case CardControl::readDuration:
		break;
	}
}

void MainWindow::presentCallTarget(const QString &target)
{
	auto s = app_->settings.get();
	// A hidden dial pad is turned on through the settings, so the menu's check mark and the saved
	// configuration follow. If it is already shown, the settings are left untouched and nobody is
	// notified.
	if (!s.showDialPad) {
		s.showDialPad = true;
		app_->settings.set(s);
	}
	dialer_->showTarget(target);
}

} // namespace rovuzo::ui
