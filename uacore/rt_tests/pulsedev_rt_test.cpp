// The device modules' real-time callbacks over a fake stream backend: they
// neither wait for a handler (the transmit side holds its lock while it
// sends) nor allocate; samples go through in order, to the source in whole
// packets; a failure reaches the source's error handler once. Its own
// program: it counts the allocations of each thread with a replaced
// operator new.
#include "../modules/pulsedev/pulsedev.h"

#include <uacore/audev.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <rovuzo/platform/audio_stream.h>

#include <base/auframe.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
thread_local size_t t_allocations = 0;
}

void *operator new(std::size_t n)
{
	++t_allocations;
	if (void *p = std::malloc(n ? n : 1))
		return p;
	throw std::bad_alloc();
}
void *operator new[](std::size_t n)
{
	return ::operator new(n);
}
void operator delete(void *p) noexcept
{
	std::free(p);
}
void operator delete[](void *p) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
	std::free(p);
}

namespace {

namespace rp = rovuzo::platform;

// What the fake server holds of the one open stream.
struct Server {
	std::mutex lock;
	rp::StreamCallbacks cb;
	bool open = false;
};
Server g_server;

class FakeStream : public rp::AudioStream {
public:
	explicit FakeStream(rp::StreamDirection dir) : dir_(dir) {}
	~FakeStream() override
	{
		std::lock_guard g(g_server.lock);
		g_server.open = false;
		g_server.cb = {};
	}
	rp::StreamDirection direction() const override { return dir_; }
	rp::StreamFormat format() const override { return {8000, 1}; }
	std::string device() const override { return "fake"; }

private:
	rp::StreamDirection dir_;
};

class FakeBackend : public rp::AudioStreamBackend {
public:
	int open(rp::StreamDirection dir, const std::string &, rp::StreamFormat, uint32_t, rp::StreamCallbacks cb,
		std::unique_ptr<rp::AudioStream> *out) override
	{
		std::lock_guard g(g_server.lock);
		g_server.cb = std::move(cb);
		g_server.open = true;
		*out = std::make_unique<FakeStream>(dir);
		return 0;
	}
	int listDevices(rp::StreamDirection, std::vector<rp::DeviceInfo> *out) override
	{
		out->assign(1, rp::DeviceInfo{"fake", "Fake", true, {8000, 1}, 4});
		return 0;
	}
	int watchDevices(std::function<void(rp::DeviceChange)>) override { return 0; }
};

bool eventually(const std::function<bool()> &done, int ms = 5000)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return done();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// Runs `f` as the server's real-time thread would and returns its
// allocations. A callback still running after 5 s waits for the handler's
// lock: the program stops there, as it would hang.
long as_server(const std::function<void()> &f)
{
	std::packaged_task<long()> task([&] {
		t_allocations = 0;
		f();
		return static_cast<long>(t_allocations);
	});
	auto result = task.get_future();
	std::thread t(std::move(task));
	if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
		std::fprintf(stderr, "a real-time callback waits for the handler's lock\n");
		std::abort();
	}
	t.join();
	return result.get();
}

// The audio side: its handlers take the transmit lock, as the sender does.
struct Audio {
	std::mutex tx;
	std::mutex seen_lock;
	std::vector<int16_t> samples;
	std::vector<size_t> packets;
	std::vector<uint64_t> stamps;
	std::vector<int> errors;
	std::atomic<int16_t> next{1};
	std::atomic<int> writes{0};

	static void read(struct auframe *af, void *arg)
	{
		auto *a = static_cast<Audio *>(arg);
		std::lock_guard t(a->tx);
		std::lock_guard g(a->seen_lock);
		a->packets.push_back(af->sampc);
		a->stamps.push_back(af->timestamp);
		const auto *s = static_cast<const int16_t *>(af->sampv);
		a->samples.insert(a->samples.end(), s, s + af->sampc);
	}
	static void write(struct auframe *af, void *arg)
	{
		auto *a = static_cast<Audio *>(arg);
		std::lock_guard t(a->tx);
		auto *s = static_cast<int16_t *>(af->sampv);
		for (size_t i = 0; i < af->sampc; ++i)
			s[i] = a->next++;
		++a->writes;
	}
	static void error(int err, const char *, void *arg)
	{
		auto *a = static_cast<Audio *>(arg);
		std::lock_guard g(a->seen_lock);
		a->errors.push_back(err);
	}
	size_t seen()
	{
		std::lock_guard g(seen_lock);
		return samples.size();
	}
};

