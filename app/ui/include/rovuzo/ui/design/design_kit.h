// The widgets every window is drawn with: tinted surfaces, status chips,
// metric rows, headings, artwork, the brand and empty states.
#pragma once

#include <rovuzo/app/windows/design_rules.h>

#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QRegion>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QPainter;
class QVBoxLayout;

namespace rovuzo::ui {

// The program's look: the Fusion style with disabled text drawn flat and
// the kit's light or dark palette as the desktop prefers (see appearance.h).
void applyAppearance();
// Gives every window Rovuzo's icon (applicationIcon()). Decoding the mark
// is not needed for the first paint, so the program sets it after that.
void applyWindowIcon();
// Puts the kit's dark or light palette in force.
void applyPalette(bool dark);
// Rovuzo's mark, the icon of every window.
QIcon applicationIcon();

QColor toQColor(const Rgba &c);
// Selects a list's rows with a light tint of the accent and their normal
// text colour, for rows that draw chips and symbols of their own: on the
// full accent they melt into the selection.
void useTintedSelection(QWidget *list);
// A theme symbol drawn in one colour (the themes' symbolic icons are black).
QPixmap symbolPixmap(std::string_view symbol, int size, const QColor &color);
QString qstr(std::string_view s);
// True when the painter only moves by whole device pixels: a shape drawn
// in pieces then lands on the pixels it would have covered in one go.
bool movesByWholeDevicePixels(const QPainter &p);
// Runs `paint` (antialiased shapes within `bounds`, corners of `radius`)
// once per band of device rows, clipped to the band, when the painter maps
// whole logical pixels to device pixels; else once. The pixels are the
// same: Qt's raster engine hands a fill of many spans (a tall shape's) to
// its thread pool and waits for it, which on a busy machine keeps the
// main thread waiting for a core; a band's fill stays on the caller.
// `rows` is the band's height along straight edges: a stroke, with two
// edges a side, needs lower bands than a fill. With a non-empty `dirty`
// (the paint event's region, in the painter's coordinates) only the parts
// of the bands within it are painted, each clipped to its part. `band`,
// when given, is offered each such part first (the painter already
// clipped to it) and paints it itself when it returns true.
void paintInBands(QPainter &p, const QRectF &bounds, double radius, const std::function<void()> &paint, int rows = 24,
	const QRegion &dirty = {}, const std::function<bool(const QRect &)> &band = {});

// Fills the rounded rect `shape` (corners of `radius`) with `fill`, then
// strokes its outline with `pen` (none for Qt::NoPen), antialiased, each
// in bands as paintInBands: the fill in bands of 24 rows, the stroke in
// bands of 12. A band along the straight sides draws a rectangle with the
// shape's sides whose top and bottom lie outside the band, and a band
// through the corners the shape's own top (or bottom) with its two corners,
// cut off beyond the band, so the engine goes through few rows and curves,
// not the whole outline. Along the straight sides the whole pixels a side
// covers are plain fills and only fractional edges antialiased. The pixels
// are the same.
void paintRoundedRect(QPainter &p, const QRectF &shape, double radius, const QColor &fill, const QPen &pen,
	const QRegion &dirty = {});
// A rounded, tinted container; put the content into layout().
class Surface final : public QFrame {
	Q_OBJECT
public:
	Surface(Tone tone, bool emphasized, int padding, QWidget *parent = nullptr);
	QVBoxLayout *contentLayout() const { return layout_; }
	void setTone(Tone tone);
	Tone tone() const { return tone_; }
	void setEmphasized(bool emphasized);
	bool emphasized() const { return emphasized_; }

protected:
	void paintEvent(QPaintEvent *) override;

private:
	Tone tone_;
	bool emphasized_;
	QVBoxLayout *layout_;
};

// A plain panel: panel fill, panel outline, corner radius `radius`.
class Panel : public QFrame {
	Q_OBJECT
public:
	explicit Panel(double radius = kPanelCornerRadius, QWidget *parent = nullptr);
	void setColors(const Rgba &fill, const Rgba &stroke, double strokeWidth);

protected:
	void paintEvent(QPaintEvent *) override;

private:
	double radius_;
	Rgba fill_, stroke_;
	double strokeWidth_ = 1;
};

// A capsule status pill. Its accessible name is its text.
class StatusChip final : public QWidget {
	Q_OBJECT
public:
	StatusChip(const ChipLook &look, bool monospaced = false, bool compact = false, QWidget *parent = nullptr);
	// An equal look changes nothing; another one is laid out and drawn.
	void setLook(const ChipLook &look);
	const ChipLook &look() const { return look_; }
	QSize sizeHint() const override;
	QSize minimumSizeHint() const override { return sizeHint(); }
	// The size and drawing of a chip, for views that draw chips themselves
	// (list delegates); `context` gives the font and palette.
	static QSize sizeFor(const ChipLook &look, bool monospaced, bool compact, const QWidget *context);
	static void paint(QPainter &p, const QRect &rect, const ChipLook &look, bool monospaced, bool compact,
		const QWidget *context);

protected:
	void paintEvent(QPaintEvent *) override;

private:
	QFont textFont() const;
	ChipLook look_;
	bool monospaced_;
	bool compact_;
};

// A label on the left and a value on the right. A value that wraps
// anywhere breaks a word longer than its line (an address) instead of
// widening the row, for rows in a box of fixed width.
class MetricRow final : public QWidget {
	Q_OBJECT
public:
	enum class Wrap { atWords, anywhere };
	MetricRow(const QString &label, const QString &value, Tone tone, bool monospaced, QWidget *parent = nullptr)
	    : MetricRow(label, value, tone, monospaced, Wrap::atWords, parent)
	{
	}
	MetricRow(const QString &label, const QString &value, Tone tone, bool monospaced, Wrap wrap,
		QWidget *parent = nullptr);
};

// A text that assistive technology reads as a heading of a level.
class HeadingLabel final : public QLabel {
	Q_OBJECT
public:
	HeadingLabel(const QString &text, HeadingLevel level, QWidget *parent = nullptr);
	HeadingLevel level() const { return level_; }

private:
	HeadingLevel level_;
};
// The headings under a widget, in document order.
std::vector<HeadingEntry> headingOutline(const QWidget *root);
// Makes Qt's accessibility layer report HeadingLabel as a heading (once).
void installAccessibilityFactories();

// Eyebrow, title and subtitle; the title is a heading when a level is given.
class SectionTitle final : public QWidget {
	Q_OBJECT
public:
	SectionTitle(const std::optional<std::string> &eyebrow, const std::string &title,
		const std::optional<std::string> &subtitle, std::optional<HeadingLevel> level,
		QWidget *parent = nullptr);
};

// Texts from outside (SIP names and addresses, contacts, journal fields,
// update notes, device names) are never read as markup.
// The tooltip text Qt shows literally, even when it looks like rich text.
QString plainToolTip(const QString &text);
// Makes every label of the application plain text, and every tooltip of a
// widget or an item view literal, whoever sets them; once per application.
void installPlainTextGuard();

// Artwork from the "Artwork" folder: the program's resources unless changed.
void setArtworkDirectory(const QString &dir);
// The image, loaded once and kept; a null pixmap when it cannot be read (tried
// again next time).
QPixmap loadArtworkImage(ArtworkName name);
// How many files were read since the start (or the last directory change).
int artworkLoadCount();

// Artwork scaled to fit its frame, hidden from assistive technology; empty
// without an image.
class ArtworkImage final : public QLabel {
	Q_OBJECT
public:
	explicit ArtworkImage(ArtworkName name, QWidget *parent = nullptr);
	ArtworkName artwork() const { return name_; }
	bool hasImage() const { return !image_.isNull(); }
	void setArtwork(ArtworkName name);
	// Shows the brand lockup for the palette in force, following its changes.
	void followAppearance();

protected:
	void resizeEvent(QResizeEvent *) override;
	void changeEvent(QEvent *) override;

private:
	void rescale();
	ArtworkName name_;
	QPixmap image_;
	bool followsAppearance_ = false;
};

// The brand lockup for the palette's background (light artwork on dark).
ArtworkImage *makeBrandLockup(const QWidget *context, QWidget *parent = nullptr);
bool isDarkAppearance(const QWidget *context);

// The square brand mark on a tinted rounded square.
class BrandMarkBadge final : public QWidget {
	Q_OBJECT
public:
	BrandMarkBadge(int size, Tone tone, QWidget *parent = nullptr);

protected:
	void paintEvent(QPaintEvent *) override;

private:
	int size_;
	Tone tone_;
	QPixmap mark_;
};

// A line across the top of a window saying what could not be read, as
// plain text; hidden while `problem` is none.
QLabel *makeProblemNotice(const QString &objectName);
void showProblemNotice(QLabel *notice, const std::optional<std::string> &problem);

// The three empty states.
QWidget *makeEmptyState(const QString &title, const std::optional<std::string> &message, std::string_view symbol);
QWidget *makeCompactEmptyState(
	const QString &title, const std::optional<std::string> &message, std::string_view symbol);
QWidget *makeIllustratedEmptyState(
	ArtworkName artwork, const QString &title, const std::optional<std::string> &message, int artworkMaxWidth);

} // namespace rovuzo::ui
