// The engine's process-wide state: lifecycle flags, the callbacks of the
// current start, and the dispatcher that carries commands onto the SIP
// thread. One mutex (the shim mutex) guards the flags and the shared tables;
// no callback is called while it is held, except the cancelled account
// modifications that engine_stop() completes.
#pragma once

#include "engine_env.h"
#include "sip_trace.h"

#include <shim/audio_bridge.h>
#include <shim/engine_shim.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

struct call;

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
	// Audio backend state words: the active backend (record numbering, 1 the
	// bridge) and the route lifecycle of the last route report (3 ready).
	std::atomic<uint32_t> audio_active_backend{0};
	std::atomic<uint32_t> audio_route_lifecycle{0};
	// Bridge statistics a prewarm took (under mu). The next call entry takes
	// them as its baseline when taken and opened; every new entry clears them.
	rovuzo_audio_bridge_stats prewarm_snapshot{};
	bool prewarm_snapshot_taken = false;
	bool prewarm_snapshot_opened = false;
	// Installed by the network move (SIP thread; null: no move exists). The
	// state of a call's move (0 none, 4 waiting for a path); failing a move
	// that waits for its path (phase 4 reported, move released); ending a
	// call's move.
	int (*move_state)(struct call *call) = nullptr;
	void (*move_fail_waiting)(struct call *call) = nullptr;
	void (*move_end)(struct call *call) = nullptr;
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

// Audio telemetry: the quality record and trace batch of a call (SIP
// thread; snapshot: bridge statistics to use instead of fresh ones), and the
// 1000 ms sampling timer running while calls exist.
void quality_record_raise(struct call *call, bool final, const rovuzo_audio_bridge_stats *snapshot);
void trace_batch_raise(struct call *call, bool final);
void stats_sampler_init();
void stats_sampler_arm();
void stats_sampler_cancel();
void stats_sampler_close();

// Media path watchdog (SIP thread): enabled at start-up, released at
// teardown; its tick runs only while there are calls (the first call entry
// arms it). A user hold or resume ends a call's loss episode (reported);
// a network move ends it silently and takes the call out of a reconnect
// hold.
void media_watch_start();
void media_watch_close();
void media_watch_arm();
void media_watch_user_hold(struct call *call, int32_t id);
// Releases the call's record while its streams still exist.
void media_watch_call_closed(struct call *call);
void media_watch_leave_for_move(struct call *call, int32_t id);

// The trace hooks, the route and DNS observers.
void trace_hooks_install();
// The re-INVITE header hook on the session socket.
void calls_install_reinvite_hook();

} // namespace rovuzo::shim
