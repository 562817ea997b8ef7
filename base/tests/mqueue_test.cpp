// Message queues into an event loop.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/mqueue.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Lists this process's descriptors through /proc. The result includes the descriptor of the
// directory scan itself, which is closed again before the function returns. If the directory can't
// be opened, the set is empty.
std::set<int> open_fds()
{
	std::set<int> fds;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return fds;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] != '.')
			fds.insert(std::atoi(e->d_name));
	}
	closedir(d);
	return fds;
}

class Mqueue : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		// The queue and the timer go first, because both depend on the event loop that base_close
		// takes down. For a test that never made mq_, this is a release of null.
		mq_ = static_cast<struct mqueue *>(mem_deref(mq_));
		tmr_cancel(&guard_);
		base_close();
	}

	// Runs the event loop on the calling thread until a handler cancels it or the guard timer
	// does. A lost message thus ends in a failed count instead of a hang. Both ways out go through
	// base_cancel, so callers must check what arrived and not just the return value.
	int run(uint64_t limit_ms = 3000)
	{
		tmr_start(
			&guard_, limit_ms, [](void *) { base_cancel(); }, nullptr);
		int err = base_main(nullptr);
		tmr_cancel(&guard_);
		return err;
	}

	// Makes the queue and finds the write end of its pipe.
	void make(mqueue_h *h, void *arg)
	{
		auto before = open_fds();
		ASSERT_EQ(0, mqueue_alloc(&mq_, h, arg));
		for (int fd : open_fds()) {
			// Of the new descriptors only the write end is open for writing alone. The scan's own
			// descriptor is closed by now, so fcntl gives -1 for it, and the masked value doesn't
			// equal O_WRONLY.
			if (!before.count(fd) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
				wfd_ = fd;
		}
		ASSERT_GE(wfd_, 0);
	}

	struct mqueue *mq_ = nullptr;
	int wfd_ = -1;
	struct tmr guard_ = {};
};

struct Received {
	std::vector<std::pair<int, void *>> msgs;
	// Number of messages after which on_msg stops the loop.
	size_t stop_at = 1;
};

// Runs from the loop on the test's thread, so the vector needs no lock even when many threads
// push.
void on_msg(int id, void *data, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	r->msgs.emplace_back(id, data);
	if (r->msgs.size() >= r->stop_at)
		base_cancel();
}

TEST(MqueueAlloc, RefusesMissingArguments)
{
	ASSERT_EQ(0, base_init());
	struct mqueue *mq = nullptr;
	EXPECT_EQ(RV_EINVAL, mqueue_alloc(nullptr, on_msg, nullptr));
	EXPECT_EQ(RV_EINVAL, mqueue_alloc(&mq, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, mqueue_push(nullptr, 1, nullptr));
	base_close();
}

TEST_F(Mqueue, DeliversIdAndDataInOrder)
{
	Received r;
	r.stop_at = 3;
	make(on_msg, &r);
	int a = 0, b = 0;
	ASSERT_EQ(0, mqueue_push(mq_, 1, &a));
	// A negative id here and a null pointer below check that both values pass through unchanged.
	// The loop isn't running yet, so the three messages wait in the pipe.
	ASSERT_EQ(0, mqueue_push(mq_, -7, &b));
	ASSERT_EQ(0, mqueue_push(mq_, 3, nullptr));
	EXPECT_EQ(0, run());
	ASSERT_EQ(3u, r.msgs.size());
	EXPECT_EQ(std::make_pair(1, static_cast<void *>(&a)), r.msgs[0]);
	EXPECT_EQ(std::make_pair(-7, static_cast<void *>(&b)), r.msgs[1]);
	EXPECT_EQ(std::make_pair(3, static_cast<void *>(nullptr)), r.msgs[2]);
}

TEST_F(Mqueue, PushersOnManyThreadsNeverInterleave)
{
	constexpr int threads = 4;
	constexpr int per_thread = 500;
	Received r;
	r.stop_at = threads * per_thread;
	make(on_msg, &r);

	std::vector<std::thread> pushers;
	for (int t = 0; t < threads; ++t) {
		pushers.emplace_back([this, t] {
			for (int i = 0; i < per_thread; ++i) {
				// Packs the thread and its sequence number into the pointer: thread 2, message 37
				// gives 200037, which splits back into 2 and 37. This holds while per_thread stays
				// below 100000.
				void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(t * 100000 + i));
				// The pipe can fill faster than the loop empties it, so a refused push is repeated
				// until there is room.
				while (mqueue_push(mq_, t, data) == RV_EAGAIN)
					usleep(100);
			}
		});
	}
	EXPECT_EQ(0, run(10000));
	for (auto &p : pushers)
		p.join();

	ASSERT_EQ(static_cast<size_t>(threads * per_thread), r.msgs.size());
	// Next expected sequence number for each thread. Order is checked only within a thread;
	// messages of different threads may mix freely.
	std::map<int, int> next;
	for (const auto &[id, data] : r.msgs) {
		const auto v = static_cast<int>(reinterpret_cast<uintptr_t>(data));
		EXPECT_EQ(id, v / 100000);
		EXPECT_EQ(next[id]++, v % 100000);
	}
}

