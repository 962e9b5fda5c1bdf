// [video]: rendering and presentation defaults, with the resolution,
// number and aspect-ratio parsers that the user settings share.
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

// Turns the keys of one TOML table into members of RuntimeConfig and offers the resolution, number
// and aspect-ratio parsers for use on their own. game_config_read_video goes through the keys from
// top to bottom: an absent key leaves its member as the caller set it, a present one is converted
// and stored. Words become numbers through small tables such as this one. The two text parsers
// return false and leave their outputs untouched on bad input; the reader turns that into
// config_fail with a message naming the key. No state is kept between calls.
const std::array<ResolutionToken, 8> CONFIG_RESOLUTION_TOKENS = {{
    {"native", "Native", 1},
    {"720p", "720p", 720},
    {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},
    {"5k", "5K", 2880},
    {"8k", "8K", 4320},
    {"display", "Match display", -1},
}};

namespace {

// The range starts at 2 because 1 is the value of "native" in the token table. With -1 for
// "display" it lies outside the plain line counts, so those two settings can be reached only by
// their words, never by a number.
constexpr s32 MIN_RESOLUTION_LINES = 2;
constexpr s32 MAX_RESOLUTION_LINES = 8640;
constexpr u32 MAX_ASPECT_TERM = 99;

constexpr ConfigChoice ANTIALIASING_MODES[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
constexpr ConfigChoice TEXTURE_LODS[] = {{"off", 0}, {"mipmap", 1}};
// "on" and "scaled" share the value 1, so once read they cannot be told apart.
constexpr ConfigChoice DITHERING_MODES[] = {{"on", 1}, {"scaled", 1}, {"fine", 2}, {"off", 0}};
constexpr ConfigChoice PGXP_SEAMS[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
constexpr ConfigChoice FRAME_GENERATION_METHODS[] = {{"redraw", 0}, {"reprojection", 1}};

// A resolution key: an integer line count 2..8640 or a resolution text.
s32 read_resolution(const toml::value& table, const char* key, const char* message) {
    const toml::value& value = toml::find(table, key);
    s32 lines = 0;
    // An integer out of range does not return in this branch and drops through to the failure at
    // the end, as does a float or a boolean. The integer 1080 and the strings "1080" and "1080p"
    // all give 1080.
    if (value.is_integer()) {
        const s64 number = value.as_integer();
        // The comparison is made on 64 bits before narrowing; cut to 32 bits first, 4294968376
        // would pass as 1080.
        if (number >= MIN_RESOLUTION_LINES && number <= MAX_RESOLUTION_LINES) return static_cast<s32>(number);
    } else if (value.is_string() && parse_resolution_lines(toml::get<std::string>(value).c_str(), lines)) {
        return lines;
    }
    // There is no return after this call, so the function depends on config_fail not coming back.
    // The message is a run-time argument, which fmt accepts as a format only through fmt::runtime.
    config_fail(fmt::runtime(message));
}

// A number that must lie in lo..hi; a NaN fails.
double read_number_in(const toml::value& table, const char* key, double lo, double hi, const char* message) {
    const double value = read_toml_number(table, key);
    // The test is written as a negated "inside" because comparisons with NaN are false; "value <
    // lo || value > hi" would let a NaN pass.
    if (!(value >= lo && value <= hi)) config_fail(fmt::runtime(message), value);
    return value;
}

// A 32-bit integer stored without a check: the low 32 bits.
s32 read_int32_low(const toml::value& table, const char* key) {
    // Going through u32 keeps the bit pattern: 2147483648 (0x80000000) becomes -2147483648,
    // 4294967295 becomes -1, and 4294967296 becomes 0.
    return static_cast<s32>(static_cast<u32>(config_get_int(table, key)));
}

// A decimal term of an aspect ratio, converted as std::stoi converts it.
bool parse_aspect_term(std::string_view text, long& value) {
    // The view is a slice of a longer text and is not terminated at its end. Without the copy,
    // strtol would stop on the colon of "16:9" and the end test below would refuse the 16.
    const std::string term(text);
    // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good term fail.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(term.c_str(), &end, 10);
    // An unmoved end pointer means that no digits were found. The INT limits matter where long has
    // 64 bits and ERANGE comes much later.
    if (end == term.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    // Anything left after the number fails, so "9:1" and "9 " are refused, while strtol itself
    // skips leading blanks and takes a sign.
    return *end == '\0';
}

}  // namespace

bool parse_resolution_lines(const char* text, s32& lines) {
    if (text == nullptr || *text == '\0') return false;
    for (const ResolutionToken& token : CONFIG_RESOLUTION_TOKENS) {
        // The words are tried first and without regard to case, so "4k" and "4K" both give 2160.
        // Text that matches no word must consist of digits alone.
        if (config_equals_ignore_case(text, token.token)) {
            lines = token.lines;
            return true;
        }
    }
    s32 value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Checking after each digit also prevents overflow: the value is at most 8640 before the
        // next step, so it cannot exceed 86409 however long the text is.
        if (value > MAX_RESOLUTION_LINES) return false;
    }
    // Refuses "0" and "1". Leading zeros do no harm: "0720" gives 720.
    if (value < MIN_RESOLUTION_LINES) return false;
    lines = value;
    return true;
}

double read_toml_number(const toml::value& table, const char* key) {
    const toml::value& value = toml::find(table, key);
    // TOML keeps integers and floats as separate types, so without this line a user who writes 2
    // instead of 2.0 would get a type error.
    if (value.is_integer()) return static_cast<double>(value.as_integer());
    return toml::get<toml::floating>(value);  // any other type: the library's error
}

bool parse_aspect_ratio(std::string_view text, u32& width, u32& height) {
    const size_t colon = text.find(':');
    // Both sides of the first colon must hold at least one character, so ":9" and "16:" fail
    // before any conversion.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    long w = 0;
    long h = 0;
    if (!parse_aspect_term(text.substr(0, colon), w) || !parse_aspect_term(text.substr(colon + 1), h))
        return false;
    // Limiting both terms to 1..99 keeps the products below small and the later casts to u32
    // exact.
    if (w < 1 || w > MAX_ASPECT_TERM || h < 1 || h > MAX_ASPECT_TERM) return false;
    // Compares the ratio with 4:3 and 32:9 by cross-multiplying, so no rounding can spoil the
    // limits. 4:3 gives 12 < 12 and 32:9 gives 288 > 288, both false, so both limits are accepted;
    // 5:4 gives 15 < 16 and is refused.
    if (3 * w < 4 * h || 9 * w > 32 * h) return false;
    width = static_cast<u32>(w);
    height = static_cast<u32>(h);
    return true;
}

void game_config_read_video(RuntimeConfig& out, const toml::value& t, const fs::path& project_root) {
    // Both lambdas write only when the key exists, which is what lets defaults already in the
    // struct survive a partial table.
    auto read_bool = [&t](const char* key, bool& member) {
        if (t.contains(key)) member = config_get_bool(t, key);
    };
    auto read_choice = [&t](const char* key, s32& member, std::span<const ConfigChoice> choices,
                            const char* message) {
        if (t.contains(key)) member = config_get_choice(t, key, choices, message);
    };

    // The lower bound is positive, so the cast to unsigned cannot wrap a negative number. The same
    // holds for the other unsigned members read through config_get_int_in, whose lower bounds are
    // 0 or more.
    if (t.contains("supersampling"))
        out.supersampling = static_cast<u32>(
            config_get_int_in(t, "supersampling", 1, 32, "[video] supersampling out of range (1..32): {}"));
    if (t.contains("depth24_trailing_margin"))
        out.depth24_trailing_margin = static_cast<u32>(config_get_int_in(
            t, "depth24_trailing_margin", 0, 64, "[video] depth24_trailing_margin out of range (0..64): {}"));
    if (t.contains("internal_resolution"))
        out.internal_resolution = read_resolution(
            t, "internal_resolution",
            "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number "
            "of lines");
    read_bool("dynamic_resolution", out.dynamic_resolution);
    if (t.contains("dynamic_resolution_min"))
        out.dynamic_resolution_min = read_resolution(
            t, "dynamic_resolution_min",
            "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a "
            "number of lines");
    if (t.contains("resolution_reference_lines"))
        out.resolution_reference_lines = static_cast<u32>(
            config_get_int_in(t, "resolution_reference_lines", 120, 1024,
                              "[video] resolution_reference_lines out of range (120..1024): {}"));
    if (t.contains("window_width"))
        out.window_width = static_cast<u32>(
            config_get_int_in(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): {}"));
    read_bool("antialiasing", out.antialiasing);
    read_choice("antialiasing_mode", out.antialiasing_mode, ANTIALIASING_MODES,
                "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}");
    if (t.contains("bloom"))
        out.bloom = static_cast<float>(
            read_number_in(t, "bloom", 0.0, 2.0, "[video] bloom out of range (0.0..2.0): {}"));
    if (t.contains("post_shader")) {
        const std::string shader = config_get_string(t, "post_shader");
        // An empty string counts as no shader and leaves the member as it was; resolving it would
        // yield a path without a file name.
        if (!shader.empty()) out.post_shader = config_resolve_path(project_root, shader);
    }
    if (t.contains("supersample")) {
        const double factor =
            read_number_in(t, "supersample", 1.0, 4.0, "[video] supersample out of range (1.0..4.0): {}");
        // Stored in thousandths, 1000..4000. Adding 0.5 rounds to the nearest: 1.2346 becomes
        // 1235, where plain truncation would give 1234.
        out.supersample = static_cast<s32>(factor * 1000.0 + 0.5);
    }
    read_choice("texture_filtering", out.texture_filtering, CONFIG_TEXTURE_FILTERS,
                "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}");
    read_choice("fmv_filter", out.fmv_filter, CONFIG_FMV_FILTERS,
                "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}");
    read_choice("renderer", out.renderer, CONFIG_RENDERERS,
                "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}");
    read_bool("offer_vulkan", out.offer_vulkan);
    read_bool("geometry_correction", out.geometry_correction);
    read_bool("perspective_texturing", out.perspective_texturing);
    read_bool("pgxp_cpu_mode", out.pgxp_cpu_mode);
    if (t.contains("pgxp_tolerance")) {
        out.pgxp_tolerance = read_toml_number(t, "pgxp_tolerance");
        // The flag records that the key was written, so a given value equal to the default can
        // still be told from an absent key. pgxp_position_fallback works the same way.
        out.has_pgxp_tolerance = true;
    }
    if (t.contains("pgxp_position_fallback")) {
        out.pgxp_position_fallback = config_get_bool(t, "pgxp_position_fallback");
        out.has_pgxp_position_fallback = true;
    }
    read_bool("pgxp_preserve_projection", out.pgxp_preserve_projection);
    read_bool("fmv_chroma_smoothing", out.fmv_chroma_smoothing);
    read_choice("texture_lod", out.texture_lod, TEXTURE_LODS, "[video] texture_lod must be \"off\" or \"mipmap\": {}");
    if (t.contains("anisotropic_filtering"))
        out.anisotropic_filtering = static_cast<s32>(
            config_get_int_in(t, "anisotropic_filtering", 1, 16, "[video] anisotropic_filtering must be 1..16: {}"));
    read_bool("accurate_blending", out.accurate_blending);
    read_choice("dithering", out.dithering, DITHERING_MODES,
                "[video] dithering must be \"on\", \"fine\" or \"off\": {}");
    read_bool("pgxp_depth_buffer", out.pgxp_depth_buffer);
    read_bool("pgxp_color_correction", out.pgxp_color_correction);
    if (t.contains("pgxp_depth_threshold")) out.pgxp_depth_threshold = read_toml_number(t, "pgxp_depth_threshold");
    read_choice("pgxp_seam", out.pgxp_seam, PGXP_SEAMS, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"");
    read_bool("pgxp_mod_only", out.pgxp_mod_only);
    read_choice("crt_filter", out.crt_filter, CONFIG_CRT_FILTERS,
                "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}");
    read_bool("scanlines", out.scanlines);
    // Out-of-range strengths are clamped here instead of refused, unlike bloom: 1.5 becomes 1.0
    // and -0.2 becomes 0.0.
    if (t.contains("scanline_strength"))  // fmax/fmin also take a NaN to 0.0
        out.scanline_strength = std::fmin(std::fmax(read_toml_number(t, "scanline_strength"), 0.0), 1.0);
    read_bool("auto_skip_fmv", out.auto_skip_fmv);
    read_bool("offer_skip_fmv", out.offer_skip_fmv);
    if (t.contains("fmv_skip_total_table")) out.fmv_skip_total_table = read_int32_low(t, "fmv_skip_total_table");
    if (t.contains("fmv_skip_movie_id")) out.fmv_skip_movie_id = read_int32_low(t, "fmv_skip_movie_id");
    if (t.contains("fmv_skip_end_total")) out.fmv_skip_end_total = read_int32_low(t, "fmv_skip_end_total");
    read_bool("fmv_skip_no_xa", out.fmv_skip_no_xa);
    if (t.contains("fmv_skip_no_xa_hold"))
        out.fmv_skip_no_xa_hold = static_cast<s32>(config_get_int_in(
            t, "fmv_skip_no_xa_hold", 4, 3600, "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"));
    read_bool("low_latency_input", out.low_latency_input);
    read_bool("texture_window_batching", out.texture_window_batching);
    read_bool("render_thread", out.render_thread);
    read_bool("present_thread", out.present_thread);
    read_bool("frame_generation", out.frame_generation);
    read_choice("frame_generation_method", out.frame_generation_method, FRAME_GENERATION_METHODS,
                "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}");
    read_choice("vsync", out.vsync, CONFIG_VSYNC_MODES,
                "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}");
    read_bool("frame_interpolation", out.frame_interpolation);
    if (t.contains("frame_interpolation_fps")) {
        const s64 fps = config_get_int(t, "frame_interpolation_fps");
        // 0 is the one value allowed below 90, so 60 fails. The upper limit keeps the cast to s32
        // from changing the number.
        if (fps != 0 && (fps < 90 || fps > std::numeric_limits<s32>::max()))
            config_fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        out.frame_interpolation_fps = static_cast<s32>(fps);
    }
    read_bool("offer_frame_interpolation", out.offer_frame_interpolation);
    if (t.contains("aspect_ratio")) {
        const std::string ratio = config_get_string(t, "aspect_ratio");
        // The parser writes width and height together and only on success, so a bad ratio never
        // leaves one new term beside an old one.
        if (!parse_aspect_ratio(ratio, out.aspect_ratio_w, out.aspect_ratio_h))
            config_fail(
                "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
                "\"16:9\"): {}",
                ratio);
    }
}
