// Contacts store, custom headers, audio player state, STUN URIs and RTP
// timestamps.
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>

#include <base/errnum.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/regex.h>
#include <base/uri.h>

#include <cstdarg>
#include <cstring>

struct contacts {
	struct list cl;
	struct hash *ht;
};

struct player {
	struct list playl;
	char path[1024];
};

namespace {

struct contact {
	struct le le;
	struct le he;
	char *addr;
	enum contact_access access;
};

void contact_destructor(void *data)
{
	auto *c = static_cast<struct contact *>(data);
	hash_unlink(&c->he);
	list_unlink(&c->le);
	mem_deref(c->addr);
}

void contacts_destructor(void *data)
{
	auto *contacts = static_cast<struct contacts *>(data);
	hash_clear(contacts->ht);
	list_flush(&contacts->cl);
	mem_deref(contacts->ht);
}

bool addr_match(struct le *le, void *arg)
{
	return !strcmp(static_cast<const struct contact *>(le->data)->addr, static_cast<const char *>(arg));
}

const struct contact *contact_find(const struct contacts *contacts, const char *addr)
{
	struct le *le = hash_lookup(contacts->ht, hash_joaat_str(addr), addr_match, const_cast<char *>(addr));
	return le ? static_cast<const struct contact *>(le->data) : nullptr;
}

void hdr_destructor(void *data)
{
	auto *hdr = static_cast<struct custom_hdr *>(data);
	list_unlink(&hdr->le);
	mem_deref(const_cast<char *>(hdr->name.p));
	mem_deref(const_cast<char *>(hdr->val.p));
}

void play_destructor(void *data)
{
	list_flush(&static_cast<struct player *>(data)->playl);
}

void stunuri_destructor(void *data)
{
	mem_deref(static_cast<struct stunuri *>(data)->host);
}

const char *scheme_name(enum stunuri_scheme s)
{
	switch (s) {
	case STUN_SCHEME_STUN:
		return "stun";
	case STUN_SCHEME_STUNS:
		return "stuns";
	case STUN_SCHEME_TURN:
		return "turn";
	case STUN_SCHEME_TURNS:
		return "turns";
	}
	return "?";
}

} // namespace

int contact_init(struct contacts **contactsp)
{
	if (!contactsp)
		return RV_EINVAL;
	auto *contacts = static_cast<struct contacts *>(mem_zalloc(sizeof(struct contacts), contacts_destructor));
	if (!contacts)
		return RV_ENOMEM;
	list_init(&contacts->cl);
	const int err = hash_alloc(&contacts->ht, 32);
	if (err) {
		mem_deref(contacts);
		return err;
	}
	*contactsp = contacts;
	return 0;
}

int contact_add(struct contacts *contacts, const char *addr, enum contact_access access)
{
	if (!contacts || !addr)
		return RV_EINVAL;
	auto *c = static_cast<struct contact *>(mem_zalloc(sizeof(struct contact), contact_destructor));
	if (!c)
		return RV_ENOMEM;
	if (str_dup(&c->addr, addr)) {
		mem_deref(c);
		return RV_ENOMEM;
	}
	c->access = access;
	list_append(&contacts->cl, &c->le, c);
	hash_append(contacts->ht, hash_joaat_str(addr), &c->he, c);
	return 0;
}

bool contact_block_access(const struct contacts *contacts, const char *uri)
{
	if (!contacts)
		return false;

	if (uri && *uri) {
		const struct contact *c = contact_find(contacts, uri);
		if (c && c->access != ACCESS_UNKNOWN)
			return c->access == ACCESS_BLOCK;
	}
	const struct contact *any = contact_find(contacts, "sip:*@*");
	return any && any->access == ACCESS_BLOCK;
}

int _custom_hdrs_add_s(struct list *hdrs, const char *name, const char *fmt, ...)
{
	if (!hdrs || !name || !fmt)
		return RV_EINVAL;

	auto *hdr = static_cast<struct custom_hdr *>(mem_zalloc(sizeof(struct custom_hdr), hdr_destructor));
	if (!hdr)
		return RV_ENOMEM;
	hdr->id = -1;

	char *n = nullptr, *v = nullptr;
	int err = str_dup(&n, name);
	if (!err) {
		va_list ap;
		va_start(ap, fmt);
		err = base_vsdprintf_s(&v, fmt, ap);
		va_end(ap);
	}
	if (err) {
		mem_deref(n);
		mem_deref(v);
		mem_deref(hdr);
		return err;
	}
	pl_set_str(&hdr->name, n);
	pl_set_str(&hdr->val, v);
	list_append(hdrs, &hdr->le, hdr);
	return 0;
}

