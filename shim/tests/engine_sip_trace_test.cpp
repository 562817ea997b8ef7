/*
 * Checks how SIP messages and stack events become trace lines, diagnostic records and caller
 * identities, using literal texts and hand-filled structs with no engine running. A raw message
 * goes through parse_trace_message, and summary_lines prints the result. Route and DNS events
 * share a CallAttemptRing: an earlier event stores the call's ids under a request or query id and
 * later ones look them up, so their order matters. Caller identity has its own path, from
 * identity_headers through CallerIdentityCache to resolve_caller_identity.
 */
#include "sip_trace.h"

#include <base/dns.h>
#include <base/sip/sip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rovuzo::shim;

TEST(EngineSipTrace, FirstLine)
{
	// A status must have exactly three digits and not be 000, so 2000, 20 and 000 are refused, and
	// a refused line leaves the other fields at 0 or empty. The SIP version is matched without
	// regard to case, bare newlines are accepted, and extra blanks before the reason are skipped.
	struct Case {
		const char *msg;
		bool parsed, response;
		int status;
		const char *reason, *method, *uri;
	} cases[] = {
		{"SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n", true, true, 200, "OK", "", ""},
		{"sip/2.0 486  Busy Here\n\n", true, true, 486, "Busy Here", "", ""},
		{"SIP/2.0 2000 Odd\r\n\r\n", false, false, 0, "", "", ""},
		{"SIP/2.0 000 Zero\r\n\r\n", false, false, 0, "", "", ""},
		{"SIP/2.0 20 Short\r\n\r\n", false, false, 0, "", "", ""},
		{"INVITE sip:bob@example.com SIP/2.0\r\nVia: x\r\n\r\nv=0\r\n", true, false, 0, "", "INVITE",
			"sip:bob@example.com"},
		{"garbage\r\n\r\n", false, false, 0, "", "", ""},
	};
	for (const auto &c : cases) {
		TraceMessage m = parse_trace_message(c.msg);
		EXPECT_EQ(m.parsed, c.parsed) << c.msg;
		EXPECT_EQ(m.response, c.response) << c.msg;
		EXPECT_EQ(m.status, c.status) << c.msg;
		EXPECT_EQ(m.reason, c.reason) << c.msg;
		EXPECT_EQ(m.method, c.method) << c.msg;
		EXPECT_EQ(m.request_uri, c.uri) << c.msg;
	}
	TraceMessage m = parse_trace_message("INVITE sip:a SIP/2.0\r\nX: 1\r\n\r\nbody");
	EXPECT_EQ(m.scanned, "INVITE sip:a SIP/2.0\r\nX: 1\r\n\r\n");
	EXPECT_FALSE(m.truncated);
	// The headers alone are 9029 bytes and the whole message 18029, enough to hit both caps: one
	// on the part scanned for headers, the other on the part captured.
	std::string big = "INVITE sip:a SIP/2.0\r\nX: " + std::string(9000, 'a') + "\r\n\r\n" + std::string(9000, 'b');
	m = parse_trace_message(big);
	EXPECT_EQ(m.scanned.size(), size_t(kTraceScanMax));
	EXPECT_EQ(m.captured.size(), size_t(kTraceCaptureMax));
	EXPECT_TRUE(m.truncated);
}

