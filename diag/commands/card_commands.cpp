// Debug commands: memory-card transactions, read summaries and data writes,
// the SIO interrupt trace, the guest kernel's event control blocks, the
// I_MASK write trace and the memory-card hand-off trace.
#include "diag/commands/core_commands.h"

#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "diag/rings/card_rings.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "input/sio_diag.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Counts of the listings: below 2 taken as 1, at most max.
long long listing_count(const char* line, long long fallback, long long max) {
    return dbg_clamp(dbg_json_int(line, "count", fallback), 1, max);
}

const char* sio_source_name(u32 src) {
    return src == SIO_ACK_SOURCE_CARD ? "card" : src == SIO_ACK_SOURCE_PAD ? "pad" : "unknown";
}

// Appends one JSON object to a reply already being sent. The comma goes before an object rather
// than after it, so callers that filter must pass whether anything has been printed yet, not
// whether this is the first loop step.
void sio_irq_piece(const SioIrqTraceRecord& e, bool first) {
    dbg_reply("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
              "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
              "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
              first ? "" : ",", e.seq, sio_source_name(e.src), e.slot, e.delay, e.byte_seq, e.mc_state,
              e.active_device, e.ctrl & 0xFFFFu, e.func, e.counter_7514, e.i_stat_before, e.i_stat_after);
}

// Builds a little-endian word from four byte reads through the bus, so the address needs no
// alignment.
u32 read32(u32 address) {
    return mem_read8(address) | mem_read8(address + 1) << 8 | mem_read8(address + 2) << 16 |
           mem_read8(address + 3) << 24;
}

}  // namespace

// Always answers with an empty listing: total is the literal 0 and no record is read. Only the
// request is echoed, namely the count, capped at 65536, and whether either address bound was
// present.
void cmd_card_trace_dump(int id, const char* line) {
    const long long count = std::min(dbg_json_int(line, "count", 200), 65536LL);
    char text[32];
    // Only the presence of a bound matters here; the text copied out is not looked at again.
    const bool filtered = dbg_json_field(line, "addr_lo", text, sizeof text) || dbg_json_field(line, "addr_hi", text, sizeof text);
    std::vector<char> buffer;
    try {
        buffer.resize(2u << 20);
    } catch (const std::bad_alloc&) {
        // Nothing has been sent at this point, so the error can still be the whole reply.
        return dbg_reply_error(id, "oom");
    }
    std::snprintf(buffer.data(), buffer.size(),
                  "{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%lld,\"filtered\":%d,\"entries\":[]}\n", id, count,
                  filtered ? 1 : 0);
    dbg_reply_raw(buffer.data());
}

