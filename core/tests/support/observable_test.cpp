/*
 * Checks the subscription types: Cancellable runs its cancel action at most once, Subject passes
 * events to its current subscribers, and Published stores a value and reports changes. Subscribing
 * returns a Cancellable that must be kept, because destroying it ends the subscription. The tests
 * cover changes made from inside a handler, cancelling while another thread delivers, and
 * observers whose calls are posted to a main queue and run when it is drained.
 */
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace rovuzo;
using namespace std::chrono_literals;

TEST(Cancellable, CancelsOnceOnCancelDestructionOrReassignment)
{
	int cancels = 0;
	{
		Cancellable c([&] { ++cancels; });
		EXPECT_TRUE(c.active());
		c.cancel();
		c.cancel();
		EXPECT_FALSE(c.active());
	}
	EXPECT_EQ(cancels, 1);

	{
		Cancellable c([&] { ++cancels; });
	}
	EXPECT_EQ(cancels, 2);

	{
		Cancellable a([&] { ++cancels; });
		Cancellable b = std::move(a); // moving hands over, does not cancel
		EXPECT_EQ(cancels, 2);
		// The assignment cancels the old action (2 to 3). At the end of the scope the new one adds
		// 10, giving 13, and the moved-from object adds nothing.
		b = Cancellable([&] { cancels += 10; }); // replacing cancels the old one
		EXPECT_EQ(cancels, 3);
	}
	EXPECT_EQ(cancels, 13);

	{
		Cancellable c([&] { ++cancels; });
		// Detaching gives up the handle without running its action, so the count stays at 13.
		c.detach();
	}
	EXPECT_EQ(cancels, 13);
}

TEST(Subject, DeliversToCurrentSubscribersWithoutReplay)
{
	Subject<int> subject;
	subject.send(1); // nobody listening: lost
	std::vector<std::string> log;
	auto a = subject.subscribe([&](int v) { log.push_back("a" + std::to_string(v)); });
	auto b = subject.subscribe([&](int v) { log.push_back("b" + std::to_string(v)); });
	subject.send(2);
	b.cancel();
	subject.send(3);
	EXPECT_EQ(log, (std::vector<std::string>{"a2", "b2", "a3"}));
	EXPECT_EQ(subject.subscriberCount(), 1u);
}

TEST(Subject, ChangesDuringDelivery)
{
	Subject<int> subject;
	std::vector<std::string> log;
	// Declared before the handlers that capture them by reference, and empty until assigned, so a
	// handler can cancel or replace any of the three during a send.
	Cancellable self, other, added;

	self = subject.subscribe([&](int v) {
		log.push_back("self" + std::to_string(v));
		self.cancel(); // cancel own subscription from inside its handler
	});
	auto canceller = subject.subscribe([&](int v) {
		log.push_back("canceller" + std::to_string(v));
		other.cancel(); // a later subscriber, not yet called in this send
		// Without this check the second send would replace the subscription, cancelling the old
		// one before its turn, and "added2" would never be logged.
		if (!added.active())
			added = subject.subscribe([&](int w) { log.push_back("added" + std::to_string(w)); });
	});
	other = subject.subscribe([&](int v) { log.push_back("other" + std::to_string(v)); });

	subject.send(1);
	subject.send(2);
	// In the first send "other" is cancelled before its turn, and "added" joins too late to see
	// the value 1. The second send reaches only the canceller and "added".
	EXPECT_EQ(log, (std::vector<std::string>{"self1", "canceller1", "canceller2", "added2"}));
}

TEST(Subject, OutlivedByItsSubscriptions)
{
	int calls = 0;
	// Declared outside the block so that the handle outlives the subject.
	Cancellable c;
	{
		Subject<int> subject;
		c = subject.subscribe([&](int) { ++calls; });
		subject.send(1);
	}
	c.cancel(); // the subject is gone: nothing to do, nothing to crash
	EXPECT_EQ(calls, 1);
}

TEST(Subject, WithoutPayload)
{
	Subject<void> subject;
	int calls = 0;
	auto c = subject.subscribe([&] { ++calls; });
	subject.send();
	subject.send();
	EXPECT_EQ(calls, 2);
}

