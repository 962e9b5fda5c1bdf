// SIO0 (pads and memory cards) as the memory bus and the scheduler see it.
#pragma once

#include "kelvane/types.h"

u32 sio_read_register(u32 address);
void sio_write_register(u32 address, u32 value);
s32 sio_ack_tick(s32 cycles);
void sio_card_handoff_note_imask(u32 old_mask, u32 new_mask);
u32 sio_cycles_to_event(u32 interrupt_mask);  // 0xFFFFFFFF: none
void sio_advance(u32 cycles);
u32 sio_byte_trace_count();
bool sio_busy();
