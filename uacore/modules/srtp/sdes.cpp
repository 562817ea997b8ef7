// The SDP crypto attribute: "<tag> <suite> <method>:<key info>[|<lifetime>]
// [|<mki>:<length>] [session parameters]".
#include <uacore/mediasec.h>

#include <base/errnum.h>
#include <base/sdp.h>

#include <cstring>

namespace {

// Next blank-separated word of *rest.
bool next_word(struct pl *rest, struct pl *word)
{
	while (rest->l && (*rest->p == ' ' || *rest->p == '\t')) {
		++rest->p;
		--rest->l;
	}
	if (!rest->l)
		return false;
	size_t n = 0;
	while (n < rest->l && rest->p[n] != ' ' && rest->p[n] != '\t')
		++n;
	word->p = rest->p;
	word->l = n;
	rest->p += n;
	rest->l -= n;
	return true;
}

// Splits *rest at the first c: *head before it, *rest after it (empty
// when there is none). False when c is absent.
bool split_at(struct pl *rest, char c, struct pl *head)
{
	const char *at = static_cast<const char *>(std::memchr(rest->p, c, rest->l));
	if (!at) {
		*head = *rest;
		rest->p += rest->l;
		rest->l = 0;
		return false;
	}
	head->p = rest->p;
	head->l = static_cast<size_t>(at - rest->p);
	rest->l -= head->l + 1;
	rest->p = at + 1;
	return true;
}

} // namespace

int sdes_encode_crypto(struct sdp_media *m, uint32_t tag, const char *suite, const char *key, size_t key_len)
{
	if (!m || !suite || !key)
		return RV_EINVAL;
	return sdp_media_set_lattr(m, true, "crypto", "%u %s inline:%b", tag, suite, key, key_len);
}

int sdes_decode_crypto(struct crypto *c, const char *text)
{
	if (!c || !text)
		return RV_EINVAL;
	*c = {};
	struct pl rest;
	pl_set_str(&rest, text);
	struct pl tag, keyprm;
	if (!next_word(&rest, &tag) || !next_word(&rest, &c->suite) || !next_word(&rest, &keyprm))
		return RV_EBADMSG;
	for (size_t i = 0; i < tag.l; ++i) {
		if (tag.p[i] < '0' || tag.p[i] > '9')
			return RV_EBADMSG;
	}
	c->tag = pl_u32(&tag);

	// Session parameters: the rest of the line after its leading blanks.
	while (rest.l && (*rest.p == ' ' || *rest.p == '\t')) {
		++rest.p;
		--rest.l;
	}
	c->sess_prms = rest;

	if (!split_at(&keyprm, ':', &c->key_method) || !c->key_method.l)
		return RV_EBADMSG;
	(void)split_at(&keyprm, '|', &c->key_info);
	struct pl f1 = PL_INIT, f2 = PL_INIT;
	if (keyprm.l) {
		(void)split_at(&keyprm, '|', &f1);
		f2 = keyprm;
	}
	if (f2.l) {
		c->lifetime = f1;
		c->mki = f2;
	} else if (f1.l) {
		// One field: an MKI carries its length after a colon.
		if (std::memchr(f1.p, ':', f1.l))
			c->mki = f1;
		else
			c->lifetime = f1;
	}
	return 0;
}
