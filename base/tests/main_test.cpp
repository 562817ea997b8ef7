// Event loop, descriptor watching and thread event contexts.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// A connected pair of stream sockets, closed at the end.
struct SockPair {
	// A value of -1 marks an end that is not open, and the destructor skips it. A test that closes
	// an end by itself must store -1 there, or the same number would be closed twice.
	int fd[2] = {-1, -1};
	SockPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
	~SockPair()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
};

// Each test owns the main context of its thread.
class Loop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		// The guard is taken off while the context it was started on still exists.
		tmr_cancel(&guard_);
		base_close();
	}

	// Runs the loop; a guard timer stops it after limit_ms.
	int run(uint64_t limit_ms = 3000)
	{
		// A test may call run() more than once, so the result of an earlier run must not carry
		// over.
		expired_ = false;
		// Without the guard a missing event would hang the test. A loop stopped by the guard also
		// returns 0, so the return value alone proves little and callers check expired_ as well.
		tmr_start(&guard_, limit_ms, on_guard, this);
		int err = base_main(nullptr);
		// A loop that ended early leaves the guard pending, and it could otherwise cut short a
		// later run.
		tmr_cancel(&guard_);
		return err;
	}

	static void on_guard(void *arg)
	{
		static_cast<Loop *>(arg)->expired_ = true;
		base_cancel();
	}

	struct tmr guard_ = {};
	bool expired_ = false;
};

// Used where a handler must be given but the loop never runs while it is registered.
void noop_fd(int, void *) {}

void cancel_now(void *)
{
	base_cancel();
}

TEST_F(Loop, ListenRefusesBadArguments)
{
	SockPair sp;
	struct fd_handle *fh = nullptr;

	// Each row spoils one argument and keeps the rest valid, so the expected code belongs to that
	// argument. All rows share fh: a refused call must leave it null and the count at 0, or the
	// next row would start from a different state.
	struct Case {
		const char *name;
		struct fd_handle **fhp;
		int fd;
		int flags;
		fd_h *h;
		int err;
	} cases[] = {
		{"flags 0", &fh, sp.fd[0], 0, noop_fd, RV_EINVAL},
		{"no handle pointer", nullptr, sp.fd[0], FD_READ, noop_fd, RV_EINVAL},
		{"no handler", &fh, sp.fd[0], FD_READ, nullptr, RV_EINVAL},
		{"descriptor -1", &fh, -1, FD_READ, noop_fd, RV_EBADF},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.err, fd_listen(c.fhp, c.fd, c.flags, c.h, nullptr)) << c.name;
		EXPECT_EQ(nullptr, fh) << c.name;
		EXPECT_EQ(0, fd_count()) << c.name;
	}
}

TEST_F(Loop, ListenWithHandleOfAnotherDescriptorIsConflict)
{
	SockPair sp;
	struct fd_handle *fh = nullptr;
	ASSERT_EQ(0, fd_listen(&fh, sp.fd[0], FD_READ, noop_fd, nullptr));
	struct fd_handle *before = fh;
	// The handle already stands for sp.fd[0]. Passing it with sp.fd[1] is refused instead of
	// moving it over, and the first registration stays as it was.
	EXPECT_EQ(RV_EBADF, fd_listen(&fh, sp.fd[1], FD_READ, noop_fd, nullptr));
	EXPECT_EQ(before, fh);
	EXPECT_EQ(1, fd_count());
	// fd_close() returns null, which lets callers close and clear their pointer in one step with
	// fh = fd_close(fh).
	EXPECT_EQ(nullptr, fd_close(fh));
	EXPECT_EQ(0, fd_count());
}

