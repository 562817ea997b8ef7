/*
 * Shows live calls and call outcomes as a list of cards, and keeps the list current while
 * replacing few widgets. CallListView::refresh matches cards to calls by id, then keeps, restyles,
 * updates or replaces each card. A CallCard derives a render key, a look and a set of controls
 * from its call, and passes clicks, menu picks and accessibility actions on to its CardHandlers.
 * Its ActionRow makes up to three button rows on demand and shows the widest one that fits.
 * Measured row sizes sit in one static cache shared by all ActionRows, so this code belongs on the
 * GUI thread.
 */
#include <rovuzo/ui/main/call_cards.h>

#include <rovuzo/app/calls/dialer_rules.h>
#include <rovuzo/ui/design/icons.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>

namespace rovuzo::ui {

namespace {

// The name follows the title, so a control titled Hold is found as "action:Hold". ActionRow::place
// renames a reused button when its title changes.
QString objectNameFor(const std::string &title)
{
	return QStringLiteral("action:") + qstr(title);
}

// Adds entries for dividers and controls only; spacers and nested menus are skipped. Each action
// holds its own copy of the callback and control, so the items may go away once this returns. The
// menu is the connection's context, so the connections end with it.
void fillMenu(QMenu *menu, const std::vector<ControlItem> &items, const std::function<void(CardControl)> &perform)
{
	for (const auto &item : items) {
		if (item.kind == ControlItem::Kind::divider) {
			menu->addSeparator();
			continue;
		}
		if (item.kind != ControlItem::Kind::control)
			continue;
		QAction *a = menu->addAction(qstr(item.title));
		a->setObjectName(objectNameFor(item.title));
		a->setEnabled(item.enabled);
		const auto control = item.control;
		QObject::connect(a, &QAction::triggered, menu, [perform, control] { perform(control); });
	}
}

// Hang Up's text in red in every state. A palette, not a style sheet: a
// style sheet gives each button its own style, polished anew, which a burst
// of ringing cards pays for three times per card.
void paintHangUpRed(QPushButton *button)
{
	QPalette p = button->palette();
	const QColor red(0xe1, 0x5e, 0x54);
	for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
		p.setColor(role, red);
	button->setPalette(p);
}

// Used when the items do not fit the fixed slots. Its buttons are bound to the controls given here
// and cannot be updated in place, so ActionRow::fill replaces the whole row on the next change.
// The row comes back without a parent, and the caller must give it one.
QWidget *buildRow(const std::vector<ControlItem> &items, const std::function<void(CardControl)> &perform)
{
	auto *row = new QWidget;
	auto *layout = new QHBoxLayout(row);
	layout->setContentsMargins(0, 0, 0, 0);
	layout->setSpacing(12);
	for (const auto &item : items) {
		switch (item.kind) {
		case ControlItem::Kind::spacer:
			layout->addStretch();
			break;
		case ControlItem::Kind::divider:
			break;
		case ControlItem::Kind::menu: {
			auto *button = new QToolButton;
			button->setText(qstr(item.title));
			button->setObjectName(objectNameFor(item.title));
			button->setIcon(symbolIcon("ellipsis.circle"));
			button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
			button->setPopupMode(QToolButton::InstantPopup);
			auto *menu = new QMenu(button);
			fillMenu(menu, item.items, perform);
			button->setMenu(menu);
			layout->addWidget(button);
			break;
		}
		case ControlItem::Kind::control: {
			auto *button = new QPushButton(qstr(item.title));
			button->setObjectName(objectNameFor(item.title));
			button->setEnabled(item.enabled);
			if (item.control == CardControl::hangUp)
				paintHangUpRed(button);
			const auto control = item.control;
			QObject::connect(button, &QPushButton::clicked, row, [perform, control] { perform(control); });
			layout->addWidget(button);
			break;
		}
		}
	}
	return row;
}

// The font is scaled from the label's own size, so a 10 point label gives 8.5 point text. With
// text interaction off, the label ignores mouse presses and they reach the widget behind it, which
// lets a click on the number focus the call.
QLabel *monoLine(const std::string &text)
{
	auto *l = new QLabel(qstr(text));
	QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
	f.setPointSizeF(l->font().pointSizeF() * 0.85);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	l->setToolTip(qstr(text));
	l->setTextInteractionFlags(Qt::NoTextInteraction);
	return l;
}

// Elides in the middle or at the end, re-eliding when resized.
class TitleLabel final : public QLabel {
public:
	TitleLabel(const std::string &text, bool middle)
	    : full_(qstr(text)), mode_(middle ? Qt::ElideMiddle : Qt::ElideRight)
	{
		QFont f = font();
		f.setBold(true);
		setFont(f);
		setToolTip(full_);
		setMinimumWidth(40);
		// Ignored lets the layout give the title any width down to the 40 pixel minimum, whatever
		// the size hint says; resizeEvent then elides the text to match.
		setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
		setText(full_);
	}
	// The width comes from the full text, not from text(), which may already be elided. Measuring
	// the elided text would stop the title from asking for its room back, and withUnverifiedMark
	// uses this width as the label's maximum.
	QSize sizeHint() const override
	{
		// Measured once per font: every layout pass of the list asks again.
		if (!hint_.isValid())
			hint_ = {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
		return hint_;
	}

protected:
	void resizeEvent(QResizeEvent *) override { setText(fontMetrics().elidedText(full_, mode_, width())); }
	void changeEvent(QEvent *e) override
	{
		// A new font or style makes the cached measure wrong; an invalid size makes the next
		// sizeHint measure again.
		if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)
			hint_ = QSize();
		QLabel::changeEvent(e);
	}

private:
	// The untouched title. The label's own text is replaced by an elided form on each resize, so
	// eliding must start from here.
	QString full_;
	Qt::TextElideMode mode_;
	mutable QSize hint_;
};

// The card as one accessible element with its label, hint and named actions.
class CallCardAccessible final : public QAccessibleWidget {
public:
	explicit CallCardAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Grouping) {}
	// The cast holds because cardFactory creates this interface only for objects matched by the
	// CallCard class name.
	CallCard *card() const { return static_cast<CallCard *>(widget()); }
	QString text(QAccessible::Text t) const override
	{
		if (t == QAccessible::Name)
			return qstr(card()->look().accessibilityLabel);
		if (t == QAccessible::Description)
			return QString::fromUtf8(kCallCardHint);
		return QAccessibleWidget::text(t);
	}
	QStringList actionNames() const override
	{
		QStringList names;
		for (const auto &a : card()->accessibilityActionItems())
			names << qstr(a.title);
		return names;
	}
	// Names are matched against the same list that actionNames reads, and the first equal title
	// wins. The index found is the one performAccessibilityAction expects; an unknown name does
	// nothing.
	void doAction(const QString &name) override
	{
		const auto &items = card()->accessibilityActionItems();
		for (std::size_t i = 0; i < items.size(); ++i)
			if (qstr(items[i].title) == name) {
				card()->performAccessibilityAction(int(i));
				return;
			}
	}
};

// The duration text: left out of the accessible tree.
class HiddenFromAccessibility final : public QAccessibleWidget {
public:
	explicit HiddenFromAccessibility(QWidget *w) : QAccessibleWidget(w, QAccessible::NoRole) {}
	// Marked invisible because the button around the duration text carries the accessible name and
	// description, and pressing it announces the time.
	QAccessible::State state() const override
	{
		QAccessible::State s = QAccessibleWidget::state();
		s.invisible = true;
		return s;
	}
	QString text(QAccessible::Text) const override { return {}; }
};

// Qt passes the class name from the meta-object, so these strings must equal the fully qualified
// class names. Renaming or moving a class without changing its string would silently bring back
// Qt's default interface. Returning null leaves the object to other factories.
QAccessibleInterface *cardFactory(const QString &className, QObject *object)
{
	if (!object || !object->isWidgetType())
		return nullptr;
	if (className == QLatin1String("rovuzo::ui::CallCard"))
		return new CallCardAccessible(static_cast<QWidget *>(object));
	if (className == QLatin1String("rovuzo::ui::CallDurationLabel"))
		return new HiddenFromAccessibility(static_cast<QWidget *>(object));
	return nullptr;
}

// Both the card and the duration label call this from their constructors; the static initializer
// registers the factory on the first call only.
void installCardAccessibility()
{
	static bool installed = (QAccessible::installFactory(cardFactory), true);
	(void)installed;
}

// The size hints of rows measured so far, by layout, controls, font and
// style: a row's width follows from its buttons' titles and kinds alone.
QHash<QString, QSize> &measuredRows()
{
	static QHash<QString, QSize> hints;
	return hints;
}

// The separator keeps neighbouring fields from running together, and each item adds one character
// for its kind before its title: kind value 1 with title Hold adds "1Hold". The enabled flag and a
// menu's nested entries are not part of the key. Anything new that changes a row's width must be
// added here, or rows of different widths would share a cached size.
QString measureKey(ActionLayout layout, const std::vector<ControlItem> &items, const QWidget &row)
{
	QString key = QString::number(int(layout)) + QLatin1Char('\x1f') + row.font().key() + QLatin1Char('\x1f') +
		      QString::number(quintptr(row.style()), 16);
	for (const auto &item : items)
		if (item.kind != ControlItem::Kind::divider)
			key += QLatin1Char('\x1f') + QChar(u'0' + int(item.kind)) + qstr(item.title);
	return key;
}

} // namespace

