// TURN client: allocation with long-term credentials, refresh, channels,
// permissions, and the wrapping and unwrapping of relayed data.
#include <base/afam.h>
#include <base/dbg.h>
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/list.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/mqueue.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/thread.h>
#include <base/tmr.h>
#include <base/turn.h>
#include <base/udp.h>

#include <cstring>

#include <pthread.h>
#include <sys/socket.h>

// Each request goes out through a send function and its answer comes back in the matching response
// handler, which arms a refresh timer on success, or resends after a challenge once turnc_keygen
// has stored a new realm, nonce and key. Failures reach the owner's handler through report.
// Channels and permissions hang in hash tables on struct turnc and use its socket, credentials and
// STUN instance. Its mtx guards those tables and the list of held datagrams, because sends may
// come from other threads. Over UDP a socket helper wraps and unwraps datagrams in place; TCP and
// DTLS register none and go through turnc_send and turnc_recv.
struct turnc_perm {
	struct le he;
	struct turnc_loop ls;
	struct sa peer;
	struct tmr tmr;
	struct turnc *turnc;
	struct stun_ctrans *ct;
	turnc_perm_h *ph;
	void *arg;
	bool installed;
};

// Linked into two tables at once, by number for incoming frames and by peer for outgoing ones.
// Both links are added and removed together under the mutex.
struct turnc_chan {
	struct le he_numb;
	struct le he_peer;
	struct turnc_loop ls;
	uint16_t nr;
	struct sa peer;
	struct tmr tmr;
	struct turnc *turnc;
	struct stun_ctrans *ct;
	// Called once, on the first successful bind, then cleared so that later refreshes stay silent.
	turnc_chan_h *ch;
	void *arg;
};

// A first datagram to a new permission peer, sent from another thread and
// held until the allocating thread has asked for the permission.
struct turnc_pending {
	struct le le;
	struct sa peer;
	// A private copy of the payload, with enough room in front for wrap to work in place.
	struct mbuf *mb;
};

// Holds references to what its pointers name, the socket included, and turnc_destructor gives them
// up in a fixed order. Only arg stays the caller's.
struct turnc {
	struct turnc_loop ls;
	struct udp_helper *uh;
	struct stun_ctrans *ct;
	char *username;
	char *password;
	// The server used before a redirect. It equals srv until then, and datagrams from it are still
	// unwrapped.
	struct sa psrv;
	struct sa srv;
	void *sock;
	int proto;
	struct stun *stun;
	// In seconds: first the value asked for, then whatever the server last granted.
	uint32_t lifetime;
	struct tmr tmr;
	turnc_h *th;
	void *arg;
	// Meaningful only once realm is set; key_of and keylen_of enforce this.
	uint8_t key[MD5_SIZE];
	char *nonce;
	char *realm;
	struct hash *perms;
	struct hash *chans_numb;
	struct hash *chans_peer;
	// Next number to hand out. It only rises, so a number is not reused within one allocation.
	uint16_t chnr;
	bool allocated;
	mtx_t *mtx;
	// The thread that called turnc_alloc. The UDP send handler asks for permissions directly only
	// on this one.
	pthread_t owner;
	// Wakes mq_handler for held datagrams; stays null unless the protocol is UDP.
	struct mqueue *mq;
	struct list pendl; // struct turnc_pending, under mtx
	struct sa relay;
};

namespace {

constexpr uint8_t kTransportUdp = 17;
const uint8_t kZeroTid[STUN_TID_SIZE] = {};

// The handler is null while a failed turnc_alloc tears down, so that error reaches the caller
// through the return value alone.
void report(struct turnc *t, int err, uint16_t scode, const char *reason, const struct sa *relay,
	const struct sa *mapped, const struct stun_msg *msg)
{
	if (t->th)
		t->th(err, scode, reason, relay, mapped, msg, t->arg);
}

// A stored realm doubles as the sign that the server has sent a challenge. Until then there is no
// key to sign with, and requests go out with a null key.
const uint8_t *key_of(const struct turnc *t)
{
	return t->realm ? t->key : nullptr;
}

size_t keylen_of(const struct turnc *t)
{
	return t->realm ? sizeof(t->key) : 0;
}

// Credentials attributes: USERNAME only after the first challenge.
const char *user_of(const struct turnc *t)
{
	return t->realm ? t->username : nullptr;
}

// Declared ahead because the send functions name these handlers, and the handlers call the send
// functions to retry.
void allocate_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);
void refresh_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);
void chanbind_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);
void perm_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);

// Drops the previous transaction first, so that t->ct tracks one request at a time. The count 6
// must match the type and value pairs after it; before the first challenge the username, realm and
// nonce among them are null.
int send_allocate(struct turnc *t)
{
	t->ct = static_cast<struct stun_ctrans *>(mem_deref(t->ct));
	return stun_request(&t->ct, t->stun, t->proto, t->sock, &t->srv, 0, STUN_METHOD_ALLOCATE, key_of(t),
		keylen_of(t), false, allocate_resp, t, 6, STUN_ATTR_LIFETIME, &t->lifetime, STUN_ATTR_REQ_TRANSPORT,
		&kTransportUdp, STUN_ATTR_USERNAME, user_of(t), STUN_ATTR_REALM, t->realm, STUN_ATTR_NONCE, t->nonce,
		STUN_ATTR_SOFTWARE, stun_software);
}

