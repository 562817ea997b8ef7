/*
 * Turns the values of telephony headsets into hook and mute events and writes their mute and
 * off-hook indicators. start() sets the matching, installs callbacks, opens the manager and then
 * resolves bindings and registers raw reports; stop() clears the session but keeps the wanted
 * indicator values. An element value passes through tracing and learning before it reaches the
 * drop, binding, phone-mute or hook-switch branch. Off-hook decisions wait on a timer that carries
 * a token and its call context, so a stale one is dropped. Much of the state is keyed by device
 * instance and must go when the device does.
 */
#include <rovuzo/headset/usb_hid_remote.h>

#include <rovuzo/hid/indicator_targets.h>

#include "usb_hid_remote_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace rovuzo {

using namespace headset_detail;

namespace {

using platform::HidElement;
using platform::HidElementType;

// The policy module's view of one opened device.
class PolicyDevice final : public HIDDevice {
public:
	PolicyDevice(HidDeviceRef device, std::optional<HIDDeviceInfo> info)
	    : device_(std::move(device)), info_(std::move(info))
	{
	}
	std::optional<HIDDeviceInfo> deviceInfo() const override { return info_; }
	// Gives an empty list, not nullopt, when no element has this page and usage. The cookie
	// travels with each copy so that currentValue() can find the element again.
	std::optional<std::vector<HIDElementInfo>> elements(std::int64_t usagePage, std::int64_t usage) const override
	{
		std::vector<HIDElementInfo> out;
		for (const auto &e : device_->descriptor().elements) {
			if (e.usagePage != usagePage || e.usage != usage)
				continue;
			out.push_back({static_cast<std::int64_t>(e.type), e.usagePage, e.usage, e.reportId,
				e.reportSize, e.reportCount, e.logicalMin, e.logicalMax, e.cookie});
		}
		return out;
	}
	std::optional<ReportBytes> currentValue(const HIDElementInfo &element) const override
	{
		// The caller holds only a copied description, so the cookie leads back to the real
		// element; an unknown one gives no value.
		const HidElement *e = device_->descriptor().element(element.cookie);
		if (!e)
			return std::nullopt;
		return device_->currentBytes(*e);
	}

private:
	HidDeviceRef device_;
	std::optional<HIDDeviceInfo> info_;
};

} // namespace

USBHIDTelephonyRemoteControl::USBHIDTelephonyRemoteControl(
	ManagerFactory makeManager, MainQueue &main, const Clock &clock)
    : makeManager_(std::move(makeManager)), main_(main), clock_(clock), epoch_(clock.monotonicNow())
{
	// Works here because epoch_ is set in the initializer list; now() would otherwise subtract an
	// unset time.
	hookContextBeganAt_ = now();
}

USBHIDTelephonyRemoteControl::~USBHIDTelephonyRemoteControl() = default;

// Counts seconds from construction, so a raw monotonic stamp must not be compared with the result
// directly.
double USBHIDTelephonyRemoteControl::now() const
{
	return std::chrono::duration<double>(clock_.monotonicNow() - epoch_).count();
}

void USBHIDTelephonyRemoteControl::emit(Event event)
{
	if (onEvent)
		onEvent(event);
}

void USBHIDTelephonyRemoteControl::log(const std::string &text)
{
	emit(RemoteLogEvent{text});
}

void USBHIDTelephonyRemoteControl::diagnostics(const std::string &text)
{
	if (diagnosticsEnabled_)
		log(text);
}

// Besides building the info, this records it in knownDeviceInfoByInstanceId_, where
// removeDeviceState() looks up vendor, product and location. Only a null reference gives nullopt.
std::optional<HIDDeviceInfo> USBHIDTelephonyRemoteControl::deviceInfo(const HidDeviceRef &device)
{
	if (!device)
		return std::nullopt;
	const auto &node = device->info();
	DeviceInfo info;
	info.vendorId = node.vendorId;
	info.productId = node.productId;
	info.product = node.product;
	info.transport = node.transport;
	info.locationId = node.locationId;
	info.instanceId = device->id();
	knownDeviceInfoByInstanceId_[info.instanceId] = info;
	return info;
}

// Uses the location when it is known, else the instance id, and instance 0 without info. Vendor
// 10, product 20 at location 7 gives "10:20:location=7".
std::string USBHIDTelephonyRemoteControl::physicalDeviceKey(
	std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info)
{
	std::string key = std::to_string(vendorId) + ":" + std::to_string(productId);
	if (info && info->locationId)
		return key + ":location=" + std::to_string(*info->locationId);
	return key + ":instance=" + std::to_string(info ? info->instanceId : 0);
}

void USBHIDTelephonyRemoteControl::logDevice(const HidDeviceRef &device, const std::string &prefix)
{
	const auto info = deviceInfo(device);
	std::string line = prefix + ": " + labelOr(info) + " location=" +
			   (info && info->locationId ? std::to_string(*info->locationId) : std::string("nil")) +
			   " id=" + (device ? "0x" + upperHex(device->id()) : std::string("nil"));
	log(line);
}

bool USBHIDTelephonyRemoteControl::isDisabled(const HidDeviceRef &device) const
{
	return device && disabledDeviceInstanceIds_.contains(device->id());
}

std::vector<HIDDeviceOpenFailure> USBHIDTelephonyRemoteControl::unopenedDevices() const
{
	std::vector<HIDDeviceOpenFailure> out;
	if (!manager_)
		return out;
	for (const auto &f : manager_->openFailures()) {
		// A node that could not be opened has no device id, so the instance id keeps its default.
		HIDDeviceOpenFailure failure;
		failure.device.vendorId = f.node.vendorId;
		failure.device.productId = f.node.productId;
		failure.device.product = f.node.product;
		failure.device.transport = f.node.transport;
		failure.device.locationId = f.node.locationId;
		failure.node = f.node.devnode;
		failure.reason = f.reason;
		failure.accessDenied = f.error == EACCES || f.error == EPERM;
		out.push_back(std::move(failure));
	}
	return out;
}

// Remembers the count it sends. An event caused by a failure change therefore also brings
// toldConnected_ up to date, and emitDeviceCountChange() does not repeat it.
void USBHIDTelephonyRemoteControl::emitDeviceAccess()
{
	toldConnected_ = manager_ ? manager_->devices().size() : 0;
	emit(RemoteDeviceAccessEvent{unopenedDevices(), toldConnected_});
}

// Several arrivals can collapse into one event: if start() opened three devices without failures,
// the first matched callback reports 3 against a told count of 0, and the other two find 3 equal
// to 3 and stay silent.
void USBHIDTelephonyRemoteControl::emitDeviceCountChange()
{
	if ((manager_ ? manager_->devices().size() : 0) != toldConnected_)
		emitDeviceAccess();
}

// ---- lifecycle

