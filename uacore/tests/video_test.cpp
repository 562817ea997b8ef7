// Video registries and the video object over two loopback streams, with a
// test codec, source and display registered by the tests.
//
// The test codec sends each frame as two packets, [key flag, luma value,
// part] each, the second with the marker; its decoder shows a 16 x 16
// frame of that luma once both parts arrived, fails on request, and
// after a failure waits for a key frame.
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>
#include <uacore/video.h>
#include <uacore/vidutil.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_loop.h"

namespace {

// ---- registries

TEST(VideoRegistry, CodecLookupsByNameVariantAndSide)
{
	struct list l = LIST_INIT;
	// The two H264 entries differ in the case of the name, in variant and in the side they have,
	// and VP8 has no side at all; that lets the cases below tell apart which of these a lookup
	// goes by.
	struct vidcodec enc_only = {LE_INIT, "H264"};
	enc_only.variant = "packetization-mode=0";
	enc_only.encupdh = [](struct videnc_state **, const struct vidcodec *, struct videnc_param *, const char *,
				   videnc_packet_h *, void *) { return 0; };
	struct vidcodec dec_only = {LE_INIT, "h264"};
	dec_only.variant = "packetization-mode=1";
	dec_only.decupdh = [](struct viddec_state **, const struct vidcodec *, const char *) { return 0; };
	struct vidcodec vp8 = {LE_INIT, "VP8"};
	for (struct vidcodec *vc : {&enc_only, &dec_only, &vp8})
		vidcodec_register(&l, vc);

	struct Case {
		const char *what;
		const struct vidcodec *got;
		const struct vidcodec *want;
	};
	// The lookups run while this array is built, so the codecs must be registered by now. A null
	// name takes the first entry that fits: enc_only for any codec, dec_only for any decoder.
	const Case cases[] = {
		{"find H264", vidcodec_find(&l, "H264", nullptr), &enc_only},
		{"find h264 mode 1", vidcodec_find(&l, "H264", "PACKETIZATION-MODE=1"), &dec_only},
		{"find vp8 any case", vidcodec_find(&l, "vp8", nullptr), &vp8},
		{"find unknown", vidcodec_find(&l, "VP9", nullptr), nullptr},
		{"find variant of wrong name", vidcodec_find(&l, "VP8", "packetization-mode=0"), nullptr},
		{"find any", vidcodec_find(&l, nullptr, nullptr), &enc_only},
		{"encoder H264", vidcodec_find_encoder(&l, "h264"), &enc_only},
		{"decoder H264 skips the encoder-only one", vidcodec_find_decoder(&l, "H264"), &dec_only},
		{"no encoder for VP8", vidcodec_find_encoder(&l, "VP8"), nullptr},
		{"no decoder for VP8", vidcodec_find_decoder(&l, "VP8"), nullptr},
		{"any decoder", vidcodec_find_decoder(&l, nullptr), &dec_only},
		{"null list", vidcodec_find(nullptr, "H264", nullptr), nullptr},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.want, c.got) << c.what;

	// enc_only still carries the name H264 after this, so the null result below shows that the
	// decoder lookup goes by side and not by name alone.
	vidcodec_unregister(&dec_only);
	EXPECT_EQ(nullptr, vidcodec_find_decoder(&l, "H264"));
	vidcodec_unregister(&enc_only);
	vidcodec_unregister(&vp8);
	EXPECT_TRUE(list_isempty(&l));
}

TEST(VideoRegistry, SourcesAndDisplaysFoundByNameAndRemovedByRelease)
{
	struct list srcl = LIST_INIT, displ = LIST_INIT;
	struct vidsrc *cam = nullptr, *file = nullptr;
	struct vidisp *win = nullptr;
	ASSERT_EQ(0, vidsrc_register(&cam, &srcl, "camera", nullptr));
	ASSERT_EQ(0, vidsrc_register(&file, &srcl, "file", nullptr));
	ASSERT_EQ(0, vidisp_register(&win, &displ, "window", nullptr, nullptr));

	// A null or an empty name both mean the first one registered, here cam.
	EXPECT_EQ(cam, vidsrc_find(&srcl, nullptr));
	EXPECT_EQ(cam, vidsrc_find(&srcl, ""));
	EXPECT_EQ(file, vidsrc_find(&srcl, "FILE"));
	EXPECT_EQ(nullptr, vidsrc_find(&srcl, "screen"));
	EXPECT_EQ(win, vidisp_find(&displ, "window"));
	EXPECT_EQ(nullptr, vidisp_find(&displ, "sdl"));

	struct vidsrc *none = nullptr;
	EXPECT_EQ(RV_EINVAL, vidsrc_register(nullptr, &srcl, "x", nullptr));
	EXPECT_EQ(RV_EINVAL, vidsrc_register(&none, &srcl, "", nullptr));
	EXPECT_EQ(RV_EINVAL, vidsrc_register(&none, nullptr, "x", nullptr));
	// None of the three refused registrations may leave an entry behind.
	EXPECT_EQ(2u, list_count(&srcl));

	// Releasing a source also unlinks it, so file moves up to be the default.
	mem_deref(cam);
	EXPECT_EQ(file, vidsrc_find(&srcl, nullptr));
	mem_deref(file);
	mem_deref(win);
	EXPECT_TRUE(list_isempty(&srcl));
	EXPECT_TRUE(list_isempty(&displ));
}

TEST(VideoRegistry, FilterAppendCreatesStateOnlyForTheSideAFilterHas)
{
	// Static because the handlers are lambdas turned into plain function pointers, which can't
	// capture a local. It is set to zero separately, since a static keeps its value when the test
	// is run again in one process.
	static int calls;
	calls = 0;
	struct vidfilt both = {LE_INIT, "both", nullptr, nullptr, nullptr, nullptr};
	both.encupdh = [](struct vidfilt_enc_st **stp, void **, const struct vidfilt *, struct vidfilt_prm *,
			       const struct video *) {
		++calls;
		*stp = static_cast<struct vidfilt_enc_st *>(mem_zalloc(sizeof(struct vidfilt_enc_st), nullptr));
		return 0;
	};
	both.decupdh = [](struct vidfilt_dec_st **stp, void **, const struct vidfilt *, struct vidfilt_prm *,
			       const struct video *) {
		++calls;
		*stp = static_cast<struct vidfilt_dec_st *>(mem_zalloc(sizeof(struct vidfilt_dec_st), nullptr));
		return 0;
	};
	struct vidfilt failing = {LE_INIT, "failing", nullptr, nullptr, nullptr, nullptr};
	failing.encupdh = [](struct vidfilt_enc_st **, void **, const struct vidfilt *, struct vidfilt_prm *,
				  const struct video *) -> int { return RV_ENOMEM; };
	// Reports success without making a state; unlike the failing filter it is no error, yet it
	// adds nothing to the chain either.
	struct vidfilt stateless = {LE_INIT, "stateless", nullptr, nullptr, nullptr, nullptr};
	stateless.encupdh = [](struct vidfilt_enc_st **, void **, const struct vidfilt *, struct vidfilt_prm *,
				    const struct video *) { return 0; };

	struct list reg = LIST_INIT;
	for (struct vidfilt *vf : {&both, &failing, &stateless})
		vidfilt_register(&reg, vf);
	EXPECT_EQ(3u, list_count(&reg));

	struct list encl = LIST_INIT, decl = LIST_INIT;
	struct vidfilt_prm prm = {16, 16, VID_FMT_YUV420P, 25.0};
	EXPECT_EQ(0, vidfilt_enc_append(&encl, nullptr, &both, &prm, nullptr));
	EXPECT_EQ(0, vidfilt_dec_append(&decl, nullptr, &both, &prm, nullptr));
	EXPECT_EQ(RV_ENOMEM, vidfilt_enc_append(&encl, nullptr, &failing, &prm, nullptr));
	EXPECT_EQ(0, vidfilt_dec_append(&decl, nullptr, &failing, &prm, nullptr)); // no decode side
	EXPECT_EQ(0, vidfilt_enc_append(&encl, nullptr, &stateless, &prm, nullptr));
	EXPECT_EQ(RV_EINVAL, vidfilt_enc_append(nullptr, nullptr, &both, &prm, nullptr));
	EXPECT_EQ(RV_EINVAL, vidfilt_dec_append(&decl, nullptr, nullptr, &prm, nullptr));
	// One call for the encode side and one for the decode side. The append with a null list names
	// the same filter, so a third call would mean that the arguments were checked too late.
	EXPECT_EQ(2, calls);
	ASSERT_EQ(1u, list_count(&encl));
	ASSERT_EQ(1u, list_count(&decl));
	// The handler left the state zeroed, so it is the append that filled in the list link and the
	// pointer back to the filter.
	EXPECT_EQ(&both, static_cast<struct vidfilt_enc_st *>(list_head(&encl)->data)->vf);
	EXPECT_EQ(&both, static_cast<struct vidfilt_dec_st *>(list_head(&decl)->data)->vf);
	list_flush(&encl);
	list_flush(&decl);

	for (struct vidfilt *vf : {&both, &failing, &stateless})
		vidfilt_unregister(vf);
	EXPECT_TRUE(list_isempty(&reg));
}

// ---- test codec, source and display

constexpr unsigned SIDE = 16;

// Shared by all decoders in the process: whichever decodes next takes the failure. A test that
// wants one side to fail must keep the other side from decoding.
std::atomic<int> g_corrupt{0}; // decode calls that fail next

// What really lies behind the opaque videnc_state pointer: enc_update allocates this size and
// enc_encode casts back to it. DecState, DispState and SrcState are used the same way.
struct EncState {
	videnc_packet_h *pkth;
	void *arg;
};

// A repeated update keeps the state and replaces just the packet handler and its argument.
int enc_update(struct videnc_state **vesp, const struct vidcodec *, struct videnc_param *, const char *,
	videnc_packet_h *pkth, void *arg)
{
	if (!*vesp)
		*vesp = static_cast<struct videnc_state *>(mem_zalloc(sizeof(EncState), nullptr));
	auto *es = reinterpret_cast<EncState *>(*vesp);
	es->pkth = pkth;
	es->arg = arg;
	return 0;
}

// One pixel is enough to stand for the frame because the source fills the whole plane with one
// value. With luma 20 and no key frame asked for, the headers are {0, 20, 0} without marker and
// {0, 20, 1} with it, each followed by 100 filler bytes. A handler error on the first part keeps
// the second from being sent.
int enc_encode(struct videnc_state *ves, bool update, const struct vidframe *frame, uint64_t ts)
{
	auto *es = reinterpret_cast<EncState *>(ves);
	const uint8_t filler[100] = {};
	for (uint8_t part = 0; part < 2; ++part) {
		const uint8_t hdr[3] = {(uint8_t)(update ? 1 : 0), frame->data[0][0], part};
		const int err = es->pkth(part == 1, ts, hdr, sizeof(hdr), filler, sizeof(filler), es->arg);
		if (err)
			return err;
	}
	return 0;
}

struct DecState {
	bool need_key;
	bool have_first;
	uint8_t y;
	// Room for one YUV420P frame: 256 bytes of luma and twice 64 of chroma, 384 in all. It sits in
	// the state because the decoded frame merely points to it, so a picture holds until the next
	// one is decoded.
	uint8_t buf[SIDE * SIDE * 3 / 2];
};

int dec_update(struct viddec_state **vdsp, const struct vidcodec *, const char *)
{
	if (!*vdsp) {
		*vdsp = static_cast<struct viddec_state *>(mem_zalloc(sizeof(DecState), nullptr));
		// A new decoder shows what it gets without waiting for a key frame; a forced failure is
		// what sets this.
		reinterpret_cast<DecState *>(*vdsp)->need_key = false;
	}
	return 0;
}

// Returning 0 with the frame untouched means that there is nothing to show yet. That covers a
// first part, a part that doesn't fit, and delta packets skipped while a key frame is awaited,
// none of which count as errors.
int dec_decode(struct viddec_state *vds, struct vidframe *frame, bool *intra, bool marker, uint16_t, struct mbuf *mb)
{
	auto *ds = reinterpret_cast<DecState *>(vds);
	// Comes before any look at the packet, so a set count fails the very next call whatever that
	// carries.
	if (g_corrupt > 0) {
		--g_corrupt;
		ds->need_key = true;
		return RV_EBADMSG;
	}
	if (mbuf_get_left(mb) < 3)
		return RV_EBADMSG;
	const uint8_t *p = mbuf_buf(mb);
	const bool key = p[0] != 0;
	if (ds->need_key && !key)
		return 0;
	if (p[2] == 0) {
		ds->have_first = true;
		ds->y = p[1];
		return 0;
	}
	// The luma ties the two parts together: if the second part of frame 30 and the first part of
	// frame 31 are lost, the stored 30 doesn't match the arriving 31 and no mixed picture is
	// shown.
	if (!marker || !ds->have_first || ds->y != p[1])
		return 0;
	ds->have_first = false;
	// Cleared when the key frame is complete and not at its first part, so a key frame that loses
	// its second part doesn't end the wait.
	ds->need_key = false;
	const struct vidsz sz = {SIDE, SIDE};
	vidframe_init_buf(frame, VID_FMT_YUV420P, &sz, ds->buf);
	vidframe_fill(frame, ds->y, 128, 128);
	*intra = key;
	return 0;
}

// Frames shown by one display device.
struct Shown {
	// Guards both vectors, which grow in step, one entry each per shown frame. count() takes it
	// too and it isn't recursive, so don't call count() while holding it.
	std::mutex lock;
	std::vector<uint8_t> lumas;
	std::vector<std::string> titles;
	size_t count()
	{
		std::lock_guard g(lock);
		return lumas.size();
	}
};

std::mutex g_reg_lock;
// Leads from a device name to the record of the side that owns it. The pointers are borrowed:
// Side::open() enters them, ~Side() removes them, and g_reg_lock must be held for either and for
// lookups.
std::map<std::string, Shown *> g_shown;

struct DispState {
	Shown *shown;
};

int disp_alloc(struct vidisp_st **stp, const struct vidisp *, struct vidisp_prm *, const char *dev, void *)
{
	std::lock_guard g(g_reg_lock);
	auto it = g_shown.find(dev ? dev : "");
	// A device no side has entered is an error, so a display can't start without a place to record
	// its frames.
	if (it == g_shown.end())
		return RV_ENODEV;
	auto *ds = static_cast<DispState *>(mem_zalloc(sizeof(DispState), nullptr));
	ds->shown = it->second;
	*stp = reinterpret_cast<struct vidisp_st *>(ds);
	return 0;
}

int disp_show(struct vidisp_st *st, const char *title, const struct vidframe *frame, uint64_t)
{
	auto *ds = reinterpret_cast<DispState *>(st);
	std::lock_guard g(ds->shown->lock);
	ds->shown->lumas.push_back(frame->data[0][0]);
	ds->shown->titles.push_back(title ? title : "");
	return 0;
}

struct SrcState {
	std::thread thr;
	std::atomic<bool> run{true};
};

// Runs when the last reference goes. The thread uses the state, so it must have ended before the
// state is destroyed, and destroying a std::thread that is still joinable would end the process.
// The join can wait for a running frame handler, so the releasing thread must not hold a lock
// which that handler needs.
void src_destructor(void *arg)
{
	auto *st = static_cast<SrcState *>(arg);
	st->run = false;
	if (st->thr.joinable())
		st->thr.join();
	// The state was built by placement new in memory from mem_zalloc, so its C++ destructor has to
	// be called by hand; the memory itself is freed by the release.
	st->~SrcState();
}

// 100 frames a second with the luma counting up; none for a "mute" device.
int src_alloc(struct vidsrc_st **stp, const struct vidsrc *, struct vidsrc_prm *, const struct vidsz *size,
	const char *dev, vidsrc_frame_h *frameh, vidsrc_error_h *, void *arg)
{
	void *mem = mem_zalloc(sizeof(SrcState), src_destructor);
	// Zeroed memory alone doesn't make a valid std::thread or std::atomic, so both are constructed
	// in place.
	auto *st = new (mem) SrcState;
	// Copied because the thread goes on after this call returns, when the caller's size may be
	// gone.
	const struct vidsz sz = *size;
	const bool silent = dev && !strncmp(dev, "mute", 4);
	// The frame handler and its argument are used from this thread, so the argument must stay
	// valid until the source is released.
	st->thr = std::thread([st, sz, frameh, arg, silent] {
		struct vidframe *vf = nullptr;
		if (vidframe_alloc(&vf, VID_FMT_YUV420P, &sz))
			return;
		uint8_t y = 16;
		const auto start = std::chrono::steady_clock::now();
		while (st->run) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			// A mute device keeps looping so that it stops by the same flag and join as a sounding
			// one.
			if (silent)
				continue;
			// The value before the increment is drawn, so the first frame has luma 16; after 255
			// the count goes on at 0.
			vidframe_fill(vf, y++, 128, 128);
			// The time is measured rather than counted in steps of 10 ms, so a late wake-up shows
			// in the timestamp as it really happened.
			const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
				std::chrono::steady_clock::now() - start)
						.count();
			frameh(vf, (uint64_t)us, arg);
		}
		mem_deref(vf);
	});
	*stp = reinterpret_cast<struct vidsrc_st *>(st);
	return 0;
}

