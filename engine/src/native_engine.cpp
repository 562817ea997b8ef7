/*
 * Drives a native SIP engine, reached through a table of C functions, from one engine queue that
 * owns nearly all state. Commands are posted there, call the table, log the status and pass the
 * result to a completion; start, stop, account registration and getCallStats wait for the queue
 * through syncHop. Sound device and echo settings given before a start are kept as pending and
 * applied by startBody. Starts and stops open a new event epoch, which cuts off events of the run
 * before. A SIP port that cannot be opened is reported and then probed on a timer until it is
 * free.
 */
#include "native_engine_internal.h"

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/core/engine/sip_port_report.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>
#include <rovuzo/core/support/uuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rovuzo {

using namespace std::chrono_literals;

// Zero is the native success status; any other value is carried unchanged in the failed result.
SipEngineCommandResult nativeCommandResult(std::int32_t status)
{
	return status == 0 ? SipEngineCommandResult::success() : SipEngineCommandResult::failed(status);
}

// ---- completion store ----

bool EngineAccountModificationCompletionStore::registerCompletion(int requestId, SipEngineCompletion completion)
{
	// The native answer names only the account id, so two open requests for one id could not be
	// told apart. The second is refused and its completion is left to the caller.
	if (pending_.count(requestId))
		return false;
	pending_.emplace(requestId, std::move(completion));
	return true;
}

// Takes the request out and works out its result. Status 0 with generation 5 succeeds with 5;
// status 7 gives failed(7); status 0 with generation 0 leaves the preset failed(100), because a
// success must name a mapping. The entry is erased before the caller runs the completion, so it
// cannot be run twice.
std::optional<EngineAccountModificationCompletionStore::Resolution> EngineAccountModificationCompletionStore::resolve(
	int requestId, std::int32_t status, std::uint64_t mappingGeneration)
{
	auto it = pending_.find(requestId);
	if (it == pending_.end())
		return std::nullopt;
	Resolution r{std::move(it->second), SipEngineCommandResult::failed(100)};
	pending_.erase(it);
	if (status != 0)
		r.result = SipEngineCommandResult::failed(status);
	else if (mappingGeneration != 0)
		r.result = SipEngineCommandResult::succeededWithAccountMappingGeneration(mappingGeneration);
	return r;
}

// Settles a request that the native engine refused at once. A status of 0 is replaced by 100, so
// this path cannot produce a result that reads as success.
std::optional<EngineAccountModificationCompletionStore::Resolution> EngineAccountModificationCompletionStore::fail(
	int requestId, std::int32_t status)
{
	auto it = pending_.find(requestId);
	if (it == pending_.end())
		return std::nullopt;
	Resolution r{std::move(it->second), SipEngineCommandResult::failed(status != 0 ? status : 100)};
	pending_.erase(it);
	return r;
}

// Empties the store before handing the completions over, so stopBody can answer them and a late
// native answer then finds nothing.
std::vector<SipEngineCompletion> EngineAccountModificationCompletionStore::takeAll()
{
	std::vector<SipEngineCompletion> all;
	for (auto &[id, completion] : pending_)
		all.push_back(std::move(completion));
	pending_.clear();
	return all;
}

// ---- helpers ----

namespace engine_detail {

std::string lower(std::string_view s)
{
	return asciiLowercased(s);
}

std::string trimmed(std::string_view s)
{
	return std::string(trimWhitespaceAndNewlines(s));
}

// Gives the log the kind of a device instead of its name. The "uid:" prefix is the one that
// engineDeviceName writes.
std::string deviceKind(const std::optional<std::string> &name)
{
	if (!name || name->empty())
		return "default";
	if (name->rfind("uid:", 0) == 0)
		return "stable-uid";
	return "named-device";
}

std::string boolText(bool v)
{
	return v ? "true" : "false";
}

} // namespace engine_detail

using namespace engine_detail;

namespace {

// Has three outcomes: true, false, or no value when the variable is unset or holds another word.
// Callers that want a plain yes compare with true, which treats the last two alike.
std::optional<bool> environmentFlag(
	const std::function<std::optional<std::string>(const std::string &)> &environment, const std::string &name)
{
	auto v = environment(name);
	if (!v)
		return std::nullopt;
	auto t = lower(trimmed(*v));
	if (t == "1" || t == "true" || t == "yes" || t == "on")
		return true;
	if (t == "0" || t == "false" || t == "no" || t == "off")
		return false;
	return std::nullopt;
}

// A decimal 32-bit integer with an optional sign, the whole text.
std::optional<std::int64_t> parseInt32(const std::string &t)
{
	if (t.empty())
		return std::nullopt;
	// Skips one sign; a text that is nothing but a sign has no digits and is refused below.
	std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
	if (i == t.size())
		return std::nullopt;
	std::int64_t v = 0;
	for (std::size_t k = i; k < t.size(); ++k) {
		if (t[k] < '0' || t[k] > '9')
			return std::nullopt;
		v = v * 10 + (t[k] - '0');
		// Tested after each digit, so a long text cannot overflow v. The bound is one above the
		// largest positive value to let "-2147483648" through; the range test after the sign is
		// applied then refuses "2147483648".
		if (v > 2147483648LL)
			return std::nullopt;
	}
	if (t[0] == '-')
		v = -v;
	if (v > 2147483647LL || v < -2147483648LL)
		return std::nullopt;
	return v;
}

// A heap copy that is wiped before it is freed.
class SecretCString {
public:
	// Empty text gives a null pointer, so an account without a password passes null and not "". A
	// failed strdup gives null as well, which the destructor accepts.
	explicit SecretCString(const std::string &text) : p_(text.empty() ? nullptr : strdup(text.c_str())) {}
	~SecretCString()
	{
		if (p_) {
			// A plain memset just before free may be removed by the compiler as having no effect;
			// explicit_bzero is not.
			explicit_bzero(p_, std::strlen(p_));
			std::free(p_);
		}
	}
	// A copied object would free the same memory a second time.
	SecretCString(const SecretCString &) = delete;
	SecretCString &operator=(const SecretCString &) = delete;
	const char *get() const { return p_; }

private:
	char *p_;
};

// Returns a pointer into the string it is given, so the optional must outlive the use and stay
// unchanged. Absent and empty both become null.
const char *orNull(const std::optional<std::string> &s)
{
	return s && !s->empty() ? s->c_str() : nullptr;
}

} // namespace

// ---- construction ----

std::shared_ptr<NativeEngine> NativeEngine::create(NativeEngineServices services)
{
	// Ownership by a shared_ptr is required: commands call shared_from_this and callbacks
	// weak_from_this, and neither works for an engine held in another way.
	return std::shared_ptr<NativeEngine>(new NativeEngine(std::move(services)));
}

// Replaces each missing service with the process-wide one, so the rest of the class can call
// services without testing them. mainQueue gets no default and is tested where it is used. api_ is
// initialised from services_, so services_ must stay declared before it.
NativeEngine::NativeEngine(NativeEngineServices services) : services_(std::move(services)), api_(services_.api)
{
	auto &s = services_;
	if (!s.queue)
		s.queue = std::make_shared<DispatchQueue>("voip.sip.engine");
	if (!s.log)
		s.log = [](std::string_view line) { Logger::shared().append(line); };
	if (!s.flushLog)
		s.flushLog = [] { Logger::shared().flush(); };
	if (!s.emit)
		s.emit = [](const SipDiagnosticEvent &event) { SipDiagnosticEmitter::shared().emit(event); };
	if (!s.flushDiagnostics)
		s.flushDiagnostics = [] { SipDiagnosticEmitter::shared().flush(); };
	if (!s.monotonicNanoseconds)
		s.monotonicNanoseconds = [] { return SipDiagnosticClock::nowNanoseconds(); };
	if (!s.wallNow)
		s.wallNow = [] { return std::chrono::system_clock::now(); };
	if (!s.environment)
		s.environment = [](const std::string &name) { return EngineEnvironmentMap::shared().get(name); };
	if (!s.supportDirectory)
		s.supportDirectory = [] { return AppPaths::supportDir().string(); };
	// With no hardware lookup a chosen device resolves to no name, which the engine treats as the
	// default device.
	if (!s.deviceUID)
		s.deviceUID = [](std::int64_t) { return std::optional<std::string>(); };
	if (!s.deviceName)
		s.deviceName = [](std::int64_t) { return std::optional<std::string>(); };
	if (!s.allSoundDevices)
		s.allSoundDevices = [] { return std::vector<SoundDevice>(); };
	queue_ = s.queue;
	globalCodecPrefs_ = CodecProfile::defaults();
	engineSessionId_ = lower(Uuid().string());
	// These five functions sit in a table of their own that setFireAndForgetNatives can replace.
	// Code that means to honour a replacement must call them through it and not through api_.
	fireAndForgetNatives_.setAudioDiagnosticTraceDetailed = api_.setAudioDiagnosticTraceDetailed;
	fireAndForgetNatives_.setAccountAcceptingNewCalls = api_.setAccountAcceptingNewCalls;
	fireAndForgetNatives_.setSipCaptureEnabled = api_.setSipCaptureEnabled;
	fireAndForgetNatives_.markHangupPending = api_.markHangupPending;
	fireAndForgetNatives_.hangupCall = api_.hangupCall;
}

