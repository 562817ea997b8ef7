// Session timer records, one per dialog, keyed by Call-ID.
#include "session_timer.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/msg.h>
#include <base/pl.h>
#include <base/sip/msg.h>
#include <base/tmr.h>
#include <uacore/call.h>
#include <uacore/log.h>
#include <uacore/ua.h>

#include <list>
#include <memory>
#include <string>

namespace rovuzo::shim {
namespace {

// Held by unique_ptr so that its address stays fixed: the running timer carries a raw pointer to
// it. One timer serves refresh, takeover and retry.
struct Record {
	std::string call_id;
	struct tmr tmr;
	uint32_t interval = 0;
	bool we_refresh = false;
	// The PBX has the refresher role and this side may still take it over. The timer itself starts
	// only once the call is established.
	bool takeover_armed = false;
	uint32_t unanswered = 0;
	uint32_t takeovers = 0;
	uint32_t min_se = 0;
	uint32_t last_422_min_se = 0;
};

// SIP thread only.
std::list<std::unique_ptr<Record>> g_records;
bool (*g_move_probe)(const struct call *) = nullptr;

// The timer is cancelled first because it would otherwise fire on freed memory. r is invalid
// afterwards.
void release(Record *r)
{
	tmr_cancel(&r->tmr);
	g_records.remove_if([r](const auto &p) { return p.get() == r; });
}

// Call-IDs that are empty or have 128 or more characters get no record. When creating, the walk
// also drops stale records it passes. Running out of memory gives null, like not found.
Record *find(const std::string &call_id, bool create)
{
	if (call_id.empty() || call_id.size() >= 128)
		return nullptr;
	for (auto it = g_records.begin(); it != g_records.end();) {
		Record *r = it->get();
		if (r->call_id == call_id)
			return r;
		// A record with a running timer is left alone, since fire() releases it itself once its
		// call is gone.
		if (create && !tmr_isrunning(&r->tmr) && !uag_call_find(r->call_id.c_str())) {
			tmr_cancel(&r->tmr);
			it = g_records.erase(it);
			continue;
		}
		++it;
	}
	if (!create)
		return nullptr;
	try {
		auto r = std::make_unique<Record>();
		r->call_id = call_id;
		tmr_init(&r->tmr);
		g_records.push_back(std::move(r));
		return g_records.back().get();
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

int32_t shim_call_id(const Record &r)
{
	return call_id_by_sip_call_id(r.call_id.c_str());
}

uint32_t header_seconds(const struct sip_msg *msg, enum sip_hdrid id)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, id);
	return hdr ? session_timer_seconds(hdr->val.p, hdr->val.l) : 0;
}

void fire(void *arg);

void arm(Record &r, uint64_t ms)
{
	tmr_start(&r.tmr, ms, fire, &r);
}

// Looks the call up by Call-ID each time instead of keeping a pointer, because the call may have
// ended since the timer was armed.
void fire(void *arg)
{
	auto *r = static_cast<Record *>(arg);
	struct call *call = uag_call_find(r->call_id.c_str());
	if (!call) {
		release(r);
		return;
	}
	// Waiting for the call state or a network move does not count as an attempt.
	if (call_state(call) != CALL_STATE_ESTABLISHED || (g_move_probe && g_move_probe(call))) {
		arm(*r, 1000);
		return;
	}
	// With no answer, attempts go out at 0, 10 and 20 s and raise the count to 3. The expiry at 30
	// s stops here and does not arm the timer again.
	if (r->unanswered > 2) {
		log_warning("session timer: call=%d no answer to %u re-INVITEs; left to the PBX\n", shim_call_id(*r),
			r->unanswered);
		r->we_refresh = r->takeover_armed = false;
		return;
	}
	int err = call_refresh(call);
	if (err == RV_EAGAIN) {
		arm(*r, 1000);
		return;
	}
	// Counted even when call_refresh failed, so a lasting failure also ends after three attempts.
	++r->unanswered;
	const char *kind = "refresh";
	if (!r->we_refresh) {
		kind = "takeover";
		++r->takeovers;
	}
	if (err)
		log_warning("session timer: call=%d %s re-INVITE failed (%m)\n", shim_call_id(*r), kind, err);
	else
		log_info("session timer: call=%d %s re-INVITE\n", shim_call_id(*r), kind);
	arm(*r, 10000);
}

// Acts only on a known record with a live call. Repeating the same minimum changes nothing, so a
// PBX that keeps refusing cannot restart the count for ever.
void observe_422(const std::string &call_id, const struct sip_msg *msg)
{
	uint32_t min = header_seconds(msg, SIP_HDR_MIN_SE);
	Record *r = find(call_id, false);
	if (!r || !uag_call_find(call_id.c_str()) || !min)
		return;
	if (min > r->min_se)
		r->min_se = min;
	if (min == r->last_422_min_se)
		return;
	r->last_422_min_se = min;
	r->unanswered = 0;
	log_info("session timer: call=%d the PBX wants at least %u s; asking again\n", shim_call_id(*r), min);
	arm(*r, 1000);
}

// The PBX's INVITE resets the role and the unanswered count but keeps takeovers, which is what
// limits how often the role is taken back.
void observe_request(const std::string &call_id, const struct sip_msg *msg, uint32_t interval)
{
	// Intervals below the minimum were answered 422 by the session socket.
	if (interval < kSessionMinSe)
		return;
	Record *r = find(call_id, true);
	if (!r)
		return;
	r->interval = interval;
	uint32_t min = header_seconds(msg, SIP_HDR_MIN_SE);
	if (min > r->min_se)
		r->min_se = min;
	r->we_refresh = false;
	r->unanswered = 0;
	tmr_cancel(&r->tmr);
	r->takeover_armed = r->takeovers < 2;
	// For a call not yet established, session_timer_call_established arms the timer later.
	struct call *call = uag_call_find(call_id.c_str());
	if (r->takeover_armed && call && call_state(call) == CALL_STATE_ESTABLISHED)
		arm(*r, 2000);
}

// An answer without an interval switches an existing record off but never creates one.
void observe_answer(const std::string &call_id, uint32_t interval, const struct pl &refresher)
{
	Record *r = find(call_id, interval != 0);
	if (!r)
		return;
	bool old_we = r->we_refresh;
	uint32_t old_interval = r->interval;
	r->unanswered = 0;
	r->takeover_armed = false;
	const char *desc;
	if (!interval) {
		r->we_refresh = false;
		tmr_cancel(&r->tmr);
		desc = "off";
	} else {
		if (interval < kSessionMinSe) {
			// Refreshing more often than the protocol's floor would
			// flood the PBX; the floor is what both sides offered.
			log_warning(
				"session timer: call=%d the PBX granted %u s, below the %u s minimum; taken as %u s\n",
				shim_call_id(*r), interval, kSessionMinSe, kSessionMinSe);
			interval = kSessionMinSe;
		}
		// These answers belong to INVITEs this side sent, so uac means this side. A missing
		// refresher leaves the role with the PBX.
		r->we_refresh = pl_isset(&refresher) && pl_strcasecmp(&refresher, "uac") == 0;
		r->interval = interval;
		// Seconds times 500 is half the interval in milliseconds: 1800 s gives 900000 ms, a
		// refresh after 15 minutes.
		if (r->we_refresh)
			arm(*r, uint64_t{interval} * 500);
		else
			tmr_cancel(&r->tmr);
		desc = r->we_refresh ? "Rovuzo refreshes" : "the PBX refreshes";
	}
	if (r->we_refresh != old_we || r->interval != old_interval)
		log_info("session timer: call=%d %s, interval %u s\n", shim_call_id(*r), desc, r->interval);
}

} // namespace

// For "1800;refresher=uac" the digits stop at the semicolon and give 1800. The cap is tested after
// each digit, so a long run cannot overflow.
uint32_t session_timer_seconds(const char *value, size_t len)
{
	size_t i = 0;
	while (i < len && (value[i] < '0' || value[i] > '9'))
		++i;
	if (i == len)
		return 0;
	uint64_t n = 0;
	for (; i < len && value[i] >= '0' && value[i] <= '9'; ++i) {
		n = n * 10 + static_cast<uint64_t>(value[i] - '0');
		if (n > 86400)
			return 86400;
	}
	return static_cast<uint32_t>(n);
}

void session_timer_observe(const struct sip_msg *msg)
{
	if (!msg || !shim().env.session_expires)
		return;
	// The Call-ID is a pointer with a length, not a terminated string, and the pointer may be
	// null.
	std::string call_id(msg->callid.p ? msg->callid.p : "", msg->callid.l);
	if (!msg->req && msg->scode == 422) {
		observe_422(call_id, msg);
		return;
	}
	if (!msg->req && (msg->scode < 200 || msg->scode > 299))
		return;
	uint32_t interval = 0;
	struct pl refresher = {nullptr, 0};
	if (const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES)) {
		interval = session_timer_seconds(hdr->val.p, hdr->val.l);
		if (msg_param_decode(&hdr->val, "refresher", &refresher))
			refresher = {nullptr, 0};
	}
	// A request without an interval leaves the record as it is, while a 2xx without one turns the
	// timer off.
	if (msg->req) {
		if (interval)
			observe_request(call_id, msg, interval);
		return;
	}
	observe_answer(call_id, interval, refresher);
}

void session_timer_call_established(struct call *call)
{
	const char *cid = call ? call_id(call) : nullptr;
	if (!cid || !shim().env.session_expires)
		return;
	Record *r = find(cid, false);
	if (r && r->takeover_armed && !r->we_refresh)
		arm(*r, 2000);
}

void session_timer_call_closed(struct call *call)
{
	const char *cid = call ? call_id(call) : nullptr;
	if (!cid)
		return;
	if (Record *r = find(cid, false))
		release(r);
}

uint32_t session_timer_min_se(const char *sip_call_id)
{
	Record *r = sip_call_id ? find(sip_call_id, false) : nullptr;
	return r && r->min_se > kSessionMinSe ? r->min_se : kSessionMinSe;
}

// Timers are cancelled before the records they point to are freed.
void session_timer_release_all()
{
	for (auto &r : g_records)
		tmr_cancel(&r->tmr);
	g_records.clear();
}

void session_timer_set_move_probe(bool (*probe)(const struct call *call))
{
	g_move_probe = probe;
}

} // namespace rovuzo::shim
