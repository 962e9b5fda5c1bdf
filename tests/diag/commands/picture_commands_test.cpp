// The present image ring, the capture mark and the picture commands: stored
// widths, wrap-around, colour steps, freezing and the switch; the mark on the
// software backend and on a wide-capable backend; native screenshots, the
// display ring's pictures and raw copies. Files go to a fresh folder.
#include "core/gte/gte_view.h"
#include "core/pgxp/pgxp.h"
#include "diag/rings/capture_mark.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/commands/dbg_commands.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/gpu_timeline.h"
#include "diag/rings/present_image_ring.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_backdrop.h"
#include "framegen/render_pass_diag.h"
#include "gl/gl_options.h"
#include "kelvane/abi.h"
#include "mods/resident/report.h"
#include "mods/session/session_state.h"
#include "shell/frame/launch_phase.h"
#include "shell/shell_service.h"
#include "shell/frame/frame.h"

#include "tests/diag/dbg_reply_check.h"
#include "png_picture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace picture_commands_test {
namespace {

using dbg_reply_check::has;
using dbg_reply_check::run;
namespace fs = std::filesystem;

// One BGRA picture of a single colour.
std::vector<u8> flat_bgra(int w, int h, u8 r, u8 g, u8 b) {
    // The size is computed in size_t and the rows are packed without padding, so callers that hand
    // such a picture to the scaled put pass the width itself as the row length in pixels.
    std::vector<u8> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        // Bytes go in as blue, green, red, alpha. The box test below sums its channels in the same
        // order, so a swap here would make the red cases come back blue.
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0xFF;
    }
    return px;
}

// The ring is process-wide state, so each test starts and ends with the variable unset and the
// ring empty. The literal slot and sequence numbers below depend on that: the first picture after
// a reset takes slot 0 and sequence 1.
class PresentImageRing : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PSX_PRESENT_IMAGE_RING");
        present_image_ring_reset();
    }
    void TearDown() override {
        unsetenv("PSX_PRESENT_IMAGE_RING");
        present_image_ring_reset();
    }
};

