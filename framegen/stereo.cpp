// Stereo eye capture and publishing on the GL renderer: whether a stereo
// pass may run, the eye's capture when its pass ends, publishing a complete
// pair, the armed PNG dumps of published pairs and the diagnostics' reads.
#include "framegen/stereo.h"

#include "framegen/render_pass_diag.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/pass/pass_internal.h"
#include "gl/png_writer.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int STEREO_DUMPS_MAX = 100;
constexpr int STEREO_CAPTURES_MAX = 100;
// With the 64 bytes added in write_png this leaves room for the file name: "/p", up to 20 digits,
// "_right", ".png" and the end mark take 33.
constexpr size_t STEREO_DUMP_PATH_MAX = 399;
constexpr u64 STEREO_CAPTURE_PIXELS_MAX = u64{1} << 28;  // scaled pixels x 16
constexpr u64 STEREO_FRESH_FRAMES = 24;
constexpr int STEREO_FLUSH_SITE = 8709;

// One pair of eye pictures with what is needed to show it. The surfaces belong to the record and
// stay with it when it changes between staged and shown.
struct StereoPairRecord {
    PassSurface eye[2];  // RGBA8 colour texture and framebuffer, no renderbuffer
    PassRect rect;
    u32 staged_mask = 0;  // bit 0 left captured, bit 1 right
    u64 pair_id = 0, guest_cycle = 0;
    s32 view_offset[2][3] = {};
};

// Publishing swaps the roles of the two records by flipping an index, so no picture is copied.
// Whether the shown record may be used is held apart in valid, since the index names a record even
// before anything is published.
struct StereoState {
    StereoPairRecord pair[2];
    int published = 0;  // the shown record; the other is staged
    u8 valid = 0;
    u32 mode = 0;
    int dump_count = 0;
    std::string dump_path;
    std::vector<StereoCaptureRecord> captures;
    u64 presents = 0;
};
StereoState st;

// The XOR picks the other record: with published 0 it is record 1, and with 1 it is record 0.
StereoPairRecord& staged() { return st.pair[st.published ^ 1]; }
StereoPairRecord& shown() { return st.pair[st.published]; }

bool wide_surfaces_exist() {
    for (int i = 0; i < GL_WIDE_SURFACES; ++i)
        if (gl_wide_surface_info(i).framebuffer) return true;
    return false;
}

// GL hands out one recorded error per call, so the loop runs until none is left. It both reports
// errors and clears them for the next check.
bool take_gl_errors() {
    bool any = false;
    while (gl.GetError() != GL_NO_ERROR) any = true;
    return any;
}

// The eye's picture as 8-bit RGB rows, as GL reads them.
void read_eye(const PassSurface& s, u8* out) {
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
    // Rows of 3 bytes per pixel need not end on a multiple of 4. At 321 pixels a row is 963 bytes,
    // and the default alignment would pad it to 964 and run past the tightly sized buffer.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, s.w, s.h, GL_RGB, GL_UNSIGNED_BYTE, out);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void write_png(u64 pair_id, const char* which, const u8* rgb, u32 w, u32 h) {
    char name[STEREO_DUMP_PATH_MAX + 64];
    std::snprintf(name, sizeof name, "%s/p%06llu_%s.png", st.dump_path.c_str(),
                  static_cast<unsigned long long>(pair_id), which);
    std::FILE* f = std::fopen(name, "wb");
    if (!f) return;
    png_write_rgb(f, rgb, w, h);
    std::fclose(f);
}

// Both eyes and the side-by-side picture of the pair just published.
void dump_pair(const StereoPairRecord& p) {
    // The left eye's size serves for both, which holds because stereo_publish refuses a pair whose
    // sizes differ.
    const u32 w = static_cast<u32>(p.eye[0].w), h = static_cast<u32>(p.eye[0].h);
    const size_t eye_bytes = size_t{w} * h * 3;
    u8* eyes = static_cast<u8*>(std::malloc(eye_bytes * 2));
    u8* sbs = static_cast<u8*>(std::malloc(eye_bytes * 2));
    // If either buffer is missing, nothing is written and the dump count stays, so the next
    // published pair is tried instead.
    if (eyes && sbs) {
        read_eye(p.eye[0], eyes);
        read_eye(p.eye[1], eyes + eye_bytes);
        write_png(p.pair_id, "left", eyes, w, h);
        write_png(p.pair_id, "right", eyes + eye_bytes, w, h);
        const size_t row = size_t{w} * 3;
        for (u32 y = 0; y < h; ++y) {
            // Each output row is the left row followed by the right one. For 320 pixels a row is
            // 960 bytes, so output row y starts at y * 1920 and its right half 960 bytes later.
            std::memcpy(sbs + y * row * 2, eyes + y * row, row);
            std::memcpy(sbs + y * row * 2 + row, eyes + eye_bytes + y * row, row);
        }
        write_png(p.pair_id, "sbs", sbs, w * 2, h);
        if (st.captures.size() < STEREO_CAPTURES_MAX) {
            StereoCaptureRecord c{};
            c.pair_id = p.pair_id;
            c.guest_cycle = p.guest_cycle;
            c.width = static_cast<s32>(w);
            c.height = static_cast<s32>(h);
            for (int e = 0; e < 2; ++e)
                for (int k = 0; k < 3; ++k) c.view_offset[e][k] = p.view_offset[e][k];
            st.captures.push_back(c);
        }
        --st.dump_count;
    }
    std::free(eyes);
    std::free(sbs);
}

}  // namespace

