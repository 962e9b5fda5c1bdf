// Debug commands: the interrupt controller, VBlank pacing, event deadlines,
// the root counters, the CD-ROM controller with its history rings, and the
// DMA controller with its rings.
#include "diag/commands/device_commands.h"

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/dma_diag.h"
#include "core/clock/timers.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "diag/commands/reply_text.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/commands/dma_report.h"
#include "gpu/gpu_diag.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// The upper limit is the length of the ring being listed, which bounds the reply buffer sized from
// it. For a ring of 8192, a count of 0 becomes 1 and 99999 becomes 8192.
long long listing_count(const char* line, long long fallback, long long max) {
    return dbg_clamp(dbg_json_int(line, "count", fallback), 1, max);
}

// The "lba" filter: hexadecimal after an optional 0x (a bare number arrives
// rewritten as hex text by the field reader); false when absent.
bool lba_filter(const char* line, s32* lba) {
    // Both "0x1F4" and "1F4" select sector 500. Text without a hex digit parses as 0 and still
    // counts as a filter, for sector 0.
    char text[32];
    if (!dbg_json_field(line, "lba", text, sizeof text)) return false;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    *lba = static_cast<s32>(std::strtoll(p, nullptr, 16));
    return true;
}

// Both ends are inclusive, and a negative bound leaves its side open, which is how callers pass an
// absent member. The comparison runs in 64 bits, so large frame numbers don't turn negative.
bool in_frames(u32 frame, long long lo, long long hi) {
    return (lo < 0 || frame >= lo) && (hi < 0 || frame <= hi);
}

// Two digits per byte, high half first: 0x3F becomes "3f". Callers have to count 2 * n bytes when
// they size the reply.
void hex_bytes(ReplyText& r, const u8* bytes, u32 n) {
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < n; ++i) {
        r.s += digits[bytes[i] >> 4];
        r.s += digits[bytes[i] & 15];
    }
}

const char* cdrom_command_kind(u8 kind) { return kind == 'C' ? "exec" : kind == 'Q' ? "queued" : "unknown"; }

const char* dma_kind(char kind) {
    return kind == 'W' ? "write" : kind == 'S' ? "start" : kind == 'C' ? "complete" : "unknown";
}

// Runs the listing in a buffer of per * count + 256 bytes ("oom" when it
// cannot be had); records go in while the text is shorter than the buffer
// less one record's share.
struct Listing {
    ReplyText r;
    // The limit works out as per * (count - 1) + 256. With 760 bytes and 64 records, the buffer is
    // 48896 and the limit 48136. For one record it is 256, which the short head stays under, so
    // that record still gets in.
    size_t limit;
    int emitted = 0;
    Listing(size_t per, long long count) : r(per * static_cast<size_t>(count) + 256), limit(per * count + 256 - per) {}
    bool room() const { return r.size() < limit; }
    // Also counts the record, so it has to be called exactly once for each one written, after the
    // filters; calling it for a skipped record would put a stray comma in the list and make
    // "emitted" too high.
    const char* sep() { return emitted++ ? "," : ""; }
    void finish() { r.add("],\"emitted\":%d}", emitted); }
};

void sector_piece(ReplyText& r, const CdromSectorRecord& e, const char* sep) {
    r.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
          "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\","
          "\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%u,\"hex\":\"",
          sep, static_cast<ull>(e.seq), e.lba, e.size, e.frame, e.mode, e.have_raw, e.raw_mode, e.xa_file,
          e.xa_channel, e.xa_submode, e.xa_coding, e.data_delivered, e.xa_audio_delivered, e.skip_reason,
          e.bytes_len);
    // The dump is cut to the size of the record's array, while "bytes_len" above prints the stored
    // length as it is, so the hex can be shorter than that number suggests.
    hex_bytes(r, e.bytes, e.bytes_len < sizeof e.bytes ? e.bytes_len : sizeof e.bytes);
    r.s += "\"}";
}

