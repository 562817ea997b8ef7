// Positioned reads over the journal: cutting a partial last line, one call's
// records, and the index of final audio-quality summaries that are already
// stored.
#include <rovuzo/core/journal/call_journal.h>

#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/ascii.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

namespace rovuzo::call_journal {

namespace {

// Call it directly after the failing system call, before anything else can change errno. EIO
// stands in when errno is 0, so the error never carries a success code.
[[noreturn]] void throwErrno(const char *what)
{
	throw PosixError(errno != 0 ? errno : EIO, what);
}

off_t fileSize(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		throwErrno("fstat journal");
	return st.st_size;
}

// Reads exactly `n` bytes at `offset`; end of file is EIO.
void preadFully(int fd, char *buf, std::size_t n, off_t offset)
{
	while (n > 0) {
		const ssize_t got = ::pread(fd, buf, n, offset);
		if (got < 0) {
			// A signal interrupted the read before any byte arrived, so the same range is tried
			// again.
			if (errno == EINTR)
				continue;
			throwErrno("pread journal");
		}
		// Without this check a file shorter than expected would make the loop spin forever on
		// zero-byte reads.
		if (got == 0)
			throw PosixError(EIO, "pread journal: unexpected end of file");
		// pread may return fewer bytes than asked, so the buffer, remaining count and offset move
		// together.
		buf += got;
		n -= static_cast<std::size_t>(got);
		offset += got;
	}
}

// The nested audio-quality fields that decide a match.
struct DurableAudioQualityIdentity {
	std::int64_t schemaVersion;
	AudioQualityEventKind kind;
	Uuid callUUID;
	std::uint64_t audioSessionGeneration;

	static DurableAudioQualityIdentity fromJson(const Json &j)
	{
		return {
			.schemaVersion = json::require<std::int64_t>(j, "schemaVersion"),
			.kind = json::requireEnum(j, "kind", kAudioQualityEventKinds),
			.callUUID = json::requireUuid(j, "callUUID"),
			.audioSessionGeneration = json::require<std::uint64_t>(j, "audioSessionGeneration"),
		};
	}

	// Builds the key from the lowercased UUID, the generation and the raw kind name, joined by
	// colons. Lowercasing makes the key independent of how the UUID was written.
	std::optional<std::string> summaryKey() const
	{
		if (schemaVersion < 1 || kind != AudioQualityEventKind::sessionSummary)
			return std::nullopt;
		return callUUID.lowerString() + ":" + std::to_string(audioSessionGeneration) + ":" +
		       std::string(kAudioQualityEventKinds.raw(kind));
	}
};

// The record fields that decide a match.
struct DurableJournalIdentity {
	std::optional<std::int64_t> schemaVersion;
	Uuid id;
	WallTime timestamp;
	std::optional<std::string> idempotencyKey;
	CallJournalEventKind kind;
	std::string callUUID;
	std::optional<bool> final;
	std::optional<DurableAudioQualityIdentity> audioQuality;

	// Reads just the fields needed for matching, so a bad value in another detail, such as codec,
	// does not make the line fail here although decodeLine might refuse it.
	static DurableJournalIdentity decode(std::string_view line)
	{
		const Json j = json::parse(line);
		DurableJournalIdentity identity{
			.schemaVersion = json::optional<std::int64_t>(j, "schemaVersion"),
			.id = json::requireUuid(j, "id"),
			.timestamp = WallTime{},
			.idempotencyKey = json::optional<std::string>(j, "idempotencyKey"),
			.kind = json::requireEnum(j, "kind", kCallJournalEventKinds),
			.callUUID = json::require<std::string>(j, "callUUID"),
			.final = json::optional<bool>(j, "final"),
			.audioQuality = std::nullopt,
		};
		// The timestamp follows the same whole-second rule as in full decoding, so a line with a
		// malformed time is refused here too.
		const auto date = parseJournalDate(json::require<std::string>(j, "timestamp"));
		if (!date)
			throw JsonDecodeError("\"timestamp\": not an internet date-time in whole seconds");
		identity.timestamp = *date;
		if (const Json *nested = json::find(j, "audioQuality"); nested && !nested->is_null())
			identity.audioQuality = DurableAudioQualityIdentity::fromJson(*nested);
		return identity;
	}

