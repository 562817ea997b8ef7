// Account lines: defaults, every parameter with its accepted values and
// errors, setters, digest credentials, and secrets kept out of the log.
#include <uacore/account.h>
#include <uacore/contact.h>
#include <uacore/log.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> *g_lines;

class Account : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_lines = &lines_;
		log_enable_stdout(false);
		log_register_handler(&lg_);
	}
	void TearDown() override
	{
		log_unregister_handler(&lg_);
		log_enable_stdout(true);
		g_lines = nullptr;
	}
	bool logged(const std::string &s) const
	{
		for (const auto &l : lines_)
			if (l.find(s) != std::string::npos)
				return true;
		return false;
	}
	static void h(uint32_t, const char *msg)
	{
		if (g_lines)
			g_lines->push_back(msg);
	}
	std::vector<std::string> lines_;
	struct log lg_ = {LE_INIT, h};
};

TEST_F(Account, DefaultsOfALineWithoutParameters)
{
	struct account *acc = nullptr;
	ASSERT_EQ(0, account_alloc(&acc, "\"Alice A\" <sip:alice@example.org:5070;transport=tcp>"));
	EXPECT_STREQ("sip:alice@example.org:5070", account_aor(acc));
	EXPECT_STREQ("Alice A", account_display_name(acc));
	EXPECT_GE(account_regint(acc), 3600u);
	EXPECT_LE(account_regint(acc), 3855u);
	EXPECT_EQ(20u, account_ptime(acc));
	EXPECT_EQ(DTMFMODE_RTP_EVENT, account_dtmfmode(acc));
	EXPECT_EQ(ANSWERMODE_MANUAL, account_answermode(acc));
	EXPECT_EQ(REL100_DISABLED, account_rel100_mode(acc));
	EXPECT_EQ(SIPANSBEEP_ON, account_sipansbeep(acc));
	EXPECT_TRUE(account_check_origin(acc));
	EXPECT_TRUE(account_inreq_allowed(acc));
	EXPECT_TRUE(account_mwi(acc));
	EXPECT_TRUE(account_call_transfer(acc));
	EXPECT_TRUE(account_video_enabled(acc));
	EXPECT_FALSE(account_catchall(acc));
	EXPECT_EQ(nullptr, account_outbound(acc, 0));
	EXPECT_EQ(nullptr, account_audio_codecs(acc));
	EXPECT_EQ(nullptr, account_stun_uri(acc));
	EXPECT_EQ(nullptr, account_outbound(acc, 2));
	mem_deref(acc);

	EXPECT_EQ(REL100_ENABLED, account_rel100_mode(nullptr));
	EXPECT_EQ(RV_EINVAL, account_alloc(&acc, nullptr));
	EXPECT_EQ(RV_EINVAL, account_alloc(nullptr, "<sip:a@b>"));
}

