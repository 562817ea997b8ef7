#include <rovuzo/platform/audio_stream.h>
#include <rovuzo/platform/pulse_main_loop.h>
#include <rovuzo/platform/pulse_server_silence.h>
#include <rovuzo/platform/pulse_wait.h>

#include <base/errnum.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace rovuzo::platform {
namespace {

class PulseBackend;

// How long one call waits for the server in all: a server that stopped
// answering (stopped, hung) costs the first call of the process this much,
// and later calls at most a short probe until it answers again.
constexpr std::chrono::milliseconds kServerWait{1000};
using Deadline = PulseDeadline;

Deadline deadline()
{
	return Deadline(std::chrono::steady_clock::now() + pulseServerWait(kServerWait));
}

// Holds the main loop's lock unless already on its thread.
class LoopLock {
public:
	explicit LoopLock(pa_threaded_mainloop *ml) : ml_(ml), held_(!pa_threaded_mainloop_in_thread(ml))
	{
		if (held_)
			pa_threaded_mainloop_lock(ml_);
	}
	~LoopLock()
	{
		if (held_)
			pa_threaded_mainloop_unlock(ml_);
	}
	LoopLock(const LoopLock &) = delete;
	LoopLock &operator=(const LoopLock &) = delete;

private:
	pa_threaded_mainloop *ml_;
	bool held_;
};

int from_pa_error(int pa)
{
	switch (pa) {
	case PA_ERR_NOENTITY:
		return RV_ENODEV;
	case PA_ERR_CONNECTIONREFUSED:
	case PA_ERR_CONNECTIONTERMINATED:
	case PA_ERR_KILLED:
	case PA_ERR_BADSTATE:
		return RV_EPIPE;
	default:
		return RV_EIO;
	}
}

class PulseStream final : public AudioStream {
public:
	PulseStream(PulseBackend *backend, StreamDirection dir, StreamFormat fmt, StreamCallbacks cb)
	    : backend_(backend), dir_(dir), fmt_(fmt), cb_(std::move(cb))
	{
	}
	~PulseStream() override;

	StreamDirection direction() const override { return dir_; }
	StreamFormat format() const override { return fmt_; }
	std::string device() const override { return device_; }

	// Main-loop thread (lock held).
	void fail(int error)
	{
		if (dead_)
			return;
		dead_ = true;
		if (cb_.failed)
			cb_.failed(error);
	}

	PulseBackend *backend_;
	StreamDirection dir_;
	StreamFormat fmt_;
	StreamCallbacks cb_;
	pa_stream *stream_ = nullptr;
	std::string device_;
	bool dead_ = false;
	bool closing_ = false;
	std::vector<int16_t> zeros_;
	// Record: the fragments of one loop pass, delivered by `flush_` at the
	// end of the pass (main-loop thread).
	std::vector<int16_t> gather_;
	size_t held_ = 0; // bytes in gather_
	pa_defer_event *flush_ = nullptr;

	// Main-loop thread (lock held).
	void deliver()
	{
		const size_t frame = sizeof(int16_t) * fmt_.channels;
		if (held_ >= frame && !dead_)
			cb_.capture(gather_.data(), uint32_t(held_ / frame));
		held_ = 0;
	}
};

class PulseBackend final : public AudioStreamBackend {
public:
	explicit PulseBackend(std::string name) : name_(std::move(name)) { ml_ = startPulseMainLoop("audio streams"); }
	~PulseBackend() override
	{
		if (!ml_)
			return;
		{
			LoopLock lock(ml_);
			watcher_ = nullptr;
			cancel_retry();
			drop_context();
		}
		pa_threaded_mainloop_stop(ml_);
		pa_threaded_mainloop_free(ml_);
	}

	int open(StreamDirection dir, const std::string &device, StreamFormat format, uint32_t buffer_frames,
		StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out) override;
	int listDevices(StreamDirection dir, std::vector<DeviceInfo> *out) override;
	int watchDevices(std::function<void(DeviceChange)> handler) override;