ActionRow::ActionRow(const CardControlInputs &in, std::function<void(CardControl)> perform, QWidget *parent)
    : QWidget(parent), in_(in), perform_(std::move(perform))
{
	setObjectName(QStringLiteral("actionRow"));
	// The rows are placed by hand: a layout would hold the row to the widest
	// layout's width.
	setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

bool ActionRow::hasRow(ActionLayout layout) const
{
	auto it = rows_.find(layout);
	return it != rows_.end() && it->second.widget;
}

// Only rows that already exist are refilled; the others are built from in_ when first needed. That
// is why in_ is replaced before anything else.
void ActionRow::apply(const CardControlInputs &in)
{
	in_ = in;
	for (auto layout : {ActionLayout::full, ActionLayout::medium, ActionLayout::compact})
		if (hasRow(layout))
			fill(layout, actionRow(in_, layout));
	updateGeometry();
	// A row not yet laid out chooses once it is shown at its width.
	if (isVisible())
		choose(width());
}

// Returns the row for a layout, building it from in_ if needed. The shown flag applies only to a
// row built by this call; an existing row keeps its visibility.
ActionRow::Row &ActionRow::made(ActionLayout layout, bool shown)
{
	if (!hasRow(layout)) {
		fill(layout, actionRow(in_, layout));
		rows_[layout].widget->setVisible(shown);
	}
	return rows_[layout];
}

// Tries the cheapest source first: the live row if there is one, then the shared cache, and only
// then a row built to be measured. That row stays in rows_ for later use, and its size serves
// other cards with the same key.
QSize ActionRow::rowHint(ActionLayout layout)
{
	if (hasRow(layout))
		return rows_[layout].widget->sizeHint();
	auto &hints = measuredRows();
	const QString key = measureKey(layout, actionRow(in_, layout), *this);
	if (auto it = hints.constFind(key); it != hints.constEnd())
		return *it;
	const QSize hint = made(layout).widget->sizeHint();
	// A few shapes of row exist; a bound of 256 keeps a changing font from
	// growing it.
	if (hints.size() >= 256)
		hints.clear();
	hints.insert(key, hint);
	return hint;
}

// Has two paths. A slotted row whose new items also fit the slots is changed slot by slot, keeping
// its buttons and their focus; otherwise the row is built anew. The in-place path indexes the
// stored items by the new slot numbers, so itemsOnSlots must give a layout the same number of
// slots each time.
void ActionRow::fill(ActionLayout layout, const std::vector<ControlItem> &items)
{
	Row &row = rows_[layout];
	auto placed = itemsOnSlots(items, layout);
	if (row.widget && row.slotted && placed) {
		bool changed = false;
		for (std::size_t i = 0; i < placed->size(); ++i) {
			if ((*placed)[i] == row.items[i])
				continue;
			changed = true;
			if ((*placed)[i])
				place(layout, i, *(*placed)[i]);
			else if (row.slotWidgets[i]) {
				row.slotWidgets[i]->hide();
				// Clearing the name keeps a lookup by object name from finding the hidden button
				// as if its action were still offered.
				row.slotWidgets[i]->setObjectName(QString());
			}
			// Stored only after place has run, because place compares the slot's previous item
			// with the new one to decide whether a menu must be refilled.
			row.items[i] = (*placed)[i];
		}
		// Drops the layout's cached size, so the next sizeHint reflects the changed titles and
		// hidden buttons.
		if (changed)
			row.widget->layout()->invalidate();
		return;
	}
	// A row built whole: on slots when it fits them, else as it comes.
	const bool visible = row.widget ? row.widget->isVisibleTo(this) : false;
	if (row.widget) {
		row.widget->hide();
		// Deleted later rather than at once, since a click on one of this row's own buttons may
		// have led here and its signal must finish first.
		row.widget->deleteLater();
	}
	row = Row{};
	++rowsBuilt_;
	if (placed) {
		row.widget = new QWidget;
		auto *box = new QHBoxLayout(row.widget);
		box->setContentsMargins(0, 0, 0, 0);
		box->setSpacing(12);
		row.slotted = true;
		row.slotWidgets.assign(placed->size(), nullptr);
		row.made.assign(placed->size(), false);
		row.items.assign(placed->size(), std::nullopt);
		for (std::size_t i = 0; i < placed->size(); ++i)
			if ((*placed)[i]) {
				place(layout, i, *(*placed)[i]);
				row.items[i] = (*placed)[i];
			}
	} else {
		row.widget = buildRow(items, perform_);
	}
	row.widget->setObjectName(layout == ActionLayout::full     ? QStringLiteral("full")
				  : layout == ActionLayout::medium ? QStringLiteral("medium")
								   : QStringLiteral("compact"));
	// setParent hides a widget, so the visibility saved from the old row is applied afterwards. A
	// row with no predecessor stays hidden until made or choose shows it.
	row.widget->setParent(this);
	row.widget->setVisible(visible);
}

// The first call for a slot creates its layout entry; later calls only update it. The later casts
// go by the new item's kind, so a slot must hold the same kind for the life of the row. The red
// Hang Up text is likewise set only on creation.
void ActionRow::place(ActionLayout layout, std::size_t slot, const ControlItem &item)
{
	Row &row = rows_[layout];
	auto *box = static_cast<QHBoxLayout *>(row.widget->layout());
	if (!row.made[slot]) {
		// Each made slot owns exactly one layout entry, so the position is the number of made
		// slots before this one. With slots 0 and 3 made, slot 2 gets position 1 and lands between
		// them. Hidden buttons still count, because they stay in the layout.
		int at = 0;
		for (std::size_t i = 0; i < slot; ++i)
			at += row.made[i] ? 1 : 0;
		row.made[slot] = true;
		QWidget *made = nullptr;
		switch (item.kind) {
		case ControlItem::Kind::spacer:
		case ControlItem::Kind::divider:
			// A stretch has no widget, so slotWidgets stays null here and later calls for this
			// slot return early.
			box->insertStretch(at);
			return;
		case ControlItem::Kind::menu: {
			auto *button = new QToolButton;
			button->setIcon(symbolIcon("ellipsis.circle"));
			button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
			button->setPopupMode(QToolButton::InstantPopup);
			button->setMenu(new QMenu(button));
			made = button;
			break;
		}
		case ControlItem::Kind::control: {
			auto *button = new QPushButton;
			if (item.control == CardControl::hangUp)
				paintHangUpRed(button);
			// The slot's current control, whichever it is by the click.
			connect(button, &QPushButton::clicked, row.widget, [this, layout, slot] {
				const auto &now = rows_[layout].items[slot];
				if (now && perform_)
					perform_(now->control);
			});
			made = button;
			break;
		}
		}
		// Insertion comes before the tab order, because it gives the button its parent and
		// setTabOrder needs both widgets in the same window.
		box->insertWidget(at, made);
		row.slotWidgets[slot] = made;
		// Keyboard focus goes through the slots in their order.
		for (std::size_t i = slot; i-- > 0;)
			if (row.slotWidgets[i]) {
				QWidget::setTabOrder(row.slotWidgets[i], made);
				break;
			}
	}
	QWidget *w = row.slotWidgets[slot];
	if (!w)
		return;
	const QString title = qstr(item.title);
	const QString name = objectNameFor(item.title);
	if (w->objectName() != name)
		w->setObjectName(name);
	if (item.kind == ControlItem::Kind::menu) {
		auto *button = static_cast<QToolButton *>(w);
		if (button->text() != title)
			button->setText(title);
		// Still the item from the previous fill, or empty on the first one. An unchanged menu is
		// left alone, so an update does not clear it while it may be open.
		const auto &shown = rows_[layout].items[slot];
		if (!shown || shown->items != item.items) {
			button->menu()->clear();
			fillMenu(button->menu(), item.items, perform_);
		}
	} else {
		auto *button = static_cast<QPushButton *>(w);
		if (button->text() != title)
			button->setText(title);
		button->setEnabled(item.enabled);
	}
	if (w->isHidden())
		w->setVisible(true);
}

// The hints make rows not yet made, hence the casts.
QSize ActionRow::sizeHint() const
{
	return const_cast<ActionRow *>(this)->rowHint(ActionLayout::full);
}

// The width may shrink to the compact row, while the height stays that of the full row, so
// switching layouts does not change the minimum height.
QSize ActionRow::minimumSizeHint() const
{
	auto *self = const_cast<ActionRow *>(this);
	return {self->rowHint(ActionLayout::compact).width(), self->rowHint(ActionLayout::full).height()};
}

void ActionRow::resizeEvent(QResizeEvent *e)
{
	QWidget::resizeEvent(e);
	choose(width());
}

// apply does not choose a layout while the row is hidden, so the choice is made here with the
// current items and width.
void ActionRow::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	choose(width());
}

