// Recording fakes of the application state's neighbours. Every fake appends
// "service.operation args" to one shared list, so a test can check both what
// was asked and in which order.
#pragma once

#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include "engine/fake_sip_engine.h"
#include "fake_audio_hardware.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace rovuzo::testing_support {

using Calls = std::shared_ptr<std::vector<std::string>>;

// Holds the list that the fakes share. The fakes inherit it privately, so tests read the list
// through the harness, and they take over its constructor, which is why each one is built from a
// Calls pointer. That pointer must not be null, as note() dereferences it.
struct Recording {
	explicit Recording(Calls calls) : calls_(std::move(calls)) {}
	// Can be const because it changes the vector behind the pointer and not the pointer itself, so
	// const overrides may record too.
	void note(std::string text) const { calls_->push_back(std::move(text)); }
	Calls calls_;
};

class FakeJournal final : public JournalRecorder, Recording {
public:
	using Recording::Recording;
	std::vector<CallJournalEvent> events;
	void record(const CallJournalEvent &event) override
	{
		// The whole event is kept for checks on its fields, while the shared list gets just its
		// kind, enough to check order against other services.
		events.push_back(event);
		note("journal.record " + std::string(text(event.kind())));
	}
	void reload(bool force) override { note(std::string("journal.reload force=") + (force ? "1" : "0")); }
	// Goes to its own list and not to the shared one, so its order relative to other services is
	// not recorded.
	void refreshCaptureManifest(const std::string &callUUID) override { refreshedCaptures.push_back(callUUID); }
	void flush() override { note("journal.flush"); }
	std::vector<std::string> refreshedCaptures;
	std::vector<CallJournalEvent> ofKind(CallJournalEventKind kind) const
	{
		std::vector<CallJournalEvent> out;
		for (const auto &e : events)
			if (e.kind() == kind)
				out.push_back(e);
		return out;
	}
	// The call's end records.
	std::vector<CallJournalEvent> endsOf(int callId) const
	{
		std::vector<CallJournalEvent> out;
		for (const auto &e : ofKind(CallJournalEventKind::callState))
			if (e.callId == callId && e.state == "disconnected")
				out.push_back(e);
		return out;
	}
	// The call's records folded into summaries, as the journal window does.
	CallJournalCallMap foldedCall(int callId) const
	{
		// Starts from an empty map and replays the call's events in the order they were recorded,
		// so the result depends on nothing but those events.
		CallJournalCallMap folded;
		for (const auto &e : events)
			if (e.callId == callId)
				foldJournalEvent(e, folded, {});
		return folded;
	}
};

class FakeContacts final : public ContactsDirectory, Recording {
public:
	using Recording::Recording;
	std::map<std::string, ContactRecord> byURI;
	std::vector<std::string> presenceUpdates; // "id state reason"
	Subject<void> changed;
	std::vector<ContactRecord> list;
	void bootstrap(const std::string &reason) override { note("contacts.bootstrap " + reason); }
	void reload(const std::string &reason) override { note("contacts.reload " + reason); }
	// Hands out the fake's own subject, so a test can fire `changed` to act as a directory that
	// was edited.
	Subject<void> &contactsChanged() override { return changed; }
	std::vector<ContactRecord> contactList() const override { return list; }
	void clearPresenceStates(const std::string &reason) override { note("contacts.clearPresenceStates " + reason); }
	// Matches the URI exactly as the test keyed it in byURI, with no normalising, and ignores the
	// second argument. An unknown URI gives nullopt.
	std::optional<ContactRecord> resolve(const std::string &uri, const std::optional<std::string> &) override
	{
		auto it = byURI.find(uri);
		return it == byURI.end() ? std::nullopt : std::optional<ContactRecord>(it->second);
	}
	void updatePresence(const std::string &id, ContactPresenceState state, const std::string &reason) override
	{
		presenceUpdates.push_back(id + " " + std::string(rawValue(state)) + " " + reason);
	}
};

