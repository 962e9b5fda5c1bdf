// Codecs chdman 0.251 cannot write (zstd, cdzs) checked against blocks built
// here with libzstd, following the same block layout as the other CD codecs.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "disc_test_support.h"
#include "media/cd_sector.h"
#include "media/chd/chd_codecs.h"

namespace {

constexpr u32 kFrames = 8;
constexpr u32 kHunkBytes = kFrames * 2448;

std::vector<u8> zstd_compress(const u8* data, size_t bytes) {
    std::vector<u8> out(ZSTD_compressBound(bytes));
    size_t n = ZSTD_compress(out.data(), out.size(), data, bytes, 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A hunk of eight Mode 2 Form 1 frames with zero subcode.
std::vector<u8> sample_hunk() {
    const std::vector<u8> sectors = disc_test::raw_sectors(kFrames);
    std::vector<u8> hunk(kHunkBytes, 0);
    for (u32 f = 0; f < kFrames; ++f) std::memcpy(&hunk[f * 2448], &sectors[f * 2352], 2352);
    return hunk;
}

TEST(ChdCodecs, ZstdBlock) {
    const std::vector<u8> hunk = sample_hunk();
    const std::vector<u8> block = zstd_compress(hunk.data(), hunk.size());
    ChdCodecs* codecs = chd_codecs_create();
    std::vector<u8> out(kHunkBytes);
    EXPECT_TRUE(chd_decode_block(codecs, chd_fourcc("zstd"), block.data(), block.size(), out.data(), kHunkBytes));
    EXPECT_EQ(out, hunk);
    // A short hunk size is an error, not a partial result.
    EXPECT_FALSE(chd_decode_block(codecs, chd_fourcc("zstd"), block.data(), block.size() - 4, out.data(), kHunkBytes));
    EXPECT_FALSE(chd_decode_block(codecs, chd_fourcc("avhu"), block.data(), block.size(), out.data(), kHunkBytes));
    chd_codecs_destroy(codecs);
}

TEST(ChdCodecs, CdzsRegeneratesFlaggedSyncAndParity) {
    const std::vector<u8> hunk = sample_hunk();
    // Sector part with sync and parity of frames 0 and 5 stripped, as chdman does.
    std::vector<u8> sectors(kFrames * 2352), subcode(kFrames * 96, 0);
    for (u32 f = 0; f < kFrames; ++f) std::memcpy(&sectors[f * 2352], &hunk[f * 2448], 2352);
    for (u32 f : {0u, 5u}) {
        std::memset(&sectors[f * 2352], 0, 12);
        std::memset(&sectors[f * 2352 + 2076], 0, 2352 - 2076);
    }
    const std::vector<u8> base = zstd_compress(sectors.data(), sectors.size());
    const std::vector<u8> sub = zstd_compress(subcode.data(), subcode.size());
    std::vector<u8> block = {0x21, static_cast<u8>(base.size() >> 8), static_cast<u8>(base.size())};
    block.insert(block.end(), base.begin(), base.end());
    block.insert(block.end(), sub.begin(), sub.end());

    ChdCodecs* codecs = chd_codecs_create();
    std::vector<u8> out(kHunkBytes);
    ASSERT_TRUE(chd_decode_block(codecs, chd_fourcc("cdzs"), block.data(), block.size(), out.data(), kHunkBytes));
    EXPECT_EQ(out, hunk);
    block[1] = 0xFF;  // base length past the block
    EXPECT_FALSE(chd_decode_block(codecs, chd_fourcc("cdzs"), block.data(), block.size(), out.data(), kHunkBytes));
    chd_codecs_destroy(codecs);
}

TEST(ChdCodecs, Crc16CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(chd_crc16(reinterpret_cast<const u8*>(text), 9), 0x29B1);
}

}  // namespace
