#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/codecs/codecs_pane_rules.h>
#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/sounds/logging_sounds_pane_rules.h>
#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/sounds/system_sound_outputs.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/audio_profiles_pane.h>
#include <rovuzo/ui/settings/call_link_section.h>
#include <rovuzo/ui/settings/contacts_settings_pane.h>
#include <rovuzo/ui/settings/remote_pane.h>
#include <rovuzo/ui/settings/updates_pane.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace rovuzo::ui {

namespace {

// Panes built by their own code; the rest show what is not built yet.
const std::map<SettingsPane, SettingsPaneFactory> &paneFactories()
{
	static const std::map<SettingsPane, SettingsPaneFactory> factories = {
		{SettingsPane::accounts, [](const PaneApp &app) -> QWidget * { return new AccountSettingsPane(app); }},
		{SettingsPane::calls, [](const PaneApp &app) -> QWidget * { return new CallsSettingsPane(app); }},
		{SettingsPane::codecs, [](const PaneApp &app) -> QWidget * { return new CodecsSettingsPane(app); }},
		{SettingsPane::logging, [](const PaneApp &app) -> QWidget * { return new LoggingSettingsPane(app); }},
		{SettingsPane::sounds, [](const PaneApp &app) -> QWidget * { return new SoundsSettingsPane(app); }},
		{SettingsPane::network, [](const PaneApp &app) -> QWidget * { return new NetworkSettingsPane(app); }},
		{SettingsPane::contacts,
			[](const PaneApp &app) -> QWidget * {
				return new ContactsSettingsPane(app, contactsPaneServices());
			}},
		{SettingsPane::updates, [](const PaneApp &app) -> QWidget * { return new UpdatesSettingsPane(app); }},
		{SettingsPane::audioProfiles,
			[](const PaneApp &app) -> QWidget * {
				return new AudioProfilesSettingsPane(app, audioProfilesPaneServices());
			}},
		{SettingsPane::remote, [](const PaneApp &app) -> QWidget * { return new RemoteSettingsPane(app); }},
	};
	return factories;
}

// What a pane without its own code is for.
QString notBuiltNote(SettingsPane pane)
{
	switch (pane) {
	case SettingsPane::contacts:
		return QStringLiteral("Not built yet: choosing the contacts source and presence subscriptions.");
	default:
		return {};
	}
}

// A thin hairline drawn over the bottom edge of its parent.
class RowHairline final : public QWidget {
public:
	explicit RowHairline(QWidget *row) : QWidget(row)
	{
		setObjectName(QStringLiteral("rowSeparator"));
		setAttribute(Qt::WA_TransparentForMouseEvents);
		row->installEventFilter(this);
		place();
		raise();
	}

protected:
	bool eventFilter(QObject *, QEvent *e) override
	{
		if (e->type() == QEvent::Resize || e->type() == QEvent::Show)
			place();
		return false;
	}
	void paintEvent(QPaintEvent *) override
	{
		QPainter p(this);
		p.fillRect(rect(), toQColor(palette::divider()));
	}

private:
	void place()
	{
		auto *row = parentWidget();
		setGeometry(0, row->height() - 1, row->width(), 1);
	}
};

// A narrow spin box that shows only its arrows, beside a field or label that
// shows the value. Its own text field is hidden (the box keeps the keyboard
// focus and the arrow keys), since no digit fits the box whole at any scale.
class Stepper final : public QSpinBox {
public:
	Stepper(const QString &objectName, int min, int max, int step, const QString &accessibleName)
	{
		setObjectName(objectName);
		setRange(min, max);
		setSingleStep(step);
		setButtonSymbols(QAbstractSpinBox::UpDownArrows);
		setFixedWidth(24);
		setAccessibleName(accessibleName);
		lineEdit()->hide();
		setFocusProxy(nullptr);
		setFocusPolicy(Qt::StrongFocus);
	}
};

// A field and its stepper side by side, default spacing.
QWidget *fieldWithStepper(QLineEdit *field, QSpinBox *stepper)
{
	auto *row = new QWidget;
	auto *h = new QHBoxLayout(row);
	h->setContentsMargins(0, 0, 0, 0);
	h->addWidget(field);
	h->addWidget(stepper);
	h->addStretch(1);
	return row;
}

// Shows `value` on a stepper without it writing back; a value beyond the
// stepper's range shows as its nearest end.
void showOnStepper(QSpinBox *stepper, std::int64_t value)
{
	const QSignalBlocker block(stepper);
	stepper->setValue(int(std::clamp<std::int64_t>(value, stepper->minimum(), stepper->maximum())));
}

// An integer field: text in the locale's integer format. Text that does not
// parse changes nothing and `reshow` puts the stored value back.
QLineEdit *integerField(
	const QString &objectName, int width, std::function<void(std::int64_t)> write, std::function<void()> reshow)
{
	auto *field = new QLineEdit;
	field->setObjectName(objectName);
	if (width > 0)
		field->setFixedWidth(width);
	QObject::connect(field, &QLineEdit::editingFinished, field,
		[field, write = std::move(write), reshow = std::move(reshow)] {
			bool ok = false;
			const qlonglong v = QLocale().toLongLong(field->text().trimmed(), &ok);
			if (ok)
				write(v);
			reshow();
		});
	return field;
}

void setIntegerText(QLineEdit *field, std::int64_t value)
{
	const QString text = QLocale().toString(qlonglong(value));
	if (field->text() != text)
		field->setText(text);
}

// Keeps a field's text while the user types in it.
void setFieldText(QLineEdit *field, const std::string &text)
{
	const QString t = qstr(text);
	if (field->text() != t && !field->hasFocus())
		field->setText(t);
}

// A label-and-field form at the end of the card's body.
QFormLayout *cardForm(SettingsCard *card, QFormLayout::FieldGrowthPolicy growth)
{
	auto *f = new QFormLayout;
	f->setFieldGrowthPolicy(growth);
	card->body()->addLayout(f);
	return f;
}

QHBoxLayout *footerWithButton(QPushButton *button)
{
	auto *row = new QHBoxLayout;
	row->addStretch(1);
	row->addWidget(button);
	return row;
}

// Return (and Enter) press the pane's save button while the pane is shown.
// The shortcut takes the key from the field being edited, so the button
// takes the focus first, as a click does: the field's edit ends and its
// value is written before the save.
void makeDefaultAction(QWidget *pane, QPushButton *button)
{
	button->setDefault(true);
	for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
		auto *s = new QShortcut(QKeySequence(key), pane);
		s->setContext(Qt::WidgetWithChildrenShortcut);
		QObject::connect(s, &QShortcut::activated, button, [button] {
			button->setFocus(Qt::ShortcutFocusReason);
			button->click();
		});
	}
}

QString timeLabel(WallTime t)
{
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
	QString format = QLocale().timeFormat(QLocale::ShortFormat);
	if (!format.contains(QLatin1Char('s'))) {
		const int m = format.lastIndexOf(QStringLiteral("mm"));
		if (m >= 0)
			format.insert(m + 2, QStringLiteral(":ss"));
	}
	return QLocale().toString(time, format);
}

// Runs `fn` on a later turn of the event loop, once however often asked.
class Coalesced {
public:
	Coalesced(QObject *owner, std::function<void()> fn) : owner_(owner), fn_(std::move(fn)) {}
	void operator()()
	{
		if (*pending_)
			return;
		*pending_ = true;
		QTimer::singleShot(0, owner_, [pending = pending_, fn = fn_] {
			*pending = false;
			fn();
		});
	}

private:
	QPointer<QObject> owner_;
	std::function<void()> fn_;
	std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

} // namespace

// ---- places

namespace {

// Asks the desktop's file manager to show the file selected; opens the
// folder that holds it when no file manager answers on the session bus.
void revealOnDesktop(const QString &path, bool folder)
{
	const QUrl url = QUrl::fromLocalFile(path);
	if (folder) {
		QDesktopServices::openUrl(url);
		return;
	}
	auto bus = QDBusConnection::sessionBus();
	if (bus.isConnected()) {
		QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
			QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
			QStringLiteral("ShowItems"));
		call << QStringList{url.toString()} << QString();
		if (bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage)
			return;
	}
	QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

SettingsPlaces &settingsPlaces()
{
	static SettingsPlaces places{
		[] { return QString::fromStdString(Logger::shared().path()); },
		[] { return QString::fromStdString(DiagnosticLogStore::shared().path()); },
		[] {
			const auto manifest = programBundleDir() / "engine-stack-manifest.json";
			std::error_code ec;
			return std::filesystem::is_regular_file(manifest, ec)
				       ? QString::fromStdString(manifest.string())
				       : QString();
		},
		[] { return QString::fromStdString(AppPaths::soundsDir().string()); },
		revealOnDesktop,
	};
	return places;
}

// ---- kit

SettingsCard::SettingsCard(const std::optional<std::string> &eyebrow, const std::string &title,
	const std::optional<std::string> &subtitle, Tone tone, bool emphasized, QWidget *parent)
    : QWidget(parent), surface_(new Surface(tone, emphasized, 16))
{
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	outer->addWidget(surface_);
	auto *stack = new QVBoxLayout;
	stack->setSpacing(12);
	stack->setContentsMargins(0, 0, 0, 0);
	stack->addWidget(new SectionTitle(eyebrow, title, subtitle, HeadingLevel::section));
	body_ = new QVBoxLayout;
	body_->setSpacing(8);
	body_->setContentsMargins(0, 0, 0, 0);
	stack->addLayout(body_);
	surface_->contentLayout()->addLayout(stack);
}

void SettingsCard::setTitle(const std::string &title)
{
	if (auto *t = findChild<QLabel *>(QStringLiteral("title")))
		t->setText(qstr(title));
}

QWidget *addRowSeparator(bool show, QWidget *row)
{
	if (show)
		new RowHairline(row);
	return row;
}

// ---- the window

SettingsWindow::SettingsWindow(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	setMinimumSize(900, 560);
	auto *split = new QHBoxLayout(this);
	split->setContentsMargins(0, 0, 0, 0);
	split->setSpacing(0);

	sidebar_ = new QListWidget;
	sidebar_->setObjectName(QStringLiteral("settingsSidebar"));
	// A list's own size hint is 256 wide; at the window's smallest size the
	// panes need those 36 pixels.
	sidebar_->setFixedWidth(220);
	sidebar_->setIconSize(QSize(18, 18));
	sidebar_->setFrameShape(QFrame::NoFrame);
	for (SettingsPane pane : allSettingsPanes()) {
		auto *item = new QListWidgetItem(
			QIcon(symbolPixmap(settingsPaneSystemImage(pane), 36, palette().color(QPalette::WindowText))),
			qstr(settingsPaneTitle(pane)));
		item->setData(Qt::UserRole, static_cast<int>(pane));
		sidebar_->addItem(item);
	}
	split->addWidget(sidebar_);

	detail_ = new QWidget;
	detail_->setObjectName(QStringLiteral("settingsDetail"));
	auto *column = new QVBoxLayout(detail_);
	column->setContentsMargins(20, 20, 20, 20);
	column->setSpacing(18);
	header_ = new QWidget;
	header_->setObjectName(QStringLiteral("settingsHeader"));
	title_ = new HeadingLabel({}, HeadingLevel::window);
	title_->setObjectName(QStringLiteral("settingsTitle"));
	QFont f = title_->font();
	f.setPointSizeF(f.pointSizeF() * 1.6);
	f.setWeight(QFont::DemiBold);
	title_->setFont(f);
	brand_ = makeBrandLockup(this);
	brand_->setFixedWidth(120);
	brand_->setFixedHeight(40);
	headerLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, header_);
	headerLayout_->setContentsMargins(0, 0, 0, 0);
	column->addWidget(header_);
	body_ = new QVBoxLayout;
	body_->setContentsMargins(0, 0, 0, 0);
	column->addLayout(body_, 1);
	split->addWidget(detail_, 1);
	headerStacked_ = true; // so the first arrangement builds the side-by-side one
	arrangeHeader();

	connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
		if (row < 0)
			return;
		const auto pane = static_cast<SettingsPane>(sidebar_->item(row)->data(Qt::UserRole).toInt());
		if (app_->settingsPane.get() != pane)
			app_->settingsPane.set(pane);
		else
			showPane(pane);
	});
	QPointer<SettingsWindow> guard(this);
	subscriptions_.push_back(app_->settingsPane.subscribe([guard](SettingsPane pane) {
		if (guard)
			guard->showPane(pane);
	}));
	showPane(app_->settingsPane.get());
}

SettingsWindow::~SettingsWindow()
{
	subscriptions_.clear();
}

void SettingsWindow::showPane(SettingsPane pane)
{
	const auto panes = allSettingsPanes();
	const int row = int(std::find(panes.begin(), panes.end(), pane) - panes.begin());
	if (sidebar_->currentRow() != row) {
		const QSignalBlocker block(sidebar_);
		sidebar_->setCurrentRow(row);
	}
	if (shown_ == pane && pane_)
		return;
	shown_ = pane;
	title_->setText(qstr(settingsPaneTitle(pane)));
	if (pane_)
		delete pane_.data();
	auto f = paneFactories().find(pane);
	if (f != paneFactories().end()) {
		pane_ = f->second(app_);
	} else {
		auto *note = new QWidget;
		auto *col = new QVBoxLayout(note);
		col->setContentsMargins(0, 0, 0, 0);
		auto *text = caption(notBuiltNote(pane));
		text->setObjectName(QStringLiteral("notBuiltNote"));
		col->addWidget(text);
		col->addStretch(1);
		pane_ = note;
	}
	pane_->setObjectName(QStringLiteral("pane-") + qstr(rawValue(pane)));
	body_->addWidget(pane_, 1);
	arrangeHeader();
}

void SettingsWindow::resizeEvent(QResizeEvent *e)
{
	QWidget::resizeEvent(e);
	arrangeHeader();
}

void SettingsWindow::arrangeHeader()
{
	// Side by side when the title, 16 points and the 120-point brand fit.
	const int available = detail_->width() - 40;
	const bool stack = title_->sizeHint().width() + 16 + 120 > available && detail_->width() > 0;
	if (stack == headerStacked_)
		return;
	headerStacked_ = stack;
	while (headerLayout_->count())
		delete headerLayout_->takeAt(0);
	if (stack) {
		headerLayout_->setDirection(QBoxLayout::TopToBottom);
		headerLayout_->setSpacing(10);
		headerLayout_->addWidget(title_, 0, Qt::AlignLeft);
		headerLayout_->addWidget(brand_, 0, Qt::AlignLeft);
	} else {
		headerLayout_->setDirection(QBoxLayout::LeftToRight);
		headerLayout_->setSpacing(16);
		headerLayout_->addWidget(title_, 0, Qt::AlignTop);
		headerLayout_->addStretch(1);
		headerLayout_->addWidget(brand_, 0, Qt::AlignTop | Qt::AlignRight);
	}
}

// ---- Accounts

namespace {

AccountRegistrationPresentation presentationFor(const AppState &app, const SipAccount &a)
{
	const auto regs = app.registrationByAccountId.get();
	const auto routes = app.registrationRouteByAccountId.get();
	RegistrationPresentationInputs in;
	auto r = regs.find(a.id);
	auto rt = routes.find(a.id);
	in.registration = r == regs.end() ? nullptr : &r->second;
	in.route = rt == routes.end() ? nullptr : &rt->second;
	in.online = app.networkIsOnline.get();
	in.registrationRefreshSeconds = app.settings.get().sipSettings.registrationRefreshSeconds;
	in.now = std::chrono::system_clock::now();
	in.timeLabel = [](WallTime t) { return timeLabel(t).toStdString(); };
	return accountRegistrationPresentation(a, in);
}

// One row of the line list: the name (secondary when disabled), the caption
// and the chip.
QWidget *accountRow(const SipAccount &a, const AccountRegistrationPresentation &p)
{
	auto *row = new QWidget;
	row->setObjectName(QStringLiteral("accountRow-") + qstr(a.id));
	auto *h = new QHBoxLayout(row);
	h->setContentsMargins(6, 4, 6, 4);
	h->setSpacing(8);
	auto *texts = new QVBoxLayout;
	texts->setSpacing(3);
	auto *name = new QLabel(qstr(a.name));
	name->setObjectName(QStringLiteral("accountName"));
	if (!a.enabled)
		name->setForegroundRole(QPalette::PlaceholderText);
	texts->addWidget(name);
	if (p.listCaption) {
		auto *c = caption(qstr(*p.listCaption));
		c->setWordWrap(false);
		c->setObjectName(QStringLiteral("accountCaption"));
		texts->addWidget(c);
	}
	h->addLayout(texts, 1);
	auto *chip = new StatusChip(ChipLook{p.chipText, p.tone, std::nullopt});
	chip->setObjectName(QStringLiteral("accountChip"));
	h->addWidget(chip, 0, Qt::AlignVCenter);
	row->setAccessibleName(qstr(a.name));
	row->setAccessibleDescription(qstr(p.accessibilityValue));
	return row;
}

} // namespace

AccountSettingsPane::AccountSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto *split = new QHBoxLayout(this);
	split->setContentsMargins(0, 0, 0, 0);
	split->setSpacing(16);

	auto *left = new QWidget;
	left->setMinimumWidth(220);
	left->setMaximumWidth(360);
	auto *leftCol = new QVBoxLayout(left);
	leftCol->setContentsMargins(0, 0, 0, 0);
	leftCol->setSpacing(12);
	auto *card = new SettingsCard(std::nullopt, "Configured accounts", std::nullopt);
	list_ = new QListWidget;
	list_->setObjectName(QStringLiteral("accountList"));
	list_->setAccessibleName(QStringLiteral("Configured accounts"));
	list_->setMinimumHeight(220);
	list_->setFrameShape(QFrame::NoFrame);
	// Each row's chip is drawn in its tone over the selection.
	useTintedSelection(list_);
	card->body()->addWidget(list_, 1);
	auto *buttons = new QHBoxLayout;
	auto *add = new QPushButton(symbolIcon("plus"), QStringLiteral("Add"));
	add->setObjectName(QStringLiteral("addAccount"));
	add->setAccessibleName(QStringLiteral("Add account"));
	add->setAutoDefault(false);
	remove_ = new QPushButton(symbolIcon("minus"), QStringLiteral("Remove"));
	remove_->setObjectName(QStringLiteral("removeAccount"));
	remove_->setAccessibleName(QStringLiteral("Remove selected account"));
	remove_->setAutoDefault(false);
	buttons->addWidget(add);
	buttons->addWidget(remove_);
	buttons->addStretch(1);
	card->body()->addLayout(buttons);
	leftCol->addWidget(card, 1);
	split->addWidget(left, 0);

	auto *right = new QWidget;
	auto *rightCol = new QVBoxLayout(right);
	rightCol->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *editorHost = new QWidget;
	editor_ = new QVBoxLayout(editorHost);
	editor_->setContentsMargins(0, 0, 8, 0);
	editor_->setSpacing(16);
	scroll->setWidget(editorHost);
	rightCol->addWidget(scroll, 1);
	auto *save = new QPushButton(QStringLiteral("Save && Register"));
	save->setObjectName(QStringLiteral("saveAndRegister"));
	rightCol->addLayout(footerWithButton(save));
	split->addWidget(right, 1);
	makeDefaultAction(this, save);

	connect(add, &QPushButton::clicked, this, [this] { app_->addAccount(); });
	connect(remove_, &QPushButton::clicked, this, [this] { app_->removeAccount(); });
	connect(save, &QPushButton::clicked, this, [this] {
		app_->saveAndRegisterAccounts();
		// The save trims the address fields; show what was stored.
		const auto account = editedAccount();
		if (!account || !editorContent_)
			return;
		const std::pair<const char *, const std::string *> fields[] = {{"accountDomain", &account->domain},
			{"accountUsername", &account->username}, {"accountProxyHost", &account->proxyHost}};
		for (const auto &[name, stored] : fields)
			if (auto *f = editorContent_->findChild<QLineEdit *>(QString::fromLatin1(name)))
				if (f->text() != qstr(*stored))
					f->setText(qstr(*stored));
	});
	connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
		if (refreshing_ || row < 0)
			return;
		const std::string id = list_->item(row)->data(Qt::UserRole).toString().toStdString();
		if (app_->selectedAccountEditorId.get() != id)
			app_->selectedAccountEditorId.set(id);
	});

	QPointer<AccountSettingsPane> guard(this);
	auto later = std::make_shared<Coalesced>(this, [guard] {
		if (!guard)
			return;
		guard->refreshList();
		const bool shownHasAccount =
			guard->editorContent_ && guard->editorContent_->property("hasAccount").toBool();
		if (guard->editorAccountId_ != guard->app_->selectedAccountEditorId.get() ||
			guard->editedAccount().has_value() != shownHasAccount)
			guard->rebuildEditor();
		else
			guard->refreshEditor();
	});
	auto again = [later](const auto &) { (*later)(); };
	subscriptions_.push_back(app_->accounts.subscribe(again));
	subscriptions_.push_back(app_->selectedAccountEditorId.subscribe(again));
	subscriptions_.push_back(app_->registrationByAccountId.subscribe(again));
	subscriptions_.push_back(app_->registrationRouteByAccountId.subscribe(again));
	subscriptions_.push_back(app_->networkIsOnline.subscribe(again));
	subscriptions_.push_back(app_->unsavedPasswordLineIds.subscribe(again));
	subscriptions_.push_back(app_->settings.subscribe(again));

	app_->refreshDevicesSync("settings-accounts");
	refreshList();
	rebuildEditor();
}

