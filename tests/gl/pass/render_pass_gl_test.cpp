// Render passes on the GL renderer (Xvfb, Mesa): the write journal's entries,
// VRAM put back exactly after a pass that wrote everywhere (scaled picture,
// stencil, raw mirror, CPU copy) at scales 1 and 2, the refusals of pass
// begin, local views and generations of pass images. The backend's own
// operations stand in for the game's drawing.
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/pass/pass_internal.h"
#include "gl/present/present_blend.h"
#include "gl/pass/render_pass_gl.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "tests/gl/gl_test_window.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "core/clock/clock.h"
#include "core/cpu/vblank.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace render_pass_gl_test {
namespace {

// Created on the first call and shared by the tests after that. A failed creation leaves null,
// which start checks before it uses the window.
HostWindow* pass_window() {
    static HostWindow* window = gl_test_window_make("render pass test", 320, 240);
    return window;
}

// The direct table: calls run at once on the calling thread. The threaded test goes through
// render_current_backend instead.
const RendererBackendOps& ops() { return *gl_direct_ops(); }

// Every surface of GL VRAM and the CPU copy, read whole.
struct VramPicture {
    // Both are at the target scale: four bytes (RGBA) per scaled pixel for colour, one byte per
    // scaled pixel for stencil.
    std::vector<u8> colour, stencil;
    // Both stay at 1024 x 512 whatever the scale, one 16-bit word per pixel.
    std::vector<u16> raw, cpu;
};

// Not a passive read: it first draws what is batched and uploads what the CPU copy has pending. A
// write still waiting would otherwise be missing from the GL surfaces while already standing in
// the CPU copy, and two pictures could differ for that reason alone.
VramPicture read_vram() {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    const int s = gl_r.target_scale;
    VramPicture p;
    p.colour.resize(size_t(1024) * s * 512 * s * 4);
    p.stencil.resize(size_t(1024) * s * 512 * s);
    p.raw.resize(1024 * 512);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
    // Rows are read without padding, because the buffers are sized to the exact pixel count.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE, p.colour.data());
    gl.ReadPixels(0, 0, 1024 * s, 512 * s, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, p.stencil.data());
    // The raw mirror hangs on its own framebuffer and holds integers, so it is read with the
    // integer format and not as normalised colour.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.native_fb);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, p.raw.data());
    // 4 is GL's default pack alignment; it is put back so that other readbacks find it.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Copied out, since gl_state.vram_cpu goes on changing under the later writes that this
    // picture is compared against.
    p.cpu.assign(gl_state.vram_cpu, gl_state.vram_cpu + 1024 * 512);
    return p;
}

// Gives a short failure message in place of two dumped arrays, or an empty string when nothing
// differs. got must be at least as long as want. row_len counts elements, not pixels: for colour
// it is the width times 4, so a reported x of 9 means channel 1 of pixel 2.
template <class T>
std::string first_difference(const std::vector<T>& want, const std::vector<T>& got, int row_len) {
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return "first at (" + std::to_string(i % row_len) + ", " + std::to_string(i / row_len) + "): want " +
                   std::to_string(want[i]) + " got " + std::to_string(got[i]);
    return "";
}

// The renderer on the test window at a scale, over a VRAM of random pixels
// (mask bits included), with temporal blending set up the way a pass needs.
class RenderPassGl : public ::testing::Test {
protected:
    // Tests call this themselves instead of using SetUp, because the scale differs between tests
    // and some set environment variables first.
    void start(int scale) {
        HostWindow* window = pass_window();
        ASSERT_NE(window, nullptr);
        ops().set_scale(scale);
        ASSERT_TRUE(gl_test_renderer_start(window));
        // Pass state is cleared before each test, so generation ids start again: the first
        // generation a test opens has id 1.
        pass_gl_reset();
        vram_.resize(1024 * 512);
        // A fixed seed: each run gets the same pixels, so a failure can be repeated.
        std::mt19937 rng(50);
        for (u16& p : vram_) p = static_cast<u16>(rng());
        ops().init(vram_.data());
        // The draw area is all of VRAM with no offset and masking is off, so coordinates in the
        // tests are plain VRAM coordinates and no drawing is clipped or masked unless a test asks
        // for it.
        ops().set_draw_area(0, 0, 1023, 511);
        ops().set_draw_offset(0, 0);
        ops().set_mask_bits(0, 0);
        ops().set_semi_transparency(0, 0);
        // The random pixels are marked dirty and uploaded here, so a test starts with them on the
        // GL side too and not with a full upload waiting to happen inside its first pass.
        gl_mark_dirty_rect(0, 0, 1023, 511);
        gl_upload_dirty_vram();
        gl_flush_dirty_union();
        blending_ready(320, 240);
    }
    // Wide surfaces and pass state go while the renderer still runs, then the renderer itself.
    // vram_ dies with the fixture right after this, so init is called again with null in place of
    // its pointer. The scale returns to 1 last.
    void TearDown() override {
        ops().set_wide_surface(0, 0);
        pass_gl_reset();
        present_blend_settings_reset();
        gl_renderer_shutdown();
        ops().init(nullptr);
        ops().set_scale(1);
    }
    // Blending on, following the guest's flips, with one capture of w x h.
    static void blending_ready(int w, int h) {
        gl_blend.on = 1;
        gl_blend.flip_source = 1;
        gl_blend.guest_hz = 60.0;
        gl_blend.held = 0;
        gl_blend_history.count = 1;
        // The capture is measured in scaled pixels: a width of 320 at scale 2 is recorded as 640.
        gl_blend_history.source_w = w * gl_r.target_scale;
        gl_blend_history.source_h = h * gl_r.target_scale;
    }
    // A plain pass opening a generation, the capture sized to the rectangle.
    static int begin(int x, int y, int w, int h) {
        // The capture is resized first because a pass that opens a generation is refused with
        // "capture_size" when its rectangle and the capture disagree. This overwrites the history,
        // so the native-wide test, whose capture is wider than its rectangle, calls pass_begin
        // directly.
        blending_ready(w, h);
        // The first 1 opens a generation and the second is the number of frames it spans; passing
        // 2 there shows up as frames == 2 in the generation's record.
        return pass_begin(x, y, w, h, 1, 1, 0);
    }
    // The defaulted equality lets whole lists of entries be compared by EXPECT_EQ, order included.
    struct Entry {
        int x, y, w, h;
        bool operator==(const Entry&) const = default;
    };
    // The journal of the open pass, in the order the entries were made. Room for 64 is enough,
    // since the 64th entry covers all of VRAM and nothing is added after it.
    static std::vector<Entry> entries() {
        int x[64], y[64], w[64], h[64];
        const int n = pass_journal_entries(x, y, w, h, 64);
        std::vector<Entry> out;
        for (int i = 0; i < n; ++i) out.push_back({x[i], y[i], w[i], h[i]});
        return out;
    }
    // Handed to init as the guest's VRAM, so it must keep its storage until TearDown has run; it
    // is sized once in start and not resized later.
    std::vector<u16> vram_;
};

// ---- the journal ----

TEST_F(RenderPassGl, JournalEntriesFollowTheWritesOutsideThePass) {
    start(1);
    const std::vector<u16> pixels(10 * 2, 0x1234);
    struct Case {
        const char* name;
        void (*writes)(const std::vector<u16>& pixels);
        std::vector<Entry> want;
    };
    // The expected pieces follow from wrapping at 1024 and 512. The upload covers 1020 to 1029: 4
    // columns up to the edge, then 6 from column 0. The fill reaches 1040 and 524, so it splits
    // into 16 + 16 columns and 12 + 12 rows.
    const Case cases[] = {
        {"a poke inside", [](const std::vector<u16>&) { ops().poke(110, 110, 1); }, {}},
        {"a poke just outside, twice",
         [](const std::vector<u16>&) {
             // 164 = 100 + 64 is the first column past the rectangle. The second poke adds no
             // entry because the first already saved that pixel; saving it again would keep the
             // value 1 instead of the original.
             ops().poke(164, 100, 1);
             ops().poke(164, 100, 2);
         },
         {{164, 100, 1, 1}}},
        {"a fill of width 0", [](const std::vector<u16>&) { ops().fill(0, 0, 0, 16, 1); }, {}},
        {"an upload at x 1020 of width 10 wraps",
         [](const std::vector<u16>& p) { ops().oversize_upload(1020, 300, 10, 2, p.data()); },
         {{1020, 300, 4, 2}, {0, 300, 6, 2}}},
        {"a fill at (1008, 500) of 32 x 24 in its four pieces",
         [](const std::vector<u16>&) { ops().fill(1008, 500, 32, 24, 0x7C00); },
         {{1008, 500, 16, 12}, {0, 500, 16, 12}, {1008, 0, 16, 12}, {0, 0, 16, 12}}},
        {"a copy inside an area already saved",
         [](const std::vector<u16>&) {
             // The copy's destination, columns 410 to 425 and rows 310 to 325, lies wholly inside
             // the filled 400 to 463 by 300 to 363, so the fill's entry already holds what it
             // overwrites.
             ops().fill(400, 300, 64, 64, 0x03E0);
             ops().copy(0, 0, 410, 310, 16, 16);
         },
         {{400, 300, 64, 64}}},
    };
    // With no pass open there is nothing to put back later, so the write is neither saved nor
    // listed.
    EXPECT_EQ(pass_journal_write("poke", 5, 5, 1, 1), 0) << "no pass";
    EXPECT_TRUE(entries().empty());
    for (const Case& c : cases) {
        ASSERT_EQ(begin(100, 100, 64, 64), 1) << c.name;
        c.writes(pixels);
        EXPECT_EQ(entries(), c.want) << c.name;
        pass_end(0, 1);
    }
}

// The journal has 64 entries. The last is spent on the whole of VRAM, so that any later write is
// already covered and none has to be refused for want of room.
TEST_F(RenderPassGl, TheSixtyFourthEntrySavesAllOfVram) {
    start(1);
    ASSERT_EQ(begin(100, 100, 64, 64), 1);
    // The pokes stand two columns apart, 300 to 424, so none falls inside an earlier entry and
    // each takes one of its own.
    for (int i = 0; i < 63; ++i) ops().poke(300 + 2 * i, 400, static_cast<u16>(i));
    ASSERT_EQ(entries().size(), 63u);
    // The 64th write to need saving is one pixel, but its entry is all of VRAM.
    ops().poke(10, 10, 5);
    const std::vector<Entry> all = entries();
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all[63], (Entry{0, 0, 1024, 512}));
    // Taken once VRAM is saved whole; the count must not move again, because later writes find
    // their area covered.
    const u64 journaled = pass_journaled();
    EXPECT_EQ(pass_journal_write("fill", 700, 20, 64, 64), 0) << "inside entry 63";
    ops().fill(900, 200, 32, 32, 0x1F);
    EXPECT_EQ(entries().size(), 64u);
    EXPECT_EQ(pass_journaled(), journaled);
    EXPECT_EQ(pass_leaks(), 0u);
    pass_end(0, 1);
}

