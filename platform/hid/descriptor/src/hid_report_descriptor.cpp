/*
 * Turns the bytes of a HID report descriptor into a list of elements and report layouts, and reads
 * or writes element values in report payloads. Parser walks the items once: global items stay in
 * force until changed, local items gather usages, and a main data item claims the next bits of its
 * report and makes elements from both. The first failure ends the parse and no descriptor is
 * returned. Bit offsets count from the payload after any report id byte, so a received report goes
 * through splitHidReport before the value functions see it.
 */
#include <rovuzo/platform/hid_report_descriptor.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace rovuzo::platform {

namespace {

using Limits = HidDescriptorLimits;

// Item types, as found in bits 2 and 3 of an item's prefix byte. The tag is the high nibble and
// the data size the low two bits, so 0x81 is tag 8, type main, one data byte: an input item.
enum : std::uint8_t {
	typeMain = 0,
	typeGlobal = 1,
	typeLocal = 2,
};

enum : std::uint8_t {
	mainInput = 0x8,
	mainOutput = 0x9,
	mainCollection = 0xA,
	mainFeature = 0xB,
	mainEndCollection = 0xC,
};

// Tags have meaning only together with the type: 0x8 is a report id here but an input among the
// main items.
enum : std::uint8_t {
	globalUsagePage = 0x0,
	globalLogicalMin = 0x1,
	globalLogicalMax = 0x2,
	globalReportSize = 0x7,
	globalReportId = 0x8,
	globalReportCount = 0x9,
	globalPush = 0xA,
	globalPop = 0xB,
};

enum : std::uint8_t {
	localUsage = 0x0,
	localUsageMin = 0x1,
	localUsageMax = 0x2,
};

// Bits in the data of an input, output or feature item. 0x02 is a variable field, 0x03 a constant
// variable one, 0x06 a variable relative one.
constexpr std::uint32_t flagConstant = 0x1;
constexpr std::uint32_t flagVariable = 0x2;
constexpr std::uint32_t flagRelative = 0x4;

// State that outlives main items and is saved and restored as a whole by push and pop. The logical
// maximum is kept raw with its size because its sign can only be settled against the logical
// minimum, which may still change before the main item.
struct Globals {
	std::uint32_t usagePage = 0;
	std::int64_t logicalMin = 0;
	std::uint32_t logicalMaxRaw = 0;
	int logicalMaxSize = 0;
	std::uint32_t reportSize = 0;
	std::uint32_t reportCount = 0;
	std::uint32_t reportId = 0;
};

// A usage of the local state; the page is taken from the globals at the main
// item unless the usage item gave its own.
struct LocalUsage {
	std::uint32_t usage = 0;
	std::optional<std::uint32_t> page;
};

// State for the next main item only. A range's two ends may come in either order, so each waits
// here until the other arrives.
struct Locals {
	std::vector<LocalUsage> usages;
	std::optional<LocalUsage> usageMin;
	std::optional<LocalUsage> usageMax;
};

// Reads the low bytes of raw as a signed number of that size: 0x81 in one byte gives -127. An item
// without data gives 0.
std::int64_t signExtend(std::uint32_t raw, int size)
{
	switch (size) {
	case 1:
		return static_cast<std::int8_t>(raw);
	case 2:
		return static_cast<std::int16_t>(raw);
	case 4:
		return static_cast<std::int32_t>(raw);
	default:
		return 0;
	}
}

// Element limits are 32 bits wide, but an unsigned four-byte maximum can reach 4294967295, which
// becomes 2147483647 here.
std::int32_t clampToInt32(std::int64_t v)
{
	return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Logical maximum: devices often give a non-negative range's maximum in a
// size whose sign bit is set (0xFF in one byte meaning 255).
std::int64_t logicalMax(const Globals &g)
{
	// With a negative minimum the signed reading always stands: minimum -127 and maximum 0x7F give
	// 127. The raw value is used only when the signed one would fall below a non-negative minimum.
	const std::int64_t sign = signExtend(g.logicalMaxRaw, g.logicalMaxSize);
	if (g.logicalMin >= 0 && sign < g.logicalMin)
		return g.logicalMaxRaw;
	return sign;
}

// A four-byte usage carries its own page in the high half: 0x000B0020 is usage 0x20 on page 0x0B.
// Shorter ones leave the page open, to be filled in by resolved().
LocalUsage makeUsage(std::uint32_t data, int size)
{
	if (size == 4)
		return {data & 0xFFFF, data >> 16};
	return {data, std::nullopt};
}

// Arrays are judged by page alone, scan codes for the keyboard page and buttons otherwise.
// Variable fields are buttons on page 0x09, axes for usages 0x30 to 0x38 on page 0x01, and misc
// for the rest.
HidElementType inputType(bool variable, std::uint32_t page, std::uint32_t usage)
{
	if (!variable)
		return page == 0x07 ? HidElementType::inputScanCodes : HidElementType::inputButton;
	if (page == 0x09)
		return HidElementType::inputButton;
	if (page == 0x01 && usage >= 0x30 && usage <= 0x38)
		return HidElementType::inputAxis;
	return HidElementType::inputMisc;
}

// Holds the state of one parse. It is good for a single run(), which moves the result out, and it
// only borrows the bytes, so they must outlive it.
class Parser {
public:
	explicit Parser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

	HidDescriptorParse run()
	{
		HidDescriptorParse out;
		if (bytes_.empty()) {
			out.error = "empty descriptor";
			return out;
		}
		if (bytes_.size() > Limits::maxDescriptorBytes) {
			out.error = "descriptor of " + std::to_string(bytes_.size()) + " bytes exceeds " +
				    std::to_string(Limits::maxDescriptorBytes);
			return out;
		}
		std::size_t pos = 0;
		while (pos < bytes_.size() && error_.empty()) {
			const std::uint8_t prefix = bytes_[pos];
			if (prefix == 0xFE) { // long item: skipped
				// A long item has three header bytes: the prefix, the data length and a tag. Both
				// checks come before the bytes are used, and the length lets the item be stepped
				// over whole: length 2 moves pos by 5.
				if (pos + 3 > bytes_.size()) {
					fail("truncated long item at " + std::to_string(pos));
					break;
				}
				const std::size_t len = bytes_[pos + 1];
				if (pos + 3 + len > bytes_.size()) {
					fail("truncated long item at " + std::to_string(pos));
					break;
				}
				pos += 3 + len;
				continue;
			}
			// Size code 3 stands for four bytes; codes 0 to 2 are the byte count itself.
			const int size = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
			if (pos + 1 + static_cast<std::size_t>(size) > bytes_.size()) {
				fail("truncated item at " + std::to_string(pos));
				break;
			}
			// Data is little-endian: the bytes 0xFF 0x7F give 0x7FFF. An item without data leaves
			// 0.
			std::uint32_t data = 0;
			for (int i = 0; i < size; ++i)
				data |= static_cast<std::uint32_t>(bytes_[pos + 1 + i]) << (8 * i);
			// The handlers report errors through at(), so the item's start must be stored before
			// they run.
			item_ = pos;
			const std::uint8_t type = (prefix >> 2) & 0x3;
			const std::uint8_t tag = prefix >> 4;
			if (type == typeMain)
				mainItem(tag, data);
			else if (type == typeGlobal)
				globalItem(tag, data, size);
			else if (type == typeLocal)
				localItem(tag, data, size);
			pos += 1 + static_cast<std::size_t>(size);
		}
		if (error_.empty() && depth_ != 0)
			fail("unclosed collection at end");
		if (!error_.empty()) {
			out.error = error_;
			return out;
		}
		out.descriptor = std::move(result_);
		return out;
	}

private:
	// Keeps the first error, which is the one nearest the cause. A non-empty error_ also stops the
	// loops in run() and dataItem().
	void fail(std::string why)
	{
		if (error_.empty())
			error_ = std::move(why);
	}

	std::string at() const { return " at " + std::to_string(item_); }

	void globalItem(std::uint8_t tag, std::uint32_t data, int size)
	{
		switch (tag) {
		case globalUsagePage:
			globals_.usagePage = data & 0xFFFF;
			break;
		case globalLogicalMin:
			globals_.logicalMin = signExtend(data, size);
			break;
		case globalLogicalMax:
			globals_.logicalMaxRaw = data;
			globals_.logicalMaxSize = size;
			break;
		case globalReportSize:
			// The bounds on size and count keep their product, the bit length of one data item,
			// small enough for dataItem to multiply and add without overflow.
			if (data > Limits::maxReportSize)
				return fail("report size " + std::to_string(data) + " exceeds " +
					    std::to_string(Limits::maxReportSize) + at());
			globals_.reportSize = data;
			break;
		case globalReportId:
			if (data == 0 || data > 255)
				return fail("report id " + std::to_string(data) + " out of range" + at());
			// Ids must cover all reports or none, because splitHidReport decides by one flag for
			// the whole descriptor whether a leading id byte is there.
			if (sawUnnumbered_)
				return fail("report id after an unnumbered report" + at());
			globals_.reportId = data;
			result_.numbered = true;
			break;
		case globalReportCount:
			if (data > Limits::maxReportCount)
				return fail("report count " + std::to_string(data) + " exceeds " +
					    std::to_string(Limits::maxReportCount) + at());
			globals_.reportCount = data;
			break;
		case globalPush:
			if (stack_.size() >= static_cast<std::size_t>(Limits::maxPushDepth))
				return fail("push depth exceeds " + std::to_string(Limits::maxPushDepth) + at());
			stack_.push_back(globals_);
			break;
		case globalPop:
			if (stack_.empty())
				return fail("pop without push" + at());
			// Brings back every global, the report id included. result_.numbered is not part of
			// the saved state and stays set.
			globals_ = stack_.back();
			stack_.pop_back();
			break;
		default:
			break; // physical range, units: not used
		}
	}

	void localItem(std::uint8_t tag, std::uint32_t data, int size)
	{
		switch (tag) {
		case localUsage:
			addUsage(makeUsage(data, size));
			break;
		case localUsageMin:
			locals_.usageMin = makeUsage(data, size);
			expandRange();
			break;
		case localUsageMax:
			locals_.usageMax = makeUsage(data, size);
			expandRange();
			break;
		default:
			break; // designators, strings, delimiters: not used
		}
	}

	// Keeps at most maxUsagesPerItem usages: a variable item never reads
	// more than its field count, and an array's far usages are dropped.
	void addUsage(LocalUsage u)
	{
		if (locals_.usages.size() < Limits::maxUsagesPerItem)
			locals_.usages.push_back(u);
	}

	// Called after either end of a range is set and does nothing until both are there. The usages
	// are then appended in order, after those already listed, so ranges and single usages can be
	// mixed within one main item.
	void expandRange()
	{
		if (!locals_.usageMin || !locals_.usageMax)
			return;
		// The ends are copied and then cleared, so that a later minimum cannot pair up with this
		// range's maximum.
		const LocalUsage lo = *locals_.usageMin;
		const LocalUsage hi = *locals_.usageMax;
		locals_.usageMin.reset();
		locals_.usageMax.reset();
		const std::optional<std::uint32_t> page = lo.page ? lo.page : hi.page;
		// A minimum above the maximum adds nothing. The cap keeps a range such as 0 to 0xFFFF from
		// filling the list with usages beyond the limit.
		for (std::uint32_t u = lo.usage; u <= hi.usage; ++u) {
			if (locals_.usages.size() >= Limits::maxUsagesPerItem)
				break;
			locals_.usages.push_back({u, page});
			if (u == 0xFFFF)
				break;
		}
	}

	std::pair<std::uint32_t, std::uint32_t> resolved(const LocalUsage &u) const
	{
		return {u.page.value_or(globals_.usagePage), u.usage};
	}

	void mainItem(std::uint8_t tag, std::uint32_t data)
	{
		switch (tag) {
		case mainCollection:
			if (depth_ >= Limits::maxCollectionDepth)
				return fail("collection depth exceeds " + std::to_string(Limits::maxCollectionDepth) +
					    at());
			// Only an outermost collection with a usage counts here. The first such one gives the
			// primary usage; one without usages leaves the choice to the next.
			if (depth_ == 0 && !locals_.usages.empty()) {
				const auto [page, usage] = resolved(locals_.usages.front());
				if (!sawTopLevel_) {
					result_.primaryUsagePage = page;
					result_.primaryUsage = usage;
					sawTopLevel_ = true;
				}
				// 0x01 marks an application collection. Its page is added once, in order of first
				// appearance.
				if ((data & 0xFF) == 0x01 && std::find(result_.applicationUsagePages.begin(),
								     result_.applicationUsagePages.end(),
								     page) == result_.applicationUsagePages.end())
					result_.applicationUsagePages.push_back(page);
			}
			++depth_;
			break;
		case mainEndCollection:
			if (depth_ == 0)
				return fail("end collection without collection" + at());
			--depth_;
			break;
		case mainInput:
			dataItem(HidReportKind::input, data);
			break;
		case mainOutput:
			dataItem(HidReportKind::output, data);
			break;
		case mainFeature:
			dataItem(HidReportKind::feature, data);
			break;
		default:
			break;
		}
		// Usages belong to one main item, collections included: a collection's own usage must not
		// leak into the first field inside it. The early returns above skip this only on failure,
		// when parsing ends anyway.
		locals_ = {};
	}

	// Finds or creates the report for a kind and id. Input and output reports with the same id are
	// separate and each count bits from 0. reports and bits_ must grow together, as bitsOf pairs
	// them by index.
	HidReportLayout &layout(HidReportKind kind, std::uint8_t id)
	{
		for (auto &r : result_.reports) {
			if (r.kind == kind && r.reportId == id)
				return r;
		}
		result_.reports.push_back({kind, id, 0});
		bits_.emplace_back(0);
		return result_.reports.back();
	}

	// Derives the index from the address, so r must be a reference into result_.reports and never
	// a copy.
	std::size_t &bitsOf(const HidReportLayout &r)
	{
		return bits_[static_cast<std::size_t>(&r - result_.reports.data())];
	}

	// The cookie is the element's index plus one, which is what element() relies on. Elements must
	// therefore only be appended, never reordered or removed.
	void addElement(HidElement e)
	{
		if (result_.elements.size() >= Limits::maxElements)
			return fail("more than " + std::to_string(Limits::maxElements) + " elements" + at());
		e.cookie = static_cast<std::int64_t>(result_.elements.size()) + 1;
		result_.elements.push_back(e);
	}

	// Reserves the item's bits at the end of its report, then makes elements for its usages. In an
	// unnumbered report, a 1-bit field followed by an 8-bit one puts the second at offset 1 and
	// ends at bit 9, giving a byte length of 2; a numbered report gets one more for the id byte.
	void dataItem(HidReportKind kind, std::uint32_t flags)
	{
		const std::uint32_t size = globals_.reportSize;
		const std::uint32_t count = globals_.reportCount;
		const auto id = static_cast<std::uint8_t>(globals_.reportId);
		if (id == 0) {
			// Pop can bring back report id 0 after ids were in use.
			if (result_.numbered)
				return fail("unnumbered report after a report id" + at());
			sawUnnumbered_ = true;
		}
		// layout() may grow both vectors and move their contents, so it must run before bitsOf()
		// and no report may be added while these references are in use.
		HidReportLayout &report = layout(kind, id);
		std::size_t &bits = bitsOf(report);
		const std::size_t offset = bits;
		const std::size_t itemBits = static_cast<std::size_t>(size) * count;
		const std::size_t prefix = id ? 1 : 0;
		if ((offset + itemBits + 7) / 8 + prefix > Limits::maxReportBytes)
			return fail("report " + std::to_string(id) + " exceeds " +
				    std::to_string(Limits::maxReportBytes) + " bytes" + at());
		bits = offset + itemBits;
		report.byteLength = (bits + 7) / 8 + prefix;
		// An item without usages is padding: its bits are already counted, so later fields keep
		// their place, but it gets no element.
		if (itemBits == 0 || locals_.usages.empty())
			return;

		const std::int64_t lmin = globals_.logicalMin;
		const std::int64_t lmax = logicalMax(globals_);
		const bool variable = flags & flagVariable;
		HidElement base;
		base.reportId = id;
		base.logicalMin = clampToInt32(lmin);
		base.logicalMax = clampToInt32(lmax);
		base.isRelative = flags & flagRelative;
		base.bitOffset = static_cast<std::uint32_t>(offset);
		(void)flagConstant; // constant items with usages still give elements

		// Needs the usage and page already filled in, because inputType picks the type from them.
		auto typed = [&](HidElement e) {
			e.type = kind == HidReportKind::output    ? HidElementType::output
				 : kind == HidReportKind::feature ? HidElementType::feature
								  : inputType(variable, e.usagePage, e.usage);
			return e;
		};

		if (variable) {
			std::uint32_t field = 0;
			// Each usage takes one field, and the last takes all that remain: two usages over four
			// fields give counts 1 and 3. Usages beyond the field count get no element.
			for (std::size_t i = 0; i < locals_.usages.size() && field < count && error_.empty(); ++i) {
				HidElement e = base;
				std::tie(e.usagePage, e.usage) = resolved(locals_.usages[i]);
				e.reportSize = size;
				const bool last = i + 1 == locals_.usages.size();
				e.reportCount = last ? count - field : 1;
				e.bitOffset =
					static_cast<std::uint32_t>(offset + static_cast<std::size_t>(field) * size);
				field += e.reportCount;
				addElement(typed(e));
			}
			return;
		}
		// An array's fields hold numbers that select usages, so each usage becomes a yes/no
		// element over the same bits. All share the array's offset, and the limits 0 and 1
		// describe that answer and not the raw fields.
		for (std::size_t i = 0; i < locals_.usages.size() && error_.empty(); ++i) {
			HidElement e = base;
			std::tie(e.usagePage, e.usage) = resolved(locals_.usages[i]);
			e.reportSize = 1;
			e.reportCount = 1;
			e.logicalMin = 0;
			e.logicalMax = 1;
			e.isArray = true;
			e.arrayFieldSize = size;
			e.arrayFieldCount = count;
			// The first usage is selected by the logical minimum, the next by one more: with
			// minimum 1, the third usage answers to 3.
			e.arraySelector = lmin + static_cast<std::int64_t>(i);
			addElement(typed(e));
		}
	}

	std::span<const std::uint8_t> bytes_;
	std::size_t item_ = 0;
	std::string error_;
	Globals globals_;
	std::vector<Globals> stack_;
	Locals locals_;
	int depth_ = 0;
	bool sawTopLevel_ = false;
	// Set by the first data item without a report id; from then on a report id item is an error.
	bool sawUnnumbered_ = false;
	HidReportDescriptor result_;
	std::vector<std::size_t> bits_; // per entry of result_.reports
};

// Reads up to 64 bits, lowest bit first, across byte borders. Bits past the end of the payload
// read as 0, so a short report gives a value and no error.
std::uint64_t readBits(std::span<const std::uint8_t> payload, std::size_t offset, std::uint32_t count)
{
	std::uint64_t v = 0;
	for (std::uint32_t i = 0; i < count && i < 64; ++i) {
		const std::size_t bit = offset + i;
		const std::size_t byte = bit / 8;
		if (byte >= payload.size())
			break;
		if (payload[byte] >> (bit % 8) & 1)
			v |= std::uint64_t{1} << i;
	}
	return v;
}

// Changes only the named bits and keeps their neighbours. There is no bounds check here: callers
// make sure first that the payload covers the range and that src holds count bits.
void writeBits(std::span<std::uint8_t> payload, std::size_t offset, std::uint32_t count, const std::uint8_t *src)
{
	for (std::uint32_t i = 0; i < count; ++i) {
		const std::size_t bit = offset + i;
		const bool on = src[i / 8] >> (i % 8) & 1;
		auto &b = payload[bit / 8];
		const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
		b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
	}
}

// Extends the sign bit of a size-bit value: raw 0xFE in 8 bits gives -2. Size 64 is left out
// because shifting by the full width is undefined, and the cast alone is then enough.
std::int64_t fieldValue(std::uint64_t raw, std::uint32_t size, bool isSigned)
{
	if (isSigned && size > 0 && size < 64 && (raw >> (size - 1) & 1))
		return static_cast<std::int64_t>(raw | (~std::uint64_t{0} << size));
	return static_cast<std::int64_t>(raw);
}

} // namespace

HidReportKind HidElement::kind() const
{
	switch (type) {
	case HidElementType::output:
		return HidReportKind::output;
	case HidElementType::feature:
		return HidReportKind::feature;
	default:
		return HidReportKind::input;
	}
}

// Bytes needed for all the element's fields packed together: 8 bits by 3 fields give 3, a single
// bit gives 1. setHidElementBytes demands exactly this length.
std::size_t HidElement::valueLength() const
{
	return (static_cast<std::size_t>(reportSize) * reportCount + 7) / 8;
}

// Counts the id byte of numbered reports; 0 when there is no input report.
std::size_t HidReportDescriptor::maxInputReportSize() const
{
	std::size_t n = 0;
	for (const auto &r : reports) {
		if (r.kind == HidReportKind::input)
			n = std::max(n, r.byteLength);
	}
	return n;
}

std::optional<std::size_t> HidReportDescriptor::reportLength(HidReportKind kind, std::uint8_t reportId) const
{
	for (const auto &r : reports) {
		if (r.kind == kind && r.reportId == reportId)
			return r.byteLength;
	}
	return std::nullopt;
}

// The pointers lead into elements, so they last only as long as that vector is neither changed nor
// destroyed.
std::vector<const HidElement *> HidReportDescriptor::elementsOf(HidReportKind kind, std::uint8_t reportId) const
{
	std::vector<const HidElement *> out;
	for (const auto &e : elements) {
		if (e.kind() == kind && e.reportId == reportId)
			out.push_back(&e);
	}
	return out;
}

const HidElement *HidReportDescriptor::element(std::int64_t cookie) const
{
	if (cookie < 1 || static_cast<std::size_t>(cookie) > elements.size())
		return nullptr;
	return &elements[static_cast<std::size_t>(cookie) - 1];
}

HidDescriptorParse parseHidReportDescriptor(std::span<const std::uint8_t> bytes)
{
	return Parser(bytes).run();
}

// Fails only for an empty report of a numbered descriptor, where the id byte is missing.
// Unnumbered reports pass whole with id 0.
std::optional<HidReportView> splitHidReport(const HidReportDescriptor &descriptor, std::span<const std::uint8_t> report)
{
	if (!descriptor.numbered)
		return HidReportView{0, report};
	if (report.empty())
		return std::nullopt;
	return HidReportView{report[0], report.subspan(1)};
}

// An array element is 1 when any of the array's fields holds its selector, otherwise 0. Other
// elements give their first field only, signed when the logical minimum is negative;
// hidElementBytes returns all the fields.
std::int64_t hidElementInteger(const HidElement &element, std::span<const std::uint8_t> payload)
{
	if (element.isArray) {
		for (std::uint32_t i = 0; i < element.arrayFieldCount; ++i) {
			const std::uint64_t raw = readBits(payload,
				element.bitOffset + static_cast<std::size_t>(i) * element.arrayFieldSize,
				element.arrayFieldSize);
			// Array fields hold indices; a negative logical minimum is rare
			// and compared as the field's own signed value.
			const std::int64_t v = fieldValue(raw, element.arrayFieldSize, element.arraySelector < 0);
			if (v == element.arraySelector)
				return 1;
		}
		return 0;
	}
	const std::uint64_t raw = readBits(payload, element.bitOffset, element.reportSize);
	return fieldValue(raw, element.reportSize, element.logicalMin < 0);
}

std::vector<std::uint8_t> hidElementBytes(const HidElement &element, std::span<const std::uint8_t> payload)
{
	if (element.isArray)
		return {static_cast<std::uint8_t>(hidElementInteger(element, payload))};
	std::vector<std::uint8_t> out(element.valueLength(), 0);
	const std::size_t bits = static_cast<std::size_t>(element.reportSize) * element.reportCount;
	// On a byte border whole bytes can be copied; otherwise the loop below shifts bit by bit. Both
	// leave bits missing from a short payload at 0.
	if (element.bitOffset % 8 == 0) {
		const std::size_t first = element.bitOffset / 8;
		const std::size_t whole = bits / 8;
		for (std::size_t i = 0; i < whole && first + i < payload.size(); ++i)
			out[i] = payload[first + i];
		// Masks off bits of the next field: with 3 bits left over, only 0x07 of the byte is kept.
		if (bits % 8 && first + whole < payload.size())
			out[whole] = static_cast<std::uint8_t>(payload[first + whole] & ((1u << (bits % 8)) - 1));
		return out;
	}
	for (std::size_t i = 0; i < bits; ++i) {
		const std::size_t bit = element.bitOffset + i;
		if (bit / 8 >= payload.size())
			break;
		if (payload[bit / 8] >> (bit % 8) & 1)
			out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
	}
	return out;
}

// Writes all fields at once and touches nothing when it returns false. Array elements are refused
// because they share their bits with the array's other usages.
bool setHidElementBytes(const HidElement &element, std::span<std::uint8_t> payload, std::span<const std::uint8_t> bytes)
{
	if (element.isArray || bytes.size() != element.valueLength())
		return false;
	const std::size_t bits = static_cast<std::size_t>(element.reportSize) * element.reportCount;
	if ((element.bitOffset + bits + 7) / 8 > payload.size())
		return false;
	writeBits(payload, element.bitOffset, static_cast<std::uint32_t>(bits), bytes.data());
	return true;
}

// Writes the first field only, though the payload must hold the whole element. The value's low
// bits are stored, so -2 in an 8-bit field becomes 0xFE.
bool setHidElementInteger(const HidElement &element, std::span<std::uint8_t> payload, std::int64_t value)
{
	if (element.isArray || element.reportSize == 0 || element.reportCount == 0)
		return false;
	if ((element.bitOffset + static_cast<std::size_t>(element.reportSize) * element.reportCount + 7) / 8 >
		payload.size())
		return false;
	std::uint8_t src[8];
	const auto u = static_cast<std::uint64_t>(value);
	for (int i = 0; i < 8; ++i)
		src[i] = static_cast<std::uint8_t>(u >> (8 * i));
	writeBits(payload, element.bitOffset, std::min<std::uint32_t>(element.reportSize, 64), src);
	return true;
}

} // namespace rovuzo::platform
