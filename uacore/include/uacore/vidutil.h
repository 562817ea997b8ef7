// Video frame utilities: pixel formats, frames over a caller's buffer or
// their own, copies, a pixel converter with nearest-neighbour scaling, and
// the conversion of 90 kHz RTP timestamps to microseconds.
//
// A frame's planes hold, for each format (width w, height h):
//   yuv420p  Y w x h, U and V w/2 x h/2           w x h x 3 / 2 bytes
//   nv12     Y w x h, interleaved U,V w x h/2     w x h x 3 / 2
//   nv21     Y w x h, interleaved V,U w x h/2     w x h x 3 / 2
//   yuyv422  Y0 U Y1 V per two pixels, 2w x h     w x h x 2
//   uyvy422  U Y0 V Y1 per two pixels, 2w x h     w x h x 2
//   rgb32    B G R x per pixel, 4w x h            w x h x 4
//   argb     B G R A per pixel, 4w x h            w x h x 4
//   rgb565   16-bit little-endian R5 G6 B5        w x h x 2
//   yuv444p  Y, U and V w x h each                w x h x 3
//   yuv422p  Y w x h, U and V w/2 x h             w x h x 2
// (rgb32 and argb are 32-bit words 0xXXRRGGBB in host order, little-endian
// here.) Luma and chroma are BT.601 studio range (Y 16..235).
//
// None of these calls locks: a frame belongs to one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum vidfmt : int {
	VID_FMT_YUV420P = 0,
	VID_FMT_YUYV422 = 1,
	VID_FMT_UYVY422 = 2,
	VID_FMT_RGB32 = 3,
	VID_FMT_ARGB = 4,
	VID_FMT_RGB565 = 5,
	VID_FMT_NV12 = 6,
	VID_FMT_NV21 = 7,
	VID_FMT_YUV444P = 8,
	VID_FMT_YUV422P = 9,
	VID_FMT_N = 10,
};

struct vidsz {
	unsigned w, h;
};

struct vidrect {
	unsigned x, y, w, h;
};

struct vidframe {
	uint8_t *data[4];
	uint16_t linesize[4];
	struct vidsz size;
	enum vidfmt fmt;
};

// The format's name ("yuv420p" ..), "???" beyond the last.
const char *vidfmt_name(int fmt);
// Bytes a frame of the format and size needs; 0 for an unknown format or
// a zero width or height.
size_t vidframe_size(enum vidfmt fmt, const struct vidsz *sz);
// Lays the frame's planes over buf (vidframe_size() bytes) as the table
// above. Nothing without frame, size or buffer, or for an unknown format.
void vidframe_init_buf(struct vidframe *vf, enum vidfmt fmt, const struct vidsz *sz, uint8_t *buf);
// A frame with its own zeroed buffer (a mem object). EINVAL without out
// pointer or size, for a zero width or height, an unknown format, or a
// line wider than 65535 bytes; ENOMEM.
[[nodiscard]] int vidframe_alloc(struct vidframe **vfp, enum vidfmt fmt, const struct vidsz *sz);
// Fills the frame with one colour, given as Y, U, V (YUV formats) or R, G,
// B (RGB formats). Nothing without a frame or for an unknown format.
void vidframe_fill(struct vidframe *vf, uint8_t a, uint8_t b, uint8_t c);
// Copies the picture row by row (line sizes may differ). EINVAL without
// frames or when format or size differ; ENOTSUP with "vidframe_copy():
// unsupported format: %s\n" for an unknown format.
[[nodiscard]] int vidframe_copy(struct vidframe *dst, const struct vidframe *src);

// Converts src, scaled by nearest neighbour, into the rectangle r of dst
// (null: all of dst), two lines at a time. The rectangle's width and height
// are rounded down to even. Converters exist for yuv420p to yuv420p,
// rgb32, rgb565 and nv12; yuyv422, uyvy422, rgb32, argb, nv12 and nv21 to
// yuv420p; rgb32 to yuv444p; nv12, nv21 and yuv444p to rgb32. Nothing is
// written (and a warning logged) when a pair has no converter ("vidconv:
// no pixel converter found for %s -> %s\n"), the rectangle leaves dst
// ("vidconv: out of bounds (%u x %u)\n", dst's size) or a frame is missing.
void vidconv(struct vidframe *dst, const struct vidframe *src, const struct vidrect *r);
// Whether vidconv() converts from src to dst.
bool vidconv_supported(enum vidfmt dst, enum vidfmt src);

// A 90 kHz RTP timestamp (extended to 64 bits) as microseconds; exact for
// the whole range, without overflow.
uint64_t video_calc_timebase_timestamp(uint64_t rtp_ts);
