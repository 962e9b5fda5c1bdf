// Debug commands: save-state requests and status, the safe-point status, the
// debug turbo flag, the refused run-control commands, the one-shot dirty
// break, and the read side of the frame history with its RAM snapshot slots.
#include "diag/commands/device_commands.h"

#include "core/cpu/exception.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/json_writer.h"
#include "mods/mod_view.h"
#include "shell/netplay/netplay.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/savestate/savestate_slots.h"

#include <cstring>

namespace {

// Highest slot number that cmd_savestate accepts, counted in: 0 to 11 makes twelve slots. The
// range check and its error text both read it, so they stay in step.
constexpr int SAVESTATE_LAST_SLOT = 11;

const char* flag(int v) { return v ? "true" : "false"; }

// The record of frame f while it lies in the history's window; null outside
// (and when the history has no storage).
const FrameHistoryRecord* history_record(long long f) {
    const FrameHistoryRecord* ring = dbg_frame_history();
    const u64 count = dbg_frame_history_writes();
    if (!ring || f < 0) return nullptr;
    const u64 frame = static_cast<u64>(f);
    // The window runs from oldest up to, but not including, count. With a capacity of N and N + 5
    // writes, oldest is 5 and the newest frame is N + 4. Until the ring has filled, oldest stays
    // 0, because the unsigned subtraction would otherwise wrap.
    const u64 oldest = count > DBG_HISTORY_FRAMES ? count - DBG_HISTORY_FRAMES : 0;
    if (frame < oldest || frame >= count) return nullptr;
    // Frames that lie a whole capacity apart share an index. The window check rules out
    // overwritten frames, but it does not look at the number stored in the record; callers that
    // need that certainty compare rec->frame themselves.
    return &ring[frame % DBG_HISTORY_FRAMES];
}

// Reads a hex member and keeps its low 32 bits, so a parsed 0x180000000 arrives as 0x80000000. On
// failure *out is left untouched and the caller sends the error reply.
bool hex_member(const char* line, const char* key, u32* out) {
    u64 v = 0;
    if (!dbg_json_hex(line, key, &v)) return false;
    *out = static_cast<u32>(v);
    return true;
}

// "start"/"end" of the range commands; false after the error reply.
bool frame_span(int id, const char* line, long long* start, long long* end) {
    *start = dbg_json_int(line, "start", -1);
    *end = dbg_json_int(line, "end", -1);
    // The default of -1 makes a missing member and a negative number end in the same error.
    if (*start < 0 || *end < 0) {
        dbg_reply_error(id, "missing start/end");
        return false;
    }
    // Both ends are included, so a difference of 199 is the limit: 100 to 299 is 200 frames and
    // passes, 100 to 300 is refused. An end before start also passes, and the callers' loops then
    // yield an empty list.
    if (*end >= *start && *end - *start >= 200) {
        dbg_reply_error(id, "max 200 frames per request");
        return false;
    }
    return true;
}

}  // namespace