	pa_threaded_mainloop *ml_ = nullptr;
	std::set<PulseStream *> streams_; // under the loop lock

private:
	int connect(Deadline &until);
	// Waits with the loop lock held until `done` or the deadline; false when
	// the deadline came first.
	template <typename Done>
	bool wait_until(Deadline &until, Done &&done);
	// Runs one query to its end or the deadline; a query cut short is
	// cancelled, so its callback never runs after. 0, RV_EPIPE when it could
	// not start, RV_ETIMEDOUT.
	template <typename Start>
	int run(Deadline &until, Start &&start);
	bool start_context();
	void drop_context();
	int device_format(Deadline &until, StreamDirection dir, const std::string &device, StreamFormat *fmt);
	int default_names(Deadline &until, std::string *sink, std::string *source);
	// Watch (loop lock held).
	void subscribe();
	void schedule_retry();
	void cancel_retry();
	void refresh_defaults(bool report);
	static void subscription(pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *arg);
	static void retry_due(pa_mainloop_api *api, pa_time_event *e, const struct timeval *tv, void *arg);

	static void context_state(pa_context *c, void *arg);
	static void stream_state(pa_stream *s, void *arg);
	static void stream_write(pa_stream *s, size_t nbytes, void *arg);
	static void stream_read(pa_stream *s, size_t nbytes, void *arg);

	std::string name_;
	pa_context *ctx_ = nullptr;
	// Device watch, under the loop lock.
	std::function<void(DeviceChange)> watcher_;
	bool lost_ = false; // the server went away while watching
	pa_time_event *retry_ = nullptr;
	std::string default_sink_, default_source_;
	bool defaults_known_ = false;
};

PulseStream::~PulseStream()
{
	LoopLock lock(backend_->ml_);
	closing_ = true;
	backend_->streams_.erase(this);
	if (flush_) {
		pa_mainloop_api *api = pa_threaded_mainloop_get_api(backend_->ml_);
		api->defer_free(flush_);
	}
	if (stream_) {
		pa_stream_set_state_callback(stream_, nullptr, nullptr);
		pa_stream_set_write_callback(stream_, nullptr, nullptr);
		pa_stream_set_read_callback(stream_, nullptr, nullptr);
		pa_stream_disconnect(stream_);
		pa_stream_unref(stream_);
	}
}

// Whatever the server sends shows that it answers again: the waits that a
// silent server cut short are whole again for every caller. Without this
// only a wait that ran and succeeded would say so, and while the server
// counts as silent almost every wait is cut to nothing: a stream opened
// after the server came back failed at once, and so did each restart.
void heardFromServer()
{
	if (pulseServerSilent())
		markPulseServerSilent(false);
}

void PulseBackend::context_state(pa_context *c, void *arg)
{
	auto *self = static_cast<PulseBackend *>(arg);
	switch (pa_context_get_state(c)) {
	case PA_CONTEXT_READY:
		heardFromServer();
		if (self->watcher_) {
			self->subscribe();
			if (self->lost_) {
				// A server that came back may have other devices and
				// defaults than the one that went away.
				self->lost_ = false;
				self->watcher_(DeviceChange::device_list);
				if (self->watcher_)
					self->watcher_(DeviceChange::default_output);
				if (self->watcher_)
					self->watcher_(DeviceChange::default_input);
			}
		}
		pa_threaded_mainloop_signal(self->ml_, 0);
		break;
	case PA_CONTEXT_FAILED:
	case PA_CONTEXT_TERMINATED:
		for (PulseStream *s : std::vector<PulseStream *>(self->streams_.begin(), self->streams_.end()))
			s->fail(RV_EPIPE);
		if (self->watcher_) {
			self->lost_ = true;
			self->schedule_retry();
		}
		pa_threaded_mainloop_signal(self->ml_, 0);
		break;
	default:
		break;
	}
}

void PulseBackend::drop_context()
{
	if (!ctx_)
		return;
	pa_context_set_state_callback(ctx_, nullptr, nullptr);
	pa_context_disconnect(ctx_);
	pa_context_unref(ctx_);
	ctx_ = nullptr;
}

bool PulseBackend::start_context()
{
	drop_context();
	ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), name_.c_str());
	if (!ctx_)
		return false;
	pa_context_set_state_callback(ctx_, context_state, this);
	if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
		drop_context();
		return false;
	}
	return true;
}

