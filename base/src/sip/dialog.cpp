// SIP dialogs: identity, route set, remote target, CSeq numbers and the
// pre-encoded Route, To and From lines of in-dialog requests, with the route
// context of the path the dialog was set up over.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>
#include <base/sip/text.h>

#include <cstring>

struct sip_dialog {
	struct uri route; // next hop, a view into mb or rtarget
	struct mbuf *mb;  // Route lines, To line, From line
	char *callid;
	char *ltag;
	char *rtag; // null until established
	char *rtarget;
	uint32_t hash;
	uint32_t lseq;
	uint32_t rseq;
	uint32_t lseqinv;
	size_t fpos; // start of the From line
	size_t tpos; // start of the To line (= length of the Route lines)
	enum sip_transp tp;
	uint32_t route_source;
	uint32_t srcport;
	struct sip_route_binding *binding;
	struct sip_route_snapshot *snapshot;
};

namespace {

constexpr size_t kRoutePrefix = 7; // "Route: "

void dialog_destructor(void *data)
{
	auto *dlg = static_cast<struct sip_dialog *>(data);
	mem_deref(dlg->mb);
	mem_deref(dlg->callid);
	mem_deref(dlg->ltag);
	mem_deref(dlg->rtag);
	mem_deref(dlg->rtarget);
	mem_deref(dlg->binding);
	mem_deref(dlg->snapshot);
}

uint32_t fnv1a(const char *s)
{
	uint32_t h = 2166136261u;
	for (; s && *s; ++s) {
		h ^= static_cast<uint8_t>(*s);
		h *= 16777619u;
	}
	return h;
}

// Text equality of a view and a string (a missing string is empty).
bool eq(const struct pl &pl, const char *s)
{
	const size_t n = str_len(s);
	return pl.l == n && (n == 0 || std::memcmp(pl.p, s, n) == 0);
}

// Owned copy of a view, empty views included.
int dup_pl(char **dst, const struct pl &pl)
{
	auto *s = static_cast<char *>(mem_alloc(pl.l + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	if (pl.l)
		std::memcpy(s, pl.p, pl.l);
	s[pl.l] = '\0';
	*dst = s;
	return 0;
}

// A finished header block: the positions and the read position at its start.
struct Block {
	struct mbuf *mb = nullptr;
	size_t tpos = 0;
	size_t fpos = 0;

	Block() = default;
	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;
	~Block() { mem_deref(mb); }

	struct mbuf *release()
	{
		struct mbuf *m = mb;
		mb = nullptr;
		return m;
	}
};

// Next hop: the address of the first Route line (up to its line end), or
// the remote target when the route set is empty.
int next_hop(struct uri *route, const struct mbuf *mb, size_t tpos, const char *rtarget)
{
	if (tpos == 0) {
		struct pl pl;
		pl_set_str(&pl, rtarget);
		return uri_decode(route, &pl);
	}

	const char *b = reinterpret_cast<const char *>(mb->buf) + kRoutePrefix;
	const char *e = reinterpret_cast<const char *>(mb->buf) + tpos;
	const char *crlf = b;
	while (crlf + 1 < e && !(crlf[0] == '\r' && crlf[1] == '\n'))
		++crlf;
	const struct pl line = {b, static_cast<size_t>((crlf + 1 < e ? crlf : e) - b)};

	struct sip_addr addr;
	const int err = sip_addr_decode(&addr, &line);
	if (err)
		return err;
	*route = addr.uri;
	return 0;
}

struct RouteWriter {
	struct mbuf *mb;
	int err;
};

bool write_route(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
	auto *w = static_cast<RouteWriter *>(arg);
	w->err = mbuf_printf(w->mb, "Route: %r\r\n", &hdr->val);
	return w->err != 0;
}

// Route lines from the message's Record-Route entries.
int write_record_routes(struct mbuf *mb, const struct sip_msg *msg, bool fwd)
{
	RouteWriter w{mb, 0};
	(void)sip_msg_hdr_apply(msg, fwd, SIP_HDR_RECORD_ROUTE, write_route, &w);
	return w.err;
}

// The Contact's address. EBADMSG without a Contact that parses.
int contact_addr(struct sip_addr *addr, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	if (!hdr || sip_addr_decode(addr, &hdr->val))
		return RV_EBADMSG;
	return 0;
}

// The Contact's URI text. EBADMSG without a Contact that parses.
int contact_uri(struct pl *auri, const struct sip_msg *msg)
{
	struct sip_addr addr;
	if (int err = contact_addr(&addr, msg))
		return err;
	*auri = addr.auri;
	return 0;
}

// The Contact's URI text as a remote target: a SIP or SIPS URI, since no
// request can be sent to another scheme (a tel: URI, for one).
int target_uri(struct pl *auri, const struct sip_msg *msg)
{
	struct sip_addr addr;
	if (int err = contact_addr(&addr, msg))
		return err;
	if (pl_strcasecmp(&addr.uri.scheme, "sip") && pl_strcasecmp(&addr.uri.scheme, "sips"))
		return RV_EBADMSG;
	*auri = addr.auri;
	return 0;
}

// The peer's side of a message: the To of a response, the From of a request.
const struct sip_taddr &peer(const struct sip_msg *msg)
{
	return msg->req ? msg->from : msg->to;
}

// The dialog's own side: the To of a request, the From of a response.
const struct sip_taddr &self(const struct sip_msg *msg)
{
	return msg->req ? msg->to : msg->from;
}

int new_block(Block &blk)
{
	blk.mb = mbuf_alloc(512);
	return blk.mb ? 0 : RV_ENOMEM;
}

void finish_block(Block &blk)
{
	blk.mb->pos = 0;
}

// Puts the next hop and the header block into the dialog (both prepared).
void commit_block(struct sip_dialog *dlg, Block &blk, const struct uri &route)
{
	mem_deref(dlg->mb);
	dlg->mb = blk.release();
	dlg->tpos = blk.tpos;
	dlg->fpos = blk.fpos;
	dlg->route = route;
}

// Rebuilds the block with new Route lines (from the message, or the old
// ones kept) and a new To line with the peer's address; the From line is
// copied. Not committed.
int rebuild(Block &blk, const struct sip_dialog *dlg, const struct sip_msg *msg, bool from_msg_routes)
{
	int err = new_block(blk);
	if (err)
		return err;

	if (from_msg_routes)
		err = write_record_routes(blk.mb, msg, msg->req);
	else if (dlg->tpos)
		err = mbuf_write_mem(blk.mb, dlg->mb->buf, dlg->tpos);
	if (err)
		return err;

	blk.tpos = blk.mb->pos;
	err = mbuf_printf(blk.mb, "To: %r\r\n", &peer(msg).val);
	if (err)
		return err;

	blk.fpos = blk.mb->pos;
	err = mbuf_write_mem(blk.mb, dlg->mb->buf + dlg->fpos, dlg->mb->end - dlg->fpos);
	if (err)
		return err;

	finish_block(blk);
	return 0;
}

struct sip_dialog *dialog_new()
{
	auto *dlg = static_cast<struct sip_dialog *>(mem_zalloc(sizeof(struct sip_dialog), dialog_destructor));
	if (dlg)
		dlg->tp = SIP_TRANSP_NONE;
	return dlg;
}

int random_lseq(uint32_t *lseq)
{
	uint16_t v = 0;
	const int err = rand_u16(&v);
	if (!err)
		*lseq = v;
	return err;
}

} // namespace

int sip_dialog_alloc(struct sip_dialog **dlgp, const char *uri, const char *to_uri, const char *from_name,
	const char *from_uri, const char *const *routes, uint32_t routec)
{
	if (!dlgp || !uri || !to_uri || !from_uri)
		return RV_EINVAL;
	if (!routes)
		routec = 0;
	// Nothing the caller gives may end a header line or a bracketed URI.
	if (!sip_uri_text_safe(uri) || !sip_uri_text_safe(to_uri) || !sip_uri_text_safe(from_uri) ||
		(from_name && !sip_display_name_safe(from_name)))
		return RV_EINVAL;
	for (uint32_t i = 0; i < routec; ++i)
		if (!sip_uri_text_safe(routes[i]))
			return RV_EINVAL;

	struct sip_dialog *dlg = dialog_new();
	if (!dlg)
		return RV_ENOMEM;

	dlg->hash = fnv1a(from_uri);
	dlg->route_source = routec ? 1 : 0;

	uint64_t callid = 0, ltag = 0;
	int err = random_lseq(&dlg->lseq);
	if (!err)
		err = rand_u64(&callid);
	if (!err)
		err = rand_u64(&ltag);
	if (!err)
		err = str_dup(&dlg->rtarget, uri);
	if (!err)
		err = str_x64dup(&dlg->callid, callid);
	if (!err)
		err = str_x64dup(&dlg->ltag, ltag);

	Block blk;
	if (!err)
		err = new_block(blk);
	for (uint32_t i = 0; !err && i < routec; ++i)
		err = mbuf_printf(blk.mb, "Route: <%s;lr>\r\n", routes[i]);
	if (!err) {
		blk.tpos = blk.mb->pos;
		err = mbuf_printf(blk.mb, "To: <%s>\r\n", to_uri);
	}
	if (!err) {
		blk.fpos = blk.mb->pos;
		const bool named = from_name != nullptr;
		err = mbuf_printf(blk.mb, "From: %s%s%s<%s>;tag=%016llx\r\n", named ? "\"" : "", named ? from_name : "",
			named ? "\" " : "", from_uri, static_cast<unsigned long long>(ltag));
	}

	struct uri route = {};
	if (!err) {
		finish_block(blk);
		err = next_hop(&route, blk.mb, blk.tpos, dlg->rtarget);
	}
	if (err) {
		mem_deref(dlg);
		return err;
	}

	commit_block(dlg, blk, route);
	*dlgp = dlg;
	return 0;
}

int sip_dialog_accept(struct sip_dialog **dlgp, const struct sip_msg *msg)
{
	if (!dlgp || !msg || !msg->req)
		return RV_EINVAL;

	struct pl auri;
	if (!pl_isset(&msg->callid) || contact_uri(&auri, msg))
		return RV_EBADMSG;

	struct sip_dialog *dlg = dialog_new();
	if (!dlg)
		return RV_ENOMEM;

	dlg->rseq = msg->cseq.num;
	dlg->tp = msg->tp;

	int err = rand_u32(&dlg->hash);
	if (!err)
		err = random_lseq(&dlg->lseq);
	if (!err)
		err = dup_pl(&dlg->rtarget, auri);
	if (!err)
		err = dup_pl(&dlg->callid, msg->callid);
	if (!err)
		err = str_x64dup(&dlg->ltag, msg->tag);
	if (!err)
		err = dup_pl(&dlg->rtag, msg->from.tag);

	Block blk;
	if (!err)
		err = new_block(blk);
	if (!err)
		err = write_record_routes(blk.mb, msg, true);
	if (!err) {
		blk.tpos = blk.mb->pos;
		err = mbuf_printf(blk.mb, "To: %r\r\n", &msg->from.val);
	}
	if (!err) {
		blk.fpos = blk.mb->pos;
		err = mbuf_printf(
			blk.mb, "From: %r;tag=%016llx\r\n", &msg->to.val, static_cast<unsigned long long>(msg->tag));
	}

	struct uri route = {};
	if (!err) {
		finish_block(blk);
		if (next_hop(&route, blk.mb, blk.tpos, dlg->rtarget))
			err = RV_EBADMSG;
	}
	if (err) {
		mem_deref(dlg);
		return err;
	}

	commit_block(dlg, blk, route);
	*dlgp = dlg;
	return 0;
}

namespace {

// What a dialog takes from a message that completes or refreshes it, built
// in full before the dialog is touched.
struct PeerState {
	char *rtarget = nullptr;
	char *rtag = nullptr;
	Block blk;
	struct uri route = {};

	PeerState() = default;
	PeerState(const PeerState &) = delete;
	PeerState &operator=(const PeerState &) = delete;
	~PeerState()
	{
		mem_deref(rtarget);
		mem_deref(rtag);
	}
};

int peer_state(PeerState &ps, struct sip_dialog *dlg, const struct sip_msg *msg, bool reversed)
{
	struct pl auri;
	if (target_uri(&auri, msg))
		return RV_EBADMSG;
	int err = dup_pl(&ps.rtarget, auri);
	if (!err)
		err = dup_pl(&ps.rtag, peer(msg).tag);
	if (!err)
		err = rebuild(ps.blk, dlg, msg, reversed);
	if (!err && next_hop(&ps.route, ps.blk.mb, ps.blk.tpos, ps.rtarget))
		err = RV_EBADMSG;
	return err;
}

// Moves the remote target and tag into the dialog, then the header block.
void commit_peer_state(struct sip_dialog *dlg, PeerState &ps)
{
	mem_deref(dlg->rtarget);
	dlg->rtarget = ps.rtarget;
	ps.rtarget = nullptr;
	mem_deref(dlg->rtag);
	dlg->rtag = ps.rtag;
	ps.rtag = nullptr;
	commit_block(dlg, ps.blk, ps.route);
}

} // namespace

int sip_dialog_create(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlg || dlg->rtag || !dlg->mb || !msg)
		return RV_EINVAL;

	PeerState ps;
	if (int err = peer_state(ps, dlg, msg, true))
		return err;

	// A tagless message leaves the dialog early: it may still be completed.
	if (!*ps.rtag)
		ps.rtag = static_cast<char *>(mem_deref(ps.rtag));

	dlg->rseq = msg->req ? msg->cseq.num : 0;
	dlg->tp = msg->tp;
	commit_peer_state(dlg, ps);
	return 0;
}

namespace {

// A new peer state for an established dialog, with the route set kept or
// taken from the message.
int refresh(struct sip_dialog *dlg, const struct sip_msg *msg, bool from_msg_routes)
{
	if (!dlg || !dlg->mb || !msg)
		return RV_EINVAL;

	PeerState ps;
	if (int err = peer_state(ps, dlg, msg, from_msg_routes))
		return err;
	commit_peer_state(dlg, ps);
	return 0;
}

} // namespace

int sip_dialog_update(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	return refresh(dlg, msg, false);
}

int sip_dialog_confirm(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	return refresh(dlg, msg, true);
}

int sip_dialog_fork(struct sip_dialog **dlgp, const struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlgp || !dlg || !dlg->mb || !msg)
		return RV_EINVAL;

