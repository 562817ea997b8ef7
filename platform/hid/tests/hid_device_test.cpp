/*
 * Runs the HID code without hardware: a device is opened on one end of a socket pair, and the test
 * plays the headset on the other. Reports decoded by takeInputReport update the cached input
 * values, while element writes are checked as the exact bytes that arrive at the peer. Devices get
 * their layout from a report descriptor, so the cookies used in the tests depend on the descriptor
 * passed to openOn. Separate tests cover the udev text parsers, the reader thread's start and end,
 * and the shell script that picks telephony nodes.
 */
#include <rovuzo/platform/hid_backend.h>
#include <rovuzo/platform/hid_device.h>

#include "recorded_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace rovuzo::platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A hidraw stand-in: a sequenced-packet socket pair keeps report boundaries
// like a hidraw node. The test holds the peer end.
struct Node {
	// Handed to openHidDevice, which takes over closing it, even when the open is refused. Both
	// ends stay -1 if socketpair fails.
	int device = -1;
	int peer = -1;
	Node()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
			device = fds[0];
			peer = fds[1];
		}
	}
	// Closes the peer only; closing device here too would hit a descriptor number the HidDevice
	// has already closed.
	~Node()
	{
		if (peer >= 0)
			close(peer);
	}
	void send(const Bytes &report) const
	{
		// One write is one report. A failed ASSERT leaves only this helper, so the calling test
		// goes on.
		ASSERT_EQ(write(peer, report.data(), report.size()), (ssize_t)report.size());
	}
	Bytes receive() const
	{
		Bytes buf(512);
		// MSG_DONTWAIT turns "nothing was sent" into an empty result, which the refusal tests
		// compare against, instead of blocking. It relies on a write having reached the socket by
		// the time writeElementInteger returns.
		const ssize_t n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
		buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
		return buf;
	}
};

HidNodeInfo headsetInfo()
{
	HidNodeInfo info;
	info.devnode = "/dev/hidraw-test";
	info.vendorId = 0x0B0E;
	info.productId = 0x0412;
	info.product = "Test Headset";
	info.transport = "USB";
	return info;
}

// A refused open is recorded with its reason and yields a null pointer, so callers still need
// ASSERT_TRUE before using the device.
std::unique_ptr<HidDevice> openOn(
	int fd, const Bytes &descriptor, bool readOnly = false, HidDevice::FeatureWriter feature = {})
{
	auto r = openHidDevice(fd, readOnly, headsetInfo(), descriptor, std::move(feature));
	EXPECT_TRUE(r.device) << r.reason;
	return std::move(r.device);
}

// Flattens a change list to "cookie=value" pairs in list order, so that one string comparison
// checks count, order and values. A hook going on while drop is pressed reads "1=0 3=1".
std::string changes(const std::vector<HidValueChange> &list)
{
	std::string out;
	for (const auto &c : list) {
		if (!out.empty())
			out += ' ';
		out += std::to_string(c.element->cookie) + "=" + std::to_string(c.integer);
	}
	return out;
}

} // namespace

