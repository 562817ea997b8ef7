// A recording SipEngine for tests. It logs every command with its arguments,
// holds every completion until the test resolves it, and keeps events in its
// own queue until the test delivers them. The test thread plays the engine's
// thread: completions and events run on whichever thread resolves or delivers.
#pragma once

#include <rovuzo/core/engine/sip_engine.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rovuzo {

// A command passes through commit(), which logs it, stores its completion if it takes one, and
// then runs the handler set by the test. Completions leave through take() and events through
// deliverNext(). State that needs the lock is guarded by mutex_, which is not recursive, so
// handlers, completions and event subscribers are called after it is released and may call back
// into the fake. The rest of the engine's state is scripted by the test or held in atomics.
class FakeSipEngine final : public SipEngine {
public:
	// One logged command: the requirement's name ("hangup", "registerAccount",
	// ...), its arguments keyed by parameter name, and whether this was the
	// form with a completion.
	struct Command {
		// Position in the log when the command was logged; counting starts again at 0 after
		// clearCommands().
		std::size_t index = 0;
		std::string name;
		Json args = Json::object();
		bool hasCompletion = false;
		// The arguments hold the same context as JSON; this copy lets a test compare the object
		// itself.
		std::optional<SipCallOperationContext> context; // makeCall only

		// "hangup {"callId":3}" (with " +completion" for completion forms).
		std::string text() const
		{
			std::string out = name + " " + json::dump(args);
			if (hasCompletion)
				out += " +completion";
			return out;
		}
	};

	// A completion the engine holds for the test to resolve.
	struct Pending {
		// Counts up from 1 and is not reused, so an id stays good while other completions are
		// resolved or the log is cleared.
		std::size_t id = 0;
		// The command's index at the time it was logged. clearCommands() does not adjust it, so
		// after a clear it may point at another command or past the end.
		std::size_t commandIndex = 0;
		std::string name;
	};

	using CommandHandler = std::function<void(const Command &)>;

	FakeSipEngine() = default;

	// ---- what the test sees

	std::vector<Command> commands() const
	{
		// Returns a copy, so the caller can walk it without the lock while other threads add
		// commands.
		std::lock_guard lock(mutex_);
		return log_;
	}
	std::vector<Command> commands(std::string_view name) const
	{
		std::lock_guard lock(mutex_);
		std::vector<Command> out;
		for (const auto &c : log_)
			if (c.name == name)
				out.push_back(c);
		return out;
	}
	std::vector<std::string> commandNames() const
	{
		std::lock_guard lock(mutex_);
		std::vector<std::string> out;
		for (const auto &c : log_)
			out.push_back(c.name);
		return out;
	}
	std::optional<Command> lastCommand(std::string_view name = {}) const
	{
		std::lock_guard lock(mutex_);
		// Searches from the newest entry back; an empty name matches any command.
		for (auto it = log_.rbegin(); it != log_.rend(); ++it)
			if (name.empty() || it->name == name)
				return *it;
		return std::nullopt;
	}
	// Takes no lock itself, because commands() does and locking mutex_ twice on one thread is not
	// allowed.
	std::size_t commandCount(std::string_view name) const { return commands(name).size(); }
	void clearCommands()
	{
		// Empties the log only: held completions, queued events and the handler stay as they are.
		std::lock_guard lock(mutex_);
		log_.clear();
	}

	// Runs after each command is logged (outside the fake's lock), e.g. to
	// post the events a real engine would send in answer.
	void setCommandHandler(CommandHandler handler)
	{
		// Replaces the earlier handler; an empty function turns it off.
		std::lock_guard lock(mutex_);
		handler_ = std::move(handler);
	}

	// ---- completions

