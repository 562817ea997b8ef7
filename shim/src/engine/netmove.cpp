// Network move: after a path change the local addresses are read again, the
// connections bound to lost addresses retired and the transports rebuilt;
// calls still being set up on a lost address end, and established calls
// move to the new path with a re-INVITE (learning their public media
// address with a STUN probe first when the line uses STUN). A 491 to the
// re-INVITE rebuilds the call with Replaces; the new call takes over the
// old call's id. A TURN relay made from the old address is allocated again
// (and ICE ended) before the re-INVITE, which then offers the new relay.
#include "netmove.h"

#include "session_timer.h"
#include "shim_state.h"
#include "tables.h"

#include <base/afam.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>
#include <base/stun_keepalive.h>
#include <base/tmr.h>
#include <base/udp.h>
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

namespace rovuzo::shim {
namespace {

// Runs from each start_move, so another path change gives the same move a fresh 60 seconds; only
// release_move stops it.
constexpr uint64_t kGiveUpMs = 60000;
// Covers both the STUN server's DNS lookup and the probes. When it runs out, the re-INVITE leaves
// with whatever mapped address is known by then.
constexpr uint64_t kProbeMs = 800;
constexpr uint64_t kRelayMs = 5000;
// Counted from the first 491 of a move. A retried re-INVITE that succeeds within this time
// releases the move and with it the pending rebuild.
constexpr uint64_t kRebuildDelayMs = 1200;
constexpr uint64_t kRebuildAnswerMs = 10000;
constexpr uint32_t kProbeInterval = 3600;
// Bound on each collected address set. A set that would exceed it is marked as overflowed, and no
// address is then treated as lost.
constexpr size_t kMaxAddrs = 64;
constexpr size_t kIdentities = 32;
constexpr size_t kTargetMax = 639;

// The values start at 1 because move_state_of hands them to the watchdog as plain integers, with 0
// meaning that the call has no move. The usual path is 1 to 2; a 491 can lead to 3, a failed
// rebuild goes back to 2, and a re-INVITE that could not leave goes to 4.
enum MoveState : uint32_t {
	kProbing = 1,
	kReinvitePending = 2,
	kRebuilding = 3,
	kWaiting = 4,
};

// One move per call, kept in g_moves. The reference from allocation belongs to the list and is
// dropped by release_move; the move itself holds references to call and, while a rebuild runs, to
// replacement. Code that may trigger release_move and still needs the move takes its own reference
// and checks released afterwards.
struct Move {
	struct le le;
	struct call *call;
	int32_t id;
	char callid[128];
	uint32_t state;
	uint64_t started_at;
	// The single step timer serves as probe deadline, relay deadline, retry delay, rebuild delay
	// and rebuild answer deadline. Starting it for one purpose cancels the others, so at most one
	// step is pending.
	struct tmr step;
	struct tmr give_up;
	struct stun_dns *dns;
	struct stun_keepalive *rtp_probe;
	struct stun_keepalive *rtcp_probe;
	struct sa src;
	struct sa rtp_mapped;
	struct sa rtcp_mapped;
	bool rtcp_separate;
	bool rtp_done;
	bool rtcp_done;
	bool nat_pending; // the media NAT is making its relay again
	bool nat_ready;   // and has set the media's addresses
	// Id of the newest INVITE created in the old dialog, or 0 before one exists. Completions
	// carrying another id are ignored.
	uint64_t request_id;
	// Set by a skipped-candidate route event while call_modify is still running, and read by
	// send_move_reinvite right after it returns.
	uint64_t skip_wait;
	uint32_t refusals;
	uint32_t attempts;
	struct call *replacement;
	// The old dialog closed while the rebuild was pending. Its close event was held back, so a
	// failed rebuild must deliver it with close_reason.
	bool old_closed;
	char close_reason[128];
	bool released;
};

struct list g_moves = LIST_INIT;
// Set only while ua_connect_dir runs for a rebuild, so that events of the new call can be matched
// to the move before the call pointer has been returned.
Move *g_connecting = nullptr;
DialogIdentity g_identities[kIdentities];

const char *phase_name(int32_t phase)
{
	switch (phase) {
	case 1:
		return "moving";
	case 2:
		return "moved";
	case 3:
		return "rebuilt";
	default:
		return "failed";
	}
}

// Phases are 1 moving, 2 moved, 3 rebuilt and 4 failed; value carries a SIP status, or 0 when
// there is none. A negative id is only logged, as there is no call id to report.
void report_move_phase(Move *m, int32_t phase, int32_t value)
{
	const unsigned long long after = static_cast<unsigned long long>(now_ms() - m->started_at);
	log_info("network move: call=%d %s status=%d after=%llums\n", m->id, phase_name(phase), value, after);
	if (m->id >= 0)
		raise(&engine_start_config::on_call_network, m->id, phase, value);
}

// Runs before each re-INVITE, on a restarted move, on release and again in the destructor. Storing
// the result of mem_deref keeps the repeated calls from touching an old pointer.
void release_probes(Move *m)
{
	m->dns = static_cast<struct stun_dns *>(mem_deref(m->dns));
	m->rtp_probe = static_cast<struct stun_keepalive *>(mem_deref(m->rtp_probe));
	m->rtcp_probe = static_cast<struct stun_keepalive *>(mem_deref(m->rtcp_probe));
}

// Ends the rebuild's call quietly. The pointer is cleared first, so that events raised by the
// release no longer find this move through move_replaced_by, and the hang-up is suppressed because
// the application was not told of this second call.
void drop_replacement(Move *m)
{
	struct call *rep = m->replacement;
	if (!rep)
		return;
	m->replacement = nullptr;
	media_watch_call_closed(rep);
	events_suppress_hangup(rep);
	mem_deref(rep);
}

// Takes the move off the list and drops the list's reference, which may free it: a caller without
// its own reference must not touch m afterwards. The released flag makes a nested or repeated call
// do nothing.
void release_move(Move *m)
{
	if (m->released)
		return;
	m->released = true;
	tmr_cancel(&m->step);
	tmr_cancel(&m->give_up);
	release_probes(m);
	list_unlink(&m->le);
	if (g_connecting == m)
		g_connecting = nullptr;
	drop_replacement(m);
	mem_deref(m);
}

// Runs when the last reference goes, which can be later than release_move if a caller still held
// one. The reference to the call is dropped only here, so m->call stays valid for such a caller.
void move_destructor(void *arg)
{
	auto *m = static_cast<Move *>(arg);
	tmr_cancel(&m->step);
	tmr_cancel(&m->give_up);
	release_probes(m);
	mem_deref(m->replacement);
	mem_deref(m->call);
}

// At most one move matches, because start_move reuses an existing move of the call.
Move *move_of(const struct call *call)
{
	for (struct le *le = list_head(&g_moves); le; le = le->next) {
		auto *m = static_cast<Move *>(le->data);
		if (m->call == call)
			return m;
	}
	return nullptr;
}

Move *move_replaced_by(const struct call *call)
{
	for (struct le *le = list_head(&g_moves); le; le = le->next) {
		auto *m = static_cast<Move *>(le->data);
		if (m->replacement == call)
			return m;
	}
	return nullptr;
}

// An id of 0 means that no request is known, so it must not match moves whose request_id is still
// 0.
Move *move_by_request(uint64_t request_id)
{
	if (!request_id)
		return nullptr;
	for (struct le *le = list_head(&g_moves); le; le = le->next) {
		auto *m = static_cast<Move *>(le->data);
		if (m->request_id == request_id)
			return m;
	}
	return nullptr;
}

Move *move_by_callid(const char *callid)
{
	if (!callid || !*callid)
		return nullptr;
	for (struct le *le = list_head(&g_moves); le; le = le->next) {
		auto *m = static_cast<Move *>(le->data);
		if (!strcmp(m->callid, callid))
			return m;
	}
	return nullptr;
}

// Reports before releasing, since the report reads the move. m may be freed on return.
void fail_move(Move *m, int32_t status)
{
	report_move_phase(m, 4, status);
	release_move(m);
}

void send_move_reinvite(Move *m);
void step_handler(void *arg);

// Starting the shared timer replaces any pending step. A delay of 0 is used from callbacks to
// leave their stack first: send_move_reinvite releases the very probe or lookup object whose
// handler would still be running.
void send_after(Move *m, uint64_t ms)
{
	tmr_start(&m->step, ms, step_handler, m);
}

void give_up_handler(void *arg)
{
	auto *m = static_cast<Move *>(arg);
	log_warning("network move: call=%d gave up after %ums\n", m->id, static_cast<unsigned>(kGiveUpMs));
	fail_move(m, 0);
}

// Closes the old call with the reason kept when its dialog closed during a
// rebuild that has now failed.
void finish_closed_old(Move *m, int32_t status)
{
	// fail_move may free the move together with its call reference and reason text, so both are
	// secured first. The held-back close is delivered after the failure report.
	struct call *call = static_cast<struct call *>(mem_ref(m->call));
	std::string reason = m->close_reason;
	fail_move(m, status);
	session_timer_call_closed(call);
	events_close_call(call, reason.c_str());
	mem_deref(call);
}

// A rebuild that is refused or not answered: the move waits in state 2.
void rebuild_gone(Move *m, int32_t status)
{
	// With the answer deadline cancelled, no step is pending in state 2. The move then ends
	// through a late answer to the re-INVITE, a close, or the give-up timer. If the old dialog has
	// already closed, it ends here and m may be freed.
	tmr_cancel(&m->step);
	drop_replacement(m);
	m->state = kReinvitePending;
	if (m->old_closed)
		finish_closed_old(m, status);
}

void rebuild_with_replaces(Move *m);

void step_handler(void *arg)
{
	auto *m = static_cast<Move *>(arg);
	switch (m->state) {
	case kRebuilding:
		log_warning("network move: call=%d rebuild not answered in %ums\n", m->id,
			static_cast<unsigned>(kRebuildAnswerMs));
		rebuild_gone(m, 0);
		return;
	// The other states come here for an expired probe or relay wait or for a due retry, and in
	// each case the answer is to send the re-INVITE with what is known now.
	default:
		send_move_reinvite(m);
		return;
	}
}

void rebuild_handler(void *arg)
{
	rebuild_with_replaces(static_cast<Move *>(arg));
}

// Leaves the give-up timer running, so the wait is bounded. A registration of the line, a new path
// change or fail_waiting can end it earlier.
void move_waits(Move *m, int err)
{
	tmr_cancel(&m->step);
	m->state = kWaiting;
	log_info("network move: call=%d re-INVITE could not leave (%m); waits for a path change or its line's "
		 "registration\n",
		m->id, err);
}

struct rtp_sock *call_rtp(const struct call *call)
{
	struct audio *au = call_audio(call);
	struct stream *st = au ? audio_strm(au) : nullptr;
	return st ? stream_rtp_sock(st) : nullptr;
}

struct sdp_media *call_sdp_media(const struct call *call)
{
	struct audio *au = call_audio(call);
	struct stream *st = au ? audio_strm(au) : nullptr;
	return st ? stream_sdpmedia(st) : nullptr;
}

// Returns 0 when there is no socket or its local address cannot be read.
uint16_t sock_port(struct udp_sock *us)
{
	struct sa la;
	if (!us || udp_local_get(us, &la))
		return 0;
	return sa_port(&la);
}

// Chooses the media address, writes it into the SDP and sends the offer. The order of preference
// is the new relay, then the STUN mapping, then the local source address with the socket's own
// port. Used both for the first attempt and for retries; it may release the move.
void send_move_reinvite(Move *m)
{
	tmr_cancel(&m->step);
	release_probes(m);

	struct sdp_media *sdpm = call_sdp_media(m->call);
	struct rtp_sock *rs = call_rtp(m->call);
	// The media objects or the established state can have gone while a timer was pending, so they
	// are checked at each attempt.
	if (!sdpm || !rs || call_state(m->call) != CALL_STATE_ESTABLISHED) {
		fail_move(m, 0);
		return;
	}

	struct sa media;
	const char *how;
	if (m->nat_ready) {
		// The media NAT has set the new relay as the media's addresses.
		media = *sdp_media_laddr(sdpm);
		how = "relay";
	} else if (sa_isset(&m->rtp_mapped, SA_ALL)) {
		media = m->rtp_mapped;
		how = "stun";
	} else {
		media = m->src;
		sa_set_port(&media, sock_port(rtp_sock(rs)));
		how = "local";
	}
	if (!m->nat_ready)
		sdp_media_set_laddr(sdpm, &media);
	// rtcp_separate is set only by start_probes, when RTCP has its own socket. RTP and RTCP fall
	// back independently: if only the RTP probe answered, RTCP still gets the local address with
	// its own port.
	if (m->rtcp_separate && !m->nat_ready) {
		struct sa rtcp;
		if (sa_isset(&m->rtcp_mapped, SA_ALL)) {
			rtcp = m->rtcp_mapped;
		} else {
			rtcp = m->src;
			sa_set_port(&rtcp, sock_port(rtcp_sock(rs)));
		}
		sdp_media_set_laddr_rtcp(sdpm, &rtcp);
	}

	// State, counter and ids are set before call_modify because route events arrive inside it and
	// write request_id and skip_wait. Clearing them after the call would lose what those events
	// stored.
	m->state = kReinvitePending;
	++m->attempts;
	m->skip_wait = 0;
	m->request_id = 0;
	// Route events raised inside the send may end the move.
	mem_ref(m);
	const int err = call_modify(m->call);
	log_info("network move: call=%d media=%J (%s) reinvite=%m\n", m->id, &media, how, err);
	const bool gone = m->released;
	mem_deref(m);
	if (!err || gone)
		return;
	// The only route was in a back-off period, so the try does not count against the limit. With a
	// reported wait of 2000 ms the next one goes after 2100 ms, just past the period.
	if (err == RV_EAGAIN && m->skip_wait) {
		--m->attempts;
		send_after(m, m->skip_wait + 100);
		return;
	}
	// Attempts 1 to 3 that fail at once are retried after 500 ms; a failure of attempt 4 ends the
	// move.
	if (m->attempts <= 3) {
		send_after(m, 500);
		return;
	}
	fail_move(m, 0);
}

// Sends early once the probes are done instead of waiting for the 800 ms deadline. Without a
// separate RTCP socket, the RTP result alone is enough.
void probes_check(Move *m)
{
	if (m->state == kProbing && m->rtp_done && (m->rtcp_done || !m->rtcp_separate))
		send_after(m, 0);
}

void rtp_mapped_h(int err, const struct sa *map, void *arg)
{
	auto *m = static_cast<Move *>(arg);
	// A failed probe leaves the mapped address unset but still counts as done, so the re-INVITE
	// falls back to the local address without further delay.
	if (!err && map)
		m->rtp_mapped = *map;
	m->rtp_done = true;
	probes_check(m);
}

void rtcp_mapped_h(int err, const struct sa *map, void *arg)
{
	auto *m = static_cast<Move *>(arg);
	if (!err && map)
		m->rtcp_mapped = *map;
	m->rtcp_done = true;
	probes_check(m);
}

void start_probes(Move *m, const struct sa *srv)
{
	// A server address that arrives after the re-INVITE has left is of no use to this attempt.
	if (m->state != kProbing)
		return;
	struct rtp_sock *rs = call_rtp(m->call);
	int err = rs ? 0 : RV_EINVAL;
	if (!err)
		err = stun_keepalive_alloc(
			&m->rtp_probe, STUN_PROTO_UDP, rtp_sock(rs), 0, srv, nullptr, rtp_mapped_h, m);
	// When RTCP shares the RTP socket, one mapping serves both and no second probe is made. The
	// flag is set before the probes are enabled, so an RTP answer cannot complete the check
	// without RTCP.
	if (!err && rtcp_sock(rs) && rtcp_sock(rs) != rtp_sock(rs)) {
		m->rtcp_separate = true;
		err = stun_keepalive_alloc(
			&m->rtcp_probe, STUN_PROTO_UDP, rtcp_sock(rs), 0, srv, nullptr, rtcp_mapped_h, m);
	}
	if (err) {
		log_warning("network move: call=%d STUN probe not started (%m)\n", m->id, err);
		send_after(m, 0);
		return;
	}
	stun_keepalive_enable(m->rtp_probe, kProbeInterval);
	stun_keepalive_enable(m->rtcp_probe, kProbeInterval);
}

void stun_dns_h(int err, const struct sa *srv, void *arg)
{
	auto *m = static_cast<Move *>(arg);
	if (err) {
		log_warning("network move: call=%d STUN server not resolved (%m)\n", m->id, err);
		send_after(m, 0);
		return;
	}
	start_probes(m, srv);
}

// Lines with STUN, and lines whose ICE (ended by the move) used a STUN
// server.
bool stun_wanted(const struct call *call)
{
	const struct account *acc = call_account(call);
	const struct stunuri *su = acc ? account_stun_uri(acc) : nullptr;
	if (!su || !su->host || !*su->host || su->scheme != STUN_SCHEME_STUN)
		return false;
	const char *mnat = account_medianat(acc);
	const char *used = call_mnat_id(call);
	if (!mnat || !used || strcasecmp(mnat, used) != 0 ||
		(strcasecmp(mnat, "stun") != 0 && strcasecmp(mnat, "ice") != 0))
		return false;
	const struct config *cfg = conf_config();
	return !(cfg && cfg->avt.rxmode_thread);
}

// The media NAT's relay made again after the move (arg: the call, which
// owns the media NAT and so outlives this handler).
void nat_moved_h(int err, uint16_t scode, const char *reason, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	// Looked up through the call and not through a stored move, because the move may have been
	// released or restarted before the media NAT finished. After the 5000 ms deadline the state is
	// no longer kProbing, and a late result is only logged.
	Move *m = move_of(call);
	if (!m || m->state != kProbing || !m->nat_pending) {
		log_info("network move: call=%d media NAT done after its re-INVITE left (%m %u)\n", call_id_of(call),
			err, scode);
		return;
	}
	m->nat_pending = false;
	// Success needs both no local error and no status code. Otherwise nat_ready stays false and
	// send_move_reinvite uses the local address.
	m->nat_ready = !err && !scode;
	if (!m->nat_ready)
		log_warning("network move: call=%d relay not made again (%m %u %s); the local address goes\n", m->id,
			err, scode, reason ? reason : "");
	send_after(m, 0);
}

// Starts a move or restarts the one already running for the call. It finds the new source address,
// rebinds the media sockets, then waits for a relay, runs STUN probes or sends the re-INVITE at
// once. Each of these paths ends in send_move_reinvite, unless no address is found.
void start_move(struct call *call)
{
	media_watch_leave_for_move(call, call_id_of(call));

	Move *m = move_of(call);
	if (m) {
		// The old dialog is already gone and only the rebuild was left. Another path change leaves
		// no dialog for a re-INVITE, so the move fails and the held-back close is delivered.
		if (m->old_closed) {
			finish_closed_old(m, 0);
			return;
		}
		// A restarted move drops the probes and the replacement made for the previous path but
		// keeps its place in the list and its call reference.
		tmr_cancel(&m->step);
		release_probes(m);
		drop_replacement(m);
		m->old_closed = false;
	} else {
		m = static_cast<Move *>(mem_zalloc(sizeof(Move), move_destructor));
		if (!m)
			return;
		tmr_init(&m->step);
		tmr_init(&m->give_up);
		m->call = static_cast<struct call *>(mem_ref(call));
		list_append(&g_moves, &m->le, m);
	}

	m->id = call_id_of(call);
	const char *cid = call_id(call);
	// Route events are matched to the move by this Call-ID.
	snprintf(m->callid, sizeof m->callid, "%s", cid ? cid : "");
	m->started_at = now_ms();
	m->state = kProbing;
	m->refusals = 0;
	m->attempts = 0;
	m->request_id = 0;
	m->skip_wait = 0;
	m->rtp_done = m->rtcp_done = m->rtcp_separate = false;
	m->nat_pending = m->nat_ready = false;
	sa_init(&m->rtp_mapped, AF_UNSPEC);
	sa_init(&m->rtcp_mapped, AF_UNSPEC);
	m->close_reason[0] = '\0';
	tmr_start(&m->give_up, kGiveUpMs, give_up_handler, m);
	report_move_phase(m, 1, 0);

	// The local address towards the far end's media.
	struct network *net = uacore_network();
	struct sdp_media *sdpm = call_sdp_media(call);
	const struct sa *raddr = sdpm ? sdp_media_raddr(sdpm) : nullptr;
	int af = RV_AF_INET;
	bool have = false;
	sa_init(&m->src, AF_UNSPEC);
	// The source address the system would use towards the far end's media is preferred, since with
	// several interfaces the general local address may be on another one. The fallback asks for an
	// address of the same family as the far end, or IPv4 if that is unknown.
	if (raddr && sa_isset(raddr, SA_ADDR)) {
		af = base_af_from_host(sa_af(raddr));
		have = net_dst_source_addr_get(raddr, &m->src) == 0 && sa_isset(&m->src, SA_ADDR);
	}
	if (!have) {
		const struct sa *pref = net ? net_laddr_af(net, af) : nullptr;
		if (pref && sa_isset(pref, SA_ADDR)) {
			m->src = *pref;
			have = true;
		}
	}
	if (!have) {
		log_warning("network move: call=%d has no local address yet\n", m->id);
		fail_move(m, 0);
		return;
	}

	// Sockets bound to the old address would neither send nor receive on
	// the new path: they move to the source address first, so that the
	// probes and the offer use them there.
	if (struct audio *au = call_audio(call)) {
		if (struct stream *st = audio_strm(au)) {
			const int err = stream_rebind(st, &m->src);
			if (err)
				log_warning("network move: call=%d media sockets not moved to %j (%m)\n", m->id,
					&m->src, err);
		}
	}

	// A relay or ICE made from the old address is made again (or ended)
	// before the re-INVITE, which then offers what the media NAT set.
	bool pending = false;
	const int nerr = call_mnat_move(call, nat_moved_h, call, &pending);
	if (nerr && nerr != RV_ENOENT)
		log_warning("network move: call=%d media NAT not moved (%m); the local address goes\n", m->id, nerr);
	if (pending) {
		m->nat_pending = true;
		// Bounds the wait for nat_moved_h. If it expires, step_handler sends with nat_ready still
		// false, which offers the local address.
		send_after(m, kRelayMs);
		return;
	}

	if (!stun_wanted(call)) {
		send_move_reinvite(m);
		return;
	}

	// Armed before the lookup, so DNS time counts towards the same 800 ms. The error paths and
	// completed probes restart the timer with 0.
	send_after(m, kProbeMs);
	const struct stunuri *su = account_stun_uri(call_account(call));
	// 3478 is the standard STUN port, used when the URI names none.
	const uint16_t port = su->port ? su->port : 3478;
	struct sa srv;
	// Succeeds only for a literal IP address, which needs no lookup; a host name goes on to DNS
	// and reaches start_probes through stun_dns_h.
	if (!sa_set_str(&srv, su->host, port)) {
		start_probes(m, &srv);
		return;
	}
	const int err = stun_server_discover(&m->dns, net ? net_dnsc(net) : nullptr, stun_usage_binding, stun_proto_udp,
		base_af_from_host(sa_af(&m->src)), su->host, su->port, stun_dns_h, m);
	if (err) {
		log_warning("network move: call=%d STUN lookup failed (%m)\n", m->id, err);
		send_after(m, 0);
	}
}

// Escapes every byte outside letters, digits and "-_.!~*'()".
std::string escape(const char *s)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
		if (isalnum(*p) || strchr("-_.!~*'()", *p)) {
			out += static_cast<char>(*p);
		} else {
			out += '%';
			out += hex[*p >> 4];
			out += hex[*p & 15];
		}
	}
	return out;
}

