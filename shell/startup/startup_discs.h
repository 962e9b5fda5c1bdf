// The disc choices of the start-up: which file to mount, a disc by its number
// in the game description's list, and the netplay disc requirements per disc.
#pragma once

#include "kelvane/types.h"
#include "media/mount.h"

#include <filesystem>
#include <string>
#include <vector>

// The netplay disc requirements of the game description's [netplay] section.
struct DiscRequirements {
    u8 require_cue = 0;            // the disc must be a complete cue sheet with its track files
    s32 required_tracks = 0;       // 0 or less: no requirement
    u8 has_required_leadout = 0;
    u32 required_leadout_lba = 0;
    std::string required_disc_fp;  // TOC fingerprint text; empty: no requirement
};

// The disc layer's mount choice for a chosen disc (a cue sheet beside a raw
// track image can win; a same-named image stands in for a sheet that cannot
// be used), its reason written to the log when it has one. The disc
// selection and the mount both go through it, so every run that falls back
// or switches says so.
MountResult shell_resolve_disc_mount(const std::filesystem::path& chosen);
// The file to mount for a chosen disc, as shell_resolve_disc_mount chooses it.
std::string shell_disc_mount_choice(const std::string& disc_path);
// Entry `number` (from 1) of the list, unless the list has fewer than two
// entries, the number is out of range, or `current` names the same file (the
// file names compared without regard to ASCII case): then `current`.
std::string shell_disc_for_number(const std::vector<std::string>& discs, int number, const std::string& current);
// The index of the first entry with the path's file name (ASCII case
// ignored, folders ignored); -1 when none or for an empty path.
int shell_disc_index(const std::vector<std::string>& discs, const std::string& disc_path);

// Sets the default requirements and the per-disc fingerprint table (the
// upper-cased file name of each entry of `discs` to the fingerprint at the
// same position of `disc_fps`, where that is not empty).
void shell_set_disc_requirements(const DiscRequirements& defaults, const std::vector<std::string>& discs,
                                 const std::vector<std::string>& disc_fps);
// The default requirements, with this disc's own fingerprint when the table
// has one.
DiscRequirements launcher_disc_requirements(const std::string& disc_path);

// The last path component (after the last '/' or '\'), upper-cased in ASCII.
std::string shell_disc_file_key(const std::string& path);
