// Mount resolution: prefer a complete CUE sheet so CD audio exists; fall
// back to a single BINARY payload when a sheet cannot be used whole. Folder
// scans run in name order.
#include "media/mount.h"

#include <array>

#include "media/cue_sheet.h"

namespace fs = std::filesystem;

namespace {

// disc_resolve_mount fills a MountResult with two paths: mount_path, which is opened as the disc,
// and data_path, the payload that holds the data track. Both start as the chosen file, and the
// resolvers change them only when they find something better. A chosen sheet may be traded for a
// payload, and a chosen image for a sheet that names it. The flags tell which way was taken, and
// the message explains it to the user or says why a sheet could not be used.
constexpr std::array<const char*, 4> kImageExtensions = {".bin", ".img", ".iso", ".car"};

std::string quoted_name(const std::string& name) {
    std::string text(1, '"');
    text.append(name);
    text.push_back('"');
    return text;
}
std::string quoted(const fs::path& path) { return quoted_name(path.filename().string()); }

bool is_image_extension(const fs::path& path) {
    for (const char* ext : kImageExtensions)
        if (path_has_extension(path, ext)) return true;
    return false;
}

bool exists_not_dir(const fs::path& path) {
    // The error_code forms are used so that an unreadable path gives an answer instead of an
    // exception.
    std::error_code ec;
    return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback) {
    u64 index = cue_first_data_file(sheet);
    // An index outside the file list means no data file was found, and the fallback is used.
    return index < sheet.files.size() ? sheet.files[index].resolved : fallback;
}

// Tries the sheet's first data file, then any existing BINARY file it names, then images sharing
// the sheet's name, and last the folder in name order. The order matters because the first hit is
// mounted alone; without a hit out is not written.
bool find_payload(const CueSheet& sheet, const fs::path& cue, fs::path* out) {
    const u64 first = cue_first_data_file(sheet);
    if (first < sheet.files.size() && sheet.files[first].is_binary && sheet.files[first].exists) {
        *out = sheet.files[first].resolved;
        return true;
    }
    for (const CueFile& f : sheet.files)
        if (f.is_binary && f.exists) {
            *out = f.resolved;
            return true;
        }
    for (const char* ext : kImageExtensions) {
        fs::path candidate = cue;
        // For game.cue this tries game.bin, game.img, game.iso and game.car in turn.
        candidate.replace_extension(ext);
        if (exists_not_dir(candidate)) {
            *out = candidate;
            return true;
        }
    }
    std::error_code ec;
    const fs::path folder = cue.parent_path();
    if (fs::is_directory(folder, ec)) {
        for (const fs::path& entry : path_sorted_entries(folder))
            if (entry.stem() == cue.stem() && is_image_extension(entry)) {
                *out = entry;
                return true;
            }
    }
    return false;
}

void resolve_cue(MountResult& r) {
    const CueSheet sheet = cue_parse(r.requested);
    // The sheet stays as mount_path, already set by the caller, so its tracks remain available.
    if (cue_all_files_usable(sheet)) {
        r.from_cue = 1;
        r.data_path = data_file_of(sheet, r.requested);
        return;
    }
    fs::path payload;
    const std::string sheet_name = quoted(r.requested);
    if (find_payload(sheet, r.requested, &payload)) {
        // Both paths move to the payload so that the broken sheet is not opened. from_cue stays 0,
        // which a requirement for the full cue relies on.
        r.mount_path = r.data_path = path_make_absolute(payload);
        r.fell_back = 1;
        r.message = "The cue sheet " + sheet_name + " does not resolve to a usable BINARY payload; falling back to " +
                    quoted(payload) + ". CD audio tracks described by the cue will not be available.";
        return;
    }
    // Nothing can be mounted from here on. The paths still name the sheet, and disc_probe shows
    // this message as its error. An unreadable sheet is tested first, as it would otherwise be
    // reported as one without files.
    if (!sheet.opened) {
        r.message = "The cue sheet " + sheet_name + " could not be read.";
    } else if (cue_has_non_binary_file(sheet)) {
        r.message = "The cue sheet " + sheet_name +
                    " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and "
                    "cannot be mounted.";
    } else if (sheet.files.empty()) {
        r.message = "The cue sheet " + sheet_name + " names no FILE.";
    } else {
        std::string missing;
        for (const CueFile& f : sheet.files) {
            if (f.exists) continue;
            if (!missing.empty()) missing += ", ";
            missing += quoted_name(f.name);
        }
        r.message = "The cue sheet " + sheet_name + " references files that are not next to it: " + missing + ".";
    }
}

void resolve_image(MountResult& r) {
    fs::path same_stem = r.requested;
    same_stem.replace_extension(".cue");
    fs::path sheet_path;
    std::error_code ec;
    // A sheet of the same name is not enough: it must also name the chosen image. If it does not,
    // the other sheets in the folder are tried.
    if (fs::exists(same_stem, ec) && cue_references_file(r.requested, same_stem)) {
        sheet_path = same_stem;
    } else {
        const fs::path folder = r.requested.parent_path();
        if (fs::is_directory(folder, ec)) {
            for (const fs::path& entry : path_sorted_entries(folder)) {
                // The sheet of the same name was already tested above.
                if (!path_has_extension(entry, ".cue") || path_same_file(entry, same_stem)) continue;
                if (cue_references_file(r.requested, entry)) {
                    sheet_path = entry;
                    break;
                }
            }
        }
    }
    // Without a sheet the image is mounted by itself, with both paths as they were.
    if (sheet_path.empty()) return;
    const CueSheet sheet = cue_parse(sheet_path);
    // The sheet is mounted in place of the image, while data_path keeps pointing at a payload that
    // can be read as a plain file.
    r.mount_path = path_make_absolute(sheet_path);
    r.data_path = data_file_of(sheet, r.requested);
    r.from_cue = 1;
    r.switched_to_cue = 1;
    // With a single track the switch gains the user nothing worth telling, so it is recorded in
    // the flags only.
    if (sheet.cue_tracks.size() > 1)
        r.message = "Mounting " + quoted(sheet_path) + " instead of " + quoted(r.requested) + " so the disc's " +
                    std::to_string(sheet.cue_tracks.size()) + " tracks (including CD audio) are available.";
}

}  // namespace

MountResult disc_resolve_mount(const fs::path& chosen) {
    MountResult r;
    // An empty choice returns a result with no paths set.
    if (chosen.empty()) return r;
    r.requested = path_make_absolute(chosen);
    r.mount_path = r.data_path = r.requested;
    // A CHD carries its own track table, so no sheet is looked for. Files with an unknown
    // extension also keep both paths as chosen.
    if (path_has_extension(r.requested, ".chd")) return r;
    if (path_has_extension(r.requested, ".cue")) resolve_cue(r);
    else if (is_image_extension(r.requested)) resolve_image(r);
    return r;
}
