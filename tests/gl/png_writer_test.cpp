/*
 * Checks the PNG writer, which stores image data in uncompressed deflate blocks, from exact bytes
 * up to whole files. Tiny images are compared with complete expected files; larger ones are parsed
 * by hand, with zlib confirming the checksums and stb_image decoding the result independently.
 * Most tests go through one helper that captures the output in memory together with the writer's
 * return value, where 1 means written and 0 refused or failed. The sizes are picked around the
 * 65535-byte limit of a stored block, and the last tests cover impossible dimensions and a stream
 * that cannot be written.
 */
#include "gl/png_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Runs the writer into memory and returns the file's bytes.
std::vector<u8> write_png(const std::vector<u8>& pixels, u32 width, u32 height, PngColor color,
                          int* result = nullptr) {
    char* buf = nullptr;
    size_t size = 0;
    // The memory stream sets buf and size reliably only after a flush or close, so fclose comes
    // before the copy. The buffer belongs to the caller and is freed here.
    std::FILE* f = open_memstream(&buf, &size);
    const int r = png_write_image(f, pixels.data(), width, height, color);
    std::fclose(f);
    std::vector<u8> bytes(buf, buf + size);
    std::free(buf);
    if (result) *result = r;
    return bytes;
}

std::vector<u8> pattern_pixels(u32 width, u32 height, int channels) {
    std::vector<u8> v(size_t(width) * height * channels);
    // The i / 251 term breaks the 256-byte period of i * 7: index 0 gives 0 but index 256 gives 1,
    // so data shifted by 256 bytes does not match by accident.
    for (size_t i = 0; i < v.size(); ++i) v[i] = u8(i * 7 + i / 251);
    return v;
}

// PNG lengths, CRCs and the Adler-32 are big-endian, while the LEN fields of deflate blocks are
// little-endian, hence two readers.
u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
u32 le16(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8); }

// The 15 IDAT bytes are 2 of zlib header, 5 of block header, 4 of data and 4 of checksum. Four
// zero bytes leave the Adler sums at 1 and 4, giving 00 04 00 01.
TEST(PngWriter, OneBlackPixelRgbGoldenBytes) {
    const std::vector<u8> expected = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                          // signature
        0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01,  // IHDR
        0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE,
        0x00, 0x00, 0x00, 0x0F, 0x49, 0x44, 0x41, 0x54,  // IDAT, 15 bytes
        0x78, 0x01,                                      // zlib header
        0x01, 0x04, 0x00, 0xFB, 0xFF,                    // final stored block, LEN 4
        0x00, 0x00, 0x00, 0x00,                          // filter 0, R G B
        0x00, 0x04, 0x00, 0x01,                          // Adler-32
        0x65, 0x49, 0xC3, 0x60,                          // chunk CRC
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};  // IEND
    int result = 0;
    EXPECT_EQ(write_png({0, 0, 0}, 1, 1, PngColor::Rgb, &result), expected);
    EXPECT_EQ(result, 1);
}

// The data is 00 11 22 33 44, so the Adler sums are 0xAB and 0x159, stored as 01 59 00 AB.
TEST(PngWriter, OnePixelRgbaGoldenBytes) {
    const std::vector<u8> expected = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F,
        0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x05,
        0x00, 0xFA, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0x59, 0x00, 0xAB, 0x48, 0xCF, 0xFD,
        0xF5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(write_png({0x11, 0x22, 0x33, 0x44}, 1, 1, PngColor::Rgba), expected);
}

// Walks a written file chunk by chunk and block by block, checking every
// length, CRC and the Adler-32 against zlib, and decodes it with stb_image.
struct LayoutCase {
    const char* name;
    u32 width, height;
    PngColor color;
    u32 blocks;           // stored blocks expected
    u32 last_block_size;  // LEN of the final block
};

class PngLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PngLayout, StoredBlocksChunksAndDecode) {
    const LayoutCase& c = GetParam();
    const int channels = c.color == PngColor::Rgba ? 4 : 3;
    const auto pixels = pattern_pixels(c.width, c.height, channels);
    int result = 0;
    const auto file = write_png(pixels, c.width, c.height, c.color, &result);
    ASSERT_EQ(result, 1);

