// Debug commands: the freeze check's composite status line, the core's small
// event rings, the cycle watch and the PC probe.
#include "diag/commands/core_commands.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma_diag.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/interp/precise_slice.h"
#include "core/memory/bus.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/server/dbg_server.h"
#include "input/sio_diag.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <cstring>

namespace {

// The newest n of a ring's records: n = min(count, total, capacity), first
// sequence total - n.
u64 newest(long long count, u64 total, u64 capacity) {
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number. The result never exceeds total, so the callers' total - n cannot wrap below
    // zero. With count 64 and capacity 256, a total of 10 gives 10 records from sequence 0, and a
    // total of 300 gives 64 records from sequence 236.
    return std::min<u64>({static_cast<u64>(std::max(count, 0LL)), total, capacity});
}

// A negative bound leaves that side open, and both ends are inclusive. The sign is tested before
// the cast, so -1 is never compared as a huge unsigned value. With lo 100 and hi -1, frame 99
// fails while 100 and later ones pass.
bool in_frames(u32 frame, long long lo, long long hi) {
    return (lo < 0 || frame >= static_cast<u64>(lo)) && (hi < 0 || frame <= static_cast<u64>(hi));
}

// Lowers the flag first and then calls the dispatch rearm, which must follow a change of armed, as
// it also does in cmd_cyc_watch. The recorded hits and addresses stay as they are;
// cmd_cyc_watch_clear wipes them itself.
void cyc_watch_disarm() {
    DbgCycWatch& w = dbg_cyc_watch();
    w.armed = 0;
    dbg_dispatch_watch_rearm();
}

}  // namespace

// Collects the scattered counters into local copies first and then formats one flat object in
// several pieces. The pieces before the last end in a comma and the last closes the object, so a
// new key belongs inside a piece that keeps this pattern.
void cmd_freeze_check(int id, const char* line) {
    const long long window = dbg_clamp(dbg_json_int(line, "window", 256), 1, 65536);
    u64 total_checks = 0, entries = 0, reentry = 0;
    u32 since_vblank = 0;
    s32 in_exc = 0, cooldown = 0;
    // The keys in the reply differ from these names in places: since_vblank goes out as
    // dispatch_count, entries as exception_entries and reentry as exception_reentry_blocks.
    cpu_irq_stats(&total_checks, &since_vblank, &in_exc, &cooldown, &entries, &reentry);
    s32 sio_pending = 0, sio_countdown = 0, sio_busy = 0;
    u16 sio_stat = 0, sio_ctrl = 0;
    sio_timing_info(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &sio_busy);
    const DispatchMissStats& miss = dispatch_miss_stats();
    const PreciseSliceRecord& slice = precise_slice_record();
    const ExceptionStatus ex = cpu_exception_status();
    const DispatchFirstNull first_null = dispatch_miss_first_null();
    const SioIrqTraceRecord* irq_base;
    const SioByteTraceRecord* byte_base;
    s32 index;
    // The two trace calls are made for the totals they return. The base pointers and the index are
    // further outputs of the same calls, and the second call overwrites the index of the first.
    const u32 sio_irq_total = sio_irq_trace(&irq_base, &index);
    const u32 byte_seq = sio_byte_trace(&byte_base, &index);
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
          "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
          "\"exception_reentry_blocks\":%llu,",
          id, current_func, last_store_pc, ull(total_checks), since_vblank, in_exc, cooldown, ull(entries),
          ull(reentry));
    r.add("\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
          "\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",",
          sio_pending, sio_countdown, sio_stat, sio_ctrl, sio_busy, irq_stat(), irq_mask());
    // The exception-return path keeps one resume latch (its pc stands for both
    // latches); it counts no asynchronous-return sets or fires.
    r.add("\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,"
          "\"async_rfe_fire\":0,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\",",
          cpu_resume_latch(), cpu_resume_latch(), ull(miss.interpreted_entries), ull(miss.sentinel_arrivals),
          static_cast<u32>(ex.delivery_state));
    // dirty_ram_blocks repeats the value already sent as reach_dirty, since both read
    // interpreted_entries. A change to that counter's meaning shows up under both keys.
    r.add("\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,"
          "\"dirty_ram_guard_yields\":%llu,",
          ull(miss.interpreted_entries), ull(interp_counters.instructions), ull(miss.mid_block_aborts),
          ull(miss.guard_yields));
    // The slice keys do not follow the record's field names. slice_block is start_pc,
    // slice_first_pc is delivery_pc, slice_first_insn is start_word, and slice_committed is the
    // iteration count written in hex, so 16 iterations read as 0x00000010.
    r.add("\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
          "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
          "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,",
          ull(slice.slices), ull(slice.deliveries), slice.start_pc, slice.delivery_pc, slice.start_word,
          slice.iterations, slice.delivery_stat, slice.delivery_mask, slice.delivery_sr, slice.deliverable_at_entry);
    r.add("\"fn_entry_total\":0,\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,"
          "\"mc_read_done\":%d,\"tx_writes\":%d,\"psx_cycle_count\":%llu,\"frame_count\":%llu,",
          sio_irq_total, byte_seq, static_cast<int>(memcard_max_state()), static_cast<int>(memcard_abort_count()),
          static_cast<int>(memcard_read_done_count()), static_cast<int>(sio_tx_writes()), ull(clock_now()),
          ull(frame_counter));
    r.add("\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":0,\"window\":%d,"
          "\"recent_func_min\":\"0x00000000\",\"recent_func_max\":\"0x00000000\",\"recent_total\":0,",
          static_cast<int>(window));
    // These describe the first null arrival, while pczero_count covers the whole count of null
    // ends. The one saved latch again fills two keys, as the live latch does above.
    r.add("\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
          "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",",
          ull(miss.null_ends), first_null.pc, first_null.ra, first_null.in_exception, first_null.resume_latch,
          first_null.resume_latch);
    r.add("\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,"
          "\"hist\":[]}",
          ull(ex.nestgate_depth), ull(ex.nestgate_rfepend), ull(ex.nestgate_escreason), ull(ex.nestgate_iec));
    dbg_reply_raw(r.c_str());
}

