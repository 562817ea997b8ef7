/*
 * Keeps one folder per captured call, with a manifest and a file of frames as JSON lines. Callers
 * count a frame in the live_ copy under mutex_ and hand the write to queue_, where drain() appends
 * the line and updates kept_, the queue's own copy, whose manifest reaches the disk at intervals.
 * live_ and pending_ belong to mutex_, kept_ to code running on the queue. Code on the queue takes
 * mutex_, so nobody may wait for the queue while holding it. A failed write marks the live entry,
 * and the next append or finalize reports it.
 */
#include <rovuzo/core/diagnostics/sip_capture_store.h>

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/core/support/iso8601.h>

#include "diagnostics/sip_frame_fields.h"
#include "support/utf8_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueLabel = "rovuzo.sip.capture";

// Dates in capture files carry whole seconds, so a manifest reads back equal
// to the one that was written.
WallTime wholeSeconds(WallTime t)
{
	// Rounds down, also before 1970: 5.9 s becomes 5 s and -0.5 s becomes -1 s.
	return std::chrono::floor<std::chrono::seconds>(t);
}

WallTime decodeDate(const Json &value, std::string_view key)
{
	if (!value.is_string())
		throw JsonDecodeError(std::string(key) + ": expected a date");
	const auto &text = value.get_ref<const std::string &>();
	// Written dates carry whole seconds, so a point anywhere in the text marks a date this store
	// did not write, and it is refused before parsing.
	if (text.find('.') != std::string::npos)
		throw JsonDecodeError(std::string(key) + ": fractional seconds");
	auto t = parseIso8601(text);
	if (!t)
		throw JsonDecodeError(std::string(key) + ": malformed date");
	return *t;
}

WallTime requireDate(const Json &object, std::string_view key)
{
	const Json *v = json::find(object, key);
	if (!v)
		throw JsonDecodeError(std::string(key) + ": missing");
	return decodeDate(*v, key);
}

std::optional<WallTime> optionalDate(const Json &object, std::string_view key)
{
	const Json *v = json::find(object, key);
	// A missing key and a null both mean no date; a value of another type still throws in
	// decodeDate().
	if (!v || v->is_null())
		return std::nullopt;
	return decodeDate(*v, key);
}

void putOptionalDate(Json &object, std::string_view key, const std::optional<WallTime> &t)
{
	// An absent date leaves its key out instead of writing null.
	if (t)
		json::putDate(object, key, *t);
}

bool emptyOrAbsent(const std::optional<std::string> &s)
{
	return !s || s->empty();
}

// A frame as stored: no id, the message redacted.
struct StoredFrame {
	WallTime timestamp;
	std::optional<std::int64_t> callId;
	std::optional<std::string> sipCallId;
	bool tx = false;
	std::int64_t transport = 0;
	std::string srcAddress;
	std::string dstAddress;
	std::optional<std::string> method;
	std::optional<std::int64_t> statusCode;
	std::optional<std::string> reason;
	std::optional<std::string> cseq;
	bool truncated = false;
	std::string message;

	static StoredFrame from(const SipTraceFrame &f, SipCaptureContentMode mode)
	{
		// The values fill the members by position, so this list must follow the order of the
		// fields above. The time is cut to whole seconds to match what decodeDate() accepts.
		return {wholeSeconds(f.timestamp), f.callId, f.sipCallId, f.tx, f.transport, f.srcAddress, f.dstAddress,
			f.method, f.statusCode, f.reason, f.cseq, f.truncated, redactCapturedMessage(f.message, mode)};
	}

	Json toJson() const
	{
		Json j = Json::object();
		json::putDate(j, "timestamp", timestamp);
		sip_frame_fields::put(j, *this);
		j["truncated"] = truncated;
		j["message"] = message;
		return j;
	}

	static StoredFrame fromJson(const Json &j)
	{
		// Throws on a missing or malformed timestamp; readFrames() turns such an exception into a
		// skipped line.
		StoredFrame f;
		f.timestamp = requireDate(j, "timestamp");
		sip_frame_fields::read(j, f);
		f.truncated = json::require<bool>(j, "truncated");
		f.message = json::require<std::string>(j, "message");
		return f;
	}
};

Json envelope(std::string_view recordType, Json payload)
{
	Json j = Json::object();
	j["recordType"] = std::string(recordType);
	j["payload"] = std::move(payload);
	return j;
}

enum class ItemKind { missing, directory, file, other };

// What is at `path`, without following a link.
ItemKind itemKind(const fs::path &path)
{
	struct stat st;
	// Only a path that does not exist counts as missing. Another error, such as a denied lookup,
	// gives `other`, so that readManifest() reports a failure and no new capture is started over
	// one that may be there.
	if (::lstat(path.c_str(), &st) != 0)
		return errno == ENOENT || errno == ENOTDIR ? ItemKind::missing : ItemKind::other;
	if (S_ISDIR(st.st_mode))
		return ItemKind::directory;
	if (S_ISREG(st.st_mode))
		return ItemKind::file;
	return ItemKind::other;
}

// The outcome of reading a manifest: a read or decode failure is not the same
// as a missing manifest.
struct ManifestRead {
	bool failed = false;
	std::optional<SipCaptureManifest> manifest;
};

