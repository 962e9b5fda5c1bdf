// Debug commands over the mod session's counters and launch timings, the
// resident packs, the netplay facade, the render thread and frame
// generation, the kernel-bless verdicts, the GL coherence and present logs,
// the shell's present ring, the GPU timeline, the NCLIP statistics and the
// GL frame timings. Texts copied from records are escaped or stripped so
// every reply stays one valid JSON line.
#include "diag/commands/picture_commands.h"

#include "diag/commands/reply_text.h"

#include "compiled/kernel_bless.h"
#include "core/gte/gte_nclip.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/gpu_timeline.h"
#include "diag/json_writer.h"
#include "framegen/frame_gen_diag.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "gpu/ws.h"
#include "mods/resident/report.h"
#include "mods/session/session_state.h"
#include "platform/time.h"
#include "shell/frame/frame.h"
#include "shell/frame/launch_phase.h"
#include "shell/netplay/netplay.h"
#include "shell/present/present.h"
#include "shell/shell_service.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A name without the characters that would break a JSON string.
std::string stripped(const char* text, size_t max) {
    // Null reads as empty text. The limit counts characters kept, not characters read, so dropped
    // ones don't use up room.
    std::string out;
    for (const char* p = text ? text : ""; *p && out.size() < max; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Quotes, backslashes and control bytes are dropped rather than escaped, so the result is
        // never longer than its source: a"b\c becomes abc. Bytes from 0x80 up pass through
        // unchanged.
        if (c == '"' || c == '\\' || c < 0x20) continue;
        out += static_cast<char>(c);
    }
    return out;
}

// A report that grows its buffer through the given sizes until it fits.
template <class Report>
bool grow_report(std::vector<char>& text, std::initializer_list<size_t> sizes, Report report) {
    // The sizes are tried in the order given, so callers list them from small to large. The report
    // runs afresh for each size and must therefore be repeatable.
    for (size_t size : sizes) {
        try {
            // Refilling with zeros wipes whatever a failed smaller attempt left behind, so the
            // callers, which read the buffer as a C string, see just the last attempt.
            text.assign(size, '\0');
        } catch (const std::bad_alloc&) {
            // Running out of memory gives the same false as running out of sizes; both callers
            // answer either case with their "too large" error.
            return false;
        }
        // A nonzero result means the text fitted. The buffer is then left as it is for the caller
        // to read.
        if (report(text.data(), static_cast<u32>(size))) return true;
    }
    return false;
}

// Wraps a bare member list, without braces of its own, in the usual reply. The fallback steps in
// when the writer returned zero or left the text empty, since the comma after "ok":true needs a
// member behind it: id 7 with the render thread's fallback gives {"id":7,"ok":true,"active":0}.
void members_reply(int id, int written, const char* text, const char* fallback) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true," + (written && text[0] ? text : fallback) + "}";
    dbg_reply_raw(out.c_str());
}

}  // namespace

// Reads the counters into three parallel arrays, where one index stands for the same counter in
// names, values and frames, and lists them in the order read.
void cmd_mod_counters(int id, const char*) {
    const char* names[KelvaneV4::MOD_COUNTERS_MAX] = {};
    u64 values[KelvaneV4::MOD_COUNTERS_MAX] = {}, frames[KelvaneV4::MOD_COUNTERS_MAX] = {}, overflow = 0;
    const size_t n = KelvaneV4::mod_counters_read(names, values, frames, KelvaneV4::MOD_COUNTERS_MAX, &overflow);
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" + std::to_string(host_frame_counter()) +
                      ",\"counters\":[";
    // The second bound keeps the index inside the arrays even if the returned count were larger
    // than their length.
    for (size_t i = 0; i < n && i < KelvaneV4::MOD_COUNTERS_MAX; ++i) {
        if (i) out += ',';
        out += "{\"name\":\"" + stripped(names[i], 94) + "\",\"count\":" + std::to_string(values[i]) +
               ",\"last_frame\":" + std::to_string(frames[i]) + "}";
    }
    out += "],\"overflow\":" + std::to_string(overflow) + "}";
    dbg_reply_raw(out.c_str());
}

