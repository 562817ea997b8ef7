// Per-call SIP captures on disk and their exports.
//
// One folder per call under the captures folder ("SipCaptures" in the support
// folder): "<call UUID>/manifest.json" (the manifest, rewritten atomically and
// durably) and "<call UUID>/sip-messages.jsonl" (one redacted frame per line,
// in the order appended). A call UUID names a folder only in its canonical
// 36-character form (8-4-4-4-12 hexadecimal digits); anything else is refused
// before a path is formed. Symbolic links are never followed into or out of a
// capture folder.
//
// append() and finalize() of a capture the store already holds never wait for
// the disk: they update the manifest in memory, hand the frame (or the end) to
// the store's serial queue "rovuzo.sip.capture" and return the manifest as it
// will be stored. The queue writes the frame lines in the order appended
// through a messages file it keeps open, and rewrites the manifest, after
// syncing the frame lines it counts, at most once a second per call, when the
// capture begins or ends, on flush() and when the store goes away. So a crash
// loses at most the frames of the last second, never a frame the manifest
// counts. A write that fails is reported to the error sink (the shared log by
// default), and the capture's next append() or finalize() gives none; the
// store then goes on from what is on disk.
//
// The other operations, and append() or finalize() of a capture the store
// does not hold yet, run synchronously on the queue after the writes already
// handed to it. Nothing throws: a failure gives none (or, for delete and
// clear, nothing). The operations must not be called from work running on
// that queue.
#pragma once

#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/json.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
	using ErrorSink = std::function<void(std::string_view)>;

	static constexpr std::string_view manifestFileName = "manifest.json";
	static constexpr std::string_view messagesFileName = "sip-messages.jsonl";

	// The process-wide store on AppPaths::sipCapturesDir(); never destroyed.
	static SipCaptureStore &shared();

	// The folder is the application's own: it is kept owner-only. `errors`
	// takes one line per failed write, on the store's queue (the shared log
	// when empty).
	explicit SipCaptureStore(Path capturesDir, const Clock &clock = Clock::system(), ErrorSink errors = {});
	// Writes the frames handed over and the manifests not yet on disk.
	~SipCaptureStore();
	SipCaptureStore(const SipCaptureStore &) = delete;
	SipCaptureStore &operator=(const SipCaptureStore &) = delete;

	// Canonical 8-4-4-4-12 hexadecimal form, either letter case.
	static bool isValidCallUUID(std::string_view callUUID);

	// Creates the capture (armed) or returns the existing manifest unchanged.
	std::optional<SipCaptureManifest> beginCapture(std::string_view callUUID, std::optional<std::int64_t> callId,
		std::optional<std::string> direction, std::optional<std::string> remoteURI,
		const SipCapturePolicy &policy);
	// Hands one frame over to be stored redacted and returns the updated
	// manifest. The policy only matters when the capture has no manifest yet.
	// None when the capture's last write failed (reported once), when its
	// manifest cannot be read, or when more than maxPendingBytes of messages
	// wait for the disk (the frame is dropped).
	std::optional<SipCaptureManifest> append(const SipTraceFrame &frame, std::string_view callUUID,
		const SipCapturePolicy &policy, std::optional<std::string> direction = {},
		std::optional<std::string> remoteURI = {});
	// Marks the capture completed; the manifest is written and the messages
	// file closed on the queue. None when there is no capture or its last
	// write failed (reported once).
	std::optional<SipCaptureManifest> finalize(std::string_view callUUID);
	// Returns once every frame handed over before is written and every
	// manifest not yet on disk is written with the frames it counts synced.
	void flush();
	std::optional<SipCaptureManifest> manifest(std::string_view callUUID);

	// The capture folder (not created); none for an invalid call UUID.
	std::optional<Path> captureDirectory(std::string_view callUUID) const;
	// The messages file, else the manifest, else the folder, whichever exists first.
	std::optional<Path> revealURL(std::string_view callUUID);

	std::optional<std::string> exportText(std::string_view callUUID);
	// "capture-manifest" then one "sip-frame" record per stored frame, joined by LF.
	std::optional<std::string> exportJSONL(std::string_view callUUID);

	// Closes every capture that an earlier run left armed or active (one this
	// store does not hold): its manifest then counts the frames that are on
	// disk and says "interrupted", ending with its last frame. Returns the
	// manifests so closed.
	std::vector<SipCaptureManifest> closeInterrupted();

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
	// Message bytes that may wait for the disk before appends are refused.
	static constexpr std::size_t maxPendingBytes = 16u << 20;
	// Messages files kept open at once; the least recently written is closed.
	static constexpr std::size_t maxOpenFiles = 16;

private:
	// A capture the callers may append to without waiting (under mutex_):
	// its manifest as it is once the writes handed over are done.
	struct Live {
		SipCaptureManifest manifest;
		bool failed = false; // a write failed; the next append or finalize says so
	};

	// One piece of work handed to the queue: a frame, else the end.
	struct Write {
		std::string callUUID{};
		std::optional<SipTraceFrame> frame{};
		std::optional<std::string> direction{};
		std::optional<std::string> remoteURI{};
		WallTime endedAt{};
		bool manifestNow = false; // a new capture: its manifest is written at once
	};

	// A call's capture as the queue holds it (on the queue only): the manifest
	// counts exactly the frame lines written.
	struct Kept {
		SipCaptureManifest manifest;
		UniqueFd messages;           // kept open between writes
		std::uint64_t lastWrite = 0; // for closing the least recently written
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
	void forget(const std::string &callUUID);
	// Makes the capture live from what the queue or the disk holds, or as a
	// new one; none when its manifest cannot be read, else whether it is new.
	std::optional<bool> adopt(std::string_view callUUID, const SipTraceFrame &frame, const SipCapturePolicy &policy,
		const std::optional<std::string> &direction, const std::optional<std::string> &remoteURI);
	std::optional<SipCaptureManifest> storeManifest(
		const Path &dir, const std::string &callUUID, SipCaptureManifest m, bool now);
	bool writeKept(const Path &dir, Kept &kept);
	void flushKept(const Path &dir, const std::string &callUUID);
	void queueFlush(const Path &dir, const std::string &callUUID, Kept &kept);

	void handOver(Write write);
	void drain();
	void writeFrame(const Write &write);
	void writeEnd(const Write &write, bool moreFollow);
	void openMessages(const Path &dir, Kept &kept);
	void fail(const std::string &callUUID, const std::string &what);

	const Path capturesDir_;
	const Clock &clock_;
	ErrorSink errors_;

	std::mutex mutex_;
	std::map<std::string, Live, std::less<>> live_;
	std::vector<Write> pending_; // handed over, not yet taken by the queue
	std::size_t pendingBytes_ = 0;
	bool drainQueued_ = false;

	std::map<std::string, Kept, std::less<>> kept_;
	std::uint64_t writes_ = 0;
	DispatchQueue queue_;
};

} // namespace rovuzo
