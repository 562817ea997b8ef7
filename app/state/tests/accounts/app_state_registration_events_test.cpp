// Registration and route events, presence and transport reports, audio backend
// availability and signalling-route summaries.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;

// Runs one TLS line, a, under engine id 7. The helpers build the engine's events and hand them to
// the state through the harness, and the tests then read what the state published, logged, emitted
// as diagnostics or sent to the engine.
class RegistrationEvents : public ::testing::Test {
protected:
	// The password is stored before the start, which reads it. Mapping id 7 comes after, so that
	// the events of the helpers find line a. The recorded calls are cleared at the end but the log
	// is not, so start-up's lines are still in it.
	RegistrationEvents()
	{
		h.passwords->items["a"] = "pw";
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\ntransport="
			"tls\n");
		h.mapAccount(7, "a");
		h.calls->clear();
	}
	// Leaves the failure's origin at its default. Tests whose outcome depends on who reported the
	// failure build the event themselves.
	void registration(int status, std::string reason)
	{
		h.deliver(sip_event::registration{7, status, std::move(reason)});
	}
	// Throws when line a has no registration state yet, so tests that expect none look with
	// contains instead.
	RegistrationState state() const { return h.state->registrationByAccountId.get().at("a"); }
	// Puts the waiting call straight into the state, without going through dialling. "OP" and
	// "UUID" are what the tests later look for in log lines and diagnostics to tie an outcome to
	// this call.
	void waitingCall()
	{
		AppState::PendingDialRequest dial;
		dial.target = "100";
		dial.accountId = "a";
		dial.context = SipCallOperationContext{"OP", "UUID"};
		h.state->pendingDial = std::move(dial);
	}
	void route(SipRegistrationRouteState s) { h.deliver(sip_event::registrationRoute{7, std::move(s), 1}); }
	StateHarness h;
};

TEST_F(RegistrationEvents, UnknownEngineAccountIsLoggedAndIgnored)
{
	// The engine has a mapping generation for id 9, but no line is mapped to it. Both events are
	// logged with their id, and the map of registrations stays empty.
	h.engine->setAccountMappingGeneration(9, 1);
	h.deliver(sip_event::registration{9, 200, "OK"});
	EXPECT_TRUE(h.log->has("Registration event ignored: unknown accId=9 200 OK"));
	EXPECT_TRUE(h.state->registrationByAccountId.get().empty());
	h.deliver(sip_event::registrationRoute{9, {}, 1});
	EXPECT_TRUE(h.log->has("Registration route event ignored: unknown accId=9"));
}

// No keyring at start and no password in config.ini: the server's refusal
// says that the password could not be read, not that it is wrong. A line
// whose password came from config.ini, and a refusal that is not for the
// credentials, keep their usual words.
TEST(RegistrationWithoutAKeyring, TheServersRefusalSaysThePasswordCouldNotBeRead)
{
	// The harness is built here and not by the fixture, because the keyring has to be unreadable
	// before the start and the fixture's constructor has already started with a stored password.
	StateHarness h;
	h.passwords->unreadable = "Secret Service unavailable: no session bus";
	h.start("[accounts]\norder=a,b\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
		"[account.b]\ndomain=b.example\nusername=bob\npassword=typed\n");
	h.mapAccount(7, "a");
	h.mapAccount(8, "b");
	EXPECT_TRUE(h.log->has("Could not read the password of line \"a\" from the keyring: Secret Service "
			       "unavailable: no session bus"));
	EXPECT_FALSE(h.log->hasPrefix("Could not read the password of line \"b\""));
	// The origin is set to the server's response, since these texts are about what the server
	// refused and not about a local failure.
	const auto refused = [&](int accId, int status, const char *reason) {
		sip_event::registration e{accId, status, reason};
		e.origin = SipFailureOrigin::serverResponse;
		h.deliver(e);
	};
	// Neither line has a label in its configuration, and the texts call both of them "Account".
	// The reason in brackets is the keyring's own error, passed on unchanged.
	const std::string words = "Rovuzo could not read the password of Account from the keyring (Secret Service "
				  "unavailable: no session bus)";
	// Both statuses are SIP's requests for credentials, 401 from a server and 407 from a proxy, so
	// both must lead to the keyring text.
	for (int status : {401, 407}) {
		refused(7, status, "Unauthorized");
		EXPECT_EQ(h.state->registrationStatus.get(), words) << status;
	}
	refused(8, 401, "Unauthorized");
	// Line a is the selected one, so the text of line b is read from its own registration state
	// and not from the header.
	EXPECT_EQ(h.state->registrationByAccountId.get().at("b").plainFailureText,
		std::optional<std::string>("Wrong user name or password for Account"));
	refused(7, 403, "Forbidden");
	EXPECT_EQ(h.state->registrationStatus.get(), "a.example refused Account. Check the user name and password.");
	// The password of line b came from the configuration as plain text; it must not turn up in any
	// log line, whatever the refusals above caused to be written.
	for (const auto &line : h.log->lines)
		EXPECT_EQ(line.find("typed"), std::string::npos) << line;
}