// Frames passing a test filter, per direction.
std::atomic<uint64_t> g_filt_enc{0}, g_filt_dec{0};

// The state holds nothing of its own, but it has to exist: a filter that makes none is not added
// to the chain, and its frame handler would not be reached.
int filt_encupd(
	struct vidfilt_enc_st **stp, void **, const struct vidfilt *, struct vidfilt_prm *, const struct video *)
{
	*stp = static_cast<struct vidfilt_enc_st *>(mem_zalloc(sizeof(struct vidfilt_enc_st), nullptr));
	return 0;
}
int filt_decupd(
	struct vidfilt_dec_st **stp, void **, const struct vidfilt *, struct vidfilt_prm *, const struct video *)
{
	*stp = static_cast<struct vidfilt_dec_st *>(mem_zalloc(sizeof(struct vidfilt_dec_st), nullptr));
	return 0;
}
int filt_enc(struct vidfilt_enc_st *, struct vidframe *, uint64_t *)
{
	++g_filt_enc;
	return 0;
}
int filt_dec(struct vidfilt_dec_st *, struct vidframe *, uint64_t *)
{
	++g_filt_dec;
	return 0;
}

// ---- one side of a call

struct Side {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct video *vid = nullptr;
	struct config cfg = {};
	std::string dev;
	// Set it before open(), which builds the device name from it; later changes have no effect.
	bool silent = false;
	Shown shown;

