/*
 * Builds the settings window and its Accounts, Network and Calls panes over one shared application
 * state. The window keeps its sidebar, title and shown pane in step with app_->settingsPane and
 * holds one pane at a time. Inside a pane, a user's change is written to the state before any save
 * button is pressed, and the controls are then redrawn from the state by a subscription or a
 * direct refresh. Those redraws use signal blockers, or rely on signals that only user input
 * sends, so they do not write back. The save buttons call a separate action on the state object.
 */
#include <rovuzo/ui/settings_window.h>

#include <rovuzo/app/settings_rules.h>
#include <rovuzo/ui/icons.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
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
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <map>

namespace rovuzo::ui {

namespace {

// Panes built by their own code; the rest show what is not built yet.
const std::map<SettingsPane, SettingsPaneFactory> &paneFactories()
{
	// Built on the first call and shared from then on. A pane absent from this map gets the plain
	// note in showPane, so a new pane needs an entry here. The lambdas pass no parent; showPane
	// gives the widget one by adding it to a layout.
	static const std::map<SettingsPane, SettingsPaneFactory> factories = {
		{SettingsPane::accounts, [](const PaneApp &app) -> QWidget * { return new AccountSettingsPane(app); }},
		{SettingsPane::calls, [](const PaneApp &app) -> QWidget * { return new CallsSettingsPane(app); }},
		{SettingsPane::network, [](const PaneApp &app) -> QWidget * { return new NetworkSettingsPane(app); }},
	};
	return factories;
}

// What a pane without its own code is for.
QString notBuiltNote(SettingsPane pane)
{
	switch (pane) {
	case SettingsPane::contacts:
		return QStringLiteral("Not built yet: choosing the contacts source and presence subscriptions.");
	case SettingsPane::audioProfiles:
		return QStringLiteral("Not built yet: editing audio profiles and the audio engine settings.");
	case SettingsPane::codecs:
		return QStringLiteral("Not built yet: the codec order and per-line codec choices.");
	case SettingsPane::sounds:
		return QStringLiteral("Not built yet: choosing call sounds and key feedback.");
	case SettingsPane::remote:
		return QStringLiteral("Not built yet: the USB headset buttons and their mappings.");
	case SettingsPane::logging:
		return QStringLiteral("Not built yet: logging, SIP traces and diagnostics settings.");
	case SettingsPane::updates:
		return QStringLiteral("Not built yet: update checks and the update channel.");
	// Panes with a factory end here, and so would a new enum value without a case. The empty text
	// is not seen for the former, because showPane asks for a note only when there is no factory.
	default:
		return {};
	}
}

QLabel *caption(const QString &text)
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	l->setForegroundRole(QPalette::PlaceholderText);
	QFont f = l->font();
	// Scales the label's own font size instead of fixing one, so 10 points become 8.5.
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	return l;
}

// A thin hairline drawn over the bottom edge of its parent.
class RowHairline final : public QWidget {
public:
	// The row is both the Qt parent, which deletes the hairline with itself, and the watched
	// object, so it must not be null. Mouse events pass through the line to the row beneath.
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
		// The hairline is in no layout, so nothing else moves it when the row changes size.
		if (e->type() == QEvent::Resize || e->type() == QEvent::Show)
			place();
		// False lets the row handle its own event; true would swallow its resize and show events.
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
		// In a row 300 wide and 40 high the line lies at y 39, 300 wide and 1 high.
		setGeometry(0, row->height() - 1, row->width(), 1);
	}
};

// An integer field: text in the locale's integer format. Text that does not
// parse changes nothing and `reshow` puts the stored value back.
QLineEdit *integerField(
	const QString &objectName, int width, std::function<void(std::int64_t)> write, std::function<void()> reshow)
{
	auto *field = new QLineEdit;
	field->setObjectName(objectName);
	// A width of 0 leaves the size to the layout, as the Network pane does for its form rows.
	if (width > 0)
		field->setFixedWidth(width);
	// The connection keeps write and reshow for as long as the field lives, so whatever they
	// capture has to live that long too.
	QObject::connect(field, &QLineEdit::editingFinished, field,
		[field, write = std::move(write), reshow = std::move(reshow)] {
			bool ok = false;
			// Outer spaces are cut and the locale's group separators are accepted, so " 3,000 "
			// reads as 3000 in an English locale. Empty text, letters or a number beyond 64 bits
			// leave ok false.
			const qlonglong v = QLocale().toLongLong(field->text().trimmed(), &ok);
			if (ok)
				write(v);
			// Runs after a write as well as after a failed parse, so the field shows the value as
			// stored even if write adjusted the number.
			reshow();
		});
	return field;
}

void setIntegerText(QLineEdit *field, std::int64_t value)
{
	const QString text = QLocale().toString(qlonglong(value));
	// setText moves the cursor to the end and drops the undo history, so equal text is left alone.
	// Unlike setFieldText this does not look at focus: after a refresh the field shows the stored
	// value.
	if (field->text() != text)
		field->setText(text);
}

