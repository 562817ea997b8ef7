// The application's only view of the SIP engine: commands go in through
// SipEngine, every report comes back as a SipEvent on events().
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/engine/call_operation_context.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/core/support/observable.h>

namespace rovuzo {

// The outcome of one engine command.
class SipEngineCommandResult {
public:
	enum class Kind {
		succeededWithAccountMappingGeneration, // succeeded; the account mapping has this generation
		failed,                                // refused or failed with an errno-style status
		succeeded,
		engineStopped, // the engine was not started; nothing was done
		unsupported,   // the engine does not offer the command
	};

	static constexpr SipEngineCommandResult succeededWithAccountMappingGeneration(std::uint64_t generation)
	{
		return {Kind::succeededWithAccountMappingGeneration, generation, 0};
	}
	static constexpr SipEngineCommandResult failed(int statusCode) { return {Kind::failed, 0, statusCode}; }
	// The `succeeded` case (the name is taken by the query below).
	static constexpr SipEngineCommandResult success() { return {Kind::succeeded, 0, 0}; }
	static constexpr SipEngineCommandResult engineStopped() { return {Kind::engineStopped, 0, 0}; }
	static constexpr SipEngineCommandResult unsupported() { return {Kind::unsupported, 0, 0}; }

	constexpr Kind kind() const { return kind_; }

	// True for succeeded and succeededWithAccountMappingGeneration.
	constexpr bool succeeded() const
	{
		return kind_ == Kind::succeeded || kind_ == Kind::succeededWithAccountMappingGeneration;
	}
	// The generation of succeededWithAccountMappingGeneration, else absent.
	constexpr std::optional<std::uint64_t> accountMappingGeneration() const
	{
		if (kind_ != Kind::succeededWithAccountMappingGeneration)
			return std::nullopt;
		return generation_;
	}
	// The status of failed, else absent.
	constexpr std::optional<int> statusCode() const
	{
		if (kind_ != Kind::failed)
			return std::nullopt;
		return statusCode_;
	}

	// "succeeded", "failed(13)", "succeededWithAccountMappingGeneration(7)", ...
	std::string description() const;

	constexpr bool operator==(const SipEngineCommandResult &) const = default;

private:
	constexpr SipEngineCommandResult(Kind kind, std::uint64_t generation, int statusCode)
	    : kind_(kind), generation_(generation), statusCode_(statusCode)
	{
	}

	Kind kind_;
	std::uint64_t generation_; // 0 unless succeededWithAccountMappingGeneration
	int statusCode_;           // 0 unless failed
};

// Test output ("failed(13)").
void PrintTo(const SipEngineCommandResult &result, std::ostream *os);

// Called once per command, possibly on another thread.
using SipEngineCompletion = std::function<void(SipEngineCommandResult)>;
using SipEngineCountCompletion = std::function<void(int)>;
using SipEngineCallStatsCompletion = std::function<void(std::optional<CallStats>)>;

// The engine interface. The virtual functions are declared in the contract's
// slot order; those with a body here are the contract's defaults, which an
// engine may replace. accId and callId are the engine's own small positive ids.
//
// Threads: start, stop, registerAccount(SipAccount), getCallStats and
// listDevices answer synchronously; every other command returns at once and
// acts later on the engine's thread, where completions run. The five state
// queries (1, 3 to 6) are safe from any thread.
class SipEngine {
public:
	SipEngine() = default;
	SipEngine(const SipEngine &) = delete;
	SipEngine &operator=(const SipEngine &) = delete;

