// The journal's lines: encoding with the privacy step, the read scan and the
// content of a delete.
#include <rovuzo/core/journal/call_journal.h>

#include <rovuzo/core/diagnostics/privacy.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace rovuzo::call_journal {

namespace {

using Details = CallJournalEventDetails;

// Pairs a detail with the function that replaces its text. A plain function pointer is enough
// because the fingerprint depends on no captured state here.
struct TokenizedField {
	std::optional<std::string> Details::*member;
	std::string (*fingerprint)(std::string_view);
};

// A detail without a row passes through privacyTokenized unchanged, so a new field that must not
// be stored in the clear needs a row here.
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

// Length of the line break at `at`, 0 when there is none there.
std::size_t lineBreakLength(std::string_view s, std::size_t at)
{
	// Plain char may be signed, and then a byte such as 0xC2 would compare as a negative number
	// and never match. The caller must keep at below s.size().
	const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = byte(at);
	// CR LF counts as one break of two bytes, so it does not produce an empty piece in between.
	if (c == '\r')
		return (at + 1 < s.size() && s[at + 1] == '\n') ? 2 : 1;
	// The range covers line feed, vertical tab and form feed.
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
		// An absent or empty field stays as it is, so no token is created where there was no text.
		if (field && !field->empty())
			field = f.fingerprint(*field);
	}
	return copy;
}

// Applies no privacy step of its own: the event must already be tokenized when it arrives. The
// text a/b is written as a\/b, and readCallRecords has to build its search text the same way.
std::string encodeLine(const CallJournalEvent &event)
{
	const std::string compact = json::dump(event.toJson());
	std::string line;
	// Leaves room for some escapes and the newline: 800 bytes of JSON reserve 800 + 50 + 1 = 851.
	// More slashes than that merely make the string grow.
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

// Parsing undoes the escaped slashes, since \/ is a standard JSON escape. Failures surface as
// exceptions, which the scanning callers catch for each line.
CallJournalEvent decodeLine(std::string_view line)
{
	return CallJournalEvent::fromJson(json::parse(line));
}

// Accepts blocks cut at any byte. Feeding "ab" and then "c\nd" hands over "abc" and carries "d".
// The view given to take_ points into the block or into carried_, so the receiver must copy what
// it wants to keep.
void LineSplitter::feed(std::string_view bytes)
{
	std::size_t at = 0;
	while (at < bytes.size()) {
		// The flag outlives the call, so a NUL run that spans two blocks is still reported as one
		// damaged piece.
		if (inNulRun_) {
			while (at < bytes.size() && bytes[at] == '\0')
				++at;
			if (at == bytes.size())
				return;
			inNulRun_ = false;
		}
		std::size_t stop = at;
		while (stop < bytes.size() && bytes[stop] != '\n' && bytes[stop] != '\0')
			++stop;
		if (stop == bytes.size()) {
			carried_ += bytes.substr(at);
			return;
		}
		// A NUL ends the text before it as damaged, and the text after the run starts afresh:
		// "ab\0\0cd\n" gives "ab" damaged and "cd" intact.
		const bool damaged = bytes[stop] == '\0';
		if (carried_.empty()) {
			take_(bytes.substr(at, stop - at), damaged);
		} else {
			carried_ += bytes.substr(at, stop - at);
			take_(carried_, damaged);
			carried_.clear();
		}
		inNulRun_ = damaged;
		at = stop + 1;
	}
}

// Call once after the last block, or a final line without a newline is lost. It also resets the
// state for another input.
void LineSplitter::finish()
{
	if (!carried_.empty())
		take_(carried_, false);
	carried_.clear();
	inNulRun_ = false;
}

RecordScan::RecordScan(std::int64_t maxEvents) : maxEvents_(maxEvents) {}

void RecordScan::take(std::string_view line, bool damaged)
{
	while (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	// Blank lines are not records, but a damaged piece counts even when empty, so a bare NUL run
	// shows up in the report.
	if (line.empty() && !damaged)
		return;
	++report_.nonemptyRecordCount;
	if (damaged) {
		++report_.malformedRecordCount;
		return;
	}
	try {
		CallJournalEvent event = decodeLine(line);
		++report_.decodedRecordCount;
		// With a limit below 1 the records are still decoded and counted, but no event is kept.
		if (maxEvents_ < 1)
			return;
		// Keeps a sliding window of the newest events: with a limit of 2, records A, B and C leave
		// B and C.
		if (static_cast<std::int64_t>(newest_.size()) == maxEvents_)
			newest_.pop_front();
		newest_.push_back(std::move(event));
	} catch (const std::exception &) {
		++report_.malformedRecordCount;
	}
}

// The caller supplies the trailing flag because take never sees whether a line ended in a newline.
// Events come out in file order, and the counts are reset.
CallJournalReadResult RecordScan::finish(bool hasUnterminatedTrailingRecord)
{
	CallJournalReadResult result;
	result.integrity = report_;
	result.integrity.hasUnterminatedTrailingRecord = hasUnterminatedTrailingRecord;
	result.events.reserve(newest_.size());
	std::move(newest_.begin(), newest_.end(), std::back_inserter(result.events));
	newest_.clear();
	report_ = {};
	return result;
}

CallJournalReadResult scanRecords(std::string_view content, std::int64_t maxEvents)
{
	RecordScan scan(maxEvents);
	LineSplitter lines([&](std::string_view line, bool damaged) { scan.take(line, damaged); });
	lines.feed(content);
	// Must come before scan.finish, since it delivers the unterminated last line to the scan.
	lines.finish();
	return scan.finish(!content.empty() && content.back() != '\n');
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

// Removing call A from the lines A, B, blank, A gives just B and a newline: empty pieces go, and
// each kept piece ends in one newline whatever break it had. The UUID must match exactly,
// including letter case.
std::string contentWithoutCall(std::string_view content, std::string_view callUUID)
{
	// These views point into content, which must stay alive until the output is built.
	std::vector<std::string_view> retained;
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
		} else if (content[at] == '\0') {
			// A NUL run ends a piece as a read sees it, and is dropped.
			take(at);
			while (at < content.size() && content[at] == '\0')
				++at;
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