// Keeps a field's text while the user types in it.
void setFieldText(QLineEdit *field, const std::string &text)
{
	const QString t = qstr(text);
	// While the field has focus, a differing stored text is held back and appears at the first
	// refresh after focus has left. Setting it at once would replace what is being typed and move
	// the cursor.
	if (field->text() != t && !field->hasFocus())
		field->setText(t);
}

QHBoxLayout *footerWithButton(QPushButton *button)
{
	auto *row = new QHBoxLayout;
	// The stretch comes before the button, so the button sits at the trailing edge.
	row->addStretch(1);
	row->addWidget(button);
	return row;
}

// Return (and Enter) press the pane's save button while the pane is shown.
void makeDefaultAction(QWidget *pane, QPushButton *button)
{
	// Qt gives a default button its Return behaviour only inside a dialog. The panes are plain
	// widgets, so the shortcuts below do that work.
	button->setDefault(true);
	// Return and the keypad's Enter are separate keys in Qt, so each needs its own shortcut.
	for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
		auto *s = new QShortcut(QKeySequence(key), pane);
		// The shortcut acts only while focus is in the pane or one of its children, so Return in
		// the sidebar does not press the button.
		s->setContext(Qt::WidgetWithChildrenShortcut);
		QObject::connect(s, &QShortcut::activated, button, &QPushButton::click);
	}
}

// Each entry carries its enum value as an int in the item data, so entries can be reordered or
// left out without changing what a choice means. selectEntry and entryAt depend on the same int
// form.
template <typename Enum>
QComboBox *picker(const QString &objectName, const std::vector<std::pair<Enum, QString>> &entries)
{
	auto *box = new QComboBox;
	box->setObjectName(objectName);
	for (const auto &[value, text] : entries)
		box->addItem(text, QVariant::fromValue(static_cast<int>(value)));
	return box;
}

template <typename Enum>
void selectEntry(QComboBox *box, Enum value)
{
	// The panes write on activated, which setCurrentIndex does not emit; the blocker keeps the
	// box's other index signals quiet too.
	const QSignalBlocker block(box);
	// findData gives -1 for a value the box does not offer, and the box then shows no entry
	// instead of a wrong one.
	box->setCurrentIndex(box->findData(QVariant::fromValue(static_cast<int>(value))));
}

template <typename Enum>
Enum entryAt(QComboBox *box, int index)
{
	// Undoes the cast made in picker. The index must name a real entry, as the one from activated
	// does; an index without data reads as 0 and gives whichever enum value is 0.
	return static_cast<Enum>(box->itemData(index).toInt());
}

QString timeLabel(WallTime t)
{
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
	QString format = QLocale().timeFormat(QLocale::ShortFormat);
	// Adds seconds to a format without them. In "h:mm AP" the last "mm" is at 2, so ":ss" goes in
	// at 4 and gives "h:mm:ss AP". A format that already has an s, or has no "mm", is used
	// unchanged.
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
		// A request made while a run is waiting joins that run: five state changes in one turn
		// lead to one call of fn.
		if (*pending_)
			return;
		*pending_ = true;
		// The lambda has its own copies of the flag pointer and of fn, so it does not need this
		// object to live on. With owner_ as the context, Qt drops the waiting run if the owner is
		// destroyed first.
		QTimer::singleShot(0, owner_, [pending = pending_, fn = fn_] {
			*pending = false;
			// The flag is already cleared here, so a request made from inside fn schedules another
			// run and is not lost.
			fn();
		});
	}

private:
	QPointer<QObject> owner_;
	std::function<void()> fn_;
	// Shared with the waiting lambda, which clears it, and with copies of this object, so they all
	// see the same waiting run.
	std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

} // namespace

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
	// The body has its own layout, which callers reach through body(). That allows 12 between the
	// heading and the body but 8 between the rows of the body.
	body_ = new QVBoxLayout;
	body_->setSpacing(8);
	body_->setContentsMargins(0, 0, 0, 0);
	stack->addLayout(body_);
	surface_->contentLayout()->addLayout(stack);
}

void SettingsCard::setTitle(const std::string &title)
{
	// Searches all descendants by object name, so a QLabel placed in a card's body should not be
	// called "title" as well. Without a match the heading stays as it was.
	if (auto *t = findChild<QLabel *>(QStringLiteral("title")))
		t->setText(qstr(title));
}

