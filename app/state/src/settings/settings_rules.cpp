/*
 * Turns account, network and call settings into the texts, checks and field states that a settings
 * window shows, and brings typed values into range before they are stored. These are free
 * functions that keep no state between calls; the write functions change the SipStackSettings
 * passed to them. The account checks build on each other: missing fields and bad ports are
 * gathered as lists of names, joined into one phrase and used by the registration presentation,
 * which returns the first case that matches. For RTP the start port has to be written before its
 * range, because the limit of the range is computed from the stored port.
 */
#include <rovuzo/app/settings/settings_rules.h>

#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

// Text made up of spaces and line breaks counts as blank, so a field holding a single space is
// treated as not filled in.
bool blank(std::string_view s)
{
	return trimWhitespaceAndNewlines(s).empty();
}

struct PaneRow {
	SettingsPane pane;
	std::string_view title;
	std::string_view systemImage;
};
// The order of the rows is the order in which allSettingsPanes returns the panes. A new
// SettingsPane value needs a row here as well, since titles and images are looked up in this
// table.
constexpr PaneRow kPaneRows[] = {
	{SettingsPane::accounts, "Accounts", "person.crop.circle"},
	{SettingsPane::contacts, "Contacts", "person.2"},
	{SettingsPane::audioProfiles, "Audio Profiles", "speaker.wave.2"},
	{SettingsPane::codecs, "Codecs", "waveform"},
	{SettingsPane::sounds, "Sounds", "music.note"},
	{SettingsPane::calls, "Calls", "phone"},
	{SettingsPane::remote, "Remote", "dot.radiowaves.left.and.right"},
	{SettingsPane::network, "Network", "network"},
	{SettingsPane::logging, "Logging", "doc.text.magnifyingglass"},
	{SettingsPane::updates, "Updates", "arrow.triangle.2.circlepath"},
};

// Linear search by pane. The result is dereferenced without a test for a miss, so the pane must
// have a row in kPaneRows. The reference stays valid because the table has static storage.
const PaneRow &paneRow(SettingsPane pane)
{
	return *std::find_if(
		std::begin(kPaneRows), std::end(kPaneRows), [&](const PaneRow &r) { return r.pane == pane; });
}

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi)
{
	return std::clamp(v, lo, hi);
}

} // namespace

std::vector<SettingsPane> allSettingsPanes()
{
	std::vector<SettingsPane> out;
	for (const auto &row : kPaneRows)
		out.push_back(row.pane);
	return out;
}

std::string_view settingsPaneTitle(SettingsPane pane)
{
	return paneRow(pane).title;
}

std::string_view settingsPaneSystemImage(SettingsPane pane)
{
	return paneRow(pane).systemImage;
}

// True for each row but the last: with three rows, indexes 0 and 1 have a separator and 2 has
// none. The test for zero comes first because count - 1 is unsigned and would wrap to a huge
// number for an empty list.
bool rowHasSeparator(std::size_t index, std::size_t count)
{
	return count > 0 && index < count - 1;
}

// ---- Accounts

std::vector<std::string> missingRequiredFields(const SipAccount &account)
{
	std::vector<std::string> names;
	if (blank(account.domain))
		names.emplace_back("domain");
	if (blank(account.username))
		names.emplace_back("username");
	// The proxy host is required just in custom mode; in another mode a blank host is no obstacle
	// to registering.
	if (account.proxyMode == SipProxyMode::custom && blank(account.proxyHost))
		names.emplace_back("custom proxy");
	return names;
}

// The names returned are spelled as they appear in the message "Correct the port in ...", unlike
// the lower-case names of missingRequiredFields, which follow "Add" or "Missing".
std::vector<std::string> fieldsWithBadPort(const SipAccount &account)
{
	std::vector<std::string> names;
	if (!account.domainPortIsValid())
		names.emplace_back("Domain");
	if (!account.proxyPortIsValid())
		names.emplace_back("Proxy (custom)");
	return names;
}

