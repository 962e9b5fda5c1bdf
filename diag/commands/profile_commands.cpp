// Debug commands: execution-phase profiles, the cycle-profile ring, latency,
// frame numbers and fingerprints, the read recorder, CPU registers and RAM.
// Every member is outside input: numbers are clamped before anything is
// sized by them, texts stay within their buffers.
#include "diag/commands/profile_commands.h"

#include "diag/commands/reply_text.h"

#include "config/game_options.h"
#include "core/clock/clock.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/vsync_hle.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/lockstep.h"
#include "gpu/renderer.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "modules/datashard/datashard.h"
#include "shell/shell_service.h"
#include "textures/xlate.h"
#include "core/interp/segment_miss.h"
#include "core/memory/bus.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_phase.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/gcp.h"
#include "diag/rings/latency.h"
#include "diag/rings/unknown_dispatch.h"
#include "platform/time.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// An empty whole yields 0.0, so a reply never holds a NaN, which JSON cannot express.
double share(u64 part, u64 whole) { return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0; }

}  // namespace

// Sums the per-second slots of the last window complete seconds and reports each phase as a share
// of all samples.
void cmd_phase_profile(int id, const char* line) {
    const long long window = dbg_clamp(dbg_json_int(line, "window", 10), 1, 62);
    const DbgPhaseState& s = dbg_phase_state();
    const u64 now = psx_host_ms() / 1000;
    u64 samples = 0, interp = 0, native = 0, statik = 0, gpu = 0, exc = 0;
    // Starting at 1 leaves out the current second, which is still filling. At second 100 a window
    // of 3 reads seconds 99, 98 and 97.
    for (long long k = 1; k <= window; ++k) {
        // Early in the host clock there may be fewer seconds than the window asks for. Stopping
        // here keeps the unsigned subtraction from wrapping.
        if (now < static_cast<u64>(k)) break;
        const u64 second = now - static_cast<u64>(k);
        const PhaseSecondSlot& slot = s.slots[second % DBG_PHASE_SECONDS];
        // Slots are reused in a circle, so each carries the second it belongs to. One that still
        // holds an older lap is skipped.
        if (slot.second.load(std::memory_order_relaxed) != second) continue;
        samples += slot.samples.load(std::memory_order_relaxed);
        interp += slot.interp.load(std::memory_order_relaxed);
        native += slot.native.load(std::memory_order_relaxed);
        statik += slot.statik.load(std::memory_order_relaxed);
        gpu += slot.gpu.load(std::memory_order_relaxed);
        exc += slot.exc.load(std::memory_order_relaxed);
    }
    // The exc samples are not part of this sum. They are reported beside the four phases and do
    // not reduce the remainder.
    const u64 known = interp + native + statik + gpu;
    // The counters are loaded one by one with relaxed order and need not form a consistent
    // snapshot. The test keeps the remainder at zero if the phases add up to more than the
    // samples.
    const u64 other = samples > known ? samples - known : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"window_s\":%lld,\"samples\":%llu,\"interp_samples\":%llu,\"interp_share\":%.4f,"
              "\"native_samples\":%llu,\"native_share\":%.4f,\"static_samples\":%llu,\"static_share\":%.4f,"
              "\"gpu_samples\":%llu,\"gpu_share\":%.4f,\"other_samples\":%llu,\"other_share\":%.4f,"
              "\"exc_samples\":%llu,\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
              id, window, static_cast<unsigned long long>(samples), static_cast<unsigned long long>(interp),
              share(interp, samples), static_cast<unsigned long long>(native), share(native, samples),
              static_cast<unsigned long long>(statik), share(statik, samples), static_cast<unsigned long long>(gpu),
              share(gpu, samples), static_cast<unsigned long long>(other), share(other, samples),
              static_cast<unsigned long long>(exc), share(exc, samples),
              static_cast<unsigned long long>(s.total.load(std::memory_order_relaxed)),
              static_cast<unsigned long long>(s.interp_total.load(std::memory_order_relaxed)));
}

// The starvation ring of the core holds nothing: the list is empty.
void cmd_starv_ring(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}", id);
}

