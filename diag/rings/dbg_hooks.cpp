// The diagnostic hooks of the core that record, and the debug server's CPU
// context.
#include "diag/rings/dbg_hooks.h"

#include "compiled/runtime_cells.h"
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_interp.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/rings/dispatch_tail.h"
#include "diag/crash/dump_writer.h"
#include "diag/rings/gcp.h"
#include "config/env_switch.h"
#include "platform/memory.h"
#include "shell/frame/frame.h"

#include <atomic>
#include <cstring>

int dbg_read_watch = 0;

namespace {

CpuContext* g_ctx = nullptr;
int g_fmv_quiet = 0;

// Storage of the read and BIOS call recorders. In distinct a count of 0 marks a free slot, so the
// table depends on starting out zeroed.
struct RecorderState {
    ReadRecord reads[DBG_READ_RECORDS];
    u32 read_count;
    u32 read_overflow;
    BiosCallRingRecord calls[DBG_BIOSCALL_RING];
    u64 call_total;
    u64 main_flow_calls;  // the calls made outside the exception handler
    struct Distinct {
        u32 table, index;
        u64 count;
    } distinct[DBG_BIOSCALL_DISTINCT];
    u32 distinct_count;
};
RecorderState& r = psx_map_zeroed_object<RecorderState>("the diagnostic recorders");

// Indexed by the record's kind; dbg_record_read stores kind 4, "ramr". The bound in
// dbg_read_kind_name must follow the length of this list.
constexpr const char* kReadKinds[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};

}  // namespace

// --- CPU context ------------------------------------------------------------------
int dbg_attach_cpu_context(CpuContext* ctx) {
    // The atomic access lets another thread read the pointer whole. Relaxed order promises nothing
    // about the context's contents.
    std::atomic_ref<CpuContext*>(g_ctx).store(ctx, std::memory_order_relaxed);
    // A null context only detaches (a run's context is going away).
    return ctx ? static_cast<int>(dbg_gcp_init()) : 0;
}
CpuContext* dbg_cpu_context() { return std::atomic_ref<CpuContext*>(g_ctx).load(std::memory_order_relaxed); }
u32 dbg_guest_ra() { return g_ctx ? g_ctx->gpr[31] : 0; }
u32 dbg_guest_sp() { return g_ctx ? g_ctx->gpr[29] : 0; }

// --- read recorder ------------------------------------------------------------------
void dbg_read_recorder_arm(long long frame) {
    // Every negative frame is stored as -1, meaning disarmed. Arming also discards the records of
    // the previous run.
    dbg_read_recorder().frame = frame < 0 ? -1 : frame;
    r.read_count = 0;
    r.read_overflow = 0;
    dbg_read_recorder_update();
}

// Recomputes the flag that the load paths test, so it has to be called after a change to the
// recorder's frame or range. The range excludes hi, so lo equal to hi is empty and leaves the flag
// clear.
void dbg_read_recorder_update() {
    const DbgReadRecorder& rec = dbg_read_recorder();
    dbg_read_watch = rec.frame >= 0 && rec.hi > rec.lo;
}

void dbg_record_read(u32 address, u32 value) {
    const DbgReadRecorder& rec = dbg_read_recorder();
    // Reads count during one exact frame. The sign test comes before the cast, so -1 is not
    // compared as a huge unsigned frame. Once the array is full, further reads raise the overflow
    // count and the first ones are kept.
    if (address < rec.lo || address >= rec.hi || rec.frame < 0 || frame_counter != static_cast<u64>(rec.frame))
        return;
    if (r.read_count < DBG_READ_RECORDS)
        r.reads[r.read_count++] = ReadRecord{4, address, value, 0, 0, guest_clock.cycles};
    else
        ++r.read_overflow;
}

const char* dbg_read_kind_name(u32 kind) { return kind < 5 ? kReadKinds[kind] : "?"; }
u32 dbg_read_record_count() { return r.read_count; }
u32 dbg_read_record_overflow() { return r.read_overflow; }
const ReadRecord& dbg_read_record_at(u32 index) { return r.reads[index % DBG_READ_RECORDS]; }

