// What the call journal window shows: the list rows, the filter, the detail
// pane's chips, rows and quality tiles, the event timeline, and the call-back
// target. Plain functions over CallJournalCall; the window only draws them.
// Numbers are written without a locale; dates go through the formatter the
// window passes in.
#pragma once

#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/engine/sip_account.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo::journal_window {

// The stored window settings and their defaults.
inline constexpr std::string_view showPeriodicStatsKey = "callJournalShowPeriodicStats";
inline constexpr std::string_view showTimelineKey = "callJournalShowTimeline";
inline constexpr std::string_view filterKey = "callJournalFilter";
inline constexpr std::string_view missedFilter = "missed";

using DateFormatter = std::function<std::string(WallTime)>;

// ---- List rows

// The contact's name, else the remote URI, else "Unknown".
std::string displayTitle(const CallJournalCall &call);
// The remote URI under a contact's name; none otherwise.
std::optional<std::string> displaySubtitle(const CallJournalCall &call);
// Addresses ("@" or ":") are shortened in the middle, names at the end.
bool titleElidesInMiddle(std::string_view title);
// First letter of each word upper-case, the rest lower-case.
std::string capitalized(std::string_view text);
// Only exactly "incoming" reads as incoming (secondary colour, neutral tone).
bool isIncomingDirection(std::string_view direction);

// Whole seconds, never negative; 0 when a date is missing.
std::int64_t connectedSeconds(const CallJournalCall &call);
std::int64_t totalSeconds(const CallJournalCall &call);
// "%02d:%02d" of minutes and seconds; minutes are not wrapped into hours.
std::string minutesSecondsText(std::int64_t seconds);
// The row's duration chip, only for a call that connected.
std::optional<std::string> durationText(const CallJournalCall &call);
bool hasLoss(const CallJournalCall &call);
// "Loss 12 (3.4%)", "Loss 12" without a received count.
std::string lossText(const CallJournalCall &call);

struct Chip {
	ChipLook look;
	bool monospaced = false;
	bool compact = false;
	bool operator==(const Chip &) const = default;
};
// The chips at the end of a row's meta line.
std::vector<Chip> rowChips(const CallJournalCall &call);
// Which of a row's chips (their widths, in rowChips order) fit in `available`
// with `spacing` between neighbours: the duration first, then "Missed",
// "Elsewhere", the loss and "Capture", each while it still fits. Returns the
// indexes kept, in row order.
std::vector<std::size_t> fittingRowChips(
	const std::vector<Chip> &chips, const std::vector<int> &widths, int available, int spacing);

// What a row's meta line holds, as widths in pixels: the direction, the
// date, the row's chips (in rowChips order), and for the whole list the
// widest direction and date it can show and the width of a duration chip.
struct RowMetaWidths {
	int direction = 0;
	int date = 0;
	std::vector<Chip> chips;
	std::vector<int> chipWidths;
	int widestDirectionAndDate = 0;
	int durationChip = 0;
};
struct RowMetaLayout {
	// The chips sit on a line of their own under the direction and date.
	bool chipsOnOwnLine = false;
	// The room the date is drawn in (elided when it is narrower than the date).
	int dateRoom = 0;
	// The chips drawn, in row order.
	std::vector<std::size_t> chips;
	bool operator==(const RowMetaLayout &) const = default;
};
// Lays out a row's meta line in `available` pixels with `spacing` between
// items. Every row of a list uses the same rule: when the widest direction
// and date and a duration chip do not fit side by side, the chips of every
// row move to a line of their own (so the rows keep one height) and keep
// the whole width; otherwise they share the line with the direction and the
// date. The chips that fit are chosen as fittingRowChips does.
RowMetaLayout rowMetaLayout(const RowMetaWidths &widths, int available, int spacing);

// The notice the window shows about writing the journal; none while it is fine.
struct JournalWriteNotice {
	std::string text;
	bool failing = false;
	friend bool operator==(const JournalWriteNotice &, const JournalWriteNotice &) = default;
};
std::optional<JournalWriteNotice> journalWriteNotice(const JournalWriteState &state);

// "Missed", or "Missed (N)" while calls are unseen.
std::string missedSegmentLabel(std::int64_t unseenMissedCount);

