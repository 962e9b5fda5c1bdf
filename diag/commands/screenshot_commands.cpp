// Debug commands for pictures: screenshots at native and internal
// resolution, the native-wide surface, present shots, the host OSD image,
// the display ring, video and scaling state, the HD texture session, dynamic
// resolution, the capture mark and the present image ring. Every file a
// request names goes through the path helper (relative, no "..", written
// atomically), which also keeps the echoed paths valid JSON.
#include "diag/commands/picture_commands.h"

#include "diag/commands/reply_text.h"

#include "diag/rings/capture_mark.h"
#include "diag/server/dbg_output.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/json_writer.h"
#include "diag/rings/present_image_ring.h"
#include "gl/gl_frame.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_info.h"
#include "gl/present/present.h"
#include "gl/thread/render_sync.h"
#include "gpu/display.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "shell/frame/dynres.h"
#include "shell/frame/frame.h"
#include "shell/osd/osd.h"
#include "shell/shell_service.h"
#include "textures/hd_session.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Ceiling for pictures taken at native size. A larger display area is cropped to its top left 640
// by 512 pixels, not scaled down, so the width and height in a reply can be smaller than the area
// itself.
constexpr int kNativeMaxW = 640;
constexpr int kNativeMaxH = 512;

// Any kind other than OpenGL or Vulkan is reported as software.
const char* backend_name() {
    switch (render_backend_kind()) {
        case RENDERER_OPENGL: return "opengl";
        case RENDERER_VULKAN: return "vulkan";
        default: return "software";
    }
}

// The array reference keeps sizeof at 512 here and makes a caller with a different buffer size
// fail to compile. The path is only copied; it is checked later, when the output is opened or
// handed over.
void path_member(const char* line, const char* fallback, char (&path)[512]) {
    if (!dbg_json_field(line, "path", path, sizeof path)) std::snprintf(path, sizeof path, "%s", fallback);
}

// Callers turn the width and height into unsigned sizes and buffer lengths, so zero or negative
// values have to be refused before that.
bool display_usable(const DisplayArea& a) { return !a.disabled && a.width > 0 && a.height > 0; }

// Keeps the low three bytes of each pixel and drops the top one: 0xFF102030 becomes the bytes 10
// 20 30. The source must hold at least n pixels, and rgb is resized to exactly n * 3 bytes.
void argb_to_rgb(const u32* argb, size_t n, std::vector<u8>& rgb) {
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
        rgb[i * 3] = static_cast<u8>(argb[i] >> 16);
        rgb[i * 3 + 1] = static_cast<u8>(argb[i] >> 8);
        rgb[i * 3 + 2] = static_cast<u8>(argb[i]);
    }
}

// One ring entry of frame f: valid and holding that frame.
const char* ring_entry(const char* line, long long* frame, char (&path)[512], const DisplayRingSlot** slot) {
    *frame = dbg_json_int(line, "frame", -1);
    // An absent frame also arrives here as -1. Refusing negatives keeps the remainder taken below
    // a valid slot index.
    if (*frame < 0) return "missing frame";
    if (!dbg_json_field(line, "path", path, sizeof path)) return "missing path";
    // The sync point comes before the first look at the ring, so keep it ahead of every slot
    // access.
    render_sync_point_named("display_ring");
    if (!dbg_display_ring_started()) return "display ring not started";
    // Frames that share a remainder share a slot, so the index alone proves nothing. With 8 slots,
    // frames 3 and 11 would both land in slot 3; comparing the stored frame number tells whether
    // the wanted one is still there.
    const DisplayRingSlot& s = dbg_display_ring_slot(static_cast<u32>(*frame % DBG_DISPLAY_SLOTS));
    if (!s.vram || !s.valid || s.frame != static_cast<u32>(*frame)) return "frame not in display ring";
    *slot = &s;
    return nullptr;
}

// Folds all 1024 by 512 words into one value, row by row and low byte first, with the xor then
// multiply step of FNV-1a. Because each step depends on the one before, moved pixels change the
// result as well as altered ones. It reads through gpu_vram_peek, so callers run sync_cpu first.
u64 vram_hash() {
    u64 h = DBG_FINGERPRINT_SEED;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const u16 p = gpu_vram_peek(x, y);
            h = (h ^ (p & 0xFF)) * 0x100000001b3ull;
            h = (h ^ (p >> 8)) * 0x100000001b3ull;
        }
    return h;
}

