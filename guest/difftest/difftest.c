/* A compute program for the differential test of compiled game code: integer
 * arithmetic, multiply and divide (with the R3000A's division edge results),
 * byte and halfword memory, recursion, calls through pointers, a jump table,
 * unaligned words, GTE moves and a command, projected screen words moved
 * through the CPU (difftest_pgxp.S), system calls, a BREAK guard, delay
 * slots that touch the jump or link register, code that several functions
 * share, a function that runs on into the next, and one function the program
 * overwrites. */
#include "difftest.h"
#include "rt.h"

typedef unsigned u32;
typedef unsigned short u16;
typedef unsigned char u8;

/* difftest_asm.S */
u32 dt_region_head(u32 n);
u32 dt_region_mid(u32 n, u32 acc);
u32 dt_runon_a(u32 x);
u32 dt_runon_b(u32 x);
u32 dt_unaligned(const u8* p, u8* q);
u32 dt_quiet_memory(u32* p, u32 n);
u32 dt_quiet_open(u32* p, u32 n);
u32 dt_quiet_gte(u32* p);
u32 dt_cause(void);
u32 dt_gte(u32 a, u32 b);
u32 dt_pgxp(u32* out); /* difftest_pgxp.S */
u32 dt_leaf(u32 x);
u32 dt_div(u32 n, u32 d);  /* lo ^ (hi * 3) of DIV */
u32 dt_divu(u32 n, u32 d); /* the same of DIVU */
u32 dt_syscall(void);
u32 dt_break_div(u32 n, u32 d);
u32 dt_jalr_slot(u32 x);
u32 dt_jal_slot(u32 x);
u32 dt_patch_target(u32 x);
u32 dt_patch_source(u32 x);
extern u32 dt_patch_words;
u32 dt_region_return_addr(void);

static volatile u32 g_sink;
static u8 g_bytes[64];
static u16 g_halves[32];

static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static u32 __attribute__((noinline)) mix(u32 a, u32 b) {
    u32 x = a * 2654435761u ^ b;
    x ^= x >> 13;
    x = (x << 7) | (x >> 25);
    return x + (u32)((int)a >> 3);
}

/* Division through the asm helpers: C's division traps on a zero divisor. */
static u32 __attribute__((noinline)) divs(u32 seed) {
    u32 acc = 0;
    int i;
    for (i = 0; i < 40; ++i) {
        const u32 n = seed * (u32)(i + 1) - 0x40000000u;
        const u32 d = (u32)((i % 7) - 3); /* includes zero */
        acc = acc * 3 + dt_div(n, d);
        acc = acc * 5 + dt_divu(seed >> (i & 15), d + 4) + dt_divu(n, d);
    }
    acc += dt_div(0x80000000u, 0xFFFFFFFFu); /* the one quotient that overflows */
    acc += dt_div(0x80000000u, 0) + dt_div(5, 0) + dt_divu(seed, 0);
    return acc;
}

static u32 __attribute__((noinline)) memory(u32 seed) {
    u32 i, acc = 0;
    for (i = 0; i < sizeof g_bytes; ++i) g_bytes[i] = (u8)(seed + i * 37);
    for (i = 0; i < 32; ++i) g_halves[i] = (u16)(seed * i + 0x8001);
    for (i = 0; i < sizeof g_bytes; ++i) acc = acc * 31 + (u32)(signed char)g_bytes[i];
    for (i = 0; i < 32; ++i) acc += (u32)(short)g_halves[i] + g_halves[i];
    return acc;
}

static u32 op_add(u32 a, u32 b) { return a + b; }
static u32 op_sub(u32 a, u32 b) { return a - b; }
static u32 op_mul(u32 a, u32 b) { return a * b; }
static u32 op_xor(u32 a, u32 b) { return a ^ b; }
static u32 (*const g_ops[4])(u32, u32) = {op_add, op_sub, op_mul, op_xor};

