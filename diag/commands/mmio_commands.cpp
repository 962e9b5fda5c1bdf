// Debug commands: the MMIO, read and GP1 traces (which nothing records into,
// so their dumps are empty listings), the read-trace address ranges and the
// capture freeze frame.
#include "diag/commands/core_commands.h"

#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/server/dbg_server.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// cmd_rtrace_arm refuses further ranges at this count, so it must not exceed the length of the
// range array in DbgReadTraceRanges.
constexpr int RTRACE_RANGES_MAX = 8;
// 0 means that no freeze frame is set; cmd_capture_freeze reports frozen only for values from 1
// up.
u32 g_freeze_frame = 0;

// The reply buffer a dump's count sizes (count x 512 + 256 bytes, at most
// 128 MiB), allocated before the answer; false after the "oom" reply.
bool reserve(int id, const char* line, long long fallback, long long max) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", fallback), 1, max);
    // A count of 65536 gives 33554688 bytes. At 262144 the product alone is already 134217728, so
    // the extra 256 are cut off by the cap.
    const size_t bytes = std::min<size_t>(static_cast<size_t>(count) * 512 + 256, size_t{134217728});
    // Allocated, not touched: its pages are never written.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[bytes]);
    // The nothrow form returns null instead of throwing, so a failed allocation becomes an error
    // reply. The buffer is released on return; the caller learns only whether it could be had.
    if (!buffer) dbg_reply_error(id, "oom");
    return buffer != nullptr;
}

void empty_listing(int id) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

}  // namespace

void dbg_capture_freeze_reset() { g_freeze_frame = 0; }

void cmd_mmio_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_MMIO)) return dbg_reply_error(id, "mmio trace not initialized");
    // When reserve returns false it has already replied, so nothing more is sent and the request
    // gets exactly one answer.
    if (reserve(id, line, 65536, 262144)) empty_listing(id);
}

void cmd_mmio_clear(int id, const char*) {
    dbg_ring_clear(DBG_RING_MMIO);
    dbg_reply_ok(id);
}

void cmd_capture_freeze(int id, const char* line) {
    const long long frame = dbg_json_int(line, "frame", -1);
    // A missing or negative frame leaves the setting alone and just queries it; frame 0 removes
    // the freeze.
    if (frame >= 0) g_freeze_frame = static_cast<u32>(frame);
    const u32 current = static_cast<u32>(frame_counter);
    // The freeze frame itself counts as frozen: with 100 set, frame 99 reports 0 and frame 100
    // reports 1.
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id, g_freeze_frame, current,
              g_freeze_frame >= 1 && current >= g_freeze_frame ? 1 : 0);
}

void cmd_rtrace_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_RTRACE)) return dbg_reply_error(id, "rtrace not initialized");
    if (reserve(id, line, 65536, 262144)) empty_listing(id);
}

void cmd_rtrace_clear(int id, const char*) {
    dbg_ring_clear(DBG_RING_RTRACE);
    dbg_reply_ok(id);
}

void cmd_rtrace_arm(int id, const char* line) {
    DbgReadTraceRanges& t = dbg_rtrace_ranges();
    if (t.count >= RTRACE_RANGES_MAX) return dbg_reply_error(id, "max ranges reached");
    u64 lo, hi;
    // Both bounds are read before a slot is taken, so a request lacking either one uses up none of
    // the slots.
    if (!dbg_json_hex(line, "lo", &lo)) return dbg_reply_error(id, "missing lo");
    if (!dbg_json_hex(line, "hi", &hi)) return dbg_reply_error(id, "missing hi");
    const int slot = t.count++;
    // The mask drops the top three address bits, so the cached and uncached views of the same
    // memory match: 0x80010000 and 0xA0010000 both become 0x00010000. The reply shows the masked
    // values.
    t.range[slot] = {static_cast<u32>(lo) & 0x1FFFFFFFu, static_cast<u32>(hi) & 0x1FFFFFFFu};
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, t.range[slot].lo,
              t.range[slot].hi);
}

void cmd_rtrace_ranges(int id, const char*) {
    const DbgReadTraceRanges& t = dbg_rtrace_ranges();
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, t.count);
    for (int i = 0; i < t.count; ++i) {
        if (i) dbg_reply_raw(",");
        dbg_reply("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, t.range[i].lo, t.range[i].hi);
    }
    dbg_reply_raw("]}");
}

void cmd_rtrace_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d}",
              id, dbg_rtrace_ranges().count);
}

void cmd_gp1_dump(int id, const char* line) {
    if (!dbg_ring(DBG_RING_GP1)) return dbg_reply_error(id, "gp1 trace not initialized");
    // The largest count, 524288, would need 256 MiB, so here the cap in reserve halves it.
    if (reserve(id, line, 4096, 524288)) empty_listing(id);
}
