// The discovery trace: while a call exists, the element values of the
// headsets of interest are logged, numbered and with what changed.
#include <rovuzo/headset/usb_hid_remote.h>

#include "usb_hid_remote_support.h"

namespace rovuzo {

using namespace headset_detail;

namespace {

// Caps the bytes that are spelled out, not the count: ten changed bytes give changed=10 followed
// by the first eight.
constexpr std::size_t listedDifferences = 8;

// Cuts the first two characters off hexByteText, as the caller writes its own 0x before each
// value.
std::string twoDigits(std::uint8_t b)
{
	return hexByteText(b).substr(2);
}

} // namespace

// Starts from an empty state on each call, so enabling again also resets the sequence number, the
// deadline and the remembered values.
void USBHIDTelephonyRemoteControl::configureDiscoveryTrace(bool enabled, const std::set<std::string> &allowedDeviceKeys,
	const std::string &context, const HIDDiscoveryTraceSettings &settings)
{
	discoveryTrace_ = {};
	if (enabled) {
		discoveryTrace_.enabled = true;
		discoveryTrace_.allowedDeviceKeys = allowedDeviceKeys;
		discoveryTrace_.context = context;
		discoveryTrace_.includeTelephonyEvents = settings.includeTelephonyEvents;
		discoveryTrace_.includeDuplicates = settings.includeDuplicateDiagnostics;
		discoveryTrace_.includeUnchangedReports = settings.includeUnchangedReports;
		discoveryTrace_.maxEvents = settings.maxEventsPerCall;
		// Without a duration expiresAt stays unset and the trace has no deadline; 1500 ms puts it
		// 1.5 s from now.
		if (settings.durationMs)
			discoveryTrace_.expiresAt = now() + static_cast<double>(*settings.durationMs) / 1000.0;
	}
	const auto &t = discoveryTrace_;
	std::optional<std::int64_t> durationMs = enabled ? settings.durationMs : std::nullopt;
	log("Remote USB HID discovery trace enabled=" + boolText(t.enabled) + " context=" + context +
		" allowed=" + std::to_string(t.allowedDeviceKeys.size()) +
		" telephony=" + boolText(t.includeTelephonyEvents) + " dup=" + boolText(t.includeDuplicates) +
		" unchanged=" + boolText(t.includeUnchangedReports) + " max=" + std::to_string(t.maxEvents) +
		" durationMs=" + (durationMs ? std::to_string(*durationMs) : std::string("nil")));
}

// A value has to pass the filters before it is counted, so one that is filtered out takes no
// sequence number and leaves the remembered value as it was. The deadline and the event limit are
// tested when a value of an allowed device arrives, so the line that tells of the end can come
// later than the deadline.
void USBHIDTelephonyRemoteControl::traceDiscoveryElementValue(const platform::HidElement &element,
	const ElementKey &key, const std::optional<DeviceInfo> &info, const std::string &deviceKey, std::int64_t value,
	const ReportBytes &bytes)
{
	auto &t = discoveryTrace_;
	if (!t.enabled || !t.allowedDeviceKeys.contains(deviceKey))
		return;
	if (t.expiresAt && now() >= *t.expiresAt) {
		// Copied first, because the reset clears the context that the log line still names.
		const std::string context = t.context;
		t = {};
		log("Remote USB HID discovery trace disabled reason=expired context=" + context);
		return;
	}
	if (!isInputButtonLike(element.type))
		return;
	const bool telephonyElement = element.usagePage == telephonyPage &&
				      (element.usage == hookSwitchUsage || element.usage == phoneMuteUsage);
	if (telephonyElement && !t.includeTelephonyEvents)
		return;
	// Tested before the comparison: with a limit of 3, the next value to get here after three
	// logged ones ends the trace, even an unchanged one.
	if (t.loggedEvents >= t.maxEvents) {
		const std::string context = t.context;
		t = {};
		log("Remote USB HID discovery trace disabled reason=max-events context=" + context);
		return;
	}
	std::string change;
	if (!bytes.empty()) {
		// A copy, since the map entry is overwritten before the two reports are compared byte by
		// byte.
		std::optional<ReportBytes> previous;
		if (const auto it = t.lastBytesByElement.find(key); it != t.lastBytesByElement.end())
			previous = it->second;
		if (!HIDDiscoveryTracePolicy::logsReport(previous, bytes, t.includeUnchangedReports))
			return;
		t.lastBytesByElement[key] = bytes;
		if (!previous) {
			change = "changed=initial bytes=" + std::to_string(bytes.size());
		} else if (previous->size() != bytes.size()) {
			change = "changed=size " + std::to_string(previous->size()) + "->" +
				 std::to_string(bytes.size());
		} else {
			std::size_t count = 0;
			std::string listed;
			// The sizes are equal here, so one index fits both reports. Going from 00 10 to 00 12
			// gives "changed=1 1:0x10->0x12".
			for (std::size_t i = 0; i < bytes.size(); ++i) {
				if ((*previous)[i] == bytes[i])
					continue;
				if (count++ < listedDifferences)
					listed += " " + std::to_string(i) + ":0x" + twoDigits((*previous)[i]) + "->0x" +
						  twoDigits(bytes[i]);
			}
			change = "changed=" + std::to_string(count) + listed;
		}
	} else {
		// Values without bytes are compared as integers, in a map of their own. With unchanged
		// reports included, an equal value is logged as well.
		const auto it = t.lastIntByElement.find(key);
		if (it != t.lastIntByElement.end() && !t.includeUnchangedReports && it->second == value)
			return;
		change = it == t.lastIntByElement.end() ? "changed=initial" : "changed=int";
		t.lastIntByElement[key] = value;
	}
	++t.loggedEvents;
	log("Remote USB HID discovery trace " + t.context + " seq=" + std::to_string(t.loggedEvents) +
		" device=" + labelOr(info) + " type=" + std::to_string(static_cast<int>(element.type)) + " page=0x" +
		upperHex(element.usagePage) + " usage=0x" + upperHex(element.usage) +
		" rid=" + std::to_string(element.reportId) + " cookie=" + std::to_string(element.cookie) + " int=" +
		std::to_string(value) + " bytes=" + std::to_string(bytes.size()) + " " + change + " " + key.label());
}

} // namespace rovuzo
