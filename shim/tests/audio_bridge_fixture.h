// Test support for the audio bridge: the core's source and player lists,
// route-state recording, stack-side players and sources, and a private
// PulseAudio server.
#pragma once

#include <shim/audio_bridge.h>
#include <shim/audio_bridge_backend.h>

#include <base/auframe.h>
#include <base/list.h>
#include <base/mem.h>
#include <rovuzo/platform/fake_audio_stream.h>
#include <uacore/mediareg.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge_test {

using namespace std::chrono_literals;
using rovuzo::platform::FakeAudioStreamBackend;
using rovuzo::platform::StreamDirection;

// Route states as delivered to the handler.
class RouteLog {
public:
	static void handler(int32_t state, int32_t reason, void *arg)
	{
		auto *self = static_cast<RouteLog *>(arg);
		std::lock_guard lock(self->m_);
		self->states_.emplace_back(state, reason);
		self->cv_.notify_all();
	}
	bool wait_for(int32_t state, int32_t reason, std::chrono::milliseconds t = 3000ms)
	{
		std::unique_lock lock(m_);
		return cv_.wait_for(lock, t, [&] {
			for (auto &s : states_)
				if (s.first == state && s.second == reason)
					return true;
			return false;
		});
	}
	std::vector<std::pair<int32_t, int32_t>> states()
	{
		std::lock_guard lock(m_);
		return states_;
	}
	size_t count(int32_t state, int32_t reason)
	{
		std::lock_guard lock(m_);
		size_t n = 0;
		for (auto &s : states_)
			n += s.first == state && s.second == reason;
		return n;
	}
	void clear()
	{
		std::lock_guard lock(m_);
		states_.clear();
	}
	std::string text()
	{
		std::lock_guard lock(m_);
		std::string t;
		for (auto &s : states_)
			t += std::to_string(s.first) + "/" + std::to_string(s.second) + " ";
		return t;
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	std::vector<std::pair<int32_t, int32_t>> states_;
};

// A stack-side player: writes `value` (or a generator) into every frame.
struct Player {
	std::function<int16_t(uint64_t)> sample = [](uint64_t) { return int16_t(1000); };
	uint64_t n = 0;
	std::atomic<uint64_t> frames{0};
	struct auplay_st *st = nullptr;
	static void write(struct auframe *af, void *arg)
	{
		auto *p = static_cast<Player *>(arg);
		auto *s = static_cast<int16_t *>(af->sampv);
		for (size_t i = 0; i < af->sampc; i++)
			s[i] = p->sample(p->n++);
		p->frames++;
	}
	~Player() { mem_deref(st); }
};

// A stack-side source: keeps what it was given and its error calls.
struct Source {
	std::mutex m;
	std::vector<int16_t> samples;
	std::vector<std::pair<int, std::string>> errors;
	std::atomic<uint64_t> frames{0};
	struct ausrc_st *st = nullptr;
	static void read(struct auframe *af, void *arg)
	{
		auto *s = static_cast<Source *>(arg);
		std::lock_guard lock(s->m);
		auto *v = static_cast<int16_t *>(af->sampv);
		s->samples.insert(s->samples.end(), v, v + af->sampc);
		s->frames++;
	}
	static void error(int err, const char *str, void *arg)
	{
		auto *s = static_cast<Source *>(arg);
		std::lock_guard lock(s->m);
		s->errors.emplace_back(err, str ? str : "");
	}
	~Source() { mem_deref(st); }
};

inline ausrc_prm source_prm(uint32_t rate = 48000, uint8_t ch = 1, int fmt = AUFMT_S16LE)
{
	return ausrc_prm{rate, ch, 10, fmt, 0};
}
inline auplay_prm player_prm(uint32_t rate = 48000, uint8_t ch = 1, int fmt = AUFMT_S16LE)
{
	return auplay_prm{rate, ch, 10, fmt};
}

inline rovuzo_audio_bridge_stats stats()
{
	rovuzo_audio_bridge_stats st;
	rovuzo_audio_bridge_get_stats(&st);
	return st;
}

// Waits up to `t` for `pred`, calling `tick` every 10 ms meanwhile.
inline bool eventually(
	const std::function<bool()> &pred, std::chrono::milliseconds t = 3000ms, const std::function<void()> &tick = {})
{
	const auto end = std::chrono::steady_clock::now() + t;
	while (std::chrono::steady_clock::now() < end) {
		if (tick)
			tick();
		if (pred())
			return true;
		std::this_thread::sleep_for(10ms);
	}
	return pred();
}

// Registered bridge over the in-memory backend with a default capture and
// playback device at 48 kHz mono.
class BridgeFixture : public ::testing::Test {
public:
	void SetUp() override
	{
		fake = std::make_shared<FakeAudioStreamBackend>();
		fake->addDevice("", {48000, 1});
		rovuzo_audio_bridge_use_backend(fake);
		rovuzo_audio_bridge_set_route_state_handler(RouteLog::handler, &log);
		ASSERT_EQ(rovuzo_audio_bridge_register(&ausrcl, &auplayl), 0);
	}
	void TearDown() override
	{
		players.clear();
		sources.clear();
		rovuzo_audio_bridge_unregister();
		rovuzo_audio_bridge_use_backend(nullptr);
	}

