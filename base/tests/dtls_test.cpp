// DTLS on loopback: our client and server with every SRTP profile, STUN over
// DTLS, the receive helper's classification of datagrams, pending peers,
// single-connection mode with its source lock, handshake time-out, the
// fingerprint and key-export error rows, and interop with `openssl s_server`
// and `openssl s_client` exporting the same SRTP keying material.
#include <base/dbg.h>
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "tls_testcerts.h"

namespace {

// Upper case, as openssl prints its keying material, so the strings can be compared directly.
// Comparing text also makes a failed check show the bytes.
std::string hexstr(const uint8_t *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(b, sizeof(b), "%02X", p[i]);
		s += b;
	}
	return s;
}

// A DTLS context with a self-signed EC certificate that trusts any peer.
void make_ctx(Ref<struct tls> &t, const char *srtp)
{
	// No certificate is given here; the next call creates one.
	EXPECT_EQ(0, tls_alloc(t.out(), TLS_METHOD_DTLS, nullptr, nullptr));
	EXPECT_EQ(0, tls_set_selfsigned_ec(t, "dtls-test", "prime256v1"));
	tls_set_verify_client_trust_all(t);
	// Null leaves SRTP out of the handshake altogether, which the key export error test relies on.
	if (srtp) {
		EXPECT_EQ(0, tls_set_srtp(t, srtp));
	}
}

// One end: its UDP socket, DTLS socket, connection and what it saw.
struct End {
	// Members are destroyed in reverse order, so the connection is released before the DTLS socket
	// and that before the UDP socket beneath it.
	Ref<struct udp_sock> us;
	Ref<struct dtls_sock> ds;
	Ref<struct dtls_conn> conn;
	// Borrowed, so the context has to outlive this object; the tests declare their contexts first.
	struct tls *tls = nullptr;
	struct sa addr = {};
	int estab = 0;
	int closed = 0;
	// Starts at -1 so that a close with error 0 can be told from no close at all.
	int close_err = -1;
	std::vector<std::string> rx;    // decrypted data
	std::vector<std::string> plain; // datagrams passed on by the helper
	std::vector<struct sa> pending; // connect handler calls
	bool accept = true;             // accept pending peers
	std::function<void(struct mbuf *)> on_data;

