/*
 * Shows the contacts window: a sidebar with the source switch, search field and list, beside a
 * pane with the selected contact or an empty state. The contacts live in the store and the mode in
 * the app settings; the window watches both and itself holds the selection, one draft and the
 * unsaved flag. Selecting another contact, switching the mode, adding a contact and closing the
 * window first go through settleUnsavedEdits(), which can refuse. rebuildList() and
 * rebuildDetail() create their side anew from that state, while refreshDetail() does so only when
 * detailBasis() has changed, so that fields in use aren't replaced needlessly. The list's rows are
 * measured and painted by a delegate, without a widget per row.
 */
#include <rovuzo/ui/contacts/contacts_window.h>

#include <rovuzo/ui/design/design_kit.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace rovuzo::ui {

namespace {

// A row: its margins, the avatar, the space between the parts of its first
// line and between its two lines.
constexpr int kRowInsetH = 6, kRowInsetV = 4, kAvatarSize = 26, kPartSpacing = 8, kLineSpacing = 6;
// The narrowest the name gets before the badge is pushed on.
constexpr int kNameMinWidth = 20;

// The real dialogs and file manager behind the ContactsDesktop interface. The window reaches them
// only through that interface, so another implementation can answer in their place.
class SystemContactsDesktop final : public ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *parent, const QString &name) override
	{
		const auto answer = QMessageBox::question(parent, QStringLiteral("Unsaved changes"),
			QStringLiteral("Save the changes to \u201c%1\u201d?").arg(name),
			QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
		if (answer == QMessageBox::Save)
			return UnsavedEditsAnswer::save;
		if (answer == QMessageBox::Discard)
			return UnsavedEditsAnswer::discard;
		// Closing the box without a choice ends here too, so the edits stay.
		return UnsavedEditsAnswer::cancel;
	}
	bool confirmRemove(QWidget *parent, const QString &name) override
	{
		// Cancel is the default button, so a hasty Return removes nothing.
		return QMessageBox::question(parent, QStringLiteral("Remove contact"),
			       QStringLiteral("Remove \u201c%1\u201d from the internal contacts?").arg(name),
			       QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Yes;
	}
	void openFolder(const QString &path) override { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
};

// The contact's initials in a circle of `box`'s width with its source mark.
void paintAvatar(
	QPainter &p, const QRectF &box, const QString &initials, bool internal, QFont font, const QColor &textColor)
{
	// Saved and restored around the drawing, so the shifted origin, pens and font don't leak into
	// the caller's painter.
	p.save();
	p.setRenderHint(QPainter::Antialiasing);
	p.translate(box.topLeft());
	const double size = box.width();
	const QColor accent(55, 174, 162), brand(190, 139, 84);
	// A one pixel pen is centred on the outline. The half pixel inset keeps it inside the box: at
	// size 26 the circle runs from 0.5 to 25.5 and its stroke from 0 to 26.
	const QRectF face(0.5, 0.5, size - 1, size - 1);
	QColor fill = internal ? accent : QColor(255, 255, 255);
	fill.setAlphaF(internal ? 0.18 : 0.06);
	QColor stroke = internal ? accent : QColor(255, 255, 255);
	stroke.setAlphaF(internal ? 0.36 : 0.10);
	p.setBrush(fill);
	p.setPen(QPen(stroke, 1));
	p.drawEllipse(face);
	// The text grows with the circle: size 26 gives 9 pixels, size 44 gives 15, and it never goes
	// below 6.
	font.setPixelSize(std::max(6, int(size * 0.36)));
	font.setWeight(QFont::DemiBold);
	p.setFont(font);
	p.setPen(internal ? accent : textColor);
	p.drawText(face, Qt::AlignCenter, initials);
	// The source mark sits in the lower right corner. At size 26 it is 6.24 across and starts at
	// 19.26.
	const double d = size * 0.24;
	QColor mark = internal ? brand : QColor(255, 255, 255);
	if (!internal)
		mark.setAlphaF(0.18);
	QColor outline(0, 0, 0);
	outline.setAlphaF(0.28);
	p.setBrush(mark);
	p.setPen(QPen(outline, 1));
	p.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
	p.restore();
}

// The avatar of the selected contact's header.
class ContactAvatar final : public QWidget {
public:
	// Copies what it draws from the record, so a changed contact needs a new avatar;
	// rebuildDetail() makes one with each header.
	ContactAvatar(const ContactRecord &c, int size, QWidget *parent = nullptr)
	    : QWidget(parent), initials_(qstr(contactInitials(c.displayName))),
	      internal_(c.source == ContactSourceKind::internalContacts)
	{
		setFixedSize(size, size);
		setAccessibleName({});
	}

protected:
	void paintEvent(QPaintEvent *) override
	{
		QPainter p(this);
		paintAvatar(p, QRectF(rect()), initials_, internal_, font(), palette().color(QPalette::WindowText));
	}

private:
	QString initials_;
	bool internal_;
};

// The caption size of `base`, or of the fixed-pitch font.
QFont captionFont(const QFont &base, bool monospaced = false)
{
	// For the fixed-pitch font, base is not used. The scaling works on the point size, so the font
	// needs one; Qt reports -1 for a font set in pixels.
	QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : base;
	f.setPointSizeF(f.pointSizeF() * 0.85);
	return f;
}

// A small label in the placeholder colour. It has no parent yet, so the caller must put it into a
// layout.
QLabel *secondary(const QString &text, bool monospaced = false)
{
	auto *l = new QLabel(text);
	l->setFont(captionFont(l->font(), monospaced));
	l->setForegroundRole(QPalette::PlaceholderText);
	return l;
}

// Wraps within the width it is given (a word longer than that is cut at
// the edge) instead of widening the pane.
void wrapInWidth(QLabel *label)
{
	QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
	policy.setHeightForWidth(true); // as many lines as the width needs
	label->setSizePolicy(policy);
	label->setMinimumWidth(20);
	label->setWordWrap(true);
}

// Takes any whole number typed; its arrows (and Up, Down, Page Up and Page
// Down) step within 60 to 3600.
class PresenceExpiryField final : public QSpinBox {
public:
	// The range is all of int, so a typed number is taken as it is. The limits apply to stepping
	// alone.
	PresenceExpiryField() { setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()); }
	void stepBy(int steps) override
	{
		// Replaces the base class's stepping, which would add the steps and stop only at the ends
		// of the int range.
		setValue(int(steppedPresenceExpiry(value(), steps)));
		selectAll();
	}

protected:
	// The base class would decide by the range set above and leave both arrows enabled at 3600 or
	// 60. Here the same rule as for stepping decides.
	StepEnabled stepEnabled() const override
	{
		if (isReadOnly() || !isEnabled())
			return StepNone;
		StepEnabled out = StepNone;
		if (presenceExpiryCanStep(value(), 1))
			out |= StepUpEnabled;
		if (presenceExpiryCanStep(value(), -1))
			out |= StepDownEnabled;
		return out;
	}
};

// The position is also the id of the mode's button: 0 is all, 1 the internal contacts, 2 macOS.
// The constructor's loop, the click handler and rebuildList() all rely on this order.
constexpr ContactsMode kModes[] = {ContactsMode::all, ContactsMode::internalContacts, ContactsMode::macOS};

} // namespace

