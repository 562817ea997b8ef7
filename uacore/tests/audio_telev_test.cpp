// Telephone events between two audio streams: keys both ways, and the same
// key pressed twice when every end packet of the first press was lost.
#include <uacore/audio.h>
#include <uacore/g711.h>

#include <gtest/gtest.h>

#include <vector>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

class AudioTelev : public AudioLoop {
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

	std::vector<std::pair<int, bool>> events(Side &s)
	{
		std::lock_guard g(s.ev_lock);
		return s.events;
	}

	struct list codecs_ = LIST_INIT;
};

using Events = std::vector<std::pair<int, bool>>;

TEST_F(AudioTelev, KeysGoBothWays)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	ASSERT_EQ(0, audio_send_digit(a.au, '5'));
	ASSERT_EQ(0, audio_send_digit(b.au, '#'));
	settle(60);
	ASSERT_EQ(0, audio_send_digit(a.au, 4));
	ASSERT_EQ(0, audio_send_digit(b.au, 4));
	ASSERT_TRUE(run_until([&] { return events(b).size() >= 2 && events(a).size() >= 2; }));
	EXPECT_EQ((Events{{'5', false}, {'5', true}}), events(b));
	EXPECT_EQ((Events{{'#', false}, {'#', true}}), events(a));
}

TEST_F(AudioTelev, SameKeyAgainAfterAllEndPacketsWereLostIsANewEvent)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	Relay relay;
	bool drop_ends = true;
	size_t ends_dropped = 0;
	relay.drop = [&](const uint8_t *p, size_t n) {
		// Telephone-event packets carry payload type 101 here; the end
		// bit is the top bit of the payload's second byte.
		const bool end = n >= 16 && (p[1] & 0x7f) == 101 && (p[13] & 0x80);
		if (end && drop_ends) {
			++ends_dropped;
			return true;
		}
		return false;
	};
	negotiate_via(a, b, relay);
	ASSERT_EQ(0, audio_send_digit(a.au, '7'));
	settle(40);
	ASSERT_EQ(0, audio_send_digit(a.au, 4));
	ASSERT_TRUE(run_until([&] { return ends_dropped >= 3; }));
	settle(60);
	EXPECT_EQ((Events{{'7', false}}), events(b)) << "no end arrived";

	drop_ends = false;
	ASSERT_EQ(0, audio_send_digit(a.au, '7'));
	settle(40);
	ASSERT_EQ(0, audio_send_digit(a.au, 4));
	ASSERT_TRUE(run_until([&] { return events(b).size() >= 3; }));
	EXPECT_EQ((Events{{'7', false}, {'7', false}, {'7', true}}), events(b));
}

} // namespace
