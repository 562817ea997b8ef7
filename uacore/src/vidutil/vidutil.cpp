/*
 * Describes how the pixels of a raw video frame lie in memory, and allocates, fills, copies,
 * scales and converts such frames. One layout function gives the bytes per row and the rows of
 * each plane; allocation, buffer setup and copying share it, so they agree on a format. Conversion
 * walks the destination rectangle in 2x2 blocks, picks four source pixels for each, brings them to
 * YUV or RGB and writes them in the destination layout. The tables are constant and no state is
 * kept between calls.
 */
#include <uacore/vidutil.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <algorithm>
#include <cstring>

namespace {

// The format value is the index, so the names must stay in the order of enum vidfmt; the converter
// table relies on the same order.
constexpr const char *kNames[VID_FMT_N] = {
	"yuv420p", "yuyv422", "uyvy422", "rgb32", "argb", "rgb565", "nv12", "nv21", "yuv444p", "yuv422p"};

bool known(int fmt)
{
	return fmt >= 0 && fmt < VID_FMT_N;
}

// Bytes per row and rows of each plane; the plane count.
unsigned planes(enum vidfmt fmt, unsigned w, unsigned h, size_t row[4], size_t rows[4])
{
	switch (fmt) {
	case VID_FMT_YUV420P:
		row[0] = w, rows[0] = h;
		// Halving rounds down, so an odd last column or row has no chroma sample: 5x5 gives a 5x5
		// luma plane and two 2x2 chroma planes.
		row[1] = row[2] = w / 2, rows[1] = rows[2] = h / 2;
		return 3;
	case VID_FMT_NV12:
	case VID_FMT_NV21:
		row[0] = w, rows[0] = h;
		// U and V bytes alternate in one plane, two bytes per pair of columns: width 5 gives 4
		// bytes.
		row[1] = w / 2 * 2, rows[1] = h / 2;
		return 2;
	case VID_FMT_YUYV422:
	case VID_FMT_UYVY422:
	case VID_FMT_RGB565:
		row[0] = size_t(w) * 2, rows[0] = h;
		return 1;
	case VID_FMT_RGB32:
	case VID_FMT_ARGB:
		row[0] = size_t(w) * 4, rows[0] = h;
		return 1;
	case VID_FMT_YUV444P:
		row[0] = row[1] = row[2] = w, rows[0] = rows[1] = rows[2] = h;
		return 3;
	case VID_FMT_YUV422P:
		row[0] = w, rows[0] = h;
		row[1] = row[2] = w / 2, rows[1] = rows[2] = h;
		return 3;
	default:
		return 0;
	}
}

struct Yuv {
	int y, u, v;
};
struct Rgb {
	int r, g, b;
};

uint8_t clip(int v)
{
	return uint8_t(std::clamp(v, 0, 255));
}

Yuv to_yuv(const Rgb &c)
{
	// The weights are scaled by 256 and 128 is added to round. White gives (56100 + 128) >> 8 =
	// 219, plus 16 = 235. Results stay within 16 to 240, so a later cast to a byte loses nothing.
	return {((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16,
		((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128,
		((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128};
}

Rgb to_rgb(const Yuv &p)
{
	const int c = p.y - 16, d = p.u - 128, e = p.v - 128;
	// Sums can leave the byte range, so each channel is clipped: y = 255 with neutral chroma gives
	// (298 * 239 + 128) >> 8 = 278, stored as 255.
	return {clip((298 * c + 409 * e + 128) >> 8), clip((298 * c - 100 * d - 208 * e + 128) >> 8),
		clip((298 * c + 516 * d + 128) >> 8)};
}

bool is_rgb(enum vidfmt f)
{
	return f == VID_FMT_RGB32 || f == VID_FMT_ARGB || f == VID_FMT_RGB565;
}

// One source pixel as YUV (YUV formats) or RGB (RGB formats).
Yuv read_yuv(const struct vidframe *f, unsigned x, unsigned y)
{
	const uint8_t *const *d = f->data;
	const uint16_t *ls = f->linesize;
	switch (f->fmt) {
	case VID_FMT_YUV420P:
		return {d[0][y * ls[0] + x], d[1][y / 2 * ls[1] + x / 2], d[2][y / 2 * ls[2] + x / 2]};
	case VID_FMT_YUV444P:
		return {d[0][y * ls[0] + x], d[1][y * ls[1] + x], d[2][y * ls[2] + x]};
	case VID_FMT_NV12:
	case VID_FMT_NV21: {
		// Two columns share one chroma pair, so columns 4 and 5 both use bytes 4 and 5. NV21 holds
		// V before U.
		const uint8_t *uv = d[1] + y / 2 * ls[1] + x / 2 * 2;
		const bool nv12 = f->fmt == VID_FMT_NV12;
		return {d[0][y * ls[0] + x], nv12 ? uv[0] : uv[1], nv12 ? uv[1] : uv[0]};
	}
	case VID_FMT_YUYV422: {
		const uint8_t *p = d[0] + y * ls[0] + x / 2 * 4;
		return {p[(x & 1) * 2], p[1], p[3]};
	}
	case VID_FMT_UYVY422: {
		const uint8_t *p = d[0] + y * ls[0] + x / 2 * 4;
		return {p[1 + (x & 1) * 2], p[0], p[2]};
	}
	default:
		// Video-range black, which to_rgb turns into (0, 0, 0). The converter table enables no YUV
		// source that ends up here.
		return {16, 128, 128};
	}
}

Rgb read_rgb(const struct vidframe *f, unsigned x, unsigned y)
{
	const uint8_t *p = f->data[0] + y * f->linesize[0] + x * 4;
	return {p[2], p[1], p[0]};
}

// Converters by source (row) and destination (column) format.
constexpr bool kConverters[VID_FMT_N][VID_FMT_N] = {
	// to: 420p yuyv uyvy rgb32 argb 565 nv12 nv21 444p 422p
	{1, 0, 0, 1, 0, 1, 1, 0, 0, 0}, // yuv420p
	{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // yuyv422
	{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // uyvy422
	{1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, // rgb32
	{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // argb
	{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // rgb565
	{1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, // nv12
	{1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, // nv21
	{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, // yuv444p
	{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // yuv422p
};

} // namespace

const char *vidfmt_name(int fmt)
{
	return known(fmt) ? kNames[fmt] : "???";
}

size_t vidframe_size(enum vidfmt fmt, const struct vidsz *sz)
{
	if (!sz || !sz->w || !sz->h)
		return 0;
	// For odd sizes the result can exceed what the planes use but does not fall below it: 5x5 in
	// YUV420P gives 37 bytes, while the planes take 33.
	const size_t px = size_t(sz->w) * sz->h;
	switch (fmt) {
	case VID_FMT_YUV420P:
	case VID_FMT_NV12:
	case VID_FMT_NV21:
		return px * 3 / 2;
	case VID_FMT_RGB32:
	case VID_FMT_ARGB:
		return px * 4;
	case VID_FMT_YUV444P:
		return px * 3;
	case VID_FMT_YUYV422:
	case VID_FMT_UYVY422:
	case VID_FMT_RGB565:
	case VID_FMT_YUV422P:
		return px * 2;
	default:
		return 0;
	}
}

void vidframe_init_buf(struct vidframe *vf, enum vidfmt fmt, const struct vidsz *sz, uint8_t *buf)
{
	if (!vf || !sz || !buf || !known(fmt))
		return;
	size_t row[4] = {}, rows[4] = {};
	const unsigned n = planes(fmt, sz->w, sz->h, row, rows);
	std::memset(vf, 0, sizeof(*vf));
	for (unsigned i = 0; i < n; i++) {
		vf->data[i] = buf;
		vf->linesize[i] = uint16_t(row[i]);
		buf += row[i] * rows[i];
	}
	vf->size = *sz;
	vf->fmt = fmt;
}

int vidframe_alloc(struct vidframe **vfp, enum vidfmt fmt, const struct vidsz *sz)
{
	// A null or zero size also gives 0 here, which is why sz can be read further down without a
	// test of its own.
	const size_t bytes = vidframe_size(fmt, sz);
	if (!vfp || !bytes)
		return RV_EINVAL;
	size_t row[4] = {}, rows[4] = {};
	const unsigned n = planes(fmt, sz->w, sz->h, row, rows);
	// Line sizes are stored in 16 bits. RGB32 at width 16383 needs 65532 bytes and passes; width
	// 16384 needs 65536 and is refused instead of being cut to 0.
	for (unsigned i = 0; i < n; i++)
		if (row[i] > UINT16_MAX)
			return RV_EINVAL;
	// Header and pixels share one block, the pixels right after the header, so the plane pointers
	// live exactly as long as the frame.
	auto *vf = static_cast<struct vidframe *>(mem_zalloc(sizeof(struct vidframe) + bytes, nullptr));
	if (!vf)
		return RV_ENOMEM;
	vidframe_init_buf(vf, fmt, sz, reinterpret_cast<uint8_t *>(vf + 1));
	*vfp = vf;
	return 0;
}

void vidframe_fill(struct vidframe *vf, uint8_t a, uint8_t b, uint8_t c)
{
	if (!vf || !known(vf->fmt))
		return;
	const unsigned w = vf->size.w, h = vf->size.h;
	for (unsigned y = 0; y < h; y++) {
		for (unsigned x = 0; x < w; x++) {
			uint8_t *const *d = vf->data;
			const uint16_t *ls = vf->linesize;
			switch (vf->fmt) {
			case VID_FMT_YUV420P:
			case VID_FMT_YUV422P:
			case VID_FMT_YUV444P: {
				d[0][y * ls[0] + x] = a;
				const unsigned cx = vf->fmt == VID_FMT_YUV444P ? x : x / 2;
				const unsigned cy = vf->fmt == VID_FMT_YUV420P ? y / 2 : y;
				// Skips an odd last column or row that has no chroma sample: at width 5, column 4
				// tests 2 < 2 and writes luma alone.
				if ((vf->fmt == VID_FMT_YUV444P || x / 2 < w / 2) &&
					(vf->fmt != VID_FMT_YUV420P || y / 2 < h / 2)) {
					d[1][cy * ls[1] + cx] = b;
					d[2][cy * ls[2] + cx] = c;
				}
				break;
			}
			case VID_FMT_NV12:
			case VID_FMT_NV21:
				d[0][y * ls[0] + x] = a;
				if (x / 2 < w / 2 && y / 2 < h / 2) {
					uint8_t *uv = d[1] + y / 2 * ls[1] + x / 2 * 2;
					uv[0] = vf->fmt == VID_FMT_NV12 ? b : c;
					uv[1] = vf->fmt == VID_FMT_NV12 ? c : b;
				}
				break;
			case VID_FMT_YUYV422:
			case VID_FMT_UYVY422: {
				uint8_t *p = d[0] + y * ls[0] + x / 2 * 4;
				const bool yuyv = vf->fmt == VID_FMT_YUYV422;
				p[(yuyv ? 0 : 1) + (x & 1) * 2] = a;
				p[yuyv ? 1 : 0] = b;
				p[yuyv ? 3 : 2] = c;
				break;
			}
			case VID_FMT_RGB32:
			case VID_FMT_ARGB: {
				uint8_t *p = d[0] + y * ls[0] + x * 4;
				p[0] = c, p[1] = b, p[2] = a, p[3] = 0xff;
				break;
			}
			case VID_FMT_RGB565: {
				const uint16_t v = uint16_t((a >> 3) << 11 | (b >> 2) << 5 | c >> 3);
				uint8_t *p = d[0] + y * ls[0] + x * 2;
				p[0] = uint8_t(v & 0xff), p[1] = uint8_t(v >> 8);
				break;
			}
			default:
				return;
			}
		}
	}
}

int vidframe_copy(struct vidframe *dst, const struct vidframe *src)
{
	if (!dst || !src || dst->fmt != src->fmt || dst->size.w != src->size.w || dst->size.h != src->size.h)
		return RV_EINVAL;
	size_t row[4] = {}, rows[4] = {};
	const unsigned n = planes(src->fmt, src->size.w, src->size.h, row, rows);
	if (!n) {
		dbg_printf(DBG_WARNING, "vidframe_copy(): unsupported format: %s\n", vidfmt_name(src->fmt));
		return RV_ENOTSUP;
	}
	// Goes row by row because the two frames may have different line sizes; padding after a row in
	// dst stays as it was.
	for (unsigned i = 0; i < n; i++)
		for (size_t y = 0; y < rows[i]; y++)
			std::memcpy(dst->data[i] + y * dst->linesize[i], src->data[i] + y * src->linesize[i], row[i]);
	return 0;
}

bool vidconv_supported(enum vidfmt dst, enum vidfmt src)
{
	// The range tests must come first, since both values index the table. Direction matters:
	// YUV420P to NV12 is on, NV12 to NV12 is off.
	return known(dst) && known(src) && kConverters[src][dst];
}

void vidconv(struct vidframe *dst, const struct vidframe *src, const struct vidrect *r)
{
	if (!dst || !src)
		return;
	if (!vidconv_supported(dst->fmt, src->fmt)) {
		dbg_printf(DBG_WARNING, "vidconv: no pixel converter found for %s -> %s\n", vidfmt_name(src->fmt),
			vidfmt_name(dst->fmt));
		return;
	}
	struct vidrect rect = r ? *r : vidrect{0, 0, dst->size.w, dst->size.h};
	rect.w &= ~1u;
	rect.h &= ~1u;
	// Added in 64 bits, so that a large offset cannot wrap around and pass.
	if (uint64_t(rect.x) + rect.w > dst->size.w || uint64_t(rect.y) + rect.h > dst->size.h) {
		dbg_printf(DBG_WARNING, "vidconv: out of bounds (%u x %u)\n", dst->size.w, dst->size.h);
		return;
	}
	// Whole chroma samples only: an odd last column or row is left out.
	const unsigned sw = src->size.w & ~1u, sh = src->size.h & ~1u;
	if (!rect.w || !rect.h || !sw || !sh)
		return;
	const bool src_rgb = is_rgb(src->fmt), dst_rgb = is_rgb(dst->fmt);
	uint8_t *const *d = dst->data;
	const uint16_t *ls = dst->linesize;
	for (unsigned dy = 0; dy < rect.h; dy += 2) {
		for (unsigned dx = 0; dx < rect.w; dx += 2) {
			Yuv px[4];
			Rgb rgb[4];
			for (unsigned k = 0; k < 4; k++) {
				// Nearest-sample scaling; the low bit of k is the column in the block, the high
				// bit the row. With 640 source columns over 320, column 3 reads 3 * 640 / 320 = 6.
				// The index stays below sw because the offset stays below rect.w.
				const unsigned sx = unsigned(uint64_t(dx + (k & 1)) * sw / rect.w);
				const unsigned sy = unsigned(uint64_t(dy + (k >> 1)) * sh / rect.h);
				if (src_rgb) {
					rgb[k] = read_rgb(src, sx, sy);
					px[k] = to_yuv(rgb[k]);
				} else {
					px[k] = read_yuv(src, sx, sy);
					// Between two YUV formats rgb stays unset; the switch below reads it for RGB
					// destinations alone.
					if (dst_rgb)
						rgb[k] = to_rgb(px[k]);
				}
			}
			const unsigned x = rect.x + dx, y = rect.y + dy;
			switch (dst->fmt) {
			case VID_FMT_YUV420P:
			case VID_FMT_NV12: {
				for (unsigned k = 0; k < 4; k++)
					d[0][(y + (k >> 1)) * ls[0] + x + (k & 1)] = uint8_t(px[k].y);
				// One chroma sample stands for four pixels, so it takes their rounded mean: 100,
				// 101, 101, 101 gives 405 / 4 = 101.
				const uint8_t u = uint8_t((px[0].u + px[1].u + px[2].u + px[3].u + 2) / 4);
				const uint8_t v = uint8_t((px[0].v + px[1].v + px[2].v + px[3].v + 2) / 4);
				if (dst->fmt == VID_FMT_YUV420P) {
					d[1][y / 2 * ls[1] + x / 2] = u;
					d[2][y / 2 * ls[2] + x / 2] = v;
				} else {
					uint8_t *uv = d[1] + y / 2 * ls[1] + x / 2 * 2;
					uv[0] = u, uv[1] = v;
				}
				break;
			}
			case VID_FMT_YUV444P:
				for (unsigned k = 0; k < 4; k++) {
					const size_t at = size_t(y + (k >> 1)) * ls[0] + x + (k & 1);
					d[0][at] = uint8_t(px[k].y);
					d[1][size_t(y + (k >> 1)) * ls[1] + x + (k & 1)] = uint8_t(px[k].u);
					d[2][size_t(y + (k >> 1)) * ls[2] + x + (k & 1)] = uint8_t(px[k].v);
				}
				break;
			case VID_FMT_RGB32:
				for (unsigned k = 0; k < 4; k++) {
					uint8_t *p = d[0] + size_t(y + (k >> 1)) * ls[0] + size_t(x + (k & 1)) * 4;
					p[0] = uint8_t(rgb[k].b), p[1] = uint8_t(rgb[k].g), p[2] = uint8_t(rgb[k].r);
					p[3] = 0xff;
				}
				break;
			case VID_FMT_RGB565:
				for (unsigned k = 0; k < 4; k++) {
					const uint16_t v =
						uint16_t((rgb[k].r >> 3) << 11 | (rgb[k].g >> 2) << 5 | rgb[k].b >> 3);
					uint8_t *p = d[0] + size_t(y + (k >> 1)) * ls[0] + size_t(x + (k & 1)) * 2;
					p[0] = uint8_t(v & 0xff), p[1] = uint8_t(v >> 8);
				}
				break;
			default:
				return;
			}
		}
	}
}

uint64_t video_calc_timebase_timestamp(uint64_t rtp_ts)
{
	// Turns 90 kHz ticks into microseconds. Whole seconds and the rest are scaled apart, as rtp_ts
	// * 1000000 would overflow beyond about 1.8e13 ticks. 135000 gives 1000000 + 500000 = 1500000.
	return rtp_ts / 90000 * 1000000 + rtp_ts % 90000 * 1000000 / 90000;
}