std::shared_ptr<ContactsDesktop> makeSystemContactsDesktop()
{
	return std::make_shared<SystemContactsDesktop>();
}

// Replaces all rows in one reset. The view loses its current row with that, so rebuildList() sets
// it again, and pointers got from entry() are no longer valid.
void ContactListModel::setEntries(std::vector<ContactListEntry> entries)
{
	beginResetModel();
	entries_ = std::move(entries);
	endResetModel();
}

// Null for a row outside the list, including the -1 of an invalid index. The pointer leads into
// entries_ and must not be kept across setEntries().
const ContactListEntry *ContactListModel::entry(int row) const
{
	return row >= 0 && std::size_t(row) < entries_.size() ? &entries_[std::size_t(row)] : nullptr;
}

int ContactListModel::rowOf(const std::string &contactId) const
{
	// Only contact rows can match. The result is -1 when the contact isn't listed, for example
	// because the search leaves it out.
	for (std::size_t i = 0; i < entries_.size(); ++i)
		if (entries_[i].kind == ContactListEntry::Kind::contact && entries_[i].row.id == contactId)
			return int(i);
	return -1;
}

int ContactListModel::rowCount(const QModelIndex &parent) const
{
	// The list is flat: a valid parent is a row, and rows have no children.
	return parent.isValid() ? 0 : int(entries_.size());
}

QVariant ContactListModel::data(const QModelIndex &index, int role) const
{
	const ContactListEntry *e = entry(index.row());
	if (!e)
		return {};
	// Headers and other text rows have a text, and a header also a bold font. They give no IdRole,
	// which is how the window's selection handler tells them from contacts.
	if (e->kind != ContactListEntry::Kind::contact) {
		if (role == Qt::DisplayRole)
			return qstr(e->text);
		if (role == Qt::FontRole && e->kind == ContactListEntry::Kind::header) {
			QFont f;
			f.setBold(true);
			return f;
		}
		return {};
	}
	const ContactRowLook &r = e->row;
	switch (role) {
	case Qt::DisplayRole:
		return qstr(r.name);
	case Qt::AccessibleTextRole:
		return qstr(r.accessibleName);
	case Qt::ToolTipRole:
		// The whole texts that the row may cut.
		return r.detail ? qstr(r.name) + QLatin1Char('\n') + qstr(*r.detail) : qstr(r.name);
	case IdRole:
		return QString::fromStdString(r.id);
	default:
		return {};
	}
}

// Rows that aren't contacts can be neither selected nor enabled, so the keyboard and the mouse
// pass over them.
Qt::ItemFlags ContactListModel::flags(const QModelIndex &index) const
{
	const ContactListEntry *e = entry(index.row());
	if (!e || e->kind != ContactListEntry::Kind::contact)
		return Qt::NoItemFlags;
	return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

namespace {

QFont nameFont(const QFont &base)
{
	QFont f = base;
	f.setBold(true);
	return f;
}

// A detail that can be called is set in the fixed-pitch font. Measuring and painting both take the
// font from here, so they agree.
QFont detailFont(const ContactRowLook &look, const QFont &base)
{
	return captionFont(base, look.detailIsCallTarget);
}

// A line of text as tall as a label of it makes it (at fractional font
// sizes a pixel more than the font's rounded height).
int textLineHeight(const QFont &font)
{
	return QFontMetrics(font).boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft, QStringLiteral("X")).height();
}

// The first line: as tall as the avatar, the name or the badge.
int firstLineHeight(const ContactRowLook &look, const QWidget *context, QSize *badge)
{
	// Without a chip or badge text this stays an invalid size of -1 by -1. Callers test isValid()
	// to see whether there is a badge, and the -1 height loses in the maximum below.
	QSize b;
	if (look.chip) {
		b = StatusChip::sizeFor(*look.chip, false, true, context);
	} else if (look.badgeText) {
		b = QFontMetrics(captionFont(context->font()))
			    .boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft, qstr(*look.badgeText))
			    .size();
	}
	if (badge)
		*badge = b;
	return std::max({kAvatarSize, textLineHeight(nameFont(context->font())), b.height()});
}

// Null for a row that isn't a contact and for an index of another model, such as a proxy. The
// delegate then leaves the row to its base class.
const ContactListEntry *contactEntry(const QModelIndex &index)
{
	const auto *model = qobject_cast<const ContactListModel *>(index.model());
	const ContactListEntry *e = model ? model->entry(index.row()) : nullptr;
	return e && e->kind == ContactListEntry::Kind::contact ? e : nullptr;
}

} // namespace

// Places the parts of a row for painting. In a row 300 wide at x 0, the avatar starts at 6 and the
// name at 40. A badge 60 wide starts at 234, so the name ends at 226. In a row 100 wide the badge
// would start at 34, but it is held at 68 to leave the name its 20 pixels, and runs past the edge.
ContactRowParts contactRowParts(const QRect &row, const ContactRowLook &look, const QWidget *context)
{
	const QRect content = row.adjusted(kRowInsetH, kRowInsetV, -kRowInsetH, -kRowInsetV);
	QSize badge;
	const int line = firstLineHeight(look, context, &badge);
	ContactRowParts parts;
	parts.avatar = QRect(content.left(), content.top() + (line - kAvatarSize) / 2, kAvatarSize, kAvatarSize);
	const int nameLeft = parts.avatar.right() + 1 + kPartSpacing;
	// QRect::right() is the last pixel inside, so one is added to get the edge behind it.
	int nameRight = content.right() + 1;
	if (badge.isValid()) {
		// The badge keeps its width; the name gives way down to its least.
		const int left = std::max(nameLeft + kNameMinWidth + kPartSpacing, content.right() + 1 - badge.width());
		if (look.chip)
			parts.badge =
				QRect(left, content.top() + (line - badge.height()) / 2, badge.width(), badge.height());
		else
			parts.badge = QRect(left, content.top(), badge.width(), line);
		nameRight = left - kPartSpacing;
	}
	// In a very narrow row the edges can cross; the width then becomes 0 instead of negative.
	parts.name = QRect(nameLeft, content.top(), std::max(0, nameRight - nameLeft), line);
	if (look.detail)
		parts.detail = QRect(content.left(), content.top() + line + kLineSpacing, content.width(),
			textLineHeight(detailFont(look, context->font())));
	return parts;
}