// --- BIOS calls ------------------------------------------------------------------------
extern "C" void dbg_bioscall_record(u32 table, u32 index, u32 func, u32 a0, u32 a1, u32 a2, u32 a3, u32 ra) {
    const bool in_exception = cpu_in_exception();
    // The ring overwrites its oldest call, and the sequence number stored in each record tells
    // which call a slot holds.
    r.calls[r.call_total % DBG_BIOSCALL_RING] =
        BiosCallRingRecord{r.call_total, table, index, func, a0, a1, a2, a3, ra, current_func,
                           static_cast<u32>(frame_counter), static_cast<u8>(in_exception ? 1 : 0)};
    ++r.call_total;
    // A separate read and store is enough because one thread writes the counter; the atomic store
    // is for readers on other threads.
    if (!in_exception) std::atomic_ref<u64>(r.main_flow_calls).store(r.main_flow_calls + 1, std::memory_order_relaxed);
    // Start slot of an open-addressing table of distinct table/index pairs. Table 8 with index 2
    // gives 2 xor 866 = 864, then modulo the table size.
    const u32 home = (static_cast<u16>((table / 4) ^ (index * 433u))) % DBG_BIOSCALL_DISTINCT;
    // Probes each slot at most once. When the table is full, a new pair falls out of the loop
    // uncounted, while known pairs still count.
    for (u32 i = 0; i < DBG_BIOSCALL_DISTINCT; ++i) {
        RecorderState::Distinct& d = r.distinct[(home + i) % DBG_BIOSCALL_DISTINCT];
        // A free slot proves the pair is absent, because entries are not removed one by one;
        // dbg_recorders_reset clears the whole table.
        if (d.count == 0) {
            d = {table, index, 1};
            ++r.distinct_count;
            return;
        }
        if (d.table == table && d.index == index) {
            ++d.count;
            return;
        }
    }
}

u64 dbg_bioscall_total() { return r.call_total; }
u64 dbg_bioscall_main_flow_total() { return std::atomic_ref<u64>(r.main_flow_calls).load(std::memory_order_relaxed); }
const BiosCallRingRecord& dbg_bioscall_at(u64 seq) { return r.calls[seq % DBG_BIOSCALL_RING]; }
u32 dbg_bioscall_distinct() { return r.distinct_count; }
// Walks raw table slots, not the n-th pair found: callers visit all DBG_BIOSCALL_DISTINCT slots
// and skip those with count 0. The three output pointers must not be null.
void dbg_bioscall_distinct_at(u32 slot, u32* table, u32* index, u64* count) {
    const RecorderState::Distinct& d = r.distinct[slot % DBG_BIOSCALL_DISTINCT];
    *table = d.table;
    *index = d.index;
    *count = d.count;
}