	// Builds one end from a configuration text: parses it, makes the SDP session, enters the
	// display record and allocates the video object. After an error the members made so far stay
	// and are released by the destructor.
	int open(bool offerer, struct list *codecs, const std::string &extra = "")
	{
		// Counts through the whole process, so two sides never share a device name, not even
		// across tests.
		static std::atomic<int> n{0};
		static std::mt19937 rng{std::random_device{}()};
		dev = (silent ? "mute" : "vdev") + std::to_string(n++);
		// An even start, as RTP by convention takes an even port with RTCP on the next one. A draw
		// of 1234 gives the range 22468-24468; the random start makes clashes between test
		// processes unlikely.
		const uint32_t base = 20000 + 2 * (rng() % 10000);
		// The first of a repeated key counts: extra goes first.
		const std::string text = extra + "video_source testvsrc," + dev + "\nvideo_display testvdisp," + dev +
					 "\nvideo_size 16x16\nvideo_fps 100\nrtp_ports " + std::to_string(base) + "-" +
					 std::to_string(base + 2000) + "\n";
		struct conf *conf = nullptr;
		int err = conf_alloc_buf(&conf, (const uint8_t *)text.data(), text.size());
		if (err)
			return err;
		err = config_parse_conf(&cfg, conf);
		mem_deref(conf);
		if (err)
			return err;
		struct sa la;
		(void)sa_set_str(&la, "127.0.0.1", 0);
		err = sdp_session_alloc(&sdp, &la);
		if (err)
			return err;
		{
			// Entered before the video object exists, so that a display can find it whenever it is
			// started. The block ends the lock first, because disp_alloc takes the same one.
			std::lock_guard g(g_reg_lock);
			g_shown[dev] = &shown;
		}
		struct stream_param prm = {true, true, AF_INET, "video@test", nullptr, &la};
		return video_alloc(&vid, &streams, &prm, &cfg, nullptr, sdp, nullptr, nullptr, nullptr, nullptr, "main",
			codecs, offerer, nullptr, nullptr);
	}

