// Frame presentation: the displayed VRAM area read out into the CPU present
// buffer and put on the screen through the SDL 2D renderer (the OpenGL
// compositor's road is taken only when that backend is up), with the 60 FPS
// smoothing, the frame blend, the overlays, the present screenshot and the
// slow-present vsync fallback.
#include "shell/present/present.h"

#include "diag/rings/dbg_hooks.h"
#include "diag/rings/present_image_ring.h"
#include "diag/shell_diag.h"
#include "gl/gl_frame.h"
#include "gl/present/present.h"
#include "gl/thread/render_sync.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/frame/pacing.h"
#include "shell/launcher/port_settings.h"
#include "shell/frame/frame.h"
#include "shell/present/present_window.h"
#include "shell/startup/resolution.h"
#include "shell/present/screenshot.h"
#include "shell/shell_service.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Turns the guest's display area into one picture per call and hands it to the screen.
// present_frame chooses the road: a GL present straight from VRAM coordinates, or a read-out into
// the shared present_buffer that then goes to the GL compositor or to present_sdl. The SDL road
// builds its renderer, texture and buffer on demand through present_sw_setup and remembers the
// last rectangles, so present_redraw_last_frame can repeat the picture without a new upload. The
// netplay functions at the end change host flags that software_presenter and scale1 read, and so
// decide road and scale for later frames.
constexpr int kFrameW = 640, kFrameH = 576;  // the largest frame at scale 1
// 0x50000 is 327680 pixels, exactly 640 x 512; a 640 x 576 picture has 368640 and is shown
// unblended.
constexpr size_t kBlendMaxPixels = 0x50000;
constexpr u64 kSlowPresentMs = 251;
constexpr int kSlowPresentsToDisable = 3;

enum RecordKind : u8 { kKindBlank = 0, kKind2D = 1, kKindWide = 2, kKindNormal = 3 };

struct PresentState {
    bool blank_shown = false;
    bool redraw = false;
    bool last_24bit = false;
    bool bilinear = false;
    int depth24_margin = 8;
    int texture_filter = -1;  // the scale mode last set on the texture
    std::vector<u32> guard_row;
    std::vector<u32> blend_previous;
    int frame_blend = -1;  // PSX_FRAME_BLEND, read once (-1 unread)
    HostRect last_src{}, last_dst{};
    bool presented_once = false;
};

PresentState g;
// Presents of 251 ms or more; the watchdog thread reads it.
std::atomic<u32> slow_presents{0};

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Without GL this is always true; with GL up it is true only while forced_cpu_present is set,
// which keeps present_frame off the direct VRAM road but still lets the compositor show the CPU
// image.
bool software_presenter() {
    const ShellHost& host = shell_host();
    return !host.gl_initialised || host.forced_cpu_present;
}

// The scale-1 override, dual raster or the netplay software GPU: the
// software presenter works at scale 1 (none of them is on without netplay).
bool scale1() {
    const ShellHost& host = shell_host();
    return host.netplay_scale1 || host.netplay_dual_raster || host.netplay_sw_authority;
}

int internal_scale() { return std::max(1, shell_resolution().internal_scale); }

// The variable is read once and cached, so changing it later has no effect until
// present_reset_for_tests sets the cache back to -1. Only a value starting with '1' turns the
// blend on.
bool frame_blend_on() {
    if (g.frame_blend < 0) {
        const char* v = std::getenv("PSX_FRAME_BLEND");
        g.frame_blend = v && v[0] == '1';
    }
    return g.frame_blend != 0;
}

// Averages four bytes at once by halving before adding, so no channel can carry into its
// neighbour; the 0x7F7F7F mask drops the bit that the shift pushes in from the channel above. The
// low bits are lost: 0xFF with 0xFF gives 0x7F + 0x7F = 0xFE. Alpha is forced opaque.
void blend_into(u32* p, const u32* old, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = 0xFF000000u | (((p[i] >> 1) & 0x7F7F7Fu) + ((old[i] >> 1) & 0x7F7F7Fu));
}

