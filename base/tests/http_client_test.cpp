// HTTP client: body framings against python peers, keep-alive reuse and
// stale-connection retry, size limits, handlers, cancelling, names through
// dnsmasq, and HTTPS against openssl s_server.
#include <base/dns.h>
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>

#include "dnsmasq_peer.h"
#include "http_testutil.h"
#include "spawned_peer.h"
#include "tls_testcerts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace httptest;

namespace {

// Collects what one request produced, so that a test can check it after the loop has run. Strings
// are copied out of the message, so they stay readable once the handlers have returned. The client
// keeps a plain pointer to it, so it has to live until the request has ended or been cancelled.
struct Result {
	bool called = false;
	int calls = 0;
	// Starts at -1 so that a check for 0 cannot pass when the handler never ran.
	int err = -1;
	uint16_t scode = 0;
	std::string body;     // the response's body buffer
	std::string streamed; // what the data handler got
	std::vector<size_t> pieces;
	std::string location;
	// Set it before the request starts. Zero lets the body continue; another value ends the
	// request, and that value then arrives in err.
	int data_err = 0; // data handler result

	static void on_resp(int err, const struct http_msg *msg, void *arg)
	{
		auto *r = static_cast<Result *>(arg);
		r->called = true;
		++r->calls;
		r->err = err;
		// A request that fails without a response has no message. scode then stays 0, which the
		// failure tests check.
		if (msg) {
			r->scode = msg->scode;
			r->body = text_of(msg->mb);
			if (const struct http_hdr *h = http_msg_hdr(msg, HTTP_HDR_LOCATION))
				r->location.assign(h->val.p, h->val.l);
		}
	}
	static int on_data(const uint8_t *p, size_t n, const struct http_msg *, void *arg)
	{
		auto *r = static_cast<Result *>(arg);
		r->streamed.append(reinterpret_cast<const char *>(p), n);
		r->pieces.push_back(n);
		return r->data_err;
	}
};

class HttpClient : public Loop {
protected:
	// http_client_alloc needs a DNS client, so one is made for a free port where no name server
	// runs. That is enough for tests whose URIs carry literal addresses.
	void SetUp() override
	{
		Loop::SetUp();
		make_client(loopback(free_port()));
	}
	void TearDown() override
	{
		// The client goes before the DNS client it was built on, and all of them before the loop.
		// Releasing the client calls the response handlers of requests still pending, so none may
		// be left whose Result is already gone.
		cli_ = static_cast<struct http_cli *>(mem_deref(cli_));
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		srv_ = static_cast<struct http_sock *>(mem_deref(srv_));
		Loop::TearDown();
	}

	// Replaces both clients, so a test can switch to a name server whose port it learns late. The
	// first call, from SetUp, finds null pointers. A failed ASSERT here leaves only this function;
	// a test body calling it would go on.
	void make_client(const struct sa &ns)
	{
		cli_ = static_cast<struct http_cli *>(mem_deref(cli_));
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
		ASSERT_EQ(0, http_client_alloc(&cli_, dnsc_));
	}

	// Returns the error of starting the request; how it ended arrives later in r. No handle is
	// kept, so such a request cannot be cancelled by itself. With stream set, the body goes to
	// on_data and r->body stays empty.
	int get(Result *r, const std::string &uri, bool stream = false, const char *met = "GET")
	{
		return http_request(nullptr, cli_, met, uri.c_str(), Result::on_resp,
			stream ? Result::on_data : nullptr, nullptr, r, nullptr);
	}

	// Runs the loop until the response handler has been called or ms milliseconds have passed.
	// Nothing resets called, so each request needs a Result of its own.
	bool wait(Result &r, uint64_t ms = 10000)
	{
		return run_until([&] { return r.called; }, ms);
	}

	// Our own server for the cases a python peer cannot easily produce.
	void serve(http_req_h *h, void *arg)
	{
		// Port 0 lets the kernel choose, and the port it chose is read back for base_. srv_ is not
		// released first, so call this at most once in a test.
		struct sa laddr = loopback(0);
		ASSERT_EQ(0, http_listen(&srv_, &laddr, h, arg));
		ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(srv_), &laddr));
		base_ = "http://127.0.0.1:" + std::to_string(sa_port(&laddr));
	}

	struct dnsc *dnsc_ = nullptr;
	struct http_cli *cli_ = nullptr;
	struct http_sock *srv_ = nullptr;
	std::string base_;
};

