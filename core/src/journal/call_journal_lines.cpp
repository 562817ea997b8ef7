// The journal's lines: encoding with the privacy step, the read scan and the
// content of a delete.
#include <rovuzo/core/journal/call_journal.h>

#include <rovuzo/core/diagnostics/privacy.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace rovuzo::call_journal {

namespace {

using Details = CallJournalEventDetails;

struct TokenizedField {
	std::optional<std::string> Details::*member;
	std::string (*fingerprint)(std::string_view);
};

constexpr TokenizedField kTokenizedFields[] = {
	{&Details::selectedTarget, &SipDiagnosticPrivacy::endpointFingerprint},
	{&Details::profileName, &SipDiagnosticPrivacy::profileFingerprint},
	{&Details::captureDeviceName, &SipDiagnosticPrivacy::deviceFingerprint},
	{&Details::playbackDeviceName, &SipDiagnosticPrivacy::deviceFingerprint},
	{&Details::localRtp, &SipDiagnosticPrivacy::endpointFingerprint},
	{&Details::remoteRtp, &SipDiagnosticPrivacy::endpointFingerprint},
	{&Details::localSip, &SipDiagnosticPrivacy::endpointFingerprint},
	{&Details::remoteSip, &SipDiagnosticPrivacy::endpointFingerprint},
};

bool isLineEnd(char c)
{
	return c == '\n' || c == '\r';
}

// Length of the line break at `at`, 0 when there is none there.
std::size_t lineBreakLength(std::string_view s, std::size_t at)
{
	const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = byte(at);
	if (c == '\r')
		return (at + 1 < s.size() && s[at + 1] == '\n') ? 2 : 1;
	if (c >= '\n' && c <= '\f')
		return 1;
	const std::size_t left = s.size() - at;
	if (c == 0xC2 && left >= 2 && byte(at + 1) == 0x85)
		return 2; // next line
	if (c == 0xE2 && left >= 3 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
		return 3; // line and paragraph separators
	return 0;
}

} // namespace

CallJournalEvent privacyTokenized(const CallJournalEvent &event)
{
	CallJournalEvent copy = event;
	for (const auto &f : kTokenizedFields) {
		auto &field = copy.*f.member;
		if (field && !field->empty())
			field = f.fingerprint(*field);
	}
	return copy;
}

std::string encodeLine(const CallJournalEvent &event)
{
	const std::string compact = json::dump(event.toJson());
	std::string line;
	line.reserve(compact.size() + compact.size() / 16 + 1);
	// A slash can only stand inside a string, so escaping every one is exact.
	for (char c : compact) {
		if (c == '/')
			line += '\\';
		line += c;
	}
	line += '\n';
	return line;
}

CallJournalEvent decodeLine(std::string_view line)
{
	return CallJournalEvent::fromJson(json::parse(line));
}

CallJournalReadResult scanRecords(std::string_view content, std::int64_t maxEvents)
{
	CallJournalReadResult result;
	auto &report = result.integrity;
	report.hasUnterminatedTrailingRecord = !content.empty() && content.back() != '\n';
	if (maxEvents > 0)
		result.events.reserve(static_cast<std::size_t>(std::min(maxEvents, reservedEventCapacity)));

	std::size_t end = content.size();
	while (end > 0 && isLineEnd(content[end - 1]))
		--end;
	while (end > 0) {
		const std::size_t lf = content.rfind('\n', end - 1);
		const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
		std::string_view line = content.substr(start, end - start);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (!line.empty()) {
			++report.nonemptyRecordCount;
			try {
				CallJournalEvent event = decodeLine(line);
				++report.decodedRecordCount;
				if (static_cast<std::int64_t>(result.events.size()) < maxEvents)
					result.events.push_back(std::move(event));
			} catch (const std::exception &) {
				++report.malformedRecordCount;
			}
		}
		if (start == 0)
			break;
		end = start - 1;
		while (end > 0 && isLineEnd(content[end - 1]))
			--end;
	}
	std::reverse(result.events.begin(), result.events.end());
	return result;
}

std::string integrityWarningLine(const CallJournalIntegrityReport &report)
{
	std::string line(integrityWarningPrefix);
	line += "malformedRecords=";
	line += std::to_string(report.malformedRecordCount);
	line += " unterminatedTrailingRecord=";
	line += report.hasUnterminatedTrailingRecord ? '1' : '0';
	return line;
}

std::string contentWithoutCall(std::string_view content, std::string_view callUUID)
{
	std::vector<std::string_view> retained;
	retained.reserve(1024);
	std::size_t start = 0, at = 0;
	const auto take = [&](std::size_t end) {
		if (end == start)
			return;
		std::string_view piece = content.substr(start, end - start);
		try {
			if (decodeLine(piece).callUUID() == callUUID)
				return;
		} catch (const std::exception &) {
			// Undecodable lines, invalid UTF-8 included, are kept as they are.
		}
		retained.push_back(piece);
	};
	while (at < content.size()) {
		if (const std::size_t n = lineBreakLength(content, at)) {
			take(at);
			at += n;
			start = at;
		} else {
			++at;
		}
	}
	take(content.size());

	std::string out;
	for (const auto piece : retained) {
		out += piece;
		out += '\n';
	}
	return out;
}

} // namespace rovuzo::call_journal
