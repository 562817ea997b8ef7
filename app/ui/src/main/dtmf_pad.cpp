/*
 * Draws a telephone keypad and reports each key as a tapped signal, which DTMFPad forwards from
 * its PadKey buttons. Where the mode offers a plus, it can come from a long press, the context
 * menu or an accessibility action, and it leaves through the same signal. DTMFPad hands the mode
 * down to its keys and picks their size from the width available, then fixes its own height to
 * match. A long press sets a flag so that the click ending it does not add the key as well.
 */
#include <rovuzo/ui/main/dtmf_pad.h>

#include <rovuzo/ui/design/design_kit.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>

namespace rovuzo::ui {

namespace {

constexpr int kLongPressMs = 500;
constexpr int kLongPressSlop = 10;
const QColor kAccent(55, 174, 162);

// Gives assistive tools the spoken label of a key and a separate action for the plus, which
// otherwise needs a long press or a context menu.
class PadKeyAccessible final : public QAccessibleWidget {
public:
	explicit PadKeyAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Button) {}
	// The cast holds because padKeyFactory creates this object only for the PadKey class name.
	PadKey *key() const { return static_cast<PadKey *>(widget()); }
	QString text(QAccessible::Text t) const override
	{
		if (t == QAccessible::Name)
			return qstr(padKeyAccessibilityLabel(key()->key().toStdString()));
		if (t == QAccessible::Help && key()->offersPlus())
			return QStringLiteral("Long press to insert plus.");
		return QAccessibleWidget::text(t);
	}
	QStringList actionNames() const override
	{
		QStringList names{pressAction()};
		if (key()->offersPlus())
			names << QStringLiteral("Insert plus");
		return names;
	}
	void doAction(const QString &name) override
	{
		// A press takes the same route as a mouse click. The plus goes through insertPlus, which
		// leaves the suppression flag alone, since no click follows it.
		if (name == pressAction())
			key()->click();
		else if (name == QLatin1String("Insert plus") && key()->offersPlus())
			key()->insertPlus();
	}
};

QAccessibleInterface *padKeyFactory(const QString &className, QObject *object)
{
	// Compared with the name in Qt's meta-object, namespace included, so renaming or moving PadKey
	// must change this string too. Null tells Qt to look further.
	if (className == QLatin1String("rovuzo::ui::PadKey") && object && object->isWidgetType())
		return new PadKeyAccessible(static_cast<QWidget *>(object));
	return nullptr;
}

} // namespace

// Called by each PadKey constructor; the flag keeps the factory from being registered once per
// key.
void installPadAccessibility()
{
	static bool installed = false;
	if (!installed) {
		QAccessible::installFactory(padKeyFactory);
		installed = true;
	}
}

PadKey::PadKey(const QString &key, QWidget *parent) : QAbstractButton(parent), key_(key), longPress_(new QTimer(this))
{
	installPadAccessibility();
	setObjectName(QStringLiteral("padKey:") + key);
	setText(key);
	// A click leaves the focus where it is, so the pad keeps the mode it was drawn in.
	setFocusPolicy(Qt::TabFocus);
	longPress_->setSingleShot(true);
	longPress_->setInterval(kLongPressMs);
	connect(longPress_, &QTimer::timeout, this, &PadKey::longPressed);
	// Qt emits released before clicked, so a short press stops the timer before its tap is
	// reported.
	connect(this, &QAbstractButton::released, longPress_, &QTimer::stop);
	connect(this, &QAbstractButton::clicked, this, [this] {
		// Set by longPressed: the plus has been sent already, so the click from releasing the key
		// is used up here.
		if (suppressPrimaryTap_) {
			suppressPrimaryTap_ = false;
			return;
		}
		emit tapped(key_);
	});
	setFixedSize(size_);
}

