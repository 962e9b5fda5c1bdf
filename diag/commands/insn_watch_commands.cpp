// Debug commands: watches on guest instructions and registers (dirty-code
// gate, instruction freeze, s3 smear watch, call/return watch, freeze
// snapshot, ra load watch) and the controls of native overlay execution.
#include "diag/commands/device_commands.h"

#include "core/interp/dirty_log.h"
#include "core/interp/dispatch_diag.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_server.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"

#include <cstring>

namespace {

// Settings and results of the watches reported by this group of commands. Each valid flag belongs
// to the fields beside it and is cleared when its watch is set anew. The freeze address and
// counters live apart in insn_freeze, and the call/return range in its own module.
struct WatchState {
    u32 gate_lo, gate_hi;
    // freeze snapshot
    u32 snap_target, snap_pc, snap_insn, snap_tcb;
    int snap_valid;
    u32 snap_regs[32];
    // s3 smear watch
    u32 s3_lo, s3_hi, s3_excl, s3_pc, s3_insn, s3_old, s3_new, s3_call_target, s3_frame;
    int s3_valid;
    // ra load watch
    u32 ra_watch, ra_load_pc, ra_insn, ra_before, ra_src;
    int ra_valid;
    u32 ra_regs[32];
};
WatchState g_watch{};

// The index is the MIPS register number, so s3 is 19 and ra is 31. add_regs walks the table in
// step with the register arrays.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Parses into a local, so a missing or bad member leaves *out untouched; callers rely on this to
// keep an earlier setting. Bits above 32 are dropped: 0x180010000 becomes 0x80010000.
bool hex_member(const char* line, const char* key, u32* out) {
    u64 v = 0;
    if (!dbg_json_hex(line, key, &v)) return false;
    *out = static_cast<u32>(v);
    return true;
}

// Writes the "regs" member without a comma on either side; the caller puts one before it and
// closes the outer object after it.
void add_regs(ReplyText& r, const u32* regs) {
    r.add("\"regs\":{");
    for (int i = 0; i < 32; ++i) r.add("%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], regs[i]);
    r.add("}");
}

}  // namespace

// Zeroes the gate and the three watches in one assignment. insn_freeze and the call/return range
// are not part of g_watch and keep their values.
void dbg_insn_watch_reset() { g_watch = WatchState{}; }

// Each bound is optional and changes alone, so a request with neither just reports the gate. The
// order of lo and hi is not checked.
void cmd_dirty_insn_gate(int id, const char* line) {
    hex_member(line, "lo", &g_watch.gate_lo);
    hex_member(line, "hi", &g_watch.gate_hi);
    dbg_reply("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, g_watch.gate_lo,
              g_watch.gate_hi);
}

void cmd_insn_freeze(int id, const char* line) {
    u32 addr = 0;
    // Dropping the top three bits maps the cached and uncached MIPS views to one physical address:
    // 0x80012340 and 0xA0012340 both become 0x00012340.
    if (hex_member(line, "addr", &addr)) insn_freeze.addr = addr & 0x1FFFFFFFu;
    // A request without addr still restarts the count, releases the freeze and sets nth back to 1
    // unless it is given. To look without changing anything, use cmd_insn_freeze_status.
    insn_freeze.nth = static_cast<u32>(dbg_clamp(dbg_json_int(line, "nth", 1), 0, UINT32_MAX));
    insn_freeze.count = 0;
    insn_freeze.frozen = 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, insn_freeze.addr, insn_freeze.nth);
}

void cmd_insn_freeze_status(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
              "\"insn_log_seq\":%llu}\n",
              id, insn_freeze.addr, insn_freeze.nth, insn_freeze.count, insn_freeze.frozen,
              static_cast<ull>(dirty_insn_log(nullptr)));
}

void cmd_insn_freeze_target(int id, const char* line) {
    hex_member(line, "target", &g_watch.snap_target);
    // The frozen flag and the snapshot's valid flag are cleared even when no target is given. The
    // address, nth and count of the address freeze stay as they were.
    insn_freeze.frozen = 0;
    g_watch.snap_valid = 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, g_watch.snap_target);
}

