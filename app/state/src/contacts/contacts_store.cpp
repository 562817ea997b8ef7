/*
 * Keeps two contact lists, internal ones from a JSON file and those of the macOS address book, and
 * merges them for caller lookup. The lists change on the main queue; a call from elsewhere posts
 * itself there. Each change goes through rebuildMergedContacts, which renews the index and the
 * published list. Internal edits are then saved, while address book contacts are fetched on the
 * rebuild queue after a delay and posted back. A contacts file that cannot be read is moved aside
 * before a save takes its place.
 */
#include <rovuzo/app/contacts/contacts_store.h>

#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>

namespace rovuzo {

namespace fs = std::filesystem;

std::string_view rawValue(MacOSContactsAccessState state)
{
	return kMacOSContactsAccessStates.raw(state);
}

// A status outside the known ones counts as not determined here, while addressBookStatusLogName
// logs it as "unknown".
MacOSContactsAccessState macOSContactsAccessState(int status)
{
	switch (status) {
	case AddressBook::restricted:
		return MacOSContactsAccessState::restricted;
	case AddressBook::denied:
		return MacOSContactsAccessState::denied;
	case AddressBook::authorized:
		return MacOSContactsAccessState::authorized;
	default:
		return MacOSContactsAccessState::notDetermined;
	}
}

std::string_view addressBookStatusLogName(int status)
{
	switch (status) {
	case AddressBook::notDetermined:
		return "not_determined";
	case AddressBook::restricted:
		return "restricted";
	case AddressBook::denied:
		return "denied";
	case AddressBook::authorized:
		return "authorized";
	default:
		return "unknown";
	}
}

// Failures come back as an outcome with its error text and no contacts, so the caller can tell a
// file that cannot be opened from one that cannot be decoded.
InternalContactsLoad loadInternalContactsFile(const fs::path &path)
{
	InternalContactsLoad load;
	std::optional<std::string> bytes;
	try {
		bytes = private_files::readPrivately(path);
	} catch (const std::exception &e) {
		// There, but not to be read: a link, a folder, no permission.
		load.outcome = InternalContactsLoad::Outcome::unreadable;
		load.error = e.what();
		return load;
	}
	// No bytes means there is no file, which is not an error.
	if (!bytes)
		return load;
	try {
		const Json document = json::parse(*bytes);
		if (!document.is_object())
			throw JsonDecodeError("the file is not a JSON object");
		const Json *version = json::find(document, "version");
		if (!version || !(version->is_number_integer() || version->is_number_unsigned()))
			throw JsonDecodeError("\"version\" is missing or not an integer");
		// Assigned once the whole array has been decoded, so an exception from one contact rejects
		// them all and no partial list comes out.
		load.contacts = json::requireArray(document, "contacts",
			[](const Json &element, std::string_view) { return ContactRecord::fromJson(element); });
		load.outcome = InternalContactsLoad::Outcome::loaded;
	} catch (const std::exception &e) {
		load.outcome = InternalContactsLoad::Outcome::decodeFailed;
		load.contacts.clear();
		load.error = e.what();
	}
	return load;
}

std::string encodeInternalContactsFile(const std::vector<ContactRecord> &contacts)
{
	Json list = Json::array();
	// Taken by value, so setting the source does not touch the caller's records.
	for (ContactRecord record : contacts) {
		record.source = ContactSourceKind::internalContacts;
		list.push_back(record.toJson());
	}
	Json document = Json::object();
	document["version"] = 1;
	document["contacts"] = std::move(list);
	return json::dumpPretty(document);
}

// The store must be owned by a shared_ptr: hop and the delayed tasks use weak_from_this, which
// would be empty otherwise, and their work would be dropped silently.
std::shared_ptr<ContactsStore> ContactsStore::create(Dependencies deps)
{
	return std::shared_ptr<ContactsStore>(new ContactsStore(std::move(deps)));
}

ContactsStore::ContactsStore(Dependencies deps) : deps_(std::move(deps))
{
	// The system clock is not owned here, hence the deleter that does nothing.
	if (!deps_.clock)
		deps_.clock = std::shared_ptr<Clock>(&Clock::system(), [](Clock *) {});
	if (!deps_.rebuildQueue)
		deps_.rebuildQueue = std::make_shared<DispatchQueue>(std::string(rebuildQueueName));
}

ContactsStore::~ContactsStore()
{
	// A rebuild that is already running holds its own shared pointer, so the store is not
	// destroyed under it.
	pendingRebuild_.cancel();
}

void ContactsStore::log(std::string_view line) const
{
	if (deps_.log)
		deps_.log(line);
}

// Runs fn on the main queue if the store still exists by then. Callers mostly repeat their own
// call inside fn, where the onMain check passes.
void ContactsStore::hop(std::function<void(ContactsStore &)> fn)
{
	std::weak_ptr<ContactsStore> weak = weak_from_this();
	deps_.main->post([weak, fn = std::move(fn)] {
		if (auto self = weak.lock())
			fn(*self);
	});
}

void ContactsStore::rebuildMergedContacts(const std::string &reason)
{
	// Internal contacts go before address book ones in both the merged list and the index.
	std::vector<ContactRecord> merged = internalContacts_;
	merged.insert(merged.end(), macOSContacts_.begin(), macOSContacts_.end());
	// The index is replaced before contacts.set and the signal, so an observer that calls resolve
	// already searches the new list.
	index_ = ContactIndex(merged);
	const std::size_t total = merged.size();
	contacts.set(std::move(merged));
	contactsChanged_.send();
	log("Contacts index rebuilt internal=" + std::to_string(internalContacts_.size()) + " macos=" +
		std::to_string(macOSContacts_.size()) + " total=" + std::to_string(total) + " (" + reason + ")");
}

// Replaces the list in memory and leaves the file alone, so a failed load does not write its empty
// list to disk.
void ContactsStore::setInternalContacts(std::vector<ContactRecord> records, const std::string &reason)
{
	if (!onMain())
		return hop([records = std::move(records), reason](
				   ContactsStore &s) mutable { s.setInternalContacts(std::move(records), reason); });
	for (ContactRecord &record : records)
		record.source = ContactSourceKind::internalContacts;
	internalContacts_ = std::move(records);
	rebuildMergedContacts(reason);
	log("Internal contacts updated count=" + std::to_string(internalContacts_.size()) + " (" + reason + ")");
}

void ContactsStore::publishMacOSContacts(std::vector<ContactRecord> records, const std::string &reason)
{
	if (!onMain())
		return hop([records = std::move(records), reason](
				   ContactsStore &s) mutable { s.publishMacOSContacts(std::move(records), reason); });
	for (ContactRecord &record : records) {
		record.source = ContactSourceKind::macOS;
		record.presence.reset();
	}
	macOSContacts_ = std::move(records);
	rebuildMergedContacts(reason);
	log("macOS contacts updated count=" + std::to_string(macOSContacts_.size()) + " (" + reason + ")");
}

// Whatever the outcome, the internal list is replaced. After an unreadable or undecodable file it
// is empty in memory, and noteBadFile sets the flag that makes the next save move the file aside
// first.
void ContactsStore::loadInternalFile()
{
	const fs::path path = deps_.contactsURL();
	InternalContactsLoad load = loadInternalContactsFile(path);
	switch (load.outcome) {
	case InternalContactsLoad::Outcome::missing:
		undecodableFileOnDisk_ = false;
		setInternalContacts({}, "missing");
		break;
	case InternalContactsLoad::Outcome::unreadable:
		log("Internal contacts file unreadable; using empty list error=" + load.error);
		noteBadFile(path, load);
		setInternalContacts({}, "unreadable");
		break;
	case InternalContactsLoad::Outcome::decodeFailed:
		log("Internal contacts decode failed; using empty list error=" + load.error);
		noteBadFile(path, load);
		setInternalContacts({}, "decode-failed");
		break;
	case InternalContactsLoad::Outcome::loaded:
		undecodableFileOnDisk_ = false;
		setInternalContacts(std::move(load.contacts), "reload");
		break;
	}
	// The file was loaded or is gone. Forgetting the chosen name and the last message gives a
	// later bad file a new name and a new report.
	if (!undecodableFileOnDisk_) {
		keptAsidePath_.reset();
		reportedProblem_.reset();
	}
}

void ContactsStore::noteBadFile(const fs::path &path, const InternalContactsLoad &load)
{
	undecodableFileOnDisk_ = true;
	// The name is chosen once and kept over repeated reloads, so the message below stays the same
	// and is not published again each time.
	if (!keptAsidePath_) {
		const std::time_t t = std::chrono::system_clock::to_time_t(deps_.clock->wallNow());
		std::tm utc{};
		::gmtime_r(&t, &utc);
		char stamp[32];
		std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
		const std::string base = path.filename().string() + ".corrupt-" + stamp;
		fs::path aside = path.parent_path() / base;
		std::error_code ec;
		// If the stamped name is taken, "-2", "-3" and so on are tried. symlink_status makes a
		// dangling link count as taken too.
		for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n)
			aside = path.parent_path() / (base + "-" + std::to_string(n));
		keptAsidePath_ = aside;
	}
	const std::string text = "The internal contacts could not be read from " + path.string() + ": " + load.error +
				 ". The file is kept: before any change is saved, it is moved to " +
				 keptAsidePath_->string() + ".";
	if (reportedProblem_ == text)
		return;
	reportedProblem_ = text;
	fileProblem.set(text);
}

