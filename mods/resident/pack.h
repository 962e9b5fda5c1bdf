// Resident disc packs: chosen files of the mounted disc and the blobs a mod
// derives from them, held in one memory block so that reads of those files
// can be answered from memory, and the ".pack" file they are cached in.
//
// A pack file is little-endian throughout:
//   0   magic "KLVNES01", version 1, F file rows, D derived rows, B blob rows
//   24  the preparation key (32 bytes), then S, the data area's size (u64)
//   64  F x 20-byte file rows, D x 28-byte derived rows, B x 48-byte blob rows
//   T   SHA-256 of bytes 0..T-1 (the table digest)
//   T+32  the data area, S bytes; each blob is covered by its own digest
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/types.h"

inline constexpr char RESIDENT_PACK_MAGIC[] = "KLVNES01";
inline constexpr u32 RESIDENT_PACK_VERSION = 1;
inline constexpr u64 RESIDENT_PACK_DATA_LIMIT = 0x80000000ull;  // 2 GiB
inline constexpr u32 RESIDENT_SECTOR_BYTES = 2048;

using ResidentDigest = std::array<u8, 32>;

// One stored byte string of the data area.
struct ResidentBlob {
    u64 offset = 0;  // a multiple of 16
    u32 size = 0;
    ResidentDigest sha256{};
};

// One disc file held by the pack.
struct ResidentFile {
    u32 lba = 0;           // first sector on the disc
    u32 size = 0;          // bytes as the disc's directory gives them
    u32 length = 0;        // whole sectors held: size raised to a multiple of 2048
    u32 digest_match = 0;  // 1 when the file had an expected digest and matched it
    u32 blob = 0;
};

// A blob derived from one file by the code that prepared the pack.
struct ResidentDerived {
    u32 file = 0;
    u32 tag = 0;
    std::array<u8, 16> extra{};
    u32 blob = 0;
};

// The data area: host memory that reads as zero where nothing was written
// and grows by doubling. Large areas ask for huge pages, so reading a pack
// back is not spent faulting in and clearing 4 KiB pages one by one.
class ResidentBytes {
public:
    ResidentBytes() = default;
    ResidentBytes(const ResidentBytes& other);
    ResidentBytes(ResidentBytes&& other) noexcept;
    ResidentBytes& operator=(ResidentBytes other) noexcept;
    ~ResidentBytes();

    u8* data() { return block_; }
    const u8* data() const { return block_; }
    u64 size() const { return size_; }
    bool empty() const { return size_ == 0; }
    u8 operator[](u64 i) const { return block_[i]; }
    // Grows (new bytes read as zero) or shrinks to n bytes; throws
    // std::bad_alloc when the host refuses the memory.
    void resize(u64 n);
    void append(const u8* bytes, u64 count);
    friend bool operator==(const ResidentBytes& a, const ResidentBytes& b);

private:
    void reserve(u64 n);
    u8* block_ = nullptr;
    u64 size_ = 0;
    u64 capacity_ = 0;
};

struct ResidentPack {
    ResidentBytes data;
    std::vector<ResidentFile> files;  // in the order of the request
    std::vector<ResidentDerived> derived;
    std::vector<ResidentBlob> blobs;
    std::vector<u32> lba_index;  // file indices by ascending lba
    std::vector<u32> lba_sorted; // their lbas, in the same order (the search reads only these)
    u32 modified_count = 0;      // files whose digest_match is 0
};

// Exists while a pack is built; identical byte strings are stored once.
struct ResidentPackBuilder {
    ResidentPack pack;
    std::map<ResidentDigest, u32> dedup;
    u32 file_count = 0;  // bounds the file index of a derived blob
    std::string error;
};

// Stores the bytes (or finds an identical blob) and returns the blob index.
// Throws std::runtime_error("pack size limit") when the data area would pass
// 2 GiB.
u32 resident_pack_add_blob(ResidentPackBuilder* builder, const u8* bytes, u32 count);
// 1 when the derived row was added; 0 for a bad file index, null bytes with a
// count, or a full data area (its reason then stands in builder->error).
// extra is 16 bytes or null.
int resident_pack_add_derived(ResidentPackBuilder* builder, u32 file, u32 tag, const u8* extra, const u8* bytes,
                              u32 count);
// Builds the lba index and the modified count once the file table is complete.
void resident_pack_finalize(ResidentPack* pack);

// Queries: a null pack or an index past the table gives 0 (or null) and
// leaves the outputs untouched; every output is optional.
u32 resident_pack_file_count(const ResidentPack* pack);
const u8* resident_pack_file_data(const ResidentPack* pack, u32 index, u32* size, u32* length);
u32 resident_pack_file_lba(const ResidentPack* pack, u32 index);
u32 resident_pack_file_digest_match(const ResidentPack* pack, u32 index);
u32 resident_pack_modified_count(const ResidentPack* pack);
// count bytes starting at sector lba, all inside one held file; else null.
const u8* resident_pack_find(const ResidentPack* pack, u32 lba, u32 count, u32* file);
u32 resident_pack_derived_count(const ResidentPack* pack);
// extra receives 16 bytes.
const u8* resident_pack_derived(const ResidentPack* pack, u32 index, u32* file, u32* tag, u8* extra, u32* size);

void append_u32_le(std::vector<u8>& bytes, u32 value);

// Writes the pack under "<final>.<pid>.tmp" and renames it over the final
// path, file and folder synced. Throws the file system's error when the
// folder cannot be made, "cannot write <temporary>" or "cannot publish
// <final>" (the temporary file is removed first).
void resident_pack_write_file(const ResidentPack& pack, const ResidentDigest& key, const std::string& final_path);
// Reads a pack file back; null when any count, size, digest or row check
// fails. Nothing is allocated before the header's sizes agree with the file.
std::unique_ptr<ResidentPack> resident_pack_read_file(const std::string& path, const ResidentDigest& key,
                                                      u32 file_count);
