#include <rovuzo/core/diagnostics/sip_capture_store.h>

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/iso8601.h>

#include "diagnostics/sip_frame_fields.h"
#include "support/utf8_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueLabel = "rovuzo.sip.capture";

// Dates in capture files carry whole seconds, so a manifest reads back equal
// to the one that was written.
WallTime wholeSeconds(WallTime t)
{
	return std::chrono::floor<std::chrono::seconds>(t);
}

WallTime decodeDate(const Json &value, std::string_view key)
{
	if (!value.is_string())
		throw JsonDecodeError(std::string(key) + ": expected a date");
	const auto &text = value.get_ref<const std::string &>();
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
	if (!v || v->is_null())
		return std::nullopt;
	return decodeDate(*v, key);
}

void putOptionalDate(Json &object, std::string_view key, const std::optional<WallTime> &t)
{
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

// The manifest once written into `dir`; none when it could not be.
std::optional<SipCaptureManifest> writtenManifest(const fs::path &dir, SipCaptureManifest manifest)
{
	try {
		private_files::writePrivately(SipCaptureStore::encode(manifest.toJson()),
			dir / std::string(SipCaptureStore::manifestFileName), true);
	} catch (const std::exception &) {
		return std::nullopt;
	}
	return manifest;
}

// Identity of the manifest file: device, inode, size and change time. The
// manifest a store keeps is only trusted while the file is still the one it
// wrote.
std::array<std::int64_t, 4> fileStamp(const fs::path &file)
{
	struct stat st {};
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
	std::string text;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (i > 0)
			text += '\n';
		text += lines[i];
	}
	return text;
}

void appendLine(const fs::path &file, std::string_view line)
{
	UniqueFd fd(::open(
		file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, private_files::filePermissions));
	if (!fd)
		throw PosixError(errno, "open " + file.string());
	private_files::protectDescriptor(fd.get(), private_files::ItemKind::file, private_files::filePermissions);
	private_files::writeAll(fd.get(), line, file.string());
	fd.close();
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
	if (!text || !utf8::isValid(*text))
		return frames;
	std::string_view rest(*text);
	while (!rest.empty()) {
		const std::size_t lf = rest.find('\n');
		const std::string_view line = rest.substr(0, lf);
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
	SipCaptureManifest m;
	m.callUUID = std::move(callUUID);
	m.createdAt = wholeSeconds(now);
	m.updatedAt = m.createdAt;
	m.state = SipCaptureState::armed;
	m.contentMode = mode;
	return m;
}

} // namespace

Json SipCaptureManifest::toJson() const
{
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
	static SipCaptureStore *store = new SipCaptureStore(AppPaths::sipCapturesDir());
	return *store;
}

SipCaptureStore::SipCaptureStore(Path capturesDir, const Clock &clock)
    : capturesDir_(std::move(capturesDir)), clock_(clock), queue_(std::string(kQueueLabel))
{
	private_files::registerPrivateRoot(capturesDir_);
}

SipCaptureStore::~SipCaptureStore()
{
	queue_.sync([&] {
		// flushKept() may drop an entry (its folder gone): walk a list of ids.
		std::vector<std::string> dirty;
		for (auto &[callUUID, kept] : kept_) {
			kept.flush.cancel();
			if (kept.dirty)
				dirty.push_back(callUUID);
		}
		for (const std::string &callUUID : dirty)
			flushKept(capturesDir_ / callUUID, callUUID);
		kept_.clear();
	});
}

SipCaptureStore::Current SipCaptureStore::currentManifest(const Path &dir, const std::string &callUUID)
{
	const auto it = kept_.find(callUUID);
	if (it != kept_.end()) {
		if (itemKind(dir) == ItemKind::directory &&
			fileStamp(dir / std::string(manifestFileName)) == it->second.stamp)
			return {false, it->second.manifest};
		kept_.erase(it); // changed behind the store's back: the file holds
	}
	ManifestRead read = readManifest(dir);
	return {read.failed, std::move(read.manifest)};
}

bool SipCaptureStore::writeKept(const Path &dir, Kept &kept)
{
	if (!syncedFrames(dir) || !writtenManifest(dir, kept.manifest))
		return false;
	kept.stamp = fileStamp(dir / std::string(manifestFileName));
	kept.writtenAt = std::chrono::steady_clock::now();
	kept.dirty = false;
	return true;
}

void SipCaptureStore::flushKept(const Path &dir, const std::string &callUUID)
{
	const auto it = kept_.find(callUUID);
	if (it == kept_.end() || !it->second.dirty)
		return;
	if (itemKind(dir) != ItemKind::directory ||
		fileStamp(dir / std::string(manifestFileName)) != it->second.stamp || !writeKept(dir, it->second))
		kept_.erase(it);
}

