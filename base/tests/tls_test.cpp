// TLS contexts and certificate verification, with handshakes run in memory
// between a client and a server connection made from our contexts.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/tls.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tls_testcerts.h"

using testcerts::CertOpts;
using testcerts::KeyCert;

namespace {

// Drops its reference at the end of the scope. It has to be declared before the Side objects that
// point to the context, so that it is destroyed after them.
struct TlsRef {
	struct tls *t = nullptr;
	~TlsRef() { mem_deref(t); }
};

// One side of an in-memory connection.
struct Side {
	// Built by hand with just the context and the SSL object set and the rest zero, as there is no
	// transport below it. This is enough for the verification functions, which take this part of a
	// connection.
	struct tls_conn_d d = {};
	explicit Side(struct tls *tls)
	{
		d.tls = tls;
		d.ssl = SSL_new(tls_ssl_ctx(tls));
	}
	// Also frees the BIO that handshake() attached, because SSL_set_bio hands over its ownership.
	~Side() { SSL_free(d.ssl); }
	// A copy would free the same SSL object twice, and the address of d is handed to the functions
	// under test.
	Side(const Side &) = delete;
	Side &operator=(const Side &) = delete;
};

// Runs the handshake of a client and a server side over a BIO pair.
bool handshake(Side &c, Side &s)
{
	BIO *bc = nullptr, *bs = nullptr;
	// Size 0 selects the default buffer size in both directions. What one end writes, the other
	// reads, so no socket or event loop is needed.
	if (BIO_new_bio_pair(&bc, 0, &bs, 0) != 1)
		std::abort();
	// The same BIO serves for reading and writing; OpenSSL then takes over a single reference, so
	// there is nothing to release here.
	SSL_set_bio(c.d.ssl, bc, bc);
	SSL_set_bio(s.d.ssl, bs, bs);
	SSL_set_connect_state(c.d.ssl);
	SSL_set_accept_state(s.d.ssl);

	bool cdone = false, sdone = false;
	// The sides take turns, each going as far as it can until it waits for the other. The limit of
	// 50 turns makes a stuck handshake return false and not hang.
	for (int i = 0; i < 50 && !(cdone && sdone); ++i) {
		for (Side *x : {&c, &s}) {
			bool &done = (x == &c) ? cdone : sdone;
			if (done)
				continue;
			// With TLS 1.3 the client can finish a turn before the server has judged the client's
			// certificate, which is why both sides must report success.
			const int r = SSL_do_handshake(x->d.ssl);
			if (r == 1) {
				done = true;
				continue;
			}
			const int e = SSL_get_error(x->d.ssl, r);
			// Waiting for the peer is normal and leads to the next turn; any other error ends the
			// handshake.
			if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
				// Let the other side read the alert.
				Side *other = (x == &c) ? &s : &c;
				(void)SSL_do_handshake(other->d.ssl);
				// The OpenSSL error queue belongs to the thread. Entries left in it would confuse
				// the next SSL_get_error and fail the tests that expect an empty queue.
				ERR_clear_error();
				return false;
			}
		}
	}
	// TLS 1.3: the server's tickets and a client alert travel after the
	// client's handshake ends.
	char buf[16];
	(void)SSL_read(c.d.ssl, buf, sizeof(buf));
	(void)SSL_read(s.d.ssl, buf, sizeof(buf));
	ERR_clear_error();
	// The two reads above do not count towards the result; they normally find no data and just
	// process what is waiting.
	return cdone && sdone;
}

