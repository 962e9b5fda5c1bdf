// Package archives in the ZIP format, read from memory: the end record, the
// central directory with its names and limits, and one entry's content (stored,
// or raw DEFLATE decoded with zlib). A fixed subset: one disk, no ZIP64, no
// encryption, methods 0 and 8. Every offset and size is checked against the
// archive before it is used.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace KelvaneV4 {

// One central-directory record, in central-directory order.
struct ZipEntry {
    std::string name;  // as stored, '\\' turned into '/'; a folder's keeps its trailing '/'
    u16 method = 0;    // 0 stored, 8 deflated
    u32 crc32 = 0;
    u32 compressed_size = 0;
    u32 uncompressed_size = 0;
    u32 local_header_offset = 0;
    bool is_directory = false;
};

inline constexpr u32 ZIP_MAX_ENTRIES = 4096;
// Largest sum of the entries' uncompressed sizes (256 MiB).
inline constexpr u64 ZIP_MAX_EXPANDED = 0x10000000;

// Finds the end record and reads every central-directory record, checking
// each name (a safe package-relative path without control bytes) and the
// total size, then that "manifest.toml" stands at the root as a file. False
// with the first failure's message; nothing is kept of a failed read.
bool zip_read_directory(std::span<const u8> archive, std::vector<ZipEntry>& entries, std::string* error);

// The content of a file entry: a view into the archive for a stored entry,
// else decoded into buffer (resized to the declared size, never beyond).
// Checks the local header, the data's bounds, the exact size and the CRC-32.
bool zip_entry_content(std::span<const u8> archive, const ZipEntry& entry, std::vector<u8>& buffer,
                       std::span<const u8>& content, std::string* error);

}  // namespace KelvaneV4
