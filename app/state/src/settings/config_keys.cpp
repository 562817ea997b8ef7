// The config.ini key tables and the codecs of their values.
#include <rovuzo/app/accounts/line_transport.h>
#include <rovuzo/app/settings/config_keys.h>

#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <limits>
#include <set>

namespace rovuzo {

std::optional<std::string> ConfigKeyReader::text() const
{
	if (auto value = file.string(section, key))
		return value;
	if (!alias.empty())
		return file.string(section, alias);
	return std::nullopt;
}

void ConfigKeyWriter::put(std::string_view text) const
{
	file.set(section, key, text);
	if (!alias.empty())
		file.set(section, alias, text);
}

bool metaVersionBelow(const INIFile &file, std::string_view key, std::int64_t current)
{
	auto v = file.integer("meta", key);
	return !v || *v < current;
}

void normaliseRtpPortRange(SipStackSettings &sip)
{
	if (sip.rtpPort == 0)
		sip.rtpPortRange = 0;
	else
		sip.rtpPortRange =
			std::min<std::uint32_t>(sip.rtpPortRange, sip.rtpPort >= 65535 ? 0 : 65535 - sip.rtpPort);
}

bool withinLineTextLimit(std::string_view text)
{
	std::size_t characters = 0;
	for (char c : text)
		if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > maxLineTextCharacters)
			return false;
	return true;
}

namespace {

std::string overlongNote(const ConfigKeyReader &r)
{
	return "Config: [" + r.section + "] " + std::string(r.key) + " is longer than " +
	       formatInt(static_cast<std::int64_t>(maxLineTextCharacters)) + " characters; left out";
}

constexpr auto kUInt32Max = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());

std::string flagText(bool value)
{
	return value ? "1" : "0";
}

// A codec over the key's text alone: `parse` gives the value a text stands for,
// or nothing to leave the current value; a missing key leaves it too.
template <typename T, typename Parse, typename Format>
ConfigCodec<T> textCodec(Parse parse, Format format)
{
	return {[parse](const ConfigKeyReader &r, T &value) {
			if (auto text = r.text()) {
				if (std::optional<T> parsed = parse(std::string_view(*text)))
					value = std::move(*parsed);
			}
		},
		[format](const ConfigKeyWriter &w, const T &value) { w.put(format(value)); }};
}

// "1"/"0"; "1", "true" or "yes" in any case reads as true, any other text as false.
ConfigCodec<bool> flag()
{
	return textCodec<bool>(
		[](std::string_view text) { return std::optional<bool>(INIFile::booleanValue(text)); }, flagText);
}

// The same codec, with a missing key giving `initial` instead of leaving the value.
template <typename T>
ConfigCodec<T> missingGives(ConfigCodec<T> codec, T initial)
{
	return {[read = codec.read, initial](const ConfigKeyReader &r, T &value) {
			if (r.text())
				read(r, value);
			else
				value = initial;
		},
		codec.write};
}

ConfigCodec<std::string> text()
{
	return textCodec<std::string>([](std::string_view text) { return std::optional<std::string>(text); },
		[](const std::string &v) { return v; });
}

// Text of at most maxLineTextCharacters; a longer value is left out and noted.
ConfigCodec<std::string> lineText()
{
	return {[](const ConfigKeyReader &r, std::string &value) {
			if (auto text = r.text()) {
				if (withinLineTextLimit(*text))
					value = std::move(*text);
				else
					r.note(overlongNote(r));
			}
		},
		[](const ConfigKeyWriter &w, const std::string &value) { w.put(value); }};
}

// A whole decimal number; `fromStored` turns it into the member's value on
// reading and `toStored` the member's value into the number on writing.
template <typename T>
ConfigCodec<T> number(std::function<T(std::int64_t)> fromStored, std::function<std::int64_t(T)> toStored)
{
	return textCodec<T>(
		[fromStored](std::string_view text) -> std::optional<T> {
			if (auto v = parseInt64(text))
				return fromStored(*v);
			return std::nullopt;
		},
		[toStored](const T &v) { return formatInt(toStored(v)); });
}

// The same bounds in both directions.
ConfigCodec<std::int64_t> clampedNumber(std::int64_t lo, std::int64_t hi)
{
	auto clamp = [lo, hi](std::int64_t v) { return std::clamp(v, lo, hi); };
	return number<std::int64_t>(clamp, clamp);
}

