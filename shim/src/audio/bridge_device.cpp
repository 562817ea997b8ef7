// The bridge's device thread: decides which route is needed, opens it,
// watches it, reconfigures it on device changes, retries failed attempts
// with a bounded backoff, keeps the output 1.5 s after the last user and
// closes it. It is the only thread that opens or closes device streams.
#include "bridge_int.h"

#include <shim/audio_tone_bus.h>

#include <base/errnum.h>

#include <strings.h>

#include <algorithm>

namespace rovuzo::bridge {

namespace {

using platform::DeviceInfo;
using platform::StreamDirection;

// Runs one loop that turns demand (sources, players, active tones) and device choices into an open
// route. Each pass takes a snapshot of names and generation under the device mutex, then idles,
// opens a route or adjusts the current one. Streams are opened without locks, so the snapshot is
// checked again under the mutex before the result is published to the other threads. A route
// counts as running only once the unit of each wanted side is marked seen; until then failures use
// up a limited number of attempts. A latched bridge failure makes the loop take the route down.
constexpr int32_t kNoDevice = 0x21646576; // '!dev'
constexpr int32_t kBadSize = 0x2173697a;  // '!siz'
constexpr int32_t kNoObject = 0x216f626a; // '!obj'
constexpr int32_t kMemFull = -108;        // no unit handle or registry entry left
constexpr int32_t kFormatUnsupported = -10868;
constexpr uint64_t kIdleKeepNs = 1500000000; // output kept after the last user
constexpr uint32_t kBluetooth = 3;

// Stages of the open-failure record; render stages are 10 higher.
enum : uint32_t { S_RESOLVE = 1, S_UNIT = 2, S_FORMAT = 6, S_STORAGE = 9, S_START = 10 };

// Classification of a failed attempt.
enum : int { K_OTHER = 0, K_CAPTURE_MISSING = 1, K_RENDER_MISSING = 2, K_EXCLUSIVE = 3, K_LATCHED = 4 };

bool is_default_name(const std::string &n)
{
	return n.empty() || strcasecmp(n.c_str(), "default") == 0;
}

// Retry budget for one combination of generation and wanted sides. run() starts a new one when the
// combination changes, so a device change or a new kind of user revives a route that was given up.
struct RetryState {
	uint64_t deadline = 0; // 0: none
	uint32_t attempts = 0;
	bool valid = false;
	bool exhausted = false;
	bool slow = false;
	bool capture_failure_seen = false;
	uint64_t generation = 0;
	bool want_capture = false;
	bool want_render = false;
	// Start of the present outage, 0 when there is none. reset() leaves it alone, so an outage is
	// timed across several budgets until close_outage() ends it.
	uint64_t outage_start = 0;

	void reset()
	{
		deadline = 0;
		attempts = 0;
		exhausted = false;
		capture_failure_seen = false;
	}
};

// Belongs to the device thread alone. route_ is the owning pointer; b.route publishes the same
// route to others, so withdraw() has to come before free_route() once a route was published.
class DeviceThread {
public:
	void run();

private:
	Bridge &b = bridge();
	Route *route_ = nullptr;
	RetryState rs_;
	uint64_t idle_stamp_ = 0;
	// Snapshot of the pass.
	std::string capture_name_, playback_name_;
	uint64_t generation_ = 0;
	bool wc_ = false, wr_ = false;
	ToneWatch watch_;
	uint32_t tone_reason_ = 1; // tone failure reason of the last failed attempt

