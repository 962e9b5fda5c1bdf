// The saved form of the tracked uploads ("HDT1"): writer, checking reader and
// loader. Everything is checked before a tracker is touched.
#include "textures/hd_upload_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

namespace {

// Low byte first, keeping 16 bits. The saver has range-checked the values by then, none above
// 1024, so nothing is cut off.
void put_u16(std::vector<u8>* b, u32 v) {
    b->push_back(static_cast<u8>(v));
    b->push_back(static_cast<u8>(v >> 8));
}

// Low word first, which together with hd_payload_put_u32 makes eight little-endian bytes.
void put_u64(std::vector<u8>* b, u64 v) {
    hd_payload_put_u32(b, static_cast<u32>(v));
    hd_payload_put_u32(b, static_cast<u32>(v >> 32));
}

// Reads in two steps: take() claims a number of bytes from what is left, then get() reads them
// without a check. A get() not covered by an earlier take() would run past the block.
struct Reader {
    const u8* p;
    size_t left;
    bool take(size_t n) {
        if (left < n) return false;
        left -= n;
        return true;
    }
    u64 get(size_t bytes) {
        u64 v = 0;
        // Builds the value from single bytes, so neither the alignment of the block nor the host's
        // byte order matters.
        for (size_t i = 0; i < bytes; ++i) v |= u64{p[i]} << (8 * i);
        p += bytes;
        return v;
    }
};

// True when the piece is not empty and lies inside both VRAM and its upload. The position is
// tested before it is subtracted, so the unsigned differences cannot wrap: at x = 1000 a width of
// 24 fits and 25 does not.
bool piece_fits(const HdUploadPiece& p, u32 width, u32 height) {
    return p.w != 0 && p.h != 0 && p.x <= 1023 && p.y <= 511 && p.w <= 1024 - p.x && p.h <= 512 - p.y &&
           p.src_x < width && p.src_y < height && p.w <= width - p.src_x && p.h <= height - p.src_y;
}

}  // namespace

void hd_payload_put_u32(std::vector<u8>* buffer, u32 value) {
    // Low byte first: the magic 0x31544448 is written as 48 44 54 31, which reads "HDT1".
    for (int i = 0; i < 4; ++i) buffer->push_back(static_cast<u8>(value >> (8 * i)));
}

