// Resampler, FIR filter, WAV files, DTMF tones and detector; libsamplerate,
// libsndfile and spandsp serve as outside references.
#include <uacore/auutil.h>

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <samplerate.h>
#include <sndfile.h>
#include <spandsp.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Interleaved samples with the same sine in every channel. The frame count is per channel, and the
// amplitude must stay within 16 bits since nothing is clamped.
std::vector<int16_t> sine(uint32_t rate, unsigned ch, double freq, size_t frames, double amp = 12000)
{
	std::vector<int16_t> v(frames * ch);
	for (size_t i = 0; i < frames; ++i)
		for (unsigned c = 0; c < ch; ++c)
			v[i * ch + c] = (int16_t)std::lround(amp * std::sin(2 * M_PI * freq * (double)i / rate));
	return v;
}

// ---- resampler

TEST(Auresamp, SetupErrors)
{
	// Zero rates or channel counts are invalid arguments. Rates that do not divide evenly, such as
	// 44100 and 48000, and more than two channels are well formed but not supported.
	struct Case {
		uint32_t irate;
		unsigned ich;
		uint32_t orate;
		unsigned och;
		int err;
	} cases[] = {
		{0, 1, 8000, 1, RV_EINVAL},
		{8000, 0, 8000, 1, RV_EINVAL},
		{8000, 1, 0, 1, RV_EINVAL},
		{8000, 1, 8000, 0, RV_EINVAL},
		{44100, 1, 48000, 1, RV_ENOTSUP},
		{48000, 1, 44100, 1, RV_ENOTSUP},
		{8000, 3, 16000, 1, RV_ENOTSUP},
		{8000, 1, 16000, 3, RV_ENOTSUP},
		{8000, 1, 48000, 2, 0},
		{48000, 2, 16000, 1, 0},
		{48000, 1, 48000, 2, 0},
	};
	for (const Case &c : cases) {
		struct auresamp rs;
		auresamp_init(&rs);
		EXPECT_EQ(c.err, auresamp_setup(&rs, c.irate, c.ich, c.orate, c.och))
			<< c.irate << "/" << c.ich << " -> " << c.orate << "/" << c.och;
	}
	EXPECT_EQ(RV_EINVAL, auresamp_setup(nullptr, 8000, 1, 16000, 1));
}

TEST(Auresamp, CountsAndRoom)
{
	// Counts are samples over all channels, not frames. 320 stereo samples at 8000 Hz are 160
	// frames, which become 160 * 6 = 960 mono samples at 48000 Hz.
	struct Case {
		uint32_t irate;
		unsigned ich;
		uint32_t orate;
		unsigned och;
		size_t inc;  // input samples
		size_t room; // output room
		int err;
		size_t outc; // on success
	} cases[] = {
		// Down needs room for the whole input although it writes less.
		{48000, 1, 16000, 1, 960, 960, 0, 320},
		{48000, 1, 16000, 1, 960, 959, RV_ENOMEM, 0},
		{8000, 2, 48000, 1, 320, 960, 0, 960},
		{8000, 2, 48000, 1, 320, 959, RV_ENOMEM, 0},
		{8000, 1, 16000, 2, 160, 640, 0, 640},
		{48000, 2, 8000, 2, 1920, 1920, 0, 320},
		{16000, 1, 16000, 2, 160, 320, 0, 320},
	};
	for (const Case &c : cases) {
		struct auresamp rs;
		auresamp_init(&rs);
		ASSERT_EQ(0, auresamp_setup(&rs, c.irate, c.ich, c.orate, c.och));
		std::vector<int16_t> in(c.inc, 100), out(c.room + 1);
		// Goes in as the room in the output and comes back as the number of samples written.
		size_t outc = c.room;
		EXPECT_EQ(c.err, auresamp(&rs, out.data(), &outc, in.data(), in.size()))
			<< c.irate << "/" << c.ich << " -> " << c.orate << "/" << c.och << " room " << c.room;
		if (!c.err) {
			EXPECT_EQ(c.outc, outc) << c.irate << " -> " << c.orate;
		}
	}
	struct auresamp rs;
	auresamp_init(&rs);
	int16_t buf[4] = {};
	size_t n = 4;
	EXPECT_EQ(RV_EINVAL, auresamp(&rs, buf, &n, buf, 4)) << "nothing set up";
	// Setting up equal formats succeeds but leaves nothing to run, so a caller has to pass such
	// audio on without calling auresamp.
	ASSERT_EQ(0, auresamp_setup(&rs, 8000, 1, 8000, 1));
	EXPECT_EQ(RV_EINVAL, auresamp(&rs, buf, &n, buf, 4)) << "equal formats clear the resampler";
}

TEST(Auresamp, ChannelMapping)
{
	// Equal rates: no filter, so the samples show the mapping exactly.
	struct auresamp rs;
	auresamp_init(&rs);
	ASSERT_EQ(0, auresamp_setup(&rs, 16000, 2, 16000, 1));
	// Chosen odd so that the order of halving and adding shows: 101 and 301 give 50 + 150 = 200,
	// while adding first would give 201. Likewise -7 and -9 give -7 and not -8.
	const int16_t st[] = {101, 301, -7, -9};
	int16_t out[4] = {};
	size_t n = 4;
	ASSERT_EQ(0, auresamp(&rs, out, &n, st, 4));
	ASSERT_EQ(2u, n);
	EXPECT_EQ(50 + 150, out[0]) << "halves truncated before the sum";
	EXPECT_EQ(-3 + -4, out[1]);

	// Setting up again without auresamp_init replaces the earlier conversion.
	ASSERT_EQ(0, auresamp_setup(&rs, 16000, 1, 16000, 2));
	const int16_t mo[] = {5, -6};
	n = 4;
	ASSERT_EQ(0, auresamp(&rs, out, &n, mo, 2));
	ASSERT_EQ(4u, n);
	EXPECT_EQ((std::vector<int16_t>{5, 5, -6, -6}), std::vector<int16_t>(out, out + 4));
}

