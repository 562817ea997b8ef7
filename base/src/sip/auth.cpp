// SIP Digest authentication: the client state that answers 401/407
// challenges per realm, and the server's stateless challenge and check.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/httpauth.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/sha.h>
#include <base/sip/auth.h>
#include <base/sip/msg.h>

#include "auth_priv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

struct sip_auth {
	struct list realml;
	sip_auth_h *authh;
	void *arg;
	bool ref;
	int32_t err;
};

namespace {

// One challenging realm with its nonce and the owner's credentials.
struct realm_entry {
	struct le le;
	char *realm;
	char *nonce;
	char *qop;
	char *opaque;
	char *user;
	char *pass;
	char *algorithm;
	int32_t nc;
	int32_t hdr;
};

constexpr size_t kNonceLen = 48;
constexpr size_t kNonceMacLen = 12;           // bytes of HMAC in a nonce
constexpr unsigned long kNonceLifetime = 300; // seconds

void realm_destructor(void *arg)
{
	auto *e = static_cast<realm_entry *>(arg);
	list_unlink(&e->le);
	// Wipe the password unless the handler handed out a shared copy.
	if (e->pass && mem_nrefs(e->pass) == 1)
		mem_secclean(e->pass, std::strlen(e->pass));
	mem_deref(e->realm);
	mem_deref(e->nonce);
	mem_deref(e->qop);
	mem_deref(e->opaque);
	mem_deref(e->user);
	mem_deref(e->pass);
	mem_deref(e->algorithm);
}

void auth_destructor(void *arg)
{
	auto *auth = static_cast<struct sip_auth *>(arg);
	list_flush(&auth->realml);
	if (auth->ref)
		mem_deref(auth->arg);
}

int no_credentials(char **, char **, const char *, void *)
{
	return RV_EAUTH;
}

// A text to be hashed; wiped when it goes, since it may hold a password.
class HashText {
public:
	HashText() { mbuf_init(&mb_); }
	~HashText()
	{
		if (mb_.buf)
			mem_secclean(mb_.buf, mb_.size);
		mbuf_reset(&mb_);
	}
	HashText(const HashText &) = delete;
	HashText &operator=(const HashText &) = delete;

	struct mbuf *mb() { return &mb_; }

