// The application state: the one observable object the windows read and the
// operations they call. Plain C++, main thread only; created as a shared_ptr.
#pragma once

#include <rovuzo/app/accounts/registration_state.h>
#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/calls/call_book.h>
#include <rovuzo/app/contacts/presence_book.h>
#include <rovuzo/app/links/call_link_capture.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/network/network_state.h>
#include <rovuzo/app/settings/app_settings.h>
#include <rovuzo/app/settings/engine_environment_state.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/config/cli_options.h>
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/config/line_password_store.h>
#include <rovuzo/core/diagnostics/diagnostic_event.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/call_reconnect.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/core/engine/outgoing_call_policy.h>
#include <rovuzo/core/engine/registration_route_policy.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>
#include <rovuzo/core/support/uuid.h>
#include <rovuzo/hid/hook_switch_binding.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace rovuzo {

class SipDiagnosticEmitter;

class AppState : public std::enable_shared_from_this<AppState> {
public:
	// The versions written into section "meta".
	static constexpr std::int64_t audioPolicyVersion = 2;
	static constexpr std::int64_t audioBackendPolicyVersion = 1;
	static constexpr std::int64_t mediaSecurityPolicyVersion = 2;
	static constexpr std::int64_t tlsVerificationPolicyVersion = 1;

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<LinePasswordStore> passwordStore;
		std::shared_ptr<ConfigurationStorage> configuration;
		std::shared_ptr<TextLog> log;
		std::shared_ptr<SoundSwitch> sounds;
		std::shared_ptr<const AudioHardwareView> audioHardware;
		// The neighbours below are needed by start() and the engine-event and
		// call handling; configuration alone works without them.
		std::shared_ptr<SipEngine> engine = nullptr;
		CliOptions cliOptions = {};
		std::shared_ptr<Clock> clock = nullptr;
		// The run's diagnostics emitter (its session id salts the run's privacy
		// fingerprints); none means the process-wide one.
		std::shared_ptr<SipDiagnosticEmitter> diagnostics = nullptr;
		std::shared_ptr<JournalRecorder> journal = nullptr;
		std::shared_ptr<ContactsDirectory> contacts = nullptr;
		std::shared_ptr<CallSounds> callSounds = nullptr;
		std::shared_ptr<HeadsetRemote> headset = nullptr;
		std::shared_ptr<AudioController> audio = nullptr;
		std::shared_ptr<CallPresenter> presenter = nullptr;
		std::shared_ptr<StackControl> stack = nullptr;
		std::shared_ptr<AppShell> shell = nullptr;
		// The connectivity path and the system network; none: the network
		// counts as online and never changes.
		std::shared_ptr<NetworkSources> network = nullptr;
		// The engine's tuning variables; what it holds at construction counts
		// as set from outside. None means the process-wide map.
		std::shared_ptr<EngineEnvironment> engineEnvironment = nullptr;
		// Background activities; none means activities cost nothing here.
		std::shared_ptr<ProcessActivities> activities = nullptr;
	};

	// Sets every property to its initial value; starts nothing.
	static std::shared_ptr<AppState> create(Dependencies deps);

	// Stops the route watchdog and the pending call's time-out, flushes the
	// diagnostics and the log, ends the reachability activity.
	~AppState();
	AppState(const AppState &) = delete;
	AppState &operator=(const AppState &) = delete;

	// Runs the start-up sequence (once): configuration, headset, observers,
	// monitors, profile, the engine subscription, the stack and registration
	// when a line is configured, and the command-line call.
	void start();
	// Before start(): shows what config.ini holds (settings, the lines without
	// their passwords, the chosen line) so that a window painted before the
	// start-up sequence matches the file. Only reads: no keyring, no rewrite,
	// no log line, no neighbour. start() then loads the file for real. Does
	// nothing once started or when the file is missing or damaged.
	void previewConfiguration();

	// Settings that mirror config.ini. Read one with setting<&AppSettings::x>(),
	// watch one with observeSetting, change them with updateSettings.
	Published<AppSettings> settings;

	template <auto Member>
	auto setting() const
	{
		return settings.get().*Member;
	}
	// Called right after a change of that one setting, with the new value.
	template <auto Member, typename F>
	Cancellable observeSetting(F fn)
	{
		using T = std::remove_cvref_t<decltype(std::declval<AppSettings>().*Member)>;
		auto last = std::make_shared<T>(setting<Member>());
		return settings.subscribe([last, fn = std::move(fn)](const AppSettings &s) {
			if (s.*Member == *last)
				return;
			*last = s.*Member;
			fn(*last);
		});
	}
	// The same, delivered on a later turn of the main queue.
	template <auto Member, typename F>
	Cancellable observeSettingOnMain(F fn)
	{
		auto alive = std::make_shared<bool>(true);
		auto inner = std::make_shared<Cancellable>(
			observeSetting<Member>([alive, main = deps_.main, fn = std::move(fn)](const auto &value) {
				main->post([alive, fn, value] {
					if (*alive)
						fn(value);
				});
			}));
		return Cancellable([alive, inner] {
			*alive = false;
			inner->cancel();
		});
	}
	// Applies `change` to the settings; when anything changed, publishes the
	// result and saves config.ini. Returns whether anything changed.
	bool updateSettings(const std::function<void(AppSettings &)> &change);

	Published<std::vector<SipAccount>> accounts{std::vector<SipAccount>{SipAccount::defaultSingleAccount()}};
	Published<std::string> selectedAccountId{std::string("default")};
	Published<std::string> selectedAccountEditorId{std::string("default")};
	// The error line of the main window.
	Published<std::optional<std::string>> profileError;
	// What the start found wrong with config.ini or the keyring, each once; the
	// main window shows them apart from profileError until they are dismissed.
	Published<std::vector<std::string>> startupNotices;
	void dismissStartupNotices();
	// Lines whose password the keyring refused (or no keyring answered for);
	// config.ini, readable only by the user, keeps it until the keyring takes it.
	// passwordStorageNotice() words it for the windows.
	Published<std::set<std::string>> unsavedPasswordLineIds;

	// Registration and transport state.
	Published<std::map<std::string, RegistrationState>> registrationByAccountId;
	Published<std::map<std::string, SipRegistrationRouteState>> registrationRouteByAccountId;
	Published<std::vector<TransportEvent>> recentTransportEvents;
	Published<std::string> registrationStatus{std::string("Not registered")};
	Published<bool> registrationOK{false};
	Published<std::optional<int>> outgoingEngineAccId;
	Published<bool> networkIsOnline{true};
	Published<std::string> networkPathSummary{std::string("Online")};

	// Calls.
	Published<std::string> dialString;
	const Published<std::vector<ActiveCall>> &calls() const { return calls_; }
	std::vector<ActiveCall> callList() const { return calls_.get(); }
	// The listed calls a quit would end: not those the user already hung up
	// or declined, whose ends are on their way.
	int callsToEndAtQuit() const;
	// Replaces the list; the calls-changed hook runs afterwards.
	void setCalls(std::vector<ActiveCall> calls);
	const Published<std::optional<int>> &focusedCall() const { return focusedCallId_; }
	std::optional<int> focusedCallId() const { return focusedCallId_.get(); }
	void setFocusedCallId(std::optional<int> callId);
	Published<std::vector<CallOutcomeCard>> callOutcomeCards;
	Published<bool> isMuted{false};
	Published<std::map<int, std::set<int>>> conferencePeersByCallId;
	Published<std::map<int, std::string>> transferStatusByCallId;
	Published<std::optional<std::string>> transientCallStatus;
	Published<std::optional<OutgoingCallPolicyPrompt>> outgoingCallPolicyPrompt;
	Published<std::optional<TransferPrompt>> transferPrompt;
	Published<std::optional<MergePrompt>> mergePrompt;
	Published<std::optional<CallInfoPrompt>> callInfoPrompt;
	Published<SettingsPane> settingsPane{SettingsPane::accounts};
	Published<MicrophoneAccessState> microphoneAccessState{MicrophoneAccessState::notDetermined};
	Published<std::optional<AudioBackendAvailability>> audioBackendAvailability;

	// The capture policy of the next outgoing call; every assignment switches
	// the engine's SIP trace capture.
	const std::optional<SipCapturePolicy> &pendingOutgoingSipCapturePolicy() const
	{
		return pendingOutgoingSipCapturePolicy_;
	}
	void setPendingOutgoingSipCapturePolicy(std::optional<SipCapturePolicy> policy);

	// Per-call SIP captures. A call is captured from its arming to its end;
	// the engine's SIP trace stays on exactly while a call is captured or an
	// outgoing capture is pending.
	// The latest manifest of each call's capture (it stays after the call
	// ends until the call's journal identity is cleaned up).
	Published<std::map<int, SipCaptureManifest>> sipCaptureManifestByCallId;
	// The published manifest, else the stored one of the call's journal UUID.
	std::optional<SipCaptureManifest> sipCaptureManifest(int callId) const;
	// Arms a capture unless the call already has one, and says which in the
	// transient status line for 4 s.
	void startSipCapture(int callId, SipCaptureContentMode mode, const std::string &reason);
	// Begins the call's capture and publishes its manifest; none when the
	// store refused. An existing capture keeps its content mode.
	std::optional<SipCaptureManifest> armSipCapture(
		int callId, SipCaptureContentMode mode, const std::string &reason);
	// Arms the pending outgoing capture (if any) for the call and clears it.
	void armPendingOutgoingSipCapture(int callId);
	// Stores a frame of a captured call; a sent INVITE of a call without a
	// capture first takes the pending outgoing capture.
	void appendSipTrace(const SipTraceFrame &frame);
	// Closes the call's capture (if any) and stops capturing the call.
	void finalizeSipCapture(int callId, const std::string &reason);
	static constexpr std::chrono::seconds sipCaptureStatusDuration{4};

	// The built-in hook-switch bindings followed by the user's.
	std::vector<HookSwitchBinding> effectiveHookSwitchBindings() const;
	bool hasReportBasedHookSwitchBinding() const;
	void extendRemoteReportHookSwitchWarmup(int callId, std::int64_t durationMs, const std::string &reason);
	void setRemoteReportHookSwitchWarmup(int callId, std::int64_t durationMs, const std::string &reason);

	// Headset remote settings (each saves config.ini and tells the remote).
	void setRemoteUSBHIDEnabled(bool enabled, const std::string &reason);
	void setRemoteHeadsetMuteSyncEnabled(bool enabled, const std::string &reason);
	void setRemoteUSBHIDDiagnosticsEnabled(bool enabled, const std::string &reason);
	// Removes every user binding equal to `binding`; saves and pushes even
	// when none was.
	void removeHookSwitchBinding(const HookSwitchBinding &binding, const std::string &reason);
	void clearHookSwitchBindings(const std::string &reason);
	// Matched headsets the remote could not open, and how many it has open,
	// as it last said.
	Published<std::vector<HIDDeviceOpenFailure>> remoteUnopenedHeadsets;
	Published<std::size_t> remoteConnectedHeadsets{0};

	// Hook-switch learning from the Remote pane: the binding captured by the
	// current run and its device, and how many headsets the run watches
	// (none: the remote was not running).
	Published<std::optional<HookSwitchBinding>> remoteHookSwitchLearnedBinding;
	Published<std::optional<HIDDeviceInfo>> remoteHookSwitchLearnedDevice;
	Published<std::optional<std::size_t>> remoteHookSwitchLearningDevices;
	void startHookSwitchLearning();
	void cancelHookSwitchLearning(const std::string &reason);
	// The sheet went away, however it was closed.
	void hookSwitchLearningSheetDismissed();
	void handleHookSwitchLearned(const RemoteHookSwitchLearnedEvent &event);
	void handleRemoteDeviceAccess(const std::vector<HIDDeviceOpenFailure> &unopened, std::size_t connected);

	// The HID discovery trace follows the traced call and the settings.
	void updateRemoteHIDDiscoveryTrace(const std::string &reason);
	// The focused call unless gone or disconnected, else the last live call.
	std::optional<int> remoteHIDDiscoveryTraceCallId() const;
	const std::optional<RemoteHIDDiscoveryTraceConfig> &remoteHIDDiscoveryTraceConfig() const
	{
		return remoteHIDDiscoveryTraceConfig_;
	}

	// Hook-switch learning: whether its sheet is shown, and the keep-warm
	// loop that holds the audio devices open while it is (at most 8 s from
	// the first pass that ran).
	Published<bool> remoteHookSwitchLearningPresented{false};
	static constexpr std::chrono::seconds hookSwitchLearningWarmLimit{8};
	void keepAudioWarmForHookSwitchLearning();
	void stopHookSwitchLearningWarmup(const std::string &reason);
	bool hookSwitchLearningKeepWarmScheduled() const { return hookSwitchLearningKeepWarmWorkItem_.active(); }
	std::optional<MonoTime> hookSwitchLearningWarmStartedAt() const { return hookSwitchLearningWarmStartedAt_; }
	// The delay between two keep-warm passes for a prep duration.
	static std::chrono::milliseconds hookSwitchLearningKeepWarmDelay(std::int64_t prepDurationMs);
	// Part of the engine prewarm reset: drops the keep-warm pass and start
	// and every call's report warm-up.
	void forgetHookSwitchWarmups();

	// Engine events: the sink runs on the sending thread and hops to the main
	// queue, where the epoch and mapping generation are checked again.
	void handleEngineEvent(const SipEvent &event);

	// Per-call records and account maps.
	CallBook &callBook() { return book_; }
	const CallBook &callBook() const { return book_; }
	std::map<std::string, int> engineAccIdByAccountId;
	std::map<int, std::string> accountIdByEngineAccId;
	// The line last handed to the engine, per line id.
	std::map<std::string, SipAccount> lastSyncedAccountById;
	std::map<std::string, PendingAccountModification> pendingAccountModificationById;
	std::map<std::string, DeferredAccountModification> deferredAccountModificationById;
	std::map<std::string, PendingAccountDeletion> pendingAccountDeletionById;
	std::map<std::string, DeferredAccountDeletion> deferredAccountDeletionById;
	std::map<std::string, Cancellable> deferredAccountOperationProbeById;
	// Registration attempt bookkeeping.
	Uuid registrationAttemptToken = Uuid::random();
	std::set<std::string> registrationPendingAccountIds;
	bool isRegistrationInFlight = false;
	Cancellable registrationTimeoutWorkItem;
	// Lines the running stack refused for a SIP port it had not opened: a
	// transport reset may open it, and they are handed over again after one.
	std::set<std::string> linesWithoutTheirSipPort;
	// The route watchdog's repeating timer; inactive while no line is configured.
	Cancellable registrationRouteWatchdogTimer;
	std::shared_ptr<void> reachabilityActivity;
	std::optional<MonoTime> registrationFailureQuarantineUntil;
	SipAccountRouteCommitGate accountRouteCommitGate;
	SipRegistrationRouteRecoveryWatchdog registrationRouteRecoveryWatchdog{
		SipRegistrationRouteRecoveryWatchdog::Policy::standard()};
	// The call waiting for its account's registration.
	struct PendingDialRequest {
		std::string target;
		NewOutgoingCallPolicy policy = NewOutgoingCallPolicy::ask;
		std::string accountId;
		std::optional<SipCapturePolicy> capturePolicy;
		SipCallOperationContext context;
		SipOutgoingCallMutationGate mutationGate;
	};
	std::optional<PendingDialRequest> pendingDial;
	std::optional<Uuid> pendingDialRegistrationToken;
	Cancellable pendingDialRegistrationTimeoutWorkItem;
	std::optional<std::string> lastDialedTarget;
	std::optional<std::string> pendingOutgoingDisplayTarget;
	SipOutgoingCallOperationIntentStore outgoingCallOperationIntents;
	CallReconnectTracker reconnectTracker;
	// Ticks the tracker every 0.5 s while calls reconnect.
	Cancellable reconnectTickTimer;
	AddressLostCallEnds addressLostCallEnds;
	PresenceBook presence;
	std::optional<std::string> audioBackendAvailabilityErrorMessage;
	std::optional<WallTime> lastAudioWarmAt;

	EngineEnvironmentState engineEnv;
	std::optional<SipStackSettings> lastSipStackStartSettings;
	struct PendingAudioProfileRequest {
		std::string profileId;
		AudioProfileSelectionIntent intent = AudioProfileSelectionIntent::automatic;
		bool operator==(const PendingAudioProfileRequest &) const = default;
	};
	std::optional<PendingAudioProfileRequest> pendingAudioProfileRequest;

	// Writes the ROVUZO_ENGINE_* variables from the settings, leaving those set
	// from outside alone.
	void exportEngineEnvironment();
	// Recomputes the codec part; true when it changed. Does not export.
	bool refreshEngineCodecEnv();
	// True for the native engine adapter (its type name names an engine).
	bool isNativeEngine() const;
	// Starts the engine unless it runs: exports the environment, starts, logs
	// the settings, parks the audio devices and re-applies codecs and presence.
	void startSipStack();
	std::string sipListenDescription() const;

	// Stack restarts. restartSipStack stops the engine when it runs, no call
	// is live, it has a start record and something it was started with
	// changed; true means the caller starts it again. forceRestartSipStack
	// stops and starts it whenever it runs and no call is live. Both first
	// wait for sessions still being ended and forget the runtime state.
	bool restartSipStack(const std::string &reason);
	bool forceRestartSipStack(const std::string &reason);
	// The network recovery's transport reset answered; a failure falls back
	// to a registration attempt.
	// `resetNumber` is the reset's number (network.systemNetworkResetsIssued when it
	// was issued).
	void handleNetworkTransportResetResult(
		const SipEngineCommandResult &result, const std::string &reason, std::uint64_t resetNumber);
	// Forgets every call, engine mapping, registration, capture and pending
	// operation of the running stack; settings, lines and profiles stay.
	void resetSipRuntimeState(const std::string &reason);
	// How long failing registration reports are ignored after a forced restart.
	static constexpr std::chrono::seconds restartRegistrationGrace{2};

	// A restart postponed until the sessions being ended are gone.
	struct PendingSessionEndRestart {
		std::string reason;
		bool forced = false;
		MonoTime deadline{};
		MonoTime startedAt{};
		std::optional<int> firstCount;
		std::optional<int> lastCount;
	};
	// True when the restart is now postponed (the caller must not restart).
	bool beginSessionEndWaitBeforeRestart(const std::string &reason, bool forced);
	void scheduleSessionEndRestartPoll();
	// Ends the postponed wait and performs its restart.
	void pollSessionEndRestart();
	std::optional<PendingSessionEndRestart> pendingSessionEndRestart;
	Cancellable sessionEndRestartPoll;
	bool sessionEndWaitDone = false;

	// Restarts owed once the last call has ended: one for an echo-cancellation
	// change, one for an audio-driver change (native engine only).
	enum class DeferredRestartKind { aec, audioDriver };
	struct DeferredRestart {
		std::optional<std::string> reason;
		Cancellable workItem;
		std::optional<MonoTime> requestedAt;
	};
	DeferredRestart pendingEngineAecRestart;
	DeferredRestart pendingEngineAudioDriverRestart;
	DeferredRestart &deferredRestart(DeferredRestartKind kind);
	void scheduleDeferredRestart(DeferredRestartKind kind, const std::string &trigger);
	void runDeferredRestart(DeferredRestartKind kind, const std::string &trigger);
	void scheduleDeferredAecRestart(const std::string &trigger)
	{
		scheduleDeferredRestart(DeferredRestartKind::aec, trigger);
	}
	void scheduleDeferredAudioDriverRestart(const std::string &trigger)
	{
		scheduleDeferredRestart(DeferredRestartKind::audioDriver, trigger);
	}
	void clearPendingDeferredRestart(DeferredRestartKind kind);
	// How long a deferred restart waits for final call statistics.
	static constexpr std::chrono::seconds deferredRestartStatsWait{5};
	static constexpr std::chrono::milliseconds deferredRestartDelay{250};
	// The echo-cancellation settings the running stack was started with.
	std::string aecSettingsSummary() const;
	// An automatic request never replaces a waiting explicit one.
	void queueAudioProfileRequest(const std::string &profileId, AudioProfileSelectionIntent intent);

	// Per-run constants fixed at construction.
	const Uuid audioDiagnosticsSessionSalt = Uuid::random();
	const ExternalEngineOverrides &externalEngineOverrides() const { return externalOverrides_; }

	// Lines and the engine: keeps the configured lines in step with the engine
	// accounts (adds, changes and deletes), with their deferrals and retries.
	void syncAccountsToEngine(const std::string &reason, bool force);
	// The line's engine id and whether it was registered by this call; absent
	// when the line is unknown, not configured or refused by the engine.
	std::optional<std::pair<int, bool>> syncSelectedAccount(
		const std::string &accountId, const std::string &reason);
	bool accountHasActiveDialogs(const std::string &accountId) const;
	// Drops the line's route state and stores the applying state, with
	// `lastOKAt` as the time of its last successful registration.
	void prepareAccountChange(const std::string &accountId, const std::string &reason,
		std::optional<WallTime> lastOKAt = std::nullopt);
	void modifyAccountInEngine(const std::string &accountId, int accId, const SipAccount &account,
		const std::string &reason, int attempt);
	void scheduleDeferredAccountOperationProbe(const std::string &accountId);
	void deleteAccountFromEngine(const std::string &accountId, int accId, const std::string &reason, int attempt);
	void runDeferredAccountOperations(const std::string &accountId);

	// Registration attempts, reachability and the route watchdog.
	void attemptRegistration(const std::string &reason, bool resetTransports);
	void refreshRegistrationRoutes(const std::vector<SipAccount> &targets, const std::set<std::string> &skipping,
		const std::string &reason);
	void updateReachabilityActivity(const std::string &reason);
	void refreshRegistrationRoutesSafely(const std::string &reason);
	void scheduleRouteWatchdog(const std::string &reason);
	void routeWatchdogTick();
	void observeRouteForRecovery(const std::string &accountId, const SipRegistrationRouteState &state);

	// Outgoing calls: dials dialString.
	void requestCall(std::optional<NewOutgoingCallPolicy> policyOverride = std::nullopt,
		std::optional<SipCapturePolicy> sipCapture = std::nullopt);
	void placeCall(const std::string &target, NewOutgoingCallPolicy policy, const std::string &accountId,
		const std::string &reason, std::optional<SipCapturePolicy> capturePolicy,
		SipCallOperationContext context, SipOutgoingCallMutationGate mutationGate);
	bool isAccountReadyForCall(const std::string &accountId) const;
	void applyPreCallProfile(const std::string &reason);
	void resetDTMFToneOutputsIfNeeded(const std::string &reason);
	void startOutgoingCall(const std::string &target, NewOutgoingCallPolicy policy, const std::string &accountId,
		std::optional<SipCapturePolicy> capturePolicy, SipCallOperationContext context,
		SipOutgoingCallMutationGate mutationGate);
	void resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy policy, bool remember);
	// Holds the connected calls that are not on hold, except those in `keep`.
	std::set<int> autoHoldConnectedCalls(const std::string &reason, const std::set<int> &keep = {});
	void resumeAutomaticHolds(const std::set<int> &callIds, const std::string &reason);
	void resumeAutoHeldCallsAfterFailure(const std::string &operationId, const std::string &reason);
	void registerSelectedAccountForCall(const std::string &reason);
	// Registers the parked call's line when it waits for the network recovery.
	void registerOfflineCallAfterRecovery();
	void placePendingCall(const std::string &reason);
	// Fails the parked call; `errorText` replaces the registration failure
	// shown in the error line.
	void failPendingCallBeforeInvite(
		int statusCode, const std::string &reason, std::optional<std::string> errorText = std::nullopt);
	void clearPendingDialRegistration();
	// Puts the cleaned target of a call link (tel:, sip:, sips:, callto:)
	// into dialString without dialling; true when it did. A capture the link
	// asks for (allowed by callLinksMayArmSipCapture) goes with the next call
	// requested for that same target.
	bool openURL(const std::string &link);

	// Incoming calls.
	void answer(
		int callId, const std::string &reason, std::optional<SipCaptureContentMode> sipCapture = std::nullopt);
	void decline(int callId, const std::string &reason, std::optional<int> statusCode = std::nullopt);
	static int declineStatusCode(const std::string &reason);
	void showIncomingCallPopup(int callId, const std::string &reason);
	void focusIncomingCallIfIdle(int callId);
	void scheduleAutoAnswer(int callId, std::int64_t delaySeconds, const std::string &reason);
	void scheduleAutoReject(int callId, std::int64_t delaySeconds, const std::string &reason);

	// Call selection and call lines.
	std::optional<ActiveCall> focusedOrLatestCall() const;
	std::optional<ActiveCall> dtmfTargetCall() const;
	std::optional<SipAccount> selectedAccount() const;
	std::optional<SipAccount> account(int callId) const;
	std::optional<int> localSipPort() const;

	// User call actions.
	// Declines a ringing incoming call, hangs up any other.
	void endCall(int callId, const std::string &reason);
	void answerAndMerge();
	void toggleMuteAll();
	std::string muteAllMenuTitle() const;
	bool isFocusedCallConnected() const;
	void requestTransferPrompt(TransferPrompt::Kind kind);
	bool hasOtherConnectedCall() const;
	void mergeAllCalls();
	bool canMergeAll() const;
	void unmergeAllConferences();
	void setDoNotDisturb(bool on, const std::string &reason);
	void reconnect(const std::string &reason, bool resetTransports);
	// Stores the text in lastMuteAnnouncement and has it spoken.
	void announceMuteChange(const std::string &text);
	std::optional<std::string> lastMuteAnnouncement;

	// Network monitoring and recovery.
	// Starts the path watch and, while the roaming strategy is "system", the
	// system network watch.
	void startNetworkMonitors();
	void setSystemNetworkMonitorRunning(const std::string &reason);
	void stopNetworkMonitors();
	void handlePathUpdate(const platform::NetworkPath &path);
	// "Wi\u2011Fi", "Ethernet", "Cellular" or "Other".
	static std::string pathSummary(const platform::NetworkPath &path);
	void handleSystemNetworkSnapshot(const platform::SystemNetworkSnapshot &snapshot,
		const std::optional<platform::SystemNetworkSnapshot> &previous,
		const std::vector<std::string> &changedKeys);
	std::string systemNetworkDNSSignature(const platform::SystemNetworkSnapshot &snapshot) const;
	// Debounced (0.6 s) request for a recovery of the stack after a network change.
	void scheduleSystemNetworkRecovery(const std::string &reason, SystemNetworkRecoveryMode mode);
	void runSystemNetworkRecovery(const std::string &reason, SystemNetworkRecoveryMode mode);
	static constexpr std::chrono::milliseconds systemNetworkRecoveryDebounce{600};
	static constexpr std::chrono::milliseconds systemNetworkRecoveryWindow{2000};
	NetworkState network;

	// Calls across network trouble.
	// Applies a reconnect effect: reconnecting flags, the announcement, the
	// calls to end, and the 0.5 s tick while calls reconnect.
	void refreshCallReconnectState(const CallReconnectTracker::Effect &effect);
	void tickCallReconnect();
	static constexpr std::chrono::milliseconds reconnectTickInterval{500};
	void noteCallLostLocalAddress(int callId);
	// Every spoken call announcement of the reconnect handling goes here; the
	// presenter's announcer by default.
	std::function<void(const std::string &)> callAnnouncementPoster;

	// A call requested while offline waits this long for the network.
	static constexpr std::chrono::seconds offlineCallDeadline{60};
	// The call parked while offline, if any (the window offers to cancel it).
	Published<std::optional<std::string>> callWaitingForNetwork;
	void cancelCallWaitingForNetwork();
	Cancellable offlineCallDeadlineWorkItem;
	// Back online, the parked call's line registers once the network
	// recovery has reset the transports: a send that failed offline left a
	// route hold, which would refuse the line until then. Only a reset
	// issued after the return counts: one begun earlier rebuilt transports
	// that the coming recovery tears down again.
	bool offlineCallAwaitsRecovery = false;
	std::uint64_t offlineCallResetsBefore = 0;

	// Hold and transfers.
	// Holds or resumes the call (whatever its state); drops its automatic-hold claims.
	void toggleHold(int callId);
	// Transfers the call to a typed target: a sip:, sips: or tel: URI as
	// typed, an address with "@", or a number on the call's line.
	void blindTransfer(int callId, const std::string &target);
	// Hands the call over to another call; both local legs end on success.
	void attendedTransfer(int callId, int toCallId);
	static std::string transferStatusText(bool accepted, const std::string &detail, bool final);
	// The call the pending transfer of `callId` is kept under (the source of
	// an attended transfer whose destination is `callId`), else `callId`.
	int pendingTransferSourceCallId(int callId) const;

	// Per-call mute and DTMF.
	std::vector<std::size_t> connectedCallIndices() const;
	std::string muteAllButtonTitle() const;
	std::string muteButtonTitle(int callId) const;
	// Mutes or unmutes one connected call and announces which calls hear you.
	void toggleMute(int callId);
	struct DTMFSend {
		int callId = 0;
		std::string digit;
		WallTime timestamp;
		bool operator==(const DTMFSend &) const = default;
	};
	std::optional<DTMFSend> lastDTMFSend;
	// Sends digits to the DTMF target call; the same digits to the same call
	// within 0.12 s of the last send are dropped.
	void sendDTMF(const std::string &digits);

	// Call sounds: the local feedback of a digit sent to a call (forced onto
	// the tone bus when asked) and of a key of the on-screen pad, by the
	// DTMF feedback mode.
	void playDTMFFeedback(const std::string &digit, bool force);
	void playKeypadFeedback(const std::string &digit);
	// The selected audio profile, none while "auto" or an unknown id is selected.
	std::optional<AudioProfile> selectedAudioProfile() const;
	// A profile's output resolved against the present devices: a negative id
	// (-2 system default, -9999 same as the tone output) as it is, else the
	// present device by UID, name or id; none when it is not present.
	std::optional<std::int64_t> resolvedPlaybackDeviceID(const AudioProfile &profile) const;
	std::optional<std::int64_t> resolvedRingtoneDeviceID(const AudioProfile &profile) const;
	std::optional<std::int64_t> resolvedCallWaitingDeviceID(const AudioProfile &profile) const;
	// The outputs of in-call tones, of the ringtone and of the call-waiting
	// tone; none is the system default output.
	std::optional<std::uint32_t> toneOutputDevice() const;
	std::optional<std::uint32_t> ringtoneOutputDevice() const;
	std::optional<std::uint32_t> callWaitingOutputDevice() const;
	// A ringing incoming call whose line does not reject calls by itself.
	bool isAlertingIncomingCall(const ActiveCall &call) const;
	// The present playback device with the UID.
	std::optional<std::int64_t> playbackDeviceID(const std::string &uid) const;
	// The audio driver in force (the audio controller's; the bridge without one).
	EngineAudioDriver effectiveAudioDriver() const;
	// Asks the engine to play (or not) its own ringback for ringing outgoing calls.
	void setEngineLocalRingbackEnabled(bool enabled);

	// Hanging up.
	// Ends the call locally at once: bookkeeping, journal, conference, engine,
	// the calls list and focus; releases the devices when no call is left.
	void hangUp(int callId, const std::string &reason);
	// Arms the automatic hang-up of an outgoing call (when switched on).
	void scheduleAutoHang(int callId);
	// Removes the call's work item from `items` and cancels it.
	static void cancelCallWorkItem(int callId, std::map<int, Cancellable> &items);

	// Conferences.
	// The ready calls (connected, with audio, not held) other than `callId`.
	std::vector<ActiveCall> mergeCandidates(int callId) const;
	bool isInConference(int callId) const;
	std::set<int> conferenceComponent(int callId) const;
	// Bridges two ready calls and every ready member of their conferences.
	void merge(int callId, int with);
	// Bridges every pair of the listed calls not bridged yet.
	void bridgeCalls(const std::vector<int> &callIds);
	void addConferenceEdge(int a, int b);
	void removeConferenceEdge(int a, int b);
	// Takes the call out of its conference; the others stay bridged.
	void unmerge(int callId);
	// Completes the conference waiting for `newCallId` once two of its calls are ready.
	void bridgeConference(int newCallId);

	// A profile the user picked ("auto" selects automatically).
	void applyProfile(const std::string &profileId, const std::string &reason);

	// The outgoing line, after the picker has put `accountId` into
	// selectedAccountId: refuses unknown and disabled lines.
	void selectOutgoingAccount(
		const std::string &accountId, const std::string &reason, const std::string &previous);

	// Presence of internal contacts: keeps the engine's subscriptions equal to
	// what the contacts ask for (everything ends while presence is off, the
	// engine is stopped or no line can carry them).
	// While a transport reset is pending, subscriptions are neither made nor
	// changed (ending them all still is): one made then would name the
	// transport the reset drops, and the server would keep it. Call
	// holdPresenceForTransportReset() before asking for the reset and
	// resumePresenceAfterTransportReset() with its result; when the last
	// pending reset answers, the subscriptions are synced, and made again
	// if any of those resets succeeded.
	void syncPresenceSubscriptions(const std::string &reason);
	void unsubscribeAllPresence(const std::string &reason);
	void holdPresenceForTransportReset();
	void resumePresenceAfterTransportReset(bool resetSucceeded, const std::string &reason);
	// The selected line when it registers and has an engine id, else the
	// first such line.
	std::optional<SipAccount> presenceDefaultAccount() const;
	// A bare user gains "sip:" and the line's domain; "user@host" gains "sip:".
	static std::string normalizePresenceTarget(const std::string &target, const SipAccount &account);
	// Names live calls after the contact that now matches them (a name is
	// never cleared).
	void refreshCallContactNames(const std::string &reason);
	// The contacts entries of the settings.
	void setContactsMode(ContactsMode mode, const std::string &reason);
	void setInternalContactsPresenceEnabled(bool enabled, const std::string &reason);

	// Lines from the settings window. Switching a line on or off keeps the
	// outgoing line usable, saves, and syncs the lines with the engine at
	// once (a disabled line unregisters).
	void setAccountEnabled(bool enabled, const std::string &accountId, const std::string &reason);
	// Appends a line made from the edited one (else the first, else the
	// default line), selects it in the editor and saves; no engine sync.
	void addAccount();
	// Removes the edited line unless it is the last one, saves, then deletes
	// its keyring password (only once the file no longer names it) and syncs
	// the lines with the engine, which unregisters it.
	void removeAccount();
	// "Save & Register": saves, syncs the lines and asks for a registration
	// attempt with fresh transports.
	void saveAndRegisterAccounts();

	// The settings saves. Each saves config.ini first; the network save then
	// starts or stops the system network monitor by the roaming strategy,
	// exports the engine's variables, re-arms the route watchdog, restarts
	// the stack when what it was started with changed (or starts it when it
	// is down), hands the running engine its DNS, STUN and RTP settings and
	// re-sends every mapped line.
	void saveNetworkSettings();
	// Applies the logging switch to the text log, the detailed diagnostics,
	// every call's audio trace detail and the device-gain watch, then saves.
	void applyLoggingSettings();
	// Save and export the engine's variables, then restart the stack when
	// what it was started with changed: with a line that registers it starts
	// again with the network settings and every line; with none it stays
	// down ("No account configured"). During calls they only log that the
	// restart waits; an audio driver change is then owed until the last
	// call has ended.
	void saveAudioSettings();
	void saveDiagnosticsSettings();
	// Codec preferences. A line uses its own list while its override is on,
	// else the global list.
	std::vector<CodecProfile> effectiveCodecPrefs(const std::string &accountId) const;
	// Hands the codec preferences to the engine. The native engine takes the
	// global list (each line's list is built when the line is sent), `codecs`
	// is for other engines; a changed codec environment restarts the stack
	// ("codec-settings"), and a running engine's lines are re-sent when the
	// global list changed since they last were.
	void applyCodecPreferences(const std::vector<CodecProfile> &codecs);
	// The Codecs pane's line entry: stores the override flag and the list
	// (highest priority first), applies, saves and re-sends the line.
	void setAccountCodecLine(const std::string &accountId, bool overrideEnabled, std::vector<CodecProfile> codecs);
	// The Codecs pane's baseline save: the list (highest priority first)
	// becomes the global list, is applied and saved.
	void saveGlobalCodecPrefs(std::vector<CodecProfile> codecs);
	// The call sounds (the settings' sound tests play through them); none
	// without the service.
	CallSounds *callSounds() const { return deps_.callSounds.get(); }
	// The call-statistics settings: save and apply at once.
	void callStatsSamplingSettingsChanged();
	void callStatsJournalModeChanged();
	// The audio device warm-up entries (each saves when the value changes).
	void setAudioDevicePrepEnabled(bool enabled, const std::string &reason);
	void setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason);
	// Starts or stops the ringing alert as the settings now ask.
	void updateIncomingAlertSound();
	// Reads the audio device lists again (the Accounts pane does when shown).
	void refreshDevicesSync(const std::string &reason);

	// Quitting.
	// Once at termination: ends the calls, waits briefly for their sessions,
	// stops the engine and the route watchdog.
	void shutdownForTermination();
	void endCallsAndStopEngineForQuit();
	void waitForEndingSessionsBeforeQuit(bool noCallsEnded, std::chrono::milliseconds cap);
	// The engine's count of sessions being ended, and whether the answer timed out.
	std::pair<int, bool> requestEndingSessionCount(std::chrono::milliseconds timeout);
	// Un-REGISTERs the lines when any reads registered: how many began (the
	// engine's answer waited for until the deadline at most).
	int beginRegistrationWithdrawalForQuit(MonoTime deadline);
	// Waits until the deadline at most for the engine to settle them.
	void awaitRegistrationWithdrawalBeforeQuit(int lines, MonoTime since, MonoTime deadline);
	struct StackStopSessionWait {
		std::chrono::milliseconds pollInterval{250};
		std::chrono::milliseconds timerB{32000};
		std::chrono::milliseconds shortCap{2000};
		std::chrono::milliseconds withdrawalPollInterval{50};
	};
	const StackStopSessionWait stackStopSessionWait;
	// Where the session-end waits write their lines; the text log by default.
	std::function<void(const std::string &)> sessionEndWaitLog;
	// Blocks the main thread during the quit wait; a real sleep by default.
	std::function<void(std::chrono::milliseconds)> quitWaitSleep;
	// Journals a user action on the call.
	void journalUserAction(int callId, std::string_view action, std::optional<std::string> value);

	// Small queries over the calls list and the line list.
	std::optional<ActiveCall> call(int callId) const;
	bool hasCall(int callId) const { return call(callId).has_value(); }
	std::optional<std::string> journalUUID(int callId) const;
	// The call's journal UUID, drawn at random and remembered on first use.
	std::string journalUUIDForCall(int callId);
	// The call's remote URI when not empty, else the one remembered before the
	// call existed, else the pending outgoing display target, else empty.
	std::string remoteURI(int callId) const;
	// Forgets the call's journal UUID, pending remote URI, operation id,
	// capture policy, statistics marks and audio-quality tracking.
	void cleanUpCallJournalIdentity(int callId, const std::string &reason);
	std::optional<int> focusedOrLatestCallId() const;
	std::optional<int> answerableIncomingCallId() const;
	bool containsSelectedAccount(const std::vector<SipAccount> &list) const;
	bool selectedAccountIsEnabled(const std::vector<SipAccount> &list) const;
	bool keepLinePasswords(const std::vector<SipAccount> &list);
	// Sets every call's engine mute and republishes the global mute.
	void setAllCallsMuted(bool muted);
	// isMuted = every connected call is muted (false without one).
	void syncGlobalMuteState();
	void showCallOutcomeCard(int callId, CallDirection direction, std::string accountName, std::string remoteURI,
		std::optional<std::string> remoteDisplayName, std::optional<std::string> remoteCallerNumber,
		std::string label, std::optional<std::string> detail, double dismissAfterSeconds);
	void dismissCallOutcomeCard(int callId, const std::string &reason);
	// Derives registrationOK and registrationStatus from the line's last
	// registration event and route snapshot and the network state.
	void updateRegistrationStatus(const std::string &accountId);
	static bool isRecoverableRegistrationFailure(int statusCode, const std::string &reason);
	// The failure's words (registrationFailureWords) for the line, none without one.
	std::optional<std::string> registrationPlainFailureText(const SipAccount *account, int statusCode,
		const std::string &reason, SipFailureOrigin origin = SipFailureOrigin::unknown) const;
	void showTransientCallStatus(std::string text, std::chrono::milliseconds duration);
	// Clears the status line before its time ("button", "hangup").
	void dismissTransientCallStatus(const std::string &reason);
	void cancelPendingAutoAnswerAndReject(int callId);
	void handleRemoteControlEvent(const RemoteControlEvent &event);

	// Headset call context and hook/mute handling.
	struct ReportWarmupStatus {
		bool active = false;
		std::optional<std::int64_t> remainingMs;
		std::optional<std::string> reason;
		bool operator==(const ReportWarmupStatus &) const = default;
	};
	// Recomputes which call a headset press targets and tells the remote on a
	// change (or always when forced); keeps the off-hook indicator.
	void updateRemoteHookCallContext(const std::string &reason, bool forceNotify);
	const RemoteHookCallContext &remoteHookCallContext() const { return remoteHookCallContext_; }
	// Removes an expired entry.
	ReportWarmupStatus reportHookSwitchWarmupStatus(int callId);
	void handleRemoteHookSwitch(const RemoteHookSwitchEvent &event, const std::string &source);
	void handleRemoteMuteState(bool muted, const std::optional<HIDDeviceInfo> &device, const std::string &source);
	void handleRemoteMuteToggle(
		RemoteMuteSignal signal, const std::optional<HIDDeviceInfo> &device, const std::string &source);

	void reportMainThreadStall(std::chrono::milliseconds duration);
	const std::string &iniPathText() const { return iniPathText_; }

	// Audio profiles.
	Published<std::vector<AudioProfile>> audioProfiles;
	Published<std::string> selectedProfileId{std::string("auto")};
	Published<std::vector<SoundDevice>> captureDevices;
	Published<std::vector<SoundDevice>> playbackDevices;
	bool autoProfileSwitchingEnabled() const { return autoProfileSwitchingEnabled_.get(); }
	// Turning the switch on clears the user's pinned profile.
	void setAutoProfileSwitchingEnabled(bool enabled);
	const Published<bool> &autoProfileSwitching() const { return autoProfileSwitchingEnabled_; }
	const std::optional<std::string> &userPinnedProfileId() const { return userPinnedProfileId_; }
	void setUserPinnedProfileId(std::optional<std::string> id) { userPinnedProfileId_ = std::move(id); }

	// Reads config.ini into the properties (migrating old files once) and hands
	// the line passwords to the keyring. False when config.ini could not be read
	// securely or the rewrite it needed failed.
	bool loadConfiguration();
	// Rewrites the whole of config.ini from the properties; refused (with the
	// reason in profileError) while secure storage is unavailable.
	void saveConfiguration();

	bool configurationStorageReady() const { return configurationStorageReady_; }
	const std::vector<std::string> &lastLoadSkippedOpusLines() const { return lastLoadSkippedOpusLines_; }
	LinePasswordKeeper &linePasswords() { return linePasswords_; }

	void loadAudioProfiles(const INIFile &ini);
	void writeAudioProfiles(INIFile &ini) const;