// Lists the most sampled addresses of one hot table, in falling order of count.
void cmd_phase_hot(int id, const char* line) {
    const int top = static_cast<int>(dbg_clamp(dbg_json_int(line, "top", 20), 1, 64));
    char set[16] = "";
    dbg_json_field(line, "set", set, sizeof set);
    // Only the first letter counts: anything starting with a lower-case s selects the static
    // table, and everything else the native one.
    const bool statik = set[0] == 's';
    const DbgPhaseState& s = dbg_phase_state();
    const DbgHotTable& t = statik ? s.statik : s.native;
    const u64 total = (statik ? s.static_total : s.native_total).load(std::memory_order_relaxed);
    struct Entry {
        u32 addr;
        u64 count;
    };
    std::vector<Entry> list;
    for (u32 k = 0; k < DBG_HOT_SLOTS; ++k) {
        const u32 addr = t.addr[k].load(std::memory_order_relaxed);
        // Address 0 marks an unused slot of the table.
        if (addr == 0) continue;
        const u64 count = t.count[k].load(std::memory_order_relaxed);
        // The list stays sorted and holds at most top entries. Once it is full, a new address must
        // beat the last one strictly. With top 2, counts 5, 9 and 7 arriving in that order leave 9
        // and 7. As top is at least 1, the list has a last entry here.
        if (static_cast<int>(list.size()) == top) {
            if (count <= list.back().count) continue;
            list.pop_back();
        }
        // After every listed entry with a greater or equal count.
        auto at = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.count < count; });
        list.insert(at, Entry{addr, count});
    }
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
          statik ? "static" : "native", static_cast<unsigned long long>(total),
          static_cast<unsigned long long>(t.drops.load(std::memory_order_relaxed)));
    bool first = true;
    for (const Entry& e : list) {
        // Ends the list near the 4096 bytes given to the reply text, so one more entry and the
        // closing brackets still fit.
        if (r.s.size() >= 4000) break;
        r.add("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", first ? "" : ",", e.addr,
              static_cast<unsigned long long>(e.count), share(e.count, total));
        first = false;
    }
    r.add("]}");
    dbg_reply_raw(r.s.c_str());
}

