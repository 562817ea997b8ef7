// The configured lines kept in step with the engine's accounts: registration,
// modification and deletion, with their deferrals while calls last, retries and
// the checks that drop results which no longer apply.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/windows/main_window_rules.h>

#include "model/state_text.h"

namespace rovuzo {

namespace {

// Brings the engine's accounts in step with the configured lines. A sync deletes mapped accounts
// whose line is no longer configured, modifies those whose settings differ from the last ones the
// engine accepted, and registers the lines that have no engine id yet. Modifications and deletions
// are asynchronous: each leaves a pending record with a random token, and its result is handled on
// the main queue only while that record and the engine id still match. A change to a line with
// live calls is parked in a deferred map, which runDeferredAccountOperations works off later.
// Rejected commands are deferred, retried or given up as the recovery policy decides.
constexpr int kBusy = SipAccountMutationRecoveryPolicy::engineBusyStatusCode;

// The result points into the list passed in, so the caller must keep that list alive while using
// it; the callers here hold it in a local. Null means that no line has the id.
const SipAccount *find(const std::vector<SipAccount> &list, const std::string &id)
{
	for (const auto &a : list)
		if (a.id == id)
			return &a;
	return nullptr;
}

} // namespace

// An account without a mapping gives nullopt, which is unequal to every int. The stale checks of
// the form engineAccId(id) != accId therefore also catch an account that has been removed, not
// just one that was mapped to a new id.
std::optional<int> AppState::engineAccId(const std::string &accountId) const
{
	auto it = engineAccIdByAccountId.find(accountId);
	if (it == engineAccIdByAccountId.end())
		return std::nullopt;
	return it->second;
}

// Replaces the whole record, including lastOKAt: a caller that wants to keep the time of the last
// success has to read it first and pass it in, as completeAccountModification does after a commit.
void AppState::storeRegistrationState(
	const std::string &accountId, std::int64_t statusCode, std::string reason, std::optional<WallTime> lastOKAt)
{
	auto states = registrationByAccountId.get();
	RegistrationState state;
	state.statusCode = statusCode;
	state.reason = std::move(reason);
	state.updatedAt = now();
	state.lastOKAt = lastOKAt;
	states[accountId] = std::move(state);
	registrationByAccountId.set(std::move(states));
}

void AppState::removeRouteState(const std::string &accountId)
{
	auto routes = registrationRouteByAccountId.get();
	if (routes.erase(accountId))
		registrationRouteByAccountId.set(std::move(routes));
}

// ---- synchronisation

void AppState::syncAccountsToEngine(const std::string &reason, bool force)
{
	assertMain();
	// Every comparison with lastSyncedAccountById uses lines that went through this same function.
	// Comparing a line straight from accounts could show a difference where there is none and send
	// a needless modification.
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	std::set<std::string> configured;
	for (const auto &a : lines)
		if (a.isConfiguredForRegistration())
			configured.insert(a.id);

	if (!configured.empty()) {
		// An active timer is left alone, because scheduling cancels and restarts it: frequent
		// syncs would otherwise keep pushing the next tick back.
		if (!registrationRouteWatchdogTimer.active())
			scheduleRouteWatchdog("accounts-configured");
		startSipStack();
	} else if (registrationRouteWatchdogTimer.active()) {
		// This is how the timer is stopped: scheduleRouteWatchdog cancels it first and sets a new
		// one only if a line is configured.
		scheduleRouteWatchdog("no-configured-accounts");
	}

	// The loop runs over a copy, so it does not depend on the map staying unchanged during the
	// calls. An entry leaves the real map only when its deletion commits, so a second sync before
	// that gets here again; deleteAccountFromEngine then returns early for the engine id already
	// being deleted.
	const auto mapped = engineAccIdByAccountId;
	for (const auto &[accountId, accId] : mapped) {
		if (configured.contains(accountId))
			continue;
		deleteAccountFromEngine(accountId, accId, reason, 0);
		removeRouteState(accountId);
		registrationRouteRecoveryWatchdog.removeAccount(accountId);
	}

	// Gives a line that must not register its resting state, with code 0. The disabled check comes
	// first, so a disabled line with a port out of range reads "Disabled", not "Port out of
	// range".
	auto idle = [this](const SipAccount &a) {
		storeRegistrationState(a.id, 0,
			!a.enabled           ? "Disabled"
			: onlyPortIsWrong(a) ? "Port out of range"
					     : "Not configured");
		removeRouteState(a.id);
		registrationRouteRecoveryWatchdog.removeAccount(a.id);
	};

	// The deletions for lines still mapped were already started above, so what is left is to show
	// the idle states and take away the outgoing account.
	if (configured.empty()) {
		outgoingEngineAccId.set(std::nullopt);
		for (const auto &a : lines)
			idle(a);
		registrationStatus.set(noLineStatus(lines));
		registrationOK.set(false);
		log("Sync accounts (" + reason + ") completed: no configured accounts");
		updateReachabilityActivity("sync-accounts:" + reason);
		if (deps_.stack)
			syncPresenceSubscriptions("sync-accounts:" + reason);
		return;
	}

	for (const auto &a : lines) {
		if (!a.isConfiguredForRegistration()) {
			idle(a);
			continue;
		}
		// A mapped line is sent again when forced, when no sync record exists or when its settings
		// differ from the record. An unchanged line costs no engine command, which is what makes
		// frequent syncs cheap.
		if (auto accId = engineAccId(a.id)) {
			auto last = lastSyncedAccountById.find(a.id);
			if (force)
				modifyAccountInEngine(a.id, *accId, a, reason, 0);
			else if (last == lastSyncedAccountById.end())
				modifyAccountInEngine(a.id, *accId, a, "missing-sync-record:" + reason, 0);
			else if (!(last->second == a))
				modifyAccountInEngine(a.id, *accId, a, reason, 0);
			continue;
		}
		// Without an id from the engine nothing is recorded, so the line stays unmapped and the
		// next sync tries to register it again.
		if (auto accId = engine().registerAccount(a)) {
			// The two maps mirror each other and the sync record goes with them. Set all three
			// together; completeAccountDeletion removes them together.
			engineAccIdByAccountId[a.id] = *accId;
			accountIdByEngineAccId[*accId] = a.id;
			lastSyncedAccountById.insert_or_assign(a.id, a);
		}
	}

	const std::string selected = selectedAccountId.get();
	// A line configured again while its deletion is still running is both configured and mapped,
	// but its engine account is about to go, so it must not be offered for outgoing calls.
	if (configured.contains(selected) && !pendingAccountDeletionById.contains(selected))
		outgoingEngineAccId.set(engineAccId(selected));
	else
		outgoingEngineAccId.set(std::nullopt);
	updateRegistrationStatus(selected);
	log("Sync accounts (" + reason + ") count=" + std::to_string(lines.size()) +
		" mapped=" + std::to_string(engineAccIdByAccountId.size()));
	updateReachabilityActivity("sync-accounts:" + reason);
	if (deps_.stack)
		syncPresenceSubscriptions("sync-accounts:" + reason);
}

std::optional<std::pair<int, bool>> AppState::syncSelectedAccount(
	const std::string &accountId, const std::string &reason)
{
	// Returns the engine id and whether this call registered the account. For a line that was
	// already mapped the flag is false, even if a modification has just been started and is not
	// committed yet.
	assertMain();
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *a = find(lines, accountId);
	if (!a || !a->isConfiguredForRegistration()) {
		log("Sync selected account (" + reason +
			") skipped: unavailable or not configured accountId=" + accountId);
		return std::nullopt;
	}
	startSipStack();
	if (auto accId = engineAccId(accountId)) {
		auto last = lastSyncedAccountById.find(accountId);
		if (last == lastSyncedAccountById.end())
			modifyAccountInEngine(accountId, *accId, *a, "missing-sync-record:" + reason, 0);
		else if (!(last->second == *a))
			modifyAccountInEngine(accountId, *accId, *a, reason, 0);
		return std::pair{*accId, false};
	}
	auto accId = engine().registerAccount(*a);
	if (!accId) {
		log("Sync selected account (" + reason + ") failed accountId=" + accountId);
		return std::nullopt;
	}
	engineAccIdByAccountId[accountId] = *accId;
	accountIdByEngineAccId[*accId] = accountId;
	lastSyncedAccountById.insert_or_assign(accountId, *a);
	// Any line can be synced here, so the outgoing account changes only if this one is the
	// selected line.
	if (selectedAccountId.get() == accountId)
		outgoingEngineAccId.set(*accId);
	log("Sync selected account (" + reason + ") mapped accountId=" + accountId +
		" accId=" + std::to_string(*accId));
	return std::pair{*accId, true};
}

// ---- modification

bool AppState::accountHasActiveDialogs(const std::string &accountId) const
{
	for (const auto &c : calls_.get()) {
		if (c.state == CallState::disconnected)
			continue;
		// The line noted in book_ takes precedence over the one the call carries, which is used
		// only when book_ has no entry for the call. A call with no line from either source blocks
		// no account.
		std::optional<std::string> line;
		if (auto it = book_.accountId.find(c.id()); it != book_.accountId.end())
			line = it->second;
		else
			line = c.accountId;
		if (line && *line == accountId)
			return true;
	}
	return false;
}

void AppState::prepareAccountChange(
	const std::string &accountId, const std::string &reason, std::optional<WallTime> lastOKAt)
{
	// The snapshot and observation belong to the settings being replaced, so both go before the
	// new ones apply. Code 100 marks the line as in progress until a newer state is stored.
	removeRouteState(accountId);
	registrationRouteRecoveryWatchdog.clearObservation(accountId);
	storeRegistrationState(accountId, 100, "Applying account changes", lastOKAt);
	log("Registration route invalidated before account modification accountId=" + accountId + " reason=" + reason);
}

void AppState::modifyAccountInEngine(
	const std::string &accountId, int accId, const SipAccount &account, const std::string &reason, int attempt)
{
	assertMain();
	// An earlier deletion attempt may have closed the account to new calls. Wanting to modify it
	// means that it stays, so it is opened again before any of the early returns below.
	engine().setAccountAcceptingNewCalls(accId, true);
	if (accountHasActiveDialogs(accountId)) {
		// A later change replaces the parked one, so only the newest settings wait for the calls
		// to end. The attempt number is not kept: a deferred run starts again from 0.
		deferredAccountModificationById.insert_or_assign(
			accountId, DeferredAccountModification{accId, account, reason});
		log("Account modification deferred until active dialogs close accountId=" + accountId +
			" accId=" + std::to_string(accId) + " reason=" + reason);
		return;
	}
	deferredAccountModificationById.erase(accountId);
	// Nothing needs to be parked here: completeAccountDeletion looks up the current line itself
	// and registers or modifies it if it is still wanted.
	if (pendingAccountDeletionById.contains(accountId)) {
		log("Account modification deferred while deletion is pending accountId=" + accountId +
			" reason=" + reason);
		return;
	}
	// One modification per line is in flight at a time. If A was sent and the line then changes to
	// B and to C, neither is stored here; when A completes, completeAccountModification finds the
	// current line differs from A and sends C alone.
	if (pendingAccountModificationById.contains(accountId)) {
		log("Account modification coalesced behind in-flight replacement accountId=" + accountId +
			" reason=" + reason);
		return;
	}
	// The token ties the result to this very command. If the pending record is erased or replaced
	// in the meantime, the late result finds no match and is dropped.
	const Uuid token = Uuid::random();
	pendingAccountModificationById.insert_or_assign(accountId, PendingAccountModification{token, account, attempt});
	prepareAccountChange(accountId, reason);
	std::weak_ptr<AppState> weak = weak_from_this();
	// The callback does no work itself but posts to the main queue, where the account maps are
	// used. It holds a weak pointer, so a running command does not keep the state object alive.
	engine().modifyAccount(accId, account,
		[weak, main = deps_.main, accountId, token, accId, account, attempt, reason](SipEngineCommandResult r) {
			main->post([weak, accountId, token, accId, account, attempt, reason, r] {
				if (auto self = weak.lock())
					self->completeAccountModification(
						accountId, token, accId, r, account, attempt, reason);
			});
		});
}

void AppState::completeAccountModification(const std::string &accountId, const Uuid &token, int accId,
	SipEngineCommandResult result, const SipAccount &sent, int attempt, const std::string &reason)
{
	// A record missing here usually means that deleteAccountFromEngine erased it when a deletion
	// overtook the modification.
	auto pending = pendingAccountModificationById.find(accountId);
	if (pending == pendingAccountModificationById.end() || !(pending->second.token == token))
		return;
	pendingAccountModificationById.erase(pending);
	if (engineAccId(accountId) != accId) {
		log("Stale account modification completion ignored accountId=" + accountId +
			" accId=" + std::to_string(accId));
		return;
	}
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *current = find(lines, accountId);

	if (result.succeeded()) {
		// Records what was sent, not the current line, which may have changed since. The
		// comparison further down relies on this to notice newer settings.
		lastSyncedAccountById.insert_or_assign(accountId, sent);
		// Registered with it: a changed password may now replace the stored one.
		if (auto awaiting = passwordsAwaitingRegistrar_.find(accountId);
			awaiting != passwordsAwaitingRegistrar_.end() && awaiting->second == sent.password) {
			// Reached only if the waiting password is the one just sent. A password changed again
			// while the command ran stays in the map until its own modification commits.
			passwordsAwaitingRegistrar_.erase(awaiting);
			if (!linePasswords_.keep(sent.password, accountId))
				reportPasswordFailure();
			refreshUnsavedPasswords();
		}
		accountRouteCommitGate.begin(accountId, result.accountMappingGeneration());
		// The engine commits a replacement only once it registered, and
		// reports that registration before the commit: its time stays.
		std::optional<WallTime> lastOK;
		const auto states = registrationByAccountId.get();
		if (auto it = states.find(accountId); it != states.end())
			lastOK = it->second.lastOKAt;
		prepareAccountChange(accountId, "post-commit-snapshot", lastOK);
		log("Account modification committed accountId=" + accountId + " accId=" + std::to_string(accId) +
			" attempt=" + std::to_string(attempt + 1));
		// The line was disabled, removed or made unusable while the command ran. A full sync finds
		// it mapped but not configured and starts the deletion.
		if (!current || !current->isConfiguredForRegistration()) {
			syncAccountsToEngine("account-modified-no-longer-desired", false);
		} else if (!(*current == sent)) {
			modifyAccountInEngine(accountId, accId, *current, "coalesce-newer-config", 0);
		} else {
			// The settings are current, but prepareAccountChange has just dropped the route
			// snapshot, so a new one is requested.
			engine().requestAccountRegistrationRouteState(accId);
			updateRegistrationStatus(selectedAccountId.get());
		}
		return;
	}

	log("Account modification rejected accountId=" + accountId + " accId=" + std::to_string(accId) +
		" attempt=" + std::to_string(attempt + 1) + " result=" + state_text::commandResult(result));
	removeRouteState(accountId);
	registrationRouteRecoveryWatchdog.clearObservation(accountId);
	const auto action = SipAccountMutationRecoveryPolicy::action(result, attempt, kBusy);
	// Guards every use of current below: it may be dereferenced only where wanted is true.
	const bool wanted = current && current->isConfiguredForRegistration();

	if (action.kind == SipAccountMutationRecoveryAction::Kind::deferUntilDialogsClose) {
		if (wanted) {
			// Parks the current settings instead of the rejected ones, so that a change made in
			// the meantime is applied when the calls end. The engine can refuse for a dialog even
			// though no active call was listed when the command was sent.
			deferredAccountModificationById.insert_or_assign(
				accountId, DeferredAccountModification{accId, *current, "native-busy:" + reason});
		} else {
			// The line is no longer wanted, so the parked work becomes a deletion. Closing the
			// account to new calls keeps the wait from being prolonged by further ones.
			deferredAccountModificationById.erase(accountId);
			deferredAccountDeletionById.insert_or_assign(
				accountId, DeferredAccountDeletion{accId, "native-busy-after-modify:" + reason});
			engine().setAccountAcceptingNewCalls(accId, false);
		}
		scheduleDeferredAccountOperationProbe(accountId);
		log("Account modification persistently deferred by native active dialog accountId=" + accountId +
			" accId=" + std::to_string(accId));
		return;
	}
	const bool running = engine().isStarted();
	// Newer settings make the rejected ones pointless to retry. They go out at once and start
	// counting from attempt 0, whatever the policy said about the old ones.
	if (wanted && !(*current == sent) && running) {
		modifyAccountInEngine(accountId, accId, *current, "coalesce-after-rejected:" + reason, 0);
		return;
	}
	if (action.kind == SipAccountMutationRecoveryAction::Kind::retry && wanted && *current == sent && running) {
		std::weak_ptr<AppState> weak = weak_from_this();
		// The retry timer lives in the main queue; nothing else cancels it.
		deps_.main
			->postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(
					    std::chrono::duration<double>(action.afterSeconds)),
				[weak, accountId, accId, sent, reason, attempt] {
					if (auto self = weak.lock())
						self->retryAccountModification(accountId, accId, sent, reason, attempt);
				})
			.detach();
		return;
	}
	// Reached when the policy gives up, the engine is stopped or the line is no longer wanted. The
	// sync record was not updated, so as long as the line differs from it a later sync sends the
	// change again.
	storeRegistrationState(accountId, 0, std::string(kAccountUpdateFailedReason));
	engine().requestAccountRegistrationRouteState(accId);
	updateRegistrationStatus(selectedAccountId.get());
}

