// Audio bridge hot paths. The capture converter on 10 ms of 44.1 kHz stereo
// against libsamplerate (linear and fastest sinc) on the same input; the
// processing wrapper's render + capture per 10 ms frame with echo
// cancellation on and off against the bare audio-processing calls; the media
// pump's work per 10 ms (render reference, capture alignment, delay
// estimate, processing) against the same bare calls.
#include "bench_check.h"
#include <shim/audio_capture_converter.h>
#include <shim/audio_processing.h>

#include <samplerate.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "../shim/src/audio/bridge_int.h"
#include "ratio_reporter.h"

namespace {

// Times the audio path on 10 ms blocks and pairs each measurement with a baseline doing comparable
// work through the underlying library. The input is generated once, outside the timed loops, and
// is the same on both sides of a pair. The processing wrapper and the bridge keep state outside
// these functions, so those runs set it up at the start and take it down at the end. main() then
// reports the pairs as ratios, finding each benchmark by its name.
constexpr uint32_t kIn = 441;
// 10 ms at 48 kHz, which is what 441 input frames become: 441 * 48000 / 44100 = 480.
constexpr uint32_t kFrame = 480;

// Interleaved samples with a different tone on each side, about 491 Hz left and 772 Hz right, so
// the downmix has two unlike channels to combine.
std::vector<int16_t> stereo_input()
{
	std::vector<int16_t> v(kIn * 2);
	for (uint32_t i = 0; i < kIn; i++) {
		v[2 * i] = int16_t(8000 * std::sin(i * 0.07));
		v[2 * i + 1] = int16_t(6000 * std::sin(i * 0.11));
	}
	return v;
}

void BM_CaptureConverter(benchmark::State &state)
{
	auto in = stereo_input();
	// Set up once outside the loop, so resampling state carries over from block to block as in a
	// continuous stream.
	rovuzo_audio_capture_converter cc{};
	bench_check(rovuzo_audio_capture_converter_initialize(&cc, 44100, 2));
	// Two samples more than the nominal 480, for a call that yields slightly more than its share.
	int16_t out[kFrame + 2];
	for (auto _ : state) {
		uint32_t produced = 0;
		bench_check(rovuzo_audio_capture_converter_process(&cc, in.data(), kIn, out, kFrame + 2, &produced));
		benchmark::DoNotOptimize(out);
	}
	rovuzo_audio_capture_converter_dispose(&cc);
}

// libsamplerate with the same 16-bit in and out: convert, downmix, resample, convert back.
void samplerate_run(benchmark::State &state, int type)
{
	auto in = stereo_input();
	int err = 0;
	// One channel, because the downmix happens before resampling.
	SRC_STATE *src = src_new(type, 1, &err);
	std::vector<float> fin(kIn * 2), mono(kIn), fout(kFrame + 2);
	int16_t out[kFrame + 2];
	for (auto _ : state) {
		src_short_to_float_array(in.data(), fin.data(), int(kIn * 2));
		for (uint32_t i = 0; i < kIn; i++)
			mono[i] = 0.5f * (fin[2 * i] + fin[2 * i + 1]);
		// Zeroing the struct leaves end_of_input at 0, so the resampler treats each block as part
		// of a longer stream and keeps its history.
		SRC_DATA d{};
		d.data_in = mono.data();
		d.input_frames = kIn;
		d.data_out = fout.data();
		d.output_frames = kFrame + 2;
		// The ratio is output rate over input rate, about 1.088.
		d.src_ratio = 48000.0 / 44100.0;
		src_process(src, &d);
		// Only the frames produced by this call are converted; that can be fewer than the room
		// offered.
		src_float_to_short_array(fout.data(), out, int(d.output_frames_gen));
		benchmark::DoNotOptimize(out);
	}
	src_delete(src);
}
void BM_SamplerateLinear(benchmark::State &state)
{
	samplerate_run(state, SRC_LINEAR);
}
void BM_SamplerateSincFastest(benchmark::State &state)
{
	samplerate_run(state, SRC_SINC_FASTEST);
}

// Repeatable pseudo-random samples from 0 to 5999; the multiplication wraps as unsigned arithmetic
// does. With seed 1 the first x is 1015568748, its upper half is 15496, and the sample is 3496.
std::vector<int16_t> speechish(uint32_t seed)
{
	std::vector<int16_t> v(kFrame);
	uint32_t x = seed;
	for (auto &s : v) {
		x = x * 1664525u + 1013904223u;
		s = int16_t(int32_t(x >> 16) % 6000);
	}
	return v;
}

void wrapper_run(benchmark::State &state, int echo)
{
	// Clears whatever an earlier benchmark left behind, so that the configuration below is the one
	// that initialization picks up.
	rovuzo_audio_processing_shutdown();
	rovuzo_audio_processing_configure(echo, 1, 1, 40, 0);
	bench_check(rovuzo_audio_processing_initialize());
	auto far = speechish(1), near = speechish(2);
	std::vector<int16_t> mic(kFrame);
	for (auto _ : state) {
		bench_check(rovuzo_audio_processing_process_render(far.data(), kFrame));
		// The capture call works on this buffer, so it is refilled each time; otherwise later
		// rounds could process their own output. bare_run() pays for the same copy.
		std::memcpy(mic.data(), near.data(), sizeof(int16_t) * kFrame);
		bench_check(rovuzo_audio_processing_process_capture(mic.data(), kFrame));
		benchmark::DoNotOptimize(mic.data());
	}
	rovuzo_audio_processing_shutdown();
}
void BM_WrapperEchoOn(benchmark::State &state)
{
	wrapper_run(state, 1);
}
void BM_WrapperEchoOff(benchmark::State &state)
{
	wrapper_run(state, 0);
}

// The baseline for both the wrapper and the pump: the library called directly at 48 kHz mono on
// the same two signals. With echo cancellation off, the reverse stream and the delay are skipped
// as well.
void bare_run(benchmark::State &state, bool echo)
{
	webrtc::Config config;
	std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
	using L = webrtc::AudioProcessing::ChannelLayout;
	apm->Initialize(48000, 48000, 48000, L::kMono, L::kMono, L::kMono);
	apm->high_pass_filter()->Enable(true);
	apm->echo_cancellation()->Enable(echo);
	apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
	apm->noise_suppression()->Enable(true);
	auto far = speechish(1), near = speechish(2);
	webrtc::AudioFrame rf, cf;
	for (auto *f : {&rf, &cf}) {
		f->samples_per_channel_ = kFrame;
		f->sample_rate_hz_ = 48000;
		f->num_channels_ = 1;
	}
	for (auto _ : state) {
		std::memcpy(rf.data_, far.data(), sizeof(int16_t) * kFrame);
		if (echo)
			apm->AnalyzeReverseStream(&rf);
		std::memcpy(cf.data_, near.data(), sizeof(int16_t) * kFrame);
		// With echo cancellation on, the library wants the delay set again before every
		// ProcessStream() call.
		if (echo)
			apm->set_stream_delay_ms(40);
		apm->ProcessStream(&cf);
		benchmark::DoNotOptimize(cf.data_);
	}
}
void BM_BareEchoOn(benchmark::State &state)
{
	bare_run(state, true);
}
void BM_BareEchoOff(benchmark::State &state)
{
	bare_run(state, false);
}

// One render-reference frame and one capture frame through the pump, as the
// callbacks would leave them in the rings.
void pump_run(benchmark::State &state, int echo)
{
	using namespace rovuzo::bridge;
	// A shared object, not a local one, which is why the rings and unit numbers are put back at
	// the end.
	Bridge &b = bridge();
	b.capture_ring = std::make_unique<Ring>();
	b.render_ring = std::make_unique<Ring>();
	// The same numbers, 10 for capture and 11 for render, are passed with each ring write below.
	b.capture_unit.store(10);
	b.render_unit.store(11);
	rovuzo_audio_processing_shutdown();
	rovuzo_audio_processing_configure(echo, 1, 1, 40, 0);
	bench_check(rovuzo_audio_processing_initialize());
	Pump *pump = pump_new();
	auto far = speechish(1), near = speechish(2);
	uint64_t t = 1000000000;
	bool ok = true;
	for (auto _ : state) {
		bool flagged = false;
		// Each round writes one render frame at t and one capture frame 2 ms later, and sets each
		// clock to the end of the frame just written. The failures are gathered in ok and looked
		// at after the timing.
		ok &= b.render_ring->write(far.data(), kFrame, t, 11, &flagged);
		b.render_clock.store(t + kFrameNs);
		ok &= b.capture_ring->write(near.data(), kFrame, t + 2000000, 10, &flagged);
		b.capture_clock.store(t + 2000000 + kFrameNs);
		// Steps until the pump reports nothing more to do, so a round's time covers all the work
		// its two frames allow.
		while (pump_step(pump))
			;
		t += kFrameNs;
	}
	// More than one frame left in a ring means that the pump did not process everything it was
	// given, and the time would look better than it is.
	if (!ok || b.capture_ring->fill() > kFrame || b.render_ring->fill() > kFrame)
		state.SkipWithError("the pump fell behind the rings");
	// The pump goes first, before the processing and the rings it works with are taken down.
	pump_free(pump);
	rovuzo_audio_processing_shutdown();
	b.capture_unit.store(0);
	b.render_unit.store(0);
	b.capture_ring.reset();
	b.render_ring.reset();
}
void BM_PumpEchoOn(benchmark::State &state)
{
	pump_run(state, 1);
}
void BM_PumpEchoOff(benchmark::State &state)
{
	pump_run(state, 0);
}

BENCHMARK(BM_CaptureConverter);
BENCHMARK(BM_SamplerateLinear);
BENCHMARK(BM_SamplerateSincFastest);
BENCHMARK(BM_WrapperEchoOn);
BENCHMARK(BM_BareEchoOn);
BENCHMARK(BM_WrapperEchoOff);
BENCHMARK(BM_BareEchoOff);
BENCHMARK(BM_PumpEchoOn);
BENCHMARK(BM_PumpEchoOff);

} // namespace

int main(int argc, char **argv)
{
	// In each row the second string is the measured benchmark and the third its baseline. They
	// must match the registered function names exactly, so renaming a benchmark means changing it
	// here too.
	return bench::runWithRatios(argc, argv,
		{
			{"capture converter vs libsamplerate linear, 10 ms 44.1 kHz stereo", "BM_CaptureConverter",
				"BM_SamplerateLinear"},
			{"capture converter vs libsamplerate fastest sinc, 10 ms 44.1 kHz stereo",
				"BM_CaptureConverter", "BM_SamplerateSincFastest"},
			{"processing wrapper vs bare calls per 10 ms, echo cancellation on", "BM_WrapperEchoOn",
				"BM_BareEchoOn"},
			{"processing wrapper vs bare calls per 10 ms, echo cancellation off", "BM_WrapperEchoOff",
				"BM_BareEchoOff"},
			{"media pump vs bare calls per 10 ms, echo cancellation on", "BM_PumpEchoOn", "BM_BareEchoOn"},
			{"media pump vs bare calls per 10 ms, echo cancellation off", "BM_PumpEchoOff",
				"BM_BareEchoOff"},
		});
}
