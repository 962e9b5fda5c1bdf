// Save-state slot files: the slot folder per BIOS with its one-time
// migration from the flat layout, slot file names with the disc token, the
// thumbnail and HD residency companions, and blobs written to a slot. Every
// file is replaced through a temporary file, so a failed write keeps the
// slot's previous file.
#include "shell/savestate/savestate_slots.h"

#include "gpu/display.h"
#include "platform/fs.h"
#include "shell/savestate/savestate.h"
#include "shell/savestate/savestate_disc_token.h"
#include "shell/savestate/savestate_setup.h"
#include "textures/hd_track.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Holds one global configuration, g_cfg, that says where a game's save slots live, and turns slot
// numbers into file paths from it. savestate_setup_dir_text fills it, sorts older files into
// per-BIOS folders and sweeps leftovers; slot paths cannot be formed before it has run. The slot,
// thumbnail and residency functions all get their path from format_path, so a missing setup or a
// bad slot number makes them fail there. Reads go through read_whole, which loads a complete file
// under a size limit. The disc token is set by its own call and survives a new setup.
constexpr size_t kPathMax = 511;
// Room for the longest path format_path can build: 511 for the folder, 1 separator, 14 for
// "state_" and the entry, 15 for the disc token, 7 for the slot and 6 for ".thumb" make 554, plus
// the terminator.
constexpr size_t kPathBuffer = 600;
// Limits handed to read_whole, 16 MiB for a slot and 64 MiB for a residency file. A larger file is
// refused before memory is allocated for it.
constexpr long kSlotReadMax = 16l << 20;
constexpr long kHdresMax = 64l << 20;
// The presence of this file in the base folder is what stops migrate from scanning again; its
// contents are not read here.
constexpr const char* kMarker = ".pst_bios_isolated";

// base is the folder passed to setup, slot_dir the one slot files really go to. They are equal
// when there is no subfolder or when the joined path would be too long.
struct SlotConfig {
    bool configured = false;
    u32 bios_id = 0;
    u32 entry = 0;
    std::string base;
    std::string subfolder;
    u32 builtin_bios_id = 0;
    std::string slot_dir;
    // Exactly large enough for the longest token: "_disc" takes 5 bytes, the largest 32-bit int 10
    // digits, and the terminator 1.
    char disc_token[16] = {};
};
SlotConfig g_cfg;

std::string cut(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return s;
}

// Every folder along the path; failures (existing folders too) are ignored.
void make_folders(const std::string& path) {
    std::string p = cut(path.c_str(), kPathMax);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // slot_dir is empty when setup got no base folder, and then there is nothing to create.
    if (p.empty()) return;
    std::error_code ec;
    fs::create_directories(p, ec);
}

// Slot 0 to 11 passes, and only after setup; format_path relies on this for its two-digit slot
// field.
bool slot_usable(int slot) { return g_cfg.configured && slot >= 0 && slot < SAVESTATE_SLOT_COUNT; }

// With folder "saves/openbios", entry 0x80010000, token "_disc2" and slot 3, the extension "pst"
// gives "saves/openbios/state_80010000_disc2_slot03.pst". An empty folder adds no separator, so
// the name is relative to the current directory.
bool format_path(int slot, const char* ext, char* buf, size_t size) {
    if (!slot_usable(slot) || !buf || !size) return false;
    const char* dir = g_cfg.slot_dir.c_str();
    const int n = std::snprintf(buf, size, "%s%sstate_%08X%s_slot%02d.%s", dir, *dir ? "/" : "", g_cfg.entry,
                                g_cfg.disc_token, slot, ext);
    // snprintf returns the length it wanted, so a result that did not fit is reported as failure
    // instead of a cut path being used.
    return n > 0 && static_cast<size_t>(n) < size;
}

