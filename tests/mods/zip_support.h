// Package archives for the installer tests, written with minizip (an
// independent ZIP writer): stored and deflated entries, folders, encrypted
// entries, and raw entries whose declared CRC-32 or size is whatever the test
// says. Header damage is made afterwards by patching bytes at the offsets
// zip_layout finds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace modtest {

struct ZipItem {
    std::string name;     // passed to minizip as it is (a folder ends with '/')
    std::string content;  // for a raw item: the bytes stored, as they are
    int method = 8;       // 0 stored, 8 deflated
    const char* password = nullptr;
    bool raw = false;  // content is written untouched, with the declared values below
    u32 declared_crc = 0;
    u32 declared_size = 0;
};

ZipItem zip_stored(std::string name, std::string content);
ZipItem zip_deflated(std::string name, std::string content);
ZipItem zip_folder(std::string name);

// Raw DEFLATE (no zlib header) of the text, for raw items.
std::string raw_deflate(const std::string& text);
// zlib's CRC-32 of the text.
u32 zlib_crc32(const std::string& text);

// Writes the archive; a minizip failure fails the test.
void zip_write(const std::filesystem::path& path, const std::vector<ZipItem>& items,
               const std::string& comment = "");

// Where the records of an archive without damage lie.
struct ZipLayout {
    u64 end = 0;                // the end record
    std::vector<u64> central;   // one central-directory record an entry
    std::vector<u64> local;     // one local header an entry
};
ZipLayout zip_layout(const std::vector<u8>& archive);

std::vector<u8> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<u8>& bytes);
u16 get_le16(const std::vector<u8>& bytes, u64 offset);
u32 get_le32(const std::vector<u8>& bytes, u64 offset);
void put_le16(std::vector<u8>& bytes, u64 offset, u16 value);
void put_le32(std::vector<u8>& bytes, u64 offset, u32 value);

// A package manifest with one feature "f" enabled by default; extra goes
// after the [[feature]] table.
std::string package_manifest(const std::string& id, const std::string& version, const std::string& extra = "");

// Every path below dir with its size ("" for a folder), except what lies
// below skip; for "nothing else changed" checks.
std::vector<std::string> tree_listing(const std::filesystem::path& dir, const std::filesystem::path& skip = {});

}  // namespace modtest
