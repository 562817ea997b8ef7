// SIP over TLS between two stacks: verification per host name, reuse for
// the same name and identity, the remembered name of a numeric peer, and a
// verification failure reported as a TLS-phase security failure; a
// connection verified for one set of pinned certificates is not reused for
// a message whose pins differ; the request engine's requests present the
// client certificate of their From URI, each identity on its own connection,
// and a changed certificate on a new one.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"
#include "tls_testcerts.h"

#include <base/dtls.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/request.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/tls.h>
#include <base/uri.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using siptest::Recorder;
using siptest::run_until;

namespace {

// A TLS server stack and an observed client stack on loopback; subclasses
// make the two TLS contexts, then call start().
class TlsPair : public ::testing::Test {
protected:
	// stls_ serving the certificate (with key) in server_file, ctls_
	// trusting the CA in ca_file.
	void make_contexts(const std::string &server_file, const std::string &ca_file)
	{
		ASSERT_EQ(0, tls_alloc(&stls_, TLS_METHOD_TLS, server_file.c_str(), nullptr));
		ASSERT_EQ(0, tls_alloc(&ctls_, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_add_cafile_path(ctls_, ca_file.c_str(), nullptr));
	}
	// Starts both stacks: the server with stls_ hands requests to on_req,
	// the client uses ctls_.
	void start(sip_message_handler *on_req, void *arg)
	{
		struct sa local;
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		ASSERT_EQ(0, sip_alloc(&server_, nullptr, 16, 16, 16, "server", nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_add(server_, SIP_TRANSP_TLS, &local, stls_));
		ASSERT_EQ(0, sip_transp_laddr(server_, &saddr_, SIP_TRANSP_TLS, nullptr));
		ASSERT_EQ(0, sip_listen(&lsnr_, server_, true, on_req, arg));

		ASSERT_EQ(0, sip_alloc(&client_, nullptr, 16, 16, 16, "client", nullptr, nullptr));
		ASSERT_EQ(0, sip_transp_add_sock(client_, SIP_TRANSP_TLS, false, &local, ctls_));
		sip_set_route_observer(client_, Recorder::route_h, &rec_);
	}
	void TearDown() override
	{
		mem_deref(lsnr_);
		mem_deref(client_);
		mem_deref(server_);
		mem_deref(ctls_);
		mem_deref(stls_);
		base_close();
	}

	// An OPTIONS from `from` to the server over TLS for `host`.
	int send_from(const char *host, uint64_t reqid, const std::string &from, uint64_t policy_id = 0,
		struct sip_route_binding *binding = nullptr)
	{
		std::string text = siptest::request("OPTIONS", "127.0.0.1", 5061, "TLS");
		const size_t p = text.find("sip:alice@");
		text.replace(p, 10, "sip:" + from + "@");
		struct mbuf *mb = siptest::to_mbuf(text);
		const int err = siptest::transp_send(nullptr, client_,
			{.tp = SIP_TRANSP_TLS,
				.dst = &saddr_,
				.host = host,
				.mb = mb,
				.reqid = reqid,
				.policy_id = policy_id,
				.binding = binding,
				.connh = Sent::connh,
				.arg = &sent_});
		mem_deref(mb);
		return err;
	}

	struct Sent {
		std::vector<int> errs;
		static void connh(int err, void *arg) { static_cast<Sent *>(arg)->errs.push_back(err); }
	};

	struct tls *stls_ = nullptr, *ctls_ = nullptr;
	struct sip *server_ = nullptr, *client_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sa saddr_;
	Recorder rec_;
	Sent sent_;
};

class SipTls : public TlsPair {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		const auto files = testcerts::write_server(*dir_, "SIP Test CA", "sip.test", "DNS:sip.test");
		ca_file_ = files.ca;
		server_file_ = files.server;
	}
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_NO_FATAL_FAILURE(make_contexts(server_file_, ca_file_));
		ASSERT_NO_FATAL_FAILURE(start(on_req, this));
	}

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipTls *>(arg);
		t->methods_.emplace_back(msg->met.p, msg->met.l);
		t->tps_.push_back(msg->tp);
		return true;
	}

	int send(const char *host, uint64_t reqid, const std::string &from = "alice")
	{
		return send_from(host, reqid, from);
	}