TEST_F(RenderPassGl, RefusalsPastTheEighthAreCountedButNotPrinted) {
    start(1);
    ASSERT_EQ(begin(100, 100, 64, 64), 1);
    // Taken before framebuffers are refused, as the reference for the CPU copy.
    const VramPicture before = read_vram();
    pass_test_refuse_framebuffers(1);
    testing::internal::CaptureStderr();
    // Ten different pixels outside the pass, so each needs a backup of its own, and none can be
    // made while framebuffers are refused.
    for (int i = 0; i < 10; ++i) ops().poke(500 + i, 50, 0x7FFF);
    const std::string err = testing::internal::GetCapturedStderr();
    pass_test_refuse_framebuffers(0);
    // The count goes on past the eight lines that are printed, so it is the count and not the
    // output that tells how many writes were dropped.
    EXPECT_EQ(pass_leaks(), 10u);
    int lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 8) << err;
    EXPECT_NE(err.find("kelvane: render pass refused poke 500,50 1x1 outside 100,100 64x64\n"), std::string::npos)
        << err;
    // A write whose old pixels cannot be saved could not be undone, so it is dropped. The CPU copy
    // must not show it either.
    EXPECT_EQ(read_vram().cpu, before.cpu) << "a refused write never happens";
    pass_end(0, 1);
}

