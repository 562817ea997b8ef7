/*
 * Pins the texts and tones of the account card, its route lines and the TLS event list. Tables of
 * inputs run through the rule functions, and a failing check prints the row's name or expected
 * text to tell which one broke. The card's tone and chip weigh the registration record against the
 * route, while route state and schedule read the route alone. The event checks depend on vector
 * order, oldest first, since the sample events carry the same time.
 */
#include <rovuzo/app/windows/status_window_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using Route = SipRegistrationRouteState;
using Reg = RegistrationState;

// A failed registration with its own words.
Reg failure(std::int64_t status, const char *reason, const char *words)
{
	Reg r;
	r.statusCode = status;
	r.reason = reason;
	r.plainFailureText = words;
	return r;
}

// Takes a plain function pointer, so the lambdas in the tables must not capture anything. Starting
// from a default route lets a row name just the fields it is about.
Route route(void (*fill)(Route &))
{
	Route r;
	fill(r);
	return r;
}

// Every rule of the account card over one table of inputs.
TEST(StatusWindowRules, AccountCardTexts)
{
	// The route outranks the record: a registered, usable one stays Registered beside a 503 or
	// 401, and a registered but unusable one reads Unavailable beside a 200. Failure words win
	// over a scheduled retry in the chip, while the route state still says Retry scheduled.
	const struct {
		const char *name;
		std::optional<Reg> registration;
		std::optional<Route> route;
		Tone tone;
		std::string chip;
		std::string routeState;
		std::optional<std::pair<std::string, std::string>> schedule;
	} cases[] = {
		{"nothing known", std::nullopt, std::nullopt, Tone::neutral, "Unknown", "", std::nullopt},
		{"provisional 100", Reg{.statusCode = 100, .reason = "Trying"}, std::nullopt, Tone::danger,
			"100 Trying", "", std::nullopt},
		{"code 0, empty reason", Reg{}, std::nullopt, Tone::warning, "0 ", "", std::nullopt},
		{"200", Reg{.statusCode = 200, .reason = "OK"}, std::nullopt, Tone::success, "200 OK", "",
			std::nullopt},
		{"route without registration", std::nullopt, route([](Route &r) { r.registered = r.usable = true; }),
			Tone::success, "Registered", "Active", std::nullopt},
		{"promotion only", std::nullopt, route([](Route &r) { r.promotionPending = true; }), Tone::warning,
			"Unavailable", "Current route active; checking preferred route", std::nullopt},
		{"pending and usable", std::nullopt, route([](Route &r) { r.pending = r.usable = true; }),
			Tone::warning, "Registering", "Current route active; recovery pending", std::nullopt},
		{"pending not usable", std::nullopt, route([](Route &r) { r.pending = true; }), Tone::warning,
			"Registering", "Registration pending", std::nullopt},
		{"request pending with retry", std::nullopt,
			route([](Route &r) { r.requestPending = r.retryScheduled = true; }), Tone::warning,
			"Registering", "Registration pending",
			std::pair<std::string, std::string>{"Registration request", "In flight"}},
		{"registered, refresh in 120 s", Reg{.statusCode = 503}, route([](Route &r) {
			 // On a registered route a scheduled retry is shown as the next refresh, so the row
			 // label changes from Registration retry to Next refresh. 120000 ms becomes 120
			 // seconds.
			 r.registered = r.usable = r.retryScheduled = true;
			 r.nextRetryInMilliseconds = 120000;
		 }),
			Tone::success, "Registered", "Active, next refresh in 120 seconds",
			std::pair<std::string, std::string>{"Next refresh", "120 seconds"}},
		{"registered, refresh unscheduled", std::nullopt,
			route([](Route &r) { r.registered = r.usable = r.retryScheduled = true; }), Tone::success,
			"Registered", "Active", std::pair<std::string, std::string>{"Next refresh", "Scheduled"}},
		{"retry without time", std::nullopt, route([](Route &r) { r.retryScheduled = true; }), Tone::warning,
			"Recovering", "Retry scheduled",
			std::pair<std::string, std::string>{"Registration retry", "Scheduled"}},
		{"retry in 999 ms", std::nullopt, route([](Route &r) {
			 r.retryScheduled = true;
			 // 999 ms would cut to 0 whole seconds, so the text is raised to 1.
			 r.nextRetryInMilliseconds = 999;
		 }),
			Tone::warning, "Recovering", "Retry in 1 seconds",
			std::pair<std::string, std::string>{"Registration retry", "1 seconds"}},
		{"recovery in 61.5 s", std::nullopt, route([](Route &r) {
			 r.recoveryScheduled = true;
			 // Parts of a second are dropped, so 61500 ms reads 61. A recovery adds no schedule
			 // row, unlike a retry.
			 r.recoveryInMilliseconds = 61500;
		 }),
			Tone::warning, "Recovering", "Recovery in 61 seconds", std::nullopt},
		{"recovery without time", std::nullopt, route([](Route &r) { r.recoveryScheduled = true; }),
			Tone::warning, "Recovering", "Recovery scheduled", std::nullopt},
		{"dead route", Reg{.statusCode = 200}, route([](Route &r) { r.registered = true; }), Tone::danger,
			"Unavailable", "Unavailable", std::nullopt},
		{"failure in words, no route", failure(0, "port", "SIP port 5060 (UDP) is in use"), std::nullopt,
			Tone::warning, "SIP port 5060 (UDP) is in use", "", std::nullopt},
		{"failure in words, dead route", failure(401, "Unauthorized", "Wrong password"),
			route([](Route &r) { r.retryScheduled = true; }), Tone::warning, "Wrong password",
			"Retry scheduled", std::pair<std::string, std::string>{"Registration retry", "Scheduled"}},
		{"failure in words, registered route", failure(401, "Unauthorized", "Wrong password"),
			route([](Route &r) { r.registered = r.usable = true; }), Tone::success, "Registered", "Active",
			std::nullopt},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(accountTone(c.registration, c.route), c.tone) << c.name;
		EXPECT_EQ(accountStatusText(c.registration, c.route), c.chip) << c.name;
		// These two rules take a route, not an optional, so the last two columns go unchecked in
		// rows without one.
		if (c.route) {
			EXPECT_EQ(routeStateText(*c.route), c.routeState) << c.name;
			EXPECT_EQ(registrationScheduleRow(*c.route), c.schedule) << c.name;
		}
	}
}

