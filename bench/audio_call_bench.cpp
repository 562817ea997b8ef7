// Per-call media CPU: two audio streams on loopback carry 10 s of 20 ms
// Opus (complexity 10) both ways, through the source, transmit buffer,
// pacer and "Audio TX" thread, RTP, jitter buffer, receiver and decoder,
// in real time; the process CPU time it costs is set against bare libopus
// encoding and decoding the same 10 s in both directions with the encoder
// set up as the call's (application, complexity, mono), once woken every
// 20 ms like a call (the comparator of the aim: each frame encoded by a
// sender that wakes for it and decoded by a receiver that wakes for it) and
// once in a hot loop; for reference also paced with each packet sent over
// UDP on loopback, the sockets' share of what a call costs. The two source threads stand in for a sound card (a
// sleep and a copy every 20 ms): their own CPU time is not the call's and
// is taken out, and so is the benchmark's own reading of thread clocks.
// The paced comparator's senders_ms is the CPU time of its two senders.
//
// Counters of the call: codec_ms, the CPU time spent inside the Opus
// encode and decode calls (each runs on a thread that has just woken, so it
// costs more than in the bare loop), encode_ms the encoding part of it; other_ms, the rest of the call's CPU;
// wakeups, the times the call's threads (the loop thread and both "Audio TX"
// threads) went to sleep and woke again, tx_wakeups those of the "Audio TX"
// threads; tx_ms, the CPU time of both "Audio
// TX" threads (encoding and sending); loop_ms, that of the loop thread
// (receiving, jitter buffers, playout and decoding); the rest of the call's
// CPU is the frames' way in on the source threads.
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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "ratio_reporter.h"

