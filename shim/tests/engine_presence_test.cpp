// Presence and dialog subscriptions: NOTIFY bodies to coarse states, the
// retry policy, and subscriptions against a SIPp notifier (PIDF and
// dialog-info bodies, a wrong content type, an unknown package, a refused
// SUBSCRIBE), unsubscribing and account removal.
#include "engine_harness.h"
#include "presence.h"
#include "test_host.h"

#include <base/errnum.h>
#include <base/pl.h>
#include <base/sipevent.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace engine_test;
using namespace rovuzo::shim;

namespace {

// The table fixes which hint wins when a body holds several. In PIDF an activity overrides the
// basic status, so open with on-the-phone is busy, and away outranks busy, so open with both is
// unavailable. In dialog-info a confirmed dialog outranks an early one, and a body with no live
// dialog means available. A PIDF body without a basic status counts as unavailable. Tag and value
// matching must tolerate "<basic >OPEN".
TEST(PresenceBody, PidfAndDialogInfoGiveCoarseStates)
{
	const struct {
		bool dialog;
		const char *body;
		PresenceState want;
	} cases[] = {
		{false, "<tuple><status><basic>open</basic></status></tuple>", kPresenceAvailable},
		{false, "<status><basic >OPEN</basic ></status>", kPresenceAvailable},
		{false, "<status><basic>closed</basic></status>", kPresenceUnavailable},
		{false, "<presence/>", kPresenceUnavailable},
		{false, "<basic>open</basic><rpid:activities><rpid:on-the-phone/></rpid:activities>", kPresenceBusy},
		{false, "<basic>open</basic><rpid:busy />", kPresenceBusy},
		{false, "<basic>open</basic><rpid:away/><rpid:busy/>", kPresenceUnavailable},
		{true, "<dialog id=\"1\" direction=\"recipient\"><state>confirmed</state></dialog>", kPresenceBusy},
		{true, "<dialog id=\"1\" state=\"busy\"/>", kPresenceBusy},
		{true, "<dialog id=\"1\"><state>early</state></dialog>", kPresenceRinging},
		{true, "<dialog id=\"1\" state=\"early\"></dialog>", kPresenceRinging},
		{true, "<dialog id=\"1\" state=\"proceeding\"></dialog>", kPresenceRinging},
		{true,
			"<dialog id=\"1\"><state>terminated</state></dialog><dialog id=\"2\"><state>terminated</state>"
			"</dialog>",
			kPresenceAvailable},
		{true, "<dialog-info version=\"0\" state=\"full\"/>", kPresenceAvailable},
		{true, "<dialog><state>early</state></dialog><dialog><state>confirmed</state></dialog>", kPresenceBusy},
	};
	for (const auto &c : cases) {
		size_t len = strlen(c.body);
		EXPECT_EQ(c.dialog ? dialog_info_state(c.body, len) : pidf_state(c.body, len), c.want) << c.body;
	}
}

// The argument is the number of failed starts so far: 0 gives 30 s, 1 gives 5 minutes, 2 gives an
// hour, and from 3 on the delay stays at a day.
TEST(PresenceRetry, FailedStartsBackOffToADay)
{
	const uint64_t want[] = {30000, 300000, 3600000, 86400000, 86400000, 86400000};
	for (uint32_t n = 0; n < 6; ++n)
		EXPECT_EQ(presence_retry_delay_ms(n), want[n]) << n;
}

// Checks how an ended subscription maps to a failure kind, a retry decision and a delay. A final
// status of 403 or 407 gives kind 2 and 415 or 489 kind 1, both without a retry. Time-outs give
// kind 3, and other ends kind 0. Failed requests take their delay from the back-off steps, while a
// NOTIFY that ends the subscription has fixed delays by reason.
TEST(PresenceRetry, EndsAreClassifiedAndScheduled)
{
	auto substate = [](int32_t reason, const char *retry_after) {
		sipevent_substate ss{};
		ss.state = SIPEVENT_TERMINATED;
		ss.reason = reason;
		pl_set_str(&ss.retry_after, retry_after);
		return ss;
	};
	// These objects must outlive the table below, which stores their addresses.
	const sipevent_substate rejected = substate(SIPEVENT_REJECTED, "");
	const sipevent_substate noresource = substate(SIPEVENT_NORESOURCE, "");
	const sipevent_substate deactivated = substate(SIPEVENT_DEACTIVATED, "");
	const sipevent_substate timeout = substate(SIPEVENT_TIMEOUT, "");
	const sipevent_substate giveup_long = substate(SIPEVENT_GIVEUP, "900");
	const sipevent_substate giveup_short = substate(SIPEVENT_GIVEUP, "60");
	const struct {
		const char *what;
		int err;
		uint16_t status;
		const sipevent_substate *ss;
		int32_t kind;
		bool retry;
		uint64_t delay;
		// The count is passed in and may be raised by the call. With 1 going in, 408, a time-out
		// and 500 wait 300000 ms, the back-off step for 1, and leave 2. Ends given by a
		// subscription state leave the count at 1. For giveup the longer of retry-after and 300000
		// ms applies: 900 s gives 900000, 60 s gives 300000.
		uint32_t count_after; // from 1
	} cases[] = {
		{"403", 0, 403, nullptr, 2, false, 0, 1},
		{"407", 0, 407, nullptr, 2, false, 0, 1},
		{"489", 0, 489, nullptr, 1, false, 0, 1},
		{"415", 0, 415, nullptr, 1, false, 0, 1},
		{"408", 0, 408, nullptr, 3, true, 300000, 2},
		{"time-out", RV_ETIMEDOUT, 0, nullptr, 3, true, 300000, 2},
		{"500", 0, 500, nullptr, 0, true, 300000, 2},
		{"rejected", 0, 0, &rejected, 0, true, 3600000, 1},
		{"noresource", 0, 0, &noresource, 0, true, 3600000, 1},
		{"deactivated", 0, 0, &deactivated, 0, true, 5000, 1},
		{"timeout reason", 0, 0, &timeout, 3, true, 5000, 1},
		{"giveup retry-after 900", 0, 0, &giveup_long, 0, true, 900000, 1},
		{"giveup retry-after 60", 0, 0, &giveup_short, 0, true, 300000, 1},
	};
	for (const auto &c : cases) {
		// Set afresh for each case, since the call may change it and the expected delays assume 1.
		uint32_t count = 1;
		PresenceClose r = presence_classify_close(c.err, c.status, c.ss, count);
		EXPECT_EQ(r.kind, c.kind) << c.what;
		EXPECT_EQ(r.retry, c.retry) << c.what;
		// Without a retry the delay has no meaning, so it is compared only when one is due.
		if (c.retry) {
			EXPECT_EQ(r.delay_ms, c.delay) << c.what;
		}
		EXPECT_EQ(count, c.count_after) << c.what;
	}
}

// One record serves both callbacks, so a single list keeps states and failures in the order they
// were reported. A state leaves kind and status at 0; a failure has state -1 and no text.
struct PresenceSeen {
	int32_t acc;
	uint64_t gen;
	std::string uri, package;
	int32_t state; // -1 for a failure
	std::string text;
	int32_t kind, status;
};

// The callbacks are plain functions without a user pointer, so what they see has to go to globals.
// The mutex guards g_seen, because the engine may report while a test is polling.
std::mutex g_mu;
std::vector<PresenceSeen> g_seen;

void on_state(int32_t acc, uint64_t gen, const char *uri, const char *pkg, int32_t state, const char *text)
{
	std::lock_guard<std::mutex> l(g_mu);
	// The record holds std::string members, so it stays valid after the callback's pointers are
	// gone.
	g_seen.push_back({acc, gen, str(uri), str(pkg), state, str(text), 0, 0});
}

void on_failure(int32_t acc, uint64_t gen, const char *uri, const char *pkg, int32_t kind, int32_t status)
{
	std::lock_guard<std::mutex> l(g_mu);
	g_seen.push_back({acc, gen, str(uri), str(pkg), -1, "", kind, status});
}

// Returns a copy, so callers can index and iterate without the lock while further reports arrive.
// Each call is a new snapshot; tests that compare several records keep one in a local variable.
std::vector<PresenceSeen> seen()
{
	std::lock_guard<std::mutex> l(g_mu);
	return g_seen;
}

std::string seen_text()
{
	std::string out;
	// Goes through seen() and must not hold g_mu itself: the mutex is not recursive, and locking
	// it twice would deadlock.
	for (auto &s : seen())
		out += s.package + " state=" + std::to_string(s.state) + " " + s.text +
		       " kind=" + std::to_string(s.kind) + " status=" + std::to_string(s.status) + "\n";
	return out;
}

// Starts a fresh engine for each test with both presence callbacks installed. The usual path is
// add_account(), notifier() for a peer, a subscription to the peer's port, then waiting on seen()
// until the expected number of records is there.
class EnginePresence : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		{
			// g_seen outlives a test, and the tests wait for a number of records and read them by
			// index, so leftovers would satisfy a wait too early.
			std::lock_guard<std::mutex> l(g_mu);
			g_seen.clear();
		}
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		test_host = std::make_unique<TestHost>();
		// A fatal failure here skips the test body, but TearDown still runs, so engine_stop() is
		// also reached when no engine was started.
		ASSERT_FALSE(test_host->failed()) << "test host: " << test_host->error();
		sip_port = free_sip_port();
		host = test_host->host();
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		// The callbacks are part of the start configuration and so have to be set before
		// start_engine().
		c.on_presence_state = on_state;
		c.on_presence_failure = on_failure;
		ASSERT_EQ(start_engine(c), 0);
		engine_set_sip_capture_enabled(1);
	}
	void TearDown() override
	{
		// The engine stops before the environment reader is taken away, so the stub stays in place
		// for as long as the engine runs.
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}

	int32_t add_account()
	{
		// The domain is the engine's own SIP port and the registration interval is zero, so tests
		// using this account run without a registrar.
		std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		engine_account_config acc{};
		// Only borrows the string's buffer, so line has to live until the registration call
		// returns.
		acc.address = line.c_str();
		// EXPECT lets the function go on after a failure, and the caller then normally gets -1 as
		// the id.
		int32_t id = -1;
		EXPECT_EQ(engine_register_account(&acc, &id), 0) << Recorder::get().all_logs();
		return id;
	}

	// SIPp on a port of its own (port()).
	std::unique_ptr<sipp::Process> notifier(const char *file, const std::vector<std::string> &keys)
	{
		// With -m 1 SIPp ends after one call, which lets tests wait for its exit. The 15 s limit
		// with -timeout_error turns a stalled scenario into a failing exit code instead of a hang.
		std::vector<std::string> args = {"/usr/bin/sipp", "-sf", scenario(file), "-i", "127.0.0.1", "-m", "1",
			"-timeout", "15s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
			dir.path() + "/sipp_err.log"};
		args.insert(args.end(), keys.begin(), keys.end());
		auto p = std::make_unique<sipp::Process>(args, dir.path() + "/sipp.log");
		EXPECT_TRUE(p->up()) << p->error();
		return p;
	}

	// Status of the engine's answer to the NOTIFY, 0 while none was sent.
	int notify_answer()
	{
		// Direction 1 is a sent message, and a nonzero status marks it as a response rather than a
		// request. The first match wins, so a test with several peers must clear the recorder
		// between them or it would read an earlier answer.
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		for (auto &t : Recorder::get().traces)
			if (t.direction == 1 && t.status && t.message.find("CSeq: 1 NOTIFY") != std::string::npos)
				return t.status;
		return 0;
	}

	std::string diag()
	{
		return seen_text() + Recorder::get().all_logs() + "\nsipp:\n" + read_file(dir.path() + "/sipp.log") +
		       read_file(dir.path() + "/sipp_err.log");
	}

	TempDir dir;
	std::unique_ptr<TestHost> test_host; // where the engine and its peers run
	uint16_t sip_port = 0;
	std::string host;
};

