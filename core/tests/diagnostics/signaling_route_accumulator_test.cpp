#include <rovuzo/core/diagnostics/signaling_route_accumulator.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

// Route diagnostics as the engine wrote them to sip-diagnostics.jsonl for one
// outgoing INVITE, one JSON object per line.
std::vector<SipDiagnosticEvent> recorded(const std::string &jsonl)
{
	std::vector<SipDiagnosticEvent> events;
	std::istringstream in(jsonl);
	std::string line;
	while (std::getline(in, line))
		if (!line.empty())
			events.push_back(SipDiagnosticEvent::fromJson(Json::parse(line)));
	return events;
}

// Feeds every event; returns the summaries produced (at most one expected).
std::vector<SipSignalingRouteSummary> fold(
	SipSignalingRouteAccumulator &acc, const std::vector<SipDiagnosticEvent> &events)
{
	std::vector<SipSignalingRouteSummary> out;
	for (const auto &e : events)
		if (auto s = acc.consume(e))
			out.push_back(*s);
	return out;
}

// A route event; `set` fills in its details.
SipDiagnosticEvent event(std::string name, const std::function<void(SipDiagnosticEvent &)> &set = {})
{
	SipDiagnosticEvent e(1, WallTime{}, 0, SipDiagnosticSeverity::info, SipDiagnosticDetailLevel::operational,
		"sip.route", std::move(name), SipDiagnosticCorrelation::forCall({"OP-1", "CALL-1"}));
	e.requestMethod = "INVITE";
	if (set)
		set(e);
	return e;
}

const char *const kOp = "6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F";
const char *const kCall = "0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70";

// SRV lookup, one TLS candidate, a 407 challenge answered on the restored
// route, then 200.
const char *const kChallengedCall = R"(
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":1000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"dns.started","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","dnsQueryType":"SRV"}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":2000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"dns.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","dnsQueryType":"SRV","resultCount":2,"elapsedMilliseconds":41}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":3000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"candidate.selected","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls","candidateIndex":0,"candidateCount":2,"srvPriority":10,"srvWeight":60}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":4000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"connection.established","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","transport":"tls","connectElapsedMilliseconds":35,"tlsElapsedMilliseconds":82}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.transmitted","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls","inviteTransmitted":true}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:50Z","monotonicNanoseconds":6000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls","sipStatusCode":407}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:50Z","monotonicNanoseconds":7000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"auth.continuation_restored","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"invite"}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:50Z","monotonicNanoseconds":8000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"candidate.selected","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls","candidateCount":1}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:50Z","monotonicNanoseconds":9000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.transmitted","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls"}
{"schemaVersion":1,"timestamp":"2026-12-13T07:23:52Z","monotonicNanoseconds":10000,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sips:edge1.example.org:5061","transport":"tls","sipStatusCode":200}
)";

// A refused first candidate, a skipped one, a fallback to the third, and a
// 503 at the end; the connect failure's phase does not survive the completion.
const char *const kFallbackCall = R"(
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:00Z","monotonicNanoseconds":1,"severity":"info","detailLevel":"operational","category":"sip.route","name":"dns.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","dnsElapsedMilliseconds":12}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:00Z","monotonicNanoseconds":2,"severity":"info","detailLevel":"operational","category":"sip.route","name":"candidate.selected","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sip:10.0.0.1:5060","transport":"tcp","candidateCount":3}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":3,"severity":"warning","detailLevel":"operational","category":"sip.route","name":"connection.failed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","transport":"udp","elapsedMilliseconds":1000,"failurePhase":"connect","errorCode":61}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":4,"severity":"info","detailLevel":"operational","category":"sip.route","name":"candidate.skipped","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sip:10.0.0.2:5060"}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":5,"severity":"info","detailLevel":"operational","category":"sip.route","name":"fallback","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE"}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":6,"severity":"info","detailLevel":"operational","category":"sip.route","name":"candidate.selected","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","target":"sip:10.0.0.3:5060","transport":"tcp","candidateCount":2}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":7,"severity":"info","detailLevel":"operational","category":"sip.route","name":"connection.established","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","transport":"tcp","elapsedMilliseconds":20}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:01Z","monotonicNanoseconds":8,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.transmitted","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE"}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:02Z","monotonicNanoseconds":9,"severity":"warning","detailLevel":"operational","category":"sip.route","name":"request.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","sipStatusCode":503}
{"schemaVersion":1,"timestamp":"2026-12-13T08:00:03Z","monotonicNanoseconds":10,"severity":"info","detailLevel":"operational","category":"sip.route","name":"request.completed","operationId":"6F1C2B7E-3D4A-4F0E-9B8C-1A2B3C4D5E6F","callUUID":"0D9E8F7A-6B5C-4D3E-8F1A-2B3C4D5E6F70","requestMethod":"INVITE","sipStatusCode":200}
)";

