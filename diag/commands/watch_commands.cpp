// Debug commands: the watchpoint slots, the write-trace address ranges, the
// five write-trace buffers (which nothing records into, so their dumps are
// empty listings), the CD-ROM sector timing records and the call focus.
#include "diag/commands/core_commands.h"

#include "core/memory/bus.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/server/dbg_server.h"
#include "media/cdrom_diag.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// A slot is free while active is 0. Releasing it clears just that flag, so addr and byte keep
// their old values until the slot is taken again.
struct WatchSlot {
    u32 addr;
    u8 byte;
    u32 active;
};
constexpr int WATCH_SLOTS = 8;
WatchSlot g_watch[WATCH_SLOTS];

// Leaves *out untouched on failure. cmd_wtrace_dump relies on this: it sets defaults first and
// ignores the result.
bool member_hex32(const char* line, const char* key, u32* out) {
    u64 v;
    if (!dbg_json_hex(line, key, &v)) return false;
    *out = static_cast<u32>(v);
    return true;
}

// The reply buffer a dump's count sizes, allocated before the answer.
bool reserve(int id, long long count, size_t per_entry) {
    // Allocated, not touched: its pages are never written.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(count) * per_entry + 256]);
    // Answers the request itself on failure, so a caller that gets false must return without a
    // second reply. The buffer is freed on return; for 2048 entries of 512 bytes it is 1048832
    // bytes.
    if (!buffer) dbg_reply_error(id, "oom");
    return buffer != nullptr;
}

// Defaults to 256 and stays within 1 to max, so reserve gets no zero or negative count to
// multiply.
long long dump_count(const char* line, long long max) { return dbg_clamp(dbg_json_int(line, "count", 256), 1, max); }

}  // namespace

// Watchpoints back to empty (tests).
void dbg_watch_slots_reset() {
    for (WatchSlot& w : g_watch) w = WatchSlot{};
}

// Takes the lowest free slot. It does not look for an address already watched, so watching one
// twice uses two slots and needs two cmd_unwatch calls.
void cmd_watch(int id, const char* line) {
    u32 addr;
    if (!member_hex32(line, "addr", &addr)) return dbg_reply_error(id, "missing addr");
    for (int i = 0; i < WATCH_SLOTS; ++i) {
        if (g_watch[i].active) continue;
        // The address is kept as sent, segment bits included: a watch on 0x80010000 is not found
        // by an unwatch of 0x00010000.
        g_watch[i] = {addr, static_cast<u8>(mem_read8(addr)), 1};
        return dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
    }
    dbg_reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int id, const char* line) {
    u32 addr;
    if (!member_hex32(line, "addr", &addr)) return dbg_reply_error(id, "missing addr");
    for (WatchSlot& w : g_watch)
        if (w.active && w.addr == addr) {
            w.active = 0;
            return dbg_reply_ok(id);
        }
    dbg_reply_error(id, "watchpoint not found");
}

// Both bounds are parsed before count changes, so a rejected request leaves the ranges as they
// were.
void cmd_wtrace_arm(int id, const char* line) {
    DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    if (t.count >= DBG_WTRACE_RANGES) return dbg_reply_error(id, "max ranges reached (64)");
    u32 lo, hi;
    if (!member_hex32(line, "lo", &lo)) return dbg_reply_error(id, "missing lo");
    if (!member_hex32(line, "hi", &hi)) return dbg_reply_error(id, "missing hi");
    const int slot = t.count++;
    // The mask drops the segment bits, so the 0x80010000 and 0xA0010000 views both become physical
    // 0x00010000; the reply shows the stored form.
    t.range[slot] = {lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, t.range[slot].lo,
              t.range[slot].hi);
}

void cmd_wtrace_disarm(int id, const char* line) {
    DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    const long long slot = dbg_json_int(line, "slot", -1);
    if (slot < 0 || slot >= t.count) return dbg_reply_error(id, "invalid slot");
    // Closes the gap, since the ranges in use must fill slots 0 to count - 1. Higher slot numbers
    // drop by one: after removing slot 1 of 4, the old 2 and 3 are 1 and 2, so a client must not
    // reuse earlier numbers.
    for (int i = static_cast<int>(slot); i + 1 < t.count; ++i) t.range[i] = t.range[i + 1];
    --t.count;
    dbg_reply_ok(id);
}

void cmd_wtrace_disarm_all(int id, const char*) {
    dbg_wtrace_ranges().count = 0;
    dbg_reply_ok(id);
}

void cmd_wtrace_reset(int id, const char*) {
    dbg_ring_clear(DBG_RING_WTRACE);
    dbg_reply_ok(id);
}

void cmd_wtrace_ranges(int id, const char*) {
    const DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    // Ample for a full table: an entry takes at most 48 characters, so 64 ranges need 3072 plus
    // the header.
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, t.count);
    for (int i = 0; i < t.count; ++i)
        r.add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, t.range[i].lo, t.range[i].hi);
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_wtrace_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_WTRACE)) return dbg_reply_error(id, "trace not initialized");
    u32 pc_lo = 0, pc_hi = 0xFFFFFFFFu;
    member_hex32(line, "pc_lo", &pc_lo);
    member_hex32(line, "pc_hi", &pc_hi);
    if (!reserve(id, dump_count(line, 2048), 512)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
              "\"entries\":[],\"emitted\":0}",
              id, pc_lo, pc_hi);
}