// The path goes into the JSON without escaping, so call this only after the picture was written
// under that same path.
void reply_picture(int id, const char* path, unsigned w, unsigned h) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, path, w, h);
}

}  // namespace

// Reads the key with LLONG_MIN as the default and treats any other result as given. An explicit -1
// therefore counts as present, which a plain read defaulting to -1 could not tell from a missing
// member.
bool member_given(const char* line, const char* key) {
    return dbg_json_int(line, key, LLONG_MIN) != LLONG_MIN;
}

// Returns nullptr on success and otherwise a fixed error text that the caller can put straight
// into its reply. The rgb data must be tightly packed, width * height * 3 bytes with no row
// padding.
const char* dbg_picture_write(const char* path, const unsigned char* rgb, unsigned width, unsigned height) {
    DbgOutputFile out;
    if (!dbg_output_open(path, &out)) return "cannot open file";
    if (!dbg_png_write_rgb(out.file, rgb, width, height)) {
        // Once the output is open, each way out must either abandon or commit it. A failed encode
        // abandons it so that a partial picture is not committed.
        dbg_output_abandon(&out);
        return "png encode failed";
    }
    // A commit failure is reported with the same text as an encoding failure.
    return dbg_output_commit(&out) ? nullptr : "png encode failed";
}

// Chooses the wide picture only when the backend can show one and the extra width is above zero.
// The two handlers have different default file names, so a request without a path ends up in
// psx_wide.png or psx_screenshot.png accordingly.
void cmd_screenshot(int id, const char* line) {
    if (backend_has_wide_display() && gpu_ws_extra_width() > 0) cmd_wide_shot(id, line);
    else cmd_screenshot_file(id, line);
}

// Builds the picture one display pixel at a time through gpu_read_display_pixel instead of asking
// the backend for a rendered image, so the result is at native size whatever the internal scale.
void cmd_screenshot_file(int id, const char* line) {
    char path[512];
    path_member(line, "psx_screenshot.png", path);
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (!display_usable(a)) return dbg_reply_error(id, "display disabled");
    // The syncs must come before the read loop below. They are skipped for a 24-bit display.
    if (!a.depth24) {
        sync_cpu();
        vk_finish();
    }
    const unsigned w = static_cast<unsigned>(std::min(a.width, kNativeMaxW));
    const unsigned h = static_cast<unsigned>(std::min(a.height, kNativeMaxH));
    std::vector<u8> rgb(static_cast<size_t>(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // Three bytes per pixel in row order: at width 320, pixel x 2 of row 1 starts at byte
            // (320 + 2) * 3 = 966.
            u8* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            gpu_read_display_pixel(&a, static_cast<int>(x), static_cast<int>(y), p, p + 1, p + 2);
        }
    if (const char* err = dbg_picture_write(path, rgb.data(), w, h)) return dbg_reply_error(id, err);
    reply_picture(id, path, w, h);
}

// Tries up to three sources in order: the OpenGL high resolution read, the backend's high
// resolution render, then the backend's native render. The scale in the reply tells a client
// whether it got the enlarged picture or the fallback at 1.
void cmd_screenshot_hires(int id, const char* line) {
    char path[512];
    path_member(line, "psx_screenshot_hires.png", path);
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (!display_usable(a)) return dbg_reply_error(id, "display disabled");
    if (a.depth24) return dbg_reply_error(id, "24bpp scanout (unsupported)");
    // A backend scale of zero or less counts as 1, so the buffer below is never empty.
    int scale = std::max(1, backend_get_scale());
    const int w = std::min(a.width, kNativeMaxW), h = std::min(a.height, kNativeMaxH);
    std::vector<u32> px;
    try {
        // The size_t cast on the first factor makes the whole product size_t. At 640 by 512 and
        // scale 4 this is 2560 * 2048 = 5242880 pixels, about 20 MiB, which is why a failed
        // allocation gets its own reply.
        px.assign(static_cast<size_t>(w) * scale * h * scale, 0);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    int out_w = w * scale, out_h = h * scale;
    bool served = false;
    if (render_backend_kind() == RENDERER_OPENGL && scale >= 2) {
        int rw = 0, rh = 0;
        // The read counts only if it returned exactly the expected size; 320 by 240 at scale 4
        // must come back as 1280 by 960. Any other size would be laid out with a different row
        // length, so it falls through to the next source.
        served = read_display_hires(a.display_x, a.display_y, w, h, px.data(), static_cast<int>(px.size()), &rw, &rh) > 0 &&
                 rw == out_w && rh == out_h;
    }
    // The second argument is the row pitch in bytes, four per pixel. The result must cover the
    // full picture: 320 by 240 at scale 2 needs at least 640 * 480 = 307200.
    if (!served)
        served = backend_render_display_hires(px.data(), out_w * 4, a.display_x, a.display_y, w, h) >= out_w * out_h;
    if (!served) {
        // The buffer was sized for the larger picture, so the native one fits in its front. Size
        // and scale are reset together because the conversion, the file and the reply all use them
        // from here on.
        scale = 1;
        out_w = w;
        out_h = h;
        if (backend_render_display(px.data(), w * 4, a.display_x, a.display_y, w, h) < w * h)
            return dbg_reply_error(id, "no display surface");
    }
    std::vector<u8> rgb;
    argb_to_rgb(px.data(), static_cast<size_t>(out_w) * out_h, rgb);
    if (const char* err = dbg_picture_write(path, rgb.data(), static_cast<unsigned>(out_w), static_cast<unsigned>(out_h)))
        return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, path,
              static_cast<unsigned>(out_w), static_cast<unsigned>(out_h), scale);
}

// Only stages the shot: an ok reply means the request was accepted, not that the file exists yet.
// present_shot_seq is the command to poll afterwards.
void cmd_present_shot(int id, const char* line) {
    char path[512];
    path_member(line, "psx_present_shot.png", path);
    // The presenter writes the file later, outside the path helper: the
    // request's path is checked here before it is handed over.
    if (!dbg_output_path_ok(path)) return dbg_reply_error(id, "cannot open file");
    // Read before the request is placed, so the reply carries the counter from before this shot
    // and a client can compare it with later present_shot_seq replies.
    const int seq = shell_present_shot_seq();
    if (!shell_request_present_shot(path))
        return dbg_reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, path, seq);
}