// PSX_FRAME_BLEND: every shown pixel the average of this and the last image.
void frame_blend(u32* p, size_t n) {
    if (n > kBlendMaxPixels) return;
    // The first picture, or one with a different pixel count, has nothing matching to blend with:
    // it only seeds the history and is shown as it is.
    if (g.blend_previous.size() != n) {
        g.blend_previous.assign(p, p + n);
        return;
    }
    // The copy is taken before blending so the history keeps the raw picture. Storing the blended
    // result instead would carry older frames on into later ones as a fading trail.
    std::vector<u32> now(p, p + n);
    blend_into(p, g.blend_previous.data(), n);
    g.blend_previous.swap(now);
}

// Present black: the GL compositor's, else the SDL renderer's.
void present_black() {
    if (present_gl_active()) {
        present_blank();
        return;
    }
    if (present_sw_setup() != 0) return;
    HostRenderer* r = shell_host().renderer2d;
    host_set_render_draw_color(r, 0, 0, 0, 255);
    host_render_clear(r);
    osd_present(r);
    host_render_present(r);
}

// The picture's place in output pixels: the target aspect's largest
// rectangle centred in the output, or the whole output.
HostRect output_rect(int ow, int oh, bool fit, int rows) {
    u32 num = 4, den = 3;
    if (!fit) shell_display_aspect(&num, &den, nullptr);
    bool fill = false;
    const PresentEnvSnapshot env = shell_present_env_snapshot();
    if (env.output_aspect) {
        if (*env.output_aspect == "16:9") num = 16, den = 9;
        else if (*env.output_aspect == "21:9") num = 21, den = 9;
    }
    if (env.fill_screen && !env.fill_screen->empty() && (*env.fill_screen)[0] == '1') fill = true;
    // A zero in the ratio falls back to filling the output, which also keeps the divisions below
    // from dividing by zero.
    if (num == 0 || den == 0) fill = true;
    HostRect r{0, 0, ow, oh};
    if (fill) return r;
    const long long wa = static_cast<long long>(oh) * num / den;
    if (wa <= ow) {
        r.w = static_cast<int>(wa);
        r.x = (ow - r.w) / 2;
    } else {
        r.h = static_cast<int>(static_cast<long long>(ow) * den / num);
        r.y = (oh - r.h) / 2;
    }
    // A short picture keeps its line height instead of being stretched: 160 rows in a 1080 high
    // rectangle become 1080 * 160 / 240 = 720, moved down by 180. From 192 rows up the full height
    // is used, and a filled output has already returned.
    if (fit && rows >= 1 && rows <= 191) {
        const int full = r.h;
        r.h = std::max(1, full * rows / 240);
        r.y += (full - r.h) / 2;
    }
    return r;
}

// The picture's place in logical coordinates (no output size known).
HostRect logical_rect(int s, bool fit, int rows) {
    const int logical = shell_host().logical_w > 0 ? shell_host().logical_w : 640 * s;
    HostRect r{0, 0, fit ? s * 640 : logical, s * 480};
    r.x = (logical - r.w) / 2;
    if (fit && rows < 240) {
        r.h = std::max(1, s * 480 * rows / 240);
        r.y = (s * 480 - r.h) / 2;
    }
    return r;
}

// The clear paints the bars around the picture black, and the OSD is drawn last so it lies on top.
// Presenting is left to the caller, which still has to take the screenshot.
void draw_picture(HostRenderer* r, const HostRect& src, const HostRect& dst) {
    host_set_render_draw_color(r, 0, 0, 0, 255);
    host_render_clear(r);
    present_render_texture(r, shell_host().texture, &src, &dst);
    osd_present(r);
}

// After the present: three presents of 251 ms or more turn vsync off for good.
void note_present_time(u64 ms) {
    if (ms < kSlowPresentMs || present_vsync_disabled()) return;
    const u32 n = slow_presents.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n < kSlowPresentsToDisable) return;
    if (host_set_render_vsync(shell_host().renderer2d, 0)) present_disable_vsync();
}

