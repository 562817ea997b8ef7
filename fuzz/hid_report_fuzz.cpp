// Fuzzes the USB HID remote's input-report path, with the vendor report
// policies behind it, on a fake backend and a manual clock. Six headsets are
// plugged in (a telephony headset, the three interfaces of the vendor
// headset, a vendor-state pad and the protected callback headset), each with
// its hook-switch binding; the input is a run of steps:
//   op: bits 0-2 the device (0-5) or 6 a control step, 7 time only;
//       bits 3-6 the time advanced first, in 20 ms steps;
//       bit 7 the report stamped 60 ms before its delivery
//   a device step: one length byte, then that many report bytes
//   a control step: one byte that sets the call context, mute sync, the
//       indicators or hook-switch learning
#include <rovuzo/headset/remote_control_manager.h>

#include "fake_hid_backend.h"
#include "recorded_descriptors.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rovuzo;
using Bytes = std::vector<std::uint8_t>;

// A vendor device whose hook state is three bytes of report 2.
const Bytes vendorStatePad = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
	0x08, 0x95, 0x03, 0x09, 0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0xC0};

platform::HidNodeInfo node(
	const std::string &devnode, std::int64_t vid, std::int64_t pid, const Bytes &descriptor, std::int64_t location)
{
	platform::HidNodeInfo n;
	n.devnode = devnode;
	n.vendorId = vid;
	n.productId = pid;
	n.product = "Fuzz " + devnode;
	n.transport = "USB";
	n.locationId = location;
	n.reportDescriptor = descriptor;
	return n;
}

HookSwitchBinding binding(std::int64_t vid, std::int64_t pid, std::int64_t page, std::int64_t usage,
	std::int64_t reportId, HookSwitchBinding::Trigger trigger)
{
	HookSwitchBinding b;
	b.vendorId = vid;
	b.productId = pid;
	b.usagePage = page;
	b.usage = usage;
	b.reportId = reportId;
	b.trigger = trigger;
	return b;
}

const std::vector<std::string> devnodes{
	"/dev/hidraw1", "/dev/hidraw11", "/dev/hidraw12", "/dev/hidraw13", "/dev/hidraw8", "/dev/hidraw10"};

struct Rig {
	ManualClock clock;
	ManualMainQueue main{clock};
	std::shared_ptr<testing::FakeHidBackend> backend = std::make_shared<testing::FakeHidBackend>();
	std::shared_ptr<RemoteControlManager> manager;
	std::vector<HidDeviceRef> devices;

	Rig()
	{
		using Trigger = HookSwitchBinding::Trigger;
		backend->nodes = {node(devnodes[0], 2830, 4660, platform::recorded::telephonyHeadset, 0x01200000),
			node(devnodes[1], 0x1395, 0x018E, platform::recorded::vendorHeadset, 0x01300000),
			node(devnodes[2], 0x1395, 0x018E, platform::recorded::vendorHeadset, 0x01300000),
			node(devnodes[3], 0x1395, 0x018E, platform::recorded::vendorHeadset, 0x01300000),
			node(devnodes[4], 4660, 22136, vendorStatePad, 0x01400000),
			node(devnodes[5], 0x3511, 0x2F06, platform::recorded::callbackHeadset, 0x02200000)};
		manager = RemoteControlManager::create(
			[this] { return std::make_unique<HidManager>(backend, main); }, main, clock);
		manager->onEvent = [](const RemoteControlManager::Event &) {};

		auto vendor = binding(0x1395, 0x018E, 0xFFFF, 1, 1, Trigger::reportDiff);
		vendor.byteDiffs = {{8, 0x02}, {10, 0x99}, {12, 0x30}};
		auto pad = binding(4660, 22136, 0xFF00, 1, 2, Trigger::reportDiff);
		pad.byteDiffs = {{1, 0x04}};
		remote().setHookSwitchBindings(
			{vendor, pad, binding(0x3511, 0x2F06, 0x0B, 0x20, 2, Trigger::reportCallback),
				binding(2830, 4660, 0x0B, 0x20, 1, Trigger::reportCallback)});
		remote().setDiagnosticsEnabled(true);
		manager->setUSBHIDEnabled(true, "fuzz");
		main.drain();
		for (const auto &name : devnodes)
			for (const auto &d : remote().manager()->devices())
				if (d->info().devnode == name)
					devices.push_back(d);
		if (devices.size() != devnodes.size())
			std::abort();
		remote().setCallContext(1, 7, RemoteHookCallPhase::active, "fuzz");
	}
	~Rig() { manager->setUSBHIDEnabled(false, "fuzz-end"); }

	USBHIDTelephonyRemoteControl &remote() { return manager->usbHID(); }
	double now() const { return std::chrono::duration<double>(clock.monotonicNow().time_since_epoch()).count(); }

	void control(std::uint8_t c, std::uint64_t &generation)
	{
		static constexpr RemoteHookCallPhase phases[] = {RemoteHookCallPhase::idle,
			RemoteHookCallPhase::ringing, RemoteHookCallPhase::connecting, RemoteHookCallPhase::active};
		switch (c & 0x07) {
		case 0:
			remote().setCallContext(++generation,
				(c & 0x08) ? std::optional<std::int64_t>(7) : std::nullopt, phases[(c >> 4) & 0x03],
				"fuzz");
			break;
		case 1:
			remote().setHeadsetMuteSync(c & 0x08);
			break;
		case 2:
			remote().setMuteIndicator(c & 0x08);
			break;
		case 3:
			remote().setOffHookIndicator(c & 0x08);
			break;
		case 4:
			remote().startHookSwitchLearning();
			break;
		case 5:
			remote().stopHookSwitchLearning();
			break;
		default:
			main.drain();
			break;
		}
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Rig rig;
	std::uint64_t generation = 1;
	std::size_t i = 0;
	while (i < size) {
		const std::uint8_t op = data[i++];
		rig.main.advance(std::chrono::milliseconds(20 * ((op >> 3) & 0x0F)));
		const unsigned target = op & 0x07;
		if (target == 7)
			continue;
		if (target == 6) {
			if (i < size)
				rig.control(data[i++], generation);
			continue;
		}
		if (i >= size)
			break;
		const std::size_t wanted = data[i++];
		const std::size_t length = std::min(wanted, size - i);
		const Bytes report(data + i, data + i + length);
		i += length;
		const double at = rig.now() - ((op & 0x80) ? 0.06 : 0.0);
		rig.remote().manager()->handleReport(rig.devices[target]->id(), report, at);
	}
	// Whatever is pending runs out.
	rig.main.advance(std::chrono::seconds(10));
	return 0;
}