// Read through `fromStored`, written as held.
ConfigCodec<std::uint32_t> unsignedNumber(std::function<std::uint32_t(std::int64_t)> fromStored)
{
	return number<std::uint32_t>(std::move(fromStored), [](std::uint32_t v) { return std::int64_t{v}; });
}

std::function<std::uint32_t(std::int64_t)> clampedTo(std::int64_t lo, std::int64_t hi)
{
	return [lo, hi](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp(v, lo, hi)); };
}

template <typename E>
ConfigCodec<E> choice(const EnumTable<E> &table)
{
	return textCodec<E>([&table](std::string_view text) { return table.fromRaw(text); },
		[&table](E v) { return std::string(table.raw(v)); });
}

std::int64_t snappedStatsInterval(std::int64_t seconds)
{
	if (seconds < 4)
		return 2;
	if (seconds < 8)
		return 5;
	return 10;
}

std::uint32_t rtpPortFrom(std::int64_t value)
{
	if (value <= 0)
		return 0;
	if (value > 65533)
		return 65534;
	if (value < 1024)
		return 1024;
	return static_cast<std::uint32_t>(value & ~std::int64_t{1});
}

std::uint32_t registrationRefreshFrom(std::int64_t value)
{
	if (value <= 0)
		return 0;
	if (value < 60)
		return 60;
	if (value > 3599)
		return 3600;
	return static_cast<std::uint32_t>(value);
}

// Stored as a flag: true turns header tracing on; false leaves the mode.
ConfigCodec<SipTraceMode> traceFlag()
{
	return textCodec<SipTraceMode>(
		// The mode's own name, as the start-up line shows it, reads as a true flag.
		[](std::string_view text) {
			return INIFile::booleanValue(text) || equalsIgnoringAsciiCase(text, "headers")
				       ? std::optional(SipTraceMode::headers)
				       : std::nullopt;
		},
		[](SipTraceMode mode) { return flagText(mode == SipTraceMode::headers); });
}

// A policy other than asking: "ask" reads as no value and is written as "parallel".
ConfigCodec<NewOutgoingCallPolicy> busyPolicy()
{
	return textCodec<NewOutgoingCallPolicy>(
		[](std::string_view text) -> std::optional<NewOutgoingCallPolicy> {
			auto v = kNewOutgoingCallPolicies.fromRaw(text);
			if (v == NewOutgoingCallPolicy::ask)
				return std::nullopt;
			return v;
		},
		[](NewOutgoingCallPolicy v) {
			return std::string(
				rawValue(v == NewOutgoingCallPolicy::ask ? NewOutgoingCallPolicy::parallel : v));
		});
}

// The stored driver is kept only where the backend policy allows it; anything
// else, a missing key included, gives the bridge.
ConfigCodec<EngineAudioDriver> audioDriver()
{
	return {[](const ConfigKeyReader &r, EngineAudioDriver &value) {
			const auto stored = r.text();
			std::set<std::string> supported;
			for (auto driver : kEngineAudioDrivers.cases())
				supported.emplace(rawValue(driver));
			const std::string resolved = PersistedAudioBackendPolicy::resolvedValue(stored,
				r.file.boolean(r.section, "audio_driver_user_configured").value_or(false),
				r.file.integer("meta", "audio_backend_policy_version").value_or(0), supported,
				std::string(rawValue(EngineAudioDriver::rovuzoBridge)));
			value = kEngineAudioDrivers.fromRawOr(resolved, EngineAudioDriver::rovuzoBridge);
			if (stored && *stored != resolved)
				r.note("Migrating implicit legacy audio backend to Rovuzo Audio Bridge; legacy engines "
				       "remain selectable rollback options");
		},
		choice(kEngineAudioDrivers).write};
}

// True only when stored true under the current TLS verification policy.
ConfigCodec<bool> selfSignedFlag()
{
	return {[](const ConfigKeyReader &r, bool &value) {
			const auto text = r.text();
			const bool stored = text && INIFile::booleanValue(*text);
			const bool current = !metaVersionBelow(
				r.file, "tls_verification_policy_version", AppState::tlsVerificationPolicyVersion);
			value = stored && current;
			if (stored && !current)
				r.note("TLS certificates are checked from this version: Allow self-signed TLS turned "
				       "off once");
		},
		flag().write};
}

