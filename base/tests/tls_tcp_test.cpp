// TLS over TCP on loopback: our client against `openssl s_server`, our
// server against `openssl s_client`, and both of ours against each other.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "tls_testcerts.h"

using testcerts::CertOpts;
using testcerts::KeyCert;

namespace {

// Copies the text into a new buffer, sends it and drops the buffer reference whether or not the
// send worked. The extra byte in the allocation keeps the requested size above zero for an empty
// text.
int send_text(struct tcp_conn *tc, const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
	// Writing left the position behind the last byte; back at 0, the whole text lies between
	// position and end, which is the part that gets sent.
	mb->pos = 0;
	const int err = tcp_send(tc, mb);
	mem_deref(mb);
	return err;
}

bool openssl_installed()
{
	// The shell's own lookup exits with 0 exactly when it finds the program, so nothing is started
	// and its output can be thrown away.
	return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// A macro, because GTEST_SKIP returns from the function it stands in: from a helper function it
// would leave just the helper, and the test body would carry on.
#define REQUIRE_OPENSSL()                                                                                              \
	do {                                                                                                           \
		if (!openssl_installed())                                                                              \
			GTEST_SKIP() << "peer missing: openssl is not installed";                                      \
	} while (0)

// `openssl s_server` on a loopback port of its choice, echoing lines
// reversed; stopped with the object.
class SServer {
public:
	// Starts the child and blocks until it reports its listening port. With port 0 the system
	// picks a free one, so the number is known only from the server's output. If the child ends
	// first, the read hits end of file and port_ stays 0, which the tests check right after
	// construction.
	SServer(const std::string &certfile, int naccept, const std::vector<std::string> &extra = {})
	{
		int fds[2];
		if (pipe(fds) != 0)
			std::abort();
		std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certfile,
			"-naccept", std::to_string(naccept), "-rev"};
		args.insert(args.end(), extra.begin(), extra.end());
		pid_ = fork();
		if (pid_ == 0) {
			// Both output streams go into the pipe, so the line with the port is found whichever
			// stream it is printed on.
			dup2(fds[1], 1);
			dup2(fds[1], 2);
			::close(fds[0]);
			std::vector<char *> argv;
			// The argument pointers borrow the strings in args, which stay untouched until execvp
			// replaces the process.
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execvp("openssl", argv.data());
			// Reached only when exec fails. _exit skips the exit handlers and the stdio flush,
			// which belong to the test process this child was copied from.
			_exit(127);
		}
		::close(fds[1]);
		// The stream now owns the read end, so fclose in the destructor closes the descriptor too.
		// The write end had to be closed in the parent first; otherwise a child that died would
		// never produce an end of file here.
		out_ = fdopen(fds[0], "r");
		char line[256];
		while (std::fgets(line, sizeof(line), out_)) {
			const char *p = std::strstr(line, "ACCEPT 127.0.0.1:");
			if (p) {
				port_ = static_cast<uint16_t>(std::atoi(p + 17));
				break;
			}
		}
	}
	~SServer()
	{
		// A failed fork leaves -1 here, and kill with -1 would signal every process this user may
		// signal. The wait reaps the child, so no zombie stays behind, and the pipe is closed only
		// after the child has gone.
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		if (out_)
			std::fclose(out_);
	}
	uint16_t port() const { return port_; }

private:
	pid_t pid_ = -1;
	FILE *out_ = nullptr;
	uint16_t port_ = 0;
};

// Runs a shell command on a thread; its output when done.
class Command {
public:
	explicit Command(std::string cmd)
	{
		// The command is captured by value, as the parameter is gone once the constructor returns.
		// The thread starts in the constructor body, when out_ and done_ are already built
		// although they are declared after th_.
		th_ = std::thread([this, cmd] {
			FILE *p = popen(cmd.c_str(), "r");
			if (p) {
				char buf[512];
				size_t n;
				while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
					out_.append(buf, n);
				pclose(p);
			}
			// Set last, and also when popen failed, so a waiting test does not hang. The atomic
			// store makes the finished text visible to a thread that has seen done() return true;
			// output() must not be read before that.
			done_ = true;
		});
	}
	// Blocks until the command has ended, since the thread writes to members of this object up to
	// its last step.
	~Command() { th_.join(); }
	bool done() const { return done_; }
	const std::string &output() const { return out_; }

private:
	std::thread th_;
	std::string out_;
	std::atomic<bool> done_{false};
};

// One connection end: TCP plus TLS, with what its owner saw.
struct End {
	struct tcp_conn *tcp = nullptr;
	struct tls_conn *tls = nullptr;
	// A counter and not a flag, so that a second call of the established handler would show up as
	// 2.
	int estab = 0;
	std::string got;
	size_t largest = 0; // largest single delivery
	// -1 until the close handler runs, then its error code: 0 for an orderly close. Tests wait for
	// closed >= 0.
	int closed = -1;
	// Text that stops the loop once it appears in got; empty turns this off.
	std::string cancel_on;
	// Turned off for server ends, whose closing must not stop a loop that is waiting for the
	// client.
	bool cancel_on_close = true;
	std::string reply_on_estab;

