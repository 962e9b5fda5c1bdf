// Lays out an ISO 9660 file system (PlayStation flavour: XA records, licence
// text in sector 4) as a list of 2048-byte user sectors.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

enum class LicenceRegion { europe, america, japan };

struct IsoFileSource {
    std::string name;                 // ISO name without version, e.g. "SYSTEM.CNF"
    std::vector<u8> data;             // file contents
    std::vector<IsoFileSource> children;
    bool is_dir = false;
};

struct IsoSector {
    std::vector<u8> user;  // 2048 bytes
    bool end_of_record = false;  // last sector of a file, directory or descriptor set
};

struct IsoLayout {
    std::vector<IsoSector> sectors;
};

// Reads a folder tree (names upper-cased, sorted) into a source tree.
bool iso_read_folder(const std::filesystem::path& folder, IsoFileSource& root, std::string& error);

// Builds the volume. min_sectors pads the track with empty sectors.
IsoLayout iso_build(const IsoFileSource& root, const std::string& volume_id, LicenceRegion region,
                    u32 min_sectors);