// Signal-to-noise ratio of ours against the reference, at the best lag and
// gain (both converters delay and shape the signal a little differently).
double snr_db(const std::vector<int16_t> &ours, const std::vector<float> &ref, size_t skip)
{
	// Returned as it is when no lag has any signal to compare, which fails every floor in the
	// table below.
	double best = -1e9;
	for (int lag = -40; lag <= 40; ++lag) {
		double sxy = 0, sxx = 0, syy = 0;
		// Leaves out skip samples at both ends, where the filters start up and run out.
		for (size_t i = skip; i + skip < ours.size(); ++i) {
			const long j = (long)i + lag;
			if (j < 0 || (size_t)j >= ref.size())
				continue;
			// The reference holds floats around the range -1 to 1, so it is scaled to the 16-bit
			// range of ours.
			const double x = ref[(size_t)j] * 32768.0, y = ours[i];
			sxy += x * y;
			sxx += x * x;
			syy += y * y;
		}
		if (sxx <= 0 || syy <= 0)
			continue;
		// The least-squares gain, which makes the sum of (y - g * x) squared smallest. Multiplied
		// out, that sum is the noise on the next line, so no second pass over the samples is
		// needed.
		const double g = sxy / sxx;
		const double noise = syy - 2 * g * sxy + g * g * sxx;
		const double sig = g * g * sxx;
		// The lower limit on the noise keeps the division and logarithm defined when both signals
		// agree completely or rounding takes the noise below zero.
		best = std::max(best, 10 * std::log10(sig / std::max(noise, 1e-9)));
	}
	return best;
}

TEST(Auresamp, MatchesLibsamplerateOnSines)
{
	struct Case {
		uint32_t irate, orate;
		double freq;
		double floor_db;
	} cases[] = {
		// Odd ratios and 32 kHz input leave a fraction of a sample of delay
		// that no lag can take out: their floors are lower.
		{8000, 16000, 440, 70},
		{16000, 8000, 440, 36},
		{16000, 48000, 1000, 20},
		{48000, 16000, 1000, 20},
		{8000, 48000, 697, 55},
		{48000, 8000, 697, 35},
		{16000, 32000, 1500, 65},
		{32000, 16000, 1500, 22},
		{8000, 16000, 3000, 60},
	};
	for (const Case &c : cases) {
		const size_t frames = c.irate / 5; // 200 ms
		const std::vector<int16_t> in = sine(c.irate, 1, c.freq, frames);
		struct auresamp rs;
		auresamp_init(&rs);
		ASSERT_EQ(0, auresamp_setup(&rs, c.irate, 1, c.orate, 1));
		// Room for the larger of input and output, since a conversion down asks for room for its
		// whole input.
		std::vector<int16_t> out(std::max(in.size(), in.size() * c.orate / c.irate));
		size_t outc = out.size();
		ASSERT_EQ(0, auresamp(&rs, out.data(), &outc, in.data(), in.size()));
		out.resize(outc);

		// The reference gets 64 frames of spare room; its real length comes back in
		// output_frames_gen.
		std::vector<float> fin(in.size()), fout(out.size() + 64);
		src_short_to_float_array(in.data(), fin.data(), (int)in.size());
		SRC_DATA d{};
		d.data_in = fin.data();
		d.data_out = fout.data();
		d.input_frames = (long)fin.size();
		d.output_frames = (long)fout.size();
		d.src_ratio = (double)c.orate / c.irate;
		ASSERT_EQ(0, src_simple(&d, SRC_SINC_BEST_QUALITY, 1));
		fout.resize((size_t)d.output_frames_gen);

		// Skips 10 ms at each end, counted at the output rate.
		const double snr = snr_db(out, fout, c.orate / 100);
		EXPECT_GE(snr, c.floor_db) << c.irate << " -> " << c.orate << " at " << c.freq << " Hz";
	}
}

TEST(Auresamp, StateCarriesAcrossFrames)
{
	// One block at once and the same block in 10 ms frames give the same
	// output: the filter history runs on across calls.
	const std::vector<int16_t> in = sine(48000, 1, 700, 4800);
	struct auresamp a, b;
	auresamp_init(&a);
	auresamp_init(&b);
	ASSERT_EQ(0, auresamp_setup(&a, 48000, 1, 16000, 1));
	ASSERT_EQ(0, auresamp_setup(&b, 48000, 1, 16000, 1));
	std::vector<int16_t> whole(in.size());
	size_t n = whole.size();
	ASSERT_EQ(0, auresamp(&a, whole.data(), &n, in.data(), in.size()));
	whole.resize(n);
	std::vector<int16_t> parts;
	// Ten calls of 480 samples, each giving 160. Both paths must end with the same 1600 samples.
	for (size_t off = 0; off < in.size(); off += 480) {
		int16_t buf[480];
		// Set anew for each call, because the call before overwrote it with 160 while the room
		// must again cover all 480 input samples.
		size_t k = 480;
		ASSERT_EQ(0, auresamp(&b, buf, &k, in.data() + off, 480));
		parts.insert(parts.end(), buf, buf + k);
	}
	EXPECT_EQ(whole, parts);
}