void command_piece(ReplyText& r, const CdromCommandRecord& e, const char* sep) {
    r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
          "\"params\":[",
          sep, static_cast<ull>(e.seq), static_cast<ull>(e.cycle), e.frame, cdrom_command_kind(e.kind), e.command,
          e.param_count);
    // param_count is printed as stored but at most 16 parameters are read, so an odd count can't
    // run past that. The response loop below has the same cap.
    for (u32 i = 0; i < e.param_count && i < 16; ++i) r.add("%s\"0x%02X\"", i ? "," : "", e.params[i]);
    r.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
          "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
          "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"response\":[",
          e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.seek_msf[0], e.seek_msf[1], e.seek_msf[2],
          e.read_msf[0], e.read_msf[1], e.read_msf[2], e.read_cmd, e.reading, e.pending_cmd, e.pending, e.queued_cmd,
          e.queued, e.func, e.pc, e.i_stat);
    for (u32 i = 0; i < e.response_length && i < 16; ++i) r.add("%s\"0x%02X\"", i ? "," : "", e.response[i]);
    r.s += "]}";
}

// Listing A: newest first from total-1 down to oldest; filtered records do
// not count towards the count.
template <class Record, class Keep, class Piece>
void listing_a(int id, const char* line, u64 (*ring_of)(const Record**), u32 slots, long long fallback, size_t per,
               Keep keep, Piece piece) {
    // slots serves as the largest count, the reach back and the modulus, so it has to equal the
    // ring's real length; a wrong value would look in the wrong places.
    const long long count = listing_count(line, fallback, slots);
    const Record* ring = nullptr;
    const u64 total = ring_of(&ring);
    // With a total of 10000 and 8192 slots, the oldest record is 1808. The walk begins at 9999, in
    // slot 1807, and ends at 1808.
    const u64 oldest = total >= slots ? total - slots : 0;
    Listing l(per, count);
    l.r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<ull>(total),
            static_cast<ull>(oldest));
    // s is one past the next record and is lowered inside the body, so the unsigned value can't
    // fall below oldest. A null ring gives an empty list.
    for (u64 s = total; ring && s > oldest && l.emitted < count && l.room();) {
        const Record& e = ring[--s % slots];
        // A slot whose stored number differs from s does not hold that record, for example after a
        // clear, and is passed over. The test and the filter both come before sep(), so a skipped
        // record leaves no comma.
        if (e.seq != s || !keep(e)) continue;
        piece(l.r, e, l.sep());
    }
    l.finish();
    dbg_reply_raw(l.r.c_str());
}

}  // namespace

void cmd_irq_state(int id, const char*) {
    const CpuContext* ctx = dbg_cpu_context();
    // Coprocessor 0 register 12 is the MIPS status register; without a CPU context it is shown as
    // 0.
    const u32 sr = ctx ? ctx->cop0[12] : 0;
    const u32 stat = irq_stat(), mask = irq_mask();
    // "pending" is the raised lines that the mask lets through. From the status register, bit 0 is
    // the interrupt enable, bit 10 the mask bit for the interrupt controller's line and bit 22 the
    // boot vector flag; 0x00400401 shows all three as 1.
    dbg_reply("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
              "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
              id, stat, mask, stat & mask, sr, sr & 1, sr >> 10 & 1, sr >> 22 & 1, dma_read_dpcr(), dma_read_dicr());
}

void cmd_vblank_rate(int id, const char*) {
    s32 doff_min = 0, doff_max = 0;
    u32 doff_cnt = 0;
    gpu_draw_offset_stats(&doff_min, &doff_max, &doff_cnt);
    dbg_reply("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
              "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u,\"video_standard\":\"%s\",\"vblank_cycles\":%u,"
              "\"hblank_cycles\":%u,\"lines_per_frame\":%u,\"video_standard_changes\":%u}",
              id, static_cast<ull>(clock_vblank_raises()),
              static_cast<ull>(cpu_exception_status().vblank_deliver_count), static_cast<ull>(gpu_pollhack_raises()),
              doff_min, doff_max, doff_cnt, clock_is_pal() ? "PAL" : "NTSC", clock_vblank_cycles(),
              clock_hblank_cycles(), clock_lines_per_frame(), clock_video_standard_changes());
}

void cmd_cycles_to_next_event(int id, const char*) {
    // Read once, so the printed mask and the four per-source deadlines refer to the same value.
    const u32 mask = irq_mask();
    dbg_reply("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
              "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
              id, irq_stat(), mask, clock_cycles_to_irq(), timer_cycles_to_event(mask), cdrom_cycles_to_event(mask),
              dma_cycles_to_irq(mask), sio_cycles_to_event(mask));
}