template <typename Done>
bool PulseBackend::wait_until(Deadline &until, Done &&done)
{
	if (done())
		return true;
	if (until.passed())
		return false;
	const bool ok = pulseWaitUntil(ml_, until, done);
	markPulseServerSilent(!ok);
	return ok;
}

template <typename Start>
int PulseBackend::run(Deadline &until, Start &&start)
{
	pa_operation *op = start(ctx_);
	if (!op)
		return RV_EPIPE;
	pa_operation_set_state_callback(
		op,
		[](pa_operation *, void *ml) {
			pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(ml), 0);
		},
		ml_);
	const bool ended = wait_until(until, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
	if (!ended)
		pa_operation_cancel(op);
	pa_operation_unref(op);
	return ended ? 0 : RV_ETIMEDOUT;
}

int PulseBackend::connect(Deadline &until)
{
	if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY)
		return 0;
	if (!start_context()) {
		if (watcher_) {
			lost_ = true;
			schedule_retry();
		}
		return RV_EPIPE;
	}
	const bool settled = wait_until(until, [this] {
		const pa_context_state_t st = pa_context_get_state(ctx_);
		return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
	});
	if (settled && pa_context_get_state(ctx_) == PA_CONTEXT_READY)
		return 0;
	// Failed, or a server that takes the connection but does not answer.
	drop_context();
	if (watcher_) {
		lost_ = true;
		schedule_retry();
	}
	return settled ? RV_EPIPE : RV_ETIMEDOUT;
}

void PulseBackend::schedule_retry()
{
	if (retry_)
		return;
	pa_mainloop_api *api = pa_threaded_mainloop_get_api(ml_);
	struct timeval tv;
	pa_timeval_add(pa_gettimeofday(&tv), 500 * PA_USEC_PER_MSEC);
	retry_ = api->time_new(api, &tv, retry_due, this);
}

void PulseBackend::cancel_retry()
{
	if (!retry_)
		return;
	pa_mainloop_api *api = pa_threaded_mainloop_get_api(ml_);
	api->time_free(retry_);
	retry_ = nullptr;
}

void PulseBackend::retry_due(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *arg)
{
	auto *self = static_cast<PulseBackend *>(arg);
	self->cancel_retry();
	if (!self->watcher_ || (self->ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(self->ctx_))))
		return;
	// The new context reports READY (subscribe and announce) or FAILED
	// (schedule the next try) through context_state.
	if (!self->start_context())
		self->schedule_retry();
}

