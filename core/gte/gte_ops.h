// The commands of the GTE, each on a working record. `sf` shifts results
// right by 12; `lm` limits IR to 0 instead of -0x8000.
#pragma once

#include "core/gte/gte_regs.h"

struct GteCommandBits {
    u32 word;
    int shift;  // 12 when sf is set
    bool lm;
    u32 mx, v, cv;
};

inline GteCommandBits gte_decode(u32 word) {
    return {word, (word & (1u << 19)) ? 12 : 0, (word & (1u << 10)) != 0, (word >> 17) & 3u,
            (word >> 15) & 3u, (word >> 13) & 3u};
}

void gte_op_op(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_dpcs(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_intpl(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_mvmva(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_ncds(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_cdp(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_ncdt(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_nccs(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_cc(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_ncs(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_nct(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_sqr(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_dcpl(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_dpct(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_avsz3(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_avsz4(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_gpf(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_gpl(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_ncct(GteWorkRegs* r, const GteCommandBits& c);

// The perspective transforms (gte_rtp.cpp).
void gte_op_rtps(GteWorkRegs* r, const GteCommandBits& c);
void gte_op_rtpt(GteWorkRegs* r, const GteCommandBits& c);
// RTPT on the context's words for neutral view settings with no pre-command
// hook, precision shadow, screen-position cache, depth cache or wanted screen
// records; false (nothing changed) when a translation is too large for its
// bounded camera space.
bool gte_rtpt_direct(CpuContext* ctx, u32 command);
