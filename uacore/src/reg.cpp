// Per-account registration: the active, pending and retired flows of one
// registrar, their responses, retirement, route queries, route recovery
// (probes and promotion) and the route information record.
#include "ua_int.h"

#include <base/afam.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/msg.h>
#include <base/sip/request.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/sipreg.h>
#include <base/tmr.h>
#include <base/uri.h>

#include <uacore/account.h>
#include <uacore/bevent.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/reg.h>

#include <algorithm>
#include <cstring>

namespace {

// The role decides which handler flow_resp_h gives a response to. A pending flow becomes active in
// promote, any flow becomes retired in retire, and a retired flow keeps that role until it is
// released.
enum flow_role : int { ROLE_ACTIVE = 0, ROLE_PENDING = 1, ROLE_RETIRED = 2 };

// probe_tmr_h resets the state to idle before it acts on the old value, so a handler that wants
// another timer turn has to set a new state itself.
enum probe_state : uint32_t { PROBE_IDLE = 0, PROBE_SCHEDULED = 1, PROBE_PROMOTE = 2, PROBE_FINISHING = 3 };

// A ninth Service-Route entry voids the whole set, while a full Contact table keeps what it has
// and is then read as possibly incomplete.
enum : uint32_t { SERVICE_ROUTES_MAX = 8, LISTED_MAX = 16 };

// A Contact of a 2xx: its URI's user and address.
struct listed_binding {
	char user[64];
	struct sa addr;
};

} // namespace

// One registration client together with what its last responses taught. The pointer to reg holds
// no reference, and the flow's own timer drives it once it is retired.
struct reg_flow {
	struct le le; // in the retired list
	struct reg *reg;
	struct sipreg *sipreg;
	// Reference taken at the last 2xx. While it is null, flow_binding asks the client for its
	// current binding instead.
	struct sip_route_binding *binding;
	struct tmr tmr;
	int role;
	int32_t id;
	uint32_t regint;
	// Drives the back-off between un-REGISTERs and, when no deadline is known, the limit in
	// allowance_used.
	uint32_t unreg_attempts;
	// Counted for withdrawn flows alone, and not for local errors that retired_response regards as
	// transient.
	uint32_t unreg_failures;
	// Millisecond tick at which the time granted by the last 2xx runs out; 0 means there is
	// nothing to wait for.
	uint64_t expiry_deadline;
	// Tick until which the registrar may still hold a binding after a request whose outcome is
	// unknown; a 2xx that grants time clears it.
	uint64_t hold_until;
	// Highest request generation seen so far. A rise together with an error shows that a request
	// did go out.
	uint64_t req_gen;
	uint16_t scode;
	struct sa paddr;
	int af;
	char *server;
	char *reason;
	char *pub_gruu;
	char *ruri;
	char *params;
	char *outbound;
	char *contact;
	char *instance;
	bool registered;
	bool ob_negotiated;
	bool ob_required;
	bool path;
	bool path_ob;
	bool sr_rejected;
	bool unreg_wanted;
	// Set while an un-REGISTER is out, so that its answer can be told from a late answer to an
	// ordinary REGISTER.
	bool unreg_inflight;
	// No more signalling is wanted; what remains is to get the client to let go and free the flow.
	bool done;
	// Set on a pending flow when starting it paused the active client, which finish must then
	// resume.
	bool paused_active;
	bool challenge_matched;
	// Retired but kept without an un-REGISTER, because removing its Contact would also remove the
	// one the active flow uses.
	bool parked;
	// Lets a retired flow go on sending un-REGISTERs after the line has stopped, within the limit
	// of allowance_used.
	bool withdrawn;
	// Copy of the line's counter at this flow's last successful REGISTER; the higher value marks
	// the flow with the more recent Contact listing.
	uint64_t act_seq;
	uint32_t flow_timer;
	// Counts entries as they are read, including the one that causes a rejection, so it can exceed
	// the number stored.
	uint32_t sr_received;
	uint32_t sr_stored;
	char *srv[SERVICE_ROUTES_MAX];
	// Addresses of the Contacts with our contact user that the last 2xx
	// listed (the registrar's bindings for the line), at most LISTED_MAX.
	struct sa listed[LISTED_MAX];
	// A value of LISTED_MAX may mean that further Contacts were left out, so absence from the
	// table then proves nothing.
	uint32_t nlisted;
	// Every Contact the last 2xx listed, whoever's; cut short when one did
	// not fit.
	struct listed_binding bindings[LISTED_MAX];
	uint32_t nbindings;
	bool bindings_cut;
};

// State of one registrar line. It owns a reference to the active flow, one to the pending flow and
// those in the retired list; moving a flow between these places hands the reference over.
struct reg {
	struct le le;
	struct ua *ua;
	struct reg_flow *active;
	struct reg_flow *pending;
	struct list retired;
	struct tmr probe_tmr;
	struct tmr event_tmr;
	struct tmr valid_tmr;
	char event_text[64];
	uint32_t probe_state;
	// Reason for the probe the timer is armed for; cur_reason is the reason for the probe already
	// under way.
	uint32_t sched_reason;
	uint32_t cur_reason;
	// Any value above zero makes the scheduler use its flat retry delay in place of the
	// revalidation date.
	uint32_t failures;
	uint64_t gen;
	uint64_t valid_until;
	uint64_t revalidate_at;
	bool revalidate_derived;
	// A failure is noted here first and added to failures in finish, just before the scheduler
	// reads that counter.
	bool count_failure_on_finish;
	// Set when a probe reached the connection the active flow already uses; finish then has the
	// active client refresh at once.
	bool refresh_in_place;
	bool stopped;
	uint64_t act_seq;
	int32_t id;
	uint32_t regint;
	struct sa paddr;
	uint16_t scode;
	bool cert_refused;          // the last attempt failed on the server's certificate
	uint8_t refused_sha256[32]; // that certificate's SHA-256 digest
	char *server;
	char *ruri;
	char *params;
	char *outbound;
	int af;
	struct list hdrs;
};

