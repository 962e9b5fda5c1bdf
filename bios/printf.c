/* printf's formatting, character by character through an output function.
   Conversions c s d i D u U o O x X p n; flags '+', ' ', '-', '#', '0'; width
   and precision as digits or '*'; 'h' (16-bit), 'l' and 'L' (32-bit, as
   without). No floating point. Arguments are 32-bit words in order. */
#include "kernel.h"

/* Turns a format string and a row of argument words into single characters for a caller's output
   function. k_format parses each conversion into flags, width and precision, builds numbers in a
   small local buffer, and sends padding, prefix and text through emit. This struct carries the
   output function, its user pointer and the running count, which is both the return value and what
   %n stores. */
typedef struct {
    KPutc out;
    void *user;
    int count;
} Sink;

static void emit(Sink *s, int c) {
    s->out(c, s->user);
    ++s->count;
}

static void pad(Sink *s, int c, int n) {
    while (n-- > 0) emit(s, c);
}

int k_format(KPutc out, void *user, const char *fmt, const u32 *args) {
    Sink s = {out, user, 0};
    if (!fmt) return 0;
    while (*fmt) {
        char c = *fmt++;
        if (c != '%') {
            emit(&s, c);
            continue;
        }
        int left = 0, plus = 0, space = 0, alt = 0, zero = 0, half = 0;
        /* A prec of -1 means none was given, unlike 0: the '0' flag works only without a
           precision, and %s is cut only with one. */
        int width = 0, prec = -1;
        for (;; ++fmt) {
            if (*fmt == '-') left = 1;
            else if (*fmt == '+') plus = 1;
            else if (*fmt == ' ') space = 1;
            else if (*fmt == '#') alt = 1;
            else if (*fmt == '0') zero = 1;
            else break;
        }
        if (*fmt == '*') {
            width = (s32)*args++;
            if (width < 0) {
                left = 1;
                width = -width;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        if (*fmt == '.') {
            ++fmt;
            prec = 0;
            if (*fmt == '*') {
                prec = (s32)*args++;
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
            }
        }
        for (;; ++fmt) {
            if (*fmt == 'h') half = 1;
            else if (*fmt == 'l' || *fmt == 'L') half = 0;
            else break;
        }
        char conv = *fmt;
        /* The format ended inside a conversion; this leaves the outer loop before fmt could step
           past the terminator. */
        if (!conv) break;
        ++fmt;

        char buf[16];
        int len = 0;
        const char *text = buf;
        const char *prefix = "";
        switch (conv) {
        case '%':
            emit(&s, '%');
            continue;
        case 'c':
            buf[0] = (char)*args++;
            len = 1;
            break;
        case 's':
            text = (const char *)K_PTR(*args);
            if (!*args) text = "<NULL>";
            ++args;
            while (text[len] && (prec < 0 || len < prec)) ++len;
            break;
        case 'n': {
            u32 where = *args++;
            if (half) *(u16 *)K_PTR(where) = (u16)s.count;
            else *(u32 *)K_PTR(where) = (u32)s.count;
            continue;
        }
        case 'd': case 'i': case 'D': case 'u': case 'U':
        case 'o': case 'O': case 'x': case 'X': case 'p': {
            u32 v = *args++;
            int is_signed = conv == 'd' || conv == 'i' || conv == 'D';
            /* 'h' narrows the word first: 0x1FFFF prints as -1 with %hd and as 65535 with %hu. D,
               U and O keep all 32 bits. */
            if (half && conv != 'D' && conv != 'U' && conv != 'O')
                v = is_signed ? (u32)(s32)(s16)v : (v & 0xFFFF);
            u32 base = (conv == 'o' || conv == 'O') ? 8
                     : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
            const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            if (is_signed && (s32)v < 0) {
                prefix = "-";
                v = 0u - v;
            } else if (is_signed && plus) {
                prefix = "+";
            } else if (is_signed && space) {
                prefix = " ";
            }
            /* Tested before the digit loop, which divides v down to 0; a zero value gets no
               prefix. */
            if (alt && base == 16 && v) prefix = conv == 'X' ? "0X" : "0x";
            /* Digits come out last first and are reversed into buf. 32 bits need at most 11 octal
               digits, which leaves room for the '#' zero; precision zeros stop at 12. */
            char tmp[12];
            int n = 0;
            do {
                tmp[n++] = digits[v % base];
                v /= base;
            } while (v);
            /* "%.0d" of 0 prints no digit, while "%#.0o" still gets one 0 from the next step. */
            if (prec == 0 && n == 1 && tmp[0] == '0') n = 0;
            if (alt && base == 8 && (n == 0 || tmp[n - 1] != '0')) tmp[n++] = '0';
            while (n < prec && n < 12) tmp[n++] = '0';
            while (n) buf[len++] = tmp[--n];
            break;
        }
        default:
            emit(&s, conv);
            continue;
        }
        int plen = (int)k_strlen(prefix);
        int fill = width - len - plen;
        /* Space padding goes before the sign, zero padding after it: -42 with "%05d" has len 2,
           plen 1 and fill 2, giving "-0042". A negative fill pads nothing. */
        if (!left && !(zero && prec < 0 && conv != 's' && conv != 'c')) pad(&s, ' ', fill);
        for (int i = 0; i < plen; ++i) emit(&s, prefix[i]);
        if (!left && zero && prec < 0 && conv != 's' && conv != 'c') pad(&s, '0', fill);
        for (int i = 0; i < len; ++i) emit(&s, text[i]);
        if (left) pad(&s, ' ', fill);
    }
    return s.count;
}
