// The scene renderer behind gpu_render and the golden-image tests.
#include "render.h"

#include "gl/png_writer.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gl/gl_backend.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Parses a whole token as a hexadecimal word of at most 32 bits. Empty text, trailing characters
// and larger values are refused, leaving out untouched.
bool parse_word(const std::string& text, u32* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    if (*end != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
}

// Drops the alpha byte: 0xFF102030 is stored as 10, 20, 30 in hexadecimal.
void put_rgb(std::vector<u8>& rgb, size_t at, u32 argb) {
    rgb[at] = static_cast<u8>(argb >> 16);
    rgb[at + 1] = static_cast<u8>(argb >> 8);
    rgb[at + 2] = static_cast<u8>(argb);
}

// Chooses what to capture from the final display state, sizes the image to match, and converts it
// to packed RGB.
void read_back(GpuRenderImage& img, const GpuRenderOptions& options) {
    const int s = sw_get_scale();
    DisplayArea a;
    gpu_get_display_area(&a);
    std::vector<u32> argb;
    // An empty display area outside 24-bit mode falls back to the whole VRAM, so the image still
    // has pixels. At scale 2 that is 2048x1024.
    if (options.whole_vram || (!a.depth24 && (a.width <= 0 || a.height <= 0))) {
        img.width = 1024 * s;
        img.height = 512 * s;
        argb.resize(static_cast<size_t>(img.width) * img.height);
        backend_render_display_hires(argb.data(), img.width * 4, 0, 0, 1024, 512);
    } else if (a.depth24) {
        // The 24-bit path reads row by row at native size; the scale is not applied to it.
        img.width = a.width;
        img.height = a.height;
        argb.resize(static_cast<size_t>(img.width) * img.height);
        for (int y = 0; y < img.height; ++y)
            gpu_read_display24_row(&a, y, argb.data() + static_cast<size_t>(y) * img.width,
                                   img.width);
    } else {
        img.width = a.width * s;
        img.height = a.height * s;
        argb.resize(static_cast<size_t>(img.width) * img.height);
        // The pitch is in bytes, hence the factor of 4, while the source area stays in unscaled
        // VRAM coordinates.
        backend_render_display_hires(argb.data(), img.width * 4, a.display_x, a.display_y,
                                     a.width, a.height);
    }
    img.rgb.resize(argb.size() * 3);
    for (size_t i = 0; i < argb.size(); ++i) put_rgb(img.rgb, i * 3, argb[i]);
}

}  // namespace

// Sets the backend, raster modes and GPU state afresh on each call, so one scene does not inherit
// them from the last. It then runs the script and captures the picture once.
GpuRenderImage gpu_render_scene(const std::string& scene, const GpuRenderOptions& options) {
    render_use_backend(options.opengl ? gl_backend_ops() : sw_backend_ops());
    sw_set_exact_mode(0);
    sw_texture_filter(0);
    backend_set_wide_surface(0, 0);
    gpu_module_reset();
    backend_set_scale(options.scale);  // a fresh, black scaled copy

    GpuRenderImage img;
    std::istringstream in(scene);
    std::string raw;
    int line_no = 0;
    auto fail = [&](const std::string& why) {
        img.error = "line " + std::to_string(line_no) + ": " + why;
        return img;
    };
    while (std::getline(in, raw)) {
        ++line_no;
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.resize(hash);
        std::istringstream line(raw);
        std::string first;
        if (!(line >> first)) continue;
        // Anything after the directive on this line is ignored.
        if (first == "vblank") {
            gpu_vblank();
            continue;
        }
        const bool gp1 = first == "gp1";
        std::vector<u32> words;
        u32 w;
        // A line may omit the directive: its first token is then parsed as a word and the whole
        // line goes to GP0.
        if (first != "gp0" && !gp1) {
            if (!parse_word(first, &w)) return fail("unknown directive: " + first);
            words.push_back(w);
        }
        std::string arg;
        while (line >> arg) {
            // The whole line is parsed before any of it is sent, so a bad token keeps its line
            // from the GPU, though earlier lines have already run.
            if (!parse_word(arg, &w)) return fail("not a word: " + arg);
            words.push_back(w);
        }
        if (words.empty()) return fail(first + " without words");
        for (u32 word : words) {
            if (gp1)
                gpu_write_gp1(word);
            else
                gpu_write_gp0(word);
        }
    }
    // Only the state after the last line is captured; earlier frames leave no image.
    read_back(img, options);
    img.ok = true;
    return img;
}

bool gpu_render_write_png(const std::string& path, const GpuRenderImage& image) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const int ok = png_write_rgb(f, image.rgb.data(), static_cast<u32>(image.width),
                                 static_cast<u32>(image.height));
    // fclose comes first in the condition so that the file is closed even if encoding failed. Its
    // result matters too, because buffered data may only be written at that point.
    return std::fclose(f) == 0 && ok;
}