NativeEngine::~NativeEngine()
{
	// The last reference can go inside work running on the engine queue:
	// the queue then lets its thread finish on its own.
	for (char *p : cStrings_)
		std::free(p);
}

// ---- shapes ----

void NativeEngine::post(std::function<void()> work)
{
	queue_->async(std::move(work));
}

// Work already on the engine queue runs at once, ahead of anything waiting; from other threads it
// is posted and takes its turn.
void NativeEngine::queueNow(std::function<void()> work)
{
	if (onEngineQueue())
		work();
	else
		post(std::move(work));
}

// Runs the body on the engine queue and returns its result to a waiting caller. A caller already
// on that queue runs it directly, since waiting there for the queue would deadlock. When the main
// queue is the one waiting, the time is measured and a long wait reported.
template <typename F>
auto NativeEngine::syncHop(const char *label, F &&body) -> decltype(body())
{
	using R = decltype(body());
	if (onEngineQueue())
		return body();
	const bool onMain = services_.mainQueue && services_.mainQueue->isCurrent();
	if (!onMain)
		return queue_->sync(body);
	const std::uint64_t before = services_.monotonicNanoseconds();
	auto report = [&] {
		const std::uint64_t after = services_.monotonicNanoseconds();
		const std::uint64_t waited = after - before;
		// 100000000 ns is 100 ms: a wait of exactly that long is not reported, a longer one is.
		// The time covers both queueing and the body itself. It is given in whole milliseconds, so
		// 250900000 ns is reported as 250.
		if (waited <= 100000000ull)
			return;
		SipDiagnosticCorrelation corr;
		corr.engineSessionId = engineSessionId();
		SipDiagnosticDetails d;
		d.elapsedMilliseconds = static_cast<std::int64_t>(waited / 1000000ull);
		d.terminalReason = label;
		emit(SipDiagnosticEvent(1, services_.wallNow(), after, SipDiagnosticSeverity::notice,
			SipDiagnosticDetailLevel::operational, "sip.engine", "engine.main_thread.wait", corr, d));
	};
	// A void result cannot be stored in a variable, so that case needs its own branch. Both
	// branches report only after the body is done.
	if constexpr (std::is_void_v<R>) {
		queue_->sync(body);
		report();
	} else {
		R result = queue_->sync(body);
		report();
		return result;
	}
}

// ---- direct operations ----

bool NativeEngine::isStarted() const
{
	return isStarted_.load();
}

Subject<SipEvent> &NativeEngine::events()
{
	return events_;
}

std::uint64_t NativeEngine::eventDeliveryEpoch() const
{
	return currentEpoch();
}

std::uint64_t NativeEngine::latestRegistrationRouteObservationSequence() const
{
	std::lock_guard lock(routeObservationSequenceLock_);
	return routeObservationSequence_;
}

bool NativeEngine::usesAccountMappingGenerations() const
{
	return true;
}

// Asks the native engine on the caller's thread, without a hop to the queue. The native value 0
// means that the id has no mapping and becomes an empty result.
std::optional<std::uint64_t> NativeEngine::accountMappingGeneration(int accId) const
{
	auto generation = api_.accountMappingGeneration(static_cast<std::int32_t>(accId));
	return generation == 0 ? std::nullopt : std::optional<std::uint64_t>(generation);
}

void NativeEngine::setLogForwardingToUI(bool enabled)
{
	std::lock_guard lock(logForwardLock_);
	logForwardToUI_ = enabled;
}

void NativeEngine::setSipTraceCaptureEnabled(bool enabled)
{
	queueNow([self = shared_from_this(), enabled] {
		// Remembered as well as applied, since startBody passes the stored value to the native
		// engine after each successful start.
		self->sipTraceCaptureEnabled_ = enabled;
		self->fireAndForgetNatives_.setSipCaptureEnabled(enabled ? 1 : 0);
	});
}

void NativeEngine::setAudioDiagnosticTraceDetailed(int callId, bool enabled)
{
	queueNow([self = shared_from_this(), callId, enabled] {
		(void)self->fireAndForgetNatives_.setAudioDiagnosticTraceDetailed(
			static_cast<std::int32_t>(callId), enabled ? 1 : 0);
	});
}

void NativeEngine::setFireAndForgetNatives(FireAndForgetNatives natives)
{
	// The swap takes its turn on the queue, so commands posted earlier still run with the table
	// they were issued under.
	queueNow([self = shared_from_this(), natives] { self->fireAndForgetNatives_ = natives; });
}

std::string NativeEngine::engineSessionId() const
{
	// Returns a copy made under the lock, because each start replaces the id.
	std::lock_guard lock(diagnosticStateLock_);
	return engineSessionId_;
}

// ---- services ----

void NativeEngine::log(std::string_view line) const
{
	services_.log(line);
}

void NativeEngine::emit(const SipDiagnosticEvent &event) const
{
	services_.emit(event);
}

std::optional<std::string> NativeEngine::env(const std::string &name) const
{
	return services_.environment(name);
}

// Stamps the event with both clocks and the current session id, so events of one run can be
// grouped and ordered even if the wall clock is changed.
SipDiagnosticEvent NativeEngine::engineEvent(
	SipDiagnosticSeverity severity, SipDiagnosticDetailLevel level, std::string category, std::string name) const
{
	SipDiagnosticCorrelation corr;
	corr.engineSessionId = engineSessionId();
	return SipDiagnosticEvent(1, services_.wallNow(), services_.monotonicNanoseconds(), severity, level,
		std::move(category), std::move(name), corr);
}

// ---- start and stop ----

std::int32_t NativeEngine::resolvedEngineLogLevel(
	const std::function<std::optional<std::string>(const std::string &)> &environment)
{
	// This variable wins when it holds a known word or a 32-bit integer. Integers are clamped, so
	// "7" gives 3 and "-2" gives 0. Blank or other text such as "verbose" falls through to
	// ROVUZO_ENGINE_DEBUG.
	if (auto v = environment("ROVUZO_ENGINE_LOG_LEVEL")) {
		auto t = lower(trimmed(*v));
		if (!t.empty()) {
			if (t == "0" || t == "debug")
				return 0;
			if (t == "1" || t == "info")
				return 1;
			if (t == "2" || t == "warn" || t == "warning")
				return 2;
			if (t == "3" || t == "error")
				return 3;
			if (auto n = parseInt32(t))
				return static_cast<std::int32_t>(std::clamp<std::int64_t>(*n, 0, 3));
		}
	}
	// The fallback can only choose between 0, for "1", "true" or "yes", and the ordinary level 1.
	// Its text is compared without trimming.
	auto d = environment("ROVUZO_ENGINE_DEBUG");
	if (!d)
		return 1;
	auto l = lower(*d);
	return (*d == "1" || l == "true" || l == "yes") ? 0 : 1;
}

// Makes a copy that this object owns until a stop, a failed start-up on the SIP thread or
// destruction. Native configs may therefore point at it for the whole run. Absent and empty text
// give null, and so does a failed allocation.
const char *NativeEngine::keepCString(const std::optional<std::string> &text)
{
	if (!text || text->empty())
		return nullptr;
	char *copy = strdup(text->c_str());
	if (!copy)
		return nullptr;
	cStrings_.push_back(copy);
	return copy;
}

// Moves to the next epoch, which invalidates the events still queued. The values 0 and UINT64_MAX
// are never used: after UINT64_MAX - 1 the count returns to 1.
void NativeEngine::openNewEpoch()
{
	std::lock_guard lock(nativeEventEpochLock_);
	std::uint64_t next = nativeEventEpoch_ + 1;
	nativeEventEpoch_ = (next == 0 || next == UINT64_MAX) ? 1 : next;
}

std::uint64_t NativeEngine::currentEpoch() const
{
	std::lock_guard lock(nativeEventEpochLock_);
	return nativeEventEpoch_;
}

void NativeEngine::start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
	std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
	const std::string &dnsServers, std::uint32_t maxSimultaneousCalls, std::optional<std::uint32_t>,
	std::optional<std::uint32_t>)
{
	// A cheap exit that spares a running engine the hop. startBody tests again on the queue,
	// because two callers can both pass here before either has started the engine. The last two
	// arguments are unused.
	if (isStarted_)
		return;
	syncHop("start", [&] {
		startBody(allowSelfSigned, stunServer, rtpPort, rtpPortRange, sipListenPort, useStandardSipPorts,
			dnsMode, dnsServers, maxSimultaneousCalls);
	});
}

