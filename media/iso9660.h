// Minimal ISO 9660 lookup over an open disc image: the root directory, one
// directory level below it, and file reads.
#pragma once

#include <string>
#include <vector>

#include "media/disc_image.h"

struct IsoDirEntry {
    std::string name;  // identifier without its ";1" version; "." and ".." for 0x00 and 0x01
    u32 lba = 0;
    u32 size = 0;
    u8 is_dir = 0;
};

std::vector<IsoDirEntry> disc_image_list_dir(DiscImage& image, u32 lba, u32 size);
std::vector<IsoDirEntry> disc_image_list_subdir(DiscImage& image, const std::string& name);
bool disc_image_find_file(DiscImage& image, const std::string& path, IsoDirEntry* found);
size_t disc_image_read_file(DiscImage& image, const std::string& path, u8* dest, size_t capacity);
u32 disc_image_file_size(DiscImage& image, const std::string& path);

// Parses one directory record of record_bytes bytes (its length byte first).
bool disc_iso_parse_record(const u8* record, size_t record_bytes, IsoDirEntry* entry);