TEST(EngineSipTrace, HeaderValuesAndEndInfo)
{
	const char *block = "BYE sip:a SIP/2.0\r\n"
			    "call-id:  abc@h \r\n"
			    "Call-Info: nope\r\n"
			    "Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\n"
			    "X-Asterisk-HangupCause: Normal Clearing\r\n"
			    "X-Asterisk-HangupCauseCode: 16\r\n\r\n";
	// The name must match whole but without regard to case: Call finds neither call-id nor
	// Call-Info. Blanks around the value are trimmed, and the last argument caps its length, so 3
	// leaves abc.
	EXPECT_EQ(header_value(block, "Call-ID", 95), std::optional<std::string>("abc@h"));
	EXPECT_EQ(header_value(block, "Call-ID", 3), std::optional<std::string>("abc"));
	EXPECT_EQ(header_value(block, "Call", 95), std::nullopt);
	EndInfo e = parse_end_info(block);
	EXPECT_EQ(e.cause, 16);
	EXPECT_EQ(e.text, std::optional<std::string>("Normal call clearing"));
	EXPECT_EQ(e.header, std::optional<std::string>("Q.850;cause=16;text=\"Normal call clearing\""));
	EXPECT_EQ(e.hangup_cause, std::optional<std::string>("Normal Clearing"));
	EXPECT_EQ(e.hangup_cause_code, 16);

	// The order of the parameters does not matter, and either kind of quote is removed. Unquoted
	// text ends at a comma and keeps its trailing blank. An empty cause gives -1, the value also
	// used when there is no Reason header.
	struct Case {
		const char *reason;
		int cause;
		std::optional<std::string> text;
	} cases[] = {
		{"SIP;text='Moved away';cause=200", 200, "Moved away"},
		{"Q.850;cause=;text=Busy,more", -1, "Busy"},
		{"Q.850; text=  plain ; cause=17", 17, "plain "},
	};
	for (const auto &c : cases) {
		EndInfo r = parse_end_info(std::string("BYE x SIP/2.0\r\nReason: ") + c.reason + "\r\n\r\n");
		EXPECT_EQ(r.cause, c.cause) << c.reason;
		EXPECT_EQ(r.text, c.text) << c.reason;
	}
	EndInfo none = parse_end_info("BYE x SIP/2.0\r\nX-Asterisk-HangupCauseCode: abc\r\n\r\n");
	EXPECT_EQ(none.cause, -1);
	EXPECT_EQ(none.text, std::nullopt);
	EXPECT_EQ(none.header, std::nullopt);
	EXPECT_EQ(none.hangup_cause_code, -1);
}

TEST(EngineSipTrace, SummaryLines)
{
	const std::string reg200 = "SIP/2.0 200 OK\r\n"
				   "Via: SIP/2.0/UDP 10.0.0.5:5060;received=198.51.100.7;rport=40123;branch=z9\r\n"
				   "Call-ID: r1\r\nCSeq: 2 REGISTER\r\nFrom: <sip:a@h>\r\nTo: <sip:a@h>\r\n"
				   "Contact: <sip:a@10.0.0.5:5060>;expires=3600\r\n"
				   "Contact: <sip:a@198.51.100.7:40123>;Expires=120\r\n"
				   "Expires: 300\r\n\r\n";
	EXPECT_EQ(summary_lines(parse_trace_message(reg200), false, 0, 4),
		"sip-summary RX 200 OK call-id=r1 cseq=2 REGISTER from=<sip:a@h> to=<sip:a@h>\n"
		"sip-reg RX 200 OK expires=300 min_expires=n/a require=n/a flow_timer=n/a contact_expires=120\n");
	// With received renamed there is no seen address to match, and the first Contact is not used
	// in its place.
	std::string no_via = reg200;
	no_via.replace(no_via.find("received="), 9, "recvd=");
	EXPECT_NE(
		summary_lines(parse_trace_message(no_via), false, 0, 4).find("contact_expires=n/a"), std::string::npos);
	EXPECT_EQ(summary_lines(parse_trace_message("INVITE sip:b@h SIP/2.0\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n"),
			  false, 2, 4),
		"sip-summary RX INVITE sip:b@h call-id=c cseq=1 INVITE from= to= calls=2/4\n");
	// An OPTIONS request and a 180 without a CSeq are left out of the summary altogether.
	EXPECT_EQ(summary_lines(parse_trace_message("OPTIONS sip:b@h SIP/2.0\r\n\r\n"), true, 0, 4), "");
	EXPECT_EQ(summary_lines(parse_trace_message("SIP/2.0 180 Ringing\r\n\r\n"), true, 0, 4), "");
}

