// The HID manager of the headset remote: keeps the HID devices that match its
// criteria open, and delivers on the main queue their arrival and removal,
// the element values each input report changed and the raw reports.
//
// Matching reads each node's report descriptor from udev's description
// before opening, so only matched nodes are opened. A matched node that cannot
// be opened (EACCES before the udev rule is installed) is kept in
// openFailures() until it opens or goes away.
#pragma once

#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/platform/hid_backend.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

using HidDeviceRef = std::shared_ptr<platform::HidDevice>;

class HidManager {
public:
	// One matching dictionary: every given field must hold.
	struct Match {
		std::optional<std::uint32_t> primaryUsagePage; // the first top-level collection's page
		std::optional<std::uint32_t> deviceUsagePage;  // any application collection's page
		std::optional<std::int64_t> vendorId;
		std::optional<std::int64_t> productId;
	};
	struct Callbacks {
		std::function<void(const HidDeviceRef &)> matched;
		std::function<void(const HidDeviceRef &)> removed;
		std::function<void(const HidDeviceRef &, const platform::HidValueChange &)> value;
		// Raw reports with their monotonic time stamp, after the cache took
		// them and before their values.
		std::function<void(const HidDeviceRef &, const std::vector<std::uint8_t> &, double)> report;
		// openFailures() changed (not called by close()).
		std::function<void()> failures;
	};
	struct OpenFailure {
		platform::HidNodeInfo node;
		int error = 0;
		std::string reason;
	};

	HidManager(std::shared_ptr<platform::HidBackend> backend, MainQueue &main);
	~HidManager(); // closes every device (joining its reader) and the monitor

	void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
	// A node matches when any dictionary matches. While open, newly matched
	// nodes are opened and reported as matched, unmatched ones closed and
	// reported as removed.
	void setDeviceMatching(std::vector<Match> matching);
	// Lists and opens the matched nodes and starts the hot-plug monitor; the
	// devices are in devices() on return and their matched callbacks follow
	// on the main queue. 0, or the host's errno when no monitor could be set
	// up (the devices present still work).
	int open();
	void close();
	bool isOpen() const { return open_; }

	// The open devices, in the order they were opened.
	std::vector<HidDeviceRef> devices() const;
	const std::vector<OpenFailure> &openFailures() const { return failures_; }

	// Main-thread entry points of the reader threads and the monitor (tests
	// call them directly).
	void handleReport(std::uint64_t deviceId, const std::vector<std::uint8_t> &report, double at);
	void handleNodeAdded(const platform::HidNodeInfo &node);
	void handleNodeRemoved(const std::string &devnode);
	// A device whose reader ended for good (the node failed or went away).
	void handleDeviceEnded(std::uint64_t deviceId);

	bool matches(const platform::HidNodeInfo &node) const;

private:
	void openNode(const platform::HidNodeInfo &node, bool announce);
	// Calls the failures callback when the list differs from `before`.
	void noteFailures(const std::vector<OpenFailure> &before);
	void closeDevice(std::size_t index, bool announce);

	std::shared_ptr<platform::HidBackend> backend_;
	MainQueue &main_;
	Callbacks callbacks_;
	std::vector<Match> matching_;
	std::vector<HidDeviceRef> devices_;
	std::vector<OpenFailure> failures_;
	bool open_ = false;
	// Lets posted work notice that the manager is gone.
	std::shared_ptr<HidManager *> self_;
};

} // namespace rovuzo
