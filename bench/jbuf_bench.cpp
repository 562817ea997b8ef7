// Jitter buffer put + get per packet: ours against speexdsp's jitter buffer
// on the same sequence (20 ms packets at 8 kHz, 2 % reordered by one). Each
// side reports the frames it handed back per 1000 packets ("frames"), so a
// ratio is only read against a buffer that actually played the packets.
#include <base/errnum.h>
#include <base/jbuf.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <speex/speex_jitter.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ratio_reporter.h"

namespace {

constexpr size_t kPackets = 1000;

struct Pkt {
	uint16_t seq;
	uint32_t ts;
};

const std::vector<Pkt> &sequence()
{
	static const std::vector<Pkt> v = [] {
		std::vector<Pkt> s;
		for (uint16_t i = 0; i < kPackets; ++i)
			s.push_back({i, 160u * i});
		for (size_t i = 10; i + 1 < s.size(); i += 50)
			std::swap(s[i], s[i + 1]);
		return s;
	}();
	return v;
}

struct Clock {
	uint64_t ms = 1000;
	static uint64_t now(void *arg) { return static_cast<Clock *>(arg)->ms; }
};

void BM_JbufPutGet(benchmark::State &state)
{
	struct mbuf *payload = mbuf_alloc(160);
	(void)mbuf_fill(payload, 0xd5, 160);
	int64_t frames = 0;
	for (auto _ : state) {
		struct jbuf *jb = nullptr;
		(void)jbuf_alloc(&jb, 40, 200, 32);
		jbuf_set_srate(jb, 8000);
		Clock clk;
		jbuf_set_clock(jb, Clock::now, &clk);
		for (const auto &p : sequence()) {
			clk.ms += 20;
			struct rtp_header h = {};
			h.ver = 2;
			h.ssrc = 1;
			h.seq = p.seq;
			h.ts = p.ts;
			h.ts_arrive = clk.ms * 8;
			(void)jbuf_put(jb, &h, payload);
			struct rtp_header out;
			struct mbuf *mb = nullptr;
			// EAGAIN hands back a frame as well (the next one is due too).
			const int err = jbuf_get(jb, &out, &mb);
			if (err == 0 || err == RV_EAGAIN) {
				++frames;
				mem_deref(mb);
			}
		}
		mem_deref(jb);
	}
	state.SetItemsProcessed((int64_t)(state.iterations() * kPackets));
	state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
	mem_deref(payload);
}

void BM_SpeexJitterPutGet(benchmark::State &state)
{
	char data[160] = {};
	char out[160];
	int64_t frames = 0;
	for (auto _ : state) {
		JitterBuffer *jb = jitter_buffer_init(160);
		for (const auto &p : sequence()) {
			JitterBufferPacket in = {};
			in.data = data;
			in.len = sizeof(data);
			in.timestamp = p.ts;
			in.span = 160;
			in.sequence = p.seq;
			jitter_buffer_put(jb, &in);
			JitterBufferPacket o = {};
			o.data = out;
			o.len = sizeof(out);
			spx_int32_t offset = 0;
			if (jitter_buffer_get(jb, &o, 160, &offset) == JITTER_BUFFER_OK)
				++frames;
			jitter_buffer_tick(jb);
		}
		jitter_buffer_destroy(jb);
	}
	state.SetItemsProcessed((int64_t)(state.iterations() * kPackets));
	state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_JbufPutGet);
BENCHMARK(BM_SpeexJitterPutGet);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"jbuf put+get vs speexdsp jitter buffer per 1000 packets", "BM_JbufPutGet",
				"BM_SpeexJitterPutGet", "frames"},
		});
}
