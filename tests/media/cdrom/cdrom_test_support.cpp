/*
 * Plays the guest's part against the controller: port accesses go straight to its registers, and
 * three wait loops add a step to guest_clock, then pass the same step to cdrom_advance. A command
 * runs through send, wait_irq and take, so its response is timed by where the wait loop stopped.
 * The clock, the interrupt status and g_audio outlive a single call, so a test begins with
 * reset_world. The remaining helpers build raw sectors and write them to files for the controller
 * to open.
 */
#include "media/cdrom/cdrom_test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "media/cd_sector.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "shell/frame/frame.h"

namespace cdrom_test {

namespace {
// Interleaved samples, two per frame, appended by sink until reset_world empties them.
std::vector<s16> g_audio;

// Files of a test live under its own name: the suite's tests run as parallel
// processes sharing the build folder.
std::string scratch_path(const std::string& name) {
    // Null when no test is running; the name then gets no prefix.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string prefix = info ? std::string(info->test_suite_name()) + "." + info->name() + "." : "";
    return std::string(KELVANE_BINARY_DIR) + "/tests/media/cdrom/" + prefix + name;
}
void sink(const s16* frames, s32 count) { g_audio.insert(g_audio.end(), frames, frames + 2 * count); }
}  // namespace

void reset_world() {
    clock_reset_all();
    irq_reset();
    frame_counter = 0;
    cdrom_reset_all();
    g_audio.clear();
}

std::string fixture(const std::string& name) { return std::string(CDROM_FIXTURE_DIR) + "/" + name; }

u64 cycle() { return guest_clock.cycles; }

void run_to(u64 t) {
    while (guest_clock.cycles < t) {
        u64 step = cdrom_cycles_to_event(0xFFFFFFFFu);
        // The minimum of 1 keeps the loop moving when an event is due now. The later min with the
        // remaining distance stops it from passing t: with an event 5000 cycles off and t 3000
        // off, the step is 3000.
        step = std::clamp<u64>(step, 1, 0x4000);
        step = std::min(step, t - guest_clock.cycles);
        // The clock moves first, so whatever reads it during the advance sees the end of the
        // slice.
        guest_clock.cycles += step;
        cdrom_advance(static_cast<u32>(step));
    }
}

void run_for(u64 cycles) { run_to(cycle() + cycles); }

void write_reg(u32 address, u8 value, u8 bank) {
    // The bank stays selected afterwards, so raw port accesses that follow must select their own.
    cdrom_write_register(kStatusPort, bank);
    cdrom_write_register(address, value);
}

u8 read_reg(u32 address, u8 bank) {
    cdrom_write_register(kStatusPort, bank);
    return static_cast<u8>(cdrom_read_register(address));
}

void send(u8 command, std::vector<u8> params) {
    cdrom_write_register(kStatusPort, 0);
    // Parameters must be queued before the command byte, which starts the command.
    for (u8 p : params) cdrom_write_register(kDataPort, p);
    cdrom_write_register(kResponsePort, command);
}

bool wait_irq(u64 limit) {
    const u64 end = cycle() + limit;
    // An interrupt already pending returns true without moving the clock, so take the previous
    // response first. One raised exactly at the limit still counts, as the bit is tested before
    // the timeout.
    while (!(irq_stat() & (1u << IRQ_CDROM))) {
        if (cycle() >= end) return false;
        u64 step = cdrom_cycles_to_event(0xFFFFFFFFu);
        step = std::clamp<u64>(step, 1, 0x4000);
        step = std::min(step, end - cycle());
        guest_clock.cycles += step;
        cdrom_advance(static_cast<u32>(step));
    }
    return true;
}

Response take(u8 ack) {
    Response r;
    // This is the current cycle, so it is the time of the interrupt only if the clock has not
    // moved since wait_irq returned.
    r.raised_at = cycle();
    r.code = read_reg(kFlagPort, 1) & 7;
    // read_reg left bank 1 selected; the response bytes are drained through bank 0 while status
    // bit 0x20 is set.
    cdrom_write_register(kStatusPort, 0);
    while (cdrom_read_register(kStatusPort) & 0x20) r.bytes.push_back(static_cast<u8>(cdrom_read_register(kResponsePort)));
    // Cleared before the acknowledge, so that an interrupt raised by the acknowledge itself would
    // stay pending.
    irq_set_stat(irq_stat() & ~(1u << IRQ_CDROM));
    write_reg(kFlagPort, ack, 1);
    cdrom_write_register(kStatusPort, 0);
    return r;
}

Response next(u64 limit) {
    // On a timeout raised_at is 0 as well, so check the code before subtracting cycles.
    if (!wait_irq(limit)) return Response{};
    return take();
}

Response command(u8 c, std::vector<u8> params) {
    send(c, std::move(params));
    return next();
}

std::vector<s16>& audio_frames() { return g_audio; }
void record_audio() { cdrom_set_audio_sink(sink); }

std::vector<u8> mode2_sector(u32 lba, u8 file, u8 channel, u8 submode, u8 coding, const std::vector<u8>& user) {
    std::vector<u8> s(kCdRawSectorBytes, 0);
    std::memcpy(s.data(), kCdSyncPattern, 12);
    cd_msf_bcd(lba + kCdLbaToAbsolute, s.data() + 12);
    s[15] = 2;
    const u8 sub[4] = {file, channel, submode, coding};
    std::memcpy(s.data() + 16, sub, 4);
    std::memcpy(s.data() + 20, sub, 4);
    // User data starts at byte 24 and is cut at the sector's end. No EDC or parity is computed.
    std::copy_n(user.begin(), std::min<size_t>(user.size(), kCdRawSectorBytes - 24), s.begin() + 24);
    return s;
}

std::string write_bin(const std::string& name, const std::vector<std::vector<u8>>& sectors) {
    const std::string path = scratch_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& s : sectors) out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    return path;
}

std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = scratch_path(name);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

// Samples are stored low byte first, left before right: -2 becomes FE FF. To continue a waveform,
// sector n passes 588 * n as first_frame.
std::vector<u8> audio_sector(s16 (*left)(u32), s16 (*right)(u32), u32 first_frame) {
    std::vector<u8> s(kCdRawSectorBytes);
    for (u32 i = 0; i < 588; ++i) {
        const u16 l = static_cast<u16>(left(first_frame + i));
        const u16 r = static_cast<u16>(right(first_frame + i));
        s[4 * i] = static_cast<u8>(l);
        s[4 * i + 1] = static_cast<u8>(l >> 8);
        s[4 * i + 2] = static_cast<u8>(r);
        s[4 * i + 3] = static_cast<u8>(r >> 8);
    }
    return s;
}

bool wait_sector(s32 lba, u64 limit) {
    const u64 end = cycle() + limit;
    while (cycle() < end) {
        CdromStateInfo info;
        cdrom_get_state(&info);
        // Tested before any step, so a sector already recorded returns at once. Interrupts are
        // left pending for the caller.
        if (info.last_lba == lba) return true;
        u64 step = std::clamp<u64>(cdrom_cycles_to_event(0xFFFFFFFFu), 1, 0x4000);
        step = std::min(step, end - cycle());
        guest_clock.cycles += step;
        cdrom_advance(static_cast<u32>(step));
    }
    return false;
}

}  // namespace cdrom_test
