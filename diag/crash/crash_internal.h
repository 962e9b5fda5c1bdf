// What the crash files share: the fatal reason, the escapers, the guest
// memory windows and the CPU context as other threads see it.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct CpuContext;
class DumpWriter;

// Records `reason` as the fatal reason when none is recorded yet; true when
// this call recorded it.
bool crash_note_fatal_reason(const char* reason);

// The reason escaper: backslash and quote get a backslash, control bytes are
// dropped, at most 381 bytes of input side are kept (the text stays below 384).
void crash_escape_reason(const char* in, char* out, size_t out_size);

// A guest memory window under the report's peek rule: the bytes (null when
// none) and the length cut to the memory's end.
const u8* crash_peek_bytes(u32 address, u32* length);
// The jal_target window's address: true when ra - 8 holds a J or JAL.
bool crash_jal_target(u32 ra, u32* target);

// Runs the report's text producers once, so the objects they set up on first
// use exist before the exit hook is registered (and are destroyed after it).
void crash_report_prepare();

// Tests: everything the crash files keep back to its start values.
void crash_reset_for_tests();
void crash_handlers_reset_for_tests();