// Takes the first of full and medium whose hint fits, with compact as the fallback even when it is
// too wide. If full needs 420 and medium 300, a width of 350 picks medium and 200 picks compact.
// The other rows are hidden but kept, so widening again needs no rebuild.
void ActionRow::choose(int width)
{
	ActionLayout pick = ActionLayout::compact;
	for (auto layout : {ActionLayout::full, ActionLayout::medium})
		if (rowHint(layout).width() <= width) {
			pick = layout;
			break;
		}
	shown_ = pick;
	Row &shown = made(pick, true);
	for (auto &[layout, row] : rows_)
		if (row.widget && layout != pick && !row.widget->isHidden())
			row.widget->hide();
	shown.widget->setGeometry(0, 0, width, height());
	if (shown.widget->isHidden())
		shown.widget->show();
}

CallDurationLabel::CallDurationLabel(std::optional<WallTime> startedAt, QWidget *parent)
    : QWidget(parent), startedAt_(startedAt), timer_(new QTimer(this))
{
	installCardAccessibility();
	setObjectName(QStringLiteral("duration"));
	setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
	// Lets clicks pass through to the button around this label, which announces the duration.
	setAttribute(Qt::WA_TransparentForMouseEvents);
	connect(timer_, &QTimer::timeout, this, &CallDurationLabel::tick);
	tick();
}

