// SIP message decoding and header access.
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/sip/msg.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// Unset views become empty strings, which lets the tables below write "" for a field the message
// does not have.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// Line ends written as "\n" become CRLF.
std::string crlf(const std::string &s)
{
	std::string out;
	out.reserve(s.size() + s.size() / 16);
	for (char c : s) {
		// The text must not contain "\r\n" already: its '\n' would get a second '\r'.
		if (c == '\n')
			out += '\r';
		out += c;
	}
	return out;
}

// One decode of a text; owns the buffer and the message.
struct Decoded {
	// The views inside msg point into this buffer, and a decoded message holds its own reference
	// to it.
	struct mbuf *mb = nullptr;
	struct sip_msg *msg = nullptr;
	int err = 0;

	// The error is stored, not asserted, so the same helper serves tests that expect a failure.
	explicit Decoded(const std::string &text)
	{
		// The extra byte keeps the requested size above zero for an empty text.
		mb = mbuf_alloc(text.size() + 1);
		if (!text.empty()) {
			EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
		}
		// Writing leaves the position behind the text, but decoding starts at the position, so it
		// has to go back to the start.
		mb->pos = 0;
		err = sip_msg_decode(&msg, mb);
	}
	// After a failed decode msg is still null here.
	~Decoded()
	{
		mem_deref(msg);
		mem_deref(mb);
	}
	// A copy would release the same two references a second time in its destructor.
	Decoded(const Decoded &) = delete;
	Decoded &operator=(const Decoded &) = delete;

	// Returns the bytes from the position to the end. That is the body only after a successful
	// decode, which moves the position past the blank line; after an error it would be the whole
	// text.
	std::string body() const
	{
		return std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
};

// Header list as "name=value" lines.
std::vector<std::string> list_of(const struct sip_msg *msg)
{
	std::vector<std::string> out;
	// The list keeps the order and spelling of the message. Most comma-separated values stay whole
	// in it, unlike in the table that values_of() reads; Via and Route are split in both, as
	// ListAndTable shows.
	for (const struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *h = static_cast<const struct sip_hdr *>(le->data);
		out.push_back(str(h->name) + "=" + str(h->val));
	}
	return out;
}

// Values of the table entries with the id, first to last.
std::vector<std::string> values_of(const struct sip_msg *msg, enum sip_hdrid id)
{
	std::vector<std::string> out;
	// The true asks for first to last. The handler returns false to keep the walk going, and gets
	// the vector through arg because a lambda that captures nothing is what converts to a plain
	// function pointer.
	sip_msg_hdr_apply(
		msg, true, id,
		[](const struct sip_hdr *h, const struct sip_msg *, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->push_back(str(h->val));
			return false;
		},
		&out);
	return out;
}

// The body is appended outside crlf(), so "v=0\n" remains four bytes and agrees with
// Content-Length: 4. Run through crlf() it would be five.
const std::string kInvite = crlf("INVITE sip:bob@biloxi.example.com SIP/2.0\n"
				 "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\n"
				 "Max-Forwards: 70\n"
				 "To: Bob <sip:bob@biloxi.example.com>\n"
				 "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\n"
				 "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
				 "CSeq: 314159 INVITE\n"
				 "Contact: <sip:alice@pc33.atlanta.example.com>\n"
				 "Content-Type: application/sdp\n"
				 "Content-Length: 4\n"
				 "\n") +
			    "v=0\n";

} // namespace