// Without a handler nothing is stored in t->ct and no callback refers to t, which lets the
// destructor send a last refresh while t is going away.
int send_refresh(struct turnc *t, uint32_t lifetime, bool with_handler)
{
	t->ct = static_cast<struct stun_ctrans *>(mem_deref(t->ct));
	return stun_request(with_handler ? &t->ct : nullptr, t->stun, t->proto, t->sock, &t->srv, 0,
		STUN_METHOD_REFRESH, key_of(t), keylen_of(t), false, with_handler ? refresh_resp : nullptr,
		with_handler ? t : nullptr, 5, STUN_ATTR_LIFETIME, &lifetime, STUN_ATTR_USERNAME, user_of(t),
		STUN_ATTR_REALM, t->realm, STUN_ATTR_NONCE, t->nonce, STUN_ATTR_SOFTWARE, stun_software);
}

// The response handler gets the channel rather than the client, so that the retry count and the
// transaction stay separate for each channel.
int send_chanbind(struct turnc_chan *chan)
{
	struct turnc *t = chan->turnc;
	chan->ct = static_cast<struct stun_ctrans *>(mem_deref(chan->ct));
	return stun_request(&chan->ct, t->stun, t->proto, t->sock, &t->srv, 0, STUN_METHOD_CHANBIND, key_of(t),
		keylen_of(t), false, chanbind_resp, chan, 6, STUN_ATTR_CHANNEL_NUMBER, &chan->nr,
		STUN_ATTR_XOR_PEER_ADDR, &chan->peer, STUN_ATTR_USERNAME, user_of(t), STUN_ATTR_REALM, t->realm,
		STUN_ATTR_NONCE, t->nonce, STUN_ATTR_SOFTWARE, stun_software);
}

int send_createperm(struct turnc_perm *perm)
{
	struct turnc *t = perm->turnc;
	perm->ct = static_cast<struct stun_ctrans *>(mem_deref(perm->ct));
	return stun_request(&perm->ct, t->stun, t->proto, t->sock, &t->srv, 0, STUN_METHOD_CREATEPERM, key_of(t),
		keylen_of(t), false, perm_resp, perm, 5, STUN_ATTR_XOR_PEER_ADDR, &perm->peer, STUN_ATTR_USERNAME,
		user_of(t), STUN_ATTR_REALM, t->realm, STUN_ATTR_NONCE, t->nonce, STUN_ATTR_SOFTWARE, stun_software);
}

void refresh_timeout(void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	// Failures count per refresh. Without the reset, a challenge from an earlier round could make
	// the first one of this round look like a loop.
	turnc_loopstate_reset(&t->ls);
	const int err = send_refresh(t, t->lifetime, true);
	if (err)
		report(t, err, 0, nullptr, nullptr, nullptr, nullptr);
}

void start_refresh_timer(struct turnc *t)
{
	// Fires after three quarters of the lifetime, in milliseconds: 600 s gives 600 * 3000 / 4 =
	// 450000 ms, leaving 150 s to retry. The ull suffix widens the product, which would overflow
	// 32 bits from 1431656 s upwards.
	tmr_start(&t->tmr, t->lifetime * 3000ull / 4, refresh_timeout, t);
}

// A response without the attribute leaves the previous lifetime in force.
void take_lifetime(struct turnc *t, const struct stun_msg *msg)
{
	const struct stun_attr *lt = stun_msg_attr(msg, STUN_ATTR_LIFETIME);
	if (lt)
		t->lifetime = lt->v.lifetime;
}

// The owner can tell outcomes apart by the arguments: err alone means no usable answer, scode
// alone means the server refused, and both together mean that a retry after that code could not be
// made.
void allocate_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	if (err) {
		report(t, err, 0, nullptr, nullptr, nullptr, nullptr);
		return;
	}
	// Checked before the switch, so that a repeated challenge, as with a wrong password, ends in a
	// report instead of another retry.
	if (turnc_request_loops(&t->ls, scode)) {
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}

	switch (scode) {
	case 0: {
		const struct stun_attr *map = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
		const struct stun_attr *rel = stun_msg_attr(msg, STUN_ATTR_XOR_RELAY_ADDR);
		// Success without both addresses is a protocol error. It returns before allocated is set,
		// so the destructor will send no closing refresh.
		if (!map || !rel) {
			dbg_printf(DBG_WARNING, "turnc: xor_mapped/relay addr attr missing\n");
			report(t, RV_EPROTO, 0, nullptr, nullptr, nullptr, nullptr);
			return;
		}
		// Must precede start_refresh_timer, which computes its delay from the granted lifetime.
		take_lifetime(t, msg);
		t->allocated = true;
		t->relay = rel->v.sa;
		start_refresh_timer(t);
		report(t, 0, 0, reason, &rel->v.sa, &map->v.sa, msg);
		return;
	}

	case TURN_STATUS_UNAUTHORIZED:
	case TURN_STATUS_STALE_NONCE:
		// The retry has to carry the new nonce and a key made from the new realm, so the keys come
		// first.
		err = turnc_keygen(t, msg);
		if (!err)
			err = send_allocate(t);
		if (err)
			report(t, err, scode, reason, nullptr, nullptr, msg);
		return;

	case TURN_STATUS_TRY_ALTERNATE: {
		const struct stun_attr *alt = stun_msg_attr(msg, STUN_ATTR_ALT_SERVER);
		// A UDP socket can simply send to another address, while a TCP or DTLS connection is tied
		// to its server. There the redirect is reported and the owner decides.
		if (t->proto == STUN_PROTO_UDP && alt) {
			// Keeps the old address so that udp_recv_handler still recognises late datagrams from
			// that server.
			t->psrv = t->srv;
			t->srv = alt->v.sa;
			err = send_allocate(t);
			if (err)
				report(t, err, scode, reason, nullptr, nullptr, msg);
			return;
		}
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}

	default:
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}
}

