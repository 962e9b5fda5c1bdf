// Which file the drive opens for the disc the player chose, and why.
#pragma once

#include <filesystem>
#include <string>

#include "kelvane/types.h"

struct MountResult {
    std::filesystem::path requested;
    std::filesystem::path mount_path;
    std::filesystem::path data_path;
    u8 from_cue = 0;
    u8 switched_to_cue = 0;
    u8 fell_back = 0;
    std::string message;
};

MountResult disc_resolve_mount(const std::filesystem::path& chosen);
