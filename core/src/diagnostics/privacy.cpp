/*
 * Removes secrets from log text and from diagnostic events before they are stored. Text passes
 * through four steps in a fixed order: private-key blocks, SIP or SDP bodies, per-line patterns
 * and a length limit. Events have their identifiers redacted or replaced by keyed fingerprints; at
 * the operational level the descriptive fields must also match fixed allow-lists, while other
 * levels keep them as redacted text. The fingerprint keys are created once per process, so equal
 * values can be matched within one run but not across runs.
 */
#include <rovuzo/core/diagnostics/privacy.h>

#include <rovuzo/core/diagnostics/privacy_internals.h>
#include <rovuzo/core/support/uuid.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <random>
#include <unordered_set>

namespace rovuzo::SipDiagnosticPrivacy {

namespace {

using sv = std::string_view;
using privacy_detail::LinePattern;

// Folds only a to z in the line, so the literal must already be in upper case or it can never
// match. The position must not lie past the end of the line, because the subtraction is unsigned
// and would wrap.
bool isUpperAsciiEqual(sv line, std::size_t at, sv upperLiteral)
{
	if (line.size() - at < upperLiteral.size())
		return false;
	for (std::size_t i = 0; i < upperLiteral.size(); ++i) {
		char c = line[at + i];
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 32);
		if (c != upperLiteral[i])
			return false;
	}
	return true;
}

bool containsUpper(sv line, sv upperLiteral)
{
	if (line.size() < upperLiteral.size())
		return false;
	for (std::size_t i = 0; i + upperLiteral.size() <= line.size(); ++i)
		if (isUpperAsciiEqual(line, i, upperLiteral))
			return true;
	return false;
}

// Calls fn(line) for every line cut at line feeds, empty lines included.
template <typename F>
void forEachLine(sv text, F &&fn)
{
	// Text that ends in a line feed yields a last empty line, and empty text yields one empty
	// line. Callers that put a line feed between the lines therefore rebuild the text exactly.
	std::size_t start = 0;
	for (;;) {
		const std::size_t nl = text.find('\n', start);
		if (nl == sv::npos) {
			fn(text.substr(start));
			return;
		}
		fn(text.substr(start, nl - start));
		start = nl + 1;
	}
}

// Step 1: RFC 7468 private-key blocks become one "[REDACTED]" line.
bool removePrivateKeys(sv text, std::string &out)
{
	// Cheap way out for ordinary text. When the result is false, out is left untouched and the
	// caller goes on with its input.
	if (text.find("-----") == sv::npos)
		return false;
	// Leaves out what precedes these words, so labels such as "RSA PRIVATE KEY" and "ENCRYPTED
	// PRIVATE KEY" match as well.
	constexpr sv kLabelEnd = "PRIVATE KEY-----";
	bool changed = false;
	bool inBlock = false;
	bool first = true;
	std::string result;
	result.reserve(text.size());
	const auto emit = [&](sv line) {
		if (!first)
			result += '\n';
		result += line;
		first = false;
	};
	forEachLine(text, [&](sv line) {
		// The marker is written when the block opens. A second BEGIN inside an open block adds no
		// other marker, and a block whose END never comes hides the rest of the text, so a cut-off
		// key does not leak.
		if (containsUpper(line, "-----BEGIN ") && containsUpper(line, kLabelEnd)) {
			if (!inBlock)
				emit(redactionMarker);
			inBlock = true;
			changed = true;
		} else if (inBlock) {
			if (containsUpper(line, "-----END ") && containsUpper(line, kLabelEnd))
				inBlock = false;
		} else {
			emit(line);
		}
	});
	if (changed)
		out = std::move(result);
	return changed;
}

// Responses begin with the version and requests end with it, as in "BYE sip:a SIP/2.0". The looser
// second test also accepts a header such as "Via: SIP/2.0/UDP", so a message whose first line is
// lost can still be recognised.
bool isSipStartLine(sv line)
{
	return isUpperAsciiEqual(line, 0, "SIP/2.0 ") || containsUpper(line, " SIP/2.0");
}

// Step 2: an SDP body, or the body of a SIP message, becomes the body marker.
bool replaceSipBody(sv text, std::string &out)
{
	// Both body forms need at least one line break, so single lines skip the copy.
	if (text.find('\n') == sv::npos)
		return false;
	std::string n;
	n.reserve(text.size());
	// Turns CRLF into LF so that the searches below need one form only; a lone carriage return is
	// kept. Text that gets a body marker is returned with these LF endings.
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
			continue;
		n += text[i];
	}
	// A view into n, so it must not be used once n has been changed; each branch that edits n
	// returns straight afterwards.
	const sv normalized(n);