	PeerState ps;
	if (int err = peer_state(ps, const_cast<struct sip_dialog *>(dlg), msg, true))
		return err;

	struct sip_dialog *fork = dialog_new();
	if (!fork)
		return RV_ENOMEM;
	fork->hash = dlg->hash;
	fork->lseq = dlg->lseq;
	fork->lseqinv = dlg->lseqinv;
	fork->tp = msg->tp;
	fork->route_source = dlg->route_source;
	int err = str_dup(&fork->callid, dlg->callid);
	if (!err)
		err = str_dup(&fork->ltag, dlg->ltag);
	if (err) {
		mem_deref(fork);
		return err;
	}
	if (!*ps.rtag)
		ps.rtag = static_cast<char *>(mem_deref(ps.rtag));
	commit_peer_state(fork, ps);
	*dlgp = fork;
	return 0;
}

int sip_dialog_encode(struct mbuf *mb, struct sip_dialog *dlg, uint32_t cseq, const char *met)
{
	if (!mb || !dlg || !sip_token_safe(met))
		return RV_EINVAL;

	const bool ack = !std::strcmp(met, "ACK");
	const uint32_t num = ack ? cseq : dlg->lseq;

	int err = 0;
	if (dlg->mb && dlg->mb->end)
		err = mbuf_write_mem(mb, dlg->mb->buf, dlg->mb->end);
	if (!err)
		err = mbuf_printf(mb, "Call-ID: %s\r\n", dlg->callid);
	if (!err)
		err = mbuf_printf(mb, "CSeq: %u %s\r\n", num, met);
	if (err)
		return err;

	if (!std::strcmp(met, "INVITE"))
		dlg->lseqinv = dlg->lseq;
	if (!ack)
		++dlg->lseq;
	return 0;
}