    // Raw image data as the stream must hold it.
    const size_t row = size_t(c.width) * channels;
    std::vector<u8> raw;
    // Each row is preceded by filter byte 0, so the stream holds height * (1 + row) bytes.
    for (u32 y = 0; y < c.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + y * row, pixels.begin() + (y + 1) * row);
    }

    // The smallest possible frame: 8 signature bytes, 25 for IHDR, and 12 each around the IDAT
    // data and for IEND.
    ASSERT_GE(file.size(), 8u + 25 + 12 + 12);
    size_t pos = 8;
    std::vector<const u8*> chunk_types;
    const u8* idat = nullptr;
    u32 idat_len = 0;
    while (pos + 12 <= file.size()) {
        const u32 len = be32(&file[pos]);
        ASSERT_LE(pos + 12 + len, file.size());
        const u8* type = &file[pos + 4];
        // A chunk's CRC covers its type and data but not its length field.
        EXPECT_EQ(be32(&file[pos + 8 + len]), u32(::crc32(0, type, 4 + len)));
        chunk_types.push_back(type);
        if (std::memcmp(type, "IDAT", 4) == 0) idat = type + 4, idat_len = len;
        pos += 12 + len;
    }
    ASSERT_EQ(pos, file.size());
    ASSERT_EQ(chunk_types.size(), 3u);
    EXPECT_EQ(std::memcmp(chunk_types[0], "IHDR", 4), 0);
    // Bit depth follows the 8-byte signature, the chunk's length and type, and the two 4-byte
    // dimensions, which puts it at offset 24 with the colour type right after it.
    EXPECT_EQ(file[24], 8);
    EXPECT_EQ(file[25], u8(c.color));
    EXPECT_EQ(std::memcmp(chunk_types[2], "IEND", 4), 0);
    ASSERT_NE(idat, nullptr);
    // For 640 x 480 RGB this is 2 + 922080 + 75 + 4 = 922161.
    EXPECT_EQ(idat_len, 2 + raw.size() + 5 * c.blocks + 4);

    EXPECT_EQ(idat[0], 0x78);
    EXPECT_EQ(idat[1], 0x01);
    size_t p = 2;
    std::vector<u8> inflated;
    for (u32 b = 0; b < c.blocks; ++b) {
        const bool last = b + 1 == c.blocks;
        // The whole header byte is 0 or 1: bit 0 marks the final block and the type bits stay 0
        // for stored data. Every block before the last must be full.
        ASSERT_EQ(idat[p], last ? 1 : 0) << "block " << b;
        const u32 len = le16(idat + p + 1);
        EXPECT_EQ(le16(idat + p + 3), ~len & 0xFFFF);
        EXPECT_EQ(len, last ? c.last_block_size : 65535u) << "block " << b;
        inflated.insert(inflated.end(), idat + p + 5, idat + p + 5 + len);
        p += 5 + len;
    }
    EXPECT_EQ(inflated, raw);
    EXPECT_EQ(be32(idat + p), u32(::adler32(1, raw.data(), uInt(raw.size()))));
    EXPECT_EQ(p + 4, idat_len);

    int w = 0, h = 0, n = 0;
    u8* decoded = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 0);
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, int(c.width));
    EXPECT_EQ(h, int(c.height));
    EXPECT_EQ(n, channels);
    EXPECT_EQ(std::memcmp(decoded, pixels.data(), pixels.size()), 0);
    stbi_image_free(decoded);
}

// The lambda turns each name into a test name suffix, so names must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PngLayout,
    ::testing::Values(
        // 771 rows of 85 bytes: raw data exactly 65535 bytes, one final block.
        LayoutCase{"Raw65535OneBlock", 28, 771, PngColor::Rgb, 1, 65535},
        // 16384 rows of 4 bytes: 65536 bytes, a full block and a 1-byte final.
        LayoutCase{"Raw65536TwoBlocks", 1, 16384, PngColor::Rgb, 2, 1},
        // 480 rows of 1921 bytes: 922080 bytes in 15 blocks, the last 4590.
        LayoutCase{"Screen640x480", 640, 480, PngColor::Rgb, 15, 4590},
        // Blocks that end inside a row, RGBA rows of 1601 bytes.
        LayoutCase{"RgbaRowsCrossBlocks", 400, 100, PngColor::Rgba, 3, 160100 - 2 * 65535},
        LayoutCase{"SinglePixelRgba", 1, 1, PngColor::Rgba, 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngWriter, SizesPngCannotHoldWriteNothing) {
    const std::vector<u8> pixel(4, 0);
    // The last size has legal dimensions, but its data would exceed 6 GB, more than a 32-bit chunk
    // length can hold. The buffer has only 4 bytes, so the writer must refuse before reading
    // pixels.
    for (auto [w, h] : {std::pair<u32, u32>{0, 1}, {1, 0}, {0x80000000u, 1}, {1, 0x80000000u}, {0x40000000u, 2}}) {
        int result = -1;
        EXPECT_TRUE(write_png(pixel, w, h, PngColor::Rgb, &result).empty()) << w << "x" << h;
        EXPECT_EQ(result, 0);
    }
}

TEST(PngWriter, WriteErrorIsReported) {
    // On Linux this device opens normally and fails on writing with a full-disk error. Because
    // stdio buffers, that error may surface only at a flush, and the writer must still return 0.
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr) << "/dev/full could not be opened";
    const auto pixels = pattern_pixels(64, 64, 3);
    EXPECT_EQ(png_write_rgb(f, pixels.data(), 64, 64), 0);
    std::fclose(f);
}

}  // namespace
