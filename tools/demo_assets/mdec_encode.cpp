// MDEC encoder and reference decoder (see mdec_encode.h). Coefficients use the
// orthonormal 8x8 DCT; the MDEC's dequantisation is DC = value * q[0] and
// AC = value * q[k] * scale / 8, so the encoder divides by those steps.
#include "mdec_encode.h"

#include <algorithm>
#include <cmath>

namespace {

// zigzag[x + 8 * y] = position in the coefficient stream.
constexpr int kZigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};
// Quantisation step of each coefficient, row = y, column = x.
constexpr int kQuant[64] = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

// The factors sqrt(1/8) for u = 0 and 1/2 otherwise make the transform orthonormal, so the encoder
// and the reference decoder can share this function with no extra scaling. A flat block of value v
// has a DC coefficient of 8v.
double basis(int u, int x) {
    const double c = u == 0 ? std::sqrt(0.125) : 0.5;
    return c * std::cos((2 * x + 1) * u * M_PI / 16.0);
}

// Transforms one block by the direct four-loop sum, reorders it into stream order, then appends a
// header word, the run/level words and an end marker.
void encode_block(const double in[64], int scale, std::vector<uint16_t>& out) {
    int values[64] = {};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) sum += in[x + 8 * y] * basis(u, x) * basis(v, y);
            const int k = u + 8 * v;
            // The scale applies to the AC steps only. With scale 2, coefficient 1 has a step of 16
            // * 2 / 8 = 4, while DC keeps its step of 2.
            const double step = k == 0 ? kQuant[0] : kQuant[k] * scale / 8.0;
            // Levels must fit a signed 10-bit field. A flat luma block at -128 reaches the lower
            // limit exactly: -1024 / 2 = -512.
            values[kZigzag[k]] = std::clamp(static_cast<int>(std::lround(sum / step)), -512, 511);
        }
    // The mask keeps the low ten bits of the two's complement value: scale 2 with DC -3 gives
    // 0x800 | 0x3FD = 0xBFD.
    out.push_back(static_cast<uint16_t>(scale << 10 | (values[0] & 0x3FF)));
    int run = 0;
    for (int i = 1; i < 64; ++i) {
        if (values[i] == 0) {
            ++run;
            continue;
        }
        // At most 62 zeros can precede a level, so the run fits six bits and this word cannot
        // equal the end marker, which has a run field of 63.
        out.push_back(static_cast<uint16_t>(run << 10 | (values[i] & 0x3FF)));
        run = 0;
    }
    // Trailing zeros are not written; the marker implies them.
    out.push_back(0xFE00);
}

// Takes p by reference and moves it along the stream, so successive calls read successive blocks.
// Leading 0xFE00 words are skipped as padding.
void decode_block(const uint16_t*& p, const uint16_t* end, double out[64]) {
    double coef[64] = {};
    while (p < end && *p == 0xFE00) ++p;
    if (p >= end) return;
    const int scale = *p >> 10;
    // Shifting left by 6 drops the run or scale and puts the sign in bit 15; shifting back extends
    // it, so 0x3FD becomes -3.
    auto sign10 = [](uint16_t h) { return static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(h << 6)) >> 6); };
    int pos = 0;
    int natural[64];
    // Inverts the table: kZigzag[8] is 2, so natural[2] is 8.
    for (int k = 0; k < 64; ++k) natural[kZigzag[k]] = k;
    coef[0] = sign10(*p++) * kQuant[0];
    while (p < end && *p != 0xFE00) {
        // The run counts skipped zeros, so a run of 0 still moves on by one position.
        pos += (*p >> 10) + 1;
        if (pos > 63) break;
        const int k = natural[pos];
        coef[k] = sign10(*p++) * kQuant[k] * scale / 8.0;
    }
    if (p < end) ++p;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) sum += coef[u + 8 * v] * basis(u, x) * basis(v, y);
            out[x + 8 * y] = sum;
        }
}

}  // namespace

// Converts each macroblock to one luma plane and two half-resolution chroma planes, then encodes
// six blocks. The final padding works in halfwords, hence 64 for 32 words.
std::vector<uint16_t> mdec_encode(const std::vector<Rgb>& pixels, int width, int height, int scale) {
    std::vector<uint16_t> out;
    for (int mx = 0; mx < width; mx += 16)
        for (int my = 0; my < height; my += 16) {
            double luma[256], cr[64] = {}, cb[64] = {};
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const Rgb& c = pixels[(my + y) * width + mx + x];
                    const double yv = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
                    // Luma is centred on zero to suit the signed levels; the colour differences
                    // already are.
                    luma[y * 16 + x] = yv - 128.0;
                    // Dividing by 4 averages the 2x2 pixels that add into one chroma sample, which
                    // is why both arrays start at zero for each macroblock.
                    cb[(y / 2) * 8 + x / 2] += (c.b - yv) / 1.772 / 4.0;
                    cr[(y / 2) * 8 + x / 2] += (c.r - yv) / 1.402 / 4.0;
                }
            encode_block(cr, scale, out);
            encode_block(cb, scale, out);
            for (int quarter = 0; quarter < 4; ++quarter) {
                double block[64];
                // Quarters run top left, top right, bottom left, bottom right; quarter 2 gives ox
                // = 0, oy = 8.
                const int ox = (quarter & 1) * 8, oy = (quarter >> 1) * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) block[x + 8 * y] = luma[(oy + y) * 16 + ox + x];
                encode_block(block, scale, out);
            }
        }
    while (out.size() % 64) out.push_back(0xFE00);
    return out;
}

// The stream carries no dimensions, so width and height must be those given to the encoder. Blocks
// are read in the order they were written.
std::vector<Rgb> mdec_decode_reference(const std::vector<uint16_t>& stream, int width, int height) {
    std::vector<Rgb> pixels(static_cast<size_t>(width) * height);
    const uint16_t* p = stream.data();
    const uint16_t* end = p + stream.size();
    // Clamps while still centred on zero, then undoes the encoder's offset of 128: 130.4 becomes
    // 127, then 255.
    auto to8 = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), -128L, 127L) + 128); };
    for (int mx = 0; mx < width; mx += 16)
        for (int my = 0; my < height; my += 16) {
            double cr[64], cb[64], luma[4][64];
            decode_block(p, end, cr);
            decode_block(p, end, cb);
            for (auto& block : luma) decode_block(p, end, block);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const double yv = luma[(y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8];
                    const double r = cr[(y / 2) * 8 + x / 2], b = cb[(y / 2) * 8 + x / 2];
                    pixels[(my + y) * width + mx + x] = {to8(yv + 1.402 * r), to8(yv - 0.3437 * b - 0.7143 * r),
                                                         to8(yv + 1.772 * b)};
                }
        }
    return pixels;
}
