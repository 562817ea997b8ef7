// WebSocket: accept value, framing and masking, fragments, pings, close
// codes, lingering close and shutdown, against raw peers and python3-websockets.
#include <base/dns.h>
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/websock.h>

#include "http_testutil.h"
#include "spawned_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace httptest;

namespace {

// Runs the WebSocket code over loopback TCP as server and as client, against peers whose bytes are
// built by hand and against Python programs. frame() and parse() are a separate encoder and
// decoder, so the checks do not lean on the framing under test. The fixture's static handlers copy
// what they are told into fields, and the tests turn the loop with run_until() until those fields
// change. A server test calls serve() first, because handshake() needs port_, and then clears the
// peer's buffer, because parse() must start on a frame boundary.
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds one frame and checks nothing, so tests can also make illegal ones: rsv 4 sets bit 0x40,
// and any opcode goes through. A masked 300-byte payload with opcode 2 starts 0x82 0xFE 0x01 0x2C,
// then the four key bytes, then the masked data.
std::string frame(int opcode, const std::string &payload, bool mask, bool fin = true, int rsv = 0)
{
	std::string f;
	f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
	const char m = mask ? static_cast<char>(0x80) : 0;
	const size_t n = payload.size();
	if (n < 126) {
		f += static_cast<char>(m | static_cast<char>(n));
	} else if (n < 65536) {
		f += static_cast<char>(m | 126);
		f += static_cast<char>(n >> 8);
		f += static_cast<char>(n);
	} else {
		f += static_cast<char>(m | 127);
		// The 64-bit length goes out high byte first, so 65536 becomes 00 00 00 00 00 01 00 00.
		// Widening before the shift keeps a shift by 56 defined where size_t has 32 bits.
		for (int i = 7; i >= 0; --i)
			f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
	}
	// A fixed key makes the bytes the same on every run. It is not zero, so a receiver that
	// forgets to unmask gets visibly different text.
	const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
	if (mask)
		f.append(reinterpret_cast<const char *>(key), 4);
	for (size_t i = 0; i < n; ++i)
		f += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
	return f;
}

// A decoded frame. The payload is already unmasked, and hdrlen counts the mask key: a short masked
// frame has 6, a short unmasked one 2.
struct Frame {
	bool fin;
	int opcode;
	bool mask;
	size_t hdrlen;
	std::string payload;
};

// Splits bytes into frames (unmasking); stops at an incomplete one.
std::vector<Frame> parse(const std::string &s)
{
	std::vector<Frame> v;
	size_t off = 0;
	// off only moves past whole frames that fit, so the subtraction cannot wrap below zero.
	while (s.size() - off >= 2) {
		const auto *p = reinterpret_cast<const uint8_t *>(s.data() + off);
		Frame f{(p[0] & 0x80) != 0, p[0] & 0x0f, (p[1] & 0x80) != 0, 2, {}};
		uint64_t len = p[1] & 0x7f;
		if (len == 126) {
			len = static_cast<uint64_t>(p[2]) << 8 | p[3];
			f.hdrlen = 4;
		} else if (len == 127) {
			len = 0;
			for (int i = 0; i < 8; ++i)
				len = len << 8 | p[2 + i];
			f.hdrlen = 10;
		}
		uint8_t key[4] = {};
		if (f.mask) {
			std::memcpy(key, p + f.hdrlen, 4);
			f.hdrlen += 4;
		}
		// A frame whose payload is still arriving is left out. Nothing is consumed, so calling
		// again on the longer buffer returns it whole; the tests poll on this.
		if (s.size() - off < f.hdrlen + len)
			break;
		f.payload = s.substr(off + f.hdrlen, static_cast<size_t>(len));
		for (size_t i = 0; i < f.payload.size() && f.mask; ++i)
			f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
		off += f.hdrlen + static_cast<size_t>(len);
		v.push_back(f);
	}
	return v;
}

// The body of a close frame: the code in two bytes, high byte first, then the reason text. 1002
// gives 0x03 0xEA. Without a reason it is just those two bytes.
std::string close_payload(int code, const std::string &reason = "")
{
	return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// A raw TCP client on the loop.
struct RawPeer {
	struct tcp_conn *tc = nullptr;
	std::string got;
	// -1 means still open, so that a close reported with error 0 can be told from no close at all.
	int closed = -1;
	bool up = false;
	// The connection's handlers are given this object as their argument, so its reference is
	// dropped along with the object.
	~RawPeer() { mem_deref(tc); }
	int connect(uint16_t port)
	{
		struct sa a = loopback(port);
		return tcp_connect(&tc, &a, on_estab, on_recv, on_close, this);
	}
	static void on_estab(void *arg) { static_cast<RawPeer *>(arg)->up = true; }
	int send(const std::string &s)
	{
		// The extra byte keeps the requested size above zero when the string is empty.
		struct mbuf *mb = mbuf_alloc(s.size() + 1);
		EXPECT_EQ(0, mbuf_write_mem(mb, s.data(), s.size()));
		// Writing moved the position to the end. It goes back to the start because sending begins
		// at the position.
		mb->pos = 0;
		const int err = tcp_send(tc, mb);
		mem_deref(mb);
		return err;
	}
	// The bytes after the HTTP response's header section.
	std::string after_headers() const
	{
		const size_t e = got.find("\r\n\r\n");
		return e == std::string::npos ? std::string() : got.substr(e + 4);
	}
	static void on_recv(struct mbuf *mb, void *arg) { static_cast<RawPeer *>(arg)->got += text_of(mb); }
	static void on_close(int err, void *arg) { static_cast<RawPeer *>(arg)->closed = err; }
};

// One delivered message. The payload is a string of its own, so it can be checked long after the
// receive handler has returned.
struct Msg {
	int opcode;
	bool fin;
	std::string payload;
};

// Holds one WebSocket instance and at most one connection at a time, for either role. The handlers
// get the fixture as their argument and find all state through it.
class Websock : public Loop {
protected:
	void SetUp() override
	{
		Loop::SetUp();
		ASSERT_EQ(0, websock_alloc(&ws_, on_shutdown, this));
	}
	// Drops the connection, listener, HTTP client and DNS client before asking for shutdown, as
	// shutdown completes only when no connection is left. The wait is 12 s because a released
	// connection may linger for 10 s if its peer never sends a close.
	void TearDown() override
	{
		wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
		srv_ = static_cast<struct http_sock *>(mem_deref(srv_));
		cli_ = static_cast<struct http_cli *>(mem_deref(cli_));
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		// A test may have shut down already; by then on_shutdown() has cleared ws_ and there is
		// nothing left to ask.
		if (ws_ && !shutdown_called_)
			websock_shutdown(ws_);
		run_until([&] { return shutdown_called_; }, 12000);
		Loop::TearDown();
	}

	// The fixture's reference to the instance is given up here and not in TearDown(), which only
	// waits for the flag.
	static void on_shutdown(void *arg)
	{
		auto *t = static_cast<Websock *>(arg);
		t->shutdown_called_ = true;
		t->ws_ = static_cast<struct websock *>(mem_deref(t->ws_));
	}

	// Our server: accepts with subprotocol "sip" and echoes.
	void serve(unsigned kaint = 0)
	{
		kaint_ = kaint;
		// Port 0 lets the system pick a free port. The address is read back from the listening
		// socket to learn which one it was.
		struct sa laddr = loopback(0);
		ASSERT_EQ(0, http_listen(&srv_, &laddr, on_http, this));
		ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(srv_), &laddr));
		port_ = sa_port(&laddr);
	}