	// Digest of the text so far; clears the text for the next one.
	int digest(bool sha, uint8_t *md)
	{
		const uint8_t *d = mb_.buf ? mb_.buf : reinterpret_cast<const uint8_t *>("");
		const int err = sha ? sha256(d, mb_.end, md) : md5(d, mb_.end, md);
		if (mb_.buf)
			mem_secclean(mb_.buf, mb_.end);
		mbuf_rewind(&mb_);
		return err;
	}

private:
	struct mbuf mb_;
};

// True when the text could break out of a quoted header parameter or line.
bool unsafe_text(const struct pl &pl)
{
	for (size_t i = 0; i < pl.l; ++i) {
		const char c = pl.p[i];
		if (c == '\r' || c == '\n' || c == '"' || c == '\0')
			return true;
	}
	return false;
}

bool unsafe_str(const char *s)
{
	struct pl pl = PL_INIT;
	pl_set_str(&pl, s);
	return unsafe_text(pl);
}

// Copies pl into *strp when set (otherwise leaves *strp null).
int dup_opt(char **strp, const struct pl &pl)
{
	if (!pl_isset(&pl))
		return 0;
	return pl_strdup(strp, &pl);
}

// Whether a qop list ("auth", "auth,auth-int", quoted or not) offers
// "auth".
bool offers_auth(const struct pl &qop)
{
	size_t i = 0;
	while (i < qop.l) {
		while (i < qop.l && (qop.p[i] == ',' || qop.p[i] == ' ' || qop.p[i] == '\t'))
			++i;
		const size_t start = i;
		while (i < qop.l && qop.p[i] != ',' && qop.p[i] != ' ' && qop.p[i] != '\t')
			++i;
		const struct pl tok = {qop.p + start, i - start};
		if (tok.l && !pl_strcasecmp(&tok, "auth"))
			return true;
	}
	return false;
}

struct realm_entry *find_used(const struct sip_auth *auth, const struct pl &realm)
{
	for (struct le *le = list_head(&auth->realml); le; le = le->next) {
		auto *e = static_cast<realm_entry *>(le->data);
		if (e->nc != 1 && !pl_strcasecmp(&realm, e->realm))
			return e;
	}
	return nullptr;
}

// Takes in one challenge header.
int learn(struct sip_auth *auth, const struct sip_hdr *hdr)
{
	struct httpauth_digest_challenge ch;
	if (httpauth_digest_challenge_decode(&ch, &hdr->val))
		return RV_EBADMSG;
	// Realm, nonce and opaque go back inside quotes in every later request.
	if (unsafe_text(ch.realm) || unsafe_text(ch.nonce) || unsafe_text(ch.opaque))
		return RV_EBADMSG;

	struct pl alg = pl_isset(&ch.algorithm) ? ch.algorithm : PL("MD5");
	if (pl_strcasecmp(&alg, "md5") && pl_strcasecmp(&alg, "sha-256"))
		return RV_ENOSYS;
	// We answer with qop=auth only; a server that offers only other qop
	// values (auth-int) cannot be answered.
	if (pl_isset(&ch.qop) && !offers_auth(ch.qop))
		return RV_ENOSYS;

	struct realm_entry *e = find_used(auth, ch.realm);
	bool fresh = false;
	if (!e) {
		e = static_cast<realm_entry *>(mem_zalloc(sizeof(*e), realm_destructor));
		if (!e)
			return RV_ENOMEM;
		list_append(&auth->realml, &e->le, e);
		fresh = true;

		int err = pl_strdup(&e->realm, &ch.realm);
		if (!err) {
			err = auth->authh(&e->user, &e->pass, e->realm, auth->arg);
			if (!err && unsafe_str(e->user))
				err = RV_EINVAL;
		}
		if (err) {
			mem_deref(e);
			return err;
		}
	} else if (!pl_isset(&ch.stale) || pl_strcasecmp(&ch.stale, "true")) {
		// Not a stale nonce: the server turned the credentials down.
		mem_deref(e);
		return RV_EAUTH;
	}

	// Renew the nonce; on failure the entry is left as it was (or dropped
	// when it was made for this challenge).
	char *nonce = nullptr, *qop = nullptr, *opaque = nullptr, *algorithm = nullptr;
	int err = pl_strdup(&nonce, &ch.nonce);
	err = err ? err : dup_opt(&qop, ch.qop);
	err = err ? err : dup_opt(&opaque, ch.opaque);
	// A stale challenge may name another algorithm than the first one.
	err = err ? err : pl_strdup(&algorithm, &alg);
	if (err) {
		mem_deref(nonce);
		mem_deref(qop);
		mem_deref(opaque);
		mem_deref(algorithm);
		if (fresh)
			mem_deref(e);
		return err;
	}

	mem_deref(e->nonce);
	mem_deref(e->qop);
	mem_deref(e->opaque);
	mem_deref(e->algorithm);
	e->nonce = nonce;
	e->qop = qop;
	e->opaque = opaque;
	e->algorithm = algorithm;
	e->nc = 1;
	e->hdr = hdr->id;
	return 0;
}

struct LearnWalk {
	struct sip_auth *auth;
	int err;
};

bool learn_h(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
	auto *w = static_cast<LearnWalk *>(arg);
	w->err = learn(w->auth, hdr);
	return w->err != 0;
}

int encode_entry(struct mbuf *mb, struct realm_entry *e, const char *met, const char *uri)
{
	uint64_t cnonce;
	int err = rand_u64(&cnonce);
	if (err)
		return err;

	const bool sha = !str_casecmp(e->algorithm, "sha-256");
	const size_t dlen = sha ? size_t{SHA256_SIZE} : size_t{MD5_SIZE};
	const bool qop = e->qop != nullptr;
	const uint32_t nc = static_cast<uint32_t>(e->nc);

	uint8_t ha1[SHA256_SIZE], ha2[SHA256_SIZE], response[SHA256_SIZE];
	{
		HashText text;
		err = mbuf_printf(text.mb(), "%s:%s:%s", e->user, e->realm, e->pass);
		err = err ? err : text.digest(sha, ha1);
		err = err ? err : mbuf_printf(text.mb(), "%s:%s", met, uri);
		err = err ? err : text.digest(sha, ha2);
		if (!err && qop) {
			err = mbuf_printf(text.mb(), "%w:%s:%08x:%016llx:auth:%w", ha1, dlen, e->nonce, nc,
				static_cast<unsigned long long>(cnonce), ha2, dlen);
		} else if (!err) {
			err = mbuf_printf(text.mb(), "%w:%s:%w", ha1, dlen, e->nonce, ha2, dlen);
		}
		err = err ? err : text.digest(sha, response);
		mem_secclean(ha1, sizeof(ha1));
	}
	if (err) {
		mem_secclean(response, sizeof(response));
		return err;
	}

	const bool proxy = e->hdr == SIP_HDR_PROXY_AUTHENTICATE;
	err = mbuf_write_str(mb, proxy ? "Proxy-Authorization: " : "Authorization: ");
	err |= mbuf_printf(mb, "Digest username=\"%s\"", e->user);
	err |= mbuf_printf(mb, ", realm=\"%s\"", e->realm);
	err |= mbuf_printf(mb, ", nonce=\"%s\"", e->nonce);
	err |= mbuf_printf(mb, ", uri=\"%s\"", uri);
	err |= mbuf_printf(mb, ", response=\"%w\"", response, dlen);
	if (e->opaque)
		err |= mbuf_printf(mb, ", opaque=\"%s\"", e->opaque);
	if (qop) {
		err |= mbuf_printf(mb, ", cnonce=\"%016llx\"", static_cast<unsigned long long>(cnonce));
		err |= mbuf_write_str(mb, ", qop=auth");
		err |= mbuf_printf(mb, ", nc=%08x", nc);
	}
	err |= mbuf_printf(mb, ", algorithm=%s", e->algorithm);
	err |= mbuf_write_str(mb, "\r\n");
	mem_secclean(response, sizeof(response));
	if (err)
		return err;

	++e->nc;
	return 0;
}

unsigned long now_seconds()
{
	return static_cast<unsigned long>(std::time(nullptr));
}

// The per-process key under which nonces are made: nobody outside can make
// one, and nonces from an earlier run are no longer taken.
int nonce_key(const uint8_t **key)
{
	static std::array<uint8_t, 32> k{};
	static int err = -1;
	static std::once_flag once;
	std::call_once(once, [] { err = rand_bytes(k.data(), k.size()); });
	*key = k.data();
	return err;
}

// The nonce for time t, sequence number seq, source address and realm: 24
// hexadecimal digits of an HMAC over the four, then seq as 8 and t as 16
// hexadecimal digits.
int nonce_build(char *out, unsigned long t, uint32_t seq, const struct sa *src, const char *realm)
{
	if (!out || !src || !realm)
		return RV_EINVAL;
	const uint8_t *key = nullptr;
	int err = nonce_key(&key);
	if (err)
		return err;

	HashText text;
	err = mbuf_printf(text.mb(), "%016lx%08x%j%s", t, seq, src, realm);
	if (err)
		return err;
	const struct mbuf *mb = text.mb();
	uint8_t md[EVP_MAX_MD_SIZE];
	unsigned int mdlen = 0;
	if (!HMAC(EVP_sha256(), key, 32, mb->buf, mb->end, md, &mdlen) || mdlen < kNonceMacLen)
		return RV_EPROTO;
	const int n = base_snprintf(out, kNonceLen + 1, "%w%08x%016lx", md, kNonceMacLen, seq, t);
	return n == static_cast<int>(kNonceLen) ? 0 : RV_EPROTO;
}

// 0 when the nonce is ours, for this source and realm, and recent;
// ETIMEDOUT when it is too old (or from the future); EAUTH when it was not
// made here; another error when it could not be rebuilt.
int check_nonce(const struct pl &nonce, const struct sa *src, const char *realm, unsigned long *tp)
{
	const struct pl ts = {nonce.p + nonce.l - 16, 16};
	const unsigned long t = static_cast<unsigned long>(pl_x64(&ts));
	if (now_seconds() - t > kNonceLifetime)
		return RV_ETIMEDOUT;
	if (nonce.l != kNonceLen)
		return RV_EAUTH;

	const struct pl seq = {nonce.p + 2 * kNonceMacLen, 8};
	char expect[kNonceLen + 1];
	const int err = nonce_build(expect, t, static_cast<uint32_t>(pl_x64(&seq)), src, realm);
	if (err)
		return err;
	if (mem_seccmp(
		    reinterpret_cast<const uint8_t *>(expect), reinterpret_cast<const uint8_t *>(nonce.p), kNonceLen))
		return RV_EAUTH;
	*tp = t;
	return 0;
}

// Nonce counts already taken, so that a captured Authorization header cannot
// be sent again. Entries go once their nonce has expired.
class ReplayTable {
public:
	// Records nc for the nonce issued at t; false when a count this high
	// was already taken for it.
	bool take(const struct pl &nonce, unsigned long t, uint32_t nc)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		const unsigned long now = now_seconds();
		if (seen_.size() >= kPruneAt) {
			for (auto it = seen_.begin(); it != seen_.end();)
				it = now - it->second.t > kNonceLifetime ? seen_.erase(it) : std::next(it);
		}
		auto [it, fresh] = seen_.try_emplace(std::string(nonce.p, nonce.l), Seen{t, nc});
		if (fresh)
			return true;
		if (nc <= it->second.nc)
			return false;
		it->second.nc = nc;
		return true;
	}

private:
	struct Seen {
		unsigned long t;
		uint32_t nc;
	};
	static constexpr size_t kPruneAt = 1024;
	std::mutex mutex_;
	std::unordered_map<std::string, Seen> seen_;
};

