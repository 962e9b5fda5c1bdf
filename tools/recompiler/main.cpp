// kelvane-game: compiles a MIPS R3000A BIOS image into C99 in the compiled
// function form, with its dispatch and kernel tables and module record, or a
// PS-X EXE into the game form with its entry, range and index tables. With
// --library the BIOS unit is a loadable module: its functions and dispatcher
// reach the runtime through the module's host and callback tables, and it
// exports the BIOS module contract.
//
//   kelvane-game --rom IMAGE --seeds FILE --out UNIT.c [--module NAME]
//                [--image-id ID] [--library] [--builtin-list]
//                [--kernel LO,HI,ROM_OFFSET] [--shell PHYS,LEN,ROM_OFFSET]
//   kelvane-game --exe EXE --seeds FILE --out UNIT.c
//   kelvane-game --overlay IMAGE --load ADDR --seeds FILE --out UNIT.c --ranges FILE
#include "emit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane-game --rom IMAGE --seeds FILE --out UNIT.c [--module NAME] [--image-id ID]\n"
                 "                    [--library] [--builtin-list] [--kernel LO,HI,ROM_OFFSET]\n"
                 "                    [--shell PHYS,LEN,ROM_OFFSET]\n"
                 "       kelvane-game --exe EXE --seeds FILE --out UNIT.c\n"
                 "       kelvane-game --overlay IMAGE --load ADDR --seeds FILE --out UNIT.c --ranges FILE\n");
    return 2;
}

bool parse_triple(const char* s, u32* a, u32* b, u32* c) {
    u32* out[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s, &end, 0);
        if (end == s || v > 0xFFFFFFFFull || *end != (i < 2 ? ',' : '\0')) return false;
        *out[i] = static_cast<u32>(v);
        s = end + 1;
    }
    return true;
}

// Writes text to a temporary name beside path and renames it over path.
bool write_replacing(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream of(tmp, std::ios::binary);
        of << text;
        if (!of) {
            std::fprintf(stderr, "kelvane-game: cannot write %s\n", tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "kelvane-game: cannot replace %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    recomp::Program p;
    recomp::EmitOptions options;
    std::string rom, exe, overlay, seeds, out, ranges;
    u32 load = 0;
    bool load_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(a, "--library")) {
            p.built_in = 0;
            p.bios_library = true;
            continue;
        }
        if (!std::strcmp(a, "--builtin-list")) {
            options.builtin_list = true;
            continue;
        }
        if (!v) return usage();
        ++i;
        if (!std::strcmp(a, "--rom")) {
            rom = v;
        } else if (!std::strcmp(a, "--exe")) {
            exe = v;
        } else if (!std::strcmp(a, "--overlay")) {
            overlay = v;
        } else if (!std::strcmp(a, "--load")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v, &end, 0);
            if (end == v || *end || n > 0xFFFFFFFFull) return usage();
            load = static_cast<u32>(n);
            load_given = true;
        } else if (!std::strcmp(a, "--ranges")) {
            ranges = v;
        } else if (!std::strcmp(a, "--seeds")) {
            seeds = v;
        } else if (!std::strcmp(a, "--out")) {
            out = v;
        } else if (!std::strcmp(a, "--module")) {
            p.module_name = v;
        } else if (!std::strcmp(a, "--image-id")) {
            p.image_id = v;
        } else if (!std::strcmp(a, "--kernel")) {
            if (!parse_triple(v, &p.layout.kernel_ram_lo, &p.layout.kernel_ram_hi, &p.layout.kernel_rom_off) ||
                p.layout.kernel_ram_hi < p.layout.kernel_ram_lo)
                return usage();
        } else if (!std::strcmp(a, "--shell")) {
            if (!parse_triple(v, &p.layout.shell_phys, &p.layout.shell_len, &p.layout.shell_rom_off)) return usage();
        } else {
            return usage();
        }
    }
    const int inputs = !rom.empty() + !exe.empty() + !overlay.empty();
    if (inputs != 1 || seeds.empty() || out.empty() || overlay.empty() != ranges.empty() ||
        overlay.empty() == load_given)
        return usage();
    std::string error;
    const bool loaded = !overlay.empty() ? p.load_overlay(overlay, load, &error)
                        : exe.empty()    ? p.load_rom(rom, &error)
                                         : p.load_exe(exe, &error);
    if (!loaded) {
        std::fprintf(stderr, "kelvane-game: %s\n", error.c_str());
        return 1;
    }
    std::ifstream sf(seeds);
    if (!sf) {
        std::fprintf(stderr, "kelvane-game: cannot open %s\n", seeds.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << sf.rdbuf();
    if (!p.parse_seeds(ss.str(), &error)) {
        std::fprintf(stderr, "kelvane-game: %s: %s\n", seeds.c_str(), error.c_str());
        return 1;
    }
    recomp::discover(p);
    std::string text, manifest;
    if (p.overlay_module) {
        if (!recomp::emit_overlay_module(p, &text, &manifest, &error)) {
            std::fprintf(stderr, "kelvane-game: %s: %s\n", overlay.c_str(), error.c_str());
            return 1;
        }
    } else if (p.form == recomp::Form::Game) {
        if (!recomp::emit_game_unit(p, &text, &error)) {
            std::fprintf(stderr, "kelvane-game: %s: %s\n", exe.c_str(), error.c_str());
            return 1;
        }
    } else {
        text = recomp::emit_unit(p, options);
    }
    if (!write_replacing(out, text)) return 1;
    if (!ranges.empty() && !write_replacing(ranges, manifest)) return 1;
    return 0;
}