class FakeCallSounds final : public CallSounds, Recording {
public:
	using Recording::Recording;
	std::vector<std::string> played; // "sound device voiceMixer"
	std::vector<AudioToneDeliveryEvent> tones;
	void playOneShot(ThemeSound sound, std::int64_t device, bool voiceMixer) override
	{
		// The mixer flag shows as a suffix, so device -2 gives "<sound> -2 mixer" with it and
		// "<sound> -2" without.
		played.push_back(
			std::string(rawValue(sound)) + " " + std::to_string(device) + (voiceMixer ? " mixer" : ""));
	}
	void handleToneDelivery(const AudioToneDeliveryEvent &event) override { tones.push_back(event); }
	void updateIncomingAlertSound() override { note("sounds.updateIncomingAlertSound"); }
	void updateRingback() override { note("sounds.updateRingback"); }
	// The same number as the second device in FakeAudio's default pairs; keep them equal if a test
	// compares tone output with playback.
	std::int64_t toneOutputDevice() override { return -2; }
	std::vector<std::string> dtmfFeedback; // "digit" or "digit force"
	void playDTMFFeedback(const std::string &digit, bool force) override
	{
		dtmfFeedback.push_back(digit + (force ? " force" : ""));
	}
	std::map<ThemeSound, std::filesystem::path> files; // the sounds that have a file
	// No sound has a file until the test adds one to `files`, so the default answer is nullopt.
	std::optional<std::filesystem::path> soundFile(ThemeSound sound) override
	{
		auto it = files.find(sound);
		return it == files.end() ? std::nullopt : std::optional(it->second);
	}
	std::vector<std::string> playedLocally; // "sound device volume" (device "default" when none)
	void playLocally(ThemeSound sound, std::optional<std::uint32_t> device, float volume) override
	{
		// std::to_string prints six decimals, and cutting to four characters leaves two for
		// volumes below 10: 0.5 becomes "0.500000" and then "0.50". Expected strings in tests must
		// use that form.
		playedLocally.push_back(std::string(rawValue(sound)) + " " +
					(device ? std::to_string(*device) : std::string("default")) + " " +
					std::to_string(volume).substr(0, 4));
	}
	void playKeyToneLocally(const std::string &digit, std::optional<std::uint32_t> device) override
	{
		// Shares the list with playLocally, so the order of key tones and theme sounds can be
		// checked; the "key " prefix tells them apart.
		playedLocally.push_back(
			"key " + digit + " " + (device ? std::to_string(*device) : std::string("default")));
	}
	void stopOneShotTones() override { note("sounds.stopOneShotTones"); }
};

class FakeHeadset final : public HeadsetRemote, Recording {
public:
	using Recording::Recording;
	// Empty until setEventRelay runs. After that a test calls it to act as a headset button press.
	std::function<void(const RemoteControlEvent &)> relay;
	bool usbEnabled = false;
	std::vector<HookSwitchBinding> bindings;
	std::vector<bool> muteIndicator;
	std::vector<bool> offHookIndicator;
	std::vector<std::string> contextReasons; // "reason"
	std::optional<RemoteHookCallContext> context;
	void setEventRelay(std::function<void(const RemoteControlEvent &)> fn) override
	{
		relay = std::move(fn);
		note("headset.setEventRelay");
	}
	bool usbHIDEnabled() const override { return usbEnabled; }
	void setUsbHIDEnabled(bool on) override { usbEnabled = on; }
	void start(const std::string &reason) override { note("headset.start " + reason); }
	void stop(const std::string &reason) override { note("headset.stop " + reason); }
	void setDiagnosticsEnabled(bool on) override { note(std::string("headset.diagnostics ") + (on ? "1" : "0")); }
	void setHeadsetMuteSync(bool on) override { note(std::string("headset.muteSync ") + (on ? "1" : "0")); }
	// The latest bindings replace the earlier ones, while the shared list gets their number for
	// each call.
	void setHookSwitchBindings(const std::vector<HookSwitchBinding> &b) override
	{
		bindings = b;
		note("headset.bindings " + std::to_string(b.size()));
	}
	// Appends without comparing with the last value, so a test can see a repeated update as well
	// as a change.
	void setMuteIndicator(bool muted) override { muteIndicator.push_back(muted); }
	void setOffHookIndicator(bool offHook) override { offHookIndicator.push_back(offHook); }
	void setCallContext(std::uint64_t generation, std::optional<std::int64_t> target, RemoteHookCallPhase phase,
		const std::string &reason) override
	{
		// Just the newest context is kept, but all reasons are, so contextReasons also tells how
		// often the context was set.
		context = RemoteHookCallContext{generation, target, phase};
		contextReasons.push_back(reason);
	}
	// What startHookSwitchLearning answers: the headsets it watches, none
	// when the remote is not running.
	std::optional<std::size_t> learningDevices = 1;
	std::optional<std::size_t> startHookSwitchLearning() override
	{
		// Noted before the answer, so an attempt shows in the list even when learningDevices is
		// empty.
		note("headset.learn start");
		return learningDevices;
	}
	void stopHookSwitchLearning() override { note("headset.learn stop"); }
	struct Trace {
		bool enabled = false;
		std::set<std::string> keys;
		std::string context;
		HIDDiscoveryTraceSettings settings;
	};
	std::vector<Trace> traces;
	void configureDiscoveryTrace(bool enabled, const std::set<std::string> &keys, const std::string &context,
		const HIDDiscoveryTraceSettings &settings) override
	{
		// The full arguments are stored here; the shared list below gets only on or off and the
		// context, which keeps expected entries short.
		traces.push_back({enabled, keys, context, settings});
		note(std::string("headset.discoveryTrace ") + (enabled ? "on " : "off ") + context);
	}
};

