// How the windows behave and look on the desktop: quitting with calls up,
// closing and bringing back windows, their place on the screen, the icon, the
// light and dark palettes and the main window at any width and scale.
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/design/appearance.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

// Pixels of `area` (all of `a` when null) that differ between two images of
// one size.
int differingPixels(const QImage &a, const QImage &b, QRect area = {})
{
	if (area.isNull())
		area = a.rect();
	int differing = 0;
	for (int y = area.top(); y <= area.bottom(); ++y)
		for (int x = area.left(); x <= area.right(); ++x)
			differing += a.pixel(x, y) != b.pixel(x, y);
	return differing;
}

ActiveCall liveCall(int id, CallDirection dir, CallState state, std::string uri)
{
	std::optional<WallTime> started;
	if (state == CallState::confirmed)
		started = std::chrono::system_clock::now() - std::chrono::seconds(83);
	return ActiveCall(id, std::nullopt, dir, std::move(uri), std::string("Alice Example"),
		std::string("+4930123456"), state, true, false, false, started, false);
}

class WindowLook : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		app_ = test::makeAppState(main_);
		test::configureLineInUse(*app_);
		windows_.setFactory("main", [this] {
			auto *w = new MainWindow(app_, windows_, actions_);
			w->setQuitHandlers(
				[this](const QString &q) {
					questions_.push_back(q.toStdString());
					return answer_;
				},
				[this] { ++quits_; });
			return w;
		});
	}
	void TearDown() override { applyPalette(false); }
	MainWindow &mainWindow() { return *static_cast<MainWindow *>(windows_.open("main")); }
	void setCalls(std::vector<ActiveCall> calls)
	{
		app_->setCalls(std::move(calls));
		QApplication::processEvents();
		QApplication::processEvents();
	}

	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
	WindowRegistry windows_;
	std::vector<std::string> questions_;
	bool answer_ = false;
	int quits_ = 0;
};

