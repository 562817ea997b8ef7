// The status window over a faked application state.
#include "fake_app_services.h"

#include <rovuzo/app/network/stun_warning.h>
#include <rovuzo/app/windows/status_window_rules.h>
#include <rovuzo/core/engine/sip_port_report.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/shell/windows.h>
#include <rovuzo/ui/status/status_window.h>

#include "ui_support.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace rovuzo::ui {
namespace {

using namespace rovuzo::testing_support;
using test::saveGrab;

// Puts a real StatusWindow over a faked state. The window gets its local addresses from a callback
// into the fixture, so a test can change addresses_ to alter what the next reload finds, and read
// reloads_ to see whether the window asked at all.
class StatusWindowTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Two accounts, so that one can succeed while the other fails. The drain runs the work the
		// start has queued, so it cannot mix with what a test does later.
		h.start("[accounts]\norder=a,b\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n"
			"[account.b]\ndomain=b.example\nusername=bob\nname=Home\n");
		h.main->drain();
	}
	// The window goes before the rest of the fixture, because its address callback uses this
	// object.
	~StatusWindowTest() override { window_.reset(); }
	// May be called again within a test: the new window is built first and the old one is
	// destroyed on assignment. Handling the pending events lets the show and the layout take
	// effect before a test measures anything.
	void open(int width = 820)
	{
		window_ =
			std::make_unique<StatusWindow>(StatusWindow::Services{.app = h.state, .localAddresses = [this] {
										      ++reloads_;
										      return addresses_;
									      }});
		window_->resize(width, 900);
		window_->show();
		QCoreApplication::processEvents();
	}
	// Gives null when nothing matches, which tests use to check that a block is absent. Search
	// again after a state change instead of keeping the pointer, as blocks come and go.
	template <typename T>
	T *find(const QString &name) const
	{
		return window_->findChild<T *>(name);
	}

	StateHarness h;
	std::vector<std::string> addresses_ = {"eth0: 192.0.2.10", "wlan0: 198.51.100.7"};
	int reloads_ = 0;
	std::unique_ptr<StatusWindow> window_;
};

