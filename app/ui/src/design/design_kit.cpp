#include <rovuzo/ui/design/design_kit.h>

#include <rovuzo/ui/design/icons.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

static void initArtworkResources()
{
	Q_INIT_RESOURCE(artwork);
}

namespace rovuzo::ui {

QColor toQColor(const Rgba &c)
{
	return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

void useTintedSelection(QWidget *list)
{
	QPalette pal = list->palette();
	QColor tint = pal.color(QPalette::Active, QPalette::Highlight);
	tint.setAlphaF(0.22);
	for (auto group : {QPalette::Active, QPalette::Inactive}) {
		pal.setColor(group, QPalette::Highlight, tint);
		pal.setColor(group, QPalette::HighlightedText, pal.color(group, QPalette::Text));
	}
	list->setPalette(pal);
}

QPixmap symbolPixmap(std::string_view symbol, int size, const QColor &color)
{
	QPixmap pm = symbolIcon(symbol).pixmap(size, size);
	if (pm.isNull())
		return pm;
	QPainter p(&pm);
	p.setCompositionMode(QPainter::CompositionMode_SourceIn);
	p.fillRect(pm.rect(), color);
	return pm;
}

QString qstr(std::string_view s)
{
	return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

bool movesByWholeDevicePixels(const QPainter &p)
{
	const QTransform t = p.deviceTransform();
	return t.type() <= QTransform::TxTranslate && t.dx() == std::round(t.dx()) && t.dy() == std::round(t.dy());
}

void paintInBands(QPainter &p, const QRectF &bounds, double radius, const std::function<void()> &paint,
	int straightRows, const QRegion &dirty, const std::function<bool(const QRect &)> &band)
{
	// The engine splits a fill from 96 spans on. A straight row of an
	// antialiased fill gives about three spans, of a stroke up to six; a row
	// through a corner up to about twenty.
	const bool wholePixels = movesByWholeDevicePixels(p) && !p.hasClipping();
	// Room for antialiased edges and half a pen.
	const QRect area = bounds.toAlignedRect().adjusted(-2, -2, 2, 2);
	if (!wholePixels || area.height() <= straightRows) {
		paint();
		return;
	}
	const int corner = int(std::ceil(radius)) + 3;
	// A paint event for a part of a tall shape (a key, a chip, a new card)
	// fills only the parts of the bands that part meets.
	const QRegion wanted = dirty.isEmpty() ? QRegion(area) : dirty;
	const QRect reach = wanted.boundingRect();
	for (const auto &b : paintBands(area.top(), area.bottom(), corner, straightRows, reach.top(), reach.bottom())) {
		const QRect rect(area.left(), b.top, area.width(), b.rows);
		for (const QRect &piece : wanted.intersected(rect)) {
			p.save();
			p.setClipRect(piece);
			if (!band || !band(piece))
				paint();
			p.restore();
		}
	}
}

namespace {

// A band's rows [top, top + rows) of the vertical bars [left, right) in
// `color`, as an antialiased fill of the whole shape gives them there:
// the whole pixels a bar covers are a plain fill, a fractional edge an
// antialiased sliver of its own (its coverage is the edge's alone). False,
// having drawn nothing, when a bar has no whole pixel inside.
bool fillStraightBars(QPainter &p, std::initializer_list<std::pair<double, double>> bars, int top, int rows,
	const QColor &color, bool fractionalEdges)
{
	for (const auto &[left, right] : bars) {
		if (std::ceil(left) >= std::floor(right))
			return false;
		if (!fractionalEdges && (left != std::floor(left) || right != std::floor(right)))
			return false;
	}
	QPainterPath slivers;
	for (const auto &[left, right] : bars) {
		const int inside = int(std::ceil(left)), end = int(std::floor(right));
		p.setRenderHint(QPainter::Antialiasing, false);
		p.fillRect(QRect(inside, top, end - inside, rows), color);
		if (inside != left)
			slivers.addRect(QRectF(left, top, inside - left, rows));
		if (end != right)
			slivers.addRect(QRectF(end, top, right - end, rows));
	}
	p.setRenderHint(QPainter::Antialiasing, true);
	if (!slivers.isEmpty())
		p.fillPath(slivers, color);
	return true;
}

// One layer of a rounded rect (its fill or its stroke) in bands. `straight`,
// when given, draws a band along the straight sides itself when it can.
void roundedRectLayer(QPainter &p, const QRectF &shape, double radius, double halfPen,
	const std::function<void(const QPainterPath &)> &layer, int rows, const QRegion &dirty,
	const std::function<bool(int top, int rows)> &straight = {})
{
	QPainterPath whole;
	whole.addRoundedRect(shape, radius, radius);
	// Rows whose every edge is a straight side, with a row to spare for
	// the stroker's own curves.
	const double firstStraight = shape.top() + radius + halfPen + 1;
	const double endStraight = shape.bottom() - radius - halfPen - 1;
	paintInBands(
		p, shape.adjusted(-halfPen, -halfPen, halfPen, halfPen), radius, [&] { layer(whole); }, rows, dirty,
		[&](const QRect &band) {
			const double top = band.top(), end = band.top() + band.height();
			// A band's piece shares the shape's edges within the band; its own
			// other edges lie beyond it.
			QPainterPath path;
			const double d = 2 * radius;
			if (top >= firstStraight && end <= endStraight) {
				if (straight && straight(band.top(), band.height()))
					return true;
				// Here the shape is a rectangle with the shape's own sides.
				path.addRect(QRectF(shape.left(), top - halfPen - 2, shape.width(),
					band.height() + 2 * halfPen + 4));
			} else if (end <= endStraight) {
				// Top corners: the shape's top, cut off below the band.
				const double cut = end + halfPen + 2;
				if (cut > shape.bottom() - radius)
					return false;
				path.arcMoveTo(QRectF(shape.left(), shape.top(), d, d), 180);
				path.arcTo(QRectF(shape.left(), shape.top(), d, d), 180, -90);
				path.arcTo(QRectF(shape.right() - d, shape.top(), d, d), 90, -90);
				path.lineTo(shape.right(), cut);
				path.lineTo(shape.left(), cut);
				path.closeSubpath();
			} else if (top >= firstStraight) {
				// Bottom corners: the shape's bottom, cut off above the band.
				const double cut = top - halfPen - 2;
				if (cut < shape.top() + radius)
					return false;
				path.moveTo(shape.left(), cut);
				path.lineTo(shape.right(), cut);
				path.arcTo(QRectF(shape.right() - d, shape.bottom() - d, d, d), 0, -90);
				path.arcTo(QRectF(shape.left(), shape.bottom() - d, d, d), 270, -90);
				path.closeSubpath();
			} else {
				return false;
			}
			layer(path);
			return true;
		});
}

} // namespace

void paintRoundedRect(
	QPainter &p, const QRectF &shape, double radius, const QColor &fill, const QPen &pen, const QRegion &dirty)
{
	p.setRenderHint(QPainter::Antialiasing);
	// Along the straight sides a band's rows are all alike: the edges'
	// pixels only need antialiasing.
	roundedRectLayer(
		p, shape, radius, 0, [&](const QPainterPath &path) { p.fillPath(path, fill); }, 24, dirty,
		[&](int top, int rows) {
			return fillStraightBars(p, {{shape.left(), shape.right()}}, top, rows, fill, true);
		});
	if (pen.style() == Qt::NoPen)
		return;
	const double half = pen.widthF() / 2;
	// A stroke's sides as bars when they cover whole pixels only; a thin
	// pen's antialiased line is not drawn as a fill's edge is.
	const bool plainPen = pen.style() == Qt::SolidLine && pen.brush().style() == Qt::SolidPattern &&
			      !pen.isCosmetic() && shape.width() > 2 * pen.widthF() + 2;
	roundedRectLayer(
		p, shape, radius, half, [&](const QPainterPath &path) { p.strokePath(path, pen); }, 12, dirty,
		[&](int top, int rows) {
			return plainPen && fillStraightBars(p,
						   {{shape.left() - half, shape.left() + half},
							   {shape.right() - half, shape.right() + half}},
						   top, rows, pen.color(), false);
		});
}

namespace {

void paintRounded(QPainter &p, const QRectF &r, double radius, const Rgba &fill, const Rgba &stroke, double width,
	const QRegion &dirty = {})
{
	const QRectF inner = r.adjusted(width / 2, width / 2, -width / 2, -width / 2);
	paintRoundedRect(p, inner, radius, toQColor(fill),
		QPen(toQColor(stroke), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin), dirty);
}

QColor textColor(Tone tone, const QWidget *w, bool secondary)
{
	if (auto c = toneTextColor(tone))
		return toQColor(*c);
	return w->palette().color(secondary ? QPalette::PlaceholderText : QPalette::WindowText);
}

QFont styled(const QWidget *w, double scale, int weight = QFont::Normal, bool mono = false)
{
	QFont f = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : w->font();
	f.setPointSizeF(w->font().pointSizeF() * scale);
	f.setWeight(QFont::Weight(weight));
	return f;
}

QLabel *secondaryLabel(const QString &text, double scale = 0.85)
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * scale);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	return l;
}

QLabel *headlineLabel(const QString &text)
{
	auto *l = new QLabel(text);
	QFont f = l->font();
	f.setBold(true);
	l->setFont(f);
	return l;
}

QLabel *symbolLabel(std::string_view symbol, int size)
{
	auto *l = new QLabel;
	l->setPixmap(symbolPixmap(symbol, size, QApplication::palette().color(QPalette::PlaceholderText)));
	l->setAccessibleName(QString());
	l->setAccessibleDescription(QString());
	return l;
}

// Reports a HeadingLabel as a heading.
class HeadingAccessible final : public QAccessibleWidget {
public:
	explicit HeadingAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Heading) {}
	QString text(QAccessible::Text t) const override
	{
		if (t == QAccessible::Name)
			return static_cast<QLabel *>(widget())->text();
		return QAccessibleWidget::text(t);
	}
};

QAccessibleInterface *headingFactory(const QString &className, QObject *object)
{
	if (className == QLatin1String("rovuzo::ui::HeadingLabel") && object && object->isWidgetType())
		return new HeadingAccessible(static_cast<QWidget *>(object));
	return nullptr;
}

QString artworkDir = QStringLiteral(":/Artwork");
std::map<ArtworkName, QPixmap> artworkCache;
int artworkLoads = 0;

} // namespace

