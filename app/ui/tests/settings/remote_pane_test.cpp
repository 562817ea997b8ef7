// The Remote settings pane and its hook-switch learning sheet: over a faked
// headset remote, and end to end over the USB HID remote on a fake HID
// backend, where a press of an unknown headset button is learnt, saved,
// listed, answers the next call and is removed again.

#include <rovuzo/ui/headset/usb_headset_remote.h>

#include "fake_app_services.h"
#include "fake_hid_backend.h"
#include "ui_support.h"

#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/settings/remote_pane.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::saveGrab;
using testing_support::StateHarness;
using Trigger = HookSwitchBinding::Trigger;

// Starts the state with the USB remote on, so the pane's switch is checked before any click.
const std::string kRemoteOn = "[remote]\nusb_hid_user_configured=1\nusb_hid_enabled=1\n";

// Carries the same vendor and product numbers, 4660 and 22136, as the bindings in these tests, so
// an event pairs a binding with its own device.
HIDDeviceInfo pad()
{
	HIDDeviceInfo d;
	d.vendorId = 4660;
	d.productId = 22136;
	d.product = "Desk Pad";
	d.transport = "USB";
	return d;
}

// A headset that is present but refused for lack of access. The pane prints its numbers in
// decimal, as "5013:398 EPOS IMPACT 860T [USB]".
HIDDeviceOpenFailure locked()
{
	HIDDeviceOpenFailure f;
	f.device.vendorId = 5013;
	f.device.productId = 398;
	f.device.product = "EPOS IMPACT 860T";
	f.device.transport = "USB";
	f.node = "/dev/hidraw4";
	f.reason = "Permission denied";
	f.accessDenied = true;
	return f;
}

template <typename W>
W *child(QWidget &root, const char *name)
{
	// Searches the whole tree below root and gives null when nothing matches. Pass the result
	// through shown() where the widget may be missing.
	return root.findChild<W *>(QString::fromLatin1(name));
}

bool shown(QWidget *w)
{
	// A missing widget and a hidden one count the same, so the tests do not depend on whether the
	// pane hides a part or removes it. A widget inside a hidden parent is not visible either.
	return w && w->isVisible();
}

class RemotePaneTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		h.start(kRemoteOn);
		// Runs what start() posted, so that no work from the start is left to mix with a test's
		// own events.
		h.main->drain();
	}
	// The pane in the settings window, as people see it.
	RemoteSettingsPane &open()
	{
		window = std::make_unique<SettingsWindow>(h.state);
		window->resize(1000, 760);
		// Chosen before the window is shown, so that the Remote pane is the current one when
		// open() asks for it.
		h.state->settingsPane.set(SettingsPane::remote);
		window->show();
		QApplication::processEvents();
		auto *pane = dynamic_cast<RemoteSettingsPane *>(window->currentPane());
		EXPECT_NE(pane, nullptr);
		return *pane;
	}
	void TearDown() override { window.reset(); }

	StateHarness h;
	std::unique_ptr<SettingsWindow> window;
};

