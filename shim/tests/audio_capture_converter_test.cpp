/*
 * Checks a converter that turns 16-bit capture audio, mono or interleaved stereo at varying input
 * rates, into mono at 48 kHz. Callers initialize a state struct, size each output buffer with the
 * capacity function, pass buffers to process, then dispose. The state carries running input and
 * output totals between calls, and each call's output count follows from them, so rounding never
 * accumulates. The tests read and sometimes overwrite those totals to reach states a real stream
 * would take too long to produce.
 */
#include <shim/audio_capture_converter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Ties dispose to scope, so a failed ASSERT that leaves the test early still releases the
// converter. The struct starts zeroed, which gives dispose a null converter when initialize
// refused the format or was never reached.
struct Converter {
	rovuzo_audio_capture_converter cc{};
	~Converter() { rovuzo_audio_capture_converter_dispose(&cc); }
};

TEST(CaptureConverterCapacity, Table)
{
	// The expected capacity is the rounded-up frame count plus one spare: 512 * 48000 / 44100 is
	// 557.3, so 558 + 1 = 559. Mono at 48000 Hz is copied one to one and gets no spare, hence 480
	// against 481 for stereo. Zero stands for both empty input and an unusable format or size.
	struct Case {
		uint32_t frames, rate, channels, want;
	} cases[] = {
		{512, 44100, 2, 559}, {480, 48000, 1, 480}, {480, 48000, 2, 481}, {441, 44100, 1, 481},
		{160, 16000, 1, 481}, {960, 96000, 1, 481}, {0, 48000, 1, 0}, {480, 0, 1, 0}, {480, 48000, 3, 0},
		{480, 48000, 0, 0}, {0x7fffffff, 48000, 1, 0x7fffffff},
		{0x40000000, 48000, 2, 0}, // frames * channels above 2^31-1
		{0x7fffffff, 44100, 1, 0}, // rounded-up result above 2^31-2
	};
	for (const auto &c : cases)
		EXPECT_EQ(rovuzo_audio_capture_converter_output_capacity(c.frames, c.rate, c.channels), c.want)
			<< c.frames << " frames at " << c.rate << " Hz, " << c.channels << " ch";
}

TEST(CaptureConverterInit, RefusesBadFormats)
{
	EXPECT_EQ(rovuzo_audio_capture_converter_initialize(nullptr, 48000, 1), -50);
	struct Case {
		uint32_t rate, channels;
	} bad[] = {{0, 1}, {48000, 0}, {48000, 3}, {44100, 3}, {2000000, 1}};
	for (const auto &c : bad) {
		Converter c1;
		EXPECT_EQ(rovuzo_audio_capture_converter_initialize(&c1.cc, c.rate, c.channels), -50)
			<< c.rate << " Hz " << c.channels << " ch";
		// A refused format must leave the struct as if untouched, with no rate stored and nothing
		// to release.
		EXPECT_EQ(c1.cc.input_rate, 0u);
		EXPECT_EQ(c1.cc.converter, nullptr);
	}
	Converter pass;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&pass.cc, 48000, 1), 0);
	EXPECT_EQ(pass.cc.converter, nullptr) << "48 kHz mono is a pass-through";
	Converter conv;
	// Stereo at 48 kHz needs no rate change but still has to be mixed down, so it does create a
	// converter.
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, 48000, 2), 0);
	EXPECT_NE(conv.cc.converter, nullptr);
	rovuzo_audio_capture_converter_dispose(nullptr);
}

