// HTTP server: framing (pipelining, late bodies), size and time limits,
// malformed requests, replies, taking a connection over, curl and HTTPS.
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>

#include "http_testutil.h"
#include "tls_testcerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace httptest;

namespace {

// A blocking client on a helper thread: connects, sends the parts (with a
// pause between them), then reads until the server closes or 15 s pass.
class RawClient {
public:
	// The lambda copies port, parts, pause_ms and read_to_close, so the thread does not depend on
	// the constructor's parameters after it returns. It does use this, so the object must stay
	// where it is until the join.
	RawClient(uint16_t port, std::vector<std::string> parts, int pause_ms = 100, bool read_to_close = true)
	{
		thread_ = std::thread([=, this] {
			const int fd = socket(AF_INET, SOCK_STREAM, 0);
			struct sa a = loopback(port);
			if (connect(fd, &a.u.sa, a.len) == 0) {
				struct timeval tv = {15, 0};
				setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
				for (size_t i = 0; i < parts.size(); ++i) {
					// The pause separates parts, so the first one goes out straight after the
					// connect.
					if (i)
						usleep(static_cast<useconds_t>(pause_ms) * 1000);
					send_all(fd, parts[i]);
				}
				// Set once every part has been through send_all(), which also returns early when a
				// send fails.
				sent_ = true;
				if (read_to_close) {
					char buf[4096];
					ssize_t n;
					while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
						std::lock_guard<std::mutex> l(mtx_);
						got_.append(buf, static_cast<size_t>(n));
					}
					// A read of 0 is an orderly close, and a reset counts as a close too. A
					// receive timeout leaves closed_ false, which is how a test tells a server
					// that hung up from one that kept the connection open.
					closed_ = (n == 0) || errno == ECONNRESET;
				}
			}
			close(fd);
			// Stored last, so once done() is true the values of got() and closed() are final.
			done_ = true;
		});
	}
	// The thread writes to the members, so it must end before they go. The event loop does not run
	// during the join, so tests first make the server close the connection and wait for done();
	// otherwise the join can last until the 15 s receive timeout.
	~RawClient() { thread_.join(); }

	bool done() const { return done_; }
	bool sent() const { return sent_; }
	bool closed() const { return closed_; }
	// Returns a copy made under the lock, because the thread may still be appending.
	std::string got()
	{
		std::lock_guard<std::mutex> l(mtx_);
		return got_;
	}

private:
	// One send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
	// closed connection into an error instead of a SIGPIPE that would end the whole test program.
	static void send_all(int fd, const std::string &s)
	{
		size_t off = 0;
		while (off < s.size()) {
			const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return;
			off += static_cast<size_t>(n);
		}
	}

	std::mutex mtx_;
	std::string got_;
	std::atomic<bool> done_{false};
	std::atomic<bool> sent_{false};
	std::atomic<bool> closed_{false};
	std::thread thread_;
};

class HttpServer : public Loop {
protected:
	struct Seen {
		std::string met, path, prm, body;
	};

	// The server is released first, while the base is still initialised; Loop::TearDown() ends
	// with base_close().
	void TearDown() override
	{
		sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
		Loop::TearDown();
	}

	// laddr_ starts with port 0, so the system picks a free port; the second call writes the bound
	// address back, and port() is useful only after that. The fixture is passed as the handler
	// argument, so another handler must expect an HttpServer or ignore it.
	void listen(http_req_h *h = on_request)
	{
		ASSERT_EQ(0, http_listen(&sock_, &laddr_, h, this));
		ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(sock_), &laddr_));
	}

	uint16_t port() const { return sa_port(&laddr_); }

	// Echoes method, path and body.
	static void on_request(struct http_conn *conn, const struct http_msg *msg, void *arg)
	{
		// The fields are copied into strings because the tests read them long after the handler
		// has returned.
		auto *self = static_cast<HttpServer *>(arg);
		self->seen_.push_back({std::string(msg->met.p, msg->met.l), std::string(msg->path.p, msg->path.l),
			std::string(msg->prm.p, msg->prm.l), text_of(msg->mb)});
		const std::string body = text_of(msg->mb);
		// %r takes a pointer to a struct pl, %b a pointer and a length. A request without a body
		// leaves a trailing space: "GET /1 " is 7 bytes.
		EXPECT_EQ(0, http_creply(conn, 200, "OK", "text/plain", "%r %r %b", &msg->met, &msg->path, body.data(),
				     body.size()));
	}

	struct sa laddr_ = loopback(0);
	struct http_sock *sock_ = nullptr;
	std::vector<Seen> seen_;
};

} // namespace