TEST_F(EnginePresence, ArgumentsAndUnknownSubscriptions)
{
	int32_t acc = add_account();
	EXPECT_EQ(engine_presence_subscribe(acc, nullptr, "presence", 0), RV_EINVAL);
	EXPECT_EQ(engine_presence_subscribe(acc, "", "presence", 0), RV_EINVAL);
	EXPECT_EQ(engine_presence_unsubscribe(acc, nullptr, nullptr), RV_EINVAL);
	// No package is given and the account has no subscriptions yet, so the valid URI is simply not
	// found.
	EXPECT_EQ(engine_presence_unsubscribe(acc, "sip:bob@127.0.0.1", nullptr), RV_ENOENT);
	// An unknown account fails to start and waits for its retry.
	EXPECT_EQ(engine_presence_subscribe(77, "sip:bob@127.0.0.1", nullptr, 0), RV_ENOENT);
	// The failed subscribe above still left an entry. It was made with a null package and is found
	// as "PRESENCE", so null stands for presence and package names compare without regard to case.
	EXPECT_EQ(engine_presence_unsubscribe(77, "sip:bob@127.0.0.1", "PRESENCE"), 0);
	EXPECT_EQ(engine_presence_unsubscribe_all(), 0);
	EXPECT_TRUE(seen().empty()) << diag(); // no generation: nothing is reported
}

