/* Kernel blob of the layout fixture: C code linked to run at 0x500. */
#define KERNEL_CODE __attribute__((section(".kernel"), noinline))

typedef unsigned long long u64;

int kernel_main(void);

/* Kept to inline arithmetic: the runtime helpers live in ROM, out of jal range. */
KERNEL_CODE static u64 scale(u64 value, unsigned int by) { return value * by + (value >> 3); }

KERNEL_CODE int kernel_main(void) {
    volatile u64 seed = 12345;
    return (int)scale(seed, 7);
}

/* Marker word ("KRNL") and the address of the entry, first in the blob. */
__attribute__((section(".kernel.head"), used)) static const void *const kernel_head[2] = {
    (const void *)0x4C4E524Bu, (const void *)kernel_main};
