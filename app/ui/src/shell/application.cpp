#include <rovuzo/ui/shell/application.h>

#include <rovuzo/app/audio/audio_services.h>
#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/startup/idle_memory_trim.h>
#include <rovuzo/app/startup/program_command_line.h>
#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/config/cli_options.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/bounded_secret_store.h>
#include <rovuzo/platform/caching_audio_device_provider.h>
#include <rovuzo/platform/libsecret_store.h>
#include <rovuzo/platform/pulse_audio_provider.h>
#include <rovuzo/platform/system_network_monitor.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/contacts/contacts_window.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/main/device_gains.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/settings/audio_profiles_pane.h>
#include <rovuzo/ui/settings/call_link_section.h>
#include <rovuzo/ui/settings/contacts_settings_pane.h>
#include <rovuzo/ui/settings/settings_defaults.h>
#include <rovuzo/ui/settings/settings_window.h>
#include <rovuzo/ui/settings/updates_pane.h>
#include <rovuzo/ui/shell/after_first_paint.h>
#include <rovuzo/ui/shell/engine_module.h>
#include <rovuzo/ui/shell/program_actions.h>
#include <rovuzo/ui/shell/program_services.h>
#include <rovuzo/ui/shell/qt_main_queue.h>
#include <rovuzo/ui/shell/single_instance.h>
#include <rovuzo/ui/shell/termination_signals.h>
#include <rovuzo/ui/shell/test_control.h>
#include <rovuzo/ui/shell/window_actions.h>
#include <rovuzo/ui/shell/windows.h>
#include <rovuzo/ui/status/status_window.h>

#include <QApplication>
#include <QDesktopServices>
#include <QPixmapCache>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

