#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A folder of the target's own for the files it reads back, made once per
// process: in memory where the machine has /dev/shm, so that the syncs of
// private files do not wait for a disk.
inline std::filesystem::path fuzz_temp_dir(const char *tag)
{
	const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string name = std::string(base) + "/" + tag + "-XXXXXX";
	if (!::mkdtemp(name.data()))
		std::abort();
	return name;
}