TEST_F(EnginePresence, NotifiesBecomeStatesOrFailures)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	// Each row gives the NOTIFY the peer sends, the engine's SIP answer and the record expected.
	// In the last row these differ on purpose: the unknown package is answered with 489 but
	// reported as kind 1 with status 415, just like the wrong content type.
	const struct {
		const char *package;
		const char *ctype;
		const char *body;
		int answer;
		int32_t state; // -1: a failure
		const char *text;
		int32_t kind, status;
	} cases[] = {
		{"presence", "application/pidf+xml",
			"<presence><tuple id='a'><status><basic>open</basic></status></tuple><rpid:activities>"
			"<rpid:on-the-phone/></rpid:activities></presence>",
			200, 4, "busy", 0, 0},
		{"dialog", "application/dialog-info+xml", "<dialog-info><dialog id='1' state=\"early\"/></dialog-info>",
			200, 3, "ringing", 0, 0},
		{"dialog", "application/dialog-info+xml",
			"<dialog-info><dialog id='1'><state>terminated</state></dialog></dialog-info>", 200, 2,
			"available", 0, 0},
		{"presence", "text/plain", "open", 415, -1, "", 1, 415},
		{"message-summary", "application/simple-message-summary", "Messages-Waiting: yes", 489, -1, "", 1, 415},
	};
	int32_t acc = add_account();
	// Read once, as the account is not modified in the loop and every case must report this same
	// generation.
	uint64_t gen = engine_account_mapping_generation(acc);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.package) + " " + c.ctype);
		// Both stores are emptied for each case: notify_answer() takes the first match, and the
		// wait below counts records from zero.
		Recorder::get().clear();
		{
			std::lock_guard<std::mutex> l(g_mu);
			g_seen.clear();
		}
		auto peer = notifier("uas_notify.xml",
			{"-key", "event", c.package, "-key", "ctype", c.ctype, "-key", "body", c.body});
		const uint16_t port = peer->port();
		std::string uri = "sip:bob@127.0.0.1:" + std::to_string(port);
		ASSERT_EQ(engine_presence_subscribe(acc, uri.c_str(), c.package, 300), 0) << diag();
		// Two records are due: "subscribed" with state 0 from the subscribe itself, then the
		// outcome of the NOTIFY.
		ASSERT_TRUE(wait_until([&] { return seen().size() >= 2; }, 10000)) << diag();
		auto s = seen();
		EXPECT_EQ(s[0].state, 0);
		EXPECT_EQ(s[0].text, "subscribed");
		EXPECT_EQ(s[1].acc, acc);
		EXPECT_EQ(s[1].gen, gen);
		EXPECT_EQ(s[1].uri, uri);
		EXPECT_EQ(s[1].package, c.package);
		EXPECT_EQ(s[1].state, c.state) << diag();
		EXPECT_EQ(s[1].text, c.text);
		EXPECT_EQ(s[1].kind, c.kind);
		EXPECT_EQ(s[1].status, c.status);
		// The record can be seen before the engine's answer has been traced, so the answer is
		// awaited separately.
		EXPECT_TRUE(wait_until([&] { return notify_answer() != 0; }, 5000));
		EXPECT_EQ(notify_answer(), c.answer);
		EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
		EXPECT_EQ(engine_presence_unsubscribe(acc, uri.c_str(), c.package), 0);
		// Read without waiting: the record must be there when the unsubscribe call returns. The
		// repeated call then finds nothing, also after a case that ended in a failure.
		EXPECT_EQ(seen().back().text, "unsubscribed");
		EXPECT_EQ(engine_presence_unsubscribe(acc, uri.c_str(), c.package), RV_ENOENT);
	}
}

