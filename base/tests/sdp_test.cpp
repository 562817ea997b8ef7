// SDP: offer/answer between two sessions, format alignment and renumbering,
// directions, rejected and extra media lines, parser errors, the line
// scanners, helpers, and what outside parsers and peers make of it.
#include <base/errnum.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/sdp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../src/sdp/sdp_scan.h"
#include "sdp_outside.h"
#include "test_support.h"

namespace {

// Drives SDP sessions through Side, an endpoint with one audio line. In a full exchange formats
// and attributes are set first, encode(true) writes the offer, the other side takes it with
// decode(..., true) and answers with encode(false), and decode(..., false) finishes on the
// offering side. Other tests feed hand-written descriptions to one Side and look at the error
// code, the remote values or the answer. The line scanners are compared with regular expressions
// on equal input, and the outside parser judges finished descriptions. No test shares a session
// with another.
std::string text(struct mbuf *mb)
{
	// Takes the buffer from its start up to end whatever pos is, so freshly encoded output needs
	// no rewind.
	return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

// Returns a new buffer that the caller must release.
struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size() + 1);
	(void)mbuf_write_str(mb, s.c_str());
	// Writing moves the position forward and the decoder reads from it, so without the rewind it
	// would find nothing left.
	mb->pos = 0;
	return mb;
}

// The session is held through a Ref, while audio is a plain pointer that Side does not release;
// use it only while the Side lives. The constructor uses EXPECT because the ASSERT macros need a
// function returning void.
struct Side {
	Ref<struct sdp_session> sess;
	struct sdp_media *audio = nullptr;

	explicit Side(const char *addr, uint16_t port)
	{
		struct sa la;
		// Port 0, since the session address gives only the host; the RTP port goes to the media
		// line below.
		EXPECT_EQ(0, sa_set_str(&la, addr, 0));
		EXPECT_EQ(0, sdp_session_alloc(sess.out(), &la));
		EXPECT_EQ(0, sdp_media_add(&audio, sess, "audio", port, "RTP/AVP"));
	}

	// Adds a local format. With a null id the next free dynamic payload type is assigned, counting
	// from 96. A failing ASSERT leaves only this helper, and the calling test runs on.
	void fmt(const char *id, const char *name, uint32_t srate, uint8_t ch = 1, const char *params = nullptr)
	{
		ASSERT_EQ(0, sdp_format_add(nullptr, audio, false, id, name, srate, ch, nullptr, nullptr, nullptr,
				     false, params));
	}

	// Not a read-only call: it raises the o= version, and a session that has encoded an offer
	// treats the next offer it decodes as a re-offer. Tests that want a fresh offer must therefore
	// decode first. If no buffer comes back the result is an empty string.
	std::string encode(bool offer)
	{
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, sess, offer));
		std::string s = mb ? text(mb) : "";
		mem_deref(mb);
		return s;
	}

	// The flag describes the text being read, so it is true for the peer's offer and false for the
	// peer's answer. The error code is returned rather than checked here because several tests
	// expect a failure.
	int decode(const std::string &s, bool offer)
	{
		Ref<struct mbuf> mb;
		mb.p = mb_of(s);
		return sdp_decode(sess, mb, offer);
	}
};

// Cuts out the first match up to its CRLF, without the CRLF. A missing line gives an empty string,
// which then shows up in the failed comparison. If no CRLF follows, the rest of the text is
// returned.
std::string mline(const std::string &sdp, const char *media = "m=audio")
{
	const size_t p = sdp.find(media);
	if (p == std::string::npos)
		return "";
	return sdp.substr(p, sdp.find("\r\n", p) - p);
}

// The CRLF is part of the search, so a longer value does not pass: "a=ptime:20" is not found in
// "a=ptime:200". Pass the line from its first letter.
bool has_line(const std::string &sdp, const std::string &line)
{
	return sdp.find(line + "\r\n") != std::string::npos;
}

// Collects payload types in list order. The list also holds formats the two sides do not share;
// only_sup leaves those out by their sup flag.
std::vector<std::string> ids(const struct list *l, bool only_sup = false)
{
	std::vector<std::string> v;
	for (struct le *le = list_head(l); le; le = le->next) {
		auto *f = static_cast<struct sdp_format *>(le->data);
		if (!only_sup || f->sup)
			v.push_back(f->id);
	}
	return v;
}

