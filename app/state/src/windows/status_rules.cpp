/*
 * Turns registration, microphone, version and account data into the symbols, tones and texts of
 * the status display. Registration is judged in registrationPresentation, from the network first,
 * then the route state, then the last registration result. The account picker builds on that
 * judgement, but lets a port out of range override it. The functions keep no state and take the
 * current time as an input.
 */
#include <rovuzo/app/windows/status_rules.h>

#include <rovuzo/app/windows/status_window_rules.h>

#include <algorithm>
#include <chrono>

namespace rovuzo {

namespace {
// registrationPresentation returns these symbols and registrationSymbolTone compares against them,
// so both have to use the same constants or a status loses its tone.
constexpr const char *kOK = "checkmark.circle.fill";
constexpr const char *kPending = "arrow.triangle.2.circlepath.circle.fill";
constexpr const char *kFailed = "xmark.circle.fill";
} // namespace

double registrationFreshnessWindow(std::uint32_t r)
{
	if (r == 0)
		return 60;
	// The window is twice the refresh interval after clamping: 30 gives 120 seconds, 600 gives
	// 1200, and anything from 3600 up gives 7200.
	return 2.0 * std::clamp<std::uint32_t>(r, 60, 3600);
}

RegistrationPresentation registrationPresentation(const RegistrationInputs &in, const std::string &accountId)
{
	if (!in.networkIsOnline)
		return {"wifi.slash", "Offline"};
	if (in.routes) {
		// A line with a route entry is settled inside this block, as every path through it
		// returns. The registration results further down count only for lines without one.
		if (auto it = in.routes->find(accountId); it != in.routes->end()) {
			const auto &r = it->second;
			if (r.registered && r.usable) {
				// A lower SRV number is preferred, so a current priority of 20 with a best of 10
				// means the line is on a backup.
				if (r.srvPriority && r.bestPriority && *r.bestPriority < *r.srvPriority)
					return {kOK, "Registered on backup"};
				return {kOK, "Registered"};
			}
			// A failure with its own words says why the route is down.
			if (in.registrations)
				if (auto reg = in.registrations->find(accountId);
					reg != in.registrations->end() && reg->second.plainFailureText)
					return {kFailed, *reg->second.plainFailureText};
			if (r.pending || r.requestPending)
				return {kPending, "Registering"};
			if (r.recoveryScheduled || r.retryScheduled)
				return {"clock.arrow.circlepath", "Recovery scheduled"};
			return {kFailed, "Registration route unavailable"};
		}
	}
	if (in.registrations) {
		if (auto it = in.registrations->find(accountId); it != in.registrations->end()) {
			const auto &r = it->second;
			if (r.statusCode >= 200 && r.statusCode <= 299)
				return {kOK, "Registered"};
			if (r.statusCode >= 100 && r.statusCode <= 199) {
				// A provisional answer does not undo a recent success. With a refresh interval of
				// 300 the window is 600 seconds, so a success 400 seconds ago still reads as
				// registered, while one exactly 600 seconds old reads as registering.
				if (r.lastOKAt) {
					double age = std::chrono::duration<double>(in.now - *r.lastOKAt).count();
					if (age < registrationFreshnessWindow(in.registrationRefreshSeconds))
						return {kOK, "Registered"};
				}
				return {kPending, "Registering"};
			}
			if (r.plainFailureText)
				return {kFailed, *r.plainFailureText};
			if (r.statusCode != 0)
				return {kFailed, std::to_string(r.statusCode) + " " + r.reason};
			// Only status code 0 without a failure text gets here, and its reason is shown if
			// there is one.
			return {"minus.circle", r.reason.empty() ? std::string("Not registered") : r.reason};
		}
	}
	return {"questionmark.circle", "Unknown"};
}

std::optional<Tone> registrationSymbolTone(const std::string &symbol)
{
	if (symbol == kOK)
		return Tone::success;
	if (symbol == kPending)
		return Tone::warning;
	if (symbol == kFailed)
		return Tone::danger;
	// Other symbols, such as "wifi.slash" for offline, carry no tone.
	return std::nullopt;
}

JournalButtonLook journalButtonLook(std::int64_t n)
{
	if (n < 1)
		return {std::nullopt, ""};
	return {std::to_string(n), std::to_string(n) + " missed calls"};
}

std::optional<MicrophoneBanner> microphoneBanner(MicrophoneAccessState state)
{
	switch (state) {
	case MicrophoneAccessState::authorized:
		return std::nullopt;
	case MicrophoneAccessState::notDetermined:
		return MicrophoneBanner{Tone::warning, "mic.badge.questionmark.fill", "Microphone access needed",
			"Calls stay available, but Rovuzo will only use the microphone after you explicitly allow it.",
			true};
	case MicrophoneAccessState::restricted:
	case MicrophoneAccessState::denied:
		// Restricted and denied leave the switch to share the banner below.
		break;
	}
	return MicrophoneBanner{Tone::danger, "mic.slash.fill", "Microphone access denied",
		"Enable microphone access in System Settings before placing or answering calls.", false};
}

std::string versionText(const std::optional<std::string> &version, const std::optional<std::string> &commit)
{
	std::string v = version.value_or("0.0");
	if (commit && !commit->empty())
		return v + " (" + *commit + ")";
	return v;
}

ChipLook registrationChip(const std::string &status, bool ok)
{
	return {status, ok ? Tone::success : Tone::warning,
		std::string(ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill")};
}

ChipLook doNotDisturbChip(bool on)
{
	return {"DND", on ? Tone::danger : Tone::neutral, std::string(on ? "bell.slash.fill" : "bell")};
}

AccountPickerLook accountPicker(
	const std::vector<SipAccount> &accounts, const std::string &selectedId, const RegistrationInputs &in)
{
	// A line kept from the engine by a port out of range says so, whatever
	// state is left from before.
	auto statusOf = [&](const SipAccount *a, const std::string &id) {
		// The pointer is null when the selected id is not in the list; the status is then looked
		// up by id alone.
		if (a)
			if (const auto port = accountPortChip(*a))
				return RegistrationPresentation{"minus.circle", port->text};
		return registrationPresentation(in, id);
	};
	AccountPickerLook out;
	out.selectedName = "Account";
	// Points into the caller's list, which outlives this function, so no copy is needed.
	const SipAccount *selected = nullptr;
	for (const auto &a : accounts)
		if (a.id == selectedId) {
			out.selectedName = a.name;
			selected = &a;
			break;
		}
	out.selectedStatus = statusOf(selected, selectedId);
	for (const auto &a : accounts) {
		// Switched-off lines are not offered, though one can still be the selected line whose name
		// and status are shown.
		if (!a.enabled)
			continue;
		auto p = statusOf(&a, a.id);
		out.options.push_back({a.id, a.name, p.symbol, p.text, a.name + ", " + p.text});
	}
	// The options are never left empty: with no enabled line, one placeholder carries the selected
	// id and the picker is disabled.
	if (out.options.empty()) {
		out.enabled = false;
		out.options.push_back({selectedId, out.selectedName, "pause.circle.fill", "",
			out.selectedName + ", No enabled accounts"});
	}
	out.accessibilityValue = out.selectedName + ", " + out.selectedStatus.text;
	return out;
}

std::vector<ProfileOption> profilePickerOptions(const std::vector<std::pair<std::string, std::string>> &profiles)
{
	std::vector<ProfileOption> out{{"auto", "Auto"}};
	for (const auto &[id, name] : profiles)
		out.push_back({id, name});
	return out;
}

} // namespace rovuzo
