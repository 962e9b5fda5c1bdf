/* The C library of the A table: numbers (with strtol's and atoi's quirks),
   strings, memory functions, the random generator, qsort and bsearch. */
#include "sample.h"

/* Offset of p from base, -1 for a null pointer. */
static int at(const void *base, const void *p) {
    /* A search that finds nothing hands back null, which becomes -1 here, while a hit prints as a
       byte offset that doesn't depend on where the data lies. */
    return p ? (int)((const char *)p - (const char *)base) : -1;
}

/* Ends no line, so several dumps can share one. It takes a length because the bytes may hold zeros
   or lack a terminator. */
static void print_bytes(const char *label, const void *p, int n) {
    k_printf("%s", label);
    /* Through unsigned char a byte of 0x80 or more stays two digits; sign-extended it would print
       as eight. */
    for (int i = 0; i < n; ++i) k_printf("%02x", ((const unsigned char *)p)[i]);
}

void sample_numbers(void) {
    char *end;
    const int hex = k_strtol("  -0x1A", &end, 10);  /* the prefix beats the base */
    /* Kept in a variable because the test below compares end with this very address, and two equal
       literals need not share one. */
    const char *plus = "+5";
    const int signed_plus = k_strtol(plus, &end, 10);
    const int stopped_at_start = end == plus;
    const int binary = k_strtol("0b101", &end, 16);
    const int octal = k_strtol("o17z", &end, 10);
    /* Read at once, since the next strtol call overwrites end. */
    const char stop = *end;
    const int base36 = k_strtol("zz", &end, 36);
    const int bad_base = k_strtol("123", &end, 40);
    const unsigned big = k_strtoul("4294967295", &end, 10);
    k_printf("numbers: strtol %d %d(%s) %d %d(%c) %d %d, strtoul %u\n", hex, signed_plus,
             stopped_at_start ? "stops at '+'" : "reads '+'", binary, octal, stop, base36, bad_base,
             big);
    k_printf("numbers: atoi %d %d %d, abs %d %d\n", k_atoi("010"), k_atoi("0x10"), k_atoi(" -12"),
             k_abs(-5), k_abs(7));
    k_srand(1);
    /* Separate declarators run from left to right. As printf arguments the four calls would have
       no fixed order, and the numbers could swap places. */
    const int r1 = k_rand(), r2 = k_rand(), r3 = k_rand(), r4 = k_rand();
    k_printf("numbers: rand after srand(1) %d %d %d %d\n", r1, r2, r3, r4);
}

void sample_strings(void) {
    char buf[32];
    k_strcpy(buf, "foo");
    k_strcat(buf, "bar");
    k_strncat(buf, "bazqux", 3);
    k_printf("strings: %s %d, strcpy to null %d, strlen(null) %d\n", buf, k_strlen(buf),
             (int)k_strcpy(0, "x"), k_strlen(0));
    /* 0xE9 is 233 as an unsigned char but -23 as a signed one, so the sign of the second result
       tells how the kernel compares bytes. */
    k_printf("strings: strcmp %d %d %d, null %d %d %d, strncmp %d %d\n", k_strcmp("abc", "abd"),
             k_strcmp("a", "\xE9"), k_strcmp("abc", "abc"), k_strcmp(0, 0), k_strcmp("a", 0),
             k_strcmp(0, "a"), k_strncmp("abcX", "abcY", 3), k_strncmp("abcX", "abcY", 4));

    char pad[8], cut[8];
    /* The '#' fill (23 in hex) makes bytes that strncpy leaves alone visible: standard behaviour
       gives 616200000023 for pad and 61626323 for cut, which gets no terminator. */
    k_memset(pad, '#', sizeof pad);
    k_memset(cut, '#', sizeof cut);
    k_strncpy(pad, "ab", 5);
    k_strncpy(cut, "abcdef", 3);
    print_bytes("strings: strncpy pads ", pad, 6);
    print_bytes(" cuts ", cut, 4);
    k_printf("\n");

    const char *h = "hello";
    k_printf("strings: strchr %d %d %d %d, strpbrk %d %d, strspn %d, strcspn %d\n",
             at(h, k_strchr(h, 'l')), at(h, k_strrchr(h, 'l')), at(h, k_strchr(h, 0)),
             at(h, k_strchr(h, 'z')), at(h, k_strpbrk(h, "ol")), at(h, k_strpbrk(h, "xyz")),
             k_strspn("aabbc", "ab"), k_strcspn(h, "lo"));
    /* The match at offset 1 overlaps a failed try at 0, so a search that resumes after the
       mismatch would miss it. */
    const char *a = "aaab";
    k_printf("strings: strstr %d %d %d\n", at(a, k_strstr(a, "aab")), at(h, k_strstr(h, "")),
             at(h, k_strstr(h, "lx")));

    /* An array rather than a pointer to a literal, because strtok writes terminators into it;
       printing it afterwards shows the cut. */
    char line[] = "a,b,,c";
    const char *t1 = k_strtok(line, ",");
    const char *t2 = k_strtok(0, ",");
    const char *t3 = k_strtok(0, ",");
    const char *t4 = k_strtok(0, ",");
    k_printf("strings: strtok %s %s %s %s, source %s\n", t1, t2, t3, t4 ? t4 : "(end)", line);
    /* 0x161 has 'a' in its low byte, so the result shows whether higher bits count. */
    k_printf("strings: toupper %02x %02x %02x, tolower %02x %02x\n", k_toupper('a'),
             k_toupper(0x161), k_toupper('1'), k_tolower('Z'), k_tolower(0xC9));
}

