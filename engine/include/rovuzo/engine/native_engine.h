// NativeEngine: the SipEngine over the native engine's engine_* interface.
//
// Every command runs on one serial queue ("voip.sip.engine"). Commands reach
// it in one of five shapes: posted (the default); synchronous hop (start,
// stop, registerAccount(SipAccount), getCallStats: inline on the queue, else
// a blocking dispatch, timed when the caller is the main thread); queue-now
// (inline on the queue, else posted); direct (no queue); delayed (after a
// deadline, the engine held weakly).
//
// Reports of the native engine arrive through the 18 callbacks of the start
// record. They are stamped with the event epoch in force when they arrive and
// published on events() from the engine queue only while the epoch is
// unchanged; account-scoped reports (registration, registration route,
// presence) are also dropped when the account's mapping generation changed or
// is 0. Log lines, SIP traces, diagnostic records and tone notices pass a
// bounded ingress queue (2048 items, three priorities) drained in batches.
//
// Error numbers: a SipEngineCommandResult failure, the status of
// callPlacementFailed and every status in a log line carry the native layer's
// numbers unchanged, which are the project numbering of <base/errnum.h>
// (BSD values: 2 no such account or call, 12 out of memory, 16 busy, 22
// invalid argument, 35 not running or not ready, 37 already started, 60 timed
// out, 89 cancelled, 100 protocol failure) or the SIP stack's own error. The
// one translation of a native result into a command result is
// nativeCommandResult(); no host errno value crosses into the core library.
#pragma once

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/diagnostics/signaling_route_accumulator.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/engine/sip_port_report.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/engine/native_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rovuzo {

// Native result 0 is success; any other value is a failure with that number.
SipEngineCommandResult nativeCommandResult(std::int32_t status);

// What the engine needs from its surroundings. NativeEngine::shared() fills
// it with the process-wide services; tests fill it with fakes.
struct NativeEngineServices {
	NativeApi api{};
	// The engine queue; a DispatchQueue named "voip.sip.engine" when null.
	std::shared_ptr<SerialQueue> queue{};
	// Completions of getCallStatsAsync run here; its isCurrent() says whether
	// the caller is the main thread (synchronous hops are then timed).
	MainQueue *mainQueue = nullptr;
	// The text log (Logger::shared() in production).
	std::function<void(std::string_view)> log{};
	std::function<void()> flushLog{};
	// The diagnostic events (SipDiagnosticEmitter::shared() in production).
	std::function<void(const SipDiagnosticEvent &)> emit{};
	std::function<void()> flushDiagnostics{};
	std::function<std::uint64_t()> monotonicNanoseconds{};
	std::function<WallTime()> wallNow{};
	// The engine's tuning variables (ROVUZO_ENGINE_*), which the native engine
	// also reads through this adapter from the start on; the process-wide
	// EngineEnvironmentMap when null.
	std::function<std::optional<std::string>(const std::string &)> environment{};
	// The application-support folder handed to the native engine.
	std::function<std::string()> supportDirectory{};
	// The audio hardware: UID and name of a device id, and the device list.
	std::function<std::optional<std::string>(std::int64_t)> deviceUID{};
	std::function<std::optional<std::string>(std::int64_t)> deviceName{};
	std::function<std::vector<SoundDevice>()> allSoundDevices{};
};

// The store of pending account-modification completions, by account id.
class EngineAccountModificationCompletionStore {
public:
	struct Resolution {
		SipEngineCompletion completion;
		SipEngineCommandResult result;
	};

	// False, and nothing stored, when a completion is already pending under the id.
	bool registerCompletion(int requestId, SipEngineCompletion completion);
	// Removes and returns the pending completion with the result of the report:
	// status != 0 failed(status); generation != 0 succeeded with it; else failed(100).
	std::optional<Resolution> resolve(int requestId, std::int32_t status, std::uint64_t mappingGeneration);
	// Removes and returns the pending completion with failed(status), or
	// failed(100) when the status is 0.
	std::optional<Resolution> fail(int requestId, std::int32_t status);
	// Removes every pending completion.
	std::vector<SipEngineCompletion> takeAll();
	bool isPending(int requestId) const { return pending_.count(requestId) != 0; }
	std::size_t size() const { return pending_.size(); }

private:
	std::map<int, SipEngineCompletion> pending_;
};

class NativeEngine final : public SipEngine, public std::enable_shared_from_this<NativeEngine> {
public:
	static constexpr std::size_t nativeIngressCapacity = 2048;
	static constexpr int maxSoundDevicesRetry = 5;
	// How long a start waits for the SIP thread's start-up to end.
	static constexpr int kStartWaitMilliseconds = 15000;

	// The process-wide engine over the linked native engine, created on first
	// use and never destroyed. Defined only in builds that link it.
	static NativeEngine &shared();

	// An engine over the given services. The native callbacks reach the engine
	// that started last.
	static std::shared_ptr<NativeEngine> create(NativeEngineServices services);
	~NativeEngine() override;

	using SipEngine::answer;
	using SipEngine::makeCall;
	using SipEngine::start;

	// 1 to 9.
	bool isStarted() const override;
	Subject<SipEvent> &events() override;
	std::uint64_t eventDeliveryEpoch() const override;
	std::uint64_t latestRegistrationRouteObservationSequence() const override;
	bool usesAccountMappingGenerations() const override;
	std::optional<std::uint64_t> accountMappingGeneration(int accId) const override;
	void setLogForwardingToUI(bool enabled) override;
	void setSipTraceCaptureEnabled(bool enabled) override;
	void setAudioDiagnosticTraceDetailed(int callId, bool enabled) override;
	// 10, 11.
	void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls,
		std::optional<std::uint32_t> clockRate, std::optional<std::uint32_t> sndClockRate) override;
	void stop() override;
	// 12 to 17.
	void setRtpPortRange(std::uint32_t port, std::uint32_t range) override;
	void setStunServer(const std::string &server) override;
	void reloadNameservers() override;
	void setCustomNameservers(SipDNSMode mode, const std::string &servers) override;
	void resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion) override;
	void setLocalRingbackEnabled(bool enabled) override;
	// 18 to 27.
	void registerAccount(const AccountConfig &account) override;
	std::optional<int> registerAccount(const SipAccount &account) override;
	void modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion) override;
	void deleteAccount(int accId, SipEngineCompletion completion) override;
	void setAccountRegistration(int accId, bool renew) override;
	void refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion) override;
	void refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion) override;
	void requestAccountRegistrationRouteState(int accId) override;
	void requestTerminatingSessionCount(SipEngineCountCompletion completion) override;
	void setAccountAcceptingNewCalls(int accId, bool accepting) override;
	// 28 to 50.
	void makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
		const SipCallOperationContext &context) override;
	void answer(int callId, int code) override;
	void answer(int callId, int code, SipEngineCompletion completion) override;
	void reject(int callId, int code) override;
	void hangup(int callId) override;
	void hangup(int callId, SipEngineCompletion completion) override;
	void hold(int callId) override;
	void hold(int callId, SipEngineCompletion completion) override;
	void resume(int callId) override;
	void resume(int callId, SipEngineCompletion completion) override;
	void mute(int callId, bool mute) override;
	void mute(int callId, bool mute, SipEngineCompletion completion) override;
	void sendDTMF(int callId, const std::string &digits) override;
	void sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion) override;
	void transfer(int callId, const std::string &to) override;
	void transfer(int callId, const std::string &to, SipEngineCompletion completion) override;
	void attendedTransfer(int callId, int to) override;
	void attendedTransfer(int callId, int to, SipEngineCompletion completion) override;
	void merge(int callId, int with) override;
	void merge(int callId, int with, SipEngineCompletion completion) override;
	void unmerge(int callId, int from) override;
	void unmerge(int callId, int from, SipEngineCompletion completion) override;
	void bridgeCallAudio(int from, int to) override;
	// 51 to 58.
	void setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings) override;
	void rememberSoundDevices(std::int64_t capture, std::int64_t playback) override;
	void setEchoCancellation(bool enable, int tailMs) override;
	void setMicrophoneBoost(double multiplier) override;
	void releaseSoundDevices() override;
	void setAudioSessionActive(bool active, SipEngineCompletion completion) override;
	void prewarmAudio(int durationMs) override;
	void setPrewarmAudioEnabled(bool enabled) override;
	// 59 to 66.
	void setCodecPriority(const std::string &codecId, std::uint8_t priority) override;
	void disableAllCodecs() override;
	void setOpusParams(const std::string &codecId, int clock, int channels, int maxBitrate, bool cbr) override;
	void applyCodecPreferences(const std::vector<CodecProfile> &profiles) override;
	void dumpCodecOrder() override;
	std::optional<CallStats> getCallStats(int callId) override;
	void getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion) override;
	void logCallAudioDebug(int callId) override;
	// 67 to 70.
	void subscribePresence(
		int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds) override;
	void unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage) override;
	void unsubscribeAllPresence() override;
	std::vector<SoundDevice> listDevices(bool forceRefresh) override;
	void withdrawRegistrations(SipEngineCountCompletion completion) override;
	void requestWithdrawingRegistrationCount(SipEngineCountCompletion completion) override;

	// Replaces the fire-and-forget entry points (on the engine queue).
	void setFireAndForgetNatives(FireAndForgetNatives natives);
	// The engine queue.
	SerialQueue &queue() { return *queue_; }
	// The current engine session id (lower-case UUID text).
	std::string engineSessionId() const;

	// The engine log level chosen from ROVUZO_ENGINE_LOG_LEVEL, else
	// ROVUZO_ENGINE_DEBUG: 0 debug .. 3 error.
	static std::int32_t resolvedEngineLogLevel(
		const std::function<std::optional<std::string>(const std::string &)> &environment);
	// The comma-separated codec list handed to the native engine for a line,
	// or none when no profile is enabled.
	static std::optional<std::string> audioCodecList(const std::vector<CodecProfile> &profiles,
		const std::function<std::optional<std::string>(const std::string &)> &environment);

	// The native callback entry points, slot by slot (C-callable, no context).
	struct Callbacks;