void USBHIDTelephonyRemoteControl::start(const std::string &reason)
{
	if (isStarted_)
		return;
	// Without a manager the remote stays stopped, so a later start() tries again.
	manager_ = makeManager_ ? makeManager_() : nullptr;
	if (!manager_)
		return;
	// Must come before open(), which enumerates with the matching set here; an empty list would
	// open nothing.
	updateDeviceMatching("start(" + reason + ")");
	// Requires that a shared pointer owns the remote. Without one this pointer is empty and the
	// callbacks do nothing.
	std::weak_ptr<USBHIDTelephonyRemoteControl> weak = weak_from_this();
	HidManager::Callbacks callbacks;
	callbacks.matched = [weak](const HidDeviceRef &d) {
		if (auto self = weak.lock())
			self->handleDeviceMatched(d);
	};
	callbacks.removed = [weak](const HidDeviceRef &d) {
		if (auto self = weak.lock())
			self->handleDeviceRemoved(d);
	};
	callbacks.value = [weak](const HidDeviceRef &d, const platform::HidValueChange &v) {
		if (auto self = weak.lock())
			self->handleInputValue(d, v);
	};
	callbacks.report = [weak](const HidDeviceRef &d, const std::vector<std::uint8_t> &r, double at) {
		if (auto self = weak.lock())
			self->handleRawReport(d, r, at);
	};
	callbacks.failures = [weak] {
		if (auto self = weak.lock())
			self->emitDeviceAccess();
	};
	// Installed before open(), because open() calls the failures callback directly when a node
	// cannot be opened.
	manager_->setCallbacks(std::move(callbacks));
	// The result is only logged: without hot-plug monitoring the devices found here still work.
	// Matched callbacks are posted, so they run after isStarted_ is set below.
	const int result = manager_->open();
	log("Remote USB HID start (" + reason + ") open=" + std::to_string(result));
	isStarted_ = true;
	const auto devices = manager_->devices();
	log("Remote USB HID devices present: " + std::to_string(devices.size()));
	for (const auto &d : devices)
		logDevice(d, "Remote USB HID present");
	for (const auto &f : manager_->openFailures())
		log("Remote USB HID device not opened: " + std::to_string(f.node.vendorId) + ":" +
			std::to_string(f.node.productId) + " " + f.node.product + " node=" + f.node.devnode +
			" reason=" + f.reason);
	std::vector<std::shared_ptr<const HIDDevice>> policyDevices;
	for (const auto &d : devices)
		policyDevices.push_back(std::make_shared<PolicyDevice>(d, deviceInfo(d)));
	for (const auto &b : hookSwitchBindings_)
		resolveBindingElements(b, &policyDevices, baselines_, [this](const std::string &l) { log(l); });
	// Devices found by open() are registered here without waiting for their matched callbacks.
	// When those run, the registration already exists and at most its baselines are primed again.
	reconfigureInputReports("start(" + reason + ")");
}

// Clears hook and report state kept per element, with its timers and report policies. The
// suppression windows, the last hook state and the indicator memory are left to the callers.
void USBHIDTelephonyRemoteControl::resetElementState()
{
	// Cancelled while the entries still hold the timers. One that ran anyway would find no entry
	// in commitPendingOffHook() and return.
	for (auto &[key, pending] : pendingHookDecision_)
		pending.workItem->cancel();
	pendingHookDecision_.clear();
	hookLastState_.clear();
	baselines_.hookSwitchReportBaselineByElement.clear();
	cancelPendingReportBaselines(std::nullopt);
	baselines_.hookSwitchReportLastBytesByElement.clear();
	hookSwitchReportLastAtByElement_.clear();
	hookSwitchReportTraceSeqByElement_.clear();
	fastRepeatSuppressedCount_ = 0;
	fastRepeatSuppressedLastAt_.reset();
	fastRepeatSuppressedLastKey_.reset();
	resetReportPolicies();
	lastReportCallbackAt_.clear();
}

void USBHIDTelephonyRemoteControl::stop(const std::string &reason)
{
	if (!isStarted_)
		return;
	resetElementState();
	hookSwitchCallContext_ = RemoteHookCallContext::idle();
	hookSwitchObservationSequence_ = 0;
	knownDeviceInfoByInstanceId_.clear();
	lastHookSwitchStateAt_.reset();
	lastHookSwitchStateKey_.reset();
	cancelAllReportCallbackHooks(reason);
	reportCallbackHookSuppressedUntilByDevice_.clear();
	hookSwitchReportSuppressedUntilByDevice_.clear();
	lastMuteToggleAtByDevice_.clear();
	muteReleaseSuppressedUntilByDevice_.clear();
	phoneMuteDecoder_.reset();
	// Only what the headset showed is forgotten. The wanted values survive, so
	// sendIndicatorsToMatchedDevice() can write them after the next start.
	lastKnownMuteIndicator_.reset();
	lastKnownOffHookIndicator_.reset();
	offHookAwaitingReport_.clear();
	disabledDeviceInstanceIds_.clear();
	activeDevice_.reset();
	activeDeviceInfo_.reset();
	lastHookSwitchToggleAt_.reset();
	isLearningHookSwitch_ = false;
	clearHookSwitchLearning();
	discoveryTrace_ = {};
	removeAllInputReportCallbacks(reason);
	// Read now, because close() empties the failure list.
	const bool hadFailures = manager_ && !manager_->openFailures().empty();
	if (manager_)
		manager_->close();
	manager_.reset();
	isStarted_ = false;
	log("Remote USB HID stop (" + reason + ")");
	// close() announces neither removals nor cleared failures, so this event tells the listener
	// that no device is left. It is skipped when the last event already said so.
	if (hadFailures || toldConnected_ != 0)
		emitDeviceAccess();
}

void USBHIDTelephonyRemoteControl::setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings)
{
	hookSwitchBindings_ = bindings;
	// Baselines and pending decisions belong to the old bindings, so they go even while the remote
	// is stopped.
	resetElementState();
	lastHookSwitchStateAt_.reset();
	lastHookSwitchStateKey_.reset();
	cancelAllReportCallbackHooks("bindings-updated");
	reportCallbackHookSuppressedUntilByDevice_.clear();
	hookSwitchReportSuppressedUntilByDevice_.clear();
	lastMuteToggleAtByDevice_.clear();
	muteReleaseSuppressedUntilByDevice_.clear();
	// New bindings give a disabled headset another chance.
	disabledDeviceInstanceIds_.clear();
	if (bindings.size() == 1)
		log("Remote USB HID hook switch bindings set count=1 " + bindings.front().summary());
	else if (!bindings.empty())
		log("Remote USB HID hook switch bindings set count=" + std::to_string(bindings.size()));
	else
		log("Remote USB HID hook switch bindings cleared");
	if (!isStarted_)
		return;
	updateDeviceMatching("bindings-updated");
	// Checked again because the matching update can close devices and call the removed handler
	// directly, and its log lines reach onEvent, where the owner may have stopped the remote.
	if (!isStarted_ || !manager_)
		return;
	std::vector<std::shared_ptr<const HIDDevice>> policyDevices;
	for (const auto &d : manager_->devices())
		policyDevices.push_back(std::make_shared<PolicyDevice>(d, deviceInfo(d)));
	for (const auto &b : hookSwitchBindings_)
		resolveBindingElements(b, &policyDevices, baselines_, [this](const std::string &l) { log(l); });
	reconfigureInputReports("bindings-updated");
}

void USBHIDTelephonyRemoteControl::setDiagnosticsEnabled(bool enabled)
{
	diagnosticsEnabled_ = enabled;
	log("Remote USB HID diagnostics enabled=" + boolText(enabled));
}