TEST_F(Mqueue, BadRecordsAreDroppedAndTheQueueKeepsWorking)
{
	Received r;
	r.stop_at = 1;
	make(on_msg, &r);
	DbgCapture cap;

	// a record with a wrong magic number
	unsigned char bad[16] = {};
	const uint32_t magic = 0xdeadbeef;
	// The magic number sits at offset 8 of the 16-byte record.
	std::memcpy(bad + 8, &magic, 4);
	ASSERT_EQ(16, write(wfd_, bad, sizeof(bad)));
	// a short record, then nothing until it was read: the good one follows
	struct Later {
		struct tmr t = {};
		struct mqueue *mq;
		DbgCapture *cap;
		int tries = 0;
		static void check(void *arg)
		{
			auto *l = static_cast<Later *>(arg);
			// A pipe is a plain byte stream: pushed too early, the good record would supply the 11
			// bytes missing from the short one and both would be misread. So the push waits,
			// looking every 5 ms, until the log shows that the short record was consumed.
			if (l->cap->text().find("short read") == std::string::npos && ++l->tries < 1000) {
				tmr_start(&l->t, 5, check, l);
				return;
			}
			EXPECT_EQ(0, mqueue_push(l->mq, 9, nullptr));
		}
	} later{{}, mq_, &cap};
	tmr_start(&later.t, 5, Later::check, &later);
	ASSERT_EQ(5, write(wfd_, bad, 5));

	EXPECT_EQ(0, run());
	// The timer lives on this stack frame and may still be pending if the guard ended the loop.
	tmr_cancel(&later.t);
	ASSERT_EQ(1u, r.msgs.size());
	EXPECT_EQ(9, r.msgs[0].first);
	const std::string out = cap.text();
	EXPECT_NE(std::string::npos, out.find("mqueue: bad magic on read (deadbeef)\n")) << out;
	EXPECT_NE(std::string::npos, out.find("mqueue: short read of 5 bytes\n")) << out;
}

TEST_F(Mqueue, FullPipeGivesEagain)
{
	Received r;
	make(on_msg, &r);
	int err = 0;
	int pushed = 0;
	// The loop never runs in this test, so nothing drains the pipe and the pushes must fail in the
	// end instead of blocking.
	while ((err = mqueue_push(mq_, 1, nullptr)) == 0)
		++pushed;
	EXPECT_EQ(RV_EAGAIN, err);
	EXPECT_GT(pushed, 0);
}

TEST_F(Mqueue, HandlerMayReleaseTheQueue)
{
	struct State {
		struct mqueue *mq = nullptr;
		int calls = 0;
	} st;
	ASSERT_EQ(0, mqueue_alloc(
			     &st.mq,
			     [](int, void *, void *arg) {
				     auto *s = static_cast<State *>(arg);
				     ++s->calls;
				     // Releases the queue from inside its own handler while a second message is
				     // still waiting. That message must not be delivered, which is why the call
				     // count stays at 1.
				     s->mq = static_cast<struct mqueue *>(mem_deref(s->mq));
				     base_cancel();
			     },
			     &st));
	ASSERT_EQ(0, mqueue_push(st.mq, 1, nullptr));
	ASSERT_EQ(0, mqueue_push(st.mq, 2, nullptr));
	EXPECT_EQ(0, run());
	EXPECT_EQ(1, st.calls);
	EXPECT_EQ(nullptr, st.mq);
	EXPECT_EQ(0, fd_count());
}

} // namespace
