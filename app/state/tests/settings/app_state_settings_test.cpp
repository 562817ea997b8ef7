// The settings window's entries on the state: lines switched on and off,
// added and removed (with their keyring passwords and engine accounts), and
// the network, logging, audio and diagnostics saves.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;

using Result = SipEngineCommandResult;

// Lines a (mapped as 1), b (2, disabled unless `enabled` says so) and c (3).
std::string threeLines(bool bEnabled)
{
	// The text ends inside the section of c, after a newline, so a caller can append more keys of
	// c. The removal test adds enabled=0 that way.
	return std::string("[accounts]\norder=a,b,c\nselected=a\n"
			   "[account.a]\ndomain=a.example\nusername=ann\nname=A\n"
			   "[account.b]\ndomain=b.example\nusername=bob\nname=B\nenabled=") +
	       (bEnabled ? "1" : "0") + "\n[account.c]\ndomain=c.example\nusername=cy\nname=C\n";
}

// A test builds its state with startWith, acts on it and then reads the fakes: configuration text,
// keyring items, engine commands, log lines and service calls. The count of configuration writes
// is not reset by startWith, so a test that checks it takes the number first and compares the
// difference.
class SettingsEntries : public ::testing::Test {
protected:
	// A fresh state on `config`, the start-up's engine work settled.
	void startWith(const std::string &config)
	{
		// A new harness replaces the previous one, so a table test can call this once per case and
		// nothing carries over from the case before.
		h = std::make_unique<StateHarness>();
		// The keyring is filled before the start, keyed by line id, so the starting state already
		// finds a password for each of the lines a, b and c.
		h->passwords->items = {{"a", "pa"}, {"b", "pb"}, {"c", "pc"}};
		h->start(config);
		// Answers come before the drain, so that whatever they queue on the main queue has run
		// when the test begins.
		h->engine->resolveAll(Result::success());
		h->main->drain();
		// Commands, log lines and service calls of the start-up are dropped here. Without this,
		// checks such as one registerAccount or no deleteAccount would also count what the start
		// itself sent.
		h->engine->clearCommands();
		h->log->lines.clear();
		h->calls->clear();
	}
	std::vector<std::string> ids() const
	{
		std::vector<std::string> out;
		for (const auto &a : h->state->accounts.get())
			out.push_back(a.id);
		return out;
	}
	// The result refers to one static copy that the next call overwrites, so read the field at
	// once and do not hold references to two lines. An id that is not in the list throws, which
	// fails the test instead of comparing an empty line.
	const SipAccount &line(const std::string &id) const
	{
		static SipAccount copy;
		for (const auto &a : h->state->accounts.get())
			if (a.id == id)
				return copy = a;
		throw std::logic_error("no line " + id);
	}
	// Gives the accId arguments as JSON text in the order the commands were sent, so the number 1
	// is expected as "1" without inner quotes.
	std::vector<std::string> accIds(std::string_view command) const
	{
		std::vector<std::string> out;
		for (const auto &c : h->engine->commands(command))
			out.push_back(json::dump(c.args["accId"]));
		return out;
	}
	std::unique_ptr<StateHarness> h;
};