ManifestRead readManifest(const fs::path &dir)
{
	// Three outcomes: no manifest (not failed, empty), a manifest, or a failure. Callers such as
	// adopt() start a new capture only on the first and give up on the last, so an unreadable
	// manifest is not overwritten.
	switch (itemKind(dir)) {
	case ItemKind::missing:
		return {};
	case ItemKind::directory:
		break;
	default:
		return {true, std::nullopt}; // a link or a file in place of the folder
	}
	try {
		auto text = private_files::readPrivately(dir / std::string(SipCaptureStore::manifestFileName));
		if (!text)
			return {};
		return {false, SipCaptureManifest::fromJson(json::parse(*text))};
	} catch (const std::exception &) {
		return {true, std::nullopt};
	}
}

bool syncedDescriptor(int fd)
{
	// A signal may interrupt fsync, which is then repeated. On false, errno still holds the
	// reason, and writtenManifest() puts it into its exception.
	while (::fsync(fd) != 0) {
		if (errno != EINTR)
			return false;
	}
	return true;
}

// Writes the manifest into the folder as it is now, atomically and durably:
// a folder gone meanwhile (or a link in its place) is not made again.
bool writtenManifest(const fs::path &dir, const SipCaptureManifest &manifest)
{
	// The steps below work relative to this descriptor, so the temporary file, the rename and the
	// cleanup all hit the same folder even if the path is changed meanwhile.
	UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!folder)
		return false;
	const std::string name(SipCaptureStore::manifestFileName);
	// The temporary file lies in the same folder because a rename is atomic only within one file
	// system. The random part and O_EXCL keep it from reusing a file that is already there.
	const std::string temporary = "." + name + ".write-" + Uuid::random().string();
	UniqueFd fd(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
		private_files::filePermissions));
	if (!fd)
		return false;
	try {
		private_files::protectDescriptor(
			fd.get(), private_files::ItemKind::file, private_files::filePermissions);
		// The content is synced before the rename. The other way round, a crash could leave the
		// manifest's name on a file whose bytes never reached the disk.
		private_files::writeAll(fd.get(), SipCaptureStore::encode(manifest.toJson()), temporary);
		if (!syncedDescriptor(fd.get()))
			throw PosixError(errno, "fsync " + temporary);
		fd.close();
		// A link in the manifest's place is replaced, never followed.
		if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
			throw PosixError(errno, "rename " + temporary);
	} catch (const std::exception &) {
		::unlinkat(folder.get(), temporary.c_str(), 0);
		return false;
	}
	// Syncing the folder makes the rename itself durable. When only this step fails the result is
	// false although the new manifest is already in place.
	return syncedDescriptor(folder.get());
}

