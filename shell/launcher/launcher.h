// Disc and BIOS selection at start: the remembered paths beside the
// executable (disc.cfg, bios.cfg), the first-run prompts with the open-file
// dialog, the check of a disc against the game ID it should carry, and the
// BIOS image lookup against the registered backends.
#pragma once

#include "kelvane/types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CompiledModule;

inline constexpr const char* LAUNCHER_DISC_CFG = "disc.cfg";
inline constexpr const char* LAUNCHER_BIOS_CFG = "bios.cfg";
inline constexpr const char* LAUNCHER_BUILTIN_BIOS = "bios/openbios.bin";
inline constexpr const char* LAUNCHER_BIOS_DUMP_NAME = "SCPH1001.BIN";

// --- remembered paths ------------------------------------------------------
// The file `name` in the executable's folder.
std::filesystem::path launcher_cfg_path(const char* argv0, const char* name);
// The first line of that file (line ends removed) made absolute against the
// executable's folder; empty when the line is empty or the file unreadable.
std::filesystem::path launcher_read_cfg(const char* argv0, const char* name);
// Writes the path (relative when it lies inside the executable's folder) and
// one line end, in place. A backslash is written as it is: on this platform
// it is part of a file name. Failure to write is silent.
void launcher_write_cfg(const char* argv0, const char* name, const std::filesystem::path& path);

// --- the open-file dialog --------------------------------------------------
// (description, patterns) pairs; the first is preselected.
using LauncherFilter = std::vector<std::pair<std::string, std::string>>;
// True when the player chose an existing file, then *out holds it. Headless
// or with a hidden window nothing is shown: the refusal naming `title` and
// the command-line option goes to standard error. A cancelled or unavailable
// dialog leaves *out alone and answers false.
bool launcher_open_file_dialog(const std::string& title, const LauncherFilter& filter, std::string* out,
                               const char* option_name);

// --- the disc ----------------------------------------------------------------
// The per-disc serial table from the game description's disc list and serial
// list: the upper-cased file name of each disc to the serial at the same
// position, where that is not empty. Replaces the previous table.
void shell_set_disc_serials(const std::vector<std::string>& discs, const std::vector<std::string>& serials);
// The serial expected on the disc: the title's when the table is empty, else
// the disc's own entry, or "" when the disc is not listed.
std::string launcher_expected_disc_serial(const std::string& disc_path, const std::string& title_serial);
// Probes the disc. An image that cannot be opened gives "Disc Image Not
// Found" and false; a readable one is accepted, with "Disc Image Warning"
// when it has no ISO volume or lacks the expected game ID. *problem (may be
// null) gets the reason either message gave, or "" when there was none.
bool launcher_check_disc_header(const std::string& disc_path, const std::string& title_serial,
                                std::string* problem = nullptr);

struct LauncherDiscRequest {
    const char* argv0 = nullptr;
    std::optional<std::string> disc_option;  // --disc
    std::string configured_disc;             // game description, then settings
    bool description_in_use = false;
    std::string title = "Kelvane";
    std::string title_serial;
};
// The disc selection: the option (never replaced), the configured disc, the
// remembered disc, then the dialog. False when a game description is in use
// and no disc was chosen ("kelvane: no disc image selected; exiting."); the
// caller ends with status 1. *disc is empty for a run without a disc.
// *problem (may be null) gets what the check found wrong with the chosen
// disc, or, when none was chosen, with the last one it refused ("" when
// nothing).
bool launcher_select_disc(const LauncherDiscRequest& request, std::string* disc, std::string* problem = nullptr);

// The file to mount: the mod session's private disc when it has one (with its
// line on standard output), else the chosen disc.
std::string shell_mount_mod_cache_disc(const std::string& disc_path);

// --- the BIOS ----------------------------------------------------------------
// The first registered backend whose image record has this file's size and
// CRC-32. *size is written once the file is open, *crc once it was read
// whole; either may be null.
const CompiledModule* launcher_identify_bios(const std::filesystem::path& path, u32* crc, u64* size);
// The images this build accepts, for the prompts.
std::string launcher_accepted_bios_text();
// Selects the backend for the image (identified, or built from a known
// model's image where the toolchain allows); otherwise tells the player why
// and answers false.
bool launcher_bios_prompt(const std::filesystem::path& path);
// A BIOS option as a path: as given when it exists, by its name key in its
// folder or a "bios" folder, beside the executable or in an ancestor folder.
std::filesystem::path launcher_resolve_bios_path(const std::string& value, const char* argv0);

struct LauncherBiosRequest {
    const char* argv0 = nullptr;
    std::string bios_option;  // --bios, else the settings' path
    bool openbios_allowed = true;
    std::string title = "Kelvane";
};
// The BIOS selection. False when no BIOS was selected ("kelvane: no BIOS
// selected; exiting."); the caller ends with status 1.
bool launcher_select_bios(const LauncherBiosRequest& request, std::filesystem::path* bios);

// Activation right after the selection: the loading line, the shell's run
// state reset, and the chosen BIOS's backend selected once more (silently,
// it is registered by now). False with "kelvane: BIOS activate failed ..."
// when that fails; the caller ends with status 1. `suffix` is empty on the
// first activation of the process.
bool launcher_activate_bios(const std::filesystem::path& bios, const char* suffix);

// Tests: forgets the executable folder text and the serial table.
void launcher_reset_for_tests();
