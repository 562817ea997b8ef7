// Device modules on a private PulseAudio server (run under
// platform/audio/tests/run_with_pulseaudio.sh; skipped without it).
#include "../../base/tests/scoped_env.h"

#include <uacore/audev.h>
#include <uacore/auutil.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/mod.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls every 10 ms for up to ms milliseconds on the steady clock, which a change of the system
// time does not move. After the deadline the condition is asked once more, so one that came true
// during the last sleep still counts.
bool wait_for(const std::function<bool()> &done, int ms)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return done();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

bool listed(const struct list *l, const char *name)
{
	// The names are compared exactly, including case, whereas opening a device accepts "rovuzo
	// second output" for "Rovuzo Second Output".
	for (struct le *le = list_head(l); le; le = le->next)
		if (!strcmp(static_cast<const struct mediadev *>(le->data)->name, name))
			return true;
	return false;
}

class PulseDevices : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		// The copy outside the wrapper is not the one that counts.
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest "
					"uacore_pulse_devices";
		ASSERT_EQ(0, coreaudio_module_init());
		ASSERT_EQ(0, audiounit_module_init());
	}
	// This runs after a skip in SetUp too, when neither module was started, so the results of the
	// close calls are dropped. The modules close in the reverse order of their start.
	void TearDown() override
	{
		(void)audiounit_module_close();
		(void)coreaudio_module_close();
	}
};

// A tone generator for the player's callback. The fields are atomic because the test thread may
// read calls while the audio side is writing.
struct Sine {
	std::atomic<size_t> pos{0};
	std::atomic<size_t> calls{0};
	static void write(struct auframe *af, void *arg)
	{
		auto *s = static_cast<Sine *>(arg);
		// Starting from the stored position keeps the phase continuous from one frame to the next.
		// A restart at zero would put jumps into the tone and spread its energy over other
		// frequencies.
		size_t p = s->pos;
		for (size_t i = 0; i < af->sampc; ++i, ++p) {
			// p / srate is the time in seconds, so at 48000 Hz one period of the 1000 Hz tone
			// takes 48 samples. The peak of 0.3 becomes about 9830 in 16-bit form.
			const double v = 0.3 * std::sin(2 * M_PI * 1000 * (double)p / af->srate);
			if (af->fmt == AUFMT_FLOAT)
				static_cast<float *>(af->sampv)[i] = (float)v;
			else
				static_cast<int16_t *>(af->sampv)[i] = (int16_t)(v * 32767);
		}
		s->pos = p;
		++s->calls;
	}
};

// Collects what a source delivers. Both vectors grow in the callback, so the lock must be held
// whenever they are touched while the source is alive.
struct Rec {
	std::mutex lock;
	std::vector<int16_t> pcm;
	std::vector<uint32_t> rates;
	static void read(struct auframe *af, void *arg)
	{
		auto *r = static_cast<Rec *>(arg);
		std::lock_guard g(r->lock);
		r->rates.push_back(af->srate);
		// Float samples are scaled to 16 bits, so the tone check can use the same limits for both
		// formats.
		for (size_t i = 0; i < af->sampc; ++i)
			r->pcm.push_back(af->fmt == AUFMT_FLOAT ? (int16_t)(static_cast<float *>(af->sampv)[i] * 32767)
								: static_cast<int16_t *>(af->sampv)[i]);
	}
	size_t size()
	{
		std::lock_guard g(lock);
		return pcm.size();
	}
};