void AppState::retryAccountModification(
	const std::string &accountId, int accId, const SipAccount &sent, const std::string &reason, int attempt)
{
	// The timer cannot be cancelled, so each condition is checked again when it fires: same engine
	// account, settings unchanged since the rejection, and not already committed by another
	// modification.
	if (engineAccId(accountId) != accId)
		return;
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *current = find(lines, accountId);
	if (!current || !(*current == sent))
		return;
	if (auto last = lastSyncedAccountById.find(accountId);
		last != lastSyncedAccountById.end() && last->second == sent)
		return;
	// The first try runs as attempt 0 and is logged as 1; its first retry runs as attempt 1 and is
	// logged as 2. The policy sees this number and can limit the retries with it.
	modifyAccountInEngine(accountId, accId, sent, "retry:" + reason, attempt + 1);
}

void AppState::scheduleDeferredAccountOperationProbe(const std::string &accountId)
{
	std::weak_ptr<AppState> weak = weak_from_this();
	// Assigning cancels an earlier probe of the account.
	deferredAccountOperationProbeById[accountId] =
		deps_.main->postAfter(std::chrono::seconds(1), [weak, accountId] {
			auto self = weak.lock();
			if (!self)
				return;
			if (auto it = self->deferredAccountOperationProbeById.find(accountId);
				it != self->deferredAccountOperationProbeById.end()) {
				// The probe gives up its own entry before doing the work. Otherwise
				// runDeferredAccountOperations would find it and cancel the very timer that is
				// running it.
				it->second.detach();
				self->deferredAccountOperationProbeById.erase(it);
			}
			self->runDeferredAccountOperations(accountId);
		});
}

