// Engine lifecycle, the SIP thread and the command dispatcher.
#include "audio_cmds.h"
#include "netmove.h"
#include "presence.h"
#include "session_timer.h"
#include "shim_state.h"

#include <shim/engine_start.h>

#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/mqueue.h>
#include <base/sip/sip.h>
#include <base/sipsess.h>
#include <base/tmr.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/net.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>
#include <uacore/uag_bind.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

namespace rovuzo::shim {
namespace {

// How the SIP thread's start-up of the current start failed (under the shim
// mutex).
bool g_start_failed = false;
// A transport of -1, set by engine_start, means that no failed bind was noted.
engine_start_failure g_start_failure{};

// True only on the thread that runs sip_thread_main; run_on_sip_thread uses it to run a command
// directly.
thread_local bool t_on_sip_thread = false;

struct log g_log_relay;

// Hands one log line to the host, after engine_redact_log_line has written its version into a
// local buffer.
void log_relay(uint32_t level, const char *line)
{
	// Loaded once into a local, so the pointer cannot turn null between the test and the call when
	// engine_stop clears it. The acquire pairs with the release store in engine_start.
	engine_on_log_fn fn = shim().on_log.load(std::memory_order_acquire);
	if (!line || !fn)
		return;
	char buf[4112];
	engine_redact_log_line(line, buf, sizeof buf);
	fn(level, buf);
}

// The base library's messages ("aucodec: opus/48000/1", "udp: ...") go to
// the engine's log with the core's lines, not to standard error.
void dbg_relay(int level, const char *text, void *)
{
	// The library counts from severe upwards: warning and below become 2, debug and above 0, what
	// lies between 1.
	log_relay(level <= DBG_WARNING ? 2 : level >= DBG_DEBUG ? 0 : 1, text);
}

// One job for the SIP thread. The waiting caller and g_inflight share it through shared_ptr, so a
// caller that gives up does not free it under the thread still running it. The inner mutex guards
// result and done.
struct SipCommand {
	int (*fn)(void *) = nullptr;
	void *arg = nullptr;
	int result = 0;
	bool done = false;
	std::mutex m;
	std::condition_variable c;
};

enum { kMsgCommand = 0, kMsgCancel = 1 };

// Under the shim mutex: the queue into the SIP thread's loop and the
// commands handed to it that have not run yet.
struct mqueue *g_queue = nullptr;
std::list<std::shared_ptr<SipCommand>> g_inflight;

void finish(const std::shared_ptr<SipCommand> &c, int result)
{
	{
		std::lock_guard<std::mutex> lock(c->m);
		c->result = result;
		c->done = true;
	}
	c->c.notify_all();
}

// On the SIP thread: runs a queued command, or ends the loop.
void queue_handler(int id, void *data, void *)
{
	if (id == kMsgCancel) {
		base_cancel();
		return;
	}
	std::shared_ptr<SipCommand> c;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		for (auto it = g_inflight.begin(); it != g_inflight.end(); ++it) {
			// The raw pointer from the queue is only compared, not used. Taking the job out of the
			// list moves its reference here, and a pointer that is no longer listed is ignored.
			if (it->get() == data) {
				c = *it;
				g_inflight.erase(it);
				break;
			}
		}
	}
	// Runs without the shim mutex, because the commands lock it themselves.
	if (c)
		finish(c, c->fn(c->arg));
}

// Completes every command still queued with 89 and closes the queue.
void queue_close()
{
	std::list<std::shared_ptr<SipCommand>> left;
	struct mqueue *q;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		// Jobs and queue pointer are taken in one locked step, so no caller can add a job to a
		// queue that is about to go.
		left.swap(g_inflight);
		q = g_queue;
		g_queue = nullptr;
	}
	mem_deref(q);
	for (auto &c : left)
		finish(c, RV_ECANCELED);
}

// What start-up reached, so teardown skips what never happened.
struct Progress {
	bool base = false;
	bool queue = false;
	bool conf = false;
	bool async = false;
	bool uacore = false;
	bool ua = false;
	bool modules = false;
	bool events = false;
};

