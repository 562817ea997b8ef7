// Account lines and their settings.
#include <uacore/account.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/mem.h>
#include <base/msg.h>
#include <base/rand.h>
#include <base/regex.h>
#include <base/sys.h>
#include <base/uri.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Holds one account line and what was decoded from it. laddr is decoded from buf and luri from
// luri_str, so both strings must stay unchanged for as long as the account lives. The strings are
// owned here and released by the destructor; null means the setting is unset.
struct account {
	char *buf;
	struct sip_addr laddr;
	struct uri luri;
	char *luri_str;
	char *dispname;
	char *aor;
	bool sipans;
	enum sipansbeep sipansbeep;
	enum rel100_mode rel100;
	enum answermode answermode;
	bool autoredirect;
	uint32_t answerdelay;
	enum dtmfmode dtmfmode;
	bool inreq_allowed;
	struct list aucodecl;
	// List elements for aucodecl, kept inside the account so that adding a codec allocates
	// nothing. The element at index n carries the codec appended when the list held n entries,
	// which caps the list at 16. vidcodec_le does the same with 8.
	struct le aucodec_le[16];
	struct list vidcodecl;
	struct le vidcodec_le[8];
	bool video_enabled;
	char *auth_user;
	char *auth_pass;
	char *mnatid;
	char *mencid;
	// The module found for mnatid, not owned. It stays null when the name is unset or was not
	// found. menc and mencid are paired in the same way.
	const struct mnat *mnat;
	const struct menc *menc;
	char *outbound[2];
	bool check_origin;
	uint32_t ptime;
	uint32_t regint;
	uint32_t fbregint;
	uint32_t rwait;
	uint32_t pubint;
	uint32_t prio;
	uint16_t tcpsrcport;
	char *regq;
	char *sipnat;
	char *stun_user;
	char *stun_pass;
	struct stunuri *stun_host;
	bool mwi;
	bool call_transfer;
	char *ausrc_mod;
	char *ausrc_dev;
	char *auplay_mod;
	char *auplay_dev;
	char *vidsrc_mod;
	char *vidsrc_dev;
	char *vidisp_mod;
	char *vidisp_dev;
	uint32_t autelev_pt;
	char *extra;
	char *uas_user;
	char *uas_pass;
	bool rtcp_mux;
	bool natpinhole;
	bool catchall;
	char *cert;
	// Meaningful only while has_tls_pin is true; clearing the pin drops the flag and leaves these
	// bytes in place.
	uint8_t tls_pin[32];
	bool has_tls_pin;
};