void cmd_host_launch_timings(int id, const char* line) {
    // The count is clamped before it sizes the vector, so a negative or huge request can't reach
    // the allocation. The same 256 appears again below as the reported capacity and in the
    // overwritten sum; the three must change together.
    const size_t count = static_cast<size_t>(dbg_clamp(dbg_json_int(line, "count", 256), 1, 256));
    std::vector<LaunchPhaseRecord> records(count);
    u64 total = 0;
    const size_t n = mod_launch_timings_read(records.data(), count, &total, nullptr);
    // The overwritten figure is what the total exceeds the capacity by: a total of 300 reports 44,
    // and a total of 256 or less reports 0.
    std::string out = "{\"id\":" + std::to_string(id) +
                      ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                      "\"total\":" + std::to_string(total) +
                      ",\"overwritten\":" + std::to_string(total >= 256 ? total - 256 : 0) + ",\"entries\":[";
    for (size_t i = 0; i < n; ++i) {
        const LaunchPhaseRecord& r = records[i];
        char head[256];
        // The fixed buffer takes the numbers and the stage name. The package and feature labels
        // are appended to the growing string instead, because escaping can lengthen them.
        std::snprintf(head, sizeof head,
                      "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                      "\"duration_us\":%llu,\"ok\":%u,\"package\":\"",
                      i ? "," : "", ull(r.sequence), ull(r.scope_id), ull(r.parent_id), mod_launch_phase_name(r.stage),
                      ull(r.start_us), ull(r.duration_us), r.ok);
        out += head;
        // strnlen stops at the end of the field, so a label that fills its array without a
        // terminator is not read past its end.
        json_escape_append(out, std::string_view(r.package, strnlen(r.package, sizeof r.package)), 384);
        out += "\",\"feature\":\"";
        json_escape_append(out, std::string_view(r.feature, strnlen(r.feature, sizeof r.feature)), 384);
        out += "\",\"labels_truncated\":" + std::to_string(r.labels_truncated) + "}";
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_resident_status(int id, const char*) {
    std::vector<char> text;
    if (!grow_report(text, {4096, 16384, 65536, 262144, 1048576, 4194304},
                     [](char* out, u32 size) { return resident_status_json(out, size); }))
        return dbg_reply_error(id, "resident status too large");
    // The report is spliced in as the value of "packs", so it has to be one complete JSON value by
    // itself.
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"packs\":" + text.data() + "}";
    dbg_reply_raw(out.c_str());
}

void cmd_netplay_status(int id, const char*) {
    char mode[32] = {}, stall[64] = {};
    s32 max_players = 0, players = 0, tick = 0, lead = 0;
    netplay_mode_name(mode, sizeof mode, &max_players, &players);
    netplay_status_text(stall, sizeof stall, &tick, &lead);
    u32 desync_tick = 0, local = 0, remote = 0;
    const int desync = netplay_input_desync(&desync_tick, &local, &remote);
    ReplyText r(768);
    // The whole reply is one piece, and add drops a piece entirely if it doesn't fit. With the
    // mode held to 31 characters and the stall text to 63, it stays well below the 768 capacity.
    // The temporaries from stripped live until the call ends, so their c_str pointers remain valid
    // while add formats them.
    r.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"host\":%d,\"rollback\":%d,\"architecture\":\"%s\",\"max_players\":%d,"
          "\"players\":%d,\"tick\":%d,\"resolved_through\":%u,\"stall\":\"%s\",\"remote_lead\":%d,\"desync\":%d,"
          "\"desync_tick\":%u,\"local_hash\":%u,\"remote_hash\":%u}",
          id, netplay_session_active(), netplay_is_host(), netplay_uses_rollback(), stripped(mode, 31).c_str(),
          max_players, players, tick, netplay_resolved_through(), stripped(stall, 63).c_str(), lead, desync,
          desync_tick, local, remote);
    dbg_reply_raw(r.c_str());
}

void cmd_resident_events(int id, const char* line) {
    const long long lo = dbg_json_int(line, "frame_lo", 0);
    const long long hi = dbg_json_int(line, "frame_hi", -1);
    const long long count = dbg_json_int(line, "count", 4096);
    // A zero or negative count is refused here, unlike in the ring commands below, which raise it
    // to 1.
    if (count <= 0) return dbg_reply_error(id, "count must be positive");
    // A negative lower frame becomes 0.
    const u64 lowest = lo <= 0 ? 0 : static_cast<u64>(lo);
    // Any negative upper frame, including the default of -1, means no upper limit.
    const u64 highest = hi < 0 ? ~0ull : static_cast<u64>(hi);
    // Clamping before the cast keeps a large count from wrapping in 32 bits: 5000000000 becomes
    // 4294967295 rather than 705032704.
    const u32 most = static_cast<u32>(dbg_clamp(count, 1, UINT_MAX));
    std::vector<char> text;
    if (!grow_report(text, {65536, 262144, 1048576, 4194304, 16777216}, [&](char* out, u32 size) {
            return resident_events_json(out, size, lowest, highest, most);
        }))
        return dbg_reply_error(id, "resident events too large");
    // The report is an object of its own. Skipping its opening brace merges its members into the
    // reply, and its closing brace then ends the reply, which is why none is added: {"n":0} for id
    // 3 becomes {"id":3,"ok":true,"n":0}.
    const char* body = text.data()[0] == '{' ? text.data() + 1 : text.data();
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true," + body;
    dbg_reply_raw(out.c_str());
}

void cmd_render_thread(int id, const char*) {
    char text[4096] = {};
    members_reply(id, render_thread_json(text, sizeof text), text, "\"active\":0");
}

void cmd_frame_gen(int id, const char*) {
    char text[4096] = {};
    members_reply(id, frame_gen_json(text, sizeof text), text, "\"enabled\":0");
}

void cmd_kernel_bless(int id, const char*) {
    KernelBlessStats s{};
    mem_kernel_bless_stats(&s);
    // Several reply keys differ from the fields behind them: clean is verdicts_blessed, mismatch
    // is verdicts_changed, native_hits is blessed_answers, verifies is fresh_checks and
    // invalidations is forgotten.
    dbg_reply("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
              "\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,\"patch_skips\":%llu}",
              id, ull(s.entry_count), ull(s.verdicts_blessed), ull(s.verdicts_changed), ull(s.blessed_answers),
              ull(s.fresh_checks), ull(s.forgotten), ull(s.patch_ranges), ull(s.patch_skips));
}

void cmd_gl_coh_ring(int id, const char* line) {
    static const char* const kKinds[] = {"flush", "fill", "copy_src", "copy", "draw", "pack",
                                         "ensure", "present", "upload", "peek", "diff"};
    // This one number sets both how far back the loop starts and how many bytes the reply may
    // hold, at 64 per event.
    const long long n = dbg_clamp(dbg_json_int(line, "n", 200), 1, 8192);
    const long long frame_min = dbg_json_int(line, "frame_min", -1);
    const u64 total = coh_total();
    ReplyText r(static_cast<size_t>(64 * n + 64));
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
    bool first = true;
    // Starts n sequence numbers before the end and walks forward, oldest first: with a total of
    // 1000 and n of 200 it covers 800 to 999.
    for (u64 seq = total > static_cast<u64>(n) ? total - n : 0; seq < total; ++seq) {
        CohRecord c{};
        if (!coh_get(seq, &c)) continue;
        // The frame filter works inside that window and doesn't widen it, so fewer than n events
        // may come back even if older ones would match. A negative frame_min turns it off.
        if (frame_min >= 0 && c.frame < static_cast<u64>(frame_min)) continue;
        if (r.size() >= static_cast<size_t>(64 * n - 64)) break;
        // Kinds count from 1 here, hence the minus one into the name table; 0 or anything above 11
        // prints as "?".
        r.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", ull(c.seq), c.frame,
              c.kind >= 1 && c.kind <= 11 ? kKinds[c.kind - 1] : "?", c.x0, c.y0, c.x1, c.y1);
        first = false;
    }
    // The closing characters go onto a plain string, which has no capacity limit, so the JSON is
    // closed even when the event list used up its budget.
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_gl_present_ring(int id, const char* line) {
    static const char* const kPaths[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
    const long long n = dbg_clamp(dbg_json_int(line, "n", 300), 1, 4096);
    const u64 total = pres_total();
    ReplyText r(static_cast<size_t>(112 * n + 96));
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%llu,\"events\":[", id, ull(total), ull(psx_host_ms()));
    bool first = true;
    for (u64 seq = total > static_cast<u64>(n) ? total - n : 0; seq < total; ++seq) {
        PresentLogEntry e{};
        if (!pres_get(seq, &e)) continue;
        if (r.size() >= static_cast<size_t>(112 * n - 64)) break;
        // Paths count from 0, unlike the kinds in the coherence log, and both ends are checked
        // before the name table is indexed.
        r.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
              ull(e.seq), e.frame, e.path >= 0 && e.path <= 5 ? kPaths[e.path] : "?", e.ticks_ms, e.src[0], e.src[1],
              e.src[2], e.src[3], e.img[0], e.img[1], e.img[2], e.img[3], e.window_probe[0], e.window_probe[1],
              e.window_probe[2], e.gl_error, e.source_probe[0], e.source_probe[1], e.source_probe[2],
              e.source_probe_valid);
        first = false;
    }
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_present_ring(int id, const char* line) {
    static const char* const kKinds[] = {"blank", "native43", "wide", "canonical"};
    const long long n = dbg_clamp(dbg_json_int(line, "n", 300), 1, 4096);
    const u64 total = shell_present_ring_count();
    ReplyText r(static_cast<size_t>(128 * n + 96));
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
    bool first = true;
    for (u64 seq = total > static_cast<u64>(n) ? total - n : 0; seq < total; ++seq) {
        PresentRecord p{};
        if (!shell_present_ring_entry(seq, &p)) continue;
        // The budget is in bytes, not entries: for n of 300 the list stops growing at 38368 of
        // 38496 bytes. Because the walk runs oldest first, stopping here leaves out the newest
        // records.
        if (r.size() >= static_cast<size_t>(128 * n - 32)) break;
        // The sequence number printed is the loop's own, and of ws_flags just the lowest bit is
        // shown.
        r.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%d,%u,%u,%u,%u]", first ? "" : ",", ull(seq), p.frame,
              p.kind <= 3 ? kKinds[p.kind] : "?", p.present_w, p.display_w, p.display_h, p.ws_mode,
              p.ws_flags & 1u, p.fell_back, p.frame_delta, p.height, p.counter_a, p.counter_b, p.wide);
        first = false;
    }
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_gpu_timeline(int id, const char* line) {
    const u64 total = dbg_gpu_timeline_count();
    GpuTimelineRecord newest{}, oldest{};
    // Sequence numbers start at 0, so the newest record is at total - 1. When there is none to
    // read, the frame defaults below fall back to 0.
    const bool any = total > 0 && dbg_gpu_timeline_read(total - 1, &newest);
    // The search starts at the oldest sequence the capacity allows and moves on past records that
    // can't be read. The read that succeeds also fills oldest, which the reply uses for its frame
    // range.
    u64 first_held = total > DBG_GPU_TIMELINE_CAPACITY ? total - DBG_GPU_TIMELINE_CAPACITY : 0;
    while (first_held < total && !dbg_gpu_timeline_read(first_held, &oldest)) ++first_held;
    const long long to = dbg_json_int(line, "to", any ? newest.frame : 0);
    // Both ends are inclusive, so the default covers eight frames: to of 100 gives 93 to 100.
    long long from = dbg_json_int(line, "from", to - 7);
    if (from < 0) from = 0;
    // Since from has already been raised to at least 0, a negative to ends up here as well.
    if (to < from) return dbg_reply_error(id, "to < from");
    // The "frames" pair gives the range held in the ring, not the range asked for, so a client can
    // pick from and to for its next request.
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) +
                      ",\"frames\":[" + std::to_string(any ? oldest.frame : 0) + "," +
                      std::to_string(any ? newest.frame : 0) + "],\"events\":[";
    int listed = 0;
    // The limit of 4096 counts events listed; records skipped by the frame filter don't use it up.
    for (u64 seq = first_held; seq < total && listed < 4096; ++seq) {
        GpuTimelineRecord e{};
        if (!dbg_gpu_timeline_read(seq, &e) || e.frame < from || e.frame > to) continue;
        char piece[160];
        std::snprintf(piece, sizeof piece, "%s[%llu,%llu,%u,\"%s\",%u,%u]", listed ? "," : "", ull(seq), ull(e.cycle),
                      e.frame, dbg_gpu_timeline_op_name(e.op), e.a, e.b);
        out += piece;
        ++listed;
    }
    // Truncated turns true once 4096 events are listed, whether or not further ones match.
    out += std::string("],\"truncated\":") + (listed >= 4096 ? "true" : "false") + "}";
    dbg_reply_raw(out.c_str());
}

