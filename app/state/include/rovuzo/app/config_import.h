// The checks and the summary of a configuration import. Pure functions, any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// Whether the file names a line to import: some id of accounts/order (split at
// ",", spaces and tabs trimmed) has an account.<id> section whose domain is
// not blank.
bool configDataHasConfiguredAccount(std::string_view bytes);

// "Configuration imported", or, naming the lines whose own Opus bitrate the
// load set aside, "Configuration imported. Skipped the Opus bitrate of A, B
// and C: Opus bitrate is set in Settings, Codecs.".
std::string configImportSummary(const std::vector<std::string> &skippedOpusLines);

} // namespace rovuzo
