// The image fingerprint and per-disc preparation: the chosen disc is hashed
// once per path, the media preparers run, and the resolved plan goes to media
// preparation.
#include <cstdio>

#include "core/hash/hash.h"
#include "media/cue_sheet.h"
#include "media/mount.h"
#include "mods/media_preparation.h"
#include "mods/session/session_state.h"
#include "shell/frame/launch_phase.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// Lets a caller report a failure and return in one expression. A null `error` is accepted, so
// callers that don't need the reason can leave it out.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// The hex buffer becomes a std::string through its char pointer, so sha256_to_hex has to leave it
// zero-terminated.
std::string digest_text(const u8 digest[SHA256_DIGEST_SIZE]) {
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(digest, hex);
    return hex;
}

// Hashes the decoded raw sectors rather than the bytes of the CHD file. `identity` is written on
// success alone, and each way out releases the image, including the one after a failed open.
bool chd_fingerprint(const fs::path& path, std::string& identity, std::string* error) {
    DiscImage image;
    disc_image_init(image);
    if (!disc_image_open(image, path)) {
        disc_image_release(image);
        return fail(error, "cannot decode image fingerprint: " + path.string());
    }
    Sha256Context ctx;
    sha256_init(&ctx);
    u8 sector[2352];
    // The lead-out is an exclusive bound: a value of 1000 hashes sectors 0 to 999.
    const u32 end = disc_image_leadout(image);
    for (u32 lba = 0; lba < end; ++lba) {
        if (!disc_image_read_raw(image, lba, sector)) {
            disc_image_release(image);
            return fail(error, "cannot finish decoding image fingerprint: " + path.string());
        }
        sha256_update(&ctx, sector, sizeof sector);
    }
    disc_image_release(image);
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    identity = digest_text(digest);
    return true;
}

}  // namespace

// Picks what to hash in two steps, the mount path first and then the data path, each falling back
// to the path before it when empty. `identity` is cleared first, so a failure leaves it empty
// instead of holding the previous image's digest.
bool mod_image_fingerprint(const fs::path& image, std::string& identity, std::string* error) {
    identity.clear();
    if (image.empty()) return true;
    const MountResult mount = disc_resolve_mount(image);
    const fs::path mount_path = mount.mount_path.empty() ? image : mount.mount_path;
    if (path_has_extension(mount_path, ".chd")) return chd_fingerprint(mount_path, identity, error);
    const fs::path data = mount.data_path.empty() ? mount_path : mount.data_path;
    u8 digest[SHA256_DIGEST_SIZE];
    switch (file_sha256(data.c_str(), digest)) {
    case FILE_SHA256_OK:
        identity = digest_text(digest);
        return true;
    case FILE_SHA256_OPEN_FAILED:
        return fail(error, "cannot fingerprint image: " + data.string());
    default:
        return fail(error, "cannot finish fingerprinting image: " + data.string());
    }
}

// Before the session starts there is nothing to prepare and the call succeeds. An empty imports
// folder fails without running the preparers. The reason is collected in the session's error text
// and copied to the caller on failure.
bool mod_imports_dir(const fs::path& disc, std::string* error) {
    LaunchPhaseScope phase(LAUNCH_PHASE_PREPARE_RESOURCES);
    ModSessionState& s = mod_session_state();
    if (!s.started) {
        phase.set_ok(true);
        return true;
    }
    const fs::path imports = mod_default_imports_dir(&s.error);
    const bool ok = !imports.empty() && s.manager.run_media_preparers(s.game_id, disc, imports, &s.error, false);
    phase.set_ok(ok);
    if (!ok && error) *error = s.error;
    return ok;
}

// Passing 1 for `local` prepares the disc as a local launch, which turns the netplay checks off.
bool mod_session_reprepare_disc(const char* disc, std::string* error) {
    return mod_session_prepare_disc(disc, error, 1);
}

// `out` stays empty unless the session has started, the plan is valid and each of its resources is
// donor data with a 64-character digest. One resource that falls short withholds the whole id,
// while a plan without resources passes.
void mod_plan_content_id(std::string& out) {
    out.clear();
    const ModSessionState& s = mod_session_state();
    if (!s.started) return;
    const ModPlan plan = s.manager.resolve(s.game_id, s.exe_identity, s.disc_identity, false);
    if (!plan.valid) return;
    for (const ModPlanResource& r : plan.resources)
        if (!r.donor_data || r.sha256.size() != 64) return;
    out = plan.id;
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

// `local` drives two opposite arguments of the media preparation: non-zero asks for a local launch
// without netplay checks, zero for a launch with them.
bool mod_session_prepare_disc(const char* disc, std::string* message, int local) {
    LaunchPhaseScope phase(LAUNCH_PHASE_COMMIT);
    ModSessionState& s = mod_session_state();
    s.own_view = false;
    if (!s.started) {
        phase.set_ok(true);
        return true;
    }
    const fs::path path = disc ? fs::path(disc) : fs::path();
    // Hashing reads the whole image, so it is skipped while the path stays the same. Ending the
    // session clears the stored path, which makes the next session hash again. A null disc becomes
    // an empty path and matches a fresh session, so nothing is hashed.
    if (path != s.disc_path) {
        mod_counter_add("startup.disc_hash", 1);
        std::string identity;
        {
            LaunchPhaseScope hash_phase(LAUNCH_PHASE_DISC_HASH);
            // A failed hash does not stop the launch: the phase records it and the disc identity
            // is stored empty, which is what the resolve below then receives.
            hash_phase.set_ok(mod_image_fingerprint(path, identity, nullptr));
        }
        s.disc_path = path;
        s.disc_identity = identity;
    }
    if (!mod_imports_dir(path, message)) return false;
    ModPlan plan;
    {
        LaunchPhaseScope resolve_phase(LAUNCH_PHASE_RESOLVE);
        // An invalid plan marks this phase as failed but is still handed on, so the result of the
        // call comes from mod_prepare_media.
        plan = s.manager.resolve(s.game_id, s.exe_identity, s.disc_identity, false);
        resolve_phase.set_ok(plan.valid);
    }
    const bool ok = mod_prepare_media(plan, local != 0, local == 0, message);
    phase.set_ok(ok);
    return ok;
}