	static testcerts::TempDir *dir_;
	static std::string ca_file_;
	static std::string server_file_;

	std::vector<std::string> methods_;
	std::vector<enum sip_transp> tps_;
};

testcerts::TempDir *SipTls::dir_;
std::string SipTls::ca_file_;
std::string SipTls::server_file_;

TEST_F(SipTls, VerifiedNameIsReusedAndRememberedForTheNumericPeer)
{
	ASSERT_EQ(0, send("sip.test", 1));
	ASSERT_TRUE(run_until([&] { return methods_.size() == 1; }));
	EXPECT_EQ(SIP_TRANSP_TLS, tps_[0]);
	EXPECT_TRUE(sent_.errs.empty());
	const uint64_t id = sip_last_connection_id(client_);

	const struct sip_route_event *est = rec_.last(SIP_ROUTE_CONN_ESTABLISHED);
	ASSERT_NE(nullptr, est);
	EXPECT_EQ(SIP_TRANSP_TLS, est->transport);
	EXPECT_LE(est->connect_ms, est->elapsed_ms);

	// Same name (other spelling), same identity: the same connection.
	rec_.events.clear();
	ASSERT_EQ(0, send("SIP.TEST.", 2));
	EXPECT_EQ(SIP_ROUTE_CONN_REUSED, rec_.events.at(0).kind);
	EXPECT_EQ(id, sip_last_connection_id(client_));

	// A numeric host name takes the name verified for this peer.
	rec_.events.clear();
	ASSERT_EQ(0, send("127.0.0.1", 3));
	EXPECT_EQ(SIP_ROUTE_CONN_REUSED, rec_.events.at(0).kind);
	EXPECT_EQ(id, sip_last_connection_id(client_));

	// Another account identity gets a connection of its own.
	rec_.events.clear();
	ASSERT_EQ(0, send("sip.test", 4, "carol"));
	EXPECT_EQ(SIP_ROUTE_CONN_CREATED, rec_.events.at(0).kind);
	EXPECT_NE(id, sip_last_connection_id(client_));
	ASSERT_TRUE(run_until([&] { return methods_.size() == 4; }));

	// Forgetting the peers: a numeric name is verified as an address,
	// which this certificate does not carry.
	sip_tls_peers_flush(client_);
	rec_.events.clear();
	ASSERT_EQ(0, send("127.0.0.1", 5, "dave"));
	ASSERT_TRUE(run_until([&] { return !sent_.errs.empty(); }));
	EXPECT_EQ(RV_EACCES, sent_.errs[0]);
}

TEST_F(SipTls, WrongNameFailsInTheTlsPhaseAsSecurityPolicy)
{
	ASSERT_EQ(0, send("other.test", 1));
	ASSERT_TRUE(run_until([&] { return !sent_.errs.empty(); }));
	EXPECT_EQ(RV_EACCES, sent_.errs[0]);
	EXPECT_TRUE(methods_.empty());

	const struct sip_route_event *ev = rec_.last(SIP_ROUTE_CONN_FAILED);
	ASSERT_NE(nullptr, ev);
	EXPECT_EQ(SIP_ROUTE_PHASE_TLS, ev->phase);
	EXPECT_EQ(SIP_ROUTE_CLASS_TLS_SECURITY_POLICY, ev->failure_class);
	EXPECT_EQ(1u, ev->request_id);
	EXPECT_EQ(1u, ev->queue_depth);
}

// A self-signed server that only a pin makes acceptable.
class SipTlsPin : public TlsPair {
protected:
	void SetUp() override
	{
		const testcerts::KeyCert kc = testcerts::make({"sip.test", "DNS:sip.test"});
		server_file_ = dir_.write("self.pem", testcerts::pem(kc, true));
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, tls_alloc(&stls_, TLS_METHOD_TLS, server_file_.c_str(), nullptr));
		ASSERT_EQ(0, tls_fingerprint(stls_, TLS_FINGERPRINT_SHA256, good_, sizeof(good_)));
		std::memcpy(other_, good_, sizeof(other_));
		other_[0] ^= 0xff;
		ASSERT_EQ(0, tls_alloc(&ctls_, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_NO_FATAL_FAILURE(start(on_req, this));
		sip_set_tls_pin_handler(client_, pin_h, this);
		ASSERT_EQ(0, sip_listen(&rlsnr_, client_, false, on_resp, this));
	}
	void TearDown() override
	{
		mem_deref(binding_);
		mem_deref(resp_);
		mem_deref(rlsnr_);
		TlsPair::TearDown();
	}

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipTlsPin *>(arg);
		++t->received_;
		(void)sip_reply(t->server_, msg, 200, "OK");
		return true;
	}
	static bool on_resp(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipTlsPin *>(arg);
		if (!t->resp_)
			t->resp_ = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
		return true;
	}