// ---- deletion

void AppState::deleteAccountFromEngine(const std::string &accountId, int accId, const std::string &reason, int attempt)
{
	assertMain();
	// New calls are refused before the existing ones are looked at, so a deferred deletion waits
	// only for calls that are already there.
	engine().setAccountAcceptingNewCalls(accId, false);
	if (accountHasActiveDialogs(accountId)) {
		// A deletion overrides a parked modification; keeping both would leave settings waiting
		// for an account that is going away.
		deferredAccountModificationById.erase(accountId);
		deferredAccountDeletionById.insert_or_assign(accountId, DeferredAccountDeletion{accId, reason});
		log("Account deletion deferred until active dialogs close accountId=" + accountId +
			" accId=" + std::to_string(accId) + " reason=" + reason);
		return;
	}
	deferredAccountDeletionById.erase(accountId);
	deferredAccountModificationById.erase(accountId);
	// The same engine account is already being deleted. A new token would make the running
	// command's result look stale, so the pending record is left untouched.
	if (auto it = pendingAccountDeletionById.find(accountId);
		it != pendingAccountDeletionById.end() && it->second.accId == accId)
		return;
	const Uuid token = Uuid::random();
	pendingAccountDeletionById.insert_or_assign(accountId, PendingAccountDeletion{token, accId, attempt});
	// Without its pending record, a modification still in flight has its result ignored when it
	// arrives.
	pendingAccountModificationById.erase(accountId);
	removeRouteState(accountId);
	registrationRouteRecoveryWatchdog.removeAccount(accountId);
	accountRouteCommitGate.removeAccount(accountId);
	std::weak_ptr<AppState> weak = weak_from_this();
	engine().deleteAccount(
		accId, [weak, main = deps_.main, accountId, token, accId, attempt, reason](SipEngineCommandResult r) {
			main->post([weak, accountId, token, accId, attempt, reason, r] {
				if (auto self = weak.lock())
					self->completeAccountDeletion(accountId, token, accId, r, attempt, reason);
			});
		});
}