void ContactsStore::reload(const std::string &reason)
{
	if (!onMain())
		return hop([reason](ContactsStore &s) { s.reload(reason); });
	// Internal contacts are replaced at once. Address book ones stay as they are until the delayed
	// fetch ends, or are emptied straight away without permission.
	loadInternalFile();
	refreshMacOSAccessState();
	if (macOSAccessState.get() == MacOSContactsAccessState::authorized)
		scheduleMacOSRebuild(reason);
	else
		publishMacOSContacts({}, "macos-unauthorized");
}

void ContactsStore::bootstrap(const std::string &reason)
{
	if (!onMain())
		return hop([reason](ContactsStore &s) { s.bootstrap(reason); });
	// Monitoring starts first, so a change during loading still schedules a fetch.
	startMacOSChangeMonitoring();
	loadInternalFile();
	refreshMacOSAccessState();
	if (macOSAccessState.get() == MacOSContactsAccessState::authorized)
		scheduleMacOSRebuild("bootstrap:" + reason);
	else
		publishMacOSContacts({}, "bootstrap-macos-unauthorized");
}

// The id is made here so that it can be returned at once. Off the main queue the contact itself is
// added later, by the posted call.
std::string ContactsStore::newInternalContact(const std::string &reason)
{
	ContactRecord record;
	record.id = Uuid::random().lowerString();
	record.source = ContactSourceKind::internalContacts;
	record.displayName = "New contact";
	const std::string id = record.id;
	upsertInternalContact(std::move(record), reason);
	return id;
}

