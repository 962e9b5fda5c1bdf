// Debug commands: the function trace of compiled dispatches, the unknown
// dispatch targets, the BIOS calls and high-level BIOS services, the guest's
// console output and the loaded BIOS image.
#include "diag/commands/core_commands.h"

#include "core/cpu/bios_hle.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "core/memory/tty.h"
#include "diag/commands/reply_text.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/unknown_dispatch.h"
#include "modules/bios_backend.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// An unsigned member with base prefixes (quoted or bare); false when absent or
// not a number.
bool member_u64(const char* line, const char* key, u64* out) {
    char text[32];
    if (!dbg_json_field(line, key, text, sizeof text)) return false;
    return dbg_parse_u64(text, out);
}

// An absent or unparsable member gives the fallback, and a wider value keeps its low 32 bits, so
// 0x180010000 reads as 0x80010000.
u32 member_hex32(const char* line, const char* key, u32 fallback) {
    u64 v;
    return dbg_json_hex(line, key, &v) ? static_cast<u32>(v) : fallback;
}

}  // namespace

// Adds to the targets already armed; target 0 clears them all instead and answers with a plain ok.
void cmd_fntrace_arm(int id, const char* line) {
    u64 target;
    if (!dbg_json_hex(line, "target", &target)) return dbg_reply_error(id, "missing target");
    const u32 t = static_cast<u32>(target);
    if (t == 0) {
        fntrace_disarm_all();
        return dbg_reply_ok(id);
    }
    fntrace_add_target(t);
    dbg_reply("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, t, fntrace_armed_count());
}

void cmd_fntrace_arm_clear(int id, const char*) {
    fntrace_disarm_all();
    dbg_reply_ok(id);
}

void cmd_fntrace_armed(int id, const char*) {
    ReplyText r(2048);
    const u32 n = fntrace_armed_count();
    r.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    for (u32 i = 0; i < n; ++i) r.add("%s\"0x%08X\"", i ? "," : "", fntrace_armed_at(i));
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_fntrace_clear(int id, const char*) {
    fntrace_reset();
    dbg_reply_ok(id);
}

// Has two listings. With seq_lo or seq_hi it walks that window from old to new; without either it
// walks back from the newest record. Both go through visit, so the target range, the count and the
// size limit apply to both.
void cmd_fntrace_dump(int id, const char* line) {
    // The range is half open: to select the single target 0x80010000, send it as target_lo and
    // 0x80010001 as target_hi.
    const u32 target_lo = member_hex32(line, "target_lo", 0);
    const u32 target_hi = member_hex32(line, "target_hi", 0xFFFFFFFFu);
    const long long count = dbg_clamp(dbg_json_int(line, "count", 256), 1, FNTRACE_RING);
    u64 seq_lo = 0, seq_hi = 0;
    const bool has_lo = member_u64(line, "seq_lo", &seq_lo);
    const bool has_hi = member_u64(line, "seq_hi", &seq_hi);
    const u64 total = fntrace_sequence();
    const u64 available = std::min<u64>(total, FNTRACE_RING);
    ReplyText r(4u << 20);
    u64 lo = 0, hi = 0;
    if (has_lo || has_hi) {
        // seq_hi is exclusive. When it is absent, 0 or beyond total, the window ends at total.
        hi = seq_hi >= 1 && seq_hi <= total ? seq_hi : total;
        // The start is raised to the oldest held record and then capped at hi, which makes a
        // window of overwritten records empty rather than reversed. With total 1000 and available
        // 100, seq_lo 0 and seq_hi 950 give 900 to 950, while seq_hi 500 gives 500 to 500.
        lo = std::min(std::max(total - available, seq_lo), hi);
    }
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
          "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
          id, ull(total), ull(available), ull(lo), ull(hi), target_lo, target_hi, fntrace_armed_count());
    int emitted = 0;
    auto visit = [&](u64 seq) {
        // False ends the walk. The size test stops 256 bytes short of 4 MiB, which leaves space
        // for one last entry of at most 196 characters and the closing text.
        if (emitted >= count || r.size() > 0x3FFF00) return false;
        const FnTraceEntry* e = fntrace_record(seq);
        // A missing or filtered record does not use up count, and the walk goes on.
        if (!e || e->target < target_lo || e->target >= target_hi) return true;
        r.add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              emitted ? "," : "", ull(seq), e->target, e->ra, e->a0, e->a1, e->a2, e->a3, e->s3, e->sp, e->frame);
        ++emitted;
        return true;
    };
    if (has_lo || has_hi) {
        for (u64 s = lo; s < hi && visit(s); ++s) {}
    } else {
        // Newest first: total 10 and available 4 visit 9, 8, 7 and 6. The seq_lo and seq_hi
        // already written to the reply are 0 in this form.
        for (u64 k = 0; k < available && visit(total - 1 - k); ++k) {}
    }
    r.add("],\"emitted\":%d}\n", emitted);
    dbg_reply_raw(r.c_str());
}

