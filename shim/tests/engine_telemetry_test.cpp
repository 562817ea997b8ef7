// Audio telemetry and the media path watchdog on real calls: SIPp answers
// the engine's call with an SDP that names the test's own RTP port, and the
// test plays the far end's media (RTP with chosen losses and jitter, and
// RTCP receiver reports), so it decides when the far end falls silent.
#include "engine_harness.h"
#include "media_watchdog.h"
#include "shim_state.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <time.h>

using namespace engine_test;

namespace {

// What slots 13, 15 and 17 delivered.
struct Telemetry {
	std::mutex mu;
	std::vector<engine_audio_quality_event> quality;
	struct Batch {
		engine_audio_diagnostic_trace head;
		std::vector<engine_audio_diagnostic_trace_entry> entries;
	};
	std::vector<Batch> batches;
	std::vector<std::pair<int32_t, int32_t>> network; // call, phase

	static Telemetry &get()
	{
		static Telemetry t;
		return t;
	}
	void clear()
	{
		std::lock_guard<std::mutex> l(mu);
		quality.clear();
		batches.clear();
		network.clear();
	}
	bool has_phase(int32_t call, int32_t phase)
	{
		std::lock_guard<std::mutex> l(mu);
		return std::find(network.begin(), network.end(), std::make_pair(call, phase)) != network.end();
	}
};

std::map<std::string, std::string> g_env;

int env_reader(const char *name, char *value, size_t size, void *)
{
	auto it = g_env.find(name);
	if (it == g_env.end())
		return 0;
	snprintf(value, size, "%s", it->second.c_str());
	return 1;
}

// The far end's media: RTP (PCMU, 20 ms) from an even loopback port and
// receiver reports from the next one, on a thread.
class FarEnd {
public:
	~FarEnd()
	{
		stop_ = true;
		if (th_.joinable())
			th_.join();
		if (rtp_ >= 0)
			close(rtp_);
		if (rtcp_ >= 0)
			close(rtcp_);
	}
	// Binds a free pair of ports; false when none was found.
	bool open()
	{
		for (int tries = 0; tries < 50; ++tries) {
			uint16_t p = free_udp_port() & ~1u;
			if (p < 1024 || p == 65534)
				continue;
			int a = bind_port(p), b = a >= 0 ? bind_port(uint16_t(p + 1)) : -1;
			if (a >= 0 && b >= 0) {
				rtp_ = a;
				rtcp_ = b;
				port_ = p;
				return true;
			}
			if (a >= 0)
				close(a);
		}
		return false;
	}
	uint16_t port() const { return port_; }

