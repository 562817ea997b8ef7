// Codec preference lists in config.ini: an "order" key plus five keys per codec
// ("enable_", "priority_", "bitrate_", "channels_" and "cbr_" followed by the
// codec's key suffix). The global list lives in section "codecs", each line's
// own list in "codecs.<id>".
#pragma once

#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/engine/stack_settings.h>

#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The codec id with every "/" replaced by "_", lower-cased: "opus/48000/1" gives
// "opus_48000_1".
std::string codecKeySuffix(std::string_view codecId);

// Reads a list from `section`. The result always holds exactly the codecs of
// CodecProfile::defaults(); the file only reorders them and changes their values.
// Also reads the keys of the former stereo Opus entry ("..._opus_48000_2").
std::vector<CodecProfile> loadCodecPreferences(const INIFile &ini, std::string_view section);

// Writes "order" and the five keys of every codec of `codecs`, in list order.
void writeCodecPreferences(INIFile &ini, const std::vector<CodecProfile> &codecs, std::string_view section);

struct OpusCheckResult {
	std::vector<CodecProfile> codecs;
	// True when one of the line's Opus entries had its own maximum bitrate or
	// constant-bitrate setting.
	bool setAside = false;
};

// Gives every Opus entry of a line's list the maximum bitrate and constant-bitrate
// flag of the matching global entry (same id, else the first global Opus entry).
// Order, length and all other fields are the line's own.
OpusCheckResult applyGlobalOpusSettings(
	const std::vector<CodecProfile> &lineCodecs, const std::vector<CodecProfile> &globalCodecs);

// Highest priority first; entries of equal priority keep their order.
void sortCodecsByPriority(std::vector<CodecProfile> &codecs);

// Whether `a` goes before `b` in `order` (a list of codec ids); a codec the
// order does not name counts as after every named one. With a stable sort the
// named codecs follow `order` and the others keep their order behind them.
bool codecPrecedesInOrder(const CodecProfile &a, const CodecProfile &b, const std::vector<std::string> &order);

} // namespace rovuzo