TEST(HidNodeInfo, UdevTextsAreDecoded)
{
	// Texts hold hexadecimal and the expected numbers are decimal: 0x1395 is 5013 and 0x018E is
	// 398. Padding and letter case do not matter. In the last case 100000000 is 2 to the 32nd, one
	// more than 32 bits hold, so the text is refused rather than cut.
	struct IdCase {
		const char *text;
		std::optional<std::string> want; // "bus vendor product"
	} ids[] = {
		{"0003:00001395:0000018E", "3 5013 398"},
		{"0005:0000046D:0000B023", "5 1133 45091"},
		{"0003:1395:018e", "3 5013 398"},
		{"0003:00001395", std::nullopt},
		{"0003:0000139G:0000018E", std::nullopt},
		{"", std::nullopt},
		{"0003:100000000:1", std::nullopt},
	};
	for (const auto &c : ids) {
		const auto id = parseHidId(c.text);
		std::optional<std::string> got;
		if (id)
			got = std::to_string(id->bus) + " " + std::to_string(id->vendorId) + " " +
			      std::to_string(id->productId);
		EXPECT_EQ(got, c.want) << c.text;
	}
	EXPECT_EQ(hidTransportName(3), "USB");
	EXPECT_EQ(hidTransportName(5), "Bluetooth");
	EXPECT_EQ(hidTransportName(0x18), "I2C");
	EXPECT_EQ(hidTransportName(6), "Virtual");
	EXPECT_EQ(hidTransportName(0x19), std::nullopt);

	// The interface number is what follows "/input". Without that part, or without digits after
	// it, there is no number, which is different from interface 0.
	struct PhysCase {
		const char *text;
		std::optional<int> want;
	} phys[] = {
		{"usb-0000:00:14.0-2.3/input1", 1},
		{"usb-0000:00:14.0-4/input0", 0},
		{"usb-0000:00:14.0-4", std::nullopt},
		{"usb-0000:00:14.0-4/input", std::nullopt},
		{"usb-0000:00:14.0-4/inputx", std::nullopt},
	};
	for (const auto &c : phys)
		EXPECT_EQ(hidInterfaceFromPhys(c.text), c.want) << c.text;

	// The bus number fills the top byte and each port of the path takes the next four bits down:
	// bus 3 with ports 2.3 gives 0x03230000. Bus 256 does not fit the byte and is refused, while a
	// port that is too big is capped. Trailing newlines are accepted in both texts.
	struct LocationCase {
		const char *busnum;
		const char *devpath;
		std::optional<std::int64_t> want;
	} locations[] = {
		{"1\n", "2\n", 0x01200000},
		{"3", "2.3", 0x03230000},
		{"2", "1.2.3.4.5.6.7", 0x02123456}, // ports past the sixth are dropped
		{"1", "2.17", 0x012F0000},          // a port above 15 counts as 15
		{"256", "1", std::nullopt},
		{"1", "", std::nullopt},
		{"1", "2..3", std::nullopt},
		{"x", "2", std::nullopt},
	};
	for (const auto &c : locations)
		EXPECT_EQ(usbLocationId(c.busnum, c.devpath), c.want) << c.busnum << " " << c.devpath;
}

TEST(HidDevice, OpenParsesTheDescriptorAndNumbersEachOpen)
{
	Node a, b, bad;
	auto first = openOn(a.device, recorded::telephonyHeadset);
	auto second = openOn(b.device, recorded::telephonyHeadset);
	ASSERT_TRUE(first && second);
	// Ids start above 0 and grow with each open, so two devices can be told apart even when their
	// info and descriptor are equal.
	EXPECT_NE(first->id(), 0u);
	EXPECT_GT(second->id(), first->id()) << "the same headset opened again is a new device";
	EXPECT_EQ(first->descriptor().maxInputReportSize(), 2u);
	EXPECT_EQ(first->info(), headsetInfo());

	// A descriptor the parser refuses fails the open and closes the node.
	const auto refused = openHidDevice(bad.device, false, headsetInfo(), Bytes{0xC0});
	EXPECT_FALSE(refused.device);
	// The text carries the parser's own message and the byte offset of the offending item, here
	// the first byte.
	EXPECT_EQ(refused.reason, "malformed report descriptor: end collection without collection at 0");
	// F_GETFD fails only on a descriptor that is not open. Nothing is opened between the refusal
	// and this call, so the number cannot have been reused.
	EXPECT_EQ(fcntl(bad.device, F_GETFD), -1);
}

