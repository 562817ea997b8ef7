// A user agent's calls and the out-of-dialog requests the group hands it:
// checks and replies for a new INVITE, accepting it as a call, OPTIONS and
// REFER with server-side digest authentication, placing and hanging up
// calls, and call events turned into event-bus events.
#include "../ua_int.h"
#include "call_int.h"

#include <base/afam.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/pl.h>
#include <base/regex.h>
#include <base/sip/addr.h>
#include <base/sip/auth.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>
#include <base/uri.h>
#include <uacore/account.h>
#include <uacore/bevent.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/reg.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <cstring>
#include <string>

namespace {

struct ua *owner_of(const struct call *call)
{
	return call_get_ua(call);
}

// A call counts as alive while its list element is linked into the agent's list of calls.
bool alive_in(const struct ua *ua, const struct call *call)
{
	return ua && call && list_contains(&ua->calls, &call->le);
}

// Lets the event layer ask for a call's agent and whether the call still exists; ua_call_alloc
// registers it.
const struct bevent_call_ops call_ops = {owner_of, alive_in};

void refuse(const struct sip_msg *msg, uint16_t scode, const char *reason)
{
	(void)bevent_sip_msg_emit(UA_EVENT_SIPSESS_REFUSED, msg, "%u %s", static_cast<unsigned>(scode), reason);
	(void)sip_treply(nullptr, uag_sip(), msg, scode, reason);
}

// The first option tag of a Require header that the agent lacks, or null.
const struct sip_hdr *unknown_requirement(const struct ua *ua, const struct sip_msg *msg)
{
	// The whole value of a header entry is tested as one option tag. The returned header belongs
	// to msg, and callers echo its value in the Unsupported header of a 420.
	for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id == SIP_HDR_REQUIRE && !ua_has_extension(ua, &hdr->val))
			return hdr;
	}
	return nullptr;
}

// Whether the request's Accept headers admit an SDP body: no Accept means
// SDP; an empty one admits nothing.
bool accepts_sdp(const struct sip_msg *msg)
{
	bool any = false;
	for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id != SIP_HDR_ACCEPT)
			continue;
		any = true;
		// A copy of the range is shortened, so the header itself stays intact. "application/sdp
		// ;q=0.5" is cut at the ';' to "application/sdp " and then trimmed to "application/sdp",
		// which matches.
		struct pl range = hdr->val;
		for (size_t i = 0; i < range.l; ++i)
			if (range.p[i] == ';') {
				range.l = i;
				break;
			}
		while (range.l && (range.p[range.l - 1] == ' ' || range.p[range.l - 1] == '\t'))
			--range.l;
		if (!pl_strcasecmp(&range, "application/sdp") || !pl_strcasecmp(&range, "application/*") ||
			!pl_strcasecmp(&range, "*/*"))
			return true;
	}
	// Reached when no range matched: true if there was no Accept header, false if there were some
	// but none admits SDP.
	return !any;
}

// Unanswered calls from one address that did not come through a line.
constexpr uint32_t UA_STRAY_RINGING_MAX = 2;

// Whether the request came from one of the line's registration peers
// (its registrar, or the outbound proxy in front of it).
bool via_line(const struct ua *ua, const struct sip_msg *msg)
{
	// The comparison is by address without the port, so a peer that sends from another port still
	// counts; ua_req_check_origin compares the port as well.
	for (struct le *le = list_head(&ua->regl); le; le = le->next) {
		const struct sa *paddr = reg_paddr(static_cast<const struct reg *>(le->data));
		if (paddr && sa_cmp(paddr, &msg->src, SA_ADDR))
			return true;
	}
	return false;
}

// Unanswered incoming calls from addr that did not come through a line.
uint32_t stray_ringing(const struct sa *addr)
{
	// The count runs over the calls of all agents in the group, so spreading calls over several
	// agents does not raise the limit for one address. It relies on src and stray, which ua_accept
	// sets.
	uint32_t n = 0;
	for (struct le *ule = list_head(uag_list()); ule; ule = ule->next)
		for (struct le *le = list_head(&static_cast<const struct ua *>(ule->data)->calls); le; le = le->next) {
			const auto *call = static_cast<const struct call *>(le->data);
			n += call->stray && !call->answered && call->state == CALL_STATE_INCOMING &&
			     sa_cmp(&call->src, addr, SA_ADDR);
		}
	return n;
}