TEST(Sdp, OfferAnswerAlignsFormatsToTheOfferer)
{
	Side a("192.0.2.1", 5004), b("192.0.2.2", 6000);
	// Null ids are filled in the order of adding: opus becomes 96 and telephone-event, added last,
	// 97.
	a.fmt(nullptr, "opus", 48000, 2, "useinbandfec=1");
	a.fmt("9", "G722", 8000);
	a.fmt("8", "PCMA", 8000);
	a.fmt("0", "PCMU", 8000);
	a.fmt(nullptr, "telephone-event", 8000, 1, "0-15");
	ASSERT_EQ(0, sdp_media_set_lattr(a.audio, true, "rtcp-mux", nullptr));
	ASSERT_EQ(0, sdp_media_set_lattr(a.audio, true, "ptime", "%d", 20));

	// b numbers its formats differently and knows an extra dynamic one.
	b.fmt("100", "L16", 8000);
	b.fmt("0", "PCMU", 8000);
	b.fmt("8", "PCMA", 8000);
	// 101 and 102 differ from the offerer's 96 and 97 on purpose: these formats must be paired by
	// name, not by number.
	b.fmt("101", "opus", 48000, 2);
	b.fmt("102", "telephone-event", 8000);

	const std::string offer = a.encode(true);
	// The order of adding is the order of preference on the line; static types keep the number
	// they were given.
	EXPECT_EQ("m=audio 5004 RTP/AVP 96 9 8 0 97", mline(offer)) << offer;
	EXPECT_TRUE(has_line(offer, "a=rtpmap:96 opus/48000/2")) << offer;
	EXPECT_TRUE(has_line(offer, "a=fmtp:96 useinbandfec=1")) << offer;
	EXPECT_TRUE(has_line(offer, "a=sendrecv")) << offer;
	EXPECT_TRUE(has_line(offer, "a=ptime:20")) << offer;
	EXPECT_TRUE(has_line(offer, "c=IN IP4 192.0.2.1")) << offer;

	ASSERT_EQ(0, b.decode(offer, true));
	EXPECT_TRUE(sdp_media_rattr(b.audio, "rtcp-mux") != nullptr);
	EXPECT_STREQ("20", sdp_media_rattr(b.audio, "ptime"));
	EXPECT_EQ(5004, sdp_media_rport(b.audio));
	const struct sdp_format *rf = sdp_media_rformat(b.audio, "opus");
	// b set no parameters for opus, so this text can only come from the offer.
	ASSERT_NE(nullptr, rf);
	EXPECT_STREQ("useinbandfec=1", rf->params);

	const std::string answer = b.encode(false);
	// The offerer's numbers and order; L16 renumbered above the offerer's
	// highest dynamic type and left out.
	EXPECT_EQ("m=audio 6000 RTP/AVP 96 8 0 97", mline(answer)) << answer;
	// L16 was added first with type 100 but ends up last: the four shared formats come first in
	// the offerer's order, then L16 takes 97 + 1 = 98. G722 is absent because b never had it.
	EXPECT_EQ((std::vector<std::string>{"96", "8", "0", "97", "98"}), ids(sdp_media_format_lst(b.audio, true)));
	EXPECT_EQ(std::string::npos, answer.find("L16")) << answer;

	ASSERT_EQ(0, a.decode(answer, false));
	// G722 is missing from the answer, so a's own entry for type 9 must not count as supported any
	// more.
	EXPECT_EQ((std::vector<std::string>{"96", "8", "0", "97"}), ids(sdp_media_format_lst(a.audio, true), true));
	// A null name asks for the first remote format, here the offerer's first choice.
	EXPECT_STREQ("opus", sdp_media_rformat(a.audio, nullptr)->name);
	EXPECT_EQ(SDP_SENDRECV, sdp_media_dir(a.audio));
}

TEST(Sdp, StaticTypesInOfferOrder)
{
	// The numbers agree on both sides, so only the order can differ: a's 8 0 must win over b's 0
	// 8.
	Side a("192.0.2.1", 5004), b("192.0.2.2", 6000);
	a.fmt("8", "PCMA", 8000);
	a.fmt("0", "PCMU", 8000);
	b.fmt("0", "PCMU", 8000);
	b.fmt("8", "PCMA", 8000);
	ASSERT_EQ(0, b.decode(a.encode(true), true));
	EXPECT_EQ("m=audio 6000 RTP/AVP 8 0", mline(b.encode(false)));
}

