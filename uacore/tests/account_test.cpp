// Account lines: defaults, every parameter with its accepted values and
// errors, setters, digest credentials, and secrets kept out of the log.
#include <uacore/account.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// The log handler is a static function without a context argument, so it finds the running test's
// lines through this pointer. It is set from SetUp to TearDown and null otherwise.
std::vector<std::string> *g_lines;

// Fixture that captures log output in lines_, so tests can check which warnings an account call
// gave and what it kept out of them.
class Account : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The target is set before the handler is registered, so that the first message already
		// has somewhere to go.
		g_lines = &lines_;
		log_enable_stdout(false);
		log_register_handler(&lg_);
	}
	void TearDown() override
	{
		// The handler goes first: lg_ is a member of the fixture and must be off the log's list
		// before the fixture is destroyed.
		log_unregister_handler(&lg_);
		log_enable_stdout(true);
		g_lines = nullptr;
	}
	// Matches part of a line, so expected texts need not cover the whole message. Lines pile up
	// until a test clears lines_, which is why the table loops clear it for each case.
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
	// The port belongs to the address of record, while the transport parameter inside the angle
	// brackets is dropped from it.
	EXPECT_STREQ("sip:alice@example.org:5070", account_aor(acc));
	EXPECT_STREQ("Alice A", account_display_name(acc));
	// The default interval is checked as a range, 3600 to 3855 seconds, so no exact value may be
	// expected here.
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
	// Pointers are compared: without a codec parameter the account hands out the global list
	// itself, not a copy, so later registrations show up in it.
	EXPECT_EQ(uacore_aucodecl(), account_aucodecl(acc));
	EXPECT_EQ(uacore_vidcodecl(), account_vidcodecl(acc));
	EXPECT_EQ(nullptr, account_stun_uri(acc));
	EXPECT_EQ(nullptr, account_outbound(acc, 2));
	mem_deref(acc);

	// The getter's answer for a null account differs from the default of a real one, which is
	// REL100_DISABLED above.
	EXPECT_EQ(REL100_ENABLED, account_rel100_mode(nullptr));
	EXPECT_EQ(RV_EINVAL, account_alloc(&acc, nullptr));
	EXPECT_EQ(RV_EINVAL, account_alloc(nullptr, "<sip:a@b>"));
}

TEST_F(Account, ParametersAreRead)
{
	// Each case appends params to the same address. A null warning means that the log is not
	// checked, not that it must be silent.
	struct Case {
		const char *params;
		std::function<bool(const struct account *)> check;
		const char *warning = nullptr;
	};
	// Numbers may be adjusted: rwait is held within 5 to 95, so 100 gives 95 and 3 gives 5, but 0
	// stays 0. A tcpsrcport of 70000 does not fit a port and leaves 0. Unknown words for modes
	// such as 100rel or answermode leave the default and still let the line load.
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
				// Index 0 is filled by outbound or outbound1, and with both on the line the case
				// above expects outbound1 to win. Index 1 belongs to outbound2.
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
				// The user name is required for the pair to count: the case above gives a password
				// alone and expects null.
				return std::string(account_uas_user(a)) == "srv" &&
				       std::string(account_uas_pass(a)) == "secret";
			}},
		{";inreq_allowed=no", [](auto a) { return !account_inreq_allowed(a); }},
		{";inreq_allowed=later", [](auto a) { return account_inreq_allowed(a); },
			"account: inreq_allowed mode unknown (later)"},
		{";video_codecs", [](auto a) { return !account_video_enabled(a) && !account_vidcodecl(a); }},
		{";mediaenc=srtp;medianat=ice",
			[](auto a) {
				// This fixture registers no modules, so the names are kept as text while both
				// module pointers stay null.
				return std::string(account_mediaenc(a)) == "srtp" &&
				       std::string(account_medianat(a)) == "ice" && !account_menc(a) &&
				       !account_mnat(a);
			},
			"account: medianat not found: 'ice'"},
		{";ptime=40;rtcp_mux=yes;natpinhole=1;catchall=true",
			[](auto a) {
				// Switches accept several spellings of true; yes, 1 and true each appear once
				// here.
				return account_ptime(a) == 40 && account_rtcp_mux(a) && account_natpinhole(a) &&
				       account_catchall(a);
			}},
		{";autelev_pt=96", [](auto a) { return account_autelev_pt(a) == 96; }},
		{";audio_source=alsa,default;audio_player=\"pulse,Built-in Audio\"",
			[](auto a) {
				// The text before the comma is the module and the rest is the device. Quotes let
				// the device name contain a blank.
				return std::string(account_ausrc_mod(a)) == "alsa" &&
				       std::string(account_auplay_dev(a)) == "Built-in Audio";
			}},
		{";stunserver=\"turn:turn.example.org:3478?transport=tcp\";stunuser=u;stunpass=p",
			[](auto a) {
				// 6 is the IP protocol number of TCP, taken from transport=tcp in the URI.
				return account_stun_uri(a) && account_stun_uri(a)->proto == 6 &&
				       std::string(account_stun_user(a)) == "u";
			}},
		{";extra=\"free text\"", [](auto a) { return std::string(account_extra(a)) == "free text"; }},
		{";cert=/etc/hostname", [](auto a) { return std::string(account_cert(a)) == "/etc/hostname"; }},
	};
	for (const auto &c : cases) {
		// Without this, a warning left by an earlier case could satisfy a later one.
		lines_.clear();
		const std::string line = std::string("<sip:alice@example.org>") + c.params;
		struct account *acc = nullptr;
		// Has to be an ASSERT, because the checks below need a valid account.
		ASSERT_EQ(0, account_alloc(&acc, line.c_str())) << line;
		EXPECT_TRUE(c.check(acc)) << line;
		if (c.warning) {
			EXPECT_TRUE(logged(c.warning)) << line;
		}
		mem_deref(acc);
	}
}