// Answers an incoming INVITE that could not be taken: the request's own
// faults get 400, the session layer's own answers stand, the rest 500.
void refuse_failed_invite(const struct sip_msg *msg, int err)
{
	// Picks the answer from the error of ua_call_alloc or call_accept. A second reply must not
	// follow one that was already sent, hence the silent return for RV_EPROTO.
	switch (err) {
	case RV_EPROTO: // answered already (420)
		return;
	case RV_EINVAL:
	case RV_EBADMSG:
		refuse(msg, 400, "Bad Request");
		return;
	default:
		(void)sip_treply(nullptr, uag_sip(), msg, 500, "Call Error");
		return;
	}
}

void dtmf_handler(struct call *call, char key, void *arg)
{
	(void)arg;
	// The tests are for the values 0 and 4, not for the digits '0' and '4', which arrive as
	// character codes and start a tone.
	if (key == 0 || key == 4)
		(void)bevent_call_emit(UA_EVENT_CALL_DTMF_END, call, "");
	else
		(void)bevent_call_emit(UA_EVENT_CALL_DTMF_START, call, "%c", key);
}

// Turns call events into event-bus events and, on CLOSED or a blocked caller, gives up the
// reference to the call. Code that raises an event must therefore not use the call afterwards
// unless it holds a reference of its own.
void call_event_handler(struct call *call, enum call_event ev, const char *text, void *arg)
{
	auto *ua = static_cast<struct ua *>(arg);
	const char *peer = call_peeruri(call);

	// The other events need the peer's URI for their text or log line. CLOSED must pass even
	// without one, or the reference would not be dropped.
	if (!peer && ev != CALL_EVENT_CLOSED)
		return;

	switch (ev) {
	case CALL_EVENT_INCOMING:
		// A blocked caller gets no INCOMING event: listeners see just CLOSED, which is emitted
		// while the call still exists, and then the call is hung up and released.
		if (contact_block_access(uacore_contacts(), peer)) {
			log_info("ua: blocked access: \"%s\"\n", peer);
			(void)bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "%s", text);
			call_hangup(call, 0, nullptr);
			mem_deref(call);
			return;
		}
		(void)bevent_call_emit(UA_EVENT_CALL_INCOMING, call, "%s", peer);
		// The early modes send progress at once, the video one on condition that the peer can take
		// early video. In the other modes nothing is sent from here.
		switch (account_answermode(ua->acc)) {
		case ANSWERMODE_EARLY:
		case ANSWERMODE_EARLY_AUDIO:
			(void)call_progress(call);
			break;
		case ANSWERMODE_EARLY_VIDEO:
			if (call_early_video_available(call))
				(void)call_progress(call);
			else
				log_info("ua: peer is not capable of early video. proceed as normal call\n");
			break;
		default:
			break;
		}
		break;
	case CALL_EVENT_OUTGOING:
		(void)bevent_call_emit(UA_EVENT_CALL_OUTGOING, call, "%s", peer);
		break;
	case CALL_EVENT_RINGING:
		(void)bevent_call_emit(UA_EVENT_CALL_RINGING, call, "%s", peer);
		break;
	case CALL_EVENT_PROGRESS:
		log_info("%H: Call in-progress: %s\n", ua_printf, ua, peer);
		(void)bevent_call_emit(UA_EVENT_CALL_PROGRESS, call, "%s", peer);
		break;
	case CALL_EVENT_ANSWERED:
		log_info("%H: Call answered: %s\n", ua_printf, ua, peer);
		(void)bevent_call_emit(UA_EVENT_CALL_ANSWERED, call, "%s", peer);
		break;
	case CALL_EVENT_ESTABLISHED:
		log_info("%H: Call established: %s\n", ua_printf, ua, peer);
		(void)bevent_call_emit(UA_EVENT_CALL_ESTABLISHED, call, "%s", peer);
		break;
	case CALL_EVENT_CLOSED:
		(void)bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "%s", text);
		// Comes after the event, since listeners are handed the call itself.
		mem_deref(call);
		break;
	case CALL_EVENT_TRANSFER:
		(void)bevent_call_emit(UA_EVENT_CALL_TRANSFER, call, "%s", text);
		break;
	case CALL_EVENT_TRANSFER_FAILED:
		(void)bevent_call_emit(UA_EVENT_CALL_TRANSFER_FAILED, call, "%s", text);
		break;
	case CALL_EVENT_MENC:
		(void)bevent_call_emit(UA_EVENT_CALL_MENC, call, "%s", text);
		break;
	}
}

// Maps the digit after "IP" in an SDP connection line to an address family: '6' is IPv6, anything
// else IPv4. Empty text returns false and leaves *af alone.
bool af_of_pl(const struct pl *ipv, int *af)
{
	if (!ipv->l)
		return false;
	*af = ipv->p[0] == '6' ? RV_AF_INET6 : RV_AF_INET;
	return true;
}