TEST_F(Loop, ReadableDescriptorCallsHandler)
{
	SockPair sp;
	struct State {
		int fd;
		int flags = 0;
		char got = 0;
	} st{sp.fd[0]};

	struct fd_handle *fh = nullptr;
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_READ,
			     [](int flags, void *arg) {
				     auto *s = static_cast<State *>(arg);
				     s->flags = flags;
				     ASSERT_EQ(1, read(s->fd, &s->got, 1));
				     base_cancel();
			     },
			     &st));
	// The byte waits in the socket buffer until the loop starts, so no second thread is needed to
	// make the descriptor readable.
	ASSERT_EQ(1, write(sp.fd[1], "x", 1));

	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);
	EXPECT_EQ(FD_READ, st.flags);
	EXPECT_EQ('x', st.got);
	fh = fd_close(fh);
}

TEST_F(Loop, ListenAgainChangesFlagsOfTheSameHandle)
{
	SockPair sp;
	struct State {
		std::vector<int> flags;
	} st;
	// The handler has nothing to read, since this test sends no data. It records one entry per
	// call, so the length of the vector tells how often it ran.
	auto h = [](int flags, void *arg) {
		static_cast<State *>(arg)->flags.push_back(flags);
		base_cancel();
	};

	struct fd_handle *fh = nullptr;
	ASSERT_EQ(0, fd_listen(&fh, sp.fd[0], FD_READ, h, &st));
	struct fd_handle *first = fh;

	// add write interest: the socket is writable at once
	ASSERT_EQ(0, fd_listen(&fh, sp.fd[0], FD_READ | FD_WRITE, h, &st));
	// Same pointer and a count still at 1: a call with a live handle and its own descriptor
	// changes the registration in place and does not add another.
	EXPECT_EQ(first, fh);
	EXPECT_EQ(1, fd_count());
	EXPECT_EQ(0, run());
	ASSERT_EQ(1u, st.flags.size());
	// Read interest is still set, but only the condition that holds is reported.
	EXPECT_EQ(FD_WRITE, st.flags[0]);

	// remove it again: nothing is ready until data arrives
	ASSERT_EQ(0, fd_listen(&fh, sp.fd[0], FD_READ, h, &st));
	EXPECT_EQ(first, fh);
	// Here the guard is meant to expire. Fifty milliseconds without a call show that write
	// interest is gone, because an idle socket would otherwise report it at once.
	EXPECT_EQ(0, run(50));
	EXPECT_TRUE(expired_);
	EXPECT_EQ(1u, st.flags.size());

	fh = fd_close(fh);
}

TEST_F(Loop, PeerCloseAndHalfCloseReportException)
{
	struct Case {
		const char *name;
		int how; // shutdown() of the peer, or -1 to close it
	} cases[] = {
		{"half-close", SHUT_WR},
		{"close", -1},
	};
	for (const Case &c : cases) {
		SockPair sp;
		int flags = 0;
		struct fd_handle *fh = nullptr;
		ASSERT_EQ(0, fd_listen(
				     &fh, sp.fd[0], FD_READ,
				     [](int f, void *arg) {
					     *static_cast<int *>(arg) = f;
					     base_cancel();
				     },
				     &flags));
		if (c.how < 0) {
			close(sp.fd[1]);
			// Keeps the destructor from closing this number again, when it might already belong to
			// another descriptor.
			sp.fd[1] = -1;
		} else {
			shutdown(sp.fd[1], c.how);
		}
		EXPECT_EQ(0, run()) << c.name;
		// The end of the stream counts as readable, since read() would return 0 without blocking,
		// and the exception bit comes with it. A handler must therefore test the bits and not
		// compare the whole value with FD_READ.
		EXPECT_EQ(FD_READ | FD_EXCEPT, flags) << c.name;
		fh = fd_close(fh);
	}
}

