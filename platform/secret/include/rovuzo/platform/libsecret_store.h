// Secret storage on the Secret Service (gnome-keyring, KWallet, ...) through libsecret.
#pragma once

#include <rovuzo/core/config/line_password_store.h>

namespace rovuzo::platform {

// Items live in the default collection under the schema
// "org.rovuzo.Rovuzo.Secret" with the attributes "service" and "account".
// Calls are synchronous D-Bus round trips; the user is never prompted
// (an item that needs unlocking fails instead).
class LibsecretSecretStore final : public SecretStore {
public:
	SecretLookup lookup(const std::string &service, const std::string &account) override;
	SecretStoreStatus store(const std::string &service, const std::string &account, const std::string &label,
		const std::string &secret) override;
	SecretStoreStatus remove(const std::string &service, const std::string &account) override;
};

} // namespace rovuzo::platform
