// Test-side MDEC encoder and reference decoder. Everything here follows the
// textbook JPEG conventions (zigzag over rows, orthonormal DCT, YCbCr with
// the ITU-R 601 weights); the device must agree with it within rounding.
#include "mdec_codec.h"

#include <algorithm>
#include <cmath>

#include "gpu/mdec.h"

namespace mdec_test {

// Turns pictures into MDEC codes, decodes such codes in floating point as a yardstick, and runs
// the same codes through the device's data port. The encoder cuts a picture into 8 by 8 blocks
// centred on 0, transforms and quantizes each, and writes run and value pairs in zigzag order;
// reference_block undoes these steps. Both sides share the zigzag table and the cosine basis. The
// encoder quantizes with kStdQuant, so a decoder must be given that same table, and the device
// needs its tables uploaded before decode().
const u8 kStdQuant[64] = {
    0x02, 0x10, 0x10, 0x13, 0x10, 0x13, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x1A, 0x18, 0x1A, 0x1B,
    0x1B, 0x1B, 0x1A, 0x1A, 0x1A, 0x1A, 0x1B, 0x1B, 0x1B, 0x1D, 0x1D, 0x1D, 0x22, 0x22, 0x22, 0x1D,
    0x1D, 0x1D, 0x1B, 0x1B, 0x1D, 0x1D, 0x20, 0x20, 0x22, 0x22, 0x25, 0x26, 0x25, 0x23, 0x23, 0x22,
    0x23, 0x26, 0x26, 0x28, 0x28, 0x28, 0x30, 0x30, 0x2E, 0x2E, 0x38, 0x38, 0x3A, 0x45, 0x45, 0x53,
};

namespace {

// Computed at run time, so it may still be 0 while another file's globals are being initialized.
// std_scale() and the encoders, which depend on it, should not be called from there.
const double kPi = std::acos(-1.0);

// JPEG zigzag: position (x + 8y) -> stream index; inverted below.
const int kJpegZigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

// Stream index -> position (x + 8y).
const std::vector<int>& stream_to_position() {
    // Built on the first call and kept, so the returned reference stays valid. Example:
    // kJpegZigzag[8] is 2, so t[2] = 8, which is x 0, y 1.
    static const std::vector<int> table = [] {
        std::vector<int> t(64);
        for (int p = 0; p < 64; ++p) t[kJpegZigzag[p]] = p;
        return t;
    }();
    return table;
}

double basis(int u, int x) {
    // The smaller factor for u = 0 makes the transform orthonormal once the sums are divided by 4.
    // A flat block of value s then gives F[0] = 8s and zero elsewhere.
    const double c = u == 0 ? std::sqrt(0.5) : 1.0;
    return c * std::cos((2 * x + 1) * u * kPi / 16.0);
}

// f[y][x] -> F[v][u], orthonormal 2D DCT.
void forward_dct(const double f[64], double out[64]) {
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) sum += f[8 * y + x] * basis(u, x) * basis(v, y);
            // The 4 is a factor of 2 for each of the two dimensions.
            out[8 * v + u] = sum / 4.0;
        }
}

void inverse_dct(const double F[64], double out[64]) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) sum += F[8 * v + u] * basis(u, x) * basis(v, y);
            out[8 * y + x] = sum / 4.0;
        }
}

// The same transform with an uploaded table: scale[8u + x] / 32768 in place of
// basis(u, x).
void inverse_dct_with(const s16* scale, const double F[64], double out[64]) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) sum += F[8 * v + u] * (scale[8 * u + x] / 32768.0) * (scale[8 * v + y] / 32768.0);
            out[8 * y + x] = sum / 4.0;
        }
}

// Upper six bits hold the run, or the quantizer scale in a block's first code; the lower ten hold
// the signed value. code(1, -3) gives 0x7FD. The end code 0xFE00 equals run 63 with value -512, so
// a scale of 63 must be avoided: a black block's first value is -512 with kStdQuant.
u16 code(int run, int value) {
    value = std::clamp(value, -512, 511);
    return static_cast<u16>((run << 10) | (value & 0x3FF));
}

