// SIP dialogs: client and server creation from real messages, route sets
// from Record-Route in both directions, remote target refresh, CSeq rules,
// tag matching with forks, and the route context.
#include <base/afam.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Dialog = Ref<struct sip_dialog>;
using Msg = Ref<struct sip_msg>;

// Decodes a message written with "\n" line ends; a blank line and an empty
// body are added.
void decode(Msg &msg, const std::string &text)
{
	std::string wire;
	for (char c : text) {
		if (c == '\n')
			wire += "\r\n";
		else
			wire += c;
	}
	wire += "Content-Length: 0\r\n\r\n";

	struct mbuf *mb = mbuf_alloc(wire.size());
	ASSERT_NE(nullptr, mb);
	ASSERT_EQ(0, mbuf_write_mem(mb, wire.data(), wire.size()));
	mb->pos = 0;
	const int err = sip_msg_decode(msg.out(), mb);
	mem_deref(mb);
	ASSERT_EQ(0, err) << text;
}

// What the dialog puts into a request, without changing its numbers (an ACK
// with number 0), split into lines.
std::vector<std::string> lines(struct sip_dialog *dlg, uint32_t cseq = 0, const char *met = "ACK")
{
	struct mbuf *mb = mbuf_alloc(512);
	EXPECT_EQ(0, sip_dialog_encode(mb, dlg, cseq, met));
	const std::string s(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);

	std::vector<std::string> out;
	size_t b = 0;
	for (size_t e; (e = s.find("\r\n", b)) != std::string::npos; b = e + 2)
		out.push_back(s.substr(b, e - b));
	EXPECT_EQ(b, s.size()) << "text after the last line end";
	return out;
}

// The header block: every line before Call-ID.
std::vector<std::string> block(struct sip_dialog *dlg)
{
	std::vector<std::string> l = lines(dlg);
	EXPECT_GE(l.size(), 2u);
	if (l.size() >= 2)
		l.resize(l.size() - 2);
	return l;
}

std::string hex16(uint64_t v)
{
	char buf[17];
	std::snprintf(buf, sizeof(buf), "%016" PRIx64, v);
	return buf;
}

std::string host(const struct uri *u)
{
	return u ? std::string(u->host.p, u->host.l) : std::string("(none)");
}

std::string str(const char *s)
{
	return s ? s : "(null)";
}

bool is_hex16(const char *s)
{
	if (!s || std::string(s).size() != 16)
		return false;
	for (const char *p = s; *p; ++p)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
			return false;
	return true;
}

// An INVITE as the callee receives it.
const char *const kInvite = "INVITE sip:bob@192.0.2.2 SIP/2.0\n"
			    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-inv1\n"
			    "Record-Route: <sip:p1.example.com;lr>\n"
			    "Max-Forwards: 70\n"
			    "Record-Route: <sip:p2.example.com;lr>, <sip:p3.example.com;lr;transport=tcp>\n"
			    "From: \"Alice\" <sip:alice@example.com>;tag=alice-1\n"
			    "To: <sip:bob@example.com>\n"
			    "Call-ID: call-1@example.com\n"
			    "CSeq: 10 INVITE\n"
			    "Contact: <sip:alice@192.0.2.1:5070;transport=tcp>;expires=60\n";

// The client dialog's 200 (the caller's side): three Record-Route values.
std::string ok200(const std::string &callid, const std::string &ltag, const std::string &rtag,
	const std::string &contact = "<sip:bob@192.0.2.2:5080>", bool rr = true)
{
	std::string m = "SIP/2.0 200 OK\n"
			"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-c1\n";
	if (rr)
		m += "Record-Route: <sip:p3.example.com;lr>\n"
		     "Record-Route: <sip:p2.example.com;lr>,<sip:p1.example.com;lr>\n";
	m += "To: \"Bob\" <sip:bob@example.com>";
	if (!rtag.empty())
		m += ";tag=" + rtag;
	m += "\nFrom: <sip:alice@example.com>;tag=" + ltag +
	     "\n"
	     "Call-ID: " +
	     callid +
	     "\n"
	     "CSeq: 1 INVITE\n";
	if (!contact.empty())
		m += "Contact: " + contact + "\n";
	return m;
}

// A client dialog from alice to bob, with or without a configured route.
void alloc_client(Dialog &dlg, bool route = false)
{
	const char *routes[] = {"sip:outbound.example.com"};
	ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), "sip:bob@example.com", "sip:bob@example.com", "Alice",
			     "sip:alice@example.com", route ? routes : nullptr, route ? 1 : 0));
}

// Creation of client dialogs.

TEST(SipDialogAlloc, HeaderBlockAndRouteSet)
{
	const char *r1[] = {"sip:edge.example.com"};
	const char *r3[] = {"sip:a.example.com", "sip:b.example.com;transport=tcp", "sip:[2001:db8::1]:5070"};
	struct Case {
		const char *name;
		const char *from_name;
		const char *const *routes;
		uint32_t count;
		std::vector<std::string> routes_out;
		std::string from_prefix;
		std::string next_hop;
		uint32_t source;
	} cases[] = {
		{"no routes, name", "Alice Smith", nullptr, 0, {},
			"From: \"Alice Smith\" <sip:alice@example.com>;tag=", "target.example.com", 0},
		{"no routes, no name", nullptr, nullptr, 0, {},
			"From: <sip:alice@example.com>;tag=", "target.example.com", 0},
		{"empty name is still a name", "", nullptr, 0, {},
			"From: \"\" <sip:alice@example.com>;tag=", "target.example.com", 0},
		{"count 0 with a list", nullptr, r1, 0, {}, "From: <sip:alice@example.com>;tag=", "target.example.com",
			0},
		{"one route", "Alice", r1, 1, {"Route: <sip:edge.example.com;lr>"},
			"From: \"Alice\" <sip:alice@example.com>;tag=", "edge.example.com", 1},
		{"three routes", nullptr, r3, 3,
			{"Route: <sip:a.example.com;lr>", "Route: <sip:b.example.com;transport=tcp;lr>",
				"Route: <sip:[2001:db8::1]:5070;lr>"},
			"From: <sip:alice@example.com>;tag=", "a.example.com", 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Dialog dlg;
		ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), "sip:bob@target.example.com:5062", "sip:bob@example.com",
				     c.from_name, "sip:alice@example.com", c.routes, c.count));

		std::vector<std::string> want = c.routes_out;
		want.push_back("To: <sip:bob@example.com>");
		want.push_back(c.from_prefix + sip_dialog_ltag(dlg));
		EXPECT_EQ(want, block(dlg));

		EXPECT_EQ(c.next_hop, host(sip_dialog_route(dlg)));
		EXPECT_EQ(c.source, sip_dialog_route_source(dlg));
		EXPECT_EQ("sip:bob@target.example.com:5062", str(sip_dialog_uri(dlg)));
		EXPECT_FALSE(sip_dialog_established(dlg));
		EXPECT_EQ(nullptr, sip_dialog_rtag(dlg));
		EXPECT_EQ(SIP_TRANSP_NONE, sip_dialog_tp(dlg));
		EXPECT_EQ(0u, sip_dialog_srcport(dlg));
		EXPECT_EQ(nullptr, sip_dialog_route_binding(dlg));
		EXPECT_EQ(nullptr, sip_dialog_route_snapshot(dlg));
	}
}