ReplayTable &replay_table()
{
	static ReplayTable table;
	return table;
}

// The nonce count of credentials: exactly 8 hexadecimal digits, not 0.
bool nonce_count(const struct pl &nc, uint32_t *v)
{
	if (nc.l != 8)
		return false;
	uint32_t n = 0;
	for (size_t i = 0; i < nc.l; ++i) {
		const char c = nc.p[i];
		uint32_t d;
		if (c >= '0' && c <= '9')
			d = static_cast<uint32_t>(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = static_cast<uint32_t>(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = static_cast<uint32_t>(c - 'A' + 10);
		else
			return false;
		n = n << 4 | d;
	}
	*v = n;
	return n != 0;
}

struct CredWalk {
	const char *realm;
	struct httpauth_digest_response resp;
};

// Stops at the first Authorization header for the challenge's realm.
bool cred_h(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
	auto *w = static_cast<CredWalk *>(arg);
	return !httpauth_digest_response_decode(&w->resp, &hdr->val) && !pl_strcasecmp(&w->resp.realm, w->realm);
}

void uas_auth_destructor(void *arg)
{
	auto *auth = static_cast<struct sip_uas_auth *>(arg);
	mem_deref(auth->nonce);
}

} // namespace

int sip_auth_alloc(struct sip_auth **authp, sip_auth_h *authh, void *arg, bool ref)
{
	if (!authp)
		return RV_EINVAL;
	auto *auth = static_cast<struct sip_auth *>(mem_zalloc(sizeof(struct sip_auth), auth_destructor));
	if (!auth)
		return RV_ENOMEM;
	list_init(&auth->realml);
	auth->authh = authh ? authh : no_credentials;
	auth->arg = ref ? mem_ref(arg) : arg;
	auth->ref = ref;
	*authp = auth;
	return 0;
}

int sip_auth_authenticate(struct sip_auth *auth, const struct sip_msg *msg)
{
	if (!auth || !msg)
		return RV_EINVAL;

	// A 401 or 407 without any challenge gives nothing to answer: sending
	// the request again would only draw the same response.
	if (!sip_msg_hdr(msg, SIP_HDR_WWW_AUTHENTICATE) && !sip_msg_hdr(msg, SIP_HDR_PROXY_AUTHENTICATE))
		return auth->err = RV_EAUTH;
	LearnWalk w{auth, 0};
	if (!sip_msg_hdr_apply(msg, true, SIP_HDR_WWW_AUTHENTICATE, learn_h, &w))
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_PROXY_AUTHENTICATE, learn_h, &w);
	if (w.err)
		auth->err = w.err;
	return w.err;
}