void cmd_s3_smear_watch(int id, const char* line) {
    u32 lo = 0;
    // lo is the switch: without it, hi and excl are ignored and the reply is a plain report. With
    // it, hi and excl are zeroed before they are read, so neither carries over from an earlier
    // request. lo alone therefore leaves hi at 0, and "armed", which needs lo < hi, is false.
    if (hex_member(line, "lo", &lo)) {
        g_watch.s3_lo = lo;
        g_watch.s3_hi = 0;
        g_watch.s3_excl = 0;
        hex_member(line, "hi", &g_watch.s3_hi);
        hex_member(line, "excl", &g_watch.s3_excl);
        g_watch.s3_valid = 0;
    }
    const WatchState& w = g_watch;
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
              "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\","
              "\"call_target\":\"0x%08X\",\"frame\":%u}\n",
              id, w.s3_lo < w.s3_hi ? "true" : "false", w.s3_lo, w.s3_hi, w.s3_excl, w.s3_valid, w.s3_pc, w.s3_insn,
              w.s3_old, w.s3_new, w.s3_call_target, w.s3_frame);
}

// One command with several forms, tried in this order: disarm, lo with hi to arm, a nonzero lo
// alone as an error, lo of 0 as the old way to disarm, and otherwise a listing of the records. hi
// alone also ends in the listing.
void cmd_callret_watch(int id, const char* line) {
    char text[32];
    const bool disarm_field = dbg_json_field(line, "disarm", text, sizeof text) != nullptr;
    // Both spellings are accepted: the word true, and a number other than 0. disarm=0 or false
    // counts as not given, and the request goes on to the other forms.
    const bool disarm = disarm_field && (std::strcmp(text, "true") == 0 || dbg_json_int(line, "disarm", 0) != 0);
    u32 lo = 0, hi = 0;
    const bool have_lo = hex_member(line, "lo", &lo), have_hi = hex_member(line, "hi", &hi);
    auto disarmed = [&](const char* note) {
        dbg_callret_set_range(0, 0);
        dispatch_call_watch_clear();
        dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"%s%s%s}\n", id,
                  note ? ",\"note\":\"" : "", note ? note : "", note ? "\"" : "");
    };
    if (disarm) return disarmed(nullptr);
    if (have_lo && have_hi) {
        dbg_callret_set_range(lo, hi);
        // Records of the earlier window are dropped, so that later listings don't mix two ranges.
        dispatch_call_watch_clear();
        // The state is asked back instead of assumed, since an empty window is stored as well but
        // does not arm the watch; the note then says so.
        const bool armed = dbg_callret_watch_active();
        return dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id,
                         dbg_callret_low, dbg_callret_high, armed ? "true" : "false",
                         armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    }
    if (have_lo && lo != 0)
        return dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                         "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; "
                         "window left unchanged\"}\n",
                         id, dbg_callret_watch_active() ? "true" : "false", dbg_callret_low, dbg_callret_high);
    if (have_lo) return disarmed("disarmed (legacy lo=0 spelling; prefer disarm=true)");
    const u64 total = dispatch_call_watch_count();
    // With a total of 10 in a ring that has not filled, n is 10 and the loop reads entries 0 to 9,
    // oldest first. Once the ring has wrapped, reading starts at total - n.
    const u64 n = total < CALLRET_RING ? total : CALLRET_RING;
    const size_t cap = n * 512 + 512;
    ReplyText r(cap);
    r.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
          dbg_callret_watch_active() ? "true" : "false", dbg_callret_low, dbg_callret_high, static_cast<ull>(total));
    for (u64 k = 0; k < n; ++k) {
        // Stopping 88 bytes short of n * 512 leaves 600 bytes of the buffer for one more record
        // and the tail. The subtraction can't wrap, because the loop does not run when n is 0.
        if (r.size() >= n * 512 - 88) break;
        const CallRetRecord e = dispatch_call_watch_entry(total - n + k);
        r.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
              "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
              "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
              "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%llu,\"dblocks\":%llu,\"dexc\":%llu,\"last_func\":\"0x%08X\"}",
              k ? "," : "", static_cast<ull>(e.cycle), e.frame, e.call_pc, e.target, e.outcome, e.sp, e.ra, e.s0, e.s3,
              e.end_pc, e.end_ra, e.end_sp, e.end_s0, e.end_s3, e.end_v0, e.bail, e.rfe_pending, e.exit_kind,
              e.in_exception, static_cast<ull>(e.compiled_hits), static_cast<ull>(e.hand_backs),
              static_cast<ull>(e.interrupt_checks), e.last_dispatch);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