// Answers in one of three ways: a CSV file when path is given, a weighted histogram when key is
// given, or just the ring's figures. A path takes precedence over a key.
void cmd_gcp_ring(int id, const char* line) {
    long long lo = dbg_json_int(line, "frame_lo", 0);
    long long hi = dbg_json_int(line, "frame_hi", -1);
    const u64 frame_lo = lo < 0 ? 0 : static_cast<u64>(lo);
    // A negative upper frame means no upper limit, and a negative lower frame becomes 0. Both ends
    // are inclusive in the loop below.
    const u64 frame_hi = hi < 0 ? ~u64{0} : static_cast<u64>(hi);
    const u64 total = dbg_gcp_count();
    // Both samples start zeroed, so an empty ring reports zero frames and cycles.
    GcpSample oldest{}, newest{};
    if (total) {
        dbg_gcp_read(dbg_gcp_oldest(), &oldest);
        dbg_gcp_read(total - 1, &newest);
    }
    char head[384];
    // The head is left without its closing brace, because each of the three answers adds its own
    // ending.
    std::snprintf(head, sizeof head,
                  "{\"id\":%d,\"ok\":true,\"period\":%u,\"total\":%llu,\"capacity\":%llu,\"oldest_frame\":%u,"
                  "\"newest_frame\":%u,\"oldest_cycle\":%llu,\"newest_cycle\":%llu",
                  id, dbg_gcp_period(), static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(dbg_gcp_capacity()), oldest.frame, newest.frame,
                  static_cast<unsigned long long>(oldest.cycle), static_cast<unsigned long long>(newest.cycle));
    char path[512];
    if (dbg_json_field(line, "path", path, sizeof path)) {
        u64 rows = 0, weight = 0;
        if (!dbg_gcp_write_csv(path, frame_lo, frame_hi, &rows, &weight)) {
            dbg_reply_error(id, "cannot open path");
            return;
        }
        dbg_reply("%s,\"rows\":%llu,\"weight\":%llu}", head, static_cast<unsigned long long>(rows),
                  static_cast<unsigned long long>(weight));
        return;
    }
    char key[16];
    if (!dbg_json_field(line, "key", key, sizeof key)) {
        dbg_reply("%s}", head);
        return;
    }
    const int top = static_cast<int>(dbg_clamp(dbg_json_int(line, "top", 32), 1, 256));
    // The histogram is an open-addressed hash table of fixed size, so memory stays bounded however
    // many distinct addresses the ring holds.
    constexpr u32 kSlots = 16384;
    struct Slot {
        u32 addr;
        u64 weight;
        bool used;
    };
    std::vector<Slot> table;
    try {
        table.assign(kSlots, Slot{0, 0, false});
    } catch (const std::bad_alloc&) {
        dbg_reply_error(id, "oom");
        return;
    }
    u64 rows = 0, weight_sum = 0, drops = 0;
    for (u64 n = dbg_gcp_oldest(); n < total; ++n) {
        GcpSample s;
        // A sample that can no longer be read is skipped, as is one outside the frame range.
        // Neither adds to the rows or the weight.
        if (!dbg_gcp_read(n, &s) || s.frame < frame_lo || s.frame > frame_hi) continue;
        ++rows;
        weight_sum += s.weight;
        // The first letter of the key picks the sample's address field: r, n, b or d. Any other
        // letter falls back to fn, and the reply names the field in fact used.
        const u32 addr = key[0] == 'r' ? s.ra : key[0] == 'n' ? s.native : key[0] == 'b' ? s.block
                         : key[0] == 'd' ? s.disp : s.fn;
        // The division drops the two low bits, which are the same for word-aligned addresses. The
        // product is cut to 16 bits and then to the table size: 0x80010004 gives 31153 and lands
        // in slot 14769.
        const u32 home = static_cast<u16>(addr / 4 * 14769u) % kSlots;
        bool placed = false;
        // Probing covers at most 64 neighbouring slots and wraps at the end of the table. No slot
        // is freed while the table fills, so reaching a free one proves that the address is not
        // stored yet.
        for (u32 i = 0; i < 64 && !placed; ++i) {
            Slot& slot = table[(home + i) % kSlots];
            if (slot.used && slot.addr == addr) {
                slot.weight += s.weight;
                placed = true;
            } else if (!slot.used) {
                slot = Slot{addr, s.weight, true};
                placed = true;
            }
        }
        // When all 64 slots belong to other addresses, the weight goes to drops. It remains in
        // weight_sum, so the shares still refer to the full weight.
        if (!placed) drops += s.weight;
    }
    ReplyText r(static_cast<size_t>(top) * 96 + 1024);
    r.s = head;
    r.add(",\"key\":\"%s\",\"rows\":%llu,\"weight\":%llu,\"drops\":%llu,\"top\":[",
          key[0] == 'r' ? "ra" : key[0] == 'n' ? "native" : key[0] == 'b' ? "block" : key[0] == 'd' ? "disp" : "fn",
          static_cast<unsigned long long>(rows), static_cast<unsigned long long>(weight_sum),
          static_cast<unsigned long long>(drops));
    // Each pass scans the table for the heaviest slot left, which at the limit of 256 rows is
    // about 4.2 million slot visits. On equal weights the lower slot wins.
    for (int k = 0; k < top; ++k) {
        Slot* best = nullptr;
        for (Slot& slot : table)
            if (slot.used && (!best || slot.weight > best->weight)) best = &slot;
        if (!best) break;
        r.add("%s{\"addr\":\"0x%08X\",\"weight\":%llu,\"share\":%.4f}", k ? "," : "", best->addr,
              static_cast<unsigned long long>(best->weight), share(best->weight, weight_sum));
        // Clearing the mark takes the slot out of later passes. This is sound because no more
        // lookups are made in the table.
        best->used = false;
    }
    r.add("]}");
    dbg_reply_raw(r.s.c_str());
}

void cmd_ping(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%u,"
              "\"segment_miss_total\":%llu}",
              id, static_cast<unsigned long long>(frame_counter),
              static_cast<unsigned long long>(dbg_unknown_dispatch_total()), dbg_unknown_dispatch_distinct(),
              static_cast<unsigned long long>(dispatch_miss_total()));
}

