// The USB HID telephony remote: finds telephony headsets through the HID
// manager, turns their hook-switch, drop and phone-mute element values into
// hook observations and mute events, and writes their mute and off-hook
// indicators. Decisions belong to the headset policies; this class keeps the
// device bookkeeping, the per-element hook state and the timing windows.
//
// Main thread only. Every log line leaves as a `log` event; a line emitted
// while no handler is installed is lost. Every window and debounce is
// measured on the monotonic clock.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/headset/hid_manager.h>
#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/hid/discovery_trace.h>
#include <rovuzo/hid/hook_intent.h>
#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/mute_policy.h>
#include <rovuzo/hid/raw_report.h>
#include <rovuzo/hid/remote_control_event.h>
#include <rovuzo/hid/synchronized_report.h>
#include <rovuzo/hid/vendor_call_state.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo {

class USBHIDTelephonyRemoteControl : public std::enable_shared_from_this<USBHIDTelephonyRemoteControl> {
public:
	using DeviceInfo = HIDDeviceInfo;
	using ElementKey = HIDElementKey;

	using Event = RemoteControlEvent;

	// Makes the HID manager at each start.
	using ManagerFactory = std::function<std::unique_ptr<HidManager>()>;

	USBHIDTelephonyRemoteControl(ManagerFactory makeManager, MainQueue &main, const Clock &clock);
	~USBHIDTelephonyRemoteControl();

	std::function<void(const Event &)> onEvent;

	void start(const std::string &reason);
	void stop(const std::string &reason);
	bool isStarted() const { return isStarted_; }
	void setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings);
	void setDiagnosticsEnabled(bool enabled);
	void setHeadsetMuteSync(bool enabled);
	void setMuteIndicator(bool muted);
	void setOffHookIndicator(bool offHook);
	void setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
		RemoteHookCallPhase phase, const std::string &reason);
	// Hook-switch learning: watches the headsets present now and turns their
	// next usable press into a binding (a hookSwitchLearned event).
	void startHookSwitchLearning();
	void stopHookSwitchLearning();
	bool isLearningHookSwitch() const { return isLearningHookSwitch_; }
	// The discovery trace: while on, the element values of the allowed
	// devices (device keys "vendor:product") are logged, numbered, with what
	// changed; `context` goes into every line.
	void configureDiscoveryTrace(bool enabled, const std::set<std::string> &allowedDeviceKeys,
		const std::string &context, const HIDDiscoveryTraceSettings &settings);
	bool discoveryTraceEnabled() const { return discoveryTrace_.enabled; }
	const std::set<std::string> &hookSwitchLearningAllowedDevices() const
	{
		return hookSwitchLearningAllowedDevices_;
	}

	// Read side for the owner and tests.
	const std::vector<HookSwitchBinding> &hookSwitchBindings() const { return hookSwitchBindings_; }
	const std::optional<DeviceInfo> &activeDeviceInfo() const { return activeDeviceInfo_; }
	const std::set<std::uint64_t> &disabledDeviceInstanceIds() const { return disabledDeviceInstanceIds_; }
	const RemoteHookCallContext &callContext() const { return hookSwitchCallContext_; }
	std::optional<bool> lastKnownMuteIndicator() const { return lastKnownMuteIndicator_; }
	// Matched devices that could not be opened; a deviceAccess event says
	// when this changes.
	std::vector<HIDDeviceOpenFailure> unopenedDevices() const;
	HidManager *manager() const { return manager_.get(); }

	// HID manager callbacks (main thread).
	void handleDeviceMatched(const HidDeviceRef &device);
	void handleDeviceRemoved(const HidDeviceRef &device);
	void handleInputValue(const HidDeviceRef &device, const platform::HidValueChange &value);
	// One raw input report of a registered device, as read (a numbered
	// report starts with its id), with its monotonic time stamp in seconds.
	void handleRawReport(const HidDeviceRef &device, const std::vector<std::uint8_t> &report, double at);

	// Shared helpers.
	std::optional<DeviceInfo> deviceInfo(const HidDeviceRef &device);
	// A report time stamp (monotonic seconds) on the remote's own time line.
	double reportTime(double monotonicSeconds) const;
	// Remaining whole milliseconds of a device's windows; none when over.
	std::optional<std::int64_t> reportCallbackHookSuppressionRemainingMs(
		std::int64_t vendorId, std::int64_t productId);
	std::optional<std::int64_t> hookSwitchReportSuppressionRemainingMs(
		std::int64_t vendorId, std::int64_t productId);
	const std::map<ElementKey, ReportBytes> &reportBaselines() const
	{
		return baselines_.hookSwitchReportBaselineByElement;
	}
	static std::string physicalDeviceKey(std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info);

