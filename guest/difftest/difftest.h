/* The differential test program's result block, shared with the host test.
 * The program fills it; the host compares it (and all of RAM) between a run
 * in the interpreter alone and a run of the compiled game form. */
#ifndef KELVANE_GUEST_DIFFTEST_H
#define KELVANE_GUEST_DIFFTEST_H

#define DIFFTEST_RESULTS_ADDR 0x80180000u
#define DIFFTEST_MAGIC 0x44494646u /* "DIFF" */
#define DIFFTEST_VALUES 24

typedef struct DifftestResults {
    unsigned magic;
    unsigned done;
    unsigned patched_before; /* the patchable function before it is overwritten */
    unsigned patched_after;  /* the same call after: the new code's result */
    unsigned values[DIFFTEST_VALUES];
    /* Where the hand-written shapes are, for tests that enter them directly. */
    unsigned addr_region_head;
    unsigned addr_region_mid;
    unsigned addr_region_return; /* the return point after the call in the region */
    unsigned addr_runon_a;
    unsigned addr_runon_b;
    unsigned addr_leaf;
    unsigned addr_patch_target;
} DifftestResults;

/* dt_pgxp's packets and results (difftest_pgxp.S), 14 words. */
#define DIFFTEST_PGXP_ADDR 0x80181000u
#define DIFFTEST_PGXP_WORDS 14

/* The patchable function returns x + 1 until the program copies the
 * replacement (x * 3 + 7) over it. */
#define DIFFTEST_PATCH_ARG 5u

#endif
