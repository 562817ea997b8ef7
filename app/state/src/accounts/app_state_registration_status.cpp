// The registration status line of the outgoing line.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/engine/sip_failure_text.h>

#include <algorithm>

namespace rovuzo {

// Picks one text and one ok flag from the account's last registration result and its route; the
// first rule that fits wins. Route rules come before the bare status code because each path
// through them returns.
void AppState::updateRegistrationStatus(const std::string &accountId)
{
	const auto states = registrationByAccountId.get();
	const auto routes = registrationRouteByAccountId.get();
	std::optional<RegistrationState> s;
	if (auto it = states.find(accountId); it != states.end())
		s = it->second;
	std::optional<SipRegistrationRouteState> p;
	if (auto it = routes.find(accountId); it != routes.end())
		p = it->second;
	const bool online = networkIsOnline.get();
	// A working route outranks a stored failure, so an earlier refusal does not hide a line that
	// is usable now.
	const bool healthy = p && p->registered && p->usable;
	auto publish = [&](bool ok, std::string text) {
		registrationOK.set(ok);
		registrationStatus.set(std::move(text));
	};

	if (s && s->certificateRefused && !healthy)
		return publish(false, std::string(TLSCertificateRefusal::statusText));
	if (s && s->plainFailureText && !healthy)
		return publish(false, *s->plainFailureText);
	if (p) {
		if (healthy) {
			if (p->promotionPending)
				return publish(true, "Registered, checking primary");
			// A lower SRV priority is preferred: on a route of priority 20 with a best of 10, the
			// line runs on a backup. If either number is missing, no backup is claimed.
			if (!p->srvPriority || !p->bestPriority || *p->bestPriority >= *p->srvPriority)
				return publish(true, "Registered");
			return publish(true, "Registered, backup route");
		}
		if (!online)
			return publish(false, "Offline");
		if (p->pending || p->requestPending)
			return publish(false, "Registering\u2026");
		if (p->retryScheduled)
			return publish(false, "Registration retry scheduled");
		if (p->recoveryScheduled)
			return publish(false, "Registration recovery scheduled");
		return publish(false, "Registration route unavailable");
	}
	if (!s)
		return publish(false, online ? "Not registered" : "Offline");
	if (s->statusCode >= 200 && s->statusCode <= 299)
		return publish(true, "Registered");
	if (!online)
		return publish(false, "Offline");
	if (s->statusCode >= 100 && s->statusCode <= 199) {
		const std::uint32_t refresh = settings.get().sipSettings.registrationRefreshSeconds;
		// Twice the refresh time, held between 60 and 3600 s: 300 gives 600 s, 30 gives 120 s, and
		// 0 gives a flat 60 s.
		const auto window =
			std::chrono::seconds(refresh == 0 ? 60 : 2 * std::clamp<std::int64_t>(refresh, 60, 3600));
		// A refresh under way soon after a success keeps "Registered", so the status does not
		// flicker at each renewal.
		if (s->lastOKAt && now() - *s->lastOKAt < window)
			return publish(true, "Registered");
		return publish(false, "Registering\u2026");
	}
	if (s->statusCode != 0)
		return publish(false, std::to_string(s->statusCode) + " " + s->reason);
	return publish(false, s->reason.empty() ? "Not registered" : s->reason);
}

} // namespace rovuzo
