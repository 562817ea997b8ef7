// An application state on the Qt main queue with in-memory neighbours, and a
// WindowActions that records what the windows asked for.
#pragma once

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/shell/qt_main_queue.h>
#include <rovuzo/ui/shell/window_actions.h>
#include <rovuzo/ui/shell/windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace rovuzo::ui::test {

class MemoryConfiguration final : public ConfigurationStorage {
public:
	std::filesystem::path iniPath() const override { return "/nonexistent/config.ini"; }
	// Reports no stored configuration on every call, even after write(), which discards what it is
	// given.
	std::optional<INIFile> load() override { return std::nullopt; }
	void write(const INIFile &) override {}
	std::string keepDamagedCopy() override { return {}; }
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override { return {}; }
};
// Storing and removing report success so that callers take their normal path, yet password() still
// finds nothing afterwards; a test cannot read back a password it set.
class NoPasswords final : public LinePasswordStore {
public:
	std::optional<std::string> password(const std::string &) override { return std::nullopt; }
	bool setPassword(const std::string &, const std::string &) override { return true; }
	bool removePassword(const std::string &) override { return true; }
};
class NoLog final : public TextLog {
public:
	void append(std::string_view) override {}
	void setEnabled(bool) override {}
};
class NoSounds final : public SoundSwitch {
public:
	void setSoundsEnabled(bool) override {}
};
// Describes a machine without default devices: every lookup is empty, whatever device number is
// asked for.
class NoAudio final : public AudioHardwareView {
public:
	std::optional<std::uint32_t> defaultInputDeviceID() const override { return std::nullopt; }
	std::optional<std::uint32_t> defaultOutputDeviceID() const override { return std::nullopt; }
	std::optional<std::string> deviceUID(std::uint32_t) const override { return std::nullopt; }
	std::optional<std::uint32_t> transportType(std::uint32_t) const override { return std::nullopt; }
	std::string transportTypeLabel(std::uint32_t) const override { return "unknown"; }
};

// Each call creates its own stubs, so two states share only the queue the caller passes in.
inline std::shared_ptr<AppState> makeAppState(std::shared_ptr<MainQueue> main)
{
	AppState::Dependencies deps;
	deps.main = std::move(main);
	deps.passwordStore = std::make_shared<NoPasswords>();
	deps.configuration = std::make_shared<MemoryConfiguration>();
	deps.log = std::make_shared<NoLog>();
	deps.sounds = std::make_shared<NoSounds>();
	deps.audioHardware = std::make_shared<NoAudio>();
	return AppState::create(std::move(deps));
}

// What a window shows in use: one enabled line ("Work", alice at
// pbx.example.org) and microphone access, as the started program has on Linux.
// Without them the window carries its set-up banners.
inline void configureLineInUse(AppState &app)
{
	// This is a local copy; the edits below reach the application only through accounts.set().
	auto lines = app.accounts.get();
	// Guarantees that lines[0] exists. With lines already present, the first is overwritten in
	// place and the others stay as they are.
	if (lines.empty())
		lines.push_back(SipAccount::defaultSingleAccount());
	lines[0].name = "Work";
	lines[0].domain = "pbx.example.org";
	lines[0].username = "alice";
	lines[0].enabled = true;
	app.accounts.set(lines);
	app.microphoneAccessState.set(MicrophoneAccessState::authorized);
}

// Every operation as one line: "answer 3 answer", "dtmf 5", "log <line>" ...
class RecordingActions final : public WindowActions {
public:
	std::vector<std::string> calls;

