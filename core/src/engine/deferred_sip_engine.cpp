/*
 * Puts off creating the real SIP engine until something needs it, then passes every command on to
 * it. All forwarding goes through engine(), which runs the loader under a once flag and falls back
 * to a do-nothing engine when the loader yields none. Events take the other direction: the loaded
 * engine's events are relayed into this object's own subject, so listeners can subscribe before
 * any engine exists.
 */
#include <rovuzo/core/engine/deferred_sip_engine.h>

namespace rovuzo {

namespace {

// What commands reach when there is no engine: it never starts, sends no
// event, and completes what it is asked as a stopped engine does.
class NoSipEngine final : public SipEngine {
public:
	bool isStarted() const override { return false; }
	Subject<SipEvent> &events() override { return events_; }
	void setLogForwardingToUI(bool) override {}
	void start(bool, const std::string &, std::uint32_t, std::uint32_t, std::uint32_t, bool, SipDNSMode,
		const std::string &, std::uint32_t, std::optional<std::uint32_t>, std::optional<std::uint32_t>) override
	{
	}
	void stop() override {}
	void setRtpPortRange(std::uint32_t, std::uint32_t) override {}
	void setStunServer(const std::string &) override {}
	void reloadNameservers() override {}
	void setCustomNameservers(SipDNSMode, const std::string &) override {}
	void setLocalRingbackEnabled(bool) override {}
	void registerAccount(const AccountConfig &) override {}
	std::optional<int> registerAccount(const SipAccount &) override { return std::nullopt; }
	// The completion runs before this call returns, on the caller's thread, so callers must not
	// hold anything the completion needs to take.
	void modifyAccount(int, const SipAccount &, SipEngineCompletion completion) override { stopped(completion); }
	void deleteAccount(int, SipEngineCompletion completion) override { stopped(completion); }
	void setAccountRegistration(int, bool) override {}
	void makeCall(
		int, const std::string &, const std::optional<std::string> &, const SipCallOperationContext &) override
	{
	}
	// Overrides only the form without a completion. The form with one is still reached through a
	// SipEngine reference, where the base class handles it.
	void answer(int, int) override {}
	void reject(int, int) override {}
	void hangup(int) override {}
	void hold(int) override {}
	void resume(int) override {}
	void mute(int, bool) override {}
	void sendDTMF(int, const std::string &) override {}
	void transfer(int, const std::string &) override {}
	void attendedTransfer(int, int) override {}
	void merge(int, int) override {}
	void unmerge(int, int) override {}
	void bridgeCallAudio(int, int) override {}
	void setSoundDevices(std::int64_t, std::int64_t, bool) override {}
	void rememberSoundDevices(std::int64_t, std::int64_t) override {}
	void setEchoCancellation(bool, int) override {}
	void releaseSoundDevices() override {}
	void setCodecPriority(const std::string &, std::uint8_t) override {}
	void disableAllCodecs() override {}
	void setOpusParams(const std::string &, int, int, int, bool) override {}
	void applyCodecPreferences(const std::vector<CodecProfile> &) override {}
	void dumpCodecOrder() override {}
	std::optional<CallStats> getCallStats(int) override { return std::nullopt; }
	void getCallStatsAsync(int, SipEngineCallStatsCompletion completion) override
	{
		if (completion)
			completion(std::nullopt);
	}
	std::vector<SoundDevice> listDevices(bool) override { return {}; }

private:
	static void stopped(const SipEngineCompletion &completion)
	{
		// A completion may be empty, and calling an empty std::function would throw.
		if (completion)
			completion(SipEngineCommandResult::engineStopped());
	}