// A positive tail lists single records from old to new; otherwise the reply is a table of targets
// by frequency. The tail form returns early and so does not reach the rebuild at the end.
void cmd_unknown_dispatch_log(int id, const char* line) {
    const long long tail = dbg_json_int(line, "tail", 0);
    const u64 total = dbg_unknown_dispatch_total();
    ReplyText r(2u << 20);
    if (tail > 0) {
        // The smallest of the three keeps total - n from wrapping below zero and from reaching
        // overwritten records: tail 50 with total 12 gives n 12 and a start at 0.
        const u64 n = std::min<u64>({static_cast<u64>(tail), UNKNOWN_DISPATCH_RING_SIZE, total});
        r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id, ull(total),
              static_cast<int>(dbg_unknown_dispatch_distinct()), static_cast<int>(n));
        for (u64 s = total - n; s < total; ++s) {
            const UnknownDispatchRecord& e = dbg_unknown_dispatch_at(s);
            r.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"frame\":%u}",
                  s == total - n ? "" : ",", ull(e.seq), e.target, e.key, e.ra, e.a0, e.a1, e.frame);
            if (r.size() > 0x1FFF00) break;
        }
        r.add("]}\n");
        return dbg_reply_raw(r.c_str());
    }
    // Most frequent first (lowest bucket on equal counts); the table is then
    // rebuilt from the records the ring still holds.
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, ull(total),
          static_cast<int>(dbg_unknown_dispatch_distinct()));
    // A private copy, because the selection below zeroes counts as it goes and must not disturb
    // the live table.
    std::vector<UnknownDispatchTarget> buckets(UNKNOWN_DISPATCH_BUCKETS);
    for (u32 i = 0; i < UNKNOWN_DISPATCH_BUCKETS; ++i) buckets[i] = dbg_unknown_dispatch_bucket(i);
    // One selection pass per row, at most 200. The strict comparison keeps the earlier bucket on a
    // tie: counts 5, 9, 9 come out as buckets 1, 2, 0.
    for (int row = 0; row < 200 && r.size() <= 0x1FFF80; ++row) {
        int best = -1;
        for (u32 i = 0; i < UNKNOWN_DISPATCH_BUCKETS; ++i)
            if (buckets[i].target != 0 && buckets[i].count > 0 &&
                (best < 0 || buckets[i].count > buckets[static_cast<u32>(best)].count))
                best = static_cast<int>(i);
        if (best < 0) break;
        UnknownDispatchTarget& b = buckets[static_cast<u32>(best)];
        r.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", row ? "," : "", b.key, ull(b.count));
        b.count = 0;
    }
    // Runs after the copy was taken, so this reply shows the counts from before the rebuild.
    dbg_unknown_dispatch_rebuild();
    r.add("]}\n");
    dbg_reply_raw(r.c_str());
}

void cmd_bioscall_dump(int id, const char* line) {
    const long long tail = dbg_json_int(line, "tail", 0);
    const long long index = dbg_json_int(line, "index", -1);
    u64 table = 0;
    const bool has_table = member_u64(line, "table", &table);
    // A negative index and an absent table each match everything. The table needs its own flag
    // because 0 is a value a client can ask for.
    auto wanted = [&](u32 t, u32 i) {
        return (index < 0 || static_cast<long long>(i) == index) && (!has_table || t == static_cast<u32>(table));
    };
    const u64 total = dbg_bioscall_total();
    ReplyText r(2u << 20);
    int listed = 0;
    if (tail <= 0) {
        r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id, ull(total),
              static_cast<int>(dbg_bioscall_distinct()));
        for (u32 slot = 0; slot < DBG_BIOSCALL_DISTINCT; ++slot) {
            u32 t, i;
            u64 c;
            dbg_bioscall_distinct_at(slot, &t, &i, &c);
            if (c == 0 || !wanted(t, i)) continue;
            if (r.size() > 0x1FFF00) break;
            r.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", listed++ ? "," : "", t, i, ull(c));
        }
    } else {
        // The window is cut before the filters apply: tail 20 with an index that matches 3 of
        // those records lists 3 entries, while the tail member says 20.
        const u64 n = std::min<u64>({static_cast<u64>(tail), DBG_BIOSCALL_RING, total});
        r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id, ull(total), static_cast<int>(n));
        for (u64 s = total - n; s < total; ++s) {
            const BiosCallRingRecord& e = dbg_bioscall_at(s);
            if (!wanted(e.table, e.index)) continue;
            if (r.size() > 0x1FFE00) break;
            r.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                  "\"in_exc\":%u,\"frame\":%u}",
                  listed++ ? "," : "", ull(e.seq), e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra,
                  e.current_func, e.in_exc, e.frame);
        }
    }
    r.add("]}\n");
    dbg_reply_raw(r.c_str());
}