	// Sends packets 0..count-1, leaving out those with skip(seq); packet n
	// leaves at 20n ms shifted by +jitter_ms (odd n) or -jitter_ms (even n).
	// A receiver report goes out every 500 ms and after the last packet.
	void start(const sockaddr_in &engine_rtp, int count, std::function<bool(int)> skip, int jitter_ms)
	{
		dst_rtp_ = engine_rtp;
		dst_rtcp_ = engine_rtp;
		dst_rtcp_.sin_port = htons(uint16_t(ntohs(engine_rtp.sin_port) + 1));
		th_ = std::thread([=, this] { run(count, skip, jitter_ms); });
	}
	void pause(bool on) { paused_ = on; }
	// From now on receiver reports carry a block on the engine's packets:
	// counting them while `on`, holding the count they last gave while not.
	void countEngine(bool on)
	{
		counting_ = on;
		blocks_ = true;
	}
	bool done() const { return done_; }
	// The engine's RTP has reached this far end.
	bool engineSeen() const { return engine_seen_; }
	int sent() const { return sent_; }

private:
	static int bind_port(uint16_t port)
	{
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(port);
		if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	}
	// The engine's RTP that arrived: its SSRC and highest sequence number.
	void read_engine_rtp()
	{
		uint8_t buf[1500];
		for (;;) {
			ssize_t n = recv(rtp_, buf, sizeof buf, MSG_DONTWAIT);
			if (n < 0)
				return;
			if (n < 12 || (buf[0] >> 6) != 2)
				continue;
			engine_ssrc_ =
				uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
			engine_seq_ = uint16_t(buf[2] << 8 | buf[3]);
			engine_seen_ = true;
		}
	}
	void receiver_report()
	{
		read_engine_rtp();
		if (counting_ && engine_seen_)
			reported_seq_ = engine_seq_;
		uint8_t rr[32] = {0x80, 201, 0, 1};
		memcpy(rr + 4, &ssrc_be_, 4);
		size_t len = 8;
		if (blocks_ && engine_seen_) {
			rr[0] = 0x81;
			rr[3] = 7;
			uint32_t ssrc = htonl(engine_ssrc_), seq = htonl(reported_seq_);
			memcpy(rr + 8, &ssrc, 4);
			memcpy(rr + 16, &seq, 4);
			len = sizeof rr;
		}
		sendto(rtcp_, rr, len, 0, reinterpret_cast<const sockaddr *>(&dst_rtcp_), sizeof dst_rtcp_);
	}
	void run(int count, const std::function<bool(int)> &skip, int jitter_ms)
	{
		timespec t0;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		auto at = [&](int64_t ms) {
			timespec t = t0;
			int64_t ns = t.tv_nsec + ms * 1000000;
			t.tv_sec += ns / 1000000000;
			t.tv_nsec = ns % 1000000000;
			if (t.tv_nsec < 0) {
				t.tv_nsec += 1000000000;
				t.tv_sec -= 1;
			}
			clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
		};
		uint8_t pkt[12 + 160];
		memset(pkt, 0xFF, sizeof pkt); // PCMU silence
		for (int n = 0; n < count && !stop_; ++n) {
			at(int64_t(n) * 20 + (n % 2 ? jitter_ms : -jitter_ms) + 100);
			if (paused_)
				continue;
			if (n % 25 == 0)
				receiver_report();
			if (skip && skip(n))
				continue;
			pkt[0] = 0x80;
			pkt[1] = 0;
			pkt[2] = uint8_t(n >> 8);
			pkt[3] = uint8_t(n);
			uint32_t ts = htonl(uint32_t(n) * 160);
			memcpy(pkt + 4, &ts, 4);
			memcpy(pkt + 8, &ssrc_be_, 4);
			sendto(rtp_, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr *>(&dst_rtp_),
				sizeof dst_rtp_);
			++sent_;
		}
		if (!paused_)
			receiver_report();
		done_ = true;
	}