	std::size_t bodyStart = sv::npos;
	if (normalized.starts_with("v=0\n")) {
		bodyStart = 0;
	} else if (const std::size_t at = normalized.find("\nv=0\n"); at != sv::npos) {
		bodyStart = at + 1;
	}
	if (bodyStart != sv::npos) {
		const sv body = normalized.substr(bodyStart);
		// A "v=0" line alone is not enough: a media line and an attribute or connection line must
		// follow. Then everything from "v=0" to the end is replaced, and the text before it stays.
		if (body.find("\nm=") != sv::npos && (body.find("\na=") != sv::npos || body.find("\nc=") != sv::npos)) {
			n.resize(bodyStart);
			n += sipBodyRedactionMarker;
			out = std::move(n);
			return true;
		}
	}

	std::size_t lineStart = 0;
	for (;;) {
		const std::size_t nl = normalized.find('\n', lineStart);
		const sv line = normalized.substr(lineStart, nl == sv::npos ? sv::npos : nl - lineStart);
		if (isSipStartLine(line)) {
			// The search starts at the start line, so blank lines before the message do not count
			// as the end of its headers. The first start line decides: without a blank line after
			// it there is no body to replace.
			const std::size_t blank = normalized.find("\n\n", lineStart);
			if (blank == sv::npos)
				return false;
			n.resize(blank);
			n += "\n\n";
			// The marker is added even if nothing follows the blank line.
			n += sipBodyRedactionMarker;
			out = std::move(n);
			return true;
		}
		if (nl == sv::npos)
			return false;
		lineStart = nl + 1;
	}
}

// What a line holds, for skipping rules that cannot match. The rule names
// hold no letter with a non-ASCII case folding except where noted, so an
// ASCII-lowercased copy finds every candidate.
class LineScan {
public:
	// Gathers in one pass all that mayMatch() asks about, so it must run again whenever the text
	// changes. Old flags could make a rule be skipped that now applies.
	void reset(sv line)
	{
		lower_.assign(line);
		colon_ = equals_ = at_ = nonAscii_ = false;
		pairs_ = 0;
		unsigned prev = 0;
		for (char &c : lower_) {
			unsigned u = static_cast<unsigned char>(c);
			if (u >= 'A' && u <= 'Z') {
				u += 32;
				c = static_cast<char>(u);
			} else if (u == ':') {
				colon_ = true;
			} else if (u == '=') {
				equals_ = true;
			} else if (u == '@') {
				at_ = true;
			} else if (u >= 0x80) {
				nonAscii_ = true;
			}
			// The pair is built from lowercased bytes: "Key" gives "ke" and "ey", and the first of
			// these sets kKe.
			pairs_ |= pairBit((prev << 8) | u);
			prev = u;
		}
	}