// --- dispatch watch ------------------------------------------------------------------
int dbg_dispatch_watch(u32 target, const CpuContext* ctx) {
    // Two independent watches share this hook: the cycle watch, which records times without
    // affecting the result, and the dirty catch, which alone makes it return 1.
    DbgCycWatch& w = dbg_cyc_watch();
    if (w.armed) {
        const u64 now = guest_clock.cycles;
        // Drops the top three address bits so that mirrors compare equal: 0x80010000 becomes
        // 0x00010000. The anchor is compared as stored, so it must already be in this form.
        const u32 phys = target & 0x1FFFFFFFu;
        // The same target reported again at the same cycle is one dispatch and is counted once.
        if (target != w.last_target || now != w.last_cycle) {
            w.last_target = target;
            w.last_cycle = now;
            // With an end address the watch measures from anchor to end; without one it records
            // the cycle of each anchor hit.
            if (w.end != 0) {
                // Anchor hits inside an open window are ignored, so the time runs from the first:
                // anchor at cycle 1000 and 1200, end at 1450, records 450.
                if (!w.in_window) {
                    if (phys == w.anchor) {
                        w.in_window = 1;
                        w.window_start = now;
                    }
                } else if (phys == (w.end & 0x1FFFFFFFu)) {
                    // Records wrap at DBG_CYC_WATCH_MAX, so a larger limit keeps the newest ones.
                    w.rec[w.count % DBG_CYC_WATCH_MAX] = {w.count, w.end, now - w.window_start};
                    ++w.count;
                    w.in_window = 0;
                    if (w.count >= w.limit) w.armed = 0;
                }
            } else if (phys == w.anchor && w.count < w.limit) {
                w.rec[w.count % DBG_CYC_WATCH_MAX] = {w.count, w.anchor, now};
                if (++w.count >= w.limit) w.armed = 0;
            }
        }
    }
    DebugDirtyCatch& c = dbg_dirty_catch();
    int tripped = 0;
    // One-shot, and unlike the cycle watch it compares the full, unmasked target; hi is excluded.
    if (c.armed && c.lo <= target && target < c.hi) {
        c.armed = 0;
        ++c.hits;
        c.target = target;
        // Registers 31, 4 to 7 and 29 are the return address, arguments and stack pointer; a null
        // context records zeros.
        c.ra = ctx ? ctx->gpr[31] : 0;
        c.a0 = ctx ? ctx->gpr[4] : 0;
        c.a1 = ctx ? ctx->gpr[5] : 0;
        c.a2 = ctx ? ctx->gpr[6] : 0;
        c.a3 = ctx ? ctx->gpr[7] : 0;
        c.sp = ctx ? ctx->gpr[29] : 0;
        c.frame = static_cast<u32>(frame_counter);
        tripped = 1;
    }
    // Either watch may have disarmed itself above, so the dispatch switch is refreshed before
    // returning.
    dbg_dispatch_watch_rearm();
    return tripped;
}

// --- small accessors --------------------------------------------------------------------
int dbg_set_fmv_quiet(int on) {
    static EnvFlag gate{"PSX_DEBUG_FMV_QUIET", EnvRule::DefaultOn};
    // The environment switch can veto the request, so callers should use the returned state rather
    // than what they asked for.
    g_fmv_quiet = on != 0 && gate.on();
    return g_fmv_quiet;
}
int dbg_fmv_quiet() { return g_fmv_quiet; }

int dbg_stack_profile_json(char* buffer, int size) {
    const int n = std::snprintf(
        buffer, static_cast<size_t>(size),
        "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,\"base\":\"0x%llX\","
        "\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
        0xFFFFFFFFu, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
    // snprintf returns the untruncated length; this reports what is in the buffer, so a size of 10
    // yields 9. The size must be at least 1.
    return n < 0 ? 0 : n >= size ? size - 1 : n;
}

void dbg_write_ring_json(DumpWriter& out, int) { out.put("[]"); }

void dbg_recorders_reset() {
    // The read and call arrays keep their old contents, since the zeroed counts put them out of
    // use. The distinct table must be wiped because its counts mark free slots. The attached CPU
    // context stays.
    r.read_count = r.read_overflow = 0;
    r.call_total = r.main_flow_calls = 0;
    r.distinct_count = 0;
    std::memset(r.distinct, 0, sizeof r.distinct);
    dbg_read_recorder() = DbgReadRecorder{};
    // Follows the recorder's reset because the flag is derived from it; the dispatch rearm below
    // likewise comes after both watches are cleared.
    dbg_read_recorder_update();
    dbg_cyc_watch() = DbgCycWatch{};
    dbg_dirty_catch() = DebugDirtyCatch{};
    dbg_dispatch_watch_rearm();
    g_fmv_quiet = 0;
}

// --- empty hooks ------------------------------------------------------------------------
void dbg_mmio_trace_read(u32, u32, u8) {}
void dbg_mmio_trace_write(u32, u32, u8) {}
void dbg_interp_poll_hook(CpuContext*) {}
// The service recorder still notes the call.
extern "C" void dbg_dispatch_tail_note(u32 key) { SERVICE_NOTE("dbg_dispatch_tail_note", 1, key, 0, 0, 0, 0); }
extern "C" void dbg_reserved_hook(void) {}
extern "C" u64 dbg_dispatch_tail_total(void) { return 0; }
extern "C" u32 dbg_dispatch_tail_at(u16) { return 0; }

// SIO0 register writes are not recorded; the hook stays for the port's call.
void dbg_sio_write_note(u32, u32, u8) {}