void cmd_savestate(int id, const char* line) {
    const long long slot = dbg_json_int(line, "slot", -1);
    if (slot < 0) return dbg_reply_error(id, "missing slot");
    // Past this check slot is within 0 to 11, which is what makes the narrowing casts to int below
    // lossless.
    if (slot > SAVESTATE_LAST_SLOT) {
        char text[64];
        std::snprintf(text, sizeof text, "slot %lld out of range (0..%d)", slot, SAVESTATE_LAST_SLOT);
        return dbg_reply_error(id, text);
    }
    char op[16];
    if (!dbg_json_field(line, "op", op, sizeof op)) return dbg_reply_error(id, "missing op");
    const bool save = std::strcmp(op, "save") == 0;
    // From here on op is exactly "save" or "load", so the reply can echo it into the JSON without
    // escaping.
    if (!save && std::strcmp(op, "load") != 0) return dbg_reply_error(id, "op must be save|load");
    int accepted = 0;
    // During a netplay session the request must go through the synced calls, and only the host may
    // make it; a guest is turned away before anything is requested. Without a session the shell is
    // asked directly.
    if (netplay_session_active()) {
        if (!netplay_is_host()) return dbg_reply_error(id, "savestate refused (netplay guest; host-only)");
        accepted = save ? netplay_request_synced_save(static_cast<int>(slot))
                        : netplay_request_synced_load(static_cast<int>(slot));
    } else {
        accepted = save ? savestate_request_save(static_cast<int>(slot)) : savestate_request_load(static_cast<int>(slot));
    }
    if (!accepted)
        return dbg_reply_error(
            id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
    // This reply says that the request was accepted, not that the save or load has finished.
    dbg_reply("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%lld}", id, op, slot);
}

void cmd_savestate_status(int id, const char*) {
    // The shell writes the status as members; they follow "id" and "ok".
    char status[SAVESTATE_STATUS_JSON_MAX] = "";
    savestate_status_json(status, sizeof status);
    // The comma depends on the status text: with an empty one, a fixed comma would leave
    // "ok":true,} and break the JSON.
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}", id, status[0] ? "," : "", status);
}

void cmd_snapshot_status(int id, const char*) {
    // The latch is read once, so the address in the reply and the "safe" answer refer to the same
    // value.
    const u32 pc = cpu_resume_latch();
    dbg_reply("{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%u,\"pc\":\"0x%08X\","
              "\"safe\":%s}",
              id, flag(mod_hook_active()), cpu_host_call_depth(), cpu_resume_kind(), pc, flag(cpu_safe_resume_pc(pc)));
}

void cmd_turbo(int id, const char* line) {
    long long v = dbg_json_int(line, "enabled", -1);
    // "on" is a second spelling, consulted when "enabled" is missing or negative. Zero switches
    // turbo off and a positive number switches it on.
    if (v < 0) v = dbg_json_int(line, "on", -1);
    if (v < 0) return dbg_reply_error(id, "missing enabled");
    dbg_pad_override().turbo = v != 0;
    // Reports what dbg_turbo_enabled gives after the write instead of echoing the request.
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, dbg_turbo_enabled());
}

void cmd_turbo_state(int id, const char*) { dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, dbg_turbo_enabled()); }

// This handler and the next three change no state. They answer with an error that names the reason
// or the queries to use instead.
void cmd_pause(int id, const char*) {
    dbg_reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                        "instead of synthesizing a snapshot");
}
void cmd_continue(int id, const char*) {
    dbg_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}
void cmd_step(int id, const char*) {
    dbg_reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N "
                        "frames synchronously");
}
void cmd_run_to_frame(int id, const char*) {
    dbg_reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring "
                        "buffer instead");
}

void cmd_dirty_break_range(int id, const char* line) {
    u32 lo = 0, hi = 0;
    if (!hex_member(line, "lo", &lo)) return dbg_reply_error(id, "missing lo");
    if (!hex_member(line, "hi", &hi)) return dbg_reply_error(id, "missing hi");
    // The range must hold at least one address. All checks come before the shared record is
    // touched, so a refused request leaves an earlier watch as it was.
    if (lo >= hi) return dbg_reply_error(id, "invalid range");
    DebugDirtyCatch& c = dbg_dirty_catch();
    // The hit total outlives re-arming, while the assignment below resets everything else.
    // Registers captured by an earlier hit therefore cannot appear to belong to the new range.
    const u64 hits = c.hits;
    c = DebugDirtyCatch{};
    c.hits = hits;
    c.lo = lo;
    c.hi = hi;
    c.armed = 1;
    // Called once the range and the armed flag are in place; cmd_dirty_break_clear does the same
    // after dropping the flag. Keep this call behind any change to armed.
    dbg_dispatch_watch_rearm();
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

// Drops only the armed flag. The range, the hit total and the captured registers stay readable
// through cmd_dirty_break_state.
void cmd_dirty_break_clear(int id, const char*) {
    dbg_dirty_catch().armed = 0;
    dbg_dispatch_watch_rearm();
    dbg_reply_ok(id);
}

void cmd_dirty_break_state(int id, const char*) {
    const DebugDirtyCatch& c = dbg_dirty_catch();
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
              "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
              "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
              id, flag(c.armed), c.lo, c.hi, static_cast<ull>(c.hits), c.target, c.ra, c.a0, c.a1, c.a2, c.a3, c.sp,
              c.frame);
}

