// Digest authentication: parameter walk, challenge and credential decoding,
// and the server-side credential check.
#include <base/errnum.h>
#include <base/httpauth.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sha.h>
#include <base/text.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace {

// Pairs a parameter name with the slot for its value; the slot is left alone when the parameter is
// absent.
struct Field {
	const char *name;
	struct pl *pl;
};

// Matches the scheme at the first byte, then stores every name=value pair
// whose name is one of the fields (the last of a repeated name wins).
int walk(const struct pl *hval, Field *fields, size_t nfields)
{
	struct pl lead, sp;
	// A match may begin further on in the text, so lead has to start at the first byte.
	if (base_regex(hval->p, hval->l, "[ \t\r\n]*Digest[ \t\r\n]+", &lead, &sp) || lead.p != hval->p)
		return RV_EBADMSG;
	// The white space after the scheme separates the first parameter.
	const char *pos = sp.p;

	const char *const end = hval->p + hval->l;
	// Each parameter must follow white space or a comma. The loop ends without an error when
	// nothing more matches; the decoders check for missing parameters.
	while (pos < end) {
		struct pl caps[5];
		if (base_regex_caps(pos, static_cast<size_t>(end - pos),
			    "[ \t\r\n,]+[a-z]+[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n,]*", caps, 5))
			break;
		const struct pl &name = caps[1];
		const struct pl &val = caps[4];
		for (size_t i = 0; i < nfields; ++i) {
			if (pl_strcasecmp(&name, fields[i].name) == 0) {
				*fields[i].pl = val;
				break;
			}
		}
		// A quoted value's capture leaves its quotes out: go on after the run.
		const char *run = caps[3].p + caps[3].l;
		// For realm="ab", run points at the opening quote and val.p one past it, so one more step
		// skips the closing quote. For an unquoted value the two are equal and nothing is added.
		const char *next = val.p + val.l + (val.p > run ? 1 : 0);
		// Each pass has to move forward, or the loop would not end.
		if (next <= pos)
			break;
		pos = next;
	}
	return 0;
}

int md5_h(const uint8_t *d, size_t n, uint8_t *md)
{
	return md5(d, n, md);
}

int sha256_h(const uint8_t *d, size_t n, uint8_t *md)
{
	return sha256(d, n, md);
}

// Lower case matters: the hex text is hashed again, and upper-case digits would change the result.
void hex(std::string &out, const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < n; ++i) {
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}
}

void add(std::string &out, const struct pl &pl)
{
	if (pl.p)
		out.append(pl.p, pl.l);
}

bool ends_with_ci(const struct pl &pl, const char *suffix)
{
	const size_t n = std::strlen(suffix);
	if (!pl.p || pl.l < n)
		return false;
	const struct pl tail = {pl.p + pl.l - n, n};
	return pl_strcasecmp(&tail, suffix) == 0;
}