// The search text trimmed and lower-cased.
std::string normalizedQuery(std::string_view search);
// With `missedOnly` only missed calls; a non-empty query must be found in the
// remote URI, contact name, account name or direction (lower-cased).
bool matchesFilter(const CallJournalCall &call, std::string_view normalizedQuery, bool missedOnly);

// ---- Detail pane

// The first item of each line when items `widths` wide, `spacing` apart, are
// laid out left to right in lines `available` wide (an item wider than a line
// gets one of its own). Empty for no items.
std::vector<std::size_t> flowLineStarts(const std::vector<int> &widths, int spacing, int available);

// The sidebar's width in a split `total` wide (handle excluded): the width it
// was given while the detail keeps `detailMinimum`, else narrower, down to
// `sidebarMinimum`.
int sidebarWidth(int total, int preferred, int sidebarMinimum, int detailMinimum);

std::string captureModeText(const SipCaptureManifest &manifest);
// "1 frame", "0 frames", "12 frames".
std::string framesText(std::int64_t frameCount);
// "995 packets, loss 5 (0.50%)".
std::string finalRxText(std::int64_t packets, std::int64_t loss);
// Microseconds as milliseconds "%.1f / %.1f / %.1f"; "n/a" when absent.
std::string metricText(const std::optional<CallStatsSummaryMetric> &metric);
// Milliseconds as they are; "n/a" when absent.
std::string bufferText(const std::optional<CallStatsSummaryMetric> &metric);
// The first "summary" statistics record's summary, if it has one.
std::optional<CallStatsSummary> summaryStatistics(const CallJournalCall &call);

std::vector<Chip> identityChips(const CallJournalCall &call);

struct MetricRowValue {
	std::string label;
	std::string value;
	Tone tone = Tone::neutral;
	bool monospaced = false;
	bool operator==(const MetricRowValue &) const = default;
};
// What ended the call in words (see callEndWords) when the engine's report
// gave the end reason; the reason as recorded when our own words gave it
// (answered elsewhere, transferred, refused, ...). None before the end.
std::optional<std::string> callEndText(const CallJournalCall &call);
// Created, connected, ended, the end reason in words, addresses, final RX.
std::vector<MetricRowValue> detailRows(const CallJournalCall &call, const DateFormatter &dateText);

struct QualityTile {
	std::string label;
	std::string value;
	bool operator==(const QualityTile &) const = default;
};
std::vector<QualityTile> qualityTiles(const CallStatsSummary &summary);

// ---- Timeline

// A "periodic" statistics record (exact text).
bool isPeriodicStats(const CallJournalEvent &event);
// The call's records by time (stable), without periodic statistics unless shown.
std::vector<CallJournalEvent> timelineEvents(const CallJournalCall &call, bool showPeriodicStats);
// "N events" under the collapsed title; none while expanded.
std::optional<std::string> timelineSubtitle(const CallJournalCall &call, bool expanded);
// The hint shown when periodic statistics are asked for and there are none.
std::optional<std::string> periodicStatsHint(const CallJournalCall &call, bool showPeriodicStats);
// The record's time, kind and recorded fields as key=value parts. With the
// call's `endText`, the end record shows it in place of an engine error text
// that is no transport failure.
std::string timelineLine(const CallJournalEvent &event, const DateFormatter &timeText,
	const std::optional<std::string> &endText = std::nullopt);

// ---- Actions

// The file names the exports suggest.
std::string callExportName(const CallJournalCall &call, std::string_view extension);
std::string captureExportName(const CallJournalCall &call, std::string_view extension);
// Why Copy did not copy a journal past `limitBytes`, and what to do instead.
std::string journalTooLongToCopyText(std::size_t limitBytes);
// The line of the export's progress: "Exported 120 of 4000 calls".
std::string journalExportProgressText(std::size_t written, std::size_t total);

// A remote address reduced to what a call needs: the address inside angle
// brackets, without URI headers and without parameters other than "user"
// and "transport"; trimmed. Empty when nothing is left.
std::string cleanedCallTarget(std::string_view remoteURI);

struct CallBackPlan {
	std::string target;
	// The line to select: the call's own while it exists and is enabled.
	std::optional<std::string> accountId;
	bool operator==(const CallBackPlan &) const = default;
};
// None when the call has no address to call.
std::optional<CallBackPlan> callBackPlan(const CallJournalCall &call, const std::vector<SipAccount> &accounts);

} // namespace rovuzo::journal_window
