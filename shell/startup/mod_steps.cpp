#include "shell/startup/mod_steps.h"

#include <cstdio>

#include "mods/session.h"
#include "mods/session/session_state.h"
#include "shell/frame/launch_phase.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"

void shell_mod_session_start(const std::filesystem::path& mods_root, const std::string& game_id, u32 entry_pc,
                             const std::string& exe_image) {
    std::string message;
    if (!mod_session_start(mods_root.string().c_str(), game_id.c_str(), entry_pc, exe_image.c_str(), &message))
        std::fprintf(stderr, "kelvane: mods unavailable: %s\n", message.c_str());
}

namespace {

// A netplay launch's mods: the title's own settings when it has a netplay
// profile; the player's own-view mods unless the title offers netplay
// settings; otherwise the host's mod plan, or on a LAN without one the
// player's mods with their content fingerprint.
bool netplay_mods(const char* disc, std::string* message) {
    if (netplay_profile_get()) return mod_title_netplay_settings(disc, message);
    if (!KelvaneV4::mod_title_settings_flag()) return mod_netplay_own_view_setup(disc, message);
    if (netplay_peer_settings()->valid) return mod_netplay_apply_plan(disc, message);
    return mod_lan_fingerprint(disc, message);
}

}  // namespace

bool shell_mod_prepare_disc(const std::string& disc, bool netplay) {
    LaunchPhaseScope phase(LAUNCH_PHASE_PREPARE_RESOURCES);
    std::string message;
    const bool ok = netplay ? netplay_mods(disc.c_str(), &message) : mod_session_prepare_disc(disc.c_str(), &message, 1);
    if (!ok) {
        std::fprintf(stderr, netplay ? "kelvane: cannot apply netplay mods: %s\n"
                                     : "kelvane: cannot launch with selected mods: %s\n",
                     message.c_str());
        return false;
    }
    phase.set_ok(true);
    return true;
}
