// The cube program run twice, in the interpreter alone and as compiled game
// code, ends with the same registers, GTE registers, result RAM and guest
// cycle count. The compiled run leaves almost nothing to the interpreter.
#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/gte/gte.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/exe_run.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/exe_loader.h"
#include "core/test_machine.h"
#include "cube_model.h"
#include "cube_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "fixture_missing.h"

namespace {

// The linked game module registers itself at start-up; every other core test
// runs with no game registered, so it is taken away before the first test.
const GameModuleTables* g_cube_game = nullptr;

class TakeAwayCubeGame : public ::testing::Environment {
public:
    void SetUp() override { g_cube_game = game_module_register(nullptr); }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new TakeAwayCubeGame);

#if defined(KELVANE_GTE_CUBE_EXE) && defined(KELVANE_GTE_CUBE_GAME)

constexpr u32 kStack = 0x801FFF00u;
constexpr u32 kSrCu2 = 1u << 30;

struct CubeRun {
    bool returned = false;
    u64 cycles = 0;
    u64 interpreted = 0;
    std::vector<u32> results;
    CpuContext ctx{};
};

class GteCubeCompiled : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_cube_game, nullptr) << "the cube's game module is linked in";
        std::string message;
        image = exe_load_file(KELVANE_GTE_CUBE_EXE, message);
        ASSERT_TRUE(image.valid) << message;
    }
    void TearDown() override {
        game_module_register(nullptr);
        mem_clear_text_image();
        mem_code_tracking_reset();
        game_entry_reset();
        gte_reset();
    }

    // Power-on, the EXE loaded as the kernel leaves it (the code layout
    // keeps its defaults, which the other core tests rely on); with `compiled` the
    // text is the reference image and the entry point the game's entry, so
    // the module's entries are valid once the game is entered.
    CubeRun run_program(bool compiled) {
        CubeRun r;
        reset_machine();
        mem_clear_text_image();
        mem_code_tracking_reset();
        game_entry_reset();
        interp_reset();
        dispatch_miss_reset();
        compiled_cells_reset();
        gte_reset();
        game_module_register(nullptr);
        TestCpu cpu;
        cpu.ctx.cop0[CPU_COP0_SR] |= kSrCu2;
        if (!interp_exe_load(&cpu.ctx, image, kStack)) return r;
        const PsxExeHeaderFields h = exe_header_fields(image.header);
        const u32 size = static_cast<u32>(image.payload.size());
        if (compiled) {
            game_entry_set_pc(h.pc0);
            text = image.payload;
            mem_set_text_image(h.t_addr & 0x1FFFFFFFu, text.data(), size);
            game_module_register(g_cube_game);
        }
        const u64 first = interp_counters.instructions;
        const InterpExeRun run = interp_exe_run(&cpu.ctx, 10000000);
        r.returned = run.returned && !run.aborted;
        r.cycles = clock_now();
        r.interpreted = interp_counters.instructions - first;
        r.results = cube_results_in_ram();
        r.ctx = cpu.ctx;
        game_module_register(nullptr);
        return r;
    }

    PsxExeImage image;
    std::vector<u8> text;
};

TEST_F(GteCubeCompiled, CompiledAndInterpretedRunsEndAlike) {
    const std::vector<u32> want = cube_expected_results();
    const CubeRun interp = run_program(false);
    const CubeRun compiled = run_program(true);
    ASSERT_TRUE(interp.returned);
    ASSERT_TRUE(compiled.returned);

    ASSERT_EQ(compiled.results.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(interp.results[i], want[i]) << "interpreted, word " << i;
        EXPECT_EQ(compiled.results[i], want[i]) << "compiled, word " << i;
    }
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(interp.ctx.gpr[i], compiled.ctx.gpr[i]) << "r" << i;
    EXPECT_EQ(interp.ctx.hi, compiled.ctx.hi);
    EXPECT_EQ(interp.ctx.lo, compiled.ctx.lo);
    for (u32 i = 0; i < 32; ++i) {
        EXPECT_EQ(interp.ctx.gte_data[i], compiled.ctx.gte_data[i]) << "GTE data " << i;
        EXPECT_EQ(interp.ctx.gte_ctrl[i], compiled.ctx.gte_ctrl[i]) << "GTE control " << i;
    }
    EXPECT_EQ(interp.cycles, compiled.cycles) << "guest cycles";

    // The transform loop ran as compiled code, not in the interpreter.
    EXPECT_LT(compiled.interpreted * 10, interp.interpreted);
}

#else
FIXTURE_MISSING(GteCubeCompiled, "the GTE cube program or its compiled game module (KELVANE_GTE_CUBE_EXE, KELVANE_GTE_CUBE_GAME)")
#endif

}  // namespace
