// The game description (game.toml) as one plain record, returned by value.
// Guest addresses are kept as written (KSEG prefixes included); the consumers
// mask, sort and cap them when they are handed on.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "kelvane/types.h"

// A guarded instruction patch of the recompilation.
struct RecompilerPatch {
    std::string id;
    u32 address = 0;
    u32 expected = 0;
    u32 replacement = 0;
    std::string note;
};

// Validated widescreen instruction sites.
struct SignedXBound {
    u32 address = 0;
    u32 expected = 0;
};
struct MaskedRejectSite {
    u32 address = 0;
    u32 expected = 0;
    u32 reject_mask = 0;
};
struct CullKeepSite {
    u32 address = 0;
    u32 expected = 0;
    u32 result = 0;  // 0 or 1
};
struct CullScaleSite {
    u32 address = 0;
    u32 expected = 0;
    u32 operand = 0;  // 0 rs, 1 rt
    u32 half_extent = 0;  // 1..1024
};
struct CullAngleSite {
    u32 address = 0;
    u32 expected = 0;
};
// A sign-test branch the widened view re-decides on the GTE's precise screen
// record: BLTZ/BGEZ (and their linking forms), BLEZ or BGTZ.
struct NclipRescueSite {
    u32 address = 0;
    u32 expected = 0;
    bool rtpt = false;  // the record of the last RTPT, else of the last RTPS
};

// One compare of the aspect-cone test.
struct AspectConeSite {
    u32 address = 0;
    u32 expected = 0;  // SLTI, or SLT with shamt 0
    s32 cosine_threshold = 0;  // 1..1023
    u32 object_reg = 0;
    u32 x_reg = 0;
    u32 z_reg = 0;
    u32 y_reg = 0;
    bool queue_guard = true;
};

struct AspectConeConfig {
    std::vector<AspectConeSite> sites;
    u32 forward_addr = 0;
    u32 object_type_offset = 0;
    u32 object_reg = 0;
    u32 x_reg = 0;
    u32 z_reg = 0;
    u32 y_reg = 0;
    u32 hysteresis_pixels = 0;
    u32 queue_reserve = 0;
    std::array<u32, 3> queue_count_addrs{};
    std::array<s32, 3> queue_capacities{};
    std::array<u32, 3> queue_type_masks{};
};

// The streamed 2D background layers. The default addresses and sizes are the
// ported title's.
struct Bg2dConfig {
    u32 count_site = 0;
    u32 startcol_site = 0;
    u32 startx_site = 0;
    u32 stream_left_site = 0;
    u32 stream_right_site = 0;
    u32 bufbase_site = 0;
    u32 cap_site = 0;
    u32 layer_base = 0x800971F8;
    u32 ring_base = 0x800A21B8;
    u32 map_size_addr = 0x800CD338;
    u32 layer_stride_addr = 0x8008EC10;
    u32 ring_cols = 64;
    u32 layer_count = 3;
    u32 layer_struct_stride = 84;
    u32 init_func = 0;
    u32 packet_cap = 1000;
};

// An instruction whose source register is held at or below max when it runs.
struct DrawDistanceClamp {
    u32 address = 0;
    u32 expected = 0;
    s32 reg = 0;  // 1..31
    s32 max = 0;
};

struct GameConfig {
    std::filesystem::path config_path;   // the description, absolute
    std::filesystem::path project_root;  // base of every relative path in it

    // [game] (or [program])
    std::string name;
    std::string id;
    std::string region;
    s32 players = 1;
    std::filesystem::path exe_path;
    u32 load_address = 0;
    u32 entry_pc = 0;
    u32 text_size = 0;
    u32 stack_base = 0;
    std::vector<std::filesystem::path> disc_paths;
    std::vector<std::string> disc_serials;
    // The expected checksum and digest of the disc are read and checked
    // for their form only: no step of this runtime compares a disc with them
    // (the disc is told by its serials and, for netplay, its TOC fingerprint).
    bool has_disc_crc = false;
    u32 disc_crc = 0;
    std::string disc_sha1;  // lower case

    // [netplay] content requirements
    bool require_cue = false;
    s32 required_tracks = 0;
    bool has_required_leadout_lba = false;
    s32 required_leadout_lba = 0;
    std::string required_disc_fp;                // lower case
    std::vector<std::string> required_disc_fps;  // lower case

    // [netplay] local viewport
    std::string local_viewport;
    std::string local_viewport_aspect;
    std::string local_viewport_renderer;
    std::vector<u32> local_viewport_width_sites;
    u32 local_viewport_state_addr = 0;
    std::vector<u32> local_viewport_state_values;
    // The netplay content-negotiation switch: read, acted on by no step
    // (netplay sessions never start in this build).
    bool content_negotiation = false;