// Takes no arguments and asks for the whole ring, so n is the smaller of the total and the ring
// size. A client that polls can compare seq with the total of its last dump to find the new
// records.
void cmd_d44_ring(int id, const char*) {
    u64 total = 0;
    const WatchedWordRecord* ring = mem_watched_word_ring(&total);
    const u64 n = newest(MEM_WATCHED_WORD_RING, total, MEM_WATCHED_WORD_RING);
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    // Walks absolute sequence numbers, oldest first, and wraps to a slot when reading. If the ring
    // held 16 records and the total were 20, it would visit sequences 4 to 19, in slots 4 to 15
    // and then 0 to 3. A total of 0 skips the loop and leaves an empty array.
    for (u64 s = total - n; s < total; ++s) {
        const WatchedWordRecord& e = ring[s % MEM_WATCHED_WORD_RING];
        r.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
              "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
              s == total - n ? "" : ",", ull(e.sequence), e.frame, e.old_value, e.new_value, e.store_pc,
              static_cast<int>(e.dma_depth), static_cast<int>(e.dma_channel), e.dma_address, e.dma_block_control);
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

// The count is applied before the frame filter: the newest records are chosen first and those
// outside the frames are then dropped. A small count with an old frame range can therefore return
// nothing although matching records are still held, so a caller looking for old frames should
// raise count as well.
void cmd_irqctx_ring(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 128), 1, IRQ_CONTEXT_RING);
    const long long frame_lo = dbg_json_int(line, "frame_lo", -1), frame_hi = dbg_json_int(line, "frame_hi", -1);
    const u64 total = cpu_irq_context_count();
    const u64 n = newest(count, total, IRQ_CONTEXT_RING);
    // The size passed in grows with the number of records, 620 bytes for each and 512 for the head
    // and tail. Adding keys to the record below calls for a larger factor.
    ReplyText r(n * 620 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    int emitted = 0;
    for (u64 s = total - n; s < total; ++s) {
        const IrqContextRecord* e = cpu_irq_context_record(s);
        // The lookup can give null for a sequence, so the pointer is tested before the frame is
        // read through it. Skipped records leave a gap in seq but do not count as emitted.
        if (!e || !in_frames(e->frame, frame_lo, frame_hi)) continue;
        // The comma depends on what has been written, not on the loop position, because the filter
        // may drop the first records and a leading comma would break the array.
        r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
              "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
              "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,",
              emitted ? "," : "", ull(e->seq), ull(e->cycle), e->frame, e->vblank, e->d44, e->cdrom_active,
              static_cast<int>(e->dma_depth), e->sr, e->istat, e->imask, e->take_pc, e->real_epc, e->exit_pc,
              e->exit_reason, e->same_thread, e->restored);
        r.add("\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
              "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\","
              "\"pump_site\":%u,\"exit_cycle\":%llu}",
              e->v0_exit, e->v0_saved, e->v1_exit, e->v1_saved, e->ra_exit, e->ra_saved, e->redirects, e->entry_sp,
              e->pump_site, ull(e->exit_cycle));
        // The final emitted value tells a client how many of the chosen records passed the frame
        // filter; total remains the count since the ring began.
        ++emitted;
    }
    r.add("],\"emitted\":%d}", emitted);
    dbg_reply_raw(r.c_str());
}