TEST_F(StatusWindowTest, ShowsNetworkTransportLinesAndTlsEvents)
{
	SipRegistrationRouteState route;
	route.registered = route.usable = true;
	route.selectedTarget = "sip:a.example:5060;transport=udp";
	route.srvPriority = 10;
	route.bestPriority = 10;
	h.state->registrationRouteByAccountId.set({{"a", route}});
	RegistrationState forbidden;
	forbidden.statusCode = 403;
	forbidden.reason = "Forbidden";
	// Account b has no route, only a failed registration, so its chip must be made from the status
	// code and the reason: "403 Forbidden".
	h.state->registrationByAccountId.set({{"b", forbidden}});
	h.state->recentTransportEvents.set(
		{TransportEvent(WallTime{}, 1, 0, "Transport TLS CONNECTED remote=203.0.113.5:5061 x"),
			TransportEvent(WallTime{}, 1, 0, "Transport TLS CLOSED remote=203.0.113.5:5061")});
	open();
	EXPECT_EQ(window_->addresses(), addresses_);
	EXPECT_EQ(find<StatusChip>(QStringLiteral("statusNetworkChip"))->look().text, "Online");
	EXPECT_TRUE(find<QPushButton>(QStringLiteral("statusRefreshRoutes"))->isEnabled());
	auto *a = find<QWidget>(QStringLiteral("statusAccount_a"));
	auto *b = find<QWidget>(QStringLiteral("statusAccount_b"));
	ASSERT_TRUE(a && b);
	// Both cards use the same object name for their chip, so the search starts from the card and
	// not from the window.
	EXPECT_EQ(a->findChild<StatusChip *>(QStringLiteral("statusAccountChip"))->look().text, "Registered");
	EXPECT_EQ(b->findChild<StatusChip *>(QStringLiteral("statusAccountChip"))->look().text, "403 Forbidden");
	EXPECT_EQ(window_->findChildren<QWidget *>(QStringLiteral("statusTlsEvent")).size(), 2);
	bool remoteShown = false;
	for (auto *l : find<QWidget>(QStringLiteral("statusLastTlsRemote"))->findChildren<QLabel *>())
		remoteShown = remoteShown || l->text() == QStringLiteral("203.0.113.5:5061");
	EXPECT_TRUE(remoteShown);
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("status-window")));

	// Offline: no route refresh, Reconnect stays; the same summary reloads nothing.
	const int before = reloads_;
	h.state->networkIsOnline.set(false);
	// Writing the value it already has must not count as a change. Going offline must not read the
	// addresses again either, so the count stays put until the summary really differs.
	h.state->networkPathSummary.set(h.state->networkPathSummary.get());
	QCoreApplication::processEvents();
	EXPECT_EQ(reloads_, before);
	EXPECT_FALSE(find<QPushButton>(QStringLiteral("statusRefreshRoutes"))->isEnabled());
	EXPECT_TRUE(find<QPushButton>(QStringLiteral("statusReconnect"))->isEnabled());
	EXPECT_EQ(find<StatusChip>(QStringLiteral("statusNetworkChip"))->look().text, "Offline");
	// Emptied before the summary changes, because the reload that follows reads this list. The
	// other way round the window would still find two addresses.
	addresses_.clear();
	h.state->networkPathSummary.set("Offline");
	QCoreApplication::processEvents();
	EXPECT_EQ(reloads_, before + 1);
	EXPECT_NE(find<QLabel>(QStringLiteral("statusNoAddresses")), nullptr);

	find<QPushButton>(QStringLiteral("statusReconnect"))->click();
	h.main->drain();
	EXPECT_TRUE(h.log->has("Reconnect requested (status-window)"));
	// Online again: unlike the menu's, this one keeps the transports.
	h.state->networkIsOnline.set(true);
	// Lets the work queued by coming online finish first, so the click is handled on its own.
	h.main->drain();
	find<QPushButton>(QStringLiteral("statusReconnect"))->click();
	h.main->drain();
	// The reason in brackets tells this attempt from others in the log, and both configured
	// accounts must take part. The exact count also catches a click that is handled twice.
	EXPECT_EQ(h.log->count("Registration attempt (reconnect:status-window) accounts=2 targets=2 "
			       "reset_transports=no"),
		1);
}

// The chips draw their symbols (a symbol without an icon left a gap before
// "Online"), and the brand lockup sits at the trailing edge of its frame.
TEST_F(StatusWindowTest, ChipSymbolsAreDrawnAndTheBrandSitsAtTheTrailingEdge)
{
	installIconTheme(); // as the program does at start
	open();
	// Both states are tried because the chips may carry other symbols when offline. A chip without
	// a symbol is skipped.
	for (bool online : {true, false}) {
		h.state->networkIsOnline.set(online);
		QCoreApplication::processEvents();
		for (auto *chip : window_->findChildren<StatusChip *>())
			if (chip->look().symbol) {
				EXPECT_FALSE(symbolIcon(*chip->look().symbol).isNull()) << *chip->look().symbol;
			}
	}
	auto *brand = find<QLabel>(QStringLiteral("brand"));
	ASSERT_NE(brand, nullptr);
	const QImage image = brand->grab().toImage();
	// A pixel counts as drawing when its colour differs from the label's background. The limits
	// start out crossed, so if nothing was drawn right stays -1 and the assertion below stops the
	// test.
	const QColor background = brand->palette().color(QPalette::Window);
	// The artwork's own margins aside, the space is left of the drawing.
	int left = image.width(), right = -1;
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
			if (image.pixelColor(x, y).rgb() != background.rgb()) {
				left = std::min(left, x);
				right = std::max(right, x);
			}
	ASSERT_GE(right, 0) << "no lockup drawn";
	// Compares the free space on both sides. In an image 200 wide with ink from 60 to 195 there
	// are 60 free columns on the left and 200 - 1 - 195 = 4 on the right, which passes.
	EXPECT_GT(left, image.width() - 1 - right) << left << ".." << right << " of " << image.width();
}