AccountSettingsPane::~AccountSettingsPane()
{
	subscriptions_.clear();
}

std::optional<SipAccount> AccountSettingsPane::editedAccount() const
{
	for (const auto &a : app_->accounts.get())
		if (a.id == app_->selectedAccountEditorId.get())
			return a;
	return std::nullopt;
}

void AccountSettingsPane::edit(const std::function<void(SipAccount &)> &change)
{
	auto lines = app_->accounts.get();
	for (auto &a : lines)
		if (a.id == editorAccountId_) {
			change(a);
			app_->accounts.set(lines);
			return;
		}
}

void AccountSettingsPane::refreshList()
{
	refreshing_ = true;
	const auto lines = app_->accounts.get();
	const std::string selected = app_->selectedAccountEditorId.get();
	list_->clear();
	int current = -1;
	for (const auto &a : lines) {
		auto *item = new QListWidgetItem;
		item->setData(Qt::UserRole, qstr(a.id));
		auto *row = accountRow(a, presentationFor(*app_, a));
		item->setSizeHint(row->sizeHint());
		list_->addItem(item);
		list_->setItemWidget(item, row);
		if (a.id == selected)
			current = list_->count() - 1;
	}
	list_->setCurrentRow(current);
	remove_->setEnabled(canRemoveAccount(lines.size()));
	refreshing_ = false;
}

void AccountSettingsPane::rebuildEditor()
{
	if (editorContent_)
		delete editorContent_;
	editorContent_ = new QWidget;
	editorContent_->setObjectName(QStringLiteral("accountEditor"));
	auto *col = new QVBoxLayout(editorContent_);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(16);
	editor_->addWidget(editorContent_);
	const auto account = editedAccount();
	editorAccountId_ = app_->selectedAccountEditorId.get();
	editorContent_->setProperty("hasAccount", account.has_value());
	if (!account) {
		col->addWidget(makeEmptyState(QStringLiteral("Select an account"),
			"Choose an account in the sidebar to edit its routing, credentials, and inbound behavior.",
			"person.crop.circle.badge.questionmark"));
		col->addStretch(1);
		return;
	}
	const SipAccount &a = *account;

	auto *status = new SettingsCard(std::string("Registration"), "Account status", std::nullopt);
	status->setObjectName(QStringLiteral("statusCard"));
	auto *chipRow = new QHBoxLayout;
	auto *chip = new StatusChip(ChipLook{});
	chip->setObjectName(QStringLiteral("accountStatusChip"));
	chipRow->addWidget(chip);
	chipRow->addStretch(1);
	status->body()->addLayout(chipRow);
	auto *detail = new QLabel;
	detail->setObjectName(QStringLiteral("accountStatusDetail"));
	detail->setWordWrap(true);
	detail->setForegroundRole(QPalette::PlaceholderText);
	status->body()->addWidget(detail);
	auto *metrics = new QWidget;
	metrics->setObjectName(QStringLiteral("accountMetrics"));
	auto *metricsCol = new QVBoxLayout(metrics);
	metricsCol->setContentsMargins(0, 0, 0, 0);
	status->body()->addWidget(metrics);
	col->addWidget(status);

	auto form = [](SettingsCard *card) {
		auto *f = new QFormLayout;
		f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
		f->setLabelAlignment(Qt::AlignRight);
		card->body()->addLayout(f);
		return f;
	};
	auto textField = [this](const QString &name, const std::string &value, const QString &help,
				 std::function<void(SipAccount &, const QString &)> write) {
		auto *field = new QLineEdit(qstr(value));
		field->setObjectName(name);
		field->setToolTip(help);
		connect(field, &QLineEdit::textEdited, this, [this, write = std::move(write)](const QString &t) {
			edit([&](SipAccount &a) { write(a, t); });
		});
		return field;
	};

	auto *identity = new SettingsCard(std::string("Identity"), a.name, std::nullopt);
	identity->setObjectName(QStringLiteral("identityCard"));
	auto *enabled = new QCheckBox(QStringLiteral("Enabled"));
	enabled->setObjectName(QStringLiteral("accountEnabled"));
	enabled->setChecked(a.enabled);
	enabled->setToolTip(QStringLiteral("When disabled, Rovuzo will not register this account and it won’t appear "
					   "in the outgoing account picker."));
	connect(enabled, &QCheckBox::toggled, this,
		[this](bool on) { app_->setAccountEnabled(on, editorAccountId_, "settings"); });
	identity->body()->addWidget(enabled);
	auto *identityForm = form(identity);
	identityForm->addRow(
		QStringLiteral("Label"), textField(QStringLiteral("accountLabel"), a.name,
						 QStringLiteral("Local label shown in Rovuzo (not sent on the wire)."),
						 [](SipAccount &x, const QString &t) { x.name = t.toStdString(); }));
	identityForm->addRow(QStringLiteral("Display Name (outgoing)"),
		textField(QStringLiteral("accountDisplayName"), a.outgoingDisplayName.value_or(""),
			QStringLiteral("Optional caller name sent in the SIP From header (e.g. \"Alice\")."),
			[](SipAccount &x, const QString &t) {
				x.outgoingDisplayName = outgoingDisplayNameFromField(t.toStdString());
			}));
	col->addWidget(identity);

	auto *routing = new SettingsCard(std::string("Routing"), "Endpoint & transport", std::nullopt);
	auto *routingForm = form(routing);
	routingForm->addRow(
		QStringLiteral("Domain"), textField(QStringLiteral("accountDomain"), a.domain, {},
						  [](SipAccount &x, const QString &t) { x.domain = t.toStdString(); }));
	auto *proxyMode = enumPicker<SipProxyMode>(QStringLiteral("accountProxyMode"),
		{{SipProxyMode::off, QStringLiteral("Off")}, {SipProxyMode::auto_, QStringLiteral("Auto (SRV)")},
			{SipProxyMode::custom, QStringLiteral("Custom")}});
	proxyMode->setToolTip(QStringLiteral("Off: no outbound proxy. Auto: use the account domain (keeps SRV "
					     "priority/weight). Custom: use the proxy field."));
	selectEntry(proxyMode, a.proxyMode);
	connect(proxyMode, &QComboBox::activated, this, [this, proxyMode](int i) {
		edit([&](SipAccount &x) { x.proxyMode = entryAt<SipProxyMode>(proxyMode, i); });
	});
	routingForm->addRow(QStringLiteral("Proxy mode"), proxyMode);
	routingForm->addRow(QStringLiteral("Proxy (custom)"),
		textField(QStringLiteral("accountProxyHost"), a.proxyHost,
			QStringLiteral("Custom outbound proxy host or full SIP URI (e.g. "
				       "sip:proxy.example.com;transport=tcp)."),
			[](SipAccount &x, const QString &t) { x.proxyHost = t.toStdString(); }));
	auto *transport = enumPicker<SipTransport>(QStringLiteral("accountTransport"),
		{{SipTransport::udp, QStringLiteral("UDP")}, {SipTransport::tcp, QStringLiteral("TCP")},
			{SipTransport::tls, QStringLiteral("TLS")}});
	selectEntry(transport, a.transport);
	connect(transport, &QComboBox::activated, this, [this, transport](int i) {
		edit([&](SipAccount &x) { x.transport = entryAt<SipTransport>(transport, i); });
	});
	routingForm->addRow(QStringLiteral("Transport"), transport);
	routingForm->addRow(QStringLiteral("Server certificate (SHA-256)"),
		textField(QStringLiteral("accountTlsFingerprint"), a.tlsCertificateFingerprint,
			QStringLiteral("For a TLS server with a self-signed certificate: the SHA-256 fingerprint of "
				       "its certificate (64 hexadecimal digits, pairs may be separated by colons). "
				       "Rovuzo then accepts that certificate, and only that one, from this line's "
				       "servers. Leave empty to check certificates as usual."),
			[](SipAccount &x, const QString &t) {
				x.tlsCertificateFingerprint = pinnedFingerprintFromField(t.toStdString());
			}));
	auto *pinWarning = caption(QStringLiteral("This is not a SHA-256 fingerprint; the line will not register."));
	pinWarning->setObjectName(QStringLiteral("accountTlsFingerprintWarning"));
	routing->body()->addWidget(pinWarning);
	// The certificate the server presented on the last failed attempt, to
	// compare and pin; shown only, never trusted until the user pins it.
	auto *presented = new QWidget;
	presented->setObjectName(QStringLiteral("accountPresentedCertificate"));
	auto *presentedCol = new QVBoxLayout(presented);
	presentedCol->setContentsMargins(0, 0, 0, 0);
	auto *presentedNote = caption();
	presentedNote->setObjectName(QStringLiteral("accountPresentedCertificateNote"));
	presentedCol->addWidget(presentedNote);
	auto *presentedValue = new QLabel;
	presentedValue->setObjectName(QStringLiteral("accountPresentedFingerprint"));
	presentedValue->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	presentedValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
	presentedCol->addWidget(presentedValue);
	auto *usePresented = new QPushButton(QStringLiteral("Use this fingerprint"));
	usePresented->setObjectName(QStringLiteral("accountUsePresentedFingerprint"));
	usePresented->setToolTip(QStringLiteral("Puts this fingerprint in Server certificate. Save & Register to use "
						"it."));
	connect(usePresented, &QPushButton::clicked, this, [this, presentedValue] {
		const QString fingerprint = presentedValue->property("fingerprint").toString();
		if (auto *field = editorContent_->findChild<QLineEdit *>(QStringLiteral("accountTlsFingerprint")))
			field->setText(fingerprint);
		edit([&](SipAccount &x) { x.tlsCertificateFingerprint = fingerprint.toStdString(); });
	});
	presentedCol->addWidget(usePresented, 0, Qt::AlignLeft);
	routing->body()->addWidget(presented);
	col->addWidget(routing);

	auto *credentials = new SettingsCard(std::string("Credentials"), "Authentication", std::nullopt);
	auto *credentialsForm = form(credentials);
	credentialsForm->addRow(QStringLiteral("Username"),
		textField(QStringLiteral("accountUsername"), a.username, {},
			[](SipAccount &x, const QString &t) { x.username = t.toStdString(); }));
	auto *password = textField(QStringLiteral("accountPassword"), a.password, {},
		[](SipAccount &x, const QString &t) { x.password = t.toStdString(); });
	password->setEchoMode(QLineEdit::Password);
	credentialsForm->addRow(QStringLiteral("Password"), password);
	auto *passwordNote = caption({});
	passwordNote->setObjectName(QStringLiteral("accountPasswordNote"));
	credentials->body()->addWidget(passwordNote);
	col->addWidget(credentials);

	auto *security = new SettingsCard(std::string("Security"), "Media security", std::nullopt);
	auto *srtp = new QCheckBox(QStringLiteral("Require SRTP"));
	srtp->setObjectName(QStringLiteral("accountRequireSRTP"));
	srtp->setChecked(a.requireSRTP);
	connect(srtp, &QCheckBox::toggled, this, [this](bool on) { edit([&](SipAccount &x) { x.requireSRTP = on; }); });
	security->body()->addWidget(srtp);
	col->addWidget(security);

	auto *incoming = new SettingsCard(std::string("Incoming"), "Inbound behavior", std::nullopt);
	auto *reject = new QCheckBox(QStringLiteral("Auto-reject incoming calls"));
	reject->setObjectName(QStringLiteral("accountAutoReject"));
	reject->setChecked(a.autoRejectIncoming);
	reject->setToolTip(
		QStringLiteral("Keeps the account registered but declines all inbound calls on this account."));
	connect(reject, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](SipAccount &x) { x.autoRejectIncoming = on; }); });
	incoming->body()->addWidget(reject);
	col->addWidget(incoming);
	col->addStretch(1);
	refreshEditor();
}

