// Present screenshots of the SDL road.
#include "shell/present/screenshot.h"

#include "gl/png_writer.h"
#include "platform/host_window.h"
#include "shell/shell_service.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The read-back as tight RGB rows; false when any step fails.
bool shoot(HostRenderer* renderer, const char* path) {
    HostImage image;
    if (!host_render_read_pixels(renderer, &image) || image.w <= 0 || image.h <= 0) return false;
    // The PNG writer gets rows of exactly w * 3 bytes, so each row is copied by itself and the
    // padding that pitch may add is dropped.
    const size_t row = static_cast<size_t>(image.w) * 3;
    std::vector<u8> tight(row * image.h);
    for (int y = 0; y < image.h; ++y)
        std::memcpy(tight.data() + row * y, image.pixels.data() + static_cast<size_t>(image.pitch) * y, row);
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool ok = png_write_screenshot(file, tight.data(), static_cast<u32>(image.w), static_cast<u32>(image.h)) != 0;
    // fclose stands first so that the file is closed even after a failed write, and a failed final
    // flush counts as failure.
    return std::fclose(file) == 0 && ok;
}

}  // namespace

bool present_take_shot(HostRenderer* renderer) {
    char path[512];
    if (!shell_take_present_shot(path, sizeof path)) return false;
    // A null renderer still reaches the report below, so a request once taken is answered.
    const bool ok = renderer && shoot(renderer, path);
    shell_present_shot_done(ok);
    return ok;
}
