// Pointer-length strings: a view into text owned by someone else.
#pragma once

#include <stddef.h>

struct pl {
	const char *p;
	size_t l;
};
