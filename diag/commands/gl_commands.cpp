// Debug commands for the GL renderer's post-processing and rasterizer
// options, its VRAM peeks against the CPU copy, and the render passes, the
// VR bridge and stereo capture. Out-of-range option values are mapped as the
// options map them, never refused.
#include "diag/commands/picture_commands.h"

#include "diag/commands/reply_text.h"

#include "core/interp/dispatch_miss.h"
#include "diag/server/dbg_server.h"
#include "diag/json_writer.h"
#include "framegen/render_pass_diag.h"
#include "gl/gl_options.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_info.h"
#include "gpu/renderer.h"
#include "input/mod_input.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A fraction after the first colon that follows "key" (a quoted value reads
// as 0); -1 when the key or the colon is absent.
double fraction_member(const char* line, const char* key) {
    // The quotes are part of the search text, so "strength" does not match inside a longer key. It
    // is a plain text search, not a parse: the first occurrence in the line wins, even if it lies
    // within a value. For "strength":0.5 the result is 0.5.
    const std::string quoted = std::string("\"") + key + "\"";
    const char* p = std::strstr(line, quoted.c_str());
    if (!p) return -1.0;
    p = std::strchr(p + quoted.size(), ':');
    if (!p) return -1.0;
    // strtod skips leading blanks and gives 0 when no number follows. A caller cannot tell a given
    // -1 from an absent key, so -1 must stay outside the useful range of a member read this way.
    return std::strtod(p + 1, nullptr);
}

// A null pointer becomes an empty string, so callers can pass status texts that were never set.
// max is handed on to json_escape as the limit.
std::string escaped(const char* text, size_t max) { return json_escape(text ? text : "", max); }

// Serves both the plain stats command and the control command, so that a client gets the same
// object after a change as after a query.
void openxr_stats_reply(int id) {
    VrStatus v{};
    vr_get_status(&v);
    std::string out;
    // The escaped() temporaries live until the end of this whole call, so their c_str() pointers
    // stay valid while the text is formatted. Storing such a pointer in a variable beforehand
    // would leave it dangling. A null stage reads as "off", other null texts as empty.
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,"
           "\"tracking\":%u,\"frame_open\":%u,\"result\":%d,\"stage\":\"%s\",\"runtime\":\"%s\",\"last_failure\":\"%s\","
           "\"last_failure_result\":%d,\"view_flags\":%llu,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
           "\"failures\":%llu,\"predicted_time\":%llu,\"ipd_m\":%.6f,\"units_per_meter\":%.6f,\"gl_version\":%llu,"
           "\"min_gl_version\":%llu,\"max_gl_version\":%llu,\"swapchain_format\":%lld,\"submitted_layer\":%u,"
           "\"quad_submitted\":%llu,\"submitted_source\":%u,\"native_submitted\":%llu,\"submitted_native_frame\":%llu,"
           "\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,\"losses\":%llu}",
           id, v.compiled, v.enabled, v.initialized, v.running, v.state, v.tracking, v.frame_open, v.result,
           escaped(v.stage ? v.stage : "off", 64).c_str(), escaped(v.runtime, 128).c_str(),
           escaped(v.last_failure, 256).c_str(), v.last_failure_result, ull(v.view_flags), ull(v.waits),
           ull(v.submitted), ull(v.empty), ull(v.failures), ull(v.predicted_time), static_cast<double>(v.ipd_m),
           v.units_per_meter, ull(v.gl_version), ull(v.min_gl_version), ull(v.max_gl_version),
           static_cast<long long>(v.swapchain_format), v.submitted_layer, ull(v.quad_submitted), v.submitted_source,
           ull(v.native_submitted), ull(v.submitted_native_frame), v.quad_distance_m, v.quad_width_m, v.quad_height_m,
           ull(v.losses));
    dbg_reply_raw(out.c_str());
}

// A member switch: applied when the value is 0 or more.
template <class Set>
void apply_switch(const char* line, const char* key, Set set) {
    // An absent key reads as -1, which makes the command a plain query; an explicit negative value
    // does the same. The callers then read the setting back through its getter, so the reply shows
    // what was really taken, not what was asked.
    const long long v = dbg_json_int(line, key, -1);
    if (v >= 0) set(v);
}

