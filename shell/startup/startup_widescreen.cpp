// The game description's widescreen and netplay-viewport tables, the OpenGL
// rasterizer's fast path for wide surfaces, the draw-distance clamp sites and
// the dome call sites to their consumers (see startup_config.h and
// startup_widescreen.h).
#include "shell/startup/startup_config.h"
#include "shell/startup/startup_widescreen.h"

#include "config/game_config.h"
#include "core/gte/gte_view.h"
#include "core/interp/site_hooks.h"
#include "gl/gl_options.h"

#include <algorithm>

namespace {

// Flattens the parsed game description into plain lists and hands each list to its consumer.
// shell_apply_widescreen_config is the way in: it has tables_of build one ShellWidescreenTables,
// pushes that, then sets the rasterizer option and sends the NCLIP rescue sites, the draw clamps
// and the dome call sites. The lists built here are temporaries or locals, while the dome list is
// passed straight from the config. Site addresses go through as_s32, which keeps the 32 bits and
// changes only the sign: 0x80010000 becomes -2147418112.
std::vector<s32> as_s32(const std::vector<u32>& v) { return std::vector<s32>(v.begin(), v.end()); }

// Lists of records are split into parallel lists: entry i of each list in a group comes from
// record i. The receiving side takes its count from one list of the group, so a new field needs
// exactly one push per record.
ShellWidescreenTables tables_of(const GameConfig& g) {
    ShellWidescreenTables t;
    t.width_sites = as_s32(g.local_viewport_width_sites);
    // Both tests must hold: "vertical_split" with the renderer "projection" gives false, and with
    // another renderer text it gives true. Another local_viewport text gives false whatever the
    // renderer is.
    t.local_viewport_native_wide = g.local_viewport == "vertical_split" && g.local_viewport_renderer != "projection";
    t.local_viewport_state_addr = g.local_viewport_state_addr;
    t.local_viewport_state_values = g.local_viewport_state_values;
    t.auto_ui_squash = g.auto_ui_squash;
    // The anchor and size selectors shrink to flags here: only the value 1 sets one, so 0 and 2
    // can no longer be told apart afterwards.
    t.auto_ui_in_place = g.auto_ui_anchor == 1;
    t.auto_ui_proportional = g.auto_ui_size == 1;
    t.full_2d = g.full_2d;
    t.gte_game_mode = g.gte_game_mode;
    t.precise_nclip = g.precise_nclip;
    t.clear_reveal = g.clear_reveal;
    t.gameplay_state_addr = g.gameplay_state_addr;
    t.gameplay_state_values = g.gameplay_state_values;
    t.nw_hud_corners = g.nw_hud_corners;
    t.nw_backdrop = g.nw_backdrop;
    t.nw_flat_backdrop = g.nw_flat_backdrop;
    t.nw_phase_backdrop = g.nw_phase_backdrop;
    t.nw_textured_edges = g.nw_textured_edges;
    t.nw_textured_edge_scale = static_cast<int>(g.nw_textured_edge_scale);
    t.nw_left_hud_packet_lo = g.nw_left_hud_packet_lo;
    t.nw_left_hud_packet_hi = g.nw_left_hud_packet_hi;
    for (const SignedXBound& b : g.signed_x_bounds) {
        t.signed_x.push_back(static_cast<s32>(b.address));
        t.signed_x_expected.push_back(b.expected);
    }
    t.bias = as_s32(g.bias_sites);
    t.slti = as_s32(g.slti_sites);
    t.range = as_s32(g.range_sites);
    t.slti_lower = as_s32(g.slti_lower_sites);
    t.negsub = as_s32(g.negsub_sites);
    t.vxrange = as_s32(g.vxrange_sites);
    t.depth = as_s32(g.depth_sites);
    t.plane_nx = as_s32(g.plane_nx_sites);
    t.xclip_load = as_s32(g.xclip_load_sites);
    t.bltz = as_s32(g.bltz_sites);
    t.bgez = as_s32(g.bgez_sites);
    t.branch_keep = as_s32(g.branch_keep_sites);
    t.bias_lower = as_s32(g.bias_lower_sites);
    t.clip_edge = as_s32(g.clip_edge_x_load_sites);
    t.backdrop_x = as_s32(g.backdrop_x_sites);
    t.clip_edge_width = static_cast<int>(g.clip_edge_width);
    t.auto_screen_x = g.auto_screen_x;
    t.auto_backdrop = g.auto_backdrop;
    t.screen_w_imms = g.screen_w_imms;
    t.screen_h_imms = g.screen_h_imms;
    t.guard_pixels = static_cast<int>(g.guard_pixels);
    t.activation_guard_pixels = static_cast<int>(g.activation_guard_pixels);
    for (const CullKeepSite& s : g.cull_keep_sites) {
        t.keep_addr.push_back(s.address);
        t.keep_expected.push_back(s.expected);
        t.keep_result.push_back(static_cast<int>(s.result));
    }
    for (const MaskedRejectSite& s : g.masked_reject_sites) {
        t.masked_addr.push_back(s.address);
        t.masked_expected.push_back(s.expected);
        t.masked_mask.push_back(s.reject_mask);
    }
    for (const CullScaleSite& s : g.cull_scale_sites) {
        t.scale_addr.push_back(s.address);
        t.scale_expected.push_back(s.expected);
        // Operand 1 is stored as 1 and any other operand as 0, so the list holds nothing but 0 and
        // 1.
        t.scale_rt.push_back(s.operand == 1 ? 1 : 0);
        t.scale_half.push_back(static_cast<int>(s.half_extent));
    }
    for (const CullAngleSite& s : g.cull_angle_sites) {
        t.angle_addr.push_back(s.address);
        t.angle_expected.push_back(s.expected);
    }
    const Bg2dConfig& b = g.bg2d;
    // The order of these eight words is the contract. From here on they are known by index alone,
    // with layer_base at 0, layer_stride_addr at 3 and packet_cap at 7, so swapping two of them
    // would still compile.
    const u32 bg2d[8] = {b.layer_base,  b.ring_base,   b.map_size_addr,       b.layer_stride_addr,
                         b.ring_cols,   b.layer_count, b.layer_struct_stride, b.packet_cap};
    // The source's length sets how much is copied, and t.bg2d has room for exactly eight words;
    // growing one array means growing the other and the copy loop on the applying side.
    std::copy(std::begin(bg2d), std::end(bg2d), t.bg2d);
    const AspectConeConfig& a = g.aspect_cone;
    // The fields are filled by position, and z_reg comes before y_reg as in ShellConeSite. The
    // register numbers are cut to eight bits, so 256 would arrive as 0.
    for (const AspectConeSite& s : a.sites)
        t.cone_sites.push_back({s.address, s.expected, s.cosine_threshold, static_cast<u8>(s.object_reg),
                                static_cast<u8>(s.x_reg), static_cast<u8>(s.z_reg), static_cast<u8>(s.y_reg),
                                s.queue_guard});
    t.cone_forward_addr = a.forward_addr;
    t.cone_object_type_offset = a.object_type_offset;
    t.cone_hysteresis_pixels = static_cast<s32>(a.hysteresis_pixels);
    t.cone_queue_reserve = static_cast<s32>(a.queue_reserve);
    // The i-th count address, capacity and type mask belong to the same queue slot, and all three
    // slots are copied whether used or not.
    for (size_t i = 0; i < 3; ++i) {
        t.cone_queue_count_addrs[i] = a.queue_count_addrs[i];
        t.cone_queue_capacities[i] = a.queue_capacities[i];
        t.cone_queue_type_masks[i] = a.queue_type_masks[i];
    }
    return t;
}

// The description's NCLIP rescue sites, in their own step so the rescue's
// table is loaded (or emptied) on every start.
void load_nclip_rescue_sites(const GameConfig& g) {
    std::vector<u32> addrs, words;
    std::vector<u8> rtpt;
    for (const NclipRescueSite& s : g.nclip_rescue_sites) {
        addrs.push_back(s.address);
        words.push_back(s.expected);
        // The flag is pushed for unset sites too, which keeps rtpt as long as addrs; the receiver
        // indexes it by the address's position without a bounds check.
        rtpt.push_back(s.rtpt ? 1 : 0);
    }
    shell_push_nclip_rescue_sites(addrs, words, rtpt);
}

}  // namespace

void shell_apply_widescreen_config(const GameConfig& config) {
    shell_push_widescreen_tables(tables_of(config));
    // The OpenGL rasterizer's fast path for wide surfaces follows the
    // description where it names it; without the key it keeps its start
    // value (on).
    if (config.has_nw_full_mirror) set_wide_fast(config.nw_full_mirror ? 1 : 0);
    load_nclip_rescue_sites(config);

    std::vector<DrawClampSite> clamps;
    for (const DrawDistanceClamp& d : config.draw_distance_clamps)
        clamps.push_back({d.address, d.expected, static_cast<u32>(d.reg), d.max});
    // The call is made even when the description has no clamps, then with a count of 0. The list
    // is a local, so its pointer is valid only until this function returns.
    interp_set_draw_clamp_sites(clamps.data(), static_cast<int>(clamps.size()));

    // Sites past GTE_DOME_SITES_MAX are dropped from the end without a message: a list three
    // entries over the limit loses its last three. The minimum is taken as size_t, before the
    // narrowing to int.
    const int domes = static_cast<int>(std::min<size_t>(config.dome_call_sites.size(), GTE_DOME_SITES_MAX));
    ws_set_dome_call_sites(config.dome_call_sites.data(), domes);
}
