// Canonical Huffman codes of CHD: the longest codes get the smallest values.
#include "media/chd/chd_bits.h"

// Turns code lengths into a direct lookup table and decodes symbols through it. Both import
// methods read the lengths from the bit stream and finish with build, which must succeed before
// decode may index the table. The huff form first builds a small 24-symbol decoder and reads the
// real lengths through that.
bool ChdHuffman::build() {
    u32 histogram[33] = {};
    for (u8 len : lengths_) {
        if (len > max_bits_) return false;
        ++histogram[len];
    }
    u32 start = 0;
    for (int len = 32; len > 0; --len) {
        u32 next = (start + histogram[len]) >> 1;
        // The codes of one length must pair up into prefixes of the next shorter one; only length
        // 1 may be left incomplete. Lengths 1, 2, 2 give the codes 1, 00 and 01.
        if (len != 1 && next * 2 != start + histogram[len]) return false;
        histogram[len] = start;
        start = next;
    }
    lookup_.assign(size_t{1} << max_bits_, 0);
    for (size_t symbol = 0; symbol < lengths_.size(); ++symbol) {
        int len = lengths_[symbol];
        if (len == 0) continue;
        // histogram now holds the next free code of each length.
        u32 code = histogram[len]++;
        int shift = max_bits_ - len;
        // A short code fills every slot that begins with it: code 01 with max_bits_ 3 takes slots
        // 2 and 3.
        size_t first = static_cast<size_t>(code) << shift;
        size_t last = first + (size_t{1} << shift);
        if (last > lookup_.size()) return false;
        for (size_t i = first; i < last; ++i) lookup_[i] = static_cast<u32>(symbol << 5) | static_cast<u32>(len);
    }
    return true;
}

int ChdHuffman::decode(ChdBitReader& bits) const {
    u32 entry = lookup_[bits.peek(max_bits_)];
    // A zero length marks an unfilled slot; no bits are consumed then.
    if ((entry & 31) == 0) return -1;
    bits.skip(static_cast<int>(entry & 31));
    return static_cast<int>(entry >> 5);
}

bool ChdHuffman::import_tree_rle(ChdBitReader& bits) {
    const int field = max_bits_ >= 16 ? 5 : max_bits_ >= 8 ? 4 : 3;
    size_t node = 0;
    while (node < lengths_.size()) {
        u32 v = bits.read(field);
        // The value 1 is the escape: 1, 1 stands for a single length 1, while 1, 5, 2 stands for
        // five lengths of 5.
        if (v != 1) {
            lengths_[node++] = static_cast<u8>(v);
            continue;
        }
        u32 w = bits.read(field);
        if (w == 1) {
            lengths_[node++] = 1;
            continue;
        }
        u32 repeat = bits.read(field) + 3;
        if (node + repeat > lengths_.size()) return false;
        while (repeat--) lengths_[node++] = static_cast<u8>(w);
    }
    return build();
}

bool ChdHuffman::import_tree_huffman(ChdBitReader& bits) {
    ChdHuffman small(24, 6);
    std::vector<u8>& sl = small.lengths();
    sl[0] = static_cast<u8>(bits.read(3));
    u32 start = bits.read(3) + 1;
    u32 count = 0;
    for (u32 i = 1; i < 24; ++i) {
        // A count of 7 ends the list, and all later lengths stay 0.
        if (i < start || count == 7) {
            sl[i] = 0;
        } else {
            count = bits.read(3);
            sl[i] = static_cast<u8>(count == 7 ? 0 : count);
        }
    }
    if (!small.build()) return false;

    constexpr int kRleBits = 8;  // bits to hold 256 - 9
    u8 last = 0;
    size_t node = 0;
    while (node < lengths_.size()) {
        int v = small.decode(bits);
        if (v < 0 || bits.overflowed()) return false;
        if (v != 0) {
            last = static_cast<u8>(v - 1);
            lengths_[node++] = last;
            continue;
        }
        u32 run = bits.read(3) + 2;
        // Three bits reach at most 7 + 2 = 9, which asks for eight more bits: 9 and then 20 make a
        // run of 29.
        if (run == 9) run += bits.read(kRleBits);
        // A run that is too long is cut at the table's end, whereas import_tree_rle rejects it.
        for (; run != 0 && node < lengths_.size(); --run) lengths_[node++] = last;
    }
    return build();
}