QWidget *addRowSeparator(bool show, QWidget *row)
{
	// The pointer is not kept because the row owns the hairline as its child. The row must not be
	// null when show is true; it is returned so that a call can wrap a widget on its way into a
	// layout.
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
	sidebar_->setMinimumWidth(220);
	sidebar_->setMaximumWidth(260);
	sidebar_->setIconSize(QSize(18, 18));
	sidebar_->setFrameShape(QFrame::NoFrame);
	// showPane works out the row to select from the same list, so the sidebar must keep exactly
	// this order, with no extra rows between.
	for (SettingsPane pane : allSettingsPanes()) {
		auto *item = new QListWidgetItem(
			QIcon(symbolPixmap(settingsPaneSystemImage(pane), 36, palette().color(QPalette::WindowText))),
			qstr(settingsPaneTitle(pane)));
		// The pane travels with the item, so the selection handler reads it from there and does
		// not count rows.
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
	// arrangeHeader uses the same 120 when it tests whether the header fits, so change both
	// together.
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
	// title_ is still empty here. showPane sets its text and arranges the header again for the
	// real width.
	arrangeHeader();

	connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
		if (row < 0)
			return;
		const auto pane = static_cast<SettingsPane>(sidebar_->item(row)->data(Qt::UserRole).toInt());
		// A new choice goes into the shared state and comes back to showPane through the
		// subscription below, the same path as a change made elsewhere. When the state already
		// names this pane, showPane is called directly instead of counting on a notification.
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
	// Comes last because showPane needs the filled sidebar, the title and the body layout.
	showPane(app_->settingsPane.get());
}

SettingsWindow::~SettingsWindow()
{
	// Qt clears the QPointer guards in the QWidget destructor, so they still read as set while
	// this body runs. Dropping the subscriptions first keeps them from reaching members that are
	// about to be destroyed.
	subscriptions_.clear();
}

void SettingsWindow::showPane(SettingsPane pane)
{
	const auto panes = allSettingsPanes();
	// The position in the list is the sidebar row: the third pane gives row 2.
	const int row = int(std::find(panes.begin(), panes.end(), pane) - panes.begin());
	if (sidebar_->currentRow() != row) {
		// Without the blocker, currentRowChanged would lead back into this method through the
		// sidebar handler.
		const QSignalBlocker block(sidebar_);
		sidebar_->setCurrentRow(row);
	}
	// shown_ alone is not enough: before the first pane is built, it may already equal the pane
	// asked for.
	if (shown_ == pane && pane_)
		return;
	shown_ = pane;
	title_->setText(qstr(settingsPaneTitle(pane)));
	// The old pane goes at once, and its subscriptions with it, before the next one is built, so
	// two panes never react to the same change. For that reason this method must not be called
	// from a signal handler of a widget inside the pane.
	if (pane_)
		delete pane_.data();
	auto f = paneFactories().find(pane);
	if (f != paneFactories().end()) {
		// Every switch builds a fresh pane from the state. Changes already written to the state
		// survive a switch; scroll positions do not.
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
	// The new title may be wider or narrower than the last, so the header may have to change its
	// arrangement without a resize.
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
	// The 40 taken off above is the column's left and right margin, 20 each. A title 300 wide
	// needs 300 + 16 + 120 = 436, so it stays beside the brand from a detail width of 476 and is
	// stacked at 475. A width of 0 counts as not stacked.
	const bool stack = title_->sizeHint().width() + 16 + 120 > available && detail_->width() > 0;
	// Each resize ends up here, so the layout is taken apart only when the arrangement really
	// changes.
	if (stack == headerStacked_)
		return;
	headerStacked_ = stack;
	// takeAt hands over the layout item, and deleting that does not delete its widget. title_ and
	// brand_ stay alive and are added again below; the old stretch goes.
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
	// These copies must last until the function returns, because in.registration and in.route
	// point into them.
	const auto regs = app.registrationByAccountId.get();
	const auto routes = app.registrationRouteByAccountId.get();
	RegistrationPresentationInputs in;
	auto r = regs.find(a.id);
	auto rt = routes.find(a.id);
	// A null pointer means that the map holds nothing for this account; find is used so that
	// looking does not add an entry.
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
		// Undoes the wrapping that caption() turns on. The text then takes one line, which keeps
		// the height in the row's size hint steady for refreshList.
		c->setWordWrap(false);
		c->setObjectName(QStringLiteral("accountCaption"));
		texts->addWidget(c);
	}
	h->addLayout(texts, 1);
	auto *chip = new StatusChip(ChipLook{p.chipText, p.tone, std::nullopt});
	chip->setObjectName(QStringLiteral("accountChip"));
	h->addWidget(chip, 0, Qt::AlignVCenter);
	// The list item itself has no text, as the row widget does the drawing, so the name and status
	// are given to screen readers here.
	row->setAccessibleName(qstr(a.name));
	row->setAccessibleDescription(qstr(p.accessibilityValue));
	return row;
}

} // namespace

