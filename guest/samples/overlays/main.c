/* The overlays sample: reads two code images from the disc through the
   kernel's "cdrom:" device (so they arrive by CD-ROM DMA) into one region
   above its own text, and calls each function of the image in place every
   frame: A for frames 0-3, B for frames 4-7, A again for frames 8-11. All but
   the self-storing function are called OVL_ROUNDS times a frame (enough calls
   for diff mode to trust each function); the last results go to the TTY, one
   line a frame. */
#include "cd.h"
#include "gpu.h"
#include "kernel.h"
#include "overlay.h"

#define OVL_FRAMES 12
#define OVL_ROUNDS 9

static unsigned callback_calls;

/* What the overlays call back. */
static unsigned program_callback(unsigned x) {
    ++callback_calls;
    return x * 3u + callback_calls;
}

static int load_overlay(const char *path) {
    const int n = cd_read_file(path, (void *)OVL_ADDR, OVL_CAPACITY);
    k_FlushCache();
    return n;
}

int main(void) {
    const OvlExports *ovl = (const OvlExports *)OVL_ADDR;
    int loaded = -1;
    gpu_vsync_init();
    for (int frame = 0; frame < OVL_FRAMES; ++frame) {
        const int want = frame / 4 == 1;
        if (want != loaded) {
            const char *path = want ? "cdrom:\\OVL_B.BIN;1" : "cdrom:\\OVL_A.BIN;1";
            const int n = load_overlay(path);
            if (n <= 0 || ovl->magic != OVL_MAGIC) {
                k_printf("overlays: %s did not load (%d)\n", path, n);
                break;
            }
            loaded = want;
        }
        unsigned c = 0, j = 0, b = 0;
        for (int round = 0; round < OVL_ROUNDS; ++round) {
            c = ovl->compute(40u + (unsigned)frame);
            j = ovl->jump((unsigned)frame % 9u, c);
            b = ovl->callback(program_callback, (unsigned)frame);
        }
        const unsigned m = ovl->selfmod((unsigned)frame);
        k_printf("frame %d %c: compute %08x jump %x callback %x selfmod %x\n", frame, (int)ovl->variant, c, j, b,
                 m);
        gpu_vsync();
    }
    k_printf("overlays: done\n");
    for (;;) gpu_vsync();
}