// Two steps are checked: the remote attribute is turned round to our view (rdir), then the answer
// keeps only what both rdir and our local direction allow.
TEST(Sdp, DirectionsFromOurPointOfView)
{
	struct Case {
		const char *remote;
		enum sdp_dir local;
		const char *answer;
		enum sdp_dir rdir;
	};
	// First row: the peer only sends, so rdir is recvonly, and sendrecv cut down to that answers
	// recvonly. Fourth row: the peer does both, so rdir is sendrecv and our own sendonly sets the
	// answer. In the last row no attribute is sent, which counts as sendrecv.
	const Case cases[] = {
		{"a=sendonly", SDP_SENDRECV, "a=recvonly", SDP_RECVONLY},
		{"a=recvonly", SDP_SENDRECV, "a=sendonly", SDP_SENDONLY},
		{"a=inactive", SDP_SENDRECV, "a=inactive", SDP_INACTIVE},
		{"a=sendrecv", SDP_SENDONLY, "a=sendonly", SDP_SENDRECV},
		{"", SDP_RECVONLY, "a=recvonly", SDP_SENDRECV},
	};
	for (const auto &c : cases) {
		Side b("192.0.2.2", 6000);
		b.fmt("0", "PCMU", 8000);
		sdp_media_set_ldir(b.audio, c.local);
		std::string offer = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
				    "m=audio 5004 RTP/AVP 0\r\n";
		if (*c.remote)
			offer += std::string(c.remote) + "\r\n";
		ASSERT_EQ(0, b.decode(offer, true)) << c.remote;
		EXPECT_EQ(c.rdir, sdp_media_rdir(b.audio)) << c.remote;
		EXPECT_TRUE(has_line(b.encode(false), c.answer)) << c.remote;
	}
	// A session-level direction applies to media lines without their own.
	Side b("192.0.2.2", 6000);
	b.fmt("0", "PCMU", 8000);
	ASSERT_EQ(0, b.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
			      "a=sendonly\r\nm=audio 5004 RTP/AVP 0\r\n",
			     true));
	EXPECT_EQ(SDP_RECVONLY, sdp_media_rdir(b.audio));
}

TEST(Sdp, PortZeroAndUnknownProtocolAreAnsweredAsRejectedOrInactive)
{
	Side b("192.0.2.2", 6000);
	b.fmt("0", "PCMU", 8000);
	ASSERT_EQ(0, b.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
			      "m=audio 0 RTP/AVP 0\r\n",
			     true));
	// Port 0 means the peer does not use the line, so no remote format may be offered for sending
	// even though PCMU matches.
	EXPECT_EQ(nullptr, sdp_media_rformat(b.audio, nullptr));
	const std::string a0 = b.encode(false);
	EXPECT_TRUE(has_line(a0, "a=inactive")) << a0;

	// A protocol we do not speak: a fresh offer gets a rejected extra line;
	// in a re-offer our own line is rejected.
	Side c("192.0.2.2", 6000);
	c.fmt("0", "PCMU", 8000);
	const std::string savp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
				 "m=audio 5004 RTP/SAVP 0\r\n";
	// c has not encoded anything yet, which is what makes this offer a fresh one.
	ASSERT_EQ(0, c.decode(savp, true));
	EXPECT_EQ("m=audio 0 RTP/SAVP 0", mline(c.encode(false)));
	Side r("192.0.2.2", 6000);
	r.fmt("0", "PCMU", 8000);
	(void)r.encode(true);
	// The encode just above turns this into a re-offer. Lines are then tied by position, so the
	// unknown protocol hits r.audio itself instead of creating an extra line.
	ASSERT_EQ(0, r.decode(savp, true));
	EXPECT_TRUE(sdp_media_rejected(r.audio));
	EXPECT_EQ(0, sdp_media_rport(r.audio));
	EXPECT_EQ("m=audio 0 RTP/SAVP 0", mline(r.encode(false)));

	// An alternative protocol matches and becomes ours.
	Side d("192.0.2.2", 6000);
	d.fmt("0", "PCMU", 8000);
	// The number must equal the count of protocol strings after it, as the call cannot check a
	// variable argument list.
	ASSERT_EQ(0, sdp_media_set_alt_protos(d.audio, 2, "RTP/AVP", "RTP/SAVP"));
	ASSERT_EQ(0, d.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
			      "m=audio 5004 RTP/SAVP 0\r\n",
			     true));
	// The line was created with RTP/AVP; the answer has to repeat the protocol that was offered.
	EXPECT_EQ("m=audio 6000 RTP/SAVP 0", mline(d.encode(false)));
}