	int rtp_ = -1, rtcp_ = -1;
	uint16_t port_ = 0;
	sockaddr_in dst_rtp_{}, dst_rtcp_{};
	uint32_t ssrc_be_ = htonl(0x5EED0001);
	std::thread th_;
	std::atomic<bool> stop_{false}, paused_{false}, done_{false}, counting_{false}, blocks_{false};
	uint32_t engine_ssrc_ = 0, engine_seq_ = 0, reported_seq_ = 0;
	std::atomic<bool> engine_seen_{false};
	std::atomic<int> sent_{0};
};

bool parse_addr(const std::string &text, sockaddr_in *out)
{
	size_t colon = text.rfind(':');
	if (colon == std::string::npos)
		return false;
	*out = sockaddr_in{};
	out->sin_family = AF_INET;
	out->sin_port = htons(uint16_t(atoi(text.c_str() + colon + 1)));
	return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

bool tshark_installed()
{
	return access("/usr/bin/tshark", X_OK) == 0 && access("/usr/bin/dumpcap", X_OK) == 0;
}

struct TsharkStream {
	bool found = false;
	long packets = 0, lost = 0;
	double mean_jitter_ms = 0, max_jitter_ms = 0;
};

// tshark's RTP stream analysis of the stream whose source port is given.
TsharkStream tshark_stream(const std::string &pcap, uint16_t src_port, std::string *raw)
{
	TsharkStream s;
	std::string out = pcap + ".txt";
	// Decoded as RTP by port: a random port may belong to another protocol.
	std::string cmd = "/usr/bin/tshark -r " + pcap + " -q -d udp.port==" + std::to_string(src_port) +
			  ",rtp -z rtp,streams > " + out + " 2>/dev/null";
	if (system(cmd.c_str()) != 0)
		return s;
	*raw = read_file(out);
	std::istringstream in(*raw);
	std::string line;
	while (std::getline(in, line)) {
		// Start End SrcIP SrcPort DstIP DstPort SSRC Payload Pkts Lost (pct) MinDelta MeanDelta MaxDelta
		// MinJitter MeanJitter MaxJitter ...
		std::istringstream f(line);
		std::vector<std::string> w;
		for (std::string t; f >> t;)
			w.push_back(t);
		if (w.size() < 17 || w[3] != std::to_string(src_port))
			continue;
		size_t i = 8;
		if (w[7].find("ITU-T") != std::string::npos || !isdigit(static_cast<unsigned char>(w[8][0])))
			while (i < w.size() && !isdigit(static_cast<unsigned char>(w[i][0])))
				++i;
		if (i + 8 >= w.size())
			continue;
		s.found = true;
		s.packets = atol(w[i].c_str());
		s.lost = atol(w[i + 1].c_str());
		s.mean_jitter_ms = atof(w[i + 7].c_str());
		s.max_jitter_ms = atof(w[i + 8].c_str());
	}
	return s;
}

class EngineTelemetry : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		Telemetry::get().clear();
		engine_set_environment_reader(env_reader, nullptr);
		engine_set_sip_capture_enabled(1);
	}
	void TearDown() override
	{
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
		g_env.clear();
	}

	void start_engine()
	{
		sip_port = free_sip_port();
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		c.on_audio_quality = [](const engine_audio_quality_event *r) {
			auto &t = Telemetry::get();
			std::lock_guard<std::mutex> l(t.mu);
			t.quality.push_back(*r);
		};
		c.on_audio_diagnostic_trace = [](const engine_audio_diagnostic_trace *h) {
			auto &t = Telemetry::get();
			Telemetry::Batch b{*h, {}};
			if (h->entries)
				b.entries.assign(h->entries, h->entries + h->entry_count);
			b.head.entries = h->entries; // only whether it was set
			std::lock_guard<std::mutex> l(t.mu);
			t.batches.push_back(std::move(b));
		};
		c.on_call_network = [](int32_t call, int32_t phase, int32_t) {
			auto &t = Telemetry::get();
			std::lock_guard<std::mutex> l(t.mu);
			t.network.emplace_back(call, phase);
		};
		ASSERT_EQ(engine_test::start_engine(c), 0);
	}

	// SIPp on a SIP and a media port of its own (port()).
	std::unique_ptr<sipp::Process> sipp(uint16_t rtp_port)
	{
		std::vector<std::string> args = {"/usr/bin/sipp", "-sf", scenario("uas_media.xml"), "-i", "127.0.0.1",
			"-m", "1", "-timeout", "60s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
			dir.path() + "/sipp_err.log", "-key", "rtp_port", std::to_string(rtp_port)};
		return std::make_unique<sipp::Process>(args, dir.path() + "/sipp.log", true);
	}

	bool wait_state(int32_t call, int32_t state, int ms = 10000)
	{
		auto &r = Recorder::get();
		return r.wait(
			[&] {
				for (auto &s : r.states)
					if (s.call == call && s.state == state)
						return true;
				return false;
			},
			ms);
	}

