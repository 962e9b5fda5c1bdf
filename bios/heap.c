/* Two heaps of the same form: the kernel heap (B(00h)/B(01h), reset by C(08h))
   that holds the control blocks, and the program's malloc heap (InitHeap).
   Each block has a header word in front: its size in bytes (a multiple of 4)
   with bit 0 set while the block is free. Allocation is first fit; adjacent
   free blocks merge while a search walks over them. */
#include "kernel.h"

typedef struct {
    u32 start, end;  /* guest addresses; start = end: no heap */
} Heap;

static Heap kernel_heap, user_heap;
KernelConf k_conf;

static void heap_init(Heap *h, u32 addr, u32 size) {
    addr = (addr + 3) & ~3u;
    size &= ~3u;
    h->start = addr;
    h->end = addr;
    if (size < 8) return;
    h->end = addr + size;
    *(u32 *)K_PTR(addr) = (size - 4) | 1;
}

static u32 heap_alloc(Heap *h, u32 size) {
    if (size == 0 || size > 0x7FFFFFF0u) return 0;
    size = (size + 3) & ~3u;
    for (u32 at = h->start; at + 4 <= h->end;) {
        u32 *hdr = (u32 *)K_PTR(at);
        u32 len = *hdr & ~3u;
        if (*hdr & 1) {
            /* Merge the free blocks that follow. */
            while (at + 4 + len + 4 <= h->end) {
                u32 *next = (u32 *)K_PTR(at + 4 + len);
                if (!(*next & 1)) break;
                len += 4 + (*next & ~3u);
            }
            *hdr = len | 1;
            if (len >= size) {
                if (len - size >= 8) {
                    *(u32 *)K_PTR(at + 4 + size) = (len - size - 4) | 1;
                    *hdr = size;
                } else {
                    *hdr = len;
                }
                return at + 4;
            }
        }
        at += 4 + len;
    }
    return 0;
}

static void heap_free(Heap *h, u32 addr) {
    if (addr < h->start + 4 || addr >= h->end || (addr & 3)) return;
    *(u32 *)K_PTR(addr - 4) |= 1;
}

void k_sys_init_memory(u32 addr, u32 size) { heap_init(&kernel_heap, addr, size); }
u32 k_sys_malloc(u32 size) { return heap_alloc(&kernel_heap, size); }
void k_sys_free(u32 addr) { heap_free(&kernel_heap, addr); }
void k_init_heap(u32 addr, u32 size) { heap_init(&user_heap, addr, size); }
u32 k_malloc(u32 size) { return heap_alloc(&user_heap, size); }
void k_free(u32 addr) { heap_free(&user_heap, addr); }

u32 k_calloc(u32 n, u32 size) {
    if (size && n > 0x7FFFFFFFu / size) return 0;
    u32 p = k_malloc(n * size);
    if (p) k_memset(K_PTR(p), 0, n * size);
    return p;
}

u32 k_realloc(u32 addr, u32 size) {
    if (!addr) return k_malloc(size);
    if (!size) {
        k_free(addr);
        return 0;
    }
    u32 old = *(u32 *)K_PTR(addr - 4) & ~3u;
    u32 p = k_malloc(size);
    if (!p) return 0;
    k_memcpy(K_PTR(p), K_PTR(addr), old < size ? old : size);
    k_free(addr);
    return p;
}

static u32 zalloc(u32 size) {
    u32 p = k_sys_malloc(size);
    if (p) k_memset(K_PTR(p), 0, size);
    return p;
}

int k_setup_executive(u32 tcbs, u32 events) {
    if (tcbs == 0 || tcbs > 0x100 || events > 0x200) return 0;
    k_sys_init_memory(0x80000000u | K_HEAP_BASE, K_HEAP_SIZE);
    u32 excb = zalloc(4 * 8);
    u32 pcb = zalloc(4);
    u32 tcb = zalloc(tcbs * TCB_SIZE);
    u32 evcb = events ? zalloc(events * EVCB_SIZE) : 0;
    if (!excb || !pcb || !tcb || (events && !evcb)) return 0;
    K_WORD(K_TOT + TOT_EXCB) = excb;
    K_WORD(K_TOT + TOT_EXCB + 4) = 4 * 8;
    K_WORD(K_TOT + TOT_PCB) = pcb;
    K_WORD(K_TOT + TOT_PCB + 4) = 4;
    K_WORD(K_TOT + TOT_TCB) = tcb;
    K_WORD(K_TOT + TOT_TCB + 4) = tcbs * TCB_SIZE;
    K_WORD(K_TOT + TOT_EVCB) = evcb;
    K_WORD(K_TOT + TOT_EVCB + 4) = events * EVCB_SIZE;
    Tcb *t = (Tcb *)K_PTR(tcb);
    for (u32 i = 0; i < tcbs; ++i) t[i].status = TCB_FREE;
    t[0].status = TCB_USED;
    *(u32 *)K_PTR(pcb) = tcb;
    k_conf.tcbs = tcbs;
    k_conf.events = events;
    return 1;
}
