// Debug commands for the emulated GPU, the geometry and texture correction,
// the precision-geometry shadow (PGXP), the widescreen machinery, the shell's
// presentation settings, and guest words and VRAM. Settings changed here act
// at once and are not written to any settings file.
#include "diag/commands/picture_commands.h"

#include "diag/commands/profile_commands.h"
#include "diag/commands/reply_text.h"

#include "core/gte/gte_geom.h"
#include "core/gte/gte_view.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "diag/server/dbg_output.h"
#include "diag/server/dbg_server.h"
#include "gl/gl_options.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/ws.h"
#include "gpu/ws_backdrop.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A hexadecimal member in 32 bits ("0x" optional; a bare decimal keeps its value).
bool hex_member(const char* line, const char* key, u32* out) {
    // The value is parsed in 64 bits and then cut to the low 32, so 0x180000000 is taken as
    // 0x80000000.
    u64 v = 0;
    // On failure the output is left untouched. Callers rely on this: they preload a default and
    // may ignore the result when the member is optional.
    if (!dbg_json_hex(line, key, &v)) return false;
    *out = static_cast<u32>(v);
    return true;
}

// A decimal fraction after "key": skipping blanks, colons and quotes; it
// must start with a digit, a point or a minus sign.
bool fraction_after_key(const char* line, const char* key, double* out) {
    // The quotes belong to the search text, so a longer member name that merely contains the key
    // does not match. The first match anywhere in the line is used.
    const std::string quoted = std::string("\"") + key + "\"";
    const char* p = std::strstr(line, quoted.c_str());
    if (!p) return false;
    p += quoted.size();
    while (*p == ' ' || *p == '\t' || *p == ':' || *p == '"') ++p;
    // The skip above also passes an opening quote, so both "tolerance":0.5 and "tolerance":"0.5"
    // are read. A word such as null, or a leading plus sign, is refused here before strtod can
    // turn it into 0.
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-')) return false;
    *out = std::strtod(p, nullptr);
    return true;
}

// Every value comes from a getter at the time of the reply. When cmd_pgxp calls this after its
// setters, the client sees the settings in force, not an echo of its request.
void pgxp_state_reply(int id) {
    u64 tris = 0, clears = 0, seams = 0, reasons[5] = {};
    pgxp_render_stats(&tris, &clears, &seams);
    // The five slots are printed by position as config, area, fill, threshold and present, so the
    // order filled in here must match the names in the format string.
    pgxp_depth_clear_reasons(reasons);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
              "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%d,\"active\":%d,\"depth_buffer\":%d,"
              "\"depth_tris\":%llu,\"depth_clears\":%llu,\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,"
              "\"area\":%llu,\"fill\":%llu,\"threshold\":%llu,\"present\":%llu}}",
              id, pgxp_shadow_enabled() ? 1 : 0, pgxp_cpu_mode() ? 1 : 0, static_cast<double>(pgxp_tolerance()),
              pgxp_position_fallback() ? 1 : 0, pgxp_preserve_projection() ? 1 : 0, pgxp_culling() ? 1 : 0,
              pgxp_suspend_depth(), pgxp_live_flag() ? 1 : 0, get_pgxp_depth(), ull(tris), ull(clears), ull(seams),
              ull(reasons[0]), ull(reasons[1]), ull(reasons[2]), ull(reasons[3]), ull(reasons[4]));
}

// The newest-first walk of a ring: indices of matching records, returned
// oldest first.
template <class Rec, class Match>
std::vector<u64> ring_walk(const Rec* base, u32 capacity, u64 total, size_t want, Match match) {
    std::vector<u64> picked;
    // A ring that has no storage yields an empty list, and the zero test also keeps the modulo
    // below from dividing by zero.
    if (!base || capacity == 0) return picked;
    // The total counts all records so far, while the ring keeps only the last ones up to its
    // capacity. With a total of 10 and a capacity of 4, the walk visits sequences 9, 8, 7 and 6,
    // in slots 1, 0, 3 and 2.
    const u64 held = std::min<u64>(total, capacity);
    // Walking from the newest record means that, when more records match than are wanted, the
    // oldest matches are the ones dropped.
    for (u64 k = 0; k < held && picked.size() < want; ++k) {
        const u64 seq = total - 1 - k;
        if (match(base[seq % capacity])) picked.push_back(seq);
    }
    // The matches were collected newest first, and clients expect to read them in the order they
    // happened.
    std::reverse(picked.begin(), picked.end());
    return picked;
}

// Wraps a writer that emits JSON members without the enclosing braces. The buffer size sets the
// upper limit on what the writer is told it may produce.
void ws_json_reply(int id, size_t size, int (*writer)(char*, int)) {
    std::vector<char> buf;
    try {
        // Filling with zeros keeps the text terminated even if the writer stores no terminator of
        // its own at the end of its output.
        buf.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    const int head = std::snprintf(buf.data(), size, "{\"id\":%d,\"ok\":true,", id);
    // The writer gets the room left after the header, less two bytes, so the last bytes of the
    // buffer stay zero. The closing brace is added later in the string and needs no room here.
    writer(buf.data() + head, static_cast<int>(size - head - 2));
    std::string out = buf.data();
    // The header ends in a comma. If the writer produces nothing, or leaves a comma after its last
    // member, that comma must go or the object would not be valid JSON.
    if (out.back() == ',') out.pop_back();
    out += "}";
    dbg_reply_raw(out.c_str());
}

}  // namespace

// Formats one piece of a reply and appends it. A single call adds at most 2047 characters and cuts
// the rest, which is why the long replies in these commands are assembled from several calls.
void reply_append(std::string& out, const char* fmt, ...) {
    char piece[2048];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. Without the
    // limit, a 3000-character result would make append read past the end of the piece. A negative
    // result, a formatting error, adds nothing.
    if (n > 0) out.append(piece, std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1));
}

