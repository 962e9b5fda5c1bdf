// Digests shared across the runtime: CRC-32 (IEEE 802.3, the CRC of zlib and
// PNG). Least form: the machine core's hash module completes this header.
#pragma once

#include "kelvane/types.h"

// Reflected CRC-32 register update (polynomial 0xEDB88320) with no initial or
// final inversion. Start from 0xFFFFFFFF and complement the final register to
// get the standard CRC; chaining calls over consecutive pieces equals one call
// over the whole.
u32 crc32_update(u32 crc, const void* data, u64 length);

// The standard CRC-32: crc32_update(0xFFFFFFFF, ...) ^ 0xFFFFFFFF.
u32 crc32(const void* data, u64 length);