// Works on its own copy, so the caller's account keeps what was typed. Domain, user name and proxy
// host are trimmed; the other fields, such as the password, pass through untouched.
SipAccount accountTrimmedForSaving(SipAccount account)
{
	// The trimmed view looks into the very field being overwritten, so it is copied into a new
	// string before the assignment.
	for (std::string *field : {&account.domain, &account.username, &account.proxyHost})
		*field = std::string(trimWhitespaceAndNewlines(*field));
	return account;
}

std::vector<SipAccount> linesTrimmedForEngine(std::vector<SipAccount> lines)
{
	for (auto &a : lines)
		a = accountTrimmedForSaving(std::move(a));
	return lines;
}

// Both lists have to be looked at: an account that also lacks a required field gives false, even
// if its port is bad.
bool onlyPortIsWrong(const SipAccount &account)
{
	return missingRequiredFields(account).empty() && !fieldsWithBadPort(account).empty();
}

// Joins names as in a sentence: none gives an empty string, two give "a and b", three give "a, b,
// and c". Callers use the empty result as the sign that nothing is wrong.
std::string joinedFieldNames(const std::vector<std::string> &names)
{
	switch (names.size()) {
	case 0:
		return {};
	case 1:
		return names[0];
	case 2:
		return names[0] + " and " + names[1];
	default:
		break;
	}
	std::string out;
	// Adds all names but the last, with a comma before each one after the first; the last is
	// appended after the loop with ", and ". Names has at least three entries here, so back() is
	// valid.
	for (std::size_t i = 0; i + 1 < names.size(); ++i)
		out += (i ? ", " : "") + names[i];
	return out + ", and " + names.back();
}

// How long an earlier success still counts while a new registration is in progress: twice the
// refresh interval, after holding it between 60 and 3600 seconds. A refresh of 30 gives 120
// seconds, 300 gives 600 and 7200 gives 7200. Zero means no interval is set and gives a flat 60.
std::chrono::seconds registrationGracePeriod(std::uint32_t refresh)
{
	if (refresh == 0)
		return std::chrono::seconds(60);
	return std::chrono::seconds(2 * std::clamp<std::int64_t>(refresh, 60, 3600));
}

