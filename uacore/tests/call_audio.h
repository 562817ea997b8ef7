// Sound devices for calls between test agents: a source "tone" that plays a
// sine of the frequency named by its device, and a player "rec" that keeps
// the last second of what it plays under its device's name. An account with
// ";audio_source=tone,440;audio_player=rec,alice" sends 440 Hz, and what its
// calls play is searched with hears("alice", ...).
#pragma once

#include "../../base/tests/sip_testutil.h"
#include "linphone_peer.h"
#include "tone_check.h"

#include <gtest/gtest.h>

#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/auframe.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace callaudio {

// The last second one player played (first channel only).
struct Recording {
	std::mutex lock;
	std::deque<std::int16_t> last;
	std::uint32_t srate = 0;
};

// A player's device name -> the recording of the newest player on it.
inline std::mutex &registry_lock()
{
	static std::mutex m;
	return m;
}
inline std::map<std::string, std::shared_ptr<Recording>> &recordings()
{
	static std::map<std::string, std::shared_ptr<Recording>> m;
	return m;
}

// A device thread: calls `tick` every packet time, late rather than in a
// burst when woken late, until destroyed.
struct Device {
	std::thread thr;
	std::atomic<bool> run{true};
	std::function<void()> closed; // after the thread ended

	template <typename F>
	void start(std::uint32_t ptime, F tick)
	{
		thr = std::thread([this, ptime, tick]() mutable {
			auto next = std::chrono::steady_clock::now();
			while (run) {
				next = std::max(
					next + std::chrono::milliseconds(ptime), std::chrono::steady_clock::now());
				std::this_thread::sleep_until(next);
				tick();
			}
		});
	}
	static void destructor(void *arg)
	{
		auto *d = static_cast<Device *>(arg);
		d->run = false;
		if (d->thr.joinable())
			d->thr.join();
		if (d->closed)
			d->closed();
		d->~Device();
	}
};

inline int tone_alloc(struct ausrc_st **stp, const struct ausrc *, struct ausrc_prm *prm, const char *device,
	ausrc_read_h *rh, ausrc_error_h *, void *arg)
{
	if (!prm || !rh || !prm->srate || !prm->ch || !prm->ptime)
		return RV_EINVAL;
	if (prm->fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	const double frequency = device && *device ? std::atof(device) : 1000;
	auto *st = new (mem_zalloc(sizeof(Device), Device::destructor)) Device;
	const struct ausrc_prm p = *prm;
	const std::size_t frames = std::size_t(p.srate) * p.ptime / 1000;
	st->start(p.ptime, [p, rh, arg, frequency, frames, buf = std::vector<std::int16_t>(frames * p.ch),
				   i = std::size_t(0)]() mutable {
		for (std::size_t f = 0; f < frames; ++f, ++i)
			std::fill_n(buf.begin() + f * p.ch, p.ch, tonecheck::sine(frequency, int(p.srate), i));
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size(), p.srate, p.ch);
		rh(&af, arg);
	});
	*stp = reinterpret_cast<struct ausrc_st *>(st);
	return 0;
}

inline int rec_alloc(struct auplay_st **stp, const struct auplay *, struct auplay_prm *prm, const char *device,
	auplay_write_h *wh, void *arg)
{
	if (!prm || !wh || !prm->srate || !prm->ch || !prm->ptime)
		return RV_EINVAL;
	if (prm->fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	auto rec = std::make_shared<Recording>();
	rec->srate = prm->srate;
	const std::string name = device ? device : "";
	{
		std::lock_guard g(registry_lock());
		recordings()[name] = rec;
	}
	auto *st = new (mem_zalloc(sizeof(Device), Device::destructor)) Device;
	// A stopped player's second is not heard on the device any more.
	st->closed = [name, rec] {
		std::lock_guard g(registry_lock());
		auto it = recordings().find(name);
		if (it != recordings().end() && it->second == rec)
			recordings().erase(it);
	};
	const struct auplay_prm p = *prm;
	const std::size_t frames = std::size_t(p.srate) * p.ptime / 1000;
	st->start(p.ptime, [p, wh, arg, rec, frames, buf = std::vector<std::int16_t>(frames * p.ch)]() mutable {
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size(), p.srate, p.ch);
		wh(&af, arg);
		std::lock_guard g(rec->lock);
		for (std::size_t f = 0; f < frames; ++f)
			rec->last.push_back(buf[f * p.ch]);
		while (rec->last.size() > p.srate)
			rec->last.pop_front();
	});
	*stp = reinterpret_cast<struct auplay_st *>(st);
	return 0;
}

