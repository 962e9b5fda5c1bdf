// Frame generation as the GPU sees it.
#pragma once

#include "kelvane/types.h"

bool frame_generation_enabled();
void frame_gen_note_precise_vertices(const u32 first[3], const u8 block[36], const u32 last[3],
                                     const s32 xs[3], const s32 ys[3]);
