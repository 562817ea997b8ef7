// Byte order, home directory, file tests, user name and sleeping.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Little-endian <-> host order (identity on little-endian hosts).
uint16_t sys_htols(uint16_t v);
uint16_t sys_ltohs(uint16_t v);
uint32_t sys_ltohl(uint32_t v);
uint64_t sys_htoll(uint64_t v);

// 64-bit host <-> network (big-endian) order.
uint64_t sys_htonll(uint64_t v);
uint64_t sys_ntohll(uint64_t v);

// Home directory of the current user, truncated to size - 1 and terminated.
// EINVAL for a missing buffer or size 0; ENOENT (or the lookup's error)
// when the user is not in the password database.
[[nodiscard]] int fs_gethome(char *path, size_t size);

bool fs_isdir(const char *path);
bool fs_isfile(const char *path);

// LOGNAME, else USER, else the system's login name; null when none is known.
const char *sys_username(void);

// Sleeps for the given microseconds; 0 returns at once. 0 or an error number.
[[nodiscard]] int sys_usleep(unsigned int us);
