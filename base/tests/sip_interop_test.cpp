// Interop: SIPp clients over UDP and TCP, a python TLS client (the packaged
// SIPp is built without TLS) and a python3-websockets client over WS send
// requests to a stack on loopback. A listener answers
// MESSAGE; OPTIONS and CANCEL get the stack's default answers. The trace
// handler and route events see every message.
#include "free_port.h"
#include "sip_testutil.h"
#include "sipp_process.h"
#include "tls_testcerts.h"

#include <base/dns.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/tls.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs foreign SIP clients as child processes against a stack on loopback and checks both ends of
// the exchange. The child's exit status is the client's verdict, while expect_observed judges the
// stack's side from the MESSAGE counter and the recorder. Both are filled by handlers that run
// while the event loop turns, so the loop must keep running for as long as the child lives. A test
// adds a transport on port 0, reads back the port that was bound and hands it to the client.
extern char **environ;

using siptest::Recorder;
using siptest::run_until;

namespace {

const std::filesystem::path kDir = std::filesystem::path(ROVUZO_SOURCE_DIR) / "tests/interop/sipp";
// Goes to the clients as their call count and into the expected totals, so both sides change
// together.
constexpr int kCalls = 5;

// Tries each PATH entry in turn. An empty entry is skipped, so "/a::/b" looks in /a and /b but not
// in the current directory.
bool in_path(const char *prog)
{
	const char *path = std::getenv("PATH");
	std::string p = path ? path : "/usr/bin:/bin";
	size_t start = 0;
	// With a trailing colon, as in "/bin:", start reaches 5, the size of the string. That is still
	// a valid substr position; it yields an empty entry and the loop ends.
	while (start <= p.size()) {
		const size_t end = p.find(':', start);
		const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0)
			return true;
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return false;
}

class SipInterop : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		const auto files = testcerts::write_server(*dir_, "Interop CA", "127.0.0.1", "IP:127.0.0.1");
		ca_pem_ = files.ca;
		server_pem_ = files.server;
	}
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, tls_alloc(&tls_, TLS_METHOD_TLS, server_pem_.c_str(), nullptr));
		struct sa ns;
		ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
		ASSERT_EQ(0, sip_alloc(&sip_, dnsc_, 32, 32, 32, "rovuzo-interop", nullptr, &rec_));
		sip_set_trace_handler(sip_, Recorder::trace_h);
		sip_set_route_observer(sip_, Recorder::route_h, &rec_);
		ASSERT_EQ(0, sip_listen(&lsnr_, sip_, true, on_req, this));
	}
	void TearDown() override
	{
		// The listener goes before its stack. The loop then runs on briefly while the resolver and
		// the TLS context still exist, and base_close comes last.
		mem_deref(lsnr_);
		mem_deref(sip_);
		siptest::run_for(50);
		mem_deref(dnsc_);
		mem_deref(tls_);
		base_close();
	}

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipInterop *>(arg);
		// A non-zero result means another method; returning false leaves that request to the
		// stack.
		if (pl_strcmp(&msg->met, "MESSAGE"))
			return false;
		++t->messages_;
		EXPECT_EQ(0, sip_reply(t->sip_, msg, 200, "OK"));
		return true;
	}

	// Starts argv, runs the loop until it exits (60 s at most); its exit
	// status, or -1 when it had to be killed.
	int run_child(const std::vector<std::string> &args)
	{
		// These pointers lead into the strings of args, which the caller keeps alive during the
		// call. posix_spawn does not search PATH, so the first one must be a full path.
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);

		pid_t pid = 0;
		if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			return -1;

		int status = 0;
		bool done = false;
		run_until(
			[&] {
				// WNOHANG keeps the loop turning; a blocking wait would hang, as the child waits
				// for answers from this process. Once the child is reaped, done prevents a second
				// waitpid on its pid.
				if (!done && waitpid(pid, &status, WNOHANG) == pid)
					done = true;
				return done;
			},
			60000);
		if (!done) {
			kill(pid, SIGKILL);
			// Reaps the killed child so that no zombie is left.
			waitpid(pid, &status, 0);
			return -1;
		}
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	void expect_observed(enum sip_transp tp)
	{
		EXPECT_EQ(kCalls, messages_);

		size_t rx = 0, tx = 0;
		for (const auto &t : rec_.traces) {
			EXPECT_EQ(tp, t.tp);
			(t.sent ? tx : rx) += 1;
			if (t.sent) {
				EXPECT_EQ(0u, t.text.rfind("SIP/2.0 ", 0));
			}
		}
		// Each call is three requests and three responses, so 5 calls give 15 received and 15 sent
		// messages.
		EXPECT_EQ(3u * kCalls, rx);
		EXPECT_EQ(3u * kCalls, tx);

		for (const auto &ev : rec_.events) {
			EXPECT_EQ(616u, ev.size);
			EXPECT_EQ(1u, ev.version);
		}
		if (tp != SIP_TRANSP_WS) {
			EXPECT_EQ(3u * kCalls, rec_.count(SIP_ROUTE_REQUEST_TRANSMITTED));
		}
	}

	// Runs the SIPp client until it exits (60 s at most); its exit status,
	// or -1 when it did not start or had to be killed.
	int sipp(const char *tp, uint16_t port)
	{
		const std::string errors = dir_->path() + "/sipp-errors.log";
		sipp::Process client(
			{"/bin/sh", (kDir / "run.sh").string(), tp, std::to_string(port), (kDir / "uac.xml").string(),
				std::to_string(kCalls), "-trace_err", "-error_file", errors},
			dir_->path() + "/sipp.log");
		if (client.up())
			run_until([&] { return !client.running(); }, 60000);
		// By now the client has exited or used up its 60 s, so it gets no more time.
		const int status = client.wait_exit(0);
		std::fprintf(stderr, "%s%s", client.log().c_str(), read_text(errors).c_str());
		return status;
	}

	static std::string read_text(const std::string &path)
	{
		// A file that cannot be opened reads as an empty string, so a run without an error log
		// prints nothing extra.
		std::ifstream f(path);
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}

	static testcerts::TempDir *dir_;
	static std::string ca_pem_;
	static std::string server_pem_;

	struct tls *tls_ = nullptr;
	struct dnsc *dnsc_ = nullptr;
	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	int messages_ = 0;
	Recorder rec_;
};

