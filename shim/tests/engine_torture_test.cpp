// Requests modelled on the SIP torture tests, sent to the running engine
// as raw UDP datagrams: each gets the answer it asks for, none is dropped.
#include "engine_peers.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>

using namespace engine_test;

namespace {

// A UDP socket on the engine's address that sends requests and reads the
// answers.
class Wire {
public:
	explicit Wire(const std::string &host)
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		inet_pton(AF_INET, host.c_str(), &a.sin_addr);
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
			socklen_t len = sizeof a;
			getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
			port_ = ntohs(a.sin_port);
		}
	}
	~Wire()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Wire(const Wire &) = delete;
	Wire &operator=(const Wire &) = delete;
	uint16_t port() const { return port_; }

	bool send(const std::string &host, uint16_t port, const std::string &msg)
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		inet_pton(AF_INET, host.c_str(), &a.sin_addr);
		return sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
		       static_cast<ssize_t>(msg.size());
	}

	// The first response other than 100 within ms, or "". Requests are
	// skipped.
	std::string answer(int ms = 5000) { return next(ms, true); }

	// The next message other than a 100 within ms (responses only, when
	// asked), or "".
	std::string next(int ms, bool responses)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		for (;;) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now())
						  .count();
			if (left <= 0)
				return "";
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(left)) <= 0)
				return "";
			std::vector<char> buf(65536);
			const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
			if (n <= 0)
				return "";
			std::string m(buf.data(), static_cast<size_t>(n));
			if (m.rfind("SIP/2.0 100 ", 0) != 0 && (!responses || m.rfind("SIP/2.0 ", 0) == 0))
				return m;
		}
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

std::string first_line(const std::string &m)
{
	return m.substr(0, m.find("\r\n"));
}

// The value of a header of m ("" without one).
std::string header(const std::string &m, const std::string &name)
{
	const size_t at = m.find("\r\n" + name + ": ");
	if (at == std::string::npos)
		return "";
	const size_t from = at + 4 + name.size();
	return m.substr(from, m.find("\r\n", from) - from);
}

// A 200 to request m, with its Contact.
std::string ok_to(const std::string &m)
{
	std::string r = "SIP/2.0 200 OK\r\n";
	for (const char *h : {"Via", "From", "Call-ID", "CSeq"})
		r += std::string(h) + ": " + header(m, h) + "\r\n";
	r += "To: " + header(m, "To") + ";tag=reg1\r\n";
	if (!header(m, "Contact").empty())
		r += "Contact: " + header(m, "Contact") + ";expires=60\r\n";
	return r + "Content-Length: 0\r\n\r\n";
}

class Torture : public EnginePeers {
protected:
	// A request from the wire's address with the usual headers; first is
	// the request line, method the CSeq's method.
	std::string request(const std::string &first, const std::string &method, const std::string &extra,
		const std::string &body = "", const std::string &cseq = "", const Wire *from = nullptr,
		const std::string &from_host = "")
	{
		const std::string me = (from_host.empty() ? host : from_host) + ":" +
				       std::to_string((from ? from : wire.get())->port());
		++n;
		std::string m = first + "\r\n";
		m += "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK-t" + std::to_string(n) + "\r\n";
		m += "Max-Forwards: 70\r\n";
		m += "From: <sip:caller@" + me + ">;tag=t" + std::to_string(n) + "\r\n";
		m += "To: <sip:alice@" + target() + ">\r\n";
		m += "Call-ID: torture-" + std::to_string(n) + "@" + host + "\r\n";
		m += "CSeq: " + (cseq.empty() ? "1 " + method : cseq) + "\r\n";
		m += "Contact: <sip:caller@" + me + ">\r\n";
		m += extra;
		if (!body.empty())
			m += "Content-Type: application/sdp\r\n";
		m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
		return m;
	}
	std::string target() const { return host + ":" + std::to_string(sip_port); }
	// An offer, padded with attribute lines to about pad bytes.
	std::string sdp(size_t pad = 0) const
	{
		std::string s = "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host +
				"\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
		while (pad > s.size() + 12)
			s += "a=x-pad:" + std::string(std::min<size_t>(pad - s.size() - 12, 70), 'p') + "\r\n";
		return s;
	}

	std::unique_ptr<Wire> wire;
	int n = 0;
};

} // namespace

