// The HD texture session: at most one texture pack is open at a time. The
// start-up, the mod runtime and the diagnostics open, reload and switch it;
// the renderer binds the VRAM it reads.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// Opens the pack folder as the new session. An empty folder with both
// switches 0 closes the session. On failure the message goes to the error
// buffer and the previous session stays.
bool hd_session_open(const char* folder, int replacements, int dumping, char* error, size_t error_size);
void hd_session_close();
// Exit handler registered by the start-up: destroys the session.
void hd_session_atexit();
// Reopens the current session's folder with its switches, carrying its
// tracking over.
// The start-up's pack: opens the folder PS1_BRASKEL_HD_TEXTURE_ROOT names, with
// replacement and dumping on when PS1_BRASKEL_HD_REPLACEMENTS and
// PS1_BRASKEL_HD_DUMP start with "1". 0 when no folder is set, 1 opened, -1
// failed with the message in the buffer.
int hd_session_open_configured(char* error, size_t error_size);
bool hd_reload_pack(char* error, size_t error_size);
void hd_set_dump(int on);

struct HdDiag {
    const char* root;
    s32 active, replacements, dump, format;
    u64 draw_queries, matched_draws, ready_draws, applied_draws, dumped_textures, replacement_count;
    const char* diagnostic;
    u64 pending_dump_sources, composition_hits, composition_builds, composition_pixels, gl_uploads,
        gl_evictions, decoded_images, decode_evictions, decoded_bytes;
};
// Fills the record; its strings stay valid until the session is replaced.
void hd_diag(HdDiag* out);

int hd_replacements_enabled();
// Binds the 1024 x 512 VRAM array all HD code reads.
void hd_bind_vram(u16* vram);
void hd_reset_caches();
// The session generation; it changes with every installed or closed session.
u64 hd_session_generation();