// ---- restore ----

class RenderPassRestore : public RenderPassGl, public ::testing::WithParamInterface<int> {};

// Mixes each kind of write inside and outside the rectangle 200 to 519 by 100 to 339, then
// compares all four surfaces with the picture taken before the pass.
TEST_P(RenderPassRestore, EverythingAPassWroteIsPutBack) {
    ScopedEnv env;
    // Set ahead of start, so that the variable is in place when start resets the pass state.
    env.set("PSX_RENDER_PASS_VERIFY", "1");
    start(GetParam());
    const VramPicture before = read_vram();
    std::vector<u16> block(40 * 30);
    // Scatters the index over the 16 bits so that neighbouring pixels differ and a shifted or
    // partly restored block shows. The product is shifted first and cut afterwards: i = 1 gives
    // 5184444, whose low 16 bits are 7100.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u16>(i * 2654435761u >> 9);

    ASSERT_EQ(begin(200, 100, 320, 240), 1);
    // Inside the pass rectangle.
    ops().fill(208, 112, 64, 32, 0x001F);
    ops().draw_flat_triangle(220, 120, 500, 150, 300, 330, 0x03E0);
    // This rectangle is drawn with the mask bit set, so the pass has mask state to put back as
    // well as colour.
    ops().set_mask_bits(1, 0);
    ops().draw_flat_rect(300, 200, 50, 40, 0x7C00);
    ops().set_mask_bits(0, 0);
    ops().poke(210, 110, 0x8001);
    // Outside it: overlapping writes and writes that wrap.
    ops().fill(16, 16, 128, 64, 0x7FFF);
    ops().fill(64, 48, 128, 64, 0x4210);
    // Crosses both edges of VRAM, so it lands in all four corners.
    ops().fill(1008, 500, 32, 24, 0x0C63);
    // The source is inside the pass rectangle and the destination outside it. The destination
    // wraps too: 1000 + 64 passes 1024 by 40 columns and 480 + 40 passes 512 by 8 rows.
    ops().copy(300, 150, 1000, 480, 64, 40);
    // Source and destination overlap, and the destination also crosses areas the fills above have
    // already changed.
    ops().copy(16, 16, 40, 40, 100, 50);
    ops().poke(1023, 511, 0x8000);
    ops().poke(600, 20, 0x1234);
    // Wraps after 14 columns (1010 + 40 = 1050), with the other 26 landing at column 0. The next
    // upload, of the same block, does not wrap.
    ops().oversize_upload(1010, 400, 40, 30, block.data());
    ops().oversize_upload(700, 380, 40, 30, block.data());
    // Checked before the comparison: a refused write would leave VRAM unchanged and make the
    // restore look right for the wrong reason.
    EXPECT_EQ(pass_leaks(), 0u);
    pass_end(0, 1);

    const VramPicture after = read_vram();
    const int row = 1024 * GetParam();
    EXPECT_EQ(after.colour, before.colour) << first_difference(before.colour, after.colour, row * 4);
    EXPECT_EQ(after.stencil, before.stencil) << first_difference(before.stencil, after.stencil, row);
    EXPECT_EQ(after.raw, before.raw) << first_difference(before.raw, after.raw, 1024);
    EXPECT_EQ(after.cpu, before.cpu) << first_difference(before.cpu, after.cpu, 1024);
    EXPECT_EQ(pass_verify_vram(), 1);

    // A write that escapes the journal is caught by the verification.
    ASSERT_EQ(pass_begin(200, 100, 320, 240, 0, 0, 0), 1);
    // The poke goes in without an entry, so the end of the pass has nothing to restore it from.
    // VRAM stays changed afterwards, which is why this comes last.
    pass_test_bypass_journal(1);
    ops().poke(600, 20, 0x4321);
    pass_test_bypass_journal(0);
    pass_end(0, 1);
    EXPECT_EQ(pass_verify_vram(), 0);
}

// The cases are named scale1 and scale2 in the test output.
INSTANTIATE_TEST_SUITE_P(Scales, RenderPassRestore, ::testing::Values(1, 2),
                         [](const auto& info) { return "scale" + std::to_string(info.param); });

// ---- begin ----