void AccountSettingsPane::refreshEditor()
{
	const auto account = editedAccount();
	if (!account || !editorContent_)
		return;
	const SipAccount &a = *account;
	const auto p = presentationFor(*app_, a);
	auto *w = editorContent_;
	if (auto *chip = w->findChild<StatusChip *>(QStringLiteral("accountStatusChip")))
		chip->setLook(ChipLook{p.chipText, p.tone, std::nullopt});
	if (auto *detail = w->findChild<QLabel *>(QStringLiteral("accountStatusDetail")))
		detail->setText(qstr(p.detail));
	if (auto *metrics = w->findChild<QWidget *>(QStringLiteral("accountMetrics"))) {
		auto *col = static_cast<QVBoxLayout *>(metrics->layout());
		while (auto *item = col->takeAt(0)) {
			delete item->widget();
			delete item;
		}
		auto metric = [&](const char *name, const QString &label, const std::string &value, bool mono) {
			auto *row = new MetricRow(label, qstr(value), Tone::neutral, mono);
			row->setObjectName(QString::fromLatin1(name));
			col->addWidget(row);
		};
		if (auto address = identityPreview(a))
			metric("metricAddress", QStringLiteral("Address"), *address, true);
		if (p.lastOKLabel)
			metric("metricLastOK", QStringLiteral("Last OK"), *p.lastOKLabel, false);
		if (p.lastUpdateLabel)
			metric("metricLastUpdate", QStringLiteral("Last update"), *p.lastUpdateLabel, false);
	}
	if (auto *identity = w->findChild<SettingsCard *>(QStringLiteral("identityCard")))
		identity->setTitle(a.name);
	if (auto *enabled = w->findChild<QCheckBox *>(QStringLiteral("accountEnabled"))) {
		const QSignalBlocker block(enabled);
		enabled->setChecked(a.enabled);
	}
	if (auto *host = w->findChild<QLineEdit *>(QStringLiteral("accountProxyHost")))
		host->setEnabled(proxyHostFieldEnabled(a.proxyMode));
	if (auto *warning = w->findChild<QLabel *>(QStringLiteral("accountTlsFingerprintWarning")))
		warning->setVisible(!isCertificateFingerprintAcceptable(a.tlsCertificateFingerprint));
	if (auto *presented = w->findChild<QWidget *>(QStringLiteral("accountPresentedCertificate"))) {
		const auto regs = app_->registrationByAccountId.get();
		const auto r = regs.find(a.id);
		const auto note = presentedCertificateNote(a, r == regs.end() ? nullptr : &r->second);
		presented->setVisible(note.has_value());
		if (auto *l = w->findChild<QLabel *>(QStringLiteral("accountPresentedCertificateNote")))
			l->setText(qstr(note ? note->text : std::string()));
		if (auto *l = w->findChild<QLabel *>(QStringLiteral("accountPresentedFingerprint"))) {
			// Lines of 8 pairs: the one-line form is wider than the editor.
			l->setText(qstr(note ? fingerprintOnLines(note->fingerprint, 8) : std::string()));
			l->setProperty("fingerprint", qstr(note ? note->fingerprint : std::string()));
		}
		if (auto *b = w->findChild<QPushButton *>(QStringLiteral("accountUsePresentedFingerprint")))
			b->setVisible(note && note->offerToPin);
	}
	if (auto *note = w->findChild<QLabel *>(QStringLiteral("accountPasswordNote"))) {
		const auto text = passwordStorageNote(app_->unsavedPasswordLineIds.get().contains(a.id));
		note->setText(qstr(text.value_or("")));
		note->setVisible(text.has_value());
	}
	if (auto *f = w->findChild<QComboBox *>(QStringLiteral("accountProxyMode")))
		selectEntry(f, a.proxyMode);
	if (auto *f = w->findChild<QComboBox *>(QStringLiteral("accountTransport")))
		selectEntry(f, a.transport);
}

// ---- Network

NetworkSettingsPane::NetworkSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	auto form = [](SettingsCard *card) { return cardForm(card, QFormLayout::AllNonFixedFieldsGrow); };

	auto *stack = new SettingsCard(std::string("Recommended"), "SIP stack", std::nullopt);
	auto *stackForm = form(stack);
	stun_ = new QLineEdit;
	stun_->setObjectName(QStringLiteral("stunServer"));
	stun_->setToolTip(
		QStringLiteral("Global STUN server shared by all accounts. Example: stun.l.google.com:19302"));
	connect(stun_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](SipStackSettings &s) { s.stunServer = t.toStdString(); }); });
	stackForm->addRow(QStringLiteral("STUN server"), stun_);
	expiry_ = integerField(
		QStringLiteral("registrationExpiry"), 0,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRegistrationExpiry(s, v); }); },
		[this] { refresh(); });
	expiry_->setToolTip(QStringLiteral(
		"The registration expiry Rovuzo asks the SIP server to grant. The native SIP stack schedules refreshes "
		"from the expiry the server accepts, which may be shorter. 0 uses the native default."));
	stackForm->addRow(QStringLiteral("Requested registration expiry (seconds, 0 = automatic)"), expiry_);
	listenPort_ = integerField(
		QStringLiteral("sipListenPort"), 0,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeSipListenPort(s, v); }); },
		[this] { refresh(); });
	listenPort_->setToolTip(QStringLiteral("Optional local port for the SIP listener (UDP/TCP). Overrides standard "
					       "ports when set. Requires SIP stack restart."));
	stackForm->addRow(QStringLiteral("SIP listen port (0 = default)"), listenPort_);
	standardPorts_ = new QCheckBox(QStringLiteral("Bind SIP to standard ports (5060/5061)"));
	standardPorts_->setObjectName(QStringLiteral("standardPorts"));
	standardPorts_->setToolTip(QStringLiteral("Default is off: Rovuzo binds to ephemeral local ports to avoid "
						  "conflicts with other softphones. Enable "
						  "only if you specifically need standard ports (e.g. direct IP-to-IP "
						  "dialing). Ignored when a custom SIP "
						  "listen port is set. Requires SIP stack restart to fully apply."));
	connect(standardPorts_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](SipStackSettings &s) { s.useStandardSipPorts = on; }); });
	stack->body()->addWidget(standardPorts_);
	col->addWidget(stack);

	auto *dns = new SettingsCard(std::string("Recommended"), "DNS", std::nullopt);
	auto *dnsForm = form(dns);
	dnsMode_ = enumPicker<SipDNSMode>(QStringLiteral("dnsMode"),
		{{SipDNSMode::system, QStringLiteral("System")}, {SipDNSMode::custom, QStringLiteral("Custom")}});
	connect(dnsMode_, &QComboBox::activated, this,
		[this](int i) { edit([&](SipStackSettings &s) { s.dnsMode = entryAt<SipDNSMode>(dnsMode_, i); }); });
	dnsForm->addRow(QStringLiteral("DNS resolver"), dnsMode_);
	dnsServers_ = new QLineEdit;
	dnsServers_->setObjectName(QStringLiteral("dnsServers"));
	dnsServers_->setToolTip(QStringLiteral("Comma/whitespace-separated DNS server IPs for SIP SRV/A lookups."));
	connect(dnsServers_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](SipStackSettings &s) { s.dnsServers = t.toStdString(); }); });
	dnsForm->addRow(QStringLiteral("Custom DNS servers"), dnsServers_);
	dnsWarning_ = new StatusChip(
		ChipLook{"Custom DNS is enabled but empty; Rovuzo will fall back to system DNS.", Tone::warning, {}});
	dnsWarning_->setObjectName(QStringLiteral("dnsWarning"));
	dns->body()->addWidget(dnsWarning_, 0, Qt::AlignLeft);
	col->addWidget(dns);

	auto *roamingCard = new SettingsCard(std::string("Recommended"), "Network roaming", std::nullopt);
	roaming_ = enumPicker<SipNetworkRoamingStrategy>(QStringLiteral("roamingStrategy"),
		{{SipNetworkRoamingStrategy::system, QStringLiteral("System (network events)")},
			{SipNetworkRoamingStrategy::netroam, QStringLiteral("Engine netroam (polling)")}});
	roaming_->setToolTip(QStringLiteral(
		"System uses the desktop's network events to refresh transports and re-register on real route "
		"changes. netroam enables engine's polling-based network roaming, which can be more aggressive."));
	connect(roaming_, &QComboBox::activated, this, [this](int i) {
		edit([&](SipStackSettings &s) { s.roamingStrategy = entryAt<SipNetworkRoamingStrategy>(roaming_, i); });
	});
	form(roamingCard)->addRow(QStringLiteral("Strategy"), roaming_);
	col->addWidget(roamingCard);

	auto *rtp = new SettingsCard(std::string("Advanced"), "RTP port range", std::nullopt);
	auto *rtpRow = new QWidget;
	rtpRow->setToolTip(QStringLiteral(
		"RTP uses the even ports from the start port to start plus range minus 1, and RTCP the odd port after "
		"each. Example: start 5000, range 4 gives RTP ports 5000 and 5002 (RTCP 5001 and 5003)."));
	auto *rtpLayout = new QHBoxLayout(rtpRow);
	rtpLayout->setContentsMargins(0, 0, 0, 0);
	rtpStart_ = integerField(
		QStringLiteral("rtpStartPort"), 200,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRtpStartPort(s, v); }); },
		[this] { refresh(); });
	rtpRange_ = integerField(
		QStringLiteral("rtpPortRange"), 200,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRtpPortRange(s, v); }); },
		[this] { refresh(); });
	// Each label above its field, so that the row fits the window's smallest
	// size.
	for (auto [label, field] : {std::pair{QStringLiteral("Start port (0 = default)"), rtpStart_},
		     std::pair{QStringLiteral("Range (0 = default)"), rtpRange_}}) {
		auto *labelled = new QVBoxLayout;
		labelled->setSpacing(4);
		labelled->addWidget(new QLabel(label));
		labelled->addWidget(field);
		rtpLayout->addLayout(labelled);
	}
	rtpLayout->addStretch(1);
	rtp->body()->addWidget(rtpRow);
	col->addWidget(rtp);

	// No switch turns certificate checks off for every server: a line whose
	// server has a self-signed certificate pins that certificate instead.
	auto *tls = new SettingsCard(std::string("Advanced"), "TLS certificates", std::nullopt);
	auto *tlsText = caption(QStringLiteral(
		"Rovuzo checks every SIP server's certificate against the certificates this computer trusts and the "
		"server's name, and refuses a server it cannot verify. For a server with a self-signed certificate "
		"you trust, enter its SHA-256 fingerprint on its line in Accounts (Server certificate)."));
	tlsText->setObjectName(QStringLiteral("tlsNote"));
	tls->body()->addWidget(tlsText);
	col->addWidget(tls);

	auto *save = new QPushButton(QStringLiteral("Save && Apply"));
	save->setObjectName(QStringLiteral("saveAndApply"));
	connect(save, &QPushButton::clicked, this, [this] { app_->saveNetworkSettings(); });
	col->addStretch(1);
	outer->addLayout(footerWithButton(save));
	makeDefaultAction(this, save);

	QPointer<NetworkSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