// Answers 0 when a stereo pass may run, 1 when GL is not ready or the display is in 24-bit mode,
// and 2 when another renderer mode or the refuse switch rules it out. The 24-bit test is left out
// on the render thread.
int stereo_unavailable() {
    render_sync_point("stereo_unavailable");
    const int refuse = pass_refuse_switch();
    if (!gl_r.context || !gl_r.gl_ready || !gl_r.target_fb) return 1;
    if (!render_thread_is_current() && gpu_display_is_24bit()) return 1;
    if (gl_hd_cpu_authoritative() || gl_r.dual_raster || wide_surfaces_exist() || gl_r.gl_hires_window || refuse)
        return 2;
    return 0;
}

// Must be set before stereo_end, which takes the area to capture and the size of the eye's texture
// from it.
void stereo_stage_rect(int x, int y, int w, int h) { staged().rect = {x, y, w, h}; }

int stereo_end(int eye, int ok) {
    render_sync_point("stereo_end");
    if (!pass_gl_active()) return 0;
    gl_count_flush_site(1, STEREO_FLUSH_SITE);
    // Draws still waiting in the batches, and VRAM changes not yet uploaded, belong to the eye's
    // picture, so they must reach GL before the capture.
    gl_flush_flat_batch();
    gl_count_flush_site(0, STEREO_FLUSH_SITE);
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    StereoPairRecord& p = staged();
    const u64 s = static_cast<u64>(gl_r.target_scale);
    // Negative sizes become 0 before the unsigned cast, which would otherwise turn them into huge
    // ones.
    const u64 w = static_cast<u64>(std::max(p.rect.w, 0)), h = static_cast<u64>(std::max(p.rect.h, 0));
    // The product is worked out in 64 bits. At scale 4, a 640 x 480 area gives 2560 * 1920 * 16 =
    // 78643200, well under the limit of 268435456.
    if (eye >= 0 && eye < 2 && ok && s * h * s * w * 16 <= STEREO_CAPTURE_PIXELS_MAX) {
        PassSurface& surface = p.eye[eye];
        const int sw = static_cast<int>(s * w), sh = static_cast<int>(s * h);
        if (pass_framebuffer(surface, false, sw, sh, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE)) {
            // Drops errors left by earlier calls, so the check after the capture sees only those
            // the capture raised.
            take_gl_errors();
            PassGeneration capture;
            capture.capture_x = p.rect.x;
            capture.capture_y = p.rect.y;
            capture.capture_w = p.rect.w;
            capture.capture_h = p.rect.h;
            capture.requested_w = sw;
            capture.requested_h = sh;
            pass_capture_display(surface.texture, capture);
            if (!take_gl_errors()) {
                // The eye is marked only after a capture without errors: the left sets 1 and the
                // right 2, so a complete pair reads 3.
                p.staged_mask |= 1u << eye;
                pass_gl_end(0);
                return 1;
            }
        }
    }
    pass_gl_end(0);
    // Reached when nothing was captured. That is the expected outcome if ok was 0, so it answers
    // 1; if a capture was wanted, it answers 0.
    return !ok;
}

void stereo_stage_reset() {
    render_sync_point("stereo_stage_reset");
    // Only the marks are cleared; the textures stay. After a publish the record that becomes
    // staged still carries the marks of its old pair, so this must run before new eyes are
    // captured, or one new eye could be published beside an old one.
    staged().staged_mask = 0;
}

