// Fuzzes the reading of the call journal's file, which a crash or a full disk
// can leave damaged: any content scans without a crash, every record read
// is written back so that it reads the same, and removing a call keeps the
// content readable and leaves none of that call's records.
#include <rovuzo/core/journal/call_journal.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo;
	const std::string_view content(reinterpret_cast<const char *>(data), size);
	const CallJournalReadResult read = call_journal::scanRecords(content, 64);
	for (const CallJournalEvent &event : read.events)
		if (!(call_journal::decodeLine(call_journal::encodeLine(event)) == event))
			std::abort();
	if (read.events.empty())
		return 0;
	const std::string call = read.events.front().callUUID();
	const std::string rest = call_journal::contentWithoutCall(content, call);
	for (const CallJournalEvent &event : call_journal::scanRecords(rest, 64).events)
		if (event.callUUID() == call)
			std::abort();
	return 0;
}
