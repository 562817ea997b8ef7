// Video frame utilities: format names, frame sizes and plane layout,
// copies across line sizes, the pixel converter's colours, scaling,
// rectangles and refusals, and RTP timestamps as microseconds.
#include <uacore/vidutil.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Owns one allocated frame for the length of a scope, so a test can stop at a failed ASSERT and
// the frame is still released. A failed allocation is reported with the format's name but doesn't
// end the test.
struct Frame {
	struct vidframe *f = nullptr;
	Frame(enum vidfmt fmt, unsigned w, unsigned h)
	{
		const struct vidsz sz = {w, h};
		EXPECT_EQ(0, vidframe_alloc(&f, fmt, &sz)) << vidfmt_name(fmt);
	}
	~Frame() { mem_deref(f); }
	// A copy would hold the same pointer and its destructor would drop the same reference a second
	// time.
	Frame(const Frame &) = delete;
	Frame &operator=(const Frame &) = delete;
};

// A pixel of any format as Y, U, V or R, G, B.
struct Px {
	// Signed ints, so that a difference between two components can go below zero before its
	// absolute value is taken.
	int a, b, c;
};

// Reads one pixel back as three components, without converting between colour families: YUV
// formats give Y, U, V and RGB formats give R, G, B. The caller must keep x and y inside the
// frame.
Px pixel(const struct vidframe *f, unsigned x, unsigned y)
{
	uint8_t *const *d = f->data;
	const uint16_t *ls = f->linesize;
	switch (f->fmt) {
	case VID_FMT_YUV420P:
		// Four luma pixels share one chroma sample, so both coordinates are halved: pixel (5, 3)
		// takes U and V from column 2 of row 1.
		return {d[0][y * ls[0] + x], d[1][y / 2 * ls[1] + x / 2], d[2][y / 2 * ls[2] + x / 2]};
	case VID_FMT_YUV444P:
		return {d[0][y * ls[0] + x], d[1][y * ls[1] + x], d[2][y * ls[2] + x]};
	case VID_FMT_NV12:
		// U and V alternate in the second plane, so x is rounded down to even to find the pair: x
		// = 5 reads U at byte 4 and V at byte 5.
		return {d[0][y * ls[0] + x], d[1][y / 2 * ls[1] + x / 2 * 2], d[1][y / 2 * ls[1] + x / 2 * 2 + 1]};
	case VID_FMT_RGB32: {
		// The bytes lie in memory as blue, green, red and a fourth one that is not read, hence the
		// reversed indices.
		const uint8_t *p = d[0] + y * ls[0] + x * 4;
		return {p[2], p[1], p[0]};
	}
	case VID_FMT_RGB565: {
		// The low byte comes first in memory.
		const unsigned v = d[0][y * ls[0] + x * 2] | d[0][y * ls[0] + x * 2 + 1] << 8;
		// Shifting back to an 8-bit scale leaves the lost low bits zero, so a full 255 reads as
		// 248 in red and blue and 252 in green. The converter test allows a tolerance of 8 for
		// this.
		return {int((v >> 11) << 3), int(((v >> 5) & 0x3f) << 2), int((v & 0x1f) << 3)};
	}
	default:
		ADD_FAILURE() << "no reader for " << vidfmt_name(f->fmt);
		return {};
	}
}

bool rgb_format(enum vidfmt f)
{
	return f == VID_FMT_RGB32 || f == VID_FMT_ARGB || f == VID_FMT_RGB565;
}

bool near(const Px &p, const Px &q, int tol)
{
	return std::abs(p.a - q.a) <= tol && std::abs(p.b - q.b) <= tol && std::abs(p.c - q.c) <= tol;
}

std::string text(const Px &p)
{
	return "(" + std::to_string(p.a) + "," + std::to_string(p.b) + "," + std::to_string(p.c) + ")";
}

