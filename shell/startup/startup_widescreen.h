// The game description's widescreen tables as the start-up hands them on.
// The description's records and the widescreen layer's share record names,
// so the reading side (startup_widescreen.cpp) and the applying side
// (startup_widescreen_apply.cpp) meet only through these plain lists.
#pragma once

#include "kelvane/types.h"

#include <vector>

struct ShellConeSite {
    u32 address, expected;
    s32 cosine_threshold;
    u8 object_reg, x_reg, z_reg, y_reg;
    bool queue_guard;
};

struct ShellWidescreenTables {
    std::vector<s32> width_sites;
    bool local_viewport_native_wide = false;
    u32 local_viewport_state_addr = 0;
    std::vector<u32> local_viewport_state_values;
    bool auto_ui_squash = false, auto_ui_in_place = false, auto_ui_proportional = false;
    bool full_2d = false, gte_game_mode = false, precise_nclip = false, clear_reveal = false;
    u32 gameplay_state_addr = 0;
    std::vector<u32> gameplay_state_values;
    bool nw_hud_corners = false, nw_backdrop = false, nw_flat_backdrop = false, nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    int nw_textured_edge_scale = 0;
    u32 nw_left_hud_packet_lo = 0, nw_left_hud_packet_hi = 0;
    std::vector<s32> signed_x;
    std::vector<u32> signed_x_expected;
    std::vector<s32> bias, slti, range, slti_lower, negsub, vxrange, depth, plane_nx, xclip_load, bltz, bgez,
        branch_keep, bias_lower, clip_edge, backdrop_x;
    int clip_edge_width = 0;
    bool auto_screen_x = false, auto_backdrop = false;
    std::vector<u32> screen_w_imms, screen_h_imms;
    int guard_pixels = 0, activation_guard_pixels = 0;
    std::vector<u32> keep_addr, keep_expected, masked_addr, masked_expected, masked_mask, scale_addr, scale_expected,
        angle_addr, angle_expected;
    std::vector<int> keep_result, scale_rt, scale_half;
    u32 bg2d[8] = {};
    std::vector<ShellConeSite> cone_sites;
    u32 cone_forward_addr = 0, cone_object_type_offset = 0;
    s32 cone_hysteresis_pixels = 0, cone_queue_reserve = 0;
    u32 cone_queue_count_addrs[3] = {};
    s32 cone_queue_capacities[3] = {};
    u32 cone_queue_type_masks[3] = {};
};

// Hands the tables to the widescreen layer in its start-up order.
void shell_push_widescreen_tables(const ShellWidescreenTables& t);

// The NCLIP rescue sites to the widescreen layer: each address with its
// expected branch word; a set `rtpt` flag makes the site read the GTE's last
// RTPT record. Replaces any earlier table and restarts the rescue count.
void shell_push_nclip_rescue_sites(const std::vector<u32>& addrs, const std::vector<u32>& words,
                                   const std::vector<u8>& rtpt);

// The widescreen mod hooks (keep-wide, force-2D, scene) and the own view off.
void shell_reset_widescreen_mod_hooks();