int stereo_publish(u64 pair_id, u64 guest_cycle, const s32 view_offsets[2][3]) {
    render_sync_point("stereo_publish");
    StereoPairRecord& p = staged();
    if (p.staged_mask != 3 || p.eye[0].w != p.eye[1].w || p.eye[0].h != p.eye[1].h) return 0;
    p.pair_id = pair_id;
    p.guest_cycle = guest_cycle;
    // Without offsets the record keeps those of the pair it held before.
    if (view_offsets) std::memcpy(p.view_offset, view_offsets, sizeof p.view_offset);
    // From here p is the shown record and the formerly shown one is staged. The reference still
    // names the new pair, so the dump below writes the right pictures.
    st.published ^= 1;
    st.valid = 1;
    if (st.dump_count > 0) dump_pair(p);
    return 1;
}

// Clears state only and deletes no GL objects; stereo_gl_release does that.
void stereo_reset() {
    render_sync_point("stereo_reset");
    st.valid = 0;
    st.pair[0].staged_mask = st.pair[1].staged_mask = 0;
    st.mode = 0;
    st.dump_count = 0;
    st.captures.clear();
    st.presents = 0;
}

int stereo_set_presentation(int mode) {
    render_sync_point("stereo_set_presentation");
    if (mode < 0 || mode > 1) return 0;
    st.mode = static_cast<u32>(mode);
    return 1;
}

// Arming starts a new list of capture records and limits the path to 399 characters and the count
// to 100. A null or empty path, or a count of 0 or less, disarms but keeps the records, so they
// can still be read.
void stereo_dump_arm(const char* path, int count) {
    render_sync_point("stereo_dump_arm");
    if (path && *path && count > 0) {
        st.dump_path.assign(path, std::min(std::strlen(path), STEREO_DUMP_PATH_MAX));
        st.dump_count = std::min(count, STEREO_DUMPS_MAX);
        st.captures.clear();
    } else {
        st.dump_count = 0;
    }
}

// Copies the oldest records first and leaves the list as it is, so reading again gives the same
// ones.
int stereo_capture_records(StereoCaptureRecord* out, int capacity) {
    render_sync_point("stereo_capture_records");
    if (!out || capacity <= 0) return 0;
    const int n = std::min(capacity, static_cast<int>(st.captures.size()));
    std::copy_n(st.captures.begin(), n, out);
    return n;
}

// The id, cycle and size are copied even when no pair is valid, so a reader must look at valid
// first.
void stereo_diag(StereoPublished* out) {
    render_sync_point("stereo_diag");
    if (!out) return;
    const StereoPairRecord& p = shown();
    *out = StereoPublished{};
    out->pair_id = p.pair_id;
    out->guest_cycle = p.guest_cycle;
    out->presents = st.presents;
    out->valid = st.valid;
    out->staged_mask = staged().staged_mask;
    out->mode = static_cast<s32>(st.mode);
    out->width = p.eye[0].w;
    out->height = p.eye[0].h;
}

int render_pass_capture_fresh(u64 captured_cycle, u64 now, u64 frame_cycles) {
    // The first test keeps the unsigned subtraction from wrapping when the capture lies after now.
    // With 564480 cycles a frame, a pair stays fresh for 24 * 564480 = 13547520 cycles.
    return now >= captured_cycle && now - captured_cycle <= STEREO_FRESH_FRAMES * frame_cycles;
}

int stereo_shown_pair(u64* pair_id, u64* guest_cycle) {
    if (pair_id) *pair_id = st.valid ? shown().pair_id : 0;
    if (guest_cycle) *guest_cycle = st.valid ? shown().guest_cycle : 0;
    return st.valid;
}

int stereo_shown_eye(int eye, StereoShownEye* out) {
    if (!st.valid || eye < 0 || eye > 1 || !out) return 0;
    // The GL names are lent, not handed over. After the next publish this record becomes the
    // staged one, and a later capture may draw over its textures.
    const PassSurface& s = shown().eye[eye];
    *out = {s.texture, s.framebuffer, s.w, s.h};
    return 1;
}

int stereo_published_index() { return st.published; }

void stereo_gl_release() {
    for (StereoPairRecord& p : st.pair) {
        pass_surface_delete(p.eye[0]);
        pass_surface_delete(p.eye[1]);
        p.staged_mask = 0;
    }
    // The shown textures are gone, so the pair must stop being valid, or stereo_shown_eye would go
    // on handing out their names.
    st.valid = 0;
}

void stereo_test_reset() {
    // The surfaces are deleted before the state is replaced, because the new state no longer holds
    // their names.
    if (gl_r.context) stereo_gl_release();
    st = StereoState{};
}
