/*
 * Shows the call journal: a searchable list at the left and the selected call's details at the
 * right, with actions to copy, export, reveal, call back and delete. The store's selectedCallId is
 * what decides the selection. A choice in the list writes it, and the window's subscription then
 * updates the list and rebuilds the detail pane. JournalCallModel repeats the store's list changes
 * to Qt, JournalFilterModel narrows them and JournalRowDelegate paints them. A call's full records
 * are read only once it is opened, so the pane may appear with its summary first and be rebuilt
 * when they arrive. Actions carry a call's id and look the call up again when they run.
 */
#include <rovuzo/ui/journal/journal_window.h>

#include <rovuzo/app/journal/journal_window_rules.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/file_manager.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardPaths>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace rovuzo::ui {

namespace jw = journal_window;

namespace {

QString qs(const std::string &s)
{
	return QString::fromStdString(s);
}

QDateTime toQDateTime(WallTime t)
{
	// Anything finer than a millisecond is cut off.
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// Abbreviated date and the time with seconds, in the user's locale.
std::string dateText(WallTime t)
{
	const QDateTime d = toQDateTime(t);
	const QLocale locale;
	return (locale.toString(d.date(), QLocale::ShortFormat) + QStringLiteral(" ") +
		locale.toString(d.time(), QLocale::LongFormat))
		.toStdString();
}

// Used both for drawing a row's date and for measuring the widest one in listMetaWidths, so the
// two agree on the format.
std::string rowDateText(WallTime t)
{
	return QLocale().toString(toQDateTime(t), QLocale::ShortFormat).toStdString();
}

// Cuts a short last word that has no colon, taking it for the zone: "14:03:27 CET" becomes
// "14:03:27", and "2:03:27 PM CET" becomes "2:03:27 PM". A text that ends in AM or PM is left
// whole, and so is one whose last word is longer than five characters.
std::string timeText(WallTime t)
{
	QString text = QLocale().toString(toQDateTime(t).time(), QLocale::LongFormat);
	// The long form ends with the zone; the timeline keeps hours to seconds.
	if (const auto space = text.lastIndexOf(QLatin1Char(' '));
		space > 0 && text.size() - space <= 6 && !text.mid(space + 1).contains(QLatin1Char(':')))
		if (!text.endsWith(QStringLiteral("AM")) && !text.endsWith(QStringLiteral("PM")))
			text.truncate(space);
	return text.toStdString();
}

StatusChip *chip(const jw::Chip &c, QWidget *parent = nullptr)
{
	return new StatusChip(c.look, c.monospaced, c.compact, parent);
}

// A push button does not take ownership of its menu, so callers give the menu a parent of its own.
QPushButton *menuButton(const QString &title, QMenu *menu, const QString &objectName)
{
	auto *b = new QPushButton(title);
	b->setObjectName(objectName);
	b->setMenu(menu);
	return b;
}

class SystemJournalDesktop final : public JournalDesktop {
public:
	void copyText(const QString &text) override { QApplication::clipboard()->setText(text); }
	std::optional<QString> chooseSaveFile(QWidget *parent, const QString &suggestedName) override
	{
		QString path = QFileDialog::getSaveFileName(parent, {}, QDir(exportFolder()).filePath(suggestedName));
		// An empty path is how the dialog reports that it was cancelled.
		if (path.isEmpty())
			return std::nullopt;
		return path;
	}
	void reveal(const QString &path, QObject *context, std::function<void(bool)> done) override
	{
		revealOnDesktop(path, false, context, std::move(done));
	}
	bool confirm(QWidget *parent, const QString &title, const QString &text, const QString &action) override
	{
		QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Cancel, parent);
		auto *go = box.addButton(action, QMessageBox::DestructiveRole);
		// Cancel is the default, so pressing Return does not confirm. Closing the box in another
		// way leaves a different clicked button, or none, and counts as no.
		box.setDefaultButton(QMessageBox::Cancel);
		box.exec();
		return box.clickedButton() == go;
	}
	void showError(QWidget *parent, const QString &text) override
	{
		QMessageBox::warning(parent, QStringLiteral("Call Journal"), text);
	}
};

} // namespace

std::shared_ptr<JournalDesktop> makeSystemJournalDesktop()
{
	return std::make_shared<SystemJournalDesktop>();
}

// Falls back to the home folder when there is no documents folder or the path isn't an existing
// directory.
QString exportFolder()
{
	const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
	if (!documents.isEmpty() && QFileInfo(documents).isDir())
		return documents;
	return QDir::homePath();
}