	~End() { release(); }
	// TLS goes before the TCP connection it runs on. mem_deref returns null, so both pointers are
	// cleared and a second call, such as the one from the destructor, does nothing.
	void release()
	{
		tls = static_cast<struct tls_conn *>(mem_deref(tls));
		tcp = static_cast<struct tcp_conn *>(mem_deref(tcp));
	}

	static void on_estab(void *arg)
	{
		auto *e = static_cast<End *>(arg);
		++e->estab;
		if (!e->reply_on_estab.empty()) {
			EXPECT_EQ(0, send_text(e->tcp, e->reply_on_estab));
		}
	}
	static void on_recv(struct mbuf *mb, void *arg)
	{
		auto *e = static_cast<End *>(arg);
		EXPECT_EQ(1, e->estab) << "data before the established handler";
		e->got.append(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		e->largest = std::max(e->largest, mbuf_get_left(mb));
		// Searches everything received so far and not just this delivery, so a text split over two
		// deliveries is still found.
		if (!e->cancel_on.empty() && e->got.find(e->cancel_on) != std::string::npos)
			base_cancel();
	}
	static void on_close(int err, void *arg)
	{
		auto *e = static_cast<End *>(arg);
		// Recorded before the loop is cancelled, so that the test can read the error as soon as
		// run() returns.
		e->closed = err;
		if (e->cancel_on_close) {
			base_cancel();
		}
	}
};

// Certificates are made once for the suite, while each test starts and closes the library by
// itself. Tests set up their connections and then call run(), which drives the event loop; the
// handlers in End record what happened and stop it.
class TlsTcp : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		// The two numbers are the validity bounds in seconds from now: from one hour ago to 86400
		// * 30 = 2592000 seconds, or 30 days, ahead.
		const KeyCert ca = testcerts::make({"Test CA", "", -3600, 86400 * 30, true});
		const KeyCert other = testcerts::make({"Other CA", "", -3600, 86400 * 30, true});
		ca_file_ = dir_->write("ca.pem", testcerts::pem(ca, false));
		good_ = dir_->write("good.pem",
			testcerts::pem(testcerts::make({"server.test", "DNS:server.test,IP:127.0.0.1"}, &ca), true));
		// Valid from ten days ago until one day ago, so the end date is the only thing wrong with
		// it: name and issuer are the same as for the good one.
		expired_cert_ = dir_->write("expired.pem",
			testcerts::pem(
				testcerts::make({"server.test", "DNS:server.test", -86400 * 10, -86400}, &ca), true));
		unknown_ = dir_->write("unknown.pem",
			testcerts::pem(testcerts::make({"server.test", "DNS:server.test"}, &other), true));
		// Written without its private key, for the certificate change that has to fail.
		certonly_ = dir_->write("certonly.pem", testcerts::pem(testcerts::make({"x.test", ""}, &ca), false));
		selfsigned_ = dir_->write(
			"selfsigned.pem", testcerts::pem(testcerts::make({"server.test", "DNS:server.test"}), true));
		// No system store of the machine's own in these tests.
		setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
	}
	static void TearDownTestSuite()
	{
		unsetenv("SSL_CERT_FILE");
		delete dir_;
	}

	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, openssl_init());
	}
	void TearDown() override
	{
		// The timers are members of the fixture, so they must be out of the timer list before the
		// library closes and the fixture is destroyed.
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		base_close();
	}

	// Runs the loop until base_cancel(), until done() (checked every 20 ms)
	// or limit_ms; true unless the limit was hit.
	bool run(uint64_t limit_ms = 8000, std::function<bool()> done = nullptr)
	{
		// Cleared on each call, as a test may run the loop several times and an earlier timeout
		// must not count again.
		expired_ = false;
		done_ = std::move(done);
		tmr_start(&guard_, limit_ms, on_guard, this);
		if (done_)
			tmr_start(&poll_, 20, on_poll, this);
		EXPECT_EQ(0, base_main(nullptr));
		// At most one of the timers ended the loop, and when a handler cancelled it neither did.
		// One left armed would stop the next run too early.
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		return !expired_;
	}
	static void on_guard(void *arg)
	{
		static_cast<TlsTcp *>(arg)->expired_ = true;
		base_cancel();
	}
	// The timer fires once, so it is started again for as long as the condition is false. The
	// first check comes 20 ms after the start, even if the condition held from the beginning.
	static void on_poll(void *arg)
	{
		auto *t = static_cast<TlsTcp *>(arg);
		if (t->done_())
			base_cancel();
		else
			tmr_start(&t->poll_, 20, on_poll, t);
	}

	// Our client connection to port with the context; host and ip (optional)
	// are the names to verify.
	static void connect(End &e, struct tls *tls, uint16_t port, const char *host, const char *ip = nullptr)
	{
		const struct sa peer = loopback(port);
		ASSERT_EQ(0, tcp_connect(&e.tcp, &peer, End::on_estab, End::on_recv, End::on_close, &e));
		// TLS is put on the connection before the loop runs, so the first bytes exchanged are
		// already the handshake. From then on the End handlers see decrypted data, and established
		// means that the handshake is done.
		ASSERT_EQ(0, tls_start_tcp(&e.tls, tls, e.tcp, 0));
		if (host) {
			ASSERT_EQ(0, tls_set_verify_server(e.tls, host));
		}
		if (ip) {
			ASSERT_EQ(0, tls_set_verify_ip(e.tls, ip));
		}
	}

	struct tmr guard_ = {};
	struct tmr poll_ = {};
	bool expired_ = false;
	std::function<bool()> done_;

	static testcerts::TempDir *dir_;
	static std::string ca_file_, good_, expired_cert_, unknown_, certonly_, selfsigned_;
};

