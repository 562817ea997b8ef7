// The audio bridge's shared state: one process-wide object used by the
// registration calls (SIP thread), the device thread, the media pump and the
// stream callbacks.
#pragma once

#include "bridge_units.h"

#include <shim/audio_bridge.h>
#include <shim/audio_capture_converter.h>

#include <base/auframe.h>
#include <rovuzo/platform/audio_stream.h>
#include <uacore/mediareg.h>

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo::bridge {

constexpr uint32_t kFrame = 480;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kFramesPerSecond = kRate / kFrame;
constexpr uint32_t kRingSamples = 16384;
static_assert((kRingSamples & (kRingSamples - 1)) == 0, "ring indices wrap by masking");
constexpr uint32_t kSlots = 8;
constexpr uint32_t kMaxSlice = 8192; // frames handled per callback step
constexpr uint64_t kFrameNs = 10000000;

// The bridge's clock: CLOCK_MONOTONIC in ns, or the clock a test set.
uint64_t now_ns();
// Tests only: the bridge reads `clock` instead (null: CLOCK_MONOTONIC
// again). Set while no bridge is registered.
void set_clock_for_tests(uint64_t (*clock)());

// Sample timeline of one device: the clock time of each callback's first
// frame, at the device's real rate as learnt from the callback times. The
// callbacks of a device whose clock runs slow or fast against ours thus get
// times that show it, smoothly, so the pump can stretch or squeeze it away.
// A callback can come late but never early, so the timeline follows the
// earliest of the last few calls through a critically damped loop (a phase
// and a rate term, time constant 2 s): a late call alone changes nothing.
// Times always increase by more than the previous call's frames less one
// output sample, so ring timestamps never go back; a device more than that
// fast over the last second's calls (1875 ppm for 10 ms calls) is not
// followed, and a timeline far ahead of the clock comes back at that pace.
// A buffer handed over in pieces keeps to the device's times. After 25 calls in a row more than
// 20 ms behind the clock (a stall, lost frames) the timeline jumps to the
// clock, keeping the rate it learnt.
class SampleTimeline {
public:
	// `clock_ns`: when this call's first frame was taken or is asked for,
	// as the callback sees it; `frames` at `rate` Hz. Returns the time of
	// the call's first frame.
	uint64_t stamp(uint64_t clock_ns, uint32_t frames, uint32_t rate);
	// The learnt rate: clock ns per device ns, less 1 (positive: the
	// device runs slow).
	double skew() const { return skew_; }
	// Jumps to the clock after frames were lost.
	uint32_t restarts() const { return restarts_; }

private:
	static constexpr uint32_t kRecent = 4;
	double next_ = 0;  // where the next call's first frame falls; 0 before the first call
	double floor_ = 0; // the least time the next call may get
	double skew_ = 0;
	double least_ = 0, span_ = 0; // the recent calls' least advance and length (ns), decaying
	double recent_[kRecent] = {}; // the last calls' distances to the clock
	uint32_t calls_ = 0;          // calls since the (re)start
	uint32_t stray_ = 0;          // calls in a row far behind the clock
	uint32_t restarts_ = 0;
};

// ---- sample ring: one writer (a callback), one reader (the pump)

struct Ring {
	struct Record {
		uint64_t ts;   // ns, 0 unknown
		uint64_t unit; // producing unit id
	};
	int16_t samples[kRingSamples];
	Record records[kRingSamples];
	std::atomic<uint64_t> read_index{0};
	std::atomic<uint64_t> write_index{0};
	uint64_t last_ts = 0;
	// The write index the waiting pump needs before it can go on (0: it
	// needs none): a write that reaches it wakes the pump, others do not.
	std::atomic<uint64_t> wake_at{0};

	enum { kOk = 0, kShort = 1, kOtherUnit = 2, kBadTimestamp = 3, kMissing = 4 };

	uint64_t fill() const
	{
		return write_index.load(std::memory_order_acquire) - read_index.load(std::memory_order_acquire);
	}
	// False when refused; *non_monotonic when t0 had to be moved past the
	// last timestamp.
	bool write(const int16_t *in, uint32_t n, uint64_t t0, uint64_t unit, bool *non_monotonic);
	bool peek(Record *r) const;
	int read(int16_t *out, uint32_t n, uint64_t unit, uint64_t *first_ts, uint64_t *last_ts);
	uint64_t drop(uint64_t unit);
	void reset();
	// The writer, after a write: signals the pump when it waits for this.
	void wrote();
	// The pump, before it waits: asks to be woken once `fill` samples are
	// there (at least one more than now). False when they already are.
	bool want(uint64_t fill);
};

// ---- stack-facing objects

struct bridge_source;
struct CaptureJob {
	bridge_source *src;
	ausrc_error_h *errh;
	void *arg;
	std::atomic<bool> cancelled{false};
};

struct bridge_source {
	std::atomic<uint8_t> active{0};
	std::atomic<int32_t> users{0};
	std::atomic<uint8_t> notified{0};
	std::atomic<CaptureJob *> pending{nullptr};
	ausrc_read_h *rh = nullptr;
	ausrc_error_h *errh = nullptr;
	void *arg = nullptr;
	ausrc_prm prm{};
	int16_t frame[kFrame];
	uint64_t samples = 0;
};

struct bridge_player {
	std::atomic<uint8_t> active{0};
	std::atomic<int32_t> users{0};
	auplay_write_h *wh = nullptr;
	void *arg = nullptr;
	auplay_prm prm{};
	int16_t *ring = nullptr;                           // kRingSamples
	static constexpr uint32_t capacity = kRingSamples; // a power of two: indices wrap by masking
	std::atomic<uint64_t> read_index{0};
	std::atomic<uint64_t> write_index{0};
	int16_t frame[kFrame];
	uint64_t samples = 0;
};

// ---- route (owned by the device thread)

enum : uint32_t { kCapture = 1, kRender = 2 };

struct Side {
	std::unique_ptr<platform::AudioStream> stream;
	std::string device; // server name, "" for the default device
	uint32_t kind = 0;
	uint64_t unit_id = 0;
	UnitHandle handle;
	bool registered = false;
	uint32_t client_rate = 0;
	uint32_t client_channels = 0;
	uint32_t transport = 0;
	uint32_t nominal_rate = 0;
	uint64_t start_ns = 0;
	std::atomic<bool> first_seen{false};
	// capture storage
	rovuzo_audio_capture_converter converter{};
	std::vector<int16_t> converted;
	// render storage
	std::vector<int32_t> mix;
	// callback gap statistics and the sample timeline (only the side's
	// callback touches them)
	uint64_t last_time_ns = 0;
	uint32_t last_frames = 0;
	SampleTimeline timeline;
	bool open() const { return stream != nullptr; }
};

struct Route {
	uint64_t id = 0;
	uint64_t generation = 0;
	Side capture;
	Side render;
	bool failed = false;
	uint64_t static_latency_ns = 0;
	std::atomic<float> limiter_gain{1.0f};
	Route()
	{
		capture.kind = kCapture;
		render.kind = kRender;
	}
};

// ---- statistics

enum Counter : uint32_t {
	C_RENDER_CALLS,
	C_CAPTURE_CALLS,
	C_RENDERED_FRAMES,
	C_CONVERTED_FRAMES,
	C_UNDERRUN_FRAMES,
	C_UNDERRUN_CALLS,
	C_SHORT_PLAYER_READS,
	C_PLAYER_OVERFLOWS,
	C_RENDER_REF_WRITE_FAILURES,
	C_LIMITED_CALLS,
	C_ATTENUATED_FRAMES,
	C_CLIPPED_SAMPLES,
	C_PEAK_MIX,
	C_CAPTURE_RING_FAILURES,
	C_EMPTY_CONVERSIONS,
	C_RENDER_GAPS,
	C_CAPTURE_GAPS,
	C_HAL_FAILURES,
	C_RENDER_SIDE_FAILURES,
	C_CAPTURE_SIDE_FAILURES,
	C_ROUTE_FAILURES,
	C_MIN_RENDER_FRAMES,
	C_MAX_RENDER_FRAMES,
	C_MIN_CAPTURE_FRAMES,
	C_MAX_CAPTURE_FRAMES,
	C_RENDER_INTERVAL_SUM,
	C_RENDER_INTERVAL_MAX,
	C_CAPTURE_INTERVAL_SUM,
	C_CAPTURE_INTERVAL_MAX,
	C_COMPENSATED_FRAMES,
	C_COMPENSATED_INPUT,
	C_COMPENSATED_OUTPUT,
	C_EXTRA_SAMPLES,
	C_STRETCHED,
	C_SQUEEZED,
	C_DELAY_UPDATES,
	C_TIMESTAMP_DELAY_UPDATES,
	C_OVER_LIMIT_DELAYS,
	C_RESYNCS,
	C_CAPTURE_DROPPED,
	C_RENDER_DROPPED,
	C_HEAD_MISMATCHES,
	C_CAPTURE_TS_FAULTS,
	C_RENDER_TS_FAULTS,
	C_TONES_FAILED_WAITING,
	C_PUMP_SIGNALS,
	C_PUMP_SIGNAL_FAILURES,
	C_LATE_WAKEUPS,
	C_RENDER_INTERVALS,
	C_CAPTURE_INTERVALS,
	C_OPEN_ATTEMPTS,
	C_EXHAUSTED_ROUTES,
	C_CAPTURE_MISSING,
	C_RENDER_MISSING,
	C_CAPTURE_NOTIFICATIONS,
	C_NOTIFICATION_QUEUE_FAILURES,
	C_COUNT
};

struct Timing {
	std::atomic<uint64_t> seq{0};
	std::atomic<uint64_t> sum{0};
	std::atomic<uint64_t> count{0};
	std::atomic<uint64_t> max{0};
	void add(uint64_t ns);
	void read(rovuzo_audio_bridge_timing *out) const;
	void reset();
};

enum TimingGroup : uint32_t {
	T_RENDER_CALLBACK,
	T_CAPTURE_CALLBACK,
	T_OPEN,
	T_START,
	T_CAPTURE_FIRST,
	T_RENDER_FIRST,
	T_OUTAGE,
	T_COUNT
};

// ---- the bridge

struct Bridge {
	// flags and identities
	std::atomic<uint8_t> registered{0};
	std::atomic<uint8_t> failed{0};
	std::atomic<uint8_t> stopping{0};
	std::atomic<uint32_t> player_count{0};
	std::atomic<uint32_t> source_count{0};
	std::atomic<uint8_t> route_published{0};
	std::atomic<uint8_t> route_running{0};
	std::atomic<uint8_t> duplex{0};
	std::atomic<uint8_t> render_ready{0};
	std::atomic<uint64_t> device_generation{1};
	std::atomic<uint64_t> next_id{1};
	std::atomic<uint64_t> last_report{0};
	std::atomic<uint64_t> open_failure{0}; // stage << 32 | uint32 status
	std::atomic<uint32_t> active_tones{0}; // kept by the tone bus

	// locks, in nesting order: bridge → device → registry → tone bus
	std::mutex bridge_mutex;
	std::mutex device_mutex;
	std::condition_variable device_cv;
	std::mutex registry_mutex;
	std::mutex tone_mutex;

	// device selection (device mutex)
	std::string capture_name = "default";
	std::string playback_name = "default";

	// attachment tables behind the registry gate
	std::atomic<bridge_source *> sources[kSlots] = {};
	std::atomic<bridge_player *> players[kSlots] = {};
	std::atomic<uint64_t> registry_gate{kGateClosed};

	// handlers
	std::mutex route_handler_mutex;
	std::condition_variable route_handler_cv;
	rovuzo_audio_bridge_route_state_fn route_handler = nullptr;
	void *route_handler_arg = nullptr;
	int route_handler_calls = 0;
	std::mutex tone_handler_mutex;
	std::condition_variable tone_handler_cv;
	rovuzo_audio_bridge_tone_delivery_fn tone_handler = nullptr;
	void *tone_handler_arg = nullptr;
	int tone_handler_calls = 0;

	// registrations with the core
	struct ausrc *ausrc = nullptr;
	struct auplay *auplay = nullptr;

	// rings and pump
	std::unique_ptr<Ring> capture_ring;
	std::unique_ptr<Ring> render_ring;
	sem_t pump_sem;
	bool pump_sem_ready = false;
	// Tests: a pass of the pump thread that began after the ask reached N
	// and found nothing due stores N in `pump_quiet`.
	std::atomic<uint64_t> pump_quiet_ask{0};
	std::atomic<uint64_t> pump_quiet{0};
	std::thread device_thread;
	std::thread pump_thread;

	// devices
	std::shared_ptr<platform::AudioStreamBackend> backend;
	bool watching = false;
	UnitRegistry units;

	// published route facts (sequence word)
	std::atomic<uint64_t> facts_seq{0};
	std::atomic<Route *> route{nullptr};
	std::atomic<uint64_t> route_id{0};
	std::atomic<uint64_t> route_generation{0};
	std::atomic<uint64_t> capture_unit{0};
	std::atomic<uint64_t> render_unit{0};
	std::atomic<uint64_t> static_latency_ns{0};
	std::atomic<uint32_t> capture_transport{0};
	std::atomic<uint32_t> render_transport{0};
	std::atomic<uint32_t> capture_rate{0};
	std::atomic<uint32_t> render_rate{0};
	std::atomic<uint32_t> expected_render_frames{0};

	// marks shared by the callbacks and the pump
	std::atomic<uint64_t> render_clock{0};
	std::atomic<uint64_t> capture_clock{0};
	std::atomic<uint64_t> capture_unit_seen{0};
	std::atomic<uint64_t> render_unit_seen{0};
	std::atomic<uint64_t> capture_unit_failed{0};
	std::atomic<uint64_t> render_unit_failed{0};

	// statistics
	std::atomic<uint64_t> counters[C_COUNT] = {};
	Timing timings[T_COUNT];
	std::atomic<int64_t> drift_estimate_ns{0};
	std::atomic<uint32_t> measured_delay_ms{0};

	void count(Counter c, uint64_t n = 1) { counters[c].fetch_add(n, std::memory_order_relaxed); }
	void raise(Counter c, uint64_t v)
	{
		uint64_t cur = counters[c].load(std::memory_order_relaxed);
		while (v > cur && !counters[c].compare_exchange_weak(cur, v, std::memory_order_relaxed))
			;
	}
	void lower_nonzero(Counter c, uint64_t v)
	{
		uint64_t cur = counters[c].load(std::memory_order_relaxed);
		while ((cur == 0 || v < cur) && !counters[c].compare_exchange_weak(cur, v, std::memory_order_relaxed))
			;
	}
};

Bridge &bridge();

// bridge.cpp
void report_route_state(int32_t state, int32_t reason);
void latch_failure(); // sets the latch, withdraws publication, reports 4/6
void wake_device_thread();
void signal_pump();
void notify_capture_unavailable();
void record_open_failure(uint32_t stage, int32_t status);
bridge_source *acquire_source(uint32_t slot);
bridge_player *acquire_player(uint32_t slot);
void release_source(bridge_source *s);
void release_player(bridge_player *p);
// Raises the device generation; false (and the failure latched) when it is
// exhausted.
bool raise_device_generation();

// bridge_device.cpp
void device_thread_main();
// The stream backend used by registration; a test installs a fake one.
std::shared_ptr<platform::AudioStreamBackend> default_backend();

// bridge_pump.cpp
void pump_thread_main();
// The pump outside its thread (benchmarks): one pass processes at most one
// due frame and is true when it did.
class Pump;
Pump *pump_new();
void pump_free(Pump *p);
bool pump_step(Pump *p);
void render_callback(UnitHandle h, int16_t *out, uint32_t frames);
void capture_callback(UnitHandle h, const int16_t *in, uint32_t frames);
void stream_failed(uint64_t unit, uint32_t kind, int error);

// bridge_stats.cpp
void reset_statistics();
void facts_begin();
void facts_end();

// ---- tone bus (tone_bus.cpp)

constexpr uint32_t kToneSlots = 5;
constexpr uint32_t kToneMaxSamples = 720000;
constexpr uint32_t kNoBuffer = UINT32_MAX;

struct ToneBuffer {
	std::atomic<uint64_t> gate{0}; // top bit closed for writing, low bits mixers inside
	std::atomic<uint32_t> count{0};
	std::atomic<uint8_t> loop{0};
	std::atomic<uint8_t> started{0};
	std::atomic<uint64_t> handle{0};
	std::atomic<uint32_t> read_pos{0};
	std::vector<int16_t> samples; // resized only while the gate is closed and drained
};

struct ToneSlot {
	std::atomic<uint32_t> active{kNoBuffer};
	std::atomic<uint64_t> started_mark{0};
	std::atomic<uint64_t> finished_mark{0};
	std::atomic<uint32_t> next{0};
	ToneBuffer buffers[2];
};

struct ToneBus {
	ToneSlot slots[kToneSlots];
	std::atomic<uint64_t> handles{0};  // last handle given; never reset
	std::atomic<uint64_t> accepted{0}; // accepted plays
	std::atomic<uint64_t> repairs{0};  // active-count underflows repaired
};

ToneBus &tone_bus();

// Pending-tone watch of the device thread.
struct ToneWatch {
	bool running = false;
	uint64_t start_ns = 0;
	uint64_t accepted = 0;
	uint32_t reason = 0;
};

// Registration: every slot empty, no active tone (no reports).
void tone_reset();
// Render callback: adds every active tone to `mix`; returns the samples
// added by the best-covered slot.
uint32_t tone_mix(int32_t *mix, uint32_t frames);
// Device thread, every pass: reports tones that started or finished.
void tone_housekeeping();
// Ends every tone with the state and reason and delivers the reports.
void tone_retire_all(uint32_t state, uint32_t reason);
// Device thread, after an attempt that did not give a running route.
// `final`: nothing more will be tried; `reason`: the tone failure reason of
// the attempt; `only_tones`: no source or player wants the route.
void tone_watch(ToneWatch &w, bool final, uint32_t reason, bool only_tones);

} // namespace rovuzo::bridge