// The register block is printed whatever the valid flag says, so a reader has to check "valid"
// first.
void cmd_insn_freeze_snapshot(int id, const char*) {
    const WatchState& w = g_watch;
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
          "\"target\":\"0x%08X\",",
          id, w.snap_valid, w.snap_pc, w.snap_insn, w.snap_tcb, w.snap_target);
    add_regs(r, w.snap_regs);
    r.s += "}\n";
    dbg_reply("%s", r.c_str());
}

void cmd_ra_load_watch(int id, const char* line) {
    // A new value invalidates the earlier result; without the member the command reports and
    // changes nothing.
    if (hex_member(line, "value", &g_watch.ra_watch)) g_watch.ra_valid = 0;
    const WatchState& w = g_watch;
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
          "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",",
          id, w.ra_watch, w.ra_valid, w.ra_load_pc, w.ra_insn, w.ra_before, w.ra_src);
    add_regs(r, w.ra_regs);
    r.s += "}\n";
    dbg_reply("%s", r.c_str());
}

void cmd_overlay_native_on(int id, const char*) {
    overlay_set_native_exec(true);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_exec\":1}\n", id);
}

void cmd_overlay_native_off(int id, const char*) {
    overlay_set_native_exec(false);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_exec\":0}\n", id);
}

void cmd_overlay_native_block(int id, const char* line) {
    // Clearing comes before adding, so a request with clear=1 and addr replaces the whole list by
    // that one address.
    if (dbg_json_int(line, "clear", 0) != 0) overlay_native_block_clear();
    u32 addr = 0;
    if (hex_member(line, "addr", &addr)) overlay_native_block_add(addr);
    u32 blocked[64];
    const int n = overlay_native_block_list(blocked, 64);
    ReplyText r(2048);
    r.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, n,
          static_cast<ull>(overlay_native_block_hits()));
    // The second bound keeps the loop inside blocked even if n is larger than the array. 64
    // entries of 13 characters take 832 bytes, well within the 2048.
    for (int i = 0; i < n && i < 64; ++i) r.add("%s\"0x%08X\"", i ? "," : "", blocked[i]);
    r.s += "]}\n";
    dbg_reply("%s", r.c_str());
}

void cmd_overlay_cps_probe(int id, const char* line) {
    u32 addr = 0;
    // Arming happens before the read, so the reply already describes the new probe. Without addr
    // the current probe is just read.
    if (hex_member(line, "addr", &addr)) overlay_cps_probe_arm(addr);
    u32 probe = 0, count = 0, chosen_addr = 0, crc = 0;
    s32 ci = 0, ranges = 0, outcome = 0, containing = 0;
    overlay_cps_probe_read(&probe, &count, &chosen_addr, &ci, &ranges, &crc, &outcome, &containing);
    dbg_reply("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
              "\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%u,\"outcome\":%d}\n",
              id, probe, static_cast<ull>(count), chosen_addr, ci, ranges, containing, crc, outcome);
}

void cmd_overlay_capture_dump(int id, const char*) {
    // Flushed first, so the count in the reply is the one after the flush.
    overlay_capture_flush_manual();
    dbg_reply("{\"id\":%d,\"ok\":true,\"capture_entries\":%u}\n", id, overlay_capture_count());
}