// Sends the summary for the window, and with a non-zero raw also the per-frame list, whose length
// is set by count.
void cmd_latency(int id, const char* line) {
    const long long window = dbg_clamp(dbg_json_int(line, "window", 240), -1, 1 << 20);
    const long long raw = dbg_json_int(line, "raw", 0);
    const long long count = dbg_clamp(dbg_json_int(line, "count", 120), -1, 1 << 20);
    char summary[2048];
    dbg_latency_summary_json(summary, sizeof summary, static_cast<int>(window));
    if (raw == 0) {
        dbg_reply("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
        return;
    }
    // Being static, the buffer stays off the stack and is overwritten by the next call, so the
    // handler must not run twice at once.
    static char frames[16384];
    dbg_latency_frames_json(frames, sizeof frames, static_cast<int>(count));
    dbg_reply("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
}

void cmd_ce_profile(int id, const char*) {
    // A static buffer keeps 48 KiB off the stack. It is shared by successive calls, so the text
    // has to be sent before the function returns.
    static char text[49152];
    dbg_stack_profile_json(text, sizeof text);
    dbg_reply("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, text);
}

void cmd_frame(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, static_cast<unsigned long long>(frame_counter));
}

// Lists the stored frame fingerprints from oldest to newest. With reset_on_load it just arms that
// reset and lists nothing.
void cmd_frame_fingerprint(int id, const char* line) {
    if (dbg_json_int(line, "reset_on_load", 0) != 0) {
        dbg_fingerprint_arm_reset_on_load();
        dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
        dbg_reply_raw("");
        return;
    }
    const long long count = dbg_clamp(dbg_json_int(line, "count", 1024), 1, DBG_FINGERPRINTS);
    const long long lo = dbg_json_int(line, "frame_lo", -1);
    const long long hi = dbg_json_int(line, "frame_hi", -1);
    const u64 total = dbg_fingerprint_count();
    // Once the ring has wrapped, the next slot to be written is also the oldest one. In a ring of
    // 4 whose next slot is 2, the order read is 2, 3, 0, 1. Before that the oldest record is at
    // index 0.
    const u32 start = total > DBG_FINGERPRINTS ? dbg_fingerprint_next() : 0;
    const u64 held = std::min<u64>(total, DBG_FINGERPRINTS);
    ReplyText r(static_cast<size_t>(count) * 320 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(held));
    long long listed = 0;
    // The count limits entries that passed the filter. Reading starts at the oldest, so when more
    // match than fit, the newest are the ones left out.
    for (u64 i = 0; i < held && listed < count; ++i) {
        const FingerprintRecord& f = dbg_fingerprint_at(static_cast<u32>((start + i) % DBG_FINGERPRINTS));
        const long long frame = f.frame;
        // Both frame limits are inclusive, and a negative one is ignored.
        if ((lo >= 0 && frame < lo) || (hi >= 0 && frame > hi)) continue;
        r.add("%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"ws\":\"0x%016llx\","
              "\"mmio\":\"0x%016llx\",\"mc\":%llu,\"sp\":\"0x%016llx\",\"sc\":%llu,\"qc\":%llu,\"cyc\":%llu}",
              listed ? "," : "", f.frame, static_cast<unsigned long long>(f.wr), static_cast<unsigned long long>(f.pc),
              static_cast<unsigned long long>(f.wc), static_cast<unsigned long long>(f.ws),
              static_cast<unsigned long long>(f.mmio), static_cast<unsigned long long>(f.mc),
              static_cast<unsigned long long>(f.sp), static_cast<unsigned long long>(f.sc),
              static_cast<unsigned long long>(f.qc), static_cast<unsigned long long>(f.cyc));
        ++listed;
    }
    r.add("]}");
    dbg_reply_raw(r.s.c_str());
    dbg_reply_raw("");
}

void cmd_record_frame(int id, const char* line) {
    long long frame = dbg_json_int(line, "frame", -1);
    // All negative frame numbers are reduced to -1 before they reach the recorder and the reply.
    if (frame < 0) frame = -1;
    dbg_read_recorder_arm(frame);
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id, frame,
              static_cast<unsigned long long>(frame_counter));
}

// Pages through the recorded accesses, optionally of one kind. The offset counts raw records
// before the kind filter, and each entry carries its raw index i, so a caller can resume at the
// last i plus 1.
void cmd_record_frame_dump(int id, const char* line) {
    long long offset = dbg_json_int(line, "offset", 0);
    if (offset < 0) offset = 0;
    const long long count = dbg_clamp(dbg_json_int(line, "count", 1500), 1, 4000);
    const long long kind = dbg_json_int(line, "kind", -1);
    const u32 total = dbg_read_record_count();
    ReplyText r(static_cast<size_t>(count) * 160 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%lld,\"entries\":[", id,
          dbg_read_recorder().frame, total, dbg_read_record_overflow(), offset);
    long long listed = 0;
    // The index is 64 bits wide, so a very large offset ends the loop at once instead of wrapping
    // into a valid record.
    for (u64 i = static_cast<u64>(offset); i < total && listed < count; ++i) {
        const ReadRecord& rec = dbg_read_record_at(static_cast<u32>(i));
        if (kind >= 0 && rec.kind != kind) continue;
        r.add("%s{\"i\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
              "\"cyc\":%llu}",
              listed ? "," : "", static_cast<unsigned long long>(i), dbg_read_kind_name(rec.kind), rec.addr, rec.val,
              rec.pc, rec.ra, static_cast<unsigned long long>(rec.cyc));
        ++listed;
    }
    r.add("]}");
    dbg_reply_raw(r.s.c_str());
    dbg_reply_raw("");
}

// Pages through the records of kind 3 alone. Unlike in the general dump, the offset here counts
// matching records and not raw ones.
void cmd_record_reads_dump(int id, const char* line) {
    long long offset = dbg_json_int(line, "offset", 0);
    if (offset < 1) offset = 0;
    const long long count = dbg_clamp(dbg_json_int(line, "count", 1500), 1, 4000);
    const u32 total = dbg_read_record_count();
    ReplyText r(static_cast<size_t>(count) * 96 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%lld,\"entries\":[", id,
          dbg_read_recorder().frame, total, offset);
    long long skipped = 0, listed = 0;
    for (u32 i = 0; i < total && listed < count; ++i) {
        const ReadRecord& rec = dbg_read_record_at(i);
        if (rec.kind != 3) continue;
        // Matches before the offset are passed over. With offset 2 and kinds 3, 1, 3, 3 the
        // records at 0 and 2 are skipped, and the first one listed has i = 3.
        if (skipped++ < offset) continue;
        r.add("%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", listed ? "," : "", i, rec.addr,
              rec.val, rec.pc);
        ++listed;
    }
    r.add("]}");
    dbg_reply_raw(r.s.c_str());
    dbg_reply_raw("");
}

void cmd_get_registers(int id, const char*) {
    const CpuContext* ctx = dbg_cpu_context();
    if (!ctx) {
        dbg_reply_error(id, "no cpu");
        return;
    }
    // Each register takes up to 13 characters with its comma. The spare bytes matter, because the
    // array writer stops adding items once 16 or fewer bytes are left: before the last register it
    // stands at 403 of 424.
    char gpr[32 * 13 + 8];
    size_t pos = 0;
    dbg_json_hex_array(gpr, sizeof gpr, &pos, ctx->gpr, 32);
    // Elements 12, 13 and 14 of cop0 are the MIPS status, cause and exception program counter
    // registers.
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":%s,\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\","
              "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
              "\"pc\":\"0x%08X\"}",
              id, static_cast<unsigned long long>(frame_counter), gpr, ctx->hi, ctx->lo, ctx->cop0[12], ctx->cop0[13],
              ctx->cop0[14], irq_stat(), irq_mask(), ctx->pc);
}