	// Places a call to the SIPp callee; the call id, or -1.
	int32_t far_end_call(const FarEnd &far, std::unique_ptr<sipp::Process> &peer, sockaddr_in *engine_rtp)
	{
		peer = sipp(far.port());
		if (!peer->up())
			return -1;
		const uint16_t port = peer->port();
		engine_account_config acc{};
		std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		acc.address = line.c_str();
		int32_t acc_id = -1;
		if (engine_register_account(&acc, &acc_id) != 0)
			return -1;
		int32_t call = -1;
		std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
		if (engine_make_call_with_context(acc_id, target.c_str(), nullptr, nullptr, &call) != 0 ||
			!wait_state(call, 5))
			return -1;
		engine_call_stats st;
		int err = engine_get_call_stats(call, &st);
		if (err || !parse_addr(st.local_media_addr, engine_rtp)) {
			ADD_FAILURE() << "statistics " << err << " local media address '" << st.local_media_addr << "'";
			return -1;
		}
		return call;
	}

	bool sent_invite_with(const std::string &needle)
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		for (auto &t : Recorder::get().traces)
			if (t.direction && t.method == "INVITE" && t.message.find(needle) != std::string::npos)
				return true;
		return false;
	}

	std::string diag()
	{
		std::string traces;
		{
			std::lock_guard<std::mutex> l(Recorder::get().mu);
			for (auto &t : Recorder::get().traces)
				traces += (t.direction ? "TX " : "RX ") + t.message.substr(0, t.message.find('\n')) +
					  "\n";
		}
		return Recorder::get().all_logs() + "\ntraces:\n" + traces + "\nsipp:\n" +
		       read_file(dir.path() + "/sipp.log") + read_file(dir.path() + "/sipp_err.log");
	}

	TempDir dir;
	uint16_t sip_port = 0;
};

} // namespace

TEST_F(EngineTelemetry, CommandsRefuseUnknownCallsAndNullRecords)
{
	engine_call_stats st;
	memset(&st, 0x5A, sizeof st);
	EXPECT_EQ(engine_get_call_stats(1, &st), RV_EAGAIN) << "not running";
	EXPECT_EQ(st.packets_sent, 0u) << "zeroed also when refused";

	start_engine();
	EXPECT_EQ(engine_get_call_stats(1, nullptr), RV_EINVAL);
	memset(&st, 0x5A, sizeof st);
	EXPECT_EQ(engine_get_call_stats(7, &st), RV_ENOENT);
	engine_call_stats zero{};
	EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
	EXPECT_EQ(engine_set_audio_diagnostic_trace_detailed(7, 1), RV_ENOENT);
	EXPECT_EQ(engine_log_call_audio_debug(7), RV_ENOENT);
}