// Turns an exception from the writer into false, so callers have a single kind of failure to
// handle.
bool writeTextFileAtomically(const QString &path, const std::string &text)
{
	try {
		private_files::writePrivately(text, std::filesystem::path(path.toStdString()), true);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

// ---- Model

JournalCallModel::JournalCallModel(std::shared_ptr<CallJournalStore> store, QObject *parent)
    : QAbstractListModel(parent), store_(std::move(store)), rows_(int(store_->calls().size()))
{
	// rows_ was set to the list's present size above; from here on it follows the announced
	// changes one by one.
	watch_ = store_->callsChanged().subscribe([this](const CallListChange &c) { apply(c); });
}

// Qt wants the row count to change between the begin and end calls, with the old count reported
// until then. That is why the model keeps its own count in rows_ and doesn't ask the store for its
// size in rowCount.
void JournalCallModel::apply(const CallListChange &c)
{
	const int row = int(c.row), to = int(c.to);
	switch (c.kind) {
	case CallListChange::Kind::reset:
		beginResetModel();
		// After a reset nothing is known about single rows, so the count is taken afresh from the
		// store.
		rows_ = int(store_->calls().size());
		endResetModel();
		break;
	case CallListChange::Kind::inserted:
		beginInsertRows({}, row, row);
		++rows_;
		endInsertRows();
		break;
	case CallListChange::Kind::removed:
		beginRemoveRows({}, row, row);
		--rows_;
		endRemoveRows();
		break;
	case CallListChange::Kind::updated:
		emit dataChanged(index(row), index(row));
		break;
	// Moving row 2 to 5 passes 6 as the destination, while moving row 5 to 2 passes 2.
	// beginMoveRows refuses a move to the same place, and endMoveRows must not be called then.
	case CallListChange::Kind::moved:
		// Qt names the place before which the row goes, counted before the move.
		if (beginMoveRows({}, row, row, {}, to > row ? to + 1 : to))
			endMoveRows();
		// The call's content may have changed along with its place, so its row is redrawn even if
		// it did not move.
		emit dataChanged(index(to), index(to));
		break;
	}
}

// The list is flat: a valid parent is a row, and rows have no children.
int JournalCallModel::rowCount(const QModelIndex &parent) const
{
	return parent.isValid() ? 0 : rows_;
}

// Gives null for a row outside the store's list. The pointer leads into that list, so it should be
// used at once and not kept across a change.
const CallJournalCall *JournalCallModel::call(int row) const
{
	const auto &calls = store_->calls();
	return row >= 0 && std::size_t(row) < calls.size() ? &calls[std::size_t(row)] : nullptr;
}

// Searches from the front and gives -1 when no call has the id.
int JournalCallModel::rowOf(const std::string &id) const
{
	const auto &calls = store_->calls();
	for (std::size_t i = 0; i < calls.size(); ++i)
		if (calls[i].id == id)
			return int(i);
	return -1;
}

QVariant JournalCallModel::data(const QModelIndex &index, int role) const
{
	const auto *c = call(index.row());
	if (!c)
		return {};
	switch (role) {
	case Qt::DisplayRole:
	case Qt::AccessibleTextRole:
		return qs(jw::displayTitle(*c));
	// Proxies pass roles through, so the view can get from a filtered row to the store's id
	// without mapping indexes.
	case CallIdRole:
		return qs(c->id);
	default:
		return {};
	}
}

void JournalFilterModel::setQuery(const QString &search)
{
	auto q = jw::normalizedQuery(search.toStdString());
	// Compared after normalising, so a change of the text that makes no difference to the query
	// doesn't filter the list again.
	if (q == query_)
		return;
	query_ = std::move(q);
	invalidateFilter();
}

void JournalFilterModel::setMissedOnly(bool missedOnly)
{
	if (missedOnly == missedOnly_)
		return;
	missedOnly_ = missedOnly;
	invalidateFilter();
}

bool JournalFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
	// The cast is unchecked, so this filter must only ever be given a JournalCallModel as its
	// source. With no source, or a row the store no longer has, the row is left out.
	const auto *m = static_cast<const JournalCallModel *>(sourceModel());
	const auto *c = m ? m->call(sourceRow) : nullptr;
	return c && jw::matchesFilter(*c, query_, missedOnly_);
}

// ---- Row delegate

namespace {
// Space between the card's edge and its content; the insets below lie outside the card, between it
// and the row's edge.
constexpr int kRowPadding = 12;
constexpr int kRowInsetV = 8, kRowInsetH = 6;
// Also the gap used when deciding whether the chips fit, so drawing and deciding have to share it.
constexpr int kChipSpacing = 8;
// Between the direction and date and a line of chips under them.
constexpr int kChipLineGap = 6;
} // namespace

JournalRowDelegate::JournalRowDelegate(std::shared_ptr<CallJournalStore> store, QObject *parent)
    : QStyledItemDelegate(parent), store_(std::move(store))
{
}

namespace {

// The room a row's content has in a list whose viewport is `width` wide.
int rowContentWidth(int width)
{
	// The single pixel is the half pixel by which paint moves the card's edge inwards on both
	// sides. A viewport of 250 leaves 250 - 12 - 1 - 24 = 213.
	return width - 2 * kRowInsetH - 1 - 2 * kRowPadding;
}

// The viewport width of the view that draws the row, else the option's.
int rowViewportWidth(const QStyleOptionViewItem &option)
{
	// sizeHint and paint both come through here. Taking the viewport's width, and not the option's
	// rectangle, lets them reach the same decision about the chips' line.
	if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
		return view->viewport()->width();
	return option.rect.width();
}

QFont captionFont(const QFont &base)
{
	QFont caption = base;
	caption.setPointSizeF(base.pointSizeF() * 0.85);
	return caption;
}

QFont directionFont(const QFont &base)
{
	QFont medium = captionFont(base);
	medium.setWeight(QFont::Medium);
	return medium;
}

// The widths every row of the list shares: its widest direction and date
// (a two-digit day, month and hour), and a duration chip.
jw::RowMetaWidths listMetaWidths(const QStyleOptionViewItem &option)
{
	// Measures the widest case and not the row at hand. Every row then gets the same answer on
	// whether chips need their own line, which the list's uniform row size depends on.
	const QFontMetrics dm(directionFont(option.font)), cm(captionFont(option.font));
	const int direction = std::max(
		dm.horizontalAdvance(QStringLiteral("Incoming")), dm.horizontalAdvance(QStringLiteral("Outgoing")));
	// A fixed date with two digits in the day, month, hour and minute, formatted in the user's
	// locale like a real one.
	const auto widestDate = std::chrono::sys_days{std::chrono::year{2026} / 12 / 28} + std::chrono::hours(23) +
				std::chrono::minutes(58);
	jw::RowMetaWidths w;
	w.widestDirectionAndDate = direction + kChipSpacing + cm.horizontalAdvance(qs(rowDateText(widestDate)));
	w.durationChip = StatusChip::sizeFor({"00:00", Tone::neutral, "timer"}, true, true, option.widget).width();
	return w;
}

// Lays a list's rows out again when a new width changes their height (the
// view keeps one row's size for every row until its root is set again).
class RowHeightWatch final : public QObject {
public:
	// The list is the parent, so it deletes the watcher along with itself.
	explicit RowHeightWatch(QListView *list) : QObject(list), list_(list)
	{
		list->viewport()->installEventFilter(this);
	}
	bool eventFilter(QObject *, QEvent *event) override
	{
		if (event->type() != QEvent::Resize || !list_->itemDelegate())
			return false;
		// No painting is under way, so the option is put together by hand. The widget has to be
		// set, because rowViewportWidth reads the width from it.
		QStyleOptionViewItem option;
		option.initFrom(list_);
		option.font = list_->font();
		option.widget = list_;
		// An empty index will do, as the delegate's sizeHint does not look at it.
		const int height = list_->itemDelegate()->sizeHint(option, {}).height();
		// Most resizes leave the height as it was and need no new layout. The starting value of -1
		// makes the first one count as a change.
		if (height != height_) {
			height_ = height;
			list_->setRootIndex(list_->rootIndex());
		}
		// The event is only observed; the viewport still handles it.
		return false;
	}

private:
	QListView *list_;
	int height_ = -1;
};

} // namespace

// The height holds three lines of text, the insets, the padding and the gaps. With a font 16 high
// that is 16 + 24 + 48 + 16 = 104. It depends on the font, the width and the widget but not on the
// index, as one size serves all rows.
QSize JournalRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
	const QFontMetrics fm(option.font);
	// Narrow enough for any list; the row takes the viewport's width.
	int height = 2 * kRowInsetV + 2 * kRowPadding + fm.height() * 3 + 2 + 8 + 6;
	const auto layout =
		jw::rowMetaLayout(listMetaWidths(option), rowContentWidth(rowViewportWidth(option)), kChipSpacing);
	// Adds exactly the extra line that paint uses when its layout gives the same answer.
	if (layout.chipsOnOwnLine)
		height += StatusChip::sizeFor({"00:00", Tone::neutral, "timer"}, true, true, option.widget).height() +
			  kChipLineGap;
	return {120, height};
}

void JournalRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
	// The list shows a filtered model, so the index is mapped back to the source before the call
	// can be looked up. Without a call nothing is drawn.
	const auto *proxy = qobject_cast<const QSortFilterProxyModel *>(index.model());
	const QModelIndex source = proxy ? proxy->mapToSource(index) : index;
	const auto *model = qobject_cast<const JournalCallModel *>(source.model());
	const CallJournalCall *c = model ? model->call(source.row()) : nullptr;
	if (!c)
		return;
	p->save();
	p->setRenderHint(QPainter::Antialiasing);
	// The half pixel puts the centre of the 1 wide outline in the middle of a pixel, which keeps
	// the antialiased line sharp.
	const QRectF card =
		QRectF(option.rect).adjusted(kRowInsetH + 0.5, kRowInsetV + 0.5, -kRowInsetH - 0.5, -kRowInsetV - 0.5);
	QPainterPath path;
	path.addRoundedRect(card, 14, 14);
	const bool selected = option.state & QStyle::State_Selected;
	p->fillPath(path, selected ? toQColor(palette::accent().withAlpha(0.22)) : toQColor(palette::panelFill()));
	p->setPen(QPen(toQColor(palette::divider()), 1));
	p->drawPath(path);

	const QRect inner = card.toRect().adjusted(kRowPadding, kRowPadding, -kRowPadding, -kRowPadding);
	QFont headline = option.font;
	headline.setBold(true);
	const QFontMetrics hm(headline);
	const QFont caption = captionFont(option.font);
	const QFontMetrics cm(caption);
	int y = inner.top();

	// Title line, with the "New" chip of an unseen missed call.
	int right = inner.right();
	if (store_->isUnseen(*c)) {
		const ChipLook look{"New", Tone::danger, {}};
		const QSize s = StatusChip::sizeFor(look, false, false, option.widget);
		// QRect::right() is the last pixel inside. With right at 199 and a chip 40 wide, right
		// becomes 159 and the chip covers 160 to 199. The title then ends 8 pixels before it.
		right -= s.width();
		StatusChip::paint(*p, QRect(QPoint(right + 1, y), s), look, false, false, option.widget);
		right -= 8;
	}
	const QString title = qs(jw::displayTitle(*c));
	p->setFont(headline);
	p->setPen(option.palette.color(QPalette::WindowText));
	p->drawText(QRect(inner.left(), y, right - inner.left(), hm.height()), Qt::AlignLeft | Qt::AlignVCenter,
		hm.elidedText(title, jw::titleElidesInMiddle(title.toStdString()) ? Qt::ElideMiddle : Qt::ElideRight,
			right - inner.left()));
	y += hm.height() + 2;
	// A missing subtitle leaves its line empty. The step below is taken either way, so the
	// direction and date stand at the same height in every row.
	if (auto sub = jw::displaySubtitle(*c); sub && !sub->empty()) {
		QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
		mono.setPointSizeF(caption.pointSizeF());
		p->setFont(mono);
		p->setPen(option.palette.color(QPalette::PlaceholderText));
		p->drawText(QRect(inner.left(), y, inner.width(), cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
			QFontMetrics(mono).elidedText(qs(*sub), Qt::ElideMiddle, inner.width()));
	}
	y += cm.height() + 8;

	// Meta line: direction and date, the chips on the right or, in a narrow
	// list, on a line of their own.
	const QFont medium = directionFont(option.font);
	const QString direction = qs(jw::capitalized(c->direction));
	const QString date = qs(rowDateText(c->createdAt));
	// Starts from the widths all rows share, which decide on the chips' line, and adds this row's
	// own, which the room for its date and its chips depend on.
	jw::RowMetaWidths widths = listMetaWidths(option);
	widths.direction = QFontMetrics(medium).horizontalAdvance(direction);
	widths.date = cm.horizontalAdvance(date);
	widths.chips = jw::rowChips(*c);
	// Runs parallel to widths.chips: the layout returns positions that index both.
	std::vector<QSize> sizes;
	for (const auto &chip : widths.chips) {
		sizes.push_back(StatusChip::sizeFor(chip.look, chip.monospaced, chip.compact, option.widget));
		widths.chipWidths.push_back(sizes.back().width());
	}
	// The width sizeHint decided the row's height by.
	const auto layout = jw::rowMetaLayout(widths, rowContentWidth(rowViewportWidth(option)), kChipSpacing);
	int x = inner.left();
	const int lineHeight = cm.height() + 4;
	p->setFont(medium);
	p->setPen(jw::isIncomingDirection(c->direction) ? option.palette.color(QPalette::PlaceholderText)
							: toQColor(palette::accent()));
	p->drawText(QRect(x, y, inner.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
		QFontMetrics(medium).elidedText(direction, Qt::ElideRight, inner.width()));
	x += widths.direction + kChipSpacing;
	// No room means that the date is left out; with a little room it is shortened.
	if (layout.dateRoom > 0) {
		p->setFont(caption);
		p->setPen(option.palette.color(QPalette::PlaceholderText));
		p->drawText(QRect(x, y, layout.dateRoom, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
			cm.elidedText(date, Qt::ElideRight, layout.dateRoom));
	}
	if (layout.chipsOnOwnLine)
		y += lineHeight + kChipLineGap;
	// Chips are placed from the right edge leftwards, last one first, so they read in the layout's
	// order. With cx at 199 a chip 30 wide covers 170 to 199, and the next one ends at 161.
	int cx = inner.right();
	for (auto it = layout.chips.rbegin(); it != layout.chips.rend(); ++it) {
		const auto &chip = widths.chips[*it];
		cx -= sizes[*it].width();
		StatusChip::paint(*p, QRect(QPoint(cx + 1, y), sizes[*it]), chip.look, chip.monospaced, chip.compact,
			option.widget);
		cx -= kChipSpacing;
	}
	p->restore();
}

// ---- Narrow windows

namespace {

// A row of controls that continues on further lines when it is too narrow;
// the items after its flexible space sit at the right end of their line.
class FlowLayout final : public QLayout {
public:
	explicit FlowLayout(int spacing)
	{
		setContentsMargins(0, 0, 0, 0);
		setSpacing(spacing);
	}
	~FlowLayout() override
	{
		// The layout owns its items. takeAt hands each one over, so it has to be deleted here.
		while (auto *item = takeAt(0))
			delete item;
	}
	void addItem(QLayoutItem *item) override { items_.push_back(item); }
	// Remembers how many items there are so far; those added afterwards count as trailing and go
	// to the right end.
	void addFlexibleSpace() { trailingFrom_ = items_.size(); }
	int count() const override { return int(items_.size()); }
	QLayoutItem *itemAt(int i) const override { return i >= 0 && i < count() ? items_[std::size_t(i)] : nullptr; }
	QLayoutItem *takeAt(int i) override
	{
		if (i < 0 || i >= count())
			return nullptr;
		auto *item = items_[std::size_t(i)];
		items_.erase(items_.begin() + i);
		return item;
	}
	Qt::Orientations expandingDirections() const override { return {}; }
	bool hasHeightForWidth() const override { return true; }
	// Runs the placing code without moving anything, so the height reported is the one setGeometry
	// will use for the same width.
	int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
	// The size with everything on one line: items 60 and 80 wide with a spacing of 8 ask for 148.
	QSize sizeHint() const override
	{
		QSize size;
		for (auto *item : items_)
			size = QSize(size.width() + (size.width() ? spacing() : 0) + item->sizeHint().width(),
				std::max(size.height(), item->sizeHint().height()));
		return size;
	}
	// Each item can have a line of its own in the worst case, so the widest one sets the smallest
	// width.
	QSize minimumSize() const override
	{
		QSize size;
		for (auto *item : items_)
			size = size.expandedTo(item->sizeHint());
		return size;
	}
	void setGeometry(const QRect &rect) override
	{
		QLayout::setGeometry(rect);
		place(rect, true);
	}

private:
	// Splits the items into lines and returns the total height, moving them only when apply is
	// set. flowLineStarts gives the index of each line's first item: starts of 0 and 3 with five
	// items mean a line of items 0 to 2 and one of 3 and 4. Items are centred vertically in their
	// line.
	int place(const QRect &rect, bool apply) const
	{
		std::vector<int> widths;
		for (auto *item : items_)
			widths.push_back(item->sizeHint().width());
		auto starts = jw::flowLineStarts(widths, spacing(), rect.width());
		int y = rect.y();
		for (std::size_t line = 0; line < starts.size(); ++line) {
			const std::size_t from = starts[line];
			const std::size_t to = line + 1 < starts.size() ? starts[line + 1] : items_.size();
			int height = 0;
			for (auto i = from; i < to; ++i)
				height = std::max(height, items_[i]->sizeHint().height());
			if (apply) {
				int x = rect.x();
				// One past the last pixel, so that subtracting a width gives the left edge
				// directly.
				int right = rect.right() + 1;
				// Counts down from the line's end, so the last item takes the right edge. The test
				// comes before the decrement, so the first index used is to - 1. With no flexible
				// space trailingFrom_ is the largest value there is and the loop doesn't run.
				for (auto i = to; i-- > std::max(from, trailingFrom_);) {
					right -= widths[i];
					items_[i]->setGeometry(
						QRect(right, y + (height - items_[i]->sizeHint().height()) / 2,
							widths[i], items_[i]->sizeHint().height()));
					right -= spacing();
				}
				for (auto i = from; i < std::min(to, trailingFrom_); ++i) {
					items_[i]->setGeometry(
						QRect(x, y + (height - items_[i]->sizeHint().height()) / 2, widths[i],
							items_[i]->sizeHint().height()));
					x += widths[i] + spacing();
				}
			}
			y += height + (line + 1 < starts.size() ? spacing() : 0);
		}
		return y - rect.y();
	}
	std::vector<QLayoutItem *> items_;
	// The largest value stands for no flexible space, as no index reaches it.
	std::size_t trailingFrom_ = std::size_t(-1);
};

// A label whose text does not fit its width even where it may wrap shows it
// on one line, shortened (in the middle for addresses); the whole text stays
// its tooltip and accessible name.
class LabelElider final : public QObject {
public:
	explicit LabelElider(QLabel *label) : QObject(label), label_(label), text_(label->text())
	{
		// Lets a layout make the label narrower than its text; otherwise there would never be a
		// width to shorten it for.
		label->setMinimumWidth(1);
		label->setAccessibleName(text_);
		label->installEventFilter(this);
	}
	bool eventFilter(QObject *, QEvent *event) override
	{
		if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
			const auto mode =
				jw::titleElidesInMiddle(text_.toStdString()) ? Qt::ElideMiddle : Qt::ElideRight;
			const int width = label_->contentsRect().width();
			const QFontMetrics fm = label_->fontMetrics();
			const int flags = label_->wordWrap() ? Qt::TextWordWrap : 0;
			// The height is practically unlimited, so only the width decides. A wrapping label
			// breaks at spaces and fails the test only when a single word is wider than the label;
			// one that doesn't wrap fails as soon as the whole line is.
			const bool fits = fm.boundingRect(QRect(0, 0, width, 1 << 20), flags, text_).width() <= width;
			const QString shown = fits ? text_ : fm.elidedText(text_, mode, width);
			// Setting a text can make the layout resize the label again. Leaving an unchanged text
			// alone lets that come to rest.
			if (shown != label_->text()) {
				label_->setText(shown);
				// The tooltip appears only while the label shows a shortened text.
				label_->setToolTip(shown == text_ ? QString() : text_);
			}
		}
		return false;
	}

private:
	QLabel *label_;
	// The full text as it was at construction. The label's own text may be a shortened one, so it
	// can't serve as the source when the width grows again.
	QString text_;
};

// The sidebar keeps the width it was given (at first, or by dragging the
// handle) while the detail column has room, and gives way when the window
// is narrow.
class SidebarWidth final : public QObject {
public:
	SidebarWidth(QSplitter *split, int preferred) : QObject(split), split_(split), preferred_(preferred)
	{
		split->installEventFilter(this);
		// Dragging the handle emits splitterMoved, while setSizes below does not. A sidebar
		// squeezed by a narrow window therefore doesn't become the preferred width, and it gets
		// its old width back when the window grows.
		connect(split, &QSplitter::splitterMoved, this, [this] { preferred_ = split_->sizes().value(0); });
	}
	bool eventFilter(QObject *, QEvent *event) override
	{
		if (event->type() == QEvent::Resize) {
			// The two sizes share what the handle leaves over.
			const int total = split_->width() - split_->handleWidth();
			const int sidebar =
				jw::sidebarWidth(total, preferred_, kSidebarMinimumWidth, kDetailMinimumWidth);
			if (split_->sizes().value(0) != sidebar)
				split_->setSizes({sidebar, total - sidebar});
		}
		return false;
	}
	// Together the two minimums make 690, which leaves 30 for the handle in the window's minimum
	// width of 720.
	static constexpr int kSidebarMinimumWidth = 250;
	static constexpr int kDetailMinimumWidth = 440;

private:
	QSplitter *split_;
	int preferred_;
};

} // namespace

// ---- Window

JournalWindow::JournalWindow(Services services, QWidget *parent) : QWidget(parent), s_(std::move(services))
{
	setWindowTitle(QStringLiteral("Call Journal"));
	setMinimumSize(720, 460);
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	outer->setSpacing(0);
	// What the journal's last read could not read, until the window closes.
	readProblem_ = makeProblemNotice(QStringLiteral("journalReadProblem"));
	outer->addWidget(readProblem_);
	auto *split = new QSplitter(Qt::Horizontal);
	split->setObjectName(QStringLiteral("journalSplit"));
	outer->addWidget(split, 1);

	auto *sidebar = new QWidget;
	sidebar->setObjectName(QStringLiteral("journalSidebar"));
	// Creates the list, the filter and the segment buttons. setFilterMode and the subscriptions
	// further down use them, so this has to come first.
	buildSidebar(sidebar);
	split->addWidget(sidebar);

	detailScroll_ = new QScrollArea;
	detailScroll_->setObjectName(QStringLiteral("journalDetail"));
	detailScroll_->setWidgetResizable(true);
	detailScroll_->setFrameShape(QFrame::NoFrame);
	// With a bar that came and went, the content's width would change with its height, and the
	// wrapped texts and buttons would be laid out again.
	detailScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
	split->addWidget(detailScroll_);
	split->setStretchFactor(0, 0);
	split->setStretchFactor(1, 1);
	split->setSizes({340, 560});
	split->setChildrenCollapsible(false);
	sidebar->setMinimumWidth(SidebarWidth::kSidebarMinimumWidth);
	detailScroll_->setMinimumWidth(SidebarWidth::kDetailMinimumWidth);
	// The parent splitter keeps it alive. The 340 repeats the starting size set above.
	new SidebarWidth(split, 340);

	// Takes up the filter from the last time, with all calls as the default.
	setFilterMode(s_.defaults->stringValue(std::string(jw::filterKey), "all"));

	// Runs for each change of the selection, whether it came from the list or from elsewhere. If
	// it came from the list, selectionFromStore only sets the same row again.
	selectionWatch_ = s_.store->selectedCallId.subscribe([this](const std::optional<std::string> &id) {
		// A new selection marks a missed call seen.
		if (id)
			s_.store->markMissedCallSeen(*id);
		selectionFromStore(id);
		rebuildDetail();
	});
	countWatch_ = s_.store->unseenMissedCount.subscribe([this](std::int64_t) { updateMissedSegment(); });
	listWatch_ = s_.store->callsChanged().subscribe([this](const CallListChange &c) {
		if (c.kind == CallListChange::Kind::reset)
			selectionFromStore(s_.store->selectedCallId.get());
		// The shown call may have changed; other rows redraw themselves.
		const auto selected = s_.store->selectedCallId.get();
		// For the other kinds of change, c.to is where the call now stands. It is checked against
		// the list's size before use, and the pane is rebuilt only if the selected call is the one
		// there.
		if (selected && c.kind != CallListChange::Kind::removed && c.to < s_.store->calls().size() &&
			s_.store->calls()[c.to].id == *selected)
			rebuildDetail();
		else if (c.kind == CallListChange::Kind::reset)
			rebuildDetail();
	});
	// The shown call's records, read after it was opened.
	openedWatch_ = s_.store->openedCallRead().subscribe([this](const std::string &id) {
		// The user may have gone on to another call while the records were being read, and the
		// pane needs no rebuilding for one it doesn't show.
		if (shownCallId_ == id)
			rebuildDetail();
	});
	readProblemWatch_ = s_.store->readProblem.subscribe(
		[this](const std::optional<std::string> &problem) { showProblemNotice(readProblem_, problem); });
	// Shows the state the store already has, without waiting for a change; the calls below do the
	// same for the other parts of the window.
	showProblemNotice(readProblem_, s_.store->readProblem.get());
	writeWatch_ = s_.store->journalWrite.subscribe([this](const JournalWriteState &) { updateWriteNotice(); });
	updateMissedSegment();
	updateWriteNotice();
	selectionFromStore(s_.store->selectedCallId.get());
	rebuildDetail();
}

void JournalWindow::updateWriteNotice()
{
	const auto notice = jw::journalWriteNotice(s_.store->journalWrite.get());
	// Without a notice the label is hidden and takes no room in the sidebar.
	writeNotice_->setVisible(notice.has_value());
	if (!notice)
		return;
	writeNotice_->setText(qs(notice->text));
	writeNotice_->setAccessibleName(qs(notice->text));
	QPalette pal = writeNotice_->palette();
	if (const auto color = toneTextColor(notice->failing ? Tone::warning : Tone::success))
		pal.setColor(QPalette::WindowText, toQColor(*color));
	writeNotice_->setPalette(pal);
}

JournalWindow::~JournalWindow() = default;

// Builds the search field, the buttons and the list, and fills in the members that the other
// methods rely on. The order of the connections around setModel matters, as described there.
void JournalWindow::buildSidebar(QWidget *sidebar)
{
	auto *column = new QVBoxLayout(sidebar);
	column->setContentsMargins(12, 12, 12, 12);
	column->setSpacing(12);

	auto *surface = new Surface(Tone::neutral, false, 16);
	auto *stack = surface->contentLayout();
	stack->setSpacing(12);
	auto *header = new QHBoxLayout;
	header->setSpacing(12);
	header->addWidget(
		new SectionTitle(std::nullopt, "Call Journal", std::nullopt, HeadingLevel::window), 0, Qt::AlignTop);
	header->addStretch(1);
	header->addWidget(new BrandMarkBadge(30, Tone::accent), 0, Qt::AlignTop);
	stack->addLayout(header);

	search_ = new QLineEdit;
	search_->setObjectName(QStringLiteral("journalSearch"));
	search_->setPlaceholderText(QStringLiteral("Search calls"));
	search_->setAccessibleName(QStringLiteral("Search calls"));
	search_->setClearButtonEnabled(true);
	stack->addWidget(search_);

	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(8);
	auto *refresh = new QPushButton(QStringLiteral("Refresh"));
	refresh->setObjectName(QStringLiteral("journalRefresh"));
	connect(refresh, &QPushButton::clicked, this, [this] { s_.store->reload(true); });
	auto *actions = new QMenu(this);
	actions->setObjectName(QStringLiteral("journalActionsMenu"));
	actions->addAction(QStringLiteral("Copy Journal (Text)"), this, [this] { copyJournal(false); });
	actions->addAction(QStringLiteral("Copy Journal (JSONL)"), this, [this] { copyJournal(true); });
	actions->addSeparator();
	actions->addAction(QStringLiteral("Export Journal (Text)..."), this, [this] { exportJournal(false); });
	actions->addAction(QStringLiteral("Export Journal (JSONL)..."), this, [this] { exportJournal(true); });
	actions->addSeparator();
	actions->addAction(QStringLiteral("Reveal File"), this, [this] { revealJournalFile(); });
	actions->addSeparator();
	actions->addAction(QStringLiteral("Clear"), this, [this] { clearJournal(); });
	buttons->addWidget(refresh);
	buttons->addWidget(menuButton(QStringLiteral("Actions"), actions, QStringLiteral("journalActions")));
	buttons->addStretch(1);
	stack->addLayout(buttons);

	auto *segments = new QHBoxLayout;
	segments->setSpacing(0);
	allSegment_ = new QPushButton(QStringLiteral("All"));
	allSegment_->setObjectName(QStringLiteral("journalFilterAll"));
	missedSegment_ = new QPushButton(QStringLiteral("Missed"));
	missedSegment_->setObjectName(QStringLiteral("journalFilterMissed"));
	// A button group is exclusive by default, so checking one segment unchecks the other;
	// setFilterMode relies on that and only ever checks one.
	auto *group = new QButtonGroup(this);
	for (auto *b : {allSegment_, missedSegment_}) {
		b->setCheckable(true);
		group->addButton(b);
		segments->addWidget(b, 1);
	}
	connect(allSegment_, &QPushButton::clicked, this, [this] { setFilterMode("all"); });
	connect(missedSegment_, &QPushButton::clicked, this, [this] { setFilterMode(std::string(jw::missedFilter)); });
	stack->addLayout(segments);
	column->addWidget(surface);

	writeNotice_ = new QLabel;
	writeNotice_->setObjectName(QStringLiteral("journalWriteNotice"));
	// Plain text keeps characters such as < in a message from being read as markup.
	writeNotice_->setTextFormat(Qt::PlainText);
	writeNotice_->setWordWrap(true);
	column->addWidget(writeNotice_);

	// Store, model, filter and list form a chain, each link knowing only the one before it.
	model_ = new JournalCallModel(s_.store, this);
	filter_ = new JournalFilterModel(this);
	filter_->setSourceModel(model_);
	list_ = new QListView;
	list_->setObjectName(QStringLiteral("journalList"));
	list_->setAccessibleName(QStringLiteral("Calls"));
	// Rows the filter or the store removes or moves would move the view's
	// current row; only the user's choice reaches the store.
	const auto hold = [this] { syncingSelection_ = true; };
	connect(filter_, &QAbstractItemModel::rowsAboutToBeRemoved, this, hold);
	connect(filter_, &QAbstractItemModel::rowsAboutToBeMoved, this, hold);
	connect(filter_, &QAbstractItemModel::modelAboutToBeReset, this, hold);
	connect(filter_, &QAbstractItemModel::layoutAboutToBeChanged, this, hold);
	// Qt calls slots in the order they were connected. The view connects its own here, so the hold
	// above takes effect before the view reacts to a change, and the resync below runs after it.
	// Moving this line would let the view's own choice of a new current row reach the store.
	list_->setModel(filter_);
	// After the view has followed the change: the store's selection again.
	const auto resync = [this] {
		// Lifts the hold and puts the store's selection back, which may now be in another row, be
		// hidden or have come into view again.
		syncingSelection_ = false;
		selectionFromStore(s_.store->selectedCallId.get());
	};
	connect(filter_, &QAbstractItemModel::rowsRemoved, this, resync);
	connect(filter_, &QAbstractItemModel::rowsMoved, this, resync);
	connect(filter_, &QAbstractItemModel::modelReset, this, resync);
	connect(filter_, &QAbstractItemModel::layoutChanged, this, resync);
	list_->setItemDelegate(new JournalRowDelegate(s_.store, list_));
	// The view measures one row and uses its size for all, which fits because the delegate's
	// sizeHint ignores the index.
	list_->setUniformItemSizes(true);
	// Rows take the viewport's width and are laid out again when it changes
	// (a narrow list gives its chips a line of their own).
	list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
	list_->setResizeMode(QListView::Adjust);
	// Belongs to the list as its child, which is why the pointer isn't kept.
	new RowHeightWatch(list_);
	list_->setSelectionMode(QAbstractItemView::SingleSelection);
	list_->setFrameShape(QFrame::NoFrame);
	list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
	list_->setContextMenuPolicy(Qt::CustomContextMenu);
	list_->viewport()->setAutoFillBackground(false);
	column->addWidget(list_, 1);

	connect(search_, &QLineEdit::textChanged, this, [this](const QString &text) {
		filter_->setQuery(text);
		// The new filter may bring back the selected call or hide it, so the highlight is set
		// again.
		selectionFromStore(s_.store->selectedCallId.get());
	});
	// The selection model exists only once the list has its model, so this can't be connected
	// earlier. The current row changes with the arrow keys as well as with a click, so both select
	// a call.
	connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
		[this](const QModelIndex &current) {
			if (syncingSelection_ || !current.isValid())
				return;
			s_.store->selectedCallId.set(
				current.data(JournalCallModel::CallIdRole).toString().toStdString());
		});
	connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint &pos) {
		const QModelIndex index = list_->indexAt(pos);
		if (!index.isValid())
			return;
		QMenu *menu = rowMenu(index.data(JournalCallModel::CallIdRole).toString().toStdString(), list_);
		// popup() returns at once, so the menu must delete itself when it closes. It was given the
		// id and not the index, since rows may move while it is open.
		menu->setAttribute(Qt::WA_DeleteOnClose);
		menu->popup(list_->viewport()->mapToGlobal(pos));
	});
}