void cmd_present_shot_seq(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, shell_present_shot_seq(), shell_present_shot_ok());
}

// Unlike the other screenshot commands this one has no default file name, and a request without a
// path is refused.
void cmd_host_osd_shot(int id, const char* line) {
    char path[512];
    if (!dbg_json_field(line, "path", path, sizeof path)) return dbg_reply_error(id, "need path");
    const u32* px = nullptr;
    int w = 0, h = 0;
    // The image pointer is only read here and is not freed by this function. The pointer and both
    // sizes are checked as well as the result, because the pixel count is computed from them.
    if (!osd_text_image(&px, &w, &h) || !px || w <= 0 || h <= 0) return dbg_reply_error(id, "no host OSD text image");
    std::vector<u8> rgb;
    argb_to_rgb(px, static_cast<size_t>(w) * h, rgb);
    if (dbg_picture_write(path, rgb.data(), static_cast<unsigned>(w), static_cast<unsigned>(h)))
        return dbg_reply_error(id, "png write failed");
    dbg_reply("{\"id\":%d,\"ok\":true,\"width\":%d,\"height\":%d}", id, w, h);
}

// Decodes a past frame from the slot's own vram and display area, not the current ones, so the
// picture shows the display settings stored with that frame.
void cmd_display_ring_get(int id, const char* line) {
    long long frame = 0;
    char path[512];
    const DisplayRingSlot* s = nullptr;
    if (const char* err = ring_entry(line, &frame, path, &s)) return dbg_reply_error(id, err);
    const unsigned w = static_cast<unsigned>(std::min(s->area.width, kNativeMaxW));
    const unsigned h = static_cast<unsigned>(std::min(s->area.height, kNativeMaxH));
    std::vector<u8> rgb(static_cast<size_t>(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            u8* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            gpu_display_pixel_rgb(s->vram, &s->area, static_cast<int>(x), static_cast<int>(y), p, p + 1, p + 2);
        }
    if (const char* err = dbg_picture_write(path, rgb.data(), w, h)) return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"depth24\":%d}", id,
              static_cast<int>(frame), path, w, h, s->area.depth24 ? 1 : 0);
}