// One block of samples (centred on 0) to run-length codes. The device's
// dequantized coefficient is 16 times the orthonormal one: DC = 16 q[0] v,
// AC = 2 q[k] qs v.
void encode_block(const double samples[64], const u8 quant[64], int qs, std::vector<u16>& out) {
    double F[64];
    forward_dct(samples, F);
    const auto& pos = stream_to_position();
    // The first coefficient is divided by its table entry alone; the scale travels in its upper
    // bits for the others to use.
    out.push_back(code(qs, static_cast<int>(std::lround(F[0] / quant[0]))));
    int run = 0;
    bool coded_last = false;
    for (int k = 1; k < 64; ++k) {
        // Solves 2 q qs v = 16 F for v, so qs and the table entry must not be 0. With q 16, qs 1
        // and F 40, v is 320 / 16 = 20.
        const int v = static_cast<int>(std::lround(8.0 * F[pos[k]] / (quant[k] * qs)));
        if (v == 0) {
            ++run;
            continue;
        }
        out.push_back(code(run, v));
        run = 0;
        coded_last = k == 63;
    }
    // A block that codes coefficient 63 ends by itself.
    if (!coded_last) out.push_back(0xFE00);
}

// The last block may end with the input instead of 0xFE00; dropping that
// code when the count is odd keeps the stream a whole number of words.
void end_stream(std::vector<u16>& out) {
    if (out.size() % 2) out.pop_back();
}

// Pulls a nonzero value towards zero by 8, which is half a unit once the coefficient is divided by
// 16.
int dequant_round(int v) { return v == 0 ? 0 : (v < 0 ? 8 : -8); }

int clamp_coef(int v) { return std::clamp(v, -16384, 16383); }

// Sign-extends the low ten bits: 0x3FD becomes 1021 - 1024 = -3, and the upper six bits are
// ignored.
int signed10(u16 h) { return (h & 0x200) ? static_cast<int>(h & 0x3FF) - 1024 : (h & 0x3FF); }

}  // namespace

const s16* std_scale() {
    static const std::vector<s16> table = [] {
        std::vector<s16> t(64);
        // Rounds down, also for negative entries. The largest factor is cos(pi/16), giving 32138,
        // so each entry fits in an s16.
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                t[8 * u + x] = static_cast<s16>(std::floor(32768.0 * basis(u, x)));
        return t;
    }();
    return table.data();
}

std::vector<u16> encode_colour(const std::vector<Rgb>& picture, int w, int h, int qs) {
    std::vector<u16> out;
    for (int my = 0; my < h; my += 16)
        for (int mx = 0; mx < w; mx += 16) {
            // The chroma arrays start at zero because four pixels add into each of their cells; y
            // is written once per pixel.
            double y[256], cb[64] = {}, cr[64] = {};
            for (int py = 0; py < 16; ++py)
                for (int px = 0; px < 16; ++px) {
                    const Rgb& p = picture[(my + py) * w + mx + px];
                    const double luma = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
                    y[16 * py + px] = luma - 128.0;
                    // Pixels in a 2 by 2 square share a chroma cell: px 5, py 3 gives 8 * 1 + 2 =
                    // 10. Each adds a quarter, so the cell ends up as their average.
                    const int c = 8 * (py / 2) + px / 2;
                    cb[c] += (p.b - luma) / 1.772 / 4.0;
                    cr[c] += (p.r - luma) / 1.402 / 4.0;
                }
            // Cr, Cb, then four luma blocks is the order that reference_colour expects.
            encode_block(cr, kStdQuant, qs, out);
            encode_block(cb, kStdQuant, qs, out);
            for (int b = 0; b < 4; ++b) {
                double block[64];
                // Luma blocks run left to right, then down: b = 3 starts at y[16 * 8 + 8], the
                // lower right quarter.
                for (int r = 0; r < 8; ++r)
                    for (int c = 0; c < 8; ++c) block[8 * r + c] = y[16 * (8 * (b / 2) + r) + 8 * (b % 2) + c];
                encode_block(block, kStdQuant, qs, out);
            }
        }
    end_stream(out);
    return out;
}

std::vector<u16> encode_mono(const std::vector<int>& picture, int w, int h, int qs) {
    std::vector<u16> out;
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            double block[64];
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) block[8 * r + c] = picture[(by + r) * w + bx + c] - 128.0;
            encode_block(block, kStdQuant, qs, out);
        }
    end_stream(out);
    return out;
}

