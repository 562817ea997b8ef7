// Checks on call targets and routes that need no live call: safe header
// text, dialable REFER targets, state names, and whether a registration
// binding may carry a call that follows a Service-Route.
#include "call_int.h"

#include <base/pl.h>
#include <base/sip/addr.h>
#include <base/sip/route.h>
#include <base/sip/transp.h>
#include <base/uri.h>
#include <uacore/contact.h>
#include <uacore/ua_call.h>

#include <cctype>
#include <cstring>

namespace {

// Indexed by enum call_state, so the order has to follow the enum, and the bound in call_statename
// is the last index, 8.
const char *const state_names[] = {
	"IDLE", "INCOMING", "OUTGOING", "RINGING", "EARLY", "ESTABLISHED", "TERMINATED", "TRANSFER", "UNKNOWN"};

} // namespace

// Gives uri_encode the void-pointer signature that the %H format expects; the two functions below
// do the same for their printers.
int call_uri_print(struct base_print_target *pt, const void *arg)
{
	return uri_encode(pt, static_cast<const struct uri *>(arg));
}

int call_hvalue_unescape_print(struct base_print_target *pt, const void *arg)
{
	return uri_header_unescape(pt, static_cast<const struct pl *>(arg));
}

int call_custom_hdrs_print(struct base_print_target *pt, const void *arg)
{
	return custom_hdrs_print(pt, static_cast<const struct list *>(arg));
}

// Decides whether a REFER target may be dialled: a decodable sip, sips or tel address with no
// embedded header except Replaces.
bool call_refer_target_ok(const struct pl *val)
{
	if (!val || !pl_isset(val) || !val->l)
		return false;
	for (size_t i = 0; i < val->l; ++i) {
		// The text is bounded by length, so a NUL can sit inside it and would cut the target short
		// once it is used as a C string.
		if (val->p[i] == '\r' || val->p[i] == '\n' || val->p[i] == '\0')
			return false;
	}
	struct sip_addr addr;
	if (sip_addr_decode(&addr, val))
		return false;
	const struct pl *sch = &addr.uri.scheme;
	if (pl_strcasecmp(sch, "sip") && pl_strcasecmp(sch, "sips") && pl_strcasecmp(sch, "tel"))
		return false;
	// Embedded headers: only Replaces.
	if (pl_isset(&addr.uri.headers) && addr.uri.headers.l) {
		struct pl h = addr.uri.headers;
		if (h.p[0] == '?') {
			++h.p;
			--h.l;
		}
		size_t i = 0;
		while (i < h.l) {
			size_t j = i;
			while (j < h.l && h.p[j] != '&')
				++j;
			// Headers are taken one by one between "&" signs. In "?Replaces=x&Subject=y" the first
			// item passes and the second fails the whole target; an empty item between two signs
			// fails as well.
			struct pl item = {h.p + i, j - i};
			const char *eq = pl_strchr(&item, '=');
			struct pl name = {item.p, eq ? static_cast<size_t>(eq - item.p) : item.l};
			if (pl_strcasecmp(&name, "Replaces"))
				return false;
			i = j + 1;
		}
	}
	return true;
}

// Accepts plain text without line breaks, or text with exactly one "<...>" pair in the right
// order. A quote inside the brackets is refused, while a quoted display name before them is
// allowed.
bool ua_target_is_safe(const char *target)
{
	if (!target)
		return false;
	const char *lt = std::strchr(target, '<');
	const char *gt = std::strchr(target, '>');
	for (const char *p = target; *p; ++p) {
		if (*p == '\r' || *p == '\n')
			return false;
	}
	if (!lt && !gt)
		return true;
	// One enclosing pair, nothing angled inside, only parameters after it.
	if (!lt || !gt || gt < lt)
		return false;
	if (std::strchr(lt + 1, '<') || std::strchr(gt + 1, '>') || std::strchr(gt + 1, '<'))
		return false;
	for (const char *p = lt + 1; p < gt; ++p) {
		if (*p == '<' || *p == '>' || *p == '"')
			return false;
	}
	return true;
}

const char *call_statename(enum call_state st)
{
	return static_cast<uint32_t>(st) <= 8 ? state_names[st] : "???";
}

// True only if the binding can be used now and its transport agrees with the route: sips needs TLS
// or WSS, and a transport parameter has to name the same transport. A plain sip route without the
// parameter accepts any transport.
bool call_service_route_binding_compatible(const struct sip_route_binding *binding, const char *route)
{
	if (!binding || !route || !*route)
		return false;

	struct sip_route_binding_info info = {};
	info.size = sizeof(info);
	if (sip_route_binding_get_info(binding, &info))
		return false;
	if (!info.usable_now || info.role != 0 || info.policy_id == 0)
		return false;

	// A route entry may be written as a name-addr.
	struct pl pl;
	pl_set_str(&pl, route);
	if (pl.l >= 2 && pl.p[0] == '<') {
		const char *gt = pl_strchr(&pl, '>');
		if (!gt)
			return false;
		pl.p += 1;
		// The start has already moved past "<", so for "<sip:h>" the length is 5, without the
		// brackets.
		pl.l = static_cast<size_t>(gt - pl.p);
	}
	struct uri uri;
	if (uri_decode(&uri, &pl))
		return false;

	const auto tp = static_cast<enum sip_transp>(info.transport);
	if (pl_strcasecmp(&uri.scheme, "sips") == 0 && tp != SIP_TRANSP_TLS && tp != SIP_TRANSP_WSS)
		return false;

	struct pl tpv;
	static const struct pl tpname = {"transport", 9};
	if (!uri_param_get(&uri.params, &tpname, &tpv)) {
		const enum sip_transp want = sip_transp_decode(&tpv);
		// An unknown transport name is refused rather than ignored.
		if (want == SIP_TRANSP_NONE || want != tp)
			return false;
	}
	return true;
}

// Percent-escapes a header value for use inside a URI, the counterpart of
// call_hvalue_unescape_print; null gives an empty string.
std::string call_hvalue_escape(const char *s)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (const char *p = s ? s : ""; *p; ++p) {
		// Unsigned, so a byte above 127 is valid for isalnum and as an index into hex. For ";"
		// (0x3B) the two digits are hex[3] and hex[11], giving "%3B".
		const auto c = static_cast<unsigned char>(*p);
		if (std::isalnum(c) || std::strchr("-_.!~*'()[]/:+$", c)) {
			out.push_back(static_cast<char>(c));
		} else {
			out.push_back('%');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

// Judges a hop by its URI text alone. A sips scheme is enough by itself; otherwise the transport
// parameter must name TLS or WSS. Missing or undecodable text, or a sip URI without the parameter,
// gives false.
bool call_hop_is_tls(const char *text)
{
	if (!text)
		return false;
	struct pl pl;
	pl_set_str(&pl, text);
	if (pl.l >= 2 && pl.p[0] == '<') {
		const char *gt = pl_strchr(&pl, '>');
		if (!gt)
			return false;
		pl.p += 1;
		pl.l = static_cast<size_t>(gt - pl.p);
	}
	struct uri uri;
	if (uri_decode(&uri, &pl))
		return false;
	if (pl_strcasecmp(&uri.scheme, "sips") == 0)
		return true;
	struct pl tpv;
	static const struct pl tpname = {"transport", 9};
	if (uri_param_get(&uri.params, &tpname, &tpv))
		return false;
	const enum sip_transp tp = sip_transp_decode(&tpv);
	return tp == SIP_TRANSP_TLS || tp == SIP_TRANSP_WSS;
}
