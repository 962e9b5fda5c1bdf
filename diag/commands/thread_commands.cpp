// Debug commands: the guest thread-context ring, the thread, status-register
// and probe traces (which hold no records), and the dirty-RAM path's
// statistics and last-entry logs.
#include "diag/commands/core_commands.h"

#include "core/cpu/threads.h"
#include "core/interp/dirty_log.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/memory/code_validity.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_output.h"
#include "diag/server/dbg_server.h"

#include <algorithm>
#include <cstring>

namespace {

// Returns the fallback when the member is missing or does not parse as hex. A wider value keeps
// its low 32 bits: 0x180010000 becomes 0x80010000.
u32 member_hex32(const char* line, const char* key, u32 fallback) {
    u64 v;
    return dbg_json_hex(line, key, &v) ? static_cast<u32>(v) : fallback;
}

void empty_ok(int id) { dbg_reply_ok(id); }

}  // namespace

void cmd_thread_trace(int id, const char*) {
    char text[256];
    // The id is the one variable part, so the text stays under 100 bytes.
    std::snprintf(text, sizeof text,
                  "{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}",
                  id);
    dbg_reply_raw(text);
}

void cmd_thread_trace_clear(int id, const char*) { empty_ok(id); }

void cmd_thread_ctx_ring(int id, const char* line) {
    // A count of 0 is allowed here and gives the totals with no entries.
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 0, THREAD_CTX_RING);
    const u64 total = thread_ctx_ring_count();
    const u64 available = std::min<u64>(total, THREAD_CTX_RING);
    // Capped by both the request and what the ring still holds, so the loop does not ask for an
    // overwritten record. With total 1000 and 64 listed, it runs from sequence 936 to 999, oldest
    // first.
    const u64 listed = std::min<u64>(static_cast<u64>(count), available);
    // Room is reckoned at 240 bytes an entry; the longest takes about 170, so weigh added fields
    // against that.
    ReplyText r(listed * 240 + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(available));
    for (u64 s = total - listed; s < total; ++s) {
        const ThreadCtxRecord& e = thread_ctx_ring_at(s);
        r.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
              "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
              s == total - listed ? "" : ",", e.seq, e.frame, e.op ? "restore" : "save", e.tcb, e.pc, e.sp, e.ra,
              e.sr, e.epc);
    }
    r.add("]}\n");
    dbg_reply_raw(r.c_str());
}

void cmd_sreg_trace_dump(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_sreg_trace_find(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}

void cmd_sreg_trace_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}", id);
}

void cmd_sreg_trace_clear(int id, const char*) { empty_ok(id); }

void cmd_probe_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
    dbg_reply_raw("]}");
}

void cmd_probe_clear(int id, const char*) { empty_ok(id); }

namespace {

// Adds one array member with a leading comma, so the object must already hold a member. The size
// test comes after the append: a reply already near its 65536 bytes still gets one word and then a
// closed, shorter array, which keeps the JSON well formed.
void bitmap_words(ReplyText& r, const char* name, u32 (*word)(u32), u32 n) {
    r.add(",\"%s\":[", name);
    for (u32 i = 0; i < n; ++i) {
        r.add("%s\"0x%08X\"", i ? "," : "", word(i));
        if (r.size() > 65471) break;
    }
    r.add("]");
}

}  // namespace