TEST_F(WindowLook, QuittingAsksFirstWhileCallsAreUp)
{
	struct Case {
		const char *name;
		int calls;
		bool answer;
		bool viaMenu;
		const char *question; // null: quits without asking
		bool quits;
	};
	const Case cases[] = {
		{"menu, no call", 0, false, true, nullptr, true},
		{"close, no call", 0, false, false, nullptr, true},
		{"menu, one call, kept", 1, false, true, "End 1 call and quit?", false},
		{"close, one call, kept", 1, false, false, "End 1 call and quit?", false},
		{"menu, two calls, ended", 2, true, true, "End 2 calls and quit?", true},
		{"close, one call, ended", 1, true, false, "End 1 call and quit?", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WindowRegistry windows;
		MainWindow w(app_, windows, actions_);
		questions_.clear();
		quits_ = 0;
		answer_ = c.answer;
		bool closed = false;
		w.setQuitHandlers(
			[this](const QString &q) {
				questions_.push_back(q.toStdString());
				return answer_;
			},
			[&] { ++quits_; });
		std::vector<ActiveCall> calls;
		for (int i = 0; i < c.calls; ++i)
			calls.push_back(
				liveCall(i + 1, CallDirection::outgoing, CallState::confirmed, "sip:bob@example.org"));
		setCalls(calls);
		ASSERT_TRUE(test::showActive(w));
		if (c.viaMenu)
			w.findChild<QAction *>(QStringLiteral("menuQuit"))->trigger();
		else
			closed = w.close();
		if (c.question) {
			EXPECT_EQ(questions_, std::vector<std::string>{c.question});
		} else {
			EXPECT_TRUE(questions_.empty());
		}
		if (c.viaMenu) {
			EXPECT_EQ(quits_, c.quits ? 1 : 0);
		} else {
			EXPECT_EQ(closed, c.quits);
		}
		EXPECT_EQ(w.isVisible(), c.viaMenu || !c.quits);
		setCalls({});
	}
}

TEST_F(WindowLook, TerminationQuitsWithoutAsking)
{
	MainWindow &w = mainWindow();
	setCalls({liveCall(1, CallDirection::incoming, CallState::confirmed, "sip:carol@example.org")});
	w.quitWithoutAsking();
	EXPECT_TRUE(questions_.empty());
	EXPECT_EQ(quits_, 1);
	// The close that follows a confirmed quit asks nothing either.
	EXPECT_TRUE(w.close());
	EXPECT_TRUE(questions_.empty());
}

TEST_F(WindowLook, SecondaryWindowsCloseOnEscapeAndCtrlW)
{
	const std::pair<const char *, QKeyCombination> keys[] = {
		{"Escape", QKeyCombination(Qt::Key_Escape)},
		{"Ctrl+W", QKeyCombination(Qt::ControlModifier, Qt::Key_W)},
	};
	for (const char *id : {"settings", "journal", "contacts", "status"}) {
		for (const auto &[keyName, key] : keys) {
			SCOPED_TRACE(std::string(id) + " " + keyName);
			QWidget *w = windows_.open(id);
			ASSERT_NE(w, nullptr);
			QApplication::setActiveWindow(w);
			ASSERT_TRUE(QTest::qWaitForWindowActive(w));
			QTest::keyClick(w, key.key(), key.keyboardModifiers());
			EXPECT_TRUE(spinUntil([&] { return !w->isVisible(); }, std::chrono::seconds(5)));
		}
	}
	// The main window stays: Escape there belongs to the calls.
	MainWindow &main = mainWindow();
	ASSERT_TRUE(test::showActive(main));
	QTest::keyClick(&main, Qt::Key_W, Qt::ControlModifier);
	QApplication::processEvents();
	EXPECT_TRUE(main.isVisible());
}

TEST_F(WindowLook, WindowsOpenInsideTheAvailableAreaWithRovuzosIcon)
{
	const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
	ASSERT_FALSE(applicationIcon().isNull());
	windows_.setFactory("settings", [this] { return new SettingsWindow(app_); });
	for (const auto &spec : windowSpecs()) {
		std::string id(spec.id);
		QWidget *w = windows_.open(id);
		ASSERT_NE(w, nullptr) << id;
		QApplication::processEvents();
		EXPECT_TRUE(area.contains(w->geometry()))
			<< id << ": " << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x"
			<< w->height() << " in " << area.width() << "x" << area.height();
		// At the Part's size wherever that fits.
		if (spec.width <= area.width() - 16 && spec.height <= area.height() - 48) {
			EXPECT_EQ(w->size(), QSize(spec.width, spec.height)) << id;
		}
		if (auto *save = w->findChild<QPushButton *>(QStringLiteral("saveAndRegister"))) {
			EXPECT_TRUE(save->isVisible()) << id;
			EXPECT_TRUE(w->rect().contains(QRect(save->mapTo(w, QPoint(0, 0)), save->size())))
				<< id << ": Save & Register is outside the window";
		}
		if (id == "settings")
			test::saveGrab(*w, QStringLiteral("settings-in-available-area") +
						   (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
								   ? QStringLiteral("-scale-") +
									     qEnvironmentVariable("QT_SCALE_FACTOR")
								   : QString()));
		EXPECT_EQ(w->windowIcon().pixmap(QSize(64, 64), 1.0).toImage(),
			applicationIcon().pixmap(QSize(64, 64), 1.0).toImage())
			<< id;
		w->close();
	}
	// A window moved off the screen comes back inside it.
	QWidget w;
	w.resize(area.width() * 2, 300);
	w.move(area.right() + 500, area.bottom() + 500);
	fitIntoAvailableArea(w);
	EXPECT_TRUE(area.contains(w.geometry()));
}

TEST_F(WindowLook, OpeningAMinimisedWindowBringsItBack)
{
	for (const char *id : {"main", "journal"}) {
		SCOPED_TRACE(id);
		QWidget *w = windows_.open(id);
		w->showMinimized();
		ASSERT_TRUE(spinUntil([&] { return w->isMinimized(); }, std::chrono::seconds(5)));
		EXPECT_EQ(windows_.open(id), w);
		EXPECT_FALSE(w->isMinimized());
		EXPECT_TRUE(w->isVisible());
	}
}

// The colour of the most opaque pixel of an icon drawn at 32 px.
QColor inkOf(const QIcon &icon, QIcon::Mode mode = QIcon::Normal)
{
	const QImage image = icon.pixmap(QSize(32, 32), 1.0, mode).toImage();
	QColor best(0, 0, 0, 0);
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
			if (image.pixelColor(x, y).alpha() > best.alpha())
				best = image.pixelColor(x, y);
	return best;
}

TEST_F(WindowLook, SymbolsAreDrawnInThePalettesTextColourOrTheirTone)
{
	for (bool dark : {false, true}) {
		SCOPED_TRACE(dark ? "dark" : "light");
		applyPalette(dark);
		QApplication::processEvents();
		const QPalette pal = QApplication::palette();
		for (const char *symbol : {"clock.arrow.circlepath", "ellipsis.circle", "phone.down.fill"}) {
			const QColor ink = inkOf(symbolIcon(symbol));
			ASSERT_TRUE(ink.alpha() > 0) << symbol;
			EXPECT_EQ(ink.rgb(), pal.color(QPalette::WindowText).rgb()) << symbol;
			EXPECT_EQ(inkOf(symbolIcon(symbol), QIcon::Disabled).rgb(),
				pal.color(QPalette::Disabled, QPalette::WindowText).rgb())
				<< symbol;
		}
		const QColor danger = toQColor(palette::danger());
		EXPECT_EQ(inkOf(symbolIcon("phone.down.fill", danger)).rgb(), danger.rgb());
		// The brand lockup is the one drawn for this background.
		MainWindow &w = mainWindow();
		auto *brand = w.findChild<ArtworkImage *>(QStringLiteral("brand"));
		ASSERT_NE(brand, nullptr);
		EXPECT_EQ(brand->artwork(), dark ? ArtworkName::lockupLight : ArtworkName::lockupDark);
	}
}

// The journal button carries the unseen missed calls as a count in white on
// a danger-coloured capsule, inside the button; no capsule without any.
TEST_F(WindowLook, JournalButtonBadgeIsACapsuleInsideTheButton)
{
	const QColor danger = toQColor(palette::danger());
	for (bool dark : {false, true}) {
		applyPalette(dark);
		WindowRegistry windows;
		MainWindow w(app_, windows, actions_);
		ASSERT_TRUE(test::showActive(w));
		auto *button = w.findChild<QPushButton *>(QStringLiteral("journalButton"));
		ASSERT_NE(button, nullptr);
		for (int count : {0, 3, 1284}) {
			SCOPED_TRACE(std::string(dark ? "dark " : "light ") + std::to_string(count));
			w.setUnseenMissedCount(count);
			w.refreshNow();
			for (int i = 0; i < 3; ++i) {
				QApplication::processEvents();
				QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
			}
			EXPECT_GE(button->width(), button->sizeHint().width());
			const QImage image = button->grab().toImage();
			QRect capsule;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					if (image.pixelColor(x, y).rgb() == danger.rgb())
						capsule |= QRect(x, y, 1, 1);
			if (count == 0) {
				EXPECT_TRUE(capsule.isEmpty());
				continue;
			}
			ASSERT_FALSE(capsule.isEmpty()) << "no badge";
			EXPECT_GT(capsule.left(), image.width() / 2) << "the badge follows the title";
			EXPECT_LT(capsule.right(), image.width() - 2) << "the badge is cut at the button's edge";
			int white = 0; // the digits' light pixels
			for (int y = capsule.top(); y <= capsule.bottom(); ++y)
				for (int x = capsule.left(); x <= capsule.right(); ++x)
					white += image.pixelColor(x, y).lightness() > 200;
			EXPECT_GE(white, 3 * QString::number(count).size()) << "no count on the badge";
			EXPECT_EQ(button->accessibleDescription(), QStringLiteral("%1 missed calls").arg(count));
			test::saveGrab(*button, QStringLiteral("journal-button-%1-%2")
							.arg(QLatin1String(dark ? "dark" : "light"))
							.arg(count));
		}
	}
}

TEST_F(WindowLook, DisabledTextIsDrawnFlat)
{
	for (bool dark : {false, true}) {
		SCOPED_TRACE(dark ? "dark" : "light");
		applyPalette(dark);
		QLabel label(QStringLiteral("Mute"));
		label.setEnabled(false);
		label.setAutoFillBackground(true);
		label.resize(label.sizeHint() + QSize(8, 8));
		const QImage image = label.grab().toImage();
		const QColor background = label.palette().color(QPalette::Disabled, QPalette::Window);
		const QColor text = label.palette().color(QPalette::Disabled, QPalette::WindowText);
		// Every pixel lies between the background and the text colour: no
		// lighter (or darker) etching beside the letters.
		auto between = [](int v, int a, int b) { return v >= std::min(a, b) - 2 && v <= std::max(a, b) + 2; };
		int inked = 0;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x) {
				const QColor c = image.pixelColor(x, y);
				ASSERT_TRUE(between(c.red(), background.red(), text.red()) &&
					    between(c.green(), background.green(), text.green()) &&
					    between(c.blue(), background.blue(), text.blue()))
					<< "pixel " << x << "," << y << " is " << c.name().toStdString();
				inked += c != background;
			}
		EXPECT_GT(inked, 0);
	}
}