	static size_t pin_h(
		const char *, const struct sa *, uint64_t, uint64_t, bool, uint8_t (*pins)[32], size_t max, void *arg)
	{
		const auto *t = static_cast<SipTlsPin *>(arg);
		if (!t->pin_ || !max)
			return 0;
		std::memcpy(pins[0], t->pin_, 32);
		return 1;
	}

	int send(uint64_t reqid, const std::string &from, struct sip_route_binding *binding = nullptr)
	{
		return send_from("sip.test", reqid, from, 77, binding);
	}

	testcerts::TempDir dir_;
	struct sip_listener *rlsnr_ = nullptr;
	struct sip_msg *resp_ = nullptr;
	struct sip_route_binding *binding_ = nullptr;
	std::string server_file_;
	uint8_t good_[32] = {};
	uint8_t other_[32] = {};
	const uint8_t *pin_ = nullptr;
	int received_ = 0;
};

TEST_F(SipTlsPin, ConnectionIsReusedOnlyForTheCertificatesItWasVerifiedAgainst)
{
	struct Case {
		const char *what;
		const uint8_t *pin; // the pins the next message is to be checked against
	};
	const Case cases[] = {
		{"pin cleared: the system trust store", nullptr},
		{"another pin", other_},
	};
	uint64_t reqid = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string from = std::string("u") + std::to_string(reqid);

		pin_ = good_;
		const int before = received_;
		ASSERT_EQ(0, send(++reqid, from));
		ASSERT_TRUE(run_until([&] { return received_ == before + 1; }));
		const uint64_t verified = sip_last_connection_id(client_);

		// Other trust: a handshake of its own, which the server fails.
		pin_ = c.pin;
		rec_.events.clear();
		sent_.errs.clear();
		ASSERT_EQ(0, send(++reqid, from));
		EXPECT_EQ(SIP_ROUTE_CONN_CREATED, rec_.events.at(0).kind);
		EXPECT_NE(verified, sip_last_connection_id(client_));
		ASSERT_TRUE(run_until([&] { return !sent_.errs.empty(); }));
		EXPECT_EQ(RV_EACCES, sent_.errs[0]);
		EXPECT_EQ(before + 1, received_);

		// The pin it was verified for again: the same connection.
		pin_ = good_;
		rec_.events.clear();
		ASSERT_EQ(0, send(++reqid, from));
		EXPECT_EQ(SIP_ROUTE_CONN_REUSED, rec_.events.at(0).kind);
		EXPECT_EQ(verified, sip_last_connection_id(client_));
		ASSERT_TRUE(run_until([&] { return received_ == before + 2; }));
	}
}

// A registration's binding to its connection holds only while the pins of
// its messages are those the connection was verified against.
TEST_F(SipTlsPin, BoundConnectionCarriesOnlyMessagesWithItsPins)
{
	pin_ = good_;
	ASSERT_EQ(0, send(1, "alice"));
	ASSERT_TRUE(run_until([&] { return resp_ != nullptr; }));
	const uint64_t verified = sip_last_connection_id(client_);
	ASSERT_EQ(0, sip_route_binding_from_msg(&binding_, client_, resp_, "sip.test", nullptr, 0, 0, 0, false, 0,
			     false, SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, 77, SIP_ROUTE_SOURCE_REQUEST_URI));

	// Unchanged pin: the bound connection.
	rec_.events.clear();
	ASSERT_EQ(0, send(2, "alice", binding_));
	EXPECT_EQ(SIP_ROUTE_CONN_REUSED, rec_.events.at(0).kind);
	EXPECT_EQ(verified, sip_last_connection_id(client_));
	ASSERT_TRUE(run_until([&] { return received_ == 2; }));

	// Pin cleared: the binding is passed by, a new handshake fails.
	pin_ = nullptr;
	rec_.events.clear();
	ASSERT_EQ(0, send(3, "alice", binding_));
	EXPECT_EQ(SIP_ROUTE_CONN_CREATED, rec_.events.at(0).kind);
	EXPECT_NE(verified, sip_last_connection_id(client_));
	ASSERT_TRUE(run_until([&] { return !sent_.errs.empty(); }));
	EXPECT_EQ(RV_EACCES, sent_.errs[0]);
	EXPECT_EQ(2, received_);
}

