// Digest challenges, credentials and the server-side check.
#include <base/errnum.h>
#include <base/httpauth.h>
#include <base/md5.h>
#include <base/sha.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Keeps a missing parameter (null pointer) apart from an empty one: "nonce=" gives an empty
// string, no nonce at all gives "<unset>".
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string("<unset>");
}

// The result points into s without copying, so s must outlive it. This is why the tests keep the
// text in a named string instead of passing a temporary.
struct pl mkpl(const std::string &s)
{
	return {s.data(), s.size()};
}

} // namespace

TEST(HttpAuthChallenge, Decode)
{
	// The rows fix the parsing rules. Scheme and parameter names match in any letter case, a comma
	// inside quotes belongs to the value, unknown parameters are skipped, and of two realms the
	// last one wins ("second"). Realm and nonce must be present but may be empty. The scheme must
	// come first and be followed by white space.
	struct {
		const char *text;
		int err;
		const char *realm, *nonce, *opaque, *qop, *algorithm, *stale;
	} cases[] = {
		{"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
		 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
			0, "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
			"5ccc069c403ebaf9f0171e9517f40e41", "auth,auth-int", "<unset>", "<unset>"},
		{"digest realm=\"a, b\",nonce=xyz , algorithm=MD5,stale=TRUE", 0, "a, b", "xyz", "<unset>", "<unset>",
			"MD5", "TRUE"},
		{"  DIGEST\r\n REALM = r , NONCE= n\t,Unknown=1,realm=\"second\"", 0, "second", "n", "<unset>",
			"<unset>", "<unset>", "<unset>"},
		{"Digest realm=\"\", nonce=", 0, "", "", "<unset>", "<unset>", "<unset>", "<unset>"},
		{"Digest realm=\"only\"", RV_EBADMSG, "", "", "", "", "", ""},
		{"Basic realm=\"x\", Digest realm=\"r\", nonce=\"n\"", RV_EBADMSG, "", "", "", "", "", ""},
		{"Digestrealm=\"r\", nonce=\"n\"", RV_EBADMSG, "", "", "", "", "", ""},
		{"", RV_EBADMSG, "", "", "", "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = mkpl(t);
		struct httpauth_digest_challenge ch;
		ASSERT_EQ(c.err, httpauth_digest_challenge_decode(&ch, &in));
		// After a failed decode the fields are not looked at, so the other columns of those rows
		// mean nothing.
		if (c.err)
			continue;
		EXPECT_EQ(c.realm, str(ch.realm));
		EXPECT_EQ(c.nonce, str(ch.nonce));
		EXPECT_EQ(c.opaque, str(ch.opaque));
		EXPECT_EQ(c.qop, str(ch.qop));
		EXPECT_EQ(c.algorithm, str(ch.algorithm));
		EXPECT_EQ(c.stale, str(ch.stale));
	}

	struct httpauth_digest_challenge ch;
	const struct pl in = PL("Digest realm=a, nonce=b");
	EXPECT_EQ(RV_EINVAL, httpauth_digest_challenge_decode(nullptr, &in));
	EXPECT_EQ(RV_EINVAL, httpauth_digest_challenge_decode(&ch, nullptr));
}

TEST(HttpAuthResponse, DecodeAndAlgorithm)
{
	const char *base = "Digest username=\"Mufasa\", realm=\"r\", nonce=\"n\", uri=\"/dir/index.html\", "
			   "response=\"6629fae49393a05397450978507c4ef1\"";
	// Without an algorithm the length is 0 and no hash function is set. SHA-256 is recognised only
	// in this exact spelling: "sha-256" ends up with MD5 and its 16 bytes. The -sess form selects
	// the same hash function as the plain one.
	struct {
		const char *extra;
		int err;
		bool sha256;
		size_t len;
	} cases[] = {
		{"", 0, false, 0},
		{", algorithm=SHA-256", 0, true, 32},
		{", algorithm=SHA-256-sess", 0, true, 32},
		{", algorithm=sha-256", 0, false, 16},
		{", algorithm=MD5", 0, false, 16},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.extra);
		const std::string t = std::string(base) + c.extra;
		const struct pl in = mkpl(t);
		struct httpauth_digest_response r;
		ASSERT_EQ(c.err, httpauth_digest_response_decode(&r, &in));
		EXPECT_EQ("Mufasa", str(r.username));
		EXPECT_EQ("/dir/index.html", str(r.uri));
		EXPECT_EQ(c.len, r.hash_length);
		if (!c.len) {
			EXPECT_EQ(nullptr, r.hashh);
			continue;
		}
		// Running the function on "abc" and comparing with a direct call shows that it is the
		// right digest, not merely one of the right length.
		ASSERT_NE(nullptr, r.hashh);
		uint8_t md[32], ref[32];
		ASSERT_EQ(0, r.hashh(reinterpret_cast<const uint8_t *>("abc"), 3, md));
		if (c.sha256)
			EXPECT_EQ(0, sha256(reinterpret_cast<const uint8_t *>("abc"), 3, ref));
		else
			EXPECT_EQ(0, md5(reinterpret_cast<const uint8_t *>("abc"), 3, ref));
		// MD5 fills only the first 16 of the 32 bytes, so only c.len bytes may be compared.
		EXPECT_EQ(0, memcmp(md, ref, c.len));
	}

	// Each required parameter missing in turn.
	for (const char *missing : {"username", "realm", "nonce", "uri", "response"}) {
		SCOPED_TRACE(missing);
		std::string t = base;
		// Changing the first letter turns "nonce=" into "Xonce=", which leaves a well-formed
		// header that lacks just this parameter.
		const size_t at = t.find(std::string(missing) + "=");
		t.replace(at, 1, "X"); // renames the parameter
		const struct pl in = mkpl(t);
		struct httpauth_digest_response r;
		EXPECT_EQ(RV_EBADMSG, httpauth_digest_response_decode(&r, &in));
	}
	const struct pl basic = PL("Basic dXNlcjpwYXNz");
	struct httpauth_digest_response r;
	EXPECT_EQ(RV_EBADMSG, httpauth_digest_response_decode(&r, &basic));
}

