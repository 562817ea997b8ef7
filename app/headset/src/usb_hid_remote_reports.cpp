// The USB HID remote's raw input reports: the report path and its
// suppression windows, report baselines, the report-diff evaluation with its
// repeats, report-callback decisions and the vendor (EPOS) reports.
#include <rovuzo/headset/usb_hid_remote.h>

#include "usb_hid_remote_support.h"

#include <algorithm>
#include <set>

namespace rovuzo {

using namespace headset_detail;
using platform::HidElement;
using Trigger = HookSwitchBinding::Trigger;

namespace {

// A report callback waits this long before it acts, so that a mute suppression, a change of call
// or a removed device can still stop it.
constexpr double reportCallbackDelay = 0.12;
// An unvalidated report callback counts only after this long without a
// matching report: periodic status reports never act.
constexpr double reportCallbackQuietGap = 1.0;
// Identical reports closer together than this count as one press delivered more than once, even
// with the off-hook indicator on.
constexpr double fastRepeatWindow = 0.05;
constexpr double fastRepeatSummarySpacing = 0.5;
// Upper end of the spacing that reads as a deliberate repeat. An identical report after 0.03 s is
// dropped, after 0.15 s it may toggle, and after 0.4 s it may toggle only if the off-hook
// indicator is on.
constexpr double repeatPressDelta = 0.25;
constexpr double baselineSettleDelay = 0.5;
// Counted from the first candidate. Reports arriving more often than baselineSettleDelay restart
// the settle timer each time, and without this limit no baseline would ever be adopted.
constexpr double baselineMaxWait = 5.0;
// Counted without the report-id byte: 107 bytes are also taken when the first is the id 1, which
// is then cut off.
constexpr std::size_t eposPayloadLength = 106;
constexpr std::size_t eposMuteIndex = 10;

std::chrono::nanoseconds seconds(double s)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Also true for an empty report, so the baseline code refuses empty candidates by the same test.
bool allZero(const ReportBytes &bytes)
{
	return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string deltaText(std::optional<double> delta)
{
	return delta ? fixed(*delta, 3) : std::string("nil");
}

} // namespace

// Moves a monotonic time stamp onto the scale that starts at epoch_: with the epoch at 100.0 s, a
// stamp of 103.5 s becomes 3.5 s.
double USBHIDTelephonyRemoteControl::reportTime(double monotonicSeconds) const
{
	return monotonicSeconds - std::chrono::duration<double>(epoch_.time_since_epoch()).count();
}

bool USBHIDTelephonyRemoteControl::traceDiagnosticsEnabled() const
{
	return discoveryTrace_.enabled && discoveryTrace_.includeDuplicates;
}

// This drops the registered interfaces too. They have to be registered again, by
// primeReportBaselines or reportBindingElement, before a group of three can be complete. Adopted
// baselines and pending decisions are not touched here.
void USBHIDTelephonyRemoteControl::resetReportPolicies()
{
	synchronizedReportFrames_.reset();
	rawEPOSReports_.reset();
	eposMuteRepeats_.reset();
	eposCallStates_.reset();
	eposButtonOnHooks_.reset();
	reportInputCapabilities_.removeAll();
}

// ---- raw input-report path

void USBHIDTelephonyRemoteControl::handleRawReport(
	const HidDeviceRef &device, const std::vector<std::uint8_t> &report, double at)
{
	if (!device || report.empty())
		return;
	// Stands before the registration check, so a device waiting for its first report gets its
	// off-hook state rewritten even if its reports are not otherwise handled.
	if (offHookAwaitingReport_.contains(device->id()) && !isDisabled(device))
		if (const auto info = deviceInfo(device))
			rewriteOffHookAfterFirstReport(device, *info);
	if (!inputReportRegistrations_.contains(device->id()))
		return;
	// For numbered reports the first byte is the id. It is read but left in the report, so the
	// code further down has to strip it.
	const std::int64_t callbackReportId = device->descriptor().numbered ? report.front() : 0;
	// A time stamp is never later than its delivery (the two clocks' readings
	// round differently).
	handleInputReport(device, callbackReportId, report, std::min(reportTime(at), now()));
}

void USBHIDTelephonyRemoteControl::handleInputReport(
	const HidDeviceRef &device, std::int64_t callbackReportId, const ReportBytes &bytes, double timestamp)
{
	if (!device || isDisabled(device))
		return;
	const auto info = deviceInfo(device);
	if (!info)
		return;
	setActiveDevice(device, info);
	// Learning does not use the report up: existing bindings still see it below.
	if (isLearningHookSwitch_ &&
		hookSwitchLearningAllowedDevices_.contains(deviceKeyText(info->vendorId, info->productId)))
		learnFromInputReport(*info, callbackReportId, bytes);

	// Copies: an event handler may replace the bindings.
	std::vector<HookSwitchBinding> callbackBindings, diffBindings;
	for (const auto &b : hookSwitchBindings_) {
		if (b.vendorId != info->vendorId || b.productId != info->productId)
			continue;
		// The stored trigger is tested first and the effective one second, so a binding lands in
		// at most one list and acts once per report.
		if (b.trigger == Trigger::reportCallback)
			callbackBindings.push_back(b);
		else if (b.effectiveTrigger() == Trigger::reportDiff)
			diffBindings.push_back(b);
	}
	for (const auto &b : callbackBindings) {
		if (reportProfile(b) == RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint) {
			diagnostics(
				"Remote USB HID EPOS callback binding ignored: protected endpoint requires canonical "
				"synchronized profile " +
				b.summary());
			continue;
		}
		// A binding without an id matches every report of its device. If the callback gives no id,
		// the first byte stands in for it: a binding for id 5 matches the bytes 05 01.
		bool matches = true;
		if (b.reportId) {
			if (callbackReportId != 0)
				matches = *b.reportId == callbackReportId;
			else
				matches = !bytes.empty() && bytes.front() == clampedByte(*b.reportId);
		}
		if (matches)
			handleReportCallbackHook(b, callbackReportId, bytes, info);
	}
	for (const auto &b : diffBindings)
		evaluateReportDiffBinding(device, *info, b, callbackReportId, bytes, timestamp);
}

// Brings a raw report into the form of the stored baseline, by stripping the id and choosing
// between the report and the element's current value, and passes it to evaluateHookSwitchReport.
// The synchronized profile leaves early with a strict shape check instead.
void USBHIDTelephonyRemoteControl::evaluateReportDiffBinding(const HidDeviceRef &device, const DeviceInfo &info,
	const HookSwitchBinding &binding, std::int64_t callbackReportId, const ReportBytes &bytes, double timestamp)
{
	if (binding.vendorId == shokzVendor && binding.productId == shokzProduct) {
		diagnostics("Remote USB HID Shokz report-diff binding ignored: protected endpoint requires validated "
			    "callback profile " +
			    binding.summary());
		return;
	}
	const auto profile = reportProfile(binding);
	if (profile == RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint) {
		diagnostics("Remote USB HID EPOS report binding ignored: protected endpoint requires canonical "
			    "synchronized profile " +
			    binding.summary());
		return;
	}
	if (binding.reportId && callbackReportId != 0 && *binding.reportId != callbackReportId)
		return;
	const auto element = reportBindingElement(device, info, binding);
	// The key must be built from the same fields as in primeReportBaselines, or a primed baseline
	// would not be found. If no element matches, cookie 0 and the arriving report id still give a
	// stable key.
	const ElementKey key = element ? element->key
				       : ElementKey{info.instanceId, info.vendorId, info.productId, binding.usagePage,
						 binding.usage, binding.reportId.value_or(callbackReportId), 0};

	if (profile == RemoteHookReportProfile::synchronizedEPOSImpact) {
		std::optional<ReportBytes> payload;
		if (callbackReportId == 1) {
			if (bytes.size() == eposPayloadLength)
				payload = bytes;
			else if (bytes.size() == eposPayloadLength + 1 && bytes.front() == 1)
				payload = ReportBytes(bytes.begin() + 1, bytes.end());
		}
		if (!payload) {
			log("Remote USB HID EPOS raw report ignored: invalid shape reportId=" +
				std::to_string(callbackReportId) + " bytes=" + std::to_string(bytes.size()));
			return;
		}
		// The time stamp switches on the arrival gate and the group logic in
		// evaluateHookSwitchReport. The general path below passes none.
		evaluateHookSwitchReport(binding, key, *payload, info, 0, timestamp);
		return;
	}

	const auto &baselines = baselines_.hookSwitchReportBaselineByElement;
	// A copy, because the map entry may be erased in step 5 while its size is still needed for the
	// log line.
	std::optional<ReportBytes> baseline;
	if (const auto it = baselines.find(key); it != baselines.end() && !it->second.empty())
		baseline = it->second;
	std::optional<ReportBytes> lastBytes;
	if (const auto it = baselines_.hookSwitchReportLastBytesByElement.find(key);
		it != baselines_.hookSwitchReportLastBytesByElement.end())
		lastBytes = it->second;

	// 1. the report-id prefix, stripped once
	ReportBytes report = bytes;
	// Remembers that the id is gone, so step 5 does not cut a data byte that happens to equal it.
	// With id 1 and no baseline, 01 01 40 becomes 01 40 and must not shrink further to 40.
	bool stripped = false;
	auto strip = [&] {
		report.erase(report.begin());
		stripped = true;
	};
	// With a baseline the length decides: a report one byte longer carries a prefix. Without one
	// the first byte must equal the id, and at least two bytes must be there so that a payload
	// remains.
	if (baseline) {
		if (report.size() == baseline->size() + 1) {
			if (callbackReportId != 0)
				strip();
			else if (binding.reportId && report.front() == clampedByte(*binding.reportId))
				strip();
		}
	} else if (report.size() >= 2) {
		if (callbackReportId != 0 && report.front() == clampedByte(callbackReportId))
			strip();
		else if (callbackReportId == 0 && binding.reportId && report.front() == clampedByte(*binding.reportId))
			strip();
	}

	// 2. the element's current value
	std::optional<ReportBytes> value;
	std::int64_t integer = 0;
	if (element) {
		if (auto v = device->currentBytes(*element->element); v && !v->empty()) {
			integer = valueInteger(*element->element, *v);
			value = std::move(*v);
		}
	}

	// 3. the payload
	bool chooseValue = false;
	// The report is preferred. The element's value replaces it when the report is empty, when only
	// the value has the baseline's size, or when the report equals the last payload while the
	// value has moved on. For example, if the last payload and the report are both 02 00 and the
	// value reads 03 00, the value is used.
	if (!value)
		chooseValue = false;
	else if (report.empty())
		chooseValue = true;
	else if (report.size() != value->size())
		chooseValue = baseline && value->size() == baseline->size();
	else
		chooseValue = lastBytes && *lastBytes == report && report != *value;
	ReportBytes payload = chooseValue ? *value : report;
	const bool payloadIsStrippedReport = !chooseValue && stripped;

	// 4. divergence trace
	if (value && payload.size() == report.size() && report != *value && traceDiagnosticsEnabled())
		log("Remote USB HID input report/value diverged device=" + info.logLabel() + " reportId=" +
			std::to_string(callbackReportId) + " chosen=" + (chooseValue ? "value" : "report") +
			" reportBytes=" + std::to_string(report.size()) +
			" valueBytes=" + std::to_string(value->size()) + " dev=0x" + upperHex(info.instanceId));

	// 5. baseline size
	if (baseline) {
		if (payload.size() == baseline->size() + 1 && callbackReportId != 0)
			payload.erase(payload.begin());
		// A payload of another size cannot be compared byte by byte. With the baseline gone,
		// evaluateHookSwitchReport treats this payload as the first candidate for a new one, so it
		// causes no hook action.
		if (payload.size() != baseline->size()) {
			baselines_.hookSwitchReportBaselineByElement.erase(key);
			baselines_.hookSwitchReportLastBytesByElement.erase(key);
			clearElementHookState(key);
			log("Remote USB HID input report baseline cleared: size mismatch device=" + info.logLabel() +
				" " + binding.summary() + " reportId=" + std::to_string(callbackReportId) +
				" len=" + std::to_string(payload.size()) +
				" expected=" + std::to_string(baseline->size()) + " " + key.label());
		}
	} else if (!payloadIsStrippedReport && payload.size() > 1 && callbackReportId != 0 &&
		   payload.front() == clampedByte(callbackReportId)) {
		// A payload whose prefix went in step 1 keeps its first byte.
		payload.erase(payload.begin());
	}
	evaluateHookSwitchReport(binding, key, payload, info, integer, std::nullopt);
}

// Returns the first button-like element that fits the binding. As a side effect it registers the
// interface, which lets the vendor path know how many interfaces to expect. The result points into
// the device's element list, so use it only while the device is held.
std::optional<USBHIDTelephonyRemoteControl::ReportElement> USBHIDTelephonyRemoteControl::reportBindingElement(
	const HidDeviceRef &device, const DeviceInfo &info, const HookSwitchBinding &binding)
{
	if (!device)
		return std::nullopt;
	for (const auto &e : device->descriptor().elements) {
		if (e.usagePage != binding.usagePage || e.usage != binding.usage || !isInputButtonLike(e.type))
			continue;
		if (binding.reportId && *binding.reportId != e.reportId)
			continue;
		if (e.cookie != 0 && info.locationId)
			reportInputCapabilities_.registerInterface(info.instanceId,
				{binding.vendorId, binding.productId, *info.locationId, e.reportId, binding.summary()});
		return ReportElement{&e, ElementKey{info.instanceId, info.vendorId, info.productId, e.usagePage,
						 e.usage, e.reportId, e.cookie}};
	}
	return std::nullopt;
}

// Puts one element back on-hook. The delayed decision is cancelled before it is erased, as it was
// based on a state that no longer holds.
void USBHIDTelephonyRemoteControl::clearElementHookState(const ElementKey &key)
{
	hookLastState_[key] = false;
	if (const auto it = pendingHookDecision_.find(key); it != pendingHookDecision_.end()) {
		it->second.workItem->cancel();
		pendingHookDecision_.erase(it);
	}
}

// ---- suppression windows

std::optional<std::int64_t> USBHIDTelephonyRemoteControl::remainingMs(
	std::map<std::string, double> &windows, std::int64_t vendorId, std::int64_t productId)
{
	const auto it = windows.find(deviceKeyText(vendorId, productId));
	if (it == windows.end())
		return std::nullopt;
	const double t = now();
	// Expired windows are removed on lookup, so asking can change the map. A window counts as over
	// at its exact end time. It belongs to a vendor and product pair, so two units of the same
	// model share it.
	if (it->second <= t) {
		windows.erase(it);
		return std::nullopt;
	}
	return wholeMs(it->second - t);
}

std::optional<std::int64_t> USBHIDTelephonyRemoteControl::reportCallbackHookSuppressionRemainingMs(
	std::int64_t vendorId, std::int64_t productId)
{
	return remainingMs(reportCallbackHookSuppressedUntilByDevice_, vendorId, productId);
}

std::optional<std::int64_t> USBHIDTelephonyRemoteControl::hookSwitchReportSuppressionRemainingMs(
	std::int64_t vendorId, std::int64_t productId)
{
	return remainingMs(hookSwitchReportSuppressedUntilByDevice_, vendorId, productId);
}

// Works on all elements and units with this vendor and product id. The logged state count is the
// number of entries set to on-hook, including those that already were.
void USBHIDTelephonyRemoteControl::cancelPendingHookStates(
	std::int64_t vendorId, std::int64_t productId, const std::optional<DeviceInfo> &info, const std::string &reason)
{
	std::size_t pending = 0, states = 0;
	for (auto it = pendingHookDecision_.begin(); it != pendingHookDecision_.end();) {
		if (it->first.vendorId == vendorId && it->first.productId == productId) {
			it->second.workItem->cancel();
			it = pendingHookDecision_.erase(it);
			++pending;
		} else {
			++it;
		}
	}
	for (auto &[key, state] : hookLastState_) {
		if (key.vendorId == vendorId && key.productId == productId) {
			state = false;
			++states;
		}
	}
	if (pending == 0 && states == 0)
		return;
	log("Remote USB HID hook switch pending state cancelled: " + reason +
		" device=" + labelOr(info, deviceKeyText(vendorId, productId)) + " pending=" + std::to_string(pending) +
		" states=" + std::to_string(states));
}

// ---- report baselines

void USBHIDTelephonyRemoteControl::noteReportBaselineCandidate(const HookSwitchBinding &binding, const ElementKey &key,
	const ReportBytes &bytes, const std::optional<DeviceInfo> &info, const std::string &reason)
{
	// An all-zero payload never becomes a candidate. A candidate already waiting is left as it is,
	// with its timer still running.
	if (allZero(bytes))
		return;
	const double t = now();
	double startedAt = t;
	std::string keptReason = reason;
	const auto it = pendingBaselines_.find(key);
	const bool hadPending = it != pendingBaselines_.end();
	if (hadPending) {
		// The start time and first reason carry over from the earlier candidate, while its timer
		// is cancelled and replaced. Without the carried start time the maximum wait could never
		// be reached.
		startedAt = it->second.startedAt;
		if (!it->second.reason.empty())
			keptReason = it->second.reason;
		if (it->second.finalizeWorkItem)
			it->second.finalizeWorkItem->cancel();
	}
	// With candidates every 0.3 s the settle timer never runs out, and the one at 5.1 s is adopted
	// on the spot. The limit is tested only when a candidate arrives.
	if (t - startedAt >= baselineMaxWait) {
		pendingBaselines_.erase(key);
		adoptReportBaseline(key, binding, info, bytes, startedAt, keptReason + ":max-wait");
		return;
	}
	if (!hadPending)
		log("Remote USB HID hook switch report baseline pending started device=" + labelOr(info) + " " +
			binding.summary() + " " + key.label() + " bytes=" + std::to_string(bytes.size()) +
			" reason=" + reason);
	// The timer holds a weak pointer, so it neither keeps the remote alive nor runs on a destroyed
	// one. The key, binding and device info are copied because the references passed in may be
	// gone by then.
	std::weak_ptr<USBHIDTelephonyRemoteControl> weak = weak_from_this();
	auto item =
		std::make_shared<Cancellable>(main_.postAfter(seconds(baselineSettleDelay), [weak, key, binding, info] {
			if (auto self = weak.lock())
				self->finalizeSettledReportBaseline(key, binding, info);
		}));
	pendingBaselines_[key] = PendingReportBaseline{startedAt, t, bytes, keptReason, std::move(item)};
}

void USBHIDTelephonyRemoteControl::finalizeSettledReportBaseline(
	const ElementKey &key, const HookSwitchBinding &binding, const std::optional<DeviceInfo> &info)
{
	const auto it = pendingBaselines_.find(key);
	if (it == pendingBaselines_.end())
		return;
	// Copied out before the erase, which destroys the entry the iterator points to.
	const PendingReportBaseline pending = it->second;
	pendingBaselines_.erase(it);
	// Priming may have stored a baseline while this candidate was settling. That one stays and the
	// candidate is dropped.
	if (baselines_.hookSwitchReportBaselineByElement.contains(key))
		return;
	if (!allZero(pending.candidateBytes))
		adoptReportBaseline(
			key, binding, info, pending.candidateBytes, pending.startedAt, pending.reason + ":settled");
}

// Makes the payload the resting state. The last bytes are set along with the baseline so that the
// next report is compared with it, and the hook state returns to on-hook because the old one was
// measured against another baseline.
void USBHIDTelephonyRemoteControl::adoptReportBaseline(const ElementKey &key, const HookSwitchBinding &binding,
	const std::optional<DeviceInfo> &info, const ReportBytes &bytes, double startedAt, const std::string &reason)
{
	baselines_.hookSwitchReportBaselineByElement[key] = bytes;
	baselines_.hookSwitchReportLastBytesByElement[key] = bytes;
	clearElementHookState(key);
	log("Remote USB HID hook switch report baseline finalized device=" + labelOr(info) + " " + binding.summary() +
		" " + key.label() + " bytes=" + std::to_string(bytes.size()) +
		" duration=" + std::to_string(wholeMs(now() - startedAt)) + "ms reason=" + reason);
}

// Reads the current element values so that the first report can be judged at once instead of
// waiting for a baseline to settle. A baseline that already exists is never overwritten.
void USBHIDTelephonyRemoteControl::primeReportBaselines(
	const HidDeviceRef &device, const DeviceInfo &info, const std::string &reason)
{
	std::size_t inserted = 0;
	for (const auto &binding : hookSwitchBindings_) {
		if (binding.effectiveTrigger() != Trigger::reportDiff || binding.vendorId != info.vendorId ||
			binding.productId != info.productId)
			continue;
		for (const auto &e : device->descriptor().elements) {
			if (e.usagePage != binding.usagePage || e.usage != binding.usage || !isInputButtonLike(e.type))
				continue;
			if (binding.reportId && *binding.reportId != e.reportId)
				continue;
			const ElementKey key{info.instanceId, info.vendorId, info.productId, e.usagePage, e.usage,
				e.reportId, e.cookie};
			// Done before the value is read, so an interface is registered even if it has no
			// readable value or already has a baseline. An element with cookie 0 or a device
			// without a location is left out.
			if (e.cookie != 0 && info.locationId)
				reportInputCapabilities_.registerInterface(info.instanceId,
					{binding.vendorId, binding.productId, *info.locationId,
						binding.reportId.value_or(e.reportId), binding.summary()});
			const auto value = device->currentBytes(e);
			if (!value || value->empty() || baselines_.hookSwitchReportBaselineByElement.contains(key))
				continue;
			// Left without a baseline, the element takes the slower way: its first non-zero report
			// starts a pending one.
			if (allZero(*value)) {
				log("Remote USB HID hook switch report baseline priming skipped: all-zero device=" +
					info.logLabel() + " " + key.label() +
					" bytes=" + std::to_string(value->size()) + " reason=" + reason);
				continue;
			}
			baselines_.hookSwitchReportBaselineByElement[key] = *value;
			baselines_.hookSwitchReportLastBytesByElement[key] = *value;
			++inserted;
		}
	}
	if (inserted > 0)
		log("Remote USB HID hook switch report baseline primed device=" + info.logLabel() +
			" inserted=" + std::to_string(inserted) + " reason=" + reason);
}

// Without an instance id, all pending candidates are cancelled. Baselines already adopted stay in
// place.
void USBHIDTelephonyRemoteControl::cancelPendingReportBaselines(std::optional<std::uint64_t> instanceId)
{
	for (auto it = pendingBaselines_.begin(); it != pendingBaselines_.end();) {
		if (instanceId && it->first.deviceInstanceId != *instanceId) {
			++it;
			continue;
		}
		if (it->second.finalizeWorkItem)
			it->second.finalizeWorkItem->cancel();
		it = pendingBaselines_.erase(it);
	}
}

// ---- report-diff evaluation

void USBHIDTelephonyRemoteControl::evaluateHookSwitchReport(const HookSwitchBinding &binding, const ElementKey &key,
	const ReportBytes &bytes, const std::optional<DeviceInfo> &info, std::int64_t value,
	std::optional<double> timestamp)
{
	// A payload that gets past the guards ends as a baseline candidate, as a repeat of the last
	// payload, as a vendor report, or as a state change measured against the baseline.
	if (bytes.empty() || (binding.vendorId == shokzVendor && binding.productId == shokzProduct))
		return;
	const auto profile = reportProfile(binding);
	if (profile == RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint)
		return;
	const bool synchronized = profile == RemoteHookReportProfile::synchronizedEPOSImpact;
	const double t = now();
	const std::string label = labelOr(info);
	const std::string tail = binding.summary() + " " + key.label();

	EPOSImpactCallStateChange change = EPOSImpactCallStateChange::sameState;
	std::optional<ReportBytes> gatePrevious;
	if (synchronized && timestamp) {
		// The call-state tracker is fed before the gate, so it also follows reports that the gate
		// then refuses.
		change = eposCallStates_.record(key.deviceInstanceId, bytes, *timestamp);
		const auto delivery =
			rawEPOSReports_.ingest(key.deviceInstanceId, bytes, *timestamp, t, hookContextBeganAt_);
		// A refused report leaves before the last bytes and last time are stored, so it cannot
		// make the next report look like a repeat.
		if (!delivery.isAccepted()) {
			log("Remote USB HID EPOS raw report ignored: " +
				std::string(rawValue(*delivery.ignoreReason())) +
				" generation=" + std::to_string(hookSwitchCallContext_.generation) + " " + key.label());
			return;
		}
		gatePrevious = delivery.previousPayload();
		if (diagnosticsEnabled_) {
			std::string watched;
			for (std::size_t i : {8u, 10u, 12u}) {
				if (i >= bytes.size())
					continue;
				char buf[16];
				std::snprintf(buf, sizeof buf, "%zu:0x%x", i, bytes[i]);
				watched += (watched.empty() ? "" : ",") + std::string(buf);
			}
			diagnostics("Remote USB HID EPOS raw arrival=" + fixed(*timestamp, 6) +
				    " delayMs=" + std::to_string(wholeMs(t - *timestamp)) +
				    " repeated=" + boolText(gatePrevious && *gatePrevious == bytes) +
				    " bytes=" + std::to_string(bytes.size()) + " watched=" + watched + " generation=" +
				    std::to_string(hookSwitchCallContext_.generation) + " " + key.label());
		}
	}

	// Both earlier values must be read before the two assignments below overwrite them; otherwise
	// every report would look like a repeat with no delay.
	std::optional<double> previousAt;
	if (const auto it = hookSwitchReportLastAtByElement_.find(key); it != hookSwitchReportLastAtByElement_.end())
		previousAt = it->second;
	std::optional<ReportBytes> previous;
	if (const auto it = baselines_.hookSwitchReportLastBytesByElement.find(key);
		it != baselines_.hookSwitchReportLastBytesByElement.end())
		previous = it->second;
	// Updated even for reports that are ignored further down, so a gap runs from the last report
	// and not from the last one acted on. Identical reports every 0.03 s stay below the 50 ms
	// window however long they go on.
	hookSwitchReportLastAtByElement_[key] = t;
	baselines_.hookSwitchReportLastBytesByElement[key] = bytes;

	// While a candidate is waiting, each report counts towards the baseline and none can act on
	// the hook, even if an older baseline exists.
	if (!baselines_.hookSwitchReportBaselineByElement.contains(key) || pendingBaselines_.contains(key)) {
		noteReportBaselineCandidate(binding, key, bytes, info, "baseline-missing");
		return;
	}

	if (synchronized) {
		// True means the vendor code is done with the report. After false, a changed payload goes
		// on to the baseline comparison, while an identical one stops at the check below.
		if (timestamp && handleEPOSVendorReport(binding, key, gatePrevious, bytes, change, info, *timestamp, t))
			return;
		if (previous && *previous == bytes)
			return;
	} else if (previous && *previous == bytes) {
		if (previousAt && t - *previousAt < fastRepeatWindow) {
			if (traceDiagnosticsEnabled()) {
				++fastRepeatSuppressedCount_;
				fastRepeatSuppressedLastKey_ = key;
				// The first dropped repeat is logged at once; later ones are added up and logged
				// at most every 0.5 s. The counter is shared by all elements, so the logged device
				// is merely the latest one.
				if (!fastRepeatSuppressedLastAt_ ||
					t - *fastRepeatSuppressedLastAt_ >= fastRepeatSummarySpacing) {
					const std::int64_t count = fastRepeatSuppressedCount_;
					fastRepeatSuppressedLastAt_ = t;
					fastRepeatSuppressedCount_ = 0;
					log("Remote USB HID hook switch report repeat suppressed: <50ms count=" +
						std::to_string(count) + " device=" + label + " " + tail);
				}
			}
			return;
		}
		// A mute press can be followed by identical reports, and during its window these must not
		// toggle the call.
		if (const auto ms = hookSwitchReportSuppressionRemainingMs(binding.vendorId, binding.productId)) {
			log("Remote USB HID hook switch report repeat ignored: mute suppression remaining=" +
				std::to_string(*ms) + "ms device=" + label + " " + tail +
				" bytes=" + std::to_string(bytes.size()));
			return;
		}
		if (binding.effectiveTrigger() != Trigger::reportDiff)
			return;
		// Priming and adopting a baseline store the last bytes but no time. The first report equal
		// to such a baseline lands here: it has no gap to measure and must not count as a press.
		if (!previousAt) {
			if (traceDiagnosticsEnabled())
				log("Remote USB HID hook switch report repeat ignored: missing delta device=" + label +
					" " + tail + " bytes=" + std::to_string(bytes.size()));
			return;
		}
		const double delta = t - *previousAt;
		// An indicator state that is not known counts as off, so slow repeats are then ignored.
		const bool indicator = lastKnownOffHookIndicator_.value_or(false);
		// With the off-hook indicator on, an identical report of any spacing from 50 ms up is
		// passed on as a press. Otherwise the gap must be at most 0.25 s.
		if (delta <= repeatPressDelta || indicator) {
			handleReportRepeat(binding, key, info, value, bytes.size(), delta,
				indicator ? "offhook-indicator" : "repeat-gap");
			return;
		}
		if (traceDiagnosticsEnabled()) {
			const auto state = hookLastState_.find(key);
			const bool offHook = state != hookLastState_.end() && state->second;
			log("Remote USB HID hook switch report repeat ignored: slow delta=" + fixed(delta, 3) +
				"s indicator=" + boolText(indicator) + " state=" + (offHook ? "offhook" : "onhook") +
				" device=" + label + " " + tail + " bytes=" + std::to_string(bytes.size()));
		}
		return;
	}

	// a changed payload, or the first one
	const auto baselineIt = baselines_.hookSwitchReportBaselineByElement.find(key);
	if (baselineIt == baselines_.hookSwitchReportBaselineByElement.end()) {
		noteReportBaselineCandidate(binding, key, bytes, info, "baseline-nil");
		return;
	}
	const ReportBytes baseline = baselineIt->second;
	if (baseline.size() != bytes.size()) {
		// The old baseline must go before the candidate settles: finalizeSettledReportBaseline
		// drops a candidate when it finds a baseline for the key.
		baselines_.hookSwitchReportBaselineByElement.erase(key);
		noteReportBaselineCandidate(binding, key, bytes, info, "baseline-size-changed");
		log("Remote USB HID hook switch report size changed; baseline pending device=" + label + " " +
			key.label() + " prev=" + std::to_string(baseline.size()) +
			" bytes=" + std::to_string(bytes.size()));
		return;
	}
	// Against an all-zero baseline each set bit would read as a change, so the report's resting
	// bits could pass for a press. The non-zero payload becomes a candidate and the hook state is
	// cleared.
	if (binding.effectiveTrigger() == Trigger::reportDiff && allZero(baseline) && !allZero(bytes)) {
		baselines_.hookSwitchReportBaselineByElement.erase(key);
		noteReportBaselineCandidate(binding, key, bytes, info, "baseline-all-zero");
		clearElementHookState(key);
		log("Remote USB HID hook switch report baseline repair pending: all-zero -> nonzero device=" + label +
			" " + tail + " bytes=" + std::to_string(bytes.size()));
		return;
	}
	// A binding without stored differences watches whatever differs now: with baseline 01 00 and
	// payload 01 20, that is the byte at index 1.
	const auto watches = binding.byteDiffs.empty() ? hookSwitchByteDiffs(baseline, bytes) : binding.byteDiffs;
	if (previous)
		traceHookSwitchReport(binding, key, info, *previous, bytes, watches, value);
	// Comes before the suppression check, because the window opened by one mute press would
	// otherwise hide the next mute press from this test.
	if (handleEPOSVendorMuteReport(binding, baseline, bytes, previous, watches, key, info))
		return;
	if (const auto ms = hookSwitchReportSuppressionRemainingMs(binding.vendorId, binding.productId)) {
		log("Remote USB HID hook switch report ignored: mute suppression remaining=" + std::to_string(*ms) +
			"ms device=" + label + " " + tail + " bytes=" + std::to_string(bytes.size()));
		return;
	}
	const bool offHook = hookSwitchReportDiffMatches(baseline, bytes, watches);
	// For ordinary headsets the state goes on to handleHookState. For the synchronized profile one
	// interface's state is just recorded, and the toggle has to come from the group logic in
	// handleEPOSVendorReport.
	if (!synchronized) {
		handleHookState(HookSwitchKind::report, offHook, key, info, offHook ? 1 : 0);
		return;
	}
	// A decision still waiting for this element must not fire later on the strength of the older
	// state.
	if (const auto it = pendingHookDecision_.find(key); it != pendingHookDecision_.end()) {
		it->second.workItem->cancel();
		pendingHookDecision_.erase(it);
	}
	hookLastState_[key] = offHook;
	diagnostics("Remote USB HID EPOS report state observed; awaiting synchronized repeat cohort device=" + label +
		    " " + tail + " offhook=" + boolText(offHook) + " bytes=" + std::to_string(bytes.size()));
}

void USBHIDTelephonyRemoteControl::handleReportRepeat(const HookSwitchBinding &binding, const ElementKey &key,
	const std::optional<DeviceInfo> &info, std::int64_t value, std::size_t byteCount, std::optional<double> delta,
	const std::string &reason)
{
	const std::string tail = labelOr(info) + " " + binding.summary() + " " + key.label() +
				 " int=" + std::to_string(value) + " bytes=" + std::to_string(byteCount);
	if (const auto ms = hookSwitchReportSuppressionRemainingMs(binding.vendorId, binding.productId)) {
		log("Remote USB HID hook switch report repeat ignored: mute suppression remaining=" +
			std::to_string(*ms) + "ms reason=" + reason + " device=" + tail);
		return;
	}
	const double t = now();
	// The toggle time is shared with the callback and group paths, so one press that is seen in
	// several ways gives one toggle. An ignored repeat does not move the time, so it does not
	// extend the block.
	if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce) {
		log("Remote USB HID hook switch report repeat ignored: throttled delta=" + deltaText(delta) +
			"s device=" + tail);
		return;
	}
	lastHookSwitchToggleAt_ = t;
	// The reason text selects the signal, so callers must pass these exact strings; any other text
	// counts as a quiet-gap repeat.
	const RemoteHookSignal signal = reason == "repeat-gap"          ? RemoteHookSignal::reportFastRepeat
					: reason == "offhook-indicator" ? RemoteHookSignal::reportIndicatorRepeat
									: RemoteHookSignal::reportQuietGapRepeat;
	emitReportObservation(RemoteHookActionShape::toggle, signal, info, t, hookSwitchCallContext_);
	log("Remote USB HID hook switch report repeat -> toggle delta=" + deltaText(delta) + "s reason=" + reason +
		" device=" + tail);
}

void USBHIDTelephonyRemoteControl::traceHookSwitchReport(const HookSwitchBinding &binding, const ElementKey &key,
	const std::optional<DeviceInfo> &info, const ReportBytes &previous, const ReportBytes &current,
	const std::vector<HookSwitchBinding::ByteDiff> &watches, std::int64_t value)
{
	const std::uint64_t seq = ++hookSwitchReportTraceSeqByElement_[key];
	std::size_t watched = 0, changed = 0;
	std::string entries;
	for (std::size_t i = 0; i < watches.size() && i < 8; ++i) {
		const auto &w = watches[i];
		// The watched indexes can come from a stored binding, and the previous payload may be
		// shorter than this one. An index outside either is skipped and not counted as watched.
		if (w.index < 0 || static_cast<std::size_t>(w.index) >= previous.size() ||
			static_cast<std::size_t>(w.index) >= current.size())
			continue;
		const std::uint8_t before = previous[static_cast<std::size_t>(w.index)];
		const std::uint8_t after = current[static_cast<std::size_t>(w.index)];
		const std::uint8_t mask = w.effectiveMask();
		// Keeps the changed bits that the mask covers: 01 to 03 with mask 02 gives 02, while 01 to
		// 03 with mask 04 gives 0 and is not counted as changed.
		const std::uint8_t chg = static_cast<std::uint8_t>(mask & (before ^ after));
		++watched;
		if (chg != 0)
			++changed;
		entries += " " + std::to_string(w.index) + ":" + hexByteText(before) + "->" + hexByteText(after) +
			   " chg=" + hexByteText(chg) + " set=" + hexByteText(static_cast<std::uint8_t>(after & mask));
	}
	log("Remote USB HID hook switch report trace seq=" + std::to_string(seq) +
		" watched=" + std::to_string(watched) + " changed=" + std::to_string(changed) +
		" device=" + labelOr(info) + " " + binding.summary() + " " + key.label() +
		" int=" + std::to_string(value) + " bytes=" + std::to_string(current.size()) + entries);
}

// Time and call context are passed in, not read here, because a delayed callback must report the
// moment and the call in which its report arrived. Without device info the source keeps its
// default.
void USBHIDTelephonyRemoteControl::emitReportObservation(RemoteHookActionShape shape, RemoteHookSignal signal,
	const std::optional<DeviceInfo> &info, double observedAt, const RemoteHookCallContext &context)
{
	RemoteHookObservation o;
	o.sequence = ++hookSwitchObservationSequence_;
	o.observedAt = observedAt;
	o.observedContext = context;
	if (info)
		o.source = {info->vendorId, info->productId, info->locationId, info->instanceId};
	o.shape = shape;
	o.signal = signal;
	emit(RemoteHookSwitchEvent{o, HookSwitchKind::report, info});
}

// ---- report-callback decisions

void USBHIDTelephonyRemoteControl::handleReportCallbackHook(const HookSwitchBinding &binding,
	std::int64_t callbackReportId, const ReportBytes &bytes, const std::optional<DeviceInfo> &info)
{
	const double t = now();
	const RemoteHookCallContext context = hookSwitchCallContext_;
	// The normalized payload serves to check the profile. The decision made below keeps the bytes
	// as they arrived.
	const ReportBytes normalized =
		RemoteHookReportPayloadNormalizer::normalize(callbackReportId, binding.reportId, bytes);
	RemoteHookReportWatches watches;
	for (const auto &d : binding.byteDiffs)
		watches.insert({d.index, d.mask});
	// A validated callback has proved itself by its content, so it needs no quiet gap.
	const bool validated = RemoteHookReportProfileClassifier::isValidatedShokzHookCallback(binding.vendorId,
		binding.productId, binding.usagePage, binding.usage, binding.reportId,
		binding.trigger == Trigger::reportCallback, watches, normalized);
	const std::string label = labelOr(info);
	auto tail = [&](std::size_t count) {
		return " " + binding.summary() + " reportId=" + std::to_string(callbackReportId) +
		       " bytes=" + std::to_string(count);
	};
	// The quiet gap of an unvalidated callback counts from the previous
	// matching report of the physical device, acted on or not, or else from
	// the device's registration.
	std::optional<double> quietSince;
	if (info && !validated) {
		// The generation is fixed at 0 here, so the quiet time carries on from one call to the
		// next. The key of the pending decision further down uses the real generation.
		const ReportCallbackHookKey stream{binding.vendorId, binding.productId,
			binding.reportId.value_or(callbackReportId),
			physicalDeviceKey(info->vendorId, info->productId, &*info), 0};
		if (const auto it = lastReportCallbackAt_.find(stream); it != lastReportCallbackAt_.end())
			quietSince = it->second;
		else if (const auto reg = inputReportRegistrations_.find(info->instanceId);
			 reg != inputReportRegistrations_.end())
			quietSince = reg->second.registeredAt;
		// Stored before the checks below, so ignored reports restart the quiet time too. A status
		// report every 0.8 s always finds a gap of 0.8 s, short of the one second needed.
		lastReportCallbackAt_[stream] = t;
	}
	if (binding.vendorId == shokzVendor && binding.productId == shokzProduct && !validated) {
		log("Remote USB HID hook switch report callback ignored: protected callback profile mismatch device=" +
			label + tail(normalized.size()));
		return;
	}
	if (const auto ms = reportCallbackHookSuppressionRemainingMs(binding.vendorId, binding.productId)) {
		log("Remote USB HID hook switch report callback ignored: mute suppression remaining=" +
			std::to_string(*ms) + "ms device=" + label + tail(bytes.size()));
		return;
	}
	if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce) {
		diagnostics("Remote USB HID hook switch report callback ignored: throttled device=" + label +
			    tail(bytes.size()));
		return;
	}
	if (!info) {
		log("Remote USB HID hook switch report callback ignored: missing device identity " + binding.summary() +
			" reportId=" + std::to_string(callbackReportId));
		return;
	}
	const ReportCallbackHookKey key{binding.vendorId, binding.productId,
		binding.reportId.value_or(callbackReportId), physicalDeviceKey(info->vendorId, info->productId, &*info),
		context.generation};
	// Later reports of a burst are dropped and do not restart the delay: three reports within 0.12
	// s give one decision, timed from the first.
	if (pendingReportCallbackHooks_.contains(key)) {
		diagnostics("Remote USB HID hook switch report callback ignored: pending device=" + label +
			    tail(bytes.size()));
		return;
	}
	if (quietSince && t - *quietSince < reportCallbackQuietGap) {
		log("Remote USB HID hook switch report callback ignored: no quiet gap delta=" +
			fixed(t - *quietSince, 3) + "s device=" + label + tail(bytes.size()));
		return;
	}
	// The decision carries its own copies, since the caller's objects may be gone when the delay
	// ends. The token ties it to the map entry stored below.
	ReportCallbackDecision decision{
		key, ++nextPendingHookToken_, context, *info, binding, t, callbackReportId, bytes, validated};
	std::weak_ptr<USBHIDTelephonyRemoteControl> weak = weak_from_this();
	auto item = std::make_shared<Cancellable>(main_.postAfter(seconds(reportCallbackDelay), [weak, decision] {
		if (auto self = weak.lock())
			self->firePendingReportCallbackHook(decision);
	}));
	pendingReportCallbackHooks_[key] = PendingReportCallbackHook{decision.token, std::move(item)};
}