// The console bytes go out as hex because they can hold quotes, control codes or invalid UTF-8,
// which a JSON string cannot carry as they are. A tail of 0 still reports total.
void cmd_guest_tty_dump(int id, const char* line) {
    const long long tail = dbg_clamp(dbg_json_int(line, "tail", 4096), 0, 65536);
    u64 total = 0;
    std::vector<u8> bytes(static_cast<size_t>(tail));
    const u64 n = mem_tty_history(bytes.data(), static_cast<u64>(tail), &total);
    std::string text;
    text.reserve(n * 2 + 160);
    char head[160];
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id, ull(total),
                  ull(n));
    text += head;
    static const char digits[] = "0123456789abcdef";
    for (u64 i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    text += "\"}\n";
    dbg_reply_raw(text.c_str());
}

namespace {

// The wrap-around sum of the little-endian words of the ROM copy in memory.
u32 loaded_wordsum(u32 size) {
    const u8* rom = mem_rom_base();
    u32 sum = 0;
    if (!rom) return 0;
    // Words are put together byte by byte, which makes the sum independent of the host's byte
    // order: 01 02 03 04 adds 0x04030201. A rest of fewer than 4 bytes is left out, so size 10
    // sums the words at 0 and 4.
    for (u32 i = 0; i + 4 <= size; i += 4)
        sum += static_cast<u32>(rom[i]) | static_cast<u32>(rom[i + 1]) << 8 | static_cast<u32>(rom[i + 2]) << 16 |
               static_cast<u32>(rom[i + 3]) << 24;
    return sum;
}

}  // namespace

void cmd_bios_info(int id, const char*) {
    const psx_bios_image& img = bios_backend_selected_image();
    // Caps the read at 512 KiB, the size of the console's BIOS ROM, whatever size the image
    // states. The reply still carries the uncapped img.size.
    const u32 size = std::min<u32>(img.size, 512u * 1024u);
    const u32 loaded = loaded_wordsum(size);
    dbg_reply("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
              "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
              "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
              "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
              id, img.image_id ? img.image_id : "", img.sha256 ? img.sha256 : "", img.crc32, img.size,
              img.built_in ? 1 : 0, img.kbless_ram_lo, img.kbless_ram_hi, img.kbless_rom_off, img.shell_entry_phys,
              img.deliver_event_ret, img.image_wordsum, loaded, img.image_wordsum == loaded ? 1 : 0);
}

void cmd_hle_dump(int id, const char* line) {
    // Limits the upper end alone: zero and negative values pass through and select the status
    // reply below.
    const long long tail = dbg_clamp(dbg_json_int(line, "tail", 0), LLONG_MIN, BIOS_CALL_RING);
    const long long fn = dbg_json_int(line, "fn", -1);
    const long long route = dbg_json_int(line, "route", -1);
    const long long since = dbg_json_int(line, "since", -1);
    const u64 total = bios_hle_call_total();
    if (tail <= 0) {
        return dbg_reply("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                         "\"total\":%llu}\n",
                         id, bios_hle_mode_name(), bios_hle_boot_skip_enabled() ? 1 : 0,
                         bios_hle_boot_skip_active() ? 1 : 0, ull(total));
    }
    const u64 n = std::min<u64>(static_cast<u64>(tail), total);
    u64 start = total - n;
    // since replaces the start that tail gave; tail then merely has to be positive. A since that
    // has left the ring moves up to the oldest held record: with total equal to since +
    // BIOS_CALL_RING it is still used, and one call later the start is since + 1. A since beyond
    // total lists nothing.
    if (since >= 0) start = static_cast<u64>(since) + BIOS_CALL_RING >= total ? static_cast<u64>(since)
                                                                               : total - BIOS_CALL_RING;
    ReplyText r(8u << 20);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, ull(total), ull(start));
    int listed = 0, truncated = 0;
    for (u64 s = start; s < total; ++s) {
        const BiosCallRecord* e = bios_hle_call_record(s);
        if (!e || (fn >= 0 && e->fn != static_cast<u64>(fn)) || (route >= 0 && e->route != route)) continue;
        // Placed after the filters, so truncated becomes 1 only if a matching record was left out.
        if (r.size() > 0x7FFE00) {
            truncated = 1;
            break;
        }
        r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
              "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
              "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
              listed++ ? "," : "", ull(e->seq), ull(e->cycle), ull(e->cycle_last), e->vec, e->fn, e->a0, e->a1, e->a2,
              e->a3, e->ra, e->v0, e->repeat, e->tcb, e->exc, e->route);
    }
    r.add("],\"truncated\":%d}\n", truncated);
    dbg_reply_raw(r.c_str());
}
