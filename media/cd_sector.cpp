// Sector layout of ECMA-130 and the CD-ROM XA Mode 2 extension.
#include "media/cd_sector.h"

#include <array>
#include <cstring>

// Builds complete raw CD sectors in a caller's buffer. Each builder zeroes the buffer, writes
// sync, address and mode, copies the user data, then stores the EDC over it; Mode 1 and Mode 2
// Form 1 add the P and Q parity last. That order matters, because the parity also covers the EDC.
// The CRC and parity code share lookup tables built once, at first use.
const u8 kCdSyncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

struct EccTables {
    std::array<u32, 256> edc{};
    std::array<u8, 256> mul_alpha{};  // x * alpha in GF(2^8), polynomial 0x11D
    std::array<u8, 256> div3{};       // x / (alpha + 1)

    EccTables() {
        for (u32 i = 0; i < 256; ++i) {
            u32 crc = i;
            // 0xD8018001 is 0x8001801B with its bits reversed, to suit a CRC that shifts right.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0u);
            edc[i] = crc;
            u32 m = (i << 1) ^ ((i & 0x80) ? 0x11Du : 0u);
            mul_alpha[i] = static_cast<u8>(m);
        }
        // Multiplying by alpha + 1 maps the 256 bytes one to one, so this fills every entry: 2 ^ 4
        // = 6 gives div3[6] = 2.
        for (u32 i = 0; i < 256; ++i) div3[static_cast<u8>(i ^ mul_alpha[i])] = static_cast<u8>(i);
    }
};

const EccTables& tables() {
    static const EccTables t;
    return t;
}

// Parity of one vector: S0 = xor of all bytes, S1 = sum v_k * alpha^(n+1-k).
void vector_parity(const u8* b, const size_t* index, size_t n, u8& p1, u8& p2) {
    const EccTables& t = tables();
    u8 s0 = 0, a = 0;
    for (size_t k = 0; k < n; ++k) {
        u8 v = b[index[k]];
        s0 ^= v;
        a = t.mul_alpha[a ^ v];
    }
    // One more multiplication makes room for the two parity bytes, whose own weights are alpha and
    // 1.
    u8 s1 = t.mul_alpha[a];
    // Solves p1 ^ p2 = s0 and alpha * p1 ^ p2 = s1; adding them leaves (alpha + 1) * p1 = s0 ^ s1.
    // A single byte 1 gives s0 = 1, s1 = 4, p1 = 3 and p2 = 2.
    p1 = t.div3[s0 ^ s1];
    p2 = static_cast<u8>(s0 ^ p1);
}

}  // namespace

void cd_msf_bcd(u32 sectors, u8 out[3]) {
    // Two BCD digits end at 99 minutes, so sectors must stay below 450,000.
    out[0] = cd_bcd(sectors / 4500);
    out[1] = cd_bcd((sectors / 75) % 60);
    out[2] = cd_bcd(sectors % 75);
}

u32 cd_edc(const u8* data, size_t length) {
    const EccTables& t = tables();
    u32 crc = 0;
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ t.edc[(crc ^ data[i]) & 0xFF];
    return crc;
}

void cd_write_ecc(u8 sector[kCdRawSectorBytes]) {
    u8 b[2340];
    // Works on a copy of bytes 12 to 2351, so zeroing the header for mode 2 leaves the sector's
    // real address intact.
    std::memcpy(b, sector + 12, sizeof b);
    if (sector[15] == 2) std::memset(b, 0, 4);
    size_t index[43];
    for (size_t c = 0; c < 86; ++c) {
        for (size_t k = 0; k < 24; ++k) index[k] = c + 86 * k;
        u8 p1, p2;
        vector_parity(b, index, 24, p1, p2);
        // P parity goes into the copy too, because the Q vectors run over it: 52 * 43 = 2236
        // bytes, the 2064 data bytes plus 172 of P.
        b[2064 + c] = sector[2076 + c] = p1;
        b[2064 + 86 + c] = sector[2076 + 86 + c] = p2;
    }
    for (size_t d = 0; d < 52; ++d) {
        // Each Q vector walks a diagonal through the even or the odd bytes, wrapping at 1118
        // pairs. For d = 3 it starts at bytes 87 and 175.
        for (size_t k = 0; k < 43; ++k) index[k] = 2 * ((43 * (d >> 1) + 44 * k) % 1118) + (d & 1);
        u8 p1, p2;
        vector_parity(b, index, 43, p1, p2);
        sector[2248 + d] = p1;
        sector[2248 + 52 + d] = p2;
    }
}

static void write_header(u8* sector, u32 lba, u8 mode) {
    std::memcpy(sector, kCdSyncPattern, 12);
    cd_msf_bcd(lba + kCdLbaToAbsolute, sector + 12);
    sector[15] = mode;
}

static void store_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

void cd_build_mode1(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user) {
    std::memset(sector, 0, kCdRawSectorBytes);
    write_header(sector, lba, 1);
    std::memcpy(sector + 16, user, kCdUserBytes);
    // Covers everything from the sync up to the EDC; bytes 2068 to 2075 stay zero from the memset
    // and count in the parity.
    store_le32(sector + 2064, cd_edc(sector, 2064));
    cd_write_ecc(sector);
}

void cd_build_mode2_form1(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user, u8 submode) {
    std::memset(sector, 0, kCdRawSectorBytes);
    write_header(sector, lba, 2);
    const u8 sub[4] = {0, 0, submode, 0};
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    std::memcpy(sector + 24, user, kCdUserBytes);
    // Starts at the subheader, leaving out sync and header: 8 + 2048 = 2056 bytes.
    store_le32(sector + 2072, cd_edc(sector + 16, 2056));
    cd_write_ecc(sector);
}

void cd_build_mode2_form2(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user, u8 submode) {
    std::memset(sector, 0, kCdRawSectorBytes);
    write_header(sector, lba, 2);
    const u8 sub[4] = {0, 0, static_cast<u8>(submode | 0x20), 0};
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    std::memcpy(sector + 24, user, 2324);
    // The EDC takes the last four bytes, so this form has no room for parity.
    store_le32(sector + 2348, cd_edc(sector + 16, 2332));
}