namespace {

// Memory destructor for secret strings. It measures with strlen, so it may be attached only to a
// NUL-terminated string and clears what lies before the first terminator.
void wipe(void *data)
{
	auto *s = static_cast<char *>(data);
	mem_secclean(s, strlen(s));
}

// A copy of a secret that is wiped when its last reference goes.
int secret_dup(char **dst, const char *src)
{
	const int err = str_dup(dst, src);
	// The wipe is attached once the copy exists; after a failed copy there is no block to attach
	// it to.
	if (!err)
		mem_destructor(*dst, wipe);
	return err;
}

// Does the same as secret_dup for a value given as pointer and length, such as a parameter inside
// the line.
int secret_pldup(char **dst, const struct pl *src)
{
	const int err = pl_strdup(dst, src);
	if (!err)
		mem_destructor(*dst, wipe);
	return err;
}

// Also runs on a half-built account when account_alloc fails; strings not reached by then are
// still null from mem_zalloc. The codec lists need no step here, because their elements are fields
// of the account and the codecs are not owned. A new owned string must be added to this loop or it
// leaks.
void destructor(void *data)
{
	auto *acc = static_cast<struct account *>(data);
	for (char *s : {acc->buf, acc->luri_str, acc->dispname, acc->aor, acc->auth_user, acc->auth_pass, acc->mnatid,
		     acc->mencid, acc->outbound[0], acc->outbound[1], acc->regq, acc->sipnat, acc->stun_user,
		     acc->stun_pass, acc->ausrc_mod, acc->ausrc_dev, acc->auplay_mod, acc->auplay_dev, acc->vidsrc_mod,
		     acc->vidsrc_dev, acc->vidisp_mod, acc->vidisp_dev, acc->extra, acc->uas_user, acc->uas_pass,
		     acc->cert})
		mem_deref(s);
	mem_deref(acc->stun_host);
}

// True when the parameter is present and has a value. val then points into the account's line and
// has no terminator, so callers compare it with the pl functions or copy it.
bool param(const struct account *acc, const char *name, struct pl *val)
{
	return !msg_param_decode(&acc->laddr.params, name, val);
}

// An absent parameter leaves *v alone, which is how the defaults set in account_alloc survive.
void get_u32(const struct account *acc, const char *name, uint32_t *v)
{
	struct pl val;
	if (param(acc, name, &val))
		*v = pl_u32(&val);
}

// An absent parameter counts as success and keeps *dst. Otherwise the old string is released and
// *dst set to null before the copy, so a failed copy cannot leave a dangling pointer for the
// destructor.
int get_str(const struct account *acc, const char *name, char **dst)
{
	struct pl val;
	if (!param(acc, name, &val))
		return 0;
	mem_deref(*dst);
	*dst = nullptr;
	return pl_strdup(dst, &val);
}

// A boolean that fails the line when it is not one.
int get_bool_strict(const struct account *acc, const char *name, bool *v)
{
	struct pl val;
	// Absence is success and keeps the default; only a value that pl_bool rejects becomes an
	// error.
	if (!param(acc, name, &val))
		return 0;
	return pl_bool(v, &val);
}

// Splits a "module,device" value at its first comma, so "mod,hw:0,0" gives "mod" and "hw:0,0". A
// value with no comma, or with nothing on one side of it, is an error. The targets are overwritten
// without a release, so they must be null on entry, as they are in a new account.
int get_pair(const struct account *acc, const char *name, char **mod, char **dev)
{
	struct pl val, m, d;
	if (!param(acc, name, &val))
		return 0;
	if (base_regex(val.p, val.l, "[^,]+,[^]+", &m, &d))
		return RV_EINVAL;
	int err = pl_strdup(mod, &m);
	err |= pl_strdup(dev, &d);
	return err;
}

// Makes the copy before releasing the old string. If memory runs out the old value stays, and src
// may even be the string being replaced. A null src clears the setting.
int set_str(char **dst, const char *src)
{
	char *copy = nullptr;
	if (src && str_dup(&copy, src))
		return RV_ENOMEM;
	mem_deref(*dst);
	*dst = copy;
	return 0;
}

// Follows the order of set_str, but the stored copy is wiped when released, so password setters
// must use this one.
int set_secret(char **dst, const char *src)
{
	char *copy = nullptr;
	if (src && secret_dup(&copy, src))
		return RV_ENOMEM;
	mem_deref(*dst);
	*dst = copy;
	return 0;
}

// Calls f with each comma-separated item of list, blanks and tabs around
// it removed, until f returns false.
template <typename F>
void for_each_item(const struct pl *list, F f)
{
	// Items are passed as pointer and length into the list, without a terminator. Blank items are
	// skipped: "a, ,b" calls f with "a" and "b" only.
	const char *p = list->p;
	const char *end = list->p + list->l;
	while (p < end) {
		const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
		const char *stop = comma ? comma : end;
		const char *b = p;
		const char *e = stop;
		while (b < e && (*b == ' ' || *b == '\t'))
			++b;
		while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
			--e;
		if (e > b && !f(b, static_cast<size_t>(e - b)))
			return;
		p = comma ? comma + 1 : end;
	}
}

// Brings the count back to zero, so add_aucodecs starts again at the first embedded element.
void clear_aucodecs(struct account *acc)
{
	list_clear(&acc->aucodecl);
	list_init(&acc->aucodecl);
}

// Appends the registered audio codecs named by the items of list, in item
// order: "name", "name/rate" or "name/rate/channels" (8000 Hz, mono by
// default), each cut to 63 characters.
void add_aucodecs(struct account *acc, const struct pl *list)
{
	constexpr size_t max = sizeof(acc->aucodec_le) / sizeof(acc->aucodec_le[0]);
	for_each_item(list, [acc](const char *item, size_t len) {
		// The count doubles as the index of the next free element. At 16 the walk stops and the
		// remaining items are dropped.
		const uint32_t n = list_count(&acc->aucodecl);
		if (n >= max)
			return false;

		// strchr and strtoul need a terminated string that may be modified, so the item is copied
		// out of the list first.
		char buf[64];
		len = len < sizeof(buf) - 1 ? len : sizeof(buf) - 1;
		memcpy(buf, item, len);
		buf[len] = '\0';

		// "opus/48000/2" gives 48000 and 2, while "PCMU" keeps 8000 and 1. In "opus/48000" the
		// parse ends at the terminator, so the channel count stays 1.
		uint32_t srate = 8000;
		unsigned long ch = 1;
		char *slash = strchr(buf, '/');
		if (slash) {
			*slash = '\0';
			char *rest = slash + 1;
			srate = static_cast<uint32_t>(strtoul(rest, &rest, 10));
			if (*rest == '/')
				ch = strtoul(rest + 1, nullptr, 10);
		}
		// Counts above 255 are refused before the cast; otherwise 257 would wrap to 1 and match a
		// mono codec.
		const struct aucodec *ac =
			ch <= 255 ? aucodec_find(uacore_aucodecl(), buf, srate, static_cast<uint8_t>(ch)) : nullptr;
		if (!ac) {
			log_warning("account: audio codec not found: %s/%u/%d\n", buf, srate, static_cast<int>(ch));
			// An unknown codec costs only its own item; the walk goes on with the next.
			return true;
		}
		list_append(&acc->aucodecl, &acc->aucodec_le[n], const_cast<struct aucodec *>(ac));
		return true;
	});
}

// Appends every registered video codec whose name equals an item.
void add_vidcodecs(struct account *acc, const struct pl *list)
{
	constexpr size_t max = sizeof(acc->vidcodec_le) / sizeof(acc->vidcodec_le[0]);
	for_each_item(list, [acc](const char *item, size_t len) {
		struct pl name = {item, len};
		for (struct le *le = list_head(uacore_vidcodecl()); le; le = le->next) {
			auto *vc = static_cast<struct vidcodec *>(le->data);
			// One name can match several registered codecs and each match uses up an element, so
			// the room is checked for every codec and not once per item.
			const uint32_t n = list_count(&acc->vidcodecl);
			if (n >= max)
				return false;
			if (vc->name && !pl_strcasecmp(&name, vc->name))
				list_append(&acc->vidcodecl, &acc->vidcodec_le[n], vc);
		}
		return true;
	});
}

// Reads the parameters into a new account, once, after laddr is decoded. Inside a group errors are
// gathered with OR and tested at the group's end, so the rest of a group is still read after a bad
// value. A returned error refuses the whole line, while a case that only logs a warning keeps the
// line.
int decode_params(struct account *acc)
{
	struct pl val;
	int err = 0;

	// 1-16
	get_u32(acc, "regint", &acc->regint);
	get_u32(acc, "prio", &acc->prio);
	get_u32(acc, "rwait", &acc->rwait);
	// Zero is kept as it is; other values are forced into 5 to 95, so 3 becomes 5 and 200 becomes
	// 95.
	if (acc->rwait >= 96)
		acc->rwait = 95;
	else if (acc->rwait && acc->rwait < 5)
		acc->rwait = 5;
	get_u32(acc, "fbregint", &acc->fbregint);
	get_u32(acc, "pubint", &acc->pubint);
	// Read into 32 bits first, so that 70000 is seen as out of range and not cut down to a
	// valid-looking port. Such a value is warned about and the field stays 0.
	uint32_t port = 0;
	get_u32(acc, "tcpsrcport", &port);
	if (port > 65535)
		log_warning("account: invalid tcpsrcport\n");
	else if (port)
		acc->tcpsrcport = static_cast<uint16_t>(port);
	err |= get_str(acc, "regq", &acc->regq);
	err |= get_str(acc, "outbound1", &acc->outbound[0]);
	err |= get_str(acc, "outbound2", &acc->outbound[1]);
	// The plain "outbound" is a fallback, read only when "outbound1" gave nothing.
	if (!acc->outbound[0])
		err |= get_str(acc, "outbound", &acc->outbound[0]);
	// Unlike the strict booleans below, a malformed value here does not refuse the line.
	if (param(acc, "check_origin", &val))
		(void)pl_bool(&acc->check_origin, &val);
	// An unknown value is only warned about here, whereas account_set_sipnat rejects it.
	if (param(acc, "sipnat", &val)) {
		if (!pl_strcasecmp(&val, "outbound"))
			err |= pl_strdup(&acc->sipnat, &val);
		else
			log_warning("account: unknown sipnat value: '%r'\n", &val);
	}
	err |= get_str(acc, "auth_user", &acc->auth_user);
	err |= get_bool_strict(acc, "mwi", &acc->mwi);
	err |= get_bool_strict(acc, "call_transfer", &acc->call_transfer);
	err |= get_bool_strict(acc, "sip_autoredirect", &acc->autoredirect);
	if (err)
		return err;

	// 17-27
	if (param(acc, "100rel", &val)) {
		if (!pl_strcasecmp(&val, "yes"))
			acc->rel100 = REL100_ENABLED;
		else if (!pl_strcasecmp(&val, "required"))
			acc->rel100 = REL100_REQUIRED;
		else if (pl_strcasecmp(&val, "no"))
			log_warning("account: 100rel mode unknown (%r)\n", &val);
	}
	if (param(acc, "answermode", &val)) {
		// The position in this table is cast to the enum, so the order must match enum answermode:
		// "auto" is index 2 and becomes the value 2.
		static const char *const modes[] = {"manual", "early", "auto", "early-audio", "early-video"};
		bool found = false;
		for (int i = 0; i < 5; ++i)
			if (!pl_strcasecmp(&val, modes[i])) {
				acc->answermode = static_cast<enum answermode>(i);
				found = true;
			}
		if (!found)
			log_warning("account: answermode unknown (%r)\n", &val);
	}
	get_u32(acc, "answerdelay", &acc->answerdelay);
	// The beep setting is read only if sip_autoanswer is present and parses as a boolean. The
	// boolean may be false; the beep is read all the same.
	if (param(acc, "sip_autoanswer", &val) && !pl_bool(&acc->sipans, &val) &&
		param(acc, "sip_autoanswer_beep", &val)) {
		if (!pl_strcasecmp(&val, "on"))
			acc->sipansbeep = SIPANSBEEP_ON;
		else if (!pl_strcasecmp(&val, "off"))
			acc->sipansbeep = SIPANSBEEP_OFF;
		else if (!pl_strcasecmp(&val, "local"))
			acc->sipansbeep = SIPANSBEEP_LOCAL;
	}
	// Any other text selects RTP events, without a warning.
	if (param(acc, "dtmfmode", &val)) {
		if (!pl_strcasecmp(&val, "info"))
			acc->dtmfmode = DTMFMODE_SIP_INFO;
		else if (!pl_strcasecmp(&val, "auto"))
			acc->dtmfmode = DTMFMODE_AUTO;
		else
			acc->dtmfmode = DTMFMODE_RTP_EVENT;
	}
	err |= get_str(acc, "uas_user", &acc->uas_user);
	// The password is taken only along with a user; uas_pass alone is ignored.
	if (acc->uas_user && param(acc, "uas_pass", &val))
		err |= secret_pldup(&acc->uas_pass, &val);
	if (param(acc, "inreq_allowed", &val)) {
		if (!pl_strcasecmp(&val, "no"))
			acc->inreq_allowed = false;
		else if (pl_strcasecmp(&val, "yes"))
			log_warning("account: inreq_allowed mode unknown (%r)\n", &val);
	}
	if (param(acc, "audio_codecs", &val))
		add_aucodecs(acc, &val);
	// Three cases: an absent parameter leaves the account on the registered codecs, one with a
	// value picks codecs, and one that is present without a value turns video off.
	if (!msg_param_exists(&acc->laddr.params, "video_codecs", &val)) {
		if (param(acc, "video_codecs", &val))
			add_vidcodecs(acc, &val);
		else
			acc->video_enabled = false;
	}
	if (err)
		return err;

	// 28-33
	err |= get_str(acc, "mediaenc", &acc->mencid);
	err |= get_str(acc, "medianat", &acc->mnatid);
	get_u32(acc, "ptime", &acc->ptime);
	err |= get_bool_strict(acc, "rtcp_mux", &acc->rtcp_mux);
	err |= get_bool_strict(acc, "natpinhole", &acc->natpinhole);
	err |= get_bool_strict(acc, "catchall", &acc->catchall);
	if (err)
		return err;

	// 34-38
	get_u32(acc, "autelev_pt", &acc->autelev_pt);
	// From here errors are assigned and not gathered, because a failed first pair must keep the
	// second from being read and hiding the error.
	err = get_pair(acc, "audio_source", &acc->ausrc_mod, &acc->ausrc_dev);
	if (!err)
		err = get_pair(acc, "audio_player", &acc->auplay_mod, &acc->auplay_dev);
	if (err) {
		log_warning("account: audio_source/audio_player parse error\n");
		return err;
	}
	err = get_pair(acc, "video_source", &acc->vidsrc_mod, &acc->vidsrc_dev);
	if (!err)
		err = get_pair(acc, "video_display", &acc->vidisp_mod, &acc->vidisp_dev);
	if (err) {
		log_warning("account: video_source/video_display parse error\n");
		return err;
	}

	// 39-42
	if (param(acc, "auth_pass", &val)) {
		// Copied with a wiping destructor, as are uas_pass and stun_pass. The field is still null
		// here, so nothing needs releasing.
		err = secret_pldup(&acc->auth_pass, &val);
		if (err)
			return err;
	}
	if (param(acc, "stunserver", &val)) {
		log_info("using stunserver: '%r'\n", &val);
		err = stunuri_decode(&acc->stun_host, &val);
		if (err)
			return err;
	}
	err = get_str(acc, "stunuser", &acc->stun_user);
	if (!err && param(acc, "stunpass", &val))
		err = secret_pldup(&acc->stun_pass, &val);
	if (err)
		return err;

	// The lookups run after both names are read. A name that is not found stays in mnatid or
	// mencid while the module pointer is null, so code that needs the module must test the pointer
	// and not the name.
	if (acc->mnatid) {
		acc->mnat = mnat_find(uacore_mnatl(), acc->mnatid);
		if (!acc->mnat)
			log_warning("account: medianat not found: '%s'\n", acc->mnatid);
	}
	if (acc->mencid) {
		acc->menc = menc_find(uacore_mencl(), acc->mencid);
		if (!acc->menc)
			log_warning("account: mediaenc not found: '%s'\n", acc->mencid);
	}

	// 43-44
	err = get_str(acc, "cert", &acc->cert);
	if (err)
		return err;
	// A certificate that is named but is not an existing file refuses the line.
	if (acc->cert && !fs_isfile(acc->cert)) {
		log_warning("account: certificate %s not found\n", acc->cert);
		return RV_ENOENT;
	}
	return get_str(acc, "extra", &acc->extra);
}

// Adapter that lets the %H format in make_aor call uri_encode.
int print_uri(struct base_print_target *pt, const void *arg)
{
	return uri_encode(pt, static_cast<const struct uri *>(arg));
}

// The AOR: scheme, user, host and port of the URI, URI-encoded.
int make_aor(struct account *acc)
{
	// The other members stay zero, so whatever else luri carried does not reach the AOR. u borrows
	// its text from luri_str; only the printed string is owned.
	struct uri u = {};
	u.scheme = acc->luri.scheme;
	u.user = acc->luri.user;
	u.host = acc->luri.host;
	u.af = acc->luri.af;
	u.port = acc->luri.port;
	return base_sdprintf(&acc->aor, "%H", print_uri, &u);
}

} // namespace

