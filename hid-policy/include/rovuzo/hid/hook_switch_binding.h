// Where a USB headset reports its hook state when it does not use the standard
// telephony hook-switch element: the device, the watched HID element, the report
// bytes and bits that change, and how the binding fires.
#pragma once

#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/support/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The source class of a hook-switch event.
enum class HookSwitchKind {
	telephony, // the standard telephony hook-switch element (page 0x0B, usage 0x20)
	custom,    // an element-value binding
	report,    // a report-diff or report-callback binding
	drop,      // the telephony drop button (page 0x0B, usage 0x26)
};
inline constexpr EnumCase<HookSwitchKind> kHookSwitchKindCases[] = {{HookSwitchKind::telephony, "telephony"},
	{HookSwitchKind::custom, "custom"}, {HookSwitchKind::report, "report"}, {HookSwitchKind::drop, "drop"}};
inline constexpr EnumTable<HookSwitchKind> kHookSwitchKinds{kHookSwitchKindCases};
inline std::string_view rawValue(HookSwitchKind v)
{
	return kHookSwitchKinds.raw(v);
}

struct HookSwitchBinding {
	// A report byte and the bits of it that change with the hook state.
	struct ByteDiff {
		std::int64_t index = 0; // byte position in the report payload
		std::int64_t mask = 0;  // applied to report bytes clamped to 0...255

		std::uint8_t effectiveMask() const;
		bool operator==(const ByteDiff &) const = default;
	};

	enum class Trigger {
		elementValue,   // value changes of the bound element
		reportDiff,     // raw reports whose masked bytes differ from the baseline
		reportCallback, // raw reports of the bound report as such
	};

	std::int64_t vendorId = 0;
	std::int64_t productId = 0;
	std::int64_t usagePage = 0;
	std::int64_t usage = 0;
	std::optional<std::int64_t> reportId; // absent: any report id
	std::vector<ByteDiff> byteDiffs;      // in order; order matters for equality
	std::optional<Trigger> trigger;

	// The stored trigger; otherwise reportDiff with diffs, elementValue without.
	Trigger effectiveTrigger() const;
	// True when the binding needs raw input reports (reportDiff or reportCallback).
	bool isReportBinding() const;
	// One line for logs and the settings list, for example
	// "vid=4660 pid=22136 page=0xFF00 usage=0x1 trigger=reportDiff rid=2 diff=3:0x10".
	std::string summary() const;

	bool operator==(const HookSwitchBinding &) const = default;

	Json toJson() const;
	// Throws JsonDecodeError naming the offending key.
	static HookSwitchBinding fromJson(const Json &j);
};

inline constexpr EnumCase<HookSwitchBinding::Trigger> kHookSwitchTriggerCases[] = {
	{HookSwitchBinding::Trigger::elementValue, "elementValue"},
	{HookSwitchBinding::Trigger::reportDiff, "reportDiff"},
	{HookSwitchBinding::Trigger::reportCallback, "reportCallback"}};
inline constexpr EnumTable<HookSwitchBinding::Trigger> kHookSwitchTriggers{kHookSwitchTriggerCases};
inline std::string_view rawValue(HookSwitchBinding::Trigger v)
{
	return kHookSwitchTriggers.raw(v);
}

// One entry per position where two equally long reports differ, ascending, with
// the XOR of the two bytes as mask; empty when the lengths differ.
std::vector<HookSwitchBinding::ByteDiff> hookSwitchByteDiffs(
	const std::vector<std::uint8_t> &baseline, const std::vector<std::uint8_t> &current);

// True when the reports are equally long and some diff inside them has a bit of
// its clamped mask set where the two reports differ. Diffs outside the report
// are skipped.
bool hookSwitchReportDiffMatches(const std::vector<std::uint8_t> &baseline, const std::vector<std::uint8_t> &current,
	const std::vector<HookSwitchBinding::ByteDiff> &byteDiffs);

// The list with later duplicates removed, first occurrences kept in order.
std::vector<HookSwitchBinding> uniqueHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings);

// A JSON array of bindings. Any fault in any element rejects the whole array:
// the result is then nullopt and `error` describes the fault.
std::optional<std::vector<HookSwitchBinding>> decodeHookSwitchBindings(std::string_view json, std::string &error);
// The compact one-line JSON array, in list order.
std::string encodeHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings);

// The single binding described by the mirror keys of `section` ("hook_switch_vendor_id",
// "hook_switch_product_id", "hook_switch_usage_page", "hook_switch_usage", and the
// optional "hook_switch_report_id" and "hook_switch_byte_diffs"); nothing unless the
// first four are all integers. The binding has no trigger.
std::optional<HookSwitchBinding> legacyHookSwitchBinding(const INIFile &ini, std::string_view section);
// Writes the mirror keys of `first`; the optional ones are removed when it lacks them.
void writeHookSwitchBindingMirrorKeys(INIFile &ini, std::string_view section, const HookSwitchBinding &first);

} // namespace rovuzo

template <>
struct std::hash<rovuzo::HookSwitchBinding> {
	std::size_t operator()(const rovuzo::HookSwitchBinding &b) const noexcept;
};