NetworkSettingsPane::~NetworkSettingsPane()
{
	subscriptions_.clear();
}

void NetworkSettingsPane::edit(const std::function<void(SipStackSettings &)> &change)
{
	AppSettings s = app_->settings.get();
	change(s.sipSettings);
	app_->settings.set(s);
	refresh();
}

void NetworkSettingsPane::refresh()
{
	const SipStackSettings s = app_->settings.get().sipSettings;
	setFieldText(stun_, s.stunServer);
	auto integer = setIntegerText;
	integer(expiry_, s.registrationRefreshSeconds);
	integer(listenPort_, s.sipListenPort);
	integer(rtpStart_, s.rtpPort);
	integer(rtpRange_, s.rtpPortRange);
	{
		const QSignalBlocker block(standardPorts_);
		standardPorts_->setChecked(s.useStandardSipPorts);
	}
	selectEntry(dnsMode_, s.dnsMode);
	setFieldText(dnsServers_, s.dnsServers);
	dnsServers_->setEnabled(dnsServersFieldEnabled(s));
	dnsWarning_->setVisible(showsEmptyCustomDNSWarning(s));
	selectEntry(roaming_, s.roamingStrategy);
	rtpRange_->setEnabled(rtpRangeFieldEnabled(s));
}

// ---- Calls

CallsSettingsPane::CallsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	auto form = [](SettingsCard *card) { return cardForm(card, QFormLayout::FieldsStayAtSizeHint); };
	const std::vector<std::pair<NewOutgoingCallPolicy, QString>> busyChoices = {
		{NewOutgoingCallPolicy::parallel, QStringLiteral("Keep both calls active")},
		{NewOutgoingCallPolicy::holdExisting, QStringLiteral("Hold existing call(s)")},
		{NewOutgoingCallPolicy::conference, QStringLiteral("Conference calls")}};

	auto *outgoing = new SettingsCard(std::string("Outgoing"), "Outgoing calls", std::nullopt);
	auto newCallChoices = busyChoices;
	newCallChoices.insert(
		newCallChoices.begin(), std::make_pair(NewOutgoingCallPolicy::ask, QStringLiteral("Ask each time")));
	newCallPolicy_ = enumPicker<NewOutgoingCallPolicy>(QStringLiteral("newCallPolicy"), newCallChoices);
	connect(newCallPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) {
			s.newOutgoingCallPolicy = entryAt<NewOutgoingCallPolicy>(newCallPolicy_, i);
		});
	});
	form(outgoing)->addRow(QStringLiteral("When dialing while on a call"), newCallPolicy_);
	col->addWidget(outgoing);

	auto *prep = new SettingsCard(std::string("Audio Prep"), "Device warm-up", std::nullopt);
	prepEnabled_ = new QCheckBox(QStringLiteral("Prepare selected audio devices in the background"));
	prepEnabled_->setObjectName(QStringLiteral("prepEnabled"));
	prepEnabled_->setToolTip(QStringLiteral(
		"Briefly opens/closes the selected capture/playback devices after launch, profile switches, and device "
		"plug events. This can reduce first-call latency and start-of-call clipping on some headsets. When "
		"dialing, Rovuzo may also keep devices warm until call media becomes active (helps headsets that only "
		"switch into call mode once the mic is opened)."));
	connect(prepEnabled_, &QCheckBox::toggled, this,
		[this](bool on) { app_->setAudioDevicePrepEnabled(on, "settings"); });
	prep->body()->addWidget(prepEnabled_);
	auto *prepRow = new QWidget;
	prepRow->setObjectName(QStringLiteral("prepDurationRow"));
	prepRow->setToolTip(QStringLiteral(
		"How long to keep the devices open during the prep cycle. Some USB headsets may need 2000 to 3000ms."));
	auto *prepLayout = new QHBoxLayout(prepRow);
	prepLayout->setContentsMargins(0, 0, 0, 0);
	prepLayout->setSpacing(12);
	prepLayout->addWidget(new QLabel(QStringLiteral("Prep duration (ms)")));
	prepDuration_ = integerField(
		QStringLiteral("prepDuration"), 160,
		[this](std::int64_t v) { app_->setAudioDevicePrepDurationMs(v, "settings"); }, [this] { refresh(); });
	prepStepper_ = new Stepper(QStringLiteral("prepStepper"), 0, 10000, 250, QStringLiteral("Prep duration (ms)"));
	connect(prepStepper_, &QSpinBox::valueChanged, this,
		[this](int v) { app_->setAudioDevicePrepDurationMs(v, "settings"); });
	prepLayout->addWidget(prepDuration_);
	prepLayout->addWidget(prepStepper_);
	prepLayout->addStretch(1);
	prep->body()->addWidget(prepRow);
	col->addWidget(prep);

	col->addWidget(new CallLinkSection(app_, desktopCallLinkHandlers()));

	auto *safety = new SettingsCard(std::string("Safety"), "Auto hangup", std::nullopt);
	autoHang_ = new QCheckBox(QStringLiteral("Enable auto hangup"));
	autoHang_->setObjectName(QStringLiteral("autoHang"));
	connect(autoHang_, &QCheckBox::toggled, this, [this](bool on) {
		edit([&](AppSettings &s) {
			s.autoHangEnabled = on;
			s.autoHangSeconds = autoHangSecondsAfterToggle(on, s.autoHangSeconds);
		});
	});
	safety->body()->addWidget(autoHang_);
	// The field and its stepper write alike.
	const auto writeAutoHang = [this](std::int64_t v) {
		edit([&](AppSettings &s) { s.autoHangSeconds = autoHangSecondsFromField(v); });
	};
	autoHangSeconds_ = integerField(QStringLiteral("autoHangSeconds"), 100, writeAutoHang, [this] { refresh(); });
	autoHangStepper_ = new Stepper(
		QStringLiteral("autoHangStepper"), 1, std::numeric_limits<int>::max(), 5, QStringLiteral("Seconds"));
	connect(autoHangStepper_, &QSpinBox::valueChanged, this, writeAutoHang);
	form(safety)->addRow(QStringLiteral("Seconds"), fieldWithStepper(autoHangSeconds_, autoHangStepper_));
	col->addWidget(safety);

	auto *incoming = new SettingsCard(std::string("Incoming"), "Incoming calls", std::nullopt);
	auto *incomingForm = form(incoming);
	incomingPolicy_ = enumPicker<IncomingCallPolicy>(QStringLiteral("incomingPolicy"),
		{{IncomingCallPolicy::manual, QStringLiteral("Manual")},
			{IncomingCallPolicy::autoAnswer, QStringLiteral("Auto-answer")},
			{IncomingCallPolicy::autoReject, QStringLiteral("Auto-reject")}});
	connect(incomingPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) { s.incomingCallPolicy = entryAt<IncomingCallPolicy>(incomingPolicy_, i); });
	});
	incomingForm->addRow(QStringLiteral("Incoming call handling"), incomingPolicy_);
	popup_ = new QCheckBox(QStringLiteral("Show incoming call popup"));
	popup_->setObjectName(QStringLiteral("incomingPopup"));
	popup_->setToolTip(QStringLiteral("Shows a floating popup window for incoming calls. Suppressed when calls are "
					  "rejected immediately (e.g. Do Not Disturb or auto-reject with delay 0)."));
	connect(popup_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AppSettings &s) { s.incomingCallPopupEnabled = on; }); });
	incomingForm->addRow(popup_);
	busyAlert_ = enumPicker<IncomingWhileBusyAlert>(QStringLiteral("busyAlert"),
		{{IncomingWhileBusyAlert::callWaiting, QStringLiteral("Call waiting tone")},
			{IncomingWhileBusyAlert::ringtone, QStringLiteral("Ringtone")}});
	connect(busyAlert_, &QComboBox::activated, this, [this](int i) {
		const auto alert = entryAt<IncomingWhileBusyAlert>(busyAlert_, i);
		if (alert == app_->settings.get().incomingWhileBusyAlert)
			return;
		edit([&](AppSettings &s) { s.incomingWhileBusyAlert = alert; });
		app_->updateIncomingAlertSound();
	});
	incomingForm->addRow(QStringLiteral("If already on a call, play"), busyAlert_);
	const auto writeAnswerDelay = [this](std::int64_t v) {
		edit([&](AppSettings &s) { s.autoAnswerDelaySeconds = callDelaySecondsFromField(v); });
	};
	answerDelay_ = integerField(QStringLiteral("autoAnswerDelay"), 220, writeAnswerDelay, [this] { refresh(); });
	answerDelayStepper_ = new Stepper(QStringLiteral("autoAnswerDelayStepper"), 0, std::numeric_limits<int>::max(),
		1, QStringLiteral("Auto-answer delay (seconds)"));
	connect(answerDelayStepper_, &QSpinBox::valueChanged, this, writeAnswerDelay);
	incomingForm->addRow(
		QStringLiteral("Auto-answer delay (seconds)"), fieldWithStepper(answerDelay_, answerDelayStepper_));
	answerWhileBusy_ = new QCheckBox(QStringLiteral("Allow auto-answer while already on a call"));
	answerWhileBusy_->setObjectName(QStringLiteral("autoAnswerWhileBusy"));
	connect(answerWhileBusy_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AppSettings &s) { s.autoAnswerWhileBusy = on; }); });
	incomingForm->addRow(answerWhileBusy_);
	whileBusyPolicy_ = enumPicker<NewOutgoingCallPolicy>(QStringLiteral("autoAnswerWhileBusyPolicy"), busyChoices);
	connect(whileBusyPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) {
			s.autoAnswerWhileBusyPolicy = entryAt<NewOutgoingCallPolicy>(whileBusyPolicy_, i);
		});
	});
	incomingForm->addRow(QStringLiteral("If busy, then"), whileBusyPolicy_);
	const auto writeRejectDelay = [this](std::int64_t v) {
		edit([&](AppSettings &s) { s.autoRejectDelaySeconds = callDelaySecondsFromField(v); });
	};
	rejectDelay_ = integerField(QStringLiteral("autoRejectDelay"), 220, writeRejectDelay, [this] { refresh(); });
	rejectDelayStepper_ = new Stepper(QStringLiteral("autoRejectDelayStepper"), 0, std::numeric_limits<int>::max(),
		1, QStringLiteral("Auto-reject delay (seconds)"));
	connect(rejectDelayStepper_, &QSpinBox::valueChanged, this, writeRejectDelay);
	incomingForm->addRow(
		QStringLiteral("Auto-reject delay (seconds)"), fieldWithStepper(rejectDelay_, rejectDelayStepper_));
	col->addWidget(incoming);
	col->addStretch(1);

	auto *save = new QPushButton(QStringLiteral("Save"));
	save->setObjectName(QStringLiteral("saveCalls"));
	connect(save, &QPushButton::clicked, this, [this] { app_->saveConfiguration(); });
	outer->addLayout(footerWithButton(save));
	makeDefaultAction(this, save);

	QPointer<CallsSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