	// 1. True while the stack runs.
	virtual bool isStarted() const = 0;
	// 2. Every report, multicast, no replay, sent from the engine's thread.
	virtual Subject<SipEvent> &events() = 0;
	// 3. Changes with every start; events of an older epoch are stale.
	virtual std::uint64_t eventDeliveryEpoch() const;
	// 4. Sequence number of the latest registrationRoute event.
	virtual std::uint64_t latestRegistrationRouteObservationSequence() const;
	// 5.
	virtual bool usesAccountMappingGenerations() const;
	// 6. Absent for an account id the engine does not map.
	virtual std::optional<std::uint64_t> accountMappingGeneration(int accId) const;
	// 7.
	virtual void setLogForwardingToUI(bool enabled) = 0;
	// 8.
	virtual void setSipTraceCaptureEnabled(bool enabled);
	// 9.
	virtual void setAudioDiagnosticTraceDetailed(int callId, bool enabled);
	// 10. Returns once the engine accepted the start; opens a new event epoch.
	virtual void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls,
		std::optional<std::uint32_t> clockRate, std::optional<std::uint32_t> sndClockRate) = 0;
	// 11. Returns once the engine stopped.
	virtual void stop() = 0;
	// 12.
	virtual void setRtpPortRange(std::uint32_t port, std::uint32_t range) = 0;
	// 13.
	virtual void setStunServer(const std::string &server) = 0;
	// 14.
	virtual void reloadNameservers() = 0;
	// 15. `servers`: addresses with optional ports, separated by spaces, commas,
	// semicolons, tabs or line breaks.
	virtual void setCustomNameservers(SipDNSMode mode, const std::string &servers) = 0;
	// 16.
	virtual void resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion);
	// 17.
	virtual void setLocalRingbackEnabled(bool enabled) = 0;
	// 18, 19. ("register" is a C++ keyword.) The SipAccount form returns the
	// engine's account id, or absent when the engine refused the line.
	virtual void registerAccount(const AccountConfig &account) = 0;
	virtual std::optional<int> registerAccount(const SipAccount &account) = 0;
	// 20.
	virtual void modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion) = 0;
	// 21.
	virtual void deleteAccount(int accId, SipEngineCompletion completion) = 0;
	// 22. True registers or refreshes, false unregisters.
	virtual void setAccountRegistration(int accId, bool renew) = 0;
	// 23.
	virtual void refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion);
	// 24. Like 23, ahead of other waiting requests.
	virtual void refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion);
	// 25.
	virtual void requestAccountRegistrationRouteState(int accId);
	// 26.
	virtual void requestTerminatingSessionCount(SipEngineCountCompletion completion);
	// 27.
	virtual void setAccountAcceptingNewCalls(int accId, bool accepting);
	// 28. Answered by one callCreated or callPlacementFailed event carrying `context`.
	virtual void makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
		const SipCallOperationContext &context) = 0;
	// 29 to 49: call control, each as a plain command and one with a completion.
	virtual void answer(int callId, int code) = 0;
	virtual void answer(int callId, int code, SipEngineCompletion completion);
	virtual void reject(int callId, int code) = 0;
	virtual void hangup(int callId) = 0;
	virtual void hangup(int callId, SipEngineCompletion completion);
	virtual void hold(int callId) = 0;
	virtual void hold(int callId, SipEngineCompletion completion);
	virtual void resume(int callId) = 0;
	virtual void resume(int callId, SipEngineCompletion completion);
	virtual void mute(int callId, bool mute) = 0;
	virtual void mute(int callId, bool mute, SipEngineCompletion completion);
	virtual void sendDTMF(int callId, const std::string &digits) = 0;
	virtual void sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion);
	virtual void transfer(int callId, const std::string &to) = 0;
	virtual void transfer(int callId, const std::string &to, SipEngineCompletion completion);
	virtual void attendedTransfer(int callId, int to) = 0;
	virtual void attendedTransfer(int callId, int to, SipEngineCompletion completion);
	virtual void merge(int callId, int with) = 0;
	virtual void merge(int callId, int with, SipEngineCompletion completion);
	virtual void unmerge(int callId, int from) = 0;
	virtual void unmerge(int callId, int from, SipEngineCompletion completion);
	// 50.
	virtual void bridgeCallAudio(int from, int to) = 0;
	// 51. Device ids as listDevices gives them; useDefaultSettings is a hint.
	virtual void setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings) = 0;
	// 52.
	virtual void rememberSoundDevices(std::int64_t capture, std::int64_t playback) = 0;
	// 53.
	virtual void setEchoCancellation(bool enable, int tailMs) = 0;
	// 54.
	virtual void setMicrophoneBoost(double multiplier);
	// 55.
	virtual void releaseSoundDevices() = 0;
	// 56.
	virtual void setAudioSessionActive(bool active, SipEngineCompletion completion);
	// 57.
	virtual void prewarmAudio(int durationMs);
	// 58.
	virtual void setPrewarmAudioEnabled(bool enabled);
	// 59.
	virtual void setCodecPriority(const std::string &codecId, std::uint8_t priority) = 0;
	// 60.
	virtual void disableAllCodecs() = 0;
	// 61.
	virtual void setOpusParams(const std::string &codecId, int clock, int channels, int maxBitrate, bool cbr) = 0;
	// 62.
	virtual void applyCodecPreferences(const std::vector<CodecProfile> &profiles) = 0;
	// 63.
	virtual void dumpCodecOrder() = 0;
	// 64. Absent for an unknown call or a stopped engine.
	virtual std::optional<CallStats> getCallStats(int callId) = 0;
	// 65.
	virtual void getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion) = 0;
	// 66.
	virtual void logCallAudioDebug(int callId);
	// 67.
	virtual void subscribePresence(
		int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds);
	// 68.
	virtual void unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage);
	// 69.
	virtual void unsubscribeAllPresence();
	// 70.
	virtual std::vector<SoundDevice> listDevices(bool forceRefresh) = 0;
	// 71. Un-REGISTERs every registered line, as removing it does, and keeps
	// it from registering again; the lines stay. Completes with how many
	// began (0 by default).
	virtual void withdrawRegistrations(SipEngineCountCompletion completion);
	// 72. Lines whose un-REGISTER has not settled (0 by default).
	virtual void requestWithdrawingRegistrationCount(SipEngineCountCompletion completion);

	// Declared after the requirements so they keep their slots.
	virtual ~SipEngine();

	// Convenience forms, not requirements.
	// Requirement 10 with listen port 0, no standard ports and no clock rates.
	void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, SipDNSMode dnsMode, const std::string &dnsServers,
		std::uint32_t maxSimultaneousCalls);
	// Requirement 10 with no clock rates.
	void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls);
	// Requirement 28 with a fresh operation context.
	void makeCall(int accId, const std::string &uri);
	void makeCall(int accId, const std::string &uri, const std::optional<std::string> &display);
	// Requirement 29 with code 200.
	void answer(int callId);
};

} // namespace rovuzo
