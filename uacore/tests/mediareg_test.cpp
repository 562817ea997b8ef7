// Media registries: codec, player and filter lookups, device lists, the
// packet metric and the multipart SDP helper.
#include <uacore/mediareg.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MediaReg, CodecLookup)
{
	// The list links the caller's own structs, so these stack codecs must outlive their time on
	// it. Registration order matters too: an open lookup returns the first entry that matches.
	struct list l = LIST_INIT;
	struct aucodec opus = {}, pcmu = {}, g722 = {};
	opus.name = "opus";
	opus.srate = 48000;
	opus.ch = 2;
	pcmu.name = "PCMU";
	pcmu.srate = 8000;
	pcmu.ch = 1;
	g722.name = "G722";
	g722.srate = 16000;
	g722.ch = 1;
	aucodec_register(&l, &opus);
	aucodec_register(&l, &pcmu);
	aucodec_register(&l, &g722);
	struct Case {
		const char *name;
		uint32_t srate;
		uint8_t ch;
		const struct aucodec *want;
	};
	// Names match whatever their case, and a null name, rate 0 or channel count 0 leaves that
	// field open. So {null, 16000, 0} passes over opus at 48000 and PCMU at 8000 and lands on
	// G722, while opus with 1 channel finds nothing because it is registered with 2.
	for (const Case c : {Case{"OPUS", 48000, 0, &opus}, Case{"opus", 48000, 1, nullptr}, Case{nullptr, 0, 0, &opus},
		     Case{nullptr, 16000, 0, &g722}, Case{"pcmu", 0, 0, &pcmu}, Case{"PCMA", 0, 0, nullptr}})
		EXPECT_EQ(c.want, aucodec_find(&l, c.name, c.srate, c.ch))
			<< (c.name ? c.name : "(any)") << " " << c.srate;
	aucodec_unregister(&opus);
	EXPECT_EQ(&pcmu, aucodec_find(&l, nullptr, 0, 0));
	char text[64];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", aucodec_print, (const void *)&g722), 0);
	EXPECT_STREQ("G722 16000Hz/1ch", text);
}

// Reports the name of the player that the lookup chose through arg. It creates no auplay_st, so
// the tests have nothing to release after a successful allocation.
int play_alloc(
	struct auplay_st **, const struct auplay *ap, struct auplay_prm *, const char *, auplay_write_h *, void *arg)
{
	*static_cast<const char **>(arg) = ap->name;
	return 0;
}

TEST(MediaReg, PlayersAndFilters)
{
	struct list l = LIST_INIT;
	struct auplay *a = nullptr, *b = nullptr;
	EXPECT_EQ(RV_EINVAL, auplay_register(nullptr, &l, "x", play_alloc));
	ASSERT_EQ(0, auplay_register(&a, &l, "first", play_alloc));
	ASSERT_EQ(0, auplay_register(&b, &l, "Second", play_alloc));
	struct auplay_prm prm = {48000, 1, 20, 0};
	const char *used = nullptr;
	EXPECT_EQ(0, auplay_alloc(nullptr, &l, "", &prm, nullptr, nullptr, &used));
	EXPECT_STREQ("first", used);
	EXPECT_EQ(0, auplay_alloc(nullptr, &l, "second", &prm, nullptr, nullptr, &used));
	EXPECT_STREQ("Second", used);
	EXPECT_EQ(RV_ENOENT, auplay_alloc(nullptr, &l, "third", &prm, nullptr, nullptr, &used));
	// "first" is registered, so the error here comes from the zero rate and not from a failed
	// lookup.
	prm.srate = 0;
	EXPECT_EQ(RV_EINVAL, auplay_alloc(nullptr, &l, "first", &prm, nullptr, nullptr, &used));
	mem_deref(a);
	EXPECT_EQ(b, auplay_find(&l, nullptr)) << "releasing unlinks";
	mem_deref(b);
	EXPECT_EQ(nullptr, auplay_find(&l, nullptr));

	struct list fl = LIST_INIT;
	// Zeroed structs start out disabled, so the enabled flag seen below was set by registration.
	struct aufilt f1 = {}, f2 = {};
	f1.name = "vumeter";
	f2.name = "agc";
	aufilt_register(&fl, &f1);
	aufilt_register(&fl, &f2);
	EXPECT_TRUE(f1.enabled);
	aufilt_enable(&fl, "AGC", false);
	EXPECT_FALSE(f2.enabled);
	// An unknown name changes nothing: f1 stays enabled.
	aufilt_enable(&fl, "none", false);
	EXPECT_TRUE(f1.enabled);
	EXPECT_STREQ("Peer Verified", menc_event_name(2));
	EXPECT_STREQ("?", menc_event_name(3));
}

TEST(MediaReg, DeviceNamesOncePerSpelling)
{
	struct list l = LIST_INIT;
	EXPECT_EQ(RV_EINVAL, mediadev_add(&l, ""));
	EXPECT_EQ(RV_EINVAL, mediadev_add(nullptr, "x"));
	EXPECT_EQ(0, mediadev_add(&l, "Speakers"));
	// A name that differs just in case still returns 0 but adds no entry, so three successful adds
	// leave a count of 2.
	EXPECT_EQ(0, mediadev_add(&l, "SPEAKERS"));
	EXPECT_EQ(0, mediadev_add(&l, "Headset"));
	EXPECT_EQ(2u, list_count(&l));
	list_flush(&l);
}

TEST(MediaReg, MultipartBodyIsNarrowedToTheSdpPart)
{
	const std::string body = "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
				 "--b1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nx\r\n"
				 "--b1--\r\n";
	struct mbuf *mb = mbuf_alloc(body.size());
	(void)mbuf_write_mem(mb, body.data(), body.size());
	// Writing left pos at the end; decoding reads from pos, so it is rewound first.
	mb->pos = 0;
	struct pl ctype;
	pl_set_str(&ctype, "multipart/mixed;boundary=b1");
	ASSERT_EQ(0, sdp_decode_multipart(&ctype, mb));
	// The buffer is narrowed in place to the second part. The line break before the closing
	// delimiter stays, so the last SDP line is still terminated.
	EXPECT_EQ("v=0\r\nx\r\n", std::string(reinterpret_cast<char *>(mbuf_buf(mb)), mbuf_get_left(mb)));
	EXPECT_EQ(RV_EINVAL, sdp_decode_multipart(nullptr, mb));
	mem_deref(mb);
}

} // namespace