TEST(SipSignalingRouteAccumulatorTest, RecordedChallengedCallContinuesAfter407)
{
	SipSignalingRouteAccumulator acc(kOp, kCall);
	const auto summaries = fold(acc, recorded(kChallengedCall));
	ASSERT_EQ(summaries.size(), 1u);
	EXPECT_TRUE(acc.isTerminal());
	const SipSignalingRouteSummary expected{kOp, kCall, "sips:edge1.example.org:5061", "tls", "auth-continuation",
		true, 2, 0, 0, 41, 35, 82, true, std::nullopt, std::nullopt, 200};
	EXPECT_EQ(summaries[0], expected);
}

TEST(SipSignalingRouteAccumulatorTest, RecordedFallbackCallEndsOnceWith503)
{
	SipSignalingRouteAccumulator acc(kOp, kCall);
	const auto summaries = fold(acc, recorded(kFallbackCall));
	ASSERT_EQ(summaries.size(), 1u);
	const SipSignalingRouteSummary expected{kOp, kCall, "sip:10.0.0.3:5060", "tcp", "srv-resolution", false, 3, 1,
		1, 12, 1000, std::nullopt, true, std::nullopt, std::nullopt, 503};
	EXPECT_EQ(summaries[0], expected);
}

TEST(SipSignalingRouteAccumulatorTest, ChallengeLeavesTheStoredStatusAlone)
{
	SipSignalingRouteAccumulator acc("op", "call");
	const auto failed = event("connection.failed", [](auto &e) {
		e.failurePhase = "tls";
		e.errorCode = 13;
		e.sipStatusCode = 480;
	});
	EXPECT_EQ(acc.consume(failed), std::nullopt);
	EXPECT_EQ(acc.consume(event("request.completed", [](auto &e) { e.sipStatusCode = 401; })), std::nullopt);
	EXPECT_FALSE(acc.isTerminal());
	const auto summary = acc.consume(event("request.completed", [](auto &e) { e.errorCode = 60; }));
	ASSERT_TRUE(summary);
	// Completion replaces all three, absent ones included.
	EXPECT_EQ(summary->failurePhase, std::nullopt);
	EXPECT_EQ(summary->errorCode, 60);
	EXPECT_EQ(summary->sipStatusCode, std::nullopt);
	EXPECT_EQ(summary->operationId, "op");
	EXPECT_EQ(summary->callUUID, "call");
	// Nothing after the summary counts, not even another completion.
	EXPECT_EQ(acc.consume(event("request.completed", [](auto &e) { e.sipStatusCode = 200; })), std::nullopt);
	EXPECT_EQ(acc.consume(event("fallback")), std::nullopt);
}