// Places a new call to the far end's Contact with a Replaces header naming the old dialog. Where a
// precondition is missing, it returns in state 2 and the re-INVITE or the give-up timer decides
// the move.
void rebuild_with_replaces(Move *m)
{
	if (m->state != kReinvitePending)
		return;

	const char *why = nullptr;
	DialogIdentity d;
	if (!call_supported(m->call, CALL_SUPPORTED_REPLACES))
		why = "the PBX does not support Replaces";
	else if (call_state(m->call) != CALL_STATE_ESTABLISHED)
		why = "the call is not established";
	else if (transfer_in_progress(m->call))
		why = "a transfer is in progress";
	else if (!dialog_identity_find(m->callid, &d) || !d.local_tag[0] || !d.remote_tag[0] || !d.remote_target[0] ||
		 strchr(d.remote_target, '?'))
		why = "the dialog's identity is unknown";
	if (why) {
		log_info("network move: call=%d no rebuild: %s; waiting for the PBX\n", m->id, why);
		return;
	}

	const std::string target = replaces_target(d);
	if (target.empty())
		return;

	struct ua *ua = call_get_ua(m->call);
	Shim &s = shim();
	const uint32_t se = s.env.session_expires;
	// These headers belong to the line, not to one call, so they are added just before the connect
	// and removed right after it; otherwise later calls of the line would carry them too.
	const auto hdr = [ua](const char *name, const char *value) {
		struct pl n, v;
		pl_set_str(&n, name);
		pl_set_str(&v, value);
		(void)ua_add_custom_hdr(ua, &n, &v);
	};
	const auto unhdr = [ua](const char *name) {
		struct pl n;
		pl_set_str(&n, name);
		(void)ua_rm_custom_hdr(ua, &n);
	};
	if (se) {
		char v[32];
		snprintf(v, sizeof v, "%u;refresher=uac", se);
		hdr("Session-Expires", v);
		hdr("Min-SE", "90");
		hdr("Supported", "timer");
	}
	// ua_connect_dir can raise events of the new call before it returns. They find the move
	// through g_connecting, and the extra reference keeps it readable if one of them releases it.
	g_connecting = m;
	mem_ref(m);
	struct call *nc = nullptr;
	const int err = ua_connect_dir(ua, &nc, nullptr, target.c_str(), VIDMODE_OFF,
		call_is_onhold(m->call) ? SDP_SENDONLY : SDP_SENDRECV, SDP_SENDRECV);
	if (g_connecting == m)
		g_connecting = nullptr;
	if (se) {
		unhdr("Session-Expires");
		unhdr("Min-SE");
		unhdr("Supported");
	}
	const bool gone = m->released;
	mem_deref(m);
	if (gone)
		return;
	if (err || !nc) {
		log_warning("network move: call=%d rebuild not started (%m)\n", m->id, err ? err : RV_ENOENT);
		drop_replacement(m);
		return;
	}
	// netmove_call_event may already have adopted the call from an event during the connect;
	// taking a second reference would leave one over.
	if (!m->replacement)
		m->replacement = static_cast<struct call *>(mem_ref(nc));
	struct audio *old_au = call_audio(m->call);
	if (old_au && audio_ismuted(old_au) && call_audio(nc))
		audio_mute(call_audio(nc), true);
	const char *ncid = call_id(nc);
	// Files the new Call-ID under the operation and UUID of the old call, so that lookups by
	// either Call-ID lead to the same attempt. The strings are copied because record changes the
	// ring that ctx came from.
	if (CallAttemptContext *ctx = s.ring.by_call_id(m->callid); ctx && ncid) {
		const std::string op = ctx->operation_id, uuid = ctx->call_uuid;
		(void)s.ring.record(0, 0, op, uuid, ncid, now_ms());
	}
	m->state = kRebuilding;
	send_after(m, kRebuildAnswerMs);
	log_info("network move: call=%d rebuilding with Replaces after %u refusal(s)\n", m->id, m->refusals);
}