void cmd_nclip_stats(int id, const char* line) {
    // The reply shows the state before the request's reset or switch.
    u64 hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_counts(&hits, &fallbacks, &disagreements);
    std::vector<NclipSiteRecord> funcs(GTE_NCLIP_SITES), sites(GTE_NCLIP_SITES);
    const int nf = gte_nclip_site_stats(funcs.data(), GTE_NCLIP_SITES);
    const int ns = gte_nclip_site_stats_alt(sites.data(), GTE_NCLIP_SITES);
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"enabled\":" +
                      std::to_string(gpu_ws_cull_margin_active()) + ",\"exact\":" + std::to_string(gte_precise_nclip()) +
                      ",\"hits\":" + std::to_string(hits) + ",\"fallbacks\":" + std::to_string(fallbacks) +
                      ",\"disagreements\":" + std::to_string(disagreements) + ",\"funcs\":[";
    // Both tables use the same record type, so one lambda prints either. An entry takes at most 59
    // characters with its comma, which fits the 96-byte piece.
    auto list = [&out](const std::vector<NclipSiteRecord>& recs, int n) {
        for (int i = 0; i < n; ++i) {
            char piece[96];
            std::snprintf(piece, sizeof piece, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", recs[i].key, recs[i].count,
                          recs[i].second, recs[i].third, recs[i].last_frame);
            out += piece;
        }
    };
    list(funcs, nf);
    out += "],\"sites\":[";
    list(sites, ns);
    out += "]}";
    dbg_reply_raw(out.c_str());
    if (dbg_json_int(line, "reset", 0) != 0) gte_nclip_stats_clear();
    // Absent or negative leaves the mode alone, 0 switches it off and any positive value switches
    // it on. The "exact" in the reply was read earlier, so a change shows up in the next request.
    const long long exact = dbg_json_int(line, "exact", -1);
    if (exact >= 0) gte_set_precise_nclip(exact != 0 ? 1 : 0);
}