// Creates a call of the agent (outgoing when msg is null).
int ua_call_alloc(struct call **callp, struct ua *ua, enum vidmode vmode, const struct sip_msg *msg, struct call *xcall,
	const char *local_uri, bool use_rtp)
{
	// Registered on each allocation, ahead of the call's first event; repeating it just sets the
	// same table again.
	bevent_set_call_ops(&call_ops);

	struct network *net = uacore_network();
	struct call_prm prm = {};
	int af = 0;
	bool have_laddr = false;

	// For an incoming call with an SDP offer, the media address in the offer decides the address
	// family and, through ua->dst, the local address. Audio's port is tried first, then video's.
	// An offer without a c= line or a usable port falls through to the choices below.
	if (msg && msg->mb && mbuf_get_left(msg->mb)) {
		const char *p = reinterpret_cast<const char *>(mbuf_buf(msg->mb));
		const size_t n = mbuf_get_left(msg->mb);
		struct pl ipv, caddr, port;
		if (!base_regex(p, n, "c=IN IP[46]1 [^ \r\n]+", &ipv, &caddr) &&
			(!base_regex(p, n, "m=audio [0-9]+ ", &port) || !base_regex(p, n, "m=video [0-9]+ ", &port))) {
			struct sa dst;
			if (!sa_set(&dst, &caddr, static_cast<uint16_t>(pl_u32(&port)))) {
				int err = 0;
				// A link-local IPv6 address is ambiguous without a scope id. If none can be found,
				// the offer's address is not used.
				if (sa_af(&dst) == RV_AF_INET6 && sa_is_linklocal(&dst))
					err = net_set_dst_scopeid(net, &dst);
				if (!err) {
					log_info("ua: using connection-address %j of SDP offer\n", &dst);
					ua->dst = dst;
					(void)af_of_pl(&ipv, &af);
				}
			}
		}
	}
	// No address came from the offer. Unless ua->dst already names a destination, the address the
	// INVITE arrived at supplies both the family and the local address.
	if (!af && msg) {
		if (sa_isset(&ua->dst, SA_ADDR))
			af = sa_af(&ua->dst);
		else {
			af = sa_af(&msg->dst);
			prm.laddr = msg->dst;
			have_laddr = true;
		}
	}
	// Mainly for outgoing calls. The family comes from the first source that has one: the
	// destination, a working registration if the account has a registration interval, the network
	// setting, and at last IPv4 if there is a local IPv4 address, else IPv6.
	if (!af) {
		if (sa_isset(&ua->dst, SA_ADDR))
			af = sa_af(&ua->dst);
		else {
			if (account_regint(ua->acc)) {
				for (struct le *le = list_head(&ua->regl); le; le = le->next) {
					auto *reg = static_cast<struct reg *>(le->data);
					if (reg_isok(reg) && reg_laddr(reg)) {
						af = sa_af(reg_laddr(reg));
						break;
					}
				}
			}
			if (!af)
				af = net_af(net);
			if (!af)
				af = net_laddr_af(net, RV_AF_INET) ? RV_AF_INET : RV_AF_INET6;
		}
	}

	if (!net_af_enabled(net, af)) {
		log_warning("ua: address family %s not supported\n", net_af2name(af));
		// The INVITE is answered here, which is why ua_accept returns on RV_EAFNOSUPPORT without
		// sending a reply of its own.
		if (msg)
			(void)sip_treply(nullptr, uag_sip(), msg, 488, "Not Acceptable Here");
		return RV_EAFNOSUPPORT;
	}

	if (!have_laddr) {
		// With a known destination, the local address is the one the system would use to reach it.
		// ua->dst is then reset on both outcomes, so that the next call does not inherit this
		// destination.
		if (sa_isset(&ua->dst, SA_ADDR)) {
			struct sa src;
			if (net_dst_source_addr_get(&ua->dst, &src)) {
				log_warning("ua: no laddr for %j\n", &ua->dst);
				sa_init(&ua->dst, 0);
				return RV_EINVAL;
			}
			prm.laddr = src;
			sa_init(&ua->dst, 0);
		} else {
			// Without a destination, take an interface address of the chosen family, then the
			// default source address, and failing both an address that has the family but no host.
			const struct sa *la = net_laddr_af(net, af);
			if (la)
				prm.laddr = *la;
			else if (net_default_source_addr_get(af, &prm.laddr))
				sa_init(&prm.laddr, af);
		}
	}
	prm.af = af;
	prm.use_rtp = use_rtp;
	prm.use_video = vmode == VIDMODE_ON;

	struct call *call = nullptr;
	// The new call is put in the agent's list, and the agent becomes the argument of
	// call_event_handler. Without an explicit local URI the account's address of record is used.
	int err = call_alloc(&call, uag_cfg(), &ua->calls, account_display_name(ua->acc),
		local_uri ? local_uri : account_aor(ua->acc), ua->acc, ua, &prm, msg, xcall, net_dnsc(net),
		call_event_handler, ua);
	if (err)
		return err;
	err = call_set_custom_hdrs(call, &ua->custom_hdrs);
	// The caller's pointer is still unset at this point, so the half-configured call has to be
	// released here.
	if (err) {
		mem_deref(call);
		return err;
	}
	call_set_handlers(call, nullptr, dtmf_handler, ua);
	*callp = call;
	return 0;
}

