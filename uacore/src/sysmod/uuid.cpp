// The "uuid" module: a stable instance identifier in the configuration
// directory.
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/sysmods.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/pl.h>
#include <base/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps a 36-character identifier in the file "uuid" of the configuration directory and copies it
// to the sip.uuid setting. A well-formed file is kept, and anything else is replaced by a random
// value. Both cases then read the file back, so the setting comes from disk. User agents read
// sip.uuid when they are created, so this has to run before them.
constexpr size_t kLen = 36;

int sys_err(int e)
{
	return base_errno_from_host(e);
}

// Open, a regular file of exactly 36 bytes, read back whole and matching.
bool file_valid(const char *path)
{
	// With O_NOFOLLOW a symbolic link at this path counts as invalid, and generate() then fails on
	// it instead of writing through the link.
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	struct stat st;
	// The spare byte lets read() return 37 if the file grew after fstat(), which fails the length
	// test.
	char buf[kLen + 1];
	bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)kLen &&
		  ::read(fd, buf, sizeof(buf)) == (ssize_t)kLen;
	::close(fd);
	if (!ok)
		return false;
	// 8-4-4-4-12 lower-case hexadecimal digits.
	for (size_t i = 0; i < kLen; ++i) {
		const char c = buf[i];
		const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	}
	return true;
}

int generate(const char *path)
{
	uint32_t r[6];
	for (uint32_t &v : r)
		if (int err = rand_u32(&v))
			return err;
	char text[kLen + 1];
	// The masks hold each %04x to four digits: 8+4+4+4+8+4 digits plus four dashes make 36.
	const int n = base_snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%08x%04x", r[0], r[1] & 0xffff,
		r[2] & 0xffff, r[3] & 0xffff, r[4], r[5] & 0xffff);

	const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) {
		const int err = sys_err(errno);
		log_warning("uuid: fopen() %s (%m)\n", path, err);
		return err;
	}
	const ssize_t w = n == (int)kLen ? ::write(fd, text, kLen) : -1;
	::close(fd);
	if (w != (ssize_t)kLen) {
		log_warning("uuid: generate random UUID failed (%m)\n", RV_ENOMEM);
		return RV_ENOMEM;
	}
	log_info("uuid: generated new UUID in %s\n", path);
	return 0;
}

} // namespace

int uuid_module_init(void)
{
	char dir[256];
	if (int err = conf_path_get(dir, sizeof(dir)))
		return err;
	char path[256];
	// "/uuid" takes five characters, so a directory of up to 250 fits with the terminator.
	if (base_snprintf(path, sizeof(path), "%s/uuid", dir) < 0 || strlen(dir) + 5 > 255)
		return RV_ENOMEM;

	if (!file_valid(path))
		if (int err = generate(path))
			return err;

	FILE *f = std::fopen(path, "re");
	if (!f)
		return sys_err(errno);
	struct config *cfg = conf_config();
	char line[64] = {};
	const bool got = std::fgets(line, sizeof(line), f) != nullptr;
	// Taken before fclose() can change errno. An empty file sets no stream error and yields
	// RV_EIO.
	const int rerr = std::ferror(f) ? sys_err(errno ? errno : EIO) : RV_EIO;
	std::fclose(f);
	if (!got)
		return rerr;
	line[strcspn(line, "\r\n")] = '\0';
	str_ncpy(cfg->sip.uuid, line, sizeof(cfg->sip.uuid));
	log_debug("uuid: loaded UUID %s from file %s\n", cfg->sip.uuid, path);
	return 0;
}