// Builds the menu for one call and leaves out what doesn't apply to it. A call that is no longer
// in the store gives an empty menu. The actions capture the id and not the call, which may have
// gone by the time one is chosen.
QMenu *JournalWindow::rowMenu(const std::string &callId, QWidget *parent)
{
	auto *menu = new QMenu(parent);
	menu->setObjectName(QStringLiteral("journalRowMenu"));
	const auto *c = s_.store->call(callId);
	if (!c)
		return menu;
	// Asked with no accounts, just to learn whether the call can be called back at all; callBack
	// asks again with the real ones.
	if (jw::callBackPlan(*c, {}) && s_.app)
		menu->addAction(QStringLiteral("Call back"), this, [this, callId] { callBack(callId); });
	if (!c->remoteURI.empty())
		menu->addAction(QStringLiteral("Copy URI"), this, [this, callId] { copyURI(callId); });
	if (c->sipCapture) {
		menu->addSeparator();
		menu->addAction(QStringLiteral("Copy SIP Capture (Text)"), this,
			[this, callId] { copyCapture(callId, false); });
		menu->addAction(QStringLiteral("Copy SIP Capture (JSONL)"), this,
			[this, callId] { copyCapture(callId, true); });
		menu->addAction(QStringLiteral("Reveal SIP Capture"), this, [this, callId] { revealCapture(callId); });
	}
	menu->addSeparator();
	menu->addAction(QStringLiteral("Delete entry"), this, [this, callId] { deleteCall(callId); });
	return menu;
}

