#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/text_trim.h>
#include <rovuzo/hid/hook_switch_binding.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <unordered_set>

namespace rovuzo {

namespace {

constexpr std::string_view kVendorIdKey = "hook_switch_vendor_id";
constexpr std::string_view kProductIdKey = "hook_switch_product_id";
constexpr std::string_view kUsagePageKey = "hook_switch_usage_page";
constexpr std::string_view kUsageKey = "hook_switch_usage";
constexpr std::string_view kReportIdKey = "hook_switch_report_id";
constexpr std::string_view kByteDiffsKey = "hook_switch_byte_diffs";

// Upper-case hexadecimal without padding; a negative value keeps its sign ("-1F").
std::string upperHex(std::int64_t value)
{
	std::uint64_t magnitude = static_cast<std::uint64_t>(value);
	if (value < 0)
		magnitude = 0 - magnitude;
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
	std::string out = value < 0 ? "-" : "";
	for (const char *p = buf; p != r.ptr; ++p)
		out += (*p >= 'a' && *p <= 'f') ? static_cast<char>(*p - 'a' + 'A') : *p;
	return out;
}

// "3:0xFF,5:0x10"
std::string diffsText(const std::vector<HookSwitchBinding::ByteDiff> &diffs)
{
	std::string out;
	for (const auto &d : diffs) {
		if (!out.empty())
			out += ',';
		out += formatInt(d.index);
		out += ":0x";
		out += upperHex(d.mask);
	}
	return out;
}

std::uint8_t clampMask(std::int64_t mask)
{
	return static_cast<std::uint8_t>(std::clamp<std::int64_t>(mask, 0, 255));
}

bool startsWithLowerCased(std::string_view s, std::string_view lowerPrefix)
{
	if (s.size() < lowerPrefix.size())
		return false;
	for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
		char c = s[i];
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		if (c != lowerPrefix[i])
			return false;
	}
	return true;
}

// A whole number in base 16 with an optional sign; either letter case.
std::optional<std::int64_t> parseHex(std::string_view s)
{
	bool negative = false;
	if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
		negative = s.front() == '-';
		s.remove_prefix(1);
	}
	if (s.empty())
		return std::nullopt;
	std::uint64_t magnitude = 0;
	auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, 16);
	if (r.ec != std::errc() || r.ptr != s.data() + s.size())
		return std::nullopt;
	constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
	if (!negative)
		return magnitude <= maxPositive ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
						: std::nullopt;
	if (magnitude > maxPositive + 1)
		return std::nullopt;
	return static_cast<std::int64_t>(0 - magnitude);
}

std::string removeAll(std::string_view s, std::string_view what)
{
	std::string out;
	std::size_t start = 0;
	for (std::size_t at; (at = s.find(what, start)) != std::string_view::npos; start = at + what.size())
		out.append(s.substr(start, at - start));
	out.append(s.substr(start));
	return out;
}

// One "index:mask" piece of the mirror diffs; nothing when either part is unreadable.
std::optional<HookSwitchBinding::ByteDiff> mirrorDiff(std::string_view piece)
{
	const std::size_t colon = piece.find(':');
	if (colon == std::string_view::npos)
		return std::nullopt;
	const std::string_view indexText = trimWhitespaceAndNewlines(piece.substr(0, colon));
	const std::string_view maskText = trimWhitespaceAndNewlines(piece.substr(colon + 1));
	if (indexText.empty() || maskText.empty())
		return std::nullopt;
	const auto index = parseInt64(indexText);
	if (!index)
		return std::nullopt;
	// Only the lower-case prefix is removed, while choosing the base ignores case,
	// so "0X1F" is unreadable.
	const std::string digits = removeAll(maskText, "0x");
	const auto mask = startsWithLowerCased(maskText, "0x") ? parseHex(digits) : parseInt64(digits);
	if (!mask)
		return std::nullopt;
	return HookSwitchBinding::ByteDiff{std::max<std::int64_t>(*index, 0), clampMask(*mask)};
}