// A server that asks for client certificates; the client stack holds one
// certificate per line and sends through the request engine.
class SipTlsClientCert : public TlsPair {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		const auto files =
			testcerts::write_server(*dir_, "SIP Test CA", "sip.test", "DNS:sip.test,IP:127.0.0.1");
		ca_file_ = files.ca;
		server_file_ = files.server;
		alice_file_ = testcerts::write_self_signed(*dir_, "alice");
		carol_file_ = testcerts::write_self_signed(*dir_, "carol");
	}
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_NO_FATAL_FAILURE(make_contexts(server_file_, ca_file_));
		tls_set_verify_client_trust_all(stls_);
		ASSERT_NO_FATAL_FAILURE(start(on_req, this));
		ASSERT_EQ(0, sip_ctrans_init(client_, 16));
		ASSERT_NO_FATAL_FAILURE(add_cert("alice", alice_file_));
		ASSERT_NO_FATAL_FAILURE(add_cert("carol", carol_file_));
	}
	void TearDown() override
	{
		for (struct sip_dialog *dlg : dialogs_)
			mem_deref(dlg);
		TlsPair::TearDown();
	}

	static std::string from_uri(const std::string &user) { return "sip:" + user + "@rovuzo.test"; }

	static uint64_t identity(const std::string &user)
	{
		const std::string text = from_uri(user);
		struct pl pl;
		pl_set_str(&pl, text.c_str());
		struct uri uri;
		uint64_t id = 0;
		if (uri_decode(&uri, &pl) || sip_sender_identity(&id, &uri))
			ADD_FAILURE() << "no identity for " << text;
		return id;
	}

	// A user whose certificates would sit in the same slot of the
	// client-certificate table (32 slots) as user's.
	static std::string slot_mate(const std::string &user)
	{
		for (int i = 0;; ++i) {
			const std::string u = "u" + std::to_string(i);
			if ((identity(u) & 31) == (identity(user) & 31))
				return u;
		}
	}

	void add_cert(const std::string &user, const std::string &file, const void *owner = nullptr)
	{
		const std::string text = from_uri(user);
		struct pl pl;
		pl_set_str(&pl, text.c_str());
		struct uri uri;
		ASSERT_EQ(0, uri_decode(&uri, &pl));
		ASSERT_EQ(0, sip_transp_add_ccert(client_, &uri, file.c_str(), owner));
	}

	void rm_cert(const std::string &user, const void *owner)
	{
		const std::string text = from_uri(user);
		struct pl pl;
		pl_set_str(&pl, text.c_str());
		struct uri uri;
		ASSERT_EQ(0, uri_decode(&uri, &pl));
		sip_transp_rm_ccert(client_, &uri, owner);
	}

	// What the server saw of a request: the certificate's common name
	// ("" for none) and the client's port, which names the connection.
	struct Seen {
		std::string cert;
		uint16_t port;
	};

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipTlsClientCert *>(arg);
		const auto *conn = static_cast<const struct sip_conn *>(msg->sock);
		Seen seen{"", sa_port(&msg->src)};
		X509 *x = conn && conn->sc ? SSL_get1_peer_certificate(tls_conn_data(conn->sc)->ssl) : nullptr;
		if (x) {
			char cn[64] = "";
			(void)X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
			seen.cert = cn;
			X509_free(x);
		}
		t->seen_[std::string(msg->from.addr.uri.user.p, msg->from.addr.uri.user.l)].push_back(seen);
		(void)sip_reply(t->server_, msg, 200, "OK");
		return true;
	}

	static void resp_h(int err, const struct sip_msg *msg, void *arg)
	{
		static_cast<SipTlsClientCert *>(arg)->results_.push_back(msg ? msg->scode : -err);
	}

	// A request of the request engine from user to the server, in a dialog
	// of its own.
	int request(const char *met, const std::string &user, bool stateful)
	{
		char uri[64];
		(void)base_snprintf(uri, sizeof(uri), "sips:bob@127.0.0.1:%u", sa_port(&saddr_));
		struct sip_dialog *dlg = nullptr;
		int err = sip_dialog_alloc(&dlg, uri, uri, user.c_str(), from_uri(user).c_str(), nullptr, 0);
		if (err)
			return err;
		dialogs_.push_back(dlg);
		return sip_drequestf(nullptr, client_, stateful, met, dlg, 0, nullptr, nullptr,
			stateful ? resp_h : nullptr, this, "Content-Length: 0\r\n\r\n");
	}

	static testcerts::TempDir *dir_;
	static std::string ca_file_, server_file_, alice_file_, carol_file_;

	std::vector<struct sip_dialog *> dialogs_;
	std::map<std::string, std::vector<Seen>> seen_; // by From user
	std::vector<int> results_;                      // status, or -error
};