	// Opens the UDP socket and puts DTLS on top of it. Without the connect handler the end cannot
	// take in new peers and is meant for the connecting side. The address is read back after
	// binding because peers need the port actually in use.
	explicit End(struct tls *t, bool with_connh = true) : tls(t)
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, on_plain, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
		EXPECT_EQ(0, dtls_listen(ds.out(), nullptr, us, 4, 10, with_connh ? on_conn : nullptr, this));
	}

	static void on_plain(const struct sa *, struct mbuf *mb, void *arg)
	{
		static_cast<End *>(arg)->plain.emplace_back(
			reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	static void on_conn(const struct sa *peer, void *arg)
	{
		auto *e = static_cast<End *>(arg);
		e->pending.push_back(*peer);
		// One connection per end: a further peer is recorded in pending but not accepted.
		if (e->accept && !e->conn.p) {
			// Accepting from inside the handler works because the peer that was just announced is
			// the pending one, and dtls_accept takes exactly that peer.
			EXPECT_EQ(0, dtls_accept(e->conn.out(), e->tls, e->ds, on_estab, on_recv, on_close, e));
		}
	}
	static void on_estab(void *arg) { static_cast<End *>(arg)->estab++; }
	static void on_recv(struct mbuf *mb, void *arg)
	{
		auto *e = static_cast<End *>(arg);
		// A handler set by the test takes over completely, and rx then stays empty.
		if (e->on_data) {
			e->on_data(mb);
			return;
		}
		e->rx.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	static void on_close(int err, void *arg)
	{
		auto *e = static_cast<End *>(arg);
		e->closed++;
		e->close_err = err;
	}

	// Only starts the handshake. The result arrives later through on_estab or on_close, so the
	// caller has to run the loop.
	int connect(const struct sa &peer)
	{
		return dtls_connect(conn.out(), tls, ds, &peer, on_estab, on_recv, on_close, this);
	}
	int connect(const End &peer) { return connect(peer.addr); }
	int send(const std::string &text)
	{
		struct mbuf *mb = mbuf_alloc(text.size() + 1);
		EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
		// dtls_send takes the data from pos onwards, which after writing would be nothing.
		mb->pos = 0;
		const int err = dtls_send(conn, mb);
		mem_deref(mb);
		return err;
	}
};

// Sends bytes from a plain UDP socket, so a test can choose the first byte by which the receiving
// helper sorts datagrams.
int send_raw(struct udp_sock *us, const struct sa *dst, const std::vector<uint8_t> &bytes)
{
	struct mbuf *mb = mbuf_alloc(bytes.size() + 1);
	EXPECT_EQ(0, mbuf_write_mem(mb, bytes.data(), bytes.size()));
	mb->pos = 0;
	const int err = udp_send(us, dst, mb);
	mem_deref(mb);
	return err;
}

class DtlsLoop : public PollLoop {};

// For each profile this runs a handshake, sends data both ways, exports the keys on both sides,
// checks their layout against OpenSSL, compares fingerprints and closes. Objects are new for each
// row, so nothing carries over from one profile to the next.
TEST_F(DtlsLoop, HandshakeDataAndKeysForEveryProfile)
{
	struct Case {
		const char *profile;
		enum srtp_suite suite;
		size_t key;
		size_t salt;
	};
	// Key and salt lengths in bytes. They add up to 30 for the two SHA1 profiles, 28 for
	// AES-128-GCM and 44 for AES-256-GCM.
	const Case cases[] = {
		{"SRTP_AES128_CM_SHA1_80", SRTP_AES_CM_128_HMAC_SHA1_80, 16, 14},
		{"SRTP_AES128_CM_SHA1_32", SRTP_AES_CM_128_HMAC_SHA1_32, 16, 14},
		{"SRTP_AEAD_AES_128_GCM", SRTP_AES_128_GCM, 16, 12},
		{"SRTP_AEAD_AES_256_GCM", SRTP_AES_256_GCM, 32, 12},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.profile);
		Ref<struct tls> ct, st;
		make_ctx(ct, c.profile);
		make_ctx(st, c.profile);
		End client(ct, false), server(st);

		ASSERT_EQ(0, client.connect(server));
		// The handshake has not run yet, so data is refused rather than queued.
		EXPECT_EQ(RV_ENOTCONN, client.send("early"));
		ASSERT_TRUE(run_until([&] { return client.estab && server.estab; }));
		EXPECT_TRUE(sa_cmp(dtls_peer(server.conn), &client.addr, SA_ALL));

		ASSERT_EQ(0, client.send("ping"));
		ASSERT_EQ(0, server.send("pong"));
		ASSERT_TRUE(run_until([&] { return !client.rx.empty() && !server.rx.empty(); }));
		EXPECT_EQ("ping", server.rx[0]);
		EXPECT_EQ("pong", client.rx[0]);

		// Both ends export the same keys; each buffer is key then salt.
		enum srtp_suite s1, s2;
		// 44 bytes fit the largest profile, 32 of key and 12 of salt.
		uint8_t ck1[44], sk1[44], ck2[44], sk2[44];
		ASSERT_EQ(0, tls_srtp_keyinfo(client.conn, &s1, ck1, sizeof(ck1), sk1, sizeof(sk1)));
		ASSERT_EQ(0, tls_srtp_keyinfo(server.conn, &s2, ck2, sizeof(ck2), sk2, sizeof(sk2)));
		EXPECT_EQ(c.suite, s1);
		EXPECT_EQ(c.suite, s2);
		const size_t n = c.key + c.salt;
		EXPECT_EQ(hexstr(ck1, n), hexstr(ck2, n));
		EXPECT_EQ(hexstr(sk1, n), hexstr(sk2, n));
		// Each direction has its own key; equal ones would mean that the same part of the block
		// was used twice.
		EXPECT_NE(hexstr(ck1, n), hexstr(sk1, n));

		// The layout against OpenSSL's own export of the same block.
		uint8_t block[88];
		// 19 is the length of the label, and no context value is passed. OpenSSL returns one block
		// ordered client key, server key, client salt, server salt. For a 16-byte key and 14-byte
		// salt these start at 0, 16, 32 and 46, while our two buffers each hold a key followed by
		// its own salt.
		ASSERT_EQ(1, SSL_export_keying_material(dtls_conn_data(client.conn.p)->ssl, block, 2 * n,
				     "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0));
		EXPECT_EQ(hexstr(block, c.key), hexstr(ck1, c.key));
		EXPECT_EQ(hexstr(block + c.key, c.key), hexstr(sk1, c.key));
		EXPECT_EQ(hexstr(block + 2 * c.key, c.salt), hexstr(ck1 + c.key, c.salt));
		EXPECT_EQ(hexstr(block + 2 * c.key + c.salt, c.salt), hexstr(sk1 + c.key, c.salt));

		// Buffers one byte short.
		EXPECT_EQ(RV_EOVERFLOW, tls_srtp_keyinfo(client.conn, &s1, ck1, n - 1, sk1, sizeof(sk1)));
		EXPECT_EQ(RV_EOVERFLOW, tls_srtp_keyinfo(client.conn, &s1, ck1, sizeof(ck1), sk1, n - 1));

		// Fingerprints: each side's view of the other's certificate.
		uint8_t own[32], seen[32];
		ASSERT_EQ(0, tls_fingerprint(st, TLS_FINGERPRINT_SHA256, own, sizeof(own)));
		ASSERT_EQ(0, tls_peer_fingerprint(client.conn.p, TLS_FINGERPRINT_SHA256, seen, sizeof(seen)));
		EXPECT_EQ(hexstr(own, 32), hexstr(seen, 32));
		ASSERT_EQ(0, tls_fingerprint(ct, TLS_FINGERPRINT_SHA256, own, sizeof(own)));
		ASSERT_EQ(0, tls_peer_fingerprint(server.conn.p, TLS_FINGERPRINT_SHA256, seen, sizeof(seen)));
		EXPECT_EQ(hexstr(own, 32), hexstr(seen, 32));
		ASSERT_NE(nullptr, tls_cipher_name(client.conn.p));
		EXPECT_STREQ(tls_cipher_name(client.conn.p), tls_cipher_name(server.conn.p));

		// The client's close reaches the server as ECONNRESET.
		client.conn.reset();
		ASSERT_TRUE(run_until([&] { return server.closed > 0; }));
		EXPECT_EQ(RV_ECONNRESET, server.close_err);
		EXPECT_EQ(RV_ENOTCONN, server.send("late"));
	}
}

// Covers the refusals in the order a caller could meet them: unknown profile, short buffer,
// unknown digest, a context without certificate, and a finished handshake that agreed on no SRTP
// profile.
TEST_F(DtlsLoop, KeyExportAndFingerprintErrors)
{
	Ref<struct tls> ct, st, bare;
	make_ctx(ct, nullptr);
	make_ctx(st, nullptr);
	ASSERT_EQ(0, tls_alloc(bare.out(), TLS_METHOD_DTLS, nullptr, nullptr));
	EXPECT_EQ(RV_ENOSYS, tls_set_srtp(ct, "SRTP_NO_SUCH_PROFILE"));
	EXPECT_EQ(RV_EINVAL, tls_set_srtp(nullptr, "SRTP_AES128_CM_SHA1_80"));

	uint8_t md[32];
	// 20 bytes are too few for a SHA-256 digest, which takes 32.
	EXPECT_EQ(RV_EOVERFLOW, tls_fingerprint(ct, TLS_FINGERPRINT_SHA256, md, 20));
	EXPECT_EQ(RV_ENOSYS, tls_fingerprint(ct, static_cast<enum tls_fingerprint>(1), md, sizeof(md)));
	// This context was never given a certificate, so there is nothing to take a fingerprint of.
	EXPECT_EQ(RV_EINVAL, tls_fingerprint(bare, TLS_FINGERPRINT_SHA256, md, sizeof(md)));

	// No profile offered: the handshake completes, the export has nothing.
	End client(ct, false), server(st);
	ASSERT_EQ(0, client.connect(server));
	ASSERT_TRUE(run_until([&] { return client.estab && server.estab; }));
	enum srtp_suite s;
	uint8_t a[64], b[64];
	EXPECT_EQ(RV_ENOENT, tls_srtp_keyinfo(client.conn, &s, a, sizeof(a), b, sizeof(b)));
	EXPECT_EQ(RV_EINVAL, tls_srtp_keyinfo(client.conn, nullptr, a, sizeof(a), b, sizeof(b)));
	EXPECT_EQ(RV_EOVERFLOW, tls_peer_fingerprint(client.conn.p, TLS_FINGERPRINT_SHA256, md, 31));
	EXPECT_EQ(nullptr, tls_cipher_name(static_cast<const struct dtls_conn *>(nullptr)));
	EXPECT_EQ(RV_EINVAL, dtls_send(nullptr, nullptr));
}

TEST_F(DtlsLoop, Aes256GcmKeysNeedFortyFourBytes)
{
	Ref<struct tls> ct, st;
	make_ctx(ct, "SRTP_AEAD_AES_256_GCM");
	make_ctx(st, "SRTP_AEAD_AES_256_GCM");
	End client(ct, false), server(st);
	ASSERT_EQ(0, client.connect(server));
	ASSERT_TRUE(run_until([&] { return client.estab && server.estab; }));
	enum srtp_suite s;
	uint8_t a[44], b[44];
	// 28 bytes would be enough for AES-128-GCM, 16 + 12, but this profile needs 32 + 12 = 44. The
	// size must therefore be judged by the negotiated profile.
	EXPECT_EQ(RV_EOVERFLOW, tls_srtp_keyinfo(client.conn, &s, a, 28, b, 28));
	std::memset(a, 0xee, sizeof(a));
	EXPECT_EQ(0, tls_srtp_keyinfo(client.conn, &s, a, sizeof(a), b, sizeof(b)));
	EXPECT_EQ(SRTP_AES_256_GCM, s);
}

TEST_F(DtlsLoop, StunOverDtls)
{
	Ref<struct tls> ct, st;
	make_ctx(ct, nullptr);
	make_ctx(st, nullptr);
	End client(ct, false), server(st);
	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(stun.out(), nullptr, nullptr, nullptr));

	// The client's decrypted data goes to STUN; the server answers requests.
	client.on_data = [&](struct mbuf *mb) { EXPECT_EQ(0, stun_recv(stun, mb)); };
	server.on_data = [&](struct mbuf *mb) {
		struct stun_msg *req = nullptr;
		// Data that does not decode as STUN is ignored, and there is no message to release in that
		// case.
		if (stun_msg_decode(&req, mb, nullptr))
			return;
		// The reply goes back through the server's own DTLS connection, so no destination address
		// is needed. It carries the client's UDP address, which the test later expects to find in
		// the response.
		EXPECT_EQ(0, stun_reply(STUN_PROTO_DTLS, server.conn, nullptr, 0, req, nullptr, 0, true, 1,
				     STUN_ATTR_XOR_MAPPED_ADDR, &client.addr));
		mem_deref(req);
	};

	ASSERT_EQ(0, client.connect(server));
	ASSERT_TRUE(run_until([&] { return client.estab && server.estab; }));

	struct Got {
		int calls = 0;
		// Starts at -1 so that success has to be reported by the handler and is not just the
		// initial value.
		int err = -1;
		struct sa mapped = {};
	} got;
	ASSERT_EQ(0,
		stun_request(
			nullptr, stun, STUN_PROTO_DTLS, client.conn, nullptr, 0, STUN_METHOD_BINDING, nullptr, 0, true,
			[](int err, uint16_t, const char *, const struct stun_msg *msg, void *arg) {
				auto *g = static_cast<Got *>(arg);
				g->calls++;
				g->err = err;
				if (const struct stun_attr *a = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR))
					g->mapped = a->v.sa;
			},
			&got, 0));
	ASSERT_TRUE(run_until([&] { return got.calls > 0; }));
	EXPECT_EQ(0, got.err);
	EXPECT_TRUE(sa_cmp(&got.mapped, &client.addr, SA_ALL));
}

TEST_F(DtlsLoop, HelperTakesOnlyDtlsRecordTypesAndKeepsOnePendingPeer)
{
	Ref<struct tls> st;
	make_ctx(st, nullptr);
	End server(st);
	// Leaves peers pending instead of accepting them in the handler, so that the test can watch
	// one replace the other.
	server.accept = false;
	Ref<struct udp_sock> a, b;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(a.out(), &local, nullptr, nullptr));
	ASSERT_EQ(0, udp_listen(b.out(), &local, nullptr, nullptr));

	// RTP (0x80), STUN (0x00), a byte above 63 and 19 pass on untouched.
	for (uint8_t first : {0x80, 0x00, 0x40, 0x13})
		ASSERT_EQ(0, send_raw(a, &server.addr, {first, 1, 2, 3}));
	// 0x13 is 19, just below the DTLS record types, and 0x40 is 64, just above the range the
	// helper claims. Both edges are thus covered from outside.
	ASSERT_TRUE(run_until([&] { return server.plain.size() == 4; }));
	EXPECT_TRUE(server.pending.empty());

	// Handshake-looking datagrams (22) from two peers: each is announced and
	// replaces the pending one; nothing reaches the socket's owner.
	ASSERT_EQ(0, send_raw(a, &server.addr, {22, 0xfe, 0xfd, 0, 0}));
	ASSERT_TRUE(run_until([&] { return server.pending.size() == 1; }));
	ASSERT_EQ(0, send_raw(b, &server.addr, {22, 0xfe, 0xfd, 0, 1}));
	ASSERT_TRUE(run_until([&] { return server.pending.size() == 2; }));
	struct sa addr_b;
	ASSERT_EQ(0, udp_local_get(b, &addr_b));
	EXPECT_TRUE(sa_cmp(&server.pending[1], &addr_b, SA_ALL));
	// Still the four from before, so neither handshake datagram was passed on as well.
	EXPECT_EQ(4u, server.plain.size());

	// The accepted peer is the last one; its datagram is used up.
	Ref<struct dtls_conn> c;
	ASSERT_EQ(0, dtls_accept(c.out(), st, server.ds, nullptr, nullptr, nullptr, nullptr));
	EXPECT_TRUE(sa_cmp(dtls_peer(c), &addr_b, SA_ALL));
	Ref<struct dtls_conn> c2;
	// The accept above used up the single pending slot.
	EXPECT_EQ(RV_EINVAL, dtls_accept(c2.out(), st, server.ds, nullptr, nullptr, nullptr, nullptr));

	// A socket without connect handler swallows such datagrams, and with
	// nothing pending there is nothing to accept.
	End quiet(st, false);
	EXPECT_EQ(RV_EINVAL, dtls_accept(c.out(), st, quiet.ds, nullptr, nullptr, nullptr, nullptr));
	ASSERT_EQ(0, send_raw(a, &quiet.addr, {22, 0xfe, 0xfd}));
	// Nothing is supposed to happen, so there is no condition to wait for; the loop is just given
	// time in which a wrong delivery would show.
	settle(50);
	EXPECT_TRUE(quiet.plain.empty());
}

