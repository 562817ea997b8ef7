/*
 * Tests the intrusive linked list, the hash table that chains its entries on such lists, and the
 * string hash functions that supply its keys. An element embeds its own link, and the link's data
 * pointer leads back to the element, so the helpers walk links and cast data to reach a value.
 * List tests on plain items share a fixture that compares contents in both directions. Ownership
 * tests use reference-counted objects whose destructor bumps a counter, which tells releasing
 * calls from those that merely detach. The hash tests compare results with fixed numbers and with
 * each other.
 */
#include <base/errnum.h>
#include <base/hash.h>
#include <base/list.h>
#include <base/mem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Item {
	struct le le = LE_INIT;
	int value = 0;
};

// Follows next from the head. Each data pointer is cast to Item without a check, so the list may
// hold nothing else.
std::vector<int> values(const struct list *list)
{
	std::vector<int> out;
	for (struct le *le = list_head(list); le; le = le->next)
		out.push_back(static_cast<Item *>(le->data)->value);
	return out;
}

// Follows prev from the tail, so a wrong back link shows here even when the forward walk looks
// right.
std::vector<int> values_backward(const struct list *list)
{
	std::vector<int> out;
	for (struct le *le = list_tail(list); le; le = le->prev)
		out.push_back(static_cast<Item *>(le->data)->value);
	return out;
}

// The items are members of the fixture, not reference-counted memory. Tests therefore detach them
// with list_clear or list_unlink; list_flush would try to release them.
class ListTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		list_init(&list);
		for (int i = 0; i < 6; i++)
			items[i].value = i;
	}

	// Checks the links in both directions and the count.
	void expect(const std::vector<int> &want)
	{
		EXPECT_EQ(values(&list), want);
		std::vector<int> rev(want.rbegin(), want.rend());
		EXPECT_EQ(values_backward(&list), rev);
		EXPECT_EQ(list_count(&list), want.size());
	}

	struct list list;
	Item items[6];
};

TEST_F(ListTest, MissingArgumentsDoNothing)
{
	list_init(nullptr);
	// Each call lacks a list, an element or a handler. The empty list and the null le.list checked
	// at the end show that none of them linked anything halfway.
	list_append(nullptr, &items[0].le, &items[0]);
	list_append(&list, nullptr, nullptr);
	list_prepend(nullptr, &items[0].le, &items[0]);
	list_unlink(nullptr);
	list_flush(nullptr);
	list_clear(nullptr);
	list_sort(nullptr, nullptr, nullptr);
	EXPECT_EQ(list_apply(nullptr, true, nullptr, nullptr), nullptr);
	EXPECT_EQ(list_apply(&list, true, nullptr, nullptr), nullptr);
	EXPECT_EQ(list_head(nullptr), nullptr);
	EXPECT_EQ(list_tail(nullptr), nullptr);
	EXPECT_EQ(list_count(nullptr), 0u);
	expect({});
	EXPECT_EQ(items[0].le.list, nullptr);
}

TEST_F(ListTest, AppendPrependAndInsertAround)
{
	list_append(&list, &items[2].le, &items[2]);
	list_prepend(&list, &items[0].le, &items[0]);
	list_append(&list, &items[4].le, &items[4]);
	expect({0, 2, 4});

	// Starting from 0 2 4, the three calls give 5 0 2 4, then 5 0 2 4 3, then 5 0 1 2 4 3.
	// Inserting at either end must also move the list's head or tail, which the two walks in
	// expect() would reveal.
	list_insert_before(&list, &items[0].le, &items[5].le, &items[5]); // new head
	list_insert_after(&list, &items[4].le, &items[3].le, &items[3]);  // new tail
	list_insert_after(&list, &items[0].le, &items[1].le, &items[1]);  // middle
	expect({5, 0, 1, 2, 4, 3});
	EXPECT_EQ(items[1].le.list, &list);
}