// Undoes what start_up reached, after a failed start as well as after a normal run. It runs on the
// SIP thread before active is cleared, so engine_start keeps refusing until it is over.
void teardown(Progress &p)
{
	Shim &s = shim();
	// Comes first, so that callers waiting for a queued command are released instead of sitting
	// through the whole teardown.
	if (p.queue)
		queue_close();
	events_close_delivery();
	stats_sampler_close();
	media_watch_close();
	session_timer_release_all();
	if (p.ua) {
		presence_end_all();
		netmove_teardown();
		// Empties the table before the user agents are stopped, so that no lookup returns a call
		// that is being closed.
		calls_drop_all();
		accounts_teardown();
		ua_stop_all(true);
		ua_close();
	}
	if (p.events)
		events_unregister();
	audio_filters_unregister();
	if (p.modules)
		module_app_unload();
	audio_backend_stop();
	if (p.conf)
		conf_close();
	if (p.uacore)
		uacore_close();
	if (p.modules)
		mod_close();
	if (p.async)
		base_thread_async_close();
	if (p.base) {
		log_unregister_handler(&g_log_relay);
		dbg_handler_set(nullptr, nullptr);
		base_close();
		mem_debug();
	}
	(void)s;
}

// Polled by start_up between its longer steps, since no loop is running yet that could take a
// cancel message.
bool stop_requested()
{
	std::lock_guard<std::mutex> lock(shim().mu);
	return shim().f.stop_requested;
}

void log_lines(const std::vector<LogLine> &lines)
{
	for (const auto &l : lines) {
		if (l.level >= 2)
			log_warning("%s", l.text.c_str());
		else
			log_info("%s", l.text.c_str());
	}
}

// Keeps the SIP port the transports could not open for engine_wait_started().
void note_bind_failure()
{
	// Without a recorded bind error the transport stays at -1.
	const struct uag_bind_failure b = uag_last_bind_failure();
	if (!b.err)
		return;
	std::lock_guard<std::mutex> lock(shim().mu);
	g_start_failure.transport = b.tp;
	g_start_failure.port = sa_port(&b.laddr);
	(void)base_snprintf(g_start_failure.address, sizeof(g_start_failure.address), "%j", &b.laddr);
}

// The SIP thread's loop takes as many descriptors as the process may open:
// the soft limit is raised to the hard one first.
void size_descriptors()
{
	struct rlimit lim;
	if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
		struct rlimit want = lim;
		want.rlim_cur = lim.rlim_max;
		// A failure is logged and start-up goes on with the old limit.
		if (setrlimit(RLIMIT_NOFILE, &want) != 0)
			log_warning("engine: open-file limit stays at %llu (%m)\n",
				static_cast<unsigned long long>(lim.rlim_cur), base_errno_from_host(errno));
	}
	if (int e = fd_setsize(-1))
		log_warning("engine: descriptor table not sized (%m)\n", e);
}