TEST(SipDialogAlloc, NextHopKeepsTheRoutePortAndAddressFamily)
{
	const char *routes[] = {"sip:[2001:db8::1]:5070;transport=tls"};
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), "sip:bob@example.com", "sip:bob@example.com", nullptr,
			     "sip:alice@example.com", routes, 1));
	const struct uri *u = sip_dialog_route(dlg);
	ASSERT_NE(nullptr, u);
	EXPECT_EQ("2001:db8::1", host(u));
	EXPECT_EQ(5070, u->port);
	EXPECT_EQ(RV_AF_INET6, u->af);
}

TEST(SipDialogAlloc, IdentityIsRandomAndHashFollowsFromUri)
{
	Dialog a, b;
	ASSERT_EQ(
		0, sip_dialog_alloc(a.out(), "sip:x@example.com", "sip:x@example.com", nullptr, "foobar", nullptr, 0));
	ASSERT_EQ(
		0, sip_dialog_alloc(b.out(), "sip:x@example.com", "sip:x@example.com", nullptr, "foobar", nullptr, 0));

	for (struct sip_dialog *d : {a.p, b.p}) {
		EXPECT_TRUE(is_hex16(sip_dialog_callid(d))) << str(sip_dialog_callid(d));
		EXPECT_TRUE(is_hex16(sip_dialog_ltag(d))) << str(sip_dialog_ltag(d));
		EXPECT_NE(str(sip_dialog_callid(d)), str(sip_dialog_ltag(d)));
		EXPECT_LE(sip_dialog_lseq(d), 0xffffu);
		// FNV-1a (32 bits) of "foobar".
		EXPECT_EQ(0xbf9cf968u, sip_dialog_hash(d));
	}
	EXPECT_NE(str(sip_dialog_callid(a)), str(sip_dialog_callid(b)));
	EXPECT_NE(str(sip_dialog_ltag(a)), str(sip_dialog_ltag(b)));

	Dialog c;
	ASSERT_EQ(0, sip_dialog_alloc(c.out(), "sip:x@example.com", "sip:x@example.com", nullptr,
			     "sip:alice@example.com", nullptr, 0));
	EXPECT_NE(sip_dialog_hash(a), sip_dialog_hash(c));
}

TEST(SipDialogAlloc, Refusals)
{
	const char *bad_route[] = {"not a uri"};
	struct Case {
		const char *name;
		bool out;
		const char *uri, *to, *from;
		const char *const *routes;
		uint32_t count;
		int err;
	} cases[] = {
		{"no out", false, "sip:b@x", "sip:b@x", "sip:a@x", nullptr, 0, RV_EINVAL},
		{"no uri", true, nullptr, "sip:b@x", "sip:a@x", nullptr, 0, RV_EINVAL},
		{"no to", true, "sip:b@x", nullptr, "sip:a@x", nullptr, 0, RV_EINVAL},
		{"no from", true, "sip:b@x", "sip:b@x", nullptr, nullptr, 0, RV_EINVAL},
		{"target not a uri", true, "bob", "sip:b@x", "sip:a@x", nullptr, 0, RV_ENOENT},
		{"route not a uri", true, "sip:b@x", "sip:b@x", "sip:a@x", bad_route, 1, RV_ENOENT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Dialog dlg;
		EXPECT_EQ(c.err,
			sip_dialog_alloc(c.out ? dlg.out() : nullptr, c.uri, c.to, nullptr, c.from, c.routes, c.count));
		EXPECT_EQ(nullptr, dlg.p);
	}
}

// Caller text that could end a header line (and start a header of the
// caller's own) or end a bracketed URI is refused before anything is built.
TEST(SipDialogAlloc, HeaderInjectionIsRefused)
{
	const char *const good = "sip:bob@example.com";
	struct Case {
		const char *uri, *to, *name, *from, *route;
	} cases[] = {
		{"sip:bob@example.com\r\nX-Evil: 1", good, nullptr, good, nullptr},
		{good, "sip:bob@example.com>\r\nX-Evil: 1\r\nTo: <sip:x@y", nullptr, good, nullptr},
		{good, "sip:bob@example.com\nX-Evil: 1", nullptr, good, nullptr},
		{good, "sip:bob@example.com>;tag=forged", nullptr, good, nullptr},
		{good, good, nullptr, "sip:alice@example.com\rX-Evil: 1", nullptr},
		{good, good, nullptr, "<sip:alice@example.com", nullptr},
		{good, good, "Alice\r\nX-Evil: 1", good, nullptr},
		{good, good, "Alice\" <sip:mallory@evil.example>", good, nullptr},
		{good, good, "Alice\\", good, nullptr},
		{good, good, nullptr, good, "sip:proxy.example.com\r\nX-Evil: 1"},
		{good, good, nullptr, good, "sip:proxy.example.com>"},
	};
	for (const Case &c : cases) {
		const std::string what = std::string(c.uri) + " | " + c.to + " | " + (c.name ? c.name : "-") + " | " +
					 c.from + " | " + (c.route ? c.route : "-");
		Dialog dlg;
		const char *routes[] = {c.route};
		EXPECT_EQ(RV_EINVAL, sip_dialog_alloc(dlg.out(), c.uri, c.to, c.name, c.from,
					     c.route ? routes : nullptr, c.route ? 1 : 0))
			<< what;
		EXPECT_EQ(nullptr, dlg.p) << what;
	}

	// Escaped quotes in a display name are fine.
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), good, good, "Alice \\\"Al\\\" Smith", good, nullptr, 0));
	EXPECT_EQ(0u, lines(dlg)[1].find("From: \"Alice \\\"Al\\\" Smith\" <sip:bob@example.com>;tag="))
		<< lines(dlg)[1];
}

// Server dialogs.

