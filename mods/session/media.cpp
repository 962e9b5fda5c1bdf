// Media preparation: the last gate between a resolved plan and the running
// session. It refuses invalid plans, applies netplay's extra rules, proves the
// stock disc holds the bytes every overlay was made for, builds the derived
// disc into the cache, saves the selection, and installs the plan with the
// per-sector indices the disc read hook serves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "core/hash/hash.h"
#include "media/cue_sheet.h"
#include "mods/session/session_state.h"
#include "platform/fs.h"
#include "shell/frame/launch_phase.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

constexpr u32 kRaw = 2352;
constexpr u32 kUser = 2048;

// Ends the hash, so the context cannot take more data afterwards.
std::string finish(Sha256Context& ctx) {
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(digest, hex);
    return hex;
}

// Hashes n bytes from offset o as the decoded CHD presents them, in raw or user-data sectors.
// Failure gives an empty string with the reason in s.error.
std::string chd_range_digest(ModSessionState& s, bool raw, u64 o, u64 n) {
    DiscImage image;
    disc_image_init(image);
    std::string result;
    if (!disc_image_open(image, s.disc_path)) {
        s.error = "cannot open stock CHD range: " + s.disc_path.string();
        disc_image_release(image);
        return result;
    }
    const u32 size = raw ? kRaw : kUser;
    const u32 leadout = disc_image_leadout(image);
    Sha256Context ctx;
    sha256_init(&ctx);
    u8 sector[kRaw];
    bool ok = true;
    while (n > 0) {
        // The range may start inside a sector. Raw offset 5000 is sector 2, byte 296, so the first
        // pass takes at most 2056 bytes and later passes start at byte 0.
        const u64 lba = o / size;
        const u64 p = o % size;
        if (lba >= leadout) {
            s.error = "overlay expected range exceeds stock CHD";
            ok = false;
            break;
        }
        const bool read = raw ? disc_image_read_raw(image, static_cast<u32>(lba), sector)
                              : disc_image_read_sector(image, static_cast<u32>(lba), sector);
        if (!read) {
            s.error = "cannot decode stock CHD overlay range";
            ok = false;
            break;
        }
        const u64 count = std::min<u64>(size - p, n);
        sha256_update(&ctx, sector + p, count);
        o += count;
        n -= count;
    }
    disc_image_release(image);
    if (ok) result = finish(ctx);
    return result;
}

// Closes the file on every early return of the digest function.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// A short read counts as failure, so callers never hash a partly filled buffer.
bool read_at(std::FILE* f, u64 position, u8* into, u64 count) {
    std::clearerr(f);
    return ::fseeko(f, static_cast<off_t>(position), SEEK_SET) == 0 && std::fread(into, 1, count, f) == count;
}

// Does for a plain image file what chd_range_digest does for a CHD. Without a source file it
// returns empty and adds no error text itself.
std::string file_range_digest(ModSessionState& s, bool raw_view, u64 o, u64 n) {
    const fs::path data = mod_disc_source_file();
    if (data.empty()) return {};
    File file;
    file.f = std::fopen(data.c_str(), "rb");
    if (!file.f) {
        s.error = "cannot open stock image range: " + data.string();
        return {};
    }
    if (::fseeko(file.f, 0, SEEK_END) != 0 || ::ftello(file.f) < 0) {
        s.error = "cannot size stock image: " + data.string();
        return {};
    }
    const u64 size = static_cast<u64>(::ftello(file.f));
    u8 raw_file = 0;
    // Sector geometry matters only for user-data offsets. A raw offset is already a position in
    // the file.
    if (!raw_view && !disc_file_is_raw(s.disc_path, &raw_file)) {
        s.error = "cannot determine stock image sector geometry: " + s.disc_path.string();
        return {};
    }
    Sha256Context ctx;
    sha256_init(&ctx);
    u8 buffer[kUser];
    while (n > 0) {
        u64 position = o;
        u64 count = n;
        if (!raw_view && raw_file) {
            // The user data follows the header (Mode 1) or the header and
            // the subheader (Mode 2): the sector's mode byte says which.
            const u64 sector = (o / kUser) * kRaw;
            u8 mode = 0;
            // The mode byte follows 12 sync bytes and 3 address bytes, so the file must reach at
            // least 16 bytes into the sector.
            if (size < sector + 16 || !read_at(file.f, sector + 15, &mode, 1)) {
                s.error = size < sector + 16 ? "overlay expected range exceeds stock image"
                                             : "cannot read stock image overlay range";
                return {};
            }
            // For user offset 5000 in a Mode 2 sector, the sector starts at 4704 and the data at
            // 4728. Adding 904 gives 5632, and 1144 bytes are left in that sector.
            position = sector + (mode == 1 ? 16 : 24) + o % kUser;
            count = std::min<u64>(kUser - o % kUser, n);
        }
        // Holds each read to the buffer's size, which matters where no sector step has shortened
        // it.
        count = std::min<u64>(count, kUser);
        // Testing the position first keeps size - position from wrapping.
        if (size < position || count > size - position) {
            s.error = "overlay expected range exceeds stock image";
            return {};
        }
        if (!read_at(file.f, position, buffer, count)) {
            s.error = "cannot read stock image overlay range";
            return {};
        }
        sha256_update(&ctx, buffer, count);
        o += count;
        n -= count;
    }
    return finish(ctx);
}

