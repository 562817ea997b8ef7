// Fuzzes URI decoding, and on every decoded URI the printer, the parameter
// walk and look-ups and header unescaping. Every view must lie inside the
// input.
#include <base/afam.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/pl.h>
#include <base/uri.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Bounds of the current input, set before decoding. They are globals because on_param() is passed
// a null argument and still has to call inside().
const char *g_begin;
const char *g_end;

void inside(const struct pl &pl)
{
	// An empty view passes whatever its pointer is, even null.
	if (!pl.l)
		return;
	// A view may end exactly at g_end, which is one past the last byte.
	if (!pl.p || pl.p < g_begin || pl.p + pl.l > g_end)
		std::abort();
}

int collect(const char *p, size_t size, void *arg)
{
	static_cast<std::string *>(arg)->append(p, size);
	return 0;
}

int on_param(const struct pl *name, const struct pl *val, void *)
{
	inside(*name);
	inside(*val);
	// A parameter without a value is fine, one without a name is not.
	if (!name->l)
		std::abort();
	return 0;
}

void lookups(const struct uri &u)
{
	const struct pl names[] = {PL("transport"), PL("lr"), PL("user"), PL("maddr"), PL("x")};
	for (const auto &n : names) {
		struct pl v;
		const int err = uri_param_get(&u.params, &n, &v);
		if (err == 0)
			inside(v);
		else if (err != RV_ENOENT)
			std::abort();
	}

	const int err = uri_params_apply(&u.params, on_param, nullptr);
	// RV_ENOENT is accepted from the walk as well as from a look-up.
	if (err && err != RV_ENOENT)
		std::abort();

	const struct pl hnames[] = {PL("subject"), PL("to"), PL("body")};
	for (const auto &n : hnames) {
		struct pl v;
		const int herr = uri_header_get(&u.headers, &n, &v);
		if (herr == RV_ENOENT)
			continue;
		if (herr)
			std::abort();
		inside(v);
		// A header that is found must have a value; an empty one may not be reported as success.
		if (!v.l)
			std::abort();
		std::string out;
		struct base_print_target pt = {collect, &out};
		const int uerr = uri_header_unescape(&pt, &v);
		if (uerr && uerr != RV_EINVAL && uerr != RV_EBADMSG)
			std::abort();
		// Unescaping can only shrink text: "%41" is three characters and becomes the single "A".
		// The check also covers partial output left by a failed call.
		if (out.size() > v.l)
			std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The text in a buffer of exactly its length, so that reading past it is caught.
	std::unique_ptr<char[]> text(new char[size ? size : 1]);
	if (size)
		std::memcpy(text.get(), data, size);
	g_begin = text.get();
	g_end = text.get() + size;

	const struct pl in = {text.get(), size};
	struct uri u;
	const int err = uri_decode(&u, &in);
	if (err) {
		// RV_ENOENT is the one error accepted for text that does not decode.
		if (err != RV_ENOENT)
			std::abort();
		return 0;
	}

	inside(u.scheme);
	inside(u.user);
	inside(u.host);
	inside(u.path);
	inside(u.params);
	inside(u.headers);
	if (!u.scheme.l || !u.host.l)
		std::abort();
	if (u.af != 0 && u.af != RV_AF_INET && u.af != RV_AF_INET6)
		std::abort();
	// When present, the headers view includes its leading '?'.
	if (u.headers.l && u.headers.p[0] != '?')
		std::abort();

	lookups(u);

	std::string out;
	struct base_print_target pt = {collect, &out};
	if (uri_encode(&pt, &u))
		std::abort();
	// Only the scheme is compared: for "sip", the first three characters printed. Output shorter
	// than the scheme compares unequal and aborts too.
	if (out.compare(0, u.scheme.l, u.scheme.p, u.scheme.l) != 0)
		std::abort();

	return 0;
}