void AppState::completeAccountDeletion(const std::string &accountId, const Uuid &token, int accId,
	SipEngineCommandResult result, int attempt, const std::string &reason)
{
	auto pending = pendingAccountDeletionById.find(accountId);
	if (pending == pendingAccountDeletionById.end() || !(pending->second.token == token))
		return;
	pendingAccountDeletionById.erase(pending);
	if (engineAccId(accountId) != accId) {
		log("Stale account deletion completion ignored accountId=" + accountId +
			" accId=" + std::to_string(accId));
		return;
	}
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *current = find(lines, accountId);
	const bool wanted = current && current->isConfiguredForRegistration();

	if (result.succeeded()) {
		// The mapping is held until the engine confirms the deletion, so until then the account is
		// still known and a failed deletion can be repeated.
		engineAccIdByAccountId.erase(accountId);
		// The reverse entry goes only if it still names this line; an entry that names another
		// line for the same engine id must stay.
		if (auto it = accountIdByEngineAccId.find(accId);
			it != accountIdByEngineAccId.end() && it->second == accountId)
			accountIdByEngineAccId.erase(it);
		auto states = registrationByAccountId.get();
		if (states.erase(accountId))
			registrationByAccountId.set(std::move(states));
		removeRouteState(accountId);
		lastSyncedAccountById.erase(accountId);
		accountRouteCommitGate.removeAccount(accountId);
		deferredAccountDeletionById.erase(accountId);
		deferredAccountModificationById.erase(accountId);
		if (outgoingEngineAccId.get() == accId)
			outgoingEngineAccId.set(std::nullopt);
		log("Account deletion committed accountId=" + accountId + " accId=" + std::to_string(accId) +
			" attempt=" + std::to_string(attempt + 1) + " reason=" + reason);
		// The line was configured again while the deletion ran. Its mapping is gone by now, so
		// this registers it as a new account.
		if (wanted)
			syncSelectedAccount(accountId, "re-enabled-after-delete");
		else
			updateRegistrationStatus(selectedAccountId.get());
		return;
	}

	log("Account deletion rejected accountId=" + accountId + " accId=" + std::to_string(accId) +
		" attempt=" + std::to_string(attempt + 1) + " result=" + state_text::commandResult(result));
	const auto action = SipAccountMutationRecoveryPolicy::action(result, attempt, kBusy);
	// Dereferences current, so it may be called only where wanted is true. A missing sync record
	// counts as a difference.
	auto differsFromSynced = [&] {
		auto last = lastSyncedAccountById.find(accountId);
		return last == lastSyncedAccountById.end() || !(last->second == *current);
	};
	if (action.kind == SipAccountMutationRecoveryAction::Kind::deferUntilDialogsClose) {
		// The busy engine kept the account and the line is wanted after all: the deletion is
		// dropped, and a modification is parked only if the settings have changed.
		if (wanted) {
			engine().setAccountAcceptingNewCalls(accId, true);
			deferredAccountDeletionById.erase(accountId);
			if (differsFromSynced())
				deferredAccountModificationById.insert_or_assign(
					accountId, DeferredAccountModification{
							   accId, *current, "native-busy-after-delete:" + reason});
		} else {
			deferredAccountModificationById.erase(accountId);
			deferredAccountDeletionById.insert_or_assign(
				accountId, DeferredAccountDeletion{accId, "native-busy:" + reason});
		}
		scheduleDeferredAccountOperationProbe(accountId);
		log("Account deletion persistently deferred by native active dialog accountId=" + accountId +
			" accId=" + std::to_string(accId));
		return;
	}
	if (wanted) {
		// The route snapshot was dropped when the deletion was sent, so it is requested again for
		// the account that stays.
		engine().requestAccountRegistrationRouteState(accId);
		if (differsFromSynced())
			modifyAccountInEngine(accountId, accId, *current, "delete-failed-current-config", 0);
		return;
	}
	// If no retry is scheduled the mapping remains, and the next sync finds the line mapped but
	// not configured and tries the deletion again.
	if (action.kind == SipAccountMutationRecoveryAction::Kind::retry && engine().isStarted()) {
		std::weak_ptr<AppState> weak = weak_from_this();
		deps_.main
			->postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(
					    std::chrono::duration<double>(action.afterSeconds)),
				[weak, accountId, accId, reason, attempt] {
					if (auto self = weak.lock())
						self->retryAccountDeletion(accountId, accId, reason, attempt);
				})
			.detach();
	}
}

