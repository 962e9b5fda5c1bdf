/* The C library part of the A table. Null pointers and lengths above
   0x7FFFFFFF are refused where the console's kernel refuses them; memcmp,
   memmove, strstr, strpbrk and strncat give the C standard results. */
#include "kernel.h"

/* Byte-wise string, memory, number, random, sort and search routines that use no heap. Most stand
   alone, but strtok is built on the span functions and keeps its place between calls, the number
   parsers share one routine, and rand and srand share a seed. This test reads a length as signed,
   so a negative length passed by a caller is refused instead of running through memory. */
#define TOO_LONG(n) ((s32)(n) < 0)

u32 k_strlen(const char *s) {
    u32 n = 0;
    if (!s) return 0;
    while (s[n]) ++n;
    return n;
}

/* A null pointer sorts below any string, and two nulls are equal. Bytes compare as signed, so 0x80
   (-128) sorts before 'a' (97). */
int k_strcmp(const char *a, const char *b) {
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    while (*a && *a == *b) ++a, ++b;
    return (s8)*a - (s8)*b;
}

int k_strncmp(const char *a, const char *b, u32 n) {
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return (s8)*a - (s8)*b;
        if (!*a) break;
    }
    return 0;
}

char *k_strcpy(char *d, const char *s) {
    if (!d || !s) return 0;
    char *r = d;
    while ((*d++ = *s++)) {}
    return r;
}

/* Pads with zeros up to n, but writes no terminator when s has n or more characters; k_strtok adds
   its own for that reason. */
char *k_strncpy(char *d, const char *s, u32 n) {
    if (!d || !s) return 0;
    u32 i = 0;
    for (; i < n && s[i]; ++i) d[i] = s[i];
    for (; i < n; ++i) d[i] = 0;
    return d;
}

char *k_strcat(char *d, const char *s) {
    if (!d || !s) return 0;
    k_strcpy(d + k_strlen(d), s);
    return d;
}

/* Writes a terminator after the copied characters, so d needs room for its own text plus up to n +
   1 bytes. */
char *k_strncat(char *d, const char *s, u32 n) {
    if (!d || !s) return 0;
    char *p = d + k_strlen(d);
    while (n-- && *s) *p++ = *s++;
    *p = 0;
    return d;
}

char *k_index(const char *s, int c) {
    if (!s) return 0;
    for (;; ++s) {
        /* The match is tested before the end, so searching for 0 finds the terminator. */
        if (*s == (char)c) return (char *)s;
        if (!*s) return 0;
    }
}

char *k_rindex(const char *s, int c) {
    if (!s) return 0;
    const char *hit = 0;
    for (;; ++s) {
        if (*s == (char)c) hit = s;
        if (!*s) return (char *)hit;
    }
}

/* The set's terminator is not a member, so c = 0 never matches; k_strcspn therefore tests for the
   end of its string itself. */
static int in_set(char c, const char *set) {
    for (; *set; ++set)
        if (*set == c) return 1;
    return 0;
}

char *k_strpbrk(const char *s, const char *set) {
    if (!s || !set) return 0;
    for (; *s; ++s)
        if (in_set(*s, set)) return (char *)s;
    return 0;
}

u32 k_strspn(const char *s, const char *set) {
    u32 n = 0;
    if (!s || !set) return 0;
    while (s[n] && in_set(s[n], set)) ++n;
    return n;
}

u32 k_strcspn(const char *s, const char *set) {
    u32 n = 0;
    if (!s || !set) return 0;
    while (s[n] && !in_set(s[n], set)) ++n;
    return n;
}

/* k_strtok cuts up this copy and leaves the caller's string unchanged. Text beyond 255 characters
   is dropped, and starting a new string overwrites tokens returned earlier. */
static char strtok_buf[0x100];
static char *strtok_next;

char *k_strtok(char *s, const char *delims) {
    if (s) {
        k_strncpy(strtok_buf, s, sizeof strtok_buf - 1);
        strtok_buf[sizeof strtok_buf - 1] = 0;
        strtok_next = strtok_buf;
    }
    if (!strtok_next || !delims) return 0;
    /* Leading delimiters are skipped as a run, so "a,,b" gives "a" and "b" with no empty token
       between them. */
    char *p = strtok_next + k_strspn(strtok_next, delims);
    if (!*p) {
        strtok_next = 0;
        return 0;
    }
    char *e = p + k_strcspn(p, delims);
    /* A delimiter is overwritten to end the token and the next call resumes after it; at the end
       of the text, the cleared pointer makes the next call return 0. */
    if (*e) {
        *e = 0;
        strtok_next = e + 1;
    } else {
        strtok_next = 0;
    }
    return p;
}

char *k_strstr(const char *s, const char *sub) {
    if (!s || !sub) return 0;
    u32 n = k_strlen(sub);
    for (; *s; ++s)
        if (k_strncmp(s, sub, n) == 0) return (char *)s;
    /* Reached with n == 0 only when s is empty too: an empty sub is then found at the terminator. */
    return n == 0 ? (char *)s : 0;
}

