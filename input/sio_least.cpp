// Least form of SIO0: nothing connected. The port's own implementation
// replaces this file.
#include "input/sio.h"

u32 sio_read_register(u32) { return 0; }
void sio_write_register(u32, u32) {}
s32 sio_ack_tick(s32) { return 0; }
void sio_card_handoff_note_imask(u32, u32) {}
u32 sio_cycles_to_event(u32) { return 0xFFFFFFFFu; }
void sio_advance(u32) {}
u32 sio_byte_trace_count() { return 0; }
bool sio_busy() { return false; }
