/* pad_word: a program of the kernel's older pad interface, side-loaded. It
   starts the pads with PAD_init2 from the boot's critical section, never
   leaves that itself and never calls PAD_dr, and waits for the button word to
   change, as such programs do; then PAD_init2 with no word address, and a
   PAD_dr call of its own. Time is measured by root counter 1 counting scan
   lines, so a kernel that never runs the VBlank element still ends each wait
   after a bounded number of frames. Each result is a TTY line; the program
   ends in SystemError. */
#include "hw.h"
#include "kernel.h"

#define PAD_TYPE 0x20000001u
#define BOUND_FRAMES 60
#define RCNT_HBLANK_CLOCK 0x0000 /* counter 1: source bit clear = scan lines */
#define SR_INTERRUPTS_ON 0x401u  /* IEc and IM2 */
/* Physical address 0 through KSEG0: where a word address of 0 would store. */
#define WORD_AT_ZERO HW_U32(0x80000000)
#define MARK 0x12345678u

static volatile unsigned word;

static unsigned lines_per_frame(void) { return (GPU_STAT & (1u << 20)) ? 314 : 263; /* PAL or NTSC */ }

static unsigned status_register(void) {
    unsigned sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    return sr;
}

/* Scan lines from now on, counted by root counter 1 (at most some 240 frames). */
static void start_lines(void) { k_SetRCnt(1, 0xFFFF, RCNT_HBLANK_CLOCK); }
static unsigned lines(void) { return k_GetRCnt(1); }

/* Waits until the word is no longer 0, at most BOUND_FRAMES frames; says
   whether that took at most two frames. */
static const char *wait_for_word(void) {
    const unsigned bound = BOUND_FRAMES * lines_per_frame();
    unsigned n = lines();
    while (word == 0 && n < bound) n = lines();
    return word != 0 && n <= 2 * lines_per_frame() ? "within 2 frames" : "not within 2 frames";
}

static void wait_frames(unsigned frames) {
    start_lines();
    while (lines() < frames * lines_per_frame()) {}
}

int main(void) {
    /* A side-loaded program begins inside the boot's critical section. */
    word = 0;
    start_lines();
    const int started = k_PAD_init2(PAD_TYPE, (unsigned *)&word, 0, 0);
    const char *first = wait_for_word();
    k_printf("pad word: PAD_init2 %d in the critical section, interrupts %s, word %08x %s\n", started,
             (status_register() & SR_INTERRUPTS_ON) == SR_INTERRUPTS_ON ? "on" : "off", word, first);
    word = 0;
    start_lines();
    const char *again = wait_for_word();
    k_printf("pad word: cleared, word %08x again %s\n", word, again);

    /* No word address: the VBlank element stores neither at address 0 nor at
       the word of before. */
    k_EnterCriticalSection();
    const unsigned at_zero = WORD_AT_ZERO;
    WORD_AT_ZERO = MARK;
    word = 0;
    k_PAD_init2(PAD_TYPE, 0, 0, 0);
    wait_frames(3);
    const unsigned seen = WORD_AT_ZERO;
    WORD_AT_ZERO = at_zero;
    k_printf("pad word: no word address, after 3 frames address 0 holds %08x, the old word %08x\n", seen, word);

    /* A program that calls PAD_dr itself gets the word's value. */
    k_EnterCriticalSection();
    word = 0;
    k_PAD_init2(PAD_TYPE, (unsigned *)&word, 0, 0);
    wait_frames(2);
    word = 0;
    const unsigned read = k_PAD_dr();
    k_printf("pad word: PAD_dr %08x, word %08x\n", read, word);
    k_SystemError('B', 0x1E);
    return 0;
}