// Stored pictures are 120 rows high, so the width is 120 * w / h, rounded and held to 1..720. 368
// x 240 gives 184; 10000 x 100 would give 12000 and is cut to 720; 1 x 1000 would give 0.12 and is
// raised to 1. A zero or negative side gives 0, which means no picture rather than a narrow one.
TEST_F(PresentImageRing, StoredWidthIsTheRoundedAspectWithinOneTo720) {
    struct Case {
        int w, h, want;
    };
    for (const Case& c : {Case{640, 480, 160}, Case{320, 240, 160}, Case{10000, 100, 720}, Case{1, 1000, 1},
                          Case{368, 240, 184}, Case{0, 240, 0}, Case{320, -1, 0}})
        EXPECT_EQ(present_image_ring_width(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// There are 600 slots, so picture n lands in slot (n - 1) % 600. Number 601 goes back to slot 0
// and replaces number 1, while slot 1 still holds number 2. Sequence numbers carry on across the
// wrap.
TEST_F(PresentImageRing, WrapsAfter600PicturesAndKeepsSequenceNumbers) {
    // A picture already at ring size: one pixel wide, 120 rows, four bytes to a row. It goes
    // through the unscaled put, whose pitch argument is the 4 bytes of one row and whose last
    // argument, 0, means top row first.
    const std::vector<u8> rgba(4 * 120, 0x40);
    for (int i = 1; i <= 601; ++i) present_image_ring_put(1000 + i, rgba.data(), 1, 4, 0);
    EXPECT_EQ(present_image_ring_slot(0).sequence, 601);
    EXPECT_EQ(present_image_ring_slot(0).frame, 1601);
    EXPECT_EQ(present_image_ring_slot(1).sequence, 2);
    u32 lo = 0, hi = 0, count = 0;
    EXPECT_EQ(present_image_ring_sequence_range(&lo, &hi), 601u);
    // With 601 pictures put and 600 kept, the oldest one left is 601 - 600 + 1 = 2. Its frame is
    // 1000 + 2, which the frame range reports below.
    EXPECT_EQ(lo, 2u);
    present_image_ring_frame_range(&lo, &hi, &count);
    EXPECT_EQ(lo, 1002u);
    EXPECT_EQ(hi, 1601u);
    EXPECT_EQ(count, 600u);
    u8* px = nullptr;
    int w = 0, h = 0, f = 0;
    EXPECT_EQ(present_image_ring_get_sequence(1, &px, &w, &h, &f), 0) << "overwritten";
    // This is an assert because the lines after it use what the call hands back. The pixels come
    // as a heap block that the caller owns and must release with std::free.
    ASSERT_EQ(present_image_ring_get_sequence(601, &px, &w, &h, &f), 1);
    EXPECT_EQ(f, 1601);
    std::free(px);
}

// A stored pixel has 5 bits of red, 6 of green and 5 of blue, and reading it back leaves the lost
// low bits at zero. Red 255 becomes 31 * 8 = 248 and green 255 becomes 63 * 4 = 252. Red 7 and
// green 3 lie below the first step and vanish, while blue 200 is 25 * 8 and survives unchanged.
TEST_F(PresentImageRing, ColoursComeBackAtTheirRgb565Steps) {
    struct Case {
        u8 r, g, b, wr, wg, wb;
    };
    for (const Case& c : {Case{255, 0, 0, 248, 0, 0}, Case{0, 255, 0, 0, 252, 0}, Case{0, 0, 255, 0, 0, 248},
                          Case{7, 3, 200, 0, 0, 200}}) {
        // All cases use frame 5, and a lookup by frame returns the lower slot when two pictures
        // share one. Without this reset the second case would read the first case's colour.
        present_image_ring_reset();
        const std::vector<u8> px = flat_bgra(320, 240, c.r, c.g, c.b);
        present_image_ring_put_scaled(5, px.data(), 320, 240, 320);
        u8* out = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(present_image_ring_get_frame(5, &out, &w, &h), 1);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        // The last pixel is checked instead of the first, so a picture filled only in part would
        // fail. Output is three bytes per pixel in red, green, blue order: for 160 x 120 the
        // offset is 19199 * 3 = 57597.
        const size_t last = (static_cast<size_t>(w) * h - 1) * 3;
        EXPECT_EQ(out[last], c.wr);
        EXPECT_EQ(out[last + 1], c.wg);
        EXPECT_EQ(out[last + 2], c.wb);
        std::free(out);
    }
}

TEST_F(PresentImageRing, BoxFilterAveragesAndBottomUpFlips) {
    // Left half black, right half white, 4 x 240 -> 2 columns: one black, one white.
    std::vector<u8> px(4 * 240 * 4, 0);
    // Columns 2 and 3 become white in the three colour bytes, and alpha stays 0. At 4 x 240 each
    // ring pixel covers a 2 x 2 box, so the edge between black and white falls exactly between two
    // boxes and neither result is a mix.
    for (int y = 0; y < 240; ++y)
        for (int x = 2; x < 4; ++x)
            for (int k = 0; k < 3; ++k) px[(static_cast<size_t>(y) * 4 + x) * 4 + k] = 255;
    present_image_ring_put_scaled(1, px.data(), 4, 240, 4);
    const PresentImageSlot& s = present_image_ring_slot(0);
    ASSERT_EQ(s.width, 2);
    EXPECT_EQ(s.pixels[0], 0);
    EXPECT_EQ(s.pixels[1], 0xFFFF);
    // Ring-sized rows, bottom up: ring row 0 is source row 119 (red there).
    std::vector<u8> rows(4 * 120, 0);
    // The unscaled put reads red from the first byte of a pixel, unlike the scaled put, which
    // takes blue first. That is why setting byte 0 of the last row must come out as 0xF800, full
    // red.
    rows[119 * 4] = 255;
    present_image_ring_put(2, rows.data(), 1, 4, 1);
    EXPECT_EQ(present_image_ring_slot(1).pixels[0], 0xF800);
    EXPECT_EQ(present_image_ring_slot(1).pixels[119], 0);
}

// Every ring pixel is the floor of the mean of its source box, each channel
// cut to RGB565, for pictures whose boxes are 2 x 2 (320 x 240) and 4 x 4
// (640 x 480) source pixels; a patterned picture shows any box off by one.
TEST_F(PresentImageRing, RingPixelsAreTheMeansOfTheirBoxes) {
    // The source is always 160k x 120k, so the ring picture stays 160 x 120 and each box is
    // exactly k x k. The size 3 adds a divisor, 9, that is no power of two, so an average made by
    // shifting alone would not pass.
    for (const int k : {2, 3, 4, 8}) {
        present_image_ring_reset();
        const int w = 160 * k, h = 120 * k;
        std::vector<u8> px(static_cast<size_t>(w) * h * 4);
        // A fixed multiplicative pattern: the bytes vary from pixel to pixel, yet every run builds
        // the same picture, so a mismatch can be reproduced.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>((i * 2654435761u) >> 13);
        present_image_ring_put_scaled(7, px.data(), w, h, w);
        const PresentImageSlot& s = present_image_ring_slot(0);
        // The comparison below indexes the slot with a row length of 160. A different width would
        // make those indexes point at the wrong pixels, so the test stops here in that case.
        ASSERT_EQ(s.width, 160) << k;
        for (int i = 0; i < 120; ++i)
            for (int j = 0; j < 160; ++j) {
                unsigned sum[3] = {};
                for (int y = i * k; y < (i + 1) * k; ++y)
                    for (int x = j * k; x < (j + 1) * k; ++x)
                        for (int c = 0; c < 3; ++c) sum[c] += px[(static_cast<size_t>(y) * w + x) * 4 + c];
                // The integer division drops the fraction before the channel is cut to its bits,
                // and that order matters. With k = 2 a blue sum of 31 gives 7, which is stored as
                // step 0; rounding 7.75 up to 8 first would store step 1.
                const unsigned b = sum[0] / (k * k), g = sum[1] / (k * k), r = sum[2] / (k * k);
                const u16 want = static_cast<u16>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                // An assert, so the first wrong pixel ends the test with its box size and position
                // instead of printing up to 19200 failures.
                ASSERT_EQ(s.pixels[i * 160 + j], want) << "box " << k << " at " << j << "," << i;
            }
    }
}

// A put during a freeze must leave no trace at all: no picture, no sequence number used and no
// slot skipped. Red goes in before the freeze, blue is dropped during it, and blue is put again
// afterwards under the same frame number.
TEST_F(PresentImageRing, FrozenDropsPicturesAndTheSameFrameFindsTheLowerSlot) {
    const std::vector<u8> red = flat_bgra(1, 120, 255, 0, 0), blue = flat_bgra(1, 120, 0, 0, 255);
    present_image_ring_put_scaled(9, red.data(), 1, 120, 1);
    present_image_ring_freeze(1);
    // Enabling does not lift a freeze: the call answers 0 for as long as the ring is frozen, and
    // the ring takes pictures again after the explicit freeze(0).
    EXPECT_EQ(present_image_ring_enable(), 0);
    present_image_ring_put_scaled(9, blue.data(), 1, 120, 1);
    u32 hi = 0;
    // The low end is not wanted here, and the range call accepts a null pointer for it.
    present_image_ring_sequence_range(nullptr, &hi);
    EXPECT_EQ(hi, 1u) << "the counter did not move while frozen";
    present_image_ring_freeze(0);
    present_image_ring_put_scaled(9, blue.data(), 1, 120, 1);
    EXPECT_EQ(present_image_ring_slot(1).sequence, 2) << "the cursor did not move while frozen";
    u8* out = nullptr;
    int w = 0, h = 0;
    // Slots 0 and 1 now both carry frame 9. The lookup settles such a duplicate by slot order and
    // not by age, so the older red picture is returned although blue is newer.
    ASSERT_EQ(present_image_ring_get_frame(9, &out, &w, &h), 1);
    EXPECT_EQ(out[0], 248) << "slot 0's red picture";
    std::free(out);
}

// The first character of the value decides: "0" and "0abc" switch the ring off, while "yes" and an
// unset variable leave it on. The value is not parsed as a number.
TEST_F(PresentImageRing, SwitchValuesStartingWithZeroKeepItOff) {
    struct Case {
        const char* value;
        int on;
    };
    for (const Case& c : {Case{"0", 0}, Case{"0abc", 0}, Case{"1", 1}, Case{"yes", 1}, Case{nullptr, 1}}) {
        // Each case puts its picture under frame 3, so the ring is emptied first. Otherwise a
        // picture left by an earlier case could be found although the current value keeps the ring
        // off.
        present_image_ring_reset();
        if (c.value) setenv("PSX_PRESENT_IMAGE_RING", c.value, 1);
        else unsetenv("PSX_PRESENT_IMAGE_RING");
        const std::vector<u8> px = flat_bgra(4, 4, 1, 2, 3);
        present_image_ring_put_scaled(3, px.data(), 4, 4, 4);
        u8* out = nullptr;
        int w = 0, h = 0;
        const int got = present_image_ring_get_frame(3, &out, &w, &h);
        EXPECT_EQ(got, c.on) << (c.value ? c.value : "(unset)");
        // When the ring is off nothing is handed back and the pointer is still null, which
        // std::free accepts, so both outcomes share this line.
        std::free(out);
    }
}

// ---- capture mark and picture commands -------------------------------------

// A backend with a wide display: the software table plus a wide read-out that
// fills the picture with one colour, and a scale that reports 0.
int g_wide_calls = 0;
// The pitch is in bytes, hence the division by 4 to get pixels per row. Each pixel is 0x00RRGGBB,
// so the PNG must show red 0x33 and blue 0x99. The call counter lets a test prove that the picture
// came from this function.
int wide_display(u32* out, int pitch, int, int, int h) {
    ++g_wide_calls;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < pitch / 4; ++x) out[static_cast<size_t>(y) * (pitch / 4) + x] = 0x00336699u;
    return 1;
}
int scale_zero() { return 0; }
// The software table is copied by value, so replacing two entries changes this copy alone and the
// shared table keeps its own. All other operations still run the software code.
RendererBackendOps wide_ops() {
    RendererBackendOps ops = *sw_backend_ops();
    ops.render_wide_display = wide_display;
    ops.get_scale = scale_zero;
    return ops;
}

// Runs the picture commands inside a fresh folder that is made the current directory. The commands
// write to relative names and refuse absolute or parent paths, so the folder has to be the working
// directory. The GPU, the rings, the widescreen state and the frame counter are process-wide and
// are put back afterwards.
class PictureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("kelvane_pictures_" + std::to_string(::getpid()));
        // The folder name contains the process id, which can come round again, so a leftover
        // folder is emptied first. Tests that check that a file does not exist rely on this.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        saved_frame_ = frame_counter;
        unsetenv("PSX_PRESENT_IMAGE_RING");
        reset();
        gpu_reset(1);
        gpu_write_gp1(0x03000000);  // display on
        gpu_write_gp1(0x08000001);  // 320 wide, 240 lines
    }
    void TearDown() override {
        reset();
        // The attached context is a member of the fixture and is destroyed soon after this
        // function, so the debug layer must let go of it first.
        dbg_attach_cpu_context(nullptr);
        gpu_reset(1);
        frame_counter = saved_frame_;
        // The working directory is left before the folder is deleted. Otherwise the process would
        // stand in a directory that no longer exists, and the next SetUp could not read its
        // current path.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    static void reset() {
        capture_mark_reset();
        present_image_ring_reset();
        dbg_frame_diag_reset();
        gpu_ws_module_reset();
        gpu_ws_set_dbg_selection(0, 0, 0, 0);
        render_select_backend(RENDERER_SOFTWARE);
        // Puts the software table back after a test that installed its own. That table is a local
        // variable of the test, so it must not stay in use once the test is over.
        render_use_backend(sw_backend_ops());
    }
    // A pattern in VRAM and the frame's display-ring entry.
    void capture_frame(u64 frame) {
        u16* vram = gpu_vram();
        // The frame number is part of each value, so the contents of VRAM differ from one frame to
        // the next. The mask keeps bit 15 clear, which leaves the 15 colour bits.
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<u16>((x * 7 + y * 13 + frame) & 0x7FFF);
        dbg_frame_history_allocate();
        dbg_attach_cpu_context(&ctx_);
        // The counter is set before the step because the new ring entry carries this frame number.
        // The ring memory and the CPU context are likewise in place before the step runs.
        frame_counter = frame;
        dbg_frame_step();
    }
    fs::path dir_, old_cwd_;
    u64 saved_frame_ = 0;
    CpuContext ctx_{};
};

