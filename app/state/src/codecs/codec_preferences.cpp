/*
 * Reads and writes codec lists in an INI section and orders them. Loading starts from the built-in
 * defaults, sorts them by the saved "order" and then overlays each codec's own keys, so a missing
 * key leaves the default and an unknown id adds nothing. Opus has its own reader, because settings
 * saved under its former stereo id still count. The remaining functions sort lists and bring a
 * line's Opus settings into step with the global ones.
 */
#include <rovuzo/app/codecs/codec_preferences.h>
#include <rovuzo/core/support/numfmt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rovuzo {

namespace {

constexpr std::string_view kOpusId = "opus/48000/1";
constexpr std::string_view kFormerStereoOpusId = "opus/48000/2";
constexpr std::string_view kFormerStereoOpusSuffix = "opus_48000_2";

std::string key(std::string_view prefix, std::string_view suffix)
{
	std::string k(prefix);
	k += suffix;
	return k;
}

std::uint8_t clampPriority(std::int64_t v)
{
	// Clamped before the cast, which would otherwise wrap: 300 becomes 255 instead of 44, and -5
	// becomes 0.
	return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// The result is empty only if both values are missing.
std::optional<std::int64_t> larger(std::optional<std::int64_t> a, std::optional<std::int64_t> b)
{
	if (a && b)
		return std::max(*a, *b);
	return a ? a : b;
}

// The ids named by "order": split at ",", empty pieces dropped (pieces are not
// trimmed), the former stereo Opus id read as the current one, repeats dropped.
std::vector<std::string> orderedIds(std::string_view text)
{
	std::vector<std::string> ids;
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t end = text.find(',', start);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view piece = text.substr(start, end - start);
		if (!piece.empty()) {
			if (piece == kFormerStereoOpusId)
				piece = kOpusId;
			if (std::find(ids.begin(), ids.end(), piece) == ids.end())
				ids.emplace_back(piece);
		}
		// Steps past the comma; after the last piece start is size + 1, which ends the loop.
		start = end + 1;
	}
	return ids;
}

// Ids missing from the list share the last position, and the stable sort leaves them in their
// previous order after the named ones.
void sortByOrder(std::vector<CodecProfile> &codecs, const std::vector<std::string> &ids)
{
	std::stable_sort(codecs.begin(), codecs.end(),
		[&](const CodecProfile &a, const CodecProfile &b) { return codecPrecedesInOrder(a, b, ids); });
}

void readOpus(const INIFile &ini, std::string_view section, CodecProfile &codec)
{
	const std::string suffix = codecKeySuffix(codec.id());
	const auto formerEnabled = ini.boolean(section, key("enable_", kFormerStereoOpusSuffix));
	const auto enabled = ini.boolean(section, key("enable_", suffix));
	// The former stereo entry wins when it is on: former 1 and current 0 give on. A former 0
	// counts only if the current key is missing.
	if (formerEnabled.value_or(false))
		codec.enabled = true;
	else if (enabled)
		codec.enabled = *enabled;
	else if (formerEnabled)
		codec.enabled = false;

	// With both ids present the larger number wins: priorities 100 and 130 give 130.
	if (auto p = larger(ini.integer(section, key("priority_", suffix)),
		    ini.integer(section, key("priority_", kFormerStereoOpusSuffix))))
		codec.priority = clampPriority(*p);
	if (auto b = larger(ini.integer(section, key("bitrate_", suffix)),
		    ini.integer(section, key("bitrate_", kFormerStereoOpusSuffix))))
		codec.maxBitrate = *b;

	// Here the current key comes first and the former one is just a fallback.
	if (auto cbr = ini.boolean(section, key("cbr_", suffix)))
		codec.cbr = *cbr;
	else if (auto formerCbr = ini.boolean(section, key("cbr_", kFormerStereoOpusSuffix)))
		codec.cbr = *formerCbr;

	codec.channels = 1;
}

void readCodec(const INIFile &ini, std::string_view section, CodecProfile &codec)
{
	const std::string suffix = codecKeySuffix(codec.id());
	if (auto v = ini.boolean(section, key("enable_", suffix)))
		codec.enabled = *v;
	if (auto v = ini.integer(section, key("priority_", suffix)))
		codec.priority = clampPriority(*v);
	if (auto v = ini.integer(section, key("bitrate_", suffix)))
		codec.maxBitrate = *v;
	if (auto v = ini.integer(section, key("channels_", suffix)))
		codec.channels = *v;
	if (auto v = ini.boolean(section, key("cbr_", suffix)))
		codec.cbr = *v;
	if (codec.isOpus())
		codec.channels = 1;
}

} // namespace

