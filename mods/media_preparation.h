// Where media preparers keep the media they import for the player.
#pragma once

#include <filesystem>

namespace KelvaneV4 {

// $XDG_DATA_HOME/kelvane/imports, else ~/.local/share/kelvane/imports, else
// kelvane/imports under the temporary folder.
std::filesystem::path mod_default_imports_dir();

}  // namespace KelvaneV4
