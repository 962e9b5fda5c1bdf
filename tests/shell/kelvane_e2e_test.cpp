// Child runs of the kelvane program: the information switches, the start
// lines and log, and the mod plug-in audit.
#include "build_constants.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

// Starts the built kelvane program as a child process and compares its exit status and two output
// streams with exact expected text. The expected text is put together from the identities in the
// build constants, so it follows each build without edits. Each run goes through run(), which
// clears the environment switches that could change the result unless a test passes options of its
// own. A test that needs a settings file beside the program links the program into the fixture's
// scratch folder, which exists only for that test.
const std::string kBuildLine = std::string("PS1_BRASKEL_BUILD:") + KELVANE_BUILD_IDENTITY + "\n";
// Built from kBuildLine, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string kStartLines = kBuildLine + "PS1_PGXP_HOOKS:1\nPS1_NATIVE_SETTINGS:1\n";

// Every run starts without the switches these tests look at.
ProcessOptions clean_environment() {
    ProcessOptions options;
    options.unset_env = {"PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_TEST_ORIGINAL", "PSX_HEADLESS", "PSX_NETPLAY"};
    return options;
}

ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const ProcessOptions& options = clean_environment()) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_run(argv, options);
}

class KelvaneProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        scratch_ = stdfs::absolute("kelvane_e2e_" + std::to_string(::getpid()));
        stdfs::remove_all(scratch_);
        stdfs::create_directories(scratch_);
    }
    void TearDown() override { stdfs::remove_all(scratch_); }
    // The program linked into a folder of its own, so a port file can lie
    // beside it.
    std::string program_in_scratch() {
        const stdfs::path copy = scratch_ / "kelvane";
        std::error_code ec;
        // The error_code form reports a failed link, for example across file systems, instead of
        // throwing, and the copy then takes over. Call this once per test: a second call finds the
        // name taken, and copy_file throws on an existing target.
        stdfs::create_hard_link(KELVANE_PROGRAM, copy, ec);
        if (ec) stdfs::copy_file(KELVANE_PROGRAM, copy);
        return copy.string();
    }

    stdfs::path scratch_;
};

TEST_F(KelvaneProgram, RuntimeInfoPrintsOnlyTheBuildLine) {
    ASSERT_TRUE(std::regex_match(kBuildLine, std::regex("PS1_BRASKEL_BUILD:[0-9a-f]{64}\n")));
    // The build line has to win wherever its switch stands, also behind another information switch
    // or a BIOS that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"--braskel-runtime-info"},
        {"--headless", "--bios", "missing.bin", "--braskel-runtime-info"},
        {"--audit-mod-plugins", "--braskel-runtime-info"},
        {"--braskel-settings-info", "--braskel-runtime-info", "--netplay"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = run(KELVANE_PROGRAM, args);
        // The rows have 1, 4, 2 and 3 arguments, so the count alone tells which row failed.
        SCOPED_TRACE(args.size());
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, kBuildLine);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(KelvaneProgram, SettingsInfoListsThePortFileBesideTheProgram) {
    const std::string program = program_in_scratch();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it. The keys are out of order, one line ends in CR LF and one is a comment; the
    // listing comes back sorted, without the carriage return and without the comment.
    std::ofstream(scratch_ / "braskel-port.ini") << "width=1280\r\nfill=0\naspect=16:9\n#note=x\n";
    ProcessResult r = run(program, {"--braskel-settings-info"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kStartLines + "aspect=16:9\nfill=0\nwidth=1280\neffective_fill=0\n");
    EXPECT_EQ(r.err, "");

    stdfs::remove(scratch_ / "braskel-port.ini");
    r = run(program, {"--braskel-settings-info"});
    EXPECT_EQ(r.out, kStartLines + "effective_fill=1\n") << "an unset fill takes its default";
    ProcessOptions empty_fill = clean_environment();
    // The same name is in unset_env, so the expected empty value also needs set_env to prevail
    // over it.
    empty_fill.set_env = {"PS1_BRASKEL_FILL_SCREEN="};
    r = run(program, {"--braskel-settings-info"}, empty_fill);
    EXPECT_EQ(r.out, kStartLines + "effective_fill=\n") << "an empty fill stays empty";
}

TEST_F(KelvaneProgram, AuditWithoutARootFails) {
    const ProcessResult r = run(KELVANE_PROGRAM, {"--audit-mod-plugins"});
    EXPECT_EQ(r.exit_status, 1);
    // With no manifests nothing declares a plug-in, so all six registered ids are reported, in
    // byte order, and the audit fails.
    EXPECT_EQ(r.out, kStartLines +
                         "mod plugin audit: 0 manifest(s), 0 declared id(s), 6 registered id(s)\n"
                         "  UNDECLARED (can never run): psx.8mb-ram\n"
                         "  UNDECLARED (can never run): psx.bezel\n"
                         "  UNDECLARED (can never run): psx.cd-speed\n"
                         "  UNDECLARED (can never run): psx.fast-loading\n"
                         "  UNDECLARED (can never run): psx.hd-textures\n"
                         "  UNDECLARED (can never run): psx.pgxp\n"
                         "mod plugin audit: FAIL\n");
    EXPECT_EQ(r.err, std::string("kelvane: main() entered\nkelvane: execution=ENHANCED identity=") +
                         KELVANE_EXECUTION_IDENTITY + "\n");
    // The comparison above would accept a malformed build constant; this one also demands 64
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("kelvane: main\\(\\) entered\n"
                                                   "kelvane: execution=ENHANCED identity=[0-9a-f]{64}\n")))
        << r.err;
}

TEST_F(KelvaneProgram, ARunPastTheSwitchesParsesItsCommandLine) {
    // The missing game description then ends the start-up.
    const ProcessResult r =
        run(KELVANE_PROGRAM, {"--headless", "--game", "missing.toml", "--bios", "first.bin", "second.bin", "--renderer"});
    EXPECT_EQ(r.exit_status, 1);
    // An exact match: the warning and the failure must not reach standard output.
    EXPECT_EQ(r.out, kStartLines);
    EXPECT_NE(r.err.find("kelvane: main() entered\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelvane: ignoring unexpected positional argument after BIOS selection: second.bin\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
