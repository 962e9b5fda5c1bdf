// The netplay facade's launch record, reports, match end and lobby (see
// netplay.h).
#include "shell/netplay/netplay.h"

#include "diag/crash/crash.h"
#include "input/sio_pad.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/frame/pacing.h"
#include "shell/startup/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prepares a launch configuration, words the failures, and ends a match by ending the process.
// netplay_launch_defaults must run before netplay_launch_from_env, which changes just the fields
// whose variables are set and so relies on the rest being filled. netplay_stop is the single way
// out of a match: it settles the reason, restores presentation, shuts down netplay and the shell,
// and exits. The status and lobby functions give fixed answers, and nothing here keeps changeable
// state of its own.
constexpr const char* kDefaultBind = "0.0.0.0:7777";
// Where the lobby would be; nothing in this build connects to it.
constexpr const char* kDefaultLobbyUrl = "ws://lobby.kelvane.invalid/netplay";
constexpr const char* kNoLobby = "this build has no lobby client";

// The variable's value when it is set and not empty.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Only the first character counts, so "0", "01" and "0x1" are all read as off. The text must not
// be null; callers pass it through env_value first.
bool begins_with_zero(const char* v) { return v[0] == '0'; }

void env_number(const char* name, s32* field) {
    // Text without a leading number becomes 0, and trailing characters are ignored: "12abc" gives
    // 12. No range is checked here.
    if (const char* v = env_value(name)) *field = static_cast<s32>(std::strtol(v, nullptr, 10));
}

// `text` into a buffer of `size`, cut to fit and always terminated.
void copy_text(char* buffer, size_t size, const char* text) {
    // A null buffer or a size of 0 is accepted and nothing is written, so callers may leave the
    // text out.
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "%s", text);
}

void zero_out(s32* a, s32* b) {
    if (a) *a = 0;
    if (b) *b = 0;
}

}  // namespace

void netplay_copy_address(char (&field)[NETPLAY_ADDRESS_SIZE], const char* text) {
    // The parameter is a reference to the whole array, so sizeof gives its full size and not that
    // of a pointer. Longer text is cut, and null gives an empty address.
    std::snprintf(field, sizeof field, "%s", text ? text : "");
}

void netplay_launch_defaults(NetplayLaunchConfig* config) {
    if (!config) return;
    // Zeroing first leaves every field not named below at 0 and the peer address empty.
    std::memset(config, 0, sizeof *config);
    config->slot_count = 2;
    config->input_player = -1;
    config->input_delay = 2;
    config->prediction = 4;
    config->session_id = 1;
    netplay_copy_address(config->bind_address, kDefaultBind);
}

// Unset and empty variables leave their fields untouched. Numbers are stored as read, without a
// check that the slot fits the slot count.
void netplay_launch_from_env(NetplayLaunchConfig* config) {
    if (!config) return;
    // This can only switch netplay on: "0" does not clear a flag that is already set.
    // PSX_NET_FORCE_TURN works the same way.
    if (const char* v = env_value("PSX_NETPLAY"); v && !begins_with_zero(v)) config->enabled = 1;
    env_number("PSX_NET_SLOT", &config->slot);
    env_number("PSX_NET_SLOTS", &config->slot_count);
    env_number("PSX_NET_INPUT_PLAYER", &config->input_player);
    env_number("PSX_NET_DELAY", &config->input_delay);
    env_number("PSX_NET_PREDICTION", &config->prediction);
    if (const char* v = env_value("PSX_NET_SESSION_ID"))
        config->session_id = static_cast<u32>(std::strtoul(v, nullptr, 10));
    if (const char* v = env_value("PSX_NET_BIND")) netplay_copy_address(config->bind_address, v);
    if (const char* v = env_value("PSX_NET_PEER")) netplay_copy_address(config->peer_address, v);
    if (const char* v = env_value("PSX_NET_TRANSPORT")) {
        // Only these exact spellings count. "Ice", for example, matches neither branch and keeps
        // the earlier transport.
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) config->transport = NETPLAY_TRANSPORT_ICE;
        else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) config->transport = NETPLAY_TRANSPORT_LAN;
    }
    if (const char* v = env_value("PSX_NET_FORCE_TURN"); v && !begins_with_zero(v)) config->force_turn = 1;
    if (const char* v = env_value("PSX_NET_MODE")) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) config->mode = NETPLAY_MODE_ROLLBACK;
        else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) config->mode = NETPLAY_MODE_DELAY_SYNC;
    }
    // Unlike the enable flag, this setting and the next can be turned off as well as on.
    if (const char* v = env_value("PSX_NET_GUEST_MEMCARD")) config->guest_memcard = begins_with_zero(v) ? 0 : 1;
    if (const char* v = env_value("PSX_NET_HOST_SPECTATES")) config->host_spectates = begins_with_zero(v) ? 0 : 1;
    // Must stay after the mode variable is read, so that a profile without rollback overrides
    // whatever the environment asked for.
    if (!netplay_profile_allows_rollback()) config->mode = NETPLAY_MODE_DELAY_SYNC;
}