TEST(VidFmt, Names)
{
	// The position in this list is the format's numeric value, so the order must follow the enum.
	const char *names[] = {
		"yuv420p", "yuyv422", "uyvy422", "rgb32", "argb", "rgb565", "nv12", "nv21", "yuv444p", "yuv422p"};
	for (int i = 0; i < 10; i++)
		EXPECT_STREQ(names[i], vidfmt_name(i)) << i;
	EXPECT_STREQ("???", vidfmt_name(10));
	EXPECT_STREQ("???", vidfmt_name(-1));
}

TEST(VidFrame, SizesAndPlanes)
{
	// Entries of linesize and rows beyond the number of planes are left zero and are never
	// compared.
	struct Case {
		enum vidfmt fmt;
		size_t bytes;         // for 640 x 480
		unsigned planes;      // planes laid out
		uint16_t linesize[3]; // of each plane
		unsigned rows[3];     // of each plane
	};
	const Case cases[] = {
		{VID_FMT_YUV420P, 460800, 3, {640, 320, 320}, {480, 240, 240}},
		{VID_FMT_YUYV422, 614400, 1, {1280}, {480}},
		{VID_FMT_UYVY422, 614400, 1, {1280}, {480}},
		{VID_FMT_RGB32, 1228800, 1, {2560}, {480}},
		{VID_FMT_ARGB, 1228800, 1, {2560}, {480}},
		{VID_FMT_RGB565, 614400, 1, {1280}, {480}},
		{VID_FMT_NV12, 460800, 2, {640, 640}, {480, 240}},
		{VID_FMT_NV21, 460800, 2, {640, 640}, {480, 240}},
		{VID_FMT_YUV444P, 921600, 3, {640, 640, 640}, {480, 480, 480}},
		{VID_FMT_YUV422P, 614400, 3, {640, 320, 320}, {480, 480, 480}},
	};
	const struct vidsz sz = {640, 480};
	for (const auto &c : cases) {
		const char *name = vidfmt_name(c.fmt);
		EXPECT_EQ(c.bytes, vidframe_size(c.fmt, &sz)) << name;
		std::vector<uint8_t> buf(c.bytes);
		// Left uninitialised on purpose of the check below: the init call itself has to set the
		// unused plane pointers to null.
		struct vidframe vf;
		vidframe_init_buf(&vf, c.fmt, &sz, buf.data());
		EXPECT_EQ(c.fmt, vf.fmt) << name;
		EXPECT_EQ(640u, vf.size.w) << name;
		// Offset at which the next plane must start. For yuv420p it goes 0, 307200, 384000 and
		// ends at 460800, the whole frame size.
		size_t end = 0;
		for (unsigned i = 0; i < 4; i++) {
			if (i >= c.planes) {
				EXPECT_EQ(nullptr, vf.data[i]) << name << " plane " << i;
				continue;
			}
			EXPECT_EQ(c.linesize[i], vf.linesize[i]) << name << " plane " << i;
			// Planes follow each other in the buffer.
			EXPECT_EQ(buf.data() + end, vf.data[i]) << name << " plane " << i;
			end += size_t(c.linesize[i]) * c.rows[i];
		}
		EXPECT_EQ(c.bytes, end) << name;
	}

	struct vidframe *vf = nullptr;
	// At 4 bytes a pixel, 20000 pixels make a line of 80000 bytes, more than the 16-bit linesize
	// can hold.
	const struct vidsz zero_w = {0, 2}, zero_h = {2, 0}, wide = {20000, 2};
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(&vf, VID_FMT_YUV420P, &zero_w));
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(&vf, VID_FMT_YUV420P, &zero_h));
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(&vf, VID_FMT_YUV420P, nullptr));
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(&vf, VID_FMT_N, &sz));
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(&vf, VID_FMT_RGB32, &wide)) << "lines wider than 65535 bytes";
	EXPECT_EQ(RV_EINVAL, vidframe_alloc(nullptr, VID_FMT_YUV420P, &sz));
	EXPECT_EQ(nullptr, vf);
	ASSERT_EQ(0, vidframe_alloc(&vf, VID_FMT_YUV420P, &sz));
	EXPECT_EQ(0, vf->data[0][0]) << "zeroed";
	mem_deref(vf);
}

