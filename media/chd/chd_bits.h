// MSB-first bit reader and the canonical Huffman decoder of CHD maps and the
// huff codec (codes assigned longest first).
#pragma once

#include <cstddef>
#include <vector>

#include "kelvane/types.h"

class ChdBitReader {
public:
    ChdBitReader(const u8* data, size_t bytes) : data_(data), bytes_(bytes) {}

    // Peeks or reads count (0..32) bits; past the end the reader yields zeros.
    u32 peek(int count) const {
        if (count == 0) return 0;
        size_t byte = pos_ >> 3;
        u64 window = 0;
        for (size_t i = 0; i < 5; ++i) window = (window << 8) | (byte + i < bytes_ ? data_[byte + i] : 0u);
        int shift = 40 - static_cast<int>(pos_ & 7) - count;
        return static_cast<u32>((window >> shift) & ((u64{1} << count) - 1));
    }
    u32 read(int count) {
        u32 value = peek(count);
        pos_ += static_cast<size_t>(count);
        return value;
    }
    void skip(int count) { pos_ += static_cast<size_t>(count); }
    bool overflowed() const { return pos_ > bytes_ * 8; }
    size_t bit_position() const { return pos_; }

private:
    const u8* data_;
    size_t bytes_;
    size_t pos_ = 0;
};

class ChdHuffman {
public:
    ChdHuffman(int symbols, int max_bits) : lengths_(static_cast<size_t>(symbols), 0), max_bits_(max_bits) {}

    std::vector<u8>& lengths() { return lengths_; }
    int max_bits() const { return max_bits_; }

    // Assigns codes from the lengths and fills the lookup table.
    bool build();
    // Decodes one symbol; -1 when the bits match no code.
    int decode(ChdBitReader& bits) const;

    // Lengths written directly, with an escape for runs (the hunk map's table).
    bool import_tree_rle(ChdBitReader& bits);
    // The huff codec's table, itself Huffman-coded.
    bool import_tree_huffman(ChdBitReader& bits);

private:
    std::vector<u8> lengths_;
    int max_bits_;
    std::vector<u32> lookup_;  // (symbol << 5) | length, indexed by max_bits peeked bits
};
