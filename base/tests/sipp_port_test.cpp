// SIPp started on ports picked beforehand: when another process took its
// SIP or media port, it is started again on others and answers there.
#include "peer_port.h"
#include "sipp_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Answers one REGISTER with 200.
const char *const kRegistrar = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";

class SippPort : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (access("/usr/bin/sipp", X_OK) != 0)
			GTEST_SKIP() << "peer missing: sipp (package sip-tester) is not installed";
		char tmpl[] = "/tmp/rovuzo-sipp-port-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		std::ofstream(dir_ + "/registrar.xml") << kRegistrar;
	}
	void TearDown() override
	{
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}

	std::string dir_;
};

// The held port is handed out as SIPp's SIP port (the first pick) or as its
// media port (the second); with five tries SIPp answers on other ports,
// with one it fails and says so.
TEST_F(SippPort, APeerWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	struct Case {
		const char *held_as;
		int held_pick;
		int tries;
		bool up;
	};
	const Case cases[] = {
		{"SIP port", 0, 5, true},
		{"media port", 1, 5, true},
		{"SIP port", 0, 1, false},
		{"media port", 1, 1, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.held_as) + ", tries " + std::to_string(c.tries));
		testport::HeldPort held;
		ASSERT_TRUE(held.held());
		int picks = 0;
		testport::ScopedChooser chooser([&](uint16_t span) {
			return picks++ == c.held_pick ? held.port() : testport::free_port(span);
		});
		sipp::Process peer({"/usr/bin/timeout", "30", "/usr/bin/sipp", "-sf", dir_ + "/registrar.xml", "-i",
					   "127.0.0.1", "-m", "1", "-timeout", "20s", "-nostdin"},
			dir_ + "/sipp.log", true, 0, c.tries);
		if (!c.up) {
			EXPECT_FALSE(peer.up());
			EXPECT_EQ(peer.error().rfind("SIPp could not bind a port: each was taken by another process "
						     "(tried ",
					  0),
				0u)
				<< peer.error();
			EXPECT_FALSE(peer.running());
			continue;
		}
		ASSERT_TRUE(peer.up()) << peer.error() << "\n" << peer.log();
		EXPECT_GT(picks, 2);
		EXPECT_NE(peer.port(), held.port());
		EXPECT_NE(peer.media_port(), held.port());
		EXPECT_EQ(testport::sip_answer(peer.port()), "SIP/2.0 200 OK") << peer.log();
	}
}

} // namespace