// The conversion done the long way with the public filter: up repeats
// every frame then filters every sample, down filters every sample then
// keeps every ratio-th frame. Its history runs on across calls as ours does.
struct LongWay {
	// Has no initial value of its own: the first setup finds irate at 0 and resets it, so setup
	// must come before run.
	struct fir f;
	uint32_t irate = 0, orate = 0;
	unsigned ich = 0, och = 0;
	const int16_t *taps = nullptr;

	// The taps are the resampler's own, as it set them up.
	void setup(const struct auresamp &rs)
	{
		const bool up = rs.orate >= rs.irate;
		// The history holds samples as the filter saw them. Going up it filters at the output rate
		// and channels, so changing 16000 -> 48000 to 8000 -> 48000 keeps it. Going down it
		// filters the input, so changing 48000 -> 8000 to 16000 -> 8000 starts afresh.
		const bool fresh = !irate || up != (orate >= irate) ||
				   (up ? (orate != rs.orate || och != rs.och) : (irate != rs.irate || ich != rs.ich));
		if (fresh)
			fir_reset(&f);
		// Stored after the comparison above, which needs the values of the previous setup.
		irate = rs.irate, orate = rs.orate, ich = rs.ich, och = rs.och, taps = rs.tapv;
	}
	int16_t mapped(const int16_t *frame, unsigned c) const
	{
		if (ich == och)
			return frame[c];
		// Each half is truncated before the sum, as the ChannelMapping test demands; this also
		// keeps the result within 16 bits.
		return ich == 1 ? frame[0] : (int16_t)(frame[0] / 2 + frame[1] / 2);
	}
	std::vector<int16_t> run(const std::vector<int16_t> &in)
	{
		const size_t frames = in.size() / ich;
		std::vector<int16_t> out;
		// Going up, channels are mapped before the filter; going down, after it. The truncation in
		// the mapping and the rounding in the filter make this order visible in the samples.
		if (orate >= irate) {
			const unsigned r = orate / irate;
			for (size_t i = 0; i < frames; ++i)
				for (unsigned k = 0; k < r; ++k)
					for (unsigned c = 0; c < och; ++c)
						out.push_back(mapped(&in[i * ich], c));
			fir_filter(&f, out.data(), out.data(), out.size(), och, taps, 32);
		} else {
			const unsigned r = irate / orate;
			std::vector<int16_t> filt(in.size());
			fir_filter(&f, filt.data(), in.data(), in.size(), ich, taps, 32);
			// The picking starts at the first frame of each call, and a remainder yields no
			// output. At ratio 6, 7 frames give one output frame, and at ratio 3 a single frame
			// gives none, yet all of them enter the filter history.
			for (size_t i = 0; i < frames / r; ++i)
				for (unsigned c = 0; c < och; ++c)
					out.push_back(mapped(&filt[i * r * ich], c));
		}
		return out;
	}
};

// Loud noise (saturating the filter now and then) with a sine under it.
std::vector<int16_t> noisy(size_t n, unsigned seed)
{
	std::vector<int16_t> v(n);
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < n; ++i) {
		// Unsigned arithmetic wraps, so the sequence is the same on every run and a failure can be
		// repeated from its seed.
		x = x * 1664525u + 1013904223u;
		const int noise = (int)(x >> 16) - 32768;
		// The sum can reach 32767 + 16000 = 48767, so it is clamped before the cast instead of
		// wrapping.
		v[i] = (int16_t)std::clamp(noise + (int)(16000 * std::sin(0.05 * (double)i)), -32768, 32767);
	}
	return v;
}

TEST(Auresamp, SameSamplesAsFilteringEverySample)
{
	struct Case {
		// More than one pair means that the same resampler is set up again without being
		// initialised, with the history of the earlier rate still in it.
		std::vector<std::array<uint32_t, 2>> rates; // input rates in turn, output rate
		unsigned ich, och;
		size_t chunk; // input frames per call
	} cases[] = {
		{{{8000, 48000}}, 1, 1, 80},
		{{{48000, 8000}}, 1, 1, 480},
		{{{16000, 48000}}, 1, 1, 160},
		{{{48000, 16000}}, 1, 1, 480},
		{{{8000, 16000}}, 1, 1, 160},
		{{{16000, 8000}}, 1, 1, 320},
		{{{8000, 48000}}, 2, 1, 80},
		{{{8000, 48000}}, 1, 2, 80},
		{{{8000, 48000}}, 2, 2, 80},
		{{{48000, 8000}}, 2, 1, 480},
		{{{48000, 8000}}, 1, 2, 480},
		{{{48000, 8000}}, 2, 2, 480},
		// Chunks that are not a multiple of the ratio, and a single frame.
		{{{48000, 8000}}, 1, 2, 7},
		{{{48000, 16000}}, 2, 2, 1},
		{{{8000, 48000}}, 1, 1, 1},
		// Longer input than one flat pass takes.
		{{{48000, 16000}}, 2, 1, 2400},
		// A large ratio filters every sample in full.
		{{{1000, 48000}}, 1, 1, 10},
		// Up with another input rate: the history kept from the first
		// ratio is filtered in full until it has left the taps.
		{{{16000, 48000}, {8000, 48000}, {16000, 48000}}, 1, 1, 5},
		{{{8000, 48000}, {24000, 48000}}, 2, 2, 3},
		// Down with another input rate starts afresh.
		{{{48000, 8000}, {16000, 8000}}, 1, 1, 160},
	};
	unsigned seed = 0;
	for (const Case &c : cases) {
		struct auresamp rs;
		auresamp_init(&rs);
		LongWay ref;
		std::string label;
		for (const auto &r : c.rates)
			label += std::to_string(r[0]) + "->" + std::to_string(r[1]) + " ";
		label += "ch " + std::to_string(c.ich) + "->" + std::to_string(c.och) + " chunk " +
			 std::to_string(c.chunk);
		for (const auto &r : c.rates) {
			ASSERT_EQ(0, auresamp_setup(&rs, r[0], c.ich, r[1], c.och)) << label;
			// Has to follow auresamp_setup, as it takes the taps and formats from the resampler.
			ref.setup(rs);
			for (int call = 0; call < 12; ++call) {
				// A new seed for every call, so stale history cannot pass for the right one.
				const std::vector<int16_t> in = noisy(c.chunk * c.ich, ++seed);
				std::vector<int16_t> out(
					std::max(in.size(), in.size() * r[1] / r[0] * c.och / c.ich) + 8);
				size_t outc = out.size();
				ASSERT_EQ(0, auresamp(&rs, out.data(), &outc, in.data(), in.size())) << label;
				out.resize(outc);
				ASSERT_EQ(ref.run(in), out) << label << " rate " << r[0] << " call " << call;
			}
		}
	}
}