// Puts the new call in the place of the old one. Takes over the caller's reference to nc and drops
// it on both paths; m may be freed on return.
void replacement_established(Move *m, struct call *nc)
{
	tmr_cancel(&m->step);
	// Must succeed before anything is reported, since this gives the new call the old call's entry
	// and id. On failure m->replacement is still set, so fail_move also drops the new call.
	if (!call_entry_replace(m->call, nc)) {
		mem_deref(nc);
		fail_move(m, 0);
		return;
	}
	// Cleared so that release_move does not end the call that has just taken over.
	m->replacement = nullptr;
	struct call *old = m->call;
	// A held call was rebuilt with a send-only offer. The direction is set back to send and
	// receive before call_hold puts the new call on hold in the regular way.
	if (call_is_onhold(old)) {
		call_set_media_direction(nc, SDP_SENDRECV, SDP_SENDRECV);
		(void)call_hold(nc, true);
	}
	// Repeated here because the user may have muted the old call after the rebuild was placed.
	struct audio *old_au = call_audio(old);
	if (old_au && audio_ismuted(old_au) && call_audio(nc))
		audio_mute(call_audio(nc), true);
	// The old dialog's close reaches nobody: its watch goes now.
	media_watch_call_closed(old);
	// If the old dialog closed earlier, netmove_call_event has already held that event back and no
	// further one needs suppressing.
	if (!m->old_closed)
		events_suppress_hangup(old);
	if (struct audio *au = call_audio(nc))
		(void)audio_update(au);
	session_timer_call_established(nc);
	report_move_phase(m, 3, 200);
	report_call_media(nc, 1);
	mem_deref(nc);
	release_move(m);
}