// Gives the least size a contact row needs and remembers it, because a view asks for many rows
// that differ only in their name.
QSize ContactRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
	const ContactListEntry *e = contactEntry(index);
	if (!e || !option.widget)
		return QStyledItemDelegate::sizeHint(option, index);
	const ContactRowLook &look = e->row;
	const QWidget *context = option.widget;
	// The remembered sizes hold for one font, so a change of font throws them away.
	if (context->font() != hintFont_) {
		hintFont_ = context->font();
		hints_.clear();
	}
	// Holds what the size depends on: the chip's text and symbol, the badge text and the kind of
	// detail. A chip "Online" with a symbol and a plain detail give "Online+||1". The name is
	// missing on purpose, as it counts with its minimum width only.
	const QString key =
		QStringLiteral("%1|%2|%3")
			.arg(look.chip ? qstr(look.chip->text) + (look.chip->symbol ? QStringLiteral("+") : QString())
				       : QString())
			.arg(look.badgeText ? qstr(*look.badgeText) : QString())
			.arg(look.detail ? (look.detailIsCallTarget ? 2 : 1) : 0);
	if (const auto it = hints_.find(key); it != hints_.end())
		return it->second;
	QSize badge;
	// With a first line of 26 and a detail line of 14, the height is 8 + 26 + 6 + 14 = 54.
	int height = 2 * kRowInsetV + firstLineHeight(look, context, &badge);
	if (look.detail)
		height += kLineSpacing + textLineHeight(detailFont(look, context->font()));
	// Both insets, the avatar, a space and the narrowest name make 12 + 26 + 8 + 20 = 66. A badge
	// 60 wide raises that to 134.
	int width = 2 * kRowInsetH + kAvatarSize + kPartSpacing + kNameMinWidth;
	if (badge.isValid())
		width += kPartSpacing + badge.width();
	return hints_[key] = QSize(width, height);
}

void ContactRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
	const ContactListEntry *e = contactEntry(index);
	if (!e || !option.widget) {
		QStyledItemDelegate::paint(p, option, index);
		return;
	}
	const ContactRowLook &look = e->row;
	const QWidget *context = option.widget;
	// The item's panel (selection, focus) without text, the row's parts over it.
	QStyleOptionViewItem panel = option;
	// This fills in the row's text from the model, so the text has to be removed after it, or the
	// style would draw the name beneath the delegate's own.
	initStyleOption(&panel, index);
	panel.text.clear();
	panel.features &= ~QStyleOptionViewItem::HasDisplay;
	context->style()->drawControl(QStyle::CE_ItemViewItem, &panel, p, context);

	const ContactRowParts parts = contactRowParts(option.rect, look, context);
	const QColor text = option.palette.color(QPalette::WindowText);
	const QColor secondaryText = option.palette.color(QPalette::PlaceholderText);
	p->save();
	paintAvatar(*p, QRectF(parts.avatar), qstr(look.initials), look.internal, context->font(), text);
	const QFont name = nameFont(context->font());
	p->setFont(name);
	p->setPen(text);
	// Cut to the very width contactRowParts() left for it, so the name can't run into the badge.
	p->drawText(parts.name, Qt::AlignLeft | Qt::AlignVCenter,
		QFontMetrics(name).elidedText(qstr(look.name), Qt::ElideRight, parts.name.width()));
	if (look.chip) {
		StatusChip::paint(*p, parts.badge, *look.chip, false, true, context);
	} else if (look.badgeText) {
		p->setFont(captionFont(context->font()));
		p->setPen(secondaryText);
		p->drawText(parts.badge, Qt::AlignLeft | Qt::AlignVCenter, qstr(*look.badgeText));
	}
	if (look.detail) {
		// A call target is cut in the middle, so its start and its end both stay readable. Other
		// details lose their end.
		const QFont detail = detailFont(look, context->font());
		p->setFont(detail);
		p->setPen(secondaryText);
		p->drawText(parts.detail, Qt::AlignLeft | Qt::AlignVCenter,
			QFontMetrics(detail).elidedText(qstr(*look.detail),
				look.detailIsCallTarget ? Qt::ElideMiddle : Qt::ElideRight, parts.detail.width()));
	}
	p->restore();
}

