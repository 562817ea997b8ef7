// libpulse and the libraries under it (sound-file codecs among them) are
// loaded on the first call into the sound server, not with the program: every
// libpulse function this program calls is defined here and forwards to the
// library's own, looked up once.
#include <rovuzo/platform/shared_library.h>

#include <pulse/pulseaudio.h>

namespace {

// The static is built by the first call, and a thread arriving meanwhile waits for it, so the
// forwarders need no set-up call. They all share this one handle.
rovuzo::platform::SharedLibrary &pulse()
{
	// The name carries the library's ABI number, which has to match the headers the signatures
	// below come from.
	static rovuzo::platform::SharedLibrary lib("libpulse.so.0");
	return lib;
}

} // namespace

// The library's function `fn`; the process stops with a message when it is
// missing.
#define PULSE(fn) ROVUZO_LIBRARY_FUNCTION(pulse(), fn, require)

// The same, null when missing: for the calls that create a main loop, whose
// null result every caller already takes as "no sound server".
#define PULSE_OPTIONAL(fn) ROVUZO_LIBRARY_FUNCTION(pulse(), fn, find)

extern "C" {

// C linkage and the header's exact parameter list let callers use pulseaudio.h as usual and link
// to this definition. A result of 0 means only that connecting has begun; the outcome shows in the
// context's state.
int pa_context_connect(pa_context *c, const char *server, pa_context_flags_t flags, const pa_spawn_api *api)
{
	// Without the macro, the same name would call this very function again and never reach the
	// library.
	return PULSE(pa_context_connect)(c, server, flags, api);
}

// Ends the connection but keeps the caller's reference, which pa_context_unref gives back.
void pa_context_disconnect(pa_context *c)
{
	PULSE(pa_context_disconnect)(c);
}

int pa_context_errno(const pa_context *c)
{
	return PULSE(pa_context_errno)(c);
}

// The answer comes later, through cb from the main loop, so userdata must live until then or until
// the operation is cancelled. The caller owns the returned operation and releases it with
// pa_operation_unref; null means the request was not sent.
pa_operation *pa_context_get_server_info(pa_context *c, pa_server_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_server_info)(c, cb, userdata);
}

pa_operation *pa_context_get_sink_info_by_index(pa_context *c, uint32_t idx, pa_sink_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_sink_info_by_index)(c, idx, cb, userdata);
}

// Even for one name the callback works as for a list: an entry comes with eol 0, then a closing
// call with eol positive, or negative on an error such as an unknown name. The entry is valid only
// during its call.
pa_operation *pa_context_get_sink_info_by_name(pa_context *c, const char *name, pa_sink_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_sink_info_by_name)(c, name, cb, userdata);
}

pa_operation *pa_context_get_sink_info_list(pa_context *c, pa_sink_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_sink_info_list)(c, cb, userdata);
}

pa_operation *pa_context_get_source_info_by_index(pa_context *c, uint32_t idx, pa_source_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_source_info_by_index)(c, idx, cb, userdata);
}

pa_operation *pa_context_get_source_info_by_name(
	pa_context *c, const char *name, pa_source_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_source_info_by_name)(c, name, cb, userdata);
}

pa_operation *pa_context_get_source_info_list(pa_context *c, pa_source_info_cb_t cb, void *userdata)
{
	return PULSE(pa_context_get_source_info_list)(c, cb, userdata);
}

// State callbacks receive no state, so they read it here.
pa_context_state_t pa_context_get_state(const pa_context *c)
{
	return PULSE(pa_context_get_state)(c);
}

// The context keeps using the main loop's function table, so the loop must outlive it.
pa_context *pa_context_new(pa_mainloop_api *mainloop, const char *name)
{
	return PULSE(pa_context_new)(mainloop, name);
}

// The context takes a copy of proplist; the caller still frees its own.
pa_context *pa_context_new_with_proplist(pa_mainloop_api *mainloop, const char *name, const pa_proplist *proplist)
{
	return PULSE(pa_context_new_with_proplist)(mainloop, name, proplist);
}

pa_operation *pa_context_set_sink_volume_by_index(
	pa_context *c, uint32_t idx, const pa_cvolume *volume, pa_context_success_cb_t cb, void *userdata)
{
	return PULSE(pa_context_set_sink_volume_by_index)(c, idx, volume, cb, userdata);
}

pa_operation *pa_context_set_source_volume_by_index(
	pa_context *c, uint32_t idx, const pa_cvolume *volume, pa_context_success_cb_t cb, void *userdata)
{
	return PULSE(pa_context_set_source_volume_by_index)(c, idx, volume, cb, userdata);
}

// Set this before pa_context_connect, or the first state changes can pass unseen.
void pa_context_set_state_callback(pa_context *c, pa_context_notify_cb_t cb, void *userdata)
{
	PULSE(pa_context_set_state_callback)(c, cb, userdata);
}