TEST_F(HttpServer, PipelinedRequestsAndLateBody)
{
	listen();
	// The first part holds a whole GET and a POST with 3 of its 5 body bytes. The "lo" follows
	// after 300 ms and the last request after another 300 ms.
	RawClient c(port(),
		{"GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", "lo",
			"GET /c HTTP/1.1\r\nConnection: close\r\n\r\n"},
		300);

	// The first request is answered; the second waits for the rest of its body.
	ASSERT_TRUE(run_until([&] { return seen_.size() >= 1; }));
	// 100 ms is well inside the 300 ms pause, so "lo" has not been sent yet and the count must
	// stay at 1.
	run_for(100);
	ASSERT_EQ(1u, seen_.size());
	EXPECT_EQ("/a", seen_[0].path);
	EXPECT_EQ("?x=1", seen_[0].prm);

	ASSERT_TRUE(run_until([&] { return seen_.size() >= 3; }));
	EXPECT_EQ("POST", seen_[1].met);
	EXPECT_EQ("hello", seen_[1].body);
	EXPECT_EQ("/c", seen_[2].path);
	sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
	ASSERT_TRUE(run_until([&] { return c.done(); }));
}

TEST_F(HttpServer, TwoRequestsInOneSegmentAreAnsweredInOrder)
{
	listen();
	RawClient c(port(), {"GET /1 HTTP/1.1\r\n\r\nPUT /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"});
	ASSERT_TRUE(run_until([&] { return seen_.size() >= 2; }));
	sock_ = static_cast<struct http_sock *>(mem_deref(sock_)); // closes the connection
	ASSERT_TRUE(run_until([&] { return c.done(); }));
	// Exact text, so order and lengths both count: "GET /1 " is 7 bytes and "PUT /2 ab" is 9.
	EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nGET /1 "
		  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nPUT /2 ab",
		c.got());
}

