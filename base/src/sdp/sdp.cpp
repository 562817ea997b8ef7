/*
 * Holds both sides of an SDP offer/answer exchange and converts them to and from text.
 * sdp_encode() writes the local side. sdp_decode() resets the remote side, parses line by line
 * into the session or the current media line, and finally matches remote formats with local ones.
 * The negotiated list fixes the order of the media lines across exchanges, while two other lists
 * own them. Objects are reference counted, and their destructors unlink them.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sdp.h>

#include "sdp_scan.h"

#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

namespace {

// An attribute has one of two layouts: attr_vadd() allocates the name and value separately, while
// attr_add_pl() places them right behind the structure. The destructor must know which one it has.
struct attr {
	struct le le;
	char *name;
	char *val;        // null for a flag attribute
	bool inline_text; // name and value live in the attribute's own allocation
};

using fmt_node = struct sdp_format;

} // namespace

// The l and r prefixes mark local and remote state. Remote state is thrown away at the start of
// each decode, while local state stays until the caller changes it.
struct sdp_session {
	struct sa laddr;
	uint32_t id;
	// Goes up by one with each sdp_encode() call.
	uint32_t ver;
	struct sa raddr;
	// A negative entry means that no bandwidth is given, and no b= line is written for it.
	int32_t lbwv[SDP_BANDWIDTH_MAX];
	int32_t rbwv[SDP_BANDWIDTH_MAX];
	// The default direction that a media line takes over when its m= line is decoded.
	enum sdp_dir rdir;
	struct list lattrl;
	struct list rattrl;
	struct list lmedial; // local lines, owning
	struct list medial;  // negotiated lines in SDP order
	struct list rmedial; // remote-only lines, owning
};

// A media line can be in two lists at once, hence the two list elements. The negotiated list does
// not own it.
struct sdp_media {
	struct le le;  // in lmedial or rmedial (owning)
	struct le nle; // in medial
	// A plain pointer without a reference of its own.
	struct sdp_session *sess;
	char *name;
	char *proto;
	// Further protocols we accept. sdp_media_proto_cmp() may swap one of them with proto.
	char *protov[SDP_MAX_ALT_PROTOS];
	char *rproto; // remote protocol that matched none of ours
	struct sa laddr;
	struct sa laddr_rtcp;
	struct sa raddr;
	struct sa raddr_rtcp;
	// The remote a=rtcp gave a port without an address, so the address comes from raddr.
	bool rtcp_port_only;
	bool rtcp_set;
	int32_t lbwv[SDP_BANDWIDTH_MAX];
	int32_t rbwv[SDP_BANDWIDTH_MAX];
	enum sdp_dir ldir;
	enum sdp_dir rdir;
	bool disabled;
	// The next payload type that sdp_format_add() hands out when the caller gives no id.
	int dynpt;
	struct list lfmtl;
	struct list rfmtl;
	struct list lattrl;
	struct list rattrl;
	sdp_media_enc_h *ench;
	void *arg;
};

namespace {

void attr_destructor(void *arg)
{
	auto *a = static_cast<attr *>(arg);
	list_unlink(&a->le);
	// The text shares the attribute's allocation, so it must not be released separately.
	if (a->inline_text)
		return;
	mem_deref(a->name);
	mem_deref(a->val);
}

void fmt_destructor(void *arg)
{
	auto *f = static_cast<struct sdp_format *>(arg);
	list_unlink(&f->le);
	mem_deref(f->id);
	mem_deref(f->name);
	mem_deref(f->params);
	mem_deref(f->rparams);
	// The data belongs to the format just when a reference was taken on it.
	if (f->ref)
		mem_deref(f->data);
}

void media_destructor(void *arg)
{
	auto *m = static_cast<struct sdp_media *>(arg);
	list_unlink(&m->le);
	list_unlink(&m->nle);
	list_flush(&m->lfmtl);
	list_flush(&m->rfmtl);
	list_flush(&m->lattrl);
	list_flush(&m->rattrl);
	mem_deref(m->name);
	mem_deref(m->proto);
	for (auto *p : m->protov)
		mem_deref(p);
	mem_deref(m->rproto);
}

// The negotiated list is emptied first, without releasing its lines, because the two owning lists
// release them afterwards.
void session_destructor(void *arg)
{
	auto *s = static_cast<struct sdp_session *>(arg);
	list_clear(&s->medial);
	list_flush(&s->lmedial);
	list_flush(&s->rmedial);
	list_flush(&s->lattrl);
	list_flush(&s->rattrl);
}

void bw_reset(int32_t *v)
{
	for (int i = 0; i < SDP_BANDWIDTH_MAX; ++i)
		v[i] = -1;
}

// A null format string makes a flag attribute, whose value stays null. The attribute enters the
// list after both strings exist, so a failure leaves the list as it was.
int attr_vadd(struct list *lst, const char *name, const char *fmt, va_list ap)
{
	auto *a = static_cast<attr *>(mem_zalloc(sizeof(attr), attr_destructor));
	if (!a)
		return RV_ENOMEM;
	int err = str_dup(&a->name, name);
	if (!err && fmt)
		err = base_vsdprintf(&a->val, fmt, ap);
	if (err) {
		mem_deref(a);
		return err;
	}
	list_append(lst, &a->le, a);
	return 0;
}

// A received attribute: one allocation holds the name and value too.
int attr_add_pl(struct list *lst, const struct pl *name, const struct pl *val)
{
	// One extra byte per string is for its terminator: "ptime" with "20" needs 6 + 3 bytes after
	// the structure. A flag attribute reserves nothing for a value.
	const size_t size = sizeof(attr) + name->l + 1 + (val ? val->l + 1 : 0);
	auto *a = static_cast<attr *>(mem_alloc(size, attr_destructor));
	if (!a)
		return RV_ENOMEM;
	std::memset(static_cast<void *>(a), 0, sizeof(attr));
	a->inline_text = true;
	char *text = reinterpret_cast<char *>(a + 1);
	a->name = text;
	if (name->l)
		std::memcpy(text, name->p, name->l);
	text[name->l] = '\0';
	if (val) {
		a->val = text + name->l + 1;
		if (val->l)
			std::memcpy(a->val, val->p, val->l);
		a->val[val->l] = '\0';
	}
	list_append(lst, &a->le, a);
	return 0;
}

// Removes all attributes of that name, ignoring case.
void attr_del(struct list *lst, const char *name)
{
	struct le *le = list_head(lst);
	while (le) {
		auto *a = static_cast<attr *>(le->data);
		// Step on before the release, because the destructor unlinks and frees the element.
		le = le->next;
		if (!str_casecmp(a->name, name))
			mem_deref(a);
	}
}

// Returns the value of the first match that the handler accepts, or of the first match when there
// is no handler. A null name matches all attributes. A flag attribute yields an empty string, so
// null means that nothing was found.
const char *attr_apply(const struct list *lst, const char *name, sdp_attr_h *ah, void *arg)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *a = static_cast<attr *>(le->data);
		if (name && str_casecmp(a->name, name))
			continue;
		if (!ah || ah(a->name, a->val ? a->val : "", arg))
			return a->val ? a->val : "";
	}
	return nullptr;
}

int attr_print(struct mbuf *mb, const struct list *lst)
{
	int err = 0;
	for (struct le *le = list_head(lst); le && !err; le = le->next) {
		auto *a = static_cast<attr *>(le->data);
		if (a->val)
			err = mbuf_printf(mb, "a=%s:%s\r\n", a->name, a->val);
		else
			err = mbuf_printf(mb, "a=%s\r\n", a->name);
	}
	return err;
}

// Accepts both "RTP/AVP", by its start, and "UDP/TLS/RTP/SAVPF", by its middle.
bool is_rtp_proto(const char *proto)
{
	return proto && (!std::strncmp(proto, "RTP/", 4) || std::strstr(proto, "/RTP/"));
}

int ipver(const struct sa *sa)
{
	return sa_af(sa) == AF_INET6 ? 6 : 4;
}

struct sdp_format *fmt_of(struct le *le)
{
	return static_cast<struct sdp_format *>(le->data);
}

// Returns the remote half of a line to its defaults. The remote port becomes 0, which the other
// functions take as a line not in use. Local formats and attributes stay.
void media_rreset(struct sdp_media *m)
{
	sa_init(&m->raddr, AF_INET);
	sa_init(&m->raddr_rtcp, AF_INET);
	m->rtcp_set = false;
	m->rtcp_port_only = false;
	list_flush(&m->rfmtl);
	list_flush(&m->rattrl);
	m->rdir = SDP_SENDRECV;
	bw_reset(m->rbwv);
	m->rproto = static_cast<char *>(mem_deref(m->rproto));
}

// The new line is in no list yet. The caller must link it into an owning list or release it.
int media_alloc(struct sdp_media **mp, struct sdp_session *sess, const struct pl *name, const char *proto)
{
	auto *m = static_cast<struct sdp_media *>(mem_zalloc(sizeof(struct sdp_media), media_destructor));
	if (!m)
		return RV_ENOMEM;
	m->sess = sess;
	int err = pl_strdup(&m->name, name);
	if (!err && proto)
		err = str_dup(&m->proto, proto);
	if (err) {
		mem_deref(m);
		return err;
	}
	sa_init(&m->laddr, AF_INET);
	sa_init(&m->laddr_rtcp, AF_INET);
	bw_reset(m->lbwv);
	m->ldir = SDP_SENDRECV;
	m->dynpt = SDP_DYNPT_FIRST;
	media_rreset(m);
	*mp = m;
	return 0;
}

// The payload type a format id names: up to three digits, else -1.
int fmt_pt(const struct pl &id)
{
	// With at most three digits the conversion cannot overflow. "96" gives 96, while a word such
	// as "webrtc" gives -1.
	if (!id.l || id.l > 3)
		return -1;
	for (size_t i = 0; i < id.l; ++i) {
		if (id.p[i] < '0' || id.p[i] > '9')
			return -1;
	}
	return (int)pl_u32(&id);
}

// Keeps the text id and the numeric payload type in step. The new copy is made first, so a failure
// leaves the format unchanged. The id must not be the format's own string, as it is read again
// after that is released.
int fmt_set_id(struct sdp_format *f, const char *id)
{
	char *nid = nullptr;
	const int err = str_dup(&nid, id);
	if (err)
		return err;
	mem_deref(f->id);
	f->id = nid;
	struct pl pl;
	pl_set_str(&pl, id);
	f->pt = fmt_pt(pl);
	return 0;
}

} // namespace

// ---- session

int sdp_session_alloc(struct sdp_session **sessp, const struct sa *laddr)
{
	if (!sessp || !laddr)
		return RV_EINVAL;
	auto *s = static_cast<struct sdp_session *>(mem_zalloc(sizeof(struct sdp_session), session_destructor));
	if (!s)
		return RV_ENOMEM;
	s->laddr = *laddr;
	int err = rand_u32(&s->id);
	if (!err)
		err = rand_u32(&s->ver);
	if (err) {
		mem_deref(s);
		return err;
	}
	// Clearing the top bit leaves room for 2^31 increments before the 32-bit version wraps.
	s->ver &= 0x7fffffff;
	bw_reset(s->lbwv);
	sdp_session_rreset(s);
	*sessp = s;
	return 0;
}

void sdp_session_set_laddr(struct sdp_session *sess, const struct sa *laddr)
{
	if (sess && laddr)
		sess->laddr = *laddr;
}

const struct sa *sdp_session_laddr(const struct sdp_session *sess)
{
	return sess ? &sess->laddr : nullptr;
}

const struct sa *sdp_session_raddr(const struct sdp_session *sess)
{
	return sess ? &sess->raddr : nullptr;
}

// A negative value takes the b= line out of the next description.
void sdp_session_set_lbandwidth(struct sdp_session *sess, enum sdp_bandwidth type, int32_t bw)
{
	if (sess && type >= SDP_BANDWIDTH_MIN && type < SDP_BANDWIDTH_MAX)
		sess->lbwv[type] = bw;
}

int32_t sdp_session_rbandwidth(const struct sdp_session *sess, enum sdp_bandwidth type)
{
	if (!sess || type < SDP_BANDWIDTH_MIN || type >= SDP_BANDWIDTH_MAX)
		return -1;
	return sess->rbwv[type];
}

// Without replace, a further attribute of the same name is added. With it, the old ones are gone
// even if adding the new one fails.
int sdp_session_set_lattr(struct sdp_session *sess, bool replace, const char *name, const char *fmt, ...)
{
	if (!sess || !name)
		return RV_EINVAL;
	if (replace)
		attr_del(&sess->lattrl, name);
	va_list ap;
	va_start(ap, fmt);
	const int err = attr_vadd(&sess->lattrl, name, fmt, ap);
	va_end(ap);
	return err;
}

void sdp_session_del_lattr(struct sdp_session *sess, const char *name)
{
	if (sess && name)
		attr_del(&sess->lattrl, name);
}

// An empty string means that the attribute is present without a value; null means that it is
// absent.
const char *sdp_session_rattr(const struct sdp_session *sess, const char *name)
{
	return sess ? attr_apply(&sess->rattrl, name, nullptr, nullptr) : nullptr;
}

const char *sdp_session_rattr_apply(const struct sdp_session *sess, const char *name, sdp_attr_h *ah, void *arg)
{
	return sess ? attr_apply(&sess->rattrl, name, ah, arg) : nullptr;
}

// The local list holds the lines added here, in the order they were added. The other holds the
// negotiated lines, which may include some that exist just on the remote side.
const struct list *sdp_session_medial(const struct sdp_session *sess, bool local)
{
	if (!sess)
		return nullptr;
	return local ? &sess->lmedial : &sess->medial;
}

// Walks both lists, because a remote-only line is not in the local one and a line not yet offered
// is not in the negotiated one. A line in both is reset twice, with the same result. The
// negotiated list itself stays, which preserves the line order for the next exchange.
void sdp_session_rreset(struct sdp_session *sess)
{
	if (!sess)
		return;
	sa_init(&sess->raddr, AF_INET);
	bw_reset(sess->rbwv);
	sess->rdir = SDP_SENDRECV;
	list_flush(&sess->rattrl);
	for (struct le *le = list_head(&sess->medial); le; le = le->next)
		media_rreset(static_cast<struct sdp_media *>(le->data));
	for (struct le *le = list_head(&sess->lmedial); le; le = le->next)
		media_rreset(static_cast<struct sdp_media *>(le->data));
}

// ---- media

int sdp_media_add(struct sdp_media **mp, struct sdp_session *sess, const char *name, uint16_t port, const char *proto)
{
	if (!mp || !sess || !name || !proto)
		return RV_EINVAL;
	struct pl n;
	pl_set_str(&n, name);
	struct sdp_media *m = nullptr;
	const int err = media_alloc(&m, sess, &n, proto);
	if (err)
		return err;
	sa_set_port(&m->laddr, port);
	// The list now owns the line. The pointer handed out carries no reference of its own.
	list_append(&sess->lmedial, &m->le, m);
	*mp = m;
	return 0;
}

// The count must match the number of strings passed. A null string leaves its slot empty, and all
// earlier alternatives are dropped first.
int sdp_media_set_alt_protos(struct sdp_media *m, unsigned protoc, ...)
{
	if (!m || protoc > SDP_MAX_ALT_PROTOS)
		return RV_EINVAL;
	for (auto *&p : m->protov)
		p = static_cast<char *>(mem_deref(p));
	va_list ap;
	va_start(ap, protoc);
	int err = 0;
	for (unsigned i = 0; i < protoc && !err; ++i) {
		const char *proto = va_arg(ap, const char *);
		if (proto)
			err = str_dup(&m->protov[i], proto);
	}
	va_end(ap);
	return err;
}

// Compares with the main protocol first and then with the alternatives. With update set, a
// matching alternative trades places with the main one: RTP/AVP with the alternative RTP/SAVP
// becomes RTP/SAVP with RTP/AVP. Both thus remain acceptable later.
bool sdp_media_proto_cmp(struct sdp_media *m, const struct pl *proto, bool update)
{
	if (!m || !proto)
		return false;
	if (!pl_strcmp(proto, m->proto))
		return true;
	for (auto *&p : m->protov) {
		if (!p || pl_strcmp(proto, p))
			continue;
		if (update) {
			char *tmp = m->proto;
			m->proto = p;
			p = tmp;
		}
		return true;
	}
	return false;
}

struct sdp_media *sdp_media_find(
	const struct sdp_session *sess, const struct pl *name, const struct pl *proto, bool update_proto)
{
	if (!sess || !name || !proto)
		return nullptr;
	// Lines already negotiated are searched too, unlike in decode_media().
	for (struct le *le = list_head(&sess->lmedial); le; le = le->next) {
		auto *m = static_cast<struct sdp_media *>(le->data);
		if (pl_strcmp(name, m->name))
			continue;
		if (sdp_media_proto_cmp(m, proto, update_proto))
			return m;
	}
	return nullptr;
}

// Pairs remote formats with local ones, marks both as supported and shares parameters and data
// between them. After a remote offer the local list also takes over the remote order and payload
// types. Lines that are disabled, have remote port 0 or use an unmatched protocol are left
// untouched.
void sdp_media_align_formats(struct sdp_media *m, bool offer)
{
	if (!m || m->disabled || !sa_port(&m->raddr) || m->rproto)
		return;
	// Clears the result of the previous exchange, so that a format the remote side has dropped
	// does not stay supported.
	for (struct le *le = list_head(&m->lfmtl); le; le = le->next) {
		struct sdp_format *lf = fmt_of(le);
		lf->rparams = static_cast<char *>(mem_deref(lf->rparams));
		lf->sup = false;
	}
	int maxpt = SDP_DYNPT_FIRST;
	// Runs backwards because each match is moved to the front: for remote 96, 97 first 97 and then
	// 96 is prepended, which gives 96, 97.
	for (struct le *rle = list_tail(&m->rfmtl); rle; rle = rle->prev) {
		struct sdp_format *rf = fmt_of(rle);
		struct le *match = nullptr;
		for (struct le *le = list_head(&m->lfmtl); le; le = le->next) {
			if (sdp_format_cmp(fmt_of(le), rf)) {
				match = le;
				break;
			}
		}
		if (!match)
			continue;
		struct sdp_format *lf = fmt_of(match);
		lf->sup = true;
		// Two remote formats can match the same local one. The one handled last, which stands
		// earlier in the remote list, sets the parameters.
		lf->rparams = static_cast<char *>(mem_deref(lf->rparams));
		if (rf->params)
			(void)str_dup(&lf->rparams, rf->params);
		rf->sup = true;
		// The old reference must go before the pointer is overwritten. Copying the ref flag as
		// well tells the destructor whether to release the new data.
		if (rf->ref)
			mem_deref(rf->data);
		rf->data = lf->ref ? mem_ref(lf->data) : lf->data;
		rf->ref = lf->ref;
		if (offer) {
			if (rf->id)
				(void)fmt_set_id(lf, rf->id);
			list_unlink(match);
			list_prepend(&m->lfmtl, match, match->data);
			if (lf->pt > maxpt)
				maxpt = lf->pt;
		}
	}
	// When the remote side has answered our offer, the local order and payload types remain as we
	// sent them.
	if (!offer)
		return;
	// Moves unmatched formats behind the matched ones. Moved elements land at the tail while the
	// walk goes towards the head, so none is visited twice.
	for (struct le *le = list_tail(&m->lfmtl); le;) {
		struct le *prev = le->prev;
		struct sdp_format *lf = fmt_of(le);
		if (!lf->sup) {
			// A dynamic number may now clash with one taken from the offer, so a new one above the
			// highest is given: after 101 comes 102. Static payload types have a fixed meaning and
			// keep theirs.
			if (lf->pt >= SDP_DYNPT_FIRST) {
				char id[8];
				(void)base_snprintf(id, sizeof(id), "%d", ++maxpt);
				(void)fmt_set_id(lf, id);
			}
			list_unlink(le);
			list_append(&m->lfmtl, le, le->data);
		}
		le = prev;
	}
}

void sdp_media_set_disabled(struct sdp_media *m, bool disabled)
{
	if (m)
		m->disabled = disabled;
}

bool sdp_media_disabled(const struct sdp_media *m)
{
	return m ? m->disabled : true;
}

// Replaces address and port together, whereas sdp_media_set_lport() keeps the address.
void sdp_media_set_laddr(struct sdp_media *m, const struct sa *laddr)
{
	if (m && laddr)
		m->laddr = *laddr;
}

void sdp_media_set_lport(struct sdp_media *m, uint16_t port)
{
	if (m)
		sa_set_port(&m->laddr, port);
}

void sdp_media_set_laddr_rtcp(struct sdp_media *m, const struct sa *laddr)
{
	if (m && laddr)
		m->laddr_rtcp = *laddr;
}

void sdp_media_set_lbandwidth(struct sdp_media *m, enum sdp_bandwidth type, int32_t bw)
{
	if (m && type >= SDP_BANDWIDTH_MIN && type < SDP_BANDWIDTH_MAX)
		m->lbwv[type] = bw;
}

int32_t sdp_media_rbandwidth(const struct sdp_media *m, enum sdp_bandwidth type)
{
	if (!m || type < SDP_BANDWIDTH_MIN || type >= SDP_BANDWIDTH_MAX)
		return -1;
	return m->rbwv[type];
}

void sdp_media_set_ldir(struct sdp_media *m, enum sdp_dir dir)
{
	if (m)
		m->ldir = dir;
}

enum sdp_dir sdp_media_ldir(const struct sdp_media *m)
{
	return m ? m->ldir : SDP_INACTIVE;
}

enum sdp_dir sdp_media_rdir(const struct sdp_media *m)
{
	return m ? m->rdir : SDP_INACTIVE;
}

// The directions are combined as bits, so a way stays open if both sides allow it. The remote
// direction has already been turned to our point of view by decode_attr().
enum sdp_dir sdp_media_dir(const struct sdp_media *m)
{
	return m ? (enum sdp_dir)(m->ldir & m->rdir) : SDP_INACTIVE;
}

int sdp_media_set_lattr(struct sdp_media *m, bool replace, const char *name, const char *fmt, ...)
{
	if (!m || !name)
		return RV_EINVAL;
	if (replace)
		attr_del(&m->lattrl, name);
	va_list ap;
	va_start(ap, fmt);
	const int err = attr_vadd(&m->lattrl, name, fmt, ap);
	va_end(ap);
	return err;
}

void sdp_media_del_lattr(struct sdp_media *m, const char *name)
{
	if (m && name)
		attr_del(&m->lattrl, name);
}

const char *sdp_media_rattr(const struct sdp_media *m, const char *name)
{
	return m ? attr_apply(&m->rattrl, name, nullptr, nullptr) : nullptr;
}

// An attribute of the media line takes precedence over one of the session.
const char *sdp_media_session_rattr(const struct sdp_media *m, const struct sdp_session *sess, const char *name)
{
	const char *v = sdp_media_rattr(m, name);
	return v ? v : sdp_session_rattr(sess, name);
}

const char *sdp_media_lattr_apply(const struct sdp_media *m, const char *name, sdp_attr_h *ah, void *arg)
{
	return m ? attr_apply(&m->lattrl, name, ah, arg) : nullptr;
}

const char *sdp_media_rattr_apply(const struct sdp_media *m, const char *name, sdp_attr_h *ah, void *arg)
{
	return m ? attr_apply(&m->rattrl, name, ah, arg) : nullptr;
}

// Formats whose id is not a number share the payload type -1, so this cannot tell them apart.
const struct sdp_format *sdp_media_lformat(const struct sdp_media *m, int pt)
{
	if (!m)
		return nullptr;
	for (struct le *le = list_head(&m->lfmtl); le; le = le->next) {
		if (fmt_of(le)->pt == pt)
			return fmt_of(le);
	}
	return nullptr;
}

// Returns the first supported format in the remote order, optionally by name. Support is settled
// at the end of sdp_decode(), and nothing is returned while the remote port is 0.
const struct sdp_format *sdp_media_rformat(const struct sdp_media *m, const char *name)
{
	if (!m || !sa_port(&m->raddr))
		return nullptr;
	for (struct le *le = list_head(&m->rfmtl); le; le = le->next) {
		struct sdp_format *f = fmt_of(le);
		if (!f->sup)
			continue;
		if (name && str_casecmp(name, f->name))
			continue;
		return f;
	}
	return nullptr;
}

const struct list *sdp_media_format_lst(const struct sdp_media *m, bool local)
{
	if (!m)
		return nullptr;
	return local ? &m->lfmtl : &m->rfmtl;
}

void sdp_media_set_encode_handler(struct sdp_media *m, sdp_media_enc_h *ench, void *arg)
{
	if (!m)
		return;
	m->ench = ench;
	m->arg = arg;
}

const char *sdp_media_name(const struct sdp_media *m)
{
	return m ? m->name : nullptr;
}

const char *sdp_media_proto(const struct sdp_media *m)
{
	return m ? m->proto : nullptr;
}

const struct sa *sdp_media_laddr(const struct sdp_media *m)
{
	return m ? &m->laddr : nullptr;
}

const struct sa *sdp_media_raddr(const struct sdp_media *m)
{
	return m ? &m->raddr : nullptr;
}

uint16_t sdp_media_rport(const struct sdp_media *m)
{
	return m ? sa_port(&m->raddr) : 0;
}

// Prefers a full a=rtcp address, then the a=rtcp port on the media address, then the port after
// the media port: 5004 gives 5005. Port 0 stays 0, so an unused line does not yield port 1.
void sdp_media_raddr_rtcp(const struct sdp_media *m, struct sa *raddr)
{
	if (!m || !raddr)
		return;
	if (m->rtcp_set && !m->rtcp_port_only && sa_isset(&m->raddr_rtcp, SA_ALL)) {
		*raddr = m->raddr_rtcp;
	} else if (m->rtcp_set) {
		*raddr = m->raddr;
		sa_set_port(raddr, sa_port(&m->raddr_rtcp));
	} else {
		*raddr = m->raddr;
		const uint16_t port = sa_port(&m->raddr);
		sa_set_port(raddr, port ? (uint16_t)(port + 1) : 0);
	}
}

// True when the remote protocol matched none of ours.
bool sdp_media_rejected(const struct sdp_media *m)
{
	return m && m->rproto;
}

// ---- formats

int sdp_format_add(struct sdp_format **fmtp, struct sdp_media *m, bool prepend, const char *id, const char *name,
	uint32_t srate, uint8_t ch, sdp_fmtp_enc_h *ench, sdp_fmtp_cmp_h *cmph, void *data, bool ref,
	const char *params, ...)
{
	if (!m)
		return RV_EINVAL;
	char idbuf[8];
	// Without an id the next dynamic payload type is used. 127 is the highest that fits the 7-bit
	// field of RTP.
	if (!id) {
		if (m->dynpt > 127)
			return RV_ERANGE;
		(void)base_snprintf(idbuf, sizeof(idbuf), "%d", m->dynpt++);
		id = idbuf;
	}
	auto *n = static_cast<fmt_node *>(mem_zalloc(sizeof(fmt_node), fmt_destructor));
	if (!n)
		return RV_ENOMEM;
	struct sdp_format *f = n;
	int err = fmt_set_id(f, id);
	if (!err && name)
		err = str_dup(&f->name, name);
	if (!err && params) {
		va_list ap;
		va_start(ap, params);
		err = base_vsdprintf(&f->params, params, ap);
		va_end(ap);
	}
	if (err) {
		mem_deref(n);
		return err;
	}
	f->srate = srate;
	f->ch = ch ? ch : 1;
	f->ench = ench;
	f->cmph = cmph;
	// With ref set the format holds its own reference, which its destructor releases. Otherwise
	// the caller must keep the data alive for as long as the format uses it.
	f->data = ref ? mem_ref(data) : data;
	f->ref = ref;
	// Counts as supported until an exchange says otherwise, since sdp_encode() would reject a line
	// without a supported format.
	f->sup = true;
	if (prepend)
		list_prepend(&m->lfmtl, &n->le, n);
	else
		list_append(&m->lfmtl, &n->le, n);
	if (fmtp)
		*fmtp = f;
	return 0;
}

// Adds a remote format that has just its id. The name, rate and parameters follow from rtpmap and
// fmtp lines, and the format is unsupported until sdp_media_align_formats() finds a match.
int sdp_format_radd(struct sdp_media *m, const struct pl *id)
{
	if (!m || !id)
		return RV_EINVAL;
	auto *n = static_cast<fmt_node *>(mem_zalloc(sizeof(fmt_node), fmt_destructor));
	if (!n)
		return RV_ENOMEM;
	const int err = pl_strdup(&n->id, id);
	n->pt = fmt_pt(*id);
	if (err) {
		mem_deref(n);
		return err;
	}
	n->ch = 1;
	list_append(&m->rfmtl, &n->le, n);
	return 0;
}

struct sdp_format *sdp_format_find(const struct list *lst, const struct pl *id)
{
	if (!lst || !id)
		return nullptr;
	for (struct le *le = list_head(lst); le; le = le->next) {
		if (!pl_strcmp(id, fmt_of(le)->id))
			return fmt_of(le);
	}
	return nullptr;
}

// Two static payload types compare by number alone, because an rtpmap line is optional for them.
// In other cases the name, clock rate and channel count must agree, and then the handlers that are
// present must accept the parameters. Each handler receives its own format's parameters first.
bool sdp_format_cmp(const struct sdp_format *f1, const struct sdp_format *f2)
{
	if (!f1 || !f2)
		return false;
	const bool static1 = f1->pt >= 0 && f1->pt < SDP_DYNPT_FIRST;
	const bool static2 = f2->pt >= 0 && f2->pt < SDP_DYNPT_FIRST;
	if (static1 && static2)
		return f1->pt == f2->pt;
	if (!f1->name || !f2->name || str_casecmp(f1->name, f2->name))
		return false;
	if (f1->srate != f2->srate || f1->ch != f2->ch)
		return false;
	if (f1->cmph && !f1->cmph(f1->params, f2->params, f1->data))
		return false;
	if (f2->cmph && !f2->cmph(f2->params, f1->params, f2->data))
		return false;
	return true;
}

// ---- names

const char *sdp_dir_name(enum sdp_dir dir)
{
	switch (dir) {
	case SDP_INACTIVE:
		return "inactive";
	case SDP_RECVONLY:
		return "recvonly";
	case SDP_SENDONLY:
		return "sendonly";
	case SDP_SENDRECV:
		return "sendrecv";
	}
	return "??";
}

const char *sdp_bandwidth_name(enum sdp_bandwidth type)
{
	// Indexed by the enum value, so the order must follow enum sdp_bandwidth.
	static const char *const names[] = {"CT", "AS", "RS", "RR", "TIAS"};
	return (type >= SDP_BANDWIDTH_MIN && type < SDP_BANDWIDTH_MAX) ? names[type] : "??";
}

// ---- encode

int sdp_encode(struct mbuf **mbp, struct sdp_session *sess, bool offer)
{
	if (!mbp || !sess)
		return RV_EINVAL;
	struct mbuf *mb = mbuf_alloc(512);
	if (!mb)
		return RV_ENOMEM;
	// The version advances even if encoding fails later, so a number is not used twice.
	const uint32_t ver = sess->ver++;
	int err = mbuf_printf(mb, "v=%u\r\n", (unsigned)SDP_VERSION);
	err |= mbuf_printf(mb, "o=- %u %u IN IP%d %j\r\n", sess->id, ver, ipver(&sess->laddr), &sess->laddr);
	err |= mbuf_printf(mb, "s=-\r\n");
	err |= mbuf_printf(mb, "c=IN IP%d %j\r\n", ipver(&sess->laddr), &sess->laddr);
	for (int i = 0; i < SDP_BANDWIDTH_MAX; ++i) {
		if (sess->lbwv[i] >= 0)
			err |= mbuf_printf(mb, "b=%s:%i\r\n", sdp_bandwidth_name((enum sdp_bandwidth)i), sess->lbwv[i]);
	}
	err |= mbuf_printf(mb, "t=0 0\r\n");
	err |= attr_print(mb, &sess->lattrl);

	if (offer) {
		// An offer appends enabled local lines that are not negotiated yet. Those already in the
		// list keep their positions, which the remote side relies on to match them.
		for (struct le *le = list_head(&sess->lmedial); le; le = le->next) {
			auto *m = static_cast<struct sdp_media *>(le->data);
			if (!m->disabled && !list_contains(&sess->medial, &m->nle))
				list_append(&sess->medial, &m->nle, m);
		}
	}

	for (struct le *le = list_head(&sess->medial); le && !err; le = le->next) {
		auto *m = static_cast<struct sdp_media *>(le->data);
		bool any = false;
		for (struct le *fle = list_head(&m->lfmtl); fle; fle = fle->next)
			any |= fmt_of(fle)->sup;
		// A rejected line is still written, with port 0, because leaving it out would shift the
		// lines after it. An unmatched remote protocol rejects the line in an answer but not in a
		// new offer.
		const bool reject = !any || (!offer && m->rproto);
		if (reject) {
			err = mbuf_printf(mb, "m=%s %u %s 0\r\n", m->name, 0u, m->rproto ? m->rproto : m->proto);
			continue;
		}
		err = mbuf_printf(mb, "m=%s %u %s", m->name, (unsigned)sa_port(&m->laddr), m->proto);
		for (struct le *fle = list_head(&m->lfmtl); fle && !err; fle = fle->next) {
			const struct sdp_format *f = fmt_of(fle);
			// An offer lists all local formats, an answer just those that both sides support.
			if (!offer && !f->sup)
				continue;
			err = mbuf_printf(mb, " %s", f->id);
		}
		err |= mbuf_printf(mb, "\r\n");
		if (sa_isset(&m->laddr, SA_ADDR))
			err |= mbuf_printf(mb, "c=IN IP%d %j\r\n", ipver(&m->laddr), &m->laddr);
		for (int i = 0; i < SDP_BANDWIDTH_MAX; ++i) {
			if (m->lbwv[i] >= 0)
				err |= mbuf_printf(
					mb, "b=%s:%i\r\n", sdp_bandwidth_name((enum sdp_bandwidth)i), m->lbwv[i]);
		}
		const bool rtp = is_rtp_proto(m->proto);
		for (struct le *fle = list_head(&m->lfmtl); fle && !err; fle = fle->next) {
			const struct sdp_format *f = fmt_of(fle);
			if (!f->name || (!offer && !f->sup))
				continue;
			// Other protocols have no rtpmap line, though their parameters may still be written.
			if (rtp) {
				err = mbuf_printf(mb, "a=rtpmap:%s %s/%u", f->id, f->name, f->srate);
				if (f->ch > 1)
					err |= mbuf_printf(mb, "/%u", (unsigned)f->ch);
				err |= mbuf_printf(mb, "\r\n");
			}
			if (f->params && *f->params)
				err |= mbuf_printf(mb, "a=fmtp:%s %s\r\n", f->id, f->params);
			if (!err && f->ench)
				err = f->ench(mb, f, offer, f->data);
		}
		// A complete RTCP address is written in full. If just a port is set, the short form leaves
		// the address to the c= line.
		if (sa_isset(&m->laddr_rtcp, SA_ALL))
			err |= mbuf_printf(mb, "a=rtcp:%u IN IP%d %j\r\n", (unsigned)sa_port(&m->laddr_rtcp),
				ipver(&m->laddr_rtcp), &m->laddr_rtcp);
		else if (sa_port(&m->laddr_rtcp))
			err |= mbuf_printf(mb, "a=rtcp:%u\r\n", (unsigned)sa_port(&m->laddr_rtcp));
		enum sdp_dir dir;
		// An answer to a line with port 0 must not promise any media.
		if (m->disabled || (!offer && !sa_port(&m->raddr)))
			dir = SDP_INACTIVE;
		else
			dir = offer ? m->ldir : (enum sdp_dir)(m->ldir & m->rdir);
		err |= mbuf_printf(mb, "a=%s\r\n", sdp_dir_name(dir));
		err |= attr_print(mb, &m->lattrl);
		if (!err && m->ench)
			err = m->ench(mb, offer, m->arg);
	}

	if (err) {
		mem_deref(mb);
		return err;
	}
	// Rewinds the buffer so that the caller reads from the first line.
	mb->pos = 0;
	*mbp = mb;
	return 0;
}

// ---- decode

namespace {

// State carried from line to line. While m is null, the lines belong to the session.
struct decoder {
	struct sdp_session *sess;
	bool offer;
	struct le *next;     // next negotiated line to match
	struct sdp_media *m; // current media line
};

int decode_addr(struct sa *sa, const struct pl *val)
{
	struct pl addr;
	if (sdp_scan::conn(val, &addr))
		return RV_EBADMSG;
	// sa_set() clears the address and writes the port it is given. A c= line after an m= line
	// would lose the media port if it were not saved here.
	const uint16_t port = sa_port(sa);
	if (sa_set(sa, &addr, port))
		return RV_EBADMSG;
	return 0;
}

// Bandwidth types that are not in the name table are ignored without an error.
int decode_bw(int32_t *bwv, const struct pl *val)
{
	struct pl name, num;
	if (sdp_scan::bandwidth(val, &name, &num))
		return RV_EBADMSG;
	for (int i = 0; i < SDP_BANDWIDTH_MAX; ++i) {
		if (!pl_strcmp(&name, sdp_bandwidth_name((enum sdp_bandwidth)i))) {
			bwv[i] = (int32_t)pl_u32(&num);
			break;
		}
	}
	return 0;
}

// Finds or creates the media line for an m= line and makes it the current one. Lines negotiated
// before are matched by position and must keep their name. Beyond those, just an offer may add
// lines, as an answer has to mirror what was offered.
int decode_media(decoder &d, const struct pl *val)
{
	struct sdp_session *sess = d.sess;
	struct pl name, port, proto, fmtv;
	if (sdp_scan::media(val, &name, &port, &proto, &fmtv))
		return RV_EBADMSG;
	struct sdp_media *m = nullptr;
	if (d.next) {
		m = static_cast<struct sdp_media *>(d.next->data);
		d.next = d.next->next;
		if (pl_strcmp(&name, m->name))
			return d.offer ? RV_ENOTSUP : RV_EPROTO;
		// A foreign protocol is no error. It is remembered in rproto, which forces the port to 0
		// below and has the answer reject the line.
		if (!sdp_media_proto_cmp(m, &proto, d.offer)) {
			const int err = pl_strdup(&m->rproto, &proto);
			if (err)
				return err;
		}
	} else {
		if (!d.offer)
			return RV_EPROTO;
		for (struct le *le = list_head(&sess->lmedial); le; le = le->next) {
			auto *lm = static_cast<struct sdp_media *>(le->data);
			// Skips local lines that are already taken, so two audio lines in the offer get two
			// different local ones.
			if (list_contains(&sess->medial, &lm->nle))
				continue;
			if (pl_strcmp(&name, lm->name) || !sdp_media_proto_cmp(lm, &proto, true))
				continue;
			m = lm;
			break;
		}
		if (!m) {
			// media_alloc() wants the protocol as a C string, so a temporary copy is made.
			char *p = nullptr;
			int err = pl_strdup(&p, &proto);
			if (err)
				return err;
			err = media_alloc(&m, sess, &name, p);
			mem_deref(p);
			if (err)
				return err;
			// Nothing local fits. A disabled line without local formats holds the position, and
			// the answer rejects it.
			m->disabled = true;
			list_append(&sess->rmedial, &m->le, m);
		}
		list_append(&sess->medial, &m->nle, m);
	}
	d.m = m;

	while (fmtv.l) {
		struct pl id, rest;
		if (sdp_scan::next_format(&fmtv, &id))
			break;
		const int err = sdp_format_radd(m, &id);
		if (err)
			return err;
		// Cuts off the id just read: from "0 8 96" the rest is " 8 96".
		rest.p = id.p + id.l;
		rest.l = (size_t)(fmtv.p + fmtv.l - rest.p);
		fmtv = rest;
	}
	// The session's address serves as the default. A later c= line of this media line replaces the
	// address and keeps the port.
	m->raddr = sess->raddr;
	sa_set_port(&m->raddr, m->rproto ? 0 : (uint16_t)pl_u32(&port));
	m->rdir = sess->rdir;
	if (!sa_port(&m->raddr))
		m->rdir = SDP_INACTIVE;
	return 0;
}

// Whether the text is the literal s, read without strlen().
template <size_t N>
bool pl_is(const struct pl &v, const char (&s)[N])
{
	// N counts the terminator of the literal, hence N - 1.
	return v.l == N - 1 && std::memcmp(v.p, s, N - 1) == 0;
}

// Routes an attribute to the current media line or, before the first one, to the session.
// Directions, rtpmap, fmtp and rtcp change fields of their own, and the rest goes into the
// attribute list. The last three are interpreted just inside a media line and with a value.
int decode_attr(decoder &d, const struct pl *val)
{
	struct pl name, value;
	const bool has_value = sdp_scan::attribute(val, &name, &value);
	if (!has_value) {
		name = *val;
		value = pl{nullptr, 0};
	}
	struct sdp_media *m = d.m;
	enum sdp_dir *rdir = m ? &m->rdir : &d.sess->rdir;

	if (!has_value) {
		// Directions in our point of view.
		if (pl_is(name, "sendrecv"))
			*rdir = SDP_SENDRECV;
		else if (pl_is(name, "sendonly"))
			*rdir = SDP_RECVONLY;
		else if (pl_is(name, "recvonly"))
			*rdir = SDP_SENDONLY;
		else if (pl_is(name, "inactive"))
			*rdir = SDP_INACTIVE;
		else
			return attr_add_pl(m ? &m->rattrl : &d.sess->rattrl, &name, nullptr);
		// A media line with port 0 stays inactive.
		if (m && !sa_port(&m->raddr))
			m->rdir = SDP_INACTIVE;
		return 0;
	}

	if (m && pl_is(name, "rtpmap")) {
		struct pl id, ename, srate, ch;
		if (sdp_scan::rtpmap(&value, &id, &ename, &srate, &ch))
			return RV_EBADMSG;
		struct sdp_format *f = sdp_format_find(&m->rfmtl, &id);
		// An rtpmap for an id that the m= line does not list is ignored.
		if (!f)
			return 0;
		// A repeated rtpmap replaces the earlier name.
		f->name = static_cast<char *>(mem_deref(f->name));
		const int err = pl_strdup(&f->name, &ename);
		if (err)
			return err;
		f->srate = pl_u32(&srate);
		// The channel count is optional, and both a missing one and 0 mean one channel.
		f->ch = ch.l ? (uint8_t)pl_u32(&ch) : 1;
		if (!f->ch)
			f->ch = 1;
		return 0;
	}
	if (m && pl_is(name, "fmtp")) {
		struct pl id, params;
		if (sdp_scan::fmtp(&value, &id, &params))
			return RV_EBADMSG;
		struct sdp_format *f = sdp_format_find(&m->rfmtl, &id);
		if (!f)
			return 0;
		f->params = static_cast<char *>(mem_deref(f->params));
		return pl_strdup(&f->params, &params);
	}
	if (m && pl_is(name, "rtcp")) {
		struct pl port, addr;
		// The long form is tried first, because the short one accepts nothing but digits.
		if (!sdp_scan::rtcp_addr(&value, &port, &addr)) {
			if (sa_set(&m->raddr_rtcp, &addr, (uint16_t)pl_u32(&port)))
				return RV_EBADMSG;
			m->rtcp_port_only = false;
		} else if (!sdp_scan::digits(&value, &port)) {
			sa_set_port(&m->raddr_rtcp, (uint16_t)pl_u32(&port));
			m->rtcp_port_only = true;
		} else {
			return RV_EBADMSG;
		}
		m->rtcp_set = true;
		return 0;
	}
	return attr_add_pl(m ? &m->rattrl : &d.sess->rattrl, &name, &value);
}

int decode_line(decoder &d, char type, const struct pl *val)
{
	switch (type) {
	case 'v':
		// Version 0 is the one version accepted.
		return pl_strcmp(val, "0") ? RV_ENOSYS : 0;
	case 'c':
		return decode_addr(d.m ? &d.m->raddr : &d.sess->raddr, val);
	case 'b':
		return decode_bw(d.m ? d.m->rbwv : d.sess->rbwv, val);
	case 'm':
		return decode_media(d, val);
	case 'a':
		return decode_attr(d, val);
	// Types such as o=, s= and t= are not used and do not cause an error.
	default:
		return 0;
	}
}

} // namespace

// Set offer when the remote side made the offer. The remote state is reset before parsing, so
// after an error the session holds a partly decoded description instead of the previous one.
int sdp_decode(struct sdp_session *sess, struct mbuf *mb, bool offer)
{
	if (!sess || !mb)
		return RV_EINVAL;
	sdp_session_rreset(sess);
	decoder d{sess, offer, list_head(&sess->medial), nullptr};

	const char *p = reinterpret_cast<const char *>(mbuf_buf(mb));
	const char *end = p + mbuf_get_left(mb);
	int err = 0;
	while (p && p < end) {
		// Skipping the end characters here accepts CRLF, a lone LF and blank lines alike.
		if (*p == '\r' || *p == '\n') {
			++p;
			continue;
		}
		// One pass to the line's end, noting control characters (NUL
		// included), which have no place in a line.
		const char *eol = p;
		bool ctl = false;
		for (; eol < end; ++eol) {
			const auto c = (unsigned char)*eol;
			if (c >= 0x20)
				continue;
			if (c == '\r' || c == '\n')
				break;
			// A tab is the one control character allowed inside a line.
			ctl |= c != '\t';
		}
		if (eol == end) {
			err = RV_EBADMSG; // last line without its end
			break;
		}
		if (eol - p < 2 || p[1] != '=' || !((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
			err = RV_EBADMSG;
			break;
		}
		if (ctl) {
			err = RV_EBADMSG;
			break;
		}
		// The value starts after the type letter and the equals sign, and points into the buffer
		// without a copy.
		const struct pl val = {p + 2, (size_t)(eol - p - 2)};
		err = decode_line(d, p[0], &val);
		// A malformed line inside a media line we do not use (one we
		// have disabled or take from the remote side only, or one with
		// port 0) spoils nothing.
		if (err == RV_EBADMSG && p[0] != 'm' && d.m && (d.m->disabled || !sa_port(&d.m->raddr))) {
			dbg_printf(DBG_INFO, "sdp: ignored malformed line in unused %s media: %r\n", d.m->name, &val);
			err = 0;
		}
		if (err)
			break;
		p = eol;
	}
	if (err)
		return err;
	// Formats are compared after the last line, since the rtpmap and fmtp lines they depend on
	// follow the m= line.
	for (struct le *le = list_head(&sess->medial); le; le = le->next)
		sdp_media_align_formats(static_cast<struct sdp_media *>(le->data), offer);
	return 0;
}

// ---- helpers

int sdp_extmap_decode(struct sdp_extmap *ext, const char *val)
{
	if (!ext || !val)
		return RV_EINVAL;
	struct pl id, dir, name, attrs;
	// The name and attributes handed back point into this text, so it must outlive the result.
	const struct pl v = {val, std::strlen(val)};
	if (!sdp_scan::extmap(&v, &id, &dir, &name, &attrs))
		return RV_EBADMSG;
	ext->id = pl_u32(&id);
	ext->name = name;
	ext->attrs = attrs;
	// The default when no direction is given; dir_set tells it apart from an explicit sendrecv.
	ext->dir = SDP_SENDRECV;
	ext->dir_set = false;
	if (dir.l) {
		static const std::pair<const char *, enum sdp_dir> dirs[] = {{"sendonly", SDP_SENDONLY},
			{"sendrecv", SDP_SENDRECV}, {"recvonly", SDP_RECVONLY}, {"inactive", SDP_INACTIVE}};
		for (const auto &[n, dv] : dirs) {
			if (!pl_strcmp(&dir, n)) {
				ext->dir = dv;
				ext->dir_set = true;
			}
		}
	}
	return 0;
}

// Splits a fingerprint into the hash name and, if md is given, its bytes. The size is the capacity
// on entry and the number of bytes on success. The hash name points into the attribute text.
int sdp_fingerprint_decode(const char *attr, struct pl *hash, uint8_t *md, size_t *sz)
{
	if (!attr || !hash)
		return RV_EINVAL;
	struct pl f;
	const struct pl v = {attr, std::strlen(attr)};
	if (sdp_scan::fingerprint(&v, hash, &f))
		return RV_EBADMSG;
	if (!md)
		return 0;
	if (!sz)
		return RV_EINVAL;
	// Each byte takes two digits and a colon, except that the last has no colon: 95 characters
	// give 96 / 3 = 32 bytes.
	const size_t n = (f.l + 1) / 3;
	if (*sz < n)
		return RV_EOVERFLOW;
	for (size_t i = 0; i < n; ++i) {
		const char *c = f.p + 3 * i;
		// The last byte has no separator, and looking for one would read past the text.
		if (i + 1 < n && c[2] != ':')
			return RV_EBADMSG;
		md[i] = (uint8_t)(ch_hex(c[0]) << 4 | ch_hex(c[1]));
	}
	*sz = n;
	return 0;
}