void cmd_irq_exc_stats(int id, const char*) {
    u64 exits = 0, exc_cycles = 0;
    cpu_irq_exit_stats(&exits, &exc_cycles);
    // The order must match the index that cpu_irq_source_time takes, since position is the sole
    // link between name and figures. Raising IRQ_SOURCES without adding a name would still
    // compile, but the new entry would be a null pointer handed to %s.
    static const char* const names[IRQ_SOURCES] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                                   "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
    ReplyText r(2048);
    r.add("{\"id\":%d,\"ok\":true,\"cycle\":%llu,\"frame\":%llu,\"deliveries\":%llu,\"exits\":%llu,\"exc_cycles\":%llu,"
          "\"src\":{",
          id, ull(clock_now()), ull(frame_counter), ull(cpu_irq_context_count()), ull(exits), ull(exc_cycles));
    for (u32 i = 0; i < IRQ_SOURCES; ++i) {
        const IrqSourceTime t = cpu_irq_source_time(i);
        r.add("%s\"%s\":{\"n\":%llu,\"cyc\":%llu}", i ? "," : "", names[i], ull(t.n), ull(t.cyc));
    }
    r.add("}}");
    dbg_reply_raw(r.c_str());
}

// Reports the running totals alone. dma_stats also hands out the record ring, which
// cmd_dma_hold_ring reads through the same call.
void cmd_dma_hold_stats(int id, const char*) {
    DmaHoldTotals t{};
    const DmaHoldRecord* ring = nullptr;
    dma_stats(&t, &ring);
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,"
              "\"words\":%llu,\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,\"exc_host_us\":%llu}",
              id, ull(frame_counter), ull(t.count), ull(t.held_cycles), ull(t.host_us), ull(t.words), ull(t.steps),
              ull(t.exc_count), ull(t.exc_held_cycles), ull(t.exc_host_us));
}

void cmd_dma_hold_ring(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 256), 1, DMA_HOLD_RING_SIZE);
    const long long frame_lo = dbg_json_int(line, "frame_lo", -1), frame_hi = dbg_json_int(line, "frame_hi", -1);
    DmaHoldTotals t{};
    const DmaHoldRecord* ring = nullptr;
    dma_stats(&t, &ring);
    // A null ring gives n = 0, so the loop starts at its own end and the pointer is not touched.
    // The reply then has an empty array but still carries the total.
    const u64 n = ring ? newest(count, t.count, DMA_HOLD_RING_SIZE) : 0;
    ReplyText r(n * 240 + 512);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(t.count));
    int emitted = 0;
    // The slot comes from the absolute index s, while the seq sent is the one stored in the
    // record. As in cmd_irqctx_ring, the frame filter works on records already picked by count.
    for (u64 s = t.count - n; s < t.count; ++s) {
        const DmaHoldRecord& e = ring[s % DMA_HOLD_RING_SIZE];
        if (!in_frames(e.frame, frame_lo, frame_hi)) continue;
        r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%u,\"words\":%u,\"steps\":%u,"
              "\"host_us\":%u,\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
              emitted ? "," : "", ull(e.seq), ull(e.cycle), e.frame, e.held_cycles, e.words, e.steps, e.host_us,
              e.kick_pc, e.madr, e.in_exc, e.still_active);
        ++emitted;
    }
    r.add("],\"emitted\":%d}", emitted);
    dbg_reply_raw(r.c_str());
}