TEST(Sdp, MediaLineCountAndNameMismatches)
{
	// An answer with a media line more than the offer.
	Side a("192.0.2.1", 5004);
	a.fmt("0", "PCMU", 8000);
	(void)a.encode(true);
	// An answer may not add lines: one was offered and two come back, hence RV_EPROTO even though
	// the first line fits.
	EXPECT_EQ(RV_EPROTO, a.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
				      "m=audio 6000 RTP/AVP 0\r\nm=audio 6002 RTP/AVP 0\r\n",
				     false));

	// An offer whose second line is not what our second line is.
	Side b("192.0.2.2", 6000);
	b.fmt("0", "PCMU", 8000);
	struct sdp_media *video = nullptr;
	ASSERT_EQ(0, sdp_media_add(&video, b.sess, "video", 6002, "RTP/AVP"));
	ASSERT_EQ(0, sdp_format_add(nullptr, video, false, nullptr, "H264", 90000, 1, nullptr, nullptr, nullptr, false,
			     nullptr));
	(void)b.encode(true);
	// After b's own offer the positions are fixed as audio, video. The second line arrives as
	// audio, and a matching first line does not save the description.
	EXPECT_EQ(RV_ENOTSUP, b.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
				       "m=audio 5004 RTP/AVP 0\r\nm=audio 5006 RTP/AVP 0\r\n",
				      true));

	// A fresh offer with an extra line: it becomes a remote-only line,
	// disabled, and is answered with port 0.
	Side c("192.0.2.2", 6000);
	c.fmt("0", "PCMU", 8000);
	ASSERT_EQ(0, c.decode("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
			      "m=audio 5004 RTP/AVP 0\r\nm=video 5006 RTP/AVP 96\r\n",
			     true));
	const std::string ans = c.encode(false);
	EXPECT_EQ("m=audio 6000 RTP/AVP 0", mline(ans)) << ans;
	// The offered type 96 is not echoed. An m= line has to name at least one format, so a lone 0
	// stands in its place.
	EXPECT_EQ("m=video 0 RTP/AVP 0", mline(ans, "m=video")) << ans;
}

TEST(Sdp, ParserErrors)
{
	// A valid session part, so that a failure in the rows using it comes from what is appended.
	const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
	struct Case {
		std::string sdp;
		int err;
	};
	// The first rows fix line ends: an unfinished last line is an error, a lone LF or CR is
	// enough, and blank lines are skipped. A version other than 0 gives RV_ENOSYS, unlike
	// malformed lines. An unknown bandwidth type such as X-YZ passes. Errors are forgiven in the
	// unmatched video line and in audio with port 0. The last row puts a bad video line before a
	// bad audio line, so the leniency must end where a used line begins.
	const Case cases[] = {
		{head + "m=audio 5004 RTP/AVP 0", RV_EBADMSG},
		{head + "m=audio 5004 RTP/AVP 0\n", 0},
		{head + "m=audio 5004 RTP/AVP 0\r", 0},
		{head + "\r\n\r\nm=audio 5004 RTP/AVP 0\r\n", 0},
		{"v=1\r\n", RV_ENOSYS},
		{"v=0\r\nc=IN IP5 192.0.2.1\r\n", RV_EBADMSG},
		{"v=0\r\nc=IN IP4 not-an-address\r\n", RV_EBADMSG},
		{"v=0\r\nnot a line\r\n", RV_EBADMSG},
		{"v=0\r\n=x\r\n", RV_EBADMSG},
		{head + std::string("m=video 0 \0\0RTP/AVP 97\r\n", 24), RV_EBADMSG},
		{head + "m=audio\r\n", RV_EBADMSG},
		{head + "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0\r\n", RV_EBADMSG},
		{head + "m=audio 5004 RTP/AVP 0\r\na=rtcp:x\r\n", RV_EBADMSG},
		{head + "b=AS:64\r\nb=X-YZ:1\r\nm=audio 5004 RTP/AVP 0\r\n", 0},
		// What is malformed in a media line we do not use is ignored.
		{head + "m=audio 5004 RTP/AVP 0\r\nm=video 5006 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", 0},
		{head + "m=audio 5004 RTP/AVP 0\r\nm=video 5006 RTP/AVP 96\r\nc=IN IP4 nowhere\r\n", 0},
		{head + "m=audio 5004 RTP/AVP 0\r\nm=video 5006 RTP/AVP 96\r\na=rtcp:x\r\nb=AS\r\n", 0},
		{head + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0\r\n", 0},
		{head + "m=video 5006 RTP/AVP 96\r\na=rtpmap:96 H264\r\nm=audio 5004 RTP/AVP 0\r\na=rtpmap:0\r\n",
			RV_EBADMSG},
	};
	for (const auto &c : cases) {
		// A new Side for each row, because decoding changes the session and would affect the next
		// result.
		Side b("192.0.2.2", 6000);
		b.fmt("0", "PCMU", 8000);
		EXPECT_EQ(c.err, b.decode(c.sdp, true)) << c.sdp;
	}
}

TEST(Sdp, RemoteRtcpAddress)
{
	struct Case {
		const char *attr;
		const char *want;
	};
	// With no attribute RTCP is one port above RTP: 5004 gives 5005. A bare port replaces only the
	// port and keeps the c= address; the long form replaces both.
	const Case cases[] = {
		{"", "192.0.2.1:5005"},
		{"a=rtcp:7000\r\n", "192.0.2.1:7000"},
		{"a=rtcp:7000 IN IP4 198.51.100.9\r\n", "198.51.100.9:7000"},
	};
	for (const auto &c : cases) {
		Side b("192.0.2.2", 6000);
		b.fmt("0", "PCMU", 8000);
		ASSERT_EQ(0, b.decode(std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\n"
						  "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\n") +
					      c.attr,
				     true));
		struct sa rtcp;
		sdp_media_raddr_rtcp(b.audio, &rtcp);
		char buf[64];
		// "%J" is the library's own conversion for an address with its port, which the standard
		// snprintf does not know.
		ASSERT_GT(base_snprintf(buf, sizeof(buf), "%J", &rtcp), 0);
		EXPECT_STREQ(c.want, buf) << c.attr;
	}
	Side z("192.0.2.2", 6000);
	// The o=, s= and t= lines are left out, and the decoder still accepts the description.
	ASSERT_EQ(0, z.decode("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 0 RTP/AVP 0\r\n", true));
	struct sa rtcp;
	sdp_media_raddr_rtcp(z.audio, &rtcp);
	// The "one port above" rule must not apply to a line with port 0, or RTCP would seem to live
	// on port 1.
	EXPECT_EQ(0, sa_port(&rtcp));
}