	Subject<SipEvent> events_;
};

} // namespace

// Only stores the loader; nothing is loaded here.
DeferredSipEngine::DeferredSipEngine(Loader load) : load_(std::move(load)) {}

DeferredSipEngine::~DeferredSipEngine() = default;

// Forces the loading and tells whether the loader gave a real engine. False means that commands
// now reach the fallback; a later call does not try again.
bool DeferredSipEngine::load()
{
	engine();
	return available_.load();
}

// The first caller runs the loader on its own thread, and others wait until it is done. The loader
// must not use a method that comes back here, because it would wait for itself. If the loader
// throws, the exception reaches the caller and the next call tries again.
SipEngine &DeferredSipEngine::engine() const
{
	std::call_once(once_, [this] {
		std::shared_ptr<SipEngine> loaded = load_ ? load_() : nullptr;
		// Noted before the pointer is moved from below, after which it would be empty.
		available_ = loaded != nullptr;
		engine_ = loaded ? std::move(loaded) : std::make_shared<NoSipEngine>();
		// Subscribed inside the once block, so the caller's first command runs with the relay in
		// place. The cast is needed because engine() is const while sending needs a mutable
		// subject. The lambda points at this object's events_, so the subscription must not
		// outlive it.
		relay_ = engine_->events().subscribe(
			[events = const_cast<Subject<SipEvent> *>(&events_)](const SipEvent &e) { events->send(e); });
		// Set last, once the engine and the relay are both in place.
		loaded_ = true;
	});
	return *engine_;
}

// Everything below forwards.

bool DeferredSipEngine::isStarted() const
{
	return engine().isStarted();
}

// Returns this object's own subject without loading anything, so subscribing early costs no engine
// start. The subject stays the same before and after loading.
Subject<SipEvent> &DeferredSipEngine::events()
{
	return events_;
}

// The fallback does not override this, so without a real engine the answer is the SipEngine
// default. The same holds for the three queries that follow.
std::uint64_t DeferredSipEngine::eventDeliveryEpoch() const
{
	return engine().eventDeliveryEpoch();
}

std::uint64_t DeferredSipEngine::latestRegistrationRouteObservationSequence() const
{
	return engine().latestRegistrationRouteObservationSequence();
}

bool DeferredSipEngine::usesAccountMappingGenerations() const
{
	return engine().usesAccountMappingGenerations();
}

std::optional<std::uint64_t> DeferredSipEngine::accountMappingGeneration(int accId) const
{
	return engine().accountMappingGeneration(accId);
}

void DeferredSipEngine::setLogForwardingToUI(bool enabled)
{
	engine().setLogForwardingToUI(enabled);
}

void DeferredSipEngine::setSipTraceCaptureEnabled(bool enabled)
{
	engine().setSipTraceCaptureEnabled(enabled);
}

void DeferredSipEngine::setAudioDiagnosticTraceDetailed(int callId, bool enabled)
{
	engine().setAudioDiagnosticTraceDetailed(callId, enabled);
}

// Several neighbouring parameters share a type, such as the RTP port, its range and the SIP listen
// port, so a swapped pair would still compile; keep the order in step with SipEngine. On the
// fallback this does nothing and isStarted stays false.
void DeferredSipEngine::start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
	std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
	const std::string &dnsServers, std::uint32_t maxSimultaneousCalls, std::optional<std::uint32_t> clockRate,
	std::optional<std::uint32_t> sndClockRate)
{
	engine().start(allowSelfSigned, stunServer, rtpPort, rtpPortRange, sipListenPort, useStandardSipPorts, dnsMode,
		dnsServers, maxSimultaneousCalls, clockRate, sndClockRate);
}

// Goes through engine() like the rest, so a stop as the very first command loads the engine before
// stopping it.
void DeferredSipEngine::stop()
{
	engine().stop();
}

void DeferredSipEngine::setRtpPortRange(std::uint32_t port, std::uint32_t range)
{
	engine().setRtpPortRange(port, range);
}

void DeferredSipEngine::setStunServer(const std::string &server)
{
	engine().setStunServer(server);
}

void DeferredSipEngine::reloadNameservers()
{
	engine().reloadNameservers();
}

void DeferredSipEngine::setCustomNameservers(SipDNSMode mode, const std::string &servers)
{
	engine().setCustomNameservers(mode, servers);
}

// The completion is moved on and must not be used here afterwards. The fallback leaves this
// command to the SipEngine default.
void DeferredSipEngine::resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion)
{
	engine().resetTransports(reRegister, reinviteCalls, std::move(completion));
}

void DeferredSipEngine::setLocalRingbackEnabled(bool enabled)
{
	engine().setLocalRingbackEnabled(enabled);
}

void DeferredSipEngine::registerAccount(const AccountConfig &account)
{
	engine().registerAccount(account);
}

