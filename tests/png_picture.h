// A PNG file read back as 8-bit RGB for picture comparisons in tests; an
// unreadable file gives an empty picture.
#pragma once

#include <stb_image.h>

#include "picture_compare.h"

#include <filesystem>
#include <vector>

namespace png_picture {

inline Picture load_png(const std::filesystem::path& path) {
    Picture p;
    int n = 0;
    stbi_uc* data = stbi_load(path.string().c_str(), &p.width, &p.height, &n, 3);
    if (!data) return {};
    p.rgb.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
    stbi_image_free(data);
    return p;
}

}  // namespace png_picture