namespace {

// Indexed by the numeric probe reason, so the order has to match the REG_PROBE constants. Entry 0
// also serves for values out of range.
const char *kReasonNames[] = {
	"none", "higher-priority-recovery", "dns-revalidation", "manual", "configuration-refresh"};

// Clamps at zero because the ticks are unsigned: a deadline of 5000 seen at 7000 gives 0 rather
// than a huge wrapped value.
uint64_t ms_until(uint64_t deadline, uint64_t now)
{
	return deadline > now ? deadline - now : 0;
}

// Feeds timer jitter. If the random source fails, the low bits of the microsecond clock are good
// enough to spread the timers.
uint32_t draw(void)
{
	uint32_t v = 0;
	if (rand_u32(&v))
		v = static_cast<uint32_t>(tmr_jiffies_usec());
	return v;
}

bool str_empty(const char *s)
{
	return !s || !s[0];
}

// Null and empty strings count as equal; others compare exactly.
bool str_same(const char *a, const char *b)
{
	if (str_empty(a) || str_empty(b))
		return str_empty(a) && str_empty(b);
	return !strcmp(a, b);
}

uint32_t prio(const struct reg *reg)
{
	return account_prio(ua_account(reg->ua));
}

const char *aor(const struct reg *reg)
{
	return account_aor(ua_account(reg->ua));
}

void flow_destructor(void *arg)
{
	auto *f = static_cast<struct reg_flow *>(arg);
	list_unlink(&f->le);
	tmr_cancel(&f->tmr);
	// The handler's argument is this flow, and the client may outlive it because finish can hold a
	// reference of its own. Clearing the handler first keeps the client from calling into freed
	// memory.
	if (f->sipreg)
		(void)sipreg_set_challenge_handler(f->sipreg, nullptr, nullptr);
	mem_deref(f->binding);
	mem_deref(f->sipreg);
	for (char *s : {f->server, f->reason, f->pub_gruu, f->ruri, f->params, f->outbound, f->contact, f->instance})
		mem_deref(s);
	// Slots below sr_stored are the ones that own a string.
	for (uint32_t i = 0; i < f->sr_stored; ++i)
		mem_deref(f->srv[i]);
}

// Releases a flow without an un-REGISTER: the client gives up its binding
// first (or forgets it while a request is still out).
void flow_drop(struct reg_flow *f)
{
	if (!f)
		return;
	// RV_EBUSY means that a request is still out and the client cannot give up its binding yet, so
	// it is told to forget the binding instead.
	if (f->sipreg && sipreg_abandon(f->sipreg) == RV_EBUSY)
		sipreg_forget_binding(f->sipreg);
	mem_deref(f);
}

// The result is borrowed: it carries no extra reference and lasts no longer than the flow or
// client that holds it.
struct sip_route_binding *flow_binding(const struct reg_flow *f)
{
	if (!f)
		return nullptr;
	return f->binding ? f->binding : sipreg_route_binding(f->sipreg);
}

// The record is zeroed before anything can fail, so callers that ignore the result, such as
// active_response, read zeros. The size field has to be filled in before the query.
bool binding_info(const struct sip_route_binding *b, struct sip_route_binding_info *info)
{
	memset(info, 0, sizeof(*info));
	if (!b)
		return false;
	info->size = SIP_ROUTE_BINDING_INFO_SIZE;
	return sip_route_binding_get_info(b, info) == 0;
}

bool flow_info(const struct reg_flow *f, struct sip_route_binding_info *info)
{
	if (!f || !f->sipreg)
		return binding_info(nullptr, info);
	return binding_info(flow_binding(f), info);
}

const struct sa *flow_laddr(const struct reg_flow *f)
{
	// The address the client is bound to takes precedence; the client's general local address
	// serves when there is none.
	if (!f || !f->sipreg)
		return nullptr;
	const struct sa *b = sipreg_bound_laddr(f->sipreg);
	return b ? b : sipreg_laddr(f->sipreg);
}

// Two flows on one connection: same local address and port, and bindings
// naming the same transport and remote address.
bool same_connection(const struct reg_flow *a, const struct reg_flow *b)
{
	const struct sa *la = flow_laddr(a), *lb = flow_laddr(b);
	// An unknown or unset address counts as a different connection, so the callers do not treat
	// two flows as one on missing data.
	if (!la || !lb || !sa_isset(la, SA_ALL) || !sa_isset(lb, SA_ALL) || !sa_cmp(la, lb, SA_ALL))
		return false;
	struct sip_route_binding_info ia, ib;
	if (!flow_info(a, &ia) || !flow_info(b, &ib))
		return false;
	return ia.transport == ib.transport && sa_cmp(&ia.peer, &ib.peer, SA_ALL);
}

// Stricter than reg_isok: the registration must be valid and the connection under it must also be
// usable at this moment.
bool route_usable(const struct reg *reg)
{
	if (!reg_isok(reg) || !reg->active->sipreg)
		return false;
	struct sip_route_binding_info info;
	return flow_info(reg->active, &info) && info.usable_now;
}

// The line of route fields shared by several log lines.
struct route_line {
	const struct reg_flow *flow;
	const struct sip_route_binding_info *info;
};

// Formatter for %H. The argument is a route_line whose pointers have to stay valid just for the
// duration of the log call.
int print_route(struct base_print_target *pt, const void *arg)
{
	const auto *rl = static_cast<const struct route_line *>(arg);
	const struct sip_route_binding_info *info = rl->info;
	const uint64_t now = tmr_jiffies();
	return base_hprintf(pt,
		"priority=%u best=%u target=%s connection=%llu outbound=%s flow_timer=%u service_routes=%u "
		"stored_service_routes=%u revalidate_in=%llums ttl=%s",
		static_cast<unsigned>(info->srv_priority), static_cast<unsigned>(info->best_srv_priority),
		info->target[0] ? info->target : "-", static_cast<unsigned long long>(info->conn_id),
		rl->flow->ob_negotiated ? "negotiated" : "not-negotiated", rl->flow->flow_timer, rl->flow->sr_received,
		rl->flow->sr_stored, static_cast<unsigned long long>(ms_until(info->revalidate_at, now)),
		info->ttl_derived ? "derived" : "fallback");
}

void emit_route(struct reg *reg, const char *text)
{
	(void)bevent_ua_emit(UA_EVENT_REG_ROUTE, reg->ua, "%s", text);
}

void event_tmr_h(void *arg)
{
	auto *reg = static_cast<struct reg *>(arg);
	emit_route(reg, reg->event_text);
}

// The text is copied and sent from a zero-delay timer, after the caller has returned to the event
// loop. A second call before the timer runs replaces the first text, so the later event is the one
// sent.
void set_event(struct reg *reg, const char *text)
{
	str_ncpy(reg->event_text, text, sizeof(reg->event_text));
	tmr_start(&reg->event_tmr, 0, event_tmr_h, reg);
}

// A line with interval 0 reports the fallback events instead of the register events. The fmt
// argument is compared, not used as a format: "%m" prints err, and any other value prints the
// status code and text.
void emit_result(struct reg *reg, bool ok, const char *fmt, uint16_t scode, const char *text, int err)
{
	enum ua_event ev;
	if (reg->regint)
		ev = ok ? UA_EVENT_REGISTER_OK : UA_EVENT_REGISTER_FAIL;
	else
		ev = ok ? UA_EVENT_FALLBACK_OK : UA_EVENT_FALLBACK_FAIL;
	if (!strcmp(fmt, "%m"))
		(void)bevent_ua_emit(ev, reg->ua, "%m", err);
	else
		(void)bevent_ua_emit(ev, reg->ua, "%u %s", static_cast<unsigned>(scode), text ? text : "");
}

void log_refresh_failed(const struct reg *reg)
{
	const struct reg_flow *a = reg->active;
	struct sip_route_binding_info info;
	// A registration can remain valid while its connection is down, so the log shows the two
	// separately.
	const bool usable = a && flow_info(a, &info) && info.usable_now;
	const char *retry = "idle";
	if (a && sipreg_request_pending(a->sipreg))
		retry = "in-flight";
	else if (a && sipreg_retry_scheduled(a->sipreg))
		retry = "scheduled";
	log_info("reg: registration.refresh.failed id=%d authoritative_valid=%s route_usable=%s valid_for=%llums "
		 "native_retry=%s next_retry_in=%llums\n",
		reg->id, reg_isok(reg) ? "yes" : "no", usable ? "yes" : "no",
		static_cast<unsigned long long>(ms_until(reg->valid_until, tmr_jiffies())), retry,
		static_cast<unsigned long long>(a ? sipreg_retry_in_ms(a->sipreg) : 0));
}

void valid_tmr_h(void *arg);
void probe_tmr_h(void *arg);
void retired_tmr_h(void *arg);
void flow_resp_h(int err, const struct sip_msg *msg, void *arg);
void scheduler(struct reg *reg, bool event);

// Called with the granted time after a success. The cast to 64 bits comes before the
// multiplication, since 4294968 seconds in milliseconds no longer fits in 32 bits. A grant of 0
// clears both the deadline and the timer.
void arm_validity(struct reg *reg, uint32_t expires)
{
	if (expires) {
		reg->valid_until = tmr_jiffies() + static_cast<uint64_t>(expires) * 1000;
		tmr_start(&reg->valid_tmr, static_cast<uint64_t>(expires) * 1000, valid_tmr_h, reg);
	} else {
		reg->valid_until = 0;
		tmr_cancel(&reg->valid_tmr);
	}
}

void cancel_scheduled_probe(struct reg *reg)
{
	// A probe in its finishing state keeps its timer; cancelling that would leave the pending flow
	// in place and block later probes.
	if (reg->probe_state != PROBE_SCHEDULED)
		return;
	tmr_cancel(&reg->probe_tmr);
	reg->probe_state = PROBE_IDLE;
	reg->sched_reason = REG_PROBE_NONE;
}

void valid_tmr_h(void *arg)
{
	auto *reg = static_cast<struct reg *>(arg);
	// If the registration still counts as valid there is nothing to report.
	if (reg_isok(reg))
		return;
	cancel_scheduled_probe(reg);
	emit_route(reg, "registration-validity-expired");
}

int print_hdrs(struct base_print_target *pt, const void *arg)
{
	return custom_hdrs_print(pt, static_cast<const struct list *>(arg));
}

// An empty source succeeds with a null result, so an optional string of a flow is either null or
// has text.
int copy_str(char **dst, const char *src)
{
	*dst = nullptr;
	if (str_empty(src))
		return 0;
	return str_dup(dst, src);
}

// Creates the flow and its client but sends nothing. On failure the half-built flow is released
// through its destructor and *fp is left untouched; on success the caller owns the reference.
int flow_alloc(struct reg_flow **fp, struct reg *reg, const char *ruri, const char *params, uint32_t regint,
	const char *outbound, int32_t id, int role)
{
	if (str_empty(ruri))
		return RV_EINVAL;

	auto *f = static_cast<struct reg_flow *>(mem_zalloc(sizeof(struct reg_flow), flow_destructor));
	if (!f)
		return RV_ENOMEM;
	f->reg = reg;
	f->role = role;
	f->id = id;
	f->regint = regint;
	tmr_init(&f->tmr);

	int err = str_dup(&f->ruri, ruri);
	if (!err)
		err = copy_str(&f->params, params);
	if (!err)
		err = copy_str(&f->outbound, outbound);
	if (err) {
		mem_deref(f);
		return err;
	}

	struct account *acc = ua_account(reg->ua);
	const char *routes[1] = {f->outbound};
	// A leading semicolon is skipped before the parameters go to the client: ";a=b" is passed on
	// as "a=b".
	const char *cparams = f->params && f->params[0] == ';' ? f->params + 1 : f->params;
	// The flow itself is the callback argument, which is how flow_resp_h finds its way back to the
	// line. The outbound proxy, if set, is passed as the single route.
	err = sipreg_alloc(&f->sipreg, uag_sip(), ruri, account_aor(acc), account_display_name(acc), account_aor(acc),
		regint, ua_local_cuser(reg->ua), f->outbound ? routes : nullptr, f->outbound ? 1 : 0, id, ua_reg_auth,
		reg->ua->auth, true, flow_resp_h, f, cparams, "Allow: %H\r\n%H", ua_print_allowed, reg->ua, print_hdrs,
		&reg->hdrs);
	if (err) {
		mem_deref(f);
		return err;
	}
	// Zero means the account does not set the value, and the client's own default is left alone.
	if (account_rwait(acc))
		(void)sipreg_set_rwait(f->sipreg, account_rwait(acc));
	if (account_fbregint(acc))
		(void)sipreg_set_fbregint(f->sipreg, account_fbregint(acc));
	if (account_tcpsrcport(acc))
		sipreg_set_srcport(f->sipreg, account_tcpsrcport(acc));

	*fp = f;
	return 0;
}

// The id of a pending flow next to the active one.
int32_t pending_id(const struct reg *reg)
{
	// With line id 1 the first active flow is 1 and its successor 1001; once 1001 is active the
	// next one is 1 again. The two flows therefore differ in id, except on a line with id below 1,
	// where both are 0.
	if (reg->id < 1)
		return 0;
	if (reg->active && reg->active->id == reg->id)
		return reg->id + 1000;
	return reg->id;
}

// Shares the strings by reference. The flow holds its own references, so releasing the old ones
// first cannot free a string about to be taken. The interval moves along with them.
void take_strings(struct reg *reg, const struct reg_flow *f)
{
	mem_deref(reg->ruri);
	mem_deref(reg->params);
	mem_deref(reg->outbound);
	reg->ruri = static_cast<char *>(mem_ref(f->ruri));
	reg->params = static_cast<char *>(mem_ref(f->params));
	reg->outbound = static_cast<char *>(mem_ref(f->outbound));
	reg->regint = f->regint;
}

uint64_t retire_backoff(uint32_t attempts)
{
	// Doubles from 2000 ms at attempt 1 to 16000 ms at attempt 4. Attempt 5 would give 32000 and
	// is cut to 30000, and capping the shift keeps larger counts from overflowing.
	const uint64_t d = 1000ULL << std::min<uint32_t>(attempts, 5);
	return std::min<uint64_t>(d, 30000);
}

uint64_t flow_deadline(const struct reg_flow *f)
{
	// The later of the two wins, as the registrar may hold the binding until then. A result of 0
	// means that no time limit is known.
	return std::max(f->expiry_deadline, f->hold_until);
}

// Takes over the caller's reference through the list, so the caller must have cleared or replaced
// its own pointer to the flow. The work happens in retired_tmr_h on the next loop turn, not inside
// a client callback that may have led here. All retirement flags start afresh, withdrawn included.
void retire(struct reg *reg, struct reg_flow *f, bool unreg)
{
	f->role = ROLE_RETIRED;
	f->unreg_wanted = unreg;
	f->unreg_inflight = false;
	f->done = false;
	f->parked = false;
	f->withdrawn = false;
	f->unreg_attempts = 0;
	f->unreg_failures = 0;
	list_append(&reg->retired, &f->le, f);
	tmr_start(&f->tmr, 0, retired_tmr_h, f);
}

bool allowance_used(const struct reg_flow *f, uint64_t now)
{
	// Without a deadline the limit is five attempts. With one, the flow may go on until that time
	// or until five counted failures, whichever comes first.
	const uint64_t t = flow_deadline(f);
	if (!t)
		return f->unreg_attempts > 4;
	return f->unreg_failures > 4 || now >= t;
}

// Whether a retired flow should be parked rather than un-REGISTERed: it
// shares its connection (and so its Contact) with the active flow.
bool should_park(const struct reg *reg, const struct reg_flow *f)
{
	const struct reg_flow *a = reg->active;
	if (!a || a == f || reg->stopped || !a->registered || !same_connection(a, f))
		return false;
	// With outbound in use on both sides and different flow ids, the registrar keeps two bindings
	// even over one connection, so removing the old one leaves the new one intact.
	if (a->ob_negotiated && f->ob_negotiated && a->id != f->id)
		return false;
	// The Contact count is taken from the flow that registered last, since its listing is the more
	// recent. Two or more listings rule out parking.
	const struct reg_flow *newer = f->act_seq > a->act_seq ? f : a;
	return sipreg_contact_listings(newer->sipreg) < 2;
}

// Whether the registrar already let the active flow's binding take this
// retired flow's place: both carry the same instance under the same flow id
// and the active flow's last 2xx, which lists the line's bindings, leaves
// this flow's Contact out. An un-REGISTER would then remove the active
// binding at a registrar that binds by instance.
bool replaced_at_registrar(const struct reg *reg, const struct reg_flow *f)
{
	const struct reg_flow *a = reg->active;
	if (!a || a == f || reg->stopped || f->withdrawn || !a->registered || a->id != f->id)
		return false;
	// The instance must have been seen on both sides; without it nothing shows that one binding
	// took the other's place.
	if (!a->instance || !f->instance || str_casecmp(a->instance, f->instance))
		return false;
	const struct sa *la = sipreg_laddr(f->sipreg);
	// An empty list proves nothing, and a full one may have left this flow's Contact out, so in
	// both cases the flow goes on to a normal un-REGISTER.
	if (!la || !sa_isset(la, SA_ALL) || !a->nlisted || a->nlisted >= LISTED_MAX)
		return false;
	for (uint32_t i = 0; i < a->nlisted; ++i)
		if (sa_cmp(&a->listed[i], la, SA_ALL))
			return false;
	return true;
}

// Single step of the retirement state machine, run again on each timer turn until the flow is
// released. The checks go from final states to a new un-REGISTER, and each branch either re-arms
// the timer, frees the flow, or leaves the next step to a response or to an unregister call.
void retired_tmr_h(void *arg)
{
	auto *f = static_cast<struct reg_flow *>(arg);
	struct reg *reg = f->reg;
	const uint64_t now = tmr_jiffies();
	const uint64_t t = flow_deadline(f);

	if (f->parked) {
		// A parked flow without a deadline, or on a stopped line, has nothing to wait for here;
		// reg_unregister, reg_stop or reg_abandon_withdrawal takes it further.
		if (!t || reg->stopped)
			return;
		if (now < t) {
			tmr_start(&f->tmr, t - now, retired_tmr_h, f);
			return;
		}
		f->parked = false;
		f->done = true;
		log_info("reg: registration.flow.retired id=%d flow_id=%d unregister=remote-expired attempts=%u "
			 "reason=parked\n",
			reg->id, f->id, f->unreg_attempts);
	} else if (f->unreg_wanted && t && now >= t && !f->done) {
		// The binding has run out at the registrar by itself, so an un-REGISTER would remove
		// nothing.
		f->done = true;
		log_info("reg: registration.flow.retired id=%d flow_id=%d unregister=remote-expired attempts=%u\n",
			reg->id, f->id, f->unreg_attempts);
	}

	// On a stopped line a flow is released even if its un-REGISTER is unfinished, unless it was
	// withdrawn and still has allowance left.
	if (f->done || (reg->stopped && (!f->withdrawn || allowance_used(f, now)))) {
		// The client cannot let go while a request is out, so the release is tried again every 100
		// ms.
		if (f->sipreg && sipreg_abandon(f->sipreg) == RV_EBUSY) {
			tmr_start(&f->tmr, 100, retired_tmr_h, f);
			return;
		}
		mem_deref(f);
		return;
	}

	// An earlier request has to end before an un-REGISTER can follow it.
	if (sipreg_request_pending(f->sipreg)) {
		tmr_start(&f->tmr, 100, retired_tmr_h, f);
		return;
	}

	// A flow that never registered needs no un-REGISTER. It is kept for one more second and then
	// released by the branch above.
	if (!f->unreg_wanted) {
		f->done = true;
		tmr_start(&f->tmr, 1000, retired_tmr_h, f);
		return;
	}

	if (replaced_at_registrar(reg, f)) {
		f->unreg_wanted = false;
		f->done = true;
		log_info("reg: registration.flow.retired id=%d flow_id=%d unregister=replaced attempts=%u\n", reg->id,
			f->id, f->unreg_attempts);
		tmr_start(&f->tmr, 1000, retired_tmr_h, f);
		return;
	}

	if (should_park(reg, f)) {
		f->unreg_wanted = false;
		// The paused client must not refresh the shared Contact while the active flow looks after
		// it. The flow stays in the list so that the Contact can still be removed when the line
		// unregisters.
		f->parked = true;
		(void)sipreg_maintenance_pause(f->sipreg);
		log_info("reg: registration.flow.parked id=%d flow_id=%d reason=shared-contact\n", reg->id, f->id);
		// With t at 0 no timer is set, and the flow waits until the line is unregistered, stopped
		// or abandoned.
		if (t > now)
			tmr_start(&f->tmr, t - now, retired_tmr_h, f);
		return;
	}

	// Set before the call so that the answer, which comes back through flow_resp_h, is recognised
	// in retired_response.
	f->unreg_inflight = true;
	++f->unreg_attempts;
	sipreg_unregister(f->sipreg);
	// The request is on its way; from here the response handler arms the next timer.
	if (sipreg_request_pending(f->sipreg))
		return;

	// Nothing was sent. The wait is the back-off, cut to the time left: after attempt 3 it is 8000
	// ms, but 5000 ms if the binding runs out by then.
	f->unreg_inflight = false;
	uint64_t delay = retire_backoff(f->unreg_attempts);
	if (t > now && t - now < delay)
		delay = t - now;
	log_info("reg: registration.flow.retire-retry id=%d flow_id=%d attempt=%u error=send in=%llums\n", reg->id,
		f->id, f->unreg_attempts, static_cast<unsigned long long>(delay));
	tmr_start(&f->tmr, delay, retired_tmr_h, f);
}

void retired_response(struct reg_flow *f, int err, const struct sip_msg *msg)
{
	struct reg *reg = f->reg;
	// This answers an earlier REGISTER, not an un-REGISTER. It wakes the timer handler, which can
	// go on now that the request is over.
	if (!f->unreg_inflight) {
		tmr_start(&f->tmr, 0, retired_tmr_h, f);
		return;
	}
	f->unreg_inflight = false;
	if (msg && !err && msg->scode >= 200 && msg->scode < 300) {
		f->done = true;
		log_info("reg: registration.flow.retired id=%d flow_id=%d unregister=confirmed attempts=%u\n", reg->id,
			f->id, f->unreg_attempts);
		tmr_start(&f->tmr, 1000, retired_tmr_h, f);
		return;
	}
	// These errors come without a response, so no registrar refused anything, and they are not
	// charged to the failure limit.
	const bool transient = !msg && (err == RV_ENOENT || err == RV_EBUSY || err == RV_EAGAIN);
	if (f->withdrawn && !transient)
		++f->unreg_failures;
	const uint64_t now = tmr_jiffies();
	const uint64_t t = flow_deadline(f);
	// Any other outcome, a rejection included, is retried after the back-off, cut to the time the
	// binding has left.
	uint64_t delay = retire_backoff(f->unreg_attempts);
	if (t > now && t - now < delay)
		delay = t - now;
	log_info("reg: registration.flow.retire-retry id=%d flow_id=%d attempt=%u status=%u error=%d in=%llums\n",
		reg->id, f->id, f->unreg_attempts, static_cast<unsigned>(msg ? msg->scode : 0), err,
		static_cast<unsigned long long>(delay));
	tmr_start(&f->tmr, delay, retired_tmr_h, f);
}

// Service-Route: every entry a sip or sips URI without headers, at most 8;
// a set with any bad entry is dropped whole.
struct sr_walk {
	// State of one pass over the Service-Route headers. A non-null reason means the set is void,
	// and it also stops the pass.
	struct reg_flow *f;
	const char *reason;
};

int print_sr_param(const struct pl *name, const struct pl *val, void *arg)
{
	auto *pt = static_cast<struct base_print_target *>(arg);
	// The lr parameter is left out of the stored route; the others are written back as they came,
	// so ";transport=tcp;lr" is stored as ";transport=tcp".
	if (!pl_strcasecmp(name, "lr"))
		return 0;
	if (pl_isset(val) && val->l)
		return base_hprintf(pt, ";%r=%r", name, val);
	return base_hprintf(pt, ";%r", name);
}

// Rebuilds the URI from its parsed parts, so the stored text has neither display name nor angle
// brackets. An IPv6 host gets its square brackets back here.
int print_sr_uri(struct base_print_target *pt, const void *arg)
{
	const auto *uri = static_cast<const struct uri *>(arg);
	int err = base_hprintf(pt, "%r:", &uri->scheme);
	if (!err && pl_isset(&uri->user) && uri->user.l)
		err = base_hprintf(pt, "%r@", &uri->user);
	if (!err)
		err = base_hprintf(pt, uri->af == RV_AF_INET6 ? "[%r]" : "%r", &uri->host);
	if (!err && uri->port)
		err = base_hprintf(pt, ":%u", static_cast<unsigned>(uri->port));
	if (!err && pl_isset(&uri->params))
		err = uri_params_apply(&uri->params, print_sr_param, pt);
	return err;
}

int print_sr_entry(struct base_print_target *pt, const void *arg)
{
	return print_sr_uri(pt, arg);
}

// Checks and stores one entry. False stops the walk and sets a reason, upon which
// parse_service_routes discards the entries stored before it as well.
bool sr_element(struct sr_walk *w, struct pl el)
{
	(void)pl_trim(&el);
	struct reg_flow *f = w->f;
	// Counted before any check, so the ninth entry makes the count 9 and trips the limit below,
	// and the log shows how many were read.
	++f->sr_received;
	// An empty entry, as left by a doubled or trailing comma, voids the set.
	if (!el.l) {
		w->reason = "set-invalid";
		return false;
	}
	if (f->sr_received > SERVICE_ROUTES_MAX) {
		w->reason = "limit";
		return false;
	}
	struct sip_addr addr;
	if (sip_addr_decode(&addr, &el)) {
		log_warning("reg: registration.service-route.rejected reason=%s\n", "invalid-uri");
		w->reason = "set-invalid";
		return false;
	}
	const struct uri *uri = &addr.uri;
	if ((pl_strcasecmp(&uri->scheme, "sip") && pl_strcasecmp(&uri->scheme, "sips")) ||
		(pl_isset(&uri->headers) && uri->headers.l)) {
		log_warning("reg: registration.service-route.rejected reason=%s\n", "unsupported-semantics");
		w->reason = "set-invalid";
		return false;
	}
	char *s = nullptr;
	if (base_sdprintf(&s, "%H", print_sr_entry, uri)) {
		w->reason = "set-invalid";
		return false;
	}
	// The flow takes ownership of the string. The index stays in range because the limit check
	// above lets at most eight entries get this far.
	f->srv[f->sr_stored++] = s;
	return true;
}

// Splits one header value at commas outside quotes and angle brackets.
bool sr_value(struct sr_walk *w, const struct pl *val)
{
	// In "A, B" <sip:a>,<sip:b> the comma inside the quotes is text and the one after the first
	// closing bracket separates, giving two entries. Inside quotes a backslash shields the next
	// character, so an escaped quote does not end the string.
	bool quoted = false, escaped = false;
	int angle = 0;
	const char *start = val->p;
	for (size_t i = 0; i < val->l; ++i) {
		const char c = val->p[i];
		if (quoted) {
			if (escaped)
				escaped = false;
			else if (c == '\\')
				escaped = true;
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"')
			quoted = true;
		else if (c == '<')
			++angle;
		else if (c == '>')
			angle = angle ? angle - 1 : 0;
		else if (c == ',' && !angle) {
			if (!sr_element(w, pl{start, static_cast<size_t>(val->p + i - start)}))
				return false;
			start = val->p + i + 1;
		}
	}
	// An unclosed quote or bracket means that the boundaries found so far cannot be relied on.
	if (quoted || angle) {
		w->reason = "set-invalid";
		return false;
	}
	// The text after the last separator is an entry too; for a value without commas this is the
	// whole value.
	return sr_element(w, pl{start, static_cast<size_t>(val->p + val->l - start)});
}

bool sr_hdr_h(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	auto *w = static_cast<struct sr_walk *>(arg);
	// The walk stops on true, hence the inversion: a good value returns false so that the next
	// header is read as well.
	return !sr_value(w, &hdr->val);
}

// Replaces the routes with those of the newest 2xx. The old ones go first, so a response without
// the header leaves the flow with none, and that does not count as a rejection.
void parse_service_routes(struct reg_flow *f, const struct sip_msg *msg)
{
	for (uint32_t i = 0; i < f->sr_stored; ++i)
		f->srv[i] = static_cast<char *>(mem_deref(f->srv[i]));
	f->sr_stored = 0;
	f->sr_received = 0;
	f->sr_rejected = false;

	struct sr_walk w = {f, nullptr};
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_SERVICE_ROUTE, sr_hdr_h, &w);
	if (!w.reason)
		return;
	// A partial route set would send requests along a different path from the one the registrar
	// asked for, so the valid entries are dropped with the bad one.
	for (uint32_t i = 0; i < f->sr_stored; ++i)
		f->srv[i] = static_cast<char *>(mem_deref(f->srv[i]));
	f->sr_stored = 0;
	f->sr_rejected = true;
	log_warning("reg: registration.service-route.rejected reason=%s received=%u stored=0\n",
		f->sr_received > SERVICE_ROUTES_MAX ? "limit" : "set-invalid", f->sr_received);
}

const struct pl kOb = PL("ob");

// Returning true ends the walk at the first Path whose URI carries the parameter; an entry that
// cannot be decoded is passed over.
bool path_ob_h(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
	struct sip_addr addr;
	if (sip_addr_decode(&addr, &hdr->val))
		return false;
	struct pl v;
	return !uri_param_get(&addr.uri.params, &kOb, &v);
}

// Carried across the Contacts of one response. The two flags make the first suitable Contact win.
struct contact_walk {
	struct reg_flow *f;
	const char *cuser;
	bool have_contact;
	bool have_gruu;
};

// Runs once per Contact and does four independent things: takes the public GRUU, records the
// binding, records the line's own addresses, and finds the Contact that belongs to this flow.
bool contact_h(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	auto *w = static_cast<struct contact_walk *>(arg);
	struct reg_flow *f = w->f;
	struct sip_addr c;
	if (sip_addr_decode(&c, &hdr->val))
		return false;

	// The first Contact with our user settles the matter even if it has no pub-gruu, in which case
	// the value from an earlier response is kept.
	if (!w->have_gruu && !pl_strcasecmp(&c.uri.user, w->cuser)) {
		w->have_gruu = true;
		struct pl gruu;
		if (fmt_param_get(&c.params, "pub-gruu", &gruu) && gruu.l) {
			// Strips one pair of surrounding quotes; the length check keeps a lone quote character
			// from passing as a pair.
			if (gruu.l >= 2 && gruu.p[0] == '"' && gruu.p[gruu.l - 1] == '"')
				gruu = pl{gruu.p + 1, gruu.l - 2};
			mem_deref(f->pub_gruu);
			f->pub_gruu = nullptr;
			(void)pl_strdup(&f->pub_gruu, &gruu);
		}
	}

	// The user must fit with its terminator, so 63 characters at most, and sa_set must accept the
	// host as an address. Anything else marks the table as cut, and reg_lists_binding then
	// declines to answer.
	if (f->nbindings < LISTED_MAX && c.uri.user.l < sizeof(f->bindings[0].user) &&
		!sa_set(&f->bindings[f->nbindings].addr, &c.uri.host, c.uri.port)) {
		(void)pl_strcpy(&c.uri.user, f->bindings[f->nbindings].user, sizeof(f->bindings[0].user));
		++f->nbindings;
	} else {
		f->bindings_cut = true;
	}

	if (!pl_strcmp(&c.uri.user, w->cuser) && f->nlisted < LISTED_MAX &&
		!sa_set(&f->listed[f->nlisted], &c.uri.host, c.uri.port))
		++f->nlisted;

	if (!w->have_contact && !pl_strcmp(&c.uri.user, w->cuser)) {
		bool match;
		// With a flow id the Contact is recognised by its reg-id, since several flows may list the
		// same user. Without one, its address has to equal the client's local address.
		if (f->id) {
			struct pl rid;
			match = fmt_param_get(&c.params, "reg-id", &rid) &&
				pl_u32(&rid) == static_cast<uint32_t>(f->id);
		} else {
			const struct sa *la = sipreg_laddr(f->sipreg);
			struct sa ca;
			match = la && !sa_set(&ca, &c.uri.host, c.uri.port) && sa_cmp(&ca, la, SA_ALL);
		}
		if (match) {
			w->have_contact = true;
			mem_deref(f->contact);
			f->contact = nullptr;
			(void)pl_strdup(&f->contact, &c.auri);
			// Cleared even if the new Contact names no instance, so that a stale one cannot make
			// two flows look alike in replaced_at_registrar or same_owner.
			mem_deref(f->instance);
			f->instance = nullptr;
			struct pl inst;
			if (fmt_param_get(&c.params, "+sip.instance", &inst) && inst.l)
				(void)pl_strdup(&f->instance, &inst);
		}
	}
	return false; // every Contact is listed
}

// The old value goes in any case, so a header missing from the newest response leaves null rather
// than outdated text.
void keep_str(char **dst, const struct pl *pl)
{
	*dst = static_cast<char *>(mem_deref(*dst));
	if (pl && pl_isset(pl))
		(void)pl_strdup(dst, pl);
}

// Applies a response to the line's current flow. A failed refresh reports the failure but leaves
// the validity deadline alone: the binding granted earlier counts until it runs out or the client
// itself no longer reports it registered.
void active_response(struct reg *reg, struct reg_flow *f, int err, const struct sip_msg *msg)
{
	// An attempt stopped by a held route (EAGAIN, or EBUSY while another
	// request probes it) met no server: the last certificate refused stands.
	uint8_t sha256[32];
	const bool refused = (err || !msg) && sip_resp_refused_certificate(uag_sip(), sha256);
	const bool held = !msg && (err == RV_EAGAIN || err == RV_EBUSY);
	if (refused || !held) {
		reg->cert_refused = refused;
		if (refused)
			std::memcpy(reg->refused_sha256, sha256, sizeof(sha256));
	}
	if (err || !msg) {
		if (reg->regint)
			log_info("reg: %s (prio %u): Register: %m\n", aor(reg), prio(reg), err);
		set_event(reg, "active-refresh-failed");
		log_refresh_failed(reg);
		emit_result(reg, false, "%m", 0, nullptr, err);
		return;
	}

	mem_deref(reg->server);
	reg->server = static_cast<char *>(mem_ref(f->server));
	// Provisional answers update the server name and nothing else.
	if (msg->scode < 200)
		return;
	if (msg->scode >= 300) {
		log_info("reg: %s (prio %u): %u %r (%s)\n", aor(reg), prio(reg), static_cast<unsigned>(msg->scode),
			&msg->reason, reg->server ? reg->server : "");
		set_event(reg, "active-refresh-failed");
		log_refresh_failed(reg);
		char reason[128];
		(void)pl_strcpy(&msg->reason, reason, sizeof(reason));
		emit_result(reg, false, "%u %r", msg->scode, reason, 0);
		return;
	}
	// A 2xx that grants no time to the binding asked for registers nothing:
	// the client retries after its back-off, and the line is not registered.
	if (reg->regint && !reg->stopped && !sipreg_proxy_expires(f->sipreg)) {
		log_info("reg: %s (prio %u): Register: %m\n", aor(reg), prio(reg), RV_EPROTO);
		set_event(reg, "active-refresh-failed");
		log_refresh_failed(reg);
		emit_result(reg, false, "%m", 0, nullptr, RV_EPROTO);
		return;
	}

	reg->paddr = f->paddr;
	reg->af = f->af;
	// Logged when the status differs from the last one, so that routine refreshes with the same
	// result stay quiet.
	if (msg->scode != reg->scode && reg->regint)
		log_info("%H: (prio %u) {%d/%s/%s} %u %r (%s) [%u binding%s]\n", ua_printf, reg->ua, prio(reg), reg->id,
			sip_transp_name(msg->tp),
			f->af == RV_AF_INET    ? "v4"
			: f->af == RV_AF_INET6 ? "v6"
					       : "v?",
			static_cast<unsigned>(msg->scode), &msg->reason, reg->server ? reg->server : "",
			sip_msg_hdr_count(msg, SIP_HDR_CONTACT),
			sip_msg_hdr_count(msg, SIP_HDR_CONTACT) == 1 ? "" : "s");
	reg->scode = msg->scode;
	++reg->gen;
	// After the line's own un-REGISTER the grant is 0, and this clears the deadline.
	arm_validity(reg, sipreg_proxy_expires(f->sipreg));
	if (f->pub_gruu) {
		const struct pl g = {f->pub_gruu, strlen(f->pub_gruu)};
		(void)ua_pub_gruu_set(reg->ua, &g);
	}
	struct sip_route_binding_info info;
	(void)flow_info(f, &info);
	const struct route_line rl = {f, &info};
	log_info("reg: registration.flow.activated id=%d generation=%llu %H\n", reg->id,
		static_cast<unsigned long long>(reg->gen), print_route, &rl);
	// May arm a probe now that the route data is fresh; false keeps it from emitting an event of
	// its own.
	scheduler(reg, false);

	// The answer to the line's own un-REGISTER is no registration success.
	if (reg->stopped && !sipreg_proxy_expires(f->sipreg))
		return;
	char reason[128];
	(void)pl_strcpy(&msg->reason, reason, sizeof(reason));
	emit_result(reg, true, "%u %r", msg->scode, reason, 0);
}

// Goes through the timer so that the pending flow is not retired from within its own client's
// response callback. Until finish has run, reg->pending stays set and blocks new probes.
void finish_probe(struct reg *reg)
{
	reg->probe_state = PROBE_FINISHING;
	tmr_start(&reg->probe_tmr, 0, probe_tmr_h, reg);
}

void probe_failed(struct reg *reg)
{
	// A failed probe that was asked for by hand must not put the automatic schedule into its retry
	// mode.
	if (reg->cur_reason != REG_PROBE_MANUAL)
		reg->count_failure_on_finish = true;
	finish_probe(reg);
}

// Ends a probe that reached a server but offers no reason to move. The active flow stays, and the
// pending one is retired by finish.
void not_promoted(struct reg *reg, const struct sip_route_binding_info *pinfo, uint32_t pa, uint32_t ba, uint32_t pp)
{
	const uint32_t reason = reg->cur_reason;
	// The probe looked the route up afresh, so its revalidation date replaces the older one even
	// though the route is not used.
	if (pinfo && pinfo->revalidate_at) {
		reg->revalidate_at = pinfo->revalidate_at;
		reg->revalidate_derived = pinfo->ttl_derived;
	}
	// Revalidation has shown that the active route has the best known priority, so earlier
	// failures no longer matter.
	if (reason == REG_PROBE_DNS_REVALIDATION && pa <= ba)
		reg->failures = 0;
	log_info("reg: route.probe.completed id=%d promoted=no reason=%s active_priority=%u candidate_priority=%u "
		 "target=%s\n",
		reg->id, reg_probe_reason_name(reason), pa, pp, pinfo && pinfo->target[0] ? pinfo->target : "-");
	// A probe sent for a better route that came back without one counts as a failure.
	reg->count_failure_on_finish = reason == REG_PROBE_HIGHER_PRIORITY;
	finish_probe(reg);
	if (reason == REG_PROBE_MANUAL)
		emit_route(reg, "manual-route-validated");
	else if (reason == REG_PROBE_DNS_REVALIDATION)
		emit_route(reg, "route-revalidated");
	else
		emit_route(reg, "primary-unavailable");
}

// Whether both flows own the same binding at the registrar, judged by the strongest evidence at
// hand: flow id and instance, then the Contact text, then local address and transport. When it
// cannot tell, the answer is yes, which makes promote prefer the new flow.
bool same_owner(const struct reg_flow *a, const struct reg_flow *p)
{
	// With outbound the flow id separates bindings, so an active flow 1 and a pending flow 1001
	// are different owners.
	if (a->ob_negotiated && p->ob_negotiated && a->id > 0 && p->id > 0 && a->instance && p->instance)
		return a->id == p->id && !strcmp(a->instance, p->instance);
	if (a->contact && p->contact)
		return !strcmp(a->contact, p->contact);
	const struct sa *la = flow_laddr(a), *lp = flow_laddr(p);
	if (!la || !lp || !sa_isset(la, SA_ALL) || !sa_isset(lp, SA_ALL))
		return true;
	if (!sa_cmp(la, lp, SA_ALL))
		return false;
	struct sip_route_binding_info ia, ip;
	if (!flow_info(a, &ia) || !flow_info(p, &ip))
		return true;
	return ia.transport == ip.transport;
}

// Decides whether a successful pending flow replaces the active one, and carries out the change. A
// flow that cannot be used fails the probe, and one that brings no gain ends in not_promoted.
void promote(struct reg *reg, struct reg_flow *f)
{
	// A late success of a flow that is no longer pending must not displace anything.
	if (f != reg->pending)
		return;
	const uint32_t reason = reg->cur_reason;

	struct sip_route_binding_info pinfo;
	if (!flow_info(f, &pinfo)) {
		log_info("reg: route.probe.completed id=%d outcome=missing-route-binding\n", reg->id);
		probe_failed(reg);
		emit_route(reg, "pending-route-missing");
		return;
	}
	const struct route_line rl = {f, &pinfo};
	log_info("reg: registration.flow.pending id=%d status=%u %H\n", reg->id, static_cast<unsigned>(f->scode),
		print_route, &rl);

	if (!f->sipreg || !flow_binding(f) || !pinfo.usable_now) {
		log_info("reg: route.promotion.deferred id=%d reason=pending-route-unusable\n", reg->id);
		probe_failed(reg);
		emit_route(reg, "pending-route-unusable");
		return;
	}

	struct reg_flow *old = reg->active;
	struct sip_route_binding_info ainfo;
	const bool have_ainfo = old && flow_info(old, &ainfo);
	const bool old_usable = route_usable(reg);
	const uint32_t pa = have_ainfo ? ainfo.srv_priority : 0;
	const uint32_t ba = have_ainfo ? ainfo.best_srv_priority : 0;
	const uint32_t pp = pinfo.srv_priority;
	const bool owner = old ? same_owner(old, f) : false;

	// A lower number is the better priority: active 10 against candidate 20 stays, active 20
	// against candidate 10 moves. Two cases move regardless: a configuration refresh, whose new
	// settings must take effect, and a shared owner, where the new registration has already taken
	// over the old binding.
	if (old_usable && pa <= pp && reason != REG_PROBE_CONFIG_REFRESH && !owner) {
		not_promoted(reg, &pinfo, pa, ba, pp);
		return;
	}

	// Promotion.
	reg->pending = nullptr;
	reg->active = f;
	f->role = ROLE_ACTIVE;
	f->paused_active = false;
	// The line adopts the settings of the flow, which after a configuration refresh differ from
	// the old ones.
	take_strings(reg, f);
	if (pinfo.revalidate_at) {
		reg->revalidate_at = pinfo.revalidate_at;
		reg->revalidate_derived = pinfo.ttl_derived;
	}
	mem_deref(reg->server);
	reg->server = static_cast<char *>(mem_ref(f->server));
	reg->scode = f->scode ? f->scode : 200;
	reg->paddr = f->paddr;
	reg->af = f->af;
	++reg->gen;
	if (f->pub_gruu) {
		const struct pl g = {f->pub_gruu, strlen(f->pub_gruu)};
		(void)ua_pub_gruu_set(reg->ua, &g);
	}
	arm_validity(reg, sipreg_proxy_expires(f->sipreg));
	// The probe ends here instead of in finish, so its state, reasons and failure mark are all
	// cleared at this point.
	tmr_cancel(&reg->probe_tmr);
	reg->probe_state = PROBE_IDLE;
	reg->sched_reason = REG_PROBE_NONE;
	reg->cur_reason = REG_PROBE_NONE;
	reg->failures = 0;
	reg->count_failure_on_finish = false;
	log_info("reg: route.promotion.completed id=%d previous_priority=%u %H\n", reg->id, old_usable ? pa : 0,
		print_route, &rl);
	// The old flow is un-REGISTERed if it ever registered. By now the active pointer names the new
	// flow, which retired_tmr_h compares with when it decides whether to park.
	if (old)
		retire(reg, old, old->registered);
	scheduler(reg, false);

	// The line was registered all along and the priority did not improve, so this is reported as a
	// route event and not as a fresh registration success.
	if (old_usable && !(pp < pa) && reason != REG_PROBE_HIGHER_PRIORITY && reason != REG_PROBE_CONFIG_REFRESH &&
		(reason == REG_PROBE_DNS_REVALIDATION || reason == REG_PROBE_MANUAL)) {
		emit_route(reg, reason == REG_PROBE_DNS_REVALIDATION ? "route-revalidated-owner-committed"
								     : "manual-route-validated-owner-committed");
		return;
	}
	emit_result(reg, true, "%u %s", reg->scode, f->reason ? f->reason : "OK", 0);
}

void same_flow_ending(struct reg *reg, struct reg_flow *f)
{
	// The probe was stopped on the connection the active flow already has, so the active priority
	// is passed for both sides, and the active flow is marked for a refresh in place.
	struct sip_route_binding_info ainfo, pinfo;
	if (flow_info(reg->active, &ainfo) && flow_info(f, &pinfo)) {
		log_info("reg: route.probe.stopped id=%d reason=%s outcome=same-flow connection=%llu\n", reg->id,
			reg_probe_reason_name(reg->cur_reason), static_cast<unsigned long long>(ainfo.conn_id));
		reg->refresh_in_place = true;
		not_promoted(reg, &pinfo, ainfo.srv_priority, ainfo.best_srv_priority, ainfo.srv_priority);
		return;
	}
	probe_failed(reg);
}

void pending_response(struct reg *reg, struct reg_flow *f, int err, const struct sip_msg *msg)
{
	const bool ok = !err && msg && msg->scode >= 200 && msg->scode < 300;
	// A 2xx that grants the probe's binding no time registers nothing:
	// promoting it would trade the working binding for none. The probe
	// fails instead; its binding, already expired, is not un-REGISTERed.
	if (ok && f == reg->pending && f->regint && !reg->stopped && !f->unreg_inflight &&
		!sipreg_proxy_expires(f->sipreg)) {
		log_info("reg: route.probe.completed id=%d outcome=error error=%m\n", reg->id, RV_EPROTO);
		probe_failed(reg);
		emit_route(reg, "probe-failed");
		return;
	}
	if (ok) {
		// Safe for a retired or replaced flow too, because promote checks that this is the pending
		// one.
		promote(reg, f);
		return;
	}
	if (f != reg->pending)
		return;
	// Both parts are needed: the cancel error alone could have another cause, while the flag shows
	// that challenge_h stopped the request.
	if (err == RV_ECANCELED && f->challenge_matched) {
		same_flow_ending(reg, f);
		return;
	}
	if (msg && !err)
		log_info("reg: route.probe.completed id=%d outcome=sip-failure status=%u\n", reg->id,
			static_cast<unsigned>(msg->scode));
	else
		log_info("reg: route.probe.completed id=%d outcome=error error=%m\n", reg->id, err);
	probe_failed(reg);
	emit_route(reg, "probe-failed");
}

// Entry point for the responses of all flows. It first records on the flow what the response says,
// and then calls the handler for the role; those handlers read the deadline, binding, Contacts and
// address stored here, so the recording has to come first.
void flow_resp_h(int err, const struct sip_msg *msg, void *arg)
{
	auto *f = static_cast<struct reg_flow *>(arg);
	struct reg *reg = f->reg;
	const uint64_t now = tmr_jiffies();
	const bool ok = !err && msg && msg->scode >= 200 && msg->scode < 300;

	f->scode = msg ? msg->scode : 0;
	if (ok) {
		f->paddr = msg->src;
		f->af = sa_af(&msg->dst);
		f->registered = true;
		// The 2xx to an un-REGISTER must not make a retired flow look like the latest one to
		// register.
		if (!f->unreg_inflight)
			f->act_seq = ++reg->act_seq;
	}
	if (msg) {
		const struct sip_hdr *srv = sip_msg_hdr(msg, SIP_HDR_SERVER);
		keep_str(&f->server, srv ? &srv->val : nullptr);
		keep_str(&f->reason, &msg->reason);
	}

	const uint32_t expires = sipreg_proxy_expires(f->sipreg);
	if (ok) {
		f->expiry_deadline = now + static_cast<uint64_t>(expires) * 1000;
		// The binding has been removed, so there is no expiry left to wait for.
		if (!expires && f->unreg_inflight)
			f->expiry_deadline = 0;
		// Holding a reference keeps the route of this success available even if the client moves
		// on to another binding.
		mem_deref(f->binding);
		f->binding = static_cast<struct sip_route_binding *>(mem_ref(sipreg_route_binding(f->sipreg)));
		f->ob_required = sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "outbound");
		f->path = sip_msg_hdr(msg, SIP_HDR_PATH) != nullptr;
		f->path_ob = sip_msg_hdr_apply(msg, true, SIP_HDR_PATH, path_ob_h, nullptr) != nullptr;
		// Needs a flow id and the registrar's Require: outbound. If a Path is present, one of its
		// entries must also carry the ob parameter, or a proxy on the way has not taken part.
		f->ob_negotiated = f->id > 0 && f->ob_required && (!f->path || f->path_ob);
		const struct sip_hdr *ft = sip_msg_hdr(msg, SIP_HDR_FLOW_TIMER);
		f->flow_timer = ft ? pl_u32(&ft->val) : 0;
		parse_service_routes(f, msg);
		struct contact_walk w = {f, ua_local_cuser(reg->ua), false, false};
		// The tables describe one response, so they are emptied even if the line has no contact
		// user and no Contact is read.
		f->nlisted = 0;
		f->nbindings = 0;
		f->bindings_cut = false;
		if (w.cuser)
			(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contact_h, &w);
	}