// Taken as stored only under the user's marker; without it the switch is on.
ConfigCodec<bool> usbHidSwitch()
{
	return {[](const ConfigKeyReader &r, bool &value) {
			const auto text = r.text();
			if (r.file.boolean(r.section, "usb_hid_user_configured").value_or(false)) {
				if (text)
					value = INIFile::booleanValue(*text);
				return;
			}
			if (text && !INIFile::booleanValue(*text))
				r.note("Remote USB HID enabled by default; previous false value had no explicit user "
				       "marker");
			value = true;
		},
		flag().write};
}

// The readable entries of a JSON array of bindings; each entry that does not
// decode is described in `skipped`. None when the text is no JSON array.
std::optional<std::vector<HookSwitchBinding>> readableHookSwitchBindings(
	std::string_view text, std::vector<std::string> &skipped, std::string &error)
{
	Json doc;
	try {
		doc = json::parse(text);
	} catch (const JsonDecodeError &e) {
		error = e.what();
		return std::nullopt;
	}
	if (!doc.is_array()) {
		error = "expected an array of bindings";
		return std::nullopt;
	}
	std::vector<HookSwitchBinding> out;
	for (std::size_t i = 0; i < doc.size(); ++i) {
		try {
			out.push_back(HookSwitchBinding::fromJson(doc[i]));
		} catch (const JsonDecodeError &e) {
			skipped.push_back("binding " + std::to_string(i) + ": " + e.what());
		}
	}
	return out;
}

// A JSON array, later duplicates dropped; an entry that does not decode is
// skipped with a note. While the list is empty the single binding of the
// older mirror keys is taken; the mirror keys are written from the first
// binding. An empty list writes nothing.
ConfigCodec<std::vector<HookSwitchBinding>> hookSwitchBindings()
{
	return {[](const ConfigKeyReader &r, std::vector<HookSwitchBinding> &value) {
			if (auto json = r.text()) {
				std::vector<std::string> skipped;
				std::string error;
				auto bindings = readableHookSwitchBindings(*json, skipped, error);
				for (const auto &s : skipped)
					r.note("Remote USB HID hook switch binding skipped: " + s);
				if (bindings && (!bindings->empty() || skipped.empty()))
					value = uniqueHookSwitchBindings(*bindings);
				else
					r.note("Remote USB HID hook switch bindings parse failed; falling back to "
					       "legacy keys error=" +
						(bindings ? std::string("no readable binding") : error));
			}
			if (value.empty()) {
				if (auto legacy = legacyHookSwitchBinding(r.file, r.section))
					value = {*legacy};
			}
		},
		[](const ConfigKeyWriter &w, const std::vector<HookSwitchBinding> &value) {
			if (value.empty())
				return;
			if (const std::string json = encodeHookSwitchBindings(value); !json.empty())
				w.put(json);
			writeHookSwitchBindingMirrorKeys(w.file, w.section, value.front());
		}};
}

// Trimmed; an empty text is no name.
ConfigCodec<std::optional<std::string>> optionalName()
{
	return {[](const ConfigKeyReader &r, std::optional<std::string> &value) {
			if (auto text = r.text()) {
				auto trimmed = trimWhitespaceAndNewlines(*text);
				if (!withinLineTextLimit(trimmed))
					r.note(overlongNote(r));
				else
					value = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
			}
		},
		[](const ConfigKeyWriter &w, const std::optional<std::string> &v) { w.put(v.value_or("")); }};
}

// The raw number; a number that is no transport gives TLS.
ConfigCodec<SipTransport> transport()
{
	return number<SipTransport>([](std::int64_t v) { return sipTransportFromRaw(v).value_or(SipTransport::tls); },
		[](SipTransport t) { return std::int64_t{rawValue(t)}; });
}

// Missing or unknown: custom when the line has a proxy host, else automatic.
ConfigCodec<SipProxyMode> proxyMode()
{
	return {[](const ConfigKeyReader &r, SipProxyMode &value) {
			if (auto text = r.text()) {
				if (auto mode = kSipProxyModes.fromRaw(*text)) {
					value = *mode;
					return;
				}
			}
			const auto proxy = r.file.string(r.section, "proxy").value_or("");
			value = trimWhitespaceAndNewlines(proxy).empty() ? SipProxyMode::auto_ : SipProxyMode::custom;
		},
		choice(kSipProxyModes).write};
}