// Returns the engine's account id, or nothing when the fallback is in use. The overload taking an
// AccountConfig reports no id.
std::optional<int> DeferredSipEngine::registerAccount(const SipAccount &account)
{
	return engine().registerAccount(account);
}

// On the fallback the completion gets the engineStopped result at once, so a waiting caller is not
// left hanging; deleteAccount does the same.
void DeferredSipEngine::modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion)
{
	engine().modifyAccount(accId, account, std::move(completion));
}

void DeferredSipEngine::deleteAccount(int accId, SipEngineCompletion completion)
{
	engine().deleteAccount(accId, std::move(completion));
}

void DeferredSipEngine::setAccountRegistration(int accId, bool renew)
{
	engine().setAccountRegistration(accId, renew);
}

void DeferredSipEngine::refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion)
{
	engine().refreshAccountRegistrationRoute(accId, std::move(completion));
}

void DeferredSipEngine::refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion)
{
	engine().refreshAccountRegistrationRouteForCall(accId, std::move(completion));
}

void DeferredSipEngine::requestAccountRegistrationRouteState(int accId)
{
	engine().requestAccountRegistrationRouteState(accId);
}

void DeferredSipEngine::requestTerminatingSessionCount(SipEngineCountCompletion completion)
{
	engine().requestTerminatingSessionCount(std::move(completion));
}

void DeferredSipEngine::setAccountAcceptingNewCalls(int accId, bool accepting)
{
	engine().setAccountAcceptingNewCalls(accId, accepting);
}

// The fallback drops the call without an event or a result, so a caller that must know can check
// load() first.
void DeferredSipEngine::makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
	const SipCallOperationContext &context)
{
	engine().makeCall(accId, uri, display, context);
}

void DeferredSipEngine::answer(int callId, int code)
{
	engine().answer(callId, code);
}

// The forms with and without a completion are separate virtual methods of the engine. Each is
// forwarded to its own counterpart, so an engine that overrides just one keeps its behaviour; the
// same goes for the call commands below.
void DeferredSipEngine::answer(int callId, int code, SipEngineCompletion completion)
{
	engine().answer(callId, code, std::move(completion));
}

void DeferredSipEngine::reject(int callId, int code)
{
	engine().reject(callId, code);
}

void DeferredSipEngine::hangup(int callId)
{
	engine().hangup(callId);
}

void DeferredSipEngine::hangup(int callId, SipEngineCompletion completion)
{
	engine().hangup(callId, std::move(completion));
}

void DeferredSipEngine::hold(int callId)
{
	engine().hold(callId);
}

void DeferredSipEngine::hold(int callId, SipEngineCompletion completion)
{
	engine().hold(callId, std::move(completion));
}

void DeferredSipEngine::resume(int callId)
{
	engine().resume(callId);
}

void DeferredSipEngine::resume(int callId, SipEngineCompletion completion)
{
	engine().resume(callId, std::move(completion));
}

void DeferredSipEngine::mute(int callId, bool mute)
{
	engine().mute(callId, mute);
}

void DeferredSipEngine::mute(int callId, bool mute, SipEngineCompletion completion)
{
	engine().mute(callId, mute, std::move(completion));
}

void DeferredSipEngine::sendDTMF(int callId, const std::string &digits)
{
	engine().sendDTMF(callId, digits);
}

void DeferredSipEngine::sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion)
{
	engine().sendDTMF(callId, digits, std::move(completion));
}

void DeferredSipEngine::transfer(int callId, const std::string &to)
{
	engine().transfer(callId, to);
}

void DeferredSipEngine::transfer(int callId, const std::string &to, SipEngineCompletion completion)
{
	engine().transfer(callId, to, std::move(completion));
}

// Both arguments are call ids, unlike in transfer, where the target is a string. The order is
// passed on unchanged: first the call being transferred, then the one it goes to.
void DeferredSipEngine::attendedTransfer(int callId, int to)
{
	engine().attendedTransfer(callId, to);
}

void DeferredSipEngine::attendedTransfer(int callId, int to, SipEngineCompletion completion)
{
	engine().attendedTransfer(callId, to, std::move(completion));
}

