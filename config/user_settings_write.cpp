// Writing settings.toml: the whole file from a record, and one [controller]
// switch changed in an existing file. Both replace the file atomically, so a
// failed write keeps the old file.
#include "config/user_settings.h"

#include "config/game_config_sections.h"
#include "platform/fs.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Both bounds are inclusive and apply only to counts without a preset name. The two special values
// of internal_resolution, 1 and -1, lie below the lower bound, so they are written only if the
// token table names them.
constexpr s32 MIN_RESOLUTION_LINES = 2;
constexpr s32 MAX_RESOLUTION_LINES = 8640;

// A TOML basic string: backslash and double quote escaped, control
// characters as escape sequences.
std::string toml_string(std::string_view text) {
    // The result carries its own quotes, so callers append it after the equals sign as it is. A
    // name typed as a"b is stored as "a\"b".
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    return out + "\"";
}

// The C library's %g: six significant digits, trailing zeros dropped.
std::string number_text(double value) {
    char buf[64];
    // Six digits keep the text short: 0.5 gives 0.5 and 0.123456789 gives 0.123457. A whole number
    // loses its point, so 1.0 is written as 1, which TOML types as an integer.
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// The first word of the table with the code, else the fallback.
const char* choice_word(std::span<const ConfigChoice> choices, s32 code, const char* fallback) {
    // Where several words share a code, the table's order decides which one is written, so
    // reordering a table changes the file.
    for (const ConfigChoice& c : choices)
        if (c.code == code) return c.word;
    // An unknown code still yields a word, so its line is written all the same; resolution_text
    // differs here, as its empty result drops the line.
    return fallback;
}

// Every value maps to a word, so no fallback is needed: any negative number is adaptive, and any
// positive number other than 2, such as 1 or 3, is on.
const char* vsync_word(s32 vsync) {
    if (vsync == 0) return "immediate";
    if (vsync < 0) return "adaptive";
    return vsync == 2 ? "vrr" : "on";
}

// A resolution as the reader takes it: a preset name, or the line count;
// empty for a value it would refuse.
std::string resolution_text(s32 lines) {
    // Names are tried before the range, so a count that has a preset is written as a quoted
    // string. One without, say 721, becomes the bare integer 721, and 8641 gives the empty text
    // unless a token has it.
    for (const ResolutionToken& token : CONFIG_RESOLUTION_TOKENS)
        if (token.lines == lines) return toml_string(token.token);
    if (lines >= MIN_RESOLUTION_LINES && lines <= MAX_RESOLUTION_LINES) return std::to_string(lines);
    return {};
}

// The lines of one section; a line is added only when its flag is set.
class SectionLines {
public:
    // The value must already be valid TOML, quotes included, because it is copied as it stands;
    // the prefix brings the key, its padding and the equals sign. Both views are copied before the
    // call returns, so callers may pass temporaries. Arguments are built before the flag is
    // tested, so they are computed for clear flags too.
    void line(u8 has, std::string_view prefix, std::string_view value) {
        if (!has) return;
        text_.append(prefix).append(value).append("\n");
    }
    void integer(u8 has, std::string_view prefix, s32 value) { line(has, prefix, std::to_string(value)); }
    void flag(u8 has, std::string_view prefix, bool value) { line(has, prefix, value ? "true" : "false"); }
    void number(u8 has, std::string_view prefix, double value) { line(has, prefix, number_text(value)); }
    // Free text from the record has to come through here or through toml_string; passed straight
    // to line, it would land in the file unquoted.
    void text(u8 has, std::string_view prefix, std::string_view value) { line(has, prefix, toml_string(value)); }
    // A value the reader would refuse leaves the line out although its flag is set.
    void resolution(u8 has, std::string_view prefix, s32 lines) {
        const std::string value = resolution_text(lines);
        // The emptiness test stands in for the range check, so the rule for what may be written
        // stays in resolution_text alone.
        line(has && !value.empty(), prefix, value);
    }

    const std::string& str() const { return text_; }

private:
    std::string text_;
};

// Returns only the body of the section; settings_text supplies the [video] header. The order of
// the calls is the order of the lines in the file.
std::string video_lines(const UserSettings& s) {
    SectionLines v;
    v.line(s.has_renderer, "renderer          = ",
           toml_string(choice_word(CONFIG_RENDERERS, s.renderer, "software")));
    v.integer(s.has_supersampling, "supersampling     = ", s.supersampling);
    v.resolution(s.has_internal_resolution, "internal_resolution = ", s.internal_resolution);
    v.flag(s.has_dynamic_resolution, "dynamic_resolution = ", s.dynamic_resolution);
    v.resolution(s.has_dynamic_resolution_min, "dynamic_resolution_min = ", s.dynamic_resolution_min);
    v.integer(s.has_window_width, "window_width      = ", s.window_width);
    v.flag(s.has_antialiasing, "antialiasing      = ", s.antialiasing);
    // The fallback is not the member's default: a code missing from the table is written as
    // bilinear, although the member starts at 0, nearest. The FMV filter below likewise falls back
    // to bicubic.
    v.line(s.has_texture_filtering, "texture_filtering = ",
           toml_string(choice_word(CONFIG_TEXTURE_FILTERS, s.texture_filtering, "bilinear")));
    v.line(s.has_fmv_filter, "fmv_filter        = ",
           toml_string(choice_word(CONFIG_FMV_FILTERS, s.fmv_filter, "bicubic")));
    v.flag(s.has_geometry_correction, "geometry_correction   = ", s.geometry_correction);
    v.flag(s.has_perspective_texturing, "perspective_texturing = ", s.perspective_texturing);
    v.line(s.has_crt_filter, "crt_filter        = ", toml_string(choice_word(CONFIG_CRT_FILTERS, s.crt_filter, "raw")));
    v.flag(s.has_scanlines, "scanlines         = ", s.scanlines);
    v.number(s.has_scanline_strength, "scanline_strength = ", s.scanline_strength);
    v.number(s.has_fov_scale, "fov_scale         = ", s.fov_scale);
    v.flag(s.has_auto_skip_fmv, "auto_skip_fmv     = ", s.auto_skip_fmv);
    v.flag(s.has_fast_boot, "fast_boot         = ", s.fast_boot);
    v.flag(s.has_bios_hle, "bios_hle          = ", s.bios_hle);
    v.integer(s.has_fullscreen, "fullscreen        = ", s.fullscreen);
    v.flag(s.has_low_latency_input, "low_latency_input = ", s.low_latency_input);
    v.flag(s.has_render_thread, "render_thread = ", s.render_thread);
    v.flag(s.has_present_thread, "present_thread = ", s.present_thread);
    v.flag(s.has_frame_generation, "frame_generation = ", s.frame_generation);
    v.line(s.has_vsync, "vsync             = ", toml_string(vsync_word(s.vsync)));
    v.flag(s.has_frame_interpolation, "frame_interpolation = ", s.frame_interpolation);
    v.integer(s.has_frame_interpolation_fps, "frame_interpolation_fps = ", s.frame_interpolation_fps);
    // The ratio needs quotes because a bare 16:9 is not a TOML value. One flag covers both terms,
    // so they are written together or not at all.
    v.line(s.has_aspect_ratio, "aspect_ratio      = ",
           toml_string(fmt::format("{}:{}", s.aspect_ratio_w, s.aspect_ratio_h)));
    v.flag(s.has_adaptive_view, "adaptive_view     = ", s.adaptive_view);
    v.flag(s.has_rewind, "rewind            = ", s.rewind);
    v.integer(s.has_rewind_depth, "rewind_depth      = ", s.rewind_depth);
    v.integer(s.has_rewind_interval, "rewind_interval   = ", s.rewind_interval);
    return v.str();
}

std::string controller_lines(const UserSettings& s) {
    SectionLines c;
    for (int i = 0; i < SETTINGS_PLAYERS; ++i) {
        // Arrays count from 0 and keys from 1: index 0 gives p1_device, index 4 gives p5_device.
        const std::string player = "p" + std::to_string(i + 1);
        c.text(s.has_device[i], player + "_device = ", s.device[i]);
        // Only 2 is written as digital; any other mode, even one outside 1 and 2, becomes analog.
        c.text(s.has_pad_mode[i], player + "_mode   = ", s.pad_mode[i] == 2 ? "digital" : "analog");
        c.integer(s.has_player_deadzone[i], player + "_deadzone = ", s.player_deadzone[i]);
    }
    c.flag(s.has_multitap, "multitap  = ", s.multitap);
    c.flag(s.has_multitap_analog, "multitap_analog = ", s.multitap_analog);
    // Player 1's own deadzone stands for the shared one.
    const bool player1 = s.has_player_deadzone[0] != 0;
    // Player 1's value wins even when the shared flag is set. With player 1 at 4000 and the shared
    // value at 3277, the file gets p1_deadzone = 4000 and deadzone = 4000. With both flags clear
    // there is no line.
    c.integer(s.has_deadzone || player1, "deadzone  = ", player1 ? s.player_deadzone[0] : s.deadzone);
    return c.str();
}

// Builds the whole text in memory and touches no file. The path is needed only to make stored
// paths relative to its folder. The [video] header is part of the fixed opening, so it stands even
// when no video flag is set.
std::string settings_text(const fs::path& path, const UserSettings& s) {
    std::string out =
        "# kelvane user settings - written by the launcher. Safe to hand-edit.\n"
        "# Overrides the bundled game.toml; the command line overrides this file.\n"
        "\n"
        "[video]\n";
    out += video_lines(s);
    // [audio] always stands, even empty; the later sections only with a line.
    auto add_section = [&out](const char* header, const std::string& lines, bool always = false) {
        if (lines.empty() && !always) return;
        // The section's lines each end with a newline, so the one put before the header makes a
        // blank line between sections.
        out.append("\n").append(header).append("\n").append(lines);
    };
    // The path is shortened first and quoted second, so a backslash kept in a file name is doubled
    // in the file and comes back single when the TOML is parsed.
    auto stored_path = [&path](const fs::path& member) { return toml_string(settings_path_text(path, member)); };

    SectionLines audio;
    audio.integer(s.has_frequency, "frequency = ", s.frequency);
    audio.flag(s.has_spu_hq, "spu_hq = ", s.spu_hq);
    add_section("[audio]", audio.str(), true);

    SectionLines hotkeys;
    hotkeys.integer(s.has_rewind_pad, "rewind_pad = ", s.rewind_pad);
    hotkeys.integer(s.has_save_state_menu_pad, "save_state_menu_pad = ", s.save_state_menu_pad);
    hotkeys.integer(s.has_fast_forward_pad, "fast_forward_pad = ", s.fast_forward_pad);
    hotkeys.integer(s.has_fast_forward_toggle_pad, "fast_forward_toggle_pad = ", s.fast_forward_toggle_pad);
    add_section("[hotkeys]", hotkeys.str());

    SectionLines launcher;
    launcher.flag(s.has_skip_launcher, "skip_launcher = ", s.skip_launcher);
    add_section("[launcher]", launcher.str());

    SectionLines netplay;
    // An empty name or address is left out even with its flag set, so after a reload the flag is
    // clear instead of set with an empty text.
    netplay.text(s.has_player_name && !s.player_name.empty(), "player_name = ", s.player_name);
    netplay.text(s.has_lobby_url && !s.lobby_url.empty(), "lobby_url = ", s.lobby_url);
    add_section("[netplay]", netplay.str());

    SectionLines bios;
    bios.line(s.has_bios_path, "path = ", stored_path(s.bios_path));
    add_section("[bios]", bios.str());

    SectionLines disc;
    disc.line(s.has_disc_path, "path = ", stored_path(s.disc_path));
    // The selected number does not depend on the path: either flag alone is enough to bring out
    // the [disc] section.
    disc.integer(s.has_disc_selected, "selected = ", s.disc_selected);
    add_section("[disc]", disc.str());

    SectionLines memcard;
    memcard.line(s.has_memcard_dir, "dir     = ", stored_path(s.memcard_dir));
    memcard.line(s.has_card1, "card1   = ", stored_path(s.card1));
    memcard.line(s.has_card2, "card2   = ", stored_path(s.card2));
    memcard.flag(s.has_enable1, "enable1 = ", s.enable1);
    memcard.flag(s.has_enable2, "enable2 = ", s.enable2);
    add_section("[memcard]", memcard.str());

    add_section("[controller]", controller_lines(s));

    SectionLines localization;
    localization.text(s.has_language, "language = ", s.language);
    add_section("[localization]", localization.str());

    SectionLines timing;
    timing.text(s.has_tamboro_timing_mode, "mode = ", s.tamboro_timing_mode);
    timing.integer(s.has_tamboro_extra_early, "extra_early = ", s.tamboro_extra_early);
    timing.integer(s.has_tamboro_extra_late, "extra_late = ", s.tamboro_extra_late);
    add_section("[tamboro_timing]", timing.str());
    return out;
}

// --- one [controller] switch -------------------------------------------------

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's line and is valid only as long as that line. A line of
// nothing but blanks gives an empty view, so callers test for empty before they look at the front.
std::string_view skip_blanks(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && is_blank_char(line[i])) ++i;
    return line.substr(i);
}