// "state_" + 1..8 hex digits + "_slot" + two digits + ".pst": a slot file
// name without a disc token.
bool legacy_name(const std::string& name) {
    if (name.rfind("state_", 0) != 0) return false;
    // For "state_80010000_slot03.pst" the digits end at i = 14 and the rest, "_slot03.pst", is 11
    // long, so it matches. With "_disc1" in between the rest is 17 long and the name is rejected.
    size_t i = 6, hex = 0;
    while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i, ++hex;
    if (hex < 1 || hex > 8) return false;
    const std::string rest = name.substr(i);
    return rest.size() == 11 && rest.rfind("_slot", 0) == 0 && std::isdigit(static_cast<unsigned char>(rest[5])) &&
           std::isdigit(static_cast<unsigned char>(rest[6])) && rest.substr(7) == ".pst";
}

// The list is complete before it is returned, so migrate can rename files without disturbing a
// directory walk in progress. A missing or unreadable folder gives an empty list.
std::vector<fs::path> legacy_files(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that a failed type query on one entry does not end the loop.
        std::error_code kind;
        if (it->is_directory(kind)) continue;
        if (legacy_name(it->path().filename().string())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The subfolder a legacy slot file belongs in, from its header.
const char* legacy_target(const fs::path& file) {
    u8 head[12];
    std::FILE* f = std::fopen(file.c_str(), "rb");
    const size_t got = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    // The last byte is widened to u32 before the shift, which keeps bit 31 out of signed
    // arithmetic and makes the result unsigned.
    auto le32 = [&](int o) { return head[o] | (head[o + 1] << 8) | (head[o + 2] << 16) | (u32(head[o + 3]) << 24); };
    // The size test comes first because head is not filled by a short or failed read. The three
    // words are the magic, version and BIOS id that write_header puts at the front. Anything that
    // does not match the built-in BIOS, including an unreadable file, goes to the other folder.
    if (got == sizeof head && le32(0) == SNAPSHOT_MAGIC && le32(4) >= SNAPSHOT_VERSION_MIN &&
        le32(4) <= SNAPSHOT_VERSION && g_cfg.builtin_bios_id != 0 && le32(8) == g_cfg.builtin_bios_id)
        return "openbios";
    return "scph1001";
}

// Moves older slot files from the base folder into the per-BIOS subfolders under unchanged names.
// g_cfg.builtin_bios_id must be set before the call because legacy_target compares against it.
void migrate(const std::string& base) {
    const std::string marker = base + "/" + kMarker;
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    make_folders(base);
    int moved = 0, skipped = 0;
    for (const fs::path& file : legacy_files(base)) {
        const std::string folder = base + "/" + legacy_target(file);
        make_folders(folder);
        const fs::path target = fs::path(folder) / file.filename();
        std::error_code exists_ec;
        // A file already in the subfolder wins; rename could otherwise replace it. The older one
        // stays where it is and counts as skipped, as does one whose rename fails.
        if (fs::exists(target, exists_ec)) {
            ++skipped;
            continue;
        }
        std::error_code move_ec;
        fs::rename(file, target, move_ec);
        move_ec ? ++skipped : ++moved;
    }
    char text[96];
    const int n = std::snprintf(text, sizeof text, "kelvane-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
    // Written even when files were skipped or none were found, so later setups do not try again.
    // The text needs at most 65 bytes with two 10-digit counts, so n is within the buffer.
    fs_replace_file(marker, text, static_cast<size_t>(n), nullptr);
    if (moved > 0 || skipped > 0)
        std::printf("kelvane: savestate BIOS isolate \xE2\x80\x94 migrated %d legacy .pst (skipped %d) under %s\n", moved,
                    skipped, base.c_str());
}

// A slot file read whole, at most `max` bytes; false when it cannot be.
bool read_whole(const char* path, long max, std::unique_ptr<u8[]>& out, size_t& size) {
    std::FILE* f = fs_open_for_reading(path, nullptr);
    if (!f) return false;
    long n = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) n = std::ftell(f);
    // n is -1 if seeking or telling failed, so one range test covers that, an empty file and one
    // over the limit.
    bool ok = n >= 1 && n <= max && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        // The nothrow form turns a failed allocation into an ordinary false, so the file below is
        // still closed.
        out.reset(new (std::nothrow) u8[static_cast<size_t>(n)]);
        ok = out && std::fread(out.get(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    }
    std::fclose(f);
    size = ok ? static_cast<size_t>(n) : 0;
    return ok;
}

void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// --- configuration ----------------------------------------------------------

void savestate_set_disc_token(int n) {
    // Zero or a negative number means no token, which gives file names in the older form.
    // format_path reads the token at each call, so a change redirects slots at once without a new
    // setup.
    if (n <= 0)
        g_cfg.disc_token[0] = 0;
    else
        std::snprintf(g_cfg.disc_token, sizeof g_cfg.disc_token, "_disc%d", n);
}

// Replaces the configuration except for the disc token, which should be set beforehand if the
// notice at the end is to be printed. The texts are copied, so the caller's strings need not
// outlive the call.
void savestate_setup_dir_text(const char* base, u32 bios_id, u32 entry, const char* bios_subfolder,
                              u32 builtin_bios_id) {
    g_cfg.bios_id = bios_id;
    g_cfg.entry = entry;
    g_cfg.configured = true;
    g_cfg.slot_dir.clear();
    g_cfg.base.clear();
    g_cfg.subfolder.clear();
    g_cfg.builtin_bios_id = 0;
    // The state still counts as configured here: the ids are valid and slot names resolve against
    // the current directory.
    if (!base || !*base) return;
    // Without a BIOS subfolder the base folder is used directly and no migration takes place.
    if (!bios_subfolder || !*bios_subfolder) {
        g_cfg.base = cut(base, kPathMax);
        g_cfg.slot_dir = g_cfg.base;
        make_folders(g_cfg.slot_dir);
        fs_sweep_stale_temps(g_cfg.slot_dir);
        return;
    }
    std::string b = cut(base, kPathMax);
    while (b.size() > 1 && (b.back() == '/' || b.back() == '\\')) b.pop_back();
    g_cfg.base = b;
    g_cfg.subfolder = cut(bios_subfolder, 31);
    // Has to be stored before migrate runs, or built-in BIOS files would be sorted into the wrong
    // folder.
    g_cfg.builtin_bios_id = builtin_bios_id;
    migrate(g_cfg.base);
    const std::string joined = g_cfg.base + "/" + g_cfg.subfolder;
    // Falls back to the base folder rather than cutting the joined path, which would name a
    // different folder. It also keeps slot_dir within the 511 bytes that kPathBuffer allows for.
    g_cfg.slot_dir = joined.size() > kPathMax ? g_cfg.base : joined;
    make_folders(g_cfg.slot_dir);
    // A run killed in the middle of a save left its temporary files here.
    fs_sweep_stale_temps(g_cfg.slot_dir);
    // With a token in force, format_path no longer produces the older names, so such files are
    // only counted and reported.
    if (g_cfg.disc_token[0]) {
        const int older = static_cast<int>(legacy_files(g_cfg.slot_dir).size());
        if (older > 0)
            std::printf("kelvane: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them "
                        "says which disc they were taken on, so rename with the disc token to use one.\n",
                        older, g_cfg.slot_dir.c_str());
    }
}

void savestate_setup_dir(const std::filesystem::path& state_dir, u32 bios_word_sum, u32 game_entry_pc,
                         const char* bios_folder, u32 builtin_bios_id) {
    savestate_setup_dir_text(state_dir.string().c_str(), bios_word_sum, game_entry_pc, bios_folder, builtin_bios_id);
}

bool savestate_configured() { return g_cfg.configured; }
// These pointers refer to g_cfg's own strings and must not be kept across another setup or a
// reset. Before setup they are null; afterwards they may point to empty text.
const char* savestate_slot_dir() { return g_cfg.configured ? g_cfg.slot_dir.c_str() : nullptr; }
const char* savestate_base_dir() { return g_cfg.configured ? g_cfg.base.c_str() : nullptr; }
const char* savestate_bios_subfolder() { return g_cfg.configured ? g_cfg.subfolder.c_str() : nullptr; }
u32 savestate_builtin_bios_id() { return g_cfg.configured ? g_cfg.builtin_bios_id : 0; }

bool savestate_identity(u32* bios_id, u32* entry) {
    if (!g_cfg.configured) return false;
    if (bios_id) *bios_id = g_cfg.bios_id;
    if (entry) *entry = g_cfg.entry;
    return true;
}

void savestate_slots_reset() { g_cfg = SlotConfig{}; }

// --- slot files ---------------------------------------------------------------

bool savestate_slot_path(int slot, char* buf, size_t size) { return format_path(slot, "pst", buf, size); }
bool savestate_thumb_path(int slot, char* buf, size_t size) { return format_path(slot, "thumb", buf, size); }
bool savestate_hdres_path(int slot, char* buf, size_t size) { return format_path(slot, "hdres", buf, size); }

bool savestate_slot_exists(int slot) { return savestate_slot_mtime(slot, nullptr); }

// An empty file or something other than a regular file counts as no save. mtime may be null, which
// is how savestate_slot_exists uses it.
bool savestate_slot_mtime(int slot, std::time_t* mtime) {
    char path[kPathBuffer];
    if (!savestate_slot_path(slot, path, sizeof path)) return false;
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    if (mtime) *mtime = st.st_mtime;
    return true;
}

bool savestate_slot_compatible(int slot, char* reason, size_t reason_size) {
    auto say = [&](const char* text) {
        if (reason && reason_size) std::snprintf(reason, reason_size, "%s", text);
    };
    if (!g_cfg.configured) {
        say("not_configured");
        return false;
    }
    std::unique_ptr<u8[]> data;
    size_t size = 0;
    char path[kPathBuffer];
    // A bad slot number, an empty file and one over the size limit are reported as "missing" too.
    // Past this point savestate_validate supplies the reason.
    if (!savestate_slot_path(slot, path, sizeof path) || !read_whole(path, kSlotReadMax, data, size)) {
        say("missing");
        return false;
    }
    return savestate_validate(data.get(), size, g_cfg.bios_id, g_cfg.entry, reason, reason_size) != 0;
}

bool savestate_read_slot(int slot, u8** out, size_t* out_size) {
    char path[kPathBuffer];
    std::unique_ptr<u8[]> data;
    size_t size = 0;
    if (!out || !out_size || !savestate_slot_path(slot, path, sizeof path) ||
        !read_whole(path, kSlotReadMax, data, size))
        return false;
    // The copy comes from malloc because the buffer passes to the caller, who releases it with
    // free; read_whole's own buffer came from new[]. The outputs are set only on success.
    u8* copy = static_cast<u8*>(std::malloc(size));
    if (!copy) return false;
    std::memcpy(copy, data.get(), size);
    *out = copy;
    *out_size = size;
    return true;
}

bool write_slot(int slot, const void* data, size_t length) {
    if (!data || length == 0) return false;
    char path[kPathBuffer];
    if (!savestate_slot_path(slot, path, sizeof path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     slot, g_cfg.slot_dir.c_str(), g_cfg.configured ? 1 : 0);
        return false;
    }
    // Repeated for each write, since the folder may have been removed after setup.
    make_folders(g_cfg.slot_dir);
    bool wrote_all = true;
    size_t written = 0;
    std::string error;
    const bool ok = fs_replace_file_with(
        path,
        [&](std::FILE* f) {
            written = std::fwrite(data, 1, length, f);
            // Kept outside the callback so the messages below can tell a short write from a
            // failure elsewhere in the replacement.
            wrote_all = written == length;
            return wrote_all;
        },
        &error);
    if (ok) return true;
    if (!wrote_all)
        std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", path, written, length,
                     error.c_str());
    else
        std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", path, error.c_str());
    return false;
}

// --- thumbnails -------------------------------------------------------------------

bool savestate_write_thumbnail(int slot) {
    char path[kPathBuffer];
    if (!savestate_thumb_path(slot, path, sizeof path)) return false;
    DisplayArea area{};
    gpu_get_display_area(&area);
    std::vector<u8> file(SAVESTATE_THUMB_BYTES);
    put_le32(file.data(), SAVESTATE_THUMB_MAGIC);
    put_le32(file.data() + 4, SAVESTATE_THUMB_WIDTH);
    put_le32(file.data() + 8, SAVESTATE_THUMB_HEIGHT);
    // A display area with no size yet is sampled as 320 by 240.
    const int w = area.width ? area.width : 320;
    const int h = area.height ? area.height : 240;
    u8* px = file.data() + 12;
    // Nearest-point scaling: shifting by 7 divides by the width of 128. For a 320 by 240 area the
    // last column reads x = 127 * 320 / 128 = 317 and the last row y = 95 * 240 / 96 = 237, so
    // samples stay inside. A disabled display gives opaque black.
    for (int r = 0; r < SAVESTATE_THUMB_HEIGHT; ++r)
        for (int c = 0; c < SAVESTATE_THUMB_WIDTH; ++c, px += 4)
            put_le32(px, area.disabled ? 0xFF000000u
                                       : gpu_display_pixel_argb(&area, (c * w) >> 7, (h * r) / 96) | 0xFF000000u);
    return fs_replace_file(path, file.data(), file.size(), nullptr);
}

// pixels must hold 128 * 96 = 12288 values; other dimensions are refused, not scaled.
bool savestate_read_thumbnail(int slot, u32* pixels, int width, int height) {
    char path[kPathBuffer];
    if (!pixels || width != SAVESTATE_THUMB_WIDTH || height != SAVESTATE_THUMB_HEIGHT ||
        !savestate_thumb_path(slot, path, sizeof path))
        return false;
    std::unique_ptr<u8[]> data;
    size_t size = 0;
    // The expected size, 12 + 4 * 12288 = 49164 bytes, is also the limit, so longer files fail in
    // read_whole and shorter ones in the comparison.
    if (!read_whole(path, static_cast<long>(SAVESTATE_THUMB_BYTES), data, size) || size != SAVESTATE_THUMB_BYTES)
        return false;
    auto le32 = [&](size_t o) {
        return data[o] | (data[o + 1] << 8) | (data[o + 2] << 16) | (u32(data[o + 3]) << 24);
    };
    if (le32(0) != SAVESTATE_THUMB_MAGIC || le32(4) != 128 || le32(8) != 96) return false;
    for (size_t i = 0; i < 128 * 96; ++i) pixels[i] = le32(12 + 4 * i);
    return true;
}

// --- HD residency ------------------------------------------------------------------

void savestate_write_hd_residency(int slot) {
    char path[kPathBuffer];
    if (!savestate_hdres_path(slot, path, sizeof path)) return;
    u8* blob = nullptr;
    size_t size = 0;
    // With nothing to record, an older companion is removed so that it cannot be paired with the
    // new save.
    if (!hd_tracking_save(&blob, &size) || !blob) {
        std::remove(path);
        return;
    }
    // A residency file that does not belong to the .pst beside it must not
    // stay: the next load would hand the previous save's record on.
    std::string error;
    if (!fs_replace_file(path, blob, size, &error)) {
        std::remove(path);
        std::fprintf(stderr, "savestate: slot %d HD texture residency not saved: %s\n", slot, error.c_str());
    }
    std::free(blob);
}

void savestate_restore_hd_residency(int slot) {
    char path[kPathBuffer];
    if (!savestate_hdres_path(slot, path, sizeof path)) return;
    std::unique_ptr<u8[]> data;
    size_t size = 0;
    // A slot without a residency file is normal, so this returns without a message and leaves the
    // tracking as it is.
    if (!read_whole(path, kHdresMax, data, size)) return;
    if (!hd_tracking_restore(data.get(), size))
        std::printf("savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements "
                    "resume on new uploads\n",
                    slot);
}