Surface::Surface(Tone tone, bool emphasized, int padding, QWidget *parent)
    : QFrame(parent), tone_(tone), emphasized_(emphasized), layout_(new QVBoxLayout(this))
{
	layout_->setContentsMargins(padding, padding, padding, padding);
	setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Surface::setTone(Tone tone)
{
	tone_ = tone;
	update();
}

void Surface::setEmphasized(bool emphasized)
{
	emphasized_ = emphasized;
	update();
}

void Surface::paintEvent(QPaintEvent *e)
{
	auto look = surfaceLook(tone_, emphasized_);
	QPainter p(this);
	p.setRenderHint(QPainter::Antialiasing);
	// A soft shadow under the shape only.
	QRectF r = QRectF(rect()).adjusted(2, 1, -2, -look.shadowOffsetY);
	const QColor shadow = QColor::fromRgbF(0, 0, 0, float(look.shadowOpacity / 3));
	for (int i = 3; i >= 1; --i)
		paintRoundedRect(p, r.translated(0, look.shadowOffsetY * i / 3.0), kSurfaceCornerRadius, shadow,
			QPen(Qt::NoPen), e->rect());
	paintRounded(p, r, kSurfaceCornerRadius, look.fill, look.stroke, look.strokeWidth, e->rect());
}

Panel::Panel(double radius, QWidget *parent)
    : QFrame(parent), radius_(radius), fill_(palette::panelFill()), stroke_(palette::panelStroke())
{
}

void Panel::setColors(const Rgba &fill, const Rgba &stroke, double strokeWidth)
{
	fill_ = fill;
	stroke_ = stroke;
	strokeWidth_ = strokeWidth;
	update();
}

void Panel::paintEvent(QPaintEvent *e)
{
	QPainter p(this);
	paintRounded(p, rect(), radius_, fill_, stroke_, strokeWidth_, e->rect());
}

StatusChip::StatusChip(const ChipLook &look, bool monospaced, bool compact, QWidget *parent)
    : QWidget(parent), monospaced_(monospaced), compact_(compact)
{
	setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
	setLook(look);
}

void StatusChip::setLook(const ChipLook &look)
{
	if (look == look_)
		return;
	look_ = look;
	setAccessibleName(qstr(look.text));
	updateGeometry();
	update();
}

namespace {

QFont chipFont(const QWidget *context, bool monospaced, bool compact)
{
	auto m = chipMetrics(compact, monospaced);
	return styled(context, m.smallText ? 0.75 : 0.85, m.mediumText ? QFont::Medium : QFont::Normal, monospaced);
}

} // namespace

QSize StatusChip::sizeFor(const ChipLook &look, bool monospaced, bool compact, const QWidget *context)
{
	auto m = chipMetrics(compact, monospaced);
	QFontMetrics fm(chipFont(context, monospaced, compact));
	int w = fm.horizontalAdvance(qstr(look.text)) + 2 * m.horizontalPadding;
	int h = fm.height() + 2 * m.verticalPadding;
	if (look.symbol)
		w += fm.height() + m.spacing;
	return {w, h};
}

void StatusChip::paint(
	QPainter &p, const QRect &r, const ChipLook &look, bool monospaced, bool compact, const QWidget *context)
{
	auto m = chipMetrics(compact, monospaced);
	p.save();
	p.setRenderHint(QPainter::Antialiasing);
	double radius = r.height() / 2.0;
	paintRounded(p, r, radius, toneColor(look.tone, kTintFill), toneColor(look.tone, kTintStroke), 1);
	const QFont font = chipFont(context, monospaced, compact);
	QFontMetrics fm(font);
	int x = r.left() + m.horizontalPadding;
	if (look.symbol) {
		int s = fm.height();
		p.drawPixmap(QRect(x, r.top() + (r.height() - s) / 2, s, s),
			symbolPixmap(*look.symbol, s, textColor(look.tone, context, true)));
		x += s + m.spacing;
	}
	p.setFont(font);
	p.setPen(textColor(look.tone, context, true));
	p.drawText(QRect(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter | Qt::AlignLeft, qstr(look.text));
	p.restore();
}

QFont StatusChip::textFont() const
{
	return chipFont(this, monospaced_, compact_);
}

QSize StatusChip::sizeHint() const
{
	return sizeFor(look_, monospaced_, compact_, this);
}

void StatusChip::paintEvent(QPaintEvent *)
{
	QPainter p(this);
	paint(p, rect(), look_, monospaced_, compact_, this);
}

namespace {

// A row's value: wrapped at word boundaries and, inside a word longer than
// the line (an address, a URI), anywhere, so that a long value never makes
// its window wider than it is.
class MetricValue final : public QLabel {
public:
	using QLabel::QLabel;
	bool hasHeightForWidth() const override { return true; }
	int heightForWidth(int width) const override { return lines(width, nullptr); }
	QSize sizeHint() const override
	{
		const QFontMetrics fm(font());
		int widest = 0;
		for (const QString &paragraph : text().split(QLatin1Char('\n')))
			widest = std::max(widest, fm.horizontalAdvance(paragraph));
		const QMargins m = contentsMargins();
		return {widest + m.left() + m.right(), heightForWidth(widest + m.left() + m.right())};
	}
	// As a wrapped label's: a narrow width and the height of its lines
	// unwrapped; layouts ask heightForWidth() for the rest.
	QSize minimumSizeHint() const override
	{
		const QSize whole = sizeHint();
		return {std::min(whole.width(), QFontMetrics(font()).horizontalAdvance(QLatin1Char('W')) * 8),
			whole.height()};
	}

protected:
	void paintEvent(QPaintEvent *) override
	{
		QPainter p(this);
		p.setPen(palette().color(foregroundRole()));
		lines(width(), &p);
	}

private:
	// Lays the text out in `width` (the whole label's) and draws it when a
	// painter is given; the height it takes.
	int lines(int width, QPainter *p) const
	{
		const QMargins m = contentsMargins();
		const int inner = std::max(1, width - m.left() - m.right());
		QString shown = text();
		shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
		QTextLayout layout(shown, font());
		QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
		option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
		layout.setTextOption(option);
		layout.beginLayout();
		qreal y = 0;
		for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
			line.setLineWidth(inner);
			line.setPosition(QPointF(0, y));
			y += line.height();
		}
		layout.endLayout();
		if (p)
			layout.draw(p, QPointF(m.left(), m.top()));
		return int(std::ceil(y)) + m.top() + m.bottom();
	}
};

} // namespace

MetricRow::MetricRow(const QString &label, const QString &value, Tone tone, bool monospaced, Wrap wrap, QWidget *parent)
    : QWidget(parent)
{
	auto *row = new QHBoxLayout(this);
	row->setContentsMargins(0, 0, 0, 0);
	row->setSpacing(12);
	auto *l = new QLabel(label);
	l->setForegroundRole(QPalette::PlaceholderText);
	auto *v = wrap == Wrap::anywhere ? new MetricValue(value) : new QLabel(value);
	v->setObjectName(QStringLiteral("value"));
	v->setWordWrap(true);
	v->setAlignment(Qt::AlignRight | Qt::AlignTop);
	if (monospaced)
		v->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	QPalette pal = v->palette();
	pal.setColor(QPalette::WindowText, textColor(tone, this, false));
	v->setPalette(pal);
	row->addWidget(l, 0, Qt::AlignTop);
	row->addSpacing(12);
	row->addWidget(v, 1);
}

HeadingLabel::HeadingLabel(const QString &text, HeadingLevel level, QWidget *parent)
    : QLabel(text, parent), level_(level)
{
	installAccessibilityFactories();
	setAccessibleName(text);
}

std::vector<HeadingEntry> headingOutline(const QWidget *root)
{
	std::vector<HeadingEntry> out;
	for (auto *h : root->findChildren<HeadingLabel *>(Qt::FindChildrenRecursively))
		if (h->isVisibleTo(root))
			out.push_back({h->level(), h->text().toStdString()});
	return out;
}

QString plainToolTip(const QString &text)
{
	if (!Qt::mightBeRichText(text))
		return text;
	// Escaped inside a block of its own, so Qt renders the characters as they are.
	return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

namespace {

class PlainTextGuard final : public QObject {
public:
	using QObject::QObject;

protected:
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		switch (event->type()) {
		case QEvent::Polish:
			if (auto *label = qobject_cast<QLabel *>(watched);
				label && label->textFormat() != Qt::PlainText)
				label->setTextFormat(Qt::PlainText);
			break;
		case QEvent::ToolTipChange:
			if (auto *w = qobject_cast<QWidget *>(watched))
				guardToolTip(w);
			break;
		case QEvent::ToolTip:
			if (auto *view = watched->parent() ? qobject_cast<QAbstractItemView *>(watched->parent())
							   : nullptr;
				view && view->viewport() == watched)
				return showItemToolTip(view, static_cast<QHelpEvent *>(event));
			break;
		default:
			break;
		}
		return false;
	}

private:
	static void guardToolTip(QWidget *w)
	{
		static const char *const kShown = "rovuzoPlainToolTip";
		const QString tip = w->toolTip();
		if (tip.isEmpty() || w->property(kShown).toString() == tip)
			return;
		const QString plain = plainToolTip(tip);
		w->setProperty(kShown, plain);
		if (plain != tip)
			w->setToolTip(plain);
	}

	static bool showItemToolTip(QAbstractItemView *view, QHelpEvent *help)
	{
		const QModelIndex index = view->indexAt(help->pos());
		const QString tip = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
		if (tip.isEmpty()) {
			QToolTip::hideText();
			help->ignore();
			return true;
		}
		QToolTip::showText(help->globalPos(), plainToolTip(tip), view->viewport(), view->visualRect(index));
		return true;
	}
};

} // namespace

void installPlainTextGuard()
{
	static PlainTextGuard *guard = nullptr;
	if (guard || !qApp)
		return;
	guard = new PlainTextGuard(qApp);
	qApp->installEventFilter(guard);
}

void installAccessibilityFactories()
{
	static bool installed = false;
	if (!installed) {
		QAccessible::installFactory(headingFactory);
		installed = true;
	}
}

SectionTitle::SectionTitle(const std::optional<std::string> &eyebrow, const std::string &title,
	const std::optional<std::string> &subtitle, std::optional<HeadingLevel> level, QWidget *parent)
    : QWidget(parent)
{
	auto lines = sectionTitleLines(eyebrow, title, subtitle);
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(4);
	if (lines.eyebrow) {
		auto *e = secondaryLabel(qstr(*lines.eyebrow));
		e->setObjectName(QStringLiteral("eyebrow"));
		col->addWidget(e);
	}
	QLabel *t = level ? new HeadingLabel(qstr(lines.title), *level) : new QLabel(qstr(lines.title));
	t->setObjectName(QStringLiteral("title"));
	t->setFont(styled(this, 1.25, QFont::DemiBold));
	col->addWidget(t);
	if (lines.subtitle) {
		auto *s = secondaryLabel(qstr(*lines.subtitle));
		s->setObjectName(QStringLiteral("subtitle"));
		col->addWidget(s);
	}
}

void setArtworkDirectory(const QString &dir)
{
	artworkDir = dir;
	artworkCache.clear();
	artworkLoads = 0;
}

namespace {

// Decodes a PNG file (a resource or a file) with libpng. QImageReader would
// first load and query every image format plugin, which the first paint
// cannot afford. Null when the file is missing or not a PNG.
QImage decodePng(const QString &path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return {};
	const QByteArray data = file.readAll();
	png_image png{};
	png.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_memory(&png, data.constData(), static_cast<size_t>(data.size())))
		return {};
		// Qt's ARGB32 in memory, as its own reader gives it.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
	png.format = PNG_FORMAT_BGRA;
#else
	png.format = PNG_FORMAT_ARGB;
#endif
	QImage image(static_cast<int>(png.width), static_cast<int>(png.height), QImage::Format_ARGB32);
	if (image.isNull()) {
		png_image_free(&png);
		return {};
	}
	if (!png_image_finish_read(&png, nullptr, image.bits(), static_cast<png_int_32>(image.bytesPerLine()), nullptr))
		return {};
	return image;
}

} // namespace