namespace {

// Credentials of the published examples (password "Circle Of Life").
struct Check {
	const char *hval;
	const char *password;
	int err;
};

// Decodes the header, builds HA1 as MD5 of "username:realm:password" with the names from the
// header itself, and runs the check. A decode error is returned as it is, so RV_EAUTH from here
// means that the header was readable and the credentials were refused.
int run_check(const char *hval, const char *password, const char *method = "GET")
{
	const std::string t = hval;
	const struct pl in = mkpl(t);
	struct httpauth_digest_response r;
	int err = httpauth_digest_response_decode(&r, &in);
	if (err)
		return err;
	const struct pl met = {method, strlen(method)};
	// Always an MD5 value of 16 bytes, whatever algorithm the header names; the SHA-256 row relies
	// on that mismatch.
	uint8_t ha1[16];
	EXPECT_EQ(0, md5_printf(ha1, "%r:%r:%s", &r.username, &r.realm, password));
	return httpauth_digest_response_auth(&r, &met, ha1);
}

} // namespace

TEST(HttpAuthCheck, Md5Credentials)
{
	const std::string head = "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
				 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", ";
	// Kept apart from head so that rows can leave it out. Without a qop the digest covers only
	// HA1, nonce and HA2, which is why that row has a response of its own.
	const std::string qop = "qop=auth, nc=00000001, cnonce=\"0a4f113b\", ";
	// The response is accepted in upper or lower case hex. Refused are a password that differs in
	// one letter's case, a changed last digit, 31 digits instead of 32, and a last character that
	// is not hex. A qop without its nc is refused too, even with the response that is right when
	// nc is given.
	struct {
		std::string hval;
		const char *password;
		int err;
	} cases[] = {
		{head + qop + "response=\"6629fae49393a05397450978507c4ef1\"", "Circle Of Life", 0},
		{head + qop + "response=\"6629FAE49393A05397450978507C4EF1\"", "Circle Of Life", 0},
		{head + qop + "response=\"6629fae49393a05397450978507c4ef1\"", "Circle of Life", RV_EAUTH},
		{head + qop + "response=\"6629fae49393a05397450978507c4ef2\"", "Circle Of Life", RV_EAUTH},
		{head + qop + "response=\"6629fae49393a05397450978507c4ef\"", "Circle Of Life", RV_EAUTH},
		{head + qop + "response=\"6629fae49393a05397450978507c4efx\"", "Circle Of Life", RV_EAUTH},
		{head + "response=\"670fd8c2df070c60b045671b8b24ff02\"", "Circle Of Life", 0},
		// The qop in use is part of the digest; auth-int (body digest) cannot be checked here.
		{head + "qop=auth-int, nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"",
			"Circle Of Life", RV_EAUTH},
		{head + "qop=auth, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"",
			"Circle Of Life", RV_EAUTH},
		// The session variant derives HA1 from nonce and cnonce.
		{head + qop + "algorithm=MD5-sess, response=\"8e3825c57e897f5a0dec6c2d4e5059d0\"", "Circle Of Life", 0},
		{head + qop + "algorithm=MD5, response=\"8e3825c57e897f5a0dec6c2d4e5059d0\"", "Circle Of Life",
			RV_EAUTH},
		// An MD5 HA1 cannot check credentials made with another digest.
		{head + qop + "algorithm=SHA-256, response=\"6629fae49393a05397450978507c4ef1\"", "Circle Of Life",
			RV_EAUTH},
		{head + qop + "algorithm=XYZ, response=\"6629fae49393a05397450978507c4ef1\"", "Circle Of Life",
			RV_EAUTH},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hval);
		// Every row has to get past decoding, since the only results expected are 0 and RV_EAUTH.
		EXPECT_EQ(c.err, run_check(c.hval.c_str(), c.password));
	}
	// The method is part of HA2.
	EXPECT_EQ(RV_EAUTH, run_check((head + qop + "response=\"6629fae49393a05397450978507c4ef1\"").c_str(),
				    "Circle Of Life", "POST"));

	// Each call passes exactly one null pointer, so every argument is shown to be checked by
	// itself.
	struct httpauth_digest_response r = {};
	const struct pl met = PL("GET");
	uint8_t ha1[16] = {};
	EXPECT_EQ(RV_EINVAL, httpauth_digest_response_auth(nullptr, &met, ha1));
	EXPECT_EQ(RV_EINVAL, httpauth_digest_response_auth(&r, nullptr, ha1));
	EXPECT_EQ(RV_EINVAL, httpauth_digest_response_auth(&r, &met, nullptr));
}