// Follows the mark through its states. Freezing and taking the wide picture are separate results:
// the software backend has no wide picture, so wide_ok is 0 and no file appears, yet the rings are
// frozen and the file name is still reported.
TEST_F(PictureCommands, MarkOnTheSoftwareBackendFreezesTheRingsWithoutAPicture) {
    frame_counter = 42;
    const std::string first = run("{\"cmd\":\"capture_mark\",\"id\":1,\"op\":\"mark\"}");
    EXPECT_TRUE(has(first, "\"frozen\":1,\"mark_frame\":42,\"count\":1,\"wide_path\":\"capture_mark_42_wide.png\","
                           "\"wide_ok\":0,"))
        << first;
    EXPECT_EQ(present_image_ring_frozen(), 1);
    EXPECT_FALSE(fs::exists("capture_mark_42_wide.png"));

    // The frame counter moves on so that a second mark would show if it took effect. While frozen
    // it is ignored, and the frame stays 42 until a release.
    frame_counter = 50;
    const std::string second = run("{\"cmd\":\"capture_mark\",\"id\":2,\"op\":\"mark\"}");
    EXPECT_TRUE(has(second, "\"mark_frame\":42,\"count\":1,")) << "a second mark changes nothing\n" << second;
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_mark\",\"id\":3,\"op\":\"freeze\"}"),
                    "{\"id\":3,\"ok\":false,\"error\":\"op must be status|mark|release\"}"));
    // A request without op acts as a status query, and the refused "freeze" before it has changed
    // nothing.
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_mark\",\"id\":4}"), "\"frozen\":1,\"mark_frame\":42,"));

    EXPECT_TRUE(has(run("{\"cmd\":\"capture_mark\",\"id\":5,\"op\":\"release\"}"), "\"frozen\":0,"));
    EXPECT_EQ(present_image_ring_frozen(), 0);
    // After the release a mark takes effect again and takes the current frame, 50. The count goes
    // to 2, so a release clears the freeze but not the number of marks taken.
    const std::string again = run("{\"cmd\":\"capture_mark\",\"id\":6,\"op\":\"mark\"}");
    EXPECT_TRUE(has(again, "\"frozen\":1,\"mark_frame\":50,\"count\":2,")) << again;
}

