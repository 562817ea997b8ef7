/*
 * Builds the services that the application state runs on and ties them to the machine's sound,
 * network, headset and desktop. makeProgramServices() chooses between a full service and a plain
 * substitute, mostly by whether the options carry a main queue. The state does not exist yet at
 * that point, so work that needs it is queued in attachments, to be called with the state, while
 * the shared link gives the shell the queue and state at the time of use. The journal and the
 * sounds are built before the audio services, which take both.
 */
#include <rovuzo/ui/shell/program_services.h>

#include <rovuzo/app/audio/audio_services.h>
#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/settings/engine_choices.h>
#include <rovuzo/app/sounds/call_alert_sounds.h>
#include <rovuzo/app/startup/program_command_line.h>
#include <rovuzo/app/windows/status_rules.h>
#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/stall_monitor.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/core/journal/call_journal.h>
#include <rovuzo/headset/remote_control_manager.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/system_network_monitor.h>
#include <rovuzo/sounds/dtmf_tone_player.h>
#include <rovuzo/sounds/sound_manager.h>
#include <rovuzo/sounds/system_sound_outputs.h>
#include <rovuzo/ui/headset/usb_headset_remote.h>
#include <rovuzo/ui/shell/engine_module.h>
#include <rovuzo/ui/shell/main_thread_activity.h>

#include <algorithm>
#include <map>

#include <rovuzo/platform/sleep_watch.h>

#include <QGuiApplication>
#include <QProcess>

#include <mutex>
#include <set>