// Success is silent and rearms the timer. After a reported failure the timer stays unarmed, so no
// further refresh follows by itself.
void refresh_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	if (err) {
		report(t, err, 0, nullptr, nullptr, nullptr, nullptr);
		return;
	}
	if (turnc_request_loops(&t->ls, scode)) {
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}
	switch (scode) {
	case 0:
		take_lifetime(t, msg);
		start_refresh_timer(t);
		return;
	case TURN_STATUS_UNAUTHORIZED:
	case TURN_STATUS_STALE_NONCE:
		err = turnc_keygen(t, msg);
		if (!err)
			err = send_refresh(t, t->lifetime, true);
		if (err)
			report(t, err, scode, reason, nullptr, nullptr, msg);
		return;
	default:
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}
}

// Channels.

void chan_destructor(void *data)
{
	auto *chan = static_cast<struct turnc_chan *>(data);
	// The timer and the transaction both carry a pointer to the channel, so they go before it is
	// unlinked. The lock keeps lookups on other threads from walking a table while it changes,
	// which means that channels must be released before the client's mutex.
	tmr_cancel(&chan->tmr);
	mem_deref(chan->ct);
	mtx_lock(chan->turnc->mtx);
	hash_unlink(&chan->he_numb);
	hash_unlink(&chan->he_peer);
	mtx_unlock(chan->turnc->mtx);
}

// Binds the same number to the same peer again before the binding lapses, with a fresh failure
// count.
void chan_refresh(void *arg)
{
	auto *chan = static_cast<struct turnc_chan *>(arg);
	turnc_loopstate_reset(&chan->ls);
	const int err = send_chanbind(chan);
	if (err)
		report(chan->turnc, err, 0, nullptr, nullptr, nullptr, nullptr);
}

void chanbind_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *chan = static_cast<struct turnc_chan *>(arg);
	struct turnc *t = chan->turnc;

	if (err) {
		report(t, err, 0, nullptr, nullptr, nullptr, nullptr);
		return;
	}
	if (turnc_request_loops(&chan->ls, scode)) {
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}
	switch (scode) {
	case 0: {
		tmr_start(&chan->tmr, TURN_CHAN_REFRESH, chan_refresh, chan);
		// Each refresh ends here too, so the handler is taken out before the call and runs for the
		// first bind only.
		turnc_chan_h *ch = chan->ch;
		chan->ch = nullptr;
		if (ch)
			ch(chan->arg);
		return;
	}
	case TURN_STATUS_UNAUTHORIZED:
	case TURN_STATUS_STALE_NONCE:
		err = turnc_keygen(t, msg);
		if (!err)
			err = send_chanbind(chan);
		if (err)
			report(t, err, scode, reason, nullptr, nullptr, msg);
		return;
	default:
		report(t, 0, scode, reason, nullptr, nullptr, msg);
		return;
	}
}

// A channel belongs to one address and port, unlike a permission, which perm_cmp matches by
// address alone.
bool chan_peer_cmp(struct le *le, void *arg)
{
	const auto *chan = static_cast<const struct turnc_chan *>(le->data);
	return sa_cmp(&chan->peer, static_cast<const struct sa *>(arg), SA_ALL);
}

bool chan_numb_cmp(struct le *le, void *arg)
{
	const auto *chan = static_cast<const struct turnc_chan *>(le->data);
	return chan->nr == *static_cast<const uint16_t *>(arg);
}

// Callers hold the mutex.
struct turnc_chan *chan_by_peer(const struct turnc *t, const struct sa *peer)
{
	// The hash must cover the same parts of the address as in turnc_add_chan, or the search looks
	// in the wrong bucket. The cast only satisfies the callback's type; the comparison does not
	// write.
	return static_cast<struct turnc_chan *>(list_ledata(
		hash_lookup(t->chans_peer, sa_hash(peer, SA_ALL), chan_peer_cmp, const_cast<struct sa *>(peer))));
}

// The number serves as its own hash key. The mutex must be held here as well.
struct turnc_chan *chan_by_numb(const struct turnc *t, uint16_t nr)
{
	return static_cast<struct turnc_chan *>(list_ledata(hash_lookup(t->chans_numb, nr, chan_numb_cmp, &nr)));
}

// Permissions.

void perm_destructor(void *data)
{
	auto *perm = static_cast<struct turnc_perm *>(data);
	// Same order as for channels: stop what points at the permission, then unlink it under the
	// client's mutex, which must still exist.
	tmr_cancel(&perm->tmr);
	mem_deref(perm->ct);
	mtx_lock(perm->turnc->mtx);
	hash_unlink(&perm->he);
	mtx_unlock(perm->turnc->mtx);
}

// Ports are ignored, so one permission covers ports 5000 and 6000 of the same host. Every hash
// into this table uses SA_ADDR to match.
bool perm_cmp(struct le *le, void *arg)
{
	const auto *perm = static_cast<const struct turnc_perm *>(le->data);
	return sa_cmp(&perm->peer, static_cast<const struct sa *>(arg), SA_ADDR);
}

// Callers hold the mutex.
struct turnc_perm *perm_find(const struct turnc *t, const struct sa *peer)
{
	return static_cast<struct turnc_perm *>(
		list_ledata(hash_lookup(t->perms, sa_hash(peer, SA_ADDR), perm_cmp, const_cast<struct sa *>(peer))));
}

