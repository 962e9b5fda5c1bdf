// game_config_load: opens game.toml and reads its sections in a fixed order,
// so that of several faults the first in that order is the one reported.
// This file reads the identity section with the image auto-detection and the
// disc requirements of [game] and [netplay].
#include "config/game_config.h"

#include "config/config_read.h"
#include "config/game_config_sections.h"
#include "core/memory/exe_loader.h"
#include "core/snapshot_io.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_FOUND = "game config not found: {}";
constexpr u32 DEFAULT_STACK_BASE = 0x801FFFF0;
constexpr u32 TEXT_SIZE_GRANULE = 4096;

// Header words of a PS-X EXE that the image auto-detection takes.
constexpr u32 EXE_HEADER_PC0 = 0x10;
constexpr u32 EXE_HEADER_T_ADDR = 0x18;
constexpr u32 EXE_HEADER_T_SIZE = 0x1C;
constexpr u32 EXE_HEADER_STACK_BASE = 0x38;

// Reads one 32-bit little-endian word of the header. Callers test image.valid first.
u32 header_word(const PsxExeImage& image, u32 offset) {
    return snap::le32(image.header.data() + offset);
}

// The identity section; returns the exe (or rom) text as written.
std::string read_identity(GameConfig& cfg, const toml::value& root) {
    const std::string path = cfg.config_path.string();
    // [game] wins when both tables exist; [program] is then not looked at.
    const char* section = root.contains("game") ? "game" : "program";
    if (!root.contains(section)) config_fail("{}: missing [game] (or [program]) block", path);
    const toml::value& game = toml::find(root, section);

    cfg.name = config_get_string(game, "name");
    if (game.contains("id")) cfg.id = config_get_string(game, "id");
    if (game.contains("region")) cfg.region = config_get_string(game, "region");
    if (game.contains("players"))
        cfg.players = static_cast<s32>(static_cast<u32>(config_get_int(game, "players")));

    std::string exe_text;
    // "exe" outranks "rom". The text is kept unresolved beside exe_path because the caller hands
    // it on to game_config_read_recompiler.
    if (game.contains("exe")) {
        exe_text = config_get_string(game, "exe");
    } else if (game.contains("rom")) {
        exe_text = config_get_string(game, "rom");
    } else {
        config_fail("{}: [game] missing 'exe' or 'rom' field", path);
    }
    cfg.exe_path = config_resolve_path(cfg.project_root, exe_text);

    // The image is read once, and only when a key leaves something to detect.
    const bool has_load = game.contains("load_address");
    const bool has_entry = game.contains("entry_pc");
    const bool has_text = game.contains("text_size");
    const bool has_stack = game.contains("stack_base");
    PsxExeImage image;
    if (!(has_load && has_entry && has_text && has_stack)) {
        // The loader's message is dropped: a failed load shows only as image.valid being false,
        // and each key below decides whether it can do without the header.
        std::string discarded;
        image = exe_load_file(cfg.exe_path.string(), discarded);
    }
    // A key in the file outranks the header. Without either there is no sensible default for the
    // load address, so this raises.
    if (has_load) {
        cfg.load_address = config_get_hex(game, "load_address", "game.load_address");
    } else if (image.valid) {
        cfg.load_address = header_word(image, EXE_HEADER_T_ADDR);
    } else {
        config_fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    }
    if (has_entry) {
        cfg.entry_pc = config_get_hex(game, "entry_pc", "game.entry_pc");
    } else {
        // Falls back to load_address, which must therefore be settled first. A missing image alone
        // is no fault here.
        cfg.entry_pc = image.valid ? header_word(image, EXE_HEADER_PC0) : cfg.load_address;
    }
    if (has_text) {
        cfg.text_size = config_get_hex(game, "text_size", "game.text_size");
    } else if (image.valid) {
        // Rounds the header's size up to a whole number of 4096-byte granules: 0x1801 becomes
        // 0x2000, while 0x2000 stays as it is. A text_size given in the file is taken without
        // rounding.
        const u64 size = header_word(image, EXE_HEADER_T_SIZE);
        cfg.text_size = static_cast<u32>((size + TEXT_SIZE_GRANULE - 1) / TEXT_SIZE_GRANULE *
                                         TEXT_SIZE_GRANULE);
    } else {
        config_fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    }
    if (has_stack) {
        cfg.stack_base = config_get_hex(game, "stack_base", "game.stack_base");
    } else {
        // A header word of 0 counts as not given, the same as having no image, and both end at
        // DEFAULT_STACK_BASE.
        const u32 word = image.valid ? header_word(image, EXE_HEADER_STACK_BASE) : 0;
        cfg.stack_base = word != 0 ? word : DEFAULT_STACK_BASE;
    }

    // "discs" outranks "disc", even when the list is empty. Order is kept, and each entry is
    // resolved against the project root.
    if (game.contains("discs")) {
        for (const std::string& disc : config_get_string_list(game, "discs"))
            cfg.disc_paths.push_back(config_resolve_path(cfg.project_root, disc));
    } else if (game.contains("disc")) {
        cfg.disc_paths.push_back(config_resolve_path(cfg.project_root, config_get_string(game, "disc")));
    }
    if (game.contains("disc_serials")) cfg.disc_serials = config_get_string_list(game, "disc_serials");
    if (game.contains("disc_crc")) {
        cfg.disc_crc = config_get_hex(game, "disc_crc", "game.disc_crc");
        // The flag tells a checksum of 0 that was written in the file from a key that was left
        // out.
        cfg.has_disc_crc = true;
    }
    if (game.contains("disc_sha1")) {
        cfg.disc_sha1 = config_get_string(game, "disc_sha1");
        config_lower_ascii(cfg.disc_sha1);
    }
    return exe_text;
}