void NativeEngine::startBody(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
	std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
	const std::string &dnsServers, std::uint32_t maxSimultaneousCalls)
{
	if (isStarted_)
		return;
	// Opened before the native start, so callbacks raised while it starts already carry the new
	// epoch and survive, while leftovers from before are dropped.
	openNewEpoch();
	{
		// Each run gets its own session id. Route accumulators are cleared in the same step, so
		// none of them mixes events of two runs.
		std::lock_guard lock(diagnosticStateLock_);
		engineSessionId_ = lower(Uuid().string());
		routeAccumulators_.clear();
	}
	globalStunServer_ = stunServer;
	const std::string dns = trimmed(dnsServers);
	// Value-initialised, so fields not set below are zero or null.
	engine_start_config config{};
	config.log_level = static_cast<std::uint32_t>(resolvedEngineLogLevel(services_.environment));
	config.log_timestamps = 1;
	config.skip_server_verify = allowSelfSigned ? 1 : 0;
	config.listen = useStandardSipPorts ? 1 : 0;
	config.sip_port = sipListenPort;
	config.rtp_port_base = rtpPort;
	config.rtp_port_count = rtpPortRange;
	config.max_calls = maxSimultaneousCalls;
	config.connect_timeout_ms = 5000;
	// Custom mode with a blank list leaves the DNS fields zero, the same as system mode.
	if (dnsMode == SipDNSMode::custom && !dns.empty()) {
		config.dns_servers = keepCString(dns);
		config.use_dns_servers = 1;
	}
	config.config_dir = keepCString(services_.supportDirectory());
	// Callbacks, their target and the environment reader must all be in place before api_.start,
	// since the native engine may use them while it starts.
	Callbacks::install(config);
	setCallbackTarget(weak_from_this());
	// The native engine reads its tuning variables from the same map as this
	// adapter, never from the process environment.
	if (api_.setEnvironmentReader)
		api_.setEnvironmentReader(&Callbacks::readEnvironment, nullptr);

	const int status = api_.start(&config);
	log("Engine start status: " + std::to_string(status));
	// After a failure isStarted_ stays false, so a later start() tries again from the beginning.
	if (status != 0)
		return;
	// A zero from api_.start is not yet success, since the SIP thread can still fail. isStarted_
	// is set only after that check, so no command sees a half-started engine as running.
	if (!startedOnItsThread())
		return;
	isStarted_ = true;
	forgetUnavailablePort();
	api_.setSipCaptureEnabled(sipTraceCaptureEnabled_ ? 1 : 0);
	// A new native run knows nothing of the previous settings. Without this reset
	// applySoundDevices and applyEchoCancellation would take an equal value as unchanged and skip
	// the native call.
	appliedCaptureName_.reset();
	appliedPlaybackName_.reset();
	appliedEchoCancellation_.reset();
	soundDevicesRetryCount_ = 0;
	// Settings given before the start, or during an earlier run, are applied now. If neither
	// direction has a named device, the native default is left alone.
	if (pendingCaptureName_ || pendingPlaybackName_)
		applySoundDevices(pendingCaptureName_, pendingPlaybackName_);
	if (pendingEchoCancellation_)
		applyEchoCancellation(*pendingEchoCancellation_);
}

// Waits a limited time for the SIP thread's verdict. On failure it undoes the start and, if a busy
// port was the cause, begins probing that port. Returns whether the engine may be treated as
// started.
bool NativeEngine::startedOnItsThread()
{
	if (!api_.waitStarted)
		return true;
	engine_start_failure failure{};
	// Marks that no port is to blame; reportUnavailablePort ignores the record unless the native
	// engine fills in a transport.
	failure.transport = -1;
	// A start-up still running after this (a slow sound server, say) counts
	// as started: its commands wait for it as before.
	const int status = api_.waitStarted(kStartWaitMilliseconds, &failure);
	if (status == 0 || status == 35)
		return true;
	log("Engine start failed on the SIP thread: status " + std::to_string(status));
	// The order matters: the native engine stops first, the new epoch then drops the events it
	// raised, and only after that are the strings it was given freed.
	api_.stop();
	openNewEpoch();
	for (char *p : cStrings_)
		std::free(p);
	cStrings_.clear();
	if (auto port = reportUnavailablePort(failure)) {
		unavailablePort_ = *port;
		// Starts that fail meanwhile wait for the same try.
		if (!portProbeScheduled_)
			schedulePortProbe();
	}
	return false;
}

std::optional<SipPortUnavailable> NativeEngine::reportUnavailablePort(const engine_start_failure &failure)
{
	static constexpr const char *kTransports[] = {"UDP", "TCP", "TLS"};
	// Transports 0, 1 and 2 index the names above. Port 0 names no port, and one above 65535 would
	// be cut by the cast: 65596 would turn into 60.
	if (failure.transport < 0 || failure.transport >= 3 || failure.port == 0 || failure.port > 65535)
		return std::nullopt;
	SipPortUnavailable port;
	port.transport = kTransports[failure.transport];
	port.port = static_cast<std::uint16_t>(failure.port);
	// strnlen keeps the read inside the field even if a long address fills it without a
	// terminator.
	port.address.assign(failure.address, strnlen(failure.address, sizeof(failure.address)));
	port.error = failure.error;
	sip_event::transportState report = sipPortReport(port);
	log(report.info);
	events_.send(std::move(report));
	return port;
}

// Plans the next try of the port. The first one passes attempt number 1 and a random value from 0
// to 500 to sipPortRetryDelay; the random part keeps several programs from trying in step. The
// count grows with each plan until the port is forgotten or found free before a start.
void NativeEngine::schedulePortProbe()
{
	static thread_local std::mt19937 random{std::random_device{}()};
	const auto delay = sipPortRetryDelay(
		portProbeCount_ + 1, static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 500)(random)));
	++portProbeCount_;
	log("SIP port try " + std::to_string(portProbeCount_) + " in " + std::to_string(delay.count()) + " ms");
	portProbeScheduled_ = true;
	// Weak, so a waiting timer does not keep the engine alive.
	std::weak_ptr<NativeEngine> weak = weak_from_this();
	portProbe_ = queue_->after(delay, [weak] {
		if (auto self = weak.lock())
			self->probePort();
	});
}