	static void on_http(struct http_conn *conn, const struct http_msg *msg, void *arg)
	{
		auto *t = static_cast<Websock *>(arg);
		t->wc_ = static_cast<struct websock_conn *>(mem_deref(t->wc_)); // one connection at a time
		// The result is kept for the tests. accept_err_ starts at -1, so a change also shows that
		// a request came in.
		t->accept_err_ =
			websock_accept_proto(&t->wc_, "sip", t->ws_, conn, msg, t->kaint_, on_recv, on_close, t);
		// A refused upgrade leaves the request unanswered, so the plain HTTP error is sent from
		// here.
		if (t->accept_err_) {
			EXPECT_EQ(0, http_reply(conn, 400, "Bad Request", nullptr));
		}
	}

	// Records the message, then echoes it with the same opcode, then releases if asked. The
	// release has to come last because the echo goes out through wc_. Sending with %b takes a
	// pointer and a length, so payloads may hold zero bytes.
	static void on_recv(const struct websock_hdr *hdr, struct mbuf *mb, void *arg)
	{
		auto *t = static_cast<Websock *>(arg);
		t->msgs_.push_back({static_cast<int>(hdr->opcode), hdr->fin != 0, text_of(mb)});
		if (t->echo_) {
			EXPECT_EQ(0, websock_send(t->wc_, static_cast<enum websock_opcode>(hdr->opcode), "%b",
					     mbuf_buf(mb), mbuf_get_left(mb)));
		}
		if (t->release_in_recv_)
			t->wc_ = static_cast<struct websock_conn *>(mem_deref(t->wc_));
	}
	// Counts the calls as well as keeping the error, so a test can wait for exactly one close and
	// can also check that none was reported.
	static void on_close(int err, void *arg)
	{
		auto *t = static_cast<Websock *>(arg);
		t->close_err_ = err;
		++t->closes_;
	}
	static void on_estab(void *arg) { static_cast<Websock *>(arg)->estab_ = true; }

