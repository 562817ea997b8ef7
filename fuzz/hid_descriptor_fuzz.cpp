// Fuzzes the HID report-descriptor parser: a descriptor is either refused with
// a reason or gives elements that lie inside their reports, and reading and
// writing every element within a report of its length stays inside it.
#include <rovuzo/platform/hid_report_descriptor.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace rovuzo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto parse = parseHidReportDescriptor(std::span<const uint8_t>(data, size));
	if (!parse.descriptor) {
		if (parse.error.empty())
			std::abort();
		return 0;
	}
	if (!parse.error.empty() || size > HidDescriptorLimits::maxDescriptorBytes)
		std::abort();
	const HidReportDescriptor &d = *parse.descriptor;
	if (d.elements.size() > HidDescriptorLimits::maxElements ||
		d.maxInputReportSize() > HidDescriptorLimits::maxReportBytes)
		std::abort();
	const size_t prefix = d.numbered ? 1 : 0;
	for (size_t i = 0; i < d.elements.size(); ++i) {
		const HidElement &e = d.elements[i];
		if (e.cookie != static_cast<int64_t>(i) + 1 || d.element(e.cookie) != &e)
			std::abort();
		const auto length = d.reportLength(e.kind(), e.reportId);
		if (!length || *length < prefix)
			std::abort();
		const size_t payloadBits = (*length - prefix) * 8;
		const size_t bits = e.isArray ? static_cast<size_t>(e.arrayFieldSize) * e.arrayFieldCount
					      : static_cast<size_t>(e.reportSize) * e.reportCount;
		if (e.bitOffset + bits > payloadBits)
			std::abort();
		// The descriptor bytes double as report contents.
		std::vector<uint8_t> payload(*length - prefix);
		for (size_t j = 0; j < payload.size(); ++j)
			payload[j] = data[j % size];
		(void)hidElementInteger(e, payload);
		const auto bytes = hidElementBytes(e, payload);
		if (bytes.size() != e.valueLength() && !e.isArray)
			std::abort();
		if (!e.isArray) {
			std::vector<uint8_t> copy(payload.size(), 0);
			if (!setHidElementBytes(e, copy, bytes) || hidElementBytes(e, copy) != bytes)
				std::abort();
			if (!setHidElementInteger(e, copy, -1))
				std::abort();
		}
	}
	return 0;
}