// Matches "[bios]" and "[[bios]]" alike, since either one ends the section before it.
bool starts_table_header(std::string_view line) {
    const std::string_view rest = skip_blanks(line);
    return !rest.empty() && rest.front() == '[';
}

// "[controller]", also with blanks inside the brackets; anything after the
// closing bracket (a comment) does not matter. An array-of-tables header
// ("[[controller]]") is another thing and does not match.
bool is_controller_header(std::string_view line) {
    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest.front() != '[') return false;
    rest = skip_blanks(rest.substr(1));
    constexpr std::string_view name = "controller";
    // substr shortens its count at the end of the line, so a short line simply compares unequal.
    // "[[controller]]" fails here because a second bracket stands where the name should begin.
    if (rest.substr(0, name.size()) != name) return false;
    rest = skip_blanks(rest.substr(name.size()));
    // Requiring the bracket right after the name rules out "[controllers]" and "[controller.x]",
    // while "[ controller ] # pads" still matches.
    return !rest.empty() && rest.front() == ']';
}

// A line that sets the key: the key, bare or quoted, then blanks and '='.
// Comment lines and longer keys that merely begin with it do not match.
bool sets_key(std::string_view line, const std::string& key) {
    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest.front() == '#') return false;
    for (const std::string& form : {key, "\"" + key + "\"", "'" + key + "'"}) {
        if (rest.substr(0, form.size()) != form) continue;
        // The equals sign is what tells a key from a longer one: for multitap, the line
        // "multitap_analog = true" passes the prefix test, but what follows is "_analog", so it
        // does not match.
        const std::string_view after = skip_blanks(rest.substr(form.size()));
        if (!after.empty() && after.front() == '=') return true;
    }
    return false;
}