namespace {

// Whether the port could be bound now on its address, as the stack binds it.
bool portFree(const SipPortUnavailable &p)
{
	// With no address given, the test binds to every IPv4 interface.
	std::string host = p.address.empty() ? "0.0.0.0" : p.address;
	// Removes the brackets of an IPv6 literal, which getaddrinfo does not accept: "[::1]" becomes
	// "::1". The length test leaves "[]" alone.
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	addrinfo hints{};
	// Allows only numeric hosts and ports, so the call makes no DNS lookup that could hold up the
	// engine queue.
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	hints.ai_socktype = p.transport == "UDP" ? SOCK_DGRAM : SOCK_STREAM;
	addrinfo *found = nullptr;
	// An address that cannot be parsed counts as not free, so the caller plans another try.
	if (getaddrinfo(host.c_str(), std::to_string(p.port).c_str(), &hints, &found) != 0 || !found)
		return false;
	bool free = false;
	const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
	if (fd >= 0) {
		// Under Linux this lets a TCP bind succeed while old connections linger in TIME_WAIT, yet
		// it still fails if another socket is listening. UDP does without it, because there the
		// option could let two sockets share the port.
		if (found->ai_socktype == SOCK_STREAM) {
			const int on = 1;
			(void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
		}
		// Only binds and then closes at once, so the port is left for the stack to take. The
		// answer holds for this moment; another program may still take the port first.
		free = bind(fd, found->ai_addr, found->ai_addrlen) == 0;
		close(fd);
	}
	freeaddrinfo(found);
	return free;
}

} // namespace

void NativeEngine::probePort()
{
	// Cleared first, so that the call to schedulePortProbe below, or a failed start, can plan the
	// next try.
	portProbeScheduled_ = false;
	if (!unavailablePort_)
		return;
	// A copy, because the member is reset before the report is built.
	const SipPortUnavailable port = *unavailablePort_;
	if (!portFree(port)) {
		log("SIP port still unavailable: " + port.transport + " " + std::to_string(port.port));
		schedulePortProbe();
		return;
	}
	unavailablePort_.reset();
	// A running stack opens the port only at a transport reset; until then
	// a line that is refused again backs off further.
	if (!isStarted_)
		portProbeCount_ = 0;
	// Announces that the port is free again. The engine does not restart itself here; that is left
	// to whoever receives the event.
	sip_event::transportState report = sipPortReport(port, kSipPortFreeState);
	log(report.info);
	events_.send(std::move(report));
}

void NativeEngine::stop()
{
	syncHop("stop", [&] { stopBody(); });
}

// Ends the probing altogether. It also zeroes the count, so the next failure starts again with the
// first delay; stopBody leaves the count as it is.
void NativeEngine::forgetUnavailablePort()
{
	portProbe_.cancel();
	portProbeScheduled_ = false;
	portProbeCount_ = 0;
	unavailablePort_.reset();
}

void NativeEngine::stopBody()
{
	// Done even if the engine is not running, because a failed start leaves a probe pending
	// without setting isStarted_.
	portProbe_.cancel();
	portProbeScheduled_ = false;
	unavailablePort_.reset();
	if (!isStarted_)
		return;
	prewarmStopWorkItem_.cancel();
	(void)api_.prewarmAudio(0);
	api_.stop();
	// Opened after the native stop, so events raised while it was stopping carry the old epoch and
	// are dropped.
	openNewEpoch();
	// Empties the ingress queue now: its items are stale and skipped, but counts of lost events
	// still reach diagnostics before the flush below.
	drainIngress();
	// Modifications still open are answered here, so each accepted request gets a result even when
	// the native answer did not come before the stop.
	for (auto &completion : accountModificationCompletions_.takeAll())
		completion(SipEngineCommandResult::engineStopped());
	isStarted_ = false;
	appliedCaptureName_.reset();
	appliedPlaybackName_.reset();
	appliedEchoCancellation_.reset();
	soundDevicesRetryCount_ = 0;
	// Merges belong to calls of the run that just ended, and a new run may use the same call ids
	// again.
	conferenceEdges_.clear();
	conferencePeerCounts_.clear();
	isConferenceModeEnabled_ = false;
	// Freed only after api_.stop has returned, since the native engine may have used these strings
	// until then.
	for (char *p : cStrings_)
		std::free(p);
	cStrings_.clear();
	log("Engine stopped");
	services_.flushDiagnostics();
	services_.flushLog();
}

void NativeEngine::applySoundDevices(std::optional<std::string> capture, std::optional<std::string> playback)
{
	const std::string kinds = "cap:" + deviceKind(capture) + " pb:" + deviceKind(playback);
	// Skips the native call when nothing changed. While a retry is outstanding the shortcut is
	// off, so the request is still sent and a success clears the retry count.
	if (capture == appliedCaptureName_ && playback == appliedPlaybackName_ && soundDevicesRetryCount_ == 0) {
		log("Engine sound devices unchanged " + kinds);
		return;
	}
	const int status = api_.setSoundDevices(orNull(capture), orNull(playback));
	// The applied names change only on success; after a failure they still describe the last
	// setting that took effect.
	if (status == 0) {
		appliedCaptureName_ = capture;
		appliedPlaybackName_ = playback;
		soundDevicesRetryCount_ = 0;
	} else if (status == 35 && soundDevicesRetryCount_ < maxSoundDevicesRetry) {
		++soundDevicesRetryCount_;
		std::weak_ptr<NativeEngine> weak = weak_from_this();
		queue_->after(std::chrono::milliseconds(200 * soundDevicesRetryCount_), [weak, capture, playback] {
			      if (auto self = weak.lock())
				      self->applySoundDevices(capture, playback);
		      }).detach();
	}
	log("Engine set sound devices " + kinds + " status " + std::to_string(status));
}

void NativeEngine::applyEchoCancellation(bool enable)
{
	// An empty value counts as different, so the first request after a start reaches the native
	// engine even when it asks for the same setting as before.
	if (!appliedEchoCancellation_ || *appliedEchoCancellation_ != enable) {
		const int status = api_.setEchoCancellation(enable ? 1 : 0);
		appliedEchoCancellation_ = enable;
		log("Engine audio processing enable=" + boolText(enable) + " status " + std::to_string(status));
	} else {
		log("Engine audio processing unchanged enable=" + boolText(enable));
	}
}

void NativeEngine::setPrewarm(bool on)
{
	// Cancels the timed stop set by prewarmAudio, which would otherwise fire later and could cut
	// short a newer prewarm.
	if (!on)
		prewarmStopWorkItem_.cancel();
	const int status = api_.prewarmAudio(on ? 1 : 0);
	log(std::string("Engine prewarm audio ") + (on ? "start" : "stop") + " status " + std::to_string(status));
}

// ---- stack-wide commands ----

void NativeEngine::setRtpPortRange(std::uint32_t, std::uint32_t) {}

void NativeEngine::setLocalRingbackEnabled(bool) {}

// Stored only. Accounts pick it up when they are next registered or modified, because
// describeAccount reads it then.
void NativeEngine::setStunServer(const std::string &server)
{
	post([self = shared_from_this(), server] {
		self->globalStunServer_ = server;
		self->log("Engine STUN server set=" + server);
	});
}

void NativeEngine::reloadNameservers()
{
	post([self = shared_from_this()] {
		const int r = self->api_.reloadNameservers();
		self->log("Engine reload nameservers status " + std::to_string(r));
	});
}

void NativeEngine::setCustomNameservers(SipDNSMode mode, const std::string &servers)
{
	std::string text = trimmed(servers);
	// Custom mode with a blank list falls back to the system servers, passed as null and 0.
	const bool custom = mode == SipDNSMode::custom && !text.empty();
	post([self = shared_from_this(), custom, text] {
		const int r = custom ? self->api_.setCustomNameservers(text.c_str(), 1)
				     : self->api_.setCustomNameservers(nullptr, 0);
		self->log(std::string("Engine set DNS nameservers mode=") + (custom ? "custom" : "system") +
			  " status " + std::to_string(r));
	});
}

void NativeEngine::resetTransports(bool reRegister, bool reinviteCalls, SipEngineCompletion completion)
{
	post([self = shared_from_this(), reRegister, reinviteCalls, completion = std::move(completion)] {
		// Tested on the queue and not in the caller, so a stop posted earlier is taken into
		// account.
		if (!self->isStarted_) {
			completion(SipEngineCommandResult::engineStopped());
			return;
		}
		const int r = self->api_.resetTransports(reRegister ? 1 : 0, reinviteCalls ? 1 : 0);
		self->log(std::string("Engine reset transports reg=") + (reRegister ? "1" : "0") +
			  " reinvite=" + (reinviteCalls ? "1" : "0") + " status " + std::to_string(r));
		// A successful reset ends the probing and its back-off; if the port fails again, it starts
		// afresh from the first delay.
		if (r == 0)
			self->forgetUnavailablePort();
		completion(nativeCommandResult(r));
	});
}

// ---- accounts ----

std::optional<std::string> NativeEngine::audioCodecList(const std::vector<CodecProfile> &profiles,
	const std::function<std::optional<std::string>(const std::string &)> &environment)
{
	std::vector<CodecProfile> kept;
	for (const auto &p : profiles)
		if (p.enabled)
			kept.push_back(p);
	// A stable sort keeps the caller's order among codecs of equal priority, so the list comes out
	// the same each time.
	std::stable_sort(kept.begin(), kept.end(),
		[](const CodecProfile &a, const CodecProfile &b) { return a.priority > b.priority; });
	// With nothing enabled there is no list, and the account config gets a null instead of an
	// empty text.
	if (kept.empty())
		return std::nullopt;
	const bool stereo = environmentFlag(environment, "ROVUZO_ENGINE_OPUS_STEREO") == true;
	const bool mono = environmentFlag(environment, "ROVUZO_ENGINE_FORCE_MONO") == true;
	// Stereo is wanted only when it is asked for and mono is not forced; with both flags set the
	// result is 1.
	const std::int64_t desired = stereo && !mono ? 2 : 1;
	auto isOpus = [](const CodecProfile &p) { return lower(p.id()).rfind("opus", 0) == 0; };
	const CodecProfile *firstOpus = nullptr;
	bool desiredExists = false;
	// Looks for the first Opus entry by priority and for one with the wanted channel count.
	for (const auto &p : kept) {
		if (!isOpus(p))
			continue;
		if (!firstOpus)
			firstOpus = &p;
		if (p.channels == desired)
			desiredExists = true;
	}
	std::string list;
	if (firstOpus) {
		// Keeps Opus entries of a single channel count. If 1 channel is wanted but only a
		// 2-channel Opus is enabled, 2 is chosen, so Opus is not lost from the list. The count is
		// read before kept is replaced, which leaves firstOpus dangling.
		const std::int64_t chosen = desiredExists ? desired : firstOpus->channels;
		std::vector<CodecProfile> filtered;
		for (const auto &p : kept)
			if (!isOpus(p) || p.channels == chosen)
				filtered.push_back(p);
		kept = std::move(filtered);
	}
	for (const auto &p : kept) {
		if (!list.empty())
			list += ",";
		list += p.id();
	}
	return list;
}

// Holds the config together with the two texts that are not kept until the stop. Their pointers
// are set by the caller, once the description is in its final place: returning it may move the
// strings, and a short string's characters move along with it.
struct NativeEngine::AccountDescription {
	engine_account_config config{};
	std::optional<std::string> outbound;
	std::string password;
};

// Translates an account into the native form for both registration and modification, so the two
// cannot drift apart. It runs on the engine queue, as it reads the global STUN and codec settings
// and adds to the kept strings.
NativeEngine::AccountDescription NativeEngine::describeAccount(const SipAccount &account)
{
	AccountDescription d;
	// Required SRTP takes precedence over the transport. Otherwise TLS lines offer SRTP and the
	// others only accept it.
	std::string encryption = account.requireSRTP                      ? "srtp-mand"
				 : account.transport == SipTransport::tls ? "srtp-offer"
									  : "srtp-accept";
	std::optional<std::string> display;
	// The stack writes the name between double quotes as it is given.
	if (account.outgoingDisplayName)
		display = quotedDisplayNameText(trimmed(*account.outgoingDisplayName));
	const std::string stun = trimmed(globalStunServer_);
	// An account's own codec list is used only when its override is on; otherwise the global
	// preferences apply.
	const auto codecs = audioCodecList(
		account.codecOverrideEnabled ? account.codecPrefs : globalCodecPrefs_, services_.environment);
	d.outbound = account.outboundURI();
	if (d.outbound && d.outbound->empty())
		d.outbound.reset();
	d.config.address = keepCString(account.idURI());
	d.config.auth_user = keepCString(account.username);
	// Not passed through keepCString, whose copies last until the stop. The callers hand it over
	// in a SecretCString that is wiped when the command ends.
	d.password = account.password;
	d.config.display_name = keepCString(display);
	d.config.media_encryption = keepCString(encryption);
	d.config.stun_server = keepCString(stun);
	d.config.audio_codecs = keepCString(codecs);
	d.config.transport = static_cast<std::int32_t>(account.transport);
	const std::string pin = trimmed(account.tlsCertificateFingerprint);
	// Leaves the field null when no fingerprint is set, so a blank text is not taken for one.
	if (!pin.empty())
		d.config.tls_fingerprint = keepCString(pin);
	return d;
}

std::optional<int> NativeEngine::registerBody(const SipAccount &account)
{
	auto d = describeAccount(account);
	SecretCString password(d.password);
	// Borrowed from the local objects, which live until this method returns, well past the native
	// call.
	d.config.auth_pass = password.get();
	d.config.outbound_proxy = orNull(d.outbound);
	// Starts as -1, so a native call that returns 0 without giving an id is still seen as a
	// failure below.
	std::int32_t accId = -1;
	const int r = api_.registerAccount(&d.config, &accId);
	log("Engine register " + account.idURI() + " outbound=" + (d.outbound ? *d.outbound : "none") + " status " +
		std::to_string(r) + " accId " + std::to_string(accId));
	// The stack runs, but not on the port this line's registrar needs: the
	// port is tried as after a failed start, until a transport reset.
	engine_start_failure failure{0, -1, 0, ""};
	if (r != 0 && api_.registerPortFailure && api_.registerPortFailure(&failure) == 0)
		if (auto port = reportUnavailablePort(failure)) {
			unavailablePort_ = *port;
			// One probe serves all lines: if a try is already planned, it will use the port just
			// recorded.
			if (!portProbeScheduled_)
				schedulePortProbe();
		}
	if (r != 0 || accId < 0)
		return std::nullopt;
	return static_cast<int>(accId);
}

// Waits for the queue and returns the new account id, or nothing if the engine is stopped or
// refuses. An id means that the account was accepted; the registrar's answer arrives later through
// onRegistration.
std::optional<int> NativeEngine::registerAccount(const SipAccount &account)
{
	if (!isStarted_)
		return std::nullopt;
	return syncHop("register", [&] { return registerBody(account); });
}

void NativeEngine::registerAccount(const AccountConfig &account)
{
	if (!isStarted_)
		return;
	SipAccount line = account.legacySipAccount();
	(void)syncHop("register", [&] { return registerBody(line); });
}

void NativeEngine::modifyAccount(int accId, const SipAccount &account, SipEngineCompletion completion)
{
	post([self = shared_from_this(), accId, account, completion = std::move(completion)]() mutable {
		if (!self->isStarted_) {
			completion(SipEngineCommandResult::engineStopped());
			return;
		}
		// Stored before the native call, because the outcome comes later through
		// onAccountModification. If a change of the same account is still open, this one fails
		// with 16 and does not reach the native engine.
		if (!self->accountModificationCompletions_.registerCompletion(accId, completion)) {
			completion(SipEngineCommandResult::failed(16));
			return;
		}
		auto d = self->describeAccount(account);
		SecretCString password(d.password);
		d.config.auth_pass = password.get();
		d.config.outbound_proxy = orNull(d.outbound);
		const int r = self->api_.modifyAccount(static_cast<std::int32_t>(accId), &d.config);
		self->log("Engine modify accId " + std::to_string(accId) +
			  " outbound=" + (d.outbound ? *d.outbound : "none") + " status " + std::to_string(r));
		// A refusal means that the request is settled here and taken out of the store. On 0 the
		// completion stays stored until the callback or a stop answers it.
		if (r != 0)
			if (auto resolution = self->accountModificationCompletions_.fail(accId, r))
				resolution->completion(resolution->result);
	});
}

// An answer with no stored request, such as one that arrives after stopBody has emptied the store,
// is ignored.
void NativeEngine::resolveAccountModification(int accId, std::int32_t status, std::uint64_t generation)
{
	if (auto resolution = accountModificationCompletions_.resolve(accId, status, generation))
		resolution->completion(resolution->result);
}

// The common shape of commands with a result; it must run on the engine queue. The completion is
// called once on every path, with engineStopped if the native function was not tried. Both
// functions are used before it returns, which is why callers may capture locals by reference.
void NativeEngine::simpleCallCommand(SipEngineCompletion completion, const std::function<std::int32_t()> &native,
	const std::function<std::string(std::int32_t)> &logLine)
{
	if (!isStarted_) {
		completion(SipEngineCommandResult::engineStopped());
		return;
	}
	const std::int32_t r = native();
	log(logLine(r));
	completion(nativeCommandResult(r));
}

void NativeEngine::deleteAccount(int accId, SipEngineCompletion completion)
{
	post([self = shared_from_this(), accId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion, [&] { return self->api_.deleteAccount(static_cast<std::int32_t>(accId)); },
			[&](std::int32_t r) {
				return "Engine delete accId " + std::to_string(accId) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::setAccountRegistration(int accId, bool renew)
{
	post([self = shared_from_this(), accId, renew] {
		const int r = self->api_.setAccountRegistration(static_cast<std::int32_t>(accId), renew ? 1 : 0);
		self->log("Engine registration accId " + std::to_string(accId) + " renew " + boolText(renew) +
			  " status " + std::to_string(r));
	});
}

void NativeEngine::refreshAccountRegistrationRoute(int accId, SipEngineCompletion completion)
{
	post([self = shared_from_this(), accId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion, [&] { return self->api_.refreshAccountRoute(static_cast<std::int32_t>(accId)); },
			[&](std::int32_t r) {
				return "Engine safe route refresh accId " + std::to_string(accId) + " status " +
				       std::to_string(r);
			});
	});
}

void NativeEngine::refreshAccountRegistrationRouteForCall(int accId, SipEngineCompletion completion)
{
	post([self = shared_from_this(), accId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] { return self->api_.refreshAccountRouteForCall(static_cast<std::int32_t>(accId)); },
			[&](std::int32_t r) {
				return "Engine call route refresh accId " + std::to_string(accId) + " status " +
				       std::to_string(r);
			});
	});
}

void NativeEngine::requestAccountRegistrationRouteState(int accId)
{
	if (!isStarted_)
		return;
	post([self = shared_from_this(), accId] {
		const int r = self->api_.queryAccountRouteState(static_cast<std::int32_t>(accId));
		if (r != 0)
			self->log("Engine route-state query accId " + std::to_string(accId) + " status " +
				  std::to_string(r));
	});
}

void NativeEngine::requestTerminatingSessionCount(SipEngineCountCompletion completion)
{
	post([self = shared_from_this(), completion = std::move(completion)] {
		if (!self->isStarted_) {
			completion(0);
			return;
		}
		// A negative native value would be an error and not a count, so it is reported as 0, like
		// a stopped engine.
		completion(std::max(0, self->api_.sessionsTerminating()));
	});
}

void NativeEngine::withdrawRegistrations(SipEngineCountCompletion completion)
{
	post([self = shared_from_this(), completion = std::move(completion)] {
		// This table entry may be null, in which case nothing is withdrawn and the count is 0. The
		// caller is answered either way if it gave a completion.
		const int n = self->isStarted_ && self->api_.withdrawRegistrations
				      ? std::max(0, self->api_.withdrawRegistrations())
				      : 0;
		if (n > 0)
			self->log("Engine registrations withdrawn lines=" + std::to_string(n));
		if (completion)
			completion(n);
	});
}

void NativeEngine::requestWithdrawingRegistrationCount(SipEngineCountCompletion completion)
{
	post([self = shared_from_this(), completion = std::move(completion)] {
		const int n = self->isStarted_ && self->api_.registrationsWithdrawing
				      ? std::max(0, self->api_.registrationsWithdrawing())
				      : 0;
		if (completion)
			completion(n);
	});
}

void NativeEngine::setAccountAcceptingNewCalls(int accId, bool accepting)
{
	queueNow([self = shared_from_this(), accId, accepting] {
		// The outcome is both logged and emitted as a diagnostic event, since this command has no
		// completion through which a caller could learn of a failure.
		const int r = self->fireAndForgetNatives_.setAccountAcceptingNewCalls(
			static_cast<std::int32_t>(accId), accepting ? 1 : 0);
		self->log("Engine inbound admission accId " + std::to_string(accId) +
			  " accepting=" + boolText(accepting) + " status " + std::to_string(r));
		auto severity = r == 0 ? SipDiagnosticSeverity::info : SipDiagnosticSeverity::error;
		std::string name = r != 0      ? "account.admission.failed"
				   : accepting ? "account.admission.opened"
					       : "account.admission.closed";
		auto ev = self->engineEvent(
			severity, SipDiagnosticDetailLevel::operational, "sip.engine", std::move(name));
		ev.accountId = std::to_string(accId);
		if (r != 0) {
			ev.errorDomain = "engine";
			ev.errorCode = r;
		}
		self->emit(ev);
	});
}

// ---- calls ----

void NativeEngine::makeCall(int accId, const std::string &uri, const std::optional<std::string> &display,
	const SipCallOperationContext &context)
{
	// Places the call and always announces one outcome, callCreated or callPlacementFailed, with
	// the caller's context so that it can match the answer to its request. Diagnostics record the
	// start before the native call and the return after it.
	post([self = shared_from_this(), accId, uri, display, context] {
		auto callEvent = [&](SipDiagnosticSeverity severity, const char *name) {
			return SipDiagnosticEvent(1, self->services_.wallNow(), self->services_.monotonicNanoseconds(),
				severity, SipDiagnosticDetailLevel::operational, "call", name,
				SipDiagnosticCorrelation::forCall(context));
		};
		auto started = callEvent(SipDiagnosticSeverity::info, "call.ua_connect_started");
		started.inviteTransmitted = false;
		self->emit(started);
		std::int32_t callId = -1;
		const int r = self->api_.makeCallWithContext(static_cast<std::int32_t>(accId), uri.c_str(),
			context.operationId.c_str(), context.callUUID.c_str(), &callId);
		self->log("Engine makeCall operationId=" + context.operationId + " callUUID=" + context.callUUID +
			  " accId=" + std::to_string(accId) + " " + uri + " status " + std::to_string(r) + " id " +
			  std::to_string(callId));
		// Subscribers get the display text when there is one and the dialled address otherwise.
		const std::string target = display ? *display : uri;
		// An id below 0 is a failure even with status 0, because there would be no call to refer
		// to.
		if (r != 0 || callId < 0) {
			auto failed = callEvent(SipDiagnosticSeverity::error, "call.ua_connect_failed");
			failed.failurePhase = "engine-call-create";
			failed.errorDomain = "engine";
			failed.errorCode = r;
			failed.inviteTransmitted = false;
			self->emit(failed);
			self->events_.send(sip_event::callPlacementFailed{accId, target, r, context});
		} else {
			auto returned = callEvent(SipDiagnosticSeverity::info, "call.ua_connect_returned");
			returned.engineCallId = std::to_string(callId);
			self->emit(returned);
			self->events_.send(sip_event::callCreated{static_cast<int>(callId), accId, target, context});
		}
	});
}

namespace {
// simpleCallCommand calls its completion without testing it, so the overloads that take none pass
// this one.
const SipEngineCompletion ignoreResult = [](SipEngineCommandResult) {};
}

void NativeEngine::answer(int callId, int code)
{
	answer(callId, code, ignoreResult);
}

void NativeEngine::answer(int callId, int code, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, code, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] {
				return self->api_.answerCall(
					static_cast<std::int32_t>(callId), static_cast<std::int32_t>(code));
			},
			[&](std::int32_t r) {
				return "Engine answer call " + std::to_string(callId) + " code " +
				       std::to_string(code) + " status " + std::to_string(r);
			});
	});
}