TEST(SipDialogAccept, FromInvite)
{
	Msg inv;
	decode(inv, kInvite);
	inv.p->tp = SIP_TRANSP_TCP;

	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));

	const std::string tag = hex16(inv.p->tag);
	EXPECT_EQ(tag, str(sip_dialog_ltag(dlg)));
	EXPECT_EQ("alice-1", str(sip_dialog_rtag(dlg)));
	EXPECT_EQ("call-1@example.com", str(sip_dialog_callid(dlg)));
	EXPECT_EQ("sip:alice@192.0.2.1:5070;transport=tcp", str(sip_dialog_uri(dlg)));
	EXPECT_TRUE(sip_dialog_established(dlg));
	EXPECT_EQ(SIP_TRANSP_TCP, sip_dialog_tp(dlg));
	EXPECT_LE(sip_dialog_lseq(dlg), 0xffffu);

	const std::vector<std::string> want = {
		"Route: <sip:p1.example.com;lr>",
		"Route: <sip:p2.example.com;lr>",
		"Route: <sip:p3.example.com;lr;transport=tcp>",
		"To: \"Alice\" <sip:alice@example.com>;tag=alice-1",
		"From: <sip:bob@example.com>;tag=" + tag,
	};
	EXPECT_EQ(want, block(dlg));
	EXPECT_EQ("p1.example.com", host(sip_dialog_route(dlg)));

	// The request's CSeq is the highest seen.
	Msg lower, same;
	std::string bye = "BYE sip:bob@192.0.2.2 SIP/2.0\n"
			  "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-bye\n"
			  "From: <sip:alice@example.com>;tag=alice-1\n"
			  "To: <sip:bob@example.com>;tag=" +
			  tag +
			  "\n"
			  "Call-ID: call-1@example.com\n";
	decode(lower, bye + "CSeq: 9 BYE\n");
	decode(same, bye + "CSeq: 10 BYE\n");
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg, lower));
	EXPECT_TRUE(sip_dialog_rseq_valid(dlg, same));
	EXPECT_TRUE(sip_dialog_cmp(dlg, same));
}

TEST(SipDialogAccept, WithoutRecordRouteTheContactIsTheNextHop)
{
	Msg msg;
	decode(msg, "SUBSCRIBE sip:bob@192.0.2.2 SIP/2.0\n"
		    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-sub\n"
		    "From: <sip:alice@example.com>;tag=s1\n"
		    "To: <sip:bob@example.com>\n"
		    "Call-ID: sub@example.com\n"
		    "CSeq: 4711 SUBSCRIBE\n"
		    "Contact: \"A\" <sip:alice@198.51.100.7:5099>\n");
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), msg));
	EXPECT_EQ("198.51.100.7", host(sip_dialog_route(dlg)));
	EXPECT_EQ(5099, sip_dialog_route(dlg)->port);
	EXPECT_EQ(SIP_TRANSP_NONE, sip_dialog_tp(dlg));
	ASSERT_EQ(2u, block(dlg).size());
	EXPECT_EQ("To: <sip:alice@example.com>;tag=s1", block(dlg)[0]);
}

TEST(SipDialogAccept, Refusals)
{
	const std::string head = "INVITE sip:bob@192.0.2.2 SIP/2.0\n"
				 "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-x\n"
				 "From: <sip:alice@example.com>;tag=a\n"
				 "To: <sip:bob@example.com>\n"
				 "CSeq: 1 INVITE\n";
	struct Case {
		const char *name;
		std::string text;
		int err;
	} cases[] = {
		{"no Contact", head + "Call-ID: x@y\n", RV_EBADMSG},
		{"no Call-ID", head + "Contact: <sip:alice@192.0.2.1>\n", RV_EBADMSG},
		{"Contact not an address", head + "Call-ID: x@y\nContact: *\n", RV_EBADMSG},
		{"Contact URI not a URI", head + "Call-ID: x@y\nContact: <alice>\n", RV_EBADMSG},
		{"a response", ok200("x@y", "a", "b"), RV_EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Msg msg;
		decode(msg, c.text);
		Dialog dlg;
		EXPECT_EQ(c.err, sip_dialog_accept(dlg.out(), msg));
		EXPECT_EQ(nullptr, dlg.p);
	}

	Msg inv;
	decode(inv, kInvite);
	Dialog dlg;
	EXPECT_EQ(RV_EINVAL, sip_dialog_accept(nullptr, inv));
	EXPECT_EQ(RV_EINVAL, sip_dialog_accept(dlg.out(), nullptr));
}

// Completing client dialogs.

TEST(SipDialogCreate, FromResponseReversesRecordRoute)
{
	Dialog dlg;
	alloc_client(dlg, true);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
	const std::string from_line = block(dlg).back();

	Msg ok;
	decode(ok, ok200(callid, ltag, "bob-9"));
	ok.p->tp = SIP_TRANSP_TLS;
	ASSERT_EQ(0, sip_dialog_create(dlg, ok));

	const std::vector<std::string> want = {
		"Route: <sip:p1.example.com;lr>",
		"Route: <sip:p2.example.com;lr>",
		"Route: <sip:p3.example.com;lr>",
		"To: \"Bob\" <sip:bob@example.com>;tag=bob-9",
		from_line,
	};
	EXPECT_EQ(want, block(dlg));
	EXPECT_EQ("p1.example.com", host(sip_dialog_route(dlg)));
	EXPECT_EQ("bob-9", str(sip_dialog_rtag(dlg)));
	EXPECT_EQ(ltag, str(sip_dialog_ltag(dlg)));
	EXPECT_EQ(callid, str(sip_dialog_callid(dlg)));
	EXPECT_EQ("sip:bob@192.0.2.2:5080", str(sip_dialog_uri(dlg)));
	EXPECT_TRUE(sip_dialog_established(dlg));
	EXPECT_EQ(SIP_TRANSP_TLS, sip_dialog_tp(dlg));
	// The configured route's source code stays.
	EXPECT_EQ(1u, sip_dialog_route_source(dlg));

	// Remote CSeq starts at 0: any request from the peer is in order.
	Msg req;
	decode(req, "BYE sip:alice@192.0.2.1 SIP/2.0\n"
		    "Via: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bK-b\n"
		    "From: <sip:bob@example.com>;tag=bob-9\n"
		    "To: <sip:alice@example.com>;tag=" +
			    ltag +
			    "\n"
			    "Call-ID: " +
			    callid +
			    "\n"
			    "CSeq: 0 BYE\n");
	EXPECT_TRUE(sip_dialog_rseq_valid(dlg, req));
	EXPECT_TRUE(sip_dialog_cmp(dlg, req));

	// A dialog is completed once.
	EXPECT_EQ(RV_EINVAL, sip_dialog_create(dlg, ok));
}

TEST(SipDialogCreate, WithoutRecordRouteTheContactIsTheNextHop)
{
	Dialog dlg;
	alloc_client(dlg, true);
	EXPECT_EQ("outbound.example.com", host(sip_dialog_route(dlg)));

	Msg ok;
	decode(ok, ok200(sip_dialog_callid(dlg), sip_dialog_ltag(dlg), "t", "<sip:bob@203.0.113.5:5090>", false));
	ASSERT_EQ(0, sip_dialog_create(dlg, ok));
	EXPECT_EQ("203.0.113.5", host(sip_dialog_route(dlg)));
	EXPECT_EQ(5090, sip_dialog_route(dlg)->port);
	ASSERT_EQ(2u, block(dlg).size());
	EXPECT_EQ("To: \"Bob\" <sip:bob@example.com>;tag=t", block(dlg)[0]);
}

TEST(SipDialogCreate, FromNotifyKeepsRecordRouteOrder)
{
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), "sip:presence@example.com", "sip:presence@example.com", nullptr,
			     "sip:alice@example.com", nullptr, 0));
	const std::string ltag = sip_dialog_ltag(dlg);

	Msg notify;
	decode(notify, "NOTIFY sip:alice@192.0.2.1 SIP/2.0\n"
		       "Via: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-n\n"
		       "Record-Route: <sip:first.example.com;lr>\n"
		       "Record-Route: <sip:second.example.com;lr>\n"
		       "From: <sip:presence@example.com>;tag=srv-1\n"
		       "To: <sip:alice@example.com>;tag=" +
			       ltag +
			       "\n"
			       "Call-ID: " +
			       std::string(sip_dialog_callid(dlg)) +
			       "\n"
			       "CSeq: 300 NOTIFY\n"
			       "Event: presence\n"
			       "Contact: <sip:pres@192.0.2.9>\n");
	notify.p->tp = SIP_TRANSP_UDP;
	ASSERT_TRUE(sip_dialog_cmp_half(dlg, notify));
	ASSERT_EQ(0, sip_dialog_create(dlg, notify));

	const std::vector<std::string> b = block(dlg);
	ASSERT_EQ(4u, b.size());
	EXPECT_EQ("Route: <sip:first.example.com;lr>", b[0]);
	EXPECT_EQ("Route: <sip:second.example.com;lr>", b[1]);
	EXPECT_EQ("To: <sip:presence@example.com>;tag=srv-1", b[2]);
	EXPECT_EQ("first.example.com", host(sip_dialog_route(dlg)));
	EXPECT_EQ("srv-1", str(sip_dialog_rtag(dlg)));
	EXPECT_EQ("sip:pres@192.0.2.9", str(sip_dialog_uri(dlg)));
	EXPECT_EQ(SIP_TRANSP_UDP, sip_dialog_tp(dlg));
	EXPECT_TRUE(sip_dialog_cmp(dlg, notify));

	// The NOTIFY's CSeq is the remote CSeq.
	Msg older;
	decode(older, "NOTIFY sip:alice@192.0.2.1 SIP/2.0\n"
		      "Via: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-n0\n"
		      "From: <sip:presence@example.com>;tag=srv-1\n"
		      "To: <sip:alice@example.com>;tag=" +
			      ltag +
			      "\n"
			      "Call-ID: x\n"
			      "CSeq: 299 NOTIFY\n");
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg, older));
}