// The content requirements of [netplay]; the disc subsystem compares them.
void read_netplay_content(GameConfig& cfg, const toml::value& netplay) {
    if (netplay.contains("content_negotiation"))
        cfg.content_negotiation = config_get_bool(netplay, "content_negotiation");
    if (netplay.contains("require_cue")) cfg.require_cue = config_get_bool(netplay, "require_cue");
    if (netplay.contains("required_tracks"))
        cfg.required_tracks = static_cast<s32>(static_cast<u32>(config_get_int(netplay, "required_tracks")));
    if (netplay.contains("required_leadout_lba")) {
        cfg.required_leadout_lba =
            static_cast<s32>(static_cast<u32>(config_get_int(netplay, "required_leadout_lba")));
        // Lets 0 stand as a real requirement, since the number alone could not be told from its
        // default.
        cfg.has_required_leadout_lba = true;
    }
    if (netplay.contains("required_disc_fp")) {
        cfg.required_disc_fp = config_get_string(netplay, "required_disc_fp");
        config_lower_ascii(cfg.required_disc_fp);
    }
    // Independent of required_disc_fp: both keys may be given and each fills its own field.
    // Entries are lower-cased one by one to match the form the record promises.
    if (netplay.contains("required_disc_fps")) {
        cfg.required_disc_fps = config_get_string_list(netplay, "required_disc_fps");
        for (std::string& fp : cfg.required_disc_fps) config_lower_ascii(fp);
    }
}

}  // namespace

// Builds the record in a local, so a raise from any section hands the caller nothing half-filled.
GameConfig game_config_load(const fs::path& path) {
    const ConfigDescriptionFile file = config_open_description(path, NOT_FOUND);
    // A reference into file, which therefore has to live until the last section reader has
    // returned.
    const toml::value& root = file.root;
    GameConfig cfg;
    // Both paths come before any section: the readers quote config_path in their messages and
    // resolve relative paths against project_root.
    cfg.config_path = file.path;
    cfg.project_root = file.project_root;

    const std::string exe_text = read_identity(cfg, root);
    // Optional table, read in two steps: the content requirements here, then the local viewport by
    // its own reader. Without it the netplay fields keep their defaults.
    if (root.contains("netplay")) {
        const toml::value& netplay = toml::find(root, "netplay");
        read_netplay_content(cfg, netplay);
        game_config_read_netplay_viewport(cfg, netplay);
    }
    // Runs after the identity section because it needs exe_text for the default output stem.
    // Moving any of these calls changes which fault is reported first.
    game_config_read_recompiler(cfg, root, exe_text);
    game_config_read_recompiler_lists(cfg, root);
    game_config_read_vsync_query(cfg, root);
    game_config_read_widescreen(cfg, root);
    game_config_read_runtime(cfg.runtime, root, cfg.project_root);
    game_config_read_draw_distance(cfg, root);
    return cfg;
}
