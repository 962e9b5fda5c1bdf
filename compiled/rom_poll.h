/* The BIOS's counted polls of a SIO0 register from uncached ROM, made a
 * whole number of iterations at once (see kv_rom_poll in compiled/rom_poll.cpp).
 * C linkage: generated C units call it. */
#ifndef KELVANE_COMPILED_ROM_POLL_H
#define KELVANE_COMPILED_ROM_POLL_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The poll's registers, packed for kv_rom_poll: the loaded value x, the
 * masked one y, the counter and the address's base. */
#define KV_ROM_POLL_REGS(x, y, counter, base) ((x) | (y) << 8 | (counter) << 16 | (base) << 24)

/* Right after the poll's read at `address` into x: makes the whole
 * iterations that follow at once where each would end as the passes one by
 * one end, and leaves the guest right after the last of their reads. `post`
 * is the charge of the words from the read to the head's fetch, `stay_set`
 * whether the poll goes on while the masked bits are set (else while they are
 * clear). */
void kv_rom_poll(CpuContext* ctx, u32 address, u32 mask, u32 stay_set, u32 post, u32 regs);

/* The iterations kv_rom_poll made, a diagnostic. */
extern u64 rom_poll_iterations;

#ifdef __cplusplus
}
#endif

#endif