testcerts::TempDir *TlsTcp::dir_;
std::string TlsTcp::ca_file_, TlsTcp::good_, TlsTcp::expired_cert_, TlsTcp::unknown_, TlsTcp::certonly_,
	TlsTcp::selfsigned_;

// Holds one reference to a context. Tests declare it before the connections that use it, so it is
// released after them.
struct TlsRef {
	struct tls *t = nullptr;
	~TlsRef() { mem_deref(t); }
};

} // namespace

// On success "hello" goes out when the connection is established, the server returns it reversed
// as "olleh", and that match stops the loop. On a refused certificate the close handler stops it
// instead. Either way run() returns true; false means that neither happened in time.
TEST_F(TlsTcp, ClientAgainstOpensslServer)
{
	REQUIRE_OPENSSL();
	struct {
		const char *what;
		const std::string &cert;
		const char *host;
		const char *ip;
		int err; // 0: talks
	} cases[] = {
		{"host name", good_, "server.test", nullptr, 0},
		{"host name in capitals", good_, "SERVER.TEST", nullptr, 0},
		{"IP address", good_, "127.0.0.1", "127.0.0.1", 0},
		{"wrong name", good_, "other.test", nullptr, RV_EACCES},
		{"wrong address", good_, "127.0.0.2", "127.0.0.2", RV_EACCES},
		{"expired", expired_cert_, "server.test", nullptr, RV_EACCES},
		{"unknown CA", unknown_, "server.test", nullptr, RV_EACCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new server for each case, told to take one connection, so no case sees state left by
		// the one before.
		SServer server(c.cert, 1);
		ASSERT_NE(0, server.port());

		TlsRef client;
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));

		End e;
		e.cancel_on = "olleh";
		e.reply_on_estab = "hello\n";
		DbgCapture dbg;
		connect(e, client.t, server.port(), c.host, c.ip);
		ASSERT_TRUE(run());
		if (c.err) {
			EXPECT_EQ(c.err, e.closed);
			// The handshake must fail before the established handler is called, so "hello" was
			// never sent to a server that was refused.
			EXPECT_EQ(0, e.estab);
			EXPECT_NE(std::string::npos, dbg.text().find("tls: connect: error (r=")) << dbg.text();
		} else {
			EXPECT_EQ(1, e.estab);
			EXPECT_NE(std::string::npos, e.got.find("olleh"));
			// A verified host is a name, so the address case expects false here although its
			// connection succeeded.
			EXPECT_EQ(!c.ip, tls_peer_verified_host(e.tls, c.host));
			EXPECT_EQ(e.tcp, tls_get_tcp_conn(e.tls));
		}
	}
}