TEST(Auresamp, DownInPlace)
{
	// With two output channels the result has as many samples as the input: 960 mono samples
	// become 480 stereo frames. That leaves the least distance between writing and the input still
	// to be read.
	for (unsigned och : {1u, 2u}) {
		const std::vector<int16_t> in = noisy(960, och);
		struct auresamp a, b;
		auresamp_init(&a);
		auresamp_init(&b);
		// Two resamplers, so that both runs start with an empty history.
		ASSERT_EQ(0, auresamp_setup(&a, 16000, 1, 8000, och));
		ASSERT_EQ(0, auresamp_setup(&b, 16000, 1, 8000, och));
		std::vector<int16_t> apart(960), inplace = in;
		size_t n = apart.size(), m = inplace.size();
		ASSERT_EQ(0, auresamp(&a, apart.data(), &n, in.data(), in.size()));
		ASSERT_EQ(0, auresamp(&b, inplace.data(), &m, inplace.data(), inplace.size()));
		ASSERT_EQ(n, m);
		EXPECT_EQ(std::vector<int16_t>(apart.begin(), apart.begin() + (long)n),
			std::vector<int16_t>(inplace.begin(), inplace.begin() + (long)m))
			<< "16000/1 -> 8000/" << och;
	}
}

// ---- FIR

TEST(Fir, ImpulseSaturationAndChannels)
{
	const int16_t taps[4] = {16384, 8192, -8192, 4096};
	struct fir f;
	fir_reset(&f);
	// Each output is the product shifted right by 15, which rounds down: tap 8192 gives 8191 but
	// tap -8192 stays -8192.
	const int16_t imp[6] = {32767, 0, 0, 0, 0, 0};
	int16_t out[6] = {};
	fir_filter(&f, out, imp, 6, 1, taps, 4);
	EXPECT_EQ((std::vector<int16_t>{16383, 8191, -8192, 4095, 0, 0}), std::vector<int16_t>(out, out + 6))
		<< "the impulse response is the taps (x 32767 >> 15)";

	// Taps summing past unity saturate instead of wrapping.
	const int16_t big[2] = {32767, 32767};
	// With both taps near one, two full samples add up to about twice the range: out[1] would be
	// 65532 and out[3] -65534.
	const int16_t full[4] = {32767, 32767, -32768, -32768};
	fir_reset(&f);
	fir_filter(&f, out, full, 4, 1, big, 2);
	EXPECT_EQ(32767, out[1]);
	EXPECT_EQ(-32768, out[3]);

	// Stereo: taps step by two, so an impulse on the left leaves the right
	// silent.
	const int16_t st[8] = {32767, 0, 0, 0, 0, 0, 0, 0};
	fir_reset(&f);
	// The length counts samples over both channels, so 6 samples are 3 stereo frames and the
	// fourth tap is not reached.
	fir_filter(&f, out, st, 6, 2, taps, 4);
	EXPECT_EQ((std::vector<int16_t>{16383, 0, 8191, 0, -8192, 0}), std::vector<int16_t>(out, out + 6));

	// A history that is not a power of two: nothing is written.
	int16_t untouched[3] = {7, 7, 7};
	// Three channels of four taps would need a history of 12 samples. fir_filter returns no error,
	// so the sevens left in place are the only sign that it refused.
	fir_reset(&f);
	fir_filter(&f, untouched, imp, 3, 3, taps, 4);
	EXPECT_EQ((std::vector<int16_t>{7, 7, 7}), std::vector<int16_t>(untouched, untouched + 3));
}

// ---- WAV files