void perm_refresh(void *arg)
{
	auto *perm = static_cast<struct turnc_perm *>(arg);
	turnc_loopstate_reset(&perm->ls);
	const int err = send_createperm(perm);
	if (err)
		report(perm->turnc, err, 0, nullptr, nullptr, nullptr, nullptr);
}

// A permission the server refused goes, so a later send asks again.
void perm_failed(struct turnc_perm *perm, int err, uint16_t scode, const char *reason, const struct stun_msg *msg)
{
	// The client is read out first because the permission may be gone after the release. Reporting
	// comes last, so that a handler that sends again finds no stale entry in the table.
	struct turnc *t = perm->turnc;
	mem_deref(perm);
	report(t, err, scode, reason, nullptr, nullptr, msg);
}

// Every failure path goes through perm_failed, after which perm must not be touched.
void perm_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *perm = static_cast<struct turnc_perm *>(arg);
	struct turnc *t = perm->turnc;

	if (err) {
		perm_failed(perm, err, 0, nullptr, nullptr);
		return;
	}
	if (turnc_request_loops(&perm->ls, scode)) {
		perm_failed(perm, 0, scode, reason, msg);
		return;
	}
	switch (scode) {
	case 0: {
		perm->installed = true;
		tmr_start(&perm->tmr, TURN_PERM_REFRESH, perm_refresh, perm);
		// Taken out before the call, since each refresh succeeds through here as well and must not
		// notify again.
		turnc_perm_h *ph = perm->ph;
		perm->ph = nullptr;
		if (ph)
			ph(perm->arg);
		return;
	}
	case TURN_STATUS_UNAUTHORIZED:
	case TURN_STATUS_STALE_NONCE:
		err = turnc_keygen(t, msg);
		if (!err)
			err = send_createperm(perm);
		if (err)
			perm_failed(perm, err, scode, reason, msg);
		return;
	default:
		perm_failed(perm, 0, scode, reason, msg);
		return;
	}
}

// Bytes needed in front of the payload for a Send indication. wrap starts the frame exactly this
// far ahead, so the value has to agree with what the encoder writes before the data; an IPv6 peer
// address takes more.
size_t send_room(const struct sa *peer)
{
	switch (sa_af(peer)) {
	case AF_INET:
		return TURN_SEND_ROOM_IN;
	case AF_INET6:
		return TURN_SEND_ROOM_IN6;
	default:
		return 28;
	}
}

// Wraps the data at mb's position in place for dst; mb's position ends at
// the frame's start. EINVAL when the room in front is missing.
int wrap(struct turnc *t, const struct sa *dst, struct mbuf *mb)
{
	mtx_lock(t->mtx);
	const struct turnc_chan *chan = chan_by_peer(t, dst);
	// The number is copied out so that the channel is not touched after unlocking. Zero stands for
	// no channel and selects the Send indication below.
	const uint16_t nr = chan ? chan->nr : 0;
	mtx_unlock(t->mtx);

	const size_t len = mbuf_get_left(mb);
	if (nr) {
		// The header's length field has 16 bits, so 65535 bytes is the most a channel frame can
		// carry.
		if (mb->pos < TURN_CHAN_HDR_SIZE || len > 0xffff)
			return RV_EINVAL;
		// With a four-byte header, data at position 40 gives a frame that starts at 36; the
		// payload itself does not move.
		const size_t start = mb->pos - TURN_CHAN_HDR_SIZE;
		mb->pos = start;
		const struct chan_hdr hdr = {nr, static_cast<uint16_t>(len)};
		int err = turnc_chan_hdr_encode(&hdr, mb);
		// Over a stream each frame is padded to a multiple of four. For 10 bytes, 10 & 3 is 2, so
		// two zero bytes are appended at the end, while the header still says 10.
		if (!err && t->proto == STUN_PROTO_TCP && (len & 3)) {
			mb->pos = mb->end;
			err = mbuf_fill(mb, 0, 4 - (len & 3));
		}
		// Encoding moved the position, and the send must begin at the header.
		mb->pos = start;
		return err;
	}

	const size_t room = send_room(dst);
	if (mb->pos < room)
		return RV_EINVAL;
	const size_t start = mb->pos - room;
	mb->pos = start;
	const int err = stun_msg_encode(mb, STUN_METHOD_SEND, STUN_CLASS_INDICATION, kZeroTid, nullptr, nullptr, 0,
		false, 0, 2, STUN_ATTR_XOR_PEER_ADDR, dst, STUN_ATTR_DATA, mb);
	mb->pos = start;
	return err;
}

// Also tells the caller through chan whether a channel exists, which decides both the room needed
// and whether a permission must be requested.
bool has_room(const struct turnc *t, const struct sa *dst, const struct mbuf *mb, bool *chan)
{
	mtx_lock(t->mtx);
	*chan = chan_by_peer(t, dst) != nullptr;
	mtx_unlock(t->mtx);
	return mb->pos >= (*chan ? size_t{TURN_CHAN_HDR_SIZE} : send_room(dst));
}

bool on_owner_thread(const struct turnc *t)
{
	return pthread_equal(t->owner, pthread_self());
}

// Takes a frame already wrapped. Only UDP names the server here, as the TCP and DTLS connections
// already lead to it.
int frame_send(struct turnc *t, struct mbuf *mb)
{
	switch (t->proto) {
	case STUN_PROTO_UDP:
		return udp_send_helper(static_cast<struct udp_sock *>(t->sock), &t->srv, mb, t->uh);
	case STUN_PROTO_TCP:
		return tcp_send(static_cast<struct tcp_conn *>(t->sock), mb);
	case STUN_PROTO_DTLS:
		return dtls_send(static_cast<struct dtls_conn *>(t->sock), mb);
	default:
		return RV_EPROTONOSUPPORT;
	}
}

