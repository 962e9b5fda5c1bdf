#include "mods/zip_archive.h"

#include <algorithm>
#include <zlib.h>

#include "core/hash/hash.h"
#include "mods/package_rules.h"

namespace KelvaneV4 {

namespace {

constexpr u32 END_SIGNATURE = 0x06054B50;
constexpr u32 CENTRAL_SIGNATURE = 0x02014B50;
constexpr u32 LOCAL_SIGNATURE = 0x04034B50;
constexpr u64 END_SIZE = 22;
constexpr u64 CENTRAL_SIZE = 46;
constexpr u64 LOCAL_SIZE = 30;
constexpr u64 MAX_COMMENT = 65535;
constexpr u16 FLAG_ENCRYPTED = 0x0001;

// Fields of a record that starts at offset; the caller has checked that the
// record's fixed part lies inside the archive.
u16 le16(std::span<const u8> a, u64 offset) { return static_cast<u16>(a[offset] | (a[offset + 1] << 8)); }
u32 le32(std::span<const u8> a, u64 offset) {
    return u32(a[offset]) | (u32(a[offset + 1]) << 8) | (u32(a[offset + 2]) << 16) | (u32(a[offset + 3]) << 24);
}

// The end record's offset: the last 22 bytes, else the nearest signature
// before them that a comment of at most 65,535 bytes allows.
bool find_end_record(std::span<const u8> a, u64& offset) {
    const u64 last = a.size() - END_SIZE;
    const u64 lowest = a.size() >= END_SIZE + MAX_COMMENT ? a.size() - END_SIZE - MAX_COMMENT : 0;
    for (u64 p = last + 1; p-- > lowest;)
        if (le32(a, p) == END_SIGNATURE) {
            offset = p;
            return true;
        }
    return false;
}

// A name the staging folder may hold: a safe package-relative path with no
// control byte (a NUL would end the name the file system sees early).
bool safe_entry_name(const std::string& converted, bool is_directory) {
    const std::string_view path(converted.data(), converted.size() - (is_directory ? 1 : 0));
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    return is_safe_relative_path(path);
}

// Raw DEFLATE into exactly out.size() bytes: more output, less output, bad
// codes, a distance before the start and input that ends early all fail.
bool inflate_exactly(std::span<const u8> data, std::vector<u8>& out) {
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return false;
    u8 none = 0;  // zlib refuses a null output pointer even for zero bytes
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.empty() ? &none : out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&s, Z_FINISH);
    const bool exact = result == Z_STREAM_END && s.total_out == out.size();
    inflateEnd(&s);
    return exact;
}

}  // namespace

bool zip_read_directory(std::span<const u8> a, std::vector<ZipEntry>& entries, std::string* error) {
    entries.clear();
    if (a.size() < END_SIZE) return refuse(error, "not a ZIP archive");
    u64 end = 0;
    if (!find_end_record(a, end)) return refuse(error, "ZIP end record is missing");
    const u16 count = le16(a, end + 10);
    const u32 directory_size = le32(a, end + 12);
    const u32 directory_offset = le32(a, end + 16);
    if (count > ZIP_MAX_ENTRIES || u64{directory_offset} + directory_size > a.size())
        return refuse(error, "ZIP central directory is invalid");

    std::vector<ZipEntry> found;
    found.reserve(count);
    u64 expanded = 0;
    u64 at = directory_offset;
    for (u32 i = 0; i < count; ++i) {
        if (at + CENTRAL_SIZE > a.size() || le32(a, at) != CENTRAL_SIGNATURE)
            return refuse(error, "ZIP entry record is invalid");
        if (le16(a, at + 8) & FLAG_ENCRYPTED) return refuse(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = le16(a, at + 10);
        if (e.method != 0 && e.method != 8) return refuse(error, "ZIP compression method is not supported");
        const u64 name_length = le16(a, at + 28);
        const u64 record_end = at + CENTRAL_SIZE + name_length + le16(a, at + 30) + le16(a, at + 32);
        if (record_end > a.size()) return refuse(error, "ZIP entry name is truncated");
        e.name.assign(reinterpret_cast<const char*>(a.data() + at + CENTRAL_SIZE), name_length);
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        e.is_directory = !e.name.empty() && e.name.back() == '/';
        if (!safe_entry_name(e.name, e.is_directory)) return refuse(error, "unsafe ZIP path: " + e.name);
        e.crc32 = le32(a, at + 16);
        e.compressed_size = le32(a, at + 20);
        e.uncompressed_size = le32(a, at + 24);
        e.local_header_offset = le32(a, at + 42);
        expanded += e.uncompressed_size;
        if (expanded > ZIP_MAX_EXPANDED) return refuse(error, "expanded archive exceeds the size limit");
        found.push_back(std::move(e));
        at = record_end;
    }
    if (std::none_of(found.begin(), found.end(),
                     [](const ZipEntry& e) { return e.name == "manifest.toml" && !e.is_directory; }))
        return refuse(error, "archive root does not contain manifest.toml");
    entries = std::move(found);
    return true;
}

bool zip_entry_content(std::span<const u8> a, const ZipEntry& e, std::vector<u8>& buffer,
                       std::span<const u8>& content, std::string* error) {
    const u64 local = e.local_header_offset;
    if (local + LOCAL_SIZE > a.size() || le32(a, local) != LOCAL_SIGNATURE)
        return refuse(error, "ZIP local entry is invalid");
    const u64 data = local + LOCAL_SIZE + le16(a, local + 26) + le16(a, local + 28);
    if (data + e.compressed_size > a.size()) return refuse(error, "ZIP entry payload is invalid");
    const std::span<const u8> stored = a.subspan(data, e.compressed_size);
    if (e.method == 0) {
        if (e.compressed_size != e.uncompressed_size) return refuse(error, "stored ZIP entry has inconsistent size");
        content = stored;
    } else {
        buffer.resize(e.uncompressed_size);
        if (!inflate_exactly(stored, buffer)) return refuse(error, "cannot inflate ZIP entry: " + e.name);
        content = buffer;
    }
    if (crc32(content.data(), content.size()) != e.crc32) return refuse(error, "ZIP entry checksum failed: " + e.name);
    return true;
}

}  // namespace KelvaneV4
