/*
 * Finds out whether recording is refused by trying it: it connects to the PulseAudio server, opens
 * a record stream on the default source and looks at the error left behind. Only PA_ERR_ACCESS
 * counts as denied; a timeout, an absent server or another failure counts as authorized. One
 * deadline covers both the wait for the connection and the wait for the stream, and a connection
 * that gets ready or runs out of time updates the process-wide silence mark.
 */
#include <rovuzo/platform/microphone_access.h>
#include <rovuzo/platform/pulse_server_silence.h>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <memory>

namespace rovuzo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Must outlive the context and the stream, whose teardown still uses the loop's API; the probe
// declares it before them, so it is destroyed last.
struct Loop {
	pa_mainloop *loop = pa_mainloop_new();
	~Loop()
	{
		if (loop)
			pa_mainloop_free(loop);
	}
	// Runs the loop until `done` holds or the deadline passes.
	template <typename Done>
	bool runUntil(Done done, Clock::time_point deadline)
	{
		while (!done()) {
			const auto left =
				std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
			if (left.count() <= 0)
				return false;
			// The time left is the poll's timeout, so a quiet server cannot hold the poll past the
			// deadline.
			if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
				pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
				return false;
		}
		return true;
	}
};

struct ContextDeleter {
	void operator()(pa_context *c) const
	{
		pa_context_disconnect(c);
		pa_context_unref(c);
	}
};

struct StreamDeleter {
	void operator()(pa_stream *s) const
	{
		pa_stream_disconnect(s);
		pa_stream_unref(s);
	}
};

} // namespace

int probeMicrophoneAuthorization(const MicrophoneProbeOptions &options)
{
	// A server already found silent costs no full wait again.
	const auto deadline = Clock::now() + pulseServerWait(options.timeout);
	Loop loop;
	if (!loop.loop)
		return kMicrophoneAccessAuthorized;
	std::unique_ptr<pa_context, ContextDeleter> context(
		pa_context_new(pa_mainloop_get_api(loop.loop), "Rovuzo microphone check"));
	if (!context)
		return kMicrophoneAccessAuthorized;
	if (pa_context_connect(context.get(), options.server.empty() ? nullptr : options.server.c_str(),
		    PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
		return pa_context_errno(context.get()) == PA_ERR_ACCESS ? kMicrophoneAccessDenied
									: kMicrophoneAccessAuthorized;
	const auto settled = [&] {
		const auto s = pa_context_get_state(context.get());
		// Failed and terminated states end the wait too, so a refusal is seen at once and not at
		// the deadline.
		return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
	};
	if (!loop.runUntil(settled, deadline)) {
		// The server has not answered: the other clients of the process
		// need not wait for it in full either.
		markPulseServerSilent(true);
		return kMicrophoneAccessAuthorized;
	}
	if (pa_context_get_state(context.get()) != PA_CONTEXT_READY)
		return pa_context_errno(context.get()) == PA_ERR_ACCESS ? kMicrophoneAccessDenied
									: kMicrophoneAccessAuthorized;
	markPulseServerSilent(false);

	const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
	std::unique_ptr<pa_stream, StreamDeleter> stream(
		pa_stream_new(context.get(), "microphone check", &spec, nullptr));
	if (!stream)
		return kMicrophoneAccessAuthorized;
	// Corked: the server has to accept the stream, but no audio flows.
	if (pa_stream_connect_record(stream.get(), nullptr, nullptr, PA_STREAM_START_CORKED) < 0)
		return pa_context_errno(context.get()) == PA_ERR_ACCESS ? kMicrophoneAccessDenied
									: kMicrophoneAccessAuthorized;
	const auto streamSettled = [&] {
		const auto s = pa_stream_get_state(stream.get());
		return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
	};
	if (!loop.runUntil(streamSettled, deadline))
		return kMicrophoneAccessAuthorized;
	if (pa_stream_get_state(stream.get()) != PA_STREAM_READY && pa_context_errno(context.get()) == PA_ERR_ACCESS)
		return kMicrophoneAccessDenied;
	return kMicrophoneAccessAuthorized;
}

} // namespace rovuzo::platform
