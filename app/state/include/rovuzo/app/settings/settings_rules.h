// What the settings window shows and how its fields write: pane titles and
// symbols, each line's registration presentation, the Accounts editor's
// address line and enabled states, and the write rules of the Network and
// Calls panes. Plain functions, so the rules are checked without a window.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/core/support/clock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// ---- the frame

// Every pane in sidebar order.
std::vector<SettingsPane> allSettingsPanes();
std::string_view settingsPaneTitle(SettingsPane pane);
// The symbol of the pane's sidebar row (a name of the icon table).
std::string_view settingsPaneSystemImage(SettingsPane pane);
// Whether a separator goes under row `index` of a table of `count` rows:
// every row but the last.
bool rowHasSeparator(std::size_t index, std::size_t count);

// ---- the Accounts pane

// The names of the fields a line still needs before it can register, in
// order: "domain", "username", "custom proxy" (blank counts as empty).
std::vector<std::string> missingRequiredFields(const SipAccount &account);
// The fields whose port is out of range, by their labels: "Domain", and
// "Proxy (custom)" when the proxy mode is custom.
std::vector<std::string> fieldsWithBadPort(const SipAccount &account);
// The line as Save & Register stores it: the domain, the user name and the
// custom proxy without the blanks and line breaks a paste leaves at either
// end; what is inside them, and every other field, stays as typed.
SipAccount accountTrimmedForSaving(SipAccount account);
// Every line as the engine is given it: trimmed as Save & Register stores it,
// whether or not the pane's fields were saved.
std::vector<SipAccount> linesTrimmedForEngine(std::vector<SipAccount> lines);
// A domain and a user name given, but a port out of range: all that keeps the
// line (once enabled) from registering.
bool onlyPortIsWrong(const SipAccount &account);
// "", "a", "a and b", "a, b, and c".
std::string joinedFieldNames(const std::vector<std::string> &names);
// How long a provisional report still counts as registered after the last
// success: 60 s with automatic expiry, else twice the expiry held to 60…3600 s.
std::chrono::seconds registrationGracePeriod(std::uint32_t registrationRefreshSeconds);

struct AccountRegistrationPresentation {
	std::string chipText;
	Tone tone = Tone::neutral;
	std::string detail;
	std::optional<std::string> listCaption;
	std::string accessibilityValue;
	std::optional<std::string> lastOKLabel;
	std::optional<std::string> lastUpdateLabel;
	bool operator==(const AccountRegistrationPresentation &) const = default;
};

// The reason of the registration state a line gets when the engine refused
// its changed settings three times; the line keeps its earlier ones.
inline constexpr std::string_view kAccountUpdateFailedReason = "Account update failed";

struct RegistrationPresentationInputs {
	const RegistrationState *registration = nullptr;  // the line's last report, if any
	const SipRegistrationRouteState *route = nullptr; // the line's route snapshot, if any
	bool online = true;
	std::uint32_t registrationRefreshSeconds = 0;
	WallTime now{};
	// The time of day of a date as the window shows it.
	std::function<std::string(WallTime)> timeLabel;
};
// The chip, sentence, caption, accessibility value and time rows of a line,
// from the first rule that holds (disabled, needs setup, a port out of range, offline, changed
// settings the engine refused, the route snapshot, then the last report).
AccountRegistrationPresentation accountRegistrationPresentation(
	const SipAccount &account, const RegistrationPresentationInputs &in);