TEST_F(Loop, HandlerClosingAnotherReadyHandleSkipsItsEvent)
{
	SockPair a, b;
	struct State {
		struct fd_handle *fh[2] = {};
		int calls[2] = {};
	} st;
	// The two handlers mirror each other because the order in which ready descriptors are served
	// is not fixed. Each closes the other handle first and then its own, so closing a handle from
	// inside its own handler is exercised too.
	auto h0 = [](int, void *arg) {
		auto *s = static_cast<State *>(arg);
		++s->calls[0];
		s->fh[1] = fd_close(s->fh[1]);
		s->fh[0] = fd_close(s->fh[0]);
	};
	auto h1 = [](int, void *arg) {
		auto *s = static_cast<State *>(arg);
		++s->calls[1];
		s->fh[0] = fd_close(s->fh[0]);
		s->fh[1] = fd_close(s->fh[1]);
	};
	ASSERT_EQ(0, fd_listen(&st.fh[0], a.fd[0], FD_READ, h0, &st));
	ASSERT_EQ(0, fd_listen(&st.fh[1], b.fd[0], FD_READ, h1, &st));
	ASSERT_EQ(1, write(a.fd[1], "x", 1));
	ASSERT_EQ(1, write(b.fd[1], "x", 1));

	// Neither handler cancels the loop, so the guard ends it after 100 ms. That leaves time for a
	// wrongly delivered second event to show up in the counts.
	EXPECT_EQ(0, run(100));
	// Both were ready in one batch: whichever ran first closed the other.
	EXPECT_EQ(1, st.calls[0] + st.calls[1]);
	EXPECT_EQ(0, fd_count());
}

TEST_F(Loop, MaximumDescriptorsGivesEmfile)
{
	ASSERT_EQ(0, fd_setsize(4));
	// The vector is built at its final length, so no SockPair is copied. A copy would close the
	// same descriptors a second time.
	std::vector<SockPair> pairs(5);
	std::vector<struct fd_handle *> fhs(5, nullptr);
	for (int i = 0; i < 4; ++i)
		ASSERT_EQ(0, fd_listen(&fhs[i], pairs[i].fd[0], FD_READ, noop_fd, nullptr));

	DbgCapture cap;
	EXPECT_EQ(RV_EMFILE, fd_listen(&fhs[4], pairs[4].fd[0], FD_READ, noop_fd, nullptr));
	EXPECT_EQ(nullptr, fhs[4]);
	EXPECT_EQ(4, fd_count());
	// The count in the message includes the refused descriptor: four are watched, the fifth would
	// make 5, and 5 > 4.
	EXPECT_NE(std::string::npos, cap.text().find("main: fd_listen maxfds reached 5 > 4\n"));

	// The last entry is still null, so this loop also passes a null handle to fd_close().
	for (auto &fh : fhs)
		fh = fd_close(fh);
	EXPECT_EQ(0, fd_count());
}