void PadKey::setMode(KeypadMode mode)
{
	if (mode == mode_)
		return;
	// Taken before mode_ changes, because offersPlus depends on it.
	const bool plusBefore = offersPlus();
	mode_ = mode;
	// A press begun in the old mode must not insert a plus in the new one.
	longPress_->stop();
	// Only the plus under a key depends on the mode: a burst of calls flips
	// the mode twice per call, and redrawing every key (with the panel
	// behind it) was most of the main window's painting.
	if (offersPlus() != plusBefore)
		update();
}

void PadKey::setKeySize(int width, int height)
{
	size_ = {width, height};
	setFixedSize(size_);
	update();
}

void PadKey::insertPlus()
{
	if (offersPlus())
		emit tapped(QStringLiteral("+"));
}

void PadKey::longPressed()
{
	// The key may no longer be held when the timer fires.
	if (!isDown() || !offersPlus())
		return;
	suppressPrimaryTap_ = true;
	emit tapped(QStringLiteral("+"));
}

void PadKey::mousePressEvent(QMouseEvent *e)
{
	QAbstractButton::mousePressEvent(e);
	// The timer runs only for keys with a plus, so other keys act as plain buttons however long
	// they are held.
	if (e->button() == Qt::LeftButton && offersPlus()) {
		pressAt_ = e->position().toPoint();
		longPress_->start();
	}
}

void PadKey::mouseMoveEvent(QMouseEvent *e)
{
	QAbstractButton::mouseMoveEvent(e);
	// Distance is the sum of both axes: a move of 6 and 4 pixels makes 10 and keeps the press,
	// while 6 and 5 makes 11 and cancels it.
	if (longPress_->isActive() && (e->position().toPoint() - pressAt_).manhattanLength() > kLongPressSlop)
		longPress_->stop();
}

void PadKey::contextMenuEvent(QContextMenuEvent *e)
{
	if (!offersPlus()) {
		// Lets the parent widget handle the request.
		e->ignore();
		return;
	}
	QMenu menu(this);
	menu.setObjectName(QStringLiteral("padKeyMenu"));
	QAction *plus = menu.addAction(QStringLiteral("Insert +"));
	plus->setObjectName(QStringLiteral("insertPlus"));
	connect(plus, &QAction::triggered, this, &PadKey::insertPlus);
	menu.exec(e->globalPos());
}

void PadKey::paintEvent(QPaintEvent *e)
{
	QPainter p(this);
	p.setRenderHint(QPainter::Antialiasing);
	const bool pressed = isDown();
	// The half pixel keeps the one-pixel outline inside the widget.
	QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
	if (pressed) {
		// Shrinks a pressed key to 98.5 percent around its centre: at 100 wide, each side moves in
		// by 0.75. The vertical inset is scaled by height over width to keep the proportions.
		const double inset = r.width() * (1 - 0.985) / 2;
		r.adjust(inset, inset * r.height() / r.width(), -inset, -inset * r.height() / r.width());
	}
	QColor fill = pressed ? kAccent : QColor(Qt::white);
	fill.setAlphaF(pressed ? 0.18 : 0.055);
	QColor stroke = pressed ? kAccent : QColor(Qt::white);
	stroke.setAlphaF(pressed ? 0.35 : 0.08);
	paintRoundedRect(p, r, 14, fill, QPen(hasFocus() ? kAccent : stroke, 1), e->rect());

	QFont big = font();
	// The font follows the key height, so 50 gives 21 pixels; the lower bound is there because Qt
	// needs a pixel size above zero.
	big.setPixelSize(std::max(1, int(size_.height() * 0.42)));
	big.setWeight(QFont::Medium);
	p.setPen(palette().color(QPalette::WindowText));
	if (!offersPlus()) {
		p.setFont(big);
		p.drawText(rect(), Qt::AlignCenter, key_);
		return;
	}
	QFont small = font();
	small.setPixelSize(std::max(1, int(size_.height() * 0.18)));
	const QFontMetrics bm(big), sm(small);
	// Both lines are centred as one block with a one-pixel gap. Line heights of 25 and 11 make 37,
	// which starts at 6 in a key 50 high.
	const int total = bm.height() + 1 + sm.height();
	const int top = (height() - total) / 2;
	p.setFont(big);
	p.drawText(QRect(0, top, width(), bm.height()), Qt::AlignCenter, key_);
	p.setFont(small);
	p.setPen(palette().color(QPalette::PlaceholderText));
	p.drawText(QRect(0, top + bm.height() + 1, width(), sm.height()), Qt::AlignCenter, QStringLiteral("+"));
}

