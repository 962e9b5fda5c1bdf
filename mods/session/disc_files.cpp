// The plan's changes to the disc as the game reads it (guarded writes and
// overlays in the raw and the user-data view), and files of the disc read by
// their ISO 9660 path with the same changes applied.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mods/mod_disc.h"
#include "mods/session/session_state.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

constexpr u32 kRaw = 2352;
constexpr u32 kUser = 2048;
// Equal to 360000 sectors of 2048 bytes. Directory entries that claim more are refused before
// memory is set aside for them.
constexpr u32 kFileMax = 737280000;

// Copies the part of [at, at + bytes) that lies in [e, e + length) into the
// sector buffer.
void copy_clipped(u8* sector, u64 e, u64 length, u64 at, const u8* bytes, u64 count) {
    const u64 from = std::max(at, e);
    const u64 to = std::min(at + count, e + length);
    if (from >= to) return;
    std::memcpy(sector + (from - e), bytes + (from - at), to - from);
}

// The guard needs all its expected bytes in one buffer, so a write takes part only when they lie
// wholly inside this sector.
bool write_fits(const ModPlanWrite& w, ModPatchTarget view, u64 e, u64 f) {
    return w.target == view && w.address >= e && w.address + w.expected.size() <= f;
}

// One pass over one view; false when a guard failed (overlays are then off).
bool apply_view(ModSessionState& s, u32 lba, bool raw, u8* sector, size_t length) {
    const ModSectorIndex& writes = raw ? s.raw_write_index : s.user_write_index;
    const ModSectorIndex& overlays = raw ? s.raw_overlay_index : s.user_overlay_index;
    const auto w_it = writes.find(lba);
    const auto o_it = overlays.find(lba);
    // The usual case: the plan does not touch this sector, and two lookups are the whole cost.
    if (w_it == writes.end() && o_it == overlays.end()) return true;
    const ModPatchTarget view = raw ? ModPatchTarget::DiscRaw : ModPatchTarget::DiscUser;
    const u64 e = static_cast<u64>(lba) * length;
    const u64 f = e + length;
    const ModPlan& plan = s.active_plan;
    if (w_it != writes.end()) {
        // A pass of its own, before a single byte changes. It compares the sector as it came in,
        // so one write cannot upset another's guard, and a rejected sector is not left half
        // patched by this view.
        for (const u32 i : w_it->second) {
            const ModPlanWrite& w = plan.writes[i];
            if (!write_fits(w, view, e, f)) continue;
            const u64 at = w.address - e;
            const auto diff = std::mismatch(w.expected.begin(), w.expected.end(), sector + at);
            if (diff.first == w.expected.end()) continue;
            const size_t offset = static_cast<size_t>(at + (diff.first - w.expected.begin()));
            std::fprintf(stderr,
                         "kelvane: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                         "overlay disabled)\n",
                         plan.id.c_str(), lba, offset);
            // Stays set after this call and stops later overlay work on other sectors too, so a
            // plan made for different disc data does not go on being applied.
            s.disc_overlay_rejected = true;
            return false;
        }
        for (const u32 i : w_it->second) {
            const ModPlanWrite& w = plan.writes[i];
            if (!write_fits(w, view, e, f)) continue;
            // A write either replaces one run of bytes or carries separate pieces, placed relative
            // to its address. The bytes between the pieces keep their value.
            if (w.pieces.empty()) {
                copy_clipped(sector, e, length, w.address, w.replacement.data(), w.replacement.size());
            } else {
                for (const ModPlanPiece& p : w.pieces)
                    copy_clipped(sector, e, length, w.address + p.offset, p.bytes.data(), p.bytes.size());
            }
        }
    }
    if (o_it != overlays.end())
        for (const u32 j : o_it->second) {
            const ModPlanOverlay& o = plan.overlays[j];
            copy_clipped(sector, e, length, o.offset, o.payload.data(), o.payload.size());
        }
    return true;
}