// Follows one pane through a chain of states, so the order matters: no headset, a headset come and
// gone, the dependent switches, the remote off, and at last on again through Listen.
TEST_F(RemotePaneTest, SwitchesActAtOnceAndFollowTheRemoteSwitch)
{
	RemoteSettingsPane &pane = open();
	auto *usb = child<QCheckBox>(pane, "remoteUsbHid");
	auto *sync = child<QCheckBox>(pane, "remoteMuteSync");
	auto *diagnostics = child<QCheckBox>(pane, "remoteDiagnostics");
	EXPECT_TRUE(usb->isChecked());
	EXPECT_TRUE(shown(child<QWidget>(pane, "remoteEnabledChip")));
	EXPECT_TRUE(shown(child<QLabel>(pane, "remoteEposNote")));
	// No headset yet: said before the note about one headset.
	auto *presence = child<QLabel>(pane, "remoteHeadsetPresence");
	ASSERT_TRUE(shown(presence));
	EXPECT_TRUE(presence->text().startsWith(QStringLiteral("No headset is connected.")));
	// y() counts down from the top of the parent, so the smaller value is the higher label.
	EXPECT_LT(presence->y(), child<QLabel>(pane, "remoteEposNote")->y());
	EXPECT_EQ(sync->accessibleName(), QStringLiteral("Sync headset mute"));
	EXPECT_EQ(child<QLabel>(pane, "remoteMappingsSummary")->text().toStdString(),
		"Using built-in headset mappings and the default Telephony Hook Switch mapping.");
	EXPECT_EQ(child<StatusChip>(pane, "remoteMappingsChip")->look().text, "Default");
	EXPECT_FALSE(child<QPushButton>(pane, "remoteClearMappings")->isEnabled());
	EXPECT_FALSE(shown(child<QWidget>(pane, "remoteBindings")));
	EXPECT_FALSE(shown(child<QWidget>(pane, "remoteUnopened")));
	EXPECT_TRUE(saveGrab(*window, QStringLiteral("settings-remote")));
	// An empty list of unopened headsets and a 1 stand for one open headset. The default event
	// further down has neither, which brings the notice back.
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{{}, 1});
	QApplication::processEvents();
	EXPECT_FALSE(shown(presence)) << "a headset is open";
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{});
	QApplication::processEvents();
	EXPECT_TRUE(shown(presence)) << "the headset is gone";

	// Turned on while the remote is still on, so that the check after switching the remote off has
	// a changed value to find unharmed.
	sync->click();
	EXPECT_TRUE(h.state->settings.get().remoteHeadsetMuteSyncEnabled);
	EXPECT_TRUE(h.log->has("Remote USB HID headset mute sync on (settings)"));
	diagnostics->click();
	EXPECT_TRUE(h.log->has("Remote USB HID diagnostics enabled (settings)"));

	usb->click();
	EXPECT_FALSE(h.state->settings.get().remoteUSBHIDEnabled);
	EXPECT_TRUE(h.log->has("Remote USB HID disabled (settings)"));
	// Switching the remote off greys out the two dependent switches but does not clear them.
	EXPECT_FALSE(sync->isEnabled());
	EXPECT_FALSE(diagnostics->isEnabled());
	EXPECT_TRUE(sync->isChecked()) << "their values stay as they were";
	EXPECT_FALSE(shown(child<QWidget>(pane, "remoteEnabledChip")));
	EXPECT_FALSE(shown(child<QLabel>(pane, "remoteEposNote")));

	// Listening switches it on again before the sheet opens.
	child<QPushButton>(pane, "remoteListen")->click();
	QApplication::processEvents();
	EXPECT_TRUE(h.log->has("Remote USB HID enabled (hook-switch-learn)"));
	EXPECT_TRUE(usb->isChecked());
	EXPECT_TRUE(shown(child<QWidget>(pane, "remoteEnabledChip")));
	ASSERT_TRUE(shown(pane.sheet()));
	// The instruction is looked for by its words in all the sheet's labels, and one match is
	// enough.
	bool instructed = false;
	for (auto *label : pane.sheet()->findChildren<QLabel *>())
		instructed = instructed || label->text().contains(QStringLiteral("three presses, at least 1 s apart"));
	EXPECT_TRUE(instructed) << "how a report-only headset is learnt";
}