void USBHIDTelephonyRemoteControl::firePendingReportCallbackHook(const ReportCallbackDecision &decision)
{
	const auto it = pendingReportCallbackHooks_.find(decision.key);
	// A missing entry or another token means this decision was cancelled or replaced. The key
	// alone could not show that, because a newer decision may use the same one.
	if (it == pendingReportCallbackHooks_.end() || it->second.token != decision.token)
		return;
	pendingReportCallbackHooks_.erase(it);
	const std::string label = decision.device.logLabel();
	const std::string tail = " " + decision.binding.summary() +
				 " reportId=" + std::to_string(decision.callbackReportId) +
				 " bytes=" + std::to_string(decision.bytes.size());
	const std::string generation = std::to_string(decision.context.generation);
	// The call may have ended or changed during the delay, and a press meant for one call must not
	// act on another.
	if (hookSwitchCallContext_ != decision.context) {
		log("Remote USB HID hook switch report callback ignored: stale call context device=" + label +
			" generation=" + generation);
		return;
	}
	if (!knownDeviceInfoByInstanceId_.contains(decision.device.instanceId)) {
		log("Remote USB HID hook switch report callback ignored: device no longer present generation=" +
			generation);
		return;
	}
	// Asked a second time because a mute report may have opened the window after the callback was
	// first accepted.
	if (const auto ms = reportCallbackHookSuppressionRemainingMs(
		    decision.binding.vendorId, decision.binding.productId)) {
		log("Remote USB HID hook switch report callback ignored: delayed mute suppression remaining=" +
			std::to_string(*ms) + "ms device=" + label);
		return;
	}
	const double t = now();
	// Another path, such as a report repeat, may have toggled during the delay; the same press
	// must not toggle back.
	if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce) {
		diagnostics("Remote USB HID hook switch report callback ignored: throttled device=" + label + tail);
		return;
	}
	lastHookSwitchToggleAt_ = t;
	emitReportObservation(RemoteHookActionShape::toggle,
		decision.validated ? RemoteHookSignal::validatedReportCallback
				   : RemoteHookSignal::unvalidatedReportCallback,
		decision.device, decision.reportAt, decision.context);
	std::string line = "Remote USB HID hook switch report callback -> toggle device=" + label + tail;
	if (diagnosticsEnabled_) {
		line += " prefix=";
		for (std::size_t i = 0; i < decision.bytes.size() && i < 16; ++i)
			line += (i ? " " : "") + hexByteText(decision.bytes[i]).substr(2);
	}
	log(line);
}