// Marks the call on the caller's thread before posting, so the native engine learns of the coming
// hang-up even while the queue is busy.
void NativeEngine::reject(int callId, int code)
{
	(void)fireAndForgetNatives_.markHangupPending(static_cast<std::int32_t>(callId));
	post([self = shared_from_this(), callId, code] {
		if (!self->isStarted_)
			return;
		// Accepts 400 to 699 and replaces anything else with 486. The unsigned cast covers both
		// ends in one test: 603 gives 203 and passes, while 200 gives -200, which wraps to a huge
		// value and fails.
		const std::int32_t c = static_cast<unsigned>(code - 400) < 300u ? code : 486;
		const int r = self->fireAndForgetNatives_.hangupCall(static_cast<std::int32_t>(callId), c);
		self->log("Engine reject call " + std::to_string(callId) + " code " + std::to_string(c) + " status " +
			  std::to_string(r));
	});
}

void NativeEngine::hangup(int callId)
{
	hangup(callId, ignoreResult);
}

// Marks the call at once, as reject does, and ends it in turn on the queue. The completion reports
// the status of the hang-up, not of the mark.
void NativeEngine::hangup(int callId, SipEngineCompletion completion)
{
	(void)fireAndForgetNatives_.markHangupPending(static_cast<std::int32_t>(callId));
	post([self = shared_from_this(), callId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] { return self->fireAndForgetNatives_.hangupCall(static_cast<std::int32_t>(callId), 487); },
			[&](std::int32_t r) {
				return "Engine hangup call " + std::to_string(callId) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::hold(int callId)
{
	hold(callId, ignoreResult);
}

void NativeEngine::hold(int callId, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion, [&] { return self->api_.holdCall(static_cast<std::int32_t>(callId), 1); },
			[&](std::int32_t r) {
				return "Engine hold call " + std::to_string(callId) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::resume(int callId)
{
	resume(callId, ignoreResult);
}

void NativeEngine::resume(int callId, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion, [&] { return self->api_.holdCall(static_cast<std::int32_t>(callId), 0); },
			[&](std::int32_t r) {
				return "Engine resume call " + std::to_string(callId) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::mute(int callId, bool mute)
{
	this->mute(callId, mute, ignoreResult);
}

void NativeEngine::mute(int callId, bool mute, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, mute, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] { return self->api_.muteCall(static_cast<std::int32_t>(callId), mute ? 1 : 0); },
			[&](std::int32_t r) {
				return "Engine mute call " + std::to_string(callId) + " mute " + boolText(mute) +
				       " status " + std::to_string(r);
			});
	});
}

void NativeEngine::sendDTMF(int callId, const std::string &digits)
{
	sendDTMF(callId, digits, ignoreResult);
}

namespace {
// Characters of a UTF-8 text (code points; digits are single characters).
std::size_t characterCount(const std::string &s)
{
	// Counts the bytes that do not continue a UTF-8 sequence, whose top two bits are 10. For "1é",
	// stored as 31 C3 A9, the last byte is skipped and the result is 2.
	return static_cast<std::size_t>(
		std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}
} // namespace

void NativeEngine::sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, digits, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] { return self->api_.sendDtmf(static_cast<std::int32_t>(callId), digits.c_str()); },
			[&](std::int32_t r) {
				// Logs how many symbols were sent and not which ones, as the digits may be a PIN.
				// Keep them out of this line.
				return "Engine send DTMF call " + std::to_string(callId) + " symbolCount " +
				       std::to_string(characterCount(digits)) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::transfer(int callId, const std::string &to)
{
	transfer(callId, to, ignoreResult);
}

void NativeEngine::transfer(int callId, const std::string &to, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, to, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] { return self->api_.transferCall(static_cast<std::int32_t>(callId), to.c_str()); },
			[&](std::int32_t r) {
				// States only that there was a target; the address itself is not written to the
				// log.
				return "Engine transfer call " + std::to_string(callId) +
				       " targetProvided=true status " + std::to_string(r);
			});
	});
}

