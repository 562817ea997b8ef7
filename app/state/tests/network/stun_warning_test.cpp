// The STUN warning: the engine's line in the user's words, kept once among
// the transport events.
#include <rovuzo/app/network/stun_warning.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The engine's STUN warning in the user's words; every other line gives none.
TEST(StatusWindowRules, StunWarningInWords)
{
	// Shared by every expected warning, including the one for a line cut off before the server
	// name.
	const std::string tail =
		". Calls use this computer's local address, so people outside your network may not hear "
		"you.";
	// The reason in parentheses picks the wording: a timeout gives "did not answer", a refusal
	// "refused the request", and out of memory the general "could not be used". A leading time or
	// a trailing newline makes no difference. The keepalive line also starts with "stun:" and
	// reports a timeout, yet must give no text.
	const struct {
		std::string line;
		std::optional<std::string> text;
	} cases[] = {
		{"stun: no mapped address from STUN server stun.example.net after 1000 ms (Connection timed out "
		 "[110]); the call uses its local address\n",
			"The STUN server stun.example.net did not answer" + tail},
		{"12:00:01.123 stun: no mapped address from STUN server 127.0.0.1 after 3 ms (Connection refused "
		 "[111]); the call uses its local address",
			"The STUN server 127.0.0.1 refused the request" + tail},
		{"stun: no mapped address from STUN server stun.invalid after 20 ms (Destination address required "
		 "[89]); the call uses its local address",
			"The STUN server stun.invalid could not be found" + tail},
		{"stun: no mapped address from STUN server stun.invalid after 20 ms (No such file or directory [2]); "
		 "the call uses its local address",
			"The STUN server stun.invalid could not be found" + tail},
		{"stun: no mapped address from STUN server host after 5 ms (Out of memory [12]); the call uses its "
		 "local address",
			"The STUN server host could not be used" + tail},
		{"stun: no mapped address from STUN server ", "The STUN server could not be used" + tail},
		{"stun: RTP keepalive failed (Connection timed out [110]); the call carries on", std::nullopt},
		{"Transport TLS CONNECTED remote=203.0.113.5:5061", std::nullopt},
		{"", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(stunWarningText(c.line), c.text) << c.line;
}

TEST(StunWarning, KeptOnceAmongTheTransportEvents)
{
	const std::string timedOut = "stun: no mapped address from STUN server s.example after 1000 ms (Connection "
				     "timed out [110]); the call uses its local address";
	const std::string refused = "stun: no mapped address from STUN server s.example after 2 ms (Connection "
				    "refused [111]); the call uses its local address";
	// An unrelated event that has to survive adding, replacing and removing the warning.
	const std::vector<TransportEvent> tls = {TransportEvent(WallTime{}, 1, 0, "Transport TLS CONNECTED remote=x")};
	// An empty result from the two list functions means nothing changed, not that the list is
	// empty.
	EXPECT_FALSE(stunWarning(tls));
	EXPECT_FALSE(withoutStunWarning(tls));
	EXPECT_FALSE(withStunWarning(tls, "call: ringing", WallTime{})) << "other lines change nothing";

	// The result is a new list. The assertions stop the test before an empty optional or a short
	// list is read.
	auto once = withStunWarning(tls, timedOut, WallTime{});
	ASSERT_TRUE(once);
	ASSERT_EQ(once->size(), 2u);
	EXPECT_EQ(once->front(), tls.front());
	EXPECT_EQ(stunWarning(*once), stunWarningText(timedOut));
	EXPECT_FALSE(withStunWarning(*once, timedOut, WallTime{})) << "the same warning is shown once";

	// Starts from the list that already holds the timeout warning, so a plain append would give
	// three events instead of two.
	auto changed = withStunWarning(*once, refused, WallTime{});
	ASSERT_TRUE(changed);
	EXPECT_EQ(changed->size(), 2u) << "the newer warning replaces the older";
	EXPECT_EQ(stunWarning(*changed), stunWarningText(refused));

	// Removal must give back exactly the starting list, with the TLS event unchanged.
	auto cleared = withoutStunWarning(*changed);
	ASSERT_TRUE(cleared);
	EXPECT_EQ(*cleared, tls);
}

} // namespace
} // namespace rovuzo
