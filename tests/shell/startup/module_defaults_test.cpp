/*
 * Checks what start-up hands to the rest of the program: the module's default values, the audio
 * pump and output gate, the guest memory read for watches, and the plan for BIOS shortcuts. The
 * audio tests push CD samples, advance the guest clock, let the pump or spu_render() move the
 * frames, and then read the stream, the discard counter or the SPU's output. The module record,
 * audio mode, guest RAM and environment are shared by the whole process, so the tests set what
 * they depend on first.
 */
#include "shell/startup/module_defaults.h"

#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "media/audio_output.h"
#include "media/spu/spu_fixture.h"
#include "shell/startup/bios_hle_plan.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace spu_test;

namespace {

TEST(ShellModule, StartsWithItsDocumentedDefaults) {
    // Two values are spoiled first, so the expectations below hold only if shell_module_defaults()
    // writes them again.
    shell_module().prompt_title = "Other";
    shell_module().pad_mode_override[1] = 2;
    shell_module_defaults();
    const ShellModule& m = shell_module();
    EXPECT_EQ(m.prompt_title, "Kelvane");
    EXPECT_EQ(m.builtin_bios_path, "bios/openbios.bin");
    EXPECT_EQ(m.pad_mode_override[0], -1);
    EXPECT_EQ(m.pad_mode_override[1], -1);
    EXPECT_TRUE(m.disc_serials.empty());
    EXPECT_EQ(m.disc_serials.max_load_factor(), 1.0f);
}

// The callbacks the start-up registers with the clock and the SPU, driven by
// the frame step's audio mode, over constant CD audio on the null device.
class ShellAudioCallbacks : public SpuTest {
protected:
    void SetUp() override {
        SpuTest::SetUp();
        audio_output_reset();
        ::setenv("KELVANE_AUDIO_LEGACY", "1", 1);  // the stream holds what the pump hands on
        // Has to come after the setenv and before the audio start-up, so that the variable is read
        // afresh and not taken from an earlier lookup.
        env_cache_reset();
        ASSERT_NE(audio_output_startup(44100, 180, true), 0u);
        enable(0x8001);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x7FFF);
        spu_set_output_gate(shell_audio_output_gate);
    }
    void TearDown() override {
        // The mode is shared state: left muted, it would close the gate for whatever test runs
        // next.
        frame_set_audio_mode(FRAME_AUDIO_NORMAL);
        spu_set_output_gate(nullptr);
        audio_output_reset();
        ::unsetenv("KELVANE_AUDIO_LEGACY");
        env_cache_reset();
        SpuTest::TearDown();
    }
    static void produce(u32 frames) {
        // Two samples make one stereo frame, so 100 frames need 200 values.
        std::vector<s16> cd(static_cast<size_t>(frames) * 2, 20000);
        spu_cd_audio_push(cd.data(), static_cast<s32>(frames));
        // Moving the clock makes exactly this many samples due, but renders nothing yet; the pump
        // or spu_render() does that.
        g_cycle += static_cast<u64>(frames) * SPU_CYCLES_PER_SAMPLE;
    }
};

// A frame is two 16-bit samples, so 100 pumped frames queue 400 bytes. Accelerated mode takes the
// same 100 frames but counts them as discarded, and muted mode neither queues nor counts them.
TEST_F(ShellAudioCallbacks, PumpAndGateFollowTheAudioMode) {
    const struct {
        const char* name;
        int mode;
        int gate;
        int queued_bytes;
        u64 discarded;
    } cases[] = {
        {"normal: pumped to the device", FRAME_AUDIO_NORMAL, 0, 100 * 4, 0},
        {"muted: no pump", FRAME_AUDIO_MUTED, 1, 0, 0},
        {"accelerated: pumped, nothing queued", FRAME_AUDIO_ACCELERATED, 0, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_stream_clear();
        // The counter keeps running across the cases, so the difference is what gets compared.
        const u64 discarded_before = audio_discarded_frames();
        frame_set_audio_mode(c.mode);
        EXPECT_EQ(shell_audio_output_gate(), c.gate);
        produce(100);
        shell_audio_pump_callback();
        EXPECT_EQ(audio_stream_queued(), c.queued_bytes);
        EXPECT_EQ(audio_discarded_frames() - discarded_before, c.discarded);
        spu_render();  // what a muted frame left unrendered goes now
        spu_output_clear();
    }
}

// Muted frames are lost, not held back: after the return to normal 50 frames are available, not
// the 100 produced in total.
TEST_F(ShellAudioCallbacks, GateDropsTheSpusFramesWhileMuted) {
    frame_set_audio_mode(FRAME_AUDIO_MUTED);
    produce(50);
    spu_render();
    EXPECT_EQ(spu_output_available(), 0);
    frame_set_audio_mode(FRAME_AUDIO_NORMAL);
    produce(50);
    spu_render();
    EXPECT_EQ(spu_output_available(), 50);
}

TEST(ShellWatchRead, ReadsLittleEndianThroughTheRamMirror) {
    // The mirror read below needs 2 MB of RAM; with 8 MB, 0x200000 + 16 would be a place of its
    // own and not offset 16 again.
    mem_clear_8mb_mode();
    mem_apply_ram_size();
    ASSERT_EQ(mem_ram_size(), 0x200000u);
    u8* ram = mem_ram_base();
    const u8 bytes[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(ram + 16, bytes, 4);
    EXPECT_EQ(shell_watch_read_guest(0x200000 + 16, 4), 0x44332211u);
    EXPECT_EQ(shell_watch_read_guest(0x80000000 + 16, 2), 0x2211u);
    EXPECT_EQ(shell_watch_read_guest(17, 1), 0x22u);
    EXPECT_EQ(shell_watch_read_guest(16, 0), 0u);
    std::memset(ram + 16, 0, 4);
}

// An unavailable shortcut is reported only if it was requested, and the two shortcuts are decided
// apart: the first case loses the kernel tier and still skips the boot.
TEST(BiosHlePlan, DecidesEachShortcutByItsAnchor) {
    const struct {
        const char* name;
        BiosHleRequest request;
        BiosHlePlan want;
    } cases[] = {
        {"kernel tier without DeliverEvent: unavailable, boot skip still follows the shell anchor",
         {1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
        {"kernel tier with the intro kept and no boot skip: boot skip neither on nor reported",
         {1, 1, 0, 1, 0, 1}, {1, 0, 0, 0}},
        {"boot skip with an unknown entry pc: nothing decided", {0, 0, 1, 1, 0, 0}, {0, 0, 0, 0}},
        {"nothing requested", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
        {"boot skip without a shell anchor: unavailable", {0, 0, 1, 1, 0, 1}, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        // The nines make a field that the planner forgets to write show up in the comparison.
        BiosHlePlan plan{9, 9, 9, 9};
        EXPECT_EQ(bios_hle_plan(&plan, &c.request), &plan);
        EXPECT_EQ(std::memcmp(&plan, &c.want, sizeof plan), 0) << c.name << ": " << plan.kernel_tier_on << plan.boot_skip_on
                                                               << plan.kernel_tier_unavailable << plan.boot_skip_unavailable;
    }
}

}  // namespace
