// The resident pack: one copy of identical bytes, reads served only inside
// one held file, and the strict reader of the ".pack" file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "fuzz_loop.h"
#include "mods/resident/pack.h"

namespace fs = std::filesystem;

namespace resident_pack_test {

// Reproducible bytes for a given seed. Without the i >> 8 term the sequence would repeat every 256
// bytes, because 7 * 256 is a multiple of 256, and two sectors of one file would look alike. With
// it and seed 1, byte 0 is 1 and byte 2048 is 9.
std::vector<u8> pattern(u32 count, u8 seed) {
    std::vector<u8> bytes(count);
    for (u32 i = 0; i < count; ++i) bytes[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Adds a file row over the bytes, as the preparation does.
void add_file(ResidentPackBuilder& b, u32 lba, u32 size, const std::vector<u8>& bytes, u32 match = 1) {
    // Bytes already held give back the index of the existing blob, so several file rows may share
    // one.
    const u32 blob = resident_pack_add_blob(&b, bytes.data(), static_cast<u32>(bytes.size()));
    // size is the file's own length, while the third field is the number of bytes held, padded to
    // whole sectors: 3000 against 4096, for example. The blob index ties the row to the data area.
    b.pack.files.push_back(ResidentFile{lba, size, static_cast<u32>(bytes.size()), match, blob});
}

TEST(ResidentPackBuild, IdenticalBytesAreStoredOnceAndBlobsStartOn16ByteBoundaries) {
    ResidentPackBuilder b;
    // Has to be set before derived rows are added, because a row naming a file at or above this
    // count is refused.
    b.file_count = 2;
    const std::vector<u8> sector = pattern(2048, 3);
    add_file(b, 20, 2000, sector);
    const u8 extra[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The derived bytes equal the sector of the file added above, so the row points to blob 0 and
    // the data area stays at 2048 bytes.
    ASSERT_EQ(resident_pack_add_derived(&b, 0, 0x55, extra, sector.data(), 2048), 1);
    EXPECT_EQ(b.pack.blobs.size(), 1u);
    EXPECT_EQ(b.pack.data.size(), 2048u);
    EXPECT_EQ(b.pack.derived[0].blob, b.pack.files[0].blob);

    ResidentPackBuilder small;
    small.file_count = 1;
    const u8 five[5] = {9, 9, 9, 9, 9};
    const u8 other[3] = {7, 7, 7};
    EXPECT_EQ(resident_pack_add_blob(&small, five, 5), 0u);
    EXPECT_EQ(resident_pack_add_blob(&small, other, 3), 1u);
    // The first blob ends at 5, and the next start is rounded up to 16.
    EXPECT_EQ(small.pack.blobs[1].offset, 16u);
    // 16 + 3: the gap before a blob is filled when that blob is added, and nothing is padded after
    // the last one.
    ASSERT_EQ(small.pack.data.size(), 19u);
    // The gap must hold zeros, so the same blobs give the same data area each time.
    for (size_t i = 5; i < 16; ++i) EXPECT_EQ(small.pack.data[i], 0) << "byte " << i;
    EXPECT_EQ(std::memcmp(small.pack.data.data() + 16, other, 3), 0);
    u8 digest[32];
    sha256(other, 3, digest);
    EXPECT_EQ(std::memcmp(small.pack.blobs[1].sha256.data(), digest, 32), 0);
}

TEST(ResidentPackBuild, DerivedRowsAreRefusedForAnotherFileOrMissingBytes) {
    ResidentPackBuilder b;
    b.file_count = 1;
    const u8 byte = 1;
    EXPECT_EQ(resident_pack_add_derived(&b, 1, 0, nullptr, &byte, 1), 0);
    // A null pointer is refused when the size is not zero; with size 0, two lines below, it makes
    // a valid empty blob.
    EXPECT_EQ(resident_pack_add_derived(&b, 0, 0, nullptr, nullptr, 1), 0);
    EXPECT_EQ(resident_pack_add_derived(nullptr, 0, 0, nullptr, &byte, 1), 0);
    EXPECT_EQ(resident_pack_add_derived(&b, 0, 4, nullptr, nullptr, 0), 1);
    // Leaving out the extra bytes stores 16 zeros.
    EXPECT_TRUE(b.pack.derived.size() == 1 && b.pack.derived[0].extra == (std::array<u8, 16>{}));
}

// Two files next to each other on the disc: A at 100 (3000 bytes, two
// sectors held) and B at 102 (one sector), listed B first.
ResidentPack adjacent_files() {
    ResidentPackBuilder b;
    b.file_count = 2;
    add_file(b, 102, 2048, pattern(2048, 200));
    add_file(b, 100, 3000, pattern(4096, 1));
    // Builds the index by lba that resident_pack_find is tested with, so it comes after the last
    // file.
    resident_pack_finalize(&b.pack);
    // A member of a local object is not moved by a plain return, so without std::move the whole
    // data area would be copied.
    return std::move(b.pack);
}

TEST(ResidentPackFind, ReadsAreServedOnlyInsideOneHeldFile) {
    const ResidentPack pack = adjacent_files();
    const std::vector<u8> a = pattern(4096, 1), b = pattern(2048, 200);
    // A holds 4096 bytes from lba 100, so at lba 101 there are 2048 left: a read of 2048 succeeds
    // and one of 2049 fails. The limit is the held length, not the file size of 3000, so the
    // padding of the last sector can be read as well.
    struct Case {
        const char* name;
        u32 lba, count;
        const u8* expect;  // null: no answer
        u32 file;
    } cases[] = {
        {"first sector of A gives its first byte", 100, 2048, a.data(), 1},
        {"second sector of A", 101, 2048, a.data() + 2048, 1},
        {"first sector of B", 102, 16, b.data(), 0},
        {"before the lowest lba", 99, 1, nullptr, 0},
        {"past A's length although B holds the bytes", 101, 2049, nullptr, 0},
        {"past the last file", 103, 1, nullptr, 0},
        {"far past the last file", 0xFFFFFFFFu, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        // A marker value: a read without an answer must leave the output as it was.
        u32 file = 77;
        const u8* got = resident_pack_find(&pack, c.lba, c.count, &file);
        if (!c.expect) {
            EXPECT_EQ(got, nullptr) << c.name;
            EXPECT_EQ(file, 77u) << c.name;
            continue;
        }
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(std::memcmp(got, c.expect, c.count), 0) << c.name;
        EXPECT_EQ(file, c.file) << c.name;
    }
    EXPECT_EQ(resident_pack_find(nullptr, 100, 1, nullptr), nullptr);
    // The file output may be null. The result points into the pack's own data area, so it is valid
    // only as long as the pack lives and its data does not move.
    EXPECT_EQ(resident_pack_find(&pack, 100, 1, nullptr), pack.data.data() + pack.blobs[1].offset);
    // File indices ordered by lba: file 1 at 100 comes before file 0 at 102. The file table keeps
    // the order in which files were added.
    EXPECT_EQ(pack.lba_index, (std::vector<u32>{1, 0}));
}

TEST(ResidentPackQueries, NullPacksAndIndicesPastTheTablesGiveNothing) {
    const ResidentPack pack = adjacent_files();
    // Marker values that show whether a failed query wrote to its outputs.
    u32 size = 5, length = 5, file = 5, tag = 5;
    EXPECT_EQ(resident_pack_file_data(&pack, 2, &size, &length), nullptr);
    EXPECT_EQ(resident_pack_derived(&pack, 0, &file, &tag, nullptr, &size), nullptr);
    EXPECT_TRUE(size == 5 && length == 5 && file == 5 && tag == 5);
    // These functions return 0 when there is nothing to report, so one sum checks the null packs
    // and the index past the table together.
    EXPECT_EQ(resident_pack_file_count(nullptr) + resident_pack_file_lba(nullptr, 0) +
                  resident_pack_modified_count(nullptr) + resident_pack_derived_count(nullptr) +
                  resident_pack_file_digest_match(&pack, 9),
              0u);
    ASSERT_NE(resident_pack_file_data(&pack, 1, &size, &length), nullptr);
    EXPECT_TRUE(size == 3000 && length == 4096);
    EXPECT_EQ(resident_pack_file_lba(&pack, 1), 100u);
}

// ---- The .pack file -------------------------------------------------------

const ResidentDigest kKey = [] {
    ResidentDigest k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<u8>(0xA0 + i);
    return k;
}();

// The process id in the name keeps test processes that run at the same time from using each
// other's files.
std::string temp_pack(const std::string& name) {
    return (fs::temp_directory_path() / ("resident_pack_test_" + std::to_string(::getpid()) + "_" + name)).string();
}

// A file that cannot be opened gives an empty vector, so callers check the size before reading
// fields.
std::vector<u8> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before a caller reads the file back.
void write_all(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
}

// Two files, a modified third sharing the first's bytes, one derived blob.
ResidentPack sample_pack(bool with_derived) {
    ResidentPackBuilder b;
    b.file_count = 3;
    // 5000 bytes need three sectors, hence 6144 held bytes. The third file has the same seed and
    // length and therefore shares this blob.
    add_file(b, 30, 5000, pattern(6144, 5));
    // The 0 makes this the one file that counts in modified_count.
    add_file(b, 24, 1, pattern(2048, 9), 0);
    add_file(b, 40, 5000, pattern(6144, 5));
    const std::vector<u8> derived = pattern(77, 42);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a pack.
    if (with_derived) EXPECT_EQ(resident_pack_add_derived(&b, 1, 3, nullptr, derived.data(), 77), 1);
    resident_pack_finalize(&b.pack);
    return std::move(b.pack);
}

// The table sizes are asserted before each loop, so the loops never index past the shorter table.
// A failed ASSERT leaves this helper but not the calling test.
void expect_same(const ResidentPack& a, const ResidentPack& b) {
    ASSERT_EQ(a.files.size(), b.files.size());
    for (size_t i = 0; i < a.files.size(); ++i) {
        EXPECT_EQ(std::memcmp(&a.files[i], &b.files[i], sizeof(ResidentFile)), 0) << "file " << i;
    }
    ASSERT_EQ(a.blobs.size(), b.blobs.size());
    for (size_t i = 0; i < a.blobs.size(); ++i) {
        EXPECT_EQ(a.blobs[i].offset, b.blobs[i].offset);
        EXPECT_EQ(a.blobs[i].size, b.blobs[i].size);
        EXPECT_EQ(a.blobs[i].sha256, b.blobs[i].sha256);
    }
    ASSERT_EQ(a.derived.size(), b.derived.size());
    for (size_t i = 0; i < a.derived.size(); ++i)
        EXPECT_TRUE(a.derived[i].file == b.derived[i].file && a.derived[i].tag == b.derived[i].tag &&
                    a.derived[i].extra == b.derived[i].extra && a.derived[i].blob == b.derived[i].blob);
    EXPECT_TRUE(a.data == b.data);
    EXPECT_EQ(a.lba_index, b.lba_index);
    EXPECT_EQ(a.modified_count, b.modified_count);
}

TEST(ResidentPackFile, PacksReadBackEqualWithAndWithoutDerivedBlobs) {
    for (const bool with_derived : {true, false}) {
        SCOPED_TRACE(with_derived ? "with derived" : "without derived");
        const std::string path = temp_pack("roundtrip.pack");
        const ResidentPack pack = sample_pack(with_derived);
        resident_pack_write_file(pack, kKey, path);
        const std::vector<u8> bytes = read_all(path);
        // Header fields at their offsets, independent of the reader.
        ASSERT_GE(bytes.size(), 64u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KLVNES01");
        // One byte is enough for these small values, as the header fields are little-endian and
        // start with their lowest byte.
        EXPECT_EQ(bytes[8], 1);
        EXPECT_EQ(bytes[12], 3);
        EXPECT_EQ(bytes[16], with_derived ? 1 : 0);
        // A 64-byte header, then 20 bytes per file, 28 per derived row and 48 per blob. With the
        // derived row there are three blobs: 64 + 60 + 28 + 144 = 296. Without it there are two:
        // 64 + 60 + 96 = 220.
        const size_t tables = 64 + 20 * 3 + (with_derived ? 28 : 0) + 48 * pack.blobs.size();
        // The digest of the header and tables takes 32 bytes and the data area follows. With the
        // derived row the data is 6144 + 2048 + 77 = 8269 bytes, so the file has 296 + 32 + 8269 =
        // 8597.
        EXPECT_EQ(bytes.size(), tables + 32 + pack.data.size());
        u8 digest[32];
        sha256(bytes.data(), tables, digest);
        EXPECT_EQ(std::memcmp(digest, bytes.data() + tables, 32), 0);
        // The caller states how many files it expects; the reader refuses a pack with another
        // count.
        const auto back = resident_pack_read_file(path, kKey, 3);
        ASSERT_NE(back, nullptr);
        expect_same(pack, *back);
        EXPECT_EQ(back->modified_count, 1u);
        fs::remove(path);
    }
}

// Writes the lowest byte first, as the file format does, whatever the byte order of the host.
void put_u32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
// The top byte is cast before the shift, since as an int a value of 0x80 or more would be shifted
// into the sign bit.
u32 get_u32(const std::vector<u8>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

// Recomputes the table digest, so that a changed row meets the row checks.
void resign(std::vector<u8>& b) {
    // The counts come from the bytes themselves and may have been changed. If the tables would
    // then end past the file, the digest is left as it is.
    const size_t tables = 64 + 20 * get_u32(b, 12) + 28 * get_u32(b, 16) + 48 * get_u32(b, 20);
    if (tables + 32 <= b.size()) sha256(b.data(), tables, b.data() + tables);
}

TEST(ResidentPackFile, TheReaderRefusesEveryInconsistentFile) {
    const std::string path = temp_pack("refused.pack");
    const ResidentPack pack = sample_pack(true);
    resident_pack_write_file(pack, kKey, path);
    const std::vector<u8> good = read_all(path);
    // The blob rows start at 152, after the header, three file rows and one derived row. The
    // tables end at 296, where the digest begins.
    const size_t rows = 64, blob_rows = 64 + 20 * 3 + 28, tables = blob_rows + 48 * pack.blobs.size();
    // Cases that leave out file_count read with the right count of 3.
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> change;
        u32 file_count = 3;
    } cases[] = {
        {"one byte longer", [](std::vector<u8>& b) { b.push_back(0); }},
        {"one byte shorter", [](std::vector<u8>& b) { b.pop_back(); }},
        {"wrong table digest", [&](std::vector<u8>& b) { b[tables + 5] ^= 1; }},
        {"wrong blob digest", [&](std::vector<u8>& b) { b[tables + 32 + 100] ^= 0x80; }},
        {"version 2", [](std::vector<u8>& b) { b[8] = 2; }},
        {"wrong magic", [](std::vector<u8>& b) { b[7] = '2'; }},
        {"another key", [](std::vector<u8>& b) { b[24] ^= 1; }},
        {"another file count", [](std::vector<u8>&) {}, 2},
        {"length not a multiple of 2048",
         [&](std::vector<u8>& b) {
             put_u32(b, rows + 20 + 8, 2047);       // the second file (size 1)
             // Both lengths change together, so the refusal does not depend on the row and its
             // blob disagreeing.
             put_u32(b, blob_rows + 48 + 8, 2047);  // its blob agrees with the row
             resign(b);
         }},
        {"length of size + 2048",
         [&](std::vector<u8>& b) {
             // Lowers the size of the first file from 5000 to 4096 while 6144 bytes stay held.
             // That leaves a whole spare sector, and the padding must be shorter than 2048 bytes.
             put_u32(b, rows + 4, 4096);
             resign(b);
         }},
        {"blob past the data area",
         [&](std::vector<u8>& b) {
             // Moves the first blob to 8 bytes before the end of the data area, far too late for
             // its 6144 bytes.
             put_u32(b, blob_rows, static_cast<u32>(pack.data.size()) - 8);
             resign(b);
         }},
        {"file naming a missing blob",
         [&](std::vector<u8>& b) {
             // Offset 16 of a file row is its blob index; the pack has three blobs, so 9 names
             // none.
             put_u32(b, rows + 16, 9);
             resign(b);
         }},
        {"derived row naming a missing file",
         [&](std::vector<u8>& b) {
             // The derived row follows the three 20-byte file rows and begins with its file index.
             // Valid values are 0 to 2.
             put_u32(b, rows + 60, 3);
             resign(b);
         }},
        {"forged S near 2^64",
         [](std::vector<u8>& b) {
             // The last eight header bytes hold the size of the data area. Adding the 32 digest
             // bytes to 2^64 - 32 wraps to 0, so a plain sum would come out far too small.
             for (int i = 0; i < 8; ++i) b[56 + i] = 0xFF;
             b[56] = 0xE0;  // 2^64 - 32
         }},
        {"counts past the file",
         [](std::vector<u8>& b) {
             // The blob count. At 48 bytes a row, the tables would be far larger than the file.
             put_u32(b, 20, 0xFFFFFFFFu);
         }},
        {"shorter than a header", [](std::vector<u8>& b) { b.resize(63); }},
    };
    for (const Case& c : cases) {
        // Each case starts from the good bytes, so the changes do not add up.
        std::vector<u8> bytes = good;
        c.change(bytes);
        write_all(path, bytes);
        EXPECT_EQ(resident_pack_read_file(path, kKey, c.file_count), nullptr) << c.name;
    }
    // The unchanged bytes are read with the same path and key, which shows that the refusals came
    // from the changes.
    write_all(path, good);
    EXPECT_NE(resident_pack_read_file(path, kKey, 3), nullptr);
    fs::remove(path);
    EXPECT_EQ(resident_pack_read_file(path, kKey, 3), nullptr) << "missing file";
}

TEST(ResidentPackFile, AFailedWriteLeavesNoTemporaryFile) {
    const fs::path dir = temp_pack("blocked");
    fs::create_directories(dir);
    const std::string final_path = (dir / "x.pack").string();
    fs::create_directory(final_path);  // a folder stands where the file goes
    // With an entry inside, the folder cannot be removed as an empty one to make room for the
    // file.
    fs::create_directory(final_path + "/inside");
    try {
        resident_pack_write_file(sample_pack(false), kKey, final_path);
        ADD_FAILURE() << "a publish over a folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot publish " + final_path);
    }
    // The temporary file stands beside the final one, with the process id and ".tmp" added to its
    // name; it must be gone after the failure.
    EXPECT_FALSE(fs::exists(final_path + "." + std::to_string(::getpid()) + ".tmp"));
    fs::remove_all(dir);
}

// Mutated packs, with the table digest recomputed in half the rounds so the
// mutations reach the row checks: each read refuses the file, or gives a
// pack whose every row and blob holds (ASan sees every byte touched).
TEST(ResidentPackFuzz, MutatedPacksAreRefusedOrHoldEveryCheck) {
    const std::string path = temp_pack("fuzz.pack");
    resident_pack_write_file(sample_pack(true), kKey, path);
    const std::vector<u8> good = read_all(path);
    FuzzLoop loop(300, 0x68u);
    // Seeded from the loop, so a failing run can be repeated with the same seed.
    std::mt19937 rng(loop.seed());
    u32 accepted = 0;
    while (loop.next()) {
        std::vector<u8> bytes = good;
        // One to four edits are combined in a round, so an edit may meet a file that an earlier
        // one cut short, even to nothing. That is why the cases below check the size first.
        const u32 edits = 1 + rng() % 4;
        for (u32 i = 0; i < edits; ++i) {
            switch (rng() % 5) {
            case 0:
                if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<u8>(1u << (rng() % 8));
                break;
            // The new size lies between 0 and 63 bytes more than before; added bytes are zero.
            case 1: bytes.resize(rng() % (bytes.size() + 64), 0); break;
            case 2:
                // Sets one of the three row counts, at offsets 12, 16 and 20, to a value from 0 to
                // 7.
                if (bytes.size() >= 64) put_u32(bytes, 12 + 4 * (rng() % 3), rng() % 8);
                break;
            case 3:
                // Overwrites one of the 48 words from offset 64 to 255, where the rows are. Two
                // times in three the value is below 16384, close to the real offsets and sizes, so
                // that some changes give plausible rows.
                if (bytes.size() >= 256) put_u32(bytes, 64 + 4 * (rng() % 48), rng() % 3 ? rng() % 16384 : rng());
                break;
            default:
                if (bytes.size() >= 64) for (int k = 0; k < 8; ++k) bytes[56 + k] = static_cast<u8>(rng());
            }
        }
        if (rng() % 2 && bytes.size() >= 64) resign(bytes);
        write_all(path, bytes);
        // The expected count is taken from the unchanged file, so a pack with an altered file
        // count is refused.
        const auto pack = resident_pack_read_file(path, kKey, get_u32(good, 12));
        // A refusal is a correct outcome; the checks below apply to the packs that were accepted.
        if (!pack) continue;
        ++accepted;
        const u64 s = pack->data.size();
        for (const ResidentBlob& b : pack->blobs) {
            // Asserted before the hash, which would otherwise read past the data area.
            ASSERT_LE(b.offset + b.size, s);
            u8 digest[32];
            sha256(pack->data.data() + b.offset, b.size, digest);
            ASSERT_EQ(std::memcmp(digest, b.sha256.data(), 32), 0);
        }
        for (u32 i = 0; i < pack->files.size(); ++i) {
            const ResidentFile& f = pack->files[i];
            ASSERT_LT(f.blob, pack->blobs.size());
            ASSERT_EQ(f.length % 2048, 0u);
            // The held length is the size rounded up to whole sectors, with less than one sector
            // of padding.
            ASSERT_TRUE(f.size <= f.length && f.length - f.size < 2048);
            const u8* bytes = resident_pack_file_data(pack.get(), i, nullptr, nullptr);
            // volatile keeps the compiler from dropping reads whose result nobody uses.
            volatile u8 sink = 0;
            for (u32 k = 0; k < f.length; k += 512) sink = sink + bytes[k];
            u32 found = 0;
            // A changed row can give two files the same lba, so the answer may be another file
            // than this one. The lba is therefore compared and not the index. No answer is allowed
            // as well, for a file with no bytes held.
            if (const u8* served = resident_pack_find(pack.get(), f.lba, 1, &found)) {
                const ResidentFile& g = pack->files[found];
                ASSERT_TRUE(g.lba == f.lba && g.length >= 1);
                sink = sink + served[0];
            }
        }
        for (const ResidentDerived& d : pack->derived) ASSERT_TRUE(d.blob < pack->blobs.size() && d.file < 3);
    }
    // Without this the test would pass even if the reader refused every round and the checks above
    // never ran.
    EXPECT_GT(accepted, 0u) << "no round kept a readable pack";
    fs::remove(path);
}

}  // namespace resident_pack_test