struct TempDir {
	std::filesystem::path path;
	TempDir()
	{
		// A writable array, because mkdtemp puts the generated name in place of the X characters.
		char t[] = "/tmp/rovuzo-wav.XXXXXX";
		path = mkdtemp(t);
	}
	~TempDir()
	{
		// With an error code, remove_all reports failure through it instead of throwing out of a
		// destructor.
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	std::string file(const char *name) const { return (path / name).string(); }
};

// Appends the low n bytes, least significant first, as WAV headers store numbers: 16000 in four
// bytes is 80 3e 00 00 in hex.
void put_le(std::string &s, uint32_t v, int n)
{
	for (int i = 0; i < n; ++i)
		s.push_back((char)(v >> (8 * i)));
}

// A WAV file from chunks: fmt (tag, channels, rate, bits), then the extra
// chunks, then data. riff_size 0: computed.
std::string wav_bytes(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, const std::string &extra,
	const std::string &data, uint32_t riff_size = 0, uint32_t data_size_field = UINT32_MAX)
{
	// The resulting offsets matter to the tests that patch bytes: RIFF size at 4, WAVE at 8, the
	// fmt id at 12, its size at 16, its 16-byte body at 20 and the next chunk at 36.
	std::string fmt;
	put_le(fmt, tag, 2);
	put_le(fmt, ch, 2);
	put_le(fmt, rate, 4);
	// Bytes per second: 16000 Hz with two 16-bit channels gives 64000. The next field is the bytes
	// per frame, 4 in that case.
	put_le(fmt, rate * ch * bits / 8, 4);
	put_le(fmt, ch * bits / 8, 2);
	put_le(fmt, bits, 2);
	std::string body = "WAVEfmt ";
	put_le(body, (uint32_t)fmt.size(), 4);
	body += fmt + extra + "data";
	// Writes the true size unless a test asks for another one, so that the header can disagree
	// with the bytes that follow.
	put_le(body, data_size_field == UINT32_MAX ? (uint32_t)data.size() : data_size_field, 4);
	body += data;
	std::string out = "RIFF";
	put_le(out, riff_size ? riff_size : (uint32_t)body.size(), 4);
	return out + body;
}

std::string chunk(const char *id, const std::string &payload)
{
	std::string c = id;
	put_le(c, (uint32_t)payload.size(), 4);
	c += payload;
	// Chunks start on even offsets. The pad byte is not part of the size field, so "abc" is stored
	// with size 3 but takes up 4 bytes.
	if (payload.size() & 1)
		c.push_back('\0');
	return c;
}

void write_file(const std::string &path, const std::string &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	// An ASSERT here leaves only this helper; the calling test runs on and fails later when it
	// opens the file.
	ASSERT_TRUE(f);
	fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
}

std::string read_all(struct aufile *af)
{
	std::string s;
	// An odd size that splits 16-bit samples between reads, so the file must be readable from any
	// byte offset.
	uint8_t buf[7];
	for (;;) {
		size_t n = sizeof(buf);
		EXPECT_EQ(0, aufile_read(af, buf, &n));
		// The end of the data is a successful read of zero bytes, not an error.
		if (!n)
			return s;
		s.append((const char *)buf, n);
	}
}

TEST(Wav, ReadsHeadersAndChunks)
{
	TempDir dir;
	const std::string pcm("\x01\x02\x03\x04\x05\x06", 6);
	std::string fmt18;
	struct Case {
		const char *name;
		std::string bytes;
		// RV_EBADMSG is for headers that are malformed or contradict their sizes, RV_ENOSYS for
		// well-formed files with a sample format that is not handled.
		int err;
		enum aufmt fmt;
		std::string data;
	} cases[] = {
		{"plain pcm", wav_bytes(1, 1, 8000, 16, "", pcm), 0, AUFMT_S16LE, pcm},
		{"list chunk before data", wav_bytes(1, 2, 16000, 16, chunk("LIST", "INFOabcd"), pcm), 0, AUFMT_S16LE,
			pcm},
		{"odd chunk skipped with its pad byte", wav_bytes(1, 1, 8000, 16, chunk("junk", "abc"), pcm), 0,
			AUFMT_S16LE, pcm},
		{"a-law", wav_bytes(6, 1, 8000, 8, "", "ab"), 0, AUFMT_PCMA, "ab"},
		{"mu-law", wav_bytes(7, 1, 8000, 8, "", "ab"), 0, AUFMT_PCMU, "ab"},
		{"bytes after the data chunk are not samples", wav_bytes(1, 1, 8000, 16, "", pcm + "tail", 0, 6), 0,
			AUFMT_S16LE, pcm},
		{"not riff", "RIFX" + wav_bytes(1, 1, 8000, 16, "", pcm).substr(4), RV_EBADMSG, AUFMT_S16LE, ""},
		{"not wave", wav_bytes(1, 1, 8000, 16, "", pcm).replace(8, 4, "AVI "), RV_EBADMSG, AUFMT_S16LE, ""},
		{"fmt missing", wav_bytes(1, 1, 8000, 16, "", pcm).replace(12, 4, "LIST"), RV_EBADMSG, AUFMT_S16LE, ""},
		{"fmt too short", wav_bytes(1, 1, 8000, 16, "", pcm).replace(16, 1, "\x0e"), RV_EBADMSG, AUFMT_S16LE,
			""},
		{"data larger than riff", wav_bytes(1, 1, 8000, 16, "", pcm, 0, 1000), RV_EBADMSG, AUFMT_S16LE, ""},
		{"chunk larger than riff", wav_bytes(1, 1, 8000, 16, "LIST\xff\xff\x00\x00", pcm), RV_EBADMSG,
			AUFMT_S16LE, ""},
		{"truncated before data", wav_bytes(1, 1, 8000, 16, "", pcm).substr(0, 38), RV_EBADMSG, AUFMT_S16LE,
			""},
		{"float samples", wav_bytes(3, 1, 8000, 32, "", pcm), RV_ENOSYS, AUFMT_S16LE, ""},
		{"8-bit pcm", wav_bytes(1, 1, 8000, 8, "", pcm), RV_ENOSYS, AUFMT_S16LE, ""},
		{"no channels", wav_bytes(1, 0, 8000, 16, "", pcm), RV_EBADMSG, AUFMT_S16LE, ""},
		{"no rate", wav_bytes(1, 1, 0, 16, "", pcm), RV_EBADMSG, AUFMT_S16LE, ""},
	};
	for (const Case &c : cases) {
		const std::string path = dir.file("in.wav");
		write_file(path, c.bytes);
		struct aufile *af = nullptr;
		// Zeroed for each case, since opening for reading fills it from the header.
		struct aufile_prm prm = {};
		EXPECT_EQ(c.err, aufile_open(&af, &prm, path.c_str(), AUFILE_READ)) << c.name;
		if (!c.err && af) {
			EXPECT_EQ(c.fmt, prm.fmt) << c.name;
			EXPECT_EQ(c.data, read_all(af)) << c.name;
		}
		// A failed open must leave the pointer null, so there is nothing for the caller to
		// release.
		EXPECT_EQ(c.err != 0, af == nullptr) << c.name;
		mem_deref(af);
	}
}

TEST(Wav, ExtendedFmtChunk)
{
	TempDir dir;
	// An 18-byte fmt chunk (extension size 0) before the data.
	std::string b = wav_bytes(1, 1, 8000, 16, "", "xy");
	// Offset 36 is right behind the 16-byte fmt body, so the two zero bytes become its extension
	// size.
	b.insert(36, std::string("\0\0", 2));
	b[16] = 18;
	// The RIFF size must grow with the chunk. It goes from 38 to 40, so changing the low byte is
	// enough.
	b[4] = (char)(b[4] + 2);
	write_file(dir.file("ext.wav"), b);
	struct aufile *af = nullptr;
	struct aufile_prm prm = {};
	ASSERT_EQ(0, aufile_open(&af, &prm, dir.file("ext.wav").c_str(), AUFILE_READ));
	EXPECT_EQ("xy", read_all(af));
	mem_deref(af);
}

TEST(Wav, LengthFromDataSize)
{
	TempDir dir;
	write_file(dir.file("a.wav"), wav_bytes(1, 1, 8000, 16, "", std::string(16000, '\0')));
	struct aufile *af = nullptr;
	struct aufile_prm prm = {};
	ASSERT_EQ(0, aufile_open(&af, &prm, dir.file("a.wav").c_str(), AUFILE_READ));
	EXPECT_EQ(8000u, prm.srate);
	EXPECT_EQ(1, prm.channels);
	// The length is in milliseconds: 16000 bytes are 8000 samples of two bytes, one second at 8000
	// Hz.
	EXPECT_EQ(1000u, aufile_get_length(af, &prm));
	mem_deref(af);
}

TEST(Wav, WrittenFilesReadBackHereAndInLibsndfile)
{
	TempDir dir;
	struct Case {
		enum aufmt fmt;
		int sf_subtype;
		uint16_t tag;
	} cases[] = {
		{AUFMT_S16LE, SF_FORMAT_PCM_16, 1},
		{AUFMT_PCMA, SF_FORMAT_ALAW, 6},
		{AUFMT_PCMU, SF_FORMAT_ULAW, 7},
	};
	for (const Case &c : cases) {
		const std::string path = dir.file("out.wav");
		struct aufile_prm prm = {16000, 2, c.fmt};
		struct aufile *af = nullptr;
		ASSERT_EQ(0, aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE));
		const size_t bytes = 16000 * 2 * aufmt_sample_size(c.fmt) / 10; // 100 ms
		std::string data(bytes, '\0');
		// The pattern runs through all 256 byte values before it repeats, so lost, swapped or
		// altered bytes show up in the comparison.
		for (size_t i = 0; i < bytes; ++i)
			data[i] = (char)(i * 7);
		// Written in two halves to check that the second call appends and that the final header
		// counts both.
		ASSERT_EQ(0, aufile_write(af, (const uint8_t *)data.data(), bytes / 2));
		ASSERT_EQ(0, aufile_write(af, (const uint8_t *)data.data() + bytes / 2, bytes - bytes / 2));
		size_t n = 2;
		EXPECT_EQ(RV_EINVAL, aufile_read(af, (uint8_t *)data.data(), &n)) << "opened for writing";
		mem_deref(af); // writes the final header

		SF_INFO info{};
		SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
		ASSERT_TRUE(sf) << aufmt_name(c.fmt) << ": " << sf_strerror(nullptr);
		EXPECT_EQ(16000, info.samplerate);
		EXPECT_EQ(2, info.channels);
		EXPECT_EQ(SF_FORMAT_WAV | c.sf_subtype, info.format) << aufmt_name(c.fmt);
		// Frames, not samples: for 16-bit audio 6400 bytes / 2 / 2 channels = 1600.
		EXPECT_EQ((sf_count_t)(bytes / aufmt_sample_size(c.fmt) / 2), info.frames);
		sf_close(sf);

		struct aufile_prm rd = {};
		ASSERT_EQ(0, aufile_open(&af, &rd, path.c_str(), AUFILE_READ));
		EXPECT_EQ(c.fmt, rd.fmt);
		EXPECT_EQ(16000u, rd.srate);
		EXPECT_EQ(2, rd.channels);
		EXPECT_EQ(100u, aufile_get_length(af, &rd));
		EXPECT_EQ(data, read_all(af)) << aufmt_name(c.fmt);
		mem_deref(af);
	}

