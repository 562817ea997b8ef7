// Presence and dialog subscriptions of the accounts: the subscription
// list (SIP thread), the NOTIFY body classification and the retry policy.
#pragma once

#include <cstddef>
#include <cstdint>

struct sipevent_substate;

namespace rovuzo::shim {

// States reported to slot 7.
enum PresenceState : int32_t {
	kPresenceUnknown = 0,
	kPresenceUnavailable = 1,
	kPresenceAvailable = 2,
	kPresenceRinging = 3,
	kPresenceBusy = 4,
};

// The coarse state of a PIDF body: away is unavailable, busy or
// on-the-phone is busy, else the basic status ("open" available, anything
// else or none unavailable).
PresenceState pidf_state(const char *body, size_t len);
// The coarse state of a dialog-info body: a confirmed or busy dialog is
// busy, else an early one ringing, else (terminated or none) available.
PresenceState dialog_info_state(const char *body, size_t len);

// Delay before the retry after the n-th consecutive failed start (n from
// 0): 30 s, 5 min, 1 h, then 24 h.
uint64_t presence_retry_delay_ms(uint32_t n);

// What the end of a stack subscription means: the failure kind (0 none,
// 1 unsupported, 2 not authorised, 3 temporary) and, for kinds 0 and 3,
// the retry delay (from the subscription state when there is one, else
// from the retry count, which is then incremented).
struct PresenceClose {
	int32_t kind = 0;
	bool retry = false;
	uint64_t delay_ms = 0;
};
PresenceClose presence_classify_close(
	int err, uint16_t status, const struct sipevent_substate *substate, uint32_t &retry_count);

// Hooks for the account table and the engine's teardown (SIP thread).
// Restarts every subscription of the account through its new user agent;
// false when any failed (each is then retried on its schedule).
bool presence_rebind_account(int32_t acc_id);
// Ends the account's subscriptions, reporting "account-removed".
void presence_remove_account(int32_t acc_id);
// Ends every subscription without reports.
void presence_end_all();

} // namespace rovuzo::shim
