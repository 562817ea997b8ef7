// Media path watchdog: every 250 ms it checks each established call's
// microphone, sender and far end. A silent microphone gets its devices
// restarted, a stalled sender its transmit pipeline; a broken media path
// gets reconnect holds (hold re-INVITE, then resume) and, when it does not
// come back within the media-lost time, the call is hung up as lost.
#include "media_watchdog.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sdp.h>
#include <base/tmr.h>
#include <base/udp.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace rovuzo::shim {

// Compares what arrives and leaves on each established call with the clock and repairs what has
// stopped. media_observer, hooked to the call's RTP and RTCP sockets, classifies each datagram
// with media_watch_scan and notes arrivals and the far end's counts in Observed. On the SIP
// thread, tick keeps one Watch per call, found by SIP Call-ID, and passes it to check_capture,
// check_send and check_media_path. A reconnect hold started there is ended by resume_poll on the
// Watch's own timer. media_watch_start must run before media_watch_arm has an effect, and
// media_watch_close takes the hooks off again.
DatagramScan media_watch_scan(const uint8_t *p, size_t len, bool ssrc_known, uint32_t local_ssrc)
{
	DatagramScan r;
	// Both RTP and RTCP carry version 2 in the top two bits; anything shorter than 8 bytes or with
	// another version is not media.
	if (!p || len < 8 || (p[0] >> 6) != 2)
		return r;
	// RTCP packet types 200 to 204 fill the byte where RTP has its marker bit and payload type. An
	// RTP packet with the marker set and payload type 72 to 76 would therefore be taken for RTCP.
	if (p[1] < 200 || p[1] > 204) {
		r.kind = DatagramScan::rtp;
		return r;
	}
	r.kind = DatagramScan::rtcp;
	auto u32 = [](const uint8_t *b) {
		return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
	};
	size_t off = 0;
	while (len - off >= 4) {
		const uint8_t *pk = p + off;
		if ((pk[0] >> 6) != 2)
			break;
		// The length field counts 32-bit words less one: a receiver report with one block has 7,
		// so 7 * 4 + 4 = 32 bytes. A packet claiming more than is left ends the scan, but what was
		// found before it is kept.
		size_t plen = (size_t(pk[2]) << 8 | pk[3]) * 4 + 4;
		if (plen > len - off)
			break;
		uint32_t count = pk[0] & 0x1F;
		// Report blocks start after 28 bytes in a sender report and after 8 in a receiver report;
		// other types have none to read. Each block takes 24 bytes.
		size_t first = pk[1] == 200 ? 28 : pk[1] == 201 ? 8 : 0;
		if (first && count && ssrc_known) {
			for (uint32_t i = 0; i < count; ++i) {
				size_t b = first + size_t(i) * 24;
				if (b + 24 > plen)
					break;
				if (u32(pk + b) == local_ssrc) {
					r.block_found = true;
					// Offset 8 of a block holds the extended highest sequence number the far end
					// received from us. If several blocks name our SSRC, the last one counts.
					r.far_received_seq = u32(pk + b + 8);
				}
			}
		}
		off += plen;
	}
	return r;
}