void NativeEngine::attendedTransfer(int callId, int to)
{
	attendedTransfer(callId, to, ignoreResult);
}

void NativeEngine::attendedTransfer(int callId, int to, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, to, completion = std::move(completion)] {
		self->simpleCallCommand(
			completion,
			[&] {
				return self->api_.attendedTransfer(
					static_cast<std::int32_t>(callId), static_cast<std::int32_t>(to));
			},
			[&](std::int32_t r) {
				return "Engine attendedTransfer call " + std::to_string(callId) + " toCall " +
				       std::to_string(to) + " status " + std::to_string(r);
			});
	});
}

void NativeEngine::bridgeCallAudio(int, int) {}

// ---- conference ----

void NativeEngine::merge(int callId, int with)
{
	merge(callId, with, ignoreResult);
}

// Joins two calls by recording an edge between them, raising both peer counts and applying the
// result. merge(7, 3) with no conference yet stores the edge 3-7 and sets both counts to 1, so two
// calls are active and the native mode is switched on. If applying fails, the edge and counts are
// taken back.
void NativeEngine::merge(int callId, int with, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, with, completion = std::move(completion)] {
		if (!self->isStarted_)
			return completion(SipEngineCommandResult::engineStopped());
		if (callId == with)
			return completion(SipEngineCommandResult::failed(22));
		// Ordering the ids makes merge(3, 7) and merge(7, 3) the same edge, so neither is counted
		// twice.
		const int lo = std::min(callId, with), hi = std::max(callId, with);
		// An existing edge is a success without further work. Raising the counts again would break
		// the rule that a call's count equals its number of edges.
		if (!self->conferenceEdges_.insert({lo, hi}).second)
			return completion(SipEngineCommandResult::success());
		++self->conferencePeerCounts_[lo];
		++self->conferencePeerCounts_[hi];
		const std::int32_t r = self->applyConferenceState("merge");
		if (r == 0)
			return completion(SipEngineCommandResult::success());
		self->conferenceEdges_.erase({lo, hi});
		// A count that falls to 0 stays in the map for now: the rollback below then takes that
		// call out of the native conference and drops the entry.
		for (int c : {lo, hi}) {
			auto it = self->conferencePeerCounts_.find(c);
			if (it == self->conferencePeerCounts_.end())
				self->conferencePeerCounts_[c] = 0;
			else
				--it->second;
		}
		(void)self->applyConferenceState("merge-rollback");
		// Reports the first error; the status of the rollback is not passed on.
		completion(SipEngineCommandResult::failed(r));
	});
}