// Step 15: upload, place, draw, shoot, present.
void present_sdl(const u32* image, int w, int h, int rows, bool fit, bool depth24, const DisplayArea& area) {
    if (present_sw_setup() != 0) return;
    ShellHost& host = shell_host();
    HostRenderer* r = host.renderer2d;
    // The texture may be larger than this picture, since it only grows, so the upload goes into
    // its top left w x h corner and the same rectangle later serves as the draw source.
    if (present_create_texture(std::max(1, w), std::max(1, h)) != 0) return;
    const HostRect upload{0, 0, w, h};
    host_update_texture(host.texture, &upload, image, w * 4);
    // Packs y into the high and x into the low 16 bits: x = 320, y = 240 gives 0x00F00140.
    dbg_gpu_timeline_record(6, 3, (static_cast<u32>(area.display_y) << 16) | static_cast<u32>(area.display_x & 0xFFFF));

    const int s = scale1() ? 1 : internal_scale();
    // Writes one black row just below the picture. The texture may still hold rows of an earlier,
    // taller picture there, and linear filtering would mix them into the bottom edge. The row is
    // written only where the texture has room for it.
    if (h >= 1 && h < s * kFrameH && h < host.texture_h) {
        g.guard_row.assign(static_cast<size_t>(w), 0xFF000000u);
        const HostRect guard{0, h, w, 1};
        host_update_texture(host.texture, &guard, g.guard_row.data(), w * 4);
    }

    HostRect dst;
    int ow = 0, oh = 0;
    if (host_get_render_output_size(r, &ow, &oh) && ow > 0 && oh > 0) {
        // output_rect works in real output pixels, so the letterbox set up in present_sw_setup
        // must be off or the rectangle would be scaled a second time. The other branch relies on
        // logical coordinates.
        host_set_render_logical_presentation(r, 0, 0, HostLogicalPresentation::Disabled);
        dst = output_rect(ow, oh, fit, rows);
    } else {
        dst = logical_rect(s, fit, rows);
    }
    // 24-bit pictures are drawn with nearest sampling whatever the bilinear setting. The mode is
    // sent to the texture only when it changes.
    const int filter = g.bilinear && !depth24 ? 1 : 0;
    if (filter != g.texture_filter) {
        host_set_texture_scale_mode(host.texture, filter ? HostScaleMode::Linear : HostScaleMode::Nearest);
        g.texture_filter = filter;
    }
    draw_picture(r, upload, dst);
    // The shot comes after the drawing and before the present, because SDL treats the back
    // buffer's contents as invalid once it has been presented.
    present_take_shot(r);

    // Only the present call itself is timed, so a slow upload or screenshot does not count towards
    // switching vsync off.
    const u64 start = host_get_ticks();
    dbg_latency_stamp(2);
    host_render_present(r);
    dbg_latency_stamp(3);
    note_present_time(host_get_ticks() - start);
    g.last_src = upload;
    g.last_dst = dst;
    g.presented_once = true;
}

}  // namespace

bool present_gl_active() {
    const ShellHost& host = shell_host();
    return host.gl_initialised && host.renderer == RENDERER_OPENGL;
}

// The buffer only grows; a smaller request keeps the present size. Rows are packed by the
// picture's own width, so spare room at the end does no harm. A failed resize leaves the old
// contents and size in place.
bool present_alloc_buffer(size_t pixels) {
    std::vector<u32>& buffer = shell_host().present_buffer;
    if (buffer.size() >= pixels) return true;
    try {
        buffer.resize(pixels);
    } catch (const std::exception&) {
        std::fprintf(stderr, "kelvane: failed to allocate %zu present pixels\n", pixels);
        return false;
    }
    return true;
}

// Grows each side separately and never shrinks: a 640 x 576 texture asked for 1280 x 480 becomes
// 1280 x 576. The old texture is destroyed only once the new one exists, so a failure leaves the
// old one usable. Growing loses the old contents, so the caller has to upload again.
int present_create_texture(int w, int h) {
    ShellHost& host = shell_host();
    if (host.texture && host.texture_w >= w && host.texture_h >= h) return 0;
    const int nw = std::max(w, host.texture_w), nh = std::max(h, host.texture_h);
    HostTexture* t = host_create_texture(host.renderer2d, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, nw, nh);
    if (!t) {
        std::fprintf(stderr, "kelvane: SDL_CreateTexture %dx%d failed: %s\n", nw, nh, host_get_error());
        return -1;
    }
    // A new texture does not inherit the old one's scale mode, and present_sdl sets it only on a
    // change, so it is carried over here. With -1 no mode has been chosen yet.
    if (g.texture_filter >= 0)
        host_set_texture_scale_mode(t, g.texture_filter ? HostScaleMode::Linear : HostScaleMode::Nearest);
    if (host.texture) host_destroy_texture(host.texture);
    host.texture = t;
    host.texture_w = nw;
    host.texture_h = nh;
    return 0;
}