// The list is on the left and the editor of the selected account on the right. They meet in
// app_->selectedAccountEditorId: the list writes it and the editor follows it, so neither calls
// the other.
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
	// The doubled ampersand shows as one; a single one would mark a keyboard mnemonic.
	auto *save = new QPushButton(QStringLiteral("Save && Register"));
	save->setObjectName(QStringLiteral("saveAndRegister"));
	// The footer is outside the scroll area, so the save button stays in view however long the
	// editor is.
	rightCol->addLayout(footerWithButton(save));
	split->addWidget(right, 1);
	makeDefaultAction(this, save);

	connect(add, &QPushButton::clicked, this, [this] { app_->addAccount(); });
	connect(remove_, &QPushButton::clicked, this, [this] { app_->removeAccount(); });
	connect(save, &QPushButton::clicked, this, [this] { app_->saveAndRegisterAccounts(); });
	connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
		// refreshList empties and refills the list, which can emit this signal. Without the
		// refreshing_ test those passing rows would be taken for a user's choice and overwrite the
		// selected account.
		if (refreshing_ || row < 0)
			return;
		const std::string id = list_->item(row)->data(Qt::UserRole).toString().toStdString();
		if (app_->selectedAccountEditorId.get() != id)
			app_->selectedAccountEditorId.set(id);
	});

	QPointer<AccountSettingsPane> guard(this);
	// The update waits for a later turn because the change often starts in a widget that the
	// update deletes: a click in the list leads to new list rows, and a new selection to a new
	// editor. A burst of changes also costs one update this way.
	auto later = std::make_shared<Coalesced>(this, [guard] {
		if (!guard)
			return;
		guard->refreshList();
		const bool shownHasAccount =
			guard->editorContent_ && guard->editorContent_->property("hasAccount").toBool();
		// Rebuilds when the selection has moved, or when the selected account has appeared or
		// gone. If an id is selected before its account is in the list, the editor shows the empty
		// state with hasAccount false; the account's arrival then forces a rebuild although the id
		// is the same. Other changes go to refreshEditor, which leaves the text and cursor of most
		// fields alone.
		if (guard->editorAccountId_ != guard->app_->selectedAccountEditorId.get() ||
			guard->editedAccount().has_value() != shownHasAccount)
			guard->rebuildEditor();
		else
			guard->refreshEditor();
	});
	// Generic because the watched values have different types. The argument is ignored, since the
	// update reads the state afresh, and all subscriptions share one Coalesced and so one waiting
	// run.
	auto again = [later](const auto &) { (*later)(); };
	subscriptions_.push_back(app_->accounts.subscribe(again));
	subscriptions_.push_back(app_->selectedAccountEditorId.subscribe(again));
	subscriptions_.push_back(app_->registrationByAccountId.subscribe(again));
	subscriptions_.push_back(app_->registrationRouteByAccountId.subscribe(again));
	subscriptions_.push_back(app_->networkIsOnline.subscribe(again));
	subscriptions_.push_back(app_->unsavedPasswordLineIds.subscribe(again));
	subscriptions_.push_back(app_->settings.subscribe(again));

	app_->refreshDevicesSync("settings-accounts");
	// The first fill is done directly, so the pane has its content before the event loop turns.
	refreshList();
	rebuildEditor();
}

AccountSettingsPane::~AccountSettingsPane()
{
	subscriptions_.clear();
}

std::optional<SipAccount> AccountSettingsPane::editedAccount() const
{
	// Gives a copy, which stays valid when the account list is replaced. An empty list and a
	// selected id that is not in it both give nullopt.
	for (const auto &a : app_->accounts.get())
		if (a.id == app_->selectedAccountEditorId.get())
			return a;
	return std::nullopt;
}

void AccountSettingsPane::edit(const std::function<void(SipAccount &)> &change)
{
	// The change is made on a copy of the whole list and stored with one set, so subscribers do
	// not see an account half changed.
	auto lines = app_->accounts.get();
	for (auto &a : lines)
		if (a.id == editorAccountId_) {
			// The match is on editorAccountId_, the account the fields were built for, and not on
			// the current selection. The two differ between a new selection and the delayed
			// rebuild, and an edit must reach the account it was made for. If that account is
			// gone, nothing is stored.
			change(a);
			app_->accounts.set(lines);
			return;
		}
}

void AccountSettingsPane::refreshList()
{
	// Stays set over the whole refill, so a return added below would have to clear it first.
	refreshing_ = true;
	const auto lines = app_->accounts.get();
	const std::string selected = app_->selectedAccountEditorId.get();
	// Deletes the items together with their row widgets. The current row is lost too and is found
	// again by id in the loop.
	list_->clear();
	int current = -1;
	for (const auto &a : lines) {
		auto *item = new QListWidgetItem;
		item->setData(Qt::UserRole, qstr(a.id));
		auto *row = accountRow(a, presentationFor(*app_, a));
		// setItemWidget does not size the item, so without this hint the row would get the height
		// of an item without text.
		item->setSizeHint(row->sizeHint());
		list_->addItem(item);
		// The item has to be in the list before it can be given a widget; from then on the list
		// owns the row.
		list_->setItemWidget(item, row);
		if (a.id == selected)
			current = list_->count() - 1;
	}
	// Still -1 when the selected id is not in the list, which leaves no row current.
	list_->setCurrentRow(current);
	remove_->setEnabled(canRemoveAccount(lines.size()));
	refreshing_ = false;
}