	int add_player(Player *p, const char *device = nullptr, auplay_prm prm = player_prm())
	{
		return auplay_alloc(&p->st, &auplayl, ROVUZO_AUDIO_BRIDGE_NAME, &prm, device, Player::write, p);
	}
	int add_source(Source *s, const char *device = nullptr, ausrc_prm prm = source_prm())
	{
		return ausrc_alloc(
			&s->st, &ausrcl, ROVUZO_AUDIO_BRIDGE_NAME, &prm, device, Source::read, Source::error, s);
	}
	// sample, when given, is set before the bridge's thread may call the player.
	Player &player(const char *device = nullptr, std::function<int16_t(uint64_t)> sample = {})
	{
		players.push_back(std::make_unique<Player>());
		if (sample)
			players.back()->sample = std::move(sample);
		EXPECT_EQ(add_player(players.back().get(), device), 0);
		return *players.back();
	}
	Source &source(const char *device = nullptr)
	{
		sources.push_back(std::make_unique<Source>());
		EXPECT_EQ(add_source(sources.back().get(), device), 0);
		return *sources.back();
	}

	// One 10 ms period of both directions: the device plays (kept in
	// `played`) and records `captured`.
	void drive(const std::vector<int16_t> &captured = {0})
	{
		fake->drive(StreamDirection::playback, 480, &played);
		fake->drive(StreamDirection::record, 480, nullptr, captured);
	}
	bool drive_until(const std::function<bool()> &pred, std::chrono::milliseconds t = 3000ms,
		const std::vector<int16_t> &captured = {0})
	{
		return eventually(pred, t, [&] { drive(captured); });
	}

	struct list ausrcl = LIST_INIT;
	struct list auplayl = LIST_INIT;
	std::shared_ptr<FakeAudioStreamBackend> fake;
	RouteLog log;
	std::vector<std::unique_ptr<Player>> players;
	std::vector<std::unique_ptr<Source>> sources;
	std::vector<int16_t> played;
};

// A private PulseAudio server with two null sinks and a null source, in a
// temporary runtime folder (the environment of this test process points to
// it).
class PulseServer {
public:
	static bool installed() { return system("command -v pulseaudio >/dev/null 2>&1") == 0; }
	// Starts the server; false with its output in log() when it did not start.
	bool start()
	{
		if (dir_.empty()) {
			char tmpl[] = "/tmp/rovuzo-bridge-pulse.XXXXXX";
			if (!mkdtemp(tmpl))
				return false;
			dir_ = tmpl;
			run(("mkdir -m 700 " + dir_ + "/run " + dir_ + "/home").c_str());
			setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
			setenv("HOME", (dir_ + "/home").c_str(), 1);
			setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
			unsetenv("PULSE_SERVER");
			unsetenv("PULSE_RUNTIME_PATH");
		}
		if (run(("pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load=module-native-protocol-unix "
			 "--load='module-null-sink sink_name=rovuzo_test_out' "
			 "--load='module-null-sink sink_name=rovuzo_test_out2' "
			 "--load='module-null-source source_name=rovuzo_test_in' >" +
			    dir_ + "/pulseaudio.log 2>&1")
				    .c_str()) != 0)
			return false;
		for (int i = 0; i < 50; i++) {
			if (run("pactl info >/dev/null 2>&1") == 0) {
				run("pactl set-default-sink rovuzo_test_out >/dev/null 2>&1");
				run("pactl set-default-source rovuzo_test_in >/dev/null 2>&1");
				return true;
			}
			std::this_thread::sleep_for(100ms);
		}
		return false;
	}
	void stop()
	{
		run("pulseaudio -k >/dev/null 2>&1");
		for (int i = 0; i < 50 && run("pactl info >/dev/null 2>&1") == 0; i++)
			std::this_thread::sleep_for(100ms);
	}
	~PulseServer()
	{
		if (dir_.empty())
			return;
		stop();
		run(("rm -rf " + dir_).c_str());
	}
	static int run(const char *cmd) { return system(cmd); }
	std::string log() const
	{
		std::ifstream in(dir_ + "/pulseaudio.log");
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

private:
	std::string dir_;
};

} // namespace bridge_test
