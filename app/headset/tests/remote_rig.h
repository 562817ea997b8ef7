// The USB HID remote behind its manager on a fake HID backend, a manual main
// queue and a manual clock, with the recorded descriptors the tests replay.
#pragma once

#include <rovuzo/headset/remote_control_manager.h>

#include "fake_hid_backend.h"
#include "recorded_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace rovuzo::headset_test {

using namespace std::chrono_literals;
using rovuzo::testing::FakeHidBackend;

using Bytes = std::vector<std::uint8_t>;

inline platform::HidNodeInfo makeNode(const std::string &devnode, std::int64_t vid, std::int64_t pid,
	const std::string &product, const Bytes &descriptor, std::optional<std::int64_t> location = std::nullopt)
{
	platform::HidNodeInfo n;
	n.devnode = devnode;
	n.vendorId = vid;
	n.productId = pid;
	n.product = product;
	n.transport = "USB";
	n.locationId = location;
	n.reportDescriptor = descriptor;
	return n;
}

// Report 1: hook switch and phone mute, both absolute; output report 2: LED
// mute; feature report 3: phone mute.
inline const Bytes absoluteMuteHeadset = {
	0x05,
	0x0B,
	0x09,
	0x05,
	0xA1,
	0x01, //
	0x85,
	0x01,
	0x15,
	0x00,
	0x25,
	0x01,
	0x75,
	0x01,
	0x95,
	0x01, //
	0x09,
	0x20,
	0x81,
	0x02,
	0x09,
	0x2F,
	0x81,
	0x02,
	0x95,
	0x06,
	0x81,
	0x03, //
	0x85,
	0x02,
	0x05,
	0x08,
	0x95,
	0x01,
	0x09,
	0x09,
	0x91,
	0x02,
	0x95,
	0x07,
	0x91,
	0x03, //
	0x85,
	0x03,
	0x05,
	0x0B,
	0x95,
	0x01,
	0x09,
	0x2F,
	0xB1,
	0x02,
	0x95,
	0x07,
	0xB1,
	0x03, //
	0xC0,
};

// A vendor device whose hook state is three bytes of report 2, with a
// three-byte output report 2 of the same page.
inline const Bytes vendorStateDevice = {
	0x06,
	0x00,
	0xFF,
	0x09,
	0x01,
	0xA1,
	0x01, //
	0x85,
	0x02,
	0x15,
	0x00,
	0x26,
	0xFF,
	0x00,
	0x75,
	0x08,
	0x95,
	0x03, //
	0x09,
	0x01,
	0x81,
	0x02,
	0x09,
	0x02,
	0x91,
	0x02, //
	0xC0,
};

inline const Bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x75, 0x01, 0x95,
	0x08, 0x81, 0x02, 0xC0};

// The remote behind its manager, on a manual main queue and clock.
struct Rig {
	ManualClock clock;
	ManualMainQueue main{clock};
	std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
	std::shared_ptr<RemoteControlManager> manager;
	std::vector<std::string> logs;
	std::vector<std::string> events; // every event but log lines and device access, described
	std::vector<RemoteDeviceAccessEvent> access;

	Rig()
	{
		manager = RemoteControlManager::create(
			[this] { return std::make_unique<HidManager>(backend, main); }, main, clock);
		manager->onEvent = [this](const RemoteControlManager::Event &e) { record(e); };
	}
	~Rig() { manager->setUSBHIDEnabled(false, "test-end"); }

	USBHIDTelephonyRemoteControl &remote() { return manager->usbHID(); }

	void record(const RemoteControlManager::Event &e)
	{
		if (const auto *l = std::get_if<RemoteLogEvent>(&e)) {
			logs.push_back(l->text);
			return;
		}
		if (const auto *a = std::get_if<RemoteDeviceAccessEvent>(&e)) {
			access.push_back(*a);
			return;
		}
		if (const auto *h = std::get_if<RemoteHookSwitchEvent>(&e)) {
			const auto &o = h->observation;
			events.push_back(std::string(rawValue(o.shape)) + " " + std::string(rawValue(h->kind)) + " " +
					 std::string(rawValue(o.signal)) +
					 " at=" + std::to_string(std::lround(o.observedAt * 1000)) +
					 " ctx=" + std::to_string(o.observedContext.generation));
		} else if (const auto *m = std::get_if<RemoteMuteStateEvent>(&e)) {
			events.push_back(std::string("muteState ") + (m->muted ? "true" : "false"));
		} else if (const auto *t = std::get_if<RemoteMuteToggleEvent>(&e)) {
			events.push_back("muteToggle " + std::string(rawValue(t->signal)));
		} else if (const auto *b = std::get_if<RemoteHookSwitchLearnedEvent>(&e)) {
			events.push_back("learned " + b->binding.summary());
		}
	}

	void start()
	{
		manager->setUSBHIDEnabled(true, "test");
		main.drain();
	}
	HidDeviceRef device(const std::string &devnode)
	{
		for (const auto &d : remote().manager()->devices()) {
			if (d->info().devnode == devnode)
				return d;
		}
		ADD_FAILURE() << "no open device " << devnode;
		return nullptr;
	}
	void report(const std::string &devnode, const Bytes &r)
	{
		if (auto d = device(devnode))
			remote().manager()->handleReport(d->id(), r, monotonicSeconds());
	}
	// The clock's monotonic time, as the reader threads stamp reports.
	double monotonicSeconds() const
	{
		return std::chrono::duration<double>(clock.monotonicNow().time_since_epoch()).count();
	}
	bool logged(const std::string &text) const { return std::find(logs.begin(), logs.end(), text) != logs.end(); }
	std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
};

inline const std::string headsetNode = "/dev/hidraw1";
inline const std::string headsetLabel = "2830:4660 Test Headset [USB]";

inline void addHeadset(Rig &rig)
{
	rig.backend->nodes.push_back(
		makeNode(headsetNode, 2830, 4660, "Test Headset", platform::recorded::telephonyHeadset, 0x01200000));
}

} // namespace rovuzo::headset_test