void cmd_timers_state(int id, const char*) {
    // Decodes the snapshot written for save states, so a change of that layout has to be followed
    // here.
    u8 state[TIMER_STATE_SIZE];
    timer_save_state(state);
    // The snapshot's layout: three 16-bit counters, three 32-bit modes, three
    // 16-bit targets, three 32-bit toggles, three 32-bit prescaler remainders.
    auto u16_at = [&](u32 at) { return static_cast<u32>(state[at] | state[at + 1] << 8); };
    // Values are stored low byte first. u16_at already returns an unsigned 32-bit value, so moving
    // the upper half up by 16 can't overflow a signed int.
    auto u32_at = [&](u32 at) { return u16_at(at) | u16_at(at + 2) << 16; };
    ReplyText r(2048);
    r.add("{\"id\":%d,\"ok\":true,\"timers\":[", id);
    for (u32 i = 0; i < 3; ++i)
        r.add("%s{\"ch\":%u,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}", i ? "," : "",
              i, u16_at(i * 2), u32_at(6 + i * 4) & 0xFFFFu, u16_at(18 + i * 2), static_cast<int>(4 + i),
              u32_at(36 + i * 4));
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_cdrom_state(int id, const char*) {
    CdromStateInfo s{};
    cdrom_get_state(&s);
    const CdromCounters counters = cdrom_counters();
    ReplyText r(4096);
    // The object is built in three pieces. The first two end in a comma and the third closes it,
    // so a member added at a seam has to keep that pattern.
    r.add("{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
          "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,"
          "\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,"
          "\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,",
          id, static_cast<ull>(s.seq), s.has_disc, s.index, s.stat, s.request, s.irq_enable, s.irq_flag, s.mode,
          s.param_count, s.response_read, s.response_count, s.sector_available, s.sector_read_pos, s.sector_size,
          s.reading, s.read_msf[0], s.read_msf[1], s.read_msf[2], s.read_cmd, s.read_delay);
    r.add("\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,"
          "\"int1_pending_now\":%u,\"accel_consumer_waits\":0,\"accel_consumer_wait_cycles\":0,\"ring_starved\":%llu,"
          "\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],",
          static_cast<ull>(s.read_hold_cycles), static_cast<ull>(s.read_hold_events), static_cast<ull>(s.int1_pended),
          static_cast<ull>(s.int1_lost), s.int1_pending_now, static_cast<ull>(counters.ring_starved),
          static_cast<ull>(counters.ring_dropped), s.filter_file, s.filter_channel, s.muted, s.seek_msf[0],
          s.seek_msf[1], s.seek_msf[2]);
    r.add("\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%u,\"phase\":%d},\"last_sector\":{\"lba\":%d,"
          "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
          s.pending_cmd, s.pending, s.pending_delay, s.pending_phase, s.last_lba, s.last_size,
          static_cast<u32>(s.last_frame), s.last_mode, s.last_have_raw, s.i_stat);
    dbg_reply("%s", r.c_str());
}

void cmd_cdrom_sector_dump(int id, const char* line) {
    const long long offset = dbg_clamp(dbg_json_int(line, "offset", 0), 0, 0x7FFFFFFF);
    // The upper limit matches the size of bytes below; raising one without the other would let the
    // copy run past the array.
    const u32 len = static_cast<u32>(dbg_clamp(dbg_json_int(line, "len", 128), 1, 2340));
    u8 bytes[2340];
    CdromSectorInfo info{};
    const u32 copied = cdrom_copy_sector(static_cast<u32>(offset), len, bytes, &info);
    // Two hex digits per byte plus 512 for the head, so the default 128 bytes reserve 768.
    ReplyText r(size_t{len} * 2 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
          "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%lld,\"len\":%u,\"hex\":\"",
          id, info.sector_available, info.sector_read_pos, info.sector_size, info.last_lba, info.last_size,
          static_cast<u32>(info.last_frame), info.last_mode, info.last_have_raw, offset, copied);
    // bytes is not initialised, so no more than the copied part may be printed. An offset for
    // which nothing is copied gives "len" 0 and an empty string.
    hex_bytes(r, bytes, copied < len ? copied : len);
    r.s += "\"}";
    dbg_reply_raw(r.c_str());
}

void cmd_cdrom_sector_history(int id, const char* line) {
    s32 lba = 0;
    // The filter runs inside listing_a, so a request for one sector searches the whole ring for up
    // to count matches instead of looking at the latest count records.
    const bool filtered = lba_filter(line, &lba);
    listing_a<CdromSectorRecord>(
        id, line, cdrom_get_sector_history, 8192, 64, 760,
        [&](const CdromSectorRecord& e) { return !filtered || e.lba == lba; }, sector_piece);
}

void cmd_cdrom_sector_history_clear(int id, const char*) {
    cdrom_clear_sector_history();
    dbg_reply_ok(id);
}

void cmd_cdrom_command_history(int id, const char* line) {
    // Each bound is optional on its own: frame_lo 100 without frame_hi keeps frame 100 and later.
    const long long lo = dbg_json_int(line, "frame_lo", -1), hi = dbg_json_int(line, "frame_hi", -1);
    listing_a<CdromCommandRecord>(
        id, line, cdrom_get_command_history, 8192, 128, 800,
        [&](const CdromCommandRecord& e) { return in_frames(e.frame, lo, hi); }, command_piece);
}

void cmd_cdrom_command_history_clear(int id, const char*) {
    cdrom_clear_command_history();
    dbg_reply_ok(id);
}

void cmd_cdrom_trace_dump(int id, const char* line) {
    const long long count = listing_count(line, 256, 65536);
    const long long lo = dbg_json_int(line, "frame_lo", -1), hi = dbg_json_int(line, "frame_hi", -1);
    const CdromTraceEvent* ring = nullptr;
    const u64 total = cdrom_get_event_trace(&ring);
    const u64 oldest = total >= 65536 ? total - 65536 : 0;
    Listing l(640, count);
    l.r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<ull>(total),
            static_cast<ull>(oldest));
    // Listing B: the newest count records (oldest first); a filter drops
    // records without reaching further back.
    const u64 first = total - oldest > static_cast<u64>(count) ? total - count : oldest;
    // With a total of 100000 and the default count of 256, oldest is 34464 and the walk covers
    // 99744 to 99999. With a total of 100 it starts at 0. The range holds at most count records,
    // so emitted needs no test of its own.
    for (u64 s = first; ring && s < total && l.room(); ++s) {
        const CdromTraceEvent& e = ring[s % 65536];
        if (e.seq != s || !in_frames(e.frame, lo, hi)) continue;
        // Some members carry other names than the record's fields: "addr" is value, "val" is
        // value2, "w" is aux and "param" is param_count.
        l.r.add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
                "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\","
                "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
                "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
                "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                l.sep(), static_cast<ull>(e.seq), cdrom_trace_kind_name(e.kind), e.value, e.value2, e.aux, e.func, e.pc,
                e.frame, e.i_stat, e.index, e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.param_count,
                e.response_read, e.response_count, e.sector_available, static_cast<s32>(e.sector_read_pos),
                static_cast<s32>(e.sector_size), e.pending_cmd, e.pending, static_cast<s32>(e.pending_delay),
                e.reading, e.read_cmd, static_cast<s32>(e.read_delay));
    }
    l.finish();
    dbg_reply_raw(l.r.c_str());
}

