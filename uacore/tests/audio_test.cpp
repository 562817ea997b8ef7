// Audio stream: creation rules, the statistics record, DTMF keys, and two
// streams on loopback that carry audio both ways.
#include <uacore/audio.h>
#include <uacore/aurecv.h>
#include <uacore/codecs.h>
#include <uacore/g711.h>

#include <base/errnum.h>
#include <base/fmt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

// Fixture for the tests below. The G.711 module fills codecs_ before each test, and that list is
// what a Side offers when it opens. TearDown closes the module before the base class tears down,
// the reverse of SetUp.
class Audio : public AudioLoop {
protected:
	void SetUp() override
	{
		AudioLoop::SetUp();
		ASSERT_EQ(0, g711_module_init(&codecs_));
	}
	void TearDown() override
	{
		(void)g711_module_close();
		AudioLoop::TearDown();
	}
	struct list codecs_ = LIST_INIT;
};

TEST_F(Audio, CreationRefusesBadPacketTimesAndCodecs)
{
	struct config cfg = {};
	struct conf *conf = nullptr;
	// The length 22 counts the text and its newline but not the terminating null byte.
	ASSERT_EQ(0, conf_alloc_buf(&conf, (const uint8_t *)"rtp_ports 30000-40000\n", 22));
	ASSERT_EQ(0, config_parse_conf(&cfg, conf));
	mem_deref(conf);
	struct sa la;
	ASSERT_EQ(0, sa_set_str(&la, "127.0.0.1", 0));
	struct sdp_session *sdp = nullptr;
	ASSERT_EQ(0, sdp_session_alloc(&sdp, &la));
	struct stream_param prm = {true, true, AF_INET, "a@b", nullptr, &la};
	struct list streams = LIST_INIT;

	struct Case {
		uint32_t ptime;
		uint32_t crate;
		uint8_t ch;
		int err;
	};
	// The packet time is tried on both sides of its limits: 0 and 61 are refused as unsupported, 1
	// and 60 are accepted. The last two rows keep a valid packet time and break the codec instead,
	// which gives a different error. They come after the accepted rows on purpose, see the release
	// below.
	const Case cases[] = {
		{0, 8000, 1, RV_ENOTSUP},
		{61, 8000, 1, RV_ENOTSUP},
		{1, 8000, 1, 0},
		{60, 8000, 1, 0},
		{20, 7999, 1, RV_EINVAL},
		{20, 8000, 0, RV_EINVAL},
	};
	for (const auto &c : cases) {
		struct aucodec ac = {};
		ac.name = "X";
		ac.srate = 8000;
		ac.crate = c.crate;
		ac.ch = c.ch;
		ac.pch = c.ch;
		struct list l = LIST_INIT;
		// The list links to the record on this iteration's stack, so the entry has to be unlinked
		// before the iteration ends.
		list_append(&l, &ac.le, &ac);
		struct audio *a = nullptr;
		EXPECT_EQ(c.err, audio_alloc(&a, &streams, &prm, &cfg, nullptr, sdp, nullptr, nullptr, nullptr, nullptr,
					 c.ptime, &l, true, nullptr, nullptr, nullptr, nullptr))
			<< "ptime " << c.ptime << " crate " << c.crate << " ch " << (int)c.ch;
		// A refused creation has to leave the output pointer null, an accepted one has to set it.
		EXPECT_EQ(c.err != 0, a == nullptr);
		EXPECT_EQ(c.err != 0, list_isempty(&streams)) << "nothing is left behind on error";
		// Null after a refusal. After an accepted row this release must also take the stream out
		// of streams, otherwise the next refused row would find the list not empty and fail.
		mem_deref(a);
		list_unlink(&ac.le);
	}
	EXPECT_EQ(RV_EINVAL, audio_alloc(nullptr, &streams, &prm, &cfg, nullptr, sdp, nullptr, nullptr, nullptr,
				     nullptr, 20, &codecs_, true, nullptr, nullptr, nullptr, nullptr));
	mem_deref(sdp);
}

