// Debug commands: the CD-ROM's instant-read budget, interrupt overwrites,
// read bursts and sector timing, the shell's load acceleration with its audio
// sink and load-transition ring, and overlay autocapture and autocompile.
#include "diag/commands/device_commands.h"

#include "core/interp/game_entry.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_server.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "modules/autocompile_backend.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"

#include <cstring>

namespace {

// A writer's members for the reply: the text itself, or the inside of the
// object when the writer wrote one.
std::string object_members(const char* text) {
    std::string s(text);
    // Leading blanks are skipped before the shape is decided. Empty or blank text gives npos and
    // is returned unchanged, so s[open] is read only at a valid index.
    const size_t open = s.find_first_not_of(" \n");
    if (open == std::string::npos || s[open] != '{') return s;
    // The last brace is taken, so nested objects stay whole: {"a":{"b":1}} has open 0 and close
    // 12, and characters 1 to 11 come back. Without a closing brace, close is npos and the rest of
    // the text after the opening brace is returned.
    const size_t close = s.rfind('}');
    return close > open ? s.substr(open + 1, close - open - 1) : std::string();
}

// The switch value "n" when it is 0 or 1, else -1 (only read).
s32 switch_value(const char* line) {
    // The test runs on the 64-bit value before it is narrowed, so 4294967297 gives -1 instead of
    // being cut down to 1. A missing member takes the same -1 path.
    const long long n = dbg_json_int(line, "n", -1);
    return n == 0 || n == 1 ? static_cast<s32>(n) : -1;
}

}  // namespace

void cmd_cdrom_instant_rate(int id, const char* line) {
    const long long n = dbg_json_int(line, "n", 0);
    // A missing, zero or negative n leaves the rate alone, which makes the bare command a query.
    // The reply reads the rate back from the drive code instead of echoing n.
    if (n > 0) cdrom_set_instant_rate(static_cast<s32>(dbg_clamp(n, 1, INT32_MAX)));
    dbg_reply("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_rate());
}

void cmd_cd_overwrite(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
              "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n",
              id);
}

void cmd_cdrom_bursts(int id, const char* line) {
    // The upper bound of 128 is the length of the array below, so the two must change together.
    const int count = static_cast<int>(dbg_clamp(dbg_json_int(line, "count", 32), 1, 128));
    CdromBurst bursts[128];
    const int n = cdrom_burst_history(bursts, count);
    // The reply is sent in pieces that form one JSON object, and the newline comes only with the
    // last piece. "total" is the burst counter, so it can exceed the number of bursts listed.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id, cdrom_burst_count(),
              cdrom_get_instant_rate());
    for (int i = 0; i < n; ++i) {
        const CdromBurst& b = bursts[i];
        // Both end frames count, hence the + 1: a burst from frame 100 to 104 spans 5 frames. The
        // milliseconds are a plain difference.
        dbg_reply("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
                  "\"divisor\":%u}",
                  i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
                  static_cast<ull>(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
    }
    dbg_reply("]}\n");
}

void cmd_cdrom_timing(int id, const char* line) {
    // The reset comes before the read, so a request with reset 1 gets the figures as they stand
    // after it.
    if (dbg_json_int(line, "reset", 0) == 1) cdrom_timing_reset();
    char text[2048] = {};
    cdrom_timing_json(text, sizeof text);
    const std::string members = object_members(text);
    // The comma is added only when there are members to follow; a trailing one after "ok":true
    // would make the reply invalid JSON.
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}\n", id, members.empty() ? "" : ",", members.c_str());
}

void cmd_turbo_loads(int id, const char* line) {
    // One call serves both uses: 0 or 1 sets the switch, -1 leaves it, and the state it returns
    // goes into the reply.
    const s32 enabled = shell_turbo_loads_enabled(switch_value(line));
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}\n",
              id, enabled, cdrom_load_active(), game_entry_reached() ? 1 : 0, static_cast<ull>(shell_turbo_frames()));
}

void cmd_turbo_audio_sink(int id, const char* line) {
    const s32 enabled = shell_turbo_audio_sink_enabled(switch_value(line));
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id, enabled,
              shell_turbo_audio_sink_active(), static_cast<ull>(shell_turbo_discarded_frames()));
}

void cmd_load_transitions(int id, const char* line) {
    const u64 count = static_cast<u64>(dbg_clamp(dbg_json_int(line, "count", 128), 1, LOAD_TRANSITION_RING));
    // Read once, so the reported total and the range walked below agree.
    const u64 total = shell_load_transition_count();
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, static_cast<ull>(total));
    int listed = 0;
    // The smaller of count and total is subtracted, as the unsigned difference would wrap
    // otherwise. Total 10 with count 4 lists 6 to 9; total 3 with count 128 starts at 0. The
    // listing runs oldest first.
    for (u64 seq = total - (count < total ? count : total); seq < total; ++seq) {
        LoadTransitionRecord r{};
        // A sequence number whose record can't be fetched is left out, so the comma depends on how
        // many were listed and not on seq.
        if (!shell_load_transition(seq, &r)) continue;
        dbg_reply("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                  listed++ ? "," : "", static_cast<ull>(seq), r.frame, r.ticks_ms, r.data_reading, r.loading,
                  r.accelerated, r.loading_frames);
    }
    dbg_reply("]}\n");
}

void cmd_autocompile_status(int id, const char*) {
    bool enabled = false;
    u32 triggers = 0;
    u64 last_pressure = 0;
    overlay_autocapture_stats(&enabled, &triggers, &last_pressure);
    u32 multiplier = 0, futile = 0;
    overlay_autocapture_skips(&multiplier, &futile);
    const u64 since = overlay_autocapture_since_sample();
    bool armed = false, pending_snapshot = false, pending_hash = false;
    int writer_state = 0;
    u32 attempts = 0, start_failures = 0;
    overlay_capture_writer_state(&armed, &writer_state, &pending_snapshot, &attempts, &pending_hash, &start_failures);
    char compile[4096] = "{}";
    // A report cut to the buffer would not parse: an empty object instead.
    const int length = overlay_autocompile_status_json(compile, sizeof compile);
    if (length <= 0 || length >= static_cast<int>(sizeof compile)) std::strcpy(compile, "{}");
    // "wedged" needs autocapture to be enabled and more than 30000 ms since the last sample:
    // exactly 30000 still gives 0, and so does any age while it is disabled. "compile" is inserted
    // without quotes because it is itself a JSON object.
    dbg_reply("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,"
              "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,"
              "\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,"
              "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},"
              "\"compile\":%s}\n",
              id, enabled ? 1 : 0, triggers, futile, multiplier, static_cast<ull>(last_pressure),
              static_cast<ull>(overlay_autocapture_insns_pressure()), enabled && since > 30000 ? 1 : 0,
              overlay_autocapture_gate_name(), static_cast<ull>(since), armed ? 1 : 0, writer_state,
              pending_snapshot ? 1 : 0, attempts, pending_hash ? 1 : 0, start_failures, compile);
}

void cmd_autocompile_run(int id, const char*) {
    const AutocompileBackendOps* ops = overlay_autocompile_backend();
    // Both the table and its start entry may be null; the answer is then ok with started 0. The
    // name has the same guard, since %s must not get a null pointer.
    const int started = ops && ops->start ? ops->start() : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started,
              ops && ops->name ? ops->name : "");
}

void cmd_overlay_rescan(int id, const char*) {
    overlay_rescan_cache();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}