// The certificate files are made once for the suite and the environment is set for each test. Most
// tests go through connect(), which builds both contexts, lets the caller configure the client,
// runs the handshake in memory and returns what the client concluded.
class TlsVerify : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		ca_ = new KeyCert(testcerts::make({"Test CA", "", -3600, 86400 * 30, true}));
		other_ca_ = new KeyCert(testcerts::make({"Other CA", "", -3600, 86400 * 30, true}));
		// Plays the authority of the system store. It never goes into the file given to the client
		// context, so a chain below it can be completed through the system store alone.
		sys_ca_ = new KeyCert(testcerts::make({"System CA", "", -3600, 86400 * 30, true}));

		auto leaf = [](const char *name, const CertOpts &opts, const KeyCert &issuer) {
			const KeyCert kc = testcerts::make(opts, &issuer);
			return dir_->write(name, testcerts::pem(kc, true));
		};
		ca_file_ = dir_->write("ca.pem", testcerts::pem(*ca_, false));
		sys_bundle_ = dir_->write("system.pem", testcerts::pem(*sys_ca_, false));
		good_ = leaf("good.pem", {"server.test", "DNS:server.test,IP:127.0.0.1,IP:::1"}, *ca_);
		expired_ = leaf("expired.pem", {"server.test", "DNS:server.test", -86400 * 10, -86400}, *ca_);
		unknown_ = leaf("unknown.pem", {"server.test", "DNS:server.test"}, *other_ca_);
		// The address stands in the common name and there is no subjectAltName; the next file adds
		// one with a DNS name. Together they show when the common name still counts.
		cn_ip_ = leaf("cnip.pem", {"127.0.0.1", ""}, *ca_);
		cn_ip_san_ = leaf("cnipsan.pem", {"127.0.0.1", "DNS:other.test"}, *ca_);
		// The wildcard covers just a part of the first label. "server.test" would fit the pattern,
		// but the tests expect it to be refused.
		partial_ = leaf("partial.pem", {"wild", "DNS:ser*.test"}, *ca_);
		sys_leaf_ = leaf("sysleaf.pem", {"server.test", "DNS:server.test,IP:127.0.0.1"}, *sys_ca_);
		const KeyCert self = testcerts::make({"server.test", "DNS:server.test"});
		self_ = dir_->write("self.pem", testcerts::pem(self, true));
	}
	static void TearDownTestSuite()
	{
		delete ca_;
		delete other_ca_;
		delete sys_ca_;
		delete dir_;
	}

	void SetUp() override
	{
		// The system CA store of these tests: one CA of their own.
		const char *old = std::getenv("SSL_CERT_FILE");
		// Copied at once, since the setenv below may invalidate the pointer from getenv.
		saved_env_ = old ? old : "";
		// Tells a variable that was not set from one set to an empty text, so that TearDown can
		// restore either state.
		had_env_ = old != nullptr;
		setenv("SSL_CERT_FILE", sys_bundle_.c_str(), 1);
		// OpenSSL looks in this directory for names built from a subject hash. The test files are
		// named differently, so they are not found there, and the machine's own directory is not
		// used.
		setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
	}
	void TearDown() override
	{
		if (had_env_)
			setenv("SSL_CERT_FILE", saved_env_.c_str(), 1);
		else
			unsetenv("SSL_CERT_FILE");
		unsetenv("SSL_CERT_DIR");
	}

	// A client with the test CA (unless with_ca is false) against a server
	// with the given certificate file; setup configures the client side.
	struct Result {
		bool ok;
		// The X509_V_ code OpenSSL kept for the client's view of the server; X509_V_OK also when
		// no check was made.
		long verify_result;
		// Whether check_host counts as verified, which is a separate question from whether the
		// handshake succeeded.
		bool verified_host;
		std::string log;
	};
	static Result connect(const std::string &server_file, const std::function<void(struct tls_conn_d *)> &setup,
		bool with_ca = true, const std::string &check_host = "server.test", bool verify_server = true)
	{
		TlsRef server, client;
		EXPECT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, server_file.c_str(), nullptr));
		EXPECT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		if (with_ca) {
			EXPECT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
		}
		if (!verify_server)
			tls_disable_verify_server(client.t);

		// Declared after the contexts and so destroyed before them.
		Side c(client.t), s(server.t);
		DbgCapture dbg;
		// The target name, address or pins must be in place before the first handshake step, as
		// the certificate is judged during it.
		setup(&c.d);
		Result r;
		r.ok = handshake(c, s);
		// Read while both sides still exist; the result keeps plain values and no pointers into
		// the connection.
		r.verify_result = SSL_get_verify_result(c.d.ssl);
		r.verified_host = tls_peer_verified_host(&c.d, check_host.c_str());
		r.log = dbg.text();
		return r;
	}

	static testcerts::TempDir *dir_;
	static KeyCert *ca_, *other_ca_, *sys_ca_;
	static std::string ca_file_, sys_bundle_, good_, expired_, unknown_, cn_ip_, cn_ip_san_, partial_, sys_leaf_,
		self_;

	std::string saved_env_;
	bool had_env_ = false;
};

testcerts::TempDir *TlsVerify::dir_;
KeyCert *TlsVerify::ca_, *TlsVerify::other_ca_, *TlsVerify::sys_ca_;
std::string TlsVerify::ca_file_, TlsVerify::sys_bundle_, TlsVerify::good_, TlsVerify::expired_, TlsVerify::unknown_,
	TlsVerify::cn_ip_, TlsVerify::cn_ip_san_, TlsVerify::partial_, TlsVerify::sys_leaf_, TlsVerify::self_;

// A null with a type. The same functions are also called with struct tls_conn pointers, so the
// argument has to say which kind of connection is meant.
struct tls_conn_d *const kNoConn = nullptr;

// Returns a setup step for connect() that sets the expected server name. It keeps the pointer and
// not a copy, so the text must live until the step has run; literals do.
auto host(const char *h)
{
	return [h](struct tls_conn_d *d) { ASSERT_EQ(0, tls_set_verify_server(d, h)); };
}

// An address target is set twice, first as the server to expect and then as the address that must
// match the certificate.
auto ip(const char *a)
{
	return [a](struct tls_conn_d *d) {
		ASSERT_EQ(0, tls_set_verify_server(d, a));
		ASSERT_EQ(0, tls_set_verify_ip(d, a));
	};
}

// Builds the log line with the error number. The line end belongs to the search text, so that a
// search for 1 cannot match a logged 18.
std::string three_lines(int err)
{
	return std::string("tls: tls_verify_handler: err          = ") + std::to_string(err) + "\n";
}

} // namespace

