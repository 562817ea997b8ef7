/*
 * Turns symbol names into icons drawn in one colour. symbolIcon looks the name up among the shapes
 * drawn here first, then in symbolTable for a theme icon, and wraps what it finds in one of two
 * icon engines. Both engines ask symbolColor for the colour while they draw, so an icon made
 * without a fixed colour keeps following the application's palette. installIconTheme chooses the
 * theme that the lookup searches, so it has to run before symbolIcon is asked for theme icons: a
 * name the theme can't supply at that moment gives a null icon.
 */
#include <rovuzo/ui/design/icons.h>

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QStandardPaths>

#include <algorithm>

namespace rovuzo::ui {

namespace {

// The fixed colour, or the palette's text colour as it is when drawn; paler
// (or the disabled text colour) when disabled.
QColor symbolColor(const std::optional<QColor> &color, QIcon::Mode mode)
{
	const QPalette pal = QApplication::palette();
	if (mode == QIcon::Disabled) {
		// Without a fixed colour the palette's own disabled shade is used as it stands, with no
		// further fading.
		if (!color)
			return pal.color(QPalette::Disabled, QPalette::WindowText);
		QColor c = *color;
		// The fade multiplies the alpha the colour already has: 1.0 becomes 0.45, and a half
		// transparent 0.5 becomes 0.225.
		c.setAlphaF(c.alphaF() * 0.45f);
		return c;
	}
	return color ? *color : pal.color(QPalette::Normal, QPalette::WindowText);
}

// A theme's symbolic icon (drawn black) in one colour: a fixed one, or the
// palette's text colour at the time it is drawn, so it follows the palette.
class TintedIconEngine final : public QIconEngine {
public:
	TintedIconEngine(QIcon base, std::optional<QColor> color) : base_(std::move(base)), color_(color) {}

	void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
	{
		const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
		painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
	}
	QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
	{
		return scaledPixmap(size, mode, state, 1.0);
	}
	QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
	{
		// Normal is asked for in every mode, because the mode only decides the colour laid over
		// the shape below.
		QPixmap pm = base_.pixmap(size, scale, QIcon::Normal, state);
		if (pm.isNull())
			return pm;
		QPainter p(&pm);
		// SourceIn keeps the pixmap's alpha and replaces its colour, so a half covered edge pixel
		// gets the new colour at half strength and the outline stays smooth.
		p.setCompositionMode(QPainter::CompositionMode_SourceIn);
		// The size counts device pixels while the painter works in logical ones. At a ratio of 2
		// the rectangle is larger than needed, and what lies outside the pixmap is clipped.
		p.fillRect(QRect(QPoint(0, 0), pm.size()), colorFor(mode));
		return pm;
	}
	QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
	{
		return base_.actualSize(size, mode, state);
	}
	QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
	{
		return base_.availableSizes(mode, state);
	}
	QIconEngine *clone() const override { return new TintedIconEngine(base_, color_); }
	QString key() const override { return QStringLiteral("rovuzo-tinted"); }
	bool isNull() override { return base_.isNull(); }

private:
	QColor colorFor(QIcon::Mode mode) const { return symbolColor(color_, mode); }

	// Only the shape of this icon shows in the end; scaledPixmap replaces its colours.
	QIcon base_;
	// Empty means the palette's text colour, looked up at each drawing.
	std::optional<QColor> color_;
};

// Symbols no theme icon stands for, drawn here on a 16 x 16 grid in one
// colour, like a symbolic icon.
class DrawnSymbolEngine final : public QIconEngine {
public:
	DrawnSymbolEngine(QPainterPath path, std::optional<QColor> color) : path_(std::move(path)), color_(color) {}

