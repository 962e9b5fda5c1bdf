// demo_assets: writes the demo disc's data files, all computed from code so
// the disc is rebuilt bit for bit from the repository.
//
//   demo_assets OUT_DIR
//
// OUT_DIR/root/ receives:
//   SYSTEM.CNF  boot configuration (BOOT, TCB, EVENT, STACK)
//   INTRO.IMG   the intro screen, 320x240 15-bit (VRAM image list, below)
//   TEX.IMG     textures: brick and crate (15-bit 64x64), ball sprite (15-bit
//               16x16), 8x10 font (4-bit, 16 glyphs a row) and its palette
//   SFX.VAG     sound effect, SPU ADPCM blocks, 22050 Hz
//   STILL.MDC   64x48 still as an MDEC bitstream: "MDC1", width, height,
//               word count (u32 each), then the words
// OUT_DIR/music.pcm is the CD-DA track: 16-bit stereo at 44100 Hz.
//
// VRAM image list: "KVRM", u32 count, then per entry u16 x, y, w, h (VRAM
// halfwords) and w*h halfwords, padded to a multiple of 4 bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/demo_assets/adpcm.h"
#include "tools/demo_assets/mdec_encode.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {

constexpr const char* kBootName = "SLES_150.01";

struct VramEntry {
    uint16_t x, y, w, h;
    std::vector<uint16_t> data;
};

uint16_t rgb15(int r, int g, int b) {
    return static_cast<uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10);
}

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

std::vector<uint8_t> vram_list(const std::vector<VramEntry>& entries) {
    std::vector<uint8_t> out = {'K', 'V', 'R', 'M'};
    put_u32(out, static_cast<uint32_t>(entries.size()));
    for (const VramEntry& e : entries) {
        put_u16(out, e.x);
        put_u16(out, e.y);
        put_u16(out, e.w);
        put_u16(out, e.h);
        for (uint16_t v : e.data) put_u16(out, v);
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

// Text as stb_easy_font draws it (about 6x7 pixels a glyph), scaled.
void draw_text(std::vector<uint16_t>& canvas, int width, int height, int x0, int y0, int scale,
               const char* text, uint16_t colour) {
    static char quads[64 * 1024];
    const int count = stb_easy_font_print(0, 0, const_cast<char*>(text), nullptr, quads, sizeof quads);
    for (int q = 0; q < count; ++q) {
        const float* v = reinterpret_cast<const float*>(quads + q * 4 * 16);
        const int qx0 = static_cast<int>(v[0]), qy0 = static_cast<int>(v[1]);
        const int qx1 = static_cast<int>(v[8]), qy1 = static_cast<int>(v[9]);
        for (int y = qy0 * scale; y < qy1 * scale; ++y)
            for (int x = qx0 * scale; x < qx1 * scale; ++x) {
                const int px = x0 + x, py = y0 + y;
                if (px >= 0 && py >= 0 && px < width && py < height) canvas[py * width + px] = colour;
            }
    }
}

VramEntry intro_image() {
    VramEntry e{0, 0, 320, 240, std::vector<uint16_t>(320 * 240)};
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const int band = ((x + y) / 16) & 1;
            e.data[y * 320 + x] = rgb15(16 + y / 4, 8 + band * 12, 64 + y / 2);
        }
    draw_text(e.data, 320, 240, 48, 60, 5, "KELVANE", rgb15(255, 220, 64));
    draw_text(e.data, 320, 240, 84, 120, 3, "DEMO DISC", rgb15(240, 240, 255));
    draw_text(e.data, 320, 240, 70, 190, 2, "PRESS START", rgb15(160, 200, 255));
    return e;
}

VramEntry brick_texture() {
    VramEntry e{640, 0, 64, 64, std::vector<uint16_t>(64 * 64)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const int row = y / 8, shift = (row & 1) * 8;
            const bool mortar = y % 8 == 7 || (x + shift) % 16 == 15;
            const int grain = ((x * 7 + y * 13) % 5) * 6;
            e.data[y * 64 + x] = mortar ? rgb15(180, 180, 170) : rgb15(150 + grain, 60 + grain / 2, 40);
        }
    return e;
}

VramEntry crate_texture() {
    VramEntry e{704, 0, 64, 64, std::vector<uint16_t>(64 * 64)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool edge = x < 4 || y < 4 || x >= 60 || y >= 60;
            const bool brace = std::abs(x - y) < 3 || std::abs(x + y - 63) < 3;
            const int plank = (y / 8) & 1 ? 12 : 0;
            e.data[y * 64 + x] = edge || brace ? rgb15(110, 70, 30) : rgb15(200 + plank, 150 + plank, 80);
        }
    return e;
}

VramEntry ball_sprite() {
    VramEntry e{640, 64, 16, 16, std::vector<uint16_t>(16 * 16)};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy;
            // 0 is transparent for textures; the rim and the highlight are opaque.
            uint16_t c = 0;
            if (d < 225) c = d < 40 && dx < 0 && dy < 0 ? rgb15(255, 255, 255) : rgb15(40 + d / 3, 200 - d / 3, 255);
            e.data[y * 16 + x] = c;
        }
    return e;
}