// Lists the newest closed transactions, oldest first, then the one still open if there is one. The
// open one comes on top of the requested count, so count 16 can give 17 entries.
void cmd_card_txn_dump(int id, const char* line) {
    const long long count = listing_count(line, 16, SIO_CARD_TXN_CAPACITY);
    const long long slot = dbg_json_int(line, "slot", -1);
    const SioCardTxnRecord* ring = nullptr;
    s32 index = 0, open = 0;
    const u32 closed = sio_card_txn_ring(&ring, &index, &open);
    // Stays null when no transaction is open, and this pointer then decides both the "open" field
    // and the extra entry at the end.
    const SioCardTxnRecord* current = open ? sio_card_txn_current() : nullptr;
    const u32 n = static_cast<u32>(std::min<long long>(count, closed));
    // The "count" field is the number of closed records examined, before the slot filter;
    // "emitted", sent last, is the number really listed. The filter value is clamped because it is
    // printed as an int.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%d,\"entries\":[", id,
              closed, current ? "true" : "false", static_cast<int>(dbg_clamp(slot, -1, INT32_MAX)), static_cast<int>(n));
    int emitted = 0;
    for (u32 k = 0; ring && k < n; ++k) {
        // index is one past the newest record, so the walk starts n slots back. Adding the
        // capacity before the modulo keeps the start from falling below zero: with index 3 and n 5
        // the slots are capacity-2, capacity-1, 0, 1, 2. This relies on n never exceeding the
        // capacity, which listing_count ensures.
        const SioCardTxnRecord& t =
            ring[(static_cast<u32>(index) - n + k + SIO_CARD_TXN_CAPACITY) % SIO_CARD_TXN_CAPACITY];
        if (slot >= 0 && t.slot != slot) continue;
        // The separator depends on what was emitted, since the filter may have skipped the first
        // records.
        if (emitted++) dbg_reply_raw(",");
        dbg_card_txn_json(t, 0);
    }
    if (current && (slot < 0 || current->slot == slot)) {
        if (emitted++) dbg_reply_raw(",");
        dbg_card_txn_json(*current, 1);
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

// Builds the whole reply in a fixed 16384-byte text before sending it. "count" is the number of
// summaries held, so it can be larger than the number of entries when the text fills up.
void cmd_card_read_summary(int id, const char*) {
    const CardReadSummary* s = nullptr;
    const u32 n = dbg_card_read_summaries(&s);
    ReplyText r(16384);
    r.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, n, DBG_CARD_SUMMARIES);
    for (u32 i = 0; i < n; ++i) {
        const CardReadSummary& e = s[i];
        // Sixteen bytes as two hex digits each, plus the terminator, make 33. Each snprintf
        // overwrites the terminator left by the one before it.
        char peek[33];
        for (int k = 0; k < 16; ++k) std::snprintf(peek + 2 * k, 3, "%02X", e.data[k]);
        r.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
              "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
              "\"data_peek\":\"%s\"}",
              i ? "," : "", ull(e.seq), ull(e.cyc), e.slot, e.cmd, e.sector, e.checksum, e.data_idx, e.current_func,
              e.last_store_pc, e.dest_ram, peek);
        // Checked after each entry: going on only at 15871 or less leaves at least 513 bytes for
        // the next entry and the closing brackets.
        if (r.size() > 15871) break;
    }
    r.add("]}");
    dbg_reply("%s", r.c_str());
}

void cmd_card_read_summary_reset(int id, const char*) {
    dbg_card_read_summary_reset();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}

// Lists the newest recorded writes, oldest first, from a ring in which next is one past the
// newest. If the text fills up, the listing is cut at its newest end, while "count" still gives
// the number selected.
void cmd_card_data_writes(int id, const char* line) {
    const long long count = listing_count(line, 256, DBG_CARD_WRITES);
    const CardDataWrite* ring = nullptr;
    u64 total = 0;
    u32 next = 0;
    const u32 avail = dbg_card_data_writes(&ring, &total, &next);
    const u32 n = static_cast<u32>(std::min<long long>(count, avail));
    ReplyText r(65536);
    r.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%d,\"entries\":[", id, ull(total), avail,
          static_cast<int>(n));
    for (u32 k = 0; k < n; ++k) {
        // 0xFE00 is 65024, which keeps 512 of the 65536 bytes free for one more entry and the
        // closing brackets. The test on k lets the first record through regardless.
        if (k && r.size() >= 0xFE00) break;
        const CardDataWrite& e = ring[(next - n + k + DBG_CARD_WRITES) % DBG_CARD_WRITES];
        r.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
              "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              k ? "," : "", ull(e.seq), ull(e.cyc), e.addr, e.value, e.width, e.mc_state, e.mc_idx, e.slot, e.store_pc,
              e.func);
    }
    r.add("]}");
    dbg_reply("%s", r.c_str());
}

void cmd_card_data_writes_reset(int id, const char*) {
    dbg_card_data_writes_reset();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}