void JournalWindow::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	// rebuildDetail doesn't open the call while the window is hidden, so a call selected before
	// then is opened here.
	s_.store->openCall(shownCallId_);
	s_.store->reload(false);
}

void JournalWindow::closeEvent(QCloseEvent *e)
{
	// A closed window holds no call's records, and opens again with no
	// search text.
	s_.store->openCall(std::nullopt);
	s_.store->dismissReadProblem();
	// This also runs the textChanged handler, so the filter is lifted and the selection shown
	// again.
	search_->clear();
	QWidget::closeEvent(e);
}

// Applies a filter and remembers it. Any mode other than the missed filter shows all calls. It
// serves both the segment buttons and the start of the window, and so it checks the button itself.
void JournalWindow::setFilterMode(const std::string &mode)
{
	const bool missed = mode == jw::missedFilter;
	// Writes the setting only when it differs from the stored one, so opening the window changes
	// nothing.
	if (s_.defaults->stringValue(std::string(jw::filterKey), "all") != mode)
		s_.defaults->setValue(std::string(jw::filterKey), mode);
	(missed ? missedSegment_ : allSegment_)->setChecked(true);
	filter_->setMissedOnly(missed);
	selectionFromStore(s_.store->selectedCallId.get());
}

void JournalWindow::updateMissedSegment()
{
	missedSegment_->setText(qs(jw::missedSegmentLabel(s_.store->unseenMissedCount.get())));
	// The rows' "New" chips depend on the same unseen state, but no model signal comes with the
	// count, so the visible rows are repainted here.
	list_->viewport()->update();
}

// Makes the list show the store's selection. It finds the call's row in the model and maps it
// through the filter; a call that is missing or filtered out gives an invalid index.
void JournalWindow::selectionFromStore(const std::optional<std::string> &id)
{
	// While this is set, the currentChanged handler ignores what happens here, so the selection
	// isn't written back to the store.
	syncingSelection_ = true;
	const int row = id ? model_->rowOf(*id) : -1;
	const QModelIndex index = row < 0 ? QModelIndex() : filter_->mapFromSource(model_->index(row));
	if (index.isValid()) {
		list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
		list_->scrollTo(index);
	} else {
		// A call the filter hides stays selected in the store and the pane.
		list_->selectionModel()->clear();
	}
	syncingSelection_ = false;
}

// ---- Detail pane