// A line kept from the engine by its port says so in its card, not "Unknown"
// or what its earlier registration left.
TEST(StatusWindowRules, PortOutOfRangeChip)
{
	// A complete line, which each row copies and then edits. The chip appears for a bad port when
	// the line is enabled and its user name and any custom proxy are filled in.
	SipAccount ready = SipAccount::defaultSingleAccount();
	ready.domain = "pbx.example.org";
	ready.username = "alice";
	struct Case {
		const char *name;
		void (*edit)(SipAccount &);
		bool chip;
	};
	const Case cases[] = {
		{"ready", [](SipAccount &) {}, false},
		{"domain port 70000", [](SipAccount &a) { a.domain = "pbx.example.org:70000"; }, true},
		{"custom proxy port 0",
			[](SipAccount &a) {
				// The domain has no port here, so the 0 must be found in the proxy, between the
				// scheme and the parameters.
				a.proxyMode = SipProxyMode::custom;
				a.proxyHost = "sip:proxy.example.org:0;transport=tcp";
			},
			true},
		{"bad port, disabled",
			[](SipAccount &a) {
				a.domain = "pbx.example.org:abc";
				a.enabled = false;
			},
			false},
		{"bad port, no user name",
			[](SipAccount &a) {
				a.domain = "pbx.example.org:abc";
				a.username = " ";
			},
			false},
		{"bad port, custom proxy left blank",
			[](SipAccount &a) {
				// 70000 is above the highest port, 65535, yet the blank custom proxy keeps the
				// chip away, as a blank user name does.
				a.domain = "pbx.example.org:70000";
				a.proxyMode = SipProxyMode::custom;
				a.proxyHost = " ";
			},
			false},
	};
	for (const auto &c : cases) {
		SipAccount a = ready;
		c.edit(a);
		const auto chip = accountPortChip(a);
		EXPECT_EQ(chip.has_value(), c.chip) << c.name;
		// Asking for both avoids reading an empty optional and a second failure after an
		// unexpected chip.
		if (chip && c.chip) {
			EXPECT_EQ(*chip, (ChipLook{"Port out of range", Tone::warning, std::nullopt})) << c.name;
		}
	}
}