	std::vector<Pending> pending() const
	{
		std::lock_guard lock(mutex_);
		std::vector<Pending> out;
		for (const auto &p : pending_)
			out.push_back(p.info);
		return out;
	}
	std::size_t pendingCount(std::string_view name = {}) const
	{
		// Counts held completions of all three kinds, including those given as an empty function.
		std::lock_guard lock(mutex_);
		std::size_t n = 0;
		for (const auto &p : pending_)
			if (name.empty() || p.info.name == name)
				++n;
		return n;
	}

	// Calls the oldest held completion of command `name` (any command when
	// empty) with `result`. Throws std::logic_error when none is held.
	void resolve(std::string_view name, SipEngineCommandResult result)
	{
		// take() removes the completion and releases the lock before the call, so the completion
		// may send new commands or resolve others.
		auto fn = take<SipEngineCompletion>(name, std::nullopt);
		fn(result);
	}
	// Calls the held completion with this pending id.
	void resolve(std::size_t pendingId, SipEngineCommandResult result)
	{
		// The id must belong to a plain command completion. For a held count or stats completion,
		// take() finds no match of this type and throws.
		auto fn = take<SipEngineCompletion>({}, pendingId);
		fn(result);
	}
	// Resolves every held command completion, oldest first; returns how many.
	std::size_t resolveAll(SipEngineCommandResult result)
	{
		std::size_t n = 0;
		// Checked again after each call, so completions added by the ones just run are resolved
		// too; one that always sends another such command would keep this loop going. Count and
		// stats completions stay held.
		while (hasHeld<SipEngineCompletion>()) {
			take<SipEngineCompletion>({}, std::nullopt)(result);
			++n;
		}
		return n;
	}
	// Answers the oldest requestTerminatingSessionCount.
	void resolveTerminatingSessionCount(int count)
	{
		take<SipEngineCountCompletion>("requestTerminatingSessionCount", std::nullopt)(count);
	}
	// Answers the oldest withdrawRegistrations.
	void resolveWithdrawRegistrations(int count)
	{
		take<SipEngineCountCompletion>("withdrawRegistrations", std::nullopt)(count);
	}
	// Answers the oldest requestWithdrawingRegistrationCount.
	void resolveWithdrawingRegistrationCount(int count)
	{
		take<SipEngineCountCompletion>("requestWithdrawingRegistrationCount", std::nullopt)(count);
	}
	// Answers the oldest getCallStatsAsync.
	void resolveCallStats(std::optional<CallStats> stats)
	{
		take<SipEngineCallStatsCompletion>("getCallStatsAsync", std::nullopt)(std::move(stats));
	}

	// ---- events

	// Queues an event stamped with the current epoch.
	void post(SipEvent event)
	{
		std::lock_guard lock(mutex_);
		// The epoch is fixed here, not on delivery, so a start() between the two makes the event
		// stale.
		queue_.push_back({std::move(event), epoch_.load()});
	}
	std::size_t queuedEventCount() const
	{
		std::lock_guard lock(mutex_);
		return queue_.size();
	}
	// Sends the oldest queued event; an event of an older epoch is dropped, as
	// the engine does. Returns false when the queue is empty.
	bool deliverNext()
	{
		Queued item;
		{
			// The lock covers only taking the item off the queue, so a subscriber may post further
			// events while it handles this one.
			std::lock_guard lock(mutex_);
			if (queue_.empty())
				return false;
			item = std::move(queue_.front());
			queue_.pop_front();
		}
		// An event posted in epoch 1 and reached after a second start(), in epoch 2, is not sent.
		// The result is still true, because it means that something was taken off the queue, not
		// that it was delivered.
		if (item.epoch == epoch_.load())
			events_.send(*item.event);
		return true;
	}
	// Delivers until the queue is empty, including events queued meanwhile.
	// Returns how many events were taken off the queue.
	std::size_t deliverEvents()
	{
		// Counts dropped stale events too, so the total can be higher than the number of events
		// subscribers saw.
		std::size_t n = 0;
		while (deliverNext())
			++n;
		return n;
	}

	// ---- scripted engine state

