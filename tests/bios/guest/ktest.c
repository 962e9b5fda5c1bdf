/* ktest: exercises the kernel as a program on the console sees it, printing
   each result through printf (A(3Fh)): formatting, VBlank events driving a
   wait loop, a root-counter event, two threads switching through
   ChangeThread, the pads through InitPAD/StartPAD (it waits for a button),
   and, when started from a disc, a file read through "cdrom:". */
#include "kernel.h"

#define MAIN_THREAD 0xFF000000u
#define NO_BUTTONS 0xFFFFu

static unsigned worker;
static volatile int worker_steps;
static unsigned worker_stack[256];
static unsigned char pad_buf[2][0x22];
static char text[2048];

static void worker_main(void) {
    for (;;) {
        ++worker_steps;
        k_printf("ktest: worker step %d\n", worker_steps);
        k_ChangeThread(MAIN_THREAD);
    }
}

static int wait_events(unsigned event, int count, int limit) {
    int seen = 0;
    for (int spins = 0; seen < count && spins < limit; ++spins)
        if (k_TestEvent(event)) ++seen;
    return seen;
}

static unsigned pad_buttons(void) { return (unsigned)pad_buf[0][2] | (unsigned)pad_buf[0][3] << 8; }

int main(void) {
    k_printf("ktest: printf %d %s %x %c %5d|\n", -42, "text", 0xBEEF, 'Z', 7);

    k_EnterCriticalSection();
    const unsigned vblank = k_OpenEvent(K_EV_RCNT3, K_EVSP_INT, K_EVMD_NOINTR, 0);
    k_EnableEvent(vblank);
    const unsigned rcnt2 = k_OpenEvent(0xF2000002u, K_EVSP_INT, K_EVMD_NOINTR, 0);
    k_EnableEvent(rcnt2);
    k_SetRCnt(2, 0xFFFF, 0x1000);  /* interrupt at the target */
    k_StartRCnt(2);
    k_StartRCnt(3);  /* the VBlank interrupt */
    k_ExitCriticalSection();

    k_printf("ktest: vblank events %d\n", wait_events(vblank, 10, 0x1000000));
    k_printf("ktest: root counter events %d\n", wait_events(rcnt2, 3, 0x1000000));
    k_StopRCnt(2);

    worker = k_OpenThread(worker_main, (unsigned)&worker_stack[252], 0);
    for (int i = 0; i < 3; ++i) {
        k_printf("ktest: main switches to the worker\n");
        k_ChangeThread(worker);
    }
    k_CloseThread(worker);
    k_printf("ktest: worker ran %d steps\n", worker_steps);

    k_InitPAD2(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
    k_StartPAD2();
    wait_events(vblank, 2, 0x1000000);
    k_printf("ktest: pad status %02x id %02x buttons %04x\n", pad_buf[0][0], pad_buf[0][1], pad_buttons());
    int frames = 0;
    while (pad_buttons() == NO_BUTTONS && frames < 600) frames += wait_events(vblank, 1, 0x1000000);
    k_printf("ktest: pad buttons %04x\n", pad_buttons());

    const int fd = k_open("cdrom:\\DATA.TXT;1", K_FREAD);
    if (fd >= 0) {
        const int n = k_read(fd, text, sizeof text);
        k_close(fd);
        text[sizeof text - 1] = 0;
        for (char *p = text; *p; ++p)
            if (*p == '\n') *p = 0;
        k_printf("ktest: read %d bytes from the disc: %s\n", n, text);
    }
    k_printf("ktest: done\n");
    return 0;
}