TEST_F(PulseDevices, ListsDevicesAndRefusesWhatItCannotOpen)
{
	const struct auplay *ap = auplay_find(uacore_auplayl(), "coreaudio");
	const struct ausrc *as = ausrc_find(uacore_ausrcl(), "coreaudio");
	ASSERT_NE(nullptr, ap);
	ASSERT_NE(nullptr, as);
	EXPECT_TRUE(listed(&ap->dev_list, "Rovuzo Test Output"));
	EXPECT_TRUE(listed(&ap->dev_list, "Rovuzo Second Output"));
	EXPECT_TRUE(listed(&as->dev_list, "Rovuzo Test Input"));
	EXPECT_FALSE(listed(&ap->dev_list, "Rovuzo Test Input"));

	// The default device is reached by its name in either case, by an empty string and by null. An
	// unknown device and an unsupported format give different errors, and the latter is reported
	// even for a device that exists.
	struct Case {
		const char *dev;
		int fmt;
		int err;
	} cases[] = {
		{"DEFAULT", AUFMT_S16LE, 0},
		{"", AUFMT_S16LE, 0},
		{nullptr, AUFMT_FLOAT, 0},
		{"No Such Device", AUFMT_S16LE, RV_ENODEV},
		{"default", AUFMT_PCMA, RV_ENOTSUP},
		{"default", 99, RV_ENOTSUP},
	};
	// Both modules have to give the same result for each row, as player and as source.
	for (const char *mod : {"coreaudio", "audiounit"}) {
		for (const Case &c : cases) {
			Sine sine;
			struct auplay_prm pp = {48000, 1, 20, c.fmt};
			struct auplay_st *ps = nullptr;
			EXPECT_EQ(c.err, auplay_alloc(&ps, uacore_auplayl(), mod, &pp, c.dev, Sine::write, &sine))
				<< mod << " player " << (c.dev ? c.dev : "(null)") << " fmt " << c.fmt;
			// The stream is released inside the loop body because its callback holds a pointer to
			// sine, which ends with this iteration.
			mem_deref(ps);
			Rec rec;
			struct ausrc_prm sp = {48000, 1, 20, c.fmt, 0};
			struct ausrc_st *ss = nullptr;
			EXPECT_EQ(c.err, ausrc_alloc(&ss, uacore_ausrcl(), mod, &sp, c.dev, Rec::read, nullptr, &rec))
				<< mod << " source " << (c.dev ? c.dev : "(null)") << " fmt " << c.fmt;
			mem_deref(ss);
		}
	}
}

TEST_F(PulseDevices, PlayedToneComesBackThroughTheMonitor)
{
	struct Case {
		const char *play_mod;
		const char *rec_mod;
		int play_fmt;
		uint32_t rec_rate;
		int rec_fmt;
	} cases[] = {
		{"coreaudio", "coreaudio", AUFMT_S16LE, 48000, AUFMT_S16LE},
		{"audiounit", "audiounit", AUFMT_FLOAT, 16000, AUFMT_FLOAT},
	};
	for (const Case &c : cases) {
		Sine sine;
		struct auplay_prm pp = {48000, 1, 20, c.play_fmt};
		struct auplay_st *ps = nullptr;
		ASSERT_EQ(0, auplay_alloc(&ps, uacore_auplayl(), c.play_mod, &pp, "rovuzo second output", Sine::write,
				     &sine))
			<< c.play_mod;
		Rec rec;
		struct ausrc_prm sp = {c.rec_rate, 1, 20, c.rec_fmt, 0};
		struct ausrc_st *ss = nullptr;
		ASSERT_EQ(0, ausrc_alloc(&ss, uacore_ausrcl(), c.rec_mod, &sp, "Monitor of Rovuzo Second Output",
				     Rec::read, nullptr, &rec))
			<< c.rec_mod;
		// Waits for one second of audio, 48000 or 16000 samples depending on the case, and allows
		// ten seconds for it.
		const bool got = wait_for([&] { return rec.size() >= c.rec_rate; }, 10000);
		// Both streams are released before the result is checked. A failed ASSERT leaves the
		// function at once, and the callbacks must not be left with pointers to sine and rec.
		mem_deref(ss);
		mem_deref(ps);
		ASSERT_TRUE(got) << c.rec_mod << " recorded " << rec.size();
		// The lock is taken only after the message above, which calls rec.size(); that locks the
		// same mutex, and a std::mutex must not be locked twice by one thread.
		std::lock_guard g(rec.lock);
		for (uint32_t r : rec.rates)
			ASSERT_EQ(c.rec_rate, r);
		// Only the last fifth of a second is analysed, 9600 samples at 48000 Hz or 3200 at 16000
		// Hz, so silence at the start does not count. At least rec_rate samples are present, so
		// the subtraction below cannot wrap.
		const size_t n = c.rec_rate / 5;
		const size_t from = rec.pcm.size() - n;
		struct goertzel on, off;
		goertzel_init(&on, c.rec_rate, 1000);
		// 1700 Hz is the reference for "no tone". In 0.2 s it makes 340 whole cycles and the 1000
		// Hz tone 200, so the tone leaks very little into this detector.
		goertzel_init(&off, c.rec_rate, 1700);
		for (size_t i = from; i < rec.pcm.size(); ++i) {
			goertzel_update(&on, rec.pcm[i]);
			goertzel_update(&off, rec.pcm[i]);
		}
		const double p_on = goertzel_result(&on), p_off = goertzel_result(&off);
		EXPECT_GT(p_on, 1e10) << c.play_mod << " -> " << c.rec_mod;
		// The floor above shows that a signal arrived at all; this ratio shows that it is the tone
		// and not noise, which would raise both detectors.
		EXPECT_GT(p_on, 100 * p_off) << c.play_mod << " -> " << c.rec_mod;
	}
}

