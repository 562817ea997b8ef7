// Constants and text helpers shared by the USB HID remote's sources.
#pragma once

#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/platform/hid_report_descriptor.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::headset_detail {

// A usage number has meaning only within its page: 0x20, 0x26 and 0x2F are read against page 0x0B,
// and 0x09 against the LED page 0x08.
inline constexpr std::int64_t telephonyPage = 0x0B;
inline constexpr std::int64_t hookSwitchUsage = 0x20;
inline constexpr std::int64_t dropUsage = 0x26;
inline constexpr std::int64_t phoneMuteUsage = 0x2F;
inline constexpr std::int64_t ledPage = 0x08;
inline constexpr std::int64_t ledMuteUsage = 0x09;
inline constexpr std::int64_t eposVendor = 0x1395;
inline constexpr std::int64_t eposProduct = 0x018E;
inline constexpr std::int64_t shokzVendor = 0x3511;
inline constexpr std::int64_t shokzProduct = 0x2F06;

inline constexpr double toggleDebounce = 0.2;
inline constexpr double pendingOffHookDelay = 0.2;
inline constexpr double stateDuplicateWindow = 0.15;
inline constexpr double muteToggleDuplicateWindow = 0.35;

// No prefix and no padding, so 0x0B gives "B" and 0 gives "0". A 64-bit value needs at most 16
// digits, which fits the buffer with its terminator.
inline std::string upperHex(std::uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
	return buf;
}

// "0x0A": two upper-case digits.
inline std::string hexByteText(std::uint8_t b)
{
	char buf[8];
	std::snprintf(buf, sizeof buf, "0x%02X", b);
	return buf;
}

inline std::string boolText(bool v)
{
	return v ? "true" : "false";
}

inline std::string labelOr(const std::optional<HIDDeviceInfo> &info, const std::string &fallback = "unknown")
{
	return info ? info->logLabel() : fallback;
}

// Drops the fraction toward zero: 0.0019 gives 1 and -0.0019 gives -1. The product must be finite
// and fit in 64 bits.
inline std::int64_t wholeMs(double seconds)
{
	return static_cast<std::int64_t>(std::trunc(seconds * 1000.0));
}

inline std::string fixed(double v, int decimals)
{
	// snprintf cuts text beyond 63 characters to fit this buffer.
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
	return buf;
}

// Both ids are written in decimal, so 0x1395 and 0x018E give "5013:398".
inline std::string deviceKeyText(std::int64_t vendorId, std::int64_t productId)
{
	return std::to_string(vendorId) + ":" + std::to_string(productId);
}

// An id limited to one byte.
inline std::uint8_t clampedByte(std::int64_t id)
{
	// Limits before narrowing: 300 gives 255, where a bare cast would wrap to 44, and -1 gives 0.
	return static_cast<std::uint8_t>(id < 0 ? 0 : id > 255 ? 255 : id);
}

inline bool isInputButtonLike(platform::HidElementType t)
{
	using T = platform::HidElementType;
	return t == T::inputMisc || t == T::inputButton || t == T::inputScanCodes;
}

// A single one-bit field; an 8-bit field with range 0 to 1 does not qualify.
inline bool isBooleanElement(const platform::HidElement &e)
{
	return e.reportCount == 1 && e.reportSize == 1 && e.logicalMin == 0 && e.logicalMax == 1;
}

// The integer of an element's value bytes (as currentBytes gives them).
inline std::int64_t valueInteger(const platform::HidElement &element, const std::vector<std::uint8_t> &bytes)
{
	platform::HidElement e = element;
	// The bytes hold just this value, not the whole report, so reading starts at bit 0. The change
	// is made on a copy, leaving the caller's element with its report offset.
	e.bitOffset = 0;
	return platform::hidElementInteger(e, bytes);
}

} // namespace rovuzo::headset_detail