TEST(VidFrame, CopyRowByRowAcrossLineSizes)
{
	// The fill below runs through data[0] across all three planes, which lie back to back: luma
	// gets 1 to 24, U 25 to 30 and V 31 to 36. Each byte is distinct, so a misplaced one shows.
	Frame src(VID_FMT_YUV420P, 6, 4);
	for (unsigned i = 0; i < 6 * 4 * 3 / 2; i++)
		src.f->data[0][i] = uint8_t(i + 1);
	// A destination with padded lines.
	std::vector<uint8_t> buf(1000, 0xee);
	struct vidframe dst = {};
	dst.fmt = VID_FMT_YUV420P;
	dst.size = {6, 4};
	dst.data[0] = buf.data();
	// The gaps leave ample room: luma takes 4 lines of 10 bytes and each chroma plane 2 lines of
	// 8.
	dst.data[1] = buf.data() + 400;
	dst.data[2] = buf.data() + 600;
	dst.linesize[0] = 10;
	dst.linesize[1] = dst.linesize[2] = 8;
	ASSERT_EQ(0, vidframe_copy(&dst, src.f));
	for (unsigned y = 0; y < 4; y++) {
		for (unsigned x = 0; x < 6; x++)
			EXPECT_EQ(src.f->data[0][y * 6 + x], dst.data[0][y * 10 + x]) << x << "," << y;
		EXPECT_EQ(0xee, dst.data[0][y * 10 + 6]) << "padding stays";
	}
	for (unsigned p = 1; p < 3; p++)
		for (unsigned y = 0; y < 2; y++)
			for (unsigned x = 0; x < 3; x++)
				EXPECT_EQ(src.f->data[p][y * 3 + x], dst.data[p][y * 8 + x]) << p;

	Frame other_size(VID_FMT_YUV420P, 4, 4), other_fmt(VID_FMT_NV12, 6, 4);
	EXPECT_EQ(RV_EINVAL, vidframe_copy(other_size.f, src.f));
	EXPECT_EQ(RV_EINVAL, vidframe_copy(other_fmt.f, src.f));
	EXPECT_EQ(RV_EINVAL, vidframe_copy(nullptr, src.f));
	// Shallow copies that borrow the planes of src and are never released themselves. Size and
	// format match each other, so the refusal can only come from the format.
	struct vidframe a = *src.f, b = *src.f;
	a.fmt = b.fmt = VID_FMT_N;
	EXPECT_EQ(RV_ENOTSUP, vidframe_copy(&a, &b));
}