void cmd_read_ram(int id, const char* line) {
    u64 addr;
    if (!dbg_json_hex(line, "addr", &addr)) {
        dbg_reply_error(id, "missing addr");
        return;
    }
    long long len = dbg_json_int(line, "len", 1);
    // The length is held between 1 and the RAM size before the text is sized by it, so a huge
    // request cannot cause a huge allocation. A missing, zero or negative length reads one byte.
    len = len < 2 ? 1 : std::min<long long>(len, mem_ram_size());
    std::string hex;
    try {
        hex.resize(static_cast<size_t>(len) * 2);
    } catch (const std::bad_alloc&) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const u32 a = static_cast<u32>(addr);
    for (long long i = 0; i < len; ++i) {
        // The address is added up in 32 bits, so a range running past 0xFFFFFFFF continues at 0.
        const u32 b = mem_read8(a + static_cast<u32>(i));
        // Two digits per byte, high half first, so the byte 0x3F becomes "3f".
        hex[static_cast<size_t>(i) * 2] = kDigits[(b >> 4) & 15];
        hex[static_cast<size_t>(i) * 2 + 1] = kDigits[b & 15];
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%lld,\"hex\":\"%s\"}", id, a, len, hex.c_str());
}

// Writes a single byte. Both members are parsed before the write, so an incomplete request changes
// nothing.
void cmd_write_ram(int id, const char* line) {
    u64 addr, val;
    if (!dbg_json_hex(line, "addr", &addr)) {
        dbg_reply_error(id, "missing addr");
        return;
    }
    if (!dbg_json_hex(line, "val", &val)) {
        dbg_reply_error(id, "missing val");
        return;
    }
    // Just the low eight bits of the value are kept: 0x1234 writes 0x34.
    mem_host_write8(static_cast<u32>(addr), static_cast<u32>(val & 0xFF));
    dbg_reply_ok(id);
}