void JournalWindow::rebuildDetail()
{
	// The pane is always built anew from the store's present state, never updated in place, so
	// whatever affects it can simply call this method.
	auto *content = new QWidget;
	content->setObjectName(QStringLiteral("journalDetailContent"));
	auto *stack = new QVBoxLayout(content);
	stack->setContentsMargins(16, 16, 16, 16);
	const auto id = s_.store->selectedCallId.get();
	const CallJournalCall *c = id ? s_.store->call(*id) : nullptr;
	// Empty as well when an id is selected but the store has no such call. showEvent opens this
	// call later, and the openedCallRead handler compares against it.
	shownCallId_ = c ? std::optional<std::string>(c->id) : std::nullopt;
	// The summary comes from the list; the quality and the timeline need the
	// call's records, which the store reads once the shown window opens it.
	if (isVisible())
		s_.store->openCall(shownCallId_);
	// The store may still hold the records of the call shown before, or none yet. They are used
	// only if the ids match; until then the quality and timeline cards are missing, and the pane
	// is built again once the records are there.
	const CallJournalCall *full = s_.store->openedCall();
	if (full && (!c || full->id != c->id))
		full = nullptr;
	if (c) {
		stack->setSpacing(16);
		content->setAccessibleName(qs(jw::displayTitle(*c)));
		stack->addWidget(buildHeaderCard(*c));
		if (c->sipCapture)
			stack->addWidget(buildCaptureCard(*c));
		if (full) {
			if (auto summary = jw::summaryStatistics(*full))
				stack->addWidget(buildQualityCard(*summary));
			stack->addWidget(buildTimelineCard(*full));
		}
	} else {
		stack->setSpacing(12);
		stack->addWidget(new SectionTitle(std::nullopt, "Call Journal", std::nullopt, std::nullopt));
		auto *empty = makeIllustratedEmptyState(
			ArtworkName::emptyJournal, QStringLiteral("No call selected"), std::nullopt, 220);
		empty->setObjectName(QStringLiteral("journalEmptyState"));
		stack->addWidget(empty);
	}
	stack->addStretch(1);
	const int scroll = detailScroll_->verticalScrollBar() ? detailScroll_->verticalScrollBar()->value() : 0;
	// The old pane may be running the action that led here (a button's click).
	if (QWidget *old = detailScroll_->takeWidget())
		old->deleteLater();
	// setWidget deletes a widget that is still in place at once, which is why the old one was
	// taken out first.
	detailScroll_->setWidget(content);
	// Keeps the place when the same call is rebuilt, for example after the timeline was opened.
	// The bar limits a value that is too large for the new content.
	if (c)
		detailScroll_->verticalScrollBar()->setValue(scroll);
}

// Builds the card with the call's name, times, details and actions. Everything shown is copied out
// of the call, which need not outlive this method.
QWidget *JournalWindow::buildHeaderCard(const CallJournalCall &c)
{
	auto *card = new Surface(Tone::accent, true, 16);
	card->setObjectName(QStringLiteral("journalHeaderCard"));
	auto *stack = card->contentLayout();
	stack->setSpacing(12);

	auto *identity = new QHBoxLayout;
	identity->setSpacing(12);
	auto *who = new QVBoxLayout;
	who->setSpacing(6);
	auto *title = new HeadingLabel(qs(jw::displayTitle(c)), HeadingLevel::section);
	title->setObjectName(QStringLiteral("journalDetailTitle"));
	QFont big = title->font();
	big.setBold(true);
	big.setPointSizeF(big.pointSizeF() * 1.25);
	title->setFont(big);
	title->setTextInteractionFlags(Qt::TextSelectableByMouse);
	title->setWordWrap(true);
	// Has to follow the setting of the text, because the helper keeps the text it finds at
	// construction. The label owns it.
	new LabelElider(title);
	who->addWidget(title);
	if (auto sub = jw::displaySubtitle(c); sub && !sub->empty()) {
		auto *l = new QLabel(qs(*sub));
		l->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
		l->setForegroundRole(QPalette::PlaceholderText);
		l->setTextInteractionFlags(Qt::TextSelectableByMouse);
		new LabelElider(l);
		who->addWidget(l);
	}
	auto *chips = new FlowLayout(8);
	for (const auto &ch : jw::identityChips(c))
		chips->addWidget(chip(ch));
	who->addLayout(chips);
	identity->addLayout(who, 1);
	auto *times = new QWidget;
	// A fixed width for the times leaves the rest of the row to the title, which shortens or wraps
	// as needed.
	times->setFixedWidth(170);
	auto *timesLayout = new QVBoxLayout(times);
	timesLayout->setContentsMargins(0, 0, 0, 0);
	timesLayout->setSpacing(4);
	timesLayout->addWidget(new MetricRow(
		QStringLiteral("Connected"), qs(jw::minutesSecondsText(jw::connectedSeconds(c))), Tone::neutral, true));
	timesLayout->addWidget(new MetricRow(
		QStringLiteral("Total"), qs(jw::minutesSecondsText(jw::totalSeconds(c))), Tone::neutral, true));
	identity->addWidget(times, 0, Qt::AlignTop);
	stack->addLayout(identity);

	auto *rows = new QVBoxLayout;
	rows->setSpacing(8);
	// detailRows decides which rows there are and calls dateText for the dates, so the locale
	// stays on this side.
	for (const auto &r : jw::detailRows(c, dateText))
		rows->addWidget(new MetricRow(qs(r.label), qs(r.value), r.tone, r.monospaced));
	stack->addLayout(rows);

	// The buttons below outlive the reference to the call, so they capture a copy of its id.
	const std::string id = c.id;
	auto *actions = new FlowLayout(10);
	if (jw::callBackPlan(c, {}) && s_.app) {
		auto *b = new QPushButton(QStringLiteral("Call back"));
		b->setObjectName(QStringLiteral("journalCallBack"));
		b->setDefault(true);
		connect(b, &QPushButton::clicked, this, [this, id] { callBack(id); });
		actions->addWidget(b);
	}
	if (c.sipCapture) {
		// The card is the parent, so the menu goes when the pane is replaced; with the window as
		// parent, menus would pile up with each rebuild.
		auto *m = new QMenu(card);
		m->addAction(QStringLiteral("Copy SIP Capture (Text)"), this, [this, id] { copyCapture(id, false); });
		m->addAction(QStringLiteral("Copy SIP Capture (JSONL)"), this, [this, id] { copyCapture(id, true); });
		m->addSeparator();
		m->addAction(
			QStringLiteral("Export SIP Capture (Text)..."), this, [this, id] { exportCapture(id, false); });
		m->addAction(
			QStringLiteral("Export SIP Capture (JSONL)..."), this, [this, id] { exportCapture(id, true); });
		m->addSeparator();
		m->addAction(QStringLiteral("Reveal SIP Capture"), this, [this, id] { revealCapture(id); });
		actions->addWidget(menuButton(QStringLiteral("SIP Capture"), m, QStringLiteral("journalCaptureMenu")));
	}
	auto *copy = new QMenu(card);
	copy->addAction(QStringLiteral("Copy (Text)"), this, [this, id] { copyCall(id, false); });
	copy->addAction(QStringLiteral("Copy (JSONL)"), this, [this, id] { copyCall(id, true); });
	actions->addWidget(menuButton(QStringLiteral("Copy"), copy, QStringLiteral("journalCopyMenu")));
	auto *exportMenu = new QMenu(card);
	exportMenu->addAction(QStringLiteral("Export Call (Text)..."), this, [this, id] { exportCall(id, false); });
	exportMenu->addAction(QStringLiteral("Export Call (JSONL)..."), this, [this, id] { exportCall(id, true); });
	actions->addWidget(menuButton(QStringLiteral("Export"), exportMenu, QStringLiteral("journalExportMenu")));
	auto *reveal = new QPushButton(QStringLiteral("Reveal File"));
	reveal->setObjectName(QStringLiteral("journalRevealFile"));
	connect(reveal, &QPushButton::clicked, this, [this] { revealJournalFile(); });
	actions->addWidget(reveal);
	auto *del = new QPushButton(QStringLiteral("Delete"));
	del->setObjectName(QStringLiteral("journalDelete"));
	QPalette pal = del->palette();
	pal.setColor(QPalette::ButtonText, toQColor(palette::danger()));
	del->setPalette(pal);
	connect(del, &QPushButton::clicked, this, [this, id] { deleteCall(id); });
	// What is added from here on sits at the right end of its line, which sets Delete apart from
	// the other buttons.
	actions->addFlexibleSpace();
	actions->addWidget(del);
	stack->addLayout(actions);
	return card;
}