// "sip:user@domain", "Username: user", "Domain: domain", or none.
std::optional<std::string> identityPreview(const SipAccount &account);
// The display name stored for what the field holds: trimmed, none when blank.
std::optional<std::string> outgoingDisplayNameFromField(std::string_view typed);
// The "Proxy (custom)" field takes input only in custom mode.
bool proxyHostFieldEnabled(SipProxyMode mode);
// The last line cannot be removed.
bool canRemoveAccount(std::size_t accountCount);
// The note under a password the keyring refused, or none while the keyring
// holds it.
std::optional<std::string> passwordStorageNote(bool keptOutsideKeyring);
// Whether the pinned-certificate field is empty (after trimming) or holds a
// SHA-256 fingerprint the engine takes: 64 hexadecimal digits, optionally
// in pairs separated by colons.
bool isCertificateFingerprintAcceptable(std::string_view typed);
// What the pinned-certificate field stores of what was typed or pasted:
// the text without any whitespace, so a fingerprint copied over two lines
// (or with blanks between its pairs) keeps its digits together.
std::string pinnedFingerprintFromField(std::string_view typed);
// A fingerprint set on lines of `pairsPerLine` pairs to fit the pane: the
// colon form breaks after every such run of pairs (each line but the last
// keeping its final colon), 64 bare digits after every 2 × `pairsPerLine`
// digits; any other text, or 0 pairs per line, gives the text as it is.
std::string fingerprintOnLines(std::string_view fingerprint, std::size_t pairsPerLine);

// What the pane says under the pinned-certificate field about the
// certificate a TLS server presented on the line's last failed attempt.
struct PresentedCertificateNote {
	std::string text;
	std::string fingerprint; // as the engine reported it
	bool offerToPin = false; // whether the "Use this fingerprint" button shows
	bool operator==(const PresentedCertificateNote &) const = default;
};
// None unless the line uses TLS and its last report carries a presented
// fingerprint. When that fingerprint is the one already pinned, the note
// says the pinned certificate itself was refused and offers nothing.
std::optional<PresentedCertificateNote> presentedCertificateNote(
	const SipAccount &account, const RegistrationState *registration);

// ---- the Network pane (each takes any integer the field delivers)

// 0 or less: 0 (automatic); 1…59: 60; at most 3600.
void writeRegistrationExpiry(SipStackSettings &s, std::int64_t value);
// Held to 0…65535; a port other than 0 turns the standard ports off.
void writeSipListenPort(SipStackSettings &s, std::int64_t value);
// 0 or less: 0 (and the range 0); 1…1023: 1024; else even, at most 65534.
void writeRtpStartPort(SipStackSettings &s, std::int64_t value);
// 0 while the start is 0; else held to 0…65535 − start.
void writeRtpPortRange(SipStackSettings &s, std::int64_t value);
// Whether profileError holds a failed save of config.ini (the state clears
// it once a save goes through).
bool isConfigurationSaveFailure(std::string_view error);
// The Settings window's line after a save of config.ini failed: in which
// pane, why (`reason`, as the state gives it) and what stays unsaved.
std::string settingsSaveFailureText(std::string_view paneTitle, std::string_view reason);

// Custom DNS chosen with no server given.
bool showsEmptyCustomDNSWarning(const SipStackSettings &s);
bool dnsServersFieldEnabled(const SipStackSettings &s);
bool rtpRangeFieldEnabled(const SipStackSettings &s);

// ---- the Calls pane

// The automatic hang-up delay as typed, negative values as 0 (a delay below
// 1 s hangs up nothing).
std::int64_t autoHangSecondsFromField(std::int64_t value);
// Automatic answer and rejection delays of at least 0 s.
std::int64_t callDelaySecondsFromField(std::int64_t value);
// Switching automatic hang-up on with no usable duration gives 35 s.
std::int64_t autoHangSecondsAfterToggle(bool enabled, std::int64_t seconds);

struct CallsPaneEnabledStates {
	bool prepDuration = false;
	bool autoHangSeconds = false;
	bool autoAnswerDelay = false;
	bool autoAnswerWhileBusy = false;
	bool autoAnswerWhileBusyPolicy = false;
	bool autoRejectDelay = false;
	bool operator==(const CallsPaneEnabledStates &) const = default;
};
CallsPaneEnabledStates callsPaneEnabledStates(bool audioDevicePrepEnabled, bool autoHangEnabled,
	IncomingCallPolicy incomingCallPolicy, bool autoAnswerWhileBusy);

} // namespace rovuzo