TEST(EngineSipTrace, CallAttemptRing)
{
	CallAttemptRing ring;
	EXPECT_EQ(ring.record(1, 0, "", "", "c", 5), nullptr);
	ASSERT_NE(ring.record(1, 0, "op1", "", "cid", 5), nullptr);
	ring.record(2, 0, "op2", "u2", "CID", 5);
	ASSERT_NE(ring.by_call_id("cid"), nullptr);
	EXPECT_EQ(ring.by_call_id("cid")->operation_id, "op2"); // a later entry wins the tie
	// Both entries were touched at 5; raising the first to 9 makes it the newer, and touched_at
	// decides before position does.
	ring.by_request(1)->touched_at = 9;
	EXPECT_EQ(ring.by_call_id("cid")->operation_id, "op1");
	EXPECT_EQ(ring.by_request(0), nullptr);

	// kSize new entries fill the whole ring, so 1 and 2 are gone while 100, the first of the new
	// ones, is still there.
	for (uint64_t i = 0; i < CallAttemptRing::kSize; ++i)
		ring.record(100 + i, 0, "x", "", "", 10);
	EXPECT_EQ(ring.by_request(1), nullptr);
	EXPECT_EQ(ring.by_request(2), nullptr);
	EXPECT_NE(ring.by_request(100), nullptr);
	std::string long_op(100, 'o');
	EXPECT_EQ(ring.record(7, 0, long_op, "", "", 1)->operation_id.size(), 63u);
}

// Reusing an entry keeps its texts' blocks: a burst of calls must not leave
// the last calls' texts spread through the heap.
TEST(EngineSipTrace, CallAttemptRingReusesItsTextBlocks)
{
	CallAttemptRing ring;
	const std::string op(63, 'o'), uuid(63, 'u'), cid(127, 'c');
	std::vector<const char *> blocks;
	// The texts start at different lengths, from empty upward, yet their addresses must hold when
	// full-length texts arrive later. That works only if each string has room for its longest text
	// from the start, since a string that outgrows its capacity moves its data.
	for (uint64_t i = 0; i < CallAttemptRing::kSize; ++i) {
		CallAttemptContext *c = ring.record(1 + i, 0, op.substr(0, i % 64), uuid, cid.substr(0, i), 1);
		ASSERT_NE(c, nullptr);
		blocks.insert(blocks.end(), {c->operation_id.data(), c->call_uuid.data(), c->call_id.data()});
	}
	ring.set_outgoing(op, uuid);
	const char *outOp = ring.outgoing_operation().data(), *outUuid = ring.outgoing_uuid().data();
	ring.clear();
	// The ids repeat, so each round rewrites the entries of the one before, with a UUID of 0, 1
	// and then 2 characters.
	for (uint64_t round = 0; round < 3; ++round)
		for (uint64_t i = 0; i < CallAttemptRing::kSize; ++i) {
			CallAttemptContext *c = ring.record(1000 + i, 0, op, uuid.substr(0, round), cid, 2);
			ASSERT_NE(c, nullptr);
			ASSERT_EQ(c->operation_id.data(), blocks[3 * i]) << "entry " << i << " round " << round;
			ASSERT_EQ(c->call_uuid.data(), blocks[3 * i + 1]) << "entry " << i << " round " << round;
			ASSERT_EQ(c->call_id.data(), blocks[3 * i + 2]) << "entry " << i << " round " << round;
			EXPECT_EQ(c->call_id, cid);
		}
	ring.set_outgoing("o2", "u2");
	EXPECT_EQ(ring.outgoing_operation().data(), outOp);
	EXPECT_EQ(ring.outgoing_uuid().data(), outUuid);
	EXPECT_EQ(ring.outgoing_operation(), "o2");
}

