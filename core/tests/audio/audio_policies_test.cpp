/*
 * Checks the audio policies largely through tables whose rows hold the inputs and the expected
 * answer. The device route tests share a fixture with a lookup that answers from a fixed map and
 * records what it was asked, so they can check both the chosen device and whether the lookup was
 * used. The other policies are called directly. Rows of a table share their assertions, so the
 * label or input streamed after an assertion is what identifies a failing row.
 */
#include <rovuzo/core/audio/audio_policies.h>

#include "audio/audio_name_normal_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

// Pins the form in which names are compared. Case, accents and outer space disappear, while inner
// space is kept exactly, so two names that differ in a double space stay different.
TEST(AudioNameNormalForm, FoldsCaseAccentsAndSurroundingSpace)
{
	struct Case {
		std::string text;
		std::string expected;
	};
	// The malformed-byte literals are split in two because a hex escape takes in every hex digit
	// that follows; "\xFFabc" in one piece would be read as a single escape.
	const Case cases[] = {
		{"  EPOS Impact 860T ANC \n", "epos impact 860t anc"},
		{"\u00C9p\u00F3s", "epos"},                 // precomposed accents
		{"E\u0301po\u0301s", "epos"},               // combining accents
		{"Stra\u00DFe", "strasse"},                 // full case folding
		{"\u0130stanbul", "istanbul"},              // dotted capital I, not Turkish rules
		{"\u00A0\u2003Mic\u3000", "mic"},           // Unicode spaces at the ends
		{"\u2028\r\n\tMic\u2029\u0085", "mic"},     // line breaks at the ends
		{"USB  Audio\tCODEC", "usb  audio\tcodec"}, // inner space kept
		{"\u13A0", "\uAB70"},                       // folded to capital, then lower-cased
		{"\xFF"
		 "abc",
			"\uFFFD"
			"abc"},                           // malformed byte
		{"", ""}, {" \t\n ", ""}, {"\u0301", ""}, // a lone mark folds away
	};
	for (const auto &c : cases)
		EXPECT_EQ(audio_name::normalForm(c.text), c.expected) << c.text;
	// An absent name and an empty one give the same result, so code that must tell them apart has
	// to look at the optional itself.
	EXPECT_EQ(audio_name::normalFormOrEmpty(std::optional<std::string>()), "");
	EXPECT_EQ(audio_name::normalFormOrEmpty(std::optional<std::string>(" Mic ")), "mic");
}