// Only under the current media security policy; a missing key is the line's
// transport's default (read after the transport), and only a requirement
// that differs from that default is written, so a line whose transport is
// changed in the file takes the new transport's default.
ConfigKey<SipAccount> srtpRequirement()
{
	return {"account.", "require_srtp", {},
		[](const ConfigKeyReader &r, SipAccount &line) {
			const auto text = r.text();
			line.requireSRTP =
				!metaVersionBelow(r.file, "media_security_policy_version",
					AppState::mediaSecurityPolicyVersion) &&
				(text ? INIFile::booleanValue(*text) : srtpRequiredByDefault(line.transport));
		},
		[](const ConfigKeyWriter &w, const SipAccount &line) {
			if (line.requireSRTP != srtpRequiredByDefault(line.transport))
				w.put(line.requireSRTP ? "1" : "0");
		}};
}

template <auto... Path>
constexpr ConfigMember<Path...> member{};

} // namespace

const std::vector<ConfigKey<AppSettings>> &appSettingsConfigKeys()
{
	using S = AppSettings;
	using Sip = SipStackSettings;
	auto key = [](std::string_view section, std::string_view name, auto m, auto codec,
			   std::string_view alias = {}) { return configKey<S>(section, name, m, codec, alias); };
	const auto nonNegative = clampedNumber(0, std::numeric_limits<std::int64_t>::max());
	static const std::vector<ConfigKey<S>> rows = {
		key("ui", "show_device_gain", member<&S::showDeviceGain>, flag()),
		key("ui", "show_dialpad", member<&S::showDialPad>, flag()),

		key("logging", "enabled", member<&S::loggingEnabled>, flag()),
		key("logging", "sip_trace", member<&S::sipTraceMode>, traceFlag()),
		key("logging", "sip_summary", member<&S::sipSummaryEnabled>, flag()),
		key("logging", "sip_capture_default_content", member<&S::sipCaptureDefaultContentMode>,
			choice(kSipCaptureContentModes)),
		key("logging", "call_stats_sampling", member<&S::callStatsSamplingEnabled>, flag()),
		key("logging", "call_stats_mode", member<&S::callStatsJournalMode>, choice(kCallStatsJournalModes)),
		key("logging", "call_stats_interval", member<&S::callStatsSamplingInterval>,
			number<std::int64_t>(snappedStatsInterval, snappedStatsInterval)),

		key("sounds", "enabled", member<&S::soundsEnabled>, flag()),
		key("sounds", "dtmf_feedback", member<&S::dtmfFeedbackMode>, choice(kDTMFFeedbackModes)),

		key("engine", "audio_latency", member<&S::engineAudioLatency>, choice(kEngineAudioLatencyProfiles)),
		key("engine", "audio_driver", member<&S::engineAudioDriver>, audioDriver()),
		key("engine", "audio_driver_user_configured", member<&S::engineAudioDriverUserConfigured>,
			missingGives(flag(), false)),
		key("engine", "log_level", member<&S::engineLogLevel>, choice(kEngineLogLevels)),

		key("sip", "allow_self_signed", member<&S::sipSettings, &Sip::allowSelfSigned>, selfSignedFlag()),
		// Present but empty: no STUN server; missing: the default one.
		key("sip", "stun", member<&S::sipSettings, &Sip::stunServer>, text()),
		key("sip", "use_standard_ports", member<&S::sipSettings, &Sip::useStandardSipPorts>, flag()),
		key("sip", "sip_port", member<&S::sipSettings, &Sip::sipListenPort>,
			unsignedNumber(clampedTo(0, 65535))),
		key("sip", "rtp_port", member<&S::sipSettings, &Sip::rtpPort>, unsignedNumber(rtpPortFrom)),
		key("sip", "rtp_port_range", member<&S::sipSettings, &Sip::rtpPortRange>,
			unsignedNumber(clampedTo(0, kUInt32Max))),
		key("sip", "dns_mode", member<&S::sipSettings, &Sip::dnsMode>, choice(kSipDNSModes)),
		key("sip", "dns_servers", member<&S::sipSettings, &Sip::dnsServers>, text()),
		key("sip", "roaming_strategy", member<&S::sipSettings, &Sip::roamingStrategy>,
			choice(kSipNetworkRoamingStrategies)),
		key("sip", "registration_refresh", member<&S::sipSettings, &Sip::registrationRefreshSeconds>,
			unsignedNumber(registrationRefreshFrom)),

		key("calls", "auto_hang_enabled", member<&S::autoHangEnabled>, flag()),
		key("calls", "auto_hang_seconds", member<&S::autoHangSeconds>, nonNegative),
		key("calls", "audio_device_prep_enabled", member<&S::audioDevicePrepEnabled>, flag(), "prewarm_mic"),
		key("calls", "audio_device_prep_ms", member<&S::audioDevicePrepDurationMs>, clampedNumber(0, 10000),
			"prewarm_mic_ms"),
		key("calls", "new_outgoing_call_policy", member<&S::newOutgoingCallPolicy>,
			choice(kNewOutgoingCallPolicies)),
		key("calls", "do_not_disturb", member<&S::doNotDisturb>, flag()),
		key("calls", "incoming_policy", member<&S::incomingCallPolicy>, choice(kIncomingCallPolicies)),
		key("calls", "auto_answer_delay_seconds", member<&S::autoAnswerDelaySeconds>, nonNegative),
		key("calls", "auto_reject_delay_seconds", member<&S::autoRejectDelaySeconds>, nonNegative),
		key("calls", "max_simultaneous", member<&S::sipSettings, &Sip::maxSimultaneousCalls>,
			unsignedNumber(clampedTo(0, kUInt32Max))),
		key("calls", "auto_answer_while_busy", member<&S::autoAnswerWhileBusy>, flag()),
		key("calls", "auto_answer_while_busy_policy", member<&S::autoAnswerWhileBusyPolicy>, busyPolicy()),
		key("calls", "incoming_while_busy_alert", member<&S::incomingWhileBusyAlert>,
			choice(kIncomingWhileBusyAlerts)),
		key("calls", "incoming_popup_enabled", member<&S::incomingCallPopupEnabled>, flag()),
		key("calls", "ask_default_url_handler", member<&S::askToBecomeDefaultCallHandler>, flag()),
		key("calls", "link_sip_capture", member<&S::callLinksMayArmSipCapture>, flag()),

		key("updates", "auto_check", member<&S::updatesAutomaticChecksEnabled>, flag()),
		key("updates", "channel", member<&S::updatesChannel>, choice(kUpdateChannels)),

		key("contacts", "mode", member<&S::contactsMode>, choice(kContactsModes)),
		key("contacts", "internal_presence_enabled", member<&S::internalContactsPresenceEnabled>, flag()),

		key("remote", "usb_hid_user_configured", member<&S::remoteUSBHIDUserConfigured>,
			missingGives(flag(), false)),
		key("remote", "usb_hid_enabled", member<&S::remoteUSBHIDEnabled>, usbHidSwitch()),
		key("remote", "usb_hid_diagnostics", member<&S::remoteUSBHIDDiagnosticsEnabled>, flag()),
		key("remote", "headset_mute_sync", member<&S::remoteHeadsetMuteSyncEnabled>,
			missingGives(flag(), false)),
		key("remote", "hook_switch_bindings", member<&S::remoteHookSwitchBindings>, hookSwitchBindings()),

	};
	return rows;
}