	// A true result only means that the rule is worth trying, but a false one must be certain,
	// since the rule is then skipped and a secret would stay in the text. The flags are tested
	// before the substring searches because they cost almost nothing.
	bool mayMatch(LinePattern pattern) const
	{
		const bool separator = colon_ || equals_;
		switch (pattern) {
		case LinePattern::authorizationHeader:
			return colon_ && seen(kAu) && (has("authoriz") || has("authentication-info"));
		case LinePattern::authenticationChallengeHeader:
			return colon_ && seen(kAu) && has("authenticate");
		case LinePattern::icePasswordAttribute:
			return colon_ && seen(kAttribute) && has("a=ice-pwd");
		case LinePattern::keyManagementAttribute: // "k" folds from the Kelvin sign
			return colon_ && seen(kAttribute) && (nonAscii_ || has("a=key-mgmt"));
		case LinePattern::uriPassword: // "s" folds from the long s
			return colon_ && at_ && (nonAscii_ || (seen(kSi) && has("sip")));
		case LinePattern::inlineKey:
			return colon_ && seen(kIn) && has("inline:");
		case LinePattern::namedSecret: // "s", "ss" and "k" fold from non-ASCII letters
			return separator && (nonAscii_ || secretWordSeen());
		// No separator is required here, unlike in the other rules.
		case LinePattern::bearer:
			return seen(kBe) && has("bearer");
		case LinePattern::credentialParameter: // key names are ASCII
			return separator &&
			       (secretWordSeen() || (seen(kSe) && has("secret")) || (seen(kCr) && has("credential")));
		}
		return true;
	}

private:
	// One bit for the first two characters of each word searched for. A set bit only shows that
	// the pair occurs somewhere, so the word itself must still be looked up. A new word needs a
	// bit here, a case in pairBit() and a test in mayMatch(); without the case its test can never
	// succeed.
	enum : unsigned {
		kPa = 1u << 0,        // pass, password, passwd
		kPw = 1u << 1,        // pwd
		kKe = 1u << 2,        // key
		kTo = 1u << 3,        // token
		kSe = 1u << 4,        // secret
		kCr = 1u << 5,        // credential
		kAu = 1u << 6,        // authorization, authenticate
		kAttribute = 1u << 7, // a=
		kSi = 1u << 8,        // sip
		kIn = 1u << 9,        // inline
		kBe = 1u << 10,       // bearer
	};

	static unsigned pairBit(unsigned pair)
	{
		// The first character sits in the high byte, matching how reset() packs the pair.
		switch (pair) {
		case ('p' << 8) | 'a':
			return kPa;
		case ('p' << 8) | 'w':
			return kPw;
		case ('k' << 8) | 'e':
			return kKe;
		case ('t' << 8) | 'o':
			return kTo;
		case ('s' << 8) | 'e':
			return kSe;
		case ('c' << 8) | 'r':
			return kCr;
		case ('a' << 8) | 'u':
			return kAu;
		case ('a' << 8) | '=':
			return kAttribute;
		case ('s' << 8) | 'i':
			return kSi;
		case ('i' << 8) | 'n':
			return kIn;
		case ('b' << 8) | 'e':
			return kBe;
		default:
			return 0;
		}
	}

	bool seen(unsigned bit) const { return (pairs_ & bit) != 0; }
	bool has(sv literal) const { return sv(lower_).find(literal) != sv::npos; }
	bool secretWordSeen() const
	{
		// "pass" also finds password, passwd and passphrase, so these need no searches of their
		// own.
		return (seen(kPa) && has("pass")) || (seen(kPw) && has("pwd")) || (seen(kKe) && has("key")) ||
		       (seen(kTo) && has("token"));
	}

	std::string lower_;
	unsigned pairs_ = 0;
	bool colon_ = false, equals_ = false, at_ = false, nonAscii_ = false;
};

// Step 3 for one line. Returns whether the line holds an authentication header.
bool redactLine(sv line, std::string &out)
{
	// Kept per thread so that the lowercase copy reuses its storage from line to line; reset()
	// clears the old state.
	thread_local LineScan scan;
	scan.reset(line);
	std::string current;
	sv text = line;
	bool changed = false;
	bool authHeader = false;
	// The rules run in a fixed order and each sees the result of the ones before it, so a new
	// order can change the outcome.
	for (LinePattern pattern : privacy_detail::kLinePatternOrder) {
		if (!scan.mayMatch(pattern))
			continue;
		// Built in a separate string because text may be a view of current, which must stay intact
		// while the rule reads it.
		std::string next;
		if (privacy_detail::replaceInLine(pattern, text, next)) {
			current = std::move(next);
			text = current;
			scan.reset(text);
			changed = true;
			if (pattern == LinePattern::authorizationHeader ||
				pattern == LinePattern::authenticationChallengeHeader)
				authHeader = true;
		}
	}
	out.append(changed ? sv(current) : line);
	return authHeader;
}

std::string applyLineRules(sv text)
{
	std::string out;
	out.reserve(text.size() + 16);
	bool afterAuthHeader = false;
	bool first = true;
	forEachLine(text, [&](sv line) {
		if (!first)
			out += '\n';
		first = false;
		// A header value may continue on lines that begin with a space or tab. After an
		// authentication header each such line is replaced whole, and the flag stays set, so a
		// value folded over three lines is hidden on all of them. The next line of another kind
		// goes through redactLine(), which sets the flag anew.
		if (afterAuthHeader && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
			out += ' ';
			out += redactionMarker;
			return;
		}
		afterAuthHeader = redactLine(line, out);
	});
	return out;
}