TEST_F(TlsVerify, HostNames)
{
	struct {
		const char *what;
		const std::string &file;
		const char *name;
		bool ok;
		long result;
	} cases[] = {
		{"right name", good_, "server.test", true, X509_V_OK},
		{"name in another case", good_, "SERVER.Test", true, X509_V_OK},
		{"wrong name", good_, "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
		{"expired", expired_, "server.test", false, X509_V_ERR_CERT_HAS_EXPIRED},
		{"unknown CA", unknown_, "server.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
		{"self-signed", self_, "server.test", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
		{"partial wildcard", partial_, "server.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The name from the case is both the target set on the client and the one asked about
		// afterwards.
		const Result r = connect(c.file, host(c.name), true, c.name);
		EXPECT_EQ(c.ok, r.ok);
		EXPECT_EQ(c.result, r.verify_result);
		EXPECT_EQ(c.ok, r.verified_host);
		if (!c.ok) {
			EXPECT_NE(std::string::npos, r.log.find(three_lines(static_cast<int>(c.result)))) << r.log;
			// Depth 0 is the server's own certificate; every refusal in this table is reported
			// there and not at an issuer.
			EXPECT_NE(std::string::npos, r.log.find("tls: tls_verify_handler: depth        = 0\n"))
				<< r.log;
		}
	}
}

TEST_F(TlsVerify, IpAddresses)
{
	struct {
		const char *what;
		const std::string &file;
		const char *addr;
		bool ok;
	} cases[] = {
		{"IPv4 in subjectAltName", good_, "127.0.0.1", true},
		{"IPv6 in subjectAltName", good_, "::1", true},
		{"other address", good_, "127.0.0.2", false},
		{"common name without subjectAltName", cn_ip_, "127.0.0.1", true},
		{"common name, IPv4-mapped text", cn_ip_, "::ffff:127.0.0.1", true},
		{"common name with a subjectAltName", cn_ip_san_, "127.0.0.1", false},
		{"common name, other address", cn_ip_, "127.0.0.9", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Result r = connect(c.file, ip(c.addr), true, c.addr);
		EXPECT_EQ(c.ok, r.ok);
		EXPECT_EQ(c.ok ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH, r.verify_result);
		// An address never counts as a verified host.
		EXPECT_FALSE(r.verified_host);
	}
}

// A chain the context's store cannot complete is checked against the
// system store for the expected host name; an address target has none.
TEST_F(TlsVerify, SystemStoreFallback)
{
	// The client has a CA file here, but it holds the wrong authority. The first check therefore
	// fails to find the issuer, and the system store completes the chain.
	Result r = connect(sys_leaf_, host("server.test"));
	EXPECT_TRUE(r.ok);
	EXPECT_EQ(X509_V_OK, r.verify_result);
	EXPECT_TRUE(r.verified_host);

	// No CA configured at all: the system store alone.
	r = connect(sys_leaf_, host("server.test"), false);
	EXPECT_TRUE(r.ok);
	EXPECT_TRUE(r.verified_host);

	// The system store still checks the name.
	r = connect(sys_leaf_, host("other.test"), false, "other.test");
	EXPECT_FALSE(r.ok);

	r = connect(sys_leaf_, ip("127.0.0.1"), true, "127.0.0.1");
	EXPECT_FALSE(r.ok);
	// Same server certificate as above and the address is in it, but an address target gets no
	// second check. The error stays the unknown issuer and is not an address mismatch.
	EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, r.verify_result);

	// A certificate the system does not trust either.
	r = connect(unknown_, host("server.test"), false);
	EXPECT_FALSE(r.ok);
}

TEST_F(TlsVerify, ServerVerificationOff)
{
	// Only SNI is set: the bad certificate passes, nothing is verified.
	Result r = connect(unknown_, host("server.test"), true, "server.test", false);
	EXPECT_TRUE(r.ok);
	// A handshake that passed without verification must not leave the host looking verified.
	EXPECT_FALSE(r.verified_host);

	r = connect(unknown_, ip("127.0.0.1"), true, "127.0.0.1", false);
	EXPECT_TRUE(r.ok);
	EXPECT_FALSE(r.verified_host);

	// Nothing configured: not verified even with a good certificate.
	r = connect(good_, [](struct tls_conn_d *) {});
	// The client has the right CA and the server a good certificate, yet without a target there is
	// no name the result could stand for.
	EXPECT_TRUE(r.ok);
	EXPECT_FALSE(r.verified_host);
}

// SHA-256 of the certificate in a PEM file.
std::string digest_of(const std::string &file)
{
	FILE *f = std::fopen(file.c_str(), "r");
	if (!f)
		std::abort();
	// Reads the first certificate block and ignores the private key that follows it in the same
	// file.
	X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
	std::fclose(f);
	unsigned char md[32];
	unsigned int len = 0;
	if (!x || X509_digest(x, EVP_sha256(), md, &len) != 1 || len != 32)
		std::abort();
	X509_free(x);
	// The raw 32 bytes and not hex text, so that several digests can simply be joined into one
	// array of pins.
	return std::string(reinterpret_cast<char *>(md), 32);
}

// A pin covers a server no authority vouches for, but never its name,
// address or validity; and a pinned connection takes no other certificate,
// even one an authority vouches for.
TEST_F(TlsVerify, PinnedCertificates)
{
	const std::string self_ip =
		dir_->write("selfip.pem", testcerts::pem(testcerts::make({"registrar", "IP:127.0.0.1"}), true));
	const std::string other(32, '\x5a');
	// Wraps a target step and adds the pins after it. Target and pins are captured by value, as
	// the resulting step is stored in the table and runs later.
	auto pinned = [](std::function<void(struct tls_conn_d *)> target, std::vector<std::string> pins) {
		return [target, pins](struct tls_conn_d *d) {
			target(d);
			std::string all;
			// The pins are passed as one block of 32 bytes each plus their count: three pins make
			// 96 bytes and a count of 3.
			for (const auto &p : pins)
				all += p;
			ASSERT_EQ(0,
				tls_set_pinned_sha256(d, reinterpret_cast<const uint8_t *>(all.data()), pins.size()));
		};
	};
	struct {
		const char *what;
		std::string file;
		std::function<void(struct tls_conn_d *)> setup;
		const char *name;
		bool with_ca;
		bool verify_server;
		long result;
		// Whether the log must say that the pin was accepted in place of an authority. That can be
		// true for a refused connection as well: the pin settles the issuer, then the name,
		// address or date fails.
		bool warned;
	} cases[] = {
		{"self-signed, pinned", self_, pinned(host("server.test"), {digest_of(self_)}), "server.test", true,
			true, X509_V_OK, true},
		{"self-signed, second of three pins", self_,
			pinned(host("server.test"), {other, digest_of(self_), digest_of(good_)}), "server.test", true,
			true, X509_V_OK, true},
		{"self-signed, other pin", self_, pinned(host("server.test"), {other}), "server.test", true, true,
			X509_V_ERR_CERT_REJECTED, false},
		{"self-signed, pinned, wrong name", self_, pinned(host("other.test"), {digest_of(self_)}), "other.test",
			true, true, X509_V_ERR_HOSTNAME_MISMATCH, true},
		{"self-signed, pinned, by address", self_ip, pinned(ip("127.0.0.1"), {digest_of(self_ip)}), "127.0.0.1",
			true, true, X509_V_OK, true},
		{"self-signed, pinned, other address", self_ip, pinned(ip("127.0.0.2"), {digest_of(self_ip)}),
			"127.0.0.2", true, true, X509_V_ERR_IP_ADDRESS_MISMATCH, true},
		{"unknown authority, pinned", unknown_, pinned(host("server.test"), {digest_of(unknown_)}),
			"server.test", true, true, X509_V_OK, true},
		{"authority's certificate, pinned", good_, pinned(host("server.test"), {digest_of(good_)}),
			"server.test", true, true, X509_V_OK, false},
		{"authority's certificate, other pin", good_, pinned(host("server.test"), {digest_of(self_)}),
			"server.test", true, true, X509_V_ERR_CERT_REJECTED, false},
		{"expired, pinned", expired_, pinned(host("server.test"), {digest_of(expired_)}), "server.test", false,
			true, X509_V_ERR_CERT_HAS_EXPIRED, true},
		{"verification off, other pin", self_, pinned(host("server.test"), {other}), "server.test", true, false,
			X509_V_ERR_CERT_REJECTED, false},
		{"verification off, pinned", self_, pinned(host("server.test"), {digest_of(self_)}), "server.test",
			true, false, X509_V_OK, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Result r = connect(c.file, c.setup, c.with_ca, c.name, c.verify_server);
		// With verification on or off, the handshake succeeds exactly when the expected code is
		// X509_V_OK.
		EXPECT_EQ(c.result == X509_V_OK, r.ok) << r.log;
		EXPECT_EQ(c.result, r.verify_result) << r.log;
		EXPECT_EQ(c.warned, r.log.find("accepted on its pinned SHA-256 fingerprint") != std::string::npos)
			<< r.log;
		// A pin mismatch has its own error code and log line, and neither may appear without the
		// other.
		EXPECT_EQ(c.result == X509_V_ERR_CERT_REJECTED,
			r.log.find("does not match the pinned SHA-256 fingerprint") != std::string::npos)
			<< r.log;
	}

	// Arguments.
	TlsRef t;
	ASSERT_EQ(0, tls_alloc(&t.t, TLS_METHOD_TLS, nullptr, nullptr));
	Side c(t.t);
	// Five digests of 32 bytes, one more than a connection accepts: a count of 5 gives RV_E2BIG
	// below and 4 is taken.
	const uint8_t five[5 * 32] = {};
	EXPECT_EQ(RV_EINVAL, tls_set_pinned_sha256(kNoConn, five, 1));
	EXPECT_EQ(RV_EINVAL, tls_set_pinned_sha256(&c.d, nullptr, 1));
	EXPECT_EQ(RV_E2BIG, tls_set_pinned_sha256(&c.d, five, 5));
	EXPECT_EQ(0, tls_set_pinned_sha256(&c.d, five, 4));
	EXPECT_EQ(4, c.d.pin_count);
	// Null with a count of 0 clears the pins, while null with a count of 1 was refused above.
	EXPECT_EQ(0, tls_set_pinned_sha256(&c.d, nullptr, 0));
	EXPECT_EQ(0, c.d.pin_count);
}

TEST_F(TlsVerify, SniNameSentToServer)
{
	TlsRef server;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	// The name must reach the server even when the client does not verify, as the server may
	// choose its certificate by it.
	for (bool verify : {true, false}) {
		TlsRef client;
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
		if (!verify)
			tls_disable_verify_server(client.t);
		Side c(client.t), s(server.t);
		ASSERT_EQ(0, tls_set_verify_server(&c.d, "server.test"));
		ASSERT_TRUE(handshake(c, s));
		// Asked of the server's SSL object, so this is the name that really arrived and not the
		// one stored on the client.
		EXPECT_STREQ("server.test", SSL_get_servername(s.d.ssl, TLSEXT_NAMETYPE_host_name));
	}
}

TEST_F(TlsVerify, ArgumentsRefused)
{
	TlsRef t;
	ASSERT_EQ(0, tls_alloc(&t.t, TLS_METHOD_TLS, nullptr, nullptr));
	Side c(t.t);
	DbgCapture dbg;
	EXPECT_EQ(RV_EINVAL, tls_set_verify_server(kNoConn, "a.test"));
	EXPECT_EQ(RV_EINVAL, tls_set_verify_server(&c.d, nullptr));
	EXPECT_EQ(RV_EINVAL, tls_set_verify_ip(&c.d, ""));
	EXPECT_EQ(RV_EINVAL, tls_set_verify_ip(&c.d, "not-an-address"));
	EXPECT_EQ(RV_EINVAL, tls_verify_client(kNoConn));
	EXPECT_EQ(RV_EINVAL, tls_set_verify_client_handler(kNoConn, 0, nullptr, nullptr));
	EXPECT_FALSE(tls_peer_verified_host(&c.d, ""));
	EXPECT_FALSE(tls_peer_verified_host(kNoConn, "a.test"));

	tls_disable_verify_server(t.t);
	// The same text was refused above. With verification switched off on the context, the call
	// returns before it parses the address.
	EXPECT_EQ(0, tls_set_verify_ip(&c.d, "not-an-address")); // nothing done
}

TEST_F(TlsVerify, ClientCertificates)
{
	TlsRef server, client;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(server.t, ca_file_.c_str(), nullptr));
	// The flag on the context permits the request; tls_verify_client() then applies it to one
	// connection. With the flag off, that call still returns 0 but no certificate is demanded.
	tls_enable_verify_client(server.t, true);

	// A client with a certificate from the CA passes; one from another CA
	// and one without a certificate are refused.
	struct {
		const std::string *file;
		bool ok;
	} cases[] = {{&good_, true}, {&unknown_, false}, {nullptr, false}};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.file ? *cs.file : "no certificate");
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, cs.file ? cs.file->c_str() : nullptr, nullptr));
		// The client accepts whatever the server shows, so a failed handshake can come only from
		// the server's judgement of the client.
		tls_disable_verify_server(client.t);
		{
			// The block ends the two sides before the client context they point to is released
			// below.
			Side c(client.t), s(server.t);
			DbgCapture dbg;
			ASSERT_EQ(0, tls_verify_client(&s.d));
			EXPECT_EQ(cs.ok, handshake(c, s));
		}
		// Stores the null that mem_deref returns, so the next case can allocate into the same
		// holder and its destructor does not release the context twice.
		client.t = static_cast<struct tls *>(mem_deref(client.t));
	}

	// Flag off: no client certificate asked for.
	tls_enable_verify_client(server.t, false);
	ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
	tls_disable_verify_server(client.t);
	Side c(client.t), s(server.t);
	ASSERT_EQ(0, tls_verify_client(&s.d));
	EXPECT_TRUE(handshake(c, s));
}

