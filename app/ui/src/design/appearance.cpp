#include <rovuzo/ui/design/appearance.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QStyleOptionComplex>

#include <cmath>

namespace rovuzo::ui {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Fusion, with disabled text drawn flat instead of etched, and tall scroll
// bars drawn in bands.
class RovuzoStyle final : public QProxyStyle {
public:
	RovuzoStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
	int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
		QStyleHintReturn *returned) const override
	{
		if (hint == SH_EtchDisabledText || hint == SH_DitherDisabledText)
			return 0;
		return QProxyStyle::styleHint(hint, option, widget, returned);
	}
	// A menu bar asks for its overflow button's icon when it is built;
	// Fusion's is a PNG, and reading it loads every image format plugin
	// before the main window's first paint.
	QIcon standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const override
	{
		if (icon == SP_ToolBarHorizontalExtensionButton || icon == SP_ToolBarVerticalExtensionButton) {
			const QIcon more = symbolIcon("ellipsis.circle");
			if (!more.isNull())
				return more;
		}
		return QProxyStyle::standardIcon(icon, option, widget);
	}
	void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
		const QWidget *widget) const override
	{
		if (control == CC_ScrollBar && drawScrollBarInBands(option, painter, widget))
			return;
		QProxyStyle::drawComplexControl(control, option, painter, widget);
	}
	// Fusion draws no focus on a flat button, and on the default button its
	// focus outline is the one the button always has: those get a ring.
	void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
		const QWidget *widget) const override
	{
		QProxyStyle::drawControl(element, option, painter, widget);
		if (element != CE_PushButtonBevel)
			return;
		const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
		if (!button || !(button->state & State_HasFocus) || !(button->state & State_KeyboardFocusChange) ||
			!(button->features & (QStyleOptionButton::Flat | QStyleOptionButton::DefaultButton)))
			return;
		painter->save();
		painter->setRenderHint(QPainter::Antialiasing);
		painter->setBrush(Qt::NoBrush);
		painter->setPen(QPen(button->palette.color(QPalette::Highlight), 2));
		painter->drawRoundedRect(QRectF(button->rect).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
		painter->restore();
	}

private:
	// Fusion fills a scroll bar's groove and handle a span a row, and the
	// raster engine hands a fill of more than 95 rows to its thread pool
	// (starting its threads at the first paint and, on a busy machine,
	// keeping the main thread waiting for a core). A tall bar is drawn
	// instead into a band image 48 device rows at a time and copied.
	// Fusion's groove is opaque, so the copied pixels are the ones it
	// would have drawn; clipping the painter instead would not do, as
	// Fusion sets a clip of its own and would draw its outline once per
	// band.
	bool drawScrollBarInBands(const QStyleOptionComplex *option, QPainter *painter, const QWidget *widget) const
	{
		constexpr int kBandRows = 48;
		const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
		const QRect r = option->rect;
		if (!movesByWholeDevicePixels(*painter) || dpr != std::round(dpr) || r.isEmpty() ||
			r.height() * dpr < 2 * kBandRows)
			return false;
		const int scale = int(dpr);
		const int rows = std::max(1, kBandRows / scale);
		QImage band(QSize(r.width(), rows) * scale, QImage::Format_ARGB32_Premultiplied);
		band.setDevicePixelRatio(dpr);
		for (int top = r.top(); top <= r.bottom(); top += rows) {
			band.fill(Qt::transparent);
			{
				QPainter bp(&band);
				bp.setRenderHints(painter->renderHints());
				bp.setFont(painter->font());
				bp.setPen(painter->pen());
				bp.setBrush(painter->brush());
				bp.translate(-r.left(), -top);
				QProxyStyle::drawComplexControl(CC_ScrollBar, option, &bp, widget);
			}
			const int height = std::min(rows, r.bottom() + 1 - top);
			painter->drawImage(QPoint(r.left(), top), band, QRect(0, 0, r.width() * scale, height * scale));
		}
		return true;
	}
};

struct Colors {
	QColor window, base, alternate, text, dim, disabled, button, light, mid, dark;
};

