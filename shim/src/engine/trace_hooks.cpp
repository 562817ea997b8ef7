// The stack observation hooks: every SIP message (capture, end information,
// transfer acceptance, caller identity, summary and full trace lines), and
// the route and DNS events that become diagnostic records.
#include "netmove.h"
#include "session_timer.h"
#include "shim_state.h"
#include "tables.h"

#include <base/dns.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>
#include <uacore/call.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <cstring>
#include <memory>
#include <new>

namespace rovuzo::shim {
namespace {

// "address:port", empty when it cannot be printed.
void format_addr(char (&buf)[80], const struct sa *sa)
{
	buf[0] = '\0';
	// The buffer already holds an empty string, so a null address stays empty, and a failed print
	// has its partial text wiped.
	if (sa && base_snprintf(buf, sizeof buf, "%J", sa) < 0)
		buf[0] = '\0';
}

// The pointer borrows the optional's text, so the optional must outlive the callback it is passed
// to. An absent value becomes null, distinct from an empty string.
const char *opt(const std::optional<std::string> &v)
{
	return v ? v->c_str() : nullptr;
}

// Hands a received INVITE, or a 2xx or 422 answer to one, decoded to the
// session timer.
void observe_session_timer(const uint8_t *pkt, size_t len)
{
	struct mbuf *mb = mbuf_alloc(len);
	if (!mb)
		return;
	struct sip_msg *msg = nullptr;
	if (mbuf_write_mem(mb, pkt, len) == 0) {
		// Writing leaves the position at the end and the decoder reads from the position, so it
		// has to go back first.
		mbuf_set_pos(mb, 0);
		if (sip_msg_decode(&msg, mb) == 0)
			session_timer_observe(msg);
	}
	mem_deref(msg);
	mem_deref(mb);
}

// Whether a received BYE with the call's Call-ID is in the call's dialog.
// One with other tags is answered 481 and ends nothing; a call without a
// dialog yet takes any.
bool bye_in_dialog(int32_t id, const uint8_t *pkt, size_t len)
{
	struct call *call = call_by_id(id);
	const struct sip_dialog *dlg = call && call_sess(call) ? sipsess_dialog(call_sess(call)) : nullptr;
	if (!dlg)
		return true;
	struct mbuf *mb = mbuf_alloc(len);
	if (!mb)
		return true;
	// Stays true when the copy or the decode fails, so a BYE that cannot be compared is still
	// reported.
	bool in = true;
	struct sip_msg *msg = nullptr;
	if (mbuf_write_mem(mb, pkt, len) == 0) {
		mbuf_set_pos(mb, 0);
		if (sip_msg_decode(&msg, mb) == 0)
			in = sip_dialog_cmp(dlg, msg);
	}
	mem_deref(msg);
	mem_deref(mb);
	return in;
}

// Parses the message once, finds its call by Call-ID (id -1 when there is none), then runs
// separate steps; one that does not apply is passed over and the later ones still run.
void trace_handler(bool sent, enum sip_transp tp, const struct sa *src, const struct sa *dst, const uint8_t *pkt,
	size_t len, void *)
{
	if (!pkt || len == 0)
		return;
	Shim &s = shim();
	std::string_view msg(reinterpret_cast<const char *>(pkt), len);
	netmove_trace(sent, msg);
	TraceMessage m = parse_trace_message(msg);
	auto callid = header_value(m.scanned, "Call-ID", 95);
	auto cseq = header_value(m.scanned, "CSeq", 63);
	int32_t id = callid ? call_id_by_sip_call_id(callid->c_str()) : -1;
	bool request = m.parsed && !m.response;

	if (!sent && request && m.method == "INVITE" && callid) {
		if (auto h = identity_headers(m.scanned, *callid, now_ms())) {
			if (src) {
				h->src = *src;
				h->has_src = true;
			}
			// The headers were read before locking, so the mutex covers only the store.
			std::lock_guard<std::mutex> lock(s.mu);
			s.identity.store(*h);
		}
	}

	// A response does not name its method, so CSeq tells what it answers: a 200 with "2 BYE" is
	// skipped, a 422 with "1 INVITE" is decoded.
	if (!sent && callid && m.parsed &&
		((request && m.method == "INVITE") ||
			(m.response && ((m.status >= 200 && m.status <= 299) || m.status == 422) && cseq &&
				contains_nocase(*cseq, "INVITE"))))
		observe_session_timer(pkt, len);

	if (s.cb.on_sip_trace && s.sip_capture.load(std::memory_order_acquire)) {
		char srcs[80], dsts[80];
		format_addr(srcs, src);
		format_addr(dsts, dst);
		// Leaves room for redaction to lengthen the text: a full capture of 16384 bytes gets
		// 33024. If the allocation fails, only this callback is skipped.
		size_t cap = m.captured.size() * 2 + 256;
		std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
		if (buf) {
			size_t n = engine_redact_sip_message(reinterpret_cast<const uint8_t *>(m.captured.data()),
				m.captured.size(), 1, buf.get(), cap);
			s.cb.on_sip_trace(id, opt(callid), sent ? 1 : 0, static_cast<int32_t>(tp), src ? srcs : nullptr,
				dst ? dsts : nullptr, request ? m.method.c_str() : nullptr, m.response ? m.status : 0,
				m.response && !m.reason.empty() ? m.reason.c_str() : nullptr, opt(cseq),
				reinterpret_cast<const uint8_t *>(buf.get()), static_cast<uint32_t>(n),
				m.truncated ? 1 : 0);
		}
	}

	// A 202 only says the REFER was accepted, not how the transfer ended, so it is reported with
	// final 0.
	if (!sent && m.response && m.status == 202 && cseq && contains_nocase(*cseq, "REFER") && id >= 0)
		if (struct call *call = call_by_id(id))
			report_transfer_status(call, 202, m.reason.empty() ? "Accepted" : m.reason.c_str(), 0);

	// The dialog check decodes the whole message, so it comes last, and a BYE sent from here skips
	// it.
	if (request && m.method == "BYE" && id >= 0 && s.cb.on_call_end_info && (sent || bye_in_dialog(id, pkt, len))) {
		EndInfo e = parse_end_info(m.scanned);
		s.cb.on_call_end_info(id, sent ? 1 : 0, "BYE", e.cause, opt(e.text), opt(e.header), opt(e.hangup_cause),
			e.hangup_cause_code);
	}

	if (s.summary.load()) {
		std::string lines = summary_lines(m, sent, uag_call_count(), s.max_calls);
		// Relies on every line ending in a newline, the last included: "a\nb\n" logs a and b, then
		// pos 4 equals the size and the loop ends.
		for (size_t pos = 0; pos < lines.size();) {
			size_t nl = lines.find('\n', pos);
			log_info("%s\n", lines.substr(pos, nl - pos).c_str());
			pos = nl + 1;
		}
	}

	if (s.trace.load()) {
		auto buf = std::make_unique<char[]>(20000);
		char srcs[80], dsts[80];
		format_addr(srcs, src);
		format_addr(dsts, dst);
		int n = snprintf(buf.get(), 20000, "siptrace %s %s %s -> %s\n", sent ? "TX" : "RX", sip_transp_name(tp),
			srcs, dsts);
		// snprintf returns the length it wanted, so n is checked before it serves as an offset.
		// The message then overwrites the prefix's terminator: n of 60 leaves 19940 bytes.
		if (n > 0 && n < 20000)
			engine_redact_sip_message(reinterpret_cast<const uint8_t *>(m.scanned.data()), m.scanned.size(),
				0, buf.get() + n, 20000 - static_cast<size_t>(n));
		// Logged through "%s" because SIP text may itself contain percent signs, such as escapes
		// in a URI.
		log_info("%s", buf.get());
	}
}

void route_observer(const struct sip_route_event *ev, void *)
{
	// Runs before the record is built, so it also gets events that yield no diagnostic record.
	netmove_route_event(ev);
	engine_diagnostic_event rec;
	if (!route_event_record(shim().ring, ev, now_ms(), rec))
		return;
	if (auto fn = shim().cb.on_diagnostic_event)
		fn(&rec);
}

void dns_observer(const struct dnsc_query_event *ev, void *)
{
	engine_diagnostic_event rec;
	if (!dns_event_record(shim().ring, ev, now_ms(), rec))
		return;
	if (auto fn = shim().cb.on_diagnostic_event)
		fn(&rec);
}

} // namespace

void trace_hooks_install()
{
	// Without a SIP stack nothing is installed and the caller is not told, so the stack must be up
	// first.
	struct sip *sip = uag_sip();
	if (!sip)
		return;
	sip_set_route_observer(sip, route_observer, nullptr);
	// A missing DNS client leaves out only the DNS observer.
	if (struct dnsc *dnsc = net_dnsc(uacore_network()))
		dnsc_set_query_observer(dnsc, dns_observer, nullptr);
	sip_set_trace_handler(sip, trace_handler);
}

} // namespace rovuzo::shim