// Over a whole stream of buffers of varying size the output total is
// floor(input total * 48000 / rate) after every call.
TEST(CaptureConverterProcess, ExactAccountingAcrossRatesAndLengths)
{
	// Lengths run from whole periods to single frames, so many calls end between two output
	// samples. At 11025 Hz one-frame buffers bring the total to 4, 8, then 13, so the third call
	// yields 5 frames. At 192000 Hz a single frame after 1920 yields none, which is still a
	// success.
	struct Case {
		uint32_t rate, channels;
		std::vector<uint32_t> lengths;
	} cases[] = {
		{44100, 2, {441}},
		{44100, 1, {512, 512, 1, 7, 1024, 333}},
		{48000, 1, {480, 1, 479, 4096}},
		{48000, 2, {480, 13, 512}},
		{16000, 1, {160, 1, 2, 3, 320}},
		{8000, 2, {80, 7, 1}},
		{22050, 1, {256, 256, 3}},
		{32000, 1, {320, 1}},
		{88200, 2, {882, 1, 1, 1, 100}},
		{96000, 1, {960, 1, 3, 511}},
		{192000, 2, {1920, 1, 5}},
		{11025, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
	};
	for (const auto &c : cases) {
		Converter conv;
		ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, c.rate, c.channels), 0);
		uint64_t in_total = 0, out_total = 0;
		// The same state serves all three rounds, so fractions left by one round carry into the
		// next.
		for (int round = 0; round < 3; round++) {
			for (uint32_t n : c.lengths) {
				std::vector<int16_t> in(size_t(n) * c.channels, 100);
				uint32_t cap = rovuzo_audio_capture_converter_output_capacity(n, c.rate, c.channels);
				std::vector<int16_t> out(cap);
				// Starts at a nonzero value, so a call that failed to write the count would upset
				// the total below.
				uint32_t produced = 99;
				ASSERT_EQ(rovuzo_audio_capture_converter_process(
						  &conv.cc, in.data(), n, out.data(), cap, &produced),
					0)
					<< c.rate << " Hz " << c.channels << " ch, " << n << " frames";
				in_total += n;
				out_total += produced;
				EXPECT_EQ(out_total, in_total * 48000 / c.rate)
					<< c.rate << " Hz " << c.channels << " ch after " << in_total;
				// Holds from the very first sample, so the stream may not fade in from silence,
				// and stereo input with equal channels must average to the same value.
				for (uint32_t i = 0; i < produced; i++)
					ASSERT_EQ(out[i], 100) << c.rate << " Hz: constant input stays constant";
			}
		}
		EXPECT_EQ(conv.cc.input_total, in_total);
		EXPECT_EQ(conv.cc.output_total, out_total);
	}
}

TEST(CaptureConverterProcess, HundredBuffersOf441MakeOneSecond)
{
	Converter conv;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, 44100, 2), 0);
	std::vector<int16_t> in(441 * 2, 7);
	int16_t out[600];
	uint64_t total = 0;
	for (int i = 0; i < 100; i++) {
		uint32_t produced = 0;
		ASSERT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 441, out, 600, &produced), 0);
		// 441 * 48000 / 44100 is exactly 480, so no buffer may come out one frame short or long,
		// the first included.
		EXPECT_EQ(produced, 480u) << "buffer " << i;
		total += produced;
	}
	EXPECT_EQ(total, 48000u);
}

TEST(CaptureConverterProcess, StereoIsAveraged)
{
	Converter conv;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, 44100, 2), 0);
	std::vector<int16_t> in;
	for (int i = 0; i < 441; i++) {
		in.push_back(1000);
		in.push_back(-1000);
	}
	int16_t out[600];
	uint32_t produced = 0;
	ASSERT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 441, out, 600, &produced), 0);
	ASSERT_EQ(produced, 480u);
	// Opposite channels average to zero; one step of rounding is allowed because the rate changes
	// too.
	for (uint32_t i = 0; i < produced; i++)
		EXPECT_LE(std::abs(out[i]), 1) << "sample " << i;

	Converter same;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&same.cc, 48000, 2), 0);
	// With equal rates the averages are exact: (300 + 100) / 2 = 200. The second pair sums to
	// -65536, which does not fit 16 bits, so the mix has to be computed wider to return -32768.
	int16_t pair[] = {300, 100, -32768, -32768};
	ASSERT_EQ(rovuzo_audio_capture_converter_process(&same.cc, pair, 2, out, 3, &produced), 0);
	ASSERT_EQ(produced, 2u);
	EXPECT_EQ(out[0], 200);
	EXPECT_EQ(out[1], -32768);
}