// Appends a JSON array of hex words at *pos and moves *pos to the new end, so a caller can go on
// writing behind it. If space runs out the array is shorter but still closed.
void dbg_json_hex_array(char* buffer, size_t size, size_t* pos, const u32* values, int n) {
    size_t p = *pos;
    auto put = [&](const char* text) {
        const int w = std::snprintf(buffer + p, p < size ? size - p : 0, "%s", text);
        // snprintf returns the length it wanted, not the length it stored. The limit keeps the
        // position on the terminator when a text was cut.
        if (w > 0) p = std::min(size > 0 ? size - 1 : 0, p + static_cast<size_t>(w));
    };
    put("[");
    // An item needs at most 13 characters. Asking for more than 16 free bytes means none is cut in
    // half and the closing bracket still fits.
    for (int i = 0; i < n && p + 16 < size; ++i) {
        char item[16];
        std::snprintf(item, sizeof item, "%s\"0x%08X\"", i ? "," : "", values[i]);
        put(item);
    }
    put("]");
    *pos = p;
}

// Parses the range members shared by ring queries. The result is the requested count before the
// cap, while *count receives the capped one: a request of 5000 returns 5000 and stores 2048.
int dbg_parse_seq_range(const char* line, u64* seq_lo, u64* seq_hi, u32* addr_lo, u32* addr_hi, int* count) {
    char text[32];
    *seq_lo = *seq_hi = 0;
    // Missing sequence limits stay 0, whereas missing address limits open up to the full 32-bit
    // range.
    if (dbg_json_field(line, "seq_lo", text, sizeof text)) dbg_parse_u64(text, seq_lo);
    if (dbg_json_field(line, "seq_hi", text, sizeof text)) dbg_parse_u64(text, seq_hi);
    u64 v;
    *addr_lo = dbg_json_hex(line, "addr_lo", &v) ? static_cast<u32>(v) : 0;
    *addr_hi = dbg_json_hex(line, "addr_hi", &v) ? static_cast<u32>(v) : 0xFFFFFFFFu;
    long long n = dbg_json_int(line, "count", 256);
    // Zero and negative counts are raised to 1, in the result as well as in *count.
    if (n < 2) n = 1;
    const int before = static_cast<int>(std::min<long long>(n, 0x7FFFFFFF));
    *count = static_cast<int>(std::min<long long>(n, 2048));
    return before;
}

// These four functions report that no host profile exists: support, sequence and image base are 0,
// and the sample call returns 0 without touching its output.
int host_profile_supported() { return 0; }
u64 host_profile_seq() { return 0; }
u64 host_profile_image_base() { return 0; }
int host_profile_sample(u64, HostProfileSample*) { return 0; }

// --- switches and reports of the core, the CD-ROM and the shell -------------------

namespace {

// A 0/1 switch member; any other value (or none) leaves the switch alone.
int switch_member(const char* line, const char* key) {
    // The -1 stands for no change, and callers apply a switch only when the result is 0 or more. A
    // value such as 2 is treated like a missing member.
    const long long v = dbg_json_int(line, key, -1);
    return v == 0 || v == 1 ? static_cast<int>(v) : -1;
}

// {"id":N,"ok":true,<members of a JSON object text>}; an empty object adds nothing.
void reply_with_members(int id, const char* object) {
    // The outer braces are stripped so that the members can join the reply: for {"a":1}, 7
    // characters long, the 5 after the first brace are copied. A text without both braces is
    // dropped and the reply is just the ok.
    const size_t n = std::strlen(object);
    if (n >= 2 && object[0] == '{' && object[n - 1] == '}') {
        // An empty object has to be handled apart, since the comma before the members would
        // otherwise be left dangling.
        if (n == 2)
            dbg_reply("{\"id\":%d,\"ok\":true}", id);
        else
            dbg_reply("{\"id\":%d,\"ok\":true,%.*s}", id, static_cast<int>(n - 2), object + 1);
    } else {
        dbg_reply("{\"id\":%d,\"ok\":true}", id);
    }
}

}  // namespace