// Item 0 sits in another list while every way of linking tries to add it to this one. A refusal
// must leave both lists and the element's data pointer as they were.
TEST_F(ListTest, LinkingALinkedElementIsRefusedWithAWarning)
{
	struct list other;
	list_init(&other);
	list_append(&other, &items[0].le, &items[0]);
	list_append(&list, &items[1].le, &items[1]);

	struct Case {
		const char *what;
		// The handlers pass item 5 as data on purpose: if the data pointer were written before the
		// link check, item 0 would no longer point to itself.
		void (*link)(struct list *, Item *);
		const char *message;
	};
	const Case cases[] = {
		{"append", [](struct list *l, Item *it) { list_append(l, &it[0].le, &it[5]); },
			"list: append: le already linked to "},
		{"prepend", [](struct list *l, Item *it) { list_prepend(l, &it[0].le, &it[5]); },
			"list: prepend: le linked to "},
		{"insert_before", [](struct list *l, Item *it) { list_insert_before(l, &it[1].le, &it[0].le, &it[5]); },
			"list: insert_before: le linked to "},
		{"insert_after", [](struct list *l, Item *it) { list_insert_after(l, &it[1].le, &it[0].le, &it[5]); },
			"list: insert_after: le linked to "},
		{"insert_sorted at head",
			[](struct list *l, Item *it) {
				// With false for every comparison the new element belongs in front of item 1, so
				// the refusal comes from the prepend path and carries its message.
				list_insert_sorted(
					l, [](struct le *, struct le *, void *) { return false; }, nullptr, &it[0].le,
					&it[5]);
			},
			"list: prepend: le linked to "},
		{"insert_sorted behind",
			[](struct list *l, Item *it) {
				// With true the element belongs behind item 1, so the message is that of
				// insert_after.
				list_insert_sorted(
					l, [](struct le *, struct le *, void *) { return true; }, nullptr, &it[0].le,
					&it[5]);
			},
			"list: insert_after: le linked to "},
	};

	// The warning must name the list that holds the element, not the one it was offered to, hence
	// the address of the other list.
	char where[32];
	std::snprintf(where, sizeof(where), "%p", static_cast<void *>(&other));
	for (const auto &c : cases) {
		testing::internal::CaptureStderr();
		c.link(&list, items);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_THAT(err, testing::HasSubstr(c.message)) << c.what;
		EXPECT_THAT(err, testing::HasSubstr(where)) << c.what;

		expect({1});
		EXPECT_EQ(values(&other), std::vector<int>{0}) << c.what;
		EXPECT_EQ(items[0].le.data, &items[0]) << c.what;
	}
}

TEST_F(ListTest, UnlinkIsHarmlessWhenRepeated)
{
	for (int i = 0; i < 3; i++)
		list_append(&list, &items[i].le, &items[i]);
	list_unlink(&items[1].le);
	// The repeated call must not disturb 0 and 2, which are now neighbours.
	list_unlink(&items[1].le);
	expect({0, 2});
	EXPECT_EQ(items[1].le.list, nullptr);
	EXPECT_EQ(items[1].le.data, &items[1]); // data stays
	list_unlink(&items[0].le);
	list_unlink(&items[2].le);
	expect({});
}

// True means that a may stay in front of b. Using <= rather than < makes equal values count as
// ordered, which keeps their insertion order. If arg is set, it points to an int that counts the
// comparisons.
bool ascending(struct le *a, struct le *b, void *arg)
{
	if (arg)
		++*static_cast<int *>(arg);
	return static_cast<Item *>(a->data)->value <= static_cast<Item *>(b->data)->value;
}

TEST_F(ListTest, SortedInsertion)
{
	// Always true appends, always false prepends.
	auto yes = [](struct le *, struct le *, void *) { return true; };
	auto no = [](struct le *, struct le *, void *) { return false; };
	list_insert_sorted(&list, yes, nullptr, &items[0].le, &items[0]);
	list_insert_sorted(&list, yes, nullptr, &items[1].le, &items[1]);
	list_insert_sorted(&list, no, nullptr, &items[2].le, &items[2]);
	expect({2, 0, 1});
	list_clear(&list);

	// Equal keys keep insertion order (stable).
	Item a[5];
	const int keys[] = {3, 1, 3, 2, 1};
	for (int i = 0; i < 5; i++) {
		a[i].value = keys[i];
		list_insert_sorted(&list, ascending, nullptr, &a[i].le, &a[i]);
	}
	expect({1, 1, 2, 3, 3});
	// Values alone cannot tell equal keys apart, so the addresses are checked. The order is a[1],
	// a[4], a[3], a[0], a[2]: the first 1 leads and the second 3 ends the list.
	EXPECT_EQ(list_head(&list), &a[1].le);
	EXPECT_EQ(list_tail(&list), &a[2].le);
}

TEST_F(ListTest, SortOrderedListMakesOnePass)
{
	for (int i = 0; i < 6; i++)
		list_append(&list, &items[i].le, &items[i]);
	int calls = 0;
	list_sort(&list, ascending, &calls);
	// Six elements have five neighbouring pairs, and a list already in order needs each compared
	// just once.
	EXPECT_EQ(calls, 5);
	expect({0, 1, 2, 3, 4, 5});
}

