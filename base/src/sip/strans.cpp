// Server transactions: responses kept for retransmitted requests, timer G
// for non-2xx final responses to an INVITE over UDP, ACK absorption,
// CANCEL and merged-request detection.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/strans.h>

#include <cstring>
#include <vector>

namespace {

// Runs when the last reference goes. Both table links and both timers go with it, so no lookup or
// timer can reach freed memory.
void destructor(void *data)
{
	auto *st = static_cast<struct sip_strans *>(data);

	hash_unlink(&st->he);
	hash_unlink(&st->he_mrg);
	tmr_cancel(&st->tmr);
	tmr_cancel(&st->tmrg);
	mem_deref(st->msg);
	mem_deref(st->cancel);
	mem_deref(st->mb);
}

// Stands in for a missing cancel handler, so request_handler can call cancelh without a null
// check.
void cancel_noop(void *arg)
{
	(void)arg;
}

// Timer end of a transaction that holds itself: drops that last reference, which runs the
// destructor.
void release_handler(void *arg)
{
	mem_deref(arg);
}

// Resends the stored final response and rearms itself. It stops when an ACK cancels tmrg or when
// tmr frees the transaction.
void retransmit_handler(void *arg)
{
	auto *st = static_cast<struct sip_strans *>(arg);

	(void)sip_send(st->sip, st->msg->sock, st->msg->tp, &st->dst, st->mb);
	++st->txc;
	// The first resend comes T1 after the response. The waits then double: txc 1, 2 and 3 give 2,
	// 4 and 8 times T1, and from 4 on each wait is T2.
	const uint64_t next = st->txc < 4 ? (uint64_t)SIP_T1 << st->txc : (uint64_t)SIP_T2;
	tmr_start(&st->tmrg, next, retransmit_handler, st);
}

enum class Match { ack, same, merged, cancel };

struct Lookup {
	const struct sip_msg *msg;
	Match kind;
};

bool magic_branch(const struct pl &branch)
{
	// The text is not null-terminated, so the length is checked before seven bytes are compared.
	return branch.l >= 7 && !std::memcmp(branch.p, "z9hG4bK", 7);
}

// A branch with the magic cookie names the transaction. Without it (an
// older peer) the request itself does: Request-URI, From tag, Call-ID,
// CSeq number and the whole top Via.
bool same_hop(const struct sip_msg *a, const struct sip_msg *b)
{
	if (magic_branch(b->via.branch))
		return !pl_cmp(&a->via.branch, &b->via.branch) && !pl_casecmp(&a->via.sentby, &b->via.sentby);
	// Here b has no cookie, so a must have none either; otherwise the two came from different
	// kinds of sender.
	return !magic_branch(a->via.branch) && !pl_cmp(&a->via.val, &b->via.val) && !pl_cmp(&a->ruri, &b->ruri) &&
	       !pl_cmp(&a->from.tag, &b->from.tag) && !pl_cmp(&a->callid, &b->callid) && a->cseq.num == b->cseq.num;
}

// The To tag too, except for an ACK, which carries the tag of our answer.
bool same_request(const struct sip_msg *a, const struct sip_msg *b)
{
	return same_hop(a, b) && (magic_branch(b->via.branch) || !pl_cmp(&a->to.tag, &b->to.tag));
}

// Hash buckets can mix keys, so the full comparison is made here; req is the stored request, msg
// the arriving one.
bool lookup_handler(struct le *le, void *arg)
{
	const auto *st = static_cast<const struct sip_strans *>(le->data);
	const auto *lk = static_cast<const Lookup *>(arg);
	const struct sip_msg *req = st->msg;
	const struct sip_msg *msg = lk->msg;

	switch (lk->kind) {
	case Match::ack:
		// An ACK has its own method, so the stored one is tested for INVITE instead of being
		// compared with it.
		return same_hop(req, msg) && !pl_strcmp(&req->cseq.met, "INVITE");
	case Match::same:
		return same_request(req, msg) && !pl_cmp(&req->cseq.met, &msg->cseq.met);
	case Match::cancel:
		// A CANCEL shares the branch of the request it cancels; excluding stored CANCELs leaves
		// that request as the match.
		return same_request(req, msg) && pl_strcmp(&req->cseq.met, "CANCEL");
	case Match::merged:
		return req->cseq.num == msg->cseq.num && !pl_cmp(&req->cseq.met, &msg->cseq.met) &&
		       !pl_cmp(&req->callid, &msg->callid) && !pl_cmp(&req->from.tag, &msg->from.tag) &&
		       !pl_cmp(&req->ruri, &msg->ruri);
	}
	return false;
}

// Merged requests arrive with differing branches, so they are sought by Call-ID; the other kinds
// hash the top Via branch. The result is borrowed, not referenced.
struct sip_strans *lookup(const struct sip *sip, const struct sip_msg *msg, Match kind)
{
	Lookup lk{msg, kind};
	struct le *le;
	if (kind == Match::merged)
		le = hash_lookup(sip->ht_strans_mrg, hash_joaat_pl(&msg->callid), lookup_handler, &lk);
	else
		le = hash_lookup(sip->ht_strans, hash_joaat_pl(&msg->via.branch), lookup_handler, &lk);
	return le ? static_cast<struct sip_strans *>(le->data) : nullptr;
}

// Returns true when the message is consumed here, false to leave it to the later listeners.
bool request_handler(const struct sip_msg *msg, void *arg)
{
	auto *sip = static_cast<struct sip *>(arg);
	if (!sip->ht_strans || !sip->ht_strans_mrg)
		return false;

	struct sip_strans *st;

	if (!pl_strcmp(&msg->met, "ACK")) {
		st = lookup(sip, msg, Match::ack);
		if (!st || st->state == SIP_STRANS_ACCEPTED)
			return false; // a 2xx's ACK belongs to the dialog owner

		if (st->state == SIP_STRANS_COMPLETED) {
			// A reliable transport repeats no ACK, so the transaction ends at once. Otherwise it
			// stays for T4 to absorb repeats, and the restarted tmr replaces the wait for the ACK.
			if (sip_transp_reliable(msg->tp)) {
				mem_deref(st);
			} else {
				tmr_start(&st->tmr, SIP_T4, release_handler, st);
				tmr_cancel(&st->tmrg);
				st->state = SIP_STRANS_CONFIRMED;
			}
		}
		return true;
	}

	st = lookup(sip, msg, Match::same);
	if (st) {
		// A repeated request gets the last response again. In the other states it is absorbed in
		// silence, so the layers above see it once.
		if (st->state == SIP_STRANS_PROCEEDING || st->state == SIP_STRANS_COMPLETED)
			(void)sip_send(sip, msg->sock, msg->tp, &st->dst, st->mb);
		return true;
	}

	// Runs after the same-transaction lookup failed, so a match here is the same request arriving
	// over another path.
	if (!pl_isset(&msg->to.tag) && lookup(sip, msg, Match::merged)) {
		(void)sip_reply(sip, msg, 482, "Loop Detected");
		return true;
	}

	if (!pl_strcmp(&msg->met, "CANCEL")) {
		st = lookup(sip, msg, Match::cancel);
		if (!st)
			return false;

		// The answer carries the To tag of the cancelled request's answers.
		const_cast<struct sip_msg *>(msg)->tag = st->msg->tag;
		(void)sip_reply(sip, msg, 200, "OK");

		if (st->state == SIP_STRANS_TRYING || st->state == SIP_STRANS_PROCEEDING) {
			mem_deref(st->cancel);
			// Stored before the handler runs, so that it can read the CANCEL through
			// sip_strans_cancel_msg. The handler comes last because it may answer and thereby free
			// the transaction.
			st->cancel = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
			st->cancelh(st->arg);
		}
		return true;
	}

	return false;
}

// Does nothing when the listener is already there, so it can be called before each allocation.
int install(struct sip *sip)
{
	if (sip->strans_lsnr)
		return 0;

	const int err = sip_listen(&sip->strans_lsnr, sip, true, request_handler, sip);
	if (err)
		return err;

	// Requests reach the transactions before any other listener.
	struct le *le = &sip->strans_lsnr->le;
	list_unlink(le);
	list_prepend(&sip->lsnrl, le, sip->strans_lsnr);
	return 0;
}

// Moves every transaction of the old tables into the new ones.
void rehash(struct sip *sip, struct hash *ht, struct hash *ht_mrg)
{
	// Collected first, because unlinking entries while hash_apply walks them would disturb the
	// walk. Each transaction is in both tables, so walking one finds them all.
	std::vector<struct sip_strans *> live;
	if (sip->ht_strans)
		hash_apply(
			sip->ht_strans,
			[](struct le *le, void *arg) {
				static_cast<std::vector<struct sip_strans *> *>(arg)->push_back(
					static_cast<struct sip_strans *>(le->data));
				return false;
			},
			&live);

	for (struct sip_strans *st : live) {
		hash_unlink(&st->he);
		hash_unlink(&st->he_mrg);
		hash_append(ht, hash_joaat_pl(&st->msg->via.branch), &st->he, st);
		hash_append(ht_mrg, hash_joaat_pl(&st->msg->callid), &st->he_mrg, st);
	}
}

} // namespace

