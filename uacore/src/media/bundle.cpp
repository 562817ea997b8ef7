#include <uacore/bundle.h>
#include <uacore/stream.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rtp.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace {
constexpr int BUNDLE_LAYER = 40;
}

struct bundle {
	std::atomic<int> state{BUNDLE_NONE};
	std::atomic<uint8_t> extmap_mid{0};
	struct udp_helper *uh = nullptr;
	struct udp_sock *us = nullptr;
	struct list *streaml = nullptr;
};

namespace {

void bundle_destructor(void *arg)
{
	auto *b = static_cast<struct bundle *>(arg);
	mem_deref(b->uh);
	b->~bundle();
}

struct stream *first_base(const struct list *streaml)
{
	for (struct le *le = list_head(streaml); le; le = le->next) {
		auto *s = static_cast<struct stream *>(le->data);
		if (bundle_state(stream_bundle(s)) == BUNDLE_BASE)
			return s;
	}
	return nullptr;
}

bool mux_send_handler(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *b = static_cast<struct bundle *>(arg);
	struct stream *base = first_base(b->streaml);
	if (!base)
		return false; // out on the stream's own socket
	const struct bundle *bb = stream_bundle(base);
	struct udp_sock *us = rtp_sock(stream_rtp_sock(base));
	const int e = bb && bb->uh ? udp_send_helper(us, dst, mb, bb->uh) : udp_send(us, dst, mb);
	if (e) {
		dbg_printf(DBG_WARNING, "bundle: send: %m\n", e);
		*err = e;
	}
	return true;
}

// The SSRC of an RTCP compound's first message; false for a message that
// carries none usable (left to the socket's own handler).
bool rtcp_ssrc(struct mbuf *mb, uint32_t *ssrc)
{
	struct rtcp_msg *msg = nullptr;
	const int err = rtcp_decode(&msg, mb);
	if (err) {
		dbg_printf(DBG_WARNING, "rtcp decode error (%m)\n", err);
		return false;
	}
	bool ok = true;
	switch (msg->hdr.pt) {
	case RTCP_SR:
		*ssrc = msg->r.sr.ssrc;
		break;
	case RTCP_RR:
		*ssrc = msg->r.rr.ssrc;
		break;
	case RTCP_SDES:
		ok = msg->hdr.count > 0 && msg->r.sdesv.sdesv;
		if (ok)
			*ssrc = msg->r.sdesv.sdesv[0].src;
		break;
	case RTCP_BYE:
		ok = msg->hdr.count > 0 && msg->r.bye.srcv;
		if (ok)
			*ssrc = msg->r.bye.srcv[0];
		break;
	case RTCP_APP:
		*ssrc = msg->r.app.src;
		break;
	case RTCP_PSFB:
		*ssrc = msg->r.fb.ssrc_packet;
		break;
	default:
		dbg_printf(DBG_WARNING, "bundle: rtcp not sup (pt=%d)\n", (int)msg->hdr.pt);
		ok = false;
		break;
	}
	mem_deref(msg);
	return ok;
}

bool base_recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *b = static_cast<struct bundle *>(arg);
	const size_t pos = mb->pos;
	uint32_t ssrc = 0;
	if (rtp_is_rtcp_packet(mb)) {
		const bool ok = rtcp_ssrc(mb, &ssrc);
		mb->pos = pos;
		if (!ok)
			return false;
	} else {
		struct rtp_header hdr = {};
		const int err = rtp_hdr_decode(&hdr, mb);
		mb->pos = pos;
		if (err) {
			dbg_printf(DBG_WARNING, "bundle: rtp decode error (%m)\n", err);
			return false;
		}
		ssrc = hdr.ssrc;
	}
	for (struct le *le = list_head(b->streaml); le; le = le->next) {
		auto *s = static_cast<struct stream *>(le->data);
		uint32_t rx = 0;
		if (stream_ssrc_rx(s, &rx) || rx != ssrc)
			continue;
		struct bundle *sb = stream_bundle(s);
		udp_recv_helper(rtp_sock(stream_rtp_sock(s)), src, mb, sb ? sb->uh : nullptr);
		return true;
	}
	dbg_printf(DBG_WARNING, "bundle: stream not found (ssrc=%x)\n", ssrc);
	return true;
}

bool extmap_handler(const char *, const char *value, void *arg)
{
	auto *b = static_cast<struct bundle *>(arg);
	struct sdp_extmap ext;
	const int err = sdp_extmap_decode(&ext, value);
	if (err) {
		dbg_printf(DBG_WARNING, "bundle: sdp_extmap_decode error (%m)\n", err);
		return false;
	}
	if (pl_strcasecmp(&ext.name, BUNDLE_MID_URI))
		return false;
	b->extmap_mid.store((uint8_t)ext.id);
	return true;
}

struct group_ctx {
	struct sdp_session *sess;
	struct list *streaml;
};

