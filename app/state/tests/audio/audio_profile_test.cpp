/*
 * Checks how audio profiles are read from and written to INI text, and the rules applied to them
 * afterwards. Most tests are tables: a row changes a baseline profile or a piece of INI text, and
 * the result is compared as a whole, so an unexpected change in another field also fails. The
 * reading and writing halves meet in a round trip through serialized text. Later tests cover
 * lookup by id, noise level spelling, device classes, the effective profile for a given route, and
 * the diagnostic token. Hardware access goes through a fake that records UID queries, which lets
 * the write tests prove when no device is asked.
 */
#include <rovuzo/app/audio/audio_profile.h>

#include "fake_audio_hardware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace rovuzo {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// AudioProfile itself; inside the unnamed namespace it would not be found. A field added to the
// profile should be added here too, or two unequal profiles may print the same text.
void PrintTo(const AudioProfile &p, std::ostream *os)
{
	// Accepts optionals of different value types. An absent value prints "-", which keeps it apart
	// from a present but empty string.
	const auto opt = [](const auto &v) {
		std::ostringstream out;
		if (v)
			out << *v;
		else
			out << "-";
		return out.str();
	};
	*os << "{id=" << p.id << " name=" << p.name << " capture=" << p.captureDevice << "/" << opt(p.captureDeviceUID)
	    << "/" << opt(p.captureDeviceName) << " playback=" << p.playbackDevice << "/" << opt(p.playbackDeviceUID)
	    << "/" << opt(p.playbackDeviceName) << " ringtone=" << p.ringtonePlaybackDevice << "/"
	    << opt(p.ringtonePlaybackDeviceUID) << "/" << opt(p.ringtonePlaybackDeviceName) << "@"
	    << p.ringtoneVolumePercent << " waiting=" << p.callWaitingPlaybackDevice << "/"
	    << opt(p.callWaitingPlaybackDeviceUID) << "/" << opt(p.callWaitingPlaybackDeviceName)
	    << " echo=" << p.echoCancellation << " adaptive=" << p.echoAdaptive << " ns=" << p.noiseSuppression
	    << " gain=" << p.micGainPercent << (p.micGainEnabled ? "" : "(off)")
	    << " level=" << opt(p.noiseSuppressionLevel) << " tail=" << p.echoTailMs << " delay=" << opt(p.echoDelayMs)
	    << " route=" << rawValue(p.routeAcousticCapability) << "/" << rawValue(p.routeProcessingOverride) << "}";
}