// Being blank is narrower than having an empty normal form. A lone combining accent shows the
// difference: it folds away to nothing, yet it is not blank.
TEST(AudioNameNormalForm, BlankMeansOnlySpaceAndLineBreaks)
{
	struct Case {
		std::string text;
		bool blank;
	};
	const Case cases[] = {
		{"", true},
		{" \t\r\n", true},
		{"\u00A0\u2028\u3000", true},
		{" a ", false},
		{"\u0301", false}, // a mark is not space, though its normal form is empty
		{"\xFF", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audio_name::isBlank(c.text), c.blank) << c.text;
}

// The strings must match in both directions. Reading them back neither trims nor ignores case, and
// unknown text gives an empty optional instead of a default.
TEST(AudioProfileSelectionIntentTest, RawValuesAreExact)
{
	EXPECT_EQ(rawValue(AudioProfileSelectionIntent::automatic), "automatic");
	EXPECT_EQ(rawValue(AudioProfileSelectionIntent::explicitUser), "explicitUser");
	EXPECT_EQ(audioProfileSelectionIntentFromRaw("explicitUser"), AudioProfileSelectionIntent::explicitUser);
	EXPECT_EQ(audioProfileSelectionIntentFromRaw("automatic"), AudioProfileSelectionIntent::automatic);
	for (const char *raw : {"Automatic", "explicituser", "", " automatic"})
		EXPECT_EQ(audioProfileSelectionIntentFromRaw(raw), std::nullopt) << raw;
}

TEST(AudioProfileRecoveryPolicyTest, DefersOnlyAnAutomaticSwitchDuringAHealthyCall)
{
	using enum AudioProfileRecoveryDecision;
	struct Case {
		AudioProfileSelectionIntent intent;
		bool hasActiveCalls;
		bool activeRouteIsHealthy;
		AudioProfileRecoveryDecision expected;
	};
	// These are all eight combinations of the three inputs. Changing any one input of the first
	// row turns its answer into `applyNow`.
	const Case cases[] = {
		{AudioProfileSelectionIntent::automatic, true, true, deferUntilIdle},
		{AudioProfileSelectionIntent::automatic, true, false, applyNow},
		{AudioProfileSelectionIntent::automatic, false, true, applyNow},
		{AudioProfileSelectionIntent::automatic, false, false, applyNow},
		{AudioProfileSelectionIntent::explicitUser, true, true, applyNow},
		{AudioProfileSelectionIntent::explicitUser, true, false, applyNow},
		{AudioProfileSelectionIntent::explicitUser, false, true, applyNow},
		{AudioProfileSelectionIntent::explicitUser, false, false, applyNow},
	};
	for (const auto &c : cases)
		EXPECT_EQ(AudioProfileRecoveryPolicy::decision(c.intent, c.hasActiveCalls, c.activeRouteIsHealthy),
			c.expected)
			<< rawValue(c.intent) << c.hasActiveCalls << c.activeRouteIsHealthy;
}

// Resolution against a fixed lookup that records what it was asked.
class AudioDeviceRouteResolutionTest : public ::testing::Test {
protected:
	std::optional<std::int64_t> resolve(std::int64_t configuredID, std::optional<std::string> uid,
		std::optional<std::string> name, const std::vector<SoundDevice> &devices)
	{
		// Cleared on each call, so that `asked` describes the latest resolution alone and one test
		// can call this several times.
		asked.clear();
		return AudioDeviceRouteResolutionPolicy::resolvedDeviceID(
			configuredID, uid, name, devices, [this](const std::string &u) -> std::optional<std::int64_t> {
				// Recorded before the answer is known, so a UID missing from the map counts as
				// asked too.
				asked.push_back(u);
				const auto it = uids.find(u);
				return it == uids.end() ? std::nullopt : std::optional(it->second);
			});
	}

	static SoundDevice device(std::int64_t id, std::string name)
	{
		SoundDevice d;
		d.id = id;
		d.name = std::move(name);
		d.canRecord = true;
		return d;
	}

	// The padded key is found only if the policy passes the UID on with its spaces. 99 belongs to
	// no device in the lists, which stands for a UID that is known but not available, and -1 is
	// the id of the "System Default" entry.
	std::map<std::string, std::int64_t> uids{
		{"uid-usb", 10}, {" uid-padded ", 11}, {"uid-gone", 99}, {"uid-negative", -1}};
	std::vector<std::string> asked;
};

TEST_F(AudioDeviceRouteResolutionTest, ResolvesByUIDThenNameThenConfiguredID)
{
	// The entry with id -1 is there on purpose: it shows that a negative configured id is refused
	// even when a listed device has that id.
	const std::vector<SoundDevice> devices = {device(-1, "System Default"), device(10, "USB Audio CODEC"),
		device(11, "Jabra Speak 510"), device(12, "MacBook Pro Microphone"), device(13, "\u00C9cho Dot")};
	struct Case {
		const char *what;
		std::int64_t configuredID;
		std::optional<std::string> uid;
		std::optional<std::string> name;
		std::optional<std::int64_t> expected;
	};
	// The first usable key decides, and its failure is final. With id 12, "uid-usb" and the Jabra
	// name, the UID wins and gives 10; with "uid-unknown" the exact name is ignored and nothing is
	// found. A UID is passed over when it is blank, and a name when its normal form is empty,
	// which is why a lone accent falls back to id 12.
	const Case cases[] = {
		{"negative configured id, though a device has it", -1, std::nullopt, std::nullopt, std::nullopt},
		{"negative configured id wins over a known UID", -1, "uid-usb", std::nullopt, std::nullopt},
		{"known UID", 12, "uid-usb", "Jabra Speak 510", 10},
		{"UID passed untrimmed", 12, " uid-padded ", std::nullopt, 11},
		{"UID known to the system but not available", 12, "uid-gone", std::nullopt, std::nullopt},
		{"unknown UID ignores an exact name", 12, "uid-unknown", "Jabra Speak 510", std::nullopt},
		{"unknown UID ignores the configured id", 12, "uid-unknown", std::nullopt, std::nullopt},
		{"UID whose answer is only in the list as a negative id", 12, "uid-negative", std::nullopt, -1},
		{"blank UID leaves it to the name", 12, " \t\n", "jabra speak 510", 11},
		{"empty UID leaves it to the name", 12, "", "Jabra Speak 510", 11},
		{"name differing in case", 12, std::nullopt, "JABRA SPEAK 510", 11},
		{"name differing in accents", 12, std::nullopt, "Echo Dot", 13},
		{"name differing in surrounding space", 12, std::nullopt, "  MacBook Pro Microphone\n", 12},
		{"stored name extended by the device's suffix", 12, std::nullopt, "Jabra Speak", 11},
		{"device name part of the stored name", 12, std::nullopt, "USB Audio CODEC (2)", 10},
		{"name matching nothing ignores the configured id", 12, std::nullopt, "AirPods", std::nullopt},
		{"blank name falls back to the configured id", 12, std::nullopt, "   ", 12},
		{"accents alone fall back to the configured id", 12, std::nullopt, "\u0301", 12},
		{"no UID nor name: configured id", 11, std::nullopt, std::nullopt, 11},
		{"configured id not available", 42, std::nullopt, std::nullopt, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(resolve(c.configuredID, c.uid, c.name, devices), c.expected) << c.what;
}

// A name that fits several devices resolves to none of them, so an ambiguous name does not pick a
// device by list order.
TEST_F(AudioDeviceRouteResolutionTest, NameMatchesMustBeUnique)
{
	struct Case {
		const char *what;
		std::vector<SoundDevice> devices;
		std::string name;
		std::optional<std::int64_t> expected;
	};
	// Equality of normal forms is tried before containment. "Headset" and "headset " both become
	// "headset", so two match and nothing is chosen, while "usb mic" equals device 2 and beats the
	// longer name of device 1. Containment counts in both directions, making "Mic" and "USB Mic
	// Pro" rivals for "USB Mic". Empty text is part of every string, so an unnamed device must be
	// left out, or it would make device 2 ambiguous.
	const Case cases[] = {
		{"two devices with the stored name", {device(1, "Headset"), device(2, "headset ")}, "Headset",
			std::nullopt},
		{"an exact match wins over containment", {device(1, "USB Mic Pro"), device(2, "USB Mic")}, "usb mic",
			2},
		{"two devices containing the stored name", {device(1, "USB Mic Pro"), device(2, "USB Mic Lite")},
			"USB Mic", std::nullopt},
		{"one containing it, one contained in it", {device(1, "Mic"), device(2, "USB Mic Pro")}, "USB Mic",
			std::nullopt},
		{"an unnamed device is not part of every name", {device(1, ""), device(2, "USB Mic Pro")}, "USB Mic",
			2},
		{"an unnamed device alone", {device(1, " ")}, "USB Mic", std::nullopt},
		{"no devices", {}, "USB Mic", std::nullopt},
	};
	// No listed device has the configured id 5, so a device found here can only have come from the
	// name.
	for (const auto &c : cases)
		EXPECT_EQ(resolve(5, std::nullopt, c.name, c.devices), c.expected) << c.what;
}

TEST_F(AudioDeviceRouteResolutionTest, AsksTheLookupOnlyForANonBlankUID)
{
	const std::vector<SoundDevice> devices = {device(10, "USB Audio CODEC")};

	// The returned id is ignored; what matters is that the UID arrives with its spaces intact.
	resolve(10, " uid-padded ", std::nullopt, devices);
	EXPECT_EQ(asked, std::vector<std::string>{" uid-padded "});

	// An absent UID and a blank one must both skip the lookup and leave the choice to the name.
	for (const std::optional<std::string> &uid : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
		resolve(10, uid, "USB Audio CODEC", devices);
		EXPECT_TRUE(asked.empty());
	}

	// A negative configured id ends the resolution before the UID is looked at, even though the
	// map knows this one.
	resolve(-3, "uid-usb", std::nullopt, devices);
	EXPECT_TRUE(asked.empty());

	// An empty lookup knows no UID.
	EXPECT_EQ(AudioDeviceRouteResolutionPolicy::resolvedDeviceID(10, "uid-usb", std::nullopt, devices, {}),
		std::nullopt);
}

TEST(AudioRuntimeGainPolicyTest, PercentageBecomesAClampedFraction)
{
	struct Case {
		bool enabled;
		std::int64_t percent;
		double expected;
	};
	// The percentage is divided by 100 and limited to 0 through 1, so 40 gives 0.4 and 150 gives
	// 1.0. The extreme integers check that the limits hold without wrapping. When disabled, the
	// percentage is ignored and the gain is unity, even for 0 or -5.
	const Case cases[] = {
		{true, 40, 0.4},
		{true, 100, 1.0},
		{true, 150, 1.0},
		{true, 0, 0.0},
		{true, -5, 0.0},
		{true, std::numeric_limits<std::int64_t>::min(), 0.0},
		{true, std::numeric_limits<std::int64_t>::max(), 1.0},
		{false, 40, 1.0},
		{false, -5, 1.0},
		{false, 0, 1.0},
	};
	for (const auto &c : cases)
		EXPECT_DOUBLE_EQ(AudioRuntimeGainPolicy::microphoneMultiplier(c.enabled, c.percent), c.expected)
			<< c.enabled << " " << c.percent;
}

TEST(AudioRuntimeGainPolicyTest, MultiplierIsClampedAndNaNMeansUnity)
{
	struct Case {
		double requested;
		double expected;
	};
	// Infinities are limited like other values out of range. NaN needs a rule of its own, since
	// every ordering comparison with it is false; it leaves the gain at unity instead of muting.
	const Case cases[] = {
		{0.25, 0.25},
		{1.7, 1.0},
		{-0.2, 0.0},
		{0.0, 0.0},
		{1.0, 1.0},
		{std::numeric_limits<double>::infinity(), 1.0},
		{-std::numeric_limits<double>::infinity(), 0.0},
		{std::numeric_limits<double>::quiet_NaN(), 1.0},
	};
	for (const auto &c : cases)
		EXPECT_DOUBLE_EQ(AudioRuntimeGainPolicy::microphoneMultiplier(c.requested), c.expected) << c.requested;
}

TEST(PersistedAudioBackendPolicyTest, KeepsOnlyASupportedValueStoredUnderThePolicy)
{
	// The rows below depend on this number: version 0 counts as old, 1 and later as current.
	// Raising the constant means choosing their versions again.
	EXPECT_EQ(PersistedAudioBackendPolicy::currentPolicyVersion, 1);
	const std::set<std::string> supported = {"bridge", "audioUnit", "coreAudio"};
	struct Case {
		const char *what;
		std::optional<std::string> stored;
		bool isExplicit;
		std::int64_t version;
		std::string expected;
	};
	// A stored value must pass two tests: it was chosen explicitly or stored under the current
	// policy or a later one, and it is in the supported set. "audioUnit" at version 0 therefore
	// becomes "bridge" unless explicit, while "pulse" falls back although it is both explicit and
	// versioned.
	const Case cases[] = {
		{"old value, not explicit", "audioUnit", false, 0, "bridge"},
		{"stored under the policy", "audioUnit", false, 1, "audioUnit"},
		{"stored under a later policy", "audioUnit", false, 7, "audioUnit"},
		{"explicit choice", "audioUnit", true, 0, "audioUnit"},
		{"old value equal to the default", "bridge", false, 0, "bridge"},
		{"negative version", "audioUnit", false, -1, "bridge"},
		{"unsupported, explicit and versioned", "pulse", true, 1, "bridge"},
		{"supported only in another case", "AudioUnit", true, 1, "bridge"},
		{"nothing stored", std::nullopt, true, 1, "bridge"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(PersistedAudioBackendPolicy::resolvedValue(
				  c.stored, c.isExplicit, c.version, supported, "bridge"),
			c.expected)
			<< c.what;

	// A default outside the supported values is still the fallback.
	EXPECT_EQ(PersistedAudioBackendPolicy::resolvedValue("x", true, 1, {}, "bridge"), "bridge");
}

TEST(AudioOutputCoalescingPolicyTest, UIDsDecideWhenBothCountElseIds)
{
	using OptID = std::optional<std::int64_t>;
	using OptUID = std::optional<std::string>;
	struct Case {
		const char *what;
		OptID alertID;
		OptUID alertUID;
		OptID voiceID;
		OptUID voiceUID;
		bool expected;
	};
	// When both UIDs are non-blank they alone decide, compared character by character: "uid-a"
	// against "uid-b" differs although both ids are 42, and equal UIDs match although the ids are
	// 1 and 2. If either is absent or blank, the ids decide, and both must be present, so two
	// missing ids do not match.
	const Case cases[] = {
		{"alert UID only, equal ids", 42, "uid-a", 42, std::nullopt, true},
		{"different UIDs, equal ids", 42, "uid-a", 42, "uid-b", false},
		{"equal UIDs, different ids", 1, "uid-a", 2, "uid-a", true},
		{"equal UIDs, no ids", std::nullopt, "uid-a", std::nullopt, "uid-a", true},
		{"UIDs compared untrimmed", 42, "uid-a", 42, " uid-a", false},
		{"UIDs compared by case", 42, "UID-A", 42, "uid-a", false},
		{"blank voice UID, equal ids", 42, "uid-a", 42, "  ", true},
		{"blank voice UID, different ids", 42, "uid-a", 43, "\n", false},
		{"no UIDs, equal ids", 7, std::nullopt, 7, std::nullopt, true},
		{"no UIDs, different ids", 7, std::nullopt, 8, std::nullopt, false},
		{"no UIDs, one id", 7, std::nullopt, std::nullopt, std::nullopt, false},
		{"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(AudioOutputCoalescingPolicy::routesMatch(c.alertID, c.alertUID, c.voiceID, c.voiceUID),
			c.expected)
			<< c.what;
		// With the first argument true the answer equals that of `routesMatch`; with it false, the
		// same rows must all refuse the voice mixer.
		EXPECT_EQ(AudioOutputCoalescingPolicy::shouldUseVoiceMixer(
				  true, c.alertID, c.alertUID, c.voiceID, c.voiceUID),
			c.expected)
			<< c.what;
		EXPECT_FALSE(AudioOutputCoalescingPolicy::shouldUseVoiceMixer(
			false, c.alertID, c.alertUID, c.voiceID, c.voiceUID))
			<< c.what;
	}
}

// Declared here because the policy takes the reason type as a template parameter; the standard
// library can hash any enum, so it works in an unordered set.
enum class PrewarmReason { settingsOpen, incomingCall, testTone };

TEST(AudioClientLeaseTransitionPolicyTest, RemovesThenAdds)
{
	using Set = std::unordered_set<PrewarmReason>;
	using enum PrewarmReason;
	struct Case {
		const char *what;
		Set current, removing, adding;
		Set expectedCurrent;
		bool wasHeld, isHeld, requiresChange;
	};
	// Removal must come before addition: a reason present in both sets stays held, where the
	// opposite order would drop it. A change of the engine is required only when the set goes from
	// empty to non-empty or back. The swap replaces the reason but is held before and after, so it
	// requires none.
	const Case cases[] = {
		{"last lease released", {settingsOpen}, {settingsOpen}, {}, {}, true, false, true},
		{"removed and added again", {settingsOpen}, {settingsOpen}, {settingsOpen}, {settingsOpen}, true, true,
			false},
		{"first lease taken", {}, {}, {incomingCall}, {incomingCall}, false, true, true},
		{"added to a held set", {settingsOpen}, {}, {incomingCall}, {settingsOpen, incomingCall}, true, true,
			false},
		{"one of two released", {settingsOpen, testTone}, {testTone}, {}, {settingsOpen}, true, true, false},
		{"removing what is not held", {}, {testTone}, {}, {}, false, false, false},
		{"swap", {testTone}, {testTone}, {incomingCall}, {incomingCall}, true, true, false},
	};
	for (const auto &c : cases) {
		const auto t = AudioClientLeaseTransitionPolicy::transition(c.current, c.removing, c.adding);
		EXPECT_EQ(t.previousReasons, c.current) << c.what;
		EXPECT_EQ(t.currentReasons, c.expectedCurrent) << c.what;
		EXPECT_EQ(t.wasHeld(), c.wasHeld) << c.what;
		EXPECT_EQ(t.isHeld(), c.isHeld) << c.what;
		EXPECT_EQ(t.requiresEngineEnablementChange(), c.requiresChange) << c.what;
	}
}

TEST(AudioClientLeaseTransitionPolicyTest, WorksOverAnyHashableReasonAndCompares)
{
	// The type is spelled out because it cannot be deduced from braced lists.
	const auto a = AudioClientLeaseTransitionPolicy::transition<std::string>({"a"}, {"a"}, {"b"});
	const auto b = AudioClientLeaseTransitionPolicy::transition<std::string>({"a"}, {"a"}, {"b"});
	const auto c = AudioClientLeaseTransitionPolicy::transition<std::string>({"a"}, {}, {"b"});
	EXPECT_EQ(a, b);
	// Both start from the same set; `c` removes nothing and so keeps "a" beside "b".
	EXPECT_NE(a, c);
	EXPECT_EQ(a.currentReasons, (std::unordered_set<std::string>{"b"}));
	EXPECT_EQ(c.currentReasons, (std::unordered_set<std::string>{"a", "b"}));
}

} // namespace
} // namespace rovuzo