// A tall scroll bar is drawn in bands; every pixel stays the one Fusion
// draws in one pass (Fusion clips its groove's outline itself, so clipping
// each band would draw that outline darker).
TEST_F(WindowLook, TallScrollBarsLookAsFusionDrawsThem)
{
	std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
	ASSERT_TRUE(fusion);
	for (bool dark : {false, true}) {
		applyPalette(dark);
		for (int height : {60, 96, 97, 400, 413}) {
			for (int value : {0, 50, 100}) {
				SCOPED_TRACE(std::string(dark ? "dark" : "light") + ", height " +
					     std::to_string(height) + ", value " + std::to_string(value));
				QScrollBar bar(Qt::Vertical);
				bar.setRange(0, 100);
				bar.setPageStep(20);
				bar.setValue(value);
				bar.resize(bar.sizeHint().width(), height);
				const QImage ours = bar.grab().toImage();
				bar.setStyle(fusion.get());
				const QImage theirs = bar.grab().toImage();
				bar.setStyle(nullptr);
				ASSERT_EQ(ours.size(), theirs.size());
				EXPECT_EQ(differingPixels(ours, theirs), 0);
			}
		}
	}
}

// A tall rounded rect is drawn in bands, each a piece of its own (a
// rectangle along the straight sides, the shape's top or bottom with its
// corners through the corners); every pixel stays the one a single
// fill and stroke of the whole shape gives, wherever the shape's edges fall
// within a pixel and whatever part of it a paint event asks for.
TEST(RoundedRectLook, BandsGiveThePixelsOfTheWholeShape)
{
	struct Case {
		QRectF shape;
		double radius;
		double pen; // 0: no stroke
		double alpha;
		QRect dirty; // null: all of it
	};
	const Case cases[] = {
		{{2.5, 1.5, 200, 400}, 18, 1.25, 0.06, {}},
		{{0, 0, 200, 400}, 18, 1, 0.032, {}},
		{{3.1, 2.333, 250.75, 380.4}, 14, 1.6, 0.5, {}},
		{{7.37, 0.5, 120.3, 300}, 8.5, 0, 1, {}},
		{{0.5, 0.5, 80, 410}, 14, 1, 0.18, {0, 150, 300, 40}},
		{{2, 1, 300, 396}, 18, 1.25, 0.12, {40, 0, 60, 30}},
		{{2, 1, 300, 60}, 18, 1, 0.06, {}},
		// Sides on whole pixels or pen edges on them: the straight rows'
		// plain fills.
		{{2.5, 1.5, 215, 390}, 16, 1, 0.05, {}},
		{{4, 3, 180, 300}, 10, 2, 0.3, {}},
		{{0.5, 0.5, 100, 200}, 14, 1, 1, {}},
		{{1.75, 0.25, 150.5, 200}, 12, 3, 0.4, {}},
		{{6.2, 2.5, 90.6, 250}, 9, 1, 0.2, {0, 100, 300, 50}},
	};
	for (const QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
		for (const Case &c : cases) {
			SCOPED_TRACE("shape " + std::to_string(c.shape.x()) + "," + std::to_string(c.shape.y()) + " " +
				     std::to_string(c.shape.width()) + "x" + std::to_string(c.shape.height()) +
				     ", radius " + std::to_string(c.radius) + ", pen " + std::to_string(c.pen) +
				     ", format " + std::to_string(int(format)));
			// A striped background, so that every blend shows.
			QImage background(320, 420, format);
			background.fill(QColor(30, 32, 40));
			{
				QPainter p(&background);
				for (int y = 0; y < background.height(); y += 7)
					p.fillRect(0, y, background.width(), 3, QColor(60, 20, 90, 200));
			}
			const QColor fill = QColor::fromRgbF(0.2f, 0.6f, 1, float(c.alpha));
			const QColor stroke = QColor::fromRgbF(1, 1, 1, float(c.alpha));
			const QPen pen = c.pen > 0 ? QPen(stroke, c.pen, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin)
						   : QPen(Qt::NoPen);
			QImage ours = background, whole = background;
			{
				QPainter p(&ours);
				paintRoundedRect(p, c.shape, c.radius, fill, pen, c.dirty);
			}
			{
				QPainter p(&whole);
				p.setRenderHint(QPainter::Antialiasing);
				if (!c.dirty.isNull())
					p.setClipRect(c.dirty);
				QPainterPath path;
				path.addRoundedRect(c.shape, c.radius, c.radius);
				p.fillPath(path, fill);
				p.strokePath(path, pen);
			}
			const QRect wanted = c.dirty.isNull() ? ours.rect() : c.dirty;
			EXPECT_EQ(differingPixels(ours, whole, wanted), 0);
		}
	}
}

