/*
 * Runs one open hidraw node and turns the strings udev gives about it into typed values. A reader
 * thread polls the node together with an eventfd and passes each stamped report to the handler;
 * the owner then gives the report to takeInputReport, which decodes it against the parsed
 * descriptor and lists the changes. Writes go the other way: both setters end in send, which
 * patches a copy of the report's shadow and sends the report whole. The input cache and the
 * shadows have no lock, so they must stay on one thread.
 */
#include <rovuzo/platform/hid_device.h>

#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace rovuzo::platform {

namespace {

std::atomic<std::uint64_t> nextDeviceId{0};

// The whole text has to be hex digits: from_chars stops at the first foreign character, so without
// the end check "12G4" would pass as 0x12. Values above 32 bits are refused, and out is written
// only on success.
bool parseHex(std::string_view text, std::int64_t &out)
{
	if (text.empty())
		return false;
	std::uint64_t v = 0;
	const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
	if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || v > 0xFFFFFFFFu)
		return false;
	out = static_cast<std::int64_t>(v);
	return true;
}

// Unlike parseHex this parses straight into out, so "2x" leaves 2 there although the result is
// false; use out only after true.
bool parseDec(std::string_view text, std::uint32_t &out)
{
	if (text.empty())
		return false;
	const auto r = std::from_chars(text.data(), text.data() + text.size(), out, 10);
	return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

std::string trimmed(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

// The report's size is encoded in the ioctl request itself, and success returns a byte count, so
// only a negative result is an error.
int sendFeature(int fd, std::span<const std::uint8_t> report)
{
	if (ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) < 0)
		return errno;
	return 0;
}

// Sorts errnos by what the caller can conclude. The short write's EMSGSIZE lands in the default,
// so it does not count as a lost node.
HidWriteResult classify(int error)
{
	switch (error) {
	case ENODEV:
	case ENXIO:
	case EIO:
	case ESHUTDOWN:
		return HidWriteResult::noDevice;
	case EBADF:
	case EINVAL:
		return HidWriteResult::badArgument;
	default:
		return HidWriteResult::failed;
	}
}

} // namespace

// "0003:00001395:0000018E" gives bus 3, vendor 0x1395 (5013) and product 0x18E (398). A third
// colon ends up in the last field, where parseHex refuses it.
std::optional<HidId> parseHidId(const std::string &text)
{
	const auto first = text.find(':');
	if (first == std::string::npos)
		return std::nullopt;
	const auto second = text.find(':', first + 1);
	if (second == std::string::npos)
		return std::nullopt;
	std::int64_t bus = 0;
	HidId id;
	const std::string_view view(text);
	if (!parseHex(view.substr(0, first), bus) ||
		!parseHex(view.substr(first + 1, second - first - 1), id.vendorId) ||
		!parseHex(view.substr(second + 1), id.productId))
		return std::nullopt;
	id.bus = static_cast<std::uint32_t>(bus);
	return id;
}

std::optional<std::string> hidTransportName(std::uint32_t bus)
{
	switch (bus) {
	case 0x03:
		return "USB";
	case 0x05:
		return "Bluetooth";
	case 0x06:
		return "Virtual";
	case 0x18:
		return "I2C";
	default:
		return std::nullopt;
	}
}

// The last "/input" counts, and its six characters are skipped, so "usb-0000:00:14.0-2.3/input1"
// gives 1. Anything after the digits, or a number above 255, gives none.
std::optional<int> hidInterfaceFromPhys(const std::string &phys)
{
	const auto at = phys.rfind("/input");
	if (at == std::string::npos)
		return std::nullopt;
	std::uint32_t n = 0;
	if (!parseDec(std::string_view(phys).substr(at + 6), n) || n > 255)
		return std::nullopt;
	return static_cast<int>(n);
}

std::optional<std::int64_t> usbLocationId(const std::string &busnumText, const std::string &devpathText)
{
	std::uint32_t bus = 0;
	const std::string busnum = trimmed(busnumText);
	const std::string devpath = trimmed(devpathText);
	if (!parseDec(busnum, bus) || bus > 255 || devpath.empty())
		return std::nullopt;
	// Bus 1 with devpath "2.3" builds 0x01000000, then port 2 at shift 20 and port 3 at shift 16:
	// 0x01230000.
	std::int64_t location = static_cast<std::int64_t>(bus) << 24;
	int shift = 20;
	std::size_t start = 0;
	// The bound includes size() so that a trailing dot, as in "2.", still yields an empty last
	// port, which parseDec refuses.
	while (start <= devpath.size()) {
		const auto dot = devpath.find('.', start);
		const auto end = dot == std::string::npos ? devpath.size() : dot;
		std::uint32_t port = 0;
		if (!parseDec(std::string_view(devpath).substr(start, end - start), port))
			return std::nullopt;
		// After the sixth port shift is -4: deeper ports are still checked for being numbers but
		// no longer change the location.
		if (shift >= 0) {
			location |= static_cast<std::int64_t>(std::min<std::uint32_t>(port, 15)) << shift;
			shift -= 4;
		}
		if (dot == std::string::npos)
			break;
		start = dot + 1;
	}
	return location;
}