void PulseBackend::subscribe()
{
	pa_context_set_subscribe_callback(ctx_, subscription, this);
	auto mask = pa_subscription_mask_t(
		PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
	if (pa_operation *op = pa_context_subscribe(ctx_, mask, nullptr, nullptr))
		pa_operation_unref(op);
	defaults_known_ = false;
	refresh_defaults(false);
}

void PulseBackend::refresh_defaults(bool report)
{
	struct Ask {
		PulseBackend *self;
		bool report;
	};
	auto *ask = new Ask{this, report};
	pa_operation *op = pa_context_get_server_info(
		ctx_,
		[](pa_context *c, const pa_server_info *i, void *arg) {
			std::unique_ptr<Ask> ask(static_cast<Ask *>(arg));
			PulseBackend *self = ask->self;
			if (!i || c != self->ctx_ || !self->watcher_)
				return;
			std::string sink = i->default_sink_name ? i->default_sink_name : "";
			std::string source = i->default_source_name ? i->default_source_name : "";
			const bool known = self->defaults_known_;
			const bool sink_changed = sink != self->default_sink_;
			const bool source_changed = source != self->default_source_;
			self->default_sink_ = sink;
			self->default_source_ = source;
			self->defaults_known_ = true;
			if (!known || !ask->report)
				return;
			if (sink_changed && self->watcher_)
				self->watcher_(DeviceChange::default_output);
			if (source_changed && self->watcher_)
				self->watcher_(DeviceChange::default_input);
		},
		ask);
	if (op)
		pa_operation_unref(op);
	else
		delete ask;
}

void PulseBackend::subscription(pa_context *, pa_subscription_event_type_t t, uint32_t, void *arg)
{
	auto *self = static_cast<PulseBackend *>(arg);
	if (!self->watcher_)
		return;
	const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
	const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
	if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
		self->refresh_defaults(true);
	} else if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
		   (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)) {
		self->watcher_(DeviceChange::device_list);
	}
}

int PulseBackend::watchDevices(std::function<void(DeviceChange)> handler)
{
	if (!ml_)
		return RV_EIO;
	LoopLock lock(ml_);
	const bool was = bool(watcher_);
	watcher_ = std::move(handler);
	if (!watcher_) {
		cancel_retry();
		if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
			pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
			if (pa_operation *op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
				pa_operation_unref(op);
		}
		lost_ = false;
		return 0;
	}
	if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
		if (!was)
			subscribe();
		return 0;
	}
	Deadline until = deadline();
	return connect(until); // subscribes when ready, or retries while the server is away
}

int PulseBackend::default_names(Deadline &until, std::string *sink, std::string *source)
{
	struct Names {
		pa_threaded_mainloop *ml;
		std::string sink, source;
	} d{ml_, {}, {}};
	const int err = run(until, [&d](pa_context *c) {
		return pa_context_get_server_info(
			c,
			[](pa_context *, const pa_server_info *i, void *arg) {
				auto *d = static_cast<Names *>(arg);
				if (i && i->default_sink_name)
					d->sink = i->default_sink_name;
				if (i && i->default_source_name)
					d->source = i->default_source_name;
				pa_threaded_mainloop_signal(d->ml, 0);
			},
			&d);
	});
	if (err)
		return err;
	*sink = d.sink;
	*source = d.source;
	return 0;
}

static uint32_t transport_of(pa_proplist *p)
{
	const char *bus = pa_proplist_gets(p, PA_PROP_DEVICE_BUS);
	const char *cls = pa_proplist_gets(p, PA_PROP_DEVICE_CLASS);
	const std::string b = bus ? bus : "";
	if (b == "bluetooth")
		return 3;
	if (b == "usb")
		return 2;
	if (b == "pci" || b == "isa" || b == "platform")
		return 1;
	if (cls && std::string(cls) == "abstract")
		return 4;
	return 0;
}

// One device-list query in flight.
struct DeviceList {
	pa_threaded_mainloop *ml;
	std::vector<DeviceInfo> *out;
	std::string def;
	bool done = false;

	void add(const char *name, const char *desc, const pa_sample_spec &spec, pa_proplist *p)
	{
		DeviceInfo d;
		d.name = name ? name : "";
		d.description = desc ? desc : d.name;
		d.is_default = d.name == def;
		d.format = {spec.rate, std::min<uint32_t>(spec.channels, 2)};
		d.transport = transport_of(p);
		out->push_back(std::move(d));
	}
	void end(int eol)
	{
		if (eol) {
			done = true;
			pa_threaded_mainloop_signal(ml, 0);
		}
	}
};