// Writes the slot's whole vram as a headerless file of 1024 * 512 words, 1048576 bytes, instead of
// the visible picture.
void cmd_display_ring_aux(int id, const char* line) {
    long long frame = 0;
    char path[512];
    const DisplayRingSlot* s = nullptr;
    if (const char* err = ring_entry(line, &frame, path, &s)) return dbg_reply_error(id, err);
    constexpr size_t kWords = 1024 * 512;
    std::vector<u8> bytes(kWords * 2);
    for (size_t i = 0; i < kWords; ++i) {
        // Bytes are split out by hand, low byte first, so the file layout does not depend on the
        // byte order of the host: 0x1234 is stored as 34 12.
        bytes[i * 2] = static_cast<u8>(s->vram[i]);
        bytes[i * 2 + 1] = static_cast<u8>(s->vram[i] >> 8);
    }
    DbgOutputFile out;
    if (!dbg_output_open(path, &out)) return dbg_reply_error(id, "cannot open file");
    const size_t wrote = std::fwrite(bytes.data(), 1, bytes.size(), out.file);
    // A short write abandons the output instead of committing a truncated dump.
    if (wrote != bytes.size()) {
        dbg_output_abandon(&out);
        return dbg_reply_error(id, "cannot open file");
    }
    if (!dbg_output_commit(&out)) return dbg_reply_error(id, "cannot open file");
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%zu}", id, static_cast<int>(frame), path,
              kWords);
}

void cmd_display_ring_stats(int id, const char*) {
    render_sync_point_named("display_ring");
    u32 valid = 0, lo = 0, hi = 0;
    for (u32 i = 0; i < DBG_DISPLAY_SLOTS; ++i) {
        const DisplayRingSlot& s = dbg_display_ring_slot(i);
        if (!s.valid || !s.vram) continue;
        // The first usable slot sets both ends, whatever its frame number; after that they only
        // widen. Frames 7, 5 and 9 give 5 and 9. With no usable slot both stay 0, so a client has
        // to look at valid before trusting the range.
        if (valid == 0 || s.frame < lo) lo = s.frame;
        if (valid == 0 || s.frame > hi) hi = s.frame;
        ++valid;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"capacity\":%u,\"valid\":%u,\"oldest_frame\":%u,\"newest_frame\":%u}", id,
              DBG_DISPLAY_SLOTS, valid, lo, hi);
}

// Shows a fixed 512 by 240 window of the buffer starting at x 0 and the requested y, whatever area
// is on display at the moment, so it also works while the display is disabled.
void cmd_dump_buffer(int id, const char* line) {
    // Values outside the range are pulled to its ends, and the reply echoes the y that was used: a
    // request for 5000 reads and reports 1024.
    const long long y = dbg_clamp(dbg_json_int(line, "y", 0), -1024, 1024);
    char path[512];
    path_member(line, "psx_buffer.png", path);
    sync_cpu();
    vk_finish();
    // A hand made display area lets gpu_read_display_pixel, the same reader the native screenshot
    // uses, work on a window that is not on display.
    DisplayArea a{};
    a.display_x = 0;
    a.display_y = static_cast<s32>(y);
    a.width = 512;
    a.height = 240;
    a.frame_height = 240;
    std::vector<u8> rgb(512u * 240u * 3);
    for (int row = 0; row < 240; ++row)
        for (int x = 0; x < 512; ++x) {
            u8* p = &rgb[(static_cast<size_t>(row) * 512 + x) * 3];
            gpu_read_display_pixel(&a, x, row, p, p + 1, p + 2);
        }
    if (const char* err = dbg_picture_write(path, rgb.data(), 512, 240)) return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, path, static_cast<int>(y));
}