// Recomputes the response from ha1 and the parameters the client sent, then compares the two.
// Returns 0 on a match, RV_EAUTH on a mismatch or unusable parameters, and a hash function's error
// as it is.
int check(const struct httpauth_digest_response *resp, const struct pl *method, const uint8_t *ha1, size_t ha1_len)
{
	// Which digest the credentials were made with.
	const struct pl &alg = resp->algorithm;
	if (pl_isset(&alg) && pl_strcasecmp(&alg, "MD5") && pl_strcasecmp(&alg, "MD5-sess") &&
		pl_strcasecmp(&alg, "SHA-256") && pl_strcasecmp(&alg, "SHA-256-sess"))
		return RV_EAUTH;
	// With no algorithm parameter the decoder leaves both fields unset, and MD5 applies.
	httpauth_digest_h *const hashh = resp->hashh ? resp->hashh : md5_h;
	const size_t dlen = resp->hash_length ? resp->hash_length : size_t{MD5_SIZE};
	// Each digest byte takes two hex digits: 32 for MD5, 64 for SHA-256.
	if (resp->response.l != 2 * dlen || ha1_len != dlen)
		return RV_EAUTH;

	uint8_t got[SHA256_SIZE];
	for (size_t i = 0; i < dlen; ++i) {
		const int hi = ch_hexval(resp->response.p[2 * i]);
		const int lo = ch_hexval(resp->response.p[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return RV_EAUTH;
		// The digits 'a' and '5' give 10 << 4 | 5 = 0xa5.
		got[i] = static_cast<uint8_t>(hi << 4 | lo);
	}

	const bool qop = pl_isset(&resp->qop);
	// Only qop "auth" is accepted, and it needs nc and cnonce because both go into the final hash.
	if (qop && (pl_strcasecmp(&resp->qop, "auth") || !pl_isset(&resp->nc) || !pl_isset(&resp->cnonce)))
		return RV_EAUTH;

	uint8_t h1[SHA256_SIZE];
	std::memcpy(h1, ha1, dlen);
	std::string text;
	int err;
	// The session variants replace h1 with H(ha1:nonce:cnonce), ha1 being in hex. cnonce is tested
	// again because the check above covers it only when qop is present.
	if (ends_with_ci(alg, "-sess")) {
		if (!pl_isset(&resp->cnonce))
			return RV_EAUTH;
		hex(text, ha1, dlen);
		text += ':';
		add(text, resp->nonce);
		text += ':';
		add(text, resp->cnonce);
		err = hashh(reinterpret_cast<const uint8_t *>(text.data()), text.size(), h1);
		if (err)
			return err;
	}

	uint8_t ha2[SHA256_SIZE];
	// ha2 is H(method:uri).
	text.clear();
	add(text, *method);
	text += ':';
	add(text, resp->uri);
	err = hashh(reinterpret_cast<const uint8_t *>(text.data()), text.size(), ha2);
	if (err)
		return err;

	// With qop the text is h1:nonce:nc:cnonce:qop:ha2, without it h1:nonce:ha2. Order and colons
	// must match what the client hashed.
	text.clear();
	hex(text, h1, dlen);
	text += ':';
	add(text, resp->nonce);
	text += ':';
	if (qop) {
		add(text, resp->nc);
		text += ':';
		add(text, resp->cnonce);
		text += ':';
		add(text, resp->qop);
		text += ':';
	}
	hex(text, ha2, dlen);

	uint8_t expected[SHA256_SIZE];
	err = hashh(reinterpret_cast<const uint8_t *>(text.data()), text.size(), expected);
	mem_secclean(h1, sizeof(h1));
	if (err)
		return err;
	// The time CRYPTO_memcmp() takes does not depend on where the first difference lies, so it
	// does not reveal how many leading bytes were right.
	return CRYPTO_memcmp(expected, got, dlen) == 0 ? 0 : RV_EAUTH;
}

} // namespace

// The decoded fields point into hval's text, which must therefore outlive chall. Clearing chall
// first leaves null pointers for absent parameters, and the test for realm and nonce relies on
// that.
int httpauth_digest_challenge_decode(struct httpauth_digest_challenge *chall, const struct pl *hval)
{
	if (!chall || !hval || !hval->p)
		return RV_EINVAL;
	*chall = {};
	Field fields[] = {
		{"realm", &chall->realm},
		{"nonce", &chall->nonce},
		{"opaque", &chall->opaque},
		{"stale", &chall->stale},
		{"algorithm", &chall->algorithm},
		{"qop", &chall->qop},
		{"domain", &chall->domain},
		{"charset", &chall->charset},
		{"userhash", &chall->userhash},
	};
	const int err = walk(hval, fields, sizeof(fields) / sizeof(fields[0]));
	if (err)
		return err;
	if (!chall->realm.p || !chall->nonce.p)
		return RV_EBADMSG;
	return 0;
}

int httpauth_digest_response_decode(struct httpauth_digest_response *resp, const struct pl *hval)
{
	if (!resp || !hval || !hval->p)
		return RV_EINVAL;
	*resp = {};
	Field fields[] = {
		{"realm", &resp->realm},
		{"nonce", &resp->nonce},
		{"response", &resp->response},
		{"username", &resp->username},
		{"uri", &resp->uri},
		{"nc", &resp->nc},
		{"cnonce", &resp->cnonce},
		{"qop", &resp->qop},
		{"algorithm", &resp->algorithm},
		{"charset", &resp->charset},
		{"userhash", &resp->userhash},
	};
	const int err = walk(hval, fields, sizeof(fields) / sizeof(fields[0]));
	if (err)
		return err;
	if (!resp->realm.p || !resp->nonce.p || !resp->response.p || !resp->username.p || !resp->uri.p)
		return RV_EBADMSG;

	if (resp->algorithm.p) {
		// The substring test also covers "SHA-256-sess". Other names get MD5 here, and check()
		// later judges the name itself.
		if (pl_strstr(&resp->algorithm, "SHA-256")) {
			resp->hashh = sha256_h;
			resp->hash_length = SHA256_SIZE;
		} else {
			resp->hashh = md5_h;
			resp->hash_length = MD5_SIZE;
		}
	}
	return 0;
}

// Takes no ha1 length, so it is limited to MD5 and ha1 must hold MD5_SIZE bytes. SHA-256
// credentials go through httpauth_digest_response_auth_hash().
int httpauth_digest_response_auth(
	const struct httpauth_digest_response *resp, const struct pl *method, const uint8_t *ha1)
{
	if (!resp || !method || !ha1)
		return RV_EINVAL;
	if (resp->response.l != 2 * MD5_SIZE)
		return RV_EAUTH;
	return check(resp, method, ha1, MD5_SIZE);
}

int httpauth_digest_response_auth_hash(
	const struct httpauth_digest_response *resp, const struct pl *method, const uint8_t *ha1, size_t ha1_len)
{
	if (!resp || !method || !ha1)
		return RV_EINVAL;
	return check(resp, method, ha1, ha1_len);
}