// Not final, unlike the other fakes here, so a test can derive from it and override an answer.
// Queries are answered from public fields that the test sets, and requests are recorded without
// changing those fields, except for prepReason.
class FakeAudio : public AudioController, Recording {
public:
	using Recording::Recording;
	int authorization = 3;
	EngineAudioDriver driver = EngineAudioDriver::rovuzoBridge;
	std::optional<int> incomingPrewarmCall;
	std::optional<MonoTime> incomingPrewarmStartedAt;
	std::set<int> finalStatsInFlight;
	std::vector<std::string> calls; // per-call operations: "name callId reason"
	int microphoneAuthorizationStatus() override { return authorization; }
	void applyProfile(const std::string &id, const std::string &reason, bool startup) override
	{
		note("audio.applyProfile " + id + " " + reason + (startup ? " startup" : ""));
	}
	void refreshDevicesSync(const std::string &reason) override { note("audio.refreshDevicesSync " + reason); }
	void startAudioDeviceMonitor() override { note("audio.startAudioDeviceMonitor"); }
	void callStatsSamplingSettingsChanged() override { note("audio.callStatsSamplingSettingsChanged"); }
	void callStatsJournalModeChanged() override { note("audio.callStatsJournalModeChanged"); }
	void installWorkspaceObservers() override { note("audio.installWorkspaceObservers"); }
	void scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs) override
	{
		note("audio.scheduleAudioDevicePrep " + reason + " " + std::to_string(delayMs));
	}
	void activateSoundDevices(const std::string &reason, int callId) override { per("activate", callId, reason); }
	void applySoundDevicesToEngine() override { note("audio.applySoundDevicesToEngine"); }
	EngineAudioDriver effectiveAudioDriver() override { return driver; }
	std::optional<int> remoteIncomingCallPrewarmCallId() override { return incomingPrewarmCall; }
	std::optional<MonoTime> remoteIncomingCallPrewarmStartedAt() override { return incomingPrewarmStartedAt; }
	void startRemoteIncomingCallPrewarm(int callId) override { per("startIncomingPrewarm", callId, ""); }
	void stopRemoteIncomingCallPrewarm(const std::string &reason) override
	{
		// The interface gives no call id here, so 0 fills the place and the entry keeps the shape
		// "name callId reason".
		per("stopIncomingPrewarm", 0, reason);
	}
	void bindOutgoingCallPrewarm(int callId) override { per("bindOutgoingPrewarm", callId, ""); }
	void stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason) override
	{
		// A missing call id is written as 0, so "stopOutgoingPrewarm 0 <reason>" stands for a stop
		// that named no call.
		per("stopOutgoingPrewarm", callId.value_or(0), reason);
	}
	void startCallStatsSampling(int callId, const std::string &reason) override
	{
		per("startStats", callId, reason);
	}
	void stopCallStatsSampling(int callId, const std::string &reason) override { per("stopStats", callId, reason); }
	void snapshotFinalCallStats(int callId, const std::string &reason) override
	{
		per("finalStats", callId, reason);
	}
	// Answers from the set the test fills. snapshotFinalCallStats records its request but does not
	// add the call here, so a test that needs a snapshot in flight must insert the id itself.
	bool isFinalStatsInFlight(int callId) override { return finalStatsInFlight.contains(callId); }
	void scheduleAudioDebugSnapshots(int callId, const std::string &reason) override
	{
		per("debugSnapshots", callId, reason);
	}
	void cancelAudioDebugSnapshots(int callId, const std::string &reason) override
	{
		per("cancelDebugSnapshots", callId, reason);
	}
	void recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats) override
	{
		// Records whether statistics came with the call, not their values.
		per("mediaStats", callId, stats ? "sample" : "none");
	}
	void forgetCallStatistics(int callId) override { per("forgetStats", callId, ""); }
	void handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &) override { note("audio.qualitySnapshot"); }
	void handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &) override
	{
		per("trace", callId, "");
	}
	AudioContext currentAudioContext() override { return {"Headset", "Mic", "Phones"}; }
	// The answer for any profile id. Reset it to nullopt to act as a profile whose devices are
	// absent.
	std::optional<std::pair<std::int64_t, std::int64_t>> devices = std::pair<std::int64_t, std::int64_t>{-1, -2};
	std::optional<std::pair<std::int64_t, std::int64_t>> availableProfileDevices(const std::string &) override
	{
		return devices;
	}
	void applyDeferredProfilePromotionIfIdle(const std::string &reason) override
	{
		note("audio.applyDeferredProfilePromotionIfIdle " + reason);
	}
	void resetDTMFOutputsAfterCall(const std::string &reason) override { note("audio.resetDTMF " + reason); }
	void resetEnginePrewarmState(const std::string &reason) override { note("audio.resetPrewarm " + reason); }
	bool microphoneGranted = true;
	bool deferProfileRequest = false;
	PendingRecovery pendingRecovery = PendingRecovery::nonePending;
	std::pair<std::int64_t, std::int64_t> current{-1, -2};
	bool prepScheduled = false;
	bool ensureMicrophoneAccess(const std::string &action) override
	{
		// The request is noted whatever the answer, so a refused call start still leaves a trace
		// of having asked.
		note("audio.ensureMicrophoneAccess " + action);
		return microphoneGranted;
	}
	bool shouldDeferPendingProfileRequest() override { return deferProfileRequest; }
	PendingRecovery deferAutomaticProfileRecoveryIfBusy(const std::string &) override { return pendingRecovery; }
	std::pair<std::int64_t, std::int64_t> currentDevices() override { return current; }
	void applyEchoCancellation(const AudioProfile &p, const std::string &reason) override
	{
		note("audio.applyEchoCancellation " + p.id + " " + reason);
	}
	void applyMicGain(const AudioProfile &p, const std::string &reason) override
	{
		note("audio.applyMicGain " + p.id + " " + reason);
	}
	void applyResolvedProfile(
		const AudioProfile &p, std::int64_t capture, std::int64_t playback, const std::string &reason) override
	{
		// Capture comes before playback, as in the argument list: profile "p" with devices -1 and
		// -2 gives "audio.applyResolvedProfile p -1 -2 <reason>".
		note("audio.applyResolvedProfile " + p.id + " " + std::to_string(capture) + " " +
			std::to_string(playback) + " " + reason);
	}
	void startOutgoingCallPrewarm(const std::string &reason) override
	{
		note("audio.startOutgoingPrewarm " + reason);
	}
	void cancelAudioDevicePrepForCallStart(const std::string &context) override
	{
		note("audio.cancelPrepForCallStart " + context);
	}
	// Set by the test alone; scheduleAudioDevicePrep records its request and leaves this flag as
	// it is.
	bool audioDevicePrepStartScheduled() override { return prepScheduled; }
	std::optional<std::string> prepReason;
	void startAudioDevicePrep(const std::string &reason) override
	{
		note("audio.startAudioDevicePrep " + reason);
		// Together with cancelAudioDevicePrep this gives the fake a small state:
		// audioDevicePrepReason returns the latest start's reason until a cancel clears it.
		// cancelAudioDevicePrepForCallStart is just noted and leaves the reason in place.
		prepReason = reason;
	}
	void cancelAudioDevicePrep(const std::string &reason) override
	{
		note("audio.cancelAudioDevicePrep " + reason);
		prepReason.reset();
	}
	std::optional<std::string> audioDevicePrepReason() override { return prepReason; }
	void setAudioDevicePrepEnabled(bool enabled, const std::string &reason) override
	{
		note(std::string("audio.setAudioDevicePrepEnabled ") + (enabled ? "1 " : "0 ") + reason);
	}
	void setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason) override
	{
		note("audio.setAudioDevicePrepDurationMs " + std::to_string(durationMs) + " " + reason);
	}
	void observeDeviceGains(const std::string &reason) override { note("audio.observeDeviceGains " + reason); }
	void resetDeviceGainTracking() override { note("audio.resetDeviceGainTracking"); }

	// Needs the whole entry as per() wrote it, without the "audio." prefix, for example
	// "startStats 4 <reason>". Operations that use note() directly are not in this list and must
	// be looked up in the shared one.
	bool did(const std::string &entry) const { return std::find(calls.begin(), calls.end(), entry) != calls.end(); }

