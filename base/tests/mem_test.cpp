/*
 * Exercises the reference-counted allocator, the compare and wipe helpers, and the entry pools.
 * The destructors handed to the allocator and the pools record their calls in file-level counters,
 * and the fixtures clear those counters before a test, so a test can tell how often and for which
 * block a destructor ran. Tests on the pool fixture start from a fresh pool of four 32-byte
 * members, which is released after the test body. The threaded tests join their workers before
 * they check the final counts.
 */
#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Atomic because the threaded release test runs count_dtor from several threads at once.
std::atomic<int> g_destroyed{0};
void *g_destroyed_ptr = nullptr;

void count_dtor(void *data)
{
	g_destroyed_ptr = data;
	g_destroyed.fetch_add(1);
}

// Takes a reference while the destructor is running, so the block outlives the release that would
// have freed it. A block with this destructor can't be freed until the destructor is replaced.
void resurrect_dtor(void *data)
{
	g_destroyed.fetch_add(1);
	mem_ref(data);
}

class MemTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_destroyed = 0;
		g_destroyed_ptr = nullptr;
	}
};

TEST_F(MemTest, NullPointersAreHarmless)
{
	EXPECT_EQ(mem_deref(nullptr), nullptr);
	EXPECT_EQ(mem_ref(nullptr), nullptr);
	EXPECT_EQ(mem_nrefs(nullptr), 0u);
	EXPECT_EQ(mem_destructor(nullptr, count_dtor), nullptr);
	EXPECT_EQ(mem_realloc(nullptr, 10), nullptr);
}

TEST_F(MemTest, DestructorRunsOnceAtLastRelease)
{
	void *p = mem_zalloc(16, count_dtor);
	ASSERT_NE(p, nullptr);
	// A new block starts with one reference, owned by the caller. The two mem_ref calls raise the
	// count to 3, so it takes three releases to reach the destructor.
	EXPECT_EQ(mem_nrefs(p), 1u);
	EXPECT_EQ(mem_ref(p), p);
	EXPECT_EQ(mem_ref(p), p);
	EXPECT_EQ(mem_nrefs(p), 3u);

	// mem_deref gives null on these releases too, although the block still lives. The return value
	// therefore doesn't tell whether the block was freed; it only lets a caller clear its pointer
	// in the same statement.
	EXPECT_EQ(mem_deref(p), nullptr);
	EXPECT_EQ(mem_deref(p), nullptr);
	EXPECT_EQ(g_destroyed, 0);
	EXPECT_EQ(mem_nrefs(p), 1u);
	EXPECT_EQ(mem_deref(p), nullptr);
	EXPECT_EQ(g_destroyed, 1);
	// Only the address is compared here; the block itself is already gone and must not be read.
	EXPECT_EQ(g_destroyed_ptr, p);
}