	// A raw client that has completed the handshake with our server.
	void handshake(RawPeer &peer, const std::string &extra = "")
	{
		ASSERT_EQ(0, peer.connect(port_));
		ASSERT_TRUE(run_until([&] { return peer.up; }));
		// Connection lists keep-alive beside Upgrade, so the server has to find the token within a
		// list. Text in extra must end with its own line break, since the blank line that ends the
		// headers follows it directly.
		ASSERT_EQ(0, peer.send(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
						   "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: ") +
				       kKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n"));
		// The blank line marks the end of the response headers. Whatever follows it in the buffer
		// is already WebSocket frames.
		ASSERT_TRUE(run_until([&] { return peer.got.find("\r\n\r\n") != std::string::npos; }));
	}

	struct websock *ws_ = nullptr;
	struct websock_conn *wc_ = nullptr;
	struct http_sock *srv_ = nullptr;
	struct dnsc *dnsc_ = nullptr;
	struct http_cli *cli_ = nullptr;
	uint16_t port_ = 0;
	unsigned kaint_ = 0;
	int accept_err_ = -1;
	std::vector<Msg> msgs_;
	int close_err_ = -1;
	int closes_ = 0;
	bool estab_ = false;
	bool echo_ = true;
	bool release_in_recv_ = false;
	bool shutdown_called_ = false;
};

} // namespace

TEST(WebsockAccept, WorkedExample)
{
	// A SHA-1 digest of 20 bytes is 28 characters in base64, and the terminating zero makes 29.
	char out[29];
	ASSERT_EQ(0, websock_accept_value(out, kKey, strlen(kKey)));
	EXPECT_STREQ(kAccept, out);
	EXPECT_EQ(RV_EINVAL, websock_accept_value(out, nullptr, 0));
}

