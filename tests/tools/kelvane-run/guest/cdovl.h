/* cdovl's result block, shared with the host test. */
#ifndef KELVANE_TESTS_CDOVL_H
#define KELVANE_TESTS_CDOVL_H

#define CDOVL_RESULTS_ADDR 0x80180000u
#define CDOVL_MAGIC 0x4C564F43u /* "COVL" */

/* What the replaced functions return: the slot's own code, and the overlays
   that CD-ROM DMA brings over the slot and over the kernel's pad function. */
#define CDOVL_SLOT_OLD 0x11u
#define CDOVL_SLOT_NEW 0x77u
#define CDOVL_KERNEL_NEW 0x55u

typedef struct CdovlResults {
    unsigned magic;
    unsigned done;
    unsigned slot_before;     /* the compiled slot function, called twice */
    unsigned slot_read;       /* bytes the first overlay read returned */
    unsigned slot_after;      /* the slot after the overlay came in */
    unsigned kernel_address;  /* the kernel function the second overlay replaces */
    unsigned kernel_read;
    unsigned kernel_after;
} CdovlResults;

#endif