void USBHIDTelephonyRemoteControl::updateDeviceMatching(const std::string &reason)
{
	if (!manager_)
		return;
	std::vector<HidManager::Match> matching;
	// The first dictionary takes nodes whose first top-level collection is on the telephony page,
	// the second those with any application collection there.
	matching.push_back({telephonyPage, std::nullopt, std::nullopt, std::nullopt});
	matching.push_back({std::nullopt, telephonyPage, std::nullopt, std::nullopt});
	// A set, so that two bindings for 10:20 and a learning entry "10:20" give a single dictionary.
	std::set<std::string> texts;
	for (const auto &b : hookSwitchBindings_)
		texts.insert(std::to_string(b.vendorId) + ":" + std::to_string(b.productId));
	texts.insert(hookSwitchLearningAllowedDevices_.begin(), hookSwitchLearningAllowedDevices_.end());
	for (const auto &text : texts) {
		const auto colon = text.find(':');
		if (colon == std::string::npos)
			continue;
		const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
		// Accepts an optional minus followed by digits and nothing else. std::stoll alone would
		// also take leading spaces, a plus sign or trailing text, as in "12abc"; a number too
		// large for it throws and gives no value.
		auto decimal = [](const std::string &s) -> std::optional<std::int64_t> {
			if (s.empty())
				return std::nullopt;
			std::size_t i = s[0] == '-' ? 1 : 0;
			if (i == s.size())
				return std::nullopt;
			for (std::size_t j = i; j < s.size(); ++j) {
				if (s[j] < '0' || s[j] > '9')
					return std::nullopt;
			}
			try {
				return std::stoll(s);
			} catch (...) {
				return std::nullopt;
			}
		};
		const auto vendor = decimal(a), product = decimal(b);
		if (vendor && product)
			matching.push_back({std::nullopt, std::nullopt, vendor, product});
	}
	// Counted before the list is moved away.
	const std::size_t total = matching.size();
	manager_->setDeviceMatching(std::move(matching));
	// vendorProduct counts the texts, including any that did not parse: with three texts, one of
	// them malformed, it shows 3 while total is 4.
	log("Remote USB HID matching updated reason=" + reason +
		" telephony=2 vendorProduct=" + std::to_string(texts.size()) + " total=" + std::to_string(total));
}

void USBHIDTelephonyRemoteControl::handleDeviceMatched(const HidDeviceRef &device)
{
	logDevice(device, "Remote USB HID device matched");
	// Comes before the indicators, since registration primes report baselines where a report-diff
	// binding applies, and the off-hook write starts from a baseline.
	reconfigureInputReports("device-matched");
	sendIndicatorsToMatchedDevice(device);
	emitDeviceCountChange();
}

// handleInputValue() calls this for the values it accepts, so the mute indicator follows the
// headset used last.
void USBHIDTelephonyRemoteControl::setActiveDevice(const HidDeviceRef &device, const std::optional<DeviceInfo> &info)
{
	// What the previous device showed says nothing about this one.
	if (activeDevice_ != device)
		lastKnownMuteIndicator_.reset();
	activeDevice_ = device;
	activeDeviceInfo_ = info;
}

void USBHIDTelephonyRemoteControl::handleDeviceRemoved(const HidDeviceRef &device)
{
	logDevice(device, "Remote USB HID device removed");
	if (activeDevice_ && device && activeDevice_ == device) {
		activeDevice_.reset();
		activeDeviceInfo_.reset();
		lastKnownMuteIndicator_.reset();
	}
	// logDevice() and this call put the device back into knownDeviceInfoByInstanceId_, so
	// removeDeviceState() has to follow them to clear the entry.
	if (const auto info = deviceInfo(device))
		cancelReportCallbackHooks(info->vendorId, info->productId, &*info, "device-removed");
	if (device) {
		removeDeviceState(device->id(), "device-removed");
		offHookAwaitingReport_.erase(device->id());
	}
	emitDeviceCountChange();
}

// The device stays open in the manager; the entry in the disabled set is what keeps out its
// values, its report registration and the indicator writes. A second call for the same device does
// nothing, and stop() or new bindings lift the ban.
void USBHIDTelephonyRemoteControl::disableDevice(
	const HidDeviceRef &device, const std::optional<DeviceInfo> &info, const std::string &reason)
{
	if (!device || disabledDeviceInstanceIds_.contains(device->id()))
		return;
	disabledDeviceInstanceIds_.insert(device->id());
	if (activeDevice_ == device) {
		activeDevice_.reset();
		activeDeviceInfo_.reset();
		lastKnownMuteIndicator_.reset();
	}
	removeDeviceState(device->id(), "disabled-" + reason);
	log("Remote USB HID device disabled device=" + labelOr(info) + " reason=" + reason + " dev=0x" +
		upperHex(device->id()));
}

// ---- input-report registration and device-state removal

bool USBHIDTelephonyRemoteControl::hasReportBinding(const DeviceInfo &info, bool reportDiffOnly) const
{
	for (const auto &b : hookSwitchBindings_) {
		if (b.vendorId != info.vendorId || b.productId != info.productId)
			continue;
		// Registration accepts any report binding, but baselines matter only to those that compare
		// reports, hence the narrower test.
		if (reportDiffOnly ? b.effectiveTrigger() == HookSwitchBinding::Trigger::reportDiff
				   : b.isReportBinding())
			return true;
	}
	return false;
}

bool USBHIDTelephonyRemoteControl::needsInputReports(const DeviceInfo &info) const
{
	// Learning needs raw reports from an allowed headset that may have no binding yet.
	if (isLearningHookSwitch_ &&
		hookSwitchLearningAllowedDevices_.contains(deviceKeyText(info.vendorId, info.productId)))
		return true;
	return hasReportBinding(info, false);
}

// Brings the registrations in line with the bindings, the learning state and the disabled set. It
// can be called again at any time: registrations no longer wanted go, and existing ones are kept.
void USBHIDTelephonyRemoteControl::reconfigureInputReports(const std::string &reason)
{
	if (!isStarted_ || !manager_)
		return;
	std::set<std::uint64_t> wanted;
	std::vector<HidDeviceRef> wantedDevices;
	for (const auto &d : manager_->devices()) {
		const auto info = deviceInfo(d);
		if (!info || isDisabled(d) || !needsInputReports(*info))
			continue;
		wanted.insert(d->id());
		wantedDevices.push_back(d);
	}
	// Takes the full reset, which also clears the reducers shared between devices and the pending
	// report hooks.
	if (wanted.empty()) {
		removeAllInputReportCallbacks(reason);
		return;
	}
	// Collected first, because removeDeviceState() erases from the map walked here.
	std::vector<std::uint64_t> stale;
	for (const auto &[id, reg] : inputReportRegistrations_) {
		if (!wanted.contains(id))
			stale.push_back(id);
	}
	for (auto id : stale)
		removeDeviceState(id, "reconfigure-" + reason);
	// While learning, force lets through headsets without a report binding; the list already holds
	// only wanted devices.
	for (const auto &d : wantedDevices)
		registerInputReportCallback(d, reason, isLearningHookSwitch_);
}

void USBHIDTelephonyRemoteControl::registerInputReportCallback(
	const HidDeviceRef &device, const std::string &reason, bool force)
{
	if (!isStarted_)
		return;
	const auto info = deviceInfo(device);
	if (!info)
		return;
	if (!force && !hasReportBinding(*info, false))
		return;
	const bool reportDiff = hasReportBinding(*info, true);
	// A device is registered once. Its baselines are primed again all the same, because
	// setHookSwitchBindings() clears them without dropping the registration.
	if (const auto it = inputReportRegistrations_.find(device->id()); it != inputReportRegistrations_.end()) {
		if (reportDiff && it->second.openResult == 0)
			primeReportBaselines(device, *info, "existing-registration-" + reason);
		return;
	}
	const auto maxInput = static_cast<std::int64_t>(device->descriptor().maxInputReportSize());
	// A device without input reports has nothing to deliver, so it gets no registration and is
	// looked at again on the next reconfiguration.
	if (maxInput < 1) {
		log("Remote USB HID input report skipped: missing MaxInputReportSize device=" + info->logLabel() +
			" reason=" + reason);
		return;
	}
	// The node is open already (the manager opened it); a read-only node still
	// delivers its reports.
	const int openResult = 0;
	if (reportDiff)
		primeReportBaselines(device, *info, reason);
	inputReportRegistrations_[device->id()] = {device, maxInput, openResult, now()};
	log("Remote USB HID input report callback registered device=" + info->logLabel() +
		" maxInput=" + std::to_string(maxInput) + " open=" + std::to_string(openResult) + " reason=" + reason);
}

