// Finding a BIOS image by name without regard to case: a requested file that
// is missing is looked for in its folder and in that folder's "bios"
// subfolder under the same name key, so "scph1001.bin" finds SCPH1001.BIN and
// a name with a vendor prefix ("acme-SCPH1001.BIN") finds the plain one.
#pragma once

#include <filesystem>
#include <string>

// The path unchanged when it is empty or names an existing entry other than a
// folder. Otherwise the first regular file (links followed), first in the
// path's folder and then in its "bios" subfolder, whose extension is .bin or
// .rom (any case) and whose name key equals the path's; the path unchanged
// when none does. Listing errors count as "not found"; never raises.
std::filesystem::path bios_dir_find_nocase(const std::filesystem::path& path);

// The file name with its extension, cut to the part after its last '-' when
// it has one, upper-cased byte by byte (ASCII).
std::string bios_name_key(const std::filesystem::path& path);

// The first entry of the folder, in listing order, that is a regular file and
// matches the key; empty when the folder is empty text, not a folder, or holds
// no match. A listing error ends the scan.
std::filesystem::path bios_dir_scan(const std::filesystem::path& folder, const std::string& key);

// False for an empty key; otherwise true when the name's extension (from its
// last dot, any case) is .bin or .rom and its name key equals the key.
bool bios_name_matches(const std::filesystem::path& path, const std::string& key);