// Every converter carries a colour across: red, green, blue and grey in
// the source come out as the same colour in the destination, also while
// scaling up or down.
TEST(VidConv, EachConverterKeepsColours)
{
	struct Colour {
		const char *name;
		// For example, grey 128 gives Y = 16 + 128 * 219 / 255, about 126, with both chroma values
		// at their midpoint of 128.
		Px rgb, yuv; // the same colour in both families (BT.601 studio range)
	};
	const Colour colours[] = {
		{"red", {255, 0, 0}, {81, 90, 240}},
		{"green", {0, 255, 0}, {145, 54, 34}},
		{"blue", {0, 0, 255}, {41, 240, 110}},
		{"grey", {128, 128, 128}, {126, 128, 128}},
	};
	struct Pair {
		enum vidfmt src, dst;
	};
	const Pair pairs[] = {
		{VID_FMT_YUV420P, VID_FMT_YUV420P},
		{VID_FMT_YUV420P, VID_FMT_RGB32},
		{VID_FMT_YUV420P, VID_FMT_RGB565},
		{VID_FMT_YUV420P, VID_FMT_NV12},
		{VID_FMT_YUYV422, VID_FMT_YUV420P},
		{VID_FMT_UYVY422, VID_FMT_YUV420P},
		{VID_FMT_RGB32, VID_FMT_YUV420P},
		{VID_FMT_ARGB, VID_FMT_YUV420P},
		{VID_FMT_NV12, VID_FMT_YUV420P},
		{VID_FMT_NV21, VID_FMT_YUV420P},
		{VID_FMT_RGB32, VID_FMT_YUV444P},
		{VID_FMT_NV12, VID_FMT_RGB32},
		{VID_FMT_NV21, VID_FMT_RGB32},
		{VID_FMT_YUV444P, VID_FMT_RGB32},
	};
	// The source is 8 x 6, so these are same size, doubled, and reduced by different factors in
	// width and height.
	const struct vidsz sizes[] = {{8, 6}, {16, 12}, {4, 4}};
	for (const auto &p : pairs) {
		// The destination comes first here, as in vidconv, while Pair lists the source first.
		EXPECT_TRUE(vidconv_supported(p.dst, p.src));
		for (const auto &c : colours) {
			for (const auto &dsz : sizes) {
				const std::string what = std::string(vidfmt_name(p.src)) + " -> " + vidfmt_name(p.dst) +
							 " " + c.name + " to " + std::to_string(dsz.w) + "x" +
							 std::to_string(dsz.h);
				Frame src(p.src, 8, 6), dst(p.dst, dsz.w, dsz.h);
				const Px in = rgb_format(p.src) ? c.rgb : c.yuv;
				vidframe_fill(src.f, uint8_t(in.a), uint8_t(in.b), uint8_t(in.c));
				vidconv(dst.f, src.f, nullptr);
				const Px want = rgb_format(p.dst) ? c.rgb : c.yuv;
				// rgb565 keeps 5 or 6 bits of each component.
				const int tol = p.dst == VID_FMT_RGB565 ? 8 : 3;
				// The step visits only the first and last row and column, so the four corners are
				// checked. A size of 1 would make the step zero and the loop endless.
				for (unsigned y = 0; y < dsz.h; y += dsz.h - 1)
					for (unsigned x = 0; x < dsz.w; x += dsz.w - 1)
						EXPECT_TRUE(near(pixel(dst.f, x, y), want, tol))
							<< what << " at " << x << "," << y << ": "
							<< text(pixel(dst.f, x, y)) << " want " << text(want);
			}
		}
	}
}

