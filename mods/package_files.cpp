/*
 * Reads and hashes the files of a package and checks where its paths lead. Both file functions
 * first go through one helper that opens the file, measures it and applies the size limit, then
 * read exactly the measured number of bytes. One keeps the content in a buffer the caller may
 * reuse, the other passes it through a fixed chunk. The functions share no state, and failures
 * come back as false, with a message where the function takes an error pointer.
 */
#include "mods/package_files.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/hash/hash.h"
#include "mods/package_rules.h"
#include "platform/memory.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// Opens the file at its end and measures it, with the messages of
// read_file_bytes.
bool open_measured(const fs::path& path, std::ifstream& file, u64& size, std::string* error) {
    file.open(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return refuse(error, "cannot open " + path.string());
    const std::streamoff end = file.tellg();
    if (end < 0) return refuse(error, "cannot read " + path.string());
    // The limit is inclusive: a file of exactly 0x10000000 bytes passes, one byte more is refused.
    if (static_cast<u64>(end) > MOD_FILE_READ_LIMIT) return refuse(error, "archive is too large");
    size = static_cast<u64>(end);
    // The stream was opened at its end to learn the size, so it must go back before the callers
    // read.
    file.seekg(0);
    return true;
}

}  // namespace

bool read_file_bytes(const fs::path& path, std::vector<u8>& out, std::string* error) {
    std::ifstream file;
    u64 size = 0;
    if (!open_measured(path, file, size, error)) return false;
    if (out.capacity() < size) {
        // A fresh buffer, its pages not touched yet: advised before the fill.
        out = std::vector<u8>();
        out.reserve(size);
        psx_advise_large_pages(out.data(), size);
    }
    // This also cuts a larger reused buffer down to the file's size. If the read below fails, out
    // keeps this size with incomplete content, so use it only on true.
    out.resize(size);
    if (!file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size)))
        return refuse(error, "cannot read " + path.string());
    return true;
}

bool file_sha256_hex(const fs::path& path, u64& size, std::string& hex, std::string* error) {
    std::ifstream file;
    if (!open_measured(path, file, size, error)) return false;
    constexpr u64 CHUNK = u64{1} << 20;
    std::vector<char> chunk(CHUNK);
    Sha256Context ctx;
    sha256_init(&ctx);
    // A file of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty file skips the loop and gets the
    // digest of no input.
    for (u64 left = size; left > 0;) {
        const u64 want = std::min(left, CHUNK);
        if (!file.read(chunk.data(), static_cast<std::streamsize>(want))) return refuse(error, "cannot read " + path.string());
        sha256_update(&ctx, chunk.data(), want);
        left -= want;
    }
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    char text[SHA256_HEX_SIZE];
    sha256_to_hex(digest, text);
    // The last char of the buffer is the terminator and is left out of the string.
    hex.assign(text, SHA256_HEX_SIZE - 1);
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
    // The path may end in parts that do not exist yet, while the root must exist, since canonical
    // fails otherwise.
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Element by element: "pkg2" does not lie inside "pkg".
    auto r = real_root.begin();
    auto p = real_path.begin();
    for (; r != real_root.end(); ++r, ++p)
        if (p == real_path.end() || *p != *r) return false;
    // The root itself does not count as inside; at least one element must follow it.
    return p != real_path.end();
}

}  // namespace KelvaneV4
