// Ports of 127.0.0.1 to start test peers on.
//
// A peer is started on a port chosen before it runs, so the port must stay
// free until the peer binds it, however many tests run at once. Ports are
// therefore drawn from below the kernel's ephemeral range (which every bind
// to port 0 on the machine draws from) and each is reserved, until the test
// process ends, by a lock on its byte of a file all test processes share;
// within a process a port is handed out once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testport {

// The machine-wide file whose byte N stands for port N.
inline constexpr const char *kReservationFile = "/tmp/rovuzo-test-ports.lock";

// Whether a port of 127.0.0.1 can be bound now (`type` SOCK_DGRAM or
// SOCK_STREAM).
inline bool bindable(int type, uint16_t port)
{
	const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	struct sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(port);
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = bind(s, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0;
	close(s);
	return ok;
}

inline bool tcp_free(uint16_t port)
{
	return bindable(SOCK_STREAM, port);
}

// The ports tests draw from: the 12 000 below the kernel's ephemeral range
// (20000 to 32767 with the usual 32768 to 60999), never below 1024.
inline void draw_range(uint16_t &first, uint16_t &last)
{
	unsigned low = 32768;
	if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
		unsigned a = 0, b = 0;
		if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 1024 && a <= 65535)
			low = a;
		std::fclose(f);
	}
	if (low < 2048)
		low = 32768; // no room below: the upper half still avoids most
	last = static_cast<uint16_t>(low - 1);
	first = static_cast<uint16_t>(low > 13024 ? low - 12000 : 1024);
}

// Reserves `span` ports from `port` on for this process: false when another
// test process holds one of them.
inline bool lock_span(int fd, uint16_t port, uint16_t span)
{
	struct flock l = {};
	l.l_type = F_WRLCK;
	l.l_whence = SEEK_SET;
	l.l_start = port;
	l.l_len = span;
	return fcntl(fd, F_SETLK, &l) == 0;
}

inline void unlock_span(int fd, uint16_t port, uint16_t span)
{
	struct flock l = {};
	l.l_type = F_UNLCK;
	l.l_whence = SEEK_SET;
	l.l_start = port;
	l.l_len = span;
	(void)fcntl(fd, F_SETLK, &l);
}

// A port free right now for UDP and for TCP, and so are the next span - 1
// ports for TCP (peers such as coturn and Kamailio listen on both; a TCP
// port in use keeps coturn from answering on UDP as well), reserved for this
// process until it ends. 0 when the range has none left.
inline uint16_t free_port(uint16_t span = 1)
{
	static std::mutex mu;
	static std::set<uint16_t> given;
	static int fd = -1;
	std::lock_guard<std::mutex> lock(mu);
	if (fd < 0) {
		fd = open(kReservationFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
		if (fd >= 0)
			(void)fchmod(fd, 0666); // shared by every test process, whatever its umask
	}
	if (span == 0)
		span = 1;
	uint16_t first = 0, last = 0;
	draw_range(first, last);
	const unsigned count = static_cast<unsigned>(last - first) + 1;
	std::random_device rd;
	const unsigned start = rd() % count;
	for (unsigned i = 0; i < count; ++i) {
		const auto port = static_cast<uint16_t>(first + (start + i) % count);
		if (port + span - 1 > last)
			continue;
		bool taken = false;
		for (uint16_t k = 0; k < span && !taken; ++k)
			taken = given.count(static_cast<uint16_t>(port + k)) != 0;
		if (taken || (fd >= 0 && !lock_span(fd, port, span)))
			continue;
		bool ok = bindable(SOCK_DGRAM, port);
		for (uint16_t k = 0; ok && k < span; ++k)
			ok = tcp_free(static_cast<uint16_t>(port + k));
		if (!ok) {
			if (fd >= 0)
				unlock_span(fd, port, span);
			continue;
		}
		for (uint16_t k = 0; k < span; ++k)
			given.insert(static_cast<uint16_t>(port + k));
		return port;
	}
	return 0;
}

} // namespace testport