TEST_F(TlsVerify, PerConnectionHandler)
{
	// Shared with the handler through its argument pointer: how often it was called, and what it
	// should answer when OpenSSL found a fault.
	struct Seen {
		int calls = 0;
		int verdict = 1;
	};
	for (int verdict : {1, 0}) {
		SCOPED_TRACE(verdict);
		TlsRef server, client;
		// The issuer is unknown to the client, so OpenSSL reports a fault and the verdict of the
		// handler decides the outcome.
		ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, unknown_.c_str(), nullptr));
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		Side c(client.t), s(server.t);
		Seen seen;
		seen.verdict = verdict;
		DbgCapture dbg;
		ASSERT_EQ(0, tls_set_verify_client_handler(
				     &c.d, 4,
				     [](int ok, void *arg) {
					     auto *st = static_cast<Seen *>(arg);
					     ++st->calls;
					     // Steps that passed stay passed; a fault is overruled with verdict 1 and
					     // confirmed with verdict 0.
					     return ok ? 1 : st->verdict;
				     },
				     &seen));
		// The second argument of the setter, 4, must have become the verification depth.
		EXPECT_EQ(4, SSL_get_verify_depth(c.d.ssl));
		EXPECT_EQ(verdict == 1, handshake(c, s));
		EXPECT_GT(seen.calls, 0);
		// Error 20 is X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY. It is logged for both
		// verdicts, so an overruled fault still leaves a trace.
		EXPECT_NE(std::string::npos, dbg.text().find("tls: tls_verify_handler_ud: err          = 20\n"));
	}
}

