// Where media preparers keep the media they import for the player.
#pragma once

#include <filesystem>
#include <string>

namespace KelvaneV4 {

// $XDG_DATA_HOME/kelvane/imports, else ~/.local/share/kelvane/imports, else
// kelvane/imports below this user's own folder "kelvane-<uid>" (mode 0700) in
// the temporary folder. Empty, with the reason in *error, when that folder
// cannot be made or is a link, not a folder, another user's or open to others.
std::filesystem::path mod_default_imports_dir(std::string* error = nullptr);
// The user's local application data: $XDG_DATA_HOME, else ~/.local/share;
// empty when neither is set.
std::filesystem::path mod_local_data_dir();

}  // namespace KelvaneV4
