// SIGTERM and SIGINT reach the event loop as a call of the handler, once per
// signal, and the handlers go with the object.
#include "ui_support.h"

#include <rovuzo/ui/shell/termination_signals.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

TEST(TerminationSignalsTest, EachSignalRunsTheHandlerOnTheEventLoopOnce)
{
	for (int signo : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(signo);
		std::vector<int> got;
		TerminationSignals handlers([&](int s) { got.push_back(s); });
		ASSERT_TRUE(handlers.installed());
		ASSERT_EQ(::raise(signo), 0);
		// Nothing runs inside the signal handler itself.
		EXPECT_TRUE(got.empty());
		ASSERT_TRUE(spinUntil([&] { return !got.empty(); }));
		spinUntil([] { return false; }, std::chrono::milliseconds(100));
		EXPECT_EQ(got, std::vector<int>{signo});
	}
}

TEST(TerminationSignalsTest, OnlyOneInstanceHoldsTheSignalsAndGivesThemBack)
{
	struct sigaction before = {};
	ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
	int firstCalls = 0, secondCalls = 0;
	{
		TerminationSignals first([&](int) { ++firstCalls; });
		TerminationSignals second([&](int) { ++secondCalls; });
		EXPECT_TRUE(first.installed());
		EXPECT_FALSE(second.installed());
		ASSERT_EQ(::raise(SIGTERM), 0);
		ASSERT_TRUE(spinUntil([&] { return firstCalls == 1; }));
		EXPECT_EQ(secondCalls, 0);
	}
	struct sigaction after = {};
	ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
	EXPECT_EQ(after.sa_handler, before.sa_handler);

	// With the first gone, a new instance holds them again.
	TerminationSignals again([](int) {});
	EXPECT_TRUE(again.installed());
}

} // namespace
} // namespace rovuzo::ui