void pa_context_set_subscribe_callback(pa_context *c, pa_context_subscribe_cb_t cb, void *userdata)
{
	PULSE(pa_context_set_subscribe_callback)(c, cb, userdata);
}

// Here cb reports only whether the subscription was accepted. The events themselves go to the
// function given to pa_context_set_subscribe_callback.
pa_operation *pa_context_subscribe(pa_context *c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void *userdata)
{
	return PULSE(pa_context_subscribe)(c, m, cb, userdata);
}

void pa_context_unref(pa_context *c)
{
	PULSE(pa_context_unref)(c);
}

pa_volume_t pa_cvolume_max(const pa_cvolume *a)
{
	return PULSE(pa_cvolume_max)(a);
}

// Changes v in place so that its loudest channel becomes max and the balance stays: 50 and 100
// scaled to 50 give 25 and 50.
pa_cvolume *pa_cvolume_scale(pa_cvolume *v, pa_volume_t max)
{
	return PULSE(pa_cvolume_scale)(v, max);
}

// Stream sizes are in bytes, so callers convert with this: 16-bit stereo has 4 bytes a frame, and
// 480 frames take 1920.
size_t pa_frame_size(const pa_sample_spec *spec)
{
	return PULSE(pa_frame_size)(spec);
}

struct timeval *pa_gettimeofday(struct timeval *tv)
{
	return PULSE(pa_gettimeofday)(tv);
}

// Last step of one loop pass, after pa_mainloop_prepare and pa_mainloop_poll; callbacks run from
// here, on the calling thread.
int pa_mainloop_dispatch(pa_mainloop *m)
{
	return PULSE(pa_mainloop_dispatch)(m);
}

void pa_mainloop_free(pa_mainloop *m)
{
	PULSE(pa_mainloop_free)(m);
}

// The table belongs to the loop and goes with it; the caller does not free it.
pa_mainloop_api *pa_mainloop_get_api(pa_mainloop *m)
{
	return PULSE(pa_mainloop_get_api)(m);
}

// A caller should make its loop before other libpulse calls: a null here lets it give up early,
// while the forwarders that require their function would stop the process.
pa_mainloop *pa_mainloop_new()
{
	const auto f = PULSE_OPTIONAL(pa_mainloop_new);
	return f ? f() : nullptr;
}

int pa_mainloop_poll(pa_mainloop *m)
{
	return PULSE(pa_mainloop_poll)(m);
}

// Sets how long the following poll may sleep, in microseconds; a negative timeout waits without
// limit.
int pa_mainloop_prepare(pa_mainloop *m, int timeout)
{
	return PULSE(pa_mainloop_prepare)(m, timeout);
}

// Keeps the callback from running, but the server may still carry out the request. The reference
// still has to be released.
void pa_operation_cancel(pa_operation *o)
{
	PULSE(pa_operation_cancel)(o);
}

pa_operation_state_t pa_operation_get_state(const pa_operation *o)
{
	return PULSE(pa_operation_get_state)(o);
}

void pa_operation_set_state_callback(pa_operation *o, pa_operation_notify_cb_t cb, void *userdata)
{
	PULSE(pa_operation_set_state_callback)(o, cb, userdata);
}

void pa_operation_unref(pa_operation *o)
{
	PULSE(pa_operation_unref)(o);
}

void pa_proplist_free(pa_proplist *p)
{
	PULSE(pa_proplist_free)(p);
}

// The string belongs to the property list, and null means the key is absent or its value is not
// text.
const char *pa_proplist_gets(const pa_proplist *p, const char *key)
{
	return PULSE(pa_proplist_gets)(p, key);
}

pa_proplist *pa_proplist_new()
{
	return PULSE(pa_proplist_new)();
}

int pa_proplist_sets(pa_proplist *p, const char *key, const char *value)
{
	return PULSE(pa_proplist_sets)(p, key, value);
}

int pa_sample_spec_valid(const pa_sample_spec *spec)
{
	return PULSE(pa_sample_spec_valid)(spec);
}

// On return nbytes may be smaller than asked, so fill only that much. The buffer then goes to
// pa_stream_write, or back through pa_stream_cancel_write.
int pa_stream_begin_write(pa_stream *p, void **data, size_t *nbytes)
{
	return PULSE(pa_stream_begin_write)(p, data, nbytes);
}

int pa_stream_cancel_write(pa_stream *p)
{
	return PULSE(pa_stream_cancel_write)(p);
}

// A null dev leaves the choice of sink to the server. As with the context, 0 means the request was
// made; the stream's state tells whether it became ready or failed.
int pa_stream_connect_playback(pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags,
	const pa_cvolume *volume, pa_stream *sync_stream)
{
	return PULSE(pa_stream_connect_playback)(s, dev, attr, flags, volume, sync_stream);
}

int pa_stream_connect_record(pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags)
{
	return PULSE(pa_stream_connect_record)(s, dev, attr, flags);
}

