/*
 * Turns SIP message text and the stack's route and DNS events into log lines and diagnostic
 * records, and works out the caller's name and number. Messages are split once, and a shared
 * line-by-line header lookup feeds the summaries, the end information and the identity headers. A
 * ring of recent call attempts links request ids, query ids and Call-IDs to an operation, so that
 * events arriving separately can be tagged with the same call. Identity headers can be cached by
 * Call-ID until the caller is resolved. Nothing here locks, so users of the ring and the cache
 * must serialise access themselves.
 */
#include "sip_trace.h"

#include <base/dns.h>
#include <base/sip/sip.h>
#include <base/text.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace rovuzo::shim {
namespace {

bool ws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// max counts bytes. The result is an own copy, so it outlives the text it came from.
std::string cut(std::string_view s, size_t max)
{
	return std::string(s.substr(0, max));
}

// Trims outside and inside the quotes. The length check keeps a lone quote from counting as both
// the opening and the closing one.
std::string_view unquote(std::string_view s)
{
	s = str_trim(s);
	if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
		s = str_trim(s.substr(1, s.size() - 2));
	return s;
}

// Decimal number at the start of s (after blanks); nullopt without digits.
std::optional<long> leading_number(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	size_t i = 0;
	bool neg = false;
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		neg = s[i++] == '-';
	long n = 0;
	size_t start = i;
	// At most ten digits are read, which bounds the value: "12345678901" gives 1234567890. The
	// cast is needed because isdigit is undefined for negative char values.
	while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 10)
		n = n * 10 + (s[i++] - '0');
	if (i == start)
		return std::nullopt;
	return neg ? -n : n;
}

// Writes at a byte position of the record, so the offset and T must match the layout of
// engine_diagnostic_event.
template <typename T>
void put(engine_diagnostic_event &rec, size_t off, T v)
{
	memcpy(reinterpret_cast<uint8_t *>(&rec) + off, &v, sizeof v);
}

// Copies bytes, so the offset need not be aligned for T.
template <typename T>
T get(const void *ev, size_t off)
{
	T v;
	memcpy(&v, static_cast<const uint8_t *>(ev) + off, sizeof v);
	return v;
}

const char *text_or_null(const char *s)
{
	return s && *s ? s : nullptr;
}

// Sets -1 where 0 would be a valid value. The texts are borrowed from ctx and own_call_id, so the
// record is good only while the ring entry and the event are unchanged. The event's own Call-ID
// goes before the remembered one.
void common_record(engine_diagnostic_event &rec, int32_t source, const CallAttemptContext *ctx, const char *own_call_id)
{
	memset(&rec, 0, sizeof rec);
	rec.size = sizeof rec;
	rec.version = 1;
	rec.source = source;
	rec.route_binding_role = -1;
	rec.route_source = -1;
	if (ctx) {
		rec.operation_id = ctx->operation_id.c_str();
		rec.call_uuid = ctx->call_uuid.c_str();
	}
	if (own_call_id && *own_call_id)
		rec.sip_call_id = own_call_id;
	else if (ctx && !ctx->call_id.empty())
		rec.sip_call_id = ctx->call_id.c_str();
}

} // namespace

bool contains_nocase(std::string_view text, std::string_view word)
{
	if (word.empty())
		return true;
	// Adding on the left avoids the unsigned wrap that a subtraction would give for a word longer
	// than the text.
	for (size_t i = 0; i + word.size() <= text.size(); ++i)
		if (strncasecmp(text.data() + i, word.data(), word.size()) == 0)
			return true;
	return false;
}