bool is_blank_line(std::string_view line) { return skip_blanks(line).empty(); }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline ends the last line and does not start another: "a\n" gives one line, "a\n\n"
    // gives "a" and an empty one, and empty text gives none.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // skip_blanks does not count a carriage return as blank, so if it stayed, an empty line of
        // a CRLF file would look like content and shift the place where a new key goes.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The file's text with the key set; the section is appended when missing.
std::string with_controller_flag(const std::string& text, const std::string& key, bool value) {
    // This takes the place of the entire old line, so its indentation and any comment after the
    // value go with it.
    const std::string new_line = key + " = " + (value ? "true" : "false");
    std::vector<std::string> lines = split_lines(text);
    size_t header = 0;
    while (header < lines.size() && !is_controller_header(lines[header])) ++header;
    if (header == lines.size()) {
        // Starts from the original text and not from the split lines, so what was there stays byte
        // for byte. Empty text, as for a missing file, gives a blank line, the header and the key.
        std::string out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + "\n[controller]\n" + new_line + "\n";
    }
    size_t end = header + 1;
    while (end < lines.size() && !starts_table_header(lines[end])) ++end;
    // Marks the place just after the section's last line that is not blank, or just below the
    // header if there is none. With "[controller]", "multitap = true", a blank line and "[bios]"
    // at 0 to 3, end is 3 and this reaches 2, so a new key goes above the blank line that
    // separates the sections.
    size_t insert_at = header + 1;
    bool replaced = false;
    // Stops at the first line that sets the key, and never passes end, so the same key in another
    // section is left alone.
    for (size_t i = header + 1; i < end && !replaced; ++i) {
        if (sets_key(lines[i], key)) {
            lines[i] = new_line;
            replaced = true;
        } else if (!is_blank_line(lines[i])) {
            insert_at = i + 1;
        }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), new_line);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    // The loop puts newlines only between lines, so the final one is added back only if the text
    // had it.
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

bool replace_settings_file(const fs::path& path, const std::string& text) {
    return fs_replace_file(path, text.data(), text.size(), nullptr);
}

}  // namespace

std::string settings_path_text(const fs::path& settings_path, const fs::path& member) {
    return settings_relative_path(member, settings_path.parent_path()).string();
}

bool settings_write(const fs::path& path, const UserSettings& settings) {
    // A bare file name has an empty parent and needs no folder made.
    if (const fs::path dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);  // a failure shows in the write below
    }
    return replace_settings_file(path, settings_text(path, settings));
}

bool settings_set_controller_flag(const fs::path& path, const std::string& key, bool value) {
    if (key.empty()) return false;
    std::string text;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The type is looked at before ec, because a missing file can set ec as well. Testing ec first
    // would refuse to create a new file. When the file is missing, text stays empty and the edit
    // below builds the file from nothing.
    if (status.type() != fs::file_type::not_found) {
        // An existing file that cannot be read is left alone: rewriting it
        // would lose every other setting it holds.
        if (ec || !fs::is_regular_file(status)) return false;
        // Binary mode keeps the line ends as they are on disk, with no translation on the way in.
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
    }
    return replace_settings_file(path, with_controller_flag(text, key, value));
}