private:
	struct HookSwitchStateKey {
		HookSwitchKind kind = HookSwitchKind::telephony;
		std::int64_t vendorId = 0, productId = 0, usagePage = 0, usage = 0, reportId = 0;
		bool isOffHook = false;
	};
	struct PendingHookDecision {
		std::uint64_t token = 0;
		std::shared_ptr<Cancellable> workItem;
	};
	struct ReportCallbackHookKey {
		std::int64_t vendorId = 0, productId = 0, reportId = 0;
		std::string physicalDeviceKey;
		std::uint64_t callGeneration = 0;
		auto operator<=>(const ReportCallbackHookKey &) const = default;
	};
	struct PendingReportBaseline {
		double startedAt = 0;
		double updatedAt = 0;
		ReportBytes candidateBytes;
		std::string reason;
		std::shared_ptr<Cancellable> finalizeWorkItem;
	};
	struct ReportElement {
		const platform::HidElement *element = nullptr;
		ElementKey key;
	};
	struct PendingReportCallbackHook {
		std::uint64_t token = 0;
		std::shared_ptr<Cancellable> workItem;
	};
	struct ReportCallbackDecision {
		ReportCallbackHookKey key;
		std::uint64_t token = 0;
		RemoteHookCallContext context;
		DeviceInfo device;
		HookSwitchBinding binding;
		double reportAt = 0;
		std::int64_t callbackReportId = 0;
		ReportBytes bytes;
		bool validated = false;
	};
	struct LearningReportKey {
		std::uint64_t deviceInstanceId = 0;
		std::int64_t vendorId = 0, productId = 0, reportId = 0;
		auto operator<=>(const LearningReportKey &) const = default;
	};
	struct LearningReportState {
		ReportBytes baseline;
		std::int64_t baselineRepeats = 0;
		std::int64_t callbacks = 0;
		ReportBytes lastBytes;
		double lastAt = 0;
		std::optional<double> lastGap; // between the last two reports
	};
	struct DiscoveryTraceState {
		bool enabled = false;
		std::set<std::string> allowedDeviceKeys;
		std::string context;
		bool includeTelephonyEvents = false;
		bool includeDuplicates = false;
		bool includeUnchangedReports = false;
		std::int64_t maxEvents = 0;
		std::int64_t loggedEvents = 0;
		std::optional<double> expiresAt;
		std::map<HIDElementKey, std::int64_t> lastIntByElement;
		std::map<HIDElementKey, ReportBytes> lastBytesByElement;
	};
	struct InputReportRegistration {
		HidDeviceRef device;
		std::int64_t bufferLength = 0;
		int openResult = 0;
		double registeredAt = 0;
	};

	double now() const;
	void log(const std::string &text);
	void diagnostics(const std::string &text);
	void emit(Event event);
	void logDevice(const HidDeviceRef &device, const std::string &prefix);
	void emitDeviceAccess();
	// Tells again when the number of open headsets changed.
	void emitDeviceCountChange();
	bool isDisabled(const HidDeviceRef &device) const;
	void resetElementState();
	void updateDeviceMatching(const std::string &reason);
	void disableDevice(
		const HidDeviceRef &device, const std::optional<DeviceInfo> &info, const std::string &reason);

	// input-report registration and device-state removal
	bool needsInputReports(const DeviceInfo &info) const;
	bool hasReportBinding(const DeviceInfo &info, bool reportDiffOnly) const;
	void reconfigureInputReports(const std::string &reason);
	void registerInputReportCallback(const HidDeviceRef &device, const std::string &reason, bool force);
	void removeAllInputReportCallbacks(const std::string &reason);
	void removeDeviceState(std::uint64_t instanceId, const std::string &reason);
	void cancelReportCallbackHooks(
		std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info, const std::string &reason);
	void cancelAllReportCallbackHooks(const std::string &reason);

	// raw input-report path
	void handleInputReport(
		const HidDeviceRef &device, std::int64_t callbackReportId, const ReportBytes &bytes, double timestamp);
	void evaluateReportDiffBinding(const HidDeviceRef &device, const DeviceInfo &info,
		const HookSwitchBinding &binding, std::int64_t callbackReportId, const ReportBytes &bytes,
		double timestamp);
	std::optional<ReportElement> reportBindingElement(
		const HidDeviceRef &device, const DeviceInfo &info, const HookSwitchBinding &binding);
	void clearElementHookState(const ElementKey &key);

	void traceDiscoveryElementValue(const platform::HidElement &element, const ElementKey &key,
		const std::optional<DeviceInfo> &info, const std::string &deviceKey, std::int64_t value,
		const ReportBytes &bytes);

	// hook-switch learning
	void primeHookSwitchLearningBaselines();
	bool learningBaselineDiffers(const ElementKey &key, const ReportBytes &bytes) const;
	void learnFromInputReport(const DeviceInfo &info, std::int64_t reportId, const ReportBytes &bytes);
	// False when the path goes on with the value.
	bool learnFromInputValue(const HidDeviceRef &device, const platform::HidElement &element, const ElementKey &key,
		const std::optional<DeviceInfo> &info, std::int64_t value, const ReportBytes &bytes);
	void finishHookSwitchLearning(
		const HookSwitchBinding &binding, const std::optional<DeviceInfo> &info, const std::string &line);
	void clearHookSwitchLearning();
	bool learningTraceAllowed();

	// report baselines
	void noteReportBaselineCandidate(const HookSwitchBinding &binding, const ElementKey &key,
		const ReportBytes &bytes, const std::optional<DeviceInfo> &info, const std::string &reason);
	void finalizeSettledReportBaseline(
		const ElementKey &key, const HookSwitchBinding &binding, const std::optional<DeviceInfo> &info);
	void adoptReportBaseline(const ElementKey &key, const HookSwitchBinding &binding,
		const std::optional<DeviceInfo> &info, const ReportBytes &bytes, double startedAt,
		const std::string &reason);
	void primeReportBaselines(const HidDeviceRef &device, const DeviceInfo &info, const std::string &reason);
	void cancelPendingReportBaselines(std::optional<std::uint64_t> instanceId);

	// report-diff evaluation
	void evaluateHookSwitchReport(const HookSwitchBinding &binding, const ElementKey &key, const ReportBytes &bytes,
		const std::optional<DeviceInfo> &info, std::int64_t value, std::optional<double> timestamp);
	void handleReportRepeat(const HookSwitchBinding &binding, const ElementKey &key,
		const std::optional<DeviceInfo> &info, std::int64_t value, std::size_t byteCount,
		std::optional<double> delta, const std::string &reason);
	void traceHookSwitchReport(const HookSwitchBinding &binding, const ElementKey &key,
		const std::optional<DeviceInfo> &info, const ReportBytes &previous, const ReportBytes &current,
		const std::vector<HookSwitchBinding::ByteDiff> &watches, std::int64_t value);

	// report-callback decisions
	void handleReportCallbackHook(const HookSwitchBinding &binding, std::int64_t callbackReportId,
		const ReportBytes &bytes, const std::optional<DeviceInfo> &info);
	void firePendingReportCallbackHook(const ReportCallbackDecision &decision);

	// vendor reports
	bool handleEPOSVendorReport(const HookSwitchBinding &binding, const ElementKey &key,
		const std::optional<ReportBytes> &previousPayload, const ReportBytes &payload,
		EPOSImpactCallStateChange change, const std::optional<DeviceInfo> &info, double arrivedAt, double now);
	void handleEPOSButtonOnHook(
		const SynchronizedReportSample &sample, const std::optional<DeviceInfo> &info, double now);
	bool handleEPOSVendorMuteReport(const HookSwitchBinding &binding, const ReportBytes &baseline,
		const ReportBytes &payload, const std::optional<ReportBytes> &lastPayload,
		const std::vector<HookSwitchBinding::ByteDiff> &watches, const ElementKey &key,
		const std::optional<DeviceInfo> &info);
	void emitReportObservation(RemoteHookActionShape shape, RemoteHookSignal signal,
		const std::optional<DeviceInfo> &info, double observedAt, const RemoteHookCallContext &context);
	void resetReportPolicies();

	// element-value path
	const HookSwitchBinding *elementBinding(
		const DeviceInfo &info, std::int64_t usagePage, std::int64_t usage, std::int64_t reportId) const;
	void handleTelephonyDrop(const ElementKey &key, const std::optional<DeviceInfo> &info, std::int64_t value);
	void handleHookState(HookSwitchKind kind, bool isOffHook, const ElementKey &key,
		const std::optional<DeviceInfo> &info, std::int64_t value);
	void commitPendingOffHook(const ElementKey &key, std::uint64_t token, const RemoteHookCallContext &context,
		HookSwitchKind kind, const std::optional<DeviceInfo> &info, double observedAt, std::int64_t value);
	void emitObservation(RemoteHookActionShape shape, HookSwitchKind kind, const std::optional<DeviceInfo> &info,
		double observedAt, const RemoteHookCallContext &context);
	void handlePhoneMute(const platform::HidElement &element, const std::optional<DeviceInfo> &info,
		const std::string &deviceKey, std::int64_t value);

	// suppression windows and the mute-toggle filter
	void suppress(std::map<std::string, double> &windows, const std::string &what, std::int64_t vendorId,
		std::int64_t productId, const std::string &reason, double duration);
	void extendReportCallbackHookSuppression(
		std::int64_t vendorId, std::int64_t productId, const std::string &reason, double duration);
	bool admitMuteToggle(std::int64_t vendorId, std::int64_t productId, const std::optional<DeviceInfo> &info);
	std::optional<std::int64_t> remainingMs(
		std::map<std::string, double> &windows, std::int64_t vendorId, std::int64_t productId);
	void cancelPendingHookStates(std::int64_t vendorId, std::int64_t productId,
		const std::optional<DeviceInfo> &info, const std::string &reason);
	bool traceDiagnosticsEnabled() const;

	// indicators
	std::vector<const platform::HidElement *> writableMuteElements(const HidDeviceRef &device) const;
	// Writes the mute indicator to one device; true when a write succeeded.
	bool writeMuteIndicator(const HidDeviceRef &device, const std::optional<DeviceInfo> &info, bool muted);
	void setActiveDevice(const HidDeviceRef &device, const std::optional<DeviceInfo> &info);
	void sendIndicatorsToMatchedDevice(const HidDeviceRef &device);
	void rewriteOffHookAfterFirstReport(const HidDeviceRef &device, const DeviceInfo &info);
	bool writeOffHookIndicator(
		const HidDeviceRef &device, const DeviceInfo &info, const HookSwitchBinding &binding, bool offHook);

	ManagerFactory makeManager_;
	MainQueue &main_;
	const Clock &clock_;
	const MonoTime epoch_;

	std::unique_ptr<HidManager> manager_;
	bool isStarted_ = false;
	std::size_t toldConnected_ = 0; // the open headsets the last access event counted
	std::vector<HookSwitchBinding> hookSwitchBindings_;
	bool diagnosticsEnabled_ = false;

	std::map<std::uint64_t, DeviceInfo> knownDeviceInfoByInstanceId_;
	HidDeviceRef activeDevice_;
	std::optional<DeviceInfo> activeDeviceInfo_;
	std::set<std::uint64_t> disabledDeviceInstanceIds_;
	std::map<std::uint64_t, InputReportRegistration> inputReportRegistrations_;

	// What the headset shows, remembered only after a write succeeded.
	std::optional<bool> lastKnownMuteIndicator_;
	std::optional<bool> lastKnownOffHookIndicator_;
	// What the call asks the indicators to show.
	std::optional<bool> muteIndicatorWanted_;
	std::optional<bool> offHookIndicatorWanted_;
	// Headsets (by instance id) whose off-hook write found no baseline report
	// yet: written again when their first report arrives.
	std::set<std::uint64_t> offHookAwaitingReport_;
	HeadsetMuteSync headsetMuteSync_;

	std::map<ElementKey, bool> hookLastState_;
	std::map<ElementKey, PendingHookDecision> pendingHookDecision_;
	std::uint64_t nextPendingHookToken_ = 0;
	std::optional<double> lastHookSwitchToggleAt_;
	std::optional<double> lastHookSwitchStateAt_;
	std::optional<HookSwitchStateKey> lastHookSwitchStateKey_;
	std::uint64_t hookSwitchObservationSequence_ = 0;
	PhoneMuteDecoder phoneMuteDecoder_;
	std::map<std::string, double> lastMuteToggleAtByDevice_;
	std::map<std::string, double> muteReleaseSuppressedUntilByDevice_;
	std::map<std::string, double> reportCallbackHookSuppressedUntilByDevice_;
	std::map<std::string, double> hookSwitchReportSuppressedUntilByDevice_;

	HookSwitchReportBaselines baselines_;
	std::map<ReportCallbackHookKey, PendingReportCallbackHook> pendingReportCallbackHooks_;
	std::map<ElementKey, PendingReportBaseline> pendingBaselines_;
	// When a report-callback binding's report last arrived (generation 0).
	std::map<ReportCallbackHookKey, double> lastReportCallbackAt_;
	std::map<ElementKey, double> hookSwitchReportLastAtByElement_;
	std::map<ElementKey, std::uint64_t> hookSwitchReportTraceSeqByElement_;
	std::int64_t fastRepeatSuppressedCount_ = 0;
	std::optional<double> fastRepeatSuppressedLastAt_;
	std::optional<ElementKey> fastRepeatSuppressedLastKey_;

	SynchronizedReportFrameReducer synchronizedReportFrames_{0.1, 0.25, 3};
	SynchronizedReportCohortReducer eposButtonOnHooks_{0.1, 0.25, 3};
	RemoteRawReportDeliveryGate rawEPOSReports_{0.5};
	EPOSVendorMuteRepeatGuard<std::string> eposMuteRepeats_{3.0};
	EPOSImpactCallStateHistory<std::uint64_t> eposCallStates_;
	SynchronizedReportInterfaceInventory reportInputCapabilities_;
	bool isLearningHookSwitch_ = false;
	std::set<std::string> hookSwitchLearningAllowedDevices_;
	std::map<ElementKey, ReportBytes> hookSwitchLearningBaselines_;
	std::map<LearningReportKey, LearningReportState> hookSwitchLearningReportState_;
	std::int64_t learningReportTraceLoggedEvents_ = 0;

	DiscoveryTraceState discoveryTrace_;

	RemoteHookCallContext hookSwitchCallContext_ = RemoteHookCallContext::idle();
	double hookContextBeganAt_ = 0;
};

} // namespace rovuzo
