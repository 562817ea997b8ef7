// HID devices on hidraw: the description udev gives of a node, and one opened
// node with its parsed report descriptor, a reader thread, the last input
// report of each report id and output/feature writes built from a shadow copy
// of each report.
//
// Threads: the reader thread only reads and stamps reports (CLOCK_MONOTONIC)
// and hands them to the report handler; everything else (taking a report into
// the cache, reading values, writing) belongs to the owner's thread. No
// GET_REPORT is ever sent: values come from the last input report seen.
#pragma once

#include <rovuzo/platform/hid_report_descriptor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo::platform {

// One hidraw node as udev describes it.
struct HidNodeInfo {
	std::string devnode; // "/dev/hidraw3"
	std::string syspath; // the node's sysfs path
	std::int64_t vendorId = 0;
	std::int64_t productId = 0;
	std::string product = "Unknown";
	std::optional<std::string> transport;   // "USB", "Bluetooth", "I2C", "Virtual"
	std::optional<std::int64_t> locationId; // same for every interface of one USB device
	std::optional<int> interfaceNumber;
	// The report descriptor as sysfs shows it (readable without opening the
	// node); empty when it could not be read.
	std::vector<std::uint8_t> reportDescriptor;

	bool operator==(const HidNodeInfo &) const = default;
};

// Parts of udev's description, kept pure for tests.
struct HidId {
	std::uint32_t bus = 0;
	std::int64_t vendorId = 0;
	std::int64_t productId = 0;
};
// "0003:00001395:0000018E" (HID_ID); none when malformed.
std::optional<HidId> parseHidId(const std::string &text);
// "USB" for bus 3, "Bluetooth" 5, "I2C" 0x18, "Virtual" 6; none otherwise.
std::optional<std::string> hidTransportName(std::uint32_t bus);
// The interface number at the end of HID_PHYS ("usb-0000:00:14.0-2.3/input1").
std::optional<int> hidInterfaceFromPhys(const std::string &phys);
// A USB device's location: the bus number in the top byte, then one nibble per
// hub port from the root (at most six; a port above 15 counts as 15). From
// the usb_device's "busnum" and "devpath" ("2.3"); none when malformed.
std::optional<std::int64_t> usbLocationId(const std::string &busnum, const std::string &devpath);

enum class HidWriteResult {
	ok,
	notSupported, // the node was opened read-only
	badArgument,  // no such output/feature element or a value of the wrong size
	noDevice,     // the node is gone
	failed,       // any other refusal
};
const char *hidWriteResultName(HidWriteResult result);

// An element value that an input report changed.
struct HidValueChange {
	const HidElement *element = nullptr;
	std::int64_t integer = 0;
	std::vector<std::uint8_t> bytes;
};

// Monotonic seconds (CLOCK_MONOTONIC).
double hidMonotonicSeconds();

class HidDevice {
public:
	// Called on the reader thread for each report read, with its monotonic
	// time stamp.
	using ReportHandler = std::function<void(std::vector<std::uint8_t> report, double at)>;
	// Called on the reader thread once when reading ends for good (the node
	// went away or failed), with the host's errno.
	using EndHandler = std::function<void(int error)>;
	// Sends a feature report (id byte first); 0 or the host's errno.
	using FeatureWriter = std::function<int(int fd, std::span<const std::uint8_t> report)>;

	// Takes ownership of an open node. `featureWriter` defaults to
	// HIDIOCSFEATURE.
	HidDevice(int fd, bool readOnly, HidNodeInfo info, HidReportDescriptor descriptor,
		FeatureWriter featureWriter = {});
	~HidDevice(); // stops and joins the reader thread, closes the node
	HidDevice(const HidDevice &) = delete;
	HidDevice &operator=(const HidDevice &) = delete;

	// Process-wide, one per open: a re-plugged headset is a new device.
	std::uint64_t id() const { return id_; }
	const HidNodeInfo &info() const { return info_; }
	const HidReportDescriptor &descriptor() const { return descriptor_; }
	bool isReadOnly() const { return readOnly_; }

	// Starts the reader thread (once; later calls do nothing).
	void startReading(ReportHandler onReport, EndHandler onEnd);
	// Stops and joins the reader thread: no handler runs once this returns.
	// Reading does not start again.
	void stopReading();

	// Takes a report read from the node into the cache of its report id and
	// returns the input elements whose value it changed (relative elements
	// whenever they are not 0), in descriptor order; before the first report
	// of an id every value counts as 0. A short report reads as if padded
	// with zero bytes. A report of an unknown id changes nothing.
	std::vector<HidValueChange> takeInputReport(std::span<const std::uint8_t> report);

	// The element's current bytes: input elements from the last input report
	// of their id, output and feature elements from the shadow of their
	// report. None for an input element whose report has not been seen.
	std::optional<std::vector<std::uint8_t>> currentBytes(const HidElement &element) const;

	// Writes one output or feature element: the whole report is built from
	// its shadow with the element's new value and sent; the shadow keeps the
	// new value only when the write succeeded.
	HidWriteResult writeElementInteger(const HidElement &element, std::int64_t value);
	HidWriteResult writeElementBytes(const HidElement &element, std::span<const std::uint8_t> bytes);

	// The host's errno of the last failed write (0 when none failed).
	int lastWriteError() const { return lastWriteError_; }

private:
	HidWriteResult send(const HidElement &element, const std::function<bool(std::span<std::uint8_t>)> &apply);
	void readLoop(ReportHandler onReport, EndHandler onEnd);

	const std::uint64_t id_;
	int fd_;
	int wakeFd_;
	const bool readOnly_;
	const HidNodeInfo info_;
	const HidReportDescriptor descriptor_;
	FeatureWriter featureWriter_;
	std::map<std::uint8_t, std::vector<std::uint8_t>> inputCache_; // payloads
	std::map<std::pair<int, std::uint8_t>, std::vector<std::uint8_t>> shadow_;
	int lastWriteError_ = 0;
	std::atomic<bool> stopping_{false};
	std::thread reader_;
};

} // namespace rovuzo::platform
