// The overlays sample with its native overlay modules: run once with the
// loader's native execution off (every overlay function interpreted), then
// on the gcc cache tree and on the tcc cache tree. The native runs print the
// same TTY text and end on the same guest cycle, every overlay function ran
// natively, each image's module was loaded once although the program swaps
// A for B and back, and the self-storing function was blacklisted on its
// first native run and interpreted from then on.
#include <gtest/gtest.h>

#include "core/memory/bus.h"
#include "core/memory/tty.h"
#include "modules/overlay/overlay_loader.h"
#include "runner.h"
#include "shell/scoped_env.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace overlays_e2e_test {

constexpr u32 kOverlayPhys = 0x00100000u;   // OVL_ADDR's physical address
constexpr u32 kCallbackSlot = 4;            // OvlExports.callback, in words
constexpr u32 kSelfmodSlot = 5;             // OvlExports.selfmod, in words
constexpr int kFrames = 60;                 // the program prints its last line before this

struct Outcome {
    RunnerResult run;
    std::string tty;
    u64 native_runs;
};

Outcome run_sample(const char* cache, bool native_off) {
    ScopedEnv env;
    env.set("PSX_OVERLAY_NATIVE_OFF", native_off ? std::optional<std::string>("1") : std::nullopt);
    overlay_loader_reset();
    mem_tty_reset();
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.exe = OVERLAYS_EXE;
    c.disc = OVERLAYS_DISC;
    c.frames = kFrames;
    c.overlay_cache = cache;
    c.game_id = OVERLAYS_GAME_ID;
    Outcome o;
    o.run = runner_run(c);
    std::string text(65536, '\0');
    text.resize(mem_tty_history(reinterpret_cast<u8*>(text.data()), text.size(), nullptr));
    o.tty = text;
    o.native_runs = overlay_loader_counters().native_runs;
    return o;
}

u32 ram_word(u32 phys) {
    u32 v;
    std::memcpy(&v, mem_ram_base() + phys, 4);
    return v;
}

struct Tree {
    const char* name;
    const char* cache;
    u8 flavor;
};

void PrintTo(const Tree& t, std::ostream* os) { *os << t.name; }

class OverlaysSample : public ::testing::TestWithParam<Tree> {
protected:
    static void SetUpTestSuite() { interpreted = new Outcome(run_sample(OVERLAYS_CACHE_GCC, true)); }
    static void TearDownTestSuite() {
        delete interpreted;
        interpreted = nullptr;
        overlay_loader_reset();
    }
    static Outcome* interpreted;
};

Outcome* OverlaysSample::interpreted = nullptr;

TEST_P(OverlaysSample, NativeRunMatchesTheInterpretedRun) {
    const Tree& tree = GetParam();
    const Outcome& ref = *interpreted;
    ASSERT_TRUE(ref.run.ok) << ref.run.error;
    ASSERT_NE(ref.tty.find("frame 11 A:"), std::string::npos) << ref.tty;
    ASSERT_NE(ref.tty.find("overlays: done"), std::string::npos) << ref.tty;
    EXPECT_EQ(ref.native_runs, 0u) << "native execution was off";

    const Outcome native = run_sample(tree.cache, false);
    ASSERT_TRUE(native.run.ok) << native.run.error;
    EXPECT_EQ(native.tty, ref.tty);
    EXPECT_EQ(native.run.cycles, ref.run.cycles);

    // Each image's module came in once, on the first call into it.
    const OverlayLoaderCounters& n = overlay_loader_counters();
    EXPECT_EQ(n.loads, 2u) << "A, B, and A again";
    EXPECT_EQ(overlay_cache_count(), 2);

    // Every function of both modules ran natively; the self-storing one once
    // per module, then it was blacklisted.
    const u32 selfmod = ram_word(kOverlayPhys + 4 * kSelfmodSlot) & 0x1FFFFFFFu;
    int functions = 0, blacklisted = 0;
    for (int i = 0; i < overlay_candidate_count(); ++i) {
        const OverlayCandidate& k = *overlay_candidate(i);
        ASSERT_EQ(k.flavor, tree.flavor);
        ++functions;
        EXPECT_GT(k.native_runs, 0u) << std::hex << "function 0x" << k.address;
        if (k.address == selfmod) {
            EXPECT_EQ(k.state, 2) << "the self-storing function is blacklisted";
            EXPECT_EQ(k.native_runs, 1u) << "and runs interpreted after its first call";
            ++blacklisted;
        } else {
            EXPECT_NE(k.state, 2) << std::hex << "function 0x" << k.address;
        }
    }
    EXPECT_EQ(functions, 8) << "four functions in each of two modules";
    EXPECT_EQ(blacklisted, 2);
    char expected[96];
    std::snprintf(expected, sizeof expected, "blacklist self-mod entry 0x%08X (write 0x%08X)", selfmod, selfmod + 8);
    EXPECT_STREQ(overlay_last_message(), expected);
}