// Well-formed messages, many of them odd on purpose: each decodes and the
// fields the stack reads come out right.
TEST(SipMsgDecode, WellFormed)
{
	// The table keeps longval.c_str() as an expected value, so this string must outlive the table
	// and stay unmodified.
	const std::string longval(3000, 'a');
	std::string manyvia;
	// Forty Via headers are built, and the row using them expects the first, relay0 with branch
	// z9hG4bK0, to be the one stored in the message.
	for (int i = 0; i < 40; ++i)
		manyvia += "Via: SIP/2.0/TCP relay" + std::to_string(i) + ".example.net;branch=z9hG4bK" +
			   std::to_string(i) + "\n";

	// One column may serve two purposes: for a response, met holds the status code and ruri the
	// reason. Empty strings stand for absent fields, and a cseq of 0 for a missing CSeq header.
	struct Case {
		const char *name;
		std::string text;
		bool req;
		const char *met;  // or the status code for responses
		const char *ruri; // or the reason phrase
		const char *branch;
		const char *sentby;
		// A transport the decoder does not know, such as SCTP, is expected as -1 and does not make
		// the message invalid.
		int tp;
		const char *from_tag, *to_tag;
		uint32_t cseq;
		const char *cseq_met;
		const char *callid;
		const char *clen;
		const char *body;
	};
	const Case cases[] = {
		{"plain INVITE with SDP", kInvite, true, "INVITE", "sip:bob@biloxi.example.com", "z9hG4bK776asdhds",
			"pc33.atlanta.example.com", 0, "1928301774", "", 314159, "INVITE",
			"a84b4c76e66710@pc33.atlanta.example.com", "4", "v=0\n"},
		{"response",
			crlf("SIP/2.0 180 Ringing and then some\n"
			     "Via: SIP/2.0/TLS 192.0.2.4:5061;branch=z9hG4bKnashds8;received=192.0.2.3\n"
			     "To: <sip:bob@biloxi.example.com>;tag=a6c85cf\n"
			     "From: <sip:alice@atlanta.example.com>;tag=1928301774\n"
			     "Call-ID: x\n"
			     "CSeq: 1 INVITE\n"
			     "\n"),
			false, "180", "Ringing and then some", "z9hG4bKnashds8", "192.0.2.4:5061", 2, "1928301774",
			"a6c85cf", 1, "INVITE", "x", "", ""},
		{"white space everywhere, lower-case names, folded values",
			crlf("OPTIONS sip:user@example.com SIP/2.0\n"
			     "to :\n"
			     "  sip:user@example.com\n"
			     "from   : \"J Rosenberg \\\\\\\"\"  <sip:jdrosen@example.com>\n"
			     "  ;\n"
			     "  tag = 98asjd8\n"
			     "MaX-fOrWaRdS: 0068\n"
			     "Call-ID\t:\t0ha0isndaksdj@192.0.2.1  \n"
			     "cseq: 8\n"
			     "  OPTIONS\n"
			     "Via  : SIP  /   2.0\n"
			     " /UDP\n"
			     "    192.0.2.2;branch=390skdjuw\n"
			     "s :\n"
			     "NewFangledHeader:   newfangled value\n"
			     " continued newfangled value\n"
			     "\n"),
			true, "OPTIONS", "sip:user@example.com", "390skdjuw", "192.0.2.2", 0, "98asjd8", "", 8,
			"OPTIONS", "0ha0isndaksdj@192.0.2.1", "", ""},
		{"compact forms",
			crlf("BYE sip:bob@192.0.2.4 SIP/2.0\n"
			     "v: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKcompact\n"
			     "f: <sip:alice@atlanta.example.com>;tag=a\n"
			     "T: sip:bob@biloxi.example.com;tag=b\n"
			     "i: compact-call-id\n"
			     "CSeq: 2 BYE\n"
			     "l: 0\n"
			     "\n"),
			true, "BYE", "sip:bob@192.0.2.4", "z9hG4bKcompact", "df7jal23ls0d.invalid", 4, "a", "b", 2,
			"BYE", "compact-call-id", "0", ""},
		{"escaped request URI, unknown method",
			crlf("NEWMETHOD sip:sips%3Auser%40example.com@example.net;%6C%72=1 SIP/2.0\n"
			     "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bKkdjuw\n"
			     "CSeq: 3 NEWMETHOD\n"
			     "\n"),
			true, "NEWMETHOD", "sip:sips%3Auser%40example.com@example.net;%6C%72=1", "z9hG4bKkdjuw",
			"host1.example.com", 1, "", "", 3, "NEWMETHOD", "", "", ""},
		{"unknown URI scheme and Via transport",
			crlf("OPTIONS nobodyknowsthisscheme:totallyopaquecontent SIP/2.0\n"
			     "Via: SIP/2.0/SCTP [2001:db8::9]:5070;branch=z9hG4bKunk\n"
			     "\n"),
			true, "OPTIONS", "nobodyknowsthisscheme:totallyopaquecontent", "z9hG4bKunk",
			"[2001:db8::9]:5070", -1, "", "", 0, "", "", "", ""},
		{"missing mandatory headers still decode",
			crlf("MESSAGE sip:a@example.com SIP/2.0\n"
			     "Subject: nothing else\n"
			     "\n"),
			true, "MESSAGE", "sip:a@example.com", "", "", -1, "", "", 0, "", "", "", ""},
		{"duplicated headers: the later one wins, the topmost Via stays",
			crlf("INFO sip:a@example.com SIP/2.0\n"
			     "Via: SIP/2.0/UDP first.example.com;branch=z9hG4bK1\n"
			     "Via: SIP/2.0/UDP second.example.com;branch=z9hG4bK2\n"
			     "CSeq: 10 INFO\n"
			     "CSeq: 11 INFO\n"
			     "Call-ID: one\n"
			     "Call-ID: two\n"
			     "\n"),
			true, "INFO", "sip:a@example.com", "z9hG4bK1", "first.example.com", 0, "", "", 11, "INFO",
			"two", "", ""},
		{"long values and many Via headers",
			crlf("REGISTER sip:example.com SIP/2.0\n" + manyvia + "X-Long: " + longval +
				"\nCall-ID: " + longval + "\n\n"),
			true, "REGISTER", "sip:example.com", "z9hG4bK0", "relay0.example.net", 1, "", "", 0, "",
			longval.c_str(), "", ""},
		{"bare LF line ends",
			"ACK sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKlf\nCSeq: 5 ACK\n\nbody", true,
			"ACK", "sip:b@example.com", "z9hG4bKlf", "h", 0, "", "", 5, "ACK", "", "", "body"},
		{"RFC 2543 Via without branch",
			crlf("BYE sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP old.example.com:5060\n"
			     "CSeq: 2 BYE\n\n"),
			true, "BYE", "sip:b@example.com", "", "old.example.com:5060", 0, "", "", 2, "BYE", "", "", ""},
		{"flag-only branch counts as none",
			crlf("BYE sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP old.example.com;branch\n\n"), true, "BYE",
			"sip:b@example.com", "", "old.example.com", 0, "", "", 0, "", "", "", ""},
		{"topmost Via without branch, the next with one",
			crlf("BYE sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP a.example.com, SIP/2.0/UDP "
			     "b.example.com;branch=z9hG4bK2\n\n"),
			true, "BYE", "sip:b@example.com", "", "a.example.com", 0, "", "", 0, "", "", "", ""},
		{"a request of another SIP version decodes, to be answered 505",
			crlf("OPTIONS sip:b@example.com SIP/3.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK3\n\n"), true,
			"OPTIONS", "sip:b@example.com", "z9hG4bK3", "h", 0, "", "", 0, "", "", "", ""},
		{"From and To with absolute URIs of other schemes",
			crlf("MESSAGE sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK4\n"
			     "From: <http://www.example.com/alice>;tag=f1\nTo: <urn:service:sos>\n"
			     "Contact: <mailto:alice@example.com>\n\n"),
			true, "MESSAGE", "sip:b@example.com", "z9hG4bK4", "h", 0, "f1", "", 0, "", "", "", ""},
		{"bad Content-Length is kept raw", crlf("SIP/2.0 200 OK\nContent-Length: 12abc\n\nshort"), false, "200",
			"OK", "", "", -1, "", "", 0, "", "", "12abc", "short"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		// A failure has to end the test here, because msg would be null and is dereferenced next.
		ASSERT_EQ(0, d.err);
		const struct sip_msg *m = d.msg;
		EXPECT_EQ(c.req, m->req);
		if (c.req) {
			EXPECT_EQ(c.met, str(m->met));
			EXPECT_EQ(c.ruri, str(m->ruri));
			// Only the prefix is tested, since one row is a request with SIP/3.0 that must decode
			// as well. rfind with position 0 returns 0 exactly when the string starts with "SIP/".
			EXPECT_EQ(0, str(m->ver).rfind("SIP/", 0));
			// The scheme is set even for a URI whose scheme is unknown, such as
			// nobodyknowsthisscheme.
			EXPECT_TRUE(pl_isset(&m->uri.scheme));
		} else {
			EXPECT_EQ(c.met, std::to_string(m->scode));
			EXPECT_EQ(c.ruri, str(m->reason));
		}
		EXPECT_EQ(c.branch, str(m->via.branch));
		EXPECT_EQ(c.sentby, str(m->via.sentby));
		// The transport is checked only in rows with a branch. In the others, for instance the RFC
		// 2543 row, the tp column has no effect.
		if (*c.branch) {
			EXPECT_EQ(c.tp, m->via.tp);
		}
		EXPECT_EQ(c.from_tag, str(m->from.tag));
		EXPECT_EQ(c.to_tag, str(m->to.tag));
		EXPECT_EQ(c.cseq, m->cseq.num);
		EXPECT_EQ(c.cseq_met, str(m->cseq.met));
		EXPECT_EQ(c.callid, str(m->callid));
		EXPECT_EQ(c.clen, str(m->clen));
		EXPECT_EQ(c.body, d.body());
		// The message's own tp is separate from via.tp. Decoding leaves it at SIP_TRANSP_NONE even
		// when the Via names TCP or TLS.
		EXPECT_EQ(SIP_TRANSP_NONE, m->tp);
	}
}

// Malformed and incomplete messages give their error and no message.
TEST(SipMsgDecode, Errors)
{
	// Neither piece contains the blank line that ends the headers, so each row decides for itself
	// whether and where the header section is complete.
	const std::string head = "INVITE sip:b@example.com SIP/2.0\r\n";
	const std::string via = "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1\r\n";

	struct Case {
		const char *name;
		std::string text;
		int err;
	};
	// RV_ENODATA tells the caller to wait for more bytes, RV_EBADMSG that waiting cannot help. The
	// same bytes can move from one to the other: head plus one blank line still waits, and a
	// further blank line makes it an error. Text without a line end waits up to 8192 bytes and is
	// refused at 8193.
	const Case cases[] = {
		{"empty", "", RV_ENODATA},
		{"start line cut short", "INVITE sip:b@example.com SIP/2", RV_ENODATA},
		{"start line only", head, RV_ENODATA},
		{"start line and the blank line only", head + "\r\n", RV_ENODATA},
		{"no header before the blank line", head + "\r\n\r\n", RV_EBADMSG},
		{"blank line, then text", head + "\r\nv=0\r\n\r\n", RV_EBADMSG},
		{"headers without the blank line", head + via + "CSeq: 1 INVITE\r\n", RV_ENODATA},
		{"headers cut mid-line", head + via + "CSeq: 1 INV", RV_ENODATA},
		{"garbage under 8 KB waits", std::string(8192, 'g'), RV_ENODATA},
		{"garbage over 8 KB", std::string(8193, 'g'), RV_EBADMSG},
		{"start line with tab", "INVITE\tsip:b@example.com SIP/2.0\r\n" + via + "\r\n", RV_EBADMSG},
		{"status code 0", "SIP/2.0 0 Zero\r\n" + via + "\r\n", RV_EBADMSG},
		{"status code not a number", "SIP/2.0 OK 200\r\n" + via + "\r\n", RV_EBADMSG},
		{"header line without colon", head + via + "NoColonHere\r\n\r\n", RV_EBADMSG},
		{"last header line without colon", head + via + "NoColonHere\r\n\r\nbody", RV_EBADMSG},
		{"empty header name", head + via + ": value\r\n\r\n", RV_EBADMSG},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		EXPECT_EQ(c.err, d.err);
		EXPECT_EQ(nullptr, d.msg);
		EXPECT_EQ(0u, d.mb->pos); // the caller's position is left alone
	}

	// The buffer is empty and would give RV_ENODATA by itself, so RV_EINVAL shows that the null
	// arguments are checked first.
	struct mbuf *mb = mbuf_alloc(16);
	struct sip_msg *msg = nullptr;
	EXPECT_EQ(RV_EINVAL, sip_msg_decode(nullptr, mb));
	EXPECT_EQ(RV_EINVAL, sip_msg_decode(&msg, nullptr));
	mem_deref(mb);
}

// A request whose start line or a header value does not parse is still
// framed and flagged, so that it can be answered 400; a response is not.
TEST(SipMsgDecode, BadRequestsAreFlagged)
{
	// A row is put together from these three pieces with one of them replaced by a broken variant.
	// The rows on CSeq leave out rest, as it would bring a second, valid CSeq, and end the header
	// section themselves.
	const std::string head = "INVITE sip:b@example.com SIP/2.0\r\n";
	const std::string via = "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1\r\n";
	const std::string rest = "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
	struct Case {
		const char *name;
		std::string text;
		bool bad;
	};
	// Two levels of damage are kept apart here. These requests have a recognisable shape and get
	// err 0 with bad set, whereas a header line without a colon or a tab in the start line, as in
	// the Errors test, yields no message at all.
	const Case cases[] = {
		{"well formed", head + via + rest, false},
		{"trailing blanks after SIP/2.0", "INVITE sip:b@example.com SIP/2.0  \r\n" + via + rest, true},
		{"two blanks before SIP/2.0", "INVITE sip:b@example.com  SIP/2.0\r\n" + via + rest, true},
		{"white space inside the Request-URI", "INVITE sip:b@example.com; lr SIP/2.0\r\n" + via + rest, true},
		{"Request-URI in angle brackets", "INVITE <sip:b@example.com> SIP/2.0\r\n" + via + rest, true},
		{"request URI without scheme", "INVITE nocolon SIP/2.0\r\n" + via + rest, true},
		{"Via not SIP/2.0", head + "Via: SIP/3.0/UDP h.example.com;branch=z9hG4bK1\r\n" + rest, true},
		{"Via without sent-by", head + "Via: SIP/2.0/UDP\r\n" + rest, true},
		{"empty Via", head + "Via:\r\n" + rest, true},
		{"CSeq without method", head + via + "CSeq: 1\r\n\r\n", true},
		{"CSeq without number", head + via + "CSeq: INVITE\r\n\r\n", true},
		{"CSeq overflowing 32 bits", head + via + "CSeq: 36893488147419103232 INVITE\r\n\r\n", true},
		{"CSeq empty", head + via + "CSeq:\r\nTo: <sip:a@b>\r\n\r\n", true},
		{"RAck malformed", head + via + "RAck: 1 INVITE\r\n" + rest, true},
		{"Content-Type malformed", head + via + "Content-Type: sdp\r\n" + rest, true},
		{"Content-Type empty", head + via + "c:\r\n" + rest, true},
		{"To not an address", head + via + "To: nobody\r\n" + rest, true},
		{"From with a URI that has no scheme", head + via + "From: Alice <alice>\r\n" + rest, true},
		{"empty From", head + via + "From:\r\n" + rest, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		// A caller cannot rely on the error code alone: it is 0 for the malformed requests too,
		// and bad has to be read as well.
		ASSERT_EQ(0, d.err);
		ASSERT_NE(nullptr, d.msg);
		EXPECT_TRUE(d.msg->req);
		EXPECT_EQ(c.bad, d.msg->bad);
		// No row carries a body, so the end of the headers is also the end of the buffer.
		EXPECT_EQ(d.mb->end, d.mb->pos); // framed up to its end
	}

	// A response with a value that does not parse is no message.
	Decoded resp("SIP/2.0 200 OK\r\n" + via + "CSeq: 36893488147419103232 INVITE\r\n\r\n");
	// The same CSeq value in a request only sets the flag. In a response the error of the CSeq
	// decoder itself comes through, RV_ENOENT and not RV_EBADMSG.
	EXPECT_EQ(RV_ENOENT, resp.err);
	EXPECT_EQ(nullptr, resp.msg);
}

// A response line is "SIP/2.0", exactly three digits from 100 to 699 and a
// reason; anything else is no SIP response.
TEST(SipMsgDecode, StatusLines)
{
	struct Case {
		const char *line;
		int err;
		uint16_t scode;
	};
	// The large codes are chosen for how they would wrap: 65736 is 65536 + 200 and 4294967496 is
	// 2^32 + 200, so a parser that truncated to 16 or 32 bits would see a valid 200. The row "200
	// " with nothing after the blank shows that the reason may be empty, though the blank is
	// there.
	const Case cases[] = {
		{"SIP/2.0 100 Trying", 0, 100},
		{"SIP/2.0 699 Whatever", 0, 699},
		{"SIP/2.0 200 ", 0, 200},
		{"SIP/2.0 65736 OK", RV_EBADMSG, 0},
		{"SIP/2.0 70000 Big", RV_EBADMSG, 0},
		{"SIP/2.0 4294967496 OK", RV_EBADMSG, 0},
		{"SIP/2.0 099 Low", RV_EBADMSG, 0},
		{"SIP/2.0 700 High", RV_EBADMSG, 0},
		{"SIP/2.0 20 Short", RV_EBADMSG, 0},
		{"SIP/2.0 2O0 Letter", RV_EBADMSG, 0},
		{"SIP/2.0 +20 Sign", RV_EBADMSG, 0},
		{"HTTP/1.1 200 OK", RV_EBADMSG, 0},
		{"SIP/3.0 200 OK", RV_EBADMSG, 0},
		{"sip/2.0 200 OK", RV_EBADMSG, 0},
		{"XYZ/9.9 200 OK", RV_EBADMSG, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		// The headers are valid in each row, which leaves the start line as the only possible
		// cause of an error.
		Decoded d(std::string(c.line) + "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\n\r\n");
		EXPECT_EQ(c.err, d.err);
		// The check of err above does not stop the test, so msg is tested before it is used.
		if (!c.err && d.msg) {
			EXPECT_FALSE(d.msg->req);
			EXPECT_EQ(c.scode, d.msg->scode);
		}
	}
}

// A start line that has arrived whole but does not fit is an error at
// once (a stream would otherwise wait for it forever); cut before its line
// end it waits for more bytes.
TEST(SipMsgDecode, CompleteButMalformedStartLine)
{
	// The fourth line has a '\r' that no '\n' follows, which does not end the line. The last one
	// is empty, so with rest added the text opens with a blank line.
	const char *const lines[] = {
		"INVITE  sip:b@example.com SIP/2.0",
		"INVITE sip:b@example.com",
		" INVITE sip:b@example.com SIP/2.0",
		"INVITE sip:b@example.com SIP/2.0\rX",
		"",
	};
	const std::string rest = "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n";
	for (const char *line : lines) {
		SCOPED_TRACE(line);
		// The temporary lives until the end of the full expression, so its err can be read before
		// the message and buffer are released.
		EXPECT_EQ(RV_ENODATA, Decoded(line).err);
		EXPECT_EQ(RV_EBADMSG, Decoded(line + rest).err);
		// A lone '\n' completes the line, and the verdict comes without any header having arrived.
		// A valid start line at this point would still give RV_ENODATA.
		EXPECT_EQ(RV_EBADMSG, Decoded(std::string(line) + "\n").err);
	}
}

// The stream of a connection: a message is only taken once its header
// section is complete, and the position then stands at the body.
TEST(SipMsgDecode, GrowsByteByByte)
{
	// The upper bound is inclusive so that the last round decodes the whole message.
	for (size_t n = 0; n <= kInvite.size(); ++n) {
		Decoded d(kInvite.substr(0, n));
		// find() returns the index of the first '\r' of the blank-line sequence; adding its four
		// bytes gives the index of the first body byte.
		const size_t hdr_end = kInvite.find("\r\n\r\n") + 4;
		if (n < hdr_end) {
			ASSERT_EQ(RV_ENODATA, d.err) << n;
			continue;
		}
		ASSERT_EQ(0, d.err) << n;
		// Once the headers are complete the position no longer depends on n. The decoder does not
		// wait for the four body bytes that Content-Length announces; collecting them is up to the
		// caller.
		EXPECT_EQ(hdr_end, d.mb->pos);
	}
}

// Bytes before the position must be neither parsed nor counted. This is the case of a stream
// buffer in which earlier data has been consumed but not removed.
TEST(SipMsgDecode, DecodesFromThePosition)
{
	const std::string lead = "garbage that was already consumed";
	struct mbuf *mb = mbuf_alloc(512);
	EXPECT_EQ(0, mbuf_write_mem(mb, lead.data(), lead.size()));
	EXPECT_EQ(0, mbuf_write_mem(mb, kInvite.data(), kInvite.size()));
	mb->pos = lead.size();

	struct sip_msg *msg = nullptr;
	ASSERT_EQ(0, sip_msg_decode(&msg, mb));
	EXPECT_EQ("INVITE", str(msg->met));
	// The message refers to the caller's buffer and takes a reference, hence the count of 2.
	// Dropping the message brings it back to 1, and the caller still has to release its own.
	EXPECT_EQ(mb, msg->mb);
	EXPECT_EQ(2u, mem_nrefs(mb));
	EXPECT_EQ("v=0\n", std::string(reinterpret_cast<char *>(mbuf_buf(mb)), mbuf_get_left(mb)));

	mem_deref(msg);
	EXPECT_EQ(1u, mem_nrefs(mb));
	mem_deref(mb);
}

// Covers fields the table in WellFormed does not read: the parts of the request URI, the Via
// address, and the numbers in RAck and RSeq. Header parameters keep their leading ';', while
// Expires and Max-Forwards stay text.
TEST(SipMsgDecode, FieldsOfTheWellKnownHeaders)
{
	Decoded d(crlf("UPDATE sip:b@[2001:db8::1]:5062;transport=tcp SIP/2.0\n"
		       "Via: SIP/2.0/TCP [2001:db8::2]:5070;branch=z9hG4bKv6;rport\n"
		       "From: \"A, B\" <sip:a@example.com>;tag=ft\n"
		       "To: sip:b@example.com;tag=tt\n"
		       "RAck: 776656 1 INVITE\n"
		       "RSeq: 988789\n"
		       "Expires: 3600\n"
		       "Max-Forwards: 69\n"
		       "Content-Type: application/sdp;charset=utf-8\n"
		       "\n"));
	ASSERT_EQ(0, d.err);
	const struct sip_msg *m = d.msg;

	EXPECT_EQ("b", str(m->uri.user));
	EXPECT_EQ("2001:db8::1", str(m->uri.host));
	EXPECT_EQ(5062, m->uri.port);

	// A literal address in the sent-by is also stored in binary form, with its port. The brackets
	// belong to the text only and are missing from uri.host too.
	EXPECT_EQ(AF_INET6, sa_af(&m->via.addr));
	EXPECT_EQ(5070, sa_port(&m->via.addr));
	EXPECT_EQ(";branch=z9hG4bKv6;rport", str(m->via.params));
	EXPECT_EQ("SIP/2.0/TCP [2001:db8::2]:5070;branch=z9hG4bKv6;rport", str(m->via.val));

	EXPECT_EQ("A, B", str(m->from.addr.dname));
	EXPECT_EQ("sip:a@example.com", str(m->from.addr.auri));
	// val covers the entire header value, including the quotes that dname leaves out.
	EXPECT_EQ("\"A, B\" <sip:a@example.com>;tag=ft", str(m->from.val));
	EXPECT_EQ("sip:b@example.com", str(m->to.addr.auri));
	EXPECT_EQ(";tag=tt", str(m->to.addr.params));
	EXPECT_EQ("tt", str(m->to.tag));

	EXPECT_EQ(776656u, m->rack.rel_seq);
	EXPECT_EQ(1u, m->rack.cseq);
	EXPECT_EQ("INVITE", str(m->rack.met));
	EXPECT_EQ(988789u, m->rel_seq);
	EXPECT_EQ("3600", str(m->expires));
	EXPECT_EQ("69", str(m->maxfwd));
	EXPECT_TRUE(msg_ctype_cmp(&m->ctyp, "application", "sdp"));
	EXPECT_EQ(";charset=utf-8", str(m->ctyp.params));

	// Two decodes of the same text draw different tags.
	Decoded again(d.msg ? std::string(reinterpret_cast<char *>(d.mb->buf), d.mb->end) : std::string());
	ASSERT_EQ(0, again.err);
	EXPECT_NE(d.msg->tag, again.msg->tag);
}

TEST(SipVia, Decode)
{
	struct {
		const char *text;
		int err;
		int tp;
		const char *sentby, *addr;
		uint16_t port;
		const char *branch;
	} cases[] = {
		{"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa", 0, SIP_TRANSP_UDP, "192.0.2.1:5060", "192.0.2.1", 5060,
			"z9hG4bKa"},
		{"SIP/2.0/TCP host.example.com;branch=b", 0, SIP_TRANSP_TCP, "host.example.com", "0.0.0.0", 0, "b"},
		{"SIP/2.0/WS h:80;branch=b", 0, SIP_TRANSP_WS, "h:80", "0.0.0.0", 80, "b"},
		{"SIP/2.0/tls h;branch=b", 0, SIP_TRANSP_NONE, "h", "0.0.0.0", 0, "b"},
		{"SIP / 2.0 / TLS\r\n [::1]:5061 ;branch = \"q\"", 0, SIP_TRANSP_TLS, "[::1]:5061", "::1", 5061, "q"},
		{"SIP/2.0/UDP 192.0.2.1:70000;branch=b", 0, SIP_TRANSP_UDP, "192.0.2.1:70000", "192.0.2.1", 4464, "b"},
		{"SIP/2.0/UDP 192.0.2.1", RV_ENOENT, 0, "", "", 0, ""},
		{"SIP/2.0/UDP", RV_ENOENT, 0, "", "", 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = {t.data(), t.size()};
		struct sip_via via {};
		ASSERT_EQ(c.err, sip_via_decode(&via, &in));
		// Failing rows contain fillers in the remaining columns.
		if (c.err)
			continue;
		EXPECT_EQ(c.tp, via.tp);
		EXPECT_EQ(c.sentby, str(via.sentby));
		char buf[64] = "";
		EXPECT_EQ(0, sa_ntop(&via.addr, buf, sizeof(buf)));
		EXPECT_STREQ(c.addr, buf);
		EXPECT_EQ(c.port, sa_port(&via.addr));
		EXPECT_EQ(c.branch, str(via.branch));
		// val has to span the full input, including folds and inner blanks, since nothing in it is
		// normalised.
		EXPECT_EQ(t, str(via.val));
	}

	struct sip_via via;
	const struct pl lit = PL("SIP/2.0/UDP h;branch=x");
	EXPECT_EQ(RV_EINVAL, sip_via_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, sip_via_decode(&via, nullptr));
}

// The same headers are seen in two ways: the list, close to the text as written, and the table by
// id, in which comma-separated headers are split into single values.
TEST(SipMsgHeaders, ListAndTable)
{
	Decoded d(crlf("REGISTER sip:example.com SIP/2.0\n"
		       "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bKa, SIP/2.0/UDP b.example.com;branch=z9hG4bKb\n"
		       "Route: <sip:p1.example.com;lr>,<sip:p2.example.com;lr>\n"
		       "Contact: \"Smith, J\" <sip:j@a.example.com>, <sip:j@b.example.com>;q=0.5\n"
		       "m: <sip:j@c.example.com>\n"
		       "Supported: path,,outbound,\n"
		       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\n"
		       "Subject: a, b\n"
		       "Allow: INVITE, \"a,b\"\\, x\n"
		       "\n"));
	ASSERT_EQ(0, d.err);
	const struct sip_msg *m = d.msg;

	// Each of the single Via and Route lines gives two list entries. The Contact, Supported and
	// Allow lines stay whole here and are split only in the table.
	const std::vector<std::string> want_list = {
		"Via=SIP/2.0/UDP a.example.com;branch=z9hG4bKa",
		"Via=SIP/2.0/UDP b.example.com;branch=z9hG4bKb",
		"Route=<sip:p1.example.com;lr>",
		"Route=<sip:p2.example.com;lr>",
		"Contact=\"Smith, J\" <sip:j@a.example.com>, <sip:j@b.example.com>;q=0.5",
		"m=<sip:j@c.example.com>",
		"Supported=path,,outbound,",
		"WWW-Authenticate=Digest realm=\"r\", nonce=\"n\"",
		"Subject=a, b",
		"Allow=INVITE, \"a,b\"\\, x",
	};
	EXPECT_EQ(want_list, list_of(m));

	EXPECT_EQ(2u, sip_msg_hdr_count(m, SIP_HDR_VIA));
	EXPECT_EQ("z9hG4bKa", str(m->via.branch));
	EXPECT_EQ(2u, sip_msg_hdr_count(m, SIP_HDR_ROUTE));
	// Three contacts come from two headers, and the compact "m" counts as Contact. The comma in
	// "Smith, J" is inside quotes and does not split.
	EXPECT_EQ((std::vector<std::string>{"\"Smith, J\" <sip:j@a.example.com>", "<sip:j@b.example.com>;q=0.5",
			  "<sip:j@c.example.com>"}),
		values_of(m, SIP_HDR_CONTACT));
	// Empty elements are kept. The three commas of "path,,outbound," make four values, the second
	// and the last of them empty.
	EXPECT_EQ((std::vector<std::string>{"path", "", "outbound", ""}), values_of(m, SIP_HDR_SUPPORTED));
	// This header and Subject are not split at commas: in Authenticate a comma separates
	// parameters of one challenge, and in Subject it is plain text.
	EXPECT_EQ(1u, sip_msg_hdr_count(m, SIP_HDR_WWW_AUTHENTICATE));
	EXPECT_EQ(1u, sip_msg_hdr_count(m, SIP_HDR_SUBJECT));
	// A backslash inside quotes escapes the next byte only; the comma
	// after the quoted string still splits.
	EXPECT_EQ((std::vector<std::string>{"INVITE", "\"a,b\"\\", "x"}), values_of(m, SIP_HDR_ALLOW));

	// With false the walk starts at the last entry, and without a handler the first entry visited
	// is returned. That makes it the "m" header, whose name keeps the spelling of the message
	// while its id is that of Contact.
	const struct sip_hdr *compact = sip_msg_hdr_apply(m, false, SIP_HDR_CONTACT, nullptr, nullptr);
	ASSERT_NE(nullptr, compact);
	EXPECT_EQ("m", str(compact->name));
	EXPECT_EQ(SIP_HDR_CONTACT, compact->id);

	// Values are compared without regard to case, but in full: "outboun" is a mere prefix and does
	// not match.
	EXPECT_TRUE(sip_msg_hdr_has_value(m, SIP_HDR_SUPPORTED, "OUTBOUND"));
	EXPECT_FALSE(sip_msg_hdr_has_value(m, SIP_HDR_SUPPORTED, "outboun"));
	EXPECT_FALSE(sip_msg_hdr_has_value(m, SIP_HDR_REQUIRE, "path"));
	EXPECT_EQ(0u, sip_msg_hdr_count(m, SIP_HDR_REQUIRE));
	EXPECT_EQ(nullptr, sip_msg_hdr(m, SIP_HDR_REQUIRE));
	// A null message behaves like one without headers, so callers of these accessors get 0, null
	// or false.
	EXPECT_EQ(0u, sip_msg_hdr_count(nullptr, SIP_HDR_VIA));
	EXPECT_EQ(nullptr, sip_msg_hdr(nullptr, SIP_HDR_VIA));
	EXPECT_FALSE(sip_msg_hdr_has_value(nullptr, SIP_HDR_VIA, "x"));

	// A handler stops the walk at the entry it likes, in either direction.
	auto second_q = [](const struct sip_hdr *h, const struct sip_msg *, void *) {
		return pl_strstr(&h->val, "q=") != nullptr;
	};
	// The first contact has no "q=", so the handler returns false and the walk goes on; it returns
	// true at the second, which becomes the result.
	const struct sip_hdr *q = sip_msg_hdr_apply(m, true, SIP_HDR_CONTACT, second_q, nullptr);
	ASSERT_NE(nullptr, q);
	EXPECT_EQ("<sip:j@b.example.com>;q=0.5", str(q->val));
	EXPECT_EQ("\"Smith, J\" <sip:j@a.example.com>", str(sip_msg_hdr(m, SIP_HDR_CONTACT)->val));
}

// The "X-" headers and "g" have no id to search by, so sip_msg_xhdr compares names. It works for
// Foo-Bar as well, which does have an id.
TEST(SipMsgHeaders, ExtensionHeadersByName)
{
	Decoded d(crlf("MESSAGE sip:a@example.com SIP/2.0\n"
		       "X-One: 1\n"
		       "x-two: 2\n"
		       "X-ONE: 3\n"
		       "Foo-Bar: 4\n"
		       "g: 5\n"
		       "\n"));
	ASSERT_EQ(0, d.err);
	const struct sip_msg *m = d.msg;

	// Foo-Bar is not counted, because a name without the "X-" prefix that is not in the list keeps
	// its hash as id.
	EXPECT_EQ(4u, sip_msg_hdr_count(m, SIP_HDR_NONE)); // the X- headers and "g"
	// X-One and X-ONE are the same name here. The first in the message is returned, so the value
	// is 1 and not 3.
	const struct sip_hdr *h = sip_msg_xhdr(m, "x-one");
	ASSERT_NE(nullptr, h);
	EXPECT_EQ("1", str(h->val));
	EXPECT_EQ(SIP_HDR_NONE, h->id);
	ASSERT_NE(nullptr, sip_msg_xhdr(m, "X-Two"));
	EXPECT_EQ("2", str(sip_msg_xhdr(m, "X-Two")->val));
	ASSERT_NE(nullptr, sip_msg_xhdr(m, "foo-bar"));
	EXPECT_EQ("4", str(sip_msg_xhdr(m, "foo-bar")->val));
	// A name has to match over its full length; "X-On" must not find X-One.
	EXPECT_EQ(nullptr, sip_msg_xhdr(m, "X-On"));
	EXPECT_EQ(nullptr, sip_msg_xhdr(m, "X-Three"));
	EXPECT_EQ(nullptr, sip_msg_xhdr(m, nullptr));
	EXPECT_EQ(nullptr, sip_msg_xhdr(nullptr, "X-One"));
}

TEST(SipMsgHeaders, Ids)
{
	// The numbers are written out, not taken from the enum, so a change to an id shows up here. A
	// compact form must give the id of its long form, for example 3961 for both "v" and "Via".
	// Single letters without a header in the list, and names starting with "X-", give -1.
	struct {
		const char *name;
		int32_t id;
	} cases[] = {
		{"Accept", 3186},
		{"Alert-Info", 274},
		{"Authorization", 2503},
		{"Call-ID", 3095},
		{"call-id", 3095},
		{"Call-Info", 586},
		{"Contact", 229},
		{"Content-Length", 3861},
		{"Content-Type", 809},
		{"CSeq", 746},
		{"Event", 3286},
		{"Expires", 1983},
		{"Flow-Timer", 584},
		{"From", 1963},
		{"History-Info", 2582},
		{"Max-Forwards", 3549},
		{"Min-Expires", 1121},
		{"Min-SE", 2847},
		{"Path", 2741},
		{"Proxy-Authenticate", 116},
		{"RAck", 2523},
		{"Reason", 3732},
		{"Record-Route", 278},
		{"Refer-Sub", 2458},
		{"Refer-To", 1521},
		{"Replaces", 2534},
		{"Require", 3905},
		{"Retry-After", 409},
		{"Route", 661},
		{"RSeq", 445},
		{"Server", 973},
		{"Service-Route", 1655},
		{"Session-Expires", 1979},
		{"Subscription-State", 2884},
		{"Supported", 119},
		{"To", 1449},
		{"Via", 3961},
		{"WWW-Authenticate", 2763},
		// compact forms, either case
		{"v", 3961},
		{"V", 3961},
		{"m", 229},
		{"l", 3861},
		{"i", 3095},
		{"f", 1963},
		{"t", 1449},
		{"c", 809},
		{"k", 119},
		{"o", 3286},
		{"r", 1521},
		{"x", 1979},
		{"g", -1},
		{"h", -1},
		{"p", -1},
		{"q", -1},
		{"w", -1},
		{"z", -1},
		{"1", -1},
		{":", -1},
		{"X-Anything", -1},
		{"x-", -1},
		{"", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const struct pl n = {c.name, std::strlen(c.name)};
		EXPECT_EQ(c.id, sip_hdr_id(&n));
	}
	EXPECT_EQ(SIP_HDR_NONE, sip_hdr_id(nullptr));

	// A name outside the list keeps its hash id.
	const struct pl other = PL("P-Private-Thing");
	// Masking with 0xfff leaves a value from 0 to 4095, so a hash id can never be mistaken for the
	// -1 of SIP_HDR_NONE.
	EXPECT_EQ(static_cast<int32_t>(hash_joaat_ci(other.p, other.l) & 0xfff), sip_hdr_id(&other));
}

// A made-up name whose 12-bit hash equals the id of a header the stack
// reads must not pass for that header.
TEST(SipMsgHeaders, HashCollisionIsNotTheHeader)
{
	const std::vector<std::pair<const char *, enum sip_hdrid>> targets = {
		{"From", SIP_HDR_FROM},
		{"To", SIP_HDR_TO},
		{"Via", SIP_HDR_VIA},
		{"CSeq", SIP_HDR_CSEQ},
		{"Call-ID", SIP_HDR_CALL_ID},
		{"Content-Length", SIP_HDR_CONTENT_LENGTH},
		{"Contact", SIP_HDR_CONTACT},
	};

	// Search three- and four-letter names for each id.
	std::vector<std::string> found(targets.size());
	// Counts the targets still without a colliding name, which lets the outer loop skip the
	// four-letter names when three letters were enough.
	size_t left = targets.size();
	std::string name;
	// Three letters give 26^3 = 17576 names for 4096 possible ids, around four per id on average.
	// Four letters give 456976 more in case an id was missed.
	for (size_t len = 3; len <= 4 && left; ++len) {
		name.assign(len, 'a');
		for (;;) {
			const uint32_t id = hash_joaat_ci(name.data(), name.size()) & 0xfff;
			for (size_t i = 0; i < targets.size(); ++i) {
				// The comparison by name excludes the header itself. "via", "from" and "cseq" are
				// among the names generated and naturally have the right id.
				if (found[i].empty() && id == static_cast<uint32_t>(targets[i].second) &&
					strcasecmp(name.c_str(), targets[i].first) != 0) {
					found[i] = name;
					--left;
				}
			}
			// Steps the name like a counter with letters for digits: trailing 'z's turn into 'a'
			// and the letter before them goes up by one, so "azz" becomes "baa". If k reaches 0
			// the name was all 'z' and this length is finished.
			size_t k = len;
			while (k > 0 && name[k - 1] == 'z')
				name[--k] = 'a';
			if (k == 0)
				break;
			++name[k - 1];
		}
	}

	std::string text = "INVITE sip:b@example.com SIP/2.0\r\n"
			   "Via: SIP/2.0/UDP real.example.com;branch=z9hG4bKreal\r\n"
			   "From: <sip:real@example.com>;tag=real\r\n"
			   "To: <sip:real@example.com>\r\n"
			   "Call-ID: real-call\r\n"
			   "CSeq: 7 INVITE\r\n"
			   "Contact: <sip:real@example.com>\r\n"
			   "Content-Length: 0\r\n";
	// The impostors come after the real headers, so a decoder fooled by
	// the id would take their values last.
	for (size_t i = 0; i < targets.size(); ++i) {
		// An empty name would turn the line into ": value", which the decoder refuses, and the
		// test would fail for an unrelated reason.
		ASSERT_FALSE(found[i].empty()) << targets[i].first;
		// The values are chosen to leave a trace if they are taken for the real header: the CSeq
		// number would change from 7 to 99, and a tag would become "fake".
		text += found[i] + ": " +
			(targets[i].second == SIP_HDR_CSEQ ? "99 BYE" : "<sip:fake@example.com>;tag=fake") + "\r\n";
	}
	text += "\r\n";

	Decoded d(text);
	ASSERT_EQ(0, d.err);
	const struct sip_msg *m = d.msg;
	EXPECT_EQ("real", str(m->from.tag));
	// The real To has no tag, so any text here would have come from the impostor.
	EXPECT_EQ("", str(m->to.tag));
	EXPECT_EQ("real-call", str(m->callid));
	EXPECT_EQ(7u, m->cseq.num);
	EXPECT_EQ("0", str(m->clen));
	EXPECT_EQ("z9hG4bKreal", str(m->via.branch));
	for (size_t i = 0; i < targets.size(); ++i) {
		SCOPED_TRACE(found[i]);
		// Only the genuine header may be filed under the id. The impostor can still be found by
		// name, but with SIP_HDR_NONE in place of its hash.
		EXPECT_EQ(1u, sip_msg_hdr_count(m, targets[i].second));
		const struct sip_hdr *h = sip_msg_xhdr(m, found[i].c_str());
		ASSERT_NE(nullptr, h);
		EXPECT_EQ(SIP_HDR_NONE, h->id);
		const struct pl n = {found[i].data(), found[i].size()};
		EXPECT_EQ(SIP_HDR_NONE, sip_hdr_id(&n));
	}
	// Starts at a value other than the expected 0, so that the result must have been written by
	// the call.
	size_t clen = 1;
	EXPECT_EQ(0, sip_msg_clen(m, &clen));
	EXPECT_EQ(0u, clen);
}

// Framing a stream by Content-Length: only a plain number that all
// Content-Length headers agree on is a length.
TEST(SipMsgHeaders, ContentLengthForFraming)
{
	struct {
		const char *hdrs;
		int err;
		size_t len;
	} cases[] = {
		{"Content-Length: 0\r\n", 0, 0},
		{"Content-Length:   1234  \r\n", 0, 1234},
		{"l: 4294967295\r\n", 0, 4294967295u},
		{"Content-Length: 12\r\nl: 12\r\n", 0, 12},
		{"", RV_ENOENT, 0},
		{"Content-Length: 12abc\r\n", RV_EBADMSG, 0},
		{"Content-Length: -1\r\n", RV_EBADMSG, 0},
		{"Content-Length: +5\r\n", RV_EBADMSG, 0},
		{"Content-Length: 1 2\r\n", RV_EBADMSG, 0},
		{"Content-Length:\r\n", RV_EBADMSG, 0},
		{"Content-Length: 4294967296\r\n", RV_EBADMSG, 0},
		{"Content-Length: 18446744073709551617\r\n", RV_EBADMSG, 0},
		{"Content-Length: 10\r\nContent-Length: 20\r\n", RV_EBADMSG, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hdrs);
		Decoded d(std::string("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n") + c.hdrs + "\r\n");
		// A bad length does not stop decoding. It is judged only when sip_msg_clen is asked.
		ASSERT_EQ(0, d.err);
		// The marker value 77 must survive a failed call, which shows that an error leaves the
		// caller's length untouched.
		size_t len = 77;
		EXPECT_EQ(c.err, sip_msg_clen(d.msg, &len));
		EXPECT_EQ(c.err ? 77 : c.len, len);
	}
	size_t len;
	EXPECT_EQ(RV_EINVAL, sip_msg_clen(nullptr, &len));
}

// Via elements and their branch parameter, matched without the pattern
// matcher, agree with it on random texts.
TEST(SipVia, AgreesWithThePatternMatcher)
{
	// Lower-case and upper-case letters are both included because the transport must be upper case
	// in the pattern, while the parameter name can appear in either case.
	static const char kAlphabet[] = "\" \t\r\n;=/\\2.0SIPsipUDPudbranchBRANCH[]:1x";
	uint32_t seed = 777;
	auto next = [&seed] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 16;
	};

	for (int n = 0; n < 30000; ++n) {
		std::string t;
		const size_t len = next() % 28;
		for (size_t i = 0; i < len; ++i)
			t += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
		// Random text rarely forms a valid start, so about half of the texts get one. What varies
		// there is the tail of the host, the parameters and the branch.
		if (next() % 2)
			t = "SIP/2.0/TCP host" + t;
		SCOPED_TRACE(t);
		const struct pl in = {t.data(), t.size()};

		struct pl tp, sentby, params, branch = PL_INIT;
		// Each bracketed class needs one capture argument, in order. The null ones are runs of
		// white space that are matched but not kept.
		int want = base_regex(in.p, in.l,
			"SIP[ \t\r\n]*/[ \t\r\n]*2.0[ \t\r\n]*/[ \t\r\n]*[A-Z]+[ \t\r\n]*[^; \t\r\n]+[ \t\r\n]*[^]*",
			nullptr, nullptr, nullptr, nullptr, &tp, nullptr, &sentby, nullptr, &params);
		if (!want) {
			struct pl host, port;
			// The sent-by must also yield a host, either bracketed or as bytes other than ':'. It
			// is refused only when both patterns fail, as for a sent-by made of colons alone.
			if (base_regex(sentby.p, sentby.l, "\\[[0-9a-f:]+\\][:]*[0-9]*", &host, nullptr, &port) &&
				base_regex(sentby.p, sentby.l, "[^:]+[:]*[0-9]*", &host, nullptr, &port))
				want = RV_ENOENT;
		}
		// The branch is required at this level, so a failure to find it becomes the expected
		// result of sip_via_decode.
		if (!want)
			want = msg_param_decode(&params, "branch", &branch);

		struct sip_via via {};
		// The exact error code has to agree, not just success or failure. The fields are compared
		// only after a success.
		ASSERT_EQ(want, sip_via_decode(&via, &in));
		if (!want) {
			ASSERT_EQ(str(sentby), str(via.sentby));
			ASSERT_EQ(str(params), str(via.params));
			ASSERT_EQ(str(branch), str(via.branch));
		}
	}
}