// ---- vendor (EPOS) reports

bool USBHIDTelephonyRemoteControl::handleEPOSVendorReport(const HookSwitchBinding &binding, const ElementKey &key,
	const std::optional<ReportBytes> &previousPayload, const ReportBytes &payload, EPOSImpactCallStateChange change,
	const std::optional<DeviceInfo> &info, double arrivedAt, double t)
{
	const std::string label = labelOr(info);
	const std::string generation = std::to_string(hookSwitchCallContext_.generation);
	SynchronizedReportSample sample;
	// The call generation is part of the group, so reports from different calls are never counted
	// together.
	sample.group = {binding.vendorId, binding.productId, info ? info->locationId : std::nullopt,
		binding.reportId.value_or(key.reportId), hookSwitchCallContext_.generation};
	sample.interfaceID = key.deviceInstanceId;
	// The lookup must use the same ids, location and binding summary as the registration, or the
	// set comes back without the interfaces. Without a location it stays empty, and the checks for
	// three interfaces then fail.
	if (info && info->locationId)
		sample.expectedInterfaceIDs = reportInputCapabilities_.interfaceIDs({binding.vendorId,
			binding.productId, *info->locationId, binding.reportId.value_or(1), binding.summary()});
	sample.payload = payload;
	sample.observedAt = arrivedAt;

	// Handled apart from the repeat logic: after a button on-hook the report still runs through
	// the checks below.
	if (change == EPOSImpactCallStateChange::buttonOnHook)
		handleEPOSButtonOnHook(sample, info, t);
	else if (change == EPOSImpactCallStateChange::leftCallWithoutButton)
		diagnostics("Remote USB HID EPOS headset left call without button marker device=" + label + " " +
			    key.label() + " generation=" + generation);

	// A changed payload is a new state and not a press. Both trackers are told, and false lets the
	// caller compare it with the baseline.
	if (!(previousPayload && *previousPayload == payload)) {
		if (info)
			eposMuteRepeats_.noteStateTransition(
				physicalDeviceKey(info->vendorId, info->productId, &*info), payload);
		synchronizedReportFrames_.ingest(previousPayload, sample);
		return false;
	}
	// From here on the payload is a repeat. True keeps the caller from treating it further, even
	// when no action follows.
	if (!info || !info->locationId) {
		diagnostics("Remote USB HID EPOS repeat ignored: no stable physical location " + binding.summary() +
			    " " + key.label());
		return true;
	}
	// A mute press can also send its payload again. handleEPOSVendorMuteReport recorded it, so
	// that the copy is not counted as a hook press.
	if (eposMuteRepeats_.isMuteRepeat(
		    physicalDeviceKey(info->vendorId, info->productId, &*info), payload, arrivedAt)) {
		diagnostics("Remote USB HID EPOS repeat ignored: vendor mute payload device=" + label +
			    " generation=" + generation);
		return true;
	}
	if (hookSwitchCallContext_.phase == RemoteHookCallPhase::idle || !hookSwitchCallContext_.targetCallID)
		return true;
	if (const auto ms = hookSwitchReportSuppressionRemainingMs(binding.vendorId, binding.productId)) {
		log("Remote USB HID EPOS repeat ignored: mute suppression remaining=" + std::to_string(*ms) +
			"ms device=" + label);
		return true;
	}
	// The number must match exactly: two registered interfaces could never complete the group, and
	// four would make it unclear which belong to it. Either way the repeat is used up without a
	// toggle.
	if (sample.expectedInterfaceIDs.size() != 3) {
		log("Remote USB HID EPOS repeat cohort unavailable: expected exactly 3 live report interfaces device=" +
			label + " found=" + std::to_string(sample.expectedInterfaceIDs.size()) +
			" generation=" + generation);
		return true;
	}
	// One interface's repeat proves nothing yet. The result stays pending until enough of the
	// expected interfaces have reported, and only an accepted group goes on to the toggle.
	const auto result = synchronizedReportFrames_.ingest(previousPayload, sample);
	if (result.isStateOnly())
		return false;
	const auto &cohort = *result.cohortResult();
	if (const auto *p = cohort.asPending()) {
		diagnostics("Remote USB HID EPOS repeat cohort pending device=" + label +
			    " observed=" + std::to_string(p->observedCount) +
			    " expected=" + std::to_string(p->expectedCount) + " generation=" + generation);
		return true;
	}
	if (const auto *i = cohort.asIgnored()) {
		const std::string line = "Remote USB HID EPOS repeat cohort ignored device=" + label +
					 " reason=" + std::string(rawValue(i->reason)) +
					 " expected=" + std::to_string(sample.expectedInterfaceIDs.size()) +
					 " generation=" + generation;
		if (i->reason == SynchronizedReportIgnoreReason::insufficientInterfaces)
			log(line);
		else
			diagnostics(line);
		return true;
	}
	const auto *a = cohort.asAccepted();
	if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce) {
		diagnostics("Remote USB HID EPOS repeat cohort ignored: recent hook action device=" + label +
			    " interfaces=" + std::to_string(a->interfaceCount));
		return true;
	}
	// Set only for an accepted group that passes the debounce, so pending and ignored groups do
	// not block a press from another path.
	lastHookSwitchToggleAt_ = t;
	log("Remote USB HID EPOS synchronized report cohort observed device=" + label +
		" interfaces=" + std::to_string(a->interfaceCount) + " span=" + std::to_string(wholeMs(a->spread)) +
		"ms generation=" + generation);
	emitReportObservation(RemoteHookActionShape::toggle, RemoteHookSignal::reportSynchronizedCohort, info, t,
		hookSwitchCallContext_);
	return true;
}

