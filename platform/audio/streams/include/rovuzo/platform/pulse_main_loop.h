// Starting a PulseAudio threaded main loop, shared by the device provider and
// the stream backend.
#pragma once

#include <pulse/pulseaudio.h>

namespace rovuzo::platform {

// A started threaded main loop whose thread is named `threadName`, or null
// when it cannot be made or started (nothing is left behind).
inline pa_threaded_mainloop *startPulseMainLoop(const char *threadName)
{
	pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
	if (!loop)
		return nullptr;
	pa_threaded_mainloop_set_name(loop, threadName);
	if (pa_threaded_mainloop_start(loop) < 0) {
		pa_threaded_mainloop_free(loop);
		return nullptr;
	}
	return loop;
}

} // namespace rovuzo::platform