// The SHA-256 fingerprint `openssl x509` prints for the certificate in file,
// as 32 bytes; empty when it could not be read.
std::vector<uint8_t> openssl_sha256(const std::string &file)
{
	std::vector<uint8_t> md;
	FILE *p = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + file + "'").c_str(), "r");
	if (!p)
		return md;
	// Zeroed so that the loop below can look one character past the end of the text and find a 0
	// there.
	char line[256] = {};
	const bool got = std::fgets(line, sizeof(line), p) != nullptr;
	pclose(p);
	const char *hex = got ? std::strchr(line, '=') : nullptr;
	// The text after the equals sign is pairs of hex digits with colons between. hex stands on the
	// separator before a pair, so a step of 3 reaches the next one: for "=AB:CD" it reads AB,
	// moves to the colon and reads CD. After the last pair no hex digit follows and the loop ends.
	for (; hex && std::isxdigit(static_cast<unsigned char>(hex[1])); hex += 3)
		md.push_back(static_cast<uint8_t>(std::strtoul(std::string(hex + 1, 2).c_str(), nullptr, 16)));
	// Anything but 32 bytes is a failed read; callers get an empty result and never a partial
	// digest.
	if (md.size() != 32)
		md.clear();
	return md;
}

TEST_F(TlsTcp, RefusedServerCertificateKeepsItsFingerprint)
{
	REQUIRE_OPENSSL();
	const std::vector<uint8_t> good_md = openssl_sha256(good_);
	const std::vector<uint8_t> self_md = openssl_sha256(selfsigned_);
	ASSERT_EQ(32u, good_md.size());
	ASSERT_EQ(32u, self_md.size());
	// A digest that belongs to neither server certificate.
	const std::vector<uint8_t> other_pin(32, 0x5a);
	struct {
		const char *what;
		const std::string &cert;
		const char *host;
		const std::vector<uint8_t> *pin;     // null: no pinning
		const std::vector<uint8_t> *refused; // null: accepted
	} cases[] = {
		{"self-signed, not pinned", selfsigned_, "server.test", nullptr, &self_md},
		{"self-signed, pinned to another certificate", selfsigned_, "server.test", &other_pin, &self_md},
		{"self-signed, pinned, wrong name", selfsigned_, "other.test", &self_md, &self_md},
		{"trusted, wrong name", good_, "other.test", nullptr, &good_md},
		{"trusted", good_, "server.test", nullptr, nullptr},
		{"self-signed, pinned", selfsigned_, "server.test", &self_md, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SServer server(c.cert, 1);
		ASSERT_NE(0, server.port());
		TlsRef client;
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
		End e;
		e.cancel_on = "olleh";
		e.reply_on_estab = "hello\n";
		DbgCapture dbg;
		connect(e, client.t, server.port(), c.host);
		if (c.pin) {
			// The pin can still be set after connect(), as the handshake makes no progress until
			// run() starts the loop.
			ASSERT_EQ(0, tls_set_pinned_sha256(tls_conn_data(e.tls), c.pin->data(), 1));
		}
		ASSERT_TRUE(run());
		// The End object keeps its TLS connection after the close handler ran, so the fingerprint
		// of the refused certificate can be read here.
		const struct tls_conn_d *d = tls_conn_data(e.tls);
		if (c.refused) {
			EXPECT_EQ(RV_EACCES, e.closed);
			ASSERT_TRUE(d->refused);
			EXPECT_EQ(*c.refused, std::vector<uint8_t>(d->refused_sha256, d->refused_sha256 + 32));
		} else {
			EXPECT_EQ(1, e.estab);
			EXPECT_FALSE(d->refused);
		}
	}
}

TEST_F(TlsTcp, VerificationOnByDefaultWithSystemStore)
{
	REQUIRE_OPENSSL();
	// No CA file: the system store (here: the test CA through SSL_CERT_FILE)
	// verifies the host name; an unknown CA is still refused.
	for (const std::string *cert : {&good_, &unknown_}) {
		SServer server(*cert, 1);
		TlsRef client;
		ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
		End e;
		e.cancel_on = "olleh";
		e.reply_on_estab = "hello\n";
		DbgCapture dbg;
		connect(e, client.t, server.port(), "server.test");
		ASSERT_TRUE(run());
		// Compares the pointers, not the texts: the loop runs over the addresses of the two path
		// strings.
		if (cert == &good_) {
			EXPECT_EQ(1, e.estab);
			EXPECT_TRUE(tls_peer_verified_host(e.tls, "server.test"));
		} else {
			EXPECT_EQ(RV_EACCES, e.closed);
		}
	}
}

TEST_F(TlsTcp, ClientSessionReuse)
{
	REQUIRE_OPENSSL();
	// One server for both rounds, hence two connections: a session can be resumed only with a
	// server that still knows it or can decrypt its ticket.
	SServer server(good_, 2);
	TlsRef client;
	ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));
	// Set on the context, which outlives the connections and so carries the session from the first
	// round to the second.
	tls_set_session_reuse(client.t, true);

	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		End e;
		e.cancel_on = "olleh";
		e.reply_on_estab = "hello\n";
		connect(e, client.t, server.port(), "server.test");
		EXPECT_TRUE(tls_get_session_reuse(e.tls));
		ASSERT_TRUE(run());
		ASSERT_EQ(1, e.estab);
		// Round 0 has no session to offer and makes a full handshake; round 1 must resume. The
		// first round reads until the echo arrives, which also takes in tickets a TLS 1.3 server
		// sends after the handshake.
		EXPECT_EQ(round == 1, SSL_session_reused(tls_conn_data(e.tls)->ssl) == 1);
		EXPECT_TRUE(tls_peer_verified_host(e.tls, "server.test"));
	}
}

