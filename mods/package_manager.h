// The mod package manager: the one object through which the program knows
// about mod packages. So far it reads a package's manifest.
#pragma once

#include <filesystem>
#include <string>

#include "mods/package.h"

namespace KelvaneV4 {

class ModPackageManager {
public:
    // Reads one package's manifest.toml into out (first assigned a default
    // record; a file that does not parse leaves it untouched). On failure the
    // result is false and *error, when given, is "<path>: <message>" with the
    // first rule the manifest breaks or the TOML library's own message.
    static bool read_manifest(const std::filesystem::path& manifest_path, ModPackage& out, std::string* error);
};

}  // namespace KelvaneV4