// The limit counts characters, not bytes, so multi-byte text may take more bytes than the limit.
// The marker is added after the cut, so a shortened text is longer than the limit by the marker.
void truncate(std::string &text)
{
	if (text.size() <= maximumCharacters)
		return; // every character takes at least one byte
	if (privacy_detail::characterCount(text) <= maximumCharacters)
		return;
	text.resize(privacy_detail::prefixBytesForCharacters(text, maximumCharacters));
	text += truncationMarker;
}

// Allow-lists of the operational level.
using Set = std::unordered_set<sv>;

// Matching is exact and case-sensitive. A category missing here is written as unrecognizedValue at
// the operational level, so a new one must be added to stay readable.
const Set &categories()
{
	static const Set set{"audio.device", "call", "callkit", "diagnostic.queue", "lifecycle", "registration",
		"registration.route", "sip.dns", "sip.engine", "sip.route", "stage2.push"};
	return set;
}

// A new event name must be added here too, or operational logs lose it.
const Set &eventNames()
{
	static const Set set{
		"application.terminating",
		"answer.action.cancelled",
		"answer.action.deferred",
		"answer.action.failed",
		"answer.action.fulfilled",
		"answer.action.received",
		"answer.action.released",
		"answer.audio.preparation.failed",
		"answer.audio.preparation.started",
		"answer.audio.preparation.succeeded",
		"answer.permission.unavailable",
		"answer.sip.accepted",
		"answer.sip.dispatched",
		"answer.sip.rejected",
		"account.admission.closed",
		"account.admission.failed",
		"account.admission.opened",
		"auth.continuation_restored",
		"binding.invalidated",
		"binding.selected",
		"cache.hit",
		"cache.miss",
		"call.engine_create_failed",
		"call.engine_created",
		"call.failed_before_invite",
		"call.registration_required",
		"call.requested",
		"call.ua_connect_failed",
		"call.ua_connect_returned",
		"call.ua_connect_started",
		"provider.did_begin",
		"provider.did_reset",
		"start.transaction.accepted",
		"start.transaction.rejected",
		"start.transaction.requested",
		"candidate.failed",
		"candidate.selected",
		"candidate.skipped",
		"candidates.exhausted",
		"candidates.ready",
		"connection.created",
		"connection.established",
		"connection.failed",
		"connection.pending_joined",
		"connection.reused",
		"callkit.reported",
		"diagnostic.schema_rejected",
		"dns.completed",
		"dns.started",
		"engine.main_thread.wait",
		"audio.core_audio.main_thread.wait",
		"app.main_thread.stall",
		"events.dropped",
		"fallback",
		"health.closed",
		"health.half_open",
		"health.opened",
		"identity.updated",
		"native_ingress.dropped",
		"query.completed",
		"query.started",
		"recovery.dispatched",
		"recovery.not_dispatched",
		"recovery.seeded",
		"registration.recovered",
		"registration.failed_for_call",
		"registration.progress_for_call",
		"registration.requested_for_call",
		"registration.route.active",
		"registration.route.pending",
		"registration.route.promotion-pending",
		"registration.route.recovery-scheduled",
		"registration.route.unavailable",
		"registration.route.watchdog_recovery_requested",
		"registration.succeeded_for_call",
		"registration.timed_out_for_call",
		"request.completed",
		"request.created",
		"request.transmitted",
		"sip.attached",
	};
	return set;
}

// Fixed names that may appear as a terminal reason; other text in that field is replaced at the
// operational level.
const Set &terminalReasons()
{
	static const Set set{"getCallStats", "register", "replaceFireAndForgetNativesForTesting", "start", "stop",
		"defaultInputDevice", "defaultOutputDevice", "deviceList", "deviceForName", "deviceForUID",
		"deviceName", "deviceUID", "deviceAlive", "transportType", "sampleRate", "bufferFrameSize", "latency",
		"safetyOffset", "volume", "volumeRestore"};
	return set;
}