// The far end sends 200 packets with every 20th left out and ±5 ms of
// jitter. The engine's statistics must match tshark's analysis of the same
// packets: received and lost exactly; the engine's RFC 3550 jitter (its
// estimate after the last packet) between tshark's mean and maximum jitter
// of the stream, each widened by 2 ms (the engine measures when it reads the
// socket, tshark when the packet passed the interface). Meanwhile a quality record and a trace batch of
// the call arrive every second, and the last of each is marked final.
TEST_F(EngineTelemetry, CallStatisticsAgreeWithTsharkAndRecordsArriveEverySecond)
{
	if (!sipp_installed() || !tshark_installed())
		GTEST_SKIP() << "peer missing: sipp or tshark";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::string pcap = dir.path() + "/rtp.pcapng";
	Process cap(
		{"/usr/bin/dumpcap", "-q", "-i", "lo", "-f", "udp src port " + std::to_string(far.port()), "-w", pcap},
		dir.path() + "/dumpcap.log");
	ASSERT_TRUE(wait_until([&] { return read_file(pcap).size() > 0; }, 5000))
		<< read_file(dir.path() + "/dumpcap.log");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));

	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	EXPECT_EQ(engine_set_audio_diagnostic_trace_detailed(call, 1), 0);
	far.start(
		engine_rtp, 200, [](int n) { return n % 20 == 7; }, 5);
	ASSERT_TRUE(wait_until([&] { return far.done(); }, 15000));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));

	engine_call_stats st;
	ASSERT_EQ(engine_get_call_stats(call, &st), 0);
	EXPECT_STREQ(st.codec, "PCMU/8000/1");
	EXPECT_EQ(std::string(st.remote_media_addr), "127.0.0.1:" + std::to_string(far.port()));
	EXPECT_NE(std::string(st.peer_uri).find("sip:bob@127.0.0.1"), std::string::npos) << st.peer_uri;
	EXPECT_EQ(st.secure, 0);
	EXPECT_EQ(st.rtt_mean_us, st.rtt_last_us);
	EXPECT_EQ(st.jitter_mean_us, st.jitter_last_us);

	cap.stop();
	std::string raw;
	TsharkStream ts = tshark_stream(pcap, far.port(), &raw);
	ASSERT_TRUE(ts.found) << raw;
	EXPECT_EQ(ts.packets, far.sent()) << raw;
	EXPECT_EQ(ts.lost, 10) << raw;
	EXPECT_EQ(long(st.packets_received), ts.packets) << raw;
	EXPECT_EQ(long(st.packets_lost), ts.lost) << raw;
	double jitter_ms = st.jitter_last_us / 1000.0;
	EXPECT_GE(jitter_ms, ts.mean_jitter_ms - 2.0) << raw;
	EXPECT_LE(jitter_ms, ts.max_jitter_ms + 2.0) << raw;
	EXPECT_GT(jitter_ms, 5.0) << "the far end's ±5 ms must show";

	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();

	auto &t = Telemetry::get();
	std::lock_guard<std::mutex> l(t.mu);
	std::vector<engine_audio_quality_event> q;
	for (auto &r : t.quality)
		if (r.call_id == call)
			q.push_back(r);
	// About five seconds of call: at least four periodic records besides
	// those of establishment, and the final one last.
	ASSERT_GE(q.size(), 5u);
	const auto &last = q.back();
	EXPECT_EQ(last.final, 1u);
	for (size_t i = 0; i + 1 < q.size(); ++i)
		EXPECT_EQ(q[i].final, 0u) << i;
	for (auto &r : q) {
		EXPECT_EQ(r.size, 1304u);
		EXPECT_EQ(r.version, 7u);
		EXPECT_NE(r.audio_session_generation, 0u);
		EXPECT_EQ(r.audio_session_generation, q.front().audio_session_generation);
		EXPECT_TRUE(r.presence_mask & 0x1);
	}
	if (last.active_backend == 1) {
		EXPECT_EQ(last.presence_mask & 0x1020, 0x1020u) << "bridge groups";
	} else {
		// Without the bridge: the route generation is the session's and
		// no bridge figure is given.
		EXPECT_EQ(last.route_generation, last.audio_session_generation);
		EXPECT_EQ(last.presence_mask & 0x1020, 0u);
		EXPECT_EQ(last.render_calls, 0u);
	}
	EXPECT_EQ(last.codec, 3u);
	EXPECT_EQ(last.codec_clock_rate, 8000u);
	EXPECT_EQ(last.codec_channels, 1u);
	EXPECT_EQ(last.presence_mask & 0x96, 0x96u) << "codec, stream, jitter buffer and RTCP groups";
	EXPECT_EQ(last.rtp_packets_received, uint64_t(ts.packets));
	EXPECT_EQ(last.rx_packets_lost, 10u);
	EXPECT_EQ(last.rx_jitter_us, uint64_t(st.jitter_last_us));

	std::vector<const Telemetry::Batch *> b;
	for (auto &x : t.batches)
		if (x.head.call_id == call)
			b.push_back(&x);
	ASSERT_GE(b.size(), 4u);
	size_t gaps = 0;
	for (size_t i = 0; i < b.size(); ++i) {
		EXPECT_EQ(b[i]->head.size, 72u);
		EXPECT_EQ(b[i]->head.version, 1u);
		EXPECT_EQ(b[i]->head.drain_sequence, i) << "batches are numbered from 0 without holes";
		EXPECT_EQ(b[i]->head.terminal, i + 1 == b.size() ? 1u : 0u) << i;
		EXPECT_NE(b[i]->head.entries, nullptr) << i;
		for (auto &e : b[i]->entries) {
			EXPECT_EQ(e.size, 88u);
			EXPECT_EQ(e.version, 2u);
			gaps += e.decision == 5;
		}
	}
	EXPECT_GT(gaps, 0u) << "the left-out packets show in the receive trace";
	EXPECT_EQ(b.front()->head.mode, 2u) << "the detailed window was opened";
}

