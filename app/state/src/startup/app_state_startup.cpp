// The start-up sequence.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/windows/main_window_rules.h>

#include <rovuzo/app/calls/dial_target.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <stdexcept>

namespace rovuzo {

void AppState::start()
{
	assertMain();
	// A second call does nothing. The flag is set only after the dependency check below, so a
	// start that throws there can be tried again.
	if (started_)
		return;
	if (!deps_.engine || !deps_.journal || !deps_.contacts || !deps_.callSounds || !deps_.headset || !deps_.audio ||
		!deps_.presenter || !deps_.stack || !deps_.shell)
		throw std::logic_error("AppState::start needs the engine and every service");
	started_ = true;
	// Callbacks registered from here on hold this weak pointer, so one that arrives after the
	// state is gone finds nothing to lock and does nothing. It needs the state to be owned by a
	// shared_ptr; otherwise the pointer is empty and none of them would act.
	std::weak_ptr<AppState> weak = weak_from_this();

	microphoneAccessState.set(rovuzo::microphoneAccessState(deps_.audio->microphoneAuthorizationStatus()));
	// True only while loadConfiguration runs, so code reached from it can tell the first load from
	// a later one.
	loadingAtStart_ = true;
	loadConfiguration();
	loadingAtStart_ = false;
	refreshUnsavedPasswords();
	log(deps_.shell->versionText());
	deps_.shell->startStallMonitor([weak, main = deps_.main](std::chrono::milliseconds d) {
		// The monitor reports from its own thread.
		main->post([weak, d] {
			if (auto self = weak.lock())
				self->reportMainThreadStall(d);
		});
	});
	deps_.headset->setEventRelay([weak, main = deps_.main](const RemoteControlEvent &event) {
		// The event is copied into the posted task, because the reference may no longer be valid
		// when the main thread gets to it.
		main->post([weak, event] {
			if (auto self = weak.lock())
				self->handleRemoteControlEvent(event);
		});
	});

	// The headset follows the loaded settings.
	const AppSettings s = settings.get();
	// When the headset already matches the loaded setting, neither start nor stop is called.
	if (deps_.headset->usbHIDEnabled() != s.remoteUSBHIDEnabled) {
		deps_.headset->setUsbHIDEnabled(s.remoteUSBHIDEnabled);
		if (s.remoteUSBHIDEnabled)
			deps_.headset->start("startup");
		else
			deps_.headset->stop("startup");
	}
	deps_.headset->setDiagnosticsEnabled(s.remoteUSBHIDDiagnosticsEnabled);
	deps_.headset->setHeadsetMuteSync(s.remoteHeadsetMuteSyncEnabled);
	deps_.headset->setHookSwitchBindings(uniqueHookSwitchBindings(effectiveHookSwitchBindings()));
	remoteHookIntentReducer_.reset();
	remoteOffHookIndicatorState_.reset();
	updateRemoteHookCallContext("startup", true);

	// Builds a subscriber that ignores the changed value and passes on only the reason. The reason
	// is kept as a bare pointer, so it must be a string literal or something else that outlives
	// the subscription.
	auto discoveryTrace = [weak](const char *reason) {
		return [weak, reason](const auto &) {
			if (auto self = weak.lock())
				self->updateRemoteHIDDiscoveryTrace(reason);
		};
	};
	cancellables_.push_back(calls_.subscribeOn(*deps_.main, discoveryTrace("calls-updated")));
	cancellables_.push_back(observeSettingOnMain<&AppSettings::remoteHookSwitchBindings>(
		discoveryTrace("hook-switch-bindings-updated")));
	cancellables_.push_back(
		observeSettingOnMain<&AppSettings::remoteUSBHIDEnabled>(discoveryTrace("usb-hid-enabled-updated")));
	cancellables_.push_back(observeSettingOnMain<&AppSettings::remoteUSBHIDDiagnosticsEnabled>(
		discoveryTrace("usb-hid-diagnostics-updated")));
	// Each watch also looks at the value it starts from.
	for (const char *reason : {"calls-updated", "hook-switch-bindings-updated", "usb-hid-enabled-updated",
		     "usb-hid-diagnostics-updated"})
		deps_.main->post([weak, reason] {
			if (auto self = weak.lock())
				self->updateRemoteHIDDiscoveryTrace(reason);
		});

	deps_.shell->createUpdateManager(s.updatesChannel, s.updatesAutomaticChecksEnabled);
	if (s.autoHangEnabled && s.autoHangSeconds >= 1)
		log("Auto hangup enabled: " + std::to_string(s.autoHangSeconds) + "s");
	diagnostics().setDetailedLoggingEnabled(s.loggingEnabled);
	deps_.journal->reload(true);

	deps_.contacts->bootstrap("startup");
	cancellables_.push_back(deps_.contacts->contactsChanged().subscribe([weak, main = deps_.main] {
		main->post([weak] {
			if (auto self = weak.lock()) {
				self->refreshCallContactNames("contacts-updated");
				self->syncPresenceSubscriptions("contacts-updated");
			}
		});
	}));

	startNetworkMonitors();
	deps_.audio->startAudioDeviceMonitor();
	deps_.audio->installWorkspaceObservers();
	updateReachabilityActivity("startup");
	scheduleRouteWatchdog("startup");
	deps_.audio->refreshDevicesSync("startup");
	// Read again after the device refresh, since the answer taken at the top may have changed by
	// now.
	microphoneAccessState.set(rovuzo::microphoneAccessState(deps_.audio->microphoneAuthorizationStatus()));

	if (autoProfileSwitchingEnabled())
		deps_.audio->applyProfile("auto", "startup-auto", true);
	else
		deps_.audio->applyProfile(selectedProfileId.get(), "startup", true);

	// Subscribed before startSipStack below, so events from the stack's start and the first
	// registrations have a receiver.
	cancellables_.push_back(
		engine().events().subscribe([weak, engine = deps_.engine, main = deps_.main](const SipEvent &event) {
			receiveEngineEvent(weak, *engine, *main, event);
		}));

	bool configured = false;
	for (const auto &account : accounts.get()) {
		// One account that can register is enough to start the stack; the remaining ones need not
		// be looked at.
		if (account.isConfiguredForRegistration()) {
			configured = true;
			break;
		}
	}
	if (configured) {
		startSipStack();
		deps_.audio->scheduleAudioDevicePrep("startup", 400);
		// The stack's transports are new: a reset now would only race the
		// lines' first REGISTERs and hide their answers.
		attemptRegistration("startup", false);
	} else {
		registrationStatus.set(noLineStatus(accounts.get()));
		registrationOK.set(false);
	}

	const CliOptions &cli = deps_.cliOptions;
	std::optional<std::string> refusal;
	if (cli.autoCallTarget)
		refusal = unsafeCallTargetMessage(*cli.autoCallTarget);
	// A refused target ends the matter for this run: neither the automatic call nor the offer in
	// the last branch is scheduled.
	if (refusal) {
		// An option-like or garbled target is never dialled.
		profileError.set(*refusal);
		log("Command-line call target refused");
	} else if (cli.autoCallTarget) {
		if (cli.maxDuration) {
			// For this run only: not saved.
			AppSettings next = settings.get();
			// Taken before the next lines overwrite both values, so runAutoHang_ holds this run's
			// pair beside the configured one.
			const std::pair configured{next.autoHangEnabled, next.autoHangSeconds};
			// A duration of 30 enables auto hangup at 30 seconds; 0 or -5 stores 0 seconds and
			// turns it off.
			next.autoHangSeconds = std::max<std::int64_t>(0, *cli.maxDuration);
			next.autoHangEnabled = *cli.maxDuration > 0;
			runAutoHang_ = RunAutoHang{{next.autoHangEnabled, next.autoHangSeconds}, configured};
			// Set after runAutoHang_ is filled, so whatever reacts to the change already finds the
			// run's values there.
			settings.set(next);
		}
		dialString.set(*cli.autoCallTarget);
		// requestCall takes no target, so the number travels through dialString, which has to be
		// set first.
		autoCallWorkItem_ = deps_.main->postAfter(std::chrono::milliseconds(500), [weak] {
			if (auto self = weak.lock())
				self->requestCall();
		});
	} else {
		// The setting is read when the timer fires, so a change made within that second still
		// counts.
		autoCallWorkItem_ = deps_.main->postAfter(std::chrono::milliseconds(1000), [weak] {
			auto self = weak.lock();
			if (self && self->setting<&AppSettings::askToBecomeDefaultCallHandler>())
				self->deps_.shell->offerDefaultCallLinkHandler("startup");
		});
	}
}

} // namespace rovuzo
