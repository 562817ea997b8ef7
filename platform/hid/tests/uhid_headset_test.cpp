// The real hidraw path with a virtual telephony headset made through uhid:
// udev lists the node, the backend opens it, a hook press reaches the reader
// thread, an LED write reaches the "device", and destroying it ends reading.
// Machines without /dev/uhid (most containers) skip it.
#include <rovuzo/platform/hid_backend.h>
#include <rovuzo/platform/hid_device.h>

#include "recorded_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

using namespace rovuzo::platform;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kVendor = 0x1209; // pid.codes, for test devices

// Plays the device's side of the kernel's uhid interface: events written to fd act as the headset,
// and events read from it are what the host asks or sends. create must succeed before the other
// calls.
class VirtualHeadset {
public:
	int fd = -1;
	std::uint32_t product = 0;

	// Runs after the test's own destroy() as well; the repeated event has no device left to remove
	// and its result is ignored.
	~VirtualHeadset()
	{
		if (fd >= 0) {
			destroy();
			close(fd);
		}
	}

	bool create(const Bytes &descriptor)
	{
		fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
		if (fd < 0)
			return false;
		// The remainder is 0 to 0x0FFE, so products range from 0x7000 to 0x7FFE. The random part
		// keeps this headset distinct from one made by another run, since the test finds its node
		// by vendor and product.
		product = 0x7000 + std::random_device{}() % 0x0FFF;
		uhid_event ev{};
		ev.type = UHID_CREATE2;
		// The field is an array of unsigned bytes, hence the cast; snprintf cuts the name to fit
		// and ends it with a zero.
		std::snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name,
			"Rovuzo Test Headset %04x", product);
		ev.u.create2.rd_size = static_cast<std::uint16_t>(descriptor.size());
		ev.u.create2.bus = 0x03; // USB
		ev.u.create2.vendor = kVendor;
		ev.u.create2.product = product;
		// The whole descriptor is copied, so it must fit the fixed rd_data array of the event.
		std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
		return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
	}

	// The report starts with its id byte, just as a reader of the hidraw node will see it. The
	// same limit holds as in create: it must fit the event's data array.
	bool input(const Bytes &report) const
	{
		uhid_event ev{};
		ev.type = UHID_INPUT2;
		ev.u.input2.size = static_cast<std::uint16_t>(report.size());
		std::memcpy(ev.u.input2.data, report.data(), report.size());
		return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
	}

	void destroy()
	{
		uhid_event ev{};
		ev.type = UHID_DESTROY;
		(void)!write(fd, &ev, sizeof ev);
	}

	// Waits for the host to send `expected` as an output report, answering
	// the kernel's report requests on the way. Other output reports (the
	// input layer syncing its LEDs) are collected in `seen`.
	bool awaitOutput(const Bytes &expected, std::chrono::milliseconds wait, std::vector<Bytes> &seen) const
	{
		const auto until = std::chrono::steady_clock::now() + wait;
		while (std::chrono::steady_clock::now() < until) {
			// Polling in slices of 100 ms lets the loop look at the deadline again, so a silent
			// device ends the wait at most about one slice late.
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			uhid_event ev{};
			if (read(fd, &ev, sizeof ev) <= 0)
				continue;
			if (ev.type == UHID_OUTPUT) {
				Bytes out(ev.u.output.data, ev.u.output.data + ev.u.output.size);
				if (out == expected)
					return true;
				seen.push_back(std::move(out));
			} else if (ev.type == UHID_GET_REPORT) {
				uhid_event reply{};
				reply.type = UHID_GET_REPORT_REPLY;
				// The id ties the reply to its request. The kernel holds the requester until a
				// reply comes, so even a device with nothing to say answers, here with an error.
				reply.u.get_report_reply.id = ev.u.get_report.id;
				reply.u.get_report_reply.err = EIO;
				(void)!write(fd, &reply, sizeof reply);
			} else if (ev.type == UHID_SET_REPORT) {
				uhid_event reply{};
				reply.type = UHID_SET_REPORT_REPLY;
				// The err field stays 0 from the initialiser, so the request is reported as
				// successful.
				reply.u.set_report_reply.id = ev.u.set_report.id;
				(void)!write(fd, &reply, sizeof reply);
			}
		}
		return false;
	}
};

// The predicate runs with m held, so it must not lock m itself. It is tested before any waiting,
// so an event that arrived before the call still counts. The result is false after 5 seconds.
template <class Pred>
bool waitFor(std::mutex &m, std::condition_variable &cv, Pred pred)
{
	std::unique_lock lock(m);
	return cv.wait_for(lock, 5s, pred);
}

} // namespace

