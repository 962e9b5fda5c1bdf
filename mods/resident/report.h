// The resident packs as the diagnostics see them: the status of every
// prepared pack, the ring of disc reads answered (or not) from a pack, and a
// check that ranges of guest memory hash to an expected SHA-256.
#pragma once

#include <string>

#include "kelvane/types.h"

inline constexpr u32 RESIDENT_EVENT_CAPACITY = 0x2000;

// One disc read that a reader of the packs answered or passed on.
struct ResidentReadEvent {
    u64 seq;
    u64 frame;       // host frame counter when recorded
    u64 cycle;       // guest cycle
    const char* op;  // a constant text naming the operation
    s32 file;        // file index in the pack, or a negative value of the caller's
    u32 lba;
    u32 bytes;
    u32 served;      // 1 when answered from the pack
};

// Records one read in the ring (the newest 8192 are kept); returns served as
// 0 or 1. A null or empty op is stored as "?"; op must outlive the event.
int resident_read_event_record(const char* op, s32 file, u32 lba, u32 bytes, int served);

// Both store the text with its NUL and return 1 when it is shorter than the
// buffer; otherwise 0 with the buffer untouched.
int resident_status_json(char* out, u32 size);
// The newest events whose frame lies in [lowest, highest], at most
// most_entries of them, listed oldest first.
int resident_events_json(char* out, u32 size, u64 lowest_frame, u64 highest_frame, u32 most_entries);

// A half-open range [first, end) of guest addresses.
struct ResidentGuestRange {
    u32 first;
    u32 end;
};
// 1 when the bytes of the ranges, in order, hash to the expected lower-case
// hex digest.
int resident_guest_ranges_match(const ResidentGuestRange* ranges, u32 count, const char* expected);

// Appends text as a JSON string: quote and backslash escaped, bytes below 32
// as "\u00xx" in lower case, every other byte as it is.
void resident_json_quote(std::string& out, const char* text);

// Tests: empties the event ring.
void resident_events_reset();