private:
	void per(const std::string &name, int callId, const std::string &reason)
	{
		// An empty reason adds no trailing space, so forgetting call 4 gives "forgetStats 4". The
		// same text goes to `calls` as it is and to the shared list with "audio." in front.
		std::string entry = name + " " + std::to_string(callId) + (reason.empty() ? "" : " " + reason);
		calls.push_back(entry);
		note("audio." + entry);
	}
};

// Writes to its own two lists and adds nothing to the shared one, so the order of popups against
// other services cannot be read there.
class FakePresenter final : public CallPresenter, Recording {
public:
	using Recording::Recording;
	std::vector<std::string> popups; // "show id reason" / "close id"
	std::vector<std::string> announcements;
	void showIncomingCallPopup(int callId, const std::string &reason) override
	{
		popups.push_back("show " + std::to_string(callId) + " " + reason);
	}
	void closeIncomingCallPopup(int callId) override { popups.push_back("close " + std::to_string(callId)); }
	void announce(const std::string &text) override { announcements.push_back(text); }
};

class FakeStack final : public StackControl, Recording {
public:
	using Recording::Recording;
	// Captures kept in memory by call UUID, as the capture store keeps them:
	// beginning an existing capture returns it unchanged, a frame counts, fills
	// what the manifest lacks and makes the capture active, finalising
	// completes it.
	std::map<std::string, SipCaptureManifest> captures;
	std::map<std::string, std::vector<SipTraceFrame>> capturedFrames;
	bool refuseCaptures = false; // the store fails every write
	std::optional<SipCaptureManifest> beginSipCapture(const std::string &callUUID, int callId,
		std::optional<std::string> direction, std::optional<std::string> remoteURI,
		const SipCapturePolicy &policy) override
	{
		// Noted before the refusal check, so a test can see that a capture was attempted even when
		// the store fails.
		note("stack.beginSipCapture " + std::to_string(callId) + " " +
			std::string(kSipCaptureContentModes.raw(policy.contentMode)));
		if (refuseCaptures)
			return std::nullopt;
		// try_emplace adds an empty manifest only when the UUID is new. For a known UUID the
		// direction, URI and policy passed in are ignored and the stored manifest is returned.
		auto [it, inserted] = captures.try_emplace(callUUID);
		if (inserted) {
			it->second.callUUID = callUUID;
			it->second.callId = callId;
			it->second.direction = std::move(direction);
			it->second.remoteURI = std::move(remoteURI);
			it->second.contentMode = policy.contentMode;
		}
		return it->second;
	}
	std::optional<SipCaptureManifest> appendSipCapture(const SipTraceFrame &frame, const std::string &callUUID,
		const SipCapturePolicy &policy, std::optional<std::string> direction,
		std::optional<std::string> remoteURI) override
	{
		// Appending leaves no entry in the shared list, refused or not; tests check frames through
		// capturedFrames or the manifest's frameCount.
		if (refuseCaptures)
			return std::nullopt;
		// A frame may arrive before any begin. It then creates the capture itself, with the
		// content mode of its own policy.
		auto [it, inserted] = captures.try_emplace(callUUID);
		SipCaptureManifest &m = it->second;
		if (inserted) {
			m.callUUID = callUUID;
			m.contentMode = policy.contentMode;
		}
		// Fills gaps only: a direction or URI given by beginSipCapture wins over what a later
		// frame brings.
		if (!m.callId)
			m.callId = frame.callId;
		if (!m.direction)
			m.direction = std::move(direction);
		if (!m.remoteURI)
			m.remoteURI = std::move(remoteURI);
		// Set for each frame, so a frame that comes after finalizeSipCapture turns a completed
		// capture active again.
		m.state = SipCaptureState::active;
		++it->second.frameCount;
		capturedFrames[callUUID].push_back(frame);
		return it->second;
	}
	std::optional<SipCaptureManifest> finalizeSipCapture(const std::string &callUUID) override
	{
		note("stack.finalizeSipCapture " + callUUID);
		auto it = captures.find(callUUID);
		// A refusing store and an unknown UUID give the same empty answer, and neither changes a
		// stored capture.
		if (refuseCaptures || it == captures.end())
			return std::nullopt;
		it->second.state = SipCaptureState::completed;
		return it->second;
	}
	// Reading ignores refuseCaptures, so manifests stored before the refusal can still be
	// inspected.
	std::optional<SipCaptureManifest> sipCaptureManifest(const std::string &callUUID) override
	{
		auto it = captures.find(callUUID);
		if (it == captures.end())
			return std::nullopt;
		return it->second;
	}
};

