// VSync-poll acceleration. The routine's effects are its frame push and pop,
// the two pointer loads, and its two results (the VSync counter in v0 and the
// cached root-counter value in v1); the device registers it would time are
// charged without being read.
#include "core/cpu/vsync_hle.h"

#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/exception.h"
#include "core/cpu/safe_point.h"
#include "core/interp/lockstep.h"
#include "core/memory/timing.h"
#include "media/cdrom.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr u32 GPUSTAT_ADDR = 0x1F801814u;
constexpr u32 TIMER1_COUNT_ADDR = 0x1F801110u;
// Bounds on the jump length in apply_horizon, both included: 65 and 1200000 cycles are accepted,
// 64 is not.
constexpr u32 HORIZON_MIN = 65;
constexpr u32 HORIZON_MAX = 1200000;
constexpr u32 REG_V0 = 2, REG_V1 = 3, REG_S0 = 16, REG_S1 = 17, REG_SP = 29, REG_RA = 31;
constexpr u32 FRAME_SIZE = 32;

struct SiteList {
    u32 count = 0;
    u32 pc[VSYNC_HLE_SITES] = {};
    bool contains(u32 ra) const { return std::find(pc, pc + count, ra) != pc + count; }
    void add(u32 ra) {
        if (ra != 0 && count < VSYNC_HLE_SITES && !contains(ra)) pc[count++] = ra;
    }
};

struct VsyncHleState {
    u32 func = 0, counter_addr = 0, gpustat_ptr_addr = 0, timer1_ptr_addr = 0, timer1_cache_addr = 0;
    u32 enabled = 1, horizon = 1, extra_horizon = 1, horizon_any = 0;
    SiteList sites, extra_sites;
    // Each vsync_hle_run raises calls and exactly one of the next four, so handled plus the three
    // fallback counts equals calls.
    u64 calls = 0, handled = 0, fallback_mode = 0, fallback_diagnostic = 0, fallback_layout = 0;
    u64 horizon_hits = 0, horizon_cycles = 0, extra_hits = 0, extra_cycles = 0;
};

VsyncHleState v;
const VsyncHleSources kCdromSources = {cdrom_load_active, cdrom_cycles_to_event};
const VsyncHleSources* g_sources = &kCdromSources;

// Jumps the clock to the next interrupt that can end the wait.
void apply_horizon(u32 ra) {
    // An address in both lists counts as extra in the statistics, even when extra_horizon is off
    // and the plain list is what allows the jump.
    const bool extra = v.extra_sites.contains(ra);
    const bool site = v.horizon_any || v.sites.contains(ra) || (extra && v.extra_horizon);
    if (!v.horizon || !g_sources->load_active() || !site) return;
    clock_sync();  // the devices answer from the current cycle
    u32 h = clock_cycles_to_irq();
    // An interrupt closer than 65 cycles is passed over in favour of the CD-ROM event: with h = 20
    // and c = 5000 the jump is 5000 cycles. If c is also under 65, or is 0xFFFFFFFF, h stays at 20
    // and the range test below drops the jump.
    if (h < HORIZON_MIN) {
        const u32 c = g_sources->cdrom_cycles_to_event(0xFFFFFFFFu);
        if (c >= HORIZON_MIN && c != 0xFFFFFFFFu) h = c;
    }
    if (h < HORIZON_MIN || h > HORIZON_MAX) return;
    clock_add_batched(h);
    (extra ? v.extra_hits : v.horizon_hits) += 1;
    (extra ? v.extra_cycles : v.horizon_cycles) += h;
}

// n one-cycle instruction ticks.
void ticks(u32 n) { cpu_add_cycles(n); }

}  // namespace

void vsync_hle_set_routine(u32 func, u32 counter_addr, u32 gpustat_ptr_addr, u32 timer1_ptr_addr,
                           u32 timer1_cache_addr) {
    v.func = func;
    v.counter_addr = counter_addr;
    v.gpustat_ptr_addr = gpustat_ptr_addr;
    v.timer1_ptr_addr = timer1_ptr_addr;
    v.timer1_cache_addr = timer1_cache_addr;
}

int vsync_hle_try(CpuContext* ctx, u32 pc) {
    if (v.func == 0 || pc != v.func) return 0;
    return vsync_hle_run(ctx, v.func, v.counter_addr, v.gpustat_ptr_addr, v.timer1_ptr_addr, v.timer1_cache_addr);
}

