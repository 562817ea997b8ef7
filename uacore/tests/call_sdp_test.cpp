// SDP comparison and answer pinning of calls: what a refresh and a repeated
// offer count as "the same", and the answer that keeps an agreed transport.
#include "../src/call/call_int.h"

#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns the buffer of one SDP text for the length of a scope. Copying is deleted because two owners
// would each drop the single reference taken here.
struct Body {
	struct mbuf *mb = nullptr;
	explicit Body(const std::string &s)
	{
		// One byte more than the text, so that even an empty string asks for a buffer of non-zero
		// size.
		mb = mbuf_alloc(s.size() + 1);
		(void)mbuf_write_mem(mb, s.data(), s.size());
		// Writing left the position behind the last byte; readers start at the position, so it
		// goes back to the first one.
		mb->pos = 0;
	}
	~Body() { mem_deref(mb); }
	Body(const Body &) = delete;
	Body &operator=(const Body &) = delete;
};

// Takes the bytes from the start of the buffer up to its end, whatever the position is, so a moved
// position can't hide a difference. A null buffer becomes a readable word, which then fails the
// comparison instead of crashing.
std::string text(const struct mbuf *mb)
{
	return mb ? std::string(reinterpret_cast<const char *>(mb->buf), mb->end) : std::string("(null)");
}

// Has a c= line both in the session part and in the audio section, so that a case can change one
// of them and leave the other alone.
const char *const base_sdp = "v=0\r\n"
			     "o=- 100 1 IN IP4 10.0.0.1\r\n"
			     "s=-\r\n"
			     "c=IN IP4 10.0.0.1\r\n"
			     "t=0 0\r\n"
			     "m=audio 4000 RTP/AVP 0 101\r\n"
			     "c=IN IP4 10.0.0.1\r\n"
			     "a=rtcp:4001\r\n"
			     "a=rtpmap:0 PCMU/8000\r\n"
			     "a=sendrecv\r\n";

} // namespace

TEST(CallSdp, Comparison)
{
	// The two modes part in a single row, where the media port, the media c= and the rtcp port
	// change together (4000 to 5000, 4001 to 5001): unequal normally, equal when blind. The
	// session version in o= may differ in both modes, the session id in neither. A changed session
	// c= counts even in the blind mode.
	struct Case {
		const char *name;
		const char *other;
		bool normal; // equal in the normal mode
		bool blind;  // equal in the transport-blind mode
	} cases[] = {
		{"identical", base_sdp, true, true},
		{"LF line ends",
			"v=0\no=- 100 1 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0 101\n"
			"c=IN IP4 10.0.0.1\na=rtcp:4001\na=rtpmap:0 PCMU/8000\na=sendrecv\n",
			true, true},
		{"session version differs",
			"v=0\r\no=- 100 7 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
			true, true},
		{"session id differs",
			"v=0\r\no=- 101 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
			false, false},
		{"port, media c= and rtcp differ",
			"v=0\r\no=- 100 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 5000 RTP/AVP 0 101\r\nc=IN IP4 192.0.2.9\r\na=rtcp:5001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
			false, true},
		{"session c= differs",
			"v=0\r\no=- 100 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
			false, false},
		{"direction differs",
			"v=0\r\no=- 100 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendonly\r\n",
			false, false},
		{"formats differ",
			"v=0\r\no=- 100 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 8 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
			false, false},
		{"one more line",
			"v=0\r\no=- 100 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
			"m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.1\r\na=rtcp:4001\r\n"
			"a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\na=ptime:20\r\n",
			false, false},
	};
	Body a(base_sdp);
	for (const auto &c : cases) {
		Body b(c.other);
		EXPECT_EQ(call_sdp_equal(a.mb, b.mb, false), c.normal) << c.name;
		// The result must not depend on which body comes first; a comparison that stopped at the
		// end of its first argument would pass "one more line" in one of the two orders.
		EXPECT_EQ(call_sdp_equal(b.mb, a.mb, false), c.normal) << c.name << " (swapped)";
		EXPECT_EQ(call_sdp_equal(a.mb, b.mb, true), c.blind) << c.name << " (blind)";
	}
	// A missing body is unequal to a real one.
	EXPECT_FALSE(call_sdp_equal(a.mb, nullptr, false));
}