void AccountSettingsPane::rebuildEditor()
{
	// This is an immediate delete, so the method must not run inside a signal from one of the
	// editor's own widgets. The delayed update set up in the constructor sees to that.
	if (editorContent_)
		delete editorContent_;
	editorContent_ = new QWidget;
	editorContent_->setObjectName(QStringLiteral("accountEditor"));
	auto *col = new QVBoxLayout(editorContent_);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(16);
	editor_->addWidget(editorContent_);
	const auto account = editedAccount();
	// Recorded even when no account is found, so the delayed update can tell whether the selection
	// has moved since.
	editorAccountId_ = app_->selectedAccountEditorId.get();
	// Set ahead of the early return, so the empty state is marked false and a later arrival of the
	// account is noticed.
	editorContent_->setProperty("hasAccount", account.has_value());
	if (!account) {
		col->addWidget(makeEmptyState(QStringLiteral("Select an account"),
			"Choose an account in the sidebar to edit its routing, credentials, and inbound behavior.",
			"person.crop.circle.badge.questionmark"));
		col->addStretch(1);
		return;
	}
	// Refers into the local optional and ends with this method. The handlers below must not
	// capture it; they reach the account through edit() or editorAccountId_.
	const SipAccount &a = *account;

	auto *status = new SettingsCard(std::string("Registration"), "Account status", std::nullopt);
	status->setObjectName(QStringLiteral("statusCard"));
	auto *chipRow = new QHBoxLayout;
	// The chip, detail and metrics start empty. refreshEditor finds them by object name and fills
	// them, at the end of this method and after later changes.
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
	// Listens to textEdited, which typing sends and setText does not. Each keystroke goes through
	// edit(), and the account passed to write is the copy that edit() is about to store, not the
	// one the editor was built from.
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
	// Set before the signal is connected, here and for the two check boxes further down, so the
	// initial value does not count as a user's change.
	enabled->setChecked(a.enabled);
	enabled->setToolTip(QStringLiteral("When disabled, Rovuzo will not register this account and it won’t appear "
					   "in the outgoing account picker."));
	// Does not use edit(): the switch has its own method in AppState. It is given the id of the
	// account on display, which may differ from the selected one until the editor is rebuilt.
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
				// The field shows a name that is not set as empty text, and this call turns the
				// field's text back into the optional value.
				x.outgoingDisplayName = outgoingDisplayNameFromField(t.toStdString());
			}));
	col->addWidget(identity);

	auto *routing = new SettingsCard(std::string("Routing"), "Endpoint & transport", std::nullopt);
	auto *routingForm = form(routing);
	routingForm->addRow(
		QStringLiteral("Domain"), textField(QStringLiteral("accountDomain"), a.domain, {},
						  [](SipAccount &x, const QString &t) { x.domain = t.toStdString(); }));
	auto *proxyMode = picker<SipProxyMode>(QStringLiteral("accountProxyMode"),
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
	auto *transport = picker<SipTransport>(QStringLiteral("accountTransport"),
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
				// Spaces pasted around the fingerprint are not stored. The field goes on showing
				// them, because refreshEditor does not rewrite its text.
				x.tlsCertificateFingerprint = t.trimmed().toStdString();
			}));
	// refreshEditor decides whether this shows, by testing the stored fingerprint after each
	// change.
	auto *pinWarning = caption(QStringLiteral("This is not a SHA-256 fingerprint; the line will not register."));
	pinWarning->setObjectName(QStringLiteral("accountTlsFingerprintWarning"));
	routing->body()->addWidget(pinWarning);
	col->addWidget(routing);

	auto *credentials = new SettingsCard(std::string("Credentials"), "Authentication", std::nullopt);
	auto *credentialsForm = form(credentials);
	credentialsForm->addRow(QStringLiteral("Username"),
		textField(QStringLiteral("accountUsername"), a.username, {},
			[](SipAccount &x, const QString &t) { x.username = t.toStdString(); }));
	// Built by the same helper as the other text fields, so the password also reaches the account
	// with each keystroke. The echo mode below changes only what is drawn.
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
	// Fills the status card and sets which notes and fields are visible or enabled. Until then the
	// fingerprint warning and the password note have their default visibility.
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
	// Parts are looked up by object name, so the names here must match those given in
	// rebuildEditor. A name that differs raises no error; that part just stops being updated.
	if (auto *chip = w->findChild<StatusChip *>(QStringLiteral("accountStatusChip")))
		chip->setLook(ChipLook{p.chipText, p.tone, std::nullopt});
	if (auto *detail = w->findChild<QLabel *>(QStringLiteral("accountStatusDetail")))
		detail->setText(qstr(p.detail));
	if (auto *metrics = w->findChild<QWidget *>(QStringLiteral("accountMetrics"))) {
		// The cast is unchecked and relies on rebuildEditor having given this widget a
		// QVBoxLayout.
		auto *col = static_cast<QVBoxLayout *>(metrics->layout());
		// The rows are made anew each time because which of the three exist depends on the data.
		// takeAt removes the item from the layout but leaves the widget with its parent, so both
		// are deleted.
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
		// Without the blocker, setChecked would emit toggled and call setAccountEnabled with the
		// value just read.
		const QSignalBlocker block(enabled);
		enabled->setChecked(a.enabled);
	}
	// Only the enabled state changes. The host text is kept in other modes and is there again when
	// the user returns to Custom.
	if (auto *host = w->findChild<QLineEdit *>(QStringLiteral("accountProxyHost")))
		host->setEnabled(proxyHostFieldEnabled(a.proxyMode));
	if (auto *warning = w->findChild<QLabel *>(QStringLiteral("accountTlsFingerprintWarning")))
		warning->setVisible(!isCertificateFingerprintAcceptable(a.tlsCertificateFingerprint));
	if (auto *note = w->findChild<QLabel *>(QStringLiteral("accountPasswordNote"))) {
		// One optional gives both the text and the visibility, so a label without a note takes no
		// room.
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
	// Scrolls, so no card is squeezed when the window is short.
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *content = new QWidget;
	auto *col = new QVBoxLayout(content);
	col->setContentsMargins(0, 0, 8, 0);
	col->setSpacing(16);
	scroll->setWidget(content);
	outer->addWidget(scroll, 1);
	auto form = [](SettingsCard *card) {
		auto *f = new QFormLayout;
		f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
		card->body()->addLayout(f);
		return f;
	};

	auto *stack = new SettingsCard(std::string("Recommended"), "SIP stack", std::nullopt);
	auto *stackForm = form(stack);
	stun_ = new QLineEdit;
	stun_->setObjectName(QStringLiteral("stunServer"));
	stun_->setToolTip(
		QStringLiteral("Global STUN server shared by all accounts. Example: stun.l.google.com:19302"));
	connect(stun_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](SipStackSettings &s) { s.stunServer = t.toStdString(); }); });
	stackForm->addRow(QStringLiteral("STUN server"), stun_);
	// The integer fields store when editing ends and not at each keystroke, so typing 3600 does
	// not store 3, 36 and 360 on the way. The refresh() passed last puts the stored number back
	// into the field.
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
	dnsMode_ = picker<SipDNSMode>(QStringLiteral("dnsMode"),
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
	// The text is fixed; refresh() shows or hides the chip as the DNS settings change.
	dnsWarning_ = new StatusChip(
		ChipLook{"Custom DNS is enabled but empty; Rovuzo will fall back to system DNS.", Tone::warning, {}});
	dnsWarning_->setObjectName(QStringLiteral("dnsWarning"));
	dns->body()->addWidget(dnsWarning_, 0, Qt::AlignLeft);
	col->addWidget(dns);

	auto *roamingCard = new SettingsCard(std::string("Recommended"), "Network roaming", std::nullopt);
	roaming_ = picker<SipNetworkRoamingStrategy>(QStringLiteral("roamingStrategy"),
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
	rtpLayout->addWidget(new QLabel(QStringLiteral("Start port (0 = default)")));
	rtpLayout->addWidget(rtpStart_);
	rtpLayout->addWidget(new QLabel(QStringLiteral("Range (0 = default)")));
	rtpLayout->addWidget(rtpRange_);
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
	// Added to the outer layout, below the scroll area, so the button does not scroll away with
	// the cards.
	outer->addLayout(footerWithButton(save));
	makeDefaultAction(this, save);

	QPointer<NetworkSettingsPane> guard(this);
	// Fires for changes to other settings too. That does no harm, because refresh() only copies
	// the state into the controls.
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	// The controls were built without values and get them here. The handlers are already
	// connected, but the setters used in refresh() do not trigger them.
	refresh();
}

NetworkSettingsPane::~NetworkSettingsPane()
{
	// First, for the same reason as in ~SettingsWindow.
	subscriptions_.clear();
}

void NetworkSettingsPane::edit(const std::function<void(SipStackSettings &)> &change)
{
	// Copies all the settings although only the SIP part is passed on, so the rest is stored back
	// unchanged.
	AppSettings s = app_->settings.get();
	change(s.sipSettings);
	app_->settings.set(s);
	// Called directly, without relying on the subscription. If the subscription has already run
	// it, the second run finds the same values and changes nothing.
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
		// setChecked would otherwise emit toggled, whose handler calls edit() and so this method
		// again.
		const QSignalBlocker block(standardPorts_);
		standardPorts_->setChecked(s.useStandardSipPorts);
	}
	selectEntry(dnsMode_, s.dnsMode);
	setFieldText(dnsServers_, s.dnsServers);
	// Computed from the settings just read, so choosing Custom as the resolver goes through edit()
	// and updates this field and the warning at once.
	dnsServers_->setEnabled(dnsServersFieldEnabled(s));
	dnsWarning_->setVisible(showsEmptyCustomDNSWarning(s));
	selectEntry(roaming_, s.roamingStrategy);
	rtpRange_->setEnabled(rtpRangeFieldEnabled(s));
}