// On success the caller owns a malloc block and releases it with free(). On failure the outputs
// stay null and 0. A null tracker gives a bare 24-byte header with next_seq 1 and no uploads,
// which the reader accepts.
int hd_upload_tracker_save(const HdUploadTracker* t, u8** out_block, size_t* out_size) {
    if (!out_block || !out_size) return 0;
    *out_block = nullptr;
    *out_size = 0;
    try {
        const u64 next_seq = t ? t->next_seq : 1;
        const size_t count = t ? t->uploads.size() : 0;
        if (next_seq == 0 || count > kHdPayloadMaxUploads) return 0;
        size_t pieces = 0;
        if (t)
            for (const HdTrackedUpload& u : t->uploads) {
                // The same limits the reader enforces, tested before a byte is written, so an
                // upload outside them fails the save.
                if (u.seq == 0 || u.seq >= next_seq || u.width < 1 || u.width > 1024 || u.height < 1 ||
                    u.height > 512 || u.pieces.empty())
                    return 0;
                pieces += u.pieces.size();
                if (pieces > kHdPayloadMaxPieces) return 0;
                for (const HdUploadPiece& p : u.pieces)
                    if (!piece_fits(p, u.width, u.height)) return 0;
            }
        // 24 bytes of header, 20 for an upload and 12 for a piece: one upload with one piece takes
        // 56.
        const size_t size = kHdPayloadHeader + 20 * count + 12 * pieces;
        if (size > kHdPayloadMaxBytes) return 0;
        std::vector<u8> b;
        b.reserve(size);
        hd_payload_put_u32(&b, kHdPayloadMagic);
        hd_payload_put_u32(&b, 1);
        put_u64(&b, next_seq);
        hd_payload_put_u32(&b, static_cast<u32>(count));
        // The reserved word; the reader refuses anything but 0.
        hd_payload_put_u32(&b, 0);
        if (t)
            for (const HdTrackedUpload& u : t->uploads) {
                put_u64(&b, u.seq);
                hd_payload_put_u32(&b, u.crc);
                put_u16(&b, u.width);
                put_u16(&b, u.height);
                hd_payload_put_u32(&b, static_cast<u32>(u.pieces.size()));
                // Six halfwords, in the order in which the reader takes them back.
                for (const HdUploadPiece& p : u.pieces)
                    for (u32 v : {p.x, p.y, p.w, p.h, p.src_x, p.src_y}) put_u16(&b, v);
            }
        // b holds at least the header, so this does not ask for zero bytes.
        u8* block = static_cast<u8*>(std::malloc(b.size()));
        if (!block) return 0;
        std::memcpy(block, b.data(), b.size());
        *out_block = block;
        *out_size = b.size();
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Both outputs are optional and are written after the last check, so a refused block changes
// neither. Returns 1 or 0, with running out of memory also giving 0.
int hd_upload_tracker_parse_payload(const u8* block, size_t size, u64* out_next_seq,
                                    std::vector<HdTrackedUpload>* out_uploads) {
    if (!block || size < kHdPayloadHeader || size > kHdPayloadMaxBytes) return 0;
    try {
        Reader r{block, size};
        // The result can be ignored because the size was compared with the header length above.
        r.take(kHdPayloadHeader);
        const u32 magic = static_cast<u32>(r.get(4)), version = static_cast<u32>(r.get(4));
        const u64 next_seq = r.get(8);
        const u32 count = static_cast<u32>(r.get(4)), reserved = static_cast<u32>(r.get(4));
        if (magic != kHdPayloadMagic || version != 1 || next_seq == 0 || reserved != 0 ||
            count > kHdPayloadMaxUploads)
            return 0;
        std::vector<HdTrackedUpload> uploads;
        std::unordered_set<u64> seqs;
        // 64 bits wide, so adding a piece count close to 2^32 cannot wrap round to below the
        // limit.
        u64 pieces_total = 0, largest = 0;
        for (u32 i = 0; i < count; ++i) {
            // The count in the header is not used to reserve memory; a record has to be present in
            // the block before it is read.
            if (!r.take(20)) return 0;
            HdTrackedUpload u;
            u.seq = r.get(8);
            u.crc = static_cast<u32>(r.get(4));
            const u32 width = static_cast<u32>(r.get(2)), height = static_cast<u32>(r.get(2));
            const u32 npieces = static_cast<u32>(r.get(4));
            if (u.seq == 0 || width < 1 || width > 1024 || height < 1 || height > 512 || npieces < 1) return 0;
            pieces_total += npieces;
            if (pieces_total > kHdPayloadMaxPieces) return 0;
            u.width = static_cast<u16>(width);
            u.height = static_cast<u16>(height);
            for (u32 k = 0; k < npieces; ++k) {
                if (!r.take(12)) return 0;
                HdUploadPiece p;
                p.x = static_cast<u32>(r.get(2));
                p.y = static_cast<u32>(r.get(2));
                p.w = static_cast<u32>(r.get(2));
                p.h = static_cast<u32>(r.get(2));
                p.src_x = static_cast<u32>(r.get(2));
                p.src_y = static_cast<u32>(r.get(2));
                if (!piece_fits(p, width, height)) return 0;
                // The pieces of one upload must be disjoint; sharing an edge is allowed.
                for (const HdUploadPiece& q : u.pieces)
                    if (hd_rects_overlap(p.x, p.y, p.w, p.h, q.x, q.y, q.w, q.h)) return 0;
                u.pieces.push_back(p);
            }
            // The bounds are not part of the saved form and are worked out again from the pieces.
            u.bounds = hd_pieces_bounds(u.pieces);
            // The tracker's index maps a seq to one position, so a repeated seq is refused.
            if (!seqs.insert(u.seq).second) return 0;
            largest = std::max(largest, u.seq);
            if (out_uploads) uploads.push_back(std::move(u));
        }
        // Bytes left over are an error. next_seq must lie above the largest seq read, or a later
        // recording could hand out a number already in use.
        if (r.left != 0 || next_seq <= largest) return 0;
        if (out_next_seq) *out_next_seq = next_seq;
        if (out_uploads) *out_uploads = std::move(uploads);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Runs the full set of checks and keeps nothing.
int hd_upload_tracker_payload_valid(const u8* block, size_t size) {
    return hd_upload_tracker_parse_payload(block, size, nullptr, nullptr);
}

// Replaces the uploads and next_seq but leaves the replacement table and the identity alone. With
// a null tracker it merely validates the block. A refused block returns before t is touched.
int hd_upload_tracker_load(HdUploadTracker* t, const u8* block, size_t size) {
    u64 next_seq = 0;
    std::vector<HdTrackedUpload> uploads;
    if (!hd_upload_tracker_parse_payload(block, size, &next_seq, t ? &uploads : nullptr)) return 0;
    if (!t) return 1;
    t->uploads = std::move(uploads);
    t->next_seq = next_seq;
    // Cells, seq_index and dirty are derived data; they still describe the old uploads until this
    // runs.
    hd_tracker_rebuild_index(t);
    return 1;
}