CallsSettingsPane::~CallsSettingsPane()
{
	subscriptions_.clear();
}

void CallsSettingsPane::edit(const std::function<void(AppSettings &)> &change)
{
	AppSettings s = app_->settings.get();
	change(s);
	app_->settings.set(s);
	refresh();
}

void CallsSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	const auto enabled = callsPaneEnabledStates(
		s.audioDevicePrepEnabled, s.autoHangEnabled, s.incomingCallPolicy, s.autoAnswerWhileBusy);
	auto check = [](QCheckBox *box, bool on) {
		const QSignalBlocker block(box);
		box->setChecked(on);
	};
	auto integer = setIntegerText;
	selectEntry(newCallPolicy_, s.newOutgoingCallPolicy);
	check(prepEnabled_, s.audioDevicePrepEnabled);
	integer(prepDuration_, s.audioDevicePrepDurationMs);
	showOnStepper(prepStepper_, s.audioDevicePrepDurationMs);
	prepDuration_->setEnabled(enabled.prepDuration);
	prepStepper_->setEnabled(enabled.prepDuration);
	check(autoHang_, s.autoHangEnabled);
	integer(autoHangSeconds_, s.autoHangSeconds);
	showOnStepper(autoHangStepper_, s.autoHangSeconds);
	autoHangSeconds_->setEnabled(enabled.autoHangSeconds);
	autoHangStepper_->setEnabled(enabled.autoHangSeconds);
	selectEntry(incomingPolicy_, s.incomingCallPolicy);
	check(popup_, s.incomingCallPopupEnabled);
	selectEntry(busyAlert_, s.incomingWhileBusyAlert);
	integer(answerDelay_, s.autoAnswerDelaySeconds);
	showOnStepper(answerDelayStepper_, s.autoAnswerDelaySeconds);
	answerDelay_->setEnabled(enabled.autoAnswerDelay);
	answerDelayStepper_->setEnabled(enabled.autoAnswerDelay);
	check(answerWhileBusy_, s.autoAnswerWhileBusy);
	answerWhileBusy_->setEnabled(enabled.autoAnswerWhileBusy);
	selectEntry(whileBusyPolicy_, s.autoAnswerWhileBusyPolicy);
	whileBusyPolicy_->setEnabled(enabled.autoAnswerWhileBusyPolicy);
	integer(rejectDelay_, s.autoRejectDelaySeconds);
	showOnStepper(rejectDelayStepper_, s.autoRejectDelaySeconds);
	rejectDelay_->setEnabled(enabled.autoRejectDelay);
	rejectDelayStepper_->setEnabled(enabled.autoRejectDelay);
}

// ---- Codecs

namespace {

QLabel *tableHeading(const QString &text, int width, Qt::Alignment align)
{
	auto *l = new QLabel(text);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	f.setWeight(QFont::DemiBold);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	l->setAlignment(align | Qt::AlignVCenter);
	l->setContentsMargins(2, 0, 2, 0);
	if (width > 0)
		l->setFixedWidth(width);
	return l;
}

QWidget *codecTableHeader()
{
	auto *header = new QWidget;
	header->setObjectName(QStringLiteral("codecTableHeader"));
	auto *h = new QHBoxLayout(header);
	h->setContentsMargins(0, 0, 0, 0);
	h->setSpacing(12);
	h->addWidget(tableHeading(QStringLiteral("Codec"), 0, Qt::AlignLeft), 1);
	h->addWidget(tableHeading(QStringLiteral("Enabled"), 78, Qt::AlignHCenter));
	h->addWidget(tableHeading(QStringLiteral("Priority"), 150, Qt::AlignRight));
	return header;
}

QSpinBox *stepper(const QString &objectName, int min, int max, int step, const QString &accessibleName)
{
	return new Stepper(objectName, min, max, step, accessibleName);
}

QHBoxLayout *revertSaveRow(QPushButton *revert, QPushButton *save)
{
	auto *row = new QHBoxLayout;
	row->addStretch(1);
	row->addWidget(revert);
	row->addWidget(save);
	return row;
}

} // namespace

CodecsSettingsPane::CodecsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *baseline = new SettingsCard(std::nullopt, "Global codec baseline", std::nullopt);
	baseline->setObjectName(QStringLiteral("codecBaselineCard"));
	baseline->body()->addWidget(codecTableHeader());
	baselineRows_ = new QVBoxLayout;
	baselineRows_->setSpacing(0);
	baseline->body()->addLayout(baselineRows_);
	auto *revertBaseline = new QPushButton(QStringLiteral("Revert"));
	revertBaseline->setObjectName(QStringLiteral("revertBaseline"));
	revertBaseline->setAutoDefault(false);
	auto *saveBaseline = new QPushButton(QStringLiteral("Save"));
	saveBaseline->setObjectName(QStringLiteral("saveBaseline"));
	baseline->body()->addLayout(revertSaveRow(revertBaseline, saveBaseline));
	col->addWidget(baseline);

	auto *line = new SettingsCard(std::nullopt, "Per-account override", std::nullopt);
	line->setObjectName(QStringLiteral("codecOverrideCard"));
	auto *pickerRow = new QHBoxLayout;
	pickerRow->addWidget(new QLabel(QStringLiteral("Account")));
	accountPicker_ = new QComboBox;
	accountPicker_->setObjectName(QStringLiteral("codecAccount"));
	accountPicker_->setAccessibleName(QStringLiteral("Account"));
	accountPicker_->setFixedWidth(260);
	pickerRow->addWidget(accountPicker_);
	pickerRow->addStretch(1);
	line->body()->addLayout(pickerRow);
	overrideSwitch_ = new QCheckBox(QStringLiteral("Override global codecs for this account"));
	overrideSwitch_->setObjectName(QStringLiteral("codecOverride"));
	line->body()->addWidget(overrideSwitch_);
	overrideTable_ = new QWidget;
	overrideTable_->setObjectName(QStringLiteral("overrideTable"));
	auto *tableCol = new QVBoxLayout(overrideTable_);
	tableCol->setContentsMargins(0, 0, 0, 0);
	tableCol->setSpacing(8);
	tableCol->addWidget(codecTableHeader());
	overrideRows_ = new QVBoxLayout;
	overrideRows_->setSpacing(0);
	tableCol->addLayout(overrideRows_);
	line->body()->addWidget(overrideTable_);
	auto *revertOverride = new QPushButton(QStringLiteral("Revert"));
	revertOverride->setObjectName(QStringLiteral("revertOverride"));
	revertOverride->setAutoDefault(false);
	auto *saveOverride = new QPushButton(QStringLiteral("Save"));
	saveOverride->setObjectName(QStringLiteral("saveOverride"));
	saveOverride->setAutoDefault(false);
	line->body()->addLayout(revertSaveRow(revertOverride, saveOverride));
	col->addWidget(line);
	col->addStretch(1);
	// Return saves the baseline; the override card's Save is clicked.
	makeDefaultAction(this, saveBaseline);

	connect(revertBaseline, &QPushButton::clicked, this, [this] {
		baselinePrefs_ = app_->settings.get().globalCodecPrefs;
		fillRows(baselineRows_, baselinePrefs_, true);
	});
	connect(saveBaseline, &QPushButton::clicked, this, [this] { app_->saveGlobalCodecPrefs(baselinePrefs_); });
	connect(accountPicker_, &QComboBox::activated, this, [this](int i) {
		app_->selectedAccountEditorId.set(accountPicker_->itemData(i).toString().toStdString());
	});
	connect(overrideSwitch_, &QCheckBox::toggled, this, [this](bool on) {
		auto lines = app_->accounts.get();
		auto staged = switchCodecOverride(
			lines, app_->selectedAccountEditorId.get(), on, app_->settings.get().globalCodecPrefs);
		if (staged) {
			overridePrefs_ = *staged;
			app_->accounts.set(lines);
			fillRows(overrideRows_, overridePrefs_, false);
		}
		refreshOverrideCard();
	});
	connect(revertOverride, &QPushButton::clicked, this, [this] { reloadOverride(); });
	connect(saveOverride, &QPushButton::clicked, this, [this] {
		const std::string id = app_->selectedAccountEditorId.get();
		app_->setAccountCodecLine(id, codecOverrideSwitchValue(app_->accounts.get(), id), overridePrefs_);
	});

	QPointer<CodecsSettingsPane> guard(this);
	subscriptions_.push_back(app_->selectedAccountEditorId.subscribe([guard](const std::string &) {
		if (guard)
			guard->reloadOverride();
	}));
	subscriptions_.push_back(app_->accounts.subscribe([guard](const std::vector<SipAccount> &) {
		if (guard) {
			guard->refreshAccountPicker();
			guard->refreshOverrideCard();
		}
	}));

	baselinePrefs_ = app_->settings.get().globalCodecPrefs;
	fillRows(baselineRows_, baselinePrefs_, true);
	refreshAccountPicker();
	reloadOverride();
}

CodecsSettingsPane::~CodecsSettingsPane()
{
	subscriptions_.clear();
}

