// Least form of the HD texture session: no texture pack can be opened in this
// build. The texture-replacement work replaces this file.
#include "textures/hd_session.h"

bool hd_texture_session_open(const char*, bool, bool, std::string* error) {
    *error = "texture packs are not supported by this build";
    return false;
}

HdTextureDiag hd_texture_diag() { return {}; }