TEST(SipDialogCreate, FailuresLeaveTheDialogAsItWas)
{
	Dialog dlg;
	alloc_client(dlg, true);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
	const std::vector<std::string> before = block(dlg);

	struct Case {
		const char *name;
		std::string text;
		int err;
	} cases[] = {
		{"no Contact", ok200(callid, ltag, "r", ""), RV_EBADMSG},
		{"Contact not a URI", ok200(callid, ltag, "r", "<nouri>"), RV_EBADMSG},
		{"Contact a tel: URI", ok200(callid, ltag, "r", "<tel:+15551234>"), RV_EBADMSG},
		{"Contact not SIP", ok200(callid, ltag, "r", "<mailto:bob@example.com>"), RV_EBADMSG},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Msg msg;
		decode(msg, c.text);
		EXPECT_EQ(c.err, sip_dialog_create(dlg, msg));
		EXPECT_EQ(before, block(dlg));
		EXPECT_FALSE(sip_dialog_established(dlg));
		EXPECT_EQ("sip:bob@example.com", str(sip_dialog_uri(dlg)));
		EXPECT_EQ("outbound.example.com", host(sip_dialog_route(dlg)));
		EXPECT_EQ(SIP_TRANSP_NONE, sip_dialog_tp(dlg));
	}

	Msg ok;
	decode(ok, ok200(callid, ltag, "r"));
	EXPECT_EQ(RV_EINVAL, sip_dialog_create(nullptr, ok));
	EXPECT_EQ(RV_EINVAL, sip_dialog_create(dlg, nullptr));

	// A server dialog is established from the start.
	Msg inv;
	decode(inv, kInvite);
	Dialog srv;
	ASSERT_EQ(0, sip_dialog_accept(srv.out(), inv));
	EXPECT_EQ(RV_EINVAL, sip_dialog_create(srv, ok));
}

TEST(SipDialogCreate, TaglessProvisionalLeavesTheDialogEarly)
{
	Dialog dlg;
	alloc_client(dlg);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);

	Msg trying;
	decode(trying, ok200(callid, ltag, ""));
	ASSERT_EQ(0, sip_dialog_create(dlg, trying));
	EXPECT_FALSE(sip_dialog_established(dlg));
	EXPECT_EQ(nullptr, sip_dialog_rtag(dlg));

	Msg ok;
	decode(ok, ok200(callid, ltag, "late"));
	ASSERT_EQ(0, sip_dialog_create(dlg, ok));
	EXPECT_EQ("late", str(sip_dialog_rtag(dlg)));
}

// Forks and matching.

TEST(SipDialogMatch, ForkedResponsesMatchHalfUntilOneCompletes)
{
	Dialog dlg;
	alloc_client(dlg);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);

	Msg fork_a, fork_b;
	decode(fork_a, ok200(callid, ltag, "fork-a", "<sip:bob@192.0.2.10>"));
	decode(fork_b, ok200(callid, ltag, "fork-b", "<sip:bob@192.0.2.11>"));

	// Early: both forks belong to the dialog by Call-ID and local tag.
	EXPECT_TRUE(sip_dialog_cmp_half(dlg, fork_a));
	EXPECT_TRUE(sip_dialog_cmp_half(dlg, fork_b));
	EXPECT_FALSE(sip_dialog_cmp(dlg, fork_a));

	ASSERT_EQ(0, sip_dialog_create(dlg, fork_a));
	EXPECT_TRUE(sip_dialog_cmp(dlg, fork_a));
	EXPECT_FALSE(sip_dialog_cmp(dlg, fork_b));
	EXPECT_TRUE(sip_dialog_cmp_half(dlg, fork_b));

	// The second fork gets its own dialog from the same identity.
	Dialog other;
	alloc_client(other);
	ASSERT_EQ(0, sip_dialog_set_callid(other, callid.c_str()));
	EXPECT_FALSE(sip_dialog_cmp_half(other, fork_b)) << "local tags differ";
}