	// Remembered before the update so that the check below can see whether a new request went out
	// before the error.
	const uint64_t prev_gen = f->req_gen;
	f->req_gen = std::max(f->req_gen, sipreg_request_generation(f->sipreg));

	// After a 408, a 5xx or higher status, or an error following a sent request, the registrar may
	// have stored the binding all the same. It is assumed to last for the longer of the requested
	// and granted times from now: 600 seconds asked for means a hold of 600 seconds. Answers to a
	// retired flow's un-REGISTER leave the hold as it is.
	if (!(f->role == ROLE_RETIRED && f->unreg_inflight)) {
		if (ok && expires)
			f->hold_until = 0;
		else if ((msg && !err && (msg->scode == 408 || msg->scode >= 500)) ||
			 (err && !msg && f->req_gen > prev_gen)) {
			const uint64_t hold = now + static_cast<uint64_t>(std::max(f->regint, expires)) * 1000;
			f->hold_until = std::max(f->hold_until, hold);
		}
	}

	switch (f->role) {
	case ROLE_RETIRED:
		retired_response(f, err, msg);
		break;
	case ROLE_ACTIVE:
		if (f == reg->active)
			active_response(reg, f, err, msg);
		break;
	case ROLE_PENDING:
		pending_response(reg, f, err, msg);
		break;
	default:
		break;
	}
}

