/*
 * Captures the displayed picture as packed RGB bytes and writes it as PNG. The display's depth and
 * the active renderer choose the pixel source, and each source fills an ARGB buffer that one
 * helper packs to three bytes a pixel. The writer takes the finished picture and touches no GPU
 * state.
 */
#include "screenshot.h"

#include "gl/gl_backend.h"
#include "gl/gl_peek.h"
#include "gl/png_writer.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"

#include <algorithm>
#include <cstdio>

namespace {

DisplayPicture to_rgb(DisplayPicture& pic, const std::vector<u32>& argb) {
    pic.rgb.resize(argb.size() * 3);
    for (size_t i = 0; i < argb.size(); ++i) {
        // The top byte is dropped: 0x00112233 becomes 0x11, 0x22, 0x33.
        pic.rgb[i * 3] = static_cast<u8>(argb[i] >> 16);
        pic.rgb[i * 3 + 1] = static_cast<u8>(argb[i] >> 8);
        pic.rgb[i * 3 + 2] = static_cast<u8>(argb[i]);
    }
    return pic;
}

}  // namespace

DisplayPicture screenshot_capture() {
    DisplayArea a;
    gpu_get_display_area(&a);
    DisplayPicture pic;
    std::vector<u32> argb;
    // An empty 24-bit area doesn't fall back to all of VRAM; its zero size makes the PNG writer
    // return false.
    const bool whole = !a.depth24 && (a.width <= 0 || a.height <= 0);
    const int s = a.depth24 ? 1 : sw_get_scale();
    const int w = whole ? VRAM_WIDTH : a.width;
    const int h = whole ? VRAM_HEIGHT : a.height;
    // A 320x240 area at scale 2 gives 640x480.
    pic.width = w * s;
    pic.height = h * s;
    argb.resize(static_cast<size_t>(pic.width) * pic.height);
    const int x = whole ? 0 : a.display_x, y = whole ? 0 : a.display_y;
    if (!a.depth24 && render_current_backend() == gl_backend_ops()) {
        // The picture GL drew, at its scale and with texture replacements;
        // the CPU copy answers below when GL cannot.
        const int gs = std::max(backend_get_scale(), 1);
        std::vector<u32> hires(static_cast<size_t>(w) * gs * h * gs);
        int hw = 0, hh = 0;
        // The pitch is in bytes, the capacity in pixels; a result of zero or less falls through to
        // the backend render.
        if (gl_read_hires_rect(x, y, w, h, hires.data(), w * gs * 4, static_cast<int>(hires.size()), &hw, &hh) > 0) {
            pic.width = hw;
            pic.height = hh;
            argb.swap(hires);
            return to_rgb(pic, argb);
        }
    }
    if (a.depth24) {
        for (int y = 0; y < pic.height; ++y)
            gpu_read_display24_row(&a, y, argb.data() + static_cast<size_t>(y) * pic.width, pic.width);
    } else {
        backend_render_display_hires(argb.data(), pic.width * 4, x, y, w, h);
    }
    return to_rgb(pic, argb);
}

bool screenshot_write_png(const std::string& path, const DisplayPicture& picture) {
    if (picture.width <= 0 || picture.height <= 0) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const int ok = png_write_rgb(f, picture.rgb.data(), static_cast<u32>(picture.width),
                                 static_cast<u32>(picture.height));
    // Closing comes first so the file is closed even after a failed encode, and a failed final
    // flush also counts as failure.
    return std::fclose(f) == 0 && ok;
}