TEST_F(Torture, RequestsGetTheAnswerTheyAskFor)
{
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	wire = std::make_unique<Wire>(host);
	ASSERT_NE(0, wire->port());
	const std::string ruri = "sip:alice@" + target();
	const struct {
		const char *name;
		std::string msg;
		const char *status; // start of the answer's first line
		const char *has;    // text the answer holds, "" none
		const char *lacks;  // text it must not hold, "" none
	} cases[] = {
		{"OPTIONS requiring an unknown extension",
			request("OPTIONS " + ruri + " SIP/2.0", "OPTIONS", "Require: nothingSupportedHere\r\n"),
			"SIP/2.0 420 ", "Unsupported: nothingSupportedHere\r\n", ""},
		{"INVITE requiring an unknown extension",
			request("INVITE " + ruri + " SIP/2.0", "INVITE", "Require: nothingSupportedHere\r\n", sdp()),
			"SIP/2.0 420 ", "Unsupported: nothingSupportedHere\r\n", ""},
		{"another SIP version (badvers)", request("OPTIONS " + ruri + " SIP/7.0", "OPTIONS", ""),
			"SIP/2.0 505 ", "", ""},
		{"INVITE whose Accept excludes SDP (sdp01)",
			request("INVITE " + ruri + " SIP/2.0", "INVITE", "Accept: text/nobodyKnowsThis\r\n", sdp()),
			"SIP/2.0 406 ", "Accept: application/sdp\r\n", ""},
		{"Request-URI in angle brackets (ltgtruri)",
			request("INVITE <" + ruri + "> SIP/2.0", "INVITE", "", sdp()), "SIP/2.0 400 ", "", ""},
		{"request line with trailing white space (trws)",
			request("OPTIONS " + ruri + " SIP/2.0  ", "OPTIONS", ""), "SIP/2.0 400 ", "", ""},
		{"white space inside the Request-URI (lwsruri)",
			request("INVITE " + ruri + "; lr SIP/2.0", "INVITE", "", sdp()), "SIP/2.0 400 ", "", ""},
		{"scalars out of range (scalar02)",
			request("REGISTER sip:" + target() + " SIP/2.0", "REGISTER", "Expires: 10000000000000\r\n", "",
				"36893488147419103232 REGISTER"),
			"SIP/2.0 400 ", "", ""},
		{"INVITE without Contact, which makes no dialog",
			[&] {
				std::string m = request("INVITE " + ruri + " SIP/2.0", "INVITE", "", sdp());
				const size_t at = m.find("Contact: ");
				return m.erase(at, m.find("\r\n", at) + 2 - at);
			}(),
			"SIP/2.0 4", "", "Call Error"},
		{"MESSAGE, which is not taken", request("MESSAGE " + ruri + " SIP/2.0", "MESSAGE", ""), "SIP/2.0 501 ",
			"", ""},
		{"OPTIONS lists only what is taken", request("OPTIONS " + ruri + " SIP/2.0", "OPTIONS", ""),
			"SIP/2.0 200 ", "Allow: INVITE,", "MESSAGE"},
		// A UA takes datagrams up to 65535 bytes.
		{"INVITE of 7.5 kB", request("INVITE sip:nobody@" + target() + " SIP/2.0", "INVITE", "", sdp(7200)),
			"SIP/2.0 404 ", "", ""},
		{"INVITE of 8.3 kB", request("INVITE sip:nobody@" + target() + " SIP/2.0", "INVITE", "", sdp(8000)),
			"SIP/2.0 404 ", "", ""},
		{"INVITE of 60 kB", request("INVITE sip:nobody@" + target() + " SIP/2.0", "INVITE", "", sdp(60000)),
			"SIP/2.0 404 ", "", ""},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(wire->send(host, sip_port, c.msg)) << c.name << ": " << strerror(errno);
		const std::string a = wire->answer();
		EXPECT_EQ(0u, a.rfind(c.status, 0)) << c.name << ": answered '" << first_line(a) << "' to\n"
						    << c.msg.substr(0, 600) << "\n"
						    << Recorder::get().all_logs();
		if (*c.has) {
			EXPECT_NE(std::string::npos, a.find(c.has)) << c.name << ":\n" << a;
		}
		if (*c.lacks) {
			EXPECT_EQ(std::string::npos, a.find(c.lacks)) << c.name << ":\n" << a;
		}
	}
	// No call was offered for any of them.
	std::lock_guard<std::mutex> l(Recorder::get().mu);
	EXPECT_TRUE(Recorder::get().incoming.empty());
}

// INVITEs that are never cancelled: from an address that is not the line's
// registrar at most two ring, a third gets 486; those through the
// registrar are still offered.
TEST_F(Torture, CallerWhoVanishesRingsAtMostTwoCalls)
{
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	// The test is the line's registrar.
	wire = std::make_unique<Wire>(host);
	ASSERT_NE(0, wire->port());
	add_account("<sip:alice@" + host + ":" + std::to_string(wire->port()) + ">;regint=60");
	const std::string reg = wire->next(20000, false);
	ASSERT_EQ(0u, reg.rfind("REGISTER ", 0)) << reg << diag();
	{
		// the answer goes back where the REGISTER came from
		const std::string via = header(reg, "Via");
		const size_t sp = via.find(' ');
		const std::string hp = via.substr(sp + 1, via.find(';') - sp - 1);
		const uint16_t port = static_cast<uint16_t>(std::stoi(hp.substr(hp.find(':') + 1)));
		ASSERT_TRUE(wire->send(host, port, ok_to(reg)));
	}
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] { return !r.regs.empty(); }, 10000)) << diag();

	Wire stray("127.0.0.1");
	ASSERT_NE(0, stray.port());
	const std::string ruri = "INVITE sip:alice@" + target() + " SIP/2.0";
	for (const char *want : {"SIP/2.0 180 ", "SIP/2.0 180 ", "SIP/2.0 486 "}) {
		ASSERT_TRUE(stray.send(host, sip_port, request(ruri, "INVITE", "", sdp(), "", &stray, "127.0.0.1")));
		const std::string a = stray.answer();
		EXPECT_EQ(0u, a.rfind(want, 0)) << "from another address: '" << first_line(a) << "'\n" << diag();
	}
	for (int i = 0; i < 2; ++i) {
		ASSERT_TRUE(wire->send(host, sip_port, request(ruri, "INVITE", "", sdp())));
		const std::string a = wire->answer();
		EXPECT_EQ(0u, a.rfind("SIP/2.0 180 ", 0)) << "through the registrar: '" << first_line(a) << "'\n"
							  << diag();
	}
	EXPECT_TRUE(r.wait([&] { return r.incoming.size() >= 4; })) << diag();
	std::lock_guard<std::mutex> l(r.mu);
	EXPECT_EQ(4u, r.incoming.size());
}