// Builds an account from one line. On success the caller owns the reference in *accp and ends it
// with mem_deref; on failure *accp is not written and everything built so far is released.
int account_alloc(struct account **accp, const char *line)
{
	if (!accp || !line)
		return RV_EINVAL;

	auto *acc = static_cast<struct account *>(mem_zalloc(sizeof(struct account), destructor));
	if (!acc)
		return RV_ENOMEM;

	// Defaults must be in place before decode_params, which changes only what the line mentions.
	acc->sipansbeep = SIPANSBEEP_ON;
	acc->inreq_allowed = true;
	acc->check_origin = true;
	acc->video_enabled = true;
	acc->mwi = true;
	acc->call_transfer = true;
	acc->ptime = 20;
	// The low byte adds 0 to 255, so the default interval lies between 3600 and 3855 and accounts
	// created together need not share one. A regint in the line replaces it.
	uint16_t r = 0;
	(void)rand_u16(&r);
	acc->regint = 3600 + (r & 0xff);

	// The line may hold passwords: it is wiped when the account goes.
	int err = secret_dup(&acc->buf, line);
	if (err)
		goto out;

	{
		struct pl pl;
		pl_set_str(&pl, acc->buf);
		err = sip_addr_decode(&acc->laddr, &pl);
		if (err) {
			// Only the address part (before any parameter) is logged.
			struct pl head = pl;
			// A '>' takes precedence, because the URI inside the brackets may have its own ';'.
			// For "<sip:a@b;x=1>;auth_pass=p" the log shows "<sip:a@b;x=1>"; without brackets the
			// text ends before the first ';'.
			const char *semi = pl_strchr(&pl, ';');
			const char *gt = pl_strchr(&pl, '>');
			if (gt)
				head.l = static_cast<size_t>(gt - pl.p + 1);
			else if (semi)
				head.l = static_cast<size_t>(semi - pl.p);
			log_warning("account: error parsing SIP address: '%r'\n", &head);
			goto out;
		}
	}

	// luri gets a terminated string of its own, and its parts point into that string from then on.
	err = pl_strdup(&acc->luri_str, &acc->laddr.auri);
	if (!err) {
		struct pl pl;
		pl_set_str(&pl, acc->luri_str);
		err = uri_decode(&acc->luri, &pl);
	}
	// Made before the parameters are read, so that a line refused because of them can be named in
	// the log below.
	if (!err)
		err = make_aor(acc);
	if (!err && pl_isset(&acc->laddr.dname) && acc->laddr.dname.l)
		err = pl_strdup(&acc->dispname, &acc->laddr.dname);
	if (!err)
		err = decode_params(acc);

out:
	// One release is enough at any stage, since the destructor handles an account that is only
	// partly filled.
	if (err) {
		if (acc->aor)
			log_warning("account: %s: line refused (%m)\n", acc->aor, err);
		mem_deref(acc);
		return err;
	}
	*accp = acc;
	return 0;
}

