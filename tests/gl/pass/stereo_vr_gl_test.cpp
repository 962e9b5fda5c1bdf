// Stereo pairs and the VR bridge's eye copy on the GL renderer (Xvfb, Mesa):
// eyes captured from the pass rectangle as the pass drew it, pairs published
// into alternating records, armed PNG dumps read back with stb_image, the
// refusals of a stereo pass, and the mirror program drawing an eye flipped.
#include "framegen/render_pass_diag.h"
#include "framegen/stereo.h"
#include "framegen/vr_bridge.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/pass/pass_internal.h"
#include "gl/pass/render_pass_gl.h"
#include "tests/gl/gl_test_window.h"
#include "gpu/renderer.h"

#include "png_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace stereo_vr_gl_test {
namespace {

namespace stdfs = std::filesystem;

// The window is made on the first call and kept for the whole process, so the tests share it. A
// failed creation is cached too; start() then stops at its null check.
HostWindow* stereo_window() {
    static HostWindow* window = gl_test_window_make("stereo test", 320, 240);
    return window;
}

const RendererBackendOps& ops() { return *gl_direct_ops(); }

// The pass rectangle of the eyes.
constexpr int kX = 96, kY = 40, kW = 64, kH = 48;

using Rgb = std::vector<u8>;

// Pending batches and CPU-side VRAM writes have to reach the GL target before pixels are read
// back. Without this, draw_eye() could record a picture from before its fills.
void flush_drawing() {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
}

// Rows of RGB bytes from a framebuffer, first row at y (GL's row order).
Rgb read_rgb(GLuint framebuffer, int x, int y, int w, int h) {
    Rgb out(size_t(w) * h * 3);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // Rows are packed tightly because the vector holds exactly w * h * 3 bytes. With GL's default
    // alignment of 4, a row whose byte count is no multiple of 4 would be padded and run past the
    // end. The default is put back below.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(x, y, w, h, GL_RGB, GL_UNSIGNED_BYTE, out.data());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}

// Answers an empty vector when no pair is shown. Two empty eyes compare equal, so the tests assert
// a successful publish before they compare pictures.
Rgb shown_eye(int eye) {
    StereoShownEye e{};
    if (!stereo_shown_eye(eye, &e)) return {};
    return read_rgb(e.framebuffer, 0, 0, e.width, e.height);
}

// A PNG decoded by stb_image as RGB rows.
Rgb load_png(const std::string& path, int* w, int* h) {
    const png_picture::Picture p = png_picture::load_png(path);
    *w = p.width;
    *h = p.height;
    return p.rgb;
}

class StereoGl : public ::testing::Test {
protected:
    // Fills VRAM with noise from a fixed seed, the same on each run, so that a pass which fails to
    // restore even one pixel shows up against a cpu_vram() snapshot. An ASSERT in here leaves only
    // this helper, not the calling test.
    void start(int scale) {
        HostWindow* window = stereo_window();
        ASSERT_NE(window, nullptr);
        ops().set_scale(scale);
        ASSERT_TRUE(gl_test_renderer_start(window));
        pass_gl_reset();
        stereo_test_reset();
        vr_reset();
        vram_.resize(1024 * 512);
        std::mt19937 rng(113);
        for (u16& p : vram_) p = static_cast<u16>(rng());
        ops().init(vram_.data());
        ops().set_draw_area(0, 0, 1023, 511);
        ops().set_draw_offset(0, 0);
        ops().set_mask_bits(0, 0);
        ops().set_semi_transparency(0, 0);
        // The noise exists only in CPU memory until the whole 1024 x 512 area is marked dirty and
        // uploaded.
        gl_mark_dirty_rect(0, 0, 1023, 511);
        gl_upload_dirty_vram();
        gl_flush_dirty_union();
    }
    // init(nullptr) runs while vram_ still exists, because the buffer given to init in start()
    // dies with the fixture. The scale goes back to 1 so that a test at scale 2 does not affect
    // the next one.
    void TearDown() override {
        pass_gl_reset();
        stereo_test_reset();
        vr_reset();
        gl_renderer_shutdown();
        ops().init(nullptr);
        ops().set_scale(1);
    }
    // One eye's pass: the top rows in one colour, the rest in another, a
    // third in a corner block (so row order and sides show); answers the
    // pass rectangle as the pass drew it, at scale.
    static Rgb draw_eye(int eye, u16 top, u16 bottom, u16 corner) {
        // The fills must lie between stereo_begin and stereo_end. They cover rows 40 to 55, rows
        // 56 to 87, and then an 8 x 8 block at x = 152 on top of the first band.
        EXPECT_EQ(stereo_begin(kX, kY, kW, kH, 0), 1);
        ops().fill(kX, kY, kW, 16, top);
        ops().fill(kX, kY + 16, kW, kH - 16, bottom);
        ops().fill(kX + kW - 8, kY, 8, 8, corner);
        flush_drawing();
        const int s = gl_r.target_scale;
        // Read before stereo_end, which puts VRAM back and would leave only the noise here. Target
        // pixels are VRAM pixels times the scale: at scale 2 the rectangle is 128 x 96 at (192,
        // 80).
        const Rgb drawn = read_rgb(gl_r.target_fb, kX * s, kY * s, kW * s, kH * s);
        EXPECT_EQ(stereo_end(eye, 1), 1) << "eye " << eye;
        return drawn;
    }
    // A pair whose colours depend on its id; the eyes as drawn.
    static std::pair<Rgb, Rgb> stage_pair(u16 id) {
        // Drops any eye staged earlier, so both eyes belong to this id. Id 1 gives the left top
        // 0x0020 and the right bottom 0x003F; id 2 gives 0x0021 and 0x005F.
        stereo_stage_reset();
        Rgb left = draw_eye(0, static_cast<u16>(0x001F + id), 0x03E0, 0x7C00);
        Rgb right = draw_eye(1, 0x7C00, static_cast<u16>(0x001F + id * 0x20), 0x7FFF);
        return {left, right};
    }
    // Returns a copy, so a snapshot taken before a pass stays unchanged while the pass draws.
    static std::vector<u16> cpu_vram() { return {gl_state.vram_cpu, gl_state.vram_cpu + 1024 * 512}; }
    std::vector<u16> vram_;
};

TEST_F(StereoGl, EyesAreCapturedAsDrawnAndPairsAlternateTheShownRecord) {
    start(2);
    ASSERT_EQ(stereo_unavailable(), 0);
    const std::vector<u16> before = cpu_vram();
    const s32 views[2][3] = {{-3, 0, 0}, {3, 0, 0}};
    // The starting index is read rather than assumed; the checks below only need it to flip
    // between two records with each successful publish.
    const int first = stereo_published_index();

    stereo_stage_reset();
    // Only the left eye is staged, which is bit 0 of staged_mask. The refused publish must leave
    // the index alone and keep that eye staged, hence the mask of 1 below.
    draw_eye(0, 0x001F, 0x03E0, 0x7C00);
    EXPECT_EQ(stereo_publish(1, 1000, views), 0) << "the right eye is missing";
    EXPECT_EQ(stereo_published_index(), first);
    EXPECT_EQ(stereo_shown_pair(nullptr, nullptr), 0);
    StereoPublished diag{};
    stereo_diag(&diag);
    EXPECT_EQ(diag.valid, 0);
    EXPECT_EQ(diag.staged_mask, 1u);

    const auto [left, right] = stage_pair(1);
    EXPECT_EQ(cpu_vram(), before) << "each eye's pass put VRAM back";
    ASSERT_EQ(stereo_publish(1, 1000, views), 1);
    EXPECT_EQ(stereo_published_index(), first ^ 1);
    u64 id = 0, cycle = 0;
    EXPECT_EQ(stereo_shown_pair(&id, &cycle), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(cycle, 1000u);
    EXPECT_EQ(shown_eye(0), left);
    EXPECT_EQ(shown_eye(1), right);
    EXPECT_NE(left, right);
    stereo_diag(&diag);
    EXPECT_EQ(diag.valid, 1);
    EXPECT_EQ(diag.pair_id, 1u);
    EXPECT_EQ(diag.width, kW * 2);
    EXPECT_EQ(diag.height, kH * 2);
    EXPECT_EQ(diag.staged_mask, 0u) << "the other record is staged now";

    const auto second = stage_pair(2);
    ASSERT_EQ(stereo_publish(2, 2000, views), 1);
    EXPECT_EQ(stereo_published_index(), first);
    EXPECT_EQ(shown_eye(0), second.first);
    stereo_stage_reset();
    EXPECT_EQ(stereo_publish(3, 3000, views), 0) << "nothing staged";
}

TEST_F(StereoGl, ACaptureThatFailsIsNotStagedAndVramStillComesBack) {
    start(1);
    const std::vector<u16> before = cpu_vram();
    stereo_stage_reset();
    // The pass opens normally and framebuffers are refused only afterwards, so the failure falls
    // on the capture inside stereo_end. The pass must still close, and the 0x1234 fill must be
    // undone.
    ASSERT_EQ(stereo_begin(kX, kY, kW, kH, 0), 1);
    ops().fill(kX, kY, kW, kH, 0x1234);
    pass_test_refuse_framebuffers(1);
    EXPECT_EQ(stereo_end(0, 1), 0);
    pass_test_refuse_framebuffers(0);
    EXPECT_EQ(pass_gl_active(), 0);
    EXPECT_EQ(cpu_vram(), before);

    // A second argument of 0 closes the pass without staging the eye and still counts as success.
    // The mask of 0 at the end covers the failed, the discarded and the unopened case together.
    ASSERT_EQ(stereo_begin(kX, kY, kW, kH, 0), 1);
    EXPECT_EQ(stereo_end(1, 0), 1) << "a discarded eye is no failure of the capture";
    EXPECT_EQ(stereo_end(1, 1), 0) << "no pass open";
    StereoPublished diag{};
    stereo_diag(&diag);
    EXPECT_EQ(diag.staged_mask, 0u);
}

TEST_F(StereoGl, ArmedDumpsWriteTheFirstPairsAsPngs) {
    start(1);
    const std::string dir = testing::TempDir() + "stereo_dumps";
    // Files left by an earlier run would defeat the later check that pair 3 was not written.
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    stereo_dump_arm(dir.c_str(), 2);
    const s32 views[2][3] = {{-5, 1, 2}, {5, 1, 2}};
    std::vector<std::pair<Rgb, Rgb>> shown;
    // Three pairs are published against a limit of two. Each pair is read back at once, since the
    // records alternate and the third publish reuses the record of the first.
    for (u16 id = 1; id <= 3; ++id) {
        stage_pair(id);
        ASSERT_EQ(stereo_publish(id, id * 100u, views), 1);
        shown.push_back({shown_eye(0), shown_eye(1)});
    }
    const auto name = [&](int id, const char* which) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "/p%06d_%s.png", id, which);
        return dir + buf;
    };
    for (int id = 1; id <= 2; ++id) {
        SCOPED_TRACE("pair " + std::to_string(id));
        int w = 0, h = 0;
        // The readback starts at framebuffer row 0 and the PNG is compared without a flip, so the
        // dump stores that row as its top row.
        EXPECT_EQ(load_png(name(id, "left"), &w, &h), shown[id - 1].first);
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        EXPECT_EQ(load_png(name(id, "right"), &w, &h), shown[id - 1].second);
        const Rgb sbs = load_png(name(id, "sbs"), &w, &h);
        ASSERT_EQ(w, 2 * kW);
        ASSERT_EQ(h, kH);
        Rgb want;
        for (int row = 0; row < kH; ++row)
            for (const Rgb* eye : {&shown[id - 1].first, &shown[id - 1].second})
                want.insert(want.end(), eye->begin() + row * kW * 3, eye->begin() + (row + 1) * kW * 3);
        EXPECT_EQ(sbs, want) << "each row is the left eye's row, then the right eye's";
    }
    for (const char* which : {"left", "right", "sbs"}) EXPECT_FALSE(stdfs::exists(name(3, which))) << which;

    StereoCaptureRecord records[4]{};
    // The answer is the number of records copied out, bounded by the capacity: 2 with room for
    // four, 1 with room for one, 0 for a null array.
    ASSERT_EQ(stereo_capture_records(records, 4), 2);
    EXPECT_EQ(records[1].pair_id, 2u);
    EXPECT_EQ(records[1].guest_cycle, 200u);
    EXPECT_EQ(records[1].width, kW);
    EXPECT_EQ(records[1].view_offset[0][0], -5);
    EXPECT_EQ(records[1].view_offset[1][2], 2);
    EXPECT_EQ(stereo_capture_records(records, 1), 1);
    EXPECT_EQ(stereo_capture_records(nullptr, 4), 0);
    stereo_dump_arm(dir.c_str(), 3);
    EXPECT_EQ(stereo_capture_records(records, 4), 0) << "arming again empties the records";
    stereo_dump_arm("", 3);
    stage_pair(4);
    ASSERT_EQ(stereo_publish(4, 400, views), 1);
    EXPECT_FALSE(stdfs::exists(name(4, "left"))) << "an empty path disarms";
    stdfs::remove_all(dir);
}

TEST_F(StereoGl, AStereoPassIsRefusedWhereItsCaptureWouldBeWrong) {
    start(1);
    // One state and the status expected from it. set and undo are plain function pointers, so
    // their lambdas capture nothing and act on global state; each undo has to restore the ready
    // state the next case starts from.
    struct Case {
        const char* name;
        void (*set)();
        void (*undo)();
        int status;
    };
    const Case cases[] = {
        {"ready", [] {}, [] {}, 0},
        {"dual raster", [] { gl_r.dual_raster = 1; }, [] { gl_r.dual_raster = 0; }, 2},
        {"native-wide surfaces",
         [] {
             gl_set_wide_surface(428, 0);
             // Makes sure a surface really exists for the key, so the refusal is tested with one
             // present and not just with a width set.
             EXPECT_NE(gl_wide_surface_for_key(0), 0u);
         },
         [] {
             gl_free_wide_surfaces();
             gl_set_wide_surface(0, 0);
         },
         2},
        {"HD texture mode", [] { set_hd_texture_mode(1); }, [] { set_hd_texture_mode(0); }, 2},
        {"high-resolution windows", [] { gl_r.gl_hires_window = 1; }, [] { gl_r.gl_hires_window = 0; }, 2},
        {"forced refusal", [] { pass_force_refuse(1); }, [] { pass_force_refuse(0); }, 2},
        {"GL not ready", [] { gl_r.gl_ready = 0; }, [] { gl_r.gl_ready = 1; }, 1},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(stereo_unavailable(), c.status) << c.name;
        EXPECT_EQ(stereo_begin(kX, kY, kW, kH, 0), c.status == 0 ? 1 : 0) << c.name;
        // The ready case really opens a pass. It is closed with its eye discarded, or the next
        // case would start inside it.
        if (pass_gl_active()) stereo_end(0, 0);
        c.undo();
    }
    EXPECT_EQ(stereo_unavailable(), 0);
}

// The limit is inclusive: 24 * 564480 = 13547520 cycles, so a pair captured at 1000 is fresh up to
// 13548520 and stale at 13548521.
TEST(StereoCaptureFresh, APairIsFreshForTwentyFourFrames) {
    const u64 frame = 564480;  // guest cycles a vblank period
    EXPECT_EQ(render_pass_capture_fresh(1000, 999, frame), 0) << "captured after now";
    EXPECT_EQ(render_pass_capture_fresh(1000, 1000, frame), 1);
    EXPECT_EQ(render_pass_capture_fresh(1000, 1000 + 24 * frame, frame), 1);
    EXPECT_EQ(render_pass_capture_fresh(1000, 1001 + 24 * frame, frame), 0);
}

// ---- the VR bridge ----

// The mirror program's sRGB-to-linear step on one 8-bit value.
int linear_of(u8 v) {
    // Values up to 10 take the straight segment of the sRGB curve and the rest the power segment:
    // 10 becomes 1, 128 becomes 55, and 255 stays 255.
    const double c = v / 255.0;
    const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    return static_cast<int>(std::lround(l * 255.0));
}

TEST_F(StereoGl, TheEyeCopyDrawsTheShownEyeFlippedThroughTheMirrorProgram) {
    start(1);
    GLuint target = gl_alloc_texture(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_NE(target, 0u);
    EXPECT_EQ(openxr_copy_eyes(0, target, kW, kH), 0) << "no pair is shown";

    stereo_stage_reset();
    // The low five bits climb from 0 to 30 down the 48 rows, the next five from 0 to 28 in steps
    // of 4 across the eight columns, and the top five stay at 16.
    stereo_begin(kX, kY, kW, kH, 0);
    // A ramp down the rows and across the columns, so any flip or mirror shows.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; x += 8)
            ops().fill(kX + x, kY + y, 8, 1, static_cast<u16>((y * 31 / kH) | (x / 8 * 4) << 5 | 0x10 << 10));
    stereo_end(0, 1);
    // The right eye is an empty pass, needed only because a publish takes both eyes.
    stereo_begin(kX, kY, kW, kH, 0);
    stereo_end(1, 1);
    const s32 views[2][3] = {};
    ASSERT_EQ(stereo_publish(7, 70, views), 1);
    const Rgb eye = shown_eye(0);

    // Drains errors raised earlier, so the check after the copy reports only what the copy itself
    // caused.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    // shown_eye() left 0 bound. Another binding is set first so that a copy which merely resets to
    // 0 is told apart from one that restores what it found.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.native_fb);
    ASSERT_EQ(openxr_copy_eyes(0, target, kW, kH), 1) << "the mirror program compiled and drew";
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint read_fb = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    EXPECT_EQ(static_cast<GLuint>(read_fb), gl_r.native_fb) << "bindings are put back";

    // The target is a bare texture, so it needs a temporary framebuffer before ReadPixels can
    // reach it.
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    const Rgb copied = read_rgb(fb, 0, 0, kW, kH);
    gl.DeleteFramebuffers(1, &fb);
    gl.DeleteTextures(1, &target);

    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int i = 0; i < kW * 3; ++i) {
            // Row 0 of the copy is checked against row 47 of the eye. One step of difference is
            // allowed for rounding to 8 bits.
            const int want = linear_of(eye[size_t(kH - 1 - y) * kW * 3 + i]);
            worst = std::max(worst, std::abs(copied[size_t(y) * kW * 3 + i] - want));
        }
    EXPECT_LE(worst, 1) << "row y of the copy is row h-1-y of the eye, in linear light";
}

}  // namespace
}  // namespace stereo_vr_gl_test
