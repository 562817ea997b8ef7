/*
 * Keeps the set of open HID devices in step with the match dictionaries and with the nodes the
 * backend reports. A device enters devices_ only through openNode() and leaves only through
 * closeDevice(), whether the cause is enumeration, hot-plug, new matching or an ended reader.
 * Reader and monitor callbacks touch no member themselves: they post to the main queue, where the
 * work locks a weak pointer to self_ and does nothing once the manager is gone. Reports are
 * addressed by device id, so one that arrives after its device closed finds no entry and is
 * dropped.
 */
#include <rovuzo/headset/hid_manager.h>

#include <algorithm>
#include <cerrno>

namespace rovuzo {

HidManager::HidManager(std::shared_ptr<platform::HidBackend> backend, MainQueue &main)
    : backend_(std::move(backend)), main_(main), self_(std::make_shared<HidManager *>(this))
{
}

HidManager::~HidManager()
{
	// Resetting self_ first makes work still on the queue find an expired pointer instead of a
	// half-destroyed manager.
	self_.reset();
	close();
}

bool HidManager::matches(const platform::HidNodeInfo &node) const
{
	// Parsed at most once per call, and only when a dictionary asks for a usage page.
	std::optional<platform::HidReportDescriptor> descriptor;
	bool parsed = false;
	for (const auto &m : matching_) {
		if (m.vendorId && *m.vendorId != node.vendorId)
			continue;
		if (m.productId && *m.productId != node.productId)
			continue;
		if (m.primaryUsagePage || m.deviceUsagePage) {
			if (!parsed) {
				descriptor = platform::parseHidReportDescriptor(node.reportDescriptor).descriptor;
				parsed = true;
			}
			// An unreadable descriptor rules out this dictionary only; a later one with just
			// vendor and product can still match.
			if (!descriptor)
				continue;
			if (m.primaryUsagePage && descriptor->primaryUsagePage != *m.primaryUsagePage)
				continue;
			const auto &pages = descriptor->applicationUsagePages;
			if (m.deviceUsagePage &&
				std::find(pages.begin(), pages.end(), *m.deviceUsagePage) == pages.end())
				continue;
		}
		// A dictionary with no field set gets here for any node, while an empty list matches
		// nothing.
		return true;
	}
	return false;
}

void HidManager::setDeviceMatching(std::vector<Match> matching)
{
	matching_ = std::move(matching);
	if (!open_)
		return;
	const auto before = failures_;
	// Runs backwards because closeDevice() erases entry i, which shifts the entries behind it.
	for (std::size_t i = devices_.size(); i-- > 0;) {
		if (!matches(devices_[i]->info()))
			closeDevice(i, true);
	}
	std::erase_if(failures_, [&](const OpenFailure &f) { return !matches(f.node); });
	// openNode() skips nodes that are already open, so this opens the newly matched ones and
	// retries the failed ones.
	for (const auto &node : backend_->enumerate())
		openNode(node, true);
	noteFailures(before);
}

int HidManager::open()
{
	if (open_)
		return 0;
	// Set before enumerating, since openNode() refuses to work while the manager is closed.
	open_ = true;
	const auto before = failures_;
	for (const auto &node : backend_->enumerate())
		openNode(node, true);
	noteFailures(before);
	std::weak_ptr<HidManager *> weak = self_;
	MainQueue &main = main_;
	const bool monitoring = backend_->startMonitor(
		[weak, &main](const platform::HidNodeInfo &node) {
			main.post([weak, node] {
				if (auto self = weak.lock())
					(*self)->handleNodeAdded(node);
			});
		},
		[weak, &main](const std::string &devnode) {
			main.post([weak, devnode] {
				if (auto self = weak.lock())
					(*self)->handleNodeRemoved(devnode);
			});
		});
	return monitoring ? 0 : ENOTSUP;
}

void HidManager::close()
{
	if (!open_)
		return;
	// Cleared first, so that an added node still waiting in the queue is refused by openNode().
	open_ = false;
	backend_->stopMonitor();
	while (!devices_.empty())
		closeDevice(devices_.size() - 1, false);
	failures_.clear();
}

std::vector<HidDeviceRef> HidManager::devices() const
{
	return devices_;
}

void HidManager::openNode(const platform::HidNodeInfo &node, bool announce)
{
	if (!open_ || !matches(node))
		return;
	for (const auto &d : devices_) {
		if (d->info().devnode == node.devnode)
			return;
	}
	// Dropping the old entry before the retry keeps at most one failure per node.
	std::erase_if(failures_, [&](const OpenFailure &f) { return f.node.devnode == node.devnode; });
	auto result = backend_->open(node);
	if (!result.device) {
		failures_.push_back({node, result.error, result.reason});
		return;
	}
	HidDeviceRef device = std::move(result.device);
	devices_.push_back(device);
	std::weak_ptr<HidManager *> weak = self_;
	MainQueue &main = main_;
	const std::uint64_t id = device->id();
	device->startReading(
		[weak, &main, id](std::vector<std::uint8_t> report, double at) {
			main.post([weak, id, report = std::move(report), at] {
				if (auto self = weak.lock())
					(*self)->handleReport(id, report, at);
			});
		},
		[weak, &main, id](int) {
			// By id: the node name may already belong to a re-plugged device.
			main.post([weak, id] {
				if (auto self = weak.lock())
					(*self)->handleDeviceEnded(id);
			});
		});
	if (announce) {
		// The reader already runs, so its first reports can be handled ahead of the matched
		// callback.
		main_.post([weak, device] {
			auto self = weak.lock();
			if (!self)
				return;
			HidManager &m = **self;
			// Only a device that is still open is announced.
			if (std::find(m.devices_.begin(), m.devices_.end(), device) != m.devices_.end() &&
				m.callbacks_.matched)
				m.callbacks_.matched(device);
		});
	}
}

void HidManager::closeDevice(std::size_t index, bool announce)
{
	HidDeviceRef device = devices_[index];
	// Taken off the list before the removed callback runs, so a handler that asks devices() no
	// longer sees it.
	devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
	// Posted work may still hold the device; nothing reads it from here on.
	device->stopReading();
	if (announce && callbacks_.removed)
		callbacks_.removed(device);
}

void HidManager::handleReport(std::uint64_t deviceId, const std::vector<std::uint8_t> &report, double at)
{
	const auto it = std::find_if(
		devices_.begin(), devices_.end(), [&](const HidDeviceRef &d) { return d->id() == deviceId; });
	if (it == devices_.end())
		return;
	const HidDeviceRef device = *it; // callbacks may close it
	// The cache takes the report first, so that a report handler reads the
	// values this report carries.
	const auto changes = device->takeInputReport(report);
	if (callbacks_.report)
		callbacks_.report(device, report, at);
	for (const auto &change : changes) {
		if (callbacks_.value)
			callbacks_.value(device, change);
	}
}

void HidManager::handleDeviceEnded(std::uint64_t deviceId)
{
	for (std::size_t i = 0; i < devices_.size(); ++i) {
		if (devices_[i]->id() == deviceId) {
			closeDevice(i, true);
			return;
		}
	}
}

void HidManager::handleNodeAdded(const platform::HidNodeInfo &node)
{
	const auto before = failures_;
	openNode(node, true);
	noteFailures(before);
}

void HidManager::noteFailures(const std::vector<OpenFailure> &before)
{
	// A single node that fails again with the same error and reason counts as unchanged and stays
	// silent.
	const auto same = [](const OpenFailure &a, const OpenFailure &b) {
		return a.node.devnode == b.node.devnode && a.error == b.error && a.reason == b.reason;
	};
	if (std::equal(before.begin(), before.end(), failures_.begin(), failures_.end(), same))
		return;
	if (callbacks_.failures)
		callbacks_.failures();
}

void HidManager::handleNodeRemoved(const std::string &devnode)
{
	const auto before = failures_;
	std::erase_if(failures_, [&](const OpenFailure &f) { return f.node.devnode == devnode; });
	noteFailures(before);
	// A node is in failures_ or in devices_, not both, so one of the two steps finds nothing.
	for (std::size_t i = 0; i < devices_.size(); ++i) {
		if (devices_[i]->info().devnode == devnode) {
			closeDevice(i, true);
			return;
		}
	}
}

} // namespace rovuzo
