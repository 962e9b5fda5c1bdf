/*
 * Keeps circular logs of guest thread transitions, of stores that hit watched words and of device
 * events, each addressed by a running total modulo its ring size. Configuration picks the thread
 * block, trigger and watched words; arming lets the recorders write, and reaching the trigger
 * freezes them until a reset. A note of the last store to each watched word is kept apart and
 * copied into the records made after it. The device log has its own armed flag and counter and
 * ignores the freeze.
 */
#include "diag/rings/parity_trace.h"

#include "compiled/runtime_cells.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/shell_diag.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstring>
#include <iterator>

int dbg_parity_store_armed = 0;

namespace {

// The last store that touched one watched word. Its tcb is the one read at the latest transition,
// not one read at the store itself.
struct WatchState {
    u32 pc;
    u64 cycle;
    u32 frame;
    u32 tcb;
};

// Each parity ring takes 131072 x 200 = 26214400 bytes. A reset leaves old slots in place, so
// readers must go by the totals in ParityState.
struct ParityRings {
    ParityRecord transitions[DBG_PARITY_RING];
    ParityRecord stores[DBG_PARITY_RING];
    DeviceEventRecord events[DBG_DEVTRACE_RING];
};

// Rings in mapped memory: their pages cost nothing until written.
ParityRings& g_rings = psx_map_zeroed_object<ParityRings>("the parity and device-event traces");

struct ParityState {
    DbgParityConfig config;
    int armed, frozen;
    WatchState watch[DBG_PARITY_WATCH_MAX];
    u32 last_tcb;
    u64 count, store_count;
    int dev_armed;
    u64 dev_count;
};
ParityState g{};

// Must run after each change of armed or frozen. The store flag drops on a freeze, while the
// dispatch flag follows armed alone and stays up.
void update_store_flag() {
    dbg_parity_store_armed = g.armed && !g.frozen;
    dispatch_rare.by.parity = g.armed != 0;
    mem_store_switches_changed();
}

// The watched word's 4 bytes overlap [address, address + size).
bool overlaps(u32 watched, u32 address, u32 size) {
    // The mask drops the top three address bits, so a word watched as 0x80012344 is also hit
    // through 0xA0012344. A one-byte store at watched + 3 hits, at watched + 4 misses; size 0
    // counts as one byte.
    const u32 w = watched & 0x1FFFFFFFu, a = address & 0x1FFFFFFFu;
    return a < w + 4 && w < a + (size ? size : 1);
}

u32 copy_newest(const ParityRecord* ring, u64 total, ParityRecord* out, u32 n) {
    // Clamped to what was asked, written and still held. With total 131075 and n 2, the slots are
    // 1 and 2, oldest first.
    n = static_cast<u32>(std::min<u64>({n, total, DBG_PARITY_RING}));
    for (u32 i = 0; i < n; ++i) out[i] = ring[(total - n + i) % DBG_PARITY_RING];
    return n;
}

void fill_watch_state(ParityRecord& r) {
    for (int i = 0; i < DBG_PARITY_WATCH_MAX; ++i) {
        r.wwpc[i] = g.watch[i].pc;
        r.wwcy[i] = g.watch[i].cycle;
        r.wwf[i] = g.watch[i].frame;
        r.wwt[i] = g.watch[i].tcb;
    }
}

}  // namespace

void dbg_parity_configure(u32 tcb, u32 trigger_pc, u32 watch_offset_a, u32 watch_offset_b, const u32* watch,
                          int count) {
    DbgParityConfig& c = g.config;
    c.tcb = tcb;
    c.trigger_pc = trigger_pc;
    c.watch_offset_a = watch_offset_a;
    c.watch_offset_b = watch_offset_b;
    c.watch_count = watch ? std::clamp(count, 0, DBG_PARITY_WATCH_MAX) : 0;
    // Unused places become 0, which the recorders take as no watch, so address 0 cannot be
    // watched.
    for (int i = 0; i < DBG_PARITY_WATCH_MAX; ++i) c.watch[i] = i < c.watch_count ? watch[i] : 0;
    // Old notes belong to the former words, so they go together with the store log; transitions,
    // the armed flag and a freeze stay.
    std::memset(g.watch, 0, sizeof g.watch);
    g.store_count = 0;
}

// Arming does not lift a freeze; only dbg_parity_reset does.
void dbg_parity_arm(int on) {
    if (on != 0 && on != 1) return;
    g.armed = on;
    g.config.arm_requested = on;
    update_store_flag();
}

const DbgParityConfig& dbg_parity_config() { return g.config; }
int dbg_parity_armed() { return g.armed; }
int dbg_parity_frozen() { return g.frozen; }
u64 dbg_parity_total() { return g.count; }
u64 dbg_parity_store_total() { return g.store_count; }

