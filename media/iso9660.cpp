// ISO 9660 directory records read through the image's user-data reads.
// Directory sizes are checked against the image before anything is read.
#include "media/iso9660.h"

#include <algorithm>
#include <cctype>

#include "media/cd_sector.h"

namespace {

// disc_iso_parse_record decodes one directory record, and disc_image_list_dir walks a directory's
// sectors with it. Lookup by path builds on those lists: disc_image_find_file picks the root or
// one folder below it, and the file functions start from the entry it finds. Names are compared in
// upper case. Nothing is cached here, so each lookup reads the directories again, and the image
// must be open with its root directory fields set.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ISO 9660 stores these numbers in both byte orders, low byte first, and callers point at that
// half. The cast keeps the top byte from being shifted into the sign bit of an int.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// The first of several equal names wins.
const IsoDirEntry* find_in(const std::vector<IsoDirEntry>& entries, const std::string& name) {
    const std::string wanted = upper(name);
    for (const IsoDirEntry& e : entries)
        if (upper(e.name) == wanted) return &e;
    return nullptr;
}

}  // namespace

bool disc_iso_parse_record(const u8* record, size_t record_bytes, IsoDirEntry* entry) {
    if (!record || !entry || record_bytes < 1) return false;
    const size_t length = record[0];
    // The fixed part takes 33 bytes and ends with the name length at offset 32, so that byte is
    // read only after this test.
    if (length <= 32 || length > record_bytes) return false;
    const size_t name_length = record[32];
    if (name_length == 0 || 33 + name_length > length) return false;
    const u8* id = record + 33;
    if (name_length == 1 && id[0] == 0x00) {
        entry->name.assign(1, '.');
    } else if (name_length == 1 && id[0] == 0x01) {
        entry->name.assign(2, '.');
    } else {
        size_t n = 0;
        while (n < name_length && id[n] != ';') ++n;
        entry->name.assign(reinterpret_cast<const char*>(id), n);
    }
    entry->lba = le32(record + 2);
    entry->size = le32(record + 10);
    entry->is_dir = (record[25] & 0x02) ? 1 : 0;
    return true;
}

std::vector<IsoDirEntry> disc_image_list_dir(DiscImage& image, u32 lba, u32 size) {
    std::vector<IsoDirEntry> out;
    if (!image.open || size == 0 || lba == 0) return out;
    // Rounded up, so 2049 bytes take 2 sectors; u64 keeps the sum from overflowing for sizes near
    // 4 GiB.
    const u64 sectors = (u64{size} + kCdUserBytes - 1) / kCdUserBytes;
    const u32 leadout = disc_image_leadout(image);
    // Testing lba first keeps the subtraction from wrapping, and the sector limit bounds the
    // allocation below.
    if (lba >= leadout || sectors > leadout - lba) return out;
    std::vector<u8> buffer(sectors * kCdUserBytes);
    for (u64 i = 0; i < sectors; ++i)
        if (!disc_image_read_sector(image, lba + static_cast<u32>(i), &buffer[i * kCdUserBytes])) return {};
    size_t c = 0;
    while (c < size) {
        const size_t length = buffer[c];
        // Records do not cross sectors, so a zero length is padding: at offset 100 the walk jumps
        // to 2048. A zero at the very start of a sector ends the directory.
        if (length == 0) {
            if (c % kCdUserBytes == 0) break;
            c = (c / kCdUserBytes + 1) * kCdUserBytes;
            continue;
        }
        const size_t at = c;
        c += length;
        if (c > buffer.size()) break;
        IsoDirEntry entry;
        // A malformed record is skipped by its own length and the rest is still listed.
        if (!disc_iso_parse_record(&buffer[at], length, &entry)) continue;
        if (entry.name == "." || entry.name == "..") continue;
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<IsoDirEntry> disc_image_list_subdir(DiscImage& image, const std::string& name) {
    std::vector<IsoDirEntry> root = disc_image_list_dir(image, image.root_dir_lba, image.root_dir_size);
    if (name.empty()) return root;
    const std::string wanted = upper(name);
    // A folder entry with size 0 is read as a single sector.
    for (const IsoDirEntry& e : root)
        if (e.is_dir && upper(e.name) == wanted) return disc_image_list_dir(image, e.lba, e.size ? e.size : 2048);
    return {};
}

bool disc_image_find_file(DiscImage& image, const std::string& path, IsoDirEntry* found) {
    if (!image.open) return false;
    // The path is split at its first separator only. A leading slash gives an empty folder name,
    // which lists the root.
    size_t split = path.find('/');
    if (split == std::string::npos) split = path.find('\\');
    const IsoDirEntry* hit = nullptr;
    // Declared outside the branches because hit points into it until the entry is copied out.
    std::vector<IsoDirEntry> entries;
    if (split == std::string::npos) {
        entries = disc_image_list_subdir(image, "");
        hit = find_in(entries, path);
    } else {
        entries = disc_image_list_subdir(image, path.substr(0, split));
        hit = find_in(entries, path.substr(split + 1));
    }
    if (!hit) return false;
    if (found) *found = *hit;
    return true;
}

size_t disc_image_read_file(DiscImage& image, const std::string& path, u8* dest, size_t capacity) {
    if (!dest) return 0;
    IsoDirEntry entry;
    if (!disc_image_find_file(image, path, &entry)) return 0;
    const size_t n = std::min<size_t>(capacity, entry.size);
    size_t copied = 0;
    u8 sector[kCdUserBytes];
    for (u32 i = 0; copied < n; ++i) {
        // A file's sectors follow one another. A failed read ends the copy, and the caller gets
        // the count so far, which may be less than asked.
        if (!disc_image_read_sector(image, entry.lba + i, sector)) break;
        // For 3000 bytes the first pass takes 2048 and the second 952.
        const size_t take = std::min<size_t>(kCdUserBytes, n - copied);
        std::copy(sector, sector + take, dest + copied);
        copied += take;
    }
    return copied;
}

// A missing file and an empty one both give 0; disc_image_find_file tells them apart.
u32 disc_image_file_size(DiscImage& image, const std::string& path) {
    IsoDirEntry entry;
    return disc_image_find_file(image, path, &entry) ? entry.size : 0;
}