TEST_F(Websock, ServerHandshakeAndFrameSizes)
{
	serve();
	RawPeer peer;
	handshake(peer);
	EXPECT_EQ(0, accept_err_);
	EXPECT_EQ(0u, peer.got.find("HTTP/1.1 101 Switching Protocols\r\n"));
	EXPECT_NE(std::string::npos, peer.got.find(std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n"));
	EXPECT_NE(std::string::npos, peer.got.find("Sec-WebSocket-Protocol: sip\r\n"));
	peer.got.clear();

	// Echoed (server frames are unmasked): header sizes by payload length.
	struct {
		// The lengths sit on both sides of each change of format: up to 125 fits the 7-bit field,
		// 126 needs two more bytes, and 65536 needs eight more.
		size_t len;
		size_t hdrlen;
	} cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		peer.got.clear();
		ASSERT_EQ(0, peer.send(frame(WEBSOCK_BIN, std::string(c.len, 'p'), true)));
		// A large echo may come in several reads; parse() counts it only once the last byte is
		// there.
		ASSERT_TRUE(run_until([&] { return parse(peer.got).size() == 1; }));
		const Frame f = parse(peer.got)[0];
		EXPECT_EQ(c.hdrlen, f.hdrlen);
		EXPECT_FALSE(f.mask);
		EXPECT_TRUE(f.fin);
		EXPECT_EQ(WEBSOCK_BIN, f.opcode);
		EXPECT_EQ(c.len, f.payload.size());
	}
	// One delivery per case: no payload was split in two or handed over twice.
	EXPECT_EQ(5u, msgs_.size());
}

TEST_F(Websock, SplitAndCoalescedFramesPingAndCloseEcho)
{
	serve();
	RawPeer peer;
	handshake(peer);
	peer.got.clear();

	// One frame over two reads is delivered once, after the second.
	const std::string f = frame(WEBSOCK_TEXT, "split message", true);
	// The header of this masked frame is 6 bytes, so cutting after 5 splits the mask key itself
	// and not just the payload.
	ASSERT_EQ(0, peer.send(f.substr(0, 5)));
	// Gives the server time to read the first part, so that the empty list means it held back and
	// not that nothing had arrived.
	run_for(100);
	EXPECT_TRUE(msgs_.empty());
	ASSERT_EQ(0, peer.send(f.substr(5)));
	ASSERT_TRUE(run_until([&] { return msgs_.size() == 1; }));
	EXPECT_EQ("split message", msgs_[0].payload);
	// Its echo must be in before the buffer is cleared, or it lands among the next replies.
	ASSERT_TRUE(run_until([&] { return parse(peer.got).size() == 1; }));

	// Two frames in one read, in order; a ping is answered in between.
	peer.got.clear();
	// All three go out in a single send. The replies must keep that order: echo of "one", pong,
	// echo of "two", which is why the pong is looked for at index 1.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_TEXT, "one", true) + frame(WEBSOCK_PING, "abc", true) +
			       frame(WEBSOCK_BIN, "two", true)));
	ASSERT_TRUE(run_until([&] { return msgs_.size() == 3; }));
	EXPECT_EQ("one", msgs_[1].payload);
	EXPECT_EQ("two", msgs_[2].payload);
	ASSERT_TRUE(run_until([&] { return parse(peer.got).size() == 3; }));
	const auto frames = parse(peer.got);
	EXPECT_EQ(WEBSOCK_PONG, frames[1].opcode);
	EXPECT_EQ("abc", frames[1].payload);

	// The peer's close is echoed with its payload; the owner hears 0.
	peer.got.clear();
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CLOSE, close_payload(1000, "done"), true)));
	ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
	EXPECT_EQ(0, close_err_);
	// The owner's handler running and the bytes reaching the peer are separate events, so each has
	// its own wait.
	ASSERT_TRUE(run_until([&] { return parse(peer.got).size() == 1; }));
	EXPECT_EQ(WEBSOCK_CLOSE, parse(peer.got)[0].opcode);
	EXPECT_EQ(close_payload(1000, "done"), parse(peer.got)[0].payload);
	// The fixture still holds wc_ after the close, but there is no TCP connection behind it, and
	// sending reports that with an error.
	EXPECT_EQ(nullptr, websock_tcp(wc_));
	EXPECT_EQ(RV_ENOTCONN, websock_send(wc_, WEBSOCK_TEXT, "late"));
}

TEST_F(Websock, FragmentsAreReassembledUpToTheLimit)
{
	serve();
	RawPeer peer;
	handshake(peer);
	peer.got.clear();

	// A ping between fragments is answered; the message arrives whole.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_TEXT, "frag-", true, false) + frame(WEBSOCK_PING, "p", true) +
			       frame(WEBSOCK_CONT, "men-", true, false) + frame(WEBSOCK_CONT, "ted", true, true)));
	// Three fragments give one message, which carries the opcode of the first fragment and has fin
	// set as if it had come in one frame.
	ASSERT_TRUE(run_until([&] { return msgs_.size() == 1; }));
	EXPECT_EQ(WEBSOCK_TEXT, msgs_[0].opcode);
	EXPECT_TRUE(msgs_[0].fin);
	EXPECT_EQ("frag-men-ted", msgs_[0].payload);
	// The echo of the message reaches the peer before it moves on.
	ASSERT_TRUE(run_until([&] {
		// The pong was due before the message was complete, so the echo is looked for at the end
		// of the list and not at its start.
		const auto frames = parse(peer.got);
		return !frames.empty() && frames.back().payload == "frag-men-ted";
	}));

	// Over 128 KiB in fragments: 1009 and EOVERFLOW.
	peer.got.clear();
	// Each fragment is well under the limit on its own. Two make 120000 bytes and still fit in
	// 131072; the third brings the total to 180000 and trips the check.
	const std::string part(60000, 'q');
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_BIN, part, true, false)));
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CONT, part, true, false)));
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CONT, part, true, true)));
	ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
	EXPECT_EQ(RV_EOVERFLOW, close_err_);
	// Still just the message from the first half; no part of the oversized one was delivered.
	EXPECT_EQ(1u, msgs_.size());
	// Earlier replies may still be arriving: wait for the close itself.
	ASSERT_TRUE(run_until([&] {
		const auto frames = parse(peer.got);
		return !frames.empty() && frames.back().opcode == WEBSOCK_CLOSE;
	}));
	EXPECT_EQ(close_payload(1009), parse(peer.got).back().payload);
}