// The python peer of tests/interop/http/server.py.
class PyPeer {
public:
	PyPeer()
	    : peer_("the HTTP test server", [](uint16_t port) {
		      // The port is chosen by SpawnedPeer and handed to the script as its only argument.
		      // No separator is added after source_root().
		      return std::vector<std::string>{
			      "python3", source_root() + "tests/interop/http/server.py", std::to_string(port)};
	      })
	{
	}
	bool ready() const { return peer_.ready(); }
	const std::string &error() const { return peer_.error(); }
	// The path has to begin with a slash, as nothing is put between it and the port.
	std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }

private:
	testport::SpawnedPeer peer_;
};

} // namespace

TEST_F(HttpClient, BodyFramingsAgainstPythonPeer)
{
	if (!testport::installed("python3"))
		GTEST_SKIP() << "peer missing: python3 is not installed";
	PyPeer py;
	ASSERT_TRUE(py.ready()) << py.error();

	struct {
		const char *path;
		bool stream;
		std::string body;
	} cases[] = {
		{"/length", false, "framed by length"},
		{"/chunked", false, "first,second," + std::string(5000, 'x')},
		{"/chunked", true, "first,second," + std::string(5000, 'x')},
		{"/close", false, "delimited by close"},
		{"/close", true, "delimited by close"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.stream ? " streamed" : ""));
		Result r;
		ASSERT_EQ(0, get(&r, py.url(c.path), c.stream));
		ASSERT_TRUE(wait(r));
		EXPECT_EQ(0, r.err);
		EXPECT_EQ(200, r.scode);
		// The body arrives in one place only: in streamed when there is a data handler, otherwise
		// in the message's buffer.
		EXPECT_EQ(c.body, c.stream ? r.streamed : r.body);
		if (c.stream) {
			EXPECT_EQ("", r.body);
		}
	}

	// Each chunk reaches the data handler by itself.
	Result chunks;
	ASSERT_EQ(0, get(&chunks, py.url("/chunked"), true));
	ASSERT_TRUE(wait(chunks));
	// "first," has 6 bytes and "second," has 7. The 5000 bytes that follow may come in more than
	// one piece, so only a lower bound is checked.
	ASSERT_GE(chunks.pieces.size(), 3u);
	EXPECT_EQ(6u, chunks.pieces[0]);
	EXPECT_EQ(7u, chunks.pieces[1]);

	// A redirect comes back as it is; following it is the caller's choice.
	Result redir;
	ASSERT_EQ(0, get(&redir, py.url("/redirect")));
	ASSERT_TRUE(wait(redir));
	EXPECT_EQ(302, redir.scode);
	// An ASSERT, because the value is used to build the next URL. It is a path without scheme and
	// host, which py.url() puts in front.
	ASSERT_EQ("/length", redir.location);
	Result followed;
	ASSERT_EQ(0, get(&followed, py.url(redir.location.c_str())));
	ASSERT_TRUE(wait(followed));
	EXPECT_EQ("framed by length", followed.body);

	// A request body given in the format.
	Result post;
	// The format supplies the rest of the header section, the blank line and the body. The caller
	// states the length itself, and it has to match: "hello" is 5 bytes. The variadic argument
	// must be a size_t to fit %zu.
	ASSERT_EQ(0, http_request(nullptr, cli_, "POST", py.url("/echo").c_str(), Result::on_resp, nullptr, nullptr,
			     &post, "Content-Length: %zu\r\n\r\n%s", size_t{5}, "hello"));
	ASSERT_TRUE(wait(post));
	EXPECT_EQ("hello", post.body);
}

