// The start-up configuration merge. There is no shared settings object: the
// start-up layers, lowest first, the built-in defaults, the game description,
// the player's settings.toml, the environment and the command line in its own
// record, and hands each effective value to its consumer through the
// consumer's setter (or keeps it here for the start-up steps that follow).
#pragma once

#include "kelvane/types.h"

#include <array>
#include <filesystem>
#include <string>

struct GameConfig;
struct UserSettings;
struct RuntimeConfig;

// --- gamepad shortcut codes ------------------------------------------------
// A code is 0 (none), 1..26, 100..111, or above 1000 (1000 plus a mask of
// gamepad buttons held together).
enum ShellPadShortcut : int {
    SHELL_SHORTCUT_REWIND = 0,
    SHELL_SHORTCUT_SAVE_STATE_MENU = 1,
    SHELL_SHORTCUT_FAST_FORWARD = 2,
    SHELL_SHORTCUT_FAST_FORWARD_TOGGLE = 3,
    SHELL_SHORTCUT_COUNT = 4,
};
inline constexpr std::array<s32, SHELL_SHORTCUT_COUNT> SHELL_SHORTCUT_DEFAULTS = {1272, 2040, 1528, 0};
bool shell_pad_code_valid(s32 code);
// The code when valid, else the shortcut's default.
s32 shell_pad_code_or_default(ShellPadShortcut shortcut, s32 code);

// --- the merged values ------------------------------------------------------
// Values the start-up's later steps (renderer choice, pacing, hot keys,
// menus) read; the game description fills them, settings.toml and the
// environment override them.
struct ShellVideoValues {
    s32 renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    s32 supersampling = 1;
    s32 internal_resolution = 0;
    bool dynamic_resolution = false;
    s32 dynamic_resolution_min = 720;
    s32 window_width = 0;
    u8 antialiasing = 1;
    s32 texture_filtering = 0;
    s32 fmv_filter = 0;
    bool geometry_correction = false;
    bool perspective_texturing = false;
    s32 crt_filter = 0;
    u8 scanlines = 0;
    float scanline_strength = 0.5f;
    double fov_scale = 1.0;
    bool auto_skip_fmv = false;
    bool turbo_loads = false;
    s32 fullscreen = 0;
    bool low_latency_input = true;
    bool render_thread = false;
    bool present_thread = false;
    bool frame_generation = false;
    s32 vsync = 1;
    bool frame_interpolation = false;
    s32 frame_interpolation_fps = 0;
    bool smooth_60fps = false;
    s32 aspect_w = 4, aspect_h = 3;
    bool rewind = false;
    s32 rewind_depth = 50;
    s32 rewind_interval = 15;
    s32 audio_frequency = 44100;
    bool spu_hq = false;
};

// One player's controller as the settings give it.
struct ShellPlayerSource {
    std::string text;     // as written
    s32 pad_mode = 1;     // 1 analog, 2 digital
    s32 deadzone = -1;    // -1: not given
};

// The values a mod plan may set for its session; -1: none.
struct ShellModOverrides {
    s32 disc_divisor = -1;
    s32 instant_budget = -1;
    s32 load_factor = -1;
    s32 release_frames = -1;
};

// The player's own values, remembered on the first mod activation so that a
// later activation starts from them again.
struct ShellPlayerVideoCopy {
    bool saved = false;
    s32 vsync = 1;
    bool frame_interpolation = false;
    s32 frame_interpolation_fps = 0;
    bool auto_skip_fmv = false;
};

struct ShellStartupConfig {
    std::string title = "Kelvane";
    std::string game_id;
    bool description_in_use = false;
    ShellVideoValues video;
    std::array<s32, SHELL_SHORTCUT_COUNT> pad_codes = SHELL_SHORTCUT_DEFAULTS;
    // BIOS boot inputs
    bool bios_hle = false;
    bool bios_hle_keep_intro = false;
    bool fast_boot = false;
    bool openbios = true;
    bool netplay_real_intro = false;  // a netplay title profile demands the real intro
    u32 game_entry_pc = 0;
    // Paths: the command line's, else the settings' (absolute).
    std::string bios_path;
    bool bios_given = false;
    std::string disc_candidate;
    s32 disc_index = 1;  // 1-based
    std::filesystem::path memcard_dir;
    std::filesystem::path card1, card2;
    bool enable1 = true, enable2 = true;
    std::array<ShellPlayerSource, 2> players = {ShellPlayerSource{"keyboard"}, ShellPlayerSource{"none"}};
    s32 shared_deadzone = -1;  // -1: not given
    s32 anti_deadzone = -1;    // the description's stick output floor; -1: not given
    std::string language = "en";
    std::string player_name;
    ShellModOverrides mod;
    ShellPlayerVideoCopy player_copy;
};

