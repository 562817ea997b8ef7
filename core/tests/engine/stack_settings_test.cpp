/*
 * Pins the JSON form of the stack settings and codec profiles, and the exact texts of their
 * enumerations. Decoding is strict: a missing, null, mistyped or out-of-range value throws
 * JsonDecodeError and is not replaced by a default. The rejection tests start from a valid
 * document and change one key at a time, so a throw can be put down to that key.
 */
#include <rovuzo/core/engine/stack_settings.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// Serves both as the expected defaults and as the valid starting point for the rejection tests.
// Each test parses its own copy, so an edit does not leak into another.
const char *kDefaultsJson = R"({
	"allowSelfSigned": false, "stunServer": "stun.l.google.com:19302",
	"registrationRefreshSeconds": 120, "useStandardSipPorts": false,
	"sipListenPort": 0, "rtpPort": 0, "rtpPortRange": 0, "maxSimultaneousCalls": 8,
	"dnsMode": "system", "dnsServers": "", "roamingStrategy": "system"})";

TEST(SipStackSettings, DefaultsRoundTripThroughJson)
{
	SipStackSettings defaults;
	EXPECT_EQ(SipStackSettings::fromJson(json::parse(kDefaultsJson)), defaults);
	EXPECT_EQ(defaults.toJson(), json::parse(kDefaultsJson));
	// Comparing Json values says nothing about the written layout, so the text is compared too:
	// sorted keys and no spaces.
	EXPECT_EQ(json::dump(defaults.toJson()),
		R"({"allowSelfSigned":false,"dnsMode":"system","dnsServers":"","maxSimultaneousCalls":8,)"
		R"("registrationRefreshSeconds":120,"roamingStrategy":"system","rtpPort":0,"rtpPortRange":0,)"
		R"("sipListenPort":0,"stunServer":"stun.l.google.com:19302","useStandardSipPorts":false})");

	// Each field differs from its default, so one that toJson or fromJson forgot would break the
	// round trip. The refresh value 4294967295 is the largest for 32 unsigned bits and must not
	// come back negative.
	SipStackSettings custom;
	custom.allowSelfSigned = true;
	custom.stunServer = "stun.example.net:3478";
	custom.registrationRefreshSeconds = 4294967295u;
	custom.useStandardSipPorts = true;
	custom.sipListenPort = 5060;
	custom.rtpPort = 16000;
	custom.rtpPortRange = 100;
	custom.maxSimultaneousCalls = 2;
	custom.dnsMode = SipDNSMode::custom;
	custom.dnsServers = "10.0.0.1, 10.0.0.2";
	custom.roamingStrategy = SipNetworkRoamingStrategy::netroam;
	EXPECT_EQ(SipStackSettings::fromJson(custom.toJson()), custom);
	EXPECT_NE(custom, defaults);
}

TEST(SipStackSettings, MissingKeyFailsTheDecode)
{
	const Json full = json::parse(kDefaultsJson);
	for (const auto &[key, value] : full.items()) {
		SCOPED_TRACE(key);
		// The copy is edited, not full itself, because the loop is still iterating over full.
		Json partial = full;
		partial.erase(key);
		EXPECT_THROW(SipStackSettings::fromJson(partial), JsonDecodeError);
		// Puts the key back holding null, which has to fail just like an absent key.
		partial[key] = nullptr;
		EXPECT_THROW(SipStackSettings::fromJson(partial), JsonDecodeError);
	}
}