// The mode is "off" and both numbers are 0 whatever the session state. Null is accepted for the
// buffer and for either number.
int netplay_mode_name(char* buffer, size_t size, s32* a, s32* b) {
    copy_text(buffer, size, "off");
    zero_out(a, b);
    return 0;
}

void netplay_status_text(char* buffer, size_t size, s32* a, s32* b) {
    copy_text(buffer, size, "off");
    zero_out(a, b);
}

void netplay_link_text(char* buffer, size_t size) { copy_text(buffer, size, "off"); }

void netplay_reset_pads() { sio_pad_reset(2); }

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives 8. The
// fallback covers only an unset or empty variable; text without a number gives 0.
u32 netplay_env_number(const char* name, u32 fallback) {
    const char* v = env_value(name);
    return v ? static_cast<u32>(std::strtoul(v, nullptr, 0)) : fallback;
}

void netplay_report_start_failure(int code, const NetplayLaunchConfig* config) {
    char reason[256];
    // The second argument says the library is absent, which outranks the code, so the sentence is
    // the same for every failure. The code still appears in the line below. A null config prints
    // as slot 0 with empty addresses.
    netplay_start_error_text(code, 0, config ? config->bind_address : "", config ? config->peer_address : "", -1, 0,
                             nullptr, reason, sizeof reason);
    // No system text reaches the report without the library: the optional
    // " [system: …]" part stays empty.
    std::fprintf(stderr, "kelvane: netplay start failed (%d) — %s%s%s%s (slot=%d bind=%s peer=%s)\n", code, reason, "",
                 "", "", config ? config->slot : 0, config ? config->bind_address : "",
                 config ? config->peer_address : "");
    std::fflush(stderr);
}

const char* netplay_match_end_text(const char* reason) {
    static constexpr struct {
        const char* reason;
        const char* text;
    } kTexts[] = {
        {"netplay_boot_mismatch",
         "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
        {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
        {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
        {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
        {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
        {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
    };
    // Null and unlisted reasons such as "sdl_window_close" give null, and netplay_stop then prints
    // no sentence.
    if (!reason) return nullptr;
    for (const auto& t : kTexts)
        if (!std::strcmp(reason, t.reason)) return t.text;
    return nullptr;
}

// Does not return, so callers need no cleanup path after it. `reason` may be null, which records
// an empty exit origin.
void netplay_stop(const char* reason) {
    // A peer that leaves after a boot mismatch is most usefully explained by the mismatch, so that
    // reason replaces the disconnect. This must come before the text and the exit origin are taken
    // from it.
    if (reason && !std::strcmp(reason, "netplay_peer_disconnect") && rb_boot_mismatch_since() != 0)
        reason = "netplay_boot_mismatch";
    const char* text = netplay_match_end_text(reason);
    crash_set_exit_origin(reason ? reason : "");
    if (pacing_netplay_presentation()) {
        // The flag is cleared before the swap interval is applied again, so the interval is chosen
        // with netplay presentation off.
        pacing_set_netplay_presentation(false);
        present_apply_swap_interval();
    }
    netplay_shutdown();
    if (text) std::fprintf(stderr, "kelvane: %s\n", text);
    std::fflush(stderr);
    // The exit status is read only after the shell has shut down.
    shell_shutdown();
    std::exit(shell_shutdown_status());
}

// The caller does not own the result: it points into the environment or at a constant.
const char* netplay_lobby_url() {
    const char* v = env_value("PSX_NET_LOBBY_URL");
    return v ? v : kDefaultLobbyUrl;
}

// The caller gets -1 and a readable explanation in the buffer; the first argument is ignored.
int netplay_lobby_list(const char*, char* buffer, size_t size) {
    copy_text(buffer, size, kNoLobby);
    return -1;
}

int netplay_lobby_join(const char*, const char*, char* buffer, size_t size) {
    copy_text(buffer, size, kNoLobby);
    return -1;
}

const char* netplay_version_text() { return "0.0.0"; }
const char* netplay_transport_name() { return "none"; }