bool remove_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::remove(path, ec);
}

// Builds (or finds in the cache) the plan's derived disc; the result is its
// path, empty on failure with the reason in the session's error text.
bool derived_disc(ModSessionState& s, const ModPlan& plan, fs::path& result) {
    // Needs at least one derived disc in the plan. Only the first is built.
    const ModPlanDerivedDisc& d = plan.derived_discs.front();
    std::string patch_digest;
    const bool hashed = mod_image_fingerprint(d.patch, patch_digest, &s.error);
    if (!hashed || patch_digest != d.patch_sha256) {
        if (!(hashed == false && !s.error.empty()) || patch_digest != d.patch_sha256)
            s.error = d.package_id + ": derived-disc patch checksum failed";
        return false;
    }
    const fs::path cache_dir = fs::path(s.manager.root) / "cache";
    const fs::path cache = cache_dir / (plan.id + ".bin");
    // A hit returns before the decoder and the output digest. For a file built here, both came
    // before the rename that gave it this name.
    if (mod_file_has_size(cache, d)) {
        result = cache;
        return true;
    }
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) {
        s.error = "cannot create derived-disc cache: " + ec.message();
        return false;
    }
    const fs::path decoder = mod_patch_decoder_path();
    if (!fs::is_regular_file(decoder, ec)) {
        s.error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
        return false;
    }
    const fs::path source = mod_disc_source_file();
    if (source.empty()) return false;
    // Clears temporary files left in the cache before this build picks its own name there.
    fs_sweep_stale_temps(cache_dir);
    const fs::path temp = fs_temp_name(cache);
    std::printf("kelvane: building derived disc for %s...\n", d.package_id.c_str());
    std::fflush(stdout);
    if (!mod_run_patch_decoder(decoder, source, d.patch, temp)) {
        remove_quietly(temp);
        return false;
    }
    // The size test is cheap and comes before hashing the whole output. Each failure from here on
    // removes the temporary file.
    if (!mod_file_has_size(temp, d)) {
        remove_quietly(temp);
        s.error = d.package_id + ": derived disc has the wrong output size";
        return false;
    }
    std::string output_digest;
    if (!mod_image_fingerprint(temp, output_digest, nullptr) || output_digest != d.output_sha256) {
        remove_quietly(temp);
        s.error = d.package_id + ": derived disc checksum failed";
        return false;
    }
    // One rename publishes the checked image: a reader sees the old cache
    // file or the new one, never a part.
    if (std::rename(temp.c_str(), cache.c_str()) != 0) {
        // The text for errno is taken first, since removing the file could change errno.
        const std::string why = std::strerror(errno);
        remove_quietly(temp);
        s.error = "cannot publish derived-disc cache: " + why;
        return false;
    }
    std::printf("kelvane: cached derived disc %s\n", cache.c_str());
    std::fflush(stdout);
    result = cache;
    return true;
}

// Maps each sector number to the plan rows that touch it, in plan order. The entries are positions
// in s.active_plan, so that plan must be set beforehand and the indices rebuilt whenever it
// changes.
void build_indices(ModSessionState& s) {
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    const ModPlan& plan = s.active_plan;
    for (u32 i = 0; i < plan.writes.size(); ++i) {
        // A write is filed under the sector that holds its address: address 5000 falls in sector 2
        // in both the raw and the user view.
        const ModPlanWrite& w = plan.writes[i];
        if (w.target == ModPatchTarget::DiscRaw) s.raw_write_index[static_cast<u32>(w.address / kRaw)].push_back(i);
        else if (w.target == ModPatchTarget::DiscUser)
            s.user_write_index[static_cast<u32>(w.address >> 11)].push_back(i);
    }
    for (u32 j = 0; j < plan.overlays.size(); ++j) {
        const ModPlanOverlay& o = plan.overlays[j];
        // An empty payload touches no sector, and the last-byte sum below would go one too low for
        // it.
        if (o.payload.empty()) continue;
        const bool raw = o.target == ModPatchTarget::DiscRaw;
        const u64 size = raw ? kRaw : kUser;
        ModSectorIndex& index = raw ? s.raw_overlay_index : s.user_overlay_index;
        // Files the overlay under every sector from its first byte to its last. User offset 2000
        // with 100 bytes ends at byte 2099, so it is listed under sectors 0 and 1.
        for (u64 lba = o.offset / size; lba <= (o.offset + o.payload.size() - 1) / size; ++lba)
            index[static_cast<u32>(lba)].push_back(j);
    }
}