TEST_F(ListTest, SortReversedList)
{
	for (int i = 5; i >= 0; i--)
		list_append(&list, &items[i].le, &items[i]);
	list_sort(&list, ascending, nullptr);
	expect({0, 1, 2, 3, 4, 5});
}

TEST_F(ListTest, ApplyWalksBothWaysAndStops)
{
	for (int i = 0; i < 5; i++)
		list_append(&list, &items[i].le, &items[i]);

	std::vector<int> seen;
	auto collect = [](struct le *le, void *arg) {
		static_cast<std::vector<int> *>(arg)->push_back(static_cast<Item *>(le->data)->value);
		// Returning true ends the walk, and list_apply then returns that element. Value 2 is third
		// from either end of 0 to 4, so each direction sees three values.
		return static_cast<Item *>(le->data)->value == 2;
	};
	EXPECT_EQ(list_apply(&list, true, collect, &seen), &items[2].le);
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
	seen.clear();
	EXPECT_EQ(list_apply(&list, false, collect, &seen), &items[2].le);
	EXPECT_EQ(seen, (std::vector<int>{4, 3, 2}));
}

// Allocated with mem_zalloc, which leaves the link zeroed and so unlinked. The counter belongs to
// the test and must outlive the object.
struct Owned {
	struct le le;
	int *destroyed;
};

void owned_destructor(void *data)
{
	auto *o = static_cast<Owned *>(data);
	// Already unlinked by whoever released us; unlinking again is harmless.
	list_unlink(&o->le);
	++*o->destroyed;
}

TEST(ListOwnership, ApplyHandlerMayReleaseTheCurrentElement)
{
	struct list list = LIST_INIT;
	int destroyed = 0;
	for (int i = 0; i < 5; i++) {
		auto *o = static_cast<Owned *>(mem_zalloc(sizeof(Owned), owned_destructor));
		o->destroyed = &destroyed;
		list_append(&list, &o->le, o);
	}

	int visited = 0;
	struct Ctx {
		int *visited;
	} ctx{&visited};
	// The link lies inside the object being released, so after this handler returns le is gone.
	// list_apply must have fetched the next element before the call.
	auto release = [](struct le *le, void *arg) {
		++*static_cast<Ctx *>(arg)->visited;
		list_unlink(le);
		// Reading le->data here relies on list_unlink leaving the data pointer in place.
		mem_deref(le->data);
		return false;
	};
	EXPECT_EQ(list_apply(&list, true, release, &ctx), nullptr);
	EXPECT_EQ(visited, 5);
	EXPECT_EQ(destroyed, 5);
	EXPECT_EQ(list_count(&list), 0u);
	EXPECT_EQ(list_head(&list), nullptr);
}

TEST(ListOwnership, FlushReleasesEveryDataOnce)
{
	struct list list = LIST_INIT;
	int destroyed = 0;
	Owned *kept = nullptr;
	for (int i = 0; i < 4; i++) {
		auto *o = static_cast<Owned *>(mem_zalloc(sizeof(Owned), owned_destructor));
		o->destroyed = &destroyed;
		list_append(&list, &o->le, o);
		// The extra reference keeps the third object alive through the flush, so its cleared link
		// can be inspected afterwards.
		if (i == 2)
			kept = static_cast<Owned *>(mem_ref(o));
	}
	list_flush(&list);
	// The flush drops one reference per element: three objects die and the kept one survives.
	EXPECT_EQ(destroyed, 3);
	EXPECT_EQ(list_count(&list), 0u);
	EXPECT_EQ(list_head(&list), nullptr);
	EXPECT_EQ(list_tail(&list), nullptr);
	EXPECT_EQ(kept->le.list, nullptr);
	// Unlike list_unlink, a flush clears the data pointer too.
	EXPECT_EQ(kept->le.data, nullptr);
	mem_deref(kept);
	EXPECT_EQ(destroyed, 4);
}

TEST_F(ListTest, ClearZeroesElementsWithoutReleasing)
{
	for (int i = 0; i < 3; i++)
		list_append(&list, &items[i].le, &items[i]);
	list_clear(&list);
	expect({});
	// Every field is checked, since a leftover list pointer would make a later append refuse the
	// item as already linked.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(items[i].le.list, nullptr);
		EXPECT_EQ(items[i].le.prev, nullptr);
		EXPECT_EQ(items[i].le.next, nullptr);
		EXPECT_EQ(items[i].le.data, nullptr);
	}
}

// Hash tables