TEST_F(RenderPassGl, BeginRefusesWithItsReason) {
    start(1);
    PassBeginDiag d{};
    // 704 + 321 is one column past the 1024 of VRAM; a pass rectangle may not wrap, though single
    // writes may.
    EXPECT_EQ(pass_begin(704, 0, 321, 240, 0, 0, 0), 0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "rect_range") << "x + w = 1025";
    ASSERT_EQ(begin(0, 0, 320, 240), 1);
    EXPECT_EQ(pass_begin(0, 0, 320, 240, 0, 0, 0), 0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "gl_active");
    pass_end(0, 1);
    // The capture is still 320 wide from the begin above, and this pass opens a generation, so its
    // 256 columns do not match. The two widths are then read back from the diagnosis.
    EXPECT_EQ(pass_begin(0, 0, 256, 240, 1, 1, 0), 0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "capture_size");
    EXPECT_EQ(d.requested_w, 256);
    EXPECT_EQ(d.capture_w, 320);
    EXPECT_EQ(begin(0, 0, 320, 240), 1) << "nothing was left open";
    pass_end(0, 1);

    // A backup surface that cannot be made is named.
    const VramPicture before = read_vram();
    pass_test_refuse_framebuffers(1);
    EXPECT_EQ(begin(8, 8, 64, 64), 0);
    pass_test_refuse_framebuffers(0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "backup_hr");
    EXPECT_STREQ(d.resource, "backup_hr");
    const int limit = gl_r.gl_max_dim;
    gl_r.gl_max_dim = 32;  // as PSX_GL_MAX_DIM lowers it
    // A side of 64 is over the lowered limit for the generation's texture and for the backup
    // alike. The generation is the one named, so it is reserved before the backup is made.
    EXPECT_EQ(begin(8, 8, 64, 64), 0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "generation_reserve");
    EXPECT_STREQ(d.resource, "generation_texture");
    gl_r.dual_raster = 1;  // a local view opens no generation
    // Under the same limit the backup is now the first thing that fails. Dual raster is raised
    // only for this call, because a local view needs it and a plain pass is refused with it.
    EXPECT_EQ(local_view_begin(8, 8, 48, 48), 0);
    gl_r.dual_raster = 0;
    gl_r.gl_max_dim = limit;
    pass_begin_diag(&d);
    EXPECT_STREQ(d.resource, "backup_hr");
    EXPECT_EQ(d.gl_error, static_cast<u32>(GL_INVALID_VALUE));
    EXPECT_EQ(pass_gl_active(), 0);
    // Each refusal has to release whatever it had made by then and leave the picture alone.
    EXPECT_EQ(read_vram().colour, before.colour) << "a refused begin changes nothing";
}

// Status 0 is ready, 1 means blending is not running on the guest's flips, 2 means the renderer's
// mode or a forced refusal rules passes out, and 6 means there is no capture yet. Each case spoils
// one setting and restores it, so the next starts from ready.
TEST_F(RenderPassGl, StatusFollowsTheRenderersSettings) {
    start(1);
    struct Case {
        const char* name;
        void (*set)();
        void (*undo)();
        int status;
    };
    const Case cases[] = {
        {"ready", [] {}, [] {}, 0},
        {"blending off", [] { gl_blend.on = 0; }, [] { gl_blend.on = 1; }, 1},
        {"blend hold", [] { gl_blend.held = 1; }, [] { gl_blend.held = 0; }, 1},
        {"not following flips", [] { gl_blend.flip_source = 0; }, [] { gl_blend.flip_source = 1; }, 1},
        {"HD texture mode", [] { set_hd_texture_mode(1); }, [] { set_hd_texture_mode(0); }, 2},
        {"dual raster", [] { gl_r.dual_raster = 1; }, [] { gl_r.dual_raster = 0; }, 2},
        {"high-resolution windows", [] { gl_r.gl_hires_window = 1; }, [] { gl_r.gl_hires_window = 0; }, 2},
        {"forced refusal", [] { pass_force_refuse(1); }, [] { pass_force_refuse(0); }, 2},
        {"no present since the settings changed", [] { gl_blend_history.count = 0; },
         [] { gl_blend_history.count = 1; }, 6},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(pass_unavailable(), c.status) << c.name;
        EXPECT_EQ(pass_ready(), c.status == 0) << c.name;
        if (c.status) {
            EXPECT_EQ(pass_begin(0, 0, 320, 240, 0, 0, 0), 0) << c.name;
            PassBeginDiag d{};
            // The reason only says that the status refused the pass; the status field tells which
            // kind of refusal it was.
            pass_begin_diag(&d);
            EXPECT_STREQ(d.reason, "gl_status") << c.name;
            EXPECT_EQ(d.status, c.status) << c.name;
        }
        c.undo();
    }

    ScopedEnv env;
    env.set("PSX_RENDER_PASS_REFUSE", "1");
    // Pass state is reset after the variable is set, so that the variable takes effect in a
    // renderer that is already running.
    pass_gl_reset();
    testing::internal::CaptureStderr();
    // Asked twice on purpose: the message compared below must be printed once, not at each query.
    EXPECT_EQ(pass_unavailable(), 2);
    EXPECT_EQ(pass_unavailable(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
    // An explicit call outranks the variable, which is still set here.
    EXPECT_EQ(pass_force_refuse(0), 0);
    EXPECT_EQ(pass_unavailable(), 0);
}

// ---- local views ----

TEST_F(RenderPassGl, ALocalViewKeepsItsPictureInGlVram) {
    start(1);
    // The reverse of a plain pass, which dual raster makes unavailable.
    EXPECT_EQ(local_view_unavailable(), 2) << "dual raster off";
    gl_r.dual_raster = 1;
    ASSERT_EQ(local_view_unavailable(), 0);
    const VramPicture before = read_vram();
    // Cleared so that the tiles found marked at the end are the view's own.
    std::fill(std::begin(gl_r.present_dirty_tiles), std::end(gl_r.present_dirty_tiles), 0ull);
    ASSERT_EQ(local_view_begin(64, 32, 128, 96), 1);
    ops().fill(64, 32, 128, 96, 0x001F);
    ops().poke(70, 40, 0x7FFF);
    // The argument 1 keeps the picture in GL VRAM. The threaded test ends its view with 0 and gets
    // the old picture back.
    EXPECT_EQ(local_view_end(1), 1);
    EXPECT_EQ(local_view_end(1), 0) << "no local view open";
    gl_r.dual_raster = 0;

    const VramPicture after = read_vram();
    // Only the GL side keeps the view's picture; the CPU copy goes back to what it was, even under
    // the rectangle.
    EXPECT_EQ(after.cpu, before.cpu) << first_difference(before.cpu, after.cpu, 1024);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            // The view covers columns 64 to 191 and rows 32 to 127.
            const bool inside = x >= 64 && x < 192 && y >= 32 && y < 128;
            const size_t i = (size_t(y) * 1024 + x) * 4;
            if (inside) {
                // The fill, and the poke the view's end uploaded.
                const u8 fill[4] = {0xF8, 0, 0, 0}, poke[4] = {0xF8, 0xF8, 0xF8, 0};
                const u8* want = x == 70 && y == 40 ? poke : fill;
                ASSERT_TRUE(std::equal(want, want + 4, after.colour.begin() + i)) << x << "," << y;
            } else {
                ASSERT_TRUE(std::equal(before.colour.begin() + i, before.colour.begin() + i + 4, after.colour.begin() + i))
                    << x << "," << y;
            }
        }
    for (int ty = 0; ty < 32; ++ty)
        for (int tx = 0; tx < 64; ++tx) {
            // One 64-bit word per row of tiles, one bit per 16 x 16 tile. Columns 64 to 191 are
            // tiles 4 to 11 and rows 32 to 127 are tiles 2 to 7.
            const bool marked = gl_r.present_dirty_tiles[ty] >> tx & 1;
            EXPECT_EQ(marked, tx >= 4 && tx < 12 && ty >= 2 && ty < 8) << tx << "," << ty;
        }
}

// ---- generations ----

TEST_F(RenderPassGl, PassImagesTakeTheirPlaceByPhase) {
    start(1);
    ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    const int g = pass_generation_filling();
    ASSERT_NE(pass_generation(g), nullptr);
    // The first argument is the phase stored with the pass's image. The generation now holds two
    // images: image 0 at phase 0 and this one at 16384.
    pass_end(16384, 1);
    // Each pass's texture, found as the one the generation did not hold before.
    std::vector<GLuint> made;
    // The phases arrive out of order and one comes twice. The phase list goes from 0, 16384, 49152
    // to 0, 16384, 32768, 49152, and the second 32768 then goes in behind the first.
    for (u32 alpha : {49152u, 32768u, 32768u}) {
        // The handles are noted before each pass, because an insertion moves later images to new
        // positions and an index would not identify the new one.
        std::vector<GLuint> held;
        for (int i = 0; i < pass_generation(g)->count; ++i) held.push_back(pass_generation_image(g, i));
        ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 1, 0), 1) << alpha;
        pass_end(alpha, 1);
        for (int i = 0; i < pass_generation(g)->count; ++i)
            if (std::find(held.begin(), held.end(), pass_generation_image(g, i)) == held.end())
                made.push_back(pass_generation_image(g, i));
    }
    const PassGeneration& rec = *pass_generation(g);
    ASSERT_EQ(rec.count, 5);
    ASSERT_EQ(made.size(), 3u);
    const u32 want[5] = {0, 16384, 32768, 32768, 49152};
    EXPECT_TRUE(std::equal(want, want + 5, rec.alphas));
    // The image made first ends up last, pushed from position 2 to 4 by the two insertions before
    // it.
    EXPECT_EQ(pass_generation_image(g, 4), made[0]);
    EXPECT_EQ(pass_generation_image(g, 2), made[1]) << "32768 between 16384 and 49152 lands at position 2";
    EXPECT_EQ(pass_generation_image(g, 3), made[2]) << "an equal phase goes after";
    EXPECT_EQ(rec.id, 1u);
    EXPECT_EQ(rec.valid, 1);
}

