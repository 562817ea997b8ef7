// The application's one source of contacts: the internal contacts kept in
// contacts.json, followed by the address book's contacts (a folder of vCard
// files), merged into one list with a lookup index that names calls. It also
// holds the presence state reported for each contact.
//
// The published properties, the lists and the index belong to the main
// thread; operations called elsewhere hop there. The address book is fetched
// on the rebuild queue 0.5 s after the last request; the requests themselves
// are scheduled on the main queue, which alone owns the pending fetch.
#pragma once

#include <rovuzo/app/model/app_services.h>
#include <rovuzo/core/journal/contact_index.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>
#include <rovuzo/platform/address_book.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovuzo {

enum class MacOSContactsAccessState { notDetermined, restricted, denied, authorized };
inline constexpr EnumCase<MacOSContactsAccessState> kMacOSContactsAccessStateCases[] = {
	{MacOSContactsAccessState::notDetermined, "notDetermined"},
	{MacOSContactsAccessState::restricted, "restricted"},
	{MacOSContactsAccessState::denied, "denied"},
	{MacOSContactsAccessState::authorized, "authorized"},
};
inline constexpr EnumTable<MacOSContactsAccessState> kMacOSContactsAccessStates{kMacOSContactsAccessStateCases};
std::string_view rawValue(MacOSContactsAccessState state);

// The address book's status number as an access state (4 and above read as
// not determined), and its name in the access-request log lines.
MacOSContactsAccessState macOSContactsAccessState(int status);
std::string_view addressBookStatusLogName(int status);

// The contacts file: what a load found.
struct InternalContactsLoad {
	enum class Outcome { loaded, missing, unreadable, decodeFailed };
	Outcome outcome = Outcome::missing;
	std::vector<ContactRecord> contacts;
	std::string error; // unreadable, decodeFailed: why
};
// Reads contacts.json: "version" (any integer) and "contacts" are required.
InternalContactsLoad loadInternalContactsFile(const std::filesystem::path &path);
// The file's text: version 1, the records with source internal, sorted keys.
std::string encodeInternalContactsFile(const std::vector<ContactRecord> &contacts);

class ContactsStore final : public ContactsDirectory, public std::enable_shared_from_this<ContactsStore> {
public:
	static constexpr std::chrono::milliseconds rebuildDelay{500};
	static constexpr std::string_view rebuildQueueName = "rovuzo.contacts.macos.rebuild";

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<AddressBook> addressBook;
		std::function<std::filesystem::path()> contactsURL;
		std::function<void(std::string_view)> log;
		std::shared_ptr<Clock> clock = nullptr; // none: the system clock
		// None: a queue of the store's own.
		std::shared_ptr<SerialQueue> rebuildQueue = nullptr;
	};

	// Only fills the fields: reads no file and asks nothing of the address book.
	static std::shared_ptr<ContactsStore> create(Dependencies deps);
	~ContactsStore() override;
	ContactsStore(const ContactsStore &) = delete;
	ContactsStore &operator=(const ContactsStore &) = delete;

	// The merged list: internal contacts, then address-book contacts.
	Published<std::vector<ContactRecord>> contacts;
	Published<MacOSContactsAccessState> macOSAccessState{MacOSContactsAccessState::notDetermined};
	Published<std::map<std::string, ContactPresenceState>> presenceStateByContactId;
	// The error of the last failed save; cleared by the next good one.
	Published<std::optional<std::string>> lastSaveError;
	// Why contacts.json could not be loaded and where the file is kept; set
	// once per bad file, for the Contacts window to show and then dismiss.
	Published<std::optional<std::string>> fileProblem;
	void dismissFileProblem() { fileProblem.set(std::nullopt); }

	const std::vector<ContactRecord> &internalContacts() const { return internalContacts_; }
	const std::vector<ContactRecord> &macOSContacts() const { return macOSContacts_; }
	const ContactIndex &index() const { return index_; }
	AddressBook &addressBook() const { return *deps_.addressBook; }

	// ContactsDirectory.
	void bootstrap(const std::string &reason) override;
	void reload(const std::string &reason) override;
	Subject<void> &contactsChanged() override { return contactsChanged_; }
	std::vector<ContactRecord> contactList() const override { return contacts.get(); }
	std::optional<ContactRecord> resolve(
		const std::string &remoteURI, const std::optional<std::string> &callerNumber) override;
	void updatePresence(
		const std::string &contactId, ContactPresenceState state, const std::string &reason) override;
	void clearPresenceStates(const std::string &reason) override;

	void refreshMacOSAccessState();
	void requestMacOSAccess(const std::string &reason);
	// Returns the new contact's id; on the main thread it is listed already.
	std::string newInternalContact(const std::string &reason);
	void upsertInternalContact(ContactRecord record, const std::string &reason);
	void deleteInternalContact(const std::string &id, const std::string &reason);
	void setInternalContacts(std::vector<ContactRecord> records, const std::string &reason);
	void publishMacOSContacts(std::vector<ContactRecord> records, const std::string &reason);
	void rebuildMergedContacts(const std::string &reason);
	// True when the file was written (else lastSaveError says why).
	bool saveInternalContacts(const std::string &reason);

	void startMacOSChangeMonitoring();
	void scheduleMacOSRebuild(const std::string &reason);
	// On the rebuild queue.
	void rebuildMacOSContacts(const std::string &reason);
	static ContactRecord makeMacOSContactRecord(const AddressBook::Entry &entry);
	static std::string macOSDisplayName(const VCardContact &card);

	// Fetches run so far (for tests and the status line).
	int fetchCount() const { return fetchCount_.load(); }

private:
	explicit ContactsStore(Dependencies deps);
	void log(std::string_view line) const;
	bool onMain() const { return deps_.main->isCurrent(); }
	// Queues fn on the main queue with the store held weakly.
	void hop(std::function<void(ContactsStore &)> fn);
	void loadInternalFile();
	// Moves a contacts.json that did not load aside before it is overwritten.
	bool keepUndecodableFile(const std::filesystem::path &path);
	void noteBadFile(const std::filesystem::path &path, const InternalContactsLoad &load);

	Dependencies deps_;
	std::vector<ContactRecord> internalContacts_;
	std::vector<ContactRecord> macOSContacts_;
	ContactIndex index_;
	Subject<void> contactsChanged_;
	bool monitoring_ = false;
	Cancellable pendingRebuild_;
	bool undecodableFileOnDisk_ = false;
	// Where the file that did not load goes, chosen when it was first found.
	std::optional<std::filesystem::path> keptAsidePath_;
	std::optional<std::string> reportedProblem_;
	std::atomic<int> fetchCount_{0};
};

} // namespace rovuzo
