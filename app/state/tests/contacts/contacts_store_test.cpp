// The contacts store over a real contacts.json and a scripted address book,
// with the main and rebuild queues driven by hand.
#include <rovuzo/app/contacts/contacts_store.h>

#include "config/private_files_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An address book whose status, entries and access answer the test sets.
class ScriptedAddressBook final : public AddressBook {
public:
	// Starts without access, so a test that expects a fetch has to set authorized before it calls
	// bootstrap or reload.
	int status = AddressBook::notDetermined;
	// Holds either a list of entries or an error text. Assigning a std::string makes the next
	// fetch fail with that text.
	FetchResult entries = std::vector<Entry>{};
	bool grant = true;
	int statusAfterRequest = AddressBook::authorized;
	std::optional<std::string> requestError;
	std::function<void()> onChange;
	// Mutable because fetchAll is const. It counts failed fetches as well as good ones.
	mutable int fetches = 0;

	int authorizationStatus() const override { return status; }
	// The status changes before the completion runs, so code called from the completion already
	// sees the new answer. The completion runs inside this call, on the caller's thread.
	void requestAccess(AccessCompletion completion) override
	{
		status = statusAfterRequest;
		completion(grant, requestError);
	}
	// Keeps the latest callback so that a test can report a change by calling onChange itself.
	// Until the store has registered one, onChange is empty and calling it throws.
	void observeChanges(std::function<void()> fn) override { onChange = std::move(fn); }
	FetchResult fetchAll() const override
	{
		++fetches;
		return entries;
	}
	fs::path location() const override { return "/nowhere"; }
};

AddressBook::Entry card(
	std::string id, std::string name, std::vector<std::string> phones = {}, std::vector<std::string> urls = {})
{
	AddressBook::Entry e;
	e.identifier = std::move(id);
	e.card.fullName = std::move(name);
	e.card.phoneNumbers = std::move(phones);
	e.card.urls = std::move(urls);
	return e;
}

// Leaves source at the record's default, so a test that needs another source sets it afterwards.
ContactRecord internal(std::string id, std::string name, std::vector<std::string> phones = {})
{
	ContactRecord r;
	r.id = std::move(id);
	r.displayName = std::move(name);
	r.phoneNumbers = std::move(phones);
	return r;
}

// Binary mode keeps the bytes exact for comparisons with what was written. A file that cannot be
// opened reads as an empty string, so existence needs a check of its own.
std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file and does not create its folder, so callers create supportDir first. The
// temporary stream closes at the end of the statement, which puts the text on disk before the next
// line reads it.
void writeFile(const fs::path &p, const std::string &text)
{
	std::ofstream(p, std::ios::binary) << text;
}

class ContactsStoreTest : public ::testing::Test {
protected:
	ContactsStoreTest()
	{
		private_files::registerPrivateRoot(dir_.path());
		// Member initialisers have run before this body, so the log callback may append to log_
		// even while create is working. The clock is a plain member, so its shared_ptr gets a
		// deleter that does nothing; a normal one would delete part of the fixture.
		store_ = ContactsStore::create({.main = main_,
			.addressBook = book_,
			.contactsURL = [p = contactsPath()] { return p; },
			.log = [this](std::string_view line) { log_.emplace_back(line); },
			.clock = std::shared_ptr<Clock>(&clock_, [](Clock *) {}),
			.rebuildQueue = rebuild_});
		// Subscribed after create, so published_ counts what the test itself causes.
		watch_ = store_->contactsChanged().subscribe([this] { ++published_; });
	}

	fs::path supportDir() const { return dir_.path() / "Rovuzo"; }
	fs::path contactsPath() const { return supportDir() / "contacts.json"; }

