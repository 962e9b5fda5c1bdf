// Debug commands: code-dirtied RAM pages to files, the CD read log, disc
// selection, the overlay loader's state, candidates, native ring, interrupt
// rate limit and shadow comparison, the clock's event granularity, and the
// guest event ring.
#include "diag/commands/device_commands.h"

#include "core/clock/clock.h"
#include "core/clock/dma_diag.h"
#include "core/cpu/irq_query.h"
#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_output.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/event_ring.h"
#include "diag/json_writer.h"
#include "media/cdrom.h"
#include "modules/overlay/overlay_loader.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A JSON value text from one of the loader's writers, in a buffer of size
// bytes; empty on allocation failure.
std::string loader_text(s32 (*writer)(char*, s32), s32 size) {
    // Writers take a raw pointer and an s32 size, so the text is built in a zero-filled vector and
    // copied into a string of the exact length once the writer returns.
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const s32 n = writer(buffer.data(), size);
    // The clamp covers two returns: a negative one becomes an empty text, and one at or above size
    // is cut to size - 1. With size 8192 a return of 9000 yields 8191 bytes.
    return std::string(buffer.data(), static_cast<size_t>(dbg_clamp(n, 0, size - 1)));
}

// The writer's text, or null when it wrote nothing a parser would take.
const char* json_or_null(const std::string& text) { return text.empty() ? "null" : text.c_str(); }

// Writes one region's bytes to dir/name through the output rule.
bool write_region(const std::string& path, const u8* bytes, size_t size) {
    DbgOutputFile out;
    // A failed open leaves nothing to release. Once it succeeds, each path below ends in exactly
    // one abandon or commit.
    if (!dbg_output_open(path.c_str(), &out)) return false;
    // A short write abandons the output, so a partly written region is not committed under a name
    // that promises its checksum.
    if (std::fwrite(bytes, 1, size, out.file) != size) {
        dbg_output_abandon(&out);
        return false;
    }
    return dbg_output_commit(&out);
}

}  // namespace

// Walks the dirty-page bits upward from lo, joins neighbouring dirty pages into one region, and
// writes each region to a file named after the CRC-32 of its bytes. Regions with equal bytes
// therefore map to the same file name.
void cmd_overlay_dump(int id, const char* line) {
    char lo_text[32], dir[512] = "overlays";
    // Start address of the scan. It is shifted right by 12 below, so it rounds down to its page:
    // both 0x98000 and 0x98FFF begin at page 152.
    u64 lo = 0x98000;
    if (dbg_json_field(line, "lo", lo_text, sizeof lo_text)) dbg_parse_u64(lo_text, &lo);
    dbg_json_field(line, "dir", dir, sizeof dir);
    // The folder is made through the file system (never a shell), and only
    // where the output rule would accept a file below it.
    if (dbg_output_path_ok(dir)) ::mkdir(dir, 0755);
    // Each word holds 32 page bits, and the product is taken in 64 bits so that it cannot wrap. It
    // is also the end bound that keeps the word index below the word count.
    const u64 pages = u64{mem_dirty_word_count()} * 32;
    const u8* ram = mem_ram_base();
    ReplyText r(65536);
    r.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
    int listed = 0;
    // Page p is bit p % 32 of word p / 32. Page 152 (address 0x98000) is bit 24 of word 4.
    auto dirty = [](u64 p) { return (mem_dirty_word(static_cast<u32>(p / 32)) >> (p % 32) & 1u) != 0; };
    // The header has no step because the body advances p: by one over a clean page, or past a
    // whole run of dirty ones.
    for (u64 p = lo >> 12; p < pages;) {
        if (!dirty(p)) {
            ++p;
            continue;
        }
        const u64 first = p;
        while (p < pages && dirty(p)) ++p;
        // When the run ends, p is one past its last page. Pages 152 to 154 give first = 152 and p
        // = 155, so the size is 3 * 4096 = 12288 bytes at address 0x98000.
        const size_t size = static_cast<size_t>((p - first) * 4096);
        const u8* bytes = ram + first * 4096;
        const u32 crc = crc32(bytes, size);
        // Eight hex digits, ".bin" and the terminator take 13 bytes.
        char name[16];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        // A failed write does not end the dump. The region is still listed with its address and
        // checksum, marked as not written.
        const bool written = write_region(std::string(dir) + "/" + name, bytes, size);
        r.add("%s{\"addr\":\"0x%08X\",\"size\":%zu,\"crc32\":\"0x%08X\",\"file\":\"%s\",\"written\":%s}",
              listed++ ? "," : "", static_cast<u32>(first * 4096), size, crc, name, written ? "true" : "false");
    }
    r.s += "]}\n";
    dbg_reply("%s", r.c_str());
}