TEST_F(HttpClient, FileFromPythonHttpServer)
{
	if (!testport::installed("python3"))
		GTEST_SKIP() << "peer missing: python3 is not installed";
	// Declared before the server, so it is destroyed after it and the files exist as long as the
	// server does.
	testcerts::TempDir dir;
	const std::string content(20000, 'f');
	dir.write("file.txt", content);
	testport::SpawnedPeer py("python3's http.server", [&](uint16_t p) {
		return std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
			dir.path(), std::to_string(p)};
	});
	ASSERT_TRUE(py.ready()) << py.error();
	const uint16_t port = py.port();

	const std::string url = "http://127.0.0.1:" + std::to_string(port);
	Result r;
	ASSERT_EQ(0, get(&r, url + "/file.txt"));
	ASSERT_TRUE(wait(r));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ(200, r.scode);
	EXPECT_EQ(content, r.body);

	Result missing;
	ASSERT_EQ(0, get(&missing, url + "/none.txt"));
	ASSERT_TRUE(wait(missing));
	// An error status is still a complete response, so it shows in scode.
	EXPECT_EQ(404, missing.scode);
}

namespace {

// Answers every request, counting the distinct connections it came on.
struct Counting {
	// Source ports of the client. Requests on one connection share a port, so the size of the set
	// is the number of connections used.
	std::set<uint16_t> peers;
	int requests = 0;
	bool close_after = false; // close right after answering, without saying so
	bool say_close = false;   // "Connection: close"

	static void on(struct http_conn *conn, const struct http_msg *msg, void *arg)
	{
		auto *c = static_cast<Counting *>(arg);
		++c->requests;
		c->peers.insert(sa_port(http_conn_peer(conn)));
		// Without say_close the reply is the request's path, which lets a test tell which request
		// a response belongs to. The length is cast because %u takes an unsigned.
		if (c->say_close)
			EXPECT_EQ(0, http_reply(conn, 200, "OK", "Connection: close\r\nContent-Length: 2\r\n\r\nok"));
		else
			EXPECT_EQ(0, http_reply(conn, 200, "OK", "Content-Length: %u\r\n\r\n%r",
					     static_cast<unsigned>(msg->path.l), &msg->path));
		// Closing comes after the reply, so the client gets a full response first and then loses
		// the connection.
		if (c->close_after || c->say_close)
			http_conn_close(conn);
	}
};

} // namespace

TEST_F(HttpClient, KeepAliveReuseAndConnectionClose)
{
	Counting c;
	serve(Counting::on, &c);
	for (const char *p : {"/one", "/two", "/three"}) {
		Result r;
		ASSERT_EQ(0, get(&r, base_ + p));
		ASSERT_TRUE(wait(r));
		EXPECT_EQ(p, r.body);
	}
	EXPECT_EQ(3, c.requests);
	// Three requests from a single source port: the second and third went over the connection of
	// the first.
	EXPECT_EQ(1u, c.peers.size());

	// "Connection: close" keeps the connection out of the pool.
	c.say_close = true;
	c.peers.clear();
	// The first of these may still use the connection pooled above. Its reply takes that
	// connection out of the pool, so the second has to open another, which makes two ports.
	for (int i = 0; i < 2; ++i) {
		Result r;
		ASSERT_EQ(0, get(&r, base_ + "/x"));
		ASSERT_TRUE(wait(r));
		EXPECT_EQ(0, r.err);
	}
	EXPECT_EQ(2u, c.peers.size());
}

namespace {

// Starts a second request from within the response handler of the first. second_start keeps the
// result of that call, with -1 meaning that the handler never ran.
struct Chain {
	struct http_cli *cli;
	std::string uri;
	Result first, second;
	int second_start = -1;

	static void on_first(int err, const struct http_msg *msg, void *arg)
	{
		auto *ch = static_cast<Chain *>(arg);
		Result::on_resp(err, msg, &ch->first);
		// Straight away, before the loop has seen the server's close.
		ch->second_start = http_request(nullptr, ch->cli, "GET", ch->uri.c_str(), Result::on_resp, nullptr,
			nullptr, &ch->second, nullptr);
	}
};

} // namespace

// The server closes the connection of /first right after answering, but the client still holds it
// as reusable when /again starts. The failure on it must not reach the caller: the request is sent
// again on a fresh connection and succeeds.
TEST_F(HttpClient, StaleConnectionIsRetriedOnANewOne)
{
	Counting c;
	c.close_after = true;
	serve(Counting::on, &c);
	Chain ch{cli_, base_ + "/again", {}, {}};
	ASSERT_EQ(0, http_request(nullptr, cli_, "GET", (base_ + "/first").c_str(), Chain::on_first, nullptr, nullptr,
			     &ch, nullptr));
	ASSERT_TRUE(wait(ch.second));
	EXPECT_EQ(0, ch.second_start);
	EXPECT_EQ(0, ch.first.err);
	EXPECT_EQ(0, ch.second.err);
	EXPECT_EQ("/again", ch.second.body);
	// One port is that of /first, the other that of the connection the retry opened.
	EXPECT_EQ(2u, c.peers.size());
}