TEST_F(RegistrationEvents, KeepsTheLastSuccessTime)
{
	// A failure before the first success creates a state for the line but leaves the success time
	// empty, rather than setting it to the time of the failure.
	registration(503, "Service Unavailable");
	EXPECT_EQ(state().lastOKAt, std::nullopt);
	registration(200, "OK");
	const WallTime firstOK = *state().lastOKAt;
	// With the first success at T, the failure at T + 5 s keeps T while the status changes to 503,
	// and the success at T + 10 s moves the time to T + 10 s.
	h.clock->advance(std::chrono::seconds(5));
	registration(503, "Service Unavailable");
	EXPECT_EQ(state().lastOKAt, firstOK);
	EXPECT_EQ(state().statusCode, 503);
	h.clock->advance(std::chrono::seconds(5));
	registration(200, "OK");
	EXPECT_EQ(state().lastOKAt, firstOK + std::chrono::seconds(10));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registered");
	EXPECT_TRUE(h.state->registrationOK.get());
	EXPECT_TRUE(h.called("contacts.clearPresenceStates registration-ok"));
	EXPECT_TRUE(h.log->has("Registration accId=7 (a): 200 OK"));
}

// A route probe that takes the active flow's place confirms the binding
// with a route snapshot alone: a registered snapshot of a new registration
// generation moves "Last OK"; the rest of the registration state stays.
TEST_F(RegistrationEvents, ARouteConfirmationMovesTheLastSuccessTime)
{
	// Generations 1 and 2 arrive before any registration event. They are usable and registered,
	// yet no registration state appears, because a snapshot may only update a state that an event
	// has created.
	SipRegistrationRouteState s;
	s.registered = true;
	s.usable = true;
	s.registrationGeneration = 1;
	route(s);
	s.registrationGeneration = 2;
	route(s);
	EXPECT_FALSE(h.state->registrationByAccountId.get().contains("a")) << "no state is made up";

	registration(200, "OK");
	const WallTime firstOK = *state().lastOKAt;
	// The rows build on each other, as each generation is judged against the ones seen before.
	// Generation 2 was already delivered above, 3 is new but not registered, and 4 and 5 are both
	// new and registered. In another order the same rows would give other results.
	const struct {
		const char *what;
		std::uint64_t generation;
		bool registered;
		const char *transition;
		bool confirmed;
	} cases[] = {
		{"same generation", 2, true, "route-revalidation-scheduled", false},
		{"new generation, not registered", 3, false, "registration-validity-expired", false},
		{"revalidation took over", 4, true, "route-revalidated-owner-committed", true},
		{"manual recovery took over", 5, true, "manual-route-validated-owner-committed", true},
	};
	WallTime expected = firstOK;
	for (const auto &c : cases) {
		// The step makes a wrongly moved time visible. The success time is still the first one
		// after two rows, then 180 s later after the third and 240 s later after the fourth.
		h.clock->advance(std::chrono::seconds(60));
		s.registrationGeneration = c.generation;
		s.registered = c.registered;
		s.transition = c.transition;
		route(s);
		if (c.confirmed)
			expected = h.clock->wallNow();
		EXPECT_EQ(state().lastOKAt, expected) << c.what;
		// The update time and the status belong to the server's last registration answer, so a
		// route snapshot must not move them even when it moves the success time.
		EXPECT_EQ(state().updatedAt, firstOK) << c.what;
		EXPECT_EQ(state().statusCode, 200) << c.what;
	}
}

