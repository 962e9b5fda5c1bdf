// Least form of frame generation as the GPU sees it: off.
#include "framegen/framegen.h"

bool frame_generation_enabled() { return false; }
void frame_gen_note_precise_vertices(const u32*, const u8*, const u32*, const s32*, const s32*) {}