// ---- GPU state, geometry correction, PGXP -----------------------------------

void cmd_gpu_state(int id, const char*) {
    // The state is gathered first from separate GPU queries and formatted afterwards. The
    // structures start zeroed, so a field that a query leaves alone prints as 0.
    DisplayArea a{};
    gpu_get_display_area(&a);
    int hx1 = 0, hx2 = 0, vy1 = 0, vy2 = 0, hres1 = 0, hres2 = 0;
    gpu_display_ranges(&hx1, &hx2, &vy1, &vy2, &hres1, &hres2);
    const u32 stat = gpu_read_status();
    u64 nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_command_counters(&nop, &fill, &draw, &env, &copy);
    GpuDrawEnv de{};
    gpu_get_draw_env(&de);
    int lv_active = 0, lv_left = 0, lv_right = 0;
    gpu_ws_local_viewport_probe(&lv_active, &lv_left, &lv_right);
    WidescreenState w{};
    gpu_ws_get_state(&w);
    std::string out;
    // The object is built in pieces that join by position: each piece but the last ends in a
    // comma. A piece that is moved or dropped must keep the commas and braces balanced.
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
           "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%d,%d],\"v_display\":[%d,%d],\"hres1\":%d,"
           "\"hres2\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,"
           "\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,",
           id, a.display_x, a.display_y, a.width, a.height, a.screen_offset_y, a.depth24 ? 24 : 15, a.depth24,
           a.disabled, hx1, hx2, vy1, vy2, hres1, hres2, stat, ull(gpu_gp0_write_count()), ull(nop), ull(fill),
           ull(draw), ull(env), ull(copy));
    reply_append(out,
           "\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],\"vertical_split\":{\"active\":%d,\"left_age\":%d,"
           "\"right_age\":%d},",
           de.left, de.top, de.right, de.bottom, de.offset_x, de.offset_y, lv_active, lv_left, lv_right);
    // This opens the "ws" object and leaves it open. The auto_ui, aspect_cone, terrain_angle and
    // backdrop members in the next two pieces are nested inside it.
    reply_append(out,
           "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
           "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,"
           "\"view_left\":%d,\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],\"bg2d_generations\":%d,"
           "\"cur_frame\":%llu,\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,"
           "\"ovh_prims\":%u,\"last_ovh_frame\":%u,",
           w.configured, w.active, w.game_mode, w.present_native_43, w.x_margin, w.activation_margin, w.squash[0],
           w.squash[1], w.mode, w.nw_extra, w.view_anchor, w.view_left, w.view_right, w.view_shift, w.view_padding[0],
           w.view_padding[1], w.bg2d_generations, ull(w.cur_frame), w.last_tag_frame, w.last_3d_frame, w.gte_verts,
           w.last_world3d_frame, w.ovh_prims, w.last_ovh_frame);
    reply_append(out,
           "\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
           "\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
           "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
           "\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},",
           w.auto_ui.configured, w.auto_ui.in_place, w.auto_ui.dense, w.auto_ui.ot_rank, ull(w.auto_ui.candidates),
           ull(w.auto_ui.transforms), ull(w.aspect_cone.calls), ull(w.aspect_cone.identity_43),
           ull(w.aspect_cone.vanilla_keep), ull(w.aspect_cone.visible_keep), ull(w.aspect_cone.guard_keep),
           ull(w.aspect_cone.hysteresis_keep), ull(w.aspect_cone.outside_reject), ull(w.aspect_cone.queue_reject),
           w.aspect_cone.queue_highwater[0], w.aspect_cone.queue_highwater[1], w.aspect_cone.queue_highwater[2]);
    // The three braces at the end of this piece close the backdrop object, the "ws" object and the
    // whole reply, in that order.
    reply_append(out,
           "\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,\"max_widened\":%u},"
           "\"backdrop\":{\"veto\":%u,\"eval_frame\":%u,\"rects\":%u,\"full\":%u,\"short\":%u,\"x\":[%d,%d],"
           "\"reveal\":%u,\"canon_pct\":%u,\"left_pct\":%u,\"right_pct\":%u,\"last_short\":%u,\"evaluations\":%llu,"
           "\"short_frames\":%llu}}}",
           ull(w.angle.calls), ull(w.angle.identity_43), w.angle.max_vanilla, w.angle.max_widened, w.backdrop.veto,
           w.backdrop.eval_frame, w.backdrop.rects, w.backdrop.full, w.backdrop.short_, w.backdrop.x[0],
           w.backdrop.x[1], w.backdrop.reveal, w.backdrop.canon_pct, w.backdrop.left_pct, w.backdrop.right_pct,
           w.backdrop.last_short, ull(w.backdrop.evaluations), ull(w.backdrop.short_frames));
    dbg_reply_raw(out.c_str());
}

// Combines three sets of counters: the geometry lookups, the per-vertex depth results used for
// texture correction, and the PGXP statistics. It changes no setting itself.
void cmd_geom_correction(int id, const char*) {
    u32 lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
    gte_geom_stats(&lookups, &hits, &unrecorded, &ambiguous);
    u64 attempts = 0, armed = 0, no_corr = 0, no_source = 0, no_depth = 0;
    gpu_vertex_w_stats(&attempts, &armed, &no_corr, &no_source, &no_depth);
    PgxpStats s{};
    pgxp_stats_copy(&s);
    std::string out;
    // The "pgxp" object is opened here without a closing brace. The counter loop and the "word"
    // object below add to it, and the last piece closes it.
    reply_append(out,
           "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
           "\"perspective_triangles\":%d,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
           "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,"
           "\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
           "\"preserve_projection\":%d,\"culling\":%d",
           id, gte_geom_enabled() ? 1 : 0, gpu_texture_correction(), hits, sw_vertex_w_count(), ull(attempts),
           ull(armed), ull(no_corr), ull(no_source), ull(no_depth), lookups, unrecorded, ambiguous,
           pgxp_shadow_enabled() ? 1 : 0, pgxp_cpu_mode() ? 1 : 0, static_cast<double>(pgxp_tolerance()),
           pgxp_position_fallback() ? 1 : 0, pgxp_preserve_projection() ? 1 : 0, pgxp_culling() ? 1 : 0);
    // The counters are read by position starting at lookups. The first 21 fields of PgxpStats must
    // therefore stay consecutive 64-bit values in the same order as pgxp_stat_keys, or counts
    // would appear under the wrong names.
    const u64* v = &s.lookups;
    for (int i = 0; i < 21; ++i) reply_append(out, ",\"%s\":%llu", pgxp_stat_keys[i], ull(v[i]));
    reply_append(out, ",\"word\":{\"lookups\":%llu,\"hit\":%llu,\"untracked\":%llu,\"mismatch\":%llu,\"partial\":%llu,"
                "\"no_z\":%llu}}}",
           ull(s.word_lookups), ull(s.word_hit), ull(s.word_untracked), ull(s.word_mismatch), ull(s.word_partial),
           ull(s.word_no_z));
    dbg_reply_raw(out.c_str());
}