int sip_strans_init(struct sip *sip, uint32_t size)
{
	// The size must be a power of two: 32 & 31 is 0 and passes, 48 & 47 is 32 and is rejected.
	if (!sip || !size || (size & (size - 1)))
		return RV_EINVAL;

	struct hash *ht = nullptr, *ht_mrg = nullptr;
	int err = hash_alloc(&ht_mrg, size);
	if (!err)
		err = hash_alloc(&ht, size);
	if (!err)
		err = install(sip);
	if (err) {
		mem_deref(ht);
		mem_deref(ht_mrg);
		return err;
	}

	// Everything that can fail is done by now, so an error above leaves the old tables in use. The
	// entries move before the old tables are released.
	rehash(sip, ht, ht_mrg);
	mem_deref(sip->ht_strans);
	mem_deref(sip->ht_strans_mrg);
	sip->ht_strans = ht;
	sip->ht_strans_mrg = ht_mrg;
	return 0;
}

// Gives the caller the transaction's only reference through stp; it stays valid until
// sip_strans_reply sends a final response or fails.
int sip_strans_alloc(
	struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg, sip_cancel_h *cancelh, void *arg)
{
	if (!stp || !sip || !msg)
		return RV_EINVAL;
	if (!sip->ht_strans || !sip->ht_strans_mrg)
		return RV_EINVAL;

	int err = install(sip);
	if (err)
		return err;

	auto *st = static_cast<struct sip_strans *>(mem_zalloc(sizeof(struct sip_strans), destructor));
	if (!st)
		return RV_ENOMEM;

	// Both keys point into msg, which the reference taken below keeps alive for later lookups and
	// rehashing.
	hash_append(sip->ht_strans, hash_joaat_pl(&msg->via.branch), &st->he, st);
	hash_append(sip->ht_strans_mrg, hash_joaat_pl(&msg->callid), &st->he_mrg, st);

	st->sip = sip;
	st->msg = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
	st->invite = !pl_strcmp(&msg->met, "INVITE");
	st->state = SIP_STRANS_TRYING;
	st->cancelh = cancelh ? cancelh : cancel_noop;
	st->arg = arg;

	*stp = st;
	return 0;
}