// Types 96 to 127 give 32 automatic numbers. The repeated name "x" is no obstacle: an equal format
// is added again and uses up another number.
TEST(Sdp, DynamicPayloadTypesRunOut)
{
	Side a("192.0.2.1", 5004);
	for (int pt = 96; pt <= 127; ++pt)
		ASSERT_EQ(0, sdp_format_add(nullptr, a.audio, false, nullptr, "x", 8000, 1, nullptr, nullptr, nullptr,
				     false, nullptr))
			<< pt;
	// The 33rd request has no number left and must fail rather than go past 127.
	EXPECT_EQ(RV_ERANGE, sdp_format_add(nullptr, a.audio, false, nullptr, "x", 8000, 1, nullptr, nullptr, nullptr,
				     false, nullptr));
}

TEST(Sdp, AttributesAndVersion)
{
	Side a("2001:db8::1", 5004);
	a.fmt("0", "PCMU", 8000);
	ASSERT_EQ(0, sdp_media_set_lattr(
			     a.audio, false, "extmap", "%u %s", 1u, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
	// The flag after the media pointer decides about an earlier attribute of the same name. With
	// false both extmap lines stay; with true, as for ssrc below, the value for 43 takes the place
	// of the one for 42.
	ASSERT_EQ(0, sdp_media_set_lattr(a.audio, false, "extmap", "%u %s", 2u, "urn:x"));
	ASSERT_EQ(0, sdp_media_set_lattr(a.audio, true, "ssrc", "%u cname:%s", 42u, "me"));
	ASSERT_EQ(0, sdp_media_set_lattr(a.audio, true, "ssrc", "%u cname:%s", 43u, "me"));
	struct sa rtcp;
	ASSERT_EQ(0, sa_set_str(&rtcp, "2001:db8::1", 5005));
	sdp_media_set_laddr_rtcp(a.audio, &rtcp);
	sdp_media_set_lbandwidth(a.audio, SDP_BANDWIDTH_AS, 64);
	const std::string o1 = a.encode(true);
	// Nothing changes between the two calls, so the version must grow through encoding alone.
	const std::string o2 = a.encode(true);
	EXPECT_TRUE(has_line(o1, "c=IN IP6 2001:db8::1")) << o1;
	EXPECT_TRUE(has_line(o1, "b=AS:64")) << o1;
	EXPECT_TRUE(has_line(o1, "a=rtcp:5005 IN IP6 2001:db8::1")) << o1;
	EXPECT_EQ(std::string::npos, o1.find("a=ssrc:42")) << "replaced";
	EXPECT_TRUE(has_line(o1, "a=ssrc:43 cname:me")) << o1;
	EXPECT_NE(std::string::npos, o1.find("a=extmap:2 urn:x")) << o1;
	// o= version grows by one per encode.
	auto version = [](const std::string &s) {
		// For "o=- 1 7 IN ..." the search from p + 4 starts at the session id 1 and finds the
		// space behind it; the text from there to the next space is the version, 7.
		const size_t p = s.find("o=- ");
		const size_t v = s.find(' ', p + 4);
		return std::stoul(s.substr(v + 1, s.find(' ', v + 1) - v - 1));
	};
	EXPECT_EQ(version(o1) + 1, version(o2));

	Side b("2001:db8::2", 6000);
	b.fmt("0", "PCMU", 8000);
	ASSERT_EQ(0, b.decode(o1, true));
	struct Ctx {
		std::vector<std::string> seen;
	} ctx;
	// Captures nothing so that it can be passed as a plain function pointer; the record of seen
	// values travels through arg instead.
	auto h = [](const char *, const char *value, void *arg) {
		static_cast<Ctx *>(arg)->seen.push_back(value);
		return std::strncmp(value, "2 ", 2) == 0;
	};
	EXPECT_STREQ("2 urn:x", sdp_media_rattr_apply(b.audio, "extmap", h, &ctx));
	// The handler returned false for value 1, so the walk went on; true for value 2 ended it and
	// made that value the result.
	EXPECT_EQ(2u, ctx.seen.size());
	EXPECT_EQ(64, sdp_media_rbandwidth(b.audio, SDP_BANDWIDTH_AS));

	// 7 is outside the enumeration: the name helpers must give a placeholder instead of reading
	// past their names.
	EXPECT_STREQ("??", sdp_dir_name((enum sdp_dir)7));
	EXPECT_STREQ("TIAS", sdp_bandwidth_name(SDP_BANDWIDTH_TIAS));
	EXPECT_STREQ("??", sdp_bandwidth_name((enum sdp_bandwidth)5));
}

TEST(Sdp, ExtmapAndFingerprintHelpers)
{
	struct sdp_extmap e;
	ASSERT_EQ(0, sdp_extmap_decode(&e, "3/recvonly urn:a attr1"));
	EXPECT_EQ(3u, e.id);
	EXPECT_EQ(SDP_RECVONLY, e.dir);
	EXPECT_TRUE(e.dir_set);
	// The name is a pointer and length into the input, not a terminated string, hence pl_strcmp.
	EXPECT_EQ(0, pl_strcmp(&e.name, "urn:a"));
	EXPECT_EQ(0, pl_strcmp(&e.attrs, "attr1"));
	// An unknown direction word is not an error: dir_set stays false and dir falls back to
	// sendrecv. A missing number, as in "urn:only" below, does fail.
	ASSERT_EQ(0, sdp_extmap_decode(&e, "4/bogus urn:b"));
	EXPECT_FALSE(e.dir_set);
	EXPECT_EQ(SDP_SENDRECV, e.dir);
	EXPECT_EQ(RV_EBADMSG, sdp_extmap_decode(&e, "urn:only"));

	struct pl hash;
	uint8_t md[2];
	// Goes in as the room in md and comes out as the number of bytes decoded, so it has to be set
	// again before another call.
	size_t sz = sizeof(md);
	ASSERT_EQ(0, sdp_fingerprint_decode("sha-256 AB:0F", &hash, md, &sz));
	EXPECT_EQ(0, pl_strcmp(&hash, "sha-256"));
	EXPECT_EQ(2u, sz);
	EXPECT_EQ(0xab, md[0]);
	EXPECT_EQ(0x0f, md[1]);
	// Two bytes into room for one must be refused, not cut short.
	sz = 1;
	EXPECT_EQ(RV_EOVERFLOW, sdp_fingerprint_decode("sha-256 AB:0F", &hash, md, &sz));
	// Null output pointers are allowed when only the hash name is wanted.
	EXPECT_EQ(0, sdp_fingerprint_decode("sha-1 AB:0F", &hash, nullptr, nullptr));
	EXPECT_EQ(0, pl_strcmp(&hash, "sha-1"));
}

// Each line scanner against the pattern it stands for, on the same text: the
// same outcome and the same captures. The texts are the awkward ones: the
// match further on, letter case, runs cut short at the end, doubled
// separators, empty parts.
TEST(Sdp, LineScannersMatchTheirPatterns)
{
	using Scan = std::function<int(const struct pl *, struct pl *)>;
	// Pairs a scanner with its pattern. Each bracketed class in a pattern is one capture, numbered
	// from 0, and caps maps the scanner's outputs to those numbers. For the connection pattern,
	// [46] is capture 0 and the address capture 1, so caps is {1}.
	struct Scanner {
		const char *pattern;
		std::vector<size_t> caps; // the pattern's classes the scanner returns, in order
		bool anchored;            // only a match at the start counts
		Scan scan;
		std::vector<std::string> texts;
	};
	const Scanner scanners[] = {
		{"IN IP[46]1 [^ ]+", {1}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::conn(v, &c[0]); },
			{"IN IP4 192.0.2.1", "in ip6 ::1", "IN IP4 a b", "IN IP5 x", "IN IP4", "IN IP4 ", "IN IP",
				"IN IP46 x", "x IN IP4 1.2.3.4", "IN IN IP4 h", "IN  IP4 h", "IN IP4  h", "", "I",
				"IN IP4 IN IP6 x"}},
		{"[^:]+:[0-9]+", {0, 1}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::bandwidth(v, &c[0], &c[1]); },
			{"AS:64", "AS:", "AS", ":64", "AS:x:64", "AS::64", "a:b:c", "X-YZ:1", "AS:64kb", "AS:x",
				"::", "a:"}},
		{"[a-z]+ [^ ]+ [^ ]+[^]*", {0, 1, 2, 3}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::media(v, &c[0], &c[1], &c[2], &c[3]); },
			{"audio 5004 RTP/AVP 0 8", "audio 5004 RTP/AVP", "Audio 5004 RTP/AVP 0", "audio", "audio ",
				"audio 5004", "audio 5004 ", "audio  5004 RTP/AVP 0", "9audio 5004 RTP/AVP 0",
				"audio 5004  RTP/AVP 0", "m 1 p", "a1 b c d", "audio\t5004 RTP/AVP 0"}},
		{" [^ ]+", {0}, false, [](const struct pl *v, struct pl *c) { return sdp_scan::next_format(v, &c[0]); },
			{" 0 8", "  0", " ", "0 8", "", "  ", " 101", "x  y"}},
		{"[^:]+:[^]+", {0, 1}, true,
			[](const struct pl *v, struct pl *c) { return sdp_scan::attribute(v, &c[0], &c[1]) ? 0 : 1; },
			{"rtpmap:0 PCMU/8000", "sendrecv", ":x", "a:", "a::", "a:b:c", "", ":", "x:y"}},
		{"[^ ]+ [^/]+/[0-9]+[/]*[^]*", {0, 1, 2, 4}, false,
			[](const struct pl *v, struct pl *c) {
				// Class 3 is the run of slashes, which the scanner does not return; its fourth
				// output is therefore compared with capture 4.
				return sdp_scan::rtpmap(v, &c[0], &c[1], &c[2], &c[3]);
			},
			{"0 PCMU/8000", "96 opus/48000/2", "96 opus/48000//2", "0", "0 ", "0 PCMU", "0 PCMU/",
				"0 PCMU/x", "a b/x c/8000", "0 /8000", "0  PCMU/8000", "9 G 722/8000/1 x",
				"0 PCMU/8000/"}},
		{"[^ ]+ [^]*", {0, 1}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::fmtp(v, &c[0], &c[1]); },
			{"101 0-15", "101 ", "101", " x", "96 a=1; b=2", ""}},
		{"[0-9]+ IN IP[46]1 [^ ]+", {0, 2}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::rtcp_addr(v, &c[0], &c[1]); },
			{"5005 IN IP4 192.0.2.1", "5005", "5005 IN IP7 h", "x5005 IN IP4 h", "5005 in ip6 ::1",
				"5005 5006 IN IP4 h", "5005 IN IP4"}},
		{"[0-9]+", {0}, false, [](const struct pl *v, struct pl *c) { return sdp_scan::digits(v, &c[0]); },
			{"5005", "x", "x5005y", "", "port 1"}},
		{"[0-9]+[/]*[a-z]* [^ ]+[ ]*[^ ]*", {0, 2, 3, 5}, true,
			[](const struct pl *v, struct pl *c) {
				// This scanner returns true for a match, so the result is turned into the
				// 0-for-success form of the others.
				return sdp_scan::extmap(v, &c[0], &c[1], &c[2], &c[3]) ? 0 : 1;
			},
			{"1 urn:x", "3/recvonly urn:a attr1", "3/ urn:a", "3 urn:a  b c", "urn:only", "x1 urn:a", "1",
				"1 ", "1/recvonly", "12//SendOnly u"}},
		{"[^ ]+ [0-9A-F:]+", {0, 1}, false,
			[](const struct pl *v, struct pl *c) { return sdp_scan::fingerprint(v, &c[0], &c[1]); },
			{"sha-256 AB:0F", "sha-256 ab:0f", "sha-256", "sha-256 ", "sha-256 xy AB", "a b c 0F",
				"sha-256 AB:0G"}},
	};
	for (const auto &s : scanners) {
		for (const auto &t : s.texts) {
			SCOPED_TRACE(std::string(s.pattern) + " on \"" + t + "\"");
			const struct pl in = {t.data(), t.size()};
			struct pl want[8] = {};
			int wantErr = base_regex_caps(in.p, in.l, s.pattern, want, 8);
			// The regular expression also finds matches further on. In "x1 urn:a" it starts at the
			// 1, one byte past the start, which an anchored scanner must refuse. The test relies
			// on anchored patterns opening with a capture, so that want[0] marks where the match
			// begins.
			if (!wantErr && s.anchored && want[0].p != in.p)
				wantErr = 1;
			struct pl got[8] = {};
			const int gotErr = s.scan(&in, got);
			// Only success or failure is compared, as the error codes may differ.
			ASSERT_EQ(wantErr == 0, gotErr == 0);
			if (wantErr)
				continue;
			for (size_t i = 0; i < s.caps.size(); ++i) {
				const struct pl &w = want[s.caps[i]];
				// Compares addresses, not just text, so a scanner that picks an equal word
				// elsewhere in the line is caught, and an empty capture must sit at the right
				// place too.
				EXPECT_EQ(w.p, got[i].p) << "capture " << i;
				EXPECT_EQ(w.l, got[i].l) << "capture " << i;
			}
		}
	}
}

