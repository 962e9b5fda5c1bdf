// The demo run by kelvane-run from a fresh program folder (the program, its
// bios/ and overlay_toolchain/ beside it, no cache yet), on our BIOS image or
// on an image derived from it with one unused byte changed, with a PATH that
// holds python3 and one compiler.
#pragma once

#include "core/hash/hash.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bios_module_demo {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The last byte of the ROM: padding after the shell and kernel sources, which
// no code reads. An image changed there holds the built-in image's code, so
// the build seeds it with the built-in list.
constexpr size_t kUnusedByte = 512 * 1024 - 1;

// A byte inside the image's content (the first letter of "OpenBIOS" in the
// banner the kernel prints on the TTY): the build then seeds the image by
// scanning it, as it would a retail image.
inline size_t id_text_byte(const std::string& rom) { return rom.rfind("\nKelvane OpenBIOS\n") + 9; }

struct ProgramDir {
    fs::path root;
    fs::path program;
    fs::path derived;
    u32 derived_crc = 0;
};

// bin/ holds python3 and the given compilers (names of /usr/bin programs);
// the derived image differs from ours in the last byte, or with scan set in
// the identification text.
inline ProgramDir fresh_program_dir(const char* name, const std::vector<std::string>& compilers,
                                    bool scan = false) {
    ProgramDir d;
    d.root = fs::current_path() / (std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(d.root);
    fs::create_directories(d.root / "bin");
    d.program = d.root / "kelvane-run";
    std::error_code ec;
    fs::create_hard_link(KELVANE_RUN_PROGRAM, d.program, ec);
    if (ec) fs::copy_file(KELVANE_RUN_PROGRAM, d.program);
    fs::create_directory_symlink(fs::absolute(KELVANE_BINARY_DIR "/overlay_toolchain"), d.root / "overlay_toolchain");
    fs::create_directory_symlink(fs::absolute(KELVANE_BINARY_DIR "/bios"), d.root / "bios");
    fs::create_symlink("/usr/bin/python3", d.root / "bin" / "python3");
    for (const std::string& c : compilers) fs::create_symlink("/usr/bin/" + c, d.root / "bin" / c);
    std::string rom = read_file(KELVANE_BINARY_DIR "/bios/openbios.bin");
    EXPECT_EQ(rom.size(), 512u * 1024);
    const size_t at = scan ? id_text_byte(rom) : kUnusedByte;
    EXPECT_LT(at, rom.size());
    EXPECT_EQ(rom[at], scan ? 'O' : '\0');
    rom[at] = '\x5A';
    d.derived = d.root / "derived.bin";
    std::ofstream(d.derived, std::ios::binary) << rom;
    d.derived_crc = crc32(rom.data(), rom.size());
    return d;
}

struct DemoRun {
    int status = -1;
    std::string out;     // standard output and error as they came
    std::string cycles;  // "N frames, C guest cycles"
    std::string shot_mid, shot_end;  // PNG bytes
};

inline DemoRun run_demo(const ProgramDir& d, const std::vector<std::string>& extra, const char* tag) {
    const fs::path mid = d.root / (std::string(tag) + "_mid.png"), end = d.root / (std::string(tag) + "_end.png");
    std::vector<std::string> argv = {d.program.string(), "--disc", fs::absolute(DEMO_DISC_CUE).string(),
                                     "--frames", "240", "--screenshot-at", "120:" + mid.string(),
                                     "--screenshot", end.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.merge_stderr = true;
    options.set_env = {"PATH=" + (d.root / "bin").string()};
    const ProcessResult r = process_run(argv, options);
    DemoRun run;
    run.status = r.exit_status;
    run.out = r.started ? r.out : r.error;
    const size_t at = run.out.find("kelvane-run: 240 frames, ");
    if (at != std::string::npos) run.cycles = run.out.substr(at + 13, run.out.find(" (", at) - at - 13);
    run.shot_mid = read_file(mid);
    run.shot_end = read_file(end);
    return run;
}

inline std::vector<std::string> derived_args(const ProgramDir& d) {
    char profile[64];
    std::snprintf(profile, sizeof profile, "DERIVED:%08X", d.derived_crc);
    return {"--bios", d.derived.string(), "--bios-profile", profile};
}

// The built module's run against the built-in BIOS's: the same pictures and
// the same final guest cycle count; the first run builds (its progress
// printed), the second loads the cached module.
inline void expect_module_runs_like_the_builtin(const char* name, const std::vector<std::string>& compilers,
                                                const char* compiler) {
    const ProgramDir d = fresh_program_dir(name, compilers);
    const DemoRun builtin = run_demo(d, {}, "builtin");
    ASSERT_EQ(builtin.status, 0) << builtin.out;
    ASSERT_FALSE(builtin.cycles.empty()) << builtin.out;
    ASSERT_FALSE(builtin.shot_end.empty());

    const DemoRun first = run_demo(d, derived_args(d), "first");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("kelvane-run: " + d.derived.string() +
                             " (DERIVED) is not part of this build; it is compiled once into a BIOS module\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find(std::string(" with ") + compiler + " (one-time; this can take a while)\n"),
              std::string::npos)
        << first.out;
    for (const char* step : {"  2%: Starting the BIOS build", "  5%: dump:", " 15%: Recompiling your BIOS image",
                             " 30%: Compiling the BIOS backend", " 90%: Checking the built backend",
                             "100%: BIOS backend ready."})
        EXPECT_NE(first.out.find(std::string("kelvane-run: BIOS build ") + step), std::string::npos) << step;
    EXPECT_NE(first.out.find("seeds: the layout image's list\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("psx_bios_module: loaded "), std::string::npos);
    EXPECT_NE(first.out.find(" (DERIVED, CRC "), std::string::npos);
    EXPECT_EQ(first.cycles, builtin.cycles) << first.out;
    EXPECT_TRUE(first.shot_mid == builtin.shot_mid) << "the pictures of frame 120 differ";
    EXPECT_TRUE(first.shot_end == builtin.shot_end) << "the pictures of frame 240 differ";

    const DemoRun second = run_demo(d, derived_args(d), "second");
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find("compiled once"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("psx_bios_module: building"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("psx_bios_module: loaded "), std::string::npos) << second.out;
    EXPECT_EQ(second.cycles, builtin.cycles);
    EXPECT_TRUE(second.shot_end == builtin.shot_end);

    std::error_code ec;
    fs::remove_all(d.root, ec);
}

}  // namespace bios_module_demo
