// Shared pieces of the HTTP and WebSocket tests: an event-loop fixture,
// free loopback ports, external programs started and stopped by the test,
// and commands run on a helper thread while the loop runs.
#pragma once

#include "free_port.h"
#include "peer_port.h"

#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace httptest {

inline struct sa loopback(uint16_t port = 0)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, "127.0.0.1", port));
	return sa;
}

inline uint16_t free_port()
{
	return testport::free_port();
}

// A python3 interpreter that can import the module (the one on PATH, else
// the system's); empty when there is none.
inline std::string python_with(const char *module)
{
	for (const char *py : {"python3", "/usr/bin/python3"}) {
		const std::string cmd = std::string(py) + " -c 'import " + module + "' >/dev/null 2>&1";
		if (std::system(cmd.c_str()) == 0)
			return py;
	}
	return {};
}

// The repository root, from this file's path.
inline std::string source_root()
{
	const std::string root = ROVUZO_SOURCE_DIR "/";
	return root;
}

// The bytes of a buffer from its position.
inline std::string text_of(const struct mbuf *mb)
{
	return mb ? std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb)) : std::string();
}

// A shell command run on a helper thread (the loop keeps running); its
// standard output is collected.
class Command {
public:
	explicit Command(std::string cmd)
	    : thread_([this, cmd = std::move(cmd)] {
		      FILE *f = popen(cmd.c_str(), "r");
		      if (f) {
			      char buf[4096];
			      size_t n;
			      while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
				      out_.append(buf, n);
			      status_ = pclose(f);
		      }
		      done_ = true;
	      })
	{
	}
	~Command()
	{
		if (thread_.joinable())
			thread_.join();
	}
	bool done() const { return done_; }
	// Valid once done().
	const std::string &out() const { return out_; }
	int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
	std::string out_;
	int status_ = -1;
	std::atomic<bool> done_{false};
	std::thread thread_;
};

// Event loop for one test: base_init()/base_close() and runs bounded by a
// guard time.
class Loop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		base_close();
	}

	// Runs the loop until pred() holds (checked every 5 ms) or limit_ms
	// passes; returns pred().
	bool run_until(std::function<bool()> pred, uint64_t limit_ms = 10000)
	{
		if (pred())
			return true;
		pred_ = std::move(pred);
		expired_ = false;
		tmr_start(&guard_, limit_ms, on_guard, this);
		tmr_start(&poll_, 5, on_poll, this);
		EXPECT_EQ(0, base_main(nullptr));
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		const bool ok = pred_();
		pred_ = nullptr;
		return ok;
	}

	// Runs the loop for ms milliseconds.
	void run_for(uint64_t ms)
	{
		run_until([] { return false; }, ms);
	}

private:
	static void on_guard(void *arg)
	{
		static_cast<Loop *>(arg)->expired_ = true;
		base_cancel();
	}
	static void on_poll(void *arg)
	{
		auto *self = static_cast<Loop *>(arg);
		if (self->pred_ && self->pred_()) {
			base_cancel();
			return;
		}
		tmr_start(&self->poll_, 5, on_poll, self);
	}

	std::function<bool()> pred_;
	struct tmr guard_ = {};
	struct tmr poll_ = {};
	bool expired_ = false;
};

} // namespace httptest
