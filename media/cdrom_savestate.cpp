// The CD-ROM section of a machine snapshot (4935 bytes, little-endian, one
// field walk for save, load and size), the lid, the disc list and disc change.
#include <algorithm>
#include <cstring>

#include "core/clock/clock.h"
#include "core/snapshot_io.h"
#include "media/cdrom_internal.h"
#include "media/disc_access.h"
#include "shell/savestate/savestate_disc_token.h"

namespace cdrom_detail {

namespace {

// The section's fields as stored; deadlines are stored as delays from the
// moment of saving.
struct Section {
    // Values that are signed in the drive are held here as u32 with the same bits. The compiler's
    // padding between members does not reach the snapshot, because walk() stores each member by
    // itself.
    u8 index, stat, request, irq_enable, irq_flag;
    u32 irq_raised, response_serial, raised_serial, irq_delay;
    u8 params[16];
    u32 param_count;
    u8 response[16];
    u32 response_read, response_count;
    u8 sector[kSectorBytes];
    // sector_unread is a flag worked out at save time. The load restores the position and size of
    // the sector and does not consult the flag.
    u32 sector_read_pos, sector_unread, sector_size;
    u8 last_bytes[kSectorBytes];
    u32 last_lba, last_size;
    u8 subq[12];
    u32 subq_valid, last_frame;
    u8 last_mode, last_have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
    u8 seek_msf[3];
    u32 setloc_lba, seek_far, reading;
    u32 read_msf[3];
    u8 mode, read_cmd;
    u32 read_delay;
    u8 filter_file, filter_channel, muted;
    u32 playing, play_track, play_lba, play_delay, play_end_pending, data_end_pending;
    u64 played_sectors;
    u32 xa_history[4];
    u8 xa_stream_ids[3];
    u32 xa_stream_active, speed_divisor, speed_divisor_requested, instant_rate;
    u8 pending_cmd;
    u32 pending, pending_delay, pending_phase;
    u8 queued_cmd;
    u8 queued_params[16];
    u32 queued_param_count, queued;
    u8 int1_pending_now, int1_held_stat;
};

// The order and width of these calls are the file format. Adding, moving or resizing a field
// changes save, load and size together, so older snapshots no longer fit, and CDROM_STATE_SIZE has
// to follow. Apart from the two sector buffers the fields take 255 bytes.
template <class IO>
void walk(IO& io, Section& s) {
    io.u8v(s.index);
    io.u8v(s.stat);
    io.u8v(s.request);
    io.u8v(s.irq_enable);
    io.u8v(s.irq_flag);
    io.u32v(s.irq_raised);
    io.u32v(s.response_serial);
    io.u32v(s.raised_serial);
    io.u32v(s.irq_delay);
    io.bytes(s.params, 16);
    io.u32v(s.param_count);
    io.bytes(s.response, 16);
    io.u32v(s.response_read);
    io.u32v(s.response_count);
    io.bytes(s.sector, kSectorBytes);
    io.u32v(s.sector_read_pos);
    io.u32v(s.sector_unread);
    io.u32v(s.sector_size);
    io.bytes(s.last_bytes, kSectorBytes);
    io.u32v(s.last_lba);
    io.u32v(s.last_size);
    io.bytes(s.subq, 12);
    io.u32v(s.subq_valid);
    io.u32v(s.last_frame);
    for (u8* b : {&s.last_mode, &s.last_have_raw, &s.raw_mode, &s.xa_file, &s.xa_channel, &s.xa_submode, &s.xa_coding})
        io.u8v(*b);
    io.bytes(s.seek_msf, 3);
    io.u32v(s.setloc_lba);
    io.u32v(s.seek_far);
    io.u32v(s.reading);
    for (u32& v : s.read_msf) io.u32v(v);
    io.u8v(s.mode);
    io.u8v(s.read_cmd);
    io.u32v(s.read_delay);
    io.u8v(s.filter_file);
    io.u8v(s.filter_channel);
    io.u8v(s.muted);
    for (u32* v : {&s.playing, &s.play_track, &s.play_lba, &s.play_delay, &s.play_end_pending, &s.data_end_pending})
        io.u32v(*v);
    io.u64v(s.played_sectors);
    for (u32& v : s.xa_history) io.u32v(v);
    io.bytes(s.xa_stream_ids, 3);
    for (u32* v : {&s.xa_stream_active, &s.speed_divisor, &s.speed_divisor_requested, &s.instant_rate}) io.u32v(*v);
    io.u8v(s.pending_cmd);
    io.u32v(s.pending);
    io.u32v(s.pending_delay);
    io.u32v(s.pending_phase);
    io.u8v(s.queued_cmd);
    io.bytes(s.queued_params, 16);
    io.u32v(s.queued_param_count);
    io.u32v(s.queued);
    io.u8v(s.int1_pending_now);
    io.u8v(s.int1_held_stat);
}

// These two carry signed values through unsigned fields without loss: -1 is stored as 0xFFFFFFFF
// and comes back as -1.
u32 u(s32 v) { return static_cast<u32>(v); }
s32 i(u32 v) { return static_cast<s32>(v); }

// Copies the drive into a Section without changing the drive. A field added here needs its
// counterpart in walk() and apply(), and a check in valid() if it is used as a count, an index or
// in arithmetic.
Section capture() {
    Section s{};
    s.index = cd.index;
    s.stat = cd.stat;
    s.request = cd.request;
    s.irq_enable = cd.irq_enable;
    s.irq_flag = cd.irq_flag;
    s.irq_raised = u(cd.irq_raised);
    s.response_serial = u(cd.response_serial);
    s.raised_serial = u(cd.raised_serial);
    // An absolute deadline would mean nothing against the clock at load time, so the distance is
    // kept. A deadline of 5000 saved at 4200 is stored as 800 and, loaded at 100000, becomes
    // 100800.
    s.irq_delay = delay_to(cd.irq_not_before);
    std::memcpy(s.params, cd.params, 16);
    s.param_count = u(cd.param_count);
    std::memcpy(s.response, cd.response, 16);
    s.response_read = u(cd.response_read);
    s.response_count = u(cd.response_count);
    // Only the current sector of the ring is saved; apply() puts it back as slot 0, whichever slot
    // it came from.
    const SectorBuffer& b = cd.ring[cd.ring_current];
    std::memcpy(s.sector, b.data, kSectorBytes);
    s.sector_read_pos = u(b.read_pos);
    s.sector_unread = buffer_has_unread(b) ? 1 : 0;
    s.sector_size = u(b.size);
    std::memcpy(s.last_bytes, cd.last_bytes, kSectorBytes);
    s.last_lba = u(cd.last.lba);
    s.last_size = u(cd.last.size);
    std::memcpy(s.subq, cd.subq, 12);
    s.subq_valid = cd.subq_valid;
    // The frame number of the last sector is not carried over; after a load it reads 0.
    s.last_frame = 0;
    s.last_mode = cd.last.mode;
    s.last_have_raw = cd.last.have_raw;
    s.raw_mode = cd.raw_mode;
    s.xa_file = cd.xa_file;
    s.xa_channel = cd.xa_channel;
    s.xa_submode = cd.xa_submode;
    s.xa_coding = cd.xa_coding;
    std::memcpy(s.seek_msf, cd.seek_msf, 3);
    s.setloc_lba = u(cd.setloc_lba);
    s.seek_far = u(cd.seek_far);
    s.reading = u(cd.reading);
    for (int k = 0; k < 3; ++k) s.read_msf[k] = u(cd.read_msf[k]);
    s.mode = cd.mode;
    s.read_cmd = cd.read_cmd;
    s.read_delay = u(cd.read_delay);
    s.filter_file = cd.filter_file;
    s.filter_channel = cd.filter_channel;
    s.muted = cd.muted;
    s.playing = u(cd.playing);
    s.play_track = u(cd.play_track);
    s.play_lba = u(cd.play_lba);
    s.play_delay = u(cd.play_delay);
    s.play_end_pending = u(cd.play_end_pending);
    s.data_end_pending = u(cd.data_end_pending);
    s.played_sectors = cd.played_sectors;
    for (int k = 0; k < 4; ++k) s.xa_history[k] = u(cd.xa_history[k]);
    s.xa_stream_ids[0] = cd.xa_stream_file;
    s.xa_stream_ids[1] = cd.xa_stream_channel;
    s.xa_stream_ids[2] = cd.xa_stream_coding;
    s.xa_stream_active = u(cd.xa_stream_active);
    s.speed_divisor = u(cd.speed_divisor);
    s.speed_divisor_requested = u(cd.speed_divisor_requested);
    s.instant_rate = u(cd.instant_rate);
    s.pending_cmd = cd.pending_cmd;
    s.pending = u(cd.pending);
    // pending_due counts only while a command is pending, so the stored delay is 0 otherwise.
    s.pending_delay = cd.pending ? delay_to(cd.pending_due) : 0;
    s.pending_phase = u(cd.pending_phase);
    s.queued_cmd = cd.queued_cmd;
    std::memcpy(s.queued_params, cd.queued_params, 16);
    s.queued_param_count = u(cd.queued_param_count);
    s.queued = u(cd.queued);
    s.int1_pending_now = cd.int1_pending_now;
    s.int1_held_stat = cd.int1_held_stat;
    return s;
}

// Compares as signed numbers, so a stored 0xFFFFFFFF is seen as -1 and fails a range that starts
// at 0 instead of passing as a large count.
bool in_range(u32 v, s32 lo, s32 hi) { return i(v) >= lo && i(v) <= hi; }

// Every counter and index is checked before anything is applied.
bool valid(const Section& s) {
    // These counts belong to 16-byte arrays, so 16 itself is allowed and means full.
    if (!in_range(s.param_count, 0, 16) || !in_range(s.queued_param_count, 0, 16)) return false;
    // The count is checked first because it is the upper limit for the read position: with 3
    // response bytes, position 3 (all read) passes and 4 is refused. The sector size and position
    // below work in the same way.
    if (!in_range(s.response_count, 0, 16) || !in_range(s.response_read, 0, i(s.response_count))) return false;
    if (!in_range(s.sector_size, 0, kSectorBytes) || !in_range(s.sector_read_pos, 0, i(s.sector_size))) return false;
    if (!in_range(s.last_size, 0, kSectorBytes)) return false;
    for (u32 h : s.xa_history)
        if (!in_range(h, -32768, 32767)) return false;
    // Positions and countdowns stay far from the ends of their types, so the
    // arithmetic on them cannot overflow.
    constexpr s32 kMaxLba = 0x3FFFFFFF;
    // The lower bound also lets through the -1 that cdrom_select_disc stores as "no address".
    for (u32 lba : {s.last_lba, s.setloc_lba, s.play_lba})
        if (!in_range(lba, -150, kMaxLba)) return false;
    for (u32 v : s.read_msf)
        if (!in_range(v, 0, 0xFFFF)) return false;
    if (!in_range(s.read_delay, -0x40000000, 0x7FFFFFFF) || !in_range(s.play_delay, -0x40000000, 0x7FFFFFFF))
        return false;
    if (!in_range(s.speed_divisor, 0, 0x7FFFFFFF) || !in_range(s.speed_divisor_requested, 0, 0x7FFFFFFF)) return false;
    // A rate of 0 is refused here; the range is the one cdrom_add_warm_route allows for its rates.
    return in_range(s.instant_rate, 1, 4096);
}

// Overwrites the drive with a section that has passed valid(). Nothing in here can fail or turn
// back, so the checks have to come first.
void apply(const Section& s) {
    // One reading of the clock serves all deadlines below, which keeps their distances to each
    // other as they were when saved.
    const u64 t = now();
    // The index is cut to two bits rather than refused: a stored 7 becomes 3.
    cd.index = s.index & 3;
    cd.stat = s.stat;
    cd.request = s.request;
    cd.irq_enable = s.irq_enable;
    cd.irq_flag = s.irq_flag;
    cd.irq_raised = i(s.irq_raised);
    cd.response_serial = i(s.response_serial);
    cd.raised_serial = i(s.raised_serial);
    // A zero or negative delay becomes 0, a moment no clock value lies before, so nothing is held
    // back.
    cd.irq_not_before = i(s.irq_delay) > 0 ? t + s.irq_delay : 0;
    std::memcpy(cd.params, s.params, 16);
    cd.param_count = i(s.param_count);
    std::memcpy(cd.response, s.response, 16);
    cd.response_read = i(s.response_read);
    cd.response_count = i(s.response_count);
    // The ring has to be emptied before the saved sector goes into slot 0; done afterwards, it
    // would drop that sector again.
    empty_ring();
    std::memcpy(cd.ring[0].data, s.sector, kSectorBytes);
    cd.ring[0].read_pos = i(s.sector_read_pos);
    cd.ring[0].size = i(s.sector_size);
    // The section does not keep these fields. The held buffer is slot 0 because the saved sector
    // was just put there, and the others go back to their idle values.
    cd.int1_held_buffer = 0;
    cd.int1_release_at = 0;
    cd.int1_held_seq = -1;
    cd.setloc_pending = 0;
    std::memcpy(cd.last_bytes, s.last_bytes, kSectorBytes);
    cd.last = LastSector{i(s.last_lba), i(s.last_size), i(s.last_frame), s.last_mode, s.last_have_raw};
    std::memcpy(cd.subq, s.subq, 12);
    cd.subq_valid = s.subq_valid;
    cd.raw_mode = s.raw_mode;
    cd.xa_file = s.xa_file;
    cd.xa_channel = s.xa_channel;
    cd.xa_submode = s.xa_submode;
    cd.xa_coding = s.xa_coding;
    std::memcpy(cd.seek_msf, s.seek_msf, 3);
    cd.setloc_lba = i(s.setloc_lba);
    cd.seek_far = i(s.seek_far);
    cd.reading = i(s.reading);
    for (int k = 0; k < 3; ++k) cd.read_msf[k] = i(s.read_msf[k]);
    cd.mode = s.mode;
    cd.read_cmd = s.read_cmd;
    cd.read_delay = i(s.read_delay);
    cd.filter_file = s.filter_file;
    cd.filter_channel = s.filter_channel;
    cd.muted = s.muted;
    cd.playing = i(s.playing);
    cd.play_track = i(s.play_track);
    cd.play_lba = i(s.play_lba);
    cd.play_delay = i(s.play_delay);
    cd.play_end_pending = i(s.play_end_pending);
    cd.data_end_pending = i(s.data_end_pending);
    cd.played_sectors = s.played_sectors;
    for (int k = 0; k < 4; ++k) cd.xa_history[k] = i(s.xa_history[k]);
    cd.xa_stream_file = s.xa_stream_ids[0];
    cd.xa_stream_channel = s.xa_stream_ids[1];
    cd.xa_stream_coding = s.xa_stream_ids[2];
    cd.xa_stream_active = i(s.xa_stream_active);
    cd.speed_divisor = i(s.speed_divisor);
    cd.speed_divisor_requested = i(s.speed_divisor_requested);
    cd.instant_rate = i(s.instant_rate);
    cd.pending_cmd = s.pending_cmd;
    cd.pending = i(s.pending);
    // The floor of 0 matters because the sum is unsigned: a stored delay of -5 would otherwise
    // move the deadline far from the load moment. With it, the command is simply due at once.
    cd.pending_due = cd.pending ? t + static_cast<u64>(std::max(i(s.pending_delay), 0)) : 0;
    cd.pending_phase = i(s.pending_phase);
    cd.queued_cmd = s.queued_cmd;
    std::memcpy(cd.queued_params, s.queued_params, 16);
    cd.queued_param_count = i(s.queued_param_count);
    cd.queued = i(s.queued);
    cd.int1_pending_now = s.int1_pending_now;
    cd.int1_held_stat = s.int1_held_stat;
    // A held INT1 with no flag up has been acknowledged and waits out its
    // release delay, which the section does not keep: it is released a whole
    // delay after the load (at most that much late), not never. The held
    // sector is the current one, kept above.
    if (cd.int1_pending_now && cd.irq_flag == 0) cd.int1_release_at = t + kInt1ReleaseDelay;
    // read_due is not stored. It is rebuilt from read_delay, so the next sector comes one whole
    // delay after the load, however far the wait had got when saving.
    if (cd.reading && cd.read_delay > 0) cd.read_due = t + static_cast<u64>(cd.read_delay);
    else if (!cd.reading) cd.read_due = 0;

    // The lid fields are not stored either. They are cleared and then derived from the status
    // byte. lid_irq_pending stays 0, so the load asks for no new lid interrupt.
    cd.lid_open = cd.shell_open_latched = cd.lid_irq_pending = 0;
    cd.lid_close_at = 0;
    if (cd.disc) {
        // 0x11 is the status cdrom_open_lid writes, and both bits must be set to count as an open
        // lid. The lid then closes a full kLidCloseDelay after the load.
        if ((cd.stat & 0x11) == 0x11) {
            cd.lid_open = 1;
            cd.lid_close_at = t + kLidCloseDelay;
            cd.shell_open_latched = 1;
        } else if (cd.stat & kStatShellOpen) {
            // With only the shell-open bit set the lid is already shut, so just the latch is
            // restored and no closing time is set.
            cd.shell_open_latched = 1;
        }
    }
}

}  // namespace

// The section's size as the walk counts it (tests compare it to the constant).
u32 section_walk_size() {
    // The sizer goes through the same calls as the writer and the reader, so its total changes by
    // itself whenever walk() does.
    snap::Sizer sizer;
    Section s{};
    walk(sizer, s);
    return static_cast<u32>(sizer.size());
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

u32 cdrom_state_size() { return CDROM_STATE_SIZE; }

// The buffer must have room for CDROM_STATE_SIZE bytes; the writer is given no length and cannot
// stop early.
void cdrom_state_save(u8* out) {
    if (!out) return;
    Section s = capture();
    snap::Writer writer(out);
    walk(writer, s);
}

namespace cdrom_detail {
namespace {

// The size is compared before decoding because the reader gets no length. After a false result s
// may already be filled and must not be applied.
bool decode_section(const u8* bytes, u32 size, Section& s) {
    if (!bytes || size != CDROM_STATE_SIZE) return false;
    snap::Reader reader(bytes);
    walk(reader, s);
    return valid(s);
}

}  // namespace
}  // namespace cdrom_detail

// Runs the same tests as cdrom_state_load on a local copy, so a caller can learn whether a section
// will be accepted while the drive stays untouched.
int cdrom_state_check(const u8* bytes, u32 size) {
    Section s{};
    return decode_section(bytes, size, s) ? 1 : 0;
}

int cdrom_state_load(const u8* bytes, u32 size) {
    clock_events_changed();
    Section s{};
    // A refused section returns before apply(), so the drive keeps its whole earlier state and is
    // never left half loaded.
    if (!decode_section(bytes, size, s)) return 0;
    apply(s);
    return 1;
}

void cdrom_open_lid() {
    clock_events_changed();
    // Reading, playing and XA are stopped before the status byte is replaced as a whole, so no
    // activity is left running behind an open lid.
    stop_read();
    stop_play();
    reset_xa(true);
    cd.stat = 0x11;
    cd.lid_close_at = now() + kLidCloseDelay;
    cd.lid_open = 1;
    cd.shell_open_latched = 1;
    cd.lid_irq_pending = 1;
    // Called last of the lid steps, so that it finds the status, the latch and the pending flag
    // already set.
    cdrom_lid_irq_check();
    trace('O', 0, static_cast<u32>(kLidCloseDelay), 0);
}

// Replaces the list with copies of the paths, so the caller's strings are not needed afterwards.
// The old list is cleared first; a null or empty input therefore leaves no discs.
void cdrom_set_disc_list(const char* const* paths, s32 count, s32 initial) {
    clock_events_changed();
    cd.disc_count = 0;
    cd.current_disc = 0;
    std::memset(cd.disc_paths, 0, sizeof cd.disc_paths);
    if (!paths || count <= 0) return;
    for (s32 k = 0; k < std::min(count, kMaxDiscs); ++k) {
        const char* p = paths[k];
        // Null and overlong paths are skipped and leave no gap: from A, null, B the list becomes
        // A, B, and B is disc 2. The length test must stay ahead of strcpy, which has no bound of
        // its own.
        if (!p || std::strlen(p) > static_cast<size_t>(kDiscPathMax)) continue;
        std::strcpy(cd.disc_paths[cd.disc_count++], p);
    }
    // The initial number refers to the list after skipping. Outside 1..disc_count the current disc
    // stays 0, meaning none.
    if (initial >= 1 && initial <= cd.disc_count) cd.current_disc = initial;
}

s32 cdrom_disc_list_count() { return cd.disc_count; }
s32 cdrom_current_disc() { return cd.current_disc; }

// Disc numbers start at 1. The pointer leads into the drive's own table, so its text changes with
// the next cdrom_set_disc_list.
const char* cdrom_disc_path(s32 n) { return (n >= 1 && n <= cd.disc_count) ? cd.disc_paths[n - 1] : nullptr; }

u32 cdrom_disc_leadout() { return cd.disc ? disc_leadout(cd.disc) : 0; }
u32 cdrom_disc_track_count() { return cd.disc ? disc_track_count(cd.disc) : 0; }

// Changes discs as a user would, by opening the lid first. A bad number returns 0 with nothing
// changed; if the new image fails to open, the lid is open, the old disc is closed and
// current_disc is 0.
int cdrom_select_disc(s32 n) {
    if (n < 1 || n > cd.disc_count || cd.disc_paths[n - 1][0] == 0) return 0;
    cdrom_open_lid();
    disc_close(cd.disc);
    cd.disc = disc_open(cd.disc_paths[n - 1]);
    if (!cd.disc) {
        cd.current_disc = 0;
        return 0;
    }
    // Buffered sectors, the last sector, the seek target and the warm route all describe the old
    // disc, so they are dropped before the new one is read.
    empty_ring();
    cd.request &= 0x7F;
    cd.last.lba = -1;
    cd.last.size = 0;
    cd.setloc_lba = -1;
    warm_routes_disarm();
    cd.current_disc = n;
    // A list of one disc gets token 0; from two discs on the token is the disc number.
    savestate_set_disc_token(cd.disc_count < 2 ? 0 : n);
    trace('M', static_cast<u32>(n), 1, 0);
    return 1;
}
