// kelvane-bios: the BIOS tool of the module build.
//
//   kelvane-bios --dump IMAGE --layout-image FILE --layout-seeds FILE --seeds-out FILE
//       prints the image's identity (size, CRC-32, word sum, SHA-256) and the
//       kernel and shell windows of the built-in layout (the generator's
//       default, which the module build uses), and writes the seed file of
//       the generator: the reset vector, then the layout image's own seed list
//       when the image holds that image's code (the two agree up to the layout
//       image's last non-zero byte), else the ROM's exception vector, the
//       shell's entry and the function starts the image's own words point at
//       or build.
//   kelvane-bios --check LIBRARY
//       loads a built module and checks its four exports, its contract tag
//       and its code generator hash. Exit 0 when it passes.
#include "emit.h"
#include "kelvane/abi.h"
#include "platform/dynlib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr u32 kResetVector = 0xBFC00000u;
constexpr u32 kBevExceptionVector = 0xBFC00180u;
constexpr size_t kMaxImage = 8u * 1024 * 1024;

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane-bios --dump IMAGE --layout-image FILE --layout-seeds FILE --seeds-out FILE\n"
                 "       kelvane-bios --check LIBRARY\n");
    return 2;
}

bool read_file(const std::string& path, std::vector<u8>* out, size_t limit) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const std::streamoff n = f.tellg();
    if (n <= 0 || static_cast<size_t>(n) > limit) return false;
    out->resize(static_cast<size_t>(n));
    f.seekg(0);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(out->data()), n));
}

// The image holds the layout image's code: equal bytes up to the layout
// image's last non-zero byte (what follows is padding).
bool same_code(const std::vector<u8>& rom, const std::string& layout_image) {
    std::vector<u8> ref;
    if (!read_file(layout_image, &ref, kMaxImage) || ref.size() != rom.size()) return false;
    size_t end = ref.size();
    while (end > 0 && ref[end - 1] == 0) --end;
    return std::equal(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(end), rom.begin());
}

int dump(const std::string& image, const std::string& layout_image, const std::string& layout_seeds,
         const std::string& seeds_out) {
    recomp::Program p;
    if (!read_file(image, &p.rom, kMaxImage)) {
        std::fprintf(stderr, "kelvane-bios: cannot read %s (1 byte to 8 MiB)\n", image.c_str());
        return 1;
    }
    // The identity the generator records in the module's image record.
    const recomp::ImageIdentity id = recomp::identify_image(p.rom);
    const recomp::BiosLayout& layout = p.layout;
    std::printf("size %zu\ncrc32 %08X\nword_sum %08X\nsha256 %s\n", p.rom.size(), id.crc32, id.word_sum,
                id.sha256.c_str());
    std::printf("kernel 0x%X,0x%X,0x%X\nshell 0x%X,0x%X,0x%X\n", layout.kernel_ram_lo, layout.kernel_ram_hi,
                layout.kernel_rom_off, layout.shell_phys, layout.shell_len, layout.shell_rom_off);
    std::stringstream text;
    char line[64];
    std::snprintf(line, sizeof line, "0x%08X\n", kResetVector);
    text << "# Seeds of " << image << ": the reset vector, then ";
    if (same_code(p.rom, layout_image)) {
        std::ifstream base(layout_seeds);
        if (!base) {
            std::fprintf(stderr, "kelvane-bios: cannot read the layout's seed list %s\n", layout_seeds.c_str());
            return 1;
        }
        text << "the layout image's list (the image holds its code).\n" << line << base.rdbuf();
        std::printf("seeds: the layout image's list\n");
    } else {
        // The layout's entries, then what the image's words point at.
        std::set<u32> found = recomp::scan_code_pointers(p);
        found.insert(kBevExceptionVector);
        found.insert(0x80000000u | layout.shell_phys);
        text << "the layout's entries and the function starts its own words point at.\n" << line;
        for (u32 a : found) {
            std::snprintf(line, sizeof line, "0x%08X\n", a);
            text << line;
        }
        std::printf("seeds: %zu found by scanning the image's words\n", found.size());
    }
    std::ofstream out(seeds_out, std::ios::binary);
    out << text.str();
    out.close();
    if (!out) {
        std::fprintf(stderr, "kelvane-bios: cannot write %s\n", seeds_out.c_str());
        return 1;
    }
    std::printf("seeds %s\n", seeds_out.c_str());
    return 0;
}

int check(const std::string& library) {
    std::string why;
    DynlibHandle* lib = dynlib_open(library.c_str(), &why);
    if (!lib) {
        std::fprintf(stderr, "kelvane-bios: cannot load %s: %s\n", library.c_str(), why.c_str());
        return 1;
    }
    using U32Fn = u32 (*)(void);
    const char* names[4] = {"psx_bios_module_abi", "psx_bios_module_codegen_hash", "psx_bios_module_init",
                            "psx_bios_module_backend"};
    void* found[4] = {};
    int status = 0;
    for (int i = 0; i < 4; ++i) {
        found[i] = dynlib_symbol(lib, names[i]);
        if (!found[i]) {
            std::fprintf(stderr, "kelvane-bios: %s does not export %s\n", library.c_str(), names[i]);
            status = 1;
        }
    }
    if (status == 0) {
        const u32 tag = reinterpret_cast<U32Fn>(found[0])();
        const u32 hash = reinterpret_cast<U32Fn>(found[1])();
        if (tag != BIOS_MODULE_ABI) {
            std::fprintf(stderr, "kelvane-bios: ABI tag %08x != host %08x\n", tag, BIOS_MODULE_ABI);
            status = 1;
        }
        if (hash != BIOS_MODULE_CODEGEN_HASH) {
            std::fprintf(stderr, "kelvane-bios: codegen hash %08x != host %08x\n", hash, BIOS_MODULE_CODEGEN_HASH);
            status = 1;
        }
    }
    dynlib_close(lib);
    if (status == 0) std::printf("module %s: exports, ABI tag and code generator hash match\n", library.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image, layout_image, layout_seeds, seeds_out, library;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (!std::strcmp(a, "--dump"))
            image = v;
        else if (!std::strcmp(a, "--layout-image"))
            layout_image = v;
        else if (!std::strcmp(a, "--layout-seeds"))
            layout_seeds = v;
        else if (!std::strcmp(a, "--seeds-out"))
            seeds_out = v;
        else if (!std::strcmp(a, "--check"))
            library = v;
        else
            return usage();
    }
    if (!library.empty() && image.empty()) return check(library);
    if (!image.empty() && !layout_seeds.empty() && !seeds_out.empty() && library.empty())
        return dump(image, layout_image, layout_seeds, seeds_out);
    return usage();
}