TEST_F(RegistrationEvents, GraceWindowIgnoresFailuresUntilASuccess)
{
	// The deadline lies 10 s ahead and the clock stands still in this test, so the window cannot
	// run out. It is the 200 that removes the deadline, after which the same 403 that was dropped
	// before is stored.
	h.state->registrationFailureQuarantineUntil = h.clock->monotonicNow() + std::chrono::seconds(10);
	registration(403, "Forbidden");
	EXPECT_TRUE(h.log->has("Registration event ignored during SIP restart grace accId=7 (a): 403 Forbidden"));
	EXPECT_FALSE(h.state->registrationByAccountId.get().contains("a"));
	// Progress passes during the window; what it holds back is failures.
	registration(100, "Trying");
	EXPECT_EQ(state().statusCode, 100);
	registration(200, "OK");
	EXPECT_EQ(h.state->registrationFailureQuarantineUntil, std::nullopt);
	registration(403, "Forbidden");
	EXPECT_EQ(state().statusCode, 403);
}

TEST_F(RegistrationEvents, FinalAnswersSettleTheAttempt)
{
	bool timedOut = false;
	// The attempt is planted by hand, with its pending line, its flag and a timer of 5 s, so the
	// test does not depend on how an attempt is started.
	h.state->registrationPendingAccountIds = {"a"};
	h.state->isRegistrationInFlight = true;
	h.state->registrationTimeoutWorkItem = h.main->postAfter(std::chrono::seconds(5), [&] { timedOut = true; });
	// A provisional status settles nothing. The 401 that follows is final, and a failure settles
	// the attempt as well as a success would.
	registration(100, "Trying");
	EXPECT_TRUE(h.state->isRegistrationInFlight);
	registration(401, "Unauthorized");
	EXPECT_FALSE(h.state->isRegistrationInFlight);
	// At 6 s the planted timer would have run, so the untouched flag shows that the final answer
	// cancelled it.
	h.main->advance(std::chrono::seconds(6));
	EXPECT_FALSE(timedOut);
}

TEST_F(RegistrationEvents, FailureTextsForTheLine)
{
	registration(500, "Destination address required");
	ASSERT_TRUE(state().plainFailureText);
	EXPECT_THAT(*state().plainFailureText, HasSubstr("a.example"));
	// Status 0 did not come from a SIP response, so on this TLS line the words "Permission denied"
	// are read as a refused certificate even though the event names no origin.
	registration(0, "Permission denied");
	EXPECT_TRUE(state().certificateRefused);
	EXPECT_TRUE(h.log->has("Registration refused the server's TLS certificate accId=7 (a)"));
}

// A failure with its own words is what the header shows, also while the
// engine's route says a retry is scheduled; a success clears it.
TEST_F(RegistrationEvents, HeaderSaysWhyTheLineIsNotRegistered)
{
	// With no registration failure known yet, the header has just the route to go by and shows its
	// scheduled retry. This snapshot stays in place while the two failures below replace the text.
	SipRegistrationRouteState retry;
	retry.retryScheduled = true;
	route(retry);
	EXPECT_EQ(h.state->registrationStatus.get(), "Registration retry scheduled");
	sip_event::registration e{7, 401, "Unauthorized"};
	e.origin = SipFailureOrigin::serverResponse;
	h.deliver(e);
	EXPECT_EQ(h.state->registrationStatus.get(), "Wrong user name or password for Account");
	EXPECT_FALSE(h.state->registrationOK.get());
	// The assignment replaces the whole event and puts the origin back to its default, so it has
	// to be set again. As a local error the 500 is put down to no answer from the server, and the
	// log keeps the engine's raw words.
	e = {7, 500, "Connection timed out [60]"};
	e.origin = SipFailureOrigin::localError;
	h.deliver(e);
	EXPECT_EQ(h.state->registrationStatus.get(), "No answer from a.example over TLS");
	EXPECT_TRUE(h.log->has("Registration accId=7 (a): 500 Connection timed out [60]"));
	SipRegistrationRouteState ok;
	ok.registered = ok.usable = true;
	// The healthy route replaces the snapshot with the scheduled retry, and the 200 then removes
	// the failure text, so neither is left to show in the header.
	route(ok);
	registration(200, "OK");
	EXPECT_EQ(h.state->registrationStatus.get(), "Registered");
}