// Out of line: the test in vsync_hle_try runs at every dispatch and must
// save no registers.
[[gnu::noinline]] int vsync_hle_run(CpuContext* ctx, u32 func, u32 counter_addr, u32 gpustat_ptr_addr,
                                    u32 timer1_ptr_addr, u32 timer1_cache_addr) {
    ++v.calls;
    // Register 4 is a0, the first argument; only a call with -1 is performed here. All three
    // refusals come before any write to guest registers or memory in this function, so the
    // compiled routine can start from its entry.
    if (!v.enabled || ctx->gpr[4] != 0xFFFFFFFFu) {
        ++v.fallback_mode;
        return 0;
    }
    if (precise_slice_running) {
        ++v.fallback_diagnostic;
        return 0;
    }
    if (ctx->mem.read32(gpustat_ptr_addr) != GPUSTAT_ADDR || ctx->mem.read32(timer1_ptr_addr) != TIMER1_COUNT_ADDR) {
        ++v.fallback_layout;
        return 0;
    }
    ++v.handled;
    const u32 ra = ctx->gpr[REG_RA];
    // The jump waits until the call is certain to be handled, so a refused call does not move the
    // clock here.
    apply_horizon(ra);

    // Prologue: the frame.
    cpu_fetch(ctx, func);
    // Each fetch address stands for four instructions (16 bytes), followed by their four ticks.
    // Seven such groups are charged, 28 ticks in all: func to func + 79, then func + 304 to func +
    // 335.
    ticks(4);
    u32& sp = ctx->gpr[REG_SP];
    // sp is a reference into ctx, so the lowered stack pointer is already in the guest registers
    // when the safe points run.
    sp -= FRAME_SIZE;
    ctx->mem.write32(sp + 24, ra);
    ctx->mem.write32(sp + 20, ctx->gpr[REG_S1]);
    ctx->mem.write32(sp + 16, ctx->gpr[REG_S0]);
    // The two device pointers and the timed reads through them.
    cpu_fetch(ctx, func + 16);
    ticks(4);
    const u32 gpustat = ctx->mem.read32(gpustat_ptr_addr);
    cpu_fetch(ctx, func + 32);
    mem_load32_timing_only(ctx, gpustat, REG_V0, 1u << REG_V0);
    ticks(4);
    const u32 timer1 = ctx->mem.read32(timer1_ptr_addr);
    cpu_fetch(ctx, func + 48);
    mem_load32_timing_only(ctx, timer1, REG_V1, 1u << REG_V1);
    ticks(4);
    // The counter is loaded after this safe point and the cached timer value after the next one,
    // so a change made to either word there shows in the result.
    cpu_safe_point_at(ctx, func + 64);
    cpu_fetch(ctx, func + 64);
    ticks(4);
    // The results.
    ctx->gpr[REG_V0] = ctx->mem.read32(counter_addr);
    cpu_safe_point_at(ctx, func + 304);
    cpu_fetch(ctx, func + 304);
    ticks(4);
    ctx->gpr[REG_V1] = ctx->mem.read32(timer1_cache_addr);
    // Epilogue.
    cpu_fetch(ctx, func + 320);
    ticks(4);
    // The registers come back from guest memory, not from locals, so the return goes to whatever
    // address the stack slot now holds. sp must stay lowered until all three loads are done.
    ctx->gpr[REG_RA] = ctx->mem.read32(sp + 24);
    ctx->gpr[REG_S1] = ctx->mem.read32(sp + 20);
    ctx->gpr[REG_S0] = ctx->mem.read32(sp + 16);
    sp += FRAME_SIZE;
    ctx->pc = ctx->gpr[REG_RA];
    return 1;
}

void vsync_hle_add_horizon_site(u32 return_address) { v.sites.add(return_address); }
void vsync_hle_add_extra_horizon_site(u32 return_address) { v.extra_sites.add(return_address); }

void vsync_hle_set_enabled(int flag) { v.enabled = flag != 0; }
void vsync_hle_set_horizon(int flag) { v.horizon = flag != 0; }
void vsync_hle_set_extra_horizon(int flag) { v.extra_horizon = flag != 0; }
void vsync_hle_set_horizon_any(int flag) { v.horizon_any = flag != 0; }

// The text has no surrounding braces. As with snprintf, a result of size or more means the output
// was cut short.
int vsync_hle_stats_json(char* buffer, size_t size) {
    auto ull = [](u64 x) { return static_cast<unsigned long long>(x); };
    return std::snprintf(
        buffer, size,
        "\"enabled\":%u,\"horizon_enabled\":%u,\"extra_horizon_enabled\":%u,\"horizon_any\":%u,\"calls\":%llu,"
        "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
        "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
        "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
        v.enabled, v.horizon, v.extra_horizon, v.horizon_any, ull(v.calls), ull(v.handled), ull(v.fallback_mode),
        ull(v.fallback_diagnostic), ull(v.fallback_layout), v.sites.count, ull(v.horizon_hits),
        ull(v.horizon_cycles), v.extra_sites.count, ull(v.extra_hits), ull(v.extra_cycles));
}

void vsync_hle_totals(u64* hits, u64* cycles) {
    if (hits) *hits = v.horizon_hits + v.extra_hits;
    if (cycles) *cycles = v.horizon_cycles + v.extra_cycles;
}

// The pointer is kept, not the struct's contents, so the caller's object must outlive its use
// here.
void vsync_hle_set_sources(const VsyncHleSources* sources) { g_sources = sources ? sources : &kCdromSources; }

void vsync_hle_reset() {
    v = VsyncHleState{};
    g_sources = &kCdromSources;
}
