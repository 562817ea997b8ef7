// Hook-switch learning: the remote watches the headsets present when learning
// starts and turns their next usable press, seen in an element value or a raw
// report, into a hook-switch binding.
#include <rovuzo/headset/usb_hid_remote.h>

#include "usb_hid_remote_support.h"

#include <cmath>

namespace rovuzo {

using namespace headset_detail;
using platform::HidElement;
using Trigger = HookSwitchBinding::Trigger;

namespace {

// Budget for one learning session: clearHookSwitchLearning sets the count back to zero, so a new
// session gets the full amount again.
constexpr std::int64_t learningTraceMaxEvents = 200;
// Decides only whether a repeated report gets a trace line; it has no say in whether the repeat
// teaches a binding.
constexpr double learningTraceRepeatWindow = 0.35;
// A report-callback binding is learnt only from identical reports that each
// follow a quiet second and come at uneven intervals: a headset's periodic
// status report never teaches one.
constexpr double learningQuietGap = 1.0;
// Relative to the longer of two neighbouring gaps. Gaps of 4.0 s and 4.3 s differ by 0.3 s against
// a limit of 0.43 s and count as periodic; 4.0 s and 6.0 s differ by 2.0 s against 0.6 s and do
// not.
constexpr double learningPeriodicTolerance = 0.1;
// Checked for raw reports only: nine differences reject the report, while five to eight teach a
// binding from the first four. The element-value path has no such limit and just keeps the first
// learningKeptDiffs.
constexpr std::size_t learningMaxDiffs = 8;
constexpr std::size_t learningKeptDiffs = 4;

// Formats at most the first 16 bytes, which bounds the length of a trace line whatever the report
// size.
std::string prefixText(const ReportBytes &bytes)
{
	std::string out;
	for (std::size_t i = 0; i < bytes.size() && i < 16; ++i)
		out += (i ? " " : "") + hexByteText(bytes[i]).substr(2);
	return out;
}

} // namespace

// Calling this while learning is already on drops the collected baselines and begins again.
// Without a started remote and a manager it leaves the present state untouched.
void USBHIDTelephonyRemoteControl::startHookSwitchLearning()
{
	if (!isStarted_ || !manager_) {
		log("Remote USB HID hook switch learn failed: not started");
		return;
	}
	clearHookSwitchLearning();
	// Devices are allowed by vendor and product id, so another unit of the same model qualifies
	// even when plugged in later. A model that is absent now stays out until learning is started
	// again.
	for (const auto &d : manager_->devices()) {
		if (const auto info = deviceInfo(d))
			hookSwitchLearningAllowedDevices_.insert(deviceKeyText(info->vendorId, info->productId));
	}
	// The flag must be up and the allowed set filled before the baselines are primed: priming
	// returns at once without the flag and skips devices outside the set.
	isLearningHookSwitch_ = true;
	updateDeviceMatching("hook-switch-learning-started");
	primeHookSwitchLearningBaselines();
	reconfigureInputReports("hook-switch-learning-started");
	log("Remote USB HID hook switch learn started allowed=" +
		std::to_string(hookSwitchLearningAllowedDevices_.size()) +
		" (tip: some headsets require pressing the button twice; if nothing happens while idle, try pressing "
		"during a call)");
}

void USBHIDTelephonyRemoteControl::stopHookSwitchLearning()
{
	if (!isLearningHookSwitch_)
		return;
	isLearningHookSwitch_ = false;
	// Must run before the clear below, which empties the report states printed here.
	if (diagnosticsEnabled_) {
		for (const auto &[key, state] : hookSwitchLearningReportState_)
			log("Remote USB HID hook switch learn summary device=" +
				deviceKeyText(key.vendorId, key.productId) + " dev=0x" +
				upperHex(key.deviceInstanceId) + " rid=" + std::to_string(key.reportId) +
				" callbacks=" + std::to_string(state.callbacks) +
				" baselineRepeats=" + std::to_string(state.baselineRepeats) +
				" bytes=" + std::to_string(state.baseline.size()));
	}
	clearHookSwitchLearning();
	updateDeviceMatching("hook-switch-learning-stopped");
	reconfigureInputReports("hook-switch-learning-stopped");
	log("Remote USB HID hook switch learn cancelled");
}

// Leaves isLearningHookSwitch_ alone: start, stop and finish each set the flag themselves around
// this call.
void USBHIDTelephonyRemoteControl::clearHookSwitchLearning()
{
	hookSwitchLearningAllowedDevices_.clear();
	hookSwitchLearningBaselines_.clear();
	hookSwitchLearningReportState_.clear();
	learningReportTraceLoggedEvents_ = 0;
}

// Stores what the button-like elements read at rest, so that the first changed value can already
// teach. An element without a readable value gets no entry; learnFromInputValue then captures one
// from its first non-boolean value.
void USBHIDTelephonyRemoteControl::primeHookSwitchLearningBaselines()
{
	if (!isLearningHookSwitch_ || !manager_)
		return;
	for (const auto &d : manager_->devices()) {
		const auto info = deviceInfo(d);
		if (!info ||
			!hookSwitchLearningAllowedDevices_.contains(deviceKeyText(info->vendorId, info->productId)))
			continue;
		for (const auto &e : d->descriptor().elements) {
			if (!isInputButtonLike(e.type))
				continue;
			auto value = d->currentBytes(e);
			if (!value || value->empty())
				continue;
			hookSwitchLearningBaselines_[ElementKey{info->instanceId, info->vendorId, info->productId,
				e.usagePage, e.usage, e.reportId, e.cookie}] = std::move(*value);
		}
	}
	if (!hookSwitchLearningBaselines_.empty())
		log("Remote USB HID hook switch learn primed baselines=" +
			std::to_string(hookSwitchLearningBaselines_.size()));
}

// A missing baseline or one of another size counts as "does not differ". A boolean 0 therefore
// teaches only when the stored bytes prove a change, such as an element primed as 01 that now
// reads 00.
bool USBHIDTelephonyRemoteControl::learningBaselineDiffers(const ElementKey &key, const ReportBytes &bytes) const
{
	const auto it = hookSwitchLearningBaselines_.find(key);
	return it != hookSwitchLearningBaselines_.end() && it->second.size() == bytes.size() && it->second != bytes;
}

// A true result spends one unit of the trace budget, so callers test their other conditions first
// and ask here last.
bool USBHIDTelephonyRemoteControl::learningTraceAllowed()
{
	if (!diagnosticsEnabled_ || learningReportTraceLoggedEvents_ >= learningTraceMaxEvents)
		return false;
	++learningReportTraceLoggedEvents_;
	return true;
}

// Learning is switched off and cleared before the event goes out, so a handler that starts a new
// session does not have it wiped afterwards. The clear destroys the report states, so callers must
// not use a reference into them after this call.
void USBHIDTelephonyRemoteControl::finishHookSwitchLearning(
	const HookSwitchBinding &binding, const std::optional<DeviceInfo> &info, const std::string &line)
{
	isLearningHookSwitch_ = false;
	clearHookSwitchLearning();
	updateDeviceMatching("hook-switch-learning-completed");
	reconfigureInputReports("hook-switch-learning-completed");
	emit(RemoteHookSwitchLearnedEvent{binding, info});
	log(line);
}

// Keeps one state per device instance and report id. The first report becomes the baseline; a
// later different one teaches byte differences, and a later identical one can teach a plain report
// callback.
void USBHIDTelephonyRemoteControl::learnFromInputReport(
	const DeviceInfo &info, std::int64_t reportId, const ReportBytes &bytes)
{
	if (!isLearningHookSwitch_ || bytes.empty())
		return;
	const double t = now();
	const ReportBytes payload = RemoteHookReportPayloadNormalizer::normalize(reportId, std::nullopt, bytes);
	if (payload.empty())
		return;
	const std::string where = info.logLabel() + " dev=0x" + upperHex(info.instanceId) +
				  " rid=" + std::to_string(reportId) + " bytes=" + std::to_string(payload.size());
	const LearningReportKey key{info.instanceId, info.vendorId, info.productId, reportId};
	const auto it = hookSwitchLearningReportState_.find(key);
	if (it == hookSwitchLearningReportState_.end()) {
		// No gap is stored yet, so the second identical report cannot teach: it has no earlier
		// spacing to be compared with.
		hookSwitchLearningReportState_[key] = LearningReportState{payload, 1, 1, payload, t, std::nullopt};
		std::string line = "Remote USB HID hook switch learn baseline captured (report) device=" + where;
		if (learningTraceAllowed())
			line += " prefix=" + prefixText(payload);
		log(line);
		return;
	}
	LearningReportState &state = it->second;
	++state.callbacks;
	const double gap = t - state.lastAt;
	// Read before lastGap is overwritten; otherwise the gap would be compared with itself and
	// every repeat would look periodic.
	const std::optional<double> previousGap = state.lastGap;
	state.lastGap = gap;
	state.lastBytes = payload;
	state.lastAt = t;
	HookSwitchBinding binding;
	binding.vendorId = info.vendorId;
	binding.productId = info.productId;
	binding.usagePage = telephonyPage;
	binding.usage = hookSwitchUsage;
	// Id 0 is what a device without numbered reports delivers. It stays unset in the binding, and
	// a callback binding without an id accepts whichever id arrives.
	if (reportId != 0)
		binding.reportId = reportId;

	if (payload == state.baseline) {
		++state.baselineRepeats;
		if (gap <= learningTraceRepeatWindow && learningTraceAllowed())
			log("Remote USB HID hook switch learn trace (report) repeat delta=" + fixed(gap, 3) +
				"s device=" + where);
		// The two counts are equal only while no differing report has come. After one has, this
		// stream can teach byte differences but no longer a report callback.
		if (state.callbacks != state.baselineRepeats || state.callbacks < 2)
			return;
		// Identical reports teach only when they look like presses: a quiet
		// gap before this one and not the same spacing as before.
		const bool quiet = gap >= learningQuietGap;
		// Identical reports at 0, 5 and 12 s teach on the third: gaps 5 and 7 differ by 2 s, above
		// the limit of 0.7 s. At 0, 5 and 10 s the gaps are equal and the third is ignored as
		// periodic.
		const bool periodic = previousGap && std::abs(gap - *previousGap) <=
							     learningPeriodicTolerance * std::max(gap, *previousGap);
		if (!quiet || !previousGap || periodic) {
			log("Remote USB HID hook switch learn ignored (report-callback): " +
				std::string(!quiet         ? "no quiet gap"
					    : !previousGap ? "press again"
							   : "periodic") +
				" delta=" + fixed(gap, 3) + "s device=" + where);
			return;
		}
		binding.trigger = Trigger::reportCallback;
		finishHookSwitchLearning(binding, info,
			"Remote USB HID hook switch learned (report-callback) device=" + info.logLabel() + " " +
				binding.summary() + " rid=" + std::to_string(reportId) +
				" bytes=" + std::to_string(payload.size()));
		return;
	}
	const auto diffs = hookSwitchByteDiffs(state.baseline, payload);
	if (diffs.empty())
		return;
	// The baseline must have been seen twice, as the first report may itself have been a press.
	// For reports A, B, A, B the first B is ignored, the second A confirms the baseline and the
	// second B teaches.
	if (state.baselineRepeats < 2) {
		log("Remote USB HID hook switch learn ignored (report): baseline not stable repeats=" +
			std::to_string(state.baselineRepeats) + " delta=" + fixed(gap, 3) + "s device=" + where);
		return;
	}
	if (diffs.size() > learningMaxDiffs) {
		log("Remote USB HID hook switch learn ignored (report): too many diffs diffBytes=" +
			std::to_string(diffs.size()) + " device=" + where);
		return;
	}
	binding.byteDiffs.assign(
		diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(std::min(diffs.size(), learningKeptDiffs)));
	binding.trigger = Trigger::reportDiff;
	finishHookSwitchLearning(binding, info,
		"Remote USB HID hook switch learned (report) device=" + info.logLabel() + " " + binding.summary() +
			" rid=" + std::to_string(reportId) + " bytes=" + std::to_string(payload.size()));
}

// Returns true when the value taught a binding or was recognised and set aside (phone mute,
// unchanged boolean). It returns false when the value was ignored or merely kept as a baseline.
bool USBHIDTelephonyRemoteControl::learnFromInputValue(const HidDeviceRef &device, const HidElement &element,
	const ElementKey &key, const std::optional<DeviceInfo> &info, std::int64_t value, const ReportBytes &bytes)
{
	(void)device;
	auto ignoredLine = [&] {
		if (info && (value != 0 || !bytes.empty()))
			log("Remote USB HID hook switch learn ignored device=" + info->logLabel() +
				" elementType=" + std::to_string(static_cast<int>(element.type)) +
				" page=" + std::to_string(element.usagePage) +
				" usage=" + std::to_string(element.usage) + " rid=" + std::to_string(element.reportId) +
				" cookie=" + std::to_string(element.cookie) + " int=" + std::to_string(value) +
				" bytes=" + std::to_string(bytes.size()));
	};
	if (!isInputButtonLike(element.type) || !info) {
		ignoredLine();
		return false;
	}
	const std::string bytesText = " bytes=" + std::to_string(bytes.size());
	// Tested before a binding is built, so that pressing mute during learning cannot make the mute
	// button the hook switch.
	if (element.usagePage == telephonyPage && element.usage == phoneMuteUsage) {
		log("Remote USB HID hook switch learn ignored: phone-mute element device=" + info->logLabel() + " " +
			key.label() + " int=" + std::to_string(value) + bytesText);
		return true;
	}
	HookSwitchBinding binding;
	binding.vendorId = info->vendorId;
	binding.productId = info->productId;
	binding.usagePage = element.usagePage;
	binding.usage = element.usage;
	binding.reportId = element.reportId;
	// A 1 teaches at once, with no baseline needed. A 0 teaches only as the release of a button
	// that was down when the baselines were primed.
	if (isBooleanElement(element) && (value == 0 || value == 1)) {
		if (value == 0 && !learningBaselineDiffers(key, bytes)) {
			log("Remote USB HID hook switch learn ignored: unchanged boolean device=" + info->logLabel() +
				" " + key.label() + " int=0" + bytesText);
			return true;
		}
		binding.trigger = Trigger::elementValue;
		finishHookSwitchLearning(binding, info,
			"Remote USB HID hook switch learned (bool) device=" + info->logLabel() + " " +
				binding.summary() + " int=" + std::to_string(value));
		return true;
	}
	if (bytes.empty()) {
		ignoredLine();
		return false;
	}
	const auto it = hookSwitchLearningBaselines_.find(key);
	if (it != hookSwitchLearningBaselines_.end() && it->second.size() == bytes.size()) {
		const auto diffs = hookSwitchByteDiffs(it->second, bytes);
		if (!diffs.empty()) {
			binding.byteDiffs.assign(diffs.begin(),
				diffs.begin() + static_cast<std::ptrdiff_t>(std::min(diffs.size(), learningKeptDiffs)));
			binding.trigger = Trigger::reportDiff;
			finishHookSwitchLearning(binding, info,
				"Remote USB HID hook switch learned (report) device=" + info->logLabel() + " " +
					binding.summary() + bytesText);
			return true;
		}
		log("Remote USB HID hook switch learn ignored (no-diff) device=" + info->logLabel() + " " +
			key.label() + bytesText);
		ignoredLine();
		return false;
	}
	// With no baseline of this size there is nothing to compare, so this value becomes the
	// reference and replaces an old one of another length. The next different value of the same
	// size can then teach.
	hookSwitchLearningBaselines_[key] = bytes;
	log("Remote USB HID hook switch learn baseline captured device=" + info->logLabel() + " " + key.label() +
		bytesText);
	ignoredLine();
	return false;
}

} // namespace rovuzo