	// A file libsndfile writes (its own header layout) reads here.
	const std::string path = dir.file("sf.wav");
	SF_INFO info{};
	info.samplerate = 8000;
	info.channels = 1;
	info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
	SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
	ASSERT_TRUE(sf);
	const std::vector<int16_t> s = sine(8000, 1, 440, 800);
	sf_set_string(sf, SF_STR_COMMENT, "odd"); // adds a LIST chunk
	ASSERT_EQ((sf_count_t)s.size(), sf_write_short(sf, s.data(), (sf_count_t)s.size()));
	sf_close(sf);
	struct aufile *af = nullptr;
	struct aufile_prm rd = {};
	ASSERT_EQ(0, aufile_open(&af, &rd, path.c_str(), AUFILE_READ));
	EXPECT_EQ(AUFMT_S16LE, rd.fmt);
	// Compares the samples in memory with the bytes of the file, which match only on a
	// little-endian host.
	EXPECT_EQ(std::string((const char *)s.data(), s.size() * 2), read_all(af));
	mem_deref(af);
}

TEST(Wav, OpenErrors)
{
	TempDir dir;
	struct aufile *af = nullptr;
	struct aufile_prm prm = {8000, 1, AUFMT_S16LE};
	EXPECT_EQ(RV_ENOENT, aufile_open(&af, &prm, dir.file("missing.wav").c_str(), AUFILE_READ));
	// The value 2 is neither reading nor writing and is refused as not supported.
	EXPECT_EQ(RV_ENOSYS, aufile_open(&af, &prm, dir.file("x.wav").c_str(), (enum aufile_mode)2));
	EXPECT_EQ(RV_EINVAL, aufile_open(&af, nullptr, dir.file("x.wav").c_str(), AUFILE_WRITE));
	EXPECT_EQ(RV_EINVAL, aufile_open(nullptr, &prm, dir.file("x.wav").c_str(), AUFILE_READ));
	// None of the failed calls above may have touched the pointer.
	EXPECT_EQ(nullptr, af);

	// A written file without samples keeps the header with size 0.
	ASSERT_EQ(0, aufile_open(&af, &prm, dir.file("empty.wav").c_str(), AUFILE_WRITE));
	// Closing must complete the header even though nothing was written; otherwise the next open
	// would fail.
	mem_deref(af);
	af = nullptr;
	ASSERT_EQ(0, aufile_open(&af, &prm, dir.file("empty.wav").c_str(), AUFILE_READ));
	EXPECT_EQ(0u, aufile_get_size(af));
	mem_deref(af);
	// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header.
	EXPECT_EQ(44u, std::filesystem::file_size(dir.file("empty.wav")));
}