int PulseBackend::listDevices(StreamDirection dir, std::vector<DeviceInfo> *out)
{
	if (!out)
		return RV_EINVAL;
	out->clear();
	if (!ml_)
		return RV_EIO;
	LoopLock lock(ml_);
	if (pa_threaded_mainloop_in_thread(ml_))
		return RV_EDEADLK; // the waits below need the loop running
	Deadline until = deadline();
	if (int err = connect(until))
		return err;
	std::string sink, source;
	if (int err = default_names(until, &sink, &source))
		return err;
	DeviceList l{ml_, out, dir == StreamDirection::playback ? sink : source};
	const int err = run(until, [&](pa_context *c) {
		if (dir == StreamDirection::playback)
			return pa_context_get_sink_info_list(
				c,
				[](pa_context *, const pa_sink_info *i, int eol, void *arg) {
					auto *l = static_cast<DeviceList *>(arg);
					if (i && !eol)
						l->add(i->name, i->description, i->sample_spec, i->proplist);
					l->end(eol);
				},
				&l);
		return pa_context_get_source_info_list(
			c,
			[](pa_context *, const pa_source_info *i, int eol, void *arg) {
				auto *l = static_cast<DeviceList *>(arg);
				if (i && !eol)
					l->add(i->name, i->description, i->sample_spec, i->proplist);
				l->end(eol);
			},
			&l);
	});
	if (err)
		out->clear();
	return err;
}

int PulseBackend::device_format(Deadline &until, StreamDirection dir, const std::string &device, StreamFormat *fmt)
{
	struct Query {
		pa_threaded_mainloop *ml;
		bool done = false, found = false;
		pa_sample_spec spec{};
	} q{ml_};
	std::string name = device;
	if (name.empty()) {
		std::string sink, source;
		const int err = default_names(until, &sink, &source);
		if (err == RV_ETIMEDOUT)
			return err;
		name = dir == StreamDirection::playback ? sink : source;
		if (name.empty())
			return RV_ENODEV;
	}
	int err;
	if (dir == StreamDirection::playback) {
		err = run(until, [&](pa_context *c) {
			return pa_context_get_sink_info_by_name(
				c, name.c_str(),
				[](pa_context *, const pa_sink_info *i, int eol, void *arg) {
					auto *q = static_cast<Query *>(arg);
					if (i && !eol) {
						q->spec = i->sample_spec;
						q->found = true;
					}
					if (eol) {
						q->done = true;
						pa_threaded_mainloop_signal(q->ml, 0);
					}
				},
				&q);
		});
	} else {
		err = run(until, [&](pa_context *c) {
			return pa_context_get_source_info_by_name(
				c, name.c_str(),
				[](pa_context *, const pa_source_info *i, int eol, void *arg) {
					auto *q = static_cast<Query *>(arg);
					if (i && !eol) {
						q->spec = i->sample_spec;
						q->found = true;
					}
					if (eol) {
						q->done = true;
						pa_threaded_mainloop_signal(q->ml, 0);
					}
				},
				&q);
		});
	}
	if (err == RV_ETIMEDOUT)
		return err;
	if (!q.found)
		return RV_ENODEV;
	if (!fmt->rate)
		fmt->rate = q.spec.rate;
	if (!fmt->channels)
		fmt->channels = std::min<uint32_t>(q.spec.channels, 2);
	return 0;
}

void PulseBackend::stream_state(pa_stream *s, void *arg)
{
	auto *ps = static_cast<PulseStream *>(arg);
	switch (pa_stream_get_state(s)) {
	case PA_STREAM_READY:
		heardFromServer();
		pa_threaded_mainloop_signal(ps->backend_->ml_, 0);
		break;
	case PA_STREAM_FAILED:
	case PA_STREAM_TERMINATED: {
		// The failure function may let the stream go: nothing of it is read
		// after that call.
		pa_threaded_mainloop *ml = ps->backend_->ml_;
		// While the server is still there, a dying stream lost its device.
		if (!ps->closing_)
			ps->fail(pa_context_get_state(pa_stream_get_context(s)) == PA_CONTEXT_READY ? RV_ENODEV
												    : RV_EPIPE);
		pa_threaded_mainloop_signal(ml, 0);
		break;
	}
	default:
		break;
	}
}

