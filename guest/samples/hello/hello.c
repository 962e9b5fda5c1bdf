/* hello: the first guest sample. It runs 64-bit arithmetic through the runtime
   helpers (__divdi3 and friends), memcpy, memmove, memset, memcmp and strlen,
   compares each result with the value the compiler folded from the same
   expression, and records everything in the block of hello.h. main returns the
   number of failures. */
#include "hello.h"
#include "rt.h"

typedef unsigned long long u64;
typedef long long s64;

/* Opaque inputs: volatile, so every operation below happens at run time. */
static volatile u64 big = 0x123456789ABCDEF0ull;
static volatile u64 all_ones = ~0ull;
static volatile u64 divisor = 0x12345ull;
static volatile s64 negative = -0x123456789ABCDll;
static volatile s64 thousand = 1000;
static volatile s64 minus_seven = -7;
static volatile u64 factor = 0x987654321ull;
static volatile int shift = 37;

struct Block {
    unsigned int words[24];
};

static struct Block source_block = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                     13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}};
static struct Block copied_block;

int main(void) {
    struct HelloResults *out = (struct HelloResults *)HELLO_RESULTS_ADDR;
    unsigned int failures = 0;
    int n = 0;

    memset(out, 0, sizeof *out);
    out->magic = HELLO_MAGIC;
    out->count = HELLO_VALUE_COUNT;

#define RECORD(expr, expected)                       \
    do {                                             \
        u64 value_ = (u64)(expr);                    \
        out->values[n++] = value_;                   \
        if (value_ != (u64)(expected)) ++failures;   \
    } while (0)

    RECORD(big / divisor, 0x123456789ABCDEF0ull / 0x12345ull);
    RECORD(big % divisor, 0x123456789ABCDEF0ull % 0x12345ull);
    RECORD(all_ones / 3, ~0ull / 3);
    RECORD(big / factor, 0x123456789ABCDEF0ull / 0x987654321ull);
    RECORD(big % factor, 0x123456789ABCDEF0ull % 0x987654321ull);
    RECORD(negative / thousand, -0x123456789ABCDll / 1000);
    RECORD(negative % thousand, -0x123456789ABCDll % 1000);
    RECORD(negative / minus_seven, -0x123456789ABCDll / -7);
    RECORD(negative % minus_seven, -0x123456789ABCDll % -7);
    RECORD(big * factor, 0x123456789ABCDEF0ull * 0x987654321ull);
    RECORD((s64)negative * minus_seven, -0x123456789ABCDll * -7);
    RECORD(big << shift, 0x123456789ABCDEF0ull << 37);
    RECORD(big >> shift, 0x123456789ABCDEF0ull >> 37);
    RECORD(negative >> shift, -0x123456789ABCDll >> 37);

    /* A struct assignment this large becomes a call to memcpy. */
    copied_block = source_block;
    RECORD(memcmp(&copied_block, &source_block, sizeof copied_block), 0);

    memcpy(out->text, "hello, world", 13);
    memmove(out->text + 7, out->text, 5);  /* "hello, hello" */
    RECORD(strlen(out->text) * 0x100 + (memcmp(out->text, "hello, hello", 13) == 0), 12 * 0x100 + 1);
#undef RECORD

    out->failures = failures + (n != HELLO_VALUE_COUNT);
    out->done = 1;
    return (int)out->failures;
}
