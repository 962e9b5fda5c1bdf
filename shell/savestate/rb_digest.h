// Digests of the machine for the rollback self-check: one CRC-32 per part of
// the machine, over the bytes the part's own save operation writes (or its
// memory), so that two runs can be compared frame by frame.
#pragma once

#include "input/pad_frame.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

inline constexpr u32 RB_PAD_PORTS = 8;
inline constexpr u32 RB_SIO_PARTS = 5;

// One frame of a self-check window: the pads applied that frame and the
// digests of the machine at its end.
struct SelfcheckFrameRecord {
    PadFrame pads[RB_PAD_PORTS];
    u32 cpu, clk, tim, ram, dirty, title, core;
    u32 av, aux, cd, spad, dma;
    u32 sio[RB_SIO_PARTS];
};

// The seven core digests (cpu, clock, timers, RAM, dirty pages, title hook,
// core) of the machine with the given context into out (which may be null);
// returns the core digest.
u32 rb_digest_core_parts(const CpuContext* ctx, SelfcheckFrameRecord* out);
u32 rb_digest_core(const CpuContext* ctx);
u32 rb_digest_gpu_vram();
u32 rb_digest_spu_state();
u32 rb_digest_spu();
u32 rb_digest_mdec();
u32 rb_digest_aux();
u32 rb_digest_cdrom();
u32 rb_digest_scratchpad();
u32 rb_digest_dma();
// The SIO blob up to the end sio_state_describe reports (or the whole blob).
u32 rb_digest_sio();
// The SIO blob cut at its four block boundaries; all five 0 when the layout
// does not describe the blob.
void rb_digest_sio_parts(u32 out[RB_SIO_PARTS]);
u32 rb_digest_devices();
u32 rb_digest_core_cd(const CpuContext* ctx);

// Every digest of a record (the pads are left as they are).
void selfcheck_digest_frame(const CpuContext* ctx, SelfcheckFrameRecord* out);
