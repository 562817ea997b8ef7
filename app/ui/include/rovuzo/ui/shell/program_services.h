// What the `rovuzo` program hands the application state: the engine linked
// into this build, and the services around the state that this build has.
//
// SIP captures are written to the capture store the options name; the
// main-thread stall watch acts on the state once `attach` has linked it.
// Services whose own windows and devices are not in this build yet (headset
// control; the contacts store without a main queue) come in
// their least form here: each keeps calls working and logs what it leaves out,
// once per kind of request. The audio services are the state's own, on the
// sound server; the network is watched through rtnetlink and resolv.conf.
#pragma once

#include <rovuzo/app/links/call_link_handlers.h>

#include <rovuzo/app/audio/microphone_permission.h>
#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/diagnostics/sip_capture_store.h>
#include <rovuzo/core/engine/deferred_sip_engine.h>
#include <rovuzo/ui/settings/update_checks.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo::ui {

// Starts the desktop's sound settings (where a refused microphone is
// allowed again); false when none of the known programs starts.
bool openSoundSettings();

// The native engine of this build, or null when the build has none. It is
// in a module opened on the engine's first command (or its load()); without
// the module the engine never starts.
std::shared_ptr<DeferredSipEngine> linkedEngine();

// The state the services act on and its main queue; empty until attached.
struct ProgramLink {
	std::weak_ptr<AppState> app;
	std::shared_ptr<MainQueue> main;
};

struct ProgramServices {
	std::shared_ptr<JournalRecorder> journal;
	// The journal store behind `journal`, when the options allowed one.
	std::shared_ptr<CallJournalStore> journalStore;
	std::shared_ptr<ContactsDirectory> contacts;
	// The contacts store behind `contacts`, when the options gave a main queue.
	std::shared_ptr<ContactsStore> contactsStore;
	std::shared_ptr<CallSounds> callSounds;
	// The sounds switch of the call sounds.
	std::shared_ptr<SoundSwitch> soundSwitch;
	std::shared_ptr<HeadsetRemote> headset;
	std::shared_ptr<AudioController> audio;
	// The microphone permission of `audio`, for the main window's banner.
	std::shared_ptr<MicrophonePermission> microphone;
	std::shared_ptr<StackControl> stack;
	std::shared_ptr<AppShell> shell;
	std::shared_ptr<NetworkSources> network;
	std::shared_ptr<ProgramLink> link = std::make_shared<ProgramLink>();
	// The update checker the shell made at the state's start; none without
	// an update feed.
	std::function<std::shared_ptr<UpdateManager>()> updateManager = [] { return std::shared_ptr<UpdateManager>(); };

	// Links the services to the state made with them; before its start().
	void attach(const std::shared_ptr<AppState> &app, std::shared_ptr<MainQueue> main) const
	{
		link->app = app;
		link->main = std::move(main);
		for (const auto &a : attachments)
			a(app);
	}
	// What other services need once the state exists; attach() runs them.
	std::vector<std::function<void(const std::shared_ptr<AppState> &)>> attachments;

	// Puts every service into the state's dependencies.
	void installInto(AppState::Dependencies &deps) const
	{
		deps.journal = journal;
		deps.contacts = contacts;
		deps.callSounds = callSounds;
		if (soundSwitch)
			deps.sounds = soundSwitch;
		deps.headset = headset;
		deps.audio = audio;
		deps.stack = stack;
		deps.shell = shell;
		deps.network = network;
	}
};

struct ProgramServiceOptions {
	// Where SIP captures go; none: the shared store in the support folder.
	std::shared_ptr<SipCaptureStore> captures = nullptr;
	// The main queue the audio services run on; none: no audio services
	// (`audio` stays empty).
	std::shared_ptr<MainQueue> main = nullptr;
	// Where the journal window keeps its settings and seen missed calls. With
	// `main`, the records go through a journal store that the window reads;
	// without, they are only appended to the journal.
	std::shared_ptr<UserDefaults> defaults = nullptr;
	// With `main`: the address book the contacts store reads; none: the
	// vCard folder.
	std::shared_ptr<AddressBook> addressBook = nullptr;
	// "1" when the build's tree had changes (the version line then ends in
	// " dirty=1").
	std::string buildDirty = {};
	// The desktop's call-link handlers and the start-up offer's question;
	// without both the offer is not made.
	std::shared_ptr<CallLinkHandlers> linkHandlers = nullptr;
	DefaultHandlerOfferPrompt offerPrompt = nullptr;
	// The base address of the update feeds (https://…); empty: the build
	// has none and never checks for updates.
	std::string updateFeedBase = {};
	// How an update check tells the user; none: a message box.
	UpdateNoticePresenter updateNotices = nullptr;
};

// The services over `engine`. `log` is the shared text log; `version` the
// version line's version and `commit` its commit (empty: none).
ProgramServices makeProgramServices(std::shared_ptr<SipEngine> engine, std::function<void(std::string_view)> log,
	std::string version, std::string commit, ProgramServiceOptions options = {});

} // namespace rovuzo::ui
