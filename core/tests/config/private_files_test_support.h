// Helpers for tests of private files: temporary folders, modes, ACLs, file contents.
#pragma once

#include <rovuzo/core/config/private_files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rovuzo::testing_support {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
	TempDir()
	{
		std::string pattern = (fs::temp_directory_path() / "rovuzo-h4a-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ec;
		fs::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const fs::path &path() const { return path_; }
	fs::path operator/(const std::string &name) const { return path_ / name; }

private:
	fs::path path_;
};

inline mode_t modeOf(const fs::path &p)
{
	struct stat st;
	if (::lstat(p.c_str(), &st) != 0)
		return static_cast<mode_t>(-1);
	return st.st_mode & 07777;
}

inline bool isSymlink(const fs::path &p)
{
	struct stat st;
	return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

inline void writeFile(const fs::path &p, const std::string &data, mode_t mode = 0644)
{
	{
		std::ofstream out(p, std::ios::binary | std::ios::trunc);
		out << data;
	}
	::chmod(p.c_str(), mode);
}

// Names in a folder, sorted.
inline std::vector<std::string> entries(const fs::path &dir)
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// An extended ACL granting user 12345 full access (the xattr form of
// POSIX ACLs). False when the file system does not take ACLs.
inline bool addAclEntry(const fs::path &p, const char *attribute = "system.posix_acl_access")
{
	struct Entry {
		std::uint16_t tag, perm;
		std::uint32_t id;
	};
	std::vector<char> blob(4);
	std::uint32_t version = 2;
	std::memcpy(blob.data(), &version, 4);
	const Entry list[] = {
		{0x01, 7, 0xFFFFFFFFu}, // owner
		{0x02, 7, 12345},       // named user
		{0x04, 5, 0xFFFFFFFFu}, // owning group
		{0x10, 7, 0xFFFFFFFFu}, // mask
		{0x20, 5, 0xFFFFFFFFu}, // others
	};
	for (const auto &e : list) {
		const char *b = reinterpret_cast<const char *>(&e);
		blob.insert(blob.end(), b, b + sizeof e);
	}
	return ::lsetxattr(p.c_str(), attribute, blob.data(), blob.size(), 0) == 0;
}

inline bool hasXattr(const fs::path &p, const char *attribute)
{
	return ::lgetxattr(p.c_str(), attribute, nullptr, 0) >= 0;
}

inline bool hasAnyAcl(const fs::path &p)
{
	return hasXattr(p, "system.posix_acl_access") || hasXattr(p, "system.posix_acl_default");
}

// Hidden names in a folder (temporary and staging leftovers).
inline std::vector<std::string> hiddenEntries(const fs::path &dir)
{
	std::vector<std::string> out;
	for (const auto &name : entries(dir)) {
		if (name[0] == '.')
			out.push_back(name);
	}
	return out;
}

template <typename F>
int errnoOf(F &&f)
{
	try {
		f();
	} catch (const PosixError &e) {
		return e.errnum();
	}
	return 0;
}

template <typename F>
bool throwsWrongType(F &&f)
{
	try {
		f();
	} catch (const FileError &e) {
		return e.code() == FileError::Code::fileWriteNoPermission;
	}
	return false;
}

} // namespace rovuzo::testing_support