TEST_F(TlsVerify, PostHandshakeClientAuth)
{
	TlsRef server, client;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(server.t, ca_file_.c_str(), nullptr));
	ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	tls_disable_verify_server(client.t);

	// The second round is the failing one: a client that did not announce post-handshake
	// authentication in its hello must not be asked for a certificate later.
	for (bool client_offers : {true, false}) {
		SCOPED_TRACE(client_offers);
		Side c(client.t), s(server.t);
		if (client_offers)
			SSL_set_post_handshake_auth(c.d.ssl, 1);
		// With the post-handshake flag the server sends no certificate request in the first
		// handshake, which leaves it for the call under test.
		SSL_set_verify(s.d.ssl, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, nullptr);
		ASSERT_TRUE(handshake(c, s));
		DbgCapture dbg;
		if (client_offers) {
			// Success means that the request could be started; the client's answer is not waited
			// for here.
			EXPECT_EQ(0, tls_verify_client_post_handshake(&s.d));
		} else {
			EXPECT_EQ(RV_EFAULT, tls_verify_client_post_handshake(&s.d));
			EXPECT_NE(std::string::npos, dbg.text().find("tls: SSL_verify_client_post_handshake error: "));
		}
	}
	EXPECT_EQ(RV_EINVAL, tls_verify_client_post_handshake(kNoConn));
}