// Brings the engine up step by step. It returns 0, a positive error, or -1 when a stop was
// requested on the way; in each case p tells teardown how far it came.
int start_up(const StartSettings &st, Progress &p)
{
	Shim &s = shim();
	int err = base_init();
	if (err)
		return err;
	p.base = true;
	dbg_init(6, 0);
	dbg_handler_set(dbg_relay, nullptr);
	{
		struct mqueue *q = nullptr;
		err = mqueue_alloc(&q, queue_handler, nullptr);
		if (err)
			return err;
		std::lock_guard<std::mutex> lock(s.mu);
		// Published before the loop runs, yet run_on_sip_thread pushes nothing until ready is set.
		g_queue = q;
		p.queue = true;
	}

	log_enable_timestamps(st.log_timestamps != 0);
	log_enable_stdout(false);
	// Only 0, 2 and 3 are taken as given; any other value, such as 7, becomes 1.
	uint32_t level = st.log_level == 0 || st.log_level == 2 || st.log_level == 3 ? st.log_level : 1;
	log_level_set(static_cast<enum log_level>(level));
	g_log_relay.h = log_relay;
	log_register_handler(&g_log_relay);
	size_descriptors();

	s.env = read_engine_env(engine_env, st.log_level);
	s.max_calls = st.max_calls;

	if (!st.config_dir.empty()) {
		if (int e = conf_path_set(st.config_dir.c_str()))
			log_warning("engine conf_path_set failed (%m)\n", e);
		else
			log_info("engine cfg conf_path=%s\n", st.config_dir.c_str());
	}

	TextSettings ts;
	ts.skip_server_verify = st.skip_server_verify;
	ts.listen = st.listen;
	ts.sip_port = st.sip_port;
	ts.rtp_port_base = st.rtp_port_base;
	ts.rtp_port_count = st.rtp_port_count;
	ts.max_calls = st.max_calls;
	ts.dns_servers = st.dns_servers;
	ts.use_dns_servers = st.use_dns_servers;
	{
		std::lock_guard<std::mutex> lock(s.mu);
		ts.capture_device = s.capture_device;
		ts.playback_device = s.playback_device;
	}
	std::string text;
	std::vector<LogLine> report;
	err = build_config_text(ts, s.env, text, &report);
	// Logged before the error is looked at, so that a failed build still explains itself in the
	// log.
	log_lines(report);
	if (err)
		return err;
	err = conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size());
	// Set before the error check, unlike p.base: a step that failed halfway is closed too. The
	// same holds for uacore and modules below.
	p.conf = true;
	if (err)
		return err;

	// The negative value keeps a requested stop apart from a failure: sip_thread_main neither logs
	// it nor records it as a failed start.
	if (stop_requested())
		return -1;

	err = base_thread_async_init(4);
	// A pool that already exists is accepted.
	if (err && err != RV_EALREADY)
		return err;
	p.async = true;

	err = uacore_init(conf_config());
	p.uacore = true;
	if (err)
		return err;

	if (stop_requested())
		return -1;

	err = ua_init(nullptr, true, true, true);
	if (err) {
		// Copied at once, so that engine_wait_started can still report it after this thread has
		// ended.
		note_bind_failure();
		return err;
	}
	p.ua = true;

	calls_install_reinvite_hook();
	log_info("engine cfg session_expires=%u\n", s.env.session_expires);
	if (struct sipsess_sock *sock = uag_sipsess_sock()) {
		// Session intervals below the protocol's floor are refused
		// (422 with Min-SE) rather than refreshed every few seconds.
		if (s.env.session_expires)
			sipsess_set_min_se(sock, kSessionMinSe);
		if (int e = sipsess_bye_wait(sock, 60000))
			log_warning("engine bye wait configuration failed (%m)\n", e);
		else
			log_info("engine cfg bye_wait_ms=%u\n", 60000u);
	}

	if (stop_requested())
		return -1;

	if (struct sip *sip = uag_sip()) {
		// Zero or a negative setting means 5000 ms.
		uint32_t ms = st.connect_timeout_ms > 0 ? static_cast<uint32_t>(st.connect_timeout_ms) : 5000u;
		if (int e = sip_set_connect_timeout(sip, ms))
			log_warning("sip connect timeout configuration failed (%m)\n", e);
		s.trace.store(s.env.sip_trace);
		s.summary.store(s.env.sip_summary);
		trace_hooks_install();
		bool dns = net_dnsc(uacore_network()) != nullptr;
		log_info("engine cfg sip_connect_timeout_ms=%u route_observer=yes dns_observer=%s\n", ms,
			dns ? "yes" : "no");
		if (s.env.sip_trace || s.env.sip_summary)
			log_info("engine cfg sip_trace=%s summary=%s\n", s.env.sip_trace ? "yes" : "no",
				s.env.sip_summary ? "yes" : "no");
	} else if (s.env.sip_trace || s.env.sip_summary) {
		log_warning("sip trace/summary requested but uag_sip() returned NULL\n");
	}

	err = conf_modules();
	p.modules = true;
	if (err)
		return err;
	audio_backend_start();

	// Both modules are optional: one that does not load is logged and start-up goes on.
	if (int e = module_load(".", "webrtc_aec"))
		log_info("webrtc_aec not available (%m)\n", e);
	if (int e = module_load(".", "mixminus"))
		log_info("mixminus not available (%m)\n", e);
	aufilt_enable(uacore_aufiltl(), "vumeter", s.env.vumeter);
	aufilt_enable(uacore_aufiltl(), "mixminus", true);
	if (s.env.driver == AudioDriver::bridge)
		aufilt_enable(uacore_aufiltl(), "webrtc_aec", false);
	audio_filters_register();

	err = events_register();
	if (err)
		return err;
	p.events = true;

	media_watch_start();
	stats_sampler_init();

	log_info("engine shim ready\n");
	return 0;
}