// Parses only the first line. When that is neither a valid status line nor a request line, parsed
// stays false, but the scanned and captured parts are still set.
TraceMessage parse_trace_message(std::string_view msg)
{
	TraceMessage m;
	// The header part includes its closing blank line, with CRLF or bare LF. Without a blank line
	// the whole message counts as headers.
	size_t hdr = msg.find("\r\n\r\n");
	if (hdr != std::string_view::npos)
		hdr += 4;
	else if ((hdr = msg.find("\n\n")) != std::string_view::npos)
		hdr += 2;
	else
		hdr = msg.size();
	// The scanned part ends with the headers, while the captured part may run into the body.
	// Cutting either one marks the message truncated.
	m.scanned = msg.substr(0, hdr < kTraceScanMax ? hdr : kTraceScanMax);
	m.captured = msg.substr(0, msg.size() < kTraceCaptureMax ? msg.size() : kTraceCaptureMax);
	m.truncated = hdr > kTraceScanMax || msg.size() > kTraceCaptureMax;

	std::string_view first = m.scanned.substr(0, m.scanned.find('\n'));
	if (!first.empty() && first.back() == '\r')
		first.remove_suffix(1);
	if (str_istarts_with(first, "SIP/2.0")) {
		// For "SIP/2.0 200 OK" the rest is " 200 OK": i is 1, d is 4, the three digits give 200
		// and the reason is "OK". The code must follow a blank and be followed by a blank or the
		// line end.
		std::string_view rest = first.substr(7);
		size_t i = 0;
		while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
			++i;
		size_t d = i;
		while (d < rest.size() && std::isdigit(static_cast<unsigned char>(rest[d])))
			++d;
		bool ends = d == rest.size() || rest[d] == ' ' || rest[d] == '\t';
		if (i > 0 && d - i == 3 && ends) {
			int status = (rest[i] - '0') * 100 + (rest[i + 1] - '0') * 10 + (rest[i + 2] - '0');
			if (status != 0) {
				m.parsed = m.response = true;
				m.status = status;
				m.reason = cut(str_trim(rest.substr(d)), 63);
			}
		}
		// A malformed status line leaves here unparsed, so it is not mistaken for a request whose
		// method is "SIP/2.0".
		return m;
	}
	size_t sp = first.find(' ');
	if (sp == std::string_view::npos)
		return m;
	// One blank after the first word is enough; the version behind the URI is not checked.
	m.parsed = true;
	m.method = cut(first.substr(0, sp), 15);
	std::string_view rest = first.substr(sp + 1);
	m.request_uri = cut(rest.substr(0, rest.find(' ')), 127);
	return m;
}

// The first matching line wins. nullopt means the header is absent, while a header with no value
// gives an empty string.
std::optional<std::string> header_value(std::string_view block, std::string_view name, size_t max)
{
	while (!block.empty()) {
		size_t nl = block.find('\n');
		std::string_view line = block.substr(0, nl);
		block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
		// The length test comes first because it makes reading the character after the name valid.
		// The colon must follow directly, so "Require" does not match a longer name that begins
		// with it.
		if (line.size() > name.size() && str_istarts_with(line, name) && line[name.size()] == ':')
			return cut(str_trim(line.substr(name.size() + 1)), max);
	}
	return std::nullopt;
}

// A value of Q.850;cause=16;text="Normal, ok" gives cause 16 and the text Normal, ok. Fields
// without a usable number keep their defaults.
EndInfo parse_end_info(std::string_view block)
{
	EndInfo e;
	e.header = header_value(block, "Reason", 255);
	if (e.header) {
		std::string_view r = *e.header;
		if (size_t c = r.find("cause="); c != std::string_view::npos)
			if (auto n = leading_number(r.substr(c + 6)); n)
				e.cause = static_cast<int>(*n);
		if (size_t t = r.find("text="); t != std::string_view::npos) {
			std::string_view v = r.substr(t + 5);
			while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
				v.remove_prefix(1);
			// A quoted text runs to the same quote character, so commas and semicolons inside it
			// are kept. Without a closing quote the rest of the value is taken.
			if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
				char q = v.front();
				v.remove_prefix(1);
				v = v.substr(0, v.find(q));
			} else {
				v = v.substr(0, v.find_first_of(",;"));
			}
			e.text = cut(v, 127);
		}
	}
	e.hangup_cause = header_value(block, "X-Asterisk-HangupCause", 127);
	if (auto code = header_value(block, "X-Asterisk-HangupCauseCode", 31); code)
		if (auto n = leading_number(*code); n)
			e.hangup_cause_code = static_cast<int>(*n);
	return e;
}