void PulseBackend::stream_write(pa_stream *s, size_t nbytes, void *arg)
{
	auto *ps = static_cast<PulseStream *>(arg);
	heardFromServer();
	const size_t frame = sizeof(int16_t) * ps->fmt_.channels;
	while (nbytes >= frame && !ps->dead_) {
		void *data = nullptr;
		size_t n = nbytes;
		if (pa_stream_begin_write(s, &data, &n) < 0 || !data) {
			ps->fail(RV_EIO);
			return;
		}
		n = std::min(n, nbytes) / frame * frame;
		if (n == 0) {
			pa_stream_cancel_write(s);
			return;
		}
		ps->cb_.render(static_cast<int16_t *>(data), uint32_t(n / frame));
		if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
			ps->fail(RV_EIO);
			return;
		}
		nbytes -= n;
	}
}

void PulseBackend::stream_read(pa_stream *s, size_t, void *arg)
{
	auto *ps = static_cast<PulseStream *>(arg);
	heardFromServer();
	// The server may hand one delivery over in several fragments, even in
	// several read calls of one loop pass (a null source at its own rate
	// gives 441 frames and then 1): they are gathered and reach the capture
	// callback as one buffer at the end of the pass, since the capture side
	// dates a buffer by its length. What does not fit in the gathering
	// buffer goes on in another call.
	for (;;) {
		const void *data = nullptr;
		size_t n = 0;
		if (pa_stream_peek(s, &data, &n) < 0) {
			ps->fail(RV_EIO);
			return;
		}
		if (n == 0)
			break;
		if (!ps->dead_) {
			const size_t room = ps->gather_.size() * sizeof(int16_t);
			if (ps->held_ + n > room)
				ps->deliver();
			if (n > room) {
				// More than the buffer holds: straight to the callback.
				const uint32_t frames = uint32_t(n / (sizeof(int16_t) * ps->fmt_.channels));
				if (data) {
					ps->cb_.capture(static_cast<const int16_t *>(data), frames);
				} else {
					// A hole in the recording: deliver silence for it.
					ps->zeros_.assign(n / sizeof(int16_t), 0);
					ps->cb_.capture(ps->zeros_.data(), frames);
				}
			} else {
				auto *at = reinterpret_cast<uint8_t *>(ps->gather_.data()) + ps->held_;
				if (data)
					std::memcpy(at, data, n);
				else
					std::memset(at, 0, n); // a hole: silence
				ps->held_ += n;
			}
		}
		pa_stream_drop(s);
	}
	if (!ps->held_)
		return;
	if (ps->flush_) {
		pa_mainloop_api *api = pa_threaded_mainloop_get_api(ps->backend_->ml_);
		api->defer_enable(ps->flush_, 1);
	} else {
		ps->deliver();
	}
}