void CodecsSettingsPane::reloadOverride()
{
	overridePrefs_ = overrideCodecsToStage(app_->accounts.get(), app_->selectedAccountEditorId.get());
	fillRows(overrideRows_, overridePrefs_, false);
	refreshAccountPicker();
	refreshOverrideCard();
}

void CodecsSettingsPane::refreshAccountPicker()
{
	const QSignalBlocker block(accountPicker_);
	accountPicker_->clear();
	for (const auto &a : app_->accounts.get())
		accountPicker_->addItem(qstr(a.name), qstr(a.id));
	accountPicker_->setCurrentIndex(accountPicker_->findData(qstr(app_->selectedAccountEditorId.get())));
}

void CodecsSettingsPane::refreshOverrideCard()
{
	const bool on = codecOverrideSwitchValue(app_->accounts.get(), app_->selectedAccountEditorId.get());
	{
		const QSignalBlocker block(overrideSwitch_);
		overrideSwitch_->setChecked(on);
	}
	overrideTable_->setVisible(on);
}

void CodecsSettingsPane::fillRows(QVBoxLayout *rows, std::vector<CodecProfile> &list, bool baseline)
{
	clearLayout(rows);
	for (std::size_t i = 0; i < list.size(); ++i) {
		const CodecProfile &codec = list[i];
		const QString name = qstr(codec.displayName);
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("codecRow-") + qstr(codec.id()));
		auto *v = new QVBoxLayout(row);
		v->setContentsMargins(0, 12, 0, 12);
		v->setSpacing(8);

		auto *lineRow = new QHBoxLayout;
		lineRow->setSpacing(12);
		auto *nameBlock = new QVBoxLayout;
		nameBlock->setSpacing(2);
		auto *title = new QLabel(name);
		title->setObjectName(QStringLiteral("codecName"));
		QFont f = title->font();
		f.setWeight(QFont::DemiBold);
		title->setFont(f);
		nameBlock->addWidget(title);
		auto *sub = caption(qstr(codecCaption(codec.displayName)));
		sub->setObjectName(QStringLiteral("codecCaption"));
		nameBlock->addWidget(sub);
		lineRow->addLayout(nameBlock, 1);

		auto *enabled = new QCheckBox;
		enabled->setObjectName(QStringLiteral("codecEnabled"));
		enabled->setAccessibleName(name + QStringLiteral(" enabled"));
		enabled->setChecked(codec.enabled);
		auto *enabledBox = new QWidget;
		enabledBox->setFixedWidth(78);
		auto *eb = new QHBoxLayout(enabledBox);
		eb->setContentsMargins(0, 0, 0, 0);
		eb->addWidget(enabled, 0, Qt::AlignCenter);
		lineRow->addWidget(enabledBox);

		auto *priorityBox = new QWidget;
		priorityBox->setFixedWidth(150);
		auto *pb = new QHBoxLayout(priorityBox);
		pb->setContentsMargins(0, 0, 0, 0);
		pb->addStretch(1);
		auto *priorityText = caption(QString::number(codec.priority));
		priorityText->setObjectName(QStringLiteral("codecPriorityText"));
		priorityText->setWordWrap(false);
		priorityText->setFixedWidth(36);
		priorityText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		QFont mono = priorityText->font();
		mono.setFamilies({QStringLiteral("monospace")});
		mono.setStyleHint(QFont::Monospace);
		priorityText->setFont(mono);
		auto *priority = stepper(QStringLiteral("codecPriority"), 0, 255, kCodecPriorityStep,
			name + QStringLiteral(" priority"));
		priority->setValue(codec.priority);
		pb->addWidget(priorityText);
		pb->addWidget(priority);
		lineRow->addWidget(priorityBox);
		v->addLayout(lineRow);

		connect(enabled, &QCheckBox::toggled, row, [lp = &list, i](bool on) {
			if (i < lp->size())
				(*lp)[i].enabled = on;
		});
		connect(priority, &QSpinBox::valueChanged, row, [lp = &list, i, priorityText](int value) {
			if (i >= lp->size())
				return;
			(*lp)[i].priority = codecPriorityFromStepper(value);
			priorityText->setText(QString::number((*lp)[i].priority));
		});

		if (codec.isOpus()) {
			auto *opus = new QHBoxLayout;
			opus->setSpacing(8);
			if (baseline) {
				auto *label = new QLabel(qstr(opusBitrateLabel(codec.maxBitrate)));
				label->setObjectName(QStringLiteral("opusBitrateText"));
				auto *bitrate = stepper(QStringLiteral("opusBitrate"), kOpusBitrateMin, kOpusBitrateMax,
					kOpusBitrateStep, QStringLiteral("Max bitrate"));
				bitrate->setValue(int(
					std::clamp<std::int64_t>(codec.maxBitrate, kOpusBitrateMin, kOpusBitrateMax)));
				connect(bitrate, &QSpinBox::valueChanged, row, [lp = &list, i, label](int value) {
					if (i >= lp->size())
						return;
					(*lp)[i].maxBitrate = value;
					label->setText(qstr(opusBitrateLabel(value)));
				});
				opus->addWidget(label);
				opus->addWidget(bitrate);
			} else {
				auto *note = caption(QStringLiteral("Opus bitrate is set in Settings, Codecs."));
				note->setWordWrap(false);
				note->setForegroundRole(QPalette::WindowText);
				note->setObjectName(QStringLiteral("opusBitrateNote"));
				opus->addWidget(note);
			}
			auto *channels = caption(QStringLiteral("Channels: Mono"));
			channels->setWordWrap(false);
			channels->setObjectName(QStringLiteral("opusChannels"));
			channels->setToolTip(QStringLiteral("Opus stereo is disabled in Rovuzo for now."));
			opus->addWidget(channels);
			opus->addStretch(1);
			v->addLayout(opus);
		}
		rows->addWidget(addRowSeparator(rowHasSeparator(i, list.size()), row));
	}
}

// ---- Logging

namespace {

QFrame *divider()
{
	auto *line = new QFrame;
	line->setFrameShape(QFrame::HLine);
	line->setFrameShadow(QFrame::Plain);
	line->setForegroundRole(QPalette::Mid);
	return line;
}

// A path shown in small monospaced secondary text that can be selected.
QLabel *pathLabel(const QString &objectName)
{
	auto *l = caption({});
	l->setObjectName(objectName);
	QFont f = l->font();
	f.setFamilies({QStringLiteral("monospace")});
	f.setStyleHint(QFont::Monospace);
	l->setFont(f);
	l->setTextInteractionFlags(Qt::TextSelectableByMouse);
	return l;
}

bool fileExists(const QString &path)
{
	return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

LoggingSettingsPane::LoggingSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *capture = new SettingsCard(std::string("Logging"), "Diagnostics capture", std::nullopt);
	capture->setObjectName(QStringLiteral("diagnosticsCaptureCard"));
	auto *form = cardForm(capture, QFormLayout::FieldsStayAtSizeHint);
	logging_ = new QCheckBox(QStringLiteral("Enable debug logging"));
	logging_->setObjectName(QStringLiteral("loggingEnabled"));
	connect(logging_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.loggingEnabled = on; }, &AppState::applyLoggingSettings);
	});
	form->addRow(logging_);
	logLevel_ = enumPicker<EngineLogLevel>(QStringLiteral("engineLogLevel"),
		{{EngineLogLevel::debug, QStringLiteral("Debug")}, {EngineLogLevel::info, QStringLiteral("Info")},
			{EngineLogLevel::warn, QStringLiteral("Warning")},
			{EngineLogLevel::error, QStringLiteral("Error")}});
	connect(logLevel_, &QComboBox::activated, this, [this](int i) {
		const auto level = entryAt<EngineLogLevel>(logLevel_, i);
		edit([level](AppSettings &s) { s.engineLogLevel = level; }, &AppState::saveDiagnosticsSettings);
	});
	form->addRow(QStringLiteral("Engine log level"), logLevel_);
	sipTrace_ = new QCheckBox(QStringLiteral("SIP trace"));
	sipTrace_->setObjectName(QStringLiteral("sipTrace"));
	sipTrace_->setToolTip(
		QStringLiteral("Logs SIP headers. Credentials are always redacted. Requires SIP restart to "
			       "apply."));
	connect(sipTrace_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.sipTraceMode = on ? SipTraceMode::headers : SipTraceMode::off; },
			&AppState::saveDiagnosticsSettings);
	});
	form->addRow(sipTrace_);
	sipSummary_ = new QCheckBox(QStringLiteral("SIP summary (INVITE/ACK/200/407)"));
	sipSummary_->setObjectName(QStringLiteral("sipSummary"));
	sipSummary_->setToolTip(QStringLiteral("Logs compact SIP state lines without full message dumps. Requires "
					       "logging enabled and SIP restart to apply."));
	connect(sipSummary_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.sipSummaryEnabled = on; }, &AppState::saveDiagnosticsSettings);
	});
	form->addRow(sipSummary_);
	form->addRow(divider());
	captureContent_ = enumPicker<SipCaptureContentMode>(
		QStringLiteral("captureContent"), {{SipCaptureContentMode::headers, QStringLiteral("Headers")},
							  {SipCaptureContentMode::full, QStringLiteral("Full + SDP")}});
	captureContent_->setToolTip(
		QStringLiteral("Default per-call SIP capture content used by \"Capture SIP (Default)\" actions."));
	connect(captureContent_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<SipCaptureContentMode>(captureContent_, i);
		edit([mode](AppSettings &s) { s.sipCaptureDefaultContentMode = mode; }, &AppState::saveConfiguration);
	});
	form->addRow(QStringLiteral("Default SIP capture content"), captureContent_);
	form->addRow(divider());
	statsSampling_ = new QCheckBox(QStringLiteral("Collect call stats"));
	statsSampling_->setObjectName(QStringLiteral("statsSampling"));
	statsSampling_->setToolTip(QStringLiteral(
		"Collects call stats (RTT/jitter/jbuf) for Call Journal summaries. Applies immediately."));
	connect(statsSampling_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.callStatsSamplingEnabled = on; },
			&AppState::callStatsSamplingSettingsChanged);
	});
	form->addRow(statsSampling_);
	statsDetail_ = enumPicker<CallStatsJournalMode>(QStringLiteral("statsDetail"),
		{{CallStatsJournalMode::summary, QStringLiteral("Summary only")},
			{CallStatsJournalMode::full, QStringLiteral("Summary + periodic")}});
	connect(statsDetail_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<CallStatsJournalMode>(statsDetail_, i);
		edit([mode](AppSettings &s) { s.callStatsJournalMode = mode; }, &AppState::callStatsJournalModeChanged);
	});
	form->addRow(QStringLiteral("Call journal stats detail"), statsDetail_);
	statsInterval_ = new QComboBox;
	statsInterval_->setObjectName(QStringLiteral("statsInterval"));
	for (int seconds : {2, 5, 10})
		statsInterval_->addItem(QStringLiteral("Every %1 seconds").arg(seconds), seconds);
	statsInterval_->setToolTip(QStringLiteral("How often to snapshot call stats while a call is active."));
	connect(statsInterval_, &QComboBox::activated, this, [this](int i) {
		const int seconds = statsInterval_->itemData(i).toInt();
		edit([seconds](AppSettings &s) { s.callStatsSamplingInterval = seconds; },
			&AppState::callStatsSamplingSettingsChanged);
	});
	form->addRow(QStringLiteral("Call stats interval"), statsInterval_);
	col->addWidget(capture);

	auto *warning = new SettingsCard(std::string("Sensitivity"), "SIP trace warning",
		std::string("SIP headers show numbers, names and server addresses. Credentials are always redacted."));
	warning->setObjectName(QStringLiteral("sipTraceWarningCard"));
	auto *verbose = new StatusChip(ChipLook{"Verbose", Tone::warning, std::nullopt});
	verbose->setObjectName(QStringLiteral("verboseChip"));
	warning->body()->addWidget(verbose, 0, Qt::AlignLeft);
	traceWarning_ = warning;
	col->addWidget(warning);

	auto *route = new SettingsCard(std::string("Operational"), "Route diagnostics",
		std::string(
			"A privacy-filtered route timeline is always retained in bounded 10 MB files (five maximum)."));
	route->setObjectName(QStringLiteral("routeDiagnosticsCard"));
	const QString diagnosticPath = settingsPlaces().diagnosticLog();
	auto *routePath = pathLabel(QStringLiteral("diagnosticLogPath"));
	routePath->setText(diagnosticPath);
	route->body()->addWidget(routePath);
	auto *routeRow = new QHBoxLayout;
	revealDiagnostics_ = new QPushButton(QStringLiteral("Reveal Route Diagnostics"));
	revealDiagnostics_->setObjectName(QStringLiteral("revealDiagnostics"));
	revealDiagnostics_->setAutoDefault(false);
	connect(revealDiagnostics_, &QPushButton::clicked, this,
		[diagnosticPath] { settingsPlaces().reveal(diagnosticPath, false); });
	revealManifest_ = new QPushButton(QStringLiteral("Reveal Stack Manifest"));
	revealManifest_->setObjectName(QStringLiteral("revealManifest"));
	revealManifest_->setAutoDefault(false);
	connect(revealManifest_, &QPushButton::clicked, this, [] {
		const QString manifest = settingsPlaces().stackManifest();
		if (!manifest.isEmpty())
			settingsPlaces().reveal(manifest, false);
	});
	routeRow->addWidget(revealDiagnostics_);
	routeRow->addWidget(revealManifest_);
	routeRow->addStretch(1);
	auto *redacted = new StatusChip(ChipLook{"Credential-redacted", Tone::success, std::nullopt});
	redacted->setObjectName(QStringLiteral("redactedChip"));
	routeRow->addWidget(redacted);
	route->body()->addLayout(routeRow);
	col->addWidget(route);

	auto *logCard = new SettingsCard(std::string("Output"), "Log file", std::nullopt);
	logCard->setObjectName(QStringLiteral("logFileCard"));
	logPath_ = pathLabel(QStringLiteral("logFilePath"));
	logCard->body()->addWidget(logPath_);
	auto *logRow = new QHBoxLayout;
	revealLog_ = new QPushButton(QStringLiteral("Reveal Log File"));
	revealLog_->setObjectName(QStringLiteral("revealLog"));
	revealLog_->setAutoDefault(false);
	connect(revealLog_, &QPushButton::clicked, this, [this] { settingsPlaces().reveal(logPath_->text(), false); });
	logRow->addWidget(revealLog_);
	logRow->addStretch(1);
	logChip_ = new StatusChip(ChipLook{});
	logChip_->setObjectName(QStringLiteral("logFileChip"));
	logRow->addWidget(logChip_);
	logCard->body()->addLayout(logRow);
	col->addWidget(logCard);
	col->addStretch(1);

	QPointer<LoggingSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