TEST(Subject, ConcurrentSendersSubscribersAndCancels)
{
	Subject<int> subject;
	std::atomic<long> steady{0};
	auto keep = subject.subscribe([&](int v) { steady += v; });

	constexpr int kSenders = 4, kSends = 20000;
	std::atomic<bool> stop{false};
	std::thread churn([&] {
		// Subscribe and cancel over and over while the senders run.
		while (!stop) {
			// Declared before the subscription, so it is destroyed after it; a handler still
			// running past cancel() would write to a dead counter.
			std::atomic<int> seen{0};
			auto c = subject.subscribe([&](int) { ++seen; });
			std::this_thread::yield();
			c.cancel();
			// After cancel() returns no call may still be running or start.
			const int after = seen;
			// Gives a late call the chance to show itself before the counter is compared again.
			std::this_thread::yield();
			EXPECT_EQ(seen, after);
		}
	});
	std::vector<std::thread> senders;
	for (int s = 0; s < kSenders; ++s)
		senders.emplace_back([&] {
			for (int i = 0; i < kSends; ++i)
				subject.send(1);
		});
	for (auto &t : senders)
		t.join();
	// Set only after the senders have finished, so subscribing and cancelling overlap with the
	// sends for their whole run.
	stop = true;
	churn.join();
	// Four senders with 20000 sends of 1 make 80000; a smaller sum would mean that the churn made
	// the steady subscriber miss a delivery.
	EXPECT_EQ(steady, long(kSenders) * kSends);
	EXPECT_EQ(subject.subscriberCount(), 1u);
}

TEST(Subject, CancelWaitsForADeliveryOnAnotherThread)
{
	Subject<int> subject;
	std::atomic<bool> entered{false}, finished{false};
	auto c = subject.subscribe([&](int) {
		entered = true;
		// Keeps the handler busy long enough that a cancel() which didn't wait would return while
		// the flag is still false.
		std::this_thread::sleep_for(50ms);
		finished = true;
	});
	std::thread sender([&] { subject.send(1); });
	// Cancelling before the handler has started could prevent the call altogether, and the check
	// below would then fail.
	while (!entered)
		std::this_thread::yield();
	c.cancel();
	EXPECT_TRUE(finished); // the handler may touch state its owner frees after cancelling
	sender.join();
}

TEST(Published, NotifiesOnlyOnChange)
{
	Published<std::string> name{"a"};
	std::vector<std::string> seen;
	auto c = name.subscribe([&](const std::string &v) {
		// Reading the value back inside the observer also requires that set() doesn't block get()
		// while it notifies.
		EXPECT_EQ(name.get(), v); // stored before observers run
		seen.push_back(v);
	});
	EXPECT_TRUE(seen.empty()); // no replay on subscribe
	EXPECT_FALSE(name.set("a"));
	EXPECT_TRUE(name.set("b"));
	EXPECT_FALSE(name.set("b"));
	EXPECT_TRUE(name.set("c"));
	EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
	EXPECT_EQ(name.get(), "c");
}

TEST(Published, SetFromItsOwnObserver)
{
	Published<int> value{0};
	std::vector<int> seen;
	auto c = value.subscribe([&](int v) {
		// Logged before the nested set(), which notifies this same observer again. Setting -5 logs
		// -5, stores 0 and logs 0; as 0 isn't negative, the recursion ends there.
		seen.push_back(v);
		if (v < 0)
			value.set(0); // clamp
	});
	value.set(-5);
	EXPECT_EQ(value.get(), 0);
	EXPECT_EQ(seen, (std::vector<int>{-5, 0}));
}

TEST(Published, QueuedObserversRunOnTheMainQueue)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	Published<int> value{0};
	std::vector<int> queued, direct;
	auto q = value.subscribeOn(main, [&](int v) { queued.push_back(v); });
	auto d = value.subscribe([&](int v) { direct.push_back(v); });

	value.set(1);
	value.set(2);
	EXPECT_EQ(direct, (std::vector<int>{1, 2}));
	EXPECT_TRUE(queued.empty()); // not until a later turn
	main.drain();
	EXPECT_EQ(queued, (std::vector<int>{1, 2})); // each change with its own value

	value.set(3);
	// Cancelling has to be checked again when the posted call runs, not only when it is posted.
	q.cancel(); // already posted, but cancelled before its turn
	main.drain();
	EXPECT_EQ(queued, (std::vector<int>{1, 2}));
	// With the queued subscription cancelled, a change must not post anything; the direct observer
	// is still active but needs no queue.
	value.set(4);
	EXPECT_EQ(main.pendingWork(), 0u);
}
