// Finding and opening HID devices: the hidraw nodes udev knows, hot-plug from
// a udev monitor on subsystem "hidraw", and opening a node with its report
// descriptor. The headset remote uses the interface; tests give it a fake.
#pragma once

#include <rovuzo/platform/hid_device.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rovuzo::platform {

struct HidOpenResult {
	std::unique_ptr<HidDevice> device;
	int error = 0;      // the host's errno when the node could not be opened
	std::string reason; // why not, for the log ("permission denied", a descriptor fault)
};

class HidBackend {
public:
	virtual ~HidBackend() = default;

	// The hidraw nodes present now.
	virtual std::vector<HidNodeInfo> enumerate() = 0;

	// Hot-plug: the handlers run on the backend's monitor thread, so the
	// owner hops them to its own thread. Returns false when no monitor
	// could be set up (the devices present are still listed).
	using Added = std::function<void(const HidNodeInfo &)>;
	using Removed = std::function<void(const std::string &devnode)>;
	virtual bool startMonitor(Added added, Removed removed) = 0;
	// Stops and joins the monitor thread; no handler runs afterwards.
	virtual void stopMonitor() = 0;

	// Opens a node read-write, or read-only when writing is refused, reads
	// and parses its report descriptor. A descriptor the parser refuses
	// fails the open with the parser's reason.
	virtual HidOpenResult open(const HidNodeInfo &node) = 0;
};

// The backend on udev and hidraw.
std::unique_ptr<HidBackend> makeUdevHidBackend();

// Reads a hidraw node's report descriptor (HIDIOCGRDESCSIZE/HIDIOCGRDESC);
// 0 or the host's errno.
int readHidrawDescriptor(int fd, std::vector<std::uint8_t> &out);

// Opens an already opened node's device from its descriptor bytes: the
// shared last step of every backend's open. Takes the fd in every case.
HidOpenResult openHidDevice(int fd, bool readOnly, const HidNodeInfo &node, std::span<const std::uint8_t> descriptor,
	HidDevice::FeatureWriter featureWriter = {});

} // namespace rovuzo::platform