// Sends a response and advances the state. With no transaction given, one is created from msg. A
// final response or a failed send clears the caller's handle.
int sip_strans_reply(struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg, const struct sa *dst,
	uint16_t scode, struct mbuf *mb)
{
	// A provisional response needs stp: without it nobody would hold the transaction to send the
	// final one.
	if (!sip || !dst || !mb || (!stp && scode < 200))
		return RV_EINVAL;

	struct sip_strans *st = stp ? *stp : nullptr;
	if (!st) {
		const int err = sip_strans_alloc(&st, sip, msg, nullptr, nullptr);
		if (err)
			return err;
	}

	mem_deref(st->mb);
	st->mb = static_cast<struct mbuf *>(mem_ref(mb));
	st->dst = *dst;

	const int err = sip_send(sip, st->msg->sock, st->msg->tp, dst, mb);
	if (err) {
		mem_deref(st);
		if (stp)
			*stp = nullptr;
		return err;
	}

	if (scode < 200) {
		st->state = SIP_STRANS_PROCEEDING;
		if (stp)
			*stp = st;
		return 0;
	}

	// From here on the transaction holds itself.
	if (stp)
		*stp = nullptr;

	if (st->invite) {
		// Bounds the wait whether or not an ACK comes. After a 2xx the transaction only absorbs
		// repeated INVITEs; after another final response it waits for the ACK.
		tmr_start(&st->tmr, SIP_TIMEOUT, release_handler, st);
		if (scode < 300) {
			st->state = SIP_STRANS_ACCEPTED;
		} else {
			st->state = SIP_STRANS_COMPLETED;
			if (!sip_transp_reliable(st->msg->tp))
				tmr_start(&st->tmrg, SIP_T1, retransmit_handler, st);
		}
	} else if (sip_transp_reliable(st->msg->tp)) {
		// No repeats are expected on a reliable transport, so nothing has to be kept; over UDP the
		// response stays available until the time-out.
		mem_deref(st);
	} else {
		tmr_start(&st->tmr, SIP_TIMEOUT, release_handler, st);
		st->state = SIP_STRANS_COMPLETED;
	}
	return 0;
}

// Null until a CANCEL has been accepted. The message is borrowed and lives no longer than the
// transaction unless the caller references it.
const struct sip_msg *sip_strans_cancel_msg(const struct sip_strans *st)
{
	return st ? st->cancel : nullptr;
}
