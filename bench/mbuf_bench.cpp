// Building and parsing a SIP-sized message: mbuf against a std::vector
// baseline doing the same writes and reads.
#include "bench_check.h"
#include <base/mbuf.h>
#include <base/mem.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One message: header lines as text, interleaved with binary fields, about
// the size of an INVITE with SDP (~1.3 kB).
const char *const kLines[] = {
	"INVITE sip:alice@example.com SIP/2.0\r\n",
	"Via: SIP/2.0/TLS 192.0.2.10:5061;branch=z9hG4bK776asdhds;rport\r\n",
	"Max-Forwards: 70\r\n",
	"To: Alice <sip:alice@example.com>\r\n",
	"From: Bob <sip:bob@example.org>;tag=1928301774\r\n",
	"Call-ID: a84b4c76e66710@pc33.example.org\r\n",
	"CSeq: 314159 INVITE\r\n",
	"Contact: <sip:bob@192.0.2.10:5061;transport=tls>\r\n",
	"Content-Type: application/sdp\r\n",
	"Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, REFER, NOTIFY\r\n",
	"Supported: replaces, 100rel, timer, gruu, outbound\r\n",
	"User-Agent: Rovuzo\r\n",
	"Content-Length: 420\r\n\r\n",
	"v=0\r\no=- 20518 0 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n",
	"m=audio 49170 RTP/AVP 111 9 0 8 101\r\na=rtpmap:111 opus/48000/2\r\n",
	"a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n",
	"a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n",
	"a=rtcp-mux\r\na=ptime:20\r\n",
};
// Both benchmarks loop over this count, so a line added to kLines enters both sides. Its length
// must stay within the 256-byte text buffers that the reading loops copy into.
constexpr size_t kNumLines = sizeof(kLines) / sizeof(kLines[0]);

// Measured before the timed loops, so that strlen is not part of either side's time.
size_t line_len[kNumLines];

void init_lengths()
{
	for (size_t i = 0; i < kNumLines; i++)
		line_len[i] = std::strlen(kLines[i]);
}

// Per line: u8 tag, u16 length, u32 sequence, the text.
void BM_Mbuf(benchmark::State &state)
{
	init_lengths();
	uint64_t sum = 0;
	for (auto _ : state) {
		struct mbuf *mb = mbuf_alloc(0);
		for (size_t i = 0; i < kNumLines; i++) {
			bench_check(mbuf_write_u8(mb, static_cast<uint8_t>(i)));
			bench_check(mbuf_write_u16(mb, static_cast<uint16_t>(line_len[i])));
			// Gives each line a different 32-bit value; the last of the 18 lines gets 17 * 7919 =
			// 134623, which no longer fits in 16 bits.
			bench_check(mbuf_write_u32(mb, static_cast<uint32_t>(i * 7919)));
			bench_check(mbuf_write_mem(mb, kLines[i], line_len[i]));
		}
		// Reading starts where the position stands, and the writes left it at the end.
		mb->pos = 0;
		char text[256];
		// Seven bytes are the fixed fields of one record: 1 for the tag, 2 for the length, 4 for
		// the sequence. After the last record nothing is left and the loop ends.
		while (mbuf_get_left(mb) >= 7) {
			sum += mbuf_read_u8(mb);
			uint16_t len = mbuf_read_u16(mb);
			sum += mbuf_read_u32(mb);
			if (mbuf_read_mem(mb, text, len))
				break;
			sum += static_cast<uint8_t>(text[0]);
		}
		mem_deref(mb);
	}
	// The sum depends on each field read and on the first byte of each text, so using it here
	// keeps the compiler from dropping the reads.
	benchmark::DoNotOptimize(sum);
}

// The same work with std::vector<uint8_t> (insert at the end, memcpy reads
// with bounds checks).
void BM_Vector(benchmark::State &state)
{
	init_lengths();
	uint64_t sum = 0;
	for (auto _ : state) {
		std::vector<uint8_t> v;
		// Less than the whole message needs, so the vector still has to grow while it is written.
		v.reserve(512);
		auto put = [&v](const void *p, size_t n) {
			const auto *b = static_cast<const uint8_t *>(p);
			v.insert(v.end(), b, b + n);
		};
		for (size_t i = 0; i < kNumLines; i++) {
			uint8_t tag = static_cast<uint8_t>(i);
			uint16_t len = static_cast<uint16_t>(line_len[i]);
			uint32_t seq = static_cast<uint32_t>(i * 7919);
			put(&tag, 1);
			// The bytes are stored in the machine's own order and read back the same way by
			// memcpy, so no byte swapping is timed on this side.
			put(&len, 2);
			put(&seq, 4);
			put(kLines[i], line_len[i]);
		}
		size_t pos = 0;
		auto get = [&](void *dst, size_t n) {
			// pos never passes v.size(), because it advances only after this check; the
			// subtraction therefore cannot wrap.
			if (v.size() - pos < n)
				return false;
			std::memcpy(dst, v.data() + pos, n);
			pos += n;
			return true;
		};
		char text[256];
		// The same seven-byte header test as in BM_Mbuf, which is why the three reads below can
		// ignore their results.
		while (v.size() - pos >= 7) {
			uint8_t tag = 0;
			uint16_t len = 0;
			uint32_t seq = 0;
			get(&tag, 1);
			get(&len, 2);
			get(&seq, 4);
			sum += tag + seq;
			if (!get(text, len))
				break;
			sum += static_cast<uint8_t>(text[0]);
		}
	}
	benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_Mbuf);
BENCHMARK(BM_Vector);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"mbuf write/read vs std::vector", "BM_Mbuf", "BM_Vector"},
		});
}