TEST_F(DtlsLoop, RealClientHelloIsAcceptedFromThePendingPeer)
{
	Ref<struct tls> ct, st;
	make_ctx(ct, nullptr);
	make_ctx(st, nullptr);
	End client(ct, false), server(st);
	ASSERT_EQ(0, client.connect(server));
	ASSERT_TRUE(run_until([&] { return client.estab && server.estab; }));
	// The client sends several datagrams during the handshake, but the peer is announced once.
	// After the accept its datagrams go to the connection.
	ASSERT_EQ(1u, server.pending.size());
	EXPECT_TRUE(sa_cmp(&server.pending[0], &client.addr, SA_ALL));
}

// Single mode: one connection per socket; datagrams from elsewhere go to it
// until a datagram has moved its handshake on, and are dropped afterwards.
TEST_F(DtlsLoop, SingleModeLocksToTheFirstValidSource)
{
	Ref<struct tls> ct, st;
	make_ctx(ct, nullptr);
	make_ctx(st, nullptr);
	End server(st, false);
	// Set before connecting, because the limit of one connection and the source lock both depend
	// on it.
	dtls_set_single(server.ds, true);

	Ref<struct udp_sock> other;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(other.out(), &local, nullptr, nullptr));
	struct sa other_addr;
	ASSERT_EQ(0, udp_local_get(other, &other_addr));

	// The single-mode end is the active side; its peer accepts.
	End peer(ct);
	ASSERT_EQ(0, dtls_connect(server.conn.out(), st, server.ds, &peer.addr, End::on_estab, End::on_recv,
			     End::on_close, &server));
	Ref<struct dtls_conn> second;
	// The socket already has its one connection, so a second is refused even towards a different
	// address.
	EXPECT_EQ(
		RV_EMFILE, dtls_connect(second.out(), st, server.ds, &other_addr, nullptr, nullptr, nullptr, nullptr));
	ASSERT_TRUE(run_until([&] { return peer.estab && server.estab; }));

	ASSERT_EQ(0, peer.send("from the peer"));
	ASSERT_TRUE(run_until([&] { return server.rx.size() == 1; }));

	// A valid record of the peer, sent from another address: dropped.
	struct Redirect {
		struct udp_sock *via;
		bool on = false;
	} redirect = {other.p};
	// Sits on the peer's UDP socket and, while switched on, sends outgoing datagrams through the
	// other socket instead. The record is therefore genuine and correctly encrypted, and just its
	// source address is wrong.
	Ref<struct udp_helper> uh;
	ASSERT_EQ(0, udp_register_helper(
			     uh.out(), peer.us, 0,
			     [](int *err, struct sa *dst, struct mbuf *mb, void *arg) {
				     auto *r = static_cast<Redirect *>(arg);
				     if (!r->on)
					     return false;
				     *err = udp_send(r->via, dst, mb);
				     // True tells the socket that the datagram has been dealt with, so it is not
				     // sent a second time from the usual address.
				     return true;
			     },
			     nullptr, &redirect));
	redirect.on = true;
	ASSERT_EQ(0, peer.send("via another address"));
	settle(100);
	EXPECT_EQ(1u, server.rx.size());
	// A datagram from the wrong address must be ignored quietly, not end the connection.
	EXPECT_EQ(0, server.closed);

	// Back on the locked address the next record arrives.
	redirect.on = false;
	// The dropped record leaves a gap in the sequence numbers. DTLS allows for lost datagrams, so
	// the next record is still accepted.
	ASSERT_EQ(0, peer.send("home again"));
	ASSERT_TRUE(run_until([&] { return server.rx.size() == 2; }));
	EXPECT_EQ("home again", server.rx[1]);
}

