// The title netplay profile (see netplay_profile.h).
#include "shell/netplay/netplay_profile.h"

#include "build_constants.h"
#include "core/hash/hash.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Holds the one registered title profile in `g` and answers the session's questions from it:
// permissions, selected mode, settings digest and fingerprint. Registration validates the
// descriptor up front, so later code reads its required strings without checking them again. Only
// the pointer is kept, so later queries see the caller's own struct. Selecting a mode, turning the
// session active and setting a digest have no effect before registration. The fingerprint and the
// mix read the selected mode, so the mode has to be settled before either is compared between
// peers.
struct ProfileState {
    const TitleNetplayProfile* profile = nullptr;
    int mode = 0;
    bool active = false;
    std::string settings_digest;  // "" or 64 lower-case hex digits
};
ProfileState g;

constexpr size_t kMaxNameLength = 63;
constexpr s32 kAllModes = 7;

// Null means the field is absent. An empty string is given but not filled, which lets
// profile_valid refuse a blank id and still accept an omitted one.
bool given(const char* text) { return text != nullptr; }
bool filled(const char* text) { return text && *text; }

// A pair of ids given together, both not empty (or both absent).
bool pair_ok(const char* a, const char* b) {
    if (!given(a) && !given(b)) return true;
    return filled(a) && filled(b);
}

bool profile_valid(const TitleNetplayProfile& p) {
    if (!filled(p.id)) return false;
    if (!filled(p.name) || std::strlen(p.name) > kMaxNameLength) return false;
    if (p.modes < 0 || p.modes > kAllModes) return false;
    if (given(p.renderer_plugin_id) && !filled(p.renderer_plugin_id)) return false;
    if (!pair_ok(p.settings_package_id, p.settings_feature_id)) return false;
    if (!pair_ok(p.simulation_feature_id, p.simulation_plugin_id)) return false;
    // pair_ok has passed, so testing one id of each pair is enough. The fingerprint absorbs the
    // simulation ids only inside its settings-package branch; this rule keeps them from being left
    // out.
    if (given(p.simulation_feature_id) && (!given(p.renderer_plugin_id) || !given(p.settings_package_id)))
        return false;
    return true;
}

// Picks the lowest listed mode. The last result needs no test because profile_valid limits `modes`
// to bits 0 to 2: 6 gives mode 1, and 4 leaves only mode 2.
int first_mode(s32 modes) {
    if (modes == 0 || (modes & 1)) return 0;
    return (modes & 2) ? 1 : 2;
}

// `text` as lower-case hex when it is exactly `length` hex digits.
bool lower_hex(const char* text, size_t length, std::string* out) {
    if (!text || std::strlen(text) != length) return false;
    std::string lowered(text);
    for (char& c : lowered) {
        // The cast matters: the cctype functions are undefined for a negative char.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    *out = std::move(lowered);
    return true;
}

// A text and its terminator.
void absorb_text(Sha256Context* ctx, const char* text) {
    // Hashing the terminator keeps neighbouring texts apart, so "ab" then "c" differs from "a"
    // then "bc". Null hashes like an empty text, as one zero byte.
    const char* t = text ? text : "";
    sha256_update(ctx, t, std::strlen(t) + 1);
}

}  // namespace

bool netplay_profile_register(const TitleNetplayProfile* profile) {
    if (!profile || !profile_valid(*profile)) return false;
    // Compares addresses, not contents. Returning here also keeps a mode that was selected since
    // the first registration.
    if (g.profile) return g.profile == profile;
    g.profile = profile;
    g.mode = first_mode(profile->modes);
    return true;
}

const TitleNetplayProfile* netplay_profile_get() { return g.profile; }

const char* netplay_profile_name(const char* fallback) { return g.profile ? g.profile->name : fallback; }

// A flag set before registration is dropped, not remembered, so `g.active` implies a profile.
void netplay_profile_set_active(int flag) { g.active = g.profile && flag; }
int netplay_profile_active() { return g.active ? 1 : 0; }

bool netplay_profile_allows_rollback() { return !g.profile || g.profile->allow_rollback; }