TEST(StatusWindowRules, RouteLines)
{
	// Joining the lines into one string makes a missing, extra or reordered line fail the same
	// comparison.
	const auto text = [](const Route &r) {
		std::string out;
		for (const auto &l : routeLines(r))
			out += l.label + "=" + l.value + (l.monospaced ? " [mono]" : "") + "; ";
		return out;
	};
	EXPECT_EQ(text(Route{}),
		"Active route=(resolving) [mono]; SRV priority=(unknown); Route state=Unavailable; SIP Outbound=Not "
		"negotiated; ");
	Route full;
	full.registered = full.usable = true;
	full.selectedTarget = "sips:pbx.example:5061;transport=tls";
	full.srvPriority = 10;
	full.bestPriority = 5;
	full.acceptedExpirySeconds = 300;
	// Cut to whole seconds this is 1, and the revalidation time of 0 below is raised to 1 as well.
	full.validForMilliseconds = 1999;
	full.revalidateInMilliseconds = 0;
	full.revalidationTTLDerived = true;
	full.flowTimerSeconds = 120;
	full.registrationId = 1;
	full.outboundNegotiated = full.outboundPathPresent = full.outboundPathObPresent = true;
	// Both flags are set to show that a rejection hides the presence of the header.
	full.serviceRouteRejected = full.serviceRoutePresent = true;
	full.connectionId = 42;
	EXPECT_EQ(text(full), "Active route=sips:pbx.example:5061;transport=tls [mono]; SRV priority=10 (preferred 5); "
			      "Route state=Active; "
			      "Accepted expiry=300 seconds; Registration valid for=1 seconds; Route revalidation=1 "
			      "seconds (DNS TTL); "
			      "Flow timer=120 seconds; Registration ID=1; SIP Outbound=Negotiated, Path with ob; "
			      "Service-Route=Rejected "
			      "atomically; Flow ID=42 [mono]; ");

	// A missing priority reads unknown even when the best one is there.
	const struct {
		std::optional<std::uint16_t> srv, best;
		const char *expected;
	} priorities[] = {
		{10, 10, "10 (highest available)"},
		{10, std::nullopt, "10"},
		{std::nullopt, 5, "(unknown)"},
	};
	for (const auto &p : priorities) {
		Route r;
		r.srvPriority = p.srv;
		r.bestPriority = p.best;
		EXPECT_EQ(srvPriorityText(r), p.expected) << p.expected;
	}
	const struct {
		bool negotiated, require, path, ob;
		const char *expected;
	} outbound[] = {
		{true, false, true, false, "Negotiated, Path present"},
		{true, false, false, false, "Negotiated"},
		{false, true, true, true, "Required but not usable"},
	};
	for (const auto &o : outbound) {
		Route r;
		r.outboundNegotiated = o.negotiated;
		r.outboundRequirePresent = o.require;
		r.outboundPathPresent = o.path;
		r.outboundPathObPresent = o.ob;
		// Index 3 is the outbound line because active route, SRV priority and route state come
		// first and no optional line is set. Filling in an expiry or flow timer here would shift
		// it.
		EXPECT_EQ(routeLines(r)[3].value, o.expected) << o.expected;
	}
	Route applied;
	applied.serviceRoutePresent = true;
	applied.serviceRouteCount = 2;
	EXPECT_EQ(routeLines(applied)[4].value, "Applied (2)");
	EXPECT_EQ(wholeSecondsText(0), "1 seconds");
}

TEST(StatusWindowRules, TlsEventsAndLastRemote)
{
	const auto ev = [](std::string info) { return TransportEvent(WallTime{}, 0, 0, std::move(info)); };
	const struct {
		const char *name;
		std::vector<std::string> infos;
		const char *expected;
	} cases[] = {
		{"newer (none) passed over, value stops at the space",
			{"Transport TLS CONNECTED remote=10.0.0.1:5061 cipher=x",
				"Transport TLS CONNECTED remote=(none)"},
			"10.0.0.1:5061"},
		{"newest without remote= is skipped",
			{"Transport TLS CONNECTED remote=a:1", "Transport TLS CONNECTED local=b"}, "a:1"},
		{"empty remote", {"Transport TLS CONNECTED remote=a:1", "Transport TLS CONNECTED remote="}, ""},
		{"other letter case does not count", {"transport tls connected remote=a:1"}, "(none)"},
		{"not connected", {"Transport TLS CLOSED remote=a:1"}, "(none)"},
		{"none", {}, "(none)"},
	};
	for (const auto &c : cases) {
		std::vector<TransportEvent> events;
		for (const auto &i : c.infos)
			events.push_back(ev(i));
		EXPECT_EQ(lastTLSRemote(events), c.expected) << c.name;
	}

	std::vector<TransportEvent> many;
	many.push_back(ev("Transport TLS CONNECTED remote=old:1"));
	for (int i = 0; i < 30; ++i)
		many.push_back(ev("Transport TLS event " + std::to_string(i)));
	// Filtering must come before the cut to 25: taking the last 25 of these 32 events first would
	// leave 24 TLS ones.
	many.push_back(ev("Transport UDP something"));
	const auto shown = tlsEvents(many);
	ASSERT_EQ(shown.size(), 25u);
	EXPECT_EQ(shown.front().info, "Transport TLS event 29");
	// Newest first, 29 down to 5 makes 25, so events 4 to 0 and the connected one fall out.
	EXPECT_EQ(shown.back().info, "Transport TLS event 5");
	EXPECT_EQ(lastTLSRemote(many), "old:1"); // older than the kept 25, still counted
	EXPECT_TRUE(tlsEvents({ev("transport tls x")}).empty());

	EXPECT_EQ(transportPortsText(true), "Standard (5060/5061)");
	EXPECT_EQ(transportPortsText(false), "Ephemeral");
	EXPECT_EQ(networkChip(false), (ChipLook{"Offline", Tone::danger, std::string("wifi.slash")}));
}

} // namespace
} // namespace rovuzo
