// The BIOS call hook. The kernel-call tier works on the guest's own event
// control blocks through the context's memory callbacks, so the kernel code
// that runs for the other calls sees exactly what it would have written.
#include "core/cpu/bios_hle.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "modules/bios_backend.h"

#include <algorithm>
#include <memory>

namespace {

// The hook compares these with the physical pc: the BIOS call vectors, with the function number
// taken from t1.
constexpr u32 VEC_A0 = 0xA0, VEC_B0 = 0xB0, VEC_C0 = 0xC0;
constexpr u32 PCB_POINTER = 0xA0000108u;
constexpr u32 EVCB_TABLE = 0xA0000120u;
constexpr u32 EVCB_TABLE_SIZE = 0xA0000124u;
constexpr u32 REG_V0 = 2, REG_A0 = 4, REG_T1 = 9, REG_RA = 31;
constexpr u32 REPEAT_WINDOW = 8;

// One event control block: 28 bytes.
constexpr u32 EVCB_SIZE = 28;
// The size check in b0_call keeps the block count at or below this, so the low 16 bits of a handle
// can name every block in the table.
constexpr u32 EVCB_MAX_BLOCKS = 4096;
constexpr u32 EVCB_CLASS = 0x00, EVCB_STATUS = 0x04, EVCB_SPEC = 0x08, EVCB_MODE = 0x0C, EVCB_HANDLER = 0x10;
constexpr u32 EV_FREE = 0, EV_DISABLED = 0x1000, EV_ENABLED = 0x2000, EV_READY = 0x4000;
constexpr u32 EV_MODE_CALL = 0x1000, EV_MODE_READY = 0x2000;
constexpr u32 EVENT_HANDLE = 0xF1000000u;

enum EventFn : u32 {
    FN_DELIVER = 0x07, FN_OPEN = 0x08, FN_CLOSE = 0x09, FN_WAIT = 0x0A,
    FN_TEST = 0x0B, FN_ENABLE = 0x0C, FN_DISABLE = 0x0D,
};

// The anchors and switches are set by bios_hle_configure and cleared by bios_hle_reset. An anchor
// of 0 means the selected image has none, and the feature that depends on it stays off. total
// counts ring records, not calls, because repeated calls share one record.
struct HleState {
    u32 kernel_tier_active = 0;
    u32 boot_skip_enabled = 0;
    u8 boot_skip_done = 0;
    u32 shell_entry_phys = 0;
    u32 deliver_event_ret = 0;
    u64 total = 0;
    std::unique_ptr<BiosCallRecord[]> ring;  // allocated on the first record
};

HleState h;

// The event control block table as the kernel describes it.
struct EventTable {
    // base and n are read once per call, while the fields go through the memory callbacks each
    // time, so changes a handler makes to a block are seen by the rest of the scan.
    CpuContext* ctx;
    u32 base, n;
    u32 block(u32 i) const { return base + i * EVCB_SIZE; }
    u32 get(u32 i, u32 field) const { return ctx->mem.read32(block(i) + field); }
    void set(u32 i, u32 field, u32 v) const { ctx->mem.write32(block(i) + field, v); }
    // A handle's block index; only indices inside the table are taken.
    bool index_of(u32 handle, u32* index) const {
        *index = handle & 0xFFFFu;
        // Only the low half of the handle is used: 0xF1000003 gives block 3. The upper half is not
        // compared with EVENT_HANDLE.
        return *index < n;
    }
};

u32 current_thread(CpuContext* ctx) {
    const u32 pcb = ctx->mem.read32(PCB_POINTER);
    // The pointer is masked to a physical address before the range test, so any segment's alias of
    // RAM passes. A pointer that is null or beyond RAM logs thread 0.
    if (pcb == 0 || (pcb & 0x1FFFFFFFu) >= mem_ram_size()) return 0;
    return ctx->mem.read32(pcb);
}

void log_call(CpuContext* ctx, u32 vec, u32 fn, u32 v0, u8 route) {
    if (!h.ring) h.ring = std::make_unique<BiosCallRecord[]>(BIOS_CALL_RING);
    const u32* g = ctx->gpr;
    const u32 tcb = current_thread(ctx);
    const u8 exc = cpu_in_exception() ? 1 : 0;
    const u64 now = clock_now();
    // Limiting the window to total keeps h.total - k from wrapping while fewer than eight records
    // exist.
    const u64 window = std::min<u64>(REPEAT_WINDOW, h.total);
    for (u64 k = 1; k <= window; ++k) {
        BiosCallRecord& r = h.ring[(h.total - k) % BIOS_CALL_RING];
        // A call that matches one of the last eight records in every field only raises that
        // record's count and last cycle. A polling loop that cycles through a few calls therefore
        // does not push older history out of the ring.
        if (r.vec == vec && r.fn == fn && r.route == route && r.a0 == g[4] && r.a1 == g[5] && r.a2 == g[6] &&
            r.a3 == g[7] && r.ra == g[REG_RA] && r.v0 == v0 && r.tcb == tcb && r.exc == exc) {
            ++r.repeat;
            r.cycle_last = now;
            return;
        }
    }
    h.ring[h.total % BIOS_CALL_RING] =
        BiosCallRecord{h.total, now, now, vec, fn, g[4], g[5], g[6], g[7], g[REG_RA], v0, 1, tcb, route, exc};
    ++h.total;
}

// Runs an event handler through the BIOS backend; it returns to the anchor.
void call_handler(CpuContext* ctx, u32 handler) {
    // The handler runs with ra pointing at the anchor, which is also the address where the backend
    // call stops. The caller's ra and the execution phase are put back afterwards, since the
    // hooked call still has to return through ra.
    const u32 ra = ctx->gpr[REG_RA];
    const int phase = cpu_exec_phase;
    ctx->gpr[REG_RA] = h.deliver_event_ret;
    cpu_exec_phase = 3;
    bios_backend_call(ctx, handler, h.deliver_event_ret);
    cpu_exec_phase = phase;
    ctx->gpr[REG_RA] = ra;
}

// Performs one event function; returns its result and sets its cycles.
u32 event_function(CpuContext* ctx, const EventTable& t, u32 fn, u32* cycles) {
    // The arguments are copied first because a handler run during delivery may change the guest
    // registers while the scan still compares against them.
    const u32 a0 = ctx->gpr[REG_A0], a1 = ctx->gpr[REG_A0 + 1];
    u32 i = 0;
    switch (fn) {
        // The cost covers the whole table whatever matches: 16 blocks cost 36 + 12 * 16 = 228
        // cycles. Every matching block is served, not just the first. A call-mode block stays
        // enabled, while a ready-mode block becomes ready and matches no further delivery until it
        // is enabled again.
        case FN_DELIVER:
            *cycles = 36 + 12 * t.n;
            for (i = 0; i < t.n; ++i) {
                if (t.get(i, EVCB_STATUS) != EV_ENABLED || t.get(i, EVCB_CLASS) != a0 || t.get(i, EVCB_SPEC) != a1)
                    continue;
                const u32 mode = t.get(i, EVCB_MODE);
                if (mode == EV_MODE_CALL) {
                    const u32 handler = t.get(i, EVCB_HANDLER);
                    if (handler != 0 && h.deliver_event_ret != 0) call_handler(ctx, handler);
                } else if (mode == EV_MODE_READY) {
                    t.set(i, EVCB_STATUS, EV_READY);
                }
            }
            return 0;
        case FN_OPEN:
            // The first free block is taken, and the cost grows with the blocks examined: finding
            // block 2 costs 40 + 6 * 3 = 58 cycles. A full table returns 0xFFFFFFFF and writes
            // nothing.
            for (i = 0; i < t.n && t.get(i, EVCB_STATUS) != EV_FREE; ++i) {}
            *cycles = 40 + 6 * (i < t.n ? i + 1 : t.n);
            if (i == t.n) return 0xFFFFFFFFu;
            t.set(i, EVCB_CLASS, a0);
            t.set(i, EVCB_SPEC, a1);
            t.set(i, EVCB_MODE, ctx->gpr[REG_A0 + 2]);
            t.set(i, EVCB_HANDLER, ctx->gpr[REG_A0 + 3]);
            t.set(i, EVCB_STATUS, EV_DISABLED);
            return EVENT_HANDLE | i;
        case FN_CLOSE:
            *cycles = 36;
            if (!t.index_of(a0, &i)) return 0;
            t.set(i, EVCB_STATUS, EV_FREE);
            return 1;
        case FN_TEST:
            *cycles = 40;
            // A successful test consumes the event: the block goes back to enabled, so a second
            // test returns 0 until the next delivery.
            if (!t.index_of(a0, &i) || t.get(i, EVCB_STATUS) != EV_READY) return 0;
            t.set(i, EVCB_STATUS, EV_ENABLED);
            return 1;
        case FN_ENABLE:
        case FN_DISABLE:
            *cycles = 40;
            if (!t.index_of(a0, &i)) return 0;
            // A free block stays free, though the call still returns 1. Enabling a ready block
            // drops its pending event.
            if (t.get(i, EVCB_STATUS) != EV_FREE) t.set(i, EVCB_STATUS, fn == FN_ENABLE ? EV_ENABLED : EV_DISABLED);
            return 1;
        default:
            return 0;
    }
}

int b0_call(CpuContext* ctx) {
    const u32 fn = ctx->gpr[REG_T1];
    // FN_WAIT lies inside the range but is left to the kernel's own code.
    if (h.kernel_tier_active && fn >= FN_DELIVER && fn <= FN_DISABLE && fn != FN_WAIT) {
        const u32 base = ctx->mem.read32(EVCB_TABLE);
        const u32 size = ctx->mem.read32(EVCB_TABLE_SIZE);
        // A missing table, one smaller than a block or one above 4096 blocks falls through to the
        // kernel code, before anything has been changed.
        if (base != 0 && size >= EVCB_SIZE && size < EVCB_SIZE * (EVCB_MAX_BLOCKS + 1)) {
            const EventTable t{ctx, base, size / EVCB_SIZE};
            u32 cycles = 0;
            const u32 result = event_function(ctx, t, fn, &cycles);
            ctx->gpr[REG_V0] = result;
            clock_add_scaled(cycles);
            log_call(ctx, VEC_B0, fn, result, BIOS_ROUTE_HANDLED);
            return 1;
        }
    }
    // The kernel has not run yet, so the result is logged as 0.
    log_call(ctx, VEC_B0, fn, 0, BIOS_ROUTE_KERNEL);
    return 0;
}

}  // namespace

