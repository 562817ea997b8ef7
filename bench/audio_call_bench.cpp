// Per-call media CPU: two audio streams on loopback carry 10 s of 20 ms
// Opus (complexity 10) both ways, through the source, transmit buffer,
// pacer and "Audio TX" thread, RTP, jitter buffer, receiver and decoder,
// in real time; the process CPU time it costs is set against bare libopus
// encoding and decoding the same 10 s in both directions. The two source
// threads stand in for a sound card (a sleep and a copy every 20 ms): their
// own CPU time is not the call's and is taken out.
#include <uacore/audio.h>
#include <uacore/codecs.h>
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/tmr.h>

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <time.h>

#include "ratio_reporter.h"

namespace {

constexpr uint32_t RATE = 48000;
constexpr size_t FRAME = RATE / 50; // 20 ms
constexpr double SECONDS = 10.0;

std::vector<int16_t> make_audio()
{
	std::vector<int16_t> v((size_t)(RATE * SECONDS));
	double ph = 0;
	for (size_t i = 0; i < v.size(); ++i) {
		const double f = 200 + 1800 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.3 * (double)i / RATE));
		ph += 2 * M_PI * f / RATE;
		const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * (double)i / RATE);
		v[i] = (int16_t)(9000 * env * std::sin(ph));
	}
	return v;
}

const std::vector<int16_t> &audio_data()
{
	static const std::vector<int16_t> v = make_audio();
	return v;
}

double cpu_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// CPU time of the source threads that have ended.
std::atomic<int64_t> g_src_cpu_ns{0};

int64_t thread_cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A source that plays the audio in real time, 20 ms at a time.
struct Src {
	std::thread thr;
	std::atomic<bool> run{true};
};

void src_destructor(void *arg)
{
	auto *s = static_cast<Src *>(arg);
	s->run = false;
	if (s->thr.joinable())
		s->thr.join();
	s->~Src();
}

int src_alloc(struct ausrc_st **stp, const struct ausrc *, struct ausrc_prm *prm, const char *, ausrc_read_h *rh,
	ausrc_error_h *, void *arg)
{
	auto *s = new (mem_zalloc(sizeof(Src), src_destructor)) Src;
	const struct ausrc_prm p = *prm;
	s->thr = std::thread([s, p, rh, arg] {
		const auto &a = audio_data();
		const size_t n = (size_t)p.srate * p.ch * p.ptime / 1000;
		std::vector<int16_t> buf(n);
		size_t pos = 0;
		auto next = std::chrono::steady_clock::now();
		while (s->run) {
			next += std::chrono::milliseconds(p.ptime);
			std::this_thread::sleep_until(next);
			for (size_t i = 0; i < n; ++i)
				buf[i] = a[(pos + i) % a.size()];
			pos += n;
			struct auframe af;
			auframe_init(&af, AUFMT_S16LE, buf.data(), n, p.srate, p.ch);
			// The frame's way into the call is the call's work.
			const int64_t before = thread_cpu_ns();
			rh(&af, arg);
			g_src_cpu_ns -= thread_cpu_ns() - before;
		}
		g_src_cpu_ns += thread_cpu_ns();
	});
	*stp = reinterpret_cast<struct ausrc_st *>(s);
	return 0;
}

struct Side {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct audio *au = nullptr;
	struct config cfg = {};

	bool open(bool offerer, struct list *codecs, uint32_t port)
	{
		const std::string text = "audio_source benchsrc,x\naudio_jitter_buffer_type fixed\n"
					 "audio_jitter_buffer_ms 40-200\naudio_jitter_buffer_size 64\nrtp_ports " +
					 std::to_string(port) + "-" + std::to_string(port + 2000) + "\n";
		struct conf *conf = nullptr;
		if (conf_alloc_buf(&conf, (const uint8_t *)text.data(), text.size()))
			return false;
		const int err = config_parse_conf(&cfg, conf);
		mem_deref(conf);
		struct sa la;
		(void)sa_set_str(&la, "127.0.0.1", 0);
		if (err || sdp_session_alloc(&sdp, &la))
			return false;
		struct stream_param prm = {true, true, AF_INET, "bench@test", nullptr, &la};
		return !audio_alloc(&au, &streams, &prm, &cfg, nullptr, sdp, nullptr, nullptr, nullptr, nullptr, 20,
			codecs, offerer, nullptr, nullptr, nullptr, nullptr);
	}
	~Side()
	{
		mem_deref(au);
		mem_deref(sdp);
	}
};

