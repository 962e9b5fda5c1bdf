// The widescreen layer's start-up configuration (the game description's
// tables pushed in one call) and its copy in the render-pass checkpoint.
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <memory>

namespace {

// One checkpoint slot: the per-frame widescreen record as it was.
std::unique_ptr<WsFrameState> saved;
// Makes a restore before the first save do nothing instead of reading an empty pointer.
bool saved_valid = false;


}  // namespace

// There is a single slot, so a new save replaces the last. The record is allocated on the first
// save and reused afterwards.
void gpu_ws_checkpoint_save() {
    if (!saved) saved = std::make_unique<WsFrameState>();
    *saved = ws_frame;
    saved_valid = true;
}

void gpu_ws_checkpoint_restore() {
    if (!saved_valid) return;
    ws_frame = *saved;
    // The whole record has just been replaced, so an index built over the former one must not be
    // used again.
    ws_ui_index_invalidate();
}

// Brings back only the 2D decision and the coverage it reads; the rest of the live record stays,
// and so does the UI index.
void gpu_ws_checkpoint_restore_decision() {
    if (!saved_valid) return;
    ws_frame.decision = saved->decision;
    ws_frame.coverage = saved->coverage;
}

// Pushes every table through its own setter. The cull setters copy what they are given, so the
// caller's arrays need not outlive the call. A missing list or a zero count empties the table for
// that rule, except for the aspect cone, which is left as it was when no cone is passed.
void gpu_ws_apply_config(const WidescreenConfig& c, const AspectConeParams* cone,
                         const AspectConeSiteConfig* cone_sites, int cone_count) {
    gpu_ws_set_local_viewport_width_sites(c.local_viewport_width_sites, c.local_viewport_width_count);
    gpu_ws_set_local_viewport_native_wide(c.local_viewport_native_wide);
    gpu_ws_set_local_viewport_state(static_cast<int>(c.local_viewport_state_addr),
                                    c.local_viewport_state_values, c.local_viewport_state_count);
    gpu_ws_set_auto_ui_squash(c.auto_ui_squash);
    gpu_ws_set_auto_ui_anchor(c.auto_ui_in_place);
    gpu_ws_set_auto_ui_size(c.auto_ui_proportional);
    gpu_ws_set_full_2d(c.full_2d);
    // The same values as the background layers' own start values, in the setter's parameter order;
    // the two lists have to change together.
    const u32 defaults[8] = {0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000};
    u32 v[8];
    // Zero stands for "not configured" entry by entry, so a description can give just a ring base
    // and keep the other seven defaults. It also means that zero cannot be configured through this
    // path.
    for (int i = 0; i < 8; ++i) v[i] = c.bg2d[i] != 0 ? c.bg2d[i] : defaults[i];
    gpu_ws_set_bg2d(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    gpu_ws_set_gte_game_mode(c.gte_game_mode);
    gpu_ws_set_precise_nclip(c.precise_nclip);
    gpu_ws_set_gameplay_state(static_cast<int>(c.gameplay_state_addr), c.gameplay_state_values,
                              c.gameplay_state_count);
    gpu_ws_set_nw_hud_corners(c.nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(c.nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(c.nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(c.nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);
    gpu_ws_set_signed_x_bounds(c.signed_x_bound_addresses, c.signed_x_bound_expected,
                               c.signed_x_bound_count);
    gpu_ws_set_clear_reveal(c.clear_reveal);
    gpu_ws_set_cull_guard_pixels(c.guard_pixels);
    gpu_ws_set_cull_activation_guard_pixels(c.activation_guard_pixels);
    gpu_ws_set_bias_slti_range_sites(c.bias_sites, c.bias_count, c.slti_sites, c.slti_count,
                                     c.range_sites, c.range_count);
    gpu_ws_set_bias_lower_sites(c.bias_lower_sites, c.bias_lower_count);
    gpu_ws_set_slti_lower_sites(c.slti_lower_sites, c.slti_lower_count);
    gpu_ws_set_negsub_sites(c.negsub_sites, c.negsub_count);
    gpu_ws_set_vxrange_sites(c.vxrange_sites, c.vxrange_count);
    gpu_ws_set_depth_sites(c.depth_sites, c.depth_count);
    gpu_ws_set_plane_nx_sites(c.plane_nx_sites, c.plane_nx_count);
    gpu_ws_set_xclip_load_sites(c.xclip_load_sites, c.xclip_load_count);
    gpu_ws_set_branch_sites(c.bltz_sites, c.bltz_count, c.bgez_sites, c.bgez_count,
                            c.branch_keep_sites, c.branch_keep_count);
    gpu_ws_set_clip_edge_x_load_sites(c.clip_edge_x_load_sites, c.clip_edge_x_load_count,
                                      c.clip_edge_width);
    gpu_ws_set_cull_keep_sites(c.keep.addresses, c.keep.expected, c.keep_results, c.keep.count);
    // More than 256 entries here halts the program, while the keep, scale and angle setters around
    // it cut a long list short.
    gpu_ws_set_masked_reject_sites(c.masked_reject.addresses, c.masked_reject.expected,
                                   c.masked_reject_masks, c.masked_reject.count);
    gpu_ws_set_cull_scale_sites(c.scale.addresses, c.scale.expected, c.scale_operand_rt,
                                c.scale_half_extents, c.scale.count);
    gpu_ws_set_cull_angle_sites(c.angle.addresses, c.angle.expected, c.angle.count);
    if (cone && cone_sites && cone_count > 0) {
        // Matches the cull's table size, and keeps the fixed arrays below from overflowing.
        const int n = cone_count > 256 ? 256 : cone_count;
        u32 addrs[256], expected[256];
        s32 thr[256];
        u8 obj[256], xr[256], zr[256], yr[256], qg[256];
        // The setter takes one array per field, so the site records are split up first. Only the
        // first n entries are filled, and n is what limits the setter's reads.
        for (int i = 0; i < n; ++i) {
            const AspectConeSiteConfig& s = cone_sites[i];
            addrs[i] = s.address;
            expected[i] = s.expected;
            thr[i] = s.cosine_threshold;
            obj[i] = s.object_reg;
            xr[i] = s.x_reg;
            zr[i] = s.z_reg;
            yr[i] = s.y_reg;
            // Written for every site, so the setter's fallback of guarding all sites when it has
            // no guard list does not apply here.
            qg[i] = s.queue_guard ? 1 : 0;
        }
        // The setter also clears the cone's counters and its memory of kept objects, so applying a
        // configuration again starts the cone afresh.
        gpu_ws_set_aspect_cone(addrs, expected, thr, obj, xr, zr, yr, qg, n, *cone);
    }
    gpu_ws_set_auto_screen(c.auto_screen_x, c.auto_backdrop);
    gpu_ws_set_screen_imms(c.screen_w_imms, c.screen_w_count, c.screen_h_imms, c.screen_h_count);
    gpu_ws_set_backdrop_x_sites(c.backdrop_x_sites, c.backdrop_x_count);
}
