// Waiting on a PulseAudio threaded main loop for the server, shared by the
// device provider and the stream backend.
//
// A wait ticks every `kPulseWaitTick`; a tick that comes more than
// `kPulseLateTick` late was held up by a starved loop (or waiter), not by the
// server, and its lateness is given back to the deadline, up to
// `kPulseMostGivenBack` in all for one deadline. A call's steps share one
// deadline.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace rovuzo::platform {

inline constexpr std::chrono::milliseconds kPulseWaitTick{100};
inline constexpr std::chrono::milliseconds kPulseLateTick{20};
inline constexpr std::chrono::milliseconds kPulseMostGivenBack{3000};

struct PulseDeadline {
	using Clock = std::chrono::steady_clock;

	explicit PulseDeadline(Clock::time_point at) : at(at) {}

	bool passed(Clock::time_point now = Clock::now()) const { return now >= at; }

	// A tick due at `due` came at `came`.
	void tick(Clock::time_point due, Clock::time_point came)
	{
		const Clock::duration late = came - due;
		if (late <= kPulseLateTick)
			return;
		const Clock::duration back = std::min(late, Clock::duration(kPulseMostGivenBack) - given_back);
		at += back;
		given_back += back;
	}

	Clock::time_point at;
	Clock::duration given_back{0};
};

// Waits, with the loop's lock held and off its thread, until `done` or the
// deadline; false when the deadline came first.
template <typename Done>
bool pulseWaitUntil(pa_threaded_mainloop *loop, PulseDeadline &until, Done &&done)
{
	using Clock = PulseDeadline::Clock;
	if (done())
		return true;
	struct Timer {
		pa_threaded_mainloop *loop;
		bool fired = false;
	} timer{loop};
	pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
	pa_time_event *event = nullptr;
	bool ok = false;
	for (;;) {
		const Clock::time_point now = Clock::now();
		if (until.passed(now))
			break;
		const auto step = std::chrono::duration_cast<std::chrono::microseconds>(
			std::min(until.at - now, Clock::duration(kPulseWaitTick)));
		const Clock::time_point due = now + step;
		timeval when{};
		pa_gettimeofday(&when);
		pa_timeval_add(&when, pa_usec_t(std::max<std::chrono::microseconds::rep>(step.count(), 0)));
		timer.fired = false;
		if (event) {
			api->time_restart(event, &when);
		} else {
			event = api->time_new(
				api, &when,
				[](pa_mainloop_api *, pa_time_event *, const timeval *, void *arg) {
					auto *t = static_cast<Timer *>(arg);
					t->fired = true;
					pa_threaded_mainloop_signal(t->loop, 0);
				},
				&timer);
			if (!event)
				return false;
		}
		while (!(ok = done()) && !timer.fired)
			pa_threaded_mainloop_wait(loop);
		if (ok)
			break;
		until.tick(due, Clock::now());
	}
	if (event)
		api->time_free(event);
	return ok;
}

} // namespace rovuzo::platform