QPixmap loadArtworkImage(ArtworkName name)
{
	static bool resources = (initArtworkResources(), true);
	(void)resources;
	if (auto it = artworkCache.find(name); it != artworkCache.end())
		return it->second;
	const QString path = artworkDir + QLatin1Char('/') + qstr(artworkResourceName(name)) + QStringLiteral(".png");
	QImage decoded = decodePng(path);
	if (decoded.isNull())
		return {};
	// Premultiplied in place and handed over: the pixmap keeps the decoded
	// pixels instead of converting them into a copy.
	decoded.convertTo(QImage::Format_ARGB32_Premultiplied);
	const QPixmap image = QPixmap::fromImage(std::move(decoded));
	++artworkLoads;
	artworkCache.emplace(name, image);
	return image;
}

int artworkLoadCount()
{
	return artworkLoads;
}

ArtworkImage::ArtworkImage(ArtworkName name, QWidget *parent)
    : QLabel(parent), name_(name), image_(loadArtworkImage(name))
{
	setAccessibleName(QString());
	setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
	setMinimumSize(1, 1);
	if (image_.isNull())
		setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
	// Scaled once it has its size: the resize event that comes before it
	// is first shown. A new widget's size (640 by 480 for one without a
	// parent) would only give a picture thrown away.
}