TEST(CallSdp, PinKeepsTheAgreedTransport)
{
	// The new answer saw another port and address (a changed STUN view).
	Body agreed(base_sdp);
	// Differs from the agreed body in all the places that name an address or port, including o=
	// and the session c=, to show which of them pinning replaces.
	Body fresh("v=0\r\n"
		   "o=- 100 2 IN IP4 192.0.2.9\r\n"
		   "s=-\r\n"
		   "c=IN IP4 192.0.2.9\r\n"
		   "t=0 0\r\n"
		   "m=audio 6000 RTP/AVP 0 101\r\n"
		   "c=IN IP4 192.0.2.9\r\n"
		   "a=rtcp:6001\r\n"
		   "a=rtpmap:0 PCMU/8000\r\n"
		   "a=sendrecv\r\n");
	struct mbuf *p = call_sdp_pin(fresh.mb, agreed.mb);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(text(p), "v=0\r\n"
			   "o=- 100 2 IN IP4 192.0.2.9\r\n"
			   "s=-\r\n"
			   "c=IN IP4 192.0.2.9\r\n"
			   "t=0 0\r\n"
			   "m=audio 4000 RTP/AVP 0 101\r\n"
			   "c=IN IP4 10.0.0.1\r\n"
			   "a=rtcp:4001\r\n"
			   "a=rtpmap:0 PCMU/8000\r\n"
			   "a=sendrecv\r\n");
	EXPECT_EQ(call_sdp_first_port(p), 4000);
	// Pinning builds a new buffer, which the caller releases, and leaves its input as it was: 6000
	// is still there.
	EXPECT_EQ(call_sdp_first_port(fresh.mb), 6000);
	mem_deref(p);
}

TEST(CallSdp, PinRtcpLines)
{
	// The old body had an rtcp line the new one lacks: it goes before the
	// direction attribute. The other way round, the new one is dropped.
	Body old_with("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
		      "c=IN IP4 10.0.0.1\r\na=rtcp:4001\r\na=sendrecv\r\n");
	// Without a session c=, the media line is the single source of the address here.
	Body new_without("v=0\r\no=- 1 2 IN IP4 10.0.0.2\r\ns=-\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"
			 "c=IN IP4 10.0.0.2\r\na=sendrecv\r\n");
	// The first argument is the new body and the second the agreed one, so port 4000 and rtcp 4001
	// must come out under the new o= version 2.
	struct mbuf *p = call_sdp_pin(new_without.mb, old_with.mb);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(text(p), "v=0\r\no=- 1 2 IN IP4 10.0.0.2\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
			   "c=IN IP4 10.0.0.1\r\na=rtcp:4001\r\na=sendrecv\r\n");
	mem_deref(p);

	// With the roles swapped, the agreed port is 5000. Keeping the rtcp line would leave port 4001
	// of the other transport beside it.
	p = call_sdp_pin(old_with.mb, new_without.mb);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(text(p), "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"
			   "c=IN IP4 10.0.0.2\r\na=sendrecv\r\n");
	mem_deref(p);
}

TEST(CallSdp, PinRefusedShapes)
{
	// Builds a body with n audio sections on ports two apart: media(4, 5000) gives 5000, 5002,
	// 5004 and 5006, and n = 0 leaves the session part alone.
	auto media = [](int n, int port) {
		std::string s = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";
		for (int i = 0; i < n; ++i)
			s += "m=audio " + std::to_string(port + 2 * i) + " RTP/AVP 0\r\nc=IN IP4 10.0.0.1\r\n";
		return s;
	};
	// n is the new body and o the agreed one. Pinning works section by section, so it needs equal
	// counts, at least one section and no more than four, and a media c= in the old body wherever
	// the new one has one. Otherwise the result is null.
	struct Case {
		const char *name;
		std::string n, o;
		bool pinned;
	} cases[] = {
		{"four sections", media(4, 5000), media(4, 4000), true},
		{"five sections", media(5, 5000), media(5, 4000), false},
		{"section counts differ", media(2, 5000), media(1, 4000), false},
		{"no media", media(0, 5000), media(0, 4000), false},
		{"c= only in the new one", media(1, 5000),
			"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", false},
	};
	for (const auto &c : cases) {
		Body n(c.n), o(c.o);
		struct mbuf *p = call_sdp_pin(n.mb, o.mb);
		EXPECT_EQ(p != nullptr, c.pinned) << c.name;
		if (p) {
			// The new bodies start at 5000 and the old ones at 4000, so 4000 proves that the port
			// was really taken over.
			EXPECT_EQ(call_sdp_first_port(p), 4000) << c.name;
		}
		mem_deref(p);
	}
}
