// CHD v5 container: header, hunk map, metadata chain and hunk reads.
#include "media/chd/chd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/chd/chd_bits.h"
#include "media/chd/chd_codecs.h"

namespace {

constexpr u32 kHeaderBytes = 124;
// These limits bound the memory a header can ask for: at most 1 MiB for a hunk and 4194304 map
// entries.
constexpr u32 kMaxHunkBytes = 1u << 20;
constexpr u64 kMaxHunks = 1u << 22;
// Copies that refer to each other, or a metadata chain that leads back to itself, would loop
// forever; the two hop limits end such walks with a failure.
constexpr int kMaxSelfHops = 64;
constexpr int kMaxMetadataHops = 4096;

// Hunk kinds after the map is expanded.
enum HunkKind : u8 {
    // Kinds 0 to 3 index ChdFile::compressors, and 0 to 6 are also the bytes the map's CRC is
    // computed over, so these values must not be renumbered.
    kCodec0 = 0, kCodec1, kCodec2, kCodec3,
    kStored = 4,    // raw, with a CRC
    kSelf = 5,      // copy of another hunk
    kParent = 6,    // needs a parent image: refused
    kStoredNoCrc,   // uncompressed map: raw without a CRC
    kZero,          // uncompressed map: never written, reads as zeros
};

struct MapEntry {
    u8 kind = kZero;
    u32 length = 0;
    u64 offset = 0;  // file offset, hunk number for kSelf
    u16 crc = 0;
};

// Reads a big-endian number of up to 8 bytes: 00 00 01 02 gives 258.
u64 be(const u8* p, int bytes) {
    u64 v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

struct ChdFile {
    int fd = -1;
    u64 file_size = 0;
    u32 compressors[4] = {};
    u64 logical_bytes = 0;
    u64 map_offset = 0;
    u64 meta_offset = 0;
    u32 hunk_bytes = 0;
    u32 unit_bytes = 0;
    std::vector<MapEntry> map;
    ChdCodecs* codecs = nullptr;
    std::vector<u8> block;
    std::string refusal;  // why the open failed

    // The only cleanup path, also for an open that failed halfway; fd may then still be -1 and
    // codecs null.
    ~ChdFile() {
        if (fd >= 0) ::close(fd);
        chd_codecs_destroy(codecs);
    }
};

namespace {

bool read_at(const ChdFile& f, u64 offset, void* dst, size_t bytes) {
    // Written as a subtraction so that a huge offset or length cannot wrap: in a file of 100
    // bytes, 20 bytes at offset 90 are refused because only 10 are left.
    if (offset > f.file_size || bytes > f.file_size - offset) return false;
    u8* out = static_cast<u8*>(dst);
    // pread may deliver less than was asked, so the loop goes on until all bytes are there. An
    // error or an early end of file fails the whole read.
    while (bytes > 0) {
        ssize_t got = ::pread(f.fd, out, bytes, static_cast<off_t>(offset));
        if (got <= 0) return false;
        out += got;
        offset += static_cast<u64>(got);
        bytes -= static_cast<size_t>(got);
    }
    return true;
}

bool load_uncompressed_map(ChdFile& f, u64 hunks) {
    // Four bytes per hunk cannot exceed the file itself; testing this first avoids reserving a
    // table for a false hunk count.
    if (hunks * 4 > f.file_size) return false;
    std::vector<u8> raw(hunks * 4);
    if (!read_at(f, f.map_offset, raw.data(), raw.size())) return false;
    f.map.resize(hunks);
    for (u64 h = 0; h < hunks; ++h) {
        u64 v = be(&raw[h * 4], 4);
        MapEntry& e = f.map[h];
        if (v == 0) {
            e.kind = kZero;
        } else {
            e.kind = kStoredNoCrc;
            // Entries count in hunks, not bytes: with 4096-byte hunks a value of 3 means offset
            // 12288.
            e.offset = v * f.hunk_bytes;
            e.length = f.hunk_bytes;
        }
    }
    return true;
}

// The packed map is one bit stream: first a Huffman tree, then the types of all hunks, then the
// fields of each hunk in the same order. The two loops must therefore run one after the other over
// the same reader.
bool load_compressed_map(ChdFile& f, u64 hunks) {
    u8 header[16];
    if (!read_at(f, f.map_offset, header, sizeof header)) return false;
    const u64 map_bytes = be(header, 4);
    // Where the first block starts. Block offsets are not stored one by one; each is the sum of
    // the lengths before it.
    u64 cur = be(header + 4, 6);
    const u16 map_crc = static_cast<u16>(be(header + 10, 2));
    const int length_bits = header[12], self_bits = header[13], parent_bits = header[14];
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return false;
    // Even run-length codes cover at most 274 hunks for a few bits.
    if (hunks > (map_bytes + 1) * 8 * 274) return false;
    if (map_bytes > f.file_size - std::min(f.file_size, f.map_offset + 16)) return false;
    std::vector<u8> bits_data(map_bytes);
    if (!read_at(f, f.map_offset + 16, bits_data.data(), bits_data.size())) return false;

    ChdBitReader bits(bits_data.data(), bits_data.size());
    ChdHuffman tree(16, 8);
    if (!tree.import_tree_rle(bits)) return false;

    std::vector<u8> types(hunks);
    u8 last = 0;
    u32 repeat = 0;
    for (u64 h = 0; h < hunks; ++h) {
        if (repeat > 0) {
            types[h] = last;
            --repeat;
            continue;
        }
        if (bits.overflowed()) return false;
        int s = tree.decode(bits);
        if (s < 0) return false;
        if (s == 7 || s == 8) {
            int n = tree.decode(bits);
            if (n < 0) return false;
            if (s == 7) {
                // The current hunk takes the last type as well, so n = 0 covers three hunks: this
                // one and two repeats.
                repeat = static_cast<u32>(n) + 2;
            } else {
                int lo = tree.decode(bits);
                if (lo < 0) return false;
                // Long runs take two more symbols: n = 1 and lo = 4 give 18 + 16 + 4 = 38 repeats
                // after this hunk.
                repeat = 18 + 16 * static_cast<u32>(n) + static_cast<u32>(lo);
            }
            types[h] = last;
        } else {
            if (s >= 14) return false;
            types[h] = last = static_cast<u8>(s);
        }
    }

    f.map.resize(hunks);
    // The stored CRC covers the expanded table, not the packed bits, so the table is rebuilt with
    // 12 bytes per hunk: kind, 3 of length, 6 of offset, 2 of CRC.
    std::vector<u8> expanded(hunks * 12);
    u64 last_self = 0, last_parent = 0;
    const u64 units_per_hunk = f.hunk_bytes / f.unit_bytes;
    for (u64 h = 0; h < hunks; ++h) {
        MapEntry& e = f.map[h];
        u8 t = types[h];
        switch (t) {
        case 0: case 1: case 2: case 3:
            e.kind = t;
            e.length = bits.read(length_bits);
            e.crc = static_cast<u16>(bits.read(16));
            e.offset = cur;
            cur += e.length;
            break;
        case 4:
            e.kind = kStored;
            e.length = f.hunk_bytes;
            e.crc = static_cast<u16>(bits.read(16));
            e.offset = cur;
            cur += f.hunk_bytes;
            break;
        case 5:
            e.kind = kSelf;
            e.offset = last_self = bits.read(self_bits);
            break;
        case 6:
            // Parent entries are decoded in full although chd_read_hunk refuses them, because the
            // CRC needs their offsets too. These count in units.
            e.kind = kParent;
            e.offset = last_parent = bits.read(parent_bits);
            break;
        case 9:
            e.kind = kSelf;
            e.offset = last_self;
            break;
        case 10:
            e.kind = kSelf;
            // Types 9 and 10 take no bits: after a copy of hunk 40, type 9 means 40 again and type
            // 10 means 41.
            e.offset = ++last_self;
            break;
        case 11:
            e.kind = kParent;
            e.offset = last_parent = h * units_per_hunk;
            break;
        case 12:
            e.kind = kParent;
            e.offset = last_parent;
            break;
        case 13:
            e.kind = kParent;
            e.offset = last_parent += units_per_hunk;
            break;
        default:
            return false;
        }
        u8* x = &expanded[h * 12];
        // The short types 9 to 13 go into the table as the plain kinds 5 and 6 they stand for.
        x[0] = e.kind;
        for (int i = 0; i < 3; ++i) x[1 + i] = static_cast<u8>(e.length >> (16 - 8 * i));
        for (int i = 0; i < 6; ++i) x[4 + i] = static_cast<u8>(e.offset >> (40 - 8 * i));
        x[10] = static_cast<u8>(e.crc >> 8);
        x[11] = static_cast<u8>(e.crc);
    }
    if (bits.overflowed()) return false;
    if (chd_crc16(expanded.data(), expanded.size()) != map_crc) {
        f.refusal = "has a hunk map that fails its CRC check (the file is damaged)";
        return false;
    }
    return true;
}

bool parse_header(ChdFile& f) {
    u8 h[kHeaderBytes];
    // Only 16 bytes are read at first, enough for the tag, length and version, so a file of
    // another version is named as such before the full header is required.
    if (!read_at(f, 0, h, 16) || std::memcmp(h, "MComprHD", 8) != 0) {
        f.refusal = "is not a CHD file (no \"MComprHD\" tag at its start)";
        return false;
    }
    const u64 version = be(h + 12, 4);
    if (version != 5) {
        f.refusal = "is a version " + std::to_string(version) + " CHD; only version 5 can be read";
        return false;
    }
    if (be(h + 8, 4) != kHeaderBytes || !read_at(f, 0, h, sizeof h)) {
        f.refusal = "has a damaged or cut CHD header";
        return false;
    }
    for (int i = 0; i < 4; ++i) f.compressors[i] = static_cast<u32>(be(h + 16 + 4 * i, 4));
    f.logical_bytes = be(h + 32, 8);
    f.map_offset = be(h + 40, 8);
    f.meta_offset = be(h + 48, 8);
    f.hunk_bytes = static_cast<u32>(be(h + 56, 4));
    f.unit_bytes = static_cast<u32>(be(h + 60, 4));
    for (int i = 104; i < 124; ++i) {
        if (h[i] != 0) {
            f.refusal = "is a CHD that needs a parent image, which cannot be used";
            return false;
        }
    }
    // The zero tests stand before the remainder here and protect the later divisions by both sizes
    // as well.
    if (f.hunk_bytes == 0 || f.hunk_bytes > kMaxHunkBytes || f.unit_bytes == 0 ||
        f.hunk_bytes % f.unit_bytes != 0) {
        f.refusal = "has a hunk size of " + std::to_string(f.hunk_bytes) + " bytes (unit " +
                    std::to_string(f.unit_bytes) + " bytes), which cannot be used";
        return false;
    }
    if (f.map_offset >= f.file_size || f.meta_offset >= f.file_size) {
        f.refusal = "is cut: its hunk map or metadata lies past its end";
        return false;
    }
    return true;
}

}  // namespace

// Gives the caller a handle to release with chd_close, or null. On failure the reason is a phrase
// that continues a sentence about the file; for a null path it is left unset.
ChdFile* chd_open(const char* path, std::string* reason) {
    if (!path) return nullptr;
    ChdFile* f = new ChdFile;
    f->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool ok = f->fd >= 0 && ::fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) f->refusal = "cannot be opened as a file";
    if (ok) {
        f->file_size = static_cast<u64>(st.st_size);
        ok = parse_header(*f);
    }
    if (ok) {
        // Rounds up so that a partly filled last hunk counts: 10000 bytes in 4096-byte hunks make
        // 3.
        u64 hunks = (f->logical_bytes + f->hunk_bytes - 1) / f->hunk_bytes;
        ok = hunks <= kMaxHunks &&
             (f->compressors[0] == 0 ? load_uncompressed_map(*f, hunks) : load_compressed_map(*f, hunks));
        // The general text is used only when the map loader has not already given a more exact
        // reason.
        if (!ok && f->refusal.empty()) f->refusal = "has a damaged or cut hunk map";
    }
    if (!ok) {
        if (reason) *reason = f->refusal;
        delete f;
        return nullptr;
    }
    f->codecs = chd_codecs_create();
    return f;
}

void chd_close(ChdFile* file) { delete file; }

u32 chd_hunk_bytes(const ChdFile* file) { return file ? file->hunk_bytes : 0; }
u32 chd_hunk_count(const ChdFile* file) { return file ? static_cast<u32>(file->map.size()) : 0; }

ChdStatus chd_read_metadata(ChdFile* f, const char tag[4], u32 index, u8* out, u32 capacity, u32* length) {
    if (!f || !tag) return ChdStatus::error;
    u64 offset = f->meta_offset;
    u32 seen = 0;
    for (int hops = 0; offset != 0; ++hops) {
        u8 h[16];
        if (hops > kMaxMetadataHops || !read_at(*f, offset, h, sizeof h)) return ChdStatus::error;
        const u32 payload = static_cast<u32>(be(h + 5, 3));
        // Only entries with the wanted tag are counted, so index 0 is the first of that tag
        // wherever it stands in the chain.
        if (std::memcmp(h, tag, 4) == 0 && seen++ == index) {
            u32 copy = payload < capacity ? payload : capacity;
            if (out && copy > 0 && !read_at(*f, offset + 16, out, copy)) return ChdStatus::error;
            // Reports the full payload length even if less was copied, so a call with capacity 0
            // tells how large a buffer is needed.
            if (length) *length = payload;
            return ChdStatus::ok;
        }
        offset = be(h + 8, 8);
    }
    return ChdStatus::not_found;
}

// The buffer needs room for hunk_bytes. After a false result it may already hold data that failed
// the CRC and must not be used.
bool chd_read_hunk(ChdFile* f, u32 hunk, u8* out) {
    if (!f || !out) return false;
    for (int hops = 0; hops <= kMaxSelfHops; ++hops) {
        if (hunk >= f->map.size()) return false;
        const MapEntry& e = f->map[hunk];
        switch (e.kind) {
        case kZero:
            std::memset(out, 0, f->hunk_bytes);
            return true;
        case kStoredNoCrc:
            return read_at(*f, e.offset, out, f->hunk_bytes);
        case kStored:
            return read_at(*f, e.offset, out, f->hunk_bytes) && chd_crc16(out, f->hunk_bytes) == e.crc;
        case kSelf:
            hunk = static_cast<u32>(e.offset);
            // Tested on the full 64-bit number, since the narrowed value above could fall inside
            // the map by chance.
            if (e.offset >= f->map.size()) return false;
            continue;
        case kParent:
            return false;
        default: {
            const u32 codec = f->compressors[e.kind];
            if (codec == 0) return false;
            // The block buffer belongs to the handle and is reused by later reads, so two threads
            // must not read through the same ChdFile at once.
            f->block.resize(e.length);
            if (!read_at(*f, e.offset, f->block.data(), e.length)) return false;
            return chd_decode_block(f->codecs, codec, f->block.data(), e.length, out, f->hunk_bytes) &&
                   chd_crc16(out, f->hunk_bytes) == e.crc;
        }
        }
    }
    // Reached when a chain of copies is longer than kMaxSelfHops.
    return false;
}
