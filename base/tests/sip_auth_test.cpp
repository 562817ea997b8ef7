// SIP Digest authentication: the client state answering 401/407 challenges
// and the server's stateless challenge and check.
#include "../src/sip/auth_priv.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/httpauth.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/sip/auth.h>
#include <base/sip/msg.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// Reference digests straight from OpenSSL, as lower-case hexadecimal.
std::string hexdigest(const EVP_MD *md, const std::string &text)
{
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EXPECT_EQ(1, EVP_Digest(text.data(), text.size(), out, &n, md, nullptr));
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (unsigned i = 0; i < n; ++i) {
		hex += digits[out[i] >> 4];
		hex += digits[out[i] & 15];
	}
	return hex;
}

std::string md5hex(const std::string &t)
{
	return hexdigest(EVP_md5(), t);
}

// The Digest response as RFC 2617 / RFC 7616 define it (qop empty: none).
std::string digest_response(bool sha, const std::string &user, const std::string &realm, const std::string &pass,
	const std::string &met, const std::string &uri, const std::string &nonce, const std::string &nc,
	const std::string &cnonce, const std::string &qop)
{
	const EVP_MD *md = sha ? EVP_sha256() : EVP_md5();
	const std::string ha1 = hexdigest(md, user + ":" + realm + ":" + pass);
	const std::string ha2 = hexdigest(md, met + ":" + uri);
	if (qop.empty())
		return hexdigest(md, ha1 + ":" + nonce + ":" + ha2);
	return hexdigest(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// One decoded message; owns the buffer and the message.
struct Decoded {
	struct mbuf *mb = nullptr;
	struct sip_msg *msg = nullptr;

	explicit Decoded(const std::string &text)
	{
		mb = mbuf_alloc(text.size() + 1);
		EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
		mb->pos = 0;
		EXPECT_EQ(0, sip_msg_decode(&msg, mb)) << text;
	}
	~Decoded()
	{
		mem_deref(msg);
		mem_deref(mb);
	}
	Decoded(const Decoded &) = delete;
	Decoded &operator=(const Decoded &) = delete;
};

// A 401 or 407 carrying the given header lines (each without line end).
std::string challenge_response(int scode, const std::vector<std::string> &lines)
{
	std::string s = "SIP/2.0 " + std::to_string(scode) +
			(scode == 407 ? " Proxy Authentication Required" : " Unauthorized") +
			"\r\n"
			"Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKauth1\r\n"
			"From: <sip:alice@rovuzo.test>;tag=f1\r\n"
			"To: <sip:alice@rovuzo.test>;tag=t1\r\n"
			"Call-ID: auth-test\r\n"
			"CSeq: 1 REGISTER\r\n";
	for (const auto &l : lines)
		s += l + "\r\n";
	return s + "Content-Length: 0\r\n\r\n";
}

// An INVITE carrying the given header lines, received from src.
std::string request_text(const std::vector<std::string> &lines)
{
	std::string s = "INVITE sip:bob@rovuzo.test SIP/2.0\r\n"
			"Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreq1\r\n"
			"From: <sip:alice@rovuzo.test>;tag=f1\r\n"
			"To: <sip:bob@rovuzo.test>\r\n"
			"Call-ID: auth-req\r\n"
			"CSeq: 1 INVITE\r\n";
	for (const auto &l : lines)
		s += l + "\r\n";
	return s + "Content-Length: 0\r\n\r\n";
}

// Credentials handler over a table of realms; records every call.
struct Credentials {
	std::map<std::string, std::pair<std::string, std::string>> table;
	std::vector<std::string> asked;
	int fail = 0;

	static int h(char **user, char **pass, const char *realm, void *arg)
	{
		auto *c = static_cast<Credentials *>(arg);
		c->asked.emplace_back(realm);
		if (c->fail)
			return c->fail;
		auto it = c->table.find(realm);
		if (it == c->table.end())
			return RV_ENOENT;
		int err = str_dup(user, it->second.first.c_str());
		return err ? err : str_dup(pass, it->second.second.c_str());
	}
};

// One written header line taken apart.
struct Written {
	std::string name;
	std::string value;
	struct httpauth_digest_response resp;
};

std::vector<Written> written_lines(const std::string &text)
{
	std::vector<Written> out;
	size_t pos = 0;
	while (pos < text.size()) {
		const size_t eol = text.find("\r\n", pos);
		EXPECT_NE(std::string::npos, eol) << "unterminated line in " << text;
		if (eol == std::string::npos)
			break;
		const std::string line = text.substr(pos, eol - pos);
		pos = eol + 2;
		const size_t colon = line.find(": ");
		EXPECT_NE(std::string::npos, colon) << line;
		out.push_back({line.substr(0, colon), line.substr(colon + 2), {}});
	}
	// Decode once the vector no longer moves.
	for (auto &w : out) {
		const struct pl v = {w.value.data(), w.value.size()};
		EXPECT_EQ(0, httpauth_digest_response_decode(&w.resp, &v)) << w.value;
	}
	return out;
}

// A client state with a handler over Credentials; encodes into text.
class Client {
public:
	explicit Client(Credentials *creds)
	{
		EXPECT_EQ(0, sip_auth_alloc(&auth_, creds ? Credentials::h : nullptr, creds, false));
	}
	~Client() { mem_deref(auth_); }
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	int learn(int scode, const std::vector<std::string> &lines)
	{
		Decoded d(challenge_response(scode, lines));
		return d.msg ? sip_auth_authenticate(auth_, d.msg) : -1;
	}

	std::string encode(const char *met, const char *uri, int *errp = nullptr)
	{
		struct mbuf *mb = mbuf_alloc(256);
		const int err = sip_auth_encode(mb, auth_, met, uri);
		if (errp)
			*errp = err;
		else
			EXPECT_EQ(0, err);
		std::string s(reinterpret_cast<const char *>(mb->buf), mb->end);
		mem_deref(mb);
		return s;
	}

	struct sip_auth *auth() { return auth_; }

private:
	struct sip_auth *auth_ = nullptr;
};

bool is_hex(const std::string &s, size_t len)
{
	if (s.size() != len)
		return false;
	for (char c : s)
		if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
			return false;
	return true;
}

const char kRfc2617Realm[] = "testrealm@host.com";
const char kRfc2617Nonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char kRfc2617Opaque[] = "5ccc069c403ebaf9f0171e9517f40e41";

} // namespace

// The reference computation the client tests check against reproduces the
// published example values.
TEST(SipAuthOracle, PublishedExamples)
{
	EXPECT_EQ("6629fae49393a05397450978507c4ef1",
		digest_response(false, "Mufasa", kRfc2617Realm, "Circle Of Life", "GET", "/dir/index.html",
			kRfc2617Nonce, "00000001", "0a4f113b", "auth"));
	const char *nonce7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
	const char *cnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
	// RFC 7616's MD5 example as corrected by its erratum.
	EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec",
		digest_response(false, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
			nonce7616, "00000001", cnonce7616, "auth"));
	EXPECT_EQ("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
		digest_response(true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
			nonce7616, "00000001", cnonce7616, "auth"));
}