namespace {

using testing_support::FakeAudioHardware;
using Section = INIFile::Section;

// Widening before the addition matters: 4294967295 + 1 gives 4294967296 here, while the same sum
// in 32-bit unsigned arithmetic would wrap to 0.
constexpr std::int64_t kBeyond32Bits = std::int64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// The names of the one closed headset the route policy recognises.
constexpr const char *kClosedHeadsetName = "EPOS IMPACT 860T ANC";

// What a section holding only "name=N" loads as under `id`.
AudioProfile loadedDefaults(const std::string &id)
{
	// Only the id decides which defaults apply, never the name. Voice processing starts switched
	// off for "headset" and on for every other id.
	const bool headset = id == "headset";
	AudioProfile p;
	p.id = id;
	p.name = "N";
	p.captureDevice = -1;
	p.playbackDevice = -2;
	p.ringtonePlaybackDevice = -9999;
	p.ringtoneVolumePercent = 40;
	p.callWaitingPlaybackDevice = -9999;
	p.echoCancellation = !headset;
	p.echoAdaptive = !headset;
	p.noiseSuppression = !headset;
	p.micGainPercent = 100;
	p.micGainEnabled = true;
	p.noiseSuppressionLevel = std::nullopt;
	p.echoTailMs = 200;
	p.echoDelayMs = std::nullopt;
	p.routeAcousticCapability = AudioRouteAcousticCapability::unknown;
	p.routeProcessingOverride = AudioRouteProcessingOverride::automatic;
	return p;
}

std::vector<std::string> profileIds(const std::vector<AudioProfile> &profiles)
{
	std::vector<std::string> out;
	for (const auto &p : profiles)
		out.push_back(p.id);
	return out;
}

// ---------------------------------------------------------------------------
// Reading

TEST(AudioProfileRead, WithoutProfilesSectionGivesTheBuiltInProfiles)
{
	// Without a [profiles] section the switch keeps the value passed in, so both values are tried
	// to show that it is not simply a fixed default.
	for (const bool current : {false, true}) {
		const auto loaded = readAudioProfiles(INIFile::parse("[meta]\naudio_policy_version=2\n"), current);
		EXPECT_EQ(loaded.profiles, builtInAudioProfiles());
		EXPECT_EQ(loaded.selectedProfileId, "auto");
		EXPECT_EQ(loaded.autoProfileSwitchingEnabled, current);
	}
}

// The built-in headset is not what an almost empty [profile.headset] section would load as: its
// adaptive echo flag is on although echo cancellation is off, and its echo tail is 0 where loading
// gives 200. The built-in speaker differs from the loaded defaults only by name.
TEST(AudioProfileRead, BuiltInProfilesHaveTheirValues)
{
	const auto &builtIns = builtInAudioProfiles();
	ASSERT_EQ(builtIns.size(), 2u);

	AudioProfile headset = loadedDefaults("headset");
	headset.name = "Headset";
	headset.echoAdaptive = true;
	headset.echoTailMs = 0;
	EXPECT_EQ(builtIns[0], headset);

	AudioProfile speaker = loadedDefaults("speaker");
	speaker.name = "Speakerphone";
	EXPECT_EQ(builtIns[1], speaker);
}

// The order key alone decides which sections load and in what sequence. If nothing usable remains
// after skipping, the built-in profiles take over, so the result is never empty.
TEST(AudioProfileRead, OrderListsTheProfilesToLoad)
{
	// The sections include traps: one with no name key, one called "auto", and one whose id begins
	// with a blank. The last makes "a, b" load the id " b" rather than "b", which shows that
	// pieces are not trimmed.
	const std::string sections = "[profile.a]\nname=A\n[profile.b]\nname=B\n[profile.nameless]\ncapture=3\n"
				     "[profile.auto]\nname=Automatic\n[profile. b]\nname=Spaced\n";
	struct Case {
		const char *name;
		std::string order;
		std::vector<std::string> expected;
	} cases[] = {
		{"auto and empty pieces skipped", "auto,,a,b", {"a", "b"}},
		{"list order kept", "b,a", {"b", "a"}},
		{"trailing and leading commas", ",b,a,", {"b", "a"}},
		{"id without a section skipped", "a,missing,b", {"a", "b"}},
		{"section without name skipped", "a,nameless", {"a"}},
		{"pieces are not trimmed", "a, b", {"a", " b"}},
		{"auto is never a profile", "auto", {"headset", "speaker"}},
		{"no usable id gives the built-in list", "nameless,missing", {"headset", "speaker"}},
		{"only commas", ",,,", {"headset", "speaker"}},
		{"empty order", "", {"headset", "speaker"}},
	};
	for (const auto &c : cases) {
		// All sections are present in every case, so any difference in the result comes from the
		// order line.
		const auto ini = INIFile::parse("[profiles]\norder=" + c.order + "\n" + sections);
		EXPECT_EQ(profileIds(readAudioProfiles(ini, false).profiles), c.expected) << c.name;
	}
}

// Each row loads a single profile and states only how it departs from the defaults. An unreadable
// number takes its default, but an unreadable flag counts as false. A missing noise suppression
// flag follows echo cancellation, and adaptive echo cannot stay on without it.
TEST(AudioProfileRead, KeysAndTheirDefaults)
{
	struct Case {
		const char *name;
		std::string id;
		// These lines follow "name=N", so a row with its own name line shows that the later value
		// of a repeated key wins.
		std::string keys; // lines of the profile's section after "name=N"
		// The policy version matters for one thing in these rows: a headset gain of exactly 150
		// loads as 100 when the version is missing, unreadable or 0. Versions 1 and 2 keep it, as
		// do the value 151 and any other id.
		std::string meta; // lines of [meta]
		// Applied to the defaults for the row's id. An empty function therefore claims that the
		// keys had no effect, as with an unrecognised noise level or override.
		std::function<void(AudioProfile &)> expect;
	} cases[] = {
		{"headset defaults", "headset", "", "", [](AudioProfile &) {}},
		{"other ids default to processing on", "office", "", "", [](AudioProfile &) {}},
		{"a headset name under another id is not a headset", "speaker", "name=Headset\n", "",
			[](AudioProfile &p) { p.name = "Headset"; }},
		{"echo off turns stored adaptive off", "office", "echo=0\necho_adaptive=1\n", "",
			[](AudioProfile &p) { p.echoCancellation = p.echoAdaptive = p.noiseSuppression = false; }},
		{"flags in other spellings", "headset", "echo=Yes\necho_adaptive=TRUE\nnoise_suppression=1\n", "",
			[](AudioProfile &p) { p.echoCancellation = p.echoAdaptive = p.noiseSuppression = true; }},
		{"unreadable flag is false", "office", "echo=on\n", "",
			[](AudioProfile &p) { p.echoCancellation = p.echoAdaptive = p.noiseSuppression = false; }},
		{"stored adaptive off", "office", "echo=1\necho_adaptive=0\n", "",
			[](AudioProfile &p) { p.echoAdaptive = false; }},
		{"noise suppression independent of echo when stored", "office", "echo=0\nnoise_suppression=1\n", "",
			[](AudioProfile &p) { p.echoCancellation = p.echoAdaptive = false; }},
		{"devices, names and UIDs", "office",
			"capture=12\ncapture_name=Mic\ncapture_uid=mic-uid\nplayback=13\nplayback_name=Spk\nplayback_"
			"uid=spk-uid\n"
			"ringtone_playback=14\nringtone_playback_name=Bell\nringtone_playback_uid=bell-uid\n"
			"call_waiting_playback=-2\ncall_waiting_playback_name=Beep\ncall_waiting_playback_uid=beep-"
			"uid\n",
			"",
			[](AudioProfile &p) {
				p.captureDevice = 12;
				p.captureDeviceName = "Mic";
				p.captureDeviceUID = "mic-uid";
				p.playbackDevice = 13;
				p.playbackDeviceName = "Spk";
				p.playbackDeviceUID = "spk-uid";
				p.ringtonePlaybackDevice = 14;
				p.ringtonePlaybackDeviceName = "Bell";
				p.ringtonePlaybackDeviceUID = "bell-uid";
				p.callWaitingPlaybackDevice = -2;
				p.callWaitingPlaybackDeviceName = "Beep";
				p.callWaitingPlaybackDeviceUID = "beep-uid";
			}},
		{"device ids that are not numbers take their defaults", "office",
			"capture=usb\nplayback=1.5\nringtone_playback=\ncall_waiting_playback=x\n", "",
			[](AudioProfile &) {}},
		{"device ids beyond 32 bits are kept as read", "office", "capture=4294967296\n", "",
			[](AudioProfile &p) { p.captureDevice = kBeyond32Bits; }},
		{"ringtone volume above range", "office", "ringtone_volume_percent=250\n", "",
			[](AudioProfile &p) { p.ringtoneVolumePercent = 100; }},
		{"ringtone volume below range", "office", "ringtone_volume_percent=-3\n", "",
			[](AudioProfile &p) { p.ringtoneVolumePercent = 0; }},
		{"ringtone volume not a number", "office", "ringtone_volume_percent=loud\n", "", [](AudioProfile &) {}},
		{"legacy headset boost without policy version", "headset", "mic_boost_percent=150\n", "",
			[](AudioProfile &p) { p.micGainPercent = 100; }},
		{"legacy headset boost under policy version 2", "headset", "mic_boost_percent=150\n",
			"audio_policy_version=2\n", [](AudioProfile &p) { p.micGainPercent = 150; }},
		{"policy version 1 keeps 150", "headset", "mic_boost_percent=150\n", "audio_policy_version=1\n",
			[](AudioProfile &p) { p.micGainPercent = 150; }},
		{"policy version 0 resets 150", "headset", "mic_gain_percent=150\n", "audio_policy_version=0\n",
			[](AudioProfile &p) { p.micGainPercent = 100; }},
		{"unreadable policy version counts as missing", "headset", "mic_gain_percent=150\n",
			"audio_policy_version=two\n", [](AudioProfile &p) { p.micGainPercent = 100; }},
		{"the reset is for exactly 150", "headset", "mic_boost_percent=151\n", "",
			[](AudioProfile &p) { p.micGainPercent = 151; }},
		{"the reset is for the headset id only", "office", "mic_boost_percent=150\n", "",
			[](AudioProfile &p) { p.micGainPercent = 150; }},
		{"current key wins over the legacy one", "office", "mic_gain_percent=200\nmic_boost_percent=50\n", "",
			[](AudioProfile &p) { p.micGainPercent = 200; }},
		{"unreadable current key falls back to the legacy one", "office",
			"mic_gain_percent=lots\nmic_boost_percent=50\n", "",
			[](AudioProfile &p) { p.micGainPercent = 50; }},
		{"gain above range", "office", "mic_gain_percent=900\n", "",
			[](AudioProfile &p) { p.micGainPercent = 400; }},
		{"gain below range", "office", "mic_gain_percent=-5\n", "",
			[](AudioProfile &p) { p.micGainPercent = 0; }},
		{"legacy gain clamped", "office", "mic_boost_percent=9000000000\n", "",
			[](AudioProfile &p) { p.micGainPercent = 400; }},
		{"gain disabled", "office", "mic_gain_enabled=0\n", "",
			[](AudioProfile &p) { p.micGainEnabled = false; }},
		{"noise level spelled loosely", "office", "noise_suppression_level= Very-HIGH \n", "",
			[](AudioProfile &p) { p.noiseSuppressionLevel = "veryhigh"; }},
		{"noise level medium", "office", "noise_suppression_level=medium\n", "",
			[](AudioProfile &p) { p.noiseSuppressionLevel = "moderate"; }},
		{"noise level unrecognised", "office", "noise_suppression_level=extreme\n", "", [](AudioProfile &) {}},
		{"echo tail and delay are not clamped", "office", "echo_tail_ms=100000\necho_delay_ms=-40\n", "",
			[](AudioProfile &p) {
				// Unlike gain and ringtone volume, which are held to 0..400 and 0..100, these two
				// come through exactly as stored, even when negative or very large.
				p.echoTailMs = 100000;
				p.echoDelayMs = -40;
			}},
		{"echo delay not a number", "office", "echo_tail_ms=x\necho_delay_ms=auto\n", "",
			[](AudioProfile &) {}},
		{"override isolated", "office", "route_processing_override=isolated\n", "",
			[](AudioProfile &p) { p.routeProcessingOverride = AudioRouteProcessingOverride::isolated; }},
		{"override open", "office", "route_processing_override=open\n", "",
			[](AudioProfile &p) { p.routeProcessingOverride = AudioRouteProcessingOverride::openRoute; }},
		{"override automatic", "office", "route_processing_override=automatic\n", "", [](AudioProfile &) {}},
		{"override unrecognised", "office", "route_processing_override=Open\n", "", [](AudioProfile &) {}},
		{"capability stored open", "office", "route_processing_capability=open\n", "",
			[](AudioProfile &p) { p.routeAcousticCapability = AudioRouteAcousticCapability::openRoute; }},
		{"capability stored isolated", "office", "route_processing_capability=isolated\n", "",
			[](AudioProfile &p) { p.routeAcousticCapability = AudioRouteAcousticCapability::isolated; }},
		{"missing capability computed from the devices", "office",
			std::string("capture_name=") + kClosedHeadsetName + "\nplayback_name=" + kClosedHeadsetName +
				"\n",
			"",
			[](AudioProfile &p) {
				p.captureDeviceName = p.playbackDeviceName = kClosedHeadsetName;
				p.routeAcousticCapability = AudioRouteAcousticCapability::isolated;
			}},
		{"unrecognised capability computed from the devices", "office",
			std::string("route_processing_capability=openRoute\ncapture_name=") + kClosedHeadsetName +
				"\nplayback_name=" + kClosedHeadsetName + "\n",
			"",
			[](AudioProfile &p) {
				// The stored text "openRoute" is not a recognised spelling; the file format uses
				// "open". The value is therefore worked out from the device names, just as if the
				// key were missing, whereas a stored "unknown" is accepted and not recomputed.
				p.captureDeviceName = p.playbackDeviceName = kClosedHeadsetName;
				p.routeAcousticCapability = AudioRouteAcousticCapability::isolated;
			}},
		{"stored unknown capability is kept for a closed headset", "office",
			std::string("route_processing_capability=unknown\ncapture_name=") + kClosedHeadsetName +
				"\nplayback_name=" + kClosedHeadsetName + "\n",
			"", [](AudioProfile &p) { p.captureDeviceName = p.playbackDeviceName = kClosedHeadsetName; }},
		{"computed capability of other devices", "office",
			"capture_name=Built-in Microphone\nplayback_name=Speakers\n", "",
			[](AudioProfile &p) {
				p.captureDeviceName = "Built-in Microphone";
				p.playbackDeviceName = "Speakers";
			}},
	};
	for (const auto &c : cases) {
		// For id "office" with no extra keys this builds a [meta] section, "order=office", and a
		// [profile.office] section holding only the name.
		const std::string text = "[meta]\n" + c.meta + "[profiles]\norder=" + c.id + "\n[profile." + c.id +
					 "]\nname=N\n" + c.keys;
		const auto loaded = readAudioProfiles(INIFile::parse(text), false);
		// Stops the test before the indexing below if no profile was loaded.
		ASSERT_EQ(loaded.profiles.size(), 1u) << c.name;
		AudioProfile expected = loadedDefaults(c.id);
		c.expect(expected);
		EXPECT_EQ(loaded.profiles[0], expected) << c.name;
	}
}

// The presence of the key is what counts. An empty value still makes the section loadable, unlike
// the section without a name key, which is skipped.
TEST(AudioProfileRead, EmptyNameIsStillAName)
{
	const auto loaded = readAudioProfiles(INIFile::parse("[profiles]\norder=a\n[profile.a]\nname=\n"), false);
	ASSERT_EQ(profileIds(loaded.profiles), std::vector<std::string>{"a"});
	EXPECT_EQ(loaded.profiles[0].name, "");
}

// The selection is checked against the profiles that were really loaded, not against the text of
// the order key. "speaker" is thus valid when the built-ins are used as a fallback, but becomes
// "auto" once a stored profile has replaced them.
TEST(AudioProfileRead, SelectionAndAutomaticSwitching)
{
	struct Case {
		const char *name;
		std::string profilesKeys;
		// The switch value before loading. It survives only if auto_switch is missing; an
		// unreadable stored value turns the switch off even when this is true.
		bool current;
		std::string expectedSelection;
		bool expectedAutoSwitch;
	} cases[] = {
		{"nothing stored keeps the switch off", "order=a,b\n", false, "auto", false},
		{"nothing stored keeps the switch on", "order=a,b\n", true, "auto", true},
		{"a loaded profile", "order=a,b\nselected=b\n", false, "b", false},
		{"auto stays auto", "order=a,b\nselected=auto\n", false, "auto", false},
		{"an unknown id becomes auto", "order=a,b\nselected=c\n", false, "auto", false},
		{"a skipped id becomes auto", "order=a,b,nameless\nselected=nameless\n", false, "auto", false},
		{"id compared exactly", "order=a,b\nselected=B\n", false, "auto", false},
		{"a built-in id when the built-ins are used", "order=missing\nselected=speaker\n", false, "speaker",
			false},
		{"a built-in id when profiles were loaded", "order=a\nselected=speaker\n", false, "auto", false},
		{"switch stored on", "order=a\nauto_switch=1\n", false, "auto", true},
		{"switch stored on in words", "order=a\nauto_switch=TRUE\n", false, "auto", true},
		{"switch stored off overrides the current value", "order=a\nauto_switch=0\n", true, "auto", false},
		{"unreadable switch is off", "order=a\nauto_switch=on\n", true, "auto", false},
	};
	for (const auto &c : cases) {
		// The nameless section exists but cannot be loaded, which gives the table an id that is
		// listed in the order and still not selectable.
		const auto ini =
			INIFile::parse("[profiles]\n" + c.profilesKeys +
				       "[profile.a]\nname=A\n[profile.b]\nname=B\n[profile.nameless]\ncapture=1\n");
		const auto loaded = readAudioProfiles(ini, c.current);
		EXPECT_EQ(loaded.selectedProfileId, c.expectedSelection) << c.name;
		EXPECT_EQ(loaded.autoProfileSwitchingEnabled, c.expectedAutoSwitch) << c.name;
	}
}

// ---------------------------------------------------------------------------
// Writing

struct WriteFixture {
	FakeAudioHardware hw;
	// Empty unless a test fills them. With empty lists the writer finds no device names, so the
	// name keys come only from the profile itself.
	std::vector<SoundDevice> captureDevices;
	std::vector<SoundDevice> playbackDevices;