// ---- Calls

CallsSettingsPane::CallsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *content = new QWidget;
	auto *col = new QVBoxLayout(content);
	col->setContentsMargins(0, 0, 8, 0);
	col->setSpacing(16);
	scroll->setWidget(content);
	outer->addWidget(scroll, 1);
	auto form = [](SettingsCard *card) {
		auto *f = new QFormLayout;
		// Fields in this pane keep their own width, while the Accounts and Network forms stretch
		// theirs.
		f->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
		card->body()->addLayout(f);
		return f;
	};
	// These three choices serve two boxes. The dialing box puts "Ask each time" in front and so
	// has four; the auto-answer box uses the three as they are.
	const std::vector<std::pair<NewOutgoingCallPolicy, QString>> busyChoices = {
		{NewOutgoingCallPolicy::parallel, QStringLiteral("Keep both calls active")},
		{NewOutgoingCallPolicy::holdExisting, QStringLiteral("Hold existing call(s)")},
		{NewOutgoingCallPolicy::conference, QStringLiteral("Conference calls")}};

	auto *outgoing = new SettingsCard(std::string("Outgoing"), "Outgoing calls", std::nullopt);
	auto newCallChoices = busyChoices;
	newCallChoices.insert(
		newCallChoices.begin(), std::make_pair(NewOutgoingCallPolicy::ask, QStringLiteral("Ask each time")));
	newCallPolicy_ = picker<NewOutgoingCallPolicy>(QStringLiteral("newCallPolicy"), newCallChoices);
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
	// Calls AppState directly and not edit(), so no refresh() follows here. Enabling or disabling
	// the duration controls is left to the settings subscription.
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
	// At 24 wide there is room for little but the arrows; the number is shown and typed in
	// prepDuration_ beside it. Both controls store the same setting. One step goes from 500 to
	// 750, and the range ends at 0 and 10000.
	prepStepper_ = new QSpinBox;
	prepStepper_->setObjectName(QStringLiteral("prepStepper"));
	prepStepper_->setRange(0, 10000);
	prepStepper_->setSingleStep(250);
	prepStepper_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
	prepStepper_->setFixedWidth(24);
	prepStepper_->setAccessibleName(QStringLiteral("Prep duration (ms)"));
	// Unlike activated on a combo box, valueChanged is also sent when code calls setValue, so
	// refresh() has to block it.
	connect(prepStepper_, &QSpinBox::valueChanged, this,
		[this](int v) { app_->setAudioDevicePrepDurationMs(v, "settings"); });
	prepLayout->addWidget(prepDuration_);
	prepLayout->addWidget(prepStepper_);
	prepLayout->addStretch(1);
	prep->body()->addWidget(prepRow);
	col->addWidget(prep);

	auto *links = new SettingsCard(std::string("Links"), "Link handlers", std::nullopt);
	auto *linksNote = caption(QStringLiteral("Not built yet: choosing which app opens tel:, sip:, sips: and "
						 "callto: links."));
	linksNote->setObjectName(QStringLiteral("notBuiltNote"));
	links->body()->addWidget(linksNote);
	col->addWidget(links);

	auto *safety = new SettingsCard(std::string("Safety"), "Auto hangup", std::nullopt);
	autoHang_ = new QCheckBox(QStringLiteral("Enable auto hangup"));
	autoHang_->setObjectName(QStringLiteral("autoHang"));
	connect(autoHang_, &QCheckBox::toggled, this, [this](bool on) {
		edit([&](AppSettings &s) {
			s.autoHangEnabled = on;
			// Worked out from the seconds held before the toggle and stored together with the
			// switch, so subscribers do not see the new switch with seconds that are yet to be
			// adjusted.
			s.autoHangSeconds = autoHangSecondsAfterToggle(on, s.autoHangSeconds);
		});
	});
	safety->body()->addWidget(autoHang_);
	autoHangSeconds_ = integerField(
		QStringLiteral("autoHangSeconds"), 100,
		[this](std::int64_t v) {
			edit([&](AppSettings &s) { s.autoHangSeconds = autoHangSecondsFromField(v); });
		},
		[this] { refresh(); });
	form(safety)->addRow(QStringLiteral("Seconds"), autoHangSeconds_);
	col->addWidget(safety);

	auto *incoming = new SettingsCard(std::string("Incoming"), "Incoming calls", std::nullopt);
	auto *incomingForm = form(incoming);
	incomingPolicy_ = picker<IncomingCallPolicy>(QStringLiteral("incomingPolicy"),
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
	busyAlert_ = picker<IncomingWhileBusyAlert>(QStringLiteral("busyAlert"),
		{{IncomingWhileBusyAlert::callWaiting, QStringLiteral("Call waiting tone")},
			{IncomingWhileBusyAlert::ringtone, QStringLiteral("Ringtone")}});
	connect(busyAlert_, &QComboBox::activated, this, [this](int i) {
		const auto alert = entryAt<IncomingWhileBusyAlert>(busyAlert_, i);
		// activated is also sent when the user picks the entry already shown. Returning here
		// avoids storing the settings and updating the sound when nothing has changed.
		if (alert == app_->settings.get().incomingWhileBusyAlert)
			return;
		edit([&](AppSettings &s) { s.incomingWhileBusyAlert = alert; });
		// Comes after the setting is stored, because the call takes no argument and so is not told
		// the new choice.
		app_->updateIncomingAlertSound();
	});
	incomingForm->addRow(QStringLiteral("If already on a call, play"), busyAlert_);
	answerDelay_ = integerField(
		QStringLiteral("autoAnswerDelay"), 220,
		[this](std::int64_t v) {
			// The auto-answer and auto-reject delays use the same conversion, so a change to it
			// affects both fields.
			edit([&](AppSettings &s) { s.autoAnswerDelaySeconds = callDelaySecondsFromField(v); });
		},
		[this] { refresh(); });
	incomingForm->addRow(QStringLiteral("Auto-answer delay (seconds)"), answerDelay_);
	answerWhileBusy_ = new QCheckBox(QStringLiteral("Allow auto-answer while already on a call"));
	answerWhileBusy_->setObjectName(QStringLiteral("autoAnswerWhileBusy"));
	connect(answerWhileBusy_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AppSettings &s) { s.autoAnswerWhileBusy = on; }); });
	incomingForm->addRow(answerWhileBusy_);
	// Has no "Ask each time" entry. Were that value stored for this setting, selectEntry would
	// find no match and leave the box without a selection.
	whileBusyPolicy_ = picker<NewOutgoingCallPolicy>(QStringLiteral("autoAnswerWhileBusyPolicy"), busyChoices);
	connect(whileBusyPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) {
			s.autoAnswerWhileBusyPolicy = entryAt<NewOutgoingCallPolicy>(whileBusyPolicy_, i);
		});
	});
	incomingForm->addRow(QStringLiteral("If busy, then"), whileBusyPolicy_);
	rejectDelay_ = integerField(
		QStringLiteral("autoRejectDelay"), 220,
		[this](std::int64_t v) {
			edit([&](AppSettings &s) { s.autoRejectDelaySeconds = callDelaySecondsFromField(v); });
		},
		[this] { refresh(); });
	incomingForm->addRow(QStringLiteral("Auto-reject delay (seconds)"), rejectDelay_);
	col->addWidget(incoming);
	col->addStretch(1);

	auto *save = new QPushButton(QStringLiteral("Save"));
	save->setObjectName(QStringLiteral("saveCalls"));
	// Passes no values, since the changes are already in the settings when the button is clicked.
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
	// First, for the same reason as in ~SettingsWindow.
	subscriptions_.clear();
}