namespace {

struct Sized {
	// Read anew at each request, so a test can change it between two requests to the same server.
	size_t size;
	static void on(struct http_conn *conn, const struct http_msg *, void *arg)
	{
		// The body is passed to %b as a pointer and a length, which takes two arguments.
		const std::string body(static_cast<Sized *>(arg)->size, 'b');
		EXPECT_EQ(0, http_reply(conn, 200, "OK", "Content-Length: %zu\r\n\r\n%b", body.size(), body.data(),
				     body.size()));
	}
};

} // namespace

TEST_F(HttpClient, BodyLimitWithoutDataHandler)
{
	// 524288 is 512 * 1024, the largest body still collected in memory. One byte more ends the
	// request with RV_EOVERFLOW.
	Sized s{524288};
	serve(Sized::on, &s);
	Result exact;
	ASSERT_EQ(0, get(&exact, base_ + "/"));
	ASSERT_TRUE(wait(exact));
	EXPECT_EQ(0, exact.err);
	EXPECT_EQ(524288u, exact.body.size());

	s.size = 524289;
	Result over;
	ASSERT_EQ(0, get(&over, base_ + "/"));
	ASSERT_TRUE(wait(over));
	EXPECT_EQ(RV_EOVERFLOW, over.err);

	// Streamed, the size does not matter; a data handler's error ends it.
	Result streamed;
	ASSERT_EQ(0, get(&streamed, base_ + "/", true));
	ASSERT_TRUE(wait(streamed));
	EXPECT_EQ(0, streamed.err);
	EXPECT_EQ(524289u, streamed.streamed.size());

	Result refused;
	refused.data_err = RV_ECANCELED;
	ASSERT_EQ(0, get(&refused, base_ + "/", true));
	ASSERT_TRUE(wait(refused));
	EXPECT_EQ(RV_ECANCELED, refused.err);
	// The data handler's error leads to a single call of the response handler, not to one for the
	// error and another for the end.
	EXPECT_EQ(1, refused.calls);
}

namespace {

// Streams a request body in pieces through the body handler.
struct Upload {
	// Pieces the client has yet to send, while got is what the server received. One object serves
	// both ends of the transfer.
	int left = 0;
	std::string got;
	static bool body(struct mbuf *mb, void *arg)
	{
		auto *u = static_cast<Upload *>(arg);
		// Returning false tells the client that the body is complete. After a true result it asks
		// again, so the count has to go down on every call.
		if (!u->left)
			return false;
		--u->left;
		EXPECT_EQ(0, mbuf_write_str(mb, "0123456789"));
		return true;
	}
	static void on(struct http_conn *conn, const struct http_msg *msg, void *arg)
	{
		// The server calls this once the whole body has been read, so all the pieces are in the
		// one buffer.
		static_cast<Upload *>(arg)->got = text_of(msg->mb);
		EXPECT_EQ(0, http_reply(conn, 200, "OK", nullptr));
	}
};

} // namespace

TEST_F(HttpClient, RequestBodyFromTheBodyHandler)
{
	// Response and body handlers share one argument.
	struct Both {
		Upload u;
		Result r;
		static bool body(struct mbuf *mb, void *arg) { return Upload::body(mb, &static_cast<Both *>(arg)->u); }
		static void on_resp(int err, const struct http_msg *msg, void *arg)
		{
			Result::on_resp(err, msg, &static_cast<Both *>(arg)->r);
		}
	} both;
	// Five pieces of 10 bytes make the 50 that the Content-Length below announces. Change the two
	// together.
	both.u.left = 5;
	serve(Upload::on, &both.u);
	ASSERT_EQ(0, http_request(nullptr, cli_, "PUT", (base_ + "/up").c_str(), Both::on_resp, nullptr, Both::body,
			     &both, "Content-Length: 50\r\n\r\n"));
	ASSERT_TRUE(wait(both.r));
	EXPECT_EQ(0, both.r.err);
	EXPECT_EQ(std::string(5, ' ').size() * 10, both.u.got.size());
	std::string want;
	for (int i = 0; i < 5; ++i)
		want += "0123456789";
	EXPECT_EQ(want, both.u.got);
}