QPalette paletteOf(const Colors &c)
{
	QPalette p;
	p.setColor(QPalette::Window, c.window);
	p.setColor(QPalette::WindowText, c.text);
	p.setColor(QPalette::Base, c.base);
	p.setColor(QPalette::AlternateBase, c.alternate);
	p.setColor(QPalette::Text, c.text);
	p.setColor(QPalette::Button, c.button);
	p.setColor(QPalette::ButtonText, c.text);
	p.setColor(QPalette::BrightText, Qt::white);
	p.setColor(QPalette::Light, c.light);
	p.setColor(QPalette::Midlight, c.button);
	p.setColor(QPalette::Mid, c.mid);
	p.setColor(QPalette::Dark, c.dark);
	p.setColor(QPalette::Shadow, Qt::black);
	p.setColor(QPalette::PlaceholderText, c.dim);
	p.setColor(QPalette::ToolTipBase, c.base);
	p.setColor(QPalette::ToolTipText, c.text);
	p.setColor(QPalette::Highlight, toQColor(palette::accent()));
	p.setColor(QPalette::HighlightedText, Qt::white);
	p.setColor(QPalette::Link, toQColor(palette::accent()));
	for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText, QPalette::PlaceholderText})
		p.setColor(QPalette::Disabled, role, c.disabled);
	p.setColor(QPalette::Disabled, QPalette::Light, c.button);
	p.setColor(QPalette::Disabled, QPalette::Highlight, c.mid);
	return p;
}

QPalette darkPalette()
{
	return paletteOf({QColor(30, 33, 36), QColor(38, 42, 46), QColor(34, 37, 41), QColor(232, 234, 236),
		QColor(150, 156, 162), QColor(112, 118, 124), QColor(48, 53, 58), QColor(70, 76, 82),
		QColor(58, 63, 68), QColor(22, 24, 26)});
}

QPalette lightPalette()
{
	return paletteOf({QColor(242, 243, 245), QColor(255, 255, 255), QColor(247, 248, 249), QColor(29, 31, 33),
		QColor(98, 104, 110), QColor(160, 165, 170), QColor(252, 252, 253), QColor(255, 255, 255),
		QColor(196, 200, 204), QColor(150, 155, 160)});
}

} // namespace

AppearancePreference::AppearancePreference(const QDBusConnection &bus, QObject *parent) : QObject(parent)
{
	if (!bus.isConnected())
		return;
	QDBusConnection(bus).connect(kPortalService, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
		SLOT(settingChanged(QDBusMessage)));
	QDBusMessage read =
		QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettings, QStringLiteral("Read"));
	read << kAppearance << kColorScheme;
	auto *watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(read, 2000), this);
	connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
		w->deleteLater();
		QDBusPendingReply<QDBusVariant> reply = *w;
		if (reply.isError())
			return;
		take(reply.value().variant());
	});
}

void AppearancePreference::settingChanged(const QDBusMessage &message)
{
	// (namespace, key, value)
	const QList<QVariant> args = message.arguments();
	if (args.size() == 3 && args[0].toString() == kAppearance && args[1].toString() == kColorScheme)
		take(args[2]);
}

void AppearancePreference::take(const QVariant &value)
{
	// Read answers a variant in a variant; the signal carries one.
	QVariant v = value;
	while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
		v = v.value<QDBusVariant>().variant();
	bool ok = false;
	const unsigned scheme = v.toUInt(&ok);
	if (!ok)
		return;
	scheme_ = scheme;
	emit colorSchemeChanged(scheme);
}

void applyPalette(bool dark)
{
	QApplication::setPalette(dark ? darkPalette() : lightPalette());
}

QIcon applicationIcon()
{
	QIcon icon;
	const QPixmap mark = loadArtworkImage(ArtworkName::markColor);
	if (!mark.isNull())
		icon.addPixmap(mark);
	return icon;
}

void applyWindowIcon()
{
	QApplication::setWindowIcon(applicationIcon());
}

void applyAppearance()
{
	// The palette Qt derived from the desktop, before ours replaces it.
	static const bool platformDark = QApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
	QApplication::setStyle(new RovuzoStyle);
	applyPalette(prefersDarkAppearance(std::nullopt, platformDark));
	static AppearancePreference *preference = nullptr;
	if (!preference) {
		preference = new AppearancePreference(QDBusConnection::sessionBus(), qApp);
		QObject::connect(preference, &AppearancePreference::colorSchemeChanged, qApp,
			[](unsigned scheme) { applyPalette(prefersDarkAppearance(scheme, platformDark)); });
	}
}

} // namespace rovuzo::ui
