/*
 * Parses, builds, prints, compares and hashes IPv4, IPv6 and Unix socket addresses. Text goes
 * through sa_pton(), which fills in the family and address, and then through finish(), which adds
 * the length and port. The family field decides which union member is valid, so it must be set
 * before the port. IP addresses and ports are stored in network byte order, while the integer
 * setters and getters use host order.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/sa.h>
#include <base/text.h>

#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/un.h>

namespace {

constexpr size_t ADDR_TEXT = 64; // parse buffer: 63 characters and a NUL

// The length the socket calls want for the family; 0 for others.
socklen_t len_of(int af)
{
	switch (af) {
	case AF_INET:
		return SA_LEN_IN;
	case AF_INET6:
		return SA_LEN_IN6;
	case AF_UNIX:
		return SA_LEN_LOCAL;
	default:
		return 0;
	}
}

// Zoned link-local IPv6 through the resolver, so the zone becomes the scope id.
int pton_zoned(const char *addr, struct sa *sa)
{
	// The numeric-host flag restricts this to address literals, so no name lookup takes place.
	struct addrinfo hints = {};
	hints.ai_flags = AI_NUMERICHOST | AI_ADDRCONFIG;
	hints.ai_family = AF_UNSPEC;

	struct addrinfo *res = nullptr;
	if (getaddrinfo(addr, nullptr, &hints, &res) != 0)
		return RV_EADDRNOTAVAIL;

	int err = RV_EINVAL;
	for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		if (!ai->ai_addr) {
			err = RV_EINVAL;
			continue;
		}
		const int af = ai->ai_addr->sa_family;
		// The size check keeps the copy within the union.
		if ((af == AF_INET || af == AF_INET6) && ai->ai_addrlen <= sizeof(sa->u)) {
			std::memcpy(&sa->u, ai->ai_addr, ai->ai_addrlen);
			sa->len = ai->ai_addrlen;
			err = 0;
			break;
		}
		err = RV_EAFNOSUPPORT;
	}
	freeaddrinfo(res);
	return err;
}

// Sets the length by family and, for IPv4 and IPv6, the port.
int finish(struct sa *sa, uint16_t port)
{
	const int af = sa->u.sa.sa_family;
	const socklen_t len = len_of(af);
	if (!len)
		return RV_EAFNOSUPPORT;
	sa->len = len;
	// A Unix address has no port, and sa_set_port() would log a warning for it.
	if (af != AF_UNIX)
		sa_set_port(sa, port);
	return 0;
}

} // namespace

// The length is set to the whole union, leaving room for whichever family is written later. It is
// not the length that finish() sets for a family.
void sa_init(struct sa *sa, int af)
{
	if (!sa)
		return;
	std::memset(sa, 0, sizeof(*sa));
	sa->u.sa.sa_family = static_cast<sa_family_t>(af);
	sa->len = sizeof(sa->u);
}

// Tries IPv4, the unix: prefix, zoned link-local and plain IPv6, in that order. The structure is
// cleared first, so a failure loses its old contents. Except on the zoned path, the length stays 0
// until finish() sets it.
int sa_pton(const char *addr, struct sa *sa)
{
	if (!addr || !sa)
		return RV_EINVAL;

	std::memset(sa, 0, sizeof(*sa));

	if (inet_pton(AF_INET, addr, &sa->u.in.sin_addr) == 1) {
		sa->u.in.sin_family = AF_INET;
		return 0;
	}

	if (std::string_view(addr).starts_with("unix:")) {
		sa->u.un.sun_family = AF_UNIX;
		str_ncpy(sa->u.un.sun_path, addr + 5, sizeof(sa->u.un.sun_path));
		return 0;
	}

	// inet_pton() does not accept a zone suffix, so this test must come before the plain IPv6
	// attempt.
	if (std::string_view(addr).starts_with("fe80:") && std::strchr(addr, '%'))
		return pton_zoned(addr, sa);

	struct in6_addr a6;
	if (inet_pton(AF_INET6, addr, &a6) == 1) {
		// An IPv4-mapped address is stored as AF_INET, so sa_cmp() finds it equal to the same
		// address given in dotted form. Its last four bytes are the IPv4 address.
		if (IN6_IS_ADDR_V4MAPPED(&a6)) {
			sa->u.in.sin_family = AF_INET;
			std::memcpy(&sa->u.in.sin_addr, &a6.s6_addr[12], 4);
		} else {
			sa->u.in6.sin6_family = AF_INET6;
			sa->u.in6.sin6_addr = a6;
		}
		return 0;
	}

	return RV_EINVAL;
}

int sa_set(struct sa *sa, const struct pl *addr, uint16_t port)
{
	if (!sa || !addr || !addr->p || !addr->l)
		return RV_EINVAL;

	// The pointer-and-length text need not be terminated, but sa_pton() needs a C string.
	char buf[ADDR_TEXT];
	const size_t n = addr->l < sizeof(buf) ? addr->l : sizeof(buf) - 1;
	std::memcpy(buf, addr->p, n);
	buf[n] = '\0';

	int err = sa_pton(buf, sa);
	if (err)
		return err;
	return finish(sa, port);
}

// Hands the string over without a copy, so the ADDR_TEXT limit of sa_set() does not apply. A Unix
// path can use all the room that sun_path has.
int sa_set_str(struct sa *sa, const char *addr, uint16_t port)
{
	if (!sa || !addr || !*addr)
		return RV_EINVAL;

	int err = sa_pton(addr, sa);
	if (err)
		return err;
	return finish(sa, port);
}

// Takes the address in host order: 0x7f000001 is the IPv4 loopback address.
void sa_set_in(struct sa *sa, uint32_t addr, uint16_t port)
{
	if (!sa)
		return;
	std::memset(sa, 0, sizeof(*sa));
	sa->u.in.sin_family = AF_INET;
	sa->u.in.sin_addr.s_addr = htonl(addr);
	sa->u.in.sin_port = htons(port);
	sa->len = SA_LEN_IN;
}

// The address must point to 16 bytes in network order. The scope id is left at 0.
void sa_set_in6(struct sa *sa, const uint8_t *addr, uint16_t port)
{
	if (!sa || !addr)
		return;
	std::memset(sa, 0, sizeof(*sa));
	sa->u.in6.sin6_family = AF_INET6;
	std::memcpy(&sa->u.in6.sin6_addr, addr, 16);
	sa->u.in6.sin6_port = htons(port);
	sa->len = SA_LEN_IN6;
}

// Reads as many bytes as the family calls for, so the source must be that large. It must not point
// into the destination, which is cleared before the copy.
int sa_set_sa(struct sa *sa, const struct sockaddr *s)
{
	if (!sa || !s)
		return RV_EINVAL;

	socklen_t len;
	switch (s->sa_family) {
	case AF_INET:
		len = SA_LEN_IN;
		break;
	case AF_INET6:
		len = SA_LEN_IN6;
		break;
	default:
		return RV_EAFNOSUPPORT;
	}

	std::memset(sa, 0, sizeof(*sa));
	std::memcpy(&sa->u, s, len);
	sa->len = len;
	return 0;
}

void sa_set_port(struct sa *sa, uint16_t port)
{
	if (!sa)
		return;

	switch (sa->u.sa.sa_family) {
	case AF_INET:
		sa->u.in.sin_port = htons(port);
		break;
	case AF_INET6:
		sa->u.in6.sin6_port = htons(port);
		break;
	default:
		dbg_printf(
			DBG_WARNING, "sa: sa_set_port: no af %d (port %u)\n", (int)sa->u.sa.sa_family, (unsigned)port);
		break;
	}
}

// Splits host:port text that need not be terminated. An IPv6 host needs brackets, since without
// them the first colon ends the host. "[::1]:80" gives the host "::1" and port 80. The structure
// is cleared before parsing, so a syntax error leaves it empty.
int sa_decode(struct sa *sa, const char *str, size_t len)
{
	if (!sa || !str || !len)
		return RV_EINVAL;

	std::memset(sa, 0, sizeof(*sa));

	const char *end = str + len;
	const char *host = str;
	size_t hlen;
	const char *colon;

	const char *rb = (str[0] == '[') ? static_cast<const char *>(std::memchr(str, ']', len)) : nullptr;
	if (rb) {
		host = str + 1;
		hlen = static_cast<size_t>(rb - host);
		colon = rb + 1;
		if (colon >= end || *colon != ':')
			return RV_EINVAL;
	} else {
		colon = static_cast<const char *>(std::memchr(str, ':', len));
		if (!colon)
			return RV_EINVAL;
		hlen = static_cast<size_t>(colon - str);
	}

	const char *pstart = colon + 1;
	if (pstart >= end)
		return RV_EINVAL;

	// Decimal digits only; anything else, or a value past 65535, is port 0.
	uint32_t port = 0;
	for (const char *p = pstart; p < end; ++p) {
		// Testing the range before the multiplication keeps the value at or below 655359, so it
		// cannot overflow. With 700000 the sixth digit finds 70000 and stops; with 70000 the check
		// after the loop catches it.
		if (*p < '0' || *p > '9' || port > 65535) {
			port = 0;
			break;
		}
		port = port * 10 + static_cast<uint32_t>(*p - '0');
	}
	if (port > 65535)
		port = 0;

	// A NUL inside the host would cut the text the parser sees.
	if (std::memchr(host, '\0', hlen))
		return RV_EINVAL;

	char buf[ADDR_TEXT];
	if (hlen > sizeof(buf) - 1)
		hlen = sizeof(buf) - 1;
	std::memcpy(buf, host, hlen);
	buf[hlen] = '\0';

	int err = sa_pton(buf, sa);
	if (err)
		return err;
	return finish(sa, static_cast<uint16_t>(port));
}

// Writes the address without port or zone. Too small a buffer is an error for IPv4 and IPv6, but
// cuts a Unix path short.
int sa_ntop(const struct sa *sa, char *buf, size_t size)
{
	if (!sa || !buf || !size)
		return RV_EINVAL;

	const char *r;
	switch (sa->u.sa.sa_family) {
	case AF_INET:
		r = inet_ntop(AF_INET, &sa->u.in.sin_addr, buf, static_cast<socklen_t>(size));
		break;
	case AF_INET6:
		r = inet_ntop(AF_INET6, &sa->u.in6.sin6_addr, buf, static_cast<socklen_t>(size));
		break;
	case AF_UNIX: {
		// The path need not be terminated inside its field.
		const size_t n = strnlen(sa->u.un.sun_path, sizeof(sa->u.un.sun_path));
		// One byte is kept for the terminator: a path of 20 characters in a buffer of 16 yields
		// 15.
		const size_t k = n < size ? n : size - 1;
		std::memcpy(buf, sa->u.un.sun_path, k);
		buf[k] = '\0';
		return 0;
	}
	default:
		return RV_EAFNOSUPPORT;
	}

	return r ? 0 : base_errno();
}

// Print callback, with the address passed as the untyped argument; null prints nothing. For
// link-local IPv6 the interface name follows a percent sign. If the scope id names no interface,
// an error is returned although the address is already printed.
int sa_print_addr(struct base_print_target *pt, const void *arg)
{
	const auto *sa = static_cast<const struct sa *>(arg);
	if (!sa)
		return 0;

	int err = base_hprintf(pt, "%j", sa);
	if (err)
		return err;

	if (sa_af(sa) == AF_INET6 && sa_is_linklocal(sa)) {
		char name[IF_NAMESIZE];
		if (!if_indextoname(sa_scopeid(sa), name))
			return base_errno();
		err = base_hprintf(pt, "%%%s", name);
	}
	return err;
}

int sa_af(const struct sa *sa)
{
	return sa ? sa->u.sa.sa_family : 0;
}

// Reads the IPv4 member without looking at the family, so the caller must have checked it.
uint32_t sa_in(const struct sa *sa)
{
	return sa ? ntohl(sa->u.in.sin_addr.s_addr) : 0;
}

// The output needs room for 16 bytes, and the family is not checked here either.
void sa_in6(const struct sa *sa, uint8_t *addr)
{
	if (!sa || !addr)
		return;
	std::memcpy(addr, &sa->u.in6.sin6_addr, 16);
}

uint16_t sa_port(const struct sa *sa)
{
	if (!sa)
		return 0;
	switch (sa->u.sa.sa_family) {
	case AF_INET:
		return ntohs(sa->u.in.sin_port);
	case AF_INET6:
		return ntohs(sa->u.in6.sin6_port);
	default:
		return 0;
	}
}

// The flags choose which parts must be nonzero. A Unix address ignores them and needs a nonempty
// path.
bool sa_isset(const struct sa *sa, int flag)
{
	if (!sa)
		return false;

	switch (sa->u.sa.sa_family) {
	case AF_INET:
		if ((flag & SA_ADDR) && sa->u.in.sin_addr.s_addr == 0)
			return false;
		if ((flag & SA_PORT) && sa->u.in.sin_port == 0)
			return false;
		return true;
	case AF_INET6:
		if ((flag & SA_ADDR) && IN6_IS_ADDR_UNSPECIFIED(&sa->u.in6.sin6_addr))
			return false;
		if ((flag & SA_PORT) && sa->u.in6.sin6_port == 0)
			return false;
		return true;
	case AF_UNIX:
		return sa->u.un.sun_path[0] != '\0';
	default:
		return false;
	}
}

// Uses the same parts as sa_cmp(), so addresses that compare equal under a flag also hash equal
// under it. Unix addresses hash to 0 with a warning.
uint32_t sa_hash(const struct sa *sa, int flag)
{
	if (!sa)
		return 0;

	uint32_t v = 0;
	switch (sa->u.sa.sa_family) {
	case AF_INET:
		if (flag & SA_ADDR)
			v += ntohl(sa->u.in.sin_addr.s_addr);
		if (flag & SA_PORT)
			v += ntohs(sa->u.in.sin_port);
		break;
	case AF_INET6:
		if (flag & SA_ADDR) {
			uint32_t w[4];
			std::memcpy(w, &sa->u.in6.sin6_addr, sizeof(w));
			v += w[0] ^ w[1] ^ w[2] ^ w[3];
		}
		if (flag & SA_PORT)
			v += ntohs(sa->u.in6.sin6_port);
		break;
	default:
		dbg_printf(DBG_WARNING, "sa: sa_hash: unknown af %d\n", (int)sa->u.sa.sa_family);
		return 0;
	}
	return v;
}

void sa_cpy(struct sa *dst, const struct sa *src)
{
	if (!dst || !src)
		return;
	std::memcpy(dst, src, sizeof(*dst));
}

// The scope id takes no part in the comparison, so the same link-local address on two interfaces
// is equal. Identical pointers match before the family is examined, even for a family the switch
// does not know.
bool sa_cmp(const struct sa *l, const struct sa *r, int flag)
{
	if (!l || !r)
		return false;
	if (l == r)
		return true;
	if (l->u.sa.sa_family != r->u.sa.sa_family)
		return false;

	switch (l->u.sa.sa_family) {
	case AF_INET:
		if ((flag & SA_ADDR) && l->u.in.sin_addr.s_addr != r->u.in.sin_addr.s_addr)
			return false;
		if ((flag & SA_PORT) && l->u.in.sin_port != r->u.in.sin_port)
			return false;
		return true;
	case AF_INET6:
		if ((flag & SA_ADDR) && std::memcmp(&l->u.in6.sin6_addr, &r->u.in6.sin6_addr, 16) != 0)
			return false;
		if ((flag & SA_PORT) && l->u.in6.sin6_port != r->u.in6.sin6_port)
			return false;
		return true;
	case AF_UNIX:
		// The bound matters because a path may fill its field without a terminator.
		return std::strncmp(l->u.un.sun_path, r->u.un.sun_path, sizeof(l->u.un.sun_path)) == 0;
	default:
		return false;
	}
}

bool sa_is_linklocal(const struct sa *sa)
{
	if (!sa)
		return false;
	switch (sa->u.sa.sa_family) {
	case AF_INET6: {
		const uint8_t *a = sa->u.in6.sin6_addr.s6_addr;
		// The prefix is 10 bits long, so the second byte may run from 0x80 to 0xbf.
		return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
	}
	case AF_INET:
		return (ntohl(sa->u.in.sin_addr.s_addr) & 0xffff0000u) == 0xa9fe0000u;
	default:
		return false;
	}
}

bool sa_is_loopback(const struct sa *sa)
{
	if (!sa)
		return false;
	switch (sa->u.sa.sa_family) {
	case AF_INET6:
		return IN6_IS_ADDR_LOOPBACK(&sa->u.in6.sin6_addr);
	case AF_INET:
		return (ntohl(sa->u.in.sin_addr.s_addr) >> 24) == 127;
	default:
		return false;
	}
}

void sa_set_scopeid(struct sa *sa, uint32_t scopeid)
{
	if (sa && sa->u.sa.sa_family == AF_INET6)
		sa->u.in6.sin6_scope_id = scopeid;
}

uint32_t sa_scopeid(const struct sa *sa)
{
	return (sa && sa->u.sa.sa_family == AF_INET6) ? sa->u.in6.sin6_scope_id : 0;
}
