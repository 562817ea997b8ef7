/*
 * Checks, by tables of cases, how a capture and render device pair is classed as acoustically
 * isolated or unknown, and how that class and an override together give a yes or no. The tests
 * follow the data: raw strings turn into enum values, UIDs and names turn into a capability, a
 * stored capability takes precedence over a fresh classification, and the override has the last
 * word. The policy functions are called on the class itself, without an object, so no row depends
 * on an earlier one.
 */
#include <rovuzo/core/audio/audio_route_processing.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rovuzo {
namespace {

using Capability = AudioRouteAcousticCapability;
using Override = AudioRouteProcessingOverride;
using OptText = std::optional<std::string>;

TEST(AudioRouteProcessingVocabulary, RawValuesAreExactAndOrdered)
{
	EXPECT_EQ(AudioRouteProcessingPolicy::currentPersistenceVersion, 2);

	// The lists are compared as vectors, so a changed order fails just as a missing value does.
	EXPECT_EQ(kAudioRouteAcousticCapabilities.cases(),
		(std::vector<Capability>{Capability::unknown, Capability::isolated, Capability::openRoute}));
	EXPECT_EQ(kAudioRouteProcessingOverrides.cases(),
		(std::vector<Override>{Override::automatic, Override::isolated, Override::openRoute}));

	// One raw string with the result wanted from each of the two parsers; nullopt means that
	// parser must reject it. "unknown" belongs to the capabilities alone and "automatic" to the
	// overrides alone, while "isolated" and "open" are in both.
	struct Case {
		const char *raw;
		std::optional<Capability> capability;
		std::optional<Override> override_;
	};
	const Case cases[] = {
		{"unknown", Capability::unknown, std::nullopt},
		{"isolated", Capability::isolated, Override::isolated},
		{"open", Capability::openRoute, Override::openRoute},
		{"automatic", std::nullopt, Override::automatic},
		{"openRoute", std::nullopt, std::nullopt},
		{"Open", std::nullopt, std::nullopt},
		{"isolated ", std::nullopt, std::nullopt},
		{"", std::nullopt, std::nullopt},
	};
	// Parsing is exact. "openRoute" is the enumerator's name and not its raw value "open", "Open"
	// differs in case, and "isolated " has a trailing space, so all three are rejected.
	for (const auto &c : cases) {
		EXPECT_EQ(audioRouteAcousticCapabilityFromRaw(c.raw), c.capability) << c.raw;
		EXPECT_EQ(audioRouteProcessingOverrideFromRaw(c.raw), c.override_) << c.raw;
		// Accepted strings must also survive the way back. Rejected rows hold nullopt and have
		// nothing to convert.
		if (c.capability) {
			EXPECT_EQ(rawValue(*c.capability), c.raw);
		}
		if (c.override_) {
			EXPECT_EQ(rawValue(*c.override_), c.raw);
		}
	}
}

TEST(AudioRouteProcessingPolicyTest, ClassifiesOnlyTheKnownIsolatedHeadset)
{
	const std::string model = "EPOS IMPACT 860T ANC";
	// A UID is read as colon-separated fields: driver, maker, model, then a fourth field that
	// takes the rest, further colons included. The first three are compared without regard to case
	// or surrounding space. The fourth may hold anything, even nothing, but its colon must be
	// there: a UID that stops after the model has three fields and gives unknown.
	const std::string uid = "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 860T ANC:A002410213402B:1";
	struct Case {
		const char *what;
		OptText captureUID, renderUID, captureName, renderName;
		Capability expected;
	};
	// Two conditions must both hold for isolated. Both names must match the model, ignoring case,
	// accents and outer space, and the UIDs must be either both absent or both of the right form.
	// A blank UID counts as absent, so a blank one beside a real one is a mixed pair and gives
	// unknown. Matching UIDs don't make up for missing names.
	const Case cases[] = {
		{"names only", std::nullopt, std::nullopt, model, model, Capability::isolated},
		{"names differing in case, accents and space", std::nullopt, std::nullopt, "  epos impact 860t anc\n",
			"\u00C9POS Impact 860T \u00C1NC", Capability::isolated},
		{"blank UIDs count as absent", " ", "\t\n", model, model, Capability::isolated},
		{"both UIDs of the model", uid, uid, model, model, Capability::isolated},
		{"UIDs in mixed case with other serials", "appleusbaudioengine:Dsea a/s:Epos Impact 860t Anc:X",
			"APPLEUSBAUDIOENGINE:DSEA A/S:EPOS IMPACT 860T ANC:Y", model, model, Capability::isolated},
		{"fourth field empty", "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 860T ANC:", uid, model, model,
			Capability::isolated},
		{"fields with surrounding space", " AppleUSBAudioEngine : DSEA A/S :EPOS IMPACT 860T ANC:1", uid, model,
			model, Capability::isolated},
		{"fourth field with further colons", "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 860T ANC:1:2:3:4", uid,
			model, model, Capability::isolated},
		{"capture UID only", uid, std::nullopt, model, model, Capability::unknown},
		{"render UID only", std::nullopt, uid, model, model, Capability::unknown},
		{"blank capture UID beside a real one", "  ", uid, model, model, Capability::unknown},
		{"a UID of three fields", "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 860T ANC", uid, model, model,
			Capability::unknown},
		{"a different maker", uid, "AppleUSBAudioEngine:Sennheiser:EPOS IMPACT 860T ANC:1", model, model,
			Capability::unknown},
		{"a different driver", "BluetoothAudio:DSEA A/S:EPOS IMPACT 860T ANC:1", uid, model, model,
			Capability::unknown},
		{"a different model in the UID", uid, "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 760T:1", model, model,
			Capability::unknown},
		{"fields out of order", "DSEA A/S:AppleUSBAudioEngine:EPOS IMPACT 860T ANC:1", uid, model, model,
			Capability::unknown},
		{"empty leading fields", ":::1", uid, model, model, Capability::unknown},
		{"only the capture name matches", std::nullopt, std::nullopt, model, "MacBook Pro Speakers",
			Capability::unknown},
		{"only the render name matches", std::nullopt, std::nullopt, "MacBook Pro Microphone", model,
			Capability::unknown},
		{"render name absent", std::nullopt, std::nullopt, model, std::nullopt, Capability::unknown},
		{"names absent", uid, uid, std::nullopt, std::nullopt, Capability::unknown},
		{"a longer name", std::nullopt, std::nullopt, model + " 2", model, Capability::unknown},
	};
	for (const auto &c : cases)
		EXPECT_EQ(AudioRouteProcessingPolicy::capabilityForSelectedRoute(
				  c.captureUID, c.renderUID, c.captureName, c.renderName),
			c.expected)
			<< c.what;
}

TEST(AudioRouteProcessingPolicyTest, MigrationKeepsAStoredCapability)
{
	const OptText model = "EPOS IMPACT 860T ANC";
	const OptText other = "USB Audio CODEC";
	// A stored value comes back unchanged, even a stored unknown beside a name that would now be
	// classed as isolated. Just nullopt, meaning nothing was stored, leads to a fresh
	// classification.
	struct Case {
		std::optional<Capability> stored;
		OptText name;
		Capability expected;
	};
	const Case cases[] = {
		{Capability::openRoute, model, Capability::openRoute},
		{Capability::unknown, model, Capability::unknown},
		{Capability::isolated, other, Capability::isolated},
		{std::nullopt, model, Capability::isolated},
		{std::nullopt, other, Capability::unknown},
	};
	// The same name goes in for both sides and both UIDs are absent, so the rows without a stored
	// value take the names-only path. The message dereferences the name, so each row needs one.
	for (const auto &c : cases)
		EXPECT_EQ(AudioRouteProcessingPolicy::migratedCapability(
				  c.stored, std::nullopt, std::nullopt, c.name, c.name),
			c.expected)
			<< (c.stored ? rawValue(*c.stored) : "none") << " " << *c.name;
}

TEST(AudioRouteProcessingPolicyTest, OverrideDecidesUnlessAutomatic)
{
	struct Case {
		Override override_;
		Capability capability;
		bool expected;
	};
	// All nine pairs of override and capability. Under automatic, unknown counts as not isolated,
	// the same as an open route.
	const Case cases[] = {
		{Override::automatic, Capability::isolated, true},
		{Override::automatic, Capability::openRoute, false},
		{Override::automatic, Capability::unknown, false},
		{Override::isolated, Capability::isolated, true},
		{Override::isolated, Capability::openRoute, true},
		{Override::isolated, Capability::unknown, true},
		{Override::openRoute, Capability::isolated, false},
		{Override::openRoute, Capability::openRoute, false},
		{Override::openRoute, Capability::unknown, false},
	};
	// Each row is repeated for every pairing of device classes with the same expected result,
	// which shows that the classes have no influence on the answer.
	for (const auto &c : cases)
		for (const AudioDeviceClass capture : kAudioDeviceClasses.cases())
			for (const AudioDeviceClass render : kAudioDeviceClasses.cases())
				EXPECT_EQ(AudioRouteProcessingPolicy::isAcousticallyIsolated(
						  capture, render, c.capability, c.override_),
					c.expected)
					<< rawValue(c.override_) << " " << rawValue(c.capability) << " "
					<< kAudioDeviceClasses.raw(capture) << " " << kAudioDeviceClasses.raw(render);
}

} // namespace
} // namespace rovuzo
