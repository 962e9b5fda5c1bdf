// Least form of code validity tracking: nothing tracked. The fallback-chain
// work replaces this file.
#include "core/memory/code_validity.h"

void mem_note_kernel_store(u32) {}
void mem_note_text_store(u32, u32, u32) {}
void mem_note_code_store(u32, u32) {}
void mem_code_tracking_reset() {}