// Offers of the SIPp scenarios (uac and uac_pcap), as SIPp sends them.
TEST(Sdp, SippOffersDecode)
{
	const std::string offers[] = {
		"v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
		"m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
		"v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
		"m=audio 6000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
		"a=fmtp:101 0-11,16\r\n\r\n",
	};
	for (const auto &o : offers) {
		Side b("127.0.0.1", 6100);
		b.fmt("0", "PCMU", 8000);
		b.fmt("8", "PCMA", 8000);
		// Gets 96 locally, but the second offer uses 101 for it, and the answer has to follow the
		// offer.
		b.fmt(nullptr, "telephone-event", 8000, 1, "0-15");
		ASSERT_EQ(0, b.decode(o, true)) << o;
		const struct sdp_format *f = sdp_media_rformat(b.audio, nullptr);
		ASSERT_NE(nullptr, f) << o;
		EXPECT_EQ(6000, sdp_media_rport(b.audio));
		const std::string ans = b.encode(false);
		// Only the second offer contains "101", so this tells the two apart.
		if (o.find("101") != std::string::npos) {
			EXPECT_EQ("m=audio 6100 RTP/AVP 8 101", mline(ans)) << ans;
			// These are the peer's events, not our own "0-15".
			EXPECT_STREQ("0-11,16", sdp_media_rformat(b.audio, "telephone-event")->params);
		} else {
			EXPECT_EQ("m=audio 6100 RTP/AVP 0", mline(ans)) << ans;
		}
	}
}