// Applies the switches that are present and then reads the statistics, so the reply already
// reflects them. The horizon and extra members are 0/1 switches here too, not lengths.
void cmd_vsync_query_hle(int id, const char* line) {
    if (const int v = switch_member(line, "enable"); v >= 0) vsync_hle_set_enabled(v);
    if (const int v = switch_member(line, "horizon"); v >= 0) vsync_hle_set_horizon(v);
    if (const int v = switch_member(line, "extra"); v >= 0) vsync_hle_set_extra_horizon(v);
    // The preset empty object gives a plain ok reply if the writer leaves the buffer alone.
    char text[512] = "{}";
    vsync_hle_stats_json(text, sizeof text);
    reply_with_members(id, text);
}

void cmd_data_shards(int id, const char* line) {
    if (const int v = switch_member(line, "enable"); v >= 0) datashard_set_enabled(v);
    char members[1024];
    const int n = datashard_stats_json(members, sizeof members);
    // This writer delivers bare members without braces, so they are inserted directly. A length at
    // or beyond the buffer means the text was cut, and broken JSON is left out in favour of the
    // plain ok.
    if (n > 0 && static_cast<size_t>(n) < sizeof members)
        dbg_reply("{\"id\":%d,\"ok\":true,%s}", id, members);
    else
        dbg_reply("{\"id\":%d,\"ok\":true}", id);
}

// As with the other switches, the change is made before the routes are reported.
void cmd_warm_cd_route(int id, const char* line) {
    if (const int v = switch_member(line, "enable"); v >= 0) cdrom_warm_routes_enable(v);
    char text[512] = "{}";
    cdrom_warm_routes_json(text, sizeof text);
    reply_with_members(id, text);
    dbg_reply_raw("");
}

void cmd_idle_skip(int id, const char* line) {
    if (const int v = switch_member(line, "enable"); v >= 0) clock_set_idle_skip(v);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
              "\"last_quantum\":%u}",
              id, clock_idle_skip_enabled(), static_cast<unsigned long long>(guest_clock.skip_count),
              static_cast<unsigned long long>(guest_clock.skipped_cycles), guest_clock.last_skip_pc,
              guest_clock.last_period);
}

namespace {

// Shared body of the two lockstep commands. The functions flag picks the function-level or the
// block-level set of calls, the report size and the name of the reply member.
void lockstep_command(int id, const char* line, bool functions) {
    const long long lo = dbg_json_int(line, "lo", -1), hi = dbg_json_int(line, "hi", -1);
    // The window changes only when both ends are given, so a single one is ignored.
    if (lo >= 0 && hi >= 0) {
        // Ends beyond 32 bits are held at 0xFFFFFFFF. A bare cast would turn 0x100000000 into 0.
        const u32 first = static_cast<u32>(std::min<long long>(lo, 0xFFFFFFFF));
        const u32 last = static_cast<u32>(std::min<long long>(hi, 0xFFFFFFFF));
        functions ? lockstep_func_set_window(first, last) : lockstep_set_window(first, last);
    }
    // A missing or negative value leaves the filter as it is, 0 clears it, and any positive number
    // sets it.
    if (const long long r = dbg_json_int(line, "record_only", -1); r >= 0) {
        const u32 on = r != 0;
        functions ? lockstep_func_set_filter(on) : lockstep_set_block_filter(on);
    }
    std::string text(functions ? 8192 : 4096, '\0');
    const size_t n = functions ? lockstep_func_report_json(text.data(), text.size())
                               : lockstep_report_json(text.data(), text.size());
    // The string is cut to the reported length, at most one below the buffer size, so the zero
    // fill does not count as text. An empty report is sent as an empty object.
    text.resize(std::min(n, text.size() - 1));
    dbg_reply("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, functions ? "lockstep_func" : "lockstep",
              text.empty() ? "{}" : text.c_str());
}

}  // namespace