namespace {

// What the receive hook writes; it may run on the RTP receive thread while
// the tick reads. Released observers are freed only a while after their
// hooks were removed, so that a hook call in progress never loses it.
struct Observed {
	std::atomic<uint64_t> last_rx_at{0};
	std::atomic<bool> rx_seen{false};
	std::atomic<bool> rtcp_seen{false};
	// Set once the far end paused for at least a second and then went on, outside a loss episode.
	// Without RTCP, such a far end may simply be silent, so its silence proves little.
	std::atomic<bool> rx_gap_seen{false};
	std::atomic<uint32_t> far_received_seq{0};
	std::atomic<bool> far_count_known{false};
	// Set by the first real advance and required for the uplink check: a far end that never
	// counted our packets cannot be said to have stopped.
	std::atomic<bool> far_count_advancing{false};
	std::atomic<uint64_t> far_count_advanced_at{0};
	std::atomic<uint32_t> rtcp_received{0};
	std::atomic<uint64_t> last_rtcp_at{0};
	std::atomic<uint32_t> rtcp_count_at_advance{0};
	// Written by the tick, read by the hook.
	std::atomic<uint32_t> local_ssrc{0};
	std::atomic<bool> ssrc_known{false};
	// Keeps the gaps of a loss, which our own holds may cause, from being taken for a habit of the
	// far end.
	std::atomic<bool> episode_active{false};
	// Not atomic: it is set before the hooks are registered and not changed after.
	uint32_t media_stall_ms = 0;
	uint64_t released_at = 0;
};

struct Watch {
	std::string sip_call_id;
	int32_t id = -1;
	// The call's RTP socket when watching started, only compared: a counted
	// reference would keep the socket delivering packets to the receiver of
	// a stream already freed. The record goes with its call's close.
	const struct rtp_sock *rtp = nullptr;
	struct udp_helper *rtp_observer = nullptr, *rtcp_observer = nullptr;
	Observed *obs = nullptr;
	// Start of the silence measurement when no later packet came; moved to now whenever the path
	// is not being watched.
	uint64_t silence_since = 0;
	uint64_t lost_reference_at = 0;
	uint64_t episode_started_at = 0;
	// Not reset when an episode ends, so a new loss soon after a recovery still waits out the 10 s
	// since the last hold.
	uint64_t next_attempt_at = 0;
	uint64_t restored_since = 0;
	uint32_t attempts = 0;
	// Decided up to the first attempt. When false, that one hold is all that happens: no loss is
	// announced and the call is not hung up for it.
	bool hold_allowed = false;
	bool announced = false;
	bool in_reconnect_hold = false;
	uint64_t hold_started_at = 0;
	// Its callback gets the Watch's address, so the record must not move (hence the unique_ptr)
	// and release_watch must cancel the timer before the record is freed.
	struct tmr resume_tmr;
	uint64_t capture_frames = 0;
	uint64_t capture_progress_at = 0;
	uint64_t capture_next_restart_at = 0;
	uint32_t capture_backoff_ms = 2000;
	uint32_t capture_restarts = 0;
	bool capture_watching = false;
	bool capture_first_input = false;
	bool capture_hands_free = false;
	uint64_t capture_started_at = 0;
	uint32_t tx_packets = 0;
	bool tx_seen = false;
	uint64_t tx_progress_at = 0;
	// Silence of the sender is counted from here when this is later than the last packet sent; a
	// restart or a pause in sending moves it to now.
	uint64_t send_reference_at = 0;
	uint64_t send_next_restart_at = 0;
	uint32_t send_backoff_ms = 2000;
	uint32_t send_restarts = 0;
	uint64_t advance_seen_at = 0;
	uint32_t tx_packets_at_advance = 0;
	bool uplink_episode = false;
};

// SIP thread only.
std::list<std::unique_ptr<Watch>> g_watches;
std::list<std::unique_ptr<Observed>> g_released;
struct tmr g_tick;
bool g_enabled = false;

uint64_t later(uint64_t a, uint64_t b)
{
	return a > b ? a : b;
}

// Notes a datagram's arrival and returns false in each case, so it only watches. RTCP counts as a
// sign of life just like RTP. The atomics are relaxed because each value is read as a sample on
// its own.
bool media_observer(struct sa *, struct mbuf *mb, void *arg)
{
	auto *o = static_cast<Observed *>(arg);
	DatagramScan d = media_watch_scan(mbuf_buf(mb), mbuf_get_left(mb),
		o->ssrc_known.load(std::memory_order_relaxed), o->local_ssrc.load(std::memory_order_relaxed));
	if (d.kind == DatagramScan::ignored)
		return false;
	uint64_t now = now_ms();
	if (d.kind == DatagramScan::rtcp) {
		o->rtcp_seen.store(true, std::memory_order_relaxed);
		uint32_t n = o->rtcp_received.fetch_add(1, std::memory_order_relaxed) + 1;
		o->last_rtcp_at.store(now, std::memory_order_relaxed);
		if (d.block_found) {
			bool known = o->far_count_known.exchange(true, std::memory_order_relaxed);
			uint32_t before = o->far_received_seq.exchange(d.far_received_seq, std::memory_order_relaxed);
			// The signed difference survives the counter's wrap: from 0xFFFFFFFF to 1 it is 2, an
			// advance. A repeated or older report gives 0 or less. The first report only sets the
			// baseline.
			if (known && static_cast<int32_t>(d.far_received_seq - before) > 0) {
				o->rtcp_count_at_advance.store(n, std::memory_order_relaxed);
				o->far_count_advanced_at.store(now, std::memory_order_relaxed);
				o->far_count_advancing.store(true, std::memory_order_relaxed);
			}
		}
	}
	uint64_t last = o->last_rx_at.load(std::memory_order_relaxed);
	// Must run before last_rx_at is overwritten below. With a media_stall_ms of 4000, pauses from
	// 1000 to 7999 ms count.
	if (o->rx_seen.load(std::memory_order_relaxed) && !o->episode_active.load(std::memory_order_relaxed)) {
		uint64_t gap = now - last;
		if (gap >= 1000 && gap < 2ull * o->media_stall_ms)
			o->rx_gap_seen.store(true, std::memory_order_relaxed);
	}
	o->last_rx_at.store(now, std::memory_order_relaxed);
	o->rx_seen.store(true, std::memory_order_relaxed);
	return false;
}

// Phase 5 announces a loss, 6 its end and 7 that the call is given up.
void report_network(int32_t id, int32_t phase)
{
	if (id >= 0)
		raise(&engine_start_config::on_call_network, id, phase, int32_t(0));
}

// The hooks are removed first; only then is the observer stamped and parked on g_released, where
// it stays for at least a second. The pointers are nulled, so a second call finds nothing left to
// release.
void release_watch(Watch &w)
{
	tmr_cancel(&w.resume_tmr);
	w.rtp_observer = static_cast<struct udp_helper *>(mem_deref(w.rtp_observer));
	w.rtcp_observer = static_cast<struct udp_helper *>(mem_deref(w.rtcp_observer));
	w.rtp = nullptr;
	if (w.obs) {
		w.obs->released_at = now_ms();
		try {
			g_released.emplace_back(w.obs);
		} catch (const std::bad_alloc &) {
			// Kept rather than freed under a hook that may still run.
		}
		w.obs = nullptr;
	}
}

void free_released(bool all)
{
	uint64_t now = now_ms();
	g_released.remove_if([&](const std::unique_ptr<Observed> &o) { return all || now - o->released_at >= 1000; });
}

Watch *find_watch(const char *sip_call_id)
{
	if (!sip_call_id)
		return nullptr;
	for (auto &w : g_watches)
		if (w->sip_call_id == sip_call_id)
			return w.get();
	return nullptr;
}

// Closes a loss episode. Phase 6 is sent only when phase 5 was and the caller wants a report; a
// network move ends episodes silently. A running reconnect hold is not touched: resume_poll or
// leave_reconnect_hold ends it.
void end_loss_episode(Watch &w, bool report)
{
	if (!w.attempts && !w.episode_started_at)
		return;
	if (report && w.announced)
		report_network(w.id, 6);
	w.episode_started_at = 0;
	w.uplink_episode = false;
	w.restored_since = 0;
	w.attempts = 0;
	w.hold_allowed = false;
	w.announced = false;
	w.obs->episode_active.store(false, std::memory_order_relaxed);
}

// Leaves a reconnect hold without resuming; the stream's hold state follows
// the call's own.
void leave_reconnect_hold(Watch &w, struct call *call)
{
	if (!w.in_reconnect_hold)
		return;
	w.in_reconnect_hold = false;
	tmr_cancel(&w.resume_tmr);
	hold_intent_remove(w.sip_call_id.c_str());
	if (call)
		if (struct stream *st = audio_strm(call_audio(call)))
			stream_hold(st, call_is_onhold(call));
}

int move_state(struct call *call)
{
	auto fn = shim().move_state;
	return fn ? fn(call) : 0;
}

bool source_is_bridge()
{
	return strcasecmp(conf_config()->audio.src_mod, "rovuzo_bridge") == 0;
}

// Ends a reconnect hold, polled every 100 ms until the hold's own re-INVITE is through and the SDP
// may change again. After 40 s it stops waiting and goes on anyway.
void resume_poll(void *arg)
{
	auto *w = static_cast<Watch *>(arg);
	uint64_t now = now_ms();
	struct call *call = uag_call_find(w->sip_call_id.c_str());
	if (!call || call_state(call) != CALL_STATE_ESTABLISHED) {
		w->in_reconnect_hold = false;
		return;
	}
	if (!call_sdp_change_allowed(call) && now - w->hold_started_at < 40000) {
		tmr_start(&w->resume_tmr, 100, resume_poll, w);
		return;
	}
	hold_intent_release_done(call);
	w->in_reconnect_hold = false;
	tmr_cancel(&w->resume_tmr);
	struct stream *st = audio_strm(call_audio(call));
	// The stream takes the call's own hold state, so a hold the user set meanwhile stays. In that
	// case, and during a network move, no resume is sent.
	if (st)
		stream_hold(st, call_is_onhold(call));
	if (call_is_onhold(call) || move_state(call))
		return;
	// The intent is recorded before the re-INVITE goes out and withdrawn if that fails.
	hold_intent_set(w->sip_call_id.c_str(), 3);
	unsigned long long held = now - w->hold_started_at;
	if (int err = call_modify(call)) {
		hold_intent_remove(w->sip_call_id.c_str());
		log_warning("media path: call=%d resume after %llu ms failed (%m)\n", w->id, held, err);
	} else {
		log_info("media path: call=%d resumes after %llu ms\n", w->id, held);
	}
}

// Returns null for a call without a Call-ID, with one of 128 characters or more, or when a hook
// cannot be registered; the tick tries again on its next turn.
Watch *create_watch(struct call *call, int32_t id, struct rtp_sock *rtp, uint64_t now)
{
	const char *cid = call_id(call);
	if (!cid || strlen(cid) >= 128)
		return nullptr;
	auto w = std::make_unique<Watch>();
	w->obs = new Observed;
	w->obs->media_stall_ms = shim().env.media_stall_ms;
	w->sip_call_id = cid;
	w->id = id;
	tmr_init(&w->resume_tmr);
	w->rtp = rtp;
	int err = udp_register_helper(&w->rtp_observer, rtp_sock(rtp), 100, nullptr, media_observer, w->obs);
	struct udp_sock *rtcp = rtcp_sock(rtp);
	// When RTP and RTCP share a socket, one hook sees both; a second would count each packet
	// twice.
	if (!err && rtcp && rtcp != rtp_sock(rtp))
		err = udp_register_helper(&w->rtcp_observer, rtcp, 100, nullptr, media_observer, w->obs);
	if (err) {
		log_warning("media path: call=%d not watched (%m)\n", id, err);
		release_watch(*w);
		return nullptr;
	}
	// All clocks start now, so a new call gets the full stall times before anything is restarted.
	w->silence_since = w->capture_progress_at = w->tx_progress_at = w->send_reference_at = now;
	w->capture_backoff_ms = w->send_backoff_ms = 2000;
	w->obs->local_ssrc.store(rtp_sess_ssrc(rtp), std::memory_order_relaxed);
	// The hooks are already running by now; until this is set they skip the report blocks.
	w->obs->ssrc_known.store(true, std::memory_order_relaxed);
	g_watches.push_back(std::move(w));
	return g_watches.back().get();
}

void check_capture(Watch &w, struct call *call, struct audio *au, uint64_t now)
{
	const EngineEnv &env = shim().env;
	if (!env.capture_stall_ms || !au)
		return;
	bool bridge = source_is_bridge();
	// A source that is inactive, muted or whose bridge route is not up delivers nothing by right.
	// The reference moves along, so this time does not count as a stall later.
	if (!audio_source_is_active(au) || audio_ismuted(au) || (bridge && shim().audio_route_lifecycle.load() != 3)) {
		w.capture_watching = false;
		w.capture_frames = audio_source_frames(au);
		w.capture_progress_at = now;
		return;
	}
	bool hands_free = false;
	if (bridge) {
		rovuzo_audio_bridge_stats bs;
		rovuzo_audio_bridge_get_stats(&bs);
		hands_free = bs.capture_transport == 3;
	}
	const char *kind = hands_free ? "hands-free" : "built-in";
	uint64_t frames = audio_source_frames(au);
	// The first tick of watching, and a change to or from hands-free, only take a new baseline;
	// the stall is measured from the next tick on.
	if (!w.capture_watching || hands_free != w.capture_hands_free) {
		w.capture_watching = true;
		w.capture_first_input = false;
		w.capture_started_at = now;
		w.capture_hands_free = hands_free;
		w.capture_frames = frames;
		w.capture_progress_at = now;
		return;
	}
	if (frames != w.capture_frames) {
		if (!w.capture_first_input) {
			w.capture_first_input = true;
			log_info("capture: call=%d first input %llu ms after the source started (%s)\n", w.id,
				(unsigned long long)(now - w.capture_started_at), kind);
		}
		if (w.capture_restarts) {
			log_info("capture: call=%d delivers again after %u restart(s)\n", w.id, w.capture_restarts);
			w.capture_backoff_ms = 2000;
			w.capture_restarts = 0;
			w.capture_next_restart_at = 0;
		}
		w.capture_frames = frames;
		w.capture_progress_at = now;
		return;
	}
	// A hands-free source that has not delivered yet gets 3 s to begin; after its first input the
	// configured time applies.
	uint64_t threshold = hands_free && !w.capture_first_input ? 3000 : env.capture_stall_ms;
	uint64_t silent = now - w.capture_progress_at;
	if (silent < threshold || now < w.capture_next_restart_at)
		return;
	int err = audio_restart_devices(au);
	// The clock is read again because the restart itself takes time, which must count neither as
	// silence nor towards the wait before the next one.
	uint64_t at = now_ms();
	++w.capture_restarts;
	w.capture_next_restart_at = at + w.capture_backoff_ms;
	// The waits between restarts are 2, 4, 8 and then 10 s; the first new frame sets them back to
	// 2 s.
	w.capture_backoff_ms = w.capture_backoff_ms * 2 > 10000 ? 10000 : w.capture_backoff_ms * 2;
	w.capture_first_input = false;
	w.capture_started_at = w.capture_progress_at = at;
	w.capture_hands_free = hands_free;
	w.capture_frames = audio_source_frames(au);
	if (err)
		log_warning("capture: call=%d nothing from the microphone for %llu ms (%s); audio devices restart %u "
			    "failed (%m)\n",
			w.id, (unsigned long long)silent, kind, w.capture_restarts, err);
	else
		log_warning("capture: call=%d nothing from the microphone for %llu ms (%s); audio devices restarted "
			    "(restart %u; %llu silence packets so far)\n",
			w.id, (unsigned long long)silent, kind, w.capture_restarts,
			(unsigned long long)audio_tx_silence_packets(au));
	(void)call;
}

bool sends(struct sdp_media *m)
{
	if (!m)
		return false;
	enum sdp_dir d = sdp_media_dir(m);
	return d == SDP_SENDONLY || d == SDP_SENDRECV;
}

void check_send(Watch &w, struct call *call, struct audio *au, struct stream *st, uint64_t now)
{
	const EngineEnv &env = shim().env;
	if (!env.send_stall_ms)
		return;
	// A call that has not sent a packet yet is left alone, as is one whose direction or hold state
	// lets it be silent.
	bool applicable =
		au && w.tx_seen && sends(stream_sdpmedia(st)) && !call_is_onhold(call) && !w.in_reconnect_hold;
	if (move_state(call) || !applicable) {
		w.send_reference_at = now;
		return;
	}
	// The reference was moved to the time of the restart, so a later progress means packets have
	// left since then.
	if (w.send_restarts && w.tx_progress_at > w.send_reference_at) {
		log_info("send: call=%d sends again after %u restart(s)\n", w.id, w.send_restarts);
		w.send_backoff_ms = 2000;
		w.send_restarts = 0;
		w.send_next_restart_at = 0;
	}
	uint64_t silent = now - later(w.tx_progress_at, w.send_reference_at);
	if (silent < env.send_stall_ms || now < w.send_next_restart_at)
		return;
	int err = audio_restart_tx(au);
	++w.send_restarts;
	w.send_next_restart_at = now + w.send_backoff_ms;
	w.send_backoff_ms = w.send_backoff_ms * 2 > 10000 ? 10000 : w.send_backoff_ms * 2;
	// Silence is counted anew from the restart, so each logged duration covers only the time since
	// the last one.
	w.send_reference_at = now;
	if (err)
		log_warning("send: call=%d sent nothing for %llu ms; sender restart %u failed (%m)\n", w.id,
			(unsigned long long)silent, w.send_restarts, err);
	else
		log_warning("send: call=%d sent nothing for %llu ms; sender woken and enabled again (restart %u; %llu "
			    "failed pacer waits so far)\n",
			w.id, (unsigned long long)silent, w.send_restarts,
			(unsigned long long)audio_tx_wait_errors(au));
}

// While the path is not watched (held, moving, not send-receive) the far end
// need not count what we send; the uplink check starts again from now.
void restart_uplink_reference(Watch &w, uint64_t now)
{
	Observed &o = *w.obs;
	o.rtcp_count_at_advance.store(o.rtcp_received.load(std::memory_order_relaxed), std::memory_order_relaxed);
	o.far_count_advanced_at.store(now, std::memory_order_relaxed);
	// Given the same value as far_count_advanced_at, so that the tick does not take this reset for
	// a new advance.
	w.advance_seen_at = now;
	w.tx_packets_at_advance = w.tx_packets;
}

// Returns true when the call is lost (to be hung up after the tick).
bool check_media_path(Watch &w, struct call *call, struct stream *st, uint64_t now)
{
	const EngineEnv &env = shim().env;
	if (!env.media_stall_ms)
		return false;
	Observed &o = *w.obs;
	uint64_t last_rx = o.last_rx_at.load(std::memory_order_relaxed);
	bool rtcp_seen = o.rtcp_seen.load(std::memory_order_relaxed);
	bool gap_seen = o.rx_gap_seen.load(std::memory_order_relaxed);
	uint64_t silence = now - later(last_rx, w.silence_since);
	// A far end that sends RTCP is heard from even when it has no audio, so its silence is
	// believed sooner: 4 s against 8 s with the default setting.
	uint64_t threshold = rtcp_seen ? env.media_stall_ms : 2ull * env.media_stall_ms;

	bool stalled = silence >= threshold;
	bool uplink = false;
	uint64_t advanced_at = o.far_count_advanced_at.load(std::memory_order_relaxed);
	if (!stalled && env.uplink_stall_ms && o.far_count_advancing.load(std::memory_order_relaxed)) {
		uint32_t rtcp_n = o.rtcp_received.load(std::memory_order_relaxed);
		uint32_t rtcp_at_adv = o.rtcp_count_at_advance.load(std::memory_order_relaxed);
		uint64_t last_rtcp = o.last_rtcp_at.load(std::memory_order_relaxed);
		// The uplink counts as dead only if the far end's count stood still for the whole time
		// although two or more RTCP datagrams came since, the latest of them recently, and we sent
		// at least 100 packets and are still sending. Missing reports alone or a quiet sender
		// therefore do not trigger it.
		uplink = now - advanced_at >= env.uplink_stall_ms && rtcp_n - rtcp_at_adv >= 2 &&
			 now - last_rtcp < env.uplink_stall_ms && w.tx_packets - w.tx_packets_at_advance >= 100 &&
			 now - w.tx_progress_at < 1000;
		stalled = uplink;
	}

	// Checked before the reconnect hold below, so a call can be given up in the middle of a hold.
	// The time runs from the first hold: with the defaults, a far end that sent RTCP and falls
	// silent gets its hold after about 4 s and is given up about 30 s later.
	if (w.episode_started_at && w.hold_allowed && stalled && now - w.episode_started_at >= env.media_lost_ms) {
		unsigned long long since = now - w.lost_reference_at;
		if (w.uplink_episode)
			log_warning("media path: call=%d the far end has counted none of our packets for %llu ms after "
				    "%u reconnect hold(s); the call is lost\n",
				w.id, since, w.attempts);
		else
			log_warning("media path: call=%d nothing from the far end for %llu ms after %u reconnect "
				    "hold(s); the call is lost\n",
				w.id, since, w.attempts);
		if (w.in_reconnect_hold) {
			w.in_reconnect_hold = false;
			tmr_cancel(&w.resume_tmr);
			hold_intent_remove(w.sip_call_id.c_str());
		}
		report_network(w.id, 7);
		w.episode_started_at = 0;
		return true;
	}
	// The far end may rightly send nothing during our hold; nothing more is judged until
	// resume_poll has ended it.
	if (w.in_reconnect_hold)
		return false;

	struct sdp_media *m = stream_sdpmedia(st);
	bool on_hold = call_is_onhold(call);
	bool sendrecv = m && sdp_media_dir(m) == SDP_SENDRECV;
	// A network move repairs the path itself, so the episode ends without a report and the
	// references start again. Only a move that is waiting is failed from here, when a far end
	// whose silence means something has gone quiet.
	if (int ms = move_state(call)) {
		end_loss_episode(w, false);
		w.silence_since = now;
		restart_uplink_reference(w, now);
		bool regular = rtcp_seen || !gap_seen;
		if (ms == 4 && !on_hold && sendrecv && o.rx_seen.load(std::memory_order_relaxed) && last_rx &&
			regular && now - last_rx >= threshold) {
			log_warning(
				"network move: call=%d nothing from the far end for %llu ms while its move waits; the "
				"move fails\n",
				w.id, (unsigned long long)(now - last_rx));
			if (auto fail = shim().move_fail_waiting)
				fail(call);
		}
		return false;
	}
	// Watching needs a path open in both directions and at least one datagram received; a call
	// that never heard the far end starts no episode. Of these cases only a hold closes a running
	// episode.
	if (!m || on_hold || !o.rx_seen.load(std::memory_order_relaxed) || !sendrecv) {
		if (on_hold)
			end_loss_episode(w, true);
		w.silence_since = now;
		restart_uplink_reference(w, now);
		return false;
	}

	if (stalled) {
		w.restored_since = 0;
		if (w.attempts && !w.hold_allowed)
			return false;
		if (!w.attempts)
			w.hold_allowed = rtcp_seen || !gap_seen;
		// Nothing has been changed for this attempt yet, so the next tick simply tries again.
		if (now < w.next_attempt_at || !call_sdp_change_allowed(call))
			return false;
		if (!w.attempts) {
			w.uplink_episode = uplink;
			w.lost_reference_at = uplink ? advanced_at : later(last_rx, w.silence_since);
			w.episode_started_at = now;
			o.episode_active.store(true, std::memory_order_relaxed);
			if (w.hold_allowed) {
				w.announced = true;
				report_network(w.id, 5);
			}
		}
		++w.attempts;
		// Set before the hold is tried, so a failed re-INVITE also waits 10 s.
		w.next_attempt_at = now + 10000;
		if (uplink)
			log_info("media path: call=%d the far end has counted none of our packets for %llu ms while we "
				 "send; reconnect hold (attempt %u)\n",
				w.id, (unsigned long long)(now - advanced_at), w.attempts);
		else
			log_info("media path: call=%d nothing from the far end for %llu ms; reconnect hold (attempt "
				 "%u%s)\n",
				w.id, (unsigned long long)silence, w.attempts,
				w.hold_allowed ? "" : ", a far end that may be silent");
		// Intent and stream hold are in place before the re-INVITE is built; if it fails, both are
		// undone and the call goes on as before.
		hold_intent_set(w.sip_call_id.c_str(), 1);
		stream_hold(st, true);
		if (int err = call_modify(call)) {
			log_warning("media path: call=%d hold re-INVITE failed (%m)\n", w.id, err);
			stream_hold(st, false);
			hold_intent_remove(w.sip_call_id.c_str());
		} else {
			w.in_reconnect_hold = true;
			w.hold_started_at = now;
			tmr_start(&w.resume_tmr, 100, resume_poll, &w);
		}
		return false;
	}

	if (w.episode_started_at || w.attempts) {
		if (!w.restored_since)
			w.restored_since = now;
		// The path must have been up for 1.5 s and must still deliver. After a single stray packet
		// the silence has itself grown to 1.5 s by then, and the episode stays open.
		if (silence < 500 && now - w.restored_since >= 1500) {
			log_info("media path: call=%d %s again, %llu ms after the loss's first hold; %u attempt(s)\n",
				w.id, w.uplink_episode ? "the far end counts our packets" : "hears the far end",
				(unsigned long long)(now - w.episode_started_at), w.attempts);
			end_loss_episode(w, true);
		}
	}
	return false;
}

// The tick runs while there is something to watch or to clean up: calls,
// their records, hold intents, observers waiting to be freed.
bool work_left()
{
	return call_entry_count() > 0 || !g_watches.empty() || !g_released.empty() || hold_intents_pending();
}

void tick(void *)
{
	uint64_t now = now_ms();
	// Records whose call is gone or whose RTP socket changed.
	for (auto it = g_watches.begin(); it != g_watches.end();) {
		struct call *c = uag_call_find((*it)->sip_call_id.c_str());
		struct stream *st = c ? audio_strm(call_audio(c)) : nullptr;
		// A changed RTP socket, for example after a move, makes the old hooks useless; the loop
		// below then builds a new record with fresh clocks in the same tick.
		if (!c || !st || stream_rtp_sock(st) != (*it)->rtp) {
			release_watch(**it);
			it = g_watches.erase(it);
		} else {
			++it;
		}
	}
	hold_intents_prune();
	free_released(false);

	std::vector<std::pair<int32_t, std::string>> lost;
	for (auto [id, call] : calls_snapshot_ids()) {
		// The snapshot may be out of date: work on an earlier call in this loop can end a later
		// one.
		if (call_by_id(id) != call)
			continue;
		hold_intent_release_done(call);
		struct audio *au = call_audio(call);
		struct stream *st = au ? audio_strm(au) : nullptr;
		struct rtp_sock *rtp = st ? stream_rtp_sock(st) : nullptr;
		if (call_state(call) != CALL_STATE_ESTABLISHED || !st || !rtp)
			continue;
		Watch *w = find_watch(call_id(call));
		if (!w) {
			w = create_watch(call, id, rtp, now);
			if (!w)
				continue;
		}
		w->id = id;
		uint32_t tx = stream_metric_get_tx_n_packets(st);
		// Compared for any change rather than for growth, so a counter that starts again also
		// counts as sending.
		if (tx != w->tx_packets) {
			w->tx_packets = tx;
			w->tx_progress_at = now;
			w->tx_seen = true;
		}
		uint64_t adv = w->obs->far_count_advanced_at.load(std::memory_order_relaxed);
		// The hook cannot see our packet count, so the tick takes it when it first notices an
		// advance, up to one tick late.
		if (adv != w->advance_seen_at) {
			w->advance_seen_at = adv;
			w->tx_packets_at_advance = tx;
		}
		uint32_t ssrc = rtp_sess_ssrc(rtp);
		// Reports on the old SSRC say nothing about the new one. The uplink check stays off until
		// the far end's count for the new SSRC has advanced.
		if (ssrc != w->obs->local_ssrc.load(std::memory_order_relaxed)) {
			w->obs->local_ssrc.store(ssrc, std::memory_order_relaxed);
			w->obs->far_count_known.store(false, std::memory_order_relaxed);
			w->obs->far_count_advancing.store(false, std::memory_order_relaxed);
		}
		check_capture(*w, call, au, now);
		check_send(*w, call, au, st, now);
		if (check_media_path(*w, call, st, now))
			lost.emplace_back(id, w->sip_call_id);
	}

	// Hanging up waits until the loop is over, because a close erases the call's record. Each call
	// is looked up again by its Call-ID, as an earlier hang-up may have ended it.
	for (auto &[id, cid] : lost) {
		struct call *call = uag_call_find(cid.c_str());
		if (!call)
			continue;
		if (auto end = shim().move_end)
			end(call);
		ua_hangup(call_get_ua(call), call, 0, "Media lost");
	}
	// The timer fires once per start; when no work is left the tick stops and media_watch_arm has
	// to start it again.
	if (g_enabled && work_left())
		tmr_start(&g_tick, 250, tick, nullptr);
}

} // namespace