testcerts::TempDir *SipTlsClientCert::dir_;
std::string SipTlsClientCert::ca_file_;
std::string SipTlsClientCert::server_file_;
std::string SipTlsClientCert::alice_file_;
std::string SipTlsClientCert::carol_file_;

TEST_F(SipTlsClientCert, RequestPresentsTheCertificateOfItsFromUriOnItsOwnConnection)
{
	struct Case {
		const char *met;
		const char *user;
		bool stateful;
		const char *cert; // the certificate the server is to see
	};
	const std::string mate = slot_mate("alice");
	const Case cases[] = {
		{"REGISTER", "alice", true, "alice"}, // a line with a certificate
		{"OPTIONS", "carol", true, "carol"},  // another line's
		{"OPTIONS", "dave", true, ""},        // no certificate for this line
		{"OPTIONS", mate.c_str(), true, ""},  // none either, though in alice's slot
		{"MESSAGE", "erin", false, ""},       // stateless
		{"OPTIONS", "alice", false, "alice"}, // alice again: her connection
	};
	std::map<std::string, uint16_t> port_of;
	size_t stateful = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.met) + " from " + c.user + (c.stateful ? "" : " (stateless)"));
		const size_t before = seen_[c.user].size();
		ASSERT_EQ(0, request(c.met, c.user, c.stateful));
		ASSERT_TRUE(run_until([&] { return seen_[c.user].size() == before + 1; }));
		const Seen &s = seen_[c.user].back();
		EXPECT_EQ(c.cert, s.cert);

		// One connection per identity: a known user's connection, or
		// a port no other user came from.
		if (port_of.count(c.user)) {
			EXPECT_EQ(port_of[c.user], s.port);
		} else {
			for (const auto &[user, port] : port_of)
				EXPECT_NE(port, s.port) << "shared with " << user;
			port_of[c.user] = s.port;
		}
		if (c.stateful) {
			++stateful;
			ASSERT_TRUE(run_until([&] { return results_.size() == stateful; }));
			EXPECT_EQ(200, results_.back());
		}
	}
}

// The table keeps its own copy of each path, and removing one owner's
// certificate leaves another owner's of the same identity in place.
TEST_F(SipTlsClientCert, CertificatesAddedAndRemovedPerOwner)
{
	const int a = 0, b = 0; // two owners, as two agents of one line
	struct Step {
		const char *what;
		bool add;         // else remove
		const int *owner; // whose entry: a adds alice's certificate, b carol's
		const char *cert; // the certificate a new connection presents after it
	};
	const Step steps[] = {
		{"added by a", true, &a, "alice"},
		{"added by b", true, &b, "alice"}, // the first added is taken
		{"a's removed", false, &a, "carol"},
		{"a's removed again", false, &a, "carol"},
		{"b's removed", false, &b, ""},
		{"added by a again", true, &a, "alice"},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		if (st.add) {
			std::string path = st.owner == &a ? alice_file_ : carol_file_;
			ASSERT_NO_FATAL_FAILURE(add_cert("frank", path, st.owner));
			path.assign(path.size(), 'x'); // the caller's string changes or goes
		} else {
			ASSERT_NO_FATAL_FAILURE(rm_cert("frank", st.owner));
		}
		sip_transp_conn_release_all(client_);
		const size_t before = seen_["frank"].size();
		ASSERT_EQ(0, request("OPTIONS", "frank", false));
		ASSERT_TRUE(run_until([&] { return seen_["frank"].size() == before + 1; }));
		EXPECT_EQ(st.cert, seen_["frank"].back().cert);
	}
	// The fixture's own lines keep theirs; missing arguments change nothing.
	sip_transp_rm_ccert(nullptr, nullptr, nullptr);
	ASSERT_NO_FATAL_FAILURE(rm_cert("alice", &a));
	ASSERT_EQ(0, request("OPTIONS", "alice", false));
	ASSERT_TRUE(run_until([&] { return seen_["alice"].size() == 1; }));
	EXPECT_EQ("alice", seen_["alice"].back().cert);
}