void pending_destructor(void *data)
{
	auto *p = static_cast<struct turnc_pending *>(data);
	// Takes no lock itself, so whoever releases an entry has unlinked it under the mutex before or
	// holds the mutex during the release.
	list_unlink(&p->le);
	mem_deref(p->mb);
}

// Held datagrams: permission first, then the Send indication.
void mq_handler(int, void *, void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	// One wakeup drains the whole list, so a later one may find it empty and just return. The
	// mutex covers only the removal, because turnc_add_perm and wrap lock it themselves.
	for (;;) {
		mtx_lock(t->mtx);
		auto *p = static_cast<struct turnc_pending *>(list_ledata(list_head(&t->pendl)));
		if (p)
			list_unlink(&p->le);
		mtx_unlock(t->mtx);
		if (!p)
			return;
		// Returns once the request is sent, without waiting for the grant, so the datagram follows
		// right behind it. On an error the datagram is dropped, as its sender has already been
		// told of success.
		const int err = turnc_add_perm(t, &p->peer, nullptr, nullptr);
		if (!err && !wrap(t, &p->peer, p->mb))
			(void)frame_send(t, p->mb);
		mem_deref(p);
	}
}

// The first datagram to a peer without permission, from another thread.
int hold(struct turnc *t, const struct sa *dst, const struct mbuf *mb)
{
	// Copies the payload because the buffer belongs to the sender, who may reuse it after the call
	// returns.
	const size_t room = send_room(dst);
	const size_t len = mbuf_get_left(mb);
	auto *p = static_cast<struct turnc_pending *>(mem_zalloc(sizeof(struct turnc_pending), pending_destructor));
	if (!p)
		return RV_ENOMEM;
	p->peer = *dst;
	p->mb = mbuf_alloc(room + len);
	if (!p->mb) {
		mem_deref(p);
		return RV_ENOMEM;
	}
	// Position and end both start at the room, so that the write lands behind it. With a room of
	// 50 and 100 bytes of data, the payload fills 50 to 150 and the position then returns to 50.
	p->mb->pos = room;
	p->mb->end = room;
	int err = mbuf_write_mem(p->mb, mbuf_buf(mb), len);
	p->mb->pos = room;
	if (err) {
		mem_deref(p);
		return err;
	}
	// Queued before the push, so that the handler it wakes finds the entry.
	mtx_lock(t->mtx);
	list_append(&t->pendl, &p->le, p);
	mtx_unlock(t->mtx);
	err = mqueue_push(t->mq, 0, nullptr);
	if (err) {
		mtx_lock(t->mtx);
		list_unlink(&p->le);
		mtx_unlock(t->mtx);
		mem_deref(p);
	}
	return err;
}

// Returns true when the datagram needs no further sending, either held or failed with *err set.
// Returns false to let it continue, after wrapping with dst changed to the server.
bool udp_send_handler(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	bool chan = false;
	if (!has_room(t, dst, mb, &chan))
		return false;

	// A channel needs no permission of its own, since binding one also installs a permission for
	// that peer's address.
	if (!chan) {
		mtx_lock(t->mtx);
		const bool permitted = perm_find(t, dst) != nullptr;
		mtx_unlock(t->mtx);
		if (!permitted) {
			// The copy counts as sent for this caller; the request and the wrapping happen later
			// in mq_handler.
			if (!on_owner_thread(t)) {
				*err = hold(t, dst, mb);
				return true;
			}
			*err = turnc_add_perm(t, dst, nullptr, nullptr);
			if (*err)
				return true;
		}
	}

	*err = wrap(t, dst, mb);
	if (*err)
		return true;
	*dst = t->srv;
	// The socket goes on to send the wrapped frame, now addressed to the server.
	return false;
}

// DATA means that src and the buffer now describe the peer's payload, CONSUMED that a STUN
// response went to its transaction, and DROP that nothing usable was found.
enum unwrap_result { UNWRAP_DATA, UNWRAP_CONSUMED, UNWRAP_DROP };