TEST_F(Loop, DefaultMaximumIs1024)
{
	struct rlimit old;
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
	struct rlimit want = old;
	// The test needs 1025 duplicates, the socket pair and whatever the process has open already,
	// and 1100 leaves room for these. The soft limit can go no higher than the hard one: with a
	// hard limit of 1050, want becomes 1050 and the test is skipped.
	if (want.rlim_cur < 1100) {
		want.rlim_cur = want.rlim_max < 1100 ? want.rlim_max : 1100;
		setrlimit(RLIMIT_NOFILE, &want);
		// Read back because setrlimit() may have failed; the decision to skip must rest on the
		// limit really in force.
		getrlimit(RLIMIT_NOFILE, &want);
	}
	if (want.rlim_cur < 1100)
		GTEST_SKIP() << "environment missing: an open-file limit high enough";

	// 1025 duplicates of one socket
	SockPair sp;
	std::vector<int> fds;
	std::vector<struct fd_handle *> fhs(1025, nullptr);
	int err = 0;
	for (int i = 0; i < 1025; ++i) {
		// Each duplicate has a number of its own and so takes a handle of its own, while the whole
		// test needs just one socket pair.
		int fd = dup(sp.fd[0]);
		ASSERT_GE(fd, 0);
		fds.push_back(fd);
		err = fd_listen(&fhs[i], fd, FD_EXCEPT, noop_fd, nullptr);
		// Indexes 0 to 1023 must succeed. The call for index 1024 is the 1025th and leaves its
		// error in err for the check after the loop.
		if (i < 1024) {
			ASSERT_EQ(0, err) << i;
		}
	}
	EXPECT_EQ(RV_EMFILE, err);
	EXPECT_EQ(1024, fd_count());

	for (auto &fh : fhs)
		fh = fd_close(fh);
	for (int fd : fds)
		close(fd);
	// The limit holds for the whole process, so it is put back for the tests that follow.
	setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(Loop, TeardownThenListenSetsUpAgain)
{
	SockPair sp;
	struct fd_handle *fh = nullptr;
	ASSERT_EQ(0, fd_listen(&fh, sp.fd[0], FD_READ, noop_fd, nullptr));
	fh = fd_close(fh);

	// A size of 0 takes down the polling state as a whole. The two poll_method_set() calls below
	// show it: the first can succeed only if no method is set, and the second fails because the
	// first has just set one.
	ASSERT_EQ(0, fd_setsize(0));
	EXPECT_EQ(0, fd_count());
	// the method is unset again
	EXPECT_EQ(0, poll_method_set(METHOD_EPOLL));
	EXPECT_EQ(RV_EINVAL, poll_method_set(METHOD_EPOLL));

	int flags = 0;
	// Registering now has to build everything up again, and the event that follows proves that the
	// new state works and not just that the call returned 0.
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_READ,
			     [](int f, void *arg) {
				     *static_cast<int *>(arg) = f;
				     base_cancel();
			     },
			     &flags));
	ASSERT_EQ(1, write(sp.fd[1], "x", 1));
	EXPECT_EQ(0, run());
	EXPECT_EQ(FD_READ, flags);
	fh = fd_close(fh);
}

TEST_F(Loop, SelectMethodDeliversEvents)
{
	// Must come before the first fd_listen(), since a method that is already set cannot be
	// exchanged for another.
	ASSERT_EQ(0, poll_method_set(METHOD_SELECT));

	SockPair sp;
	struct State {
		int fd;
		std::vector<int> flags;
	} st{sp.fd[0], {}};
	struct fd_handle *fh = nullptr;
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_READ,
			     [](int f, void *arg) {
				     auto *s = static_cast<State *>(arg);
				     s->flags.push_back(f);
				     char c;
				     // select() reports a descriptor for as long as data is unread, so the byte is
				     // taken out before the loop ends.
				     EXPECT_EQ(1, read(s->fd, &c, 1));
				     base_cancel();
			     },
			     &st));
	ASSERT_EQ(1, write(sp.fd[1], "x", 1));
	EXPECT_EQ(0, run());
	ASSERT_EQ(1u, st.flags.size());
	EXPECT_EQ(FD_READ, st.flags[0]);

	// a handle closed and its slot reused
	fh = fd_close(fh);
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_WRITE,
			     [](int f, void *arg) {
				     static_cast<State *>(arg)->flags.push_back(f);
				     base_cancel();
			     },
			     &st));
	// The socket is idle but writable, so the second handler runs at once. A second entry with
	// FD_WRITE alone shows that nothing of the closed read registration is left.
	EXPECT_EQ(0, run());
	ASSERT_EQ(2u, st.flags.size());
	EXPECT_EQ(FD_WRITE, st.flags[1]);
	fh = fd_close(fh);
}

