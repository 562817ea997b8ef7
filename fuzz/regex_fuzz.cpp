// Fuzzes the pattern matcher with both the pattern and the subject.
// Input: one byte giving the pattern length, the pattern, then the subject.
#include <base/errnum.h>
#include <base/pl.h>
#include <base/regex.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check_caps(const struct pl *caps, size_t n, const char *subj, size_t len)
{
	for (size_t i = 0; i < n; ++i) {
		if (!caps[i].p)
			continue;
		// every capture lies inside the subject
		if (caps[i].p < subj || caps[i].p + caps[i].l > subj + len)
			std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t plen = data[0];
	if (plen > size - 1)
		plen = size - 1;

	const std::string pattern(reinterpret_cast<const char *>(data + 1), plen); // may hold NULs: cut there
	const size_t slen = size - 1 - plen;

	// The subject in a buffer of exactly its length, so that reading past it
	// is caught.
	std::unique_ptr<char[]> subj(new char[slen ? slen : 1]);
	if (slen)
		std::memcpy(subj.get(), data + 1 + plen, slen);

	struct pl caps[8] = {};
	const int err = base_regex_caps(subj.get(), slen, pattern.c_str(), caps, 8);
	if (err != 0 && err != RV_ENOENT && err != RV_EINVAL)
		std::abort();
	if (!err)
		check_caps(caps, 8, subj.get(), slen);

	// The variadic form, when every class has its capture pointer.
	size_t brackets = 0;
	for (char c : std::string(pattern.c_str()))
		brackets += c == '[';
	if (brackets <= 12) {
		struct pl v[12] = {};
		const int verr = base_regex(subj.get(), slen, pattern.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
			&v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
		if (verr != err)
			std::abort();
		if (!verr)
			check_caps(v, 12, subj.get(), slen);
	}
	return 0;
}