QString CallDurationLabel::text(std::optional<WallTime> startedAt, WallTime now)
{
	return QString::fromStdString(callDurationText(startedAt, now));
}

// An equal start time returns early, so repeated updates do not restart the one-second interval. A
// change refreshes the text at once instead of waiting for the next timeout.
void CallDurationLabel::setStartedAt(std::optional<WallTime> startedAt)
{
	if (startedAt == startedAt_)
		return;
	startedAt_ = startedAt;
	tick();
	restartTimer();
}

bool CallDurationLabel::isTicking() const
{
	return timer_->isActive();
}

QSize CallDurationLabel::sizeHint() const
{
	// Room for four digits of minutes, so the width never changes.
	const QFontMetrics m(font());
	return {m.horizontalAdvance(QStringLiteral("0000:00")), m.height()};
}

void CallDurationLabel::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	restartTimer();
}

void CallDurationLabel::hideEvent(QHideEvent *e)
{
	QWidget::hideEvent(e);
	timer_->stop();
}

void CallDurationLabel::paintEvent(QPaintEvent *)
{
	QPainter p(this);
	p.setPen(palette().color(QPalette::PlaceholderText));
	p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, displayed_);
}

// The timer runs only for a visible label with a start time, so hidden cards and calls without a
// start time cause no wakeups. Stopping first covers a start time that has been cleared.
void CallDurationLabel::restartTimer()
{
	timer_->stop();
	if (startedAt_ && isVisible())
		timer_->start(1000);
}

