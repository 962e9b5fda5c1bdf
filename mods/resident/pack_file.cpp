// The ".pack" file: written whole under a temporary name and renamed into
// place; read back strictly, as a file in a user folder is outside input.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/hash/hash.h"
#include "mods/resident/pack.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

// The row sizes are sums of the fields that pack_tables writes and load_rows reads: a file row is
// five u32 (20), a derived row 4 + 4 + 16 + 4 (28), a blob row 8 + 4 + 4 + 32 (48). A changed
// field must change here and in both functions together. They are u64 so that a product with a u32
// count is computed in 64 bits.
constexpr u64 kHeaderBytes = 64;
constexpr u64 kFileRowBytes = 20;
constexpr u64 kDerivedRowBytes = 28;
constexpr u64 kBlobRowBytes = 48;
constexpr u64 kDigestBytes = 32;

void append_u64_le(std::vector<u8>& bytes, u64 value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<u8>(value >> (8 * i)));
}

// The resize may move the buffer, so from must not point into bytes itself.
void append_bytes(std::vector<u8>& bytes, const void* from, size_t count) {
    const size_t at = bytes.size();
    bytes.resize(at + count);
    std::memcpy(bytes.data() + at, from, count);
}

// The top byte is widened to u32 before its shift because a byte of 128 or more shifted by 24 does
// not fit a signed int. The bytes 00 08 00 00 give 2048.
u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u64 le64(const u8* p) { return le32(p) | static_cast<u64>(le32(p + 4)) << 32; }

// Header, tables and table digest, in file order.
std::vector<u8> pack_tables(const ResidentPack& pack, const ResidentDigest& key) {
    std::vector<u8> out;
    // The exact final size, so the appends below never reallocate. With 2 files, 1 derived row and
    // 3 blobs it is 64 + 40 + 28 + 144 + 32 = 308 bytes, and the digest starts at T = 276.
    out.reserve(kHeaderBytes + kFileRowBytes * pack.files.size() + kDerivedRowBytes * pack.derived.size() +
                kBlobRowBytes * pack.blobs.size() + kDigestBytes);
    // Eight bytes leave out the literal's terminating zero, which has no place in the header.
    append_bytes(out, RESIDENT_PACK_MAGIC, 8);
    append_u32_le(out, RESIDENT_PACK_VERSION);
    append_u32_le(out, static_cast<u32>(pack.files.size()));
    append_u32_le(out, static_cast<u32>(pack.derived.size()));
    append_u32_le(out, static_cast<u32>(pack.blobs.size()));
    append_bytes(out, key.data(), key.size());
    append_u64_le(out, pack.data.size());
    for (const ResidentFile& f : pack.files)
        for (const u32 v : {f.lba, f.size, f.length, f.digest_match, f.blob}) append_u32_le(out, v);
    for (const ResidentDerived& d : pack.derived) {
        append_u32_le(out, d.file);
        append_u32_le(out, d.tag);
        append_bytes(out, d.extra.data(), d.extra.size());
        append_u32_le(out, d.blob);
    }
    for (const ResidentBlob& b : pack.blobs) {
        append_u64_le(out, b.offset);
        append_u32_le(out, b.size);
        // The reserved word fills the row to 48 bytes and puts the digest at offset 16; it is
        // still covered by the table digest.
        append_u32_le(out, 0);
        append_bytes(out, b.sha256.data(), b.sha256.size());
    }
    u8 digest[SHA256_DIGEST_SIZE];
    // Hashed before the digest itself is appended, so it covers exactly the header and the rows.
    sha256(out.data(), out.size(), digest);
    append_bytes(out, digest, SHA256_DIGEST_SIZE);
    return out;
}

// A count of zero succeeds without touching into, which may be null for an empty data area.
bool read_exact(std::FILE* f, u8* into, u64 count) {
    return count == 0 || std::fread(into, 1, count, f) == count;
}

// The rows of the tables (after the header) into the pack, each row checked
// against the data area's size S and the table sizes.
bool load_rows(const u8* p, u32 files, u32 derived, u32 blobs, u64 data_size, ResidentPack& pack) {
    pack.files.resize(files);
    pack.derived.resize(derived);
    pack.blobs.resize(blobs);
    for (ResidentFile& f : pack.files) {
        f = ResidentFile{le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16)};
        p += kFileRowBytes;
    }
    for (ResidentDerived& d : pack.derived) {
        d.file = le32(p);
        d.tag = le32(p + 4);
        std::memcpy(d.extra.data(), p + 8, d.extra.size());
        d.blob = le32(p + 24);
        p += kDerivedRowBytes;
    }
    for (ResidentBlob& b : pack.blobs) {
        b.offset = le64(p);
        b.size = le32(p + 8);  // the reserved word at p + 12 is ignored
        std::memcpy(b.sha256.data(), p + 16, b.sha256.size());
        p += kBlobRowBytes;
        // The offset is tested first so that the subtraction cannot wrap; adding offset and size
        // instead could overflow for a huge offset.
        if (b.offset > data_size || b.size > data_size - b.offset) return false;
    }
    for (const ResidentFile& f : pack.files) {
        // The blob index is tested before it is used. The length must be the size rounded up to
        // whole sectors: for a size of 5000 only 6144 passes, as 4096 is below the size and 8192
        // exceeds 5000 + 2047. A size of 0 allows only a length of 0.
        if (f.blob >= blobs || pack.blobs[f.blob].size != f.length || f.length % RESIDENT_SECTOR_BYTES != 0 ||
            f.size > f.length || f.length > static_cast<u64>(f.size) + (RESIDENT_SECTOR_BYTES - 1))
            return false;
    }
    for (const ResidentDerived& d : pack.derived)
        if (d.blob >= blobs || d.file >= files) return false;
    return true;
}