// ---- DTMF tones and detector

std::vector<int16_t> tone(uint32_t rate, char digit, size_t ms)
{
	// Starting room for one second of 16-bit samples. Callers must not ask for more than 1000 ms,
	// as the copy below takes its length from ms and not from what was generated.
	struct mbuf *mb = mbuf_alloc(rate * 2);
	EXPECT_EQ(0, autone_dtmf(mb, rate, digit));
	std::vector<int16_t> v(rate * ms / 1000);
	std::memcpy(v.data(), mb->buf, v.size() * 2);
	mem_deref(mb);
	return v;
}

std::vector<int16_t> silence(uint32_t rate, size_t ms)
{
	return std::vector<int16_t>(rate * ms / 1000, 0);
}

struct Detected {
	std::string digits;
	// Static so that it can serve as a plain function pointer; the decoder passes the object back
	// through arg.
	static void h(char d, void *arg) { static_cast<Detected *>(arg)->digits.push_back(d); }
};

std::string detect(uint32_t rate, uint8_t ch, const std::vector<int16_t> &v, size_t chunk = 160)
{
	Detected d;
	struct dtmf_dec *dec = nullptr;
	EXPECT_EQ(0, dtmf_dec_alloc(&dec, rate, ch, Detected::h, &d));
	// The chunk counts samples, and the last one may be shorter. The detector has to carry its
	// state from call to call.
	for (size_t off = 0; off < v.size(); off += chunk)
		dtmf_dec_probe(dec, v.data() + off, std::min(chunk, v.size() - off));
	mem_deref(dec);
	return d.digits;
}

std::string spandsp_detect(const std::vector<int16_t> &v)
{
	std::string got;
	// The callback captures nothing, as it must become a C function pointer, and so reaches the
	// result string through the user data argument.
	dtmf_rx_state_t *rx = dtmf_rx_init(
		nullptr,
		[](void *arg, const char *digits, int len) {
			static_cast<std::string *>(arg)->append(digits, (size_t)len);
		},
		&got);
	dtmf_rx(rx, v.data(), (int)v.size());
	dtmf_rx_free(rx);
	return got;
}

TEST(Dtmf, ToneSamples)
{
	const std::vector<int16_t> one = tone(8000, '1', 1000);
	ASSERT_EQ(8000u, one.size());
	for (size_t i : {1u, 3u, 100u, 7999u}) {
		const double t = (double)i / 8000;
		// Each sine is cut to an integer before the addition. Rounding the sum instead could
		// differ by one from the generated sample.
		const int want =
			(int)(1638.35 * std::sin(2 * M_PI * 697 * t)) + (int)(1638.35 * std::sin(2 * M_PI * 1209 * t));
		EXPECT_EQ(want, one[i]) << "sample " << i;
	}
	// A character without a tone pair is not an error: it gives a full second of zeros.
	for (char c : {'E', '!', '\0', '$', '+'}) {
		const std::vector<int16_t> s = tone(8000, c, 1000);
		EXPECT_EQ(std::vector<int16_t>(8000, 0), s) << "character " << (int)c;
	}
	EXPECT_EQ(RV_EINVAL, autone_dtmf(nullptr, 8000, '1'));
}