// Tries STUN first and channel data second. The two cannot be confused, as the top two bits are 00
// in a STUN message and 01 in a channel number.
int unwrap(struct turnc *t, struct sa *src, struct mbuf *mb, enum unwrap_result *res)
{
	struct stun_unknown_attr ua = {};
	struct stun_msg *msg = nullptr;
	const size_t pos = mb->pos;

	if (!stun_msg_decode(&msg, mb, &ua)) {
		int err = 0;
		const uint16_t cls = stun_msg_class(msg);
		if (cls == STUN_CLASS_SUCCESS_RESP || cls == STUN_CLASS_ERROR_RESP) {
			(void)stun_ctrans_recv(t->stun, msg, &ua);
			*res = UNWRAP_CONSUMED;
		} else if (cls == STUN_CLASS_INDICATION && stun_msg_method(msg) == STUN_METHOD_DATA && !ua.typec) {
			const struct stun_attr *peer = stun_msg_attr(msg, STUN_ATTR_XOR_PEER_ADDR);
			const struct stun_attr *data = stun_msg_attr(msg, STUN_ATTR_DATA);
			if (peer && data) {
				*src = peer->v.sa;
				// Narrows the buffer to the DATA attribute, so the payload is delivered without
				// copying.
				mb->pos = data->v.data.pos;
				mb->end = data->v.data.end;
				*res = UNWRAP_DATA;
			} else {
				err = RV_EPROTO;
				*res = UNWRAP_DROP;
			}
		} else {
			err = RV_ENOSYS;
			*res = UNWRAP_DROP;
		}
		// The attributes live in msg, so the peer address and the data bounds have been copied out
		// by now.
		mem_deref(msg);
		return err;
	}

	mb->pos = pos;
	struct chan_hdr hdr;
	// A frame that claims more than has arrived is rejected. One with bytes to spare is accepted,
	// as it may be padded.
	if (turnc_chan_hdr_decode(&hdr, mb) || mbuf_get_left(mb) < hdr.len) {
		mb->pos = pos;
		*res = UNWRAP_DROP;
		return RV_EBADMSG;
	}
	mtx_lock(t->mtx);
	// The peer is copied under the lock and only the null check follows outside it. An unknown
	// number is rejected, because the sender could not be named.
	const struct turnc_chan *chan = chan_by_numb(t, hdr.nr);
	if (chan)
		*src = chan->peer;
	mtx_unlock(t->mtx);
	if (!chan) {
		mb->pos = pos;
		*res = UNWRAP_DROP;
		return RV_EBADMSG;
	}
	// Cuts off any padding: a length of 10 with 12 bytes left ends the data after 10.
	mb->end = mb->pos + hdr.len;
	*res = UNWRAP_DATA;
	return 0;
}

bool udp_recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *t = static_cast<struct turnc *>(arg);

	// Datagrams from anyone but the current or the previous server are not relayed traffic and
	// pass through untouched.
	if (!sa_cmp(src, &t->srv, SA_ALL) && !sa_cmp(src, &t->psrv, SA_ALL))
		return false;

	enum unwrap_result res;
	(void)unwrap(t, src, mb, &res);
	// True swallows the datagram, both for handled responses and for rubbish. Relayed data goes on
	// as if it had come straight from the peer.
	return res != UNWRAP_DATA;
}

void turnc_destructor(void *data)
{
	auto *t = static_cast<struct turnc *>(data);

	// First stop the sends of other threads: the release waits for a call
	// of the send handler in progress, which reads the tables below.
	t->uh = static_cast<struct udp_helper *>(mem_deref(t->uh));
	// The tables are null when turnc_alloc failed early. Entries must go while the mutex exists,
	// since their destructors lock it.
	if (t->chans_numb) {
		hash_flush(t->chans_numb);
		hash_clear(t->chans_peer);
	}
	hash_flush(t->perms);
	t->ct = static_cast<struct stun_ctrans *>(mem_deref(t->ct));
	// A lifetime of zero asks the server to free the allocation now. It needs the socket, the
	// credentials and the STUN instance, so it comes before those are released.
	if (t->allocated) {
		turnc_loopstate_reset(&t->ls);
		(void)send_refresh(t, 0, false);
	}
	tmr_cancel(&t->tmr);
	// The queue goes before the list is emptied, so that mq_handler takes no more entries from it.
	mem_deref(t->mq);
	if (t->mtx) {
		mtx_lock(t->mtx);
		list_flush(&t->pendl);
		mtx_unlock(t->mtx);
	}
	mem_deref(t->chans_numb);
	mem_deref(t->chans_peer);
	mem_deref(t->perms);
	// The password and the key made from it are wiped before their memory is given back. The
	// password is null if setup stopped before copying it.
	if (t->password)
		mem_secclean(t->password, std::strlen(t->password));
	mem_secclean(t->key, sizeof(t->key));
	mem_deref(t->username);
	mem_deref(t->password);
	mem_deref(t->nonce);
	mem_deref(t->realm);
	mem_deref(t->stun);
	mem_deref(t->sock);
	// Last, because the releases above may still lock it.
	mem_deref(t->mtx);
}

} // namespace

int turnc_chan_hash_alloc(struct hash **ht)
{
	return hash_alloc(ht, 16);
}

int turnc_perm_hash_alloc(struct hash **ht)
{
	return hash_alloc(ht, 16);
}

// Returns once the first request is sent; the result arrives later through th. On an error *turncp
// is left alone and th is not called. The credentials are copied and the socket gets its own
// reference, so the caller may drop its own.
int turnc_alloc(struct turnc **turncp, const struct stun_conf *conf, int proto, void *sock, int layer,
	const struct sa *srv, const char *username, const char *password, uint32_t lifetime, turnc_h *th, void *arg)
{
	if (!turncp || !sock || !srv || !username || !password || !th)
		return RV_EINVAL;

	auto *t = static_cast<struct turnc *>(mem_zalloc(sizeof(struct turnc), turnc_destructor));
	if (!t)
		return RV_ENOMEM;

	int err = mutex_alloc(&t->mtx);
	if (err)
		goto out;
	err = stun_alloc(&t->stun, conf, nullptr, nullptr);
	if (err)
		goto out;
	err = turnc_perm_hash_alloc(&t->perms);
	if (!err)
		err = turnc_chan_hash_alloc(&t->chans_numb);
	if (!err)
		err = turnc_chan_hash_alloc(&t->chans_peer);
	if (!err)
		err = str_dup(&t->username, username);
	if (!err)
		err = str_dup(&t->password, password);
	if (err)
		goto out;

	t->owner = pthread_self();
	list_init(&t->pendl);
	// Set before the helper joins the socket: another thread watching
	// the socket runs the helper from then on.
	t->sock = mem_ref(sock);
	t->psrv = *srv;
	t->srv = *srv;
	t->proto = proto;
	t->lifetime = lifetime;
	t->th = th;
	t->arg = arg;
	t->chnr = TURN_CHAN_FIRST;
	if (proto == STUN_PROTO_UDP) {
		// Comes before the helper, because once that is registered a send from another thread may
		// push to the queue.
		err = mqueue_alloc(&t->mq, mq_handler, t);
		if (err)
			goto out;
		err = udp_register_helper(
			&t->uh, static_cast<struct udp_sock *>(sock), layer, udp_send_handler, udp_recv_handler, t);
		if (err)
			goto out;
	}

	err = send_allocate(t);

out:
	if (err) {
		// Silences the handler during teardown, since the caller already gets the error.
		t->th = nullptr;
		mem_deref(t);
	} else {
		*turncp = t;
	}
	return err;
}