template <std::size_t N>
bool inList(sv value, const sv (&list)[N])
{
	return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// These lists are compared exactly, so "INVITE" passes but "invite" is replaced, and "tls" passes
// but "TLS" does not.
constexpr sv kRequestMethods[] = {"ACK", "BYE", "CANCEL", "INFO", "INVITE", "MESSAGE", "NOTIFY", "OPTIONS", "PRACK",
	"PUBLISH", "REFER", "REGISTER", "SUBSCRIBE", "UPDATE"};
constexpr sv kTransports[] = {"tcp", "tls", "udp", "ws", "wss"};
constexpr sv kDnsQueryTypes[] = {"A", "AAAA", "NAPTR", "SRV"};
constexpr sv kCacheDispositions[] = {"hit", "miss"};
constexpr sv kFailurePhases[] = {"audio-preparation", "callkit-action", "cancelled", "candidates-exhausted", "connect",
	"dns", "engine-call-create", "microphone-permission", "registration", "route-selection", "sip-answer",
	"sip-response", "tls", "transaction-request"};
constexpr sv kErrorDomains[] = {"engine", "callkit", "callkit-other", "callkit-request-transaction",
	"rovuzo.diagnostic", "dns", "posix", "tls", "tls-policy"};
constexpr sv kRouteFailureClasses[] = {"sip-response", "tls-io", "tls-security-policy", "transport"};
constexpr sv kBindingRoles[] = {"account-preferred", "established-dialog", "transaction"};
constexpr sv kRouteSources[] = {"configured-route", "registered-flow/configured-route", "registered-flow/request-uri",
	"registered-flow/service-route", "request-uri", "service-route"};

bool isDigits(sv s)
{
	// The empty check matters because all_of is true for an empty range.
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isKnownName(sv name)
{
	if (eventNames().contains(name))
		return true;
	// The prefix is 8 characters long: "unknown.42" passes, while "unknown." and "unknown.x" do
	// not.
	return name.starts_with("unknown.") && isDigits(name.substr(8));
}

void keepIf(std::optional<std::string> &field, bool (*allowed)(sv))
{
	// A missing field stays missing. A refused value is replaced, not cleared, so the log still
	// shows that one was present.
	if (field && !allowed(*field))
		*field = std::string(unrecognizedValue);
}

void redactText(std::optional<std::string> &field)
{
	if (field)
		*field = redact(*field);
}

void redactText(std::string &field)
{
	field = redact(field);
}

void fingerprintField(std::optional<std::string> &field, sv kind)
{
	if (field)
		*field = fingerprint(kind, *field);
}

struct FingerprintKeys {
	std::string salt;
	std::array<std::uint8_t, 16> key{};
};

const FingerprintKeys &fingerprintKeys()
{
	// Initialised once, even if several threads ask at the same time, and unchanged until the
	// process ends. Fingerprints of equal values therefore agree for the whole run.
	static const FingerprintKeys keys = [] {
		FingerprintKeys k;
		k.salt = Uuid().string();
		std::size_t filled = 0;
		while (filled < k.key.size()) {
			// getrandom may return fewer bytes than asked for or be interrupted by a signal, so
			// the loop continues from what is already filled. On other errors the whole key is
			// filled from std::random_device instead.
			const ssize_t got = getrandom(k.key.data() + filled, k.key.size() - filled, 0);
			if (got > 0) {
				filled += static_cast<std::size_t>(got);
			} else if (got < 0 && errno != EINTR) {
				std::random_device rd;
				for (auto &b : k.key)
					b = static_cast<std::uint8_t>(rd());
				break;
			}
		}
		return k;
	}();
	return keys;
}

} // namespace

// Whole blocks go first, while their boundary lines are still intact. Truncation comes last,
// because cutting earlier could remove the part of a secret or block by which a rule recognises
// it. The two strings must live until the line rules have run, since current may be a view of
// either.
std::string redact(std::string_view text)
{
	sv current = text;
	std::string keyless;
	if (removePrivateKeys(current, keyless))
		current = keyless;
	std::string bodyless;
	if (replaceSipBody(current, bodyless))
		current = bodyless;
	std::string result = applyLineRules(current);
	truncate(result);
	return result;
}

// Works on a copy and leaves the caller's event unchanged. Apply it once per event: a second pass
// would fingerprint the fingerprints, and they would no longer match those of other events.
SipDiagnosticEvent redact(const SipDiagnosticEvent &event)
{
	SipDiagnosticEvent e = event;
	const bool operational = e.detailLevel() == SipDiagnosticDetailLevel::operational;

	redactText(e.appSessionId);
	redactText(e.engineSessionId);
	redactText(e.operationId);
	redactText(e.registrationAttemptId);
	redactText(e.callUUID);
	redactText(e.engineCallId);
	redactText(e.dnsQueryId);
	redactText(e.connectionId);
	fingerprintField(e.accountId, "account");
	fingerprintField(e.sipCallId, "sip-call");
	fingerprintField(e.sipRequestId, "sip-request");
	fingerprintField(e.resolvedAddress, "address");
	fingerprintField(e.target, "endpoint");

	// Outside the operational level, names and messages keep their wording apart from what the
	// text rules remove, and the allow-lists below are not applied.
	if (!operational) {
		redactText(e.category);
		redactText(e.name);
		for (auto *field : {&e.requestMethod, &e.transport, &e.cacheDisposition, &e.failurePhase,
			     &e.errorDomain, &e.routeFailureClass, &e.bindingRole, &e.routeSource, &e.terminalReason,
			     &e.dnsQueryType, &e.routePolicyId, &e.message})
			redactText(*field);
		return e;
	}

	if (!categories().contains(e.category))
		e.category = std::string(unrecognizedValue);
	if (!isKnownName(e.name))
		e.name = std::string(unrecognizedValue);
	keepIf(e.requestMethod, [](sv v) { return inList(v, kRequestMethods); });
	keepIf(e.transport, [](sv v) { return inList(v, kTransports); });
	keepIf(e.cacheDisposition, [](sv v) { return inList(v, kCacheDispositions); });
	keepIf(e.failurePhase, [](sv v) { return inList(v, kFailurePhases); });
	keepIf(e.errorDomain, [](sv v) { return inList(v, kErrorDomains); });
	keepIf(e.routeFailureClass, [](sv v) { return inList(v, kRouteFailureClasses); });
	keepIf(e.bindingRole, [](sv v) { return inList(v, kBindingRoles); });
	keepIf(e.routeSource, [](sv v) { return inList(v, kRouteSources); });
	keepIf(e.terminalReason, [](sv v) { return terminalReasons().contains(v); });
	// Types outside the list are accepted as plain numbers, so "65" is kept.
	keepIf(e.dnsQueryType, [](sv v) { return inList(v, kDnsQueryTypes) || isDigits(v); });
	keepIf(e.routePolicyId, isDigits);
	// Free text cannot be checked against a list, so the operational level drops it altogether.
	e.message.reset();
	return e;
}

// Hashes the salt, the kind and the redacted value with the process key. Since redaction comes
// first, values that differ only in a redacted part get the same fingerprint.
std::string fingerprint(std::string_view kind, std::string_view value)
{
	const FingerprintKeys &keys = fingerprintKeys();
	const std::string redacted = redact(value);
	privacy_detail::SipHasher hasher(keys.key);
	hasher.update(keys.salt);
	// The byte 0xFF never occurs in valid UTF-8, so it marks where a part ends: kind "ab" with
	// value "c" is hashed differently from "a" with "bc".
	hasher.update(std::uint8_t{0xFF});
	hasher.update(kind);
	hasher.update(std::uint8_t{0xFF});
	hasher.update(redacted);
	hasher.update(std::uint8_t{0xFF});
	// Sixteen hex digits hold a 64-bit hash. to_chars writes neither leading zeros nor a
	// terminator, so the length varies and res.ptr marks the end: a hash of 0xab for kind "call"
	// gives "call.ab".
	char hex[16];
	const auto res = std::to_chars(hex, hex + sizeof hex, hasher.finish(), 16);
	std::string out;
	out.reserve(kind.size() + 1 + sizeof hex);
	out += kind;
	out += '.';
	out.append(hex, res.ptr);
	return out;
}

std::string endpointFingerprint(std::string_view value)
{
	// The same kind as the target field uses in redact(), so both give the same fingerprint for
	// one value and can be matched in the log.
	return fingerprint("endpoint", value);
}

std::string profileFingerprint(std::string_view value)
{
	return fingerprint("profile", value);
}

std::string deviceFingerprint(std::string_view value)
{
	// The kind is part of the hash, so the same text used as a device and as a profile gets
	// unrelated digits, not just another prefix.
	return fingerprint("device", value);
}

} // namespace rovuzo::SipDiagnosticPrivacy
