// The engine's process-wide state: lifecycle flags, the callbacks of the
// current start, and the dispatcher that carries commands onto the SIP
// thread. One mutex (the shim mutex) guards the flags and the shared tables;
// no callback is called while it is held, except the cancelled account
// modifications that engine_stop() completes.
#pragma once

#include "engine_env.h"
#include "sip_trace.h"

#include <shim/engine_shim.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

namespace rovuzo::shim {

struct Flags {
	bool active = false;
	bool starting = false;
	bool thread_created = false;
	bool thread_alive = false;
	bool joining = false;
	bool cleaning = false;
	bool stop_requested = false;
	bool callbacks_installed = false;
	bool ready = false;
};

// The private copy of the start settings.
struct StartSettings {
	uint32_t log_level = 1;
	int32_t log_timestamps = 0;
	int32_t skip_server_verify = 0;
	int32_t listen = 0;
	uint32_t sip_port = 0;
	uint32_t rtp_port_base = 0;
	uint32_t rtp_port_count = 0;
	uint32_t max_calls = 0;
	int32_t connect_timeout_ms = 0;
	int32_t use_dns_servers = 0;
	std::string dns_servers;
	std::string config_dir;
};

struct Shim {
	std::mutex mu;
	std::condition_variable cv;
	Flags f;
	pthread_t thread{};
	// Callbacks of the current start; set before the SIP thread exists and
	// cleared after it was joined. on_log is also read by logging threads.
	engine_start_config cb{};
	std::atomic<engine_on_log_fn> on_log{nullptr};
	// Selected devices (under mu).
	std::string capture_device, playback_device;
	// Read at start (SIP thread).
	EngineEnv env;
	uint32_t max_calls = 0;
	// SIP thread only.
	CallAttemptRing ring;
	// Under mu.
	CallerIdentityCache identity;
	std::atomic<bool> sip_capture{false};
	std::atomic<bool> trace{false}, summary{false};
	bool conference_mode = false; // under mu
};

Shim &shim();

// True on the SIP thread.
bool on_sip_thread();

// Runs fn(arg) on the SIP thread and returns its result: inline on the SIP
// thread; from elsewhere after waiting up to 5 s for readiness (35 when the
// engine is not running or does not become ready), blocking until it ran.
// A command still queued when the engine ends completes with 89.
int run_on_sip_thread(int (*fn)(void *), void *arg);

// Calls a slot of the current start when it is set (SIP thread).
template <typename F, typename... A>
void raise(F engine_start_config::*slot, A... args)
{
	if (auto fn = shim().cb.*slot)
		fn(args...);
}

uint64_t now_ms();

// Hooks of the tables (defined with the tables). The stop clean-up runs
// with the shim mutex held on the stopping thread.
void accounts_stop_cleanup();
void calls_stop_cleanup();
void events_stop_cleanup();
// Teardown on the SIP thread, in start-up order reversed.
void events_close_delivery();
int events_register();
void events_unregister();
void calls_drop_all();
void accounts_teardown();

// The trace hooks, the route and DNS observers.
void trace_hooks_install();
// The re-INVITE header hook on the session socket.
void calls_install_reinvite_hook();

} // namespace rovuzo::shim
