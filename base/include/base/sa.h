// Socket addresses: one plain value type for IPv4, IPv6 and local-path
// addresses, in the host's sockaddr layout so that it goes straight into the
// socket calls (&sa.u.sa with sa.len).
//
// Families are the host's AF_* values (AF_INET, AF_INET6, AF_UNIX); records
// convert them with base_af_from_host(). Ports are given and returned in host
// byte order and stored in network byte order.
//
// Functions returning an error number give RV_EINVAL for a missing sa;
// accessors give 0 or false; setters without a result do nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <base/pl.h>

struct base_print_target;

// Local (AF_UNIX) address with a path of at most 104 bytes including its NUL.
struct sa_local {
	sa_family_t sun_family;
	char sun_path[104];
};

enum : uint32_t {
	SA_LEN_IN = sizeof(struct sockaddr_in),   // 16
	SA_LEN_IN6 = sizeof(struct sockaddr_in6), // 28
	SA_LEN_LOCAL = sizeof(struct sa_local),   // 106
};

struct sa {
	union {
		struct sockaddr sa;
		struct sockaddr_in in;
		struct sockaddr_in6 in6;
		struct sa_local un;
	} u;
	socklen_t len; // length for the socket calls
};

static_assert(sizeof(((struct sa *)nullptr)->u) == 108, "sa union size");

// Compare, test and hash flags.
enum sa_flag : int {
	SA_ADDR = 1 << 0,
	SA_PORT = 1 << 1,
	SA_ALL = SA_ADDR | SA_PORT,
};

// Clears the value, sets the family and the length of the whole union (108).
void sa_init(struct sa *sa, int af);

// Parses the address text (cut to 63 characters) and sets length and port
// (no port for a local path). EINVAL for missing or empty text, or the
// parser's error.
[[nodiscard]] int sa_set(struct sa *sa, const struct pl *addr, uint16_t port);
[[nodiscard]] int sa_set_str(struct sa *sa, const char *addr, uint16_t port);

// IPv4 address in host order.
void sa_set_in(struct sa *sa, uint32_t addr, uint16_t port);
// 16-byte IPv6 address, scope id 0.
void sa_set_in6(struct sa *sa, const uint8_t *addr, uint16_t port);
// Copies a host IPv4 or IPv6 socket address; EAFNOSUPPORT for others.
[[nodiscard]] int sa_set_sa(struct sa *sa, const struct sockaddr *s);
// Port of an IPv4 or IPv6 value; others unchanged, with a warning.
void sa_set_port(struct sa *sa, uint16_t port);

// Address text to value: dotted IPv4, "unix:<path>", IPv6 link-local with a
// zone ("fe80::1%eth0", zone becomes the scope id), IPv6 (an IPv4-mapped
// address becomes plain IPv4). EINVAL, EAFNOSUPPORT, EADDRNOTAVAIL.
[[nodiscard]] int sa_pton(const char *addr, struct sa *sa);

// "host:port" or "[ipv6]:port" of len characters (no NUL needed). A port
// with anything but decimal digits, or beyond 65535, is 0.
[[nodiscard]] int sa_decode(struct sa *sa, const char *str, size_t len);

// Address as text (IPv6 without scope; the path of a local address, cut to
// the buffer). EINVAL for size 0, EAFNOSUPPORT, or the formatter's error.
[[nodiscard]] int sa_ntop(const struct sa *sa, char *buf, size_t size);

// %H print function: the address, and for IPv6 link-local "%<interface>".
[[nodiscard]] int sa_print_addr(struct base_print_target *pt, const void *sa);

[[nodiscard]] int sa_af(const struct sa *sa);
uint32_t sa_in(const struct sa *sa);
void sa_in6(const struct sa *sa, uint8_t *addr);
uint16_t sa_port(const struct sa *sa);
bool sa_isset(const struct sa *sa, int flag);
uint32_t sa_hash(const struct sa *sa, int flag);
void sa_cpy(struct sa *dst, const struct sa *src);
bool sa_cmp(const struct sa *l, const struct sa *r, int flag);
bool sa_is_linklocal(const struct sa *sa);
bool sa_is_loopback(const struct sa *sa);
void sa_set_scopeid(struct sa *sa, uint32_t scopeid);
uint32_t sa_scopeid(const struct sa *sa);