std::optional<SipCaptureManifest> SipCaptureStore::storeManifest(
	const Path &dir, const std::string &callUUID, SipCaptureManifest m, bool now)
{
	Kept &kept = kept_[callUUID];
	kept.manifest = std::move(m);
	const auto due = kept.writtenAt + manifestInterval;
	if (now || std::chrono::steady_clock::now() >= due) {
		kept.flush.cancel();
		kept.flushQueued = false;
		if (!writeKept(dir, kept)) {
			kept_.erase(callUUID);
			return std::nullopt;
		}
		return kept.manifest;
	}
	kept.dirty = true;
	if (!kept.flushQueued) {
		kept.flushQueued = true;
		kept.flush = queue_.after(due - std::chrono::steady_clock::now(), [this, dir, callUUID] {
			const auto it = kept_.find(callUUID);
			if (it != kept_.end())
				it->second.flushQueued = false;
			flushKept(dir, callUUID);
		});
	}
	return kept.manifest;
}

bool SipCaptureStore::isValidCallUUID(std::string_view callUUID)
{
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
	return queue_.sync([&]() -> std::optional<SipCaptureManifest> {
		if (!preparedDirectory(*dir))
			return std::nullopt;
		const std::string id(callUUID);
		Current read = currentManifest(*dir, id);
		if (read.failed)
			return std::nullopt;
		if (read.manifest)
			return read.manifest;
		SipCaptureManifest m = newManifest(id, clock_.wallNow(), policy.contentMode);
		m.callId = callId;
		m.direction = std::move(direction);
		m.remoteURI = std::move(remoteURI);
		return storeManifest(*dir, id, std::move(m), true);
	});
}

std::optional<SipCaptureManifest> SipCaptureStore::append(const SipTraceFrame &frame, std::string_view callUUID,
	const SipCapturePolicy &policy, std::optional<std::string> direction, std::optional<std::string> remoteURI)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	return queue_.sync([&] {
		return appendOnQueue(frame, *dir, callUUID, policy, std::move(direction), std::move(remoteURI));
	});
}

std::optional<SipCaptureManifest> SipCaptureStore::appendOnQueue(const SipTraceFrame &frame, const Path &dir,
	std::string_view callUUID, const SipCapturePolicy &policy, std::optional<std::string> direction,
	std::optional<std::string> remoteURI)
{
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
		m = newManifest(std::string(callUUID), clock_.wallNow(), policy.contentMode);
		m.callId = frame.callId;
		m.sipCallId = frame.sipCallId;
		m.direction = direction;
		m.remoteURI = remoteURI;
	}

	const StoredFrame stored = StoredFrame::from(frame, m.contentMode);
	try {
		appendLine(dir / std::string(messagesFileName), encode(stored.toJson()) + '\n');
	} catch (const std::exception &) {
		return std::nullopt;
	}

	if (!m.callId)
		m.callId = frame.callId;
	if (emptyOrAbsent(m.sipCallId))
		m.sipCallId = frame.sipCallId;
	if (emptyOrAbsent(m.direction))
		m.direction = std::move(direction);
	if (emptyOrAbsent(m.remoteURI))
		m.remoteURI = std::move(remoteURI);
	m.updatedAt = stored.timestamp;
	if (!m.startedAt)
		m.startedAt = stored.timestamp;
	m.state = SipCaptureState::active;
	++m.frameCount;
	if (frame.truncated)
		++m.truncatedFrameCount;
	return storeManifest(dir, id, std::move(m), fresh);
}

std::optional<SipCaptureManifest> SipCaptureStore::finalize(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
	return queue_.sync([&]() -> std::optional<SipCaptureManifest> {
		const std::string id(callUUID);
		Current read = currentManifest(*dir, id);
		if (read.failed || !read.manifest)
			return std::nullopt;
		SipCaptureManifest m = std::move(*read.manifest);
		const WallTime now = wholeSeconds(clock_.wallNow());
		m.updatedAt = now;
		if (!m.endedAt)
			m.endedAt = now;
		m.state = SipCaptureState::completed;
		return storeManifest(*dir, id, std::move(m), true);
	});
}

std::optional<SipCaptureManifest> SipCaptureStore::manifest(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return std::nullopt;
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
		for (const StoredFrame &f : readFrames(*dir)) {
			std::string head = "Frame " + std::to_string(++n) + " " + textDate(f.timestamp) + " " +
					   (f.tx ? "TX" : "RX") + " " + sipTransportLabel(f.transport) + " ";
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

void SipCaptureStore::deleteCapture(std::string_view callUUID)
{
	const auto dir = captureDirectory(callUUID);
	if (!dir)
		return;
	// A link in place of the folder is removed itself; nothing it points to is touched.
	queue_.sync([&] {
		kept_.erase(std::string(callUUID));
		private_files::removeQuietly(*dir);
	});
}

void SipCaptureStore::clearAll()
{
	queue_.sync([&] {
		kept_.clear();
		private_files::removeQuietly(capturesDir_);
		try {
			private_files::prepareDirectory(capturesDir_);
		} catch (const std::exception &) {
		}
	});
}

} // namespace rovuzo
