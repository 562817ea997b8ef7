// The "X-RTP-Stat" summary of two audio streams on loopback.
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/g711.h>

#include <base/fmt.h>
#include <base/rtp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

class RtpStat : public AudioLoop {
protected:
	void SetUp() override
	{
		// The base fixture comes first and is taken down last. G.711 registers into this fixture's
		// own list, which both sides are then opened with.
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

// The printed text and the result of the print function.
std::pair<int, std::string> print(const struct audio *a, uint32_t setup_ms, uint32_t duration_s)
{
	char *text = nullptr;
	// The %H format passes a single pointer, so the arguments travel in one struct. rc brings the
	// print function's own result back out; it stays -1 if the handler is never called.
	struct Arg {
		const struct audio *a;
		uint32_t setup, duration;
		int rc;
	} arg{a, setup_ms, duration_s, -1};
	auto h = [](struct base_print_target *pt, const void *p) {
		auto *x = static_cast<Arg *>(const_cast<void *>(p));
		x->rc = rtpstat_print_audio(pt, x->a, x->setup, x->duration);
		// Result 1 means that there is nothing to print yet. Passed on, it would make
		// base_sdprintf fail, so the formatter sees 0 and the caller gets the 1 from arg.rc.
		return x->rc == 1 ? 0 : x->rc;
	};
	EXPECT_EQ(0, base_sdprintf(&text, "%H", (base_print_fn *)h, (const void *)&arg));
	std::string s = text ? text : "";
	mem_deref(text);
	return {arg.rc, s};
}

// The key must follow a semicolon, so the first field, EX, cannot be read this way. For
// ";PR=12;CS=3" and "PR" the match is at 0, the value starts at 0 + 2 + 2 = 4, and "12" is
// returned. In the last field find gives npos and substr stops at the end of the text.
std::string field(const std::string &text, const std::string &key)
{
	const size_t at = text.find(";" + key + "=");
	if (at == std::string::npos)
		return "(missing)";
	const size_t from = at + key.size() + 2;
	return text.substr(from, text.find(';', from) - from);
}

TEST_F(RtpStat, NeedsAudioAndSentPacketsThenSummarisesTheStream)
{
	EXPECT_EQ((std::pair<int, std::string>{0, ""}), print(nullptr, 1, 1));

	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	EXPECT_EQ((std::pair<int, std::string>{1, ""}), print(a.au, 1, 1)) << "no RTCP statistics yet";

	struct stream *sa_ = audio_strm(a.au), *sb = audio_strm(b.au);
	ASSERT_TRUE(run_until(
		[&] { return stream_metric_get_rx_n_packets(sa_) >= 10 && stream_metric_get_rx_n_packets(sb) >= 10; }));
	ASSERT_EQ(0, stream_start_rtcp(sa_));
	ASSERT_EQ(0, stream_start_rtcp(sb));
	// The summary of a needs statistics that come with a report from b, so b sends one now and the
	// next line waits until a has taken it in.
	ASSERT_EQ(0, rtcp_send_report(stream_rtp_sock(sb)));
	ASSERT_TRUE(run_until([&] { return stream_rtcp_stats(sa_)->tx.sent > 0; }));
	// a falls silent first, so what it received and what it sent differ.
	ASSERT_EQ(0, stream_enable_tx(sa_, false));
	const uint32_t sent = stream_metric_get_tx_n_packets(sa_);
	// b goes on sending until a has received at least five packets more than it sent. PR and PS
	// then differ, and a mix-up of the two would be noticed.
	ASSERT_TRUE(run_until([&] { return stream_metric_get_rx_n_packets(sa_) >= sent + 5; }));
	ASSERT_EQ(0, stream_enable_tx(sb, false));
	// With both directions stopped, the pause lets packets still under way arrive, so the counters
	// stand still between the print and the comparisons.
	settle(100);

	const auto [rc, text] = print(a.au, 1234, 7);
	ASSERT_EQ(0, rc) << text;
	// rfind with position 0 matches only at the start of the text, so this checks the leading
	// fields and their order.
	EXPECT_EQ(0u, text.rfind("EX=Rovuzo;CS=1234;CD=7;", 0)) << text;
	EXPECT_EQ(std::to_string(stream_metric_get_rx_n_packets(sa_)), field(text, "PR")) << text;
	EXPECT_EQ(std::to_string(stream_metric_get_tx_n_packets(sa_)), field(text, "PS")) << text;
	EXPECT_EQ("0,0", field(text, "PL")) << text;
	EXPECT_EQ("0,0", field(text, "PD")) << text;
	// Starting at -1 makes the range checks below fail if sscanf does not fill in a value.
	double jrx = -1, jtx = -1;
	EXPECT_EQ(2, std::sscanf(field(text, "JI").c_str(), "%lf,%lf", &jrx, &jtx)) << text;
	EXPECT_GE(jrx, 0.0) << text;
	EXPECT_GE(jtx, 0.0) << text;
	char ip[128];
	ASSERT_GT(base_snprintf(ip, sizeof(ip), "%J,%J", rtp_local(stream_rtp_sock(sa_)), stream_raddr(sa_)), 0);
	EXPECT_EQ(ip, field(text, "IP")) << text;
	EXPECT_EQ("PCMU/8000", field(text, "EN")) << text;
	EXPECT_EQ("PCMU/8000", field(text, "DE")) << text;

	// Stopped, the receiver has no decoder any more.
	audio_stop(a.au);
	const auto [rc2, text2] = print(a.au, 1234, 7);
	ASSERT_EQ(0, rc2) << text2;
	EXPECT_EQ("(missing)", field(text2, "DE")) << text2;
}

} // namespace