void cmd_dirty_ram_stats(int id, const char* line) {
    // Both bounds and the entry's pc drop their top three address bits, so the cached and uncached
    // views of one physical address compare equal: 0x80010000 and 0xA0010000 both become
    // 0x00010000. hi is exclusive, and the printed pc keeps the full address.
    const u32 lo = member_hex32(line, "lo", 0) & 0x1FFFFFFFu;
    const u32 hi = member_hex32(line, "hi", 0xFFFFFFFFu) & 0x1FFFFFFFu;
    const long long skip = std::max(0LL, dbg_json_int(line, "skip", 0));
    const DispatchMissStats& st = dispatch_miss_stats();
    ReplyText r(65536);
    r.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
          "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
          id, ull(st.interpreted_entries), ull(interp_counters.instructions), ull(st.mid_block_aborts),
          ull(st.guard_yields), ull(st.nested_hand_overs), mem_dirty_word0());
    long long matching = 0;
    int emitted = 0;
    for (u32 i = 0; i < DISPATCH_MISS_SLOTS; ++i) {
        const DispatchMissEntry* e = dispatch_miss_slot(i);
        // Empty slots and entries with no misses are left out before the range test, so they do
        // not count as matching.
        if (!e || e->misses == 0) continue;
        const u32 pc = e->address & 0x1FFFFFFFu;
        if (pc < lo || pc >= hi) continue;
        // matching goes up for entries in range even when they are skipped or the text is full, so
        // per_pc_matching is the whole number. With 25 in range and skip 10, the first ten are
        // passed over and up to 15 listed; the next page is asked for with skip raised by
        // per_pc_emitted. The limit of 63487 leaves about 2 KB for the fields that follow.
        if (matching++ < skip || r.size() > 63487) continue;
        // The key occ_crc carries the entry's scan_generation, and occ_ok its scan_flag.
        r.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
              "\"ext_ra\":\"0x%08X\"}",
              emitted ? "," : "", e->address, ull(e->misses), ull(e->instructions), ull(e->distinct_entries),
              e->scan_generation, e->scan_flag, e->last_ra);
        ++emitted;
    }
    // skip may exceed the matches, so the smaller is reported: 25 matches with skip 30 give 25
    // skipped and none emitted.
    r.add("],\"per_pc_matching\":%d,\"per_pc_skipped\":%d,\"per_pc_emitted\":%d", static_cast<int>(matching),
          static_cast<int>(std::min(matching, skip)), emitted);
    // At most 64 words, or 2048 bits, and the one number bounds all three bitmaps; at 13 bytes a
    // word that is 832 bytes for each.
    const u32 words = std::min<u32>(mem_dirty_word_count(), 64);
    bitmap_words(r, "dirty_bitmap_words", mem_dirty_word, words);
    u64 mismatches = 0;
    CodeMismatch last{};
    mem_code_mismatch_info(&mismatches, &last);
    r.add(",\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
          "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
          "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
          ull(mem_code_check_fail_count()), mem_modified_page_count(), ull(mismatches), last.range_start,
          last.range_length, last.address, last.live_byte, last.image_byte);
    bitmap_words(r, "text_modified_bitmap_words", mem_text_written_word, words);
    bitmap_words(r, "text_diverged_bitmap_words", mem_text_modified_word, words);
    r.add("}\n");
    dbg_reply_raw(r.c_str());
}

void cmd_dirty_ram_unsupported(int id, const char*) {
    const DispatchMissAbort a = dispatch_miss_last_abort();
    char reason[128] = "";
    // The reason is the interpreter's fixed text; quotes and controls dropped.
    size_t n = 0;
    // The test on n + 1 keeps the last byte for the terminator, so at most 127 characters are
    // kept. A null message gives an empty reason.
    for (const char* p = a.message ? a.message : ""; *p && n + 1 < sizeof reason; ++p)
        if (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) reason[n++] = *p;
    reason[n] = '\0';
    // aborts is the running count in the miss statistics, while midblock is the count held in the
    // abort record itself.
    dbg_reply("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
              "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\","
              "\"reason\":\"%s\"}\n",
              id, ull(dispatch_miss_stats().mid_block_aborts), ull(a.count), a.entry_pc, a.ra, a.sp, a.instructions,
              a.abort_pc, a.abort_word, reason);
}

namespace {

// A block or flow log's reply: its record listed when the log was written and
// the record's target lies in [target_lo, target_hi).
template <class Record>
void target_log(int id, const char* line, u64 (*read)(Record*), void (*print)(ReplyText&, const Record&)) {
    // The range affects entries and emitted alone: available 1 with emitted 0 means the log has a
    // record but its target lies outside. Addresses are compared in full, unlike in
    // cmd_dirty_ram_stats, and the default hi of 0xFFFFFFFF is itself excluded.
    const u32 lo = member_hex32(line, "target_lo", 0), hi = member_hex32(line, "target_hi", 0xFFFFFFFFu);
    Record e{};
    const u64 total = read(&e);
    const bool listed = total != 0 && e.target >= lo && e.target < hi;
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
          "\"entries\":[",
          id, ull(total), total ? 1 : 0, lo, hi);
    if (listed) print(r, e);
    r.add("],\"emitted\":%d}\n", listed ? 1 : 0);
    dbg_reply_raw(r.c_str());
}

}  // namespace