void cmd_frame_perf(int id, const char*) {
    PerfAggregate all{}, wide{}, a43{};
    // The first argument selects the frames: 0 for all, 1 for wide, 2 for 4:3. The full set is
    // read first so that an empty log ends in an error instead of a reply full of zeros.
    perf_aggregate(0, &all);
    if (all.samples == 0)
        return dbg_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    perf_aggregate(1, &wide);
    perf_aggregate(2, &a43);
    u64 bd[9] = {};
    batch_diag(bd);
    // Milliseconds times 1000 over primitives gives microseconds each: 2 ms over 4000 primitives
    // is 0.5. No primitives gives 0, because a division by zero would print as inf or nan, which
    // JSON doesn't allow.
    auto per_prim = [](const PerfAggregate& p) { return p.prims_avg > 0 ? 1000.0 * p.scene_gpu_ms_avg / p.prims_avg : 0.0; };
    // Scene time without the mirror share, held at 0 or above: 5.0 ms with 1.5 ms of mirror leaves
    // 3.5.
    const double canon = wide.scene_gpu_ms_avg - wide.mirror_gpu_ms_avg > 0 ? wide.scene_gpu_ms_avg - wide.mirror_gpu_ms_avg : 0.0;
    // Microseconds per mirror pass, with the same guard against zero: 1.2 ms over 3 passes is 400.
    const double mirror_pass = wide.mirror_passes_avg > 0 ? 1000.0 * wide.mirror_gpu_ms_avg / wide.mirror_passes_avg : 0.0;
    // Values match the format purely by position across all three nested objects, so a new field
    // needs its argument inserted at the same place in the list.
    dbg_reply("{\"id\":%d,\"ok\":true,\"samples\":%llu,\"wide_frames\":%llu,\"frames_4_3\":%llu,\"tex_frac\":%.3f,"
              "\"ws_ablate\":%d,\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],"
              "\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"present_wall_ms_avg\":%.3f,"
              "\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,"
              "\"present_gpu_ms_max\":%.3f,\"prims_avg\":%.0f},"
              "\"wide_16_9\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
              "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
              "\"mirror_gpu_ms_avg\":%.3f,\"mirror_gpu_ms_max\":%.3f,\"canon_gpu_ms_avg\":%.3f,"
              "\"mirror_passes_avg\":%.1f,\"mirror_pass_us\":%.3f,\"cpu_flush_ms_avg\":%.3f,\"cpu_wide_ms_avg\":%.3f,"
              "\"batches_avg\":%.1f,\"wide_sets_avg\":%.1f,\"fbo_creates_avg\":%.2f},"
              "\"a4_3\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
              "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
              "\"cpu_flush_ms_avg\":%.3f,\"batches_avg\":%.1f}}",
              id, ull(all.samples), ull(wide.samples), ull(a43.samples), perf_prim_split(), gl_ws_ablate_mode(),
              ull(bd[0]), ull(bd[1]), ull(bd[2]), ull(bd[3]), ull(bd[4]), ull(bd[5]), ull(bd[6]), ull(bd[7]),
              ull(bd[8]), all.total_ms_avg, all.total_ms_max, all.emu_cpu_ms_avg, all.present_wall_ms_avg,
              all.scene_gpu_ms_avg, all.scene_gpu_ms_max, all.present_gpu_ms_avg, all.present_gpu_ms_max,
              all.prims_avg, ull(wide.samples), wide.total_ms_avg, wide.emu_cpu_ms_avg, wide.scene_gpu_ms_avg,
              wide.scene_gpu_ms_max, wide.present_gpu_ms_avg, wide.prims_avg, per_prim(wide), wide.mirror_gpu_ms_avg,
              wide.mirror_gpu_ms_max, canon, wide.mirror_passes_avg, mirror_pass, wide.cpu_flush_ms_avg,
              wide.cpu_wide_ms_avg, wide.batches_avg, wide.wide_sets_avg, wide.fbo_creates_avg, ull(a43.samples),
              a43.total_ms_avg, a43.emu_cpu_ms_avg, a43.scene_gpu_ms_avg, a43.scene_gpu_ms_max,
              a43.present_gpu_ms_avg, a43.prims_avg, per_prim(a43), a43.cpu_flush_ms_avg, a43.batches_avg);
}

void cmd_batch_sites(int id, const char*) {
    ReplyText r(8192);
    r.add("{\"id\":%d,\"ok\":true", id);
    // Runs twice, textured first and then flat, and both lists share the one 8192-byte reply.
    for (int textured = 1; textured >= 0; --textured) {
        u32 sites[128] = {};
        u64 counts[128] = {};
        const int n = batch_sites(textured, sites, counts, 128);
        r.add(",\"%s\":[", textured ? "tex" : "flat");
        for (int i = 0; i < n && i < 128; ++i) {
            // An entry takes at most 34 characters, so stopping at 8127 still leaves room for the
            // last one and the bracket that closes the list.
            if (r.size() >= 8127) break;
            r.add("%s[%u,%llu]", i ? "," : "", sites[i], ull(counts[i]));
        }
        r.add("]");
    }
    std::string out = r.s + "}";
    dbg_reply_raw(out.c_str());
}