// Does nothing if the line got another engine account or was configured again during the delay,
// since deleting would then remove an account that is in use.
void AppState::retryAccountDeletion(const std::string &accountId, int accId, const std::string &reason, int attempt)
{
	if (engineAccId(accountId) != accId)
		return;
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *current = find(lines, accountId);
	if (current && current->isConfiguredForRegistration())
		return;
	deleteAccountFromEngine(accountId, accId, "retry:" + reason, attempt + 1);
}

void AppState::runDeferredAccountOperations(const std::string &accountId)
{
	assertMain();
	// The parked work stays in its maps for a later run.
	if (accountHasActiveDialogs(accountId))
		return;
	if (auto it = deferredAccountOperationProbeById.find(accountId);
		it != deferredAccountOperationProbeById.end()) {
		it->second.cancel();
		deferredAccountOperationProbeById.erase(it);
	}
	if (auto it = deferredAccountDeletionById.find(accountId); it != deferredAccountDeletionById.end()) {
		// Copied before the erase, which invalidates the iterator. The entry goes first because
		// deleteAccountFromEngine may park a new one under the same key.
		const DeferredAccountDeletion deletion = it->second;
		deferredAccountDeletionById.erase(it);
		// A deletion parked for an earlier engine id is dropped, and the modification below still
		// gets its turn.
		if (engineAccId(accountId) == deletion.accId) {
			deferredAccountModificationById.erase(accountId);
			deleteAccountFromEngine(accountId, deletion.accId, "after-last-dialog:" + deletion.reason, 0);
			return;
		}
	}
	auto it = deferredAccountModificationById.find(accountId);
	if (it == deferredAccountModificationById.end())
		return;
	const DeferredAccountModification modification = it->second;
	deferredAccountModificationById.erase(it);
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *current = find(lines, accountId);
	// Parked settings that no longer equal the current line are out of date and are dropped here
	// instead of overwriting newer ones.
	if (engineAccId(accountId) == modification.accId && current && *current == modification.account)
		modifyAccountInEngine(accountId, modification.accId, modification.account,
			"after-last-dialog:" + modification.reason, 0);
}

} // namespace rovuzo
