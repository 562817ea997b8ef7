// Fuzzes content-type decoding and header-parameter look-ups. The input is
// "name\n list": the first line is the parameter name, the rest the list.
// Every view must lie inside the list.
#include <base/errnum.h>
#include <base/msg.h>
#include <base/pl.h>
#include <base/uri.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char *g_begin;
const char *g_end;

void inside(const struct pl &pl)
{
	if (!pl.l)
		return;
	if (!pl.p || pl.p < g_begin || pl.p + pl.l > g_end)
		std::abort();
}

void check(int err, const struct pl &v)
{
	if (err == 0)
		inside(v);
	else if (err != RV_ENOENT && err != RV_EINVAL)
		std::abort();
}

int on_param(const struct pl *name, const struct pl *val, void *)
{
	inside(*name);
	inside(*val);
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
	const size_t nlen = nl ? static_cast<size_t>(nl - data) : 0;
	const std::string name(reinterpret_cast<const char *>(data), nlen);
	const size_t off = nl ? nlen + 1 : 0;
	const size_t llen = size - off;

	// The list in a buffer of exactly its length, so that reading past it is caught.
	std::unique_ptr<char[]> list(new char[llen ? llen : 1]);
	if (llen)
		std::memcpy(list.get(), data + off, llen);
	g_begin = list.get();
	g_end = list.get() + llen;
	const struct pl pl = {list.get(), llen};

	struct msg_ctype ct;
	int err = msg_ctype_decode(&ct, &pl);
	if (err == 0) {
		inside(ct.type);
		inside(ct.subtype);
		inside(ct.params);
		if (!ct.type.l || !ct.subtype.l)
			std::abort();
		(void)msg_ctype_cmp(&ct, "application", "sdp");
	} else if (err != RV_EBADMSG) {
		std::abort();
	}

	const char *cname = name.c_str(); // cut at a NUL of the input
	struct pl v;
	err = msg_param_exists(&pl, cname, &v);
	check(err, v);
	if (err == 0 && (v.l == 0 || v.p[0] != ';'))
		std::abort();
	err = msg_param_decode(&pl, cname, &v);
	check(err, v);

	const struct pl pname = {name.data(), name.size()};
	err = uri_param_get(&pl, &pname, &v);
	check(err, v);
	err = uri_header_get(&pl, &pname, &v);
	check(err, v);

	err = uri_params_apply(&pl, on_param, nullptr);
	if (err && err != RV_ENOENT)
		std::abort();

	return 0;
}