TEST(HttpAuthCheck, Sha256WithItsOwnHa1)
{
	// The published SHA-256 example (password "Circle of Life").
	const std::string t = "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
			      "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
			      "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
			      "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
			      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
	const struct pl in = mkpl(t);
	struct httpauth_digest_response r;
	ASSERT_EQ(0, httpauth_digest_response_decode(&r, &in));
	// The same "username:realm:password" form as for MD5, but hashed with SHA-256. The password is
	// spelled with a small "of" here, unlike in the MD5 examples.
	const std::string a1 = "Mufasa:http-auth@example.org:Circle of Life";
	uint8_t ha1[32];
	ASSERT_EQ(0, sha256(reinterpret_cast<const uint8_t *>(a1.data()), a1.size(), ha1));
	const struct pl met = PL("GET");
	// This variant is told the length of HA1, which has to fit the header's algorithm: 32 bytes
	// for SHA-256.
	EXPECT_EQ(0, httpauth_digest_response_auth_hash(&r, &met, ha1, sizeof(ha1)));
	// The same correct bytes announced as 16 are refused, so a length that does not match the
	// digest never passes.
	EXPECT_EQ(RV_EAUTH, httpauth_digest_response_auth_hash(&r, &met, ha1, 16));
	// Flipping a single bit leaves the length right, so this refusal comes from comparing the
	// computed response.
	ha1[0] ^= 1;
	EXPECT_EQ(RV_EAUTH, httpauth_digest_response_auth_hash(&r, &met, ha1, sizeof(ha1)));
}