namespace rovuzo::ui {

// Null tells the caller that this build has no engine module.
std::shared_ptr<DeferredSipEngine> linkedEngine()
{
#ifdef ROVUZO_ENGINE_MODULE
	return EngineModule::shared().makeEngine();
#else
	return nullptr;
#endif
}

namespace {

using Log = std::function<void(std::string_view)>;

// Logs "<what> is not available in this build" once per kind.
class Absent {
public:
	explicit Absent(Log log) : log_(std::move(log)) {}
	void note(const std::string &what)
	{
		{
			// The lock covers only the set; the log function runs outside it, so a slow log, or
			// one that comes back here, cannot block on this mutex.
			std::lock_guard lock(mutex_);
			if (!noted_.insert(what).second)
				return;
		}
		log_(what + " is not available in this build");
	}
	void log(std::string_view line) const { log_(line); }

private:
	Log log_;
	std::mutex mutex_;
	std::set<std::string> noted_;
};

// Used when the options lack a main queue or settings. Events go straight to the shared journal
// and no copy is kept here, so reload() has nothing to do.
class ProgramJournal final : public JournalRecorder {
public:
	void record(const CallJournalEvent &event) override { CallJournal::shared().append(event); }
	void reload(bool) override {}
	void flush() override { CallJournal::shared().shutdown(); }
};

// The directory for a program without a main queue: its list is empty, no number resolves to a
// contact, and bootstrap() logs once that contacts are absent.
class ProgramContacts final : public ContactsDirectory {
public:
	explicit ProgramContacts(std::shared_ptr<Absent> absent) : absent_(std::move(absent)) {}
	void bootstrap(const std::string &) override { absent_->note("Contacts"); }
	void reload(const std::string &) override {}
	Subject<void> &contactsChanged() override { return changed_; }
	std::vector<ContactRecord> contactList() const override { return {}; }
	void clearPresenceStates(const std::string &) override {}
	std::optional<ContactRecord> resolve(const std::string &, const std::optional<std::string> &) override
	{
		return std::nullopt;
	}
	void updatePresence(const std::string &, ContactPresenceState, const std::string &) override {}

private:
	std::shared_ptr<Absent> absent_;
	Subject<void> changed_;
};

// Captures go to the capture store; the state decides what is captured.
class ProgramStack final : public StackControl {
public:
	// The capture store must not be null, since the methods below use it unchecked;
	// makeProgramServices() puts in the shared store when the options name none.
	ProgramStack(std::shared_ptr<Absent> absent, std::shared_ptr<SipCaptureStore> captures)
	    : absent_(std::move(absent)), captures_(std::move(captures))
	{
	}
	std::optional<SipCaptureManifest> beginSipCapture(const std::string &callUUID, int callId,
		std::optional<std::string> direction, std::optional<std::string> remoteURI,
		const SipCapturePolicy &policy) override
	{
		return captures_->beginCapture(callUUID, callId, std::move(direction), std::move(remoteURI), policy);
	}
	std::optional<SipCaptureManifest> appendSipCapture(const SipTraceFrame &frame, const std::string &callUUID,
		const SipCapturePolicy &policy, std::optional<std::string> direction,
		std::optional<std::string> remoteURI) override
	{
		return captures_->append(frame, callUUID, policy, std::move(direction), std::move(remoteURI));
	}
	std::optional<SipCaptureManifest> finalizeSipCapture(const std::string &callUUID) override
	{
		return captures_->finalize(callUUID);
	}
	std::optional<SipCaptureManifest> sipCaptureManifest(const std::string &callUUID) override
	{
		return captures_->manifest(callUUID);
	}

private:
	std::shared_ptr<Absent> absent_;
	std::shared_ptr<SipCaptureStore> captures_;
};

// The machine's network from the rtnetlink monitor, opened on first use and
// shared by the path and the system network watches.
class ProgramNetwork final : public NetworkSources {
public:
	explicit ProgramNetwork(std::shared_ptr<Absent> absent) : absent_(std::move(absent)) {}
	std::shared_ptr<void> watchPath(PathHandler handler) override
	{
		return monitor().watchPath(std::move(handler));
	}
	std::shared_ptr<void> watchSystemNetwork(SnapshotHandler handler) override
	{
		return monitor().watchSystemNetwork(std::move(handler));
	}

private:
	platform::SystemNetworkChangeMonitor &monitor()
	{
		// Two watchers that arrive together must get the same monitor. The lock ends with this
		// call, but the reference stays good because monitor_ is set once and never replaced.
		std::lock_guard lock(mutex_);
		if (!monitor_) {
			// The monitor is kept even if it fails to run, so the failure is logged once and not
			// on each new watch.
			monitor_ = platform::SystemNetworkChangeMonitor::create();
			// Without it the network counts as online and never changes.
			if (!monitor_->running())
				absent_->log("Network change monitoring could not start (" + monitor_->failure() +
					     "); the network counts as online");
		}
		return *monitor_;
	}
	std::shared_ptr<Absent> absent_;
	std::mutex mutex_;
	std::shared_ptr<platform::SystemNetworkChangeMonitor> monitor_;
};

// Holds what the program offers the state as a shell: version text, stall monitor, update checks
// and the offer to handle call links. Callbacks that may outlive a call capture the shared log or
// queue and not the shell itself.
class ProgramShell final : public AppShell {
public:
	ProgramShell(std::shared_ptr<Absent> absent, std::shared_ptr<ProgramLink> link, std::string version,
		std::string commit, std::string dirty, std::shared_ptr<CallLinkHandlers> linkHandlers,
		DefaultHandlerOfferPrompt offerPrompt, std::string updateFeedBase, UpdateNoticePresenter updateNotices)
	    : absent_(std::move(absent)), link_(std::move(link)), version_(std::move(version)),
	      commit_(std::move(commit)), dirty_(std::move(dirty)), linkHandlers_(std::move(linkHandlers)),
	      offerPrompt_(std::move(offerPrompt)), updateFeedBase_(std::move(updateFeedBase)),
	      updateNotices_(std::move(updateNotices))
	{
	}
	std::string versionText() override { return versionLine(version_, commit_, dirty_); }
	void startStallMonitor(std::function<void(std::chrono::milliseconds)> report) override
	{
		// The link may receive its queue after the shell is made; a call before then does nothing
		// and can be repeated.
		if (!link_->main)
			return;
		if (!stallMonitor_) {
			// The monitor takes the queue by reference, so the shell keeps a share of its own in
			// case the link lets go first.
			main_ = link_->main;
			try {
				stallMonitor_ = std::make_unique<MainThreadStallMonitor>(*main_);
			} catch (const std::exception &e) {
				// stallMonitor_ is still null after a throw, so a later call tries again.
				absent_->log(std::string("Main-thread stall monitor not started: ") + e.what());
				return;
			}
			// The monitor checks only while the main thread runs work.
			MainThreadStallMonitor *monitor = stallMonitor_.get();
			// MainThreadActivity asserts that it is made on the main thread with an application
			// present, so the first successful call has to come from there.
			activity_ = std::make_unique<MainThreadActivity>(
				[monitor] { monitor->mainBusy(); }, [monitor] { monitor->mainIdle(); });
		}
		// Runs on repeated calls too: the monitor and the activity watch are built once, but each
		// call passes start() its own report function.
		stallMonitor_->start([report = std::move(report)](std::int64_t ms) {
			if (report)
				report(std::chrono::milliseconds(ms));
		});
	}
	void createUpdateManager(UpdateChannel channel, bool automaticallyChecks) override
	{
		// The log callback holds the shared Absent, so it stays usable without the shell. With no
		// presenter given, notices go to message boxes.
		updates_ = makeProgramUpdateManager(
			{.feedBase = updateFeedBase_,
				.runningVersion = version_,
				.log = [absent = absent_](std::string_view l) { absent->log(l); },
				.present = updateNotices_ ? updateNotices_ : messageBoxUpdatePresenter()},
			channel, automaticallyChecks);
	}
	// The checker made at start; none before or without an update feed.
	std::shared_ptr<UpdateManager> updateManager() const { return updates_; }
	void offerDefaultCallLinkHandler(const std::string &reason) override
	{
		// The state is held weakly by the link; if it is gone, or handlers or prompt were not
		// supplied, there is nothing to offer.
		auto app = link_->app.lock();
		if (!app || !linkHandlers_ || !offerPrompt_)
			return;
		// Each question to the desktop starts xdg-mime: seconds in all on a
		// busy machine, so they run on a queue of their own.
		DefaultHandlerOfferThreads threads;
		// Without a main queue both thread functions stay empty, and no worker queue is made.
		if (link_->main) {
			// Made at the first offer and used again for later ones; the callback holds a share,
			// so the queue lasts as long as work can be handed to it.
			if (!offerQueue_)
				offerQueue_ = std::make_shared<DispatchQueue>("rovuzo.links.offer");
			threads.background = [queue = offerQueue_](
						     std::function<void()> work) { queue->async(std::move(work)); };
			threads.main = [main = link_->main](
					       std::function<void()> work) { main->post(std::move(work)); };
		}
		rovuzo::offerDefaultCallLinkHandler(
			app, *linkHandlers_, offerPrompt_, [absent = absent_](std::string_view l) { absent->log(l); },
			reason, threads);
	}

private:
	std::shared_ptr<Absent> absent_;
	std::shared_ptr<ProgramLink> link_;
	std::string version_;
	std::string commit_;
	std::string dirty_;
	std::shared_ptr<CallLinkHandlers> linkHandlers_;
	DefaultHandlerOfferPrompt offerPrompt_;
	std::string updateFeedBase_;
	UpdateNoticePresenter updateNotices_;
	std::shared_ptr<UpdateManager> updates_;
	std::shared_ptr<DispatchQueue> offerQueue_;
	std::shared_ptr<MainQueue> main_; // outlives the monitor
	std::unique_ptr<MainThreadStallMonitor> stallMonitor_;
	std::unique_ptr<MainThreadActivity> activity_; // goes before the monitor it feeds
};

// The shared text log as the services' log.
class FunctionLog final : public TextLog {
public:
	explicit FunctionLog(Log log) : log_(std::move(log)) {}
	void append(std::string_view line) override { log_(line); }
	// Ignored: the log function is shared with the rest of the program and is not switched from
	// here.
	void setEnabled(bool) override {}

private:
	Log log_;
};

// Sleep and wake from logind; the watch lives as long as the token.
std::shared_ptr<void> watchSleep(std::function<void()> willSleep, std::function<void()> didWake)
{
	return std::shared_ptr<platform::SleepWatch>(
		platform::SleepWatch::create({std::move(willSleep), std::move(didWake)}));
}

// The application becoming active; the connection lasts as long as the token.
std::shared_ptr<void> watchActivation(std::function<void()> activated)
{
	auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
	// A program without a GUI application has no activation to follow and gets no token.
	if (!app)
		return nullptr;
	auto connection = std::make_shared<QMetaObject::Connection>(
		QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
			[activated = std::move(activated)](Qt::ApplicationState s) {
				if (s == Qt::ApplicationActive)
					activated();
			}));
	// The pointer inside the token is null and only the deleter matters: it runs when the last
	// copy is dropped. Testing this token as a bool gives false even while the connection is live.
	return std::shared_ptr<void>(nullptr, [connection](void *) { QObject::disconnect(*connection); });
}

} // namespace