// Checks the cases from the most basic to the most detailed and returns at the first match, so the
// order decides what the user sees. The account's own state comes first (disabled, missing fields,
// unusable domain, bad port), then the network, a refused change, a failure with a plain text, the
// route state, and last the bare SIP status code. Moving a case changes which message wins when
// several apply.
AccountRegistrationPresentation accountRegistrationPresentation(
	const SipAccount &a, const RegistrationPresentationInputs &in)
{
	const RegistrationState *reg = in.registration;
	const SipRegistrationRouteState *route = in.route;
	// The time formatter is optional; without one the labels are empty strings, though still set.
	auto label = [&](WallTime t) { return in.timeLabel ? in.timeLabel(t) : std::string(); };

	AccountRegistrationPresentation p;
	// The time labels are filled in before any case is chosen, so each result below carries them,
	// even "Disabled" or "Offline".
	if (reg) {
		p.lastUpdateLabel = label(reg->updatedAt);
		if (reg->lastOKAt)
			p.lastOKLabel = label(*reg->lastOKAt);
	}
	// Fills in the shared presentation and returns a copy. The accessibility value is the prefix
	// followed by the detail, so a screen reader hears the state before the explanation; each
	// prefix therefore ends in a full stop and a space.
	auto result = [&](std::string chip, Tone tone, std::string detail, std::optional<std::string> caption,
			      std::string_view prefix) {
		p.chipText = std::move(chip);
		p.tone = tone;
		p.detail = std::move(detail);
		p.listCaption = std::move(caption);
		p.accessibilityValue = std::string(prefix) + p.detail;
		return p;
	};

	const std::string joined = joinedFieldNames(missingRequiredFields(a));
	if (!a.enabled)
		return result("Disabled", Tone::neutral,
			"This account is disabled and will not register until you enable it.",
			"Will not register while disabled", "Disabled. ");
	if (!joined.empty())
		return result("Needs setup", Tone::warning,
			"Add " + joined + " before Rovuzo can register this account.", "Missing " + joined,
			"Needs setup. ");
	if (!a.domainIsUsable())
		return result("Needs setup", Tone::warning,
			"Correct the Domain (a host name or address, without blanks or < > \" ; ?) before Rovuzo "
			"can register this account.",
			"Domain not usable", "Needs setup. ");
	if (const std::string badPort = joinedFieldNames(fieldsWithBadPort(a)); !badPort.empty())
		return result("Needs setup", Tone::warning,
			"Correct the port in " + badPort + " (1 to 65535) before Rovuzo can register this account.",
			"Port out of range", "Needs setup. ");
	// Tested after the checks of the account itself, so a missing field or bad port is reported
	// even without a network.
	if (!in.online)
		return result("Offline", Tone::warning, "Rovuzo is currently offline, so registration cannot complete.",
			"Network offline", "Offline. ");

	// A refused change shows even while the earlier binding is still up, so
	// the user learns that the edit (a wrong password, say) did not apply.
	// Without a binding up there are no earlier settings in use to speak of.
	if (reg && reg->statusCode == 0 && reg->reason == kAccountUpdateFailedReason) {
		const bool earlierUp = route && route->registered && route->usable;
		return result("Changes refused", Tone::danger,
			std::string(earlierUp
					    ? "The SIP server refused this account's changed settings, so Rovuzo keeps "
					      "using the earlier ones. "
					    : "The SIP server refused this account's settings, and it is not "
					      "registered. ") +
				"Check the password and the other fields, then choose Save & Register.",
			"Changed settings refused", "Changes refused. ");
	}

	// The cause of a failure, in the main window's words, before what the
	// engine does about it.
	const bool routeUp = route && route->registered && route->usable;
	// A plain failure text wins over the pending and recovery states of the route below. It is
	// passed over while a usable binding is up, and for codes 100 to 299, which stand for progress
	// or success. Code 0 does count as a failure here.
	if (!routeUp && reg && reg->plainFailureText && !(reg->statusCode >= 100 && reg->statusCode <= 299)) {
		// The caption pairs code and reason, as in "403 Forbidden", or shows the code alone if the
		// reason is blank. Code 0 is no SIP answer, so words replace it.
		const std::string codeText = reg->statusCode == 0
						     ? std::string("Registration failed")
						     : std::to_string(reg->statusCode) +
							       (blank(reg->reason) ? std::string() : " " + reg->reason);
		return result("Failed", Tone::danger, *reg->plainFailureText, codeText, "Failed. ");
	}

	if (route) {
		if (route->registered && route->usable) {
			std::string backup;
			// In SRV records a lower number is preferred. A best priority of 10 against a route
			// priority of 20 means a better route exists and the present one is a backup. If
			// either number is unknown, nothing is said.
			if (route->srvPriority && route->bestPriority && *route->bestPriority < *route->srvPriority)
				backup = " Rovuzo is using a healthy backup route.";
			std::string active;
			if (route->selectedTarget)
				active = " Active route: " + *route->selectedTarget + ".";
			return result("Registered", Tone::success,
				"SIP registration is active for this account." + backup + active,
				backup.empty() ? std::nullopt : std::optional<std::string>("Healthy backup route"),
				"Registered. ");
		}
		// Within the route state, work in progress is reported before a scheduled retry, and both
		// before "Unavailable", which is left for a route with nothing under way.
		if (route->pending || route->requestPending)
			return result("Registering", Tone::warning,
				"The native SIP engine is completing registration and owns the retry schedule.",
				"Registration in progress", "Registering. ");
		if (route->recoveryScheduled || route->retryScheduled)
			return result("Recovering", Tone::warning,
				"The native SIP engine has scheduled registration route recovery.",
				"Route recovery scheduled", "Recovering. ");
		return result("Unavailable", Tone::danger,
			"The native SIP engine has no usable registration route for this account.",
			"No usable registration route", "Unavailable. ");
	}

	// From here on there is no route information, and the registration status alone decides.
	if (!reg) {
		p.lastOKLabel.reset();
		p.lastUpdateLabel.reset();
		return result("Unknown", Tone::neutral,
			"No registration status has been reported for this account yet.", "No status yet", "Unknown. ");
	}

	const std::int64_t code = reg->statusCode;
	const bool reasonGiven = !blank(reg->reason);
	auto reasonOr = [&](std::string fallback) { return reasonGiven ? reg->reason : std::move(fallback); };
	const std::string active = "SIP registration is active for this account.";
	if (code >= 200 && code <= 299)
		return result("Registered", Tone::success, active, std::nullopt, "Registered. ");
	if (code >= 100 && code <= 199) {
		// A refresh passes through 1xx answers while the earlier registration still holds, so the
		// account stays "Registered" during the grace period. With a refresh of 300, a success 400
		// seconds ago keeps the chip; at exactly 600 seconds the strict comparison fails and
		// "Registering" is shown.
		if (reg->lastOKAt && in.now - *reg->lastOKAt < registrationGracePeriod(in.registrationRefreshSeconds))
			return result("Registered", Tone::success, active, std::nullopt, "Registered. ");
		const std::string text = reasonOr("Waiting for the SIP server to complete registration.");
		return result("Registering", Tone::warning, text, text, "Registering. ");
	}
	if (code != 0) {
		const std::string codeText = std::to_string(code) + (reasonGiven ? " " + reg->reason : std::string());
		return result("Failed", Tone::danger,
			reg->plainFailureText.value_or("Registration failed: " + codeText), codeText, "Failed. ");
	}
	const std::string text = reasonOr("This account is not currently registered.");
	return result("Not registered", Tone::warning, text, text, "Not registered. ");
}