// Repaints only when the formatted text differs from the text on screen.
void CallDurationLabel::tick()
{
	QString t = text(startedAt_, std::chrono::system_clock::now());
	if (t == displayed_)
		return;
	displayed_ = std::move(t);
	update();
}

StatusChip *makeUnverifiedMark(const CallerIdentityMark &mark, QWidget *parent)
{
	auto *chip = new StatusChip(
		{mark.text, Tone::warning, std::string("exclamationmark.triangle.fill")}, false, true, parent);
	chip->setObjectName(QStringLiteral("unverifiedMark"));
	chip->setAccessibleDescription(qstr(mark.description));
	chip->setToolTip(qstr(mark.description));
	return chip;
}

// Returns the widget to place in the layout: the line itself without a mark, or a new row that
// takes ownership of the line and the mark. Callers must add the returned widget, not the line.
QWidget *withUnverifiedMark(QWidget *line, const std::optional<CallerIdentityMark> &mark)
{
	if (!mark)
		return line;
	auto *row = new QWidget;
	auto *layout = new QHBoxLayout(row);
	layout->setContentsMargins(0, 0, 0, 0);
	layout->setSpacing(8);
	// The line keeps to its text's width, so the mark sits right after it.
	line->setMaximumWidth(line->sizeHint().width());
	layout->addWidget(line, 1, Qt::AlignVCenter);
	layout->addWidget(makeUnverifiedMark(*mark), 0, Qt::AlignVCenter);
	layout->addStretch();
	return row;
}

