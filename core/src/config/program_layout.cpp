/*
 * Works out from the executable's path where modules and data live, and keeps the result for the
 * running process.
 */
#include <rovuzo/core/config/program_layout.h>

#include <system_error>

namespace rovuzo {

namespace fs = std::filesystem;

ProgramLayout ProgramLayout::of(const fs::path &program)
{
	ProgramLayout layout;
	if (program.empty() || !program.is_absolute())
		return layout;
	layout.program = program.lexically_normal();
	const fs::path dir = layout.program.parent_path();
	layout.moduleDir = dir;
	layout.dataDir = dir;
	// Only a program in a directory named bin can count as installed: /usr/bin/x gives the prefix
	// /usr and needs /usr/share/rovuzo. Otherwise both directories stay beside the program.
	if (dir.filename() != "bin")
		return layout;
	const fs::path prefix = dir.parent_path();
	std::error_code ec;
	if (!fs::is_directory(prefix / "share" / "rovuzo", ec))
		return layout;
	layout.installed = true;
	layout.moduleDir = prefix / "lib" / "rovuzo";
	layout.dataDir = prefix / "share" / "rovuzo";
	return layout;
}

const ProgramLayout &ProgramLayout::running()
{
	static const ProgramLayout *const layout = [] {
		std::error_code ec;
		// If the link cannot be read, the default layout is kept for the life of the process.
		const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
		return new ProgramLayout(ec ? ProgramLayout{} : of(exe));
	}();
	return *layout;
}

} // namespace rovuzo