TEST_F(PictureCommands, WideCaptureNeedsNativeWideAndTreatsScaleZeroAsOne) {
    const RendererBackendOps ops = wide_ops();
    render_use_backend(&ops);
    int w = 0, h = 0;
    // The capture function returns null on success and an error text otherwise. A backend that can
    // draw wide is not enough by itself: with no extra width in use the capture is refused before
    // any file is made.
    EXPECT_STREQ(dbg_wide_capture_png("wide.png", &w, &h), "native-wide not engaged (extra=0; need a wide game frame)");
    EXPECT_FALSE(fs::exists("wide.png"));

    gpu_ws_set_full_2d(true);  // a 3D scene: native-wide engages
    gpu_ws_set_display_aspect(16, 9, 0, 0, 2);
    // At 16:9 a picture of 240 lines is 240 * 16 / 9 = 426 pixels wide, rounded down. That is 106
    // more than the native 320.
    ASSERT_EQ(gpu_ws_extra_width(), 106);
    g_wide_calls = 0;
    EXPECT_EQ(dbg_wide_capture_png("wide.png", &w, &h), nullptr);
    EXPECT_EQ(g_wide_calls, 1);
    // The width is (320 + 106) times the scale. The backend reports a scale of 0, which would give
    // an empty picture if it were used as it stands.
    EXPECT_EQ(w, 426) << "scale 0 counts as 1";
    EXPECT_EQ(h, 240);
    const png_picture::Picture pic = png_picture::load_png("wide.png");
    ASSERT_EQ(pic.width, w);
    EXPECT_EQ(pic.rgb[0], 0x33);
    EXPECT_EQ(pic.rgb[2], 0x99);

    // screenshot runs the wide shot now, to its default name.
    EXPECT_TRUE(has(run("{\"cmd\":\"screenshot\",\"id\":7}"), "\"path\":\"psx_wide.png\""));
    EXPECT_TRUE(fs::exists("psx_wide.png"));
    EXPECT_FALSE(fs::exists("psx_screenshot.png"));
    // The mark takes the wide picture.
    frame_counter = 9;
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_mark\",\"id\":8,\"op\":\"mark\"}"), "\"wide_ok\":1,"));
    EXPECT_TRUE(fs::exists("capture_mark_9_wide.png"));
}

// The screenshot command reads the display as it is now and the ring command reads the entry
// recorded for frame 70. Nothing is drawn between the two, so the pictures must match byte for
// byte.
TEST_F(PictureCommands, ScreenshotEqualsTheDisplayRingPictureOfItsFrame) {
    capture_frame(70);
    EXPECT_TRUE(has(run("{\"cmd\":\"screenshot_file\",\"id\":1}"),
                    "{\"id\":1,\"ok\":true,\"path\":\"psx_screenshot.png\",\"width\":320,\"height\":240}"));
    const std::string got = run("{\"cmd\":\"display_ring_get\",\"id\":2,\"frame\":70,\"path\":\"ring.png\"}");
    EXPECT_TRUE(has(got, "\"frame\":70,\"path\":\"ring.png\",\"width\":320,\"height\":240,\"depth24\":0")) << got;
    const png_picture::Picture a = png_picture::load_png("psx_screenshot.png"), b = png_picture::load_png("ring.png");
    ASSERT_EQ(a.width, 320);
    EXPECT_TRUE(a.rgb == b.rgb);

    // Frame 70 sits in entry 6: frame 6 and frame 134 are not there.
    for (const char* frame : {"6", "134"})
        EXPECT_TRUE(has(run(std::string("{\"cmd\":\"display_ring_get\",\"id\":3,\"frame\":") + frame +
                            ",\"path\":\"x.png\"}"),
                        "\"error\":\"frame not in display ring\""))
            << frame;
    // The raw copy covers all of VRAM: 1024 * 512 = 524288 words of two bytes, which makes the
    // 1048576 bytes checked next.
    EXPECT_TRUE(has(run("{\"cmd\":\"display_ring_aux\",\"id\":4,\"frame\":70,\"path\":\"vram.bin\"}"),
                    "\"vram_words\":524288}"));
    EXPECT_EQ(fs::file_size("vram.bin"), 1048576u);
    EXPECT_TRUE(has(run("{\"cmd\":\"display_ring_stats\",\"id\":5}"),
                    "\"capacity\":64,\"valid\":1,\"oldest_frame\":70,\"newest_frame\":70}"));

    struct Case {
        const char* request;
        const char* error;
    };
    // A negative frame counts as missing, and absolute or parent paths fail like a file that
    // cannot be opened. The present image ring is empty here, so its last case shows the answer
    // for a well-formed request that finds nothing.
    for (const Case& c : {Case{"{\"cmd\":\"display_ring_get\",\"path\":\"x.png\"}", "missing frame"},
                          Case{"{\"cmd\":\"display_ring_get\",\"frame\":-1,\"path\":\"x.png\"}", "missing frame"},
                          Case{"{\"cmd\":\"display_ring_aux\",\"frame\":70}", "missing path"},
                          Case{"{\"cmd\":\"display_ring_get\",\"frame\":70,\"path\":\"../x.png\"}", "cannot open file"},
                          Case{"{\"cmd\":\"screenshot_file\",\"path\":\"/tmp/x.png\"}", "cannot open file"},
                          Case{"{\"cmd\":\"host_osd_shot\"}", "need path"},
                          Case{"{\"cmd\":\"dynres_force\"}", "need scale (0 releases)"},
                          Case{"{\"cmd\":\"dynres_check\"}", "need seq"},
                          Case{"{\"cmd\":\"dynres_check\",\"seq\":\"2,2\"}", "runtime scale steps are not available"},
                          Case{"{\"cmd\":\"present_image_ring_get\",\"sequence\":3}", "need frame or sequence and path"},
                          Case{"{\"cmd\":\"present_image_ring_get\",\"frame\":3,\"path\":\"p.png\"}",
                               "image not in presented-image ring"}})
        EXPECT_TRUE(has(run(c.request), std::string("\"error\":\"") + c.error + "\"")) << c.request;
}

TEST_F(PictureCommands, WideDisplaysAreCutTo640AndDisabledOnesRefused) {
    gpu_write_gp1(0x06000000u | (0xB00u + 2816u) << 12 | 0x200u);  // 2816 clocks / 4 = 704
    gpu_write_gp1(0x08000027);                                      // 640, interlaced 480
    EXPECT_TRUE(has(run("{\"cmd\":\"screenshot_file\",\"id\":1,\"path\":\"w.png\"}"), "\"width\":640,\"height\":480}"));
    EXPECT_EQ(png_picture::load_png("w.png").width, 640);
    // Bit 0 of this command turns the display off. All three screenshot commands must then refuse
    // instead of writing a picture of whatever VRAM holds.
    gpu_write_gp1(0x03000001);
    for (const char* cmd : {"screenshot_file", "screenshot_hires", "screenshot_wide_hires"})
        EXPECT_TRUE(has(run(std::string("{\"cmd\":\"") + cmd + "\"}"), "\"error\":\"display disabled\"")) << cmd;
}

