// A secret store whose calls run on a thread of their own and are waited for
// at most a short time, so a keyring that never answers cannot hold the
// program back.
#pragma once

#include <rovuzo/core/config/line_password_store.h>

#include <chrono>
#include <functional>
#include <memory>

namespace rovuzo::platform {

// Runs every call of `inner` on its own worker thread, one at a time, and
// waits at most `timeout` for each. A call that does not finish in time fails
// with "the keyring did not answer within <n> ms"; the store is then taken as
// unavailable and later calls fail at once, without reaching `inner`, until
// `retryAfter` has passed. A late answer is dropped.
class BoundedSecretStore final : public SecretStore {
public:
	explicit BoundedSecretStore(std::shared_ptr<SecretStore> inner,
		std::chrono::milliseconds timeout = std::chrono::seconds(2),
		std::chrono::milliseconds retryAfter = std::chrono::minutes(1));
	~BoundedSecretStore() override;
	BoundedSecretStore(const BoundedSecretStore &) = delete;
	BoundedSecretStore &operator=(const BoundedSecretStore &) = delete;

	SecretLookup lookup(const std::string &service, const std::string &account) override;
	SecretStoreStatus store(const std::string &service, const std::string &account, const std::string &label,
		const std::string &secret) override;
	SecretStoreStatus remove(const std::string &service, const std::string &account) override;

	// True while calls fail at once after a time-out.
	bool unavailable() const;

private:
	struct Worker;
	template <class Result>
	Result run(std::function<Result(SecretStore &)> call, Result failed);

	std::shared_ptr<Worker> worker_;
	std::chrono::milliseconds timeout_;
	std::chrono::milliseconds retryAfter_;
};

} // namespace rovuzo::platform