TEST(HidDevice, InputReportsChangeElementValues)
{
	Node node;
	auto dev = openOn(node.device, recorded::telephonyHeadset);
	ASSERT_TRUE(dev);
	// cookies: 1 hook (absolute), 2 phone mute and 3 drop (relative), 7/8 volume
	struct Step {
		// Steps share one device and run in order, so each expectation depends on the values left
		// by the steps before it. Moving or removing a step changes the later results.
		Bytes report;
		std::string changes;
	} steps[] = {
		{{0x01, 0x00}, ""},          // nothing differs from the zero state
		{{0x01, 0x01}, "1=1"},       // hook off
		{{0x01, 0x01}, ""},          // unchanged
		{{0x01, 0x03}, "2=1"},       // relative mute press
		{{0x01, 0x03}, "2=1"},       // a relative element counts whenever it is not 0
		{{0x01, 0x01}, "2=0"},       // and when it returns to 0
		{{0x01, 0x04}, "1=0 3=1"},   // hook on and drop together
		{{0x03, 0x02}, "8=1"},       // another report id keeps its own cache
		{{0x03}, "8=0"},             // a short report reads as zero-padded
		{{0x09, 0xFF}, ""},          // unknown report id
		{{}, ""},                    // empty
		{{0x01, 0x04, 0x77}, "3=1"}, // longer than declared: the extra byte is ignored
	};
	// The bytes are spelled out in decimal only to name the failing step in the message.
	for (const auto &s : steps) {
		std::string report;
		for (auto b : s.report)
			report += std::to_string(b) + ",";
		EXPECT_EQ(changes(dev->takeInputReport(s.report)), s.changes) << report;
	}
	// The last step left 0x04 in report 1: bit 2, drop, is set and bit 0, hook, is clear. A
	// one-bit element is returned as a whole byte holding 0 or 1.
	EXPECT_EQ(dev->currentBytes(*dev->descriptor().element(3)), Bytes{0x01});
	EXPECT_EQ(dev->currentBytes(*dev->descriptor().element(1)), Bytes{0x00});
	Node other;
	auto vendor = openOn(other.device, recorded::vendorHeadset);
	ASSERT_TRUE(vendor);
	// An input element has no value until a report arrives, whereas an output element can be read
	// at once because its shadow exists from the open.
	EXPECT_EQ(vendor->currentBytes(*vendor->descriptor().element(1)), std::nullopt) << "no input report seen yet";
	EXPECT_EQ(vendor->currentBytes(*vendor->descriptor().element(2)), Bytes(106, 0)) << "output shadow starts zero";
}

TEST(HidDevice, WritesBuildWholeReportsFromTheShadow)
{
	Node node;
	// Stands for the errno of a feature write, 0 being success. The writers capture it and
	// featureSent by reference, so both are declared ahead of the devices and outlive them.
	int featureResult = 0;
	Bytes featureSent;
	auto dev =
		openOn(node.device, recorded::telephonyHeadset, false, [&](int, std::span<const std::uint8_t> report) {
			featureSent.assign(report.begin(), report.end());
			return featureResult;
		});
	ASSERT_TRUE(dev);
	const auto &d = dev->descriptor();
	EXPECT_EQ(dev->writeElementInteger(*d.element(4), 1), HidWriteResult::ok); // LED mute
	EXPECT_EQ(node.receive(), (Bytes{0x02, 0x01}));
	// Element 6 is bit 2 and element 4 is bit 0 of the same report. The second write sends 0x04
	// together with the remembered 0x01, which makes 0x05; sending the new bit alone would switch
	// the mute LED off.
	EXPECT_EQ(dev->writeElementInteger(*d.element(6), 1), HidWriteResult::ok); // ring keeps mute
	EXPECT_EQ(node.receive(), (Bytes{0x02, 0x05}));
	EXPECT_EQ(dev->currentBytes(*d.element(4)), Bytes{0x01});
	EXPECT_EQ(dev->writeElementInteger(*d.element(1), 1), HidWriteResult::badArgument) << "input element";
	// The refusal comes before anything is sent, so the peer has nothing to read.
	EXPECT_EQ(node.receive(), Bytes{});

	// Feature reports: a failed write leaves the shadow as it was.
	Node vnode;
	auto vendor = openOn(vnode.device,
		Bytes{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x75, 0x08, 0x95, 0x02, 0x09, 0x01, 0xB1,
			0x02, 0xC0},
		false, [&](int, std::span<const std::uint8_t> report) {
			featureSent.assign(report.begin(), report.end());
			return featureResult;
		});
	ASSERT_TRUE(vendor);
	const HidElement &feature = *vendor->descriptor().element(1);
	// The feature writer gets the whole report, with id 5 in front of the two data bytes.
	EXPECT_EQ(vendor->writeElementBytes(feature, Bytes{0xAB, 0xCD}), HidWriteResult::ok);
	EXPECT_EQ(featureSent, (Bytes{0x05, 0xAB, 0xCD}));
	// ENODEV is told apart from other errors, so a caller can distinguish a headset that is gone
	// from a write that failed. In both cases the shadow keeps AB CD, the last bytes that were
	// accepted.
	featureResult = ENODEV;
	EXPECT_EQ(vendor->writeElementBytes(feature, Bytes{0x11, 0x22}), HidWriteResult::noDevice);
	EXPECT_EQ(vendor->lastWriteError(), ENODEV);
	EXPECT_EQ(vendor->currentBytes(feature), (Bytes{0xAB, 0xCD}));
	featureResult = EPIPE;
	EXPECT_EQ(vendor->writeElementBytes(feature, Bytes{0x11, 0x22}), HidWriteResult::failed);
	// The element holds two bytes; a shorter value is refused rather than padded, unlike a short
	// input report.
	EXPECT_EQ(vendor->writeElementBytes(feature, Bytes{0x11}), HidWriteResult::badArgument) << "wrong size";

	// Unnumbered reports go out behind a zero id byte.
	Node unode;
	auto plain = openOn(unode.device, Bytes{0x05, 0x08, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x19, 0x01,
						  0x29, 0x08, 0x91, 0x02, 0xC0});
	ASSERT_TRUE(plain);
	// Element 8 is the eighth one-bit field, so it lands in bit 7 of the only data byte: 1 shifted
	// left by 7 is 0x80.
	EXPECT_EQ(plain->writeElementInteger(*plain->descriptor().element(8), 1), HidWriteResult::ok);
	EXPECT_EQ(unode.receive(), (Bytes{0x00, 0x80}));
}

