/*
 * Runs one test executable either in the interpreter alone or with its compiled game module, and
 * captures the end state so that two runs can be compared. Each run goes through reset, load and
 * run in that order: reset brings the global runtime state back to a known start, load places the
 * image and registers the module if asked, and run executes and copies the results out. The linked
 * module is unregistered before the first test, so compiled code takes part only where load puts
 * it back.
 */
#include "game_machine_support.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/exe_run.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/interp/lockstep.h"
#include "core/interp/precise_slice.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/timing.h"
#include "core/pgxp/pgxp.h"
#include "mods/mod_hooks.h"
#include "modules/bios_backend.h"

#include <cstring>

namespace {

// Filled by the environment below before the first test; registering a null module hands back the
// tables that were registered until then.
const GameModuleTables* g_linked = nullptr;

class TakeAwayLinkedGame : public ::testing::Environment {
public:
    void SetUp() override { g_linked = game_module_register(nullptr); }
};

// Registered during static initialization, so it is in place before the tests start. GoogleTest
// owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new TakeAwayLinkedGame);

constexpr u32 kStack = 0x801FFF00u;
constexpr u64 kBudget = 200000000;
// SR bit 30 makes coprocessor 2, the GTE, usable.
constexpr u32 kSrCu2 = 1u << 30;

}  // namespace

const GameModuleTables* linked_game_module() { return g_linked; }

void GameMachine::SetUp() {
#ifdef KELVANE_DIFFTEST_EXE
    std::string message;
    image = exe_load_file(KELVANE_DIFFTEST_EXE, message);
    ASSERT_TRUE(image.valid) << message;
    ASSERT_NE(g_linked, nullptr) << "the difftest game module is linked in";
#else
    GTEST_FAIL() << "the differential test program (KELVANE_DIFFTEST_EXE) was not built";
#endif
    reset();
}

// The runtime holds pointers into this fixture (its text copy and two cop0 registers), and
// GoogleTest destroys the fixture after each test, so they are all withdrawn here.
void GameMachine::TearDown() {
    game_module_register(nullptr);
    mem_clear_text_image();
    mem_configure_code_layout(0, 0, 0);  // the default overlay floor and text start
    precise_slice_armed = 0;
    mem_set_sr_pointer(nullptr);
    irq_set_cause_pointer(nullptr);
}

void GameMachine::reset() {
    env_cache_reset();
    clock_reset_all();
    lockstep_reset();
    precise_slice_reset();
    game_entry_reset();
    mem_clear_text_image();
    mem_reset();
    mem_timing_reset_switches();
    mem_code_tracking_reset();
    irq_reset();
    cpu_icache_init();
    interp_reset();
    dispatch_miss_reset();
    compiled_cells_reset();
    cpu_safe_point_set_test_hook(nullptr);
    cpu_dispatch_miss_set_test_hook(nullptr);
    bios_backend_reset(nullptr);
    pgxp_module_reset();
    mod_hooks_active = 0;
    precise_slice_armed = 0;
    game_module_register(nullptr);
    // The context is initialized before SR is changed below, or the coprocessor bit would be lost
    // again.
    cpu_context_init(&ctx);
    mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
    irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
    ctx.cop0[CPU_COP0_SR] |= kSrCu2;
}

void GameMachine::load(bool compiled) {
    ASSERT_TRUE(interp_exe_load(&ctx, image, kStack));
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    // Drops the segment bits: a load address of 0x80010000 becomes 0x00010000.
    const u32 start = h.t_addr & 0x1FFFFFFFu;
    const u32 size = static_cast<u32>(image.payload.size());
    mem_configure_code_layout(h.t_addr, size, 0);
    if (!compiled) return;
    // Entering the game clears its text's dirty pages, so compiled entries
    // become usable; the interpreter-only run keeps them dirty.
    game_entry_set_pc(h.pc0);
    // The text image is handed over by pointer, so the bytes are kept in a member that lasts as
    // long as the fixture.
    text = image.payload;
    mem_set_text_image(start, text.data(), size);
    game_module_register(g_linked);
}

GameRunResult GameMachine::run() {
    GameRunResult r;
    // Counted as a difference, so instructions interpreted before this run are left out.
    const u64 first = interp_counters.instructions;
    const InterpExeRun run = interp_exe_run(&ctx, kBudget);
    r.returned = run.returned;
    r.cycles = clock_now();
    r.interpreted = interp_counters.instructions - first;
    // All 2 MB of RAM are copied, since the next reset would wipe them before a comparison.
    r.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
    r.ctx = ctx;
    return r;
}

GameRunResult GameMachine::run_program(bool compiled) {
    reset();
    load(compiled);
    return run();
}
