// linphone's client started on a port another process holds: it does not
// exit when its bind fails, so the peer sees that its daemon lacks the port
// and starts it again on fresh ones.
#include "../../base/tests/peer_port.h"
#include "linphone_peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// A UDP socket on 127.0.0.1 that waits for linphone's INVITE.
class InviteCatcher {
public:
	InviteCatcher()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in in = {};
		in.sin_family = AF_INET;
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof in;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&in), sizeof in) == 0 &&
			getsockname(fd_, reinterpret_cast<struct sockaddr *>(&in), &len) == 0)
			port_ = ntohs(in.sin_port);
	}
	~InviteCatcher()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	InviteCatcher(const InviteCatcher &) = delete;
	InviteCatcher &operator=(const InviteCatcher &) = delete;

	uint16_t port() const { return port_; }

	// The first INVITE within `ms`; empty when none came.
	std::string invite(int ms = 15000) const
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < until) {
			struct timeval tv = {0, 200000};
			(void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
			char buf[8192];
			const ssize_t n = recv(fd_, buf, sizeof buf, 0);
			if (n > 0 && std::string(buf, 7) == "INVITE ")
				return std::string(buf, static_cast<size_t>(n));
		}
		return "";
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

// The audio port an SDP offer names; 0 when none.
uint16_t audio_port(const std::string &message)
{
	const auto at = message.find("m=audio ");
	return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(message.substr(at + 8)));
}

// The first port handed out goes to the SIP port, or to the RTP port. With
// retries the peer answers SIP on another port and offers (and binds) its
// audio on another; with one try it fails and names the port it lost.
TEST(LinphonePort, APeerWhosePortIsTakenStartsOnOthersAndAnswers)
{
	if (!linphone::installed())
		GTEST_SKIP() << "peer missing: linphonec";
	const struct {
		const char *name;
		bool rtp_taken; // else the SIP port
		int tries;
	} cases[] = {
		{"SIP port taken", false, 5},
		{"RTP port taken", true, 5},
		{"SIP port taken, one try", false, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		testport::HeldPort held;
		ASSERT_TRUE(held.held());
		// The RTP case names its SIP port, so the chooser's first port goes
		// to RTP.
		const uint16_t sip = c.rtp_taken ? testport::free_port() : 0;
		testport::ScopedChooser chooser(held.first_then_free());
		linphone::Peer::Options options;
		options.tries = c.tries;
		linphone::Peer peer(sip, 0, "", linphone::Peer::lockWait, "", options);
		if (c.tries == 1) {
			EXPECT_FALSE(peer.started());
			const std::string port = std::to_string(held.port());
			EXPECT_NE(peer.error().find("could not bind its ports"), std::string::npos) << peer.error();
			EXPECT_NE(peer.error().find("(tried SIP " + port + " RTP "), std::string::npos) << peer.error();
			continue;
		}
		ASSERT_TRUE(peer.started()) << peer.error();
		EXPECT_NE(peer.port(), held.port());
		EXPECT_NE(peer.rtpPort(), held.port());
		EXPECT_NE(peer.rtpPort() + 1, held.port());
		EXPECT_TRUE(testport::bound_by(peer.daemonPid(), peer.port()));
		EXPECT_EQ(testport::sip_answer(peer.port()).rfind("SIP/2.0 ", 0), 0u)
			<< "no answer on SIP port " << peer.port();
		// A call out: the offer names its RTP port, which its daemon holds.
		InviteCatcher far;
		ASSERT_NE(far.port(), 0);
		std::string said;
		EXPECT_EQ(peer.generic("call sip:far@127.0.0.1:" + std::to_string(far.port()), &said), 0) << said;
		const std::string invite = far.invite();
		ASSERT_FALSE(invite.empty()) << "no INVITE from linphone";
		EXPECT_EQ(audio_port(invite), peer.rtpPort()) << invite;
		EXPECT_TRUE(testport::bound_by(peer.daemonPid(), peer.rtpPort()));
		(void)peer.generic("terminate");
	}
}

} // namespace
