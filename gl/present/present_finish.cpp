// The end of every present: the probe line and the present log, the
// picture for the present image ring, the overlays over the finished
// picture, present screenshots (single and burst), the held-back frame for
// frame generation, and the buffer swap.
#include "diag/rings/present_image_ring.h"
#include "framegen/vr_bridge.h"
#include "gl/gl_internal.h"
#include "gl/png_writer.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Burst frames stay in memory uncompressed until the last is taken, so the environment's count is
// capped here.
constexpr int kMaxBurst = 240;

// Held until the burst ends, so PNG writing does not slow the frames being captured. Empty rows
// mean the frame was not read, which fails the burst.
struct BurstFrame {
    std::vector<u8> rgb;  // rows bottom first, as read
    char tag = 'r';
    u64 frame = 0;
};

// The state kept between presents. The switches marked unread are taken from the environment at
// first use and then kept until present_finish_reset.
struct Finish {
    // Starts at values no real present has, so the first one prints its line.
    s32 key[5] = {-1, -1, -1, -1, -1};  // the probe line's path and image rectangle
    int probe = -1;                      // PSX_GL_PRESENT_PROBE: -1 unread
    int shot_generated = -1;             // PSX_PRESENT_SHOT_GENERATED: -1 unread
    int burst = -1;                      // PSX_PRESENT_SHOT_BURST: -1 unread
    std::string burst_base;
    int burst_w = 0, burst_h = 0;
    // 0 while no burst runs; otherwise the frames taken so far, which is also the next free slot.
    int burst_count = 0;
    std::vector<BurstFrame> frames;
    // The request is a standing switch, while deferred_ready marks one held picture and is cleared
    // once that is shown.
    bool defer_request = false;
    bool deferred_ready = false;
    GLuint deferred_tex = 0, deferred_fb = 0;
    int deferred_w = 0, deferred_h = 0;
};
Finish f;

// The composed picture for the present image ring: the image rectangle is
// scaled on the GPU to the ring's rows and read into a pixel-pack buffer,
// which is mapped at the next present, long after the GPU wrote it, so no
// present waits for the read. Only while the ring takes pictures.
struct RingImage {
    GLuint texture = 0, framebuffer = 0;  // the ring's widest picture, 720 x 120
    GLuint buffer = 0;                    // the last picture read, RGBA rows bottom first
    int width = 0;                        // its width; 0: the window shows no picture read
    bool pending = false;                 // read but not yet handed to the ring
    s32 frame = 0;
};
RingImage ring;

void ring_image_put(s32 frame) {
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, ring.buffer);
    // A failed map drops this picture and nothing else. The buffer must be unmapped before GL may
    // write into it again.
    if (const void* px = gl.MapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)) {
        present_image_ring_put(frame, static_cast<const u8*>(px), static_cast<u32>(ring.width), ring.width * 4, 1);
        gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

// The picture read at the previous present goes into the ring.
void ring_image_take() {
    if (!ring.pending) return;
    // Cleared first, so a picture is handed over once. It goes in under the frame number stored at
    // its read, not the current one.
    ring.pending = false;
    ring_image_put(ring.frame);
}

// Makes the surface at first use. The framebuffer name doubles as the "made" mark, so a failure
// must release everything for the next call to start afresh.
bool ring_image_surface() {
    if (ring.framebuffer) return true;
    ring.texture = gl_alloc_texture(GL_RGBA8, PRESENT_IMAGE_MAX_WIDTH, PRESENT_IMAGE_ROWS, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!gl_check_framebuffer(&ring.framebuffer, ring.texture, 0)) {
        present_ring_image_release();
        return false;
    }
    gl.GenBuffers(1, &ring.buffer);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, ring.buffer);
    // Sized once for the widest picture, 720 x 120 x 4 = 345600 bytes, so narrower ones fit
    // without a new allocation.
    gl.BufferData(GL_PIXEL_PACK_BUFFER, PRESENT_IMAGE_MAX_WIDTH * PRESENT_IMAGE_ROWS * 4, nullptr, GL_STREAM_READ);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return true;
}