void cmd_history(int id, const char*) {
    const u64 count = dbg_frame_history_writes();
    // An empty history reports oldest and newest as 0, just as a history holding only frame 0
    // does; count tells the two apart.
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id, static_cast<ull>(count),
              static_cast<ull>(count > DBG_HISTORY_FRAMES ? count - DBG_HISTORY_FRAMES : 0),
              static_cast<ull>(count ? count - 1 : 0));
}

void cmd_get_frame(int id, const char* line) {
    const long long f = dbg_json_int(line, "frame", -1);
    if (f < 0) return dbg_reply_error(id, "missing frame");
    const FrameHistoryRecord* rec = history_record(f);
    if (!rec) return dbg_reply_error(id, "frame not in buffer");
    // The record holds a 32-bit frame number, so the request is cut to the same width before
    // comparing.
    if (rec->frame != static_cast<u32>(f)) return dbg_reply_error(id, "frame record mismatch");
    ReplyText r(8192);
    // One zeroed byte more than the field, so a name that fills the whole array still ends in a
    // terminator.
    char last_func[sizeof rec->last_func + 1] = {};
    std::memcpy(last_func, rec->last_func, sizeof rec->last_func);
    r.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%u,\"cop0_sr\":\"0x%08X\","
          "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
          "\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%u},\"pad_buttons\":\"0x%04X\","
          "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,",
          id, rec->frame, rec->verify, rec->diff_count, rec->sr, rec->cause, rec->epc, rec->i_stat, rec->i_mask,
          rec->disp_x, rec->disp_y, rec->disp_w, rec->disp_h, rec->disp_off, rec->pad, rec->sio_stat, rec->sio_ctrl,
          rec->dispatch_count, static_cast<ull>(rec->frame64));
    // The name goes through json_escape and is appended directly, since quotes or backslashes in
    // it would break the reply.
    r.s += "\"last_func\":\"" + json_escape(last_func) + "\",\"gpr\":[";
    for (int i = 0; i < 32; ++i) r.add("%s\"0x%08X\"", i ? "," : "", rec->gpr[i]);
    r.s += "]}";
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not taken for a conversion.
    dbg_reply("%s", r.c_str());
}