// The buffer must hold frame_height rows of `w` pixels. All of it is made black first, then the
// picture rows are placed top_offset rows down and cut at the frame's end: a frame of 240 with
// offset 16 and height 240 reads 224 rows.
void present_read_display24(const DisplayArea* area, u32* buffer, int w) {
    if (!buffer || w <= 0 || area->frame_height <= 0) return;
    const int frame = area->frame_height;
    std::fill(buffer, buffer + static_cast<size_t>(frame) * w, 0xFF000000u);
    const int band = frame > area->top_offset ? std::min(area->height, frame - area->top_offset) : 0;
    for (int i = 0; i < band; ++i)
        gpu_read_display24_row(area, area->top_cut + i, buffer + static_cast<size_t>(area->top_offset + i) * w, w);
    if (w < 8 || band <= 0) return;
    u32* first = buffer + static_cast<size_t>(area->top_offset) * w;
    if (movie_blank_take()) {
        std::fill(first, first + static_cast<size_t>(band) * w, 0xFF000000u);
        return;
    }
    // Blacks out the right edge of the picture rows. With w = 320 and a margin of 8, 312 pixels
    // stay; if only 300 are visible, 300 stay. A visible count of 0 or of the full width is
    // ignored, and a margin of 0 skips the visible limit as well.
    const int margin = g.depth24_margin;
    if (margin <= 0 || margin >= w) return;
    int keep = w - margin;
    const int visible = gpu_display24_visible_pixels(area->display_x, w);
    if (visible >= 1 && visible <= w - 1 && visible < keep) keep = visible;
    for (int i = 0; i < band; ++i) {
        u32* row = first + static_cast<size_t>(i) * w;
        std::fill(row + keep, row + w, 0xFF000000u);
    }
}

void present_render_texture(HostRenderer* renderer, HostTexture* texture, const HostRect* src, const HostRect* dst) {
    HostFRect fs, fd;
    if (src) fs = {static_cast<float>(src->x), static_cast<float>(src->y), static_cast<float>(src->w),
                   static_cast<float>(src->h)};
    if (dst) fd = {static_cast<float>(dst->x), static_cast<float>(dst->y), static_cast<float>(dst->w),
                   static_cast<float>(dst->h)};
    host_render_texture(renderer, texture, src ? &fs : nullptr, dst ? &fd : nullptr);
}

// Builds the record from the widescreen state, appends it and returns a copy so that present_frame
// can correct it later. Values are clamped rather than wrapped: 70000 is stored as 65535 and a
// negative one as 0. The frame difference is taken in 64 bits so the subtraction cannot overflow.
PresentRecord present_log_record(u8 kind, int display_w, int display_h, int present_w) {
    WidescreenState ws{};
    gpu_ws_get_state(&ws);
    auto u16c = [](long long v) { return static_cast<u16>(std::clamp<long long>(v, 0, 0xFFFF)); };
    PresentRecord r{};
    r.frame = static_cast<u32>(ws.cur_frame);
    r.display_w = u16c(display_w);
    r.display_h = u16c(display_h);
    r.present_w = u16c(present_w);
    r.height = u16c(ws.nw_extra);
    r.kind = kind;
    r.ws_mode = static_cast<u8>(ws.mode);
    r.ws_flags = static_cast<u8>(ws.game_mode);
    const long long delta = static_cast<long long>(ws.cur_frame) - static_cast<long long>(ws.last_3d_frame);
    r.frame_delta = static_cast<s32>(std::clamp<long long>(delta, INT_MIN, INT_MAX));
    r.counter_a = u16c(ws.bg2d_generations);
    r.counter_b = u16c(ws.ovh_prims);
    r.wide = ws.active != 0;
    present_ring_append(r);
    return r;
}