// Reads the data area in pieces and checks each blob as soon as its last
// byte has arrived, while its bytes are still in the processor's caches.
bool read_and_verify(std::FILE* f, ResidentPack& pack) {
    constexpr u64 kPiece = 1u << 20;
    const u64 total = pack.data.size();
    std::vector<u32> by_end(pack.blobs.size());
    for (u32 i = 0; i < by_end.size(); ++i) by_end[i] = i;
    const auto end_of = [&](u32 i) { return pack.blobs[i].offset + pack.blobs[i].size; };
    // Ordering by end offset lets one forward cursor find the blobs completed by each piece. A
    // blob at 1048000 of 2048 bytes ends at 1050048, past the first piece of 1048576, and so is
    // hashed after the second.
    std::sort(by_end.begin(), by_end.end(), [&](u32 a, u32 b) { return end_of(a) < end_of(b); });
    size_t next = 0;
    u64 have = 0;
    // The body runs once even for an empty data area, so that blobs of size 0 are still checked
    // against their digests.
    do {
        const u64 n = std::min(kPiece, total - have);
        if (!read_exact(f, pack.data.data() + have, n)) return false;
        have += n;
        for (; next < by_end.size() && end_of(by_end[next]) <= have; ++next) {
            const ResidentBlob& b = pack.blobs[by_end[next]];
            u8 digest[SHA256_DIGEST_SIZE];
            sha256(pack.data.data() + b.offset, b.size, digest);
            if (std::memcmp(digest, b.sha256.data(), SHA256_DIGEST_SIZE) != 0) return false;
        }
    } while (have < total);
    return next == by_end.size();
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void resident_pack_write_file(const ResidentPack& pack, const ResidentDigest& key, const std::string& final_path) {
    const fs::path target(final_path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const std::vector<u8> tables = pack_tables(pack, key);
    // Leftover temporaries are swept before this call picks its own name, so the sweep cannot meet
    // the file about to be written.
    if (target.has_parent_path()) fs_sweep_stale_temps(target.parent_path());
    const std::string temp = fs_temp_name(target).string();
    const bool written = fs_write_file_synced(
        temp,
        [&](std::FILE* f) {
            // A short write of either part counts as failure, so a truncated file is not renamed
            // into place.
            return std::fwrite(tables.data(), 1, tables.size(), f) == tables.size() &&
                   (pack.data.empty() || std::fwrite(pack.data.data(), 1, pack.data.size(), f) == pack.data.size());
        },
        nullptr);
    if (!written) {
        // The removal reports into a discarded error code, so its own failure cannot replace the
        // exception thrown next.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot write " + temp);
    }
    if (!fs_rename_durable(temp, target, nullptr)) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot publish " + final_path);
    }
}

std::unique_ptr<ResidentPack> resident_pack_read_file(const std::string& path, const ResidentDigest& key,
                                                      u32 file_count) {
    std::error_code ec;
    const u64 size = fs::file_size(path, ec);
    if (ec || size < kHeaderBytes || size > RESIDENT_PACK_DATA_LIMIT) return nullptr;
    const std::unique_ptr<std::FILE, FileCloser> f(fs_open_for_reading(path, nullptr));
    u8 header[kHeaderBytes];
    if (!f || !read_exact(f.get(), header, kHeaderBytes)) return nullptr;
    const u32 files = le32(header + 12), derived = le32(header + 16), blobs = le32(header + 20);
    if (std::memcmp(header, RESIDENT_PACK_MAGIC, 8) != 0 || le32(header + 8) != RESIDENT_PACK_VERSION ||
        files != file_count || std::memcmp(header + 24, key.data(), key.size()) != 0)
        return nullptr;
    // Each count is below 2^32, so T stays far below 2^64; S is compared
    // against what is left of the file rather than added to T.
    const u64 data_size = le64(header + 56);
    const u64 tables_end = kHeaderBytes + kFileRowBytes * files + kDerivedRowBytes * derived + kBlobRowBytes * blobs;
    // The first test keeps the subtraction from wrapping, and the second demands an exact fit:
    // with 308 bytes of tables and digest, a file of 4404 bytes must declare S = 4096. Trailing
    // bytes are refused too.
    if (tables_end + kDigestBytes > size || data_size != size - (tables_end + kDigestBytes)) return nullptr;

    std::vector<u8> tables(tables_end + kDigestBytes);
    // The header was already consumed from the stream, so it is copied back in front of the rows
    // for the digest to cover it.
    std::memcpy(tables.data(), header, kHeaderBytes);
    if (!read_exact(f.get(), tables.data() + kHeaderBytes, tables.size() - kHeaderBytes)) return nullptr;
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(tables.data(), tables_end, digest);
    if (std::memcmp(digest, tables.data() + tables_end, SHA256_DIGEST_SIZE) != 0) return nullptr;

    auto pack = std::make_unique<ResidentPack>();
    if (!load_rows(tables.data() + kHeaderBytes, files, derived, blobs, data_size, *pack)) return nullptr;
    // The data area is allocated only after the table digest and the rows have passed. A
    // std::bad_alloc from here leaves the function as an exception, not as null; lookup in
    // prepare.cpp catches it and goes on without the cache.
    pack->data.resize(data_size);
    if (!read_and_verify(f.get(), *pack)) return nullptr;
    // The lba index and modified count are not stored in the file, so they are rebuilt from the
    // rows.
    resident_pack_finalize(pack.get());
    return pack;
}