TEST_F(TlsVerify, ContextAllocation)
{
	DbgCapture dbg;
	struct tls *t = nullptr;
	EXPECT_EQ(RV_EINVAL, tls_alloc(nullptr, TLS_METHOD_TLS, nullptr, nullptr));
	// The cast produces a value outside the supported methods, which the compiler would otherwise
	// reject.
	EXPECT_EQ(RV_ENOSYS, tls_alloc(&t, static_cast<enum tls_method>(2), nullptr, nullptr));
	EXPECT_NE(std::string::npos, dbg.text().find("tls: tls method 2 not supported\n"));

	const KeyCert kc = testcerts::make({"server.test", "DNS:server.test"}, ca_);
	// Certificate in clear text followed by its key encrypted under a passphrase, so a failure
	// below is due to the key and not the certificate.
	const std::string enc =
		dir_->write("enc.pem", testcerts::pem(kc, false) + testcerts::key_pem_encrypted(kc, "s3cret"));
	EXPECT_EQ(0, tls_alloc(&t, TLS_METHOD_TLS, enc.c_str(), "s3cret"));
	t = static_cast<struct tls *>(mem_deref(t));
	EXPECT_EQ(RV_EINVAL, tls_alloc(&t, TLS_METHOD_TLS, enc.c_str(), "wrong"));
	EXPECT_EQ(RV_EINVAL, tls_alloc(&t, TLS_METHOD_TLS, enc.c_str(), nullptr)); // never prompts
	EXPECT_NE(std::string::npos, dbg.text().find("tls: Can't read key file: "));
	EXPECT_EQ(RV_EINVAL, tls_alloc(&t, TLS_METHOD_TLS, (dir_->path() + "/missing.pem").c_str(), nullptr));
	EXPECT_NE(std::string::npos, dbg.text().find("tls: Can't read certificate file: "));
	// The failed calls above must not leave a context behind, as the caller would have no reason
	// to release it.
	EXPECT_EQ(nullptr, t);

	ASSERT_EQ(0, tls_alloc(&t, TLS_METHOD_DTLS, nullptr, nullptr));
	t = static_cast<struct tls *>(mem_deref(t));

	// Trust store and purpose.
	ASSERT_EQ(0, tls_alloc(&t, TLS_METHOD_TLS, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tls_add_cafile_path(t, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tls_add_cafile_path(nullptr, ca_file_.c_str(), nullptr));
	// A regular file given as the directory: the kind of path is checked and not just its
	// existence.
	EXPECT_EQ(RV_ENOTDIR, tls_add_cafile_path(t, nullptr, ca_file_.c_str()));
	EXPECT_EQ(RV_ENOENT, tls_add_cafile_path(t, (dir_->path() + "/missing.pem").c_str(), nullptr));
	EXPECT_EQ(0, tls_add_cafile_path(t, ca_file_.c_str(), dir_->path().c_str()));
	EXPECT_EQ(0, tls_set_verify_purpose(t, "sslserver"));
	EXPECT_EQ(RV_EINVAL, tls_set_verify_purpose(t, "nonsense"));
	EXPECT_EQ(0, tls_set_resumption(t, TLS_RESUMPTION_IDS | TLS_RESUMPTION_TICKETS));
	EXPECT_EQ(0, tls_set_resumption(t, 0));
	EXPECT_EQ(RV_EINVAL, tls_set_resumption(nullptr, 0));
	mem_deref(t);
}

TEST_F(TlsVerify, OwnCertificate)
{
	TlsRef t;
	ASSERT_EQ(0, tls_alloc(&t.t, TLS_METHOD_DTLS, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tls_set_selfsigned_ec(t.t, nullptr, "prime256v1"));
	// An unknown curve name gets its own error, apart from the RV_EINVAL for absent arguments.
	EXPECT_EQ(RV_ENOTSUP, tls_set_selfsigned_ec(t.t, "me", "no-such-curve"));
	ASSERT_EQ(0, tls_set_selfsigned_ec(t.t, "me", "prime256v1"));

	// A borrowed pointer that belongs to the context; it must not be freed here or used after the
	// certificate is replaced below.
	X509 *x = SSL_CTX_get0_certificate(tls_ssl_ctx(t.t));
	ASSERT_NE(nullptr, x);
	char cn[64];
	X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
	EXPECT_STREQ("me", cn);
	// Subject equal to issuer makes it self-issued; the signature check with its own public key
	// further down completes the proof that it is self-signed.
	EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)));
	// The version field counts from 0, so 2 stands for X.509 version 3.
	EXPECT_EQ(2, X509_get_version(x));
	int days, secs;
	// A null start time means now, so a date in the past gives negative days. The tolerance of one
	// day absorbs the time between creation and check and the rounding to whole days.
	ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x)));
	EXPECT_NEAR(-365, days, 1);
	ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x)));
	EXPECT_NEAR(3650, days, 1);
	EXPECT_EQ(1, X509_verify(x, X509_get0_pubkey(x)));

	// From PEM: certificate and key in one text, or apart; a key of another
	// certificate is refused.
	const KeyCert a = testcerts::make({"a.test", ""});
	const KeyCert b = testcerts::make({"b.test", ""});
	const std::string both = testcerts::pem(a, true);
	EXPECT_EQ(0, tls_set_certificate(t.t, both.data(), both.size()));
	EXPECT_EQ(0, X509_cmp(a.cert.get(), SSL_CTX_get0_certificate(tls_ssl_ctx(t.t))));

	const std::string cert_b = testcerts::pem(b, false);
	// The combined text starts with exactly the certificate text, so cutting off that length
	// leaves the key alone.
	const std::string key_b = testcerts::pem(b, true).substr(cert_b.size());
	EXPECT_EQ(0, tls_set_certificate_pem(t.t, cert_b.data(), cert_b.size(), key_b.data(), key_b.size()));

	const std::string key_a = both.substr(testcerts::pem(a, false).size());
	DbgCapture dbg;
	// Certificate b with the key of a: both parse, but they do not belong together, and the log
	// names the step that failed.
	EXPECT_EQ(RV_ENOMEM, tls_set_certificate_pem(t.t, cert_b.data(), cert_b.size(), key_a.data(), key_a.size()));
	EXPECT_EQ("tls: set_certificate_pem: use_PrivateKey failed\n", dbg.text());
	EXPECT_EQ(RV_ENOMEM, tls_set_certificate(t.t, cert_b.data(), cert_b.size())); // no key in it
	EXPECT_EQ(RV_EINVAL, tls_set_certificate_pem(t.t, cert_b.data(), 0, nullptr, 0));
	// A key pointer with length 0 is refused; it does not count as "no key given".
	EXPECT_EQ(RV_EINVAL, tls_set_certificate_pem(t.t, cert_b.data(), cert_b.size(), key_a.data(), 0));
	EXPECT_EQ(RV_EINVAL, tls_set_certificate_pem(nullptr, cert_b.data(), cert_b.size(), nullptr, 0));
	// The failures above went through OpenSSL, yet none of its errors may stay queued for a later,
	// unrelated call.
	EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(TlsVerify, TrustAll)
{
	TlsRef server, client;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_set_selfsigned_ec(server.t, "server", "prime256v1"));
	// Both sides ask for the other's certificate and accept any. The self-signed ones, which no
	// authority vouches for, can then be exchanged and inspected by the application.
	tls_set_verify_client_trust_all(server.t);
	ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_set_selfsigned_ec(client.t, "client", "prime256v1"));
	tls_set_verify_client_trust_all(client.t);

	Side c(client.t), s(server.t);
	ASSERT_TRUE(handshake(c, s));
	// Each side got the other's self-signed certificate.
	EXPECT_NE(nullptr, SSL_get0_peer_certificate(s.d.ssl));
	EXPECT_NE(nullptr, SSL_get0_peer_certificate(c.d.ssl));
}