// Each member is optional. A missing or negative one keeps its setting, so a request without
// members is a plain query, and any positive number counts as on.
void cmd_pgxp(int id, const char* line) {
    const long long geometry = dbg_json_int(line, "geometry", -1);
    const long long texture = dbg_json_int(line, "texture", -1);
    if (geometry >= 0) gte_geom_set_enabled(geometry != 0);
    // Geometry is set before texture. When only geometry is given, the present texture setting is
    // still passed through its setter again, so that call happens under the new geometry state.
    if (texture >= 0) gpu_set_texture_correction(texture != 0);
    else if (geometry >= 0) gpu_set_texture_correction(gpu_texture_correction());
    const long long cpu = dbg_json_int(line, "cpu_mode", -1);
    if (cpu >= 0) pgxp_set_cpu_mode(cpu != 0);
    const long long fallback = dbg_json_int(line, "position_fallback", -1);
    if (fallback >= 0) pgxp_set_position_fallback(fallback != 0);
    const long long preserve = dbg_json_int(line, "preserve_projection", -1);
    if (preserve >= 0) pgxp_set_preserve_projection(preserve != 0);
    const long long culling = dbg_json_int(line, "culling", -1);
    if (culling >= 0) pgxp_set_culling(culling != 0);
    double tolerance = 0;
    // The tolerance is a fraction, which the integer reader cannot supply. It also has no
    // "unchanged" value: being present is what triggers the setter, and a negative number is
    // passed on as well.
    if (fraction_after_key(line, "tolerance", &tolerance)) pgxp_set_tolerance(static_cast<float>(tolerance));
    pgxp_state_reply(id);
}

