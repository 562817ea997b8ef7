#include <rovuzo/core/config/cli_options.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace rovuzo {
namespace {

// Optional sign, one or more ASCII digits, nothing else, within int64.
std::optional<std::int64_t> parseWholeDecimal(std::string_view text)
{
	std::string_view digits = text;
	bool negative = false;
	if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
		negative = digits.front() == '-';
		digits.remove_prefix(1);
	}
	if (digits.empty())
		return std::nullopt;
	for (char c : digits)
		if (c < '0' || c > '9')
			return std::nullopt;
	// from_chars accepts a leading '-' but not '+'; parse the sign together with the
	// digits so the most negative value is still in range.
	std::string_view parsed = negative ? text : digits;
	std::int64_t value = 0;
	auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value, 10);
	if (ec != std::errc() || end != parsed.data() + parsed.size())
		return std::nullopt;
	return value;
}

// The argument right after the first exact occurrence of a switch.
const std::string *valueAfter(const std::vector<std::string> &arguments, std::string_view name)
{
	for (std::size_t i = 0; i < arguments.size(); ++i) {
		if (arguments[i] == name)
			return i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
	}
	return nullptr;
}

} // namespace

CliOptions CliOptions::parse(const std::vector<std::string> &arguments)
{
	CliOptions options;
	if (const std::string *target = valueAfter(arguments, "--call"))
		options.autoCallTarget = *target;
	if (const std::string *duration = valueAfter(arguments, "--duration"))
		options.maxDuration = parseWholeDecimal(*duration);
	return options;
}

CliOptions CliOptions::parse()
{
	// /proc/self/cmdline holds the arguments as NUL-terminated strings.
	std::vector<std::string> arguments;
	std::ifstream in("/proc/self/cmdline", std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::size_t start = 0;
	while (start < all.size()) {
		std::size_t end = all.find('\0', start);
		if (end == std::string::npos)
			end = all.size();
		arguments.emplace_back(all, start, end - start);
		start = end + 1;
	}
	return parse(arguments);
}

} // namespace rovuzo
