// Where the program's own files are. In a build tree they sit beside the
// program; an installed program is PREFIX/bin/rovuzo with its engine module in
// PREFIX/lib/rovuzo and its sounds in PREFIX/share/rovuzo.
#pragma once

#include <filesystem>

namespace rovuzo {

struct ProgramLayout {
	std::filesystem::path program; // absolute; empty when unknown
	bool installed = false;
	std::filesystem::path moduleDir; // holds the engine module
	std::filesystem::path dataDir;   // holds "Sounds"

	// An installed program lies in a folder "bin" whose prefix holds
	// share/rovuzo; any other program keeps its files beside it.
	static ProgramLayout of(const std::filesystem::path &program);
	// The running program's (/proc/self/exe), read once.
	static const ProgramLayout &running();
};

} // namespace rovuzo