// Appends the account URI's parameters that the target lacks.
int target_with_params(std::string &out, const struct ua *ua, const char *target)
{
	// Example: account parameters ";transport=tcp;x=1" and the target "sip:1234@pbx;transport=udp"
	// give "sip:1234@pbx;transport=udp;x=1", because the target's own transport wins.
	out = target;
	const struct uri *luri = account_luri(ua->acc);
	if (!luri || !pl_isset(&luri->params) || !luri->params.l)
		return 0;

	struct pl tpl;
	pl_set_str(&tpl, target);
	struct sip_addr taddr;
	// If the target does not decode, both parameter lists stay null and every named account
	// parameter is added.
	const bool decoded = !sip_addr_decode(&taddr, &tpl);
	// An addr-spec keeps its trailing parameters outside the URI.
	const struct pl *tparams = decoded ? &taddr.uri.params : nullptr;
	const struct pl *aparams = decoded ? &taddr.params : nullptr;

	const struct pl &pl = luri->params;
	size_t i = 0;
	// Walks the list from one ';' to the next: i stands on a separator, j on the following one or
	// the end. Text before the first ';' is skipped, and an empty item as in ";;" is dropped by
	// the name check.
	while (i < pl.l) {
		if (pl.p[i] != ';') {
			++i;
			continue;
		}
		size_t j = i + 1;
		while (j < pl.l && pl.p[j] != ';')
			++j;
		struct pl item = {pl.p + i + 1, j - i - 1};
		while (item.l && (item.p[0] == ' ' || item.p[0] == '\t')) {
			++item.p;
			--item.l;
		}
		// A parameter without '=' is a plain flag; its name is the whole item, and it is added
		// without a value.
		const char *eq = pl_strchr(&item, '=');
		struct pl name = {item.p, eq ? static_cast<size_t>(eq - item.p) : item.l};
		(void)pl_trim(&name);
		if (name.l) {
			struct pl v;
			const bool has = (tparams && pl_isset(tparams) && !uri_param_get(tparams, &name, &v)) ||
					 (aparams && pl_isset(aparams) && !uri_param_get(aparams, &name, &v));
			if (!has) {
				std::string add = ";" + std::string(name.p, name.l);
				if (eq)
					add += "=" +
					       std::string(eq + 1, static_cast<size_t>(item.p + item.l - (eq + 1)));
				// Into the URI: before a closing '>' when the target is a name-addr.
				const size_t gt = out.rfind('>');
				if (gt != std::string::npos && out.find('<') != std::string::npos)
					out.insert(gt, add);
				else {
					// URI headers start at '?', and parameters have to stand before them: adding
					// ";x=1" to "sip:1234@pbx?h=v" gives "sip:1234@pbx;x=1?h=v".
					const size_t q = out.find('?');
					if (q != std::string::npos)
						out.insert(q, add);
					else
						out += add;
				}
			}
		}
		i = j;
	}
	return 0;
}

// Supplies the digest's HA1, the MD5 of "user:realm:password", to sip_uas_auth_check. A name that
// does not match returns RV_EAUTH and a missing password RV_EACCES; uas_req_auth answers these
// codes differently.
int ha1_handler(uint8_t *ha1, const struct pl *username, const char *realm, void *arg)
{
	auto *ua = static_cast<struct ua *>(arg);
	const char *user = account_uas_user(ua->acc);
	const char *pass = account_uas_pass(ua->acc);
	if (!user || pl_strcasecmp(username, user))
		return RV_EAUTH;
	if (!pass)
		return RV_EACCES;
	char *text = nullptr;
	// The name is compared without regard to case but hashed as the client spelled it, since the
	// client's own hash is built on that spelling.
	int err = base_sdprintf(&text, "%r:%s:%s", username, realm, pass);
	if (err)
		return err;
	err = md5(reinterpret_cast<const uint8_t *>(text), std::strlen(text), ha1);
	// The text holds the password in the clear, so it is wiped before its memory is released, also
	// when hashing failed.
	mem_secclean(text, std::strlen(text));
	mem_deref(text);
	return err;
}