TEST_F(MemTest, ZeroSizeBlockIsValid)
{
	// A zero-size request still yields a distinct non-null block with its own count and
	// destructor, so null can be read as failure.
	void *p = mem_alloc(0, count_dtor);
	ASSERT_NE(p, nullptr);
	mem_ref(p);
	mem_deref(p);
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, ZallocZeroesAndDestructorCanBeReplaced)
{
	auto *p = static_cast<uint8_t *>(mem_zalloc(64, nullptr));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(p[i], 0);
	// The block was made without a destructor, so the count of 1 below can only come from the one
	// set here. The call hands back the block it was given.
	EXPECT_EQ(mem_destructor(p, count_dtor), p);
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, SizesBeyond32BitsAreRefused)
{
	// 1 << 32 is 4294967296, one more than 32 bits can hold; cut to 32 bits it would become 0,
	// which is a valid size. The size_t operand matters, since shifting a 32-bit int this far is
	// undefined.
	EXPECT_EQ(mem_alloc(size_t{1} << 32, nullptr), nullptr);
	EXPECT_EQ(mem_zalloc(size_t{1} << 32, nullptr), nullptr);

	auto *p = static_cast<char *>(mem_alloc(4, count_dtor));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "abcd", 4);
	// A refused resize leaves the old block with the caller: same bytes, same single reference,
	// destructor not run. Writing the result straight back to p would lose the block.
	EXPECT_EQ(mem_realloc(p, size_t{1} << 32), nullptr);
	EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
	EXPECT_EQ(mem_nrefs(p), 1u);
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, DestructorTakingAReferenceKeepsTheBlock)
{
	void *p = mem_alloc(8, resurrect_dtor);
	ASSERT_NE(p, nullptr);
	// The count drops to zero, the destructor runs and takes a reference, and the block stays
	// alive with a count of 1.
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 1);
	EXPECT_EQ(mem_nrefs(p), 1u);

	// Without this step the next release would run resurrect_dtor again and the block would
	// survive once more.
	mem_destructor(p, nullptr);
	mem_deref(p); // freed now; the sanitizer build catches a leak otherwise
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, ReallocOfPrivateBlockKeepsContents)
{
	auto *p = static_cast<char *>(mem_alloc(4, count_dtor));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "wxyz", 4);
	// Growing from 4 to 100000 bytes may move the block, so p is not used after this call and q
	// carries the reference. A move must not count as a release, hence the destructor count of 0
	// until the end.
	auto *q = static_cast<char *>(mem_realloc(p, 100000));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(std::memcmp(q, "wxyz", 4), 0);
	EXPECT_EQ(mem_nrefs(q), 1u);
	q = static_cast<char *>(mem_realloc(q, 2));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(std::memcmp(q, "wx", 2), 0);
	EXPECT_EQ(g_destroyed, 0);
	mem_deref(q);
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, ReallocOfSharedBlockCopiesOnWrite)
{
	auto *p = static_cast<char *>(mem_alloc(8, count_dtor));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "original", 8);
	mem_ref(p);

	// With two references on p, the resize can't change the block under the other holder. The
	// caller's reference moves to a new block instead: p goes from 2 to 1 and q starts at 1.
	auto *q = static_cast<char *>(mem_realloc(p, 16));
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_EQ(mem_nrefs(p), 1u);
	EXPECT_EQ(mem_nrefs(q), 1u);
	EXPECT_EQ(std::memcmp(q, "original", 8), 0);

	std::memcpy(q, "changed!", 8);
	EXPECT_EQ(std::memcmp(p, "original", 8), 0);

	mem_deref(q);
	EXPECT_EQ(g_destroyed, 1);
	EXPECT_EQ(g_destroyed_ptr, q); // the copy carries the old destructor
	// The other holder's reference is the last one on p, so the destructor runs a second time,
	// once for each of the two blocks.
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 2);
}

TEST_F(MemTest, ReferencesHoldAcrossThreads)
{
	constexpr int kThreads = 8;
	constexpr int kRounds = 20000;

	void *p = mem_zalloc(32, count_dtor);
	ASSERT_NE(p, nullptr);

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([p] {
			// Each round takes two references and drops two, on top of the one the test keeps. The
			// count moves between 1 and 1 + 8 * 2 = 17, so no thread can reach the destructor. A
			// lost update would show as a final count other than 1.
			for (int i = 0; i < kRounds; i++) {
				mem_ref(p);
				mem_ref(p);
				mem_deref(p);
				mem_deref(p);
			}
		});
	}
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(mem_nrefs(p), 1u);
	EXPECT_EQ(g_destroyed, 0);
	mem_deref(p);
	EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemTest, LastReleaseOnAnyThreadDestroysExactlyOnce)
{
	constexpr int kThreads = 8;
	constexpr int kBlocks = 2000;

	std::vector<void *> blocks(kBlocks);
	for (auto &b : blocks) {
		b = mem_alloc(8, count_dtor);
		ASSERT_NE(b, nullptr);
		// Starts at 1 because mem_alloc already gave the first reference: 1 + 7 makes 8, one for
		// each thread.
		for (int t = 1; t < kThreads; t++)
			mem_ref(b);
	}

	// Every thread drops one reference of every block; whichever drops the
	// last one runs the destructor.
	std::atomic<bool> go{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&] {
			// Holds the workers back until all have been created, so that they compete for the
			// same blocks instead of running one after another.
			while (!go)
				std::this_thread::yield();
			for (void *b : blocks)
				mem_deref(b);
		});
	}
	go = true;
	for (auto &t : threads)
		t.join();

	// 16000 releases lead to 2000 destructor calls, one for each block.
	EXPECT_EQ(g_destroyed, kBlocks);
}

TEST(MemSecTest, ConstantTimeCompare)
{
	const uint8_t a[] = {1, 2, 3, 4};
	const uint8_t b[] = {1, 2, 3, 4};
	// This array differs from the first in its last byte and the next one in its first byte, so a
	// compare that skips either end is caught.
	const uint8_t c[] = {1, 2, 3, 5};
	const uint8_t d[] = {9, 2, 3, 4};

	// Zero means equal, so missing input gives -1 even when both sides are null. A length of zero
	// compares as equal whatever the bytes are.
	EXPECT_EQ(mem_seccmp(nullptr, nullptr, 4), -1);
	EXPECT_EQ(mem_seccmp(a, nullptr, 4), -1);
	EXPECT_EQ(mem_seccmp(a, b, 4), 0);
	EXPECT_EQ(mem_seccmp(a, c, 0), 0);
	EXPECT_NE(mem_seccmp(a, c, 4), 0);
	EXPECT_NE(mem_seccmp(a, d, 4), 0);
}

