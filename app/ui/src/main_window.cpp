/*
 * Builds the main window of a softphone and keeps it in step with shared application state. The
 * constructor creates the scrolling content and the menu bar, fills both from the current state,
 * then subscribes to accounts, settings and audio profiles. Checking a view or Do Not Disturb item
 * does not touch the widgets directly: it writes the setting, and the settings observer then
 * updates check marks and panels. The refresh methods dereference widgets and actions made by the
 * two build methods, so building has to come first.
 */
#include <rovuzo/ui/main_window.h>

#include <rovuzo/app/app_state.h>
#include <rovuzo/app/main_window_rules.h>
#include <rovuzo/ui/icons.h>
#include <rovuzo/ui/windows.h>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScrollArea>
#include <QVBoxLayout>

namespace rovuzo::ui {

namespace {

// The length is passed explicitly because a string_view need not end in a null byte.
QString qs(std::string_view s)
{
	return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Creates one menu entry, owned by the menu, and returns it so that callers can connect, disable
// or keep it. An empty shortcut leaves the action without a key. PortableText makes strings such
// as "Ctrl+Return" parse the same way whatever the user's language is.
QAction *item(QMenu *menu, const QString &title, const QString &shortcut, const QString &name)
{
	QAction *a = menu->addAction(title);
	a->setObjectName(name);
	if (!shortcut.isEmpty())
		a->setShortcut(QKeySequence(shortcut, QKeySequence::PortableText));
	return a;
}

} // namespace

// The refresh calls supply the initial state, since observers only cover what comes after. Keep
// them behind both build calls: refreshViewToggles, for instance, uses panels from buildContent as
// well as actions from buildMenus.
MainWindow::MainWindow(std::shared_ptr<AppState> app, WindowRegistry &windows, QWidget *parent)
    : QMainWindow(parent), app_(std::move(app)), windows_(windows)
{
	buildContent();
	buildMenus();
	refreshCallMenu();
	refreshProfileMenu();
	refreshNotice();
	refreshViewToggles();

	// Queued observers run on the GUI thread through the main queue.
	auto guard = QPointer<MainWindow>(this);
	// Capturing a QPointer instead of this matters because a queued notification can arrive after
	// the window is gone; the pointer is then null and the call is skipped. The delivered value is
	// ignored, as each refresh reads the current state again.
	subscriptions_.push_back(app_->accounts.subscribe([guard](const auto &) {
		if (guard)
			guard->refreshNotice();
	}));
	subscriptions_.push_back(app_->settings.subscribe([guard](const auto &) {
		if (guard)
			guard->refreshViewToggles();
	}));
	subscriptions_.push_back(app_->audioProfiles.subscribe([guard](const auto &) {
		if (guard)
			guard->refreshProfileMenu();
	}));
}

// Members, among them the subscriptions and the reference to the application state, are destroyed
// before the base class deletes the child widgets.
MainWindow::~MainWindow() = default;

// Widgets are created without a parent and get one when they are added to a layout, so the member
// pointers set here do not own anything; Qt deletes the widgets together with the window.
void MainWindow::buildContent()
{
	auto *scroll = new QScrollArea;
	// Lets the content follow the width of the viewport, which the word-wrapped notice needs to
	// reflow.
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *content = new QWidget;
	auto *layout = new QVBoxLayout(content);
	layout->setContentsMargins(20, 16, 20, 16);
	layout->setSpacing(14);

	// Header: brand and version.
	auto *header = new QWidget;
	header->setObjectName(QStringLiteral("header"));
	auto *headerLayout = new QHBoxLayout(header);
	headerLayout->setContentsMargins(0, 0, 0, 0);
	auto *brand = new QLabel(QStringLiteral("Rovuzo"));
	QFont brandFont = brand->font();
	// Scales the label's default size instead of fixing one, so a 10 point font gives a 16 point
	// brand.
	brandFont.setPointSizeF(brandFont.pointSizeF() * 1.6);
	brandFont.setBold(true);
	brand->setFont(brandFont);
	brand->setObjectName(QStringLiteral("brand"));
	auto *version = new QLabel(QApplication::applicationVersion());
	version->setObjectName(QStringLiteral("version"));
	// A label takes no input here, so disabling it only gives the dimmed text colour.
	version->setEnabled(false);
	headerLayout->addWidget(brand);
	headerLayout->addWidget(version, 0, Qt::AlignBottom);
	headerLayout->addStretch();
	layout->addWidget(header);

	notice_ = new QLabel;
	notice_->setObjectName(QStringLiteral("lineNotice"));
	notice_->setWordWrap(true);
	notice_->setStyleSheet(QStringLiteral("QLabel { background: #fff4d6; border-radius: 8px; padding: 10px; }"));
	layout->addWidget(notice_);

	// The dial field sits inside its own container so that refreshViewToggles can show or hide the
	// whole row with one call.
	dialer_ = new QWidget;
	dialer_->setObjectName(QStringLiteral("dialer"));
	auto *dialLayout = new QHBoxLayout(dialer_);
	dialLayout->setContentsMargins(0, 0, 0, 0);
	dialField_ = new QLineEdit;
	dialField_->setObjectName(QStringLiteral("dialField"));
	dialField_->setPlaceholderText(QStringLiteral("Number or SIP address"));
	dialField_->setAccessibleName(QStringLiteral("Number or SIP address"));
	dialLayout->addWidget(dialField_);
	layout->addWidget(dialer_);

	auto *callsTitle = new QLabel(QStringLiteral("Calls"));
	callsTitle->setObjectName(QStringLiteral("callsTitle"));
	QFont titleFont = callsTitle->font();
	titleFont.setBold(true);
	callsTitle->setFont(titleFont);
	callsTitle->setAccessibleName(QStringLiteral("Calls"));
	layout->addWidget(callsTitle);

	auto *empty = new QWidget;
	empty->setObjectName(QStringLiteral("callsEmpty"));
	auto *emptyLayout = new QHBoxLayout(empty);
	auto *emptyIcon = new QLabel;
	emptyIcon->setPixmap(symbolIcon("phone").pixmap(20, 20));
	auto *emptyText = new QLabel(QStringLiteral("No calls"));
	emptyText->setEnabled(false);
	// Equal stretches on both sides keep the icon and text centred.
	emptyLayout->addStretch();
	emptyLayout->addWidget(emptyIcon);
	emptyLayout->addWidget(emptyText);
	emptyLayout->addStretch();
	layout->addWidget(empty);

	gainPanel_ = new QWidget;
	gainPanel_->setObjectName(QStringLiteral("deviceGains"));
	layout->addWidget(gainPanel_);

	// Takes up spare height, so the sections stay at the top of a tall window.
	layout->addStretch();
	// The layout has to be installed on the content before this call, otherwise the scroll area
	// would not show it. Ownership passes to the scroll area, and then to the window.
	scroll->setWidget(content);
	setCentralWidget(scroll);
}

// Creates the actions once. Those whose state changes later are kept in members for the refresh
// methods; the others are reachable by object name.
void MainWindow::buildMenus()
{
	QMenuBar *bar = menuBar();

	QMenu *appMenu = bar->addMenu(QStringLiteral("&Rovuzo"));
	connect(item(appMenu, QStringLiteral("Settings…"), QStringLiteral("Ctrl+,"), QStringLiteral("menuSettings")),
		&QAction::triggered, this, [this] { windows_.open("settings"); });
	item(appMenu, QStringLiteral("Import Configuration…"), {}, QStringLiteral("menuImport"))->setEnabled(false);
	item(appMenu, QStringLiteral("Check for Updates…"), {}, QStringLiteral("menuUpdates"))->setEnabled(false);
	item(appMenu, QStringLiteral("Reconnect"), QStringLiteral("Ctrl+Shift+R"), QStringLiteral("menuReconnect"))
		->setEnabled(false);
	appMenu->addSeparator();
	// Accounts and Audio Profiles open the same "settings" window as the Settings item.
	connect(item(appMenu, QStringLiteral("Accounts…"), QStringLiteral("Ctrl+Alt+A"),
			QStringLiteral("menuAccounts")),
		&QAction::triggered, this, [this] { windows_.open("settings"); });
	connect(item(appMenu, QStringLiteral("Audio Profiles…"), QStringLiteral("Ctrl+Alt+P"),
			QStringLiteral("menuAudioProfiles")),
		&QAction::triggered, this, [this] { windows_.open("settings"); });
	appMenu->addSeparator();
	connect(item(appMenu, QStringLiteral("Quit"), QStringLiteral("Ctrl+Q"), QStringLiteral("menuQuit")),
		&QAction::triggered, qApp, &QApplication::quit);

	// The view toggles would take Ctrl+Shift+G and Ctrl+Shift+D, which the
	// Call menu's merge and decline keep; they move to Ctrl+Alt.
	QMenu *view = bar->addMenu(QStringLiteral("&View"));
	showGain_ = item(
		view, QStringLiteral("Show Device Gain"), QStringLiteral("Ctrl+Alt+G"), QStringLiteral("menuShowGain"));
	showGain_->setCheckable(true);
	showDialPad_ = item(
		view, QStringLiteral("Show Dialpad"), QStringLiteral("Ctrl+Alt+D"), QStringLiteral("menuShowDialPad"));
	showDialPad_->setCheckable(true);
	// Settings are written back as a whole, so the handler starts from the current value and
	// changes one field. With Do Not Disturb on, showing the gain panel sets showDeviceGain and
	// leaves doNotDisturb true. The other two toggles follow the same pattern.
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
	connect(doNotDisturb_, &QAction::toggled, this, [this](bool on) {
		auto s = app_->settings.get();
		s.doNotDisturb = on;
		app_->settings.set(s);
	});
	call->addSeparator();
	answer_ = item(call, QStringLiteral("Answer Incoming Call"), QStringLiteral("Ctrl+Return"),
		QStringLiteral("menuAnswer"));
	answerMerge_ = item(call, QStringLiteral("Answer + Merge Incoming Call"), QStringLiteral("Ctrl+Shift+Return"),
		QStringLiteral("menuAnswerMerge"));
	decline_ = item(call, QStringLiteral("Decline Incoming Call"), QStringLiteral("Ctrl+Shift+D"),
		QStringLiteral("menuDecline"));
	call->addSeparator();
	// The mute and hold titles are only starting values; refreshCallMenu replaces them.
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
	// Recomputes the entries just before the menu appears.
	connect(call, &QMenu::aboutToShow, this, &MainWindow::refreshCallMenu);

	profiles_ = bar->addMenu(QStringLiteral("Audio &Profiles"));
	profiles_->setObjectName(QStringLiteral("menuProfiles"));
}

// Derives titles and enabled states from a single callMenuState result, so the rules stay out of
// the window code. Answer, answer with merge, and decline share one flag because all three need an
// incoming call.
void MainWindow::refreshCallMenu()
{
	// The call list arrives with the call actions of the application state;
	// until then there is never a call to act on.
	CallMenuInputs in;
	in.muted = false;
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

// Rebuilds the menu from scratch on every profile change, reducing the profiles to id and name for
// profileMenuItems, which decides titles and shortcuts.
void MainWindow::refreshProfileMenu()
{
	std::vector<ProfileRef> refs;
	for (const auto &p : app_->audioProfiles.get())
		refs.push_back({p.id, p.name});
	// Deletes the old actions, since the menu owns them, so no pointer to a profile action may be
	// kept across a refresh.
	profiles_->clear();
	for (const auto &entry : profileMenuItems(refs)) {
		QAction *a = profiles_->addAction(QString::fromStdString(entry.title));
		// The id makes the name distinct from other actions: a profile with id "desk" becomes
		// "profile:desk".
		a->setObjectName(QStringLiteral("profile:") + QString::fromStdString(entry.id));
		if (entry.shortcut)
			a->setShortcut(
				QKeySequence(QString::fromStdString(*entry.shortcut), QKeySequence::PortableText));
		// Applying a profile is the application state's, still to come.
		a->setEnabled(false);
	}
}

// noLineNotice returns either a text or nothing. Without a text the banner is hidden, takes no
// room in the layout, and its old wording is cleared.
void MainWindow::refreshNotice()
{
	auto text = noLineNotice(app_->accounts.get());
	notice_->setVisible(text.has_value());
	notice_->setText(text ? QString::fromStdString(*text) : QString());
}

void MainWindow::refreshViewToggles()
{
	auto s = app_->settings.get();
	// setChecked emits toggled when the state changes, and the toggled handlers write settings.
	// Blocking the signals keeps a refresh from writing back what it has just read and setting off
	// another notification.
	QSignalBlocker a(showGain_), b(showDialPad_), c(doNotDisturb_);
	showGain_->setChecked(s.showDeviceGain);
	showDialPad_->setChecked(s.showDialPad);
	doNotDisturb_->setChecked(s.doNotDisturb);
	gainPanel_->setVisible(s.showDeviceGain);
	dialer_->setVisible(s.showDialPad);
}

// Puts a number or address into the dial field, replacing what was typed there, and leaves the
// dialling to the user.
void MainWindow::presentCallTarget(const QString &target)
{
	auto s = app_->settings.get();
	// Turns the setting on instead of showing the row directly, so the menu check mark and the
	// stored state agree with it; the settings observer makes the row visible. Nothing is written
	// when the dialpad is already on.
	if (!s.showDialPad) {
		s.showDialPad = true;
		app_->settings.set(s);
	}
	dialField_->setText(target);
	dialField_->setFocus();
}

} // namespace rovuzo::ui