// Unlike the rollback rule, which applies from registration on, this one binds only while the
// session is active.
bool netplay_profile_allows_savestates() { return !g.profile || !g.active || g.profile->allow_savestates; }

bool netplay_profile_allows_enhancements() { return g.profile && g.profile->enhancements_allowed; }

bool netplay_profile_check_mode(int launch_mode) {
    return !g.profile || launch_mode == 1 || !g.profile->enhancements_allowed;
}

bool netplay_profile_select_mode(int mode) {
    // The range test comes before the shift, which would be undefined for a negative count.
    if (!g.profile || mode < 0 || mode > 2 || !(g.profile->modes & (1 << mode))) return false;
    g.mode = mode;
    return true;
}

int netplay_profile_mode() { return g.mode; }

bool netplay_profile_has_digest_hook() { return g.active && g.profile->state_digest; }

u32 netplay_profile_digest_hook() { return netplay_profile_has_digest_hook() ? g.profile->state_digest() : 0; }

bool netplay_profile_set_settings_digest(const char* hex) {
    if (!hex) return false;
    if (!*hex) {
        g.settings_digest.clear();
        return true;
    }
    std::string lowered;
    if (!g.profile || !g.profile->settings_package_id || !lower_hex(hex, NETPLAY_DIGEST_HEX, &lowered)) return false;
    g.settings_digest = std::move(lowered);
    return true;
}

bool netplay_profile_fingerprint(const char* digest_hex, char out[NETPLAY_DIGEST_HEX + 1]) {
    if (!out || !digest_hex) return false;
    std::string digest;
    if (*digest_hex && !lower_hex(digest_hex, NETPLAY_DIGEST_HEX, &digest)) return false;
    const TitleNetplayProfile* p = g.profile;
    if (!p) {
        // Copies the terminator too: 65 bytes for a full digest, a single zero byte for an empty
        // one.
        std::memcpy(out, digest.c_str(), digest.size() + 1);
        return true;
    }
    const int mode = p->modes ? g.mode : 0;
    Sha256Context ctx;
    sha256_init(&ctx);
    absorb_text(&ctx, KELVANE_NETPLAY_FINGERPRINT_DOMAIN);
    absorb_text(&ctx, digest.c_str());
    absorb_text(&ctx, p->id);
    absorb_text(&ctx, p->name);
    // One byte per field in a fixed order, which peers must share. Flags are reduced to 0 or 1, so
    // profiles that store 1 and 2 for the same permission still match.
    const u8 fields[6] = {static_cast<u8>(p->modes), static_cast<u8>(mode),
                          static_cast<u8>(p->allow_rollback != 0), static_cast<u8>(p->allow_savestates != 0),
                          static_cast<u8>(p->netplay_boot_skip != 0), static_cast<u8>(p->enhancements_allowed != 0)};
    sha256_update(&ctx, fields, sizeof fields);
    // The renderer counts here only outside mode 0. With a settings package it is absorbed again
    // below, whatever the mode.
    absorb_text(&ctx, mode != 0 ? p->renderer_plugin_id : "");
    if (p->settings_package_id) {
        absorb_text(&ctx, p->settings_package_id);
        absorb_text(&ctx, p->settings_feature_id);
        absorb_text(&ctx, g.settings_digest.c_str());
        absorb_text(&ctx, p->renderer_plugin_id);
        absorb_text(&ctx, p->simulation_feature_id);
        absorb_text(&ctx, p->simulation_plugin_id);
    }
    u8 sum[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, sum);
    sha256_to_hex(sum, out);
    return true;
}

u32 netplay_profile_mix(u32 value) {
    const TitleNetplayProfile* p = g.profile;
    if (!p) return value;
    u32 h = fnv1a32(p->name, std::strlen(p->name));
    if (p->modes) h = fnv1a32_step(h, static_cast<u32>(g.mode));
    // XOR makes the mix its own inverse: applying it twice with the same profile and mode gives
    // back the first value.
    return value ^ h;
}

void netplay_profile_reset_for_tests() { g = ProfileState{}; }
