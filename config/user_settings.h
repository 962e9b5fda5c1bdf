// The player's settings.toml: the record it is read into, its lenient reader,
// its writer, and the path rule of the paths it stores. A value counts only
// where its has_ flag is set; the shell layers the record over the game
// description, and the command line over both.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "kelvane/types.h"

inline constexpr int SETTINGS_PLAYERS = 5;

struct UserSettings {
    u8 parse_failed = 0;      // the file exists but could not be read or parsed
    std::string parse_error;  // then why: "line L, column C: ..." for a syntax error

    // [video]
    u8 has_renderer = 0;
    s32 renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    u8 has_supersampling = 0;
    s32 supersampling = 1;
    u8 has_internal_resolution = 0;
    s32 internal_resolution = 0;  // lines; 1 native, -1 match the display
    u8 has_dynamic_resolution = 0;
    bool dynamic_resolution = false;
    u8 has_dynamic_resolution_min = 0;
    s32 dynamic_resolution_min = 720;
    u8 has_window_width = 0;
    s32 window_width = 1280;
    u8 has_antialiasing = 0;
    bool antialiasing = true;
    u8 has_texture_filtering = 0;
    s32 texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
    u8 has_fmv_filter = 0;
    s32 fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    u8 has_geometry_correction = 0;
    bool geometry_correction = false;
    u8 has_perspective_texturing = 0;
    bool perspective_texturing = false;
    u8 has_crt_filter = 0;
    s32 crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    u8 has_scanlines = 0;
    bool scanlines = false;
    u8 has_scanline_strength = 0;
    double scanline_strength = 0.5;
    u8 has_fov_scale = 0;
    double fov_scale = 1.0;
    u8 has_auto_skip_fmv = 0;
    bool auto_skip_fmv = false;
    u8 has_turbo_loads = 0;
    bool turbo_loads = false;
    u8 has_fast_boot = 0;
    bool fast_boot = false;
    u8 has_bios_hle = 0;
    bool bios_hle = false;
    u8 has_fullscreen = 0;
    s32 fullscreen = 0;  // 0 windowed, 1 full screen, 2 the other full-screen mode
    u8 has_low_latency_input = 0;
    bool low_latency_input = true;
    u8 has_render_thread = 0;
    bool render_thread = false;
    u8 has_present_thread = 0;
    bool present_thread = false;
    u8 has_frame_generation = 0;
    bool frame_generation = false;
    u8 has_vsync = 0;
    s32 vsync = 1;  // 0 off, 1 on, 2 vrr, -1 adaptive
    u8 has_frame_interpolation = 0;
    bool frame_interpolation = false;
    u8 has_frame_interpolation_fps = 0;
    s32 frame_interpolation_fps = 0;

    // [launcher], [netplay]
    u8 has_skip_launcher = 0;
    bool skip_launcher = false;
    u8 has_player_name = 0;
    std::string player_name;
    u8 has_lobby_url = 0;
    std::string lobby_url;

    // [video], continued
    u8 has_aspect_ratio = 0;  // one flag for both terms
    s32 aspect_ratio_w = 4;
    s32 aspect_ratio_h = 3;
    u8 has_adaptive_view = 0;
    bool adaptive_view = false;
    u8 has_rewind = 0;
    bool rewind = false;
    u8 has_rewind_depth = 0;
    s32 rewind_depth = 50;
    u8 has_rewind_interval = 0;
    s32 rewind_interval = 15;

    // [hotkeys]: gamepad hot-key codes
    u8 has_rewind_pad = 0;
    s32 rewind_pad = 1272;
    u8 has_save_state_menu_pad = 0;
    s32 save_state_menu_pad = 2040;
    u8 has_fast_forward_pad = 0;
    s32 fast_forward_pad = 1528;
    u8 has_fast_forward_toggle_pad = 0;
    s32 fast_forward_toggle_pad = 0;

    // [audio]
    u8 has_spu_hq = 0;
    bool spu_hq = false;
    u8 has_frequency = 0;
    s32 frequency = 44100;

    // [bios], [disc], [memcard]: relative paths are beside the executable
    u8 has_bios_path = 0;
    std::filesystem::path bios_path;
    u8 has_disc_path = 0;
    std::filesystem::path disc_path;
    u8 has_disc_selected = 0;
    s32 disc_selected = 1;  // counted from 1
    u8 has_memcard_dir = 0;
    std::filesystem::path memcard_dir;
    u8 has_card1 = 0;
    std::filesystem::path card1;
    u8 has_card2 = 0;
    std::filesystem::path card2;
    u8 has_enable1 = 0;
    bool enable1 = true;
    u8 has_enable2 = 0;
    bool enable2 = true;

    // [controller], players 1 to 5
    std::array<u8, SETTINGS_PLAYERS> has_device{};
    std::array<std::string, SETTINGS_PLAYERS> device{"keyboard", "none", "none", "none", "none"};
    std::array<u8, SETTINGS_PLAYERS> has_pad_mode{};
    std::array<s32, SETTINGS_PLAYERS> pad_mode{1, 1, 1, 1, 1};  // 1 analog, 2 digital
    std::array<u8, SETTINGS_PLAYERS> has_player_deadzone{};
    std::array<s32, SETTINGS_PLAYERS> player_deadzone{3277, 3277, 3277, 3277, 3277};
    u8 has_deadzone = 0;
    s32 deadzone = 3277;
    u8 has_multitap = 0;
    bool multitap = true;
    u8 has_multitap_analog = 0;
    bool multitap_analog = true;

    // [localization], [tamboro_timing]
    u8 has_language = 0;
    std::string language = "en";
    u8 has_tamboro_timing_mode = 0;
    std::string tamboro_timing_mode = "stock";  // lower case
    u8 has_tamboro_extra_early = 0;
    s32 tamboro_extra_early = 0;
    u8 has_tamboro_extra_late = 0;
    s32 tamboro_extra_late = 0;

    bool operator==(const UserSettings&) const = default;
};

// Reads settings.toml leniently. An empty path or a missing file gives the
// defaults; a file that cannot be read or parsed gives the defaults with
// parse_failed set and parse_error saying why. Every key is taken or dropped on its own: a value of the
// wrong type or outside its range leaves its member at the default and its
// flag clear. A section that is present but is not a table is skipped.
// Never raises and prints nothing.
UserSettings settings_load(const std::filesystem::path& path);

// The path relative to base when it is absolute and lies inside base (base
// itself gives "."); otherwise the path unchanged. Absolute means a drive or
// network root (hd_path_is_absolute) or a leading '/'. Never fails.
std::filesystem::path settings_relative_path(const std::filesystem::path& path,
                                             const std::filesystem::path& base);

// The text under which a path member is stored: relative to the settings
// file's folder when it lies inside it, otherwise as given. Backslashes are
// kept: on this platform they belong to the file name.
std::string settings_path_text(const std::filesystem::path& settings_path,
                               const std::filesystem::path& member);

// Writes the whole file from the record, every member whose flag is set, in
// the layout settings_load reads. The file is replaced atomically: on any
// failure the previous file stays as it was and false is returned.
bool settings_write(const std::filesystem::path& path, const UserSettings& settings);

// Sets one boolean key in the [controller] section and leaves every other
// line as it was: an existing line of the key is replaced, otherwise the key
// is added at the end of the section, or a [controller] section is appended.
// A missing file is created. False, touching nothing, for an empty key, an
// existing file that cannot be read, or a failed write.
bool settings_set_controller_flag(const std::filesystem::path& path, const std::string& key, bool value);