// A 403 to the SUBSCRIBE arrives as the second record, after "subscribed", with kind 2, the kind
// for which the classification asks for no retry. The null package is reported as "presence".
TEST_F(EnginePresence, ARefusedSubscriptionIsReportedAndNotRetried)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	auto peer = notifier("uas_subscribe_reject.xml", {});
	const uint16_t port = peer->port();
	int32_t acc = add_account();
	std::string uri = "sip:bob@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(engine_presence_subscribe(acc, uri.c_str(), nullptr, 0), 0);
	ASSERT_TRUE(wait_until([&] { return seen().size() >= 2; }, 10000)) << diag();
	auto s = seen();
	EXPECT_EQ(s[1].state, -1);
	EXPECT_EQ(s[1].package, "presence");
	EXPECT_EQ(s[1].kind, 2);
	EXPECT_EQ(s[1].status, 403);
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
	// Idle, but still known: unsubscribing finds it.
	EXPECT_EQ(engine_presence_unsubscribe(acc, uri.c_str(), "presence"), 0);
}

// Deleting an account must report each of its subscriptions once, before the call returns, and
// forget them. The last record still carries the generation the account had.
TEST_F(EnginePresence, DeletingTheAccountEndsItsSubscriptions)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	auto peer = notifier("uas_notify.xml", {"-key", "event", "presence", "-key", "ctype", "application/pidf+xml",
						       "-key", "body", "<basic>closed</basic>"});
	const uint16_t port = peer->port();
	int32_t acc = add_account();
	uint64_t gen = engine_account_mapping_generation(acc);
	std::string uri = "sip:bob@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(engine_presence_subscribe(acc, uri.c_str(), "presence", 0), 0);
	ASSERT_TRUE(wait_until([&] { return seen().size() >= 2; }, 10000)) << diag();
	EXPECT_EQ(seen()[1].state, 1);
	EXPECT_EQ(engine_delete_account(acc), 0);
	auto s = seen();
	// Exactly three: "subscribed", the closed state from the NOTIFY, and the removal.
	ASSERT_EQ(s.size(), 3u) << diag();
	EXPECT_EQ(s[2].text, "account-removed");
	EXPECT_EQ(s[2].gen, gen);
	EXPECT_EQ(engine_presence_unsubscribe(acc, uri.c_str(), "presence"), RV_ENOENT);
}

} // namespace