DTMFPad::DTMFPad(const std::vector<QStringList> &rows, QWidget *parent) : QWidget(parent), grid_(new QGridLayout)
{
	setObjectName(QStringLiteral("dtmfPad"));
	auto *outer = new QHBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	// The keys' current size must not become the pad's minimum: a narrower
	// width picks smaller keys.
	outer->setSizeConstraint(QLayout::SetNoConstraint);
	outer->addStretch();
	outer->addLayout(grid_);
	outer->addStretch();
	grid_->setContentsMargins(0, 0, 0, 0);
	for (const auto &row : rows) {
		std::vector<PadKey *> line;
		for (const auto &label : row) {
			auto *k = new PadKey(label, this);
			connect(k, &PadKey::tapped, this, &DTMFPad::tapped);
			// The row is added to keys_ only once complete, so the two sizes are the row and
			// column of the new key. In a 1-2-3, 4-5-6 layout, key 5 lands at row 1, column 1.
			grid_->addWidget(k, int(keys_.size()), int(line.size()), Qt::AlignCenter);
			line.push_back(k);
		}
		columns_ = std::max(columns_, int(line.size()));
		keys_.push_back(std::move(line));
	}
	setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
	// A starting size only; resizeEvent chooses again when the real width is known.
	applySize(padSizes().front());
}

void DTMFPad::setMode(KeypadMode mode)
{
	mode_ = mode;
	for (auto &row : keys_)
		for (auto *k : row)
			k->setMode(mode);
}

PadKey *DTMFPad::key(const QString &label) const
{
	for (const auto &row : keys_)
		for (auto *k : row)
			if (k->key() == label)
				return k;
	return nullptr;
}

QSize DTMFPad::sizeHint() const
{
	const auto &s = padSizes().front();
	// Gaps lie between columns only: three keys of 80 with a spacing of 10 need 260.
	return {columns_ * s.keyWidth + (columns_ - 1) * s.spacing, heightForWidth(10000)};
}

QSize DTMFPad::minimumSizeHint() const
{
	const auto &s = padSizes().back();
	return {columns_ * s.keyWidth + (columns_ - 1) * s.spacing, heightForWidth(0)};
}

int DTMFPad::heightForWidth(int width) const
{
	const auto s = padSizeForWidth(width, columns_);
	const int rows = int(keys_.size());
	// Four rows of 50 with a spacing of 10 need 230. The maximum keeps a pad without rows at zero
	// instead of a negative height.
	return rows * s.keyHeight + std::max(rows - 1, 0) * s.spacing;
}

void DTMFPad::resizeEvent(QResizeEvent *e)
{
	QWidget::resizeEvent(e);
	const auto s = padSizeForWidth(width(), columns_);
	// applySize changes the height and so can cause another resize; the comparison ends that,
	// because an unchanged width gives the same size.
	if (s != size_)
		applySize(s);
}

void DTMFPad::applySize(const PadSize &size)
{
	size_ = size;
	grid_->setHorizontalSpacing(size.spacing);
	grid_->setVerticalSpacing(size.spacing);
	for (auto &row : keys_)
		for (auto *k : row)
			k->setKeySize(size.keyWidth, size.keyHeight);
	setFixedHeight(heightForWidth(width()));
	// Tells the surrounding layout that the size hints need to be read again.
	updateGeometry();
}

} // namespace rovuzo::ui