// One challenge, one request: the header line is exactly the expected one
// for the entry's algorithm, qop and opaque, and the response verifies.
TEST(SipAuthClient, AnswersOneChallenge)
{
	struct Case {
		const char *name;
		int scode;
		std::string challenge;
		std::string realm, user, pass;
		const char *header; // expected header name
		bool sha;
		const char *algorithm; // as written back
		bool qop;
		const char *opaque; // nullptr: none
	};
	const std::string rfc_chal = std::string("Digest realm=\"") + kRfc2617Realm +
				     "\", qop=\"auth,auth-int\", nonce=\"" + kRfc2617Nonce + "\", opaque=\"" +
				     kRfc2617Opaque + "\"";
	const Case cases[] = {
		{"RFC 2617 values, qop list", 401, "WWW-Authenticate: " + rfc_chal, kRfc2617Realm, "Mufasa",
			"Circle Of Life", "Authorization", false, "MD5", true, kRfc2617Opaque},
		{"proxy challenge", 407,
			"Proxy-Authenticate: Digest realm=\"proxy.rovuzo.test\", nonce=\"p-nonce-1\", qop=auth, "
			"algorithm=MD5",
			"proxy.rovuzo.test", "alice", "s3cret", "Proxy-Authorization", false, "MD5", true, nullptr},
		{"no qop", 401, "WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n0qop\"", "rovuzo.test",
			"alice", "s3cret", "Authorization", false, "MD5", false, nullptr},
		{"SHA-256 as written", 401,
			"WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
			"algorithm=SHA-256, "
			"nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
			"opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
			"http-auth@example.org", "Mufasa", "Circle of Life", "Authorization", true, "SHA-256", true,
			"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"},
		{"sha-256 in lower case, no qop", 401,
			"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"abc\", algorithm=sha-256",
			"rovuzo.test", "alice", "s3cret", "Authorization", true, "sha-256", false, nullptr},
		{"auth offered after auth-int", 401,
			"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"q2\", qop=\"auth-int, auth\"",
			"rovuzo.test", "alice", "s3cret", "Authorization", false, "MD5", true, nullptr},
		{"md5 in lower case kept", 401,
			"WWW-Authenticate: digest realm=rovuzo.test,nonce=xyz,algorithm=md5,qop=auth", "rovuzo.test",
			"alice", "s3cret", "Authorization", false, "md5", true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Credentials creds;
		creds.table[c.realm] = {c.user, c.pass};
		Client cl(&creds);
		ASSERT_EQ(0, cl.learn(c.scode, {c.challenge}));
		EXPECT_EQ(std::vector<std::string>{c.realm}, creds.asked);

		const std::string text = cl.encode("REGISTER", "sip:rovuzo.test");
		const auto lines = written_lines(text);
		ASSERT_EQ(1u, lines.size()) << text;
		const Written &w = lines[0];
		EXPECT_EQ(c.header, w.name);

		const std::string nonce = str(w.resp.nonce);
		const std::string cnonce = str(w.resp.cnonce);
		if (c.qop) {
			EXPECT_TRUE(is_hex(cnonce, 16)) << cnonce;
		}
		const std::string resp = digest_response(c.sha, c.user, c.realm, c.pass, "REGISTER", "sip:rovuzo.test",
			nonce, "00000001", cnonce, c.qop ? "auth" : "");
		EXPECT_EQ(c.sha ? 64u : 32u, resp.size());

		std::string expect = "Digest username=\"" + c.user + "\", realm=\"" + c.realm + "\", nonce=\"" + nonce +
				     "\", uri=\"sip:rovuzo.test\", response=\"" + resp + "\"";
		if (c.opaque)
			expect += std::string(", opaque=\"") + c.opaque + "\"";
		if (c.qop)
			expect += ", cnonce=\"" + cnonce + "\", qop=auth, nc=00000001";
		expect += std::string(", algorithm=") + c.algorithm;
		EXPECT_EQ(expect, w.value);
	}
}

// Every request on the same state counts the nonce up and draws a new
// client nonce; a stale re-challenge restarts the count without asking for
// the password again; a plain re-challenge means the password was refused.
TEST(SipAuthClient, NonceCountAndRechallenge)
{
	Credentials creds;
	creds.table["rovuzo.test"] = {"alice", "s3cret"};
	Client cl(&creds);
	ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n1\", qop=\"auth\""}));

	std::vector<std::string> cnonces;
	for (const char *nc : {"00000001", "00000002", "00000003"}) {
		const auto lines = written_lines(cl.encode("INVITE", "sip:bob@rovuzo.test"));
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ(nc, str(lines[0].resp.nc));
		const std::string cnonce = str(lines[0].resp.cnonce);
		EXPECT_EQ(digest_response(false, "alice", "rovuzo.test", "s3cret", "INVITE", "sip:bob@rovuzo.test",
				  "n1", nc, cnonce, "auth"),
			str(lines[0].resp.response));
		for (const auto &seen : cnonces)
			EXPECT_NE(seen, cnonce);
		cnonces.push_back(cnonce);
	}

	// Stale: new nonce, count from 1, the handler is not asked again.
	ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"ROVUZO.test\", nonce=\"n2\", stale=TRUE"}));
	EXPECT_EQ(1u, creds.asked.size());
	{
		const auto lines = written_lines(cl.encode("INVITE", "sip:bob@rovuzo.test"));
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ("n2", str(lines[0].resp.nonce));
		// The new challenge has no qop: none is written.
		EXPECT_FALSE(pl_isset(&lines[0].resp.qop));
		EXPECT_FALSE(pl_isset(&lines[0].resp.nc));
		EXPECT_FALSE(pl_isset(&lines[0].resp.cnonce));
		EXPECT_EQ(digest_response(false, "alice", "rovuzo.test", "s3cret", "INVITE", "sip:bob@rovuzo.test",
				  "n2", "", "", ""),
			str(lines[0].resp.response));
	}

	// stale=false, or no stale at all, after the nonce was used: refused.
	for (const char *chal : {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n3\", stale=false",
		     "WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n3\""}) {
		SCOPED_TRACE(chal);
		sip_auth_reset(cl.auth());
		ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n2b\""}));
		(void)cl.encode("INVITE", "sip:bob@rovuzo.test");
		EXPECT_EQ(RV_EAUTH, cl.learn(401, {chal}));
		EXPECT_EQ("", cl.encode("INVITE", "sip:bob@rovuzo.test"));
	}

	// Learning again after the refusal asks the handler anew.
	const size_t asked = creds.asked.size();
	ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n4\""}));
	EXPECT_EQ(asked + 1, creds.asked.size());

	// A stale challenge naming another algorithm is answered with it.
	(void)cl.encode("INVITE", "sip:bob@rovuzo.test");
	ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n5\", stale=true, "
				    "algorithm=SHA-256, qop=auth"}));
	{
		const auto lines = written_lines(cl.encode("INVITE", "sip:bob@rovuzo.test"));
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ("SHA-256", str(lines[0].resp.algorithm));
		EXPECT_EQ(digest_response(true, "alice", "rovuzo.test", "s3cret", "INVITE", "sip:bob@rovuzo.test", "n5",
				  "00000001", str(lines[0].resp.cnonce), "auth"),
			str(lines[0].resp.response));
	}
}