// The refusal does not end the move by itself: the state returns to 2, where the old dialog can
// still be moved. Only if that dialog has closed meanwhile is the move failed with this status.
void replacement_closed(Move *m, const char *text)
{
	const int status = parse_status(text);
	log_warning("network move: call=%d rebuild refused (%d)\n", m->id, status);
	tmr_cancel(&m->step);
	if (struct call *rep = m->replacement) {
		m->replacement = nullptr;
		session_timer_call_closed(rep);
		mem_deref(rep);
	}
	m->state = kReinvitePending;
	if (m->old_closed)
		finish_closed_old(m, status);
}

// Lost addresses: those of the old set that the new set lacks (address
// only), each once.
struct AddrSet {
	std::vector<struct sa> v;
	bool overflow = false;
};

// Returning false lets the enumeration go on; an overflow is only flagged, for refresh_addresses
// to act on.
bool collect_addr(const char *, const struct sa *sa, void *arg)
{
	auto *set = static_cast<AddrSet *>(arg);
	if (set->v.size() >= kMaxAddrs) {
		set->overflow = true;
		return false;
	}
	set->v.push_back(*sa);
	return false;
}

bool has_addr(const std::vector<struct sa> &v, const struct sa *sa)
{
	for (const auto &x : v)
		if (sa_cmp(&x, sa, SA_ADDR))
			return true;
	return false;
}