    // [recompiler]
    std::filesystem::path seeds_path;
    std::filesystem::path bios_thunks_path;
    std::filesystem::path bios_config_path;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string discovery = "whole-image";
    std::string out_stem;
    std::vector<RecompilerPatch> patches;

    RuntimeConfig runtime;

    // [widescreen], first group
    std::vector<u32> sprite_tag_funcs;
    u32 sprite_anchor_addr = 0;
    bool hud_sprt_squash = false;
    bool auto_ui_squash = false;
    u8 auto_ui_anchor = 0;  // 0 edges, 1 in_place
    u8 auto_ui_size = 0;    // 0 original, 1 proportional

    // [data_shards], [recompiler] site lists, [load_accel.vsync_query]
    std::vector<u32> data_shard_funcs;
    std::vector<u32> mod_function_entry_funcs;
    std::vector<u32> mod_instruction_sites;
    std::vector<u32> hot_funcs;
    bool load_charge_batch = false;
    std::vector<u32> load_charge_batch_funcs;
    u32 vsync_query_func = 0;
    u32 vsync_query_counter_addr = 0;
    u32 vsync_query_gpustat_ptr_addr = 0;
    u32 vsync_query_timer1_ptr_addr = 0;
    u32 vsync_query_timer1_cache_addr = 0;
    std::vector<u32> event_horizon_sites;
    std::vector<u32> event_horizon_extra_sites;
    bool event_horizon_any = false;

    // [widescreen], second group
    std::vector<u32> bias_sites;
    std::vector<u32> bias_lower_sites;
    std::vector<u32> range_sites;
    std::vector<u32> a1_sites;
    std::vector<u32> screen_x_sites;
    std::vector<u32> slti_sites;
    std::vector<u32> slti_lower_sites;
    std::vector<u32> bltz_sites;
    std::vector<u32> negsub_sites;
    std::vector<u32> vxrange_sites;
    std::vector<u32> depth_sites;
    std::vector<u32> plane_nx_sites;
    std::vector<u32> xclip_load_sites;
    std::vector<u32> nclip_keep_sites;
    std::vector<u32> nclip_exact_sites;
    std::vector<u32> branch_keep_sites;
    std::vector<CullKeepSite> cull_keep_sites;
    std::vector<CullScaleSite> cull_scale_sites;
    std::vector<CullAngleSite> cull_angle_sites;
    std::vector<NclipRescueSite> nclip_rescue_sites;
    AspectConeConfig aspect_cone;
    u32 guard_pixels = 0;
    u32 activation_guard_pixels = 0;
    std::vector<u32> screen_w_imms{320, 321};
    std::vector<u32> screen_h_imms{224, 241};
    std::vector<u32> backdrop_x_sites;
    std::vector<u32> backdrop_unsquash_funcs;
    std::vector<u32> dome_call_sites;
    bool auto_screen_x = false;
    bool auto_backdrop = false;
    bool full_2d = false;
    bool gte_game_mode = false;
    bool precise_nclip = false;
    u32 gameplay_state_addr = 0;
    std::vector<u32> gameplay_state_values;
    bool native_wide = true;
    bool nw_hud_corners = false;
    u32 nw_left_hud_packet_lo = 0;
    u32 nw_left_hud_packet_hi = 0;
    bool nw_backdrop = false;
    bool clear_reveal = false;
    bool nw_flat_backdrop = false;
    bool nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    u32 nw_textured_edge_scale = 0;  // 0 or 100..400
    bool nw_full_mirror = false;
    bool has_nw_full_mirror = false;  // the key was given
    std::vector<SignedXBound> signed_x_bounds;
    bool offer = true;

    bool offer_vulkan = false;

    // [widescreen], third group
    bool adaptive_view = false;
    bool offer_ultrawide = false;
    Bg2dConfig bg2d;
    std::vector<u32> bgez_sites;
    std::vector<u32> clip_edge_x_load_sites;
    u32 clip_edge_width = 0;
    std::vector<MaskedRejectSite> masked_reject_sites;

    std::vector<DrawDistanceClamp> draw_distance_clamps;
};

// Reads the game description at path (relative paths are taken against the
// current folder). Raises std::runtime_error with the message on any fault;
// the TOML library's own errors (missing key, wrong type, unreadable file)
// reach the caller unchanged.
GameConfig game_config_load(const std::filesystem::path& path);