const char *hidWriteResultName(HidWriteResult result)
{
	switch (result) {
	case HidWriteResult::ok:
		return "ok";
	case HidWriteResult::notSupported:
		return "not-supported";
	case HidWriteResult::badArgument:
		return "bad-argument";
	case HidWriteResult::noDevice:
		return "no-device";
	case HidWriteResult::failed:
		return "failed";
	}
	return "failed";
}

double hidMonotonicSeconds()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

HidDevice::HidDevice(
	int fd, bool readOnly, HidNodeInfo info, HidReportDescriptor descriptor, FeatureWriter featureWriter)
    : id_(++nextDeviceId), fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), readOnly_(readOnly),
      info_(std::move(info)), descriptor_(std::move(descriptor)),
      featureWriter_(featureWriter ? std::move(featureWriter) : FeatureWriter(sendFeature))
{
}

// The reader polls both descriptors, so it must be joined before either is closed; otherwise it
// could read from a number the process has already reused.
HidDevice::~HidDevice()
{
	stopReading();
	if (wakeFd_ >= 0)
		close(wakeFd_);
	if (fd_ >= 0)
		close(fd_);
}

// The flag is set before the wake-up, so a reader leaving poll finds it. The eventfd is never
// drained and stays readable, which makes repeated calls harmless. Do not call this from a
// handler: the reader thread would be joining itself.
void HidDevice::stopReading()
{
	stopping_ = true;
	if (wakeFd_ >= 0) {
		const std::uint64_t one = 1;
		(void)!write(wakeFd_, &one, sizeof one);
	}
	if (reader_.joinable())
		reader_.join();
}

// A reader that ended by itself stays joinable until stopReading, so a second start is refused
// then too.
void HidDevice::startReading(ReportHandler onReport, EndHandler onEnd)
{
	if (reader_.joinable() || stopping_)
		return;
	reader_ = std::thread([this, onReport = std::move(onReport), onEnd = std::move(onEnd)]() mutable {
		readLoop(std::move(onReport), std::move(onEnd));
	});
}

void HidDevice::readLoop(ReportHandler onReport, EndHandler onEnd)
{
	pthread_setname_np(pthread_self(), "hidraw reader");
	// A report never exceeds the descriptor's caps; one byte more shows a
	// device that sends longer reports than it declares (kept whole).
	std::vector<std::uint8_t> buf(HidDescriptorLimits::maxReportBytes + 1);
	pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
	while (!stopping_) {
		const int n = poll(fds, 2, -1);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (onEnd)
				onEnd(errno);
			return;
		}
		// Stopping wins over waiting input: reports still queued are dropped, and onEnd is not
		// called, since it reports only an end the owner did not ask for.
		if (stopping_ || (fds[1].revents & POLLIN))
			return;
		// Input is looked at before the hang-up flags, so reports queued when the node goes away
		// are still delivered before onEnd.
		if (fds[0].revents & POLLIN) {
			const ssize_t got = read(fd_, buf.data(), buf.size());
			const double at = hidMonotonicSeconds();
			if (got < 0) {
				// The node may be non-blocking, so a wake-up without data just goes back to poll.
				if (errno == EINTR || errno == EAGAIN)
					continue;
				if (onEnd)
					onEnd(errno);
				return;
			}
			if (got == 0) {
				if (onEnd)
					onEnd(ENODEV);
				return;
			}
			if (onReport)
				onReport(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got), at);
			continue;
		}
		if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
			if (onEnd)
				onEnd(ENODEV);
			return;
		}
	}
}