TEST_F(HttpClient, ConnectionHandlerTakesTheConnection)
{
	struct Srv {
		struct tcp_conn *tc = nullptr;
		std::string raw;
		~Srv() { mem_deref(tc); }
		static void on(struct http_conn *conn, const struct http_msg *, void *arg)
		{
			auto *s = static_cast<Srv *>(arg);
			// The extra reference keeps the TCP connection alive after http_conn_close below; the
			// destructor gives it back.
			s->tc = static_cast<struct tcp_conn *>(mem_ref(http_conn_tcp(conn)));
			// The handlers are switched before the reply goes out, so whatever the client sends
			// after reading the 101 arrives in on_raw and not in the HTTP parser.
			tcp_set_handlers(s->tc, nullptr, on_raw, nullptr, s);
			EXPECT_EQ(0, http_reply(conn, 101, "Switching Protocols",
					     "Upgrade: test\r\nConnection: Upgrade\r\n\r\n"));
			http_conn_close(conn);
		}
		static void on_raw(struct mbuf *mb, void *arg) { static_cast<Srv *>(arg)->raw += text_of(mb); }
	} srv;
	serve(Srv::on, &srv);

	struct Taken {
		struct tcp_conn *tc = nullptr;
		struct tls_conn *sc = nullptr;
		bool called = false;
		~Taken() { mem_deref(tc); }
		static void on(struct tcp_conn *tc, struct tls_conn *sc, void *arg)
		{
			auto *t = static_cast<Taken *>(arg);
			t->called = true;
			// Referenced because the test uses the connection after this handler has returned. The
			// TLS pointer is only compared with null and needs no reference.
			t->tc = static_cast<struct tcp_conn *>(mem_ref(tc));
			t->sc = sc;
		}
	} taken;

	struct Both {
		Taken *taken;
		Result r;
		static void on_resp(int err, const struct http_msg *msg, void *arg)
		{
			auto *b = static_cast<Both *>(arg);
			EXPECT_TRUE(b->taken->called); // handed over before the response handler
			Result::on_resp(err, msg, &b->r);
		}
		// Gets the same argument as the response handler, hence the step through Both to reach
		// Taken.
		static void on_conn(struct tcp_conn *tc, struct tls_conn *sc, void *arg)
		{
			Taken::on(tc, sc, static_cast<Both *>(arg)->taken);
		}
	} both{&taken, {}};

	struct http_req *req = nullptr;
	ASSERT_EQ(0, http_request(&req, cli_, "GET", (base_ + "/up").c_str(), Both::on_resp, nullptr, nullptr, &both,
			     nullptr));
	// Set before the loop runs again, so the response cannot come in ahead of it.
	http_req_set_conn_handler(req, Both::on_conn);
	ASSERT_TRUE(wait(both.r));
	// The client clears the caller's handle when the request ends. The variable given to
	// http_request therefore has to stay valid until then.
	EXPECT_EQ(nullptr, req);
	EXPECT_EQ(0, both.r.err);
	EXPECT_EQ(101, both.r.scode);
	ASSERT_NE(nullptr, taken.tc);
	EXPECT_EQ(nullptr, taken.sc);

	// The connection is ours now; the server sees what we send on it.
	struct mbuf *mb = mbuf_alloc(16);
	EXPECT_EQ(0, mbuf_write_str(mb, "raw frame"));
	// Writing moved the position to the end, and sending starts from the position.
	mb->pos = 0;
	EXPECT_EQ(0, tcp_send(taken.tc, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return srv.raw == "raw frame"; }));
}

