/*
 * Checks a growable byte buffer that has a storage pointer, a capacity and two offsets: pos, where
 * the next read or write takes place, and end, where the valid data stops. Buffers mostly come
 * from make(), whose smart pointer drops the reference at the end of a test, and text() gives
 * their content for comparison. Writes move pos forward, so a test that reads its data back sets
 * pos first. Refused reads run inside stderr_of(), which lets a test check the message together
 * with offsets that must not have moved.
 */
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testing::HasSubstr;

// Runs fn with standard error captured and returns what it printed.
template <typename Fn>
std::string stderr_of(Fn fn)
{
	// Only one capture of standard error can be active at a time, so calls to this helper must not
	// be nested.
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

struct MbufDeleter {
	// Drops one reference and does not free outright, so storage shared with another buffer
	// outlives this owner.
	void operator()(struct mbuf *mb) const { mem_deref(mb); }
};
using MbufPtr = std::unique_ptr<struct mbuf, MbufDeleter>;

MbufPtr make(size_t size)
{
	return MbufPtr(mbuf_alloc(size));
}

std::string text(const struct mbuf *mb)
{
	// Takes everything from the start up to end and ignores pos. The explicit length keeps zero
	// bytes in the content.
	return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

TEST(MbufAlloc, DefaultCapacity)
{
	// A size of 0 asks for the default capacity and does not give an empty buffer.
	auto mb = make(0);
	ASSERT_TRUE(mb);
	EXPECT_EQ(mb->size, 512u);
	EXPECT_EQ(mb->pos, 0u);
	EXPECT_EQ(mb->end, 0u);
	auto mb2 = make(100);
	EXPECT_EQ(mb2->size, 100u);
}

TEST(MbufAlloc, MissingBufferArguments)
{
	// With a null buffer, functions that return a pointer give null, writers give an error,
	// readers give 0 and those without a result simply return.
	EXPECT_EQ(mbuf_alloc_ref(nullptr), nullptr);
	EXPECT_EQ(mbuf_dup(nullptr), nullptr);
	EXPECT_EQ(mbuf_resize(nullptr, 10), RV_EINVAL);
	EXPECT_EQ(mbuf_write_mem(nullptr, "x", 1), RV_EINVAL);
	EXPECT_EQ(mbuf_write_u8(nullptr, 1), RV_EINVAL);
	EXPECT_EQ(mbuf_write_u64(nullptr, 1), RV_EINVAL);
	EXPECT_EQ(mbuf_write_str(nullptr, "x"), RV_EINVAL);
	EXPECT_EQ(mbuf_set_posend(nullptr, 0, 0), RV_EINVAL);
	EXPECT_EQ(mbuf_read_u32(nullptr), 0u);
	EXPECT_EQ(mbuf_get_left(nullptr), 0u);
	mbuf_init(nullptr);
	mbuf_reset(nullptr);
	mbuf_trim(nullptr);

	auto mb = make(8);
	EXPECT_EQ(mbuf_write_mem(mb.get(), nullptr, 1), RV_EINVAL);
	EXPECT_EQ(mbuf_write_str(mb.get(), nullptr), RV_EINVAL);
	EXPECT_EQ(mbuf_write_pl(mb.get(), nullptr), RV_EINVAL);
	// A pl without a pointer is refused just like a missing pl.
	struct pl empty = {nullptr, 0};
	EXPECT_EQ(mbuf_write_pl(mb.get(), &empty), RV_EINVAL);
	EXPECT_EQ(mbuf_fill(mb.get(), 'x', 0), RV_EINVAL);
	uint8_t b;
	EXPECT_EQ(mbuf_read_mem(mb.get(), nullptr, 1), RV_EINVAL);
	EXPECT_EQ(mbuf_read_mem(nullptr, &b, 1), RV_EINVAL);
	EXPECT_EQ(mbuf_strdup(mb.get(), nullptr, 1), RV_EINVAL);
	// None of the refused calls above may have moved the offsets.
	EXPECT_EQ(mb->pos, 0u);
	EXPECT_EQ(mb->end, 0u);
}

TEST(MbufGrowth, EmbeddedBufferGetsDefaultCapacity)
{
	struct mbuf mb;
	// Filling the struct with 0xff first proves that mbuf_init() sets the fields itself and does
	// not rely on zeroed memory.
	std::memset(&mb, 0xff, sizeof(mb));
	mbuf_init(&mb);
	EXPECT_EQ(mb.buf, nullptr);
	EXPECT_EQ(mb.size, 0u);
	EXPECT_EQ(mbuf_write_u8(&mb, 0x42), 0);
	EXPECT_EQ(mb.size, 512u);
	EXPECT_EQ(mb.pos, 1u);
	EXPECT_EQ(mb.end, 1u);
	// Releases the storage of a buffer that lives on the stack, where no smart pointer does it.
	mbuf_reset(&mb);
	EXPECT_EQ(mb.buf, nullptr);
	EXPECT_EQ(mb.size, 0u);
}

TEST(MbufGrowth, DoublesOrFitsTheWrite)
{
	struct Case {
		size_t initial;
		size_t write;
		size_t want;
	};
	// When a write does not fit, the new size is the larger of twice the old size and the size
	// needed. From 512, a write of 1000 gives 1024, while 3000 exceeds 1024 and gives exactly
	// 3000.
	const Case cases[] = {
		{512, 512, 512},   // fits exactly
		{512, 1000, 1024}, // doubled
		{512, 3000, 3000}, // doubling too small
		{1, 2, 2},
	};
	for (const auto &c : cases) {
		auto mb = make(c.initial);
		std::string data(c.write, 'q');
		EXPECT_EQ(mbuf_write_mem(mb.get(), data.data(), data.size()), 0);
		EXPECT_EQ(mb->size, c.want) << c.write;
		EXPECT_EQ(text(mb.get()), data);
	}
}

TEST(MbufWrite, WritingInsideKeepsTheEnd)
{
	auto mb = make(16);
	ASSERT_EQ(mbuf_write_str(mb.get(), "0123456789"), 0);
	// The write replaces bytes 3 and 4 and leaves pos at 5. As 5 is below the old end of 10, end
	// stays and the tail survives.
	mb->pos = 3;
	ASSERT_EQ(mbuf_write_mem(mb.get(), "ab", 2), 0);
	EXPECT_EQ(mb->pos, 5u);
	EXPECT_EQ(mb->end, 10u);
	EXPECT_EQ(text(mb.get()), "012ab56789");
}

TEST(MbufWrite, IntegersRoundTripInHostOrder)
{
	auto mb = make(0);
	ASSERT_EQ(mbuf_write_u8(mb.get(), 0x12), 0);
	// Values are packed without padding: this one starts at offset 1, the next at 3, the 64-bit
	// one at 7 and the fill at 15, which makes 18 bytes.
	ASSERT_EQ(mbuf_write_u16(mb.get(), 0x3456), 0);
	ASSERT_EQ(mbuf_write_u32(mb.get(), 0x789abcde), 0);
	ASSERT_EQ(mbuf_write_u64(mb.get(), 0x0102030405060708ull), 0);
	ASSERT_EQ(mbuf_fill(mb.get(), 0xee, 3), 0);
	EXPECT_EQ(mb->end, 1u + 2 + 4 + 8 + 3);

	// little-endian layout on this target
	EXPECT_EQ(mb->buf[1], 0x56);
	EXPECT_EQ(mb->buf[2], 0x34);

	// Only pos goes back. mbuf_rewind() would clear end too and leave nothing to read.
	mb->pos = 0;
	EXPECT_EQ(mbuf_read_u8(mb.get()), 0x12);
	EXPECT_EQ(mbuf_read_u16(mb.get()), 0x3456);
	EXPECT_EQ(mbuf_read_u32(mb.get()), 0x789abcdeu);
	EXPECT_EQ(mbuf_read_u64(mb.get()), 0x0102030405060708ull);
	uint8_t fill[3];
	EXPECT_EQ(mbuf_read_mem(mb.get(), fill, 3), 0);
	EXPECT_EQ(fill[2], 0xee);
	EXPECT_EQ(mbuf_get_left(mb.get()), 0u);
}

TEST(MbufWrite, PlAndPlSkip)
{
	const char *msg = "Via: a;rport;branch=z9";
	struct pl outer = {msg, std::strlen(msg)};
	struct pl inner = {msg + 6, 6}; // ";rport"

	// Smaller than the 22 bytes of the message, so the first write has to grow the storage too.
	auto mb = make(4);
	ASSERT_EQ(mbuf_write_pl(mb.get(), &outer), 0);
	EXPECT_EQ(text(mb.get()), msg);

	mbuf_rewind(mb.get());
	// The part to skip is found by its address inside the outer text and not by its content. Bytes
	// 0 to 5 and 12 to 21 are written, and 6 to 11 are left out.
	ASSERT_EQ(mbuf_write_pl_skip(mb.get(), &outer, &inner), 0);
	EXPECT_EQ(text(mb.get()), "Via: a;branch=z9");

	// Skip parts against the tail "a;rport;branch=z9" of the message.
	struct pl tail = {msg + 5, outer.l - 5};
	struct Case {
		const char *p;
		size_t l;
		int err;
	};
	// The tail covers offsets 5 to 21. A skip part at 20 with length 3 would end at 23, past the
	// limit of 22. Both edges are allowed: skipping the whole tail writes nothing, and an empty
	// part at 22 skips nothing.
	const Case cases[] = {
		{msg + 4, 2, RV_ERANGE},  // starts before it
		{msg + 20, 3, RV_ERANGE}, // runs past its end
		{msg + 5, tail.l, 0},     // the whole of it
		{msg + outer.l, 0, 0},    // empty, at the very end
	};
	for (const auto &c : cases) {
		mbuf_rewind(mb.get());
		struct pl skip = {c.p, c.l};
		EXPECT_EQ(mbuf_write_pl_skip(mb.get(), &tail, &skip), c.err) << c.l;
		// A refused call must not leave the first half of the text behind.
		if (c.err) {
			EXPECT_EQ(mb->end, 0u);
		}
	}
	EXPECT_EQ(mbuf_write_pl_skip(mb.get(), &outer, nullptr), RV_EINVAL);
}

TEST(MbufRead, PastTheEndIsRefusedWithoutMoving)
{
	auto mb = make(8);
	ASSERT_EQ(mbuf_write_u8(mb.get(), 7), 0);
	mb->pos = 0;

	// The 0 returned here looks the same as a stored zero, so the message and the unchanged pos
	// are what tell a refused read from a real one.
	std::string err = stderr_of([&] { EXPECT_EQ(mbuf_read_u16(mb.get()), 0); });
	EXPECT_THAT(err, HasSubstr("mbuf: tried to read beyond mbuf end (2 > 1)"));
	EXPECT_EQ(mb->pos, 0u);

	// The filler would show a partial copy of the one byte that is there.
	uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
	err = stderr_of([&] { EXPECT_EQ(mbuf_read_mem(mb.get(), out, 4), RV_EOVERFLOW); });
	EXPECT_THAT(err, HasSubstr("(4 > 1)"));
	EXPECT_EQ(out[0], 0xaa);
	EXPECT_EQ(mb->pos, 0u);

	char *str = nullptr;
	err = stderr_of([&] { EXPECT_EQ(mbuf_strdup(mb.get(), &str, 2), RV_EOVERFLOW); });
	EXPECT_THAT(err, HasSubstr("(2 > 1)"));
	EXPECT_EQ(str, nullptr);
	EXPECT_EQ(mb->pos, 0u);

	// The plus sign turns each lambda into a plain function pointer. Both must have the same type
	// for the list, which is why the 32-bit result is widened.
	for (auto reader : {+[](struct mbuf *m) { return uint64_t{mbuf_read_u32(m)}; },
		     +[](struct mbuf *m) { return mbuf_read_u64(m); }}) {
		stderr_of([&] { EXPECT_EQ(reader(mb.get()), 0u); });
		EXPECT_EQ(mb->pos, 0u);
	}
}

TEST(MbufRead, PositionBeyondEndLeavesNothing)
{
	auto mb = make(16);
	ASSERT_EQ(mbuf_write_str(mb.get(), "abc"), 0);
	mb->pos = 10; // a caller moved past the end
	// A plain unsigned 3 - 10 would wrap round to a huge count, so this case has to be answered
	// with 0.
	EXPECT_EQ(mbuf_get_left(mb.get()), 0u);
	uint8_t b;
	std::string err = stderr_of([&] { EXPECT_EQ(mbuf_read_mem(mb.get(), &b, 1), RV_EOVERFLOW); });
	EXPECT_THAT(err, HasSubstr("(1 > 0)"));
	EXPECT_EQ(mbuf_read_u8(mb.get()), 0);
}

TEST(MbufRead, StrdupTerminates)
{
	auto mb = make(16);
	ASSERT_EQ(mbuf_write_str(mb.get(), "hello world"), 0);
	mb->pos = 6;
	char *str = nullptr;
	// Copies bytes 6 to 10 and moves pos to 11. The result is a separate allocation that the
	// caller must release.
	ASSERT_EQ(mbuf_strdup(mb.get(), &str, 5), 0);
	EXPECT_STREQ(str, "world");
	EXPECT_EQ(mb->pos, 11u);
	mem_deref(str);

	// Nothing is left to read now, yet length 0 succeeds and gives an empty string and not null.
	ASSERT_EQ(mbuf_strdup(mb.get(), &str, 0), 0);
	EXPECT_STREQ(str, "");
	mem_deref(str);
}

TEST(MbufPosEnd, OnlyConsistentValuesAreTaken)
{
	auto mb = make(8);
	ASSERT_EQ(mbuf_write_str(mb.get(), "abcd"), 0);

	// Both offsets are checked before either is stored, so the values left by the write, 4 and 4,
	// remain.
	std::string err = stderr_of([&] { EXPECT_EQ(mbuf_set_posend(mb.get(), 5, 3), RV_ERANGE); });
	EXPECT_THAT(err, HasSubstr("mbuf: set_posend: pos 5 > end 3"));
	EXPECT_EQ(mb->pos, 4u);
	EXPECT_EQ(mb->end, 4u);

	err = stderr_of([&] { EXPECT_EQ(mbuf_set_posend(mb.get(), 1, 9), RV_ERANGE); });
	EXPECT_THAT(err, HasSubstr("mbuf: set_posend: end 9 > size 8"));
	EXPECT_EQ(mb->end, 4u);

	// An end equal to the capacity is the largest one accepted, even though only four bytes were
	// written.
	EXPECT_EQ(mbuf_set_posend(mb.get(), 1, 8), 0);
	EXPECT_EQ(mb->pos, 1u);
	EXPECT_EQ(mb->end, 8u);
}

TEST(MbufShare, RefSharesStorageUntilItGrows)
{
	auto a = make(8);
	ASSERT_EQ(mbuf_write_str(a.get(), "abcd"), 0);
	MbufPtr b(mbuf_alloc_ref(a.get()));
	ASSERT_TRUE(b);
	EXPECT_EQ(b->buf, a->buf);
	// The offsets are copied at this point and are separate from then on; only the storage is
	// shared.
	EXPECT_EQ(b->pos, 4u);
	EXPECT_EQ(b->end, 4u);
	EXPECT_EQ(mem_nrefs(a->buf), 2u);

	// Within capacity: written into the shared storage.
	ASSERT_EQ(mbuf_write_u8(b.get(), 'e'), 0);
	// The byte shows up in the storage of both, but a still has end 4 and does not count it as
	// content.
	EXPECT_EQ(a->buf[4], 'e');

	// Growth gives the writer a private copy.
	ASSERT_EQ(mbuf_write_str(b.get(), "fghijk"), 0);
	// Five bytes plus six make 11, more than the capacity of 8, so b moves to new storage and
	// gives up its reference to the old one.
	EXPECT_NE(b->buf, a->buf);
	EXPECT_EQ(mem_nrefs(a->buf), 1u);
	EXPECT_EQ(text(b.get()), "abcdefghijk");
	EXPECT_EQ(a->end, 4u);

	// The original buffer goes on with its own storage.
	a.reset();
	EXPECT_EQ(text(b.get()), "abcdefghijk");
}

TEST(MbufShare, DupCopiesTheWholeStorage)
{
	auto a = make(32);
	ASSERT_EQ(mbuf_write_str(a.get(), "payload"), 0);
	a->pos = 2;
	MbufPtr d(mbuf_dup(a.get()));
	ASSERT_TRUE(d);
	EXPECT_NE(d->buf, a->buf);
	// The full capacity is carried over and not just the 7 bytes in use.
	EXPECT_EQ(d->size, 32u);
	EXPECT_EQ(d->pos, 2u);
	EXPECT_EQ(d->end, 7u);
	EXPECT_EQ(text(d.get()), "payload");
	a->buf[0] = 'P';
	EXPECT_EQ(d->buf[0], 'p');
}

TEST(MbufTrim, ShrinksToEndOnly)
{
	auto mb = make(64);
	mbuf_trim(mb.get());
	EXPECT_EQ(mb->size, 64u); // end 0: storage kept
	EXPECT_NE(mb->buf, nullptr);

	ASSERT_EQ(mbuf_write_str(mb.get(), "trim me"), 0);
	mbuf_trim(mb.get());
	EXPECT_EQ(mb->size, 7u);
	EXPECT_EQ(text(mb.get()), "trim me");
	// After trimming, size equals end, so the next write at this position has to grow the storage
	// again.
	EXPECT_EQ(mbuf_get_space(mb.get()), 0u);
}

TEST(MbufResize, KeepsPosAndEnd)
{
	struct mbuf mb;
	mbuf_init(&mb);
	// Also works on a buffer without storage and then allocates it.
	ASSERT_EQ(mbuf_resize(&mb, 10), 0);
	EXPECT_EQ(mb.size, 10u);
	ASSERT_EQ(mbuf_write_str(&mb, "12345"), 0);
	ASSERT_EQ(mbuf_resize(&mb, 100), 0);
	EXPECT_EQ(mb.pos, 5u);
	EXPECT_EQ(mb.end, 5u);
	// The shift is done in size_t because 1 << 32 would overflow an int. The refused size leaves
	// the existing storage and its capacity untouched.
	EXPECT_EQ(mbuf_resize(&mb, size_t{1} << 32), RV_ENOMEM);
	EXPECT_EQ(mb.size, 100u);
	mbuf_reset(&mb);
}

} // namespace