	// The video object goes first: while it lives, its display may still write into shown. Only
	// then is the name removed, which does nothing if open() failed before entering it.
	~Side()
	{
		mem_deref(vid);
		mem_deref(sdp);
		std::lock_guard g(g_reg_lock);
		g_shown.erase(dev);
	}

	struct video_stats stats()
	{
		struct video_stats st = {};
		// An EXPECT, since ASSERT can't be used in a function that returns a value; on failure the
		// caller goes on with the zeroed struct.
		EXPECT_EQ(0, video_get_stats(vid, &st));
		return st;
	}

	struct rtp_sock *rtp() { return stream_rtp_sock(video_strm(vid)); }
};

// Reads from the start of the buffer whatever its position, so a freshly encoded buffer needs no
// rewinding.
std::string text_of(const struct mbuf *mb)
{
	return std::string((const char *)mb->buf, mb->end);
}

// The caller owns the result. The position is set back to 0 because writing moved it to the end,
// where a decoder would find nothing.
struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size());
	(void)mbuf_write_mem(mb, s.data(), s.size());
	mb->pos = 0;
	return mb;
}

// Replaces the number between "m=video " (8 characters) and the next blank: "m=video 22468 RTP/AVP
// 96" with port 5000 becomes "m=video 5000 RTP/AVP 96". The text must have a video line; other
// lines stay as they are.
std::string with_port(const std::string &sdp, uint16_t port)
{
	const size_t m = sdp.find("m=video ");
	const size_t sp = sdp.find(' ', m + 8);
	return sdp.substr(0, m + 8) + std::to_string(port) + sdp.substr(sp);
}