	// Results of registerAccount(SipAccount), used in order; without one the
	// engine hands out 1, 2, 3, ... Absent means the engine refused the line.
	void queueRegisterResult(std::optional<int> accId)
	{
		// Used up only while the engine is started; on a stopped engine registerAccount leaves the
		// queue untouched.
		std::lock_guard lock(mutex_);
		registerResults_.push_back(accId);
	}
	void clearRegisterResults()
	{
		std::lock_guard lock(mutex_);
		registerResults_.clear();
	}
	void setUsesAccountMappingGenerations(bool uses) { usesGenerations_ = uses; }
	void setAccountMappingGeneration(int accId, std::optional<std::uint64_t> generation)
	{
		std::lock_guard lock(mutex_);
		// An absent generation removes the entry, and accountMappingGeneration() then reports none
		// for that account.
		if (generation)
			generations_[accId] = *generation;
		else
			generations_.erase(accId);
	}
	void setLatestRegistrationRouteObservationSequence(std::uint64_t sequence) { routeSequence_ = sequence; }
	void setCallStats(int callId, std::optional<CallStats> stats)
	{
		std::lock_guard lock(mutex_);
		// An absent value removes the entry, so getCallStats() again has nothing for this call.
		if (stats)
			callStats_[callId] = *stats;
		else
			callStats_.erase(callId);
	}
	void setDevices(std::vector<SoundDevice> devices)
	{
		std::lock_guard lock(mutex_);
		devices_ = std::move(devices);
	}

	// ---- SipEngine

	using SipEngine::answer;
	using SipEngine::makeCall;
	using SipEngine::start;