void media_watch_start()
{
	const EngineEnv &env = shim().env;
	log_info("engine cfg media_stall_ms=%u media_lost_ms=%u capture_stall_ms=%u send_stall_ms=%u "
		 "uplink_stall_ms=%u\n",
		env.media_stall_ms, env.media_lost_ms, env.capture_stall_ms, env.send_stall_ms, env.uplink_stall_ms);
	// All parked observers go here, whatever their age, including those the last close was still
	// keeping.
	free_released(true);
	tmr_init(&g_tick);
	g_enabled = true;
	// The tick waits for the first call (media_watch_arm).
	if (work_left())
		tmr_start(&g_tick, 250, tick, nullptr);
}

void media_watch_arm()
{
	// A running timer is left alone, since starting it again would push the next tick back. Calls
	// from other threads and before media_watch_start do nothing.
	if (g_enabled && on_sip_thread() && !tmr_isrunning(&g_tick))
		tmr_start(&g_tick, 250, tick, nullptr);
}

bool media_watch_armed()
{
	return g_enabled && tmr_isrunning(&g_tick);
}

void media_watch_close()
{
	if (!g_enabled)
		return;
	// Cleared before the timer is cancelled, so that neither a tick nor media_watch_arm starts it
	// again.
	g_enabled = false;
	tmr_cancel(&g_tick);
	for (auto &w : g_watches)
		release_watch(*w);
	g_watches.clear();
	// Hooks of streams that still run may be in progress: only observers
	// released a while ago go now, the rest with the next run.
	free_released(false);
}

