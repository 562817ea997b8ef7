// SIP messages as the engine reports them, the capture request that callers
// pass around, and the reduction and redaction applied to every message before
// a capture stores it.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// How much of each message a capture keeps.
enum class SipCaptureContentMode {
	headers, // start line and headers; the body is dropped
	full,    // start line, headers and the body, redacted line by line
};

inline constexpr EnumCase<SipCaptureContentMode> kSipCaptureContentModeCases[] = {
	{SipCaptureContentMode::headers, "headers"},
	{SipCaptureContentMode::full, "full"},
};
inline constexpr EnumTable<SipCaptureContentMode> kSipCaptureContentModes{kSipCaptureContentModeCases};

// "Headers" or "Full + SDP".
std::string_view title(SipCaptureContentMode mode);

// A capture request: only the content mode, with the labels menus show.
struct SipCapturePolicy {
	SipCaptureContentMode contentMode = SipCaptureContentMode::headers;

	static SipCapturePolicy safeDefault() { return {SipCaptureContentMode::headers}; }
	// headers, then full.
	static std::vector<SipCapturePolicy> presets();

	std::string summaryLabel() const; // "Headers" / "Full + SDP"
	std::string actionLabel() const;  // "Capture SIP (Headers)" / "Capture SIP (Full + SDP)"

	friend bool operator==(const SipCapturePolicy &, const SipCapturePolicy &) = default;

	// {"contentMode": raw}; any other content mode text throws JsonDecodeError.
	Json toJson() const;
	static SipCapturePolicy fromJson(const Json &json);
};

enum class SipCaptureState {
	armed,       // requested; nothing stored yet
	active,      // at least one message stored
	completed,   // the call ended and the capture was closed
	interrupted, // left open by a run that ended without closing it
};

inline constexpr EnumCase<SipCaptureState> kSipCaptureStateCases[] = {
	{SipCaptureState::armed, "armed"},
	{SipCaptureState::active, "active"},
	{SipCaptureState::completed, "completed"},
	{SipCaptureState::interrupted, "interrupted"},
};
inline constexpr EnumTable<SipCaptureState> kSipCaptureStates{kSipCaptureStateCases};

// One SIP message sent or received by the engine.
struct SipTraceFrame {
	Uuid id{};                            // fresh for every message
	WallTime timestamp{};                 // when the engine adapter received it
	std::optional<std::int64_t> callId{}; // engine call id; none outside calls
	std::optional<std::string> sipCallId{};
	bool tx = false;            // sent by this program
	std::int64_t transport = 0; // 0 UDP, 1 TCP, 2 TLS; others shown by number
	std::string srcAddress{};
	std::string dstAddress{};
	std::optional<std::string> method{};      // none for a response
	std::optional<std::int64_t> statusCode{}; // none for a request
	std::optional<std::string> reason{};
	std::optional<std::string> cseq{};
	std::string message{};  // the whole message text
	bool truncated = false; // the engine cut the text to its trace limit

	std::string directionLabel() const; // "TX" / "RX"
	std::string transportLabel() const; // "UDP", "TCP", "TLS", else "Transport <code>"
	// The method; else "SIP" without a status; else the status and the reason.
	std::string startLineLabel() const;

	friend bool operator==(const SipTraceFrame &, const SipTraceFrame &) = default;

	// Keys are the field names; absent optionals have no key. The timestamp is
	// ISO 8601 with milliseconds (whole seconds are read too).
	Json toJson() const;
	static SipTraceFrame fromJson(const Json &json);
};

// "UDP", "TCP", "TLS" for 0, 1, 2; otherwise "Transport " and the code.
std::string sipTransportLabel(std::int64_t code);

// The text a capture stores for a message: line ends become LF, credentials
// in Authorization, Proxy-Authorization, Authentication-Info and
// Proxy-Authentication-Info headers (with their folded continuations) are
// replaced, the body is dropped in headers mode and redacted line by line in
// full mode, and trailing empty lines are removed.
std::string redactCapturedMessage(std::string_view message, SipCaptureContentMode mode);

// One body line: DTMF relay signal values and the secret parts of
// "a=crypto:", "a=key-mgmt:" and "a=ice-pwd:" become "<redacted>".
std::string redactCapturedBodyLine(std::string_view line);

} // namespace rovuzo