// Print handler for %H that writes a Contact header for the address and transport the request
// arrived on. The argument is an agent and message pair that must live until the reply has been
// formatted; callers keep it on their stack.
int contact_print(struct base_print_target *pt, const void *arg)
{
	auto *pair = static_cast<const std::pair<const struct ua *, const struct sip_msg *> *>(arg);
	struct sip_contact c;
	return sip_contact_print(pt, sip_contact_set(&c, pair->first->cuser, &pair->second->dst, pair->second->tp));
}

} // namespace

int ua_connect(struct ua *ua, struct call **callp, const char *from_uri, const char *req_uri, enum vidmode vmode)
{
	return ua_connect_dir(ua, callp, from_uri, req_uri, vmode, SDP_SENDRECV, SDP_SENDRECV);
}

namespace {

// Shared path for placing a call: checks the target, adds the account's parameters, creates the
// call and connects it. *callp is written on success alone. A non-null xcall is the call whose
// transfer this one carries out.
int connect_dir(struct ua *ua, struct call **callp, const char *from_uri, const char *req_uri, enum vidmode vmode,
	enum sdp_dir adir, enum sdp_dir vdir, struct call *xcall)
{
	if (!ua || !req_uri || !*req_uri || !ua_target_is_safe(req_uri))
		return RV_EINVAL;

	std::string target;
	int err = target_with_params(target, ua, req_uri);
	if (err)
		return err;

	struct pl pl;
	pl_set_str(&pl, target.c_str());
	struct sip_addr addr;
	// A literal IP address as host fixes the destination now, with port 5060 if none is given.
	// ua_call_alloc then reads ua->dst to pick the family and local address; a host name leaves
	// that choice to its other sources.
	if (!sip_addr_decode(&addr, &pl) && addr.uri.af) {
		struct sa dst;
		if (!sa_set(&dst, &addr.uri.host, addr.uri.port ? addr.uri.port : 5060)) {
			if (sa_af(&dst) == RV_AF_INET6 && sa_is_linklocal(&dst)) {
				err = net_set_dst_scopeid(uacore_network(), &dst);
				if (err)
					return err;
			}
			ua->dst = dst;
		}
	}

	struct call *call = nullptr;
	err = ua_call_alloc(&call, ua, vmode, nullptr, xcall, from_uri, true);
	if (err)
		return err;
	if (adir != SDP_SENDRECV || vdir != SDP_SENDRECV)
		call_set_media_direction(call, adir, vdir);

	err = call_connect(call, target.c_str());
	if (err) {
		// A failed connect releases the call here, so the caller has nothing to clean up.
		mem_deref(call);
		return err;
	}
	if (callp)
		*callp = call;
	return 0;
}

} // namespace

int ua_connect_dir(struct ua *ua, struct call **callp, const char *from_uri, const char *req_uri, enum vidmode vmode,
	enum sdp_dir adir, enum sdp_dir vdir)
{
	return connect_dir(ua, callp, from_uri, req_uri, vmode, adir, vdir, nullptr);
}

// Carries out a REFER held by call_refer_handler. xcall must still be in the transfer state, so a
// transfer already declined is refused.
int ua_connect_transfer(struct ua *ua, struct call **callp, struct call *xcall)
{
	if (!ua || !xcall || call_state(xcall) != CALL_STATE_TRANSFER || !call_refer_target(xcall))
		return RV_EINVAL;
	// Copied so that connecting does not depend on text held for xcall, which a new REFER or a
	// decline would free.
	std::string target = call_refer_target(xcall);
	return connect_dir(ua, callp, nullptr, target.c_str(), VIDMODE_ON, SDP_SENDRECV, SDP_SENDRECV, xcall);
}

// Makes a call from an INVITE. On the failures handled by refuse_failed_invite the request has
// been answered by the time this returns, so callers should not reply again on those.
int ua_accept(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return RV_EINVAL;
	// A second call for the same session would compete with the first, so a repeated request is
	// turned away without a reply.
	if (ua_find_call_msg(ua, msg)) {
		log_warning("ua: call was already created\n");
		return RV_EINVAL;
	}

	// The call's local URI is the one the caller dialled, taken from the To header, not the
	// account's address of record.
	char *to = nullptr;
	int err = pl_strdup(&to, &msg->to.addr.auri);
	if (err)
		return err;

	struct call *call = nullptr;
	err = ua_call_alloc(&call, ua, VIDMODE_ON, msg, nullptr, to, true);
	mem_deref(to);
	if (err) {
		log_warning("ua: call_alloc: %m\n", err);
		if (err == RV_EAFNOSUPPORT || err == RV_ECANCELED)
			return err;
		refuse_failed_invite(msg, err);
		return err;
	}

	// stray_ringing reads these two, so they are set before accepting, when the call starts to
	// count toward the limit for its source address.
	call->src = msg->src;
	call->stray = !via_line(ua, msg);
	err = call_accept(call, uag_sipsess_sock(), msg);
	if (err) {
		log_info("ua: accepting the call failed: %m\n", err);
		mem_deref(call);
		refuse_failed_invite(msg, err);
		return err;
	}
	return 0;
}