	bool isStarted() const override { return started_.load(); }
	Subject<SipEvent> &events() override { return events_; }
	std::uint64_t eventDeliveryEpoch() const override { return epoch_.load(); }
	std::uint64_t latestRegistrationRouteObservationSequence() const override { return routeSequence_.load(); }
	bool usesAccountMappingGenerations() const override { return usesGenerations_.load(); }
	std::optional<std::uint64_t> accountMappingGeneration(int accId) const override
	{
		std::lock_guard lock(mutex_);
		auto it = generations_.find(accId);
		if (it == generations_.end())
			return std::nullopt;
		return it->second;
	}
	void setLogForwardingToUI(bool enabled) override { record("setLogForwardingToUI", {{"enabled", enabled}}); }
	void setSipTraceCaptureEnabled(bool enabled) override
	{
		record("setSipTraceCaptureEnabled", {{"enabled", enabled}});
	}
	void setAudioDiagnosticTraceDetailed(int callId, bool enabled) override
	{
		record("setAudioDiagnosticTraceDetailed", {{"callId", callId}, {"enabled", enabled}});
	}
	void start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
		std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
		const std::string &dnsServers, std::uint32_t maxSimultaneousCalls,
		std::optional<std::uint32_t> clockRate, std::optional<std::uint32_t> sndClockRate) override
	{
		Json args = {{"allowSelfSigned", allowSelfSigned}, {"stunServer", stunServer}, {"rtpPort", rtpPort},
			{"rtpPortRange", rtpPortRange}, {"sipListenPort", sipListenPort},
			{"useStandardSipPorts", useStandardSipPorts}, {"dnsMode", std::string(rawValue(dnsMode))},
			{"dnsServers", dnsServers}, {"maxSimultaneousCalls", maxSimultaneousCalls}};
		json::putOptional(args, "clockRate", clockRate);
		json::putOptional(args, "sndClockRate", sndClockRate);
		// Each start opens a new epoch, even without a stop before it, which makes events still
		// queued stale. The epoch and the started flag change before record(), so a handler
		// reacting to "start" sees a running engine and its events carry the new epoch.
		++epoch_;
		started_ = true;
		record("start", std::move(args));
	}
	void stop() override
	{
		// Cleared before logging, so a handler sees the engine stopped. The epoch stays the same,
		// so events already queued are still delivered after a stop.
		started_ = false;
		record("stop", Json::object());
	}
	void setRtpPortRange(std::uint32_t port, std::uint32_t range) override
	{
		record("setRtpPortRange", {{"port", port}, {"range", range}});
	}
	void setStunServer(const std::string &server) override { record("setStunServer", {{"server", server}}); }
	void reloadNameservers() override { record("reloadNameservers", Json::object()); }
	void setCustomNameservers(SipDNSMode mode, const std::string &servers) override
	{
		record("setCustomNameservers", {{"mode", std::string(rawValue(mode))}, {"servers", servers}});
	}
	void resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion) override
	{
		recordHeld("resetTransports", {{"reRegister", reRegister}, {"reinviteCalls", reinviteCalls}},
			std::move(completion));
	}
	void setLocalRingbackEnabled(bool enabled) override
	{
		record("setLocalRingbackEnabled", {{"enabled", enabled}});
	}
	void registerAccount(const AccountConfig &account) override
	{
		// Shares its name with the SipAccount form; the accountConfig key tells them apart in the
		// log, and no id is handed out.
		record("registerAccount", {{"accountConfig", account.toJson()}});
	}
	std::optional<int> registerAccount(const SipAccount &account) override
	{
		std::optional<int> accId; // a stopped engine takes no lines
		if (started_.load()) {
			// Held for this block only, since record() below takes the same lock.
			std::lock_guard lock(mutex_);
			if (!registerResults_.empty()) {
				// Queued results come first and do not advance the counter: with only 4 queued on
				// a new fake, three registrations give 4, 1 and 2. A queued empty value means the
				// line was refused.
				accId = registerResults_.front();
				registerResults_.pop_front();
			} else {
				accId = nextAccountId_++;
			}
		}
		Json args = {{"account", account.toJson()}};
		// The id becomes part of the logged arguments, so two registrations of the same account
		// can log different texts.
		json::putOptional(args, "result", accId);
		// The handler runs inside this call, before the caller has received the id.
		record("registerAccount", std::move(args));
		return accId;
	}
	void modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion) override
	{
		recordHeld("modifyAccount", {{"accId", accId}, {"account", account.toJson()}}, std::move(completion));
	}
	void deleteAccount(int accId, SipEngineCompletion completion) override
	{
		recordHeld("deleteAccount", {{"accId", accId}}, std::move(completion));
	}
	void setAccountRegistration(int accId, bool renew) override
	{
		record("setAccountRegistration", {{"accId", accId}, {"renew", renew}});
	}
	void refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion) override
	{
		recordHeld("refreshAccountRegistrationRoute", {{"accId", accId}}, std::move(completion));
	}
	void refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion) override
	{
		recordHeld("refreshAccountRegistrationRouteForCall", {{"accId", accId}}, std::move(completion));
	}
	void requestAccountRegistrationRouteState(int accId) override
	{
		record("requestAccountRegistrationRouteState", {{"accId", accId}});
	}
	void requestTerminatingSessionCount(SipEngineCountCompletion completion) override
	{
		recordHeld("requestTerminatingSessionCount", Json::object(), std::move(completion));
	}
	void withdrawRegistrations(SipEngineCountCompletion completion) override
	{
		recordHeld("withdrawRegistrations", Json::object(), std::move(completion));
	}
	void requestWithdrawingRegistrationCount(SipEngineCountCompletion completion) override
	{
		recordHeld("requestWithdrawingRegistrationCount", Json::object(), std::move(completion));
	}
	void setAccountAcceptingNewCalls(int accId, bool accepting) override
	{
		record("setAccountAcceptingNewCalls", {{"accId", accId}, {"accepting", accepting}});
	}
	void makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
		const SipCallOperationContext &context) override
	{
		Json args = {{"accId", accId}, {"uri", uri}, {"context", context.toJson()}};
		json::putOptional(args, "display", display);
		// Built by hand because record() has no place for the context, which must be set before
		// commit() copies the command into the log.
		Command command = makeCommand("makeCall", std::move(args), false);
		command.context = context;
		commit(std::move(command), std::monostate{});
	}
	// The forms without a completion leave nothing pending; only the log shows that they were
	// called.
	void answer(int callId, int code) override { record("answer", {{"callId", callId}, {"code", code}}); }
	void answer(int callId, int code, SipEngineCompletion completion) override
	{
		recordHeld("answer", {{"callId", callId}, {"code", code}}, std::move(completion));
	}
	void reject(int callId, int code) override { record("reject", {{"callId", callId}, {"code", code}}); }
	void hangup(int callId) override { record("hangup", {{"callId", callId}}); }
	void hangup(int callId, SipEngineCompletion completion) override
	{
		recordHeld("hangup", {{"callId", callId}}, std::move(completion));
	}
	void hold(int callId) override { record("hold", {{"callId", callId}}); }
	void hold(int callId, SipEngineCompletion completion) override
	{
		recordHeld("hold", {{"callId", callId}}, std::move(completion));
	}
	void resume(int callId) override { record("resume", {{"callId", callId}}); }
	void resume(int callId, SipEngineCompletion completion) override
	{
		recordHeld("resume", {{"callId", callId}}, std::move(completion));
	}
	void mute(int callId, bool mute) override { record("mute", {{"callId", callId}, {"mute", mute}}); }
	void mute(int callId, bool mute, SipEngineCompletion completion) override
	{
		recordHeld("mute", {{"callId", callId}, {"mute", mute}}, std::move(completion));
	}
	void sendDTMF(int callId, const std::string &digits) override
	{
		record("sendDTMF", {{"callId", callId}, {"digits", digits}});
	}
	void sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion) override
	{
		recordHeld("sendDTMF", {{"callId", callId}, {"digits", digits}}, std::move(completion));
	}
	void transfer(int callId, const std::string &to) override
	{
		record("transfer", {{"callId", callId}, {"to", to}});
	}
	void transfer(int callId, const std::string &to, SipEngineCompletion completion) override
	{
		recordHeld("transfer", {{"callId", callId}, {"to", to}}, std::move(completion));
	}
	void attendedTransfer(int callId, int to) override
	{
		record("attendedTransfer", {{"callId", callId}, {"to", to}});
	}
	void attendedTransfer(int callId, int to, SipEngineCompletion completion) override
	{
		recordHeld("attendedTransfer", {{"callId", callId}, {"to", to}}, std::move(completion));
	}
	void merge(int callId, int with) override { record("merge", {{"callId", callId}, {"with", with}}); }
	void merge(int callId, int with, SipEngineCompletion completion) override
	{
		recordHeld("merge", {{"callId", callId}, {"with", with}}, std::move(completion));
	}
	void unmerge(int callId, int from) override { record("unmerge", {{"callId", callId}, {"from", from}}); }
	void unmerge(int callId, int from, SipEngineCompletion completion) override
	{
		recordHeld("unmerge", {{"callId", callId}, {"from", from}}, std::move(completion));
	}
	void bridgeCallAudio(int from, int to) override { record("bridgeCallAudio", {{"from", from}, {"to", to}}); }
	void setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings) override
	{
		record("setSoundDevices",
			{{"capture", capture}, {"playback", playback}, {"useDefaultSettings", useDefaultSettings}});
	}
	void rememberSoundDevices(std::int64_t capture, std::int64_t playback) override
	{
		record("rememberSoundDevices", {{"capture", capture}, {"playback", playback}});
	}
	void setEchoCancellation(bool enable, int tailMs) override
	{
		record("setEchoCancellation", {{"enable", enable}, {"tailMs", tailMs}});
	}
	void setMicrophoneBoost(double multiplier) override
	{
		record("setMicrophoneBoost", {{"multiplier", multiplier}});
	}
	void releaseSoundDevices() override { record("releaseSoundDevices", Json::object()); }
	void setAudioSessionActive(bool active, SipEngineCompletion completion) override
	{
		recordHeld("setAudioSessionActive", {{"active", active}}, std::move(completion));
	}
	void prewarmAudio(int durationMs) override { record("prewarmAudio", {{"durationMs", durationMs}}); }
	void setPrewarmAudioEnabled(bool enabled) override { record("setPrewarmAudioEnabled", {{"enabled", enabled}}); }
	void setCodecPriority(const std::string &codecId, std::uint8_t priority) override
	{
		record("setCodecPriority", {{"codecId", codecId}, {"priority", priority}});
	}
	void disableAllCodecs() override { record("disableAllCodecs", Json::object()); }
	void setOpusParams(const std::string &codecId, int clock, int channels, int maxBitrate, bool cbr) override
	{
		record("setOpusParams", {{"codecId", codecId}, {"clock", clock}, {"channels", channels},
						{"maxBitrate", maxBitrate}, {"cbr", cbr}});
	}
	void applyCodecPreferences(const std::vector<CodecProfile> &profiles) override
	{
		record("applyCodecPreferences", {{"profiles", CodecProfile::listToJson(profiles)}});
	}
	void dumpCodecOrder() override { record("dumpCodecOrder", Json::object()); }
	std::optional<CallStats> getCallStats(int callId) override
	{
		// Logged even on a stopped engine, which then gives no stats even if the test has set some
		// for this call.
		record("getCallStats", {{"callId", callId}});
		if (!started_.load())
			return std::nullopt;
		std::lock_guard lock(mutex_);
		auto it = callStats_.find(callId);
		if (it == callStats_.end())
			return std::nullopt;
		return it->second;
	}
	void getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion) override
	{
		// Does not look at the stats set by setCallStats(); the answer is whatever the test passes
		// to resolveCallStats().
		recordHeld("getCallStatsAsync", {{"callId", callId}}, std::move(completion));
	}
	void logCallAudioDebug(int callId) override { record("logCallAudioDebug", {{"callId", callId}}); }
	void subscribePresence(
		int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds) override
	{
		record("subscribePresence", {{"accId", accId}, {"targetUri", targetUri}, {"eventPackage", eventPackage},
						    {"expiresSeconds", expiresSeconds}});
	}
	void unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage) override
	{
		record("unsubscribePresence",
			{{"accId", accId}, {"targetUri", targetUri}, {"eventPackage", eventPackage}});
	}
	void unsubscribeAllPresence() override { record("unsubscribeAllPresence", Json::object()); }
	std::vector<SoundDevice> listDevices(bool forceRefresh) override
	{
		// Logged before the lock is taken, because record() locks too. The devices set by the test
		// are returned whether or not the engine is started.
		record("listDevices", {{"forceRefresh", forceRefresh}});
		std::lock_guard lock(mutex_);
		return devices_;
	}

