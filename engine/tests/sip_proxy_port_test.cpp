// The Kamailio proxy of the end-to-end tests starts on another port when
// another process took the one picked for it, and names itself by the port
// it runs on.
#include "linphone_peer.h"
#include "sip_proxy_peer.h"

#include <gtest/gtest.h>

namespace {

TEST(SipProxyPort, AProxyWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	testport::HeldPort held;
	ASSERT_TRUE(held.held());
	testport::ScopedChooser chooser(held.first_then_free());
	engine_test::TempDir dir;
	e2e::SipProxy proxy(dir, 0, "s3cret");
	ASSERT_TRUE(proxy.ready()) << proxy.error() << "\n" << proxy.log();
	EXPECT_NE(proxy.port(), held.port());
	EXPECT_EQ(proxy.domain(), "127.0.0.1:" + std::to_string(proxy.port()));
	// Challenged: it asks for the password.
	EXPECT_EQ(testport::sip_answer(proxy.port()), "SIP/2.0 401 Unauthorized") << proxy.log();
}

} // namespace