// Each line is broken in one place and also carries a password, so the error paths are tested for
// both the code they return and what they log.
TEST_F(Account, BadLinesFailAndLeakNoSecret)
{
	struct Case {
		const char *line;
		int err;
	};
	// These parameters are strict, unlike the modes that fall back to a default: an unknown switch
	// word, a module without a device, an unsupported STUN scheme or a missing certificate file
	// fails the whole line.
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
		// An err of 0 in the table stands for any failure: the line without an address must be
		// refused, whatever the code.
		if (c.err)
			EXPECT_EQ(c.err, err) << c.line;
		else
			EXPECT_NE(0, err) << c.line;
		// On failure the out pointer stays null, so the caller has nothing to release.
		EXPECT_EQ(nullptr, acc) << c.line;
		// Searches all captured lines and not just the expected warning, since any message might
		// quote the line it came from.
		for (const auto &l : lines_)
			EXPECT_EQ(std::string::npos, l.find("hunter2")) << c.line << ": " << l;
	}
}

TEST_F(Account, SettersAndCredentials)
{
	struct account *acc = nullptr;
	ASSERT_EQ(0, account_alloc(&acc, "<sip:bob@example.org>;auth_pass=pw1"));

	char *user = nullptr, *pass = nullptr;
	// Both strings belong to the caller, who releases them with mem_deref. No auth_user was given,
	// so the user part of the address is used.
	ASSERT_EQ(0, account_auth(acc, &user, &pass));
	EXPECT_STREQ("bob", user);
	EXPECT_STREQ("pw1", pass);
	mem_deref(user);
	mem_deref(pass);

	EXPECT_EQ(0, account_set_auth_user(acc, "b0b"));
	// Null clears the password. The next account_auth still succeeds and returns a null pass, so
	// just user needs releasing after it.
	EXPECT_EQ(0, account_set_auth_pass(acc, nullptr));
	ASSERT_EQ(0, account_auth(acc, &user, &pass));
	EXPECT_STREQ("b0b", user);
	EXPECT_EQ(nullptr, pass);
	mem_deref(user);

	EXPECT_EQ(0, account_set_outbound(acc, "sip:proxy.example.org", 1));
	EXPECT_STREQ("sip:proxy.example.org", account_outbound(acc, 1));
	// There are two outbound slots, 0 and 1; index 2 is refused by the setter and read as null by
	// the getter.
	EXPECT_EQ(RV_EINVAL, account_set_outbound(acc, "sip:x", 2));
	EXPECT_EQ(0, account_set_sipnat(acc, "Outbound"));
	// A refused value leaves the earlier one in place, which the next line proves. Matching
	// ignores case, as "Outbound" above shows.
	EXPECT_EQ(RV_EINVAL, account_set_sipnat(acc, "turn"));
	EXPECT_NE(nullptr, account_sipnat(acc));
	EXPECT_EQ(0, account_set_regint(acc, 0));
	EXPECT_EQ(0u, account_regint(acc));
	// The cast makes a value that the setter must refuse by range, since the compiler cannot.
	EXPECT_EQ(RV_EINVAL, account_set_dtmfmode(acc, static_cast<enum dtmfmode>(3)));
	EXPECT_EQ(0, account_set_dtmfmode(acc, DTMFMODE_AUTO));
	EXPECT_EQ(0, account_set_stun_uri(acc, "stun:stun.example.org"));
	EXPECT_NE(nullptr, account_stun_uri(acc));
	// Unlike sipnat, a failed STUN URI does not keep the old one: the getter returns null
	// afterwards.
	EXPECT_EQ(RV_ENOTSUP, account_set_stun_uri(acc, "http:stun.example.org"));
	EXPECT_EQ(nullptr, account_stun_uri(acc));
	EXPECT_EQ(0, account_set_display_name(acc, "Bob"));
	EXPECT_STREQ("Bob", account_display_name(acc));
	EXPECT_EQ(RV_EINVAL, account_set_auth_user(nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, account_auth(nullptr, &user, &pass));
	mem_deref(acc);
}

TEST_F(Account, TlsFingerprintPins)
{
	// The same 32 bytes in two spellings, A0 to AF twice over: pairs has colons and 95 characters,
	// bare has 64 digits.
	std::string pairs, bare;
	for (int i = 0; i < 32; ++i) {
		// Room for a colon, two digits and the terminating zero.
		char b[4];
		std::snprintf(b, sizeof(b), i ? ":%02X" : "%02X", 0xa0 + i % 16);
		pairs += b;
		// Skips the colon that each pair after the first begins with.
		bare += b + (i ? 1 : 0);
	}
	std::string lower = pairs;
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	std::string bad_sep = pairs;
	// Index 2 is the first colon, right after the two digits of byte 0.
	bad_sep[2] = '-';
	std::string bad_digit = bare;
	// Index 63 is the last of the 64 digits, so the length stays right and just the digit is
	// wrong.
	bad_digit[63] = 'g';
	// Case, missing colons and surrounding white space are accepted. A wrong length, another
	// separator, a non-hex digit or an algorithm prefix is refused.
	const struct {
		std::string text;
		bool ok;
	} cases[] = {
		{pairs, true},
		{lower, true},
		{bare, true},
		{" \t" + pairs + "\r\n", true},
		{pairs.substr(0, pairs.size() - 3), false}, // 31 bytes
		{pairs + ":00", false},                     // 33 bytes
		{bad_sep, false},
		{bad_digit, false},
		{"sha-256 " + pairs, false},
		{"not a fingerprint", false},
	};
	struct account *acc = nullptr;
	ASSERT_EQ(0, account_alloc(&acc, "<sip:bob@example.org;transport=tls>"));
	EXPECT_EQ(nullptr, account_tls_fingerprint(acc));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		lines_.clear();
		// Removes the pin of the case before. A refused text keeps the old pin, so without this a
		// bad case would still find one.
		ASSERT_EQ(0, account_set_tls_fingerprint(acc, nullptr));
		EXPECT_EQ(c.ok ? 0 : RV_EINVAL, account_set_tls_fingerprint(acc, c.text.c_str()));
		const uint8_t *md = account_tls_fingerprint(acc);
		if (c.ok) {
			ASSERT_NE(nullptr, md);
			// Repeats the formula that built the text: byte 17 must be 0xa0 + 1 = 0xa1.
			for (int i = 0; i < 32; ++i)
				EXPECT_EQ(0xa0 + i % 16, md[i]) << i;
		} else {
			EXPECT_EQ(nullptr, md);
			EXPECT_TRUE(
				logged("account: sip:bob@example.org: TLS certificate fingerprint is not a SHA-256"));
		}
	}
	// A bad text keeps the pin in force; an empty one removes it.
	ASSERT_EQ(0, account_set_tls_fingerprint(acc, pairs.c_str()));
	EXPECT_EQ(RV_EINVAL, account_set_tls_fingerprint(acc, "zz"));
	EXPECT_NE(nullptr, account_tls_fingerprint(acc));
	// A text of blanks alone counts as empty, so this succeeds and removes the pin, while "zz"
	// above is an error.
	EXPECT_EQ(0, account_set_tls_fingerprint(acc, " "));
	EXPECT_EQ(nullptr, account_tls_fingerprint(acc));
	EXPECT_EQ(RV_EINVAL, account_set_tls_fingerprint(nullptr, pairs.c_str()));
	mem_deref(acc);
}

