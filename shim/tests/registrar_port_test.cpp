// The Kamailio registrar of the engine tests starts on another port when
// another process took the one picked for it.
#include "engine_harness.h"

#include <gtest/gtest.h>

namespace {

TEST(RegistrarPort, ARegistrarWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	if (!engine_test::Registrar::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	testport::HeldPort held;
	ASSERT_TRUE(held.held());
	testport::ScopedChooser chooser(held.first_then_free());
	engine_test::TempDir dir;
	engine_test::Registrar registrar(dir);
	ASSERT_TRUE(registrar.ready()) << registrar.error() << "\n" << registrar.log();
	EXPECT_NE(registrar.port(), held.port());
	EXPECT_EQ(testport::sip_answer(registrar.port()), "SIP/2.0 200 OK") << registrar.log();
}

} // namespace