TEST_F(RenderPassGl, GenerationsStayUnder256MiB) {
    start(1);
    struct Case {
        int w, h, cap;
    };
    // The budget is shared by three generations, about 89.5 million bytes each. An image of 2560 x
    // 1920 takes 19660800 bytes, so 4 fit. At 640 x 480 about 72 would fit, but 17 is the ceiling.
    // At 8192 x 4096 not even one fits. A size of 0 x 0 gives the ceiling.
    for (const Case& c : {Case{2560, 1920, 4}, Case{640, 480, 17}, Case{8192, 4096, 0}, Case{0, 0, 17}}) {
        EXPECT_EQ(pass_generation_slot_cap(c.w, c.h), c.cap) << c.w << "x" << c.h;
        EXPECT_LE(u64(c.cap) * c.w * c.h * 4 * PASS_GENERATIONS, 256ull << 20);
    }
    ASSERT_EQ(pass_generation_texture(0, 4, 2560, 1920), 1);
    // One more than the cap for this size. The refusal names the cap as its resource, unlike a
    // texture that is over the GL size limit.
    EXPECT_EQ(pass_generation_texture(0, 5, 2560, 1920), 0);
    EXPECT_STREQ(pass_state.diag.resource, "generation_slot_cap");
    for (int g = 1; g < PASS_GENERATIONS; ++g) ASSERT_EQ(pass_generation_texture(g, 17, 640, 480), 1);
    u64 bytes = 0;
    // 4 large textures plus 17 in each of the other two generations. Together they take 120422400
    // bytes, under the limit of 268435456.
    EXPECT_EQ(pass_image_textures(&bytes), 4u + 34u);
    EXPECT_EQ(bytes, 4ull * 2560 * 1920 * 4 + 34ull * 640 * 480 * 4);
    EXPECT_LE(bytes, 256ull << 20);
    // A new size replaces a generation's textures.
    ASSERT_EQ(pass_generation_texture(0, 1, 320, 240), 1);
    // Generation 0 drops its 4 large textures for 1 small one: 1 + 34 = 35.
    EXPECT_EQ(pass_image_textures(&bytes), 35u);
}

TEST_F(RenderPassGl, APassWhoseImageCannotBeStoredStillRestoresVram) {
    ScopedEnv env;
    env.set("PSX_RENDER_PASS_VERIFY", "1");
    start(1);
    const VramPicture before = read_vram();
    ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 2, 0), 1);
    const int g = pass_generation_filling();
    ops().fill(16, 16, 64, 64, 0x7C00);
    // Outside the rectangle, so this fill is journaled while the limit still allows a backup.
    ops().fill(600, 16, 64, 64, 0x7C00);
    const int limit = gl_r.gl_max_dim;
    // Lowered only now: the pass and its backups exist, and just the 320-wide image that the end
    // of the pass wants to store is too large.
    gl_r.gl_max_dim = 64;  // the next generation texture is refused
    pass_end(32768, 1);
    gl_r.gl_max_dim = limit;
    // Only image 0, made when the generation opened, is there. The failed image is left out, and
    // the pass still closes and restores.
    EXPECT_EQ(pass_generation(g)->count, 1);
    EXPECT_EQ(pass_generation(g)->frames, 2);
    EXPECT_EQ(pass_gl_active(), 0);
    EXPECT_EQ(pass_verify_vram(), 1);
    EXPECT_EQ(read_vram().colour, before.colour);
}

