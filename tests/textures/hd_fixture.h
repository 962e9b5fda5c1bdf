// Fixtures of the texture-pack tests: images encoded on the spot (PNG through
// stb_image_write or chunk by chunk with zlib, JPEG, WebP still and animated)
// and a scratch folder.
#pragma once

#include "kelvane/types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hd_fixture {

using Bytes = std::vector<u8>;

// RGBA pixels: pixel i = (i, i * 3, i * 7, 255 - i) mod 256.
Bytes rgba_ramp(u32 width, u32 height);
// stb_image_write's compressed PNG (RGBA) and JPEG (RGB, quality 90).
Bytes png_rgba(const Bytes& rgba, u32 width, u32 height);
Bytes jpeg_rgb(u32 width, u32 height);
// A PNG of 8-bit grey (colour type 0) or palette (colour type 3) samples,
// written chunk by chunk; rows of `samples`, zlib at its fastest level.
Bytes png_grey(const Bytes& samples, u32 width, u32 height);
Bytes png_palette(const Bytes& indices, const Bytes& rgb_palette, u32 width, u32 height);
// A PNG with only its signature, IHDR (8-bit RGBA) and IEND: a header that
// promises an image it does not hold.
Bytes png_header_only(u32 width, u32 height);
// libwebp's lossless encoding of RGBA pixels, and a two-frame animation.
Bytes webp_lossless(const Bytes& rgba, u32 width, u32 height);
Bytes webp_animated(u32 width, u32 height);

// zlib's CRC-32 over the halfwords' little-endian bytes: an independent model
// of the upload and CLUT CRCs.
u32 reference_crc(const std::vector<u16>& halfwords);

void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_bytes(const std::filesystem::path& path);

// A fresh folder below /tmp, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace hd_fixture
