// Fuzzes an incoming INVITE from its decoding to the call's first answer:
// the group's checks (Via branch, agent, origin, call limit, Require,
// 100rel), the call's creation from the SDP offer (connection address,
// family, Answer-Mode), the offer's decoding and codec match, Replaces,
// and the 180 or early 183 that accepting sends. Every call made is hung up
// again; answers go to a discard port on loopback.
#include <base/dbg.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/msg.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/module.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char *const accounts[] = {
	"<sip:bob@127.0.0.1>;regint=0;call_transfer=yes",
	"<sip:rel@127.0.0.1>;regint=0;100rel=required",
	"<sip:early@127.0.0.1>;regint=0;answermode=early",
	"<sip:*@127.0.0.1>;regint=0;catchall=yes",
};

void start_group()
{
	static const char text[] = "net_interface 127.0.0.1\nnet_af ipv4\ndns_server 127.0.0.1:9\n"
				   "call_accept yes\ncall_max_calls 4\nsip_transports udp\n";
	if (conf_configure_buf(reinterpret_cast<const uint8_t *>(text), sizeof(text) - 1) ||
		uacore_init(conf_config()) || ua_init(nullptr, true, false, false))
		std::abort();
	(void)module_load(nullptr, "g711");
	for (const char *line : accounts) {
		if (ua_alloc(nullptr, line))
			std::abort();
	}
}

void stop_group()
{
	module_unload("g711");
	ua_stop_all(true);
	ua_close();
	uacore_close();
}

bool setup()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
	log_enable_stdout(false);
	log_level_set(LEVEL_ERROR);
	start_group();
	return true;
}

void hang_up_all()
{
	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		auto *ua = static_cast<struct ua *>(le->data);
		while (!list_isempty(ua_calls(ua)))
			ua_hangup(ua, nullptr, 0, nullptr);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = setup();
	static unsigned runs = 0;
	(void)ready;

	struct mbuf *mb = mbuf_alloc(size + 1);
	if (!mb)
		return 0;
	(void)mbuf_write_mem(mb, data, size);
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	const int err = sip_msg_decode(&msg, mb);
	mem_deref(mb);
	if (err)
		return 0;

	if (msg->req && !pl_strcmp(&msg->met, "INVITE") && !msg->to.tag.l) {
		msg->tp = SIP_TRANSP_UDP;
		(void)sa_set_str(&msg->src, "127.0.0.1", 9);
		(void)sa_set_str(&msg->dst, "127.0.0.1", 5060);
		sipsess_conn_handler(msg, nullptr);
		hang_up_all();
	}
	mem_deref(msg);

	// Answers keep transactions until their timers run; a fresh group
	// drops them.
	if (++runs % 256 == 0) {
		stop_group();
		start_group();
	}
	return 0;
}