void cmd_lockstep(int id, const char* line) { lockstep_command(id, line, false); }
void cmd_lockstep_func(int id, const char* line) { lockstep_command(id, line, true); }

// Passes the sub word on to the diagnostics, with "stats" as the default, and returns their text.
// An empty answer becomes null.
void cmd_xlate(int id, const char* line) {
    char sub[32] = "stats";
    dbg_json_field(line, "sub", sub, sizeof sub);
    std::string text(1 << 20, '\0');
    const size_t n = xlate_diag(sub, text.data(), text.size());
    text.resize(std::min(n, text.size() - 1));
    dbg_reply("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, text.empty() ? "null" : text.c_str());
}

// The count reaches the writer only through the buffer size, at 256 bytes per entry plus 64. The
// default of 60 gives 15424 bytes, and the maximum of 4096 gives 1048640.
void cmd_vk_perf(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 60), 1, 4096);
    std::string text(static_cast<size_t>(count) * 256 + 64, '\0');
    const int n = vk_perf_json(text.data(), static_cast<int>(text.size()));
    // A negative return becomes length 0, which is sent as an empty list.
    text.resize(static_cast<size_t>(std::clamp(n, 0, static_cast<int>(text.size()) - 1)));
    dbg_reply("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, text.empty() ? "[]" : text.c_str());
}

void cmd_game_options(int id, const char*) {
    char text[3072] = "";
    game_options_json(text, sizeof text);
    dbg_reply("{\"id\":%d,\"ok\":true,\"go\":%s}", id, text[0] ? text : "{}");
}

void cmd_stack_profile(int id, const char*) {
    static char text[24576];
    // The static buffer still holds the previous report. Clearing its first byte keeps that from
    // being sent again if the writer adds nothing.
    text[0] = '\0';
    shell_stack_profile_json(text, sizeof text);
    dbg_reply("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, text[0] ? text : "{}");
}

void cmd_xprobe(int id, const char*) {
    static char text[56000];
    // Cleared for the same reason as in the stack profile: an untouched buffer must read as empty,
    // which gives an empty object.
    text[0] = '\0';
    xprobe_report_json(text, sizeof text);
    dbg_reply("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, text[0] ? text : "{}");
}

void cmd_xprobe_arm(int id, const char* line) {
    const auto member = [&](const char* key) {
        // The clamp to the int range comes before the cast, so an oversized number stops at the
        // limit instead of changing its sign. Missing members become 0 and are passed on as such.
        return static_cast<int>(dbg_clamp(dbg_json_int(line, key, 0), INT32_MIN, INT32_MAX));
    };
    const int frame_trip = member("frame_trip"), stk_kb = member("stk_kb"), warmup = member("warmup");
    xprobe_configure(frame_trip, stk_kb, warmup);
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip, stk_kb, warmup);
}

// Replaces the watch list when targets is given, then reports the list now in force. Without
// targets it is a pure query.
void cmd_xprobe_watch(int id, const char* line) {
    char targets[512];
    if (dbg_json_field(line, "targets", targets, sizeof targets)) xprobe_set_watch(targets);
    const u32 count = xprobe_watch_count();
    std::string list;
    // An item adds at most 13 characters, so the list ends after 58 addresses with 753 characters.
    // The count in the reply is still the full number watched.
    for (u32 i = 0; i < count && list.size() < 744; ++i) {
        u32 addr = 0;
        if (!xprobe_watch_at(i, &addr)) continue;
        char item[16];
        // The comma depends on the text so far and not on i, because an index that could not be
        // read is skipped and may have been the first.
        std::snprintf(item, sizeof item, "%s\"0x%08X\"", list.empty() ? "" : ",", addr);
        list += item;
    }
    if (count == 0)
        dbg_reply("{\"id\":%d,\"ok\":true,\"count\":0,\"watching\":[],\"note\":\"no targets watched - the xprobe watched "
                  "dump will be empty regardless of what the game calls; pass targets=0x... to watch\"}",
                  id);
    else
        dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%u,\"watching\":[%s]}", id, count, list.c_str());
}