// Identity of the manifest file: device, inode, size and change time. The
// manifest a store keeps is only trusted while the file is still the one it
// wrote.
std::array<std::int64_t, 4> fileStamp(const fs::path &file)
{
	struct stat st {};
	// A file that cannot be looked up gives four zeros. A capture without a manifest therefore has
	// a stamp too, and it matches as long as none appears.
	if (::lstat(file.c_str(), &st) != 0)
		return {};
	return {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
		static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// Syncs the frame lines written so far; false when they could not be.
bool syncedFrames(const fs::path &dir)
{
	const fs::path file = dir / std::string(SipCaptureStore::messagesFileName);
	UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	// No frame file yet is a success: an armed capture has a manifest before its first frame.
	if (!fd)
		return errno == ENOENT;
	while (::fsync(fd.get()) != 0) {
		if (errno != EINTR)
			return false;
	}
	return true;
}

bool preparedDirectory(const fs::path &dir)
{
	try {
		private_files::prepareDirectory(dir);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

// The lines joined by line feeds, none after the last.
std::string joinedLines(const std::vector<std::string> &lines)
{
	// "a", "" and "b" become "a\n\nb". An empty last element makes the text end in a line feed,
	// which is how exportText() closes its last frame.
	std::string text;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (i > 0)
			text += '\n';
		text += lines[i];
	}
	return text;
}

// The frames that decode, in file order; a damaged line is skipped.
std::vector<StoredFrame> readFrames(const fs::path &dir)
{
	std::vector<StoredFrame> frames;
	std::optional<std::string> text;
	try {
		text = private_files::readPrivately(dir / std::string(SipCaptureStore::messagesFileName));
	} catch (const std::exception &) {
		return frames;
	}
	// The check covers the whole text before it is cut into lines, so bytes that are not UTF-8
	// give an empty result.
	if (!text || !utf8::isValid(*text))
		return frames;
	std::string_view rest(*text);
	while (!rest.empty()) {
		const std::size_t lf = rest.find('\n');
		const std::string_view line = rest.substr(0, lf);
		// The last line may lack its line feed. find() then gives npos, substr() takes all that is
		// left, and the emptied rest ends the loop.
		rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
		if (line.empty())
			continue;
		try {
			frames.push_back(StoredFrame::fromJson(json::parse(line)));
		} catch (const std::exception &) {
		}
	}
	return frames;
}

SipCaptureManifest newManifest(std::string callUUID, WallTime now, SipCaptureContentMode mode)
{
	// The capture starts armed, with no start time; countFrame() sets both the start and the
	// active state with the first frame.
	SipCaptureManifest m;
	m.callUUID = std::move(callUUID);
	m.createdAt = wholeSeconds(now);
	m.updatedAt = m.createdAt;
	m.state = SipCaptureState::armed;
	m.contentMode = mode;
	return m;
}

// What one stored frame changes in the manifest that counts it.
void countFrame(SipCaptureManifest &m, const SipTraceFrame &frame, const std::optional<std::string> &direction,
	const std::optional<std::string> &remoteURI)
{
	// append() runs this on the live copy and writeFrame() on the kept one, with the same
	// arguments, which keeps the two in step. Call id, SIP call id, direction and remote URI are
	// only filled while empty, so the first known value stays.
	const WallTime t = wholeSeconds(frame.timestamp);
	if (!m.callId)
		m.callId = frame.callId;
	if (emptyOrAbsent(m.sipCallId))
		m.sipCallId = frame.sipCallId;
	if (emptyOrAbsent(m.direction))
		m.direction = direction;
	if (emptyOrAbsent(m.remoteURI))
		m.remoteURI = remoteURI;
	m.updatedAt = t;
	if (!m.startedAt)
		m.startedAt = t;
	m.state = SipCaptureState::active;
	++m.frameCount;
	if (frame.truncated)
		++m.truncatedFrameCount;
}

void endCapture(SipCaptureManifest &m, WallTime now)
{
	m.updatedAt = now;
	// The first end counts. Ended at second 5 and again at second 9, a capture keeps endedAt 5 and
	// gets updatedAt 9.
	if (!m.endedAt)
		m.endedAt = now;
	m.state = SipCaptureState::completed;
}

} // namespace

Json SipCaptureManifest::toJson() const
{
	// The key names must match those in fromJson() below, which reads back what this writes.
	Json j = Json::object();
	j["callUUID"] = callUUID;
	json::putOptional(j, "callId", callId);
	json::putOptional(j, "sipCallId", sipCallId);
	json::putOptional(j, "direction", direction);
	json::putOptional(j, "remoteURI", remoteURI);
	json::putDate(j, "createdAt", createdAt);
	putOptionalDate(j, "startedAt", startedAt);
	putOptionalDate(j, "endedAt", endedAt);
	json::putDate(j, "updatedAt", updatedAt);
	json::putEnum(j, "state", state, kSipCaptureStates);
	json::putEnum(j, "contentMode", contentMode, kSipCaptureContentModes);
	j["frameCount"] = frameCount;
	j["truncatedFrameCount"] = truncatedFrameCount;
	return j;
}

SipCaptureManifest SipCaptureManifest::fromJson(const Json &j)
{
	// A missing or malformed createdAt or updatedAt throws, and readManifest() reports that as a
	// failure, not as a missing manifest.
	SipCaptureManifest m;
	m.callUUID = json::require<std::string>(j, "callUUID");
	m.callId = json::optional<std::int64_t>(j, "callId");
	m.sipCallId = json::optional<std::string>(j, "sipCallId");
	m.direction = json::optional<std::string>(j, "direction");
	m.remoteURI = json::optional<std::string>(j, "remoteURI");
	m.createdAt = requireDate(j, "createdAt");
	m.startedAt = optionalDate(j, "startedAt");
	m.endedAt = optionalDate(j, "endedAt");
	m.updatedAt = requireDate(j, "updatedAt");
	m.state = json::requireEnum(j, "state", kSipCaptureStates);
	m.contentMode = json::requireEnum(j, "contentMode", kSipCaptureContentModes);
	m.frameCount = json::require<std::int64_t>(j, "frameCount");
	m.truncatedFrameCount = json::require<std::int64_t>(j, "truncatedFrameCount");
	return m;
}

SipCaptureStore &SipCaptureStore::shared()
{
	// The object is never deleted, so its destructor and the flush in it do not run at process
	// exit. Whoever needs the last writes on disk must call flush() first.
	static SipCaptureStore *store = new SipCaptureStore(AppPaths::sipCapturesDir());
	return *store;
}

SipCaptureStore::SipCaptureStore(Path capturesDir, const Clock &clock, ErrorSink errors)
    : capturesDir_(std::move(capturesDir)), clock_(clock), errors_(std::move(errors)), queue_(std::string(kQueueLabel))
{
	if (!errors_)
		errors_ = [](std::string_view line) { Logger::shared().append(line); };
	private_files::registerPrivateRoot(capturesDir_);
}

SipCaptureStore::~SipCaptureStore()
{
	// Pending writes go out first. The queued flushes capture `this`, so they are cancelled before
	// the members go away.
	flush();
	queue_.sync([&] {
		for (auto &[callUUID, kept] : kept_)
			kept.flush.cancel();
		kept_.clear();
	});
}

void SipCaptureStore::flush()
{
	queue_.sync([&] {
		// Writes handed over but not yet drained come first, because they may make further
		// manifests dirty.
		drain();
		// flushKept() may drop an entry (its folder gone): walk a list of ids.
		std::vector<std::string> dirty;
		for (auto &[callUUID, kept] : kept_) {
			if (kept.dirty) {
				// The delayed flush is not needed any more, as the loop below does its work now.
				kept.flush.cancel();
				kept.flushQueued = false;
				dirty.push_back(callUUID);
			}
		}
		for (const std::string &callUUID : dirty)
			flushKept(capturesDir_ / callUUID, callUUID);
	});
}

void SipCaptureStore::forget(const std::string &callUUID)
{
	// Only the live copy goes. The entry in kept_ is the queue's and is erased separately by the
	// callers.
	std::lock_guard lock(mutex_);
	live_.erase(callUUID);
}

void SipCaptureStore::fail(const std::string &callUUID, const std::string &what)
{
	{
		// Takes mutex_ itself, so callers must not hold it. The mark makes the next append() or
		// finalize() drop the live entry and return nothing; without a live entry only the message
		// below is sent.
		std::lock_guard lock(mutex_);
		const auto it = live_.find(callUUID);
		if (it != live_.end())
			it->second.failed = true;
	}
	// The sink is the owner's code and may throw. That must not break off the queue work that is
	// reporting the failure.
	try {
		errors_("SIP capture write failed callUUID=" + callUUID + " error=" + what);
	} catch (...) {
	}
}

SipCaptureStore::Current SipCaptureStore::currentManifest(const Path &dir, const std::string &callUUID)
{
	// Runs on the queue. The kept manifest may be ahead of the file, since frames are counted at
	// once and written at intervals, so it is preferred while the stamp matches. Otherwise its
	// unwritten changes are dropped along with the live copy, and the file is read.
	const auto it = kept_.find(callUUID);
	if (it != kept_.end()) {
		if (itemKind(dir) == ItemKind::directory &&
			fileStamp(dir / std::string(manifestFileName)) == it->second.stamp)
			return {false, it->second.manifest};
		// Changed behind the store's back: the file holds.
		it->second.flush.cancel();
		kept_.erase(it);
		forget(callUUID);
	}
	ManifestRead read = readManifest(dir);
	return {read.failed, std::move(read.manifest)};
}

bool SipCaptureStore::writeKept(const Path &dir, Kept &kept)
{
	// Only into the folder and over the manifest this store wrote.
	const Path file = dir / std::string(manifestFileName);
	if (itemKind(dir) != ItemKind::directory || fileStamp(file) != kept.stamp)
		return false;
	// Frame lines are synced before the manifest that counts them, so a manifest on disk does not
	// claim lines that a crash could still lose. A closed frame file is opened again by
	// syncedFrames() for this.
	const bool synced = kept.messages ? syncedDescriptor(kept.messages.get()) : syncedFrames(dir);
	if (!synced || !writtenManifest(dir, kept.manifest))
		return false;
	// The rename put a new file in place. Without the new stamp the next write would take the
	// store's own manifest for a foreign one and refuse.
	kept.stamp = fileStamp(file);
	kept.writtenAt = std::chrono::steady_clock::now();
	kept.dirty = false;
	return true;
}

void SipCaptureStore::flushKept(const Path &dir, const std::string &callUUID)
{
	const auto it = kept_.find(callUUID);
	// A delayed flush may find the capture deleted or already written; both mean there is nothing
	// to do.
	if (it == kept_.end() || !it->second.dirty)
		return;
	if (!writeKept(dir, it->second)) {
		// The entry goes when the write fails, so that the next use starts from the disk. Callers
		// must not touch their reference to it after this.
		kept_.erase(it);
		fail(callUUID, "manifest not written");
	}
}

void SipCaptureStore::queueFlush(const Path &dir, const std::string &callUUID, Kept &kept)
{
	kept.dirty = true;
	// One delayed flush at most waits for each capture; further frames only change the manifest it
	// will write.
	if (kept.flushQueued)
		return;
	kept.flushQueued = true;
	// The delay is what is left of the interval: if that were 2 s and the last write 0.5 s ago,
	// the flush would run in 1.5 s.
	const auto due = kept.writtenAt + manifestInterval;
	kept.flush = queue_.after(due - std::chrono::steady_clock::now(), [this, dir, callUUID] {
		// Looked up again by id, because the entry may have been erased or replaced since the
		// flush was queued and a stored reference would dangle.
		const auto it = kept_.find(callUUID);
		if (it != kept_.end())
			it->second.flushQueued = false;
		flushKept(dir, callUUID);
	});
}

std::optional<SipCaptureManifest> SipCaptureStore::storeManifest(
	const Path &dir, const std::string &callUUID, SipCaptureManifest m, bool now)
{
	Kept &kept = kept_[callUUID];
	kept.manifest = std::move(m);
	if (now || std::chrono::steady_clock::now() >= kept.writtenAt + manifestInterval) {
		kept.flush.cancel();
		kept.flushQueued = false;
		// On failure the entry is taken out again, so memory does not hold a manifest that the
		// disk lacks, and beginCapture() returns nothing.
		if (!writeKept(dir, kept)) {
			kept_.erase(callUUID);
			return std::nullopt;
		}
		return kept.manifest;
	}
	queueFlush(dir, callUUID, kept);
	return kept.manifest;
}

void SipCaptureStore::handOver(Write write)
{
	// mutex_ held.
	if (write.frame)
		pendingBytes_ += write.frame->message.size();
	pending_.push_back(std::move(write));
	// A single queued drain takes all that is pending when it runs, so ten appends before it cost
	// one queue task.
	if (!drainQueued_) {
		drainQueued_ = true;
		queue_.async([this] { drain(); });
	}
}

void SipCaptureStore::drain()
{
	std::vector<Write> batch;
	{
		// The batch is taken out under the lock and written without it, so appending threads do
		// not wait for the disk. The flag is cleared in the same step; a write handed over after
		// it queues a new drain.
		std::lock_guard lock(mutex_);
		batch.swap(pending_);
		pendingBytes_ = 0;
		drainQueued_ = false;
	}
	for (std::size_t i = 0; i < batch.size(); ++i) {
		// A write without a frame marks the end of a capture.
		if (batch[i].frame) {
			writeFrame(batch[i]);
			continue;
		}
		const std::string &id = batch[i].callUUID;
		// Tells writeEnd() whether this batch still holds work for the same call, such as frames
		// appended after the end. They need the kept entry, since writeFrame() drops a frame
		// without one.
		const bool more = std::any_of(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end(),
			[&](const Write &w) { return w.callUUID == id; });
		writeEnd(batch[i], more);
	}
}

void SipCaptureStore::openMessages(const Path &dir, Kept &kept)
{
	// Few calls are captured at once; past the limit the least recently
	// written file is closed (its lines stay; a sync opens it again).
	std::size_t open = 0;
	Kept *oldest = nullptr;
	for (auto &[id, other] : kept_) {
		if (!other.messages)
			continue;
		++open;
		if (!oldest || other.lastWrite < oldest->lastWrite)
			oldest = &other;
	}
	// The capture being opened has no open file here and is not counted, so one is closed as soon
	// as the limit is reached, making room for the new one.
	if (open >= maxOpenFiles && oldest)
		oldest->messages.reset();

	// The folder was made when the capture was taken up; one gone or replaced
	// by a link since is not made again.
	UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!folder)
		throw PosixError(errno, "open " + dir.string());
	const std::string name(messagesFileName);
	// O_APPEND adds to the lines of an earlier run when a capture is taken up again.
	UniqueFd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
		private_files::filePermissions));
	if (!fd)
		throw PosixError(errno, "open " + (dir / name).string());
	// The mode given to openat applies only to a new file and is reduced by the umask, so the
	// permissions are set here for an existing file as well.
	private_files::protectDescriptor(fd.get(), private_files::ItemKind::file, private_files::filePermissions);
	kept.messages = std::move(fd);
}

