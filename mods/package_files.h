// Files of a mod package: whole-file reads, digests as text, and the check
// that a path from a package stays inside the package's folder.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace KelvaneV4 {

// Largest file read_file_bytes reads (256 MiB).
inline constexpr u64 MOD_FILE_READ_LIMIT = 0x10000000;

// Reads the whole file. Failures: "cannot open <path>", "archive is too
// large" (above MOD_FILE_READ_LIMIT), "cannot read <path>".
bool read_file_bytes(const std::filesystem::path& path, std::vector<u8>& out, std::string* error);

// Size and SHA-256 (lower-case hex) of a whole file, read in 1 MiB chunks
// rather than held in memory, under the bound and messages of read_file_bytes.
bool file_sha256_hex(const std::filesystem::path& path, u64& size, std::string& hex, std::string* error);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const u8> bytes);
// Exactly 64 characters of 0-9 and a-f.
bool is_lowercase_sha256(const std::string& text);

// Whether path, with its symbolic links resolved (as far as it exists),
// lies inside the package root with the root's links resolved. Lexically safe
// package paths can still leave the package through a link inside it.
bool package_path_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace KelvaneV4
