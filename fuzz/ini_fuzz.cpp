// Fuzzes the reading of config.ini: whatever a file holds reads without a
// crash, and what was read is written back so that it reads the same.
#include <rovuzo/core/config/ini_file.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using rovuzo::INIFile;
	const INIFile read = INIFile::parse(std::string_view(reinterpret_cast<const char *>(data), size));
	std::string text;
	try {
		text = read.serialized();
	} catch (const INIFile::InvalidEntry &) {
		return 0;
	}
	const INIFile again = INIFile::parse(text);
	if (again.sections != read.sections || !again.unreadableLines.empty() || again.serialized() != text)
		std::abort();
	return 0;
}
