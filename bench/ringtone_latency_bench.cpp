// Incoming call to ringtone: the time from an incoming-call event handed to
// the application state to the first sound of the ringtone on a null sink,
// as its monitor source delivers it (so up to one 10 ms fragment of the
// monitor is included). The state decides through its call alerts and the
// real sound manager, whose output plays on a private PulseAudio server that
// this program starts and stops.
//
// BM_RingtoneWarm: a sound manager that has rung before (its output open,
// the file known), the later rings of a running program.
// BM_RingtoneFirstRing: a new sound manager and a ringtone file never read
// before, the first ring after start: the output is created and the file
// decoded on the way.
#include "alert_sound_rig.h"
#include "bench_check.h"
#include "ratio_reporter.h"
#include "sound_fakes.h"

#include <rovuzo/engine/native_tone_bus.h>
#include <rovuzo/platform/audio_stream.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

using namespace rovuzo;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

constexpr const char *kSink = "bench_ring";

// A private sound server with one null sink, for the life of the program.
class PrivateServer {
public:
	PrivateServer()
	{
		char tmpl[] = "/tmp/rovuzo-ring-bench-XXXXXX";
		if (!::mkdtemp(tmpl))
			return;
		dir_ = tmpl;
		fs::create_directories(dir_ / "run");
		::chmod((dir_ / "run").c_str(), 0700);
		::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
		::unsetenv("PULSE_SERVER");
		const std::string start = std::string("pulseaudio --daemonize=yes --exit-idle-time=-1 -n "
						      "--load=module-native-protocol-unix "
						      "--load='module-null-sink sink_name=") +
					  kSink + "' >/dev/null 2>&1";
		if (std::system(start.c_str()) != 0)
			return;
		started_ = true;
		for (int i = 0; i < 50 && !up_; ++i) {
			up_ = std::system("pactl info >/dev/null 2>&1") == 0;
			if (!up_)
				std::this_thread::sleep_for(100ms);
		}
		up_ = up_ && std::system((std::string("pactl set-default-sink ") + kSink).c_str()) == 0;
	}
	~PrivateServer()
	{
		if (started_)
			(void)std::system("pulseaudio -k >/dev/null 2>&1");
		std::error_code ec;
		if (!dir_.empty())
			fs::remove_all(dir_, ec);
	}
	bool up() const { return up_; }
	const fs::path &dir() const { return dir_; }

private:
	fs::path dir_;
	bool started_ = false;
	bool up_ = false;
};

PrivateServer *server = nullptr;

// The sink's monitor: the moment the first loud sample arrives after arm(),
// and the moment of the last loud one.
class FirstSound {
public:
	FirstSound()
	{
		backend_ = platform::makePulseAudioStreamBackend("rovuzo-ring-bench");
		platform::StreamCallbacks cb;
		cb.capture = [this](const std::int16_t *in, std::uint32_t n) {
			bool loud = false;
			for (std::uint32_t i = 0; i < n && !loud; ++i)
				loud = in[i] > kLoud || in[i] < -kLoud;
			if (!loud)
				return;
			std::lock_guard lock(mutex_);
			lastLoud_ = SteadyClock::now();
			if (armed_ && !first_) {
				first_ = lastLoud_;
				cv_.notify_all();
			}
		};
		bench_check(backend_->open(platform::StreamDirection::record, std::string(kSink) + ".monitor",
			{48000, 1}, 480, cb, &stream_));
	}
	void arm()
	{
		std::lock_guard lock(mutex_);
		armed_ = true;
		first_.reset();
	}
	SteadyClock::time_point wait()
	{
		std::unique_lock lock(mutex_);
		if (!cv_.wait_for(lock, 5s, [&] { return first_.has_value(); })) {
			std::fprintf(stderr, "no ringtone within 5 s\n");
			std::abort();
		}
		armed_ = false;
		return *first_;
	}
	// Waits until nothing loud came for 100 ms.
	void waitQuiet()
	{
		for (int i = 0; i < 300; ++i) {
			{
				std::lock_guard lock(mutex_);
				if (SteadyClock::now() - lastLoud_ > 100ms)
					return;
			}
			std::this_thread::sleep_for(10ms);
		}
		std::fprintf(stderr, "the ringtone did not stop\n");
		std::abort();
	}

private:
	static constexpr std::int16_t kLoud = 300;
	std::unique_ptr<platform::AudioStreamBackend> backend_;
	std::unique_ptr<platform::AudioStream> stream_;
	std::mutex mutex_;
	std::condition_variable cv_;
	bool armed_ = false;
	std::optional<SteadyClock::time_point> first_;
	SteadyClock::time_point lastLoud_{};
};

// A folder with a ringtone of its own (a new file each time).
fs::path ringtoneFolder()
{
	static int n = 0;
	const fs::path dir = server->dir() / ("sounds-" + std::to_string(++n));
	fs::create_directories(dir / "user");
	test::writeToneFile(dir / "user" / "incoming_ringtone.wav", 44100, 2, 2.0, 1000);
	return dir;
}

// One ring: the event, the first sound, then the caller's CANCEL and quiet.
double ringOnce(testing_support::AlertSoundRig &rig, FirstSound &monitor, int callId)
{
	monitor.arm();
	const auto sent = SteadyClock::now();
	rig.incoming(callId);
	const auto heard = monitor.wait();
	rig.state(callId, 6, 487, "Request Terminated");
	monitor.waitQuiet();
	return std::chrono::duration<double>(heard - sent).count();
}

void BM_RingtoneWarm(benchmark::State &state)
{
	FirstSound monitor;
	const fs::path dir = ringtoneFolder();
	testing_support::AlertSoundRig rig(dir / "user", dir / "bundle", dir / "generated", nativeMonoResampler());
	int callId = 1;
	ringOnce(rig, monitor, callId++);
	for (auto _ : state)
		state.SetIterationTime(ringOnce(rig, monitor, callId++));
}
BENCHMARK(BM_RingtoneWarm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RingtoneFirstRing(benchmark::State &state)
{
	FirstSound monitor;
	for (auto _ : state) {
		const fs::path dir = ringtoneFolder();
		testing_support::AlertSoundRig rig(
			dir / "user", dir / "bundle", dir / "generated", nativeMonoResampler());
		state.SetIterationTime(ringOnce(rig, monitor, 1));
	}
}
BENCHMARK(BM_RingtoneFirstRing)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	PrivateServer pulse;
	if (!pulse.up()) {
		std::fprintf(stderr, "peer missing: pulseaudio did not start\n");
		return 77;
	}
	server = &pulse;
	return bench::runWithRatios(argc, argv,
		{{"incoming call to first ringtone sound, warm vs first ring", "BM_RingtoneWarm",
			"BM_RingtoneFirstRing"}});
}