// The network sources: the test hands paths and snapshots to the handlers
// the state installed (on the test thread, as the platform's thread would).
class FakeNetwork final : public NetworkSources, Recording {
public:
	using Recording::Recording;
	// Empty before a watch starts and again after its token is released, so a test must check it
	// or be sure the watch is live before calling it.
	PathHandler path;
	SnapshotHandler system;
	int systemWatches = 0;
	std::shared_ptr<void> watchPath(PathHandler handler) override
	{
		note("network.watchPath");
		path = std::move(handler);
		// The caller holds the watch by holding this token. There is one handler slot, and
		// releasing a token empties it. The action captures this, so the fake must outlive the
		// tokens it gave out.
		return token([this] { path = nullptr; });
	}
	std::shared_ptr<void> watchSystemNetwork(SnapshotHandler handler) override
	{
		note("network.watchSystemNetwork");
		// Counts starts and does not go down on release, so a stop followed by a new watch gives
		// 2.
		++systemWatches;
		system = std::move(handler);
		return token([this] {
			// The stop is noted at the moment the last copy of the token goes, which lets a test
			// check when the watch was dropped.
			note("network.stopSystemNetwork");
			system = nullptr;
		});
	}

private:
	// Ties an action to a lifetime: it runs when the last shared_ptr to the token is gone. The
	// holder sees shared_ptr<void>, but the control block remembers the real type, so this
	// destructor still runs.
	struct Token {
		std::function<void()> onRelease;
		// onRelease must be set by now, because calling an empty std::function throws and a throw
		// out of a destructor ends the program.
		~Token() { onRelease(); }
	};
	static std::shared_ptr<void> token(std::function<void()> onRelease)
	{
		// Built in place and filled afterwards, so there is no temporary Token whose destructor
		// would run the action at once.
		auto t = std::make_shared<Token>();
		t->onRelease = std::move(onRelease);
		return t;
	}
};