CallCard::CallCard(const ActiveCall &call, const CallListInputs &in, const CardHandlers &handlers, QWidget *parent)
    : QWidget(parent), key_(callCardRenderKey(call, in)),
      look_(callCardLook(call, in)), controls_{call, false, false, false, {}, {}}, handlers_(handlers),
      startedAt_(call.startedAt)
{
	installCardAccessibility();
	setObjectName(QStringLiteral("callCard:%1").arg(call.id()));
	setFocusPolicy(Qt::ClickFocus);
	setAttribute(Qt::WA_Hover);
	// These come from key_ rather than being worked out again, so the controls agree with the key
	// that refresh later compares. The accessibility actions are derived next and need the
	// finished controls.
	controls_.inConference = key_.isInConference;
	controls_.canMerge = key_.canMerge;
	controls_.attendedTransferEnabled = key_.attendedTransferEnabled;
	controls_.muteAllTitle = key_.muteControlLabel;
	controls_.defaultCaptureMode = in.sipCaptureDefaultContentMode;
	a11yActions_ = accessibilityActions(controls_);

	auto *col = column_ = new QVBoxLayout(this);
	col->setContentsMargins(12, 12, 12, 12);
	col->setSpacing(10);

	auto *header = new QHBoxLayout;
	header->setSpacing(12);
	auto *titleCol = new QVBoxLayout;
	titleCol->setSpacing(4);
	auto *title = new TitleLabel(look_.title, look_.titleTruncatesInMiddle);
	title->setObjectName(QStringLiteral("title"));
	// The mark appears once, beside either the title or the number. The title gets nothing when
	// the mark belongs to the number line.
	const bool markBesideNumber = look_.unverifiedMark && look_.unverifiedMark->besideNumberLine;
	titleCol->addWidget(withUnverifiedMark(title, markBesideNumber ? std::nullopt : look_.unverifiedMark));
	chipRow_ = new QHBoxLayout;
	chipRow_->setSpacing(8);
	for (const auto &chip : look_.chips) {
		chips_.push_back(new StatusChip(chip));
		chipRow_->addWidget(chips_.back());
	}
	chipRow_->addStretch();
	titleCol->addLayout(chipRow_);
	header->addLayout(titleCol, 1);
	auto *duration = new QPushButton;
	duration->setObjectName(QStringLiteral("durationButton"));
	duration->setFlat(true);
	duration->setAccessibleName(QStringLiteral("Call duration"));
	duration->setAccessibleDescription(QStringLiteral("Press to hear the current connected time."));
	auto *durationLayout = new QHBoxLayout(duration);
	durationLayout->setContentsMargins(4, 0, 4, 0);
	duration_ = new CallDurationLabel(call.startedAt);
	durationLayout->addWidget(duration_);
	duration->setMinimumWidth(64);
	// Reads startedAt_ at the time of the click, so a start time set later by apply is the one
	// announced.
	connect(duration, &QPushButton::clicked, this, [this] {
		if (handlers_.announceDuration)
			handlers_.announceDuration(startedAt_);
	});
	header->addWidget(duration, 0, Qt::AlignTop);
	col->addLayout(header);

	if (look_.numberLine) {
		auto *l = monoLine(*look_.numberLine);
		l->setObjectName(QStringLiteral("number"));
		col->addWidget(withUnverifiedMark(l, markBesideNumber ? look_.unverifiedMark : std::nullopt));
	}
	if (look_.addressLine) {
		auto *l = monoLine(*look_.addressLine);
		l->setObjectName(QStringLiteral("address"));
		col->addWidget(l);
	}
	showTransferLine();
	if (look_.showsActions)
		showActions(call.id());
	setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// For changes that only affect painting: the controls, child widgets and accessibility actions
// stay as they were. A difference that touches any of those has to go through apply.
void CallCard::restyle(const CallCardRenderKey &key, const CallCardLook &look)
{
	key_ = key;
	look_ = look;
	update();
}

void CallCard::apply(
	const ActiveCall &call, const CallListInputs &in, const CallCardRenderKey &key, const CallCardLook &look)
{
	// Both comparisons need the old look, so they must run before look_ is overwritten.
	const bool ringMoved = look.focused != look_.focused;
	const bool labelChanged = look.accessibilityLabel != look_.accessibilityLabel;
	key_ = key;
	look_ = look;
	controls_ = {call, key_.isInConference, key_.canMerge, key_.attendedTransferEnabled, key_.muteControlLabel,
		in.sipCaptureDefaultContentMode};
	a11yActions_ = accessibilityActions(controls_);
	startedAt_ = call.startedAt;
	showChips();
	duration_->setStartedAt(call.startedAt);
	showTransferLine();
	if (look_.showsActions)
		showActions(call.id());
	else if (actions_ && !actions_->isHidden())
		actions_->hide();
	if (labelChanged) {
		// Sent after look_ is replaced, because assistive tools respond by asking for the name,
		// which CallCardAccessible reads from look_.
		QAccessibleEvent event(this, QAccessible::NameChanged);
		QAccessible::updateAccessibility(&event);
	}
	if (ringMoved)
		update();
}

// Reuses chips by position and hides the surplus instead of deleting it. Going from one chip to
// three inserts two at positions 1 and 2, ahead of the trailing stretch; going back to one hides
// those two for the next growth.
void CallCard::showChips()
{
	const auto &chips = look_.chips;
	for (std::size_t i = 0; i < chips.size(); ++i) {
		if (i == chips_.size()) {
			chips_.push_back(new StatusChip(chips[i]));
			chipRow_->insertWidget(int(i), chips_.back());
		}
		chips_[i]->setLook(chips[i]);
		if (chips_[i]->isHidden())
			chips_[i]->setVisible(true);
	}
	for (std::size_t i = chips.size(); i < chips_.size(); ++i)
		if (!chips_[i]->isHidden())
			chips_[i]->hide();
}

// The label is created the first time a transfer line is needed and afterwards only hidden or
// shown. The constructor calls this before showActions, so the line can simply go at the end
// there.
void CallCard::showTransferLine()
{
	if (!look_.transferLine) {
		if (transfer_ && !transfer_->isHidden())
			transfer_->hide();
		return;
	}
	if (!transfer_) {
		transfer_ = new QLabel;
		transfer_->setObjectName(QStringLiteral("transfer"));
		transfer_->setForegroundRole(QPalette::PlaceholderText);
		// Above the action row, which stays last.
		const int at = actions_ ? column_->indexOf(actions_) : column_->count();
		column_->insertWidget(at, transfer_);
	}
	const QString text = qstr(*look_.transferLine);
	if (transfer_->text() != text)
		transfer_->setText(text);
	if (transfer_->isHidden())
		transfer_->setVisible(true);
}

// Creates the row on first use and updates it afterwards. The call id is captured once, which
// holds because refresh only reuses a card for a call with the same id.
void CallCard::showActions(int callId)
{
	if (!actions_) {
		actions_ = new ActionRow(controls_, [this, callId](CardControl c) {
			if (handlers_.perform)
				handlers_.perform(callId, c);
		});
		column_->addWidget(actions_);
		actions_->setVisible(true);
		return;
	}
	actions_->apply(controls_);
	if (actions_->isHidden())
		actions_->setVisible(true);
}

// The index refers to a11yActions_, which is rebuilt with the controls; an index outside it is
// ignored. Focus, duration and hang up have handlers of their own, and other controls go through
// the general perform handler.
void CallCard::performAccessibilityAction(int index)
{
	if (index < 0 || std::size_t(index) >= a11yActions_.size())
		return;
	const auto &item = a11yActions_[std::size_t(index)];
	switch (item.control) {
	case CardControl::focusCall:
		if (handlers_.focusCall)
			handlers_.focusCall(key_.id, false);
		return;
	case CardControl::readDuration:
		if (handlers_.announceDuration)
			handlers_.announceDuration(startedAt_);
		return;
	case CardControl::hangUp:
		if (handlers_.endCall)
			handlers_.endCall(key_.id);
		return;
	default:
		if (handlers_.perform)
			handlers_.perform(key_.id, item.control);
	}
}

// The actions hold copies of the handlers and the id, so a pick does not read the card's state.
// The menu is still a child of the card and is deleted with it.
std::unique_ptr<QMenu> CallCard::makeContextMenu()
{
	auto menu = std::make_unique<QMenu>(this);
	menu->setObjectName(QStringLiteral("callContextMenu"));
	const int id = key_.id;
	auto handlers = handlers_;
	fillMenu(menu.get(), contextMenu(controls_), [handlers, id](CardControl c) {
		if (handlers.perform)
			handlers.perform(id, c);
	});
	return menu;
}

void CallCard::paintEvent(QPaintEvent *e)
{
	QPainter p(this);
	Rgba fill = look_.focused ? palette::accent().withAlpha(0.08) : palette::panelFill();
	Rgba stroke = look_.focused ? palette::accent().withAlpha(0.5) : palette::panelStroke();
	double width = look_.focused ? 1.6 : 1;
	// A pen straddles its path, so the rectangle is inset by half the stroke: 0.8 on each side for
	// the 1.6 wide focused ring. Without this the outer half would be clipped at the widget's
	// edge.
	QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
	paintRoundedRect(p, r, kSurfaceCornerRadius, toQColor(fill), QPen(toQColor(stroke), width), e->rect());
}

void CallCard::mousePressEvent(QMouseEvent *e)
{
	if (e->button() == Qt::LeftButton && handlers_.focusCall)
		handlers_.focusCall(key_.id, true);
	QWidget::mousePressEvent(e);
}

void CallCard::contextMenuEvent(QContextMenuEvent *e)
{
	// Not exec(): the call can end while the menu is open, and the card and
	// its menu go with it.
	QMenu *menu = makeContextMenu().release();
	// The menu has left its unique_ptr, so closing must delete it; otherwise each right click
	// would leave a menu behind until the card goes.
	menu->setAttribute(Qt::WA_DeleteOnClose);
	menu->popup(e->globalPos());
}

// Qt uses OtherFocusReason for a plain setFocus() call, so focus moved that way by code does not
// change the focused call.
void CallCard::focusInEvent(QFocusEvent *e)
{
	QWidget::focusInEvent(e);
	if (handlers_.focusCall && e->reason() != Qt::OtherFocusReason)
		handlers_.focusCall(key_.id, false);
}

// Built once from the outcome and not updated; CallListView replaces the view when the outcomes
// change. The dismiss callback must be callable, since the button invokes it directly.
OutcomeCardView::OutcomeCardView(const CallOutcomeCard &card, std::function<void()> dismiss, QWidget *parent)
    : Panel(kSurfaceCornerRadius, parent)
{
	setColors({1, 1, 1, 0.05}, {1, 1, 1, 0.08}, 1);
	auto look = outcomeCardLook(card);
	setObjectName(QStringLiteral("outcomeCard:%1").arg(card.callId));
	setAccessibleName(qstr(look.accessibilityLabel));
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(12, 12, 12, 12);
	col->setSpacing(10);
	auto *top = new QHBoxLayout;
	auto *title = new TitleLabel(look.title, look.titleTruncatesInMiddle);
	title->setObjectName(QStringLiteral("title"));
	top->addWidget(title, 1);
	auto *label = new QLabel(qstr(look.label));
	label->setObjectName(QStringLiteral("label"));
	label->setForegroundRole(QPalette::PlaceholderText);
	top->addWidget(label);
	col->addLayout(top);
	if (look.numberLine)
		col->addWidget(monoLine(*look.numberLine));
	if (look.addressLine)
		col->addWidget(monoLine(*look.addressLine));
	if (look.detail) {
		auto *d = new QLabel(qstr(*look.detail));
		d->setForegroundRole(QPalette::PlaceholderText);
		d->setWordWrap(true);
		col->addWidget(d);
	}
	auto *bottom = new QHBoxLayout;
	bottom->addStretch();
	auto *button = new QPushButton(QStringLiteral("Dismiss"));
	button->setObjectName(QStringLiteral("dismiss"));
	button->setFlat(true);
	connect(button, &QPushButton::clicked, this, [dismiss] { dismiss(); });
	bottom->addWidget(button);
	col->addLayout(bottom);
	setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

CallListView::CallListView(CardHandlers handlers, QWidget *parent) : QWidget(parent), handlers_(std::move(handlers))
{
	setObjectName(QStringLiteral("calls"));
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(8);
	col->addWidget(new SectionTitle(std::nullopt, "Calls", std::nullopt, HeadingLevel::section));
	empty_ = makeCompactEmptyState(QStringLiteral("No calls"), std::nullopt, "phone");
	empty_->setObjectName(QStringLiteral("callsEmpty"));
	col->addWidget(empty_);
	// A separate layout for cards only, so that index i in it is the i-th card. The heading and
	// the empty text stay outside, and the placing loop in refresh depends on that.
	list_ = new QVBoxLayout;
	list_->setSpacing(8);
	col->addLayout(list_);
}

// Brings the cards in line with the given calls and outcomes in this order: match or build call
// cards, retire leftovers, rebuild outcomes if they changed, fix positions, then show the new
// widgets. New cards stay hidden until that last step, so they are all laid out together.
void CallListView::refresh(
	const CallListInputs &in, const std::vector<CallOutcomeCard> &outcomes, std::function<void(int)> dismissOutcome)
{
	std::vector<QPointer<CallCard>> next;
	std::vector<QWidget *> fresh;
	std::map<int, CallCard *> old;
	for (const auto &c : cards_)
		if (c)
			old[c->callId()] = c;
	for (const auto &call : in.calls) {
		auto it = old.find(call.id());
		if (it != old.end()) {
			CallCard *shown = it->second;
			const auto key = callCardRenderKey(call, in);
			CardRedraw redraw = CardRedraw::keep;
			CallCardLook look;
			// With equal keys the look is not computed at all, which makes a refresh without
			// changes cheap.
			if (!(key == shown->key())) {
				look = callCardLook(call, in);
				redraw = cardRedraw(shown->key(), shown->look(), key, look);
			}
			if (redraw != CardRedraw::rebuild) {
				if (redraw == CardRedraw::restyle)
					shown->restyle(key, look);
				if (redraw == CardRedraw::update) {
					shown->apply(call, in, key, look);
					++updated_;
				}
				next.emplace_back(shown);
				// Taking a reused card out of the map leaves only ended cards and those to be
				// rebuilt, and the loop below retires whatever remains.
				old.erase(it);
				continue;
			}
		}
		auto *card = new CallCard(call, in, handlers_, this);
		++built_;
		next.emplace_back(card);
		fresh.push_back(card);
	}
	// Replaced and ended cards go once the current event is handled, since a
	// click on one of them may be what changed the list.
	for (auto &[id, card] : old) {
		list_->removeWidget(card);
		card->hide();
		card->deleteLater();
	}
	cards_ = std::move(next);

	// Outcome cards are replaced as a set. While the outcomes stay equal, the existing views keep
	// the dismiss callback from the refresh that built them, so that callback must stay valid
	// across later refreshes.
	if (outcomes != shownOutcomes_) {
		for (auto &w : outcomes_)
			if (w) {
				list_->removeWidget(w);
				w->hide();
				w->deleteLater();
			}
		outcomes_.clear();
		for (const auto &o : outcomes) {
			const int id = int(o.callId);
			auto *view = new OutcomeCardView(
				o, [dismissOutcome, id] { dismissOutcome(id); }, this);
			outcomes_.emplace_back(view);
			fresh.push_back(view);
		}
		shownOutcomes_ = outcomes;
	}

	// Live cards, then outcome cards; a card already in its place stays.
	std::vector<QWidget *> order;
	for (auto &c : cards_)
		order.push_back(c);
	for (auto &w : outcomes_)
		if (w)
			order.push_back(w);
	// Moves only widgets that are out of place. If B and C are shown and N comes first, N is
	// inserted at 0 and the other two already match at 1 and 2, so there is one layout change.
	// Removing a widget before inserting it again keeps it from having two entries.
	for (int i = 0; i < int(order.size()); ++i) {
		QLayoutItem *item = list_->itemAt(i);
		if (item && item->widget() == order[std::size_t(i)])
			continue;
		if (list_->indexOf(order[std::size_t(i)]) >= 0)
			list_->removeWidget(order[std::size_t(i)]);
		list_->insertWidget(i, order[std::size_t(i)]);
		++layoutChanges_;
	}
	// Showing a widget lays out its parents again: with the layouts of the
	// list and of its parents held, the new cards cost one pass of the list,
	// not one each, and the window is not laid out at its old size (which
	// would squeeze the sections above the list for a pass).
	// Each new card starts at the list's width, so its action row picks the
	// layout it will keep and makes that row alone.
	if (!fresh.empty()) {
		// The list's layout has no margins.
		const int width = this->width();
		std::vector<QLayout *> held;
		// Walks up to and including the window. Only layouts that are enabled now are recorded, so
		// one disabled elsewhere is not switched back on afterwards.
		for (QWidget *w = this; w; w = w->isWindow() ? nullptr : w->parentWidget())
			if (QLayout *l = w->layout(); l && l->isEnabled()) {
				l->setEnabled(false);
				held.push_back(l);
			}
		for (auto *w : fresh) {
			// Before the list has a width, the cards keep their default size and choose a row when
			// they are laid out.
			if (width > 0)
				w->resize(width, w->height());
			w->show();
		}
		for (auto *l : held)
			l->setEnabled(true);
		layout()->activate();
	}
	// The empty text shows only when there are neither calls nor outcomes. The test below is true
	// just when its visibility is wrong: hidden while the list is empty, or shown while it is not.
	const bool empty = in.calls.empty() && outcomes.empty();
	if (empty_->isHidden() == empty)
		empty_->setVisible(empty);
}

// Returns null when no live card has this id. The list keeps ownership, and a later refresh may
// replace the card, so callers should not hold on to the pointer.
CallCard *CallListView::card(int callId) const
{
	for (const auto &c : cards_)
		if (c && c->callId() == callId)
			return c;
	return nullptr;
}

// Gives the cards in call order, skipping entries whose widget has already been destroyed.
std::vector<CallCard *> CallListView::cards() const
{
	std::vector<CallCard *> out;
	for (const auto &c : cards_)
		if (c)
			out.push_back(c);
	return out;
}

} // namespace rovuzo::ui
