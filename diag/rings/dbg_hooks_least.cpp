// Least form of the diagnostics hook whose ring comes with later work: every
// SIO0 register write note is dropped.
#include "diag/rings/dbg_hooks.h"

void dbg_sio_write_note(u32, u32, u8) {}