bool present_frame() {
    if (g.redraw && present_gl_active()) flush_cpu_uploads();
    DisplayArea area{};
    gpu_get_display_area(&area);
    const bool depth24 = area.depth24 != 0;
    movie_start_detect(depth24 ? 1 : 0);

    // 3. A disabled display: black once, then nothing until a redraw.
    if (area.disabled || area.width <= 0 || area.height <= 0) {
        pacing_smooth_60fps(nullptr, 0, 0, false);
        present_log_record(kKindBlank, area.width, area.height, area.width);
        // The first disabled frame draws black, the following ones only log a record, and a redraw
        // request draws black once more. Both flags are cleared by the next visible frame, so the
        // next disabled display starts over.
        if (!(g.blank_shown && !g.redraw)) {
            g.blank_shown = true;
            g.redraw = false;
            present_black();
        }
        return true;
    }
    g.blank_shown = g.redraw = false;
    const int rows = depth24 && area.frame_height > 0 ? area.frame_height : area.height;

    const bool boot_hold = shell_boot_hold();
    // A flat picture is never widened and is not smoothed: 24-bit video, the boot hold and 2D
    // scenes.
    const bool flat = depth24 || boot_hold || gpu_ws_is_2d_scene();
    const bool gl = present_gl_active();
    if (gl) present_set_blend_hold(flat || mdec_active_within(2) ? 1 : 0);

    bool wide = false;
    int present_w = area.width;
    if (!flat && gpu_ws_native_wide_on() && backend_has_wide_display()) {
        present_w = area.width + gpu_ws_extra_width();
        wide = true;
    }

    // Sizes the buffer for the largest read-out planned below: 320 x 240 at scale 4 needs 320 *
    // 240 * 16 = 1228800 pixels. An internal scale of 6 counts as 4. If the allocation fails the
    // frame is dropped and the screen keeps its last picture.
    const int scale = clamp_int(std::max(backend_get_scale(), internal_scale()), 1, 4);
    const int buffer_rows = std::max(rows, area.height);
    if (!present_alloc_buffer(static_cast<size_t>(buffer_rows) * present_w * scale * scale)) return true;
    const bool fit = !boot_hold && shell_native_wide() != 0;

    // Logged before it is known whether the wide read-out works. The fallback below replaces the
    // last ring entry, so nothing else may be appended in between.
    PresentRecord record = present_log_record(flat ? kKind2D : wide ? kKindWide : kKindNormal, area.width, rows,
                                              present_w);

    // 10. The GL road.
    if (gl && !software_presenter() && !depth24) {
        if (!wide) {
            present_oversize(area.display_x, area.display_y, present_w, rows, g.bilinear, fit || flat);
            return true;
        }
        if (present_oversize_wide(area.display_x, area.display_y, rows, g.bilinear)) return true;
        sync_cpu();
    } else if (gl && !depth24) {
        sync_cpu();
    }

    // 11. The read-out into the CPU buffer.
    u32* buffer = shell_host().present_buffer.data();
    int k = 1;
    // `k` only chooses between the pixel-by-pixel read and the high-resolution one; the size of
    // the latter comes from the backend's own scale. At a backend scale of 2, a 320 x 240 area
    // gives a 640 x 480 picture.
    if (!gl && internal_scale() >= 2 && !depth24 && !scale1()) k = std::min(internal_scale(), scale);
    int w = present_w, h = rows;
    bool wide_read = false;
    if (wide) {
        const int b = std::max(1, backend_get_scale());
        // The buffer was sized for a scale of at most 4, but `b` is not clamped, so the real need
        // is checked before the backend writes. The pitch is in bytes, hence the 4.
        const size_t need = static_cast<size_t>(rows) * b * present_w * b;
        if (need <= shell_host().present_buffer.size() &&
            backend_render_wide_display(buffer, b * present_w * 4, area.display_x, area.display_y, rows) > 0) {
            w = b * present_w;
            h = b * rows;
            wide_read = true;
        } else {
            record.kind = kKindNormal;
            record.fell_back = 1;
            record.present_w = static_cast<u16>(area.width);
            present_ring_replace_last(record);
            // Both widths go back to the normal area so that the read-out below does not read the
            // extra columns.
            present_w = w = area.width;
        }
    }
    if (!wide_read) {
        if (depth24) {
            present_read_display24(&area, buffer, w);
        } else if (k < 2) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) buffer[static_cast<size_t>(y) * w + x] = gpu_display_pixel_argb(&area, x, y);
        } else {
            const int bs = std::max(1, backend_get_scale());
            w = present_w * bs;
            h = rows * bs;
            backend_render_display_hires(buffer, w * 4, area.display_x, area.display_y, present_w, rows);
        }
    }

    // 12-13. Smoothing and the frame blend.
    pacing_smooth_60fps(buffer, w, h, !depth24 && !flat && !gl);
    if (frame_blend_on() && k == 1 && !wide_read && !gl && !depth24 && !shell_smooth_60fps())
        frame_blend(buffer, static_cast<size_t>(w) * h);

    // The picture as shown, into the present image ring (host memory only).
    // The OpenGL presents write the ring too, on the render thread when one
    // runs: its context is taken first.
    if (gl) render_sync_point_named("present_image_ring");
    present_image_ring_put_scaled(static_cast<int>(frame_counter), reinterpret_cast<const u8*>(buffer), w, h, w);

    // 14. The GL compositor takes the CPU image.
    if (gl) {
        set_fmv_filter(depth24 ? 1 : 0);
        present_d24(depth24 ? 1 : 0);
        present(buffer, w, h, g.bilinear, fit);
        return true;
    }
    present_sdl(buffer, w, h, rows, fit, depth24, area);
    return true;
}