std::vector<HidValueChange> HidDevice::takeInputReport(std::span<const std::uint8_t> report)
{
	std::vector<HidValueChange> changes;
	const auto view = splitHidReport(descriptor_, report);
	if (!view)
		return changes;
	const auto length = descriptor_.reportLength(HidReportKind::input, view->reportId);
	if (!length)
		return changes;
	// reportLength counts the id byte of numbered reports while the cache holds payloads only. For
	// callbackHeadset 1 + 15 bits make a payload of 2 and a length of 3.
	const std::size_t payloadLength = *length - (descriptor_.numbered ? 1 : 0);
	std::vector<std::uint8_t> payload(payloadLength, 0);
	// Copies at most the declared length: surplus bytes are cut off, missing ones stay 0, so the
	// element reads below always see a full payload.
	std::copy_n(view->payload.begin(), std::min(payloadLength, view->payload.size()), payload.begin());
	// A first report gets an all-zero entry to compare with. The old payload is moved out, so the
	// entry has to be refilled at the end of the method.
	auto [it, fresh] = inputCache_.try_emplace(view->reportId, payloadLength, 0);
	const std::vector<std::uint8_t> previous = std::move(it->second);
	for (const HidElement *e : descriptor_.elementsOf(HidReportKind::input, view->reportId)) {
		HidValueChange change{e, hidElementInteger(*e, payload), hidElementBytes(*e, payload)};
		const bool changed = hidElementBytes(*e, previous) != change.bytes;
		// A relative element reports an event, not a state: two reports in a row with the phone
		// mute bit set have equal bytes yet are two presses, so both are listed.
		if (changed || (e->isRelative && change.integer != 0))
			changes.push_back(std::move(change));
	}
	it->second = std::move(payload);
	return changes;
}

std::optional<std::vector<std::uint8_t>> HidDevice::currentBytes(const HidElement &element) const
{
	if (element.kind() == HidReportKind::input) {
		const auto it = inputCache_.find(element.reportId);
		if (it == inputCache_.end())
			return std::nullopt;
		return hidElementBytes(element, it->second);
	}
	const auto length = descriptor_.reportLength(element.kind(), element.reportId);
	if (!length)
		return std::nullopt;
	// An output or feature element not yet written reads as zeros, the same starting value send
	// uses for a new shadow.
	const auto it = shadow_.find({static_cast<int>(element.kind()), element.reportId});
	if (it == shadow_.end())
		return std::vector<std::uint8_t>(element.valueLength(), 0);
	// Shadows of numbered reports include the id byte, unlike the input cache, so it is skipped
	// here.
	return hidElementBytes(
		element, std::span<const std::uint8_t>(it->second).subspan(descriptor_.numbered ? 1 : 0));
}

HidWriteResult HidDevice::writeElementInteger(const HidElement &element, std::int64_t value)
{
	return send(element,
		[&](std::span<std::uint8_t> payload) { return setHidElementInteger(element, payload, value); });
}

HidWriteResult HidDevice::writeElementBytes(const HidElement &element, std::span<const std::uint8_t> bytes)
{
	return send(
		element, [&](std::span<std::uint8_t> payload) { return setHidElementBytes(element, payload, bytes); });
}

// Elements share reports, so the neighbours' bits must be sent along. On telephonyHeadset, setting
// off-hook (bit 1 of report 2) sends 02 02; setting ring (bit 2) next sends 02 06, with off-hook
// kept from the shadow. apply gets the payload without the id and returns false when the value
// does not fit.
HidWriteResult HidDevice::send(const HidElement &element, const std::function<bool(std::span<std::uint8_t>)> &apply)
{
	const HidReportKind kind = element.kind();
	const auto length = descriptor_.reportLength(kind, element.reportId);
	// Checked before the read-only test, so a wrong element is a bad argument on any node. The
	// cookie lookup refuses elements this descriptor does not know.
	if (kind == HidReportKind::input || !length || descriptor_.element(element.cookie) == nullptr)
		return HidWriteResult::badArgument;
	if (readOnly_)
		return HidWriteResult::notSupported;
	const auto key = std::make_pair(static_cast<int>(kind), element.reportId);
	auto it = shadow_.find(key);
	// A copy, so a refused value or a failed write leaves the shadow as it was.
	std::vector<std::uint8_t> report = it != shadow_.end() ? it->second : std::vector<std::uint8_t>(*length, 0);
	// hidraw wants the id byte first; 0 for unnumbered reports.
	std::vector<std::uint8_t> wire;
	if (descriptor_.numbered) {
		report[0] = element.reportId;
		if (!apply(std::span<std::uint8_t>(report).subspan(1)))
			return HidWriteResult::badArgument;
		wire = report;
	} else {
		if (!apply(report))
			return HidWriteResult::badArgument;
		// The leading 0 exists only on the wire; the shadow of an unnumbered report is pure
		// payload.
		wire.reserve(report.size() + 1);
		wire.push_back(0);
		wire.insert(wire.end(), report.begin(), report.end());
	}
	int error = 0;
	if (kind == HidReportKind::output) {
		const ssize_t n = write(fd_, wire.data(), wire.size());
		if (n < 0)
			error = errno;
		else if (static_cast<std::size_t>(n) != wire.size())
			error = EMSGSIZE; // a short write: refused, the node is still there
	} else {
		error = featureWriter_(fd_, wire);
	}
	lastWriteError_ = error;
	if (error)
		return classify(error);
	shadow_[key] = std::move(report);
	return HidWriteResult::ok;
}

} // namespace rovuzo::platform