static u32 __attribute__((noinline)) table(u32 sel, u32 v) {
    switch (sel & 7) {
    case 0: return v + 11;
    case 1: return v ^ 0x5A5A;
    case 2: return v << 3;
    case 3: return v >> 2;
    case 4: return ~v;
    case 5: return v * 7;
    case 6: return v - 99;
    default: return v | 0x100;
    }
}

static u32 __attribute__((noinline)) compute(u32 rounds) {
    u32 acc = 0x1234567u, i;
    for (i = 0; i < rounds; ++i) {
        acc = mix(acc, i);
        acc = g_ops[i & 3](acc, i * 3 + 1);
        acc = table(acc >> 5, acc);
        if ((int)acc < 0) acc += (u32)((unsigned long long)acc * 0x9E3779B9u >> 32);
        acc += (u32)((long long)(int)acc * -12345 >> 16);
    }
    return acc;
}

/* Copies the replacement over the patchable function, word by word, as a
 * loader would. */
static void __attribute__((noinline)) patch(void) {
    volatile u32* dst = (volatile u32*)(void*)dt_patch_target;
    const u32* src = (const u32*)(void*)dt_patch_source;
    u32 i;
    for (i = 0; i < dt_patch_words; ++i) dst[i] = src[i];
}

static u32 quiet_words[24];

int main(void) {
    DifftestResults* r = (DifftestResults*)DIFFTEST_RESULTS_ADDR;
    u8 unaligned_src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    u8 unaligned_dst[12];
    u32 i;
    memset(r, 0, sizeof *r);
    memset(unaligned_dst, 0xEE, sizeof unaligned_dst);
    r->magic = DIFFTEST_MAGIC;
    r->addr_region_head = (u32)dt_region_head;
    r->addr_region_mid = (u32)dt_region_mid;
    r->addr_region_return = dt_region_return_addr();
    r->addr_runon_a = (u32)dt_runon_a;
    r->addr_runon_b = (u32)dt_runon_b;
    r->addr_leaf = (u32)dt_leaf;
    r->addr_patch_target = (u32)dt_patch_target;
    r->values[0] = fib(15);
    r->values[1] = divs(0x9ABCDEF1u);
    r->values[2] = memory(0x77);
    r->values[3] = compute(300);
    r->values[4] = dt_region_head(10);
    r->values[5] = dt_region_mid(6, 100);
    r->values[6] = dt_runon_a(20);
    r->values[7] = dt_runon_b(20);
    r->values[8] = dt_unaligned(unaligned_src + 1, unaligned_dst + 3);
    for (i = 0; i < 12; ++i) r->values[9] += (u32)unaligned_dst[i] << (i % 4 * 8);
    r->values[10] = dt_gte(0x00100020u, 0x00300040u);
    r->values[11] = dt_pgxp((u32*)DIFFTEST_PGXP_ADDR);
    r->values[14] = dt_syscall();
    r->values[15] = dt_break_div(100, 7);
    r->values[16] = dt_break_div(100, 0);
    r->values[17] = dt_jalr_slot(5);
    r->values[18] = dt_jal_slot(5);
    for (i = 0; i < 24; ++i) quiet_words[i] = 0x01010101u * (i + 1) ^ (i << 20);
    r->values[19] = dt_quiet_memory(quiet_words, 8);
    r->values[20] = dt_quiet_open(quiet_words, 6);
    /* Again with the code cached, so its quiet form runs. */
    for (i = 0; i < 3; ++i) r->values[21] = r->values[21] * 31 + dt_quiet_gte(quiet_words + 8);
    r->values[22] = dt_cause();
    r->patched_before = dt_patch_target(DIFFTEST_PATCH_ARG);
    patch();
    r->patched_after = dt_patch_target(DIFFTEST_PATCH_ARG);
    /* Back in compiled code: a long stretch of work after the patched call. */
    r->values[12] = compute(2000);
    r->values[13] = dt_leaf(r->values[12]);
    g_sink = r->values[13];
    r->done = 1;
    return 0;
}