void SipCaptureStore::writeFrame(const Write &write)
{
	const auto it = kept_.find(write.callUUID);
	if (it == kept_.end())
		return; // deleted meanwhile
	Kept &kept = it->second;
	const Path dir = capturesDir_ / write.callUUID;
	// Redaction follows the mode in the manifest, not the policy of the current append, so one
	// capture keeps one mode from its first frame to its last.
	const StoredFrame stored = StoredFrame::from(*write.frame, kept.manifest.contentMode);
	try {
		if (!kept.messages)
			openMessages(dir, kept);
		// JSON escapes line feeds inside strings, so a message of many lines still takes one line,
		// and readFrames() can split at each line feed.
		private_files::writeAll(kept.messages.get(), encode(stored.toJson()) + '\n', write.callUUID);
	} catch (const std::exception &e) {
		// Closing the file makes the next frame open it anew. The frame is not counted in the kept
		// manifest, as the return comes before countFrame().
		kept.messages.reset();
		fail(write.callUUID, e.what());
		return;
	}
	// A running number, not a time; openMessages() closes the file with the smallest one.
	kept.lastWrite = ++writes_;
	countFrame(kept.manifest, *write.frame, write.direction, write.remoteURI);
	// manifestNow comes with the first frame of a new capture. Its manifest is written at once,
	// because frames without a manifest are found by neither the exports nor closeInterrupted().
	if (write.manifestNow || std::chrono::steady_clock::now() >= kept.writtenAt + manifestInterval) {
		kept.flush.cancel();
		kept.flushQueued = false;
		// flushKept() skips a clean entry, so the mark must be set first.
		kept.dirty = true;
		flushKept(dir, write.callUUID);
		return;
	}
	queueFlush(dir, write.callUUID, kept);
}