TEST_F(PictureCommands, PresentImageRingCommandsReportAndWriteThePicture) {
    const std::vector<u8> px = flat_bgra(320, 240, 255, 0, 0);
    present_image_ring_put_scaled(12, px.data(), 320, 240, 320);
    EXPECT_TRUE(has(run("{\"cmd\":\"present_image_ring_stats\",\"id\":1}"),
                    "\"oldest\":12,\"newest\":12,\"count\":1,\"oldest_sequence\":1,\"newest_sequence\":1,\"frozen\":0,"
                    "\"capacity\":600,\"height\":120}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"present_image_ring_get\",\"id\":2,\"sequence\":1,\"path\":\"p.png\"}"),
                    "\"frame\":12,\"sequence\":1,\"width\":160,\"height\":120}"));
    const png_picture::Picture p = png_picture::load_png("p.png");
    ASSERT_EQ(p.width, 160);
    EXPECT_EQ(p.rgb[0], 248);
    // A lookup by sequence reports both numbers, but a lookup by frame answers -1 as the sequence.
    // A client that needs the sequence has to ask by it.
    EXPECT_TRUE(has(run("{\"cmd\":\"present_image_ring_get\",\"id\":3,\"frame\":12,\"path\":\"q.png\"}"),
                    "\"sequence\":-1,"));
}

// ---- mods, netplay and presentation rings -----------------------------------

class PresentationRings : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        KelvaneV4::mod_counters_reset();
        dbg_gpu_timeline_reset();
    }
};

TEST_F(PresentationRings, CountersTimingsAndNetplayAnswerTheirRecords) {
    // Counter names lose the characters that JSON would have to escape: the quote, the backslash
    // and the control character go, which leaves "abc". The package name further down is treated
    // differently, as it keeps its quote and is escaped in the reply.
    KelvaneV4::mod_counter_add("a\"b\\c\x01", 3);
    const std::string counters = run("{\"cmd\":\"mod_counters\",\"id\":1}");
    EXPECT_TRUE(has(counters, "\"counters\":[{\"name\":\"abc\",\"count\":3,")) << counters;
    EXPECT_TRUE(has(counters, "],\"overflow\":0}"));

    // The fixture does not reset the launch timings, so other tests may have added some already.
    // The total is read first and the checks below use the difference. One record is enough space
    // because only the total matters.
    const u64 before = [] {
        u64 total = 0;
        LaunchPhaseRecord r[1];
        mod_launch_timings_read(r, 1, &total, nullptr);
        return total;
    }();
    // Each pass builds and destroys one scope and so adds one record. 300 records are more than
    // the 256 the ring holds, so it overflows even when it was empty: from zero the reply shows
    // total 300 and overwritten 44.
    for (int i = 0; i < 300; ++i) LaunchPhaseScope scope(0, "pkg\"x", "feat");
    const std::string timings = run("{\"cmd\":\"host_launch_timings\",\"id\":2,\"count\":1000}");
    const u64 total = before + 300;
    EXPECT_TRUE(has(timings, "\"capacity\":256,\"total\":" + std::to_string(total) +
                                 ",\"overwritten\":" + std::to_string(total - 256) + ","))
        << timings.substr(0, 300);
    // The requested count is limited at both ends: 1000 is cut to the 256 records held, and 0 is
    // raised to one record in the check two lines down.
    EXPECT_EQ(dbg_reply_check::count(timings, "{\"seq\":"), 256);
    EXPECT_TRUE(has(timings, "\"package\":\"pkg\\\"x\",\"feature\":\"feat\""));
    EXPECT_EQ(dbg_reply_check::count(run("{\"cmd\":\"host_launch_timings\",\"count\":0}"), "{\"seq\":"), 1);

    EXPECT_TRUE(has(run("{\"cmd\":\"netplay_status\",\"id\":3}"),
                    "{\"id\":3,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\","));
    EXPECT_TRUE(has(run("{\"cmd\":\"resident_status\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"packs\":[]}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"resident_events\",\"id\":5,\"frame_hi\":-7}"),
                    "{\"id\":5,\"ok\":true,\"total\":0,\"capacity\":8192,\"entries\":[]}"));
    const std::string render = run("{\"cmd\":\"render_thread\",\"id\":6}");
    EXPECT_TRUE(has(render, "{\"id\":6,\"ok\":true,\"active\":0,\"held\":0,")) << render;
    EXPECT_TRUE(has(render, "\"recent_acquires\":[],\"present_thread\":{\"active\":0,")) << render;
    const std::string frame_gen = run("{\"cmd\":\"frame_gen\",\"id\":7}");
    EXPECT_TRUE(has(frame_gen, "{\"id\":7,\"ok\":true,\"enabled\":0,\"active\":0,\"forced\":0,")) << frame_gen;
    EXPECT_TRUE(has(frame_gen, "\"end_phase\":0}")) << frame_gen;
}

TEST_F(PresentationRings, TimelineCoversTheNewestEightFramesByDefault) {
    // Records one event for each of the frames 0 to 19. A request without a range covers the
    // newest eight frames, so the first event listed must be that of frame 12.
    for (u64 f = 0; f < 20; ++f) {
        frame_counter = f;
        dbg_gpu_timeline_record(1, static_cast<u32>(f), 0);
    }
    const std::string all = run("{\"cmd\":\"gpu_timeline\",\"id\":1}");
    EXPECT_TRUE(has(all, "\"total\":20,\"frames\":[0,19],\"events\":[[12,")) << all;
    // The separator stands between two events, so eight events contain it seven times. In the same
    // way the range -4 to 1 holds frames 0 and 1 and has one separator.
    EXPECT_EQ(dbg_reply_check::count(all, "],["), 7) << "frames 12 to 19";
    EXPECT_TRUE(has(all, "\"truncated\":false}"));
    EXPECT_EQ(dbg_reply_check::count(run("{\"cmd\":\"gpu_timeline\",\"from\":-4,\"to\":1}"), "],["), 1);
    frame_counter = 0;
}

