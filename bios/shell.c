/* The shell, copied to 0x80030000 and called by the boot code once the kernel
   is up. It shows a still screen (a black 320x240 display, as a console shows
   after a fast boot) and returns 0: "boot the disc". It must not call into the ROM (out of jal's reach), so it is
   one function with only register accesses. */
#define SHELL_ENTRY __attribute__((section(".shell.entry"), used, noinline))

#define GP0 (*(volatile unsigned int *)0x1F801810)
#define GP1 (*(volatile unsigned int *)0x1F801814)

SHELL_ENTRY int shell_main(void) {
    GP1 = 0x00000000;             /* reset */
    GP1 = 0x08000001;             /* 320x240, NTSC, 15-bit */
    GP1 = 0x06C60260;             /* horizontal display range */
    GP1 = 0x07040010;             /* vertical display range */
    GP1 = 0x05000000;             /* display start 0,0 */
    GP0 = 0xE1000400;             /* draw to the display area allowed */
    GP0 = 0xE3000000;             /* drawing area 0,0 .. */
    GP0 = 0xE4000000 | (239 << 10) | 319;
    GP0 = 0xE5000000;             /* drawing offset 0,0 */
    GP0 = 0x02000000;             /* fill rectangle, black */
    GP0 = 0x00000000;             /* at 0,0 */
    GP0 = (240 << 16) | 320;      /* 320x240 */
    GP1 = 0x03000000;             /* display on */
    return 0;
}