// Registered codecs and modules that account lines pick from.
class AccountMedia : public Account {
protected:
	// The base comes first so that registration is logged too. The order of registration is the
	// order that the expected codec strings use.
	void SetUp() override
	{
		Account::SetUp();
		for (struct aucodec *ac : {&opus_, &pcmu_, &pcma_, &l16_})
			aucodec_register(uacore_aucodecl(), ac);
		for (struct vidcodec *vc : {&h264_a_, &vp8_, &h264_b_})
			vidcodec_register(uacore_vidcodecl(), vc);
		menc_register(uacore_mencl(), &srtp_);
		mnat_register(uacore_mnatl(), &ice_);
	}
	// The global lists link to members of this fixture, so they must be taken off before it is
	// destroyed; the base part is undone last.
	void TearDown() override
	{
		for (struct aucodec *ac : {&opus_, &pcmu_, &pcma_, &l16_})
			aucodec_unregister(ac);
		for (struct vidcodec *vc : {&h264_a_, &vp8_, &h264_b_})
			vidcodec_unregister(vc);
		menc_unregister(&srtp_);
		mnat_unregister(&ice_);
		Account::TearDown();
	}
	// Joins the entries as name/rate/channels, so one string comparison checks content, order and
	// count together.
	static std::string names(const struct list *l)
	{
		std::string s;
		for (struct le *le = list_head(l); le; le = le->next) {
			auto *ac = static_cast<const struct aucodec *>(le->data);
			s += (s.empty() ? "" : ",") + std::string(ac->name) + "/" + std::to_string(ac->srate) + "/" +
			     std::to_string(ac->ch);
		}
		return s;
	}
	// Keeps the case of each name, which is what tells the H264 and h264 entries apart in the
	// results.
	static std::string vnames(const struct list *l)
	{
		std::string s;
		for (struct le *le = list_head(l); le; le = le->next)
			s += (s.empty() ? "" : ",") + std::string(static_cast<const struct vidcodec *>(le->data)->name);
		return s;
	}
	static struct aucodec codec(const char *name, uint32_t srate, uint8_t ch)
	{
		struct aucodec ac = {};
		ac.name = name;
		ac.srate = srate;
		ac.crate = srate;
		ac.ch = ch;
		ac.pch = ch;
		return ac;
	}
	struct aucodec opus_ = codec("opus", 48000, 2);
	struct aucodec pcmu_ = codec("PCMU", 8000, 1);
	struct aucodec pcma_ = codec("PCMA", 8000, 1);
	// Stereo on purpose of the lookup: "l16/16000" without a channel count asks for mono and must
	// not find it.
	struct aucodec l16_ = codec("L16", 16000, 2);
	struct vidcodec h264_a_ = {LE_INIT, "H264"};
	struct vidcodec vp8_ = {LE_INIT, "VP8"};
	// Differs from h264_a_ by case alone, so a single "h264" item on a line is expected to select
	// both.
	struct vidcodec h264_b_ = {LE_INIT, "h264"};
	struct menc srtp_ = {LE_INIT, "srtp", "RTP/SAVP", false, nullptr, nullptr, nullptr};
	struct mnat ice_ = {LE_INIT, "ice", "+sip.ice", false, nullptr, nullptr, nullptr, nullptr, nullptr};
};