TEST_F(PresentationRings, ResidentEventsListTheServedReadsOfTheFrameRange) {
    for (u64 f = 0; f < 3; ++f) {
        frame_counter = f;
        resident_read_event_record("pack_read", static_cast<s32>(f), 100 + static_cast<u32>(f), 2048, f != 1);
    }
    // Frames 1 and 2 both match the lower bound, and a count of 1 keeps the newer of them.
    // Sequence numbers start at 0 here, so the third read has number 2; it was served, unlike the
    // read of frame 1.
    const std::string reply = run("{\"cmd\":\"resident_events\",\"id\":8,\"frame_lo\":1,\"count\":1}");
    EXPECT_TRUE(has(reply, "{\"id\":8,\"ok\":true,\"total\":3,\"capacity\":8192,\"entries\":[{\"seq\":2,\"frame\":2,"))
        << reply;
    EXPECT_TRUE(has(reply, "\"op\":\"pack_read\",\"file\":2,\"lba\":102,\"bytes\":2048,\"served\":1}]}")) << reply;
    // The fixture's reset does not cover these events, so they are cleared by hand. The test of
    // the empty records expects a total of 0 and would fail after this one otherwise.
    resident_events_reset();
    frame_counter = 0;
}

TEST_F(PresentationRings, RefusedRequestsAnswerTheirTexts) {
    struct Case {
        const char* request;
        const char* error;
    };
    for (const Case& c :
         {Case{"{\"cmd\":\"resident_events\",\"count\":0}", "count must be positive"},
          Case{"{\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":5}", "to < from"},
          Case{"{\"cmd\":\"frame_perf\"}", "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"}})
        EXPECT_TRUE(has(run(c.request), std::string("\"error\":\"") + c.error + "\"")) << c.request;
}

// ---- settings and state commands -------------------------------------------

class SettingCommands : public PictureCommands {
protected:
    // The base class prepares the folder and the GPU before the settings are cleared. TearDown
    // runs the other way round, so the settings are cleared while the base state is still in
    // place.
    void SetUp() override {
        PictureCommands::SetUp();
        clear();
    }
    void TearDown() override {
        clear();
        PictureCommands::TearDown();
    }
    // These options live in several modules as process-wide state, and the tests below change them
    // through commands. A new setting command needs its reset added here, or its value carries
    // over into the next test. A tolerance of -1 selects the default.
    static void clear() {
        gl_options_reset();
        render_pass_diag_reset();
        vr_reset();
        gte_view_reset();
        shell_service_reset();
        pgxp_set_tolerance(-1.0f);
        gpu_ws_backdrop_settings_reset();
    }
    // Returns the text between the marker, which is 9 characters long, and the next quote. A reply
    // without an error comes back whole behind "(ok) ", so a request that unexpectedly succeeds
    // fails the comparison and shows what it answered.
    static std::string error(const std::string& request) {
        const std::string reply = run(request);
        const size_t at = reply.find("\"error\":\"");
        if (at == std::string::npos) return "(ok) " + reply;
        return reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
    }
};

TEST_F(SettingCommands, OptionValuesOutOfRangeAreMappedNotRefused) {
    struct Case {
        const char* request;
        const char* reply;
    };
    // The order of the cases matters, because values carry over from one to the next. Post_aa -1
    // answers the 2 set just before it, aniso 32 is cut to 16 while mode 1 remains, and the
    // refused bloom values 2.5 and 0 leave 1.5 and 0.25 standing. A strength sent as a string
    // reads as 0.
    for (const Case& c : {
             Case{"{\"cmd\":\"post_aa\",\"mode\":7}", "\"mode\":0,"},
             Case{"{\"cmd\":\"post_aa\",\"mode\":2}", "\"mode\":2,"},
             Case{"{\"cmd\":\"post_aa\",\"mode\":-1}", "\"mode\":2,"},
             Case{"{\"cmd\":\"dithering\",\"mode\":3}", "\"mode\":0}"},
             Case{"{\"cmd\":\"dithering\",\"mode\":2}", "\"mode\":2}"},
             Case{"{\"cmd\":\"gl_ws_ablate\",\"mode\":4}", "\"mode\":0}"},
             Case{"{\"cmd\":\"gl_ws_ablate\",\"mode\":3}", "\"mode\":3}"},
             Case{"{\"cmd\":\"texture_lod\",\"mode\":1}", "\"mode\":1,\"aniso\":1}"},
             Case{"{\"cmd\":\"texture_lod\",\"aniso\":32}", "\"mode\":1,\"aniso\":16}"},
             Case{"{\"cmd\":\"bloom\",\"strength\":1.5,\"threshold\":0.25}", "\"strength\":1.500,\"threshold\":0.250,"},
             Case{"{\"cmd\":\"bloom\",\"strength\":2.5,\"threshold\":0}", "\"strength\":1.500,\"threshold\":0.250,"},
             Case{"{\"cmd\":\"bloom\",\"strength\":\"0.8\"}", "\"strength\":0.000,"},
             Case{"{\"cmd\":\"gl_wide_fast\",\"on\":0}", "\"on\":0}"},
             Case{"{\"cmd\":\"gl_texwin_batch\",\"on\":5}", "\"on\":1}"},
             Case{"{\"cmd\":\"fmv_chroma\",\"on\":1}", "\"on\":1,\"frames\":0}"},
             Case{"{\"cmd\":\"gl_interp\"}", "\"source\":\"vblank\","},
         }) {
        const std::string reply = run(c.request);
        EXPECT_TRUE(has(reply, c.reply)) << c.request << "\n" << reply;
    }
    // The length starts at 99 so that the 0 checked below must have been written by the call. The
    // handler is run directly and its reply buffer is then examined.
    size_t length = 99;
    dbg_run_handler(dbg_command_find("synth_recurse")->handler, 1, "{\"cmd\":\"synth_recurse\"}");
    dbg_reply_text(&length);
    EXPECT_EQ(length, 0u) << "no reply line at all";
}