// No modulo is needed here: stack_change_at is given the absolute sequence. The record's pc is
// sent as target and its current_thread as tcb.
void cmd_sp_ring(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 1, STACK_CHANGE_RING);
    const u64 total = stack_change_count();
    const u64 n = newest(count, total, STACK_CHANGE_RING);
    ReplyText r(n * 190 + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    for (u64 s = total - n; s < total; ++s) {
        const StackChangeRecord& e = stack_change_at(s);
        r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
              "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
              s == total - n ? "" : ",", ull(e.sequence), ull(e.cycle), e.frame, e.previous_sp, e.new_sp, e.pc, e.ra,
              e.current_thread);
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

void cmd_disp_ring(int id, const char* line) {
    const long long count = dbg_clamp(dbg_json_int(line, "count", 64), 1, DISPATCH_RING);
    const u64 total = dispatch_ring_count();
    const u64 n = newest(count, total, DISPATCH_RING);
    ReplyText r(n * 120 + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    for (u64 s = total - n; s < total; ++s) {
        const DispatchRecord& e = dispatch_ring_at(s);
        // seq is the loop's absolute index rather than a field of the record, which lets
        // successive dumps be lined up. The comma test can rely on the loop position because no
        // record is skipped.
        r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
              s == total - n ? "" : ",", ull(s), ull(e.cycle), e.pc, e.ra, e.sp);
    }
    r.add("]}");
    dbg_reply_raw(r.c_str());
}

// Replaces the previous watch completely: the old hits are wiped before the new one is armed. A
// request without pc is refused before anything changes, so a running watch survives it.
void cmd_cyc_watch(int id, const char* line) {
    char text[64];
    if (!dbg_json_field(line, "pc", text, sizeof text)) return dbg_reply_error(id, "cyc_watch requires pc");
    u64 pc = 0, end = 0;
    dbg_json_hex(line, "pc", &pc);
    dbg_json_hex(line, "end", &end);
    // A missing n asks for 16 hits. The upper clamp keeps the limit within DBG_CYC_WATCH_MAX, the
    // same bound the dump uses when it reads the record array.
    const long long n = dbg_clamp(dbg_json_int(line, "n", 16), 1, DBG_CYC_WATCH_MAX);
    DbgCycWatch& w = dbg_cyc_watch();
    // The flag is lowered before the fields change and raised after the last of them, so it is
    // never up over a half-written setup. The rearm call comes after that, once the flag has its
    // final value.
    w.armed = 0;
    w.anchor_req = static_cast<u32>(pc);
    // The mask drops the top three address bits, so mirrors of one physical address compare equal:
    // 0x80010000 and 0xA0010000 both become 0x00010000. anchor_req keeps the caller's form for the
    // replies.
    w.anchor = static_cast<u32>(pc) & 0x1FFFFFFFu;
    w.end = static_cast<u32>(end);
    w.limit = static_cast<u32>(n);
    w.count = 0;
    w.in_window = 0;
    w.window_start = 0;
    // These two start at all ones because 0 is itself a possible target and a possible cycle.
    w.last_target = 0xFFFFFFFFu;
    w.last_cycle = ~u64{0};
    std::memset(w.rec, 0, sizeof w.rec);
    w.armed = 1;
    dbg_dispatch_watch_rearm();
    // The stored end keeps the caller's form, unlike anchor, so whoever compares it with a
    // physical address must mask it first. An end that masks to 0 is reported as region 0, meaning
    // no end address is in use.
    const u32 end_phys = w.end & 0x1FFFFFFFu;
    dbg_reply("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
              "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
              id, w.anchor_req, w.anchor, w.end, end_phys, end_phys != 0 ? 1 : 0, w.limit);
}

// Reads the watch without changing it, so it can be repeated while the watch is still armed and
// collecting.
void cmd_cyc_watch_dump(int id, const char*) {
    const DbgCycWatch& w = dbg_cyc_watch();
    const u32 end_phys = w.end & 0x1FFFFFFFu;
    // Bounds the loop by the record array even if the count were to pass it.
    const u32 hits = std::min(w.count, DBG_CYC_WATCH_MAX);
    // The longest head is a little under 200 characters, so it fits. snprintf cuts silently, so
    // added keys need the length counted again.
    char head[256];
    std::snprintf(head, sizeof head,
                  "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                  "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                  id, w.anchor_req, w.anchor, w.end, end_phys, end_phys != 0 ? 1 : 0, w.armed ? 1 : 0, w.limit, hits);
    // The reply leaves in pieces: the head opens the array, one piece follows for each hit, and
    // the tail closes it. A return between them would leave the client with unfinished JSON.
    dbg_reply_raw(head);
    for (u32 i = 0; i < hits; ++i)
        dbg_reply("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", w.rec[i].index, w.rec[i].pc,
                  ull(w.rec[i].cycles));
    dbg_reply_raw("]}");
}

void cmd_cyc_watch_clear(int id, const char*) {
    DbgCycWatch& w = dbg_cyc_watch();
    // Disarming comes first so that the fields are not wiped under a live watch. The limit,
    // last_target and last_cycle are left alone, since cmd_cyc_watch sets them again; a dump after
    // a clear therefore still shows the old max_hits.
    cyc_watch_disarm();
    w.count = 0;
    w.anchor_req = w.anchor = w.end = 0;
    w.in_window = 0;
    w.window_start = 0;
    std::memset(w.rec, 0, sizeof w.rec);
    dbg_reply_ok(id);
}

namespace {

// Shared by arming and clearing. sample_max is kept, so a dump after a clear still shows the last
// one requested.
void pc_probe_reset() {
    DbgPcProbe& p = dbg_pc_probe();
    p.armed = 0;
    p.count = 0;
    std::memset(p.addr, 0, sizeof p.addr);
}

}  // namespace

// The old probe is dropped before the new addresses are known, so a refused request leaves the
// probe disarmed and empty rather than as it was. The preset is added first and the list after it,
// and both may be given together.
void cmd_pc_probe_arm(int id, const char* line) {
    const long long n = dbg_clamp(dbg_json_int(line, "n", 32), 1, 64);
    const long long qv = dbg_json_int(line, "qv_intro", 0);
    char pcs[512];
    const bool has_pcs = dbg_json_field(line, "pcs", pcs, sizeof pcs) != nullptr;
    DbgPcProbe& p = dbg_pc_probe();
    pc_probe_reset();
    p.sample_max = static_cast<u32>(n);
    // A value other than 0 that is outside 2 to 5 selects preset 1: 3 stays 3, while 7 and -2
    // become 1. The reply echoes the value as given, not the preset chosen.
    if (qv != 0) dbg_pc_probe_add_preset(static_cast<long>(qv >= 2 && qv <= 5 ? qv : 1));
    if (has_pcs) dbg_pc_probe_add_list(pcs);
    // Tests the addresses actually added rather than the arguments, so a pcs text that yields no
    // address is refused too.
    if (p.count == 0) return dbg_reply_error(id, "pc_probe_arm needs pcs=... and/or qv_intro=1..5");
    p.armed = 1;
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qv_intro\":%d}", id, p.count,
              p.sample_max, static_cast<int>(dbg_clamp(qv, INT32_MIN, INT32_MAX)));
}