// The font: ASCII 32..126 in 16 columns and 6 rows of 8x10 cells, 4 bits a
// pixel (index 1 = ink, 0 = transparent), so 32 halfwords by 60 lines.
VramEntry font_texture() {
    std::vector<uint16_t> pixels(128 * 60, 0);
    for (int c = 32; c < 127; ++c) {  // stb_easy_font has no glyph for DEL
        const char text[2] = {static_cast<char>(c), 0};
        const int cell = c - 32, cx = (cell % 16) * 8, cy = (cell / 16) * 10;
        std::vector<uint16_t> glyph(8 * 10, 0);
        draw_text(glyph, 8, 10, 1, 1, 1, text, 1);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 8; ++x) pixels[(cy + y) * 128 + cx + x] = glyph[y * 8 + x];
    }
    VramEntry e{768, 0, 32, 60, std::vector<uint16_t>(32 * 60)};
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 32; ++x) {
            uint16_t v = 0;
            for (int n = 0; n < 4; ++n) v = static_cast<uint16_t>(v | pixels[y * 128 + x * 4 + n] << (4 * n));
            e.data[y * 32 + x] = v;
        }
    return e;
}

VramEntry font_palette() {
    VramEntry e{768, 256, 16, 1, std::vector<uint16_t>(16, 0)};
    e.data[1] = rgb15(255, 255, 255);
    return e;
}

std::vector<Rgb> still_picture(int width, int height) {
    std::vector<Rgb> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int dx = x - width / 2, dy = y - height / 2;
            const int ring = static_cast<int>(std::sqrt(double(dx * dx + dy * dy))) / 4;
            pixels[y * width + x] = {static_cast<uint8_t>(x * 255 / (width - 1)), static_cast<uint8_t>(ring & 1 ? 220 : 60),
                                     static_cast<uint8_t>(y * 255 / (height - 1))};
        }
    return pixels;
}

// A falling chirp with a decaying envelope, a quarter of a second at 22050 Hz.
std::vector<int16_t> sound_effect() {
    const int count = 22050 / 4;
    std::vector<int16_t> s(count);
    double phase = 0;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / count;
        phase += 2 * M_PI * (1200.0 - 900.0 * t) / 22050.0;
        s[i] = static_cast<int16_t>(std::lround(20000.0 * (1.0 - t) * std::sin(phase)));
    }
    return s;
}

// Six seconds of a four-note arpeggio in square waves, from integer phase
// counters, 16-bit stereo (the bass on the left leans right on the echo).
std::vector<uint8_t> music() {
    const int rate = 44100, seconds = 6;
    const int notes[8] = {262, 330, 392, 523, 220, 277, 330, 440};
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(rate) * seconds * 4);
    uint32_t lead = 0, bass = 0;
    for (int i = 0; i < rate * seconds; ++i) {
        const int step = i / (rate / 4);
        const int note = notes[step % 4 + ((step / 8) & 1) * 4];
        const int within = i % (rate / 4);
        lead += static_cast<uint32_t>(note) * 65536u / rate;
        bass += static_cast<uint32_t>(notes[((step / 8) & 1) * 4]) / 2 * 65536u / rate;
        const int env = 6000 - within * 5000 / (rate / 4);
        const int l = ((lead >> 15) & 1 ? env : -env) + ((bass >> 15) & 1 ? 2500 : -2500);
        const int r = ((lead >> 15) & 1 ? env : -env) / 2 + ((bass >> 15) & 1 ? 2500 : -2500);
        put_u16(out, static_cast<uint16_t>(l));
        put_u16(out, static_cast<uint16_t>(r));
    }
    return out;
}

bool write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_assets OUT_DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path root = out / "root";
    std::error_code ec;
    fs::create_directories(root, ec);

    const std::string cnf = std::string("BOOT = cdrom:\\") + kBootName + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";

    std::vector<uint8_t> still;
    const int sw = 64, sh = 48;
    const std::vector<uint16_t> words = mdec_encode(still_picture(sw, sh), sw, sh, 2);
    still = {'M', 'D', 'C', '1'};
    put_u32(still, sw);
    put_u32(still, sh);
    put_u32(still, static_cast<uint32_t>(words.size() / 2));
    for (uint16_t w : words) put_u16(still, w);

    const bool ok = write(root / "SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())) &&
                    write(root / "INTRO.IMG", vram_list({intro_image()})) &&
                    write(root / "TEX.IMG", vram_list({brick_texture(), crate_texture(), ball_sprite(),
                                                       font_texture(), font_palette()})) &&
                    write(root / "SFX.VAG", adpcm_encode(sound_effect())) && write(root / "STILL.MDC", still) &&
                    write(out / "music.pcm", music());
    if (!ok) {
        std::fprintf(stderr, "demo_assets: cannot write into %s\n", out.string().c_str());
        return 1;
    }
    return 0;
}