// A start that cannot open its SIP port: the main window's header, its
// tooltip and the status window's line all say which port and transport.
TEST(SipPortTaken, TheHeaderAndTheStatusWindowNameThePort)
{
	StateHarness h;
	// Every start fails on the port, as the engine reports it.
	h.engine->setCommandHandler([&h](const FakeSipEngine::Command &c) {
		if (c.name != "start")
			return;
		h.engine->stop();
		h.engine->post(SipEvent(sipPortReport({"UDP", 5060, "0.0.0.0", kSipPortInUseError})));
	});
	h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n");
	// The order matters: the posted report is first handed to the state, then the main queue runs
	// what that has caused.
	h.engine->deliverEvents();
	h.main->drain();
	// One text for all the places, so they must agree to the letter. The port and the transport in
	// it come from the report posted above.
	const std::string words = "SIP port 5060 (UDP) is in use by another program; Rovuzo keeps trying";

	WindowRegistry windows;
	MainWindow main(h.state, windows);
	main.resize(900, 640);
	main.show();
	auto *chip = main.findChild<StatusChip *>(QStringLiteral("registrationChip"));
	ASSERT_NE(chip, nullptr);
	EXPECT_TRUE(test::spinUntil([&] { return chip->look().text == words; })) << chip->look().text;
	EXPECT_EQ(chip->toolTip().toStdString(), words);
	EXPECT_TRUE(saveGrab(main, QStringLiteral("main-window-sip-port-taken")));

	// Built after the failure was reported, so it has to take the message from the state and
	// cannot rely on seeing the event arrive.
	StatusWindow status(StatusWindow::Services{
		.app = h.state, .localAddresses = [] { return std::vector<std::string>{"eth0: 192.0.2.10"}; }});
	status.resize(820, 900);
	status.show();
	QCoreApplication::processEvents();
	auto *line = status.findChild<QWidget *>(QStringLiteral("statusAccount_a"));
	ASSERT_NE(line, nullptr);
	EXPECT_EQ(line->findChild<StatusChip *>(QStringLiteral("statusAccountChip"))->look().text, words);
	EXPECT_TRUE(saveGrab(status, QStringLiteral("status-window-sip-port-taken")));
}

// The application menu's Reconnect asks for the same reconnect as the
// status window's button.
TEST(MenuReconnect, AsksTheStateToReconnect)
{
	StateHarness h;
	h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n");
	h.main->drain();
	WindowRegistry windows;
	MainWindow main(h.state, windows);
	auto *reconnect = main.findChild<QAction *>(QStringLiteral("menuReconnect"));
	ASSERT_NE(reconnect, nullptr);
	EXPECT_TRUE(reconnect->isEnabled());
	EXPECT_EQ(reconnect->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+R")));
	// The window is never shown here; the action must work without that.
	reconnect->trigger();
	h.main->drain();
	EXPECT_TRUE(h.log->has("Reconnect requested (menu)"));
	// Here the transports are asked to be reset, whereas the status window's button logs
	// reset_transports=no.
	EXPECT_EQ(h.log->count("Registration attempt (reconnect:menu) accounts=1 targets=1 reset_transports=requested"),
		1);
}

TEST_F(StatusWindowTest, StunWarningShowsInTheNetworkBlockWhileItHolds)
{
	open();
	EXPECT_FALSE(find<QWidget>(QStringLiteral("statusStunWarning")));
	// Sent in as an engine log line, so the whole path is covered: the state records it among the
	// recent transport events, and the window finds the warning there.
	h.deliver(sip_event::log{"stun: no mapped address from STUN server stun.example.net after 1000 ms (Connection "
				 "timed out [110]); the call uses its local address"});
	QCoreApplication::processEvents();
	auto *text = find<QLabel>(QStringLiteral("statusStunWarningText"));
	ASSERT_TRUE(text);
	// The expected text comes from the same rule and the same events, so this checks that the
	// window shows the rule's result and leaves the wording itself open.
	EXPECT_EQ(text->text().toStdString(), stunWarning(h.state->recentTransportEvents.get()));
	EXPECT_TRUE(find<QWidget>(QStringLiteral("statusNetwork"))->isAncestorOf(text));
	EXPECT_EQ(window_->findChildren<QWidget *>(QStringLiteral("statusStunWarning")).size(), 1);
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("status-window-stun-warning")));

	// The warning is worked out from the recent events, so emptying the list is enough to remove
	// it.
	h.state->recentTransportEvents.set({});
	QCoreApplication::processEvents();
	EXPECT_FALSE(find<QWidget>(QStringLiteral("statusStunWarning")));
}