struct IfAddr {
	char ifname[64];
	struct sa sa;
};

struct Enum {
	const struct network *net;
	std::vector<IfAddr> v;
	int err = 0;
};

bool enum_addr(const char *ifname, const struct sa *sa, void *arg)
{
	auto *e = static_cast<Enum *>(arg);
	if (!net_ifaddr_filter(e->net, ifname, sa))
		return false;
	IfAddr a{};
	snprintf(a.ifname, sizeof a.ifname, "%s", ifname ? ifname : "");
	a.sa = *sa;
	// The exception is caught here so that it does not unwind through net_if_apply. Returning true
	// stops the enumeration and err carries the failure out.
	try {
		e->v.push_back(a);
	} catch (const std::bad_alloc &) {
		e->err = RV_ENOMEM;
		return true;
	}
	return false;
}

// Reads the interfaces into a separate list first and flushes the old addresses only when that
// worked, so a failed read leaves the network's list as it was. Returns the lost addresses: with
// old A, B and new B, C the result is A.
std::vector<struct sa> refresh_addresses(struct network *net)
{
	std::vector<struct sa> lost;
	AddrSet old_set;
	(void)net_laddr_apply(net, collect_addr, &old_set);

	Enum e;
	e.net = net;
	int err = net_if_apply(enum_addr, &e);
	if (!err)
		err = e.err;
	if (err) {
		log_warning("net: refresh local addresses failed (%m)\n", err);
		log_warning("net: the local addresses could not be read; nothing is retired\n");
		return lost;
	}
	(void)net_flush_addresses(net);
	for (const auto &a : e.v)
		(void)net_add_address_ifname(net, &a.sa, a.ifname[0] ? a.ifname : "?");
	char v4[80] = "-", v6[80] = "-";
	if (const struct sa *p = net_laddr_af(net, RV_AF_INET))
		(void)base_snprintf(v4, sizeof v4, "%J", p);
	if (const struct sa *p = net_laddr_af(net, RV_AF_INET6))
		(void)base_snprintf(v6, sizeof v6, "%J", p);
	log_info("net: refreshed local addresses v4=%s v6=%s\n", v4, v6);

	AddrSet new_set;
	(void)net_laddr_apply(net, collect_addr, &new_set);
	// With an incomplete set, an address could look lost merely because it was not collected, and
	// its working connections would be retired.
	if (old_set.overflow || new_set.overflow) {
		log_warning("net: too many local addresses to tell which went\n");
		return lost;
	}
	for (const auto &a : old_set.v)
		if (!has_addr(new_set.v, &a) && !has_addr(lost, &a) && lost.size() < kMaxAddrs)
			lost.push_back(a);
	return lost;
}