TEST(MemSecTest, CleanZeroes)
{
	uint8_t key[16];
	std::memset(key, 0xa5, sizeof(key));
	mem_secclean(key, sizeof(key));
	for (uint8_t k : key)
		EXPECT_EQ(k, 0);
	mem_secclean(nullptr, 10);
}

// Pools

std::atomic<int> g_member_dtor{0};

void member_dtor(void *)
{
	g_member_dtor.fetch_add(1);
}

class PoolTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Reset before the pool is made, so that a test sees only the calls caused by its own
		// pool.
		g_member_dtor = 0;
		ASSERT_EQ(mem_pool_alloc(&pool, 4, 32, member_dtor), 0);
	}
	// Also runs when a test has already released the pool and set the pointer to null, which
	// mem_deref accepts.
	void TearDown() override { mem_deref(pool); }

	struct mem_pool *pool = nullptr;
};

TEST(PoolArgs, AllocRefusesMissingArguments)
{
	struct mem_pool *pool = nullptr;
	EXPECT_EQ(mem_pool_alloc(nullptr, 4, 32, nullptr), RV_EINVAL);
	EXPECT_EQ(mem_pool_alloc(&pool, 0, 32, nullptr), RV_EINVAL);
	EXPECT_EQ(mem_pool_alloc(&pool, 4, 0, nullptr), RV_EINVAL);
	// The refused calls above must leave the output pointer untouched.
	EXPECT_EQ(pool, nullptr);
	EXPECT_EQ(mem_pool_extend(nullptr, 1), RV_EINVAL);
	EXPECT_EQ(mem_pool_borrow_extend(nullptr), nullptr);
	EXPECT_EQ(mem_pool_release(nullptr, nullptr), nullptr);
	EXPECT_EQ(mem_pool_member(nullptr), nullptr);
	mem_pool_flush(nullptr);
}

TEST_F(PoolTest, ExtendRefusesZero)
{
	EXPECT_EQ(mem_pool_extend(pool, 0), RV_EINVAL);
	EXPECT_EQ(mem_pool_count(pool), 4u);
	// The argument is the number of members to add, not the new total: 4 + 3 = 7.
	EXPECT_EQ(mem_pool_extend(pool, 3), 0);
	EXPECT_EQ(mem_pool_count(pool), 7u);
}

// Four borrows use up the pool, and the fifth makes it grow from 4 to 12. The set of member
// addresses shows that no member was handed out twice across the growth.
TEST_F(PoolTest, BorrowingBeyondCountTriplesThePool)
{
	std::set<void *> members;
	std::vector<struct mem_pool_entry *> borrowed;
	for (int i = 0; i < 5; i++) {
		struct mem_pool_entry *e = mem_pool_borrow_extend(pool);
		ASSERT_NE(e, nullptr);
		borrowed.push_back(e);
		members.insert(mem_pool_member(e));
	}
	EXPECT_EQ(members.size(), 5u);
	EXPECT_EQ(mem_pool_count(pool), 12u);

	for (auto *e : borrowed)
		mem_pool_release(pool, e);
}

TEST_F(PoolTest, ReleaseResetsTheMemberAndReturnsItFirst)
{
	struct mem_pool_entry *e = mem_pool_borrow_extend(pool);
	ASSERT_NE(e, nullptr);
	auto *m = static_cast<uint8_t *>(mem_pool_member(e));
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(m[i], 0);
	std::memset(m, 0x77, 32);

	// Release runs the member destructor and then leaves the bytes zeroed. Reading m afterwards
	// works because the pool still owns the storage.
	EXPECT_EQ(mem_pool_release(pool, e), nullptr);
	EXPECT_EQ(g_member_dtor, 1);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(m[i], 0);

	// Three other entries are free at this point, so getting e back shows that the last one
	// released is the first one reused.
	EXPECT_EQ(mem_pool_borrow_extend(pool), e);
	mem_pool_release(pool, e);
}

TEST_F(PoolTest, DoubleReleaseDoesNotDuplicateAnEntry)
{
	struct mem_pool_entry *e = mem_pool_borrow_extend(pool);
	ASSERT_NE(e, nullptr);
	mem_pool_release(pool, e);
	// If this put e on the free list again, the four borrows below would return it twice and the
	// set would hold 3 entries instead of 4.
	mem_pool_release(pool, e);

	std::set<struct mem_pool_entry *> seen;
	for (int i = 0; i < 4; i++)
		seen.insert(mem_pool_borrow_extend(pool));
	EXPECT_EQ(seen.size(), 4u);
	EXPECT_EQ(mem_pool_count(pool), 4u);
	for (auto *x : seen)
		mem_pool_release(pool, x);
}

