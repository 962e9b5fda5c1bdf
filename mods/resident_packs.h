// The resident disc packs' reports for the diagnostics: the status of every
// resident pack and the served-read events, each as JSON text.
#pragma once

#include "kelvane/types.h"

// Both store the text with its NUL and return 1 when it is shorter than the
// buffer; otherwise 0 with the buffer untouched.
int resident_status_json(char* out, u32 size);
int resident_events_json(char* out, u32 size, u64 lowest_frame, u64 highest_frame, u32 most_entries);