TEST_F(DtlsLoop, HandshakeWithoutAnswerTimesOut)
{
	Ref<struct tls> ct;
	make_ctx(ct, nullptr);
	End client(ct, false);
	// Bound but without any DTLS on it, so the client's datagrams arrive at an open port and get
	// no answer.
	Ref<struct udp_sock> silent;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(silent.out(), &local, nullptr, nullptr));
	struct sa target;
	ASSERT_EQ(0, udp_local_get(silent, &target));

	ASSERT_EQ(0, client.connect(target));
	// Short retransmission intervals after the first one keep the test fast;
	// the retransmission limit is OpenSSL's.
	DTLS_set_timer_cb(
		dtls_conn_data(client.conn.p)->ssl, [](SSL *, unsigned int) -> unsigned int { return 20000; });
	// The callback returns microseconds, so later retransmissions follow after 20 ms each. It can
	// be installed only once dtls_connect has created the SSL object, which is why the first
	// interval keeps its normal length.
	ASSERT_TRUE(run_until([&] { return client.closed > 0; }, 10000));
	EXPECT_EQ(RV_ETIMEDOUT, client.close_err);
	EXPECT_EQ(0, client.estab);
	EXPECT_EQ(RV_ENOTCONN, client.send("x"));
}

// `openssl` started by a test: output collected by a thread, stdin kept open.
class OpensslProc {
public:
	// Starts the process with two pipes and a reader thread. After the fork each side closes the
	// ends it does not use: the reader sees the end of the output only when no process holds the
	// writing end any more.
	explicit OpensslProc(const std::vector<std::string> &args)
	{
		int out[2], in[2];
		if (pipe(out) || pipe(in))
			std::abort();
		pid_ = fork();
		if (pid_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			// Standard error goes into the same pipe, so text() also has the error messages for a
			// failed check.
			dup2(out[1], 2);
			::close(out[0]);
			::close(in[1]);
			std::vector<char *> argv;
			for (auto a : args)
				argv.push_back(strdup(a.c_str()));
			argv.push_back(nullptr);
			execvp("openssl", argv.data());
			// Reached only if exec fails. _exit ends the child without running the exit handlers
			// and buffers copied from the test process.
			_exit(127);
		}
		::close(out[1]);
		::close(in[0]);
		// Kept open because openssl would take the end of its input as a request to quit.
		stdin_ = in[1];
		reader_ = std::thread([this, fd = out[0]] {
			char buf[1024];
			ssize_t n;
			while ((n = read(fd, buf, sizeof(buf))) > 0) {
				std::lock_guard<std::mutex> lk(mu_);
				text_.append(buf, static_cast<size_t>(n));
			}
			::close(fd);
		});
	}
	~OpensslProc()
	{
		// The order matters: the process has to be gone before the join, since the reader leaves
		// its loop only at the end of the output. Joining first would wait for ever on a running
		// server.
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		::close(stdin_);
		reader_.join();
	}
	std::string text()
	{
		// The reader thread may be appending at this moment, so a copy is made under the lock.
		std::lock_guard<std::mutex> lk(mu_);
		return text_;
	}
	// The hex after "Keying material: ", once printed.
	std::string keying_material()
	{
		const std::string t = text();
		const size_t p = t.find("Keying material: ");
		if (p == std::string::npos)
			return {};
		// 17 is the length of the search text. The hex digits end at the first other character,
		// normally the line break.
		size_t e = p + 17;
		while (e < t.size() && std::isxdigit(static_cast<unsigned char>(t[e])))
			e++;
		return t.substr(p + 17, e - p - 17);
	}

private:
	pid_t pid_ = -1;
	int stdin_ = -1;
	std::thread reader_;
	std::mutex mu_;
	std::string text_;
};