// Forwards RTP and RTCP between the two sides; what drop() refuses from a
// to b is lost.
struct Relay {
	struct udp_sock *us = nullptr;
	struct sa a, b;
	std::function<bool(const uint8_t *p, size_t n)> drop;

	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *r = static_cast<Relay *>(arg);
		// The source port alone tells the direction: a's RTP port means towards b, anything else
		// goes to a. The drop check sits in the first branch, so feedback from b is never held
		// back.
		if (sa_port(src) == sa_port(&r->a)) {
			if (r->drop && r->drop(mbuf_buf(mb), mbuf_get_left(mb)))
				return;
			(void)udp_send(r->us, &r->b, mb);
		} else {
			(void)udp_send(r->us, &r->a, mb);
		}
	}
	~Relay() { mem_deref(us); }
};

class VideoLoop : public MediaLoop {
protected:
	void SetUp() override
	{
		// Comes first because the registrations below need the core's source and display lists.
		MediaLoop::SetUp();
		g_corrupt = 0;
		ASSERT_EQ(0, vidsrc_register(&src_, uacore_vidsrcl(), "testvsrc", src_alloc));
		ASSERT_EQ(0, vidisp_register(&disp_, uacore_vidispl(), "testvdisp", disp_alloc, disp_show));
		// Both codecs share one implementation and differ in name only, so a switch between them
		// shows in the codec pointer and not in the pictures.
		codec_.encupdh = enc_update;
		codec_.ench = enc_encode;
		codec_.decupdh = dec_update;
		codec_.dech = dec_decode;
		other_.encupdh = enc_update;
		other_.ench = enc_encode;
		other_.decupdh = dec_update;
		other_.dech = dec_decode;
		// Order matters: codec_ is first in the list, and the tests expect it to be the one
		// negotiated.
		vidcodec_register(&codecs_, &codec_);
		vidcodec_register(&codecs_, &other_);
	}
	void TearDown() override
	{
		vidcodec_unregister(&codec_);
		vidcodec_unregister(&other_);
		// The sides are locals of the test body and are gone by now, so nothing uses the modules
		// any more. They must still be released before the base class takes down the core whose
		// lists they are in.
		src_ = static_cast<struct vidsrc *>(mem_deref(src_));
		disp_ = static_cast<struct vidisp *>(mem_deref(disp_));
		MediaLoop::TearDown();
	}

	// a offers, b answers, both apply the result and start RTCP; with a
	// relay, each side is told the relay's port in place of the other's.
	void negotiate(Side &a, Side &b, Relay *relay = nullptr)
	{
		// A failed ASSERT in this helper ends the helper but not the test that called it, which
		// then runs on with a call set up halfway.
		uint16_t rport = 0;
		if (relay) {
			struct sa lo;
			ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
			// The relay has to listen before any SDP is passed on, because its port goes into both
			// the offer and the answer.
			ASSERT_EQ(0, udp_listen(&relay->us, &lo, Relay::on_recv, relay));
			struct sa rl;
			ASSERT_EQ(0, udp_local_get(relay->us, &rl));
			rport = sa_port(&rl);
			relay->a = *rtp_local(a.rtp());
			relay->b = *rtp_local(b.rtp());
		}
		struct mbuf *offer = nullptr, *answer = nullptr;
		ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
		offer_ = text_of(offer);
		struct mbuf *o2 = mb_of(relay ? with_port(offer_, rport) : offer_);
		// The answer can only be encoded once b has taken in the offer, so b runs through all its
		// steps first. On each side the SDP is decoded before the stream is updated, and the video
		// object follows last, with the peer name that its display gets as title.
		ASSERT_EQ(0, sdp_decode(b.sdp, o2, true));
		ASSERT_EQ(0, stream_update(video_strm(b.vid)));
		ASSERT_EQ(0, video_sdp_attr_decode(b.vid));
		ASSERT_EQ(0, video_update(b.vid, "alice"));
		ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
		const std::string at = text_of(answer);
		struct mbuf *a2 = mb_of(relay ? with_port(at, rport) : at);
		ASSERT_EQ(0, sdp_decode(a.sdp, a2, false));
		ASSERT_EQ(0, stream_update(video_strm(a.vid)));
		ASSERT_EQ(0, video_sdp_attr_decode(a.vid));
		ASSERT_EQ(0, video_update(a.vid, "bob"));
		for (auto *m : {offer, answer, o2, a2})
			mem_deref(m);
		// Waits until both sides have applied the result, so that each knows where its reports go.
		for (Side *s : {&a, &b})
			ASSERT_EQ(0, stream_start_rtcp(video_strm(s->vid)));
	}

	struct vidsrc *src_ = nullptr;
	struct vidisp *disp_ = nullptr;
	struct vidcodec codec_ = {LE_INIT, "TESTV"};
	struct vidcodec other_ = {LE_INIT, "OTHERV"};
	struct list codecs_ = LIST_INIT;
	// The offer as a wrote it, before a relay's port is put in.
	std::string offer_;
};

TEST_F(VideoLoop, OfferCarriesFrameRateFeedbackAndContent)
{
	Side a;
	ASSERT_EQ(0, a.open(true, &codecs_));
	struct mbuf *offer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	const std::string text = text_of(offer);
	mem_deref(offer);
	// The line ends are part of the search: without them "nack" would also be found in the "nack
	// pli" line. The frame rate comes from the video_fps 100 that Side::open() sets, "main" from
	// its call of video_alloc().
	for (const char *line : {"m=video ", "TESTV/90000", "OTHERV/90000", "a=framerate:100.00\r\n",
		     "a=rtcp-fb:* nack\r\n", "a=rtcp-fb:* nack pli\r\n", "a=content:main\r\n"})
		EXPECT_NE(std::string::npos, text.find(line)) << line << " in\n" << text;
}

