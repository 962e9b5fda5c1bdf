// The guest TTY line printer: characters collect into lines printed as
// "tty: <line>" on standard error, and into a 64 KiB history ring.
#pragma once

#include "kelvane/types.h"

void mem_tty_putc(int c);
// Copies the newest min(capacity, total, 65536) characters, oldest first.
u64 mem_tty_history(u8* buf, u64 capacity, u64* total);
void mem_tty_reset();