int custom_hdrs_print(struct base_print_target *pt, const struct list *hdrs)
{
	if (!pt || !hdrs)
		return 0;
	for (struct le *le = hdrs->head; le; le = le->next) {
		auto *hdr = static_cast<const struct custom_hdr *>(le->data);
		const int err = base_hprintf(pt, "%r: %r\r\n", &hdr->name, &hdr->val);
		if (err)
			return err;
	}
	return 0;
}

int play_init(struct player **playerp)
{
	if (!playerp)
		return RV_EINVAL;
	auto *player = static_cast<struct player *>(mem_zalloc(sizeof(struct player), play_destructor));
	if (!player)
		return RV_ENOMEM;
	list_init(&player->playl);
	str_ncpy(player->path, conf_config()->audio.audio_path, sizeof(player->path));
	*playerp = player;
	return 0;
}

const char *play_path(const struct player *player)
{
	return player ? player->path : nullptr;
}

int stunuri_decode(struct stunuri **sup, const struct pl *pl)
{
	if (!sup || !pl)
		return RV_EINVAL;
	struct uri uri;
	const int err = uri_decode(&uri, pl);
	if (err) {
		log_warning("stunuri: decode '%r' failed (%m)\n", pl, err);
		return err;
	}
	return stunuri_decode_uri(sup, &uri);
}

int stunuri_decode_uri(struct stunuri **sup, const struct uri *uri)
{
	if (!sup || !uri)
		return RV_EINVAL;

	enum stunuri_scheme scheme;
	if (!pl_strcasecmp(&uri->scheme, "stun"))
		scheme = STUN_SCHEME_STUN;
	else if (!pl_strcasecmp(&uri->scheme, "stuns"))
		scheme = STUN_SCHEME_STUNS;
	else if (!pl_strcasecmp(&uri->scheme, "turn"))
		scheme = STUN_SCHEME_TURN;
	else if (!pl_strcasecmp(&uri->scheme, "turns"))
		scheme = STUN_SCHEME_TURNS;
	else {
		log_warning("stunuri: scheme not supported (%r)\n", &uri->scheme);
		return RV_ENOTSUP;
	}

	int proto = 17;
	struct pl tp;
	if (pl_isset(&uri->headers) && !base_regex(uri->headers.p, uri->headers.l, "transport=[a-z]+", &tp)) {
		if (!pl_strcasecmp(&tp, "tcp"))
			proto = 6;
		else if (pl_strcasecmp(&tp, "udp")) {
			log_warning("stunuri: unsupported transport '%r'\n", &tp);
			return RV_EPROTONOSUPPORT;
		}
	}

	auto *su = static_cast<struct stunuri *>(mem_zalloc(sizeof(struct stunuri), stunuri_destructor));
	if (!su)
		return RV_ENOMEM;
	su->scheme = scheme;
	su->port = uri->port;
	su->proto = proto;
	if (pl_strdup(&su->host, &uri->host)) {
		mem_deref(su);
		return RV_ENOMEM;
	}
	*sup = su;
	return 0;
}

int stunuri_print(struct base_print_target *pt, const void *arg)
{
	auto *su = static_cast<const struct stunuri *>(arg);
	if (!su)
		return 0;
	return base_hprintf(pt, "scheme=%s host='%s' port=%u proto=%s", scheme_name(su->scheme), su->host,
		static_cast<uint32_t>(su->port), net_proto2name(su->proto));
}

void timestamp_set(struct timestamp_recv *ts, uint32_t rtp_ts)
{
	if (!ts)
		return;
	ts->first = ts->last = rtp_ts;
	ts->is_set = true;
}

int timestamp_wrap(uint32_t ts_new, uint32_t ts_old)
{
	if (ts_new<ts_old &&static_cast<int32_t>(ts_new - ts_old)> 0)
		return 1;
	if (ts_new >= ts_old && static_cast<int32_t>(ts_old - ts_new) > 0)
		return -1;
	return 0;
}

uint64_t timestamp_calc_extended(uint32_t num_wraps, uint32_t ts)
{
	return (static_cast<uint64_t>(num_wraps) << 32) | ts;
}

uint64_t timestamp_duration(const struct timestamp_recv *ts)
{
	if (!ts || !ts->is_set)
		return 0;
	return timestamp_calc_extended(ts->num_wraps, ts->last) - ts->first;
}

double timestamp_calc_seconds(uint64_t ts, uint32_t clock_rate)
{
	return clock_rate ? static_cast<double>(ts) / clock_rate : 0.0;
}
