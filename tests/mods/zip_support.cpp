/*
 * Builds ZIP archives for the tests and lets them be taken apart and altered byte by byte. Items
 * from the zip_ makers go through zip_write into a file; read_bytes loads it, zip_layout finds its
 * records, the get and put functions read or change single fields, and write_bytes stores the
 * result. A raw item carries its own size and CRC, so an archive can declare something other than
 * it holds. The remaining helpers write a package manifest and turn a folder into sorted text for
 * comparison.
 */
#include "zip_support.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace modtest {

ZipItem zip_stored(std::string name, std::string content) {
    ZipItem item;
    item.name = std::move(name);
    item.content = std::move(content);
    item.method = 0;
    return item;
}

// Leaves the method at ZipItem's default, where zip_stored sets it to 0.
ZipItem zip_deflated(std::string name, std::string content) {
    ZipItem item;
    item.name = std::move(name);
    item.content = std::move(content);
    return item;
}

// A ZIP marks a folder by a slash at the end of its name. None is added here, so the caller has to
// pass it.
ZipItem zip_folder(std::string name) { return zip_stored(std::move(name), ""); }

std::string raw_deflate(const std::string& text) {
    z_stream s{};
    // Negative window bits leave out the zlib header and checksum, which is the form a ZIP entry
    // holds.
    EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so one call with Z_FINISH can end the stream.
    // The string is cut to the real length afterwards.
    std::string out(deflateBound(&s, text.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

u32 zlib_crc32(const std::string& text) {
    return static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

void zip_write(const fs::path& path, const std::vector<ZipItem>& items, const std::string& comment) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr) << path;
    for (const ZipItem& item : items) {
        // minizip wants the CRC before the data when an entry has a password, since it goes into
        // the encryption header.
        const uLong crc = zlib_crc32(item.content);
        const int level = item.method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, item.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                          item.method, level, item.raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                          item.password, crc, 0, 0, 0),
                  ZIP_OK)
            << item.name;
        if (!item.content.empty())
            ASSERT_EQ(zipWriteInFileInZip(zip, item.content.data(), static_cast<unsigned>(item.content.size())),
                      ZIP_OK);
        // Raw content is stored as it is, and minizip cannot know its unpacked size or CRC, so the
        // item's declared values are recorded unchecked.
        if (item.raw)
            ASSERT_EQ(zipCloseFileInZipRaw64(zip, item.declared_size, item.declared_crc), ZIP_OK);
        else
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, comment.empty() ? nullptr : comment.c_str()), ZIP_OK);
}

// at() throws on an offset past the end, so a wrong offset fails the test and reads no stray
// memory.
u32 get_le32(const std::vector<u8>& b, u64 o) {
    return u32(b.at(o)) | (u32(b.at(o + 1)) << 8) | (u32(b.at(o + 2)) << 16) | (u32(b.at(o + 3)) << 24);
}

u16 get_le16(const std::vector<u8>& b, u64 o) { return static_cast<u16>(b.at(o) | (b.at(o + 1) << 8)); }

void put_le16(std::vector<u8>& b, u64 o, u16 v) {
    b.at(o) = static_cast<u8>(v);
    b.at(o + 1) = static_cast<u8>(v >> 8);
}

void put_le32(std::vector<u8>& b, u64 o, u32 v) {
    // The low half goes first: 0x11223344 is stored as 44 33 22 11.
    put_le16(b, o, static_cast<u16>(v));
    put_le16(b, o + 2, static_cast<u16>(v >> 16));
}

ZipLayout zip_layout(const std::vector<u8>& a) {
    ZipLayout layout;
    // The end record has at least 22 bytes, so the search starts 22 before the end and moves back
    // over any archive comment. The input must be at least that long.
    for (u64 p = a.size() - 22 + 1; p-- > 0;)
        if (get_le32(a, p) == 0x06054B50) {
            layout.end = p;
            break;
        }
    u64 at = get_le32(a, layout.end + 16);
    for (u16 i = 0, n = get_le16(a, layout.end + 10); i < n; ++i) {
        layout.central.push_back(at);
        layout.local.push_back(get_le32(a, at + 42));
        // An entry has 46 fixed bytes plus its name, extra field and comment. A name of 5 bytes
        // alone puts the next entry 51 bytes on.
        at += 46u + get_le16(a, at + 28) + get_le16(a, at + 30) + get_le16(a, at + 32);
    }
    return layout;
}

std::vector<u8> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string package_manifest(const std::string& id, const std::string& version, const std::string& extra) {
    // The extra text follows the feature table, so bare keys in it belong to that feature until it
    // opens a table of its own.
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"Package\"\n[[target]]\ngame_id = \"*\"\n"
           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" +
           extra;
}

std::vector<std::string> tree_listing(const fs::path& dir, const fs::path& skip) {
    std::vector<std::string> listing;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!skip.empty() && it->path() == skip) {
            // Without this the loop would pass over the skipped folder's own entry but still walk
            // through its contents.
            it.disable_recursion_pending();
            continue;
        }
        const bool file = it->is_regular_file();
        listing.push_back(fs::relative(it->path(), dir).string() +
                          (file ? " " + std::to_string(it->file_size()) : std::string(it->is_directory() ? "/" : " link")));
    }
    // Directory order is unspecified, so only sorted listings can be compared.
    std::sort(listing.begin(), listing.end());
    return listing;
}

}  // namespace modtest