// Arms a dump for either kind; the kinds share the path argument and differ in how they treat
// count. The path is checked first, so a request lacking both a path and a valid count gets the
// path error.
void dump_path_reply(int id, const char* line, bool stereo) {
    const long long count = dbg_json_int(line, "count", 1);
    char path[400];
    if (!dbg_json_field(line, "path", path, sizeof path)) return dbg_reply_error(id, "missing path");
    if (stereo) {
        // The stereo dump refuses a count outside 1 to 100, and this test also means the cast to
        // int loses nothing.
        if (count < 1 || count > 100) return dbg_reply_error(id, "count must be 1..100");
        stereo_dump_arm(path, static_cast<int>(count));
    } else {
        // The pass dump bends the count into -1 to 1048576 instead of refusing it. The reply below
        // echoes the requested count: 2000000 arms 1048576 but is answered with 2000000.
        pass_dump_arm(path, static_cast<int>(dbg_clamp(count, -1, 1 << 20)));
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%lld}", id, count);
}

}  // namespace

// ---- post-processing and rasterizer options ------------------------------------

void cmd_post_aa(int id, const char* line) {
    // A mode above 2 falls back to 0, not to 2, so 5 switches to mode 0. The comparison is made on
    // the wide value before the cast; otherwise 4294967297 would typically wrap to 1 and pass as a
    // valid mode.
    apply_switch(line, "mode", [](long long v) { post_aa(v > 2 ? 0 : static_cast<int>(v)); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d,\"passes\":%llu,\"gpu_us\":%.1f}", id, get_post_aa(),
              ull(post_aa_stats()), post_aa_gpu_time());
}

void cmd_fmv_chroma(int id, const char* line) {
    // 0 turns the option off and any positive value turns it on. The same reading of "on" applies
    // to the other on/off options that go through apply_switch.
    apply_switch(line, "on", [](long long v) { fmv_chroma(v != 0); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"frames\":%llu}", id, get_fmv_chroma(), ull(fmv_chroma_stats()));
}

void cmd_texture_lod(int id, const char* line) {
    long long mode = dbg_json_int(line, "mode", -1), aniso = dbg_json_int(line, "aniso", -1);
    // The setter takes both values at once, so a missing one is filled in from the current setting
    // and stays unchanged. With neither given, no setter is called. For example, an aniso of 32
    // alone keeps the mode and sets 16, and an aniso of 0 becomes 1.
    if (mode >= 0 || aniso >= 0) {
        if (mode < 0) mode = get_texture_lod();
        if (aniso < 0) aniso = get_texture_aniso();
        texture_lod(mode != 0, static_cast<int>(dbg_clamp(aniso, 1, 16)));
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d,\"aniso\":%d}", id, get_texture_lod(), get_texture_aniso());
}

void cmd_accurate_blending(int id, const char* line) {
    apply_switch(line, "on", [](long long v) { accurate_blending(v != 0); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_accurate_blending());
}

void cmd_texture_filter(int id, const char* line) {
    // The clamp merely keeps the cast to int exact. Unlike the options with a fallback to 0 here,
    // a large mode is passed on for the backend to judge, and the reply shows its answer.
    apply_switch(line, "mode", [](long long v) { backend_texture_filter(static_cast<int>(dbg_clamp(v, 0, 1 << 20))); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, backend_get_texture_filter());
}

void cmd_bloom(int id, const char* line) {
    // One call both passes the settings in and fills b for the reply, so apply_switch is not used.
    // Absent members travel as -1. strength and threshold are fractions and so go through
    // fraction_member rather than the integer reader.
    BloomDebug b{};
    bloom_debug(static_cast<float>(fraction_member(line, "strength")), static_cast<float>(fraction_member(line, "threshold")),
                static_cast<int>(dbg_clamp(dbg_json_int(line, "time", -1), -1, 1 << 30)), &b);
    dbg_reply("{\"id\":%d,\"ok\":true,\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,\"timed\":%llu,"
              "\"us_mean\":%.1f,\"gen_timed\":%llu,\"gen_us_mean\":%.1f,\"reused\":%llu}",
              id, static_cast<double>(b.strength), static_cast<double>(b.threshold), ull(b.passes), ull(b.timed),
              b.us_mean, ull(b.gen_timed), b.gen_us_mean, ull(b.reused));
}

void cmd_dithering(int id, const char* line) {
    // Modes above 2 select 0, tested before the cast as in cmd_post_aa.
    apply_switch(line, "mode", [](long long v) { dithering(v > 2 ? 0 : static_cast<int>(v)); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, get_dithering());
}

void cmd_gl_ws_ablate(int id, const char* line) {
    // Here the highest mode is 3, and larger values again select 0.
    apply_switch(line, "mode", [](long long v) { set_ws_ablate(v > 3 ? 0 : static_cast<int>(v)); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_ws_ablate_mode());
}

void cmd_gl_interp(int id, const char*) {
    // Joins two separate snapshots: the rates and swap count come from d, the frame source and its
    // capture counts from s. Both structs start zeroed, so a field that is not filled in reads 0
    // rather than stack garbage.
    InterpolationDiag d{};
    interpolation_diag(&d);
    InterpolationSourceDiag s{};
    interpolation_source_diag(&s);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
              "\"swaps\":%llu,\"source\":\"%s\",\"flip_period\":%.3f,\"captures\":%llu,\"duplicates\":%llu}",
              id, d.enabled, d.suspended, d.history, d.host_hz, d.target_hz, ull(d.swaps),
              s.flip_source ? "flip" : "vblank", s.flip_period, ull(s.captures), ull(s.duplicates));
}

void cmd_gl_wide_fast(int id, const char* line) {
    apply_switch(line, "on", [](long long v) { set_wide_fast(v != 0); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_wide_fast());
}

void cmd_gl_texwin_batch(int id, const char* line) {
    apply_switch(line, "on", [](long long v) { set_texture_window_batching(v != 0); });
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_texture_window_batching());
}

void cmd_synth_recurse(int, const char*) {}

void cmd_gl_fbo_peek(int id, const char* line) {
    // x and y may still lie outside the picture after the clamp, including below zero; fbo_peek
    // decides on the rectangle and its refusal becomes the error reply. Without arguments the
    // request is 8 by 1 pixels at the origin.
    const long long x = dbg_clamp(dbg_json_int(line, "x", 0), -4096, 4096);
    const long long y = dbg_clamp(dbg_json_int(line, "y", 0), -4096, 4096);
    const long long w = dbg_clamp(dbg_json_int(line, "w", 8), 1, 128);
    const long long h = dbg_clamp(dbg_json_int(line, "h", 1), 1, 128);
    // Both sides are already between 1 and 128, so the product is at least 1 and at most 16384
    // pixels. Raising the limits raises the reply with it, at four hex digits a pixel.
    std::vector<u16> px(static_cast<size_t>(w * h));
    if (!fbo_peek(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h), px.data()))
        return dbg_reply_error(id, "GL pipeline inactive or rect out of range");
    // The mirror state is read after the peek, so gpu_dirty, pending and pack describe things as
    // the peek left them.
    GlMirrorDiag d{};
    diag(&d);
    std::string out;
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"x\":%lld,\"y\":%lld,\"w\":%lld,\"h\":%lld,\"gpu_dirty\":%d,"
           "\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
           id, x, y, w, h, d.gpu_dirty, d.pending_count, d.pending_x0, d.pending_y0, d.pending_x1, d.pending_y1,
           d.pack_valid, d.pack_x0, d.pack_y0, d.pack_x1, d.pack_y1);
    // Four digits a pixel with no separator, so pixel k of the buffer starts at digit 4k. The zero
    // padding is what keeps that rule true: 0x001F must be sent as 001f.
    for (u16 p : px) reply_append(out, "%04x", p);
    out += "\"}";
    dbg_reply_raw(out.c_str());
}

void cmd_gl_vram_diff(int id, const char*) {
    // The comparison fills the whole result, and a refusal ends the command before the mirror
    // state is read. The reply gives the mismatch count and bounding box, followed by the sample
    // pixels.
    VramDiffResult r{};
    if (!vram_diff(&r)) return dbg_reply_error(id, "GL pipeline inactive");
    GlMirrorDiag d{};
    diag(&d);
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[",
           id, r.mismatches, r.min_x, r.min_y, r.max_x, r.max_y, d.gpu_dirty);
    // The loop follows r.samples, not the mismatch count, as the sample arrays have a length of
    // their own. The order inside a sample is x, y, GL value, CPU value, as the key name spells
    // out.
    for (int i = 0; i < r.samples; ++i)
        reply_append(out, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", r.sample_x[i], r.sample_y[i], r.sample_gl[i],
               r.sample_cpu[i]);
    out += "]}";
    dbg_reply_raw(out.c_str());
}

// ---- render passes, VR bridge, stereo ---------------------------------------------

void cmd_render_pass_stats(int id, const char*) {
    // Merges the counters of several sources into one object: s holds the pass statistics, p the
    // presentation side, c the admission figures and g the last guest call. They are copied before
    // formatting starts, while a few further values are queried during it.
    RenderPassStats s{};
    render_pass_stats_copy(&s);
    PassDiag p{};
    pass_diag(&p);
    u64 bytes = 0;
    // Called ahead of the reply because it also fills bytes. The order in which function arguments
    // are evaluated is unspecified, so calling it inside the argument list could send bytes before
    // it was set.
    const u64 textures = pass_image_textures(&bytes);
    PassPlanStats c{};
    pass_cost_stats(&c);
    RunGuestCallResult g{};
    cpu_run_guest_call_result(&g);
    std::string out;
    // This piece ends in a comma and the object stays open until the span_fail piece closes it.
    // With this many values, a key added to the format needs its argument at the same position in
    // the list, as a shift would misread the ones after it.
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,\"passes\":%llu,"
           "\"aborted\":%llu,\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,\"nesting_repairs\":%llu,"
           "\"device_reads\":%llu,\"last_device_read\":\"0x%08X\",\"last_device_read_width\":%u,\"verify_checks\":%llu,"
           "\"verify_mismatch\":%llu,\"dropped\":{\"spu\":%llu,\"cd\":%llu,\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,"
           "\"other\":%llu},\"last_pass_ms\":%.3f,\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,"
           "\"avg_end_ms\":%.3f,\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d,",
           id, ull(s.plans), ull(s.planned), ull(s.wanted), ull(s.refused), ull(s.passes), ull(s.aborted),
           ull(s.discarded), ull(s.watchdog), ull(s.vram_leaks), ull(s.nesting_repairs), ull(s.device_reads),
           s.last_device_read, s.last_device_read_width, ull(s.verify_checks), ull(s.verify_mismatch),
           ull(s.dropped_spu), ull(s.dropped_cd), ull(s.dropped_timer), ull(s.dropped_dma), ull(s.dropped_gpu),
           ull(s.dropped_other), s.last_pass_ms, s.avg_pass_ms, s.avg_begin_ms, s.avg_guest_ms, s.avg_end_ms,
           s.avg_restore_ms, ull(s.guest_cycles_last), s.disabled);
    // status and local_status are asked for at this point, not taken from the copied statistics,
    // so they give the present state beside counters copied a moment earlier.
    reply_append(out,
           "\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,"
           "\"late_presents\":%llu,\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,"
           "\"cost_rewarms\":%llu,\"frame_images\":%llu,\"journaled\":%llu,\"image_textures\":%llu,\"image_bytes\":%llu,"
           "\"status\":%u,\"backups_reused\":%llu,\"pass_attempts\":%llu,\"argument_refused\":%llu,"
           "\"status_refused\":%llu,\"begin_refused\":%llu,\"checkpoint_refused\":%llu,\"spans\":%llu,"
           "\"span_failures\":%llu,\"local_views\":%llu,\"local_attempts\":%llu,\"local_status\":%u,",
           ull(p.promotions), ull(p.pass_presents), ull(p.blended_presents), ull(p.expired), ull(p.late_presents),
           ull(p.unmatched_flips), ull(p.early_presents), ull(p.cost_us), ull(p.cost_rewarms), ull(p.frame_images),
           ull(pass_journaled()), ull(textures), ull(bytes), render_pass_status_pass(), ull(pass_backups_reused()),
           ull(s.pass_attempts), ull(s.argument_refused), ull(s.status_refused), ull(s.begin_refused),
           ull(s.checkpoint_refused), ull(s.spans), ull(s.span_failures), ull(s.local_views), ull(s.local_attempts),
           render_pass_status_local_view());
    // The admission figures sit in an object of their own because wanted, planned and plans also
    // exist at the top level, where they come from s instead of c.
    reply_append(out,
           "\"admission\":{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,"
           "\"present_ms\":%.3f,\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,\"frame_ms\":%.3f,"
           "\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%llu,\"planned\":%llu},",
           ull(c.plans), ull(c.frame), ull(c.zero_credit_refusals), c.idle_ms, c.present_ms, c.prior_pass_ms,
           c.present_reserve_ms, c.spare_ms, c.frame_ms, c.cost_ms, c.budget_ms, ull(c.wanted), ull(c.planned));
    // Without a failure the member is a JSON null, so a client can tell "none yet" from a failure
    // whose reason is empty.
    if (!s.failure_reason) out += "\"last_failure\":null,";
    else
        reply_append(out, "\"last_failure\":{\"reason\":\"%s\"},", escaped(s.failure_reason, 256).c_str());
    // The abort detail is free text and may hold quotes or line breaks, which would end the string
    // early if it were not escaped. Its limit is larger than that of the failure reason.
    out += "\"last_abort_detail\":\"" + escaped(s.abort_detail, 1152) + "\",";
    // Comes from the most recent guest call result, independent of last_failure above, so the two
    // need not describe the same event.
    reply_append(out,
           "\"span_fail\":{\"reason\":%u,\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\",\"ra\":\"0x%08X\","
           "\"after\":\"0x%08X\",\"insns\":%llu}}",
           g.reason, g.pc, g.start_pc, g.stop_pc, g.ra, g.final_pc, ull(g.instructions));
    dbg_reply_raw(out.c_str());
}

void cmd_openxr_stats(int id, const char*) { openxr_stats_reply(id); }

void cmd_openxr_views(int id, const char*) {
    // Both eyes are read from this one snapshot, so their poses belong together; fetching the
    // status again for the second eye could mix two frames.
    VrStatus v{};
    vr_get_status(&v);
    std::string out;
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"predicted_time\":%llu,\"submitted_pair_id\":%llu,\"submitted_guest_cycle\":%llu,"
           "\"submitted_predicted_time\":%lld,\"eyes\":[",
           id, ull(v.predicted_time), ull(v.submitted_pair_id), ull(v.submitted_guest_cycle),
           static_cast<long long>(v.submitted_predicted_time));
    for (int e = 0; e < 2; ++e) {
        const VrStatus::Eye& y = v.eyes[e];
        // The pose and field of view go out as fractions, whereas the rotation, translation and
        // projection are the stored integers, sent without scaling. A client has to apply the
        // scale itself.
        reply_append(out,
               "%s{\"eye\":%d,\"position_m\":[%.6f,%.6f,%.6f],\"orientation_xyzw\":[%.6f,%.6f,%.6f,%.6f],"
               "\"fov_lrud\":[%.6f,%.6f,%.6f,%.6f],\"rotation_q12\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],"
               "\"translation\":[%d,%d,%d],\"projection_q16\":[%d,%d,%d,%d]}",
               e ? "," : "", e, y.position_m[0], y.position_m[1], y.position_m[2], y.orientation_xyzw[0],
               y.orientation_xyzw[1], y.orientation_xyzw[2], y.orientation_xyzw[3], y.fov_lrud[0], y.fov_lrud[1],
               y.fov_lrud[2], y.fov_lrud[3], y.rotation_q12[0], y.rotation_q12[1], y.rotation_q12[2],
               y.rotation_q12[3], y.rotation_q12[4], y.rotation_q12[5], y.rotation_q12[6], y.rotation_q12[7],
               y.rotation_q12[8], y.translation[0], y.translation[1], y.translation[2], y.projection_q16[0],
               y.projection_q16[1], y.projection_q16[2], y.projection_q16[3]);
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_openxr_control(int id, const char* line) {
    // Recentring is done before enable is looked at, so it takes effect even when the enable
    // request is then refused.
    if (dbg_json_int(line, "recenter", 0) != 0) openxr_recenter();
    const long long enable = dbg_json_int(line, "enable", -1);
    // An absent or negative enable leaves the state alone, and a positive value counts as 1. A
    // refusal sends the error instead of the stats, never both; otherwise the caller gets the full
    // stats and can see the outcome.
    if (enable >= 0 && !openxr_enable(enable != 0 ? 1 : 0))
        return dbg_reply_error(id, "OpenXR enable refused (not compiled or rendering)");
    openxr_stats_reply(id);
}

void cmd_openxr_input(int id, const char*) {
    // The paired values are indexed the same way throughout, so entry 0 of stick, trigger, squeeze
    // and buttons belongs to the same hand. p1_source is not part of this snapshot: it comes from
    // the mod input layer, asked for index 0.
    VrInputState v{};
    vr_get_input(&v);
    dbg_reply("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"active\":[%u,%u],"
              "\"stick\":[[%.6f,%.6f],[%.6f,%.6f]],\"trigger\":[%.6f,%.6f],\"squeeze\":[%.6f,%.6f],"
              "\"trigger_active\":[%u,%u],\"squeeze_active\":[%u,%u],\"buttons\":[%u,%u],\"buttons_active\":[%u,%u],"
              "\"p1_source\":%d}",
              id, ull(v.sequence), v.synthetic, v.focused, v.active[0], v.active[1], double(v.stick[0][0]),
              double(v.stick[0][1]), double(v.stick[1][0]), double(v.stick[1][1]), double(v.trigger[0]),
              double(v.trigger[1]), double(v.squeeze[0]), double(v.squeeze[1]), v.trigger_active[0],
              v.trigger_active[1], v.squeeze_active[0], v.squeeze_active[1], v.buttons[0], v.buttons[1],
              v.buttons_active[0], v.buttons_active[1], mod_input_has_source(0));
}

void cmd_openxr_hands(int id, const char*) {
    VrHandsState h{};
    // The size must be filled in before the call, since it tells the callee which layout of the
    // struct the caller was built with.
    h.struct_size = sizeof h;
    if (!openxr_hands(&h)) return dbg_reply_error(id, "hand snapshot unavailable");
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"origin_valid\":%u,"
          "\"predicted_time\":%llu,\"age_ms\":%u,\"origin_position_m\":[%.9f,%.9f,%.9f],"
          "\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f],\"pose\":[",
          id, ull(h.sequence), h.synthetic, h.focused, h.origin_valid, ull(h.predicted_time), h.age_ms, h.origin_position_m[0], h.origin_position_m[1], h.origin_position_m[2],
          h.origin_orientation_xyzw[0], h.origin_orientation_xyzw[1], h.origin_orientation_xyzw[2],
          h.origin_orientation_xyzw[3]);
    for (int i = 0; i < 4; ++i) {
        const VrPose& p = h.pose[i];
        // Groups four poses into two pairs: even indices open an inner array, odd ones close it,
        // and index 2 also puts a comma between the pairs. The result is [[0,1],[2,3]], inside the
        // array opened by the head.
        r.add("%s{\"active\":%u,\"flags\":%u,\"position_m\":[%.9f,%.9f,%.9f],\"orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]}%s",
              i == 0 ? "[" : i == 2 ? ",[" : ",", p.active, p.flags, double(p.position_m[0]), double(p.position_m[1]),
              double(p.position_m[2]), double(p.orientation_xyzw[0]), double(p.orientation_xyzw[1]),
              double(p.orientation_xyzw[2]), double(p.orientation_xyzw[3]),
              i % 2 ? "]" : "");
    }
    // Closes the outer pose array and the object; the inner arrays were already closed by the odd
    // poses.
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_stereo_stats(int id, const char*) {
    std::vector<StereoCaptureRecord> caps(100);
    // Bounds the returned number on both sides, so a negative result gives an empty list and a
    // larger one cannot run past the 100 records allocated.
    const int n = std::max(0, std::min(100, stereo_capture_records(caps.data(), 100)));
    std::string captures = "[";
    for (int i = 0; i < n; ++i) {
        const StereoCaptureRecord& c = caps[i];
        reply_append(captures,
               "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%d,\"height\":%d,\"left_eye\":0,\"right_eye\":1,"
               "\"view_offset\":[[%.6f,%.6f,%.6f],[%.6f,%.6f,%.6f]]}",
               i ? "," : "", ull(c.pair_id), ull(c.guest_cycle), c.width, c.height, c.view_offset[0][0],
               c.view_offset[0][1], c.view_offset[0][2], c.view_offset[1][0], c.view_offset[1][1], c.view_offset[1][2]);
        // Past this size the command gives up instead of sending cut-off JSON. Nothing has been
        // sent yet, so the error is the sole reply. With 100 records the limit allows about 327
        // characters for each, and long coordinates count towards it.
        if (captures.size() > 32766) return dbg_reply_error(id, "capture metadata response overflow");
    }
    captures += "]";
    StereoStats s{};
    stereo_stats_copy(&s);
    StereoPublished p{};
    stereo_diag(&p);
    std::string out;
    // The eye hashes are sent as 16-digit hex strings, not as numbers: many JSON readers hold
    // numbers as doubles, which are exact only up to 53 bits, and two different hashes could then
    // look equal.
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,\"shed\":%llu,"
           "\"status\":%u,\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,\"eye_cycles\":[%llu,%llu],"
           "\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"eye_view\":[[%.6f,%.6f,%.6f],[%.6f,%.6f,%.6f]],\"last_eye\":%d,",
           id, ull(s.attempts), ull(s.pairs), ull(s.refused), ull(s.failed), ull(s.shed), render_pass_status_stereo(),
           ull(s.last_pair_id), ull(s.last_guest_cycle), ull(s.eye_cycles[0]), ull(s.eye_cycles[1]),
           ull(s.eye_hashes[0]), ull(s.eye_hashes[1]), s.eye_view[0][0], s.eye_view[0][1], s.eye_view[0][2],
           s.eye_view[1][0], s.eye_view[1][1], s.eye_view[1][2], s.last_eye);
    // The failure texts are escaped and added apart from the formatted pieces, each leaving a
    // comma for the next member.
    out += "\"last_failure\":\"" + escaped(s.last_failure, 256) + "\",";
    reply_append(out, "\"last_failed_attempt\":%llu,\"last_failed_eye\":%d,", ull(s.last_failed_attempt), s.last_failed_eye);
    out += "\"last_failed_reason\":\"" + escaped(s.last_failed_reason, 256) + "\",";
    // The published object describes the pair handed on for display, taken from p, while
    // retained_pair_id beside it is from s, so the two ids may differ.
    reply_append(out,
           "\"retained_pair_id\":%llu,\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,\"published\":{\"valid\":%d,"
           "\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%d,\"height\":%d,\"staged_mask\":%u,\"mode\":%d,"
           "\"presents\":%llu},\"captures\":",
           ull(s.retained_pair_id), s.last_pair_ms, s.avg_pair_ms, p.valid, ull(p.pair_id), ull(p.guest_cycle), p.width,
           p.height, p.staged_mask, p.mode, ull(p.presents));
    // captures already carries its own brackets, so a single brace is enough to finish the object.
    out += captures + "}";
    dbg_reply_raw(out.c_str());
}

// The flag picks the strict count check and the stereo arming; the pass dump below uses the
// clamped one.
void cmd_stereo_dump(int id, const char* line) { dump_path_reply(id, line, true); }
void cmd_render_pass_dump(int id, const char* line) { dump_path_reply(id, line, false); }

void cmd_render_pass_refuse(int id, const char* line) {
    // A missing "on" counts as 1, so the bare command forces refusal instead of acting as a query
    // like the switches above. A negative value turns it on as well; only 0 lifts it.
    const int on = dbg_json_int(line, "on", 1) != 0 ? 1 : 0;
    pass_force_refuse(on);
    // The status is read after the change, so it already reflects the new setting where that
    // affects it.
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%u}", id, on, render_pass_status_pass());
}
