#include "screenshot.h"

#include "gl/png_writer.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"

#include <cstdio>

DisplayPicture screenshot_capture() {
    DisplayArea a;
    gpu_get_display_area(&a);
    DisplayPicture pic;
    std::vector<u32> argb;
    const bool whole = !a.depth24 && (a.width <= 0 || a.height <= 0);
    const int s = a.depth24 ? 1 : sw_get_scale();
    const int w = whole ? VRAM_WIDTH : a.width;
    const int h = whole ? VRAM_HEIGHT : a.height;
    pic.width = w * s;
    pic.height = h * s;
    argb.resize(static_cast<size_t>(pic.width) * pic.height);
    if (a.depth24) {
        for (int y = 0; y < pic.height; ++y)
            gpu_read_display24_row(&a, y, argb.data() + static_cast<size_t>(y) * pic.width, pic.width);
    } else {
        backend_render_display_hires(argb.data(), pic.width * 4, whole ? 0 : a.display_x,
                                     whole ? 0 : a.display_y, w, h);
    }
    pic.rgb.resize(argb.size() * 3);
    for (size_t i = 0; i < argb.size(); ++i) {
        pic.rgb[i * 3] = static_cast<u8>(argb[i] >> 16);
        pic.rgb[i * 3 + 1] = static_cast<u8>(argb[i] >> 8);
        pic.rgb[i * 3 + 2] = static_cast<u8>(argb[i]);
    }
    return pic;
}

bool screenshot_write_png(const std::string& path, const DisplayPicture& picture) {
    if (picture.width <= 0 || picture.height <= 0) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const int ok = png_write_rgb(f, picture.rgb.data(), static_cast<u32>(picture.width),
                                 static_cast<u32>(picture.height));
    return std::fclose(f) == 0 && ok;
}
