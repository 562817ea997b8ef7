// Watches the machine's network on one thread: an rtnetlink socket for links,
// addresses and default routes, and inotify on the folder of resolv.conf
// (the file is usually replaced, not rewritten). Subscribers get snapshots
// of the system network configuration and the connectivity path; each
// handler runs on the monitor thread, first with the current state, then on
// every change. Subscriptions last as long as their tokens.
#pragma once

#include <rovuzo/platform/network_model.h>
#include <rovuzo/platform/network_state.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::platform {

// "<interface>: <address>" for the IPv4 addresses of the interfaces that are
// up and not the loopback; sorted, without duplicates.
std::vector<std::string> localIPv4InterfaceAddresses();

class SystemNetworkChangeMonitor {
public:
	using Snapshot = SystemNetworkSnapshot;
	using SnapshotHandler = std::function<void(const Snapshot &snapshot, const std::optional<Snapshot> &previous,
		const std::vector<std::string> &keys)>;
	using PathHandler = std::function<void(const NetworkPath &path)>;

	struct Options {
		// The resolver configuration to read; the first that exists of
		// /etc/resolv.conf and systemd-resolved's file by default.
		std::string resolvConf;
		SysNetReader sys = systemSysNetReader();
	};

	// Opens the sockets and starts the monitor thread; `running()` is false
	// when they could not be opened (nothing is then ever reported).
	static std::shared_ptr<SystemNetworkChangeMonitor> create(Options options);
	static std::shared_ptr<SystemNetworkChangeMonitor> create() { return create(Options{}); }
	~SystemNetworkChangeMonitor();
	SystemNetworkChangeMonitor(const SystemNetworkChangeMonitor &) = delete;
	SystemNetworkChangeMonitor &operator=(const SystemNetworkChangeMonitor &) = delete;

	bool running() const;
	// What could not be opened, with the system's words for why
	// ("rtnetlink socket: Permission denied"); empty while running.
	std::string failure() const;
	std::shared_ptr<void> watchSystemNetwork(SnapshotHandler handler);
	std::shared_ptr<void> watchPath(PathHandler handler);

	class Impl;

private:
	explicit SystemNetworkChangeMonitor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
	std::shared_ptr<Impl> impl_;
};

} // namespace rovuzo::platform
