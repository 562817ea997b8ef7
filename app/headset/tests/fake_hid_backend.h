// A HID backend for tests: the nodes it lists are the test's, an open gives a
// device over a sequenced-packet socket pair (the test reads what was written
// from the peer end), and hot-plug events are sent by the test.
#pragma once

#include <rovuzo/platform/hid_backend.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rovuzo::testing {

class FakeHidBackend final : public platform::HidBackend {
public:
	~FakeHidBackend() override
	{
		for (auto &[node, fd] : peers)
			close(fd);
	}

	std::vector<platform::HidNodeInfo> nodes;
	std::map<std::string, int> openErrors; // devnode -> errno
	std::set<std::string> readOnly;
	std::map<std::string, int> peers; // devnode -> peer of the last open
	Added added;
	Removed removed;
	int opens = 0;

	std::vector<platform::HidNodeInfo> enumerate() override { return nodes; }
	bool startMonitor(Added a, Removed r) override
	{
		added = std::move(a);
		removed = std::move(r);
		return true;
	}
	void stopMonitor() override
	{
		added = nullptr;
		removed = nullptr;
	}
	platform::HidOpenResult open(const platform::HidNodeInfo &node) override
	{
		++opens;
		if (const auto it = openErrors.find(node.devnode); it != openErrors.end()) {
			platform::HidOpenResult r;
			r.error = it->second;
			r.reason = std::strerror(it->second);
			return r;
		}
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
			return {};
		if (auto it = peers.find(node.devnode); it != peers.end())
			close(it->second);
		peers[node.devnode] = fds[1];
		return platform::openHidDevice(fds[0], readOnly.contains(node.devnode), node, node.reportDescriptor);
	}

	// The reports written to a node since the last call.
	std::vector<std::vector<std::uint8_t>> written(const std::string &devnode)
	{
		std::vector<std::vector<std::uint8_t>> out;
		const auto it = peers.find(devnode);
		if (it == peers.end())
			return out;
		for (;;) {
			std::vector<std::uint8_t> buf(512);
			const ssize_t n = recv(it->second, buf.data(), buf.size(), MSG_DONTWAIT);
			if (n <= 0)
				break;
			buf.resize(static_cast<std::size_t>(n));
			out.push_back(std::move(buf));
		}
		return out;
	}
};

} // namespace rovuzo::testing