TEST(SipDialogMatch, RequestsAndResponsesByTag)
{
	Msg inv;
	decode(inv, kInvite);
	Dialog srv;
	ASSERT_EQ(0, sip_dialog_accept(srv.out(), inv));
	const std::string lt = sip_dialog_ltag(srv);

	auto req = [](const std::string &callid, const std::string &from_tag, const std::string &to_tag) {
		return "BYE sip:bob@192.0.2.2 SIP/2.0\n"
		       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-m\n"
		       "From: <sip:alice@example.com>" +
		       (from_tag.empty() ? "" : ";tag=" + from_tag) +
		       "\n"
		       "To: <sip:bob@example.com>" +
		       (to_tag.empty() ? "" : ";tag=" + to_tag) +
		       "\n"
		       "Call-ID: " +
		       callid + "\nCSeq: 11 BYE\n";
	};
	// A response to the callee's own request carries its tag in From.
	auto resp = [](const std::string &callid, const std::string &from_tag, const std::string &to_tag) {
		return "SIP/2.0 200 OK\n"
		       "Via: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bK-r\n"
		       "From: <sip:bob@example.com>;tag=" +
		       from_tag +
		       "\n"
		       "To: <sip:alice@example.com>;tag=" +
		       to_tag +
		       "\n"
		       "Call-ID: " +
		       callid + "\nCSeq: 5 BYE\n";
	};

	struct Case {
		const char *name;
		std::string text;
		bool full, half;
	} cases[] = {
		{"request in the dialog", req("call-1@example.com", "alice-1", lt), true, true},
		{"request, other Call-ID", req("call-2@example.com", "alice-1", lt), false, false},
		{"request, Call-ID differs in case", req("CALL-1@example.com", "alice-1", lt), false, false},
		{"request, other remote tag", req("call-1@example.com", "alice-2", lt), false, true},
		{"request, no To tag", req("call-1@example.com", "alice-1", ""), false, false},
		{"request, other local tag", req("call-1@example.com", "alice-1", lt + "0"), false, false},
		{"request, tags swapped", req("call-1@example.com", lt, "alice-1"), false, false},
		{"response in the dialog", resp("call-1@example.com", lt, "alice-1"), true, true},
		{"response, other remote tag", resp("call-1@example.com", lt, "x"), false, true},
		{"response, tags swapped", resp("call-1@example.com", "alice-1", lt), false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Msg msg;
		decode(msg, c.text);
		EXPECT_EQ(c.full, sip_dialog_cmp(srv, msg));
		EXPECT_EQ(c.half, sip_dialog_cmp_half(srv, msg));
	}
	EXPECT_FALSE(sip_dialog_cmp(nullptr, inv));
	EXPECT_FALSE(sip_dialog_cmp(srv, nullptr));
	EXPECT_FALSE(sip_dialog_cmp_half(nullptr, inv));
}

// Remote target refresh.

TEST(SipDialogUpdate, ReInviteOnServerDialogKeepsRouteSet)
{
	Msg inv;
	decode(inv, kInvite);
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));
	const std::string lt = sip_dialog_ltag(dlg);
	const std::vector<std::string> before = block(dlg);

	Msg reinv;
	decode(reinv, "INVITE sip:bob@192.0.2.2 SIP/2.0\n"
		      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-re\n"
		      "Record-Route: <sip:ignored.example.com;lr>\n"
		      "From: \"Alice (mobile)\" <sip:alice@example.com>;tag=alice-1\n"
		      "To: <sip:bob@example.com>;tag=" +
			      lt +
			      "\n"
			      "Call-ID: call-1@example.com\n"
			      "CSeq: 11 INVITE\n"
			      "Contact: <sip:alice@198.51.100.20:6000>\n");
	ASSERT_TRUE(sip_dialog_rseq_valid(dlg, reinv));
	ASSERT_EQ(0, sip_dialog_update(dlg, reinv));

	std::vector<std::string> want(before.begin(), before.begin() + 3);
	want.push_back("To: \"Alice (mobile)\" <sip:alice@example.com>;tag=alice-1");
	want.push_back(before.back());
	EXPECT_EQ(want, block(dlg));
	EXPECT_EQ("sip:alice@198.51.100.20:6000", str(sip_dialog_uri(dlg)));
	EXPECT_EQ("p1.example.com", host(sip_dialog_route(dlg)));
	EXPECT_EQ("alice-1", str(sip_dialog_rtag(dlg)));
	EXPECT_EQ(lt, str(sip_dialog_ltag(dlg)));
}

TEST(SipDialogUpdate, WithoutRoutesTheNextHopFollowsTheTarget)
{
	Dialog dlg;
	alloc_client(dlg);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
	Msg ok;
	decode(ok, ok200(callid, ltag, "b1", "<sip:bob@192.0.2.2:5080>", false));
	ASSERT_EQ(0, sip_dialog_create(dlg, ok));
	ASSERT_EQ("192.0.2.2", host(sip_dialog_route(dlg)));

	// A 200 to a re-INVITE moves the target.
	Msg ok2;
	decode(ok2, ok200(callid, ltag, "b1", "<sip:bob@[2001:db8::5]:5082;transport=udp>", false));
	ASSERT_EQ(0, sip_dialog_update(dlg, ok2));
	EXPECT_EQ("sip:bob@[2001:db8::5]:5082;transport=udp", str(sip_dialog_uri(dlg)));
	EXPECT_EQ("2001:db8::5", host(sip_dialog_route(dlg)));
	EXPECT_EQ(5082, sip_dialog_route(dlg)->port);
	ASSERT_EQ(2u, block(dlg).size());
}

TEST(SipDialogUpdate, FailuresLeaveTheDialogAsItWas)
{
	Msg inv;
	decode(inv, kInvite);
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));
	const std::vector<std::string> before = block(dlg);

	Msg nocontact;
	decode(nocontact, "UPDATE sip:bob@192.0.2.2 SIP/2.0\n"
			  "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-u\n"
			  "From: <sip:alice@example.com>;tag=other\n"
			  "To: <sip:bob@example.com>\n"
			  "Call-ID: call-1@example.com\n"
			  "CSeq: 12 UPDATE\n");
	EXPECT_EQ(RV_EBADMSG, sip_dialog_update(dlg, nocontact));
	// A target that no request can reach is no refresh either.
	Msg telcontact;
	decode(telcontact, "UPDATE sip:bob@192.0.2.2 SIP/2.0\n"
			   "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-u\n"
			   "From: <sip:alice@example.com>;tag=other\n"
			   "To: <sip:bob@example.com>\n"
			   "Call-ID: call-1@example.com\n"
			   "CSeq: 12 UPDATE\n"
			   "Contact: <tel:+15551234>\n");
	EXPECT_EQ(RV_EBADMSG, sip_dialog_update(dlg, telcontact));
	EXPECT_EQ(before, block(dlg));
	EXPECT_EQ("alice-1", str(sip_dialog_rtag(dlg)));
	EXPECT_EQ("sip:alice@192.0.2.1:5070;transport=tcp", str(sip_dialog_uri(dlg)));

	EXPECT_EQ(RV_EINVAL, sip_dialog_update(nullptr, inv));
	EXPECT_EQ(RV_EINVAL, sip_dialog_update(dlg, nullptr));
}

