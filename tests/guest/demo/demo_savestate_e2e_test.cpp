// Save states on the demo: a slot saved in the scene and loaded later puts
// the machine back where it was, and the 300 frames after the load repeat
// the 300 frames after the save (picture, TTY, guest cycles): any state the
// snapshot misses shows as a difference. A second process started with
// PSX_LOAD_SLOT resumes from the slot file.
#include <gtest/gtest.h>

#include "core/interp/game_entry.h"
#include "core/memory/tty.h"
#include "core/savestate/snapshot_stream.h"
#include "compiled/kernel_bless.h"
#include "core/clock/clock.h"
#include "core/cpu/run_loop.h"
#include "runner.h"
#include "screenshot.h"
#include "shell/kelvane_child.h"
#include "shell/savestate/savestate_slots.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace demo_savestate_e2e_test {

namespace fs = std::filesystem;
using namespace snapshot_stream;

constexpr u32 kSaveFrame = 210;  // in the 3D scene
constexpr u32 kAfter = 300;      // frames compared after the save and after the load
constexpr u32 kFrames = kSaveFrame + 2 * kAfter + 20;
constexpr int kSlot = 3;

std::string tty_text() {
    std::string out(1 << 16, '\0');
    out.resize(mem_tty_history(reinterpret_cast<u8*>(out.data()), out.size(), nullptr));
    return out;
}

// The game's entry as the program's start-up takes it: the demo
// executable's initial pc.
u32 demo_entry_pc() {
    std::FILE* f = std::fopen(DEMO_EXE, "rb");
    u8 head[0x14] = {};
    const size_t got = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    EXPECT_EQ(got, sizeof head);
    return le32(head + 0x10);
}

// What the loaded machine held the moment the executor resumed it.
std::optional<MachineImage> g_loaded;
[[noreturn]] void capture_and_resume(CpuContext* ctx, u32 pc);

// One stretch of frames after the save or the load: it starts at the first
// frame the finished save or load is seen and ends kAfter frames later.
struct Stretch {
    u32 first = 0;
    std::string tty_before;
    std::string tty;
    u64 cycles = 0;
    bool done = false;
};

struct SaveLoadRun {
    RunnerResult result;
    u32 saved_pc = 0;
    Stretch after_save, after_load;
    std::string slot_file;
    std::string out;
};

SaveLoadRun run_save_and_load(const fs::path& dir) {
    SaveLoadRun run;
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.disc = DEMO_DISC_CUE;
    c.frames = kFrames;
    // A stretch is open from the frame its event is first seen; at its end
    // the picture is written, the TTY and the cycles taken.
    auto follow = [&](Stretch& s, bool happened, u32 frame, const char* shot) {
        if (s.done) return;
        if (!s.first && happened) {
            s.first = frame;
            s.tty_before = tty_text();
        } else if (s.first && frame == s.first + kAfter) {
            s.tty = tty_text().substr(s.tty_before.size());
            s.cycles = clock_now();
            EXPECT_TRUE(screenshot_write_png((dir / shot).string(), screenshot_capture()));
            s.done = true;
        }
    };
    c.on_frame = [&](u32 frame) {
        if (frame == 1) {
            savestate_reset_for_tests();
            savestate_setup_dir_text(dir.c_str(), mem_bios_word_sum(), demo_entry_pc(), "openbios", 0);
            savestate_set_escape_for_tests(capture_and_resume);
        }
        if (frame == kSaveFrame) EXPECT_EQ(savestate_request_save(kSlot), 1);
        if (!run.saved_pc) run.saved_pc = savestate_take_last_saved_pc();
        follow(run.after_save, run.saved_pc != 0, frame, "after_save.png");
        if (run.after_save.done && !run.after_load.first && frame == run.after_save.first + kAfter)
            EXPECT_EQ(savestate_request_load(kSlot), 1);
        follow(run.after_load, g_loaded.has_value(), frame, "after_load.png");
    };
    g_loaded.reset();
    testing::internal::CaptureStdout();
    run.result = runner_run(c);
    run.out = testing::internal::GetCapturedStdout();
    char path[600];
    if (savestate_slot_path(kSlot, path, sizeof path)) run.slot_file = path;
    savestate_set_escape_for_tests(nullptr);
    return run;
}