TEST_F(TlsVerify, ServerNameIndication)
{
	const KeyCert a = testcerts::make({"a.test", "DNS:alpha.test,IP:192.0.2.1"}, ca_);
	const KeyCert b = testcerts::make({"b.test", "DNS:Beta.test"}, ca_);
	const std::string fa = dir_->write("sni-a.pem", testcerts::pem(a, true));
	const std::string fb = dir_->write("sni-b.pem", testcerts::pem(b, true));

	TlsRef server;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	// With no entries the lookup finds nothing, even though the context has a main certificate.
	EXPECT_EQ(nullptr, tls_cert_for_sni(server.t, "a.test"));
	ASSERT_EQ(0, tls_add_certf(server.t, fa.c_str(), "a.test", nullptr));
	// Added without a host name, so it can be found just by the names inside the certificate.
	ASSERT_EQ(0, tls_add_certf(server.t, fb.c_str(), nullptr, nullptr));
	{
		DbgCapture dbg;
		EXPECT_EQ(
			RV_EINVAL, tls_add_certf(server.t, (dir_->path() + "/missing.pem").c_str(), nullptr, nullptr));
	}
	// The failed addition must not have left a half-built entry in the list.
	EXPECT_EQ(2u, list_count(tls_certs(server.t)));

	// Entries keep the order in which they were added: the first is at the head, the second at the
	// tail.
	struct tls_cert *ca = static_cast<struct tls_cert *>(list_head(tls_certs(server.t))->data);
	struct tls_cert *cb = static_cast<struct tls_cert *>(list_tail(tls_certs(server.t))->data);
	// Without a name the lookup returns the first entry. Names match without regard to case,
	// against the given host name, the common name and the subjectAltName entries, including
	// addresses.
	struct {
		const char *name;
		struct tls_cert *want;
	} lookups[] = {
		{nullptr, ca},
		{"", ca},
		{"a.test", ca},
		{"A.TEST", ca},
		{"alpha.test", ca},
		{"ALPHA.test", ca},
		{"192.0.2.1", ca},
		{"b.test", cb},
		{"beta.test", cb},
		{"gamma.test", nullptr},
		{"192.0.2.2", nullptr},
	};
	for (const auto &l : lookups) {
		SCOPED_TRACE(l.name ? l.name : "(none)");
		EXPECT_EQ(l.want, tls_cert_for_sni(server.t, l.name));
	}
	EXPECT_EQ(0, X509_cmp(a.cert.get(), tls_cert_x509(ca)));
	EXPECT_NE(nullptr, tls_cert_ctx(cb));

	// Handshakes: the requested name picks the certificate; no name gives the
	// main one; an unknown name is refused with unrecognized_name.
	struct {
		const char *sni;
		bool ok;
		// Null on a successful handshake means that the main certificate is expected, which is
		// recognised by its common name.
		X509 *want;
	} shakes[] = {
		{"BETA.TEST", true, b.cert.get()},
		{"alpha.test", true, a.cert.get()},
		{nullptr, true, nullptr},
		{"gamma.test", false, nullptr},
	};
	for (const auto &sh : shakes) {
		SCOPED_TRACE(sh.sni ? sh.sni : "(none)");
		TlsRef client;
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
		Side c(client.t), s(server.t);
		if (sh.sni) {
			ASSERT_EQ(1, SSL_set_tlsext_host_name(c.d.ssl, sh.sni));
		}
		struct Alert {
			int desc = -1;
		} alert;
		SSL_set_msg_callback_arg(c.d.ssl, &alert);
		SSL_set_msg_callback(
			c.d.ssl, [](int write_p, int, int type, const void *buf, size_t len, SSL *, void *arg) {
				// Only alerts received by the client count. An alert has two bytes, level and
				// description, and the second one is kept.
				if (!write_p && type == SSL3_RT_ALERT && len == 2)
					static_cast<Alert *>(arg)->desc = static_cast<const unsigned char *>(buf)[1];
			});
		EXPECT_EQ(sh.ok, handshake(c, s));
		if (sh.ok) {
			X509 *peer = SSL_get0_peer_certificate(c.d.ssl);
			ASSERT_NE(nullptr, peer);
			char cn[64];
			X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
			if (sh.want) {
				EXPECT_EQ(0, X509_cmp(sh.want, peer)) << cn;
			} else {
				EXPECT_STREQ("server.test", cn);
			}
		} else {
			EXPECT_EQ(SSL_AD_UNRECOGNIZED_NAME, alert.desc);
		}
	}
}

