// One call as the journal window shows it: the journal's records of one call
// folded into a summary, and the rules that decide a missed call.
//
// The journal holds several records per call (creation, states, media,
// statistics, user actions, ...). foldJournalEvent merges one record into the
// summary of its call; the store runs it on every record it appends and on
// every record it reads back. Texts are compared exactly and case-sensitively
// unless a rule says otherwise.
#pragma once

#include <rovuzo/core/diagnostics/sip_capture_store.h>
#include <rovuzo/core/engine/call_reconnect.h>
#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/support/clock.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rovuzo {

struct CallJournalCall {
	std::string id; // the records' call UUID
	std::optional<std::string> operationId;
	std::string accountName;
	std::optional<std::string> accountId;
	std::string direction; // "incoming" for a received call
	std::string remoteURI;
	std::optional<std::string> contactName;
	WallTime createdAt{};
	WallTime lastRecordAt{}; // the newest record's time
	std::optional<WallTime> connectedAt;
	std::optional<WallTime> endedAt;
	std::optional<std::string> endReason;
	// The engine's report of the end as recorded, and whether one of our
	// own actions (hang-up, decline) ended the call.
	std::optional<std::int64_t> endStatusCode;
	std::optional<std::string> endStatusText, endInitiator, endMethod;
	bool endedByUserAction = false;
	std::optional<std::string> codec;
	std::optional<bool> hasSRTP;
	std::optional<std::string> localRtp, remoteRtp;
	std::optional<std::string> localSip, remoteSip;
	std::optional<std::int64_t> finalTxPackets, finalRxPackets, finalRxLoss;
	std::optional<std::int64_t> finalJitterMeanUsec, finalRttMeanUsec;
	std::optional<SipCaptureManifest> sipCapture;
	// The records folded in; `events` holds them only when they were kept.
	std::size_t recordCount = 0;
	std::vector<CallJournalEvent> events; // by timestamp, oldest first; ties in fold order

	// Incoming, never connected, ended, and neither answered elsewhere nor
	// lost with its address.
	bool isMissed() const;
	// The end reason mentions "completed elsewhere" or "answered elsewhere".
	bool wasAnsweredElsewhere() const;
	// Incoming and ended exactly with "Call lost".
	bool isAddressLost() const;

	friend bool operator==(const CallJournalCall &, const CallJournalCall &) = default;
};

using CallJournalCallMap = std::unordered_map<std::string, CallJournalCall>;
// Whether a fold keeps each record in the call's `events` or only counts it
// (a summary for the list: a record can take kilobytes).
enum class JournalRecords { kept, counted };
// The capture manifest of a call UUID, none when it has no capture.
using CaptureManifestSource = std::function<std::optional<SipCaptureManifest>(const std::string &callUUID)>;

// Merges `event` into the summary of its call in `calls` (creating it).
// False when the event cannot start a summary and was ignored (the map is
// unchanged): a statistics "summary" without samples, or a "disconnected"
// state with status "Hangup", for an unknown call without remote URI and
// direction.
bool foldJournalEvent(const CallJournalEvent &event, CallJournalCallMap &calls, const CaptureManifestSource &manifest,
	JournalRecords records = JournalRecords::kept);
// Whether `event` may start the summary of a call not seen before (the
// records foldJournalEvent ignores may not).
bool canStartJournalCall(const CallJournalEvent &event);
// Merges `event` into `call`, the summary of its call, as foldJournalEvent
// does, but leaves `call.sipCapture` as it is. `isNew`: `call` is empty and
// starts from `event`.
void foldJournalEventInto(const CallJournalEvent &event, CallJournalCall &call, bool isNew,
	JournalRecords records = JournalRecords::kept);

// Trimmed and lower-cased, the text contains "completed elsewhere" or
// "answered elsewhere"; false for no text.
bool mentionsAnsweredElsewhere(const std::optional<std::string> &text);

// The reason, unless it is empty or (ignoring case) "disconnected": then the
// status text when that is not empty.
std::string preferredEndText(std::string_view reason, std::string_view statusText);

// Newest first by creation time; equal times keep their order.
void sortNewestFirst(std::vector<CallJournalCall> &calls);
// Moves each text of the summary (and of its capture manifest) that is held
// outside the string into a new block; the values are unchanged. The strings
// that held the old blocks go to `released`, to be freed once every copy is
// made (freed at once, a block would be reused for the next copy).
void renewTextStorage(CallJournalCall &call, std::vector<std::string> &released);

// ---- Exports

// One call as text: labelled lines, the durations, then one line per record.
std::string journalCallText(const CallJournalCall &call);
// The calls of `calls`, newest first, as text separated by an empty line.
std::string journalText(const CallJournalCallMap &calls);
// The calls of a list already newest first, in its order.
std::string journalText(const std::vector<CallJournalCall> &newestFirst);
// The records of one call, oldest first, one JSON object per line (sorted
// keys, whole-second UTC dates, "/" written as "\/"); no final line break.
std::string journalCallJSONL(const CallJournalCall &call);
// Every call's records, newest call first, oldest record first within a call.
std::string journalJSONL(const CallJournalCallMap &calls);
std::string journalJSONL(const std::vector<CallJournalCall> &newestFirst);

} // namespace rovuzo