// Saves the whole wide surface from top to bottom. cmd_screenshot_wide_hires makes the same dump
// call but keeps only the rows of the display.
void cmd_wide_full(int id, const char* line) {
    const long long base_x = dbg_clamp(dbg_json_int(line, "base_x", 0), -4096, 4096);
    char path[512];
    path_member(line, "psx_wide_full.png", path);
    sync_cpu();
    // Counted in pixels, not bytes: 4194304 is 2048 * 2048, or 16 MiB of 32-bit pixels.
    constexpr int kCapacity = 4194304;
    std::vector<u32> px;
    try {
        px.assign(kCapacity, 0);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    int w = 0, h = 0;
    // The reported size is checked against the capacity before any pixel is converted, since the
    // conversion reads w * h entries. The product is taken as long long so that a large size
    // cannot overflow int and pass.
    if (backend_wide_dump_full(px.data(), kCapacity, &w, &h, static_cast<int>(base_x)) <= 0 || w <= 0 || h <= 0 ||
        static_cast<long long>(w) * h > kCapacity)
        return dbg_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
    std::vector<u8> rgb;
    argb_to_rgb(px.data(), static_cast<size_t>(w) * h, rgb);
    if (const char* err = dbg_picture_write(path, rgb.data(), static_cast<unsigned>(w), static_cast<unsigned>(h)))
        return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, path, w, h);
}

// Gathers figures from the shell, the GL scale code, the backend and the current display area. It
// only reports, so a disabled display is not an error here.
void cmd_video_info(int id, const char*) {
    s32 dynamic = 0, level = 0, floor = 0, ceiling = 0;
    shell_render_thread_info(&dynamic, &level, &floor, &ceiling);
    s32 preset = 0, reference = 0, requested = 0, hidpi = 0, ww = 0, wh = 0, dw = 0, dh = 0;
    shell_video_info(&preset, &reference, &requested, &hidpi, &ww, &wh, &dw, &dh);
    ScaleInfo si{};
    const int gl = scale_info(&si) ? 1 : 0;
    // When scale_info fails, whatever it may have put in the structure is dropped, so the fields
    // taken from it hold defaults beside gl 0.
    if (!gl) si = ScaleInfo{};
    const int eff = backend_get_scale();
    DisplayArea a{};
    gpu_get_display_area(&a);
    // The arguments are matched to the format by position alone, so a new member must be added at
    // the same place in both. internal_lines is derived here: a 240 line display at effective
    // scale 4 gives 960.
    dbg_reply("{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
              "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
              "\"internal_lines\":%d,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
              "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
              "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,"
              "\"display_x\":%u,\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,"
              "\"hires_window_x\":%d,\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,"
              "\"hires_window_grows\":%d,\"hires_window_tiles\":%d,\"hires_window_mib\":%d}",
              id, dynamic, level, floor, si.alloc_scale, backend_name(), preset, reference, requested, eff,
              backend_get_texture_filter(), std::max(1, eff) * a.height, gl, si.max_dim, si.max_scale,
              get_swap_interval(), si.clamp_reason, si.alloc_retries, si.budget_mib, si.fbo_w, si.fbo_h, hidpi, ww, wh,
              dw, dh, static_cast<unsigned>(a.display_x), static_cast<unsigned>(a.display_y),
              static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), si.hr_scale, si.windowed,
              si.hires_window_x, si.hires_window_w, si.hires_fbo_w, si.hires_fbo_h, si.hires_window_grows,
              si.hires_window_tiles, si.hires_window_mib);
}