	// Runs due fetches and their results until nothing is left.
	void settle()
	{
		// A fetch on one queue may post its result to the other, so one pass is not enough. The
		// loop ends after a pass in which neither queue ran anything, which also makes the order
		// of the two drains unimportant.
		while (rebuild_->drain() + main_->drain() > 0) {
		}
	}
	// Both queues share clock_, so time is moved once, through the main queue. The rebuild queue
	// then advances by zero, to take up work that has become due without moving the time a second
	// time.
	void advance(std::chrono::milliseconds d)
	{
		main_->advance(d);
		rebuild_->advance(std::chrono::nanoseconds(0));
		settle();
	}
	std::vector<std::string> names() const
	{
		std::vector<std::string> out;
		for (const auto &r : store_->contacts.get())
			out.push_back(r.displayName);
		return out;
	}
	// Compares the whole line, so a changed count or reason makes the check fail. Use
	// logContaining when part of the line varies or the number of matches matters.
	bool logged(std::string_view text) const
	{
		for (const auto &line : log_)
			if (line == text)
				return true;
		return false;
	}
	std::vector<std::string> logContaining(std::string_view text) const
	{
		std::vector<std::string> out;
		for (const auto &line : log_)
			if (line.find(text) != std::string::npos)
				out.push_back(line);
		return out;
	}

	TempDir dir_;
	// Must stay above the two queues: members are initialised in declaration order and both queue
	// initialisers take this clock. Destruction runs the other way, so the clock also outlives the
	// fixture's hold on them.
	ManualClock clock_;
	std::shared_ptr<ManualMainQueue> main_ = std::make_shared<ManualMainQueue>(clock_);
	std::shared_ptr<ManualSerialQueue> rebuild_ =
		std::make_shared<ManualSerialQueue>(std::string(ContactsStore::rebuildQueueName), clock_);
	std::shared_ptr<ScriptedAddressBook> book_ = std::make_shared<ScriptedAddressBook>();
	std::shared_ptr<ContactsStore> store_;
	std::vector<std::string> log_;
	int published_ = 0;
	// Declared last and so destroyed first, before the counter its callback writes to and the
	// store it watches.
	Cancellable watch_;
};

// Follows one start from file to lookup: the internal list is there at once, the address book
// joins after the delay, and resolve then searches the merged list.
TEST_F(ContactsStoreTest, MergesInternalContactsBeforeTheAddressBookAndResolvesInternalFirst)
{
	fs::create_directories(supportDir());
	writeFile(contactsPath(), encodeInternalContactsFile({internal("i1", "Internal Ann", {"+1 555 0100"})}));
	book_->status = AddressBook::authorized;
	// The first card has the internal contact's number without the spaces, so both match +15550100
	// and the lookup has to choose. The second card mixes a web address with a SIP address that
	// has a leading space and an upper-case scheme.
	book_->entries = std::vector<AddressBook::Entry>{card("v1", "Card Ann", {"+15550100"}),
		card("v2", "Card Bob", {"555-0199"}, {"https://bob.example", " SIPS:bob@pbx"})};

	// Loads contacts.json during the call but only schedules the address book fetch, which is why
	// the names below hold just the internal contact.
	store_->bootstrap("startup");
	EXPECT_TRUE(logged("macOS Contacts monitoring enabled"));
	EXPECT_THAT(names(), ElementsAre("Internal Ann"));
	EXPECT_EQ(book_->fetches, 0) << "the fetch waits for its delay";
	advance(ContactsStore::rebuildDelay);
	EXPECT_EQ(book_->fetches, 1);
	EXPECT_THAT(names(), ElementsAre("Internal Ann", "Card Ann", "Card Bob"));
	// The reason given to bootstrap comes back inside macos-bootstrap:startup. One address book
	// result logs two lines with that reason, one for the list and one for the merged index.
	EXPECT_TRUE(logged("macOS contacts updated count=2 (macos-bootstrap:startup)"));
	EXPECT_TRUE(logged("Contacts index rebuilt internal=1 macos=2 total=3 (macos-bootstrap:startup)"));
	EXPECT_EQ(store_->macOSAccessState.get(), MacOSContactsAccessState::authorized);

	// The address-book record: source, SIP addresses only, as written.
	const ContactRecord bob = store_->contacts.get()[2];
	EXPECT_EQ(bob.source, ContactSourceKind::macOS);
	// The https address is dropped. The scheme is recognised despite the space and the capitals,
	// and the text itself is not tidied.
	EXPECT_THAT(bob.sipURIs, ElementsAre(" SIPS:bob@pbx"));

	// The same number in both: the internal contact names the call.
	EXPECT_EQ(store_->resolve("sip:someone@pbx", "+15550100")->id, "i1");
	// Here the stored address matches although its space and case differ. On the next line no
	// address fits, so the user part 5550199 is matched as a number against the stored 555-0199.
	EXPECT_EQ(store_->resolve("sips:bob@pbx", std::nullopt)->id, "v2");
	EXPECT_EQ(store_->resolve("sip:5550199@pbx", std::nullopt)->id, "v2");
	EXPECT_FALSE(store_->resolve("sip:nobody@pbx", std::nullopt));
}