// Trims both parts first, so blank fields count as absent. The full SIP form needs user name and
// domain; with one of them the text names which one it is, and with neither there is no preview.
std::optional<std::string> identityPreview(const SipAccount &account)
{
	const std::string user(trimWhitespaceAndNewlines(account.username));
	const std::string domain(trimWhitespaceAndNewlines(account.domain));
	if (!user.empty() && !domain.empty())
		return "sip:" + user + "@" + domain;
	if (!user.empty())
		return "Username: " + user;
	if (!domain.empty())
		return "Domain: " + domain;
	return std::nullopt;
}

// A blank field becomes nullopt and not an empty string, so callers can tell "no name set" from a
// name.
std::optional<std::string> outgoingDisplayNameFromField(std::string_view typed)
{
	const std::string_view t = trimWhitespaceAndNewlines(typed);
	if (t.empty())
		return std::nullopt;
	return std::string(t);
}

bool proxyHostFieldEnabled(SipProxyMode mode)
{
	return mode == SipProxyMode::custom;
}

// The last remaining account cannot be removed: with one account this is false, with two it is
// true.
bool canRemoveAccount(std::size_t accountCount)
{
	return accountCount >= 2;
}

std::optional<std::string> passwordStorageNote(bool keptOutsideKeyring)
{
	if (!keptOutsideKeyring)
		return std::nullopt;
	return "No keyring is available, so this password is stored in config.ini, readable only by you.";
}

namespace {

// Hexadecimal digits of a fingerprint in upper case, colons and blanks dropped.
std::string fingerprintDigits(std::string_view text)
{
	std::string out;
	for (char c : text)
		if (std::isxdigit(static_cast<unsigned char>(c)))
			out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return out;
}

} // namespace