// Lists the newest tail entries of the read log, oldest first, filtered by sector range. The reply
// goes out in pieces, with the header sent before the filter runs, so its count is the number of
// entries examined and not the number listed.
void cmd_cd_read_log(int id, const char* line) {
    // A negative tail turns into a huge unsigned value, which the two limits below reduce to
    // everything the log can hold.
    const u64 tail = static_cast<u64>(dbg_json_int(line, "tail", 256));
    const long long lba_lo = dbg_json_int(line, "lba_lo", -1);
    // The default of -1 becomes the largest u64, which means no upper bound.
    const u64 lba_hi = static_cast<u64>(dbg_json_int(line, "lba_hi", -1));
    const long long max_entries = dbg_json_int(line, "max_entries", 65536);
    const u64 total = dma_cd_read_log_total();
    u64 count = total < tail ? total : tail;
    // The total keeps counting past the capacity of the log, so the span read back is also limited
    // to its size.
    if (count > DMA_CD_READ_LOG_SIZE) count = DMA_CD_READ_LOG_SIZE;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%llu,\"entries\":[", id, static_cast<ull>(total),
              static_cast<ull>(count));
    long long listed = 0;
    for (u64 i = total - count; i < total && listed < max_entries; ++i) {
        // The preset of -1 makes an entry that the call does not fill drop out at the sign test
        // below.
        s32 lba = -1;
        u32 dest = 0, size = 0;
        dma_cd_read_log_entry(static_cast<u32>(i), &lba, &dest, &size);
        // The sign test comes first, because the cast to u64 would turn a negative sector into a
        // huge one. Both bounds are inclusive.
        if (lba < 0 || lba < lba_lo || static_cast<u64>(lba) > lba_hi) continue;
        dbg_reply("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", listed++ ? "," : "", lba, dest, size);
    }
    dbg_reply("]}\n");
}

// Switches to disc n when n is positive. An n of 0, or none, only queries. The state is read after
// the switch, so a refused selection still returns the full list with ok set to false.
void cmd_disc_select(int id, const char* line) {
    const s32 count = cdrom_disc_list_count();
    if (count <= 0) return dbg_reply_error(id, "no multi-disc roster registered");
    const long long n = dbg_json_int(line, "n", 0);
    // The range test stands before the cast, so a number beyond 32 bits is refused instead of
    // being truncated to some other disc.
    const bool ok = n == 0 || (n > 0 && n <= INT32_MAX && cdrom_select_disc(static_cast<s32>(n)));
    std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                       ",\"count\":" + std::to_string(count) + ",\"selected\":" + std::to_string(cdrom_current_disc()) +
                       ",\"discs\":[";
    // Disc numbers start at 1, both here and in the n member.
    for (s32 i = 1; i <= count; ++i) {
        const char* path = cdrom_disc_path(i);
        text += i > 1 ? ",\"" : "\"";
        json_escape_append(text, path ? path : "", 2047);
        text += '"';
    }
    text += "],\"has_disc\":" + std::string(cdrom_has_disc() ? "true" : "false") +
            ",\"sectors\":" + std::to_string(cdrom_disc_leadout()) +
            ",\"tracks\":" + std::to_string(cdrom_disc_track_count()) + "}";
    dbg_reply("%s", text.c_str());
}