// Without replacements, dump or a nonzero reload this only reports. Otherwise it validates
// everything, applies the change, reads the state again and then sends the same report.
void cmd_hd_textures(int id, const char* line) {
    HdDiag d{};
    hd_diag(&d);
    const long long repl = dbg_json_int(line, "replacements", -1);
    const long long dump = dbg_json_int(line, "dump", -1);
    const long long reload = dbg_json_int(line, "reload", 0);
    const bool has_repl = member_given(line, "replacements");
    const bool has_dump = member_given(line, "dump");
    if (has_repl || has_dump || reload != 0) {
        // Both values are checked before anything is changed, so a bad one leaves the session
        // untouched. A given -1 is refused too, because presence is decided by member_given and
        // not by the default.
        if ((has_repl && repl != 0 && repl != 1) || (has_dump && dump != 0 && dump != 1))
            return dbg_reply_error(id, "replacements and dump must be 0 or 1");
        // Changes need a configured root, while a plain query works without one and reports an
        // empty root.
        if (!d.root || !*d.root) return dbg_reply_error(id, "no texture pack is configured; enable the mod and click Play");
        char err[512] = {};
        bool ok = true;
        if (has_repl) {
            // A private copy, so the path handed to the session does not depend on the storage
            // behind d.root while the session is being reopened.
            const std::string root = d.root;
            // When the request leaves dump out, the current setting is carried over. Giving
            // replacements opens the session anew, and reload is not looked at on this branch.
            ok = hd_session_open(root.c_str(), static_cast<int>(repl), has_dump ? static_cast<int>(dump) : d.dump, err,
                                 sizeof err);
        } else {
            // The dump setting is applied before a reload asked for in the same request.
            if (has_dump) hd_set_dump(static_cast<int>(dump));
            if (reload != 0) ok = hd_reload_pack(err, sizeof err);
        }
        if (!ok) {
            ReplyText r(1024);
            // This message is variable text from the HD code, unlike the fixed strings passed to
            // dbg_reply_error, so it is escaped before it goes into the JSON.
            r.add("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, json_escape(err, 511).c_str());
            return dbg_reply_raw(r.c_str());
        }
        // Without this second read the reply would show the state from before the change.
        hd_diag(&d);
    }
    const int kind = render_backend_kind();
    // The reply is put together in a string because root and diagnostic are free text that must be
    // escaped between the fixed parts.
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"root\":\"";
    json_escape_append(out, d.root ? d.root : "", 8191);
    char buf[1400];
    // This piece closes the root string at its start and opens the diagnostic string at its end.
    // snprintf cuts what does not fit, which would break the JSON, so buf has to grow if many
    // members are added.
    std::snprintf(buf, sizeof buf,
                  "\",\"active\":%d,\"replacements\":%d,\"dump\":%s,\"format\":%d,\"backend\":\"%s\","
                  "\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
                  "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
                  "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
                  "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
                  "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":\"",
                  d.active, d.replacements, d.dump ? "true" : "false", d.format, backend_name(),
                  kind == RENDERER_OPENGL ? "true" : "false", ull(d.replacement_count), ull(d.draw_queries),
                  ull(d.matched_draws), ull(d.ready_draws), ull(d.applied_draws), ull(d.dumped_textures),
                  ull(d.pending_dump_sources), ull(d.composition_hits), ull(d.composition_builds),
                  ull(d.composition_pixels), ull(d.gl_uploads), ull(d.gl_evictions), ull(d.decoded_images),
                  ull(d.decode_evictions), ull(d.decoded_bytes));
    out += buf;
    json_escape_append(out, d.diagnostic ? d.diagnostic : "", 4095);
    out += "\"}";
    dbg_reply_raw(out.c_str());
}

void cmd_dynres(int id, const char*) {
    char text[2048] = {};
    dynres_status_json(text, sizeof text);
    // The status text is spliced in as further members of the reply object, so it must come
    // without outer braces. The comma is added only when there is text, which keeps the JSON valid
    // when it is empty.
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}", id, text[0] ? "," : "", text);
}

