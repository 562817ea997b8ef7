// Helpers shared by the tests of the native layer.
#pragma once

#include <base/dbg.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

// Collects the debug output of a scope, plain (no colours) at the info level;
// the default output settings come back when it goes.
class DbgCapture {
public:
	DbgCapture()
	{
		f_ = open_memstream(&buf_, &len_);
		dbg_set_stream(f_);
		dbg_init(DBG_INFO, 0);
	}
	~DbgCapture()
	{
		dbg_init(DBG_INFO, DBG_ANSI);
		dbg_set_stream(nullptr);
		std::fclose(f_);
		std::free(buf_);
	}
	DbgCapture(const DbgCapture &) = delete;
	DbgCapture &operator=(const DbgCapture &) = delete;

	std::string text()
	{
		std::fflush(f_);
		return std::string(buf_, len_);
	}

private:
	FILE *f_ = nullptr;
	char *buf_ = nullptr;
	size_t len_ = 0;
};

// Owns a reference-counted object for the scope of a test.
template <typename T>
struct Ref {
	T *p = nullptr;
	Ref() = default;
	Ref(const Ref &) = delete;
	Ref &operator=(const Ref &) = delete;
	~Ref() { mem_deref(p); }
	T **out() { return &p; }
	operator T *() const { return p; }
	void reset() { p = static_cast<T *>(mem_deref(p)); }
};

inline struct sa loopback(uint16_t port = 0)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, "127.0.0.1", port));
	return sa;
}

// Each test with its own event loop, run until a condition holds.
class PollLoop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&poll_);
		base_close();
	}

	// Runs the loop until done() holds or limit_ms pass; true when it held.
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

	static void on_poll(void *arg)
	{
		auto *self = static_cast<PollLoop *>(arg);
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
