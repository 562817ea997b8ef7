// The application's command-line switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

struct CliOptions {
	std::optional<std::string> autoCallTarget; // the argument after the first "--call"
	std::optional<std::int64_t> maxDuration;   // the number after the first "--duration"

	bool operator==(const CliOptions &) const = default;

	// Reads the process's own argument list (program path first).
	static CliOptions parse();
	// Same rules over a given list, program path at position 0.
	static CliOptions parse(const std::vector<std::string> &arguments);
};

} // namespace rovuzo