// Called when a probe's request is challenged. True stops the probe if it runs over the active
// flow's own connection, since registering again there shows nothing new. A configuration refresh
// is let through because its settings may differ even on the same connection.
bool challenge_h(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	auto *f = static_cast<struct reg_flow *>(arg);
	struct reg *reg = f->reg;
	if (f != reg->pending || reg->cur_reason == REG_PROBE_CONFIG_REFRESH || reg->stopped || !route_usable(reg) ||
		!same_connection(reg->active, f))
		return false;
	f->challenge_matched = true;
	return true;
}

uint64_t jitter_delay(void)
{
	// Gives 30 to 35 seconds in whole-second steps.
	return 30000 + static_cast<uint64_t>(draw() % 6) * 1000;
}

// Revalidation delay: the time left before revalidate-at plus a jitter.
bool revalidation_delay(const struct reg *reg, uint64_t now, uint64_t *d)
{
	if (!reg->revalidate_at)
		return false;
	// With 60 s left the jitter is up to 6 s, so the delay falls between 60 and 66 s. From five
	// minutes upwards the jitter is capped at 30 s, and a date already past gives a delay of up to
	// one second.
	const uint64_t r = ms_until(reg->revalidate_at, now);
	uint64_t j;
	if (reg->revalidate_at <= now)
		j = 1000;
	else if (r >= 300000)
		j = 30000;
	else
		j = r / 10;
	*d = r + draw() % (j + 1);
	return true;
}