TEST(HidDevice, ReadOnlyNodeRefusesWritesAsNotSupported)
{
	Node node;
	auto dev = openOn(node.device, recorded::telephonyHeadset, true);
	ASSERT_TRUE(dev);
	EXPECT_TRUE(dev->isReadOnly());
	EXPECT_EQ(dev->writeElementInteger(*dev->descriptor().element(4), 1), HidWriteResult::notSupported);
	EXPECT_EQ(node.receive(), Bytes{});
	// A refused write must not touch the shadow either, or currentBytes would report an LED state
	// the headset never received.
	EXPECT_EQ(dev->currentBytes(*dev->descriptor().element(4)), Bytes{0x00});
	// reading still works
	EXPECT_EQ(changes(dev->takeInputReport(Bytes{0x01, 0x01})), "1=1");
}

TEST(HidDevice, ReaderThreadStampsReportsAndEndsWithTheNode)
{
	Node node;
	auto dev = openOn(node.device, recorded::telephonyHeadset);
	ASSERT_TRUE(dev);
	std::mutex m;
	std::condition_variable cv;
	std::vector<std::pair<Bytes, double>> got;
	std::optional<int> ended;
	// Taken before the reader starts; together with the reading after the wait it brackets every
	// time stamp on the same monotonic clock.
	const double before = hidMonotonicSeconds();
	// Both callbacks run on the reader thread, so what they share with the test is guarded by m.
	dev->startReading(
		[&](Bytes report, double at) {
			std::lock_guard lock(m);
			got.emplace_back(std::move(report), at);
			cv.notify_all();
		},
		[&](int error) {
			std::lock_guard lock(m);
			ended = error;
			cv.notify_all();
		});
	node.send({0x01, 0x01});
	node.send({0x01, 0x00});
	// This is far longer than the two bytes the descriptor declares as its largest input report,
	// so the reader must not size its reads by the descriptor.
	node.send(Bytes(107, 0x01));
	{
		// The 20 seconds are only an upper limit for slow machines; the wait ends as soon as the
		// third report is in.
		std::unique_lock lock(m);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() == 3; }));
	}
	const double after = hidMonotonicSeconds();
	EXPECT_EQ(got[0].first, (Bytes{0x01, 0x01}));
	EXPECT_EQ(got[1].first, (Bytes{0x01, 0x00}));
	EXPECT_EQ(got[2].first.size(), 107u) << "reports are delivered whole";
	for (std::size_t i = 0; i < got.size(); ++i) {
		EXPECT_GE(got[i].second, before);
		EXPECT_LE(got[i].second, after);
		if (i) {
			EXPECT_GE(got[i].second, got[i - 1].second);
		}
	}
	// Closing the peer looks to the reader like the node going away, which it reports as ENODEV.
	// Setting peer to -1 keeps the destructor from closing that number a second time.
	close(node.peer);
	node.peer = -1;
	std::unique_lock lock(m);
	ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended.has_value(); }));
	EXPECT_EQ(*ended, ENODEV);
}

