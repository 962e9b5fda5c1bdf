// config_dump on the demo folder and on a description that uses every
// section: the reviewed golden dumps, the program's error line for a
// description that fails, and the image values auto-detected from the demo
// executable's header. Set KELVANE_UPDATE_GOLDEN=1 to rewrite the golden
// files after an intended change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/game_config.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status;
    std::string output;
};

// The program's standard output and error as they came.
ToolRun run_dump(const std::string& path) {
    ProcessOptions options;
    options.merge_stderr = true;
    const ProcessResult r = process_run({CONFIG_DUMP_TOOL, path}, options);
    return ToolRun{r.exit_status, r.out};
}

// The demo folder as an absolute path without "." parts: the tests start in the
// build tree, and the folder's name may be given relative to it.
fs::path demo_folder() {
    return fs::absolute(DEMO_FOLDER).lexically_normal();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

const std::string CONFIG_DUMP_TESTS = std::string(KELVANE_SOURCE_DIR) + "/tests/tools/config_dump";

// Compares a dump with golden/<name>.txt, or rewrites that file when
// KELVANE_UPDATE_GOLDEN is 1 (and fails, so a run that rewrites never passes).
void expect_golden(const std::string& dump, const std::string& name) {
    const std::string golden = CONFIG_DUMP_TESTS + "/golden/" + name + ".txt";
    if (const char* update = std::getenv("KELVANE_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(golden, std::ios::binary) << dump;
        ADD_FAILURE() << "rewrote " << golden << ": review the change, then run again without KELVANE_UPDATE_GOLDEN";
        return;
    }
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << golden;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dump, expected);
}

TEST(ConfigDump, DemoDescriptionMatchesTheGoldenDump) {
    const ToolRun run = run_dump((demo_folder() / "game.toml").string());
    ASSERT_EQ(run.status, 0) << run.output;
    expect_golden(replace_all(run.output, demo_folder().string(), "<demo>"), "demo");
}

// config_dump on a description that uses every section, in a project folder
// of its own; the folder's path is shown as <project>.
ToolRun run_every_section() {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_dump_every_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "licenses");
    std::ofstream(dir / "licenses" / "kelvane-LICENSE") << "test\n";
    fs::copy_file(CONFIG_DUMP_TESTS + "/fixtures/every_section.toml", dir / "game.toml");
    ToolRun run = run_dump((dir / "game.toml").string());
    fs::remove_all(dir);
    run.output = replace_all(run.output, dir.string(), "<project>");
    return run;
}

TEST(ConfigDump, EverySectionMatchesTheGoldenDump) {
    const ToolRun run = run_every_section();
    ASSERT_EQ(run.status, 0) << run.output;
    expect_golden(run.output, "every_section");
}

std::string last_line(const std::string& text) {
    const size_t start = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// The fingerprints below were computed outside the program, from the
// fingerprint's byte format over the values of the reviewed golden dumps (the
// demo names no code sites, so its value is that of the defaults). Cached
// overlay modules are keyed on them: a change here is never incidental.
TEST(ConfigDump, FingerprintsArePinned) {
    const ToolRun demo = run_dump((demo_folder() / "game.toml").string());
    ASSERT_EQ(demo.status, 0) << demo.output;
    EXPECT_EQ(last_line(demo.output), "fingerprint = 0x3F5D1030\n");
    const ToolRun every = run_every_section();
    ASSERT_EQ(every.status, 0) << every.output;
    EXPECT_EQ(last_line(every.output), "fingerprint = 0xDD2BEF28\n");
}

TEST(ConfigDump, FailureIsTheProgramsErrorLine) {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_dump_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "game.toml";
    std::ofstream(file) << "[game]\nname = \"N\"\n";
    const ToolRun run = run_dump(file.string());
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "kelvane: failed to load --game " + file.string() + ": " + file.string() +
                              ": [game] missing 'exe' or 'rom' field\n");
}

u32 le32(const std::string& bytes, size_t offset) {
    u32 value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

TEST(ConfigDump, DemoImageValuesComeFromTheExecutableHeader) {
    std::ifstream in(DEMO_EXE, std::ios::binary);
    ASSERT_TRUE(in);
    const std::string exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(exe.size(), 2048u);
    const GameConfig cfg = game_config_load(demo_folder() / "game.toml");
    EXPECT_EQ(cfg.project_root, demo_folder());
    EXPECT_EQ(cfg.load_address, le32(exe, 0x18));
    EXPECT_EQ(cfg.entry_pc, le32(exe, 0x10));
    const u32 payload = le32(exe, 0x1C);
    EXPECT_EQ(payload, exe.size() - 2048);
    EXPECT_EQ(cfg.text_size % 4096, 0u);
    EXPECT_GE(cfg.text_size, payload);
    EXPECT_LT(cfg.text_size - payload, 4096u);
    EXPECT_EQ(cfg.stack_base, le32(exe, 0x38) != 0 ? le32(exe, 0x38) : 0x801FFFF0u);
}

}  // namespace