TEST_F(VideoLoop, FramesFlowBothWaysThroughFiltersToTheDisplays)
{
	struct vidfilt filt = {LE_INIT, "count", filt_encupd, filt_enc, filt_decupd, filt_dec};
	vidfilt_register(uacore_vidfiltl(), &filt);
	g_filt_enc = 0;
	g_filt_dec = 0;
	{
		// The inner block destroys both sides before the filter is unregistered; the filter is a
		// local that their chains point to.
		Side a, b;
		ASSERT_EQ(0, a.open(true, &codecs_));
		// Goes ahead of the default video_fps 100 in the text and so wins: b asks for 25 while a
		// asks for 100.
		ASSERT_EQ(0, b.open(false, &codecs_, "video_fps 25\n"));
		negotiate(a, b);
		EXPECT_EQ(&codec_, video_codec(a.vid, true));
		EXPECT_EQ(&codec_, video_codec(b.vid, false));
		// Each encoder runs at the rate the other side asked for.
		EXPECT_DOUBLE_EQ(25.0, video_fps(a.vid));
		EXPECT_DOUBLE_EQ(100.0, video_fps(b.vid));
		EXPECT_TRUE(run_until([&] { return a.shown.count() >= 20 && b.shown.count() >= 20; }));
		for (Side *s : {&a, &b}) {
			std::lock_guard g(s->shown.lock);
			// Consecutive frames: the luma counts up by one (mod 256).
			size_t steps = 0;
			// The cast makes the wrap count as a step: from 255 to 0 the difference is -255, which
			// is 1 as a uint8_t. Half the frames is enough, as a loaded machine may skip some; 20
			// frames need 10 steps.
			for (size_t i = 1; i < s->shown.lumas.size(); ++i)
				steps += (uint8_t)(s->shown.lumas[i] - s->shown.lumas[i - 1]) == 1;
			EXPECT_GE(steps, s->shown.lumas.size() / 2) << s->dev;
		}
		EXPECT_EQ("alice", b.shown.titles.front());
		EXPECT_EQ("bob", a.shown.titles.front());
		const struct video_stats sa = a.stats();
		EXPECT_GT(sa.packets_sent, 0u);
		EXPECT_EQ(0u, sa.packets_dropped);
		EXPECT_GE(sa.keyframes_encoded, 1u); // the first frame
		EXPECT_EQ(0u, sa.decode_errors);
		EXPECT_GT(g_filt_enc.load(), 0u);
		EXPECT_GT(g_filt_dec.load(), 0u);

		// Once what was in flight played out, nothing more comes.
		video_stop(a.vid);
		settle(500);
		const size_t shown = b.shown.count();
		// The source of a ticks every 10 ms, so a stream that was still running would show new
		// frames well within this time.
		settle(300);
		EXPECT_EQ(shown, b.shown.count());
	}
	vidfilt_unregister(&filt);
}

// One FIR item: the source asked and a request number.
int fir_entry_enc(struct mbuf *mb, void *arg)
{
	int err = mbuf_write_u32(mb, htonl(*static_cast<uint32_t *>(arg)));
	err |= mbuf_write_u32(mb, htonl(7u << 24));
	return err;
}

TEST_F(VideoLoop, KeyFrameRequestsFromThePeer)
{
	// Injected from b's socket, the one a takes packets from.
	struct Case {
		const char *what;
		std::function<int(struct rtp_sock *from, uint32_t a_ssrc)> send;
		// Whether a has to count the request and encode a key frame for it.
		bool asks;
	};
	auto psfb_fir = [](struct rtp_sock *from, uint32_t ssrc) {
		struct mbuf *mb = mbuf_alloc(64);
		// The media source in the packet header is 0 here; the one being asked stands in the FIR
		// item. Passing the address of the parameter is fine because the item is written during
		// this call.
		int err = rtcp_encode(
			mb, RTCP_PSFB, RTCP_PSFB_FIR, rtp_sess_ssrc(from), 0u, fir_entry_enc, (void *)&ssrc);
		mb->pos = 0;
		if (!err)
			err = rtcp_send(from, mb);
		mem_deref(mb);
		return err;
	};
	const Case cases[] = {
		{"PLI", [](struct rtp_sock *from, uint32_t ssrc) { return rtcp_send_pli(from, ssrc); }, true},
		{"PLI about another source",
			[](struct rtp_sock *from, uint32_t ssrc) { return rtcp_send_pli(from, ssrc + 1); }, false},
		{"FIR", psfb_fir, true},
		{"FIR for another source",
			[psfb_fir](struct rtp_sock *from, uint32_t ssrc) { return psfb_fir(from, ssrc + 1); }, false},
		{"old FIR", [](struct rtp_sock *from, uint32_t ssrc) { return rtcp_send_fir(from, ssrc); }, true},
	};
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	// Lets the first key frame pass, so that it isn't taken for the answer to a request below.
	ASSERT_TRUE(run_until([&] { return b.shown.count() >= 5; }));
	for (const Case &c : cases) {
		const struct video_stats before = a.stats();
		ASSERT_EQ(0, c.send(b.rtp(), rtp_sess_ssrc(a.rtp()))) << c.what;
		if (c.asks) {
			// Both counters must move: the first shows that the request was accepted, the second
			// that a key frame was really made. The counts are taken afresh for each row, so rows
			// don't depend on each other.
			EXPECT_TRUE(run_until([&] {
				const struct video_stats now = a.stats();
				return now.keyframe_requests > before.keyframe_requests &&
				       now.keyframes_encoded > before.keyframes_encoded;
			})) << c.what;
		} else {
			// That nothing happens can only be shown by waiting; the request would have been
			// counted by then.
			settle(100);
			EXPECT_EQ(before.keyframe_requests, a.stats().keyframe_requests) << c.what;
		}
	}
}