// The finished picture in the window's rectangle (x, y, w, h), drawable
// pixels from the bottom left.
void ring_image_capture(int x, int y, int w, int h) {
    // The earlier picture has to leave the buffer before the new read overwrites it. This runs
    // even if the ring has since stopped taking pictures.
    ring_image_take();
    // Zero until the new read is issued, so any early return below leaves no picture for
    // present_ring_image_again to repeat.
    ring.width = 0;
    const int width = present_image_ring_width(w, h);
    // The surface is asked for last, so no GL objects are made while the ring is off or the
    // rectangle gives no width.
    if (width <= 0 || !gl.MapBuffer || !gl.UnmapBuffer || !present_image_ring_enable() || !ring_image_surface())
        return;
    // Blits are clipped by the scissor box, which could otherwise cut the picture.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, ring.framebuffer);
    gl.BlitFramebuffer(x, y, x + w, y + h, 0, 0, width, PRESENT_IMAGE_ROWS, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, ring.framebuffer);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, ring.buffer);
    // With a pack buffer bound the null pointer is offset 0 in that buffer, so the call need not
    // wait for the pixels. RGBA rows are multiples of 4 bytes and get no padding.
    gl.ReadPixels(0, 0, width, PRESENT_IMAGE_ROWS, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    ring.width = width;
    ring.pending = true;
    ring.frame = static_cast<s32>(frame_counter);
}

bool probe_on() {
    if (f.probe < 0) {
        const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
        f.probe = v && v[0] == '1' ? 1 : 0;
    }
    return f.probe == 1;
}

