// CRC-32 of IEEE 802.3, slicing by eight.
//
// Table 0 is the byte-at-a-time table of the reflected polynomial; table k
// advances a byte's contribution by k further bytes, so eight input bytes fold
// into the register with eight independent lookups. All eight tables are
// computed at compile time: nothing to initialise, nothing to race on.
#include "core/hash/hash.h"

#include <array>

namespace {

constexpr u32 CRC32_POLY = 0xEDB88320u;

using Crc32Tables = std::array<std::array<u32, 256>, 8>;

constexpr Crc32Tables make_tables() {
    Crc32Tables t{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ CRC32_POLY : c >> 1;
        t[0][n] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (u32 n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr Crc32Tables kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][2] == 0xEE0E612Cu);

inline u32 load_le32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

}  // namespace

u32 crc32_update(u32 crc, const void* data, u64 length) {
    const u8* p = static_cast<const u8*>(data);
    const auto& t = kTables;
    while (length >= 8) {
        const u32 x = crc ^ load_le32(p);
        crc = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

u32 crc32(const void* data, u64 length) { return crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu; }
