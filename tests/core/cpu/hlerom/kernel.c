/* The B0h event functions of the test ROM's kernel, in C: the same
 * operations on the event control blocks that the runtime's kernel-call
 * tier performs, so one guest program can run either way. */
typedef struct EvCB {
    unsigned cls, status, spec, mode;
    void (*handler)(void);
    unsigned reserved[2];
} EvCB;

#define EVCB_TABLE (*(volatile EvCB**)0xA0000120)
#define EVCB_BYTES (*(volatile unsigned*)0xA0000124)
#define CALL_FN (*(volatile unsigned*)0x80000284)

unsigned kernel_b0(unsigned a0, unsigned a1, unsigned a2, unsigned a3);

unsigned kernel_b0(unsigned a0, unsigned a1, unsigned a2, unsigned a3) {
    EvCB* t = (EvCB*)EVCB_TABLE;
    const unsigned n = EVCB_BYTES / sizeof(EvCB);
    const unsigned fn = CALL_FN;
    const unsigned i = a0 & 0xFFFF;
    unsigned k;
    if (fn == 0x07) {
        for (k = 0; k < n; ++k) {
            if (t[k].status != 0x2000 || t[k].cls != a0 || t[k].spec != a1) continue;
            if (t[k].mode == 0x1000 && t[k].handler) t[k].handler();
            else if (t[k].mode == 0x2000) t[k].status = 0x4000;
        }
        return 0;
    }
    if (fn == 0x08) {
        for (k = 0; k < n; ++k) {
            if (t[k].status != 0) continue;
            t[k].cls = a0;
            t[k].spec = a1;
            t[k].mode = a2;
            t[k].handler = (void (*)(void))a3;
            t[k].status = 0x1000;
            return 0xF1000000u | k;
        }
        return 0xFFFFFFFFu;
    }
    if (i >= n) return 0;
    if (fn == 0x09) {
        t[i].status = 0;
        return 1;
    }
    if (fn == 0x0B) {
        if (t[i].status != 0x4000) return 0;
        t[i].status = 0x2000;
        return 1;
    }
    if (fn == 0x0C || fn == 0x0D) {
        if (t[i].status) t[i].status = fn == 0x0C ? 0x2000 : 0x1000;
        return 1;
    }
    return 0;
}