	int resolve(const std::string &name, StreamDirection dir, DeviceInfo *out);
	int open_side(Route *r, Side &s, const DeviceInfo &dev, int *klass);
	bool close_side(Route *r, Side &s);
	void free_route(Route *r);
	void withdraw();
	void publish_facts_locked(Route *r);
	void republish(Route *r);
	bool still_current_locked();
	void open_route();
	void reconfigure();
	void confirm();
	void classify(int k);
	void close_outage(bool notify);
	uint64_t retry_delay_ns(uint32_t n) const;
	void watch_tones(bool final);
};

// Tone failure reason of a failed attempt's classification.
uint32_t tone_reason(int k)
{
	switch (k) {
	case K_CAPTURE_MISSING:
	case K_RENDER_MISSING:
		return 2;
	case K_LATCHED:
		return 3;
	default:
		return 1;
	}
}

void DeviceThread::watch_tones(bool final)
{
	tone_watch(watch_, final, tone_reason_, b.source_count.load() == 0 && b.player_count.load() == 0);
}

int DeviceThread::resolve(const std::string &name, StreamDirection dir, DeviceInfo *out)
{
	// Asks the backend for its list afresh each time. "default" takes the entry flagged as
	// default; "uid:abc" takes only an entry whose name is exactly "abc"; other names are compared
	// without case against all descriptions first and then against all names, so a description
	// match wins over a name match earlier in the list.
	std::vector<DeviceInfo> list;
	if (int err = b.backend->listDevices(dir, &list))
		return err;
	if (list.empty())
		return kBadSize;
	auto found = list.end();
	if (is_default_name(name)) {
		found = std::find_if(list.begin(), list.end(), [](const DeviceInfo &d) { return d.is_default; });
	} else if (name.size() >= 4 && strncasecmp(name.c_str(), "uid:", 4) == 0) {
		const std::string uid = name.substr(4);
		if (uid.empty())
			return kBadSize;
		found = std::find_if(list.begin(), list.end(), [&](const DeviceInfo &d) { return d.name == uid; });
	} else {
		found = std::find_if(list.begin(), list.end(),
			[&](const DeviceInfo &d) { return strcasecmp(d.description.c_str(), name.c_str()) == 0; });
		if (found == list.end())
			found = std::find_if(list.begin(), list.end(),
				[&](const DeviceInfo &d) { return strcasecmp(d.name.c_str(), name.c_str()) == 0; });
	}
	if (found == list.end())
		return kNoDevice;
	*out = *found;
	return 0;
}

// Opens one side on `r`. 0, or the failure status with *klass set.
int DeviceThread::open_side(Route *r, Side &s, const DeviceInfo &dev, int *klass)
{
	// Expects a closed side. On failure the side may be half filled, with a registry entry or even
	// a stream, and the caller has to pass it to close_side() or free_route().
	const bool cap = s.kind == kCapture;
	const uint32_t base = cap ? 0 : 10;
	const std::string &name = cap ? capture_name_ : playback_name_;
	*klass = K_OTHER;
	s.device = dev.name;
	s.transport = dev.transport;
	s.nominal_rate = dev.format.rate;
	s.unit_id = b.next_id.fetch_add(1);
	// The unit is registered before the stream exists because the callbacks below carry its
	// handle; they hold no pointer to the route.
	if (!b.units.add(s.kind, r, &s.handle)) {
		record_open_failure(base + S_UNIT, kMemFull);
		b.count(C_HAL_FAILURES);
		b.count(cap ? C_CAPTURE_SIDE_FAILURES : C_RENDER_SIDE_FAILURES);
		latch_failure();
		*klass = K_LATCHED;
		return kMemFull;
	}
	s.registered = true;
	const UnitHandle h = s.handle;
	const uint64_t unit = s.unit_id;
	platform::StreamCallbacks cb;
	if (cap)
		cb.capture = [h](const int16_t *in, uint32_t n) { capture_callback(h, in, n); };
	else
		cb.render = [h](int16_t *out, uint32_t n) { render_callback(h, out, n); };
	// The id goes with the report, so a late one from a closed stream does not match the unit that
	// replaced it.
	cb.failed = [unit, kind = s.kind](int error) { stream_failed(unit, kind, error); };
	// Capture asks for no particular format, as a converter follows it; playback must be kRate
	// mono, and the check after opening refuses anything else.
	const platform::StreamFormat fmt = cap ? platform::StreamFormat{} : platform::StreamFormat{kRate, 1};
	s.first_seen.store(false);
	const uint64_t t0 = now_ns();
	s.start_ns = t0;
	// Buffers of one frame time; capture at the device's own rate.
	uint32_t frames = kFrame;
	if (cap && dev.format.rate)
		frames = std::max(1u, dev.format.rate / kFramesPerSecond);
	int err = b.backend->open(cap ? StreamDirection::record : StreamDirection::playback, dev.name, fmt, frames,
		std::move(cb), &s.stream);
	b.timings[T_START].add(now_ns() - t0);
	if (err) {
		record_open_failure(base + S_START, err);
		b.count(C_HAL_FAILURES);
		b.count(cap ? C_CAPTURE_SIDE_FAILURES : C_RENDER_SIDE_FAILURES);
		// Only a device chosen by name counts as missing, which ends the retries at once. A
		// vanished default is K_OTHER and is tried again, since another default may take its
		// place.
		if (err == RV_ENODEV && !is_default_name(name))
			*klass = cap ? K_CAPTURE_MISSING : K_RENDER_MISSING;
		else if (err == RV_EBUSY || err == RV_EPERM || err == RV_EACCES)
			*klass = K_EXCLUSIVE;
		return err;
	}
	const platform::StreamFormat got = s.stream->format();
	if (cap ? (got.rate == 0 || got.channels == 0 || got.channels > 2) : (got.rate != kRate || got.channels != 1)) {
		record_open_failure(base + S_FORMAT, kFormatUnsupported);
		b.count(C_HAL_FAILURES);
		b.count(cap ? C_CAPTURE_SIDE_FAILURES : C_RENDER_SIDE_FAILURES);
		return kFormatUnsupported;
	}
	s.client_rate = got.rate;
	s.client_channels = got.channels;
	if (!s.nominal_rate)
		s.nominal_rate = got.rate;
	if (cap) {
		const uint32_t capacity =
			rovuzo_audio_capture_converter_output_capacity(kMaxSlice, got.rate, got.channels);
		if (capacity == 0) {
			record_open_failure(base + S_STORAGE, -10874);
			return -10874;
		}
		if (int cerr = rovuzo_audio_capture_converter_initialize(&s.converter, got.rate, got.channels)) {
			record_open_failure(base + S_STORAGE, cerr);
			return cerr;
		}
		s.converted.assign(capacity, 0);
	} else {
		s.mix.assign(kMaxSlice, 0);
	}
	s.last_time_ns = 0;
	s.last_frames = 0;
	s.timeline = {};
	return 0;
}

// Closes a side. False when its registry entry no longer matches (the
// failure latch is then set and the side left as it is).
bool DeviceThread::close_side(Route *r, Side &s)
{
	// Also used on sides that never opened or failed halfway. The order matters: the registry
	// entry goes first, then the stream, and only then the converter and buffers that its
	// callbacks work on.
	if (s.registered) {
		if (!b.units.remove(s.handle, s.kind, r)) {
			latch_failure();
			return false;
		}
		s.registered = false;
	}
	// No callback of the stream runs once it is gone.
	s.stream.reset();
	rovuzo_audio_capture_converter_dispose(&s.converter);
	s.converted.clear();
	s.mix.clear();
	s.unit_id = 0;
	s.handle = {};
	s.device.clear();
	s.transport = s.nominal_rate = 0;
	s.client_rate = s.client_channels = 0;
	return true;
}

void DeviceThread::free_route(Route *r)
{
	if (!r)
		return;
	// Both sides are closed whatever the first gives.
	const bool capture_ok = close_side(r, r->capture);
	const bool render_ok = close_side(r, r->render);
	const bool ok = capture_ok && render_ok;
	if (!ok) {
		// A unit that cannot be taken out of the registry may still be
		// reached by its callback: keep the route for the life of the
		// process.
		return;
	}
	delete r;
}

void DeviceThread::withdraw()
{
	facts_begin();
	b.route.store(nullptr);
	b.route_published.store(0);
	b.route_running.store(0);
	b.duplex.store(0);
	b.render_ready.store(0);
	b.route_id.store(0);
	b.capture_unit.store(0);
	b.render_unit.store(0);
	b.route_generation.store(0);
	b.static_latency_ns.store(0);
	b.capture_unit_seen.store(0);
	b.render_unit_seen.store(0);
	b.capture_unit_failed.store(0);
	b.render_unit_failed.store(0);
	b.capture_transport.store(0);
	b.render_transport.store(0);
	b.capture_rate.store(0);
	b.render_rate.store(0);
	b.expected_render_frames.store(0);
	facts_end();
	signal_pump();
}

void DeviceThread::publish_facts_locked(Route *r)
{
	// Called with the device, registry and tone mutexes held. A side without a stream and a
	// registry entry is published as zeros, and duplex needs both sides on the same device name.
	const bool cap = r->capture.open() && r->capture.registered;
	const bool ren = r->render.open() && r->render.registered;
	const bool duplex = cap && ren && r->capture.device == r->render.device;
	facts_begin();
	b.route.store(r);
	b.route_id.store(r->id);
	b.route_generation.store(r->generation);
	b.static_latency_ns.store(r->static_latency_ns);
	b.duplex.store(duplex);
	b.render_ready.store(ren);
	b.capture_transport.store(cap ? r->capture.transport : 0);
	b.render_transport.store(ren ? r->render.transport : 0);
	b.capture_rate.store(cap ? r->capture.nominal_rate : 0);
	b.render_rate.store(ren ? r->render.nominal_rate : 0);
	if (!ren)
		b.expected_render_frames.store(0);
	else if (b.expected_render_frames.load() == 0)
		b.expected_render_frames.store(kFrame);
	b.capture_unit.store(cap ? r->capture.unit_id : 0);
	b.render_unit.store(ren ? r->render.unit_id : 0);
	facts_end();
	signal_pump();
}

void DeviceThread::republish(Route *r)
{
	std::scoped_lock lock(b.device_mutex, b.registry_mutex, b.tone_mutex);
	publish_facts_locked(r);
}

// Device mutex held: the snapshot still describes what is wanted.
bool DeviceThread::still_current_locked()
{
	// Demand is compared as yes or no per side, so a second player joining the first does not
	// discard an opening, while a first source or a raised generation does.
	return b.device_generation.load() == generation_ && (b.source_count.load() > 0) == wc_ &&
	       (b.player_count.load() > 0 || b.active_tones.load() > 0) == wr_ && !b.stopping.load();
}

uint64_t DeviceThread::retry_delay_ns(uint32_t n) const
{
	// n is the number of failures so far. Normally the waits are 100, 250 and 500 ms and the
	// fourth failure ends the attempts, 850 ms of waiting in all; slow devices wait 250 ms once
	// and 750 ms five times, 4 s in all, and end with the seventh.
	const uint64_t ms = rs_.slow ? (n == 1 ? 250 : 750) : (n == 1 ? 100 : n == 2 ? 250 : 500);
	return ms * 1000000;
}

void DeviceThread::close_outage(bool notify)
{
	if (rs_.outage_start) {
		b.timings[T_OUTAGE].add(now_ns() - rs_.outage_start);
		rs_.outage_start = 0;
	}
	if (notify)
		notify_capture_unavailable();
}

void DeviceThread::classify(int k)
{
	b.count(C_ROUTE_FAILURES);
	bool final = false;
	if (k == K_CAPTURE_MISSING || k == K_RENDER_MISSING) {
		b.count(k == K_CAPTURE_MISSING ? C_CAPTURE_MISSING : C_RENDER_MISSING);
		// No retries for a named device that is gone: a later change of the device list raises the
		// generation, and run() then starts a new budget.
		rs_.exhausted = true;
		final = true;
		if (k == K_CAPTURE_MISSING)
			report_route_state(ROVUZO_BRIDGE_ROUTE_NO_CAPTURE, ROVUZO_BRIDGE_REASON_CAPTURE_MISSING);
		else
			report_route_state(ROVUZO_BRIDGE_ROUTE_NO_RENDER, ROVUZO_BRIDGE_REASON_RENDER_MISSING);
	} else {
		const uint32_t n = ++rs_.attempts;
		const uint32_t limit = rs_.slow ? 7 : 4;
		if (n < limit) {
			rs_.deadline = now_ns() + retry_delay_ns(n);
			const int32_t reason = k == K_OTHER       ? ROVUZO_BRIDGE_REASON_OPEN_FAILED
					       : k == K_EXCLUSIVE ? ROVUZO_BRIDGE_REASON_EXCLUSIVE
								  : ROVUZO_BRIDGE_REASON_BRIDGE_FAILED;
			report_route_state(ROVUZO_BRIDGE_ROUTE_RETRYING, reason);
		} else {
			rs_.exhausted = true;
			final = true;
			b.count(C_EXHAUSTED_ROUTES);
			report_route_state(ROVUZO_BRIDGE_ROUTE_FAILED, ROVUZO_BRIDGE_REASON_EXHAUSTED);
		}
	}
	if (final)
		close_outage(rs_.capture_failure_seen && wc_ && !is_default_name(capture_name_));
	tone_reason_ = tone_reason(k);
	watch_tones(final);
}

void DeviceThread::open_route()
{
	const uint64_t now = now_ns();
	// While the route is given up, the notification is repeated on each pass: a source that joins
	// later does not start a new budget and would otherwise hear nothing. A source still gets it
	// once, through its own flag.
	if (rs_.exhausted || (rs_.deadline && now < rs_.deadline)) {
		if (rs_.exhausted && rs_.capture_failure_seen && wc_ && !is_default_name(capture_name_))
			notify_capture_unavailable();
		watch_tones(rs_.exhausted);
		return;
	}
	if (!rs_.outage_start)
		rs_.outage_start = now;
	report_route_state(ROVUZO_BRIDGE_ROUTE_OPENING, 0);
	b.count(C_OPEN_ATTEMPTS);

	auto *r = new Route;
	r->id = b.next_id.fetch_add(1);
	r->generation = generation_;
	int k = -1;
	DeviceInfo cdev, rdev;
	auto missing = [](int st) { return st == kNoDevice || st == kNoObject; };
	if (wc_) {
		if (int st = resolve(capture_name_, StreamDirection::record, &cdev)) {
			record_open_failure(S_RESOLVE, st);
			rs_.capture_failure_seen = true;
			k = !is_default_name(capture_name_) && missing(st) ? K_CAPTURE_MISSING : K_OTHER;
		}
	}
	// Both names are resolved before either stream opens, so a missing output does not start the
	// capture device for nothing.
	if (k < 0 && wr_) {
		if (int st = resolve(playback_name_, StreamDirection::playback, &rdev)) {
			record_open_failure(10 + S_RESOLVE, st);
			k = !is_default_name(playback_name_) && missing(st) ? K_RENDER_MISSING : K_OTHER;
		}
	}
	b.timings[T_OPEN].add(now_ns() - now);
	int klass = K_OTHER;
	if (k < 0 && wc_ && open_side(r, r->capture, cdev, &klass)) {
		rs_.capture_failure_seen = true;
		k = klass;
	}
	if (k < 0 && wr_ && open_side(r, r->render, rdev, &klass))
		k = klass;
	if (k >= 0) {
		free_route(r);
		if (k != K_LATCHED || !b.failed.load())
			classify(k);
		return;
	}
	{
		std::unique_lock dlock(b.device_mutex);
		// The demand or the devices changed during the opening. That is no failure: the route is
		// dropped uncounted and a later pass opens what is wanted then.
		if (!still_current_locked()) {
			dlock.unlock();
			free_route(r);
			return;
		}
		std::scoped_lock lock(b.registry_mutex, b.tone_mutex);
		b.capture_unit_seen.store(0);
		b.render_unit_seen.store(0);
		b.capture_unit_failed.store(0);
		b.render_unit_failed.store(0);
		r->limiter_gain.store(1.0f);
		// The facts go out before the units are opened, so a unit opens only once its route is
		// published. If a unit refuses, the latch is completed further down, when the device mutex
		// is free.
		publish_facts_locked(r);
		const bool opened = (!r->render.registered || b.units.open(r->render.handle)) &&
				    (!r->capture.registered || b.units.open(r->capture.handle));
		if (opened) {
			b.route_published.store(1);
			route_ = r;
		} else {
			b.failed.store(1);
		}
	}
	if (!route_) {
		latch_failure();
		withdraw();
		free_route(r);
		if (wc_)
			notify_capture_unavailable();
		return;
	}
	signal_pump();
	confirm();
}

void DeviceThread::confirm()
{
	Route *r = route_;
	// A side holds when its current unit id has been marked seen and not marked failed. A mark
	// left by an earlier unit carries another id and does not count.
	auto holds = [&] {
		const bool cap_ok = !wc_ || (r->capture.open() && b.capture_unit_seen.load() == r->capture.unit_id &&
						    b.capture_unit_failed.load() != r->capture.unit_id);
		const bool ren_ok = !wr_ || (r->render.open() && b.render_unit_seen.load() == r->render.unit_id &&
						    b.render_unit_failed.load() != r->render.unit_id);
		return cap_ok && ren_ok;
	};
	if (!holds())
		return;
	b.route_running.store(1);
	report_route_state(ROVUZO_BRIDGE_ROUTE_RUNNING, 0);
	// Looks again after publishing: if the latch was set or a unit failed in the meantime, the
	// running mark is taken back and the used attempts stay counted. A confirmed route gets a
	// fresh budget.
	if (b.last_report.load() == uint64_t(ROVUZO_BRIDGE_ROUTE_RUNNING) && holds()) {
		rs_.reset();
		close_outage(false);
	} else {
		b.route_running.store(0);
	}
}

void DeviceThread::reconfigure()
{
	Route *r = route_;
	const uint64_t now = now_ns();
	const bool gen_changed = generation_ != r->generation;
	const bool cfail = r->capture.open() && b.capture_unit_failed.load() == r->capture.unit_id;
	const bool rfail = r->render.open() && b.render_unit_failed.load() == r->render.unit_id;

	struct Plan {
		bool resolved = false, ok = false, changed = false;
		DeviceInfo dev;
		int status = 0;
	} pc, pr;
	auto plan = [&](Plan &p, Side &s, bool want, bool failed, const std::string &name, StreamDirection dir) {
		// A side is resolved again only for a reason: a raised generation, no stream, or a failed
		// one. If the default moves from device a to b, `changed` is set and the side is reopened;
		// if it still resolves to a, a working stream is left running.
		if (!want || !(gen_changed || !s.open() || failed))
			return;
		p.resolved = true;
		p.status = resolve(name, dir, &p.dev);
		p.ok = p.status == 0;
		p.changed = p.ok && (!s.open() || failed || p.dev.name != s.device);
	};
	plan(pc, r->capture, wc_, cfail, capture_name_, StreamDirection::record);
	plan(pr, r->render, wr_, rfail, playback_name_, StreamDirection::playback);

	const bool close_c = r->capture.open() && (!wc_ || (pc.resolved && (!pc.ok || pc.changed)));
	const bool close_r = r->render.open() && (!wr_ || (pr.resolved && (!pr.ok || pr.changed)));
	const bool open_c = wc_ && pc.ok && pc.changed;
	const bool open_r = wr_ && pr.ok && pr.changed;
	const bool deadline_passed = !rs_.deadline || now >= rs_.deadline;
	// Fixed before a failure below moves the deadline, so reopening after a first stream failure
	// can happen in this pass and the new deadline holds back only later ones.
	const bool due = !rs_.exhausted && deadline_passed;

	// A stream that broke down while its device still resolves uses up an attempt like a failed
	// opening. Devices that do not resolve are counted further down by classify().
	if ((cfail || rfail) && (!wc_ || pc.ok) && (!wr_ || pr.ok) && deadline_passed && !rs_.exhausted) {
		b.count(C_ROUTE_FAILURES);
		const uint32_t n = ++rs_.attempts;
		if (n < (rs_.slow ? 7u : 4u)) {
			report_route_state(ROVUZO_BRIDGE_ROUTE_RETRYING, ROVUZO_BRIDGE_REASON_BRIDGE_FAILED);
			rs_.deadline = now + retry_delay_ns(n);
		} else {
			rs_.exhausted = true;
			b.count(C_EXHAUSTED_ROUTES);
			report_route_state(ROVUZO_BRIDGE_ROUTE_FAILED, ROVUZO_BRIDGE_REASON_EXHAUSTED);
			close_outage(false);
		}
	}
	const bool opens_due = (open_c || open_r) && due;
	if ((close_c || close_r || opens_due) && !rs_.outage_start)
		rs_.outage_start = now;
	if ((close_c || close_r || opens_due) && deadline_passed)
		report_route_state(ROVUZO_BRIDGE_ROUTE_RECONFIGURE, 0);

	auto current = [&] {
		std::lock_guard lock(b.device_mutex);
		return still_current_locked();
	};
	// Both closes come before either open, and the facts are republished after each, so they do
	// not go on naming a closed unit.
	if (close_c) {
		if (!close_side(r, r->capture))
			return;
		republish(r);
	}
	if (close_r) {
		if (!current())
			return;
		if (!close_side(r, r->render))
			return;
		republish(r);
	}
	auto open_on_route = [&](Side &s, const DeviceInfo &dev) -> bool {
		if (!current())
			return false;
		b.count(C_OPEN_ATTEMPTS);
		int klass = K_OTHER;
		if (open_side(r, s, dev, &klass)) {
			if (s.kind == kCapture)
				rs_.capture_failure_seen = true;
			close_side(r, s);
			if (klass != K_LATCHED || !b.failed.load())
				classify(klass);
			return false;
		}
		std::unique_lock dlock(b.device_mutex);
		if (!still_current_locked()) {
			dlock.unlock();
			close_side(r, s);
			return false;
		}
		std::scoped_lock lock(b.registry_mutex, b.tone_mutex);
		if (s.kind == kRender) {
			r->limiter_gain.store(1.0f);
			b.render_unit_failed.store(0);
		} else {
			b.capture_unit_failed.store(0);
		}
		r->generation = generation_;
		publish_facts_locked(r);
		if (!b.units.open(s.handle)) {
			b.failed.store(1);
			return false;
		}
		return true;
	};
	if (open_c && due && !open_on_route(r->capture, pc.dev)) {
		if (b.failed.load())
			latch_failure();
		return;
	}
	if (open_r && due && !open_on_route(r->render, pr.dev)) {
		if (b.failed.load())
			latch_failure();
		return;
	}
	// A wanted side that cannot be resolved.
	const bool unresolved_c = wc_ && pc.resolved && !pc.ok;
	const bool unresolved_r = wr_ && pr.resolved && !pr.ok;
	if (unresolved_c || unresolved_r) {
		// Classified only when an attempt is due, so passes during a wait do not use up the
		// budget. When both sides are unresolved, the capture side decides the class.
		if (due) {
			auto missing = [](int st) { return st == kNoDevice || st == kNoObject; };
			int k = K_OTHER;
			if (unresolved_c) {
				record_open_failure(S_RESOLVE, pc.status);
				rs_.capture_failure_seen = true;
				if (!is_default_name(capture_name_) && missing(pc.status))
					k = K_CAPTURE_MISSING;
			} else {
				record_open_failure(10 + S_RESOLVE, pr.status);
				if (!is_default_name(playback_name_) && missing(pr.status))
					k = K_RENDER_MISSING;
			}
			classify(k);
		} else {
			watch_tones(rs_.exhausted);
		}
		return;
	}
	// The devices were resolved again and nothing moved, so the route only takes over the new
	// generation; otherwise each further pass would resolve them again.
	if (!close_c && !close_r && !open_c && !open_r && r->generation != generation_) {
		r->generation = generation_;
		republish(r);
	}
	confirm();
}

void DeviceThread::run()
{
	while (!b.stopping.load()) {
		{
			std::unique_lock lock(b.device_mutex);
			// Sleeping without a timeout needs all of these. A kept route, a wait between attempts
			// or an unconfirmed unit has to be looked at again without anyone signalling, hence
			// the 100 ms otherwise.
			const bool idle = b.player_count.load() == 0 && b.source_count.load() == 0 &&
					  b.active_tones.load() == 0 && !route_ && !b.failed.load();
			if (b.stopping.load())
				break;
			if (idle)
				b.device_cv.wait(lock);
			else
				b.device_cv.wait_for(lock, std::chrono::milliseconds(100));
			if (b.stopping.load())
				break;
			capture_name_ = b.capture_name;
			playback_name_ = b.playback_name;
			generation_ = b.device_generation.load();
		}
		tone_housekeeping();
		wc_ = b.source_count.load() > 0;
		wr_ = b.player_count.load() > 0 || b.active_tones.load() > 0;

		if (b.failed.load()) {
			if (route_) {
				withdraw();
				free_route(route_);
				route_ = nullptr;
			}
			tone_retire_all(ROVUZO_TONE_FAILED, ROVUZO_TONE_REASON_BRIDGE_FAILED);
			report_route_state(ROVUZO_BRIDGE_ROUTE_FAILED, ROVUZO_BRIDGE_REASON_BRIDGE_FAILED);
			close_outage(wc_);
			continue;
		}
		if (!wc_ && !wr_) {
			rs_.reset();
			rs_.valid = false;
			const uint64_t now = now_ns();
			if (!idle_stamp_)
				idle_stamp_ = now;
			if (route_) {
				report_route_state(ROVUZO_BRIDGE_ROUTE_STANDBY, 0);
				// Capture stops as soon as nobody uses it; only the output is kept. If the last
				// player leaves at 10.0 s, the route goes on the first pass after 11.5 s, and a
				// player that comes before then finds the output still open.
				if (route_->capture.open()) {
					if (!close_side(route_, route_->capture))
						continue;
					republish(route_);
				}
				if (!route_->render.open() || now - idle_stamp_ > kIdleKeepNs) {
					withdraw();
					free_route(route_);
					route_ = nullptr;
					report_route_state(ROVUZO_BRIDGE_ROUTE_IDLE, 0);
				}
			} else {
				report_route_state(ROVUZO_BRIDGE_ROUTE_IDLE, 0);
			}
			continue;
		}
		idle_stamp_ = 0;
		if (!rs_.valid || rs_.generation != generation_ || rs_.want_capture != wc_ || rs_.want_render != wr_) {
			rs_.reset();
			rs_.valid = true;
			rs_.generation = generation_;
			rs_.want_capture = wc_;
			rs_.want_render = wr_;
			// Bluetooth devices get slower, longer retries.
			DeviceInfo d;
			rs_.slow = false;
			if (wc_ && resolve(capture_name_, StreamDirection::record, &d) == 0)
				rs_.slow = d.transport == kBluetooth;
			else if (wr_ && resolve(playback_name_, StreamDirection::playback, &d) == 0)
				rs_.slow = d.transport == kBluetooth;
		}
		if (!route_)
			open_route();
		else
			reconfigure();
	}
	// Leaving: withdraw and close the route.
	if (route_) {
		// The route is this thread's own, so it is closed here, before the thread is joined and
		// the backend released.
		withdraw();
		free_route(route_);
		route_ = nullptr;
	}
}

} // namespace

void device_thread_main()
{
	pthread_setname_np(pthread_self(), "audio device");
	DeviceThread t;
	t.run();
}

std::shared_ptr<platform::AudioStreamBackend> default_backend()
{
	// One connection for the life of the process.
	static std::shared_ptr<platform::AudioStreamBackend> pulse = platform::makePulseAudioStreamBackend("Rovuzo");
	return pulse;
}

} // namespace rovuzo::bridge