void SipCaptureStore::writeEnd(const Write &write, bool moreFollow)
{
	const auto it = kept_.find(write.callUUID);
	if (it == kept_.end())
		return;
	Kept &kept = it->second;
	// Uses the time that finalize() took, not the time the queue got here, so the file matches the
	// manifest already returned to the caller.
	endCapture(kept.manifest, write.endedAt);
	kept.flush.cancel();
	kept.flushQueued = false;
	kept.dirty = true;
	const Path dir = capturesDir_ / write.callUUID;
	// An end is written without waiting for the interval. On failure the entry is erased, and
	// `kept` is invalid from there on.
	if (!writeKept(dir, kept)) {
		kept_.erase(it);
		fail(write.callUUID, "manifest not written");
		return;
	}
	kept.messages.reset();
	if (moreFollow)
		return;
	// An ended capture is let go once nothing more waits for it; a later
	// append takes it up again from the disk.
	std::lock_guard lock(mutex_);
	// append() hands over under the same mutex_, so no frame can slip in between this check and
	// the erasing below.
	const bool waiting = std::any_of(
		pending_.begin(), pending_.end(), [&](const Write &w) { return w.callUUID == write.callUUID; });
	const auto live = live_.find(write.callUUID);
	// A failed live entry stays until the next append() or finalize() has reported it.
	if (waiting || (live != live_.end() && live->second.failed))
		return;
	if (live != live_.end())
		live_.erase(live);
	kept_.erase(it);
}