TEST_F(RegistrationEvents, OnlyALocalFailureCountsAsACertificateRefusal)
{
	// The engine reports a refused TLS handshake as status 500 with its own
	// error text; a server may send the same words as its reason phrase.
	struct Case {
		int status;
		SipFailureOrigin origin;
		bool refused;
	};
	// The words are the same in each row, so status and origin decide. A refusal is a 500 that is
	// known to be local, or a status 0 of unknown origin. The second row comes right after a
	// refusal on the same line and so also shows that the flag is taken back.
	for (const auto &c : std::vector<Case>{{500, SipFailureOrigin::localError, true},
		     {500, SipFailureOrigin::serverResponse, false}, {403, SipFailureOrigin::serverResponse, false},
		     {500, SipFailureOrigin::unknown, false}, {0, SipFailureOrigin::unknown, true}}) {
		SCOPED_TRACE(std::to_string(c.status) + " origin " + std::to_string(static_cast<int>(c.origin)));
		sip_event::registration e{7, c.status, "Permission denied"};
		e.origin = c.origin;
		h.deliver(e);
		EXPECT_EQ(state().certificateRefused, c.refused);
		// Compares two truth values: the header must show the refusal text when the flag is set,
		// and must show something else when it is not.
		EXPECT_EQ(h.state->registrationStatus.get() == TLSCertificateRefusal::statusText, c.refused);
	}
}

// The fingerprint of a refused server certificate stays on the line through
// the retry's progress reports, and goes with a success or another failure.
TEST_F(RegistrationEvents, KeepsTheCertificateTheServerPresented)
{
	// Builds 32 hex pairs joined by colons, 95 characters in all, which is how a SHA-256
	// fingerprint is commonly written.
	std::string presented = "5A";
	for (int i = 1; i < 32; ++i)
		presented += ":5A";
	// Sends the same refusal each time, so that the differences below come from what happens
	// between the calls or from the line's transport.
	auto refused = [&] {
		sip_event::registration e{7, 500, "Permission denied"};
		e.origin = SipFailureOrigin::localError;
		e.presentedCertificateFingerprint = presented;
		h.deliver(e);
	};
	refused();
	EXPECT_TRUE(state().certificateRefused);
	EXPECT_EQ(state().presentedCertificateFingerprint, presented);
	registration(100, "Registering");
	EXPECT_EQ(state().presentedCertificateFingerprint, presented) << "a retry in progress";
	registration(200, "OK");
	EXPECT_EQ(state().presentedCertificateFingerprint, std::nullopt);
	// The success has cleared the fingerprint, so it is set again first; otherwise the 503 would
	// have nothing to remove and the check would pass by itself.
	refused();
	registration(503, "Service Unavailable");
	EXPECT_EQ(state().presentedCertificateFingerprint, std::nullopt);

	// A line that does not use TLS shows none, whatever the engine says.
	auto lines = h.state->accounts.get();
	lines[0].transport = SipTransport::udp;
	h.state->accounts.set(lines);
	refused();
	EXPECT_EQ(state().presentedCertificateFingerprint, std::nullopt);
}

// One registration result and what it must do to a waiting call. The expected texts are beginnings
// of log lines, and an empty list means that the call is neither placed nor failed.
struct WaitingCallCase {
	const char *name;
	int status;
	const char *reason;
	bool online;
	bool usableRoute;
	std::vector<std::string> expected; // stack calls about the waiting call
	// An empty text, not a null pointer, means that there is no further line to look for; the test
	// reads the first character.
	const char *logPrefix;
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const WaitingCallCase &c)
{
	return os << c.name;
}

