/*
 * Lists, watches and opens hidraw nodes through libudev. Enumeration and the monitor both run a
 * udev device through describe, so a node looks the same whether it was present or plugged in
 * later. The monitor thread has its own udev context and ends when an eventfd is written;
 * stopMonitor does that, then joins. Opening gets a file descriptor, reads the report descriptor
 * from it and passes both to openHidDevice, which parses the bytes and builds the device or closes
 * the node.
 */
#include <rovuzo/platform/hid_backend.h>

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace rovuzo::platform {

namespace {

// libudev returns null for a missing property or attribute; an empty string lets the parsers
// refuse it like any malformed text.
std::string text(const char *s)
{
	return s ? std::string(s) : std::string();
}

// One overload per libudev type, so UdevPtr drops the right kind of reference for each.
struct UdevDeleter {
	void operator()(udev *u) const { udev_unref(u); }
	void operator()(udev_device *d) const { udev_device_unref(d); }
	void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
	void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// The description of a hidraw udev device; none when it has no node or its
// hid parent has no usable HID_ID.
std::optional<HidNodeInfo> describe(udev_device *dev)
{
	HidNodeInfo info;
	info.devnode = text(udev_device_get_devnode(dev));
	info.syspath = text(udev_device_get_syspath(dev));
	if (info.devnode.empty())
		return std::nullopt;
	// Parents found this way belong to dev and go with it, so they are not wrapped in a UdevPtr,
	// which would release them a second time.
	udev_device *hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
	if (!hid)
		return std::nullopt;
	const auto id = parseHidId(text(udev_device_get_property_value(hid, "HID_ID")));
	if (!id)
		return std::nullopt;
	info.vendorId = id->vendorId;
	info.productId = id->productId;
	info.transport = hidTransportName(id->bus);
	const std::string name = text(udev_device_get_property_value(hid, "HID_NAME"));
	// Without a name the product keeps its default "Unknown".
	if (!name.empty())
		info.product = name;
	info.interfaceNumber = hidInterfaceFromPhys(text(udev_device_get_property_value(hid, "HID_PHYS")));
	if (FILE *f = std::fopen((text(udev_device_get_syspath(hid)) + "/report_descriptor").c_str(), "rb")) {
		std::uint8_t buf[HID_MAX_DESCRIPTOR_SIZE];
		const std::size_t n = std::fread(buf, 1, sizeof buf, f);
		std::fclose(f);
		info.reportDescriptor.assign(buf, buf + n);
	}
	// Only USB devices have this parent; for others locationId stays empty.
	if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device"))
		info.locationId = usbLocationId(text(udev_device_get_sysattr_value(usb, "busnum")),
			text(udev_device_get_sysattr_value(usb, "devpath")));
	return info;
}

class UdevHidBackend final : public HidBackend {
public:
	// udev_new may fail; enumerate then returns an empty list.
	UdevHidBackend() : udev_(udev_new()) {}
	~UdevHidBackend() override { stopMonitor(); }

	std::vector<HidNodeInfo> enumerate() override
	{
		std::vector<HidNodeInfo> out;
		if (!udev_)
			return out;
		UdevPtr<udev_enumerate> e(udev_enumerate_new(udev_.get()));
		if (!e || udev_enumerate_add_match_subsystem(e.get(), "hidraw") < 0 ||
			udev_enumerate_scan_devices(e.get()) < 0)
			return out;
		udev_list_entry *entry = nullptr;
		udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
		{
			UdevPtr<udev_device> dev(
				udev_device_new_from_syspath(udev_.get(), udev_list_entry_get_name(entry)));
			// The scan yields only sysfs paths, and a node can vanish before it is looked up, so a
			// null device is skipped.
			if (!dev)
				continue;
			if (auto info = describe(dev.get()))
				out.push_back(std::move(*info));
		}
		return out;
	}

	bool startMonitor(Added added, Removed removed) override
	{
		// A running monitor is ended first, so a second start replaces the handlers and there is
		// never more than one thread.
		stopMonitor();
		// A libudev context must not be used from two threads at once, so the monitor gets its own
		// instead of sharing udev_ with enumerate.
		UdevPtr<udev> u(udev_new());
		if (!u)
			return false;
		// The "udev" source delivers events after the udev daemon has handled them, so its rules
		// have run by the time a handler tries to open the node.
		UdevPtr<udev_monitor> mon(udev_monitor_new_from_netlink(u.get(), "udev"));
		if (!mon || udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "hidraw", nullptr) < 0 ||
			udev_monitor_enable_receiving(mon.get()) < 0)
			return false;
		const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (wake < 0)
			return false;
		wakeFd_ = wake;
		// The thread owns the context, monitor and handlers through its captures. It takes wake by
		// value and so never touches wakeFd_, which stopMonitor resets.
		monitor_ = std::thread([u = std::move(u), mon = std::move(mon), wake, added = std::move(added),
					       removed = std::move(removed)]() {
			pthread_setname_np(pthread_self(), "hidraw monitor");
			pollfd fds[2] = {{udev_monitor_get_fd(mon.get()), POLLIN, 0}, {wake, POLLIN, 0}};
			for (;;) {
				if (poll(fds, 2, -1) < 0) {
					if (errno == EINTR)
						continue;
					return;
				}
				// The wake-up is tested first, so a stop is not held up by a queue of device
				// events.
				if (fds[1].revents & POLLIN)
					return;
				if (!(fds[0].revents & POLLIN))
					continue;
				UdevPtr<udev_device> dev(udev_monitor_receive_device(mon.get()));
				if (!dev)
					continue;
				const std::string action = text(udev_device_get_action(dev.get()));
				if (action == "add") {
					if (auto info = describe(dev.get()); info && added)
						added(*info);
				} else if (action == "remove") {
					// A removed device's parents may already be gone from sysfs, so describe is
					// not used; the node's path is all the handler needs.
					const std::string node = text(udev_device_get_devnode(dev.get()));
					if (!node.empty() && removed)
						removed(node);
				}
			}
		});
		return true;
	}

	// The eventfd is closed only after the join because the thread polls it. Resetting it to -1
	// lets the destructor and startMonitor call this with no monitor running. A handler must not
	// call it, as the thread would join itself.
	void stopMonitor() override
	{
		if (wakeFd_ >= 0) {
			const std::uint64_t one = 1;
			(void)!write(wakeFd_, &one, sizeof one);
		}
		if (monitor_.joinable())
			monitor_.join();
		if (wakeFd_ >= 0)
			close(wakeFd_);
		wakeFd_ = -1;
	}

	HidOpenResult open(const HidNodeInfo &node) override
	{
		bool readOnly = false;
		int fd = ::open(node.devnode.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
		// Only refusals of write access are retried read-only; a missing node fails at once. If
		// the retry fails too, its errno is the one reported.
		if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
			fd = ::open(node.devnode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
			readOnly = true;
		}
		if (fd < 0) {
			HidOpenResult r;
			r.error = errno;
			r.reason = std::strerror(r.error);
			return r;
		}
		std::vector<std::uint8_t> descriptor;
		// Until openHidDevice is called the fd belongs to this method, so this failure has to
		// close it.
		if (const int err = readHidrawDescriptor(fd, descriptor)) {
			close(fd);
			HidOpenResult r;
			r.error = err;
			r.reason = std::string("cannot read report descriptor: ") + std::strerror(err);
			return r;
		}
		return openHidDevice(fd, readOnly, node, descriptor);
	}

private:
	UdevPtr<udev> udev_;
	std::thread monitor_;
	int wakeFd_ = -1;
};

} // namespace

int readHidrawDescriptor(int fd, std::vector<std::uint8_t> &out)
{
	int size = 0;
	if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0)
		return errno;
	// The bound keeps the copy below within desc.value. Size 0 passes and leaves an empty
	// descriptor to the parser.
	if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE)
		return EINVAL;
	hidraw_report_descriptor desc{};
	// The kernel reads size to know how many bytes to fill in, so it must be set before the call.
	desc.size = static_cast<__u32>(size);
	if (ioctl(fd, HIDIOCGRDESC, &desc) < 0)
		return errno;
	out.assign(desc.value, desc.value + size);
	return 0;
}

HidOpenResult openHidDevice(int fd, bool readOnly, const HidNodeInfo &node, std::span<const std::uint8_t> descriptor,
	HidDevice::FeatureWriter featureWriter)
{
	HidOpenResult r;
	auto parsed = parseHidReportDescriptor(descriptor);
	// No HidDevice exists yet to own the fd, so it is closed here; on success the device's
	// destructor closes it.
	if (!parsed.descriptor) {
		close(fd);
		r.error = EINVAL;
		r.reason = "malformed report descriptor: " + parsed.error;
		return r;
	}
	r.device = std::make_unique<HidDevice>(
		fd, readOnly, node, std::move(*parsed.descriptor), std::move(featureWriter));
	return r;
}

std::unique_ptr<HidBackend> makeUdevHidBackend()
{
	return std::make_unique<UdevHidBackend>();
}

} // namespace rovuzo::platform