// Copies the session's error text to the caller if it wants it, and returns false so that a
// failing step can end in one line.
bool failed(ModSessionState& s, std::string* error) {
    if (error) *error = s.error;
    return false;
}

}  // namespace

fs::path mod_patch_decoder_path() {
    // An unset or empty variable falls through to the decoder that sits next to the manager's root
    // directory.
    if (const char* env = std::getenv("KELVANE_XDELTA3"); env && *env) return env;
    const fs::path root(mod_session_state().manager.root);
    return root.parent_path() / "xdelta3";
}

// Hashes the stock bytes the overlay would cover, so the length is that of its payload. An empty
// result means that the range could not be read.
std::string mod_stock_range_digest(const ModPlanOverlay& overlay) {
    ModSessionState& s = mod_session_state();
    const bool raw = overlay.target == ModPatchTarget::DiscRaw;
    if (path_has_extension(s.disc_path, ".chd")) return chd_range_digest(s, raw, overlay.offset, overlay.payload.size());
    return file_range_digest(s, raw, overlay.offset, overlay.payload.size());
}

// All steps that can refuse the plan come before active_plan is assigned, so after a failure the
// earlier plan, its indices and its hook tables are still in place. Only pending_plan and the
// error text have changed.
bool mod_prepare_media(const ModPlan& plan, bool local, bool netplay_checks, std::string* error) {
    ModSessionState& s = mod_session_state();
    s.pending_plan = plan;
    for (const ModRequirementActivation& a : plan.activations)
        std::printf("kelvane: mod feature %s/%s activated implicitly (required by %s/%s)\n", a.package.c_str(),
                    a.feature.c_str(), a.required_by_package.c_str(), a.required_by_feature.c_str());
    if (!plan.valid) {
        s.error.clear();
        for (size_t i = 0; i < plan.issues.size(); ++i) {
            if (i) s.error += "\n";
            s.error += plan.issues[i];
        }
        return failed(s, error);
    }
    if (netplay_checks) {
        for (const ModPlanResource& r : plan.resources) {
            // A SHA-256 digest in hex has 64 digits, so a shorter entry counts as unverified.
            if (r.donor_data && r.sha256.size() == 64) continue;
            s.error = r.package_id + "/" + r.feature_id + ": netplay requires a verified size and SHA-256 for resource " +
                      r.resource_id;
            return failed(s, error);
        }
        if (!mod_netplay_check_host_content(&s.error)) return failed(s, error);
    }
    {
        LaunchPhaseScope phase(LAUNCH_PHASE_OVERLAY_VERIFY);
        s.error.clear();
        for (const ModPlanOverlay& o : plan.overlays) {
            if (o.expected_sha256.empty()) continue;
            // A range that could not be read gives an empty digest, which cannot equal the
            // expected one, so read failures are refused here too. Their more exact error text is
            // kept.
            if (mod_stock_range_digest(o) == o.expected_sha256) continue;
            if (s.error.empty()) s.error = o.package_id + "/" + o.feature_id + ": stock overlay range checksum failed";
            return failed(s, error);
        }
        phase.set_ok(true);
    }
    fs::path mod_disc;
    if (!plan.derived_discs.empty()) {
        LaunchPhaseScope phase(LAUNCH_PHASE_DERIVED_DISC);
        if (!derived_disc(s, plan, mod_disc)) return failed(s, error);
        phase.set_ok(true);
    }
    // Every local launch keeps its selection.
    if (local) {
        LaunchPhaseScope phase(LAUNCH_PHASE_SAVE_STATE);
        // Saving comes after the checks, so a refused plan does not reach the saved selection. If
        // saving fails, the launch stops with the active plan unchanged.
        if (!s.manager.save_state(&s.error)) return failed(s, error);
        phase.set_ok(true);
    }
    s.added_sectors.clear();
    s.added_tracks.clear();
    s.appended_track_start = 0;
    // From here on nothing can fail. The plan is copied before build_indices runs, because that
    // function reads the session's copy.
    s.active_plan = plan;
    // The rows point into the plan that was active: the next activation
    // builds them again.
    mod_hook_tables_clear();
    {
        LaunchPhaseScope phase(LAUNCH_PHASE_BUILD_DISC_INDEX);
        build_indices(s);
        phase.set_ok(true);
    }
    // Empty when the plan has no derived disc, which also clears the path of an earlier plan.
    s.mod_disc_path = mod_disc;
    s.ram_state = ModPlanRamState::Pending;
    mod_boot_cell_refresh(s);
    s.error.clear();
    return true;
}

}  // namespace KelvaneV4

std::string mod_session_mod_disc_path() { return KelvaneV4::mod_session_state().mod_disc_path.string(); }
