// SIP over WebSocket between two stacks: the server accepts only the "sip"
// subprotocol, the client opens, queues and reuses its connection, replies
// go back on the websocket, and closing a stack with websocket connections
// ends through the websocket shutdown.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"
#include "tls_testcerts.h"

#include <base/dns.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/tcp.h>
#include <base/tls.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using siptest::Recorder;
using siptest::run_until;

namespace {

// Both stacks share the one DNS client, and their listeners get the fixture as argument. Requests
// reaching the server collect in reqs_, status codes reaching the client in codes_. The callbacks
// run from the event loop, so a test sends first and then waits in run_until for these vectors to
// grow.
class SipWs : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		struct sa ns;
		ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));

		struct sa local;
		// Port 0 lets the system pick a free port, so the port actually bound has to be read back
		// with sip_transp_laddr before send can use saddr_ as its destination.
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		ASSERT_EQ(0, sip_alloc(&server_, dnsc_, 16, 16, 16, "server", exit_h, &server_exits_));
		ASSERT_EQ(0, sip_transp_add_websock(server_, SIP_TRANSP_WS, &local, true, nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_laddr(server_, &saddr_, SIP_TRANSP_WS, nullptr));
		ASSERT_NE(0, sa_port(&saddr_));
		ASSERT_EQ(0, sip_listen(&slsnr_, server_, true, on_req, this));

		ASSERT_EQ(0, sip_alloc(&client_, dnsc_, 16, 16, 16, "client", nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_add_websock(client_, SIP_TRANSP_WS, &local, false, nullptr, nullptr));
		ASSERT_EQ(0, sip_listen(&clsnr_, client_, false, on_resp, this));
		sip_set_route_observer(client_, Recorder::route_h, &rec_);
	}
	void TearDown() override
	{
		// The messages go first because on_req took a reference for each entry. The DNS client
		// goes last, after the stacks that were given it and after the loop has run for the
		// closing handshakes.
		for (auto *m : reqs_)
			mem_deref(m);
		mem_deref(slsnr_);
		mem_deref(clsnr_);
		mem_deref(client_);
		mem_deref(server_);
		// Open websockets close with a handshake; let it finish.
		siptest::run_for(100);
		mem_deref(dnsc_);
		base_close();
	}

	static void exit_h(void *arg) { ++*static_cast<int *>(arg); }

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipWs *>(arg);
		// The reference keeps the message alive after the callback returns, so a test can inspect
		// it later. Each entry of reqs_ therefore owns one reference, and code that empties the
		// vector must release them first.
		t->reqs_.push_back(static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		// With false the request counts as not handled by this listener, and the stack then
		// answers it with 501 by itself.
		return t->handle_;
	}
	static bool on_resp(const struct sip_msg *msg, void *arg)
	{
		static_cast<SipWs *>(arg)->codes_.push_back(msg->scode);
		return true;
	}

	// A return of 0 means only that the message was taken for sending, which includes queueing it
	// on a connection that is still opening. Arrival shows up in reqs_. The local buffer reference
	// is dropped whether or not the send worked.
	int send(const std::string &method)
	{
		struct mbuf *mb = siptest::to_mbuf(siptest::request(method, "127.0.0.1", 5060, "WS"));
		const int err = siptest::transp_send(
			nullptr, client_, {.tp = SIP_TRANSP_WS, .dst = &saddr_, .mb = mb, .reqid = 1});
		mem_deref(mb);
		return err;
	}

	struct dnsc *dnsc_ = nullptr;
	struct sip *server_ = nullptr, *client_ = nullptr;
	struct sip_listener *slsnr_ = nullptr, *clsnr_ = nullptr;
	struct sa saddr_;
	std::vector<struct sip_msg *> reqs_;
	std::vector<uint16_t> codes_;
	bool handle_ = true;
	int server_exits_ = 0;
	Recorder rec_;
};