	// Keeps call order and compares plain text, not words: "hold 1" also matches "hold 12", and
	// "answer" also matches "answerAndMerge". End the prefix with a space to select one operation.
	std::vector<std::string> matching(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const auto &c : calls)
			if (c.rfind(prefix, 0) == 0)
				out.push_back(c);
		return out;
	}

	void answer(int id, const std::string &r) override { add("answer " + std::to_string(id) + " " + r); }
	void answerWithSipCapture(int id, const std::string &r, SipCaptureContentMode m) override
	{
		// Same beginning as a plain answer, with the capture mode appended, so matching("answer 3
		// ") returns both kinds.
		add("answer " + std::to_string(id) + " " + r + " " + std::string(kSipCaptureContentModes.raw(m)));
	}
	void decline(int id, const std::string &r) override { add("decline " + std::to_string(id) + " " + r); }
	void endCall(int id, const std::string &r) override { add("end " + std::to_string(id) + " " + r); }
	void answerAndMerge() override { add("answerAndMerge"); }
	void toggleHold(int id) override { add("hold " + std::to_string(id)); }
	void toggleMute(int id) override { add("mute " + std::to_string(id)); }
	void toggleMuteAll() override { add("muteAll"); }
	void unmerge(int id) override { add("unmerge " + std::to_string(id)); }
	void startSipCapture(int id, SipCaptureContentMode m, const std::string &r) override
	{
		add("capture " + std::to_string(id) + " " + std::string(kSipCaptureContentModes.raw(m)) + " " + r);
	}
	void sendDTMF(const std::string &d) override { add("dtmf " + d); }
	void playKeypadFeedback(const std::string &d) override { add("feedback " + d); }
	void requestCall(std::optional<NewOutgoingCallPolicy> p, std::optional<SipCaptureContentMode> c) override
	{
		// A dash holds the place of an absent choice, so the policy stays first and the capture
		// mode second: with neither given the line is "requestCall - -".
		add("requestCall " + std::string(p ? kNewOutgoingCallPolicies.raw(*p) : "-") + " " +
			std::string(c ? kSipCaptureContentModes.raw(*c) : "-"));
	}
	void resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy p, bool remember) override
	{
		// The suffix appears only when the choice is to be remembered; otherwise the line ends
		// after the policy.
		add("resolvePolicy " + std::string(kNewOutgoingCallPolicies.raw(p)) + (remember ? " remember" : ""));
	}
	void blindTransfer(int id, const std::string &t) override { add("blind " + std::to_string(id) + " " + t); }
	void attendedTransfer(int id, int to) override
	{
		add("attended " + std::to_string(id) + " " + std::to_string(to));
	}
	void merge(int id, int with) override { add("merge " + std::to_string(id) + " " + std::to_string(with)); }
	// Each request's completion waits here until the test runs it.
	std::vector<std::function<void(std::optional<CallStats>)>> statsRequests;
	void requestCallStats(int id, std::function<void(std::optional<CallStats>)> done) override
	{
		add("stats " + std::to_string(id));
		// Stored in the same order as the "stats" lines, so while neither vector is altered by the
		// test, statsRequests[0] belongs to the first of them. Nothing here runs it, which lets a
		// test deliver the result late or not at all.
		statsRequests.push_back(std::move(done));
	}
	void setDoNotDisturb(bool on, const std::string &r) override
	{
		add(std::string("dnd ") + (on ? "on " : "off ") + r);
	}
	void selectOutgoingAccount(const std::string &id, const std::string &r, const std::string &prev) override
	{
		// With an empty previous account the line still ends in "from " and its trailing space,
		// which an exact comparison must include.
		add("account " + id + " " + r + " from " + prev);
	}
	void applyProfile(const std::string &id, const std::string &r, const std::string &restore) override
	{
		add("profile " + id + " " + r + " restore " + restore);
	}
	void dismissTransientCallStatus(const std::string &r) override { add("dismissStatus " + r); }
	void dismissCallOutcomeCard(int id, const std::string &r) override
	{
		add("dismissOutcome " + std::to_string(id) + " " + r);
	}
	void requestMicrophoneAccess(const std::string &r) override { add("requestMic " + r); }
	void openPrivacySettings(const std::string &a, const std::string &r) override { add("privacy " + a + " " + r); }
	// The flag is not recorded, so calls differing only in it give equal lines.
	void updateRemoteHookCallContext(const std::string &r, bool) override { add("hook " + r); }
	void saveConfiguration() override { add("save"); }
	void announce(const std::string &t) override { add("announce " + t); }
	// Log lines share the list with the operations, so a test comparing all of calls sees them
	// too; matching() picks out the wanted ones.
	void log(std::string_view line) override { add("log " + std::string(line)); }

private:
	// The single point where calls grows. It takes no lock, so operations and the test's reads
	// belong on one thread.
	void add(std::string s) { calls.push_back(std::move(s)); }
};

} // namespace rovuzo::ui::test