TEST_F(RemotePaneTest, BindingsAndUnopenedHeadsetsAreListed)
{
	RemoteSettingsPane &pane = open();
	const HookSwitchBinding binding{4660, 22136, 0xFF00, 1, 2, {{3, 0x10}}, Trigger::reportDiff};
	// Both events go straight to the state, past any headset, so this test covers the lists alone
	// and not the learning that fills them.
	h.state->handleRemoteControlEvent(RemoteHookSwitchLearnedEvent{binding, pad()});
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{{locked()}});
	QApplication::processEvents();

	EXPECT_EQ(child<QLabel>(pane, "remoteMappingsSummary")->text().toStdString(), "1 custom mapping(s) saved.");
	EXPECT_EQ(child<StatusChip>(pane, "remoteMappingsChip")->look().text, "Custom");
	EXPECT_TRUE(child<QPushButton>(pane, "remoteClearMappings")->isEnabled());
	const auto rows = pane.findChildren<QWidget *>(QStringLiteral("remoteBinding"));
	// Stops the test unless there is exactly one row, as rows[0] is used from here on.
	ASSERT_EQ(rows.size(), 1);
	EXPECT_EQ(rows[0]->findChild<StatusChip *>(QStringLiteral("remoteBindingSummary"))->look().text,
		binding.summary());
	ASSERT_TRUE(shown(child<QWidget>(pane, "remoteUnopened")));
	EXPECT_FALSE(shown(child<QLabel>(pane, "remoteHeadsetPresence"))) << "the unopened headset is listed";
	EXPECT_EQ(
		child<QLabel>(pane, "remoteUnopenedDevice")->text(), QStringLiteral("5013:398 EPOS IMPACT 860T [USB]"));
	EXPECT_TRUE(child<QLabel>(pane, "remoteUnopenedNextStep")
			    ->text()
			    .contains(QStringLiteral("70-rovuzo-headsets.rules")));
	EXPECT_TRUE(saveGrab(*window, QStringLiteral("settings-remote-bindings-unopened")));

	// The row may go away with its binding, so rows is not used after this click and the later
	// checks search the pane again.
	rows[0]->findChild<QPushButton *>(QStringLiteral("remoteBindingRemove"))->click();
	QApplication::processEvents();
	EXPECT_TRUE(h.state->settings.get().remoteHookSwitchBindings.empty());
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch binding removed (settings) " + binding.summary()));
	EXPECT_EQ(child<StatusChip>(pane, "remoteMappingsChip")->look().text, "Default");
	EXPECT_FALSE(shown(child<QWidget>(pane, "remoteBindings")));
}

TEST_F(RemotePaneTest, LearningSheetListensCapturesAndCloses)
{
	RemoteSettingsPane &pane = open();
	// With 0 devices able to listen and one locked headset, the sheet has to explain the problem
	// instead of waiting for a press that cannot come.
	h.headset->learningDevices = 0;
	h.state->remoteUnopenedHeadsets.set({locked()});
	child<QPushButton>(pane, "remoteListen")->click();
	QApplication::processEvents();
	HookSwitchLearningSheet *sheet = pane.sheet();
	ASSERT_TRUE(shown(sheet));
	EXPECT_EQ(sheet->width(), 520);
	EXPECT_FALSE(shown(child<QWidget>(*sheet, "learningListening")));
	EXPECT_TRUE(child<QLabel>(*sheet, "learningProblem")
			    ->text()
			    .startsWith(QStringLiteral("No headset could be opened, so no button press can be seen.")));
	EXPECT_FALSE(child<QPushButton>(*sheet, "learningDone")->isEnabled());
	EXPECT_TRUE(saveGrab(*sheet, QStringLiteral("hook-switch-learning-unopened")));
	child<QPushButton>(*sheet, "learningCancel")->click();
	QApplication::processEvents();
	// Cancelling must clear the state's flag as well as take the sheet away, since the flag is
	// what says that learning is being presented.
	EXPECT_FALSE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch learn cancelled (settings)"));
	EXPECT_EQ(pane.sheet(), nullptr);

	// A headset that can be heard: listening, then captured.
	h.headset->learningDevices = 1;
	h.calls->clear();
	child<QPushButton>(pane, "remoteListen")->click();
	QApplication::processEvents();
	// The cancelled sheet is gone, so the pointer has to be fetched again; the old one must not be
	// used.
	sheet = pane.sheet();
	ASSERT_TRUE(shown(sheet));
	EXPECT_TRUE(shown(child<QWidget>(*sheet, "learningListening")));
	EXPECT_FALSE(shown(child<QLabel>(*sheet, "learningProblem")));
	EXPECT_FALSE(child<QPushButton>(*sheet, "learningDone")->isEnabled());
	EXPECT_TRUE(saveGrab(*sheet, QStringLiteral("hook-switch-learning-listening")));

	const HookSwitchBinding binding{4660, 22136, 0xFF00, 1, 2, {}, Trigger::elementValue};
	// Takes the headset's own way in: the event passes through the main queue, which drain() runs,
	// and the widgets are updated before the checks.
	h.headset->relay(RemoteHookSwitchLearnedEvent{binding, pad()});
	h.main->drain();
	QApplication::processEvents();
	EXPECT_EQ(child<QLabel>(*sheet, "learningCaptured")->text().toStdString(), "Captured: " + binding.summary());
	EXPECT_EQ(child<QLabel>(*sheet, "learningDevice")->text(), QStringLiteral("Device: 4660:22136 Desk Pad [USB]"));
	auto *done = child<QPushButton>(*sheet, "learningDone");
	EXPECT_TRUE(done->isEnabled());
	EXPECT_TRUE(done->isDefault());
	EXPECT_TRUE(saveGrab(*sheet, QStringLiteral("hook-switch-learning-captured")));
	// The binding is listed as soon as it is captured. Done has not been pressed yet, so it closes
	// the sheet and is not what saves.
	EXPECT_EQ(pane.findChildren<QWidget *>(QStringLiteral("remoteBinding")).size(), 1);

	// Forgets the calls made so far, so the stop found below can come only from closing the sheet
	// with Done.
	h.calls->clear();
	done->click();
	QApplication::processEvents();
	EXPECT_FALSE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_EQ(pane.sheet(), nullptr);
	EXPECT_TRUE(h.called("headset.learn stop")) << "the sheet's going away stops learning";
	// Stopping the learning leaves the captured binding in the settings, unchanged and without a
	// second copy.
	EXPECT_EQ(h.state->settings.get().remoteHookSwitchBindings, std::vector<HookSwitchBinding>{binding});
}