// Picks the next automatic probe and arms its timer; calling it again while one is scheduled
// changes nothing but the revalidation date. The event argument says whether the outcome is also
// sent to the application.
void scheduler(struct reg *reg, bool event)
{
	// A pending flow already is a probe or a replacement; finish or promote calls back here once
	// it is over.
	if (!reg || reg->stopped || !reg->regint || reg->pending)
		return;

	// Recovery compares routes against a working one. Without that the client's own retries have
	// to restore the line, and just a probe requested by hand remains scheduled.
	if (!route_usable(reg)) {
		if (reg->probe_state == PROBE_SCHEDULED && reg->sched_reason != REG_PROBE_MANUAL)
			cancel_scheduled_probe(reg);
		if (event)
			emit_route(reg, "recovery-idle");
		return;
	}

	struct sip_route_binding_info info;
	(void)flow_info(reg->active, &info);
	// The date moves forward only, so an older binding cannot pull back one learned from a later
	// probe.
	if (info.revalidate_at && info.revalidate_at > reg->revalidate_at) {
		reg->revalidate_at = info.revalidate_at;
		reg->revalidate_derived = info.ttl_derived;
	}
	if (reg->probe_state != PROBE_IDLE)
		return;

	const uint32_t p = info.srv_priority, b = info.best_srv_priority;
	const uint64_t now = tmr_jiffies();
	uint32_t reason = REG_PROBE_NONE;
	uint64_t delay = 0;
	// Without failures the sooner of two candidates wins. With a better priority known, a recovery
	// delay of 33 s and a revalidation due in 20 s, the revalidation goes first.
	if (!reg->failures) {
		if (b < p) {
			reason = REG_PROBE_HIGHER_PRIORITY;
			delay = jitter_delay();
		}
		uint64_t d;
		if (revalidation_delay(reg, now, &d) && (reason == REG_PROBE_NONE || d < delay)) {
			reason = REG_PROBE_DNS_REVALIDATION;
			delay = d;
		}
	} else {
		// After a failure the revalidation date may already lie in the past and would cause probes
		// in quick succession, so a flat delay of 30 to 35 s applies.
		reason = b < p ? REG_PROBE_HIGHER_PRIORITY : REG_PROBE_DNS_REVALIDATION;
		delay = jitter_delay();
	}
	if (reason == REG_PROBE_NONE)
		return;

	reg->sched_reason = reason;
	reg->probe_state = PROBE_SCHEDULED;
	tmr_start(&reg->probe_tmr, delay, probe_tmr_h, reg);
	log_info("reg: route.probe.scheduled id=%d reason=%s in=%llums priority=%u best=%u target=%s ttl=%s\n", reg->id,
		reg_probe_reason_name(reason), static_cast<unsigned long long>(delay), p, b,
		info.target[0] ? info.target : "-", reg->revalidate_derived ? "derived" : "fallback");
	if (event)
		emit_route(reg,
			reason == REG_PROBE_DNS_REVALIDATION ? "route-revalidation-scheduled" : "recovery-scheduled");
}