TEST_F(Loop, PollMethodChoice)
{
	{
		// The inner block ends this capture before another one is opened further down.
		DbgCapture cap;
		EXPECT_EQ(RV_EINVAL, poll_method_set(METHOD_KQUEUE));
		EXPECT_EQ(RV_EINVAL, poll_method_set(static_cast<enum poll_method>(7)));
		EXPECT_NE(std::string::npos, cap.text().find("main: poll method not supported: 'kqueue'\n"));
		// The backslashes keep two question marks and the quote from being read as a trigraph,
		// which would turn them into a caret.
		EXPECT_NE(std::string::npos, cap.text().find("main: poll method not supported: '?\?\?'\n"));
	}

	// select cannot watch more than FD_SETSIZE descriptors
	ASSERT_EQ(0, fd_setsize(2000));
	// The refused choice leaves the method unset. Dropping the size of 2000 with fd_setsize(0) is
	// then enough for the same choice to succeed.
	EXPECT_EQ(RV_EMFILE, poll_method_set(METHOD_SELECT));
	ASSERT_EQ(0, fd_setsize(0));

	ASSERT_EQ(0, poll_method_set(METHOD_SELECT));
	DbgCapture cap;
	EXPECT_EQ(RV_EINVAL, poll_method_set(METHOD_EPOLL));
	EXPECT_NE(std::string::npos, cap.text().find("main: poll_method_set: already set\n"));
	// The answer is the preferred method of the platform and not the current one, which is select
	// at this point.
	EXPECT_EQ(METHOD_EPOLL, poll_method_best());
}

TEST(PollMethod, Names)
{
	// Values just outside the range 1 to 3, on both sides, must give the placeholder name, so a
	// caller can print any number without checking it first.
	struct {
		int method;
		const char *name;
	} cases[] = {{0, "???"}, {1, "select"}, {2, "epoll"}, {3, "kqueue"}, {4, "???"}, {-1, "???"}};
	for (const auto &c : cases) {
		EXPECT_STREQ(c.name, poll_method_name(static_cast<enum poll_method>(c.method))) << c.method;
	}
}

TEST_F(Loop, SetsizeFromOpenFileLimit)
{
	ASSERT_EQ(0, fd_setsize(-1));
	// the event array follows the new maximum: the loop still runs
	SockPair sp;
	struct fd_handle *fh = nullptr;
	// An idle socket is writable at once, so the loop ends without any traffic.
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_WRITE, [](int, void *) { base_cancel(); }, nullptr));
	// The second resize happens with a descriptor registered. The registration must survive it,
	// which the run below confirms.
	ASSERT_EQ(0, fd_setsize(-1));
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);
	fh = fd_close(fh);
}

TEST_F(Loop, MainWhileRunningIsEalready)
{
	// Stays at -1 if the timer never fires, which tells a missing callback from a wrong return
	// value.
	int inner = -1;
	struct tmr t = {};
	// A timer with delay 0 is a way to run code inside the loop. The nested base_main() must
	// return at once instead of blocking, and must leave the outer loop running, so that
	// base_cancel() can still end that one.
	tmr_start(
		&t, 0,
		[](void *arg) {
			*static_cast<int *>(arg) = base_main(nullptr);
			base_cancel();
		},
		&inner);
	EXPECT_EQ(0, run());
	EXPECT_EQ(RV_EALREADY, inner);
	EXPECT_FALSE(expired_);
}

TEST_F(Loop, CancelFromTimerEndsTheLoop)
{
	struct tmr t = {};
	// The timer struct is reused below. That is fine once it has fired, as it is no longer pending
	// then.
	tmr_start(&t, 5, cancel_now, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);

	// the loop can run again afterwards
	tmr_start(&t, 1, cancel_now, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);
}

