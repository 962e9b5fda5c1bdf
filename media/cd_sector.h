// Raw 2352-byte CD sector layout: sync, BCD address, EDC and the P/Q parity of
// Mode 1 and Mode 2 Form 1 sectors.
#pragma once

#include <cstddef>

#include "kelvane/types.h"

constexpr u32 kCdRawSectorBytes = 2352;
constexpr u32 kCdUserBytes = 2048;
constexpr u32 kCdLbaToAbsolute = 150;  // LBA 0 is 00:02:00

extern const u8 kCdSyncPattern[12];

constexpr u8 cd_bcd(u32 value) { return static_cast<u8>(value + (value / 10) * 6); }

// Minutes, seconds and frames of a sector count, each in BCD.
void cd_msf_bcd(u32 sectors, u8 out[3]);

// CRC-32/CD-ROM-EDC (reflected 0x8001801B, initial 0, no final XOR).
u32 cd_edc(const u8* data, size_t length);

// Writes the P and Q parity (bytes 2076..2351) of a raw sector; for mode 2 the
// header is treated as zero, as the Mode 2 Form 1 code requires.
void cd_write_ecc(u8 sector[kCdRawSectorBytes]);

// Builds a complete raw data sector at LBA: Mode 1 (submode unused) or Mode 2
// Form 1 with the given subheader submode byte. user holds 2048 bytes.
void cd_build_mode1(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user);
void cd_build_mode2_form1(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user, u8 submode);
// Mode 2 Form 2: 2324 user bytes, the form bit (0x20) set in the submode.
void cd_build_mode2_form2(u8 sector[kCdRawSectorBytes], u32 lba, const u8* user, u8 submode);
