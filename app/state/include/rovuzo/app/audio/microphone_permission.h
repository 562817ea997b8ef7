// The microphone permission of the application state: keeps the published
// microphoneAccessState in step with the platform, asks for access when an
// action needs it, guards placing and answering calls, and reacts to changes
// (a grant re-reads the devices and re-applies the profile; a loss releases
// everything that holds the devices open ahead of a call). Also re-reads the
// contacts permission on activation and opens the privacy settings.
//
// Main thread: the operations that may be called from elsewhere re-post
// themselves to the main queue holding the state weakly; the access-request
// completion arrives on any thread and is posted the same way.
#pragma once

#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/core/support/dispatch.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

class AppState;

class MicrophonePermission : public std::enable_shared_from_this<MicrophonePermission> {
public:
	// The fallback the privacy pane opens when no settings address opens.
	static constexpr const char *settingsApplicationPath = "/System/Applications/System Settings.app";

	struct Hooks {
		// The platform's authorisation number (0 to 3; other values count as
		// undecided). None: always authorised.
		std::function<int()> authorizationStatus;
		// Asks the platform for access; the completion may run on any thread.
		// None: completes at once with the status read again.
		std::function<void(std::function<void(bool granted)> completion)> requestAccess;
		// The device refresh and the profile apply of the grant reaction:
		// (id or none for the selection, reason).
		std::function<void()> refreshDevicesSync;
		std::function<void(std::optional<std::string> id, const std::string &reason)> applyProfile;
		// Whether the selected profile's devices resolve and are available.
		std::function<bool()> selectedProfileAvailable;
		// The loss reaction's three steps, each with the reason.
		std::function<void(const std::string &reason)> cancelAudioDevicePrep;
		std::function<void(const std::string &reason)> stopOutgoingCallPrewarm;
		std::function<void(const std::string &reason)> stopRemoteIncomingCallPrewarm;
		// The contacts store's permission (same four cases), its refresh and
		// reload. None: contacts are not checked.
		std::function<MicrophoneAccessState()> contactsAccessState;
		std::function<void()> refreshContactsAccessState;
		std::function<void(const std::string &reason)> reloadContacts;
		// Opens an address or an application path; true when it opened.
		std::function<bool(const std::string &url)> openURL;
		std::function<bool(const std::string &path)> openApplication;
	};

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<TextLog> log;
		Hooks hooks;
	};

	static std::shared_ptr<MicrophonePermission> create(Dependencies deps);
	void attach(std::weak_ptr<AppState> app);

	void refreshMicrophoneAccessState(const std::string &reason);
	void microphoneAccessGranted(const std::string &reason);
	void microphoneAccessLost(const std::string &reason);
	void requestMicrophoneAccess(const std::string &reason);
	void microphoneAccessRequestCompleted(bool granted, const std::string &reason);
	// False (with a "Blocked <action>: ..." line) unless authorised; an
	// undecided permission starts the request. The action is not resumed.
	bool ensureMicrophoneAccess(const std::string &action);
	void refreshPermissionsOnActivation();
	void openPrivacySettings(const std::string &anchor, const std::string &reason);

	// The privacy-settings addresses tried in order for an anchor.
	static std::vector<std::string> privacySettingsCandidates(const std::string &anchor);

private:
	explicit MicrophonePermission(Dependencies deps);
	int status() const;
	void log(const std::string &line) const { deps_.log->append(line); }
	// Re-posts `fn` to the main queue when not on it; true when it did.
	bool hop(std::function<void(MicrophonePermission &)> fn);

	Dependencies deps_;
	std::weak_ptr<AppState> app_;
};

} // namespace rovuzo