bool sip_dialog_rseq_valid(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlg || !msg || !msg->req)
		return false;
	if (msg->cseq.num < dlg->rseq)
		return false;
	dlg->rseq = msg->cseq.num;
	return true;
}

bool sip_dialog_cmp(const struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!sip_dialog_cmp_half(dlg, msg))
		return false;
	return eq(peer(msg).tag, dlg->rtag);
}

bool sip_dialog_cmp_half(const struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlg || !msg)
		return false;
	return eq(msg->callid, dlg->callid) && eq(self(msg).tag, dlg->ltag);
}

const char *sip_dialog_uri(const struct sip_dialog *dlg)
{
	return dlg ? dlg->rtarget : nullptr;
}

const char *sip_dialog_ltag(const struct sip_dialog *dlg)
{
	return dlg ? dlg->ltag : nullptr;
}

const char *sip_dialog_rtag(const struct sip_dialog *dlg)
{
	return dlg ? dlg->rtag : nullptr;
}

const char *sip_dialog_callid(const struct sip_dialog *dlg)
{
	return dlg ? dlg->callid : nullptr;
}

const struct uri *sip_dialog_route(const struct sip_dialog *dlg)
{
	return dlg ? &dlg->route : nullptr;
}

uint32_t sip_dialog_hash(const struct sip_dialog *dlg)
{
	return dlg ? dlg->hash : 0;
}