int sip_auth_encode(struct mbuf *mb, struct sip_auth *auth, const char *met, const char *uri)
{
	if (!mb || !auth || !met || !uri)
		return RV_EINVAL;
	for (struct le *le = list_head(&auth->realml); le; le = le->next) {
		const int err = encode_entry(mb, static_cast<realm_entry *>(le->data), met, uri);
		if (err)
			return err;
	}
	return 0;
}

void sip_auth_reset(struct sip_auth *auth)
{
	if (!auth)
		return;
	list_flush(&auth->realml);
}

int sip_uas_auth_gen(struct sip_uas_auth **authp, const struct sip_msg *msg, const char *realm)
{
	if (!authp || !msg || !realm)
		return RV_EINVAL;

	char nonce[kNonceLen + 1];
	int err = sip_uas_nonce_make(nonce, now_seconds(), &msg->src, realm);
	if (err)
		return err;

	auto *auth = static_cast<struct sip_uas_auth *>(mem_zalloc(sizeof(struct sip_uas_auth), uas_auth_destructor));
	if (!auth)
		return RV_ENOMEM;
	auth->realm = realm;
	err = str_dup(&auth->nonce, nonce);
	if (err) {
		mem_deref(auth);
		return err;
	}
	*authp = auth;
	return 0;
}