TEST_F(SettingCommands, RequestsTheStateRefusesAnswerTheirTexts) {
    struct Case {
        const char* request;
        const char* error;
    };
    // Some cases fix the order of the checks. Stereo_dump with count 0 complains about the count
    // when a path is given and about the path when it is not, so the path is checked first.
    // Ws_margin accepts 0 and above to force and -1 to clear, which makes -2 the first refused
    // value.
    for (const Case& c : {
             Case{"{\"cmd\":\"gl_fbo_peek\",\"x\":1020,\"w\":8}", "GL pipeline inactive or rect out of range"},
             Case{"{\"cmd\":\"gl_vram_diff\"}", "GL pipeline inactive"},
             Case{"{\"cmd\":\"ws_margin\",\"value\":-2}", "missing value (>=0 to force, -1 to clear)"},
             Case{"{\"cmd\":\"ws_margin\"}", "missing value (>=0 to force, -1 to clear)"},
             Case{"{\"cmd\":\"ws_hud_mode\"}", "missing tag_rects (0|1)"},
             Case{"{\"cmd\":\"ws_aspect\",\"num\":0,\"den\":3}", "need num>0 den>0 (4 3 = squash off)"},
             Case{"{\"cmd\":\"display_aspect\",\"adaptive\":1}", "invalid display aspect (4:3 or wider, terms 1..99)"},
             Case{"{\"cmd\":\"display_aspect\",\"num\":3,\"den\":4}", "invalid display aspect (4:3 or wider, terms 1..99)"},
             Case{"{\"cmd\":\"window_size\",\"w\":63,\"h\":480}", "need a window and 64<=w,h<=16384"},
             Case{"{\"cmd\":\"ws_census\"}", "missing start/end (or action on|off)"},
             Case{"{\"cmd\":\"ws_aspect_cone_site\"}", "missing address"},
             Case{"{\"cmd\":\"ws_aspect_cone_site\",\"address\":\"80012345\"}", "aspect-cone site not configured"},
             Case{"{\"cmd\":\"mem_words\"}", "missing addr"},
             Case{"{\"cmd\":\"openxr_control\",\"enable\":1}", "OpenXR enable refused (not compiled or rendering)"},
             Case{"{\"cmd\":\"stereo_dump\",\"count\":0,\"path\":\"s\"}", "count must be 1..100"},
             Case{"{\"cmd\":\"stereo_dump\",\"count\":0}", "missing path"},
             Case{"{\"cmd\":\"render_pass_dump\",\"count\":3}", "missing path"},
         })
        EXPECT_EQ(error(c.request), c.error) << c.request;
}

TEST_F(SettingCommands, DisplayAndWidescreenSettingsReportTheStateAfter) {
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_margin\",\"id\":1,\"value\":-1}"), "{\"id\":1,\"ok\":true,\"override\":-1,"));
    // A wide aspect is set first so that the change to 4:3 has something to undo. Afterwards the
    // numerator and denominator are equal, a ratio of one, which means no squash.
    gte_set_wide_aspect(16, 9);
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_aspect\",\"num\":4,\"den\":3}"), "\"num\":4,\"den\":3}"));
    EXPECT_EQ(gte_view_settings().wide_num, gte_view_settings().wide_den) << "4:3 switches the squash off";
    EXPECT_TRUE(has(run("{\"cmd\":\"display_aspect\",\"adaptive\":1,\"num\":0,\"den\":0}"),
                    "\"num\":0,\"den\":0,\"adaptive\":1}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"scanline\",\"on\":1,\"pct\":40}"), "\"scanlines\":1,\"strength_pct\":40}"));
    // A strength of 150 is out of range and leaves the earlier 40 in place, and the missing "on"
    // leaves the scanlines on. The next line shows that 0 is a valid strength and not a missing
    // one.
    EXPECT_TRUE(has(run("{\"cmd\":\"scanline\",\"pct\":150}"), "\"scanlines\":1,\"strength_pct\":40}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"scanline\",\"pct\":0}"), "\"strength_pct\":0}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"debug_key\",\"id\":2,\"key\":5}"),
                    "{\"id\":2,\"ok\":false,\"state\":\"unavailable (debug tools not built)\"}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"debug_key\",\"id\":3,\"key\":50}"), "{\"id\":3,\"ok\":false,\"state\":\"\"}"));

    EXPECT_TRUE(has(run("{\"cmd\":\"ws_backdrop_margin\"}"), "\"margin\":0,\"mode\":\"off\"}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_backdrop_margin\",\"m\":-2}"), "\"margin\":-2,\"mode\":\"adaptive\"}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_backdrop_margin\",\"m\":-5}"), "\"margin\":-5,\"mode\":\"whole-row\"}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_backdrop_margin\"}"), "\"margin\":-5,")) << "no m: only reports";
    // A threshold below zero is stored as 0. The 30 percent set here is still in force in the next
    // request, which does not name it.
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_backdrop_stretch\",\"pct\":30,\"thresh\":-1}"),
                    "\"on\":1,\"pct\":30,\"thresh\":0,\"mode\":0,"));
    // An address may be a hex string or a plain number: 2147614720 is 0x80020000. Both are
    // reported without the top address bits, as 00010000 and 00020000.
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_dbg_stretch\",\"mode\":2,\"lo\":\"80010000\",\"hi\":2147614720}"),
                    "\"mode\":2,\"on\":1,\"pct\":30,\"lo\":\"00010000\",\"hi\":\"00020000\",\"clut\":\"0000\","));

    // VRAM beyond column 1023 reads as zeros.
    for (int x = 1020; x < 1024; ++x) gpu_vram()[x] = static_cast<u16>(0x1230 + x - 1020);
    // Eight words are asked for at column 1020, but the row has just four left. The reply keeps
    // the full length, with the values 1230 to 1233 first and four zero words after them, and does
    // not wrap to the next row.
    EXPECT_TRUE(has(run("{\"cmd\":\"vram_peek\",\"x\":1020,\"w\":8}"),
                    "\"x\":1020,\"y\":0,\"w\":8,\"h\":1,\"hex\":\"12301231123212330000000000000000\"}"));
}

TEST_F(SettingCommands, CensusDumpWritesTheRowsOfTheAskedFramesOnly) {
    EXPECT_TRUE(has(run("{\"cmd\":\"ws_census\",\"action\":\"on\"}"), "\"on\":1,"));
    for (u64 frame : {777777ull, 777777ull, 777778ull}) {
        frame_counter = frame;
        // Three words make one rectangle: the command with its colour, the position 16,16 and the
        // size 8 x 8. Each pass therefore adds one census row, two for frame 777777 and one for
        // 777778.
        for (u32 w : {0x60FFFFFFu, 0x00100010u, 0x00080008u}) gpu_write_gp0(w);
    }
    const std::string reply = run("{\"cmd\":\"ws_census\",\"start\":777777,\"end\":777777,\"out\":\"c.csv\"}");
    EXPECT_TRUE(has(reply, "\"rows\":2,\"path\":\"c.csv\",")) << reply;
    std::ifstream in("c.csv");
    std::string header, row;
    std::getline(in, header);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    // A row of the asked frame counts 1 and any other row counts 100, so a single foreign row
    // pushes the total past the expected 2.
    int rows = 0;
    while (std::getline(in, row)) rows += row.rfind("777777,", 0) == 0 ? 1 : 100;
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(error("{\"cmd\":\"ws_census\",\"start\":0,\"end\":0,\"out\":\"../c.csv\"}"), "census dump: cannot open file");
}