void USBHIDTelephonyRemoteControl::removeAllInputReportCallbacks(const std::string &reason)
{
	// Ids are copied because each removal erases from the map.
	std::vector<std::uint64_t> ids;
	for (const auto &[id, reg] : inputReportRegistrations_)
		ids.push_back(id);
	for (auto id : ids)
		removeDeviceState(id, reason);
	// Runs even when nothing was registered; only the log line depends on the count.
	synchronizedReportFrames_.reset();
	eposButtonOnHooks_.reset();
	reportInputCapabilities_.removeAll();
	cancelAllReportCallbackHooks(reason);
	if (!ids.empty())
		log("Remote USB HID input report callbacks removed count=" + std::to_string(ids.size()) +
			" reason=" + reason);
}

// Forgets what is held for one instance, whether it was unplugged, disabled or is no longer
// wanted. Timers are cancelled before their entries go, so no decision of this device fires later.
void USBHIDTelephonyRemoteControl::removeDeviceState(std::uint64_t instanceId, const std::string &reason)
{
	if (const auto it = knownDeviceInfoByInstanceId_.find(instanceId); it != knownDeviceInfoByInstanceId_.end()) {
		// Copied, because the call below logs through onEvent and a handler may change the map.
		const DeviceInfo info = it->second;
		cancelReportCallbackHooks(info.vendorId, info.productId, &info, reason);
	}
	inputReportRegistrations_.erase(instanceId);
	// These filters are shared by the devices and are reset whole, which also drops another
	// headset's unfinished frame. eposCallStates_ and the maps below lose this instance's entries
	// alone.
	synchronizedReportFrames_.reset();
	rawEPOSReports_.reset();
	eposMuteRepeats_.reset();
	eposCallStates_.remove(instanceId);
	eposButtonOnHooks_.reset();
	knownDeviceInfoByInstanceId_.erase(instanceId);
	reportInputCapabilities_.unregisterInterface(instanceId);
	for (auto it = pendingHookDecision_.begin(); it != pendingHookDecision_.end();) {
		if (it->first.deviceInstanceId == instanceId) {
			it->second.workItem->cancel();
			it = pendingHookDecision_.erase(it);
		} else {
			++it;
		}
	}
	// Fits any map whose key carries a deviceInstanceId.
	auto dropInstance = [instanceId](auto &map) {
		std::erase_if(
			map, [instanceId](const auto &entry) { return entry.first.deviceInstanceId == instanceId; });
	};
	dropInstance(hookLastState_);
	dropInstance(baselines_.hookSwitchReportBaselineByElement);
	cancelPendingReportBaselines(instanceId);
	dropInstance(baselines_.hookSwitchReportLastBytesByElement);
	dropInstance(hookSwitchReportLastAtByElement_);
	dropInstance(hookSwitchReportTraceSeqByElement_);
	log("Remote USB HID device state removed reason=" + reason + " dev=0x" + upperHex(instanceId));
}

void USBHIDTelephonyRemoteControl::cancelReportCallbackHooks(
	std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info, const std::string &reason)
{
	// A known location limits the cancel to one physical headset. With two 10:20 headsets at
	// locations 1 and 2, removing the first leaves the second's decision pending; without a
	// location the decisions of both are cancelled.
	std::optional<std::string> physical;
	if (info && info->locationId)
		physical = physicalDeviceKey(vendorId, productId, info);
	std::size_t removed = 0;
	for (auto it = pendingReportCallbackHooks_.begin(); it != pendingReportCallbackHooks_.end();) {
		const auto &k = it->first;
		if (k.vendorId == vendorId && k.productId == productId &&
			(!physical || k.physicalDeviceKey == *physical)) {
			it->second.workItem->cancel();
			it = pendingReportCallbackHooks_.erase(it);
			++removed;
		} else {
			++it;
		}
	}
	// Silent when nothing was pending, since each phone-mute press also calls this.
	if (!removed)
		return;
	log("Remote USB HID hook switch report callback cancelled: " + reason +
		" device=" + (info ? info->logLabel() : std::to_string(vendorId) + ":" + std::to_string(productId)) +
		" count=" + std::to_string(removed));
}

void USBHIDTelephonyRemoteControl::cancelAllReportCallbackHooks(const std::string &reason)
{
	if (pendingReportCallbackHooks_.empty())
		return;
	const std::size_t n = pendingReportCallbackHooks_.size();
	for (auto &[key, pending] : pendingReportCallbackHooks_)
		pending.workItem->cancel();
	pendingReportCallbackHooks_.clear();
	log("Remote USB HID hook switch report callbacks cancelled count=" + std::to_string(n) + " reason=" + reason);
}

// ---- call context

void USBHIDTelephonyRemoteControl::setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
	RemoteHookCallPhase phase, const std::string &reason)
{
	const RemoteHookCallContext next{generation, targetCallId, phase};
	// An unchanged context must not cancel a press that is still being decided.
	if (next == hookSwitchCallContext_)
		return;
	const std::uint64_t previousGeneration = hookSwitchCallContext_.generation;
	const bool targetChanged = hookSwitchCallContext_.targetCallID != targetCallId;
	hookSwitchCallContext_ = next;
	synchronizedReportFrames_.reset();
	eposButtonOnHooks_.reset();
	hookContextBeganAt_ = now();
	// A new phase or generation of the same call keeps the debounce times and hook states. Another
	// call drops them, so that its first press is not swallowed as a repeat of the previous
	// call's.
	if (targetChanged) {
		rawEPOSReports_.reset();
		eposMuteRepeats_.reset();
		lastHookSwitchToggleAt_.reset();
		lastHookSwitchStateAt_.reset();
		lastHookSwitchStateKey_.reset();
		// Set to on hook rather than erased: handleHookState() then ignores a late release from
		// the previous call, while the next off-hook value counts as a change. With the entry
		// erased, that release would be reported as onHook.
		for (auto &[key, state] : hookLastState_)
			state = false;
	}
	// A press still being decided belongs to the old context. With its state back at on hook,
	// letting go of the button is not reported in the new one.
	for (auto &[key, pending] : pendingHookDecision_) {
		pending.workItem->cancel();
		hookLastState_[key] = false;
	}
	pendingHookDecision_.clear();
	cancelAllReportCallbackHooks("call-context-changed");
	log("Remote USB HID call context generation=" + std::to_string(generation) +
		" call=" + (targetCallId ? std::to_string(*targetCallId) : std::string("none")) +
		" phase=" + std::string(rawValue(phase)) + " previousGeneration=" + std::to_string(previousGeneration) +
		" reason=" + reason);
}

// ---- element-value path

