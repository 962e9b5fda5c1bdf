// The last-entry logs of the dirty-RAM path (guest code in RAM run without a
// compiled form): one record each of the last block entered, the last flow
// change and the last instruction noted, with the count of records ever
// written. The instruction log is filled through dirty_insn_log_note; nothing
// writes the block and flow logs yet, so their counts stay 0.
#pragma once

#include "kelvane/types.h"

struct DirtyBlockRecord {
    u64 seq;
    u32 target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
};
struct DirtyFlowRecord {
    u64 seq;
    u32 pc, target, ra, a0, a1, a2, a3, sp, frame;
};
struct DirtyInsnRecord {
    u64 seq;
    u32 pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
    u32 current_tcb, task_ptr, task_mode, task_submode, frame;
    u8 transferred;
};

// The log's record and its count (a log of capacity 1).
u64 dirty_block_log(DirtyBlockRecord* out);
u64 dirty_flow_log(DirtyFlowRecord* out);
u64 dirty_insn_log(DirtyInsnRecord* out);
// Replaces the instruction log's record (its seq becomes the count before);
// nothing while the instruction freeze holds.
void dirty_insn_log_note(const DirtyInsnRecord& record);

// The instruction freeze: the dispatch-miss path counts runs of the
// instruction at addr (physical; 0 = off) and freezes the instruction log at
// the nth; a dispatch into the exception vectors (physical below 0x40) freezes
// it too. Only the debug requests clear the flag.
struct InsnFreeze {
    u32 addr, nth, count;
    int frozen;
};
extern InsnFreeze insn_freeze;
inline void insn_freeze_count(u32 pc) {
    if (insn_freeze.addr != 0 && (pc & 0x1FFFFFFFu) == insn_freeze.addr && ++insn_freeze.count == insn_freeze.nth)
        insn_freeze.frozen = 1;
}
// All three logs empty and the freeze off (tests).
void dirty_logs_reset();