// Requests inside the dialog.

// An early dialog from a 180 whose proxy later gives another route set.
std::string ringing(const std::string &callid, const std::string &ltag, const std::string &rtag)
{
	return "SIP/2.0 180 Ringing\n"
	       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-c1\n"
	       "Record-Route: <sip:early.example.com;lr>\n"
	       "To: \"Bob\" <sip:bob@example.com>;tag=" +
	       rtag + "\nFrom: <sip:alice@example.com>;tag=" + ltag + "\nCall-ID: " + callid +
	       "\nCSeq: 1 INVITE\nContact: <sip:bob@192.0.2.9:5070>\n";
}

// The 2xx confirming an early dialog sets its route set anew; an update (a
// target refresh) keeps it.
TEST(SipDialogConfirm, TheTwoHundredSetsTheRouteSetOfAnEarlyDialog)
{
	const struct {
		const char *name;
		bool confirm;
		bool rr; // the 200 has Record-Route
		std::vector<std::string> routes;
		const char *next_hop;
	} cases[] = {
		{"confirm", true, true,
			{"Route: <sip:p1.example.com;lr>", "Route: <sip:p2.example.com;lr>",
				"Route: <sip:p3.example.com;lr>"},
			"p1.example.com"},
		{"confirm, no Record-Route", true, false, {}, "192.0.2.2"},
		{"update", false, true, {"Route: <sip:early.example.com;lr>"}, "early.example.com"},
	};
	for (const auto &c : cases) {
		Dialog dlg;
		alloc_client(dlg);
		const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
		Msg early, ok;
		decode(early, ringing(callid, ltag, "b1"));
		decode(ok, ok200(callid, ltag, "b1", "<sip:bob@192.0.2.2:5080>", c.rr));
		ASSERT_EQ(0, sip_dialog_create(dlg, early)) << c.name;
		ASSERT_EQ(0, c.confirm ? sip_dialog_confirm(dlg, ok) : sip_dialog_update(dlg, ok)) << c.name;

		std::vector<std::string> got = block(dlg);
		ASSERT_EQ(c.routes.size() + 2, got.size()) << c.name;
		got.resize(c.routes.size());
		EXPECT_EQ(c.routes, got) << c.name;
		EXPECT_EQ(c.next_hop, host(sip_dialog_route(dlg))) << c.name;
		EXPECT_EQ("sip:bob@192.0.2.2:5080", str(sip_dialog_uri(dlg))) << c.name;
		EXPECT_EQ("b1", str(sip_dialog_rtag(dlg))) << c.name;
		EXPECT_TRUE(sip_dialog_cmp(dlg, ok)) << c.name;
	}
}

TEST(SipDialogConfirm, FailuresLeaveTheDialogAsItWas)
{
	Dialog dlg;
	alloc_client(dlg);
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
	Msg early, nocontact;
	decode(early, ringing(callid, ltag, "b1"));
	decode(nocontact, ok200(callid, ltag, "b1", ""));
	ASSERT_EQ(0, sip_dialog_create(dlg, early));
	const std::vector<std::string> before = block(dlg);
	EXPECT_EQ(RV_EBADMSG, sip_dialog_confirm(dlg, nocontact));
	EXPECT_EQ(before, block(dlg));
	EXPECT_EQ("sip:bob@192.0.2.9:5070", str(sip_dialog_uri(dlg)));
	EXPECT_EQ(RV_EINVAL, sip_dialog_confirm(nullptr, nocontact));
	EXPECT_EQ(RV_EINVAL, sip_dialog_confirm(dlg, nullptr));
}

// Another fork's 2xx gets a dialog of its own: our identity and numbers,
// the fork's tag, target and route set; the session's dialog stays.
TEST(SipDialogFork, ASecondForkGetsADialogOfItsOwn)
{
	Dialog dlg;
	alloc_client(dlg, true);
	ASSERT_FALSE(lines(dlg, 1, "INVITE").empty());
	const std::string callid = sip_dialog_callid(dlg), ltag = sip_dialog_ltag(dlg);
	Msg fork_a, fork_b;
	decode(fork_a, ok200(callid, ltag, "fork-a", "<sip:bob@192.0.2.10>", false));
	decode(fork_b, ok200(callid, ltag, "fork-b", "<sip:bob@192.0.2.11:5090>"));
	ASSERT_EQ(0, sip_dialog_create(dlg, fork_a));
	const std::vector<std::string> before = block(dlg);

	Dialog fork;
	ASSERT_EQ(0, sip_dialog_fork(fork.out(), dlg, fork_b));
	EXPECT_EQ(callid, str(sip_dialog_callid(fork)));
	EXPECT_EQ(ltag, str(sip_dialog_ltag(fork)));
	EXPECT_EQ("fork-b", str(sip_dialog_rtag(fork)));
	EXPECT_EQ("sip:bob@192.0.2.11:5090", str(sip_dialog_uri(fork)));
	EXPECT_EQ("p1.example.com", host(sip_dialog_route(fork)));
	EXPECT_EQ(sip_dialog_lseqinv(dlg), sip_dialog_lseqinv(fork));
	EXPECT_EQ(sip_dialog_lseq(dlg), sip_dialog_lseq(fork));
	EXPECT_TRUE(sip_dialog_cmp(fork, fork_b));
	EXPECT_FALSE(sip_dialog_cmp(fork, fork_a));
	const std::vector<std::string> want = {
		"Route: <sip:p1.example.com;lr>",
		"Route: <sip:p2.example.com;lr>",
		"Route: <sip:p3.example.com;lr>",
		"To: \"Bob\" <sip:bob@example.com>;tag=fork-b",
		before.back(),
	};
	EXPECT_EQ(want, block(fork));

	EXPECT_EQ(before, block(dlg));
	EXPECT_EQ("fork-a", str(sip_dialog_rtag(dlg)));
	EXPECT_TRUE(sip_dialog_cmp(dlg, fork_a));

	Msg nocontact;
	decode(nocontact, ok200(callid, ltag, "fork-c", ""));
	struct sip_dialog *none = nullptr;
	EXPECT_EQ(RV_EBADMSG, sip_dialog_fork(&none, dlg, nocontact));
	EXPECT_EQ(nullptr, none);
	EXPECT_EQ(RV_EINVAL, sip_dialog_fork(nullptr, dlg, fork_b));
	EXPECT_EQ(RV_EINVAL, sip_dialog_fork(&none, nullptr, fork_b));
	EXPECT_EQ(RV_EINVAL, sip_dialog_fork(&none, dlg, nullptr));
}

