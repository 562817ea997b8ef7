// What our RTP and RTCP look like to an outside dissector: the datagrams a
// session really sends are caught on a plain socket, written to a capture
// file and decoded by tshark (skipped where tshark is missing).
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The shell's exit status is the answer: command -v gives zero only when it finds tshark.
bool have_tshark()
{
	return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// High byte first, as IP and UDP headers want it: 5004 (0x138c) is stored as 0x13, 0x8c.
void put_u16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back((uint8_t)(x >> 8));
	v.push_back((uint8_t)x);
}

// Low byte first whatever the host's order, so 101 is written as 65 00 00 00 in hex.
void put_le32(FILE *f, uint32_t x)
{
	const uint8_t b[4] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)};
	std::fwrite(b, 1, 4, f);
}

// Raw-IPv4 capture file (link type 101) of UDP datagrams to dst_port.
void write_pcap(const std::string &path, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &dgrams)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	// ASSERT_NE leaves only this helper, and needs it to return void; the calling test goes on.
	ASSERT_NE(nullptr, f);
	// Readers take the byte order of the other header fields from how this magic number is laid
	// out.
	put_le32(f, 0xa1b2c3d4);
	const uint8_t ver[4] = {2, 0, 4, 0};
	std::fwrite(ver, 1, 4, f);
	put_le32(f, 0);
	put_le32(f, 0);
	put_le32(f, 65535);
	put_le32(f, 101);
	uint32_t t = 1;
	for (const auto &[port, payload] : dgrams) {
		// 0x45 is IPv4 with a 20-byte header. The total length adds 8 for UDP, so a 172-byte
		// payload gives 200 here and 180 in the UDP length.
		std::vector<uint8_t> p = {0x45, 0};
		put_u16(p, (uint16_t)(28 + payload.size()));
		p.insert(p.end(), {0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
		put_u16(p, 40000);
		put_u16(p, port);
		put_u16(p, (uint16_t)(8 + payload.size()));
		put_u16(p, 0);
		p.insert(p.end(), payload.begin(), payload.end());
		put_le32(f, t++);
		put_le32(f, 0);
		// Captured and original length are equal, which marks the packet as not truncated.
		put_le32(f, (uint32_t)p.size());
		put_le32(f, (uint32_t)p.size());
		std::fwrite(p.data(), 1, p.size(), f);
	}
	std::fclose(f);
}

// Collects standard output until end of file. A failed popen gives an empty string, and the exit
// status is dropped.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	std::array<char, 4096> buf;
	size_t n;
	while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
		out.append(buf.data(), n);
	pclose(p);
	return out;
}

class RtpWire : public PollLoop {};

// Copies the unread bytes into the vector passed as arg, one entry per datagram in order of
// arrival.
void catch_dgram(const struct sa *, struct mbuf *mb, void *arg)
{
	static_cast<std::vector<std::vector<uint8_t>> *>(arg)->emplace_back(
		mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
}

void no_rtp(const struct sa *, const struct rtp_header *, struct mbuf *, void *) {}

TEST_F(RtpWire, TsharkDecodesOurRtpAndReports)
{
	if (!have_tshark())
		GTEST_SKIP() << "peer missing: tshark is not installed";
	// Declared before the socket so that it is destroyed after it; the receive callback writes
	// here.
	std::vector<std::vector<uint8_t>> caught;
	Ref<struct udp_sock> peer;
	struct sa ip = loopback();
	ASSERT_EQ(0, udp_listen(peer.out(), &ip, catch_dgram, &caught));
	struct sa dst;
	ASSERT_EQ(0, udp_local_get(peer, &dst));

	Ref<struct rtp_sock> rs;
	ASSERT_EQ(0, rtp_listen(rs.out(), IPPROTO_UDP, &ip, 30000, 40000, true, no_rtp, nullptr, nullptr));
	// Reports then share the RTP path, so the one peer socket catches both kinds.
	rtcp_enable_mux(rs, true);
	ASSERT_EQ(0, rtcp_start(rs, "wire@test", &dst));
	rtcp_set_srate(rs, 8000, 8000);
	for (uint32_t i = 0; i < 3; ++i) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(200);
		// Leaves room for the header before the payload. The position is set back after the fill
		// because sending starts from the payload.
		mb.p->pos = mb.p->end = RTP_HEADER_SIZE;
		(void)mbuf_fill(mb, 0xd5, 160);
		mb.p->pos = RTP_HEADER_SIZE;
		// Only the first packet has the marker. Timestamps step by 160 samples, 20 ms at 8000 Hz:
		// 1000, 1160, 1320.
		ASSERT_EQ(0, rtp_send(rs, &dst, false, i == 0, 0, 1000 + 160 * i, tmr_jiffies_rt_usec(), mb));
	}
	ASSERT_EQ(0, rtcp_send_report(rs));
	ASSERT_EQ(0, rtcp_send_bye(rs, "bye"));
	// Three RTP packets, one report and one bye make five.
	ASSERT_TRUE(run_until([&] { return caught.size() == 5; }));

	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> d;
	// Everything arrived on one port, so the type is told by send order; the made-up ports let
	// tshark pick a decoder for each.
	for (size_t i = 0; i < caught.size(); ++i)
		d.emplace_back(i < 3 ? 5004 : 5005, caught[i]);
	char tmpl[] = "/tmp/rovuzo-rtp-XXXXXX";
	const int fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	// Only the unique name is needed, as write_pcap opens the file again by path.
	close(fd);
	write_pcap(tmpl, d);
	const std::string out =
		run(std::string("tshark -r ") + tmpl + " -V -d udp.port==5004,rtp -d udp.port==5005,rtcp 2>/dev/null");
	std::remove(tmpl);

	EXPECT_NE(std::string::npos, out.find("Real-Time Transport Protocol")) << out;
	EXPECT_NE(std::string::npos, out.find("Payload type: ITU-T G.711 PCMU (0)")) << out;
	// Timestamp of the last packet: 1000 + 2 * 160.
	EXPECT_NE(std::string::npos, out.find("Timestamp: 1320")) << out;
	EXPECT_NE(std::string::npos, out.find("Sender Report")) << out;
	EXPECT_NE(std::string::npos, out.find("Sender's packet count: 3")) << out;
	EXPECT_NE(std::string::npos, out.find("wire@test")) << out;
	EXPECT_NE(std::string::npos, out.find("Goodbye")) << out;
	EXPECT_EQ(std::string::npos, out.find("Malformed")) << out;
}

} // namespace