// Entries leave with the owner that added them: a name another owner also
// holds is then served that owner's certificate; entries of other owners
// and those added without one stay. With none left, a named request gets
// the main certificate again, as before the first entry.
TEST_F(TlsVerify, ServerCertificatesLeaveWithTheirOwner)
{
	// A and B carry the same name but are different certificates, so comparing them shows whose
	// entry was used. Y and N have names of their own.
	const std::map<std::string, KeyCert> certs = {
		{"A", testcerts::make({"x.test", "DNS:x.test"}, ca_)},
		{"B", testcerts::make({"x.test", "DNS:x.test"}, ca_)},
		{"Y", testcerts::make({"y.test", "DNS:y.test"}, ca_)},
		{"N", testcerts::make({"n.test", "DNS:n.test"}, ca_)},
	};
	std::map<std::string, std::string> files;
	for (const auto &[label, kc] : certs)
		files[label] = dir_->write("owned-" + label + ".pem", testcerts::pem(kc, true));

	TlsRef server, fresh;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	ASSERT_EQ(0, tls_alloc(&fresh.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	// A variable and not the context itself: the lambdas capture it by reference, and the last
	// part of the test points it at the second context.
	struct tls *srv = server.t; // the context the lambdas ask
	// An owner is just an address. The values are never read; what matters is that the three
	// variables are distinct.
	int o1 = 0, o2 = 0, o3 = 0;

	// What a client asking for name is served: a certificate's label,
	// "main", or "alert <n>" when the handshake fails.
	auto served = [&](const char *name) -> std::string {
		TlsRef client;
		EXPECT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		EXPECT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
		Side c(client.t), s(srv);
		EXPECT_EQ(1, SSL_set_tlsext_host_name(c.d.ssl, name));
		// Stays -1 if the handshake fails without an alert reaching the client, so the result
		// would read "alert -1".
		int alert = -1;
		SSL_set_msg_callback_arg(c.d.ssl, &alert);
		SSL_set_msg_callback(
			c.d.ssl, [](int write_p, int, int type, const void *buf, size_t len, SSL *, void *arg) {
				if (!write_p && type == SSL3_RT_ALERT && len == 2)
					*static_cast<int *>(arg) = static_cast<const unsigned char *>(buf)[1];
			});
		if (!handshake(c, s))
			return "alert " + std::to_string(alert);
		X509 *peer = SSL_get0_peer_certificate(c.d.ssl);
		for (const auto &[label, kc] : certs)
			if (peer && X509_cmp(kc.cert.get(), peer) == 0)
				return label;
		return peer ? "main" : "none";
	};
	// The label of the entry the lookup finds, "" for none.
	auto found = [&](const char *name) -> std::string {
		// No match gives a null entry, and its certificate is null too, which ends as the empty
		// label below.
		X509 *x = tls_cert_x509(tls_cert_for_sni(srv, name));
		for (const auto &[label, kc] : certs)
			if (x && X509_cmp(kc.cert.get(), x) == 0)
				return label;
		return x ? "?" : "";
	};

	ASSERT_EQ(0, tls_add_certf(server.t, files["A"].c_str(), "x.test", &o1));
	ASSERT_EQ(0, tls_add_certf(server.t, files["N"].c_str(), "n.test", nullptr));
	ASSERT_EQ(0, tls_add_certf(server.t, files["B"].c_str(), "x.test", &o2));
	ASSERT_EQ(0, tls_add_certf(server.t, files["Y"].c_str(), "y.test", &o1));
	ASSERT_EQ(0, tls_add_certf(server.t, files["A"].c_str(), "x.test", &o1)); // added again: kept once
	// Differs from the first call just in case, and host names compare without it, so this is a
	// repeat as well. The six calls leave four entries: A and Y of o1, B of o2, and N without an
	// owner.
	ASSERT_EQ(0, tls_add_certf(server.t, files["A"].c_str(), "X.TEST", &o1));

	struct Step {
		const void *rm; // owner removed before the checks (null: none)
		size_t left;
		const char *x, *y, *n; // found for x.test, y.test, n.test
		const char *served_x;  // served for x.test
	};
	// The steps build on each other. Removing o1 takes A and Y, so 4 entries become 2 and x.test
	// falls to B. Removing o2 leaves N alone: x.test is now unknown, and as the list is not empty
	// the handshake is refused with alert 112, unrecognized_name.
	const Step steps[] = {
		{nullptr, 4, "A", "Y", "N", "A"}, // first match wins
		{&o3, 4, "A", "Y", "N", "A"},     // an owner without entries
		{&o1, 2, "B", "", "N", "B"},      // every entry of o1 goes
		{&o2, 1, "", "", "N", "alert 112"},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(testing::Message() << "remove "
						<< (st.rm == &o1          ? "o1"
							   : st.rm == &o2 ? "o2"
							   : st.rm        ? "o3"
									  : "none"));
		if (st.rm)
			tls_rm_certf(server.t, st.rm);
		tls_rm_certf(server.t, nullptr); // never takes entries added without owner
		EXPECT_EQ(st.left, list_count(tls_certs(server.t)));
		EXPECT_EQ(st.x, found("x.test"));
		EXPECT_EQ(st.y, found("y.test"));
		EXPECT_EQ(st.n, found("n.test"));
		// A real handshake besides the direct lookup, so the list and what clients are served
		// cannot drift apart unnoticed.
		EXPECT_EQ(st.served_x, served("x.test"));
	}

	// The last entry gone: named requests get the main certificate; a new
	// first entry turns SNI on again.
	srv = fresh.t;
	ASSERT_EQ(0, tls_add_certf(srv, files["A"].c_str(), "x.test", &o1));
	EXPECT_EQ("A", served("x.test"));
	tls_rm_certf(srv, &o1);
	// An empty list is a state of its own: names are no longer compared, so even z.test, which no
	// certificate carries, gets the main certificate.
	EXPECT_TRUE(list_isempty(tls_certs(srv)));
	EXPECT_EQ("main", served("x.test"));
	EXPECT_EQ("main", served("z.test"));
	ASSERT_EQ(0, tls_add_certf(srv, files["B"].c_str(), "x.test", &o2));
	EXPECT_EQ("B", served("x.test"));
	// One entry is enough to make unknown names fail again, where the same request got the main
	// certificate two steps earlier.
	EXPECT_EQ("alert 112", served("z.test"));

	tls_rm_certf(nullptr, &o1);
	EXPECT_EQ(0u, ERR_peek_error());
}

TEST(Tls, FlushError)
{
	DbgCapture dbg;
	// Puts an error into this thread's queue by hand, so the test needs no failing TLS call.
	ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_LENGTH, "test");
	tls_flush_error();
	const std::string text = dbg.text();
	// Position 0 and not merely found: the log text must start with the prefix, and the next check
	// wants it to end with a line break.
	EXPECT_EQ(0u, text.find("tls: ")) << text;
	EXPECT_EQ('\n', text.back());
	EXPECT_EQ(0u, ERR_peek_error());
}