namespace {

constexpr uint32_t RATE = 48000;
constexpr size_t FRAME = RATE / 50; // 20 ms
constexpr double SECONDS = 10.0;
// The encoder application of both the call and the bare run: the voice one
// costs about two and a half times as much per frame at complexity 10.
constexpr int APPLICATION = OPUS_APPLICATION_AUDIO;
constexpr const char *APPLICATION_NAME = "audio";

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

// CPU time inside the codec's calls (encode, decode, concealment), with
// the codec's own handlers kept here and the timed ones put in its entry.
std::atomic<int64_t> g_codec_cpu_ns{0};
struct aucodec g_opus;

// Reads of the thread CPU clock made by the benchmark's own timing on the
// call's threads: their cost is the benchmark's, not the call's.
std::atomic<int64_t> g_clock_reads{0};

// CPU time of one read of the thread CPU clock, in ns.
double clock_read_ns()
{
	constexpr int N = 20000;
	const int64_t t0 = thread_cpu_ns();
	int64_t sink = 0;
	for (int i = 0; i < N; ++i)
		sink += thread_cpu_ns();
	benchmark::DoNotOptimize(sink);
	return (double)(thread_cpu_ns() - t0) / N;
}

// The part of it spent encoding.
std::atomic<int64_t> g_encode_cpu_ns{0};

template <typename F>
int timed(F &&call, bool encode = false)
{
	g_clock_reads += 2;
	const int64_t before = thread_cpu_ns();
	const int err = call();
	const int64_t ns = thread_cpu_ns() - before;
	g_codec_cpu_ns += ns;
	if (encode)
		g_encode_cpu_ns += ns;
	return err;
}

int timed_encode(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	return timed([&] { return g_opus.ench(aes, marker, buf, len, fmt, sampv, sampc); }, true);
}

int timed_decode(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len)
{
	return timed([&] { return g_opus.dech(ads, fmt, sampv, sampc, marker, buf, len); });
}

int timed_plc(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len)
{
	return timed([&] { return g_opus.plch(ads, fmt, sampv, sampc, buf, len); });
}

int timed_recover(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *next, size_t next_len, int *kind)
{
	return timed([&] { return g_opus.recovh(ads, fmt, sampv, sampc, next, next_len, kind); });
}

// Calls `each` with the /proc folder of every thread of this process that
// has the given name.
template <typename Each>
void for_named_threads(const std::string &name, Each each)
{
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return;
	while (const struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		const std::string dir = std::string("/proc/self/task/") + e->d_name;
		std::string comm;
		std::getline(std::ifstream(dir + "/comm"), comm);
		if (comm == name)
			each(dir);
	}
	closedir(d);
}

// Voluntary context switches of this process's threads with the given name.
int64_t voluntary_switches(const std::string &name)
{
	int64_t n = 0;
	for_named_threads(name, [&](const std::string &dir) {
		std::ifstream status(dir + "/status");
		for (std::string line; std::getline(status, line);)
			if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
				n += std::stoll(line.substr(line.find(':') + 1));
	});
	return n;
}

// CPU time of this process's threads with the given name, in ns.
int64_t named_threads_cpu_ns(const std::string &name)
{
	int64_t n = 0;
	for_named_threads(name, [&](const std::string &dir) {
		int64_t ns = 0;
		if (std::ifstream(dir + "/schedstat") >> ns)
			n += ns;
	});
	return n;
}

int64_t own_voluntary_switches()
{
	struct rusage ru;
	return getrusage(RUSAGE_THREAD, &ru) ? 0 : ru.ru_nvcsw;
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
			// One clock read falls inside the bracket.
			++g_clock_reads;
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
	const std::string oc =
		std::string("opus_stereo no\nopus_complexity 10\nopus_application ") + APPLICATION_NAME + "\n";
	struct conf *conf = nullptr;
	(void)conf_alloc_buf(&conf, (const uint8_t *)oc.data(), oc.size());
	struct list codecs = LIST_INIT;
	(void)opus_module_init(&codecs, conf);
	mem_deref(conf);
	if (codecs.head) {
		auto *ac = static_cast<struct aucodec *>(codecs.head->data);
		g_opus = *ac;
		ac->ench = g_opus.ench ? timed_encode : nullptr;
		ac->dech = g_opus.dech ? timed_decode : nullptr;
		ac->plch = g_opus.plch ? timed_plc : nullptr;
		ac->recovh = g_opus.recovh ? timed_recover : nullptr;
	}
	uint32_t port = 30000 + (uint32_t)(getpid() % 5000) * 2;
	const double read_ns = clock_read_ns();

	for (auto _ : state) {
		double t0 = 0;
		int64_t switches = 0, tx_switches = 0, loop_ns = 0, tx_ns = 0;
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
			g_codec_cpu_ns = 0;
			g_encode_cpu_ns = 0;
			g_clock_reads = 0;
			switches = -own_voluntary_switches();
			loop_ns = -thread_cpu_ns();
			t0 = cpu_seconds();
			(void)audio_update(a.au);
			struct tmr t;
			tmr_init(&t);
			tmr_start(&t, (uint64_t)(SECONDS * 1000), stop_loop, nullptr);
			(void)base_main(nullptr);
			tx_switches = voluntary_switches("Audio TX");
			switches += own_voluntary_switches() + tx_switches;
			loop_ns += thread_cpu_ns();
			tx_ns = named_threads_cpu_ns("Audio TX");
			audio_stop(a.au);
			audio_stop(b.au);
			mem_deref(offer);
			mem_deref(answer);
		}
		// The sources have ended with their sides.
		const double timing = (double)g_clock_reads * read_ns / 1e9;
		const double call = cpu_seconds() - t0 - (double)g_src_cpu_ns / 1e9 - timing;
		state.SetIterationTime(call);
		state.counters["codec_ms"] = (double)g_codec_cpu_ns / 1e6;
		state.counters["encode_ms"] = (double)g_encode_cpu_ns / 1e6;
		state.counters["other_ms"] = call * 1e3 - (double)g_codec_cpu_ns / 1e6;
		state.counters["timing_ms"] = timing * 1e3;
		state.counters["wakeups"] = (double)switches;
		state.counters["tx_wakeups"] = (double)tx_switches;
		state.counters["tx_ms"] = (double)tx_ns / 1e6;
		state.counters["loop_ms"] = (double)loop_ns / 1e6;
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
			OpusEncoder *enc = opus_encoder_create(RATE, 1, APPLICATION, &err);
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

// The packets of each direction's encoder, made before the timing so that
// the paced decoders need no hand-over from the encoders.
std::vector<std::vector<uint8_t>> encoded_packets()
{
	const auto &a = audio_data();
	int err = 0;
	OpusEncoder *enc = opus_encoder_create(RATE, 1, APPLICATION, &err);
	opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
	std::vector<std::vector<uint8_t>> v;
	std::vector<uint8_t> pkt(1500);
	for (size_t pos = 0; pos + FRAME <= a.size(); pos += FRAME) {
		const int n = opus_encode(enc, &a[pos], (int)FRAME, pkt.data(), (opus_int32)pkt.size());
		v.emplace_back(pkt.begin(), pkt.begin() + std::max(n, 0));
	}
	opus_encoder_destroy(enc);
	return v;
}

// Sleeps until each 20 ms tick and runs `work(i)` for frame i; returns the
// thread's CPU time in ns.
template <typename F>
int64_t paced(size_t frames, F &&work)
{
	const int64_t t0 = thread_cpu_ns();
	auto next = std::chrono::steady_clock::now();
	for (size_t i = 0; i < frames; ++i) {
		next += std::chrono::milliseconds(20);
		std::this_thread::sleep_until(next);
		work(i);
	}
	return thread_cpu_ns() - t0;
}

// Bare libopus woken every 20 ms like a call: in each direction the sender
// wakes to encode a frame and the receiver wakes to decode the packet, each
// on a thread of its own, as two ends of a call do (a receiver wakes when a
// packet arrives, not when the far end encodes it). Waking costs the codec
// its warm caches, which a call pays too.
void BM_BareOpusPacedBothWays(benchmark::State &state)
{
	const auto &a = audio_data();
	const auto packets = encoded_packets();
	const size_t frames = packets.size();
	for (auto _ : state) {
		std::atomic<int64_t> cpu_ns{0}, sender_ns{0};
		auto sender = [&] {
			int err = 0;
			OpusEncoder *enc = opus_encoder_create(RATE, 1, APPLICATION, &err);
			opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
			std::vector<uint8_t> pkt(1500);
			const int64_t ns = paced(frames, [&](size_t i) {
				benchmark::DoNotOptimize(opus_encode(
					enc, &a[i * FRAME], (int)FRAME, pkt.data(), (opus_int32)pkt.size()));
			});
			cpu_ns += ns;
			sender_ns += ns;
			opus_encoder_destroy(enc);
		};
		auto receiver = [&] {
			int err = 0;
			OpusDecoder *dec = opus_decoder_create(RATE, 1, &err);
			std::vector<int16_t> out(FRAME);
			cpu_ns += paced(frames, [&](size_t i) {
				benchmark::DoNotOptimize(opus_decode(dec, packets[i].data(),
					(opus_int32)packets[i].size(), out.data(), (int)FRAME, 0));
			});
			opus_decoder_destroy(dec);
		};
		std::thread s1(sender), r1(receiver), s2(sender), r2(receiver);
		s1.join();
		r1.join();
		s2.join();
		r2.join();
		state.SetIterationTime((double)cpu_ns / 1e9);
		state.counters["senders_ms"] = (double)sender_ns / 1e6;
	}
}

// As the paced comparator, with each packet sent over UDP on loopback and
// the receiver woken by its arrival: the sockets' cost, which any call pays,
// without the rest of a call (for reference).
void BM_BareOpusUdpPacedBothWays(benchmark::State &state)
{
	const auto &a = audio_data();
	const size_t frames = a.size() / FRAME;
	for (auto _ : state) {
		std::atomic<int64_t> cpu_ns{0};
		std::atomic<bool> failed{false};
		auto direction = [&] {
			int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_in at{};
			at.sin_family = AF_INET;
			at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			socklen_t len = sizeof(at);
			const timeval wait{1, 0};
			if (tx < 0 || rx < 0 || ::bind(rx, (const sockaddr *)&at, sizeof(at)) ||
				::getsockname(rx, (sockaddr *)&at, &len) ||
				::connect(tx, (const sockaddr *)&at, sizeof(at)) ||
				::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait))) {
				failed = true;
			} else {
				std::thread receiver([&] {
					int err = 0;
					OpusDecoder *dec = opus_decoder_create(RATE, 1, &err);
					std::vector<int16_t> out(FRAME);
					std::vector<uint8_t> pkt(1500);
					const int64_t t0 = thread_cpu_ns();
					for (size_t i = 0; i < frames; ++i) {
						const ssize_t n = ::recv(rx, pkt.data(), pkt.size(), 0);
						if (n <= 0)
							break; // lost on loopback: counted below
						benchmark::DoNotOptimize(opus_decode(
							dec, pkt.data(), (opus_int32)n, out.data(), (int)FRAME, 0));
					}
					cpu_ns += thread_cpu_ns() - t0;
					opus_decoder_destroy(dec);
				});
				int err = 0;
				OpusEncoder *enc = opus_encoder_create(RATE, 1, APPLICATION, &err);
				opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
				std::vector<uint8_t> pkt(1500);
				cpu_ns += paced(frames, [&](size_t i) {
					const int n = opus_encode(
						enc, &a[i * FRAME], (int)FRAME, pkt.data(), (opus_int32)pkt.size());
					if (n > 0 && ::send(tx, pkt.data(), (size_t)n, 0) != n)
						failed = true;
				});
				opus_encoder_destroy(enc);
				receiver.join();
			}
			if (tx >= 0)
				::close(tx);
			if (rx >= 0)
				::close(rx);
		};
		std::thread one(direction), two(direction);
		one.join();
		two.join();
		if (failed) {
			state.SkipWithError("loopback UDP failed");
			return;
		}
		state.SetIterationTime((double)cpu_ns / 1e9);
	}
}

