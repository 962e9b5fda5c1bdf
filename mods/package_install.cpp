// Installing a package version from a ZIP archive: the archive is read and
// checked whole, unpacked into a staging folder named after its CRC-32, its
// manifest read there, and the folder renamed into the installed tree. A
// failure takes back every folder the install made (the staging folder with
// what it holds, and the staging root, the mods folder or the package's
// folder in installed/ when this install made them), so the mods folder is
// left as it was; a staging folder left over from another run is never
// touched.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/hash/hash.h"
#include "mods/package_files.h"
#include "mods/package_manager.h"
#include "mods/package_rules.h"
#include "mods/zip_archive.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// Whether anything stands at the path, a dangling link included; ec is set
// when the file system cannot tell.
bool anything_at(const fs::path& path, std::error_code& ec) {
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec && st.type() == fs::file_type::not_found) ec.clear();
    return !ec && st.type() != fs::file_type::not_found;
}

// The folders one install made, innermost last.
using MadeFolders = std::vector<fs::path>;

// Makes the folder and its missing parents, noting each folder made; on
// error, ec is set and the folders made so far stay noted.
void make_folders(const fs::path& folder, MadeFolders& made, std::error_code& ec) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !anything_at(p, ec) && !ec; p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    if (ec) return;
    if (missing.empty()) {
        fs::create_directory(folder, ec);  // present: an error unless it is a folder
        return;
    }
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        fs::create_directory(*p, ec);
        if (ec) return;
        made.push_back(*p);
    }
}

// Removes the folders noted, innermost first, each only while empty: what
// another hand put there meanwhile stays, and so does its folder.
void take_back(const MadeFolders& made) {
    std::error_code ignored;
    for (auto p = made.rbegin(); p != made.rend(); ++p)
        if (fs::is_directory(fs::symlink_status(*p, ignored))) fs::remove(*p, ignored);
}

bool write_new_file(const fs::path& path, std::span<const u8> content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && written;
}

// Unpacks every entry below the staging folder, in central-directory order.
bool extract_entries(std::span<const u8> archive, const std::vector<ZipEntry>& entries, const fs::path& staging,
                     std::string* error) {
    std::vector<u8> buffer;  // one entry's decoded content at a time
    std::error_code ec;
    for (const ZipEntry& entry : entries) {
        const fs::path target = staging / entry.name;
        if (entry.is_directory) {
            fs::create_directories(target, ec);
            if (ec) return refuse(error, "cannot create archive directory: " + ec.message());
            continue;
        }
        std::span<const u8> content;
        if (!zip_entry_content(archive, entry, buffer, content, error)) return false;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return refuse(error, "cannot create archive parent directory: " + ec.message());
        if (!write_new_file(target, content)) return refuse(error, "cannot extract archive entry: " + entry.name);
    }
    return true;
}

// A version text becomes one folder name below installed/<id>: a pre-release
// may hold any byte, so a separator, a control byte or a name that
// normalises elsewhere ("..") would place the package outside its folder.
bool version_names_one_folder(const fs::path& root, const std::string& id, const std::string& version) {
    if (std::any_of(version.begin(), version.end(), [](char c) {
            return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        }))
        return false;
    return (root / "installed" / id / version).lexically_normal() ==
           root.lexically_normal() / "installed" / id / version;
}

}  // namespace

bool ModPackageManager::install_archive(const fs::path& archive_path, std::string* installed_id,
                                        std::string* installed_version, std::string* error) {
    std::vector<u8> archive;
    if (!read_file_bytes(archive_path, archive, error)) return false;
    std::vector<ZipEntry> entries;
    if (!zip_read_directory(archive, entries, error)) return false;

    const fs::path base(root);
    const fs::path staging_root = base / ".staging";
    MadeFolders made;  // the staging root and above, then the package's folders in installed/
    const auto fail = [&](std::string message) {
        take_back(made);
        return refuse(error, std::move(message));
    };
    std::error_code ec;
    make_folders(staging_root, made, ec);
    if (ec) return fail("cannot create install staging root: " + ec.message());
    const fs::path staging = staging_root / ("install-" + std::to_string(crc32(archive.data(), archive.size())));
    if (anything_at(staging, ec))
        return fail("install staging path already exists; remove " + staging.string());
    if (ec) return fail("cannot create staging directory: " + ec.message());
    fs::create_directory(staging, ec);
    if (ec) return fail("cannot create staging directory: " + ec.message());

    // From here on the staging folder is ours: every failure removes it.
    const auto discard = [&](std::string message) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(std::move(message));
    };
    std::string reason;
    if (!extract_entries(archive, entries, staging, &reason)) return discard(reason);
    archive = {};  // the package's files are on disk now

    ModPackage package;
    if (!read_manifest(staging / "manifest.toml", package, &reason)) return discard(reason);
    if (!version_names_one_folder(base, package.id, package.version))
        return discard("unsafe package version: " + package.version);
    if (!include_developer_features && !strip_developer_features(package))
        return discard("this package contains only developer-channel features, which are not available in this build");
    const fs::path folder = base / "installed" / package.id / package.version;
    if (anything_at(folder, ec)) return discard("package version is already installed");
    if (ec) return discard("cannot publish installed package: " + ec.message());
    make_folders(folder.parent_path(), made, ec);
    if (ec) return discard("cannot create package directory: " + ec.message());
    fs::rename(staging, folder, ec);
    if (ec) return discard("cannot publish installed package: " + ec.message());

    package.root = folder;
    package.origin = MOD_ORIGIN_INSTALLED;
    const std::string id = package.id;
    const std::string version = package.version;
    catalog[id][version] = std::make_shared<const ModPackage>(std::move(package));
    if (installed_id) *installed_id = id;
    if (installed_version) *installed_version = version;
    return true;
}

}  // namespace KelvaneV4
