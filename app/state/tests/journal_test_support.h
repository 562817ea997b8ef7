// Journal records for the journal store and window tests: times count
// seconds from 2026-12-13 07:00:00 UTC.
#pragma once

#include <rovuzo/core/journal/call_journal_event.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace rovuzo::testing_support {

inline WallTime at(int seconds)
{
	using namespace std::chrono;
	return sys_days{year{2026} / December / 13} + hours{7} + std::chrono::seconds{seconds};
}

// A record of `kind` for `callUUID` at `seconds`; `label`, when given, goes
// into `value` so a test can tell records apart.
inline CallJournalEvent journalEvent(const std::string &callUUID, CallJournalEventKind kind, int seconds,
	CallJournalEventDetails details, std::string label = {})
{
	if (!label.empty())
		details.value = std::move(label);
	return CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion,
					.id = Uuid::random(),
					.timestamp = at(seconds),
					.kind = kind,
					.callUUID = callUUID},
		std::move(details));
}

// The lines of `text`; a final line feed ends the last line (it starts no
// empty one).
inline std::vector<std::string> splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < text.size()) {
		const auto lf = text.find('\n', start);
		lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
		if (lf == std::string::npos)
			break;
		start = lf + 1;
	}
	return lines;
}

} // namespace rovuzo::testing_support