TEST_F(TlsTcp, ServerAgainstOpensslClient)
{
	REQUIRE_OPENSSL();
	TlsRef server;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	ASSERT_EQ(0, tls_set_resumption(server.t, TLS_RESUMPTION_IDS | TLS_RESUMPTION_TICKETS));

	struct Listener {
		struct tcp_sock *ts = nullptr;
		struct tls *tls = nullptr;
		End end;
		struct tmr closer = {};
		int accepted = 0;
		~Listener()
		{
			// The timer's handler works on end, so it is cancelled before that member is
			// destroyed.
			tmr_cancel(&closer);
			mem_deref(ts);
		}
		static void on_conn(const struct sa *, void *arg)
		{
			auto *l = static_cast<Listener *>(arg);
			++l->accepted;
			// One End serves every accepted connection in turn. The old connection is released and
			// the count cleared, so the check for exactly 1 applies to the newest connection
			// alone.
			l->end.release();
			l->end.estab = 0;
			l->end.reply_on_estab = "hi from us\n";
			l->end.cancel_on_close = false;
			ASSERT_EQ(
				0, tcp_accept(&l->end.tcp, l->ts, End::on_estab, End::on_recv, End::on_close, &l->end));
			ASSERT_EQ(0, tls_start_tcp(&l->end.tls, l->tls, l->end.tcp, 0));
			// Close (with a close notification) a little later.
			tmr_start(
				&l->closer, 300, [](void *a) { static_cast<End *>(a)->release(); }, &l->end);
		}
	} l;
	l.tls = server.t;
	struct sa local = loopback();
	struct sa addr;
	ASSERT_EQ(0, tcp_listen(&l.ts, &local, Listener::on_conn, &l));
	// The listener was bound without a fixed port; the one it really got is read back for the
	// client command.
	ASSERT_EQ(0, tcp_sock_local_get(l.ts, &addr));

	const std::string sess = dir_->path() + "/sess.pem";
	for (const char *version : {"-tls1_3", "-tls1_2"}) {
		for (int round = 0; round < 2; ++round) {
			SCOPED_TRACE(std::string(version) + " round " + std::to_string(round));
			// Standard input is empty, so -ign_eof keeps the client connected until our side
			// closes. Round 0 saves its session to the file and round 1 offers it again,
			// separately for each protocol version.
			const std::string cmd = std::string("openssl s_client -connect 127.0.0.1:") +
						std::to_string(sa_port(&addr)) + " -servername server.test -CAfile " +
						ca_file_ + " -verify_return_error -ign_eof " + version +
						(round ? " -sess_in " : " -sess_out ") + sess + " </dev/null 2>&1";
			Command client(cmd);
			// The command waits on its own thread while this one runs the loop, because the server
			// it talks to is served from here.
			ASSERT_TRUE(run(8000, [&] { return client.done(); }));
			const std::string &out = client.output();
			EXPECT_NE(std::string::npos, out.find("hi from us")) << out;
			EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
			EXPECT_NE(std::string::npos, out.find(round ? "Reused, TLSv1." : "New, TLSv1.")) << out;
			EXPECT_EQ(1, l.end.estab);
		}
	}
	// Two versions with two rounds each make four connections.
	EXPECT_EQ(4, l.accepted);
}