// A null user clears the setting, after which account_auth uses the user part of the URI.
int account_set_auth_user(struct account *acc, const char *user)
{
	return acc ? set_str(&acc->auth_user, user) : RV_EINVAL;
}

int account_set_auth_pass(struct account *acc, const char *pass)
{
	return acc ? set_secret(&acc->auth_pass, pass) : RV_EINVAL;
}

int account_set_display_name(struct account *acc, const char *dname)
{
	return acc ? set_str(&acc->dispname, dname) : RV_EINVAL;
}

int account_set_ausrc_dev(struct account *acc, const char *dev)
{
	return acc ? set_str(&acc->ausrc_dev, dev) : RV_EINVAL;
}

int account_set_auplay_dev(struct account *acc, const char *dev)
{
	return acc ? set_str(&acc->auplay_dev, dev) : RV_EINVAL;
}

// ix is 0 or 1, matching outbound1 and outbound2 in the line; a null ob clears that entry.
int account_set_outbound(struct account *acc, const char *ob, unsigned ix)
{
	if (!acc || ix > 1)
		return RV_EINVAL;
	return set_str(&acc->outbound[ix], ob);
}

// Accepts 64 hex digits, or 32 pairs joined by colons (95 characters), in either case and with
// white space around them. md is written only when the whole text is valid.
int account_decode_tls_fingerprint(uint8_t md[32], const char *text)
{
	if (!md || !text)
		return RV_EINVAL;
	std::string_view t(text);
	// The cast is required: isspace is undefined for a negative char.
	while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
		t.remove_prefix(1);
	while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
		t.remove_suffix(1);
	const bool colons = t.size() == 32 * 3 - 1;
	if (!colons && t.size() != 64)
		return RV_EINVAL;
	auto nibble = [](char c) {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	};
	uint8_t out[32];
	for (size_t i = 0; i < 32; ++i) {
		// A pair starts every 3 characters with colons and every 2 without. The last pair, at 93
		// and 94, has no colon after it, so the check stops at i = 30.
		const size_t at = colons ? i * 3 : i * 2;
		if (colons && i < 31 && t[at + 2] != ':')
			return RV_EINVAL;
		const int hi = nibble(t[at]), lo = nibble(t[at + 1]);
		if (hi < 0 || lo < 0)
			return RV_EINVAL;
		// "aB" gives 10 and 11, hence 10 * 16 + 11 = 171.
		out[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	std::memcpy(md, out, sizeof(out));
	return 0;
}

// Null or blank text removes the pin. Text that does not decode is an error and leaves the earlier
// pin in force.
int account_set_tls_fingerprint(struct account *acc, const char *fingerprint)
{
	if (!acc)
		return RV_EINVAL;
	if (!fingerprint || !*fingerprint ||
		std::string_view(fingerprint).find_first_not_of(" \t\r\n") == std::string_view::npos) {
		acc->has_tls_pin = false;
		return 0;
	}
	// Decoding goes to a local array, and the flag is set only after the bytes are in place.
	uint8_t md[32];
	if (account_decode_tls_fingerprint(md, fingerprint)) {
		log_warning("account: %s: TLS certificate fingerprint is not a SHA-256 fingerprint\n", acc->aor);
		return RV_EINVAL;
	}
	std::memcpy(acc->tls_pin, md, sizeof(md));
	acc->has_tls_pin = true;
	return 0;
}

// Returns the account's own 32 bytes, or null when no pin is set; callers must not free them.
const uint8_t *account_tls_fingerprint(const struct account *acc)
{
	return acc && acc->has_tls_pin ? acc->tls_pin : nullptr;
}

int account_set_sipnat(struct account *acc, const char *sipnat)
{
	if (!acc)
		return RV_EINVAL;
	if (sipnat && str_casecmp(sipnat, "outbound")) {
		log_warning("account: unknown sipnat value: '%s'\n", sipnat);
		return RV_EINVAL;
	}
	return set_str(&acc->sipnat, sipnat);
}

int account_set_regint(struct account *acc, uint32_t regint)
{
	if (!acc)
		return RV_EINVAL;
	acc->regint = regint;
	return 0;
}

int account_set_stun_uri(struct account *acc, const char *uri)
{
	if (!acc)
		return RV_EINVAL;
	// The old server goes before the new text is decoded, so it is lost even when decoding fails.
	// A null uri just clears it.
	acc->stun_host = static_cast<struct stunuri *>(mem_deref(acc->stun_host));
	if (!uri)
		return 0;
	struct pl pl;
	pl_set_str(&pl, uri);
	const int err = stunuri_decode(&acc->stun_host, &pl);
	if (err)
		log_warning("account: decode '%r' failed: %m\n", &pl, err);
	return err;
}

int account_set_dtmfmode(struct account *acc, enum dtmfmode mode)
{
	if (!acc)
		return RV_EINVAL;
	// The range test relies on the enum running from DTMFMODE_RTP_EVENT to DTMFMODE_AUTO, and
	// catches integers cast to the type.
	if (mode < DTMFMODE_RTP_EVENT || mode > DTMFMODE_AUTO) {
		log_warning("account: invalid dtmfmode : `%d'\n", static_cast<int>(mode));
		return RV_EINVAL;
	}
	acc->dtmfmode = mode;
	return 0;
}

// The module is looked up before anything changes, and the pointer is set only after the name is
// stored. An unknown name or a failed copy therefore leaves the old pair, and a null name clears
// both.
int account_set_mediaenc(struct account *acc, const char *name)
{
	if (!acc)
		return RV_EINVAL;
	const struct menc *menc = nullptr;
	if (name) {
		menc = menc_find(uacore_mencl(), name);
		if (!menc) {
			log_warning("account: mediaenc not found: `%s'\n", name);
			return RV_EINVAL;
		}
	}
	const int err = set_str(&acc->mencid, name);
	if (!err)
		acc->menc = menc;
	return err;
}

// Keeps mnatid and mnat in step in the same way as account_set_mediaenc.
int account_set_medianat(struct account *acc, const char *name)
{
	if (!acc)
		return RV_EINVAL;
	const struct mnat *mnat = nullptr;
	if (name) {
		mnat = mnat_find(uacore_mnatl(), name);
		if (!mnat) {
			log_warning("account: medianat not found: `%s'\n", name);
			return RV_EINVAL;
		}
	}
	const int err = set_str(&acc->mnatid, name);
	if (!err)
		acc->mnat = mnat;
	return err;
}

// Replaces the account's choice. Unknown codecs are skipped and still give 0; if none remains, or
// list is null, account_aucodecl falls back to the registered codecs.
int account_set_audio_codecs(struct account *acc, const char *list)
{
	if (!acc)
		return RV_EINVAL;
	clear_aucodecs(acc);
	if (list) {
		// The list as it would fit in a 255-character parameter.
		struct pl pl;
		pl_set_str(&pl, list);
		// The prefix takes 14 characters, which leaves 241 for the list. A longer list is cut
		// there, possibly in the middle of an item.
		const size_t room = 255 - (sizeof(";audio_codecs=") - 1);
		if (pl.l > room)
			pl.l = room;
		add_aucodecs(acc, &pl);
	}
	return 0;
}

// An empty choice means no restriction, so the registered codecs are returned. The list is
// borrowed in both cases.
const struct list *account_aucodecl(const struct account *acc)
{
	return acc && !list_isempty(&acc->aucodecl) ? &acc->aucodecl : uacore_aucodecl();
}

const struct list *account_vidcodecl(const struct account *acc)
{
	// Null means video is off, which callers must tell apart from the fallback list returned
	// below.
	if (acc && !acc->video_enabled)
		return nullptr;
	return acc && !list_isempty(&acc->vidcodecl) ? &acc->vidcodecl : uacore_vidcodecl();
}

// The caller must release both results with mem_deref. They are references or copies, so they stay
// valid if a setter later replaces the account's strings.
int account_auth(const struct account *acc, char **username, char **password)
{
	if (!acc || !username || !password)
		return RV_EINVAL;
	if (acc->auth_user)
		*username = static_cast<char *>(mem_ref(acc->auth_user));
	else {
		const int err = pl_strdup(username, &acc->luri.user);
		if (err)
			return err;
	}
	*password = static_cast<char *>(mem_ref(acc->auth_pass));
	return 0;
}

// Defines account_<name>; expr is evaluated only when acc is not null, otherwise dflt is returned.
// Searching for a full getter name will not find its definition here.
#define GETTER(type, name, expr, dflt)                                                                                 \
	type account_##name(const struct account *acc)                                                                 \
	{                                                                                                              \
		return acc ? (expr) : (dflt);                                                                          \
	}

// Pointers returned by these getters are borrowed. They hold until a setter replaces the value or
// the account is released.
GETTER(const char *, aor, acc->aor, nullptr)
GETTER(const struct uri *, luri, &acc->luri, nullptr)
GETTER(const struct sip_addr *, laddr, &acc->laddr, nullptr)
GETTER(const char *, display_name, acc->dispname, nullptr)
GETTER(uint32_t, regint, acc->regint, 0)
GETTER(uint32_t, fbregint, acc->fbregint, 0)
GETTER(uint32_t, rwait, acc->rwait, 0)
GETTER(uint32_t, pubint, acc->pubint, 0)
GETTER(uint32_t, prio, acc->prio, 0)
GETTER(uint16_t, tcpsrcport, acc->tcpsrcport, 0)
GETTER(const char *, regq, acc->regq, nullptr)
GETTER(const char *, sipnat, acc->sipnat, nullptr)
GETTER(const char *, auth_user, acc->auth_user, nullptr)
GETTER(bool, has_auth_pass, acc->auth_pass != nullptr, false)
GETTER(enum answermode, answermode, acc->answermode, ANSWERMODE_MANUAL)
GETTER(uint32_t, answerdelay, acc->answerdelay, 0)
GETTER(enum rel100_mode, rel100_mode, acc->rel100, REL100_ENABLED)
GETTER(enum dtmfmode, dtmfmode, acc->dtmfmode, DTMFMODE_RTP_EVENT)
GETTER(enum sipansbeep, sipansbeep, acc->sipansbeep, SIPANSBEEP_OFF)
GETTER(bool, sip_autoanswer, acc->sipans, false)
GETTER(bool, sip_autoredirect, acc->autoredirect, false)
GETTER(bool, inreq_allowed, acc->inreq_allowed, false)
GETTER(bool, check_origin, acc->check_origin, false)
GETTER(bool, mwi, acc->mwi, false)
GETTER(bool, call_transfer, acc->call_transfer, false)
GETTER(bool, rtcp_mux, acc->rtcp_mux, false)
GETTER(bool, natpinhole, acc->natpinhole, false)
GETTER(bool, catchall, acc->catchall, false)
GETTER(bool, video_enabled, acc->video_enabled, false)
GETTER(uint32_t, ptime, acc->ptime, 0)
GETTER(uint32_t, autelev_pt, acc->autelev_pt, 0)
GETTER(const struct stunuri *, stun_uri, acc->stun_host, nullptr)
GETTER(const char *, stun_user, acc->stun_user, nullptr)
GETTER(const char *, stun_pass, acc->stun_pass, nullptr)
GETTER(const char *, medianat, acc->mnatid, nullptr)
GETTER(const char *, mediaenc, acc->mencid, nullptr)
GETTER(const struct menc *, menc, acc->menc, nullptr)
GETTER(const struct mnat *, mnat, acc->mnat, nullptr)
GETTER(const char *, ausrc_mod, acc->ausrc_mod, nullptr)
GETTER(const char *, ausrc_dev, acc->ausrc_dev, nullptr)
GETTER(const char *, auplay_mod, acc->auplay_mod, nullptr)
GETTER(const char *, auplay_dev, acc->auplay_dev, nullptr)
GETTER(const char *, vidsrc_mod, acc->vidsrc_mod, nullptr)
GETTER(const char *, vidsrc_dev, acc->vidsrc_dev, nullptr)
GETTER(const char *, vidisp_mod, acc->vidisp_mod, nullptr)
GETTER(const char *, vidisp_dev, acc->vidisp_dev, nullptr)
GETTER(const char *, cert, acc->cert, nullptr)
GETTER(const char *, extra, acc->extra, nullptr)
GETTER(const char *, uas_user, acc->uas_user, nullptr)
GETTER(const char *, uas_pass, acc->uas_pass, nullptr)

const char *account_outbound(const struct account *acc, unsigned ix)
{
	// An index above 1 gives null, just like an unset entry.
	return acc && ix < 2 ? acc->outbound[ix] : nullptr;
}