TEST_F(Loop, CancelFromAnotherThreadIsSeenOnWakeUp)
{
	std::atomic<bool> cancelled{false};
	SockPair sp;
	struct fd_handle *fh = nullptr;
	// The handler only drains the byte and does not cancel. If the loop ends before the guard
	// expires, the cancel from the other thread did it.
	ASSERT_EQ(0, fd_listen(
			     &fh, sp.fd[0], FD_READ,
			     [](int, void *arg) {
				     auto *fd = static_cast<int *>(arg);
				     char c;
				     EXPECT_EQ(1, read(*fd, &c, 1));
			     },
			     &sp.fd[0]));

	// started once the loop runs
	struct Start {
		// Kept outside the callback so that the test can join the thread after the loop has
		// returned.
		std::thread other;
		std::atomic<bool> *cancelled;
		int wfd;
	} start{{}, &cancelled, sp.fd[1]};
	struct tmr t = {};
	tmr_start(
		&t, 0,
		[](void *arg) {
			auto *st = static_cast<Start *>(arg);
			// The thread sets the cancel first and writes the byte second. In the other order the
			// loop could wake up, read the byte and go back to waiting before the cancel was set,
			// and then only the guard would end it.
			st->other = std::thread([st] {
				base_cancel(); // no context of its own: the main one
				*st->cancelled = true;
				EXPECT_EQ(1, write(st->wfd, "x", 1));
			});
		},
		&start);
	EXPECT_EQ(0, run());
	// The loop may return while the thread is still inside its write. Joining first keeps start
	// and the socket alive until the thread is done.
	start.other.join();
	EXPECT_TRUE(cancelled);
	EXPECT_FALSE(expired_);
	fh = fd_close(fh);
}

// A signal handler gets no argument pointer, so the number has to be passed through a global.
int caught_signal = 0;