TEST_F(HttpClient, CancelAndClientRelease)
{
	struct Silent {
		// Gives no answer, which keeps the requests below pending.
		static void on(struct http_conn *, const struct http_msg *, void *) {}
	};
	serve(Silent::on, nullptr);

	// Releasing the handle cancels: no handler call.
	Result cancelled;
	struct http_req *req = nullptr;
	ASSERT_EQ(0, http_request(&req, cli_, "GET", (base_ + "/").c_str(), Result::on_resp, nullptr, nullptr,
			     &cancelled, nullptr));
	ASSERT_NE(nullptr, req);
	// Time for the request to reach the server, so that it is cancelled while waiting for a
	// response. The second run after the release would show a late handler call.
	run_for(100);
	req = static_cast<struct http_req *>(mem_deref(req));
	run_for(100);
	EXPECT_FALSE(cancelled.called);

	// Releasing the client ends what is pending with ECONNABORTED.
	Result pending;
	ASSERT_EQ(0, http_request(&req, cli_, "GET", (base_ + "/").c_str(), Result::on_resp, nullptr, nullptr, &pending,
			     nullptr));
	run_for(100);
	// The handler runs inside this release, as the checks follow without another turn of the loop.
	// Storing the result in cli_ keeps TearDown from releasing the client again.
	cli_ = static_cast<struct http_cli *>(mem_deref(cli_));
	EXPECT_TRUE(pending.called);
	EXPECT_EQ(RV_ECONNABORTED, pending.err);
	EXPECT_EQ(nullptr, req);
}

