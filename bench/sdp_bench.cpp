// SDP decoding of typical offers: our parser (with format alignment against
// a local audio line) against sofia-sip's SDP parser on the same offers.
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ratio_reporter.h"

namespace {

// Both benchmarks walk this one list, so they decode identical text. The offers grow in size: PCMU
// alone, then PCMA with telephone-event, then five formats with a bandwidth line and further
// attributes. The list is built on the first call and returned by reference, so later calls copy
// nothing.
const std::vector<std::string> &offers()
{
	static const std::vector<std::string> v = {
		"v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
		"m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
		"v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
		"m=audio 6000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
		"a=fmtp:101 0-11,16\r\n",
		"v=0\r\no=- 3904123 3904124 IN IP4 192.168.1.20\r\ns=-\r\nc=IN IP4 192.168.1.20\r\nt=0 0\r\n"
		"m=audio 40002 RTP/AVP 96 9 8 0 101\r\nb=AS:84\r\na=rtpmap:96 opus/48000/2\r\n"
		"a=fmtp:96 useinbandfec=1;stereo=0;sprop-stereo=0\r\na=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\n"
		"a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
		"a=rtcp-mux\r\na=ssrc:123456 cname:abc@host\r\na=sendrecv\r\n",
	};
	return v;
}

// The local audio line that each decoded offer is matched against. G722, PCMU and PCMA carry their
// static RTP/AVP numbers 9, 0 and 8, while Opus and telephone-event are added with a null id, as
// they have no fixed number; the offers use 96 and 101 for them. The caller owns the session and
// drops it with mem_deref.
struct sdp_session *our_session()
{
	struct sa la;
	(void)sa_set_str(&la, "127.0.0.1", 0);
	struct sdp_session *sess = nullptr;
	struct sdp_media *m = nullptr;
	// The media line is added to the session just allocated, so the order of the two calls
	// matters; if either fails there is nothing to measure.
	if (sdp_session_alloc(&sess, &la) || sdp_media_add(&m, sess, "audio", 5004, "RTP/AVP"))
		std::abort();
	(void)sdp_format_add(
		nullptr, m, false, nullptr, "opus", 48000, 2, nullptr, nullptr, nullptr, false, "useinbandfec=1");
	(void)sdp_format_add(nullptr, m, false, "9", "G722", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
	(void)sdp_format_add(nullptr, m, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
	(void)sdp_format_add(nullptr, m, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
	(void)sdp_format_add(
		nullptr, m, false, nullptr, "telephone-event", 8000, 1, nullptr, nullptr, nullptr, false, "0-15");
	return sess;
}

void BM_SdpDecode(benchmark::State &state)
{
	struct sdp_session *sess = our_session();
	std::vector<struct mbuf *> mbs;
	// The offers are copied into buffers ahead of the loop, which keeps allocation and copying out
	// of the measured time.
	for (const auto &o : offers()) {
		struct mbuf *mb = mbuf_alloc(o.size());
		(void)mbuf_write_mem(mb, o.data(), o.size());
		mbs.push_back(mb);
	}
	for (auto _ : state) {
		for (auto *mb : mbs) {
			// Decoding starts at the buffer's position, so each pass has to rewind it before the
			// same buffer can be decoded again.
			mb->pos = 0;
			if (sdp_decode(sess, mb, true))
				state.SkipWithError("decode failed");
		}
	}
	// One iteration decodes the whole list, so 1000 iterations count as 3000 items and the item
	// rate is offers per second.
	state.SetItemsProcessed((int64_t)(state.iterations() * mbs.size()));
	for (auto *mb : mbs)
		mem_deref(mb);
	mem_deref(sess);
}

void BM_SofiaSdpParse(benchmark::State &state)
{
	auto *home = static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)));
	for (auto _ : state) {
		for (const auto &o : offers()) {
			// One home serves the whole run, but each offer gets a parser of its own, so creating
			// and freeing that parser is part of the measured time.
			sdp_parser_t *p = sdp_parse(home, o.data(), (issize_t)o.size(), 0);
			// sdp_parse hands back a parser even for bad input; a null session is what tells that
			// the text was rejected.
			if (!sdp_session(p))
				state.SkipWithError("parse failed");
			sdp_parser_free(p);
		}
	}
	state.SetItemsProcessed((int64_t)(state.iterations() * offers().size()));
	su_home_unref(home);
}

BENCHMARK(BM_SdpDecode);
BENCHMARK(BM_SofiaSdpParse);

} // namespace

int main(int argc, char **argv)
{
	// Times per iteration compare directly because both sides handle the same list in each
	// iteration. The label's count of 3 has to follow offers() when that list changes.
	return bench::runWithRatios(argc, argv,
		{
			{"sdp_decode vs sofia sdp_parse on 3 offers", "BM_SdpDecode", "BM_SofiaSdpParse"},
		});
}