std::vector<HookSwitchBinding::ByteDiff> mirrorDiffs(std::string_view text)
{
	std::vector<HookSwitchBinding::ByteDiff> diffs;
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t end = text.find(',', start);
		if (end == std::string_view::npos)
			end = text.size();
		const std::string_view piece = text.substr(start, end - start);
		if (!piece.empty())
			if (auto d = mirrorDiff(piece))
				diffs.push_back(*d);
		start = end + 1;
	}
	return diffs;
}

void combineHash(std::size_t &seed, std::size_t value)
{
	seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

} // namespace

std::uint8_t HookSwitchBinding::ByteDiff::effectiveMask() const
{
	return clampMask(mask);
}

HookSwitchBinding::Trigger HookSwitchBinding::effectiveTrigger() const
{
	if (trigger)
		return *trigger;
	return byteDiffs.empty() ? Trigger::elementValue : Trigger::reportDiff;
}

bool HookSwitchBinding::isReportBinding() const
{
	const Trigger t = effectiveTrigger();
	return t == Trigger::reportDiff || t == Trigger::reportCallback;
}

std::string HookSwitchBinding::summary() const
{
	std::string out = "vid=" + formatInt(vendorId);
	out += " pid=" + formatInt(productId);
	out += " page=0x" + upperHex(usagePage);
	out += " usage=0x" + upperHex(usage);
	if (trigger) {
		out += " trigger=";
		out += rawValue(*trigger);
	}
	if (reportId)
		out += " rid=" + formatInt(*reportId);
	if (!byteDiffs.empty())
		out += " diff=" + diffsText(byteDiffs);
	return out;
}

Json HookSwitchBinding::toJson() const
{
	Json diffs = Json::array();
	for (const auto &d : byteDiffs)
		diffs.push_back(Json{{"index", d.index}, {"mask", d.mask}});
	Json j = {{"vendorId", vendorId}, {"productId", productId}, {"usagePage", usagePage}, {"usage", usage},
		{"byteDiffs", std::move(diffs)}};
	json::putOptional(j, "reportId", reportId);
	json::putOptionalEnum(j, "trigger", trigger, kHookSwitchTriggers);
	return j;
}

HookSwitchBinding HookSwitchBinding::fromJson(const Json &j)
{
	HookSwitchBinding b;
	b.vendorId = json::require<std::int64_t>(j, "vendorId");
	b.productId = json::require<std::int64_t>(j, "productId");
	b.usagePage = json::require<std::int64_t>(j, "usagePage");
	b.usage = json::require<std::int64_t>(j, "usage");
	b.reportId = json::optional<std::int64_t>(j, "reportId");
	b.byteDiffs = json::requireArray(j, "byteDiffs", [](const Json &d, std::string_view) {
		return ByteDiff{json::require<std::int64_t>(d, "index"), json::require<std::int64_t>(d, "mask")};
	});
	b.trigger = json::optionalEnum(j, "trigger", kHookSwitchTriggers);
	return b;
}

std::vector<HookSwitchBinding::ByteDiff> hookSwitchByteDiffs(
	const std::vector<std::uint8_t> &baseline, const std::vector<std::uint8_t> &current)
{
	std::vector<HookSwitchBinding::ByteDiff> diffs;
	if (baseline.size() != current.size())
		return diffs;
	for (std::size_t i = 0; i < baseline.size(); ++i)
		if (baseline[i] != current[i])
			diffs.push_back({static_cast<std::int64_t>(i), baseline[i] ^ current[i]});
	return diffs;
}

bool hookSwitchReportDiffMatches(const std::vector<std::uint8_t> &baseline, const std::vector<std::uint8_t> &current,
	const std::vector<HookSwitchBinding::ByteDiff> &byteDiffs)
{
	if (baseline.size() != current.size())
		return false;
	for (const auto &d : byteDiffs) {
		if (d.index < 0 || static_cast<std::uint64_t>(d.index) >= baseline.size())
			continue;
		const auto i = static_cast<std::size_t>(d.index);
		if ((d.effectiveMask() & (baseline[i] ^ current[i])) != 0)
			return true;
	}
	return false;
}