void cmd_frame_range(int id, const char* line) {
    long long start, end;
    if (!frame_span(id, line, &start, &end)) return;
    ReplyText r(51456);
    r.add("{\"id\":%d,\"ok\":true,\"frames\":[", id);
    for (long long f = start; f <= end; ++f) {
        // A frame outside the window still gets an entry, marked unavailable, so the list has one
        // element for each requested frame.
        const FrameHistoryRecord* rec = history_record(f);
        const char* sep = f != start ? "," : "";
        if (rec)
            r.add("%s{\"frame\":%lld,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", sep, f,
                  rec->verify, rec->sr, rec->i_stat, rec->pad);
        else
            r.add("%s{\"frame\":%lld,\"available\":false}", sep, f);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_frame_timeseries(int id, const char* line) {
    long long start, end;
    if (!frame_span(id, line, &start, &end)) return;
    ReplyText r(64256);
    r.add("{\"id\":%d,\"ok\":true,\"ts\":[", id);
    for (long long f = start; f <= end; ++f) {
        // Frames outside the window become null, which keeps positions meaningful: element i
        // belongs to frame start + i.
        const FrameHistoryRecord* rec = history_record(f);
        const char* sep = f != start ? "," : "";
        if (rec)
            r.add("%s{\"f\":%lld,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\","
                  "\"dc\":%u}",
                  sep, f, rec->verify, rec->sr, rec->i_stat, rec->i_mask, rec->pad, rec->dispatch_count);
        else
            r.add("%snull", sep);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_first_failure(int id, const char*) {
    const u64 count = dbg_frame_history_writes();
    // Walks from the oldest kept frame to the newest, so the first match is the earliest failure
    // still in the window, not necessarily the earliest of the run.
    for (u64 f = count > DBG_HISTORY_FRAMES ? count - DBG_HISTORY_FRAMES : 0; f < count; ++f) {
        const FrameHistoryRecord* rec = history_record(static_cast<long long>(f));
        if (!rec) break;
        // The frame comparison skips indices that still hold an older record; a verify value of 0
        // counts as the failure.
        if (rec->frame == static_cast<u32>(f) && rec->verify == 0)
            return dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%u}", id, rec->frame, rec->diff_count);
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void cmd_read_frame_ram(int id, const char* line) {
    const long long f = dbg_json_int(line, "frame", -1);
    if (f < 0) return dbg_reply_error(id, "missing frame");
    // Checked apart from history_record, which returns null for missing storage and for a frame
    // outside the window alike, so that the two get different errors.
    if (!dbg_frame_history()) return dbg_reply_error(id, "ring buffer not allocated");
    const FrameHistoryRecord* rec = history_record(f);
    if (!rec) return dbg_reply_error(id, "frame not in buffer");
    // A frame the step only counted (FMV quiet) leaves an older record at its
    // index: its windows are another frame's memory.
    if (rec->frame != static_cast<u32>(f)) return dbg_reply_error(id, "frame record mismatch");
    u32 addr = 0;
    if (!hex_member(line, "addr", &addr)) return dbg_reply_error(id, "missing addr");
    // A missing len reads one byte. Zero and negative values become 1, and 500 becomes 128, the
    // size of one window.
    const u32 len = static_cast<u32>(dbg_clamp(dbg_json_int(line, "len", 1), 1, 128));
    for (int w = 0; w < 4; ++w) {
        const u64 a = rec->watch_addr[w];
        // The whole range must fit in one window; a range spanning two is not joined. With a
        // window at 0x80010000, address 0x80010070 and len 16 end exactly at its limit and pass,
        // while len 17 does not. The sums are 64-bit, so they cannot wrap near the top of the
        // address space. Address 0 marks an unused window.
        if (a == 0 || a > addr || u64{addr} + len > a + 128) continue;
        ReplyText r(512);
        r.add("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", id, static_cast<int>(f),
              addr, len);
        // The check above keeps this index between 0 and 127.
        for (u32 i = 0; i < len; ++i) r.add("%02x", rec->watch_bytes[w][addr - a + i]);
        r.s += "\"}";
        return dbg_reply("%s", r.c_str());
    }
    dbg_reply_error(id, "address not in any snapshot region for this frame");
}

void cmd_set_snapshot(int id, const char* line) {
    const long long slot = dbg_json_int(line, "slot", -1);
    // Must precede the lookup below, which uses slot as an array index.
    if (slot < 0 || slot > 3) return dbg_reply_error(id, "invalid slot (0-3)");
    u32 addr = 0;
    if (!hex_member(line, "addr", &addr)) return dbg_reply_error(id, "missing addr");
    DebugRamSnapshotSlot& s = dbg_ram_snapshot_slots()[slot];
    s.addr = addr;
    // Setting address 0 is how a slot is switched off. Frames already recorded are unaffected,
    // since cmd_read_frame_ram matches against the addresses kept in each record, not against
    // these slots.
    s.enabled = addr != 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%lld,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void cmd_get_snapshots(int id, const char*) {
    const DebugRamSnapshotSlot* s = dbg_ram_snapshot_slots();
    ReplyText r(1024);
    r.add("{\"id\":%d,\"ok\":true,\"snapshots\":[", id);
    // Disabled slots are listed too, with "active" 0, so a slot's position equals its number.
    for (int i = 0; i < 4; ++i)
        r.add("%s{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", i ? "," : "", i, s[i].addr, s[i].enabled ? 1 : 0);
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}
