/*
 * Redacts captured SIP messages, and converts traced frames and the capture policy to and from
 * JSON with short labels for display. Redaction goes through the text once: header lines are
 * compared with the credential header names until the first blank line, and each line after it
 * goes through redactCapturedBodyLine. The content mode decides whether that body is reached at
 * all.
 */
#include <rovuzo/core/diagnostics/sip_trace_frame.h>

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/iso8601.h>

#include "diagnostics/sip_frame_fields.h"

#include <array>

namespace rovuzo {

namespace {

bool isBlank(char c)
{
	return c == ' ' || c == '\t';
}

// A header line as the message parser reads it, which passes over every CR:
// without its leading CRs.
std::string_view withoutLeadingCarriageReturns(std::string_view line)
{
	while (!line.empty() && line.front() == '\r')
		line.remove_prefix(1);
	return line;
}

std::string_view trimBlanksAndCarriageReturns(std::string_view s)
{
	while (!s.empty() && (isBlank(s.front()) || s.front() == '\r'))
		s.remove_prefix(1);
	while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

// Cuts at every LF, keeping empty lines.
std::vector<std::string_view> splitLines(std::string_view text)
{
	// The pieces are views into the text, which must outlive them. Text that ends in LF gives a
	// last empty piece, so two terminated lines come back as three entries.
	std::vector<std::string_view> lines;
	std::size_t start = 0;
	for (;;) {
		const std::size_t lf = text.find('\n', start);
		if (lf == std::string_view::npos) {
			lines.push_back(text.substr(start));
			return lines;
		}
		lines.push_back(text.substr(start, lf - start));
		start = lf + 1;
	}
}

constexpr std::array<std::string_view, 4> kCredentialHeaders = {
	"Authorization", "Proxy-Authorization", "Authentication-Info", "Proxy-Authentication-Info"};

struct BodyAttribute {
	std::string_view prefix; // lower case
	// How many words after the prefix stay readable in front of the placeholder.
	std::size_t keptWords;
};

constexpr std::array<BodyAttribute, 3> kBodyAttributes = {{
	{"a=crypto:", 2},
	{"a=key-mgmt:", 1},
	{"a=ice-pwd:", 0},
}};

constexpr std::string_view kRedacted = "<redacted>";

} // namespace

std::string_view title(SipCaptureContentMode mode)
{
	return mode == SipCaptureContentMode::full ? "Full + SDP" : "Headers";
}

std::vector<SipCapturePolicy> SipCapturePolicy::presets()
{
	return {{SipCaptureContentMode::headers}, {SipCaptureContentMode::full}};
}

std::string SipCapturePolicy::summaryLabel() const
{
	return std::string(title(contentMode));
}

std::string SipCapturePolicy::actionLabel() const
{
	return "Capture SIP (" + summaryLabel() + ")";
}

Json SipCapturePolicy::toJson() const
{
	Json j = Json::object();
	json::putEnum(j, "contentMode", contentMode, kSipCaptureContentModes);
	return j;
}

SipCapturePolicy SipCapturePolicy::fromJson(const Json &j)
{
	return {json::requireEnum(j, "contentMode", kSipCaptureContentModes)};
}

std::string sipTransportLabel(std::int64_t code)
{
	switch (code) {
	case 0:
		return "UDP";
	case 1:
		return "TCP";
	case 2:
		return "TLS";
	default:
		return "Transport " + std::to_string(code);
	}
}

std::string SipTraceFrame::directionLabel() const
{
	return tx ? "TX" : "RX";
}

std::string SipTraceFrame::transportLabel() const
{
	return sipTransportLabel(transport);
}

// A non-empty method wins over a status code. Status 486 with reason "Busy Here" gives "486 Busy
// Here", without a reason just "486", and a frame with neither method nor status gives "SIP".
std::string SipTraceFrame::startLineLabel() const
{
	if (method && !method->empty())
		return *method;
	if (!statusCode)
		return "SIP";
	std::string label = std::to_string(*statusCode);
	if (reason && !reason->empty()) {
		label += ' ';
		label += *reason;
	}
	return label;
}

Json SipTraceFrame::toJson() const
{
	Json j = Json::object();
	j["id"] = id.string();
	json::putDate(j, "timestamp", timestamp, true);
	sip_frame_fields::put(j, *this);
	j["message"] = message;
	j["truncated"] = truncated;
	return j;
}

SipTraceFrame SipTraceFrame::fromJson(const Json &j)
{
	SipTraceFrame f;
	f.id = json::requireUuid(j, "id");
	f.timestamp = json::requireDate(j, "timestamp");
	sip_frame_fields::read(j, f);
	f.message = json::require<std::string>(j, "message");
	f.truncated = json::require<bool>(j, "truncated");
	return f;
}

std::string redactCapturedBodyLine(std::string_view line)
{
	if (startsWithIgnoringAsciiCase(line, "signal")) {
		// 6 is the length of "signal". Blanks before the equals sign are kept, so "Signal = 5"
		// becomes "Signal =<redacted>"; without an equals sign the line falls through to the
		// attribute checks.
		std::size_t i = 6;
		while (i < line.size() && isBlank(line[i]))
			++i;
		if (i < line.size() && line[i] == '=') {
			std::string out(line.substr(0, i));
			out += '=';
			out += kRedacted;
			return out;
		}
	}
	for (const auto &attribute : kBodyAttributes) {
		if (!startsWithIgnoringAsciiCase(line, attribute.prefix))
			continue;
		std::vector<std::string_view> words;
		std::string_view rest = line.substr(attribute.prefix.size());
		std::size_t i = 0;
		while (i < rest.size()) {
			while (i < rest.size() && isBlank(rest[i]))
				++i;
			const std::size_t start = i;
			while (i < rest.size() && !isBlank(rest[i]))
				++i;
			if (i > start)
				words.push_back(rest.substr(start, i - start));
		}
		std::string out(line.substr(0, attribute.prefix.size()));
		// Words are kept only if at least one more follows them. "a=crypto:1 SUITE inline:KEY" has
		// three and becomes "a=crypto:1 SUITE <redacted>", but "a=crypto:1 inline:KEY" has just
		// two and becomes "a=crypto:<redacted>", because the last kept word would be the key.
		if (attribute.keptWords > 0 && attribute.keptWords < words.size()) {
			for (std::size_t w = 0; w < attribute.keptWords; ++w) {
				if (w > 0)
					out += ' ';
				out += words[w];
			}
			out += ' ';
		}
		out += kRedacted;
		return out;
	}
	return std::string(line);
}

std::string redactCapturedMessage(std::string_view message, SipCaptureContentMode mode)
{
	std::string normalized;
	normalized.reserve(message.size());
	// Only a CR directly before LF is dropped. A lone CR stays in the text, which is why the
	// header checks below have to look past it.
	for (std::size_t i = 0; i < message.size(); ++i) {
		if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
			continue;
		normalized += message[i];
	}

	std::vector<std::string> out;
	bool inHeaders = true;
	bool lastHeaderRedacted = false;
	for (std::string_view line : splitLines(normalized)) {
		if (!inHeaders) {
			out.push_back(redactCapturedBodyLine(line));
			continue;
		}
		// Lines are told apart as the parser tells them: a line of CRs alone
		// ends the headers (the body after it is the message's body), and a
		// CR before a blank or a name does not hide a continuation or a
		// credential header.
		const std::string_view read = withoutLeadingCarriageReturns(line);
		if (read.empty()) {
			if (mode == SipCaptureContentMode::headers)
				break;
			out.emplace_back();
			inHeaders = false;
			continue;
		}
		if (isBlank(read.front())) {
			// A folded header carries its value on into lines that start with a blank. After a
			// redacted header these are dropped, or the rest of the credential would stay in the
			// output.
			if (!lastHeaderRedacted)
				out.emplace_back(line);
			continue;
		}
		const std::size_t colon = line.find(':');
		// Reset before the colon check, so that a line without a colon also ends the previous
		// header's redaction.
		lastHeaderRedacted = false;
		if (colon == std::string_view::npos) {
			out.emplace_back(line);
			continue;
		}
		const std::string_view name = trimBlanksAndCarriageReturns(line.substr(0, colon));
		std::string replaced;
		for (std::string_view header : kCredentialHeaders) {
			if (equalsIgnoringAsciiCase(name, header)) {
				replaced = std::string(header) + ": " + std::string(kRedacted);
				lastHeaderRedacted = true;
				break;
			}
		}
		out.push_back(lastHeaderRedacted ? std::move(replaced) : std::string(line));
	}
	// Also removes the separator line of a message without a body, which then reads the same in
	// both modes.
	while (!out.empty() && out.back().empty())
		out.pop_back();

	std::string joined;
	for (std::size_t i = 0; i < out.size(); ++i) {
		if (i > 0)
			joined += '\n';
		joined += out[i];
	}
	return joined;
}

} // namespace rovuzo