TEST(HashTable, AllocNeedsAPowerOfTwo)
{
	struct Case {
		uint32_t bsize;
		int err;
	};
	// One is a power of two and is accepted; zero is not.
	const Case cases[] = {{0, RV_EINVAL}, {3, RV_EINVAL}, {6, RV_EINVAL}, {1, 0}, {8, 0}};
	for (const auto &c : cases) {
		struct hash *h = nullptr;
		EXPECT_EQ(hash_alloc(&h, c.bsize), c.err) << c.bsize;
		EXPECT_EQ(h != nullptr, c.err == 0);
		mem_deref(h);
	}
	EXPECT_EQ(hash_alloc(nullptr, 8), RV_EINVAL);
}

TEST(HashTable, ValidSize)
{
	struct Case {
		size_t n;
		uint32_t want;
	};
	// Sizes round up to a power of two, so 5 gives 8 and 9 gives 16, with 1 as the least. Results
	// stop at 2^31, the largest power of two that fits 32 bits, even for 2^40.
	const Case cases[] = {
		{0, 1},
		{1, 1},
		{5, 8},
		{8, 8},
		{9, 16},
		{(size_t{1} << 31) - 1, 1u << 31},
		{size_t{1} << 31, 1u << 31},
		{(size_t{1} << 31) + 1, 1u << 31},
		{size_t{1} << 40, 1u << 31},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hash_valid_size(c.n), c.want) << c.n;
}

struct Entry {
	struct le le = LE_INIT;
	std::string key;
};

// Entries with different keys can share a bucket, so a lookup has to compare the key itself. The
// argument must point to a std::string.
bool key_eq(struct le *le, void *arg)
{
	return static_cast<Entry *>(le->data)->key == *static_cast<std::string *>(arg);
}

