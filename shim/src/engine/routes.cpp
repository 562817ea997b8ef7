// Registration routes and name servers: the route commands, the route
// state record reported to the application, and the custom name servers.
#include "routes.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/sa.h>
#include <base/sip/request.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/reg.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace rovuzo::shim {
namespace {

// Copies with memcpy because info is a plain byte buffer, where a typed pointer would need
// alignment. The caller must already know that off plus the size of T lies inside the record.
template <typename T>
T field(const uint8_t *info, size_t off)
{
	T v;
	memcpy(&v, info + off, sizeof v);
	return v;
}

// Any nonzero byte becomes 1, so the reported record carries only 0 or 1.
uint32_t flag(const uint8_t *info, size_t off)
{
	return info[off] ? 1 : 0;
}

// Lives on the caller's stack. That works because run_on_sip_thread blocks until the command has
// run.
struct RouteArgs {
	int32_t acc;
	bool urgent;
};

// An unmapped account gives RV_ENOENT and no report. Otherwise the outcome goes to
// publish_route_state, and a refusal by the stack is returned as well.
int refresh_cmd(void *arg)
{
	auto *a = static_cast<RouteArgs *>(arg);
	struct ua *ua = account_ua(a->acc);
	if (!ua)
		return RV_ENOENT;
	// The replacement's own REGISTER is the refresh: a new registration of
	// the old agent would take the replacement's place at a registrar that
	// binds by instance.
	if (account_modification_pending(a->acc)) {
		publish_route_state(ua, a->acc, "manual-refresh-requested");
		return 0;
	}
	// The urgent mark is on the SIP stack, not on the account, so it is set just around the
	// refresh and taken back whatever the result. Otherwise a later, unrelated request could
	// inherit it.
	struct sip *sip = uag_sip();
	if (a->urgent && sip)
		sip_set_urgent_next_request(sip, true);
	int err = ua_refresh_registration_routes(ua);
	if (a->urgent && sip)
		sip_set_urgent_next_request(sip, false);
	publish_route_state(ua, a->acc, err ? "manual-refresh-rejected" : "manual-refresh-requested");
	return err;
}

// Returns 0 once the account has a user agent, even if publish_route_state then has nothing to
// report or no slot to report to.
int query_cmd(void *arg)
{
	int32_t acc = *static_cast<int32_t *>(arg);
	struct ua *ua = account_ua(acc);
	if (!ua)
		return RV_ENOENT;
	publish_route_state(ua, acc, "snapshot");
	return 0;
}

struct NameServerArgs {
	const char *servers;
	int32_t custom;
};

// With custom off, an empty text or no usable token, the list stays empty and the network gets a
// null list with count 0.
int nameservers_cmd(void *arg)
{
	auto *a = static_cast<NameServerArgs *>(arg);
	struct network *net = uacore_network();
	if (!net)
		return RV_ENOENT;
	std::vector<struct sa> list;
	if (a->custom && a->servers && *a->servers) {
		std::string text;
		try {
			text = a->servers;
		} catch (const std::bad_alloc &) {
			return RV_ENOMEM;
		}
		list = parse_nameservers(text, [](const std::string &tok, int err) {
			log_warning("dns: could not parse nameserver '%s' (%m)\n", tok.c_str(), err);
		});
	}
	return net_use_nameserver(net, list.empty() ? nullptr : list.data(), list.size());
}

// The result of the refresh is dropped, so 0 says only that a network existed.
int reload_cmd(void *)
{
	struct network *net = uacore_network();
	if (!net)
		return RV_ENOENT;
	(void)net_dns_refresh(net);
	return 0;
}

} // namespace