// Lists the newest interrupt records, oldest first. The source filter runs after the count is
// applied, so a filtered listing may hold fewer than were asked for, even if older matches are
// still in the ring.
void cmd_sio_irq_dump(int id, const char* line) {
    const long long count = listing_count(line, 64, SIO_IRQ_TRACE_CAPACITY);
    const long long src = dbg_json_int(line, "src", -1);
    const SioIrqTraceRecord* base = nullptr;
    s32 index = 0;
    const u32 total = sio_irq_trace(&base, &index);
    const u32 n = static_cast<u32>(std::min<long long>(count, total));
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total,
              static_cast<int>(n), static_cast<int>(dbg_clamp(src, -1, INT32_MAX)));
    int emitted = 0;
    // s is a running record number and its slot is s modulo the capacity. With total 100 and n 64
    // it goes from 36 to 99. Since n is at most the capacity, no slot is visited twice.
    for (u32 s = total - n; base && s < total; ++s) {
        const SioIrqTraceRecord& e = base[s % SIO_IRQ_TRACE_CAPACITY];
        if (src >= 0 && e.src != src) continue;
        sio_irq_piece(e, emitted++ == 0);
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

// Lists the records around one serial byte number, by default from 8 before it to 16 after it.
// Unlike the plain dump it searches everything the ring still holds. A missing or negative
// byte_seq is refused.
void cmd_sio_irq_window(int id, const char* line) {
    const long long byte_seq = dbg_json_int(line, "byte_seq", -1);
    if (byte_seq < 0) return dbg_reply_error(id, "missing byte_seq");
    const long long before = dbg_json_int(line, "before", 8), after = dbg_json_int(line, "after", 16);
    const long long src = dbg_json_int(line, "src", -1);
    const SioIrqTraceRecord* base = nullptr;
    s32 index = 0;
    const u32 total = sio_irq_trace(&base, &index);
    const u32 available = std::min(total, SIO_IRQ_TRACE_CAPACITY);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[",
              id, total, available, static_cast<int>(dbg_clamp(byte_seq, 0, INT32_MAX)),
              static_cast<int>(dbg_clamp(src, -1, INT32_MAX)));
    int emitted = 0;
    for (u32 s = total - available; base && s < total; ++s) {
        const SioIrqTraceRecord& e = base[s % SIO_IRQ_TRACE_CAPACITY];
        // The lower bound applies only when it would be above zero. For byte_seq 100 the defaults
        // select 92 to 116; for byte_seq 5 the lower test is skipped and everything up to 21
        // matches.
        if (before < byte_seq && e.byte_seq < byte_seq - before) continue;
        if (e.byte_seq > byte_seq + after) continue;
        if (src >= 0 && e.src != src) continue;
        sio_irq_piece(e, emitted++ == 0);
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

// Reads the kernel's event table out of guest memory at the moment of the call, together with the
// current argument and result registers. The context check comes before any output, so the error
// is never mixed into a half-sent reply.
void cmd_evcb_snapshot(int id, const char*) {
    const CpuContext* ctx = dbg_cpu_context();
    if (!ctx) return dbg_reply_error(id, "no cpu ptr");
    // The words at 0x120 and 0x124 hold the table's address and its length in bytes.
    const u32 base = read32(0x120), size = read32(0x124);
    // An entry takes 28 bytes, so a size of 112 gives 4 entries. The cap of 32 matches the local
    // array below.
    const u32 entry_count = std::min<u32>(size / 28, 32);
    // Zeroed because entries that cannot be read are still printed, as zeros: entry_count comes
    // from the size word alone.
    u32 entries[32][5] = {};
    const u32 ram = mem_ram_size();
    const u8* bytes = mem_ram_base();
    if (size >= 28 && bytes) {
        // Drops the segment bits to turn a guest address into an offset in RAM: 0x8000E028 becomes
        // 0xE028, provided mem_ram_mask keeps those bits.
        const u32 offset = (base & 0x00FFFFFFu) & mem_ram_mask & 0x7FFFFFu;
        for (u32 i = 0; i < entry_count; ++i) {
            const u32 at = offset + 28 * i;
            // The base and size come from guest memory and may point anywhere, so an entry is read
            // only if all its 28 bytes lie inside RAM.
            if (at + 28 > ram) break;
            // Only the first five of an entry's seven words are reported.
            for (u32 k = 0; k < 5; ++k) {
                const u8* p = bytes + at + 4 * k;
                entries[i][k] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
            }
        }
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    // Both sequence numbers are the largest 64-bit value and the tag is fixed, as this snapshot
    // does not come from a ring. gpr 4, 5 and 2 are the MIPS registers a0, a1 and v0.
    dbg_reply("{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,\"tag\":\"entry\","
              "\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,"
              "\"entries\":[",
              base, size, entry_count, ctx->gpr[4], ctx->gpr[5], ctx->gpr[2], read32(0x7514), mem_read8(0x755A),
              read32(0x75C0), static_cast<u32>(frame_counter));
    for (u32 i = 0; i < entry_count; ++i) {
        if (i) dbg_reply_raw(",");
        dbg_reply("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                  "\"fhandler\":\"0x%08X\"}",
                  i, entries[i][0], entries[i][1], entries[i][2], entries[i][3], entries[i][4]);
    }
    dbg_reply_raw("]}");
    dbg_reply_raw("}\n");
}

// The ring's presence only chooses between an error and an empty listing; its contents are not
// read.
void cmd_evcb_walk_dump(int id, const char*) {
    if (!dbg_ring(DBG_RING_EVCB_WALK)) return dbg_reply_error(id, "evcb ring not allocated");
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[", id);
    dbg_reply_raw("]}\n");
}

// Every figure in this reply is a literal, and no state is consulted.
void cmd_evcb_walk_stats(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
              "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n",
              id);
}

// Lists the newest I_MASK writes, oldest first. With only_b7c set, it keeps just the records
// flagged as disabling, chosen from the newest count writes and not from the whole trace.
void cmd_imask_trace(int id, const char* line) {
    const long long count = dbg_json_int(line, "count", 64);
    const int only_b7c = dbg_json_int(line, "only_b7c", 0) != 0;
    u32 index = 0, total = 0;
    const ImaskTraceRecord* ring = mem_imask_trace(&index, &total);
    u32 n = static_cast<u32>(dbg_clamp(count, 1, MEM_IMASK_TRACE_SIZE));
    // Applied after the clamp to at least 1, so an empty trace still gives no entries.
    n = std::min(n, total);
    dbg_reply("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
              static_cast<int>(mem_imask_enable_count()), static_cast<int>(mem_imask_disable_count()),
              static_cast<int>(total), static_cast<int>(n));
    int printed = 0;
    for (u32 k = 0; ring && k < n; ++k) {
        const ImaskTraceRecord& e = ring[(index - n + k + MEM_IMASK_TRACE_SIZE) % MEM_IMASK_TRACE_SIZE];
        if (only_b7c && !e.disabled) continue;
        dbg_reply("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
                  "\"b7c\":%d,\"exc\":%d}",
                  printed++ ? "," : "", e.old_mask, e.new_mask, e.function, e.store_pc, e.width, e.enabled, e.disabled,
                  e.in_exception);
    }
    dbg_reply_raw("]}\n");
}

// Lists the newest hand-off records, oldest first, without a filter. A zero or negative count is
// accepted and gives an empty list.
void cmd_card_handoff(int id, const char* line) {
    const long long count = dbg_json_int(line, "count", 64);
    s32 index = 0, total = 0;
    const SioCardHandoffRecord* ring = sio_card_handoff_ring(&index, &total);
    const u32 cap = sio_card_handoff_capacity();
    // Bounded by the request, by what was recorded and by the ring's size, so the walk below never
    // passes over a slot twice.
    const long long n = std::max(0LL, std::min<long long>({count, total, static_cast<long long>(cap)}));
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
              sio_card_handoff_armed() ? 1 : 0, total, static_cast<int>(n));
    // cap is tested as well as the ring because it is the divisor in the slot calculation.
    for (long long k = 0; ring && cap && k < n; ++k) {
        // Unsigned arithmetic may wrap below zero here, and adding cap brings it back: index 2, n
        // 5 and cap 8 give slots 5, 6, 7, 0, 1.
        const SioCardHandoffRecord& e = ring[(static_cast<u32>(index) - static_cast<u32>(n) + static_cast<u32>(k) + cap) % cap];
        dbg_reply("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                  "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,\"cyc\":%llu}",
                  k ? "," : "", sio_handoff_kind_name(e.kind), e.byte, e.imask, e.pc, e.func, e.ctrl, e.stat,
                  e.card_state, ull(e.cyc));
    }
    dbg_reply_raw("]}\n");
}