TEST(HashTable, AppendLookupApplyAndFlush)
{
	struct hash *h = nullptr;
	ASSERT_EQ(hash_alloc(&h, 4), 0);

	const char *keys[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
	// Sized once up front: the table links to the entries by address, so the vector must not grow
	// while they are linked.
	std::vector<Entry> entries(6);
	for (int i = 0; i < 6; i++) {
		entries[i].key = keys[i];
		hash_append(h, hash_joaat_str(keys[i]), &entries[i].le, &entries[i]);
	}

	for (int i = 0; i < 6; i++) {
		std::string k = keys[i];
		struct le *le = hash_lookup(h, hash_joaat_str(keys[i]), key_eq, &k);
		ASSERT_NE(le, nullptr) << keys[i];
		EXPECT_EQ(le->data, &entries[i]);
		// Six entries in four buckets force at least one shared bucket. The bucket found by hash
		// must be the very list the element is linked to.
		EXPECT_EQ(hash_list(h, hash_joaat_str(keys[i])), le->list);
	}
	std::string missing = "omega";
	EXPECT_EQ(hash_lookup(h, hash_joaat_str("omega"), key_eq, &missing), nullptr);
	EXPECT_EQ(hash_lookup(nullptr, 1, key_eq, &missing), nullptr);
	EXPECT_EQ(hash_lookup(h, 1, nullptr, nullptr), nullptr);
	EXPECT_EQ(hash_list(nullptr, 1), nullptr);

	std::string target = "zeta";
	// Takes no hash, so it has to search across buckets until the handler returns true.
	EXPECT_EQ(hash_apply(h, key_eq, &target), &entries[5].le);

	hash_unlink(&entries[5].le);
	EXPECT_EQ(hash_lookup(h, hash_joaat_str("zeta"), key_eq, &target), nullptr);

	// The vector owns the entries, so they are detached, not released, before the table goes.
	hash_clear(h);
	for (auto &e : entries)
		EXPECT_EQ(e.le.list, nullptr);
	mem_deref(h);
}

TEST(HashTable, FlushReleasesData)
{
	struct hash *h = nullptr;
	ASSERT_EQ(hash_alloc(&h, 2), 0);
	int destroyed = 0;
	for (uint32_t k = 0; k < 5; k++) {
		auto *o = static_cast<Owned *>(mem_zalloc(sizeof(Owned), owned_destructor));
		o->destroyed = &destroyed;
		// The counter serves directly as the hash. Five objects in two buckets mean that the flush
		// must empty chains longer than one.
		hash_append(h, k, &o->le, o);
	}
	hash_flush(h);
	EXPECT_EQ(destroyed, 5);
	EXPECT_EQ(list_count(hash_list(h, 0)), 0u);
	mem_deref(h);
}

// Hash functions

uint32_t joaat_s(const char *s)
{
	return hash_joaat(reinterpret_cast<const uint8_t *>(s), std::strlen(s));
}

TEST(HashFunctions, KnownValues)
{
	EXPECT_EQ(hash_joaat(reinterpret_cast<const uint8_t *>(""), 0), 0u);
	EXPECT_EQ(hash_joaat_str(""), 0u);
	EXPECT_EQ(joaat_s("a"), 0xca2e9442u);
	EXPECT_EQ(joaat_s("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
	EXPECT_EQ(hash_joaat_str("a"), 0xca2e9442u);

	EXPECT_EQ(hash_fast_str(""), 0x811C9DC5u);
	EXPECT_EQ(hash_fast_str("a"), 0xe40c292cu);
	EXPECT_EQ(hash_fast_str("foobar"), 0xbf9cf968u);
	// A null string gives 0, not the starting value of the hash.
	EXPECT_EQ(hash_fast_str(nullptr), 0u);

	EXPECT_EQ(hash_joaat_ci(nullptr, 3), 0u);
	EXPECT_EQ(hash_joaat_pl(nullptr), 0u);
}

TEST(HashFunctions, CaseInsensitiveVariants)
{
	// Letters are folded to lower case before hashing, so the result equals the plain hash of the
	// lower-case text.
	EXPECT_EQ(hash_joaat_ci("ABC", 3), joaat_s("abc"));
	EXPECT_EQ(hash_joaat_str_ci("ABC"), joaat_s("abc"));
	EXPECT_EQ(hash_joaat_str_ci("Content-Type"), hash_joaat_str("content-type"));

	struct pl pl = {"abc", 3};
	EXPECT_EQ(hash_joaat_pl(&pl), joaat_s("abc"));
}

TEST(HashFunctions, HighBytesAreSignedInStringVariants)
{
	const char text[] = "caf\xc3\xa9";
	struct pl pl = {text, 5};
	// The string variant widens bytes as signed, so 0xc3 enters as 0xffffffc3, while the
	// pointer-and-length variant adds 0xc3. The two agree on ASCII only, so a table must not mix
	// them for other text.
	EXPECT_NE(hash_joaat_str(text), hash_joaat_pl(&pl));
	EXPECT_EQ(hash_joaat_pl(&pl), hash_joaat(reinterpret_cast<const uint8_t *>(text), 5));
	EXPECT_EQ(hash_joaat_str_ci(text), hash_joaat_ci(text, 5));

	// FNV-1a XORs the sign-extended byte.
	uint32_t h = 2166136261u;
	// Byte 0x80 is -128 when signed, which widens to 0xffffff80.
	h ^= 0xffffff80u;
	h *= 16777619u;
	EXPECT_EQ(hash_fast_str("\x80"), h);
}

// The SIP stack keys its header table by the case-insensitive hash AND 4095.
TEST(HashFunctions, SipHeaderIds)
{
	struct Case {
		const char *name;
		int id;
	};
	// The mask keeps the low 12 bits, so ids lie in 0 to 4095. A change to the hash or its case
	// folding would shift them.
	const Case cases[] = {
		{"Accept", 3186},
		{"Alert-Info", 274},
		{"Authorization", 2503},
		{"Call-ID", 3095},
		{"Call-Info", 586},
		{"Contact", 229},
		{"Content-Length", 3861},
		{"Content-Type", 809},
		{"CSeq", 746},
		{"Event", 3286},
		{"Expires", 1983},
		{"Flow-Timer", 584},
		{"From", 1963},
		{"History-Info", 2582},
		{"Max-Forwards", 3549},
		{"Min-Expires", 1121},
		{"Min-SE", 2847},
		{"Path", 2741},
		{"Proxy-Authenticate", 116},
		{"RAck", 2523},
		{"Reason", 3732},
		{"Record-Route", 278},
		{"Refer-Sub", 2458},
		{"Refer-To", 1521},
		{"Replaces", 2534},
		{"Require", 3905},
		{"Retry-After", 409},
		{"Route", 661},
		{"RSeq", 445},
		{"Server", 973},
		{"Service-Route", 1655},
		{"Session-Expires", 1979},
		{"Subscription-State", 2884},
		{"Supported", 119},
		{"To", 1449},
		{"Via", 3961},
		{"WWW-Authenticate", 2763},
	};
	for (const auto &c : cases) {
		std::string upper = c.name;
		// The cast to unsigned char matters because toupper is undefined for negative values other
		// than EOF.
		for (auto &ch : upper)
			ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
		EXPECT_EQ(static_cast<int>(hash_joaat_ci(c.name, std::strlen(c.name)) & 4095), c.id) << c.name;
		// SIP header names ignore case, so the upper-case spelling must map to the same id.
		EXPECT_EQ(static_cast<int>(hash_joaat_ci(upper.data(), upper.size()) & 4095), c.id) << upper;
	}
}

} // namespace