TEST_F(SettingsEntries, SwitchingALineKeepsTheOutgoingLineUsableAndSyncsAtOnce)
{
	// In the first two cases all lines start enabled. In the third b starts disabled and is
	// nevertheless the outgoing line, so enabling it has to leave the choice on b instead of going
	// to a, the first enabled line.
	struct Case {
		std::string name;
		bool bEnabled;
		std::string selected;
		bool enable;
		std::string lineId;
		std::string wantSelected;
	} cases[] = {
		{"disabling the outgoing line moves to the first enabled", true, "a", false, "a", "b"},
		{"disabling another line leaves the choice", true, "a", false, "c", "a"},
		{"enabling while the outgoing line is disabled takes over", false, "b", true, "b", "b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		startWith(threeLines(c.bEnabled));
		// Set after the start, so the case's own choice replaces the selected=a of the
		// configuration.
		h->state->selectedAccountId.set(c.selected);
		h->state->setAccountEnabled(c.enable, c.lineId, "settings");
		EXPECT_EQ(line(c.lineId).enabled, c.enable);
		EXPECT_EQ(h->state->selectedAccountId.get(), c.wantSelected);
		EXPECT_TRUE(h->log->has(std::string("Account enabled=") + (c.enable ? "1" : "0") + " id=" + c.lineId +
					" reason=settings"));
		EXPECT_TRUE(h->called("contacts.clearPresenceStates account-enabled-changed"));
		// Switching a line off must not drop it from the file: its section is expected there in
		// both directions.
		EXPECT_THAT(*h->configuration->text, HasSubstr(std::string("[account.") + c.lineId + "]"));
		// The line being enabled was off at the start and has no engine account yet, so it is
		// registered, not modified. Neither command waits for a separate save.
		if (c.enable)
			EXPECT_EQ(h->engine->commandCount("registerAccount"), 1u) << "registered at once";
		else
			EXPECT_EQ(h->engine->commandCount("deleteAccount"), 1u) << "unregistered at once";
	}
}

TEST_F(SettingsEntries, DisablingTheOnlyEnabledLineKeepsItSelected)
{
	// With b disabled there is no enabled line to move to once a is switched off, so the choice
	// stays on a although a can no longer register.
	startWith("[accounts]\norder=a,b\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
		  "[account.b]\ndomain=b.example\nusername=bob\nenabled=0\n");
	h->state->setAccountEnabled(false, "a", "settings");
	EXPECT_EQ(h->state->selectedAccountId.get(), "a");
	EXPECT_THAT(accIds("deleteAccount"), ElementsAre("1"));
	EXPECT_EQ(h->state->registrationStatus.get(), "No account configured");
	// An unknown id is ignored without a log line. The earlier call logged enabled=0, so the
	// prefix with 1 can come from this call alone.
	h->state->setAccountEnabled(true, "nope", "settings");
	EXPECT_FALSE(h->log->hasPrefix("Account enabled=1"));
}

TEST_F(SettingsEntries, AddingALineCopiesTheEditedLinesServerAndSavesWithoutRegistering)
{
	// The line being copied is itself disabled and requires SRTP. That shows which values the new
	// line takes over and which start afresh: the server, transport, proxy and display name are
	// copied, while the enabled switch, credentials and SRTP requirement are not.
	startWith("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nenabled=0\n"
		  "display_name=Ann\ntransport=1\nproxy_mode=custom\nproxy=sip:proxy.example\nrequire_srtp=1\n");
	// The start may have written the file already, so the test compares against this number.
	const int writes = h->configuration->writes;
	h->state->addAccount();
	ASSERT_EQ(h->state->accounts.get().size(), 2u);
	const SipAccount added = h->state->accounts.get().back();
	// 36 characters is the length of a UUID as text: 32 hexadecimal digits and 4 hyphens.
	EXPECT_EQ(added.id.size(), 36u);
	EXPECT_EQ(added.id.find_first_of("abcdef"), std::string::npos) << "upper-case hexadecimal";
	// The number is the count of lines after the addition: one line gives "Account 2", two give
	// "Account 3".
	EXPECT_EQ(added.name, "Account 2");
	EXPECT_TRUE(added.enabled);
	EXPECT_EQ(added.domain, "a.example");
	EXPECT_EQ(added.outgoingDisplayName, "Ann");
	EXPECT_EQ(added.transport, SipTransport::tcp);
	EXPECT_EQ(added.proxyMode, SipProxyMode::custom);
	EXPECT_EQ(added.proxyHost, "sip:proxy.example");
	EXPECT_EQ(added.username, "");
	EXPECT_EQ(added.password, "");
	EXPECT_FALSE(added.requireSRTP);
	EXPECT_FALSE(added.codecOverrideEnabled);
	EXPECT_EQ(added.codecPrefs, h->state->settings.get().globalCodecPrefs);
	EXPECT_EQ(h->state->selectedAccountEditorId.get(), added.id);
	EXPECT_EQ(h->state->selectedAccountId.get(), added.id) << "the outgoing line was disabled";
	EXPECT_TRUE(h->log->has("Account added id=" + added.id));
	EXPECT_EQ(h->configuration->writes, writes + 1);
	// The new line is enabled but has no user name yet, so adding it saves the file and leaves the
	// engine alone.
	EXPECT_EQ(h->engine->commandCount("registerAccount"), 0u);

	// The outgoing line is now the first added one, which is enabled. A further addition therefore
	// leaves the choice alone, unlike the first addition, which found a disabled line there.
	h->state->addAccount();
	EXPECT_EQ(h->state->accounts.get().back().name, "Account 3");
	EXPECT_EQ(h->state->selectedAccountId.get(), added.id) << "an enabled outgoing line stays";
}

TEST_F(SettingsEntries, RemovingTheEditedLineChoosesTheNextOutgoingLine)
{
	// After a is gone, b comes first but is disabled. With c enabled the choice skips b and lands
	// on c; with c disabled too, no line is enabled and the first remaining one, b, is taken.
	struct Case {
		bool bEnabled;
		std::string cConfig; // extra keys of line c
		std::string wantSelected;
	} cases[] = {
		{false, "", "c"},
		{false, "enabled=0\n", "b"},
	};
	for (const auto &c : cases) {
		// The extra key lands in the section of c, because the text from threeLines ends there.
		startWith(threeLines(c.bEnabled) + c.cConfig);
		h->state->selectedAccountEditorId.set("a");
		h->state->removeAccount();
		EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
		// The editor moves to the first remaining line whether or not it is enabled, so it can
		// differ from the outgoing line, as in the first case.
		EXPECT_EQ(h->state->selectedAccountEditorId.get(), "b");
		EXPECT_EQ(h->state->selectedAccountId.get(), c.wantSelected) << c.cConfig;
		EXPECT_TRUE(h->log->has("Account removed id=a"));
	}
}

TEST_F(SettingsEntries, RemovingALineDeletesItsPasswordAfterTheSaveAndUnregistersIt)
{
	startWith(threeLines(true));
	h->state->selectedAccountEditorId.set("b");
	h->state->removeAccount();
	EXPECT_THAT(*h->configuration->text, ::testing::Not(HasSubstr("[account.b]")));
	// The password is gone before the engine has answered anything: its deletion depends on the
	// saved file, not on the unregistration.
	EXPECT_FALSE(h->passwords->items.contains("b"));
	EXPECT_EQ(h->passwords->items.at("a"), "pa");
	// Start-up mapped the three enabled lines in order, so b is 2 in the engine.
	EXPECT_THAT(accIds("deleteAccount"), ElementsAre("2"));
	// The mapping is checked after the engine's answer has been delivered and drained, and b must
	// no longer be in it.
	h->engine->resolveAll(Result::success());
	h->main->drain();
	EXPECT_FALSE(h->state->engineAccIdByAccountId.contains("b"));
	EXPECT_EQ(h->state->selectedAccountId.get(), "a");
}

TEST_F(SettingsEntries, AFailedSaveKeepsTheRemovedLinesPassword)
{
	startWith(threeLines(true));
	// Set after the start, so that the save made by the removal is the one that fails.
	h->configuration->failWrites = true;
	h->state->selectedAccountEditorId.set("c");
	h->state->removeAccount();
	// The password must outlive a failed save. The file on disk still lists c, and a later start
	// from it would otherwise find the line without its password.
	EXPECT_EQ(h->passwords->items.at("c"), "pc") << "config.ini still names the line";
	EXPECT_EQ(h->state->profileError.get(), "Rovuzo could not securely save config.ini.");
}

TEST_F(SettingsEntries, TheLastLineCannotBeRemoved)
{
	startWith("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n");
	const int writes = h->configuration->writes;
	// With a single line left the call changes nothing: no write and no engine command.
	h->state->removeAccount();
	EXPECT_EQ(ids(), std::vector<std::string>{"a"});
	EXPECT_EQ(h->configuration->writes, writes);
	EXPECT_EQ(h->engine->commandCount("deleteAccount"), 0u);

	// A fresh state with three lines separates the second rule from the first: here removal would
	// be allowed by count, but the editor id matches no line.
	startWith(threeLines(true));
	h->state->selectedAccountEditorId.set("gone");
	h->state->removeAccount();
	EXPECT_EQ(ids().size(), 3u) << "an editor id naming no line removes nothing";
}

TEST_F(SettingsEntries, SaveAndRegisterSavesSyncsAndReconnects)
{
	startWith(threeLines(true));
	// The list is copied, edited and set back as a whole, the way edits from the settings window
	// reach the state before a save.
	auto lines = h->state->accounts.get();
	lines[0].password = "new secret";
	lines[2].domain = "c2.example";
	h->state->accounts.set(lines);
	h->state->saveAndRegisterAccounts();
	EXPECT_EQ(h->passwords->items.at("a"), "pa") << "the registrar has not taken the new one yet";
	EXPECT_THAT(*h->configuration->text, HasSubstr("c2.example"));
	EXPECT_THAT(*h->configuration->text, ::testing::Not(HasSubstr("new secret")));
	// Line a changed in its password alone and c in its domain, and both are sent again. The
	// untouched b is not.
	EXPECT_THAT(accIds("modifyAccount"), ElementsAre("1", "3"));
	EXPECT_TRUE(h->log->has("Reconnect requested (settings-save)"));
	// The keyring takes the new password after the engine's answers are in and drained. Until then
	// it holds the earlier one, which the registrar is known to accept.
	h->engine->resolveAll(Result::succeededWithAccountMappingGeneration(2));
	h->main->drain();
	EXPECT_EQ(h->passwords->items.at("a"), "new secret");
}

// A port the URI would wrap (70000 to 4464) keeps a line from the engine
// like a blank domain does; the typed text is saved as it stands.
TEST_F(SettingsEntries, SaveAndRegisterHandsNoLineWithAPortOutOfRangeToTheEngine)
{
	// With b disabled at the start, only a and c get engine accounts, so c is mapped as 2 here and
	// not as 3.
	startWith(threeLines(false));
	auto lines = h->state->accounts.get();
	lines[0].domain = "a.example:70000";
	lines[1].enabled = true;
	lines[1].proxyMode = SipProxyMode::custom;
	// The port text "abc" is followed by a parameter, so the check has to find the port inside a
	// full SIP URI and not just at its end.
	lines[1].proxyHost = "sip:proxy.example:abc;transport=tcp";
	lines[2].domain = "c.example:5070";
	h->state->accounts.set(lines);
	h->state->saveAndRegisterAccounts();
	// Both reasons are in place before the engine has answered, since the save itself turns these
	// lines away.
	for (const char *id : {"a", "b"}) {
		const RegistrationState reg = h->state->registrationByAccountId.get().at(id);
		EXPECT_EQ(reg.statusCode, 0) << id;
		EXPECT_EQ(reg.reason, "Port out of range") << id;
	}
	h->engine->resolveAll(Result::success());
	h->main->drain();

	EXPECT_EQ(h->engine->commandCount("registerAccount"), 0u) << "b stays away from the engine";
	EXPECT_THAT(accIds("deleteAccount"), ElementsAre("1")) << "a's earlier registration goes";
	EXPECT_THAT(accIds("modifyAccount"), ElementsAre("2")) << "c, mapped as 2 while b was off";
	EXPECT_EQ(h->engine->commands("modifyAccount")[0].args["account"]["domain"], "c.example:5070");
	// After the answers only c is mapped: a was deleted and b never got an engine account.
	EXPECT_EQ(h->state->engineAccIdByAccountId, (std::map<std::string, int>{{"c", 2}}));
	EXPECT_THAT(*h->configuration->text, HasSubstr("a.example:70000"));
	EXPECT_THAT(*h->configuration->text, HasSubstr("sip:proxy.example:abc;transport=tcp"));
	EXPECT_EQ(line("a").domain, "a.example:70000");
}

// Pasted address fields lose the blanks around them when saved, so the line
// registers as the Address preview shows it; a domain that still cannot
// make an address keeps its line from the engine, once and for all saves.
TEST_F(SettingsEntries, SaveAndRegisterTrimsPastedAddressFieldsAndKeepsAnUnusableDomainAway)
{
	startWith(threeLines(true));
	auto lines = h->state->accounts.get();
	// Blanks go on both sides of the address fields and of the password, to show that the trimming
	// reaches the former and not the latter. The domain of c stays unusable after trimming because
	// of its parameter.
	lines[0].domain = " a2.example \n";
	lines[0].username = "ann ";
	lines[0].proxyMode = SipProxyMode::custom;
	lines[0].proxyHost = "\tproxy.example ";
	lines[0].password = " pa ";
	lines[2].domain = " c.example;transport=tcp";
	h->state->accounts.set(lines);
	h->state->saveAndRegisterAccounts();

	EXPECT_EQ(line("a").domain, "a2.example");
	EXPECT_EQ(line("a").username, "ann");
	EXPECT_EQ(line("a").proxyHost, "proxy.example");
	EXPECT_EQ(line("c").domain, "c.example;transport=tcp") << "only the ends are trimmed";
	EXPECT_THAT(*h->configuration->text, HasSubstr("domain=a2.example\n"));
	EXPECT_THAT(*h->configuration->text, HasSubstr("username=ann\n"));
	EXPECT_THAT(*h->configuration->text, HasSubstr("domain=c.example;transport=tcp\n"));

	const auto modified = h->engine->commands("modifyAccount");
	// A failed assertion ends the test here, so modified[0] is not read from an empty list.
	ASSERT_THAT(accIds("modifyAccount"), ElementsAre("1")) << "b is unchanged";
	EXPECT_EQ(modified[0].args["account"]["domain"], "a2.example");
	EXPECT_EQ(modified[0].args["account"]["username"], "ann");
	EXPECT_THAT(accIds("deleteAccount"), ElementsAre("3")) << "c's earlier registration goes";
	EXPECT_EQ(h->state->registrationByAccountId.get().at("c").reason, "Not configured");

	h->engine->resolveAll(Result::success());
	h->main->drain();
	EXPECT_EQ(h->passwords->items.at("a"), " pa ") << "a password is kept as typed";
	EXPECT_FALSE(h->state->engineAccIdByAccountId.contains("c"));
	// The second save starts with c enabled but unmapped. It must not be taken for a new line to
	// register, nor be deleted a second time.
	h->engine->clearCommands();
	h->state->saveAndRegisterAccounts();
	h->engine->resolveAll(Result::success());
	h->main->drain();
	EXPECT_EQ(h->engine->commandCount("registerAccount"), 0u) << "c is not handed to the engine again";
	EXPECT_EQ(h->engine->commandCount("deleteAccount"), 0u);
	EXPECT_FALSE(h->state->engineAccIdByAccountId.contains("c"));
}

TEST_F(SettingsEntries, NetworkSaveHandsTheRunningEngineItsSettingsAndResendsEveryLine)
{
	startWith(threeLines(true));
	// These edits touch the network settings alone, so any modifyAccount seen later comes from the
	// forced resend and not from a changed line.
	auto s = h->state->settings.get();
	s.sipSettings.stunServer = "stun.example.net:3478";
	s.sipSettings.dnsMode = SipDNSMode::custom;
	s.sipSettings.dnsServers = "10.0.0.53";
	s.sipSettings.rtpPort = 20000;
	s.sipSettings.rtpPortRange = 100;
	h->state->settings.set(s);
	EXPECT_EQ(h->engine->commandCount("setStunServer"), 0u) << "edits stay in memory until saved";

	h->state->saveNetworkSettings();
	EXPECT_THAT(*h->configuration->text, HasSubstr("stun.example.net:3478"));
	// The names are in sending order. The nameservers go first, then the STUN server and the RTP
	// ports, and the lines are resent last, so that they register with the new settings in place.
	const auto names = h->engine->commandNames();
	auto at = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
	EXPECT_LT(at("setCustomNameservers"), at("setStunServer"));
	EXPECT_LT(at("setStunServer"), at("setRtpPortRange"));
	EXPECT_LT(at("setRtpPortRange"), at("modifyAccount"));
	EXPECT_EQ(h->engine->commands("setCustomNameservers")[0].text(),
		R"(setCustomNameservers {"mode":"custom","servers":"10.0.0.53"})");
	EXPECT_EQ(h->engine->commands("setRtpPortRange")[0].text(), R"(setRtpPortRange {"port":20000,"range":100})");
	EXPECT_THAT(accIds("modifyAccount"), ElementsAre("1", "2", "3")) << "forced: every mapped line again";
	EXPECT_TRUE(h->log->hasPrefix("Registration route watchdog scheduled interval="));
}

TEST_F(SettingsEntries, LoggingSwitchReachesLoggersCallsAndGainWatch)
{
	startWith(threeLines(true));
	// Two confirmed calls are needed to show that the switch reaches each running call and not
	// just one.
	h->state->setCalls({ActiveCall(4, CallDirection::outgoing, "sip:x@x", CallState::confirmed, true, false, false,
				    false),
		ActiveCall(5, CallDirection::incoming, "sip:y@y", CallState::confirmed, true, false, false, false)});
	// Setting the calls may send commands of its own, so the list is emptied before the switch is
	// thrown.
	h->engine->clearCommands();
	auto s = h->state->settings.get();
	s.loggingEnabled = true;
	h->state->settings.set(s);
	h->state->applyLoggingSettings();
	EXPECT_TRUE(h->diagnostics->isDetailedLoggingEnabled());
	std::vector<std::string> traces;
	for (const auto &c : h->engine->commands("setAudioDiagnosticTraceDetailed"))
		traces.push_back(json::dump(c.args));
	EXPECT_THAT(traces, ElementsAre(R"({"callId":4,"enabled":true})", R"({"callId":5,"enabled":true})"));
	EXPECT_TRUE(h->called("audio.observeDeviceGains logging-enabled"));
	EXPECT_EQ(INIFile::parse(*h->configuration->text).string("logging", "enabled"), "1");
	// The switch takes effect on the running engine, so the calls are not cut by a restart.
	EXPECT_EQ(h->engine->commandCount("stop"), 0u);

	s.loggingEnabled = false;
	h->state->settings.set(s);
	h->state->applyLoggingSettings();
	EXPECT_FALSE(h->diagnostics->isDetailedLoggingEnabled());
	EXPECT_TRUE(h->called("audio.resetDeviceGainTracking"));
}

TEST_F(SettingsEntries, AudioAndDiagnosticsSavesDuringACallOnlySaveAndExport)
{
	startWith(threeLines(true));
	// One confirmed call is enough to put off the engine restart that these two saves would
	// otherwise ask for.
	h->state->setCalls(
		{ActiveCall(4, CallDirection::outgoing, "sip:x@x", CallState::confirmed, true, false, false, false)});
	auto s = h->state->settings.get();
	s.engineLogLevel = EngineLogLevel::debug;
	h->state->settings.set(s);
	const int writes = h->configuration->writes;
	h->state->saveDiagnosticsSettings();
	h->state->saveAudioSettings();
	EXPECT_EQ(h->configuration->writes, writes + 2);
	EXPECT_TRUE(h->log->has("Diagnostics settings saved; SIP restart deferred (active calls present)"));
	EXPECT_TRUE(h->log->has("Audio settings saved; SIP restart deferred (active calls present)"));
	// The chosen log level is placed in the environment at the save, even though the restart is
	// deferred.
	EXPECT_EQ(h->environment->get("ROVUZO_ENGINE_LOG_LEVEL"), "debug");
	EXPECT_EQ(h->engine->commandCount("stop"), 0u);
}

TEST_F(SettingsEntries, WarmUpEntriesGoToTheAudioServices)
{
	startWith(threeLines(true));
	// The state passes these values on unchanged together with the reason; the fake records false
	// as 0.
	h->state->setAudioDevicePrepEnabled(false, "settings");
	h->state->setAudioDevicePrepDurationMs(2500, "settings");
	h->state->updateIncomingAlertSound();
	EXPECT_TRUE(h->called("audio.setAudioDevicePrepEnabled 0 settings"));
	EXPECT_TRUE(h->called("audio.setAudioDevicePrepDurationMs 2500 settings"));
	EXPECT_EQ(h->count("sounds.updateIncomingAlertSound"), 1);
}

} // namespace
} // namespace rovuzo