// ---- native-wide surfaces ----

// A native-wide surface read whole: colour and stencil.
struct WidePicture {
    std::vector<u8> colour, stencil;
};

// Flushes nothing itself, unlike read_vram; the test reads right after pass_end.
WidePicture read_wide(int key) {
    const int s = gl_r.target_scale, width = gl_wide_surface_width() * s, height = 512 * s;
    WidePicture p;
    p.colour.resize(size_t(width) * height * 4);
    p.stencil.resize(size_t(width) * height);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_framebuffer_for_key(key));
    // Needed here: a stencil row is 854 bytes at scale 2, which is no multiple of 4. The default
    // alignment would pad each row to 856 and write past the buffer.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, p.colour.data());
    gl.ReadPixels(0, 0, width, height, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, p.stencil.data());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return p;
}

// One pixel (RGBA) of a generation image.
std::vector<u8> image_pixel(GLuint texture, int x, int y) {
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<u8> px(4);
    gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fb);
    return px;
}

TEST_F(RenderPassGl, ANativeWidePassCapturesTheWideSurfaceAndPutsItBack) {
    start(2);
    // 427 columns are the display's 320 plus 107 more, 53 of them at the left. VRAM column 200 + n
    // therefore stands at wide column 53 + n.
    constexpr int kWidth = 427, kSide = 53, kKey = 200;
    ops().set_wide_surface(kWidth, kSide);
    ops().begin_wide_buffer(kKey);  // the display at x 200 is widened: drawing reaches it too
    // A plain green ground, so that the image pixels checked at the end have known colours.
    ops().wide_fill_rows(kKey, 0, 512, 0x03E0);
    const GLuint wide_fb = gl_wide_framebuffer_for_key(kKey);
    ASSERT_NE(wide_fb, 0u);
    EXPECT_EQ(pass_wide_framebuffer(kKey), wide_fb);
    // The key must match exactly; a neighbouring display position has no wide surface.
    EXPECT_EQ(pass_wide_framebuffer(kKey + 1), 0u);
    blending_ready(320, 240);
    // Set after blending_ready, which would put the width back to 640. The capture is 854 pixels
    // wide.
    gl_blend_history.native_wide = 1;
    gl_blend_history.source_w = kWidth * 2;

    // The generation opens (its image 0 refreshes the surface's centre from
    // VRAM); the picture after that is what every later pass must leave.
    ASSERT_EQ(pass_begin(kKey, 100, 320, 240, 1, 1, 0), 1);
    PassBeginDiag d{};
    pass_begin_diag(&d);
    EXPECT_EQ(d.wide, 1);
    // The requested size is the wide surface's width by the pass's rows, 854 x 480, and not the
    // 640 x 480 of the rectangle.
    EXPECT_EQ(d.requested_w, kWidth * 2);
    EXPECT_EQ(d.requested_h, 240 * 2);
    pass_end(0, 1);
    const int g = pass_generation_filling();
    const WidePicture before = read_wide(kKey);

    // Opens no new generation, so its image joins the one opened above as image 1.
    ASSERT_EQ(pass_begin(kKey, 100, 320, 240, 0, 1, 0), 1);
    ops().wide_fill_rows(kKey, 150, 40, 0x001F);  // across the whole width, sides included
    ops().set_mask_bits(1, 0);
    ops().draw_flat_rect(kKey + 20, 250, 40, 30, 0x7C00);  // VRAM and the wide surface, mask bit set
    ops().set_mask_bits(0, 0);
    pass_end(32768, 1);

    const WidePicture after = read_wide(kKey);
    const int row = kWidth * 2;
    EXPECT_EQ(after.colour, before.colour) << first_difference(before.colour, after.colour, row * 4);
    EXPECT_EQ(after.stencil, before.stencil) << first_difference(before.stencil, after.stencil, row);

    // Image 1 is the whole wide width of the pass's rows: the red rows at a
    // side column, the blue rectangle in the centre; image 0 is green there.
    ASSERT_EQ(pass_generation(g)->count, 2);
    // Blue alone has full alpha, because its rectangle was drawn with the mask bit set.
    const std::vector<u8> red{0xF8, 0, 0, 0}, green{0, 0xF8, 0, 0}, blue{0, 0, 0xF8, 0xFF};
    // Pixel 10 is column 5, in the left side strip outside the display's 320 columns. Row 160 is
    // inside the red rows 150 to 189, and the image starts at row 100.
    EXPECT_EQ(image_pixel(pass_generation_image(g, 1), 10, (160 - 100) * 2), red);
    EXPECT_EQ(image_pixel(pass_generation_image(g, 0), 10, (160 - 100) * 2), green);
    // Wide column 83 is VRAM column 230, inside the rectangle's 220 to 259; row 260 is inside its
    // 250 to 279.
    EXPECT_EQ(image_pixel(pass_generation_image(g, 1), (kSide + 30) * 2, (260 - 100) * 2), blue);

    // A wide backup the GPU limit refuses is named.
    gl_r.dual_raster = 1;
    const int limit = gl_r.gl_max_dim;
    gl_r.gl_max_dim = 800;  // the rectangle fits, the 854-pixel-wide rows do not
    EXPECT_EQ(local_view_begin(kKey, 100, 64, 64), 0);
    gl_r.gl_max_dim = limit;
    gl_r.dual_raster = 0;
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "backup_wide");
    EXPECT_EQ(pass_gl_active(), 0);
}