int PulseBackend::open(StreamDirection dir, const std::string &device, StreamFormat format, uint32_t buffer_frames,
	StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out)
{
	if (!out)
		return RV_EINVAL;
	out->reset();
	if (format.channels > 2 || buffer_frames == 0)
		return RV_EINVAL;
	if (dir == StreamDirection::playback ? !callbacks.render : !callbacks.capture)
		return RV_EINVAL;
	if (!ml_)
		return RV_EIO;

	LoopLock lock(ml_);
	Deadline until = deadline();
	if (int err = connect(until))
		return err;
	if (!format.rate || !format.channels)
		if (int err = device_format(until, dir, device, &format))
			return err;

	auto ps = std::make_unique<PulseStream>(this, dir, format, std::move(callbacks));
	if (dir == StreamDirection::record) {
		// One buffer and a little: trailing fragments join the buffer
		// before them, while whole buffers that came together stay apart.
		ps->gather_.assign((size_t(buffer_frames) * 5 / 4 + 1) * format.channels, 0);
		pa_mainloop_api *api = pa_threaded_mainloop_get_api(ml_);
		ps->flush_ = api->defer_new(
			api,
			[](pa_mainloop_api *a, pa_defer_event *e, void *arg) {
				a->defer_enable(e, 0);
				static_cast<PulseStream *>(arg)->deliver();
			},
			ps.get());
		if (ps->flush_)
			api->defer_enable(ps->flush_, 0);
	}
	pa_sample_spec spec{PA_SAMPLE_S16LE, format.rate, uint8_t(format.channels)};
	if (!pa_sample_spec_valid(&spec))
		return RV_EINVAL;
	ps->stream_ = pa_stream_new(ctx_, dir == StreamDirection::playback ? "playback" : "record", &spec, nullptr);
	if (!ps->stream_)
		return RV_EIO;
	ps->closing_ = true; // an open failure is the result, not a callback
	pa_stream_set_state_callback(ps->stream_, stream_state, ps.get());
	const uint32_t bytes = buffer_frames * uint32_t(sizeof(int16_t)) * format.channels;
	pa_buffer_attr attr;
	attr.maxlength = uint32_t(-1);
	attr.prebuf = uint32_t(-1);
	// A playback stream that adjusts its latency gets a sink latency of
	// (tlength - 2 * minreq) / 2: requests of one buffer and a total of
	// three leave the sink half a buffer. At two buffers the sink ran at the
	// server's floor of 0.5 ms: a null sink woke 2000 times a second, and a
	// hardware sink would run at its smallest period.
	attr.tlength = dir == StreamDirection::playback ? bytes * 3 : uint32_t(-1);
	attr.minreq = dir == StreamDirection::playback ? bytes : uint32_t(-1);
	// A record stream that adjusts its latency runs its source at the
	// fragment size: asking for the buffer size keeps capture from waiting
	// longer than one buffer (a source may deliver in halves of it).
	attr.fragsize = dir == StreamDirection::record ? bytes : uint32_t(-1);
	// No timing updates: nothing reads the stream's latency, and each
	// update is a round trip to the server.
	auto flags = PA_STREAM_ADJUST_LATENCY;
	// A stream on a named device dies with the device instead of moving.
	if (!device.empty())
		flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
	const char *dev = device.empty() ? nullptr : device.c_str();
	int rc;
	if (dir == StreamDirection::playback) {
		pa_stream_set_write_callback(ps->stream_, stream_write, ps.get());
		rc = pa_stream_connect_playback(ps->stream_, dev, &attr, flags, nullptr, nullptr);
	} else {
		pa_stream_set_read_callback(ps->stream_, stream_read, ps.get());
		rc = pa_stream_connect_record(ps->stream_, dev, &attr, flags);
	}
	if (rc < 0)
		return from_pa_error(pa_context_errno(ctx_));
	pa_stream *stream = ps->stream_;
	const bool settled = wait_until(until, [stream] {
		const pa_stream_state_t st = pa_stream_get_state(stream);
		return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
	});
	if (!settled)
		return RV_ETIMEDOUT; // the stream goes with `ps`
	if (pa_stream_get_state(stream) != PA_STREAM_READY)
		return from_pa_error(pa_context_errno(ctx_));
	ps->closing_ = false;
	const char *name = pa_stream_get_device_name(ps->stream_);
	ps->device_ = name ? name : "";
	streams_.insert(ps.get());
	*out = std::move(ps);
	return 0;
}

} // namespace

std::unique_ptr<AudioStreamBackend> makePulseAudioStreamBackend(std::string client_name)
{
	return std::make_unique<PulseBackend>(std::move(client_name));
}

} // namespace rovuzo::platform