// Builds the widgets first, then subscribes, then fills both sides. The order matters because the
// watch callbacks rebuild the list and the pane and need those widgets to be there.
ContactsWindow::ContactsWindow(Services services, QWidget *parent) : QWidget(parent), s_(std::move(services))
{
	setWindowTitle(QStringLiteral("Contacts"));
	setMinimumSize(900, 560);
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	outer->setSpacing(0);
	// Why contacts.json did not load, until the window closes.
	fileProblem_ = makeProblemNotice(QStringLiteral("contactsFileProblem"));
	outer->addWidget(fileProblem_);
	auto *split = new QSplitter(Qt::Horizontal);
	outer->addWidget(split, 1);

	auto *sidebar = new QWidget;
	sidebar->setObjectName(QStringLiteral("contactsSidebar"));
	sidebar->setMinimumWidth(260);
	sidebar->setMaximumWidth(420);
	auto *column = new QVBoxLayout(sidebar);
	column->setContentsMargins(12, 12, 12, 12);
	column->setSpacing(10);
	auto *surface = new Surface(Tone::neutral, false, 16);
	auto *stack = surface->contentLayout();
	stack->setSpacing(12);
	auto *title = new QHBoxLayout;
	title->setSpacing(12);
	title->addWidget(
		new SectionTitle(std::nullopt, "Contacts", std::nullopt, HeadingLevel::window), 0, Qt::AlignTop);
	title->addStretch(1);
	title->addWidget(new BrandMarkBadge(30, Tone::accent), 0, Qt::AlignTop);
	stack->addLayout(title);

	auto *modes = new QWidget;
	modes->setObjectName(QStringLiteral("contactsSource"));
	modes->setAccessibleName(QStringLiteral("Contacts source"));
	auto *modeRow = new QHBoxLayout(modes);
	modeRow->setContentsMargins(0, 0, 0, 0);
	modeRow->setSpacing(0);
	modeButtons_ = new QButtonGroup(this);
	for (int i = 0; i < 3; ++i) {
		auto *b = new QToolButton;
		b->setText(QString::fromStdString(contactsModeTitle(kModes[i])));
		b->setCheckable(true);
		b->setObjectName(QStringLiteral("contactsMode%1").arg(i));
		b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
		modeButtons_->addButton(b, i);
		modeRow->addWidget(b);
	}
	// idClicked comes from a user's click alone, so rebuildList() can check a button without
	// starting another mode change.
	connect(modeButtons_, &QButtonGroup::idClicked, this, [this](int id) { setMode(kModes[id]); });
	stack->addWidget(modes);

	search_ = new QLineEdit;
	search_->setObjectName(QStringLiteral("contactsSearch"));
	search_->setPlaceholderText(QStringLiteral("Search"));
	search_->setClearButtonEnabled(true);
	// Filters on each change of the text, including the clear button. The selection stays even if
	// its row is filtered out.
	connect(search_, &QLineEdit::textChanged, this, [this] { rebuildList(); });
	stack->addWidget(search_);

	auto *buttons = new QHBoxLayout;
	auto *add = new QPushButton(QStringLiteral("Add internal"));
	add->setObjectName(QStringLiteral("contactsAdd"));
	add->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
	add->setAutoDefault(false);
	// In the macOS mode a new internal contact would not be listed, so the mode switches along
	// with it. In the other two modes it stays.
	connect(add, &QPushButton::clicked, this,
		[this] { addInternal("ui-add-internal", "ui-add", mode() == ContactsMode::macOS); });
	remove_ = new QPushButton(QStringLiteral("Remove internal"));
	remove_->setObjectName(QStringLiteral("contactsRemove"));
	remove_->setIcon(QIcon::fromTheme(QStringLiteral("list-remove")));
	remove_->setAutoDefault(false);
	connect(remove_, &QPushButton::clicked, this, [this] { removeSelected(); });
	buttons->addWidget(add);
	buttons->addWidget(remove_);
	buttons->addStretch(1);
	stack->addLayout(buttons);
	column->addWidget(surface);

	list_ = new QListView;
	list_->setObjectName(QStringLiteral("contactsList"));
	list_->setAccessibleName(QStringLiteral("Contacts"));
	list_->setSelectionMode(QAbstractItemView::SingleSelection);
	model_ = new ContactListModel(list_);
	list_->setModel(model_);
	list_->setItemDelegate(new ContactRowDelegate(list_));
	// The rows draw their own avatar, chip and texts over the selection.
	useTintedSelection(list_);
	// Lets eventFilter() catch Return on the list.
	list_->installEventFilter(this);
	connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
		[this](const QModelIndex &current) {
			// rebuildList() sets the current row itself; that must not be taken for a choice of
			// the user.
			if (rebuildingList_)
				return;
			const QVariant id = current.data(ContactListModel::IdRole);
			if (!id.isValid())
				return;
			// The view is still handling the change at this point. select() is told so and leaves
			// the list alone, and after a refusal the rebuild that puts the old row back waits for
			// a later turn.
			if (!select(id.toString().toStdString(), true))
				QMetaObject::invokeMethod(
					this, [this] { rebuildList(); }, Qt::QueuedConnection); // the old row again
		});
	column->addWidget(list_, 1);
	split->addWidget(sidebar);

	detail_ = new QScrollArea;
	detail_->setObjectName(QStringLiteral("contactsDetail"));
	detail_->setWidgetResizable(true);
	detail_->setFrameShape(QFrame::NoFrame);
	// With the bar always there, the width for the content doesn't change with its height, and
	// wrapped texts don't break anew when the content grows.
	detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
	split->addWidget(detail_);
	split->setStretchFactor(1, 1);
	split->setSizes({300, 600});

	auto *saveKey = new QShortcut(QKeySequence::Save, this);
	connect(saveKey, &QShortcut::activated, this, [this] {
		// Without unsaved edits the key does nothing, like the disabled Save button.
		if (unsaved_)
			saveDraft("ui-save");
	});

	contactsWatch_ = s_.store->contacts.subscribe([this](const auto &) { storeChanged(); });
	accessWatch_ = s_.store->macOSAccessState.subscribe([this](const auto &) {
		rebuildList();
		refreshDetail();
	});
	presenceWatch_ = s_.store->presenceStateByContactId.subscribe([this](const auto &) { showPresence(); });
	fileProblemWatch_ = s_.store->fileProblem.subscribe(
		[this](const std::optional<std::string> &problem) { showProblemNotice(fileProblem_, problem); });
	showProblemNotice(fileProblem_, s_.store->fileProblem.get());
	// The settings own the mode; this is the one the window currently shows. The two differ while
	// a change made elsewhere waits for an answer about unsaved edits.
	shownMode_ = mode();
	settingsWatch_ = s_.app->settings.subscribe([this](const AppSettings &settings) {
		// Another setting changed. The pane depends on the presence switch, which is part of its
		// basis, so it is rebuilt only if that one changed.
		if (settings.contactsMode == shownMode_) {
			refreshDetail();
			return;
		}
		if (unsaved_) {
			// Asked on a later turn, outside the settings' notification.
			QMetaObject::invokeMethod(
				this, [this] { followModeSetElsewhere(); }, Qt::QueuedConnection);
			return;
		}
		// A switch made by setMode() arrives here as well; setMode() itself only changes the
		// setting.
		showMode(settings.contactsMode);
	});
	rebuildList();
	rebuildDetail();
}

ContactsWindow::~ContactsWindow() = default;

ContactsMode ContactsWindow::mode() const
{
	return s_.app->settings.get().contactsMode;
}

bool ContactsWindow::presenceEnabled() const
{
	return s_.app->settings.get().internalContactsPresenceEnabled;
}

void ContactsWindow::showEvent(QShowEvent *event)
{
	QWidget::showEvent(event);
	s_.store->reload("contacts-window-opened");
	// A window shown without a selection gets the one keptSelection() picks for the mode. A
	// selection from an earlier showing stays.
	if (!selected_)
		select(keptSelection(std::nullopt, s_.store->contacts.get(), mode()));
}

bool ContactsWindow::eventFilter(QObject *watched, QEvent *event)
{
	// Return places a call only from the list.
	if (watched == list_ && event->type() == QEvent::KeyPress) {
		const int key = static_cast<QKeyEvent *>(event)->key();
		if (key == Qt::Key_Return || key == Qt::Key_Enter) {
			callSelected();
			// Taken as handled, so the list view doesn't act on the key a second time.
			return true;
		}
	}
	return QWidget::eventFilter(watched, event);
}

