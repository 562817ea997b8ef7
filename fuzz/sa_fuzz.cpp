// Fuzzes socket-address decoding: "host:port" text, address text and the
// printed form of every decoded value, which must decode to the same value.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/pl.h>
#include <base/sa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check_value(const struct sa *sa)
{
	switch (sa_af(sa)) {
	case AF_INET:
		if (sa->len != 16)
			std::abort();
		break;
	case AF_INET6:
		if (sa->len != 28)
			std::abort();
		break;
	case AF_UNIX:
		if (sa->len != 106 || sa_port(sa) != 0)
			std::abort();
		if (!std::memchr(sa->u.un.sun_path, '\0', sizeof(sa->u.un.sun_path)))
			std::abort();
		return;
	default:
		std::abort();
	}

	// The printed form decodes back to the same address and port.
	char text[80];
	if (base_snprintf(text, sizeof(text), "%J", sa) < 0)
		std::abort();
	struct sa again;
	if (sa_decode(&again, text, std::strlen(text)) != 0)
		std::abort();
	if (!sa_cmp(sa, &again, SA_ALL))
		std::abort();
	if (sa_hash(sa, SA_ALL) != sa_hash(&again, SA_ALL))
		std::abort();
}

bool known_error(int err)
{
	return err == RV_EINVAL || err == RV_EAFNOSUPPORT || err == RV_EADDRNOTAVAIL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The text in a buffer of exactly its length, so that reading past it is caught.
	std::unique_ptr<char[]> text(new char[size ? size : 1]);
	if (size)
		std::memcpy(text.get(), data, size);

	struct sa sa;
	int err = sa_decode(&sa, text.get(), size);
	if (err && !known_error(err))
		std::abort();
	if (!err)
		check_value(&sa);

	// The same bytes as address text (cut at the first NUL).
	const std::string str(reinterpret_cast<const char *>(data), size);
	err = sa_set_str(&sa, str.c_str(), 5060);
	if (err && !known_error(err))
		std::abort();
	if (!err)
		check_value(&sa);

	struct pl pl = {text.get(), size};
	err = sa_set(&sa, &pl, 0);
	if (err && !known_error(err))
		std::abort();
	if (!err)
		check_value(&sa);

	return 0;
}