// A stream that only sends still takes the receiver's feedback: key frame
// requests, NACKs and receiver reports about what it sends.
TEST_F(VideoLoop, SendOnlyStreamAnswersTheReceiversFeedback)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	// Set before negotiating, so that the offer says sendonly and b answers recvonly.
	sdp_media_set_ldir(stream_sdpmedia(video_strm(a.vid)), SDP_SENDONLY);
	negotiate(a, b);
	ASSERT_EQ(SDP_SENDONLY, sdp_media_dir(stream_sdpmedia(video_strm(a.vid))));
	ASSERT_EQ(SDP_RECVONLY, sdp_media_dir(stream_sdpmedia(video_strm(b.vid))));
	ASSERT_TRUE(run_until([&] { return b.shown.count() >= 5; }));
	EXPECT_EQ(0u, a.shown.count());

	const struct video_stats before = a.stats();
	ASSERT_EQ(0, rtcp_send_pli(b.rtp(), rtp_sess_ssrc(a.rtp())));
	EXPECT_TRUE(run_until([&] {
		const struct video_stats now = a.stats();
		return now.keyframe_requests > before.keyframe_requests &&
		       now.keyframes_encoded > before.keyframes_encoded;
	})) << "PLI";

	const uint16_t last = rtp_sess_seq(a.rtp());
	// Names last - 5 and, by bit 0 of the mask, the packet after it. With last at 1000 these are
	// 995 and 996, hence two more resent below. The cast keeps the number right when it wraps
	// below 0.
	ASSERT_EQ(0, rtcp_send_gnack(b.rtp(), rtp_sess_ssrc(a.rtp()), (uint16_t)(last - 5), 0x0001));
	EXPECT_TRUE(run_until([&] { return a.stats().nack_resent >= before.nack_resent + 2; })) << "NACK";

	// b's regular reports (every few seconds) reach a.
	struct stream_rtcp_peer_stats peer = {};
	EXPECT_TRUE(run_until(
		[&] {
			// Each poll fetches the figures anew into peer, whose last values are checked after
			// the wait.
			EXPECT_EQ(0, stream_get_rtcp_peer_stats(video_strm(a.vid), &peer));
			return peer.report_blocks > 0;
		},
		20000))
		<< "receiver report";
	EXPECT_EQ(1u, peer.seen);
}

TEST_F(VideoLoop, DecodeErrorAsksTheSenderForAKeyFrame)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	// Only b decodes: its source gives no frames.
	b.silent = true;
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	ASSERT_TRUE(run_until([&] { return b.shown.count() >= 5; }));
	const struct video_stats a0 = a.stats(), b0 = b.stats();
	// With b's source mute, a has nothing to decode, so this one failure must fall on b.
	g_corrupt = 1;
	EXPECT_TRUE(run_until([&] {
		const struct video_stats an = a.stats(), bn = b.stats();
		// Follows the whole chain: b sends a PLI, a counts the request, and a key frame arrives
		// and is decoded at b, which ends the decoder's wait.
		return bn.pli_sent > b0.pli_sent && an.keyframe_requests > a0.keyframe_requests &&
		       bn.keyframes_decoded > b0.keyframes_decoded;
	}));
	EXPECT_GT(b.stats().decode_errors, b0.decode_errors);
	// Pictures come again after the key frame.
	const size_t shown = b.shown.count();
	EXPECT_TRUE(run_until([&] { return b.shown.count() >= shown + 5; }));
}

TEST_F(VideoLoop, LostPacketIsAskedForAndResentFromThePacketList)
{
	Side a, b;
	Relay relay;
	std::atomic<int> seen{0};
	std::atomic<int> dropped_seq{-1};
	std::atomic<int> resent_seen{0};
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	// Drops the 30th RTP packet from a once, and watches for it again.
	relay.drop = [&](const uint8_t *p, size_t n) {
		// Less than 12 bytes can't be an RTP packet, and a second byte of 192 to 223 marks RTCP
		// sharing the port. RTP with the marker set and a dynamic payload type stays clear of it:
		// 128 + 96 is 224.
		if (n < 12 || (p[1] >= 192 && p[1] <= 223))
			return false;
		// The sequence number is in bytes 2 and 3, high byte first: 0x12 0x34 is 4660. The resent
		// packet is known by having the same number, and -1 as the start value matches none.
		const int seq = (p[2] << 8) | p[3];
		if (seq == dropped_seq) {
			++resent_seen;
			return false;
		}
		if (++seen == 30 && dropped_seq < 0) {
			dropped_seq = seq;
			return true;
		}
		return false;
	};
	negotiate(a, b, &relay);
	EXPECT_TRUE(run_until([&] { return resent_seen > 0; }));
	EXPECT_GE(a.stats().nack_resent, 1u);
}

TEST_F(VideoLoop, NackResendsListedPacketsAndCountsOnesNoLongerKept)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	// Makes sure that the packets asked for below, up to ten back from the last, have been sent at
	// all.
	ASSERT_TRUE(run_until([&] { return a.stats().packets_sent >= 20; }));
	const uint16_t last = rtp_sess_seq(a.rtp());
	const struct video_stats before = a.stats();
	// The newest-but-ten packet and the two after it (bits 0 and 1), then
	// one long gone.
	ASSERT_EQ(0, rtcp_send_gnack(b.rtp(), rtp_sess_ssrc(a.rtp()), (uint16_t)(last - 10), 0x0003));
	EXPECT_TRUE(run_until([&] { return a.stats().nack_resent >= before.nack_resent + 3; }));
	// Twice the history back lies outside the list. So early in a stream the number may never have
	// been sent; a packet that isn't listed counts as missing either way.
	ASSERT_EQ(0, rtcp_send_gnack(b.rtp(), rtp_sess_ssrc(a.rtp()), (uint16_t)(last - 2 * VIDEO_TX_HISTORY), 0));
	EXPECT_TRUE(run_until([&] { return a.stats().nack_missing > before.nack_missing; }));
	// A NACK about another source resends nothing.
	const uint64_t resent = a.stats().nack_resent;
	ASSERT_EQ(0, rtcp_send_gnack(b.rtp(), rtp_sess_ssrc(a.rtp()) + 1, (uint16_t)(last - 5), 0));
	settle(100);
	EXPECT_EQ(resent, a.stats().nack_resent);
}