TEST_F(SettingCommands, PgxpRingsFilterAndClampAsAsked) {
    // The triangle ring is not cleared between tests, so its running total is noted first. The
    // three triangles logged next get the numbers before, before + 1 and before + 2.
    const u64 before = pgxp_tri_ring_view(nullptr, nullptr);
    // Three triangles; only the second has a vertex at x 100..200.
    for (s16 x : {s16{-500}, s16{150}, s16{1500}}) {
        PgxpTriangleRecord t{};
        t.frame = 4242;
        t.opcode = 0x20;
        // All three vertices share one position, so a triangle is either fully inside the asked x
        // range or fully outside it. For 100..200 that leaves the one at 150; without an upper
        // bound the one at 1500 counts too.
        for (PgxpTriangleVertex& v : t.v) v.x = x, v.y = 10;
        pgxp_log_triangle(&t);
    }
    auto listed = [](const std::string& reply) { return dbg_reply_check::count(reply, "{\"seq\":"); };
    EXPECT_EQ(listed(run("{\"cmd\":\"pgxp_tri_ring\",\"frame\":4242}")), 3);
    EXPECT_EQ(listed(run("{\"cmd\":\"pgxp_tri_ring\",\"frame\":4242,\"x0\":100,\"x1\":200}")), 1);
    EXPECT_EQ(listed(run("{\"cmd\":\"pgxp_tri_ring\",\"frame\":4242,\"x0\":100}")), 2) << "x1 defaults to 2047";
    EXPECT_EQ(listed(run("{\"cmd\":\"pgxp_tri_ring\",\"frame\":4242,\"x1\":0}")), 3) << "no x0: no box";
    const std::string one = run("{\"cmd\":\"pgxp_tri_ring\",\"frame\":4242,\"count\":0}");
    // A count of 0 is raised to one, and the limit keeps the newest match, which is the third
    // triangle.
    EXPECT_EQ(listed(one), 1);
    EXPECT_TRUE(has(one, "\"seq\":" + std::to_string(before + 2) + ",")) << "the newest one";

    EXPECT_TRUE(has(run("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\",\"index\":30,\"count\":10}"),
                    "\"key\":\"0x00000021\""));
    const std::string gpr = run("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\",\"index\":30,\"count\":10}");
    // Ten entries from index 30 are asked for, but the space ends at 33 (0x21), so the list is cut
    // to the four entries 30 to 33.
    EXPECT_EQ(dbg_reply_check::count(gpr, "{\"key\":"), 4) << gpr;

    EXPECT_TRUE(has(run("{\"cmd\":\"pgxp\",\"tolerance\":\"0.25\"}"), "\"tolerance\":0.250,"));
    EXPECT_TRUE(has(run("{\"cmd\":\"pgxp\",\"tolerance\":-1}"), "\"tolerance\":-1.000,")) << "the default";
    EXPECT_TRUE(has(run("{\"cmd\":\"pgxp_miss_ring\",\"count\":-5}"), "\"entries\":[]}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"host_profile\",\"id\":4}"),
                    "{\"id\":4,\"ok\":true,\"supported\":0,\"seq\":0,\"image_base\":\"0x0\",\"samples\":0,"
                    "\"unbinned\":0,\"top\":[]}"));
    // Starts at 1 so that a 0 can only come from the call. Whether the store ring exists depends
    // on what ran earlier in the process, so the error text is checked only when the ring has no
    // capacity.
    u32 capacity = 1;
    pgxp_store_ring_view(nullptr, &capacity);
    if (capacity == 0)
        EXPECT_EQ(error("{\"cmd\":\"pgxp_store_ring\"}"), "pgxp store ring not allocated (engine never armed)");
}

TEST_F(SettingCommands, VrBridgeAndRenderPassesAnswerTheirNeutralState) {
    const std::string stats = run("{\"cmd\":\"openxr_stats\",\"id\":1}");
    EXPECT_TRUE(has(stats, "\"stage\":\"off\","));
    // Both requests carry the same id, so the replies can be compared as whole strings. A control
    // request without members must change nothing and only report.
    EXPECT_EQ(run("{\"cmd\":\"openxr_control\",\"id\":1}"), stats) << "no members: exactly openxr_stats";
    EXPECT_TRUE(has(run("{\"cmd\":\"openxr_control\",\"enable\":0}"), "\"stage\":\"not_compiled\","));
    EXPECT_TRUE(has(run("{\"cmd\":\"openxr_hands\"}"), "\"age_ms\":4294967295,"));
    const std::string views = run("{\"cmd\":\"openxr_views\"}");
    // Exactly one line break means that both eyes are answered in one reply line.
    EXPECT_EQ(dbg_reply_check::count(views, "\n"), 1);
    EXPECT_TRUE(has(views, "{\"eye\":0,") && has(views, "{\"eye\":1,"));
    // A count of -1 is accepted and echoed, but no dump is armed by it, as the next line checks.
    EXPECT_TRUE(has(run("{\"cmd\":\"render_pass_dump\",\"count\":-1,\"path\":\"p\"}"), "\"count\":-1}"));
    EXPECT_EQ(pass_dump_armed(), 0);
    // Leaving out "on" means 1, so the bare command switches the refusal on and an explicit 0 is
    // needed to switch it off.
    EXPECT_TRUE(has(run("{\"cmd\":\"render_pass_refuse\"}"), "\"on\":1,"));
    EXPECT_TRUE(has(run("{\"cmd\":\"render_pass_refuse\",\"on\":0}"), "\"on\":0,"));
    const std::string passes = run("{\"cmd\":\"render_pass_stats\"}");
    EXPECT_TRUE(has(passes, "\"last_failure\":null,\"last_abort_detail\":\"\","));
    EXPECT_TRUE(has(run("{\"cmd\":\"stereo_stats\"}"), "\"captures\":[]}"));
}

}  // namespace
}  // namespace picture_commands_test
