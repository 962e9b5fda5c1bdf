// The overlay cache's start-up: the environment-file search and the capture
// file it settles on, "compiler.txt", the backend switch, the exact command
// text of both tiers, and whole start-ups with the switches that turn the
// compiler off or replace its command.
#include "modules/overlay/overlay_cache_start.h"

#include "compiled/runtime_cells.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "shell/scoped_env.h"
#include "shell/startup/startup_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>

namespace overlay_cache_start_test {

namespace fs = std::filesystem;

// Gives each test an empty tree with a project folder and, three levels down, an executable
// folder, so a search that climbs from the executable has parents to visit inside the tree. The
// modules under test keep process-wide state, so both ends of a test reset it; a test that starts
// up more than once must also reset the modules itself between runs.
class OverlayCacheStart : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the name, so the tree is removed before it is built.
        root = fs::temp_directory_path() / ("kelvane_cache_start_" + std::to_string(::getpid()));
        fs::remove_all(root);
        project = root / "project";
        exe = root / "a" / "b" / "bin";
        fs::create_directories(project);
        fs::create_directories(exe);
        // A value inherited from the shell would win over the files and arguments the tests
        // supply, so each variable starts unset.
        for (const char* name : {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_BACKEND",
                                 "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF",
                                 "PSX_OVERLAY_AUTOCOMPILE_CWD"})
            env.unset(name);
        overlay_cache_start_reset_for_tests();
    }
    void TearDown() override {
        // The capture store, the loader, the autocompile settings and the executable folder
        // override outlive the fixture object; left in place they would reach the next test in the
        // same process.
        overlay_autocompile_reset_for_tests();
        overlay_capture_store_reset();
        overlay_autocapture_set_enabled(false);
        overlay_loader_reset();
        overlay_cache_start_reset_for_tests();
        shell_exe_dir_set_for_tests({});
        fs::remove_all(root);
    }
    // Makes missing parent folders first. An empty text still creates the file, which is enough
    // where only existence counts.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // Binary mode keeps the "\r\n" line ends of some cases unchanged. The temporary stream
        // closes at the end of the statement, so the text is in the file before the code under
        // test opens it.
        std::ofstream(file, std::ios::binary) << text;
    }
    // The toolchain's interpreter present (a link to any executable).
    void give_interpreter() {
        fs::create_directories(exe / "overlay_toolchain" / "python");
        // Creating a link throws if the name is already taken, so this can be called once per tree
        // unless the toolchain folder is removed in between.
        fs::create_symlink("/bin/sh", exe / "overlay_toolchain" / "python" / "python3");
    }
    // A whole start-up; its standard output.
    std::string start(OverlayCacheStartArgs args) {
        // Runs the thread's main function directly on the calling thread, so start-up has finished
        // when the output is collected. The three path and game fields are overwritten in the
        // by-value copy; callers choose only the other fields. Standard error is not captured
        // here, and tests that expect messages there capture it themselves.
        shell_exe_dir_set_for_tests(exe);
        args.program_path = (exe / "kelvane").string();
        args.project_root = project.string();
        args.game_id = "GAME";
        testing::internal::CaptureStdout();
        overlay_cache_thread_main(args);
        return testing::internal::GetCapturedStdout();
    }
    ScopedEnv env;
    fs::path root, project, exe;
};

