// Helpers of the SIP stack tests: running the loop until a condition holds,
// recording traces and route events, raw messages.
#pragma once

#include <base/dbg.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/sip.h>
#include <base/tmr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace siptest {

// Runs the loop until pred() holds (checked every 2 ms) or limit_ms pass.
// Returns pred().
inline bool run_until(const std::function<bool()> &pred, uint64_t limit_ms = 5000)
{
	// Lives on the stack and is passed to the timer by address, so the timer must be stopped
	// before run_until returns.
	struct State {
		const std::function<bool()> *pred;
		uint64_t deadline;
		struct tmr tmr;
	} st{&pred, tmr_jiffies() + limit_ms, {}};
	tmr_init(&st.tmr);

	// A condition that already holds returns without running the loop, so pending events stay
	// unhandled.
	if (pred())
		return true;

	struct Tick {
		static void h(void *arg)
		{
			auto *s = static_cast<State *>(arg);
			// Success and timeout both stop the loop here; the last pred() call tells them apart.
			// The predicate is called many times and must not change what it tests.
			if ((*s->pred)() || tmr_jiffies() >= s->deadline) {
				base_cancel();
				return;
			}
			tmr_start(&s->tmr, 2, h, arg);
		}
	};
	tmr_start(&st.tmr, 2, Tick::h, &st);
	(void)base_main(nullptr);
	// The loop can also end for another reason while the timer is still armed, and it would then
	// fire with a pointer to the dead st.
	tmr_cancel(&st.tmr);
	return pred();
}

// Runs the loop for ms milliseconds.
inline void run_for(uint64_t ms)
{
	// The limit is one second beyond the end time, so the predicate ends the run rather than the
	// limit.
	const uint64_t until = tmr_jiffies() + ms;
	(void)run_until([until] { return tmr_jiffies() >= until; }, ms + 1000);
}

struct Trace {
	bool sent;
	enum sip_transp tp;
	std::string src;
	std::string dst;
	std::string text;
};

// Both handlers expect the Recorder itself as arg, so it must outlive the stack's use of them.
struct Recorder {
	std::vector<Trace> traces;
	std::vector<struct sip_route_event> events;

	static void trace_h(bool sent, enum sip_transp tp, const struct sa *src, const struct sa *dst,
		const uint8_t *pkt, size_t len, void *arg)
	{
		auto *r = static_cast<Recorder *>(arg);
		char s[80] = "", d[80] = "";
		(void)base_snprintf(s, sizeof(s), "%J", src);
		(void)base_snprintf(d, sizeof(d), "%J", dst);
		// The packet is copied with its length, so it stays usable after the callback and may
		// contain zero bytes.
		r->traces.push_back({sent, tp, s, d, std::string(reinterpret_cast<const char *>(pkt), len)});
	}

	static void route_h(const struct sip_route_event *ev, void *arg)
	{
		static_cast<Recorder *>(arg)->events.push_back(*ev);
	}

	std::vector<int32_t> kinds() const
	{
		std::vector<int32_t> k;
		for (const auto &ev : events)
			k.push_back(ev.kind);
		return k;
	}

	size_t count(int32_t kind) const
	{
		size_t n = 0;
		for (const auto &ev : events)
			n += ev.kind == kind;
		return n;
	}

	const struct sip_route_event *last(int32_t kind) const
	{
		// Searches from the newest event back. The pointer refers into events and is invalid once
		// another event is recorded or the vector is cleared.
		for (auto it = events.rbegin(); it != events.rend(); ++it)
			if (it->kind == kind)
				return &*it;
		return nullptr;
	}
};

// A request with the headers the stack requires.
inline std::string request(const std::string &method, const std::string &via_host, uint16_t via_port,
	const std::string &transport = "UDP", const std::string &cseq_method = "", const std::string &body = "",
	bool callid = true)
{
	std::string m = method + " sip:bob@127.0.0.1 SIP/2.0\r\n";
	// The branch and the Call-ID derive from the method alone, so two requests of one method look
	// like the same transaction.
	m += "Via: SIP/2.0/" + transport + " " + via_host + ":" + std::to_string(via_port) + ";branch=z9hG4bK-" +
	     method + ";rport\r\n";
	m += "Max-Forwards: 70\r\n";
	m += "To: <sip:bob@127.0.0.1>\r\n";
	m += "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a1\r\n";
	// Passing false leaves out a header that SIP requires, which makes an incomplete request on
	// purpose.
	if (callid)
		m += "Call-ID: call-" + method + "@test\r\n";
	m += "CSeq: 1 " + (cseq_method.empty() ? method : cseq_method) + "\r\n";
	m += "Contact: <sip:alice@127.0.0.1>\r\n";
	// The length is computed from the body, so it matches any text passed in, and is 0 for none.
	m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
	return m;
}

inline std::string response(int code, const std::string &reason, const std::string &method = "REGISTER")
{
	std::string m = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
	m += "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-resp\r\n";
	m += "To: <sip:bob@127.0.0.1>;tag=b1\r\n";
	m += "From: <sip:alice@127.0.0.1>;tag=a1\r\n";
	m += "Call-ID: resp@test\r\n";
	m += "CSeq: 1 " + method + "\r\n";
	m += "Content-Length: 0\r\n\r\n";
	return m;
}

inline struct mbuf *to_mbuf(const std::string &s)
{
	// The caller owns the returned buffer and must release it. The spare byte keeps the size above
	// zero for an empty text.
	struct mbuf *mb = mbuf_alloc(s.size() + 1);
	(void)mbuf_write_mem(mb, s.data(), s.size());
	// Writing leaves the position at the end; without the rewind a sender would find nothing left
	// to read.
	mb->pos = 0;
	return mb;
}

// First line of a text.
inline std::string first_line(const std::string &s)
{
	const size_t e = s.find("\r\n");
	return e == std::string::npos ? s : s.substr(0, e);
}

// sip_transp_send with the request written in place.
inline int transp_send(struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req &req)
{
	// The request may be a temporary built in the call's arguments; it lives until this call has
	// returned.
	return sip_transp_send(qentp, sip, &req);
}

} // namespace siptest