// "PCMU/8000/1" becomes "pcmu_8000_1". Reader and writer share this, so changing it would cut off
// settings already saved.
std::string codecKeySuffix(std::string_view codecId)
{
	std::string out(codecId);
	for (char &c : out) {
		if (c == '/')
			c = '_';
		else if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	}
	return out;
}

std::vector<CodecProfile> loadCodecPreferences(const INIFile &ini, std::string_view section)
{
	std::vector<CodecProfile> codecs = CodecProfile::defaults();
	if (auto order = ini.string(section, "order"))
		sortByOrder(codecs, orderedIds(*order));
	// Runs after the sort, so a priority read here does not move its codec in the list.
	for (CodecProfile &codec : codecs) {
		if (codec.id() == kOpusId)
			readOpus(ini, section, codec);
		else
			readCodec(ini, section, codec);
	}
	return codecs;
}

void writeCodecPreferences(INIFile &ini, const std::vector<CodecProfile> &codecs, std::string_view section)
{
	std::string order;
	for (const CodecProfile &codec : codecs) {
		if (!order.empty())
			order += ',';
		// The list's own order is saved, whatever the priorities say.
		order += codec.id();
	}
	ini.set(section, "order", order);
	for (const CodecProfile &codec : codecs) {
		const std::string suffix = codecKeySuffix(codec.id());
		ini.set(section, key("enable_", suffix), codec.enabled ? "1" : "0");
		ini.set(section, key("priority_", suffix), formatInt(codec.priority));
		ini.set(section, key("bitrate_", suffix), formatInt(codec.maxBitrate));
		ini.set(section, key("channels_", suffix),
			formatInt(codec.isOpus() ? std::int64_t{1} : codec.channels));
		ini.set(section, key("cbr_", suffix), codec.cbr ? "1" : "0");
	}
}

// For each Opus entry the bitrate and cbr come from the global list, while enabled, priority and
// position remain the line's own. setAside tells the caller that at least one line value gave way
// to a different global one.
OpusCheckResult applyGlobalOpusSettings(
	const std::vector<CodecProfile> &lineCodecs, const std::vector<CodecProfile> &globalCodecs)
{
	OpusCheckResult result;
	result.codecs.reserve(lineCodecs.size());
	for (const CodecProfile &codec : lineCodecs) {
		if (!codec.isOpus()) {
			result.codecs.push_back(codec);
			continue;
		}
		auto global = std::find_if(globalCodecs.begin(), globalCodecs.end(),
			[&](const CodecProfile &g) { return g.id() == codec.id(); });
		// If no global entry has the same id, the first Opus entry stands in; with no Opus there
		// at all, the line's codec is kept unchanged.
		if (global == globalCodecs.end())
			global = std::find_if(globalCodecs.begin(), globalCodecs.end(),
				[](const CodecProfile &g) { return g.isOpus(); });
		if (global == globalCodecs.end()) {
			result.codecs.push_back(codec);
			continue;
		}
		if (codec.maxBitrate != global->maxBitrate || codec.cbr != global->cbr)
			result.setAside = true;
		CodecProfile adjusted = codec;
		adjusted.maxBitrate = global->maxBitrate;
		adjusted.cbr = global->cbr;
		result.codecs.push_back(std::move(adjusted));
	}
	return result;
}

void sortCodecsByPriority(std::vector<CodecProfile> &codecs)
{
	// Highest priority first; equal priorities keep their order.
	std::stable_sort(codecs.begin(), codecs.end(),
		[](const CodecProfile &a, const CodecProfile &b) { return a.priority > b.priority; });
}

bool codecPrecedesInOrder(const CodecProfile &a, const CodecProfile &b, const std::vector<std::string> &order)
{
	const auto position = [&](const CodecProfile &c) {
		// For an unlisted id find returns the end, so its position is order.size(), behind the
		// listed ones.
		return static_cast<std::size_t>(std::find(order.begin(), order.end(), c.id()) - order.begin());
	};
	return position(a) < position(b);
}

} // namespace rovuzo
