/* 64-bit integer helpers that gcc calls on 32-bit MIPS. They use only 32-bit
   operations plus the 64-bit shifts, compares, adds and the 32x32->64 multiply
   that gcc expands inline, so none of them can call back into itself.

   Division by zero follows the R3000A's DIV/DIVU: the unsigned quotient is all
   ones and the remainder is the dividend; signed results follow from that (a
   quotient of -1 or 1 by the dividend's sign). INT64_MIN / -1 wraps. */
#include "rt_name.h"

/* Weak, so a program may bring its own version of any of them. */
#define RT_EXPORT __attribute__((weak))

typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

/* Leading zeros of a non-zero word; MIPS I has no CLZ. */
static int clz32(u32 x) {
    int n = 0;
    if ((x & 0xFFFF0000u) == 0) { n += 16; x <<= 16; }
    if ((x & 0xFF000000u) == 0) { n += 8; x <<= 8; }
    if ((x & 0xF0000000u) == 0) { n += 4; x <<= 4; }
    if ((x & 0xC0000000u) == 0) { n += 2; x <<= 2; }
    if ((x & 0x80000000u) == 0) n += 1;
    return n;
}

static int clz64(u64 x) {
    u32 hi = (u32)(x >> 32);
    return hi != 0 ? clz32(hi) : 32 + clz32((u32)x);
}

static u64 udivmod64(u64 n, u64 d, u64 *rem) {
    if (d == 0) {
        *rem = n;
        return ~(u64)0;
    }
    if ((n >> 32) == 0) {  /* then d fits too, or d > n */
        if ((d >> 32) != 0) {
            *rem = n;
            return 0;
        }
        *rem = (u32)n % (u32)d;
        return (u32)n / (u32)d;
    }
    if (d > n) {
        *rem = n;
        return 0;
    }
    if (d <= 0xFFFFu) {
        /* Schoolbook division by 16-bit digits: each step divides a value below
           d << 16, which DIVU handles exactly. */
        u32 r = 0, dd = (u32)d;
        u64 q = 0;
        for (int i = 48; i >= 0; i -= 16) {
            u32 cur = (r << 16) | ((u32)(n >> i) & 0xFFFFu);
            q = (q << 16) | (cur / dd);
            r = cur % dd;
        }
        *rem = r;
        return q;
    }
    /* Restoring division over the bits where the quotient can be non-zero. */
    int shift = clz64(d) - clz64(n);
    u64 q = 0;
    d <<= shift;
    for (int i = 0; i <= shift; ++i) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

static u64 magnitude(s64 v) { return v < 0 ? -(u64)v : (u64)v; }

RT_EXPORT u64 RT_NAME(__udivdi3)(u64 a, u64 b) {
    u64 r;
    return udivmod64(a, b, &r);
}

RT_EXPORT u64 RT_NAME(__umoddi3)(u64 a, u64 b) {
    u64 r;
    udivmod64(a, b, &r);
    return r;
}

RT_EXPORT s64 RT_NAME(__divdi3)(s64 a, s64 b) {
    u64 r;
    u64 q = udivmod64(magnitude(a), magnitude(b), &r);
    return (s64)(((a < 0) != (b < 0)) ? -q : q);
}

RT_EXPORT s64 RT_NAME(__moddi3)(s64 a, s64 b) {
    u64 r;
    udivmod64(magnitude(a), magnitude(b), &r);
    return (s64)(a < 0 ? -r : r);
}

RT_EXPORT u64 RT_NAME(__udivmoddi4)(u64 a, u64 b, u64 *rem) {
    u64 r;
    u64 q = udivmod64(a, b, &r);
    if (rem) *rem = r;
    return q;
}

RT_EXPORT s64 RT_NAME(__muldi3)(s64 a, s64 b) {
    u32 al = (u32)a, ah = (u32)((u64)a >> 32);
    u32 bl = (u32)b, bh = (u32)((u64)b >> 32);
    u64 low = (u64)al * bl;  /* MULTU */
    u32 high = (u32)(low >> 32) + al * bh + ah * bl;
    return (s64)(((u64)high << 32) | (u32)low);
}

/* Shifts by 0..63, built from 32-bit halves. */
RT_EXPORT s64 RT_NAME(__ashldi3)(s64 a, int b) {
    u32 lo = (u32)a, hi = (u32)((u64)a >> 32);
    if (b == 0) return a;
    if (b >= 32) {
        hi = lo << (b - 32);
        lo = 0;
    } else {
        hi = (hi << b) | (lo >> (32 - b));
        lo <<= b;
    }
    return (s64)(((u64)hi << 32) | lo);
}

RT_EXPORT u64 RT_NAME(__lshrdi3)(u64 a, int b) {
    u32 lo = (u32)a, hi = (u32)(a >> 32);
    if (b == 0) return a;
    if (b >= 32) {
        lo = hi >> (b - 32);
        hi = 0;
    } else {
        lo = (lo >> b) | (hi << (32 - b));
        hi >>= b;
    }
    return ((u64)hi << 32) | lo;
}

RT_EXPORT s64 RT_NAME(__ashrdi3)(s64 a, int b) {
    u32 lo = (u32)a, hi = (u32)((u64)a >> 32);
    u32 fill = (hi & 0x80000000u) ? 0xFFFFFFFFu : 0;
    if (b == 0) return a;
    if (b >= 32) {
        lo = (b == 32) ? hi : ((hi >> (b - 32)) | (fill << (64 - b)));
        hi = fill;
    } else {
        lo = (lo >> b) | (hi << (32 - b));
        hi = (hi >> b) | (fill << (32 - b));
    }
    return (s64)(((u64)hi << 32) | lo);
}