// Hangs up a call, or the last in the agent's list if call is null, and passes fmt with its
// arguments on to call_hangupv. The agent's reference is dropped at the end, so the caller's
// pointer must not be used afterwards.
void _ua_hangupf_s(struct ua *ua, struct call *call, uint16_t scode, const char *reason, const char *fmt, ...)
{
	if (!ua)
		return;
	if (!call) {
		struct le *le = list_tail(&ua->calls);
		if (!le)
			return;
		call = static_cast<struct call *>(le->data);
	}
	va_list ap;
	va_start(ap, fmt);
	call_hangupv(call, scode, reason, fmt, &ap);
	// The CLOSED event is emitted between the hangup and the release, while listeners can still
	// look at the call.
	va_end(ap);
	(void)bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "%s", reason ? reason : "Rejected by user");
	mem_deref(call);
}

// Same order and ownership as _ua_hangupf_s, but without a format for call_hangupv.
void ua_hangup(struct ua *ua, struct call *call, uint16_t scode, const char *reason)
{
	if (!ua)
		return;
	if (!call) {
		struct le *le = list_tail(&ua->calls);
		if (!le)
			return;
		call = static_cast<struct call *>(le->data);
	}
	call_hangupv(call, scode, reason, nullptr, nullptr);
	(void)bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "%s", reason ? reason : "Rejected by user");
	mem_deref(call);
}

bool ua_req_check_origin(const struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return false;
	const struct config *cfg = uag_cfg();
	// reg_filt holds one bit per transport: with tp equal to 2 the mask is 4. The tp >= 0 test
	// comes first, because a shift by a negative count is undefined.
	const bool filtered = cfg && msg->tp >= 0 && (cfg->sip.reg_filt & (1u << msg->tp));
	if (!filtered || !account_check_origin(ua->acc))
		return true;
	// With the filter in force, address and port must both equal those of a registration peer; an
	// agent without registrations refuses the request.
	for (struct le *le = list_head(&ua->regl); le; le = le->next) {
		const struct sa *paddr = reg_paddr(static_cast<const struct reg *>(le->data));
		if (paddr && sa_cmp(paddr, &msg->src, SA_ALL))
			return true;
	}
	return false;
}

struct call *ua_find_call_msg(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return nullptr;
	// Searches from the tail of the list toward its head and returns the first call whose session
	// matches the message.
	for (struct le *le = list_tail(&ua->calls); le; le = le->prev) {
		auto *call = static_cast<struct call *>(le->data);
		if (call_sess_cmp(call, msg))
			return call;
	}
	return nullptr;
}

// Returns 0 if the request proved its identity. Otherwise a 401 or 403 has been sent, except for
// null arguments, and the caller must not reply again.
int uas_req_auth(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return RV_EINVAL;

	const struct uri *luri = account_luri(ua->acc);
	// The challenge and the check use this same text, built from the account's user and host, so
	// the client hashes the realm that ha1_handler will use.
	char realm[32] = "";
	(void)base_snprintf(realm, sizeof(realm), "%r@%r", luri ? &luri->user : nullptr, luri ? &luri->host : nullptr);

	int err = 0;
	if (account_uas_user(ua->acc) && !account_uas_pass(ua->acc)) {
		// A server-side user without password is never accepted.
		err = RV_EACCES;
	}

	struct sip_uas_auth *auth = nullptr;
	if (!err)
		err = sip_uas_auth_gen(&auth, msg, realm);
	if (!err)
		err = sip_uas_auth_check(auth, msg, ha1_handler, ua);

	if (!err) {
		mem_deref(auth);
		return 0;
	}
	// Wrong or missing credentials get a fresh challenge, so the client can try again. Other
	// errors, such as a user without a password, end in 403 because a retry would not help.
	if (err == RV_EAUTH && auth) {
		log_debug("ua: %r Unauthorized for %s\n", &msg->met, realm);
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 401, "Unauthorized",
			"%HContent-Length: 0\r\n\r\n", sip_uas_auth_print, auth);
		mem_deref(auth);
		return RV_EAUTH;
	}
	log_info("ua: %r forbidden for %s\n", &msg->met, realm);
	(void)sip_treply(nullptr, uag_sip(), msg, 403, "Forbidden");
	mem_deref(auth);
	return err;
}