// Ends calls still in setup whose local address was lost or whose flow was retired. It walks a
// snapshot because ua_hangup can change the set of calls. The state test relies on the enum order
// from incoming to early.
void end_setup_calls_on(const struct sa *lost)
{
	for (struct call *call : calls_snapshot()) {
		const int32_t id = call_id_of(call);
		const enum call_state st = call_state(call);
		if (id < 0 || st < CALL_STATE_INCOMING || st > CALL_STATE_EARLY || move_of(call))
			continue;
		CallFlags fl = call_entry_flags(call);
		// The user has already hung up, and that request will end the call; ending it here as well
		// would report a network loss for it.
		if (fl.hangup_pending) {
			log_info("network: call=%d (%s): the user's hang-up waits behind the reset; left to it\n", id,
				call_statename(st));
			continue;
		}
		const struct sa *la = call_laddr(call);
		const char *reason = nullptr;
		if (la && sa_cmp(la, lost, SA_ADDR))
			reason = "local address";
		else if (call_flow_retired(call))
			reason = "flow";
		if (!reason)
			continue;
		const bool incoming = st == CALL_STATE_INCOMING;
		// Only an incoming call without an answer can still be refused with 480. Answered and
		// outgoing calls end with status 0.
		const bool unanswered = incoming && !fl.answered;
		log_info("network: call=%d (%s) lost its %s %s; ended\n", id, call_statename(st), reason,
			incoming && fl.answered ? "after its answer" : "before an answer");
		// Raised before the hang-up, so that the cause is known before the call's close is
		// reported.
		raise(&engine_start_config::on_call_network, id, int32_t{8}, unanswered ? int32_t{480} : int32_t{0});
		struct ua *ua = call_get_ua(call);
		if (unanswered)
			ua_hangup(ua, call, 480, "Temporarily Unavailable");
		else
			ua_hangup(ua, call, 0, "Network changed");
	}
}

struct ResetArgs {
	int32_t reregister;
	int32_t reinvite;
};

// What the media path watchdog asks of the moves.
int move_state_of(struct call *call)
{
	const Move *m = move_of(call);
	return m ? static_cast<int>(m->state) : 0;
}

void fail_waiting(struct call *call)
{
	Move *m = move_of(call);
	if (m && m->state == kWaiting)
		fail_move(m, 0);
}

// Runs on the SIP thread. The order matters: addresses are refreshed to learn which went, their
// connections retired and the transports reset, setup calls ended, and only then do established
// calls start their moves over the new transports.
int reset_cmd(void *arg)
{
	const auto *a = static_cast<ResetArgs *>(arg);
	Shim &s = shim();
	// Installed before any move is started below, so the watchdog and the session timer can ask
	// about moves from the beginning. netmove_teardown clears them again.
	s.move_state = move_state_of;
	s.move_fail_waiting = fail_waiting;
	s.move_end = end_move;
	session_timer_set_move_probe([](const struct call *call) { return move_of(call) != nullptr; });
	std::vector<struct sa> lost;
	if (struct network *net = uacore_network())
		lost = refresh_addresses(net);

	struct sip *sip = uag_sip();
	for (const auto &la : lost) {
		const uint32_t n = sip ? sip_transp_retire_laddr(sip, &la) : 0;
		log_info("net: an %s local address went; %u connection(s) retired\n",
			sa_af(&la) == AF_INET6 ? "IPv6" : "IPv4", n);
	}

	log_info("sip reset transports reg=%s reinvite=%s\n", a->reregister ? "yes" : "no", a->reinvite ? "yes" : "no");
	// The second argument stays false because the re-INVITEs are sent by the moves below, each
	// with its new media address.
	const int err = uag_reset_transp(a->reregister != 0, false);

	// Done even when the reset failed or no re-INVITE was asked for, since these calls have lost
	// their path either way.
	for (const auto &la : lost)
		end_setup_calls_on(&la);

	if (!a->reinvite) {
		if (err)
			log_warning("sip reset transports failed (%m)\n", err);
		return err;
	}
	// Older re-INVITEs still open in the dialogs are given up before the moves send their own.
	if (struct sipsess_sock *sock = uag_sipsess_sock())
		sipsess_abandon_reinvites(sock);
	if (err) {
		log_warning("sip reset transports failed (%m)\n", err);
		return err;
	}
	for (struct call *call : calls_snapshot()) {
		const int32_t id = call_id_of(call);
		if (call_state(call) != CALL_STATE_ESTABLISHED) {
			log_info("network move: call=%d not established (%s), left as it is\n", id,
				call_statename(call_state(call)));
			continue;
		}
		const char *cid = call_id(call);
		// Without a Call-ID, route events could not be matched to the move; without an id, nothing
		// could be reported for it.
		if (id >= 0 && cid && *cid)
			start_move(call);
	}
	return 0;
}

// Header value of the first line named name (or its compact form), up to
// the line end; empty when absent.
std::string_view header(std::string_view msg, const char *name, char compact)
{
	// Starting at the first line end skips the request or status line. The empty line before the
	// body ends the search, so SDP text is not taken for a header. The result points into msg and
	// is valid only as long as msg is.
	size_t pos = msg.find('\n');
	while (pos != std::string_view::npos && pos + 1 < msg.size()) {
		const size_t start = pos + 1;
		size_t end = msg.find('\n', start);
		std::string_view line = msg.substr(start, end == std::string_view::npos ? end : end - start);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty())
			break;
		const size_t colon = line.find(':');
		if (colon != std::string_view::npos) {
			std::string_view n = line.substr(0, colon);
			while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
				n.remove_suffix(1);
			const bool match = (n.size() == strlen(name) && !strncasecmp(n.data(), name, n.size())) ||
					   (n.size() == 1 && tolower(static_cast<unsigned char>(n[0])) == compact);
			if (match) {
				std::string_view v = line.substr(colon + 1);
				while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
					v.remove_prefix(1);
				return v;
			}
		}
		pos = end;
	}
	return {};
}

