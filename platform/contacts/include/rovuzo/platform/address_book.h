// The address book the contacts store reads: a folder of vCard files, one
// contact per .vcf file (default $XDG_DATA_HOME/contacts).
//
// Access follows the folder: readable is authorised, present but unreadable
// is denied, missing is not determined; asking for access creates the folder
// (0700). Restricted and limited access never occur here.
#pragma once

#include <rovuzo/platform/vcard.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo {

class AddressBook {
public:
	// Authorisation status numbers.
	static constexpr int notDetermined = 0;
	static constexpr int restricted = 1;
	static constexpr int denied = 2;
	static constexpr int authorized = 3;

	struct Entry {
		// The card's UID, else the file stem; one already given to an
		// earlier entry gets "-2", "-3", ...
		std::string identifier;
		VCardContact card;
		bool operator==(const Entry &) const = default;
	};
	// The entries, or the reason the fetch failed.
	using FetchResult = std::variant<std::vector<Entry>, std::string>;
	using AccessCompletion = std::function<void(bool granted, std::optional<std::string> error)>;

	virtual ~AddressBook() = default;
	// Any thread.
	virtual int authorizationStatus() const = 0;
	// The completion may run on any thread.
	virtual void requestAccess(AccessCompletion completion) = 0;
	// Starts watching (once); `onChange` runs on the watcher's own thread
	// after every change.
	virtual void observeChanges(std::function<void()> onChange) = 0;
	virtual FetchResult fetchAll() const = 0;
	// Where the contacts are, for the user to open.
	virtual std::filesystem::path location() const = 0;
};

class VCardFolderAddressBook final : public AddressBook {
public:
	// $XDG_DATA_HOME/contacts, else ~/.local/share/contacts.
	static std::filesystem::path defaultFolder();

	explicit VCardFolderAddressBook(std::filesystem::path folder);
	~VCardFolderAddressBook() override;
	VCardFolderAddressBook(const VCardFolderAddressBook &) = delete;
	VCardFolderAddressBook &operator=(const VCardFolderAddressBook &) = delete;

	int authorizationStatus() const override;
	// Creates the folder (0700) when it is missing; runs the completion at once.
	void requestAccess(AccessCompletion completion) override;
	// Watches the folder and its parent (so a folder made later is picked up).
	void observeChanges(std::function<void()> onChange) override;
	// Reads every regular *.vcf file (sorted by name); an unreadable file is
	// skipped, an unreadable folder fails the fetch.
	FetchResult fetchAll() const override;
	std::filesystem::path location() const override { return folder_; }

private:
	class Watcher;
	std::filesystem::path folder_;
	std::unique_ptr<Watcher> watcher_;
};

} // namespace rovuzo