// Needs a running call and the full set of three interfaces, and acts only when the group is
// accepted. It emits an explicit on-hook, not a toggle, so the receiver need not know the earlier
// state.
void USBHIDTelephonyRemoteControl::handleEPOSButtonOnHook(
	const SynchronizedReportSample &sample, const std::optional<DeviceInfo> &info, double t)
{
	if (!info)
		return;
	const std::string label = info->logLabel();
	const std::string generation = std::to_string(hookSwitchCallContext_.generation);
	if (hookSwitchCallContext_.phase == RemoteHookCallPhase::idle || !hookSwitchCallContext_.targetCallID) {
		diagnostics("Remote USB HID EPOS button on-hook ignored: no call device=" + label);
		return;
	}
	if (sample.expectedInterfaceIDs.size() != 3) {
		log("Remote USB HID EPOS button on-hook unavailable: expected exactly 3 live report interfaces "
		    "device=" +
			label + " found=" + std::to_string(sample.expectedInterfaceIDs.size()) +
			" generation=" + generation);
		return;
	}
	const auto result = eposButtonOnHooks_.ingest(sample);
	if (const auto *a = result.asAccepted()) {
		// The debounce is not checked here, but the time is set, so a toggle from the same press
		// arriving shortly after is held back.
		lastHookSwitchToggleAt_ = t;
		log("Remote USB HID EPOS button on-hook observed device=" + label +
			" interfaces=" + std::to_string(a->interfaceCount) +
			" span=" + std::to_string(wholeMs(a->spread)) + "ms generation=" + generation);
		emitReportObservation(RemoteHookActionShape::onHook, RemoteHookSignal::reportButtonOnHook, info, t,
			hookSwitchCallContext_);
	} else if (const auto *i = result.asIgnored()) {
		log("Remote USB HID EPOS button on-hook ignored device=" + label +
			" reason=" + std::string(rawValue(i->reason)) + " generation=" + generation);
	} else if (const auto *p = result.asPending()) {
		diagnostics("Remote USB HID EPOS button on-hook pending device=" + label +
			    " observed=" + std::to_string(p->observedCount) +
			    " expected=" + std::to_string(p->expectedCount) + " generation=" + generation);
	}
}