int k_toupper(int c) {
    c &= 0xFF;
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

int k_tolower(int c) {
    c &= 0xFF;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

void *k_memcpy(void *d, const void *s, u32 n) {
    if (!d || TOO_LONG(n)) return 0;
    u8 *dp = d;
    const u8 *sp = s;
    while (n--) *dp++ = *sp++;
    return d;
}

void *k_memset(void *d, int c, u32 n) {
    if (!d || TOO_LONG(n) || n == 0) return 0;
    u8 *dp = d;
    while (n--) *dp++ = (u8)c;
    return d;
}

void *k_memmove(void *d, const void *s, u32 n) {
    if (!d || TOO_LONG(n)) return 0;
    u8 *dp = d;
    const u8 *sp = s;
    /* A forward copy is right unless d starts inside the source. With d = s + 1 and n = 3 it would
       overwrite s[1] before reading it, so that case copies from the last byte down. */
    if (dp <= sp || dp >= sp + n) {
        while (n--) *dp++ = *sp++;
    } else {
        while (n--) dp[n] = sp[n];
    }
    return d;
}

int k_memcmp(const void *a, const void *b, u32 n) {
    if (!a || !b) return 0;
    const u8 *x = a, *y = b;
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

void *k_memchr(const void *p, int c, u32 n) {
    if (!p || TOO_LONG(n)) return 0;
    const u8 *x = p;
    for (; n; --n, ++x)
        if (*x == (u8)c) return (void *)x;
    return 0;
}

/* The source comes first here, and it is the source that is returned. */
void *k_bcopy(const void *s, void *d, u32 n) {
    if (!s || TOO_LONG(n)) return 0;
    k_memcpy(d, s, n);
    return (void *)s;
}

void *k_bzero(void *d, u32 n) {
    if (!d || TOO_LONG(n) || n == 0) return 0;
    k_memset(d, 0, n);
    return d;
}

int k_abs(int v) { return v < 0 ? -v : v; }

int k_todigit(int c) {
    c &= 0xFF;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    /* Larger than any base, so parse_number's single d >= base test stops at non-digits as well as
       at digits too big for the base. */
    return 9999999;
}

/* Skips white space, takes a '-' if allowed, then lets a prefix override the given base: "0x1F" in
   base 10 gives 1 * 16 + 15 = 31. Values wrap at 32 bits. With no digits the result is 0 and *end
   is set back to s, before any skipped space or prefix. */
static u32 parse_number(const char *s, char **end, int base, int allow_sign, int octal_zero) {
    const char *p = s;
    int neg = 0;
    if (!s) {
        if (end) *end = 0;
        return 0;
    }
    while (*p == ' ' || (*p >= 0x09 && *p <= 0x0D)) ++p;
    if (allow_sign && *p == '-') {
        neg = 1;
        ++p;
    }
    if (base < 2 || base > 36) base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        base = 2;
        p += 2;
    } else if (p[0] == 'o' || p[0] == 'O') {
        base = 8;
        ++p;
    } else if (octal_zero && p[0] == '0') {
        /* The 0 is not skipped, so a plain "0" still counts as a digit; k_atoi reads "017" as 15. */
        base = 8;
    }
    u32 v = 0;
    const char *start = p;
    for (;; ++p) {
        int d = k_todigit(*p);
        if (d >= base) break;
        v = v * (u32)base + (u32)d;
    }
    if (end) *end = (char *)(p == start ? s : p);
    return neg ? 0u - v : v;
}

s32 k_strtol(const char *s, char **end, int base) { return (s32)parse_number(s, end, base, 1, 0); }
u32 k_strtoul(const char *s, char **end, int base) { return parse_number(s, end, base, 0, 0); }
s32 k_atoi(const char *s) { return (s32)parse_number(s, 0, 10, 1, 1); }

char *k_atob(const char *s, s32 *num) {
    char *end;
    s32 v = k_strtol(s, &end, 10);
    if (num) *num = v;
    return end;
}

static u32 rand_state = 0x24040001u;

/* Steps a linear congruential generator and returns bits 16 to 30, a value from 0 to 32767,
   because the low bits of such a state repeat quickly. After k_srand(0) the state becomes 0x3039
   and the first result is 0. */
int k_rand(void) {
    rand_state = rand_state * 0x41C64E6Du + 0x3039u;
    return (int)((rand_state >> 16) & 0x7FFF);
}

void k_srand(u32 seed) { rand_state = seed; }

static void swap_bytes(u8 *a, u8 *b, u32 width) {
    while (width--) {
        u8 t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

/* Insertion sort: stable, no heap, fine for the sizes programs sort here. */
void k_qsort(void *base, u32 count, u32 width, KCompare cmp) {
    u8 *b = base;
    if (!b || !cmp || width == 0) return;
    /* Elements before i are already sorted; element i moves down by neighbour swaps until the one
       before it is not greater. 3 1 2 becomes 1 3 2, then 1 2 3. */
    for (u32 i = 1; i < count; ++i)
        for (u32 j = i; j > 0 && cmp(b + (j - 1) * width, b + j * width) > 0; --j)
            swap_bytes(b + (j - 1) * width, b + j * width, width);
}

void *k_lsearch(const void *key, void *base, u32 count, u32 width, KCompare cmp) {
    u8 *b = base;
    for (u32 i = 0; i < count; ++i)
        if (cmp(key, b + i * width) == 0) return b + i * width;
    return 0;
}

/* The array must be in ascending order under cmp, which gets the key first. The range from lo up
   to but not including hi holds what can still match, and shrinks each round; among equal
   elements, whichever is probed first is returned. */
void *k_bsearch(const void *key, void *base, u32 count, u32 width, KCompare cmp) {
    u8 *b = base;
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        int r = cmp(key, b + mid * width);
        if (r == 0) return b + mid * width;
        if (r < 0) hi = mid;
        else lo = mid + 1;
    }
    return 0;
}