void cmd_cd_reinsert(int id, const char*) {
    cdrom_open_lid();
    dbg_reply("{\"id\":%d,\"ok\":true,\"has_disc\":%s}", id, cdrom_has_disc() ? "true" : "false");
}

// Builds one JSON object from several groups of loader counters. Each group adds members that
// begin with a comma, and only the last group closes the object, so a new group has to go before
// that one.
void cmd_overlay_loader_status(int id, const char*) {
    bool active = false, file_found = false;
    s32 registered = 0, regions_checked = 0, checked_length = 0;
    char root[1024] = {}, game[64] = {};
    u32 checked[8] = {}, last_crc = 0;
    overlay_loader_status_fill(&active, &registered, &regions_checked, root, sizeof root, game, sizeof game, checked, 8,
                               &checked_length, &last_crc, &file_found);
    // The root path is escaped by hand, doubling each backslash, and stops at 766 characters.
    std::string cache_dir;
    for (const char* p = root; *p && cache_dir.size() < 766; ++p) {
        if (*p == '\\') {
            // A doubled backslash goes in whole or not at all. At length 765 the pair would reach
            // 767, so the copy stops; half a pair at the end would escape the closing quote of the
            // JSON string.
            if (cache_dir.size() + 2 > 766) break;
            cache_dir += '\\';
        }
        cache_dir += *p;
    }
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
          "\"file_found\":%d,\"cache_dir\":\"",
          id, active ? 1 : 0, registered, regions_checked, last_crc, file_found ? 1 : 0);
    r.s += cache_dir + "\",\"game_id\":\"" + json_escape(game) + "\",\"last_msg\":\"" +
           json_escape(overlay_last_message() ? overlay_last_message() : "", 510) + "\"";
    // The list is left out entirely until at least one region has been checked.
    if (regions_checked > 0) {
        r.s += ",\"checked\":[";
        // The length comes from the loader, so it is also held to the eight elements of the array.
        for (s32 i = 0; i < checked_length && i < 8; ++i) r.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
        r.s += "]";
    }
    u64 loads, invalidations, unregistered, dispatches, fallbacks, stale, loads_again, revalidations;
    u32 write_pc, write_addr, write_size;
    overlay_loader_counters(&loads, &invalidations, &unregistered, &dispatches, &fallbacks, &stale, &write_pc,
                            &write_addr, &write_size, &loads_again, &revalidations);
    r.add(",\"regions\":%d,\"loads\":%llu,\"invalidations\":%llu,\"revalidations\":%llu,\"unregistered_funcs\":%llu,"
          "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
          "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
          overlay_registered_count(), static_cast<ull>(loads), static_cast<ull>(invalidations),
          static_cast<ull>(revalidations), static_cast<ull>(unregistered), static_cast<ull>(dispatches),
          static_cast<ull>(fallbacks), static_cast<ull>(stale), write_pc, write_addr, write_size);
    s32 r0_valid = 0, r0_fn_lo = 0;
    u64 r0_writes = 0, r0_fn_hi = 0, reval_attempts = 0, reval_miss = 0;
    u32 r0_crc = 0, reval_crc = 0;
    overlay_loader_detail_counters(&r0_valid, &r0_writes, &r0_fn_lo, &r0_fn_hi, &r0_crc, &reval_attempts, &reval_miss,
                                   &reval_crc);
    r.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%llu,\"r0_fn_lo\":%d,\"r0_fn_hi\":%llu,\"r0_crc_live\":\"0x%08X\","
          "\"reval_attempts\":%llu,\"reval_crc_miss\":%llu,\"last_reval_crc\":\"0x%08X\",\"gen_fastpath\":%llu,"
          "\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,\"lazy_manifest_overflow\":%d,"
          "\"candidate_overflow\":%llu,\"pair_aliases\":%llu,\"segment_alias_interp\":%llu,\"segment_native\":%llu",
          r0_valid, static_cast<ull>(r0_writes), r0_fn_lo, static_cast<ull>(r0_fn_hi), r0_crc,
          static_cast<ull>(reval_attempts), static_cast<ull>(reval_miss), reval_crc,
          static_cast<ull>(overlay_gen_fastpath_count()), overlay_range_links(), overlay_range_index_overflow() ? 1 : 0,
          overlay_lazy_manifests(), overlay_lazy_manifest_overflow() ? 1 : 0,
          static_cast<ull>(overlay_candidate_overflow()), static_cast<ull>(overlay_pair_aliases()),
          static_cast<ull>(overlay_segment_alias_interp()), static_cast<ull>(overlay_segment_native()));
    u64 defer, delivery, skip_none, skip_sr, skip_cooldown, skip_nested;
    cpu_native_irq_stats(&defer, &delivery, &skip_none, &skip_sr, &skip_cooldown, &skip_nested);
    u64 warm_loaded = 0;
    s64 warm_pending = 0;
    overlay_warm_counters(&warm_loaded, &warm_pending);
    r.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
          "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%llu,\"image_warm_pending\":%lld}\n",
          static_cast<ull>(defer), static_cast<ull>(delivery), static_cast<ull>(skip_none), static_cast<ull>(skip_sr),
          static_cast<ull>(skip_cooldown), static_cast<ull>(skip_nested), static_cast<ull>(warm_loaded),
          static_cast<long long>(warm_pending));
    dbg_reply("%s", r.c_str());
}