// ---- threaded mode ----

std::string last_acquire() {
    RenderAcquireRecord r{};
    return render_recent_acquires(&r, 1) ? r.reason : "";
}

// While the render thread owns the context, every entry point takes it under
// its own name; a local view then runs on this thread, and what it writes
// through the threaded table outside its rectangle is journaled and put back.
// (Blending keeps the renderer out of threaded mode, so plain passes never
// run there.)
TEST_F(RenderPassGl, InThreadedModeEachEntryPointTakesTheContextUnderItsName) {
    start(1);
    gl_blend.on = 0;
    render_select_backend(RENDERER_OPENGL);
    ASSERT_EQ(render_thread_start(1), 1);
    // A destructor, so that the thread is stopped even when an ASSERT leaves the test early, and
    // before TearDown shuts the renderer down on this thread.
    struct Stop {
        ~Stop() {
            render_thread_stop();
            render_select_backend(RENDERER_SOFTWARE);
        }
    } stop;
    struct Case {
        const char* label;
        void (*call)();
    };
    // The arguments open nothing: the begins have x = -1 and the ends find no pass. Even a call
    // that is refused or has nothing to do must take the context under its own name.
    const Case cases[] = {
        {"pass_unavailable", [] { pass_unavailable(); }},
        {"pass_ready", [] { pass_ready(); }},
        {"pass_force_refuse", [] { pass_force_refuse(0); }},
        {"pass_set_flip_shown", [] { pass_set_flip_shown(0); }},
        {"pass_begin_diag", [] {
             PassBeginDiag d{};
             pass_begin_diag(&d);
         }},
        {"pass_leaks", [] { pass_leaks(); }},
        {"pass_verify_vram", [] { pass_verify_vram(); }},
        {"pass_journaled", [] { pass_journaled(); }},
        {"pass_backups_reused", [] { pass_backups_reused(); }},
        {"pass_image_textures", [] { pass_image_textures(nullptr); }},
        {"pass_dump_arm", [] { pass_dump_arm("", 0); }},
        {"pass_begin", [] { pass_begin(-1, 0, 8, 8, 0, 0, 0); }},
        {"local_view_begin", [] { local_view_begin(-1, 0, 8, 8); }},
        {"stereo_begin", [] { stereo_begin(-1, 0, 8, 8, 0); }},
        {"pass_end", [] { pass_end(0, 1); }},
        {"local_view_end", [] { local_view_end(1); }},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(render_context_held(), 1) << c.label;
        EXPECT_EQ(last_acquire(), c.label);
        // Given back after each case; if it stayed held, the next entry point would have no need
        // to take it and would record no name.
        render_thread_frame_end();  // the context goes back
        ASSERT_EQ(render_context_held(), 0) << c.label;
    }
    // This query answers without taking the context, as the next check shows.
    EXPECT_EQ(local_view_unavailable(), 2) << "no sync point";
    EXPECT_EQ(render_context_held(), 0);

    const RendererBackendOps& o = *render_current_backend();
    o.fill(600, 300, 32, 32, 0x03E0);  // queued for the render thread
    gl_r.dual_raster = 1;
    // Dual raster is needed only for the begin and is lowered again at once.
    ASSERT_EQ(local_view_begin(200, 100, 320, 240), 1);
    gl_r.dual_raster = 0;
    EXPECT_EQ(last_acquire(), "local_view_begin");
    const VramPicture before = read_vram();
    o.poke(600, 20, 0x1234);
    // Covers the green square queued above, so restoring it shows that the backup holds the
    // picture with that square drawn.
    o.fill(590, 290, 64, 64, 0x7C00);
    o.fill(210, 110, 32, 32, 0x001F);  // inside
    EXPECT_EQ(entries(), (std::vector<Entry>{{600, 20, 1, 1}, {590, 290, 64, 64}}));
    // With 0 the view's picture is not kept: the fill inside the rectangle is undone along with
    // the two journaled writes.
    EXPECT_EQ(local_view_end(0), 1);
    const VramPicture after = read_vram();
    EXPECT_EQ(after.colour, before.colour) << first_difference(before.colour, after.colour, 1024 * 4);
    EXPECT_EQ(after.cpu, before.cpu) << first_difference(before.cpu, after.cpu, 1024);
    const size_t green = (size_t(300) * 1024 + 600) * 4;
    EXPECT_EQ(std::vector<u8>(before.colour.begin() + green, before.colour.begin() + green + 4),
              (std::vector<u8>{0, 0xF8, 0, 0}))
        << "the queued fill was drawn before the view began";
    render_thread_frame_end();
}

// Needs no renderer. valid is a bit mask of slots in use: a free slot that is not excluded is
// taken first, otherwise the lowest id. With all three valid, id 3 in slot 1 is oldest; excluding
// slot 1 leaves 5 against 9, so slot 0. For exclude 2 and mask 3, slot 2 is free but barred, and 3
// is older than 5, so slot 1.
TEST(RenderPassGenerationSlot, ThePickSkipsTheShownAndTakesTheOldest) {
    const u64 ids[3] = {5, 3, 9};
    struct Case {
        int exclude;
        u32 valid;
        int want;
    };
    for (const Case& c : {Case{-1, 0, 0}, Case{0, 0, 1}, Case{0, 2, 2}, Case{-1, 7, 1}, Case{1, 7, 0}, Case{2, 3, 1}})
        EXPECT_EQ(pass_pick_generation_slot(c.exclude, c.valid, ids), c.want) << c.exclude << " " << c.valid;
}

// ---- selection and promotion by the present path ----