void CallsSettingsPane::edit(const std::function<void(AppSettings &)> &change)
{
	AppSettings s = app_->settings.get();
	// May change several settings, as the auto hangup switch does; they are stored together by the
	// one set that follows.
	change(s);
	app_->settings.set(s);
	refresh();
}

void CallsSettingsPane::refresh()
{
	// The whole refresh works from this one copy, so the values shown and the enabled states below
	// belong together.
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
	{
		// The stepper cannot hold more than 10000. A stored 12000 appears as 12000 in the text
		// field and as 10000 here, and the blocker keeps that limited value from being written
		// back to the settings. Clamping first also makes the cast to int fit.
		const QSignalBlocker block(prepStepper_);
		prepStepper_->setValue(int(std::clamp<std::int64_t>(s.audioDevicePrepDurationMs, 0, 10000)));
	}
	// One flag drives the text field and the stepper, because both edit the same duration.
	prepDuration_->setEnabled(enabled.prepDuration);
	prepStepper_->setEnabled(enabled.prepDuration);
	check(autoHang_, s.autoHangEnabled);
	integer(autoHangSeconds_, s.autoHangSeconds);
	autoHangSeconds_->setEnabled(enabled.autoHangSeconds);
	selectEntry(incomingPolicy_, s.incomingCallPolicy);
	check(popup_, s.incomingCallPopupEnabled);
	selectEntry(busyAlert_, s.incomingWhileBusyAlert);
	integer(answerDelay_, s.autoAnswerDelaySeconds);
	// A disabled field still shows its stored value, so the delay is not lost while another policy
	// is chosen.
	answerDelay_->setEnabled(enabled.autoAnswerDelay);
	check(answerWhileBusy_, s.autoAnswerWhileBusy);
	answerWhileBusy_->setEnabled(enabled.autoAnswerWhileBusy);
	selectEntry(whileBusyPolicy_, s.autoAnswerWhileBusyPolicy);
	whileBusyPolicy_->setEnabled(enabled.autoAnswerWhileBusyPolicy);
	integer(rejectDelay_, s.autoRejectDelaySeconds);
	rejectDelay_->setEnabled(enabled.autoRejectDelay);
}

} // namespace rovuzo::ui
