/* TTY output: putchar expands LF to CR LF and TAB to the next multiple of 8,
   then writes through fd 1. The TTY device talks to channel A of the DUART on
   expansion region 2; each byte waits for "transmitter ready" with a bounded
   poll, so a bus without the chip never hangs the kernel. */
#include "internal.h"

#include <stdarg.h>

#define DUART(reg) REG8(0x1F802020 + (reg))
#define DUART_MR 0
#define DUART_SR 1   /* read: status; write: clock select */
#define DUART_CR 2
#define DUART_THR 3
#define DUART_ACR 4
#define DUART_IMR 5
#define SR_TX_READY 0x04
#define SR_RX_READY 0x01
#define TX_POLL_LIMIT 0x2000

static u32 column;

void k_tty_init(void) {
    DUART(DUART_CR) = 0x10;  /* reset MR pointer, receiver, transmitter, errors */
    DUART(DUART_CR) = 0x20;
    DUART(DUART_CR) = 0x30;
    DUART(DUART_CR) = 0x40;
    DUART(DUART_MR) = 0x13;  /* no parity, 8 bits */
    DUART(DUART_MR) = 0x07;  /* 1 stop bit */
    DUART(DUART_ACR) = 0x00;
    DUART(DUART_SR) = 0xCC;  /* 38400 baud */
    DUART(DUART_IMR) = 0x00;
    DUART(DUART_CR) = 0x05;  /* receiver and transmitter on */
    column = 0;
}

void k_tty_send(u8 c) {
    for (u32 i = 0; i < TX_POLL_LIMIT; ++i)
        if (DUART(DUART_SR) & SR_TX_READY) break;
    DUART(DUART_THR) = c;
}

int k_tty_receive(int wait) {
    for (u32 i = 0; i < (wait ? 0x100000u : 1u); ++i)
        if (DUART(DUART_SR) & SR_RX_READY) return DUART(DUART_THR);
    return -1;
}

static void put_raw(char c) {
    k_write(1, &c, 1);
}

void k_putchar(int c) {
    c &= 0xFF;
    if (c == '\t') {
        do put_raw(' ');
        while (++column & 7);
        return;
    }
    if (c == '\n') {
        put_raw('\r');
        column = 0;
    } else if (c == '\r') {
        column = 0;
    } else if (c >= 0x20) {
        ++column;
    }
    put_raw((char)c);
}

void k_puts(const char *s) {
    if (!s) s = "<NULL>";
    while (*s) k_putchar(*s++);
}

int k_getchar(void) {
    char c = 0;
    if (k_read(0, &c, 1) != 1) return -1;
    return c & 0x7F;
}

/* printf's characters go through the A vector (A(3Ch)), where a tool watching
   the vectors sees them. */
static void to_vector(int c, void *user) {
    (void)user;
    k_vec_putchar(c);
}

int k_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    /* o32: the arguments after fmt lie word by word in the caller's home area
       and stack, where va_list points. */
    int n = k_format(to_vector, 0, fmt, (const u32 *)ap);
    va_end(ap);
    return n;
}

char *k_gets(char *dst) {
    u32 n = 0;
    for (;;) {
        int c = k_getchar();
        if (c < 0 || c == '\r' || c == '\n') break;
        if ((c == 8 || c == 0x7F) && n) {
            --n;
            k_puts("\b \b");
            continue;
        }
        if (n >= 125) {
            k_putchar(7);
            continue;
        }
        dst[n++] = (char)c;
        k_putchar(c);
    }
    dst[n] = 0;
    k_putchar('\n');
    return dst;
}
