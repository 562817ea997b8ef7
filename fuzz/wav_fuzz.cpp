// Fuzzes WAV file reading: the header decoder and the sample reader either
// refuse the file or hand out at most the data size the header gave.
#include <uacore/auutil.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fd = memfd_create("wav", 0);
	fuzz_check(fd < 0);
	fuzz_check(size && write(fd, data, size) != (ssize_t)size);
	fuzz_check(lseek(fd, 0, SEEK_SET) != 0);

	struct aufile *af = nullptr;
	struct aufile_prm prm = {};
	const int err = aufile_open_read_fd(&af, &prm, fd);
	if (err) {
		if (af)
			std::abort();
		return 0;
	}
	if (!prm.srate || !prm.channels)
		std::abort();
	const size_t limit = aufile_get_size(af);
	(void)aufile_get_length(af, &prm);
	size_t total = 0;
	uint8_t buf[4096];
	for (;;) {
		size_t n = sizeof(buf);
		if (aufile_read(af, buf, &n) || !n)
			break;
		total += n;
	}
	if (total > limit || total > size)
		std::abort();
	mem_deref(af);
	return 0;
}