// Returns true when the caller may go on: nothing was unsaved, the save worked, or the user
// discarded the edits. After a discard only the flag is cleared and the draft still holds the
// edited texts, so the caller has to load a draft again.
bool ContactsWindow::settleUnsavedEdits()
{
	if (!unsaved_ || !draft_)
		return true;
	switch (s_.desktop->askUnsavedEdits(this, qstr(draft_->record.displayName))) {
	case UnsavedEditsAnswer::save:
		saveDraft("ui-save");
		return !unsaved_; // a failed save stays
	case UnsavedEditsAnswer::discard:
		unsaved_ = false;
		return true;
	case UnsavedEditsAnswer::cancel:
		return false;
	}
	return false;
}

// Returns false if the unsaved edits keep the old contact selected. Selecting the same contact
// again succeeds without a question or a rebuild.
bool ContactsWindow::select(const std::optional<std::string> &contactId, bool fromList)
{
	if (contactId == selected_)
		return true;
	// Asked before selected_ changes, because a save still concerns the old contact's draft.
	if (!settleUnsavedEdits())
		return false;
	selected_ = contactId;
	loadDraft(selected_);
	// When the list itself reports the new row, it already shows it, and resetting its model
	// within its own signal must be avoided.
	if (fromList)
		updateRemoveButton();
	else
		rebuildList();
	rebuildDetail();
	return true;
}

void ContactsWindow::setMode(ContactsMode m)
{
	if (m == mode())
		return;
	// The click has already checked the new button, while the setting still holds the old mode.
	if (!settleUnsavedEdits()) {
		rebuildList(); // the old segment again
		return;
	}
	// Nothing is redrawn here: the settings watch sees the new mode and calls showMode().
	s_.app->setContactsMode(m, "contacts-window");
}

void ContactsWindow::followModeSetElsewhere()
{
	// This runs on a later turn, so the mode is read afresh. If it was set back in the meantime,
	// there is nothing to ask.
	const ContactsMode wanted = mode();
	if (wanted == shownMode_)
		return;
	if (settleUnsavedEdits())
		showMode(wanted);
	else
		s_.app->setContactsMode(shownMode_, "contacts-window-unsaved-edits");
}

// Loading the draft drops the edits, so callers must have settled them before.
void ContactsWindow::showMode(ContactsMode m)
{
	shownMode_ = m;
	selected_ = keptSelection(selected_, s_.store->contacts.get(), shownMode_);
	loadDraft(selected_);
	rebuildList();
	rebuildDetail();
}

void ContactsWindow::closeEvent(QCloseEvent *event)
{
	// Read first, because settling clears the flag.
	const bool hadEdits = unsaved_;
	if (!settleUnsavedEdits()) {
		event->ignore();
		return;
	}
	if (hadEdits) {
		// Discarded (or saved): the editor shows the contact as stored.
		loadDraft(selected_);
		rebuildDetail();
	}
	s_.store->dismissFileProblem();
	QWidget::closeEvent(event);
}

void ContactsWindow::addInternal(const std::string &modeReason, const std::string &reason, bool switchMode)
{
	// Settled before anything changes, so a refusal leaves the mode and the store as they were.
	if (!settleUnsavedEdits())
		return;
	// The mode switches before the contact is made, so that the list already shows internal
	// contacts when the new one is selected.
	if (switchMode)
		s_.app->setContactsMode(ContactsMode::internalContacts, modeReason);
	const std::string id = s_.store->newInternalContact(reason);
	// An empty id means that no contact was made; the selection then stays.
	if (!id.empty())
		select(id);
}

// Removes the selected contact after a confirmation, then selects the first one left in the mode,
// or nothing if none is left. Contacts from the system address book are passed over.
void ContactsWindow::removeSelected()
{
	const auto it = selectedContact();
	if (!it || it->source != ContactSourceKind::internalContacts)
		return;
	if (!s_.desktop->confirmRemove(this, qstr(it->displayName)))
		return;
	// Cleared before the removal, or the select() below would ask to save edits of a contact that
	// is gone.
	unsaved_ = false;
	s_.store->deleteInternalContact(it->id, "ui-remove");
	const auto left = modeContacts(s_.store->contacts.get(), mode());
	select(left.empty() ? std::nullopt : std::optional<std::string>(left.front().id));
}

// Works on the stored contact, not on the draft, so a number that is typed but not saved isn't
// dialled. Without a call target nothing happens.
void ContactsWindow::callSelected()
{
	const auto it = selectedContact();
	if (!it)
		return;
	const auto target = primaryCallTarget(*it);
	if (!target)
		return;
	// requestCall() takes no number, so the dial string has to be set first.
	s_.app->dialString.set(*target);
	s_.app->requestCall();
}

void ContactsWindow::emptyAction(const ContactsEmptyButton &button)
{
	switch (button.action) {
	case ContactsEmptyAction::addInternal:
		// No mode reason is needed, because the mode isn't switched here.
		addInternal({}, button.reason, false);
		break;
	case ContactsEmptyAction::requestAccess:
		s_.store->requestMacOSAccess(button.reason);
		break;
	case ContactsEmptyAction::openSettings:
		s_.desktop->openFolder(QString::fromStdString(s_.store->addressBook().location().string()));
		break;
	case ContactsEmptyAction::useAddressBook:
		setMode(ContactsMode::macOS);
		break;
	}
}

// Called on each change of the contacts, also after the window's own saves and removals.
void ContactsWindow::storeChanged()
{
	// The editor keeps its edits while the selection stays.
	const auto kept = keptSelection(selected_, s_.store->contacts.get(), mode());
	// The selected contact is no longer among those of the mode, so its draft goes and both sides
	// are built for the new selection.
	if (kept != selected_) {
		selected_ = kept;
		loadDraft(selected_);
		rebuildList();
		rebuildDetail();
		return;
	}
	rebuildList();
	// If the pane does get rebuilt, its fields are filled from the draft, so typed text survives.
	refreshDetail();
}

void ContactsWindow::loadDraft(const std::optional<std::string> &contactId)
{
	auto loaded = loadContactDraft(s_.store->contacts.get(), contactId);
	if (loaded) {
		draft_ = std::move(loaded);
	} else if (draft_) {
		// The texts stay; only the record goes.
		draft_.reset();
	}
	// The flag and the error are reset for any contact, even when there is no draft for it.
	// Unsaved edits must be settled before this is called.
	unsaved_ = false;
	saveErrorText_.reset();
}