void capture_and_resume(CpuContext* ctx, u32 pc) {
    g_loaded = MachineImage::of(*ctx);
    sched_restore_escape(pc);
}

Bytes read_bytes(const fs::path& p) {
    Bytes b(fs::file_size(p));
    std::FILE* f = std::fopen(p.c_str(), "rb");
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
    return b;
}

// The memories and registers a slot file holds.
MachineImage image_in(const Bytes& file) {
    const Stream s = Stream::parse(file);
    MachineImage m;
    m.ram = s.find(SNAPSHOT_TAG_RAM)->plain();
    m.scratch = s.find(SNAPSHOT_TAG_SCRATCHPAD)->plain();
    m.vram = s.find(SNAPSHOT_TAG_VRAM)->plain();
    m.spu_ram = s.find(SNAPSHOT_TAG_SPU_RAM)->plain();
    m.regs = s.find(SNAPSHOT_TAG_CPU)->plain();
    return m;
}

class DemoSaveState : public kelvane_child::KelvaneFolder {};

TEST_F(DemoSaveState, ALoadedSlotReplaysTheFramesAfterItsSaveCompiledAndInterpreted) {
    for (const bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreter only" : "compiled");
        if (interpreted) ::setenv("PSX_FORCE_INTERP", "1", 1);
        const fs::path dir = root_ / (interpreted ? "interp" : "compiled");
        fs::create_directories(dir);
        const SaveLoadRun run = run_save_and_load(dir);
        ::unsetenv("PSX_FORCE_INTERP");
        ASSERT_TRUE(run.result.ok) << run.result.error;
        ASSERT_NE(run.saved_pc, 0u) << run.out;
        EXPECT_NE(run.out.find("savestate: SAVED slot 3 @ pc="), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("savestate: LOADED slot 3 -> resuming pc="), std::string::npos) << run.out;

        ASSERT_TRUE(g_loaded.has_value()) << "the load resumed the guest";
        EXPECT_EQ(g_loaded->diff(image_in(read_bytes(run.slot_file))), "")
            << "RAM, VRAM, SPU RAM, the scratchpad and the registers are those saved";
        ASSERT_TRUE(run.after_save.done && run.after_load.done) << run.out;
        EXPECT_EQ(run.after_load.cycles, run.after_save.cycles);
        EXPECT_EQ(run.after_load.tty, run.after_save.tty);
        EXPECT_EQ(read_bytes(dir / "after_load.png"), read_bytes(dir / "after_save.png"))
            << "the picture 300 frames after the load is the one 300 frames after the save";
        if (!interpreted) {
            // The slot of the compiled run for the second process.
            fs::create_directories(root_ / "openbios");
            fs::copy_file(run.slot_file, root_ / "openbios" / fs::path(run.slot_file).filename());
        }
    }

    add_demo();
    std::string text;
    // The scene resumes and reaches the frame where it saves its high score.
    const int status = run_until({"--headless"}, "high score", 600, &text, {"PSX_LOAD_SLOT=3"});
    EXPECT_EQ(status, 0) << text;
    expect_in_order(text, {"kelvane: PSX_LOAD_SLOT=3 staged\n", "savestate: LOADED slot 3 -> resuming pc=0x",
                           "high score"});

    text.clear();
    run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &text, {"PSX_LOAD_SLOT=12"});
    EXPECT_EQ(text.find("PSX_LOAD_SLOT"), std::string::npos) << text;
    EXPECT_EQ(text.find("savestate:"), std::string::npos) << text;
}

}  // namespace demo_savestate_e2e_test