class PulseDevRealTime : public ::testing::Test {
protected:
	void SetUp() override
	{
		pulsedev_use_backend(std::make_unique<FakeBackend>());
		ASSERT_EQ(0, coreaudio_module_init());
	}
	void TearDown() override
	{
		src_ = static_cast<struct ausrc_st *>(mem_deref(src_));
		play_ = static_cast<struct auplay_st *>(mem_deref(play_));
		(void)coreaudio_module_close();
		pulsedev_use_backend(nullptr);
	}
	void capture(int16_t from, size_t n)
	{
		std::vector<int16_t> in(n);
		for (size_t i = 0; i < n; ++i)
			in[i] = static_cast<int16_t>(from + i);
		std::lock_guard g(g_server.lock);
		EXPECT_EQ(0, as_server([&] { g_server.cb.capture(in.data(), static_cast<uint32_t>(n)); }));
	}

	Audio audio_;
	struct ausrc_st *src_ = nullptr;
	struct auplay_st *play_ = nullptr;
};

} // namespace

// 8 kHz mono, 20 ms packets (160 samples), delivered by the server in
// chunks of 70 while the sender holds its lock: every callback returns at
// once without allocating, and once the lock is free the source gets whole
// packets of the samples in order with their times.
TEST_F(PulseDevRealTime, CaptureNeitherWaitsForTheSenderNorAllocates)
{
	struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
	ASSERT_EQ(
		0, ausrc_alloc(&src_, uacore_ausrcl(), "coreaudio", &prm, nullptr, Audio::read, Audio::error, &audio_));
	{
		std::lock_guard hold(audio_.tx);
		for (int16_t at = 1; at < 1 + 70 * 10; at += 70)
			capture(at, 70);
	}
	ASSERT_TRUE(eventually([&] { return audio_.seen() >= 640; }));
	std::lock_guard g(audio_.seen_lock);
	EXPECT_EQ((std::vector<size_t>{160, 160, 160, 160}), audio_.packets) << "the last 60 wait for more";
	EXPECT_EQ((std::vector<uint64_t>{0, 20000, 40000, 60000}), audio_.stamps);
	for (size_t i = 0; i < audio_.samples.size(); ++i)
		ASSERT_EQ(static_cast<int16_t>(i + 1), audio_.samples[i]) << "sample " << i;
}

// The player's worker keeps samples ready; a render takes them without
// waiting or allocating, and silence for what is not ready while the
// sender holds its lock. Afterwards the samples go on where they stopped.
TEST_F(PulseDevRealTime, RenderNeitherWaitsForTheSenderNorAllocates)
{
	struct auplay_prm prm = {8000, 1, 20, AUFMT_S16LE};
	ASSERT_EQ(0, auplay_alloc(&play_, uacore_auplayl(), "coreaudio", &prm, nullptr, Audio::write, &audio_));
	// Two packets are made before the worker waits for a render; the
	// second may still be on its way into the ring.
	ASSERT_TRUE(eventually([&] { return audio_.writes >= 2; }));
	std::vector<int16_t> out(2000, -1);
	size_t ready = 0;
	{
		std::lock_guard hold(audio_.tx);
		std::lock_guard g(g_server.lock);
		ASSERT_EQ(0, as_server([&] { g_server.cb.render(out.data(), 2000); }));
		while (ready < out.size() && out[ready] == static_cast<int16_t>(ready + 1))
			++ready;
		EXPECT_TRUE(ready == 160 || ready == 320) << ready;
		for (size_t i = ready; i < out.size(); ++i)
			ASSERT_EQ(0, out[i]) << "sample " << i;
	}
	// Once the packet after those is in the ring, a render finds it.
	const int before = static_cast<int>(ready / 160);
	ASSERT_TRUE(eventually([&] { return audio_.writes >= before + 2; }));
	std::lock_guard g(g_server.lock);
	ASSERT_EQ(0, as_server([&] { g_server.cb.render(out.data(), 160); }));
	for (size_t i = 0; i < 160; ++i)
		ASSERT_EQ(static_cast<int16_t>(ready + 1 + i), out[i]) << "sample " << i;
}

// A stream that fails says so once, from the worker, not from the server's
// thread.
TEST_F(PulseDevRealTime, AFailureReachesTheErrorHandlerOnce)
{
	struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
	ASSERT_EQ(
		0, ausrc_alloc(&src_, uacore_ausrcl(), "coreaudio", &prm, nullptr, Audio::read, Audio::error, &audio_));
	{
		std::lock_guard hold(audio_.tx);
		std::lock_guard g(g_server.lock);
		EXPECT_EQ(0, as_server([&] {
			g_server.cb.failed(RV_ENODEV);
			g_server.cb.failed(RV_EPIPE);
		}));
	}
	ASSERT_TRUE(eventually([&] {
		std::lock_guard g(audio_.seen_lock);
		return !audio_.errors.empty();
	}));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	std::lock_guard g(audio_.seen_lock);
	EXPECT_EQ((std::vector<int>{RV_ENODEV}), audio_.errors);
}
