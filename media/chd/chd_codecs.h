// Hunk codecs of CHD v5: zlib, lzma, zstd, huff, flac and the CD forms
// cdzl, cdlz, cdzs and cdfl.
#pragma once

#include <cstddef>

#include "kelvane/types.h"

constexpr u32 chd_fourcc(const char (&s)[5]) {
    return (u32(u8(s[0])) << 24) | (u32(u8(s[1])) << 16) | (u32(u8(s[2])) << 8) | u32(u8(s[3]));
}

struct ChdCodecs;

ChdCodecs* chd_codecs_create();
void chd_codecs_destroy(ChdCodecs* codecs);

// Decodes one compressed block into exactly hunk_bytes bytes; false on any
// error, an unknown codec or a length mismatch.
bool chd_decode_block(ChdCodecs* codecs, u32 codec, const u8* src, size_t length, u8* dst,
                      u32 hunk_bytes);

// CRC-16/CCITT-FALSE, the check of maps and hunks.
u16 chd_crc16(const u8* data, size_t length);