// Repeats the texture's present contents at the remembered rectangles, with the OSD as it is now.
// Before the first presented picture only black and the OSD appear. The rectangles are not
// recomputed here, so a changed output size takes effect with the next full present.
void present_redraw_last_frame() {
    ShellHost& host = shell_host();
    HostRenderer* r = host.renderer2d;
    if (!r) return;
    host_set_render_draw_color(r, 0, 0, 0, 255);
    host_render_clear(r);
    if (g.presented_once && host.texture) present_render_texture(r, host.texture, &g.last_src, &g.last_dst);
    osd_present(r);
    host_render_present(r);
}

void present_request_redraw() { g.redraw = true; }
void present_set_last_24bit(bool on) { g.last_24bit = on; }
void present_set_bilinear(bool on) { g.bilinear = on; }
bool present_bilinear() { return g.bilinear; }
void present_set_depth24_margin(int pixels) { g.depth24_margin = clamp_int(pixels, 0, 64); }

// Before the first SDL present this returns false and leaves both outputs untouched. Either
// pointer may be null.
bool present_last_rects(HostRect* src, HostRect* dst) {
    if (!g.presented_once) return false;
    if (src) *src = g.last_src;
    if (dst) *dst = g.last_dst;
    return true;
}

// Swapping with an empty vector releases the memory, which clear() would not have to do. The
// host's renderer and texture stay; the filter is forgotten, so the next SDL present sets it
// again.
void present_reset_for_tests() {
    g = PresentState{};
    slow_presents.store(0, std::memory_order_relaxed);
    std::vector<u32>().swap(shell_host().present_buffer);
}

// ---- The software present surface ------------------------------------------

int present_sw_setup() {
    ShellHost& host = shell_host();
    if (!host.window) return -1;
    const bool one = scale1();
    if (!host.renderer2d) {
        // SDL reads this hint when it creates a renderer, so it has to be set first.
        host_set_hint("SDL_RENDER_DRIVER", "opengl");
        const int flags = present_vsync_matches_guest() ? 3 : 1;
        host.renderer2d = present_create_renderer(host.window, flags);
        if (!host.renderer2d) host.renderer2d = present_create_renderer(host.window, flags);
        if (!host.renderer2d) {
            std::fprintf(stderr, "kelvane: netplay SW present: SDL_CreateRenderer failed: %s\n", host_get_error());
            return -1;
        }
        // The logical size is fixed when the renderer is created. At internal scale 2 and 16:9 the
        // height is 960 and the width 16 * 960 / 9 = 1706; a zero in the ratio gives 640.
        const int h = one ? 480 : 480 * internal_scale();
        u32 num = 4, den = 3;
        shell_display_aspect(&num, &den, nullptr);
        int w = den ? static_cast<int>(num) * h / static_cast<int>(den) : 0;
        if (w <= 0) w = 640;
        host.logical_w = w;
        host.logical_h = h;
        host_set_render_logical_presentation(host.renderer2d, w, h, HostLogicalPresentation::Letterbox);
    }
    if (!host.texture) {
        const int k = one ? 1 : internal_scale();
        if (present_create_texture(kFrameW * k, kFrameH * k) != 0) {
            std::fprintf(stderr, "kelvane: netplay SW present: SDL_CreateTexture failed: %s\n", host_get_error());
            return -1;
        }
    }
    // Filled only when empty. present_sdl calls this while holding a pointer into the same buffer,
    // and resizing it then would leave that pointer dangling.
    if (host.present_buffer.empty()) {
        const int k = one ? 1 : std::min(internal_scale(), 4);
        const size_t need = static_cast<size_t>(k) * k * kFrameW * kFrameH;
        if (!present_alloc_buffer(need)) {
            std::fprintf(stderr, "kelvane: netplay SW present: staging alloc failed\n");
            return -1;
        }
    }
    return 0;
}

