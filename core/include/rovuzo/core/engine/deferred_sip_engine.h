// A SipEngine that stands in for one opened on first need (the native engine's
// module). Every command forwards to the engine the loader gives, calling the
// loader first (once, on the calling thread) when nothing has loaded it yet.
// Without an engine (the loader gives none) commands go to an engine that is
// never started. events() carries the loaded engine's events, also to the
// subscribers made before the load.
#pragma once

#include <rovuzo/core/engine/sip_engine.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace rovuzo {

// Lets the program hold a SipEngine and subscribe to it while the real one is still unopened. A
// command reaches its target through engine(), so the first one may also pay for the loader's
// work; calling load() earlier moves that cost to a chosen moment. Events travel the other way,
// from the loaded engine through relay_ into events_, the subject this object owns. The state
// filled in by loading is mutable because engine() is const.
class DeferredSipEngine final : public SipEngine {
public:
	using Loader = std::function<std::shared_ptr<SipEngine>()>;

	// The loader may run long after construction, on whichever thread first needs the engine, so
	// whatever it captures must stay valid until then.
	explicit DeferredSipEngine(Loader load);
	// Members go in reverse order of declaration: relay_, then engine_, then events_. The engine
	// is shared, so it may outlive this object if the loader's side keeps a pointer; the relay
	// must therefore be cut rather than left to end with the engine.
	~DeferredSipEngine() override;

	// Loads the engine unless that was done; true when there is one.
	bool load();
	// True once the loader has run, with or without an engine.
	bool loaded() const { return loaded_.load(); }

	using SipEngine::answer;
	using SipEngine::makeCall;
	using SipEngine::start;

	bool isStarted() const override;
	// The reference points into this object, so it stays the same across the load but must not be
	// used after this object is gone.
	Subject<SipEvent> &events() override;
	std::uint64_t eventDeliveryEpoch() const override;
	std::uint64_t latestRegistrationRouteObservationSequence() const override;
	bool usesAccountMappingGenerations() const override;
	std::optional<std::uint64_t> accountMappingGeneration(int accId) const override;
	void setLogForwardingToUI(bool enabled) override;
	void setSipTraceCaptureEnabled(bool enabled) override;
	void setAudioDiagnosticTraceDetailed(int callId, bool enabled) override;
	// Overriding one start() would hide the base's other overloads of that name; the
	// using-declaration above keeps them callable on this type. The three port numbers share one
	// type, so swapped arguments still compile.
	void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls,
		std::optional<std::uint32_t> clockRate, std::optional<std::uint32_t> sndClockRate) override;
	void stop() override;
	void setRtpPortRange(std::uint32_t port, std::uint32_t range) override;
	void setStunServer(const std::string &server) override;
	void reloadNameservers() override;
	void setCustomNameservers(SipDNSMode mode, const std::string &servers) override;
	void resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion) override;
	void setLocalRingbackEnabled(bool enabled) override;
	void registerAccount(const AccountConfig &account) override;
	// The argument's type selects the overload; this one returns an id, or none, where the
	// AccountConfig form returns nothing.
	std::optional<int> registerAccount(const SipAccount &account) override;
	void modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion) override;
	void deleteAccount(int accId, SipEngineCompletion completion) override;
	void setAccountRegistration(int accId, bool renew) override;
	void refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion) override;
	void refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion) override;
	void requestAccountRegistrationRouteState(int accId) override;
	void requestTerminatingSessionCount(SipEngineCountCompletion completion) override;
	void setAccountAcceptingNewCalls(int accId, bool accepting) override;
	void makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
		const SipCallOperationContext &context) override;
	void answer(int callId, int code) override;
	// The forms with and without a completion are separate virtual functions, so both need an
	// override. If SipEngine gains a virtual with a default body, it must be added here too, or
	// the call runs on this object and never reaches the loaded engine.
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
	void setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings) override;
	void rememberSoundDevices(std::int64_t capture, std::int64_t playback) override;
	void setEchoCancellation(bool enable, int tailMs) override;
	void setMicrophoneBoost(double multiplier) override;
	void releaseSoundDevices() override;
	void setAudioSessionActive(bool active, SipEngineCompletion completion) override;
	void prewarmAudio(int durationMs) override;
	void setPrewarmAudioEnabled(bool enabled) override;
	void setCodecPriority(const std::string &codecId, std::uint8_t priority) override;
	void disableAllCodecs() override;
	void setOpusParams(const std::string &codecId, int clock, int channels, int maxBitrate, bool cbr) override;
	void applyCodecPreferences(const std::vector<CodecProfile> &profiles) override;
	void dumpCodecOrder() override;
	// None means no sample at all, unlike a sample whose zero fields mean "not reported".
	std::optional<CallStats> getCallStats(int callId) override;
	void getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion) override;
	void logCallAudioDebug(int callId) override;
	void subscribePresence(
		int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds) override;
	void unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage) override;
	void unsubscribeAllPresence() override;
	std::vector<SoundDevice> listDevices(bool forceRefresh) override;
	void withdrawRegistrations(SipEngineCountCompletion completion) override;
	void requestWithdrawingRegistrationCount(SipEngineCountCompletion completion) override;

private:
	// The loaded engine, or the never-started one; loads first if needed.
	SipEngine &engine() const;

	Loader load_;
	Subject<SipEvent> events_;
	// With std::call_once, concurrent first callers wait for the running load, and a loader that
	// throws leaves the flag unset for another try. The loader must not call back into a command
	// here, since it would wait on itself.
	mutable std::once_flag once_;
	// engine() gives out plain references, so this pointer must not be replaced once loading is
	// done.
	mutable std::shared_ptr<SipEngine> engine_;
	mutable std::atomic<bool> loaded_{false};
	// loaded_ alone cannot tell the outcomes apart: when the loader gives none, loaded() is true
	// while load() returns false.
	mutable std::atomic<bool> available_{false};
	// Declared last: cancelled first, before the subject it sends to goes.
	mutable Cancellable relay_;
};

} // namespace rovuzo