TEST_F(HttpServer, SizeLimitAndMalformedRequestsCloseWithoutReply)
{
	listen();
	const std::string head = "POST /big HTTP/1.1\r\nContent-Length: ";
	auto request_of_size = [&](size_t total) {
		// Headers and body together make total bytes.
		std::string h = head + "0000000\r\n\r\n";
		// The seven zeros hold the place of the number, so the header length is known before the
		// body length: 36 bytes of head, 7 digits and 4 bytes of line ends make 47. A total of
		// 1048576 gives a body of 1048529.
		const size_t body = total - h.size();
		h = head + std::to_string(body);
		// Spaces pad the number to seven characters so that the header keeps its length. The body
		// length must therefore have at most seven digits, or the subtraction wraps around.
		h += std::string(7 - std::to_string(body).size(), ' ') + "\r\n\r\n";
		return h + std::string(body, 'x');
	};
	// The limit covers headers and body together: 1048576 bytes are still answered, one more byte
	// is not.
	struct {
		std::string request;
		bool answered;
	} cases[] = {
		{request_of_size(1048577), false}, {"garbage\r\n\r\n", false},
		{"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
		{"GET / HTTP/1.1\r\nContent-Type: nonsense\r\n\r\n", false},
		{request_of_size(1048576), true}, // last: it releases the server
	};
	for (auto &cs : cases) {
		// Only the first 40 characters, which keeps a megabyte of body out of a failure message.
		SCOPED_TRACE(cs.request.substr(0, 40));
		seen_.clear();
		RawClient c(port(), {cs.request});
		// An accepted request shows up in seen_ while its client is still connected and reading; a
		// refused one ends with done().
		ASSERT_TRUE(run_until([&] { return c.done() || seen_.size(); }, 15000));
		if (cs.answered) {
			ASSERT_EQ(1u, seen_.size());
			// The 11 is the seven digits plus the four bytes of line ends, so 1048529 is expected.
			EXPECT_EQ(1048576u - (head.size() + 11), seen_[0].body.size());
			sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
			ASSERT_TRUE(run_until([&] { return c.done(); }));
			EXPECT_EQ(0u, c.got().find("HTTP/1.1 200 OK\r\n"));
			continue;
		}
		ASSERT_TRUE(run_until([&] { return c.done(); }, 15000));
		// Without this check a client that merely ran into its own receive timeout would pass as
		// well, since it also ends with an empty got().
		EXPECT_TRUE(c.closed());
		EXPECT_EQ("", c.got());
		EXPECT_TRUE(seen_.empty());
	}
}

TEST_F(HttpServer, SilentClientIsDroppedAfterTenSecondsActiveOneIsKept)
{
	listen();
	// With no parts it connects, sends nothing and only reads.
	RawClient silent(port(), {});
	RawClient active(port(), {"GET / HTTP/1.1\r\n\r\n"});
	const uint64_t t0 = tmr_jiffies();
	// 13 s is less than the client's own 15 s receive timeout, so done() within the limit comes
	// from the server's close. The lower bound below leaves half a second of slack under the ten
	// seconds.
	ASSERT_TRUE(run_until([&] { return silent.done(); }, 13000));
	const uint64_t waited = tmr_jiffies() - t0;
	EXPECT_GE(waited, 9500u);
	EXPECT_TRUE(silent.closed());
	// The connection that completed a request lives on (10 minutes idle).
	run_for(500);
	// About 10.5 s have passed, still short of this client's 15 s timeout, so it is reading only
	// because the server kept the connection.
	EXPECT_FALSE(active.done());
	sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
	ASSERT_TRUE(run_until([&] { return active.done(); }));
	EXPECT_EQ(0u, active.got().find("HTTP/1.1 200 OK"));
}

namespace {

// Takes the TCP connection over, as a WebSocket upgrade does.
struct TakeOver {
	// Both pointers hold references of their own, taken in on_request().
	struct http_conn *conn = nullptr;
	struct tcp_conn *tc = nullptr;
	std::string after;
	int reply_after_close = 0;

	~TakeOver()
	{
		mem_deref(tc);
		mem_deref(conn);
	}

	static void on_request(struct http_conn *conn, const struct http_msg *, void *arg)
	{
		auto *t = static_cast<TakeOver *>(arg);
		// The references come before http_conn_close(), which makes the server give up its
		// connection object; without them both pointers could dangle afterwards.
		t->conn = static_cast<struct http_conn *>(mem_ref(conn));
		t->tc = static_cast<struct tcp_conn *>(mem_ref(http_conn_tcp(conn)));
		// From here on received bytes go to on_data() instead of the HTTP parser.
		tcp_set_handlers(t->tc, nullptr, on_data, nullptr, t);
		EXPECT_EQ(0, http_reply(conn, 101, "Switching Protocols", "Upgrade: x\r\n\r\n"));
		http_conn_close(conn);
		// Kept for the test to compare: a reply on a closed connection must fail and send nothing.
		t->reply_after_close = http_reply(conn, 200, "OK", nullptr);
	}
	static void on_data(struct mbuf *mb, void *arg) { static_cast<TakeOver *>(arg)->after += text_of(mb); }
};

} // namespace

TEST_F(HttpServer, HandlerTakesTheConnectionOver)
{
	TakeOver t;
	// Called directly because listen() would pass the fixture, not the TakeOver, as the handler's
	// argument.
	ASSERT_EQ(0, http_listen(&sock_, &laddr_, TakeOver::on_request, &t));
	ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(sock_), &laddr_));
	// The 200 ms pause lets the takeover finish before the raw bytes arrive.
	RawClient c(port(), {"GET /ws HTTP/1.1\r\n\r\n", "raw bytes"}, 200);
	ASSERT_TRUE(run_until([&] { return t.after == "raw bytes"; }));
	EXPECT_EQ(RV_ENOTCONN, t.reply_after_close);
	// Only our reference is left: the server dropped its connection object.
	EXPECT_EQ(1u, mem_nrefs(t.conn));
	EXPECT_EQ(nullptr, http_conn_tcp(t.conn));
	// Releasing the server leaves the taken connection alone.
	sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
	struct mbuf *mb = mbuf_alloc(8);
	EXPECT_EQ(0, mbuf_write_str(mb, "bye"));
	// Writing moved the position to the end; sending starts at the position, so it goes back to 0.
	mb->pos = 0;
	EXPECT_EQ(0, tcp_send(t.tc, mb));
	mem_deref(mb);
	run_for(100);
	// Dropping our reference closes the connection, which ends the client's read.
	t.tc = static_cast<struct tcp_conn *>(mem_deref(t.tc));
	ASSERT_TRUE(run_until([&] { return c.done(); }));
	EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbye", c.got());
}