std::vector<HookSwitchBinding> uniqueHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings)
{
	std::vector<HookSwitchBinding> out;
	std::unordered_set<HookSwitchBinding> seen;
	for (const auto &b : bindings)
		if (seen.insert(b).second)
			out.push_back(b);
	return out;
}

std::optional<std::vector<HookSwitchBinding>> decodeHookSwitchBindings(std::string_view text, std::string &error)
{
	try {
		const Json doc = json::parse(text);
		if (!doc.is_array())
			throw JsonDecodeError("expected an array of bindings");
		std::vector<HookSwitchBinding> out;
		out.reserve(doc.size());
		for (std::size_t i = 0; i < doc.size(); ++i) {
			try {
				out.push_back(HookSwitchBinding::fromJson(doc[i]));
			} catch (const JsonDecodeError &e) {
				throw JsonDecodeError("binding " + std::to_string(i) + ": " + e.what());
			}
		}
		error.clear();
		return out;
	} catch (const JsonDecodeError &e) {
		error = e.what();
		return std::nullopt;
	}
}

std::string encodeHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings)
{
	Json array = Json::array();
	for (const auto &b : bindings)
		array.push_back(b.toJson());
	return json::dump(array);
}

std::optional<HookSwitchBinding> legacyHookSwitchBinding(const INIFile &ini, std::string_view section)
{
	const auto vendorId = ini.integer(section, kVendorIdKey);
	const auto productId = ini.integer(section, kProductIdKey);
	const auto usagePage = ini.integer(section, kUsagePageKey);
	const auto usage = ini.integer(section, kUsageKey);
	if (!vendorId || !productId || !usagePage || !usage)
		return std::nullopt;
	HookSwitchBinding b;
	b.vendorId = *vendorId;
	b.productId = *productId;
	b.usagePage = *usagePage;
	b.usage = *usage;
	b.reportId = ini.integer(section, kReportIdKey);
	if (auto text = ini.string(section, kByteDiffsKey))
		b.byteDiffs = mirrorDiffs(*text);
	return b;
}

void writeHookSwitchBindingMirrorKeys(INIFile &ini, std::string_view section, const HookSwitchBinding &first)
{
	ini.set(section, kVendorIdKey, formatInt(first.vendorId));
	ini.set(section, kProductIdKey, formatInt(first.productId));
	ini.set(section, kUsagePageKey, formatInt(first.usagePage));
	ini.set(section, kUsageKey, formatInt(first.usage));
	auto &keys = ini.sections[std::string(section)];
	if (first.reportId)
		ini.set(section, kReportIdKey, formatInt(*first.reportId));
	else
		keys.erase(std::string(kReportIdKey));
	if (!first.byteDiffs.empty())
		ini.set(section, kByteDiffsKey, diffsText(first.byteDiffs));
	else
		keys.erase(std::string(kByteDiffsKey));
}

} // namespace rovuzo

std::size_t std::hash<rovuzo::HookSwitchBinding>::operator()(const rovuzo::HookSwitchBinding &b) const noexcept
{
	const std::hash<std::int64_t> h;
	std::size_t seed = 0;
	rovuzo::combineHash(seed, h(b.vendorId));
	rovuzo::combineHash(seed, h(b.productId));
	rovuzo::combineHash(seed, h(b.usagePage));
	rovuzo::combineHash(seed, h(b.usage));
	rovuzo::combineHash(seed, b.reportId ? h(*b.reportId) + 1 : 0);
	rovuzo::combineHash(seed, b.byteDiffs.size());
	for (const auto &d : b.byteDiffs) {
		rovuzo::combineHash(seed, h(d.index));
		rovuzo::combineHash(seed, h(d.mask));
	}
	rovuzo::combineHash(seed, b.trigger ? static_cast<std::size_t>(*b.trigger) + 1 : 0);
	return seed;
}