// Gives a note when a TLS account has a registration status with a non-empty fingerprint from the
// server; otherwise nullopt. The text depends on whether that fingerprint is the one already
// pinned.
std::optional<PresentedCertificateNote> presentedCertificateNote(
	const SipAccount &account, const RegistrationState *registration)
{
	if (account.transport != SipTransport::tls || !registration || !registration->presentedCertificateFingerprint ||
		registration->presentedCertificateFingerprint->empty())
		return std::nullopt;
	const std::string &presented = *registration->presentedCertificateFingerprint;
	PresentedCertificateNote note;
	note.fingerprint = presented;
	// Compared by digits alone, so "ab:cd" and "ABCD" are equal. On a match this returns before
	// offerToPin is set, since pinning the same certificate again would not change the outcome.
	if (fingerprintDigits(presented) == fingerprintDigits(account.tlsCertificateFingerprint)) {
		note.text = "The server presented the pinned certificate, but it was refused: its name, address or "
			    "validity period does not fit this server.";
		return note;
	}
	note.text = "The server presented a certificate that was refused, with this SHA-256 fingerprint. If it "
		    "matches the one your provider gives you, use it to trust this server.";
	note.offerToPin = true;
	return note;
}

// Accepts an empty field, which means no pin, 64 hexadecimal digits, or 95 characters: 32 pairs
// with 31 colons between them. Blanks at the ends are ignored, but blanks inside make the text
// unacceptable.
bool isCertificateFingerprintAcceptable(std::string_view typed)
{
	const std::string_view t = trimWhitespaceAndNewlines(typed);
	if (t.empty())
		return true;
	auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
	if (t.size() == 64)
		return std::all_of(t.begin(), t.end(), hex);
	if (t.size() != 95)
		return false;
	// Positions repeat in threes: digit, digit, colon. Indexes 2, 5, 8 and so on must hold a
	// colon, and the last index, 94, is a digit because 94 % 3 is 1.
	for (std::size_t i = 0; i < t.size(); ++i)
		if (i % 3 == 2 ? t[i] != ':' : !hex(t[i]))
			return false;
	return true;
}

// Removes whitespace inside the text as well as at its ends, so a fingerprint pasted from several
// lines, such as the output of fingerprintOnLines, becomes one piece again. Colons and letter case
// are kept.
std::string pinnedFingerprintFromField(std::string_view typed)
{
	std::string out;
	for (char c : typed)
		if (!std::isspace(static_cast<unsigned char>(c)))
			out += c;
	return out;
}

// Breaks a well-formed fingerprint into lines for display; other text, or zero pairs per line,
// comes back unchanged.
std::string fingerprintOnLines(std::string_view fingerprint, std::size_t pairsPerLine)
{
	const std::size_t size = fingerprint.size();
	if (pairsPerLine == 0 || (size != 95 && size != 64) || !isCertificateFingerprintAcceptable(fingerprint))
		return std::string(fingerprint);
	// A pair takes three characters with its colon and two without. For eight pairs a line that is
	// 24 or 16 characters, so both forms fill four lines. In the colon form each line but the last
	// ends in a colon, and substr shortens the last line by itself.
	const std::size_t step = (size == 95 ? 3 : 2) * pairsPerLine; // characters per line
	std::string out;
	for (std::size_t at = 0; at < fingerprint.size(); at += step) {
		if (at)
			out += '\n';
		out += fingerprint.substr(at, step);
	}
	return out;
}

// ---- Network

void writeRegistrationExpiry(SipStackSettings &s, std::int64_t value)
{
	// Zero or less is stored as 0, which registrationGracePeriod treats as no interval set; other
	// values are held between 60 and 3600, so 10 becomes 60.
	s.registrationRefreshSeconds = value <= 0 ? 0 : static_cast<std::uint32_t>(clampTo(value, 60, 3600));
}