namespace rovuzo::ui {

namespace {

// The sounds switch until the sound player exists: remembers the setting.
class SoundsSetting final : public SoundSwitch {
public:
	void setSoundsEnabled(bool enabled) override { enabled_ = enabled; }

private:
	std::atomic<bool> enabled_{true};
};

// What this start asks of the running copy: its --call target, its link or
// only to be shown. None, said on stderr, when the target cannot be sent.
std::optional<InstanceRequest> instanceRequest(const std::vector<std::string> &args, const CliOptions &options)
{
	InstanceRequest request;
	if (options.autoCallTarget)
		request.callTarget = QString::fromStdString(*options.autoCallTarget);
	else if (auto link = readProgramCommandLine(args).callLink)
		request.link = QString::fromStdString(*link);
	if ((request.callTarget || request.link) && !InstanceRequest::decode(request.encode())) {
		QTextStream(stderr) << (request.callTarget ? "rovuzo: the --call target is not a valid address\n"
							   : "rovuzo: the link is not a valid address\n");
		return std::nullopt;
	}
	return request;
}

void noteDurationLeftBehind(const InstanceRequest &request, const CliOptions &options)
{
	if (request.callTarget && options.maxDuration)
		QTextStream(stderr) << "rovuzo: Rovuzo is running: the target went to its dial field, and "
				       "--duration applies only to a copy it starts\n";
}

bool variableSet(const char *name)
{
	const char *value = std::getenv(name);
	return value && *value;
}

} // namespace

bool displayNamed()
{
	return variableSet("QT_QPA_PLATFORM") || variableSet("DISPLAY") || variableSet("WAYLAND_DISPLAY");
}

int runWithoutDisplay(const std::vector<std::string> &args, std::string_view why)
{
	const CliOptions options = CliOptions::parse(args);
	const auto request = instanceRequest(args, options);
	if (!request)
		return 2;
	const QString noWindow =
		QStringLiteral("rovuzo: ") + QString::fromUtf8(why.data(), static_cast<qsizetype>(why.size()));
	const char *what = request->link ? "the link" : request->callTarget ? "the call target" : "the request";
	SingleInstance instance;
	switch (instance.deliver(*request)) {
	case SingleInstance::Delivery::delivered:
		noteDurationLeftBehind(*request, options);
		return 0;
	case SingleInstance::Delivery::noCopy:
		QTextStream(stderr) << noWindow << ", and Rovuzo is not running to take " << what << "\n";
		return 1;
	case SingleInstance::Delivery::noAnswer:
		QTextStream(stderr) << noWindow << ", and the running Rovuzo does not answer: " << what
				    << " was not taken\n";
		return 1;
	case SingleInstance::Delivery::failed:
		break;
	}
	QTextStream(stderr) << noWindow << ", and the running Rovuzo cannot be reached: " << instance.errorText()
			    << "\n";
	return 1;
}

int runApplication(const QStringList &arguments, const BuildIdentity &build)
{
	const auto began = std::chrono::steady_clock::now();
	std::vector<std::string> args;
	for (const auto &a : arguments)
		args.push_back(a.toStdString());
	CliOptions options = CliOptions::parse(args);
	const auto wanted = instanceRequest(args, options);
	if (!wanted)
		return 2;
	const InstanceRequest request = *wanted;

	SingleInstance instance;
	switch (instance.claim(request)) {
	case SingleInstance::Role::handedOver:
		noteDurationLeftBehind(request, options);
		return 0;
	case SingleInstance::Role::failed:
		QTextStream(stderr) << "rovuzo: cannot check for another running copy: " << instance.errorText()
				    << "\n";
		break;
	case SingleInstance::Role::primary:
		break;
	}

	// The Updates pane's version title names the commit.
	QCoreApplication::instance()->setProperty(
		UpdatesSettingsPane::buildProperty, QString::fromStdString(build.commit));
	installIconTheme();
	applyAppearance();
	installPlainTextGuard();
	auto main = std::make_shared<QtMainQueue>();
	// Device facts come from a snapshot that a queue of its own keeps current
	// on the sound server's change events, so no call waits on the server.
	// The queue connects to the server once the window is painted.
	auto devices = std::make_shared<platform::CachingAudioDeviceProvider>(
		std::make_shared<platform::PulseAudioDeviceProvider>(),
		std::make_shared<DispatchQueue>("rovuzo.audio.devices.snapshot"),
		platform::CachingAudioDeviceProvider::Start::onStart);
	platform::AudioHardware::setProvider(devices);

	AppState::Dependencies deps;
	deps.main = main;
	// Keyring calls run on a thread of their own and give up after 2 s, so a
	// keyring that does not answer never holds the window back.
	deps.passwordStore = std::make_shared<KeychainLinePasswordStore>(
		std::make_shared<platform::BoundedSecretStore>(std::make_shared<platform::LibsecretSecretStore>()));
	deps.configuration = makeAppConfigurationStorage();
	deps.log = makeSharedTextLog();
	deps.sounds = std::make_shared<SoundsSetting>();
	deps.audioHardware = makeSystemAudioHardware(main);
	auto presenter = std::make_shared<WindowCallPresenter>();
	deps.presenter = presenter;
	auto log = deps.log;
	auto engine = linkedEngine();
	ProgramServices services;
	auto defaults = makeSettingsUserDefaults();
	if (engine) {
		services = makeProgramServices(engine, [log](std::string_view line) { log->append(line); },
			QApplication::applicationVersion().toStdString(), build.commit,
			{.main = main,
				.defaults = defaults,
				.buildDirty = build.dirty,
				.linkHandlers = desktopCallLinkHandlers(),
				.offerPrompt = desktopDefaultHandlerOfferPrompt(),
				.updateFeedBase = ROVUZO_UPDATE_FEED});
		deps.engine = engine;
		deps.cliOptions = options;
		services.installInto(deps);
	}
	auto app = AppState::create(std::move(deps));
	if (engine) {
		services.attach(app, main);
		// The window's first paint shows the lines of config.ini; the start-up
		// sequence runs once it is painted. Until start() asks the sound
		// server, the microphone counts as allowed (as it is on Linux unless
		// the server refuses capture), so that the first paint shows no
		// warning the check would then withdraw.
		app->previewConfiguration();
		app->microphoneAccessState.set(MicrophoneAccessState::authorized);
	} else {
		app->loadConfiguration();
		app->registrationStatus.set("No SIP engine in this build");
	}
	// Now that the log follows the user's setting: what the claim found.
	instance.setLog([log](std::string_view line) { log->append(line); });
	// The checker is made by the start-up sequence, after the first paint.
	programActions() = {.updates = std::make_shared<UpdateControl>(
				    app, services.updateManager, [log](std::string_view line) { log->append(line); }),
		.chooseConfigurationFile = nullptr,
		.log = [log](std::string_view line) { log->append(line); },
		.engine = engine};
	// The Audio Profiles pane edits through the audio services: the devices
	// in force for a new profile, the gain of the profile in force, and
	// applies with the user's-choice and refresh flags.
	if (auto audio = std::dynamic_pointer_cast<AudioServices>(services.audio)) {
		std::weak_ptr<AudioServices> weakAudio = audio;
		audioProfilesPaneServices() = {
			.editor = std::make_shared<AudioProfileEditor>(
				app, AudioProfileEditor::Dependencies{makeSystemAudioHardware(main),
					     [weakAudio] {
						     auto a = weakAudio.lock();
						     return a ? a->profiles().currentDevices()
							      : std::pair<std::int64_t, std::int64_t>{
									kSystemDefaultInputDevice,
									kSystemDefaultOutputDevice};
					     },
					     [weakAudio](const AudioProfile &profile, const std::string &reason) {
						     if (auto a = weakAudio.lock())
							     a->applyMicGain(profile, reason);
					     }}),
			.applyProfile =
				[weakAudio](const ProfileApplyRequest &r) {
					if (auto a = weakAudio.lock())
						a->profiles().applyProfile({r.id, r.reason, std::nullopt,
							r.explicitChoice, r.refreshDevicesFirst});
				},
		};
	}
	auto actions = makeAppStateActions(
		app, [log](std::string_view line) { log->append(line); }, services.microphone, engine);
	IncomingCallPopupCoordinator popups(app, actions);
	presenter->attach(&popups, actions);

	WindowRegistry windows;
	MainWindow *mainWindow = nullptr;
	bool startScheduled = false;
	windows.setFactory("main", [&] {
		mainWindow = new MainWindow(app, windows, actions);
		if (!startScheduled) {
			// After the window's first paint: sets the windows' icon, takes
			// the first device snapshot, opens the engine's module, loads the configuration with the line
			// passwords from the keyring (rewriting the file when needed),
			// checks the microphone, starts the stack and registers the
			// configured lines (with none: "No account configured"). Without
			// the module the configuration is loaded and the status says so.
			startScheduled = true;
			runAfterFirstPaint(mainWindow, [devices, weak = std::weak_ptr<AppState>(app), engine, log] {
				// Decoding the icon's mark is not needed for the paint; the
				// window shown takes the icon now.
				applyWindowIcon();
				devices->start();
				auto a = weak.lock();
				if (!a || !engine)
					return;
				// The engine's module, with the stack's crypto, codec and
				// audio-processing libraries, is opened now, before the
				// state's start uses it.
				if (engine->load()) {
					a->start();
					return;
				}
				log->append("The SIP engine could not be loaded: " + EngineModule::shared().error());
				a->loadConfiguration();
				a->registrationStatus.set("No SIP engine: its module could not be loaded");
			});
		}
		mainWindow->setAttribute(Qt::WA_QuitOnClose);
		if (auto audio = std::dynamic_pointer_cast<AudioServices>(services.audio)) {
			mainWindow->setCallInfoSources(
				nullptr, CallInfoSheet::following(audio->profiles().currentCaptureDevice,
						 audio->profiles().currentPlaybackDevice));
			mainWindow->deviceGainPanel()->followSelections(
				audio->profiles().currentCaptureDevice, audio->profiles().currentPlaybackDevice);
		}
		return mainWindow;
	});
	// After a burst of calls the freed pages go back to the system: the
	// journal list's summaries are moved together first (copied by the trim's
	// thread, out of the main heap's holes), and the pixmaps cached for the
	// cards and buttons drawn meanwhile are dropped.
	auto trimWorker = std::make_shared<DispatchQueue>("rovuzo.memory.trim");
	IdleMemoryTrim memoryTrim({.main = main,
		.worker = trimWorker,
		.trim = [] { ::malloc_trim(0); },
		.release =
			[store = services.journalStore, trimWorker] {
				if (store)
					store->compact(*trimWorker);
				QPixmapCache::clear();
			}});
	auto &activeCalls = const_cast<Published<std::vector<ActiveCall>> &>(app->calls());
	Cancellable memoryTrimWatch = activeCalls.subscribe(
		[&memoryTrim](const std::vector<ActiveCall> &calls) { memoryTrim.callsChanged(calls.size()); });
	Cancellable unseenMissedWatch;
	if (auto store = services.journalStore) {
		windows.setFactory("journal", [&, store] {
			return new JournalWindow({.store = store,
				.app = app,
				.defaults = defaults,
				.desktop = makeSystemJournalDesktop(),
				.journalPath =
					[] { return QString::fromStdString(AppPaths::callJournalURL().string()); },
				.openMainWindow = [&windows] { windows.open("main"); },
				.log = [log](std::string_view line) { log->append(line); }});
		});
		unseenMissedWatch = store->unseenMissedCount.subscribe([&mainWindow](std::int64_t count) {
			if (mainWindow)
				mainWindow->setUnseenMissedCount(count);
		});
	}
	if (auto store = services.contactsStore) {
		contactsPaneServices() = {.store = store, .openFolder = [](const QString &folder) {
						  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
					  }};
		windows.setFactory("contacts", [&, store] {
			return new ContactsWindow({.store = store, .app = app, .desktop = makeSystemContactsDesktop()});
		});
	}
	windows.setFactory("status", [&] {
		return new StatusWindow({.app = app, .localAddresses = &platform::localIPv4InterfaceAddresses});
	});
	windows.setFactory("settings", [&] { return new SettingsWindow(app); });
	windows.open("main");
	if (services.journalStore && mainWindow)
		mainWindow->setUnseenMissedCount(services.journalStore->unseenMissedCount.get());
	// With an engine the state dials the command line's target itself.
	if (request.callTarget && !engine)
		mainWindow->presentCallTarget(*request.callTarget);

	// A call link only fills the dial field; the user presses Call.
	auto openLink = [&](const QString &link) {
		if (app->openURL(link.toStdString()) && mainWindow)
			mainWindow->presentCallTarget(QString::fromStdString(app->dialString.get()));
	};
	if (request.link)
		openLink(*request.link);

	QObject::connect(&instance, &SingleInstance::requested, &instance, [&](const InstanceRequest &r) {
		windows.open("main");
		if (r.callTarget && mainWindow)
			mainWindow->presentCallTarget(*r.callTarget);
		else if (r.link)
			openLink(*r.link);
	});

	// SIGTERM and SIGINT quit as closing the main window does, so the calls
	// end, the engine stops and the instance socket goes.
	TerminationSignals terminationSignals([log, &mainWindow](int signo) {
		log->append(signo == SIGINT ? "Quitting on SIGINT" : "Quitting on SIGTERM");
		if (mainWindow)
			mainWindow->quitWithoutAsking();
		else
			QApplication::quit();
	});

	// Only an end-to-end test that names a control socket drives the windows.
	auto testControl = TestControl::fromEnvironment([log](std::string_view line) { log->append(line); });

	// The first turn of the event loop: the window is up and takes input.
	QTimer::singleShot(0, [log, began] {
		const auto took =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
		log->append("Start-up finished after " + std::to_string(took.count()) + " ms");
	});
	int code = QApplication::exec();
	testControl.reset();
	programActions() = {};
	// The settings panes' services go here with the others, while the
	// application object still exists.
	audioProfilesPaneServices() = {};
	contactsPaneServices() = {};
	// Windows go before the state they read.
	QObject::disconnect(&instance, nullptr, nullptr, nullptr);
	// Ends the calls, waits briefly for their sessions, stops the engine and
	// writes out the journal and the log.
	if (engine)
		app->shutdownForTermination();
	return code;
}

} // namespace rovuzo::ui