TEST(EngineSipTrace, RouteAndDnsRecordsCarryTheCallAttempt)
{
	CallAttemptRing ring;
	engine_diagnostic_event rec;

	sip_route_event ev{};
	ev.size = sizeof ev;
	ev.version = 1;
	ev.kind = SIP_ROUTE_REQUEST_CREATED;
	ev.request_id = 41;
	ev.transport = 1;
	ev.scode = 503;
	ev.port = 5061;
	ev.binding_role = 7;
	ev.source = 2;
	ev.srv = 1;
	strcpy(ev.method, "INVITE");
	strcpy(ev.callid, "call-1");

	// Without a call being placed the INVITE has no context.
	ASSERT_TRUE(route_event_record(ring, &ev, 100, rec));
	EXPECT_EQ(rec.operation_id, nullptr);
	EXPECT_STREQ(rec.sip_call_id, "call-1");

	// From here to clear_outgoing a call is being placed, and an INVITE request created meanwhile
	// takes its ids. Request 42 is new to the ring; 41 was already reported without them.
	ring.set_outgoing("op-1", "uuid-1");
	ev.request_id = 42;
	ASSERT_TRUE(route_event_record(ring, &ev, 100, rec));
	EXPECT_STREQ(rec.operation_id, "op-1");
	EXPECT_STREQ(rec.call_uuid, "uuid-1");
	EXPECT_EQ(rec.size, 200u);
	EXPECT_EQ(rec.version, 1u);
	EXPECT_EQ(rec.source, 1);
	EXPECT_EQ(rec.kind, 0);
	EXPECT_EQ(rec.transport, 1);
	EXPECT_EQ(rec.status, 503u);
	EXPECT_EQ(rec.request_id, 42u);
	EXPECT_EQ(rec.port, 5061);
	EXPECT_STREQ(rec.method, "INVITE");
	EXPECT_EQ(rec.target, nullptr);
	EXPECT_EQ(rec.route_binding_role, -1);
	EXPECT_EQ(rec.route_source, 2);
	EXPECT_EQ(rec.srv_data_valid, 1);
	// The attempt must survive this in the ring: the next event finds it by request id 42, not
	// through the outgoing ids.
	ring.clear_outgoing();

	// The request's DNS query is tied to the attempt, and its DNS events too.
	ev.kind = SIP_ROUTE_DNS_STARTED;
	ev.query_id = 77;
	ASSERT_TRUE(route_event_record(ring, &ev, 101, rec));
	EXPECT_STREQ(rec.operation_id, "op-1");

	dnsc_query_event q{};
	q.size = sizeof q;
	q.version = 1;
	q.phase = DNSC_QUERY_COMPLETED;
	// No request id or Call-ID is set on the DNS event. Query id 77, noted from the route event
	// before, is the link to request 42 and so to op-1 and call-1.
	q.query_id = 77;
	q.err = 5;
	q.nans = 2;
	q.qtype = 33;
	strcpy(q.qname, "_sip._udp.example.com");
	ASSERT_TRUE(dns_event_record(ring, &q, 102, rec));
	EXPECT_EQ(rec.source, 2);
	EXPECT_EQ(rec.kind, 3);
	EXPECT_EQ(rec.failure_stage, 1);
	EXPECT_EQ(rec.error, 5);
	EXPECT_EQ(rec.result_count, 2u);
	EXPECT_EQ(rec.dns_record_type, 33);
	EXPECT_STREQ(rec.target, "_sip._udp.example.com");
	EXPECT_STREQ(rec.operation_id, "op-1");
	EXPECT_STREQ(rec.sip_call_id, "call-1");
	EXPECT_EQ(rec.route_binding_role, -1);

	// A query created while no call is being placed carries none.
	q.query_id = 78;
	q.phase = DNSC_QUERY_CREATED;
	ASSERT_TRUE(dns_event_record(ring, &q, 103, rec));
	EXPECT_EQ(rec.operation_id, nullptr);

	ev.version = 2;
	EXPECT_FALSE(route_event_record(ring, &ev, 1, rec));
	q.size = 100;
	EXPECT_FALSE(dns_event_record(ring, &q, 1, rec));
}

