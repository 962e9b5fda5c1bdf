// Donor media: data a package needs but may not ship (a file, a cartridge
// image, another PlayStation disc's data track), supplied by the player and
// proved by size and SHA-256 before a plan may use it.
#pragma once

#include <filesystem>
#include <string>

#include "mods/plan.h"

struct DiscImage;

namespace KelvaneV4 {

// Largest declared content (512 MiB).
inline constexpr u64 MOD_DONOR_SIZE_LIMIT = 0x20000000;

// Reads the content at path in its normalised form ("file": as stored;
// "n64-rom": big-endian; "psx-disc": the 2048-byte user data of the data
// track's sectors) and checks it against size and sha256. On success donor
// holds the content; otherwise donor is null and *error (when given) says why.
bool verify_donor_media(const std::filesystem::path& path, const std::string& format, u64 size,
                        const std::string& sha256, ModDonorBytes& donor, std::string* error);

// One sector's 2048 bytes of user data, from the raw sector by its mode byte,
// else through the image's user-data read. Throws std::runtime_error with
// "donor volume contains a non-data sector" or "cannot read donor volume sector".
void donor_read_user_sector(DiscImage& image, u32 sector, u8* dest);

}  // namespace KelvaneV4