// The timer handler has already reset the state, so the reason and state are put back for another
// try 100 ms later.
void defer_probe(struct reg *reg, uint32_t reason)
{
	reg->sched_reason = reason;
	reg->probe_state = PROBE_SCHEDULED;
	tmr_start(&reg->probe_tmr, 100, probe_tmr_h, reg);
	emit_route(reg, "probe-deferred-active-request");
}

// For errors before a pending flow is installed. There is nothing for finish to clean up, so the
// failure is counted and the next probe scheduled right here.
void probe_start_failed(struct reg *reg, uint32_t reason, int err)
{
	log_info("reg: route.probe.completed id=%d outcome=start-error error=%m\n", reg->id, err);
	if (reason != REG_PROBE_MANUAL)
		++reg->failures;
	reg->cur_reason = REG_PROBE_NONE;
	reg->probe_state = PROBE_IDLE;
	scheduler(reg, true);
}

// Registers a second flow with the active flow's settings. The conditions are checked again
// because the route may have changed since the timer was set.
void start_probe(struct reg *reg, uint32_t reason)
{
	if (reg->stopped || !reg->active || reg->pending || !reg->regint) {
		emit_route(reg, "probe-not-started");
		return;
	}
	if (reason == REG_PROBE_NONE)
		return;

	if (reason == REG_PROBE_DNS_REVALIDATION && !route_usable(reg)) {
		emit_route(reg, "revalidation-not-started");
		return;
	}
	if (reason == REG_PROBE_HIGHER_PRIORITY) {
		struct sip_route_binding_info info;
		if (!route_usable(reg) || !flow_info(reg->active, &info) ||
			!(info.best_srv_priority < info.srv_priority)) {
			emit_route(reg, "recovery-idle");
			return;
		}
	}

	struct reg_flow *a = reg->active;
	// Flows without an id share one binding at the registrar, so their requests must not overlap:
	// the probe waits for the active client to fall quiet and then pauses it.
	if (a->id == 0 && sipreg_request_pending(a->sipreg)) {
		defer_probe(reg, reason);
		return;
	}

	struct reg_flow *f = nullptr;
	int err = flow_alloc(&f, reg, a->ruri, a->params, a->regint, a->outbound, pending_id(reg), ROLE_PENDING);
	if (err) {
		probe_start_failed(reg, reason, err);
		return;
	}
	if (reason != REG_PROBE_CONFIG_REFRESH)
		(void)sipreg_set_challenge_handler(f->sipreg, challenge_h, f);
	if (a->id == 0) {
		err = sipreg_maintenance_pause(a->sipreg);
		// The active client has a request under way after all, so the new flow is discarded and
		// the probe put off.
		if (err == RV_EALREADY) {
			flow_drop(f);
			defer_probe(reg, reason);
			return;
		}
		if (err) {
			flow_drop(f);
			probe_start_failed(reg, reason, err);
			return;
		}
		f->paused_active = true;
	}

	// Set before sending, because the response and challenge handlers ignore a flow that is not
	// the pending one.
	reg->pending = f;
	reg->cur_reason = reason;
	log_info("reg: route.probe.started id=%d reason=%s\n", reg->id, reg_probe_reason_name(reason));
	err = sipreg_send(f->sipreg);
	if (!err) {
		emit_route(reg, "probe-started");
		return;
	}
	log_info("reg: route.probe.completed id=%d outcome=start-error error=%m\n", reg->id, err);
	if (reason != REG_PROBE_MANUAL)
		reg->count_failure_on_finish = true;
	// The unsent flow stays pending until finish retires it and resumes a paused active client.
	finish_probe(reg);
}