TEST(SipSignalingRouteAccumulatorTest, DerivedRouteSources)
{
	struct Case {
		std::vector<std::string> names;
		std::string routeSource;
		std::int64_t candidateCount;
	};
	const Case cases[] = {
		{{"binding.selected"}, "bound-flow", 1},
		{{"binding.selected", "candidate.selected"}, "bound-flow-then-srv", 1},
		{{"candidate.selected"}, "srv-resolution", 0},
		{{"candidate.selected", "binding.selected"}, "srv-then-bound-flow", 1},
		{{"auth.continuation_restored"}, "auth-continuation", 0},
		{{"auth.continuation_restored", "candidate.selected"}, "auth-continuation", 0},
		{{"binding.selected", "auth.continuation_restored", "candidate.selected"}, "auth-continuation", 1},
	};
	for (const auto &c : cases) {
		SipSignalingRouteAccumulator acc("op", "call");
		for (const auto &name : c.names)
			acc.consume(event(name));
		const auto summary = acc.consume(event("request.completed", [](auto &e) { e.sipStatusCode = 200; }));
		ASSERT_TRUE(summary);
		EXPECT_EQ(summary->routeSource, c.routeSource) << c.names.back();
		EXPECT_EQ(summary->candidateCount, c.candidateCount) << c.names.back();
	}
}

TEST(SipSignalingRouteAccumulatorTest, EventRouteSourceWinsAndEmptyDerivesNothing)
{
	SipSignalingRouteAccumulator acc("op", "call");
	acc.consume(event("binding.selected", [](auto &e) { e.routeSource = "cached-flow"; }));
	acc.consume(event("dns.completed", [](auto &e) { e.routeSource = "static"; }));
	// Present but empty: keeps the stored one and derives nothing.
	acc.consume(event("candidate.selected", [](auto &e) { e.routeSource = ""; }));
	const auto summary = acc.consume(event("request.completed", [](auto &e) { e.sipStatusCode = 486; }));
	ASSERT_TRUE(summary);
	EXPECT_EQ(summary->routeSource, "static");
	EXPECT_FALSE(summary->authenticationContinuationUsed);
}

TEST(SipSignalingRouteAccumulatorTest, TargetsTransportsAndDurations)
{
	SipSignalingRouteAccumulator acc("op", "call");
	// Only selection, transmission and completion events name the target.
	acc.consume(event("candidate.selected", [](auto &e) {
		e.transport = "udp";
		e.target = "sip:a.example";
	}));
	acc.consume(event("candidate.skipped", [](auto &e) {
		e.transport = "tcp";
		e.target = "sip:b.example";
	}));
	acc.consume(event("connection.established", [](auto &e) {
		e.transport = "tls";
		e.target = "sip:c.example";
	}));
	acc.consume(event("request.transmitted", [](auto &e) {
		e.transport = "";
		e.target = "";
	}));
	// The first duration counts, later ones only raise it; a first one without a
	// value leaves the field open.
	acc.consume(event("dns.completed"));
	acc.consume(event("dns.completed", [](auto &e) { e.elapsedMilliseconds = 40; }));
	acc.consume(event("dns.completed", [](auto &e) { e.elapsedMilliseconds = 25; }));
	acc.consume(event("connection.failed", [](auto &e) {
		e.elapsedMilliseconds = 10;
		e.connectElapsedMilliseconds = 30;
	}));
	acc.consume(event("connection.failed", [](auto &e) {
		e.elapsedMilliseconds = 50;
		e.tlsElapsedMilliseconds = 7;
	}));
	acc.consume(event("connection.established", [](auto &e) { e.tlsElapsedMilliseconds = 5; }));
	acc.consume(event("candidate.selected", [](auto &e) { e.candidateCount = 4; }));
	acc.consume(event("candidate.selected", [](auto &e) { e.candidateCount = 2; }));
	const auto summary = acc.consume(event("request.completed", [](auto &e) { e.sipStatusCode = 200; }));
	ASSERT_TRUE(summary);
	EXPECT_EQ(summary->selectedTarget, "sip:a.example");
	EXPECT_EQ(summary->transport, "tls");
	EXPECT_EQ(summary->dnsElapsedMilliseconds, 40);
	EXPECT_EQ(summary->connectElapsedMilliseconds, 50);
	EXPECT_EQ(summary->tlsElapsedMilliseconds, 7);
	EXPECT_EQ(summary->candidateCount, 4);
	EXPECT_TRUE(summary->inviteTransmitted);
}

} // namespace
} // namespace rovuzo
