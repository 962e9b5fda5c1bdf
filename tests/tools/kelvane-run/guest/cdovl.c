/* cdovl: loads overlays from the disc by CD-ROM DMA (the kernel's "cdrom:"
   reads) over code that has run as compiled code: over one of its own
   functions, compiled in game form, and over a function of the kernel's pad
   driver, compiled in the BIOS and blessed on its first call. Each call
   afterwards must run the new code. */
#include "cd.h"
#include "cdovl.h"
#include "kernel.h"

typedef unsigned u32;

u32 ovl_slot(u32 x); /* cdovl_asm.S: a 2048-byte slot that the first overlay replaces */
u32 *get_b_table(void);

int main(void) {
    CdovlResults *r = (CdovlResults *)CDOVL_RESULTS_ADDR;
    r->magic = CDOVL_MAGIC;
    r->slot_before = ovl_slot(1) + ovl_slot(2);  /* compiled, and its verdict kept */
    r->slot_read = (u32)cd_read_file("cdrom:\\GAME.OVL;1", (void *)ovl_slot, 2048);
    k_FlushCache();
    r->slot_after = ovl_slot(3);

    /* ChangeClearPAD (B(5Bh)) is the base of the pad driver block; its
       "enable pads" function sits at +0x884, its sector-sized page at +0x800. */
    const u32 base = get_b_table()[0x5B];
    u32 (*enable_pads)(u32) = (u32 (*)(u32))(base + 0x884);
    r->kernel_address = base + 0x884;
    enable_pads(0);
    enable_pads(0);
    r->kernel_read = (u32)cd_read_file("cdrom:\\KERN.OVL;1", (void *)(base + 0x800), 2048);
    k_FlushCache();
    r->kernel_after = enable_pads(0);
    r->done = 1;
    k_printf("cdovl: slot %x then %x, kernel %x\n", r->slot_before, r->slot_after, r->kernel_after);
    for (;;) {}
}