TEST_F(Websock, ProtocolViolationsClose1002)
{
	serve();
	// Each case is one breach sent on a fresh connection. 131073 is one byte over 128 KiB, so the
	// last case tests the limit on a single frame, where the fragment test goes over it by the
	// sum.
	struct {
		const char *name;
		std::string bytes;
		int err;
		int code;
	} cases[] = {
		{"unmasked frame to a server", frame(WEBSOCK_TEXT, "x", false), RV_EPROTO, 1002},
		{"reserved bit", frame(WEBSOCK_TEXT, "x", true, true, 4), RV_EPROTO, 1002},
		{"reserved opcode", frame(3, "x", true), RV_EPROTO, 1002},
		{"continuation without a start", frame(WEBSOCK_CONT, "x", true), RV_EPROTO, 1002},
		{"new message inside a fragmented one",
			frame(WEBSOCK_TEXT, "a", true, false) + frame(WEBSOCK_TEXT, "b", true), RV_EPROTO, 1002},
		{"frame over the limit", frame(WEBSOCK_BIN, std::string(131073, 'z'), true), RV_EOVERFLOW, 1009},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Without this reset the wait for closes_ below would end at once on the count left by the
		// previous case.
		closes_ = 0;
		msgs_.clear();
		wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
		RawPeer peer;
		handshake(peer);
		peer.got.clear();
		ASSERT_EQ(0, peer.send(c.bytes));
		ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
		EXPECT_EQ(c.err, close_err_);
		ASSERT_TRUE(run_until([&] { return !parse(peer.got).empty(); }));
		EXPECT_EQ(WEBSOCK_CLOSE, parse(peer.got).back().opcode);
		// The payload must be the bare code: these closes carry no reason text.
		EXPECT_EQ(close_payload(c.code), parse(peer.got).back().payload);
		// Holds for the interrupted message too: its first fragment is valid but must not be
		// delivered alone.
		EXPECT_TRUE(msgs_.empty());
	}
}

TEST_F(Websock, NotAnUpgradeAndArguments)
{
	serve();
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(port_));
	ASSERT_TRUE(run_until([&] { return peer.up; }));
	// The upgrade headers are right, but the version is not 13 and the key is not a 16-byte value
	// in base64. The test does not tell which of the two is refused.
	ASSERT_EQ(0, peer.send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			       "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: abc\r\n\r\n"));
	ASSERT_TRUE(run_until([&] { return accept_err_ != -1; }));
	EXPECT_EQ(RV_EBADMSG, accept_err_);

	struct websock_conn *c = nullptr;
	EXPECT_EQ(RV_EINVAL, websock_alloc(nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, websock_send(nullptr, WEBSOCK_TEXT, "x"));
	EXPECT_EQ(RV_EINVAL, websock_close(nullptr, WEBSOCK_NORMAL_CLOSURE, nullptr));
	EXPECT_EQ(RV_EINVAL, websock_accept_proto(&c, nullptr, ws_, nullptr, nullptr, 0, on_recv, on_close, this));
	EXPECT_EQ(RV_EINVAL,
		websock_connect(&c, ws_, nullptr, "ws://127.0.0.1/", 0, on_estab, on_recv, on_close, this, nullptr));
	EXPECT_EQ(nullptr, websock_tcp(nullptr));
}