// Returns true once the request has been dealt with; false is for null arguments.
bool ua_handle_options(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return false;

	log_info("ua: incoming OPTIONS message from %r (%J)\n", &msg->from.addr.auri, &msg->src);

	if (const struct sip_hdr *req = unknown_requirement(ua, msg)) {
		log_info("ua: OPTIONS from %r rejected with 420 -- option-tag '%r' not supported\n",
			&msg->from.addr.auri, &req->val);
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 420, "Bad Extension",
			"Unsupported: %r\r\nContent-Length: 0\r\n\r\n", &req->val);
		return true;
	}

	// Capabilities only: no media is set up and no SDP offer is sent, so an
	// OPTIONS probe learns nothing of the local media addresses.
	const std::pair<const struct ua *, const struct sip_msg *> cp{ua, msg};
	// The three %H printers run directly into the next header name, so each has to end its own
	// lines or print nothing.
	const int err = sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 200, "OK",
		"Allow: %H\r\n%H%HAccept: application/sdp\r\nContent-Length: 0\r\n\r\n", ua_print_allowed, ua,
		ua_print_supported, ua, contact_print, &cp);
	if (err)
		log_warning("ua: reply to OPTIONS failed (%m)\n", err);

	return true;
}

// Handles a REFER outside a dialog, without a subscription. False means that no reply was sent and
// the caller still has to answer; true means the request is finished, even if it was refused.
bool ua_handle_refer(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return false;

	log_info("ua: incoming REFER message from %r (%J)\n", &msg->from.addr.auri, &msg->src);

	// Subscription is the default: without a Refer-Sub header, or with a value pl_bool cannot
	// read, subscribe stays true and the request is declined. "Refer-Sub: false" lets it go on.
	const struct sip_hdr *sub = sip_msg_hdr(msg, SIP_HDR_REFER_SUB);
	bool subscribe = true;
	if (sub) {
		bool v = true;
		if (!pl_bool(&v, &sub->val))
			subscribe = v;
	}
	if (subscribe) {
		log_info("ua: out of dialog REFER with subscription not supported by %s\n", "ua_handle_refer");
		return false;
	}

	const struct sip_hdr *to = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	if (!to) {
		log_warning("call: bad REFER request from %r\n", &msg->from.addr.auri);
		(void)sip_treply(nullptr, uag_sip(), msg, 400, "Missing Refer-To header");
		return true;
	}
	if (!call_refer_target_ok(&to->val)) {
		log_warning("ua: refused REFER target from %r\n", &msg->from.addr.auri);
		(void)sip_treply(nullptr, uag_sip(), msg, 400, "Bad Refer-To header");
		return true;
	}

	// uas_req_auth has already sent its 401 or 403, so the request counts as handled.
	if (uas_req_auth(ua, msg))
		return true;

	const std::pair<const struct ua *, const struct sip_msg *> cp{ua, msg};
	const int err = sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 202, "Accepted",
		"%HRefer-Sub: false\r\nContent-Length: 0\r\n\r\n", contact_print, &cp);
	// The REFER event is raised after the 202 went out, so a request whose reply failed does not
	// start a transfer.
	if (err) {
		log_warning("ua: reply to REFER failed (%m)\n", err);
		return true;
	}
	log_info("ua: REFER to %r\n", &to->val);
	(void)bevent_ua_emit(UA_EVENT_REFER, ua, "%r", &to->val);
	return true;
}