// A 1 kHz tone keeps its frequency and level through 44.1 kHz conversion:
// compare against the ideal tone at 48 kHz, allowing one input frame of delay.
TEST(CaptureConverterProcess, ToneSurvivesResampling)
{
	Converter conv;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, 44100, 1), 0);
	std::vector<int16_t> in(44100);
	for (size_t i = 0; i < in.size(); i++)
		in[i] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000 * double(i) / 44100)));
	std::vector<int16_t> out(48001);
	uint32_t produced = 0;
	ASSERT_EQ(rovuzo_audio_capture_converter_process(
			  &conv.cc, in.data(), 44100, out.data(), uint32_t(out.size()), &produced),
		0);
	ASSERT_EQ(produced, 48000u);
	double err = 0, sig = 0;
	// The first 100 samples are skipped to keep start-up effects out of the ratio.
	for (size_t k = 100; k < produced; k++) {
		double t = double(k) / 48000 - 1.0 / 44100;
		double want = 10000 * std::sin(2 * M_PI * 1000 * t);
		err += (out[k] - want) * (out[k] - want);
		sig += want * want;
	}
	// 30 dB means the error energy stays below a thousandth of the tone's energy.
	EXPECT_GT(10 * std::log10(sig / err), 30.0) << "signal-to-error ratio in dB";
}

TEST(CaptureConverterProcess, ErrorsLeaveTotalsUnchanged)
{
	Converter conv;
	ASSERT_EQ(rovuzo_audio_capture_converter_initialize(&conv.cc, 44100, 2), 0);
	std::vector<int16_t> in(512 * 2, 1);
	std::vector<int16_t> out(600);
	uint32_t produced = 5;

	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 512, out.data(), 600, nullptr), -50);
	EXPECT_EQ(rovuzo_audio_capture_converter_process(nullptr, in.data(), 512, out.data(), 600, &produced), -50);
	// The count is cleared even when the converter pointer is null; it held 5 before.
	EXPECT_EQ(produced, 0u);
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, nullptr, 512, out.data(), 600, &produced), -50);
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 512, nullptr, 600, &produced), -50);
	rovuzo_audio_capture_converter zeroed{};
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&zeroed, in.data(), 512, out.data(), 600, &produced), -50);

	produced = 5;
	// The limit is the full capacity, not the frames actually due: this call would yield 557, yet
	// 558 is refused. Nothing is consumed, so the caller can retry the same buffer with more room.
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 512, out.data(), 558, &produced),
		ROVUZO_CC_OUTPUT_SIZE)
		<< "one frame short of the capacity 559";
	EXPECT_EQ(produced, 0u);
	EXPECT_EQ(conv.cc.input_total, 0u);
	EXPECT_EQ(conv.cc.output_total, 0u);

	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 0, out.data(), 0, &produced), 0);
	EXPECT_EQ(produced, 0u);

	// Adding 512 would wrap the 64-bit input total, so the call must fail before changing it.
	conv.cc.input_total = UINT64_MAX - 10;
	conv.cc.output_total = 0;
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 512, out.data(), 600, &produced),
		ROVUZO_CC_INPUT_SIZE);
	EXPECT_EQ(conv.cc.input_total, UINT64_MAX - 10);

	// Totals far beyond what 32-bit counting could hold still convert.
	conv.cc.input_total = 44100ull * 1000000000ull;
	// Both totals stay in the 44100 to 48000 proportion, so the next 441 frames are due exactly
	// 480.
	conv.cc.output_total = 48000ull * 1000000000ull;
	ASSERT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 441, out.data(), 600, &produced), 0);
	EXPECT_EQ(produced, 480u);

	// An output total that ran ahead of the input is refused.
	conv.cc.output_total += 1000;
	// Counted from the totals set above, 882 input frames make 960 due while 1480 are recorded as
	// delivered. The difference would be negative, and in unsigned arithmetic a huge count.
	EXPECT_EQ(rovuzo_audio_capture_converter_process(&conv.cc, in.data(), 441, out.data(), 600, &produced),
		ROVUZO_CC_OUTPUT_SIZE);
}

} // namespace