// Loaded by name from the compiled-in table, as the engine's configuration
// names them: both register a player and a source on the server.
TEST(PulseDevicesTable, LoadByNameOnTheServer)
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest uacore_pulse_devices";
	for (const char *name : {"coreaudio", "audiounit"}) {
		SCOPED_TRACE(name);
		ASSERT_EQ(0, module_load(nullptr, name));
		// The second load is refused, and it does not add a hold on the module: a single unload
		// below is enough to remove the player.
		EXPECT_EQ(RV_EALREADY, module_load(nullptr, name));
		const struct auplay *ap = auplay_find(uacore_auplayl(), name);
		ASSERT_NE(nullptr, ap);
		EXPECT_NE(nullptr, ausrc_find(uacore_ausrcl(), name));
		Sine sine;
		struct auplay_prm pp = {48000, 1, 20, AUFMT_S16LE};
		struct auplay_st *ps = nullptr;
		ASSERT_EQ(0, auplay_alloc(&ps, uacore_auplayl(), name, &pp, "default", Sine::write, &sine));
		// Several calls show that the server keeps asking for audio, not just that the stream
		// could be opened.
		EXPECT_TRUE(wait_for([&] { return sine.calls >= 5; }, 10000));
		// The stream has to go before the unload, since the module's code serves it.
		mem_deref(ps);
		module_unload(name);
		EXPECT_EQ(nullptr, auplay_find(uacore_auplayl(), name));
	}
	mod_close();
}

// Collects the core's log lines while alive.
class CoreLog {
public:
	CoreLog()
	{
		// The target is set before the handler is registered and cleared after it is removed, so
		// no line is lost in between. As g_lines is a single pointer, only one CoreLog may be
		// alive at a time.
		g_lines = &lines_;
		log_register_handler(&lg_);
	}
	~CoreLog()
	{
		log_unregister_handler(&lg_);
		g_lines = nullptr;
	}
	std::string text() const
	{
		std::string t;
		for (const auto &l : lines_)
			t += l;
		return t;
	}

private:
	// The log callback has no argument for user data, so it finds the collecting object through
	// the static pointer.
	static void handler(uint32_t, const char *msg)
	{
		if (g_lines)
			g_lines->push_back(msg);
	}
	static inline std::vector<std::string> *g_lines;
	std::vector<std::string> lines_;
	struct log lg_ = {LE_INIT, handler};
};

// With no server to reach, loading fails at once with the reason in the
// core's log, and nothing of the module stays registered.
TEST(DeviceModules, WithoutASoundServerTheyStayOutAndSayWhy)
{
	// PULSE_SERVER tells the PulseAudio client library where to connect. A socket path that does
	// not exist makes the connection fail without waiting for a server.
	ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/rovuzo-no-server");
	struct Case {
		const char *name;
		int err;
		// Each fragment must occur somewhere in the collected text; their order is not checked.
		std::vector<std::string> lines;
	};
	const Case cases[] = {
		{"coreaudio", RV_ENODEV, {"coreaudio: sound server not reachable", "module coreaudio.so: "}},
		{"audiounit", RV_ENOENT,
			{"audiounit: sound server not reachable", "audiounit: AUHAL not found",
				"module audiounit.so: "}},
	};
	for (const Case &c : cases) {
		CoreLog log;
		EXPECT_EQ(c.err, module_load(nullptr, c.name)) << c.name;
		const std::string text = log.text();
		for (const std::string &l : c.lines)
			EXPECT_NE(std::string::npos, text.find(l)) << c.name << ": " << l << " in\n" << text;
		// The failed load must leave no entry in the module table either, besides the player and
		// source lists checked below.
		EXPECT_EQ(nullptr, mod_find((std::string(c.name) + ".so").c_str())) << c.name;
		EXPECT_EQ(nullptr, auplay_find(uacore_auplayl(), c.name)) << c.name;
		EXPECT_EQ(nullptr, ausrc_find(uacore_ausrcl(), c.name)) << c.name;
	}
}

} // namespace