void stop_loop(void *)
{
	base_cancel();
}

void BM_CallMediaBothWays(benchmark::State &state)
{
	(void)audio_data();
	if (base_init()) {
		state.SkipWithError("base_init failed");
		return;
	}
	struct ausrc *src = nullptr;
	(void)ausrc_register(&src, uacore_ausrcl(), "benchsrc", src_alloc);
	const std::string oc = "opus_stereo no\nopus_complexity 10\n";
	struct conf *conf = nullptr;
	(void)conf_alloc_buf(&conf, (const uint8_t *)oc.data(), oc.size());
	struct list codecs = LIST_INIT;
	(void)opus_module_init(&codecs, conf);
	mem_deref(conf);
	uint32_t port = 30000 + (uint32_t)(getpid() % 5000) * 2;

	for (auto _ : state) {
		double t0 = 0;
		g_src_cpu_ns = 0;
		{
			Side a, b;
			if (!a.open(true, &codecs, port) || !b.open(false, &codecs, port + 4000)) {
				state.SkipWithError("audio_alloc failed");
				break;
			}
			struct mbuf *offer = nullptr, *answer = nullptr;
			(void)sdp_encode(&offer, a.sdp, true);
			(void)sdp_decode(b.sdp, offer, true);
			(void)stream_update(audio_strm(b.au));
			(void)audio_update(b.au);
			(void)sdp_encode(&answer, b.sdp, false);
			(void)sdp_decode(a.sdp, answer, false);
			(void)stream_update(audio_strm(a.au));
			g_src_cpu_ns = 0;
			t0 = cpu_seconds();
			(void)audio_update(a.au);
			struct tmr t;
			tmr_init(&t);
			tmr_start(&t, (uint64_t)(SECONDS * 1000), stop_loop, nullptr);
			(void)base_main(nullptr);
			audio_stop(a.au);
			audio_stop(b.au);
			mem_deref(offer);
			mem_deref(answer);
		}
		// The sources have ended with their sides.
		state.SetIterationTime(cpu_seconds() - t0 - (double)g_src_cpu_ns / 1e9);
	}
	(void)opus_module_close();
	mem_deref(src);
	base_close();
}

void BM_BareOpusBothWays(benchmark::State &state)
{
	const auto &a = audio_data();
	std::vector<int16_t> out(FRAME);
	std::vector<uint8_t> pkt(1500);
	for (auto _ : state) {
		const double t0 = cpu_seconds();
		for (int dir = 0; dir < 2; ++dir) {
			int err = 0;
			OpusEncoder *enc = opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, &err);
			OpusDecoder *dec = opus_decoder_create(RATE, 1, &err);
			opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
			for (size_t pos = 0; pos + FRAME <= a.size(); pos += FRAME) {
				const int n = opus_encode(enc, &a[pos], (int)FRAME, pkt.data(), (opus_int32)pkt.size());
				benchmark::DoNotOptimize(opus_decode(dec, pkt.data(), n, out.data(), (int)FRAME, 0));
			}
			opus_encoder_destroy(enc);
			opus_decoder_destroy(dec);
		}
		state.SetIterationTime(cpu_seconds() - t0);
	}
}

BENCHMARK(BM_CallMediaBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpusBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"one call's media both ways vs bare libopus encode+decode, 10 s of 20 ms Opus",
				"BM_CallMediaBothWays", "BM_BareOpusBothWays"},
		});
}