TEST(UhidHeadset, HookPressAndLedTravelTheRealHidrawPath)
{
	if (access("/dev/uhid", R_OK | W_OK) != 0)
		GTEST_SKIP() << "environment missing: a usable /dev/uhid (kernel without uhid, or no access)";

	auto backend = makeUdevHidBackend();
	std::mutex m;
	std::condition_variable cv;
	std::vector<HidNodeInfo> added;
	std::vector<std::string> removed;
	// The monitor hears udevd's events; without a running udevd only the
	// listing is checked.
	const bool udevd = access("/run/udev/control", F_OK) == 0;
	// Started before the headset is created, since the monitor reports changes and an earlier
	// arrival would be missed.
	ASSERT_TRUE(backend->startMonitor(
		[&](const HidNodeInfo &info) {
			std::lock_guard lock(m);
			added.push_back(info);
			cv.notify_all();
		},
		[&](const std::string &node) {
			std::lock_guard lock(m);
			removed.push_back(node);
			cv.notify_all();
		}));

	VirtualHeadset headset;
	ASSERT_TRUE(headset.create(recorded::telephonyHeadset)) << std::strerror(errno);

	const auto ours = [&](const HidNodeInfo &info) {
		return info.vendorId == kVendor && info.productId == headset.product;
	};
	std::optional<HidNodeInfo> node;
	// The node appears some time after the create event, so the listing is repeated every 50 ms.
	// The access check also waits for the file under /dev, which can come later than the listing.
	for (auto until = std::chrono::steady_clock::now() + 5s; !node && std::chrono::steady_clock::now() < until;) {
		for (const auto &info : backend->enumerate())
			if (ours(info) && access(info.devnode.c_str(), F_OK) == 0)
				node = info;
		if (!node)
			std::this_thread::sleep_for(50ms);
	}
	ASSERT_TRUE(node) << "the virtual headset's hidraw node was not listed within 5 s";
	EXPECT_EQ(node->transport, std::optional<std::string>("USB"));
	// Equality here shows that the descriptor made the full trip through the kernel and back
	// unchanged.
	EXPECT_EQ(node->reportDescriptor, recorded::telephonyHeadset);
	// rfind with position 0 is a prefix test; the rest of the name is the random product number.
	EXPECT_EQ(node->product.rfind("Rovuzo Test Headset", 0), 0u) << node->product;
	if (udevd) {
		EXPECT_TRUE(waitFor(m, cv, [&] { return std::any_of(added.begin(), added.end(), ours); }))
			<< "the monitor did not report the new headset";
	}

	auto opened = backend->open(*node);
	ASSERT_TRUE(opened.device) << opened.reason << " (errno " << opened.error << ")";
	// Refers into opened, which keeps ownership for the rest of the test.
	auto &dev = *opened.device;
	// The LED step needs a writable node; on a read-only one writes answer notSupported.
	ASSERT_FALSE(dev.isReadOnly());

	std::vector<Bytes> reports;
	// -1 means still reading. The end callback delivers an errno of 0 or more, which is what the
	// last wait looks for.
	int endError = -1;
	dev.startReading(
		[&](Bytes report, double) {
			std::lock_guard lock(m);
			reports.push_back(std::move(report));
			cv.notify_all();
		},
		[&](int error) {
			std::lock_guard lock(m);
			endError = error;
			cv.notify_all();
		});

	// Hook off: report 1, bit 0.
	ASSERT_TRUE(headset.input({0x01, 0x01}));
	ASSERT_TRUE(waitFor(m, cv, [&] { return !reports.empty(); })) << "no report reached the reader";
	Bytes first;
	{
		// Copied under the lock because the reader thread may append at any moment, which can move
		// the vector's storage.
		std::lock_guard lock(m);
		first = reports.front();
	}
	EXPECT_EQ(first, (Bytes{0x01, 0x01}));
	// The reader thread only delivers raw bytes; they are decoded here, on the test's thread. The
	// cache starts at zero, so only the hook bit differs and exactly one change results.
	const auto changes = dev.takeInputReport(first);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].element->usagePage, 0x0Bu);
	EXPECT_EQ(changes[0].element->usage, 0x20u) << "hook switch";
	EXPECT_EQ(changes[0].integer, 1);

	// The mute LED (output report 2, bit 0) reaches the device.
	const HidElement *muteLed = nullptr;
	// Found by usage page and usage rather than by cookie, so the test does not depend on how the
	// parser numbers elements.
	for (const auto &e : dev.descriptor().elements)
		if (e.usagePage == 0x08 && e.usage == 0x09)
			muteLed = &e;
	ASSERT_TRUE(muteLed);
	ASSERT_EQ(dev.writeElementInteger(*muteLed, 1), HidWriteResult::ok) << dev.lastWriteError();
	std::vector<Bytes> others;
	// The exact match works because the other LED bits in the shadow are still 0. The input layer
	// may send LED reports of its own first; these go to others and appear only as a count in the
	// failure message.
	EXPECT_TRUE(headset.awaitOutput({0x02, 0x01}, 5s, others))
		<< "the mute LED report never reached the device (" << others.size() << " other output reports)";

	// Unplugged: reading ends, and the monitor says which node went.
	headset.destroy();
	EXPECT_TRUE(waitFor(m, cv, [&] { return endError >= 0; })) << "reading did not end when the headset went";
	if (udevd) {
		EXPECT_TRUE(waitFor(m, cv, [&] {
			return std::find(removed.begin(), removed.end(), node->devnode) != removed.end();
		})) << "the monitor did not report the removal";
	}
	// The monitor's callbacks refer to locals that are declared after backend and so go away
	// before it does; it is stopped while they still exist.
	backend->stopMonitor();
}