// Lists recorded triangles filtered by frame, pass and a screen box. The filters combine, so a
// triangle must satisfy all that are given, and the count limit applies after filtering.
void cmd_pgxp_tri_ring(int id, const char* line) {
    const long long frame = dbg_json_int(line, "frame", -1);
    const long long pass = dbg_json_int(line, "pass", -1);
    // Only the presence of x0 turns the box test on. A request with y0 or x1 but no x0 is not
    // filtered by position.
    const bool box = std::strstr(line, "\"x0\"") != nullptr;
    // Box edges that are left out fall back to -2048 and 2047, so giving x0 alone selects
    // everything from that column rightwards.
    const long long x0 = dbg_json_int(line, "x0", -2048), y0 = dbg_json_int(line, "y0", -2048);
    const long long x1 = dbg_json_int(line, "x1", 2047), y1 = dbg_json_int(line, "y1", 2047);
    const size_t count = static_cast<size_t>(dbg_clamp(dbg_json_int(line, "count", 4096), 1, 16384));
    const PgxpTriangleRecord* base = nullptr;
    u32 capacity = 0;
    const u64 total = pgxp_tri_ring_view(&base, &capacity);
    const std::vector<u64> picked = ring_walk(base, capacity, total, count, [&](const PgxpTriangleRecord& t) {
        if (frame >= 0 && t.frame != static_cast<u64>(frame)) return false;
        if (pass >= 0 && t.tracking != static_cast<u8>(pass)) return false;
        if (!box) return true;
        // One vertex inside the box, edges included, is enough. A large triangle that covers the
        // box with all three corners outside it is not listed.
        for (const PgxpTriangleVertex& v : t.v)
            if (v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1) return true;
        return false;
    });
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"tris\":[", id, ull(total), picked.size());
    for (size_t i = 0; i < picked.size(); ++i) {
        // The walk returns sequence numbers, not slots, so each is reduced by the same capacity
        // again to find its record.
        const PgxpTriangleRecord& t = base[picked[i] % capacity];
        reply_append(out, "%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[", i ? "," : "",
               ull(t.seq), t.frame, t.address, t.opcode, t.tracking);
        for (int k = 0; k < 3; ++k) {
            const PgxpTriangleVertex& v = t.v[k];
            // Vertices are written as bare arrays to keep large replies short. The order is word
            // index, word, x, y, the two sub-pixel coordinates, hit and z.
            reply_append(out, "%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", k ? "," : "", v.word_index, v.word, v.x, v.y, v.sub_x,
                   v.sub_y, v.hit, v.z);
        }
        out += "]}";
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_pgxp_store_ring(int id, const char* line) {
    const PgxpStoreLogEntry* base = nullptr;
    u32 capacity = 0;
    const u64 total = pgxp_store_ring_view(&base, &capacity);
    // This is reported as an error so that a client can tell a ring that was never set up from one
    // that holds no matching stores.
    if (capacity == 0) return dbg_reply_error(id, "pgxp store ring not allocated (engine never armed)");
    // These defaults accept nearly the whole address space when no bounds are given; the upper
    // bound itself is excluded.
    u32 lo = 0, hi = 0xFFFFFFFFu, pc = 0;
    hex_member(line, "addr_lo", &lo);
    hex_member(line, "addr_hi", &hi);
    // The result is kept because 0 is a possible pc value, so the number alone could not show
    // whether the filter was requested.
    const bool by_pc = hex_member(line, "pc", &pc);
    const long long frame = dbg_json_int(line, "frame", -1);
    const size_t count = static_cast<size_t>(dbg_clamp(dbg_json_int(line, "count", 1024), 1, 65536));
    const std::vector<u64> picked = ring_walk(base, capacity, total, count, [&](const PgxpStoreLogEntry& e) {
        // The range is half open: addr_lo 0x80010000 with addr_hi 0x80010004 selects the stores to
        // that one word. Addresses are compared as recorded, with no masking of the segment bits.
        return (frame < 0 || e.frame == static_cast<u64>(frame)) && e.address >= lo && e.address < hi &&
               (!by_pc || e.pc == pc);
    });
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"stores\":[", id, ull(total), picked.size());
    for (size_t i = 0; i < picked.size(); ++i) {
        const PgxpStoreLogEntry& e = base[picked[i] % capacity];
        reply_append(out,
               "%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\",\"reg\":%u,"
               "\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
               i ? "," : "", ull(e.sequence), e.frame, e.pc, e.address, e.value, e.opcode, e.source_reg,
               e.source_current, e.source_flags, e.word_flags, e.x, e.y);
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

// Reads consecutive shadow slots from one of three spaces. Memory is addressed by "addr" and
// advances by 4 bytes per slot; the register spaces use "index" and advance by 1.
void cmd_pgxp_shadow(int id, const char* line) {
    char space[16] = {};
    dbg_json_field(line, "space", space, sizeof space);
    // A missing or unknown space name falls back to 0, the memory space, instead of giving an
    // error.
    const int kind = std::strcmp(space, "gpr") == 0 ? 1 : std::strcmp(space, "gte") == 0 ? 2 : 0;
    u32 where = 0;
    if (kind == 0) hex_member(line, "addr", &where);
    else where = static_cast<u32>(dbg_clamp(dbg_json_int(line, "index", 0), 0, 1 << 20));
    const long long count = dbg_clamp(dbg_json_int(line, "count", 1), 1, 256);
    ReplyText r(28800);
    r.add("{\"id\":%d,\"ok\":true,\"slots\":[", id);
    // The size test ends the list before the reply text reaches its 28800 limit, so long requests
    // may return fewer slots than asked for. The client should count the slots it receives.
    for (long long i = 0; i < count && r.size() <= 28671; ++i) {
        bool current = false;
        u32 value = 0;
        u16 flags = 0, z = 0;
        s32 x = 0, y = 0;
        // A slot that cannot be read ends the list without an error; the slots gathered before it
        // are still returned.
        if (!pgxp_shadow_peek(kind, where, &current, &value, &flags, &x, &y, &z)) break;
        r.add("%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,\"z\":%u}",
              i ? "," : "", where, current ? 1 : 0, value, flags, x, y, z);
        where += kind == 0 ? 4 : 1;
    }
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

// Builds a histogram of sampled host addresses and returns the most frequent ones. The "since",
// "frames" and "pass" filters combine, and "samples" counts what passed them all.
void cmd_host_profile(int id, const char* line) {
    const long long since = dbg_json_int(line, "since", -1);
    const long long frames = dbg_json_int(line, "frames", -1);
    const long long pass = dbg_json_int(line, "pass", -1);
    const long long top = dbg_clamp(dbg_json_int(line, "top", 60), 1, 400);
    const u64 seq = host_profile_seq();
    // At most the last 65536 sequence numbers are examined. With a sequence of 70000 the scan
    // starts at 4464, and a smaller sequence starts at 0 instead of wrapping below it.
    u64 first = seq > 65536 ? seq - 65536 : 0;
    // "since" can only move the start forward. An older value does not widen the window, and one
    // at or beyond the present sequence gives an empty result.
    if (since >= 0 && static_cast<u64>(since) > first) first = static_cast<u64>(since);
    std::vector<u64> addrs, counts;
    u64 samples = 0, unbinned = 0;
    for (u64 n = first; n < seq; ++n) {
        HostProfileSample s{};
        // A sequence number that no longer yields a sample is skipped and is not counted.
        if (!host_profile_sample(n, &s)) continue;
        // The comparison is signed so that asking for more frames than have run works: at frame
        // 100 with 300 requested, the limit is -200 and every sample passes. Unsigned arithmetic
        // would wrap and reject them.
        if (frames > 0 && static_cast<long long>(s.frame) < static_cast<long long>(host_frame_counter()) - frames) continue;
        if (pass >= 0 && s.pass != static_cast<u64>(pass)) continue;
        ++samples;
        // The two vectors are parallel: counts[i] belongs to addrs[i]. At most 4096 distinct
        // addresses are tracked; samples at further new addresses go to "unbinned" but remain part
        // of "samples".
        const auto it = std::find(addrs.begin(), addrs.end(), s.addr);
        if (it != addrs.end()) ++counts[static_cast<size_t>(it - addrs.begin())];
        else if (addrs.size() < 4096) addrs.push_back(s.addr), counts.push_back(1);
        else ++unbinned;
    }
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"supported\":%d,\"seq\":%llu,\"image_base\":\"0x%llX\",\"samples\":%llu,"
                "\"unbinned\":%llu,\"top\":[",
           id, host_profile_supported(), ull(seq), ull(host_profile_image_base()), ull(samples), ull(unbinned));
    // Each round picks the largest remaining count, so only as many rounds run as entries are
    // wanted. Equal counts keep first-seen order: counts of 5, 9 and 9 are listed as indices 1, 2,
    // 0.
    for (long long listed = 0; listed < top; ++listed) {
        // The size of the vector serves as "nothing found", which ends the listing once all counts
        // have been used up.
        size_t best = counts.size();
        for (size_t i = 0; i < counts.size(); ++i)
            if (counts[i] && (best == counts.size() || counts[i] > counts[best])) best = i;
        if (best == counts.size()) break;
        reply_append(out, "%s[\"0x%llX\",%llu]", listed ? "," : "", ull(addrs[best]), ull(counts[best]));
        // Clearing the count takes the entry out of later rounds; without this the same address
        // would be listed again each time.
        counts[best] = 0;
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

// Returns the newest PGXP misses, oldest first. With no filter to apply, the range of sequence
// numbers is computed directly instead of using ring_walk.
void cmd_pgxp_miss_ring(int id, const char* line) {
    static const char* const kReasons[] = {"untracked", "mismatch", "partial", "no_z"};
    const long long count = dbg_json_int(line, "count", 256);
    const PgxpMissEntry* base = nullptr;
    u32 capacity = 0;
    const u64 total = pgxp_miss_ring_view(&base, &capacity);
    // Without storage nothing is held, so the loop below never touches the base pointer or divides
    // by the capacity.
    const u64 held = base && capacity ? std::min<u64>(total, capacity) : 0;
    const u64 n = count <= 0 ? 0 : std::min<u64>(held, static_cast<u64>(count));
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    // With a total of 1000, a capacity of 512 and a count of 256, this runs from 744 to 999.
    for (u64 seq = total - n; seq < total; ++seq) {
        const PgxpMissEntry& e = base[seq % capacity];
        // The test on seq + n is true only for the first entry, which takes no leading comma.
        // Reasons 1 to 4 index the name table after subtracting 1; any other value prints as a
        // question mark.
        reply_append(out, "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,"
                    "\"live\":%u,\"reason\":\"%s\"}",
               seq + n == total ? "" : ",", ull(e.sequence), e.address, e.word, e.record_value, e.record_flags,
               e.record_current, e.reason >= 1 && e.reason <= 4 ? kReasons[e.reason - 1] : "?");
    }
    out += "]}";
    dbg_reply_raw(out.c_str());
}

// ---- widescreen, display, HUD ------------------------------------------------

void cmd_ws_aspect_cone_site(int id, const char* line) {
    u32 address = 0;
    if (!hex_member(line, "address", &address)) return dbg_reply_error(id, "missing address");
    u64 s[9] = {};
    // Masking removes the segment bits, so 0x80012340, 0xA0012340 and 0x00012340 all name the same
    // site. The reply shows the address in its 0x80000000 form whichever was given.
    if (!gpu_ws_aspect_cone_site_stats(address & 0x1FFFFFFFu, s)) return dbg_reply_error(id, "aspect-cone site not configured");
    dbg_reply("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
              "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
              "\"queue_reject\":%llu}",
              id, (address & 0x1FFFFFFFu) | 0x80000000u, ull(s[0]), ull(s[1]), ull(s[2]), ull(s[3]), ull(s[4]),
              ull(s[5]), ull(s[6]), ull(s[7]));
}

void cmd_ws_margin(int id, const char* line) {
    // The default lies below -1 because -1 is itself a valid request, meaning clear the override.
    // A missing value thus falls into the error case with the other numbers under -1.
    const long long value = dbg_json_int(line, "value", LLONG_MIN);
    if (value < -1) return dbg_reply_error(id, "missing value (>=0 to force, -1 to clear)");
    gpu_ws_set_cull_margin_override(static_cast<int>(dbg_clamp(value, -1, INT_MAX)));
    // The state is read after the override is set, so the margins in the reply come from the state
    // that follows the change.
    WidescreenState w{};
    gpu_ws_get_state(&w);
    dbg_reply("{\"id\":%d,\"ok\":true,\"override\":%lld,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}", id,
              value, w.x_margin, w.activation_margin, w.active);
}

void cmd_ws_hud_mode(int id, const char* line) {
    const long long on = dbg_json_int(line, "tag_rects", -1);
    if (on < 0) return dbg_reply_error(id, "missing tag_rects (0|1)");
    // The reply carries what the setter returns rather than the number requested.
    dbg_reply("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, gpu_ws_set_hud_tag_rects(on != 0 ? 1 : 0));
}

void cmd_ws_tag_stats(int id, const char*) {
    TagStats hud{}, background{};
    // The call takes the background counters first and the HUD counters second, the reverse of
    // their order in the reply. Both have the same type, so the compiler would not notice a swap.
    gpu_ws_tag_stats(&background, &hud);
    auto obj = [](const TagStats& t) {
        std::string s;
        reply_append(s, "{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
                  "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
               ull(t.tag_calls), ull(t.tag_rejected), ull(t.hit), ull(t.stale), ull(t.guard_mismatch), t.last_tag_frame,
               t.last_hit_frame);
        return s;
    };
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"hud\":", id, ull(host_frame_counter()));
    out += obj(hud) + ",\"background\":" + obj(background) + "}";
    dbg_reply_raw(out.c_str());
}

void cmd_ws_aspect(int id, const char* line) {
    const long long num = dbg_json_int(line, "num", -1), den = dbg_json_int(line, "den", -1);
    // The upper limit is checked before narrowing to 32 bits, so a huge term is refused instead of
    // turning into some other ratio.
    if (num <= 0 || den <= 0 || num > INT_MAX || den > INT_MAX)
        return dbg_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
    // This sets the ratio directly in the GTE, while cmd_display_aspect goes through the shell and
    // its acceptance rules.
    gte_set_wide_aspect(static_cast<s32>(num), static_cast<s32>(den));
    dbg_reply("{\"id\":%d,\"ok\":true,\"num\":%lld,\"den\":%lld}", id, num, den);
}

void cmd_display_aspect(int id, const char* line) {
    const long long num = dbg_json_int(line, "num", -1), den = dbg_json_int(line, "den", -1);
    const bool adaptive = dbg_json_int(line, "adaptive", 0) != 0;
    // Absent terms (-1) and terms beyond 32 bits reach the shell as values no rule accepts.
    const u32 n = num < 0 || num > 0xFFFF ? 0xFFFFFFFFu : static_cast<u32>(num);
    // The limit applied to both terms is 65535. Anything above it, or a negative or missing term,
    // becomes 0xFFFFFFFF so that narrowing cannot produce a plausible ratio. A zero is passed on
    // for the shell to judge.
    const u32 d = den < 0 || den > 0xFFFF ? 0xFFFFFFFFu : static_cast<u32>(den);
    if (!shell_set_display_aspect(n, d, adaptive))
        return dbg_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
    dbg_reply("{\"id\":%d,\"ok\":true,\"num\":%lld,\"den\":%lld,\"adaptive\":%d}", id, num, den, adaptive ? 1 : 0);
}

void cmd_window_size(int id, const char* line) {
    const long long w = dbg_json_int(line, "w", -1), h = dbg_json_int(line, "h", -1);
    // Clamping before narrowing keeps an oversized number oversized: 4294967936 would otherwise
    // become 640, but reaches the shell as 1048576. A missing size arrives as -1. Both lie outside
    // the range named in the error text.
    if (!shell_set_window_size(static_cast<s32>(dbg_clamp(w, -1, 1 << 20)), static_cast<s32>(dbg_clamp(h, -1, 1 << 20))))
        return dbg_reply_error(id, "need a window and 64<=w,h<=16384");
    dbg_reply("{\"id\":%d,\"ok\":true,\"w\":%lld,\"h\":%lld}", id, w, h);
}

// Both switches are optional, and without them this only reports. The state and counters are
// fetched after any change.
void cmd_ws_nw(int id, const char* line) {
    const long long on = dbg_json_int(line, "on", -1);
    if (on >= 0) shell_set_native_wide(on != 0);
    const long long pc = dbg_json_int(line, "projection_correction", -1);
    if (pc >= 0) gpu_ws_set_projection_correction(pc != 0 ? 1 : 0);
    WidescreenState w{};
    gpu_ws_get_state(&w);
    u64 vertices = 0;
    // One call supplies two reply members: its return value is shown as the projection_correction
    // setting, and the vertex count comes through the pointer.
    const int flag = gpu_projection_vertex_count(&vertices);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,\"projection_correction\":%d,"
              "\"projection_vertices\":%llu,\"nclip_rescues\":%llu,\"oversize_triangles\":%llu}",
              id, shell_native_wide(), w.mode, w.nw_extra, flag, ull(vertices), ull(gpu_ws_nclip_rescue_count()),
              ull(wide_triangle_recovery_count()));
}

void cmd_debug_key(int id, const char* line) {
    const long long key = dbg_json_int(line, "key", -1);
    char text[256] = {};
    // A key outside both accepted ranges keeps this at 0 with an empty text, so the client
    // receives a normal reply with "ok" false and no error message.
    int ok = 0;
    // Keys 0 to 9 become the character codes of the digits, so 5 is sent as 0x35. Keys 110 to 112
    // in the next branch become 98 to 100.
    if (key >= 0 && key <= 9) ok = shell_debug_key_text(static_cast<s32>(0x30 + key), text, sizeof text);
    else if (key >= 110 && key <= 112) ok = shell_debug_key_text(static_cast<s32>(key - 12), text, sizeof text);
    // The text goes into a JSON string without escaping, so quotes and backslashes become
    // apostrophes and control characters become spaces. The length is unchanged, and the test for
    // values above 0 preserves the terminator.
    for (char& c : text)
        if (c == '"' || c == '\\') c = '\'';
        else if (c > 0 && c < 0x20) c = ' ';
    dbg_reply("{\"id\":%d,\"ok\":%s,\"state\":\"%s\"}", id, ok ? "true" : "false", text);
}

void cmd_scanline(int id, const char* line) {
    float strength = 0;
    // The shell takes the switch and the strength together, so both start from their present
    // values and a request may change just one of them.
    int on = shell_scanlines(&strength);
    const long long want = dbg_json_int(line, "on", -1);
    if (want >= 0) on = want != 0;
    const long long pct = dbg_json_int(line, "pct", -1);
    // A percentage outside 0 to 100 is ignored and the present strength stays; it is not clamped
    // to the nearest limit.
    if (pct >= 0 && pct <= 100) strength = static_cast<float>(pct) / 100.0f;
    shell_set_scanlines(on, strength);
    const int now = shell_scanlines(&strength);
    // The strength is read back from the shell. Adding 0.5 before the cut to an integer rounds to
    // the nearest percent, so a float slightly below 29 is still reported as 29.
    dbg_reply("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, now,
              static_cast<int>(strength * 100.0f + 0.5f));
}

void cmd_ws_backdrop_ring(int id, const char*) { ws_json_reply(id, 65536, gpu_ws_backdrop_ring_json); }
// The group listing is given 512 KiB, eight times the room of the backdrop ring reply.
void cmd_ws_ui_groups(int id, const char*) { ws_json_reply(id, 524288, gpu_ws_ui_groups_json); }

void cmd_ws_far_threshold(int id, const char* line) {
    // Negative thresholds can be set, so -1 cannot stand for "missing" here. One unlikely number
    // takes that role and is the only value that cannot be set through this command.
    const long long t = dbg_json_int(line, "t", -123456789);
    if (t != -123456789) ws_set_far_threshold(static_cast<s32>(dbg_clamp(t, INT_MIN, INT_MAX)));
    s32 sz_min = 0, sz_max = 0;
    u32 sz_n = 0, sz_far = 0;
    ws_far_threshold_stats(&sz_min, &sz_max, &sz_n, &sz_far);
    // Without samples there is no meaningful minimum, so 0 is reported for it. A client should
    // look at sz_n before using either limit.
    dbg_reply("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}", id,
              ws_far_threshold_value(), sz_n ? sz_min : 0, sz_max, sz_n, sz_far);
}

// This command has no query form: missing members take defaults instead of keeping the present
// state. A bare request switches the dome on with a ratio of 16 to 9.
void cmd_ws_dome(int id, const char* line) {
    const long long on = dbg_json_int(line, "on", 1);
    const long long num = dbg_clamp(dbg_json_int(line, "num", 16), INT_MIN, INT_MAX);
    const long long den = dbg_clamp(dbg_json_int(line, "den", 9), INT_MIN, INT_MAX);
    ws_set_dome(on != 0 ? 1 : 0, static_cast<s32>(num), static_cast<s32>(den));
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%lld,\"den\":%lld}", id, on != 0 ? 1 : 0, num, den);
}

void cmd_ws_dome_probe(int id, const char* line) {
    const long long on = dbg_json_int(line, "on", -1), thr = dbg_json_int(line, "thr", -1);
    // The threshold is used only together with "on"; sent alone it has no effect. When "on" comes
    // without it, the probe receives -1.
    if (on >= 0) ws_dome_probe_arm(on != 0 ? 1 : 0, static_cast<s32>(dbg_clamp(thr, -1, INT_MAX)));
    u32 ra[48] = {}, n[48] = {};
    s32 max_sz[48] = {};
    // The returned count indexes three arrays of 48 entries, so it is limited to their size before
    // use.
    const int used = std::clamp(ws_dome_probe_samples(ra, n, max_sz, 48), 0, 48);
    int order[48];
    for (int i = 0; i < used; ++i) order[i] = i;
    // Indices are sorted instead of the data, which keeps the three arrays aligned. The order is
    // by falling hit count, with ties in probe order: counts of 3, 8 and 3 give 1, 0, 2.
    std::stable_sort(order, order + used, [&](int a, int b) { return n[a] > n[b]; });
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, used);
    // The list stops early when the text nears its 4096 limit, while "n" still gives the full
    // number of samples. A client can compare the two to notice a shortened list.
    for (int i = 0; i < used && r.size() < 4016; ++i)
        r.add("%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", i ? "," : "", ra[order[i]], n[order[i]], max_sz[order[i]]);
    std::string out = r.s + "]}";
    dbg_reply_raw(out.c_str());
}

// Has two uses: "action" switches the recording on or off and returns at once, while any other
// request must name a start and an end and writes that range to a CSV file.
void cmd_ws_census(int id, const char* line) {
    char action[16] = {};
    dbg_json_field(line, "action", action, sizeof action);
    if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0) {
        // Only "on" and "off" get this far, so the second letter is enough to tell them apart.
        const bool on = gpu_ws_census_enable(action[1] == 'n');
        return dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on ? 1 : 0, ull(gpu_ws_census_seq()));
    }
    const long long start = dbg_json_int(line, "start", -1), end = dbg_json_int(line, "end", -1);
    if (start < 0 || end < 0) return dbg_reply_error(id, "missing start/end (or action on|off)");
    char path[256] = "psx_census.csv";
    dbg_json_field(line, "out", path, sizeof path);
    int rows = 0;
    // If nothing has been recorded, no file is opened or replaced, and the reply is still a
    // success with 0 rows.
    if (gpu_ws_census_seq() > 0) {
        // The census writes into the path helper's temporary file, renamed
        // into place only when complete.
        DbgOutputFile out;
        if (!dbg_output_open(path, &out)) return dbg_reply_error(id, "census dump: cannot open file");
        char temp_path[128];
        // The CSV writer takes a path, not a descriptor. On Linux /proc/self/fd/N leads to the
        // directory already held open, so the temporary file is found there even if the
        // directory's own path has changed meanwhile.
        std::snprintf(temp_path, sizeof temp_path, "/proc/self/fd/%d", out.dir_fd);
        const std::string temp = std::string(temp_path) + "/" + out.temp_name;
        rows = gpu_ws_census_write_csv(static_cast<u32>(dbg_clamp(start, 0, UINT_MAX)),
                                       static_cast<u32>(dbg_clamp(end, 0, UINT_MAX)), temp.c_str());
        // The order matters: a failed write skips the commit, so an incomplete file is never moved
        // into place. Either failure discards the temporary file, and both give the same message.
        if (rows < 0 || !dbg_output_commit(&out)) {
            dbg_output_abandon(&out);
            return dbg_reply_error(id, "census dump: cannot open file");
        }
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, path,
              ull(gpu_ws_census_seq()));
}