uint32_t sip_dialog_lseq(const struct sip_dialog *dlg)
{
	return dlg ? dlg->lseq : 0;
}

uint32_t sip_dialog_lseqinv(const struct sip_dialog *dlg)
{
	return dlg ? dlg->lseqinv : 0;
}

bool sip_dialog_established(const struct sip_dialog *dlg)
{
	return dlg && dlg->rtag;
}

enum sip_transp sip_dialog_tp(const struct sip_dialog *dlg)
{
	return dlg ? dlg->tp : SIP_TRANSP_NONE;
}

uint16_t sip_dialog_srcport(const struct sip_dialog *dlg)
{
	return dlg ? static_cast<uint16_t>(dlg->srcport & 0xffff) : 0;
}

struct sip_route_binding *sip_dialog_route_binding(const struct sip_dialog *dlg)
{
	return dlg ? dlg->binding : nullptr;
}

struct sip_route_snapshot *sip_dialog_route_snapshot(const struct sip_dialog *dlg)
{
	return dlg ? dlg->snapshot : nullptr;
}

uint32_t sip_dialog_route_source(const struct sip_dialog *dlg)
{
	return dlg ? dlg->route_source : 0;
}

int sip_dialog_set_callid(struct sip_dialog *dlg, const char *callid)
{
	if (!dlg || !sip_text_safe(callid) || !*callid)
		return RV_EINVAL;
	char *s = nullptr;
	const int err = str_dup(&s, callid);
	if (err)
		return err;
	mem_deref(dlg->callid);
	dlg->callid = s;
	return 0;
}

