// The runner itself: the ROM check against the compiled module, the demo
// disc's first frames on screen, and the kelvane-run program's command line
// (help, bad options, a foreign ROM, a screenshot file).
#include "e2e_machine.h"

#include "screenshot.h"

#include "compiled/kernel_bless.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kScratch = std::filesystem::path(KELVANE_BINARY_DIR) / "tests" / "bios_runner_e2e";

std::vector<u8> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// The built ROM with one word changed: same size, different word sum. Each
// test names its own copy (tests run in parallel processes).
std::filesystem::path foreign_rom(const std::string& name) {
    std::filesystem::create_directories(kScratch);
    std::vector<u8> rom = read_file(KELVANE_BINARY_DIR "/bios/openbios.bin");
    rom[0x7FFF0] ^= 0x01;
    const std::filesystem::path p = kScratch / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()),
                                              static_cast<std::streamsize>(rom.size()));
    return p;
}

TEST(BiosRunner, RefusesARomOtherThanTheOneTheModuleWasBuiltFrom) {
    RunnerConfig c = e2e_config(KELVANE_HELLO_EXE, 5);
    c.bios = foreign_rom("foreign_in_process.bin");
    const RunnerResult r = runner_run(c);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("is not the ROM image the built-in BIOS OPENBIOS was compiled from"), std::string::npos)
        << r.error;
    EXPECT_EQ(r.frames, 0u);
}

TEST(BiosRunner, RefusesAnExeThatIsNotOne) {
    RunnerConfig c = e2e_config(KELVANE_BINARY_DIR "/bios/openbios.bin", 5);
    const RunnerResult r = runner_run(c);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot load"), std::string::npos) << r.error;
}

TEST(BiosRunner, DemoDiscBootsToItsFirstFrames) {
    RunnerConfig c = e2e_config("", 240);
    c.disc = KELVANE_DEMO_DISC;
    const BiosRun run = bios_run(c);
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_NE(run.tty.find("BOOT = cdrom:\\SLES_150.01;1\n"), std::string::npos) << run.tty;
    EXPECT_NE(run.tty.find("demo: started\n"), std::string::npos) << run.tty;
    EXPECT_EQ(run.tty.find("cannot read"), std::string::npos) << run.tty;
    // The game draws: a 320x240 picture of many colours.
    const DisplayPicture pic = screenshot_capture();
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);
    std::set<u32> colours;
    for (size_t i = 0; i + 2 < pic.rgb.size(); i += 3)
        colours.insert(u32{pic.rgb[i]} << 16 | u32{pic.rgb[i + 1]} << 8 | pic.rgb[i + 2]);
    EXPECT_GT(colours.size(), 16u);
}

struct Program {
    int status;
    std::string output;
};

Program run_program(const std::string& args) {
    Program p{-1, {}};
    const std::string command = std::string(KELVANE_RUN_PROGRAM) + " " + args + " 2>&1";
    std::FILE* f = popen(command.c_str(), "r");
    if (!f) return p;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) p.output.append(buf, n);
    const int status = pclose(f);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return p;
}

TEST(BiosRunner, ProgramAnswersHelpAndBadOptions) {
    const Program help = run_program("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--screenshot FILE"), std::string::npos) << help.output;
    const Program bad = run_program("--frames none");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("kelvane-run: --frames needs a positive number, not none"), std::string::npos)
        << bad.output;
}

TEST(BiosRunner, ProgramRefusesAForeignRomWithStatusOne) {
    const Program p = run_program("--bios " + foreign_rom("foreign_program.bin").string() + " --frames 2");
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.output.find("kelvane-run: "), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("expected 0x"), std::string::npos) << p.output;
}

TEST(BiosRunner, ProgramRunsASideLoadedExeAndWritesAScreenshot) {
    std::filesystem::create_directories(kScratch);
    const std::filesystem::path png = kScratch / "ktest.png";
    std::filesystem::remove(png);
    const Program p = run_program(std::string("--exe ") + KELVANE_KTEST_EXE +
                                  " --frames 150 --pad 60:circle --tty --screenshot " + png.string());
    EXPECT_EQ(p.status, 0) << p.output;
    EXPECT_NE(p.output.find("\nktest: pad buttons dfff\n"), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("kelvane-run: 150 frames"), std::string::npos) << p.output;
    // The shell's still screen: a PNG of the 320x240 display.
    const std::vector<u8> file = read_file(png);
    ASSERT_GT(file.size(), 24u);
    EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
    EXPECT_EQ(file[19], 64u);  // width 320 (big-endian at 16..19)
    EXPECT_EQ(file[18], 1u);
    EXPECT_EQ(file[23], 240u);  // height 240
}

}  // namespace
