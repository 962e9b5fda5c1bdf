// A scripted guest driver for the CD-ROM controller: register writes and reads
// as a guest's driver makes them, a scheduler loop on the guest clock, and the
// controller's fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace cdrom_test {

constexpr u32 kStatusPort = 0x1F801800u;
constexpr u32 kResponsePort = 0x1F801801u;
constexpr u32 kDataPort = 0x1F801802u;
constexpr u32 kFlagPort = 0x1F801803u;

// Clock at 0, interrupt controller clear, frame counter 0, controller reset
// with everything it keeps across cdrom_init.
void reset_world();

// Path of a generated fixture ("drive.cue", "drive.iso", "second.cue").
std::string fixture(const std::string& name);

u64 cycle();
// Moves the clock to t, advancing the controller the way the scheduler does
// (slices ending on its next event, at most 0x4000 cycles, at least 1).
void run_to(u64 t);
void run_for(u64 cycles);

struct Response {
    int code = 0;  // 1..5, 0: none came
    std::vector<u8> bytes;
    u64 raised_at = 0;  // cycle at which IRQ 2 reached the interrupt controller
};

// Writes the parameters and the command byte through bank 0.
void send(u8 command, std::vector<u8> params = {});
// Runs until IRQ 2 is raised (at most `limit` cycles); returns false on timeout.
bool wait_irq(u64 limit);
// Reads the flag and the response bytes, acknowledges (0x1F and 0x40 as given),
// clears I_STAT bit 2.
Response take(u8 ack = 0x1F);
// wait_irq + take; code 0 when nothing came within the limit.
Response next(u64 limit = 200'000'000);
// send + next.
Response command(u8 command, std::vector<u8> params = {});

void write_reg(u32 address, u8 value, u8 bank);
u8 read_reg(u32 address, u8 bank);

// Recording audio sink.
std::vector<s16>& audio_frames();
void record_audio();

// A raw 2352-byte Mode 2 sector at LBA with the given subheader and 2336 bytes
// after the subheader copy taken from user (may be shorter; zero-filled).
std::vector<u8> mode2_sector(u32 lba, u8 file, u8 channel, u8 submode, u8 coding, const std::vector<u8>& user);
// Writes sectors to a fresh .bin under the build folder, named after the
// running test, and returns its path.
std::string write_bin(const std::string& name, const std::vector<std::vector<u8>>& sectors);
// The same for a text file (a CUE sheet naming the test's .bin).
std::string write_text(const std::string& name, const std::string& text);
// A raw audio sector of 588 stereo frames given as a function of the frame index.
std::vector<u8> audio_sector(s16 (*left)(u32), s16 (*right)(u32), u32 first_frame);

// Runs until the controller reads LBA `lba` into the ring (by its last-sector record).
bool wait_sector(s32 lba, u64 limit);

}  // namespace cdrom_test