TEST_F(HttpClient, ArgumentsAndUris)
{
	Result r;
	struct {
		const char *uri;
		int err;
	} cases[] = {
		{"http://127.0.0.1", RV_EINVAL},
		{"http://127.0.0.1:8080", RV_EINVAL},
		{"ftp://127.0.0.1/x", RV_ENOTSUP},
		{"127.0.0.1/x", RV_EINVAL},
		{" http://127.0.0.1/x", RV_EINVAL},
		{"", RV_EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		// These are errors of starting the request, so nothing is waited for and one Result can
		// serve all cases. A URI without a path is refused even when it has a port; an unknown
		// scheme gives RV_ENOTSUP.
		EXPECT_EQ(c.err, get(&r, c.uri));
	}
	EXPECT_EQ(RV_EINVAL,
		http_request(nullptr, nullptr, "GET", "http://a/", nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL,
		http_request(nullptr, cli_, nullptr, "http://a/", nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, http_request(nullptr, cli_, "GET", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
	struct http_cli *c = nullptr;
	EXPECT_EQ(RV_EINVAL, http_client_alloc(&c, nullptr));
	EXPECT_EQ(RV_EINVAL, http_client_alloc(nullptr, dnsc_));
	EXPECT_EQ(RV_EINVAL, http_client_set_tls(cli_, nullptr));

	// A refused connection ends the request with the connect error.
	Result refused;
	// Nothing listens on a port just drawn as free, so the connection is refused.
	ASSERT_EQ(0, get(&refused, "http://127.0.0.1:" + std::to_string(free_port()) + "/"));
	ASSERT_TRUE(wait(refused));
	EXPECT_EQ(RV_ECONNREFUSED, refused.err);
	EXPECT_FALSE(refused.scode);

	// IPv6 literal in brackets.
	Counting cnt;
	struct sa l6;
	// On a machine without ::1 listening fails and this part is passed over.
	if (sa_set_str(&l6, "::1", 0) == 0 && http_listen(&srv_, &l6, Counting::on, &cnt) == 0) {
		ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(srv_), &l6));
		Result v6;
		ASSERT_EQ(0, get(&v6, "http://[::1]:" + std::to_string(sa_port(&l6)) + "/six"));
		ASSERT_TRUE(wait(v6));
		EXPECT_EQ("/six", v6.body);
	}
}

TEST_F(HttpClient, NamesThroughDnsmasq)
{
	if (!testport::Dnsmasq::installed())
		GTEST_SKIP() << "peer missing: dnsmasq is not installed";
	Counting c;
	serve(Counting::on, &c);
	struct sa laddr;
	// The URLs below need a host name in place of the address in base_, so the port is fetched by
	// itself.
	ASSERT_EQ(0, tcp_sock_local_get(http_sock_tcp(srv_), &laddr));
	const uint16_t port = sa_port(&laddr);

	// web.test has two addresses; only 127.0.0.1 listens, so one of them
	// fails and the request moves on.
	testport::Dnsmasq dm(testport::Dnsmasq::lines({"no-resolv", "no-hosts", "bind-interfaces",
		"host-record=web.test,127.0.0.1", "host-record=web.test,127.0.0.2"}));
	ASSERT_TRUE(dm.ready()) << dm.error();
	const uint16_t dport = dm.port();
	// The client from SetUp asks a port without a name server, so it is replaced now that
	// dnsmasq's port is known.
	make_client(loopback(dport));

	Result r;
	ASSERT_EQ(0, get(&r, "http://web.test:" + std::to_string(port) + "/named"));
	ASSERT_TRUE(wait(r, 20000));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ("/named", r.body);

	// With no-resolv and no-hosts dnsmasq knows just the records given above, so this name has no
	// address and no connection is tried.
	Result none;
	ASSERT_EQ(0, get(&none, "http://nothing.test:" + std::to_string(port) + "/"));
	ASSERT_TRUE(wait(none, 20000));
	EXPECT_NE(0, none.err);
	EXPECT_FALSE(none.scode);
}

TEST_F(HttpClient, HttpsAgainstOpensslServer)
{
	if (!testport::installed("openssl"))
		GTEST_SKIP() << "peer missing: openssl is not installed";
	testcerts::TempDir dir;
	const auto kc = testcerts::make({"127.0.0.1", "IP:127.0.0.1"});
	// The first file holds the certificate alone, to be used as CA. The second also holds the key:
	// s_server gets no -key option and then looks for it in the -cert file.
	const std::string cert = dir.write("cert.pem", testcerts::pem(kc, false));
	const std::string pem = dir.write("server.pem", testcerts::pem(kc, true));
	const std::string content = "served over TLS\n";
	dir.write("page.txt", content);

	testport::SpawnedPeer srv(
		"openssl s_server",
		[&](uint16_t p) {
			// -WWW serves files relative to the working directory, which is why dir.path() is
			// passed along with the command.
			return std::vector<std::string>{"openssl", "s_server", "-accept",
				"127.0.0.1:" + std::to_string(p), "-cert", pem, "-WWW", "-quiet"};
		},
		testport::SpawnedPeer::any_port, dir.path());
	ASSERT_TRUE(srv.ready()) << srv.error();
	const uint16_t port = srv.port();
	const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.txt";

	// The client's own context trusts nothing for an address: refused.
	Result untrusted;
	ASSERT_EQ(0, get(&untrusted, url));
	ASSERT_TRUE(wait(untrusted));
	EXPECT_NE(0, untrusted.err);
	EXPECT_FALSE(untrusted.scode);

	// With the certificate as CA the chain verifies; s_server ends the body
	// with its close.
	struct tls *tls = nullptr;
	ASSERT_EQ(0, tls_alloc(&tls, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(tls, cert.c_str(), nullptr));
	ASSERT_EQ(0, http_client_set_tls(cli_, tls));
	// The client keeps a reference of its own: the request below still uses this context after
	// ours is dropped.
	mem_deref(tls);
	Result trusted;
	ASSERT_EQ(0, get(&trusted, url));
	ASSERT_TRUE(wait(trusted));
	EXPECT_EQ(0, trusted.err);
	EXPECT_EQ(200, trusted.scode);
	EXPECT_EQ(content, trusted.body);

	// A certificate for another address does not pass for this one.
	const auto other = testcerts::make({"other", "IP:127.0.0.2"});
	const std::string other_pem = dir.write("other.pem", testcerts::pem(other, true));
	const std::string other_cert = dir.write("other_ca.pem", testcerts::pem(other, false));
	testport::SpawnedPeer srv2(
		"openssl s_server",
		[&](uint16_t p) {
			return std::vector<std::string>{"openssl", "s_server", "-accept",
				"127.0.0.1:" + std::to_string(p), "-cert", other_pem, "-WWW", "-quiet"};
		},
		testport::SpawnedPeer::any_port, dir.path());
	ASSERT_TRUE(srv2.ready()) << srv2.error();
	const uint16_t port2 = srv2.port();
	ASSERT_EQ(0, tls_alloc(&tls, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(tls, other_cert.c_str(), nullptr));
	// Takes the place of the context set before, for connections opened from here on.
	ASSERT_EQ(0, http_client_set_tls(cli_, tls));
	mem_deref(tls);
	Result mismatch;
	ASSERT_EQ(0, get(&mismatch, "https://127.0.0.1:" + std::to_string(port2) + "/page.txt"));
	ASSERT_TRUE(wait(mismatch));
	EXPECT_NE(0, mismatch.err);
}