bool reference_block(const std::vector<u16>& stream, size_t& pos, const u8 quant[64], int out[64],
                     const s16* scale) {
    while (pos < stream.size() && stream[pos] == 0xFE00) ++pos;  // padding
    if (pos >= stream.size()) return false;
    const u16 dc = stream[pos++];
    double F[64] = {};
    const int v0 = signed10(dc);
    const int qs = dc >> 10;
    // A zero table entry selects the plain 32 v path without the rounding step. With entry 2 and v
    // -512 the sum is -16384 + 8, or -1023.5 after the division.
    F[0] = clamp_coef(quant[0] ? 16 * quant[0] * v0 + dequant_round(v0) : 32 * v0) / 16.0;
    const auto& position = stream_to_position();
    int k = 0;
    while (pos < stream.size()) {
        const u16 h = stream[pos++];
        if (h == 0xFE00) break;
        // The run counts skipped zeros, so from k = 0 a run of 2 lands on 3. A run that leads past
        // 63 ends the block with nothing stored.
        k += (h >> 10) + 1;
        if (k > 63) break;
        const int v = signed10(h);
        const int q = quant[k] * qs;
        // The mask drops the low three bits before doubling, rounding down even for negatives. For
        // q 19 and v 3: 57 becomes 56, then 112 - 8 = 104, which is 6.5 after the division.
        F[position[k]] = clamp_coef(q ? 2 * ((q * v) & ~7) + dequant_round(v) : 32 * v) / 16.0;
        // No end code follows coefficient 63, so reading on would consume the first code of the
        // next block.
        if (k == 63) break;
    }
    double f[64];
    if (scale)
        inverse_dct_with(scale, F, f);
    else
        inverse_dct(F, f);
    for (int i = 0; i < 64; ++i) out[i] = std::clamp(static_cast<int>(std::lround(f[i])), -128, 127);
    return true;
}

std::vector<Rgb> reference_colour(const std::vector<u16>& stream, const u8 quant_luma[64],
                                  const u8 quant_chroma[64]) {
    std::vector<Rgb> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        int blocks[6][64];
        bool complete = true;
        for (int b = 0; b < 6 && complete; ++b)
            complete = reference_block(stream, pos, b < 2 ? quant_chroma : quant_luma, blocks[b]);
        // A macroblock missing any of its six blocks yields no pixels; this also ends the loop
        // when only padding is left.
        if (!complete) break;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Picks the luma block by quadrant: x 3, y 9 reads block 4 at 8 * 1 + 3 = 11.
                const int luma = blocks[2 + (y / 8) * 2 + x / 8][8 * (y % 8) + x % 8];
                const int c = 8 * (y / 2) + x / 2;
                const double cr = blocks[0][c], cb = blocks[1][c];
                // Clamps while the value is still signed, then shifts it into 0..255.
                auto to_byte = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), -128, 127) + 128; };
                out.push_back({to_byte(luma + 1.402 * cr), to_byte(luma - 0.3437 * cb - 0.7143 * cr),
                               to_byte(luma + 1.772 * cb)});
            }
    }
    return out;
}

std::vector<u32> pack_words(const std::vector<u16>& halfwords) {
    std::vector<u32> words;
    for (size_t i = 0; i < halfwords.size(); i += 2) {
        const u32 hi = i + 1 < halfwords.size() ? halfwords[i + 1] : 0xFE00;
        words.push_back(halfwords[i] | hi << 16);
    }
    return words;
}

void upload_quant(const u8 luma[64], const u8* chroma) {
    // Bit 0 announces a second table, so it must agree with the 64 or 128 bytes sent; otherwise
    // later words would be read in the wrong role.
    mdec_write(kDataPort, 0x40000000u | (chroma ? 1u : 0u));
    std::vector<u8> bytes(luma, luma + 64);
    if (chroma) bytes.insert(bytes.end(), chroma, chroma + 64);
    for (size_t i = 0; i < bytes.size(); i += 4)
        mdec_write(kDataPort, bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<u32>(bytes[i + 3]) << 24);
}

void upload_scale(const s16 scale[64]) {
    mdec_write(kDataPort, 0x60000000u);
    // Going through u16 first stops a negative low entry from sign-extending over the upper half
    // of the word.
    for (int i = 0; i < 64; i += 2)
        mdec_write(kDataPort, static_cast<u16>(scale[i]) | static_cast<u32>(static_cast<u16>(scale[i + 1])) << 16);
}

void upload_standard_tables() {
    upload_quant(kStdQuant, kStdQuant);
    upload_scale(std_scale());
}

std::vector<u8> read_all_output() {
    std::vector<u8> out;
    while (mdec_dma_out_ready()) {
        const u32 w = mdec_read(kDataPort);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
    }
    return out;
}

std::vector<u8> decode(u32 flags, const std::vector<u16>& halfwords) {
    const std::vector<u32> words = pack_words(halfwords);
    // The low bits carry the number of words that follow. It must match what is sent and stay
    // below bit 25, where the flags begin.
    mdec_write(kDataPort, kCmdDecode | flags | static_cast<u32>(words.size()));
    for (u32 w : words) mdec_write(kDataPort, w);
    return read_all_output();
}

}  // namespace mdec_test
