// Code validity tracking as the memory bus's stores feed it.
#pragma once

#include "kelvane/types.h"

// A CPU store to RAM offset r (r <= 0xFFFF only): the kernel-page note.
void mem_note_kernel_store(u32 r);
// A CPU store of width bytes to RAM offset r: compared with the text image.
void mem_note_text_store(u32 r, u32 value, u32 width);
// A CPU store to RAM offset r: executed-word marks and native-page generation.
void mem_note_code_store(u32 r, u32 width);
// Clears every code-tracking bitmap (memory reset).
void mem_code_tracking_reset();