// Tight RGB rows of a framebuffer's rectangle, bottom row first.
void read_rgb(GLuint framebuffer, int x, int y, int w, int h, u8* out) {
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // RGB rows are seldom multiples of 4 bytes: 5 pixels take 15, and the default alignment would
    // pad them to 16 and write past a tight buffer. The default is put back afterwards.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(x, y, w, h, GL_RGB, GL_UNSIGNED_BYTE, out);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// The whole drawable as RGB rows, bottom row first; false without area or memory.
bool read_drawable(int w, int h, std::vector<u8>* rgb) {
    if (w <= 0 || h <= 0) return false;
    try {
        // The width is widened before multiplying, so the product is not formed in int. 320 x 240
        // needs 230400 bytes.
        rgb->resize(static_cast<size_t>(w) * h * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Framebuffer 0 is the window, so this has to run before the swap, after which the back buffer
    // is undefined.
    read_rgb(0, 0, 0, w, h, rgb->data());
    return true;
}

// Turns the rows top first and writes the PNG.
bool write_png(const char* path, std::vector<u8>& rgb, int w, int h) {
    const size_t row = static_cast<size_t>(w) * 3;
    // Swaps rows from the two ends inwards. With 5 rows, 0 and 4 then 1 and 3 change places and
    // row 2 stays. The caller's buffer itself is turned.
    for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(rgb.begin() + static_cast<std::ptrdiff_t>(row * y),
                         rgb.begin() + static_cast<std::ptrdiff_t>(row * (y + 1)),
                         rgb.begin() + static_cast<std::ptrdiff_t>(row * (h - 1 - y)));
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool ok = png_write_rgb(file, rgb.data(), static_cast<u32>(w), static_cast<u32>(h)) != 0;
    // The close comes first in the test, so the file is closed even when encoding failed, and an
    // error while flushing counts as a failure.
    return std::fclose(file) == 0 && ok;
}

// Gives the pictures' memory back and returns to waiting for a request. The shell is told the
// result here, once for the whole burst.
void end_burst(bool ok) {
    f.frames.clear();
    f.frames.shrink_to_fit();
    f.burst_count = 0;
    shell_present_shot_done(ok);
}

void write_burst() {
    // A burst that stopped early starts out as failed, but the frames it did take are still
    // written.
    bool ok = f.burst_count >= f.burst;
    for (int i = 0; i < f.burst_count; ++i) {
        BurstFrame& frame = f.frames[static_cast<size_t>(i)];
        if (frame.rgb.empty()) {
            ok = false;
            continue;
        }
        char name[600];
        // Base "shot", index 3, tag r and frame 1200 give "shot_03_r_f1200.png".
        std::snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", f.burst_base.c_str(), i, frame.tag,
                      static_cast<unsigned long long>(frame.frame));
        if (!write_png(name, frame.rgb, f.burst_w, f.burst_h)) ok = false;
    }
    end_burst(ok);
}

// Needs a free slot at burst_count. The count moves on only after a successful read, so a failed
// frame is never counted.
bool take_burst_frame(int w, int h) {
    BurstFrame& frame = f.frames[static_cast<size_t>(f.burst_count)];
    if (!read_drawable(w, h, &frame.rgb)) return false;
    frame.tag = 'r';
    frame.frame = frame_counter;
    ++f.burst_count;
    return true;
}

void screenshots(int w, int h) {
    if (f.shot_generated < 0) {
        const char* v = std::getenv("PSX_PRESENT_SHOT_GENERATED");
        f.shot_generated = v && *v && v[0] != '0' ? 1 : 0;
    }
    // Called for its side effect: it settles f.burst, which is still -1 before the first use.
    present_shot_burst();
    char path[512];
    if (f.burst == 0) {
        // No frame here is a generated one: with the switch on, a shot waits.
        if (f.shot_generated) return;
        // The shell's request is taken here, so from this point the shot must be reported as done,
        // whether it worked or not.
        if (!present_take_shot_request(path, sizeof path)) return;
        std::vector<u8> rgb;
        shell_present_shot_done(read_drawable(w, h, &rgb) && write_png(path, rgb, w, h));
        return;
    }
    if (f.burst_count == 0) {
        if (!present_take_shot_request(path, sizeof path)) return;
        // end_burst empties the list, so a later burst allocates it again; the first finds it
        // already made by present_shot_burst.
        if (f.frames.size() != static_cast<size_t>(f.burst)) f.frames.assign(static_cast<size_t>(f.burst), {});
        f.burst_base = path;
        // Size is fixed by the first frame, since write_burst uses one width and height for all
        // the pictures.
        f.burst_w = w;
        f.burst_h = h;
        if (!take_burst_frame(w, h)) return end_burst(false);
        // A burst of one is complete already.
        if (f.burst_count >= f.burst) write_burst();
        return;
    }
    if (w != f.burst_w || h != f.burst_h || !take_burst_frame(w, h)) {
        write_burst();  // ends early: the missing frames make it a failure
        return;
    }
    if (f.burst_count >= f.burst) write_burst();
}

void draw_overlays(int w, int h) {
    const u32* px = nullptr;
    int iw = 0, ih = 0;
    constexpr PresentOverlayLayer kLayers[4] = {PresentOverlayLayer::Text, PresentOverlayLayer::Corner,
                                                PresentOverlayLayer::Bar, PresentOverlayLayer::Menu};
    // The index names both the image asked for and its entry in kLayers, so the two orders must
    // agree. Later layers cover earlier ones, which puts the menu on top.
    for (int layer = 0; layer < 4; ++layer) {
        if (!present_overlay_image(layer, &px, &iw, &ih)) continue;
        const float slide = kLayers[layer] == PresentOverlayLayer::Bar ? present_overlay_slide() : 0.0f;
        const PresentRect r = present_overlay_place(kLayers[layer], iw, ih, w, h, slide);
        present_draw_overlay_image(px, iw, ih, r.w, r.h, r.x, r.y, w, h);
    }
    // Runs once per present, even when no layer had an image.
    present_overlay_frame_done();
}

// Keeps the finished window back for frame generation; false when the
// held frame's framebuffer cannot be made (the frame is then swapped).
bool hold_frame(int w, int h) {
    if (w <= 0 || h <= 0) return false;
    // The copy surface is kept while the window size stays the same. The release before a rebuild
    // also drops a picture still waiting.
    if (!f.deferred_tex || !f.deferred_fb || w != f.deferred_w || h != f.deferred_h) {
        present_finish_release();
        f.deferred_tex = gl_alloc_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!gl_check_framebuffer(&f.deferred_fb, f.deferred_tex, 0)) {
            std::printf("kelvane: GL FBO incomplete (0x%X)\n", gl_last_framebuffer_status);
            present_finish_release();
            return false;
        }
        f.deferred_w = w;
        f.deferred_h = h;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, f.deferred_fb);
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    f.deferred_ready = true;
    return true;
}

}  // namespace

