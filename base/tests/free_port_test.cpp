// Ports for test peers: drawn where no bind to port 0 lands, and never the
// same for two test processes that run at once.
#include "free_port.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

TEST(FreePort, PortsComeFromBelowTheEphemeralRangeAndAreFree)
{
	uint16_t first = 0, last = 0;
	testport::draw_range(first, last);
	unsigned low = 0, high = 0;
	if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
		ASSERT_EQ(std::fscanf(f, "%u %u", &low, &high), 2);
		std::fclose(f);
	}
	for (uint16_t span : {1, 3}) {
		const uint16_t port = testport::free_port(span);
		ASSERT_NE(port, 0) << "span " << span;
		EXPECT_GE(port, first) << port;
		EXPECT_LE(port + span - 1, last) << port;
		if (low > 2048) {
			EXPECT_LT(port + span - 1, low) << "a bind to port 0 may take " << port;
		}
		EXPECT_TRUE(testport::bindable(SOCK_DGRAM, port)) << port;
		for (uint16_t k = 0; k < span; ++k)
			EXPECT_TRUE(testport::tcp_free(static_cast<uint16_t>(port + k))) << port + k;
	}
}

// Eight processes draw 100 ports each at the same time and hold them, as
// tests running in parallel do until their peers have bound: no port is
// handed out twice.
TEST(FreePort, ProcessesDrawingAtOnceNeverShareAPort)
{
	constexpr int kProcesses = 8, kDraws = 100;
	// Every process keeps its ports until this pipe closes.
	int release[2];
	ASSERT_EQ(pipe(release), 0);
	std::vector<std::pair<pid_t, int>> children;
	for (int p = 0; p < kProcesses; ++p) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			close(release[1]);
			uint16_t ports[kDraws];
			for (auto &port : ports)
				port = testport::free_port();
			const bool sent = write(fds[1], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
			close(fds[1]);
			char c;
			while (read(release[0], &c, 1) > 0) {
			}
			_exit(sent ? 0 : 1);
		}
		close(fds[1]);
		children.emplace_back(pid, fds[0]);
	}
	std::multiset<uint16_t> drawn;
	int short_reads = 0;
	for (auto &[pid, fd] : children) {
		uint16_t ports[kDraws];
		size_t got = 0;
		while (got < sizeof ports) {
			const ssize_t n = read(fd, reinterpret_cast<char *>(ports) + got, sizeof ports - got);
			if (n <= 0)
				break;
			got += static_cast<size_t>(n);
		}
		if (got == sizeof ports)
			drawn.insert(ports, ports + kDraws);
		else
			++short_reads;
	}
	close(release[0]);
	close(release[1]);
	for (auto &[pid, fd] : children) {
		close(fd);
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	EXPECT_EQ(short_reads, 0);
	std::string twice;
	for (auto port : drawn)
		if (drawn.count(port) > 1)
			twice += std::to_string(port) + " ";
	EXPECT_EQ(drawn.count(0), 0u);
	EXPECT_TRUE(twice.empty()) << "drawn more than once: " << twice;
}

} // namespace