	std::optional<std::string> durableSummaryKey() const
	{
		// final is an optional, and an empty optional differs from true, so a record without the
		// flag is rejected just like one with false.
		if (!schemaVersion || *schemaVersion < 1 || kind != CallJournalEventKind::audioQuality ||
			final != true || !audioQuality)
			return std::nullopt;
		auto nestedKey = audioQuality->summaryKey();
		// The stored key must equal the one rebuilt from the nested fields. The UUIDs are compared
		// without regard to ASCII case, because the outer one is free text.
		if (!nestedKey || !equalsIgnoringAsciiCase(callUUID, audioQuality->callUUID.string()) ||
			idempotencyKey != nestedKey)
			return std::nullopt;
		return idempotencyKey;
	}
};

bool isUsableKey(const std::optional<std::string> &key)
{
	return key && !key->empty() && key->size() <= maximumSummaryKeyBytes;
}

} // namespace

// Searches backwards block by block, so a short partial tail costs little reading even in a large
// file. The result is the offset just after the newline, or 0 when there is none.
off_t endOfLastCompleteLine(int fd, off_t size)
{
	std::vector<char> buffer(blockBytes);
	off_t blockEnd = size;
	while (blockEnd > 0) {
		const auto length = static_cast<std::size_t>(std::min<off_t>(blockEnd, static_cast<off_t>(blockBytes)));
		const off_t blockStart = blockEnd - static_cast<off_t>(length);
		preadFully(fd, buffer.data(), length, blockStart);
		// The decrement happens inside the test, which lets the unsigned index reach 0 without
		// wrapping around.
		for (std::size_t i = length; i-- > 0;)
			if (buffer[i] == '\n')
				return blockStart + static_cast<off_t>(i) + 1;
		blockEnd = blockStart;
	}
	return 0;
}

// Cuts off a partial last record so that the next append starts on a fresh line. "abc\nde" is 6
// bytes with its newline at offset 3, so it is cut to 4; a file with no newline at all is cut to
// 0. The descriptor must allow both reading and writing.
void repairUnterminatedTail(int fd)
{
	const off_t size = fileSize(fd);
	if (size < 1)
		return;
	char last = 0;
	const ssize_t got = ::pread(fd, &last, 1, size - 1);
	// errno is consulted only after a failed call, since a short read does not set it.
	if (got != 1)
		throw PosixError(got < 0 && errno != 0 ? errno : EIO, "pread journal tail");
	if (last == '\n')
		return;
	const off_t end = endOfLastCompleteLine(fd, size);
	if (::ftruncate(fd, end) != 0)
		throwErrno("ftruncate journal");
}

// Skips blank lines and pieces ended by a NUL, but does hand over an unterminated last line. The
// view is valid only during the callback. The size is taken once, so bytes appended during the
// walk are not read.
void forEachLine(int fd, const std::function<void(std::string_view)> &each)
{
	const auto take = [&](std::string_view line) {
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (!line.empty())
			each(line);
	};
	LineSplitter lines([&](std::string_view line, bool damaged) {
		if (!damaged)
			take(line);
	});
	readLines(fd, fileSize(fd), lines);
	lines.finish();
}

// The caller must still call lines.finish() afterwards. size must not exceed the file's length, or
// preadFully throws at the early end.
void readLines(int fd, off_t size, LineSplitter &lines)
{
	std::vector<char> buffer(blockBytes);
	for (off_t at = 0; at < size;) {
		const auto length =
			static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(blockBytes)));
		preadFully(fd, buffer.data(), length, at);
		lines.feed(std::string_view(buffer.data(), length));
		at += static_cast<off_t>(length);
	}
}

void readCallRecords(int fd, std::string_view callUUID, std::vector<CallJournalEvent> &events)
{
	// The call's text as the encoder writes it between quotes.
	const std::string quoted = json::dump(Json(std::string(callUUID)));
	// The quotes are stripped and slashes escaped as encodeLine does it: a call named a/b is
	// searched for as a\/b. An unescaped search text would miss its own records.
	std::string needle;
	for (char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
		if (c == '/')
			needle += '\\';
		needle += c;
	}
	forEachLine(fd, [&](std::string_view line) {
		// A cheap text search spares decoding the lines of other calls. The text may also stand in
		// some other field, so the decoded UUID is compared exactly before the event is kept.
		if (line.find(needle) == std::string_view::npos)
			return;
		try {
			CallJournalEvent event = decodeLine(line);
			if (event.callUUID() == callUUID)
				events.push_back(std::move(event));
		} catch (const std::exception &) {
			// An undecodable line is no record.
		}
	});
}

// Counterpart of the check on stored lines, for an event already in memory. The event's key must
// equal the one its audio quality part computes, and it must be nonempty and within the size
// limit.
std::optional<DurableSummary> durableSummaryKey(const CallJournalEvent &event)
{
	const auto &quality = event.audioQuality;
	if (!event.schemaVersion() || *event.schemaVersion() < 1 ||
		event.kind() != CallJournalEventKind::audioQuality || event.final != true || !quality ||
		quality->kind != AudioQualityEventKind::sessionSummary || !isUsableKey(event.idempotencyKey()) ||
		*event.idempotencyKey() != quality->idempotencyKey())
		return std::nullopt;
	return DurableSummary{*event.idempotencyKey(), quality->callUUID.string()};
}