int sip_uas_auth_print(struct base_print_target *pt, const void *arg)
{
	const auto *auth = static_cast<const struct sip_uas_auth *>(arg);
	if (!pt || !auth)
		return RV_EINVAL;
	return base_hprintf(pt,
		"WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=MD5, qop=\"auth\"%s\r\n", auth->realm,
		auth->nonce, auth->stale ? ", stale=true" : "");
}

int sip_uas_auth_check(struct sip_uas_auth *auth, const struct sip_msg *msg, sip_uas_auth_h *authh, void *arg)
{
	if (!auth || !msg || !authh || !auth->realm)
		return RV_EINVAL;

	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
	if (!hdr)
		return RV_EAUTH;

	// Credentials for other realms may ride along: answer the one for ours.
	CredWalk w{auth->realm, {}};
	if (!sip_msg_hdr_apply(msg, true, SIP_HDR_AUTHORIZATION, cred_h, &w)) {
		if (httpauth_digest_response_decode(&w.resp, &hdr->val))
			return RV_EINVAL;
	}
	const struct httpauth_digest_response &resp = w.resp;
	if (pl_strcasecmp(&resp.realm, auth->realm) || resp.nonce.l <= 32)
		return RV_EINVAL;
	// Our challenge offers qop=auth and nothing else: the answer must take
	// it (with a client nonce and a count), and be made for this very
	// Request-URI.
	uint32_t nc = 0;
	if (pl_strcasecmp(&resp.qop, "auth") || !pl_isset(&resp.cnonce) || !nonce_count(resp.nc, &nc))
		return RV_EINVAL;
	if (resp.uri.l != msg->ruri.l || (resp.uri.l && std::memcmp(resp.uri.p, msg->ruri.p, resp.uri.l)))
		return RV_EINVAL;

	unsigned long issued = 0;
	int err = check_nonce(resp.nonce, &msg->src, auth->realm, &issued);
	if (err == RV_ETIMEDOUT || err == RV_EAUTH) {
		auth->stale = true;
		return RV_EAUTH;
	}
	if (err)
		return err;

	uint8_t ha1[MD5_SIZE];
	if (authh(ha1, &resp.username, auth->realm, arg)) {
		mem_secclean(ha1, sizeof(ha1));
		return RV_EINVAL;
	}
	err = httpauth_digest_response_auth(&resp, &msg->met, ha1);
	mem_secclean(ha1, sizeof(ha1));
	if (err == RV_EAUTH)
		return RV_EACCES;
	if (err)
		return err;

	// A count at or below one already taken is a replay: ask for a fresh
	// nonce.
	if (!replay_table().take(resp.nonce, issued, nc)) {
		auth->stale = true;
		return RV_EAUTH;
	}
	return 0;
}

int sip_uas_nonce_make(char *out, unsigned long t, const struct sa *src, const char *realm)
{
	static std::atomic<uint32_t> next_seq{0};
	return nonce_build(out, t, next_seq.fetch_add(1, std::memory_order_relaxed), src, realm);
}
