// The in-memory resident pack: the builder that stores each byte string once,
// and the queries that serve reads from it.
#include "mods/resident/pack.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/hash/hash.h"
#include "platform/vmem.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// ---- The data area -------------------------------------------------------

namespace {

// 2 MiB; smaller blocks do not ask for huge pages.
constexpr u64 kHugePageBytes = 2u << 20;

// Under AddressSanitizer the bytes past the size are poisoned, so a read
// past the data area is caught although the block is the host's own memory.
void mark_used(const u8* block, u64 size, u64 capacity) {
#if defined(__SANITIZE_ADDRESS__)
    // Both marks are needed on each change: the used part may have been poisoned at an earlier,
    // smaller size.
    if (!block) return;
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    ASAN_POISON_MEMORY_REGION(block + size, capacity - size);
#else
    (void)block, (void)size, (void)capacity;
#endif
}

}  // namespace

// Copies the contents, not the capacity; copying an empty object allocates nothing.
ResidentBytes::ResidentBytes(const ResidentBytes& other) { append(other.block_, other.size_); }

// The source is left empty with a null block, so the block has one owner and is freed once.
ResidentBytes::ResidentBytes(ResidentBytes&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The parameter is taken by value, so it is already a copy or a moved object. After the swaps it
// holds the old block and frees it on return, which also makes self-assignment work.
ResidentBytes& ResidentBytes::operator=(ResidentBytes other) noexcept {
    std::swap(block_, other.block_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

ResidentBytes::~ResidentBytes() {
    // Lifts the poison before the memory goes back, so that later users of these addresses do not
    // trip over it.
    mark_used(block_, capacity_, capacity_);
    vmem_free(block_, capacity_);
}

void ResidentBytes::reserve(u64 n) {
    if (n <= capacity_) return;
    // At least doubling keeps repeated appends cheap: from 4096, a request for 5000 gives 8192,
    // and one for 10000 gives 10000.
    const u64 capacity = std::max({n, capacity_ * 2, u64{4096}});
    auto* block = static_cast<u8*>(vmem_alloc_zeroed(capacity));
    // Thrown before any member changes, so the old contents survive a failed allocation.
    if (!block) throw std::bad_alloc();
    if (capacity >= kHugePageBytes) vmem_prefer_huge_pages(block, capacity);
    if (size_) std::memcpy(block, block_, size_);
    mark_used(block_, capacity_, capacity_);
    vmem_free(block_, capacity_);
    block_ = block;
    capacity_ = capacity;
}

// Bytes from size to capacity are kept zero: new blocks start zeroed and shrinking clears what it
// gives up. Growth therefore needs no fill. Shrinking keeps the block.
void ResidentBytes::resize(u64 n) {
    reserve(n);
    // Opens the larger of the two sizes, because a shrink from 100 to 40 still has to write bytes
    // 40 to 99.
    mark_used(block_, std::max(n, size_), capacity_);
    if (n < size_) std::memset(block_ + n, 0, size_ - n);  // reads as zero when it grows again
    size_ = n;
    mark_used(block_, size_, capacity_);
}

// The source must not lie inside this object, because resize may free the old block before the
// copy. A count of 0 returns before the pointer is used.
void ResidentBytes::append(const u8* bytes, u64 count) {
    if (!count) return;
    const u64 at = size_;
    resize(size_ + count);
    std::memcpy(block_ + at, bytes, count);
}

bool operator==(const ResidentBytes& a, const ResidentBytes& b) {
    // The size test keeps null blocks of empty objects away from memcmp; capacity plays no part.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.block_, b.block_, a.size_) == 0);
}

// ---- Building --------------------------------------------------------------

u32 resident_pack_add_blob(ResidentPackBuilder* builder, const u8* bytes, u32 count) {
    // Contents already stored return the index of the first copy, so several files and derived
    // rows can share one blob.
    ResidentDigest digest;
    sha256(bytes, count, digest.data());
    if (const auto found = builder->dedup.find(digest); found != builder->dedup.end()) return found->second;
    ResidentPack& pack = builder->pack;
    // Rounds up to a multiple of 16: a size of 20 gives 32, and 32 stays 32. The resize below
    // fills the gap with zeros.
    const u64 offset = (static_cast<u64>(pack.data.size()) + 15) & ~15ull;
    // Checked before the data area grows, so a refused blob leaves the pack as it was.
    if (offset + count > RESIDENT_PACK_DATA_LIMIT) throw std::runtime_error("pack size limit");
    pack.data.resize(offset);
    pack.data.append(bytes, count);
    const u32 index = static_cast<u32>(pack.blobs.size());
    pack.blobs.push_back(ResidentBlob{offset, count, digest});
    builder->dedup.emplace(digest, index);
    return index;
}

// Turns exceptions from storing the blob into a 0 result with the text in builder->error. Refused
// arguments also give 0 but leave that text alone. Null bytes are accepted only with a count of 0.
int resident_pack_add_derived(ResidentPackBuilder* builder, u32 file, u32 tag, const u8* extra, const u8* bytes,
                              u32 count) {
    if (!builder || file >= builder->file_count || (!bytes && count)) return 0;
    u32 blob = 0;
    try {
        blob = resident_pack_add_blob(builder, bytes, count);
    } catch (const std::exception& e) {
        builder->error = e.what();
        return 0;
    }
    ResidentDerived row{file, tag, {}, blob};
    // A null extra leaves the field zeroed; otherwise the caller must supply as many bytes as the
    // field holds.
    if (extra) std::memcpy(row.extra.data(), extra, row.extra.size());
    builder->pack.derived.push_back(row);
    return 1;
}

// Must run after the last change to files, because resident_pack_find relies on these tables.
// Start sectors 300, 100, 200 give lba_index 1, 2, 0 and lba_sorted 100, 200, 300, so one position
// in both names the same file.
void resident_pack_finalize(ResidentPack* pack) {
    const std::vector<ResidentFile>& files = pack->files;
    pack->lba_index.resize(files.size());
    for (u32 i = 0; i < pack->lba_index.size(); ++i) pack->lba_index[i] = i;
    std::sort(pack->lba_index.begin(), pack->lba_index.end(),
              [&](u32 a, u32 b) { return files[a].lba < files[b].lba; });
    pack->lba_sorted.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) pack->lba_sorted[i] = files[pack->lba_index[i]].lba;
    pack->modified_count = static_cast<u32>(
        std::count_if(files.begin(), files.end(), [](const ResidentFile& f) { return f.digest_match == 0; }));
}

u32 resident_pack_file_count(const ResidentPack* pack) {
    return pack ? static_cast<u32>(pack->files.size()) : 0;
}

// The outputs are written only on success, and each may be null. The pointer goes stale if the
// data area grows and moves.
const u8* resident_pack_file_data(const ResidentPack* pack, u32 index, u32* size, u32* length) {
    if (!pack || index >= pack->files.size()) return nullptr;
    const ResidentFile& f = pack->files[index];
    if (size) *size = f.size;
    if (length) *length = f.length;
    return pack->data.data() + pack->blobs[f.blob].offset;
}

// 0 also stands for a missing pack or a bad index, so it does not prove that a file starts at
// sector 0.
u32 resident_pack_file_lba(const ResidentPack* pack, u32 index) {
    return pack && index < pack->files.size() ? pack->files[index].lba : 0;
}

u32 resident_pack_file_digest_match(const ResidentPack* pack, u32 index) {
    return pack && index < pack->files.size() ? pack->files[index].digest_match : 0;
}

u32 resident_pack_modified_count(const ResidentPack* pack) { return pack ? pack->modified_count : 0; }

// The count is in bytes, and the whole read must lie within one file; one that runs on into the
// next file gets null.
const u8* resident_pack_find(const ResidentPack* pack, u32 lba, u32 count, u32* file) {
    if (!pack) return nullptr;
    const auto after = std::upper_bound(pack->lba_sorted.begin(), pack->lba_sorted.end(), lba);
    if (after == pack->lba_sorted.begin()) return nullptr;
    // Takes the last file starting at or before lba. With starts 100, 200, 300 and lba 250,
    // upper_bound stops at 300 and the step back gives 200.
    const u32 index = pack->lba_index[after - pack->lba_sorted.begin() - 1];
    const ResidentFile& f = pack->files[index];
    const u64 offset = static_cast<u64>(lba - f.lba) * RESIDENT_SECTOR_BYTES;
    // The first test keeps the subtraction from wrapping when lba lies past the file's end, as in
    // a gap between files.
    if (offset > f.length || count > f.length - offset) return nullptr;
    if (file) *file = index;
    return pack->data.data() + pack->blobs[f.blob].offset + offset;
}

u32 resident_pack_derived_count(const ResidentPack* pack) {
    return pack ? static_cast<u32>(pack->derived.size()) : 0;
}

const u8* resident_pack_derived(const ResidentPack* pack, u32 index, u32* file, u32* tag, u8* extra, u32* size) {
    if (!pack || index >= pack->derived.size()) return nullptr;
    const ResidentDerived& d = pack->derived[index];
    const ResidentBlob& blob = pack->blobs[d.blob];
    if (file) *file = d.file;
    if (tag) *tag = d.tag;
    // Copies the full extra field, so the caller's buffer must be at least that large.
    if (extra) std::memcpy(extra, d.extra.data(), d.extra.size());
    if (size) *size = blob.size;
    return pack->data.data() + blob.offset;
}

void append_u32_le(std::vector<u8>& bytes, u32 value) {
    // Low byte first whatever the host's byte order: 0x11223344 appends 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(value >> (8 * i)));
}