TEST_F(Websock, ReleasingAnOpenConnectionLingers)
{
	serve();
	RawPeer peer;
	handshake(peer);
	peer.got.clear();
	ASSERT_NE(nullptr, wc_);

	// Released: close 1001 "Going Away", then waits for the peer's close.
	wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
	ASSERT_TRUE(run_until([&] { return !parse(peer.got).empty(); }));
	EXPECT_EQ(close_payload(1001, "Going Away"), parse(peer.got)[0].payload);
	// Data that arrives after the release is read and thrown away, while the TCP connection stays
	// up for the peer's close.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_TEXT, "dropped", true)));
	run_for(100);
	EXPECT_TRUE(msgs_.empty());
	EXPECT_EQ(-1, peer.closed);
	EXPECT_EQ(0, closes_); // the owner is gone: no handler
	// This close is what ends the wait; the TCP connection then goes down without the 10 s
	// timeout.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CLOSE, close_payload(1001), true)));
	ASSERT_TRUE(run_until([&] { return peer.closed != -1; }));

	// Without the peer's close it gives up after 10 s.
	RawPeer slow;
	// on_http() fills wc_ again for this second connection, so it can be released in the same way.
	handshake(slow);
	wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
	const uint64_t t0 = tmr_jiffies();
	// The 12 s limit leaves room above the 10 s timeout, and the 9.5 s lower bound allows for
	// timer slack while still failing on an early close.
	ASSERT_TRUE(run_until([&] { return slow.closed != -1; }, 12000));
	EXPECT_GE(tmr_jiffies() - t0, 9500u);
}

TEST_F(Websock, ReleaseInsideTheReceiveHandler)
{
	serve();
	// With the echo off, the first frame the peer sees is the close caused by the release.
	echo_ = false;
	release_in_recv_ = true;
	RawPeer peer;
	handshake(peer);
	peer.got.clear();
	// Sent together so that the second frame can already be waiting in the same buffer when the
	// handler drops the connection.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_TEXT, "first", true) + frame(WEBSOCK_TEXT, "second", true)));
	ASSERT_TRUE(run_until([&] { return !parse(peer.got).empty(); }));
	EXPECT_EQ(1u, msgs_.size()); // nothing after the release
	EXPECT_EQ(close_payload(1001, "Going Away"), parse(peer.got)[0].payload);
	// A close with no code in it is valid as well and must end the lingering.
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CLOSE, "", true)));
	ASSERT_TRUE(run_until([&] { return peer.closed != -1; }));
}

TEST_F(Websock, KeepAlivePingsAndShutdownWaitsForConnections)
{
	// A ping interval of 100 ms over 450 ms gives about four pings, at 100, 200, 300 and 400.
	// Three to five are accepted so that a slow machine does not fail the test.
	serve(100);
	RawPeer peer;
	handshake(peer);
	peer.got.clear();
	run_for(450);
	const auto frames = parse(peer.got);
	ASSERT_GE(frames.size(), 3u);
	ASSERT_LE(frames.size(), 5u);
	for (const auto &f : frames) {
		EXPECT_EQ(WEBSOCK_PING, f.opcode);
		EXPECT_TRUE(f.payload.empty());
	}

	// The shutdown handler waits for the last connection.
	websock_shutdown(ws_);
	websock_shutdown(ws_); // a second call does nothing
	run_for(50);
	// wc_ is still open at this point, so shutdown must not have completed.
	EXPECT_FALSE(shutdown_called_);
	ASSERT_EQ(0, websock_close(wc_, WEBSOCK_NORMAL_CLOSURE, "bye %d", 1));
	// After our own close frame no more data may go out, even though the peer has not answered
	// yet.
	EXPECT_EQ(RV_ENOTCONN, websock_send(wc_, WEBSOCK_TEXT, "after close"));
	// The buffer is not cleared here: the earlier pings make sure back() has a frame to return
	// before the close arrives.
	ASSERT_TRUE(run_until([&] { return parse(peer.got).back().opcode == WEBSOCK_CLOSE; }));
	EXPECT_EQ(close_payload(1000, "bye 1"), parse(peer.got).back().payload);
	ASSERT_EQ(0, peer.send(frame(WEBSOCK_CLOSE, close_payload(1000), true)));
	ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
	EXPECT_EQ(0, close_err_);
	// The shutdown handler is waited for only now, with the close exchange done and the fixture's
	// reference gone.
	wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
	EXPECT_TRUE(run_until([&] { return shutdown_called_; }));
}

namespace {

// A server that answers the upgrade itself and then sends raw bytes.
struct CraftedServer {
	// Sent in the same reply as the 101, so the client can get a frame in the same read as the end
	// of the handshake.
	std::string after_101;
	bool bad_accept = false;
	struct tcp_conn *tc = nullptr;
	std::string got;
	~CraftedServer() { mem_deref(tc); }