// Body of the SIP thread: start up, run the loop, tear down, then publish the end. It owns the
// settings that engine_start allocated.
void *sip_thread_main(void *arg)
{
	std::unique_ptr<StartSettings> st(static_cast<StartSettings *>(arg));
	Shim &s = shim();
	t_on_sip_thread = true;
	Progress p;
	int err = start_up(*st, p);
	bool ran = false;
	if (!err) {
		std::unique_lock<std::mutex> lock(s.mu);
		// Tested and answered with ready under one lock. A stop request is thus either seen here,
		// or engine_stop finds ready set and sends a cancel message to the loop.
		if (!s.f.stop_requested) {
			s.f.ready = true;
			s.cv.notify_all();
			// The loop must run unlocked, as its commands and callbacks take this mutex.
			lock.unlock();
			ran = true;
			err = base_main(nullptr);
			lock.lock();
			// Cleared before teardown, so that nothing new is queued while the queue is being
			// closed.
			s.f.ready = false;
			s.cv.notify_all();
		}
	}
	if (err > 0 || (!ran && err > 0))
		log_warning("engine shim exited with error: %m\n", err);
	teardown(p);
	std::lock_guard<std::mutex> lock(s.mu);
	// Only an error before the loop ran counts as a failed start; an error from base_main is just
	// logged.
	if (!ran && err > 0) {
		g_start_failed = true;
		g_start_failure.error = err;
	}
	// Cleared only after teardown, which is what waiting callers take as the end of the run.
	s.f.active = false;
	s.f.stop_requested = false;
	s.cv.notify_all();
	t_on_sip_thread = false;
	return nullptr;
}

// Copies a record that carries its own size in the first four bytes. Size 24 into 40 bytes leaves
// the last 16 zero; size 64 into 40 copies 40, and the size field still reads 64.
int normalize_record(void *dst, size_t dst_len, const void *src)
{
	if (!dst || dst_len < 8)
		return RV_EINVAL;
	// Cleared before the source is checked, so a refused record leaves zeros and not old data.
	memset(dst, 0, dst_len);
	if (!src)
		return RV_EINVAL;
	uint32_t size;
	// Read with memcpy, so the source needs no particular alignment.
	memcpy(&size, src, sizeof size);
	if (size < 8)
		return RV_EMSGSIZE;
	memcpy(dst, src, size < dst_len ? size : dst_len);
	return 0;
}

int sessions_terminating_cmd(void *arg)
{
	struct sipsess_sock *sock = uag_sipsess_sock();
	*static_cast<int *>(arg) = sock ? static_cast<int>(sipsess_sock_terminating(sock)) : 0;
	return 0;
}

} // namespace

Shim &shim()
{
	// Never deleted, so no destructor runs at process exit while another thread may still use it.
	static Shim *s = new Shim;
	return *s;
}

bool on_sip_thread()
{
	return t_on_sip_thread;
}

uint64_t now_ms()
{
	return tmr_jiffies();
}

// Runs fn on the SIP thread and waits for its result. Without a running engine it returns
// RV_EAGAIN, and RV_ECANCELED when the thread ended first. The caller must not hold the shim
// mutex.
int run_on_sip_thread(int (*fn)(void *), void *arg)
{
	if (!fn)
		return RV_EINVAL;
	Shim &s = shim();
	std::unique_lock<std::mutex> lock(s.mu);
	if (!s.f.active)
		return RV_EAGAIN;
	// The SIP thread would wait for itself if it queued the job. This path does not ask for ready,
	// so it also works during start-up and teardown.
	if (on_sip_thread()) {
		lock.unlock();
		return fn(arg);
	}
	if (!s.f.ready) {
		// Gives a start in progress up to five seconds, and ends early when the start fails.
		s.cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(5),
			[&] { return s.f.ready || !s.f.active; });
		if (!(s.f.active && s.f.ready))
			return RV_EAGAIN;
	}
	auto c = std::make_shared<SipCommand>();
	c->fn = fn;
	c->arg = arg;
	// Queued under the shim mutex: once the loop has ended (ready cleared)
	// nothing more is queued, and what was queued completes with 89.
	try {
		g_inflight.push_back(c);
	} catch (const std::bad_alloc &) {
		return RV_ENOMEM;
	}
	// The queue carries only the raw pointer; the entry in g_inflight keeps the job alive until
	// queue_handler picks it up.
	int err = mqueue_push(g_queue, kMsgCommand, c.get());
	if (err) {
		// The mutex has been held since the push_back, so the last entry is still this job.
		g_inflight.pop_back();
		return err;
	}
	lock.unlock();
	std::unique_lock<std::mutex> cl(c->m);
	while (!c->done) {
		// Wakes every 50 ms to see whether the thread is still there, in case no one is left to
		// signal the job.
		if (c->c.wait_for(cl, std::chrono::milliseconds(50), [&] { return c->done; }))
			break;
		// The SIP thread has ended: the job can no longer complete.
		cl.unlock();
		bool ended;
		{
			std::lock_guard<std::mutex> sl(s.mu);
			ended = !s.f.active || s.f.cleaning || !s.f.thread_alive;
		}
		cl.lock();
		// Tested again because the job may have finished while its mutex was released.
		if (ended && !c->done)
			return RV_ECANCELED;
	}
	return c->result;
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