private:
	RemoteHookCallContext remoteHookCallContext_ = RemoteHookCallContext::idle();
	std::uint64_t remoteHookCallContextGeneration_ = 0;
	RemoteHookIntentReducer remoteHookIntentReducer_{0.25};
	std::optional<bool> remoteOffHookIndicatorState_;
	std::optional<RemoteHIDDiscoveryTraceConfig> remoteHIDDiscoveryTraceConfig_;
	// The stored bindings text when not one of its entries could be read:
	// saves write it back unchanged until the user changes the bindings.
	std::optional<std::string> unreadableHookSwitchBindingsText_;
	// Stores the user's bindings (a user change: a kept unreadable text is
	// dropped), saves and pushes the effective list.
	void storeHookSwitchBindings(std::vector<HookSwitchBinding> bindings);
	void pushHookSwitchBindings();

	explicit AppState(Dependencies deps);

	void callsDidChange(const std::vector<ActiveCall> &previous, const std::string &reason);
	// Runs on the sending thread: reads only the engine's thread-safe state.
	static void receiveEngineEvent(
		const std::weak_ptr<AppState> &weak, SipEngine &engine, MainQueue &main, const SipEvent &event);
	void deliverEngineEvent(const SipEvent &event, std::uint64_t epoch,
		std::optional<std::pair<int, std::uint64_t>> generation, std::optional<int> placementAccId);
	void refreshUnsavedPasswords();
	SipEngine &engine() const;
	Clock &clock() const { return *clock_; }
	SipDiagnosticEmitter &diagnostics() const { return *diagnostics_; }
	WallTime now() const { return clock_->wallNow(); }
	std::uint64_t monoNanos() const;
	SipDiagnosticEvent makeDiagnostic(SipDiagnosticSeverity severity, SipDiagnosticDetailLevel level,
		std::string category, std::string name) const;
	CallJournalEvent makeJournalEvent(CallJournalEventKind kind, std::string callUUID,
		std::optional<std::string> operationId, CallJournalEventDetails details) const;
	void record(const CallJournalEvent &event);
	// How an end record the program writes itself reads, and when the call
	// ended (now when absent).
	struct JournaledEnd {
		std::string reason;
		std::optional<std::int64_t> statusCode;
		std::optional<std::string> statusText;
		std::optional<HangupTime> at;
	};
	// The end record of a call whose end the engine reports too late or not
	// at all: one the quit ends, or one hung up or declined just before the
	// engine stops for a quit or a stack restart. `occasion` names which in
	// the log line.
	void journalCallEnd(int callId, const ActiveCall *call, const JournaledEnd &end, std::string_view occasion);
	// Journals, at its hang-up, the end of every call hung up whose end the
	// engine has not reported, but those in `skip`; returns their ids.
	std::vector<int> journalHungUpCallEnds(
		std::string_view reason, std::string_view occasion, const std::set<int> &skip);
	// The end fields of the engine's report of how the call ended, when it came.
	void addJournalEndInfo(int callId, CallJournalEventDetails &d) const;
	// The line a call's journal records name: the one the call was placed or
	// taken on, else the selected line.
	std::string journalAccountId(int callId, const ActiveCall *call) const;
	MonoTime monoNow() const { return clock_->monotonicNow(); }
	const SipAccount *findAccount(const std::string &id, const std::vector<SipAccount> &list) const;
	std::string accountIdForEngineAccId(int accId) const;

	// Engine-event handlers, one per case.
	void handleRegistration(const sip_event::registration &e);
	void handleRegistrationRoute(const sip_event::registrationRoute &e);
	// Takes now as the account's last successful registration, when it has
	// a registration state.
	void noteRegistrationConfirmed(const std::string &accountId);
	void handleTransportState(const sip_event::transportState &e);
	void handlePresenceState(const sip_event::presenceState &e);
	void handlePresenceFailure(const sip_event::presenceFailure &e);
	void handleCallCreated(const sip_event::callCreated &e);
	void handleCallPlacementFailed(const sip_event::callPlacementFailed &e);
	void handleIncomingCall(const sip_event::incomingCall &e);
	void handleCallState(const sip_event::callState &e);
	void handleCallMedia(const sip_event::callMedia &e);
	void handleCallNetwork(const sip_event::callNetwork &e);
	void handleCallTransferStatus(const sip_event::callTransferStatus &e);
	void handleCallEndInfo(const sip_event::callEndInfo &e);
	void endCallOutcome(int callId, const std::optional<ActiveCall> &call, int status,
		const std::string &trimmedText, const std::string &accountName);
	// Why the engine refused an incoming call before it could be answered
	// (status 488: its offer could not be met), in words; none for any
	// other end.
	std::optional<std::string> refusedIncomingWords(
		int callId, const std::optional<ActiveCall> &call, int status, const std::string &trimmedText) const;
	// " (the line requires encrypted audio)" for a call on such a line,
	// else empty: the likely cause of a 488.
	std::string encryptedAudioHint(const std::optional<ActiveCall> &call) const;
	void playSound(ThemeSound sound);
	std::string accountNameFor(const std::string &accountId) const;
	void updateCall(int callId, const std::function<void(ActiveCall &)> &change);
	void appendCall(ActiveCall call);
	void removeCall(int callId);
	bool hasPendingTransferCompletionFeedback(int callId);
	void releaseCallLifecycle(int callId, const std::string &reason);
	void runAutoHang(int callId, std::int64_t seconds);
	void runAutoAnswer(int callId, const std::string &reason);
	// The answer; with `holdOthers` the other connected calls outside the
	// call's conference are held until the answered call ends.
	void answerCall(int callId, const std::string &reason, std::optional<SipCaptureContentMode> sipCapture,
		bool holdOthers);
	// Holds the connected calls outside the call's conference, claimed by the
	// call so that its end resumes them.
	std::set<int> holdOtherCallsForAnswer(int callId);
	void runAutoReject(int callId, const std::string &reason);
	void completeAccountModification(const std::string &accountId, const Uuid &token, int accId,
		SipEngineCommandResult result, const SipAccount &sent, int attempt, const std::string &reason);
	void retryAccountModification(const std::string &accountId, int accId, const SipAccount &sent,
		const std::string &reason, int attempt);
	void completeAccountDeletion(const std::string &accountId, const Uuid &token, int accId,
		SipEngineCommandResult result, int attempt, const std::string &reason);
	void retryAccountDeletion(const std::string &accountId, int accId, const std::string &reason, int attempt);
	void storeRegistrationState(const std::string &accountId, std::int64_t statusCode, std::string reason,
		std::optional<WallTime> lastOKAt = std::nullopt);
	void removeRouteState(const std::string &accountId);
	void handleRegistrationTransportResetResult(const Uuid &token, SipEngineCommandResult result,
		const std::string &reason, const std::vector<SipAccount> &targets,
		const std::set<std::string> &skipping);
	void handleRegistrationAttemptTimeout(const Uuid &token, const std::set<std::string> &pendingIds);
	void handleWatchdogRouteRecoveryResult(const std::string &accountId, int accId,
		const SipRegistrationRouteRecoveryWatchdog::RecoveryRequest &request, SipEngineCommandResult result);
	void handleSelectedAccountRegistrationTimeout(const Uuid &token, const PendingDialRequest &parked);
	double uptimeSeconds() const;
	std::optional<int> engineAccId(const std::string &accountId) const;
	void setCallHold(int callId, bool onHold);
	void emitCallDiagnostic(SipDiagnosticSeverity severity, std::string category, std::string name,
		const SipCallOperationContext &context, const std::string &accountId,
		const std::function<void(SipDiagnosticEvent &)> &fill);
	// Switches the engine's SIP trace on exactly while something needs it.
	void applySipTraceSwitch();
	void publishSipCaptureManifest(int callId, const SipCaptureManifest &manifest);
	std::optional<std::string> sipCaptureDirection(int callId) const;
	void handleAudioBackendAvailability(const AudioBackendAvailability &report);
	void handleSignalingRoute(const SipSignalingRouteSummary &summary);

	void assertMain() const;
	void log(std::string_view line) const;
	void applyLoggingAndSounds();
	// Keeps a copy of a config.ini with unreadable lines and tells the user;
	// false when no copy could be kept.
	bool keepDamagedConfiguration(const std::vector<std::size_t> &unreadableLines);
	void readApplicationSettings(const INIFile &ini, AppSettings &s);
	std::vector<std::string> loadAccounts(const INIFile &ini, const std::vector<CodecProfile> &globalCodecs);
	void chooseOutgoingAccount(const INIFile &ini);
	void writeApplicationSettings(INIFile &ini, const AppSettings &s) const;
	void writeAccounts(INIFile &ini);
	void reportPasswordFailure();

	Dependencies deps_;
	std::shared_ptr<Clock> clock_;
	std::shared_ptr<SipDiagnosticEmitter> diagnostics_;
	std::shared_ptr<EngineEnvironment> engineEnvironment_;
	ExternalEngineOverrides externalOverrides_;
	std::string iniPathText_;
	bool started_ = false;
	std::vector<Cancellable> cancellables_;
	Published<std::vector<ActiveCall>> calls_;
	Published<std::optional<int>> focusedCallId_;
	std::optional<SipCapturePolicy> pendingOutgoingSipCapturePolicy_;
	std::optional<CallLinkCapture> callLinkCapture_;
	CallBook book_;
	Cancellable transientCallStatusWorkItem_;
	Cancellable hookSwitchLearningKeepWarmWorkItem_;
	std::optional<MonoTime> hookSwitchLearningWarmStartedAt_;
	Cancellable autoCallWorkItem_;
	// The command line's automatic hang-up holds for this run only: while the
	// settings still carry `run`, saves write `configured` instead.
	struct RunAutoHang {
		std::pair<bool, std::int64_t> run;
		std::pair<bool, std::int64_t> configured;
	};
	std::optional<RunAutoHang> runAutoHang_;
	bool didShutDown_ = false;
	LinePasswordKeeper linePasswords_;
	Published<bool> autoProfileSwitchingEnabled_{false};
	std::optional<std::string> userPinnedProfileId_;
	bool configurationStorageReady_ = false;
	// The last keyring refusal logged, and whether the window was told once.
	std::string reportedPasswordFailure_;
	bool passwordNoticeShown_ = false;
	bool loadingAtStart_ = false;
	// Changed passwords of registered lines, kept in the keyring only once
	// the registrar accepted them.
	std::map<std::string, std::string> passwordsAwaitingRegistrar_;
	std::set<std::string> startupNoticesGiven_;
	// A start-up notice while start() loads config.ini; profileError after.
	void reportConfigurationProblem(std::string text);
	std::vector<std::string> lastLoadSkippedOpusLines_;
};

} // namespace rovuzo
