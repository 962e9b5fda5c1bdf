/* The malloc heap, setjmp / longjmp and FlushCache. */
#include "sample.h"

static unsigned heap[0x1000 / 4];

/* The end is exclusive, and a null pointer counts as outside. */
static int inside_heap(const void *p) {
    return (const char *)p >= (const char *)heap && (const char *)p < (const char *)heap + sizeof heap;
}

void sample_heap(void) {
    /* The pattern makes the k_calloc check below meaningful, as untouched memory would not read as
       zero. It must come before k_InitHeap, whose own words it would overwrite. */
    k_memset(heap, 0xAB, sizeof heap);
    k_InitHeap(heap, sizeof heap);
    char *small = k_malloc(10);
    k_printf("heap: malloc(10) %s\n",
             small && inside_heap(small) && ((unsigned)small & 3) == 0 ? "4-aligned inside the heap" : "wrong");
    k_free(small);

    /* Four blocks of 0x400 fill 0x1000 bytes without the heap's own words:
       three fit, the fourth does not; freed, they merge again. */
    void *b1 = k_malloc(0x400), *b2 = k_malloc(0x400), *b3 = k_malloc(0x400), *b4 = k_malloc(0x400);
    const int three = b1 && b2 && b3;
    k_free(b1);
    k_free(b2);
    k_free(b3);
    void *big = k_malloc(0xC00);
    k_printf("heap: three blocks of 0x400 %s, a fourth %s; freed, 0xc00 %s\n", three ? "fit" : "do not fit",
             b4 ? "fits" : "does not fit", big ? "fits" : "does not fit");
    k_free(big);

    unsigned *zeroed = k_calloc(16, 4);
    int zeros = 0;
    for (int i = 0; zeroed && i < 16; ++i) zeros += zeroed[i] == 0;
    char *text = k_malloc(10);
    k_strcpy(text, "abcdefghi");
    char *grown = k_realloc(text, 64);
    void *from_null = k_realloc(0, 8);
    /* Size 0 frees the block, so from_null is not freed again; afterwards only its address is
       compared. */
    void *to_zero = k_realloc(from_null, 0);
    k_printf("heap: calloc %d of 16 words zero, realloc kept %s, realloc(0, 8) %s, realloc(p, 0) %d\n", zeros,
             grown ? grown : "(null)", from_null && inside_heap(from_null) ? "allocates" : "fails", (int)to_zero);
    k_free(zeroed);
    k_free(grown);
}

static unsigned jump_buffer[12];
/* Static and volatile, so the value survives the jumps, which restore saved registers. */
static volatile int stage;
static volatile int results[3];

void sample_setjmp(void) {
    /* Returns three times: 0 with stage 0, 5 with stage 1, 0 with stage 2. Each stage is advanced
       before its jump; otherwise the same jump would repeat forever. */
    const int r = k_setjmp(jump_buffer);
    results[stage] = r;
    if (stage == 0) {
        stage = 1;
        k_longjmp(jump_buffer, 5);
    }
    if (stage == 1) {
        stage = 2;
        k_longjmp(jump_buffer, 0);  /* 0 stays 0 */
    }
    k_printf("setjmp: first %d, after longjmp(5) %d, after longjmp(0) %d\n", results[0], results[1],
             results[2]);
}

/* A routine written into RAM at run time: li v0, n / jr ra / nop. */
static unsigned routine[4] __attribute__((aligned(16)));

static int run_routine(int n) {
    /* n must be 0 to 0x7FFF, because the immediate is sign-extended and larger values reach the
       opcode bits; 5 gives 0x24020005. */
    routine[0] = 0x24020000u | (unsigned)n;
    routine[1] = 0x03E00008u;
    routine[2] = 0;
    /* Stores do not update the instruction cache, so without the flush the second run could still
       execute the old code and return 5 instead of 9. */
    k_FlushCache();
    return ((int (*)(void))routine)();
}

void sample_flush_cache(void) {
    const int first = run_routine(5);
    const int second = run_routine(9);
    k_printf("FlushCache: the routine returns %d, rewritten %d\n", first, second);
}
