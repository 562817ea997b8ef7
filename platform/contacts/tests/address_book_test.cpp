#include <rovuzo/platform/address_book.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
	TempDir()
	{
		std::string pattern = (fs::temp_directory_path() / "rovuzo-vcf-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ec;
		fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
		fs::remove_all(path_, ec);
	}
	const fs::path &path() const { return path_; }

private:
	fs::path path_;
};

void writeFile(const fs::path &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

std::vector<AddressBook::Entry> entriesOf(const AddressBook::FetchResult &result)
{
	if (const auto *error = std::get_if<std::string>(&result))
		ADD_FAILURE() << "fetch failed: " << *error;
	const auto *entries = std::get_if<std::vector<AddressBook::Entry>>(&result);
	return entries ? *entries : std::vector<AddressBook::Entry>{};
}

TEST(VCardFolderAddressBook, AccessFollowsTheFolder)
{
	TempDir dir;
	VCardFolderAddressBook missing(dir.path() / "contacts");
	EXPECT_EQ(missing.authorizationStatus(), AddressBook::notDetermined);

	bool granted = false;
	std::optional<std::string> error = "unset";
	missing.requestAccess([&](bool g, std::optional<std::string> e) {
		granted = g;
		error = std::move(e);
	});
	EXPECT_TRUE(granted);
	EXPECT_EQ(error, std::nullopt);
	struct stat st {};
	ASSERT_EQ(::stat((dir.path() / "contacts").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	EXPECT_EQ(missing.authorizationStatus(), AddressBook::authorized);

	// A file where the folder should be can never be read as one.
	writeFile(dir.path() / "file", "x");
	VCardFolderAddressBook notAFolder(dir.path() / "file");
	EXPECT_EQ(notAFolder.authorizationStatus(), AddressBook::denied);
	EXPECT_TRUE(std::holds_alternative<std::string>(notAFolder.fetchAll()));

	// Permissions do not bind root.
	if (::geteuid() != 0) {
		fs::create_directory(dir.path() / "locked");
		fs::permissions(dir.path() / "locked", fs::perms::none);
		VCardFolderAddressBook locked(dir.path() / "locked");
		EXPECT_EQ(locked.authorizationStatus(), AddressBook::denied);
		EXPECT_TRUE(std::holds_alternative<std::string>(locked.fetchAll()));
		fs::permissions(dir.path() / "locked", fs::perms::owner_all);
	}
}

TEST(VCardFolderAddressBook, FetchReadsEveryVcfFileInNameOrder)
{
	TempDir dir;
	writeFile(dir.path() / "b.vcf", "BEGIN:VCARD\nFN:Bob\nEND:VCARD\n");
	writeFile(dir.path() / "a.VCF", "BEGIN:VCARD\nUID:alice-uid\nFN:Alice\nEND:VCARD\n");
	writeFile(dir.path() / "c.vcf", "BEGIN:VCARD\nFN:Carol\nEND:VCARD\nBEGIN:VCARD\nFN:Carol two\nEND:VCARD\n");
	writeFile(dir.path() / "notes.txt", "BEGIN:VCARD\nFN:Ignored\nEND:VCARD\n");
	fs::create_directory(dir.path() / "sub.vcf");
	VCardFolderAddressBook book(dir.path());
	const auto entries = entriesOf(book.fetchAll());
	ASSERT_EQ(entries.size(), 4u);
	EXPECT_EQ(entries[0].identifier, "alice-uid");
	EXPECT_EQ(entries[1].identifier, "b");
	EXPECT_EQ(entries[1].card.fullName, "Bob");
	EXPECT_EQ(entries[2].identifier, "c");
	EXPECT_EQ(entries[3].identifier, "c-2");
	EXPECT_EQ(entries[3].card.fullName, "Carol two");
}

// Cards that name the same UID, or a UID equal to another card's file stem,
// are still told apart: each entry's identifier is its own.
TEST(VCardFolderAddressBook, EveryEntryHasItsOwnIdentifier)
{
	TempDir dir;
	writeFile(dir.path() / "a.vcf", "BEGIN:VCARD\nUID:same\nFN:Frank\nEND:VCARD\n");
	writeFile(dir.path() / "b.vcf", "BEGIN:VCARD\nUID:same\nFN:Greta\nEND:VCARD\n");
	writeFile(dir.path() / "c.vcf", "BEGIN:VCARD\nFN:Carol\nEND:VCARD\nBEGIN:VCARD\nFN:Carol two\nEND:VCARD\n"
					"BEGIN:VCARD\nUID:same\nFN:Hans\nEND:VCARD\n");
	writeFile(dir.path() / "c-2.vcf", "BEGIN:VCARD\nFN:Dora\nEND:VCARD\n");
	writeFile(dir.path() / "d.vcf", "BEGIN:VCARD\nUID:c\nFN:Ida\nEND:VCARD\n");
	VCardFolderAddressBook book(dir.path());
	const auto entries = entriesOf(book.fetchAll());
	ASSERT_EQ(entries.size(), 7u);
	std::set<std::string> ids;
	std::map<std::string, std::string> idOf;
	for (const auto &e : entries) {
		EXPECT_TRUE(ids.insert(e.identifier).second) << e.identifier << " of " << e.card.fullName;
		idOf[e.card.fullName] = e.identifier;
	}
	// The first holder keeps the plain identifier.
	EXPECT_EQ(idOf["Frank"], "same");
	EXPECT_EQ(idOf["Carol"], "c");
	EXPECT_EQ(idOf["Dora"], "c-2");
}

// Counts change calls and waits for them.
struct ChangeCounter {
	std::mutex mutex;
	std::condition_variable cv;
	int count = 0;
	void bump()
	{
		std::lock_guard lock(mutex);
		++count;
		cv.notify_all();
	}
	bool waitFor(int atLeast)
	{
		std::unique_lock lock(mutex);
		return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= atLeast; });
	}
	int current()
	{
		std::lock_guard lock(mutex);
		return count;
	}
};

TEST(VCardFolderAddressBook, WatcherReportsChangesAndAFolderMadeLater)
{
	TempDir dir;
	const fs::path folder = dir.path() / "contacts";
	ChangeCounter changes;
	{
		VCardFolderAddressBook book(folder);
		book.observeChanges([&] { changes.bump(); });
		book.requestAccess({});
		ASSERT_TRUE(changes.waitFor(1)) << "creating the folder was not reported";
		// Once the count settles, a new card in the (now watched) folder.
		const int before = changes.current();
		writeFile(folder / "x.vcf", "BEGIN:VCARD\nFN:X\nEND:VCARD\n");
		ASSERT_TRUE(changes.waitFor(before + 1)) << "a new card was not reported";
		const int beforeRemove = changes.current();
		fs::remove(folder / "x.vcf");
		ASSERT_TRUE(changes.waitFor(beforeRemove + 1)) << "a removed card was not reported";
	}
	// The watcher is gone with the book: no call after destruction.
	const int after = changes.current();
	writeFile(folder / "y.vcf", "BEGIN:VCARD\nFN:Y\nEND:VCARD\n");
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(changes.current(), after);
}

// An owner that reaches the book through a weak reference from the change
// handler (as the contacts store does) can be let go meanwhile, so that the
// handler drops the last reference and the book goes on the watcher's own
// thread. That must not stop the process.
TEST(VCardFolderAddressBook, ABookLetGoFromItsOwnChangeHandlerEndsItsWatcher)
{
	TempDir dir;
	const fs::path folder = dir.path() / "contacts";
	fs::create_directory(folder);
	// Shared with the handler, which may still run after the test returns.
	struct Handoff {
		std::mutex mutex;
		std::condition_variable cv;
		bool entered = false, released = false, bookGone = false;
	};
	auto handoff = std::make_shared<Handoff>();
	auto book = std::make_shared<VCardFolderAddressBook>(folder);
	std::weak_ptr<VCardFolderAddressBook> weak = book;
	book->observeChanges([handoff, weak] {
		auto self = weak.lock();
		if (!self)
			return;
		{
			std::unique_lock lock(handoff->mutex);
			handoff->entered = true;
			handoff->cv.notify_all();
			handoff->cv.wait(lock, [&] { return handoff->released; });
		}
		self.reset(); // the last reference
		std::lock_guard lock(handoff->mutex);
		handoff->bookGone = true;
		handoff->cv.notify_all();
	});
	writeFile(folder / "a.vcf", "BEGIN:VCARD\nFN:A\nEND:VCARD\n");
	std::unique_lock lock(handoff->mutex);
	ASSERT_TRUE(handoff->cv.wait_for(lock, std::chrono::seconds(10), [&] { return handoff->entered; }))
		<< "the new card was not reported";
	lock.unlock();
	book.reset();
	lock.lock();
	handoff->released = true;
	handoff->cv.notify_all();
	EXPECT_TRUE(handoff->cv.wait_for(lock, std::chrono::seconds(10), [&] { return handoff->bookGone; }))
		<< "the book did not go from the watcher's thread";
	EXPECT_TRUE(weak.expired());
}

// A book on `folder` and the names it holds, read again after every
// reported change, and how many reports came.
class WatchedNames {
public:
	explicit WatchedNames(const fs::path &folder) : book_(folder)
	{
		book_.observeChanges([this] {
			std::set<std::string> now;
			const auto fetched = book_.fetchAll();
			if (const auto *entries = std::get_if<std::vector<AddressBook::Entry>>(&fetched))
				for (const auto &e : *entries)
					now.insert(e.card.fullName);
			std::lock_guard lock(mutex_);
			names_ = std::move(now);
			++reports_;
			cv_.notify_all();
		});
	}
	int reports()
	{
		std::lock_guard lock(mutex_);
		return reports_;
	}
	// Waits for a report after the `after`th that holds `name` (or, with
	// `held` false, does not).
	bool waitFor(const std::string &name, bool held = true, int after = 0)
	{
		std::unique_lock lock(mutex_);
		return cv_.wait_for(lock, std::chrono::seconds(10),
			[&] { return reports_ > after && (names_.count(name) > 0) == held; });
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	std::set<std::string> names_;
	int reports_ = 0;
	// Last, so its watcher stops before the rest goes.
	VCardFolderAddressBook book_;
};

// The folder going away and coming back, as people and sync tools do it:
// cards written into it afterwards are still seen. Each step waits for the
// book to have reported it, so the card is written once the book has seen
// the folder come back.
TEST(VCardFolderAddressBook, WatcherFollowsTheFolderWhenItComesBack)
{
	const std::string card = "BEGIN:VCARD\nFN:A\nEND:VCARD\n";
	struct Case {
		const char *name;
		void (*away)(const fs::path &folder, const fs::path &aside);
		void (*back)(const fs::path &folder, const fs::path &aside, const std::string &card);
	} cases[] = {
		{"moved away and back",
			[](const fs::path &folder, const fs::path &aside) { fs::rename(folder, aside); },
			[](const fs::path &folder, const fs::path &aside, const std::string &) {
				fs::rename(aside, folder);
			}},
		{"removed and made again", [](const fs::path &folder, const fs::path &) { fs::remove_all(folder); },
			[](const fs::path &folder, const fs::path &, const std::string &card) {
				fs::create_directory(folder);
				writeFile(folder / "a.vcf", card);
			}},
		{"replaced by another folder",
			[](const fs::path &folder, const fs::path &) { fs::rename(folder, folder.string() + ".old"); },
			[](const fs::path &folder, const fs::path &aside, const std::string &card) {
				fs::create_directory(aside);
				writeFile(aside / "a.vcf", card);
				fs::rename(aside, folder);
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		const fs::path folder = dir.path() / "contacts";
		const fs::path aside = dir.path() / "aside";
		fs::create_directory(folder);
		WatchedNames names(folder);
		writeFile(folder / "a.vcf", card);
		ASSERT_TRUE(names.waitFor("A"));
		c.away(folder, aside);
		ASSERT_TRUE(names.waitFor("A", false));
		const int gone = names.reports();
		c.back(folder, aside, card);
		ASSERT_TRUE(names.waitFor("A", true, gone));
		writeFile(folder / "b.vcf", "BEGIN:VCARD\nFN:B\nEND:VCARD\n");
		EXPECT_TRUE(names.waitFor("B")) << "a card written after the folder came back was not seen";
	}
}

TEST(VCardFolderAddressBook, DefaultFolderFollowsXdgDataHome)
{
	const char *saved = std::getenv("XDG_DATA_HOME");
	const std::string keep = saved ? saved : "";
	::setenv("XDG_DATA_HOME", "/data/home", 1);
	EXPECT_EQ(VCardFolderAddressBook::defaultFolder(), fs::path("/data/home/contacts"));
	::setenv("XDG_DATA_HOME", "relative", 1);
	const char *home = std::getenv("HOME");
	EXPECT_EQ(VCardFolderAddressBook::defaultFolder(),
		fs::path(home && *home ? home : "/") / ".local/share/contacts");
	if (saved)
		::setenv("XDG_DATA_HOME", keep.c_str(), 1);
	else
		::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace rovuzo
