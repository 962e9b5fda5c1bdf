// kelvane-mods over fixture package trees: the check command, and the
// plug-in audit with its exact lines and exit status, which the program's
// --audit-mod-plugins prints the same.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane_mods_e2e_test {
namespace {

// The audit tests expect "6 registered id(s)", the size of this list, so a change to the
// registered ids changes those lines too. The order here is free, as AuditWithoutRootsFails sorts
// a copy.
const char* const BUILTIN_IDS[] = {"psx.fast-loading", "psx.cd-speed", "psx.pgxp",
                                   "psx.bezel",        "psx.8mb-ram",  "psx.hd-textures"};

// A feature-style package that declares the plug-ins.
std::string manifest(int format_version, const std::string& id, std::initializer_list<const char*> plugins) {
    // The version is a parameter because a manifest with plug-ins is refused below format_version
    // 5; the tests pass 4 to get that error.
    std::string text = "format_version = " + std::to_string(format_version) + "\nid = \"" + id +
                       "\"\nversion = \"1.2.3\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
                       "[[feature]]\nid = \"f\"\nname = \"F\"\n";
    // Each id becomes its own table, tied to the one feature "f" declared above.
    for (const char* plugin : plugins) text += std::string("[[plugin]]\nfeature = \"f\"\nid = \"") + plugin + "\"\n";
    return text;
}

ProcessResult run(const char* program, std::vector<std::string> args) {
    // The arguments are taken by value so that the program can be put in front of them without
    // touching the caller's list.
    args.insert(args.begin(), program);
    return process_run(args);
}

class KelvaneMods : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's trees. The
        // path is absolute because the programs print paths back and the tests compare them as
        // text.
        dir_ = fs::absolute("kelvane_mods_e2e_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns the path in the form the expected messages repeat it. The temporary stream closes at
    // the end of its statement, so the text is on disk before a child process reads it.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path.string();
    }
    fs::path dir_;
};

TEST_F(KelvaneMods, CheckPrintsTheIdentityOrTheMessage) {
    const std::string good = write("good/manifest.toml", manifest(5, "good.pkg", {"psx.pgxp"}));
    ProcessResult r = run(KELVANE_MODS_PROGRAM, {"check", good});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "ok: good.pkg 1.2.3\n");
    // A refused manifest exits with 1 and reports on r.out behind its path, while the missing
    // operand below exits with 2 and reports on r.err.
    const std::string bad = write("bad/manifest.toml", manifest(4, "bad", {"psx.pgxp"}));
    r = run(KELVANE_MODS_PROGRAM, {"check", bad});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, bad + ": plugins require format_version 5\n");
    r = run(KELVANE_MODS_PROGRAM, {"check"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("usage: kelvane-mods"), std::string::npos);
}

TEST_F(KelvaneMods, AuditOfAFixtureTreeMatchesTheProgram) {
    // These two lie two and three folders below the root, and both are found. Together they
    // declare six ids with psx.pgxp twice, which the audit counts as 5.
    write("mods/a/b/manifest.toml", manifest(5, "two.deep", {"psx.pgxp", "psx.bezel", "psx.8mb-ram"}));
    write("mods/x/y/z/manifest.toml", manifest(9, "three.deep", {"psx.pgxp", "psx.cd-speed", "psx.hd-textures"}));
    // Only the exact name manifest.toml counts: if either of these two were read, its broken text
    // would add an error line to the report.
    write("mods/c/Manifest.toml", "not toml [");
    write("mods/c/manifest.toml.bak", "not toml [");
    // A refused manifest declares nothing, so psx.fast-loading is still reported as undeclared,
    // and the file is not among the 2 manifests counted.
    const std::string failing = write("mods/bad/manifest.toml", manifest(4, "bad", {"psx.fast-loading"}));
    const std::string file = write("file.txt", "");
    const std::string mods = (dir_ / "mods").string();
    // The failing path stands twice in its line: once from the audit and once from the message
    // itself, which already starts with it, as the check command shows.
    const std::string lines = "mod plugin audit: 2 manifest(s), 5 declared id(s), 6 registered id(s)\n"
                              "  manifest error: " + failing + ": " + failing + ": plugins require format_version 5\n"
                              "  manifest error: " + file + ": not a directory\n"
                              "  UNDECLARED (can never run): psx.fast-loading\n"
                              "mod plugin audit: FAIL\n";
    ProcessResult r = run(KELVANE_MODS_PROGRAM, {"audit", mods, file});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, lines);

    // The option after the roots must not be taken as a third root, which would change the report.
    r = run(KELVANE_PROGRAM, {"--audit-mod-plugins", mods, file, "--headless"});
    EXPECT_EQ(r.exit_status, 1);
    // Without this check a shorter output would wrap the unsigned subtraction below, and substr
    // would throw instead of the test failing with a readable message.
    ASSERT_GE(r.out.size(), lines.size());
    EXPECT_EQ(r.out.substr(r.out.size() - lines.size()), lines);
    EXPECT_EQ(r.out.rfind("PS1_BRASKEL_BUILD:", 0), 0u) << "the launcher lines come first";
}

TEST_F(KelvaneMods, AuditPassesWhenEveryRegisteredIdIsDeclared) {
    write("mods/all/manifest.toml", manifest(5, "all", {"psx.fast-loading", "psx.cd-speed", "psx.pgxp"}));
    // extra.id is declared but not registered. It raises the declared count to 3 + 4 = 7 and does
    // not fail the audit; only a registered id that nobody declares does.
    write("mods/rest/manifest.toml", manifest(5, "rest", {"psx.bezel", "psx.8mb-ram", "psx.hd-textures", "extra.id"}));
    const std::string lines = "mod plugin audit: 2 manifest(s), 7 declared id(s), 6 registered id(s)\n"
                              "mod plugin audit: PASS\n";
    ProcessResult r = run(KELVANE_MODS_PROGRAM, {"audit", (dir_ / "mods").string()});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, lines);
    r = run(KELVANE_PROGRAM, {"--audit-mod-plugins", (dir_ / "mods").string()});
    EXPECT_EQ(r.exit_status, 0);
    // std::min keeps the start at 0 when the output is shorter than the expected lines, so the
    // comparison fails plainly instead of substr throwing.
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), lines.size())), lines);
}

TEST_F(KelvaneMods, AuditWithoutRootsFails) {
    std::string lines = "mod plugin audit: 0 manifest(s), 0 declared id(s), 6 registered id(s)\n";
    std::vector<std::string> sorted(std::begin(BUILTIN_IDS), std::end(BUILTIN_IDS));
    // The audit lists undeclared ids in byte order, digits before letters, so psx.8mb-ram comes
    // first and psx.bezel second.
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& id : sorted) lines += "  UNDECLARED (can never run): " + id + "\n";
    lines += "mod plugin audit: FAIL\n";
    const ProcessResult r = run(KELVANE_MODS_PROGRAM, {"audit"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, lines);
}

}  // namespace
}  // namespace kelvane_mods_e2e_test
