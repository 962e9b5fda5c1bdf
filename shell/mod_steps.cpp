/*
 * Starts the mod session and applies the selected mods to the disc, reporting failures on standard
 * error. Only the disc step returns its result to the caller.
 */
#include "shell/mod_steps.h"

#include <cstdio>

#include "mods/session.h"
#include "shell/launch_phase.h"

void shell_mod_session_start(const std::filesystem::path& mods_root, const std::string& game_id, u32 entry_pc,
                             const std::string& exe_image) {
    std::string message;
    // A failed start is logged and the function returns normally.
    if (!mod_session_start(mods_root.string().c_str(), game_id.c_str(), entry_pc, exe_image.c_str(), &message))
        std::fprintf(stderr, "kelvane: mods unavailable: %s\n", message.c_str());
}

bool shell_mod_prepare_disc(const std::string& disc, bool netplay) {
    LaunchPhaseScope phase(LAUNCH_PHASE_PREPARE_RESOURCES);
    std::string message;
    if (!mod_session_prepare_disc(disc.c_str(), &message, 1)) {
        std::fprintf(stderr, netplay ? "kelvane: cannot apply netplay mods: %s\n"
                                     : "kelvane: cannot launch with selected mods: %s\n",
                     message.c_str());
        return false;
    }
    // Reached only on success; the failure return above leaves the phase scope without this call.
    phase.set_ok(true);
    return true;
}
