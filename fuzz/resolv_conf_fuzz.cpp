// Fuzzes the resolv.conf reader: any text gives name servers and search
// domains that are single words (no white space, no comment characters).
#include <rovuzo/platform/network_model.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool word(const std::string &s)
{
	if (s.empty())
		return false;
	for (const char c : s)
		if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '#' || c == ';')
			return false;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	const auto conf = rovuzo::platform::parseResolvConf(text);
	for (const auto &s : conf.servers)
		if (!word(s))
			std::abort();
	for (const auto &d : conf.searchDomains)
		if (!word(d))
			std::abort();
	if (conf.servers.size() + conf.searchDomains.size() > size / 2 + 1)
		std::abort();
	return 0;
}