class RegistrationWaitingCall : public RegistrationEvents, public ::testing::WithParamInterface<WaitingCallCase> {};

TEST_P(RegistrationWaitingCall, DecidesTheWaitingCall)
{
	const auto &c = GetParam();
	// Some cases, such as the provisional one, emit a debug event, which passes only with detailed
	// logging on. Without it the check at the end would find nothing to look at.
	h.diagnostics->setDetailedLoggingEnabled(true);
	waitingCall();
	// Network and route are set before the result arrives, because the decision about the waiting
	// call is taken while that event is handled.
	h.state->networkIsOnline.set(c.online);
	if (c.usableRoute)
		h.registered("a");
	registration(c.status, c.reason);
	// Keeps just the two outcomes that end the waiting. Comparing the number of lines first also
	// catches a call that is placed or failed twice, or one that should have been left alone.
	std::vector<std::string> got;
	for (const auto &line : h.log->lines)
		if (line.starts_with("Placing pending call") || line.starts_with("Pending call failed before INVITE"))
			got.push_back(line);
	ASSERT_EQ(got.size(), c.expected.size()) << c.name;
	for (std::size_t i = 0; i < got.size(); ++i)
		EXPECT_THAT(got[i], ::testing::StartsWith(c.expected[i])) << c.name;
	if (*c.logPrefix) {
		EXPECT_TRUE(h.log->hasPrefix(c.logPrefix)) << c.name;
	}
	// Even a case that leaves the call waiting emits a diagnostic event, and the last one must
	// carry the operation id of the call.
	ASSERT_FALSE(h.emitted.empty()) << c.name;
	EXPECT_EQ(h.emitted.back().operationId, "OP");
}

// Status 0 is decided by its reason: "Unregistered" may be a passing step, while "not configured"
// cannot get better. Of the real statuses, 408 is recoverable and keeps the call waiting, and 404
// ends it. A usable route outweighs the result, so the 503 still places the call.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationWaitingCall,
	::testing::Values(WaitingCallCase{"unregister keeps waiting", 0, "Unregistered", true, false, {},
				  "Pending call preserved across unregister transition operationId=OP accountId=a"},
		WaitingCallCase{"not configured fails", 0, "Account not configured", true, false,
			{"Pending call failed before INVITE operationId=OP callUUID=UUID accountId=a "
			 "registration=Account not configured"},
			""},
		WaitingCallCase{"timeout keeps waiting", 408, "Request Timeout", true, false, {},
			"Pending call waiting while native registration recovery continues operationId=OP accountId=a "
			"registration=408"},
		WaitingCallCase{"not found fails", 404, "Not Found", true, false,
			{"Pending call failed before INVITE operationId=OP callUUID=UUID accountId=a registration=404 "
			 "Not Found"},
			""},
		WaitingCallCase{"provisional does nothing", 180, "Ringing", true, false, {}, ""},
		WaitingCallCase{"offline decides nothing", 404, "Not Found", false, false, {}, ""},
		WaitingCallCase{"usable route places the call", 503, "Busy", true, true,
			{"Placing pending call (active-route-preserved) operationId=OP"}, ""},
		WaitingCallCase{"success places the call", 200, "OK", true, false,
			{"Placing pending call (post-registration) operationId=OP"}, ""}),
	[](const auto &info) {
		// GoogleTest accepts just letters, digits and underscores in these names, so "not found
		// fails" becomes "not_found_fails".
		std::string n = info.param.name;
		for (auto &ch : n)
			if (ch == ' ')
				ch = '_';
		return n;
	});

