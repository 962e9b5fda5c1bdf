// The runner itself: the ROM check against the compiled module, the demo
// disc's first frames on screen, the shell's black screen, and the
// kelvane-run program's command line
// (help, bad options, a foreign ROM, a screenshot file).
#include "e2e_machine.h"

#include "screenshot.h"

#include "compiled/kernel_bless.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace bios_runner_e2e_test {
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

// A program that never draws sees the shell's still screen: black, as on a
// console after a fast boot.
TEST(BiosRunner, ShellLeavesABlackScreenForAProgramThatNeverDraws) {
    const BiosRun run = bios_run(e2e_config(KELVANE_HELLO_EXE, 20));
    ASSERT_TRUE(run.result.ok) << run.result.error;
    const DisplayPicture pic = screenshot_capture();
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);
    ASSERT_FALSE(pic.rgb.empty());
    size_t lit = 0;
    for (u8 c : pic.rgb) lit += c != 0;
    EXPECT_EQ(lit, 0u);
}

struct Program {
    int status;
    std::string output;  // standard output and error as they came
};

Program run_program(std::vector<std::string> args) {
    args.insert(args.begin(), KELVANE_RUN_PROGRAM);
    ProcessOptions options;
    options.merge_stderr = true;
    const ProcessResult r = process_run(args, options);
    return Program{r.exit_status, r.started ? r.out : r.error};
}