// Gives an empty string for messages not worth a summary. Other requests than INVITE, ACK and
// REGISTER, and other answers than 200, 401, 407 and 423, are left out.
std::string summary_lines(const TraceMessage &m, bool sent, unsigned calls, unsigned max_calls)
{
	if (!m.parsed)
		return {};
	const char *dir = sent ? "TX" : "RX";
	bool req = !m.response;
	if (req && m.method != "INVITE" && m.method != "ACK" && m.method != "REGISTER")
		return {};
	if (!req && m.status != 200 && m.status != 401 && m.status != 407 && m.status != 423)
		return {};
	auto hv = [&](const char *name) { return header_value(m.scanned, name, 95).value_or(""); };
	std::string callid = hv("Call-ID"), from = hv("From"), to = hv("To");
	std::string cseq = header_value(m.scanned, "CSeq", 63).value_or("");
	// The limits on the header values, the method, the URI and the reason keep each line well
	// inside this buffer.
	char buf[2048];
	std::string out;
	// Only a received INVITE shows the call load, as calls in use over the maximum.
	if (req && !sent && m.method == "INVITE")
		snprintf(buf, sizeof buf, "sip-summary %s %s %s call-id=%s cseq=%s from=%s to=%s calls=%u/%u\n", dir,
			m.method.c_str(), m.request_uri.c_str(), callid.c_str(), cseq.c_str(), from.c_str(), to.c_str(),
			calls, max_calls);
	else if (req)
		snprintf(buf, sizeof buf, "sip-summary %s %s %s call-id=%s cseq=%s from=%s to=%s\n", dir,
			m.method.c_str(), m.request_uri.c_str(), callid.c_str(), cseq.c_str(), from.c_str(),
			to.c_str());
	else
		snprintf(buf, sizeof buf, "sip-summary %s %d %s call-id=%s cseq=%s from=%s to=%s\n", dir, m.status,
			m.reason.c_str(), callid.c_str(), cseq.c_str(), from.c_str(), to.c_str());
	out = buf;
	// An answer to a REGISTER, recognised by its CSeq, gets a second line with the registration
	// details.
	if (req || !contains_nocase(cseq, "REGISTER"))
		return out;

	auto na = [](const std::optional<std::string> &v) { return v ? *v : std::string("n/a"); };
	auto expires = header_value(m.scanned, "Expires", 31);
	auto min_expires = header_value(m.scanned, "Min-Expires", 31);
	auto flow = header_value(m.scanned, "Flow-Timer", 31);
	auto require = header_value(m.scanned, "Require", 127);
	std::optional<std::string> contact_expires;
	// A 200 may list several bindings. This side's own is found by the address the registrar saw,
	// taken from received and rport of the first Via: received=H with rport=5070 searches the
	// Contact lines for "@H:5070".
	if (m.status == 200) {
		std::string via = header_value(m.scanned, "Via", 511).value_or("");
		std::string received;
		unsigned rport = 0;
		if (size_t r = via.find("received="); r != std::string::npos) {
			std::string_view v = std::string_view(via).substr(r + 9);
			received = cut(v.substr(0, v.find_first_of("; \t")), 63);
		}
		if (size_t p = via.find("rport="); p != std::string::npos)
			if (auto n = leading_number(std::string_view(via).substr(p + 6)); n && *n >= 1 && *n <= 65535)
				rport = static_cast<unsigned>(*n);
		// Without both parts no Contact can be told apart, and contact_expires is printed as n/a.
		if (!received.empty() && rport) {
			std::string needle = "@" + received + ":" + std::to_string(rport);
			std::string_view block = m.scanned;
			while (!block.empty() && !contact_expires) {
				size_t nl = block.find('\n');
				std::string_view line = block.substr(0, nl);
				block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
				if (!str_istarts_with(line, "Contact:"))
					continue;
				std::string l = cut(line, 1023);
				if (l.find(needle) == std::string::npos)
					continue;
				for (size_t i = 0; i + 8 <= l.size(); ++i) {
					if (strncasecmp(l.c_str() + i, "expires=", 8) != 0)
						continue;
					if (auto n = leading_number(std::string_view(l).substr(i + 8)); n) {
						contact_expires = std::to_string(*n);
						break;
					}
				}
			}
		}
	}
	snprintf(buf, sizeof buf,
		"sip-reg %s %d %s expires=%s min_expires=%s require=%s flow_timer=%s contact_expires=%s\n", dir,
		m.status, m.reason.c_str(), na(expires).c_str(), na(min_expires).c_str(), na(require).c_str(),
		na(flow).c_str(), na(contact_expires).c_str());
	return out + buf;
}

