// From a hook-switch binding to the HID elements of the devices present: the
// report profile a binding may use, and priming the report baselines of the
// elements a binding names.
#pragma once

#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/raw_report.h>
#include <rovuzo/hid/report_bytes.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The profile the raw report path may use for the binding: the classifier's
// verdict on its device, element, report id, whether it is a report-diff
// binding (by its effective trigger) and its byte diffs as watches.
RemoteHookReportProfile reportProfile(const HookSwitchBinding &binding);

// What the USB HID remote knows of one device.
struct HIDDeviceInfo {
	std::int64_t vendorId = 0;
	std::int64_t productId = 0;
	std::string product = "Unknown";
	std::optional<std::string> transport;
	std::optional<std::int64_t> locationId;
	std::uint64_t instanceId = 0; // the device's identity while it lives

	// "vendor:product product-name", then " [transport]" when there is one.
	std::string logLabel() const;
	bool operator==(const HIDDeviceInfo &) const = default;
};

// One element of a device, as the HID manager describes it.
struct HIDElementInfo {
	std::int64_t type = 0;
	std::int64_t usagePage = 0;
	std::int64_t usage = 0;
	std::int64_t reportId = 0;
	std::int64_t reportSize = 0; // bits
	std::int64_t reportCount = 0;
	std::int64_t logicalMin = 0;
	std::int64_t logicalMax = 0;
	std::int64_t cookie = 0;
};

// One element of one device instance.
struct HIDElementKey {
	std::uint64_t deviceInstanceId = 0;
	std::int64_t vendorId = 0;
	std::int64_t productId = 0;
	std::int64_t usagePage = 0;
	std::int64_t usage = 0;
	std::int64_t reportId = 0;
	std::int64_t cookie = 0;

	// "dev=0x1F vid=4660 pid=22136 page=0xFF00 usage=0x1 rid=2 cookie=7"
	std::string label() const;
	auto operator<=>(const HIDElementKey &) const = default;
};

// A device the HID manager has.
class HIDDevice {
public:
	virtual ~HIDDevice() = default;
	// None when the device cannot be described.
	virtual std::optional<HIDDeviceInfo> deviceInfo() const = 0;
	// The elements with this usage page and usage; none when the device
	// returns no list.
	virtual std::optional<std::vector<HIDElementInfo>> elements(
		std::int64_t usagePage, std::int64_t usage) const = 0;
	// The element's current value bytes; none when the read fails.
	virtual std::optional<ReportBytes> currentValue(const HIDElementInfo &element) const = 0;
};

// The report baselines the raw report path compares against.
struct HookSwitchReportBaselines {
	std::map<HIDElementKey, ReportBytes> hookSwitchReportBaselineByElement;
	std::map<HIDElementKey, ReportBytes> hookSwitchReportLastBytesByElement;
};

// For every device of `devices` (none: the remote has no HID manager, and
// nothing happens) that matches the binding's vendor and product, logs the
// elements with the binding's usage page and usage (the first six in
// detail) and primes each readable element's baseline and last bytes with
// its current value. Disabled devices are not excluded here.
void resolveBindingElements(const HookSwitchBinding &binding,
	const std::vector<std::shared_ptr<const HIDDevice>> *devices, HookSwitchReportBaselines &baselines,
	const std::function<void(const std::string &)> &log);

} // namespace rovuzo