PresentRect present_overlay_place(PresentOverlayLayer layer, int w, int h, int dw, int dh, float slide) {
    // One step of size for each 480 rows: 1080 gives 2 and 2160 gives 4, held between 1 and 8.
    // Margins grow with it.
    const int s = std::clamp(dh / 480, 1, 8);
    switch (layer) {
        case PresentOverlayLayer::Text: return {8 * s, 8 * s, w * s, h * s};
        case PresentOverlayLayer::Corner: {
            int x = dw - w * s - 8 * s;
            // An image too wide for the right edge falls back to the left margin. At 1920 wide
            // with scale 2, a 200 pixel image sits at 1920 - 400 - 16 = 1504.
            if (x <= 0) x = 8 * s;
            return {x, h * s < dh ? (dh - h * s) / 2 : 8 * s, w * s, h * s};
        }
        case PresentOverlayLayer::Bar: {
            // Scaled by the drawable's height unless that gives under 8 rows: 24 rows at 1080
            // become 54, while 3 rows stay 3.
            const int hb = h * dh >= 3840 ? h * dh / 480 : h;
            // Slide 0 puts the bar just past the edge and 1 shows it whole: 54 rows at 1080 start
            // at 1026. Adding 0.5 rounds to the nearest row.
            return {0, dh - static_cast<int>(slide * static_cast<float>(hb) + 0.5f), dw, hb};
        }
        case PresentOverlayLayer::Menu: break;
    }
    return {0, 0, dw, dh};
}

// Trims the far sides and leaves the origin alone: x 600 with width 100 in a 640 drawable keeps
// 40.
PresentRect present_overlay_clip(const PresentRect& target, int dw, int dh) {
    PresentRect r = target;
    if (r.x + r.w > dw) r.w = dw - r.x;
    if (r.y + r.h > dh) r.h = dh - r.y;
    return r;
}

void present_finish(int path, int src_x, int src_y, int src_w, int src_h, int img_x, int img_y, int img_w,
                    int img_h) {
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    const s32 key[5] = {path, img_x, img_y, img_w, img_h};
    // Printed when the path or image rectangle changes, not at each present. A different source
    // size by itself prints nothing.
    if (!std::equal(key, key + 5, f.key)) {
        std::printf("BRASKEL_PRESENT path=%d source=%dx%d drawable=%dx%d image_rect=%d,%d,%d,%d\n", path, src_w,
                    src_h, dw, dh, img_x, img_y, img_w, img_h);
        std::fflush(stdout);
        std::copy(key, key + 5, f.key);
    }
    const bool real_path = path == PRESENT_PATH_VRAM || path == PRESENT_PATH_WIDE || path == PRESENT_PATH_INTERP;
    // Effects run before the ring's capture, so its picture includes them, and before the
    // overlays, which stay unfiltered. With none switched on the pass is skipped.
    if (real_path && (gl_postfx.bloom_strength > 0.0f || gl_postfx.path[0] || get_post_aa() == 1 || get_post_aa() == 2))
        postfx_run(path != PRESENT_PATH_INTERP, 1, img_x, img_y, img_w, img_h);
    // The pictures the GPU composed; the shell hands the ring the ones it
    // presents from host memory itself.
    if (real_path) ring_image_capture(img_x, img_y, img_w, img_h);
    // Values kept as the log's 16-bit fields hold them.
    const auto s16v = [](int v) { return static_cast<s32>(static_cast<s16>(v)); };
    PresentLogEntry e{};
    e.frame = static_cast<u32>(frame_counter);
    e.ticks_ms = host_get_ticks();
    e.path = path;
    const bool probe = probe_on();
    // Read ahead of the probe's own pixel reads, so the logged error does not come from them.
    if (probe) e.gl_error = static_cast<u16>(gl.GetError());
    const int src[4] = {src_x, src_y, src_w, src_h}, img[4] = {img_x, img_y, img_w, img_h};
    // Only the low 16 bits survive: 40000 is logged as -25536.
    for (int i = 0; i < 4; ++i) {
        e.src[i] = s16v(src[i]);
        e.img[i] = s16v(img[i]);
    }
    // Samples the middle pixel: x 240 and width 1440 read column 960. Reading pixels back makes
    // the CPU wait for the GPU, so it happens only with the probe on.
    if (probe && img_w > 0 && img_h > 0)
        read_rgb(0, img_x + static_cast<int>(static_cast<unsigned>(img_w) / 2),
                 img_y + static_cast<int>(static_cast<unsigned>(img_h) / 2), 1, 1, e.window_probe);
    // The same point on the source side, in scaled pixels: width 320 at scale 4 reads column 640.
    // The valid flag tells a real black sample from none taken.
    if (probe && path == PRESENT_PATH_VRAM && gl_r.target_fb && src_w > 0 && src_h > 0) {
        const int s = std::max(gl_r.target_scale, 1);
        read_rgb(gl_r.target_fb, (src_x + src_w / 2) * s, (src_y + src_h / 2) * s, 1, 1, e.source_probe);
        e.source_probe_valid = 1;
    }
    pres_append(e);
}