class FakeShell final : public AppShell, Recording {
public:
	using Recording::Recording;
	// Empty until startStallMonitor runs; a test then calls it with a duration to report a stall
	// without having to cause one.
	std::function<void(std::chrono::milliseconds)> stallReport;
	std::string versionText() override { return "Rovuzo 1.0 (test)"; }
	void startStallMonitor(std::function<void(std::chrono::milliseconds)> report) override
	{
		stallReport = std::move(report);
		note("shell.startStallMonitor");
	}
	void createUpdateManager(UpdateChannel channel, bool automatic) override
	{
		note("shell.createUpdateManager " + std::string(rawValue(channel)) + (automatic ? " auto" : ""));
	}
	void offerDefaultCallLinkHandler(const std::string &reason) override
	{
		note("shell.offerDefaultCallLinkHandler " + reason);
	}
};

// config.ini in memory.
class MemoryConfiguration final : public ConfigurationStorage {
public:
	// nullopt stands for a missing file, which load() reports as nullopt; an empty string is a
	// file that exists and gets parsed.
	std::optional<std::string> text;
	int writes = 0;
	bool failWrites = false; // every write fails as a full disk would
	std::filesystem::path iniPath() const override { return "/nonexistent/config.ini"; }
	std::optional<INIFile> load() override
	{
		if (!text)
			return std::nullopt;
		return INIFile::parse(*text);
	}
	void write(const INIFile &ini) override
	{
		// Throws before anything changes, so after a failed write both the text and the write
		// count are as they were.
		if (failWrites)
			throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
		++writes;
		// Keeps the serialised form and not the object, so the next load() parses it again and a
		// test goes through the same round trip as with a file.
		text = ini.serialized();
	}
	std::vector<std::string> damagedCopies; // the text of each copy kept
	bool failDamagedCopy = false;
	std::string keepDamagedCopy() override
	{
		if (failDamagedCopy)
			throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
		// Copies the text as it stands at this call, so it must come before a write replaces the
		// damaged content. With no text an empty copy is kept.
		damagedCopies.push_back(text.value_or(""));
		return "config.ini.damaged-20261214-100000";
	}
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override { return {}; }
};

