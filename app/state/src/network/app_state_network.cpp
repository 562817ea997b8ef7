// Following the machine's network: the path (online or not, which kind of
// interface), the system network snapshots (interface, router, address, name
// servers), the debounced recovery of the SIP stack they ask for, and what
// calls go through while the network is away. Every debounce, window and
// limit is on the monotonic clock.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/app/network/network_snapshot_rules.h>

#include <rovuzo/core/support/numfmt.h>

#include "model/state_text.h"

#include <algorithm>

namespace rovuzo {

namespace {

// False for an empty list. Recovery uses this to tell whether there is any registration worth
// restoring.
bool anyLineRegisters(const std::vector<SipAccount> &lines)
{
	return std::any_of(
		lines.begin(), lines.end(), [](const SipAccount &l) { return l.isConfiguredForRegistration(); });
}

// The cost flags are part of the key, so the same Wi‑Fi turning expensive counts as a change of
// interface: "Wi‑Fi" becomes "Wi‑Fi-expensive". Kinds that pathSummary calls "Other" share one
// key, so a move between two of them with equal flags is not seen as a change.
std::string interfaceKey(const platform::NetworkPath &path)
{
	return AppState::pathSummary(path) + (path.expensive ? "-expensive" : "") +
	       (path.constrained ? "-constrained" : "");
}

std::string joined(const std::vector<std::string> &items, char separator)
{
	std::string out;
	for (const auto &s : items) {
		// The test is on the text so far, not on the position: {"a", "b"} gives "a,b", while a
		// leading empty item leaves no separator, so {"", "a"} gives "a".
		if (!out.empty())
			out += separator;
		out += s;
	}
	return out;
}

} // namespace

// ---- monitors

void AppState::startNetworkMonitors()
{
	assertMain();
	if (!deps_.network)
		return;
	// The state owns the monitor and the monitor owns the callback, so the callback holds only a
	// weak pointer; a strong one would keep the state alive through its own member. The update is
	// posted to the main queue because handlePathUpdate asserts that it runs there, and a state
	// gone by then is simply skipped.
	std::weak_ptr<AppState> weak = weak_from_this();
	network.pathMonitor = deps_.network->watchPath([weak, main = deps_.main](const platform::NetworkPath &path) {
		main->post([weak, path] {
			if (auto self = weak.lock())
				self->handlePathUpdate(path);
		});
	});
	setSystemNetworkMonitorRunning("startup");
}

void AppState::setSystemNetworkMonitorRunning(const std::string &reason)
{
	assertMain();
	if (!deps_.network)
		return;
	// Under the netroam strategy snapshots are not followed at all, so this method both starts and
	// stops the monitor. It can be called again after any settings change: when the monitor is
	// already in the wanted state, nothing happens and nothing is logged.
	if (setting<&AppSettings::sipSettings>().roamingStrategy == SipNetworkRoamingStrategy::netroam) {
		if (!network.systemNetworkMonitor)
			return;
		network.systemNetworkMonitor.reset();
		// The signature goes with the monitor, so that a monitor started later does not compare
		// its snapshots with a network seen long before.
		network.lastSystemNetworkSignature.reset();
		log("System network monitor stopped (" + reason + ")");
		return;
	}
	if (network.systemNetworkMonitor)
		return;
	std::weak_ptr<AppState> weak = weak_from_this();
	network.systemNetworkMonitor = deps_.network->watchSystemNetwork(
		[weak, main = deps_.main](const platform::SystemNetworkSnapshot &snapshot,
			const std::optional<platform::SystemNetworkSnapshot> &previous,
			const std::vector<std::string> &keys) {
			main->post([weak, snapshot, previous, keys] {
				if (auto self = weak.lock())
					self->handleSystemNetworkSnapshot(snapshot, previous, keys);
			});
		});
	log("System network monitor started (" + reason + ")");
}

void AppState::stopNetworkMonitors()
{
	network.pathMonitor.reset();
	network.systemNetworkMonitor.reset();
	network.lastSystemNetworkSignature.reset();
	// The pending recovery, the reconnect ticks and the offline call's deadline are cancelled
	// together with the monitors, so none of them fires after the stop.
	network.systemNetworkRecoveryWorkItem.cancel();
	reconnectTickTimer.cancel();
	offlineCallDeadlineWorkItem.cancel();
}

// ---- path

std::string AppState::pathSummary(const platform::NetworkPath &path)
{
	switch (path.kind) {
	case platform::NetworkInterfaceKind::wifi:
		return "Wi\u2011Fi";
	case platform::NetworkInterfaceKind::ethernet:
		return "Ethernet";
	case platform::NetworkInterfaceKind::cellular:
		return "Cellular";
	default:
		return "Other";
	}
}

void AppState::handlePathUpdate(const platform::NetworkPath &path)
{
	assertMain();
	// The old values are read before anything is overwritten below; every decision in this method
	// compares them with the new path.
	const bool wasOnline = networkIsOnline.get();
	const std::optional<bool> previousStatus = network.lastPathSatisfied;
	const std::optional<std::string> previousKey = network.lastPathInterfaceKey;

	const bool online = path.satisfied;
	networkIsOnline.set(online);
	const std::string label = pathSummary(path);
	const std::string key = interfaceKey(path);
	const std::string summary = std::string(online ? "Online" : "Offline") + " (" + label +
				    (path.expensive ? ", expensive" : "") + (path.constrained ? ", constrained" : "") +
				    ")";
	networkPathSummary.set(summary);
	// An empty optional differs from both true and false, so the first path is logged whatever it
	// says. Later updates are logged only when the online state flips, though the published
	// summary is refreshed each time.
	if (previousStatus != online) {
		log("Network path update: " + summary);
		network.lastPathSatisfied = online;
	}

	const bool netroam = setting<&AppSettings::sipSettings>().roamingStrategy == SipNetworkRoamingStrategy::netroam;
	// This is also true for the first online path after start, when no earlier status exists. The
	// branch further down uses wasOnline instead, which reads the published value.
	const bool cameOnline = online && previousStatus != true;
	// The key is stored only while online, so it survives an outage. Wi‑Fi, then offline, then
	// Ethernet therefore counts as a change here, but wasOnline is false at that point and the
	// return is handled as coming online, not as an interface change.
	const bool interfaceChanged = online && previousKey && *previousKey != key;
	if ((interfaceChanged || cameOnline) && netroam)
		engine().reloadNameservers();

	if (online) {
		if (wasOnline && interfaceChanged) {
			// A change while online takes one of two ways: netroam reconnects at once, while the
			// other strategies go through the debounced recovery, which can also merge with a
			// snapshot reporting the same move.
			log("Network interface changed (" + *previousKey + " -> " + key + "); reconnecting");
			if (netroam)
				reconnect("network-interface-change", true);
			else
				scheduleSystemNetworkRecovery("path-interface-change:" + *previousKey + "->" + key,
					SystemNetworkRecoveryMode::resetTransports);
		}
		network.lastPathInterfaceKey = key;
		if (!wasOnline) {
			// The tracker hears of the return before any recovery is started, so the calls'
			// reconnecting flags are refreshed first.
			refreshCallReconnectState(reconnectTracker.networkCameBack());
			if (netroam) {
				reconnect("network-online", true);
			} else if (auto parked = std::exchange(
					   network.pendingSystemNetworkRecoveryAfterOnline, std::nullopt)) {
				// A recovery that came due while offline was parked with its reason and mode. The
				// exchange empties the slot as it is read, so it is scheduled once and a parked
				// stack restart is not downgraded to a plain transport reset.
				scheduleSystemNetworkRecovery("path-online:" + parked->reason, parked->mode);
			} else {
				scheduleSystemNetworkRecovery(
					"path-online", SystemNetworkRecoveryMode::resetTransports);
			}
			// The call parked offline now waits for its line's registration,
			// after the recovery's transport reset when one is coming.
			if (pendingDial && callWaitingForNetwork.get()) {
				// Scheduling can return without arming anything, for instance when no line
				// registers and there are no calls, so the work item itself is asked whether a
				// recovery is coming.
				if (network.systemNetworkRecoveryWorkItem.active()) {
					offlineCallAwaitsRecovery = true;
					// Marks which resets are too old to release the call. With 2 resets issued so
					// far, the result of reset 2 leaves it waiting and the result of reset 3 lets
					// it register.
					offlineCallResetsBefore = network.systemNetworkResetsIssued;
				} else
					registerSelectedAccountForCall("network-online");
			}
		}
		return;
	}

	// Only confirmed calls are handed to the tracker as calls to keep through the outage; those
	// still being set up are not in the list.
	std::vector<int> live;
	for (const auto &c : calls_.get())
		if (c.state == CallState::confirmed)
			live.push_back(c.id());
	refreshCallReconnectState(reconnectTracker.networkWentOffline(live, monoNow()));
	// With no network, neither a recovery nor a registration attempt can finish, so both waits are
	// dropped here. The branch for coming online sets them up anew.
	offlineCallAwaitsRecovery = false;
	isRegistrationInFlight = false;
	registrationTimeoutWorkItem.cancel();
	clearPendingDialRegistration();
	updateRegistrationStatus(selectedAccountId.get());
}

// ---- system network snapshots

std::string AppState::systemNetworkDNSSignature(const platform::SystemNetworkSnapshot &snapshot) const
{
	const auto dnsMode = setting<&AppSettings::sipSettings>().dnsMode;
	// With custom name servers the system's list does not matter, so a constant stands in for it
	// and changes to that list leave the signature as it was.
	return dnsMode == SipDNSMode::custom ? std::string("custom") : joined(snapshot.dnsServers, ',');
}

void AppState::handleSystemNetworkSnapshot(const platform::SystemNetworkSnapshot &snapshot,
	const std::optional<platform::SystemNetworkSnapshot> &previous, const std::vector<std::string> &changedKeys)
{
	assertMain();
	const SipDNSMode dnsMode = setting<&AppSettings::sipSettings>().dnsMode;
	const std::string signature = systemNetworkSignature(snapshot, dnsMode);
	// The new signature is stored before any of the returns below, so even a snapshot that leads
	// to no action becomes the one the next is compared with.
	const std::optional<std::string> oldSignature = std::exchange(network.lastSystemNetworkSignature, signature);
	// The first snapshot has nothing to be compared with: it is logged as the starting point and
	// triggers no recovery.
	if (!previous) {
		log("System network snapshot: " + snapshot.summary() +
			" ipv4=" + snapshot.primaryIPv4Address().value_or("?"));
		return;
	}
	// The monitor may report changes that do not touch the signature; these end here, without a
	// log line or a recovery.
	if (oldSignature && *oldSignature == signature)
		return;
	const std::vector<std::string> changes = systemNetworkChanges(*previous, snapshot, dnsMode);
	const std::string text = systemNetworkChangeText(changes, snapshot);
	log("System network changed: " + text + (changedKeys.empty() ? "" : " keys=" + joined(changedKeys, ',')));

	if (systemNetworkConnectivityChanged(*previous, snapshot)) {
		// Moving onto a VPN asks for a full stack restart, but only with no calls, since a restart
		// would drop them. Every other connectivity change resets the transports.
		const auto mode = systemNetworkMovedOntoVPN(*previous, snapshot) && calls_.get().empty()
					  ? SystemNetworkRecoveryMode::restartSipStack
					  : SystemNetworkRecoveryMode::resetTransports;
		scheduleSystemNetworkRecovery("system:" + text, mode);
		// A DNS change that comes along with a connectivity change needs no step of its own,
		// because the recovery reloads the name servers anyway.
		return;
	}
	// Relies on systemNetworkChanges beginning its DNS entries with "dns "; another wording there
	// would silently turn this branch off.
	const bool dnsChanged =
		std::any_of(changes.begin(), changes.end(), [](const std::string &c) { return c.starts_with("dns "); });
	if (dnsChanged) {
		// During a call a change of name servers alone does not justify touching the transports,
		// so only the resolver is refreshed. Without calls the full debounced recovery runs.
		if (!calls_.get().empty())
			engine().reloadNameservers();
		else
			scheduleSystemNetworkRecovery("system-dns:" + text, SystemNetworkRecoveryMode::resetTransports);
	}
}

// ---- recovery

void AppState::scheduleSystemNetworkRecovery(const std::string &reason, SystemNetworkRecoveryMode mode)
{
	assertMain();
	if (setting<&AppSettings::sipSettings>().roamingStrategy == SipNetworkRoamingStrategy::netroam)
		return;
	// With no line to register and no call to keep, there is nothing to recover.
	if (!anyLineRegisters(accounts.get()) && calls_.get().empty())
		return;
	// Each request restarts the debounce and replaces the one before, so a burst of changes leads
	// to one recovery, with the reason and mode of the last request.
	network.systemNetworkRecoveryWorkItem.cancel();
	std::weak_ptr<AppState> weak = weak_from_this();
	network.systemNetworkRecoveryWorkItem =
		deps_.main->postAfter(systemNetworkRecoveryDebounce, [weak, reason, mode] {
			if (auto self = weak.lock()) {
				// The running item lets go of its handle first, because runSystemNetworkRecovery
				// may cancel that member and store a new item in it.
				self->network.systemNetworkRecoveryWorkItem.detach();
				self->runSystemNetworkRecovery(reason, mode);
			}
		});
}

void AppState::runSystemNetworkRecovery(const std::string &reason, SystemNetworkRecoveryMode mode)
{
	assertMain();
	// The settings are read again since the strategy may have changed during the debounce.
	const SipStackSettings stack = setting<&AppSettings::sipSettings>();
	if (stack.roamingStrategy == SipNetworkRoamingStrategy::netroam)
		return;
	if (!networkIsOnline.get()) {
		// There is one slot, so a later deferred recovery replaces an earlier one.
		// handlePathUpdate takes it out when the path is back.
		network.pendingSystemNetworkRecoveryAfterOnline = PendingSystemNetworkRecovery{reason, mode};
		log("Network recovery deferred until online (" + reason + ") mode=" + std::string(rawValue(mode)));
		return;
	}
	const MonoTime now = monoNow();
	// Recoveries are kept at least one window apart. One that comes too early is not dropped but
	// moved to the window's end: with a window of 10 s and the last run 4 s ago, it waits 6 s and
	// then makes all the checks again.
	if (network.lastSystemNetworkRecoveryAt &&
		now - *network.lastSystemNetworkRecoveryAt < systemNetworkRecoveryWindow) {
		const auto remaining = systemNetworkRecoveryWindow - (now - *network.lastSystemNetworkRecoveryAt);
		const std::string seconds = formatDouble(std::chrono::duration<double>(remaining).count(), 2);
		log("Network recovery deferred " + seconds + " s to the end of its window (" + reason +
			") mode=" + std::string(rawValue(mode)));
		network.systemNetworkRecoveryWorkItem.cancel();
		std::weak_ptr<AppState> weak = weak_from_this();
		network.systemNetworkRecoveryWorkItem = deps_.main->postAfter(remaining, [weak, reason, mode] {
			if (auto self = weak.lock()) {
				self->network.systemNetworkRecoveryWorkItem.detach();
				self->runSystemNetworkRecovery(reason, mode);
			}
		});
		return;
	}
	network.lastSystemNetworkRecoveryAt = now;
	startSipStack();
	const std::size_t callCount = calls_.get().size();
	// The mode is decided anew because a call may have started since the recovery was scheduled;
	// with any call present, a restart becomes a transport reset.
	const SystemNetworkRecoveryMode effective = mode == SystemNetworkRecoveryMode::restartSipStack && callCount == 0
							    ? SystemNetworkRecoveryMode::restartSipStack
							    : SystemNetworkRecoveryMode::resetTransports;
	const bool custom = stack.dnsMode == SipDNSMode::custom;
	log("Network recovery (" + reason + ") mode=" + std::string(rawValue(effective)) +
		" calls=" + std::to_string(callCount) + " reinvite=" + (callCount > 0 ? "yes" : "no") +
		" dns_mode=" + (custom ? "custom" : "system"));
	// Name servers are refreshed before the restart or reset, so that whatever is opened next
	// resolves through the new network. The custom list is set after the reload.
	engine().reloadNameservers();
	if (custom)
		engine().setCustomNameservers(stack.dnsMode, stack.dnsServers);
	if (effective == SystemNetworkRecoveryMode::restartSipStack) {
		forceRestartSipStack("network-recovery:" + reason);
		// No reset result will arrive on this path, so a call still parked is released here, not
		// in handleNetworkTransportResetResult.
		registerOfflineCallAfterRecovery();
		return;
	}
	// Presence is held from before the reset until its result, when
	// handleNetworkTransportResetResult resumes it on success and failure alike.
	holdPresenceForTransportReset();
	std::weak_ptr<AppState> weak = weak_from_this();
	// Numbered before the command is sent and carried through the callback, so the result can be
	// matched against offlineCallResetsBefore.
	const std::uint64_t resetNumber = ++network.systemNetworkResetsIssued;
	engine().resetTransports(
		true, callCount > 0, [weak, main = deps_.main, reason, resetNumber](SipEngineCommandResult result) {
			main->post([weak, result, reason, resetNumber] {
				if (auto self = weak.lock())
					self->handleNetworkTransportResetResult(result, reason, resetNumber);
			});
		});
}

// ---- calls across network trouble

void AppState::refreshCallReconnectState(const CallReconnectTracker::Effect &effect)
{
	assertMain();
	for (const auto &c : calls_.get()) {
		// Only calls whose flag really differs are updated, so a tick that changes nothing causes
		// no updates.
		const bool reconnecting = reconnectTracker.isReconnecting(c.id());
		if (reconnecting != c.reconnecting)
			updateCall(c.id(), [reconnecting](ActiveCall &call) { call.reconnecting = reconnecting; });
	}
	if (effect.announcement) {
		const std::string text(rawValue(*effect.announcement));
		log("Call network announcement: " + text);
		if (callAnnouncementPoster)
			callAnnouncementPoster(text);
	}
	for (int callId : effect.callsToEnd) {
		// The tracker works with bare ids, and a call may have gone by the time its end is asked
		// for.
		if (!hasCall(callId))
			continue;
		log("Call " + std::to_string(callId) + " lost: no network, or the call could not be moved");
		endCall(callId, "network-lost");
	}
	if (reconnectTracker.needsTicks()) {
		// One repeating timer serves all calls. It runs only while the tracker needs ticks, and
		// each tick comes back through this method, which cancels the timer once the need is over.
		if (!reconnectTickTimer.active()) {
			std::weak_ptr<AppState> weak = weak_from_this();
			reconnectTickTimer = deps_.main->every(reconnectTickInterval, reconnectTickInterval, [weak] {
				if (auto self = weak.lock())
					self->tickCallReconnect();
			});
		}
	} else {
		reconnectTickTimer.cancel();
	}
}

void AppState::tickCallReconnect()
{
	refreshCallReconnectState(reconnectTracker.tick(monoNow()));
}

void AppState::noteCallLostLocalAddress(int callId)
{
	assertMain();
	const auto c = call(callId);
	// Calls already confirmed or disconnected are not handled here. A call that is no longer found
	// goes on, because its refusal or the user's hang-up may still be on record.
	if (c && (c->state == CallState::confirmed || c->state == CallState::disconnected))
		return;
	const bool refusing = book_.pendingAutoReject.contains(callId);
	const bool userEnded = book_.userEnded.contains(callId);
	if (refusing || userEnded) {
		// The refusal or the user's hang-up came first and stays the reason for the end, so the
		// loss is noted without an announcement. A call no longer in the list is noted as
		// outgoing.
		addressLostCallEnds.note(callId, c ? c->direction : CallDirection::outgoing, false, true);
		cancelPendingAutoAnswerAndReject(callId);
		log("Call " + std::to_string(callId) +
			(refusing ? " lost its local address before its automatic refusal; the refusal stands"
				  : " lost its local address after the user ended it; the user's end stands"));
		return;
	}
	if (!c)
		return;
	const bool incoming = c->direction == CallDirection::incoming;
	// Answered can only be true for an incoming call; the log and the noted end differ by it.
	const bool answered = incoming && book_.userAnswered.contains(callId);
	const auto text = addressLostCallEnds.note(callId, c->direction, answered, false);
	// No text means there is nothing to tell the user, so the log line, the cancelled automatic
	// actions and the announcement are all skipped.
	if (!text)
		return;
	log("Call " + std::to_string(callId) +
		(answered ? " lost its local address after its answer; the engine ended it"
			  : " lost its local address before an answer; the engine ended it"));
	if (incoming)
		cancelPendingAutoAnswerAndReject(callId);
	if (callAnnouncementPoster)
		callAnnouncementPoster(*text);
}

// ---- the call parked while offline

void AppState::registerOfflineCallAfterRecovery()
{
	assertMain();
	// The exchange stands first in the condition so that the flag is cleared even when the parked
	// call has gone meanwhile; a second result then finds nothing to release.
	if (std::exchange(offlineCallAwaitsRecovery, false) && pendingDial && callWaitingForNetwork.get())
		registerSelectedAccountForCall("network-online");
}

void AppState::cancelCallWaitingForNetwork()
{
	assertMain();
	if (!pendingDial || !callWaitingForNetwork.get())
		return;
	// Copied now because failing the pending call may clear pendingDial.
	const std::string target = pendingDial->target;
	log("Call waiting for network cancelled operationId=" + pendingDial->context.operationId);
	failPendingCallBeforeInvite(0, "Cancelled while waiting for network", "Call cancelled");
	// The number goes back into the dial field for another try, unless the user has already typed
	// something there.
	if (dialString.get().empty())
		dialString.set(target);
}

} // namespace rovuzo
