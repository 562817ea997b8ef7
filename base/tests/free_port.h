// Ports of 127.0.0.1 to start test peers on.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testport {

// Whether a TCP port of 127.0.0.1 can be bound now.
inline bool tcp_free(uint16_t port)
{
	const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(port);
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = bind(s, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0;
	close(s);
	return ok;
}

// A port free right now for UDP and for TCP, and so are the next span - 1
// ports for TCP (peers such as coturn and Kamailio listen on both; a TCP
// port in use keeps coturn from answering on UDP as well). After 100 tries
// a port free for UDP only.
inline uint16_t free_port(uint16_t span = 1)
{
	uint16_t port = 0;
	for (int i = 0; i < 100; i++) {
		const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in in = {};
		in.sin_family = AF_INET;
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(in);
		const bool udp = bind(u, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0 &&
				 getsockname(u, reinterpret_cast<struct sockaddr *>(&in), &len) == 0;
		port = udp ? ntohs(in.sin_port) : 0;
		bool ok = port && port < 65535 - span;
		for (uint16_t k = 0; ok && k < span; ++k)
			ok = tcp_free(static_cast<uint16_t>(port + k));
		close(u);
		if (ok)
			break;
	}
	return port;
}

} // namespace testport
