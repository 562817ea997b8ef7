/*
 * Tracks incoming call attempts by ID so that an ID already held is refused a second claim, in a
 * file-backed form and an in-memory form. Both expect claim before markReported, accept
 * markTerminal at any point, and guard their map with a mutex. The file-backed form loads its map
 * from JSON in the constructor; from then on the map in memory leads, and claim and the mark calls
 * change it first and then rewrite the file through save. Expiry is a WallTime in memory and a
 * count of seconds since 2001 in the file.
 */
#include <rovuzo/common/incoming_call_ledger.h>

#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

namespace rovuzo {

namespace {

using LedgerError = Stage2DurableIncomingCallLedger::LedgerError;
namespace fs = std::filesystem;

// Seconds between 1970-01-01 and 2001-01-01, the reference date of "expiresAt".
constexpr double kReferenceDateOffset = 978307200.0;

double secondsSinceReferenceDate(WallTime t)
{
	return std::chrono::duration<double>(t.time_since_epoch()).count() - kReferenceDateOffset;
}

std::optional<WallTime> instantFromReferenceSeconds(double seconds)
{
	// NaN compares false with everything, so the range test below would let it through.
	if (!std::isfinite(seconds))
		return std::nullopt;
	// A stored 0 becomes 978307200, the Unix time of 2001-01-01; a stored -978307200 becomes 0.
	const double unix = seconds + kReferenceDateOffset;
	// Keep within what the system clock can represent (about ±292 years).
	using Rep = WallTime::duration;
	const double limit = std::chrono::duration<double>(Rep::max()).count();
	// The bound itself is refused too: limit is a rounded double that may lie just above
	// Rep::max(), and casting an out-of-range double to an integer is undefined.
	if (unix >= limit || unix <= -limit)
		return std::nullopt;
	return WallTime(std::chrono::duration_cast<Rep>(std::chrono::duration<double>(unix)));
}

// The local file a location names, or nullopt when it names something else.
std::optional<fs::path> localFilePath(std::string_view location)
{
	if (location.empty() || location.find('\0') != std::string_view::npos)
		return std::nullopt;
	std::string path;
	const std::size_t schemeEnd = location.find("://");
	const std::size_t firstSlash = location.find('/');
	if (schemeEnd != std::string_view::npos && schemeEnd < firstSlash) {
		if (!equalsIgnoringAsciiCase(location.substr(0, schemeEnd), "file"))
			return std::nullopt;
		std::string_view rest = location.substr(schemeEnd + 3);
		const std::size_t pathStart = rest.find('/');
		if (pathStart == std::string_view::npos)
			return std::nullopt;
		std::string_view host = rest.substr(0, pathStart);
		if (!host.empty() && !equalsIgnoringAsciiCase(host, "localhost"))
			return std::nullopt;
		std::string_view encoded = rest.substr(pathStart);
		if (encoded.find_first_of("?#") != std::string_view::npos)
			return std::nullopt;
		for (std::size_t i = 0; i < encoded.size(); ++i) {
			if (encoded[i] != '%') {
				path += encoded[i];
				continue;
			}
			if (i + 2 >= encoded.size())
				return std::nullopt;
			const int hi = hexDigitValue(encoded[i + 1]), lo = hexDigitValue(encoded[i + 2]);
			// "%20" gives 2 * 16 + 0 = 32, a space. "%00" is refused because a NUL would end the
			// path early once it is passed as a C string.
			if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
				return std::nullopt;
			path += char(hi * 16 + lo);
			i += 2;
		}
	} else {
		path.assign(location);
	}
	if (path.empty() || path.back() == '/')
		return std::nullopt;
	std::error_code ec;
	// Made absolute once, so a later change of working directory cannot send saves elsewhere.
	fs::path absolute = fs::absolute(fs::path(path), ec);
	if (ec)
		return std::nullopt;
	return absolute;
}

// The whole file, nullopt when nothing exists at `path`; throws
// unreadableState for anything else that is not a readable regular file.
std::optional<std::string> readLedgerFile(const fs::path &path)
{
	// Without O_NONBLOCK, opening a FIFO would wait for a writer; with it the open returns and the
	// S_ISREG test rejects the FIFO.
	UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	if (!fd) {
		// A path through a regular file names no file either.
		if (errno == ENOENT || errno == ENOTDIR)
			return std::nullopt;
		throw LedgerError(LedgerError::Case::unreadableState);
	}
	struct stat st;
	if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		throw LedgerError(LedgerError::Case::unreadableState);
	try {
		return private_files::readAll(fd.get(), path.string());
	} catch (const std::exception &) {
		throw LedgerError(LedgerError::Case::unreadableState);
	}
}

// The numbers must equal the values of State, since loading and saving cast between the two. The
// strings are the names stored in the file, so changing one makes existing files unreadable.
constexpr EnumCase<int> kStateCases[] = {{0, "claimed"}, {1, "reported"}, {2, "terminal"}};
constexpr EnumTable<int> kStates{kStateCases};

} // namespace

const char *Stage2DurableIncomingCallLedger::LedgerError::what() const noexcept
{
	switch (value_) {
	case Case::invalidFileURL:
		return "ledger location is not a local file";
	case Case::invalidAttempt:
		return "invalid or expired call attempt";
	case Case::unreadableState:
		return "ledger file cannot be read";
	case Case::notClaimed:
		return "attempt not claimed";
	case Case::persistenceFailed:
		return "ledger file could not be saved";
	}
	return "ledger error";
}

Stage2DurableIncomingCallLedger::Stage2DurableIncomingCallLedger(std::string_view fileURL, Now now)
    : now_(std::move(now))
{
	auto path = localFilePath(fileURL);
	if (!path)
		throw LedgerError(LedgerError::Case::invalidFileURL);
	path_ = std::move(*path);

	// A missing file means an empty ledger. Nothing is created until the first save.
	auto contents = readLedgerFile(path_);
	if (!contents)
		return;
	Json doc;
	try {
		doc = Json::parse(*contents);
	} catch (const Json::exception &) {
		throw LedgerError(LedgerError::Case::unreadableState);
	}
	if (!doc.is_object())
		throw LedgerError(LedgerError::Case::unreadableState);
	// One malformed record rejects the whole file, so no known attempt is dropped silently.
	// Expired records are still loaded; the next valid claim removes them.
	for (const auto &[id, value] : doc.items()) {
		if (!value.is_object())
			throw LedgerError(LedgerError::Case::unreadableState);
		auto state = value.find("state");
		auto expires = value.find("expiresAt");
		if (state == value.end() || expires == value.end() || !state->is_string() || !expires->is_number())
			throw LedgerError(LedgerError::Case::unreadableState);
		auto raw = kStates.fromRaw(state->get<std::string>());
		auto instant = instantFromReferenceSeconds(expires->get<double>());
		if (!raw || !instant)
			throw LedgerError(LedgerError::Case::unreadableState);
		records_.insert_or_assign(id, Record{static_cast<State>(*raw), *instant});
	}
}

bool Stage2DurableIncomingCallLedger::claim(std::string_view attemptID, WallTime expiresAt)
{
	std::lock_guard lock(mutex_);
	const WallTime now = now_();
	if (attemptID.empty() || !(expiresAt > now))
		throw LedgerError(LedgerError::Case::invalidAttempt);
	// Runs before the lookup so that an expired ID can be claimed again. An expiry equal to now
	// counts as expired: a record expiring at 100 blocks its ID at 99 and is erased at 100.
	std::erase_if(records_, [&](const auto &item) { return !(item.second.expiresAt > now); });
	if (records_.contains(attemptID))
		return false;
	records_.emplace(std::string(attemptID), Record{State::claimed, expiresAt});
	save();
	return true;
}

void Stage2DurableIncomingCallLedger::markReported(std::string_view attemptID)
{
	std::lock_guard lock(mutex_);
	auto it = records_.find(attemptID);
	// Only claimed may move to reported, so a second report of the same ID throws as well.
	if (it == records_.end() || it->second.state != State::claimed)
		throw LedgerError(LedgerError::Case::notClaimed);
	it->second.state = State::reported;
	save();
}

void Stage2DurableIncomingCallLedger::markTerminal(std::string_view attemptID) noexcept
{
	std::lock_guard lock(mutex_);
	auto it = records_.find(attemptID);
	if (it == records_.end())
		return;
	it->second.state = State::terminal;
	try {
		save();
	} catch (...) {
		// The change stays in memory; the next successful save writes it.
	}
}

// Takes no lock itself, so the caller must hold mutex_. Writes the whole map each time and turns
// any failure into persistenceFailed.
void Stage2DurableIncomingCallLedger::save() const
{
	try {
		private_files::prepareDirectory(path_.parent_path());
		Json doc = Json::object();
		for (const auto &[id, record] : records_) {
			doc[id] = Json{{"state", kStates.raw(static_cast<int>(record.state))},
				{"expiresAt", secondsSinceReferenceDate(record.expiresAt)}};
		}
		private_files::writePrivately(doc.dump(), path_, true);
	} catch (...) {
		throw LedgerError(LedgerError::Case::persistenceFailed);
	}
}

bool Stage2MemoryIncomingCallLedger::claim(std::string_view attemptID, WallTime expiresAt)
{
	std::lock_guard lock(mutex_);
	// Any held state blocks the ID, including Terminal. Unlike the file-backed claim, this one
	// neither reads a clock nor erases entries.
	if (states_.contains(attemptID))
		return false;
	states_.emplace(std::string(attemptID), Claimed{expiresAt});
	return true;
}

void Stage2MemoryIncomingCallLedger::markReported(std::string_view attemptID)
{
	std::lock_guard lock(mutex_);
	auto it = states_.find(attemptID);
	if (it == states_.end())
		throw LedgerError();
	const auto *claimed = std::get_if<Claimed>(&it->second);
	if (!claimed)
		throw LedgerError();
	// The new value is built before the assignment destroys the Claimed that the pointer refers
	// to, so the expiry carries over.
	it->second = Reported{claimed->expiresAt};
}

void Stage2MemoryIncomingCallLedger::markTerminal(std::string_view attemptID) noexcept
{
	std::lock_guard lock(mutex_);
	auto it = states_.find(attemptID);
	// An unknown ID is stored as Terminal, so a claim that arrives later returns false. The
	// file-backed form ignores unknown IDs instead.
	if (it != states_.end())
		it->second = Terminal{};
	else
		states_.emplace(std::string(attemptID), Terminal{});
}

} // namespace rovuzo