void USBHIDTelephonyRemoteControl::handleInputValue(const HidDeviceRef &device, const platform::HidValueChange &value)
{
	if (!device || !value.element || isDisabled(device))
		return;
	const HidElement &element = *value.element;
	const auto info = deviceInfo(device);
	setActiveDevice(device, info);
	const std::int64_t vendor = info ? info->vendorId : 0;
	const std::int64_t product = info ? info->productId : 0;
	const std::string deviceKey = std::to_string(vendor) + ":" + std::to_string(product);
	const ElementKey key{
		device->id(), vendor, product, element.usagePage, element.usage, element.reportId, element.cookie};
	const std::int64_t page = element.usagePage;
	const std::int64_t usage = element.usage;

	// Traced before learning or any branch can consume the value.
	traceDiscoveryElementValue(element, key, info, deviceKey, value.integer, value.bytes);
	if (isLearningHookSwitch_ && hookSwitchLearningAllowedDevices_.contains(deviceKey) &&
		learnFromInputValue(device, element, key, info, value.integer, value.bytes))
		return;
	// Tested before the bindings, so a binding on the drop usage has no effect on element values.
	if (page == telephonyPage && usage == dropUsage) {
		handleTelephonyDrop(key, info, value.integer);
		return;
	}
	if (info) {
		if (const HookSwitchBinding *binding = elementBinding(*info, page, usage, element.reportId)) {
			if (binding->effectiveTrigger() == HookSwitchBinding::Trigger::reportDiff) {
				// Copied because the evaluation can emit events, and a handler that sets new
				// bindings would leave the pointer dangling.
				const HookSwitchBinding copy = *binding;
				evaluateHookSwitchReport(copy, key, value.bytes, info, value.integer, std::nullopt);
				return;
			}
			// A boolean hook switch on the telephony page of this vendor and product counts as the
			// standard element even when bound, so its observation carries telephonyElement
			// instead of customElement.
			const bool eposBoolean = vendor == eposVendor && product == eposProduct &&
						 page == telephonyPage && usage == hookSwitchUsage &&
						 isBooleanElement(element);
			handleHookState(eposBoolean ? HookSwitchKind::telephony : HookSwitchKind::custom,
				value.integer != 0, key, info, value.integer);
			return;
		}
	}
	// elementBinding() skips the phone-mute usage, so a binding on it cannot keep the value from
	// getting here.
	if (page == telephonyPage && usage == phoneMuteUsage) {
		handlePhoneMute(element, info, deviceKey, value.integer);
		return;
	}
	if (page == telephonyPage && usage == hookSwitchUsage) {
		// Reached only without a binding for the element. For this headset a non-boolean value is
		// not read as a hook state.
		if (info && vendor == eposVendor && product == eposProduct && !isBooleanElement(element)) {
			log("Remote USB HID EPOS hook ignored: not a boolean telephony element");
			return;
		}
		handleHookState(HookSwitchKind::telephony, value.integer != 0, key, info, value.integer);
	}
}

// Picks the most specific binding for an element. A matching report id scores 2 and byte diffs
// score 1, so an id without diffs (2) beats diffs without an id (1), and both together give 3. A
// named but different report id excludes the binding, and on a tie the earlier one wins. The
// pointer is valid until the bindings are replaced.
const HookSwitchBinding *USBHIDTelephonyRemoteControl::elementBinding(
	const DeviceInfo &info, std::int64_t usagePage, std::int64_t usage, std::int64_t reportId) const
{
	const HookSwitchBinding *best = nullptr;
	int bestScore = -1;
	for (const auto &b : hookSwitchBindings_) {
		// These bindings act on raw reports, not on element values.
		if (b.trigger == HookSwitchBinding::Trigger::reportCallback)
			continue;
		if (b.usagePage == telephonyPage && b.usage == phoneMuteUsage)
			continue;
		if (b.vendorId != info.vendorId || b.productId != info.productId || b.usagePage != usagePage ||
			b.usage != usage)
			continue;
		int score = 0;
		if (b.reportId) {
			if (*b.reportId != reportId)
				continue;
			score = 2;
		}
		if (!b.byteDiffs.empty())
			score += 1;
		if (score > bestScore) {
			best = &b;
			bestScore = score;
		}
	}
	return best;
}

// Time and context come from the caller, because a delayed off-hook is reported with the moment
// and the call context of the press. The sequence number starts over after stop().
void USBHIDTelephonyRemoteControl::emitObservation(RemoteHookActionShape shape, HookSwitchKind kind,
	const std::optional<DeviceInfo> &info, double observedAt, const RemoteHookCallContext &context)
{
	RemoteHookObservation o;
	o.sequence = ++hookSwitchObservationSequence_;
	o.observedAt = observedAt;
	o.observedContext = context;
	if (info)
		o.source = {info->vendorId, info->productId, info->locationId, info->instanceId};
	o.shape = shape;
	switch (kind) {
	case HookSwitchKind::telephony:
	// Drop shares the telephony signal; the kind sent with the event still tells the two apart.
	case HookSwitchKind::drop:
		o.signal = RemoteHookSignal::telephonyElement;
		break;
	case HookSwitchKind::custom:
		o.signal = RemoteHookSignal::customElement;
		break;
	case HookSwitchKind::report:
		o.signal = RemoteHookSignal::reportStateEdge;
		break;
	}
	emit(RemoteHookSwitchEvent{o, kind, info});
}

void USBHIDTelephonyRemoteControl::handleTelephonyDrop(
	const ElementKey &key, const std::optional<DeviceInfo> &info, std::int64_t value)
{
	// Zero is the release of the button and carries no action.
	if (value == 0)
		return;
	const double t = now();
	// The time is shared with the toggles of handleHookState(), so a headset that sends both a
	// drop and a quick hook press for one action gives one event.
	if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce)
		return;
	lastHookSwitchToggleAt_ = t;
	emitObservation(RemoteHookActionShape::drop, HookSwitchKind::drop, info, t, hookSwitchCallContext_);
	log("Remote USB HID telephony drop -> toggle device=" + labelOr(info) + " " + key.label() +
		" int=" + std::to_string(value));
}