void cmd_dirty_block_log(int id, const char* line) {
    // The record type is spelled out because template deduction cannot see through a lambda to the
    // function pointer type. The lambda must stay without captures, or it would not convert to the
    // plain pointer that target_log takes.
    target_log<DirtyBlockRecord>(id, line, dirty_block_log, [](ReplyText& r, const DirtyBlockRecord& e) {
        r.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
              "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}",
              ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.t0, e.t1, e.t2, e.frame);
    });
}

void cmd_dirty_flow_log(int id, const char* line) {
    // The flow record also has a pc, but the range is tested on target alone.
    target_log<DirtyFlowRecord>(id, line, dirty_flow_log, [](ReplyText& r, const DirtyFlowRecord& e) {
        r.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              ull(e.seq), e.pc, e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.frame);
    });
}

void cmd_dirty_insn_log(int id, const char* line) {
    const u32 lo = member_hex32(line, "pc_lo", 0), hi = member_hex32(line, "pc_hi", 0xFFFFFFFFu);
    const int changed_only = dbg_json_int(line, "changed_only", 0) != 0 ? 1 : 0;
    DirtyInsnRecord e{};
    const u64 total = dirty_insn_log(&e);
    // changed_only looks at s0 alone: with the flag set, an instruction that changed another
    // register but left s0 as it was is not listed. The range applies to pc here, not to target.
    const bool listed = total != 0 && e.pc >= lo && e.pc < hi && (!changed_only || e.before_s0 != e.after_s0);
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"changed_only\":%d,\"entries\":[",
          id, ull(total), total ? 1 : 0, lo, hi, changed_only);
    if (listed) {
        r.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
              "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
              "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",",
              ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0,
              e.a1, e.a2, e.a3);
        r.add("\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\","
              "\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\","
              "\"frame\":%u,\"transferred\":%u}",
              e.t0, e.t1, e.t2, e.at, e.k0, e.k1, e.current_tcb, e.task_ptr, e.task_mode, e.task_submode, e.frame,
              e.transferred);
    }
    r.add("],\"emitted\":%d}\n", listed ? 1 : 0);
    dbg_reply_raw(r.c_str());
}

namespace {

// "[" then the log's record (when its count is non-zero), then "]\n", through
// the server's path rule; the path is echoed as given (it passed the rule, so
// it holds no quote, backslash or control byte).
void dump_log_file(int id, const char* line, const char* fallback, bool insn) {
    char path[512];
    // A request without a path gets the fallback name, which goes through the same path rule as a
    // given one.
    if (!dbg_json_field(line, "path", path, sizeof path)) std::snprintf(path, sizeof path, "%s", fallback);
    DbgOutputFile out;
    if (!dbg_output_open(path, &out)) {
        dbg_reply_error(id, "open failed");
        return dbg_reply_raw("");
    }
    int entries = 0;
    std::fputs("[", out.file);
    if (insn) {
        DirtyInsnRecord e{};
        if (dirty_insn_log(&e) != 0) {
            // seq is written here as a hex string of its low 32 bits, while the block file and
            // cmd_dirty_insn_log give a decimal number. The at, k0, k1, current_tcb and task
            // fields of that reply are not in the file.
            std::fprintf(out.file,
                         "{\"seq\":\"0x%08X\",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\","
                         "\"target\":\"0x%08X\",\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\","
                         "\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                         "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                         "\"frame\":%u,\"transferred\":%u}",
                         static_cast<u32>(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp,
                         e.ra, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.frame, e.transferred);
            entries = 1;
        }
    } else {
        DirtyBlockRecord e{};
        if (dirty_block_log(&e) != 0) {
            std::fprintf(out.file,
                         "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                         "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                         "\"sp\":\"0x%08X\",\"frame\":%u}",
                         ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.sp, e.frame);
            entries = 1;
        }
    }
    // With no record written, the file still holds a valid empty array.
    std::fputs("]\n", out.file);
    // Success is reported after the commit, so ok means that the commit went through; a failed
    // commit gives the same error text as a failed open.
    if (!dbg_output_commit(&out)) {
        dbg_reply_error(id, "open failed");
        return dbg_reply_raw("");
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, path, entries);
}

}  // namespace

void cmd_dirty_insn_dump_file(int id, const char* line) { dump_log_file(id, line, "dirty_insn_log.json", true); }

void cmd_dirty_block_dump_file(int id, const char* line) { dump_log_file(id, line, "dirty_block_log.json", false); }