// Scale 0 releases the forced level and is reported as forced 0. A missing or negative scale is an
// error, and anything above 64 is treated as 64.
void cmd_dynres_force(int id, const char* line) {
    const long long scale = dbg_json_int(line, "scale", -1);
    if (scale < 0) return dbg_reply_error(id, "need scale (0 releases)");
    const int level = dynres_force_level(static_cast<s32>(dbg_clamp(scale, 0, 64)));
    if (level < 0) return dbg_reply_error(id, "dynamic resolution is not on");
    dbg_reply("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale != 0 ? 1 : 0);
}

// Steps through a comma separated list of levels and checks after each that the vram hash still
// equals the one taken at the start, then goes back to the first level. A seq of 2,4,1 gives three
// steps and one restore.
void cmd_dynres_check(int id, const char* line) {
    char seq[256];
    if (!dbg_json_field(line, "seq", seq, sizeof seq)) return dbg_reply_error(id, "need seq");
    DynresStats st{};
    dynres_stats(&st);
    // There must be two levels to move between, and the top one must be at least 2. Levels 1 to 4
    // pass; a range of 2 to 2 fails the first test, and 0 to 1 fails only the second.
    if (st.max_level - dynres_min_level() + 1 < 2 || st.max_level < 2)
        return dbg_reply_error(id, "runtime scale steps are not available");
    const int remembered = st.level;
    // The baseline must be hashed after the sync, as each later hash is; otherwise a difference
    // could come from pending work and not from the level change.
    sync_cpu();
    const u64 hash0 = vram_hash();
    int mismatches = 0;
    std::string steps;
    const char* p = seq;
    // Stopping at 3936 characters leaves at least 160 for the last piece before the 4095 limit
    // applied after the loop, so a long list ends early between steps.
    while (*p && steps.size() < 3936) {
        // atoi stops at the comma, so p can point into the middle of the list. An entry that is
        // empty or not a number is read as 0.
        const int level = std::atoi(p);
        const int ok = dynres_set_level(level);
        // Read again after the change so that level shows where the switch ended up, which can be
        // compared with the requested value in to.
        dynres_stats(&st);
        sync_cpu();
        const bool same = vram_hash() == hash0;
        if (!same) ++mismatches;
        const DynresStepRecord rec = dynres_last_step();
        char piece[200];
        std::snprintf(piece, sizeof piece, "%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}",
                      steps.empty() ? "" : ",", level, ok, st.level, same ? 1 : 0, rec.ms, 0);
        steps += piece;
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    dynres_set_level(remembered);
    sync_cpu();
    // The way back is checked as well, so mismatches can be one higher than the number of steps
    // listed with same 0.
    if (vram_hash() != hash0) ++mismatches;
    if (steps.size() > 4095) steps.resize(4095);
    dbg_reply("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,\"steps\":[%s]}", id,
              ull(hash0), mismatches, remembered, steps.c_str());
}

void cmd_screenshot_wide_hires(int id, const char* line) {
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.height <= 0) return dbg_reply_error(id, "display disabled");
    // Without base_x the dump starts at the x of the current display area.
    const long long base_x = dbg_clamp(dbg_json_int(line, "base_x", a.display_x), -4096, 4096);
    char path[512];
    path_member(line, "psx_screenshot_wide_hires.png", path);
    const long long scale = std::max(1, backend_get_scale());
    // Pixels needed from the top of the surface down to the last display row, at full scale. The
    // rows above the display count too, because the dump starts at the top and is cropped
    // afterwards.
    const long long e = scale * scale * gpu_ws_surface_width() * (static_cast<long long>(a.display_y) + a.height);
    // Estimates up to 0x4000000, 67108864 pixels or 256 MiB, use that floor; larger ones are used
    // as they are up to 0xFFFFFFF, which still fits an int. Anything above gets the floor again,
    // and a surface that does not fit is then refused. With width 1024 and 512 rows, scale 4 needs
    // 8388608 and takes the floor, while scale 16 needs 134217728 and gets it.
    const long long budget = e >= 0x4000001 && e <= 0xFFFFFFF ? e : 0x4000000;
    std::vector<u32> px;
    try {
        px.assign(static_cast<size_t>(budget), 0);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    int w = 0, h = 0;
    if (backend_wide_dump_full(px.data(), static_cast<int>(budget), &w, &h, static_cast<int>(base_x)) <= 0 || w <= 0 ||
        h <= 0 || static_cast<long long>(w) * h > budget)
        return dbg_reply_error(id, "no wide surface (native-wide not engaged?)");
    // Cuts the display band out of the dump. At scale 4, a display at y 16 with 240 lines starts
    // at row 64 and wants 960 rows; if the surface has only 1000, rows becomes 936. A band that
    // starts at or past the end leaves nothing and is refused.
    const long long top = std::max(0LL, scale * a.display_y);
    long long rows = scale * a.height;
    if (top + rows > h) rows = h - top;
    if (rows <= 0) return dbg_reply_error(id, "display band outside the surface");
    std::vector<u8> rgb;
    argb_to_rgb(px.data() + static_cast<size_t>(top) * w, static_cast<size_t>(w) * rows, rgb);
    if (const char* err = dbg_picture_write(path, rgb.data(), static_cast<unsigned>(w), static_cast<unsigned>(rows)))
        return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d,\"scale\":%d}", id, path, w,
              static_cast<int>(rows), static_cast<int>(scale));
}

void cmd_wide_shot(int id, const char* line) {
    char path[512];
    path_member(line, "psx_wide.png", path);
    int w = 0, h = 0;
    // The capture call writes the file itself and fills in the size, so no pixels pass through
    // this handler.
    if (const char* err = dbg_wide_capture_png(path, &w, &h)) return dbg_reply_error(id, err);
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, path, w, h);
}

// ---- capture mark and present image ring -------------------------------------