// The call must have a capture, as it is read without a check; rebuildDetail builds this card only
// for such calls.
QWidget *JournalWindow::buildCaptureCard(const CallJournalCall &c)
{
	auto *card = new Surface(Tone::accent, false, 16);
	card->setObjectName(QStringLiteral("journalCaptureCard"));
	auto *stack = card->contentLayout();
	stack->setSpacing(12);
	const std::string mode = jw::captureModeText(*c.sipCapture);
	auto *head = new QHBoxLayout;
	head->setSpacing(10);
	head->addWidget(new SectionTitle(std::nullopt, "SIP capture", std::nullopt, HeadingLevel::group));
	head->addStretch(1);
	head->addWidget(new StatusChip(ChipLook{mode, Tone::accent, {}}));
	stack->addLayout(head);
	stack->addWidget(new MetricRow(
		QStringLiteral("Frames"), qs(jw::framesText(c.sipCapture->frameCount)), Tone::neutral, false));
	stack->addWidget(new MetricRow(QStringLiteral("Mode"), qs(mode), Tone::neutral, false));
	// Copied for the handlers, as in the header card.
	const std::string id = c.id;
	auto *buttons = new FlowLayout(10);
	auto *copyText = new QPushButton(QStringLiteral("Copy Text"));
	copyText->setObjectName(QStringLiteral("journalCaptureCopyText"));
	connect(copyText, &QPushButton::clicked, this, [this, id] { copyCapture(id, false); });
	auto *copyJSONL = new QPushButton(QStringLiteral("Copy JSONL"));
	copyJSONL->setObjectName(QStringLiteral("journalCaptureCopyJSONL"));
	connect(copyJSONL, &QPushButton::clicked, this, [this, id] { copyCapture(id, true); });
	auto *exportMenu = new QMenu(card);
	exportMenu->addAction(QStringLiteral("Export Text..."), this, [this, id] { exportCapture(id, false); });
	exportMenu->addAction(QStringLiteral("Export JSONL..."), this, [this, id] { exportCapture(id, true); });
	auto *reveal = new QPushButton(QStringLiteral("Reveal"));
	reveal->setObjectName(QStringLiteral("journalCaptureReveal"));
	connect(reveal, &QPushButton::clicked, this, [this, id] { revealCapture(id); });
	buttons->addWidget(copyText);
	buttons->addWidget(copyJSONL);
	buttons->addWidget(menuButton(QStringLiteral("Export"), exportMenu, QStringLiteral("journalCaptureExport")));
	buttons->addWidget(reveal);
	stack->addLayout(buttons);
	return card;
}

namespace {

// Four tiles in a row when they fit, else stacked.
class QualityTiles final : public QWidget {
public:
	explicit QualityTiles(const std::vector<jw::QualityTile> &tiles)
	{
		grid_ = new QGridLayout(this);
		grid_->setContentsMargins(0, 0, 0, 0);
		grid_->setSpacing(8);
		for (const auto &t : tiles) {
			auto *tile = new Panel(10);
			tile->setObjectName(QStringLiteral("journalQualityTile"));
			tile->setAccessibleName(qs(t.label + " " + t.value));
			auto *l = new QVBoxLayout(tile);
			l->setContentsMargins(10, 8, 10, 8);
			l->setSpacing(2);
			auto *label = new QLabel(qs(t.label));
			QFont small = label->font();
			small.setPointSizeF(small.pointSizeF() * 0.8);
			label->setFont(small);
			label->setForegroundRole(QPalette::PlaceholderText);
			auto *value = new QLabel(qs(t.value));
			QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
			mono.setPointSizeF(small.pointSizeF() * 1.05);
			value->setFont(mono);
			l->addWidget(label);
			l->addWidget(value);
			tiles_.push_back(tile);
		}
		// inRow_ is already true here, but the grid is still empty, so arrange does not return
		// early and places the tiles for the first time.
		arrange(true);
	}
	// Stacked, they need only the widest tile.
	QSize minimumSizeHint() const override
	{
		// Reporting the width of the whole row would keep the pane from ever getting narrow enough
		// to stack the tiles.
		int width = 0;
		for (auto *t : tiles_)
			width = std::max(width, t->minimumSizeHint().width());
		return {width, QWidget::minimumSizeHint().height()};
	}

protected:
	void resizeEvent(QResizeEvent *e) override
	{
		QWidget::resizeEvent(e);
		// Counts a gap of 8 for every tile, one more than the row has: four tiles 90 wide need 392
		// here, though 384 would hold them. They are stacked a little early rather than squeezed.
		int needed = 0;
		for (auto *t : tiles_)
			needed += t->sizeHint().width() + 8;
		arrange(needed <= width());
	}

private:
	void arrange(bool inRow)
	{
		// Resizes come often and mostly change nothing, so the grid is rebuilt only when the
		// arrangement switches, or when it has no tiles yet.
		if (inRow == inRow_ && grid_->count())
			return;
		inRow_ = inRow;
		// Takes the tiles out of the grid only; they remain children of this widget and are put
		// back at their new places.
		for (auto *t : tiles_)
			grid_->removeWidget(t);
		for (int i = 0; i < int(tiles_.size()); ++i)
			grid_->addWidget(tiles_[std::size_t(i)], inRow ? 0 : i, inRow ? i : 0, Qt::AlignLeft);
		grid_->setColumnStretch(inRow ? int(tiles_.size()) : 1, 1);
	}
	QGridLayout *grid_;
	std::vector<QWidget *> tiles_;
	bool inRow_ = true;
};

} // namespace

QWidget *JournalWindow::buildQualityCard(const CallStatsSummary &summary)
{
	auto *card = new Surface(Tone::neutral, false, 16);
	card->setObjectName(QStringLiteral("journalQualityCard"));
	card->contentLayout()->setSpacing(10);
	card->contentLayout()->addWidget(
		new SectionTitle(std::nullopt, "Call quality", std::nullopt, HeadingLevel::group));
	card->contentLayout()->addWidget(new QualityTiles(jw::qualityTiles(summary)));
	return card;
}

// Builds the timeline from the call's records, so it is given the opened call and not the one from
// the list. Whether it is expanded and whether it shows periodic stats are settings read at each
// build: a toggle stores the new value and has the pane rebuilt.
QWidget *JournalWindow::buildTimelineCard(const CallJournalCall &c)
{
	auto *card = new Surface(Tone::neutral, false, 16);
	card->setObjectName(QStringLiteral("journalTimelineCard"));
	card->contentLayout()->setSpacing(10);
	const bool expanded = s_.defaults->boolValue(std::string(jw::showTimelineKey), false);
	const bool periodic = s_.defaults->boolValue(std::string(jw::showPeriodicStatsKey), false);

	auto *disclosure = new QToolButton;
	disclosure->setObjectName(QStringLiteral("journalTimelineToggle"));
	disclosure->setCheckable(true);
	disclosure->setChecked(expanded);
	disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
	disclosure->setAutoRaise(true);
	disclosure->setAccessibleName(QStringLiteral("Call timeline"));
	auto *head = new QHBoxLayout;
	head->addWidget(disclosure, 0, Qt::AlignTop);
	head->addWidget(
		new SectionTitle(std::nullopt, "Call timeline", jw::timelineSubtitle(c, expanded), HeadingLevel::group),
		1);
	card->contentLayout()->addLayout(head);
	// The rebuild replaces the pane that this button belongs to, so it is queued until the button
	// has finished handling its click.
	connect(disclosure, &QToolButton::toggled, this, [this](bool on) {
		s_.defaults->setValue(std::string(jw::showTimelineKey), on);
		QMetaObject::invokeMethod(
			this, [this] { rebuildDetail(); }, Qt::QueuedConnection);
	});
	// A collapsed card ends here, so the events are neither gathered nor formatted.
	if (!expanded)
		return card;

	auto *toggle = new QCheckBox(QStringLiteral("Show periodic stats"));
	toggle->setObjectName(QStringLiteral("journalShowPeriodic"));
	// Set before the signal is connected, as with the button above; otherwise restoring the
	// setting would itself count as a toggle and rebuild the pane.
	toggle->setChecked(periodic);
	connect(toggle, &QCheckBox::toggled, this, [this](bool on) {
		s_.defaults->setValue(std::string(jw::showPeriodicStatsKey), on);
		QMetaObject::invokeMethod(
			this, [this] { rebuildDetail(); }, Qt::QueuedConnection);
	});
	card->contentLayout()->addWidget(toggle);
	if (auto hint = jw::periodicStatsHint(c, periodic)) {
		auto *l = new QLabel(qs(*hint));
		l->setObjectName(QStringLiteral("journalPeriodicHint"));
		l->setWordWrap(true);
		l->setForegroundRole(QPalette::PlaceholderText);
		card->contentLayout()->addWidget(l);
	}
	QStringList lines;
	// Worked out once, as it is the same for all lines.
	const auto endText = jw::callEndText(c);
	for (const auto &e : jw::timelineEvents(c, periodic))
		lines << qs(jw::timelineLine(e, timeText, endText));
	auto *list = new QListView;
	list->setObjectName(QStringLiteral("journalTimeline"));
	// A view doesn't own its model, so the list is made the model's parent and takes it along when
	// the pane goes.
	list->setModel(new QStringListModel(lines, list));
	list->setEditTriggers(QAbstractItemView::NoEditTriggers);
	list->setWordWrap(true);
	list->setSpacing(3);
	// The list scrolls within itself, so a long call doesn't stretch the pane; this keeps a useful
	// part of it visible.
	list->setMinimumHeight(180);
	list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
	card->contentLayout()->addWidget(list);
	return card;
}

