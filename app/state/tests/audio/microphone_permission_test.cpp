// The microphone permission: refresh with its grant and loss reactions, the
// access request, the call guard, the contacts check on activation and the
// privacy settings, with every neighbour recorded.
#include <rovuzo/app/audio/microphone_permission.h>

#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;

// Kept apart from the test fixture so that table tests can build a fresh rig for each row. The
// hooks capture this, so a rig must stay where it was constructed.
struct PermissionRig {
	PermissionRig()
	{
		h.start();
		MicrophonePermission::Hooks hooks;
		hooks.authorizationStatus = [this] { return status; };
		// Keeps the completion instead of answering, so a test decides when, and on which thread,
		// the user's answer arrives.
		hooks.requestAccess = [this](std::function<void(bool)> completion) {
			steps.push_back("request");
			pendingCompletion = std::move(completion);
		};
		hooks.refreshDevicesSync = [this] { steps.push_back("refresh"); };
		hooks.applyProfile = [this](std::optional<std::string> id, const std::string &reason) {
			// A missing profile id is recorded as "selected", which tells re-applying the selected
			// profile apart from switching to "auto".
			steps.push_back("apply " + id.value_or("selected") + " " + reason);
		};
		hooks.selectedProfileAvailable = [this] { return selectedAvailable; };
		hooks.cancelAudioDevicePrep = [this](const std::string &r) { steps.push_back("cancel-prep " + r); };
		hooks.stopOutgoingCallPrewarm = [this](const std::string &r) { steps.push_back("stop-outgoing " + r); };
		hooks.stopRemoteIncomingCallPrewarm = [this](const std::string &r) {
			steps.push_back("stop-incoming " + r);
		};
		hooks.contactsAccessState = [this] { return contacts; };
		// The new contacts state becomes visible only through this refresh, so a test can tell the
		// state before it from the state after it.
		hooks.refreshContactsAccessState = [this] { contacts = contactsAfterRefresh; };
		hooks.reloadContacts = [this](const std::string &r) { steps.push_back("reload-contacts " + r); };
		hooks.openURL = [this](const std::string &url) {
			steps.push_back("open " + url);
			return opens;
		};
		hooks.openApplication = [this](const std::string &path) {
			steps.push_back("launch " + path);
			return launches;
		};
		permission = MicrophonePermission::create({h.main, h.log, hooks});
		permission->attach(h.state);
		// Start-up and attaching may have logged, and tests that look at the first or the complete
		// set of lines need an empty log.
		h.log->lines.clear();
	}

	StateHarness h;
	std::shared_ptr<MicrophonePermission> permission;
	// The raw system value: 0 is undecided, 1 restricted, 2 denied and 3 authorized, as the tables
	// below show.
	int status = 3;
	bool selectedAvailable = true;
	MicrophoneAccessState contacts = MicrophoneAccessState::notDetermined;
	MicrophoneAccessState contactsAfterRefresh = MicrophoneAccessState::notDetermined;
	bool opens = true;
	bool launches = true;
	std::vector<std::string> steps;
	std::function<void(bool)> pendingCompletion;
};

// Inheriting the rig lets test bodies use its members directly.
class Permission : public ::testing::Test, public PermissionRig {};

