// The widescreen tables handed to the widescreen layer (see
// startup_widescreen.h).
#include "shell/startup/startup_widescreen.h"

#include "gpu/ws.h"

#include <cstddef>

namespace {

// Translates the plain tables into the widescreen layer's own types and passes them over. Lists
// are not copied into the configuration: it receives pointers into the caller's vectors, while
// plain values and the cone sites are copied. This helper takes the pointer and the count from one
// vector, so the two cannot disagree. The main push ends in a single gpu_ws_apply_config call, and
// the NCLIP rescue sites and the hook reset go through separate calls.
void list(const std::vector<s32>& from, const s32** out, int* count) {
    *out = from.data();
    *count = static_cast<int>(from.size());
}

}  // namespace

// The vectors in `t` must stay alive and unresized until gpu_ws_apply_config has been called,
// because `c` points into them. An empty vector gives a count of 0, and its pointer may be null.
void shell_push_widescreen_tables(const ShellWidescreenTables& t) {
    WidescreenConfig c;
    list(t.width_sites, &c.local_viewport_width_sites, &c.local_viewport_width_count);
    c.local_viewport_native_wide = t.local_viewport_native_wide;
    c.local_viewport_state_addr = t.local_viewport_state_addr;
    // The u32 lists are set by hand since the helper accepts only s32 vectors; pointer and count
    // must still come from the same vector.
    c.local_viewport_state_values = t.local_viewport_state_values.data();
    c.local_viewport_state_count = static_cast<int>(t.local_viewport_state_values.size());
    c.auto_ui_squash = t.auto_ui_squash;
    c.auto_ui_in_place = t.auto_ui_in_place;
    c.auto_ui_proportional = t.auto_ui_proportional;
    c.full_2d = t.full_2d;
    c.gte_game_mode = t.gte_game_mode;
    c.precise_nclip = t.precise_nclip;
    c.clear_reveal = t.clear_reveal;
    c.gameplay_state_addr = t.gameplay_state_addr;
    c.gameplay_state_values = t.gameplay_state_values.data();
    c.gameplay_state_count = static_cast<int>(t.gameplay_state_values.size());
    c.nw_hud_corners = t.nw_hud_corners;
    c.nw_backdrop = t.nw_backdrop;
    c.nw_flat_backdrop = t.nw_flat_backdrop;
    c.nw_phase_backdrop = t.nw_phase_backdrop;
    c.nw_textured_edges = t.nw_textured_edges;
    c.nw_textured_edge_scale = t.nw_textured_edge_scale;
    c.nw_left_hud_packet_lo = t.nw_left_hud_packet_lo;
    c.nw_left_hud_packet_hi = t.nw_left_hud_packet_hi;
    c.signed_x_bound_addresses = t.signed_x.data();
    c.signed_x_bound_expected = t.signed_x_expected.data();
    // One count serves both signed-x lists and is taken from the addresses, so signed_x_expected
    // must be at least as long. tables_of ensures that by pushing to both for each bound.
    c.signed_x_bound_count = static_cast<int>(t.signed_x.size());
    list(t.bias, &c.bias_sites, &c.bias_count);
    list(t.slti, &c.slti_sites, &c.slti_count);
    list(t.range, &c.range_sites, &c.range_count);
    list(t.slti_lower, &c.slti_lower_sites, &c.slti_lower_count);
    list(t.negsub, &c.negsub_sites, &c.negsub_count);
    list(t.vxrange, &c.vxrange_sites, &c.vxrange_count);
    list(t.depth, &c.depth_sites, &c.depth_count);
    list(t.plane_nx, &c.plane_nx_sites, &c.plane_nx_count);
    list(t.xclip_load, &c.xclip_load_sites, &c.xclip_load_count);
    list(t.bltz, &c.bltz_sites, &c.bltz_count);
    list(t.bgez, &c.bgez_sites, &c.bgez_count);
    list(t.branch_keep, &c.branch_keep_sites, &c.branch_keep_count);
    list(t.bias_lower, &c.bias_lower_sites, &c.bias_lower_count);
    list(t.clip_edge, &c.clip_edge_x_load_sites, &c.clip_edge_x_load_count);
    list(t.backdrop_x, &c.backdrop_x_sites, &c.backdrop_x_count);
    c.clip_edge_width = t.clip_edge_width;
    c.auto_screen_x = t.auto_screen_x;
    c.auto_backdrop = t.auto_backdrop;
    c.screen_w_imms = t.screen_w_imms.data();
    c.screen_w_count = static_cast<int>(t.screen_w_imms.size());
    c.screen_h_imms = t.screen_h_imms.data();
    c.screen_h_count = static_cast<int>(t.screen_h_imms.size());
    c.guard_pixels = t.guard_pixels;
    c.activation_guard_pixels = t.activation_guard_pixels;
    // The braces are filled by position: addresses, expected words, count. The results on the next
    // line run parallel to them and carry no count of their own, so keep_result needs an entry for
    // every address. The masked, scale and angle groups follow the same pattern, with their extra
    // lists relying on the address count too.
    c.keep = {t.keep_addr.data(), t.keep_expected.data(), static_cast<int>(t.keep_addr.size())};
    c.keep_results = t.keep_result.data();
    c.masked_reject = {t.masked_addr.data(), t.masked_expected.data(), static_cast<int>(t.masked_addr.size())};
    c.masked_reject_masks = t.masked_mask.data();
    c.scale = {t.scale_addr.data(), t.scale_expected.data(), static_cast<int>(t.scale_addr.size())};
    c.scale_operand_rt = t.scale_rt.data();
    c.scale_half_extents = t.scale_half.data();
    c.angle = {t.angle_addr.data(), t.angle_expected.data(), static_cast<int>(t.angle_addr.size())};
    // Copied by index, so the meaning of each word is the order chosen in tables_of.
    for (int i = 0; i < 8; ++i) c.bg2d[i] = t.bg2d[i];

    AspectConeParams cone;
    cone.forward_addr = t.cone_forward_addr;
    cone.object_type_offset = t.cone_object_type_offset;
    cone.hysteresis_pixels = t.cone_hysteresis_pixels;
    cone.queue_reserve = t.cone_queue_reserve;
    // The layer has its own site type, so the records are rebuilt one by one here. This vector
    // must outlive the apply call, and its data pointer is taken only after the last push_back, as
    // growth can move the storage.
    std::vector<AspectConeSiteConfig> sites;
    for (int i = 0; i < 3; ++i) {
        cone.queue_count_addrs[i] = t.cone_queue_count_addrs[i];
        cone.queue_capacities[i] = t.cone_queue_capacities[i];
        cone.queue_type_masks[i] = t.cone_queue_type_masks[i];
    }
    for (const ShellConeSite& s : t.cone_sites)
        sites.push_back({s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg,
                         s.queue_guard});
    // By now every pointer and count in `c` is set. The cone parameters are passed even when there
    // are no cone sites; the site count is then 0.
    gpu_ws_apply_config(c, &cone, sites.data(), static_cast<int>(sites.size()));
}

void shell_push_nclip_rescue_sites(const std::vector<u32>& addrs, const std::vector<u32>& words,
                                   const std::vector<u8>& rtpt) {
    // The whole table goes in first and the marks follow, because a mark names a site by its
    // address and word, and setting the table replaces the earlier one. With three sites and rtpt
    // of 0, 1, 0, three sites are set and then the second is marked. All three lists must be
    // equally long, as the count comes from addrs alone.
    gpu_ws_set_nclip_rescue_sites(addrs.data(), words.data(), static_cast<int>(addrs.size()));
    for (std::size_t i = 0; i < addrs.size(); ++i)
        if (rtpt[i]) gpu_ws_mark_nclip_rescue_rtpt(addrs[i], words[i]);
}

void shell_reset_widescreen_mod_hooks() {
    // The three hooks are cleared by passing null. The tables and rescue sites are not pushed
    // again here, so this is no substitute for applying a configuration.
    gpu_ws_set_keep_wide_hook(nullptr);
    gpu_ws_set_force_2d_hook(nullptr);
    gpu_ws_set_scene_hook(nullptr);
    gpu_ws_set_own_view(false);
}