void ContactsStore::upsertInternalContact(ContactRecord record, const std::string &reason)
{
	if (!onMain())
		return hop([record = std::move(record), reason](
				   ContactsStore &s) mutable { s.upsertInternalContact(std::move(record), reason); });
	record.source = ContactSourceKind::internalContacts;
	const auto it = std::find_if(internalContacts_.begin(), internalContacts_.end(),
		[&](const ContactRecord &r) { return r.id == record.id; });
	// An existing contact keeps its place in the list. The change stays in memory even if the save
	// below fails.
	if (it != internalContacts_.end())
		*it = std::move(record);
	else
		internalContacts_.push_back(std::move(record));
	rebuildMergedContacts("internal-upsert:" + reason);
	saveInternalContacts(reason);
}

void ContactsStore::deleteInternalContact(const std::string &id, const std::string &reason)
{
	if (!onMain())
		return hop([id, reason](ContactsStore &s) { s.deleteInternalContact(id, reason); });
	// An unknown id removes nothing, yet the rebuild and the save still run.
	std::erase_if(internalContacts_, [&](const ContactRecord &r) { return r.id == id; });
	rebuildMergedContacts("internal-delete:" + reason);
	saveInternalContacts(reason);
}

// Clears the way for a save: true lets the write go ahead, false means the unreadable file could
// not be moved and must not be replaced.
bool ContactsStore::keepUndecodableFile(const fs::path &path)
{
	if (!undecodableFileOnDisk_ || !keptAsidePath_)
		return true;
	const fs::path aside = *keptAsidePath_;
	std::error_code ec;
	if (!fs::exists(fs::symlink_status(path, ec))) {
		undecodableFileOnDisk_ = false;
		return true;
	}
	// Never over an earlier copy.
	if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
		ec = std::error_code(errno, std::generic_category());
	// RENAME_NOREPLACE fails with EEXIST if the name has been taken since it was chosen. Any
	// failure refuses the save and leaves the file where it is.
	if (ec) {
		const std::string error = "cannot keep the unreadable file: " + ec.message();
		log("Internal contacts save failed error=" + error + " path=" + path.string());
		lastSaveError.set(error);
		return false;
	}
	undecodableFileOnDisk_ = false;
	keptAsidePath_.reset();
	reportedProblem_.reset();
	log("Internal contacts file could not be read; kept as " + aside.string());
	return true;
}

