// Event and Subscription-State header values and their names.
#include <base/errnum.h>
#include <base/msg.h>
#include <base/regex.h>
#include <base/sipevent.h>

#include <array>

namespace {

// Splits the two header values into parts and turns state and reason numbers back into names. Both
// decoders cut off a leading word with a pattern, check its place with leads and read named
// parameters from the rest. The results point into the caller's text, which must outlive them. A
// position in a name table is also the numeric value, so the order here must follow the SIPEVENT_
// constants.
constexpr std::array<const char *, 3> kStates = {"active", "pending", "terminated"};
constexpr std::array<const char *, 6> kReasons = {
	"deactivated", "probation", "rejected", "timeout", "giveup", "noresource"};

template <size_t N>
int32_t lookup(const std::array<const char *, N> &names, const struct pl *word)
{
	for (size_t i = 0; i < N; ++i)
		if (!pl_strcasecmp(word, names[i]))
			return static_cast<int32_t>(i);
	return -1;
}

// The match must start at the value's first non-blank character.
bool leads(const struct pl *pl, const struct pl *cap)
{
	// The pattern can match further in: for ";refer" it would capture "refer", and the semicolon
	// in front makes this return false.
	for (const char *c = pl->p; c < cap->p; ++c)
		if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n')
			return false;
	return true;
}

} // namespace

int sipevent_event_decode(struct sipevent_event *se, const struct pl *pl)
{
	if (!se || !pl)
		return RV_EINVAL;

	struct pl event, params;
	if (base_regex(pl->p, pl->l, "[^; \t\r\n]+[ \t\r\n]*[^]*", &event, nullptr, &params) || !leads(pl, &event))
		return RV_EBADMSG;

	// For "refer;id=93" the event is "refer", the parameters are ";id=93" and the id becomes "93".
	se->event = event;
	se->params = params;
	if (msg_param_decode(&params, "id", &se->id))
		se->id = PL_INIT;
	return 0;
}

int sipevent_substate_decode(struct sipevent_substate *ss, const struct pl *pl)
{
	if (!ss || !pl)
		return RV_EINVAL;

	struct pl state, params;
	if (base_regex(pl->p, pl->l, "[a-z]+[ \t\r\n]*[^]*", &state, nullptr, &params) || !leads(pl, &state))
		return RV_EBADMSG;

	// An unknown word gives -1 and decoding still succeeds. "active;expires=60" gives state 0,
	// reason -1 and expires "60".
	ss->state = lookup(kStates, &state);
	ss->params = params;

	struct pl reason;
	ss->reason = msg_param_decode(&params, "reason", &reason) ? -1 : lookup(kReasons, &reason);
	if (msg_param_decode(&params, "expires", &ss->expires))
		ss->expires = PL_INIT;
	if (msg_param_decode(&params, "retry-after", &ss->retry_after))
		ss->retry_after = PL_INIT;
	return 0;
}

const char *sipevent_substate_name(int32_t state)
{
	return state >= 0 && state < static_cast<int32_t>(kStates.size()) ? kStates[state] : "unknown";
}

const char *sipevent_reason_name(int32_t reason)
{
	return reason >= 0 && reason < static_cast<int32_t>(kReasons.size()) ? kReasons[reason] : "unknown";
}
