#include "mods/package_files.h"

#include <fstream>
#include <system_error>

#include "core/hash/hash.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

}  // namespace

bool read_file_bytes(const fs::path& path, std::vector<u8>& out, std::string* error) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return fail(error, "cannot open " + path.string());
    const std::streamoff size = file.tellg();
    if (size < 0) return fail(error, "cannot read " + path.string());
    if (static_cast<u64>(size) > MOD_FILE_READ_LIMIT) return fail(error, "archive is too large");
    out.resize(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(out.data()), size)) return fail(error, "cannot read " + path.string());
    return true;
}

std::string sha256_hex(std::span<const u8> bytes) {
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(bytes.data(), bytes.size(), digest);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(digest, hex);
    return std::string(hex, SHA256_HEX_SIZE - 1);
}

bool is_lowercase_sha256(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool package_path_inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Element by element: "pkg2" does not lie inside "pkg".
    auto r = real_root.begin();
    auto p = real_path.begin();
    for (; r != real_root.end(); ++r, ++p)
        if (p == real_path.end() || *p != *r) return false;
    return p != real_path.end();
}

}  // namespace KelvaneV4
