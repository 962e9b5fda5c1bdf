/* memcpy, memmove, memset, memcmp and strlen for guest code. Aligned blocks move
   a word at a time; everything else goes byte by byte. */
#include "rt_name.h"

#include <stddef.h>

/* Weak, so a program may bring its own version of any of them. */
#define RT_EXPORT __attribute__((weak))

typedef unsigned int __attribute__((may_alias)) word;

static int both_aligned(const void *a, const void *b) {
    return (((size_t)a | (size_t)b) & 3) == 0;
}

/* Also correct for overlap with the destination below the source. */
static void copy_forward(unsigned char *d, const unsigned char *s, size_t n) {
    if (both_aligned(d, s)) {
        for (; n >= 4; n -= 4, d += 4, s += 4) *(word *)d = *(const word *)s;
    }
    while (n--) *d++ = *s++;
}

RT_EXPORT void *RT_NAME(memcpy)(void *dst, const void *src, size_t n) {
    copy_forward(dst, src, n);
    return dst;
}

RT_EXPORT void *RT_NAME(memmove)(void *dst, const void *src, size_t n) {
    unsigned char *d = dst;
    const unsigned char *s = src;
    if (d <= s || d >= s + n) {
        copy_forward(d, s, n);
        return dst;
    }
    /* Overlap with the destination above the source: copy from the end. */
    d += n;
    s += n;
    if (both_aligned(d, s)) {
        for (; n >= 4; n -= 4) {
            d -= 4;
            s -= 4;
            *(word *)d = *(const word *)s;
        }
    }
    while (n--) *--d = *--s;
    return dst;
}

RT_EXPORT void *RT_NAME(memset)(void *dst, int value, size_t n) {
    unsigned char *d = dst;
    unsigned char byte = (unsigned char)value;
    for (; n != 0 && ((size_t)d & 3) != 0; --n) *d++ = byte;
    unsigned int fill = byte * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) *(word *)d = fill;
    while (n--) *d++ = byte;
    return dst;
}

RT_EXPORT int RT_NAME(memcmp)(const void *a, const void *b, size_t n) {
    const unsigned char *x = a, *y = b;
    for (; n != 0; --n, ++x, ++y) {
        if (*x != *y) return *x - *y;
    }
    return 0;
}

RT_EXPORT size_t RT_NAME(strlen)(const char *s) {
    const char *p = s;
    while (*p) ++p;
    return (size_t)(p - s);
}