bool netplay_dual_raster_active() {
    const ShellHost& host = shell_host();
    return host.netplay_dual_raster && host.gl_initialised && !software_presenter() && gl_cpu_authoritative();
}

// Can be called repeatedly. When the mode is already on and its road is still intact, it only sets
// the scale (and the GL backend) again and returns; otherwise it falls through to the full switch
// below.
void netplay_sw_gpu_enable() {
    ShellHost& host = shell_host();
    sw_set_exact_mode(1);
    const bool gl_presentation = host.gl_initialised;
    const int s = clamp_int(shell_resolution().internal_scale, 1, 32);
    if (host.netplay_sw_authority) {
        if (!host.netplay_dual_raster || !gl_presentation || software_presenter()) {
            if (gl_presentation && software_presenter()) {
                backend_set_scale(1);
                host.netplay_scale1 = true;
                return;
            }
        } else if (gl_cpu_authoritative()) {
            render_select_backend(RENDERER_OPENGL);
            set_cpu_auth_dual(1);
            backend_set_scale(s);
            host.netplay_scale1 = true;
            return;
        }
        if (!gl_presentation && host.renderer2d && host.texture && !host.present_buffer.empty()) {
            backend_set_scale(1);
            host.netplay_scale1 = true;
            return;
        }
    }
    // The CPU copy is about to become the authoritative one, so it is brought up to date while the
    // old backend is still selected.
    if (render_backend_kind() == RENDERER_OPENGL && gl_presentation && !gl_cpu_authoritative()) sync_cpu();
    if (gl_presentation) {
        render_select_backend(RENDERER_OPENGL);
        set_cpu_auth_dual(1);
        backend_set_scale(s);
        // This flag must be off, or software_presenter would stay true and
        // netplay_dual_raster_active could not hold.
        host.forced_cpu_present = false;
        host.netplay_dual_raster = true;
        host.netplay_scale1 = true;
        restage_vram_after_savestate();
        invalidate_present();
        host.netplay_sw_authority = true;
        dbg_latency_set_backend("opengl");
        std::fprintf(stderr,
                     "kelvane: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n", s);
    } else {
        host.forced_cpu_present = true;
        set_cpu_auth_dual(0);
        render_select_backend(RENDERER_SOFTWARE);
        backend_set_scale(1);
        // Set before present_sw_setup, which asks scale1() for its sizes and then builds a 640 x
        // 576 texture even at a higher internal scale.
        host.netplay_scale1 = true;
        host.netplay_dual_raster = false;
        if (present_sw_setup() != 0) {
            // With the authority flag off, the next call skips the early returns and runs the full
            // switch again.
            host.netplay_sw_authority = false;
            std::fprintf(stderr, "kelvane: netplay SW GPU forced but present path failed (expect black/empty "
                                 "window — will retry)\n");
        } else {
            host.netplay_sw_authority = true;
            dbg_latency_set_backend("software");
            std::fprintf(stderr, "kelvane: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
        }
    }
    std::fflush(stderr);
}

// Fixed answers: no local view, split or gap sample. The output pointers are not written, so
// callers must not read them after a false.
bool present_local_view_rect(HostRect*) { return false; }
int present_split_side() { return -1; }
bool present_split_crop(int*, int*) { return false; }
bool present_gap_sample() { return false; }

u32 present_slow_count() { return slow_presents.load(std::memory_order_relaxed); }
