// Inputs the snapshot fuzz loop found, kept as the sections it damaged: the
// rest of each input was the snapshot of a freshly reset machine, which the
// tests take themselves.
#pragma once

#include "kelvane/types.h"
#include "shell/savestate/savestate.h"

#include <vector>

namespace snapshot_findings {

struct Finding {
    const char* name;
    u32 tag;                // the damaged section
    std::vector<u8> plain;  // its payload as the round left it
};

// Seed 857902740, round 10121: a length word (0x03FFFFE1) written over bytes
// 3 to 6 of the cycle counter, which was 0. The counter reads 0x0003FFFFE1000000
// (about a year of guest time); the load was accepted and the scheduler,
// still at the old counter, caught up the whole span at the next snapshot.
inline const Finding kCycleCounterAYearAhead{
    "CycleCounterAYearAhead", SNAPSHOT_TAG_CYCLES, {0x00, 0x00, 0x00, 0xE1, 0xFF, 0xFF, 0x03, 0x00}};

}  // namespace snapshot_findings