const char* dbg_parity_kind_name(u32 kind) {
    static constexpr const char* NAMES[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < std::size(NAMES) ? NAMES[kind] : "?";
}

void dbg_parity_reset() {
    g.count = 0;
    g.store_count = 0;
    g.frozen = 0;
    g.last_tcb = 0;
    std::memset(g.watch, 0, sizeof g.watch);
    update_store_flag();
}

void dbg_parity_record(u32 kind, u32 pc, u32 ra, u32 sp, u32 target, u32 (*read32)(CpuContext*, u32),
                       CpuContext* ctx) {
    if (!read32 || !g.armed || g.frozen) return;
    const DbgParityConfig& c = g.config;
    // Two steps: the word at 0x108 holds an address, and the word there is the current thread
    // block. A null address gives 0 without the second read.
    const u32 pcb = read32(ctx, 0x108);
    const u32 tcb = pcb ? read32(ctx, pcb) : 0;
    // Kept before the filter, so store notes name the running thread even when its transitions are
    // dropped.
    g.last_tcb = tcb;
    if (c.tcb && tcb != c.tcb) return;
    ParityRecord& r = g_rings.transitions[g.count % DBG_PARITY_RING];
    r = ParityRecord{};
    r.seq = g.count;
    r.frame = dbg_trace_frame();
    r.kind = kind;
    r.cycle = dbg_trace_cycle();
    r.cur_tcb = tcb;
    r.pc = pc;
    r.ra = ra;
    r.sp = sp;
    r.target = target;
    if (c.tcb) {
        r.epc = read32(ctx, c.tcb + c.watch_offset_a);
        r.state = read32(ctx, c.tcb + c.watch_offset_b);
    }
    for (int i = 0; i < c.watch_count; ++i)
        if (c.watch[i]) r.w[i] = read32(ctx, c.watch[i]);
    fill_watch_state(r);
    ++g.count;
    // The triggering transition is the last one kept, marked by its kind. The target is compared
    // unmasked, and only transitions that passed the thread filter get here.
    if (c.trigger_pc && target == c.trigger_pc) {
        r.kind = PARITY_TRIGGER;
        g.frozen = 1;
        update_store_flag();
    }
}

void dbg_parity_note_write(u32 address, u32 width, u32 pc) {
    if (!g.armed || g.frozen) return;
    const DbgParityConfig& c = g.config;
    // No early exit: one store can overlap two watched words, and each gets its note.
    for (int i = 0; i < DBG_PARITY_WATCH_MAX; ++i) {
        if (!c.watch[i] || !overlaps(c.watch[i], address, width)) continue;
        g.watch[i] = {pc, dbg_trace_cycle(), dbg_trace_frame(), g.last_tcb};
    }
}

void dbg_parity_record_store(u32 address, u32 value, u32 pc) {
    if (!g.armed || g.frozen) return;
    const DbgParityConfig& c = g.config;
    for (int i = 0; i < DBG_PARITY_WATCH_MAX; ++i) {
        // The first overlapping watch ends the search, so a store makes at most one record. The
        // record holds the address in epc and the value in target; its last-store fields show
        // whatever dbg_parity_note_write noted last.
        if (!c.watch[i] || !overlaps(c.watch[i], address, 4)) continue;
        ParityRecord& r = g_rings.stores[g.store_count % DBG_PARITY_RING];
        r = ParityRecord{};
        r.seq = g.store_count++;
        r.frame = dbg_trace_frame();
        r.cycle = dbg_trace_cycle();
        r.pc = pc;
        r.epc = address;
        r.target = value;
        r.w[i] = value;
        r.wwpc[i] = g.watch[i].pc;
        r.wwcy[i] = g.watch[i].cycle;
        r.wwf[i] = g.watch[i].frame;
        r.wwt[i] = g.watch[i].tcb;
        return;
    }
}

u32 dbg_parity_copy(ParityRecord* out, u32 n) { return copy_newest(g_rings.transitions, g.count, out, n); }
u32 dbg_parity_store_copy(ParityRecord* out, u32 n) { return copy_newest(g_rings.stores, g.store_count, out, n); }

void dbg_devtrace_arm(int flag) {
    if (flag == 0 || flag == 1) g.dev_armed = flag;
}
int dbg_devtrace_armed() { return g.dev_armed; }
u64 dbg_devtrace_total() { return g.dev_count; }
// Old events stay in the ring, but copies are bounded by the counter and no longer reach them.
void dbg_devtrace_reset() { g.dev_count = 0; }

const char* dbg_devtrace_source_name(u32 source) {
    static constexpr const char* NAMES[] = {"vblank", "gpu",  "cdrom", "dma", "timer0", "timer1",
                                            "timer2", "sio0", "sio1",  "spu", "pio"};
    return source < std::size(NAMES) ? NAMES[source] : "?";
}

void dbg_devtrace_record(u32 source, u32 detail) {
    if (!g.dev_armed) return;
    g_rings.events[g.dev_count % DBG_DEVTRACE_RING] = {g.dev_count, dbg_trace_cycle(), dbg_trace_frame(), source,
                                                        detail};
    ++g.dev_count;
}

u32 dbg_devtrace_copy(DeviceEventRecord* out, u32 n) {
    n = static_cast<u32>(std::min<u64>({n, g.dev_count, DBG_DEVTRACE_RING}));
    for (u32 i = 0; i < n; ++i) out[i] = g_rings.events[(g.dev_count - n + i) % DBG_DEVTRACE_RING];
    return n;
}
