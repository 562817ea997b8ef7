// A transfer whose subscription ends without a final status: SIPp accepts
// our REFER and then terminates the subscription with a "100 Trying"
// sipfrag. The application must hear that the transfer failed, and the
// call must stay up.
#include "ua_testutil.h"

#include "../../base/tests/sip_testutil.h"
#include "../../base/tests/sipp_peer.h"

#include <uacore/call.h>
#include <uacore/module.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>

#include <string>

using siptest::run_until;
using uatest::Group;

namespace {

// The fixture keeps the agent under test in ua_, so TearDown() can clear its calls even when an
// ASSERT ends the test body early.
class TransferSipp : public Group {
protected:
	void TearDown() override
	{
		if (ua_) {
			// The loop relies on each ua_hangup() taking a call off the agent's list; a call that
			// stayed there would keep it spinning.
			while (!list_isempty(ua_calls(ua_)))
				ua_hangup(ua_, nullptr, 0, nullptr);
		}
		// Sessions still closing get up to 3 s before the agents stop. The result is dropped, so a
		// timeout here fails nothing.
		if (uag_sipsess_sock())
			(void)run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 3000);
		ua_stop_all(true);
		module_unload("g711");
		Group::TearDown();
	}

	static struct call *only_call(struct ua *ua)
	{
		// An empty list gives null, so this can be polled before the call exists.
		struct le *le = list_head(ua_calls(ua));
		return le ? static_cast<struct call *>(le->data) : nullptr;
	}

	std::string texts(enum ua_event ev) const
	{
		std::string s;
		for (const auto &e : events_of(ev))
			s += e.text + "\n";
		return s;
	}

	struct ua *ua_ = nullptr;
};

TEST_F(TransferSipp, SubscriptionEndingWithoutAFinalStatusFailsTheTransfer)
{
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";
	ASSERT_EQ(0, start("call_accept yes\n"));
	ASSERT_EQ(0, module_load(nullptr, "g711"));
	struct sa sip;
	ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &sip, SIP_TRANSP_UDP, nullptr));
	ASSERT_EQ(0, ua_alloc(&ua_, "<sip:bob@127.0.0.1>;regint=0"));

	sipp::Peer caller("refer_uac.xml", 0, sa_port(&sip));
	ASSERT_TRUE(caller.started());
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING) > 0 && only_call(ua_); }, 10000));
	struct call *call = only_call(ua_);
	ASSERT_EQ(0, call_answer(call, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_ESTABLISHED) > 0; }, 5000));

	ASSERT_EQ(0, call_transfer(call, "sip:carol@127.0.0.1"));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER_FAILED) > 0; }, 10000))
		<< texts(UA_EVENT_CALL_TRANSFER_FAILED);
	// The texts of every such event are joined, so the exact match also proves there was just one.
	EXPECT_EQ("500 Transfer ended without a final status\n", texts(UA_EVENT_CALL_TRANSFER_FAILED));
	EXPECT_EQ(0u, count(UA_EVENT_CALL_CLOSED));
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(call));

	// The call is ended only after the checks that it outlived the transfer. SIPp then exits with
	// 0 if its scenario went through.
	ua_hangup(ua_, call, 0, nullptr);
	EXPECT_EQ(0, caller.wait_exit());
}

} // namespace