// Several realms, and two challenges of one realm in one response: one
// entry each, answered in the order learned, WWW before Proxy.
TEST(SipAuthClient, SeveralRealms)
{
	Credentials creds;
	creds.table["a.rovuzo.test"] = {"alice", "pw-a"};
	creds.table["b.rovuzo.test"] = {"alice-b", "pw-b"};
	creds.table["proxy.rovuzo.test"] = {"alice-p", "pw-p"};
	Client cl(&creds);

	// The proxy header is written first but walked after the WWW ones.
	ASSERT_EQ(0,
		cl.learn(401, {
				      "Proxy-Authenticate: Digest realm=\"proxy.rovuzo.test\", nonce=\"np\", qop=auth",
				      "WWW-Authenticate: Digest realm=\"a.rovuzo.test\", nonce=\"na-sha\", "
				      "algorithm=SHA-256, qop=auth",
				      "WWW-Authenticate: Digest realm=\"a.rovuzo.test\", nonce=\"na-md5\", "
				      "algorithm=MD5, qop=auth",
				      "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"nb\"",
			      }));
	EXPECT_EQ((std::vector<std::string>{"a.rovuzo.test", "a.rovuzo.test", "b.rovuzo.test", "proxy.rovuzo.test"}),
		creds.asked);

	const auto lines = written_lines(cl.encode("SUBSCRIBE", "sip:presence@rovuzo.test"));
	ASSERT_EQ(4u, lines.size());
	struct Expect {
		const char *header, *realm, *user, *pass, *nonce, *alg;
		bool sha, qop;
	};
	const Expect ex[] = {
		{"Authorization", "a.rovuzo.test", "alice", "pw-a", "na-sha", "SHA-256", true, true},
		{"Authorization", "a.rovuzo.test", "alice", "pw-a", "na-md5", "MD5", false, true},
		{"Authorization", "b.rovuzo.test", "alice-b", "pw-b", "nb", "MD5", false, false},
		{"Proxy-Authorization", "proxy.rovuzo.test", "alice-p", "pw-p", "np", "MD5", false, true},
	};
	for (size_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(ex[i].nonce);
		const Written &w = lines[i];
		EXPECT_EQ(ex[i].header, w.name);
		EXPECT_EQ(ex[i].realm, str(w.resp.realm));
		EXPECT_EQ(ex[i].user, str(w.resp.username));
		EXPECT_EQ(ex[i].nonce, str(w.resp.nonce));
		EXPECT_EQ(ex[i].alg, str(w.resp.algorithm));
		EXPECT_EQ(digest_response(ex[i].sha, ex[i].user, ex[i].realm, ex[i].pass, "SUBSCRIBE",
				  "sip:presence@rovuzo.test", ex[i].nonce, "00000001", str(w.resp.cnonce),
				  ex[i].qop ? "auth" : ""),
			str(w.resp.response));
	}

	sip_auth_reset(cl.auth());
	EXPECT_EQ("", cl.encode("SUBSCRIBE", "sip:presence@rovuzo.test"));
}