TEST(Sdp, OutsideParserAcceptsOurDescriptions)
{
	if (!outside_sdp_parser_available())
		GTEST_SKIP() << "peer missing: sofia-sip is not installed";
	Side a("192.0.2.1", 5004), b("192.0.2.2", 6000);
	for (Side *s : {&a, &b}) {
		s->fmt(nullptr, "opus", 48000, 2, "minptime=10;useinbandfec=1");
		s->fmt("9", "G722", 8000);
		s->fmt("0", "PCMU", 8000);
		s->fmt("8", "PCMA", 8000);
		s->fmt(nullptr, "telephone-event", 8000, 1, "0-15");
		ASSERT_EQ(0, sdp_media_set_lattr(s->audio, true, "rtcp-mux", nullptr));
		ASSERT_EQ(0, sdp_media_set_lattr(s->audio, true, "ssrc", "%u cname:%s", 1234u, "x@y"));
	}
	const std::string offer = a.encode(true);
	ASSERT_EQ(0, b.decode(offer, true));
	// Makes the answer differ from the offer in direction, so the outside parser also sees
	// something other than sendrecv.
	sdp_media_set_ldir(b.audio, SDP_SENDONLY);
	const std::string answer = b.encode(false);
	for (const auto &s : {offer, answer}) {
		std::string why;
		// Written only when the description is accepted, so a refusal fails the count check as
		// well.
		int n = 0;
		EXPECT_TRUE(outside_sdp_accepts(s, &why, &n)) << why << "\n" << s;
		EXPECT_EQ(1, n);
	}
}

} // namespace