// Both ends ours: established once each, a large burst, the close
// notification after it, and a failed handshake.
TEST_F(TlsTcp, OwnEnds)
{
	TlsRef server, client;
	ASSERT_EQ(0, tls_alloc(&server.t, TLS_METHOD_TLS, good_.c_str(), nullptr));
	ASSERT_EQ(0, tls_alloc(&client.t, TLS_METHOD_TLS, nullptr, nullptr));
	ASSERT_EQ(0, tls_add_cafile_path(client.t, ca_file_.c_str(), nullptr));

	// Static, because the accept handler below must be a lambda without captures to convert to a
	// function pointer. It is cleared for the case that the test runs more than once in a process.
	static std::string burst;
	burst.clear();
	for (int i = 0; burst.size() < 200000; ++i)
		burst += "line " + std::to_string(i) + "\n";

	struct Listener {
		struct tcp_sock *ts = nullptr;
		struct tls *tls = nullptr;
		End end;
		~Listener() { mem_deref(ts); }
		static void on_conn(const struct sa *, void *arg)
		{
			auto *l = static_cast<Listener *>(arg);
			l->end.cancel_on_close = false;
			ASSERT_EQ(0, tcp_accept(
					     &l->end.tcp, l->ts,
					     [](void *a) {
						     auto *e = static_cast<End *>(a);
						     ++e->estab;
						     // The burst, then the close notification.
						     EXPECT_EQ(0, send_text(e->tcp, burst));
						     // Dropping the TLS connection sends the close notification behind the
						     // burst, while the TCP connection stays open to deliver both.
						     e->tls = static_cast<struct tls_conn *>(mem_deref(e->tls));
					     },
					     End::on_recv, End::on_close, &l->end));
			ASSERT_EQ(0, tls_start_tcp(&l->end.tls, l->tls, l->end.tcp, 0));
		}
	} l;
	l.tls = server.t;
	struct sa local = loopback();
	struct sa addr;
	ASSERT_EQ(0, tcp_listen(&l.ts, &local, Listener::on_conn, &l));
	ASSERT_EQ(0, tcp_sock_local_get(l.ts, &addr));

	End e;
	e.cancel_on_close = true;
	connect(e, client.t, sa_port(&addr), "server.test");
	ASSERT_TRUE(run(8000, [&] { return e.got.size() >= burst.size(); }));
	EXPECT_EQ(1, e.estab);
	EXPECT_EQ(1, l.end.estab);
	EXPECT_EQ(burst, e.got);
	EXPECT_GT(e.largest, 8192u); // several records decrypted into one grown buffer

	// The server's TCP connection goes too: the client sees an orderly close.
	l.end.release();
	// The close may already have been recorded in the run before; the polled condition catches
	// that case too.
	ASSERT_TRUE(run(3000, [&] { return e.closed >= 0; }));
	EXPECT_EQ(0, e.closed);
	e.release();

	// No shared cipher: EPROTO on both sides.
	TlsRef rsa_only;
	ASSERT_EQ(0, tls_alloc(&rsa_only.t, TLS_METHOD_TLS, nullptr, nullptr));
	// The cipher list below covers TLS 1.2 and older; TLS 1.3 suites are configured separately and
	// would still let the handshake succeed.
	ASSERT_EQ(1, SSL_CTX_set_max_proto_version(tls_ssl_ctx(rsa_only.t), TLS1_2_VERSION));
	ASSERT_EQ(1, SSL_CTX_set_cipher_list(tls_ssl_ctx(rsa_only.t), "ECDHE-RSA-AES128-GCM-SHA256"));
	// The same End takes the next accepted connection, and this listener does not reset it, so the
	// results of the first connection are cleared by hand.
	l.end.closed = -1;
	l.end.estab = 0;
	End f;
	DbgCapture dbg;
	connect(f, rsa_only.t, sa_port(&addr), "server.test");
	ASSERT_TRUE(run(3000, [&] { return f.closed >= 0 && l.end.closed >= 0; }));
	EXPECT_EQ(RV_EPROTO, f.closed);
	EXPECT_EQ(RV_EPROTO, l.end.closed);
	EXPECT_EQ(0, f.estab);
	EXPECT_EQ(0, l.end.estab);
	EXPECT_NE(std::string::npos, dbg.text().find("tls: accept error: (r=")) << dbg.text();
}