// Challenges that cannot be taken in: the first failure stops the walk,
// later challenges are not learned and nothing is left of the failed one.
TEST(SipAuthClient, RefusedChallenges)
{
	const std::string good = "WWW-Authenticate: Digest realm=\"a.rovuzo.test\", nonce=\"na\"";
	const std::string later = "Proxy-Authenticate: Digest realm=\"c.rovuzo.test\", nonce=\"nc\"";
	struct Case {
		const char *name;
		std::string bad;
		int fail; // handler error to inject
		int err;
	};
	const Case cases[] = {
		{"other scheme", "WWW-Authenticate: Basic realm=\"b.rovuzo.test\"", 0, RV_EBADMSG},
		{"realm only", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\"", 0, RV_EBADMSG},
		{"session variant of MD5",
			"WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"x\", algorithm=MD5-sess", 0,
			RV_ENOSYS},
		{"AKA", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"x\", algorithm=AKAv1-MD5", 0,
			RV_ENOSYS},
		// qop=auth is only written when the server offered it.
		{"auth-int only", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"x\", qop=\"auth-int\"", 0,
			RV_ENOSYS},
		{"unknown qop only", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"x\", qop=authx", 0,
			RV_ENOSYS},
		{"quote inside a bare nonce", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=ab\"c", 0,
			RV_EBADMSG},
		{"handler refuses", "WWW-Authenticate: Digest realm=\"b.rovuzo.test\", nonce=\"x\"", RV_EPERM,
			RV_EPERM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Credentials creds;
		creds.table["a.rovuzo.test"] = {"alice", "pw"};
		creds.table["b.rovuzo.test"] = {"alice", "pw"};
		creds.table["c.rovuzo.test"] = {"alice", "pw"};
		Client cl(&creds);
		if (c.fail) {
			ASSERT_EQ(0, cl.learn(401, {good}));
			creds.fail = c.fail;
			EXPECT_EQ(c.err, cl.learn(401, {c.bad, later}));
		} else {
			EXPECT_EQ(c.err, cl.learn(401, {good, c.bad, later}));
			EXPECT_EQ(std::vector<std::string>{"a.rovuzo.test"}, creds.asked);
		}
		const auto lines = written_lines(cl.encode("REGISTER", "sip:rovuzo.test"));
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ("a.rovuzo.test", str(lines[0].resp.realm));
	}
}

// Without a handler every challenge fails with EAUTH; a referenced handler
// argument lives as long as the state.
TEST(SipAuthClient, HandlerAndArgument)
{
	Client none(nullptr);
	EXPECT_EQ(RV_EAUTH, none.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n\""}));
	EXPECT_EQ("", none.encode("REGISTER", "sip:rovuzo.test"));

	void *arg = mem_zalloc(8, nullptr);
	struct sip_auth *auth = nullptr;
	ASSERT_EQ(0, sip_auth_alloc(&auth, nullptr, arg, true));
	EXPECT_EQ(2u, mem_nrefs(arg));
	mem_deref(auth);
	EXPECT_EQ(1u, mem_nrefs(arg));
	ASSERT_EQ(0, sip_auth_alloc(&auth, nullptr, arg, false));
	EXPECT_EQ(1u, mem_nrefs(arg));
	mem_deref(auth);
	mem_deref(arg);

	// A password the handler shares is left intact when the entry goes.
	{
		struct Shared {
			char *pass = nullptr;
			static int h(char **user, char **pass, const char *, void *arg)
			{
				*pass = static_cast<char *>(mem_ref(static_cast<Shared *>(arg)->pass));
				return str_dup(user, "alice");
			}
		} shared;
		ASSERT_EQ(0, str_dup(&shared.pass, "kept-secret"));
		struct sip_auth *sa = nullptr;
		ASSERT_EQ(0, sip_auth_alloc(&sa, Shared::h, &shared, false));
		Decoded d(challenge_response(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n\""}));
		ASSERT_EQ(0, sip_auth_authenticate(sa, d.msg));
		EXPECT_EQ(2u, mem_nrefs(shared.pass));
		mem_deref(sa);
		EXPECT_STREQ("kept-secret", shared.pass);
		mem_deref(shared.pass);
	}

	// A user name that would break the header line is refused.
	Credentials creds;
	creds.table["rovuzo.test"] = {"alice\r\nX-Injected: 1", "pw"};
	Client cl(&creds);
	EXPECT_EQ(RV_EINVAL, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n\""}));
	EXPECT_EQ("", cl.encode("REGISTER", "sip:rovuzo.test"));
}