// Tells a mute press from a hook press on the same endpoint by which watched bytes changed.
// Returning false leaves the report to the hook logic; true means it was a mute report and must
// not reach it.
bool USBHIDTelephonyRemoteControl::handleEPOSVendorMuteReport(const HookSwitchBinding &binding,
	const ReportBytes &baseline, const ReportBytes &payload, const std::optional<ReportBytes> &lastPayload,
	const std::vector<HookSwitchBinding::ByteDiff> &watches, const ElementKey &key,
	const std::optional<DeviceInfo> &info)
{
	if (binding.vendorId != eposVendor || binding.productId != eposProduct || binding.usagePage != 0xFFFF ||
		binding.usage != 1 || binding.reportId != std::optional<std::int64_t>(1))
		return false;
	if (baseline.size() != payload.size() || payload.size() < 11)
		return false;
	if (!hookSwitchReportDiffMatches(baseline, payload, watches))
		return false;
	// Changes are measured from the last payload, or from the baseline if there is none. Measuring
	// from the baseline alone would also show bytes that changed in earlier reports.
	const ReportBytes &previous = lastPayload ? *lastPayload : baseline;
	if (previous.size() != payload.size())
		return false;
	std::set<std::int64_t> changedPositions, watchedIndexes;
	for (const auto &w : watches) {
		if (w.index < 0 || static_cast<std::size_t>(w.index) >= payload.size())
			continue;
		watchedIndexes.insert(w.index);
		const auto i = static_cast<std::size_t>(w.index);
		if ((w.effectiveMask() & (previous[i] ^ payload[i])) != 0)
			changedPositions.insert(w.index);
	}
	// The mute byte must be the sole watched byte that changed. With watches at 8 and 10, a change
	// at 10 alone is a mute, while changes at both remain a hook report.
	if (changedPositions != std::set<std::int64_t>{static_cast<std::int64_t>(eposMuteIndex)})
		return false;

	// Undoes what the hook logic may have concluded from earlier reports of this press, then
	// records the payload so that its repeats are recognised later.
	clearElementHookState(key);
	if (info)
		eposMuteRepeats_.recordMute(physicalDeviceKey(info->vendorId, info->productId, &*info), payload, now());
	const std::string reason = "epos-vendor-mute";
	cancelPendingHookStates(key.vendorId, key.productId, info, reason);
	// Each path has its own window, so they can end at different times: report and mute-release
	// handling stay quiet for 0.9 s, callbacks for 0.75 s.
	suppress(hookSwitchReportSuppressedUntilByDevice_, "hook switch report", key.vendorId, key.productId, reason,
		0.9);
	suppress(reportCallbackHookSuppressedUntilByDevice_, "hook switch report callback", key.vendorId, key.productId,
		reason, 0.75);
	// The windows stop new reports; callback decisions already waiting have to be cancelled
	// separately.
	cancelReportCallbackHooks(key.vendorId, key.productId, info ? &*info : nullptr, reason);
	suppress(muteReleaseSuppressedUntilByDevice_, "mute release", key.vendorId, key.productId, reason, 0.9);

	// The watched bytes have been checked, and this test takes in the whole payload. If it fails,
	// the report still counts as a mute report for the hook logic but does not toggle mute.
	const bool muteOnly = ReportDiffMuteTrigger::isMuteOnlyChange(
		previous, payload, static_cast<std::int64_t>(eposMuteIndex), watchedIndexes);
	if (muteOnly && headsetMuteSync_.isEnabled) {
		// A refused toggle still returns true, because the report remains a mute report and must
		// not be judged as a hook change.
		if (!admitMuteToggle(key.vendorId, key.productId, info))
			return true;
		emit(RemoteMuteToggleEvent{RemoteMuteSignal::eposVendorReport, info});
		log("Remote USB HID vendor mute report -> mute toggle device=" + labelOr(info) + " " +
			binding.summary() + " " + key.label());
		return true;
	}
	log("Remote USB HID vendor mute report not a toggle: sync=" + boolText(headsetMuteSync_.isEnabled) +
		" muteOnly=" + boolText(muteOnly) + " device=" + labelOr(info) + " " + key.label());
	return true;
}

} // namespace rovuzo