TEST(BiosRunner, ProgramAnswersHelpAndBadOptions) {
    const Program help = run_program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--screenshot FILE"), std::string::npos) << help.output;
    const Program bad = run_program({"--frames", "none"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("kelvane-run: --frames needs a positive number, not none"), std::string::npos)
        << bad.output;
}

TEST(BiosRunner, ProgramRefusesAForeignRomWithStatusOne) {
    const Program p = run_program({"--bios", foreign_rom("foreign_program.bin").string(), "--frames", "2"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.output.find("kelvane-run: "), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("expected 0x"), std::string::npos) << p.output;
}

TEST(BiosRunner, ProgramRunsASideLoadedExeAndWritesAScreenshot) {
    std::filesystem::create_directories(kScratch);
    const std::filesystem::path png = kScratch / "ktest.png";
    std::filesystem::remove(png);
    const Program p = run_program(
        {"--exe", KELVANE_KTEST_EXE, "--frames", "150", "--pad", "60:circle", "--tty", "--screenshot", png.string()});
    EXPECT_EQ(p.status, 0) << p.output;
    // The TTY is printed once, as it comes.
    EXPECT_NE(p.output.find("\ntty: ktest: pad buttons dfff\n"), std::string::npos) << p.output;
    EXPECT_EQ(p.output.find("ktest: pad buttons dfff", p.output.find("ktest: pad buttons dfff") + 1), std::string::npos)
        << p.output;
    EXPECT_NE(p.output.find("kelvane-run: screenshot of frame 150 written to " + png.string() + "\n"), std::string::npos)
        << p.output;
    // 150 frames of 564,480 cycles at 33,868,800 Hz.
    EXPECT_NE(p.output.find("kelvane-run: 150 frames, 84672000 guest cycles (2.5 guest s) in "), std::string::npos)
        << p.output;
    // The shell's still screen: a PNG of the 320x240 display.
    const std::vector<u8> file = read_file(png);
    ASSERT_GT(file.size(), 24u);
    EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
    EXPECT_EQ(file[19], 64u);  // width 320 (big-endian at 16..19)
    EXPECT_EQ(file[18], 1u);
    EXPECT_EQ(file[23], 240u);  // height 240
}

// The runner's last line: frames, guest cycles and seconds, host seconds and
// the speed.
const std::regex kLastLine("^kelvane-run: [0-9]+ frames, [0-9]+ guest cycles \\([0-9]+\\.[0-9] guest s\\) in "
                           "[0-9]+\\.[0-9]{2} s, [0-9]+\\.[0-9]\u00d7 real time\n$");

// The lines of a program's output that are not the guest's TTY.
std::string own_lines(const std::string& output) {
    std::string out;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end + 1;
        if (output.compare(start, 5, "tty: ") != 0) out += output.substr(start, end - start);
        start = end;
    }
    return out;
}

void write_bytes(const std::filesystem::path& p, const std::vector<u8>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A guest that halts in a BIOS system error is a failed run: status 1 and
// one line quoting the BIOS, and the run stops there instead of idling
// through the frames asked for.
TEST(BiosRunner, ProgramReportsAGuestHaltedInASystemError) {
    const std::filesystem::path dir = kScratch / "halted";
    std::vector<u8> text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u8>("notes about nothing\n"[i % 20]);
    write_bytes(dir / "notes.txt", text);
    // The demo disc cut before its SYSTEM.CNF, the sheet kept.
    std::vector<u8> bin = read_file(std::filesystem::path(KELVANE_DEMO_DISC).replace_extension(".bin"));
    bin.resize(20 * 2352);
    write_bytes(dir / "cut" / "demo.bin", bin);
    std::filesystem::copy_file(KELVANE_DEMO_DISC, dir / "cut" / "demo.cue",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string halt = "kelvane-run: the guest halted in a BIOS system error at frame ";
    const std::string quote = " (\"kernel: system error 'B' 0x38a, halted\")\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string warning;
    } cases[] = {
        {"no disc", {}, ""},
        {"a text file as disc", {"--disc", (dir / "notes.txt").string()},
         "kelvane: warning: notes.txt is cut short: 5000 bytes (2 sectors of 2048 bytes) and 904 bytes of a cut "
         "sector, which cannot be read\n"},
        {"a BIN cut before SYSTEM.CNF", {"--disc", (dir / "cut" / "demo.cue").string()},
         "kelvane: warning: demo.bin is cut short: 47040 bytes (20 sectors of 2352 bytes) where the sheet demo.cue "
         "expects at least 126 sectors; sectors past its end cannot be read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--frames", "600"});
        const Program p = run_program(args);
        const std::string lines = own_lines(p.output);
        EXPECT_EQ(p.status, 1) << p.output;
        EXPECT_EQ(lines.rfind(c.warning, 0), 0u) << lines;
        const size_t at = lines.find(halt);
        ASSERT_NE(at, std::string::npos) << lines;
        const unsigned long frame = std::strtoul(lines.c_str() + at + halt.size(), nullptr, 10);
        EXPECT_GT(frame, 0u);
        EXPECT_LT(frame, 100u) << "the run stops at the halt";
        EXPECT_EQ(lines.compare(at + halt.size() + std::to_string(frame).size(), quote.size(), quote), 0) << lines;
        EXPECT_NE(lines.find("\nkelvane-run: " + std::to_string(frame) + " frames, "), std::string::npos) << lines;
    }
}

// The other failures after a good start: a run that ends before the frames
// asked for, and a screenshot that is not written.
TEST(BiosRunner, ProgramReportsAnEarlyEndAndAMissingScreenshot) {
    // A program whose first instruction jumps to address 0, which ends the
    // guest's run: "jr $zero" and its delay slot.
    std::vector<u8> exe(2048 + 8, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    const u32 fields[][2] = {{0x10, 0x80010000u}, {0x18, 0x80010000u}, {0x1C, 8}, {0x30, 0x801FFF00u}};
    for (const auto& f : fields)
        for (int i = 0; i < 4; ++i) exe[f[0] + i] = static_cast<u8>(f[1] >> (8 * i));
    exe[2048] = 0x08;
    const std::filesystem::path dir = kScratch / "failures";
    write_bytes(dir / "jump0.exe", exe);
    const std::filesystem::path nowhere = dir / "no such folder" / "shot.png";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        {"early end",
         {"--exe", (dir / "jump0.exe").string(), "--frames", "100", "--screenshot-at", "50:" + (dir / "x.png").string()},
         "kelvane-run: the guest's run ended after 1 of the 100 frames asked for\n"
         "kelvane-run: the screenshot " + (dir / "x.png").string() + " (frame 50) was not written: the run stopped after frame 1\n"},
        {"missing screenshot folder", {"--exe", KELVANE_HELLO_EXE, "--frames", "5", "--screenshot", nowhere.string()},
         "kelvane-run: the screenshot " + nowhere.string() + " (frame 5) could not be written (No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = run_program(c.args);
        EXPECT_EQ(p.status, 1) << p.output;
        const std::string lines = own_lines(p.output);
        const size_t at = lines.find(c.lines);
        ASSERT_NE(at, std::string::npos) << lines;
        EXPECT_TRUE(std::regex_search(lines.substr(at + c.lines.size()), kLastLine)) << lines;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    // A screenshot past the last frame is refused before anything runs.
    const Program late = run_program({"--frames", "10", "--screenshot-at", "11:" + (dir / "late.png").string()});
    EXPECT_EQ(late.status, 2);
    EXPECT_EQ(late.output.rfind("kelvane-run: --screenshot-at 11:" + (dir / "late.png").string() +
                                    " is past the last frame (--frames 10)\n",
                                0),
              0u)
        << late.output;
}

// A disc that cannot be mounted: the resolution's own message, the failure,
// and a line with the cause.
TEST(BiosRunner, ProgramGivesTheReasonADiscIsNotMounted) {
    const std::filesystem::path dir = kScratch / "nobin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(KELVANE_DEMO_DISC, dir / "demo.cue", std::filesystem::copy_options::overwrite_existing);
    const Program p = run_program({"--disc", (dir / "demo.cue").string()});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.output, "kelvane: The cue sheet \"demo.cue\" references files that are not next to it: \"demo.bin\".\n"
                        "kelvane-run: the disc image " + (dir / "demo.cue").string() + " could not be mounted\n"
                        "kelvane-run: demo.cue line 1: FILE \"demo.bin\" does not exist (looked for " +
                        std::filesystem::absolute(dir / "demo.bin").string() + ")\n");
}

// The demo, as scripts/run.sh runs it: status 0, the screenshot reported, the
// speed on the last line.
TEST(BiosRunner, ProgramRunsTheDemoToStatusZero) {
    const std::filesystem::path png = kScratch / "demo.png";
    std::filesystem::remove(png);
    const Program p = run_program({"--disc", KELVANE_DEMO_DISC, "--frames", "120", "--screenshot", png.string()});
    EXPECT_EQ(p.status, 0) << p.output;
    const std::string lines = own_lines(p.output);
    EXPECT_EQ(lines.find("warning"), std::string::npos) << lines;
    EXPECT_NE(lines.find("kelvane-run: screenshot of frame 120 written to " + png.string() + "\n"), std::string::npos)
        << lines;
    const size_t last = lines.rfind("kelvane-run: 120 frames, ");
    ASSERT_NE(last, std::string::npos) << lines;
    EXPECT_TRUE(std::regex_search(lines.substr(last), kLastLine)) << lines;
    EXPECT_TRUE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace bios_runner_e2e_test