int turnc_keygen(struct turnc *turnc, const struct stun_msg *msg)
{
	if (!turnc || !msg)
		return RV_EINVAL;
	const struct stun_attr *realm = stun_msg_attr(msg, STUN_ATTR_REALM);
	const struct stun_attr *nonce = stun_msg_attr(msg, STUN_ATTR_NONCE);
	if (!realm || !nonce)
		return RV_EPROTO;

	// Both strings are copied before the old ones are released, so running out of memory leaves
	// the previous realm and nonce in place.
	char *r = nullptr, *n = nullptr;
	int err = str_dup(&r, realm->v.str);
	if (!err)
		err = str_dup(&n, nonce->v.str);
	if (err) {
		mem_deref(r);
		mem_deref(n);
		return err;
	}
	mem_deref(turnc->realm);
	mem_deref(turnc->nonce);
	turnc->realm = r;
	turnc->nonce = n;
	// The long-term credential key of STUN: the MD5 of user name, realm and password joined by
	// colons. It is stored on the client, so later requests for channels and permissions use it
	// too.
	return md5_printf(turnc->key, "%s:%s:%s", turnc->username, turnc->realm, turnc->password);
}

// Decides whether retrying is pointless. An unauthorized answer on a fresh state gives failc 1 and
// differs from last_scode 0, so a retry is allowed; a second one in a row matches last_scode and
// counts as a loop.
bool turnc_request_loops(struct turnc_loop *ls, uint16_t scode)
{
	if (!ls)
		return false;
	bool loop = false;
	switch (scode) {
	case 0:
		ls->failc = 0;
		ls->last_scode = 0;
		break;
	// Redirects may legitimately follow one another, so a repeated code is no sign of a loop here
	// and only the count stops them.
	case TURN_STATUS_TRY_ALTERNATE:
		++ls->failc;
		ls->last_scode = scode;
		loop = ls->failc > TURN_LOOP_MAX;
		break;
	default:
		++ls->failc;
		// Must compare before last_scode is overwritten. The count catches codes that alternate
		// and so never match their predecessor.
		loop = scode == ls->last_scode || ls->failc > TURN_LOOP_MAX;
		ls->last_scode = scode;
		break;
	}
	return loop;
}

void turnc_loopstate_reset(struct turnc_loop *ls)
{
	if (!ls)
		return;
	ls->failc = 0;
	ls->last_scode = 0;
}

// Success means the request was sent, and chh reports the actual binding. For a peer that already
// has a channel it returns 0 without calling chh.
int turnc_add_chan(struct turnc *turnc, const struct sa *peer, turnc_chan_h *chh, void *arg)
{
	if (!turnc || !peer)
		return RV_EINVAL;

	mtx_lock(turnc->mtx);
	const bool bound = chan_by_peer(turnc, peer) != nullptr;
	mtx_unlock(turnc->mtx);
	if (bound)
		return 0;
	if (turnc->chnr > TURN_CHAN_LAST)
		return RV_ERANGE;

	auto *chan = static_cast<struct turnc_chan *>(mem_zalloc(sizeof(struct turnc_chan), chan_destructor));
	if (!chan)
		return RV_ENOMEM;
	// The number is spent even if the request below fails.
	chan->nr = turnc->chnr++;
	chan->peer = *peer;
	chan->turnc = turnc;
	chan->ch = chh;
	chan->arg = arg;

	// Linked before sending, so that on an error a plain release is enough: the destructor unlinks
	// it from both tables.
	mtx_lock(turnc->mtx);
	hash_append(turnc->chans_numb, chan->nr, &chan->he_numb, chan);
	hash_append(turnc->chans_peer, sa_hash(peer, SA_ALL), &chan->he_peer, chan);
	mtx_unlock(turnc->mtx);

	turnc_loopstate_reset(&chan->ls);
	const int err = send_chanbind(chan);
	if (err)
		mem_deref(chan);
	return err;
}

// Returns 0 at once, without calling ph, when the address already has an entry, even one still
// waiting for its answer. Its timer keeps it refreshed from then on.
int turnc_add_perm(struct turnc *turnc, const struct sa *peer, turnc_perm_h *ph, void *arg)
{
	if (!turnc || !peer)
		return RV_EINVAL;

	mtx_lock(turnc->mtx);
	const bool exists = perm_find(turnc, peer) != nullptr;
	mtx_unlock(turnc->mtx);
	if (exists)
		return 0;

	auto *perm = static_cast<struct turnc_perm *>(mem_zalloc(sizeof(struct turnc_perm), perm_destructor));
	if (!perm)
		return RV_ENOMEM;
	perm->peer = *peer;
	perm->turnc = turnc;
	perm->ph = ph;
	perm->arg = arg;

	mtx_lock(turnc->mtx);
	hash_append(turnc->perms, sa_hash(peer, SA_ADDR), &perm->he, perm);
	mtx_unlock(turnc->mtx);

	const int err = send_createperm(perm);
	if (err)
		mem_deref(perm);
	return err;
}