const std::vector<ConfigKey<SipAccount>> &lineConfigKeys()
{
	using A = SipAccount;
	auto key = [](std::string_view name, auto m, auto codec) { return configKey<A>("account.", name, m, codec); };
	static const std::vector<ConfigKey<A>> rows = {
		key("enabled", member<&A::enabled>, flag()),
		key("name", member<&A::name>, lineText()),
		key("display_name", member<&A::outgoingDisplayName>, optionalName()),
		key("domain", member<&A::domain>, lineText()),
		key("proxy", member<&A::proxyHost>, lineText()),
		key("proxy_mode", member<&A::proxyMode>, proxyMode()),
		key("username", member<&A::username>, lineText()),
		key("transport", member<&A::transport>, transport()),
		srtpRequirement(),
		key("auto_reject_incoming", member<&A::autoRejectIncoming>, flag()),
		key("codec_override", member<&A::codecOverrideEnabled>, flag()),
		key("tls_fingerprint", member<&A::tlsCertificateFingerprint>, lineText()),
	};
	return rows;
}

std::optional<std::string> unreadableHookSwitchBindingsText(const INIFile &file)
{
	const auto text = file.string("remote", "hook_switch_bindings");
	if (!text || trimWhitespaceAndNewlines(*text).empty())
		return std::nullopt;
	std::vector<std::string> skipped;
	std::string error;
	const auto bindings = readableHookSwitchBindings(*text, skipped, error);
	if (bindings && (!bindings->empty() || skipped.empty()))
		return std::nullopt;
	return text;
}

} // namespace rovuzo
