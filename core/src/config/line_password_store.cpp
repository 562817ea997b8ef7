/*
 * Keeps the passwords of lines in a secret store, with a keeper in front that remembers what the
 * store holds. KeychainLinePasswordStore passes calls to a SecretStore and turns its errors into
 * lastError_. LinePasswordKeeper tracks three maps by line: stored_ for the known store content,
 * unsaved_ for values the store did not accept and readErrors_ for failed reads. load fills these,
 * keep changes a password and forget drops the lines no longer wanted.
 */
#include <rovuzo/core/config/line_password_store.h>

#include "support/utf8_text.h"

namespace rovuzo {

KeychainLinePasswordStore::KeychainLinePasswordStore(std::shared_ptr<SecretStore> secrets)
    : secrets_(std::move(secrets))
{
}

// nullopt has two meanings: with an empty lastError_ nothing is stored, otherwise the read failed.
// The clearing at the start keeps an older error from blurring this.
std::optional<std::string> KeychainLinePasswordStore::password(const std::string &line)
{
	lastError_.clear();
	SecretLookup found = secrets_->lookup(std::string(service), line);
	if (!found.error.empty()) {
		lastError_ = std::move(found.error);
		return std::nullopt;
	}
	if (!found.secret)
		return std::nullopt;
	if (!utf8::isValid(*found.secret)) {
		lastError_ = "stored password is not valid UTF-8";
		return std::nullopt;
	}
	return found.secret;
}

// Only a failure writes lastError_, so the result tells the outcome, not the text.
bool KeychainLinePasswordStore::setPassword(const std::string &password, const std::string &line)
{
	SecretStoreStatus status = secrets_->store(std::string(service), line, std::string(label), password);
	if (!status.ok)
		lastError_ = std::move(status.error);
	return status.ok;
}

bool KeychainLinePasswordStore::removePassword(const std::string &line)
{
	SecretStoreStatus status = secrets_->remove(std::string(service), line);
	if (!status.ok)
		lastError_ = std::move(status.error);
	return status.ok;
}

LinePasswordKeeper::LinePasswordKeeper(std::shared_ptr<LinePasswordStore> store) : store_(std::move(store)) {}

// A non-empty password from the configuration wins and is moved into the store; it is returned
// even if storing fails. Otherwise the store is asked.
std::string LinePasswordKeeper::load(const std::string &line, const std::optional<std::string> &configPassword)
{
	if (configPassword && !configPassword->empty()) {
		keep(*configPassword, line);
		return *configPassword;
	}
	std::optional<std::string> found = store_->password(line);
	if (!found && !store_->lastError().empty())
		readErrors_[line] = store_->lastError();
	else
		readErrors_.erase(line);
	std::string value = found.value_or(std::string());
	// Written even when nothing was found, which marks the line as looked up; keep treats lines
	// without an entry differently.
	stored_[line] = value;
	// A value the store refused earlier is newer than what the store returned.
	if (auto it = unsaved_.find(line); it != unsaved_.end())
		return it->second;
	return value;
}

// True means there is nothing left to save. On false, unsaved_ holds the value, so a later load
// still returns it.
bool LinePasswordKeeper::keep(const std::string &password, const std::string &line)
{
	const auto cached = stored_.find(line);
	// Same value as in the store: no store call is needed, and a pending change is obsolete.
	if (cached != stored_.end() && cached->second == password) {
		unsaved_.erase(line);
		return true;
	}
	if (password.empty()) {
		// A line whose stored password was never read has nothing to clear:
		// its item may belong to a line of a file that could not be read.
		if (cached == stored_.end()) {
			unsaved_.erase(line);
			return true;
		}
		// Only a password the store is known to hold is lost to a failed
		// deletion; for any other line there is nothing to report.
		const bool heldOne = !cached->second.empty();
		if (!store_->removePassword(line) && heldOne) {
			unsaved_[line] = password;
			noteFailure("delete the password", line);
			return false;
		}
	} else if (!store_->setPassword(password, line)) {
		unsaved_[line] = password;
		noteFailure("store the password", line);
		return false;
	}
	// Reached only when no failure was reported, so a refused password does not enter stored_.
	stored_[line] = password;
	unsaved_.erase(line);
	if (!password.empty())
		readErrors_.erase(line);
	return true;
}

// Deletes the passwords of known lines outside linesToKeep and returns those that failed. A failed
// line stays in stored_, so the next call tries it again.
std::vector<std::string> LinePasswordKeeper::forget(const std::set<std::string> &linesToKeep)
{
	std::vector<std::string> failed;
	// The names are copied first because the loop below erases from stored_.
	std::vector<std::string> lines;
	for (const auto &[line, password] : stored_)
		lines.push_back(line);
	for (const auto &line : lines) {
		if (linesToKeep.contains(line))
			continue;
		if (store_->removePassword(line)) {
			stored_.erase(line);
		} else {
			noteFailure("delete the password", line);
			failed.push_back(line);
		}
	}
	std::erase_if(unsaved_, [&](const auto &entry) { return !linesToKeep.contains(entry.first); });
	return failed;
}

// Call it right after the failed store call, as it reads the store's lastError. The text reads
// like: Could not store the password of line "x": reason.
void LinePasswordKeeper::noteFailure(std::string_view what, const std::string &line)
{
	std::string text = "Could not ";
	text += what;
	text += " of line \"";
	text += line;
	text += "\"";
	std::string reason = store_->lastError();
	if (!reason.empty()) {
		text += ": ";
		text += reason;
	}
	lastFailure_ = std::move(text);
}

} // namespace rovuzo