TEST(SipDialogEncode, CSeqNumbering)
{
	Dialog dlg;
	alloc_client(dlg);
	const uint32_t first = sip_dialog_lseq(dlg);

	struct Step {
		const char *met;
		uint32_t ack_cseq;
		uint32_t want_num; // offset from the first number, or the ACK's own
		bool ack;
		uint32_t lseq_after;
		uint32_t lseqinv_after;
	} steps[] = {
		{"INVITE", 0, 0, false, 1, 0},
		{"ACK", first, first, true, 1, 0},
		{"INFO", 0, 1, false, 2, 0},
		{"INVITE", 0, 2, false, 3, 2},
		{"ACK", 7, 7, true, 3, 2},
		{"BYE", 0, 3, false, 4, 2},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.met);
		const std::vector<std::string> l = lines(dlg, s.ack_cseq, s.met);
		const uint32_t num = s.ack ? s.want_num : first + s.want_num;
		ASSERT_GE(l.size(), 2u);
		EXPECT_EQ("Call-ID: " + str(sip_dialog_callid(dlg)), l[l.size() - 2]);
		EXPECT_EQ("CSeq: " + std::to_string(num) + " " + s.met, l.back());
		EXPECT_EQ(first + s.lseq_after, sip_dialog_lseq(dlg));
		EXPECT_EQ(first + s.lseqinv_after, sip_dialog_lseqinv(dlg));
	}
}

TEST(SipDialogEncode, AppendsWholeBlockEveryTime)
{
	const char *routes[] = {"sip:edge.example.com"};
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_alloc(dlg.out(), "sip:bob@example.com", "sip:bob@example.com", nullptr,
			     "sip:alice@example.com", routes, 1));

	struct mbuf *mb = mbuf_alloc(64);
	ASSERT_NE(nullptr, mb);
	ASSERT_EQ(0, mbuf_write_str(mb, "BYE sip:bob@example.com SIP/2.0\r\n"));
	ASSERT_EQ(0, sip_dialog_encode(mb, dlg, 0, "BYE"));
	ASSERT_EQ(0, sip_dialog_encode(mb, dlg, 0, "BYE"));
	const std::string s(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);

	const std::string b =
		"Route: <sip:edge.example.com;lr>\r\nTo: <sip:bob@example.com>\r\nFrom: <sip:alice@example.com>;tag=" +
		str(sip_dialog_ltag(dlg)) + "\r\nCall-ID: " + str(sip_dialog_callid(dlg)) + "\r\n";
	const uint32_t n = sip_dialog_lseq(dlg) - 2;
	EXPECT_EQ("BYE sip:bob@example.com SIP/2.0\r\n" + b + "CSeq: " + std::to_string(n) + " BYE\r\n" + b +
			  "CSeq: " + std::to_string(n + 1) + " BYE\r\n",
		s);
}

TEST(SipDialogEncode, Refusals)
{
	Dialog dlg;
	alloc_client(dlg);
	const uint32_t lseq = sip_dialog_lseq(dlg);
	struct mbuf *mb = mbuf_alloc(64);
	ASSERT_NE(nullptr, mb);
	EXPECT_EQ(RV_EINVAL, sip_dialog_encode(nullptr, dlg, 0, "BYE"));
	EXPECT_EQ(RV_EINVAL, sip_dialog_encode(mb, nullptr, 0, "BYE"));
	EXPECT_EQ(RV_EINVAL, sip_dialog_encode(mb, dlg, 0, nullptr));
	for (const char *met : {"", "BYE\r\nX-Evil: 1", "BYE sip:x", "BYE\n"})
		EXPECT_EQ(RV_EINVAL, sip_dialog_encode(mb, dlg, 0, met)) << met;
	EXPECT_EQ(0u, mb->end);
	EXPECT_EQ(lseq, sip_dialog_lseq(dlg));
	mem_deref(mb);
}

TEST(SipDialogCSeq, RemoteNumbersNeverGoBack)
{
	Msg inv;
	decode(inv, kInvite); // CSeq 10
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));

	struct Step {
		std::string cseq;
		bool valid;
	} steps[] = {
		{"10", true},         // equal to the INVITE's
		{"9", false},         // out of order
		{"4000000000", true}, // beyond 31 bits: compared unsigned
		{"11", false},
		{"4000000000", true},
		{"4294967295", true},
		{"0", false},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.cseq);
		Msg req;
		decode(req, "INFO sip:bob@192.0.2.2 SIP/2.0\n"
			    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-i" +
				    s.cseq +
				    "\n"
				    "From: <sip:alice@example.com>;tag=alice-1\n"
				    "To: <sip:bob@example.com>;tag=x\n"
				    "Call-ID: call-1@example.com\n"
				    "CSeq: " +
				    s.cseq + " INFO\n");
		EXPECT_EQ(s.valid, sip_dialog_rseq_valid(dlg, req));
	}

	// Responses and missing arguments are never valid.
	Msg resp;
	decode(resp, ok200("call-1@example.com", "x", "alice-1"));
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg, resp));
	EXPECT_FALSE(sip_dialog_rseq_valid(nullptr, inv));
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg, nullptr));
}

// Accessors and setters.