TEST_F(HttpServer, ArgumentsAndReplyForms)
{
	struct http_sock *s = nullptr;
	EXPECT_EQ(RV_EINVAL, http_listen(nullptr, &laddr_, on_request, this));
	EXPECT_EQ(RV_EINVAL, http_listen(&s, nullptr, on_request, this));
	EXPECT_EQ(RV_EINVAL, http_listen(&s, &laddr_, nullptr, this));
	EXPECT_EQ(RV_EINVAL, https_listen(&s, &laddr_, nullptr, on_request, this));
	EXPECT_NE(0, https_listen(&s, &laddr_, "/nonexistent.pem", on_request, this));
	EXPECT_EQ(RV_EINVAL, http_reply(nullptr, 200, "OK", nullptr));

	// The rejected replies must not put a byte on the wire; the exact comparison at the end of the
	// test would show it.
	struct Replies {
		static void on(struct http_conn *conn, const struct http_msg *msg, void *)
		{
			EXPECT_EQ(RV_EINVAL, http_reply(conn, 0, "OK", nullptr));
			EXPECT_EQ(RV_EINVAL, http_reply(conn, 200, nullptr, nullptr));
			EXPECT_EQ(RV_EINVAL, http_creply(conn, 200, "OK", nullptr, "x"));
			EXPECT_EQ(RV_EINVAL, http_creply(conn, 200, "OK", "text/plain", nullptr));
			EXPECT_NE(nullptr, http_conn_peer(conn));
			EXPECT_TRUE(sa_is_loopback(http_conn_peer(conn)));
			EXPECT_EQ(nullptr, http_conn_tls(conn));
			// Without a format http_reply() adds "Content-Length: 0" and the blank line itself.
			// With one, the caller supplies the remaining headers and the blank line.
			if (pl_strcmp(&msg->path, "/empty") == 0)
				EXPECT_EQ(0, http_reply(conn, 204, "No Content", nullptr));
			else
				EXPECT_EQ(0,
					http_reply(conn, 404, "Not Found", "X-A: %d\r\nContent-Length: 0\r\n\r\n", 7));
		}
	};
	listen(Replies::on);
	RawClient c(port(), {"GET /empty HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n"}, 0, true);
	// This handler does not fill seen_, so there is no condition to wait for and the loop runs for
	// a fixed time.
	run_for(300);
	sock_ = static_cast<struct http_sock *>(mem_deref(sock_));
	ASSERT_TRUE(run_until([&] { return c.done(); }));
	EXPECT_EQ("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
		  "HTTP/1.1 404 Not Found\r\nX-A: 7\r\nContent-Length: 0\r\n\r\n",
		c.got());
}

TEST_F(HttpServer, AnswersCurl)
{
	if (!testport::installed("curl"))
		GTEST_SKIP() << "peer missing: curl is not installed";
	listen();
	const std::string url = "http://127.0.0.1:" + std::to_string(port());
	// curl runs on a helper thread because the server answers only while the loop runs. Its 10 s
	// limit is below the 15 s of run_until(), so curl gives up first. The quotes keep the shell
	// from treating the question mark as a pattern.
	Command get("curl -s -S -i --max-time 10 '" + url + "/hello?q=1'");
	ASSERT_TRUE(run_until([&] { return get.done(); }, 15000));
	EXPECT_EQ(0, get.exit_code());
	EXPECT_EQ(0u, get.out().find("HTTP/1.1 200 OK\r\n"));
	EXPECT_NE(std::string::npos, get.out().find("\r\n\r\nGET /hello"));

	Command post("curl -s -S --max-time 10 --data-binary 'a=b&c=d' " + url + "/form");
	ASSERT_TRUE(run_until([&] { return post.done(); }, 15000));
	EXPECT_EQ(0, post.exit_code());
	EXPECT_EQ("POST /form a=b&c=d", post.out());
	ASSERT_EQ(2u, seen_.size());
	EXPECT_EQ("?q=1", seen_[0].prm);
}

TEST_F(HttpServer, AnswersCurlOverTls)
{
	if (!testport::installed("curl"))
		GTEST_SKIP() << "peer missing: curl is not installed";
	testcerts::TempDir dir;
	// The certificate names the loopback address because curl checks it against the host in the
	// URL. It also serves as curl's CA file, so no system certificate is involved.
	const auto kc = testcerts::make({"127.0.0.1", "IP:127.0.0.1"});
	const std::string pem = dir.write("server.pem", testcerts::pem(kc, true));
	const std::string ca = dir.write("ca.pem", testcerts::pem(kc, false));

	ASSERT_EQ(0, https_listen(&sock_, &laddr_, pem.c_str(), on_request, this));
	ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(sock_), &laddr_));
	Command get(
		"curl -s -S --max-time 10 --cacert " + ca + " https://127.0.0.1:" + std::to_string(port()) + "/secure");
	ASSERT_TRUE(run_until([&] { return get.done(); }, 15000));
	EXPECT_EQ(0, get.exit_code());
	EXPECT_EQ("GET /secure ", get.out());
}