TEST(HidDevice, DestructionStopsAnIdleReader)
{
	// The reader waits in poll; destroying the device must wake and join it.
	for (int i = 0; i < 20; ++i) {
		Node node;
		auto dev = openOn(node.device, recorded::telephonyHeadset);
		ASSERT_TRUE(dev);
		bool endedCalled = false;
		dev->startReading([](Bytes, double) {}, [&](int) { endedCalled = true; });
		// The destructor joins the reader thread, so the flag can be read afterwards without a
		// lock. Since this comes right after startReading, a round may also stop the reader before
		// it has begun to wait.
		dev.reset();
		EXPECT_FALSE(endedCalled) << "stopping is not an end of the node";
	}
}

TEST(HidTelephonyUdevCheck, MatchesTelephonyCollectionsOnly)
{
	// The script takes a node's folder as its argument and answers through its exit status, where
	// 0 means a telephony device.
	const std::string script = std::string(ROVUZO_SOURCE_DIR) + "/platform/hid/udev/rovuzo-telephony-hid";
	if (access("/bin/sh", X_OK) != 0 || system("command -v od grep tr >/dev/null") != 0)
		GTEST_SKIP() << "peer missing: /bin/sh with od, tr and grep";
	// A writable array, because mkdtemp replaces the X characters in place.
	char tmpl[] = "/tmp/rovuzo-hid-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	// Mirrors the sysfs layout of a hidraw node, where the descriptor lies in
	// device/report_descriptor.
	ASSERT_EQ(mkdir((dir + "/device").c_str(), 0700), 0);
	const Bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x75, 0x01,
		0x95, 0x08, 0x81, 0x02, 0xC0};
	// the telephony page given in two bytes, after a consumer collection
	const Bytes longPage = {
		0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0, 0x06, 0x0B, 0x00, 0x09, 0x05, 0xA1, 0x01, 0xC0};
	// the telephony page used inside a keyboard collection is not enough
	const Bytes nested = {
		0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x0B, 0x09, 0x20, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0xC0};
	struct Case {
		const char *name;
		// A reference, so the descriptors in the table have to outlive it.
		const Bytes &descriptor;
		bool telephony;
	} cases[] = {
		{"telephony headset", recorded::telephonyHeadset, true},
		{"vendor headset", recorded::vendorHeadset, true},
		{"report-callback headset", recorded::callbackHeadset, true},
		{"unnumbered phone", recorded::unnumberedPhone, true},
		{"two-byte page", longPage, true},
		{"keyboard", keyboard, false},
		{"telephony usage in a keyboard", nested, false},
	};
	for (const auto &c : cases) {
		// Opening with "wb" truncates, so no bytes of a longer descriptor from the previous case
		// remain.
		FILE *f = fopen((dir + "/device/report_descriptor").c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(c.descriptor.data(), 1, c.descriptor.size(), f);
		fclose(f);
		const int rc = system(("sh " + script + " " + dir).c_str());
		EXPECT_EQ(rc == 0, c.telephony) << c.name;
	}
	EXPECT_NE(system(("sh " + script + " " + dir + "/missing").c_str()), 0) << "no descriptor: no match";
	// rmdir removes only empty folders, so the order is the file, then device, then the folder
	// itself.
	unlink((dir + "/device/report_descriptor").c_str());
	rmdir((dir + "/device").c_str());
	rmdir(dir.c_str());
}