void cmd_qdvr_freshfix(int id, const char* line) {
    const long long on = dbg_json_int(line, "on", -1);
    if (on >= 0) gpu_ws_set_freshfix(on != 0);
    // A validate_bad of -1 tells the client that no validation ran, as distinct from 0, which
    // means it ran and found nothing bad.
    int total = 0, bad = -1;
    // The check runs after the switch above has been applied, so one request can change the
    // setting and validate under it.
    if (dbg_json_int(line, "validate", 0) > 0) {
        bad = 0;
        total = gpu_ws_freshfix_validate(&bad);
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%d,\"validate_bad\":%d}",
              id, gpu_ws_freshfix_value() ? 1 : 0, gpu_ws_freshfix_count(), total, bad);
}

// ---- guest words and VRAM ------------------------------------------------------

void cmd_mem_words(int id, const char* line) {
    u32 addr = 0;
    if (!hex_member(line, "addr", &addr)) return dbg_reply_error(id, "missing addr");
    const long long count = dbg_clamp(dbg_json_int(line, "count", 16), 1, 256);
    std::string out;
    reply_append(out, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
    // Words are read one after another at steps of 4 from the given address, which is used without
    // alignment. The address arithmetic is 32-bit and wraps to 0 past the top.
    for (long long i = 0; i < count; ++i)
        reply_append(out, "%s\"0x%08X\"", i ? "," : "", mem_read32(addr + static_cast<u32>(i) * 4));
    out += "]}";
    dbg_reply_raw(out.c_str());
}

void cmd_vram_peek(int id, const char* line) {
    // Coordinates may be negative or lie beyond the VRAM; how such positions are read is left to
    // gpu_vram_peek. The limits here only keep the later additions small.
    const long long x = dbg_clamp(dbg_json_int(line, "x", 0), -4096, 4096);
    const long long y = dbg_clamp(dbg_json_int(line, "y", 0), -4096, 4096);
    const long long w = dbg_clamp(dbg_json_int(line, "w", 8), 1, 128);
    const long long h = dbg_clamp(dbg_json_int(line, "h", 1), 1, 128);
    std::string out;
    // Pixels follow row by row as four hex digits each, without separators. With a width of 8, the
    // pixel in column 3 of row 1 starts at character 4 * (8 + 3) = 44. The largest request gives
    // 65536 digits.
    reply_append(out, "{\"id\":%d,\"ok\":true,\"x\":%lld,\"y\":%lld,\"w\":%lld,\"h\":%lld,\"hex\":\"", id, x, y, w, h);
    for (long long row = 0; row < h; ++row)
        for (long long col = 0; col < w; ++col)
            reply_append(out, "%04x", gpu_vram_peek(static_cast<int>(x + col), static_cast<int>(y + row)));
    out += "\"}";
    dbg_reply_raw(out.c_str());
}

// ---- backdrop settings ------------------------------------------------------------

void cmd_ws_backdrop_margin(int id, const char* line) {
    // As -1 and -2 are real margins with their own modes, a number far from normal use marks a
    // missing member.
    const long long m = dbg_json_int(line, "m", -123456789);
    if (m != -123456789) gpu_ws_set_backdrop_margin(static_cast<int>(dbg_clamp(m, INT_MIN, INT_MAX)));
    const int margin = gpu_ws_backdrop_margin();
    // The test for -2 must come first, since the next one takes every other negative margin as
    // whole-row. A margin of 8, for example, is shown as widen-cols.
    const char* mode = margin == -2 ? "adaptive" : margin < 0 ? "whole-row" : margin == 0 ? "off" : "widen-cols";
    dbg_reply("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, margin, mode);
}

void cmd_ws_backdrop_stretch(int id, const char* line) {
    // The settings are written as one structure, so the present values are loaded first and only
    // the members in the request are replaced.
    WsBackdropStretch s{};
    gpu_ws_backdrop_stretch(&s);
    const auto take = [line](const char* key, s32* field) {
        // Missing and negative values both keep the field as it is, so no field can be set to a
        // negative number here.
        const long long v = dbg_json_int(line, key, -1);
        if (v >= 0) *field = static_cast<s32>(dbg_clamp(v, 0, INT_MAX));
    };
    take("on", &s.on);
    take("pct", &s.pct);
    take("thresh", &s.thresh);
    take("mode", &s.mode);
    gpu_ws_set_backdrop_stretch(s);
    // Reading the structure again makes the reply show what the GPU side holds after the call,
    // should it differ from what was sent.
    gpu_ws_backdrop_stretch(&s);
    WsStretchDebug d{};
    gpu_ws_stretch_debug(&d);
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":\"%08x\","
              "\"prims\":\"%08x\",\"wide_cur\":\"%08x\",\"base\":\"%08x\",\"wide_w\":\"%08x\",\"off\":%d,\"bd_lo\":\"%08x\","
              "\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
              id, s.on, s.pct, s.thresh, s.mode, d.applied, d.prims, d.wide_cur, d.base, d.wide_w, d.off, d.bd_lo,
              d.bd_hi, d.src_lo, d.src_hi);
}

// Edits two linked settings in one request: the debug selection of primitives by address range and
// clut, and the backdrop stretch applied with it. Both are loaded, changed and written back as a
// whole.
void cmd_ws_dbg_stretch(int id, const char* line) {
    int mode = 0;
    u32 lo = 0, hi = 0, clut = 0, matched = 0, tagged = 0;
    // The counters are not needed yet, so null is passed for them; the call after the update
    // fetches them.
    gpu_ws_dbg_selection(&mode, &lo, &hi, &clut, nullptr, nullptr);
    WsBackdropStretch s{};
    gpu_ws_backdrop_stretch(&s);
    const long long m = dbg_json_int(line, "mode", -1);
    if (m >= 0) {
        mode = static_cast<int>(dbg_clamp(m, 0, INT_MAX));
        // Giving a selection mode, even 0, also turns the stretch on and puts it in mode 1.
        // Changing only the percentage or the range leaves both as they were.
        s.on = 1;
        s.mode = 1;
    }
    const long long pct = dbg_json_int(line, "pct", -1);
    if (pct >= 0) s.pct = static_cast<s32>(dbg_clamp(pct, 0, INT_MAX));
    u32 v = 0;
    // The bounds are reduced to physical addresses, so 0x80100000 and 0x00100000 mean the same. A
    // missing member keeps the earlier bound, as v is used only when the read succeeds.
    if (hex_member(line, "lo", &v)) lo = v & 0x1FFFFFFFu;
    if (hex_member(line, "hi", &v)) hi = v & 0x1FFFFFFFu;
    if (hex_member(line, "clut", &v)) clut = v & 0xFFFFu;
    gpu_ws_set_backdrop_stretch(s);
    gpu_ws_set_dbg_selection(mode, lo, hi, clut);
    // Selection, counters and stretch are all read again after both writes, so the reply describes
    // the resulting state.
    gpu_ws_dbg_selection(&mode, &lo, &hi, &clut, &matched, &tagged);
    gpu_ws_backdrop_stretch(&s);
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
              "\"matched\":%u,\"matched_tagged\":%u,\"applied\":%u}",
              id, mode, s.on, s.pct, lo, hi, clut, matched, tagged, gpu_ws_stretch_applied());
}