void cmd_capture_mark(int id, const char* line) {
    // Preset so that a request without an op only reports.
    char op[16] = "status";
    dbg_json_field(line, "op", op, sizeof op);
    // The operation runs before the state is read, so the reply already shows its effect.
    if (std::strcmp(op, "mark") == 0) capture_mark();
    else if (std::strcmp(op, "release") == 0) capture_mark_release();
    else if (std::strcmp(op, "status") != 0) return dbg_reply_error(id, "op must be status|mark|release");
    render_sync_point_named("display_ring");
    u32 lo = 0, hi = 0;
    // A separate flag is needed because 0 is a possible frame number and cannot stand for nothing
    // found yet. An empty ring is reported as 0 to 0.
    bool any = false;
    for (u32 i = 0; i < DBG_DISPLAY_SLOTS; ++i) {
        const DisplayRingSlot& s = dbg_display_ring_slot(i);
        if (!s.valid) continue;
        if (!any || s.frame < lo) lo = s.frame;
        if (!any || s.frame > hi) hi = s.frame;
        any = true;
    }
    const CaptureMarkState& m = capture_mark_state();
    u64 ring_a = 0, ring_b = 0;
    gpu_ring_counts(&ring_a, &ring_b);
    dbg_reply("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,\"wide_path\":\"%s\",\"wide_ok\":%d,"
              "\"display_ring\":[%u,%u],\"gp0_ring\":[%llu,%llu],\"frame\":%llu}",
              id, dbg_capture_freeze(), ull(m.mark_frame), ull(m.count), m.path, m.wide_ok, lo, hi, ull(ring_a),
              ull(ring_b), ull(host_frame_counter()));
}

void cmd_present_image_ring_stats(int id, const char*) {
    render_sync_point_named("present_image_ring");
    u32 oldest = 0, newest = 0, count = 0, so = 0, sn = 0;
    present_image_ring_frame_range(&oldest, &newest, &count);
    present_image_ring_sequence_range(&so, &sn);
    dbg_reply("{\"id\":%d,\"ok\":true,\"oldest\":%u,\"newest\":%u,\"count\":%u,\"oldest_sequence\":%u,"
              "\"newest_sequence\":%u,\"frozen\":%d,\"capacity\":%d,\"height\":%d}",
              id, oldest, newest, count, so, sn, present_image_ring_frozen(), PRESENT_IMAGE_SLOTS, PRESENT_IMAGE_ROWS);
}

void cmd_present_image_ring_get(int id, const char* line) {
    const long long frame = dbg_json_int(line, "frame", -1);
    const long long sequence = dbg_json_int(line, "sequence", -1);
    char path[512];
    const bool has_path = dbg_json_field(line, "path", path, sizeof path) != nullptr;
    // Tests presence, not value, so a negative number passes here and is dealt with when the
    // lookup is chosen.
    const bool has_number = member_given(line, "frame") || member_given(line, "sequence");
    if (!has_number || !has_path) return dbg_reply_error(id, "need frame or sequence and path");
    render_sync_point_named("present_image_ring");
    u8* px = nullptr;
    int w = 0, h = 0, f = 0;
    int got = 0;
    // A sequence of zero or more wins when both numbers are given. A negative one falls back to
    // the frame, and a missing or negative frame is looked up as 0.
    if (sequence >= 0) {
        // Here f is filled in by the lookup, so the reply can name the frame that belongs to the
        // sequence. On the other branch f is the input.
        got = present_image_ring_get_sequence(static_cast<int>(dbg_clamp(sequence, 0, 0x7FFFFFFF)), &px, &w, &h, &f);
    } else {
        f = static_cast<int>(dbg_clamp(frame < 0 ? 0 : frame, 0, 0x7FFFFFFF));
        got = present_image_ring_get_frame(f, &px, &w, &h);
    }
    if (!got) return dbg_reply_error(id, "image not in presented-image ring");
    const char* err = dbg_picture_write(path, px, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // The getter hands over a buffer that this function must free. That happens before the error
    // check so both outcomes release it; err points to fixed text and stays valid.
    std::free(px);
    if (err) return dbg_reply_error(id, "png write failed");
    // The sequence is -1 when the image was looked up by frame.
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%d,\"sequence\":%lld,\"width\":%d,\"height\":%d}", id, f,
              sequence >= 0 ? sequence : -1LL, w, h);
}
