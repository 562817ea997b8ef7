// Event loop fixture for the media tests: each test with its own loop,
// run until a condition holds or a limit passes.
#pragma once

#include <base/main.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

class MediaLoop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&poll_);
		base_close();
	}

	bool run_until(std::function<bool()> done, uint64_t limit_ms = 5000)
	{
		done_ = std::move(done);
		deadline_ = tmr_jiffies() + limit_ms;
		tmr_start(&poll_, 1, on_poll, this);
		EXPECT_EQ(0, base_main(nullptr));
		tmr_cancel(&poll_);
		return done_();
	}

	void settle(uint64_t ms)
	{
		run_until([] { return false; }, ms);
	}

private:
	static void on_poll(void *arg)
	{
		auto *self = static_cast<MediaLoop *>(arg);
		if (self->done_() || tmr_jiffies() >= self->deadline_) {
			base_cancel();
			return;
		}
		tmr_start(&self->poll_, 2, on_poll, self);
	}

	struct tmr poll_ = {};
	std::function<bool()> done_;
	uint64_t deadline_ = 0;
};