// Each change report restarts the wait, so a burst costs one fetch, counted from its last report.
TEST_F(ContactsStoreTest, ChangeBurstGivesOneFetchAfterTheLast)
{
	book_->status = AddressBook::authorized;
	store_->bootstrap("startup");
	advance(ContactsStore::rebuildDelay);
	// The start itself fetches once, and the later counts build on this 1.
	ASSERT_EQ(book_->fetches, 1);

	// Three change reports 0.1 s apart, from the watcher's thread in real life.
	for (int i = 0; i < 3; ++i) {
		// Reports come at 0, 100 and 200 ms, and the loop ends at 300 ms. Adding 399 gives 699 ms
		// with no fetch yet; 1 more gives 700 ms, which is 500 ms after the last report, and the
		// fetch runs.
		book_->onChange();
		advance(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(book_->fetches, 1);
	advance(std::chrono::milliseconds(399));
	EXPECT_EQ(book_->fetches, 1);
	advance(std::chrono::milliseconds(1));
	EXPECT_EQ(book_->fetches, 2);
	// The count of 0 comes from a successful fetch of the scripted book's empty list, not from a
	// failure.
	EXPECT_TRUE(logged("macOS contacts updated count=0 (macos-CNContactStoreDidChange)"));
	// A long further wait shows that the two earlier reports left no fetch of their own behind.
	advance(std::chrono::seconds(5));
	EXPECT_EQ(book_->fetches, 2);
}

// Without access the store must drop the cards it already holds and must not ask the book for new
// ones.
TEST_F(ContactsStoreTest, AccessStatesAndTheirLists)
{
	// The last row passes a bare 4 as the status and expects it to be handled as notDetermined,
	// without a fetch.
	struct Case {
		int status;
		MacOSContactsAccessState want;
		bool fetches;
	} cases[] = {
		{AddressBook::notDetermined, MacOSContactsAccessState::notDetermined, false},
		{AddressBook::denied, MacOSContactsAccessState::denied, false},
		{AddressBook::authorized, MacOSContactsAccessState::authorized, true},
		{4, MacOSContactsAccessState::notDetermined, false},
	};
	for (const auto &c : cases) {
		// Every row starts from a list with one card in it. Otherwise an empty list at the end
		// could just mean that nothing had ever been loaded.
		book_->status = AddressBook::authorized;
		book_->entries = std::vector<AddressBook::Entry>{card("v", "Old")};
		store_->reload("prime");
		advance(ContactsStore::rebuildDelay);
		ASSERT_EQ(store_->macOSContacts().size(), 1u);
		// Taken after the priming fetch, so the difference below counts just the reload under
		// test.
		const int fetchesBefore = book_->fetches;

		book_->status = c.status;
		store_->reload("test");
		// Time passes for the rows without access too, so a fetch wrongly scheduled for later
		// would be counted.
		advance(ContactsStore::rebuildDelay);
		EXPECT_EQ(store_->macOSAccessState.get(), c.want) << c.status;
		EXPECT_EQ(book_->fetches - fetchesBefore, c.fetches ? 1 : 0) << c.status;
		EXPECT_EQ(store_->macOSContacts().size(), c.fetches ? 1u : 0u) << c.status;
	}
	EXPECT_TRUE(logged("macOS contacts updated count=0 (macos-unauthorized)"));
}

// A failed fetch counts as an empty address book: the earlier card is removed, not kept as a stale
// copy.
TEST_F(ContactsStoreTest, FailedFetchEmptiesTheAddressBookList)
{
	book_->status = AddressBook::authorized;
	book_->entries = std::vector<AddressBook::Entry>{card("v", "Card")};
	store_->reload("one");
	advance(ContactsStore::rebuildDelay);
	ASSERT_EQ(names().size(), 1u);
	// The std::string picks the error side of FetchResult, and its text should turn up in the log
	// line.
	book_->entries = std::string("Permission denied");
	store_->reload("two");
	// The old list stays until the fetch is done.
	EXPECT_EQ(names().size(), 1u);
	advance(ContactsStore::rebuildDelay);
	EXPECT_TRUE(names().empty());
	EXPECT_TRUE(logged("macOS Contacts fetch failed error=Permission denied"));
	// The failure also goes through the normal list update, with its own reason and a count of 0.
	EXPECT_TRUE(logged("macOS contacts updated count=0 (macos-fetch-failed)"));
}

// The answer is handled in two stages: the request is logged during the call, while the completion
// is handled on the main queue.
TEST_F(ContactsStoreTest, AccessRequestLogsAndReloads)
{
	book_->requestError = "no space";
	book_->grant = false;
	book_->statusAfterRequest = AddressBook::denied;
	store_->requestMacOSAccess("contacts-window");
	// The scripted book changes its status inside requestAccess, so seeing not_determined here
	// means the store read the status before asking.
	EXPECT_TRUE(logged("macOS Contacts access requested (contacts-window) status_before=not_determined"));
	// The completion has already been called by now, but its log line and the reload appear after
	// this drain.
	main_->drain();
	EXPECT_TRUE(logged("macOS Contacts access request completed granted=false status_after=denied error=no space"));
	EXPECT_EQ(store_->macOSAccessState.get(), MacOSContactsAccessState::denied);
	// An address book update logs a list line and an index line with the same reason, so two
	// matches stand for one reload.
	EXPECT_EQ(logContaining("(macos-unauthorized)").size(), 2u) << "reloaded with permission-changed";
}

TEST_F(ContactsStoreTest, DisplayNameAndRecordFromACard)
{
	// The name is the first of full name, nickname, organisation and first phone number that is
	// not blank, trimmed. Just the first number counts: with an empty one before 555 the result is
	// Contact, not 555.
	struct Case {
		VCardContact card;
		std::string want;
	} cases[] = {
		{{.fullName = "  Ann  "}, "Ann"},
		{{.fullName = "   ", .nickname = " Nick "}, "Nick"},
		{{.organization = "   ", .phoneNumbers = {" +1 555 "}}, "+1 555"},
		{{.organization = "Acme"}, "Acme"},
		{{.phoneNumbers = {"", "555"}}, "Contact"},
		{{}, "Contact"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ContactsStore::macOSDisplayName(c.card), c.want) << c.card.fullName << "|" << c.card.nickname;

	AddressBook::Entry e;
	e.identifier = "id";
	// Unlike the display name, the record keeps the card's values untouched, so the blank
	// organisation and the spaces round the number survive. The http address is left out of
	// sipURIs.
	e.card = {.organization = "   ", .phoneNumbers = {" 1 "}, .urls = {"http://x", "sip:a@b", " SIPS:c"}};
	const ContactRecord r = ContactsStore::makeMacOSContactRecord(e);
	EXPECT_EQ(r.organization, std::optional<std::string>("   "));
	EXPECT_THAT(r.phoneNumbers, ElementsAre(" 1 "));
	EXPECT_THAT(r.sipURIs, ElementsAre("sip:a@b", " SIPS:c"));
	EXPECT_FALSE(r.presence);
}

// Walks through add, edit and delete with saving after each change, then reads the file without
// going through the store.
TEST_F(ContactsStoreTest, InternalContactOperationsKeepTheFile)
{
	store_->bootstrap("startup");
	EXPECT_TRUE(logged("Internal contacts updated count=0 (missing)"));
	EXPECT_TRUE(logged("macOS contacts updated count=0 (bootstrap-macos-unauthorized)"));
	EXPECT_FALSE(fs::exists(contactsPath())) << "a missing file is written only by a save";

	// Each call appends a contact and returns its new id. The ids have 36 characters, the length
	// of a UUID in text form.
	const std::string a = store_->newInternalContact("ui-add");
	const std::string b = store_->newInternalContact("ui-add");
	EXPECT_NE(a, b);
	EXPECT_EQ(a.size(), 36u);
	EXPECT_THAT(names(), ElementsAre("New contact", "New contact"));
	// The test did not create the folder, so the save made both. File and folder are open to their
	// owner alone.
	EXPECT_EQ(modeOf(contactsPath()), 0600u);
	EXPECT_EQ(modeOf(supportDir()), 0700u);

	ContactRecord edited = internal(a, "Ann", {"100"});
	// A wrong source on purpose: the store has to set it back to internal, or an edited contact
	// would leave the internal list.
	edited.source = ContactSourceKind::macOS;
	edited.presence = ContactPresenceConfig{.enabled = true, .target = "ann", .expiresSeconds = 600};
	store_->upsertInternalContact(edited, "ui-save");
	// Still at index 0, because an update replaces the contact in its place and does not move it
	// to the end.
	EXPECT_EQ(store_->internalContacts()[0].source, ContactSourceKind::internalContacts);
	EXPECT_TRUE(logged("Internal contacts saved count=2 (ui-save) path=" + contactsPath().string()));

	// Deleting an unknown id removes nothing, yet the index is rebuilt and logged, with both
	// contacts still counted.
	store_->deleteInternalContact("no-such-id", "ui-remove");
	EXPECT_TRUE(logged("Contacts index rebuilt internal=2 macos=0 total=2 (internal-delete:ui-remove)"));
	store_->deleteInternalContact(b, "ui-remove");

	// A fresh store reads back what was saved.
	const std::string text = readFile(contactsPath());
	// These checks pin the layout as text: a space after each colon, and contacts ahead of
	// version. A decoder would accept other layouts, so the load below cannot replace them.
	EXPECT_THAT(text, HasSubstr("\"version\": 1"));
	EXPECT_LT(text.find("\"contacts\""), text.find("\"version\""));
	EXPECT_THAT(text, HasSubstr("\"source\": \"internal\""));
	const auto load = loadInternalContactsFile(contactsPath());
	ASSERT_EQ(load.outcome, InternalContactsLoad::Outcome::loaded);
	ASSERT_EQ(load.contacts.size(), 1u);
	EXPECT_EQ(load.contacts[0].displayName, "Ann");
	// Compares the whole presence configuration after the trip through the file, so a field lost
	// in saving would show.
	EXPECT_EQ(load.contacts[0].presence, edited.presence);
}

TEST_F(ContactsStoreTest, UpsertReplacesTheFirstOfTwinsAndDeleteRemovesBoth)
{
	// The store takes duplicate ids as they come. An update then changes the first match and
	// leaves the second, while a delete removes each match.
	store_->setInternalContacts({internal("x", "one"), internal("x", "two"), internal("y", "three")}, "test");
	store_->upsertInternalContact(internal("x", "new"), "ui-save");
	EXPECT_THAT(names(), ElementsAre("new", "two", "three"));
	store_->deleteInternalContact("x", "ui-remove");
	EXPECT_THAT(names(), ElementsAre("three"));
}

TEST_F(ContactsStoreTest, FileDecoding)
{
	// Valid in spite of four oddities: a macos source, a null organisation, version 2 and an
	// unknown key.
	const std::string good = R"({"contacts":[{"id":"a","source":"macos","displayName":"A","organization":null,)"
				 R"("phoneNumbers":[],"sipURIs":[]}],"version":2,"extra":true})";
	// The version must be there and must be a number, though 2 is as good as 1. An unknown source
	// name fails the whole file and is not skipped as a single contact, so the count is 0.
	struct Case {
		std::string text;
		InternalContactsLoad::Outcome want;
		std::size_t count;
	} cases[] = {
		{good, InternalContactsLoad::Outcome::loaded, 1},
		{R"({"contacts":[],"version":1})", InternalContactsLoad::Outcome::loaded, 0},
		{R"({"contacts":[]})", InternalContactsLoad::Outcome::decodeFailed, 0},
		{R"({"contacts":[],"version":"1"})", InternalContactsLoad::Outcome::decodeFailed, 0},
		{"", InternalContactsLoad::Outcome::decodeFailed, 0},
		{R"({"contacts":[{"id":"a","source":"other","displayName":"A","phoneNumbers":[],"sipURIs":[]}],"version":1})",
			InternalContactsLoad::Outcome::decodeFailed, 0},
		{R"([1,2])", InternalContactsLoad::Outcome::decodeFailed, 0},
	};
	fs::create_directories(supportDir());
	for (const auto &c : cases) {
		writeFile(contactsPath(), c.text);
		const auto load = loadInternalContactsFile(contactsPath());
		EXPECT_EQ(load.outcome, c.want) << c.text;
		EXPECT_EQ(load.contacts.size(), c.count) << c.text;
	}
	// No file is an outcome of its own, separate from a file that cannot be decoded, so a first
	// start is not taken for damage.
	fs::remove(contactsPath());
	EXPECT_EQ(loadInternalContactsFile(contactsPath()).outcome, InternalContactsLoad::Outcome::missing);

	// A macos source loads as internal and is saved as internal, without organisation.
	writeFile(contactsPath(), good);
	store_->reload("test");
	ASSERT_EQ(store_->internalContacts().size(), 1u);
	EXPECT_EQ(store_->internalContacts()[0].source, ContactSourceKind::internalContacts);
	// Saving writes the store's own form, not the text it read: version 2 becomes 1, and an
	// organisation that is not set is left out instead of written as null.
	store_->saveInternalContacts("test");
	const std::string saved = readFile(contactsPath());
	EXPECT_THAT(saved, HasSubstr("\"version\": 1"));
	EXPECT_THAT(saved, ::testing::Not(HasSubstr("macos")));
	EXPECT_THAT(saved, ::testing::Not(HasSubstr("organization")));
}

TEST_F(ContactsStoreTest, UndecodableFileIsKeptAsideBeforeTheNextSave)
{
	fs::create_directories(supportDir());
	// Well-formed JSON, but the contact lacks its source and its lists of numbers and addresses,
	// so decoding fails on the content and not on the syntax.
	const std::string broken = R"({"contacts":[{"id":"a","displayName":"Precious"}],"version":1})";
	writeFile(contactsPath(), broken);
	store_->bootstrap("startup");
	EXPECT_TRUE(store_->internalContacts().empty());
	ASSERT_EQ(logContaining("Internal contacts decode failed; using empty list error=").size(), 1u);
	EXPECT_EQ(readFile(contactsPath()), broken) << "loading leaves the file alone";

	// The first save after the failed load. It moves the old file aside and then writes a new one
	// that holds just the added contact.
	store_->newInternalContact("ui-add");
	std::vector<fs::path> aside;
	for (const auto &item : fs::directory_iterator(supportDir()))
		if (item.path().filename().string().starts_with("contacts.json.corrupt-"))
			aside.push_back(item.path());
	ASSERT_EQ(aside.size(), 1u);
	EXPECT_EQ(readFile(aside[0]), broken);
	EXPECT_EQ(loadInternalContactsFile(contactsPath()).contacts.size(), 1u);

	// Only the file that failed is moved: later saves overwrite normally.
	store_->newInternalContact("ui-add");
	// Each comparison adds 0 or 1, so this counts the files set aside. Still 1 after the second
	// save, as the file in place was then a good one.
	std::size_t corrupt = 0;
	for (const auto &item : fs::directory_iterator(supportDir()))
		corrupt += item.path().filename().string().starts_with("contacts.json.corrupt-");
	EXPECT_EQ(corrupt, 1u);
}

// A contacts.json that is there but does not load (undecodable, a link, a
// folder) is never overwritten: the problem and where the file goes are
// published once, and the next save first moves the file there. (Mode 000
// does not stop root, who runs these tests; a link and a folder fail for
// root too.)
TEST_F(ContactsStoreTest, AFileThatDoesNotLoadIsReportedOnceAndKept)
{
	const std::string broken = R"({"contacts":[{"id":"a","displayName":"Precious"}],"version":1})";
	// Each row's make puts a different obstacle at the path it is given, and outcome and errorHas
	// say how a direct load must describe it.
	const struct {
		const char *what;
		std::function<void(const fs::path &)> make;
		InternalContactsLoad::Outcome outcome;
		const char *errorHas;
	} cases[] = {
		{"undecodable", [&](const fs::path &p) { writeFile(p, broken); },
			InternalContactsLoad::Outcome::decodeFailed, ""},
		{"a link",
			[&](const fs::path &p) {
				// The link's target is relative and so is looked up in the link's own folder,
				// where this file lies. The data could be reached through the link, but the load
				// refuses to follow it.
				writeFile(p.parent_path() / "elsewhere.json", broken);
				fs::create_symlink("elsewhere.json", p);
			},
			InternalContactsLoad::Outcome::unreadable, "symbolic links"},
		{"a folder", [](const fs::path &p) { fs::create_directories(p / "inside"); },
			InternalContactsLoad::Outcome::unreadable, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Clears what the row before left, including its file set aside, whose name would
		// otherwise be taken. The store is shared by the rows, so its published problem and the
		// log are cleared too.
		fs::remove_all(supportDir());
		fs::create_directories(supportDir());
		c.make(contactsPath());
		store_->dismissFileProblem();
		log_.clear();

		// Loaded directly as well, because the store's message has to contain this same error
		// text.
		const auto load = loadInternalContactsFile(contactsPath());
		EXPECT_EQ(load.outcome, c.outcome);
		EXPECT_THAT(load.error, HasSubstr(c.errorHas));
		store_->reload("test");
		EXPECT_TRUE(store_->internalContacts().empty());
		ASSERT_TRUE(store_->fileProblem.get());
		const std::string problem = *store_->fileProblem.get();
		EXPECT_THAT(
			problem, HasSubstr("could not be read from " + contactsPath().string() + ": " + load.error));
		// The suffix comes from the manual clock, which this test does not move, so one fixed name
		// fits every row.
		const std::string asideName = "contacts.json.corrupt-20260101T000000Z";
		EXPECT_THAT(problem,
			HasSubstr("before any change is saved, it is moved to " + (supportDir() / asideName).string()));
		// Shown once: a later load of the same file says nothing new.
		store_->dismissFileProblem();
		store_->reload("contacts-window-opened");
		EXPECT_EQ(store_->fileProblem.get(), std::nullopt);

		// The next save moves the file aside as it was, then writes.
		store_->newInternalContact("ui-add");
		// Looks at the entry itself without following it. The next line then shows that the link
		// was moved as a link and not replaced by a copy of its target.
		EXPECT_TRUE(fs::exists(fs::symlink_status(supportDir() / asideName)));
		EXPECT_EQ(fs::is_symlink(supportDir() / asideName), std::string(c.what) == "a link");
		if (std::string(c.what) == "undecodable") {
			EXPECT_EQ(readFile(supportDir() / asideName), broken);
		}
		EXPECT_EQ(loadInternalContactsFile(contactsPath()).contacts.size(), 1u);
		EXPECT_EQ(store_->lastSaveError.get(), std::nullopt);
	}

	// The name taken already: the file goes beside it.
	fs::remove_all(supportDir());
	fs::create_directories(supportDir());
	// An earlier file already has the expected name. It must keep its content, so the new one gets
	// -2 at the end.
	writeFile(supportDir() / "contacts.json.corrupt-20260101T000000Z", "earlier");
	writeFile(contactsPath(), broken);
	store_->reload("test");
	store_->newInternalContact("ui-add");
	EXPECT_EQ(readFile(supportDir() / "contacts.json.corrupt-20260101T000000Z"), "earlier");
	EXPECT_EQ(readFile(supportDir() / "contacts.json.corrupt-20260101T000000Z-2"), broken);
}

TEST_F(ContactsStoreTest, FailedSaveIsReportedAndTheListKeepsTheChange)
{
	// A folder where the file should be makes every write fail.
	fs::create_directories(contactsPath());
	// Sets the list without loading the path, so the folder is not marked as a file to be moved
	// aside and the next save runs into it.
	store_->setInternalContacts({}, "test");
	store_->newInternalContact("ui-add");
	EXPECT_EQ(names().size(), 1u);
	ASSERT_TRUE(store_->lastSaveError.get().has_value());
	// Exactly one failure, which also shows that setInternalContacts does not save: its attempt
	// would have failed and been logged as well.
	ASSERT_EQ(logContaining("Internal contacts save failed error=").size(), 1u);
	EXPECT_THAT(logContaining("Internal contacts save failed error=")[0],
		HasSubstr(" path=" + contactsPath().string()));
	fs::remove(contactsPath());
	// The contact is unchanged, but the update saves all the same. With the folder gone the write
	// succeeds, and success clears the earlier error.
	store_->upsertInternalContact(store_->internalContacts()[0], "ui-save");
	EXPECT_FALSE(store_->lastSaveError.get().has_value());
}

TEST_F(ContactsStoreTest, PresenceStatesChangeOnlyWhenDifferent)
{
	int announced = 0;
	auto sub = store_->presenceStateByContactId.subscribe([&](const auto &) { ++announced; });
	// With no states held there is nothing to clear, so neither subscribers nor the log hear of
	// it.
	store_->clearPresenceStates("no-subs");
	EXPECT_EQ(announced, 0);
	EXPECT_TRUE(logContaining("Presence states cleared").empty());

	store_->updatePresence("a", ContactPresenceState::busy, "notify");
	// The same state again is not announced, which keeps repeated notifications from redrawing the
	// list.
	store_->updatePresence("a", ContactPresenceState::busy, "notify");
	EXPECT_EQ(announced, 1);
	EXPECT_TRUE(logged("Presence updated contactId=a state=busy (notify)"));
	store_->clearPresenceStates("no-subs");
	EXPECT_EQ(announced, 2);
	EXPECT_TRUE(logged("Presence states cleared (no-subs)"));
}

TEST_F(ContactsStoreTest, EveryMergePublishesAndOffMainCallsHop)
{
	// Unlike presence states, merges are not compared with the previous list: two equal empty
	// lists give two publications.
	store_->setInternalContacts({}, "a");
	store_->setInternalContacts({}, "b");
	EXPECT_EQ(published_, 2) << "an unchanged list is published too";

	// From another thread the operation waits for the main queue.
	std::thread([&] { store_->upsertInternalContact(internal("t", "From thread"), "ui-save"); }).join();
	// The thread has been joined, so the call has returned, and the list is still empty: the work
	// was posted and not done on the calling thread.
	EXPECT_TRUE(names().empty());
	main_->drain();
	EXPECT_THAT(names(), ElementsAre("From thread"));
}

} // namespace
} // namespace rovuzo
