/*
 * Paces an audio transmit thread so that it sends one packet per packet time. The thread loops
 * over audio_tx_pacer_wait_locked, sends when told to, and calls audio_tx_pacer_advance_locked to
 * move the deadline on. Functions ending in _locked share the pacer's state and condition
 * variable, so the caller holds the mutex that is passed to the wait. Shutdown takes two steps: a
 * stop request wakes the thread, and audio_tx_pacer_joined_locked clears the state once it has
 * ended. If a wait fails, the pacer enters a fallback mode in which it no longer blocks.
 */
#include <uacore/audio.h>

#include <base/errnum.h>
#include <base/tmr.h>

#include <cerrno>
#include <cstring>
#include <time.h>

namespace {

// Records the failure and switches to fallback, which lasts until the next start or stop. A zero
// code is replaced so that a failure always carries an error.
void fail(struct audio_tx_pacer *p, struct audio_tx_wait_failure *out, uint32_t stage, int code)
{
	if (!code)
		code = RV_EIO;
	p->last_stage = stage;
	p->last_code = code;
	++p->wait_failures;
	p->fallback = 1;
	if (out) {
		out->stage = stage;
		out->code = code;
	}
}

} // namespace

int audio_tx_pacer_init(struct audio_tx_pacer *p)
{
	if (!p)
		return RV_EINVAL;
	// This also wipes the clock handler, so audio_tx_pacer_set_clock has to come after init.
	std::memset(p, 0, sizeof(*p));
	pthread_condattr_t attr;
	if (pthread_condattr_init(&attr))
		return RV_ENOMEM;
	// Deadlines are monotonic: a wall-clock step must not move them.
	(void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	const int err = pthread_cond_init(&p->cond, &attr);
	pthread_condattr_destroy(&attr);
	if (err)
		return RV_ENOMEM;
	p->initialised = 1;
	return 0;
}

void audio_tx_pacer_close(struct audio_tx_pacer *p)
{
	if (!p || !p->initialised)
		return;
	pthread_cond_destroy(&p->cond);
	p->initialised = 0;
}

void audio_tx_pacer_set_clock(struct audio_tx_pacer *p, audio_tx_clock_h *clock, void *arg)
{
	if (!p)
		return;
	p->clock = clock;
	p->clock_arg = arg;
}

uint64_t audio_tx_pacer_now(const struct audio_tx_pacer *p)
{
	return p && p->clock ? p->clock(p->clock_arg) : tmr_jiffies();
}

// Returns 1 only if this call started the pacer. source_ready is left as it is, so a ready frame
// reported before the start still counts.
int audio_tx_pacer_start_locked(struct audio_tx_pacer *p)
{
	if (!p || !p->initialised || p->running)
		return 0;
	p->fallback = 0;
	p->wait_failures = 0;
	p->last_stage = 0;
	p->last_code = 0;
	p->deadline = 0;
	p->running = 1;
	p->stopping = 0;
	pthread_cond_broadcast(&p->cond);
	return 1;
}

int audio_tx_pacer_stop_locked(struct audio_tx_pacer *p)
{
	if (!p || !p->initialised || !p->running || p->stopping)
		return 0;
	// running stays set until the thread is joined, which keeps a new start from succeeding while
	// the old thread may still be around.
	p->stopping = 1;
	p->source_ready = 0;
	p->deadline = 0;
	p->fallback = 0;
	pthread_cond_broadcast(&p->cond);
	return 1;
}

void audio_tx_pacer_joined_locked(struct audio_tx_pacer *p)
{
	if (!p || !p->initialised || !p->stopping)
		return;
	p->deadline = 0;
	p->running = 0;
	p->stopping = 0;
	p->source_ready = 0;
	p->fallback = 0;
}

void audio_tx_pacer_source_frame_locked(struct audio_tx_pacer *p, bool ready)
{
	if (!p || !p->initialised)
		return;
	// The transmit thread waits for frames only until the first ready one;
	// from then on it waits for its deadline, and a frame would only wake
	// it early to wait again.
	if (!ready || p->source_ready)
		return;
	p->source_ready = 1;
	pthread_cond_signal(&p->cond);
}

void audio_tx_pacer_wake_locked(struct audio_tx_pacer *p)
{
	if (p && p->initialised)
		pthread_cond_broadcast(&p->cond);
}

bool audio_tx_pacer_running_locked(const struct audio_tx_pacer *p)
{
	return p && p->initialised && p->running;
}

bool audio_tx_pacer_stopping_locked(const struct audio_tx_pacer *p)
{
	return p && p->initialised && p->stopping;
}

// Blocks until a packet is due or a stop is requested. A send result leaves the deadline
// unchanged, so without an advance the next call says send again at once.
int audio_tx_pacer_wait_locked(struct audio_tx_pacer *p, mtx_t *mtx, struct audio_tx_wait_failure *out)
{
	if (out)
		*out = {};
	if (!p || !mtx || !p->initialised) {
		if (out)
			out->code = RV_EINVAL;
		return AUDIO_TX_WAIT_FAILED;
	}
	if (!p->running)
		return AUDIO_TX_WAIT_STOP;
	for (;;) {
		if (p->stopping)
			return AUDIO_TX_WAIT_STOP;
		const uint64_t now = audio_tx_pacer_now(p);
		// Fallback answers immediately, so the caller has to put its own delay between calls.
		if (p->fallback) {
			if (!p->source_ready)
				return AUDIO_TX_WAIT_NOT_YET;
			if (!p->deadline) {
				p->deadline = now;
				return AUDIO_TX_WAIT_SEND_FALLBACK;
			}
			return now >= p->deadline ? AUDIO_TX_WAIT_SEND_FALLBACK : AUDIO_TX_WAIT_NOT_YET;
		}
		if (!p->source_ready) {
			p->deadline = 0;
			const int err = pthread_cond_wait(&p->cond, mtx);
			if (err) {
				fail(p, out, AUDIO_TX_STAGE_WAIT, err);
				return AUDIO_TX_WAIT_FAILED;
			}
		} else {
			if (!p->deadline) {
				// Zero means no deadline yet: the first packet goes out at once and anchors the
				// schedule.
				p->deadline = now;
				return AUDIO_TX_WAIT_SEND;
			}
			if (now >= p->deadline)
				return AUDIO_TX_WAIT_SEND;
			uint64_t rem = p->deadline - now;
			// A clock that stepped backwards: never wait longer than one
			// packet time.
			if (p->ptime && rem > p->ptime) {
				p->deadline = now + p->ptime;
				rem = p->ptime;
			}
			struct timespec ts;
			if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
				fail(p, out, AUDIO_TX_STAGE_TIMESPEC, errno);
				return AUDIO_TX_WAIT_FAILED;
			}
			// Only the remaining time is added to the monotonic clock, as the pacer's own clock
			// may have another origin. With 1250 ms left and tv_nsec at 900000000, ns is
			// 1150000000, which adds two seconds in all and leaves 150000000.
			const uint64_t ns = (uint64_t)ts.tv_nsec + (rem % 1000u) * 1000000u;
			ts.tv_sec += (time_t)(rem / 1000u) + (time_t)(ns / 1000000000u);
			ts.tv_nsec = (long)(ns % 1000000000u);
			const int err = pthread_cond_timedwait(&p->cond, mtx, &ts);
			// A timeout or an early wake-up is no error; the loop checks the state and the clock
			// again.
			if (err && err != ETIMEDOUT) {
				fail(p, out, AUDIO_TX_STAGE_TIMEDWAIT, err);
				return AUDIO_TX_WAIT_FAILED;
			}
		}
		if (!p->running)
			return AUDIO_TX_WAIT_STOP;
	}
}

void audio_tx_pacer_advance_locked(struct audio_tx_pacer *p, uint32_t ptime, uint64_t now)
{
	if (!p || !p->initialised || !p->running || p->stopping || !ptime || !p->source_ready)
		return;
	p->ptime = ptime;
	// Counting from the old deadline and not from now keeps small delays from adding up: deadline
	// 1000, packet time 20 and now 1005 give 1020.
	const uint64_t base = p->deadline ? p->deadline : now;
	uint64_t next = base + ptime;
	if (next < base)
		next = now;
	if (next > now) {
		p->deadline = next;
	} else {
		// Too late for the next slot, so the schedule restarts from now and missed slots are not
		// sent in a burst: at 1030 the deadline becomes 1050, not 1020.
		const uint64_t d = now + ptime;
		p->deadline = d < now ? UINT64_MAX : d;
	}
}

const char *audio_tx_pacer_error_stage_name(uint32_t stage)
{
	switch (stage) {
	case AUDIO_TX_STAGE_TIMESPEC:
		return "timespec";
	case AUDIO_TX_STAGE_WAIT:
		return "condition-wait";
	case AUDIO_TX_STAGE_TIMEDWAIT:
		return "condition-timedwait";
	default:
		return "none";
	}
}
