/* The bus's running counts of guest stores and of I/O register accesses, as
 * cells (C and C++): the safe point's quiet visit compares them inline to
 * tell a visit after a store or an I/O access from an idle one.
 * mem_store_count and mem_io_access_count read them. */
#ifndef KELVANE_CORE_MEMORY_ACCESS_COUNTS_H
#define KELVANE_CORE_MEMORY_ACCESS_COUNTS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern u64 mem_store_counter;
extern u64 mem_io_counter;
/* The physical address of the last I/O access when it was a read, 0 after a
 * write: with mem_io_counter, the idle skip tells an iteration whose only
 * access is one register read. */
extern u32 mem_io_last_read;
/* mem_io_counter after a read whose poll a compiled loop made at once from
 * inside a handler with interrupts off (kv_rom_poll): until the next access
 * the poll has no iteration left for the idle skip's look to take. */
extern u64 mem_io_poll_served;

#ifdef __cplusplus
}
#endif

#endif
