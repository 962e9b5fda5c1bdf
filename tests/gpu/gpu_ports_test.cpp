// GP0 and GP1 ports, GPUSTAT and GPUREAD, VBlank and the frame hook.
#include "gpu_fixture.h"

#include "core/cpu/cpu_state.h"
#include "gpu/gpu_internal.h"

#include <cstdlib>
#include <vector>

namespace {

// Drives the GPU through its ports: GP0 and GP1 words go in, and GPUSTAT, GPUREAD, VRAM and the
// backend log are checked. Most tests follow one command through the GP0 states, from idle through
// collecting, polyline or upload and back to idle. The rest cover what happens at VBlank, such as
// the line flag, the frame hook and the ages of the split halves. Some change settings outside the
// GPU, such as an environment variable, the hook or the execution phase, and put them back before
// they end.
struct WordsCase {
    int lo, hi, words;
};

// The result -1 marks polylines, whose length is known only when the terminator comes, and 0 marks
// opcodes that are unknown. The lookup needs no GPU state, so there is no fixture.
TEST(GpuCommandWords, MatchesTableForEveryOpcode) {
    const WordsCase table[] = {
        {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},
        {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},
        {0x3C, 0x3F, 12}, {0x40, 0x47, 3},  {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1},
        {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},
        {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xDF, 3},
        {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
    };
    int covered = 0;
    for (const WordsCase& c : table)
        for (int op = c.lo; op <= c.hi; ++op, ++covered)
            EXPECT_EQ(gpu_gp0_command_words(static_cast<u8>(op)), c.words) << std::hex << op;
    // Counts the opcodes visited, so a range left out of the table fails here and is not silently
    // untested.
    EXPECT_EQ(covered, 256);
}

using GpuPorts = GpuTest;

// 0x14800000 is bits 28, 26 and 23. Bit 23 means that the display is disabled, so the reset must
// undo the earlier display-on command.
TEST_F(GpuPorts, StatusAfterResetIsDisplayDisabledAndReady) {
    EXPECT_EQ(gpu_read_status(), 0x14800000u);
    gpu_write_gp1(0x08000009);  // PAL, 320 wide
    gpu_write_gp1(0x03000000);  // display on
    gpu_write_gp1(0x00000000);  // reset: back to NTSC and disabled
    EXPECT_EQ(gpu_read_status(), 0x14800000u);
}

// Draw mode bits 0 to 10 keep their places in the status, while the display mode lands from bit 17
// up. Bit 23 stays set because the display was never switched on, and bit 25 appears with DMA
// direction 2; it is clear after a reset.
TEST_F(GpuPorts, StatusComposesDrawModeAndDisplayFields) {
    gp0({0xE100063Fu});          // page x 15, y 1, semi 1, 4-bit, dither, to display
    gpu_write_gp1(0x0800003Fu);  // hres1 3, vres, PAL, 24-bit, interlace
    gpu_write_gp1(0x04000002u);  // DMA direction 2
    EXPECT_EQ(gpu_read_status(),
              0x3Fu | 1u << 9 | 1u << 10 | 3u << 17 | 1u << 19 | 1u << 20 | 1u << 21 |
                  1u << 22 | 1u << 23 | 1u << 25 | 1u << 26 | 1u << 28 | 2u << 29);
}

TEST_F(GpuPorts, FillCollectsThreeWordsAndSingleWordCommandsRunAtOnce) {
    gp0({0x02FF0000u, 0x00000000u});
    // Two of the three words have arrived, so nothing may reach the backend yet.
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(gpu_st.gp0_state, GP0_COLLECT);
    gp0({0x00100010u});
    EXPECT_EQ(log_text(), "fill 0 0 16 16 0x7c00\n");
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
    // Each of these is complete in one word. The first two leave no call, so the texture window
    // call is the last in the log.
    gp0({0x00000000u, 0xFF000000u, 0xE2000000u | 0x12345u});
    EXPECT_EQ(recording_backend_log().back(), "set_texture_window 0x12345");
}

TEST_F(GpuPorts, UnknownGp0OpcodeIsFatal) {
    EXPECT_EXIT(gpu_write_gp0(0xF1234567u), ::testing::ExitedWithCode(1),
                "GPU GP0 unknown command 0xF1 \\(word 0xF1234567\\)");
}

// The command is cut to six bits before it is looked up: 0xE0 & 0x3F = 0x20. The message names the
// masked command but prints the word as it was written.
TEST_F(GpuPorts, UnknownGp1CommandsAreFatalAfterMasking) {
    EXPECT_EXIT(gpu_write_gp1(0x09000001u), ::testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
    EXPECT_EXIT(gpu_write_gp1(0xE0000000u), ::testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x20 \\(word 0xE0000000\\)");
}

TEST_F(GpuPorts, Gp1CommandsAboveThreeFAliasLowerOnes) {
    gpu_write_gp1(0x48000008u);  // acts as 0x08: PAL
    EXPECT_EQ((gpu_read_status() >> 20) & 1, 1u);
    gpu_write_gp1(0x43000000u);  // acts as 0x03: display on
    EXPECT_EQ((gpu_read_status() >> 23) & 1, 0u);
}

// The drawing area is only the column x = 0, yet the segment from x = 16 to 32 is still passed on,
// so polyline segments are not culled by area. The final mask command shows that the terminator
// returned the port to idle.
TEST_F(GpuPorts, FlatPolylineDrawsSegmentsUntilTerminator) {
    EXPECT_EQ(feed("gp0 e3000000 e407fc00\n"
                   "gp0 480000ff 00000000 00100010 00000020 55555555\n"
                   "gp0 e6000001\n"),
              "set_draw_area 0 0 0 0\n"
              "set_draw_area 0 0 0 511\n"
              "set_semi_transparency 0 0\n"
              "draw_flat_line 0 0 16 16 0x001f\n"
              "draw_flat_line 16 16 32 0 0x001f\n"
              "set_mask_bits 1 0\n");
}

// A line needs two vertices, so the terminator pattern is not looked for at the second one. Its
// fields 0x555 read as 1365 - 2048 = -683, and a y distance of 683 is over the limit of 511.
TEST_F(GpuPorts, PolylineTerminatorAfterFirstVertexIsAVertex) {
    gp0({0x4A0000FFu, 0x00000000u, 0x55555555u});
    // (-683, -683) is too far from (0, 0) to draw but becomes the previous vertex.
    EXPECT_EQ(log_text(), "set_semi_transparency 1 0\n");
    EXPECT_EQ(gpu_st.gp0_state, GP0_POLYLINE_FLAT);
    // From here on the same word does end the polyline.
    gp0({0x55555555u});
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
}

TEST_F(GpuPorts, ShadedPolylineDrawsFromFirstVertexAndColour) {
    // In a shaded polyline a colour comes before each later vertex, and the terminator stands
    // where the next colour would be.
    gp0({0x580000FFu, 0x00000000u, 0x0000FF00u, 0x00100010u, 0x55555555u});
    EXPECT_EQ(log_text(),
              "set_semi_transparency 0 0\n"
              "draw_shaded_line 0 0 0x001f 16 16 0x03e0\n");
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
    EXPECT_EQ(gpu_counters.opcode_counts[0x58], 1u);
}

// An x distance of 1023 is the longest that is drawn. The state call comes once at the start of
// the polyline, so it appears even when no segment is drawn.
TEST_F(GpuPorts, PolylineSegmentsLongerThanTheLimitsAreSkipped) {
    gp0({0x48000000u, 0x00000000u, 0x000003FFu, 0x07FF03FFu, 0x55555555u});
    // (0,0)->(1023,0) is drawn; (1023,0)->(1023,-1) is drawn too.
    EXPECT_EQ(log_text(),
              "set_semi_transparency 0 0\n"
              "draw_flat_line 0 0 1023 0 0x0000\n"
              "draw_flat_line 1023 0 1023 -1 0x0000\n");
    recording_backend_clear();
    gp0({0x48000000u, 0x00000400u, 0x000003FFu, 0x55555555u});  // -1024 -> 1023: 2047 apart
    EXPECT_EQ(log_text(), "set_semi_transparency 0 0\n");
}

// Three pixels need two words; the upper half of the second, 0x4444, is padding and must not reach
// v[8].
TEST_F(GpuPorts, CpuToVramUploadEndsInsideTheSecondWord) {
    gp0({0xA0000000u, 0x00000005u, 0x00010003u, 0x22221111u, 0x44443333u});
    const u16* v = gpu_vram();
    EXPECT_EQ(v[5], 0x1111);
    EXPECT_EQ(v[6], 0x2222);
    EXPECT_EQ(v[7], 0x3333);
    EXPECT_EQ(v[8], 0x0000);
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
    EXPECT_EQ(log_text(),
              "hd_upload 1\n"
              "oversize_upload 5 0 3 1 1111 2222 3333\n"
              "hd_upload 0\n");
}

TEST_F(GpuPorts, UploadWrapsAtTheVramEdges) {
    // The 2 x 2 block starts at the last pixel (1023, 511), so its right column wraps to x = 0 and
    // its lower row to y = 0.
    gp0({0xA0000000u, 0x01FF03FFu, 0x00020002u, 0x00020001u, 0x00040003u});
    const u16* v = gpu_vram();
    EXPECT_EQ(v[511 * 1024 + 1023], 1);
    EXPECT_EQ(v[511 * 1024 + 0], 2);
    EXPECT_EQ(v[1023], 3);
    EXPECT_EQ(v[0], 4);
}

TEST_F(GpuPorts, UploadHonoursMaskBits) {
    // Bit 15 marks the pixel as protected while mask checking is on, so the first upload must skip
    // it and still write its neighbour.
    gpu_vram()[0] = 0x8001;
    gp0({0xE6000002u});  // check mask
    gp0({0xA0000000u, 0x00000000u, 0x00010002u, 0x00220011u});
    EXPECT_EQ(gpu_vram()[0], 0x8001);
    EXPECT_EQ(gpu_vram()[1], 0x0022);
    // This word also turns checking off, so the protected pixel can be overwritten, and each
    // stored pixel gains bit 15: 0x0011 becomes 0x8011.
    gp0({0xE6000001u});  // set mask
    gp0({0xA0000000u, 0x00000000u, 0x00010002u, 0x00220011u});
    EXPECT_EQ(gpu_vram()[0], 0x8011);
    EXPECT_EQ(gpu_vram()[1], 0x8022);
}

TEST_F(GpuPorts, Gp1ResetCommandBufferClosesOpenUpload) {
    // Four pixels need two words but only one is sent, so the upload is still open when the reset
    // arrives.
    gp0({0xA0000000u, 0x00000000u, 0x00020002u, 0x00010001u});
    recording_backend_clear();
    gpu_write_gp1(0x01000000u);
    // The backend was told that an upload had begun, so the reset must send the matching end as
    // well.
    EXPECT_EQ(log_text(), "hd_upload 0\n");
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
    EXPECT_EQ(gpu_st.vram_write_remaining, 0u);
}

// Status bit 27 is set while pixels wait to be read. After the last one, GPUREAD repeats the value
// it returned last.
TEST_F(GpuPorts, GpuReadReturnsPixelsThenTheLatch) {
    gpu_vram()[5 * 1024 + 5] = 0xABCD;
    gp0({0xC0000000u, 0x00050005u, 0x00010001u});
    EXPECT_EQ((gpu_read_status() >> 27) & 1, 1u);
    EXPECT_EQ(gpu_read_data(), 0x0000ABCDu);
    EXPECT_EQ((gpu_read_status() >> 27) & 1, 0u);
    EXPECT_EQ(gpu_read_data(), 0x0000ABCDu);
}

TEST_F(GpuPorts, GpuReadPacksTwoPixelsPerWordAcrossRows) {
    u16* v = gpu_vram();
    v[0] = 1;
    v[1] = 2;
    v[1024] = 3;
    v[1025] = 4;
    gp0({0xC0000000u, 0x00000000u, 0x00020002u});
    EXPECT_EQ(gpu_read_data(), 0x00020001u);
    EXPECT_EQ(gpu_read_data(), 0x00040003u);
    // The transfer ends by itself with the fourth pixel; no further command is needed.
    EXPECT_EQ(gpu_st.vram_read_active, 0u);
}

TEST_F(GpuPorts, InformationRequestsLatchAnswers) {
    gp0({0xE3000000u | 5u << 10 | 7u, 0xE4000000u | 200u << 10 | 300u, 0xE5000000u | 0x7FFu,
         0xE2000000u | 0xABCDEu});
    const struct {
        u32 index, expected;
    } cases[] = {{2, 0xABCDE}, {3, 5u << 10 | 7u}, {4, 200u << 10 | 300u}, {5, 0x7FF}, {7, 2}, {8, 0}};
    // The order matters: index 8 comes last and leaves 0 in the latch, which the request for index
    // 1 below must not change.
    for (const auto& c : cases) {
        gpu_write_gp1(0x10000000u | c.index);
        EXPECT_EQ(gpu_read_data(), c.expected) << c.index;
    }
    gpu_write_gp1(0x10000001u);  // other indices leave the latch
    EXPECT_EQ(gpu_read_data(), 0u);
}

TEST_F(GpuPorts, PollRuleFakesVBlankOnlyWhenSwitchBeginsWithOne) {
    for (const char* value : {"1", "0", "yes"}) {
        setenv("PSX_POLLHACK_VBLANK", value, 1);
        // The switch value is cached, so the cache is dropped before the GPU is reset; otherwise
        // the earlier value could still apply.
        env_cache_reset();
        gpu_module_reset();
        u32 s = 0;
        // No VBlank happens here, so a set bit 31 can come only from the polling rule.
        for (int i = 0; i < 1000; ++i) s = gpu_read_status();
        EXPECT_EQ(s >> 31, value[0] == '1' ? 1u : 0u) << value;
        // A VBlank restarts the count.
        for (int i = 0; i < 500; ++i) gpu_read_status();
        gpu_vblank();
        EXPECT_EQ(gpu_core.gpustat_poll_count, 0u);
    }
    unsetenv("PSX_POLLHACK_VBLANK");
}

// Five writes store four values because the repeated 10 counts once. 50 then pushes out the
// oldest, 10.
TEST_F(GpuPorts, RecentDisplayXKeepsLastFourDistinct) {
    for (u32 x : {10u, 10u, 20u, 30u, 40u}) gpu_write_gp1(0x05000000u | x);
    EXPECT_EQ(gpu_core.recent_display_x_count, 4);
    gpu_write_gp1(0x05000000u | 50u);
    const u32 expected[4] = {20, 30, 40, 50};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gpu_core.recent_display_x[i], expected[i]);
    // 30 is in the list already, so the list keeps its order, but the new y of 7 is still taken.
    gpu_write_gp1(0x05000000u | 30u | 7u << 10);
    EXPECT_EQ(gpu_st.display_area_y, 7u);
    EXPECT_EQ(gpu_core.recent_display_x[3], 50u);
}

// Only a change of height restarts the settle period: 256 - 16 = 240 comes first, the same again
// does nothing, and 240 - 16 = 224 starts three frames and clears the movie edge.
TEST_F(GpuPorts, VerticalRangeChangeIn24BitModeRestartsSettle) {
    gpu_write_gp1(0x08000010u);                      // 24-bit
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);  // first range: no settle
    EXPECT_EQ(gpu_st.fmv_settle_frames, 0);
    EXPECT_EQ(gpu_st.last_display_height, 240u);
    // A marker value, so that the next write shows whether the edge was cleared.
    gpu_st.fmv_upload_right = 900;
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);  // same height: nothing
    EXPECT_EQ(gpu_st.fmv_upload_right, 900u);
    gpu_write_gp1(0x07000000u | 240u << 10 | 16u);
    EXPECT_EQ(gpu_st.fmv_settle_frames, 3);
    EXPECT_EQ(gpu_st.fmv_upload_right, 0u);
    EXPECT_EQ(gpu_st.last_display_height, 224u);
}

TEST_F(GpuPorts, DisplayModeClearsInterlaceFieldAndMovieEdge) {
    gpu_write_gp1(0x08000020u);  // interlace on
    gpu_vblank();                // lcf 1 -> field 0
    gpu_vblank();                // lcf 0 -> field 1
    EXPECT_EQ(gpu_st.interlace_field, 1u);
    gpu_st.fmv_upload_right = 500;
    gpu_write_gp1(0x08000010u);  // depth changes, interlace off
    EXPECT_EQ(gpu_st.interlace_field, 0u);
    EXPECT_EQ(gpu_st.fmv_upload_right, 0u);
}

// Shared by the hook tests; each sets it to 0 before it counts.
int hook_calls = 0;
void count_hook() { ++hook_calls; }

TEST_F(GpuPorts, VBlankTogglesLineFlagAndRunsHook) {
    gpu_vblank();
    EXPECT_EQ(gpu_read_status() >> 31, 1u);
    hook_calls = 0;
    gpu_set_frame_hook(count_hook);
    gpu_vblank();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(gpu_read_status() >> 31, 0u);
    gpu_set_frame_hook(nullptr);
    gpu_vblank();
    EXPECT_EQ(hook_calls, 1);
}

// A deferred hook runs only after a request, and running it uses the request up. Clearing the
// request drops the call altogether.
TEST_F(GpuPorts, DeferredHookRunsOnceAndClears) {
    hook_calls = 0;
    gpu_set_frame_hook(count_hook);
    gpu_run_deferred_frame_hook();
    EXPECT_EQ(hook_calls, 0);
    gpu_request_frame_hook();
    EXPECT_EQ(gpu_frame_hook_pending(), 1);
    gpu_run_deferred_frame_hook();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(gpu_frame_hook_pending(), 0);
    gpu_request_frame_hook();
    gpu_clear_frame_hook_pending();
    gpu_run_deferred_frame_hook();
    EXPECT_EQ(hook_calls, 1);
    gpu_set_frame_hook(nullptr);
}

// A half drawn since the last VBlank gets age 0, and the other grows by one but stops at 255 and
// does not wrap to 0. The VBlank also clears the drawn flag, so the left half is 1 at the next.
TEST_F(GpuPorts, VBlankAgesSplitHalves) {
    gpu_core.left_age = 3;
    gpu_core.right_age = 255;
    gpu_core.split_left_drawn = 1;
    gpu_vblank();
    EXPECT_EQ(gpu_core.left_age, 0);
    EXPECT_EQ(gpu_core.right_age, 255);
    gpu_vblank();
    EXPECT_EQ(gpu_core.left_age, 1);
}

// A guest drawing a vertical split screen sets the drawing area to one half,
// then the other, every frame. The ages the probe reports are the VBlanks
// since each half was last drawn, and the split counts as live while both
// are at most 8 frames old.
TEST_F(GpuPorts, SplitHalvesDrawnByTheGuestAgeAtVBlank) {
    gpu_write_gp1(0x08000001u);  // 320 x 240 (the reset's display ranges)
    gpu_write_gp1(0x03000000u);  // display on
    auto area = [](u32 left, u32 right) {  // bottom-right first, then top-left
        gp0({0xE4000000u | 239u << 10 | right, 0xE3000000u | left});
    };
    auto probe = [] {
        // Starting at -1 shows that the probe writes all three results, even for halves that were
        // never drawn.
        int active = -1, left = -1, right = -1;
        const int ok = gpu_ws_local_viewport_probe(&active, &left, &right);
        EXPECT_EQ(ok, active);
        return std::vector<int>{active, left, right};
    };
    EXPECT_EQ(probe(), (std::vector<int>{0, 255, 255})) << "never drawn";
    area(0, 159);  // the left half (320 wide: halves meet at 160, margin 10)
    gpu_vblank();
    EXPECT_EQ(probe(), (std::vector<int>{0, 0, 255}));
    // The right edge goes first, so the area passes through 0..319, which is neither half, and the
    // left half is not marked again.
    area(160, 319);  // the right half only
    gpu_vblank();
    EXPECT_EQ(probe(), (std::vector<int>{1, 1, 0}));
    gp0({0xE3000000u, 0xE4000000u | 239u << 10 | 319u});  // the whole screen is neither half
    // Seven VBlanks take the left half from 1 to 8 and the right from 0 to 7, the last frame on
    // which both are within the limit.
    for (int frame = 2; frame <= 8; ++frame) gpu_vblank();
    EXPECT_EQ(probe(), (std::vector<int>{1, 8, 7}));
    gpu_vblank();
    EXPECT_EQ(probe(), (std::vector<int>{0, 9, 8})) << "the left half is 9 frames old";
    EXPECT_EQ(gpu_ws_local_viewport_state_ok(), 0);
}

TEST_F(GpuPorts, DmaSequenceMarker) {
    gpu_dma_seq_reset();
    EXPECT_EQ(gpu_dma_seq_marker(), 0xFFFF);
    gpu_dma_seq_step(0, 0);
    EXPECT_EQ(gpu_dma_seq_marker(), 0);
    gpu_dma_seq_step(0, 1);
    EXPECT_EQ(gpu_dma_seq_marker(), 0);
    // The marker is 16 bits wide, so 0x12345 is stored as 0x2345.
    gpu_dma_seq_set(0x12345);
    EXPECT_EQ(gpu_dma_seq_marker(), 0x2345);
}

// gpu_set_pal changes both the present mode and the power-on default. The GP1 reset returns to
// NTSC, and only the power-on brings PAL back.
TEST_F(GpuPorts, ResetKeepsPalDefaultOnlyAtPowerOn) {
    gpu_set_pal(1);
    EXPECT_EQ((gpu_read_status() >> 20) & 1, 1u);
    gpu_write_gp1(0);
    EXPECT_EQ((gpu_read_status() >> 20) & 1, 0u);
    gpu_power_on();
    EXPECT_EQ((gpu_read_status() >> 20) & 1, 1u);
}

}  // namespace

namespace {

int phase_seen = -1;
// Records the phase while the backend is being called, the one moment when the port's temporary
// value can be seen.
void fill_seeing_phase(int, int, int, int, u16) { phase_seen = cpu_exec_phase; }

TEST_F(GpuPorts, Gp0PortMarksTheExecutionPhase) {
    // A copy of the table, so that replacing its fill slot does not alter the recording backend
    // that other tests use.
    RendererBackendOps ops = *recording_backend_ops(false);
    ops.fill = fill_seeing_phase;
    render_use_backend(&ops);
    cpu_exec_phase = 1;
    gp0({0x02000000u, 0u, 0u});
    EXPECT_EQ(phase_seen, 4);
    // The port must restore the caller's phase, here 1, and not simply set it to 0.
    EXPECT_EQ(cpu_exec_phase, 1);
    cpu_exec_phase = 0;
    // The changed table is local to this test, so the recording backend is put back before it goes
    // out of scope.
    render_use_backend(recording_backend_ops(true));
}

}  // namespace