TEST_F(AccountMedia, CodecListsFromTheLine)
{
	const std::string all_audio = "opus/48000/2,PCMU/8000/1,PCMA/8000/1,L16/16000/2";
	// Holds 17 items, pcmu and pcma in turn, one more than an account takes.
	std::string sixteen;
	for (int i = 0; i < 17; ++i)
		sixteen += (i ? "," : "") + std::string(i % 2 ? "pcma" : "pcmu");
	std::string many_pcmu;
	for (int i = 0; i < 16; ++i)
		many_pcmu += "PCMU/8000/1,";
	many_pcmu.pop_back();

	struct Case {
		const char *params;
		std::string audio;
		std::string video; // "-" when video is off
		const char *warning;
	};
	// When no listed item is found, the account falls back to the global list instead of ending up
	// empty. Empty items between commas are ignored. Results follow the order of the line, and
	// matches of one video name follow registration order: "vp8,H264" gives VP8,H264,h264.
	const Case cases[] = {
		{"", all_audio, "H264,VP8,h264", nullptr},
		{";audio_codecs", all_audio, "H264,VP8,h264", nullptr},
		// A bare name is looked up at 8000 Hz mono; unknown items are skipped.
		{";audio_codecs=OPUS/48000/2,pcmu,g729", "opus/48000/2,PCMU/8000/1", "H264,VP8,h264",
			"account: audio codec not found: g729/8000/1"},
		{";audio_codecs=\" pcma ,\tl16/16000/2 \"", "PCMA/8000/1,L16/16000/2", "H264,VP8,h264", nullptr},
		{";audio_codecs=opus", all_audio, "H264,VP8,h264", "account: audio codec not found: opus/8000/1"},
		{";audio_codecs=l16/16000", all_audio, "H264,VP8,h264", "account: audio codec not found: l16/16000/1"},
		{";audio_codecs=,,pcmu,", "PCMU/8000/1", "H264,VP8,h264", nullptr},
		{";video_codecs=h264", all_audio, "H264,h264", nullptr},
		{";video_codecs=vp8,H264", all_audio, "VP8,H264,h264", nullptr},
		{";video_codecs=av1", all_audio, "H264,VP8,h264", nullptr},
		{";video_codecs", all_audio, "-", nullptr},
	};
	for (const auto &c : cases) {
		lines_.clear();
		const std::string line = std::string("<sip:alice@example.org>") + c.params;
		struct account *acc = nullptr;
		ASSERT_EQ(0, account_alloc(&acc, line.c_str())) << line;
		EXPECT_EQ(c.audio, names(account_aucodecl(acc))) << line;
		// Video switched off is a null list, which differs from the global list used when the
		// parameter is absent.
		if (c.video == "-") {
			EXPECT_EQ(nullptr, account_vidcodecl(acc)) << line;
		} else {
			EXPECT_EQ(c.video, vnames(account_vidcodecl(acc))) << line;
		}
		if (c.warning) {
			EXPECT_TRUE(logged(c.warning)) << line;
		}
		mem_deref(acc);
	}

	// At most 16 audio codecs and 8 video codecs.
	struct account *acc = nullptr;
	const std::string line = "<sip:a@example.org>;audio_codecs=\"" + sixteen + "\"";
	ASSERT_EQ(0, account_alloc(&acc, line.c_str()));
	// Repeated names each take a place, or two distinct codecs could not reach 16.
	EXPECT_EQ(16u, list_count(account_aucodecl(acc)));
	mem_deref(acc);

	// One "vp9" item matches all ten entries, so the limit counts codecs and not items. The vector
	// must not grow while its elements are linked into the global list.
	std::vector<struct vidcodec> vcs(10, {LE_INIT, "VP9"});
	for (auto &vc : vcs)
		vidcodec_register(uacore_vidcodecl(), &vc);
	ASSERT_EQ(0, account_alloc(&acc, "<sip:a@example.org>;video_codecs=vp9"));
	EXPECT_EQ(8u, list_count(account_vidcodecl(acc)));
	mem_deref(acc);
	// Must happen before vcs goes out of scope, or the global list would point to freed entries.
	for (auto &vc : vcs)
		vidcodec_unregister(&vc);

	EXPECT_EQ(uacore_aucodecl(), account_aucodecl(nullptr));
	EXPECT_EQ(uacore_vidcodecl(), account_vidcodecl(nullptr));
}

