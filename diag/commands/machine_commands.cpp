// Debug commands: GPU command statistics and frame dumps, the upload and
// VRAM-read histories, quad capture, the GTE registers and rings, quit, the
// dispatch statistics, and the function-filter and function-trace commands.
#include "diag/commands/core_commands.h"

#include "compiled/runtime_cells.h"
#include "core/gte/gte_view.h"
#include "core/interp/segment_miss.h"
#include "diag/commands/reply_text.h"
#include "diag/crash/crash.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/unknown_dispatch.h"
#include "gpu/gpu_diag.h"

#include <algorithm>
#include <cstring>
#include <vector>

void cmd_gpu_opcodes(int id, const char*) {
    // The size covers the worst case: an entry takes at most 18 characters with its comma and a
    // ten-digit count, so 256 of them need 4608 bytes plus the short frame around them.
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
    bool first = true;
    for (u32 op = 0; op < 256; ++op) {
        const u32 n = gpu_opcode_count(static_cast<u8>(op));
        // Opcodes with no hits are left out. Opcode 0 may be among them, so the comma follows a
        // flag and not the loop index.
        if (n == 0) continue;
        r.add("%s\"0x%02X\":%u", first ? "" : ",", op, n);
        first = false;
    }
    r.add("}}");
    dbg_reply_raw(r.c_str());
}

void cmd_gpu_ring_stats(int id, const char*) {
    u32 oldest = 0, newest = 0;
    gpu_ring_frames(&oldest, &newest);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%d,\"oldest_frame\":%u,"
              "\"newest_frame\":%u}",
              id, ull(gpu_ring_total()), gpu_ring_capacity(), gpu_ring_max_words(), oldest, newest);
}

