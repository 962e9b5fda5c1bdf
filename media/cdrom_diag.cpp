// CD-ROM diagnostics: the event trace, command and sector histories, per-sector
// timing records, read bursts, command-class totals and the state report.
// Every ring is static; recording is one fixed-size slot write.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compiled/runtime_cells.h"
#include "core/cpu/irq.h"
#include "media/cdrom_internal.h"
#include "platform/memory.h"
#include "platform/time.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"

namespace cdrom_detail {

namespace {

// Slot counts. A record goes to slot seq % size, so once a ring is full the newest overwrites the
// oldest.
constexpr u32 kTraceSlots = 65536;
constexpr u32 kHistorySlots = 8192;
constexpr u32 kTimingSlots = 4096;
constexpr u32 kBurstSlots = 128;

struct ClassTotal {
    u64 cycles;
    u64 count;
};

// The ring counts are running totals, not fill levels: each is also the next sequence number and
// keeps growing after its ring has wrapped. The numbers stored in trace, command, sector and
// timing records let a reader tell a live slot from an overwritten one.
struct DiagRings {
    CdromTraceEvent trace[kTraceSlots];
    u64 trace_count;
    CdromCommandRecord commands[kHistorySlots];
    u64 command_count;
    CdromSectorRecord sectors[kHistorySlots];
    u64 sector_count;
    CdromTimingRecord timing[kTimingSlots];
    u64 timing_count;
    s64 last_int1_seq = -1;  // the record the next INT1 raise marks (-1 none)
    ClassTotal classes[5];
    // Baselines set by cdrom_timing_reset: the report subtracts them, so a reset need not empty
    // the ring or renumber its records.
    u64 timing_base;
    u64 stream_start_base;
    u64 reset_cycle;
    CdromBurst bursts[kBurstSlots];
    u32 burst_count;
};

DiagRings& map_rings() {
    DiagRings& rings = psx_map_zeroed_object<DiagRings>("the CD-ROM diagnostics");
    // Set by hand because zeroed memory would name record 0 as the one the next INT1 marks.
    rings.last_int1_seq = -1;
    return rings;
}
DiagRings& g = map_rings();

u32 frame_now() { return static_cast<u32>(frame_counter); }

CdromTimingRecord* timing_slot(s64 seq) {
    if (seq < 0) return nullptr;
    CdromTimingRecord& r = g.timing[static_cast<u64>(seq) % kTimingSlots];
    // Answers null for a record overwritten since and for one not opened yet. The count is needed
    // too: in an empty ring slot 0 holds seq 0 and would pass as record 0.
    return r.seq == static_cast<u64>(seq) && static_cast<u64>(seq) < g.timing_count ? &r : nullptr;
}

}  // namespace

void trace(char kind, u32 value, u32 value2, u8 aux) {
    const u64 seq = g.trace_count++;
    CdromTraceEvent& e = g.trace[seq % kTraceSlots];
    // The sector fields come from the buffer the guest is on, ring_current, which second_response
    // moves to the newest sector just before INT1.
    const SectorBuffer& b = cd.ring[cd.ring_current];
    e.seq = seq;
    e.value = value;
    e.value2 = value2;
    e.func = current_func;
    e.pc = last_store_pc;
    e.frame = frame_now();
    e.i_stat = irq_stat();
    e.kind = static_cast<u8>(kind);
    e.aux = aux;
    e.index = cd.index;
    e.stat = cd.stat;
    e.irq_enable = cd.irq_enable;
    e.irq_flag = cd.irq_flag;
    e.param_count = static_cast<u8>(cd.param_count);
    e.response_read = static_cast<u8>(cd.response_read);
    e.response_count = static_cast<u8>(cd.response_count);
    e.sector_available = buffer_has_unread(b) ? 1 : 0;
    e.request = cd.request;
    e.mode = cd.mode;
    e.pending_cmd = cd.pending_cmd;
    e.pending = static_cast<u8>(cd.pending);
    e.reading = static_cast<u8>(cd.reading);
    e.read_cmd = cd.read_cmd;
    e.sector_read_pos = static_cast<u32>(b.read_pos);
    e.sector_size = static_cast<u32>(b.size);
    // Without a pending command the due time is stale, so 0 is stored instead.
    e.pending_delay = cd.pending ? delay_to(cd.pending_due) : 0;
    e.read_delay = static_cast<u32>(cd.read_delay);
}

void history_record(char kind, u8 command, const u8* params, s32 count) {
    const u64 seq = g.command_count++;
    CdromCommandRecord& r = g.commands[seq % kHistorySlots];
    // Wiped first: short commands and responses fill only part of the arrays, and the rest would
    // show bytes of the record being overwritten.
    r = CdromCommandRecord{};
    r.seq = seq;
    r.cycle = now();
    r.frame = frame_now();
    r.func = current_func;
    r.pc = last_store_pc;
    r.i_stat = irq_stat();
    r.kind = static_cast<u8>(kind);
    r.command = command;
    const s32 n = std::clamp(count, 0, 16);
    r.param_count = static_cast<u8>(n);
    if (params && n > 0) std::memcpy(r.params, params, static_cast<size_t>(n));
    r.stat = cd.stat;
    r.request = cd.request;
    r.irq_enable = cd.irq_enable;
    r.irq_flag = cd.irq_flag;
    r.mode = cd.mode;
    std::memcpy(r.seek_msf, cd.seek_msf, 3);
    // The read position is kept in wider elements than the record's bytes, so it is narrowed one
    // by one and not copied whole like seek_msf.
    for (int k = 0; k < 3; ++k) r.read_msf[k] = static_cast<u8>(cd.read_msf[k]);
    r.read_cmd = cd.read_cmd;
    r.reading = cd.reading ? 1 : 0;
    r.pending_cmd = cd.pending_cmd;
    r.pending = cd.pending ? 1 : 0;
    r.queued_cmd = cd.queued_cmd;
    r.queued = cd.queued ? 1 : 0;
    const s32 len = std::clamp(cd.response_count, 0, 16);
    r.response_length = static_cast<u8>(len);
    std::memcpy(r.response, cd.response, static_cast<size_t>(len));
}

void sector_history_record(s32 lba, s32 size, const u8* bytes, u8 delivered, u8 xa_audio, u8 skip_reason) {
    const u64 seq = g.sector_count++;
    CdromSectorRecord& r = g.sectors[seq % kHistorySlots];
    r.seq = seq;
    r.lba = lba;
    r.size = size;
    r.frame = frame_now();
    r.mode = cd.mode;
    r.have_raw = cd.last.have_raw;
    r.raw_mode = cd.raw_mode;
    r.xa_file = cd.xa_file;
    r.xa_channel = cd.xa_channel;
    r.xa_submode = cd.xa_submode;
    r.xa_coding = cd.xa_coding;
    r.data_delivered = delivered;
    r.xa_audio_delivered = xa_audio;
    r.skip_reason = skip_reason;
    r.bytes_len = 128;
    // Copies 128 bytes whatever size says, so the caller must pass at least that many.
    std::memcpy(r.bytes, bytes, 128);
}

// Empties the three rings and leaves timing records, class totals and bursts; diag_reset_all
// clears those too.
void diag_reset_rings() {
    cdrom_clear_event_trace();
    cdrom_clear_command_history();
    cdrom_clear_sector_history();
}

void diag_reset_all() {
    vmem_zero(&g, sizeof g);
    g.last_int1_seq = -1;
}

// Returns the sequence number as the handle for later marks by timing_flag, timing_armed and
// timing_set_last_int1. The actual cycle is stored as buffer, from which the report measures its
// delays. A handle goes dead after 4,096 newer records, and marks through it are then ignored.
s64 timing_open(u64 due, u64 actual, s32 lba) {
    const u64 seq = g.timing_count++;
    CdromTimingRecord& r = g.timing[seq % kTimingSlots];
    r = CdromTimingRecord{};
    r.seq = seq;
    r.due = due;
    r.buffer = actual;
    r.frame = frame_now();
    r.lba = lba;
    return static_cast<s64>(seq);
}

void timing_flag(s64 seq, u8 flags) {
    if (CdromTimingRecord* r = timing_slot(seq)) r->flags |= flags;
}

void timing_armed(s64 seq) {
    if (CdromTimingRecord* r = timing_slot(seq)) {
        r->flags |= kTimingArmed;
        r->irq_arm = now();
    }
}

void timing_set_last_int1(s64 seq) { g.last_int1_seq = seq; }

void timing_note_raise_int1() {
    // With last_int1_seq at -1, or its record overwritten, this is null and nothing is marked.
    // Only the first raise counts; a repeat would otherwise lengthen the measured exposure.
    CdromTimingRecord* r = timing_slot(g.last_int1_seq);
    if (!r || (r->flags & kTimingRaised)) return;
    r->flags |= kTimingRaised;
    r->intc = now();
}

void timing_add_class(int cls, u64 delay) {
    // cls indexes the five totals, so it must be 0 to 4; schedule drops its -1 before calling.
    g.classes[cls].cycles += delay;
    ++g.classes[cls].count;
}

void burst_note() {
    const u32 f = frame_now();
    const u64 t = psx_host_ms();
    CdromBurst* b = g.burst_count ? &g.bursts[(g.burst_count - 1) % kBurstSlots] : nullptr;
    // A sector joins the last burst if it comes within 30 frames of that burst's end: after frame
    // 100, 130 still extends it and 131 opens a new one.
    if (b && b->end_frame + 30 >= f) {
        b->end_frame = f;
        b->end_ms = t;
        ++b->sectors;
    } else {
        b = &g.bursts[g.burst_count++ % kBurstSlots];
        *b = CdromBurst{f, f, t, t, 1, 0, 0};
    }
    // Rewritten per sector, so a burst shows the rate and divisor of its last sector. An active
    // warm route reports divisor 0 and its own rate in place of the settings.
    const s32 r = cd.warm.active_route;
    const bool route = warm_route_active() && r >= 0 && r < cd.warm.routes;
    b->rate = static_cast<u32>(route ? cd.warm.route[r].rate : cd.instant_rate);
    b->divisor = static_cast<u32>(warm_route_active() ? 0 : cd.speed_divisor);
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

void cdrom_trace_event(char kind, u32 value, u32 value2, u8 aux) { trace(kind, value, value2, aux); }

// Returns the total recorded since the last clear, which may exceed the ring. With 70,000 events
// the ring holds 4,464 to 69,999, the oldest at index 4,464. The pointer is to the live ring, so
// later events change what it shows.
u64 cdrom_get_event_trace(const CdromTraceEvent** ring) {
    if (ring) *ring = g.trace;
    return g.trace_count;
}
u64 cdrom_get_command_history(const CdromCommandRecord** ring) {
    if (ring) *ring = g.commands;
    return g.command_count;
}
u64 cdrom_get_sector_history(const CdromSectorRecord** ring) {
    if (ring) *ring = g.sectors;
    return g.sector_count;
}

void cdrom_clear_event_trace() {
    vmem_zero(g.trace, sizeof g.trace);
    g.trace_count = 0;
}
void cdrom_clear_command_history() {
    vmem_zero(g.commands, sizeof g.commands);
    g.command_count = 0;
}
void cdrom_clear_sector_history() {
    vmem_zero(g.sectors, sizeof g.sectors);
    g.sector_count = 0;
}

void cdrom_command_history_record(char kind, u8 command, const u8* params, s32 count) {
    history_record(kind, command, params, count);
}

const char* cdrom_trace_kind_name(u8 kind) {
    switch (kind) {
        case 'N': return "init";
        case 'R': return "read";
        case 'W': return "write";
        case 'C': return "cmd";
        case 'X': return "xa_unsupported";
        case 'I': return "set_irq";
        case 'f': return "irq_masked";
        case 'F': return "fire_irq";
        case 'S': return "sector";
        case 's': return "sector_skip";
        case 'O': return "overwrite";
        case 'P': return "int1_lost";
        case 'A': return "xa_audio";
        case 'a': return "xa_skip";
        case 'd': return "cdda_sector";
        case 'D': return "dma";
        default: return "unknown";
    }
}

u64 cdrom_timing_count() { return g.timing_count; }

int cdrom_timing_record(u64 seq, CdromTimingRecord* out) {
    // Refuses records not made yet and those out of the ring: at a count of 5,000 the oldest
    // answered is 904. A null out just asks whether the record is there.
    if (seq >= g.timing_count || g.timing_count - seq > kTimingSlots) return 0;
    const CdromTimingRecord& r = g.timing[seq % kTimingSlots];
    if (r.seq != seq) return 0;
    if (out) *out = r;
    return 1;
}

// timing_count and the records stay, so handles held from before keep working; the class totals
// are the only figures really zeroed.
void cdrom_timing_reset() {
    g.timing_base = g.timing_count;
    g.stream_start_base = cd.stream_starts;
    g.reset_cycle = now();
    for (ClassTotal& c : g.classes) c = ClassTotal{};
}

// Writes JSON members without the enclosing braces. The result is snprintf's, the length the full
// text needs, so a value of size or more means it was cut short.
int cdrom_timing_json(char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    u64 data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
    u64 armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    u64 pended = 0, lost = 0, refills = 0, min_due = ~0ull, max_actual = 0;
    const u64 count = g.timing_count;
    // Starts at the later of the last reset and the oldest record still held, so the averages
    // cover at most 4,096 records while the record and class counts cover all since the reset.
    const u64 first = std::max(g.timing_base, count > kTimingSlots ? count - kTimingSlots : 0);
    for (u64 seq = first; seq < count; ++seq) {
        const CdromTimingRecord& r = g.timing[seq % kTimingSlots];
        if (r.seq != seq || !(r.flags & kTimingDelivered)) continue;
        ++data;
        min_due = std::min(min_due, r.due);
        max_actual = std::max(max_actual, r.buffer);
        if (r.buffer == r.due) {
            ++exact;
            ++bins[0];
        } else if (r.buffer < r.due) {
            ++early;
        } else {
            const u64 l = r.buffer - r.due;
            ++late;
            late_sum += l;
            late_max = std::max(late_max, l);
            // Bin 0 is on time, then up to 64, 1,024 and 5,000 cycles late, then beyond: 300
            // cycles late goes to bin 2. Early sectors enter no bin.
            ++bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4];
        }
        if (r.flags & kTimingArmed) {
            // Arming and exposure are measured from the cycle in buffer, not from due, so a late
            // sector does not inflate them.
            const u64 d = r.irq_arm - r.buffer;
            ++armed;
            arm_sum += d;
            arm_max = std::max(arm_max, d);
        }
        if (r.flags & kTimingRaised) {
            const u64 d = r.intc - r.buffer;
            ++exposed;
            exp_sum += d;
            exp_max = std::max(exp_max, d);
            if (d > kSingleSpeedPeriod) ++over;
        }
        if (r.flags & kTimingHeld) ++pended;
        if (r.flags & kTimingLost) ++lost;
        if (r.flags & kTimingDmaRefill) ++refills;
    }
    // Counts all records since the reset, delivered or not; what exceeds 4,096 is reported as
    // dropped, so 5,000 give 904.
    const u64 records = count - g.timing_base;
    u64 latency = 0;
    for (const ClassTotal& c : g.classes) latency += c.cycles;
    using ull = unsigned long long;
    const ClassTotal* c = g.classes;
    // The averages and the data span depend on their counts: with no delivered sector min_due is
    // still all ones, and the span is given as 0.
    return std::snprintf(
        buffer, static_cast<size_t>(size),
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
        "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        ull(cd.stream_starts - g.stream_start_base), ull(records), ull(records > kTimingSlots ? records - kTimingSlots : 0),
        ull(data), ull(exact), ull(early), ull(late), ull(late ? late_sum / late : 0), ull(late_max), ull(bins[0]),
        ull(bins[1]), ull(bins[2]), ull(bins[3]), ull(bins[4]), ull(armed), ull(armed ? arm_sum / armed : 0),
        ull(arm_max), ull(exposed), ull(exposed ? exp_sum / exposed : 0), ull(exp_max), ull(over), ull(pended),
        ull(lost), ull(refills), ull(data ? max_actual - min_due : 0), ull(now() - g.reset_cycle),
        ull(c[kClassReadStart].count), ull(c[kClassReadStart].cycles), ull(c[kClassPause].count),
        ull(c[kClassPause].cycles), ull(c[kClassSeek].count), ull(c[kClassSeek].cycles), ull(c[kClassMotor].count),
        ull(c[kClassMotor].cycles), ull(c[kClassStop].count), ull(c[kClassStop].cycles), ull(latency));
}

int cdrom_burst_history(CdromBurst* out, int maximum) {
    if (!out || maximum <= 0) return 0;
    const u32 n = std::min({static_cast<u32>(maximum), g.burst_count, kBurstSlots});
    // Newest first: out[0] is the burst still open or last ended. The minimum above keeps k inside
    // what the ring holds.
    for (u32 k = 0; k < n; ++k) out[k] = g.bursts[(g.burst_count - 1 - k) % kBurstSlots];
    return static_cast<int>(n);
}

u32 cdrom_burst_count() { return g.burst_count; }

int cdrom_warm_routes_json(char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const WarmRoutes& w = cd.warm;
    const WarmCdRoute* r = nullptr;
    // With no route running the first configured one is described, yet active_route still reads
    // -1, so the two cases can be told apart. An active index out of range leaves r null and the
    // route fields at -1 or 0.
    if (w.active && w.active_route >= 0 && w.active_route < w.routes) r = &w.route[w.active_route];
    else if (!w.active && w.routes > 0) r = &w.route[0];
    using ull = unsigned long long;
    return std::snprintf(
        buffer, static_cast<size_t>(size),
        "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
        "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,\"mismatches\":%llu,"
        "\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
        w.configured, w.enabled, w.armed, w.active, w.routes, w.active ? w.active_route : -1, r ? r->arm_lba : -1,
        r ? r->count : 0, w.next_entry, r ? r->rate : 0, ull(w.matches), ull(w.mismatches), ull(w.sectors),
        ull(w.consumer_waits), ull(w.consumer_wait_cycles));
}

void cdrom_get_state(CdromStateInfo* info) {
    if (!info) return;
    CdromStateInfo s{};
    const SectorBuffer& b = cd.ring[cd.ring_current];
    // The sequence number the next trace event will get, so a reader can match this snapshot to
    // the trace.
    s.seq = g.trace_count;
    s.index = cd.index;
    s.stat = cd.stat;
    s.request = cd.request;
    s.irq_enable = cd.irq_enable;
    s.irq_flag = cd.irq_flag;
    s.mode = cd.mode;
    std::memcpy(s.seek_msf, cd.seek_msf, 3);
    s.pending_cmd = cd.pending_cmd;
    s.queued_cmd = cd.queued_cmd;
    s.queued = static_cast<u8>(cd.queued);
    s.queued_param_count = static_cast<u8>(cd.queued_param_count);
    s.has_disc = disc_present() ? 1 : 0;
    s.param_count = cd.param_count;
    s.response_read = cd.response_read;
    s.response_count = cd.response_count;
    s.sector_read_pos = b.read_pos;
    s.sector_available = buffer_has_unread(b) ? 1 : 0;
    s.sector_size = b.size;
    s.reading = cd.reading;
    std::memcpy(s.read_msf, cd.read_msf, sizeof s.read_msf);
    s.read_cmd = cd.read_cmd;
    s.filter_file = cd.filter_file;
    s.filter_channel = cd.filter_channel;
    s.muted = cd.muted;
    s.read_delay = cd.read_delay;
    s.irq_delay = delay_to(cd.irq_not_before);
    s.pending = cd.pending;
    s.pending_delay = cd.pending ? delay_to(cd.pending_due) : 0;
    s.pending_phase = cd.pending_phase;
    s.speed_divisor = cd.speed_divisor;
    s.i_stat = irq_stat();
    s.last_lba = cd.last.lba;
    s.last_size = cd.last.size;
    s.last_frame = cd.last.frame;
    s.last_mode = cd.last.mode;
    s.last_have_raw = cd.last.have_raw;
    s.int1_pended = cd.counters.int1_pended;
    s.int1_lost = cd.counters.int1_lost;
    s.ring_starved = cd.counters.ring_starved;
    s.ring_dropped = cd.counters.ring_dropped;
    s.read_hold_events = cd.counters.read_hold_events;
    s.read_hold_cycles = cd.counters.read_hold_cycles;
    s.int1_pending_now = cd.int1_pending_now;
    *info = s;
}

u32 cdrom_copy_sector(u32 position, u32 length, u8* dest, CdromSectorInfo* info) {
    if (info) {
        // Filled before the checks, so the caller gets it even if nothing is copied. It gives the
        // current buffer's read position beside the last sector's details, and those can be
        // different sectors.
        const SectorBuffer& b = cd.ring[cd.ring_current];
        *info = CdromSectorInfo{buffer_has_unread(b) ? 1 : 0, b.read_pos, b.size, cd.last.lba, cd.last.size,
                                cd.last.frame, cd.last.mode, cd.last.have_raw};
    }
    if (!dest || cd.last.size <= 0 || position >= static_cast<u32>(cd.last.size)) return 0;
    // Copies the overlap only: position 2,000 of a 2,048-byte sector with length 100 gives 48
    // bytes. The buffer's read_pos does not move, so the guest's own reading is not disturbed.
    const u32 n = std::min(length, static_cast<u32>(cd.last.size) - position);
    std::memcpy(dest, cd.last_bytes + position, n);
    return n;
}

u64 cdrom_dataready_fires() { return cd.counters.cd_dataready_fires; }

// By value: the caller gets a snapshot that does not follow later changes.
CdromCounters cdrom_counters() { return cd.counters; }
