/*
 * Loads one image into rom and translates run-at addresses into places in it. A loader supplies
 * the bytes and, for an EXE or overlay, switches form and fills game; locate then uses form to
 * choose between the game range and the BIOS windows, and word_at reads through locate. Until a
 * loader has filled rom, locate refuses any address, because its last test compares against the
 * image size. parse_seeds works without the image and does not ask locate about the addresses it
 * records.
 */
#include "program.h"

#include "core/memory/exe_loader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace recomp {

namespace {

constexpr u32 kRomBase = 0xBFC00000u;
constexpr u32 kRomPhys = 0x1FC00000u;
constexpr u32 kRomSize = 0x80000u;

// Base 0 accepts 0x hex, decimal and leading-zero octal, so 010 is 8. Trailing characters are
// refused, and an overflowing number comes back as the largest 64-bit value, which the range test
// rejects too.
bool parse_u32(const std::string& s, u32* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
}

}  // namespace

// Tests of the form a - base < length rely on unsigned wraparound: an address below the base
// becomes a huge number and fails. *out may have been written even when the result is false.
bool Program::locate(u32 a, Located* out) const {
    if (form == Form::Game) {
        if ((a & 3) != 0 || a - game.load >= game.size) return false;
        *out = {CodeKind::Game, a - game.load, a, a};
        return out->rom_offset + 4 <= rom.size();
    }
    const BiosLayout& l = layout;
    if ((a & 3) != 0) return false;
    if (a >= l.kernel_ram_lo && a < l.kernel_ram_hi) {
        // With the default layout, 0x510 gives offset 0x1E4E4 and selector 0xBFC1E4E4, while the
        // key stays the RAM address.
        const u32 off = l.kernel_rom_off + (a - l.kernel_ram_lo);
        *out = {CodeKind::Kernel, off, a, kRomBase + off};
    } else if (a - (0x80000000u + l.shell_phys) < l.shell_len) {
        const u32 off = l.shell_rom_off + (a - 0x80000000u - l.shell_phys);
        *out = {CodeKind::Shell, off, kRomPhys + off, kRomBase + off};
    } else if (a - kRomBase < kRomSize) {
        const u32 off = a - kRomBase;
        // The stored copies of shell and kernel are refused at their ROM addresses, so one stored
        // word does not answer to two run-at addresses.
        if (off - l.shell_rom_off < l.shell_len) return false;
        if (off - l.kernel_rom_off < l.kernel_ram_hi - l.kernel_ram_lo) return false;
        *out = {CodeKind::Rom, off, kRomPhys + off, a};
    } else {
        return false;
    }
    return out->rom_offset + 4 <= rom.size();
}

u32 Program::word_at(u32 address) const {
    Located at{};
    if (!locate(address, &at)) return 0xFFFFFFFFu;
    const u8* p = rom.data() + at.rom_offset;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

bool Program::load_rom(const std::string& path, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    rom.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (rom.size() != kRomSize) {
        *error = path + " is " + std::to_string(rom.size()) + " bytes (expected 524288)";
        return false;
    }
    return true;
}

bool Program::load_exe(const std::string& path, std::string* error) {
    std::string message;
    PsxExeImage image = exe_load_file(path, message);
    if (!image.valid) {
        *error = path + ": " + message;
        return false;
    }
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    // Tables keep KSEG0 addresses: the game runs there.
    const u32 load = 0x80000000u | (h.t_addr & 0x1FFFFFFFu);
    // The checks come before the first member is written, so a refused file leaves the Program
    // unchanged.
    if ((load & 3) != 0 || image.payload.empty() || image.payload.size() > 0x800000u) {
        *error = path + ": the payload is not a word-aligned RAM image";
        return false;
    }
    form = Form::Game;
    rom = std::move(image.payload);
    game.load = load;
    // A tail shorter than a word stays outside the code range: 0x1003 payload bytes give a size of
    // 0x1000.
    game.size = static_cast<u32>(rom.size()) & ~3u;
    game.pc0 = 0x80000000u | (h.pc0 & 0x1FFFFFFFu);
    return true;
}

bool Program::load_overlay(const std::string& path, u32 load, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The end is checked as well as the start: at 0x807FFFFC a 4-byte image fits, but 8 bytes
    // would end at 0x800004 and are refused.
    if ((load & 0xE0000000u) != 0x80000000u || (load & 3) != 0 || bytes.size() < 4 ||
        (load & 0x1FFFFFFFu) + bytes.size() > 0x800000u) {
        *error = path + ": the image is not word-aligned code inside the 8 MiB of KSEG0 RAM";
        return false;
    }
    form = Form::Game;
    overlay_module = true;
    rom = std::move(bytes);
    game.load = load;
    game.size = static_cast<u32>(rom.size()) & ~3u;
    game.pc0 = 0;
    return true;
}

bool Program::parse_seeds(const std::string& text, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // Blank lines count towards n, so an error names the line as an editor shows it. Reading stops
    // at the first bad line, and entries from earlier lines stay recorded.
    while (std::getline(in, line)) {
        ++n;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::vector<std::string> tok;
        for (std::string t; ls >> t;) tok.push_back(t);
        if (tok.empty()) continue;
        u32 a = 0, b = 0;
        bool ok = false;
        if (tok.size() == 1) {
            ok = parse_u32(tok[0], &a);
            if (ok) seeds.insert(a);
        } else if (tok.size() == 2 && tok[0] == "nocode") {
            ok = parse_u32(tok[1], &a);
            if (ok) nocode.insert(a);
        } else if (tok.size() == 2 && tok[0] == "longjmp") {
            ok = parse_u32(tok[1], &a);
            if (ok) longjmp_returns.insert(a);
        } else if (tok.size() == 3 && tok[0] == "patch") {
            ok = parse_u32(tok[1], &a) && parse_u32(tok[2], &b) && a < b;
            if (ok) patch_ranges.emplace_back(a, b);
        }
        if (!ok) {
            *error = "seed line " + std::to_string(n) + ": cannot read \"" + line + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace recomp