// Reserves the same lengths that record() and set_outgoing() cut to, so later assignments can
// reuse the storage.
CallAttemptRing::CallAttemptRing()
{
	for (auto &c : ring_) {
		c.operation_id.reserve(63);
		c.call_uuid.reserve(63);
		c.call_id.reserve(127);
	}
	out_op_.reserve(63);
	out_uuid_.reserve(63);
}

// Takes the oldest slot, so a returned pointer holds its entry only until the ring comes round
// again. An attempt with neither operation id nor call UUID is refused, as it could tag nothing.
// The views must not point into the ring, since the slot they refer to may be the one overwritten.
CallAttemptContext *CallAttemptRing::record(uint64_t request_id, uint64_t query_id, std::string_view operation_id,
	std::string_view call_uuid, std::string_view call_id, uint64_t now)
{
	if (operation_id.empty() && call_uuid.empty())
		return nullptr;
	CallAttemptContext &c = ring_[next_];
	next_ = (next_ + 1) % kSize;
	c.request_id = request_id;
	c.query_id = query_id;
	c.touched_at = now;
	c.operation_id.assign(operation_id.substr(0, 63));
	c.call_uuid.assign(call_uuid.substr(0, 63));
	c.call_id.assign(call_id.substr(0, 127));
	return &c;
}

CallAttemptContext *CallAttemptRing::by_request(uint64_t request_id)
{
	// 0 means no request. Unused entries and those made for DNS queries hold 0, so searching for
	// it would return an unrelated one.
	if (!request_id)
		return nullptr;
	for (auto &c : ring_)
		if (c.request_id == request_id)
			return &c;
	return nullptr;
}

CallAttemptContext *CallAttemptRing::by_query(uint64_t query_id)
{
	// Entries made for requests carry query id 0, so 0 must not be searched for here either.
	if (!query_id)
		return nullptr;
	for (auto &c : ring_)
		if (c.query_id == query_id)
			return &c;
	return nullptr;
}

// next_ is the slot to be overwritten next and therefore the oldest. Several entries can share a
// Call-ID; the one touched last is returned.
CallAttemptContext *CallAttemptRing::by_call_id(std::string_view call_id)
{
	CallAttemptContext *best = nullptr;
	if (call_id.empty())
		return nullptr;
	// Walk oldest to newest so that a later entry wins a tie.
	for (unsigned k = 0; k < kSize; ++k) {
		CallAttemptContext &c = ring_[(next_ + k) % kSize];
		if (c.call_id.empty() || c.call_id.size() != call_id.size() ||
			strncasecmp(c.call_id.data(), call_id.data(), call_id.size()) != 0)
			continue;
		if (!best || c.touched_at >= best->touched_at)
			best = &c;
	}
	return best;
}

// Until clear_outgoing(), a new INVITE or DNS query that matches no entry is credited to this
// operation. With both values empty, record() refuses and the event stays untagged.
void CallAttemptRing::set_outgoing(std::string_view operation_id, std::string_view call_uuid)
{
	out_op_.assign(operation_id.substr(0, 63));
	out_uuid_.assign(call_uuid.substr(0, 63));
}

void CallAttemptRing::clear_outgoing()
{
	out_op_.clear();
	out_uuid_.clear();
}

void CallAttemptRing::clear()
{
	for (auto &c : ring_) {
		c.request_id = c.query_id = c.touched_at = 0;
		c.operation_id.clear();
		c.call_uuid.clear();
		c.call_id.clear();
	}
	next_ = 0;
	clear_outgoing();
}

