// The HD texture session the start-up opens from PS1_BRASKEL_HD_TEXTURE_ROOT.
#pragma once

#include <string>

// Opens the texture pack at `root` with replacement and dumping as asked;
// false with the reason in *error when it cannot be used.
bool hd_texture_session_open(const char* root, bool replace, bool dump, std::string* error);
// The diagnostics the probe line reports.
struct HdTextureDiag {
    int active = 0, replacements = 0, dump = 0;
    size_t replacement_count = 0;
};
HdTextureDiag hd_texture_diag();