// The portal's settings object: Read answers the colour scheme it holds.
class FakeSettingsPortal final : public QDBusVirtualObject {
public:
	unsigned scheme = 1;
	QString introspect(const QString &) const override { return {}; }
	bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
	{
		if (message.member() != QStringLiteral("Read"))
			return false;
		const auto args = message.arguments();
		if (args.size() != 2 || args[0].toString() != QStringLiteral("org.freedesktop.appearance") ||
			args[1].toString() != QStringLiteral("color-scheme"))
			return false;
		QDBusVariant inner(QVariant::fromValue(scheme));
		connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
		return true;
	}
};

TEST(AppearancePreferenceTest, FollowsThePortalsColourScheme)
{
	if (std::system("command -v dbus-daemon >/dev/null") != 0)
		GTEST_SKIP() << "peer missing: dbus-daemon";
	QProcess bus;
	bus.start(QStringLiteral("dbus-daemon"),
		{QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
	ASSERT_TRUE(bus.waitForStarted(5000));
	ASSERT_TRUE(spinUntil([&] { return bus.canReadLine(); }));
	const QString address = QString::fromUtf8(bus.readLine().trimmed());
	FakeSettingsPortal portal;
	{
		QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
		ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
		ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
		QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("client"));
		AppearancePreference preference(client);
		std::vector<unsigned> seen;
		QObject::connect(
			&preference, &AppearancePreference::colorSchemeChanged, [&](unsigned s) { seen.push_back(s); });
		ASSERT_TRUE(spinUntil([&] { return preference.colorScheme().has_value(); }));
		EXPECT_EQ(preference.colorScheme(), 1u);

		// The desktop switches to light.
		QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
			QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
		changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
			<< QVariant::fromValue(QDBusVariant(QVariant::fromValue(2u)));
		ASSERT_TRUE(service.send(changed));
		EXPECT_TRUE(spinUntil([&] { return preference.colorScheme() == 2u; }));
		EXPECT_EQ(seen, (std::vector<unsigned>{1u, 2u}));
	}
	QDBusConnection::disconnectFromBus(QStringLiteral("client"));
	QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
	bus.terminate();
	bus.waitForFinished(5000);
}

// The main window at a width, with its calls, in one palette: no horizontal
// scroll bar, the header in the arrangement that fits, the focused call's
// Hang Up in view and no text cut off. Saves a grab.
// `focused`: the call focused once the layout has settled at this width (its
// card is then scrolled into view).
void checkAndGrab(MainWindow &w, int width, const QString &name, std::optional<int> focused = std::nullopt)
{
	w.resize(width, 720);
	// The header rearranges on the turn after a resize; let every layout settle.
	for (int i = 0; i < 5; ++i) {
		QApplication::processEvents();
		QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
	}
	if (focused)
		w.focusCall(*focused, false);
	w.refreshNow();
	QApplication::processEvents();
	auto *scroll = w.findChild<QScrollArea *>();
	ASSERT_NE(scroll, nullptr);
	EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << name.toStdString();
	// The horizontal bar is always off, so content wider than the view would
	// be cut at the right edge without one.
	EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
		<< name.toStdString() << ": the content is cut at the right (it needs "
		<< scroll->widget()->minimumSizeHint().width() << " px)";
	EXPECT_EQ(w.headerIsWide(), width >= 1000) << name.toStdString();
	if (w.headerIsWide()) {
		// One row: the surface is its tallest control and its padding high.
		auto *header = w.findChild<QWidget *>(QStringLiteral("header"));
		ASSERT_NE(header, nullptr);
		int tallest = 0;
		for (const char *control : {"brand", "registrationChip", "accountGroup", "profilePicker", "dndChip",
			     "dndSwitch", "journalButton"})
			if (auto *c = header->findChild<QWidget *>(QString::fromLatin1(control)))
				tallest = std::max(tallest, c->height());
		EXPECT_GT(tallest, 0);
		EXPECT_LE(header->height(), tallest + 2 * 14 + 4)
			<< name.toStdString() << ": the header is taller than a row";
	}
	const QRect view = scroll->viewport()->rect();
	bool hangUpShown = false;
	for (auto *button : w.findChildren<QAbstractButton *>()) {
		if (!button->isVisibleTo(&w) || button->text().isEmpty())
			continue;
		if (button->objectName() == QStringLiteral("action:Hang Up")) {
			const QRect at(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
			EXPECT_TRUE(view.contains(at)) << name.toStdString() << ": Hang Up is outside the view";
			hangUpShown = true;
		}
		EXPECT_GE(button->width(), button->minimumSizeHint().width())
			<< name.toStdString() << ": " << button->text().toStdString() << " is cut";
	}
	for (auto *label : w.findChildren<QLabel *>()) {
		if (!label->isVisibleTo(&w) || label->text().isEmpty() || label->wordWrap())
			continue;
		EXPECT_GE(label->width(), label->minimumSizeHint().width())
			<< name.toStdString() << ": " << label->text().toStdString() << " is cut";
	}
	if (name.contains(QStringLiteral("connected"))) {
		EXPECT_TRUE(hangUpShown) << name.toStdString();
	}
	test::saveGrab(w, name);
}

TEST_F(WindowLook, MainWindowAtEveryWidthInBothPalettes)
{
	const QString scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
				      ? QStringLiteral("-scale") + qEnvironmentVariable("QT_SCALE_FACTOR")
				      : QString();
	for (bool dark : {false, true}) {
		applyPalette(dark);
		WindowRegistry windows;
		MainWindow w(app_, windows, actions_);
		ASSERT_TRUE(test::showActive(w));
		const struct {
			const char *name;
			std::vector<ActiveCall> calls;
		} states[] = {
			{"idle", {}},
			{"ringing", {liveCall(1, CallDirection::incoming, CallState::ringing,
					    "sip:+4930123456@pbx.example.org")}},
			{"connected",
				{liveCall(2, CallDirection::outgoing, CallState::confirmed, "sip:bob@example.org")}},
		};
		for (const auto &state : states) {
			setCalls(state.calls);
			// The live call is the focused one: its card shows its actions.
			std::optional<int> focused;
			if (!state.calls.empty())
				focused = state.calls.front().id();
			for (int width : {420, 820, 1400}) {
				SCOPED_TRACE(std::string(dark ? "dark " : "light ") + state.name + " " +
					     std::to_string(width));
				checkAndGrab(w, width,
					QStringLiteral("look-%1-%2-%3%4")
						.arg(QLatin1String(dark ? "dark" : "light"), QLatin1String(state.name))
						.arg(width)
						.arg(scale),
					focused);
			}
		}
		setCalls({});
	}
}

} // namespace
} // namespace rovuzo::ui