// Step 1 of the merge: the game description's own values (see the .cpp for
// the order). `config` may be null for a run without a description.
// The description's field-of-view scale is read with the GTE's own reader and
// kept in out->video.fov_scale by the caller.
void shell_merge_game_config(const GameConfig* config, ShellStartupConfig* out);

// Step 1.6: the description's [video] values as the defaults of the merged
// video values.
void shell_copy_video_defaults(const RuntimeConfig& runtime, ShellVideoValues* video);

// Step 1.8 (and the netplay viewport of 1.2): the description's widescreen
// tables, draw-distance clamp sites and dome call sites to their consumers.
void shell_apply_widescreen_config(const GameConfig& config);

// The [controller] direct shortcut: "rewind", "save_state_menu",
// "fast_forward" or "fast_forward_toggle" with a gamepad button's name sets
// that shortcut to 1000 + (1 << button). False (with its line) when either is
// not recognised.
bool shell_apply_direct_shortcut(const std::string& action, const std::string& button, ShellStartupConfig* out);

// Step 2: settings.toml beside the executable. A file with a syntax error is
// set aside with ".bad" appended and reported; then nothing of it applies.
// The mod-owned values are cleared and the environment overrides applied.
// `cli_bios_given` / `cli_disc_given`: the command line named them.
void shell_merge_user_settings(const std::filesystem::path& settings_path, const UserSettings& settings,
                               const GameConfig* config, bool cli_bios_given, bool cli_disc_given, const char* argv0,
                               ShellStartupConfig* out);
// The environment overrides that end step 2.
void shell_merge_video_env(ShellVideoValues* video);

// Step 3: the writable-state folder. With --memcard-dir (relative: beside
// the executable) the folder is created, the settings' card paths dropped,
// and its line written; false when it cannot be created (the run ends with
// status 1). Without it: the settings' folder, the description's, else the
// executable's folder.
bool shell_writable_state_dir(const char* cli_memcard_dir, const GameConfig* config, const char* argv0,
                              ShellStartupConfig* io);

// Step 4: per-game options of game_options.toml beside the description,
// remembered in "<game id>.options" in the writable-state folder. Returns the
// number of options armed.
int shell_arm_game_options(const GameConfig* config, const std::filesystem::path& state_dir);

// Step 5, before a mod plan is activated: the mod overrides back to none,
// the player's own values remembered (first pass) or restored (later
// passes), and the widescreen mod hooks, the draw-distance clamp and the own
// view switched off.
void shell_reset_mod_owned_state(ShellStartupConfig* config);

// After the plan's plug-ins ran: the disc-speed and load-acceleration values a
// mod chose through the service interface become the start-up's overrides,
// with the acceleration line.
void shell_take_mod_overrides(ShellStartupConfig* config);

// Step 6: both controller ports from the players' sources.
void shell_apply_controller_ports(const ShellStartupConfig& config, bool netplay);
// The source kind of a settings text (0 none, 1 keyboard, 2 gamepad) and, for
// a named controller, its identifier (at most 39 characters).
s32 shell_player_source_kind(const std::string& text, std::string* identifier);

// Step 7: the disc speed and the warm CD routes. `mod_divisor` and
// `mod_instant_budget` are the mod's values, -1 when none.
void shell_apply_disc_speed(const RuntimeConfig& runtime, s32 mod_divisor, s32 mod_instant_budget);
// "instant" 0, "4x" 4, "2x" 2, anything else 1.
s32 shell_disc_speed_divisor(const std::string& text);

// Step 8: the BIOS boot policy on the selected image; hands the kernel-call
// tier and the boot skip to the BIOS hook.
void shell_apply_bios_boot_policy(const ShellStartupConfig& config);

// Step 9: the parity trace from PSX_PARITY_TCB, PSX_PARITY_TRIGGER and
// PSX_PARITY_WATCH (else the title's six words), then armed.
void shell_arm_parity_trace();

// Tests: the start-up's merged values back to their defaults.
void shell_startup_config_reset(ShellStartupConfig* config);