private:
	explicit NativeEngine(NativeEngineServices services);

	enum class IngressPriority : std::uint8_t { droppable = 0, high = 1, critical = 2 };
	struct IngressItem;
	struct IngressEnvelope;
	struct CallEdge {
		int a;
		int b;
		auto operator<=>(const CallEdge &) const = default;
	};

	// Command shapes.
	template <typename F>
	auto syncHop(const char *label, F &&body) -> decltype(body());
	void post(std::function<void()> work);
	void queueNow(std::function<void()> work);
	bool onEngineQueue() const { return queue_->isCurrent(); }

	// Helpers run on the engine queue.
	void startBody(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls);
	// False when the SIP thread ended its start-up with an error: the start is
	// undone and a SIP port it could not open is reported (transportState),
	// then tried with the registration back-off until it is free.
	bool startedOnItsThread();
	// Sends the transport report of a SIP port the stack could not open;
	// none for a failure that names no port.
	std::optional<SipPortUnavailable> reportUnavailablePort(const engine_start_failure &failure);
	void schedulePortProbe();
	void probePort();
	// Ends the tries of the port and their back-off: the stack started, or
	// rebuilt its transports.
	void forgetUnavailablePort();
	void stopBody();
	const char *keepCString(const std::optional<std::string> &text);
	void applySoundDevices(std::optional<std::string> capture, std::optional<std::string> playback);
	void applyEchoCancellation(bool enable);
	void setPrewarm(bool on);
	std::optional<std::string> engineDeviceName(std::int64_t id) const;
	std::optional<int> registerBody(const SipAccount &account);
	struct AccountDescription;
	AccountDescription describeAccount(const SipAccount &account);
	void simpleCallCommand(SipEngineCompletion completion, const std::function<std::int32_t()> &native,
		const std::function<std::string(std::int32_t)> &logLine);
	std::int32_t applyConferenceState(const char *reason);
	void handleConferenceCallEnded(int callId);
	std::optional<CallStats> fetchCallStats(int callId);
	void resolveAccountModification(int accId, std::int32_t status, std::uint64_t generation);

	// Delivery.
	static void setCallbackTarget(std::weak_ptr<NativeEngine> engine);
	std::uint64_t currentEpoch() const;
	void openNewEpoch();
	void publishStamped(SipEvent event);
	void publishAccountScoped(std::int32_t accId, std::uint64_t generation, SipEvent event);
	std::uint64_t nextRouteObservationSequence();
	void enqueueIngress(IngressItem item);
	void drainIngress();
	void handleIngress(const IngressItem &item);
	void emit(const SipDiagnosticEvent &event) const;
	void log(std::string_view line) const;
	SipDiagnosticEvent engineEvent(SipDiagnosticSeverity severity, SipDiagnosticDetailLevel level,
		std::string category, std::string name) const;
	std::optional<std::string> env(const std::string &name) const;

	NativeEngineServices services_;
	NativeApi api_;

	std::atomic<bool> isStarted_{false};
	Subject<SipEvent> events_;
	mutable std::mutex logForwardLock_;
	bool logForwardToUI_ = false;
	std::shared_ptr<SerialQueue> queue_;

	// Engine queue state.
	std::vector<char *> cStrings_;
	std::string globalStunServer_;
	std::optional<std::string> pendingCaptureName_;
	std::optional<std::string> pendingPlaybackName_;
	int soundDevicesRetryCount_ = 0;
	std::optional<std::string> appliedCaptureName_;
	std::optional<std::string> appliedPlaybackName_;
	std::optional<bool> pendingEchoCancellation_;
	std::optional<bool> appliedEchoCancellation_;
	bool hasLoggedDefaultSettingsIgnored_ = false;
	std::vector<CodecProfile> globalCodecPrefs_;
	std::set<CallEdge> conferenceEdges_;
	std::map<int, int> conferencePeerCounts_;
	bool isConferenceModeEnabled_ = false;
	Cancellable prewarmStopWorkItem_;
	// The SIP port the last start, or a running stack for a line's
	// registrar, could not open, and its next try (engine queue).
	std::optional<SipPortUnavailable> unavailablePort_;
	std::uint32_t portProbeCount_ = 0;
	bool portProbeScheduled_ = false;
	Cancellable portProbe_;
	bool sipTraceCaptureEnabled_ = false;
	FireAndForgetNatives fireAndForgetNatives_;
	EngineAccountModificationCompletionStore accountModificationCompletions_;

	mutable std::mutex diagnosticStateLock_;
	std::string engineSessionId_;
	std::map<std::string, SipSignalingRouteAccumulator> routeAccumulators_;

	mutable std::mutex nativeEventEpochLock_;
	std::uint64_t nativeEventEpoch_ = 1;

	mutable std::mutex routeObservationSequenceLock_;
	std::uint64_t routeObservationSequence_ = 0;

	mutable std::mutex nativeIngressLock_;
	std::vector<IngressEnvelope> nativeIngressItems_;
	bool nativeIngressDrainScheduled_ = false;
	std::uint64_t nativeIngressDropped_ = 0;
	std::uint64_t nativeIngressCriticalToneDropped_ = 0;
};

} // namespace rovuzo
