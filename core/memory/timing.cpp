#include "core/memory/timing.h"

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "compiled/service_trace.h"
#include "diag/rings/dbg_hooks.h"

#include <cstdlib>
#include <cstring>

namespace {

const EnvFlag kLoadDelay{"PSX_LOAD_DELAY", EnvRule::DefaultOn};
const EnvFlag kMmioWait{"PSX_MMIO_WAIT", EnvRule::DefaultOn};

struct TimingSwitches {
    int load_delay = -1;  // -1 unread
    int mmio_wait = -1;
    s64 poll_proof = -1;
    // The load delay and the I/O wait both read and on, the port's loads'
    // own path's condition (port_load): one test at every load of the port.
    bool port_path = false;
};

TimingSwitches sw;

void note_port_path() { sw.port_path = sw.load_delay > 0 && sw.mmio_wait > 0; }

// The switches are read from the environment on first use, out of line, so
// the access paths that test them save no registers for the read.
[[gnu::noinline, gnu::cold]] void read_load_delay() {
    sw.load_delay = kLoadDelay.on() ? 1 : 0;
    note_port_path();
}
[[gnu::noinline, gnu::cold]] void read_mmio_wait() {
    sw.mmio_wait = kMmioWait.on() ? 1 : 0;
    note_port_path();
}

// PSX_POLL_PROOF: its decimal value when set and not empty, else 0.
[[gnu::noinline, gnu::cold]] void read_poll_proof() {
    const auto raw = env_raw("PSX_POLL_PROOF");
    s64 v = 0;
    if (raw && !raw->empty()) v = std::strtoll(raw->c_str(), nullptr, 10);
    sw.poll_proof = v > 0 ? (v > 0xFFFFFFFFll ? 0xFFFFFFFFll : v) : 0;
}

bool load_delay_on() {
    if (sw.load_delay < 0) read_load_delay();
    return sw.load_delay != 0;
}

bool mmio_wait_on() {
    if (sw.mmio_wait < 0) read_mmio_wait();
    return sw.mmio_wait != 0;
}

u32 poll_proof() {
    if (sw.poll_proof < 0) read_poll_proof();
    return static_cast<u32>(sw.poll_proof);
}

// Charged like clock_add_scaled: scaled by the clock ratio, then committed.
inline void charge(u32 cycles) { clock_add_scaled(cycles); }

inline bool bus_only_reads() { return mem_hook_mode != 0 || lockstep_active != 0; }

}  // namespace

int mem_load_delay_enabled() { return load_delay_on() ? 1 : 0; }