testcerts::TempDir *SipInterop::dir_;
std::string SipInterop::ca_pem_;
std::string SipInterop::server_pem_;

TEST_F(SipInterop, SippOverUdpAndTcp)
{
	if (!in_path("sipp"))
		GTEST_SKIP() << "peer missing: sipp (package sip-tester) is not installed";

	struct Case {
		enum sip_transp tp;
		const char *sipp_tp;
	};
	const Case cases[] = {
		{SIP_TRANSP_UDP, "u1"},
		{SIP_TRANSP_TCP, "t1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(sip_transp_name(c.tp));
		struct sa local, laddr;
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		ASSERT_EQ(0, sip_transp_add(sip_, c.tp, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr, c.tp, nullptr));

		messages_ = 0;
		// Assigned in place, because the stack keeps the address of rec_.
		rec_ = Recorder();
		EXPECT_EQ(0, sipp(c.sipp_tp, sa_port(&laddr)));
		expect_observed(c.tp);

		// The next kind gets a stack with fresh transports.
		sip_transp_flush(sip_);
	}
}

TEST_F(SipInterop, TlsClientWithVerificationAndKeepalivePong)
{
	if (access("/usr/bin/python3", X_OK))
		GTEST_SKIP() << "peer missing: python3 is not installed";

	struct sa local, laddr;
	ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
	ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TLS, &local, tls_));
	ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr, SIP_TRANSP_TLS, nullptr));

	EXPECT_EQ(0, run_child({"/usr/bin/python3", (kDir / "tls_client.py").string(), std::to_string(sa_port(&laddr)),
			     ca_pem_, std::to_string(kCalls)}));
	expect_observed(SIP_TRANSP_TLS);
}

TEST_F(SipInterop, WebsocketClientOverWs)
{
	// The interpreter itself is asked whether the module loads; any status but 0 skips the test.
	if (access("/usr/bin/python3", X_OK) || run_child({"/usr/bin/python3", "-c", "import websockets"}) != 0)
		GTEST_SKIP() << "peer missing: python3-websockets is not installed";

	struct sa local, laddr;
	ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
	ASSERT_EQ(0, sip_transp_add_websock(sip_, SIP_TRANSP_WS, &local, true, nullptr, nullptr));
	ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr, SIP_TRANSP_WS, nullptr));

	char url[64];
	ASSERT_GT(base_snprintf(url, sizeof(url), "ws://%J/", &laddr), 0);
	EXPECT_EQ(0, run_child({"/usr/bin/python3", (kDir / "ws_client.py").string(), url, std::to_string(kCalls)}));
	expect_observed(SIP_TRANSP_WS);
}

} // namespace