// Returns as soon as the thread exists, not when the engine is ready; engine_wait_started tells
// how the start went.
extern "C" int engine_start(const struct engine_start_config *config)
{
	if (!config)
		return RV_EINVAL;
	Shim &s = shim();
	{
		std::lock_guard<std::mutex> lock(s.mu);
		// Any trace of an earlier run refuses the start. After a failed one thread_created is
		// still set, so engine_stop has to be called first.
		if (s.f.active || s.f.starting || s.f.thread_created || s.f.joining || s.f.cleaning)
			return RV_EALREADY;
		s.f.active = s.f.starting = s.f.thread_alive = s.f.callbacks_installed = true;
		s.f.stop_requested = false;
		g_start_failed = false;
		g_start_failure = engine_start_failure{};
		g_start_failure.transport = -1;
		s.audio_active_backend.store(0);
		s.audio_route_lifecycle.store(0);
	}
	// Stored before the thread is created, so it finds callbacks and log function in place.
	s.cb = *config;
	s.on_log.store(config->on_log, std::memory_order_release);

	auto fail = [&](int err) {
		std::lock_guard<std::mutex> lock(s.mu);
		s.f.active = s.f.starting = s.f.thread_alive = s.f.callbacks_installed = false;
		s.on_log.store(nullptr);
		s.cb = engine_start_config{};
		s.cv.notify_all();
		return err;
	};
	auto *st = new (std::nothrow) StartSettings;
	if (!st)
		return fail(RV_ENOMEM);
	// Copied, strings included, because the thread works on after the caller's config may be gone.
	st->log_level = config->log_level;
	st->log_timestamps = config->log_timestamps;
	st->skip_server_verify = config->skip_server_verify;
	st->listen = config->listen;
	st->sip_port = config->sip_port;
	st->rtp_port_base = config->rtp_port_base;
	st->rtp_port_count = config->rtp_port_count;
	st->max_calls = config->max_calls;
	st->connect_timeout_ms = config->connect_timeout_ms;
	st->use_dns_servers = config->use_dns_servers;
	if (config->dns_servers)
		st->dns_servers = config->dns_servers;
	if (config->config_dir)
		st->config_dir = config->config_dir;

	pthread_t th;
	int err = pthread_create(&th, nullptr, sip_thread_main, st);
	if (err) {
		// The thread takes ownership only if it was created.
		delete st;
		return fail(base_errno_from_host(err));
	}
	std::lock_guard<std::mutex> lock(s.mu);
	s.thread = th;
	s.f.thread_created = true;
	// Cleared only once the thread handle is stored; engine_stop waits for this before it joins.
	s.f.starting = false;
	s.cv.notify_all();
	return 0;
}

extern "C" int engine_wait_started(int32_t timeout_ms, struct engine_start_failure *failure)
{
	Shim &s = shim();
	std::unique_lock<std::mutex> lock(s.mu);
	if (!s.f.thread_created && !s.f.starting)
		return RV_EINVAL;
	// A negative timeout counts as 0, a plain check without waiting.
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
	s.cv.wait_until(lock, until, [&] { return s.f.ready || g_start_failed || !s.f.active; });
	if (s.f.ready)
		return 0;
	if (g_start_failed) {
		if (failure)
			*failure = g_start_failure;
		return g_start_failure.error;
	}
	// Still active means the start is going on and may be asked about again; otherwise the run
	// ended without a recorded failure, for instance through a stop.
	return s.f.active ? RV_EAGAIN : RV_EINVAL;
}

