// Line passwords, kept in the platform's secret storage instead of config.ini.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// Outcome of one secret-storage operation. Error texts never hold a secret.
struct SecretStoreStatus {
	bool ok = true;
	std::string error;

	static SecretStoreStatus success() { return {}; }
	static SecretStoreStatus failure(std::string error) { return {false, std::move(error)}; }
};

struct SecretLookup {
	std::optional<std::string> secret; // the stored bytes; nullopt when there is no item
	std::string error;                 // set when the lookup itself failed
};

// Platform secret storage (the Secret Service on Linux): items keyed by a
// service name and an account name. Implemented outside core.
class SecretStore {
public:
	virtual ~SecretStore() = default;
	virtual SecretLookup lookup(const std::string &service, const std::string &account) = 0;
	// Creates the item, or replaces the secret of the existing one in place.
	virtual SecretStoreStatus store(const std::string &service, const std::string &account,
		const std::string &label, const std::string &secret) = 0;
	// Deletes the item; an item that does not exist counts as deleted.
	virtual SecretStoreStatus remove(const std::string &service, const std::string &account) = 0;
};

// A password store keyed by line id.
class LinePasswordStore {
public:
	virtual ~LinePasswordStore() = default;
	virtual std::optional<std::string> password(const std::string &line) = 0;
	// True when stored.
	virtual bool setPassword(const std::string &password, const std::string &line) = 0;
	// True when the line has no item afterwards.
	virtual bool removePassword(const std::string &line) = 0;
	// Why the last failed operation failed (empty when unknown).
	virtual std::string lastError() const { return {}; }
};

// Line passwords as secret-storage items: service "org.rovuzo.Rovuzo.line",
// the line id as account, label "Rovuzo line", the password as UTF-8.
class KeychainLinePasswordStore final : public LinePasswordStore {
public:
	static constexpr std::string_view service = "org.rovuzo.Rovuzo.line";
	static constexpr std::string_view label = "Rovuzo line";

	explicit KeychainLinePasswordStore(std::shared_ptr<SecretStore> secrets);

	// Lookup failures and data that is not valid UTF-8 read as no password;
	// lastError() then says why (it is empty after any other lookup).
	std::optional<std::string> password(const std::string &line) override;
	bool setPassword(const std::string &password, const std::string &line) override;
	bool removePassword(const std::string &line) override;
	std::string lastError() const override { return lastError_; }

private:
	std::shared_ptr<SecretStore> secrets_;
	std::string lastError_;
};

// Caches line passwords in front of a store and moves passwords still found in
// the configuration into it. A password the store refuses is kept in memory for
// this run only (never handed back for writing to a file) and the refusal is
// reported through the result and lastFailure(). Single-threaded.
class LinePasswordKeeper {
public:
	explicit LinePasswordKeeper(std::shared_ptr<LinePasswordStore> store);

	LinePasswordStore &store() const { return *store_; }

	// The password to use for a line: a non-empty configuration password (which
	// is handed to the store), else the stored one, else a password the store
	// refused earlier in this run, else "".
	std::string load(const std::string &line, const std::optional<std::string> &configPassword);

	// Stores the password (the empty text deletes the item of a line whose
	// password was loaded or kept before; any other line's item is left). True when
	// the cache already held it or the store accepted it; false when the store
	// refused it, or could not delete the item of a password it is known to
	// hold (a failed deletion for a line without one is not a refusal).
	bool keep(const std::string &password, const std::string &line);

	// Deletes the items of every cached line not in `linesToKeep` and forgets
	// them. Returns the lines whose item could not be deleted; they stay cached
	// so a later call tries again.
	std::vector<std::string> forget(const std::set<std::string> &linesToKeep);

	// What the store is known to hold for the line ("" for no item); none
	// when the line was neither loaded nor kept.
	std::optional<std::string> storedPassword(const std::string &line) const
	{
		auto it = stored_.find(line);
		return it == stored_.end() ? std::nullopt : std::optional(it->second);
	}

	// True while the line's current password lives only in memory.
	bool isUnsaved(const std::string &line) const { return unsaved_.contains(line); }

	// Description of the most recent refusal or failed deletion.
	const std::optional<std::string> &lastFailure() const { return lastFailure_; }

	// Why the line's stored password could not be read when it was loaded
	// (the store's error, never the secret); none when it was read, when
	// there was none to read, or once a password was kept for the line.
	std::optional<std::string> readError(const std::string &line) const
	{
		auto it = readErrors_.find(line);
		return it == readErrors_.end() ? std::nullopt : std::optional(it->second);
	}

private:
	void noteFailure(std::string_view what, const std::string &line);

	std::shared_ptr<LinePasswordStore> store_;
	std::map<std::string, std::string> stored_;  // what the store holds ("" for no item)
	std::map<std::string, std::string> unsaved_; // refused by the store, this run only
	std::map<std::string, std::string> readErrors_;
	std::optional<std::string> lastFailure_;
};

} // namespace rovuzo