void NativeEngine::unmerge(int callId, int from)
{
	unmerge(callId, from, ignoreResult);
}

void NativeEngine::unmerge(int callId, int from, SipEngineCompletion completion)
{
	post([self = shared_from_this(), callId, from, completion = std::move(completion)] {
		if (!self->isStarted_)
			return completion(SipEngineCommandResult::engineStopped());
		if (callId == from)
			return completion(SipEngineCommandResult::failed(22));
		const int lo = std::min(callId, from), hi = std::max(callId, from);
		// Calls that are not merged are already in the wanted state, so this is a success.
		if (self->conferenceEdges_.erase({lo, hi}) == 0)
			return completion(SipEngineCommandResult::success());
		for (int c : {lo, hi}) {
			auto it = self->conferencePeerCounts_.find(c);
			if (it != self->conferencePeerCounts_.end() && it->second > 0)
				--it->second;
		}
		// Counts that reached 0 are still in the map, which is how applyConferenceState learns
		// that those calls must leave.
		const std::int32_t r = self->applyConferenceState("unmerge");
		if (r == 0)
			return completion(SipEngineCommandResult::success());
		// Restores the edge and both counts. Entries at 0 were erased while applying, and the
		// subscript creates them again from 0.
		self->conferenceEdges_.insert({lo, hi});
		++self->conferencePeerCounts_[lo];
		++self->conferencePeerCounts_[hi];
		(void)self->applyConferenceState("unmerge-rollback");
		completion(SipEngineCommandResult::failed(r));
	});
}

// Brings the native engine in line with the peer counts: the mode first, then each call. Calls
// with a count above 0 take part, the others are taken out and forgotten. Returns 0 or the first
// failure, and 19 if the engine is stopped.
std::int32_t NativeEngine::applyConferenceState(const char *reason)
{
	if (!isStarted_)
		return 19;
	// A copy, because the loop below erases entries from the map.
	std::vector<std::pair<int, bool>> calls;
	int active = 0;
	for (auto [call, count] : conferencePeerCounts_) {
		calls.emplace_back(call, count > 0);
		active += count > 0;
	}
	// A conference needs two active calls, so the mode goes off when fewer remain.
	const bool wanted = active >= 2;
	std::int32_t result = 0;
	if (wanted != isConferenceModeEnabled_) {
		result = api_.setConferenceModeEnabled(wanted ? 1 : 0);
		log(std::string("Engine conference mode ") + (wanted ? "enabled" : "disabled") + " (" + reason +
			") status " + std::to_string(result));
		// The recorded mode changes only on success, so after a failure the next pass tries the
		// switch again.
		if (result == 0)
			isConferenceModeEnabled_ = wanted;
	}
	for (auto [call, isActive] : calls) {
		const int m = api_.setCallConference(static_cast<std::int32_t>(call), isActive ? 1 : 0);
		if (m != 0) {
			log("Engine set conference call " + std::to_string(call) + " enabled=" + boolText(isActive) +
				" status " + std::to_string(m));
			// Keeps the first error but goes on, so one failing call does not prevent the others
			// from being set.
			if (result == 0)
				result = m;
		}
		if (!isActive)
			conferencePeerCounts_.erase(call);
	}
	return result;
}

// Removes an ended call from the conference. With edges 3-7 and 3-9, the end of 7 drops the first
// edge and lowers the count of 3 from 2 to 1; 3 and 9 remain active, so the mode stays on. Had 3
// ended, both edges would go and the mode with them.
void NativeEngine::handleConferenceCallEnded(int callId)
{
	// Collected first, since erasing from the set while walking through it would invalidate the
	// iterator.
	std::vector<CallEdge> touching;
	for (const auto &e : conferenceEdges_)
		if (e.a == callId || e.b == callId)
			touching.push_back(e);
	// The usual case of a call that was never merged: nothing is sent to the native engine.
	if (touching.empty()) {
		conferencePeerCounts_.erase(callId);
		return;
	}
	for (const auto &e : touching) {
		conferenceEdges_.erase(e);
		for (int c : {e.a, e.b}) {
			auto it = conferencePeerCounts_.find(c);
			if (it != conferencePeerCounts_.end() && it->second > 0)
				--it->second;
		}
	}
	// Erased before applying, so the native engine is not asked to change a call that no longer
	// exists.
	conferencePeerCounts_.erase(callId);
	(void)applyConferenceState("call-end");
}

// ---- audio ----

std::optional<std::string> NativeEngine::engineDeviceName(std::int64_t id) const
{
	// No value means the system default device.
	if (id < 0)
		return std::nullopt;
	auto driver = env("ROVUZO_ENGINE_AUDIO_DRIVER");
	// Only driver code 2 takes devices by their stable identifier, marked with "uid:". If the
	// device has none, or another driver is in use, the device name is used.
	const int code = api_.normalizeAudioDriver(driver ? driver->c_str() : nullptr);
	if (code == 2) {
		auto uid = services_.deviceUID(id);
		if (uid && !uid->empty())
			return "uid:" + *uid;
	}
	return services_.deviceName(id);
}

void NativeEngine::setSoundDevices(std::int64_t capture, std::int64_t playback, bool useDefaultSettings)
{
	post([self = shared_from_this(), capture, playback, useDefaultSettings] {
		// Names are resolved and stored whether or not the engine runs, so the next start applies
		// the latest choice.
		self->pendingCaptureName_ = self->engineDeviceName(capture);
		self->pendingPlaybackName_ = self->engineDeviceName(playback);
		if (self->isStarted_) {
			self->applySoundDevices(self->pendingCaptureName_, self->pendingPlaybackName_);
			// Logged once in this engine's life, not once per start.
			if (useDefaultSettings && !self->hasLoggedDefaultSettingsIgnored_) {
				self->hasLoggedDefaultSettingsIgnored_ = true;
				self->log(
					"Engine setSoundDevices ignores useDefaultSettings (not supported by engine)");
			}
		} else {
			self->log("Engine sound devices queued cap:" + deviceKind(self->pendingCaptureName_) +
				  " pb:" + deviceKind(self->pendingPlaybackName_));
		}
	});
}

void NativeEngine::rememberSoundDevices(std::int64_t capture, std::int64_t playback)
{
	// Takes the same path as setSoundDevices, so on a running engine the devices are also applied
	// and not merely remembered.
	setSoundDevices(capture, playback, false);
}

void NativeEngine::setEchoCancellation(bool enable, int tailMs)
{
	post([self = shared_from_this(), enable, tailMs] {
		self->pendingEchoCancellation_ = enable;
		if (self->isStarted_) {
			self->applyEchoCancellation(enable);
			// The tail length is only logged; nothing is passed to the native engine.
			if (tailMs >= 1)
				self->log("Engine AEC tail preference " + std::to_string(tailMs) + "ms");
		} else {
			self->log("Engine audio processing queued enable=" + boolText(enable));
		}
	});
}