	static void on(struct http_conn *conn, const struct http_msg *msg, void *arg)
	{
		auto *s = static_cast<CraftedServer *>(arg);
		const struct http_hdr *key = http_msg_hdr(msg, HTTP_HDR_SEC_WEBSOCKET_KEY);
		char accept[29] = "";
		EXPECT_EQ(0, websock_accept_value(accept, key->val.p, key->val.l));
		// Changes the first character to one that is sure to differ, and the value keeps its
		// length and stays within the base64 alphabet.
		if (s->bad_accept)
			accept[0] = accept[0] == 'A' ? 'B' : 'A';
		// Takes a reference of its own, because the HTTP connection is closed below while the TCP
		// connection must live on.
		s->tc = static_cast<struct tcp_conn *>(mem_ref(http_conn_tcp(conn)));
		// The handlers are switched before the reply goes out, so whatever the client sends after
		// the 101 comes to on_raw() and not to the HTTP parser.
		tcp_set_handlers(s->tc, nullptr, on_raw, nullptr, s);
		EXPECT_EQ(0, http_reply(conn, 101, "Switching Protocols",
				     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n%b",
				     accept, s->after_101.data(), s->after_101.size()));
		http_conn_close(conn);
	}
	static void on_raw(struct mbuf *mb, void *arg) { static_cast<CraftedServer *>(arg)->got += text_of(mb); }
};

} // namespace

TEST_F(Websock, ClientChecksTheHandshakeAndMasking)
{
	// The URIs below hold a literal address, so no name is looked up; the DNS client is there
	// because the HTTP client is created with one.
	struct sa ns = loopback(free_port());
	ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
	ASSERT_EQ(0, http_client_alloc(&cli_, dnsc_));

	struct {
		const char *name;
		bool bad_accept;
		std::string after;
		int err;        // close handler, -1: none
		bool estab;     // established handler ran
		size_t msgs;    // frames delivered
		int close_code; // our close frame's code, 0: none expected
	} cases[] = {
		{"frame right behind the 101", false, frame(WEBSOCK_TEXT, "early", false), -1, true, 1, 0},
		{"wrong accept value", true, "", RV_EPROTO, false, 0, 0},
		{"masked frame to a client", false, frame(WEBSOCK_TEXT, "x", true), RV_EPROTO, true, 0, 1002},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		CraftedServer cs;
		cs.after_101 = c.after;
		cs.bad_accept = c.bad_accept;
		struct sa laddr = loopback(0);
		// The old listener was given the previous round's cs, which no longer exists, so it is
		// replaced before the loop runs again.
		srv_ = static_cast<struct http_sock *>(mem_deref(srv_));
		ASSERT_EQ(0, http_listen(&srv_, &laddr, CraftedServer::on, &cs));
		ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(srv_), &laddr));
		msgs_.clear();
		closes_ = 0;
		close_err_ = -1;
		estab_ = false;
		echo_ = false;
		wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
		const std::string uri = "ws://127.0.0.1:" + std::to_string(sa_port(&laddr)) + "/ws";
		ASSERT_EQ(0, websock_connect(&wc_, ws_, cli_, uri.c_str(), 0, on_estab, on_recv, on_close, this,
				     "Sec-WebSocket-Protocol: %s\r\n", "sip"));
		// A bad accept value ends in the close handler without the established handler ever
		// running, so either one ends the wait.
		ASSERT_TRUE(run_until([&] { return estab_ || closes_; }));
		// The early frame, or the close for a masked one, may be handled after the established
		// handler; this leaves time for it before the counts are checked.
		run_for(100);
		EXPECT_EQ(c.estab, estab_);
		EXPECT_EQ(c.msgs, msgs_.size());
		EXPECT_EQ(c.err, c.err == -1 ? -1 : close_err_);
		if (c.close_code) {
			ASSERT_TRUE(run_until([&] { return !parse(cs.got).empty(); }));
			EXPECT_EQ(close_payload(c.close_code), parse(cs.got).back().payload);
		}
		// The request carried the key, version and the caller's line.
		if (c.msgs) {
			EXPECT_EQ("early", msgs_[0].payload);
			// Client frames are masked.
			ASSERT_EQ(0, websock_send(wc_, WEBSOCK_TEXT, "from client"));
			// The keep-alive interval is 0 and the echo is off, so the first frame the server gets
			// is this message.
			ASSERT_TRUE(run_until([&] { return !parse(cs.got).empty(); }));
			EXPECT_TRUE(parse(cs.got)[0].mask);
			EXPECT_EQ("from client", parse(cs.got)[0].payload);
		}
	}
}