TEST_F(Account, ParametersAreRead)
{
	struct Case {
		const char *params;
		std::function<bool(const struct account *)> check;
		const char *warning = nullptr;
	};
	const Case cases[] = {
		{";regint=0", [](auto a) { return account_regint(a) == 0; }},
		{";regint=600;prio=2;fbregint=120;pubint=30",
			[](auto a) {
				return account_regint(a) == 600 && account_prio(a) == 2 && account_fbregint(a) == 120 &&
				       account_pubint(a) == 30;
			}},
		{";rwait=100", [](auto a) { return account_rwait(a) == 95; }},
		{";rwait=3", [](auto a) { return account_rwait(a) == 5; }},
		{";rwait=0", [](auto a) { return account_rwait(a) == 0; }},
		{";rwait=50", [](auto a) { return account_rwait(a) == 50; }},
		{";tcpsrcport=70000", [](auto a) { return account_tcpsrcport(a) == 0; }, "account: invalid tcpsrcport"},
		{";tcpsrcport=5080", [](auto a) { return account_tcpsrcport(a) == 5080; }},
		{";regq=0.5", [](auto a) { return std::string(account_regq(a)) == "0.5"; }},
		{";outbound=\"sip:p0.example.org\";outbound1=\"sip:p1.example.org\"",
			[](auto a) { return std::string(account_outbound(a, 0)) == "sip:p1.example.org"; }},
		{";outbound=\"sip:p0.example.org\";outbound2=\"sip:p2.example.org\"",
			[](auto a) {
				return std::string(account_outbound(a, 0)) == "sip:p0.example.org" &&
				       std::string(account_outbound(a, 1)) == "sip:p2.example.org";
			}},
		{";check_origin=no", [](auto a) { return !account_check_origin(a); }},
		{";check_origin=maybe", [](auto a) { return account_check_origin(a); }},
		{";sipnat=OUTBOUND", [](auto a) { return account_sipnat(a) != nullptr; }},
		{";sipnat=stun", [](auto a) { return account_sipnat(a) == nullptr; },
			"account: unknown sipnat value: 'stun'"},
		{";auth_user=al", [](auto a) { return std::string(account_auth_user(a)) == "al"; }},
		{";mwi=no;call_transfer=off;sip_autoredirect=yes",
			[](auto a) {
				return !account_mwi(a) && !account_call_transfer(a) && account_sip_autoredirect(a);
			}},
		{";100rel=yes", [](auto a) { return account_rel100_mode(a) == REL100_ENABLED; }},
		{";100rel=required", [](auto a) { return account_rel100_mode(a) == REL100_REQUIRED; }},
		{";100rel=often", [](auto a) { return account_rel100_mode(a) == REL100_DISABLED; },
			"account: 100rel mode unknown (often)"},
		{";answermode=early-audio", [](auto a) { return account_answermode(a) == ANSWERMODE_EARLY_AUDIO; }},
		{";answermode=late", [](auto a) { return account_answermode(a) == ANSWERMODE_MANUAL; },
			"account: answermode unknown (late)"},
		{";sip_autoanswer=yes;sip_autoanswer_beep=local",
			[](auto a) { return account_sip_autoanswer(a) && account_sipansbeep(a) == SIPANSBEEP_LOCAL; }},
		{";sip_autoanswer=perhaps;sip_autoanswer_beep=off",
			[](auto a) { return !account_sip_autoanswer(a) && account_sipansbeep(a) == SIPANSBEEP_ON; }},
		{";dtmfmode=info", [](auto a) { return account_dtmfmode(a) == DTMFMODE_SIP_INFO; }},
		{";dtmfmode=auto", [](auto a) { return account_dtmfmode(a) == DTMFMODE_AUTO; }},
		{";dtmfmode=smoke", [](auto a) { return account_dtmfmode(a) == DTMFMODE_RTP_EVENT; }},
		{";uas_pass=secret", [](auto a) { return account_uas_pass(a) == nullptr; }},
		{";uas_user=srv;uas_pass=secret",
			[](auto a) {
				return std::string(account_uas_user(a)) == "srv" &&
				       std::string(account_uas_pass(a)) == "secret";
			}},
		{";inreq_allowed=no", [](auto a) { return !account_inreq_allowed(a); }},
		{";inreq_allowed=later", [](auto a) { return account_inreq_allowed(a); },
			"account: inreq_allowed mode unknown (later)"},
		{";audio_codecs=opus/48000/2,pcmu,g722",
			[](auto a) { return std::string(account_audio_codecs(a)) == "opus/48000/2,pcmu,g722"; }},
		{";video_codecs", [](auto a) { return !account_video_enabled(a); }},
		{";mediaenc=srtp;medianat=ice",
			[](auto a) {
				return std::string(account_mediaenc(a)) == "srtp" &&
				       std::string(account_medianat(a)) == "ice";
			}},
		{";ptime=40;rtcp_mux=yes;natpinhole=1;catchall=true",
			[](auto a) {
				return account_ptime(a) == 40 && account_rtcp_mux(a) && account_natpinhole(a) &&
				       account_catchall(a);
			}},
		{";autelev_pt=96", [](auto a) { return account_autelev_pt(a) == 96; }},
		{";audio_source=alsa,default;audio_player=\"pulse,Built-in Audio\"",
			[](auto a) {
				return std::string(account_ausrc_mod(a)) == "alsa" &&
				       std::string(account_auplay_dev(a)) == "Built-in Audio";
			}},
		{";stunserver=\"turn:turn.example.org:3478?transport=tcp\";stunuser=u;stunpass=p",
			[](auto a) {
				return account_stun_uri(a) && account_stun_uri(a)->proto == 6 &&
				       std::string(account_stun_user(a)) == "u";
			}},
		{";extra=\"free text\"", [](auto a) { return std::string(account_extra(a)) == "free text"; }},
		{";cert=/etc/hostname", [](auto a) { return std::string(account_cert(a)) == "/etc/hostname"; }},
	};
	for (const auto &c : cases) {
		lines_.clear();
		const std::string line = std::string("<sip:alice@example.org>") + c.params;
		struct account *acc = nullptr;
		ASSERT_EQ(0, account_alloc(&acc, line.c_str())) << line;
		EXPECT_TRUE(c.check(acc)) << line;
		if (c.warning) {
			EXPECT_TRUE(logged(c.warning)) << line;
		}
		mem_deref(acc);
	}
}