TEST_F(SipWs, ClientQueuesUntilOpenThenReusesAndRepliesReturn)
{
	// No run_until stands between this send and the next one, so the websocket handshake cannot
	// finish in between and INFO has to wait in the queue.
	ASSERT_EQ(0, send("MESSAGE"));
	const uint64_t id = sip_last_connection_id(client_);
	EXPECT_NE(0u, id);
	ASSERT_EQ(0, send("INFO")); // queued behind the first
	ASSERT_TRUE(run_until([&] { return reqs_.size() == 2; }));
	EXPECT_EQ(SIP_TRANSP_WS, reqs_[0]->tp);
	EXPECT_EQ(0, pl_strcmp(&reqs_[1]->met, "INFO"));
	EXPECT_NE(nullptr, sip_msg_tcpconn(reqs_[0]));

	// Established: sent at once on the same connection.
	ASSERT_EQ(0, send("NOTIFY"));
	// A second connection would have changed the last connection id, so an equal id shows that the
	// open one was used again.
	EXPECT_EQ(id, sip_last_connection_id(client_));
	ASSERT_TRUE(run_until([&] { return reqs_.size() == 3; }));

	// Nobody handles the next one: the 501 comes back over the websocket.
	handle_ = false;
	ASSERT_EQ(0, send("PUBLISH"));
	ASSERT_TRUE(run_until([&] { return !codes_.empty(); }));
	EXPECT_EQ(501, codes_[0]);

	// No route events on the websocket path.
	EXPECT_TRUE(rec_.events.empty());
}