void cmd_cdrom_trace_clear(int id, const char*) {
    cdrom_clear_event_trace();
    dbg_reply_ok(id);
}

void cmd_dma_state(int id, const char*) {
    // The report is a whole JSON object. Skipping its first character drops the opening brace, so
    // its members and closing brace complete the object begun here; the text therefore has to
    // start with that brace.
    const std::string body = dma_state_json();
    // The report's members follow "id" and "ok".
    dbg_reply("{\"id\":%d,\"ok\":true,%s", id, body.c_str() + 1);
}

void cmd_dma_trace_dump(int id, const char* line) {
    const long long count = listing_count(line, 256, DMA_TRACE_RING_SIZE);
    const DmaTraceRecord* ring = nullptr;
    const u64 total = dma_trace_ring(&ring);
    const u64 oldest = total >= DMA_TRACE_RING_SIZE ? total - DMA_TRACE_RING_SIZE : 0;
    Listing l(512, count);
    l.r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<ull>(total),
            static_cast<ull>(oldest));
    // When more than count records are held, the walk starts count before the end, otherwise at
    // the oldest. With 1000 records held since the start and a count of 256, it begins at 744.
    // There is no filter here, so skipped slots are the ones whose number does not match.
    const u64 first = total - oldest > static_cast<u64>(count) ? total - count : oldest;
    for (u64 s = first; ring && s < total && l.room(); ++s) {
        const DmaTraceRecord& e = ring[s % DMA_TRACE_RING_SIZE];
        if (e.seq != s) continue;
        l.r.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"madr\":\"0x%08X\","
                "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                l.sep(), static_cast<ull>(e.seq), e.frame, dma_kind(e.kind), e.channel, e.words, e.madr, e.bcr, e.chcr,
                e.dpcr, e.dicr_before, e.dicr_after, e.i_stat_before, e.i_stat_after, e.func, e.pc);
    }
    l.finish();
    dbg_reply_raw(l.r.c_str());
}