// Sent in pieces like the cycle watch dump: the first opens the slots array, and the slots then
// follow in the order in which arming added them.
void cmd_pc_probe_dump(int id, const char*) {
    const DbgPcProbe& p = dbg_pc_probe();
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":0,\"slots\":[", id,
              p.armed ? 1 : 0, p.count, p.sample_max);
    // Nothing updates the slots' statistics: they read 0.
    for (int i = 0; i < p.count; ++i)
        dbg_reply("%s{\"pc\":\"0x%08X\",\"count\":0,\"t0_zero\":0,\"t0_nonzero\":0,\"last_t0\":\"0x00000000\","
                  "\"last_fp\":\"0x00000000\",\"last_v0\":\"0x00000000\",\"last_mode\":\"0x00000000\","
                  "\"last_depth\":\"0x00000000\",\"last_ot_base\":\"0x00000000\",\"last_ot_index\":\"0x00000000\","
                  "\"last_frame\":0}",
                  i ? "," : "", p.addr[i]);
    dbg_reply_raw("],\"samples\":[");
    dbg_reply_raw("]}");
}

// Succeeds even when nothing was armed, so a client may call it without asking for the state
// first.
void cmd_pc_probe_clear(int id, const char*) {
    pc_probe_reset();
    dbg_reply_ok(id);
}