// Entry point for a new INVITE. The checks run in order, and the first that fails sends its reply
// and returns; what passes becomes a call or a SIPSESS_CONN event.
void sipsess_conn_handler(const struct sip_msg *msg, void *arg)
{
	(void)arg;
	if (!msg)
		return;

	log_debug("ua: sipsess connect via %s %J --> %J\n", sip_transp_name(msg->tp), &msg->src, &msg->dst);

	// A branch without the magic cookie comes from an older agent; the
	// transaction layer matches its requests the older way.
	if (pl_strncmp(&msg->via.branch, "z9hG4bK", 7) != 0)
		log_info("ua: received INVITE with incorrect Via branch.\n");

	if (!uag_uri_scheme_supported(&msg->uri)) {
		log_info("ua: %r: unsupported URI scheme '%r'\n", &msg->from.addr.auri, &msg->uri.scheme);
		(void)bevent_sip_msg_emit(UA_EVENT_SIPSESS_REFUSED, msg, "416 Unsupported URI Scheme");
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 416, "Unsupported URI Scheme",
			"Content-Length: 0\r\n\r\n");
		return;
	}

	struct ua *ua = uag_find_msg(msg);
	if (!ua) {
		log_info("ua: %r: UA not found: %H\n", &msg->from.addr.auri, call_uri_print, &msg->uri);
		refuse(msg, 404, "Not Found");
		return;
	}

	if (!ua_req_check_origin(ua, msg)) {
		refuse(msg, 403, "Forbidden");
		return;
	}

	const struct config *cfg = uag_cfg();
	// Zero means no limit. With a maximum of 4, three calls let this one in (3 + 1 is not above
	// 4), while four refuse it.
	if (cfg && cfg->call.max_calls && uag_call_count() + 1 > cfg->call.max_calls) {
		log_info("ua: rejected call from %r (maximum %d calls)\n", &msg->from.addr.auri,
			static_cast<int>(cfg->call.max_calls));
		refuse(msg, 486, "Max Calls");
		return;
	}

	// A caller that vanishes must not fill every call slot: calls that did
	// not come through the line are limited per source address.
	if (!via_line(ua, msg) && stray_ringing(&msg->src) >= UA_STRAY_RINGING_MAX) {
		// With two such calls still unanswered, the third from that address ends here.
		log_info("ua: rejected call from %r (%j has %u unanswered calls)\n", &msg->from.addr.auri, &msg->src,
			static_cast<unsigned>(UA_STRAY_RINGING_MAX));
		refuse(msg, 486, "Busy Here");
		return;
	}

	if (const struct sip_hdr *req = unknown_requirement(ua, msg)) {
		log_info("ua: call from %r rejected with 420 -- option-tag '%r' not supported\n", &msg->from.addr.auri,
			&req->val);
		(void)bevent_sip_msg_emit(UA_EVENT_SIPSESS_REFUSED, msg, "420 Bad Extension");
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 420, "Bad Extension",
			"Unsupported: %r\r\nContent-Length: 0\r\n\r\n", &req->val);
		return;
	}

	if (!accepts_sdp(msg)) {
		log_info("ua: call from %r rejected with 406 -- Accept excludes application/sdp\n",
			&msg->from.addr.auri);
		(void)bevent_sip_msg_emit(UA_EVENT_SIPSESS_REFUSED, msg, "406 Not Acceptable");
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 406, "Not Acceptable",
			"Accept: application/sdp\r\nContent-Length: 0\r\n\r\n");
		return;
	}

	// When the account requires reliable provisional responses, the caller must name 100rel in
	// Supported or Require; the 421 tells it which extension is needed.
	if (account_rel100_mode(ua->acc) == REL100_REQUIRED &&
		!(sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "100rel") ||
			sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel"))) {
		log_info("ua: call from %r rejected with 421 -- option-tag '%s' not supported by remote\n",
			&msg->from.addr.auri, "100rel");
		(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 421, "Extension required",
			"Require: 100rel\r\nContent-Length: 0\r\n\r\n");
		return;
	}

	// Without automatic accept no call exists yet: the event carries the request, and ua_accept is
	// what turns it into a call.
	if (cfg && cfg->call.accept)
		(void)ua_accept(ua, msg);
	else
		(void)bevent_sip_msg_emit(UA_EVENT_SIPSESS_CONN, msg, "incoming call");
}

// The group's hooks into this layer.
namespace {

void options_hook(struct ua *ua, const struct sip_msg *msg)
{
	(void)ua_handle_options(ua, msg);
}

int transp_changed_hook(struct ua *ua, struct call *call)
{
	// A call that can be refreshed is moved to the local address that reaches the peer's audio
	// address. If either address cannot be found, the call is left as it was and 0 is returned.
	if (call_refresh_allowed(call)) {
		struct sa laddr;
		const struct sa *ra = sdp_media_raddr(stream_sdpmedia(call_audio_strm(call)));
		if (!ra || net_dst_source_addr_get(ra, &laddr))
			return 0;
		return call_reset_transp(call, &laddr);
	}
	// Other calls cannot follow the transport change, so they are ended and released here. The
	// return value is 0 as well, so the caller must not rely on call afterwards.
	call_hangup(call, 500, "Transport of User Agent changed");
	(void)bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "Transport of User Agent changed");
	(void)ua;
	mem_deref(call);
	return 0;
}

} // namespace

// The entries are matched to the fields of ua_call_hooks by position, so a new hook has to go in
// at the same place in both.
const struct ua_call_hooks ua_call_hooks = {
	sipsess_conn_handler,
	ua_req_check_origin,
	options_hook,
	ua_handle_refer,
	ua_find_call_msg,
	call_find_id,
	transp_changed_hook,
};
