// CD-ROM controller: the four ports, the status byte, the command queue, the
// response and interrupt protocol, the lid, the scheduler interface and reset.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/cpu/irq.h"
#include "media/cdrom_internal.h"
#include "media/disc_access.h"

namespace cdrom_detail {

// The state sits in zeroed static storage; only its few non-zero power-on
// values are written at start.
static_assert(std::is_trivially_default_constructible_v<CdromState>);
CdromState cd;

namespace {
[[maybe_unused]] const bool cd_defaults_written = [] {
    CdromState& s = cd;
    s.stat = kStatShellOpen;
    s.irq_enable = 0x1F;
    s.setloc_lba = -1;
    s.last.lba = -1;
    s.int1_held_seq = -1;
    s.speed_divisor = 1;
    s.speed_divisor_requested = 1;
    s.instant_rate = 32;
    std::memcpy(s.region, "SCEA", 4);
    s.volume_pending[0] = s.volume_pending[3] = 0x80;
    s.volume_applied[0] = s.volume_applied[3] = 0x80;
    s.warm.armed_lba = s.warm.active_route = s.warm.last_matched = -1;
    return true;
}();
}  // namespace

void lba_to_msf(s32 lba, u8 out[3]) {
    const s64 a = lba < -149 ? 0 : static_cast<s64>(lba) + 150;
    out[0] = static_cast<u8>(a / 4500);
    out[1] = static_cast<u8>((a / 75) % 60);
    out[2] = static_cast<u8>(a % 75);
}

void response_clear() { cd.response_read = cd.response_count = 0; }

void response_push(u8 byte) {
    if (cd.response_count <= 15) cd.response[cd.response_count++] = byte;
}

void cdrom_set_irq(int code) {
    cd.response_serial = static_cast<s32>(static_cast<u32>(cd.response_serial) + 1);
    cd.irq_flag = static_cast<u8>(code);
    cd.irq_raised = 0;
    cd.irq_not_before = now() + kResponseLatency;
    trace('I', 0, static_cast<u32>(code), 0);
    dbg_event_ring_record(10, 19, static_cast<u32>(code));
    if ((cd.irq_flag & cd.irq_enable & 7) == 0) trace('f', 0, cd.irq_flag, 0);
}

void cdrom_raise_irq() {
    if (cd.irq_not_before != 0 && now() < cd.irq_not_before) return;
    if ((cd.irq_flag & cd.irq_enable & 7) == 0 || cd.irq_raised == 1) return;
    irq_raise(IRQ_CDROM, cd.irq_flag);
    cd.irq_raised = 1;
    cd.raised_serial = cd.response_serial;
    dbg_event_ring_note(3, 2);
    trace('F', 0, cd.irq_flag, 0);
    if (cd.irq_flag == 1) timing_note_raise_int1();
}

void cdrom_lid_irq_check() {
    if (cd.lid_irq_pending != 1 || cd.irq_flag != 0) return;
    cd.stat = 0x11;
    response_clear();
    response_push(0x11);
    response_push(0x08);
    cdrom_set_irq(5);
    cdrom_raise_irq();
    cd.lid_irq_pending = 0;
}

void lid_close_check() {
    if (cd.lid_irq_pending != 0 || cd.lid_open != 1 || now() < cd.lid_close_at) return;
    cd.lid_open = 0;
    cd.lid_close_at = 0;
    const bool has_image = cd.disc != nullptr;
    cd.stat = static_cast<u8>((cd.stat & 0x0E) | kStatShellOpen | (has_image ? kStatMotor : 0));
    trace('w', 0, has_image ? 1 : 0, 0);
}

namespace {

s32 clamp16(s32 n) { return n < 0 ? 0 : (n > 16 ? 16 : n); }

void cdrom_second_response_check() {
    if (!cd.pending || now() < cd.pending_due || cd.irq_flag != 0) return;
    cd.pending = 0;
    cd.pending_due = 0;
    response_clear();
    second_response(cd.pending_cmd);
}

void data_end_check() {
    if (!cd.data_end_pending || cd.irq_flag != 0) return;
    cd.data_end_pending = 0;
    response_clear();
    response_push(cd.stat);
    cdrom_set_irq(4);
}

// Bit 6 of the status port; a drained current buffer with a newer one behind
// it counts as a starved read.
bool data_available() {
    const SectorBuffer& b = cd.ring[cd.ring_current];
    if (buffer_has_unread(b)) return true;
    if (cd.ring_current != cd.ring_latest) ++cd.counters.ring_starved;
    return false;
}

u8 read_status() {
    u8 v = cd.index;
    if (cd.param_count == 0) v |= 0x08;
    if (cd.param_count < 16) v |= 0x10;
    if (cd.response_read < cd.response_count) v |= 0x20;
    if ((cd.request & 0x80) && data_available()) v |= 0x40;
    if (cd.queued) v |= 0x80;
    return v;
}

u8 read_data_byte() {
    if (!(cd.request & 0x80) || !data_available()) return 0;
    SectorBuffer& b = cd.ring[cd.ring_current];
    return b.data[b.read_pos++];
}

void write_command(u8 command) {
    if (cd.irq_flag == 0) {
        cdrom_execute_command(command);
        return;
    }
    cd.queued_cmd = command;
    cd.queued_param_count = clamp16(cd.param_count);
    std::memcpy(cd.queued_params, cd.params, static_cast<size_t>(cd.queued_param_count));
    cd.queued = 1;
    cd.param_count = 0;
    trace('Q', 0, command, 0);
    cdrom_command_history_record('Q', command, cd.queued_params, cd.queued_param_count);
}

void acknowledge(u8 value) {
    const u8 old = cd.irq_flag;
    cd.irq_flag = static_cast<u8>(old & (~value | 0xE0));
    if ((old & 0x1F) != 0 && (cd.irq_flag & 0x1F) == 0) {
        cd.irq_raised = 0;
        cdrom_lid_irq_check();
    }
    if (value & 0x40) cd.param_count = 0;
    if (cd.int1_pending_now && cd.int1_release_at == 0) cd.int1_release_at = now() + kInt1ReleaseDelay;
    cdrom_second_response_check();
    dequeue_and_execute();
}

void apply_volumes(u8 value) {
    if (value & 0x20) std::memcpy(cd.volume_applied, cd.volume_pending, 4);
}

}  // namespace

void dequeue_and_execute() {
    if (!cd.queued || cd.irq_flag != 0) return;
    cd.param_count = clamp16(cd.queued_param_count);
    std::memcpy(cd.params, cd.queued_params, static_cast<size_t>(cd.param_count));
    const u8 command = cd.queued_cmd;
    cd.queued_cmd = 0;
    std::memset(cd.queued_params, 0, sizeof cd.queued_params);
    cd.queued_param_count = 0;
    cd.queued = 0;
    cdrom_execute_command(command);
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

namespace {
// What the last read of the interrupt flag port (bank 1 or 3) returned; 0,
// which no such read returns, before the first.
u8 last_flag_read = 0;
}  // namespace

// Reads move only the FIFOs, the trace and counters: nothing the next-event
// query reads, so the scheduler keeps its next event.
u32 cdrom_read_register(u32 address) {
    u8 v = 0;
    switch (address) {
        case 0x1F801800u: v = read_status(); break;
        case 0x1F801801u:
            if (cd.response_read < cd.response_count) v = cd.response[cd.response_read++];
            break;
        case 0x1F801802u: v = read_data_byte(); break;
        case 0x1F801803u:
            if (cd.index & 1) {
                v = static_cast<u8>(cd.irq_flag | 0xE0);
                last_flag_read = v;
            } else {
                v = cd.irq_enable;
            }
            break;
        default: return 0;
    }
    trace('R', address, v, 1);
    return v;
}

void cdrom_write_register(u32 address, u32 value) {
    clock_events_changed();
    const u8 v = static_cast<u8>(value);
    trace('W', address, v, 1);
    switch (address) {
        case 0x1F801800u: cd.index = v & 3; break;
        case 0x1F801801u:
            if (cd.index == 0) write_command(v);
            else if (cd.index == 3) cd.volume_pending[3] = v;
            break;
        case 0x1F801802u:
            if (cd.index == 0) {
                if (cd.param_count <= 15) cd.params[cd.param_count++] = v;
            } else if (cd.index == 1) cd.irq_enable = v & 0x1F;
            else if (cd.index == 2) cd.volume_pending[0] = v;
            else cd.volume_pending[2] = v;
            break;
        case 0x1F801803u:
            if (cd.index == 0) {
                cd.request = v;
                if (!(v & 0x80)) cd.ring[cd.ring_current].read_pos = 0;
            } else if (cd.index == 1) acknowledge(v);
            else if (cd.index == 2) cd.volume_pending[1] = v;
            else apply_volumes(v);
            break;
        default: break;
    }
}

u32 cdrom_cycles_to_event(u32 interrupt_mask) {
    if (!(interrupt_mask & (1u << IRQ_CDROM))) return 0xFFFFFFFFu;
    const u64 t = now();
    u32 r = 0xFFFFFFFFu;
    auto ahead = [t](u64 deadline) -> u32 {
        const u64 d = deadline - t;
        return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(d);
    };
    if ((cd.irq_flag & cd.irq_enable & 7) != 0)
        r = (cd.irq_not_before == 0 || t >= cd.irq_not_before) ? 0 : ahead(cd.irq_not_before);
    if (cd.pending) {
        if (cd.pending_due > t) r = std::min(r, ahead(cd.pending_due));
        else if (cd.irq_flag == 0) r = 0;
    }
    if (cd.int1_release_at != 0) r = t >= cd.int1_release_at ? 0 : std::min(r, ahead(cd.int1_release_at));
    // A played sector may report the position or end the play; an ending
    // waiting for the flag to clear is reported at the next advance.
    if (cd.playing) r = std::min(r, cd.play_delay > 0 ? static_cast<u32>(cd.play_delay) : 0u);
    if ((cd.play_end_pending | cd.data_end_pending) != 0 && cd.irq_flag == 0) r = 0;
    if (cd.reading) {
        const bool waiting_consumer = warm_route_active() &&
                                      (cd.int1_pending_now || (cd.irq_flag != 0 && !dma_cdrom_waiting()));
        if (!waiting_consumer && cd.read_delay > 0) r = std::min(r, static_cast<u32>(cd.read_delay));
    }
    return r;
}

namespace {

// A lid change, a flagged interrupt, a queued command or a held INT1 in
// wait: work for the advance's first steps besides a second response.
inline bool start_work_besides_pending() {
    return (cd.lid_irq_pending | cd.lid_open | (cd.irq_flag & cd.irq_enable & 7) | cd.queued) != 0 ||
           cd.int1_release_at != 0;
}

// No lid change, flagged interrupt, command or held INT1 in wait: none of
// the advance's first steps has work.
inline bool nothing_to_start() { return !start_work_besides_pending() && cd.pending == 0; }

// Nothing to start and no ending to report: the drive's only work is its
// read and play countdowns.
inline bool nothing_flagged() { return nothing_to_start() && (cd.play_end_pending | cd.data_end_pending) == 0; }

// cdrom_raise_irq's own test for a flag to raise, without the call when none is.
inline void raise_irq_if_flagged() {
    if ((cd.irq_flag & cd.irq_enable & 7) != 0 && cd.irq_raised != 1) cdrom_raise_irq();
}

// The advance with work for it, out of line: the quiet drive's test saves no
// registers for these calls.
[[gnu::noinline]] void advance_with_work(u32 cycles) {
    // The guards repeat each step's own test, so the quiet drive costs no calls;
    // one combined test passes all the first steps.
    if (!nothing_to_start()) {
        cdrom_lid_irq_check();
        lid_close_check();
        raise_irq_if_flagged();
        cdrom_second_response_check();
        dequeue_and_execute();
        if (cd.int1_release_at != 0) release_held_int1();
    }
    if (cd.reading) reading_step(cycles);
    if (cd.playing) cdda_step(cycles);
    if (cd.play_end_pending) cdrom_play_end_check();
    data_end_check();
    cdrom_lid_irq_check();
    lid_close_check();
    raise_irq_if_flagged();
}

}  // namespace

namespace {

// Countdowns that do not run out with nothing flagged (and, while reading,
// no consumer to wait for) are all the advance would move. Inline in the
// advance whatever becomes of the scheduler's own calls.
[[gnu::always_inline]] inline bool only_counts(u32 cycles) {
    const s64 n = cycles;
    return nothing_flagged() && (!cd.reading || (cd.irq_flag == 0 && !cd.int1_pending_now && cd.read_delay > n)) &&
           (!cd.playing || cd.play_delay > n);
}

}  // namespace

bool cdrom_advance_only_counts(u32 cycles) { return only_counts(cycles); }

void cdrom_advance(u32 cycles) {
    if (only_counts(cycles)) {
        if (cd.reading) cd.read_delay -= static_cast<s32>(cycles);
        if (cd.playing) cd.play_delay -= static_cast<s32>(cycles);
        return;
    }
    advance_with_work(cycles);
}

namespace {

u32 ahead_of(u64 t, u64 deadline) {
    const u64 d = deadline - t;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(d);
}

// The cycles the read and play delays have left (0: one has run out, or the
// read waits on its consumer in a way that counts each advance).
u32 countdown_horizon() {
    u32 r = 0xFFFFFFFFu;
    if (cd.reading) r = reading_quiet_cycles();
    if (cd.playing) r = std::min(r, cd.play_delay > 0 ? static_cast<u32>(cd.play_delay) : 0u);
    return r;
}

// A raised interrupt waiting for its acknowledge. All else the drive starts
// (commands, second responses, the lid, endings to report, another
// interrupt) waits for the flag to clear, so until then an advance only
// counts down the read and play delays and a held INT1's release. Answers the
// cycles to the first of them (0: not in that state, or one is due now).
u32 waiting_for_ack() {
    if ((cd.irq_flag & cd.irq_enable & 7) == 0 || cd.irq_raised != 1 || (cd.lid_open | cd.lid_irq_pending) != 0)
        return 0;
    const u64 t = now();
    u32 r = countdown_horizon();
    if (cd.int1_release_at != 0) r = t >= cd.int1_release_at ? 0 : std::min(r, ahead_of(t, cd.int1_release_at));
    if (cd.pending && cd.pending_due > t) r = std::min(r, ahead_of(t, cd.pending_due));
    return r;
}

}  // namespace

u32 cdrom_quiet_cycles() { return nothing_flagged() ? countdown_horizon() : waiting_for_ack(); }

u32 cdrom_steady_read_cycles() {
    if ((cd.index & 1) == 0 || static_cast<u8>(cd.irq_flag | 0xE0) != last_flag_read)
        return 0;
    // With nothing flagged an advance only counts the read and play delays
    // down until one runs out. A second response waiting for its time adds
    // nothing else before then: every other step of the advance finds no work.
    const u32 r = countdown_horizon();
    if (nothing_flagged()) return r;
    if (!cd.pending || start_work_besides_pending() || (cd.play_end_pending | cd.data_end_pending) != 0) return 0;
    const u64 t = now();
    return cd.pending_due > t ? std::min(r, ahead_of(t, cd.pending_due)) : 0u;
}

u32 cdrom_cycles_to_work() {
    const u32 r = cdrom_cycles_to_event(0xFFFFFFFFu);
    return r != 0 ? r : waiting_for_ack();
}

void cdrom_advance_1ms() { cdrom_advance(33868); }

int cdrom_has_disc() { return disc_present() ? 1 : 0; }

void cdrom_set_region(const char* region4) {
    if (region4) std::memcpy(cd.region, region4, 4);
}

void cdrom_init(const char* path) {
    clock_events_changed();
    std::memset(cd.params, 0, sizeof cd.params);
    cd.param_count = 0;
    std::memset(cd.response, 0, sizeof cd.response);
    response_clear();
    empty_ring();
    std::memset(cd.last_bytes, 0, sizeof cd.last_bytes);
    cd.last = LastSector{-1, 0, 0, 0, 0};
    cd.raw_mode = cd.xa_file = cd.xa_channel = cd.xa_submode = cd.xa_coding = 0;
    cd.speed_divisor = 1;

    cd.index = cd.request = cd.irq_flag = 0;
    last_flag_read = 0;
    cd.irq_enable = 0x1F;
    cd.irq_raised = cd.response_serial = cd.raised_serial = 0;
    cd.irq_not_before = 0;
    cd.lid_open = cd.shell_open_latched = cd.lid_irq_pending = 0;
    cd.lid_close_at = 0;

    stop_read();
    stop_play();
    cd.play_lba = 0;
    cd.played_sectors = 0;
    cd.mode = 0;
    cd.filter_file = cd.filter_channel = cd.muted = 0;
    cd.data_end_pending = 0;
    reset_xa(true);

    cd.queued_cmd = 0;
    std::memset(cd.queued_params, 0, sizeof cd.queued_params);
    cd.queued_param_count = cd.queued = 0;
    cd.pending_cmd = 0;
    cd.pending = cd.pending_phase = 0;
    cd.pending_due = 0;
    cd.read_msf[0] = cd.read_msf[1] = cd.read_msf[2] = 0;
    cd.seek_msf[0] = cd.seek_msf[1] = cd.seek_msf[2] = 0;
    cd.seek_far = 0;
    cd.setloc_lba = -1;

    WarmRoutes& w = cd.warm;
    w.routes = 0;
    w.configured = 0;
    w.enabled = 0;
    warm_routes_disarm();
    w.matches = w.mismatches = w.sectors = w.consumer_waits = w.consumer_wait_cycles = 0;

    if (path) {
        disc_close(cd.disc);
        cd.disc = disc_open(path);
    }
    cd.stat = cd.disc ? kStatMotor : kStatShellOpen;
    diag_reset_rings();
    trace('N', 0, cd.disc ? 1 : 0, 0);
}

void cdrom_reset_all() {
    clock_events_changed();
    disc_close(cd.disc);
    cd.disc = nullptr;
    cd.speed_divisor_requested = 1;
    cd.instant_rate = 32;
    std::memcpy(cd.region, "SCEA", 4);
    const u8 unity[4] = {0x80, 0, 0, 0x80};
    std::memcpy(cd.volume_pending, unity, 4);
    std::memcpy(cd.volume_applied, unity, 4);
    std::memset(cd.disc_paths, 0, sizeof cd.disc_paths);
    cd.disc_count = cd.current_disc = 0;
    cd.setloc_pending = 0;
    cd.boost_frames = 0;
    cd.stream_starts = 0;
    std::memset(cd.subq, 0, sizeof cd.subq);
    cd.subq_valid = 0;
    cd.counters = CdromCounters{};
    cdrom_init(nullptr);
    cdrom_set_audio_sink(nullptr);
    diag_reset_all();
}
