/*
 * Runs a test's script in place of compiled code. Installing stores the script and selects a
 * module whose dispatch and call entries share one loop, which hands each pc left in the context
 * back to the script. Script and step count are globals, so a later install replaces both.
 */
#include "scripted_backend.h"

#include "kelvane/abi.h"
#include "compiled/runtime_cells.h"
#include "core/cpu/faults.h"
#include "core/cpu/safe_point.h"
#include "modules/bios_backend.h"

namespace {

GuestScript g_script = nullptr;
u32 g_steps = 0;

void run(CpuContext* ctx, u32 pc, u32 return_pc) {
    ++dispatch_depth;
    while (pc != 0 && pc != return_pc) {
        ++g_steps;
        // Cleared first, so a script that leaves pc alone counts as returning.
        ctx->pc = 0;
        // The sentinel has no code: the unknown-dispatch path ends the delivery.
        if (pc == 0x80000048u)
            cpu_unknown_dispatch(ctx, pc, pc & 0x1FFFFFFFu);
        else
            g_script(ctx, pc);
        cpu_exception_return_check(ctx);
        pc = ctx->pc;
    }
    --dispatch_depth;
    ctx->pc = 0;
}

void scripted_dispatch(CpuContext* ctx, u32 pc) { run(ctx, pc, 0); }
void scripted_call(CpuContext* ctx, u32 pc, u32 return_pc) { run(ctx, pc, return_pc); }

const psx_bios_image kImage = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, 0, "", "scripted", 1};
const CompiledModule kModule = {&kImage, scripted_dispatch, scripted_call, nullptr, 0, nullptr, 0};

}  // namespace

void scripted_backend_install(GuestScript script) {
    g_script = script;
    g_steps = 0;
    bios_backend_reset(nullptr);
    bios_backend_select(&kModule);
}

u32 scripted_backend_steps() { return g_steps; }

void install_tcbs(CpuContext* ctx, u32 count, u32 current_index) {
    ctx->mem.write32(0x108, TEST_PCB);
    ctx->mem.write32(TEST_PCB, test_tcb(current_index));
    ctx->mem.write32(0x110, TEST_TCB_BASE);
    // A size in bytes, not a block count: two blocks store 0x180.
    ctx->mem.write32(0x114, 0xC0 * count);
    // Only the status words are written; a test sets a resume pc at +0x88 itself.
    for (u32 i = 0; i < count; ++i) ctx->mem.write32(test_tcb(i), 0x4000);
}