// The rows fix the search order: the project folder comes before the executable's, and from
// a/b/bin the search climbs, finding a/.kelvane.env two levels up. A file ends the search only if
// it sets one of the two capture keys; a commented-out key or a lower-case one does not count.
// Relative values are resolved against the folder of the file that holds them, so "caps" in
// project/.kelvane.env gives project/caps/GAME/overlay_captures.json.
TEST_F(OverlayCacheStart, EnvironmentFileSearch) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path below root, text
        std::string expected;                                     // below root
    } cases[] = {
        {"nothing found", {}, "a/b/bin/overlay_captures.json"},
        {"a root file with only the capture root ends the search",
         {{"project/.kelvane.env", "PSX_OVERLAY_CAPTURE_ROOT=caps\n"},
          {"a/b/bin/.kelvane.env", "PSX_OVERLAY_CAPTURES=/elsewhere.json\n"}},
         "project/caps/GAME/overlay_captures.json"},
        {"a quoted value with spaces, relative to its file",
         {{"a/.kelvane.env", "# a comment\nPSX_OVERLAY_CAPTURES\n  PSX_OVERLAY_CAPTURES  =  \"my captures.json\"  \n"}},
         "a/my captures.json"},
        {"single quotes, later lines override",
         {{"project/.env", "PSX_OVERLAY_CAPTURES=first.json\r\nPSX_OVERLAY_CAPTURES='second.json'\r\n"}},
         "project/second.json"},
        {"a file setting other keys does not end the search",
         {{"project/.kelvane.env", "OTHER=1\n#PSX_OVERLAY_CAPTURES=x\npsx_overlay_captures=y\n"},
          {"a/b/bin/.kelvane.env", "PSX_OVERLAY_CAPTURES=beside.json\n"}},
         "a/b/bin/beside.json"},
        {"a lone quote is kept", {{"project/.env", "PSX_OVERLAY_CAPTURES=\"\n"}}, "project/\""},
    };
    for (const Case& c : cases) {
        // Files from the previous row would otherwise be found first. Only the executable folder
        // is made again; the project folder exists just in rows that write a file into it, so the
        // search also has to cope with its absence.
        fs::remove_all(root);
        fs::create_directories(exe);
        for (const auto& [path, text] : c.files) write(root / path, text);
        EXPECT_EQ(overlay_capture_file_path(project.string(), exe.string(), "GAME"), (root / c.expected).string())
            << c.what;
    }
    // The variables win over every file; the root variable names a folder per game.
    env.set("PSX_OVERLAY_CAPTURE_ROOT", "/var/caps");
    // The last row's project/.env is still on disk here, so this shows the variable beating a file
    // that would otherwise match.
    EXPECT_EQ(overlay_capture_file_path(project.string(), exe.string(), "GAME"),
              "/var/caps/GAME/overlay_captures.json");
    // Both variables are now set: the one naming a file beats the one naming a root folder, and
    // its relative value is resolved against the project folder.
    env.set("PSX_OVERLAY_CAPTURES", "rel.json");
    EXPECT_EQ(overlay_capture_file_path(project.string(), exe.string(), "GAME"), (project / "rel.json").string());
}

// Only the first line of the file counts, and an empty result means no usable compiler was named.
// Trailing spaces and line ends are dropped but a tab stays, so "bin/mygcc\t" names a file that
// does not exist and gives the empty result.
TEST_F(OverlayCacheStart, CompilerFile) {
    const fs::path tools = exe / "overlay_toolchain";
    // An empty file without execute permission is accepted as the compiler, so the lookup asks
    // only for existence.
    write(tools / "bin" / "mygcc", "");
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"no file", "", ""},
        {"relative to the toolchain, line ends removed", "bin/mygcc \r\n", (tools / "bin/mygcc").string()},
        {"absolute", (tools / "bin/mygcc").string() + "\nsecond line\n", (tools / "bin/mygcc").string()},
        {"a trailing tab is kept", "bin/mygcc\t\n", ""},
        {"nothing there", "bin/nothing\n", ""},
        {"blank", "   \n", ""},
    };
    for (const Case& c : cases) {
        fs::remove(tools / "compiler.txt");
        // An empty text stands for a missing file, not an empty one; the removal above makes that
        // hold wherever the row is placed.
        if (!c.text.empty()) write(tools / "compiler.txt", c.text);
        EXPECT_EQ(overlay_toolchain_compiler(tools.string()), c.expected) << c.what;
    }
}

