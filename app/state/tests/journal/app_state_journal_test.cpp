// Calls handled by the state end up in the journal store: live while they
// run, and again from the file after a restart.
#include <rovuzo/app/journal/call_journal_store.h>

#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using testing_support::StateHarness;
using testing_support::TempDir;

// Drives an AppState built on fake services through two calls and checks the list that a journal
// store builds from them. The fixture puts one CallJournal and one store into the state's
// dependencies, so SIP events delivered to the harness reach both the list and the file. The
// queues run only when the test drains them, and the clock moves only when the test advances it. A
// second store over the same file and defaults then plays the next start.
constexpr int kAcc = 7;
constexpr int kConfirmed = 5;
constexpr int kDisconnected = 6;

class StateJournal : public ::testing::Test {
protected:
	StateJournal()
	{
		journal_ = std::make_shared<CallJournal>([p = journalPath()] { return p; }, [](std::string_view) {});
		store_ = makeStore();
		auto deps = h.dependencies();
		deps.journal = store_;
		// The account's id "a" and name "Work" are what the test later finds as accountId and
		// accountName on the journalled calls.
		h.configuration->text =
			"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n";
		h.state = AppState::create(std::move(deps));
		h.state->start();
		settle();
		// Delivered events name their account by number; this mapping is what leads from 7 to
		// account "a".
		h.mapAccount(kAcc, "a");
	}

	// Stores made here share the journal, the defaults and both queues, so a second one sees the
	// file and the seen marks that the first one left.
	std::shared_ptr<CallJournalStore> makeStore()
	{
		return CallJournalStore::create({.main = h.main,
			.journal = journal_,
			.journalURL = [p = journalPath()] { return p; },
			.defaults = defaults_,
			.reloadQueue = reloadQueue_});
	}
	std::filesystem::path journalPath() const { return dir_.path() / "call_journal.jsonl"; }
	void settle()
	{
		// Work on one queue can post to the other, so both are drained again until a round runs
		// nothing.
		while (reloadQueue_->drain() + h.main->drain() > 0) {
		}
	}

	StateHarness h;
	TempDir dir_;
	// Uses the harness clock, so h must stay declared above this member.
	std::shared_ptr<ManualSerialQueue> reloadQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(CallJournalStore::reloadQueueName), *h.clock);
	std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
	std::shared_ptr<CallJournal> journal_;
	std::shared_ptr<CallJournalStore> store_;
};

TEST_F(StateJournal, CallsFoldLiveAndSurviveARestart)
{
	// Bob calls and gives up; then a call to Carol is answered and hung up.
	h.deliver(sip_event::incomingCall{1, kAcc, "sip:bob@b.example", "Bob", "", "cid-1"});
	ASSERT_EQ(store_->calls().size(), 1u) << "the call is listed while it rings";
	EXPECT_FALSE(store_->calls()[0].endedAt);
	h.deliver(sip_event::callState{1, kDisconnected, "DISCONNCTD", 487, "Request Terminated"});
	// Puts Carol's creation 30 s after Bob's, which makes her call the newer one and so row 0 of
	// the list.
	h.clock->advance(std::chrono::seconds(30));
	h.deliver(sip_event::callCreated{2, kAcc, "sip:carol@c.example", {"OP2", Uuid::random().string()}});
	h.clock->advance(std::chrono::seconds(3));
	h.deliver(sip_event::callState{2, kConfirmed, "CONFIRMED", 200, "OK"});
	// Only these 42 s separate confirmation from the end; the 3 s of ringing before them do not
	// count as connected time.
	h.clock->advance(std::chrono::seconds(42));
	h.deliver(sip_event::callState{2, kDisconnected, "DISCONNCTD", 200, "Normal call clearing"});
	settle();

	ASSERT_EQ(store_->calls().size(), 2u);
	const CallJournalCall carol = store_->calls()[0];
	const CallJournalCall bob = store_->calls()[1];
	EXPECT_EQ(bob.direction, "incoming");
	EXPECT_EQ(bob.accountName, "Work");
	EXPECT_TRUE(bob.isMissed());
	EXPECT_EQ(store_->unseenMissedCount.get(), 1);
	EXPECT_EQ(carol.direction, "outgoing");
	EXPECT_EQ(carol.accountId, "a");
	ASSERT_TRUE(carol.connectedAt && carol.endedAt);
	EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*carol.endedAt - *carol.connectedAt).count(), 42);
	EXPECT_FALSE(carol.isMissed());

	// The next start reads the same calls from the file.
	journal_->shutdown();
	auto next = makeStore();
	next->reload(true);
	settle();
	ASSERT_EQ(next->calls().size(), 2u);
	for (std::size_t i = 0; i < 2; ++i) {
		const auto &live = store_->calls()[i];
		const auto &read = next->calls()[i];
		EXPECT_EQ(read.id, live.id);
		EXPECT_EQ(read.direction, live.direction);
		EXPECT_EQ(read.accountName, live.accountName);
		EXPECT_EQ(read.remoteURI, live.remoteURI);
		EXPECT_EQ(read.createdAt, live.createdAt);
		EXPECT_EQ(read.connectedAt, live.connectedAt);
		EXPECT_EQ(read.endedAt, live.endedAt);
		EXPECT_EQ(read.endReason, live.endReason);
		// The store keeps no records per call, only their count.
		EXPECT_GT(live.recordCount, 0u);
		EXPECT_EQ(read.recordCount, live.recordCount);
	}
	// Neither call was marked seen in the shared defaults, so Bob's call counts as unseen again.
	EXPECT_EQ(next->unseenMissedCount.get(), 1);
}

} // namespace
} // namespace rovuzo