// A telephony headset with one more button on a vendor page (report 1: phone
// mute, then the vendor bit), which no built-in mapping knows.
const std::vector<std::uint8_t> kHeadsetWithVendorButton = {0x05, 0x0B, 0x09, 0x05, 0xA1,
	0x01,                                                       // Telephony, Headset, Collection (Application)
	0x85, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, //
	0x09, 0x2F, 0x81, 0x02,                                     // Phone Mute, Input (Var)
	0x06, 0x00, 0xFF, 0x09, 0x01, 0x81, 0x02,                   // Vendor 0xFF00 usage 1, Input (Var)
	0x95, 0x06, 0x81, 0x03,                                     // padding
	0xC0};
// press() picks its device by this path, so the locked one never gets a report.
const std::string kNode = "/dev/hidraw7";

// Uses the real remote from HID report to engine command, with the backend, queue and clock faked.
// One button goes through its whole life, and each stage needs the one before it: learnt, saved,
// used on a call, removed.
TEST(RemoteLearningEndToEnd, AnUnknownButtonIsLearntSavedListedAnswersAndIsRemoved)
{
	StateHarness h;
	auto backend = std::make_shared<rovuzo::testing::FakeHidBackend>();
	platform::HidNodeInfo node;
	node.devnode = kNode;
	node.vendorId = 4660;
	node.productId = 22136;
	node.product = "Desk Headset";
	node.transport = "USB";
	node.reportDescriptor = kHeadsetWithVendorButton;
	backend->nodes.push_back(node);
	// Copied from the first node but with its own path and product number, so the two stay apart
	// and a binding for 22136 does not name this one.
	platform::HidNodeInfo lockedNode = node;
	lockedNode.devnode = "/dev/hidraw8";
	lockedNode.productId = 1;
	lockedNode.product = "Locked Headset";
	backend->nodes.push_back(lockedNode);
	// Makes opening fail for this node alone, which leaves one headset to learn from and one to
	// report as unopened.
	backend->openErrors[lockedNode.devnode] = EACCES;
	// The manager gets the harness's queue and clock, so the test moves time and work forward
	// itself instead of waiting for real threads.
	auto manager = RemoteControlManager::create(
		[backend, main = h.main] { return std::make_unique<HidManager>(backend, *main); }, *h.main, *h.clock);
	auto remote = std::make_shared<UsbHeadsetRemote>(manager);
	auto deps = h.dependencies();
	deps.headset = remote;
	// The text has to be in place before the state is created and started, or the remote would not
	// find itself switched on. The state is made here from altered dependencies, so that it holds
	// the USB remote and not the faked headset.
	h.configuration->text = kRemoteOn;
	h.state = AppState::create(deps);
	h.state->start();
	h.main->drain();
	ASSERT_TRUE(manager->usbHID().isStarted());
	ASSERT_EQ(h.state->remoteUnopenedHeadsets.get().size(), 1u) << "the locked headset is reported";

	// Hands report 1 to the open device as if it had just arrived. In the data byte the lowest bit
	// is phone mute and the next one the vendor button, so 0x02 presses the vendor button alone
	// and 0x00 lets everything go. The time comes from the harness clock, in seconds, to agree
	// with the remote's own.
	const auto press = [&](std::uint8_t bits) {
		for (const auto &d : manager->usbHID().manager()->devices())
			if (d->info().devnode == kNode)
				manager->usbHID().manager()->handleReport(d->id(), {0x01, bits},
					std::chrono::duration<double>(h.clock->monotonicNow().time_since_epoch())
						.count());
		h.main->drain();
	};

	RemoteSettingsPane pane(h.state);
	pane.resize(760, 560);
	pane.show();
	child<QPushButton>(pane, "remoteListen")->click();
	QApplication::processEvents();
	// Two headsets are plugged in, but the locked one cannot listen, so the count is 1.
	EXPECT_EQ(h.state->remoteHookSwitchLearningDevices.get(), 1u);
	press(0x02);
	const HookSwitchBinding learned{4660, 22136, 0xFF00, 1, 1, {}, Trigger::elementValue};
	EXPECT_EQ(h.state->remoteHookSwitchLearnedBinding.get(), learned);
	EXPECT_EQ(h.state->settings.get().remoteHookSwitchBindings, std::vector<HookSwitchBinding>{learned});
	const INIFile ini = INIFile::parse(h.configuration->text.value_or(""));
	EXPECT_EQ(ini.string("remote", "hook_switch_bindings"), encodeHookSwitchBindings({learned}));
	// The usage page is saved in decimal: 0xFF00 is 65280. These single keys are written beside
	// the encoded list.
	EXPECT_EQ(ini.string("remote", "hook_switch_usage_page"), "65280");
	EXPECT_EQ(ini.string("remote", "hook_switch_report_id"), "1");
	// The learnt binding comes last in the remote's list, after the built-in ones.
	EXPECT_EQ(manager->usbHID().hookSwitchBindings().back(), learned) << "the remote has it at once";
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch binding learned device=4660:22136 Desk Headset [USB] " +
			       learned.summary()));
	ASSERT_TRUE(shown(pane.sheet()));
	QApplication::processEvents();
	EXPECT_TRUE(saveGrab(*pane.sheet(), QStringLiteral("hook-switch-learning-end-to-end")));
	child<QPushButton>(*pane.sheet(), "learningDone")->click();
	// Lets go of the button that was learnt, so that it is up before the call and the next 0x02 is
	// a fresh change.
	press(0x00);
	QApplication::processEvents();
	ASSERT_EQ(pane.findChildren<QWidget *>(QStringLiteral("remoteBinding")).size(), 1);

	// The next call: a press and release of the learnt button answers it.
	h.state->setCalls({ActiveCall(3, "default", CallDirection::incoming, "sip:3@b.example", std::nullopt,
		std::nullopt, CallState::ringing, true, false, false, std::nullopt, false)});
	h.main->drain();
	h.main->advance(std::chrono::seconds(2));
	// Drops earlier commands, so the count below is made up of this press alone.
	h.engine->clearCommands();
	press(0x02);
	h.main->advance(std::chrono::milliseconds(100));
	press(0x00);
	// Exactly one answer: the press and the release 100 ms later together make a single action,
	// not two.
	EXPECT_EQ(h.engine->commandCount("answer"), 1u);
	EXPECT_TRUE(h.log->hasPrefix("Remote hook switch -> answer (usb-hid) call=3 "));

	pane.findChildren<QWidget *>(QStringLiteral("remoteBinding"))[0]
		->findChild<QPushButton *>(QStringLiteral("remoteBindingRemove"))
		->click();
	// Removal has to reach the settings, the saved file and the running remote alike. The remote
	// is then back to exactly its built-in list, so the button would no longer answer a call.
	EXPECT_TRUE(h.state->settings.get().remoteHookSwitchBindings.empty());
	EXPECT_FALSE(INIFile::parse(h.configuration->text.value_or("")).string("remote", "hook_switch_bindings"));
	EXPECT_EQ(manager->usbHID().hookSwitchBindings(), builtInHookSwitchBindings());
	h.state.reset();
}

} // namespace
} // namespace rovuzo::ui