extern "C" {

DispatchOverrideFn dispatch_override = nullptr;

void bios_hle_configure(int kernel_calls, int boot_skip) {
    const psx_bios_image& image = bios_backend_selected_image();
    h.shell_entry_phys = image.shell_entry_phys & 0x1FFFFFFFu;
    h.deliver_event_ret = image.deliver_event_ret;
    // Without the anchor the tier stays off even when asked for. The hook is still installed then
    // and only logs the calls.
    h.kernel_tier_active = kernel_calls && h.deliver_event_ret != 0;
    h.boot_skip_enabled = boot_skip && h.shell_entry_phys != 0;
    h.boot_skip_done = 0;
    dispatch_override = (kernel_calls || h.boot_skip_enabled) ? bios_hle_call_hook : nullptr;
    dispatch_rare.by.override = dispatch_override != nullptr;
}

int bios_hle_call_hook(CpuContext* ctx, u32 pc) {
    if (pc == VEC_A0 || pc == VEC_C0) {
        log_call(ctx, pc, ctx->gpr[REG_T1], 0, BIOS_ROUTE_KERNEL);
        return 0;
    }
    if (pc == VEC_B0) return b0_call(ctx);
    // The skip happens once per configuration and only before the game's entry. Returning 1 makes
    // the dispatcher continue at ra as if the shell had returned 0.
    if (pc != 0 && pc == h.shell_entry_phys && h.boot_skip_enabled && !h.boot_skip_done && !game_entry_reached()) {
        h.boot_skip_done = 1;
        ctx->gpr[REG_V0] = 0;
        log_call(ctx, pc, 0, 0, BIOS_ROUTE_BOOT_SKIP);
        return 1;
    }
    return 0;
}

int bios_hle_kernel_calls_on(void) { return static_cast<int>(h.kernel_tier_active); }
int bios_hle_boot_skip_on(void) { return static_cast<int>(h.boot_skip_enabled); }

}  // extern "C"

int bios_hle_kernel_tier_active() { return static_cast<int>(h.kernel_tier_active); }
int bios_hle_boot_skip_enabled() { return static_cast<int>(h.boot_skip_enabled); }
// This stays true after the skip has been performed, until the game's entry is reached.
bool bios_hle_boot_skip_active() { return h.boot_skip_enabled && !game_entry_reached(); }

const char* bios_hle_mode_name() { return h.kernel_tier_active ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }

u64 bios_hle_call_total() { return h.total; }

const BiosCallRecord* bios_hle_call_record(u64 i) {
    // The first test keeps the subtraction from wrapping. With 16385 records, sequence 0 has been
    // overwritten and gives null, while 1 is still there.
    if (i >= h.total || h.total - i > BIOS_CALL_RING || !h.ring) return nullptr;
    return &h.ring[i % BIOS_CALL_RING];
}

// The ring's memory is kept; a total of 0 is enough to make its old records unreachable.
void bios_hle_reset() {
    h.kernel_tier_active = h.boot_skip_enabled = 0;
    h.boot_skip_done = 0;
    h.shell_entry_phys = h.deliver_event_ret = 0;
    h.total = 0;
    dispatch_override = nullptr;
    dispatch_rare.by.override = 0;
}
