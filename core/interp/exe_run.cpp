/*
 * Places a PS-X EXE in guest RAM and steps it through the dispatch miss. Loading must come first,
 * since the run starts from the pc it leaves in the context. With ra = 0, the program's final
 * return brings pc to 0, which ends the loop. Instruction and abort results are differences from
 * shared running counters.
 */
#include "core/interp/exe_run.h"

#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"

#include <cstring>

namespace {

constexpr u32 kRegGp = 28, kRegSp = 29, kRegFp = 30, kRegRa = 31;
constexpr u32 kStackFieldOffset = 0x30;

u32 header_word(const PsxExeImage& image, u32 offset) {
    const u8* p = image.header.data() + offset;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

}  // namespace

bool interp_exe_load(CpuContext* ctx, const PsxExeImage& image, u32 default_sp) {
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    const u32 ram = mem_ram_size();
    const u32 start = h.t_addr & 0x1FFFFFFFu;
    const u64 size = image.payload.size();
    // Testing start first keeps ram - start from wrapping; with 0x200000 bytes of RAM and start
    // 0x1F0000, up to 0x10000 bytes fit.
    if (start >= ram || size > ram - start) return false;
    std::memcpy(mem_ram_base() + start, image.payload.data(), size);
    mem_invalidate_code(start, static_cast<u32>(size));
    const u32 bss = h.b_addr & 0x1FFFFFFFu;
    // A BSS range outside RAM is skipped, and the load still succeeds.
    if (h.b_size && bss < ram && h.b_size <= ram - bss) std::memset(mem_ram_base() + bss, 0, h.b_size);
    const u32 stack = header_word(image, kStackFieldOffset);
    ctx->pc = h.pc0;
    ctx->gpr[kRegGp] = h.gp0;
    ctx->gpr[kRegSp] = ctx->gpr[kRegFp] = stack ? stack : default_sp;
    ctx->gpr[kRegRa] = 0;
    return true;
}

InterpExeRun interp_exe_run(CpuContext* ctx, u64 budget) {
    InterpExeRun run{false, false, false, 0};
    const u64 first = interp_counters.instructions;
    const u64 aborts = dispatch_miss_stats().mid_block_aborts;
    while (ctx->pc != 0) {
        // Tested only between dispatches, so one long dispatch can overrun the budget.
        if (interp_counters.instructions - first > budget) break;
        if (!cpu_dispatch_miss(ctx, ctx->pc, 0)) {
            run.refused = true;
            break;
        }
    }
    run.aborted = dispatch_miss_stats().mid_block_aborts != aborts;
    run.returned = ctx->pc == 0 && !run.refused && !run.aborted;
    run.instructions = interp_counters.instructions - first;
    return run;
}