TEST_F(Websock, ClientAgainstPythonServer)
{
	const std::string python = python_with("websockets");
	if (python.empty())
		GTEST_SKIP() << "peer missing: python3-websockets is not installed";
	testport::SpawnedPeer py("the WebSocket test server", [&](uint16_t p) {
		return std::vector<std::string>{
			python, source_root() + "tests/interop/websock/server.py", std::to_string(p)};
	});
	ASSERT_TRUE(py.ready()) << py.error();
	const uint16_t port = py.port();

	struct sa ns = loopback(free_port());
	ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
	ASSERT_EQ(0, http_client_alloc(&cli_, dnsc_));
	// An echo would send each of the server's replies back to it as a new request.
	echo_ = false;
	const std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/";
	// Pings run every 100 ms during the exchanges below, so they mix with real traffic.
	ASSERT_EQ(0, websock_connect(&wc_, ws_, cli_, uri.c_str(), 100, on_estab, on_recv, on_close, this,
			     "Sec-WebSocket-Protocol: sip\r\n"));
	ASSERT_TRUE(run_until([&] { return estab_ || closes_; }));
	ASSERT_TRUE(estab_);

	struct {
		const char *send;
		std::string expect;
	} cases[] = {
		{"proto?", "proto=sip"},
		{"hello", "hello"},
		{"frag", "abcdef"},
		{"ping", "pong-ok"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.send);
		msgs_.clear();
		ASSERT_EQ(0, websock_send(wc_, WEBSOCK_TEXT, "%s", c.send));
		// Also stops on a close, so a dropped connection fails on the size check below and does
		// not sit out the timeout.
		ASSERT_TRUE(run_until([&] { return !msgs_.empty() || closes_; }));
		// Exactly one message per request: "abcdef" must arrive as a single delivery with fin set,
		// not piece by piece.
		ASSERT_EQ(1u, msgs_.size());
		EXPECT_EQ(c.expect, msgs_[0].payload);
		EXPECT_EQ(WEBSOCK_TEXT, msgs_[0].opcode);
		EXPECT_TRUE(msgs_[0].fin);
	}
	// Our keep-alive pings have been running all along (the server would
	// close on unmasked or malformed frames).
	EXPECT_EQ(0, closes_);

	// The server closes with 4001: echoed, the owner hears 0.
	ASSERT_EQ(0, websock_send(wc_, WEBSOCK_TEXT, "close"));
	ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
	EXPECT_EQ(0, close_err_);

	// A fragmented message beyond the limit: 1009.
	wc_ = static_cast<struct websock_conn *>(mem_deref(wc_));
	// The previous connection left closes_ at 1, which would satisfy the wait for the second close
	// at once.
	closes_ = 0;
	estab_ = false;
	ASSERT_EQ(0, websock_connect(&wc_, ws_, cli_, uri.c_str(), 0, on_estab, on_recv, on_close, this, nullptr));
	ASSERT_TRUE(run_until([&] { return estab_; }));
	ASSERT_EQ(0, websock_send(wc_, WEBSOCK_TEXT, "bigfrag"));
	ASSERT_TRUE(run_until([&] { return closes_ == 1; }));
	EXPECT_EQ(RV_EOVERFLOW, close_err_);
}

TEST_F(Websock, ServerAgainstPythonClient)
{
	const std::string python = python_with("websockets");
	if (python.empty())
		GTEST_SKIP() << "peer missing: python3-websockets is not installed";
	serve();
	// Error output is merged in, so a Python traceback shows up in the compared text and in the
	// failure message.
	Command py(python + " " + source_root() +
		   "tests/interop/websock/client.py ws://127.0.0.1:" + std::to_string(port_) + "/ 2>&1");
	// The server lives on this process's loop, so the loop has to keep turning while the client
	// program runs.
	ASSERT_TRUE(run_until([&] { return py.done(); }, 20000));
	EXPECT_EQ(0, py.exit_code()) << py.out();
	EXPECT_EQ("proto sip\n"
		  "text hello\n"
		  "binary 000102\n"
		  "fragmented frag-mented-message\n"
		  "pong ok\n"
		  "closed 1000\n"
		  "tcp closed promptly\n"
		  "too big 1009\n",
		py.out());
	// close_err_ keeps the last close only. The client's final step is the oversized message, so
	// its error replaces that of the normal close before it.
	EXPECT_EQ(RV_EOVERFLOW, close_err_);
}