// A recognised environment value wins over the configured one, "auto" included: "auto" over "tcc"
// with a toolchain gives gcc. An unknown or empty environment value falls through to the
// configured setting, so "clang" over "tcc" gives tcc, while an unknown or missing configured
// value acts as "auto". "auto" takes gcc if the toolchain is there and tcc if not; an explicit
// "gcc" holds even without one.
TEST_F(OverlayCacheStart, BackendResolution) {
    struct Case {
        const char* env;  // null: unset
        const char* configured;
        bool gcc_toolchain;
        u32 expected;
    } cases[] = {
        {nullptr, nullptr, true, OVERLAY_BACKEND_GCC},
        {nullptr, "", false, OVERLAY_BACKEND_TCC},
        {nullptr, "gcc", false, OVERLAY_BACKEND_GCC},
        {nullptr, "tcc", true, OVERLAY_BACKEND_TCC},
        {nullptr, "auto-no-gcc", true, OVERLAY_BACKEND_TCC},
        {nullptr, "clang", true, OVERLAY_BACKEND_GCC},
        {"auto-no-gcc", "gcc", true, OVERLAY_BACKEND_TCC},
        {"gcc", "tcc", false, OVERLAY_BACKEND_GCC},
        {"tcc", "gcc", true, OVERLAY_BACKEND_TCC},
        {"auto", "tcc", true, OVERLAY_BACKEND_GCC},
        {"auto", "gcc", false, OVERLAY_BACKEND_TCC},
        {"clang", "tcc", true, OVERLAY_BACKEND_TCC},
        {"", "tcc", true, OVERLAY_BACKEND_TCC},
    };
    // Zero means that nothing has been resolved yet, so this check has to come before the first
    // resolve in the loop.
    EXPECT_EQ(overlay_autocompile_effective_backend(), 0u);
    for (const Case& c : cases) {
        // Unset and empty are separate inputs in the table, so a null entry removes the variable
        // instead of setting it to "".
        env.set("PSX_OVERLAY_BACKEND", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        EXPECT_EQ(overlay_backend_resolve(c.configured, c.gcc_toolchain), c.expected)
            << (c.env ? c.env : "(unset)") << " / " << (c.configured ? c.configured : "(null)");
        // Resolving also records its result, which the autocompile module then reports as the
        // backend in effect.
        EXPECT_EQ(overlay_autocompile_effective_backend(), c.expected);
    }
    EXPECT_STREQ(overlay_backend_name(1), "gcc");
    EXPECT_STREQ(overlay_backend_name(2), "auto");
    EXPECT_STREQ(overlay_backend_name(3), "tcc");
    EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
    // A number outside the four known settings gets the name "auto", matching how unknown setting
    // texts are treated.
    EXPECT_STREQ(overlay_backend_name(9), "auto");
}

TEST_F(OverlayCacheStart, GccOnPathIsAskedOnce) {
    // The file is called "cc", not "gcc", so either the search accepts that name too or this test
    // fails.
    write(root / "p1" / "cc", "");
    fs::permissions(root / "p1" / "cc", fs::perms::owner_all);
    // The hit sits behind a folder that does not exist and an empty entry, neither of which may
    // stop the search.
    env.set("PATH", (root / "nothing").string() + "::" + (root / "p1").string());
    EXPECT_TRUE(overlay_gcc_on_path());
    env.set("PATH", (root / "nothing").string());
    EXPECT_TRUE(overlay_gcc_on_path()) << "the first answer is kept";
    overlay_cache_start_reset_for_tests();
    EXPECT_FALSE(overlay_gcc_on_path());
    // Without this reset the kept answer from the line before, also false, would satisfy the last
    // check without the permission being looked at.
    overlay_cache_start_reset_for_tests();
    fs::permissions(root / "p1" / "cc", fs::perms::owner_read);
    env.set("PATH", (root / "p1").string());
    EXPECT_FALSE(overlay_gcc_on_path()) << "not executable";
}

TEST_F(OverlayCacheStart, CommandTextOfBothTiers) {
    const OverlayToolchainPaths paths{"/opt/k/overlay_toolchain/python/python3", "/opt/k/overlay_toolchain",
                                      "/opt/k/overlay_captures.json", "game.toml", "/opt/k", "/usr/bin/gcc-12"};
    // The flag is global to the process and alters the command text, so it is pinned for the
    // comparisons and put back at the end. The checks are EXPECT, which carry on after a failure,
    // so the restoring line is still reached.
    const int saved = compiled_code_form_flag;
    compiled_code_form_flag = 0;
    // Paths are quoted and switches are not. The recompiler, include and script paths are built
    // from the toolchain folder, whereas the cache folder is built from the separate "/opt/k"
    // entry.
    EXPECT_EQ(overlay_compile_command(paths, "gcc"),
              "\"/opt/k/overlay_toolchain/python/python3\" \"/opt/k/overlay_toolchain/compile_overlays.py\" "
              "--captures \"/opt/k/overlay_captures.json\" --game-toml \"game.toml\" "
              "--recompiler \"/opt/k/overlay_toolchain/kelvane-game\" "
              "--runtime-include \"/opt/k/overlay_toolchain/include\" --project-root \"/opt/k/overlay_toolchain\" "
              "--out-dir \"/opt/k/cache\" --compiler gcc --gcc \"/usr/bin/gcc-12\"");
    // The gcc path is still filled in but must not appear: this tier names its own compiler inside
    // the toolchain folder.
    EXPECT_EQ(overlay_compile_command(paths, "tcc"),
              "\"/opt/k/overlay_toolchain/python/python3\" \"/opt/k/overlay_toolchain/compile_overlays.py\" "
              "--captures \"/opt/k/overlay_captures.json\" --game-toml \"game.toml\" "
              "--recompiler \"/opt/k/overlay_toolchain/kelvane-game\" "
              "--runtime-include \"/opt/k/overlay_toolchain/include\" --project-root \"/opt/k/overlay_toolchain\" "
              "--out-dir \"/opt/k/cache\" --compiler tcc --tcc \"/opt/k/overlay_toolchain/tcc/tcc\"");
    OverlayToolchainPaths no_gcc = paths;
    no_gcc.gcc.clear();
    const std::vector<std::string> args = overlay_compile_args(no_gcc, "gcc");
    EXPECT_EQ(args.back(), "gcc") << "no --gcc without a named compiler";
    EXPECT_EQ(std::count(args.begin(), args.end(), "--cps"), 0);
    compiled_code_form_flag = 1;
    // A non-zero flag adds --cps between the output folder and the compiler choice; the list built
    // with the flag at 0 has none.
    const std::string cps = overlay_compile_command(no_gcc, "gcc");
    EXPECT_NE(cps.find(" --out-dir \"/opt/k/cache\" --cps --compiler gcc"), std::string::npos) << cps;
    compiled_code_form_flag = saved;
    EXPECT_EQ(overlay_quote_arg("a \"b\""), "\"a \"b\"\"") << "nothing inside is escaped";
}

TEST_F(OverlayCacheStart, StartUpConfiguresTheCompiler) {
    give_interpreter();
    env.set("PSX_OVERLAY_BACKEND", "tcc");
    const std::string out = start({});
    const std::string captures = (exe / "overlay_captures.json").string();
    const std::string tools = (exe / "overlay_toolchain").string();
    // The whole output is compared, so the order of the messages is fixed as well as their text.
    // Only the interpreter link exists in the toolchain, which is why both the recompiler and the
    // include folder are reported missing.
    EXPECT_EQ(out, "kelvane: additive overlay capture store = " + captures + " (+ .d history)\n" +
                       "kelvane: tcc tier using bundled toolchain (" + tools + ")\n" +
                       "kelvane: overlay autocompile interpreter: " + tools + "/python/python3\n" +
                       "kelvane: WARNING: overlay autocompile --recompiler \"" + tools +
                       "/kelvane-game\" does not exist (resolved to \"" + tools +
                       "/kelvane-game\").\n  Every overlay compile will fail and execution will stay in the "
                       "interpreter.\n  Query the debug server's autocompile_status (\"degraded_reason\") to see "
                       "this without a console.\n"
                       "kelvane: WARNING: overlay autocompile --runtime-include \"" +
                       tools + "/include\" does not exist (resolved to \"" + tools +
                       "/include\").\n  Every overlay compile will fail and execution will stay in the "
                       "interpreter.\n  Query the debug server's autocompile_status (\"degraded_reason\") to see "
                       "this without a console.\n"
                       "kelvane: overlay autocompile enabled (tcc); cache=" +
                       (exe / "cache").string() + "; captures=" + captures + "\n");
    // The two warnings do not stop the set-up: the compiler still counts as configured.
    EXPECT_EQ(overlay_autocompile_configured(), 1);
    EXPECT_STREQ(overlay_capture_path(), captures.c_str());
}

TEST_F(OverlayCacheStart, SwitchesAndConfiguredCommands) {
    struct Case {
        const char* what;
        bool interpreter;
        const char* off;      // PSX_OVERLAY_AUTOCOMPILE_OFF (null: unset)
        const char* env_cmd;  // PSX_OVERLAY_AUTOCOMPILE_CMD
        bool gcc_command;     // [runtime] overlay_autocompile_cmd set
        bool configured;
        std::vector<const char*> lines;  // expected among the output, in order
        std::vector<const char*> absent;
    } cases[] = {
        {"off=0 does not disable", true, "0", nullptr, false, true, {"autocompile enabled"}, {"disabled"}},
        {"off=no disables", true, "no", nullptr, false, false, {"overlay autocompile disabled by environment"},
         {"enabled"}},
        {"a configured command without a toolchain", false, nullptr, nullptr, true, true,
         {"autocompile enabled (gcc)"}, {"tier", "toolchain"}},
        {"no toolchain, no command: silent for gcc", false, nullptr, nullptr, false, false, {}, {"tier", "enabled"}},
        {"the environment's command", false, nullptr, "sh -c true", false, true,
         {"overridden by environment", "autocompile enabled"}, {}},
    };
    for (const Case& c : cases) {
        // Each row is a complete start-up in the same process, so what the previous one configured
        // has to be cleared first.
        overlay_autocompile_reset_for_tests();
        overlay_capture_store_reset();
        overlay_loader_reset();
        // Rows without an interpreter need the folder gone, and rows with one need the link's name
        // free again.
        fs::remove_all(exe / "overlay_toolchain");
        if (c.interpreter) give_interpreter();
        // Naming the tier keeps the rows independent of whether the machine running the tests has
        // gcc.
        env.set("PSX_OVERLAY_BACKEND", "gcc");
        env.set("PSX_OVERLAY_AUTOCOMPILE_OFF", c.off ? std::optional<std::string>(c.off) : std::nullopt);
        env.set("PSX_OVERLAY_AUTOCOMPILE_CMD", c.env_cmd ? std::optional<std::string>(c.env_cmd) : std::nullopt);
        OverlayCacheStartArgs args;
        args.gcc_command_present = c.gcc_command;
        // The command text is supplied in every row; the flag above alone decides whether it
        // counts, so rows with the flag off also show that the text is then ignored.
        args.gcc_command = "sh -c 'echo PSX_SHARD_RESULT ok=0 failed=0 skipped=0'";
        const std::string out = start(args);
        EXPECT_EQ(overlay_autocompile_configured(), c.configured ? 1 : 0) << c.what << "\n" << out;
        size_t at = 0;
        for (const char* line : c.lines) {
            // Each search starts at the previous match, which enforces the order. After a miss the
            // position is npos, so the remaining lines of that row fail too.
            at = out.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << out;
        }
        for (const char* text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << c.what << ": " << text;
    }
}

TEST_F(OverlayCacheStart, BlocklistAndHistory) {
    OverlayCacheStartArgs args;
    args.native_blocklist = {0x80100000u};
    args.capture_history = true;
    // A relative folder is taken from the project root, and start-up creates it along with its
    // missing parent.
    args.capture_persist_dir = "hist/keep";
    std::string out = start(args);
    EXPECT_NE(out.find("kelvane: overlay native blocklist seeded with 1 entry\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(project / "hist" / "keep"));
    overlay_capture_store_reset();
    overlay_loader_reset();
    // The second list repeats the first address and adds one; the expected count is 2, with the
    // plural wording.
    args.native_blocklist = {0x80100000u, 0x80110000u};
    out = start(args);
    EXPECT_NE(out.find("kelvane: overlay native blocklist seeded with 2 entries\n"), std::string::npos) << out;
}

TEST_F(OverlayCacheStart, UncreatableCaptureFolderFallsBackBesideTheExecutable) {
    // A regular file stands where a folder is needed, so creating "blocker/sub" must fail whatever
    // the user's permissions.
    write(root / "blocker", "a file");
    env.set("PSX_OVERLAY_CAPTURES", (root / "blocker" / "sub" / "c.json").string());
    testing::internal::CaptureStderr();
    const std::string out = start({});
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The system's own reason follows the last colon and is left out of the comparison because its
    // wording varies.
    EXPECT_EQ(err.rfind("kelvane: cannot create overlay capture store " + (root / "blocker" / "sub").string() + ": ",
                        0),
              0u)
        << err;
    EXPECT_STREQ(overlay_capture_path(), (exe / "overlay_captures.json").string().c_str());
    // A path the store refuses falls back likewise.
    overlay_capture_store_reset();
    overlay_loader_reset();
    // The parent here is the existing root folder, so creating the folder succeeds and the
    // 800-character name is what gets refused, reaching the fallback by a different route from the
    // first half.
    env.set("PSX_OVERLAY_CAPTURES", (root / std::string(800, 'n')).string());
    testing::internal::CaptureStderr();
    start({});
    // Ends the capture so that the expected complaint stays out of the test log; its text is not
    // checked.
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(overlay_capture_path(), (exe / "overlay_captures.json").string().c_str());
}

}  // namespace overlay_cache_start_test
