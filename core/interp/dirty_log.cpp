/*
 * Keeps the newest record and a running count for each log in one file-local struct, which readers
 * copy out through an optional pointer.
 */
#include "core/interp/dirty_log.h"

namespace {

struct DirtyLogs {
    DirtyBlockRecord block;
    u64 block_count;
    DirtyFlowRecord flow;
    u64 flow_count;
    DirtyInsnRecord insn;
    u64 insn_count;
};
DirtyLogs g_logs{};

}  // namespace

u64 dirty_block_log(DirtyBlockRecord* out) {
    if (out) *out = g_logs.block;
    return g_logs.block_count;
}

u64 dirty_flow_log(DirtyFlowRecord* out) {
    if (out) *out = g_logs.flow;
    return g_logs.flow_count;
}

u64 dirty_insn_log(DirtyInsnRecord* out) {
    if (out) *out = g_logs.insn;
    return g_logs.insn_count;
}

InsnFreeze insn_freeze{};

void dirty_insn_log_note(const DirtyInsnRecord& record) {
    if (insn_freeze.frozen) return;
    g_logs.insn = record;
    // The record's own seq is overwritten: the first one noted gets 0 and leaves the count at 1.
    g_logs.insn.seq = g_logs.insn_count++;
}

void dirty_logs_reset() {
    g_logs = DirtyLogs{};
    insn_freeze = InsnFreeze{};
}
