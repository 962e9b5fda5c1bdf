// The runtime sections of the game description ([localization], [runtime],
// [tamboro_timing], [timing], [video], [audio], [controller]) as one plain
// record. A has_ flag tells that the file gave the value after it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

// One language the title offers; the label is the code when the file gives none.
struct LanguageEntry {
    std::string code;
    std::string label;
};

// A CD read route: reading arm_lba arms it; its sectors are then served
// instantly, at most instant_max_per_frame per frame.
struct WarmCdRoute {
    u32 arm_lba = 0;                  // 0..0x7FFFFFFF
    std::vector<u32> lbas;            // 1..64 sectors, each 0..0x7FFFFFFF
    u32 instant_max_per_frame = 32;   // 1..4096
};

// One memory predicate of the guest cycle scale's gate.
struct CycleScaleGatePredicate {
    u32 addr = 0;  // aligned to size, physical address in main RAM
    u32 size = 4;  // 1, 2 or 4
    u32 mask = 0xFFFFFFFF;
    u32 value = 0;
};

struct RuntimeConfig {
    bool has_debug_port = false;
    u16 debug_port = 0;
    std::string language = "en";
    std::vector<LanguageEntry> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;  // empty, "digital" or "dualshock"
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    u32 instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hide_hidden_mod_features = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;  // project-relative, no ".." component
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool has_overlay_autocompile_cmd = false;  // set when the command is not empty
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    u32 overlay_region_floor = 0;  // as written, KSEG prefix included
    std::vector<u32> overlay_native_block;
    bool has_tamboro_timing = false;
    std::string tamboro_timing_mode = "stock";
    u32 tamboro_extra_early = 0;  // 0..60
    u32 tamboro_extra_late = 0;   // 0..60

    // [video]. Encodings: internal_resolution and dynamic_resolution_min are a
    // line count 2..8640, 1 for native, -1 for the display's own, 0 (for
    // internal_resolution) for not given; supersample is the factor x 1000.
    u32 supersampling = 1;
    u32 depth24_trailing_margin = 8;
    s32 internal_resolution = 0;
    bool dynamic_resolution = false;
    s32 dynamic_resolution_min = 720;
    u32 resolution_reference_lines = 240;
    u32 window_width = 0;
    bool antialiasing = true;
    s32 antialiasing_mode = 0;  // 0 off, 1 fxaa, 2 fxaa_hq
    float bloom = 0.0f;
    std::filesystem::path post_shader;
    s32 supersample = 1000;
    s32 texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
    s32 fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    s32 renderer = 1;           // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool has_pgxp_tolerance = false;
    bool pgxp_position_fallback = true;
    bool has_pgxp_position_fallback = false;
    bool pgxp_preserve_projection = false;
    bool pgxp_depth_buffer = false;
    bool fmv_chroma_smoothing = false;
    s32 texture_lod = 0;  // 0 off, 1 mipmap
    s32 anisotropic_filtering = 1;
    bool accurate_blending = true;
    s32 dithering = 1;  // 0 off, 1 on, 2 fine
    bool pgxp_color_correction = false;
    s32 pgxp_seam = 0;  // 0 off, 1 fine, 2 wide
    double pgxp_depth_threshold = 4096.0;
    bool pgxp_mod_only = false;
    bool offer_vulkan = false;
    bool texture_window_batching = false;
    bool render_thread = false;
    bool frame_generation = false;
    s32 frame_generation_method = 0;  // 0 redraw, 1 reprojection

    // [timing]
    u32 guest_cycle_scale = 1;  // 1..64
    bool guest_cycle_scale_gated = false;
    std::vector<CycleScaleGatePredicate> guest_cycle_scale_gate;  // at most 8

    bool present_thread = false;
    bool low_latency_input = true;
    s32 vsync = 1;  // 0 off, 1 on, 2 vrr, -1 adaptive
    bool frame_interpolation = false;
    s32 frame_interpolation_fps = 0;  // 0 for the display's rate, else >= 90
    bool offer_frame_interpolation = true;
    s32 crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    s32 fmv_skip_total_table = 0;
    s32 fmv_skip_movie_id = 0;
    s32 fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    s32 fmv_skip_no_xa_hold = 4;  // vblanks, 4..3600
    u32 aspect_ratio_w = 4;
    u32 aspect_ratio_h = 3;

    // [audio]
    u32 buffer_ms = 180;  // 30..500
    bool spu_hq = false;

    // [controller]. Pad modes: 1 analog, 2 digital; one flag for all mode keys.
    bool has_pad_modes = false;
    s32 p1_mode = 1;
    s32 p2_mode = 1;
    bool has_p1_device = false;  // set when p1_device is not empty
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    u32 deadzone = 0;  // 0..32767
    bool has_multitap_port = false;
    u32 multitap_port = 1;  // 1 or 2
    std::string direct_shortcut;
    std::string direct_shortcut_button;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_multitap = false;
    bool multitap = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    u32 anti_deadzone = 0;  // 0..32767
};