TEST_F(Loop, SignalReachesHandlerOnLoop)
{
	caught_signal = 0;
	struct tmr t = {};
	tmr_start(
		&t, 1, [](void *) { raise(SIGALRM); }, nullptr);
	// The guard is started by hand because run() passes no signal handler to base_main().
	tmr_start(&guard_, 3000, on_guard, this);
	EXPECT_EQ(0, base_main([](int sig) {
		caught_signal = sig;
		base_cancel();
	}));
	tmr_cancel(&guard_);
	EXPECT_EQ(SIGALRM, caught_signal);
	// Signal dispositions belong to the whole process. The defaults are restored so that later
	// tests do not inherit the handling set up for this loop.
	signal(SIGALRM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
}

TEST_F(Loop, ThreadInitTwiceKeepsTheContext)
{
	struct tmrl *tl = base_tmrl_get();
	ASSERT_NE(nullptr, tl);
	// A repeated call is not an error. It returns 0 and keeps the existing context, as the
	// unchanged timer list pointer shows.
	EXPECT_EQ(0, base_thread_init());
	EXPECT_EQ(tl, base_tmrl_get());
}

TEST_F(Loop, ThreadWithOwnContextRunsItsOwnLoop)
{
	struct tmrl *main_tl = base_tmrl_get();
	std::atomic<bool> fired{false};
	std::thread th([&] {
		ASSERT_EQ(0, base_thread_init());
		// A different timer list means that timers started on this thread belong to its own loop.
		// The main loop is never run in this test, so the timer below can fire only here.
		EXPECT_NE(main_tl, base_tmrl_get());
		struct tmr t = {};
		tmr_start(
			&t, 1,
			[](void *arg) {
				*static_cast<std::atomic<bool> *>(arg) = true;
				// Called on a thread with its own context, this stops that thread's loop and not
				// the main one.
				base_cancel();
			},
			&fired);
		EXPECT_EQ(0, base_main(nullptr));
		// Closing drops only the thread's own context. Lookups on this thread then fall back to
		// the main one, which the fixture still holds.
		base_thread_close();
		// back on the main context
		EXPECT_EQ(main_tl, base_tmrl_get());
	});
	th.join();
	EXPECT_TRUE(fired);
}

TEST_F(Loop, ContextOfAnEndingThreadIsReleased)
{
	struct tmrl *main_tl = base_tmrl_get();
	std::thread th([] {
		ASSERT_EQ(0, base_thread_init());
		// The pool is created so that the context has something more to release than itself when
		// the thread ends.
		ASSERT_EQ(0, base_thread_async_init(2));
		// ends without base_thread_close(): the key's destructor releases
		// the context and its pool (the sanitizer build shows any leak)
	});
	th.join();
	EXPECT_EQ(main_tl, base_tmrl_get());
}

TEST(NoContext, OperationsReportLoopNotReady)
{
	// runs on a fresh thread; no test leaves a main context behind
	std::thread th([] {
		DbgCapture cap;
		struct fd_handle *fh = nullptr;
		// These arguments would pass the argument checks, so the error comes from the lack of a
		// context. Most calls answer RV_EINVAL, while the two that post work answer RV_EAGAIN.
		EXPECT_EQ(RV_EINVAL, fd_listen(&fh, 0, FD_READ, noop_fd, nullptr));
		EXPECT_EQ(RV_EINVAL, base_main(nullptr));
		EXPECT_EQ(RV_EINVAL, fd_setsize(10));
		EXPECT_EQ(RV_EINVAL, poll_method_set(METHOD_EPOLL));
		EXPECT_EQ(RV_EAGAIN, base_thread_async(nullptr, nullptr, nullptr));
		EXPECT_EQ(RV_EAGAIN, base_thread_async_main(nullptr, nullptr, nullptr));
		EXPECT_EQ(RV_EINVAL, base_thread_async_init(4));
		EXPECT_EQ(nullptr, base_tmrl_get());
		base_cancel();
		// base_cancel() returns nothing, so its message in the log is the only sign that it
		// noticed the lack of a context.
		const std::string out = cap.text();
		for (const char *msg : {"main: fd_listen: loop not ready\n", "main: base_main: loop not ready\n",
			     "main: fd_setsize: loop not ready\n", "main: poll_method_set: loop not ready\n",
			     "main: base_thread_async: loop not ready\n",
			     "main: base_thread_async_workers: loop not ready\n",
			     "main: base_tmrl_get: loop not ready\n", "main: base_cancel: loop not ready\n"})
			EXPECT_NE(std::string::npos, out.find(msg)) << msg;
	});
	th.join();
}

TEST_F(Loop, AsyncInitTwiceIsEalready)
{
	ASSERT_EQ(0, base_thread_async_init(2));
	// The different worker count makes no difference: an existing pool is not resized. It has to
	// be closed before another can be created.
	EXPECT_EQ(RV_EALREADY, base_thread_async_init(4));
	base_thread_async_close();
	EXPECT_EQ(0, base_thread_async_init(1));
	base_thread_async_close();
}

// A command issued on another thread runs on the loop thread; its issuer
// waits for the result, as the engine's command dispatch does.
TEST_F(Loop, CallFromAnotherThreadRunsOnTheLoop)
{
	struct Call {
		// Initialised on the test thread, which is also the thread that runs the loop below.
		std::thread::id loop_thread = std::this_thread::get_id();
		std::thread::id ran_on;
		std::mutex m;
		std::condition_variable cv;
		bool done = false;
		int result = 0;
		int err = -1;
	} call;

	std::thread issuer([&] {
		// With a null work function only the completion handler runs, and it runs on the main
		// loop.
		int err = base_thread_async_main(
			nullptr,
			[](int err, void *arg) {
				auto *c = static_cast<Call *>(arg);
				std::lock_guard<std::mutex> g(c->m);
				c->ran_on = std::this_thread::get_id();
				c->err = err;
				c->result = 42;
				// Set under the mutex after the results are stored, so an issuer that sees done
				// also sees them. The predicate in the wait covers a handler that finishes before
				// the issuer starts to wait, as well as spurious wake-ups.
				c->done = true;
				c->cv.notify_all();
			},
			&call);
		ASSERT_EQ(0, err);
		std::unique_lock<std::mutex> lk(call.m);
		call.cv.wait(lk, [&] { return call.done; });
		EXPECT_EQ(42, call.result);
		base_cancel();
	});

	EXPECT_EQ(0, run());
	issuer.join();
	EXPECT_FALSE(expired_);
	EXPECT_EQ(call.loop_thread, call.ran_on);
	EXPECT_EQ(0, call.err);
}

// A thread with a loop of its own (a receive thread) that is the first to
// post to the main loop: the work still completes on the main loop.
TEST_F(Loop, PostFromThreadWithItsOwnLoopRunsOnTheMainLoop)
{
	std::atomic<bool> ran{false};
	std::thread::id ran_on;
	std::thread poster([&] {
		ASSERT_EQ(0, base_thread_init());
		// The thread's own context is not used here although it exists. If the work were queued
		// there it would never complete, because this thread never runs its loop.
		EXPECT_EQ(0, base_thread_async_main(
				     nullptr,
				     [](int, void *arg) {
					     *static_cast<std::thread::id *>(arg) = std::this_thread::get_id();
					     base_cancel();
				     },
				     &ran_on));
		ran = true;
		// The main loop may not have run the handler yet when this context goes away. The posted
		// work must not depend on it.
		base_thread_close();
	});
	EXPECT_EQ(0, run());
	poster.join();
	EXPECT_TRUE(ran);
	EXPECT_FALSE(expired_);
	EXPECT_EQ(std::this_thread::get_id(), ran_on);
}

TEST_F(Loop, AsyncFromThreadWithoutContextCompletesOnMainLoop)
{
	struct Res {
		std::thread::id completed_on;
		std::thread::id worked_on;
		int err = -1;
	} res;
	std::thread th([&] {
		// No pool was created beforehand and the thread has no context, so the call has to fall
		// back to the main context and get its workers there.
		EXPECT_EQ(0, base_thread_async(
				     [](void *arg) {
					     static_cast<Res *>(arg)->worked_on = std::this_thread::get_id();
					     // The return value of the work function arrives as err in the completion
					     // handler.
					     return 7;
				     },
				     [](int err, void *arg) {
					     auto *r = static_cast<Res *>(arg);
					     r->err = err;
					     r->completed_on = std::this_thread::get_id();
					     base_cancel();
				     },
				     &res));
	});
	// Joined before the loop starts, so the completion has to stay queued until the main loop
	// picks it up.
	th.join();
	EXPECT_EQ(0, run());
	EXPECT_EQ(7, res.err);
	EXPECT_EQ(std::this_thread::get_id(), res.completed_on);
	EXPECT_NE(std::this_thread::get_id(), res.worked_on);
}

TEST_F(Loop, MainIdJobsCanBeCancelled)
{
	// a worker held busy so the tagged job stays queued
	ASSERT_EQ(0, base_thread_async_init(1));
	std::atomic<bool> release{false};
	ASSERT_EQ(0, base_thread_async_main(
			     [](void *arg) {
				     while (!static_cast<std::atomic<bool> *>(arg)->load())
					     usleep(1000);
				     return 0;
			     },
			     nullptr, &release));

	int id_object = 0;
	// Static so that a handler without captures can reach it. It is reset by hand because its
	// value would survive a repeated run of the test.
	static bool completed;
	completed = false;
	ASSERT_EQ(0, base_thread_async_main_id(
			     &id_object, nullptr, [](int, void *) { completed = true; }, nullptr));
	// The cancel must come before the release. As long as the worker is blocked, the tagged job
	// cannot have started.
	base_thread_async_main_cancel(&id_object);
	release = true;

	// Posted last, and the check relies on the single worker taking jobs in order: by the time
	// this completion ends the loop, a tagged job that was still queued would have completed too.
	ASSERT_EQ(0, base_thread_async_main(
			     nullptr, [](int, void *) { base_cancel(); }, nullptr));
	EXPECT_EQ(0, run());
	EXPECT_FALSE(completed);
	base_thread_async_close();
}

} // namespace
