/*
 * Wraps host services: byte order conversion, home directory and user name lookup, file type tests
 * and a short sleep. The conversions swap bytes only when the host order differs from the wanted
 * one, so the same helper serves both directions.
 */
#include <base/errnum.h>
#include <base/sys.h>

#include <pwd.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename T>
T bswap(T v)
{
	if constexpr (sizeof(T) == 2)
		return __builtin_bswap16(v);
	else if constexpr (sizeof(T) == 4)
		return __builtin_bswap32(v);
	else
		return __builtin_bswap64(v);
}

template <typename T>
T to_little(T v)
{
	if constexpr (std::endian::native == std::endian::little)
		return v;
	else
		return bswap(v);
}

template <typename T>
T to_big(T v)
{
	if constexpr (std::endian::native == std::endian::big)
		return v;
	else
		return bswap(v);
}

} // namespace

uint16_t sys_htols(uint16_t v)
{
	return to_little(v);
}

uint16_t sys_ltohs(uint16_t v)
{
	return to_little(v);
}

uint32_t sys_ltohl(uint32_t v)
{
	return to_little(v);
}

uint64_t sys_htoll(uint64_t v)
{
	return to_little(v);
}

uint64_t sys_htonll(uint64_t v)
{
	return to_big(v);
}

uint64_t sys_ntohll(uint64_t v)
{
	return to_big(v);
}

int fs_gethome(char *path, size_t size)
{
	if (!path || !size)
		return RV_EINVAL;

	long bufsize = sysconf(_SC_GETPW_R_SIZE_MAX);
	// 16384 is used when the system states no size.
	std::vector<char> buf(bufsize > 0 ? static_cast<size_t>(bufsize) : 16384);

	struct passwd pwd;
	struct passwd *result = nullptr;
	int err;
	for (;;) {
		const char *name = sys_username();
		if (name)
			err = getpwnam_r(name, &pwd, buf.data(), buf.size(), &result);
		else
			err = getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result);
		// ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, after which
		// the error is returned.
		if (err != ERANGE || buf.size() >= (1u << 20))
			break;
		buf.resize(buf.size() * 2);
	}

	if (err)
		return base_errno_from_host(err);
	if (!result || !result->pw_dir)
		return RV_ENOENT;

	size_t len = std::strlen(result->pw_dir);
	// A path that does not fit is cut, not refused: size 5 turns "/home/x" into "/hom".
	if (len >= size)
		len = size - 1;
	std::memcpy(path, result->pw_dir, len);
	path[len] = '\0';
	return 0;
}

// stat() follows symbolic links, so a link to a directory counts as one.
bool fs_isdir(const char *path)
{
	struct stat st;
	if (!path || stat(path, &st) != 0)
		return false;
	return S_ISDIR(st.st_mode);
}

bool fs_isfile(const char *path)
{
	struct stat st;
	if (!path || stat(path, &st) != 0)
		return false;
	return S_ISREG(st.st_mode);
}

// The environment wins over the login name. The string belongs to the environment or to
// getlogin(), so callers must not free it.
const char *sys_username(void)
{
	const char *name = std::getenv("LOGNAME");
	if (name && *name)
		return name;
	name = std::getenv("USER");
	if (name && *name)
		return name;
	name = getlogin();
	if (name && *name)
		return name;
	return nullptr;
}

int sys_usleep(unsigned int us)
{
	if (!us)
		return 0;

	struct timeval tv;
	// 2500000 becomes 2 seconds and 500000 microseconds. A signal ends the wait early with an
	// error.
	tv.tv_sec = us / 1000000;
	tv.tv_usec = us % 1000000;
	if (select(0, nullptr, nullptr, nullptr, &tv) < 0)
		return base_errno();
	return 0;
}