void sip_dialog_set_srcport(struct sip_dialog *dlg, uint32_t port)
{
	if (dlg)
		dlg->srcport = port;
}

void sip_dialog_set_route_source(struct sip_dialog *dlg, uint32_t source)
{
	if (dlg)
		dlg->route_source = source;
}

int sip_dialog_set_route_binding(struct sip_dialog *dlg, struct sip_route_binding *binding)
{
	if (!dlg)
		return RV_EINVAL;
	struct sip_route_binding *old = dlg->binding;
	dlg->binding = static_cast<struct sip_route_binding *>(mem_ref(binding));
	mem_deref(old);
	return 0;
}

int sip_dialog_set_route_snapshot(struct sip_dialog *dlg, struct sip_route_snapshot *snapshot)
{
	if (!dlg)
		return RV_EINVAL;
	struct sip_route_snapshot *old = dlg->snapshot;
	dlg->snapshot = static_cast<struct sip_route_snapshot *>(mem_ref(snapshot));
	mem_deref(old);
	return 0;
}

int sip_dialog_set_route_binding_from_msg(struct sip_dialog *dlg, struct sip *sip, const struct sip_msg *msg)
{
	if (!dlg || !sip || !msg)
		return RV_EINVAL;
	if (!pl_isset(&dlg->route.host))
		return RV_EBADMSG;

	char *host = nullptr;
	int err = pl_strdup(&host, &dlg->route.host);
	if (err)
		return err;

	err = sip_route_binding_from_msg(&dlg->binding, sip, msg, host, host, 0, 0, 0, false, 0, false,
		SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, 0, SIP_ROUTE_SOURCE_REQUEST_URI);
	mem_deref(host);
	return err;
}
