// The program's command line and the version line it prints and logs. Pure
// functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

struct ProgramCommandLine {
	enum class Action { run, help, version, usageError };
	Action action = Action::run;
	std::string error;                   // with usageError: what was wrong, one line
	std::optional<std::string> callLink; // a tel:, sip:, sips: or callto: link argument
	bool debug = false;                  // "--debug": the log also on standard error
};

// Reads the arguments (program path first). Our options are "--call TARGET",
// "--duration SECONDS", "--debug", "-h"/"--help" and "--version"; Qt's own options
// ("-platform NAME", "-style NAME", ...) pass; one call link may stand alone.
// Anything else is a usage error. Help and version win over errors after them.
ProgramCommandLine readProgramCommandLine(const std::vector<std::string> &arguments);

// The text printed by --help (and after a usage error).
std::string programUsage();

// " (<commit>)", or " (<commit>) dirty=1" when `dirty` is exactly "1";
// empty without a commit.
std::string buildCommitSuffix(const std::string &commit, const std::string &dirty);

// "Rovuzo <version>" and the commit suffix; "unknown" stands for a missing
// or empty version.
std::string versionLine(const std::optional<std::string> &version, const std::string &commit, const std::string &dirty);

} // namespace rovuzo