TEST(SipAuthClient, MissingArguments)
{
	EXPECT_EQ(RV_EINVAL, sip_auth_alloc(nullptr, nullptr, nullptr, false));

	Credentials creds;
	creds.table["rovuzo.test"] = {"alice", "pw"};
	Client cl(&creds);
	ASSERT_EQ(0, cl.learn(401, {"WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"n\""}));
	Decoded d(challenge_response(401, {}));
	EXPECT_EQ(RV_EINVAL, sip_auth_authenticate(nullptr, d.msg));
	EXPECT_EQ(RV_EINVAL, sip_auth_authenticate(cl.auth(), nullptr));

	struct mbuf *mb = mbuf_alloc(64);
	EXPECT_EQ(RV_EINVAL, sip_auth_encode(nullptr, cl.auth(), "REGISTER", "sip:x"));
	EXPECT_EQ(RV_EINVAL, sip_auth_encode(mb, nullptr, "REGISTER", "sip:x"));
	EXPECT_EQ(RV_EINVAL, sip_auth_encode(mb, cl.auth(), nullptr, "sip:x"));
	EXPECT_EQ(RV_EINVAL, sip_auth_encode(mb, cl.auth(), "REGISTER", nullptr));
	EXPECT_EQ(0u, mb->end);
	mem_deref(mb);
	sip_auth_reset(nullptr);

	// A response without challenges cannot be answered (EAUTH, so that the
	// request is not sent again) and keeps what was learned.
	EXPECT_EQ(RV_EAUTH, sip_auth_authenticate(cl.auth(), d.msg));
	EXPECT_EQ(1u, written_lines(cl.encode("REGISTER", "sip:x")).size());
}

namespace {

const char kRealm[] = "rovuzo.test";
const char kSrc[] = "192.0.2.10";

// The server's nonce for a time, source address text and realm.
std::string server_nonce(unsigned long t, const std::string &addr, const std::string &realm)
{
	struct sa src;
	EXPECT_EQ(0, sa_set_str(&src, addr.c_str(), 5060));
	char nonce[49] = {};
	EXPECT_EQ(0, sip_uas_nonce_make(nonce, t, &src, realm.c_str()));
	return nonce;
}

// A nonce anyone could make from public data: an MD5 over time, address
// and realm with the time appended.
std::string public_nonce(unsigned long t, const std::string &addr, const std::string &realm)
{
	char ts[17];
	std::snprintf(ts, sizeof(ts), "%016lx", t);
	return md5hex(std::to_string(t) + addr + realm) + ts;
}

// Every credential made here takes a new, higher nonce count, so that no
// two are replays of each other.
std::string next_nc()
{
	static unsigned n = 0x100;
	char nc[9];
	std::snprintf(nc, sizeof(nc), "%08x", ++n);
	return nc;
}

struct CredOpts {
	std::string nc = next_nc();
	std::string qop = "auth";
	std::string uri = "sip:bob@rovuzo.test";
	bool cnonce = true;
};

std::string credentials(const std::string &user, const std::string &realm, const std::string &pass,
	const std::string &met, const std::string &nonce, const CredOpts &o = {})
{
	const std::string cnonce = "0123456789abcdef";
	std::string s = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
			"\", uri=\"" + o.uri + "\", response=\"" +
			digest_response(false, user, realm, pass, met, o.uri, nonce, o.nc, cnonce, o.qop) + "\"";
	if (o.cnonce)
		s += ", cnonce=\"" + cnonce + "\"";
	if (!o.qop.empty())
		s += ", qop=" + o.qop + ", nc=" + o.nc;
	return s + ", algorithm=MD5";
}

struct Users {
	std::map<std::string, std::string> pass; // user -> password
	std::vector<std::string> asked;

