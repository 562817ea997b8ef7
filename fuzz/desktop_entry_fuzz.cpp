// Fuzzes the reading of desktop entries with the bytes of one entry in the
// user's applications folder: it is found by its id, named at most once
// among a scheme's handlers, and only when it lists that scheme's type.
#include <rovuzo/platform/xdg_scheme_handlers.h>

#include "fuzz_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// The data folders point at folders of the target's own, so no entry of the
// machine is read.
const fs::path &applications()
{
	static const fs::path dir = [] {
		const fs::path root = fuzz_temp_dir("desktop-fuzz");
		fs::create_directories(root / "home" / "applications");
		fs::create_directories(root / "dirs");
		::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
		::setenv("XDG_DATA_DIRS", (root / "dirs").c_str(), 1);
		return root / "home" / "applications";
	}();
	return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using rovuzo::platform::XdgSchemeHandlers;
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	{
		std::ofstream out(applications() / "fuzz.desktop", std::ios::binary | std::ios::trunc);
		out.write(text.data(), static_cast<std::streamsize>(text.size()));
		if (!out)
			std::abort();
	}
	const XdgSchemeHandlers handlers(XdgSchemeHandlers::Options{});
	const auto entry = handlers.entry("fuzz.desktop");
	if (!entry || entry->path != (applications() / "fuzz.desktop").string())
		std::abort();
	for (const char *scheme : {"sip", "tel"}) {
		const auto ids = handlers.handlers(scheme);
		if (ids.size() > 1 || (ids.size() == 1 && ids.front() != "fuzz.desktop"))
			std::abort();
		if (!ids.empty() && text.find(std::string("x-scheme-handler/") + scheme) == std::string_view::npos)
			std::abort();
	}
	return 0;
}