// Tells a button press from a lasting hook change by waiting. Off hook starts a timer of
// pendingOffHookDelay: values 1 then 0 within it give one toggle, while 1, the delay and then 0
// give offHook followed by onHook. A value equal to the element's last state is ignored, but an
// element seen for the first time has no state, so even a first 0 goes on and can be reported as
// onHook.
void USBHIDTelephonyRemoteControl::handleHookState(HookSwitchKind kind, bool isOffHook, const ElementKey &key,
	const std::optional<DeviceInfo> &info, std::int64_t value)
{
	if (const auto it = hookLastState_.find(key); it != hookLastState_.end() && it->second == isOffHook)
		return;
	// Stored before the checks below, so a change they swallow still counts as seen.
	hookLastState_[key] = isOffHook;
	const std::string kindText(rawValue(kind));
	const double t = now();
	// The remembered state has no instance id or cookie, so the same state arriving within the
	// window through a second interface of the same model counts as a duplicate.
	auto sameState = [&](bool offHook) {
		const auto &k = lastHookSwitchStateKey_;
		return k && k->kind == kind && k->vendorId == key.vendorId && k->productId == key.productId &&
		       k->usagePage == key.usagePage && k->usage == key.usage && k->reportId == key.reportId &&
		       k->isOffHook == offHook && lastHookSwitchStateAt_ &&
		       t - *lastHookSwitchStateAt_ < stateDuplicateWindow;
	};
	if (!isOffHook) {
		if (const auto it = pendingHookDecision_.find(key); it != pendingHookDecision_.end()) {
			// The pending press is removed before the debounce check, so a swallowed toggle cannot
			// come back as off hook when the delay ends.
			it->second.workItem->cancel();
			pendingHookDecision_.erase(it);
			if (lastHookSwitchToggleAt_ && t - *lastHookSwitchToggleAt_ < toggleDebounce)
				return;
			lastHookSwitchToggleAt_ = t;
			emitObservation(RemoteHookActionShape::toggle, kind, info, t, hookSwitchCallContext_);
			log("Remote USB HID hook switch toggle (" + kindText + ") device=" + labelOr(info) + " " +
				key.label() + " int=" + std::to_string(value));
			return;
		}
		if (sameState(false))
			return;
		lastHookSwitchStateAt_ = t;
		lastHookSwitchStateKey_ = HookSwitchStateKey{
			kind, key.vendorId, key.productId, key.usagePage, key.usage, key.reportId, false};
		emitObservation(RemoteHookActionShape::onHook, kind, info, t, hookSwitchCallContext_);
		log("Remote USB HID hook switch state=onhook (" + kindText + ") device=" + labelOr(info) + " " +
			key.label() + " int=" + std::to_string(value));
		return;
	}
	if (const auto it = pendingHookDecision_.find(key); it != pendingHookDecision_.end())
		it->second.workItem->cancel();
	// Ties the timer to this press: a timer of an earlier press that still runs finds another
	// token and does nothing.
	const std::uint64_t token = ++nextPendingHookToken_;
	const RemoteHookCallContext context = hookSwitchCallContext_;
	std::weak_ptr<USBHIDTelephonyRemoteControl> weak = weak_from_this();
	// Captures the press time t and the context, so the later observation describes the moment of
	// the press, not the end of the delay.
	auto item = std::make_shared<Cancellable>(
		main_.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(
					std::chrono::duration<double>(pendingOffHookDelay)),
			[weak, key, token, context, kind, info, t, value] {
				if (auto self = weak.lock())
					self->commitPendingOffHook(key, token, context, kind, info, t, value);
			}));
	pendingHookDecision_[key] = PendingHookDecision{token, item};
}

void USBHIDTelephonyRemoteControl::commitPendingOffHook(const ElementKey &key, std::uint64_t token,
	const RemoteHookCallContext &context, HookSwitchKind kind, const std::optional<DeviceInfo> &info,
	double observedAt, std::int64_t value)
{
	// No entry means the press was released or cancelled meanwhile; another token means a newer
	// press took its place.
	const auto it = pendingHookDecision_.find(key);
	if (it == pendingHookDecision_.end() || it->second.token != token)
		return;
	pendingHookDecision_.erase(it);
	// A press begun under another call context must not act on the present call.
	if (hookSwitchCallContext_ != context)
		return;
	const double t = now();
	// One last state is remembered for all elements, so any other state reported in between ends
	// the match. The window is measured at commit time, while the observation keeps the time of
	// the press.
	const auto &k = lastHookSwitchStateKey_;
	if (k && k->kind == kind && k->vendorId == key.vendorId && k->productId == key.productId &&
		k->usagePage == key.usagePage && k->usage == key.usage && k->reportId == key.reportId && k->isOffHook &&
		lastHookSwitchStateAt_ && t - *lastHookSwitchStateAt_ < stateDuplicateWindow)
		return;
	lastHookSwitchStateAt_ = t;
	lastHookSwitchStateKey_ =
		HookSwitchStateKey{kind, key.vendorId, key.productId, key.usagePage, key.usage, key.reportId, true};
	emitObservation(RemoteHookActionShape::offHook, kind, info, observedAt, context);
	log("Remote USB HID hook switch state=offhook (" + std::string(rawValue(kind)) + ") device=" + labelOr(info) +
		" " + key.label() + " int=" + std::to_string(value));
}

void USBHIDTelephonyRemoteControl::handlePhoneMute(const HidElement &element, const std::optional<DeviceInfo> &info,
	const std::string &deviceKey, std::int64_t value)
{
	(void)deviceKey;
	const std::int64_t vendor = info ? info->vendorId : 0;
	const std::int64_t product = info ? info->productId : 0;
	// Hook-callback suppression is set whether or not mute sync is on, so that pressing mute is
	// not also taken for a hook press. A press opens 750 ms and cancels decisions already pending;
	// a release can only lengthen an open window.
	if (value != 0) {
		suppress(reportCallbackHookSuppressedUntilByDevice_, "hook switch report callback", vendor, product,
			"phone-mute", 0.75);
		cancelReportCallbackHooks(vendor, product, info ? &*info : nullptr, "phone-mute");
		suppress(muteReleaseSuppressedUntilByDevice_, "mute release", vendor, product, "phone-mute-press", 0.9);
	} else {
		extendReportCallbackHookSuppression(vendor, product, "phone-mute-release", 0.5);
	}
	// Comes after the suppression, which hook handling needs even when mute events are switched
	// off.
	if (!headsetMuteSync_.isEnabled) {
		diagnostics("Remote USB HID phone mute ignored: headset mute sync off value=" + std::to_string(value) +
			    " device=" + labelOr(info));
		return;
	}
	const auto out = phoneMuteDecoder_.ingest(value, element.isRelative, now());
	switch (out.kind) {
	case PhoneMuteDecoder::Output::Kind::none:
	// The decoder waits for more input, so there is nothing to report yet.
	case PhoneMuteDecoder::Output::Kind::pendingPress:
		return;
	case PhoneMuteDecoder::Output::Kind::toggle:
		// Two toggles for one press would cancel each other out, hence the duplicate filter. The
		// state case below names its value and needs none.
		if (!admitMuteToggle(vendor, product, info))
			return;
		emit(RemoteMuteToggleEvent{RemoteMuteSignal::phoneMuteElement, info});
		log("Remote USB HID mute toggle relative=true device=" + labelOr(info));
		return;
	case PhoneMuteDecoder::Output::Kind::state:
		emit(RemoteMuteStateEvent{out.muted, info});
		log("Remote USB HID mute state=" + boolText(out.muted) + " relative=false device=" + labelOr(info));
		return;
	}
}

// ---- suppression windows

void USBHIDTelephonyRemoteControl::suppress(std::map<std::string, double> &windows, const std::string &what,
	std::int64_t vendorId, std::int64_t productId, const std::string &reason, double duration)
{
	const std::string key = std::to_string(vendorId) + ":" + std::to_string(productId);
	const double until = now() + duration;
	// A missing entry starts at 0, and the later deadline wins, so a short window does not cut a
	// longer one: with a deadline of 5.0, a request of 0.3 s at 4.5 gives 4.8 and changes nothing.
	auto &deadline = windows[key];
	deadline = std::max(deadline, until);
	diagnostics("Remote USB HID " + what + " suppression set device=" + key +
		    " duration=" + std::to_string(wholeMs(duration)) + "ms reason=" + reason);
}

// Lengthens an open window but does not open one, and erases one that has run out. With a window
// until 0.75 from a press at 0, a release at 0.5 moves it to 1.0, while a release at 0.1 would
// give 0.6 and leaves it alone.
void USBHIDTelephonyRemoteControl::extendReportCallbackHookSuppression(
	std::int64_t vendorId, std::int64_t productId, const std::string &reason, double duration)
{
	const std::string key = std::to_string(vendorId) + ":" + std::to_string(productId);
	const auto it = reportCallbackHookSuppressedUntilByDevice_.find(key);
	if (it == reportCallbackHookSuppressedUntilByDevice_.end())
		return;
	const double t = now();
	if (it->second <= t) {
		reportCallbackHookSuppressedUntilByDevice_.erase(it);
		return;
	}
	if (it->second < t + duration) {
		it->second = t + duration;
		diagnostics("Remote USB HID hook switch report callback suppression extended device=" + key +
			    " duration=" + std::to_string(wholeMs(duration)) + "ms reason=" + reason);
	}
}

