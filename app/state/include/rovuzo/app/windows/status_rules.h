// What the main window's header, banners and journal button show, as plain
// functions of the application state's values.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/support/clock.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// A line's registration health: a symbol and a short text.
struct RegistrationPresentation {
	std::string symbol;
	std::string text;
	bool operator==(const RegistrationPresentation &) const = default;
};

struct RegistrationInputs {
	bool networkIsOnline = true;
	const std::map<std::string, SipRegistrationRouteState> *routes = nullptr;
	const std::map<std::string, RegistrationState> *registrations = nullptr;
	std::uint32_t registrationRefreshSeconds = 120;
	WallTime now{};
};

// How long after the last success a provisional answer still counts as
// registered: 60 s without refreshing, else twice the interval held to 60…3600 s.
double registrationFreshnessWindow(std::uint32_t registrationRefreshSeconds);
RegistrationPresentation registrationPresentation(const RegistrationInputs &in, const std::string &accountId);
// The colour of a registration symbol; none means the secondary text colour.
std::optional<Tone> registrationSymbolTone(const std::string &symbol);

// The journal button's badge text and accessibility value.
struct JournalButtonLook {
	std::optional<std::string> badge;
	std::string accessibilityValue;
	bool operator==(const JournalButtonLook &) const = default;
};
JournalButtonLook journalButtonLook(std::int64_t unseenMissedCount);

// The banners under the header, in the order they are shown.
struct MicrophoneBanner {
	Tone tone;
	std::string symbol;
	std::string title;
	std::string message;
	bool offersRequest; // "Request Access..." before "Open System Settings..."
	bool operator==(const MicrophoneBanner &) const = default;
};
std::optional<MicrophoneBanner> microphoneBanner(MicrophoneAccessState state);

// The header.
// "<version> (<commit>)", or the version alone; "0.0" without a version.
std::string versionText(const std::optional<std::string> &version, const std::optional<std::string> &commit);
ChipLook registrationChip(const std::string &registrationStatus, bool registrationOK);
ChipLook doNotDisturbChip(bool doNotDisturb);

struct AccountOption {
	std::string id;
	std::string name;
	std::string symbol;
	std::string statusText; // tooltip
	std::string accessibilityLabel;
	bool operator==(const AccountOption &) const = default;
};
struct AccountPickerLook {
	std::vector<AccountOption> options;
	bool enabled = true;
	std::string selectedName;
	RegistrationPresentation selectedStatus;
	std::string accessibilityValue;
	bool operator==(const AccountPickerLook &) const = default;
};
AccountPickerLook accountPicker(
	const std::vector<SipAccount> &accounts, const std::string &selectedAccountId, const RegistrationInputs &in);

struct ProfileOption {
	std::string id;
	std::string title;
	bool operator==(const ProfileOption &) const = default;
};
// "Auto" first, then the profiles in list order.
std::vector<ProfileOption> profilePickerOptions(const std::vector<std::pair<std::string, std::string>> &profiles);

} // namespace rovuzo