TEST_F(PoolTest, EntryOfAnotherPoolIsIgnored)
{
	struct mem_pool *other = nullptr;
	ASSERT_EQ(mem_pool_alloc(&other, 1, 8, nullptr), 0);
	struct mem_pool_entry *e = mem_pool_borrow_extend(other);
	ASSERT_NE(e, nullptr);

	// The entry belongs to the other pool, so this one must not add it to its free list. Borrowing
	// all four members below would bring it to light.
	mem_pool_release(pool, e);
	std::set<struct mem_pool_entry *> seen;
	for (int i = 0; i < 4; i++)
		seen.insert(mem_pool_borrow_extend(pool));
	EXPECT_EQ(seen.count(e), 0u);

	for (auto *x : seen)
		mem_pool_release(pool, x);
	// The entry is still on loan from its own pool, so it goes back there before that pool is
	// released.
	mem_pool_release(other, e);
	mem_deref(other);
}

TEST_F(PoolTest, FlushWithSomeFreeGivesEachMemberOnce)
{
	struct mem_pool_entry *a = mem_pool_borrow_extend(pool);
	mem_pool_release(pool, a);
	mem_pool_flush(pool);
	EXPECT_EQ(g_member_dtor, 1 + 4); // the release, then every member

	std::set<struct mem_pool_entry *> seen;
	for (int i = 0; i < 4; i++)
		seen.insert(mem_pool_borrow_extend(pool));
	EXPECT_EQ(seen.size(), 4u);
	EXPECT_EQ(mem_pool_count(pool), 4u);
	for (auto *x : seen)
		mem_pool_release(pool, x);
}

TEST_F(PoolTest, FlushKeepsBorrowedMembersWithTheirBorrowers)
{
	struct mem_pool_entry *a = mem_pool_borrow_extend(pool);
	struct mem_pool_entry *b = mem_pool_borrow_extend(pool);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// The mark lets the test see whether the flush reset a borrowed member; a reset would leave
	// zeroes in place of 0x11.
	std::memset(mem_pool_member(a), 0x11, 32);

	mem_pool_flush(pool);
	EXPECT_EQ(static_cast<uint8_t *>(mem_pool_member(a))[31], 0x11);

	// Only the two free members may be handed out before the pool grows.
	struct mem_pool_entry *c = mem_pool_borrow_extend(pool);
	struct mem_pool_entry *d = mem_pool_borrow_extend(pool);
	EXPECT_EQ(mem_pool_count(pool), 4u);
	for (auto *x : {c, d}) {
		EXPECT_NE(x, a);
		EXPECT_NE(x, b);
	}
	// All four members are now on loan, so this borrow has to grow the pool to 12.
	struct mem_pool_entry *e = mem_pool_borrow_extend(pool);
	EXPECT_EQ(mem_pool_count(pool), 12u);
	EXPECT_NE(e, a);
	EXPECT_NE(e, b);

	for (auto *x : {a, b, c, d, e})
		mem_pool_release(pool, x);
}

TEST_F(PoolTest, DestructionRunsEveryMemberDestructor)
{
	EXPECT_EQ(0, mem_pool_extend(pool, 2));
	// Clears the count so that only the pool's destruction is measured: 4 members plus the 2 added
	// make 6.
	g_member_dtor = 0;
	// Storing the null result keeps TearDown from releasing the pool a second time.
	pool = static_cast<struct mem_pool *>(mem_deref(pool));
	EXPECT_EQ(g_member_dtor, 6);
}

TEST_F(PoolTest, ConcurrentBorrowersNeverShareAMember)
{
	constexpr int kThreads = 8;
	constexpr int kRounds = 5000;
	std::atomic<int> clashes{0};

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < kRounds; i++) {
				struct mem_pool_entry *e = mem_pool_borrow_extend(pool);
				// A failed borrow counts as a clash and skips the round, since there is no member
				// to write to.
				if (!e) {
					clashes++;
					continue;
				}
				auto *m = static_cast<uint8_t *>(mem_pool_member(e));
				// Release zeroes a member, so any other first byte means that another thread still
				// uses it.
				if (m[0] != 0)
					clashes++;
				// The values run from 1 to 8, never 0, so each thread's mark differs from the
				// others and from a fresh member. The yield gives another holder a chance to
				// overwrite it before the check.
				std::memset(m, t + 1, 32);
				std::this_thread::yield();
				for (int k = 0; k < 32; k++) {
					if (m[k] != t + 1) {
						clashes++;
						break;
					}
				}
				mem_pool_release(pool, e);
			}
		});
	}
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(clashes, 0);
}

} // namespace
