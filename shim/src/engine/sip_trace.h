// What the engine reads from the SIP messages it sees (first line, header
// values, BYE end information, identity headers), the log lines it writes
// about them, the ring that ties route and DNS events to call attempts, and
// the diagnostic records built from those events. SIP thread only.
#pragma once

#include <shim/engine_shim.h>

#include <base/sa.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sip_route_event;
struct dnsc_query_event;

namespace rovuzo::shim {

enum : size_t {
	kTraceScanMax = 8192,
	kTraceCaptureMax = 16384,
};

struct TraceMessage {
	std::string_view scanned;  // the header block, at most 8192 bytes
	std::string_view captured; // at most 16384 bytes
	bool truncated = false;
	bool parsed = false;
	bool response = false;
	int status = 0;
	std::string reason;      // at most 63
	std::string method;      // at most 15
	std::string request_uri; // at most 127
};

TraceMessage parse_trace_message(std::string_view msg);

// The first header of that name (any case) directly followed by ":" in the
// block, trimmed and cut to max characters; nullopt when absent.
std::optional<std::string> header_value(std::string_view block, std::string_view name, size_t max);

// Whether text contains word, ignoring case.
bool contains_nocase(std::string_view text, std::string_view word);

struct EndInfo {
	int cause = -1;
	std::optional<std::string> text;   // at most 127
	std::optional<std::string> header; // the Reason value, at most 255
	std::optional<std::string> hangup_cause;
	int hangup_cause_code = -1;
};
EndInfo parse_end_info(std::string_view block);

// "sip-summary ..." for INVITE, ACK, REGISTER requests and 200/401/407/423
// responses, plus "sip-reg ..." for REGISTER responses; empty when none.
// calls and max_calls go into the line of a received INVITE.
std::string summary_lines(const TraceMessage &m, bool sent, unsigned calls, unsigned max_calls);

// Call-attempt contexts: 128 entries reused in circular order. Each entry's
// texts keep room for their longest value from the start, so reusing an
// entry allocates nothing (a burst of calls leaves no text of its last calls
// spread through the heap).
struct CallAttemptContext {
	uint64_t request_id = 0;
	uint64_t query_id = 0;
	uint64_t touched_at = 0;
	std::string operation_id; // at most 63
	std::string call_uuid;    // at most 63
	std::string call_id;      // at most 127
};

class CallAttemptRing {
public:
	enum { kSize = 128 };
	CallAttemptRing();
	// Null when both the operation id and the call UUID are empty.
	CallAttemptContext *record(uint64_t request_id, uint64_t query_id, std::string_view operation_id,
		std::string_view call_uuid, std::string_view call_id, uint64_t now);
	CallAttemptContext *by_request(uint64_t request_id);
	CallAttemptContext *by_query(uint64_t query_id);
	// Newest (by touched time, a later entry winning a tie) with that Call-ID.
	CallAttemptContext *by_call_id(std::string_view call_id);
	void set_outgoing(std::string_view operation_id, std::string_view call_uuid);
	void clear_outgoing();
	const std::string &outgoing_operation() const { return out_op_; }
	const std::string &outgoing_uuid() const { return out_uuid_; }
	void clear();

private:
	CallAttemptContext ring_[kSize];
	unsigned next_ = 0;
	std::string out_op_, out_uuid_;
};

// Route observer and DNS observer: match or record a context, then fill the
// record (texts point into the event or the context). False when the event
// is ignored (wrong version or too small).
bool route_event_record(CallAttemptRing &ring, const sip_route_event *ev, uint64_t now, engine_diagnostic_event &rec);
bool dns_event_record(CallAttemptRing &ring, const dnsc_query_event *ev, uint64_t now, engine_diagnostic_event &rec);

// Caller identity headers of a received INVITE.
struct IdentityHeaders {
	std::string call_id;        // at most 95
	std::string pai, ppi, rpid; // at most 255
	std::string privacy;        // at most 127
	uint64_t stored_at = 0;
	struct sa src {}; // where the INVITE came from
	bool has_src = false;
};

class CallerIdentityCache {
public:
	enum { kSize = 64 };
	enum : uint64_t { kValidMs = 300000 };
	void store(const IdentityHeaders &h);
	// A copy of the entry when it is fresh; an expired entry is cleared.
	std::optional<IdentityHeaders> take(std::string_view call_id, uint64_t now);
	void clear();

private:
	IdentityHeaders entries_[kSize];
	unsigned next_ = 0;
};

// Reads the identity headers of a received INVITE; nullopt without any.
std::optional<IdentityHeaders> identity_headers(std::string_view block, std::string_view call_id, uint64_t now);

struct CallerIdentity {
	std::string display_name; // at most 127
	std::string number;       // at most 63
	bool verified = false;    // taken from an asserted identity
};

std::string number_from_uri(std::string_view uri);

struct ParsedIdentity {
	std::string uri;
	std::string display_name;
	bool privacy = false;
};
ParsedIdentity parse_identity_header(std::string_view value);

// Works out the caller from the From display name and URI and the cached
// identity headers. trusted: the INVITE came over the account's registered
// flow or from its proxy; only then are P-Asserted-Identity and
// Remote-Party-ID believed (P-Preferred-Identity never is).
CallerIdentity resolve_caller_identity(std::string_view peer_name, std::string_view peer_uri,
	const std::optional<IdentityHeaders> &headers, bool trusted);

} // namespace rovuzo::shim
