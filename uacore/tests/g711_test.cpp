// G.711: the ITU mapping at its fixed points, round trips within the
// quantisation step, the order of the handler checks, and registration.
#include <uacore/g711.h>

#include <base/errnum.h>
#include <base/list.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

TEST(G711, MappingFixedPoints)
{
	struct Case {
		int16_t lin;
		uint8_t ulaw;
		uint8_t alaw;
	};
	// Silence, small values and full scale in both laws.
	for (const Case c : {Case{0, 0xff, 0xd5}, Case{-1, 0x7f, 0x55}, Case{32767, 0x80, 0xaa},
		     Case{-32768, 0x00, 0x2a}, Case{1000, 0xce, 0xfa}, Case{-1000, 0x4e, 0x7a}}) {
		EXPECT_EQ(c.ulaw, g711_lin2ulaw(c.lin)) << c.lin;
		EXPECT_EQ(c.alaw, g711_lin2alaw(c.lin)) << c.lin;
	}
	EXPECT_EQ(0, g711_ulaw2lin(0xff));
	EXPECT_EQ(8, g711_alaw2lin(0xd5));
	EXPECT_EQ(32124, g711_ulaw2lin(0x80));
	EXPECT_EQ(32256, g711_alaw2lin(0xaa));
}

TEST(G711, RoundTripStaysWithinTheSegmentStep)
{
	for (int v = -32768; v <= 32767; v += 7) {
		const auto s = (int16_t)v;
		const int u = g711_ulaw2lin(g711_lin2ulaw(s));
		const int a = g711_alaw2lin(g711_lin2alaw(s));
		// The step doubles per segment: at most 1/16 of the magnitude + 16.
		const int tol = std::abs(v) / 16 + 16;
		ASSERT_LE(std::abs(u - v), tol) << v;
		ASSERT_LE(std::abs(a - v), tol) << v;
	}
	// Decoding all 256 codes and encoding again gives the code back.
	for (int c = 0; c < 256; ++c) {
		if (c != 0x7f) { // -0 in µ-law encodes as +0
			EXPECT_EQ(c, g711_lin2ulaw(g711_ulaw2lin((uint8_t)c))) << c;
		}
		EXPECT_EQ(c, g711_lin2alaw(g711_alaw2lin((uint8_t)c))) << c;
	}
}

TEST(G711, HandlerChecksInOrder)
{
	int16_t s[160] = {};
	float f[160] = {};
	uint8_t buf[160];
	size_t len = 160;
	bool marker = false;
	EXPECT_EQ(RV_EINVAL, pcmu_encode(nullptr, &marker, nullptr, &len, AUFMT_S16LE, s, 160));
	len = 80;
	EXPECT_EQ(RV_ENOMEM, pcma_encode(nullptr, &marker, buf, &len, AUFMT_FLOAT, f, 160)) << "room before format";
	len = 160;
	EXPECT_EQ(RV_ENOTSUP, pcmu_encode(nullptr, &marker, buf, &len, AUFMT_FLOAT, f, 160));
	ASSERT_EQ(0, pcmu_encode(nullptr, &marker, buf, &len, AUFMT_S16LE, s, 160));
	EXPECT_EQ(160u, len);
	size_t n = 100;
	EXPECT_EQ(RV_ENOMEM, pcma_decode(nullptr, AUFMT_S16LE, s, &n, false, buf, 160));
	n = 160;
	ASSERT_EQ(0, pcmu_decode(nullptr, AUFMT_S16LE, s, &n, false, buf, 160));
	EXPECT_EQ(160u, n);
}

TEST(G711, RegistersPcmuThenPcma)
{
	struct list l = LIST_INIT;
	ASSERT_EQ(0, g711_module_init(&l));
	ASSERT_EQ(2u, list_count(&l));
	EXPECT_STREQ("PCMU", static_cast<struct aucodec *>(list_head(&l)->data)->name);
	const struct aucodec *a = aucodec_find(&l, "pcma", 8000, 1);
	ASSERT_NE(nullptr, a);
	EXPECT_STREQ("8", a->pt);
	ASSERT_EQ(0, g711_module_close());
	EXPECT_EQ(0u, list_count(&l));
}

} // namespace