// Ends the loop, joins the thread and resets the shared state. Several threads may call it: one
// joins, the others wait for it.
extern "C" void engine_stop(void)
{
	Shim &s = shim();
	std::unique_lock<std::mutex> lock(s.mu);
	s.f.stop_requested = true;
	s.cv.wait(lock, [&] { return !s.f.starting; });
	if (!s.f.thread_created) {
		lock.unlock();
		s.sip_capture.store(false);
		return;
	}
	// The SIP thread cannot join itself, so it only ends its loop. Joining and cleanup are left to
	// a later call from another thread.
	if (on_sip_thread()) {
		bool was_ready = s.f.ready;
		lock.unlock();
		if (was_ready)
			base_cancel();
		return;
	}
	s.cv.wait(lock, [&] { return !(s.f.joining && s.f.thread_alive); });
	if (s.f.thread_alive) {
		s.f.joining = true;
		lock.unlock();
		// Ends the loop through its own queue (when the loop is not ready
		// yet, the thread stops at its next checkpoint).
		// A full queue drains as the loop runs: retry for a while, then end
		// the loop directly.
		for (int tries = 0;; ++tries) {
			std::unique_lock<std::mutex> l(s.mu);
			if (!s.f.ready || !g_queue || mqueue_push(g_queue, kMsgCancel, nullptr) == 0)
				break;
			l.unlock();
			// 200 rounds of 10 ms, about two seconds of trying.
			if (tries == 200) {
				base_cancel();
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// Joined without the mutex, which the ending thread still needs for its last flags.
		int err = pthread_join(s.thread, nullptr);
		lock.lock();
		s.f.joining = false;
		// thread_alive stays true here, so a later call tries the join again.
		if (err) {
			s.cv.notify_all();
			lock.unlock();
			log_warning("engine thread join failed (%d)\n", err);
			return;
		}
		s.f.thread_alive = false;
		s.cv.notify_all();
	}
	s.cv.wait(lock, [&] { return !s.f.joining; });
	s.cv.wait(lock, [&] { return !s.f.cleaning; });
	// The first caller to get here cleans up; the next finds callbacks_installed cleared and skips
	// it.
	if (s.f.thread_created && !s.f.thread_alive && s.f.callbacks_installed) {
		s.f.cleaning = true;
		accounts_stop_cleanup();
		// Only after the join, so that the lines logged during teardown still reach the host.
		s.on_log.store(nullptr);
		s.cb = engine_start_config{};
		s.sip_capture.store(false);
		calls_stop_cleanup();
		events_stop_cleanup();
		s.capture_device.clear();
		s.playback_device.clear();
		s.env = EngineEnv{};
		s.ring.clear();
		s.identity.clear();
		s.conference_mode = false;
		s.audio_active_backend.store(0);
		s.audio_route_lifecycle.store(0);
		s.prewarm_snapshot_taken = s.prewarm_snapshot_opened = false;
		s.f.cleaning = s.f.callbacks_installed = s.f.thread_created = s.f.thread_alive = false;
		s.f.stop_requested = false;
		s.cv.notify_all();
	}
}

extern "C" int engine_sessions_terminating(void)
{
	int n = 0;
	// An engine that is not running counts as 0 sessions, not as an error.
	if (run_on_sip_thread(sessions_terminating_cmd, &n))
		return 0;
	return n;
}

extern "C" int engine_normalize_diagnostic_event(
	void *dst, size_t dst_len, const struct engine_diagnostic_event *record)
{
	return normalize_record(dst, dst_len, record);
}

extern "C" int engine_normalize_registration_route_state(
	void *dst, size_t dst_len, const struct engine_registration_route_state *record)
{
	return normalize_record(dst, dst_len, record);
}

extern "C" int engine_normalize_audio_quality_event(
	void *dst, size_t dst_len, const struct engine_audio_quality_event *record)
{
	return normalize_record(dst, dst_len, record);
}

extern "C" int engine_normalize_audio_backend_state(
	void *dst, size_t dst_len, const struct engine_audio_backend_state *record)
{
	return normalize_record(dst, dst_len, record);
}

extern "C" void engine_set_sip_capture_enabled(int32_t enabled)
{
	// Touches just an atomic flag, so it works without a running engine. engine_stop turns it off
	// again.
	shim().sip_capture.store(enabled != 0, std::memory_order_release);
}