TEST_F(RegistrationEvents, WaitingCallDiagnostics)
{
	waitingCall();
	h.diagnostics->setDetailedLoggingEnabled(true); // debug events pass only then
	// The token ties the diagnostics to this registration attempt: its text must come back as the
	// attempt id of the success event.
	h.state->pendingDialRegistrationToken = Uuid::random();
	registration(100, "Trying");
	registration(200, "OK");
	// An assertion rather than an expectation, because with fewer than two events the unsigned
	// size() - 2 below would wrap round and index far outside the list.
	ASSERT_GE(h.emitted.size(), 2u);
	const auto &progress = h.emitted[h.emitted.size() - 2];
	const auto &done = h.emitted.back();
	EXPECT_EQ(progress.name, "registration.progress_for_call");
	EXPECT_EQ(progress.severity(), SipDiagnosticSeverity::debug);
	EXPECT_EQ(done.name, "registration.succeeded_for_call");
	EXPECT_EQ(done.severity(), SipDiagnosticSeverity::info);
	EXPECT_EQ(done.registrationAttemptId, h.state->pendingDialRegistrationToken->string());
	EXPECT_EQ(done.sipStatusCode, 200);
	EXPECT_EQ(done.failurePhase, std::nullopt);
}

// The rows mark the edges of the rule. 430 and 500 are recoverable without being named by a
// reason, and 404 is not. With status 0 the reason decides, and it is matched without regard to
// case and anywhere in the text, as "line NOT CONFIGURED" shows.
TEST_F(RegistrationEvents, RecoverableFailures)
{
	for (auto [status, reason, expected] :
		{std::tuple{200, "", false}, std::tuple{401, "", true}, std::tuple{430, "", true},
			std::tuple{404, "", false}, std::tuple{500, "", true}, std::tuple{0, "timeout", true},
			std::tuple{0, "Unregistered", false}, std::tuple{0, "line NOT CONFIGURED", false}})
		EXPECT_EQ(AppState::isRecoverableRegistrationFailure(status, reason), expected)
			<< status << " " << reason;
}

TEST_F(RegistrationEvents, RouteSnapshotsAreLoggedOnlyWhenMaterial)
{
	SipRegistrationRouteState s;
	s.registered = s.usable = true;
	s.accountMappingGeneration = 1;
	// The countdown goes from 10000 to 4000 without a log line, as time passing does that by
	// itself. Going back to 10000 is logged as a growth of 6000, so the comparison is with the
	// snapshot just before; against the last logged one, also 10000, there would be no difference.
	s.revalidateInMilliseconds = 10000;
	s.transition = "snapshot";
	route(s);
	EXPECT_EQ(h.log->count("Registration route accountId=a state=active"), 1);
	route(s);
	EXPECT_EQ(h.log->count("Registration route accountId=a"), 1) << "identical";
	s.revalidateInMilliseconds = 4000;
	route(s);
	EXPECT_EQ(h.log->count("Registration route accountId=a"), 1) << "countdown only shrank";
	s.revalidateInMilliseconds = 10000;
	route(s);
	EXPECT_EQ(h.log->count("Registration route accountId=a"), 2) << "grew by 6000 ms";
	s.transition = "manual-refresh-requested";
	route(s);
	EXPECT_EQ(h.log->count("Registration route accountId=a"), 3) << "a new transition";
	// The map holds the newest snapshot whether or not it was logged, so readers of the state do
	// not depend on what the log left out.
	EXPECT_EQ(h.state->registrationRouteByAccountId.get().at("a"), s) << "always stored";
	EXPECT_EQ(h.engine->commandCount("refreshAccountRegistrationRoute"), 0u) << "a healthy route needs no recovery";
	EXPECT_EQ(h.emitted.back().name, "registration.route.active");
	EXPECT_EQ(h.emitted.back().category, "registration.route");
}

TEST_F(RegistrationEvents, RouteLogLineSpellsAbsentValuesAsDashes)
{
	// Just the pending flag and the generation are set, so the remaining fields show how absent
	// values are written. The mapping generation is a dash although the helper puts a 1 in the
	// event: the line prints the field of the snapshot itself.
	SipRegistrationRouteState s;
	s.pending = true;
	s.registrationGeneration = 4;
	route(s);
	EXPECT_TRUE(
		h.log->has("Registration route accountId=a state=pending generation=4 target=- mapping_generation=- "
			   "binding_generation=- binding_role=- priority=- best=- accepted_expires=- connection=- "
			   "valid_for_ms=- recovery_failures=- retry_in_ms=- transition=-"));
	EXPECT_EQ(h.emitted.back().severity(), SipDiagnosticSeverity::notice);
}