int pa_stream_disconnect(pa_stream *s)
{
	return PULSE(pa_stream_disconnect)(s);
}

// Removes the fragment last returned by pa_stream_peek; without it the next peek returns the same
// one.
int pa_stream_drop(pa_stream *p)
{
	return PULSE(pa_stream_drop)(p);
}

// The context is borrowed: no reference is added, so the caller must not release it for this call.
pa_context *pa_stream_get_context(const pa_stream *p)
{
	return PULSE(pa_stream_get_context)(p);
}

const char *pa_stream_get_device_name(const pa_stream *s)
{
	return PULSE(pa_stream_get_device_name)(s);
}

pa_stream_state_t pa_stream_get_state(const pa_stream *p)
{
	return PULSE(pa_stream_get_state)(p);
}

pa_stream *pa_stream_new(pa_context *c, const char *name, const pa_sample_spec *ss, const pa_channel_map *map)
{
	return PULSE(pa_stream_new)(c, name, ss, map);
}

// Null data with a nonzero size is a hole in the recording and still needs pa_stream_drop. Null
// data with size 0 means nothing is buffered, and then there is nothing to drop.
int pa_stream_peek(pa_stream *p, const void **data, size_t *nbytes)
{
	return PULSE(pa_stream_peek)(p, data, nbytes);
}

void pa_stream_set_read_callback(pa_stream *p, pa_stream_request_cb_t cb, void *userdata)
{
	PULSE(pa_stream_set_read_callback)(p, cb, userdata);
}

void pa_stream_set_state_callback(pa_stream *s, pa_stream_notify_cb_t cb, void *userdata)
{
	PULSE(pa_stream_set_state_callback)(s, cb, userdata);
}

void pa_stream_set_write_callback(pa_stream *p, pa_stream_request_cb_t cb, void *userdata)
{
	PULSE(pa_stream_set_write_callback)(p, cb, userdata);
}

void pa_stream_unref(pa_stream *s)
{
	PULSE(pa_stream_unref)(s);
}

// With a null free_cb the library copies data before returning, so the caller may reuse its buffer
// at once.
int pa_stream_write(
	pa_stream *p, const void *data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek)
{
	return PULSE(pa_stream_write)(p, data, nbytes, free_cb, offset, seek);
}

// Contexts and streams on the loop must be released first, since they use its function table.
void pa_threaded_mainloop_free(pa_threaded_mainloop *m)
{
	PULSE(pa_threaded_mainloop_free)(m);
}

pa_mainloop_api *pa_threaded_mainloop_get_api(pa_threaded_mainloop *m)
{
	return PULSE(pa_threaded_mainloop_get_api)(m);
}

// Lets code shared with callbacks find out that it is on the loop's own thread, where locking,
// waiting or stopping the loop is not allowed.
int pa_threaded_mainloop_in_thread(pa_threaded_mainloop *m)
{
	return PULSE(pa_threaded_mainloop_in_thread)(m);
}

// Other threads hold this lock around calls on the loop's objects. Callbacks already run with it
// held.
void pa_threaded_mainloop_lock(pa_threaded_mainloop *m)
{
	PULSE(pa_threaded_mainloop_lock)(m);
}

pa_threaded_mainloop *pa_threaded_mainloop_new()
{
	const auto f = PULSE_OPTIONAL(pa_threaded_mainloop_new);
	return f ? f() : nullptr;
}

void pa_threaded_mainloop_set_name(pa_threaded_mainloop *m, const char *name)
{
	PULSE(pa_threaded_mainloop_set_name)(m, name);
}

// With wait_for_accept nonzero, the signalling thread blocks until a woken thread accepts; with 0
// it goes on at once.
void pa_threaded_mainloop_signal(pa_threaded_mainloop *m, int wait_for_accept)
{
	PULSE(pa_threaded_mainloop_signal)(m, wait_for_accept);
}

int pa_threaded_mainloop_start(pa_threaded_mainloop *m)
{
	return PULSE(pa_threaded_mainloop_start)(m);
}

// Joins the loop's thread, so the caller must not hold the lock: the thread may need it to finish.
void pa_threaded_mainloop_stop(pa_threaded_mainloop *m)
{
	PULSE(pa_threaded_mainloop_stop)(m);
}

void pa_threaded_mainloop_unlock(pa_threaded_mainloop *m)
{
	PULSE(pa_threaded_mainloop_unlock)(m);
}

// Gives up the lock while asleep and holds it again on return. A wake-up may be meant for
// something else, so callers test their condition in a loop.
void pa_threaded_mainloop_wait(pa_threaded_mainloop *m)
{
	PULSE(pa_threaded_mainloop_wait)(m);
}

struct timeval *pa_timeval_add(struct timeval *tv, pa_usec_t v)
{
	return PULSE(pa_timeval_add)(tv, v);
}

} // extern "C"
