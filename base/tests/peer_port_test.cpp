// Starting test peers on ports picked beforehand: a peer whose port another
// process took is started again on another port, and a peer that keeps
// losing its port is reported with every port tried.
#include "kamailio_peer.h"
#include "peer_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using testport::Outcome;

// The retry loop alone, with the peer's outcomes scripted per try.
TEST(StartOnFreePort, TriesAnotherPortOnlyWhileThePortIsTaken)
{
	const struct {
		const char *name;
		uint16_t first; // 0: picked
		std::vector<Outcome> outcomes;
		int tries;
		int attempts; // expected
		bool up;
		const char *error; // expected in the error, when not up
	} cases[] = {
		{"up on the first port", 40001, {Outcome::up}, 5, 1, true, ""},
		{"up on a picked port", 0, {Outcome::up}, 5, 1, true, ""},
		{"taken, then up", 40001, {Outcome::port_taken, Outcome::port_taken, Outcome::up}, 5, 3, true, ""},
		{"taken every time", 40001, {Outcome::port_taken}, 3, 3, false,
			"Kamailio could not bind a port: each was taken by another process (tried 40001, 40002, "
			"40003)"},
		{"another failure is not retried", 40001, {Outcome::failed}, 5, 1, false,
			"Kamailio did not start on port 40001 (see its log)"},
		{"one port only", 40001, {Outcome::port_taken}, 1, 1, false, "(tried 40001)"},
	};
	for (const auto &c : cases) {
		uint16_t next = 40001;
		testport::ScopedChooser chooser([&](uint16_t) { return c.first ? ++next : next++; });
		std::vector<uint16_t> tried;
		std::string error;
		const uint16_t port = testport::start_on_free_port(
			"Kamailio", c.first, 1,
			[&](uint16_t p) {
				tried.push_back(p);
				return c.outcomes[std::min(tried.size(), c.outcomes.size()) - 1];
			},
			error, c.tries);
		EXPECT_EQ(static_cast<int>(tried.size()), c.attempts) << c.name;
		if (c.up) {
			EXPECT_EQ(port, tried.back()) << c.name;
			EXPECT_EQ(error, "") << c.name;
		} else {
			EXPECT_EQ(port, 0) << c.name;
			EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
		}
		for (size_t i = 1; i < tried.size(); ++i)
			EXPECT_NE(tried[i], tried[i - 1]) << c.name << ": the same port twice";
	}
}

TEST(StartOnFreePort, NoPortLeftIsAnError)
{
	testport::ScopedChooser none([](uint16_t) { return uint16_t{0}; });
	std::string error;
	EXPECT_EQ(0, testport::start_on_free_port(
			     "SIPp", 0, 1, [](uint16_t) { return Outcome::up; }, error));
	EXPECT_EQ(error, "SIPp: no free port left to start on");
}

TEST(PeerLogs, PortInUseIsRecognised)
{
	EXPECT_TRUE(testport::says_port_in_use("ERROR: <core> [core/udp_server.c:392]: udp_init(): bind(6, 0x7f, 16) "
					       "on 127.0.0.1: Address already in use"));
	EXPECT_FALSE(testport::says_port_in_use("ERROR: bad config file (1 errors)"));
	EXPECT_EQ(testport::outcome(false, "bind: Address already in use"), Outcome::port_taken);
	EXPECT_EQ(testport::outcome(false, "parse error"), Outcome::failed);
	EXPECT_EQ(testport::outcome(true, "Address already in use"), Outcome::up);
}

// The socket of a port is told apart from another process's: a process
// this one started holds none of its sockets (they close on exec).
TEST(PeerSockets, BoundByNamesTheProcessThatHoldsThePort)
{
	testport::HeldPort held;
	ASSERT_TRUE(held.held());
	EXPECT_TRUE(testport::bound_by(getpid(), held.port()));
	EXPECT_TRUE(testport::bound_by(getpid(), held.port(), true));
	EXPECT_FALSE(testport::bound_by(getpid(), testport::free_port()));
	pid_t other = 0;
	char sleep[] = "/bin/sleep", seconds[] = "5";
	char *argv[] = {sleep, seconds, nullptr};
	ASSERT_EQ(0, posix_spawn(&other, argv[0], nullptr, nullptr, argv, environ));
	EXPECT_FALSE(testport::bound_by(other, held.port()));
	EXPECT_FALSE(testport::bound_by(other, held.port(), true));
	kill(other, SIGKILL);
	waitpid(other, nullptr, 0);
}

class KamailioPort : public PollLoop {};

// Kamailio is handed a port another process holds first: it starts on the
// next one and answers there.
TEST_F(KamailioPort, APeerWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	testport::HeldPort held;
	ASSERT_TRUE(held.held());
	testport::ScopedChooser chooser(held.first_then_free());
	kamailio::Peer kam([](uint16_t port) {
		return "listen=udp:127.0.0.1:" + std::to_string(port) +
		       "\nloadmodule \"sl.so\"\n"
		       "request_route {\n  sl_send_reply(\"200\", \"Here\");\n}\n";
	});
	ASSERT_TRUE(kam.ready()) << kam.error() << "\n" << kam.log();
	EXPECT_NE(kam.port(), held.port());
	EXPECT_EQ(testport::sip_answer(kam.port()), "SIP/2.0 200 Here") << kam.log();
}

} // namespace
