// Fuzzes configuration text: keys are looked up as they appear in the text
// (those made of the characters program keys use) and a few fixed ones;
// every reader either reads a value or reports an error, and a copied value
// is always terminated.
#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/pl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check_value(const struct pl &pl)
{
	if (pl.l && !pl.p)
		std::abort();
}

bool key_like(const std::string &word)
{
	if (word.empty())
		return false;
	for (char c : word)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
			    c == '-' || c == '.'))
			return false;
	return true;
}

void look_up(const struct conf *conf, const std::string &name)
{
	struct pl pl = PL_INIT;
	if (!conf_get(conf, name.c_str(), &pl))
		check_value(pl);
	char str[64];
	if (!conf_get_str(conf, name.c_str(), str, sizeof(str)) && !std::memchr(str, '\0', sizeof(str)))
		std::abort();
	uint32_t u = 0;
	(void)conf_get_u32(conf, name.c_str(), &u);
	double d = 0;
	(void)conf_get_float(conf, name.c_str(), &d);
	bool b = false;
	(void)conf_get_bool(conf, name.c_str(), &b);
	(void)conf_apply(
		conf, name.c_str(),
		[](const struct pl *val, void *) {
			check_value(*val);
			return 0;
		},
		nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct conf *conf = nullptr;
	if (conf_alloc_buf(&conf, data, size))
		return 0;

	// The first word of every line (at most 32 of them), then fixed names.
	std::vector<std::string> names = {"sip_listen", "module", "x"};
	const std::string text(reinterpret_cast<const char *>(data), size);
	size_t pos = 0;
	while (pos < text.size() && names.size() < 36) {
		const size_t start = text.find_first_not_of(" \t", pos);
		if (start == std::string::npos)
			break;
		const size_t end = text.find_first_of(" \t\r\n", start);
		const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (key_like(word))
			names.push_back(word);
		const size_t eol = text.find('\n', start);
		if (eol == std::string::npos)
			break;
		pos = eol + 1;
	}
	for (const auto &name : names)
		look_up(conf, name);
	mem_deref(conf);
	return 0;
}
