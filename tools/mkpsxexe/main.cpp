// mkpsxexe: turns a linked MIPS executable (ELF) or a raw binary into a PS-X EXE.
#include "elf_image.h"
#include "psxexe_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads the command line into an ExeLayout, loads the input, builds the complete output in memory
// and only then opens the output file. Options are gathered first because --load decides how the
// input is taken: as raw bytes placed at that address, or as an ELF whose image supplies the load
// address, entry and BSS. Explicit --entry and --bss values win over the ELF's. Errors go through
// fail, whose return value becomes the exit status 1.
constexpr const char* kUsage =
    "usage: mkpsxexe [options] INPUT -o OUTPUT\n"
    "  INPUT is a 32-bit little-endian MIPS ELF executable, or a raw binary with --load.\n"
    "  --load ADDR        INPUT is a raw binary loaded at ADDR\n"
    "  --entry ADDR       entry point (default: the ELF entry, or ADDR of --load)\n"
    "  --gp ADDR          initial gp (default 0)\n"
    "  --bss ADDR SIZE    zero-filled range (default: the ELF's, none for raw input)\n"
    "  --stack ADDR       stack base, 0 keeps the caller's stack (default 0)\n"
    "  --stack-size SIZE  added to the stack base (default 0)\n"
    "  --region NAME      none, japan, america or europe (default america)\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "mkpsxexe: %s\n", message.c_str());
    return 1;
}

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-0 octal, so 010 gives 8. Empty
// text, trailing characters and values above 0xFFFFFFFF are refused, as is a leading minus, which
// strtoull would accept and negate. out keeps its old value on failure.
bool parse_u32(const char* text, u32& out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return false;
    out = static_cast<u32>(value);
    return true;
}

bool read_file(const std::string& path, std::vector<u8>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The size is the position at the end of the file; tellg gives -1 after a failed seek, hence
    // the signed type and the test for a negative size.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<unsigned long long>(size) > 64ull * 1024 * 1024) {
        error = path + " is not a readable file of at most 64 MiB";
        return false;
    }
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(out.data()), size)) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mkpsxexe;
    std::string input, output;
    std::optional<u32> load, entry, bss_addr, bss_size;
    ExeLayout layout;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as a number and moves i past it only on success. On failure the
        // else-if chain falls through to its last branch, which reports the option as bad or
        // incomplete.
        auto value = [&](u32& out) {
            if (i + 1 >= argc || !parse_u32(argv[i + 1], out)) return false;
            ++i;
            return true;
        };
        u32 v = 0, w = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--load" && value(v)) {
            load = v;
        } else if (arg == "--entry" && value(v)) {
            entry = v;
        } else if (arg == "--gp" && value(v)) {
            layout.gp0 = v;
        } else if (arg == "--bss" && value(v) && value(w)) {
            bss_addr = v;
            bss_size = w;
        } else if (arg == "--stack" && value(v)) {
            layout.s_addr = v;
        } else if (arg == "--stack-size" && value(v)) {
            layout.s_size = v;
        } else if (arg == "--region" && i + 1 < argc) {
            if (!parse_region(argv[++i], layout.region))
                return fail(std::string("unknown region '") + argv[i] + "' (none, japan, america, europe)");
        } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
            input = arg;
        } else {
            std::fputs(kUsage, stderr);
            return fail("bad or incomplete argument '" + arg + "'");
        }
    }
    if (input.empty() || output.empty()) {
        std::fputs(kUsage, stderr);
        return fail("an input and an output (-o) are required");
    }

    std::string error;
    std::vector<u8> file;
    if (!read_file(input, file, error)) return fail(error);

    std::vector<u8> payload;
    if (load) {
        layout.t_addr = *load;
        layout.pc0 = entry.value_or(*load);
        payload = std::move(file);
    } else {
        ElfImage image;
        if (!read_elf_image(file, image, error)) return fail(input + ": " + error);
        layout.t_addr = image.load_addr;
        layout.pc0 = entry.value_or(image.entry);
        layout.b_addr = image.bss_addr;
        layout.b_size = image.bss_size;
        payload = std::move(image.bytes);
    }
    // Must follow the ELF branch so that --bss replaces both of its BSS fields; --bss ADDR 0 thus
    // drops the ELF's range. bss_size is set whenever bss_addr is.
    if (bss_addr) {
        layout.b_addr = *bss_addr;
        layout.b_size = *bss_size;
    }

    std::vector<u8> exe;
    if (!build_exe(layout, payload, exe, error)) return fail(input + ": " + error);

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    // The flush belongs to the test because a buffered write error may show up only there. On
    // failure the file is closed before it is removed, to avoid leaving a truncated EXE.
    if (!out.write(reinterpret_cast<const char*>(exe.data()), static_cast<std::streamsize>(exe.size())) ||
        !out.flush()) {
        out.close();
        std::remove(output.c_str());
        return fail("cannot write " + output);
    }
    return 0;
}