// Diff mode (PSX_OVERLAY_DIFF=1) on the gcc tree: the run prints what the
// interpreted run prints and ends on the same guest cycle. compute, jump and
// the function that calls back into the program pass 32 clean comparisons
// against the interpreter and then run natively without a shadow run (the
// callback's native pass continues through the program's code and stops at
// the function's return address, as the interpreter pass does); the
// self-storing one never passes 32.
TEST_F(OverlaysSample, DiffModeTrustsEveryFunctionButTheSelfStoringOne) {
    const Outcome& ref = *interpreted;
    ASSERT_TRUE(ref.run.ok) << ref.run.error;
    ScopedEnv env;
    env.set("PSX_OVERLAY_DIFF", "1");
    const Outcome diff = run_sample(OVERLAYS_CACHE_GCC, false);
    ASSERT_TRUE(diff.run.ok) << diff.run.error;
    EXPECT_EQ(diff.tty, ref.tty);
    EXPECT_EQ(diff.run.cycles, ref.run.cycles);
    const u32 selfmod = ram_word(kOverlayPhys + 4 * kSelfmodSlot) & 0x1FFFFFFFu;
    int trusted = 0;
    for (int i = 0; i < overlay_candidate_count(); ++i) {
        const OverlayCandidate& k = *overlay_candidate(i);
        if (k.address == selfmod) {
            EXPECT_LT(k.diff_passes, 32u) << "the self-storing function is never trusted";
        } else {
            EXPECT_EQ(k.diff_passes, 32u) << std::hex << "function 0x" << k.address;
            EXPECT_EQ(k.device_touch, 0u) << std::hex << "function 0x" << k.address;
            EXPECT_GT(k.native_runs, 0u) << std::hex << "function 0x" << k.address << " ran natively once trusted";
            trusted += k.diff_passes == 32u;
        }
    }
    EXPECT_EQ(trusted, 6) << "compute, jump and callback of each module";
    const OverlayDivergenceRecord* records = nullptr;
    const int n = overlay_shadow_records(&records);
    EXPECT_EQ(n, 0);
    for (int i = 0; i < n; ++i)
        ADD_FAILURE() << std::hex << "0x" << records[i].addr << std::dec << " kind " << records[i].kind << " trace "
                      << records[i].trace_ops << "/" << records[i].replay_ops << " mismatch " << records[i].trace_kind
                      << " at 0x" << std::hex << records[i].trace_pc << " address 0x" << records[i].trace_addr;
}

INSTANTIATE_TEST_SUITE_P(Trees, OverlaysSample,
                         ::testing::Values(Tree{"gcc", OVERLAYS_CACHE_GCC, OVERLAY_FLAVOR_GCC},
                                           Tree{"tcc", OVERLAYS_CACHE_TCC, OVERLAY_FLAVOR_TCC}),
                         [](const ::testing::TestParamInfo<Tree>& i) { return std::string(i.param.name); });

}  // namespace overlays_e2e_test
