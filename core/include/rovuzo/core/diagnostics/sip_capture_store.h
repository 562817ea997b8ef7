// Per-call SIP captures on disk and their exports.
//
// One folder per call under the captures folder ("SipCaptures" in the support
// folder): "<call UUID>/manifest.json" (the manifest, rewritten atomically and
// durably) and "<call UUID>/sip-messages.jsonl" (one redacted frame per line,
// in the order appended). Appending a frame writes its line at once; the
// manifest is rewritten at most once a second per call (after the frame lines
// it counts are synced), when the capture begins or ends, and when the store
// goes away, so a crash loses at most the last second's count, never a frame
// the manifest counts. A call UUID names a folder only in its
// canonical 36-character form (8-4-4-4-12 hexadecimal digits); anything else is
// refused before a path is formed. Symbolic links are never followed into or
// out of a capture folder.
//
// Every operation but captureDirectory() runs synchronously on the store's
// serial queue "rovuzo.sip.capture": operations never overlap, the caller waits
// for the result, and nothing is kept open between them. Nothing throws: a
// failure gives none (or, for delete and clear, nothing). The operations must
// not be called from work running on that queue.
#pragma once

#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/json.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

struct SipCaptureManifest {
	std::string callUUID{}; // fixed: identity and folder name
	std::optional<std::int64_t> callId{};
	std::optional<std::string> sipCallId{};
	std::optional<std::string> direction{}; // "outgoing" or "incoming"
	std::optional<std::string> remoteURI{};
	WallTime createdAt{};                // fixed
	std::optional<WallTime> startedAt{}; // first stored frame
	std::optional<WallTime> endedAt{};   // finalisation
	WallTime updatedAt{};
	SipCaptureState state = SipCaptureState::armed;
	SipCaptureContentMode contentMode = SipCaptureContentMode::headers; // fixed
	std::int64_t frameCount = 0;
	std::int64_t truncatedFrameCount = 0;

	std::string modeSummary() const { return std::string(title(contentMode)); }
	SipCapturePolicy policy() const { return {contentMode}; }

	friend bool operator==(const SipCaptureManifest &, const SipCaptureManifest &) = default;

	// Keys are the field names; absent optionals have no key; dates are ISO 8601
	// in UTC with whole seconds. Reading refuses dates with fractional seconds.
	Json toJson() const;
	static SipCaptureManifest fromJson(const Json &json);
};

class SipCaptureStore {
public:
	using Path = std::filesystem::path;

	static constexpr std::string_view manifestFileName = "manifest.json";
	static constexpr std::string_view messagesFileName = "sip-messages.jsonl";

	// The process-wide store on AppPaths::sipCapturesDir(); never destroyed.
	static SipCaptureStore &shared();

	// The folder is the application's own: it is kept owner-only.
	explicit SipCaptureStore(Path capturesDir, const Clock &clock = Clock::system());
	// Writes the manifests that are not yet on disk.
	~SipCaptureStore();
	SipCaptureStore(const SipCaptureStore &) = delete;
	SipCaptureStore &operator=(const SipCaptureStore &) = delete;

	// Canonical 8-4-4-4-12 hexadecimal form, either letter case.
	static bool isValidCallUUID(std::string_view callUUID);

	// Creates the capture (armed) or returns the existing manifest unchanged.
	std::optional<SipCaptureManifest> beginCapture(std::string_view callUUID, std::optional<std::int64_t> callId,
		std::optional<std::string> direction, std::optional<std::string> remoteURI,
		const SipCapturePolicy &policy);
	// Stores one redacted frame and returns the updated manifest. The policy
	// only matters when the capture has no manifest yet.
	std::optional<SipCaptureManifest> append(const SipTraceFrame &frame, std::string_view callUUID,
		const SipCapturePolicy &policy, std::optional<std::string> direction = {},
		std::optional<std::string> remoteURI = {});
	// Marks the capture completed; none when there is no capture.
	std::optional<SipCaptureManifest> finalize(std::string_view callUUID);
	std::optional<SipCaptureManifest> manifest(std::string_view callUUID);

	// The capture folder (not created); none for an invalid call UUID.
	std::optional<Path> captureDirectory(std::string_view callUUID) const;
	// The messages file, else the manifest, else the folder, whichever exists first.
	std::optional<Path> revealURL(std::string_view callUUID);

	std::optional<std::string> exportText(std::string_view callUUID);
	// "capture-manifest" then one "sip-frame" record per stored frame, joined by LF.
	std::optional<std::string> exportJSONL(std::string_view callUUID);

	// Removes the capture folder (a link in its place is removed, not followed).
	void deleteCapture(std::string_view callUUID);
	// Removes the captures folder and creates it again empty.
	void clearAll();

	const Path &capturesDir() const { return capturesDir_; }

	// Compact JSON with sorted keys and "/" written as "\/", as every capture
	// file and export line is written.
	static std::string encode(const Json &json);
	// "2026-12-13 07:23:49 +0000", the date form of the text export.
	static std::string textDate(WallTime t);

	// Shortest time between two manifest writes of one call.
	static constexpr std::chrono::milliseconds manifestInterval{1000};

private:
	// A call's manifest as last stored through this store (on the queue only).
	struct Kept {
		SipCaptureManifest manifest;
		std::chrono::steady_clock::time_point writtenAt{};
		std::array<std::int64_t, 4> stamp{}; // the manifest file as written
		bool dirty = false;                  // newer than the file
		bool flushQueued = false;
		Cancellable flush;
	};

	struct Current {
		bool failed = false;
		std::optional<SipCaptureManifest> manifest;
	};
	Current currentManifest(const Path &dir, const std::string &callUUID);
	std::optional<SipCaptureManifest> storeManifest(
		const Path &dir, const std::string &callUUID, SipCaptureManifest m, bool now);
	bool writeKept(const Path &dir, Kept &kept);
	void flushKept(const Path &dir, const std::string &callUUID);

	std::optional<SipCaptureManifest> appendOnQueue(const SipTraceFrame &frame, const Path &dir,
		std::string_view callUUID, const SipCapturePolicy &policy, std::optional<std::string> direction,
		std::optional<std::string> remoteURI);

	const Path capturesDir_;
	const Clock &clock_;
	std::map<std::string, Kept, std::less<>> kept_;
	DispatchQueue queue_;
};

} // namespace rovuzo
