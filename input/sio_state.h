// The SIO snapshot section (tag 13): the port, the controllers' protocol
// state and the memory-card transfer state. Card images are files, not part
// of it; nor are the values the input layer sets every frame.
#pragma once

#include "kelvane/types.h"

// End offsets of the section's blocks (registers, controllers, cards, engine, tail).
struct SioStateLayout {
    u32 registers_end;
    u32 controllers_end;
    u32 cards_end;
    u32 engine_end;
    u32 tail_end;
};

u32 sio_state_size();
// Writes sio_state_size() bytes; a null out writes nothing.
void sio_state_save(void* out);
// 1 when the section has one of the known sizes (565, 561, 557, 541) and
// every count and index in it is in range.
int sio_state_size_valid(const void* data, u32 size);
// Applies a section; 1 on success, 0 (and nothing changed) when it is refused.
int sio_state_load(const void* data, u32 size);
void sio_state_describe(SioStateLayout* out);