// Chooses between three reports: all candidates without pc, an index lookup with pc, and the
// recovered region when lazy is non-zero as well.
void cmd_overlay_candidates(int id, const char* line) {
    u64 pc = 0;
    const bool have_pc = dbg_json_hex(line, "pc", &pc);
    const long long lazy = dbg_json_int(line, "lazy", 0);
    std::vector<char> buffer(65536, '\0');
    s32 n = 0;
    if (!have_pc)
        n = overlay_candidates_json(buffer.data(), 65536);
    else if (lazy == 0)
        n = overlay_candidates_by_index_json(static_cast<u32>(pc) & 0x1FFFFFFFu, buffer.data(), 65536);
    else
        n = overlay_recovered_region_json(static_cast<u32>(pc), buffer.data(), 65536);
    const std::string text(buffer.data(), static_cast<size_t>(dbg_clamp(n, 0, 65535)));
    dbg_reply("{\"id\":%d,\"ok\":true,\"candidates\":%s}\n", id, json_or_null(text));
}

// Answers with an error whatever the request holds.
void cmd_overlay_static_entries(int id, const char*) {
    dbg_reply_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

void cmd_overlay_native_ring(int id, const char*) {
    std::vector<char> buffer;
    try {
        // The buffer is 2 MiB (2097152 bytes), which is why it lives on the heap and running out
        // of memory has its own reply.
        buffer.assign(2u << 20, '\0');
    } catch (const std::bad_alloc&) {
        dbg_reply_error(id, "oom");
        return dbg_reply("%s", "");
    }
    const s32 n = overlay_native_ring_json(buffer.data(), static_cast<s32>(buffer.size()));
    // The limit is one below the buffer size, so the last byte is not taken as text. A negative
    // return gives an empty text, which is sent as null.
    const std::string text(buffer.data(), static_cast<size_t>(dbg_clamp(n, 0, static_cast<long long>(buffer.size()) - 1)));
    dbg_reply("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, json_or_null(text));
}

void cmd_overlay_irq_suppress_on(int id, const char*) {
    overlay_set_irq_ratelimit(true, 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

// The suppressed count is fetched before the limit is switched off, so the reply gives the figure
// that stood while it was still in force.
void cmd_overlay_irq_suppress_off(int id, const char*) {
    bool on = false;
    u32 period = 0;
    u64 suppressed = 0;
    overlay_irq_ratelimit_state(&on, &period, &suppressed);
    overlay_set_irq_ratelimit(false, 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id, static_cast<ull>(suppressed));
}

void cmd_overlay_irq_ratelimit(int id, const char* line) {
    // Zero is raised to 1, so this command cannot send the period of 0 that the plain on command
    // uses. Values above 4294967295 are held there instead of wrapping in the cast.
    const u32 n = static_cast<u32>(dbg_clamp(dbg_json_int(line, "n", 1), 1, UINT32_MAX));
    overlay_set_irq_ratelimit(true, n);
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%u}\n", id, n);
}

// Only the exact lower-case word "conservative" selects that mode, and any other text means
// normal. Without a mode the setting stays as it was.
void cmd_overlay_native_event_granularity(int id, const char* line) {
    char mode[32];
    if (!dbg_json_field(line, "mode", mode, sizeof mode)) return dbg_reply_error(id, "missing mode (conservative|normal)");
    const bool conservative = std::strcmp(mode, "conservative") == 0;
    clock_set_conservative_events(conservative ? 1 : 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id, conservative ? "conservative" : "normal");
}

void cmd_event_ring_dump(int id, const char* line) {
    // The default name stands when the request has no path member.
    char path[256] = "event_ring.json";
    dbg_json_field(line, "path", path, sizeof path);
    const long long n = dbg_event_ring_write_file(path);
    if (n < 0) return dbg_reply_error(id, "event_ring file open failed");
    dbg_reply("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%lld}\n", id, json_escape(path).c_str(), n);
}

void cmd_event_ring_tail(int id, const char* line) {
    // The clamp runs before the buffer is sized from n. The default of 64 entries takes 64 * 256 +
    // 512 = 16896 bytes, and the maximum of 4000 takes 1024512.
    const int n = static_cast<int>(dbg_clamp(dbg_json_int(line, "n", 64), 1, 4000));
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<size_t>(n) * 256 + 512, '\0');
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    dbg_event_ring_tail_json(buffer.data(), buffer.size(), n);
    dbg_reply("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, buffer.data());
}

void cmd_event_ring_clear(int id, const char*) {
    dbg_event_ring_clear();
    dbg_reply("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

void cmd_overlay_diff_on(int id, const char*) {
    overlay_set_diff_mode(true);
    dbg_reply("{\"id\":%d,\"ok\":true,\"diff_mode\":1}\n", id);
}

void cmd_overlay_diff_off(int id, const char*) {
    overlay_set_diff_mode(false);
    dbg_reply("{\"id\":%d,\"ok\":true,\"diff_mode\":0}\n", id);
}

void cmd_overlay_shadow_dump(int id, const char*) {
    const std::string text = loader_text(overlay_shadow_dump_json, 262144);
    dbg_reply("{\"id\":%d,\"ok\":true,\"shadow\":%s}\n", id, json_or_null(text));
}

void cmd_overlay_shadow_detail(int id, const char*) {
    const std::string text = loader_text(overlay_shadow_detail_json, 8192);
    dbg_reply("{\"id\":%d,\"ok\":true,\"detail\":%s}\n", id, json_or_null(text));
}

// Writes the log through the output rule. The entry count is reported only after the commit has
// succeeded.
void cmd_overlay_fp_dump(int id, const char* line) {
    char path[512] = "overlay_fp.json";
    dbg_json_field(line, "path", path, sizeof path);
    DbgOutputFile out;
    // Starting at -1 lets a failed open, a failed write and a failed commit share the one error
    // reply below.
    s32 n = -1;
    if (dbg_output_open(path, &out)) {
        n = overlay_fp_log_write(out.file);
        if (n < 0) {
            dbg_output_abandon(&out);
        } else if (!dbg_output_commit(&out)) {
            n = -1;
        }
    }
    if (n < 0) return dbg_reply_error(id, "overlay_fp file open failed");
    dbg_reply("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, json_escape(path).c_str(), n);
}
