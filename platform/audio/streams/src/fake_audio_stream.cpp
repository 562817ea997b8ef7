/*
 * Simulates audio devices and their streams in memory. A successful open puts a raw pointer to the
 * new stream in `streams_`, and the stream's destructor takes it out through `forget`, so the
 * backend must outlive its streams. Driving and failing run the stream callbacks on the calling
 * thread with `mutex_` held; it is recursive, so a callback may call back into the backend. The
 * device watcher runs under `watch_mutex_` instead.
 */
#include <rovuzo/platform/fake_audio_stream.h>

#include <base/errnum.h>

#include <algorithm>

namespace rovuzo::platform {

struct FakeAudioStreamBackend::Stream final : AudioStream {
	FakeAudioStreamBackend *owner;
	StreamDirection dir;
	std::string name;
	StreamFormat fmt;
	StreamCallbacks cb;
	bool dead = false;

	~Stream() override { owner->forget(this); }
	StreamDirection direction() const override { return dir; }
	StreamFormat format() const override { return fmt; }
	std::string device() const override { return name; }

	void fail(int error)
	{
		if (dead)
			return;
		// Set before the callback runs, so a nested `fail` returns at once and a stream reports at
		// most one failure.
		dead = true;
		if (cb.failed)
			cb.failed(error);
	}
};

void FakeAudioStreamBackend::addDevice(const std::string &name, StreamFormat format, uint32_t transport)
{
	{
		std::lock_guard lock(mutex_);
		devices_[name] = {format, transport};
	}
	notify(DeviceChange::device_list);
}

void FakeAudioStreamBackend::removeDevice(const std::string &name)
{
	{
		std::lock_guard lock(mutex_);
		devices_.erase(name);
		// Walks a copy, because a failure callback that destroys its stream erases it from
		// `streams_`.
		for (Stream *s : std::vector<Stream *>(streams_))
			if (s->name == name)
				s->fail(RV_ENODEV);
	}
	notify(DeviceChange::device_list);
}

void FakeAudioStreamBackend::notify(DeviceChange change)
{
	// Held during the handler, so `watchDevices` on another thread waits for a running handler.
	// The mutex is not recursive: the handler must not call `notify` or `watchDevices`.
	std::lock_guard lock(watch_mutex_);
	if (watcher_)
		watcher_(change);
}

int FakeAudioStreamBackend::watchDevices(std::function<void(DeviceChange)> handler)
{
	std::lock_guard lock(watch_mutex_);
	watcher_ = std::move(handler);
	return 0;
}

int FakeAudioStreamBackend::listDevices(StreamDirection, std::vector<DeviceInfo> *out)
{
	if (!out)
		return RV_EINVAL;
	std::lock_guard lock(mutex_);
	out->clear();
	for (const auto &[name, d] : devices_)
		out->push_back({name, name, name.empty(), d.first, d.second});
	return 0;
}

uint32_t FakeAudioStreamBackend::lastBufferFrames(StreamDirection dir) const
{
	std::lock_guard lock(mutex_);
	auto it = buffer_frames_.find(dir);
	return it == buffer_frames_.end() ? 0 : it->second;
}

void FakeAudioStreamBackend::failNextOpens(StreamDirection dir, int error, int count)
{
	std::lock_guard lock(mutex_);
	// Replaces what was left of an earlier setting; a count of 0 cancels it.
	fail_next_[dir] = {error, count};
}

void FakeAudioStreamBackend::failAll(int error)
{
	std::lock_guard lock(mutex_);
	for (Stream *s : std::vector<Stream *>(streams_))
		s->fail(error);
}

void FakeAudioStreamBackend::drive(
	StreamDirection dir, uint32_t frames, std::vector<int16_t> *played, const std::vector<int16_t> &captured)
{
	std::lock_guard lock(mutex_);
	for (Stream *s : std::vector<Stream *>(streams_)) {
		if (s->dead || s->dir != dir)
			continue;
		std::vector<int16_t> buf(size_t(frames) * s->fmt.channels, 0);
		if (dir == StreamDirection::playback) {
			s->cb.render(buf.data(), frames);
			if (played)
				played->insert(played->end(), buf.begin(), buf.end());
		} else {
			// Repeats by sample, not by frame: {1, 2, 3} over 4 mono frames gives 1, 2, 3, 1. With
			// nothing captured the zeros stay.
			for (size_t i = 0; i < buf.size() && !captured.empty(); i++)
				buf[i] = captured[i % captured.size()];
			s->cb.capture(buf.data(), frames);
		}
	}
}

int FakeAudioStreamBackend::openCount(StreamDirection dir) const
{
	std::lock_guard lock(mutex_);
	// Failed streams stay listed until destroyed, so they are left out here.
	return int(
		std::count_if(streams_.begin(), streams_.end(), [&](Stream *s) { return s->dir == dir && !s->dead; }));
}

int FakeAudioStreamBackend::opensAttempted() const
{
	std::lock_guard lock(mutex_);
	return attempts_;
}

int FakeAudioStreamBackend::open(StreamDirection dir, const std::string &device, StreamFormat format,
	uint32_t buffer_frames, StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out)
{
	if (!out)
		return RV_EINVAL;
	out->reset();
	if (format.channels > 2)
		return RV_EINVAL;
	if (dir == StreamDirection::playback ? !callbacks.render : !callbacks.capture)
		return RV_EINVAL;
	std::lock_guard lock(mutex_);
	attempts_++;
	buffer_frames_[dir] = buffer_frames;
	// A first lookup creates {0, 0}, meaning no failure. This comes before the device lookup, so
	// an open of an unknown device also uses up one count.
	auto &fail = fail_next_[dir];
	if (fail.second > 0) {
		fail.second--;
		return fail.first;
	}
	auto it = devices_.find(device);
	if (it == devices_.end())
		return RV_ENODEV;
	auto s = std::make_unique<Stream>();
	s->owner = this;
	s->dir = dir;
	s->name = device;
	// Zero fields take the device's own values: 0 channels on a 6-channel device opens with 2.
	s->fmt = {format.rate ? format.rate : it->second.first.rate,
		format.channels ? format.channels : std::min(it->second.first.channels, 2u)};
	s->cb = std::move(callbacks);
	streams_.push_back(s.get());
	*out = std::move(s);
	return 0;
}

void FakeAudioStreamBackend::forget(Stream *s)
{
	std::lock_guard lock(mutex_);
	std::erase(streams_, s);
}

} // namespace rovuzo::platform