// The tag parameter of a From or To value (outside the URI's brackets).
std::string_view tag_of(std::string_view v)
{
	// Searching from the closing bracket skips parameters of the URI itself: "<sip:a;x=1>;tag=77"
	// gives "77". Without brackets the search starts at the beginning.
	const size_t gt = v.find('>');
	size_t from = gt == std::string_view::npos ? 0 : gt;
	for (;;) {
		const size_t semi = v.find(';', from);
		if (semi == std::string_view::npos)
			return {};
		std::string_view p = v.substr(semi + 1);
		while (!p.empty() && p.front() == ' ')
			p.remove_prefix(1);
		if (p.size() > 4 && !strncasecmp(p.data(), "tag=", 4)) {
			p.remove_prefix(4);
			const size_t end = p.find_first_of(";, \t>");
			return p.substr(0, end);
		}
		from = semi + 1;
	}
}

// The URI of a Contact value.
std::string_view contact_uri(std::string_view v)
{
	// Inside brackets, semicolons belong to the URI: "<sip:b;x=1>;expires=60" gives "sip:b;x=1".
	// Without brackets the first semicolon starts the header's own parameters and ends the URI. An
	// unclosed bracket gives an empty result.
	const size_t lt = v.find('<');
	if (lt != std::string_view::npos) {
		const size_t gt = v.find('>', lt);
		return gt == std::string_view::npos ? std::string_view{} : v.substr(lt + 1, gt - lt - 1);
	}
	const size_t end = v.find_first_of(";, \t");
	return v.substr(0, end);
}

// An empty or oversized value leaves the field as it was. A tag learned earlier thus survives a
// message without one, and a value is not cut short, which would name a different dialog.
void copy_field(char *dst, size_t cap, std::string_view v)
{
	if (v.empty() || v.size() >= cap)
		return;
	memcpy(dst, v.data(), v.size());
	dst[v.size()] = '\0';
}

} // namespace

// Ends the move without reporting a phase.
void end_move(struct call *call)
{
	if (Move *m = move_of(call))
		release_move(m);
}

// Returns true when the event belongs to a move and must not be handled further. Events of a
// rebuild's call are consumed whole, so the application sees one call throughout.
bool netmove_call_event(enum ua_event ev, struct call *call, const char *text)
{
	if (!call)
		return false;
	Move *m = move_replaced_by(call);
	// A negative id tells the call being placed from the calls the application already knows,
	// whose events can also arrive during the connect.
	if (!m && g_connecting && call != g_connecting->call && call_id_of(call) < 0) {
		// The rebuild's call, raising events while it is being placed.
		m = g_connecting;
		if (!m->replacement)
			m->replacement = static_cast<struct call *>(mem_ref(call));
	}
	if (m) {
		if (ev == UA_EVENT_CALL_ESTABLISHED)
			replacement_established(m, static_cast<struct call *>(mem_ref(call)));
		else if (ev == UA_EVENT_CALL_CLOSED)
			replacement_closed(m, text);
		return true;
	}

	if (ev != UA_EVENT_CALL_CLOSED)
		return false;
	m = move_of(call);
	if (!m)
		return false;
	// A far end that accepts Replaces closes the old dialog, and that close can arrive before the
	// new call is established. It is held back until the rebuild's outcome is known.
	if (m->state == kRebuilding && m->replacement) {
		m->old_closed = true;
		snprintf(m->close_reason, sizeof m->close_reason, "%s", text ? text : "");
		log_info("network move: call=%d old dialog closed during the rebuild\n", m->id);
		return true;
	}
	release_move(m);
	return false;
}

void netmove_line_registered(struct ua *ua)
{
	// Sending can release moves and change the list, so the waiting ones are collected with
	// references first. Each is checked again before its turn, as an earlier send may have
	// affected it.
	std::vector<Move *> due;
	for (struct le *le = list_head(&g_moves); le; le = le->next) {
		auto *m = static_cast<Move *>(le->data);
		if (m->state == kWaiting && call_get_ua(m->call) == ua)
			due.push_back(static_cast<Move *>(mem_ref(m)));
	}
	for (Move *m : due) {
		if (!m->released && m->state == kWaiting) {
			log_info("network move: call=%d its line registered; the re-INVITE goes again\n", m->id);
			send_move_reinvite(m);
		}
		mem_deref(m);
	}
}