// Offsets are byte positions in the stack's record and must follow its layout. Everything up to
// offset 367 is read after the one minimum check, so REG_ROUTE_INFO_MIN has to cover it. rec is
// cleared even when false is returned.
bool build_route_state(const uint8_t *info, int32_t acc_id, uint64_t mapping_generation, const char *reason,
	engine_registration_route_state &rec)
{
	rec = engine_registration_route_state{};
	uint32_t size = field<uint32_t>(info, 0);
	if (size < REG_ROUTE_INFO_MIN)
		return false;
	rec.size = sizeof rec;
	rec.version = 1;
	rec.acc_id = acc_id;
	rec.registration_generation = field<uint64_t>(info, 8);
	rec.connection_id = field<uint64_t>(info, 16);
	rec.recovery_in_ms = field<uint64_t>(info, 24);
	rec.accepted_expiry_s = field<uint32_t>(info, 32);
	rec.flow_timer_s = field<uint32_t>(info, 36);
	rec.service_route_count = field<uint32_t>(info, 40);
	rec.srv_priority = field<uint16_t>(info, 44);
	rec.best_priority = field<uint16_t>(info, 46);
	rec.srv_weight = field<uint16_t>(info, 48);
	rec.registered = flag(info, 50);
	rec.usable = flag(info, 51);
	rec.pending = flag(info, 52);
	rec.recovery_scheduled = flag(info, 53);
	rec.promotion_pending = flag(info, 54);
	rec.outbound_negotiated = flag(info, 55);
	rec.service_route_present = flag(info, 56);
	const char *target = reinterpret_cast<const char *>(info + 57);
	rec.selected_target = *target ? target : nullptr;
	rec.transition = reason && *reason ? reason : nullptr;
	rec.revalidate_in_ms = field<uint64_t>(info, 320);
	rec.revalidation_ttl_derived = flag(info, 328);
	rec.valid_for_ms = field<uint64_t>(info, 336);
	rec.retry_scheduled = flag(info, 344);
	rec.request_pending = flag(info, 345);
	rec.next_retry_in_ms = field<uint64_t>(info, 352);
	rec.registration_id = field<int32_t>(info, 360);
	rec.outbound_require_present = flag(info, 364);
	rec.outbound_path_present = flag(info, 365);
	rec.outbound_path_ob_present = flag(info, 366);
	rec.service_route_rejected = flag(info, 367);
	// Set before the size check because 0 is a valid role, so a zeroed field could not mean
	// unknown.
	rec.binding_role = -1;
	// The last field of this group is the byte at offset 392, so 393 is the smallest size that
	// holds the whole group. A record of 392 bytes gets none of it.
	if (size >= 393) {
		rec.binding_generation = field<uint64_t>(info, 368);
		int32_t role = field<int32_t>(info, 376);
		rec.binding_role = role >= 0 && role <= 2 ? role : -1;
		rec.route_policy_id = field<uint64_t>(info, 384);
		rec.srv_data_valid = flag(info, 392);
	}
	rec.account_mapping_generation = mapping_generation;
	// The eight bytes from offset 400 end at 407, so the record needs at least 408.
	if (size > 407)
		rec.recovery_failure_count = field<uint64_t>(info, 400);
	return true;
}

std::vector<struct sa> parse_nameservers(
	const std::string &text, const std::function<void(const std::string &, int)> &warn)
{
	std::vector<struct sa> out;
	size_t pos = 0;
	// For "a, b" the first token runs from 0 to 1, the search goes on at 1, skips the comma and
	// blank, and takes 3 to 4. Rejected tokens do not count towards the four.
	while (out.size() < 4 && pos < text.size()) {
		size_t start = text.find_first_not_of(" ,;\t\r\n", pos);
		if (start == std::string::npos)
			break;
		size_t end = text.find_first_of(" ,;\t\r\n", start);
		if (end == std::string::npos)
			end = text.size();
		std::string tok = text.substr(start, end - start);
		pos = end;
		struct sa sa;
		// A token is rejected only when both attempts fail: first the decoder that can read a
		// port, then the token as a bare address with port 53.
		int err = sa_decode(&sa, tok.data(), tok.size());
		if (err)
			err = sa_set_str(&sa, tok.c_str(), 53);
		if (!err && sa_af(&sa) != AF_INET && sa_af(&sa) != AF_INET6)
			err = RV_EAFNOSUPPORT;
		if (err) {
			warn(tok, err);
			continue;
		}
		if (sa_port(&sa) == 0)
			sa_set_port(&sa, 53);
		out.push_back(sa);
	}
	return out;
}

// The id lookup only checks that the agent is still mapped. The record carries the acc_id the
// caller passed.
void publish_route_state(struct ua *ua, int32_t acc_id, const char *reason)
{
	auto fn = shim().cb.on_registration_route_state;
	if (acc_id < 0 || !ua || !fn)
		return;
	uint64_t gen = account_generation_of(ua);
	if (account_id_of(ua) < 0)
		return;
	// Aligned to 8 because the stack fills the buffer as a struct with 64-bit members. The size
	// word goes in before the call.
	alignas(8) uint8_t info[REG_ROUTE_INFO_SIZE] = {};
	uint32_t size = REG_ROUTE_INFO_SIZE;
	memcpy(info, &size, sizeof size);
	// A user agent without registrations has an empty route: reported
	// with nothing set, so a refused refresh is still heard of.
	int err = ua_registration_route_get_info(ua, info);
	// build_route_state rejects a record by its size word, so the word is written again rather
	// than relying on what the failed call left there.
	if (err == RV_ENOENT)
		memcpy(info, &size, sizeof size);
	else if (err)
		return;
	// The target text points into the local buffer, so the callback must copy what it wants to
	// keep.
	engine_registration_route_state rec;
	if (build_route_state(info, acc_id, gen, reason, rec))
		fn(&rec);
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_refresh_account_route(int32_t acc_id)
{
	RouteArgs a{acc_id, false};
	return run_on_sip_thread(refresh_cmd, &a);
}

extern "C" int engine_refresh_account_route_for_call(int32_t acc_id)
{
	RouteArgs a{acc_id, true};
	return run_on_sip_thread(refresh_cmd, &a);
}

extern "C" int engine_query_account_route_state(int32_t acc_id)
{
	return run_on_sip_thread(query_cmd, &acc_id);
}

// The text is not copied here. The pointer must stay valid until this returns, which is after the
// command has run.
extern "C" int engine_set_custom_nameservers(const char *servers, int32_t use_custom)
{
	NameServerArgs a{servers, use_custom};
	return run_on_sip_thread(nameservers_cmd, &a);
}

extern "C" int engine_reload_nameservers(void)
{
	return run_on_sip_thread(reload_cmd, nullptr);
}