void media_watch_call_closed(struct call *call)
{
	const char *cid = call ? call_id(call) : nullptr;
	if (!cid)
		return;
	for (auto it = g_watches.begin(); it != g_watches.end(); ++it) {
		if ((*it)->sip_call_id == cid) {
			// Removes the hooks and cancels the resume timer before the record, whose address that
			// timer holds, is freed.
			release_watch(**it);
			g_watches.erase(it);
			return;
		}
	}
}

// The user's own hold ends a loss episode, with phase 6 if the loss was announced. A reconnect
// hold still running ends by itself: resume_poll sees the call on hold and sends no resume.
void media_watch_user_hold(struct call *call, int32_t id)
{
	if (Watch *w = call ? find_watch(call_id(call)) : nullptr) {
		w->id = id;
		end_loss_episode(*w, true);
	}
}

void media_watch_leave_for_move(struct call *call, int32_t id)
{
	Watch *w = call ? find_watch(call_id(call)) : nullptr;
	if (!w)
		return;
	// The episode ends without a report. The hold is then dropped without a re-INVITE of its own,
	// leaving the next SDP exchange to the move.
	end_loss_episode(*w, false);
	if (w->in_reconnect_hold) {
		leave_reconnect_hold(*w, call);
		log_info("media path: call=%d leaves its recovery to the network move\n", id);
	}
}

} // namespace rovuzo::shim