namespace {

class MediaWatchdog : public EngineTelemetry {
protected:
	void SetUp() override
	{
		EngineTelemetry::SetUp();
		// The far-end silence before a reconnect hold, and the shortest
		// media-lost time the engine accepts.
		g_env["ROVUZO_ENGINE_MEDIA_STALL_MS"] = "1000";
		g_env["ROVUZO_ENGINE_MEDIA_LOST_MS"] = "10000";
	}
	// A call whose microphone sends for 30 s to a far end that counts our
	// packets in its reports and has seen them, with the uplink-stall time
	// `uplinkStallMs`.
	void callACountingFarEnd(
		const char *uplinkStallMs, FarEnd &far, std::unique_ptr<sipp::Process> &peer, int32_t &call);
};

} // namespace

TEST_F(MediaWatchdog, FarEndThatFallsSilentGetsAReconnectHoldAndIsHungUpAsLost)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.start(engine_rtp, 100, nullptr, 0); // two seconds, then silence
	auto &t = Telemetry::get();
	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 5); }, 10000)) << diag();
	EXPECT_TRUE(far.done()) << "no hold while media flows";
	ASSERT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: resume"); }, 5000)) << diag();
	EXPECT_TRUE(sent_invite_with("X-Rovuzo-Hold: reconnect")) << diag();
	EXPECT_TRUE(Recorder::get().has_log("media path: call=1 nothing from the far end for")) << diag();

	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 7); }, 15000)) << diag();
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_FALSE(t.has_phase(call, 6));
	EXPECT_TRUE(Recorder::get().has_log("after 1 reconnect hold(s); the call is lost")) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

TEST_F(MediaWatchdog, MediaThatComesBackEndsTheEpisodeAsReconnected)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.start(engine_rtp, 100000, nullptr, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	far.pause(true);
	auto &t = Telemetry::get();
	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 5); }, 10000)) << diag();
	far.pause(false);
	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 6); }, 10000)) << diag();
	EXPECT_TRUE(Recorder::get().has_log("hears the far end again")) << diag();
	EXPECT_FALSE(t.has_phase(call, 7));
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
	EXPECT_FALSE(t.has_phase(call, 7));
}

TEST_F(MediaWatchdog, UserHoldEndsTheEpisodeAndAHeldCallGetsNoReconnectHold)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.start(engine_rtp, 50, nullptr, 0); // one second, then silence
	auto &t = Telemetry::get();
	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 5); }, 10000)) << diag();
	ASSERT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: resume"); }, 5000)) << diag();
	// The user holds once the resume exchange is over.
	ASSERT_TRUE(wait_until([&] { return engine_hold_call(call, 1) == 0; }, 5000)) << diag();
	EXPECT_TRUE(t.has_phase(call, 6)) << "the announced episode ends as reconnected";
	ASSERT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: user"); }, 5000)) << diag();
	// Still silent, but held: no further reconnect hold.
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	std::string logs = Recorder::get().all_logs();
	EXPECT_EQ(logs.find("reconnect hold (attempt 2"), std::string::npos) << logs;
	{
		std::lock_guard<std::mutex> l(t.mu);
		EXPECT_EQ(std::count(t.network.begin(), t.network.end(), std::make_pair(call, int32_t(5))), 1);
	}
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// A mono 8000 Hz WAV file of ms milliseconds of a quiet tone.
void write_wav(const std::string &path, int ms)
{
	const uint32_t n = uint32_t(8 * ms), bytes = 2 * n;
	std::vector<uint8_t> w(44 + bytes);
	auto u32 = [&](size_t at, uint32_t v) {
		for (int i = 0; i < 4; ++i)
			w[at + i] = uint8_t(v >> (8 * i));
	};
	auto u16 = [&](size_t at, uint16_t v) {
		w[at] = uint8_t(v);
		w[at + 1] = uint8_t(v >> 8);
	};
	memcpy(&w[0], "RIFF", 4);
	u32(4, 36 + bytes);
	memcpy(&w[8], "WAVEfmt ", 8);
	u32(16, 16);
	u16(20, 1);
	u16(22, 1);
	u32(24, 8000);
	u32(28, 16000);
	u16(32, 2);
	u16(34, 16);
	memcpy(&w[36], "data", 4);
	u32(40, bytes);
	for (uint32_t i = 0; i < n; ++i)
		u16(44 + 2 * i, uint16_t(int16_t(2000 * std::sin(i * 0.3))));
	std::ofstream(path, std::ios::binary)
		.write(reinterpret_cast<const char *>(w.data()), std::streamsize(w.size()));
}