std::optional<std::string> summaryKey(std::string_view line)
{
	if (line.empty())
		return std::nullopt;
	try {
		auto key = DurableJournalIdentity::decode(line).durableSummaryKey();
		if (isUsableKey(key))
			return key;
	} catch (const std::exception &) {
	}
	return std::nullopt;
}

// Reads only what was added since the last call, starting at indexedTo_, which must always be the
// start of a line.
void SummaryIndex::catchUp(int fd)
{
	struct stat st {};
	if (::fstat(fd, &st) != 0)
		throwErrno("fstat journal");
	// Another device or inode means the file was replaced, and a smaller size means it was cut.
	// The stored offsets then no longer apply, so the index starts over.
	if (st.st_dev != device_ || st.st_ino != inode_ || st.st_size < indexedTo_) {
		*this = SummaryIndex{};
		device_ = st.st_dev;
		inode_ = st.st_ino;
	}
	std::vector<char> buffer(blockBytes);
	std::string carried; // the start of a line that crosses blocks
	bool overlong = false;
	// Tracks where the current line began, possibly in an earlier block, since the index stores
	// the offset of the line's start.
	off_t lineStart = indexedTo_;
	for (off_t at = indexedTo_; at < st.st_size;) {
		const auto length =
			static_cast<std::size_t>(std::min<off_t>(st.st_size - at, static_cast<off_t>(blockBytes)));
		preadFully(fd, buffer.data(), length, at);
		std::string_view block(buffer.data(), length);
		std::size_t from = 0;
		for (std::size_t lf; (lf = block.find('\n', from)) != std::string_view::npos; from = lf + 1) {
			const std::string_view piece = block.substr(from, lf - from);
			if (!overlong) {
				if (carried.empty()) {
					addLine(piece, lineStart);
				} else if (carried.size() + piece.size() <= maximumScannedLineBytes) {
					carried += piece;
					addLine(carried, lineStart);
				}
			}
			carried.clear();
			overlong = false;
			// lf is relative to the block: with the block at 100 and the newline at 20, the next
			// line starts at 121.
			lineStart = at + static_cast<off_t>(lf) + 1;
			// Advances only past complete lines. A partial last line stays uncounted and is read
			// again from its start on the next call, when its remainder may have arrived.
			indexedTo_ = lineStart;
		}
		const std::string_view rest = block.substr(from);
		if (!overlong && carried.size() + rest.size() <= maximumScannedLineBytes)
			carried += rest;
		else {
			// Gives up on a line that crosses blocks and grows beyond the limit, which bounds
			// memory. The flag makes the rest be skipped up to the next newline.
			carried.clear();
			overlong = true;
		}
		at += static_cast<off_t>(length);
	}
}

void SummaryIndex::addLine(std::string_view line, off_t at)
{
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	// Avoids parsing JSON for lines that contain neither name. A hit proves nothing yet; the
	// decoded fields decide.
	if (line.find("session.summary") == std::string_view::npos &&
		line.find("callCreated") == std::string_view::npos)
		return;
	std::optional<DurableJournalIdentity> identity;
	try {
		identity = DurableJournalIdentity::decode(line);
	} catch (const std::exception &) {
		return;
	}
	if (!identity->schemaVersion || *identity->schemaVersion < 1)
		return;
	// A later line with the same key overwrites the offset, so the map holds the newest position.
	if (auto key = identity->durableSummaryKey(); isUsableKey(key))
		summaries_[*key] = at;
	if (identity->kind == CallJournalEventKind::callCreated)
		callStarts_[asciiLowercased(identity->callUUID)] = at;
}

bool SummaryIndex::contains(std::string_view key, std::string_view callUUID) const
{
	auto summary = summaries_.find(std::string(key));
	if (summary == summaries_.end())
		return false;
	auto start = callStarts_.find(asciiLowercased(callUUID));
	// A summary counts only if it follows the newest start of its call. With the summary at 500, a
	// start at 100 gives true, but a start at 900 gives false, because the call began again. With
	// no known start, the summary alone is enough.
	return start == callStarts_.end() || start->second < summary->second;
}

void SummaryIndex::noteWritten(const std::string &key, off_t at, off_t end)
{
	// With the index at 800 and a write at 950, accepting it would skip the lines between.
	// Returning leaves indexedTo_ at 800, so the next catchUp reads them and the new line.
	if (at != indexedTo_)
		return; // lines were added that this index has not read
	summaries_[key] = at;
	indexedTo_ = end;
}

} // namespace rovuzo::call_journal