std::optional<bool> SipCaptureStore::adopt(std::string_view callUUID, const SipTraceFrame &frame,
	const SipCapturePolicy &policy, const std::optional<std::string> &direction,
	const std::optional<std::string> &remoteURI)
{
	const Path dir = capturesDir_ / std::string(callUUID);
	return queue_.sync([&]() -> std::optional<bool> {
		// Returns nothing on failure, true when the disk holds no manifest yet and false when an
		// existing one was taken up. append() passes that on as manifestNow.
		if (!preparedDirectory(dir))
			return std::nullopt;
		const std::string id(callUUID);
		Current read = currentManifest(dir, id);
		if (read.failed)
			return std::nullopt;
		const bool fresh = !read.manifest;
		SipCaptureManifest m;
		if (read.manifest) {
			m = std::move(*read.manifest);
		} else {
			m = newManifest(id, clock_.wallNow(), policy.contentMode);
			m.callId = frame.callId;
			m.sipCallId = frame.sipCallId;
			m.direction = direction;
			m.remoteURI = remoteURI;
		}
		// An entry that currentManifest() found valid stays as it is, with its open file and its
		// unwritten counts; only a new one is filled in.
		const auto [kept, inserted] = kept_.try_emplace(id);
		if (inserted) {
			kept->second.manifest = m;
			// With no manifest on disk the stamp is all zeros, which is what writeKept() finds
			// again before the first write.
			kept->second.stamp = fileStamp(dir / std::string(manifestFileName));
		}
		std::lock_guard lock(mutex_);
		const auto [live, added] = live_.try_emplace(id);
		// Another thread may have added the call in the meantime. Its live copy may already count
		// frames that the queue has not written, so it is replaced only after a failure.
		if (added || live->second.failed)
			live->second = Live{std::move(m)};
		return fresh;
	});
}

bool SipCaptureStore::isValidCallUUID(std::string_view callUUID)
{
	// The text becomes a folder name below capturesDir_, so anything but a UUID in its
	// 36-character form, ".." for example, is refused here. Public methods that take an id go
	// through this check.
	return callUUID.size() == 36 && Uuid::parse(callUUID).has_value();
}

std::optional<SipCaptureStore::Path> SipCaptureStore::captureDirectory(std::string_view callUUID) const
{
	if (!isValidCallUUID(callUUID))
		return std::nullopt;
	return capturesDir_ / std::string(callUUID);
}

std::string SipCaptureStore::encode(const Json &value)
{
	const std::string compact = json::dump(value);
	std::string out;
	out.reserve(compact.size() + 8);
	// Writes each slash as "\/", so "SIP/2.0" becomes "SIP\/2.0". In JSON a slash occurs only
	// inside strings, and both spellings parse to the same text.
	for (char c : compact) {
		if (c == '/')
			out += '\\';
		out += c;
	}
	return out;
}

std::string SipCaptureStore::textDate(WallTime t)
{
	using namespace std::chrono;
	const auto s = floor<seconds>(t);
	// Rounding down to the day keeps the time of day from going negative before 1970. For 90061 s
	// that is day 1 and 3661 s, giving "1970-01-02 01:01:01 +0000".
	const auto day = floor<days>(s);
	const year_month_day ymd{day};
	const hh_mm_ss<seconds> tod{s - day};
	char buf[48];
	const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d +0000", int(ymd.year()),
		unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
		int(tod.seconds().count()));
	return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<SipCaptureManifest> SipCaptureStore::beginCapture(std::string_view callUUID,
	std::optional<std::int64_t> callId, std::optional<std::string> direction, std::optional<std::string> remoteURI,
	const SipCapturePolicy &policy)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	{
		std::lock_guard lock(mutex_);
		const auto it = live_.find(callUUID);
		// A running capture is returned as it is, and the other arguments are ignored. The lock
		// ends with this block, before the wait for the queue, whose code takes mutex_ too.
		if (it != live_.end() && !it->second.failed)
			return it->second.manifest;
	}
	return queue_.sync([&]() -> std::optional<SipCaptureManifest> {
		if (!preparedDirectory(*dir))
			return std::nullopt;
		const std::string id(callUUID);
		Current read = currentManifest(*dir, id);
		if (read.failed)
			return std::nullopt;
		std::optional<SipCaptureManifest> m;
		// A manifest already on disk is taken up unchanged, and again the arguments do not alter
		// it.
		if (read.manifest) {
			m = std::move(read.manifest);
			const auto [kept, inserted] = kept_.try_emplace(id);
			if (inserted) {
				kept->second.manifest = *m;
				kept->second.stamp = fileStamp(*dir / std::string(manifestFileName));
			}
		} else {
			SipCaptureManifest fresh = newManifest(id, clock_.wallNow(), policy.contentMode);
			fresh.callId = callId;
			fresh.direction = std::move(direction);
			fresh.remoteURI = std::move(remoteURI);
			// Written at once, so an armed capture is on disk before its first frame.
			m = storeManifest(*dir, id, std::move(fresh), true);
			if (!m)
				return std::nullopt;
		}
		std::lock_guard lock(mutex_);
		const auto [live, added] = live_.try_emplace(id);
		if (added || live->second.failed)
			live->second = Live{*m};
		return m;
	});
}