// Byte 15 is the mode, byte 18 the submode, whose bit 0x20 marks Form 2. Only Form 1 sectors carry
// 2048 user bytes at offset 24.
bool mode2_form1(const u8* raw) { return raw[15] == 2 && !(raw[18] & 0x20); }

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Looks name up in one directory; false when absent or malformed.
bool find_in_directory(DiscImage& disc, u32 first, u32 size, const std::string& name, u32* lba, u32* bytes,
                       bool* directory) {
    u8 sector[kUser];
    // Rounded up, so a directory of 2049 bytes is read as two sectors.
    const u32 sectors = static_cast<u32>((static_cast<u64>(size) + kUser - 1) / kUser);
    for (u32 k = 0; k < sectors; ++k) {
        if (!mod_disc_read_user_sector(disc, first + k, sector)) return false;
        for (u32 at = 0; at < kUser;) {
            const u32 length = sector[at];
            // Records do not cross a sector boundary. A zero length means that the rest of this
            // sector is padding, and the search goes on in the next one.
            if (length == 0) break;
            // A record has 33 fixed bytes before its name. Shorter ones, or ones that run past the
            // sector, end the whole search as malformed.
            if (length <= 33 || at + length > kUser) return false;
            const u32 name_length = sector[at + 32];
            if (33 + name_length > length) return false;
            std::string record(reinterpret_cast<const char*>(sector + at + 33), name_length);
            // The one-byte names 0 and 1 stand for the directory itself and its parent. They are
            // blanked so that they match nothing.
            if (name_length == 1 && (record[0] == 0 || record[0] == 1)) record.clear();
            // Cuts the version suffix: "MAIN.EXE;1" is compared as "MAIN.EXE".
            record = upper(record.substr(0, record.find(';')));
            if (!record.empty() && record == name) {
                *lba = le32(sector + at + 2);
                *bytes = le32(sector + at + 10);
                *directory = (sector[at + 25] & 0x02) != 0;
                return true;
            }
            at += length;
        }
    }
    return false;
}



// Bytes of files read so far (tests see what a caller read from the disc).
u64 g_file_bytes_read = 0;

// The file's bytes into `into`; with `whole`, every sector in full (the last
// one's tail past the file as the disc has it), else exactly size bytes.
bool read_file_sectors(DiscImage& disc, u32 first, u32 size, u8* into, u32* bad_sector, bool whole) {
    g_file_bytes_read += size;
    u8 sector[kUser];
    for (u32 k = 0; static_cast<u64>(k) * kUser < size; ++k) {
        if (!mod_disc_read_user_sector(disc, first + k, sector)) {
            if (bad_sector) *bad_sector = first + k;
            return false;
        }
        const u32 count = whole ? kUser : std::min<u32>(kUser, size - k * kUser);
        std::memcpy(into + static_cast<size_t>(k) * kUser, sector, count);
    }
    return true;
}

}  // namespace

// Changes the sector in place, and does nothing once a guard has failed. A raw buffer gets the raw
// view first, then the user view on its data part, so user guards see the bytes the raw changes
// left. It does not look at the hook switch: file reads get the plan's changes even with the hooks
// off.
void mod_disc_apply_overlays(u32 lba, int raw, u8* sector, size_t bytes) {
    ModSessionState& s = mod_session_state();
    if (!s.started || !sector || bytes == 0 || s.disc_overlay_rejected) return;
    if (!apply_view(s, lba, raw != 0, sector, bytes)) return;
    // The user data lies at 24 to 2071, hence the 2072 bytes needed. Other raw sectors, Mode 1
    // included, get the raw view only.
    if (raw && bytes >= 2072 && mode2_form1(sector)) apply_view(s, lba, false, sector + 24, kUser);
}

// Reads one sector as 2048 user bytes with the plan's changes in it. Returns 0 if the sector is
// unreadable or of another form, or if the overlay has been rejected, so that file reads do not
// hand out partly changed data.
int mod_disc_read_user_sector(DiscImage& disc, u32 lba, u8* user) {
    ModSessionState& s = mod_session_state();
    u8 raw[kRaw];
    if (disc_image_read_raw(disc, lba, raw)) {
        const bool mode1 = raw[15] == 1;
        if (!mode1 && !mode2_form1(raw)) return 0;
        mod_disc_apply_overlays(lba, 1, raw, kRaw);
        std::memcpy(user, raw + (mode1 ? 16 : 24), kUser);
        // Mode 1 needs this separate call because the raw pass above applies the user view to Mode
        // 2 Form 1 alone.
        if (mode1) mod_disc_apply_overlays(lba, 0, user, kUser);
    } else {
        if (!disc_image_read_sector(disc, lba, user)) return 0;
        mod_disc_apply_overlays(lba, 0, user, kUser);
    }
    return s.disc_overlay_rejected ? 0 : 1;
}

