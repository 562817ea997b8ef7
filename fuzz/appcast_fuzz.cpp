// Fuzzes the update feed reader with feed documents: any bytes give either an
// error and no items, or items that each name a version, with a link only to
// an http or https address (the scheme in any letter case).
#include <rovuzo/platform/appcast.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto reading =
		rovuzo::platform::readAppcast(std::string_view(reinterpret_cast<const char *>(data), size));
	// An error comes with no items, and no items always says why.
	if (reading.error.has_value() != reading.items.empty())
		std::abort();
	for (const auto &item : reading.items) {
		if (item.version.empty())
			std::abort();
		if (item.link) {
			std::string scheme = item.link->substr(0, item.link->find(':'));
			std::transform(scheme.begin(), scheme.end(), scheme.begin(),
				[](unsigned char c) { return static_cast<char>(std::tolower(c)); });
			if (scheme != "https" && scheme != "http")
				std::abort();
		}
	}
	return 0;
}
