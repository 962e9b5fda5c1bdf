/* coverdemo: a program that is not the demo but lies where the demo's code
   does (linked at the same load address, padded past the demo's code). Run
   in the demo's place it must run its own code: it prints a line and fills
   the screen with one colour, then waits. */
#include "gpu.h"
#include "kernel.h"

/* Padding that carries the program past the end of the demo's code. */
__attribute__((section(".text.zpad"), used)) static const unsigned padding[0x4000] = {1};

int main(void) {
    gpu_init(0);
    gpu_fill(0, 0, SCREEN_W, SCREEN_H, COVERDEMO_RGB);
    gpu_display_enable(1);
    k_printf("coverdemo: its own code ran\n");
    for (;;) {}
}