TEST_F(VideoLoop, ReceiverSwitchesDecoderAndDiscardsBackwardTimestampWraps)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	// b's source gives no frames: the test sends for it.
	b.silent = true;
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	// The remote formats as b sees them are those a announced, so their payload types are the ones
	// a accepts and maps to its codecs.
	const struct sdp_format *other = sdp_media_rformat(stream_sdpmedia(video_strm(b.vid)), "OTHERV");
	const struct sdp_format *first = sdp_media_rformat(stream_sdpmedia(video_strm(b.vid)), "TESTV");
	ASSERT_NE(nullptr, other);
	ASSERT_NE(nullptr, first);
	const struct sa *to = rtp_local(a.rtp());
	struct sa dst;
	// Only the port is taken from a's socket; the address is given as loopback.
	ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", sa_port(to)));

	// One whole frame per row: payload type, timestamp, luma; discarded rows
	// show nothing.
	struct Row {
		const char *what;
		uint8_t pt;
		uint32_t ts;
		uint8_t y;
		bool shown;
	};
	// The order is judged modulo 2^32. From 0xffffff00 to 0x00000100 is 0x200 forward although the
	// number gets smaller; from there to 0xffffff80 is 0x180 back although it gets larger.
	const Row rows[] = {
		{"first", (uint8_t)first->pt, 0xffffff00u, 40, true},
		{"forward across the wrap", (uint8_t)first->pt, 0x00000100u, 41, true},
		{"backwards across the wrap", (uint8_t)first->pt, 0xffffff80u, 42, false},
		{"on", (uint8_t)first->pt, 0x00000200u, 43, true},
		{"other codec", (uint8_t)other->pt, 0x00000300u, 44, true},
	};
	for (const Row &r : rows) {
		const size_t before = a.shown.count();
		const uint64_t discarded = a.stats().ts_discarded;
		for (uint8_t part = 0; part < 2; ++part) {
			struct mbuf *mb = mbuf_alloc(64);
			// Leaves 16 bytes free in front of the payload, where the 12-byte RTP header is put
			// when sending.
			mb->pos = mb->end = 16;
			// The test codec's header without filler. The key flag is set, so the decoder takes
			// the frame in any state.
			const uint8_t pld[3] = {1, r.y, part};
			ASSERT_EQ(0, mbuf_write_mem(mb, pld, sizeof(pld)));
			mb->pos = 16;
			ASSERT_EQ(0, rtp_send(b.rtp(), &dst, false, part == 1, r.pt, r.ts, 0, mb)) << r.what;
			mem_deref(mb);
		}
		if (r.shown) {
			EXPECT_TRUE(run_until([&] { return a.shown.count() > before; })) << r.what;
			// Taken after the wait, as count() locks the same mutex. With b mute, nothing else
			// adds frames, so the last luma is this row's.
			std::lock_guard g(a.shown.lock);
			EXPECT_EQ(r.y, a.shown.lumas.back()) << r.what;
		} else {
			// Waiting for the discard counter proves that the frame has arrived, so the unchanged
			// count below isn't merely a frame still on its way.
			EXPECT_TRUE(run_until([&] { return a.stats().ts_discarded > discarded; })) << r.what;
			EXPECT_EQ(before, a.shown.count()) << r.what;
		}
	}
	// No new SDP was exchanged: the payload type of the last row alone made a switch its decoder.
	EXPECT_EQ(&other_, video_codec(a.vid, false));
}

TEST_F(VideoLoop, DisabledLineStopsEverythingAndMissingModulesAreErrors)
{
	Side a;
	ASSERT_EQ(0, a.open(true, &codecs_));
	// Not negotiated: no remote format, so the line counts as disabled.
	EXPECT_EQ(0, video_update(a.vid, "x"));
	EXPECT_EQ(RV_EINVAL, video_update(nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, video_encoder_set(a.vid, nullptr, 96, nullptr));

	// A codec without encoder or decoder borrows the side from a registered
	// codec of its name; without one, ENOENT.
	struct vidcodec bare = {LE_INIT, "TESTV"};
	struct vidcodec lonely = {LE_INIT, "NOSUCH"};
	struct vidcodec full = codec_;
	// The copy took over codec_'s link into codecs_, so it is reset before the entry goes into
	// another list.
	full.le = LE_INIT;
	vidcodec_register(uacore_vidcodecl(), &full);
	EXPECT_EQ(0, video_encoder_set(a.vid, &bare, 96, nullptr));
	// Getting full and not codec_ shows that the missing side is looked up in the core's list, not
	// in the one given to open().
	EXPECT_EQ(&full, video_codec(a.vid, true));
	EXPECT_EQ(0, video_decoder_set(a.vid, &bare, 96, nullptr));
	EXPECT_EQ(&full, video_codec(a.vid, false));
	EXPECT_EQ(RV_ENOENT, video_encoder_set(a.vid, &lonely, 97, nullptr));
	EXPECT_EQ(RV_ENOENT, video_decoder_set(a.vid, &lonely, 97, nullptr));
	vidcodec_unregister(&full);

	Side c;
	// These lines precede the defaults and win over them. Opening still succeeds, because the
	// modules are looked up when source and display are started.
	ASSERT_EQ(0, c.open(true, &codecs_, "video_source nosuch,dev\nvideo_display nosuch,dev\n"));
	EXPECT_EQ(RV_ENOENT, video_start_source(c.vid));
	EXPECT_EQ(RV_ENOENT, video_start_display(c.vid, "peer"));
}

} // namespace