TEST_F(AccountMedia, SettingCodecsAndModules)
{
	struct account *acc = nullptr;
	ASSERT_EQ(0, account_alloc(&acc, "<sip:a@example.org>;audio_codecs=pcma;mediaenc=SRTP;medianat=ice"));
	EXPECT_EQ(&srtp_, account_menc(acc));
	EXPECT_EQ(&ice_, account_mnat(acc));
	// Both names were found, so nothing is logged; "SRTP" matches the module named "srtp"
	// regardless of case.
	EXPECT_FALSE(logged("not found"));

	// Replaces the list from the line, so PCMA is gone. An unknown item gives a warning but no
	// error, as long as the rest is usable.
	EXPECT_EQ(0, account_set_audio_codecs(acc, "pcmu, opus/48000/2, nosuch"));
	EXPECT_EQ("PCMU/8000/1,opus/48000/2", names(account_aucodecl(acc)));
	EXPECT_TRUE(logged("account: audio codec not found: nosuch/8000/1"));
	// Null drops the account's own list and brings back the global one.
	EXPECT_EQ(0, account_set_audio_codecs(acc, nullptr));
	EXPECT_EQ(uacore_aucodecl(), account_aucodecl(acc));
	// Only what fits in a 255-character parameter is read.
	const std::string fits = std::string(237, ' ') + "pcmu";
	// 237 blanks and "pcmu" make 241 characters; with the 14 of ";audio_codecs=" that is exactly
	// 255.
	EXPECT_EQ(0, account_set_audio_codecs(acc, fits.c_str()));
	EXPECT_EQ("PCMU/8000/1", names(account_aucodecl(acc)));
	// One more blank passes the limit. The call still returns 0, but no codec is read and the
	// global list applies.
	EXPECT_EQ(0, account_set_audio_codecs(acc, (" " + fits).c_str()));
	EXPECT_EQ(uacore_aucodecl(), account_aucodecl(acc));
	EXPECT_EQ(RV_EINVAL, account_set_audio_codecs(nullptr, "pcmu"));

	// A function pointer lets the two setters share one loop, as they have the same signature and
	// rules.
	struct Case {
		int (*set)(struct account *, const char *);
		const char *name;
		int err;
		const char *warning;
	};
	// The rows run in order on one account, so each sees the state left by those before it.
	const Case cases[] = {
		{account_set_mediaenc, "dtls_srtp", RV_EINVAL, "account: mediaenc not found: `dtls_srtp'"},
		{account_set_medianat, "turn", RV_EINVAL, "account: medianat not found: `turn'"},
		{account_set_mediaenc, "Srtp", 0, nullptr},
		{account_set_medianat, "ICE", 0, nullptr},
	};
	for (const auto &c : cases) {
		lines_.clear();
		EXPECT_EQ(c.err, c.set(acc, c.name)) << c.name;
		// A failed lookup keeps the old name and module.
		EXPECT_EQ(&srtp_, account_menc(acc)) << c.name;
		EXPECT_EQ(&ice_, account_mnat(acc)) << c.name;
		// The two failing rows come first and still see "SRTP" from the line. The third row stores
		// the new spelling "Srtp", which the fourth then finds unchanged.
		EXPECT_STREQ(c.err ? "SRTP" : "Srtp", account_mediaenc(acc)) << c.name;
		if (c.warning) {
			EXPECT_TRUE(logged(c.warning)) << c.name;
		}
		EXPECT_EQ(RV_EINVAL, c.set(nullptr, c.name));
	}
	// Null is a valid value here and clears both the name and the module pointer.
	EXPECT_EQ(0, account_set_mediaenc(acc, nullptr));
	EXPECT_EQ(0, account_set_medianat(acc, nullptr));
	EXPECT_EQ(nullptr, account_menc(acc));
	EXPECT_EQ(nullptr, account_mediaenc(acc));
	EXPECT_EQ(nullptr, account_mnat(acc));
	mem_deref(acc);
}

} // namespace
