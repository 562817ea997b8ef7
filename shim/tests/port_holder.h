// A port held by "another program" for tests of a port that is taken.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine_test {

// A socket on every local address's port (dual-stack wildcard, or IPv4 only), UDP or
// listening TCP; closed with the object.
class PortHolder {
public:
	enum class Family { both, ipv4Only };

	// Holds the port on every address of both families, or of IPv4 only.
	PortHolder(int type, uint16_t port, Family family = Family::both)
	{
		bool bound = false;
		if (family == Family::ipv4Only) {
			fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
			sockaddr_in a{};
			a.sin_family = AF_INET;
			a.sin_port = htons(port);
			bound = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
		} else {
			fd_ = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
			int off = 0;
			setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
			sockaddr_in6 a{};
			a.sin6_family = AF_INET6;
			a.sin6_addr = in6addr_any;
			a.sin6_port = htons(port);
			bound = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
		}
		held_ = bound && (type != SOCK_STREAM || listen(fd_, 4) == 0);
	}
	~PortHolder() { release(); }
	PortHolder(const PortHolder &) = delete;
	PortHolder &operator=(const PortHolder &) = delete;
	bool held() const { return held_; }
	void release()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_ = -1;
	bool held_ = false;
};

} // namespace engine_test