void present_swap() {
    int w = 0, h = 0;
    present_drawable_size(&w, &h);
    if (present_gl_window() && w > 0 && h > 0) draw_overlays(w, h);
    // After the overlays, so shots show them, and before the swap, while the back buffer still
    // holds the picture.
    screenshots(w, h);
    // A held frame is not queued here; present_pending_frame shows it later. If it could not be
    // held, it goes on to the swap as usual.
    if (f.defer_request && hold_frame(w, h)) return;
    vr_native_surface_swap(frame_counter, present_gl_window() && w > 0 && h > 0);
    present_thread_queue_frame();
}

void present_pending_frame() {
    if (!f.deferred_ready || !f.deferred_fb) return;
    // Cleared at once, so a second call shows nothing until another frame is held.
    f.deferred_ready = false;
    int w = 0, h = 0;
    present_drawable_size(&w, &h);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, f.deferred_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    // The window changed size since the frame was held. The picture is copied unscaled from the
    // lower left corner, so the rest is cleared first.
    if (w != f.deferred_w || h != f.deferred_h) {
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
    }
    gl.BlitFramebuffer(0, 0, f.deferred_w, f.deferred_h, 0, 0, f.deferred_w, f.deferred_h, GL_COLOR_BUFFER_BIT,
                       GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Queued directly and not through present_swap, which would draw the overlays a second time
    // and could hold the frame back again.
    present_thread_queue_frame();
}

int present_shot_burst() {
    if (f.burst < 0) {
        const char* v = std::getenv("PSX_PRESENT_SHOT_BURST");
        // "500" becomes 240, while a negative number or plain text becomes 0, which means single
        // shots.
        f.burst = v ? std::clamp(std::atoi(v), 0, kMaxBurst) : 0;
        if (f.burst > 0) {
            try {
                f.frames.assign(static_cast<size_t>(f.burst), BurstFrame{});
            } catch (const std::bad_alloc&) {
                // Without memory for the list, requests are served as single shots.
                f.burst = 0;
            }
        }
    }
    return f.burst;
}

// The request stays on until this is called with 0; present_swap does not clear it.
void present_defer_next_frame(int on) { f.defer_request = on != 0; }
int present_deferred_ready() { return f.deferred_ready ? 1 : 0; }
// Still owned here: the name changes when the window size does and is 0 after a release.
GLuint present_deferred_texture() { return f.deferred_tex; }

void present_finish_release() {
    if (f.deferred_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &f.deferred_fb);
    if (f.deferred_tex && gl.DeleteTextures) gl.DeleteTextures(1, &f.deferred_tex);
    f.deferred_fb = f.deferred_tex = 0;
    f.deferred_w = f.deferred_h = 0;
    // Cleared with the texture, so present_pending_frame cannot show a picture that is gone.
    f.deferred_ready = false;
}

// For a repeated picture: a waiting read goes in first under its own frame number, then the same
// pixels again under the current one. No new GPU read is made.
void present_ring_image_again() {
    ring_image_take();
    if (ring.width > 0 && present_image_ring_enable()) ring_image_put(static_cast<s32>(frame_counter));
}

// Also called on a half-made surface, so each object is tested by itself. A picture not yet handed
// over is dropped.
void present_ring_image_release() {
    if (ring.buffer && gl.DeleteBuffers) gl.DeleteBuffers(1, &ring.buffer);
    if (ring.framebuffer && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &ring.framebuffer);
    if (ring.texture && gl.DeleteTextures) gl.DeleteTextures(1, &ring.texture);
    ring = RingImage{};
}

void present_finish_reset() {
    // The objects go first, because resetting the state would lose their names. The environment
    // switches are read again at next use.
    present_finish_release();
    present_ring_image_release();
    f = Finish{};
}