bool openSoundSettings()
{
	// The sound server's mixer on its input devices, then the GNOME and KDE
	// sound panels; the first that starts.
	const std::pair<QString, QStringList> programs[] = {
		{QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")}},
		{QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
		{QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}},
	};
	// Success means that the process started, not that the panel appeared; a program that is not
	// installed fails to start and the next is tried.
	for (const auto &[program, args] : programs)
		if (QProcess::startDetached(program, args))
			return true;
	return false;
}

namespace {

// The audio devices, profiles, prep, microphone permission and call
// statistics on the sound server; the microphone counts as allowed unless
// the sound server refuses to record.
// The sound manager over the audio bridge's tone bus and outputs on the sound
// server, the key tones, and the state's alert decisions over them.
struct ProgramSoundStack {
	// Copied by value into callbacks, so whoever holds a copy keeps all three parts alive
	// together.
	std::shared_ptr<SoundManager> manager;
	std::shared_ptr<DTMFTonePlayer> keys;
	std::shared_ptr<CallAlertSounds> alerts;
};

// The main queue may be null here; the sound attachment in makeProgramServices() later gives the
// manager and the alerts the link's queue.
ProgramSoundStack makeProgramSounds(const std::shared_ptr<MainQueue> &main, Log log)
{
	ProgramSoundStack s;
	SoundManager::Dependencies deps;
	// The audio bridge is in the engine's module.
	deps.bus = EngineModule::shared().makeToneBus();
	deps.resampler = EngineModule::shared().makeMonoResampler();
	deps.main = main;
	deps.log = log;
	deps.userSoundsDir = AppPaths::soundsDir();
	deps.bundleDir = programBundleDir();
	deps.generatedToneDir = defaultGeneratedToneDir();
	deps.deviceUID = [](std::uint32_t id) { return platform::AudioHardware::deviceUID(id); };
	// The output factory is needed to create the manager, yet its failure callback has to reach
	// that manager. So the callback gets an empty box that is filled after create(). The box holds
	// a weak pointer, because a strong one would let the manager own itself through its outputs.
	auto manager = std::make_shared<std::weak_ptr<SoundManager>>();
	deps.makeOutput =
		makeSystemSoundOutputs(log, deps.resampler, [manager](const OutputKey &key, const std::string &loop) {
			if (auto m = manager->lock())
				m->outputLoopFailed(key, loop);
		});
	s.manager = SoundManager::create(deps);
	*manager = s.manager;
	DTMFTonePlayer::Dependencies keys;
	keys.sounds = s.manager;
	keys.log = log;
	// The key tones have outputs of their own, marked with their owner and without a loop-failure
	// callback, apart from those of the sound manager.
	keys.makeOutput = makeSystemSoundOutputs(log, deps.resampler, nullptr, SoundOutputOwner::dtmfTonePlayer);
	s.keys = DTMFTonePlayer::create(keys);
	s.alerts = CallAlertSounds::create({main, s.manager, s.keys, makeSystemAudioHardware(main)});
	return s;
}

std::shared_ptr<AudioServices> makeProgramAudio(const std::shared_ptr<SipEngine> &engine,
	const std::shared_ptr<MainQueue> &main, Log log, const std::shared_ptr<JournalRecorder> &journal,
	const std::shared_ptr<CallSounds> &sounds, const ProgramSoundStack &stack)
{
	AudioServices::Dependencies deps;
	deps.engine = engine;
	deps.main = main;
	// A pointer to the system clock that shares ownership with nothing, so dropping it never
	// deletes the static object.
	deps.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &Clock::system());
	deps.log = std::make_shared<FunctionLog>(std::move(log));
	deps.journal = journal;
	deps.sounds = sounds;
	deps.hardware = makeSystemAudioHardware(main);
	deps.platform.sleepWake = watchSleep;
	deps.platform.activation = watchActivation;
	// A ringing call still rings after the reset of a wake.
	deps.platform.resetSoundOutputs = [stack](const std::string &reason) {
		// The outputs are reset first, then the alerts are worked out again on the fresh ones.
		// Only the exact reason "wake" does this; other resets leave alerts to their usual
		// triggers.
		stack.manager->resetOutputs(reason);
		if (reason == "wake") {
			stack.alerts->updateIncomingAlertSound();
			stack.alerts->updateRingback();
		}
	};
	// Main thread only, as the key-tone player is.
	deps.platform.resetDTMFOutputs = [keys = stack.keys](const std::string &reason) { keys->resetOutputs(reason); };
	// No settings address opens a Linux desktop's settings; the sound
	// settings take the settings application's place.
	deps.platform.openApplication = [](const std::string &) { return openSoundSettings(); };
	return AudioServices::create(std::move(deps));
}

} // namespace