// The earlier comparator, for reference: each direction's encode and decode
// in one wake-up of one thread, which no call can do.
void BM_BareOpusPacedOneWakeBothWays(benchmark::State &state)
{
	const auto &a = audio_data();
	const size_t frames = a.size() / FRAME;
	for (auto _ : state) {
		std::atomic<int64_t> cpu_ns{0};
		auto direction = [&] {
			int err = 0;
			OpusEncoder *enc = opus_encoder_create(RATE, 1, APPLICATION, &err);
			OpusDecoder *dec = opus_decoder_create(RATE, 1, &err);
			opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
			std::vector<int16_t> out(FRAME);
			std::vector<uint8_t> pkt(1500);
			cpu_ns += paced(frames, [&](size_t i) {
				const int n =
					opus_encode(enc, &a[i * FRAME], (int)FRAME, pkt.data(), (opus_int32)pkt.size());
				benchmark::DoNotOptimize(opus_decode(dec, pkt.data(), n, out.data(), (int)FRAME, 0));
			});
			opus_encoder_destroy(enc);
			opus_decoder_destroy(dec);
		};
		std::thread one(direction), two(direction);
		one.join();
		two.join();
		state.SetIterationTime((double)cpu_ns / 1e9);
	}
}

BENCHMARK(BM_CallMediaBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpusPacedBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpusUdpPacedBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpusPacedOneWakeBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpusBothWays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	// Repetitions of the call and the comparators take turns, so that a
	// change of the machine's load falls on both.
	static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
	std::vector<char *> args(argv, argv + argc);
	bool given = false;
	for (int i = 1; i < argc; ++i)
		given = given || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
	if (!given)
		args.push_back(kInterleave);
	argc = (int)args.size();
	args.push_back(nullptr);
	argv = args.data();
	return bench::runWithRatios(argc, argv,
		{
			{"one call's media both ways vs bare libopus paced like a call (woken every 20 ms), "
			 "10 s of 20 ms Opus: the comparator of the aim (<= 1.15)",
				"BM_CallMediaBothWays", "BM_BareOpusPacedBothWays"},
			{"one call's media both ways vs bare libopus paced like a call with each packet sent over "
			 "UDP on loopback (the sockets' cost any call pays; for reference)",
				"BM_CallMediaBothWays", "BM_BareOpusUdpPacedBothWays"},
			{"one call's media both ways vs bare libopus in a hot loop (no call can wake like "
			 "that; for reference)",
				"BM_CallMediaBothWays", "BM_BareOpusBothWays"},
			{"one call's media both ways vs bare libopus encoding and decoding each packet in "
			 "one wake-up (the earlier comparator; no call can do that; for reference)",
				"BM_CallMediaBothWays", "BM_BareOpusPacedOneWakeBothWays"},
			{"bare libopus paced like a call vs in a hot loop (the cost of waking alone)",
				"BM_BareOpusPacedBothWays", "BM_BareOpusBothWays"},
		});
}