// Closes a probe that did not lead to a promotion: retires the pending flow, resumes or refreshes
// the active client, counts the failure and lets the scheduler plan the next step.
void finish(struct reg *reg)
{
	if (struct reg_flow *f = reg->pending) {
		const bool paused = f->paused_active;
		struct sipreg *asr =
			paused && reg->active ? static_cast<struct sipreg *>(mem_ref(reg->active->sipreg)) : nullptr;
		// The calls below can reach code outside this line, so the line, its user agent and the
		// paused client are held until the end.
		mem_ref(reg);
		struct ua *ua = static_cast<struct ua *>(mem_ref(reg->ua));

		// Cleared before the scheduler runs, which does nothing while a flow is pending.
		reg->pending = nullptr;
		retire(reg, f, f->registered);
		reg->cur_reason = REG_PROBE_NONE;
		if (asr) {
			const int err = sipreg_maintenance_resume(asr);
			if (err && err != RV_EALREADY)
				log_warning(
					"reg: registration.maintenance.resume-failed id=%d error=%m\n", reg->id, err);
		}
		if (reg->refresh_in_place) {
			reg->refresh_in_place = false;
			if (reg->active && !reg->stopped) {
				// The probe was stopped before it registered, so the active client does the
				// registration itself over the same connection.
				const int err = sipreg_retry_now(reg->active->sipreg);
				if (err && err != RV_EALREADY)
					log_warning(
						"reg: registration.refresh.in-place id=%d error=%m\n", reg->id, err);
			}
		}
		if (reg->count_failure_on_finish)
			++reg->failures;
		reg->count_failure_on_finish = false;
		reg->probe_state = PROBE_IDLE;
		const bool run = !reg->stopped;
		if (run)
			scheduler(reg, true);
		mem_deref(asr);
		mem_deref(ua);
		mem_deref(reg);
		return;
	}
	if (reg->count_failure_on_finish)
		++reg->failures;
	reg->count_failure_on_finish = false;
	reg->refresh_in_place = false;
	reg->cur_reason = REG_PROBE_NONE;
	reg->probe_state = PROBE_IDLE;
	if (!reg->stopped)
		scheduler(reg, true);
}

void probe_tmr_h(void *arg)
{
	auto *reg = static_cast<struct reg *>(arg);
	const uint32_t state = reg->probe_state;
	const uint32_t reason = reg->sched_reason;
	// Cleared before dispatch, not after, since the called functions may set a new state and arm
	// the timer again.
	reg->probe_state = PROBE_IDLE;
	reg->sched_reason = REG_PROBE_NONE;

	switch (state) {
	case PROBE_SCHEDULED:
		start_probe(reg, reason);
		break;
	case PROBE_PROMOTE:
		if (reg->pending)
			promote(reg, reg->pending);
		break;
	case PROBE_FINISHING:
		finish(reg);
		break;
	default:
		break;
	}
}

void reg_destructor(void *arg)
{
	auto *reg = static_cast<struct reg *>(arg);
	list_unlink(&reg->le);
	// From here on nothing may schedule or report for this line; the timers go next, as their
	// argument is the line itself.
	reg->stopped = true;
	tmr_cancel(&reg->probe_tmr);
	tmr_cancel(&reg->event_tmr);
	tmr_cancel(&reg->valid_tmr);
	// Released clients un-REGISTER what they hold in the background.
	reg->active = static_cast<struct reg_flow *>(mem_deref(reg->active));
	reg->pending = static_cast<struct reg_flow *>(mem_deref(reg->pending));
	// Releases each retired flow, whose destructor unlinks it and cancels its timer.
	list_flush(&reg->retired);
	mem_deref(reg->server);
	mem_deref(reg->ruri);
	mem_deref(reg->params);
	mem_deref(reg->outbound);
	list_flush(&reg->hdrs);
}

// Clears timers, reasons and dates. The pending flow is left to the caller, and the failure count
// lasts until reg_register resets it.
void reset_recovery(struct reg *reg)
{
	tmr_cancel(&reg->probe_tmr);
	tmr_cancel(&reg->event_tmr);
	tmr_cancel(&reg->valid_tmr);
	reg->probe_state = PROBE_IDLE;
	reg->sched_reason = REG_PROBE_NONE;
	reg->cur_reason = REG_PROBE_NONE;
	reg->valid_until = 0;
	reg->revalidate_at = 0;
	reg->revalidate_derived = false;
}

bool outbound_agrees(const struct reg *reg, const char *outbound)
{
	// Compares with the active flow's proxy and not the line's, because that is the path the
	// binding and the service routes belong to.
	const char *mine = reg->active ? reg->active->outbound : nullptr;
	return str_same(mine, outbound);
}

} // namespace

const char *reg_probe_reason_name(uint32_t reason)
{
	return reason < sizeof(kReasonNames) / sizeof(kReasonNames[0]) ? kReasonNames[reason] : kReasonNames[0];
}

// The new line's single reference belongs to the list. The user agent is stored without a
// reference of its own.
int reg_add(struct list *lst, struct ua *ua, int regid)
{
	if (!lst || !ua)
		return RV_EINVAL;
	auto *reg = static_cast<struct reg *>(mem_zalloc(sizeof(struct reg), reg_destructor));
	if (!reg)
		return RV_ENOMEM;
	reg->ua = ua;
	reg->id = regid;
	list_init(&reg->retired);
	list_init(&reg->hdrs);
	tmr_init(&reg->probe_tmr);
	tmr_init(&reg->event_tmr);
	tmr_init(&reg->valid_tmr);
	list_append(lst, &reg->le, reg);
	return 0;
}

// Starts a registration or changes its settings. A return of 0 means that the request was started
// or is already under way; the outcome follows through flow_resp_h as an event.
int reg_register(struct reg *reg, const char *reg_uri, const char *params, uint32_t regint, const char *outbound)
{
	if (!reg || str_empty(reg_uri))
		return RV_EINVAL;

	if (struct reg_flow *p = reg->pending) {
		// Asking again for what is already being registered is harmless, while different settings
		// have to wait until the current attempt is over.
		if (str_same(p->ruri, reg_uri) && str_same(p->params, params) && str_same(p->outbound, outbound) &&
			p->regint == regint)
			return 0;
		return RV_EBUSY;
	}

	tmr_cancel(&reg->probe_tmr);
	tmr_cancel(&reg->event_tmr);
	reg->stopped = false;
	reg->probe_state = PROBE_IDLE;
	reg->sched_reason = REG_PROBE_NONE;
	reg->cur_reason = REG_PROBE_NONE;
	reg->failures = 0;

	struct reg_flow *a = reg->active;
	// With an active flow the new one registers beside it and takes over on success, so the line
	// stays registered meanwhile. An interval of 0 has nothing to keep up and takes the direct
	// path below.
	if (a && regint > 0) {
		bool paused = false;
		// Both flows would use the same binding, so the old client is paused first; one that is
		// busy gives RV_EBUSY and the caller may try again.
		if (a->id == 0) {
			const int err = sipreg_maintenance_pause(a->sipreg);
			if (err)
				return err == RV_EALREADY ? RV_EBUSY : err;
			paused = true;
		}
		const int32_t id = pending_id(reg);
		struct reg_flow *f = nullptr;
		int err = flow_alloc(&f, reg, reg_uri, params, regint, outbound, id, ROLE_PENDING);
		if (err) {
			if (paused)
				(void)sipreg_maintenance_resume(a->sipreg);
			return err;
		}
		f->paused_active = paused;
		reg->pending = f;
		// This reason makes promote accept the new flow whatever its priority.
		reg->cur_reason = REG_PROBE_CONFIG_REFRESH;
		log_info("reg: registration.replacement.started id=%d active_flow_id=%d pending_flow_id=%d "
			 "identity=%s\n",
			reg->id, a->id, f->id, f->id > 0 ? "distinct-outbound" : "serialized");
		err = sipreg_send(f->sipreg);
		// The flow stays pending and finish retires it on the next loop turn, which also resumes
		// the active client. The error is still returned at once.
		if (err) {
			reg->count_failure_on_finish = false;
			finish_probe(reg);
		}
		return err;
	}

	tmr_cancel(&reg->valid_tmr);
	reg->valid_until = 0;
	reg->revalidate_at = 0;
	reg->revalidate_derived = false;
	// Read before the old flow is retired, so that the replacement client starts with the failure
	// already counted instead of a clean record.
	const bool old_failed = a && sipreg_failed(a->sipreg);

	struct reg_flow *f = nullptr;
	int err = flow_alloc(&f, reg, reg_uri, params, regint, outbound, reg->id < 1 ? 0 : reg->id, ROLE_ACTIVE);
	if (err)
		return err;
	if (old_failed)
		sipreg_incfailc(f->sipreg);
	take_strings(reg, f);
	reg->scode = 0;
	if (a) {
		reg->active = nullptr;
		// No un-REGISTER is wanted here; the old client is merely released.
		retire(reg, a, false);
	}
	reg->active = f;
	err = sipreg_send(f->sipreg);
	// Nothing was sent, so the line ends up without an active flow and the next call starts from
	// the beginning.
	if (err) {
		reg->active = nullptr;
		retire(reg, f, false);
	}
	return err;
}

// The active flow stays in place to receive the answer, and active_response then reports no
// success for it. Stopping the line first keeps late results from scheduling new probes.
void reg_unregister(struct reg *reg)
{
	if (!reg)
		return;
	reg->stopped = true;
	reset_recovery(reg);
	reg->pending = static_cast<struct reg_flow *>(mem_deref(reg->pending));
	if (reg->active)
		sipreg_unregister(reg->active->sipreg);

	// Parked flows were kept to protect the Contact they share with the active one. As that goes
	// too, they may now be un-REGISTERed.
	for (struct le *le = list_head(&reg->retired); le; le = le->next) {
		auto *f = static_cast<struct reg_flow *>(le->data);
		if (!f->parked)
			continue;
		f->parked = false;
		// Without this mark retired_tmr_h would release the flow on a stopped line instead of
		// sending the request.
		f->withdrawn = true;
		f->unreg_wanted = true;
		f->unreg_attempts = 0;
		f->unreg_failures = 0;
		log_info("reg: registration.flow.released id=%d flow_id=%d reason=unregister\n", reg->id, f->id);
		tmr_start(&f->tmr, 0, retired_tmr_h, f);
	}
}

// Ends the line locally, without un-REGISTERs for the flows dropped here. Other retired flows are
// released by their own timers, which see that the line has stopped.
void reg_stop(struct reg *reg)
{
	if (!reg)
		return;
	reg->stopped = true;
	reset_recovery(reg);
	struct reg_flow *p = reg->pending, *a = reg->active;
	// Both pointers are cleared before the flows are dropped, so a callback during the release
	// finds none on the line.
	reg->pending = nullptr;
	reg->active = nullptr;
	flow_drop(p);
	flow_drop(a);
	reg->scode = 0;

	const uint64_t now = tmr_jiffies();
	struct le *le = list_head(&reg->retired);
	while (le) {
		auto *f = static_cast<struct reg_flow *>(le->data);
		// Advance first, because dropping the flow unlinks and may free the element.
		le = le->next;
		if (f->parked || (f->withdrawn && !allowance_used(f, now)))
			flow_drop(f);
	}
}

int reg_set_custom_hdrs(struct reg *reg, const struct list *hdrs)
{
	if (!reg)
		return RV_EINVAL;
	// The old headers go before the new ones are copied; if a copy fails, the list keeps those
	// added so far and the error is returned.
	list_flush(&reg->hdrs);
	for (struct le *le = list_head(hdrs); le; le = le->next) {
		const auto *h = static_cast<const struct custom_hdr *>(le->data);
		char *name = nullptr;
		int err = pl_strdup(&name, &h->name);
		if (!err)
			err = custom_hdrs_add(&reg->hdrs, name, "%r", &h->val);
		mem_deref(name);
		if (err)
			return err;
	}
	return 0;
}