void sample_memory_functions(void) {
    char fwd[8] = "abcdef", back[8] = "abcdef";
    /* The destination overlaps the source from above, so the copy must run backwards; an exact
       four-byte move gives aabcdf. The next call overlaps the other way and gives cdefef. */
    k_memmove(fwd + 1, fwd, 4);
    k_memmove(back, back + 2, 4);
    char buf[8];
    const int set_none = (int)k_memset(buf, 'x', 0);
    /* Compared with buf rather than printed, as a stack address would tie the output to the build. */
    const int set_three = k_memset(buf, 'x', 3) == buf;
    const int copy_null = (int)k_memcpy(0, "abc", 3);
    k_printf("memory: memmove %s %s, memcmp %d %d %d, memchr %d %d\n", fwd, back,
             k_memcmp("abc", "abd", 3), k_memcmp("abc", "abc", 3), k_memcmp("b", "a", 1),
             at("hello", k_memchr("hello", 'l', 5)), at("hello", k_memchr("hello", 'l', 2)));
    char src[4] = {1, 2, 3, 4}, dst[4] = {0};
    const int bcopy_src = k_bcopy(src, dst, 4) == src;
    /* Clears only after bcopy has read src; the third byte, still 3, shows that just two were
       cleared. */
    k_bzero(src, 2);
    k_printf("memory: memset n=0 gives %d, n=3 gives dst %d, memcpy to null %d, bcopy %d %d gives src %d, "
             "bzero %d %d %d\n",
             set_none, set_three, copy_null, dst[0], dst[3], bcopy_src, src[0], src[1], src[2]);
}

/* The difference gives the sign qsort and bsearch need, provided it fits an int, as it does for
   the values here. */
static int compare_ints(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

struct Record {
    int key;
    char name[4];
};
static int compare_records(const void *a, const void *b) {
    return ((const struct Record *)a)->key - ((const struct Record *)b)->key;
}

void sample_sorting(void) {
    /* 19 appears twice to bring in equal keys. Sorted, the order is -7 0 3 19 19 42 88. */
    int v[7] = {42, -7, 19, 0, 88, 19, 3};
    k_qsort(v, 7, sizeof v[0], compare_ints);
    k_printf("sort: qsort");
    for (int i = 0; i < 7; ++i) k_printf(" %d", v[i]);
    const int present = 42, absent = 4;
    /* Dividing turns the byte offset 20 into index 5. The absent key's result stays undivided,
       because -1 / 4 would be 0 and look like a hit. */
    k_printf(", bsearch 42 at %d, 4 at %d\n",
             at(v, k_bsearch(&present, v, 7, sizeof v[0], compare_ints)) / 4,
             at(v, k_bsearch(&absent, v, 7, sizeof v[0], compare_ints)));
    /* Each name matches its key, so the printed names show whether whole 8-byte elements moved. */
    struct Record r[3] = {{3, "ccc"}, {1, "aaa"}, {2, "bbb"}};
    k_qsort(r, 3, sizeof r[0], compare_records);
    k_printf("sort: records %s %s %s\n", r[0].name, r[1].name, r[2].name);
}