TEST_F(Account, BadLinesFailAndLeakNoSecret)
{
	struct Case {
		const char *line;
		int err;
	};
	const Case cases[] = {
		{"<sip:alice@example.org>;mwi=perhaps;auth_pass=hunter2", RV_EINVAL},
		{"<sip:alice@example.org>;call_transfer=x;auth_pass=hunter2", RV_EINVAL},
		{"<sip:alice@example.org>;catchall=2;auth_pass=hunter2", RV_EINVAL},
		{"<sip:alice@example.org>;audio_source=alsa;auth_pass=hunter2", RV_EINVAL},
		{"<sip:alice@example.org>;video_display=x11;auth_pass=hunter2", RV_EINVAL},
		{"<sip:alice@example.org>;stunserver=\"ftp:x.example\";auth_pass=hunter2", RV_ENOTSUP},
		{"<sip:alice@example.org>;auth_pass=hunter2;cert=/nonexistent/rovuzo.pem", RV_ENOENT},
		{"no address here;auth_pass=hunter2", 0},
	};
	for (const auto &c : cases) {
		lines_.clear();
		struct account *acc = nullptr;
		const int err = account_alloc(&acc, c.line);
		if (c.err)
			EXPECT_EQ(c.err, err) << c.line;
		else
			EXPECT_NE(0, err) << c.line;
		EXPECT_EQ(nullptr, acc) << c.line;
		for (const auto &l : lines_)
			EXPECT_EQ(std::string::npos, l.find("hunter2")) << c.line << ": " << l;
	}
}

TEST_F(Account, SettersAndCredentials)
{
	struct account *acc = nullptr;
	ASSERT_EQ(0, account_alloc(&acc, "<sip:bob@example.org>;auth_pass=pw1"));

	char *user = nullptr, *pass = nullptr;
	ASSERT_EQ(0, account_auth(acc, &user, &pass));
	EXPECT_STREQ("bob", user);
	EXPECT_STREQ("pw1", pass);
	mem_deref(user);
	mem_deref(pass);

	EXPECT_EQ(0, account_set_auth_user(acc, "b0b"));
	EXPECT_EQ(0, account_set_auth_pass(acc, nullptr));
	ASSERT_EQ(0, account_auth(acc, &user, &pass));
	EXPECT_STREQ("b0b", user);
	EXPECT_EQ(nullptr, pass);
	mem_deref(user);

	EXPECT_EQ(0, account_set_outbound(acc, "sip:proxy.example.org", 1));
	EXPECT_STREQ("sip:proxy.example.org", account_outbound(acc, 1));
	EXPECT_EQ(RV_EINVAL, account_set_outbound(acc, "sip:x", 2));
	EXPECT_EQ(0, account_set_sipnat(acc, "Outbound"));
	EXPECT_EQ(RV_EINVAL, account_set_sipnat(acc, "turn"));
	EXPECT_NE(nullptr, account_sipnat(acc));
	EXPECT_EQ(0, account_set_regint(acc, 0));
	EXPECT_EQ(0u, account_regint(acc));
	EXPECT_EQ(RV_EINVAL, account_set_dtmfmode(acc, static_cast<enum dtmfmode>(3)));
	EXPECT_EQ(0, account_set_dtmfmode(acc, DTMFMODE_AUTO));
	EXPECT_EQ(0, account_set_stun_uri(acc, "stun:stun.example.org"));
	EXPECT_NE(nullptr, account_stun_uri(acc));
	EXPECT_EQ(RV_ENOTSUP, account_set_stun_uri(acc, "http:stun.example.org"));
	EXPECT_EQ(nullptr, account_stun_uri(acc));
	EXPECT_EQ(0, account_set_display_name(acc, "Bob"));
	EXPECT_STREQ("Bob", account_display_name(acc));
	EXPECT_EQ(RV_EINVAL, account_set_auth_user(nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, account_auth(nullptr, &user, &pass));
	mem_deref(acc);
}

} // namespace