ProgramServices makeProgramServices(std::shared_ptr<SipEngine> engine, std::function<void(std::string_view)> log,
	std::string version, std::string commit, ProgramServiceOptions options)
{
	// One object for the contacts, stack, network, shell and headset parts, so a feature reported
	// from several places is still logged once.
	auto absent = std::make_shared<Absent>(log);
	ProgramServices s;
	auto captures = options.captures;
	// The empty deleter lets the shared store pass as an ordinary shared pointer without being
	// deleted by its last holder.
	if (!captures) // the shared store is never destroyed
		captures = std::shared_ptr<SipCaptureStore>(&SipCaptureStore::shared(), [](SipCaptureStore *) {});
	// The full journal store needs both the queue and the settings; with only one of them the
	// plain recorder is used.
	if (options.main && options.defaults) {
		// The shared journal is never destroyed.
		s.journalStore = CallJournalStore::create({.main = options.main,
			.journal = std::shared_ptr<CallJournal>(&CallJournal::shared(), [](CallJournal *) {}),
			.journalURL = &AppPaths::callJournalURL,
			.defaults = options.defaults,
			.captures = captures});
		s.journal = s.journalStore;
	} else {
		s.journal = std::make_shared<ProgramJournal>();
	}
	if (options.main) {
		auto book = options.addressBook;
		// An address book from the options wins; otherwise contacts are read from the default
		// vCard folder.
		if (!book)
			book = std::make_shared<VCardFolderAddressBook>(VCardFolderAddressBook::defaultFolder());
		s.contactsStore = ContactsStore::create({.main = options.main,
			.addressBook = std::move(book),
			.contactsURL = &AppPaths::contactsURL,
			.log = log});
		s.contacts = s.contactsStore;
	} else {
		s.contacts = std::make_shared<ProgramContacts>(absent);
	}
	auto sounds = makeProgramSounds(options.main, log);
	// The same object decides the alerts and serves as the sound switch, so both act on one state.
	s.callSounds = sounds.alerts;
	s.soundSwitch = sounds.alerts;
	// The lambda holds a copy of the whole sound stack, which keeps the manager and key tones
	// alive with the attachment list. The manager gets its queue before the alerts attach and may
	// ask for sounds.
	s.attachments.push_back([sounds, link = s.link](const std::shared_ptr<AppState> &app) {
		sounds.manager->setMainQueue(link->main);
		sounds.alerts->attach(app, link->main);
	});
	// Headset control on the USB HID remote over hidraw; without a main queue
	// (some tests) there is none.
	std::shared_ptr<RemoteControlManager> headsets;
	// Left null without a main queue; the headset remote is still made and has a callback that
	// logs the absence.
	if (const auto main = options.main)
		headsets = RemoteControlManager::create(
			[main] {
				// Made when the factory is called, not here. The lambda holds a share of the queue
				// because the HID manager is given only a reference to it.
				return std::make_unique<HidManager>(
					std::shared_ptr<platform::HidBackend>(platform::makeUdevHidBackend()), *main);
			},
			*main, Clock::system());
	s.headset =
		std::make_shared<UsbHeadsetRemote>(std::move(headsets), [absent] { absent->note("Headset control"); });
	if (options.main) {
		// Must follow the journal and sound steps above, since it takes s.journal and s.callSounds
		// as they stand now.
		auto audio = makeProgramAudio(engine, options.main, log, s.journal, s.callSounds, sounds);
		s.audio = audio;
		// Points at the permission inside the audio services but shares ownership of the whole, so
		// holding the permission alone keeps the audio services alive.
		s.microphone = std::shared_ptr<MicrophonePermission>(audio, &audio->permission());
		// Added after the sound attachment, so when the list is run in order the sounds know the
		// state before the audio services do.
		s.attachments.push_back([audio](const std::shared_ptr<AppState> &app) { audio->attach(app); });
	}
	// The last use of captures, hence the move; the journal store took its copy earlier, so both
	// work on the same store.
	s.stack = std::make_shared<ProgramStack>(absent, std::move(captures));
	s.network = std::make_shared<ProgramNetwork>(absent);
	auto shell = std::make_shared<ProgramShell>(absent, s.link, std::move(version), std::move(commit),
		options.buildDirty, options.linkHandlers, options.offerPrompt, options.updateFeedBase,
		options.updateNotices);
	// Asks the shell at each call, because the update manager appears only after
	// createUpdateManager(); until then the answer is null. The function also keeps the shell
	// alive.
	s.updateManager = [shell] { return shell->updateManager(); };
	s.shell = shell;
	return s;
}

} // namespace rovuzo::ui