// Sends the listing in pieces, one call per record and oldest first, so it needs no buffer sized
// for the whole reply.
void cmd_cdrom_timing_dump(int id, const char* line) {
    const long long tail = dbg_clamp(dbg_json_int(line, "tail", 1024), 1, 4096);
    // Both LBA bounds are inclusive, and a negative one is off. They filter inside the tail
    // window, so fewer than tail entries can come back.
    const long long lba_lo = dbg_json_int(line, "lba_lo", -1), lba_hi = dbg_json_int(line, "lba_hi", -1);
    const u64 total = cdrom_timing_count();
    const u64 n = std::min<u64>(static_cast<u64>(tail), total);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    bool first = true;
    for (u64 s = total - n; s < total; ++s) {
        CdromTimingRecord e{};
        if (!cdrom_timing_record(s, &e)) continue;
        if ((lba_lo >= 0 && e.lba < lba_lo) || (lba_hi >= 0 && e.lba > lba_hi)) continue;
        // flags is unpacked from bit 0 upward in the order of the names: 0x13 gives data 1, dma 1,
        // pended 0, lost 0, irq_armed 1, intc_seen 0.
        dbg_reply("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,"
                  "\"data\":%d,\"dma\":%d,\"pended\":%d,\"lost\":%d,\"irq_armed\":%d,\"intc_seen\":%d}",
                  first ? "" : ",", ull(e.seq), e.lba, e.frame, ull(e.due), ull(e.buffer), ull(e.irq_arm), ull(e.intc),
                  e.flags & 1, (e.flags >> 1) & 1, (e.flags >> 2) & 1, (e.flags >> 3) & 1, (e.flags >> 4) & 1,
                  (e.flags >> 5) & 1);
        first = false;
    }
    dbg_reply_raw("]}\n");
}

// Apart from the id, ranges is the one live value here. The ring is not consulted, so this answers
// even where cmd_wtrace_dump reports an uninitialized trace.
void cmd_wtrace_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d}",
              id, dbg_wtrace_ranges().count);
}

void cmd_wtrace_boot_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_WTRACE_BOOT)) return dbg_reply_error(id, "boot trace not initialized");
    if (!reserve(id, dump_count(line, 1024), 512)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_boot_summary(int id, const char*) {
    if (!dbg_ring(DBG_RING_WTRACE_BOOT)) return dbg_reply_error(id, "boot trace not initialized");
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

// boot_error is printed into the JSON string unescaped, so whatever sets it must avoid quotes,
// backslashes and line breaks. ranges is the boot ring's own count, not the armed count that
// cmd_wtrace_stats reports.
void cmd_wtrace_boot_stats(int id, const char*) {
    const DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,\"ranges\":%d,"
              "\"full\":false,\"env_ranges\":%d,\"env_error\":\"%s\"}",
              id, t.boot_ring_ranges, t.env_ranges, t.boot_error);
}

void cmd_wtrace_boot_reset(int id, const char*) {
    dbg_ring_clear(DBG_RING_WTRACE_BOOT);
    dbg_reply_ok(id);
}

void cmd_wtrace_all_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_WTRACE_ALL)) return dbg_reply_error(id, "wtrace_all not initialized");
    if (!reserve(id, dump_count(line, 2048), 200)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_all_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void cmd_wtrace_all_reset(int id, const char*) {
    dbg_ring_clear(DBG_RING_WTRACE_ALL);
    dbg_reply_ok(id);
}

void cmd_wtrace_trans_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_WTRACE_TRANS)) return dbg_reply_error(id, "wtrace_trans not initialized");
    if (!reserve(id, dump_count(line, 2048), 448)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

// Shares env_ranges and boot_error with cmd_wtrace_boot_stats, but counts the ranges of its own
// ring.
void cmd_wtrace_trans_stats(int id, const char*) {
    const DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d,"
              "\"env_ranges\":%d,\"env_error\":\"%s\"}",
              id, t.trans_ring_ranges, t.env_ranges, t.boot_error);
}

void cmd_wtrace_trans_reset(int id, const char*) {
    dbg_ring_clear(DBG_RING_WTRACE_TRANS);
    dbg_reply_ok(id);
}

void cmd_call_focus_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_CALL_FOCUS)) return dbg_reply_error(id, "call_focus not initialized");
    // A lower maximum count goes with the larger entry size: 512 * 1280 + 256 is 655616 bytes.
    if (!reserve(id, dump_count(line, 512), 1280)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],"
              "\"emitted\":0}",
              id);
}

void cmd_call_focus_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void cmd_call_focus_reset(int id, const char*) {
    dbg_ring_clear(DBG_RING_CALL_FOCUS);
    dbg_reply_ok(id);
}

// Replaces the whole list with one range, unlike cmd_wtrace_arm, which appends. Ranges in higher
// slots are dropped because count becomes 1 or 0.
void cmd_wtrace_range(int id, const char* line) {
    u32 lo, hi;
    if (!member_hex32(line, "lo", &lo)) return dbg_reply_error(id, "missing lo");
    if (!member_hex32(line, "hi", &hi)) return dbg_reply_error(id, "missing hi");
    DbgWriteTraceRanges& t = dbg_wtrace_ranges();
    t.range[0] = {lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    // Equal bounds after masking mean no range: lo 0x80010000 and hi 0xA0010000 both store
    // 0x00010000 and leave count 0. Slot 0 is still written, as the reply reads from it.
    t.count = t.range[0].lo == t.range[0].hi ? 0 : 1;
    dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, t.range[0].lo, t.range[0].hi);
}