// Walks the path from the root directory, matching names without regard to case. Both slashes
// separate, and empty parts are skipped, so "/DATA//A.BIN" equals "DATA\A.BIN". An empty path
// finds the root itself.
bool mod_disc_find_file(DiscImage& disc, const std::string& path, u32* first_sector, u32* size, bool* directory) {
    u8 pvd[kUser];
    // Sector 16 must hold the ISO 9660 primary volume descriptor: type 1 and the identifier CD001.
    if (!mod_disc_read_user_sector(disc, 16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return false;
    // The root directory's record is embedded at offset 156, so its first sector and size are at
    // 156 + 2 and 156 + 10.
    u32 lba = le32(pvd + 158), bytes = le32(pvd + 166);
    bool is_dir = true;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find_first_of("/\\", at), path.size());
        const std::string part = upper(path.substr(at, end - at));
        at = end + 1;
        if (part.empty()) continue;
        // The values are passed by copy and replaced on a match, so each round starts from the
        // directory found in the last. A part below a plain file fails.
        if (!is_dir || !find_in_directory(disc, lba, bytes, part, &lba, &bytes, &is_dir)) return false;
    }
    if (first_sector) *first_sector = lba;
    if (size) *size = bytes;
    if (directory) *directory = is_dir;
    return true;
}

// A null buffer with length 0 asks for the size alone and reads no file data. A buffer that is too
// small fails with size left at 0, so the size should be asked for first. Directories and empty
// files are refused.
int mod_disc_read_file(const char* path, u8* buffer, size_t length, u32* size) {
    if (size) *size = 0;
    if (!path || !*path || !size || (!buffer && length != 0)) return 0;
    const ModSessionState& s = mod_session_state();
    const fs::path disc_path = mod_session_access_disc(s);
    if (disc_path.empty()) return 0;
    ModOpenDisc disc(disc_path);
    if (!disc.open) return 0;
    u32 first = 0, bytes = 0;
    bool dir = false;
    if (!mod_disc_find_file(disc.image, path, &first, &bytes, &dir) || dir || bytes == 0 || bytes > kFileMax)
        return 0;
    if (buffer && (length < bytes || !read_file_sectors(disc.image, first, bytes, buffer, nullptr, false))) return 0;
    *size = bytes;
    return 1;
}

// Unlike mod_disc_read_file, it accepts directories and empty files, since it reports the place on
// the disc and reads no content.
int mod_disc_file_extent(const char* path, u32* first_sector, u32* size) {
    if (first_sector) *first_sector = 0;
    if (size) *size = 0;
    if (!path || !*path || !first_sector || !size) return 0;
    const fs::path disc_path = mod_session_access_disc(mod_session_state());
    if (disc_path.empty()) return 0;
    ModOpenDisc disc(disc_path);
    u32 first = 0, bytes = 0;
    bool dir = false;
    if (!disc.open || !mod_disc_find_file(disc.image, path, &first, &bytes, &dir)) return 0;
    *first_sector = first;
    *size = bytes;
    return 1;
}

u64 mod_disc_file_bytes_read() { return g_file_bytes_read; }

// Leaves out holding whole sectors while size gives the file's true length, so out.size() must not
// be used as the length. A max_size of 0 sets no limit beyond the general one. On failure out is
// empty and error, if given, names the path and the reason.
bool mod_disc_load_file(const std::string& path, u32 max_size, std::vector<u8>& out, u32* first_sector, u32* size,
                        std::string* error) {
    out.clear();
    if (first_sector) *first_sector = 0;
    if (size) *size = 0;
    auto fail = [&](const std::string& reason) {
        out.clear();
        if (error) *error = path + ": " + reason;
        return false;
    };
    try {
        const fs::path disc_path = mod_session_access_disc(mod_session_state());
        if (disc_path.empty()) return fail("no disc mounted");
        ModOpenDisc disc(disc_path);
        if (!disc.open) return fail("cannot open disc");
        u32 first = 0, bytes = 0;
        bool dir = false;
        if (!mod_disc_find_file(disc.image, path, &first, &bytes, &dir) || dir) return fail("not found on the disc");
        if (bytes == 0 || bytes > kFileMax || (max_size != 0 && bytes > max_size))
            return fail("unsupported size " + std::to_string(bytes));
        // Rounded up to full sectors, as the whole read below needs: 3000 bytes take 4096.
        out.assign((static_cast<size_t>(bytes) + kUser - 1) / kUser * kUser, 0);
        u32 bad = 0;
        if (!read_file_sectors(disc.image, first, bytes, out.data(), &bad, true))
            return fail("unreadable sector " + std::to_string(bad));
        if (first_sector) *first_sector = first;
        if (size) *size = bytes;
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace KelvaneV4

// The disc access path comes in here, where the hook switch is tested. The file readers above call
// mod_disc_apply_overlays directly and so do not depend on it.
void mod_disc_read_hook(u32 lba, int raw, u8* sector, size_t bytes) {
    if (KelvaneV4::mod_session_state().disc_hooks_on) KelvaneV4::mod_disc_apply_overlays(lba, raw, sector, bytes);
}
