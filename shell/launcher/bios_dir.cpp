/*
 * Finds BIOS images by comparing normalised name keys instead of exact names. bios_dir_find_nocase
 * returns a path that already names a file; otherwise it derives the key once and has
 * bios_dir_scan try the folder and then its "bios" subfolder, with bios_name_matches judging each
 * regular file.
 */
#include "shell/launcher/bios_dir.h"

#include "config/config_read.h"

namespace fs = std::filesystem;

std::string bios_name_key(const fs::path& path) {
    std::string name = path.filename().string();
    // "acme-scph1001.bin" is cut to "scph1001.bin". A name ending in a hyphen leaves an empty key,
    // which bios_name_matches refuses.
    if (const size_t hyphen = name.rfind('-'); hyphen != std::string::npos) name.erase(0, hyphen + 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

bool bios_name_matches(const fs::path& path, const std::string& key) {
    if (key.empty()) return false;
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view extension = std::string_view(name).substr(dot);
    if (!config_equals_ignore_case(extension, ".bin") && !config_equals_ignore_case(extension, ".rom")) return false;
    return bios_name_key(path) == key;
}

fs::path bios_dir_scan(const fs::path& folder, const std::string& key) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return {};
    fs::directory_iterator it(folder, ec);
    // increment(ec) reports a listing error through ec, where ++ would throw.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        if (it->is_regular_file(status_ec) && bios_name_matches(it->path(), key)) return it->path();
    }
    return {};
}

fs::path bios_dir_find_nocase(const fs::path& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A folder bearing the requested name does not count as found.
    if (fs::exists(status) && !fs::is_directory(status)) return path;
    const std::string key = bios_name_key(path);
    const fs::path folder = path.parent_path();
    if (fs::path found = bios_dir_scan(folder, key); !found.empty()) return found;
    if (fs::path found = bios_dir_scan(folder / "bios", key); !found.empty()) return found;
    return path;
}