void writeSipListenPort(SipStackSettings &s, std::int64_t value)
{
	// A fixed port and the standard ports exclude each other, so a non-zero port clears the flag.
	// Writing 0 leaves the flag as it was.
	s.sipListenPort = static_cast<std::uint32_t>(clampTo(value, 0, 65535));
	if (s.sipListenPort != 0)
		s.useStandardSipPorts = false;
}

// Stores an even port from 1024 to 65534, or 0 for none. Clearing the lowest bit rounds down: 5005
// becomes 5004. Both limits are even, so rounding cannot leave the range. Without a start port the
// range has no meaning and is reset too.
void writeRtpStartPort(SipStackSettings &s, std::int64_t value)
{
	if (value <= 0)
		s.rtpPort = 0;
	else
		s.rtpPort = static_cast<std::uint32_t>(clampTo(value, 1024, 65534) & ~std::int64_t(1));
	if (s.rtpPort == 0)
		s.rtpPortRange = 0;
}

void writeRtpPortRange(SipStackSettings &s, std::int64_t value)
{
	if (s.rtpPort == 0 || s.rtpPort > 65535) {
		s.rtpPortRange = 0;
		return;
	}
	// The range is counted from the start port, so the highest port must not pass 65535: with a
	// start of 65000 the range is at most 535. The test above keeps this upper limit from falling
	// below zero.
	s.rtpPortRange = static_cast<std::uint32_t>(clampTo(value, 0, 65535 - std::int64_t(s.rtpPort)));
}

std::string settingsSaveFailureText(std::string_view paneTitle, std::string_view reason)
{
	std::string text = "Your change in " + std::string(paneTitle) + " was not saved. " + std::string(reason);
	// Reasons may come with or without a final full stop; one is added if needed, so the next
	// sentence starts properly.
	if (!text.ends_with('.'))
		text += '.';
	return text + " It and every change since the last successful save are lost when Rovuzo quits, unless a "
		      "later save succeeds.";
}

bool showsEmptyCustomDNSWarning(const SipStackSettings &s)
{
	return s.dnsMode == SipDNSMode::custom && blank(s.dnsServers);
}

bool dnsServersFieldEnabled(const SipStackSettings &s)
{
	return s.dnsMode == SipDNSMode::custom;
}

bool rtpRangeFieldEnabled(const SipStackSettings &s)
{
	return s.rtpPort != 0;
}

// ---- Calls

std::int64_t autoHangSecondsFromField(std::int64_t value)
{
	return std::max<std::int64_t>(value, 0);
}

std::int64_t callDelaySecondsFromField(std::int64_t value)
{
	return std::max<std::int64_t>(value, 0);
}

// Turning the option on with no usable time fills in 35 seconds. A positive time is kept, and
// turning it off leaves the number alone, so it is still there when the option is turned on again.
std::int64_t autoHangSecondsAfterToggle(bool enabled, std::int64_t seconds)
{
	return enabled && seconds <= 0 ? 35 : seconds;
}

CallsPaneEnabledStates callsPaneEnabledStates(
	bool prepEnabled, bool autoHangEnabled, IncomingCallPolicy policy, bool autoAnswerWhileBusy)
{
	CallsPaneEnabledStates e;
	e.prepDuration = prepEnabled;
	e.autoHangSeconds = autoHangEnabled;
	e.autoAnswerDelay = policy == IncomingCallPolicy::autoAnswer;
	e.autoAnswerWhileBusy = policy == IncomingCallPolicy::autoAnswer;
	// Needs two conditions: the policy must be automatic answering, and answering while busy must
	// itself be switched on.
	e.autoAnswerWhileBusyPolicy = policy == IncomingCallPolicy::autoAnswer && autoAnswerWhileBusy;
	e.autoRejectDelay = policy == IncomingCallPolicy::autoReject;
	return e;
}

} // namespace rovuzo