TEST_F(Audio, NullObjectAndFreshStatistics)
{
	EXPECT_EQ(RV_EINVAL, audio_update(nullptr));
	EXPECT_EQ(RV_EINVAL, audio_send_digit(nullptr, '1'));
	EXPECT_EQ(RV_EINVAL, audio_set_conference(nullptr, true));
	EXPECT_EQ(RV_EINVAL, audio_restart_tx(nullptr));
	EXPECT_EQ(RV_EINVAL, audio_diagnostic_trace_set_detailed(nullptr, true));
	EXPECT_EQ(nullptr, audio_strm(nullptr));
	EXPECT_FALSE(audio_ismuted(nullptr));
	EXPECT_EQ(0u, audio_tx_wait_errors(nullptr));
	audio_stop(nullptr);
	audio_mute(nullptr, true);

	Side s;
	ASSERT_EQ(0, s.open(true, &codecs_));
	struct audio_aubuf_stats st;
	// The record is filled with a non-zero pattern first, so a field that the call leaves
	// unwritten shows up below instead of passing as zero.
	std::memset(&st, 0xab, sizeof(st));
	ASSERT_EQ(0, audio_get_aubuf_stats(s.au, &st));
	EXPECT_EQ(2u, st.version);
	EXPECT_EQ(200u, st.size);
	const auto *words = reinterpret_cast<const uint64_t *>(&st);
	// Word 0 holds version and size, so the check starts at word 1. With 200 bytes that covers
	// words 1 to 24, offsets 8 to 192.
	for (size_t i = 1; i < sizeof(st) / 8; ++i)
		EXPECT_EQ(0u, words[i]) << "word at offset " << i * 8;
	EXPECT_EQ(RV_EINVAL, audio_get_aubuf_stats(s.au, nullptr));
	EXPECT_EQ(RV_ENOENT, audio_restart_tx(s.au)) << "not started";

	audio_mute(s.au, true);
	EXPECT_TRUE(audio_ismuted(s.au));
	EXPECT_EQ(0, audio_set_conference(s.au, true));
	EXPECT_TRUE(audio_is_conference(s.au));

	// SDP: every codec, then telephone-event with the configured id.
	const std::string sdp = [&] {
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, s.sdp, true));
		// The text is copied by the buffer's length, not as a null-terminated string.
		std::string t((const char *)mb->buf, mb->end);
		mem_deref(mb);
		return t;
	}();
	EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:101 telephone-event/8000")) << sdp;
	EXPECT_NE(std::string::npos, sdp.find("a=fmtp:101 0-15")) << sdp;
	EXPECT_NE(std::string::npos, sdp.find("a=ptime:20")) << sdp;
}

TEST_F(Audio, TelephoneEventIdAlreadyTakenGetsADynamicOne)
{
	struct aucodec ac = {};
	ac.name = "L16";
	ac.srate = 8000;
	ac.crate = 8000;
	ac.ch = 1;
	ac.pch = 1;
	// This codec claims 101, the id telephone-event gets in the test above, so the two would
	// collide.
	ac.pt = "101";
	struct list l = LIST_INIT;
	list_append(&l, &ac.le, &ac);
	Side s;
	ASSERT_EQ(0, s.open(true, &l));
	const struct list *fl = sdp_media_format_lst(stream_sdpmedia(audio_strm(s.au)), true);
	// Stays -1 if the format is not listed, which then fails the check for at least 96.
	int telev = -1;
	for (struct le *le = fl->head; le; le = le->next) {
		auto *f = static_cast<const struct sdp_format *>(le->data);
		if (f->name && !strcmp(f->name, "telephone-event"))
			telev = f->pt;
	}
	EXPECT_GE(telev, 96);
	EXPECT_NE(101, telev);
	// The stream is released while the codec record is still linked and alive. Clearing the
	// pointer keeps s from holding a stale one.
	mem_deref(s.au);
	s.au = nullptr;
	list_unlink(&ac.le);
}

TEST_F(Audio, DigitKeys)
{
	Side s;
	ASSERT_EQ(0, s.open(true, &codecs_));
	// The value 4 means key release. It is not the character '4', which is 52.
	EXPECT_EQ(0, audio_send_digit(s.au, 4)) << "release without a digit";
	EXPECT_EQ(RV_EINVAL, audio_send_digit(s.au, 'x'));
	EXPECT_EQ(0, audio_send_digit(s.au, '5'));
	EXPECT_EQ(0, audio_send_digit(s.au, 4));
}

TEST_F(Audio, TwoStreamsCarryAudioBothWays)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	EXPECT_TRUE(audio_started(a.au));
	EXPECT_TRUE(audio_started(b.au));
	ASSERT_NE(nullptr, audio_codec(a.au, true));
	EXPECT_STREQ("PCMU", audio_codec(a.au, true)->name);
	EXPECT_STREQ("PCMU", audio_codec(b.au, false)->name);
	EXPECT_TRUE(audio_source_is_active(a.au));

	// At PCMU's 8000 Hz this is one second of sound each way, or 50 packets of 20 ms with 160
	// samples each. The bound of more than 40 decoded packets below leaves some slack.
	ASSERT_TRUE(run_until([&] { return a.captured().size() >= 8000 && b.captured().size() >= 8000; }, 5000))
		<< "a got " << a.captured().size() << ", b got " << b.captured().size();
	EXPECT_GT(audio_source_frames(a.au), 0u);
	struct audio_aubuf_stats st;
	ASSERT_EQ(0, audio_get_aubuf_stats(b.au, &st));
	EXPECT_GT(st.rx_decoded, 40u);
	EXPECT_EQ(0u, st.rx_conceal_requests);
	EXPECT_EQ(0u, audio_tx_wait_errors(a.au));

	char text[4096];
	// %H takes two arguments, a print function and the object handed to it.
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", audio_debug, (const void *)a.au), 0);
	EXPECT_NE(std::string::npos, std::string(text).find("--- Audio stream ---")) << text;
	EXPECT_NE(std::string::npos, std::string(text).find("       source: testsrc,")) << text;

	audio_stop(a.au);
	EXPECT_FALSE(audio_started(a.au));
	EXPECT_FALSE(audio_source_is_active(a.au));
}

} // namespace