// Lets one toggle per vendor and product through in each muteToggleDuplicateWindow. A rejected
// toggle does not move the stored time, so a stream of repeats cannot hold the window open.
bool USBHIDTelephonyRemoteControl::admitMuteToggle(
	std::int64_t vendorId, std::int64_t productId, const std::optional<DeviceInfo> &info)
{
	const std::string key = std::to_string(vendorId) + ":" + std::to_string(productId);
	const double t = now();
	if (const auto it = lastMuteToggleAtByDevice_.find(key);
		it != lastMuteToggleAtByDevice_.end() && t - it->second < muteToggleDuplicateWindow) {
		log("Remote USB HID mute toggle ignored: duplicate delta=" + std::to_string(wholeMs(t - it->second)) +
			"ms device=" + (info ? info->logLabel() : key));
		return false;
	}
	lastMuteToggleAtByDevice_[key] = t;
	return true;
}

// ---- indicators

void USBHIDTelephonyRemoteControl::setHeadsetMuteSync(bool enabled)
{
	if (enabled == headsetMuteSync_.isEnabled)
		return;
	headsetMuteSync_.isEnabled = enabled;
	// A half-decoded press and the remembered indicator are dropped, so the next
	// setMuteIndicator() writes even if the value is the same. Nothing is written here.
	phoneMuteDecoder_.reset();
	lastKnownMuteIndicator_.reset();
	log(std::string("Remote USB HID headset mute sync ") + (enabled ? "on" : "off"));
}

// Gathers the phone-mute and LED mute elements, lets MuteIndicatorTargets::select() choose among
// their descriptors and maps the choice back to elements. The pointers lead into the device's own
// descriptor, so the caller must keep the device alive while using them.
std::vector<const HidElement *> USBHIDTelephonyRemoteControl::writableMuteElements(const HidDeviceRef &device) const
{
	struct Candidate {
		const HidElement *element;
		HIDElementDescriptor descriptor;
	};
	std::vector<Candidate> candidates;
	for (const auto &[page, usage] : {std::pair<std::int64_t, std::int64_t>{telephonyPage, phoneMuteUsage},
		     std::pair<std::int64_t, std::int64_t>{ledPage, ledMuteUsage}}) {
		for (const auto &e : device->descriptor().elements) {
			if (e.usagePage != page || e.usage != usage)
				continue;
			using Kind = HIDElementDescriptor::Kind;
			const Kind kind = e.type == HidElementType::output    ? Kind::output
					  : e.type == HidElementType::feature ? Kind::feature
									      : Kind::input;
			candidates.push_back({&e, HIDElementDescriptor{page, usage, kind}});
		}
	}
	std::vector<HIDElementDescriptor> descriptors;
	for (const auto &c : candidates)
		descriptors.push_back(c.descriptor);
	std::vector<const HidElement *> out;
	// Two elements can have equal descriptors; marking the used ones makes each selected
	// descriptor claim a different element.
	std::vector<bool> taken(candidates.size(), false);
	for (const auto &want : MuteIndicatorTargets::select(descriptors)) {
		for (std::size_t i = 0; i < candidates.size(); ++i) {
			if (!taken[i] && candidates[i].descriptor == want) {
				taken[i] = true;
				out.push_back(candidates[i].element);
				break;
			}
		}
	}
	return out;
}

void USBHIDTelephonyRemoteControl::setMuteIndicator(bool muted)
{
	// Stored before the early returns, so a headset that arrives later, or after the next start,
	// still gets the value.
	muteIndicatorWanted_ = muted;
	if (!isStarted_ || !headsetMuteSync_.isEnabled)
		return;
	if (lastKnownMuteIndicator_ && *lastKnownMuteIndicator_ == muted)
		return;
	if (!activeDevice_) {
		log("Remote USB HID mute indicator skipped: no active device");
		return;
	}
	// After a failed write the remembered value stays as it was, so the same request is tried
	// again next time.
	if (writeMuteIndicator(activeDevice_, activeDeviceInfo_, muted))
		lastKnownMuteIndicator_ = muted;
}

bool USBHIDTelephonyRemoteControl::writeMuteIndicator(
	const HidDeviceRef &device, const std::optional<DeviceInfo> &info, bool muted)
{
	if (isDisabled(device)) {
		log("Remote USB HID mute indicator skipped: device disabled device=" + labelOr(info));
		return false;
	}
	const auto elements = writableMuteElements(device);
	if (elements.empty()) {
		log("Remote USB HID mute indicator skipped: no writable mute element device=" + labelOr(info));
		return false;
	}
	bool written = false;
	// A success does not end the loop, since a headset may show mute through more than one
	// element; one successful write is enough for the result.
	for (const HidElement *e : elements) {
		const std::int64_t v = muted ? 1 : 0;
		const auto result = device->writeElementInteger(*e, v);
		written = written || result == platform::HidWriteResult::ok;
		log("Remote USB HID mute indicator set device=" + labelOr(info) + " page=0x" + upperHex(e->usagePage) +
			" usage=0x" + upperHex(e->usage) + " v=" + std::to_string(v) +
			" res=" + platform::hidWriteResultName(result));
	}
	return written;
}

void USBHIDTelephonyRemoteControl::sendIndicatorsToMatchedDevice(const HidDeviceRef &device)
{
	// A newly arrived device shows an unknown state. Kept values would make the next set call
	// return early without writing.
	lastKnownMuteIndicator_.reset();
	lastKnownOffHookIndicator_.reset();
	if (!isStarted_ || !device || isDisabled(device))
		return;
	const auto info = deviceInfo(device);
	if (!info)
		return;
	// The result is not remembered, because this device need not be the active one that
	// lastKnownMuteIndicator_ describes.
	if (muteIndicatorWanted_ && headsetMuteSync_.isEnabled && !writableMuteElements(device).empty())
		writeMuteIndicator(device, info, *muteIndicatorWanted_);
	if (!offHookIndicatorWanted_)
		return;
	// Only the first report-diff binding counts, as in setOffHookIndicator(). If it belongs to
	// another headset, nothing is written here.
	for (const auto &b : hookSwitchBindings_) {
		if (b.effectiveTrigger() != HookSwitchBinding::Trigger::reportDiff)
			continue;
		if (b.vendorId == info->vendorId && b.productId == info->productId &&
			writeOffHookIndicator(device, *info, b, *offHookIndicatorWanted_))
			lastKnownOffHookIndicator_ = *offHookIndicatorWanted_;
		break;
	}
}

void USBHIDTelephonyRemoteControl::rewriteOffHookAfterFirstReport(const HidDeviceRef &device, const DeviceInfo &info)
{
	// The erase both tests and clears the wait, so one missing baseline leads to one retry.
	// writeOffHookIndicator() puts the device back if there are still no bytes.
	if (!device || !offHookAwaitingReport_.erase(device->id()) || !offHookIndicatorWanted_)
		return;
	// Another headset's write may already have recorded the wanted state.
	if (lastKnownOffHookIndicator_ == offHookIndicatorWanted_)
		return;
	for (const auto &b : hookSwitchBindings_) {
		if (b.effectiveTrigger() != HookSwitchBinding::Trigger::reportDiff)
			continue;
		if (b.vendorId == info.vendorId && b.productId == info.productId &&
			writeOffHookIndicator(device, info, b, *offHookIndicatorWanted_))
			lastKnownOffHookIndicator_ = *offHookIndicatorWanted_;
		break;
	}
}