// The microphone sends for the whole call, so that the far end has our
// packets to count.
void MediaWatchdog::callACountingFarEnd(
	const char *uplinkStallMs, FarEnd &far, std::unique_ptr<sipp::Process> &peer, int32_t &call)
{
	g_env["ROVUZO_ENGINE_UPLINK_STALL_MS"] = uplinkStallMs;
	std::filesystem::create_directories(dir.path() + "/diagnostics");
	write_wav(dir.path() + "/diagnostics/mic.wav", 30000);
	g_env["ROVUZO_ENGINE_AUDIO_SOURCE"] = "aufile,mic.wav";
	start_engine();
	ASSERT_TRUE(far.open());
	sockaddr_in engine_rtp{};
	call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.countEngine(true);
	far.start(engine_rtp, 100000, nullptr, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	ASSERT_TRUE(far.engineSeen()) << diag();
}

// A far end that keeps sending but stops counting what we send has lost our
// media on the way: the call gets a reconnect hold.
TEST_F(MediaWatchdog, AFarEndThatStopsCountingOurPacketsGetsAReconnectHold)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	FarEnd far;
	std::unique_ptr<sipp::Process> peer;
	int32_t call = -1;
	ASSERT_NO_FATAL_FAILURE(callACountingFarEnd("2000", far, peer, call));
	far.countEngine(false);
	auto &t = Telemetry::get();
	ASSERT_TRUE(wait_until([&] { return t.has_phase(call, 5); }, 15000)) << diag();
	// The log line may reach the recorder just after the phase does.
	EXPECT_TRUE(wait_until(
		[&] { return Recorder::get().has_log("the far end has counted none of our packets for"); }, 5000))
		<< diag();
	EXPECT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: reconnect"); }, 5000)) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// A far end that does not count what it gets while the call is held (as
// linphone does) still reports the count from before the hold once the call
// is resumed. The uplink check measures from the resume, not from before the
// hold, and finds no stall in a path that starts to count again.
TEST_F(MediaWatchdog, AResumedCallIsNotTakenForAStalledUplink)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	FarEnd far;
	std::unique_ptr<sipp::Process> peer;
	int32_t call = -1;
	ASSERT_NO_FATAL_FAILURE(callACountingFarEnd("5000", far, peer, call));
	ASSERT_TRUE(wait_until([&] { return engine_hold_call(call, 1) == 0; }, 5000)) << diag();
	ASSERT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: user"); }, 5000)) << diag();
	far.countEngine(false);
	// Held for longer than the uplink-stall time.
	std::this_thread::sleep_for(std::chrono::milliseconds(5500));
	ASSERT_TRUE(wait_until([&] { return engine_hold_call(call, 0) == 0; }, 5000)) << diag();
	ASSERT_TRUE(wait_until([&] { return sent_invite_with("X-Rovuzo-Hold: resume"); }, 5000)) << diag();
	// Three seconds after the resume (150 packets sent meanwhile, and
	// well within the stall time) the far end counts again.
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));
	far.countEngine(true);
	std::this_thread::sleep_for(std::chrono::milliseconds(2000));
	const std::string logs = Recorder::get().all_logs();
	EXPECT_EQ(logs.find("the far end has counted none of our packets"), std::string::npos) << logs;
	EXPECT_FALSE(Telemetry::get().has_phase(call, 5));
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// The microphone is a file source that delivers 300 ms and then nothing.
// While the call is muted the silence is not the microphone's fault; once
// unmuted, a second of it restarts the audio devices, and the restarted
// source delivering again ends the restarts.
TEST_F(MediaWatchdog, SilentMicrophoneRestartsTheDevicesUnlessMuted)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	std::filesystem::create_directories(dir.path() + "/diagnostics");
	write_wav(dir.path() + "/diagnostics/mic.wav", 300);
	g_env["ROVUZO_ENGINE_AUDIO_SOURCE"] = "aufile,mic.wav";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.start(engine_rtp, 100000, nullptr, 0);
	ASSERT_EQ(engine_mute_call(call, 1), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	const std::string id = "capture: call=" + std::to_string(call);
	EXPECT_FALSE(Recorder::get().has_log(id + " nothing from the microphone")) << diag();

	ASSERT_EQ(engine_mute_call(call, 0), 0);
	ASSERT_TRUE(wait_until(
		[&] {
			return Recorder::get().has_log(id + " nothing from the microphone for ") &&
			       Recorder::get().has_log("ms (built-in); audio devices restarted (restart 1; ");
		},
		5000))
		<< diag();
	EXPECT_TRUE(
		wait_until([&] { return Recorder::get().has_log(id + " delivers again after 1 restart(s)"); }, 5000))
		<< diag();
	EXPECT_TRUE(Recorder::get().has_log(id + " first input ")) << diag();
	EXPECT_FALSE(Telemetry::get().has_phase(call, 5)) << "the far end was heard throughout";
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

TEST_F(MediaWatchdog, ZeroStallTimeTurnsTheMediaPathCheckOff)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	g_env["ROVUZO_ENGINE_MEDIA_STALL_MS"] = "0";
	start_engine();
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	far.start(engine_rtp, 100, nullptr, 0);
	ASSERT_TRUE(wait_until([&] { return far.done(); }, 10000));
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	EXPECT_TRUE(Recorder::get().has_log("engine cfg media_stall_ms=0 media_lost_ms=10000"));
	EXPECT_FALSE(Telemetry::get().has_phase(call, 5)) << diag();
	EXPECT_FALSE(sent_invite_with("X-Rovuzo-Hold")) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

namespace {

// Whether the media path watchdog's tick is armed, asked on the SIP thread.
bool watchdog_armed()
{
	int armed = -1;
	int err = rovuzo::shim::run_on_sip_thread(
		[](void *arg) {
			*static_cast<int *>(arg) = rovuzo::shim::media_watch_armed() ? 1 : 0;
			return 0;
		},
		&armed);
	return err == 0 && armed == 1;
}

} // namespace

// The watchdog ticks only while a call exists: nothing is armed before the
// first call, the call arms it, and it stops once the call has ended and its
// record is gone.
TEST_F(MediaWatchdog, TicksOnlyWhileACallExists)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start_engine();
	EXPECT_FALSE(watchdog_armed()) << "no call, no tick";
	FarEnd far;
	ASSERT_TRUE(far.open());
	std::unique_ptr<sipp::Process> peer;
	sockaddr_in engine_rtp{};
	int32_t call = far_end_call(far, peer, &engine_rtp);
	ASSERT_GT(call, 0) << diag();
	EXPECT_TRUE(watchdog_armed()) << "the call arms it";
	far.start(engine_rtp, 50, nullptr, 0);
	ASSERT_TRUE(wait_until([&] { return far.done(); }, 10000));
	EXPECT_TRUE(watchdog_armed());
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_TRUE(wait_until([] { return !watchdog_armed(); }, 10000)) << "still armed after the call";
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}