std::optional<SipCaptureManifest> SipCaptureStore::append(const SipTraceFrame &frame, std::string_view callUUID,
	const SipCapturePolicy &policy, std::optional<std::string> direction, std::optional<std::string> remoteURI)
{
	if (!isValidCallUUID(callUUID))
		return std::nullopt;
	bool fresh = false;
	// The first round finds the live entry or adopts the capture, and the second appends to it. If
	// the entry is gone again by then, because another thread deleted the capture, the frame is
	// given up.
	for (int attempt = 0; attempt < 2; ++attempt) {
		{
			std::lock_guard lock(mutex_);
			const auto it = live_.find(callUUID);
			if (it != live_.end()) {
				if (it->second.failed) {
					// Reported now; the next append starts from what the queue holds.
					live_.erase(it);
					return std::nullopt;
				}
				// Bounds the message bytes waiting for the disk. With a limit of 100 and 90
				// waiting, a message of 10 is taken and one of 11 refused. A refused frame changes
				// no count and does not mark the capture as failed.
				if (pendingBytes_ + frame.message.size() > maxPendingBytes)
					return std::nullopt;
				SipCaptureManifest &m = it->second.manifest;
				// Counted before the line is written, so the returned manifest is ahead of the
				// disk. Counting and handing over under one lock gives the queue the frames in the
				// order they were counted.
				countFrame(m, frame, direction, remoteURI);
				handOver(Write{.callUUID = std::string(callUUID),
					.frame = frame,
					.direction = std::move(direction),
					.remoteURI = std::move(remoteURI),
					.manifestNow = fresh});
				return m;
			}
		}
		if (attempt > 0)
			break;
		const auto adopted = adopt(callUUID, frame, policy, direction, remoteURI);
		if (!adopted)
			return std::nullopt;
		fresh = *adopted;
	}
	return std::nullopt;
}

std::optional<SipCaptureManifest> SipCaptureStore::finalize(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	for (int attempt = 0; attempt < 2; ++attempt) {
		{
			std::lock_guard lock(mutex_);
			const auto it = live_.find(callUUID);
			if (it != live_.end()) {
				if (it->second.failed) {
					live_.erase(it);
					return std::nullopt;
				}
				// One time goes into both the live copy and the write, so the two manifests end
				// alike.
				const WallTime now = wholeSeconds(clock_.wallNow());
				SipCaptureManifest &m = it->second.manifest;
				endCapture(m, now);
				handOver(Write{.callUUID = std::string(callUUID), .endedAt = now});
				return m;
			}
		}
		if (attempt > 0)
			break;
		// Not held: taken up from the disk, nothing created.
		const bool held = queue_.sync([&] {
			const std::string id(callUUID);
			Current read = currentManifest(*dir, id);
			// Ending an unknown call gives nothing; unlike append() and beginCapture(), this path
			// does not prepare a folder.
			if (read.failed || !read.manifest)
				return false;
			const auto [kept, inserted] = kept_.try_emplace(id);
			if (inserted) {
				kept->second.manifest = *read.manifest;
				kept->second.stamp = fileStamp(*dir / std::string(manifestFileName));
			}
			std::lock_guard lock(mutex_);
			const auto [live, added] = live_.try_emplace(id);
			if (added || live->second.failed)
				live->second = Live{std::move(*read.manifest)};
			return true;
		});
		if (!held)
			return std::nullopt;
	}
	return std::nullopt;
}

std::optional<SipCaptureManifest> SipCaptureStore::manifest(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	// A failed read and a missing manifest look the same to the caller: both give nothing.
	return queue_.sync([&] { return currentManifest(*dir, std::string(callUUID)).manifest; });
}

std::optional<SipCaptureStore::Path> SipCaptureStore::revealURL(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	return queue_.sync([&]() -> std::optional<Path> {
		if (itemKind(*dir) != ItemKind::directory)
			return std::nullopt;
		// The frame file is preferred, then the manifest, and the folder itself when neither is
		// there. Only regular files count; a link is passed over.
		for (std::string_view name : {messagesFileName, manifestFileName}) {
			Path file = *dir / std::string(name);
			if (itemKind(file) == ItemKind::file)
				return file;
		}
		return *dir;
	});
}

std::optional<std::string> SipCaptureStore::exportText(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	return queue_.sync([&]() -> std::optional<std::string> {
		const Current read = currentManifest(*dir, std::string(callUUID));
		// A failed read leaves the manifest empty, so this check covers that case too.
		if (!read.manifest)
			return std::nullopt;
		const SipCaptureManifest &m = *read.manifest;
		std::vector<std::string> lines;
		lines.push_back("SIP Capture " + m.callUUID);
		lines.push_back("Mode: " + m.modeSummary());
		lines.push_back("State: " + std::string(kSipCaptureStates.raw(m.state)));
		if (m.callId)
			lines.push_back("Call ID: " + std::to_string(*m.callId));
		if (!emptyOrAbsent(m.sipCallId))
			lines.push_back("SIP Call-ID: " + *m.sipCallId);
		if (!emptyOrAbsent(m.direction))
			lines.push_back("Direction: " + *m.direction);
		if (!emptyOrAbsent(m.remoteURI))
			lines.push_back("Remote: " + *m.remoteURI);
		lines.push_back("Created: " + textDate(m.createdAt));
		if (m.startedAt)
			lines.push_back("Started: " + textDate(*m.startedAt));
		if (m.endedAt)
			lines.push_back("Ended: " + textDate(*m.endedAt));
		lines.push_back("Frames: " + std::to_string(m.frameCount));
		if (m.truncatedFrameCount > 0)
			lines.push_back("Truncated frames: " + std::to_string(m.truncatedFrameCount));
		lines.emplace_back();

		std::size_t n = 0;
		// Numbers only the frames that could be read: a skipped line leaves no gap, and the last
		// number can be lower than the count in the heading.
		for (const StoredFrame &f : readFrames(*dir)) {
			std::string head = "Frame " + std::to_string(++n) + " " + textDate(f.timestamp) + " " +
					   (f.tx ? "TX" : "RX") + " " + sipTransportLabel(f.transport) + " ";
			// A request shows its method, such as INVITE, and a response its status code, such as
			// 200. "SIP" stands in when the frame has neither.
			if (f.method)
				head += *f.method;
			else if (!f.statusCode)
				head += "SIP";
			else
				head += std::to_string(*f.statusCode);
			lines.push_back(std::move(head));
			if (!emptyOrAbsent(f.cseq))
				lines.push_back("CSeq: " + *f.cseq);
			if (!emptyOrAbsent(f.sipCallId))
				lines.push_back("Call-ID: " + *f.sipCallId);
			lines.push_back("From: " + f.srcAddress);
			lines.push_back("To: " + f.dstAddress);
			if (f.truncated)
				lines.push_back("Truncated: yes");
			lines.emplace_back();
			lines.push_back(f.message);
			lines.emplace_back();
			lines.push_back(std::string(72, '-'));
			lines.emplace_back();
		}

		return joinedLines(lines);
	});
}