void NativeEngine::setMicrophoneBoost(double multiplier)
{
	// Limits the gain to the range 0 to 1, so 2.5 becomes 1.0 and -1 becomes 0. NaN is treated as
	// 1.0 first, because clamp would let it through.
	double m = std::isnan(multiplier) ? 1.0 : std::clamp(multiplier, 0.0, 1.0);
	const float gain = static_cast<float>(m);
	post([self = shared_from_this(), gain] {
		(void)self->api_.setTxGain(gain);
		char text[64];
		std::snprintf(text, sizeof text, "Engine mic boost set x%.2f", static_cast<double>(gain));
		self->log(text);
	});
}

void NativeEngine::releaseSoundDevices()
{
	post([self = shared_from_this()] {
		if (!self->isStarted_)
			return;
		self->setPrewarm(false);
		// All merges are forgotten and the native mode is switched off without comparing it with
		// the recorded one, so both sides agree afterwards.
		self->conferenceEdges_.clear();
		self->conferencePeerCounts_.clear();
		self->isConferenceModeEnabled_ = false;
		const int confStatus = self->api_.setConferenceModeEnabled(0);
		const int audioStatus = self->api_.stopAllAudio();
		self->log("Engine releaseSoundDevices confStatus " + std::to_string(confStatus) + " audioStatus " +
			  std::to_string(audioStatus));
	});
}

void NativeEngine::setAudioSessionActive(bool, SipEngineCompletion completion)
{
	// The flag is ignored. The completion still runs, with unsupported on a running engine and
	// engineStopped otherwise.
	post([self = shared_from_this(), completion = std::move(completion)] {
		completion(self->isStarted_ ? SipEngineCommandResult::unsupported()
					    : SipEngineCommandResult::engineStopped());
	});
}

void NativeEngine::prewarmAudio(int durationMs)
{
	post([self = shared_from_this(), durationMs] {
		if (!self->isStarted_)
			return;
		self->setPrewarm(true);
		// Drops the timer of an earlier request, so the new duration counts from now: a request
		// for 500 ms made 300 ms after another keeps the audio warm for 800 ms in all.
		self->prewarmStopWorkItem_.cancel();
		// Below 1 no timer is set, so the prewarm lasts until something else ends it, such as
		// setPrewarmAudioEnabled(false), releaseSoundDevices or a stop.
		if (durationMs < 1)
			return;
		// The stored timer must not hold a strong reference: the engine would then own work that
		// owns the engine.
		std::weak_ptr<NativeEngine> weak = self;
		self->prewarmStopWorkItem_ = self->queue_->after(std::chrono::milliseconds(durationMs), [weak] {
			if (auto engine = weak.lock())
				engine->setPrewarmAudioEnabled(false);
		});
	});
}

void NativeEngine::setPrewarmAudioEnabled(bool enabled)
{
	post([self = shared_from_this(), enabled] {
		if (self->isStarted_)
			self->setPrewarm(enabled);
	});
}

// Runs on the caller's thread and returns the devices with the two system defaults added if they
// are missing. Each is inserted at the front, so the output default (-2) comes first, then the
// input default (-1), then the hardware. The argument is ignored.
std::vector<SoundDevice> NativeEngine::listDevices(bool)
{
	auto devices = services_.allSoundDevices();
	auto has = [&](std::int64_t id) {
		return std::any_of(devices.begin(), devices.end(), [id](const SoundDevice &d) { return d.id == id; });
	};
	if (!has(-1))
		devices.insert(devices.begin(), SoundDevice{-1, "System Default (Input)", true, false, std::nullopt});
	if (!has(-2))
		devices.insert(devices.begin(), SoundDevice{-2, "System Default (Output)", false, true, std::nullopt});
	return devices;
}

// ---- codecs, statistics, debug ----

void NativeEngine::setCodecPriority(const std::string &, std::uint8_t) {}
void NativeEngine::disableAllCodecs() {}
void NativeEngine::setOpusParams(const std::string &, int, int, int, bool) {}
void NativeEngine::dumpCodecOrder() {}

void NativeEngine::applyCodecPreferences(const std::vector<CodecProfile> &profiles)
{
	post([self = shared_from_this(), profiles] {
		// Affects accounts without a codec override, and only when they are next registered or
		// modified.
		self->globalCodecPrefs_ = profiles;
		self->log("Engine codec prefs updated (count=" + std::to_string(profiles.size()) + ")");
	});
}

// Does the native query for both the waiting and the asynchronous form, which call it on the
// engine queue. A non-zero status gives no value instead of a zeroed record.
std::optional<CallStats> NativeEngine::fetchCallStats(int callId)
{
	engine_call_stats record{};
	if (api_.getCallStats(static_cast<std::int32_t>(callId), &record) != 0)
		return std::nullopt;
	return native_records::callStatsFromRecord(record);
}

std::optional<CallStats> NativeEngine::getCallStats(int callId)
{
	if (!isStarted_)
		return std::nullopt;
	return syncHop("getCallStats", [&] { return fetchCallStats(callId); });
}

void NativeEngine::getCallStatsAsync(int callId, SipEngineCallStatsCompletion completion)
{
	// Completes on the main queue if there is one. Without it the completion runs where deliver is
	// called: on the caller's thread if the engine is stopped, otherwise on the engine queue.
	auto deliver = [main = services_.mainQueue, completion](std::optional<CallStats> stats) {
		if (main)
			main->post([completion, stats] { completion(stats); });
		else
			completion(stats);
	};
	if (!isStarted_) {
		deliver(std::nullopt);
		return;
	}
	post([self = shared_from_this(), callId, deliver] { deliver(self->fetchCallStats(callId)); });
}

void NativeEngine::logCallAudioDebug(int callId)
{
	if (!isStarted_)
		return;
	post([self = shared_from_this(), callId] {
		const int r = self->api_.logCallAudioDebug(static_cast<std::int32_t>(callId));
		if (r != 0)
			self->log("Engine call audio_debug snapshot failed call=" + std::to_string(callId) +
				  " status " + std::to_string(r));
	});
}

// ---- presence ----

void NativeEngine::subscribePresence(
	int accId, const std::string &targetUri, const std::string &eventPackage, int expiresSeconds)
{
	if (!isStarted_)
		return;
	// Trimmed here and in unsubscribePresence alike, so both name the same target. A blank one is
	// ignored.
	std::string target = trimmed(targetUri);
	if (target.empty())
		return;
	std::string package = trimmed(eventPackage);
	// Keeps the lifetime between 0 and 86400 seconds, one day; 100000 becomes 86400.
	const int expires = std::clamp(expiresSeconds, 0, 86400);
	post([self = shared_from_this(), accId, target, package, expires] {
		// A blank package is passed as null, and the log then shows it as "presence".
		const int status = self->api_.presenceSubscribe(static_cast<std::int32_t>(accId), target.c_str(),
			package.empty() ? nullptr : package.c_str(), expires);
		const std::string event = package.empty() ? "presence" : package;
		if (status == 0)
			self->log("Engine presence subscribe accId=" + std::to_string(accId) + " event=" + event +
				  " target=" + target + " expires=" + std::to_string(expires));
		else
			self->log("Engine presence subscribe failed accId=" + std::to_string(accId) +
				  " event=" + event + " target=" + target + " status=" + std::to_string(status));
	});
}

void NativeEngine::unsubscribePresence(int accId, const std::string &targetUri, const std::string &eventPackage)
{
	if (!isStarted_)
		return;
	std::string target = trimmed(targetUri);
	if (target.empty())
		return;
	std::string package = trimmed(eventPackage);
	// The texts are copied into the work, because the caller's references may be gone by the time
	// it runs.
	post([self = shared_from_this(), accId, target, package] {
		const int status = self->api_.presenceUnsubscribe(
			static_cast<std::int32_t>(accId), target.c_str(), package.empty() ? nullptr : package.c_str());
		const std::string event = package.empty() ? "presence" : package;
		if (status == 0)
			self->log("Engine presence unsubscribe accId=" + std::to_string(accId) + " event=" + event +
				  " target=" + target);
		else
			self->log("Engine presence unsubscribe failed accId=" + std::to_string(accId) +
				  " event=" + event + " target=" + target + " status=" + std::to_string(status));
	});
}

void NativeEngine::unsubscribeAllPresence()
{
	if (!isStarted_)
		return;
	// The native status is discarded, so the log line records the request and not its success.
	post([self = shared_from_this()] {
		(void)self->api_.presenceUnsubscribeAll();
		self->log("Engine presence unsubscribe all");
	});
}

} // namespace rovuzo