LoggingSettingsPane::~LoggingSettingsPane()
{
	subscriptions_.clear();
}

void LoggingSettingsPane::edit(const std::function<void(AppSettings &)> &change, void (AppState::*then)())
{
	AppSettings s = app_->settings.get();
	change(s);
	if (!app_->settings.set(s))
		return;
	((*app_).*then)();
	refresh();
}

void LoggingSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	auto check = [](QCheckBox *box, bool on) {
		const QSignalBlocker block(box);
		box->setChecked(on);
	};
	check(logging_, s.loggingEnabled);
	selectEntry(logLevel_, s.engineLogLevel);
	logLevel_->setToolTip(qstr(engineLogLevelTooltip(s.engineLogLevel)));
	check(sipTrace_, s.sipTraceMode == SipTraceMode::headers);
	check(sipSummary_, s.sipSummaryEnabled);
	selectEntry(captureContent_, s.sipCaptureDefaultContentMode);
	check(statsSampling_, s.callStatsSamplingEnabled);
	selectEntry(statsDetail_, s.callStatsJournalMode);
	statsDetail_->setToolTip(qstr(callJournalStatsDetailTooltip(s.callStatsJournalMode)));
	{
		const QSignalBlocker block(statsInterval_);
		statsInterval_->setCurrentIndex(statsInterval_->findData(int(s.callStatsSamplingInterval)));
	}
	statsDetail_->setEnabled(s.callStatsSamplingEnabled);
	statsInterval_->setEnabled(s.callStatsSamplingEnabled);
	traceWarning_->setVisible(showsSipTraceWarning(s.sipTraceMode));

	const auto places = settingsPlaces();
	revealDiagnostics_->setEnabled(fileExists(places.diagnosticLog()));
	revealManifest_->setEnabled(!places.stackManifest().isEmpty());
	const QString logFile = places.logFile();
	logPath_->setText(logFile);
	const LogFileStatus status = logFileStatus(s.loggingEnabled, fileExists(logFile));
	logChip_->setLook(status.chip);
	revealLog_->setEnabled(status.revealEnabled);
}

// ---- Sounds

SoundsSettingsPane::SoundsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *theme = new SettingsCard(std::string("Theme"), "Sounds", std::nullopt);
	enabled_ = new QCheckBox(QStringLiteral("Enable theme sounds"));
	enabled_->setObjectName(QStringLiteral("soundsEnabled"));
	connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
		app_->updateSettings([on](AppSettings &s) { s.soundsEnabled = on; });
		refresh();
	});
	theme->body()->addWidget(enabled_);
	dtmfMode_ = enumPicker<DTMFFeedbackMode>(QStringLiteral("dtmfFeedback"),
		{{DTMFFeedbackMode::off, QStringLiteral("Off")}, {DTMFFeedbackMode::mask, QStringLiteral("Mask")},
			{DTMFFeedbackMode::tone, QStringLiteral("Tone")}});
	connect(dtmfMode_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<DTMFFeedbackMode>(dtmfMode_, i);
		app_->updateSettings([mode](AppSettings &s) { s.dtmfFeedbackMode = mode; });
		refresh();
	});
	cardForm(theme, QFormLayout::FieldsStayAtSizeHint)->addRow(QStringLiteral("DTMF feedback"), dtmfMode_);
	dtmfExplanation_ = caption({});
	dtmfExplanation_->setObjectName(QStringLiteral("dtmfExplanation"));
	theme->body()->addWidget(dtmfExplanation_);
	col->addWidget(theme);

	auto *folder = new SettingsCard(std::string("Files"), "Sounds folder", std::nullopt);
	const QString soundsFolder = settingsPlaces().soundsFolder();
	auto *path = pathLabel(QStringLiteral("soundsFolderPath"));
	path->setText(soundsFolder);
	folder->body()->addWidget(path);
	auto *revealFolder = new QPushButton(QStringLiteral("Reveal Sounds Folder"));
	revealFolder->setObjectName(QStringLiteral("revealSoundsFolder"));
	revealFolder->setAutoDefault(false);
	connect(revealFolder, &QPushButton::clicked, this,
		[soundsFolder] { settingsPlaces().reveal(soundsFolder, true); });
	folder->body()->addWidget(revealFolder, 0, Qt::AlignLeft);
	col->addWidget(folder);

	auto *events = new SettingsCard(std::string("Library"), "Sound events", std::nullopt);
	events->setObjectName(QStringLiteral("soundEventsCard"));
	auto *rows = new QVBoxLayout;
	rows->setSpacing(0);
	auto *sounds = app_->callSounds();
	for (std::size_t i = 0; i < kAllThemeSounds.size(); ++i) {
		const ThemeSound sound = kAllThemeSounds[i];
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("soundRow-") + qstr(rawValue(sound)));
		auto *h = new QHBoxLayout(row);
		h->setContentsMargins(0, 8, 0, 8);
		h->addWidget(new QLabel(qstr(rovuzo::title(sound))));
		h->addStretch(1);
		const auto file = sounds ? sounds->soundFile(sound) : std::nullopt;
		if (file) {
			auto *chip =
				new StatusChip(ChipLook{soundFileChipText(*file), Tone::neutral, std::nullopt}, true);
			chip->setObjectName(QStringLiteral("soundFileChip"));
			h->addWidget(chip);
			auto *test = new QPushButton(QStringLiteral("Test"));
			test->setObjectName(QStringLiteral("testSound"));
			test->setAutoDefault(false);
			connect(test, &QPushButton::clicked, this, [this, sound] {
				if (auto *s = app_->callSounds())
					s->playLocally(sound, std::nullopt, 1.0f);
			});
			h->addWidget(test);
			tests_.push_back(test);
		} else {
			auto *missing = caption(qstr(missingSoundFileText(sound)));
			missing->setWordWrap(false);
			missing->setObjectName(QStringLiteral("soundFileMissing"));
			h->addWidget(missing);
		}
		rows->addWidget(addRowSeparator(rowHasSeparator(i, kAllThemeSounds.size()), row));
	}
	events->body()->addLayout(rows);
	col->addWidget(events);
	col->addStretch(1);

	QPointer<SoundsSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

SoundsSettingsPane::~SoundsSettingsPane()
{
	subscriptions_.clear();
}

void SoundsSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	{
		const QSignalBlocker block(enabled_);
		enabled_->setChecked(s.soundsEnabled);
	}
	selectEntry(dtmfMode_, s.dtmfFeedbackMode);
	dtmfMode_->setEnabled(s.soundsEnabled);
	dtmfExplanation_->setText(qstr(dtmfFeedbackExplanation(s.dtmfFeedbackMode)));
	for (auto *test : tests_)
		test->setEnabled(s.soundsEnabled);
}

} // namespace rovuzo::ui