// Checks return codes without running the loop: the TCP connection is just allocated, and no
// handshake takes place.
TEST_F(TlsTcp, ArgumentsAndCertificateChange)
{
	TlsRef t;
	ASSERT_EQ(0, tls_alloc(&t.t, TLS_METHOD_TLS, nullptr, nullptr));
	const struct sa peer = loopback(9);
	struct tcp_conn *tcp = nullptr;
	ASSERT_EQ(0, tcp_conn_alloc(&tcp, &peer, nullptr, nullptr, nullptr, nullptr));
	struct tls_conn *tc = nullptr;

	EXPECT_EQ(RV_EINVAL, tls_start_tcp(nullptr, t.t, tcp, 0));
	EXPECT_EQ(RV_EINVAL, tls_start_tcp(&tc, nullptr, tcp, 0));
	EXPECT_EQ(RV_EINVAL, tls_start_tcp(&tc, t.t, nullptr, 0));
	ASSERT_EQ(0, tls_start_tcp(&tc, t.t, tcp, 0));

	EXPECT_EQ(0, tls_conn_change_cert(tc, good_.c_str()));
	EXPECT_EQ(RV_ENOENT, tls_conn_change_cert(tc, (dir_->path() + "/missing.pem").c_str()));
	EXPECT_EQ(129, tls_conn_change_cert(tc, certonly_.c_str()));
	EXPECT_EQ(RV_EINVAL, tls_conn_change_cert(tc, nullptr));
	EXPECT_FALSE(tls_get_session_reuse(tc));
	EXPECT_EQ(nullptr, tls_get_tcp_conn(nullptr));
	EXPECT_EQ(RV_EINVAL, tls_reuse_session(nullptr));

	// TLS first, then the TCP connection below it, the same order as in End::release().
	mem_deref(tc);
	mem_deref(tcp);
}