void cmd_dma_trace_clear(int id, const char*) {
    dma_clear_trace();
    dbg_reply_ok(id);
}

void cmd_dma_cdrom_history(int id, const char* line) {
    const long long count = listing_count(line, 256, DMA_CDROM_HISTORY_SIZE);
    const long long lo = dbg_json_int(line, "frame_lo", -1), hi = dbg_json_int(line, "frame_hi", -1);
    const bool newest = dbg_json_int(line, "newest", 0) != 0;
    const DmaCdromRecord* ring = nullptr;
    const u64 total = dma_cdrom_history_ring(&ring);
    const u64 oldest = total >= DMA_CDROM_HISTORY_SIZE ? total - DMA_CDROM_HISTORY_SIZE : 0;
    // By default the listing starts at the oldest record and runs forward, so a small count shows
    // the earliest transfers. newest=1 moves the start to the last count records, still listed
    // oldest first.
    u64 first = oldest;
    // The first comparison guards the unsigned subtraction: with a total of 100 and a count of
    // 256, total - count would wrap to a huge number. The second keeps the start from falling
    // before the oldest record.
    if (newest && static_cast<u64>(count) < total && total - count > oldest) first = total - count;
    Listing l(1152, count);
    l.r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<ull>(total),
            static_cast<ull>(oldest));
    // The default walk can cover the whole ring, so emitted has to be tested here. A frame filter
    // thus searches on for count matches from the oldest record, but with newest=1 it sees no more
    // than the last count records.
    for (u64 s = first; ring && s < total && l.emitted < count && l.room(); ++s) {
        const DmaCdromRecord& e = ring[s % DMA_CDROM_HISTORY_SIZE];
        // The filter looks at the frame in which the transfer started. One that began before
        // frame_lo is left out even if it ended inside the window.
        if (e.seq != s || !in_frames(e.frame_start, lo, hi)) continue;
        l.r.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
                "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
                "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
                "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
                "\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,"
                "\"first_words\":[",
                l.sep(), static_cast<ull>(e.seq), e.frame_start, e.frame_end, e.start_addr, e.final_addr,
                e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end, e.i_stat_start,
                e.i_stat_end, e.func, e.pc, e.lba, e.sector_size, e.sector_read_pos_start, e.sector_read_pos_end,
                e.mode, e.sector_available_start, e.sector_available_end, e.completed);
        // The first and last words are stored apart, each with its own count, and each loop is
        // capped at the array length. The brackets are written outside the loops, so a count of 0
        // still gives a valid empty list.
        for (u32 i = 0; i < e.first_count && i < DMA_CDROM_EDGE_WORDS; ++i)
            l.r.add("%s\"0x%08X\"", i ? "," : "", e.first_words[i]);
        l.r.s += "],\"last_words\":[";
        for (u32 i = 0; i < e.last_count && i < DMA_CDROM_EDGE_WORDS; ++i)
            l.r.add("%s\"0x%08X\"", i ? "," : "", e.last_words[i]);
        l.r.s += "]}";
    }
    l.finish();
    dbg_reply_raw(l.r.c_str());
}