void cmd_gpu_frame_dump(int id, const char* line) {
    const long long frame = dbg_json_int(line, "frame", -1);
    // Frame 0 is a valid request, so -1 marks a missing member.
    if (frame < 0) return dbg_reply_error(id, "missing frame");
    const int count = static_cast<int>(dbg_clamp(dbg_json_int(line, "count", 8192), 1, 65536));
    std::vector<GpuFrameDumpRecord> entries(static_cast<size_t>(count));
    // The result is held to 0..count, so neither the size computed from it nor the loop can go
    // past the vector.
    const int n = std::clamp(gpu_frame_dump_fill(static_cast<u32>(frame), entries.data(), count), 0, count);
    // Each record is budgeted at 400 bytes, with 256 more for the ends of the reply: 2 records
    // give a limit of 800 and a buffer of 1056. No new record starts once the text has reached the
    // limit.
    const size_t limit = static_cast<size_t>(n) * 400;
    ReplyText r(limit + 256);
    r.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":12,\"entries\":[", id,
          static_cast<u32>(frame), n);
    for (int i = 0; i < n && r.size() < limit; ++i) {
        const GpuFrameDumpRecord& e = entries[static_cast<size_t>(i)];
        // The opcode is the top byte of the first word, so 0x2C808080 shows as 0x2C. A record
        // without words shows 0 and its words are not read.
        const u32 op = e.count > 0 ? e.words[0] >> 24 : 0;
        r.add("%s{\"seq\":%d,\"op\":\"0x%02X\",\"n\":%d,\"src\":\"0x%08X\",\"ot\":0,\"pc\":\"0x%08X\","
              "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[",
              i ? "," : "", i, op, e.count, 0u, 0u, 0u, 0u);
        // "n" keeps the full count while at most 12 words are listed, as "max_words" says: a count
        // of 16 prints n 16 and 12 words. The bound of limit + 224 lets a record begun just under
        // the limit finish; one last word of 13 characters and the closing brackets still fit in
        // the remaining 32 bytes.
        for (int w = 0; w < std::clamp(e.count, 0, 12) && r.size() < limit + 224; ++w)
            r.add("%s\"0x%08X\"", w ? "," : "", e.words[w]);
        r.add("]}");
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_a0_history(int id, const char*) {
    ReplyText r(65536);
    const int count = a0_history_count();
    r.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
    // Stopping at 65036 keeps 500 bytes back for the entry being written and the closing brackets.
    // "count" is the number held, so a listing that stops early has fewer uploads than it says.
    for (int i = 0; i < count && r.size() < 65036; ++i) {
        int x = 0, y = 0, w = 0, h = 0, words = 0;
        u32 fw0 = 0, fw1 = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0, stk[10] = {};
        // Three calls with the same index fill one entry: the rectangle and first words, then the
        // calling context, then the remaining registers and the frame. The variables start at 0
        // for every entry, so nothing carries over from the one before.
        a0_history_entry(i, &x, &y, &w, &h, &fw0, &fw1, &words);
        a0_history_entry_context(i, &func, &sp, &ra, &s1, stk);
        a0_history_entry_extra(i, &s2, &a0, &a1, &frame);
        r.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
              "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
              "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
              i ? "," : "", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame);
        for (int k = 0; k < 10; ++k) r.add("%s\"0x%08X\"", k ? "," : "", stk[k]);
        r.add("]}");
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_c0_history(int id, const char*) {
    ReplyText r(65536);
    const int count = c0_history_count();
    r.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"total\":%llu,\"reads\":[", id, count, ull(c0_history_total()));
    // The cutoff keeps 300 bytes back for the last entry and the closing brackets; these entries
    // have no stack list and need less than the uploads do. A listing that stops there is shorter
    // than "count".
    for (int i = 0; i < count && r.size() < 65236; ++i) {
        int x = 0, y = 0, w = 0, h = 0, reads = 0;
        u32 func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0;
        c0_history_entry(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
        r.add("%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
              "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
              i ? "," : "", i, c0_history_entry_frame(i), x, y, w, h, func, sp, s1, fw0, fw1, reads);
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_capture_quads(int id, const char*) {
    // The reply confirms only that capture was started; the quads are fetched by a separate
    // cmd_get_quads request.
    gpu_quad_capture_start();
    dbg_reply_ok(id);
}

void cmd_get_quads(int id, const char*) {
    const GpuCapturedQuad* quads = nullptr;
    // The call returns the number of quads and points quads at the array. That array belongs to
    // the capture code, so it is only read here and not freed.
    const int n = gpu_quad_capture_take(&quads);
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n);
    // A null array gives an empty list, though "count" still shows n. The 256 bytes held back
    // leave room for one more quad and the closing brackets, so a long capture is cut at a whole
    // entry and the JSON stays valid.
    for (int i = 0; i < n && quads && r.size() < 8192 - 256; ++i) {
        const GpuCapturedQuad& q = quads[i];
        // The corners are written as x,y pairs in array order. Colours are masked to 24 bits
        // because %06X is only a minimum width: 0x2C112233 would print eight digits, and masked it
        // prints 0x112233.
        r.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
              q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.colour[0] & 0xFFFFFFu,
              q.colour[1] & 0xFFFFFFu, q.colour[2] & 0xFFFFFFu, q.colour[3] & 0xFFFFFFu);
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_gte_state(int id, const char*) {
    const CpuContext* ctx = dbg_cpu_context();
    // Without a CPU context there are no registers to read, so the request ends here with an
    // error.
    if (!ctx) return dbg_reply_error(id, "no cpu");
    ReplyText r(2048);
    r.add("{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id, ull(gte_debug_state_stub()));
    // Control registers come first, then data registers, in index order. A value takes at most 13
    // characters with its comma, so all 64 need 832 bytes of the 2048.
    for (int i = 0; i < 32; ++i) r.add("%s\"0x%08X\"", i ? "," : "", ctx->gte_ctrl[i]);
    r.add("],\"gte_data\":[");
    for (int i = 0; i < 32; ++i) r.add("%s\"0x%08X\"", i ? "," : "", ctx->gte_data[i]);
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

namespace {

// A GTE ring writer's text inside the reply; the request members only shape
// what a writer that keeps entries would list.
struct GteText {
    std::vector<char> text;
    int emitted = 0;
    GteText(size_t size, int (*writer)(char*, u32)) : text(size, '\0') {
        // A negative result from the writer counts as nothing emitted, so the replies don't show a
        // count below 0.
        emitted = std::max(0, writer(text.data(), static_cast<u32>(size)));
        // The last byte is set to zero whatever the writer did, because the callers print the
        // buffer with %s and need it to end inside the vector.
        text.back() = '\0';
    }
};

}  // namespace

void cmd_gte_ring_dump(int id, const char* line) {
    // The clamp also bounds the allocation below, which grows with count.
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 1, 4096);
    // Each entry is allowed 720 bytes, plus 256 spare: the default of 64 gives a buffer of 46336
    // bytes, and the maximum of 4096 gives just under 3 MB.
    GteText t(static_cast<size_t>(count) * 720 + 256, gte_ring_dump_json_stub);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%d,\"emitted\":%d,\"entries\":[%s]}", id, gte_ring_dump_stub(),
              t.emitted, t.text.data());
}

void cmd_gte_intpl_dump(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 1, 512);
    // A negative offset becomes 0. The value is echoed in the reply; the writer itself receives
    // only the buffer and its size.
    const long long offset = std::max(0LL, dbg_json_int(line, "offset", 0));
    GteText t(static_cast<size_t>(count) * 420 + 256, gte_intpl_dump_json_stub);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%d,\"emitted\":%d,\"offset\":%lld,\"entries\":[%s]}", id,
              gte_intpl_dump_stub(), t.emitted, offset, t.text.data());
}

void cmd_gte_frame_stats(int id, const char* line) {
    const long long frames = dbg_clamp(dbg_json_int(line, "frames", 120), 1, 512);
    // A frame's figures are budgeted at 96 bytes, so the default of 120 frames gives 11776 bytes.
    GteText t(static_cast<size_t>(frames) * 96 + 256, gte_frame_stats_json_stub);
    dbg_reply("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, t.emitted, t.text.data());
}

void cmd_gte_latch_dump(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 1, 256);
    GteText t(static_cast<size_t>(count) * 720 + 256, gte_latch_dump_json_stub);
    dbg_reply("{\"id\":%d,\"ok\":true,\"latch_total\":%d,\"emitted\":%d,\"entries\":[%s]}", id, gte_latch_dump_stub(),
              t.emitted, t.text.data());
}

// The reply goes out first: the pump finishes the request, waits for the IO
// thread to send it, then shuts the server down and exits (dbg_server.h).
void cmd_quit(int id, const char*) {
    dbg_reply_ok(id);
    // The origin is recorded before the quit is requested, so it is already in place when the
    // shutdown begins.
    crash_set_exit_origin("tcp_quit");
    dbg_server_request_quit();
}

void cmd_dispatch_stats(int id, const char*) {
    // Two separate records are reported: the miss_ pair comes from the unknown-dispatch counters,
    // the segment_miss_ pair from the segment-miss counters. They are not parts of one sum.
    dbg_reply("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%u,"
              "\"segment_miss_total\":%llu,\"segment_miss_unique\":%u}",
              id, ull(static_hits), ull(dbg_unknown_dispatch_total()), dbg_unknown_dispatch_distinct(),
              ull(dispatch_miss_total()), dispatch_segment_miss_total());
}

void cmd_segment_misses(int id, const char* line) {
    const long long tail = dbg_json_int(line, "tail", 0);
    const u64 total = dispatch_miss_total();
    ReplyText r(524288);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, ull(total), dispatch_segment_miss_total());
    // The sign of tail picks the form: absent, zero or negative gives a summary by address,
    // positive gives the latest single misses. Both branches leave an array open, which the shared
    // line at the end closes.
    if (tail <= 0) {
        // The four arrays are parallel, with row i spread over all of them. Their length must
        // match the 200 passed as the limit below.
        u32 pcs[200], homes[200], kinds[200];
        u64 counts[200];
        const u32 n = dispatch_top_segment_misses(pcs, homes, counts, kinds, 200);
        r.add("\"summary\":[");
        for (u32 i = 0; i < n && r.size() < 524176; ++i)
            r.add("%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "", pcs[i],
                  homes[i], ull(counts[i]), dispatch_segment_name(kinds[i]));
    } else {
        // The smallest of the request, the misses so far and the ring size wins: tail 500 with 120
        // misses gives 120. As n can't exceed total, total - n below doesn't wrap, and no more
        // entries are asked for than the ring has slots.
        const u64 n = std::min<u64>({static_cast<u64>(tail), total, SEGMENT_MISS_RING_SIZE});
        r.add("\"tail\":%llu,\"entries\":[", ull(n));
        for (u64 s = total - n; s < total && r.size() < 524128; ++s) {
            const DispatchMissRecord e = dispatch_miss_entry(s);
            // The loop starts at total - n and not at 0, so the first entry is recognised by that
            // value when placing commas. The printed seq comes from the record itself, not from
            // the loop.
            r.add("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                  "\"frame\":%u,\"kind\":\"%s\"}",
                  s == total - n ? "" : ",", ull(e.seq), e.pc, e.home, e.ra, e.sp, e.frame,
                  dispatch_segment_name(e.kind));
        }
    }
    r.add("]}\n");
    dbg_reply_raw(r.c_str());
}

void cmd_dispatch_check(int id, const char* line) {
    char text[32] = "";
    // Stays 0 when the member is missing. The member is read as text and then parsed, and the
    // reply uses the low 32 bits.
    u64 addr = 0;
    if (dbg_json_field(line, "addr", text, sizeof text)) dbg_parse_u64(text, &addr);
    dbg_reply("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}\n", id, static_cast<u32>(addr),
              static_cast<u32>(addr) == 0 ? "true" : "false");
}

void cmd_dispatch_tail(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
    dbg_reply_raw("]}\n");
}

void cmd_card_mgr_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void cmd_card_mgr_clear(int id, const char*) { dbg_reply_ok(id); }

void cmd_fn_filter(int id, const char* line) {
    DbgFnFilter& f = dbg_fn_filter();
    u64 v;
    // Each bound is optional and keeps its earlier value when missing, so one end of the range can
    // be moved alone. Values are cut to 32 bits, and the reply shows what was stored.
    if (dbg_json_hex(line, "lo", &v)) f.lo = static_cast<u32>(v);
    if (dbg_json_hex(line, "hi", &v)) f.hi = static_cast<u32>(v);
    // Set after the bounds, so the filter isn't switched on with the old range.
    f.on = 1;
    dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":1}\n", id, f.lo, f.hi);
}