// ---- Actions

namespace {

// Writes an export; a failure is logged and shown.
void writeExport(QWidget *window, JournalDesktop &desktop, const std::function<void(std::string_view)> &log,
	const QString &path, const std::string &text)
{
	// The log function is optional, but the message to the user is shown in any case.
	if (!writeTextFileAtomically(path, text)) {
		if (log)
			log("Call journal export failed path=" + path.toStdString());
		desktop.showError(window, QStringLiteral("The export could not be saved to %1.").arg(path));
	}
}

} // namespace

void JournalWindow::saveExport(const std::string &text, const QString &suggestedName)
{
	// A cancelled dialog gives no path, and then nothing is written or reported.
	if (auto path = s_.desktop->chooseSaveFile(this, suggestedName))
		writeExport(this, *s_.desktop, s_.log, *path, text);
}

// The whole journal comes with its archives, read off the main thread; one
// too long for the clipboard is offered for export instead.
void JournalWindow::copyJournal(bool jsonl)
{
	// The answer can arrive after the window has been destroyed. The guarded pointer is then null
	// and the text is dropped.
	s_.store->exportAll(jsonl, [self = QPointer<JournalWindow>(this), jsonl](std::optional<std::string> text) {
		if (!self)
			return;
		if (text) {
			self->s_.desktop->copyText(qs(*text));
			return;
		}
		// Reached when no text came. If the user agrees, the export runs in the format that was to
		// be copied.
		if (self->s_.desktop->confirm(self, QStringLiteral("The call journal is too long to copy"),
			    qs(jw::journalTooLongToCopyText(CallJournalStore::copyLimitBytes)),
			    QStringLiteral("Export…")))
			self->exportJournal(jsonl);
	});
}

// Written to the file as it is read, off the main thread, with its progress
// shown while it takes long.
void JournalWindow::exportJournal(bool jsonl)
{
	// The file is chosen before any reading starts, so cancelling costs nothing.
	auto path = s_.desktop->chooseSaveFile(
		this, jsonl ? QStringLiteral("call-journal.jsonl") : QStringLiteral("call-journal.txt"));
	if (!path)
		return;
	// With both ends of the range at 0 the dialog shows a busy bar until the first progress report
	// sets a real maximum.
	auto *progress = new QProgressDialog(QStringLiteral("Exporting the call journal…"), QString(), 0, 0, this);
	progress->setObjectName(QStringLiteral("journalExportProgress"));
	progress->setWindowTitle(QStringLiteral("Call Journal"));
	progress->setCancelButton(nullptr);
	progress->setMinimumDuration(500);
	// By default the dialog would reset and hide itself on reaching its maximum. It stays until
	// the finishing callback removes it.
	progress->setAutoClose(false);
	progress->setAutoReset(false);
	// The dialog is a child of the window and may be destroyed with it while the export still
	// runs, so the callbacks test this pointer before each use.
	QPointer<QProgressDialog> shown(progress);
	s_.store->exportAllToFile(
		jsonl, std::filesystem::path(path->toStdString()),
		[shown](std::size_t written, std::size_t total) {
			if (!shown)
				return;
			// The dialog counts in int. A total of 3,000,000,000 is cut to 2,147,483,647, and the
			// written count likewise, so the bar is full from there on while the text still gives
			// the true numbers.
			shown->setMaximum(int(std::min<std::size_t>(total, INT_MAX)));
			shown->setValue(int(std::min<std::size_t>(written, INT_MAX)));
			shown->setLabelText(qs(jw::journalExportProgressText(written, total)));
		},
		[self = QPointer<JournalWindow>(this), shown, path = *path](bool ok) {
			// The dialog goes whatever the result; after that only a failure in a window that
			// still exists has anything to report.
			if (shown)
				shown->deleteLater();
			if (!self || ok)
				return;
			if (self->s_.log)
				self->s_.log("Call journal export failed path=" + path.toStdString());
			self->s_.desktop->showError(
				self, QStringLiteral("The export could not be saved to %1.").arg(path));
		});
}

void JournalWindow::revealJournalFile()
{
	reveal(s_.journalPath());
}

void JournalWindow::reveal(const QString &path)
{
	// The result comes through a callback, and false means that the file could not be shown, which
	// the user is told along with the path.
	s_.desktop->reveal(path, this, [this, path](bool shown) {
		if (!shown)
			s_.desktop->showError(this, noFileManagerText(path, false));
	});
}

void JournalWindow::clearJournal()
{
	// Nothing is deleted unless the user confirms.
	if (!s_.desktop->confirm(this, QStringLiteral("Clear the call journal?"),
		    QStringLiteral("Every call in the journal and every SIP capture will be deleted."),
		    QStringLiteral("Clear")))
		return;
	// On success nothing is refreshed here; the list and the pane follow the store's own notices.
	if (!s_.store->clearJournal()) {
		if (s_.log)
			s_.log("Call journal clear failed");
		s_.desktop->showError(this, QStringLiteral("The call journal could not be cleared."));
	}
}

// Looks the call up again and plans with the accounts as they are now, so a button that was
// offered may still lead to nothing if the call is gone or no plan results.
void JournalWindow::callBack(const std::string &callId)
{
	const auto *c = s_.store->call(callId);
	if (!c || !s_.app)
		return;
	auto plan = jw::callBackPlan(*c, s_.app->accounts.get());
	if (!plan)
		return;
	// The account is selected and the number filled in before the call is requested, since
	// requestCall takes no arguments. A plan without an account leaves the current selection
	// alone.
	if (plan->accountId)
		s_.app->selectedAccountId.set(*plan->accountId);
	if (s_.openMainWindow)
		s_.openMainWindow();
	s_.app->dialString.set(plan->target);
	s_.app->requestCall();
	// Closing comes last and runs closeEvent, which releases the opened call and clears the
	// search.
	close();
}

void JournalWindow::copyURI(const std::string &callId)
{
	if (const auto *c = s_.store->call(callId))
		s_.desktop->copyText(qs(c->remoteURI));
}

// The call's records may first be read from the journal.
void JournalWindow::copyCall(const std::string &callId, bool jsonl)
{
	// The text arrives in a callback, possibly after the window has gone, so it is reached through
	// a guarded pointer.
	s_.store->exportCall(callId, jsonl, [self = QPointer<JournalWindow>(this)](std::string text) {
		if (self)
			self->s_.desktop->copyText(qs(text));
	});
}

void JournalWindow::exportCall(const std::string &callId, bool jsonl)
{
	const auto *c = s_.store->call(callId);
	if (!c)
		return;
	// The name is made now, while the call is at hand; the callback gets it by value and doesn't
	// need the call any more.
	const QString name = qs(jw::callExportName(*c, jsonl ? ".jsonl" : ".txt"));
	s_.store->exportCall(callId, jsonl, [self = QPointer<JournalWindow>(this), name](std::string text) {
		if (self)
			self->saveExport(text, name);
	});
}

// Without a capture store, or without a capture for this call, the clipboard keeps what it had.
void JournalWindow::copyCapture(const std::string &callId, bool jsonl)
{
	auto *captures = s_.store->captures();
	if (!captures)
		return;
	const auto text = jsonl ? captures->exportJSONL(callId) : captures->exportText(callId);
	if (text)
		s_.desktop->copyText(qs(*text));
}

void JournalWindow::exportCapture(const std::string &callId, bool jsonl)
{
	const auto *c = s_.store->call(callId);
	auto *captures = s_.store->captures();
	// The call is needed for the file's name and the capture store for the content, so both must
	// be there before the user is asked for a place.
	if (!c || !captures)
		return;
	const auto text = jsonl ? captures->exportJSONL(callId) : captures->exportText(callId);
	if (!text)
		return;
	saveExport(*text, qs(jw::captureExportName(*c, jsonl ? ".jsonl" : ".txt")));
}

void JournalWindow::revealCapture(const std::string &callId)
{
	auto *captures = s_.store->captures();
	if (!captures)
		return;
	// Does nothing when the store has no path for this call's capture.
	if (auto path = captures->revealURL(callId))
		reveal(QString::fromStdString(path->string()));
}

void JournalWindow::deleteCall(const std::string &callId)
{
	// After a successful deletion the list and the pane follow the store's notices, so only a
	// failure is handled here.
	if (s_.store->deleteCall(callId))
		return;
	if (s_.log)
		s_.log("Call journal delete failed callUUID=" + callId);
	s_.desktop->showError(this, QStringLiteral("The call could not be deleted from the journal."));
}

} // namespace rovuzo::ui
