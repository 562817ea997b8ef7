// HID report descriptors: the parser that turns a device's descriptor into
// elements, the report layouts that follow from it, and reading and writing
// element values inside report bytes.
//
// Elements:
// - A variable main item gives one element per usage, in usage order; when it
//   has fewer usages than fields, its last usage takes the remaining fields as
//   one multi-field element (a vendor's 100-byte payload is one element).
//   Usages beyond the item's field count are ignored; a variable item without
//   usage (padding) gives no element.
// - An array main item gives one element per usage it can report (the usage
//   list, or the usage minimum to maximum range). Such an element reads as a
//   one-bit boolean: 1 while any of the array's fields holds its index.
// - Cookies number the elements from 1 in descriptor order and are stable for
//   a given descriptor.
// - Values with a negative logical minimum are sign-extended.
//
// Reports: a descriptor either numbers all its reports (each begins with its
// report id byte, 1 to 255) or none of them (report id 0, no prefix). Report
// byte lengths include the id byte when reports are numbered.
//
// A malformed or oversized descriptor is refused as a whole with a reason; the
// caps are the constants below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rovuzo::platform {

// Element types as the headset remote compares them.
enum class HidElementType : std::int32_t {
	inputMisc = 1,
	inputButton = 2,
	inputAxis = 3,
	inputScanCodes = 4,
	output = 129,
	feature = 257,
};

enum class HidReportKind { input, output, feature };

struct HidElement {
	std::int64_t cookie = 0; // 1, 2, … in descriptor order
	HidElementType type = HidElementType::inputMisc;
	std::uint32_t usagePage = 0;
	std::uint32_t usage = 0;
	std::uint8_t reportId = 0;     // 0 when reports are not numbered
	std::uint32_t reportSize = 0;  // bits per field
	std::uint32_t reportCount = 0; // fields
	std::int32_t logicalMin = 0;
	std::int32_t logicalMax = 0;
	bool isRelative = false;
	bool isArray = false;        // reads as a boolean; see the array fields below
	std::uint32_t bitOffset = 0; // of the first field, after any report id byte
	// Array elements only: the array's fields and the value that selects
	// this element's usage.
	std::uint32_t arrayFieldSize = 0;
	std::uint32_t arrayFieldCount = 0;
	std::int64_t arraySelector = 0;

	HidReportKind kind() const;
	// Bytes of the element's value: ceil(reportSize × reportCount / 8).
	std::size_t valueLength() const;
};

struct HidReportLayout {
	HidReportKind kind = HidReportKind::input;
	std::uint8_t reportId = 0;
	std::size_t byteLength = 0; // including the id byte of numbered reports
};

struct HidReportDescriptor {
	std::vector<HidElement> elements;
	std::vector<HidReportLayout> reports; // in order of first appearance
	bool numbered = false;

	// Largest input report in bytes (0 without input reports).
	std::size_t maxInputReportSize() const;
	// Byte length of one report, none when the descriptor has no such report.
	std::optional<std::size_t> reportLength(HidReportKind kind, std::uint8_t reportId) const;
	// The elements of one report, in descriptor order.
	std::vector<const HidElement *> elementsOf(HidReportKind kind, std::uint8_t reportId) const;
	const HidElement *element(std::int64_t cookie) const;
	// The device's primary usage page and usage: the first top-level
	// collection's (0 and 0 without one).
	std::uint32_t primaryUsagePage = 0;
	std::uint32_t primaryUsage = 0;
	// Every usage page of a top-level application collection.
	std::vector<std::uint32_t> applicationUsagePages;
};

struct HidDescriptorLimits {
	static constexpr std::size_t maxDescriptorBytes = 4096;
	static constexpr std::size_t maxElements = 4096;
	static constexpr std::size_t maxUsagesPerItem = 1024; // after expanding ranges
	static constexpr std::uint32_t maxReportSize = 256;   // bits per field
	static constexpr std::uint32_t maxReportCount = 4096;
	static constexpr std::size_t maxReportBytes = 4096;
	static constexpr int maxCollectionDepth = 32;
	static constexpr int maxPushDepth = 16;
};

struct HidDescriptorParse {
	std::optional<HidReportDescriptor> descriptor;
	std::string error; // why it was refused; empty on success
};

HidDescriptorParse parseHidReportDescriptor(std::span<const std::uint8_t> bytes);

// Splits a report as read from the device into its id and payload (the bytes
// after the id byte of a numbered report). None for an empty report of a
// numbered descriptor.
struct HidReportView {
	std::uint8_t reportId = 0;
	std::span<const std::uint8_t> payload;
};
std::optional<HidReportView> splitHidReport(
	const HidReportDescriptor &descriptor, std::span<const std::uint8_t> report);

// The element's integer value in a payload: its first field (its low 64 bits,
// sign-extended when the logical minimum is negative), or for an array
// element 1 or 0.
// Bits past the payload read as 0.
std::int64_t hidElementInteger(const HidElement &element, std::span<const std::uint8_t> payload);
// The element's value bytes, valueLength() long, least significant bit first.
std::vector<std::uint8_t> hidElementBytes(const HidElement &element, std::span<const std::uint8_t> payload);

// Writes the element's value into a payload. False when the element is an
// array element, the bytes are not valueLength() long, or the payload is too
// short for the element.
bool setHidElementBytes(
	const HidElement &element, std::span<std::uint8_t> payload, std::span<const std::uint8_t> bytes);
// Writes an integer into the element's first field (truncated to the field's
// size, at most 64 bits). False as above.
bool setHidElementInteger(const HidElement &element, std::span<std::uint8_t> payload, std::int64_t value);

} // namespace rovuzo::platform