// Finds the call attempt by request id, then by Call-ID, then from the outgoing operation, and
// fills rec from the event. Returns false before touching rec for an unknown version or an event
// below 576 bytes. The texts in rec point into the event and the ring.
bool route_event_record(CallAttemptRing &ring, const sip_route_event *ev, uint64_t now, engine_diagnostic_event &rec)
{
	if (!ev || ev->version != 1 || ev->size < 576)
		return false;
	const char *callid = ev->callid[0] ? ev->callid : nullptr;
	// strnlen bounds the read to the array, so the copy does not depend on a terminator.
	std::string own_callid = callid ? std::string(ev->callid, strnlen(ev->callid, sizeof ev->callid)) : "";
	CallAttemptContext *ctx = ring.by_request(ev->request_id);
	if (!ctx && callid) {
		if (CallAttemptContext *found = ring.by_call_id(own_callid)) {
			ctx = found;
			// A known Call-ID under a new request id gets its own entry, so that later events of
			// that request match at once. The copy is needed because record() may overwrite the
			// very slot that was found.
			if (found->request_id != ev->request_id) {
				CallAttemptContext copy = *found;
				ctx = ring.record(
					ev->request_id, 0, copy.operation_id, copy.call_uuid, copy.call_id, now);
			}
		}
	}
	// Only the creation of an INVITE adopts the outgoing operation; other unmatched events stay
	// without a context.
	if (!ctx && ev->kind == SIP_ROUTE_REQUEST_CREATED && strncasecmp(ev->method, "INVITE", 7) == 0)
		ctx = ring.record(ev->request_id, 0, ring.outgoing_operation(), ring.outgoing_uuid(), own_callid, now);
	if (ctx) {
		ctx->touched_at = now;
		if (ctx->call_id.empty())
			ctx->call_id = cut(own_callid, 127);
		// Ties the query to the call under its query id, where dns_event_record finds it. Should
		// the new entry take the slot of ctx, its ids are still the same, so ctx can be used
		// below.
		if (ev->kind == SIP_ROUTE_DNS_STARTED && ev->query_id != 0) {
			CallAttemptContext copy = *ctx;
			ring.record(0, ev->query_id, copy.operation_id, copy.call_uuid, copy.call_id, now);
		}
	}

	common_record(rec, 1, ctx, callid ? ev->callid : nullptr);
	// Codes outside the known range become -1, so the application is not handed a number it has no
	// meaning for.
	rec.kind = ev->kind >= 0 && ev->kind < 22 ? ev->kind : -1;
	rec.failure_stage = ev->phase >= 0 && ev->phase < 8 ? ev->phase : -1;
	rec.transport = ev->transport >= 0 && ev->transport < 5 ? ev->transport : -1;
	// From here fields move by byte offset, source offset in get and target offset in put. A
	// change to either structure has to be carried into these numbers.
	put(rec, 24, get<uint32_t>(ev, 52));
	put(rec, 28, get<uint32_t>(ev, 56));
	put(rec, 32, get<uint32_t>(ev, 60));
	// Moves bytes 16 to 47 of the event to 40 to 71 of the record; the next line moves 64 to 79 to
	// 80 to 95.
	memcpy(reinterpret_cast<uint8_t *>(&rec) + 40, reinterpret_cast<const uint8_t *>(ev) + 16, 32);
	memcpy(reinterpret_cast<uint8_t *>(&rec) + 80, reinterpret_cast<const uint8_t *>(ev) + 64, 16);
	put(rec, 96, get<uint64_t>(ev, 80));
	put(rec, 112, get<uint16_t>(ev, 88));
	put(rec, 114, get<uint32_t>(ev, 90));
	rec.method = text_or_null(ev->method);
	rec.target = text_or_null(ev->target);
	rec.resolved_address = text_or_null(ev->addr);
	// Later fields are read only when the event's size says they exist. Otherwise they keep the 0
	// or -1 that common_record set.
	if (ev->size >= 588) {
		rec.retry_after_ms = ev->retry_after_ms;
		rec.route_failure_class = ev->failure_class >= 1 && ev->failure_class <= 4 ? ev->failure_class : 0;
	}
	if (ev->size >= 604) {
		rec.route_binding_role = ev->binding_role >= 0 && ev->binding_role < 3 ? ev->binding_role : -1;
		rec.route_policy_id = ev->policy_id;
		rec.route_source = ev->source >= 0 && ev->source < 6 ? ev->source : -1;
	}
	if (ev->size >= 609)
		rec.srv_data_valid = ev->srv;
	return true;
}

