/*
 * Fixture code that gives each test a freshly reset machine with the test ROM loaded, and lets it
 * read back what the compiled code asked of the runtime. SetUp resets the shared global state,
 * selects the ROM's module and then starts the service trace; TearDown stops the trace and removes
 * the hooks. In between, a test may place the kernel and shell in RAM without booting, or route
 * guest stores through noting wrappers, and then compare the trace as text.
 */
#include "testrom_support.h"

#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/memory/code_query.h"
#include "core/memory/code_validity.h"
#include "core/memory/timing.h"
#include "core/pgxp/pgxp_hooks.h"
#include "mods/mod_hooks.h"
#include "modules/bios_backend.h"

#include <algorithm>
#include <cstring>

namespace {

void note_write32(u32 a, u32 v) {
    SERVICE_NOTE("write32", 2, a, v, 0, 0, 0);
    mem_write32(a, v);
}
void note_write16(u32 a, u32 v) {
    SERVICE_NOTE("write16", 2, a, v, 0, 0, 0);
    mem_write16(a, v);
}
// The value is noted as passed in, so bits above the low byte still show in the trace.
void note_write8(u32 a, u32 v) {
    SERVICE_NOTE("write8", 2, a, v, 0, 0, 0);
    mem_write8(a, v);
}

// The dispatcher's tests look at what it asks of the miss path, not at what
// the miss path does: by default the miss runs nothing.
int miss_runs_nothing(CpuContext*, u32, u32) { return 0; }

}  // namespace

void TestRom::SetUp() {
    // What a program test of this program may have left: RAM, its code
    // layout, text image and game entry.
    mem_reset();
    mem_configure_code_layout(0, 0, 0);
    mem_clear_text_image();
    game_entry_reset();
    lockstep_reset();
    clock_reset_all();
    mem_load_bios(KELVANE_TESTROM_IMAGE);
    mem_timing_reset_switches();
    cpu_icache_init();
    compiled_cells_reset();
    cpu_safe_point_set_test_hook(nullptr);
    cpu_dispatch_miss_set_test_hook(miss_runs_nothing);
    mod_guest_address_set_test_hook(nullptr);
    mem_code_query_set_answers(0, 0);
    mod_hooks_active = 0;
    pgxp_live = 0;
    bios_backend_reset(nullptr);
    // A failed ASSERT returns from SetUp at once, leaving the context uninitialised and the trace
    // off.
    ASSERT_EQ(bios_backend_select(&testrom_module), 1);
    cpu_context_init(&ctx);
    ctx.gpr[kRegSp] = 0x801FFF00u;
    // Recording starts last, so the setup calls above stay out of the trace.
    service_trace_record(true);
}

void TestRom::TearDown() {
    service_trace_record(false);
    cpu_safe_point_set_test_hook(nullptr);
    cpu_dispatch_miss_set_test_hook(nullptr);
    mod_guest_address_set_test_hook(nullptr);
    pgxp_live = 0;
    mod_hooks_active = 0;
}

void TestRom::copy_blobs() {
    const psx_bios_image& img = *testrom_module.image;
    std::memcpy(mem_ram_base() + img.kbless_ram_lo, mem_rom_base() + img.kbless_rom_off,
                img.kbless_ram_hi - img.kbless_ram_lo);
    // Copies 256 bytes, from ROM offsets 0xA500 to 0xA5FF.
    std::memcpy(mem_ram_base() + img.shell_entry_phys, mem_rom_base() + 0xA500, 0x100);
}

// Keeps call order and matches names exactly; an empty list selects every call.
std::vector<std::string> TestRom::calls(const std::vector<std::string>& only) const {
    std::vector<std::string> out;
    for (const ServiceCall& c : service_trace_calls())
        if (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end())
            out.push_back(service_trace_format(c));
    return out;
}

void TestRom::record_writes() {
    ctx.mem.write32 = note_write32;
    ctx.mem.write16 = note_write16;
    ctx.mem.write8 = note_write8;
}