// Writes the draft to the store. Callers learn the outcome from unsaved_, which is true again
// after a failure.
void ContactsWindow::saveDraft(const std::string &reason)
{
	if (!draft_)
		return;
	// Turns the texts of the fields into a full record.
	const ContactRecord copy = savedContact(*draft_);
	s_.store->upsertInternalContact(copy, reason);
	// Read right after the write, so it tells how this save went.
	if (const auto error = s_.store->lastSaveError.get()) {
		// Kept in memory, not on disk: Save stays enabled and says why.
		draft_->record = copy;
		unsaved_ = true;
		saveErrorText_ = "Could not save contacts: " + *error;
		rebuildDetail();
		return;
	}
	unsaved_ = false;
	// Takes the draft from the store again, so the fields show the contact as it was stored rather
	// than as it was typed.
	loadDraft(copy.id);
	rebuildDetail();
}

// Only enables the button and rebuilds nothing, so the field being typed in keeps its focus and
// cursor. save_ is null while no editor is shown.
void ContactsWindow::markEdited()
{
	unsaved_ = true;
	if (save_)
		save_->setEnabled(true);
}

void ContactsWindow::rebuildList()
{
	// Up until the current row is set again, so the selection handler ignores what happens in
	// between.
	rebuildingList_ = true;
	const ContactsMode m = mode();
	// The position in kModes is the button's id. For a mode not in the table it would be 3, for
	// which the group has no button, hence the test.
	if (auto *b = modeButtons_->button(int(std::find(std::begin(kModes), std::end(kModes), m) - kModes)))
		b->setChecked(true);
	model_->setEntries(contactListEntries(contactListSections(s_.store->contacts.get(), m,
						      s_.store->macOSAccessState.get(), search_->text().toStdString()),
		m));
	// A selected contact that the search hides has no row. The list then shows no current row,
	// while the pane goes on showing the contact.
	if (const int row = selected_ ? model_->rowOf(*selected_) : -1; row >= 0)
		list_->setCurrentIndex(model_->index(row));
	updateRemoveButton();
	rebuildingList_ = false;
}

void ContactsWindow::updateRemoveButton()
{
	const auto it = selectedContact();
	remove_->setEnabled(it && it->source == ContactSourceKind::internalContacts);
}

// Gathers what the pane is compared by. Whatever should rebuild the pane after a change in the
// store or the settings has to be in here, since refreshDetail() looks at nothing else.
ContactDetailBasis ContactsWindow::detailBasis() const
{
	return contactDetailBasis(s_.store->contacts.get(), selected_, mode(), s_.store->macOSAccessState.get(),
		s_.store->addressBook().location().string(), presenceEnabled());
}

// Returns a copy, so the record stays usable while a dialog is open or the store changes. Without
// a selection no id compares equal, and the result is empty.
std::optional<ContactRecord> ContactsWindow::selectedContact() const
{
	const auto contacts = s_.store->contacts.get();
	const auto it =
		std::find_if(contacts.begin(), contacts.end(), [&](const auto &c) { return c.id == selected_; });
	if (it == contacts.end())
		return std::nullopt;
	return *it;
}

void ContactsWindow::refreshDetail()
{
	// A rebuild replaces the fields and loses the focus and cursor, so it is skipped while the
	// basis is the same.
	if (shownBasis_ != detailBasis())
		rebuildDetail();
}

// Updates the presence chip and the "Current" line in place, so a presence change doesn't rebuild
// the pane. Both pointers are null when the pane has no such widget.
void ContactsWindow::showPresence()
{
	const auto it = selectedContact();
	if (!it)
		return;
	const auto states = s_.store->presenceStateByContactId.get();
	if (presenceChip_)
		if (const auto chip = presenceChip(*it, states, presenceEnabled()))
			presenceChip_->setLook(*chip);
	if (presenceCurrent_) {
		const auto st = states.find(it->id);
		// The line is hidden while no state is known for the contact.
		presenceCurrent_->setVisible(st != states.end());
		if (st != states.end())
			presenceCurrent_->setText(QStringLiteral("Current: ") + qstr(presenceStateLabel(st->second)));
	}
}

void ContactsWindow::rebuildDetail()
{
	// Stored first: the pane below is built from it, and the next refreshDetail() compares against
	// it.
	shownBasis_ = detailBasis();
	// These point into the content that is about to go. buildHeader() and buildEditor() set those
	// that the new content has.
	save_ = nullptr;
	saveError_ = nullptr;
	presenceChip_ = nullptr;
	presenceCurrent_ = nullptr;
	auto *content = new QWidget;
	auto *v = new QVBoxLayout(content);
	v->setContentsMargins(20, 20, 20, 20);
	v->setSpacing(14);
	// What the pane shows is the basis it is built from.
	if (const auto &it = shownBasis_->selected) {
		v->addWidget(buildHeader(*it));
		// An address book contact is shown read-only. An internal one gets the editor only when
		// the draft is its own, so one contact's fields never write into another's draft.
		if (it->source == ContactSourceKind::macOS)
			v->addWidget(buildReadOnly(*it));
		else if (draft_ && draft_->record.id == it->id)
			v->addWidget(buildEditor());
	} else {
		// The basis must hold an empty state whenever it has no selected contact, as it is read
		// without a check.
		v->addWidget(buildEmpty(*shownBasis_->empty));
	}
	v->addStretch(1);
	// The old content may hold the button whose click got us here.
	if (QWidget *old = detail_->takeWidget()) {
		// Left in place, setWidget() would delete it at once, in the middle of that button's
		// signal. Taken out, it is hidden now and deleted on a later turn.
		old->hide();
		old->deleteLater();
	}
	detail_->setWidget(content);
	// Fills the "Current" line of the new content, which starts out empty.
	showPresence();
}