// Off the main queue false just means not saved yet; the outcome of the posted save shows in
// lastSaveError, which a success resets.
bool ContactsStore::saveInternalContacts(const std::string &reason)
{
	if (!onMain()) {
		hop([reason](ContactsStore &s) { s.saveInternalContacts(reason); });
		return false;
	}
	const fs::path path = deps_.contactsURL();
	try {
		private_files::prepareDirectory(path.parent_path());
		// Must come before the write, which would put the current list in place of the unreadable
		// file.
		if (!keepUndecodableFile(path))
			return false;
		private_files::writePrivately(encodeInternalContactsFile(internalContacts_), path, true);
	} catch (const std::exception &e) {
		log("Internal contacts save failed error=" + std::string(e.what()) + " path=" + path.string());
		lastSaveError.set(std::string(e.what()));
		return false;
	}
	lastSaveError.set(std::nullopt);
	log("Internal contacts saved count=" + std::to_string(internalContacts_.size()) + " (" + reason +
		") path=" + path.string());
	return true;
}

void ContactsStore::clearPresenceStates(const std::string &reason)
{
	if (!onMain())
		return hop([reason](ContactsStore &s) { s.clearPresenceStates(reason); });
	// An empty map is not published again, sparing observers a needless update.
	if (presenceStateByContactId.get().empty())
		return;
	presenceStateByContactId.set({});
	log("Presence states cleared (" + reason + ")");
}

void ContactsStore::updatePresence(const std::string &contactId, ContactPresenceState state, const std::string &reason)
{
	if (!onMain())
		return hop(
			[contactId, state, reason](ContactsStore &s) { s.updatePresence(contactId, state, reason); });
	auto map = presenceStateByContactId.get();
	if (auto it = map.find(contactId); it != map.end() && it->second == state)
		return;
	map[contactId] = state;
	presenceStateByContactId.set(std::move(map));
	log("Presence updated contactId=" + contactId + " state=" + std::string(rawValue(state)) + " (" + reason + ")");
}

// Does not hop, since it has to return a result: call it on the main queue, where
// rebuildMergedContacts replaces index_.
std::optional<ContactRecord> ContactsStore::resolve(
	const std::string &remoteURI, const std::optional<std::string> &callerNumber)
{
	std::optional<std::string_view> number;
	if (callerNumber)
		number = *callerNumber;
	return index_.resolve(std::string_view(remoteURI), number);
}

void ContactsStore::refreshMacOSAccessState()
{
	// The status is read on the calling thread and just its publication hops. Off the main queue
	// macOSAccessState may therefore lag, which is why rebuildMacOSContacts decides by a status it
	// reads itself.
	const MacOSContactsAccessState state = macOSContactsAccessState(deps_.addressBook->authorizationStatus());
	if (!onMain())
		return hop([state](ContactsStore &s) { s.macOSAccessState.set(state); });
	macOSAccessState.set(state);
}

void ContactsStore::requestMacOSAccess(const std::string &reason)
{
	const int before = deps_.addressBook->authorizationStatus();
	log("macOS Contacts access requested (" + reason +
		") status_before=" + std::string(addressBookStatusLogName(before)));
	std::weak_ptr<ContactsStore> weak = weak_from_this();
	// Captured on its own so that the callback can post without locking the store, which happens
	// on the main queue.
	auto main = deps_.main;
	deps_.addressBook->requestAccess([weak, main](bool granted, std::optional<std::string> error) {
		main->post([weak, granted, error = std::move(error)] {
			auto self = weak.lock();
			if (!self)
				return;
			const int after = self->deps_.addressBook->authorizationStatus();
			std::string line = std::string("macOS Contacts access request completed granted=") +
					   (granted ? "true" : "false") +
					   " status_after=" + std::string(addressBookStatusLogName(after));
			if (error)
				line += " error=" + *error;
			self->log(line);
			self->refreshMacOSAccessState();
			// The answer in granted goes to the log; reload decides by the status it reads afresh.
			self->reload("permission-changed");
		});
	});
}