// A line change that swaps an identity's certificate, without the
// connections being released: new requests present the certificate now in
// force on a connection of their own; a request already on the old
// connection still gets its answer, and other identities keep theirs.
TEST_F(SipTlsClientCert, ChangedCertificateTakesANewConnection)
{
	enum Op { NONE, ADD, RM };
	const int a = 0, b = 0; // the line's old and new agent
	struct Step {
		const char *what;
		Op op;
		const int *owner; // a adds alice's certificate, b carol's
		bool waiting;     // op runs while a stateful request awaits its answer
		const char *cert; // the certificate the server sees
		bool new_conn;    // on a connection not used before
	};
	const Step steps[] = {
		{"a adds", ADD, &a, false, "alice", true},
		{"a's again", NONE, nullptr, false, "alice", false},
		{"b adds beside a", ADD, &b, false, "alice", false}, // the first added is taken
		{"a removed while a request waits", RM, &a, true, "alice", false},
		{"after a's removal", NONE, nullptr, false, "carol", true},
		{"b's again", NONE, nullptr, false, "carol", false},
		{"b removed", RM, &b, false, "", true},
		{"a adds again", ADD, &a, false, "alice", true},
	};
	const auto apply = [&](const Step &st) {
		if (st.op == ADD)
			add_cert("frank", st.owner == &a ? alice_file_ : carol_file_, st.owner);
		else if (st.op == RM)
			rm_cert("frank", st.owner);
	};

	ASSERT_EQ(0, request("OPTIONS", "alice", false));
	ASSERT_TRUE(run_until([&] { return seen_["alice"].size() == 1; }));

	std::vector<uint16_t> ports;
	size_t stateful = 0;
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		if (!st.waiting) {
			ASSERT_NO_FATAL_FAILURE(apply(st));
		}
		const size_t before = seen_["frank"].size();
		const size_t transmitted = rec_.count(SIP_ROUTE_REQUEST_TRANSMITTED);
		ASSERT_EQ(0, request("OPTIONS", "frank", st.waiting));
		if (st.waiting) {
			// Written on the open connection before the change.
			ASSERT_EQ(transmitted + 1, rec_.count(SIP_ROUTE_REQUEST_TRANSMITTED));
			ASSERT_NO_FATAL_FAILURE(apply(st));
			++stateful;
		}
		ASSERT_TRUE(run_until([&] { return seen_["frank"].size() == before + 1; }));
		const Seen &s = seen_["frank"].back();
		EXPECT_EQ(st.cert, s.cert);
		const bool known = std::find(ports.begin(), ports.end(), s.port) != ports.end();
		if (st.new_conn)
			EXPECT_FALSE(known) << "port " << s.port;
		else
			EXPECT_TRUE(!ports.empty() && ports.back() == s.port) << "port " << s.port;
		if (!known)
			ports.push_back(s.port);
		if (st.waiting) {
			ASSERT_TRUE(run_until([&] { return results_.size() == stateful; }));
			EXPECT_EQ(200, results_.back());
		}
	}

	ASSERT_EQ(0, request("OPTIONS", "alice", false));
	ASSERT_TRUE(run_until([&] { return seen_["alice"].size() == 2; }));
	EXPECT_EQ("alice", seen_["alice"].back().cert);
	EXPECT_EQ(seen_["alice"].front().port, seen_["alice"].back().port);
}

} // namespace