// The upgrade request is written by hand over a plain TCP connection, so that the subprotocol
// header can be left out or changed, which the client stack gives no means to do here.
TEST_F(SipWs, ServerRefusesUpgradeWithoutSipSubprotocol)
{
	struct Case {
		const char *name;
		std::string proto_line;
	};
	const Case cases[] = {
		{"missing", ""},
		{"other", "Sec-WebSocket-Protocol: chat\r\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct Peer {
			std::string rx;
			bool up = false;
		} peer;
		struct tcp_conn *tc = nullptr;
		// The handlers are lambdas without captures because they are passed as C callbacks; their
		// state travels through the argument, which is why peer outlives the connection within
		// each round.
		ASSERT_EQ(0, tcp_connect(
				     &tc, &saddr_, [](void *arg) { static_cast<Peer *>(arg)->up = true; },
				     [](struct mbuf *mb, void *arg) {
					     static_cast<Peer *>(arg)->rx.append(
						     reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
				     },
				     [](int, void *) {}, &peer));
		ASSERT_TRUE(run_until([&] { return peer.up; }));
		// proto_line is either empty or a whole header line with its own line end, so the last
		// line end yields the blank line that closes the HTTP header in both cases.
		const std::string req =
			"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
			c.proto_line + "\r\n";
		struct mbuf *mb = siptest::to_mbuf(req);
		ASSERT_EQ(0, tcp_send(tc, mb));
		mem_deref(mb);
		// The first line end is enough, since only the status line is compared; the rest of the
		// answer may still be on its way.
		ASSERT_TRUE(run_until([&] { return peer.rx.find("\r\n") != std::string::npos; }));
		EXPECT_EQ("HTTP/1.1 500 Server Error", siptest::first_line(peer.rx));
		mem_deref(tc);
	}
	EXPECT_TRUE(reqs_.empty());
}

TEST_F(SipWs, ClosingStackWithWebsocketConnectionsEndsThroughShutdown)
{
	ASSERT_EQ(0, send("MESSAGE"));
	ASSERT_TRUE(run_until([&] { return reqs_.size() == 1; }));
	// The kept messages are released before the close, so that the reference count checked at the
	// end is not held up by them. Clearing the vector keeps TearDown from releasing them a second
	// time.
	for (auto *m : reqs_)
		mem_deref(m);
	reqs_.clear();

	// Without a live websocket the close would have nothing to wait for and the test would prove
	// nothing, so this is asserted first.
	ASSERT_TRUE(sip_ws_busy(server_));
	sip_close(server_, false);
	EXPECT_TRUE(run_until([&] { return server_exits_ == 1; }));
	// The one reference left is the fixture's own, which TearDown releases.
	EXPECT_EQ(1u, mem_nrefs(server_));
}

// A secure websocket takes the stack's pinned certificates of the SIP host
// it is opened for: a self-signed server whose certificate is pinned is
// reached, one not pinned or pinned to another certificate is not. An open
// connection carries only messages with the pins it was verified against;
// others take a handshake of their own.
TEST(SipWss, PinnedCertificatesApplyToSecureWebsockets)
{
	testcerts::TempDir dir;
	const testcerts::KeyCert self = testcerts::make({"127.0.0.1", "IP:127.0.0.1"});
	const std::string cert = dir.write("server.pem", testcerts::pem(self, true));
	// A pin is the 32-byte SHA-256 digest of the certificate. The wrong pin has the right length
	// but repeats a single byte, so it is refused for its value and not for its form.
	uint8_t right[32], wrong[32];
	unsigned len = sizeof(right);
	ASSERT_EQ(1, X509_digest(self.cert.get(), EVP_sha256(), right, &len));
	std::memset(wrong, 0x5a, sizeof(wrong));

	// The handler reads pin each time the stack asks, so a test changes the answer between two
	// messages by assigning it. It returns the number of pins written: 0 for a null pin, otherwise
	// 1.
	struct Pins {
		const uint8_t *pin;
		std::vector<std::string> asked; // hosts the stack asked pins for
		static size_t handler(const char *host, const struct sa *, uint64_t, uint64_t, bool,
			uint8_t (*pins)[32], size_t max, void *arg)
		{
			auto *p = static_cast<Pins *>(arg);
			p->asked.emplace_back(host ? host : "");
			if (!p->pin || !max)
				return 0;
			std::memcpy(pins[0], p->pin, 32);
			return 1;
		}
	};
	struct Send {
		const uint8_t *pin; // what the handler gives for the message
		bool reached;
	};
	struct Case {
		const char *what;
		Send first;
		std::optional<Send> second; // a second message on the connection
	} cases[] = {
		{"no pin", {nullptr, false}, {}},
		{"the server's certificate pinned", {right, true}, {}},
		{"another certificate pinned", {wrong, false}, {}},
		{"the same pin again", {right, true}, Send{right, true}},
		{"the pin cleared", {right, true}, Send{nullptr, false}},
		{"another pin", {right, true}, Send{wrong, false}},
	};
	// Every case builds its stacks anew, so no connection verified in an earlier case can be
	// reused in a later one.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(0, base_init());
		struct sa ns, local, saddr;
		ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		struct dnsc *dnsc = nullptr;
		struct sip *server = nullptr, *client = nullptr;
		struct sip_listener *lsnr = nullptr;
		struct tls *ctls = nullptr;
		int requests = 0;
		std::vector<int> failures;
		Pins pins{nullptr, {}};
		ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &ns, 1));
		ASSERT_EQ(0, sip_alloc(&server, dnsc, 16, 16, 16, "server", nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_add_websock(server, SIP_TRANSP_WSS, &local, true, cert.c_str(), nullptr));
		ASSERT_EQ(0, sip_transp_laddr(server, &saddr, SIP_TRANSP_WSS, nullptr));
		ASSERT_EQ(0, sip_listen(
				     &lsnr, server, true,
				     [](const struct sip_msg *, void *arg) {
					     ++*static_cast<int *>(arg);
					     return true;
				     },
				     &requests));
		ASSERT_EQ(0, tls_alloc(&ctls, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, sip_alloc(&client, dnsc, 16, 16, 16, "client", nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_add_websock(client, SIP_TRANSP_WSS, &local, false, nullptr, ctls));
		sip_set_tls_pin_handler(client, Pins::handler, &pins);

		// This is the running total of requests the server should have seen. For "another pin" it
		// is 1 after the first message and still 1 after the second, which must report a failure
		// instead.
		int reached = 0;
		uint64_t reqid = 0;
		for (const std::optional<Send> &send : {std::optional<Send>(c.first), c.second}) {
			if (!send)
				continue;
			pins.pin = send->pin;
			failures.clear();
			struct mbuf *mb = siptest::to_mbuf(siptest::request("OPTIONS", "127.0.0.1", 5060, "WSS"));
			const int err = siptest::transp_send(nullptr, client,
				{.tp = SIP_TRANSP_WSS,
					.dst = &saddr,
					.host = "sip.test",
					.mb = mb,
					.reqid = ++reqid,
					.connh =
						[](int e, void *arg) {
							static_cast<std::vector<int> *>(arg)->push_back(e);
						},
					.arg = &failures});
			mem_deref(mb);
			EXPECT_EQ(0, err) << "message " << reqid;
			reached += send->reached;
			// For a message that must not arrive, the request count is right from the start, so
			// the wait also asks for a reported failure; otherwise it would end before the
			// handshake was refused.
			EXPECT_TRUE(run_until([&] {
				return requests == reached && (send->reached || !failures.empty());
			})) << "message "
			    << reqid << ": " << requests << " requests, " << failures.size() << " failures";
			EXPECT_EQ(send->reached, failures.empty()) << "message " << reqid;
		}
		// The extra time would let a request that slipped through late still be counted.
		siptest::run_for(100);
		EXPECT_EQ(reached, requests);
		EXPECT_FALSE(pins.asked.empty());
		// The pins are asked for under the host given with the message, not under the address it
		// is sent to.
		for (const auto &host : pins.asked)
			EXPECT_EQ("sip.test", host);

		// The client's TLS context is released only after the client and a last run of the loop,
		// because connections still closing may need it.
		mem_deref(lsnr);
		mem_deref(client);
		mem_deref(server);
		siptest::run_for(100);
		mem_deref(ctls);
		mem_deref(dnsc);
		base_close();
	}
}

} // namespace