namespace {

// A committed modification restarts the account's subscriptions through its
// new user agent: they report "account-rebound" with the new generation, and
// nothing is reported under the old one afterwards.
TEST_F(EnginePresence, ACommittedModificationRebindsWithTheNewGeneration)
{
	if (!sipp_installed() || !Registrar::installed())
		GTEST_SKIP() << "peer missing: sipp or kamailio";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	// Declared before the registrar so that the directory is destroyed after it.
	TempDir kdir;
	Registrar k(kdir, free_udp_port());
	ASSERT_TRUE(k.ready()) << k.log();
	std::string reg = "127.0.0.1:" + std::to_string(k.port());
	std::string line = "<sip:alice@" + reg + ">;regint=60";
	engine_account_config acc{};
	acc.address = line.c_str();
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0);
	uint64_t old_gen = engine_account_mapping_generation(id);

	auto peer =
		notifier("uas_notify.xml", {"-key", "event", "dialog", "-key", "ctype", "application/dialog-info+xml",
						   "-key", "body", "<dialog-info/>"});
	const uint16_t port = peer->port();
	std::string uri = "sip:bob@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(engine_presence_subscribe(id, uri.c_str(), "dialog", 0), 0);
	ASSERT_TRUE(wait_until([&] { return seen().size() >= 2; }, 10000)) << diag();
	EXPECT_EQ(seen()[1].state, 2);
	// The peer handles one call and is gone before the modification, so it cannot send a second
	// NOTIFY that would add to the record count checked below.
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();

	std::string modified = "<sip:alice@" + reg + ">;regint=120";
	engine_account_config m{};
	m.address = modified.c_str();
	ASSERT_EQ(engine_modify_account(id, &m), 0);
	auto &r = Recorder::get();
	// A return of 0 from the modify call only means it was accepted; the outcome and the new
	// generation come later through the recorder.
	ASSERT_TRUE(r.wait([&] { return !r.mods.empty(); })) << diag() << k.log();
	uint64_t new_gen;
	{
		std::lock_guard<std::mutex> l(r.mu);
		ASSERT_EQ(r.mods.front().result, 0);
		new_gen = r.mods.front().gen;
	}
	ASSERT_NE(new_gen, old_gen);
	auto s = seen();
	ASSERT_EQ(s.size(), 3u) << diag();
	EXPECT_EQ(s[2].text, "account-rebound");
	EXPECT_EQ(s[2].gen, new_gen);
	EXPECT_EQ(s[2].package, "dialog");
	// The entry made as "dialog" survives the rebind and is found under another case.
	EXPECT_EQ(engine_presence_unsubscribe(id, uri.c_str(), "DIALOG"), 0);
	s = seen();
	EXPECT_EQ(s.back().text, "unsubscribed");
	// Records 0 and 1 were reported before the modification and carry the old generation, so the
	// check starts at 2.
	for (size_t i = 2; i < s.size(); ++i)
		EXPECT_EQ(s[i].gen, new_gen) << s[i].text;
}

} // namespace