// Needs a 2xx on the active flow, time left on the grant and a client that still regards itself as
// registered; a stopped line fails at once.
bool reg_isok(const struct reg *reg)
{
	if (!reg || reg->stopped || !reg->active || !reg->active->registered)
		return false;
	return tmr_jiffies() < reg->valid_until && sipreg_registered(reg->active->sipreg);
}

const struct sa *reg_laddr(const struct reg *reg)
{
	return reg && reg->active ? sipreg_laddr(reg->active->sipreg) : nullptr;
}

const struct sa *reg_paddr(const struct reg *reg)
{
	return reg ? &reg->paddr : nullptr;
}

// The digest is optional. If a buffer is passed it must have room for 32 bytes, and it is left
// untouched when the result is false.
bool reg_refused_certificate(const struct reg *reg, uint8_t *sha256)
{
	if (!reg || !reg->cert_refused)
		return false;
	if (sha256)
		std::memcpy(sha256, reg->refused_sha256, sizeof(reg->refused_sha256));
	return true;
}

uint16_t reg_scode(const struct reg *reg)
{
	return reg ? reg->scode : 0;
}

int reg_id(const struct reg *reg)
{
	return reg ? reg->id : 0;
}

int reg_af(const struct reg *reg)
{
	return reg ? reg->af : 0;
}

// Matches address and port exactly, first against the last registration's source, then against the
// flows and the peers of their routes. The pending flow is included because its server may send
// requests before the promotion.
bool reg_from_flow(const struct reg *reg, const struct sa *src)
{
	if (!reg || !src)
		return false;
	if (sa_isset(&reg->paddr, SA_ALL) && sa_cmp(&reg->paddr, src, SA_ALL))
		return true;
	for (const struct reg_flow *f : {reg->active, reg->pending}) {
		if (!f)
			continue;
		if (sa_isset(&f->paddr, SA_ALL) && sa_cmp(&f->paddr, src, SA_ALL))
			return true;
		const struct sip_route_binding *b = flow_binding(f);
		const struct sa *peer = b ? sip_route_binding_peer(b) : nullptr;
		if (peer && sa_isset(peer, SA_ALL) && sa_cmp(peer, src, SA_ALL))
			return true;
	}
	return false;
}

int reg_request_route_recovery(struct reg *reg)
{
	if (!reg || reg->stopped || !reg->active || !reg->regint)
		return RV_EINVAL;
	// A probe or replacement in progress already does what is asked.
	if (reg->pending)
		return 0;

	struct reg_flow *a = reg->active;
	// While the registration is valid a probe starts at once and takes the place of one scheduled
	// for later. Otherwise there is no route to compare with, and the client is told to retry now.
	if (a->registered && reg->valid_until > tmr_jiffies() && sipreg_registered(a->sipreg)) {
		tmr_cancel(&reg->probe_tmr);
		reg->sched_reason = REG_PROBE_MANUAL;
		set_event(reg, "manual-recovery-scheduled");
		reg->probe_state = PROBE_SCHEDULED;
		tmr_start(&reg->probe_tmr, 0, probe_tmr_h, reg);
		return 0;
	}

	const int err = sipreg_retry_now(a->sipreg);
	if (!err)
		set_event(reg, "active-registration-retry-requested");
	else if (err == RV_EBUSY)
		set_event(reg, "active-registration-maintenance-paused");
	else if (err == RV_EALREADY)
		set_event(reg, "active-registration-retry-in-flight");
	else if (reg->active && sipreg_retry_scheduled(reg->active->sipreg))
		set_event(reg, "active-registration-retry-rescheduled");
	else
		return err;
	return 0;
}

void reg_withdraw_for_removal(struct reg *reg)
{
	if (!reg)
		return;
	struct reg_flow *a = reg->active;
	// Taken out before reg_unregister, which would otherwise send a single un-REGISTER from the
	// active flow. As a retired flow it gets the retries and the deadline.
	reg->active = nullptr;
	reg_unregister(reg);
	if (a) {
		retire(reg, a, true);
		// Has to follow retire, which clears the mark.
		a->withdrawn = true;
		log_info("reg: registration.flow.released id=%d flow_id=%d reason=removal\n", reg->id, a->id);
	}
	for (struct le *le = list_head(&reg->retired); le; le = le->next) {
		auto *f = static_cast<struct reg_flow *>(le->data);
		// Flows released from parking by reg_unregister are already marked and are skipped, as are
		// those that need no un-REGISTER.
		if (f == a || f->withdrawn || f->done || !(f->unreg_wanted || f->unreg_inflight))
			continue;
		f->withdrawn = true;
		f->unreg_wanted = true;
		f->unreg_attempts = 0;
		f->unreg_failures = 0;
		log_info("reg: registration.flow.released id=%d flow_id=%d reason=removal\n", reg->id, f->id);
		// If an un-REGISTER is out, its response arms the timer; starting it here as well is not
		// needed.
		if (!f->unreg_inflight)
			tmr_start(&f->tmr, 0, retired_tmr_h, f);
	}
}

// Returns 1 if the last 2xx listed the contact, 0 if it did not, and -1 if that cannot be known,
// for instance because the list was cut or the contact's host is not an address.
int reg_lists_binding(const struct reg *reg, const char *contact)
{
	const struct reg_flow *a = reg ? reg->active : nullptr;
	if (!a || !a->registered || !a->nbindings || a->bindings_cut || !contact)
		return -1;
	struct pl text;
	pl_set_str(&text, contact);
	struct uri u;
	struct sa addr;
	if (uri_decode(&u, &text) || sa_set(&addr, &u.host, u.port))
		return -1;
	for (uint32_t i = 0; i < a->nbindings; ++i)
		if (!pl_strcmp(&u.user, a->bindings[i].user) && sa_cmp(&a->bindings[i].addr, &addr, SA_ALL))
			return 1;
	return 0;
}

const char *reg_contact(const struct reg *reg)
{
	return reg && reg->active && reg->active->registered ? reg->active->contact : nullptr;
}

// Also true for flows that only wait for their release; reg_unregister_pending counts just those
// that still have an un-REGISTER to send or to finish.
bool reg_withdrawal_pending(const struct reg *reg)
{
	return reg && !list_isempty(&reg->retired);
}

bool reg_unregister_pending(const struct reg *reg)
{
	if (!reg)
		return false;
	for (struct le *le = list_head(&reg->retired); le; le = le->next) {
		const auto *f = static_cast<const struct reg_flow *>(le->data);
		if (!f->done && (f->unreg_wanted || f->unreg_inflight))
			return true;
	}
	return false;
}

// Gives up on the outstanding un-REGISTERs. Each client drops its binding now, while the flows are
// freed from their timers and not inside this loop.
void reg_abandon_withdrawal(struct reg *reg)
{
	if (!reg)
		return;
	for (struct le *le = list_head(&reg->retired); le; le = le->next) {
		auto *f = static_cast<struct reg_flow *>(le->data);
		f->done = true;
		f->unreg_wanted = false;
		if (sipreg_abandon(f->sipreg) == RV_EBUSY)
			sipreg_forget_binding(f->sipreg);
		tmr_start(&f->tmr, 0, retired_tmr_h, f);
	}
}

// Returns a borrowed binding for use with the same outbound proxy, or null if the registration or
// the connection cannot carry requests now.
struct sip_route_binding *reg_route_binding(const struct reg *reg, const char *outbound)
{
	if (!reg_isok(reg) || !outbound_agrees(reg, outbound))
		return nullptr;
	struct sip_route_binding *b = flow_binding(reg->active);
	struct sip_route_binding_info info;
	if (!binding_info(b, &info) || !info.usable_now)
		return nullptr;
	return b;
}

// The strings remain the flow's property and are replaced at its next 2xx, so a caller that needs
// them longer has to copy them.
uint32_t reg_service_routes(const struct reg *reg, const char *outbound, const char **dst, uint32_t max)
{
	if (!max || !dst || !reg_isok(reg) || !outbound_agrees(reg, outbound))
		return 0;
	const struct reg_flow *a = reg->active;
	const uint32_t n = std::min(a->sr_stored, max);
	for (uint32_t i = 0; i < n; ++i)
		dst[i] = a->srv[i];
	return n;
}

int reg_get_route_info(const struct reg *reg, void *info)
{
	if (!reg || !info)
		return RV_EINVAL;
	// The caller states the size of its record in the first field. It is read with memcpy because
	// the type behind the pointer depends on the caller.
	uint32_t size;
	memcpy(&size, info, sizeof(size));
	if (size < REG_ROUTE_INFO_MIN)
		return RV_EINVAL;

	const uint64_t now = tmr_jiffies();
	struct reg_route_info rec;
	// Zeroed so that the fields of a missing active flow or route read as 0.
	memset(&rec, 0, sizeof(rec));
	rec.size = REG_ROUTE_INFO_SIZE;
	rec.generation = reg->gen;
	rec.probe_in = tmr_isrunning(&reg->probe_tmr) ? tmr_get_expire(&reg->probe_tmr) : 0;
	rec.registered = reg_isok(reg);
	rec.pending = reg->pending != nullptr;
	rec.recovery_scheduled = reg->probe_state == PROBE_SCHEDULED;
	rec.promotion_pending = reg->probe_state == PROBE_PROMOTE;
	rec.revalidate_in = ms_until(reg->revalidate_at, now);
	rec.ttl_derived = reg->revalidate_derived;
	rec.valid_for = ms_until(reg->valid_until, now);
	rec.recovery_failures = reg->failures;

	if (const struct reg_flow *a = reg->active) {
		rec.expires = a->sipreg ? sipreg_proxy_expires(a->sipreg) : 0;
		rec.flow_timer = a->flow_timer;
		rec.service_routes_received = a->sr_received;
		rec.outbound = a->ob_negotiated;
		rec.service_routes = a->sr_stored > 0;
		rec.retry_scheduled = sipreg_retry_scheduled(a->sipreg);
		rec.request_pending = sipreg_request_pending(a->sipreg);
		rec.retry_in = sipreg_retry_in_ms(a->sipreg);
		rec.flow_id = a->id;
		rec.outbound_required = a->ob_required;
		rec.path = a->path;
		rec.path_ob = a->path_ob;
		rec.service_route_rejected = a->sr_rejected;

		struct sip_route_binding_info binfo;
		if (a->sipreg && flow_info(a, &binfo)) {
			rec.conn_id = binfo.conn_id;
			rec.priority = binfo.srv_priority;
			rec.best_priority = binfo.best_srv_priority;
			rec.weight = binfo.srv_weight;
			// The connection alone is not enough: with an expired registration the route is
			// reported as unusable.
			rec.usable = rec.registered && binfo.usable_now;
			str_ncpy(rec.target, binfo.target, sizeof(rec.target));
			rec.binding_generation = binfo.tgen;
			rec.binding_role = binfo.role;
			rec.policy_id = binfo.policy_id;
			rec.srv = binfo.srv;
		}
	}

	// A caller with a shorter record gets just the part it knows, and one with a longer record
	// keeps its tail unchanged. The size field tells it how much this side fills in.
	memcpy(info, &rec, std::min<size_t>(size, sizeof(rec)));
	return 0;
}