QWidget *ContactsWindow::buildHeader(const ContactRecord &c)
{
	auto *surface = new Surface(Tone::accent, true, 16);
	surface->setObjectName(QStringLiteral("contactHeader"));
	auto *row = new QHBoxLayout;
	row->setSpacing(14);
	row->addWidget(new ContactAvatar(c, 44), 0, Qt::AlignTop);
	auto *col = new QVBoxLayout;
	col->setSpacing(8);
	auto *name = new HeadingLabel(qstr(c.displayName), HeadingLevel::section);
	QFont f = name->font();
	f.setPointSizeF(f.pointSizeF() * 1.4);
	f.setBold(true);
	name->setFont(f);
	wrapInWidth(name);
	col->addWidget(name);
	auto *chips = new QHBoxLayout;
	chips->setSpacing(8);
	chips->addWidget(new StatusChip(contactSourceChip(c)));
	// Made only if there is something to show. Otherwise presenceChip_ stays null and
	// showPresence() skips it.
	if (const auto chip = presenceChip(c, s_.store->presenceStateByContactId.get(), presenceEnabled())) {
		presenceChip_ = new StatusChip(*chip);
		presenceChip_->setObjectName(QStringLiteral("contactPresenceChip"));
		chips->addWidget(presenceChip_);
	}
	chips->addStretch(1);
	col->addLayout(chips);
	if (c.organization && !c.organization->empty()) {
		auto *org = secondary(qstr(*c.organization));
		wrapInWidth(org);
		col->addWidget(org);
	}
	row->addLayout(col, 1);
	// A contact without anything to call gets no button at all.
	if (primaryCallTarget(c)) {
		// Not a default button: Return in a field never places a call.
		auto *call = new QPushButton(QStringLiteral("Call"));
		call->setObjectName(QStringLiteral("contactCall"));
		call->setAutoDefault(false);
		call->setDefault(false);
		connect(call, &QPushButton::clicked, this, [this] { callSelected(); });
		row->addWidget(call, 0, Qt::AlignTop);
	}
	surface->contentLayout()->addLayout(row);
	return surface;
}

QWidget *ContactsWindow::buildReadOnly(const ContactRecord &c)
{
	auto *surface = new Surface(Tone::neutral, false, 16);
	surface->setObjectName(QStringLiteral("contactReadOnly"));
	auto *v = surface->contentLayout();
	v->setSpacing(10);
	v->addWidget(new SectionTitle(std::string("Details"), "Read-only contact information",
		addressBookImportNote(s_.store->addressBook().location().string()), HeadingLevel::group));
	if (c.organization && !c.organization->empty()) {
		auto *org = secondary(qstr(*c.organization));
		wrapInWidth(org);
		v->addWidget(org);
	}
	// An empty list adds nothing, not even its heading.
	const auto list = [&](const char *heading, const std::vector<std::string> &lines) {
		if (lines.empty())
			return;
		auto *h = new QLabel(QString::fromUtf8(heading));
		QFont f = h->font();
		f.setBold(true);
		h->setFont(f);
		v->addWidget(h);
		for (const auto &line : lines) {
			auto *l = new QLabel(qstr(line));
			// Lets the user mark and copy a number or address that can't be edited here.
			l->setTextInteractionFlags(Qt::TextSelectableByMouse);
			wrapInWidth(l);
			v->addWidget(l);
		}
	};
	list("Phone numbers", c.phoneNumbers);
	list("SIP URIs", c.sipURIs);
	return surface;
}