TEST_F(RegistrationEvents, RouteOfAnAccountBeingReplacedWaitsAtTheGate)
{
	// The gate is begun with 5 and the snapshot carries 4. It is dropped before it is stored, so
	// the route of the account being replaced cannot pass for that of its successor.
	h.state->accountRouteCommitGate.begin("a", 5);
	SipRegistrationRouteState old;
	old.accountMappingGeneration = 4;
	route(old);
	EXPECT_TRUE(h.log->has(
		"Registration route event ignored across account replacement accountId=a mappingGeneration=4"));
	EXPECT_FALSE(h.state->registrationRouteByAccountId.get().contains("a"));
}

TEST_F(RegistrationEvents, UsableRoutePlacesTheWaitingCall)
{
	// No registration event is delivered here: a registered and usable route is enough by itself
	// to place the call, and the engine gets exactly one makeCall.
	waitingCall();
	SipRegistrationRouteState s;
	s.registered = s.usable = true;
	route(s);
	EXPECT_TRUE(h.log->hasPrefix("Placing pending call (registration-route-usable) operationId=OP"));
	EXPECT_EQ(h.engine->commandCount("makeCall"), 1u);
}

// ---- presence and transport

class PresenceAndTransport : public RegistrationEvents {};

TEST_F(PresenceAndTransport, PresenceReportsReachTheirContact)
{
	// The key holds the engine id, the target and the event name in lower case. The reports below
	// reach it in different spellings: spaces around the target are trimmed, a blank event name
	// stands for "presence", and "Presence" is matched without regard to case.
	h.state->presence.presenceContactIdByKey[{7, "sip:bob@b", "presence"}] = "bob";
	h.deliver(sip_event::presenceState{7, "  sip:bob@b ", "  ", ContactPresenceState::busy});
	h.deliver(sip_event::presenceFailure{
		7, "sip:bob@b", "Presence", {SipPresenceSubscriptionFailure::forbidden, 403}});
	EXPECT_THAT(h.contacts->presenceUpdates, ElementsAre("bob busy notify", "bob unknown subscription-forbidden"));

	h.deliver(sip_event::presenceState{7, "sip:eve@b", "Presence", ContactPresenceState::available});
	EXPECT_TRUE(h.log->has(
		"Presence notify ignored (no mapping) accId=7 event=presence target=sip:eve@b state=available"));
	// The number of lines is taken first because a report with a blank target must leave no trace
	// at all. The failure after it also has no target but is logged, so the two kinds of report
	// differ here.
	const auto lines = h.log->lines.size();
	h.deliver(sip_event::presenceState{7, "  ", "presence", ContactPresenceState::available});
	EXPECT_EQ(h.log->lines.size(), lines) << "no target, no line";
	h.deliver(sip_event::presenceFailure{7, "", "", {SipPresenceSubscriptionFailure::timedOut, std::nullopt}});
	EXPECT_TRUE(h.log->has("Presence failure ignored (no mapping) accId=7 event= failure=timedOut"));
}

TEST_F(PresenceAndTransport, TransportListKeepsEightyThenTrimsToSixty)
{
	// Eighty events are still kept whole. The 81st brings the cut to the newest 60, which are 22
	// to 81, since 81 - 60 + 1 = 22. Cutting below the limit means the list is trimmed once in 21
	// further events and not at each one.
	for (int i = 1; i <= 80; ++i)
		h.deliver(sip_event::transportState{i, 0, "t" + std::to_string(i)});
	EXPECT_EQ(h.state->recentTransportEvents.get().size(), 80u);
	h.deliver(sip_event::transportState{81, 0, "t81"});
	const auto list = h.state->recentTransportEvents.get();
	ASSERT_EQ(list.size(), 60u);
	EXPECT_EQ(list.front().state, 22);
	EXPECT_EQ(list.back().info, "t81");
}

// ---- audio backend