namespace {

// The wait a load of w bytes at p adds to its base cost; inline in the timed
// loads, where w is known.
[[gnu::always_inline]] inline u32 region_wait(u32 p, u32 w) {
    if (p < 0x800000u) return 3;
    if (!mmio_wait_on()) return 0;
    // The regions below do not overlap; SIO0's, which the pad and card polls
    // read over and over, is tested first.
    if ((p & 0x1F803FE0u) == 0x1F801040u) return 1;
    if ((p & 0x1F803C00u) == 0x1F801C00u) return w == 4 ? 36 : 16;
    if ((p & 0x1F803FF0u) == 0x1F801800u) return 6 * w;
    const bool one_cycle = (p >= 0x1F801000u && p <= 0x1F801023u) || (p & 0x1F803F80u) == 0x1F801080u ||
                           (p & 0x1F803FF8u) == 0x1F801810u || (p & 0x1F803FF8u) == 0x1F801820u ||
                           (p & 0x1F803FF8u) == 0x1F801070u || (p & 0x1F803FC0u) == 0x1F801100u;
    return one_cycle ? 1 : 0;
}

// The region wait and the new pending load; `tick` is the load's issue
// cycle when the caller left it to join the wait's charge. With `port`, p is
// one of SIO0's registers and the I/O wait is on: neither the scratchpad
// nor RAM, and region_wait's answer is 1.
template <bool port = false>
[[gnu::always_inline]] inline void access_wait(CpuContext* ctx, u32 p, u32 w, u32 base, u32 target, bool tick = false) {
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    if (!port && (p & 0x1FFFFC00u) == 0x1F800000u) {
        if (tick) cpu_add_cycles(1);
        ctx->load_pending_absorb = 0;
        ctx->load_pending_reg = static_cast<u8>(target);
        return;
    }
    const u32 cost = base + (port ? 1 : region_wait(p, w));
    ctx->load_pending_absorb = cost;
    const u32 wait = cost + ((ctx->load_fudge & 0x20u) ? 2 : 0);
    if (tick)
        clock_add_tick_and_wait(wait);
    else
        charge(wait);
    ctx->load_pending_reg = static_cast<u8>(target);
    if (!port && p < 0x800000u && (!lockstep_active || lockstep_replay_charges)) {
        const u32 extra = poll_proof();
        if (extra) charge(extra);
    }
}

// The timing step of a load of W bytes, with the access wait in line: the
// timed loads are the I/O polls' path.
template <u32 W, bool port = false>
[[gnu::always_inline]] inline void load_timing(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    // The port's path is taken only with the load delay on (port_load).
    if (!port && !load_delay_on()) return;
    // Tick: the load's own issue cycle, hidden by an open load window. It
    // joins the access wait's charge where that comes to the same.
    u8& open = ctx->load_absorb[ctx->load_absorb_index];
    bool tick = false;
    if (open > 0)
        --open;
    else if (clock_tick_may_join())
        tick = true;
    else
        cpu_add_cycles(1);
    // Registers the instruction names end their loads' windows.
    for (u32 m = mask & ~1u; m; m &= m - 1) ctx->load_absorb[__builtin_ctz(m)] = 0;
    // Commit the pending load; one into the same register is superseded.
    const u32 r = ctx->load_pending_reg;
    const u32 slot = r == rt ? 0 : r;
    ctx->load_absorb[slot] = static_cast<u8>(ctx->load_pending_absorb);
    ctx->load_fudge = static_cast<u8>(slot);
    ctx->load_absorb_index = static_cast<u8>(ctx->load_absorb_index | (slot & 31u));
    ctx->load_pending_reg = CPU_NO_REG;
    access_wait<port>(ctx, a & 0x1FFFFFFFu, W, 2, rt, tick);
}

// A load of any width from one of SIO0's registers (the pad and card
// exchanges' polls of the status, and the data byte each exchange takes)
// with the load delay and the I/O wait on: load_timing's steps with the
// port's access wait known (region_wait's answer for the port, whatever the
// width), then, unless a hook came to watch the bus, the bus's read of the
// port (read_decoded's first I/O case, for every width) at once. The byte
// load's general path reads such an address through the bus as well, its
// RAM read being for RAM only. Anything else takes the general path.
inline bool port_load(u32 a) {
    return (a & 0x1FFFFFF0u) == 0x1F801040u && a < 0xC0000000u && sw.port_path;
}

template <u32 W, u32 (*bus_read)(u32)>
[[gnu::always_inline]] inline u32 port_load_quick(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    load_timing<W, true>(ctx, a, rt, mask);
    if (__builtin_expect(mem_hook_mode != 0, 0)) return bus_read(a);
    return mem_io_read_sio0(a & 0x1FFFFFFFu, W);
}

// Each width's two paths, out of line from the choice between them (a tail
// call either way): the port's path, which the pad and card polls take at
// every read, then saves only the registers it needs across the access wait
// and the sync, and the general path none for the port's.
[[gnu::noinline]] u32 port_load32(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    return port_load_quick<4, mem_read32>(ctx, a, rt, mask);
}

[[gnu::noinline]] u32 general_load32(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    load_timing<4>(ctx, a, rt, mask);
    return mem_read32(a);
}

[[gnu::noinline]] u32 port_load16(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    return port_load_quick<2, mem_read16>(ctx, a, rt, mask);
}

[[gnu::noinline]] u32 general_load16(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    load_timing<2>(ctx, a, rt, mask);
    return mem_read16(a);
}

[[gnu::noinline]] u32 port_load8(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    return port_load_quick<1, mem_read8>(ctx, a, rt, mask);
}

}  // namespace

u32 mem_region_wait(u32 p, u32 w) { return region_wait(p, w); }

u32 mem_load32_timed(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    SERVICE_NOTE("mem_load32_timed", 3, a, rt, mask, 0, 0);
    if (port_load(a)) return port_load32(ctx, a, rt, mask);
    return general_load32(ctx, a, rt, mask);
}

u32 mem_load16_timed(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    SERVICE_NOTE("mem_load16_timed", 3, a, rt, mask, 0, 0);
    if (port_load(a)) return port_load16(ctx, a, rt, mask);
    return general_load16(ctx, a, rt, mask);
}

namespace {

// The byte load's general path, like the wider ones'; its RAM read is for
// RAM only.
[[gnu::noinline]] u32 general_load8(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    load_timing<1>(ctx, a, rt, mask);
    if (bus_only_reads()) return mem_read8(a);
    const u32 p = a & 0x1FFFFFFFu;
    if (a <= 0xBFFFFFFFu && !dbg_read_watch && dma_transfer_depth <= 0 && p <= 0x7FFFFFu)
        return mem_ram_base()[p & mem_ram_mask];
    return mem_read8(a);
}

}  // namespace

u32 mem_load8_timed(CpuContext* ctx, u32 a, u32 rt, u32 mask) {
    SERVICE_NOTE("mem_load8_timed", 3, a, rt, mask, 0, 0);
    // The byte from the port's data register that ends each exchange.
    if (port_load(a)) return port_load8(ctx, a, rt, mask);
    return general_load8(ctx, a, rt, mask);
}

void mem_load32_timing_only(CpuContext* ctx, u32 a, u32 rt, u32 mask) { load_timing<4>(ctx, a, rt, mask); }

u32 mem_load32_cop2(CpuContext* ctx, u32 a) {
    SERVICE_NOTE("mem_load32_cop2", 1, a, 0, 0, 0, 0);
    access_wait(ctx, a & 0x1FFFFFFFu, 4, 1, CPU_NO_REG);
    const u32 p = a & 0x1FFFFFFFu;
    if (bus_only_reads() || dbg_read_watch || dma_transfer_depth > 0 || a >= 0xC0000000u || p >= 0x800000u)
        return mem_read32(a);
    const u32 off = p & mem_ram_mask;
    if (off > mem_ram_mask - 3) return mem_read32(a);
    u32 v;
    std::memcpy(&v, mem_ram_base() + off, 4);
    return v;
}

void mem_timing_reset_switches() { sw = TimingSwitches{}; }