void ArtworkImage::resizeEvent(QResizeEvent *)
{
	rescale();
}

void ArtworkImage::setArtwork(ArtworkName name)
{
	if (name == name_ && !image_.isNull())
		return;
	name_ = name;
	image_ = loadArtworkImage(name);
	rescale();
}

void ArtworkImage::followAppearance()
{
	followsAppearance_ = true;
	setArtwork(brandLockup(isDarkAppearance(this)));
}

void ArtworkImage::changeEvent(QEvent *e)
{
	QLabel::changeEvent(e);
	if (followsAppearance_ && (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange))
		setArtwork(brandLockup(isDarkAppearance(this)));
}

void ArtworkImage::rescale()
{
	if (image_.isNull())
		return;
	// Drawn at the screen's pixel density, so it fits the label at any scale.
	const qreal ratio = devicePixelRatioF();
	QPixmap scaled = image_.scaled(size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
	scaled.setDevicePixelRatio(ratio);
	setPixmap(scaled);
}

bool isDarkAppearance(const QWidget *context)
{
	const QPalette pal = context ? context->palette() : QApplication::palette();
	return pal.color(QPalette::Window).lightnessF() < 0.5;
}

ArtworkImage *makeBrandLockup(const QWidget *context, QWidget *parent)
{
	auto *lockup = new ArtworkImage(brandLockup(isDarkAppearance(context)), parent);
	lockup->setObjectName(QStringLiteral("brand"));
	lockup->followAppearance();
	return lockup;
}

BrandMarkBadge::BrandMarkBadge(int size, Tone tone, QWidget *parent)
    : QWidget(parent), size_(size), tone_(tone), mark_(loadArtworkImage(ArtworkName::markColor))
{
	setFixedSize(size, size);
}

void BrandMarkBadge::paintEvent(QPaintEvent *)
{
	QPainter p(this);
	paintRounded(p, rect(), size_ * 0.32, toneColor(tone_, kTintFill), toneColor(tone_, kTintStroke), 1);
	if (!mark_.isNull()) {
		int pad = int(size_ * 0.15);
		QRect inner = rect().adjusted(pad, pad, -pad, -pad);
		QPixmap m = mark_.scaled(inner.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
		p.drawPixmap(inner.center() - QPoint(m.width() / 2, m.height() / 2), m);
	}
}

namespace {

QWidget *titleAndMessage(const QString &title, const std::optional<std::string> &message, int spacing)
{
	auto *box = new QWidget;
	auto *col = new QVBoxLayout(box);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(spacing);
	auto *t = headlineLabel(title);
	t->setObjectName(QStringLiteral("emptyTitle"));
	col->addWidget(t);
	if (auto m = emptyStateMessage(message)) {
		auto *l = secondaryLabel(qstr(*m));
		l->setObjectName(QStringLiteral("emptyMessage"));
		col->addWidget(l);
	}
	return box;
}

} // namespace

QLabel *makeProblemNotice(const QString &objectName)
{
	auto *notice = new QLabel;
	notice->setObjectName(objectName);
	notice->setTextFormat(Qt::PlainText);
	notice->setWordWrap(true);
	notice->setContentsMargins(14, 10, 14, 10);
	notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
	QPalette pal = notice->palette();
	pal.setColor(QPalette::WindowText, QColor(200, 60, 60));
	notice->setPalette(pal);
	notice->hide();
	return notice;
}

void showProblemNotice(QLabel *notice, const std::optional<std::string> &problem)
{
	notice->setText(problem ? qstr(*problem) : QString());
	notice->setVisible(problem.has_value());
}

QWidget *makeEmptyState(const QString &title, const std::optional<std::string> &message, std::string_view symbol)
{
	auto *s = new Surface(Tone::neutral, false, 16);
	auto *row = new QHBoxLayout;
	row->setSpacing(14);
	auto *icon = symbolLabel(symbol, 20);
	icon->setFixedSize(32, 32);
	icon->setAlignment(Qt::AlignCenter);
	row->addWidget(icon, 0, Qt::AlignTop);
	row->addWidget(titleAndMessage(title, message, 6), 1, Qt::AlignTop);
	s->contentLayout()->addLayout(row);
	return s;
}

QWidget *makeCompactEmptyState(const QString &title, const std::optional<std::string> &message, std::string_view symbol)
{
	auto *p = new Panel(kPanelCornerRadius);
	auto *row = new QHBoxLayout(p);
	row->setContentsMargins(14, 14, 14, 14);
	row->setSpacing(10);
	auto *icon = symbolLabel(symbol, 16);
	icon->setFixedWidth(18);
	row->addWidget(icon, 0, Qt::AlignTop);
	row->addWidget(titleAndMessage(title, message, 3), 0, Qt::AlignTop);
	row->addStretch();
	p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
	return p;
}

QWidget *makeIllustratedEmptyState(
	ArtworkName artwork, const QString &title, const std::optional<std::string> &message, int artworkMaxWidth)
{
	auto *s = new Surface(Tone::neutral, false, 16);
	s->contentLayout()->setSpacing(12);
	auto *image = new ArtworkImage(artwork);
	if (image->hasImage()) {
		QSize natural = loadArtworkImage(artwork).size();
		int w = std::min(artworkMaxWidth, natural.width());
		image->setFixedSize(w, natural.height() * w / std::max(1, natural.width()));
	}
	auto *row = new QHBoxLayout;
	row->addStretch();
	row->addWidget(image);
	row->addStretch();
	s->contentLayout()->addLayout(row);
	s->contentLayout()->addWidget(titleAndMessage(title, message, 6));
	return s;
}

} // namespace rovuzo::ui