	void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
	{
		// The hint and the transform below would otherwise stay on the caller's painter.
		painter->save();
		painter->setRenderHint(QPainter::Antialiasing);
		// The symbol stays square and centred: a 24 x 16 rectangle gives a side of 16, moved 4 to
		// the right, and a scale of 1.
		const qreal side = std::min(rect.width(), rect.height());
		painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
		painter->scale(side / 16.0, side / 16.0);
		painter->fillPath(path_, symbolColor(color_, mode));
		painter->restore();
	}
	QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
	{
		return scaledPixmap(size, mode, state, 1.0);
	}
	// `size` is in device pixels.
	QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
	{
		QPixmap pm(size);
		pm.fill(Qt::transparent);
		QPainter p(&pm);
		paint(&p, QRect(QPoint(0, 0), size), mode, state);
		p.end();
		// Set only after painting, so that the painter above worked in plain pixels and the symbol
		// filled the whole pixmap.
		pm.setDevicePixelRatio(scale);
		return pm;
	}
	// A path can be drawn at any size, so the wanted size is the actual one.
	QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
	QIconEngine *clone() const override { return new DrawnSymbolEngine(path_, color_); }
	QString key() const override { return QStringLiteral("rovuzo-drawn"); }
	bool isNull() override { return path_.isEmpty(); }

private:
	QPainterPath path_;
	std::optional<QColor> color_;
};

// "questionmark.circle": a ring around a question mark.
QPainterPath questionMarkCircle()
{
	QPainterPath ring;
	// Radii of 7.25 and 5.75 leave a ring 1.5 wide, the same as the stroke of the mark, and reach
	// to 15.25 on the 16 wide grid.
	ring.addEllipse(QPointF(8, 8), 7.25, 7.25);
	ring.addEllipse(QPointF(8, 8), 5.75, 5.75);
	QPainterPath hook;
	// Qt counts angles counter-clockwise from three o'clock. The arc starts at 160 degrees on the
	// left, runs clockwise over the top and ends at -70 at the lower right, from where the curve
	// leads down to the stem.
	hook.arcMoveTo(QRectF(5.6, 3.6, 4.8, 4.6), 160);
	hook.arcTo(QRectF(5.6, 3.6, 4.8, 4.6), 160, -230);
	hook.quadTo(QPointF(8, 8.6), QPointF(8, 9.6));
	QPainterPathStroker stroker;
	stroker.setWidth(1.5);
	stroker.setCapStyle(Qt::RoundCap);
	stroker.setJoinStyle(Qt::RoundJoin);
	// The engine fills paths and doesn't stroke them, so the hook's line has to become an outline
	// first.
	QPainterPath mark = stroker.createStroke(hook);
	mark.addEllipse(QPointF(8, 11.6), 0.95, 0.95);
	// Inside the ring's hole the simplified mark is filled again.
	ring.addPath(mark.simplified());
	// A point in the ring's hole lies within two outlines, which is even and stays empty; inside
	// the mark it lies within three and is filled. This needs a mark without overlapping parts,
	// hence simplified().
	ring.setFillRule(Qt::OddEvenFill);
	return ring;
}

// Each entry holds a function instead of a path, so a shape is built only when its symbol is asked
// for.
const std::vector<std::pair<std::string_view, QPainterPath (*)()>> &drawnSymbols()
{
	static const std::vector<std::pair<std::string_view, QPainterPath (*)()>> table = {
		{"questionmark.circle", &questionMarkCircle},
	};
	return table;
}

QIcon themeIcon(std::string_view symbol)
{
	for (const auto &[name, themeName] : symbolTable())
		if (name == symbol)
			return QIcon::fromTheme(QString::fromUtf8(themeName.data(), qsizetype(themeName.size())));
	return {};
}

} // namespace

// Names must match exactly. Several may share one theme icon, as "phone" and "phone.fill" do. The
// views point to string literals, which last as long as the program.
const std::vector<std::pair<std::string_view, std::string_view>> &symbolTable()
{
	static const std::vector<std::pair<std::string_view, std::string_view>> table = {
		{"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
		{"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
		{"bell", "preferences-system-notifications-symbolic"},
		{"bell.slash.fill", "notifications-disabled-symbolic"},
		{"checkmark.circle.fill", "emblem-ok-symbolic"},
		{"clock.arrow.circlepath", "document-open-recent-symbolic"},
		{"doc.text.magnifyingglass", "system-search-symbolic"},
		{"dot.radiowaves.left.and.right", "audio-headset-symbolic"},
		{"ellipsis.circle", "view-more-horizontal-symbolic"},
		{"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
		{"mic.badge.questionmark.fill", "microphone-hardware-disabled-symbolic"},
		{"mic.fill", "audio-input-microphone-symbolic"},
		{"mic.slash.fill", "microphone-disabled-symbolic"},
		{"minus", "list-remove-symbolic"},
		{"minus.circle", "list-remove-symbolic"},
		{"music.note", "emblem-music-symbolic"},
		{"network", "network-workgroup-symbolic"},
		{"pause.circle.fill", "media-playback-pause-symbolic"},
		{"person.2", "system-users-symbolic"},
		{"person.2.crop.square.stack", "system-users-symbolic"},
		{"person.crop.circle", "avatar-default-symbolic"},
		{"person.crop.circle.badge.checkmark", "avatar-default-symbolic"},
		{"person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
		{"phone", "call-start-symbolic"},
		{"phone.arrow.down.left", "call-incoming-symbolic"},
		{"phone.arrow.up.right", "call-outgoing-symbolic"},
		{"phone.down.fill", "call-stop-symbolic"},
		{"phone.down.waves.left.and.right", "call-missed-symbolic"},
		{"phone.fill", "call-start-symbolic"},
		{"plus", "list-add-symbolic"},
		{"speaker.wave.2", "audio-speakers-symbolic"},
		{"speaker.wave.2.fill", "audio-volume-high-symbolic"},
		{"timer", "preferences-system-time-symbolic"},
		{"waveform", "audio-x-generic-symbolic"},
		{"waveform.and.mic", "audio-input-microphone-symbolic"},
		{"waveform.path.ecg", "network-cellular-signal-weak-symbolic"},
		{"wifi", "network-wireless-symbolic"},
		{"wifi.slash", "network-wireless-offline-symbolic"},
		{"xmark.circle.fill", "window-close-symbolic"},
	};
	return table;
}

QIcon symbolIcon(std::string_view symbol, std::optional<QColor> color)
{
	for (const auto &[name, draw] : drawnSymbols())
		if (name == symbol)
			return QIcon(new DrawnSymbolEngine(draw(), color));
	QIcon base = themeIcon(symbol);
	// An unknown symbol, or one the theme lacks, gives a plain null icon that the caller can test,
	// not an engine around nothing.
	if (base.isNull())
		return {};
	return QIcon(new TintedIconEngine(std::move(base), color));
}

void installIconTheme()
{
	// Without a desktop's platform theme Qt searches only its resources.
	QStringList paths = QIcon::themeSearchPaths();
	// Found folders go after those Qt already has, so the existing ones are searched first. A
	// folder already listed is skipped, which lets this run twice without adding duplicates.
	for (const QString &dir : QStandardPaths::locateAll(
		     QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
		if (!paths.contains(dir))
			paths.append(dir);
	QIcon::setThemeSearchPaths(paths);
	QIcon::setThemeName(QStringLiteral("Adwaita"));
	QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

} // namespace rovuzo::ui