// Only a query's creation may adopt the outgoing operation. A later phase of an unknown query is
// still reported, but without operation or call ids.
bool dns_event_record(CallAttemptRing &ring, const dnsc_query_event *ev, uint64_t now, engine_diagnostic_event &rec)
{
	if (!ev || ev->version != 1 || ev->size < 328)
		return false;
	CallAttemptContext *ctx = ring.by_query(ev->query_id);
	if (!ctx && ev->phase == DNSC_QUERY_CREATED)
		ctx = ring.record(0, ev->query_id, ring.outgoing_operation(), ring.outgoing_uuid(), "", now);
	common_record(rec, 2, ctx, nullptr);
	rec.kind = ev->phase <= 3 ? static_cast<int32_t>(ev->phase) : -1;
	rec.failure_stage = ev->err != 0 ? 1 : 0;
	rec.error = ev->err;
	rec.status = ev->rcode;
	rec.monotonic_ms = ev->time;
	rec.dns_query_id = ev->query_id;
	rec.dns_cache_generation = ev->cache_gen;
	rec.elapsed_ms = ev->elapsed;
	rec.ttl_seconds = ev->min_ttl;
	rec.result_count = ev->nans;
	rec.dns_record_type = ev->qtype;
	rec.target = text_or_null(ev->qname);
	return true;
}

// A repeated Call-ID, such as a retransmitted INVITE, is replaced in place and does not push
// another call's entry out. Only a new one moves next_ on.
void CallerIdentityCache::store(const IdentityHeaders &h)
{
	for (auto &e : entries_) {
		if (!e.call_id.empty() && e.call_id == h.call_id) {
			e = h;
			return;
		}
	}
	entries_[next_] = h;
	next_ = (next_ + 1) % kSize;
}

// Returns a copy and leaves the entry in place, so a second call within the validity time succeeds
// too. An expired entry is wiped. now must come from the same clock as stored_at and not lie
// before it, as the difference is unsigned.
std::optional<IdentityHeaders> CallerIdentityCache::take(std::string_view call_id, uint64_t now)
{
	// The stored key was cut to 95 bytes by identity_headers, so a longer Call-ID matches only
	// after the same cut.
	std::string key = cut(call_id, 95);
	for (auto &e : entries_) {
		if (e.call_id.empty() || e.call_id != key)
			continue;
		if (now - e.stored_at > kValidMs) {
			e = IdentityHeaders{};
			return std::nullopt;
		}
		return e;
	}
	return std::nullopt;
}

void CallerIdentityCache::clear()
{
	for (auto &e : entries_)
		e = IdentityHeaders{};
	next_ = 0;
}

std::optional<IdentityHeaders> identity_headers(std::string_view block, std::string_view call_id, uint64_t now)
{
	auto pai = header_value(block, "P-Asserted-Identity", 255);
	auto ppi = header_value(block, "P-Preferred-Identity", 255);
	auto rpid = header_value(block, "Remote-Party-ID", 255);
	auto privacy = header_value(block, "Privacy", 127);
	// One header present is enough, even with an empty value.
	if (!pai && !ppi && !rpid && !privacy)
		return std::nullopt;
	IdentityHeaders h;
	h.call_id = cut(call_id, 95);
	h.pai = pai.value_or("");
	h.ppi = ppi.value_or("");
	h.rpid = rpid.value_or("");
	h.privacy = privacy.value_or("");
	h.stored_at = now;
	return h;
}

// "sip:100:pw@host" and "tel:100;ext=5" both give 100. Any other scheme gives an empty string.
std::string number_from_uri(std::string_view uri)
{
	uri = str_trim(uri);
	std::string_view n;
	if (str_istarts_with(uri, "sip:") || str_istarts_with(uri, "sips:")) {
		std::string_view rest = uri.substr(uri.find(':') + 1);
		size_t end = 0;
		// strchr also matches the terminator of its list, so a zero byte in the URI ends the
		// number as well.
		while (end < rest.size() && !strchr(";?@ \t\r\n", rest[end]))
			++end;
		n = rest.substr(0, end);
		// Drops a password behind the user part.
		n = n.substr(0, n.find(':'));
	} else if (str_istarts_with(uri, "tel:")) {
		std::string_view rest = uri.substr(4);
		size_t end = 0;
		while (end < rest.size() && !strchr(";? \t\r\n", rest[end]))
			++end;
		n = rest.substr(0, end);
	} else {
		return {};
	}
	return cut(unquote(n), 63);
}