	// Starts from an empty INIFile on each call, so the result holds only what the writer put
	// there.
	INIFile write(
		const std::vector<AudioProfile> &profiles, std::string_view selected = "auto", bool autoSwitch = false)
	{
		INIFile ini;
		writeAudioProfiles(ini, profiles, selected, autoSwitch, captureDevices, playbackDevices, hw);
		return ini;
	}
};

// The written order always begins with "auto", even with no profiles at all. Reading skips that
// piece again, so it does not turn into a profile.
TEST(AudioProfileWrite, ProfilesSection)
{
	struct Case {
		const char *name;
		std::vector<std::string> ids;
		std::string selected;
		bool autoSwitch;
		Section expected;
	} cases[] = {
		{"built-ins", {"headset", "speaker"}, "auto", false,
			{{"order", "auto,headset,speaker"}, {"selected", "auto"}, {"auto_switch", "0"}}},
		{"selected profile, switch on", {"b", "a"}, "a", true,
			{{"order", "auto,b,a"}, {"selected", "a"}, {"auto_switch", "1"}}},
		{"no profiles", {}, "auto", false, {{"order", "auto"}, {"selected", "auto"}, {"auto_switch", "0"}}},
	};
	for (const auto &c : cases) {
		std::vector<AudioProfile> profiles;
		for (const auto &id : c.ids) {
			profiles.push_back(loadedDefaults(id));
		}
		WriteFixture f;
		const auto ini = f.write(profiles, c.selected, c.autoSwitch);
		// The whole section is compared, so an extra key fails just like a wrong value.
		EXPECT_EQ(ini.sections.at("profiles"), c.expected) << c.name;
		for (const auto &id : c.ids)
			EXPECT_TRUE(ini.sections.contains("profile." + id)) << c.name << " " << id;
	}
}

TEST(AudioProfileWrite, EveryKeyOfAFullProfile)
{
	AudioProfile p = loadedDefaults("office");
	p.name = "Office";
	p.captureDevice = 12;
	p.captureDeviceName = "Mic";
	p.captureDeviceUID = "mic-uid";
	p.playbackDevice = 13;
	p.playbackDeviceName = "Spk";
	p.playbackDeviceUID = "spk-uid";
	p.ringtonePlaybackDevice = 14;
	p.ringtonePlaybackDeviceName = "Bell";
	p.ringtonePlaybackDeviceUID = "bell-uid";
	p.ringtoneVolumePercent = 55;
	// The call-waiting name and UID are kept beside -9999: the writer stores what the profile
	// holds and does not drop them because of the id.
	p.callWaitingPlaybackDevice = -9999;
	p.callWaitingPlaybackDeviceName = "Beep";
	p.callWaitingPlaybackDeviceUID = "beep-uid";
	p.echoCancellation = true;
	p.echoAdaptive = false;
	p.noiseSuppression = false;
	p.micGainPercent = 250;
	p.micGainEnabled = false;
	p.noiseSuppressionLevel = "high";
	p.echoTailMs = 120;
	p.echoDelayMs = 35;
	p.routeAcousticCapability = AudioRouteAcousticCapability::openRoute;
	p.routeProcessingOverride = AudioRouteProcessingOverride::isolated;

	WriteFixture f;
	const auto ini = f.write({p});
	// A comparison of the complete section, so a newly written key must be added here. It also
	// fixes the stored spellings, such as "1" and "0" for flags and "open" for the open route.
	const Section expected = {
		{"name", "Office"},
		{"capture", "12"},
		{"capture_name", "Mic"},
		{"capture_uid", "mic-uid"},
		{"playback", "13"},
		{"playback_name", "Spk"},
		{"playback_uid", "spk-uid"},
		{"ringtone_playback", "14"},
		{"ringtone_playback_name", "Bell"},
		{"ringtone_playback_uid", "bell-uid"},
		{"ringtone_volume_percent", "55"},
		{"call_waiting_playback", "-9999"},
		{"call_waiting_playback_name", "Beep"},
		{"call_waiting_playback_uid", "beep-uid"},
		{"echo", "1"},
		{"echo_adaptive", "0"},
		{"noise_suppression", "0"},
		{"mic_gain_percent", "250"},
		{"mic_gain_enabled", "0"},
		{"route_processing_capability", "open"},
		{"route_processing_override", "isolated"},
		{"noise_suppression_level", "high"},
		{"echo_tail_ms", "120"},
		{"echo_delay_ms", "35"},
	};
	EXPECT_EQ(ini.sections.at("profile.office"), expected);
	// Both main devices have real ids and could have been queried, so an empty query list shows
	// that a stored UID is enough to avoid the hardware.
	EXPECT_TRUE(f.hw.uidQueries.empty()) << "stored UIDs need no hardware read";
}

TEST(AudioProfileWrite, ValuesAreCleanedOnTheWay)
{
	struct Case {
		const char *name;
		// Changes a default "office" profile. Rows with an empty function check what is written
		// for the defaults themselves.
		std::function<void(AudioProfile &)> change;
		std::string key;
		std::optional<std::string> expected; // absent: the key is not written
	} cases[] = {
		{"ringtone volume clamped high", [](AudioProfile &p) { p.ringtoneVolumePercent = 250; },
			"ringtone_volume_percent", "100"},
		{"ringtone volume clamped low", [](AudioProfile &p) { p.ringtoneVolumePercent = -1; },
			"ringtone_volume_percent", "0"},
		{"gain clamped high", [](AudioProfile &p) { p.micGainPercent = 900; }, "mic_gain_percent", "400"},
		{"gain clamped low", [](AudioProfile &p) { p.micGainPercent = -5; }, "mic_gain_percent", "0"},
		{"noise level normalised", [](AudioProfile &p) { p.noiseSuppressionLevel = "Medium"; },
			"noise_suppression_level", "moderate"},
		{"unrecognised noise level not written", [](AudioProfile &p) { p.noiseSuppressionLevel = "extreme"; },
			"noise_suppression_level", std::nullopt},
		{"absent noise level not written", [](AudioProfile &) {}, "noise_suppression_level", std::nullopt},
		{"absent echo delay not written", [](AudioProfile &) {}, "echo_delay_ms", std::nullopt},
		{"negative echo tail written as is", [](AudioProfile &p) { p.echoTailMs = -7; }, "echo_tail_ms", "-7"},
		{"automatic override", [](AudioProfile &) {}, "route_processing_override", "automatic"},
		{"open override",
			[](AudioProfile &p) { p.routeProcessingOverride = AudioRouteProcessingOverride::openRoute; },
			"route_processing_override", "open"},
		{"unknown capability", [](AudioProfile &) {}, "route_processing_capability", "unknown"},
		{"isolated capability",
			[](AudioProfile &p) { p.routeAcousticCapability = AudioRouteAcousticCapability::isolated; },
			"route_processing_capability", "isolated"},
		{"absent ringtone name not written", [](AudioProfile &) {}, "ringtone_playback_name", std::nullopt},
		{"absent call-waiting UID not written", [](AudioProfile &) {}, "call_waiting_playback_uid",
			std::nullopt},
	};
	for (const auto &c : cases) {
		AudioProfile p = loadedDefaults("office");
		c.change(p);
		WriteFixture f;
		const INIFile ini = f.write({p});
		const auto &section = ini.sections.at("profile.office");
		const auto it = section.find(c.key);
		// Two different outcomes are kept apart: a key with a cleaned value, such as gain 900
		// written as "400", and a key left out, as for the noise level "extreme". An empty string
		// would not pass as an absent key.
		if (c.expected) {
			ASSERT_NE(it, section.end()) << c.name;
			EXPECT_EQ(it->second, *c.expected) << c.name;
		} else {
			EXPECT_EQ(it, section.end()) << c.name;
		}
	}
}

// A missing name comes from the device list of the same side, and a missing UID from the hardware.
// The two are independent, so a device absent from the list can still get a UID, and stored values
// are never replaced.
TEST(AudioProfileWrite, MissingDeviceNamesAndUIDsAreFilledIn)
{
	struct Case {
		const char *name;
		std::function<void(AudioProfile &)> change;
		Section expectedDeviceKeys; // every capture_*/playback_* key written
		// Compared in order: the capture device is asked before the playback device. An id may be
		// queried and still give no key, as with 7 and 8, for which the fake holds no UID.
		std::vector<std::uint32_t> expectedUIDQueries;
	} cases[] = {
		{"listed devices named, UIDs read",
			[](AudioProfile &p) {
				p.captureDevice = 5;
				p.playbackDevice = 6;
			},
			{{"capture", "5"}, {"capture_name", "Desk Mic"}, {"capture_uid", "uid-5"}, {"playback", "6"},
				{"playback_name", "Desk Speaker"}, {"playback_uid", "uid-6"}},
			{5, 6}},
		{"stored values win",
			[](AudioProfile &p) {
				p.captureDevice = 5;
				p.captureDeviceName = "Old Mic";
				p.captureDeviceUID = "old-uid";
				p.playbackDevice = 6;
				p.playbackDeviceName = "Old Speaker";
				p.playbackDeviceUID = "old-spk";
			},
			{{"capture", "5"}, {"capture_name", "Old Mic"}, {"capture_uid", "old-uid"}, {"playback", "6"},
				{"playback_name", "Old Speaker"}, {"playback_uid", "old-spk"}},
			{}},
		{"each list serves its own side",
			[](AudioProfile &p) {
				// The ids are swapped on purpose. 6 is listed only for playback and 5 only for
				// capture, so neither gets a name, yet both UIDs are read.
				p.captureDevice = 6;
				p.playbackDevice = 5;
			},
			{{"capture", "6"}, {"capture_uid", "uid-6"}, {"playback", "5"}, {"playback_uid", "uid-5"}},
			{6, 5}},
		{"unlisted device without a UID",
			[](AudioProfile &p) {
				p.captureDevice = 7;
				p.playbackDevice = 8;
			},
			{{"capture", "7"}, {"playback", "8"}}, {7, 8}},
		{"system defaults named from the lists, no UID read", [](AudioProfile &) {},
			{{"capture", "-1"}, {"capture_name", "Default Input"}, {"playback", "-2"},
				{"playback_name", "Default Output"}},
			{}},
		{"device 0 is a device", [](AudioProfile &p) { p.captureDevice = 0; },
			{{"capture", "0"}, {"capture_uid", "uid-0"}, {"playback", "-2"},
				{"playback_name", "Default Output"}},
			{0}},
		{"ids beyond 32 bits read no UID",
			[](AudioProfile &p) {
				// This is 4294967301. Cut to 32 bits it would become 5 and pick up "uid-5", so the
				// missing UID key and the empty query list prove that the range is checked first.
				p.captureDevice = kBeyond32Bits + 5;
				p.playbackDevice = -9;
			},
			{{"capture", "4294967301"}, {"playback", "-9"}}, {}},
	};
	for (const auto &c : cases) {
		WriteFixture f;
		f.captureDevices = {
			{-1, "Default Input", true, false, std::nullopt}, {5, "Desk Mic", true, false, "uid-5"}};
		f.playbackDevices = {
			{-2, "Default Output", false, true, std::nullopt}, {6, "Desk Speaker", false, true, "uid-6"}};
		// Device 0 has a UID here, so a writer that treated 0 as "no device" would fail the row
		// that expects "uid-0".
		f.hw.uids = {{0, "uid-0"}, {5, "uid-5"}, {6, "uid-6"}};

		AudioProfile p = loadedDefaults("office");
		c.change(p);
		const INIFile ini = f.write({p});
		const auto &section = ini.sections.at("profile.office");
		Section deviceKeys;
		for (const auto &[key, value] : section) {
			// Ringtone and call-waiting keys start with other words, so this leaves only the two
			// main devices. It also catches unexpected name or UID keys, since every matching key
			// is collected.
			if (key.starts_with("capture") || key.starts_with("playback"))
				deviceKeys.emplace(key, value);
		}
		EXPECT_EQ(deviceKeys, c.expectedDeviceKeys) << c.name;
		EXPECT_EQ(f.hw.uidQueries, c.expectedUIDQueries) << c.name;
	}
}

// Only the capture and playback devices get missing details filled in. Both tone outputs point at
// device 6, which has a list entry and a UID, so the absent keys cannot be explained by a failed
// lookup.
TEST(AudioProfileWrite, TonesOutputsAreNeverLookedUp)
{
	WriteFixture f;
	f.playbackDevices = {{6, "Desk Speaker", false, true, "uid-6"}};
	f.hw.uids = {{6, "uid-6"}};
	AudioProfile p = loadedDefaults("office");
	p.ringtonePlaybackDevice = 6;
	p.callWaitingPlaybackDevice = 6;
	const INIFile ini = f.write({p});
	const auto &section = ini.sections.at("profile.office");
	for (const char *key : {"ringtone_playback_name", "ringtone_playback_uid", "call_waiting_playback_name",
		     "call_waiting_playback_uid"})
		EXPECT_FALSE(section.contains(key)) << key;
	EXPECT_EQ(section.at("ringtone_playback"), "6");
	EXPECT_EQ(section.at("call_waiting_playback"), "6");
}

// Writes three profiles, turns the result into text, parses it and expects equal profiles. The
// values must already be in their cleaned form, for example "veryhigh" and a gain within 0..400,
// because writing normalises them and a loose spelling would not come back the same.
TEST(AudioProfileWrite, ReadsBackUnchanged)
{
	AudioProfile full = loadedDefaults("office");
	full.name = "Office, second floor";
	full.captureDevice = 12;
	full.captureDeviceName = "Mic";
	full.captureDeviceUID = "usb:mic:1";
	// The largest 32-bit id, 4294967295, must survive as a positive number; read through a signed
	// 32-bit type it would turn into -1, the default input.
	full.playbackDevice = 4294967295;
	full.playbackDeviceName = "Spk";
	full.playbackDeviceUID = "usb:spk:1";
	full.ringtonePlaybackDevice = -2;
	full.ringtonePlaybackDeviceName = "Bell";
	full.ringtonePlaybackDeviceUID = "bell";
	full.ringtoneVolumePercent = 0;
	full.callWaitingPlaybackDevice = 3;
	full.callWaitingPlaybackDeviceName = "Beep";
	full.callWaitingPlaybackDeviceUID = "beep";
	full.echoCancellation = true;
	full.echoAdaptive = false;
	full.noiseSuppression = false;
	full.micGainPercent = 400;
	full.micGainEnabled = false;
	full.noiseSuppressionLevel = "veryhigh";
	full.echoTailMs = 0;
	// A delay of 0 is a stored value and must come back as 0, not as absent. The zero volume and
	// echo tail likewise must not be replaced by their defaults of 40 and 200.
	full.echoDelayMs = 0;
	full.routeAcousticCapability = AudioRouteAcousticCapability::openRoute;
	full.routeProcessingOverride = AudioRouteProcessingOverride::openRoute;

	AudioProfile headset = builtInAudioProfiles()[0];
	headset.echoAdaptive = false; // adaptive echo is stored only beside echo cancellation
	// This is the value that loading resets for the headset id under an old policy, so it makes
	// the round trip depend on the version set below.
	headset.micGainPercent = 150;
	headset.routeAcousticCapability = AudioRouteAcousticCapability::isolated;

	const std::vector<AudioProfile> profiles = {full, headset, builtInAudioProfiles()[1]};
	WriteFixture f;
	INIFile ini = f.write(profiles, "speaker", true);
	// Without a readable version of at least 1, the headset's gain of 150 would load as 100 and
	// the comparison would fail.
	ini.set("meta", "audio_policy_version", "2");
	// Going through serialized text also exercises values with commas, blanks and colons, such as
	// "Office, second floor", which a comparison of the in-memory sections would not.
	const auto loaded = readAudioProfiles(INIFile::parse(ini.serialized()), false);
	EXPECT_EQ(loaded.profiles, profiles);
	EXPECT_EQ(loaded.selectedProfileId, "speaker");
	EXPECT_TRUE(loaded.autoProfileSwitchingEnabled);
}

// The writer builds the order from the loaded profiles, so the empty piece and "gone", which has
// no section, disappear on the next save.
TEST(AudioProfileWrite, LoosePiecesOfTheOrderAreDroppedOnRewrite)
{
	const auto loaded = readAudioProfiles(
		INIFile::parse("[profiles]\norder=auto,,a,b,gone\n[profile.a]\nname=A\n[profile.b]\nname=B\n"), false);
	WriteFixture f;
	EXPECT_EQ(f.write(loaded.profiles).sections.at("profiles").at("order"), "auto,a,b");
}

// ---------------------------------------------------------------------------
// Lookups and small rules

TEST(AudioProfileLookup, FindsByExactIdWithFallbacks)
{
	// Profile "a" keeps the name "N" while "b" is renamed, so the returned name shows that the
	// whole profile came from the right entry, not just its id.
	AudioProfile a = loadedDefaults("a");
	AudioProfile b = loadedDefaults("b");
	b.name = "B";
	struct Case {
		const char *name;
		std::vector<AudioProfile> profiles;
		// Absent, "auto" and unknown ids all lead to the first profile in the given list. Only an
		// empty list reaches the built-in headset, so a caller gets a usable profile in every
		// case.
		std::optional<std::string> id;
		std::string expectedId;
		std::string expectedName;
	} cases[] = {
		{"exact id", {a, b}, "b", "b", "B"},
		{"auto gives the first", {b, a}, "auto", "b", "B"},
		{"unknown id gives the first", {a, b}, "c", "a", "N"},
		{"ids compared exactly", {a, b}, "B", "a", "N"},
		{"no id gives the first", {a, b}, std::nullopt, "a", "N"},
		{"empty list gives the built-in headset", {}, "b", "headset", "Headset"},
		{"empty list, no id", {}, std::nullopt, "headset", "Headset"},
	};
	for (const auto &c : cases) {
		const AudioProfile found = audioProfile(c.profiles, c.id);
		EXPECT_EQ(found.id, c.expectedId) << c.name;
		EXPECT_EQ(found.name, c.expectedName) << c.name;
	}
}

// Surrounding whitespace, including the Unicode kinds, is removed and letters are lowered before
// an exact match against words, spellings and the digits 1 to 4. Inner blanks are kept, so "very
// high" is refused although "very-high" is accepted. A lone \xC2 is only half of a two-byte
// character and must neither match nor be read past its end.
TEST(AudioProfileNoiseLevel, Normalises)
{
	struct Case {
		std::optional<std::string> input;
		std::optional<std::string> expected;
	} cases[] = {
		{"low", "low"},
		{"1", "low"},
		{"LOW", "low"},
		{"moderate", "moderate"},
		{"medium", "moderate"},
		{"2", "moderate"},
		{"high", "high"},
		{"3", "high"},
		{"veryhigh", "veryhigh"},
		{"very_high", "veryhigh"},
		{"very-high", "veryhigh"},
		{"4", "veryhigh"},
		{"  Very-High\t", "veryhigh"},
		{"\nhigh\r\n", "high"},
		{"\xC2\xA0high\xE2\x80\xA8", "high"}, // no-break space, line separator
		{"\xE3\x80\x80Low\xC2\x85", "low"},   // ideographic space, next line
		{"very high", std::nullopt},
		{"5", std::nullopt},
		{"0", std::nullopt},
		{"02", std::nullopt},
		{"lo w", std::nullopt},
		{"", std::nullopt},
		{"   ", std::nullopt},
		{"\xC2", std::nullopt},
		{std::nullopt, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(normalizedNoiseSuppressionLevel(c.input), c.expected) << c.input.value_or("<none>");
}

TEST(AudioProfileDeviceClass, ByTransportLabel)
{
	FakeAudioHardware hw;
	// Device 8 is left out to stand for an unreadable transport. Both ends of the 32-bit range, 0
	// and 4294967295, have entries, so the range check is tested at its edges.
	hw.transports = {{1, FakeAudioHardware::kBuiltIn}, {2, FakeAudioHardware::kUsb},
		{3, FakeAudioHardware::kBluetooth}, {4, FakeAudioHardware::kBle}, {5, FakeAudioHardware::kVirtual},
		{6, FakeAudioHardware::kAggregate}, {7, FakeAudioHardware::kOther}, {0, FakeAudioHardware::kUsb},
		{std::numeric_limits<std::uint32_t>::max(), FakeAudioHardware::kBuiltIn}};
	struct Case {
		// Wider than the 32-bit ids of the hardware and possibly absent. Absent, negative and
		// oversized ids must give "unknown"; 4294967297 would otherwise wrap to device 1 and be
		// reported as built in.
		std::optional<std::int64_t> id;
		AudioDeviceClass expected;
	} cases[] = {
		{1, AudioDeviceClass::builtIn},
		{2, AudioDeviceClass::usb},
		{3, AudioDeviceClass::bluetooth},
		{4, AudioDeviceClass::bluetooth},
		{5, AudioDeviceClass::virtual_},
		{6, AudioDeviceClass::aggregate},
		{7, AudioDeviceClass::unknown}, // a label with no class
		{8, AudioDeviceClass::unknown}, // transport unreadable
		{0, AudioDeviceClass::usb},
		{std::int64_t{std::numeric_limits<std::uint32_t>::max()}, AudioDeviceClass::builtIn},
		{kBeyond32Bits + 1, AudioDeviceClass::unknown}, // would wrap to device 1
		{-1, AudioDeviceClass::unknown},
		{std::nullopt, AudioDeviceClass::unknown},
	};
	for (const auto &c : cases)
		EXPECT_EQ(deviceClass(c.id, hw), c.expected) << (c.id ? std::to_string(*c.id) : "<none>");
}

// ---------------------------------------------------------------------------
// Effective profile

AudioProfile processingProfile()
{
	// Every field that the isolated form resets has a different value here, apart from the tested
	// rule: gain 250 against 100, gain off against on, tail 300 against 0, delay 40 against none.
	// A reset that did not happen therefore shows up.
	AudioProfile p = loadedDefaults("office");
	p.captureDevice = 5;
	p.captureDeviceName = "Mic";
	p.playbackDevice = 6;
	p.echoAdaptive = true;
	p.micGainPercent = 250;
	p.micGainEnabled = false;
	p.noiseSuppressionLevel = "high";
	p.echoTailMs = 300;
	p.echoDelayMs = 40;
	p.ringtoneVolumePercent = 70;
	return p;
}

// States the expected result independently of the code under test. Gain goes to a neutral 100 and
// is switched on; the noise level, devices, ids and route settings stay as they were. The argument
// is a copy, so the caller's profile is not changed.
AudioProfile isolatedForm(AudioProfile p)
{
	p.echoCancellation = false;
	p.echoAdaptive = false;
	p.noiseSuppression = false;
	p.micGainPercent = 100;
	p.micGainEnabled = true;
	p.echoTailMs = 0;
	p.echoDelayMs = std::nullopt;
	return p;
}

// An override of isolated or open decides alone. With the automatic override only an isolated
// capability drops processing; unknown and open routes keep the profile as it is.
TEST(AudioProfileEffective, IsolatedRoutesDropVoiceProcessing)
{
	using Cap = AudioRouteAcousticCapability;
	using Ovr = AudioRouteProcessingOverride;
	struct Case {
		const char *name;
		Cap capability;
		Ovr override_;
		// The devices handed to effective(), which may differ from those stored in the profile.
		// The rows with -7, -9999 and oversized ids show that ids naming no device leave the
		// decision unchanged.
		std::int64_t capture;
		std::int64_t playback;
		bool isolated;
	} cases[] = {
		{"override isolated beats an open route", Cap::openRoute, Ovr::isolated, 5, 6, true},
		{"override isolated with unknown capability", Cap::unknown, Ovr::isolated, -1, -2, true},
		{"override open beats an isolated capability", Cap::isolated, Ovr::openRoute, 5, 6, false},
		{"automatic follows an isolated capability", Cap::isolated, Ovr::automatic, 5, 6, true},
		{"automatic with unknown capability", Cap::unknown, Ovr::automatic, 5, 6, false},
		{"automatic with an open route", Cap::openRoute, Ovr::automatic, 5, 6, false},
		{"system defaults resolved", Cap::isolated, Ovr::automatic, -1, -2, true},
		{"devices that name nothing", Cap::isolated, Ovr::automatic, -7, -9999, true},
		{"ids beyond 32 bits", Cap::unknown, Ovr::automatic, kBeyond32Bits, kBeyond32Bits, false},
	};
	for (const auto &c : cases) {
		// Each row runs with and without default devices and must give the same answer, so a
		// missing default input or output cannot alter the result.
		for (const bool withDefaults : {true, false}) {
			FakeAudioHardware hw;
			if (withDefaults) {
				hw.defaultInput = 1;
				hw.defaultOutput = 2;
			}
			hw.transports = {{1, FakeAudioHardware::kBuiltIn}, {2, FakeAudioHardware::kBuiltIn},
				{5, FakeAudioHardware::kUsb}, {6, FakeAudioHardware::kUsb}};
			AudioProfile p = processingProfile();
			p.routeAcousticCapability = c.capability;
			p.routeProcessingOverride = c.override_;
			// Built after capability and override were set, so the expected profile carries them
			// too. The isolated form must keep both settings rather than rewrite them.
			const AudioProfile expected = c.isolated ? isolatedForm(p) : p;
			EXPECT_EQ(p.effective(c.capture, c.playback, hw), expected)
				<< c.name << (withDefaults ? "" : ", no defaults");
		}
	}
}

// Spells the fields out one by one instead of relying on isolatedForm(), so a mistake in that
// helper cannot hide a wrong result. The noise level stays "high" even though noise suppression
// itself is off.
TEST(AudioProfileEffective, IsolatedFormKeepsEverythingElse)
{
	FakeAudioHardware hw;
	AudioProfile p = processingProfile();
	p.routeProcessingOverride = AudioRouteProcessingOverride::isolated;
	p.routeAcousticCapability = AudioRouteAcousticCapability::openRoute;
	const AudioProfile e = p.effective(5, 6, hw);
	EXPECT_FALSE(e.echoCancellation);
	EXPECT_FALSE(e.echoAdaptive);
	EXPECT_FALSE(e.noiseSuppression);
	EXPECT_EQ(e.micGainPercent, 100);
	EXPECT_TRUE(e.micGainEnabled);
	EXPECT_EQ(e.echoTailMs, 0);
	EXPECT_EQ(e.echoDelayMs, std::nullopt);
	EXPECT_EQ(e.noiseSuppressionLevel, "high");
	EXPECT_EQ(e.routeAcousticCapability, AudioRouteAcousticCapability::openRoute);
	EXPECT_EQ(e.routeProcessingOverride, AudioRouteProcessingOverride::isolated);
	EXPECT_EQ(e.captureDevice, 5);
	EXPECT_EQ(e.captureDeviceName, "Mic");
	EXPECT_EQ(e.ringtoneVolumePercent, 70);
	EXPECT_EQ(e.id, p.id);
	EXPECT_EQ(e.name, p.name);
}

// ---------------------------------------------------------------------------
// Privacy token

TEST(AudioProfileToken, MagnitudeOfTheSignedHash)
{
	struct Case {
		// The 64 bits are read as a signed number and its magnitude is printed in hex without a
		// sign. For 0xFFFFFFFFFFFFFF00 that number is -256, and 256 is "100". The most negative
		// value has no positive counterpart in 64 signed bits, so it must be handled without
		// signed negation.
		std::uint64_t hash;
		const char *expected;
	} cases[] = {
		{0, "0"}, {1, "1"}, {0xABCull, "abc"}, {0x7FFFFFFFFFFFFFFFull, "7fffffffffffffff"},
		{0xFFFFFFFFFFFFFFFFull, "1"},                // -1
		{0xFFFFFFFFFFFFFF00ull, "100"},              // -256
		{0x8000000000000001ull, "7fffffffffffffff"}, // most negative + 1
		{0x8000000000000000ull, "8000000000000000"}, // most negative counts as 2^63
	};
	for (const auto &c : cases)
		EXPECT_EQ(audio_profile_detail::signedHashMagnitudeHex(c.hash), c.expected) << std::hex << c.hash;
}

// The token depends on the profile id, the salt and a key that stays the same within a run.
// Changing any one of the three must change the token, while a new profile name must not.
TEST(AudioProfileToken, StableWithinARunAndKeyedBySaltAndRun)
{
	// The two salts are default constructed, and the comparison further down relies on them having
	// different values.
	const Uuid salt;
	const Uuid otherSalt;
	AudioProfile headset = builtInAudioProfiles()[0];
	AudioProfile renamed = headset;
	renamed.name = "Something else";

	const std::string token = profileDiagnosticToken(headset, salt);
	// Allows "0" or up to 16 lower-case hex digits without a leading zero. A minus sign from a
	// negative hash would not match.
	EXPECT_TRUE(std::regex_match(token, std::regex("profile\\.(0|[1-9a-f][0-9a-f]{0,15})"))) << token;
	EXPECT_EQ(profileDiagnosticToken(headset, salt), token);
	EXPECT_EQ(profileDiagnosticToken(renamed, salt), token) << "the name is not part of the token";
	// Ties the public call to the detailed one: given the id text and the run's key explicitly, it
	// must produce the same token. This makes the check with another key below a fair comparison.
	EXPECT_EQ(audio_profile_detail::profileDiagnosticToken("headset", salt, audio_profile_detail::runTokenKey()),
		token);

	EXPECT_NE(profileDiagnosticToken(headset, otherSalt), token);
	EXPECT_NE(profileDiagnosticToken(builtInAudioProfiles()[1], salt), token);

	// Another run draws another key.
	audio_profile_detail::TokenKey otherKey = audio_profile_detail::runTokenKey();
	// Flips a single bit in a local copy, so the run's own key is untouched and the changed token
	// can only come from that bit.
	otherKey[0] ^= 0x01;
	EXPECT_NE(audio_profile_detail::profileDiagnosticToken("headset", salt, otherKey), token);
}

TEST(AudioProfileToken, SpreadsAndNeverShowsANegativeHash)
{
	const Uuid salt;
	std::set<std::string> seen;
	// Many ids are used so that hashes with the top bit set are very likely to occur, which a few
	// fixed profiles could not promise.
	for (int i = 0; i < 512; ++i) {
		AudioProfile p;
		p.id = "profile-" + std::to_string(i);
		const std::string token = profileDiagnosticToken(p, salt);
		const std::string hex = token.substr(std::string("profile.").size());
		ASSERT_FALSE(hex.empty()) << token;
		ASSERT_LE(hex.size(), 16u) << token;
		// Read as a signed number, a hash's magnitude is at most 2^63.
		if (hex.size() == 16) {
			// With all 16 digits present, the first is at most 7, since a larger one would exceed
			// 2^63. The single exception is 2^63 itself, the magnitude of the most negative value.
			EXPECT_TRUE(hex[0] <= '7' || hex == "8000000000000000") << token;
		}
		// The id must not be readable in the token, not even as a part of it.
		EXPECT_EQ(token.find(p.id), std::string::npos);
		seen.insert(token);
	}
	// A set drops duplicates, so a size of 512 means that no two ids shared a token under the same
	// salt.
	EXPECT_EQ(seen.size(), 512u);
}

} // namespace
} // namespace rovuzo