void DeferredSipEngine::merge(int callId, int with)
{
	engine().merge(callId, with);
}

void DeferredSipEngine::merge(int callId, int with, SipEngineCompletion completion)
{
	engine().merge(callId, with, std::move(completion));
}

void DeferredSipEngine::unmerge(int callId, int from)
{
	engine().unmerge(callId, from);
}

void DeferredSipEngine::unmerge(int callId, int from, SipEngineCompletion completion)
{
	engine().unmerge(callId, from, std::move(completion));
}

void DeferredSipEngine::bridgeCallAudio(int from, int to)
{
	engine().bridgeCallAudio(from, to);
}

// Capture comes before playback, and both are plain integers of the same type, so the compiler
// would not notice a swap.
void DeferredSipEngine::setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings)
{
	engine().setSoundDevices(capture, playback, useDefaultSettings);
}

void DeferredSipEngine::rememberSoundDevices(std::int64_t capture, std::int64_t playback)
{
	engine().rememberSoundDevices(capture, playback);
}

void DeferredSipEngine::setEchoCancellation(bool enable, int tailMs)
{
	engine().setEchoCancellation(enable, tailMs);
}

void DeferredSipEngine::setMicrophoneBoost(double multiplier)
{
	engine().setMicrophoneBoost(multiplier);
}

void DeferredSipEngine::releaseSoundDevices()
{
	engine().releaseSoundDevices();
}

void DeferredSipEngine::setAudioSessionActive(bool active, SipEngineCompletion completion)
{
	engine().setAudioSessionActive(active, std::move(completion));
}

void DeferredSipEngine::prewarmAudio(int durationMs)
{
	engine().prewarmAudio(durationMs);
}

void DeferredSipEngine::setPrewarmAudioEnabled(bool enabled)
{
	engine().setPrewarmAudioEnabled(enabled);
}

void DeferredSipEngine::setCodecPriority(const std::string &codecId, std::uint8_t priority)
{
	engine().setCodecPriority(codecId, priority);
}

void DeferredSipEngine::disableAllCodecs()
{
	engine().disableAllCodecs();
}

void DeferredSipEngine::setOpusParams(const std::string &codecId, int clock, int channels, int maxBitrate, bool cbr)
{
	engine().setOpusParams(codecId, clock, channels, maxBitrate, cbr);
}

void DeferredSipEngine::applyCodecPreferences(const std::vector<CodecProfile> &profiles)
{
	engine().applyCodecPreferences(profiles);
}

void DeferredSipEngine::dumpCodecOrder()
{
	engine().dumpCodecOrder();
}

// Returns the engine's answer directly; the fallback has no statistics and gives nothing.
std::optional<CallStats> DeferredSipEngine::getCallStats(int callId)
{
	return engine().getCallStats(callId);
}

// On the fallback the completion is called with no value before this returns, so it can run inside
// the caller's own stack frame.
void DeferredSipEngine::getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion)
{
	engine().getCallStatsAsync(callId, std::move(completion));
}

void DeferredSipEngine::logCallAudioDebug(int callId)
{
	engine().logCallAudioDebug(callId);
}

void DeferredSipEngine::subscribePresence(
	int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds)
{
	engine().subscribePresence(accId, targetUri, eventPackage, expiresSeconds);
}

void DeferredSipEngine::unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage)
{
	engine().unsubscribePresence(accId, targetUri, eventPackage);
}

void DeferredSipEngine::unsubscribeAllPresence()
{
	engine().unsubscribeAllPresence();
}

// Without a real engine the list is empty, whatever forceRefresh says, so an empty list alone does
// not prove that the machine has no sound devices.
std::vector<SoundDevice> DeferredSipEngine::listDevices(bool forceRefresh)
{
	return engine().listDevices(forceRefresh);
}

// The fallback does not override this or the count request below, so with no real engine the
// SipEngine defaults decide what the completion receives.
void DeferredSipEngine::withdrawRegistrations(SipEngineCountCompletion completion)
{
	engine().withdrawRegistrations(std::move(completion));
}

void DeferredSipEngine::requestWithdrawingRegistrationCount(SipEngineCountCompletion completion)
{
	engine().requestWithdrawingRegistrationCount(std::move(completion));
}

} // namespace rovuzo
