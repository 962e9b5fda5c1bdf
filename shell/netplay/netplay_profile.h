// The title netplay profile: how a game module says its title plays online
// (rollback, save states, session modes, the settings package and plug-ins
// every peer must run, a digest of the title's own state). A module registers
// it once; the launch record, the save-state requests, the self-check and the
// mod session ask the queries below, which give their no-profile answers
// until one is registered. Main thread only.
#pragma once

#include "kelvane/types.h"

struct TitleNetplayProfile {
    const char* id;                  // required, not empty
    const char* name;                // required, 1 to 63 characters
    s32 allow_rollback;
    s32 allow_savestates;
    s32 netplay_boot_skip;           // a netplay run boots with the BIOS boot skip on
    s32 modes;                       // bit set of the session modes 0, 1, 2; at most 7
    const char* renderer_plugin_id;  // null, or not empty
    u32 (*state_digest)();           // null, or a digest of the title's state
    s32 enhancements_allowed;
    // Given together, both not empty.
    const char* settings_package_id;
    const char* settings_feature_id;
    // Given together, both not empty; need the renderer plug-in id and the
    // settings package id.
    const char* simulation_feature_id;
    const char* simulation_plugin_id;
};

// Length of a fingerprint or settings digest in hex digits.
inline constexpr int NETPLAY_DIGEST_HEX = 64;

// Validates and registers the profile (the caller keeps it alive). A second
// registration succeeds only for the same profile and changes nothing. On
// success the first mode the profile lists is selected (mode 0 when it lists
// none).
bool netplay_profile_register(const TitleNetplayProfile* profile);
const TitleNetplayProfile* netplay_profile_get();
// The profile's name, or `fallback` without a profile.
const char* netplay_profile_name(const char* fallback);

// Active = a profile is registered and `flag` is set (the mod session).
void netplay_profile_set_active(int flag);
int netplay_profile_active();

bool netplay_profile_allows_rollback();      // true without a profile
bool netplay_profile_allows_savestates();    // true unless an active profile forbids them
bool netplay_profile_allows_enhancements();  // only with a profile that allows them
// Whether a launch in `launch_mode` suits the title: always without a
// profile; with one, for mode 1 or when enhancements are not allowed.
bool netplay_profile_check_mode(int launch_mode);
// Selects mode 0..2 when the profile lists it.
bool netplay_profile_select_mode(int mode);
int netplay_profile_mode();

bool netplay_profile_has_digest_hook();  // active with a callback
u32 netplay_profile_digest_hook();       // the callback's digest while active, else 0

// An empty text clears the settings digest; otherwise 64 hex digits, kept in
// lower case, with a profile that names a settings package. Anything else is
// refused and the old digest stays.
bool netplay_profile_set_settings_digest(const char* hex);

// The content fingerprint peers compare: `digest_hex` (empty, or 64 hex
// digits in any case) lower-cased without a profile; with one, SHA-256 in 64
// lower-case hex digits over the domain text, the digest and the profile's
// fields. `out` receives 65 characters with the terminator. False for a bad
// digest or a null output.
bool netplay_profile_fingerprint(const char* digest_hex, char out[NETPLAY_DIGEST_HEX + 1]);

// Folds the profile into a 32-bit value: the value itself without a profile,
// else value XOR the FNV-1a hash of the name (mixed with the selected mode
// when the profile lists modes).
u32 netplay_profile_mix(u32 value);

// Forgets the profile, the mode, the active flag and the digest (tests).
void netplay_profile_reset_for_tests();