bool is_mid_char(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

bool group_handler(const char *, const char *value, void *arg)
{
	auto *ctx = static_cast<group_ctx *>(arg);
	if (!value || strncasecmp(value, "BUNDLE", 6))
		return false;
	const char *p = value + 6;
	bool first = true;
	for (;;) {
		while (*p == ' ')
			++p;
		const char *start = p;
		while (is_mid_char(*p))
			++p;
		if (p == start)
			break;
		struct stream *s = stream_lookup_mid(ctx->streaml, start, (size_t)(p - start));
		if (!s) {
			const struct pl mid = {start, (size_t)(p - start)};
			dbg_printf(DBG_WARNING, "bundle: stream not found (mid=%r)\n", &mid);
			return false;
		}
		(void)stream_enable_bundle(s, first ? BUNDLE_BASE : BUNDLE_MUX);
		first = false;
	}
	(void)sdp_session_set_lattr(ctx->sess, true, "group", "%s", value);
	return true;
}

int print_mids(struct base_print_target *pt, const void *arg)
{
	int err = 0;
	for (struct le *le = list_head(static_cast<const struct list *>(arg)); le; le = le->next) {
		const char *mid = stream_mid(static_cast<const struct stream *>(le->data));
		if (mid)
			err |= base_hprintf(pt, " %s", mid);
	}
	return err;
}

} // namespace

int bundle_alloc(struct bundle **bp)
{
	if (!bp)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct bundle), bundle_destructor);
	if (!mem)
		return RV_ENOMEM;
	*bp = new (mem) struct bundle;
	dbg_printf(DBG_INFO, "bundle: alloc\n");
	return 0;
}

enum bundle_state bundle_state(const struct bundle *b)
{
	return b ? (enum bundle_state)b->state.load() : BUNDLE_NONE;
}

void bundle_set_state(struct bundle *b, enum bundle_state st)
{
	if (!b)
		return;
	b->state.store(st);
	dbg_printf(DBG_DEBUG, "bundle: set state: %s\n", bundle_state_name(st));
}

const char *bundle_state_name(enum bundle_state st)
{
	switch (st) {
	case BUNDLE_NONE:
		return "None";
	case BUNDLE_BASE:
		return "Base";
	case BUNDLE_MUX:
		return "Mux";
	}
	return "???";
}

uint8_t bundle_extmap_mid(const struct bundle *b)
{
	return b ? b->extmap_mid.load() : 0;
}

int bundle_set_extmap(struct bundle *b, struct sdp_media *sdp, uint8_t id)
{
	if (!b || !sdp)
		return RV_EINVAL;
	b->extmap_mid.store(id);
	return sdp_media_set_lattr(sdp, true, "extmap", "%u %s", (unsigned)id, BUNDLE_MID_URI);
}

void bundle_handle_extmap(struct bundle *b, struct sdp_media *sdp)
{
	if (!b || !sdp)
		return;
	if (sdp_media_rattr_apply(sdp, "extmap", extmap_handler, b))
		(void)sdp_media_set_lattr(sdp, true, "extmap", "%u %s", (unsigned)b->extmap_mid.load(), BUNDLE_MID_URI);
}

int bundle_sdp_encode(struct sdp_session *sess, const struct list *streaml)
{
	if (!sess || !streaml)
		return RV_EINVAL;
	return sdp_session_set_lattr(sess, true, "group", "BUNDLE%H", print_mids, streaml);
}

int bundle_sdp_decode(struct sdp_session *sess, struct list *streaml)
{
	if (!sess || !streaml)
		return RV_EINVAL;
	for (struct le *le = list_head(streaml); le; le = le->next)
		stream_parse_mid(static_cast<struct stream *>(le->data));
	group_ctx ctx = {sess, streaml};
	(void)sdp_session_rattr_apply(sess, "group", group_handler, &ctx);
	for (struct le *le = list_head(streaml); le; le = le->next)
		stream_parse_mid(static_cast<struct stream *>(le->data));
	return 0;
}

int bundle_start_socket(struct bundle *b, struct udp_sock *us, struct list *streaml)
{
	if (!b || !us)
		return RV_EINVAL;
	dbg_printf(DBG_INFO, "bundle: start socket <%p>\n", (void *)us);
	if (b->uh)
		return RV_EALREADY;
	b->us = us;
	b->streaml = streaml;
	const int st = b->state.load();
	return udp_register_helper(&b->uh, us, BUNDLE_LAYER, st == BUNDLE_MUX ? mux_send_handler : nullptr,
		st == BUNDLE_BASE ? base_recv_handler : nullptr, b);
}

int bundle_debug(struct base_print_target *pt, const struct bundle *b)
{
	if (!b)
		return 0;
	int err = base_hprintf(pt, "*Bundle:\n");
	err |= base_hprintf(pt, " state:         %s\n", bundle_state_name(bundle_state(b)));
	err |= base_hprintf(pt, " extmap_mid:    %u\n", (unsigned)bundle_extmap_mid(b));
	err |= base_hprintf(pt, "\n");
	return err;
}