TEST_F(RenderPassGl, ThePresentPathSelectsAndPromotesGenerations) {
    start(1);
    // The guest clock is shared by the whole process, so the values changed here are put back at
    // the end.
    const u64 saved_cycles = guest_clock.cycles, saved_pending = guest_clock.pending;
    const u64 vblank = clock_vblank_cycles();
    struct Case {
        const char* name;
        int flip_shown;
        u64 age;          // guest cycles since the generation opened (below 0: before it)
        bool before;      // the clock stands before the opening
        int x, y;         // the display the present path shows
        bool qualifies;
        bool kept;        // still valid afterwards
    };
    // The generation is given a span of 2 frames, so four spans are 8 vblanks, and exactly 8 still
    // counts. A display that does not match leaves the generation valid for a later flip; a wrong
    // age discards it.
    const Case cases[] = {
        {"same display", 0, 1000, false, 0, 0, true, true},
        {"moved display", 0, 1000, false, 8, 0, false, true},
        {"flip shown wants a moved display", 1, 1000, false, 8, 0, true, true},
        {"flip shown, same display", 1, 1000, false, 0, 0, false, true},
        {"four frame spans old", 0, 8 * vblank, false, 0, 0, true, true},
        {"older than four frame spans", 0, 8 * vblank + 1, false, 0, 0, false, false},
        {"opened after now", 0, 1, true, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        pass_gl_reset();
        guest_clock.cycles = 10'000'000;
        guest_clock.pending = 0;
        pass_set_flip_shown(c.flip_shown);
        ASSERT_EQ(begin(0, 0, 320, 240), 1) << c.name;  // frames 1... opened with span 2 below
        pass_end(0, 1);
        const int g = pass_generation_filling();
        // begin opens with a span of 1; 2 shows that the age limit follows the span and not a
        // fixed number of frames.
        pass_generation(g)->frames = 2;
        guest_clock.cycles = c.before ? 10'000'000 - c.age : 10'000'000 + c.age;
        pass_generations_select(c.x, c.y, 0, 320, 240);
        // -1 means that no generation is waiting to be shown.
        EXPECT_EQ(pass_generation_pending(), c.qualifies ? g : -1) << c.name;
        EXPECT_EQ(pass_generation(g)->valid, c.kept ? 1 : 0) << c.name;
    }
    pass_set_flip_shown(0);

    // Promotion: the pending generation is shown, timed from the frame.
    pass_gl_reset();
    guest_clock.cycles = 10'000'000;
    ASSERT_EQ(begin(0, 0, 320, 240), 1);
    pass_end(0, 1);
    const int first = pass_generation_filling();
    // The generation is complete, but promotion takes only one that a select has made pending.
    EXPECT_EQ(pass_generations_promote(100.0, 200.0), 0) << "nothing pending";
    pass_generations_select(0, 0, 0, 320, 240);
    ASSERT_EQ(pass_generations_promote(100.0, 200.0), 1);
    EXPECT_EQ(pass_generation_shown(), first);
    EXPECT_EQ(pass_generation(first)->promoted, 1);
    EXPECT_EQ(pass_generation(first)->base_time, 100.0);
    // The interval is the second time less the first: 200 - 100.
    EXPECT_EQ(pass_generation(first)->frame_interval, 100.0);
    // A second generation replaces it; then a flip nothing matches drops it.
    ASSERT_EQ(begin(0, 0, 320, 240), 1);
    pass_end(0, 1);
    const int second = pass_generation_filling();
    EXPECT_NE(second, first) << "the shown generation is not refilled";
    pass_generations_select(0, 0, 0, 320, 240);
    ASSERT_EQ(pass_generations_promote(300.0, 400.0), 1);
    // A replaced generation becomes invalid, which frees its slot for refilling.
    EXPECT_EQ(pass_generation(first)->valid, 0);
    EXPECT_EQ(pass_generation_shown(), second);
    // The display has moved to x 64 and no generation matches, so the shown one is dropped; the
    // return value 1 reports it.
    EXPECT_EQ(pass_generations_select(64, 0, 0, 320, 240), 1) << "an unmatched flip";
    EXPECT_EQ(pass_generation(second)->valid, 0);
    u64 promotions = 0, unmatched = 0;
    pass_generation_counts(&promotions, &unmatched);
    EXPECT_EQ(promotions, 2u);
    EXPECT_EQ(unmatched, 1u);
    guest_clock.cycles = saved_cycles;
    guest_clock.pending = saved_pending;
}

TEST_F(RenderPassGl, ArmedDumpsWriteTheShownGenerationsImages) {
    start(1);
    const std::string dir = testing::TempDir() + "render_pass_dumps";
    // Files from an earlier run would satisfy the existence checks below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(pass_dump_arm(dir.c_str(), 1), 1);
    // The count of 3 makes no difference when the path is empty.
    EXPECT_EQ(pass_dump_arm("", 3), 0) << "an empty path disarms";
    EXPECT_EQ(pass_dump_arm(dir.c_str(), 1), 1);
    const u64 saved_cycles = guest_clock.cycles;
    ASSERT_EQ(begin(0, 0, 64, 32), 1);
    // 0x8000 is 32768, the phase in the second file's name.
    pass_end(0x8000, 1);
    pass_generations_select(0, 0, 0, 64, 32);
    // The dump is written by the promotion, which uses up the single one armed.
    ASSERT_EQ(pass_generations_promote(0.0, 1.0), 1);
    guest_clock.cycles = saved_cycles;
    EXPECT_EQ(pass_dump_armed(), 0);
    for (const char* name : {"/g000_00_a00000.png", "/g000_01_a32768.png"}) {
        const std::string path = dir + name;
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        // 32 rows of one filter byte and 192 colour bytes are 6176; with the zlib framing and the
        // chunks around it the file is 6244 bytes. The fixed size shows that the pixels are stored
        // uncompressed and without alpha.
        if (std::filesystem::exists(path))
            // Signature, IHDR, IDAT of one stored block of 32 rows of 64 RGB
            // pixels (zlib header, block header, Adler-32), IEND.
            EXPECT_EQ(std::filesystem::file_size(path), 8u + 25 + 12 + (2 + 5 + 32 * (1 + 64 * 3) + 4) + 12) << path;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace render_pass_gl_test