private:
	using Held = std::variant<std::monostate, SipEngineCompletion, SipEngineCountCompletion,
		SipEngineCallStatsCompletion>;

	// Pairs what pending() shows to the test with the function itself. The kind of function stored
	// decides which resolve method can reach it.
	struct HeldCompletion {
		Pending info;
		Held fn;
	};

	struct Queued {
		// Optional so that deliverNext() can create an empty item first and fill it under the
		// lock; items put into the queue always hold an event.
		std::optional<SipEvent> event;
		std::uint64_t epoch = 0;
	};

	// Leaves the index at 0; commit() sets it under the lock, where the size of the log is known.
	Command makeCommand(std::string name, Json args, bool hasCompletion)
	{
		Command c;
		c.name = std::move(name);
		c.args = std::move(args);
		c.hasCompletion = hasCompletion;
		return c;
	}

	void record(std::string name, Json args)
	{
		// The monostate says there is no completion, so commit() adds nothing to the pending list.
		commit(makeCommand(std::move(name), std::move(args), false), std::monostate{});
	}

	template <typename Fn>
	void recordHeld(std::string name, Json args, Fn completion)
	{
		// The type of the completion selects the alternative inside Held, and take() later finds
		// it by that type. An empty function is stored as well and counts as pending.
		commit(makeCommand(std::move(name), std::move(args), true), Held(std::move(completion)));
	}

	void commit(Command command, Held held)
	{
		// Copied under the lock and called after it, so the handler may use the fake freely, even
		// to replace itself with setCommandHandler().
		CommandHandler handler;
		{
			std::lock_guard lock(mutex_);
			// Read before the push, so the first command gets 0.
			command.index = log_.size();
			// The completion and the log entry are added under one lock, so no other thread sees
			// one without the other. The completion is already held when the handler runs, which
			// may resolve it at once.
			if (!std::holds_alternative<std::monostate>(held))
				pending_.push_back({{nextPendingId_++, command.index, command.name}, std::move(held)});
			log_.push_back(command);
			handler = handler_;
		}
		// Gets the local copy, not the log entry, since another command could grow the log or a
		// clear could empty it meanwhile.
		if (handler)
			handler(command);
	}

	template <typename Fn>
	bool hasHeld() const
	{
		// Looks at the kind of completion only, whatever command it belongs to.
		std::lock_guard lock(mutex_);
		for (const auto &p : pending_)
			if (std::holds_alternative<Fn>(p.fn))
				return true;
		return false;
	}

	// Removes the oldest held completion of type Fn that matches, and returns it for the caller to
	// run without the lock.
	template <typename Fn>
	Fn take(std::string_view name, std::optional<std::size_t> id)
	{
		std::lock_guard lock(mutex_);
		for (auto it = pending_.begin(); it != pending_.end(); ++it) {
			// The kind is checked first, so an empty name means any command with this kind of
			// completion: a held count completion is passed over even if it is older.
			if (!std::holds_alternative<Fn>(it->fn))
				continue;
			// With an id the name is ignored; without one the name decides, and an empty name
			// accepts any.
			if (id ? it->info.id != *id : (!name.empty() && it->info.name != name))
				continue;
			// Moved out before the erase, which destroys the stored function.
			Fn fn = std::get<Fn>(std::move(it->fn));
			pending_.erase(it);
			// Calling an empty std::function throws, so a command sent with an empty completion
			// gives back a function that accepts any arguments and does nothing.
			if (!fn)
				return [](auto &&...) {};
			return fn;
		}
		// Throwing makes a test that names the wrong command, or resolves twice, fail at that
		// point instead of going on unanswered.
		throw std::logic_error("no held completion for " +
				       (id ? "id " + std::to_string(*id) : "\"" + std::string(name) + "\""));
	}

	// Mutable so that const queries can lock it.
	mutable std::mutex mutex_;
	std::vector<Command> log_;
	// Kept in the order the commands were sent; take() searches from the front, which is what
	// makes it pick the oldest.
	std::deque<HeldCompletion> pending_;
	std::size_t nextPendingId_ = 1;
	std::deque<Queued> queue_;
	CommandHandler handler_;

	// An empty element is a scripted refusal, while an empty queue means the next id comes from
	// the counter.
	std::deque<std::optional<int>> registerResults_;
	int nextAccountId_ = 1;
	std::map<int, std::uint64_t> generations_;
	std::map<int, CallStats> callStats_;
	std::vector<SoundDevice> devices_;

	Subject<SipEvent> events_;
	// These flags and counters are atomic so the one-line queries can read them without mutex_.
	std::atomic<bool> started_{false};
	// Stays 0 until the first start, so events posted before it are stale once the engine has
	// started.
	std::atomic<std::uint64_t> epoch_{0};
	std::atomic<std::uint64_t> routeSequence_{0};
	std::atomic<bool> usesGenerations_{false};
};

} // namespace rovuzo