// A grant refreshes the devices and applies one profile. A loss cancels the device preparation and
// both kinds of prewarm. The recorded steps are compared as a whole, so an extra or reordered
// reaction fails as well.
TEST_F(Permission, ChangesRunExactlyOneReaction)
{
	struct Case {
		const char *name;
		int from;
		int to;
		bool autoSwitch;
		bool selectedAvailable;
		std::vector<std::string> steps;
	};
	// The automatic profile is applied only when switching is on and the selected devices are
	// gone. In the last row the raw value 9 maps to undecided, the state already held, so it
	// counts as no change.
	const Case cases[] = {
		{"granted, switching off", 2, 3, false, false,
			{"refresh", "apply selected post-permission:app-activated"}},
		{"granted, selected devices present", 2, 3, true, true,
			{"refresh", "apply selected post-permission:app-activated"}},
		{"granted, selected devices gone", 2, 3, true, false,
			{"refresh", "apply auto post-permission-auto:app-activated"}},
		{"revoked", 3, 2, false, true,
			{"cancel-prep microphone-access:app-activated", "stop-outgoing microphone-access:app-activated",
				"stop-incoming microphone-access:app-activated"}},
		{"undecided to restricted", 0, 1, false, true,
			{"cancel-prep microphone-access:app-activated", "stop-outgoing microphone-access:app-activated",
				"stop-incoming microphone-access:app-activated"}},
		{"unchanged", 3, 3, false, true, {}},
		{"out of range counts as undecided", 0, 9, false, true, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PermissionRig r;
		// The state gets the old value and the hook the new one, so the refresh below sees exactly
		// one transition.
		r.h.state->microphoneAccessState.set(microphoneAccessState(c.from));
		r.h.state->setAutoProfileSwitchingEnabled(c.autoSwitch);
		r.selectedAvailable = c.selectedAvailable;
		r.status = c.to;
		// The setup above may have logged, and the transition must be the first line.
		r.h.log->lines.clear();
		r.permission->refreshMicrophoneAccessState("app-activated");
		EXPECT_EQ(r.steps, c.steps);
		EXPECT_EQ(r.h.state->microphoneAccessState.get(), microphoneAccessState(c.to));
		// Without a change there is neither a reaction nor a log line.
		if (c.steps.empty()) {
			EXPECT_TRUE(r.h.log->lines.empty());
			continue;
		}
		EXPECT_EQ(r.h.log->lines.front(),
			"Mic permission state " + std::string(rawValue(microphoneAccessState(c.from))) + " -> " +
				std::string(rawValue(microphoneAccessState(c.to))) + " (app-activated)");
		// A grant logs exactly three lines; the last one records that no audio device is opened
		// merely because permission was given.
		if (c.to == 3) {
			EXPECT_THAT(r.h.log->lines, ElementsAre(::testing::_,
							    "Mic permission granted (app-activated); refreshing "
							    "devices and re-applying profile",
							    "Audio activation skipped post-permission; will open "
							    "devices only when needed"));
		}
	}
}

// The decision uses the raw status, not the mapped state: an unknown value such as 5 is refused
// here, although mapping an out-of-range value gives undecided, which would ask.
TEST_F(Permission, RequestDependsOnTheRawStatus)
{
	struct Case {
		int status;
		std::string line;
		bool asks;
	};
	const Case cases[] = {
		{1, "Mic permission request skipped (main-window) status=restricted", false},
		{2, "Mic permission request skipped (main-window) status=denied", false},
		{3, "Mic permission already granted (main-window)", false},
		{0, "Mic permission requested (main-window) status_before=not_determined", true},
		{5, "Mic permission request skipped (main-window) status=unknown", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		PermissionRig r;
		r.status = c.status;
		r.permission->requestMicrophoneAccess("main-window");
		EXPECT_TRUE(r.h.log->has(c.line));
		// The completion is set only if the request hook ran, so it shows whether the user was
		// asked.
		EXPECT_EQ(r.pendingCompletion != nullptr, c.asks);
	}
}

TEST_F(Permission, UndecidedGuardAsksAndRefusesAndTheGrantDoesNotResumeTheCall)
{
	// Both the raw status and the stored state start out undecided, so the guard has no transition
	// to handle before it asks.
	status = 0;
	h.state->microphoneAccessState.set(MicrophoneAccessState::notDetermined);
	EXPECT_FALSE(permission->ensureMicrophoneAccess("outgoing-call"));
	EXPECT_TRUE(h.log->has("Blocked outgoing-call: mic permission pending"));
	ASSERT_TRUE(pendingCompletion);

	// The user grants; the completion arrives on another thread.
	status = 3;
	// The status changes before the completion runs because it is read again afterwards for
	// status_after. Joining the thread first leaves only the work posted to the main queue for the
	// drain below.
	std::thread([c = pendingCompletion] { c(true); }).join();
	h.main->drain();
	EXPECT_TRUE(
		h.log->has("Mic permission request completed granted=true status_after=authorized (outgoing-call)"));
	EXPECT_TRUE(h.log->has("Mic permission state notDetermined -> authorized (request-complete:outgoing-call)"));
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::authorized);
	// The blocked call is not placed after the grant; the user has to start it again, and the
	// guard then lets it through.
	EXPECT_FALSE(h.called("engine.makeCall"));
	EXPECT_TRUE(permission->ensureMicrophoneAccess("outgoing-call"));
}

// The stored state still says authorized. The guard reads the live status first, so a permission
// withdrawn in the meantime is noticed and logged before the call is refused.
TEST_F(Permission, DeniedGuardRefusesWithoutAsking)
{
	status = 2;
	EXPECT_FALSE(permission->ensureMicrophoneAccess("answer"));
	EXPECT_TRUE(h.log->has("Mic permission state authorized -> denied (ensure:answer)"));
	EXPECT_TRUE(h.log->has("Blocked answer: mic permission denied"));
	EXPECT_FALSE(pendingCompletion);
}

TEST_F(Permission, OffMainThreadCallsHopToTheMainQueue)
{
	status = 2;
	std::thread([this] { permission->refreshMicrophoneAccessState("elsewhere"); }).join();
	// After the thread has finished the state is still the old one; it changes only when the main
	// queue runs.
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::authorized);
	h.main->drain();
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::denied);
}

TEST_F(Permission, ActivationReloadsContactsOnceWhenTheyBecomeAllowed)
{
	// The hook applies this value during the activation, which makes the first call see a change
	// and the second one none.
	contactsAfterRefresh = MicrophoneAccessState::authorized;
	permission->refreshPermissionsOnActivation();
	EXPECT_TRUE(h.log->has("Contacts permission state notDetermined -> authorized (app-activated)"));
	// The microphone status stays authorized, so the contacts reload is the only step.
	EXPECT_THAT(steps, ElementsAre("reload-contacts app-activated-permission-changed"));
	h.log->lines.clear();
	permission->refreshPermissionsOnActivation();
	EXPECT_TRUE(h.log->lines.empty());
	EXPECT_EQ(steps.size(), 1u);
}

TEST_F(Permission, PrivacySettingsTryEachAddressThenTheApplication)
{
	const auto candidates = MicrophonePermission::privacySettingsCandidates("Privacy_Microphone");
	ASSERT_EQ(candidates.size(), 2u);
	EXPECT_NE(candidates[0].find("Privacy_Microphone"), std::string::npos);

	permission->openPrivacySettings("Privacy_Microphone", "microphone");
	EXPECT_TRUE(h.log->has("Opened System Settings reason=microphone url=" + candidates[0]));
	// The first address opened, so the second one and the application were not tried.
	EXPECT_EQ(steps.size(), 1u);

	// With no address opening, the two URLs and the application launch make three steps.
	opens = false;
	steps.clear();
	permission->openPrivacySettings("Privacy_Contacts", "contacts");
	EXPECT_EQ(steps.size(), 3u);
	EXPECT_TRUE(h.log->has("Opened System Settings fallback reason=contacts"));
	// Now the last resort fails too, which must end in a log line.
	launches = false;
	permission->openPrivacySettings("Privacy_Contacts", "contacts");
	EXPECT_TRUE(h.log->has("Failed to open System Settings reason=contacts"));
}

} // namespace
} // namespace rovuzo