// Nothing is converted to fit: 1 is not true and "8" is not 8. sipListenPort accepts 4294967295,
// so decoding checks the 32-bit width and not the range of real ports; one more, 4294967296, is
// refused.
TEST(SipStackSettings, RejectsBadValues)
{
	struct Case {
		const char *key;
		Json value;
		bool decodes;
	};
	const Case cases[] = {
		{"dnsMode", "Custom", false},
		{"dnsMode", "custom", true},
		{"dnsMode", "", false},
		{"roamingStrategy", "netroam", true},
		{"roamingStrategy", "NetRoam", false},
		{"roamingStrategy", 1, false},
		{"sipListenPort", -1, false},
		{"sipListenPort", 4294967295u, true},
		{"rtpPort", 4294967296u, false},
		{"rtpPortRange", 1.5, false},
		{"maxSimultaneousCalls", "8", false},
		{"registrationRefreshSeconds", true, false},
		{"allowSelfSigned", 1, false},
		{"stunServer", 19302, false},
		{"dnsServers", Json::array(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
		Json j = json::parse(kDefaultsJson);
		j[c.key] = c.value;
		if (c.decodes)
			EXPECT_NO_THROW(SipStackSettings::fromJson(j));
		else
			EXPECT_THROW(SipStackSettings::fromJson(j), JsonDecodeError);
	}
	EXPECT_THROW(SipStackSettings::fromJson(Json::array()), JsonDecodeError);
}

// The order is part of the check, with priorities falling from 240 to 175.
TEST(CodecProfile, BuiltInList)
{
	const auto &list = CodecProfile::defaults();
	ASSERT_EQ(list.size(), 4u);
	EXPECT_EQ(list[0], CodecProfile("opus/48000/1", "Opus @48k", 240, true, 48000, 1, 32000, false));
	EXPECT_EQ(list[1], CodecProfile("G722/16000/1", "G722", 200, true, 16000, 1, 64000, true));
	EXPECT_EQ(list[2], CodecProfile("PCMU/8000/1", "PCMU", 180, true, 8000, 1, 64000, true));
	EXPECT_EQ(list[3], CodecProfile("PCMA/8000/1", "PCMA", 175, true, 8000, 1, 64000, true));
	// The same address both times: callers share one list and do not get a copy each.
	EXPECT_EQ(&CodecProfile::defaults(), &list);
}

// The rows want "opus" at the very start in any case. Rate and channels may be missing, but a
// leading space or x is enough to fail.
TEST(CodecProfile, IsOpusIgnoresCase)
{
	const std::pair<const char *, bool> cases[] = {
		{"opus/48000/1", true},
		{"OPUS/48000/2", true},
		{"OpUs", true},
		{"opu", false},
		{"G722/16000/1", false},
		{"", false},
		{" opus/48000/1", false},
		{"xopus", false},
	};
	for (const auto &[id, opus] : cases) {
		SCOPED_TRACE(id);
		EXPECT_EQ(CodecProfile(id, "", 0, true, 0, 1, 0, false).isOpus(), opus);
	}
}

TEST(CodecProfile, JsonForm)
{
	const CodecProfile opus = CodecProfile::defaults()[0];
	EXPECT_EQ(json::dump(opus.toJson()),
		R"({"cbr":false,"channels":1,"clockRate":48000,"displayName":"Opus @48k","enabled":true,)"
		R"("id":"opus/48000/1","maxBitrate":32000,"priority":240})");
	EXPECT_EQ(CodecProfile::fromJson(opus.toJson()), opus);
	EXPECT_EQ(CodecProfile::listFromJson(CodecProfile::listToJson(CodecProfile::defaults())),
		CodecProfile::defaults());

	struct Case {
		const char *key;
		Json value; // null: remove the key
		bool decodes;
	};
	// priority has to fit 0 to 255 and maxBitrate a signed 64-bit integer. clockRate takes -8000,
	// so decoding checks type and width, not whether a rate makes sense.
	const Case cases[] = {
		{"priority", 255, true},
		{"priority", 256, false},
		{"priority", -1, false},
		{"clockRate", -8000, true},
		{"maxBitrate", 9223372036854775807LL, true},
		{"maxBitrate", 9223372036854775808ULL, false},
		{"channels", "1", false},
		{"id", nullptr, false},
		{"displayName", nullptr, false},
		{"priority", nullptr, false},
		{"enabled", nullptr, false},
		{"clockRate", nullptr, false},
		{"channels", nullptr, false},
		{"maxBitrate", nullptr, false},
		{"cbr", nullptr, false},
		{"cbr", "false", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
		Json j = opus.toJson();
		if (c.value.is_null())
			j.erase(c.key);
		else
			j[c.key] = c.value;
		if (c.decodes)
			EXPECT_NO_THROW(CodecProfile::fromJson(j));
		else
			EXPECT_THROW(CodecProfile::fromJson(j), JsonDecodeError);
	}
	// One incomplete entry fails the whole list; it is not skipped.
	EXPECT_THROW(CodecProfile::listFromJson(json::parse(R"([{"id":"x"}])")), JsonDecodeError);
	EXPECT_THROW(CodecProfile::listFromJson(Json::object()), JsonDecodeError);
}

// Texts are neither trimmed nor folded to one case, and cases() keeps its order, system before
// custom.
TEST(StackEnumerations, RawValuesAreExact)
{
	EXPECT_EQ(rawValue(SipDNSMode::custom), "custom");
	EXPECT_EQ(sipDNSModeFromRaw("system"), SipDNSMode::system);
	EXPECT_EQ(sipDNSModeFromRaw("System"), std::nullopt);
	EXPECT_EQ(kSipDNSModes.cases(), (std::vector{SipDNSMode::system, SipDNSMode::custom}));
	EXPECT_EQ(sipNetworkRoamingStrategyFromRaw("netroam"), SipNetworkRoamingStrategy::netroam);
	EXPECT_EQ(sipNetworkRoamingStrategyFromRaw("netroam "), std::nullopt);
	EXPECT_EQ(rawValue(SipNetworkRoamingStrategy::system), "system");
}

} // namespace
} // namespace rovuzo