class MemoryPasswords final : public LinePasswordStore {
public:
	std::map<std::string, std::string> items;
	// Makes writes and removals fail but leaves lookups working; `unreadable` does the reverse.
	bool refuse = false;
	// Set: every lookup fails with this error.
	std::optional<std::string> unreadable;
	std::optional<std::string> password(const std::string &line) override
	{
		// Each lookup resets the error first. A line with no password therefore gives nullopt with
		// an empty lastError(), and a failed lookup gives nullopt with the error text, which is
		// how a caller tells the two apart.
		error_ = unreadable.value_or("");
		if (unreadable)
			return std::nullopt;
		auto it = items.find(line);
		return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
	}
	bool setPassword(const std::string &password, const std::string &line) override
	{
		if (refuse) {
			error_ = "the keyring is locked";
			return false;
		}
		items[line] = password;
		return true;
	}
	bool removePassword(const std::string &line) override
	{
		if (refuse) {
			error_ = "the keyring is locked";
			return false;
		}
		// Erasing a line that has no password is not an error, so removal is reported as done
		// either way.
		items.erase(line);
		return true;
	}
	std::string lastError() const override { return error_; }

private:
	std::string error_;
};

class LineLog final : public TextLog {
public:
	std::vector<std::string> lines;
	int flushes = 0;
	// Copies the text, because a string_view may point at a buffer that is gone by the time the
	// test looks.
	void append(std::string_view line) override { lines.emplace_back(line); }
	// The switch is ignored, so lines are kept even after the log was turned off.
	void setEnabled(bool) override {}
	void flush() override { ++flushes; }
	// Compares the whole line; use hasPrefix or count when the end of the line varies.
	bool has(std::string_view text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
	bool hasPrefix(std::string_view prefix) const
	{
		return std::any_of(
			lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
	}
	int count(std::string_view prefix) const
	{
		return static_cast<int>(std::count_if(
			lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); }));
	}
};

class NoSounds final : public SoundSwitch {
public:
	void setSoundsEnabled(bool) override {}
};

// A whole state with every neighbour faked, on a manual clock and main queue.
struct StateHarness {
	StateHarness()
	{
		// Engine starts and stops join the ordered list.
		engine->setCommandHandler([calls = calls](const FakeSipEngine::Command &c) {
			if (c.name == "start" || c.name == "stop")
				calls->push_back("engine." + c.name);
		});
		diagnosticsSubscription =
			diagnostics->observe([this](const SipDiagnosticEvent &e) { emitted.push_back(e); });
	}

	// Passes the same fake objects the harness holds, so what the state does to them is visible to
	// the test. Options, environment and replaced fakes are read here, so set them before start().
	AppState::Dependencies dependencies()
	{
		AppState::Dependencies d{main, passwords, configuration, log, std::make_shared<NoSounds>(),
			std::make_shared<FakeAudioHardware>()};
		d.engine = engine;
		d.cliOptions = cli;
		d.clock = clock;
		d.diagnostics = diagnostics;
		d.journal = journal;
		d.contacts = contacts;
		d.callSounds = sounds;
		d.headset = headset;
		d.audio = audio;
		d.presenter = presenter;
		d.stack = stack;
		d.shell = shell;
		d.network = network;
		d.engineEnvironment = environment;
		return d;
	}