std::optional<std::string> SipCaptureStore::exportJSONL(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	return queue_.sync([&]() -> std::optional<std::string> {
		const Current read = currentManifest(*dir, std::string(callUUID));
		if (!read.manifest)
			return std::nullopt;
		std::vector<std::string> lines;
		// A record that cannot be encoded or is not valid UTF-8 is left out, so one bad frame does
		// not spoil the whole export.
		const auto add = [&](std::string_view type, Json payload) {
			try {
				std::string line = encode(envelope(type, std::move(payload)));
				if (utf8::isValid(line))
					lines.push_back(std::move(line));
			} catch (const std::exception &) {
			}
		};
		add("capture-manifest", read.manifest->toJson());
		for (const StoredFrame &f : readFrames(*dir))
			add("sip-frame", f.toJson());
		if (lines.empty())
			return std::nullopt;
		return joinedLines(lines);
	});
}

std::vector<SipCaptureManifest> SipCaptureStore::closeInterrupted()
{
	return queue_.sync([&] {
		std::vector<SipCaptureManifest> closed;
		std::error_code ec;
		// With the error code passed in, a captures folder that cannot be opened gives an empty
		// walk instead of an exception.
		for (const auto &entry : fs::directory_iterator(capturesDir_, ec)) {
			const std::string id = entry.path().filename().string();
			// Folders with other names are passed over, and so are captures this store holds in
			// kept_ or live_: those are still in use and not interrupted.
			if (!isValidCallUUID(id) || kept_.count(id))
				continue;
			{
				std::lock_guard lock(mutex_);
				if (live_.count(id))
					continue;
			}
			const ManifestRead read = readManifest(entry.path());
			// Only armed and active captures are left over from a run that ended early. A manifest
			// that cannot be read is not touched.
			if (read.failed || !read.manifest || read.manifest->state == SipCaptureState::completed ||
				read.manifest->state == SipCaptureState::interrupted)
				continue;
			SipCaptureManifest m = *read.manifest;
			const std::vector<StoredFrame> frames = readFrames(entry.path());
			// The manifest is written at intervals and may lag behind the frame file, so the
			// counts are taken anew from the lines: a manifest saying 3 beside 5 readable frames
			// becomes 5.
			m.frameCount = static_cast<std::int64_t>(frames.size());
			m.truncatedFrameCount = 0;
			for (const StoredFrame &frame : frames) {
				const WallTime t = wholeSeconds(frame.timestamp);
				// Moves the start back to the earliest frame, in case the stored one is later or
				// missing.
				if (!m.startedAt || t < *m.startedAt)
					m.startedAt = t;
				if (!m.callId)
					m.callId = frame.callId;
				if (emptyOrAbsent(m.sipCallId))
					m.sipCallId = frame.sipCallId;
				m.updatedAt = std::max(m.updatedAt, t);
				if (frame.truncated)
					++m.truncatedFrameCount;
			}
			// The end is the last known activity, not the time of this cleanup.
			m.endedAt = m.updatedAt;
			m.state = SipCaptureState::interrupted;
			// Written directly and not put into kept_, since these captures are not taken up
			// again. The result lists only those whose manifest was written.
			if (!writtenManifest(entry.path(), m)) {
				fail(id, "manifest not written");
				continue;
			}
			closed.push_back(std::move(m));
		}
		return closed;
	});
}

void SipCaptureStore::deleteCapture(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return;
	// A link in place of the folder is removed itself; nothing it points to is touched.
	queue_.sync([&] {
		const std::string id(callUUID);
		// Writes still waiting for this call find no entry in writeFrame() and writeEnd() and are
		// dropped, so they do not bring the folder back.
		kept_.erase(id);
		forget(id);
		private_files::removeQuietly(*dir);
	});
}

void SipCaptureStore::clearAll()
{
	queue_.sync([&] {
		// Both copies go before the folder does, so writes still pending find no entry to write
		// to.
		kept_.clear();
		{
			std::lock_guard lock(mutex_);
			live_.clear();
		}
		private_files::removeQuietly(capturesDir_);
		// A failure here is ignored, as the folder of the next capture is prepared again when that
		// capture starts.
		try {
			private_files::prepareDirectory(capturesDir_);
		} catch (const std::exception &) {
		}
	});
}

} // namespace rovuzo