// Needs a draft. Each handler writes its field into the draft at once, so the editor can be thrown
// away and built again at any time without losing input.
QWidget *ContactsWindow::buildEditor()
{
	auto *w = new QWidget;
	w->setObjectName(QStringLiteral("contactEditor"));
	auto *v = new QVBoxLayout(w);
	v->setContentsMargins(0, 0, 0, 0);
	v->setSpacing(14);
	// Used to fill the fields only. The handlers outlive this method and go through draft_
	// instead, because loadDraft() may replace its contents.
	ContactDraft &d = *draft_;
	const bool globalPresence = presenceEnabled();

	auto *details = new QGroupBox(QStringLiteral("Details"));
	auto *form = new QFormLayout(details);
	auto *name = new QLineEdit(qstr(d.record.displayName));
	name->setObjectName(QStringLiteral("contactName"));
	// textEdited comes with the user's typing only, so filling a field never marks the draft as
	// edited.
	connect(name, &QLineEdit::textEdited, this, [this](const QString &t) {
		draft_->record.displayName = t.toStdString();
		markEdited();
	});
	form->addRow(QStringLiteral("Name"), name);
	auto *org = new QLineEdit(qstr(d.record.organization.value_or("")));
	org->setObjectName(QStringLiteral("contactOrganization"));
	connect(org, &QLineEdit::textEdited, this, [this](const QString &t) {
		draft_->record.organization = editedOrganization(t.toStdString());
		markEdited();
	});
	form->addRow(QStringLiteral("Organization"), org);
	// The field is passed as a member pointer, so one piece of code serves both texts and still
	// reaches the current draft later on.
	const auto multiLine = [&](const char *caption, const char *objectName, std::string ContactDraft::*field) {
		auto *box = new QVBoxLayout;
		box->setSpacing(6);
		box->addWidget(secondary(QString::fromUtf8(caption)));
		auto *edit = new QPlainTextEdit(qstr(d.*field));
		edit->setObjectName(QString::fromUtf8(objectName));
		edit->setMinimumHeight(120);
		edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
		edit->setTabChangesFocus(true);
		connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, field] {
			const std::string text = edit->toPlainText().toStdString();
			// This widget has no signal for typing alone, and textChanged also comes when only the
			// formatting changes. An equal text is therefore no edit.
			if (text == (*draft_).*field)
				return;
			(*draft_).*field = text;
			markEdited();
		});
		box->addWidget(edit);
		form->addRow(box);
	};
	multiLine("Phone numbers (one per line)", "contactPhones", &ContactDraft::phoneNumbersText);
	multiLine("SIP URIs (one per line, sip: or sips:)", "contactSipUris", &ContactDraft::sipURIsText);
	v->addWidget(details);

	auto *presence = new QGroupBox(QStringLiteral("Presence"));
	auto *pv = new QVBoxLayout(presence);
	pv->setSpacing(10);
	auto *toggle = new QCheckBox(QStringLiteral("Enable presence for this contact"));
	toggle->setObjectName(QStringLiteral("contactPresence"));
	toggle->setChecked(d.record.presence && d.record.presence->enabled);
	toggle->setEnabled(globalPresence);
	// Connected after the box got its state, so setting that doesn't count as an edit.
	connect(toggle, &QCheckBox::toggled, this, [this](bool on) {
		setDraftPresence(*draft_, on);
		markEdited();
		// The other presence fields depend on the draft's presence settings, so the editor is
		// built again. markEdited() comes first, because the new Save button takes its state from
		// unsaved_.
		rebuildDetail();
	});
	pv->addWidget(toggle);
	// Shown while a state is known (showPresence).
	presenceCurrent_ = secondary(QString());
	presenceCurrent_->setObjectName(QStringLiteral("contactPresenceCurrent"));
	pv->addWidget(presenceCurrent_);
	// The fields need presence settings in the draft and the global switch on; otherwise they are
	// shown but disabled.
	const bool controls = d.record.presence.has_value() && globalPresence;
	auto *targetRow = new QHBoxLayout;
	targetRow->setSpacing(12);
	auto *target = new QLineEdit(qstr(d.presenceTargetText));
	target->setObjectName(QStringLiteral("contactPresenceTarget"));
	target->setPlaceholderText(QStringLiteral("Target (SIP URI or extension)"));
	target->setEnabled(controls);
	connect(target, &QLineEdit::textEdited, this, [this](const QString &t) {
		draft_->presenceTargetText = t.toStdString();
		markEdited();
	});
	targetRow->addWidget(target, 1);
	targetRow->addWidget(new QLabel(QStringLiteral("Event")));
	auto *event = new QComboBox;
	event->setObjectName(QStringLiteral("contactPresenceEvent"));
	event->addItems({QStringLiteral("presence"), QStringLiteral("dialog")});
	// The indexes follow the order of the items added above: 0 is presence, 1 is dialog. The
	// handler below turns them back the same way.
	event->setCurrentIndex(d.presenceEventPackage == ContactPresenceConfig::EventPackage::dialog ? 1 : 0);
	event->setEnabled(controls);
	connect(event, &QComboBox::activated, this, [this](int i) {
		draft_->presenceEventPackage = i == 1 ? ContactPresenceConfig::EventPackage::dialog
						      : ContactPresenceConfig::EventPackage::presence;
		markEdited();
	});
	targetRow->addWidget(event);
	pv->addLayout(targetRow);
	// Without items from presenceAccountItems() the account row and its explanation are left out.
	if (const auto items = presenceAccountItems(d, s_.app->accounts.get())) {
		auto *accountRow = new QHBoxLayout;
		accountRow->addWidget(new QLabel(QStringLiteral("Presence account")));
		auto *account = new QComboBox;
		account->setObjectName(QStringLiteral("contactPresenceAccount"));
		for (const auto &item : *items)
			account->addItem(qstr(item.label), QString::fromStdString(item.value));
		// findData() gives -1 for an account that is no longer listed. The first item is then
		// shown, but the draft keeps its value until the user picks one.
		account->setCurrentIndex(
			std::max(0, account->findData(QString::fromStdString(d.presenceAccountSelection))));
		account->setEnabled(controls);
		connect(account, &QComboBox::activated, this, [this, account](int i) {
			draft_->presenceAccountSelection = account->itemData(i).toString().toStdString();
			markEdited();
		});
		accountRow->addWidget(account, 1);
		pv->addLayout(accountRow);
		pv->addWidget(
			secondary(QStringLiteral("Default uses the selected account. Choose an account if this contact "
						 "is on a different domain/server.")));
	}
	auto *expiresRow = new QHBoxLayout;
	expiresRow->setSpacing(12);
	expiresRow->addWidget(new QLabel(QStringLiteral("Expires (seconds)")));
	auto *expires = new PresenceExpiryField;
	expires->setObjectName(QStringLiteral("contactPresenceExpires"));
	expires->setFixedWidth(160);
	// The draft holds 64 bits, the field an int. A stored 5000000000 is shown as 2147483647, and
	// because the handler is connected afterwards, the draft keeps the stored number until the
	// field is changed.
	expires->setValue(int(std::clamp<std::int64_t>(
		d.presenceExpiresSeconds, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
	expires->setEnabled(controls);
	connect(expires, &QSpinBox::valueChanged, this, [this](int value) {
		draft_->presenceExpiresSeconds = value;
		markEdited();
	});
	expiresRow->addWidget(expires);
	expiresRow->addStretch(1);
	pv->addLayout(expiresRow);
	auto *note = secondary(qstr(presenceNote(globalPresence)));
	note->setObjectName(QStringLiteral("contactPresenceNote"));
	pv->addWidget(note);
	v->addWidget(presence);

	auto *saveRow = new QHBoxLayout;
	// The text is kept outside the editor, so the message outlasts a rebuild. loadDraft() clears
	// it.
	if (saveErrorText_) {
		saveError_ = new QLabel(qstr(*saveErrorText_));
		saveError_->setObjectName(QStringLiteral("contactSaveError"));
		saveError_->setWordWrap(true);
		QPalette pal = saveError_->palette();
		pal.setColor(QPalette::WindowText, QColor(200, 60, 60));
		saveError_->setPalette(pal);
		saveRow->addWidget(saveError_, 1);
	} else {
		saveRow->addStretch(1);
	}
	save_ = new QPushButton(QStringLiteral("Save"));
	save_->setObjectName(QStringLiteral("contactSave"));
	save_->setAutoDefault(false);
	// A rebuild in the middle of editing keeps the button enabled; after that markEdited() enables
	// it.
	save_->setEnabled(unsaved_);
	connect(save_, &QPushButton::clicked, this, [this] { saveDraft("ui-save"); });
	saveRow->addWidget(save_);
	v->addLayout(saveRow);
	return w;
}

QWidget *ContactsWindow::buildEmpty(const ContactsEmptyState &s)
{
	// With contacts to choose from, a plain prompt is enough; the picture and the buttons below
	// are for the other empty states.
	if (s.selectPrompt)
		return makeEmptyState(qstr(s.title), std::nullopt, "person.crop.circle.badge.questionmark");
	auto *w = new QWidget;
	w->setObjectName(s.accessView ? QStringLiteral("contactsAccessView") : QStringLiteral("contactsEmptyView"));
	auto *v = new QVBoxLayout(w);
	v->setContentsMargins(0, 0, 0, 0);
	v->setSpacing(12);
	v->addWidget(makeIllustratedEmptyState(ArtworkName::emptyContacts, qstr(s.title), s.message, 220));
	auto *row = new QHBoxLayout;
	for (const auto &b : s.buttons) {
		auto *button = new QPushButton(qstr(b.text));
		button->setAutoDefault(false);
		button->setObjectName(QStringLiteral("contactsEmpty_%1").arg(int(b.action)));
		if (b.action == ContactsEmptyAction::addInternal)
			button->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
		// The button's data is copied into the handler. The state belongs to shownBasis_, which a
		// rebuild caused by this very click may replace while the handler still runs.
		connect(button, &QPushButton::clicked, this, [this, b] { emptyAction(b); });
		row->addWidget(button);
	}
	row->addStretch(1);
	v->addLayout(row);
	return w;
}

} // namespace rovuzo::ui