	// `name` set to `value` from outside the program, as a launcher's
	// variable is: a fresh map that starts with it and what the map held.
	// Before the map is handed to anything.
	void setFromOutside(const std::string &name, const std::string &value)
	{
		auto values = environment->snapshot();
		// Overwrites an existing value of that name, while the other names keep theirs.
		values[name] = value;
		// Swaps in a new map object. A state that was already built keeps the old one, so this has
		// to come before start().
		environment = std::make_shared<EngineEnvironmentMap>(std::move(values));
	}

	// Builds and starts the state; `config` is the text of config.ini.
	std::shared_ptr<AppState> start(std::optional<std::string> config = std::nullopt)
	{
		// Replaces whatever text the configuration held, so start() without an argument runs with
		// no config.ini even if the test set the text earlier. Pass the text here instead.
		configuration->text = std::move(config);
		state = AppState::create(dependencies());
		state->start();
		return state;
	}

	// Gives the state engine account `accId` for line `accountId` (generation 1).
	void mapAccount(int accId, const std::string &accountId, std::uint64_t generation = 1)
	{
		// Both directions are written together so that looking up by engine id and by line agree.
		// The state must exist, so call this after start(). Mapping a line to a second id leaves
		// the entry of the first in place.
		state->accountIdByEngineAccId[accId] = accountId;
		state->engineAccIdByAccountId[accountId] = accId;
		engine->setAccountMappingGeneration(accId, generation);
	}

	// Publishes the line's registration route as registered and usable.
	void registered(const std::string &accountId)
	{
		SipRegistrationRouteState s;
		s.registered = s.usable = true;
		// Works on a copy and then sets the whole map, so routes of other lines are kept and the
		// change goes through the property's own set().
		auto routes = state->registrationRouteByAccountId.get();
		routes[accountId] = s;
		state->registrationRouteByAccountId.set(routes);
	}

	// Posts the event on the engine, delivers it and runs the main queue.
	void deliver(SipEvent event)
	{
		// The order matters: the event is queued, then handed to the engine's listeners, and then
		// the main queue runs what they left there. Without the drain a test could check before
		// that work was done.
		engine->post(std::move(event));
		engine->deliverEvents();
		main->drain();
	}

	bool called(const std::string &entry) const
	{
		// Needs the complete entry, arguments included; callsStartingWith serves when the reason
		// or another tail is not known.
		return std::find(calls->begin(), calls->end(), entry) != calls->end();
	}
	int count(const std::string &entry) const
	{
		return static_cast<int>(std::count(calls->begin(), calls->end(), entry));
	}
	// Returns copies in call order, so comparing the result with an expected list checks the
	// sequence as well as the content.
	std::vector<std::string> callsStartingWith(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const auto &c : *calls)
			if (c.starts_with(prefix))
				out.push_back(c);
		return out;
	}

	// Members are built in the order they are declared: the clock must precede the main queue,
	// which is made from *clock, and `calls` must precede the fakes that receive it.
	std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(*clock);
	Calls calls = std::make_shared<std::vector<std::string>>();
	std::shared_ptr<FakeSipEngine> engine = std::make_shared<FakeSipEngine>();
	std::shared_ptr<MemoryPasswords> passwords = std::make_shared<MemoryPasswords>();
	std::shared_ptr<MemoryConfiguration> configuration = std::make_shared<MemoryConfiguration>();
	std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
	std::shared_ptr<SipDiagnosticEmitter> diagnostics = std::make_shared<SipDiagnosticEmitter>(nullptr, "test");
	std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>(calls);
	std::shared_ptr<FakeContacts> contacts = std::make_shared<FakeContacts>(calls);
	std::shared_ptr<FakeCallSounds> sounds = std::make_shared<FakeCallSounds>(calls);
	std::shared_ptr<FakeHeadset> headset = std::make_shared<FakeHeadset>(calls);
	std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>(calls);
	std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>(calls);
	std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>(calls);
	std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(calls);
	std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(calls);
	std::shared_ptr<EngineEnvironmentMap> environment = std::make_shared<EngineEnvironmentMap>();
	CliOptions cli;
	std::vector<SipDiagnosticEvent> emitted;
	// Declared after `emitted`, so it is destroyed first and the observer cannot write to a vector
	// that is already gone.
	std::unique_ptr<SipDiagnosticSubscription> diagnosticsSubscription;
	// Declared last so that the harness lets go of the state before its fakes. Empty until
	// start(), so mapAccount and registered cannot be used earlier.
	std::shared_ptr<AppState> state;
};

} // namespace rovuzo::testing_support