bool have_openssl()
{
	return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// The 60-byte block as openssl prints it, from our two key buffers.
std::string block_of(const uint8_t *cli, const uint8_t *srv)
{
	// Client key, server key, client salt, server salt: 16 + 16 + 14 + 14 = 60 bytes. The fixed
	// sizes fit the AES-128 SHA1 profiles and no others.
	return hexstr(cli, 16) + hexstr(srv, 16) + hexstr(cli + 16, 14) + hexstr(srv + 16, 14);
}

// Shared by both interop tests. The length asked for, 60, is twice 16 + 14 and has to change
// together with the profile and block_of.
const std::vector<std::string> kKeymat = {
	"-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};

TEST_F(DtlsLoop, OurClientAgainstOpensslServerExportsTheSameKeys)
{
	if (!have_openssl())
		GTEST_SKIP() << "peer missing: openssl is not installed";
	testcerts::TempDir dir;
	const auto kc = testcerts::make({"s_server.test", "IP:127.0.0.1"});
	const std::string certfile = dir.write("server.pem", testcerts::pem(kc, true));

	// With port 0 the system picks a free one, so parallel runs do not collide. The loop below
	// reads the number from the ACCEPT line that openssl prints.
	std::vector<std::string> args = {"openssl", "s_server", "-dtls", "-accept", "127.0.0.1:0", "-cert", certfile};
	args.insert(args.end(), kKeymat.begin(), kKeymat.end());
	OpensslProc srv(args);
	uint16_t port = 0;
	// Polls for at most 500 * 10 ms = 5 s and ends as soon as a port was found.
	for (int i = 0; i < 500 && !port; i++) {
		const std::string t = srv.text();
		const size_t p = t.find("ACCEPT 127.0.0.1:");
		if (p != std::string::npos)
			port = static_cast<uint16_t>(std::atoi(t.c_str() + p + 17));
		else
			usleep(10000);
	}
	ASSERT_NE(0, port) << srv.text();

	Ref<struct tls> ct;
	make_ctx(ct, "SRTP_AES128_CM_SHA1_80");
	End client(ct, false);
	ASSERT_EQ(0, client.connect(loopback(port)));
	// Waiting for a close as well makes a refused handshake fail at once, with the server's
	// output, instead of after the full time.
	ASSERT_TRUE(run_until([&] { return client.estab > 0 || client.closed > 0; }, 10000)) << srv.text();
	ASSERT_EQ(1, client.estab) << srv.text();

	enum srtp_suite suite;
	uint8_t cli[30], ser[30];
	ASSERT_EQ(0, tls_srtp_keyinfo(client.conn, &suite, cli, sizeof(cli), ser, sizeof(ser)));
	EXPECT_EQ(SRTP_AES_CM_128_HMAC_SHA1_80, suite);
	std::string theirs;
	// openssl prints the block in its own time, and the reader thread collects it meanwhile; 300
	// tries of 10 ms allow 3 s.
	for (int i = 0; i < 300 && (theirs = srv.keying_material()).empty(); i++)
		usleep(10000);
	EXPECT_EQ(theirs, block_of(cli, ser)) << srv.text();

	// Application data reaches s_server's output.
	ASSERT_EQ(0, client.send("hello from rovuzo\n"));
	bool seen = false;
	for (int i = 0; i < 300 && !seen; i++) {
		settle(10);
		seen = srv.text().find("hello from rovuzo") != std::string::npos;
	}
	EXPECT_TRUE(seen) << srv.text();
}

// The same comparison with the roles swapped. As our side is now the server, this would catch
// client and server keys being exchanged in just one of the two roles.
TEST_F(DtlsLoop, OpensslClientAgainstOurServerExportsTheSameKeys)
{
	if (!have_openssl())
		GTEST_SKIP() << "peer missing: openssl is not installed";
	Ref<struct tls> st;
	make_ctx(st, "SRTP_AES128_CM_SHA1_80");
	End server(st);
	char target[64];
	std::snprintf(target, sizeof(target), "127.0.0.1:%u", sa_port(&server.addr));

	std::vector<std::string> args = {"openssl", "s_client", "-dtls", "-connect", target};
	args.insert(args.end(), kKeymat.begin(), kKeymat.end());
	OpensslProc cli(args);
	ASSERT_TRUE(run_until([&] { return server.estab > 0 || server.closed > 0; }, 10000)) << cli.text();
	ASSERT_EQ(1, server.estab) << cli.text();

	enum srtp_suite suite;
	uint8_t ck[30], sk[30];
	ASSERT_EQ(0, tls_srtp_keyinfo(server.conn, &suite, ck, sizeof(ck), sk, sizeof(sk)));
	std::string theirs;
	for (int i = 0; i < 300 && (theirs = cli.keying_material()).empty(); i++)
		settle(10);
	// ck holds the client's key here too, although our end is the server: the buffers follow the
	// DTLS roles, not "ours" and "theirs".
	EXPECT_EQ(theirs, block_of(ck, sk)) << cli.text();
	EXPECT_NE(std::string::npos, cli.text().find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"));

	ASSERT_EQ(0, server.send("hello from our server\n"));
	bool seen = false;
	// Gives the record time to cross, be decrypted by openssl and reach the reader thread, for at
	// most 300 rounds.
	for (int i = 0; i < 300 && !seen; i++) {
		settle(10);
		seen = cli.text().find("hello from our server") != std::string::npos;
	}
	EXPECT_TRUE(seen) << cli.text();
}

} // namespace