TEST(Dtmf, EveryDigitDetectedHereAndBySpandsp)
{
	const std::string all = "0123456789*#ABCD";
	for (uint32_t rate : {8000u, 16000u, 48000u}) {
		for (char d : all) {
			std::vector<int16_t> v = silence(rate, 20);
			const std::vector<int16_t> t = tone(rate, d, 100);
			v.insert(v.end(), t.begin(), t.end());
			const std::vector<int16_t> s = silence(rate, 100);
			v.insert(v.end(), s.begin(), s.end());
			EXPECT_EQ(std::string(1, d), detect(rate, 1, v)) << "digit " << d << " at " << rate;
			// spandsp works at 8000 Hz, so it can judge only the tones made at that rate.
			if (rate == 8000) {
				EXPECT_EQ(std::string(1, d), spandsp_detect(v)) << "spandsp on our digit " << d;
			}
		}
	}
}

TEST(Dtmf, DetectorTimingAndRejection)
{
	struct Case {
		const char *name;
		std::vector<std::pair<char, size_t>> parts; // digit (0 = silence), ms
		const char *want;
	} cases[] = {
		{"40 ms of 5 is reported once", {{'5', 40}, {0, 50}}, "5"},
		{"shorter than one block is never reported", {{'5', 12}, {0, 50}}, ""},
		{"one block and a bit is not enough", {{'5', 20}, {0, 50}}, ""},
		{"long tone, still once", {{'7', 500}, {0, 50}}, "7"},
		{"two digits with a gap", {{'1', 60}, {0, 60}, {'#', 60}, {0, 60}}, "1#"},
		{"same digit twice with a gap", {{'9', 60}, {0, 60}, {'9', 60}, {0, 60}}, "99"},
		{"silence", {{0, 300}}, ""},
	};
	for (const Case &c : cases) {
		std::vector<int16_t> v;
		for (auto [d, ms] : c.parts) {
			const std::vector<int16_t> p = d ? tone(8000, d, ms) : silence(8000, ms);
			v.insert(v.end(), p.begin(), p.end());
		}
		// Fed 37 samples at a time, so that chunk edges fall at changing places within the tones
		// and the result cannot depend on how the audio is cut up.
		EXPECT_EQ(c.want, detect(8000, 1, v, 37)) << c.name;
	}

	// A single tone (no pair) and a tone pair far out of twist are no digits.
	std::vector<int16_t> single = sine(8000, 1, 697, 800, 3000);
	EXPECT_EQ("", detect(8000, 1, single)) << "row tone alone";
	std::vector<int16_t> twisted(800);
	// The amplitudes 8000 and 600 differ by a factor of 13.3, about 22 dB, and their sum stays
	// below 8600, so nothing clips.
	const std::vector<int16_t> lo = sine(8000, 1, 770, 800, 8000), hi = sine(8000, 1, 1336, 800, 600);
	for (size_t i = 0; i < twisted.size(); ++i)
		twisted[i] = (int16_t)(lo[i] + hi[i]);
	EXPECT_EQ("", detect(8000, 1, twisted)) << "row 22 dB above column";
	// Speech-like noise at the same level carries no digit.
	std::vector<int16_t> noise(8000);
	// A fixed start value gives the same noise on every run.
	uint32_t x = 1;
	for (auto &s : noise) {
		x = x * 1103515245 + 12345;
		// Keeps 14 bits and centres them, which gives values from -8192 to 8191.
		s = (int16_t)((int)(x >> 16 & 0x3fff) - 0x2000);
	}
	EXPECT_EQ("", detect(8000, 1, noise)) << "white noise";

	// spandsp's tones are found too.
	dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
	// A length of -1 tells spandsp that the string ends at its null byte.
	dtmf_tx_put(tx, "159D", -1);
	std::vector<int16_t> gen(8000);
	const int n = dtmf_tx(tx, gen.data(), (int)gen.size());
	// dtmf_tx returns how many samples it produced; the rest of the buffer is cut off before
	// detection.
	gen.resize((size_t)n);
	dtmf_tx_free(tx);
	EXPECT_EQ("159D", detect(8000, 1, gen));

	Detected d;
	struct dtmf_dec *dec = nullptr;
	EXPECT_EQ(RV_EINVAL, dtmf_dec_alloc(&dec, 0, 1, Detected::h, &d));
	EXPECT_EQ(RV_EINVAL, dtmf_dec_alloc(&dec, 8000, 0, Detected::h, &d));
	EXPECT_EQ(RV_EINVAL, dtmf_dec_alloc(&dec, 8000, 1, nullptr, &d));
}

TEST(Dtmf, GoertzelPicksItsFrequency)
{
	const std::vector<int16_t> s = sine(8000, 1, 1000, 205, 10000);
	// Both filters see the same samples and differ only in the frequency they were set to, so the
	// gap between their results measures selectivity alone.
	struct goertzel on, off;
	goertzel_init(&on, 8000, 1000);
	goertzel_init(&off, 8000, 1633);
	for (int16_t v : s) {
		goertzel_update(&on, v);
		goertzel_update(&off, v);
	}
	// Each result is read once into a variable, because reading it clears the filter; calling it
	// again inside the comparison would give 0.
	const double p_on = goertzel_result(&on), p_off = goertzel_result(&off);
	EXPECT_GT(p_on, 100 * p_off);
	EXPECT_EQ(0.0, goertzel_result(&on)) << "the result clears the state";
}

} // namespace