// An account card's lines stand on their own in the first frame the window
// shows: none overlaps the next and none is squeezed below its height. Once
// with the short snapshot of a fresh registration beside a failed line, once
// with every line of a full snapshot and a target long enough to wrap.
TEST_F(StatusWindowTest, RouteLinesStackWithoutOverlapping)
{
	// A failed assertion in here leaves only this lambda; the test itself carries on with its next
	// step.
	auto check = [&](const QString &grab) {
		for (const char *id : {"statusAccount_a", "statusAccount_b"}) {
			SCOPED_TRACE(id);
			auto *card = find<QWidget>(QString::fromLatin1(id));
			ASSERT_TRUE(card);
			std::vector<QWidget *> lines;
			for (auto *child : card->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
				// The chip stands beside the name, on its row.
				if (child->isVisible() && !child->geometry().isEmpty() &&
					!qobject_cast<StatusChip *>(child))
					lines.push_back(child);
			// findChildren() does not sort by position, so the lines are put in order from top to
			// bottom before neighbours are compared.
			std::sort(lines.begin(), lines.end(), [](auto *x, auto *y) { return x->y() < y->y(); });
			for (std::size_t i = 0; i < lines.size(); ++i) {
				EXPECT_GE(lines[i]->height(), lines[i]->minimumSizeHint().height())
					<< i << " " << lines[i]->metaObject()->className() << " is squeezed";
				for (auto *label : lines[i]->findChildren<QLabel *>()) {
					// A wrapping label needs more height the narrower it is, so it is asked for
					// the height at its present width. Its minimum hint would not tell that.
					const int needed = label->wordWrap() ? label->heightForWidth(label->width())
									     : label->minimumSizeHint().height();
					EXPECT_GE(label->height(), needed) << label->text().toStdString();
				}
				if (i + 1 < lines.size()) {
					// bottom() is the last row inside the rectangle. A line at y 10 with height 20
					// ends at 29, so a next line starting at 30 passes and one starting at 25
					// fails.
					EXPECT_LE(lines[i]->geometry().bottom(), lines[i + 1]->geometry().top())
						<< "line " << i << " overlaps the next";
				}
			}
			// The last line has no neighbour below, so it is held against the card's inner edge
			// instead.
			EXPECT_LE(lines.back()->geometry().bottom(), card->contentsRect().bottom());
		}
		EXPECT_TRUE(saveGrab(*window_, grab));
	};

	SipRegistrationRouteState fresh;
	fresh.registered = fresh.usable = true;
	fresh.selectedTarget = "sip:a.example:5060;transport=udp";
	fresh.srvPriority = fresh.bestPriority = 10;
	RegistrationState forbidden;
	forbidden.statusCode = 403;
	forbidden.reason = "Forbidden";
	h.state->registrationRouteByAccountId.set({{"a", fresh}});
	h.state->registrationByAccountId.set({{"b", forbidden}});
	open();
	check(QStringLiteral("status-window-route-lines-short"));

	SipRegistrationRouteState route;
	route.registered = route.usable = true;
	route.selectedTarget =
		"sips:edge-proxy-with-a-rather-long-name.eu-central.voice.example.net:5061;transport=tls;"
		"lr;maddr=203.0.113.77";
	// In SRV records the lower number is preferred, so 20 against a best of 10 describes a
	// registration on a fallback target.
	route.srvPriority = 20;
	route.bestPriority = 10;
	// The units differ: the accepted expiry is in seconds, the times below in milliseconds. Of the
	// 600 s, 594 s are left, with the next check in 120 s and the retry in 540 s.
	route.acceptedExpirySeconds = 600;
	route.validForMilliseconds = 594000;
	route.revalidateInMilliseconds = 120000;
	route.revalidationTTLDerived = true;
	route.retryScheduled = true;
	route.nextRetryInMilliseconds = 540000;
	route.flowTimerSeconds = 120;
	route.registrationId = 1;
	route.outboundNegotiated = route.outboundPathObPresent = true;
	route.serviceRoutePresent = true;
	route.serviceRouteCount = 2;
	route.connectionId = 4242;
	RegistrationState ok;
	ok.statusCode = 200;
	ok.reason = "OK";
	// set() replaces the whole map, so the 403 of account b from the first half is gone. Both
	// cards now get the full set of route lines.
	h.state->registrationByAccountId.set({{"a", ok}});
	h.state->registrationRouteByAccountId.set({{"a", route}, {"b", route}});
	// A new window is opened for each width because the check is about a first layout, not a
	// resized one. The narrower width leaves the long target less room, and the width in the
	// picture's name keeps the two apart.
	for (int width : {820, 760}) {
		SCOPED_TRACE(width);
		open(width);
		check(QStringLiteral("status-window-route-lines-%1").arg(width));
	}
}

TEST_F(StatusWindowTest, HeadsetsThatCouldNotBeOpenedNameTheNextStep)
{
	open();
	EXPECT_EQ(find<QWidget>(QStringLiteral("statusHeadsets")), nullptr);
	HIDDeviceOpenFailure locked;
	locked.device.vendorId = 5013;
	locked.device.productId = 398;
	locked.device.product = "EPOS IMPACT 860T";
	locked.device.transport = "USB";
	locked.node = "/dev/hidraw4";
	locked.reason = "Permission denied";
	locked.accessDenied = true;
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{{locked}});
	// Existing is not enough: the card must also be visible and have a height before its contents
	// are checked.
	ASSERT_TRUE(test::spinUntil([&] {
		auto *card = find<QWidget>(QStringLiteral("statusHeadsets"));
		return card && card->isVisible() && card->height() > 0;
	}));
	EXPECT_EQ(find<StatusChip>(QStringLiteral("statusHeadsetsChip"))->look().text, "1 not opened");
	// Vendor and product number are shown in decimal, as stored, followed by the product name and
	// the transport in brackets.
	EXPECT_EQ(find<QLabel>(QStringLiteral("statusHeadsetDevice"))->text(),
		QStringLiteral("5013:398 EPOS IMPACT 860T [USB]"));
	// The failure is marked as denied access, and the advice must then name the rule to install.
	EXPECT_TRUE(find<QLabel>(QStringLiteral("statusHeadsetsNextStep"))
			    ->text()
			    .contains(QStringLiteral("Install the udev rule 70-rovuzo-headsets.rules")));
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("status-window-headsets")));

	// Switched off, the remote opens nothing, so there is nothing to tell.
	h.state->setRemoteUSBHIDEnabled(false, "settings");
	QCoreApplication::processEvents();
	EXPECT_EQ(find<QWidget>(QStringLiteral("statusHeadsets")), nullptr);
}

} // namespace
} // namespace rovuzo::ui