void cmd_fn_disable(int id, const char*) {
    // Only the flag is cleared. The bounds remain, so a later cmd_fn_filter without members turns
    // the same range on again.
    dbg_fn_filter().on = 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

namespace {

// The capacity that cmd_fn_stats reports for both the entry and the exit ring.
constexpr u32 FN_RING_RECORDS = 262144;

}  // namespace

void cmd_fn_clear(int id, const char*) {
    // Both rings are cleared by the one command, so entries and exits from before it don't mix
    // with later ones.
    dbg_ring_clear(DBG_RING_FN_ENTRY);
    dbg_ring_clear(DBG_RING_FN_EXIT);
    dbg_reply_ok(id);
}

void cmd_fn_stats(int id, const char*) {
    const DbgFnFilter& f = dbg_fn_filter();
    dbg_reply("{\"id\":%d,\"ok\":true,\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,\"unmatched_returns\":0,"
              "\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":%u,\"exit_capacity\":%u,"
              "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":0,"
              "\"direct_no_cpu\":0,\"direct_filtered\":0}\n",
              id, FN_RING_RECORDS, FN_RING_RECORDS, f.lo, f.hi, f.on ? 1 : 0);
}

namespace {

void fn_ring_dump(int id, const char* line, DbgRingId ring) {
    // The shared body of the entry and exit dumps; the caller's ring decides which one must exist.
    // A missing ring gets an error and not an empty listing, so a client can tell the two apart.
    if (!dbg_ring(ring)) return dbg_reply_error(id, "not initialized");
    char text[32];
    u64 seq_lo = 0;
    // The buffer is parsed only when the member was found, which is why it needs no initial value;
    // otherwise seq_lo stays 0.
    if (dbg_json_field(line, "seq_lo", text, sizeof text)) dbg_parse_u64(text, &seq_lo);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":0,\"entries\":[],"
              "\"emitted\":0}",
              id, ull(seq_lo));
}

}  // namespace

void cmd_fn_entry_dump(int id, const char* line) { fn_ring_dump(id, line, DBG_RING_FN_ENTRY); }

void cmd_fn_entry_tail(int id, const char*) {
    if (!dbg_ring(DBG_RING_FN_ENTRY)) return dbg_reply_error(id, "not initialized");
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_fn_exit_dump(int id, const char* line) { fn_ring_dump(id, line, DBG_RING_FN_EXIT); }