// True from the moment the permission is requested, so it does not prove that the server has
// granted it.
bool turnc_perm_exists(const struct turnc *turnc, const struct sa *peer)
{
	if (!turnc || !peer)
		return false;
	mtx_lock(turnc->mtx);
	const bool exists = perm_find(turnc, peer) != nullptr;
	mtx_unlock(turnc->mtx);
	return exists;
}

// Wraps mb in place, so the caller must leave room in front of the data, and finds the position
// changed afterwards.
int turnc_send(struct turnc *turnc, const struct sa *dst, struct mbuf *mb)
{
	if (!turnc || !dst || !mb)
		return RV_EINVAL;
	if (turnc->proto != STUN_PROTO_UDP && turnc->proto != STUN_PROTO_TCP && turnc->proto != STUN_PROTO_DTLS)
		return RV_EPROTONOSUPPORT;

	bool chan = false;
	if (!has_room(turnc, dst, mb, &chan))
		return RV_EINVAL;
	// Cheap to repeat for each datagram, as turnc_add_perm only looks up the table once an entry
	// exists.
	if (!chan) {
		const int err = turnc_add_perm(turnc, dst, nullptr, nullptr);
		if (err)
			return err;
	}
	const int err = wrap(turnc, dst, mb);
	if (err)
		return err;
	return frame_send(turnc, mb);
}

// On success src and mb describe the peer's data. A response to one of our own requests also
// returns 0, but with the buffer emptied, so callers should check for remaining bytes.
int turnc_recv(struct turnc *turnc, struct sa *src, struct mbuf *mb)
{
	if (!turnc || !src || !mb)
		return RV_EINVAL;
	enum unwrap_result res;
	const int err = unwrap(turnc, src, mb, &res);
	if (!err && res == UNWRAP_CONSUMED)
		mb->pos = mb->end;
	return err;
}

bool turnc_allocated(const struct turnc *turnc)
{
	return turnc && turnc->allocated;
}

struct turnc_chan *turnc_chan_find_peer(const struct turnc *turnc, const struct sa *peer)
{
	if (!turnc || !peer)
		return nullptr;
	// The lock protects the lookup only. The pointer is returned without a new reference and stays
	// valid just as long as the channel does.
	mtx_lock(turnc->mtx);
	struct turnc_chan *chan = chan_by_peer(turnc, peer);
	mtx_unlock(turnc->mtx);
	return chan;
}

struct turnc_chan *turnc_chan_find_numb(const struct turnc *turnc, uint16_t numb)
{
	if (!turnc)
		return nullptr;
	mtx_lock(turnc->mtx);
	struct turnc_chan *chan = chan_by_numb(turnc, numb);
	mtx_unlock(turnc->mtx);
	return chan;
}

uint16_t turnc_chan_numb(const struct turnc_chan *chan)
{
	return chan ? chan->nr : 0;
}

const struct sa *turnc_chan_peer(const struct turnc_chan *chan)
{
	return chan ? &chan->peer : nullptr;
}

int turnc_chan_hdr_encode(const struct chan_hdr *hdr, struct mbuf *mb)
{
	if (!hdr || !mb)
		return RV_EINVAL;
	// Both fields travel in network byte order. The two results are merged, so a nonzero return
	// means failure but not necessarily one particular error code.
	int err = mbuf_write_u16(mb, htons(hdr->nr));
	err |= mbuf_write_u16(mb, htons(hdr->len));
	return err;
}

int turnc_chan_hdr_decode(struct chan_hdr *hdr, struct mbuf *mb)
{
	if (!hdr || !mb)
		return RV_EINVAL;
	// Too few bytes leave the position where it was; on success it moves past the header to the
	// payload.
	if (mbuf_get_left(mb) < TURN_CHAN_HDR_SIZE)
		return RV_ENOENT;
	hdr->nr = ntohs(mbuf_read_u16(mb));
	hdr->len = ntohs(mbuf_read_u16(mb));
	return 0;
}

namespace {

bool count_le(struct le *, void *arg)
{
	++*static_cast<uint32_t *>(arg);
	// Returning false keeps the walk going, so that every entry is counted.
	return false;
}

} // namespace

int turnc_debug(struct base_print_target *pt, const void *arg)
{
	const auto *t = static_cast<const struct turnc *>(arg);
	if (!t)
		return 0;
	// Counted under the mutex and printed after it is released, so that slow output holds up no
	// sender.
	uint32_t nchan = 0, nperm = 0;
	mtx_lock(t->mtx);
	hash_apply(t->chans_numb, count_le, &nchan);
	hash_apply(t->perms, count_le, &nperm);
	mtx_unlock(t->mtx);
	int err = base_hprintf(pt, "turnc: server=%J allocated=%d", &t->srv, t->allocated);
	if (t->allocated)
		err |= base_hprintf(pt, " relay=%J", &t->relay);
	// Credentials show as lengths only.
	err |= base_hprintf(pt, " lifetime=%us user=(%zu chars) password=(%zu chars) channels=%u permissions=%u\n",
		t->lifetime, std::strlen(t->username), std::strlen(t->password), nchan, nperm);
	return err;
}
