// CRC-32 (ISO-HDLC polynomial, as zlib computes it).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Continues the running CRC (0 to start) over the data.
uint32_t base_crc32(uint32_t crc, const void *data, size_t len);