// The two devices, registered for one test.
class Devices {
public:
	// Registers "tone" and "rec"; the first of each kind is what an account
	// without its own devices uses.
	int open()
	{
		int err = ausrc_register(&src_, uacore_ausrcl(), "tone", tone_alloc);
		if (!err)
			err = auplay_register(&play_, uacore_auplayl(), "rec", rec_alloc);
		return err;
	}
	~Devices() { close(); }
	void close()
	{
		src_ = static_cast<struct ausrc *>(mem_deref(src_));
		play_ = static_cast<struct auplay *>(mem_deref(play_));
		std::lock_guard g(registry_lock());
		recordings().clear();
	}

	// What the newest player on `device` played in its last second; empty
	// until it has played a whole second.
	static std::vector<std::int16_t> last_second(const std::string &device, int *rate)
	{
		std::shared_ptr<Recording> rec;
		{
			std::lock_guard g(registry_lock());
			auto it = recordings().find(device);
			if (it == recordings().end())
				return {};
			rec = it->second;
		}
		std::lock_guard g(rec->lock);
		*rate = int(rec->srate);
		if (rec->last.size() < rec->srate)
			return {};
		return {rec->last.begin(), rec->last.end()};
	}

	// Whether the last second on `device` carried the far side's tone
	// only (see tonecheck::hearsOnly).
	static bool hears(const std::string &device, double expected, double other)
	{
		int rate = 0;
		const auto s = last_second(device, &rate);
		return !s.empty() && tonecheck::hearsOnly(s, rate, expected, other);
	}

	// What hears() saw, for failure messages.
	static std::string describe(const std::string &device, double expected, double other)
	{
		int rate = 0;
		const auto s = last_second(device, &rate);
		return device + ": " +
		       (s.empty() ? std::string("no whole second played")
				  : tonecheck::describe(s, rate, expected, other));
	}

private:
	struct ausrc *src_ = nullptr;
	struct auplay *play_ = nullptr;
};

// An agent's sound in a test: the tone it sends and the device it plays on.
struct Voice {
	std::string device;
	double tone;

	// The account parameters that give an agent this voice.
	std::string params() const
	{
		return ";audio_source=tone," + std::to_string(static_cast<int>(tone)) + ";audio_player=rec," + device;
	}
};

namespace detail {

// Runs the main loop until `heard` holds, looking every 50 ms.
inline bool wait_heard(const std::function<bool()> &heard, std::uint64_t ms)
{
	auto next = std::chrono::steady_clock::now();
	bool yes = false;
	return siptest::run_until(
		[&] {
			if (!yes && std::chrono::steady_clock::now() >= next) {
				next += std::chrono::milliseconds(50);
				yes = heard();
			}
			return yes;
		},
		ms);
}

} // namespace detail

// Waits (running the main loop) until each agent hears the other's tone
// and not its own.
inline ::testing::AssertionResult hear_each_other(const Voice &a, const Voice &b, std::uint64_t ms = 8000)
{
	if (detail::wait_heard(
		    [&] {
			    return Devices::hears(a.device, b.tone, a.tone) && Devices::hears(b.device, a.tone, b.tone);
		    },
		    ms))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << Devices::describe(a.device, b.tone, a.tone) << "; " << Devices::describe(b.device, a.tone, b.tone);
}

// The same with linphone (recording, see linphone::Peer::record()) whose
// microphone plays `linphone_tone`.
inline ::testing::AssertionResult hear_each_other(
	const Voice &a, const linphone::Peer &lin, double linphone_tone, std::uint64_t ms = 8000)
{
	if (detail::wait_heard(
		    [&] { return Devices::hears(a.device, linphone_tone, a.tone) && lin.hears(a.tone, linphone_tone); },
		    ms))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << Devices::describe(a.device, linphone_tone, a.tone) << "; " << lin.describe(a.tone, linphone_tone);
}

} // namespace callaudio