TEST(SipDialogAccess, MissingDialog)
{
	EXPECT_EQ(nullptr, sip_dialog_uri(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_ltag(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_rtag(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_callid(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_route(nullptr));
	EXPECT_EQ(0u, sip_dialog_hash(nullptr));
	EXPECT_EQ(0u, sip_dialog_lseq(nullptr));
	EXPECT_EQ(0u, sip_dialog_lseqinv(nullptr));
	EXPECT_FALSE(sip_dialog_established(nullptr));
	EXPECT_EQ(SIP_TRANSP_NONE, sip_dialog_tp(nullptr));
	EXPECT_EQ(0u, sip_dialog_srcport(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_route_binding(nullptr));
	EXPECT_EQ(nullptr, sip_dialog_route_snapshot(nullptr));
	EXPECT_EQ(0u, sip_dialog_route_source(nullptr));

	sip_dialog_set_srcport(nullptr, 5060);
	sip_dialog_set_route_source(nullptr, 3);
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_callid(nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_route_binding(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_route_snapshot(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_route_binding_from_msg(nullptr, nullptr, nullptr));
}

TEST(SipDialogAccess, Setters)
{
	Dialog dlg;
	alloc_client(dlg);

	ASSERT_EQ(0, sip_dialog_set_callid(dlg, "given@example.com"));
	EXPECT_EQ("given@example.com", str(sip_dialog_callid(dlg)));
	EXPECT_EQ("Call-ID: given@example.com", lines(dlg).end()[-2]);
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_callid(dlg, nullptr));
	for (const char *bad : {"", "x\r\nX-Evil: 1", "x\ny", "x\r"})
		EXPECT_EQ(RV_EINVAL, sip_dialog_set_callid(dlg, bad)) << bad;
	EXPECT_EQ("given@example.com", str(sip_dialog_callid(dlg)));

	struct {
		uint32_t set;
		uint16_t want;
	} ports[] = {{5070, 5070}, {0, 0}, {65535, 65535}, {0x12345, 0x2345}};
	for (const auto &p : ports) {
		sip_dialog_set_srcport(dlg, p.set);
		EXPECT_EQ(p.want, sip_dialog_srcport(dlg)) << p.set;
	}

	sip_dialog_set_route_source(dlg, 5);
	EXPECT_EQ(5u, sip_dialog_route_source(dlg));
}

TEST(SipDialogAccess, SnapshotIsHeldAndReleased)
{
	auto *s1 = static_cast<struct sip_route_snapshot *>(mem_zalloc(8, nullptr));
	auto *s2 = static_cast<struct sip_route_snapshot *>(mem_zalloc(8, nullptr));
	ASSERT_NE(nullptr, s1);
	ASSERT_NE(nullptr, s2);
	{
		Dialog dlg;
		alloc_client(dlg);
		ASSERT_EQ(0, sip_dialog_set_route_snapshot(dlg, s1));
		EXPECT_EQ(s1, sip_dialog_route_snapshot(dlg));
		EXPECT_EQ(2u, mem_nrefs(s1));

		ASSERT_EQ(0, sip_dialog_set_route_snapshot(dlg, s1)); // the same again
		EXPECT_EQ(2u, mem_nrefs(s1));

		ASSERT_EQ(0, sip_dialog_set_route_snapshot(dlg, s2));
		EXPECT_EQ(1u, mem_nrefs(s1));
		EXPECT_EQ(2u, mem_nrefs(s2));

		ASSERT_EQ(0, sip_dialog_set_route_snapshot(dlg, nullptr));
		EXPECT_EQ(nullptr, sip_dialog_route_snapshot(dlg));
		EXPECT_EQ(1u, mem_nrefs(s2));

		ASSERT_EQ(0, sip_dialog_set_route_snapshot(dlg, s2));
	}
	EXPECT_EQ(1u, mem_nrefs(s2)) << "the dialog releases what it holds";
	mem_deref(s1);
	mem_deref(s2);
}

// Route bindings from received messages, on a real stack and UDP socket.
class SipDialogBinding : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 4, 4, 4, "rovuzo-test", nullptr, nullptr));
		struct sa local = loopback();
		ASSERT_EQ(0, udp_listen(&us_, &local, nullptr, nullptr));
	}
	void TearDown() override
	{
		mem_deref(us_);
		mem_deref(sip_);
		base_close();
	}

	// The INVITE as it arrives on the UDP socket from 192.0.2.1:5060.
	void received(Msg &msg, const std::string &text)
	{
		decode(msg, text);
		msg.p->tp = SIP_TRANSP_UDP;
		msg.p->sock = mem_ref(us_);
		EXPECT_EQ(0, sa_set_str(&msg.p->src, "192.0.2.1", 5060));
	}

	struct sip *sip_ = nullptr;
	struct udp_sock *us_ = nullptr;
};

TEST_F(SipDialogBinding, BindsToTheArrivalFlow)
{
	Msg inv;
	received(inv, kInvite);
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));

	ASSERT_EQ(0, sip_dialog_set_route_binding_from_msg(dlg, sip_, inv));
	struct sip_route_binding *b = sip_dialog_route_binding(dlg);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, sip_route_binding_role(b));
	EXPECT_EQ("p1.example.com", str(sip_route_binding_host(b)));
	EXPECT_EQ("p1.example.com", str(sip_route_binding_target(b)));
	EXPECT_EQ(0u, sip_route_binding_policy_id(b));
	EXPECT_EQ(SIP_TRANSP_UDP, sip_route_binding_transp(b));
	EXPECT_EQ(us_, sip_route_binding_sock(b));
	EXPECT_TRUE(sip_route_binding_dialog_usable(b, sip_));

	struct sip_route_binding_info info = {};
	info.size = sizeof(info);
	ASSERT_EQ(0, sip_route_binding_get_info(b, &info));
	EXPECT_EQ(0u, info.source);
	EXPECT_EQ(0u, info.srv);
	EXPECT_EQ(0u, info.srv_priority);
	EXPECT_EQ(0u, info.srv_weight);

	// Held, shared and dropped by reference.
	mem_ref(b);
	EXPECT_EQ(2u, mem_nrefs(b));
	ASSERT_EQ(0, sip_dialog_set_route_binding(dlg, nullptr));
	EXPECT_EQ(1u, mem_nrefs(b));
	ASSERT_EQ(0, sip_dialog_set_route_binding(dlg, b));
	EXPECT_EQ(b, sip_dialog_route_binding(dlg));
	EXPECT_EQ(2u, mem_nrefs(b));
	mem_deref(b);
}

TEST_F(SipDialogBinding, FailureKeepsTheOldBinding)
{
	Msg inv;
	received(inv, kInvite);
	Dialog dlg;
	ASSERT_EQ(0, sip_dialog_accept(dlg.out(), inv));
	ASSERT_EQ(0, sip_dialog_set_route_binding_from_msg(dlg, sip_, inv));
	struct sip_route_binding *old = sip_dialog_route_binding(dlg);
	ASSERT_NE(nullptr, old);

	// A message that came on no socket has no live flow.
	Msg stray;
	decode(stray, kInvite);
	stray.p->tp = SIP_TRANSP_UDP;
	EXPECT_EQ(RV_ENOTCONN, sip_dialog_set_route_binding_from_msg(dlg, sip_, stray));
	EXPECT_EQ(old, sip_dialog_route_binding(dlg));

	EXPECT_EQ(RV_EINVAL, sip_dialog_set_route_binding_from_msg(dlg, nullptr, inv));
	EXPECT_EQ(RV_EINVAL, sip_dialog_set_route_binding_from_msg(dlg, sip_, nullptr));
	EXPECT_EQ(old, sip_dialog_route_binding(dlg));
}

} // namespace