TEST_F(RegistrationEvents, BackendAvailabilityShowsAndWithdrawsItsOwnError)
{
	// An unavailable backend shows in two places that end differently: the passing status is gone
	// after 8 s, while the profile error stays until a report says that the backend is active.
	AudioBackendAvailability down;
	down.status = AudioBackendAvailabilityStatus::unavailable;
	down.issue = AudioBackendIssue::selectedRoute;
	h.deliver(sip_event::audioBackendAvailability{down});
	EXPECT_THAT(h.state->profileError.get().value_or(""), HasSubstr("The selected audio route is unavailable."));
	EXPECT_EQ(h.state->transientCallStatus.get(), "Selected audio route unavailable");
	EXPECT_TRUE(h.log->has("Audio backend availability configured=unknown active=unknown status=unavailable "
			       "issue=selectedRoute route_lifecycle=absent route_failure=absent error_code=none"));
	h.main->advance(std::chrono::seconds(8));
	EXPECT_EQ(h.state->transientCallStatus.get(), std::nullopt);

	AudioBackendAvailability up;
	up.status = AudioBackendAvailabilityStatus::active;
	h.deliver(sip_event::audioBackendAvailability{up});
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);

	down.issue = AudioBackendIssue::initialization;
	h.deliver(sip_event::audioBackendAvailability{down});
	EXPECT_THAT(h.state->profileError.get().value_or(""), HasSubstr("Configured audio engine is unavailable."));
	// Another part has replaced the message by now. The active report may withdraw just the text
	// that the backend put there itself, so this one stays, but the remembered backend message is
	// forgotten all the same.
	h.state->profileError.set("Something else");
	h.deliver(sip_event::audioBackendAvailability{up});
	EXPECT_EQ(h.state->profileError.get(), "Something else");
	EXPECT_EQ(h.state->audioBackendAvailabilityErrorMessage, std::nullopt);
}

TEST_F(RegistrationEvents, AudioEventsReachTheirHandlers)
{
	h.deliver(sip_event::audioQualitySnapshot{std::make_shared<AudioQualitySourceSnapshot>()});
	h.deliver(sip_event::audioToneDelivery{std::make_shared<AudioToneDeliveryEvent>()});
	EXPECT_TRUE(h.called("audio.qualitySnapshot"));
	EXPECT_EQ(h.sounds->tones.size(), 1u);
	// This is a copy of the list, not a reference to it; compared with itself, the list would look
	// unchanged whatever the log event did.
	const auto before = *h.calls;
	h.deliver(sip_event::log{"engine says hi"});
	EXPECT_EQ(*h.calls, before);
}

// ---- signalling route

TEST_F(RegistrationEvents, SignalingRouteWithoutACallIsJournaled)
{
	// There is no call to take the other party from, so the record gets it from this pending
	// target. The summary names no account either, and the record is filed under line a.
	h.state->pendingOutgoingDisplayTarget = "sip:bob@b";
	SipSignalingRouteSummary s;
	s.operationId = "OP";
	s.callUUID = "UUID";
	s.candidateCount = 2;
	// The error code is stored as text in the record's value, 61 as "61". Fields that are not set
	// here appear in the log line as unknown, 0, false or none, so the line keeps the same keys.
	s.errorCode = 61;
	h.deliver(sip_event::signalingRoute{s});
	const auto records = h.journal->ofKind(CallJournalEventKind::signalingRoute);
	ASSERT_EQ(records.size(), 1u);
	const auto &r = records[0];
	EXPECT_EQ(r.callId, std::nullopt);
	EXPECT_EQ(r.accountId, "a");
	EXPECT_EQ(r.remoteURI, "sip:bob@b");
	EXPECT_EQ(r.action, "signaling-route");
	EXPECT_EQ(r.value, "61");
	EXPECT_EQ(r.operationId(), "OP");
	EXPECT_TRUE(h.log->has("Signaling route operationId=OP callUUID=UUID target=unknown transport=unknown "
			       "source=unknown candidates=2 skipped=0 fallbacks=0 authContinuation=false "
			       "inviteTransmitted=false failurePhase=none"));
}

} // namespace
} // namespace rovuzo