// Follows the INVITEs of the old dialogs. A rebuild's own INVITE has another Call-ID and is judged
// through netmove_call_event instead. Depending on the result, the move ends, retries, waits or
// schedules a rebuild.
void netmove_route_event(const struct sip_route_event *ev)
{
	if (!ev || ev->size < sizeof(struct sip_route_event) || list_isempty(&g_moves))
		return;
	if (strncmp(ev->method, "INVITE", sizeof ev->method) != 0)
		return;
	char callid[sizeof ev->callid + 1];
	// The field has a fixed size and may fill it without a terminator, so it is copied into a
	// buffer one byte longer.
	memcpy(callid, ev->callid, sizeof ev->callid);
	callid[sizeof ev->callid] = '\0';

	switch (ev->kind) {
	case SIP_ROUTE_REQUEST_CREATED:
		if (!callid[0])
			return;
		for (struct le *le = list_head(&g_moves); le; le = le->next) {
			auto *m = static_cast<Move *>(le->data);
			// A newer INVITE in the dialog, such as one repeated with credentials, takes over
			// here, and the result of the earlier one no longer matches.
			if (!strcmp(m->callid, callid))
				m->request_id = ev->request_id;
		}
		return;
	case SIP_ROUTE_CANDIDATE_SKIPPED:
		if (ev->retry_after_ms) {
			Move *m = move_by_request(ev->request_id);
			if (!m)
				m = move_by_callid(callid);
			if (m)
				m->skip_wait = ev->retry_after_ms;
		}
		return;
	case SIP_ROUTE_REQUEST_COMPLETED:
		break;
	default:
		return;
	}

	Move *m = move_by_request(ev->request_id);
	if (!m)
		m = move_by_callid(callid);
	// While probing, no re-INVITE for the new path has been sent, so a result must belong to the
	// previous path.
	if (!m || m->state == kProbing || ev->request_id != m->request_id)
		return;

	const int32_t sc = ev->scode;
	if (!sc) {
		const int err = ev->err;
		if (!err)
			return;
		if (m->state == kWaiting && !ev->transmitted)
			return;
		// Nothing was sent on the wire. A timeout or a failure after the fourth attempt means the
		// path is not usable yet, so the move waits for the line's registration; otherwise it
		// tries again after a second.
		if (m->state == kReinvitePending && !ev->transmitted) {
			if (err == RV_ETIMEDOUT || m->attempts > 3)
				move_waits(m, err);
			else
				send_after(m, 1000);
			return;
		}
		// After a timeout of a request that was sent, or during a rebuild, no retry is made; the
		// rebuild, the call's close or the give-up timer decides.
		if (m->state == kRebuilding || err == RV_ETIMEDOUT)
			return;
		if (m->attempts > 3)
			fail_move(m, 0);
		else
			send_after(m, 1000);
		return;
	}
	// This can also arrive during a rebuild. The old dialog has then moved after all, so the
	// replacement is dropped and the original call stays.
	if (sc >= 200 && sc <= 299) {
		drop_replacement(m);
		report_move_phase(m, 2, sc);
		release_move(m);
		return;
	}
	// 401 and 407 are challenges that lead to a new request with credentials. In SIP, 408 and 481
	// call for the end of the dialog, so the move is left to the call's close event or the give-up
	// timer.
	if (sc == 401 || sc == 407 || sc == 408 || sc == 481)
		return;
	if (sc == 491) {
		++m->refusals;
		// Only the first 491 of a move schedules a rebuild. Later ones neither push the delay back
		// nor cause a second rebuild after a failed one.
		if (m->refusals == 1 && m->state == kReinvitePending)
			tmr_start(&m->step, kRebuildDelayMs, rebuild_handler, m);
		return;
	}
	if (sc < 500) {
		// Below 300 only provisional answers remain here, as 2xx was handled above. While a
		// rebuild is pending, a refusal of the old re-INVITE does not decide the move.
		if (m->state == kRebuilding || sc < 300)
			return;
		fail_move(m, sc);
		return;
	}
	if (m->state == kRebuilding || ev->retry_after_ms)
		return;
	// For example, a 503 without a retry time on attempt 2 is retried after 1000 ms, while on
	// attempt 4 it fails the move with 503.
	if (m->attempts > 3)
		fail_move(m, sc);
	else
		send_after(m, 1000);
}

// Learns the dialog identities that a rebuild needs from INVITE requests and their 2xx responses,
// in both directions. Provisional and failure responses are skipped.
void netmove_trace(bool sent, std::string_view msg)
{
	const bool response = msg.size() > 8 && !msg.compare(0, 8, "SIP/2.0 ");
	if (response) {
		const int status = atoi(std::string(msg.substr(8, 3)).c_str());
		if (status < 200 || status > 299)
			return;
		std::string_view cseq = header(msg, "CSeq", '\0');
		if (cseq.find("INVITE") == std::string_view::npos)
			return;
	} else if (msg.compare(0, 7, "INVITE ") != 0) {
		return;
	}
	const std::string_view cid = header(msg, "Call-ID", 'i');
	// The limit guarantees that the Call-ID and its terminator fit the slot in the copy below.
	if (cid.empty() || cid.size() >= sizeof(DialogIdentity::call_id))
		return;
	const std::string_view from_tag = tag_of(header(msg, "From", 'f'));
	const std::string_view to_tag = tag_of(header(msg, "To", 't'));
	// Our tag: From of what we send as request or receive as response.
	const bool ours_from = sent != response;
	const std::string_view local = ours_from ? from_tag : to_tag;
	const std::string_view remote = ours_from ? to_tag : from_tag;

	DialogIdentity *slot = nullptr;
	for (auto &d : g_identities)
		if (d.call_id[0] && cid == d.call_id)
			slot = &d;
	if (!slot) {
		// An empty entry, else the one updated longest ago.
		for (auto &d : g_identities)
			if (!d.call_id[0]) {
				slot = &d;
				break;
			}
		if (!slot) {
			slot = &g_identities[0];
			for (auto &d : g_identities)
				if (d.updated_at < slot->updated_at)
					slot = &d;
		}
		*slot = DialogIdentity{};
		memcpy(slot->call_id, cid.data(), cid.size());
		slot->call_id[cid.size()] = '\0';
	}
	copy_field(slot->local_tag, sizeof slot->local_tag, local);
	copy_field(slot->remote_tag, sizeof slot->remote_tag, remote);
	// Only a received message carries the far end's Contact; the one in a sent message is our own.
	if (!sent)
		copy_field(slot->remote_target, sizeof slot->remote_target, contact_uri(header(msg, "Contact", 'm')));
	slot->updated_at = now_ms();
}

void netmove_teardown()
{
	// release_move unlinks the head, so each pass shortens the list until it is empty.
	while (struct le *le = list_head(&g_moves))
		release_move(static_cast<Move *>(le->data));
	g_connecting = nullptr;
	dialog_identity_clear();
	Shim &s = shim();
	s.move_state = nullptr;
	s.move_fail_waiting = nullptr;
	s.move_end = nullptr;
	session_timer_set_move_probe(nullptr);
}

// Copies the entry out, because a later message can overwrite the slot. out may be null to test
// only whether the dialog is known.
bool dialog_identity_find(const char *call_id, DialogIdentity *out)
{
	if (!call_id || !*call_id)
		return false;
	for (const auto &d : g_identities) {
		if (d.call_id[0] && !strcmp(d.call_id, call_id)) {
			if (out)
				*out = d;
			return true;
		}
	}
	return false;
}

void dialog_identity_clear()
{
	for (auto &d : g_identities)
		d = DialogIdentity{};
}

// Builds the call target with an embedded Replaces header, where %3B and %3D are the escaped ';'
// and '='. The to-tag is the far end's tag because Replaces names the dialog as its receiver sees
// it. Call-ID "c1", remote tag "r" and local tag "l" give
// "?Replaces=c1%3Bto-tag%3Dr%3Bfrom-tag%3Dl". A result over 639 characters is returned as empty,
// and no rebuild is made.
std::string replaces_target(const DialogIdentity &d)
{
	std::string t = std::string("<") + d.remote_target + "?Replaces=" + escape(d.call_id) + "%3Bto-tag%3D" +
			escape(d.remote_tag) + "%3Bfrom-tag%3D" + escape(d.local_tag) + ">";
	return t.size() > kTargetMax ? std::string() : t;
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

// Entry point for other threads: hands the arguments to reset_cmd on the SIP thread and returns
// its result, 0 on success.
extern "C" int engine_reset_transports(int32_t reregister, int32_t reinvite_calls)
{
	ResetArgs a{reregister, reinvite_calls};
	return run_on_sip_thread(reset_cmd, &a);
}