TEST(VidConv, NearestNeighbourScalingAndRectangles)
{
	// Left half dark, right half light; top and bottom differ in chroma.
	Frame src(VID_FMT_YUV420P, 4, 4);
	for (unsigned y = 0; y < 4; y++)
		for (unsigned x = 0; x < 4; x++)
			src.f->data[0][y * 4 + x] = x < 2 ? 50 : 200;
	// The chroma planes are 2 x 2, so entries 0 and 1 are the top row and 2 and 3 the bottom row.
	for (unsigned i = 0; i < 4; i++) {
		src.f->data[1][i] = i < 2 ? 100 : 160;
		src.f->data[2][i] = 128;
	}

	// Up by two: each source pixel becomes a 2 x 2 block.
	Frame up(VID_FMT_YUV420P, 8, 8);
	vidconv(up.f, src.f, nullptr);
	for (unsigned y = 0; y < 8; y++)
		for (unsigned x = 0; x < 8; x++)
			ASSERT_EQ(x < 4 ? 50 : 200, up.f->data[0][y * 8 + x]) << x << "," << y;
	EXPECT_EQ(100, up.f->data[1][0]);
	// Start of the last row in the 4 x 4 chroma plane, which must come from the bottom row of the
	// source.
	EXPECT_EQ(160, up.f->data[1][3 * 4]);

	// Into a rectangle: only the rectangle changes; an odd width and
	// height are rounded down to even.
	Frame dst(VID_FMT_YUV420P, 8, 8);
	vidframe_fill(dst.f, 16, 128, 128);
	// Position (2, 4), size 5 x 3, which is rounded to 4 x 2 and so covers columns 2 to 5 and rows
	// 4 to 5.
	const struct vidrect r = {2, 4, 5, 3};
	vidconv(dst.f, src.f, &r);
	for (unsigned y = 0; y < 8; y++) {
		for (unsigned x = 0; x < 8; x++) {
			const bool inside = x >= 2 && x < 6 && y >= 4 && y < 6;
			// The subtraction is reached only for x of 2 or more, so the unsigned value can't
			// wrap. Four source columns map onto four, giving 50 in columns 2 and 3 and 200 in 4
			// and 5.
			const int want = !inside ? 16 : (x - 2 < 2 ? 50 : 200);
			EXPECT_EQ(want, dst.f->data[0][y * 8 + x]) << x << "," << y;
		}
	}

	// Refusals leave the destination as it was.
	Frame before(VID_FMT_YUV420P, 8, 8);
	ASSERT_EQ(0, vidframe_copy(before.f, dst.f));
	auto unchanged = [&](const char *what) {
		// The 96 bytes from data[0] cover luma and both chroma planes, so a stray write to any of
		// them is caught.
		EXPECT_EQ(0, memcmp(before.f->data[0], dst.f->data[0], 8 * 8 * 3 / 2)) << what;
	};
	const struct vidrect outside = {6, 6, 4, 4};
	vidconv(dst.f, src.f, &outside);
	unchanged("rectangle leaves the frame");
	// In 32 bits, 0xffffffff + 2 wraps to 1, which would pass a plain check of the right edge
	// against the width.
	const struct vidrect huge = {0xffffffffu, 0, 2, 2};
	vidconv(dst.f, src.f, &huge);
	unchanged("rectangle position wraps");
	Frame packed(VID_FMT_YUV422P, 4, 4);
	vidconv(dst.f, packed.f, nullptr);
	unchanged("yuv422p has no converter");
	EXPECT_FALSE(vidconv_supported(VID_FMT_RGB32, VID_FMT_YUV422P));
	EXPECT_FALSE(vidconv_supported(VID_FMT_YUYV422, VID_FMT_YUV420P));
	EXPECT_FALSE(vidconv_supported(VID_FMT_N, VID_FMT_YUV420P));
	vidconv(dst.f, nullptr, nullptr);
	unchanged("no source");

	// An odd-sized source never reads past its chroma planes.
	Frame odd(VID_FMT_YUV420P, 5, 3);
	vidframe_fill(odd.f, 90, 128, 128);
	Frame out(VID_FMT_RGB32, 10, 6);
	vidconv(out.f, odd.f, nullptr);
	// The source is a single colour, so the far corner must equal the first pixel exactly, with no
	// tolerance.
	EXPECT_TRUE(near(pixel(out.f, 9, 5), pixel(out.f, 0, 0), 0));
}

TEST(VideoTimebase, RtpTimestampsAsMicroseconds)
{
	struct Case {
		uint64_t rtp;
		uint64_t us;
	};
	// The expected value is rtp * 1000000 / 90000, rounded down: 1 tick is 11.1 and gives 11, 3000
	// ticks give 33333. The largest case needs 128 bits for the product, though its quotient still
	// fits in 64.
	const Case cases[] = {
		{0, 0},
		{1, 11},
		{90, 1000},
		{3000, 33333},
		{90000, 1000000},
		{90000ull * 3600 * 24 * 365, 1000000ull * 3600 * 24 * 365},
		// Far beyond where rtp x 1000000 would overflow.
		{1ull << 60, (unsigned __int128)(1ull << 60) * 1000000 / 90000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.us, video_calc_timebase_timestamp(c.rtp)) << c.rtp;
}

} // namespace