TEST(EngineCallerIdentity, Resolution)
{
	auto hdrs = [](const char *pai, const char *ppi, const char *rpid, const char *privacy) {
		IdentityHeaders h;
		h.call_id = "c";
		h.pai = pai;
		h.ppi = ppi;
		h.rpid = rpid;
		h.privacy = privacy;
		return std::optional<IdentityHeaders>(h);
	};
	struct Case {
		const char *label;
		const char *name, *uri;
		std::optional<IdentityHeaders> h;
		bool trusted;
		const char *want_name, *want_number;
		bool verified;
	} cases[] = {
		{"from only", "Alice", "sip:+15551234@h;user=phone", std::nullopt, true, "Alice", "+15551234", false},
		{"anonymous user beats asserted", "", "sip:Anonymous@h", hdrs("<tel:+1555>", "", "", ""), true,
			"Anonymous", "", false},
		{"anonymous domain", "Bob", "sip:x@anonymous.invalid", std::nullopt, true, "Anonymous", "", false},
		{"asserted display and tel number", "", "sip:1000@pbx",
			hdrs("\"Desk\" <tel:+4930123;ext=1>", "", "", ""), true, "Desk", "+4930123", true},
		{"privacy id token", "", "sip:1000@pbx", hdrs("\"Desk\" <tel:+4930123>", "", "", "user, ID"), true,
			"Anonymous", "", false},
		{"privacy parameter full", "", "sip:1000@pbx", hdrs("", "", "<sip:2000@pbx>;privacy=full", ""), true,
			"Anonymous", "", false},
		{"remote party id", "Keep", "sip:1000@pbx",
			hdrs("", "", "\"Other\" <sip:2000:pw@pbx>;party=calling", ""), true, "Keep", "2000", true},
		{"untrusted hop: asserted ignored", "", "sip:1000@pbx", hdrs("\"Bank\" <tel:+18005551212>", "", "", ""),
			false, "", "1000", false},
		{"preferred identity never used", "", "sip:1000@pbx", hdrs("", "\"Bank\" <tel:+18005551212>", "", ""),
			true, "", "1000", false},
		{"other scheme gives no number", "", "sip:1000@pbx", hdrs("<mailto:a@b>", "", "", ""), true, "", "",
			true},
	};
	// From supplies the fallback number and a name that is kept when present, as Keep shows. On a
	// trusted hop an asserted or remote-party number replaces 1000 and sets verified, unless
	// privacy or an anonymous From hides the caller. A mailto address gives an empty number
	// without falling back to 1000, yet still counts as verified.
	for (const auto &c : cases) {
		CallerIdentity id = resolve_caller_identity(c.name, c.uri, c.h, c.trusted);
		EXPECT_EQ(id.display_name, c.want_name) << c.label;
		EXPECT_EQ(id.number, c.want_number) << c.label;
		EXPECT_EQ(id.verified, c.verified) << c.label;
	}

	struct UriCase {
		const char *uri, *number;
	} uris[] = {{"sips:alice:secret@h", "alice"}, {"tel:+1-555;phone-context=x", "+1-555"},
		{"SIP:\"1234\"@h", "1234"}, {"http://x", ""}, {"sip:bob", "bob"}};
	// The host, a password, parameters and quotes are stripped, while the plus sign and dashes of
	// a tel number stay. The http scheme gives an empty text.
	for (const auto &c : uris)
		EXPECT_EQ(number_from_uri(c.uri), c.number) << c.uri;
}

TEST(EngineCallerIdentity, CacheExpiresAndWraps)
{
	CallerIdentityCache cache;
	auto h = identity_headers("INVITE x SIP/2.0\r\nP-Asserted-Identity: <tel:1>\r\n\r\n", "cid", 1000);
	ASSERT_TRUE(h);
	EXPECT_EQ(h->pai, "<tel:1>");
	EXPECT_EQ(identity_headers("INVITE x SIP/2.0\r\nFrom: a\r\n\r\n", "cid", 1000), std::nullopt);
	cache.store(*h);
	// Stored with time 1000, the entry is still good at 301000 and expired at 301001.
	EXPECT_TRUE(cache.take("cid", 1000 + 300000));
	EXPECT_FALSE(cache.take("cid", 1000 + 300001));
	EXPECT_FALSE(cache.take("cid", 1000)); // cleared by the expired lookup

	// One entry more than the cache holds: the last store overwrites c0, while c1 is kept. Looking
	// up c64 needs kSize to be at least 64.
	for (int i = 0; i < CallerIdentityCache::kSize + 1; ++i) {
		IdentityHeaders e = *h;
		e.call_id = "c" + std::to_string(i);
		cache.store(e);
	}
	EXPECT_FALSE(cache.take("c0", 1000));
	EXPECT_TRUE(cache.take("c1", 1000));
	EXPECT_TRUE(cache.take("c64", 1000));
}
