// The normal form in which audio device names and UIDs are compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovuzo::audio_name {

// `text` folded case- and diacritic-insensitively (full case folding, combining
// marks dropped after canonical decomposition, recomposed), trimmed of white
// space and line breaks at both ends, then lower-cased. Malformed UTF-8 bytes
// read as U+FFFD.
std::string normalForm(std::string_view text);

// An absent text has the empty normal form.
std::string normalFormOrEmpty(const std::optional<std::string> &text);

// True when `text` is empty once white space and line breaks are trimmed from
// both ends.
bool isBlank(std::string_view text);

} // namespace rovuzo::audio_name