	static int ha1(uint8_t *out, const struct pl *user, const char *realm, void *arg)
	{
		auto *u = static_cast<Users *>(arg);
		u->asked.push_back(str(*user) + "@" + realm);
		auto it = u->pass.find(str(*user));
		if (it == u->pass.end())
			return RV_ENOENT;
		const std::string hex = md5hex(it->first + ":" + realm + ":" + it->second);
		for (size_t i = 0; i < 16; ++i)
			out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
		return 0;
	}
};

// A request from src with the given extra lines.
struct Request : Decoded {
	Request(const std::vector<std::string> &lines, const char *src = kSrc, uint16_t port = 5060)
	    : Decoded(request_text(lines))
	{
		if (msg) {
			EXPECT_EQ(0, sa_set_str(&msg->src, src, port));
		}
	}
};

std::string print_challenge(const struct sip_uas_auth *ua)
{
	char buf[256];
	EXPECT_LT(0, base_snprintf(buf, sizeof(buf), "%H", sip_uas_auth_print, ua));
	return buf;
}

unsigned long now_s()
{
	return static_cast<unsigned long>(std::time(nullptr));
}

// Returns right after a second begins, so that what follows runs within
// one second.
void await_next_second()
{
	const unsigned long start = now_s();
	while (now_s() == start)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

// The challenge: nonce layout and the header line, with and without stale.
TEST(SipAuthServer, Challenge)
{
	Request req({});
	ASSERT_TRUE(req.msg);
	struct sip_uas_auth *ua = nullptr;
	const unsigned long before = now_s();
	ASSERT_EQ(0, sip_uas_auth_gen(&ua, req.msg, kRealm));
	const unsigned long after = now_s();

	const std::string nonce = ua->nonce;
	ASSERT_TRUE(is_hex(nonce, 48)) << nonce;
	const unsigned long t = std::stoul(nonce.substr(32), nullptr, 16);
	EXPECT_GE(t, before);
	EXPECT_LE(t, after);
	EXPECT_EQ(kRealm, std::string(ua->realm));
	EXPECT_FALSE(ua->stale);

	EXPECT_EQ("WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"" + nonce +
			  "\", algorithm=MD5, qop=\"auth\"\r\n",
		print_challenge(ua));
	ua->stale = true;
	EXPECT_EQ("WWW-Authenticate: Digest realm=\"rovuzo.test\", nonce=\"" + nonce +
			  "\", algorithm=MD5, qop=\"auth\", stale=true\r\n",
		print_challenge(ua));
	mem_deref(ua);

	EXPECT_EQ(RV_EINVAL, sip_uas_auth_gen(nullptr, req.msg, kRealm));
	EXPECT_EQ(RV_EINVAL, sip_uas_auth_gen(&ua, nullptr, kRealm));
	EXPECT_EQ(RV_EINVAL, sip_uas_auth_gen(&ua, req.msg, nullptr));
	char buf[16];
	EXPECT_EQ(-1, base_snprintf(buf, sizeof(buf), "%H", sip_uas_auth_print, (const struct sip_uas_auth *)nullptr));
}

// Our own client answers our own challenge, over IPv4 and IPv6; the answer
// is bound to the source address it was issued for and taken once: a
// replay asks for a fresh nonce, the client's next count is taken.
TEST(SipAuthServer, ClientAnswersServer)
{
	const char realm[] = "answers.rovuzo.test"; // nonces of no other test
	for (const char *src : {"192.0.2.10", "2001:db8::7"}) {
		SCOPED_TRACE(src);
		Request first({}, src);
		ASSERT_TRUE(first.msg);
		struct sip_uas_auth *ua = nullptr;
		ASSERT_EQ(0, sip_uas_auth_gen(&ua, first.msg, realm));

		std::string line = print_challenge(ua);
		line.resize(line.size() - 2);
		Credentials creds;
		creds.table[realm] = {"alice", "s3cret"};
		Client cl(&creds);
		ASSERT_EQ(0, cl.learn(401, {line}));
		auto next_auth = [&cl] {
			std::string auth = cl.encode("INVITE", "sip:bob@rovuzo.test");
			auth.resize(auth.size() - 2);
			return auth;
		};
		const std::string auth = next_auth();

		Users users;
		users.pass["alice"] = "s3cret";
		Request second({auth}, src);
		EXPECT_EQ(0, sip_uas_auth_check(ua, second.msg, Users::ha1, &users));
		EXPECT_EQ(std::vector<std::string>{"alice@answers.rovuzo.test"}, users.asked);
		EXPECT_FALSE(ua->stale);

		Request moved({auth}, "198.51.100.1");
		EXPECT_EQ(RV_EAUTH, sip_uas_auth_check(ua, moved.msg, Users::ha1, &users));
		EXPECT_TRUE(ua->stale);
		ua->stale = false;

		Request replayed({auth}, src);
		EXPECT_EQ(RV_EAUTH, sip_uas_auth_check(ua, replayed.msg, Users::ha1, &users));
		EXPECT_TRUE(ua->stale);
		ua->stale = false;

		// A wrong password does not use up a count.
		const std::string later = next_auth();
		users.pass["alice"] = "changed";
		Request refused({later}, src);
		EXPECT_EQ(RV_EACCES, sip_uas_auth_check(ua, refused.msg, Users::ha1, &users));
		users.pass["alice"] = "s3cret";
		Request third({later}, src);
		EXPECT_EQ(0, sip_uas_auth_check(ua, third.msg, Users::ha1, &users));
		EXPECT_FALSE(ua->stale);
		mem_deref(ua);
	}
}

// Every challenge carries a nonce of its own, even for one source address
// within one second: each client's first answer is taken, a replayed answer
// is refused, and the nonce of the stale challenge that follows is taken.
TEST(SipAuthServer, FreshNonces)
{
	static const char realm[] = "fresh.rovuzo.test";
	const struct {
		const char *name;
		const char *src;
		uint16_t port_a, port_b;
	} cases[] = {
		{"one address and port", "192.0.2.20", 5060, 5060},
		{"one address, two ports", "192.0.2.20", 5060, 5072},
		{"one IPv6 address", "2001:db8::20", 5060, 5060},
	};

	// One client and the Authorization line of its last request.
	struct Peer {
		const char *src;
		uint16_t port;
		Credentials creds;
		Client cl{&creds};
		std::string auth;
		std::string nonce;
		Peer(const char *s, uint16_t p) : src(s), port(p) { creds.table[realm] = {"alice", "s3cret"}; }
	};
	Users users;
	users.pass["alice"] = "s3cret";
	// The server's turn on one request, as the user agent takes incoming
	// requests: a new challenge, the check, and a 401 on EAUTH that the
	// client learns from. With resend the client repeats its last request.
	auto send = [&users](Peer &p, bool resend, bool *stale) {
		if (!resend) {
			p.auth = p.cl.encode("INVITE", "sip:bob@rovuzo.test");
			if (!p.auth.empty())
				p.auth.resize(p.auth.size() - 2);
		}
		Request req(
			p.auth.empty() ? std::vector<std::string>{} : std::vector<std::string>{p.auth}, p.src, p.port);
		EXPECT_TRUE(req.msg);
		struct sip_uas_auth *ua = nullptr;
		EXPECT_EQ(0, sip_uas_auth_gen(&ua, req.msg, realm));
		if (!ua)
			return -1;
		const int err = sip_uas_auth_check(ua, req.msg, Users::ha1, &users);
		*stale = ua->stale;
		if (err == RV_EAUTH) {
			std::string line = print_challenge(ua);
			line.resize(line.size() - 2);
			EXPECT_EQ(0, p.cl.learn(401, {line}));
			p.nonce = ua->nonce;
		}
		mem_deref(ua);
		return err;
	};

	// All rows take a few milliseconds: they run within one second.
	await_next_second();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Peer a(c.src, c.port_a), b(c.src, c.port_b);
		bool stale = false;
		ASSERT_EQ(RV_EAUTH, send(a, false, &stale));
		ASSERT_EQ(RV_EAUTH, send(b, false, &stale));
		EXPECT_NE(a.nonce, b.nonce);

		EXPECT_EQ(0, send(a, false, &stale));
		EXPECT_EQ(0, send(b, false, &stale));

		const std::string used = a.nonce;
		EXPECT_EQ(RV_EAUTH, send(a, true, &stale));
		EXPECT_TRUE(stale);
		EXPECT_NE(used, a.nonce);
		EXPECT_EQ(0, send(a, false, &stale));
		EXPECT_FALSE(stale);
		EXPECT_EQ(0, send(b, false, &stale));
	}
}

// The check of received credentials, row by row.
TEST(SipAuthServer, Check)
{
	const unsigned long now = now_s();
	const std::string fresh = server_nonce(now, kSrc, kRealm);
	const std::string cred = credentials("alice", kRealm, "s3cret", "INVITE", fresh);
	struct Case {
		const char *name;
		std::vector<std::string> lines;
		int err;
		bool stale;
		bool ha1_asked;
	};
	// The nonce with one digit changed: in the HMAC or the sequence number.
	auto tampered = [&fresh](size_t i) {
		std::string n = fresh;
		n[i] = n[i] == '0' ? '1' : '0';
		return n;
	};
	char earlier[17];
	std::snprintf(earlier, sizeof(earlier), "%016lx", now - 1);
	const std::string moved_back = fresh.substr(0, 32) + earlier;
	std::string upper = fresh;
	for (char &ch : upper)
		ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
	const Case cases[] = {
		{"good", {cred}, 0, false, true},
		// The realm matches without case, but the digest is over the text sent.
		{"realm written in upper case", {credentials("alice", "ROVUZO.TEST", "s3cret", "INVITE", fresh)},
			RV_EACCES, false, true},
		{"ours after a foreign realm",
			{credentials("alice", "other.test", "x", "INVITE", fresh),
				credentials("alice", kRealm, "s3cret", "INVITE", fresh)},
			0, false, true},
		{"wrong password", {credentials("alice", kRealm, "guess", "INVITE", fresh)}, RV_EACCES, false, true},
		{"made for another method", {credentials("alice", kRealm, "s3cret", "REGISTER", fresh)}, RV_EACCES,
			false, true},
		{"unknown user", {credentials("mallory", kRealm, "s3cret", "INVITE", fresh)}, RV_EINVAL, false, true},
		{"no Authorization", {"Proxy-Authorization: " + cred.substr(std::strlen("Authorization: "))}, RV_EAUTH,
			false, false},
		{"not Digest", {"Authorization: Basic YWxpY2U6czNjcmV0"}, RV_EINVAL, false, false},
		{"missing response",
			{"Authorization: Digest username=\"alice\", realm=\"rovuzo.test\", nonce=\"" + fresh +
				"\", uri=\"sip:bob@rovuzo.test\""},
			RV_EINVAL, false, false},
		{"foreign realm", {credentials("alice", "other.test", "s3cret", "INVITE", fresh)}, RV_EINVAL, false,
			false},
		{"nonce of 32 characters", {credentials("alice", kRealm, "s3cret", "INVITE", fresh.substr(0, 32))},
			RV_EINVAL, false, false},
		{"nonce for another address",
			{credentials("alice", kRealm, "s3cret", "INVITE", server_nonce(now, "198.51.100.1", kRealm))},
			RV_EAUTH, true, false},
		{"nonce for another realm",
			{credentials("alice", kRealm, "s3cret", "INVITE", server_nonce(now, kSrc, "other.test"))},
			RV_EAUTH, true, false},
		{"tampered HMAC", {credentials("alice", kRealm, "s3cret", "INVITE", tampered(5))}, RV_EAUTH, true,
			false},
		{"tampered sequence number", {credentials("alice", kRealm, "s3cret", "INVITE", tampered(31))}, RV_EAUTH,
			true, false},
		{"issue time moved back", {credentials("alice", kRealm, "s3cret", "INVITE", moved_back)}, RV_EAUTH,
			true, false},
		{"nonce in upper case", {credentials("alice", kRealm, "s3cret", "INVITE", upper)}, RV_EAUTH, true,
			false},
		{"nonce with extra text", {credentials("alice", kRealm, "s3cret", "INVITE", "00" + fresh)}, RV_EAUTH,
			true, false},
		// The answer must take the offered qop and be made for this request.
		{"no qop", {credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.qop = ""})}, RV_EINVAL, false,
			false},
		{"qop auth-int", {credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.qop = "auth-int"})},
			RV_EINVAL, false, false},
		{"no client nonce", {credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.cnonce = false})},
			RV_EINVAL, false, false},
		{"nonce count of zero", {credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.nc = "00000000"})},
			RV_EINVAL, false, false},
		{"nonce count not hexadecimal",
			{credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.nc = "0000000g"})}, RV_EINVAL, false,
			false},
		{"digest URI of another request",
			{credentials("alice", kRealm, "s3cret", "INVITE", fresh, {.uri = "sip:carol@rovuzo.test"})},
			RV_EINVAL, false, false},
		{"nonce made from public data",
			{credentials("alice", kRealm, "s3cret", "INVITE", public_nonce(now, kSrc, kRealm))}, RV_EAUTH,
			true, false},
		{"nonce long expired",
			{credentials("alice", kRealm, "s3cret", "INVITE", server_nonce(now - 3600, kSrc, kRealm))},
			RV_EAUTH, true, false},
		{"nonce from the future",
			{credentials("alice", kRealm, "s3cret", "INVITE", server_nonce(now + 3600, kSrc, kRealm))},
			RV_EAUTH, true, false},
	};
	Request base_req({});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sip_uas_auth *ua = nullptr;
		ASSERT_EQ(0, sip_uas_auth_gen(&ua, base_req.msg, kRealm));
		Users users;
		users.pass["alice"] = "s3cret";
		Request req(c.lines);
		ASSERT_TRUE(req.msg);
		EXPECT_EQ(c.err, sip_uas_auth_check(ua, req.msg, Users::ha1, &users));
		EXPECT_EQ(c.stale, ua->stale);
		EXPECT_EQ(c.ha1_asked, !users.asked.empty());
		if (c.stale) {
			EXPECT_NE(std::string::npos, print_challenge(ua).find(", stale=true\r\n"));
		}
		mem_deref(ua);
	}

	struct sip_uas_auth *ua = nullptr;
	ASSERT_EQ(0, sip_uas_auth_gen(&ua, base_req.msg, kRealm));
	Request req({cred});
	Users users;
	EXPECT_EQ(RV_EINVAL, sip_uas_auth_check(nullptr, req.msg, Users::ha1, &users));
	EXPECT_EQ(RV_EINVAL, sip_uas_auth_check(ua, nullptr, Users::ha1, &users));
	EXPECT_EQ(RV_EINVAL, sip_uas_auth_check(ua, req.msg, nullptr, &users));
	mem_deref(ua);
}

// A nonce lives 300 seconds: issued 300 seconds ago it is taken, 301
// seconds ago it is stale.
TEST(SipAuthServer, NonceLifetime)
{
	// Start right after a second begins so the clock does not move mid-check.
	await_next_second();

	Request base_req({});
	for (const auto &[age, err] : std::vector<std::pair<unsigned long, int>>{{0, 0}, {300, 0}, {301, RV_EAUTH}}) {
		SCOPED_TRACE(age);
		const unsigned long now = now_s();
		struct sip_uas_auth *ua = nullptr;
		ASSERT_EQ(0, sip_uas_auth_gen(&ua, base_req.msg, kRealm));
		Users users;
		users.pass["alice"] = "s3cret";
		Request req({credentials("alice", kRealm, "s3cret", "INVITE", server_nonce(now - age, kSrc, kRealm))});
		EXPECT_EQ(err, sip_uas_auth_check(ua, req.msg, Users::ha1, &users));
		EXPECT_EQ(err != 0, ua->stale);
		mem_deref(ua);
	}
}
