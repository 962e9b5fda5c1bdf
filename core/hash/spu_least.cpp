// Least form of the CRC-32 (bitwise); the machine core's hash module replaces
// this file.
#include "core/hash/hash.h"

u32 crc32_update(u32 crc, const void* data, u64 length) {
    const u8* p = static_cast<const u8*>(data);
    for (u64 i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

u32 crc32(const void* data, u64 length) { return crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu; }