void USBHIDTelephonyRemoteControl::setOffHookIndicator(bool offHook)
{
	// Kept even while stopped, for headsets matched after the next start.
	offHookIndicatorWanted_ = offHook;
	if (!isStarted_)
		return;
	if (lastKnownOffHookIndicator_ && *lastKnownOffHookIndicator_ == offHook)
		return;
	const HookSwitchBinding *binding = nullptr;
	for (const auto &b : hookSwitchBindings_) {
		if (b.effectiveTrigger() == HookSwitchBinding::Trigger::reportDiff) {
			binding = &b;
			break;
		}
	}
	if (!binding) {
		log("Remote USB HID offhook indicator skipped: no report-diff bindings");
		return;
	}
	if (!manager_) {
		log("Remote USB HID offhook indicator skipped: not started");
		return;
	}
	int attempted = 0, applied = 0;
	for (const auto &d : manager_->devices()) {
		const auto info = deviceInfo(d);
		if (!info || info->vendorId != binding->vendorId || info->productId != binding->productId ||
			isDisabled(d))
			continue;
		// Counted apart from the successes, so the log can tell an absent headset from a failed
		// write.
		++attempted;
		if (writeOffHookIndicator(d, *info, *binding, offHook))
			++applied;
	}
	const std::string device = std::to_string(binding->vendorId) + ":" + std::to_string(binding->productId);
	// Without any success the old value stays, and a repeated call with the same state tries
	// again.
	if (applied > 0)
		lastKnownOffHookIndicator_ = offHook;
	if (attempted == 0)
		log("Remote USB HID offhook indicator skipped: no matching devices " + device);
	else if (applied > 0)
		log("Remote USB HID offhook indicator applied: attempted=" + std::to_string(attempted) +
			" applied=" + std::to_string(applied) + " device=" + device + " offhook=" + boolText(offHook));
	else
		log("Remote USB HID offhook indicator failed: attempted=" + std::to_string(attempted) +
			" applied=0 device=" + device + " offhook=" + boolText(offHook));
}

// Derives an output value from the headset's input baseline. In the bytes the binding watches, the
// masked bits are set to the baseline for on hook and to its inverse for off hook; all other bits
// keep the output's present value. Returns true only when the write succeeded.
bool USBHIDTelephonyRemoteControl::writeOffHookIndicator(
	const HidDeviceRef &device, const DeviceInfo &info, const HookSwitchBinding &binding, bool offHook)
{
	const auto &elements = device->descriptor().elements;
	const HidElement *input = nullptr;
	// Without a report id in the binding, the first input element on its page and usage is taken.
	for (const auto &e : elements) {
		if (e.usagePage == binding.usagePage && e.usage == binding.usage && isInputButtonLike(e.type) &&
			(!binding.reportId || *binding.reportId == e.reportId)) {
			input = &e;
			break;
		}
	}
	if (!input) {
		log("Remote USB HID offhook indicator skipped: no input element device=" + info.logLabel() + " " +
			binding.summary());
		return false;
	}
	// Has the same fields as the key built in handleInputValue(), so both reach the same baseline
	// entry.
	const ElementKey inputKey{info.instanceId, info.vendorId, info.productId, input->usagePage, input->usage,
		input->reportId, input->cookie};
	ReportBytes baseline;
	if (const auto it = baselines_.hookSwitchReportBaselineByElement.find(inputKey);
		it != baselines_.hookSwitchReportBaselineByElement.end()) {
		baseline = it->second;
	} else {
		const auto bytes = device->currentBytes(*input);
		if (!bytes) {
			log("Remote USB HID offhook indicator skipped: no baseline bytes device=" + info.logLabel() +
				" " + binding.summary() + " " + inputKey.label());
			// rewriteOffHookAfterFirstReport() looks here to decide whether this headset needs the
			// write again.
			offHookAwaitingReport_.insert(device->id());
			return false;
		}
		baseline = *bytes;
		// Stored, so later calls derive both states from the same bytes even if the input value
		// has changed since.
		baselines_.hookSwitchReportBaselineByElement[inputKey] = baseline;
		baselines_.hookSwitchReportLastBytesByElement[inputKey] = baseline;
		log("Remote USB HID offhook indicator baseline captured device=" + info.logLabel() + " " +
			inputKey.label() + " bytes=" + std::to_string(baseline.size()));
	}
	const std::size_t length = baseline.size();
	const HidElement *output = nullptr;
	// The usage may differ from the input's, but the page must agree, and the count must equal the
	// baseline length because the diff indexes address both values.
	for (const auto &e : elements) {
		if (e.usagePage == binding.usagePage &&
			(e.type == HidElementType::output || e.type == HidElementType::feature) &&
			(!binding.reportId || *binding.reportId == e.reportId) && e.reportCount == length) {
			output = &e;
			break;
		}
	}
	if (!output) {
		log("Remote USB HID offhook indicator skipped: no output element device=" + info.logLabel() + " " +
			binding.summary());
		return false;
	}
	const ElementKey outputKey{info.instanceId, info.vendorId, info.productId, output->usagePage, output->usage,
		output->reportId, output->cookie};
	ReportBytes bytes = device->currentBytes(*output).value_or(ReportBytes{});
	// With no usable present value, the bits outside the masks start at zero.
	if (bytes.size() != length)
		bytes.assign(length, 0);
	const std::uint8_t flip = offHook ? 0xFF : 0x00;
	for (const auto &diff : binding.byteDiffs) {
		// The sign is tested before the cast, which would turn a negative index into a huge one.
		if (diff.index < 0 || static_cast<std::size_t>(diff.index) >= length)
			continue;
		const std::uint8_t m = diff.effectiveMask();
		auto &b = bytes[static_cast<std::size_t>(diff.index)];
		// Example with baseline 0x05, mask 0x0F and present byte 0x30: off hook takes 0x0A from
		// the inverted baseline and gives 0x3A, on hook gives 0x35.
		b = static_cast<std::uint8_t>((m & (baseline[static_cast<std::size_t>(diff.index)] ^ flip)) | (~m & b));
	}
	// The search above compared a field count with a byte count. They agree for 8-bit fields, but
	// other field sizes can need another length.
	if (bytes.size() != output->valueLength()) {
		log("Remote USB HID offhook indicator skipped: cannot create output value device=" + info.logLabel() +
			" bytes=" + std::to_string(length) + " " + outputKey.label());
		return false;
	}
	const auto result = device->writeElementBytes(*output, bytes);
	log("Remote USB HID offhook indicator set device=" + info.logLabel() +
		" res=" + platform::hidWriteResultName(result) + " offhook=" + boolText(offHook) +
		" bytes=" + std::to_string(length) + " " + outputKey.label());
	// Only a rejected argument or a vanished device counts as fatal; after any other failure the
	// headset stays in use. The policy then decides whether this indicator may disable a device at
	// all.
	const bool fatal =
		result == platform::HidWriteResult::badArgument || result == platform::HidWriteResult::noDevice;
	if (fatal && HeadsetIndicatorWritePolicy::disablesDeviceAfterFatalWriteFailure(
			     HeadsetIndicatorWritePolicy::Indicator::offHook))
		disableDevice(
			device, info, std::string("offhook-indicator-res=") + platform::hidWriteResultName(result));
	return result == platform::HidWriteResult::ok;
}

} // namespace rovuzo