void ContactsStore::startMacOSChangeMonitoring()
{
	// A second bootstrap must not register a second observer.
	if (monitoring_)
		return;
	monitoring_ = true;
	std::weak_ptr<ContactsStore> weak = weak_from_this();
	// The observer may be called on any queue, as scheduleMacOSRebuild moves to the main one
	// itself.
	deps_.addressBook->observeChanges([weak] {
		if (auto self = weak.lock())
			self->scheduleMacOSRebuild("CNContactStoreDidChange");
	});
	log("macOS Contacts monitoring enabled");
}

void ContactsStore::scheduleMacOSRebuild(const std::string &reason)
{
	// The main queue alone owns the pending fetch.
	if (!onMain())
		return hop([reason](ContactsStore &s) { s.scheduleMacOSRebuild(reason); });
	const int status = deps_.addressBook->authorizationStatus();
	refreshMacOSAccessState();
	if (status != AddressBook::authorized)
		return;
	// Each request replaces the waiting one, so three changes that follow each other within
	// rebuildDelay lead to one fetch, logged with the last reason.
	pendingRebuild_.cancel();
	std::weak_ptr<ContactsStore> weak = weak_from_this();
	pendingRebuild_ = deps_.rebuildQueue->after(rebuildDelay, [weak, reason] {
		if (auto self = weak.lock())
			self->rebuildMacOSContacts(reason);
	});
}

// Runs on the rebuild queue, keeping the fetch off the main one. The status is read again because
// permission can be withdrawn during the delay.
void ContactsStore::rebuildMacOSContacts(const std::string &reason)
{
	const int status = deps_.addressBook->authorizationStatus();
	refreshMacOSAccessState();
	if (status != AddressBook::authorized) {
		publishMacOSContacts({}, "macos-unauthorized");
		return;
	}
	const MonoTime start = deps_.clock->monotonicNow();
	++fetchCount_;
	AddressBook::FetchResult result = deps_.addressBook->fetchAll();
	// The result holds either an error text or the entries. A failed fetch empties the address
	// book part, while internal contacts stay.
	if (auto *error = std::get_if<std::string>(&result)) {
		log("macOS Contacts fetch failed error=" + *error);
		publishMacOSContacts({}, "macos-fetch-failed");
		return;
	}
	std::vector<ContactRecord> records;
	for (const AddressBook::Entry &entry : std::get<std::vector<AddressBook::Entry>>(result))
		records.push_back(makeMacOSContactRecord(entry));
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->monotonicNow() - start);
	log("macOS Contacts rebuilt count=" + std::to_string(records.size()) + " in " + std::to_string(ms.count()) +
		"ms (" + reason + ")");
	hop([records = std::move(records), reason](
		    ContactsStore &s) mutable { s.publishMacOSContacts(std::move(records), "macos-" + reason); });
}

namespace {

// Returns a view into s, so the text must outlive the result.
std::string_view trimmedText(std::string_view s)
{
	const auto blank = [](char c) {
		return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
	};
	while (!s.empty() && blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && blank(s.back()))
		s.remove_suffix(1);
	return s;
}

// Case and surrounding blanks are ignored: " SIP:101" passes, "mailto:" does not.
bool isSipAddress(std::string_view url)
{
	std::string lower(trimmedText(url));
	std::transform(lower.begin(), lower.end(), lower.begin(),
		[](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return lower.starts_with("sip:") || lower.starts_with("sips:");
}

} // namespace

std::string ContactsStore::macOSDisplayName(const VCardContact &card)
{
	// Blank entries count as missing: a full name of spaces falls through to the nickname, the
	// organization, the first phone number and at last "Contact", so the name does not come out
	// empty.
	for (const std::string *candidate : {&card.fullName, &card.nickname, &card.organization})
		if (const auto t = trimmedText(*candidate); !t.empty())
			return std::string(t);
	if (!card.phoneNumbers.empty())
		if (const auto t = trimmedText(card.phoneNumbers.front()); !t.empty())
			return std::string(t);
	return "Contact";
}

ContactRecord ContactsStore::makeMacOSContactRecord(const AddressBook::Entry &entry)
{
	ContactRecord record;
	record.id = entry.identifier;
	record.source = ContactSourceKind::macOS;
	record.displayName = macOSDisplayName(entry.card);
	if (!entry.card.organization.empty())
		record.organization = entry.card.organization;
	record.phoneNumbers = entry.card.phoneNumbers;
	for (const std::string &url : entry.card.urls)
		if (isSipAddress(url))
			record.sipURIs.push_back(url);
	return record;
}

} // namespace rovuzo