// For "Bob" <sip:100@host>;privacy=full the URI is sip:100@host, the name is Bob and privacy is
// set. Only the part before the first comma gives the URI and name, but the privacy parameter is
// searched in the whole value.
ParsedIdentity parse_identity_header(std::string_view value)
{
	ParsedIdentity p;
	std::string_view first = value.substr(0, value.find(','));
	size_t lt = first.find('<');
	size_t gt = lt == std::string_view::npos ? std::string_view::npos : first.find('>', lt + 1);
	if (gt != std::string_view::npos) {
		p.uri = cut(unquote(first.substr(lt + 1, gt - lt - 1)), 255);
		p.display_name = cut(unquote(first.substr(0, lt)), 127);
	} else {
		// Without angle brackets there is no display name, and whatever follows a semicolon
		// belongs to the header rather than the URI.
		std::string_view t = str_trim(first);
		size_t end = 0;
		while (end < t.size() && !strchr("; \t\r\n", t[end]))
			++end;
		p.uri = cut(unquote(t.substr(0, end)), 255);
	}
	for (size_t i = 0; i + 8 <= value.size(); ++i) {
		if (strncasecmp(value.data() + i, "privacy=", 8) != 0)
			continue;
		std::string_view v = value.substr(i + 8);
		while (!v.empty() && ws(v.front()))
			v.remove_prefix(1);
		// Compares only the start of the value. Others, such as "off", leave privacy unset, and
		// the first privacy parameter decides.
		if (str_istarts_with(v, "full") || str_istarts_with(v, "id") || str_istarts_with(v, "yes"))
			p.privacy = true;
		break;
	}
	return p;
}

namespace {

// Compares whole tokens: in "user;id" the second token spans 5 to 7 and matches, while "identity"
// is eight characters long and does not.
bool privacy_token_id(std::string_view privacy)
{
	size_t i = 0;
	while (i < privacy.size()) {
		while (i < privacy.size() && (privacy[i] == ',' || privacy[i] == ';' || ws(privacy[i])))
			++i;
		size_t s = i;
		while (i < privacy.size() && privacy[i] != ',' && privacy[i] != ';' && !ws(privacy[i]))
			++i;
		if (i - s == 2 && strncasecmp(privacy.data() + s, "id", 2) == 0)
			return true;
	}
	return false;
}

bool anonymous_uri(std::string_view uri)
{
	return str_istarts_with(uri, "sip:anonymous@") || str_istarts_with(uri, "sips:anonymous@") ||
	       contains_nocase(uri, "anonymous.invalid");
}

} // namespace

// Starts from the peer's own name and URI, lets an asserted identity replace the number, and
// applies privacy last. A request for privacy is honoured even when the hop is not trusted.
CallerIdentity resolve_caller_identity(std::string_view peer_name, std::string_view peer_uri,
	const std::optional<IdentityHeaders> &headers, bool trusted)
{
	CallerIdentity id;
	id.display_name = cut(peer_name, 127);
	id.number = number_from_uri(peer_uri);
	bool privacy = false;
	if (anonymous_uri(peer_uri)) {
		privacy = true;
	} else if (headers) {
		privacy = privacy_token_id(headers->privacy);
		// Asserted identities count only from a trusted hop; a preferred
		// identity is the caller's own claim and never counts.
		const std::string *asserted = nullptr;
		// P-Asserted-Identity goes before Remote-Party-ID, which is used only when the first is
		// empty.
		if (trusted) {
			if (!headers->pai.empty())
				asserted = &headers->pai;
			else if (!headers->rpid.empty())
				asserted = &headers->rpid;
		}
		if (asserted) {
			ParsedIdentity p = parse_identity_header(*asserted);
			privacy = privacy || p.privacy;
			// The asserted URI sets the number, but the asserted name only fills in for a missing
			// peer name.
			if (!privacy && !p.uri.empty()) {
				id.number = number_from_uri(p.uri);
				id.verified = true;
				if (id.display_name.empty() && !p.display_name.empty())
					id.display_name = p.display_name;
			}
		}
	}
	// Runs after all other choices, so no name, number or verified mark set above survives a
	// request for privacy.
	if (privacy) {
		id.display_name = "Anonymous";
		id.number.clear();
		id.verified = false;
	}
	return id;
}

} // namespace rovuzo::shim
