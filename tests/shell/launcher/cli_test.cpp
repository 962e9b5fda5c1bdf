// The command line: the parse as a table of argument vectors, the value
// collector's re-joining of split paths, the launcher's settings lines and
// the mod plug-in audit's roots.
#include "shell/launcher/cli.h"

#include "tests/shell/scoped_env.h"
#include "shell/netplay/netplay.h"
#include "shell/launcher/port_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Feeds argument vectors to the command-line parser inside the test process and compares the
// resulting fields, global flags and standard error text. CommandLine::parse does the start-up
// steps in order and returns everything in a Parsed, whose texts stay valid as long as the
// fixture. The headless and hidden flags are globals and the netplay values may come from the
// environment, so the fixture resets both to keep tests independent. The last tests call the
// switch search, the settings listing and the plug-in audit directly, catching the output of the
// latter two in memory.
struct Parsed {
    ShellCommandLine line;
    NetplayLaunchConfig netplay;
    bool headless, hidden_gl, hidden_window;
    std::string err;
};

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("kelvane_cli_" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        // Values set in the shell that starts the tests would otherwise show up as parsed
        // defaults.
        for (const char* v : {"PSX_HEADLESS", "PSX_NET_SLOT", "PSX_NET_PEER", "PSX_NETPLAY"}) env_.unset(v);
    }
    void TearDown() override {
        stdfs::remove_all(dir_);
        // The flags are globals of the process, so they are put back for the tests that run after
        // this one.
        shell_headless = shell_hidden_gl_context = shell_hidden_window = false;
    }
    std::string touch(const std::string& name) {
        std::ofstream(dir_ / name) << "x";
        return (dir_ / name).string();
    }
    // Parses `args` (after the program's name) as start-up does: netplay
    // defaults and environment first.
    Parsed parse(std::vector<std::string> args) {
        // One test may parse many times, and a flag set by an earlier call would look like a
        // result of this one.
        shell_headless = shell_hidden_gl_context = shell_hidden_window = false;
        args.insert(args.begin(), "kelvane");
        std::vector<char*> argv;
        // The pointers are taken only after the program's name is inserted, because the insertion
        // moves the strings. From here on args must not change.
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null pointer is there as in a real argv, but argc, taken from args.size(),
        // does not count it.
        argv.push_back(nullptr);
        ShellCliContext context;
        context.argc = static_cast<int>(args.size());
        context.argv = argv.data();
        Parsed p{};
        // The order sets the precedence: defaults first, then the environment, then the command
        // line, each overwriting the one before.
        netplay_launch_defaults(&p.netplay);
        netplay_launch_from_env(&p.netplay);
        // Capturing starts just before the parse, so p.err holds the parser's own messages and an
        // empty string means that it printed none.
        CaptureStderr();
        shell_cli_parse(&context, &p.line, &p.netplay);
        p.err = GetCapturedStderr();
        // Copy the collected texts out before the context and arguments go.
        for (const char** field : {&p.line.bios_path, &p.line.game_path, &p.line.disc_path, &p.line.memcard_dir,
                                   &p.line.window_title})
            if (*field) *field = keep(*field);
        // A snapshot, since the next parse clears the globals while a test may still look at this
        // result.
        p.headless = shell_headless;
        p.hidden_gl = shell_hidden_gl_context;
        p.hidden_window = shell_hidden_window;
        return p;
    }
    const char* keep(const char* text) { return kept_.emplace_back(text).c_str(); }
    static std::string str(const char* text) { return text ? text : "(none)"; }
    static std::string warning(const std::string& arg) {
        return "kelvane: ignoring unexpected positional argument after BIOS selection: " + arg + "\n";
    }

    stdfs::path dir_;
    ScopedEnv env_;
    // A list, because its elements never move as it grows. In a vector, a short string that keeps
    // its characters inside the object would move and leave earlier pointers from keep() dangling.
    std::list<std::string> kept_;
};

TEST_F(CommandLine, NoArgumentsKeepEveryDefault) {
    const Parsed p = parse({});
    EXPECT_STREQ(p.line.bios_path, "bios/OpenBIOS.BIN");
    // Tells the built-in default path from one the user named; the path alone could not.
    EXPECT_FALSE(p.line.bios_given);
    EXPECT_EQ(p.line.game_path, nullptr);
    EXPECT_EQ(p.line.disc_path, nullptr);
    EXPECT_EQ(p.line.memcard_dir, nullptr);
    EXPECT_EQ(p.line.renderer, SHELL_RENDERER_NONE);
    EXPECT_EQ(p.line.window_title, nullptr);
    EXPECT_FALSE(p.headless || p.hidden_gl || p.hidden_window);
    EXPECT_EQ(p.netplay.enabled, 0);
    EXPECT_EQ(p.err, "");
}

TEST_F(CommandLine, ArgumentVectors) {
    // Only the joined name exists on disk, so the pieces "my" and "bios.bin" form a path only when
    // put together with a blank.
    const std::string joined = touch("my bios.bin");
    const std::string dir = dir_.string();
    const std::string bind100(100, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const Parsed&)> check;
        // Each row pairs its arguments with a check of the fields and the exact standard error
        // text. The lambdas that use joined, dir or bind100 capture them by reference, so those
        // must outlive the loop below.
        std::string err;
    } cases[] = {
        {"a BIOS path split at its blank is joined",
         {"--bios", dir + "/my", "bios.bin"},
         [&](const Parsed& p) {
             EXPECT_EQ(str(p.line.bios_path), joined);
             EXPECT_TRUE(p.line.bios_given);
         },
         ""},
        {"a split path that names nothing keeps its first piece",
         {"--bios", dir + "/my", "other.bin"},
         [&](const Parsed& p) { EXPECT_EQ(str(p.line.bios_path), dir + "/my"); },
         warning("other.bin")},
        {"the later --bios wins",
         {"--bios", "a.bin", "--bios", "b.bin"},
         [](const Parsed& p) { EXPECT_EQ(str(p.line.bios_path), "b.bin"); },
         ""},
        {"--bios then a positional argument",
         {"--bios", "a.bin", "extra"},
         [](const Parsed& p) { EXPECT_EQ(str(p.line.bios_path), "a.bin"); },
         warning("extra")},
        {"the first positional argument is the BIOS",
         {"first.bin", "second.bin"},
         [](const Parsed& p) {
             // A bare argument counts as a BIOS choice just as --bios does, so the one after it
             // draws the warning.
             EXPECT_EQ(str(p.line.bios_path), "first.bin");
             EXPECT_TRUE(p.line.bios_given);
         },
         warning("second.bin")},
        {"--renderer as the last argument is ignored",
         {"--renderer"},
         [](const Parsed& p) { EXPECT_EQ(p.line.renderer, SHELL_RENDERER_NONE); },
         ""},
        {"an unknown renderer keeps the earlier request",
         {"--renderer", "opengl", "--renderer", "metal"},
         [](const Parsed& p) { EXPECT_EQ(p.line.renderer, SHELL_RENDERER_OPENGL); },
         ""},
        {"an unknown renderer alone",
         {"--renderer", "metal"},
         [](const Parsed& p) { EXPECT_EQ(p.line.renderer, SHELL_RENDERER_NONE); },
         ""},
        {"software and vulkan",
         {"--renderer", "vulkan", "--renderer", "software"},
         [](const Parsed& p) { EXPECT_EQ(p.line.renderer, SHELL_RENDERER_SOFTWARE); },
         ""},
        {"--net-bind keeps 63 characters and enables netplay",
         {"--net-bind", bind100},
         [&](const Parsed& p) {
             // The 100 characters given are cut to the first 63 and the option still takes effect.
             EXPECT_EQ(std::string(p.netplay.bind_address), bind100.substr(0, 63));
             EXPECT_EQ(p.netplay.enabled, 1);
         },
         ""},
        {"netplay values",
         {"--net-slot", "1", "--net-input-player", "0", "--net-delay", "5", "--net-session-id", "4000000000",
          "--net-peer", "10.0.0.9:7777"},
         [](const Parsed& p) {
             EXPECT_EQ(p.netplay.slot, 1);
             EXPECT_EQ(p.netplay.input_player, 0);
             EXPECT_EQ(p.netplay.input_delay, 5);
             // Above 2147483647, the largest signed 32-bit value, so the row fails if the id is
             // read as a signed int.
             EXPECT_EQ(p.netplay.session_id, 4000000000u);
             EXPECT_STREQ(p.netplay.peer_address, "10.0.0.9:7777");
             EXPECT_EQ(p.netplay.enabled, 1);
         },
         ""},
        {"--netplay alone",
         {"--netplay"},
         [](const Parsed& p) { EXPECT_EQ(p.netplay.enabled, 1); },
         ""},
        {"headless switches",
         {"--headless-opengl", "--hidden-window"},
         [](const Parsed& p) {
             // --headless-opengl alone accounts for this flag and the next one; --hidden-window
             // sets the third.
             EXPECT_TRUE(p.headless);
             EXPECT_TRUE(p.hidden_gl);
             EXPECT_TRUE(p.hidden_window);
         },
         ""},
        {"paths, a title and a value that begins with a dash",
         {"--game", "-odd.toml", "--disc", "d.cue", "--memcard-dir", "cards", "--window-title", "My Game"},
         [](const Parsed& p) {
             // The argument right after --game is taken as its value even with a leading dash; a
             // dash matters only when further pieces are being joined.
             EXPECT_EQ(str(p.line.game_path), "-odd.toml");
             EXPECT_EQ(str(p.line.disc_path), "d.cue");
             EXPECT_EQ(str(p.line.memcard_dir), "cards");
             EXPECT_EQ(str(p.line.window_title), "My Game");
             EXPECT_FALSE(p.line.bios_given);
         },
         ""},
        {"ignored options and their values",
         {"--debug-port", "4370", "--netplay-query", "lobby", "--launcher", "--no-launcher", "--frobnicate", "-x"},
         [](const Parsed& p) { EXPECT_FALSE(p.line.bios_given) << "consumed values are no positional arguments"; },
         ""},
        {"an option without its value is ignored",
         {"--game"},
         [](const Parsed& p) { EXPECT_EQ(p.line.game_path, nullptr); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = parse(c.args);
        c.check(p);
        // Compared for every row, so an unexpected warning fails a row whose fields are right.
        EXPECT_EQ(p.err, c.err);
    }
}

TEST_F(CommandLine, CollectorTakesTheLongestExistingJoinUpToTheNextOption) {
    touch("a b");
    // "a" and "a b c" are left out on purpose. The joins tried are "a b" (exists), "a b c" (does
    // not), "a b c d" (exists) and "a b c d e" (does not), so a gap must not end the search and
    // the longest hit wins.
    touch("a b c d");
    const std::string a = (dir_ / "a").string();
    Parsed p = parse({"--disc", a, "b", "c", "d", "e", "--headless"});
    EXPECT_EQ(str(p.line.disc_path), a + " b c d");
    EXPECT_TRUE(p.headless);
    EXPECT_EQ(str(p.line.bios_path), "e") << "the argument after the join is parsed as usual";

    // "a b c d" still exists, but --headless stands between the pieces, so only "a b" can be
    // formed. Then c becomes the BIOS and d is left over.
    p = parse({"--disc", a, "b", "--headless", "c", "d"});
    EXPECT_EQ(str(p.line.disc_path), a + " b") << "the scan stops at the next option";
    EXPECT_EQ(str(p.line.bios_path), "c");
    EXPECT_EQ(p.err, warning("d"));

    stdfs::create_directories(dir_ / "cards dir");
    p = parse({"--memcard-dir", (dir_ / "cards").string(), "dir"});
    EXPECT_EQ(str(p.line.memcard_dir), (dir_ / "cards dir").string()) << "a folder counts too";
}

TEST_F(CommandLine, HeadlessFromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        std::vector<std::string> args;
        bool headless;
    } cases[] = {
        {std::string("0"), {}, false},
        {std::string("1"), {}, true},
        {std::string("yes"), {}, true},
        {std::string(""), {}, false},
        {std::string("0"), {"--headless"}, true},
    };
    // An empty value and "0" mean off and other text means on; the last row shows that the switch
    // turns headless on even against a "0".
    for (const auto& c : cases) {
        env_.set("PSX_HEADLESS", c.value);
        EXPECT_EQ(parse(c.args).headless, c.headless) << *c.value << " with " << c.args.size() << " argument(s)";
    }
}

TEST_F(CommandLine, CommandLineNetplayValuesWinOverTheEnvironment) {
    env_.set("PSX_NET_SLOT", std::string("3"));
    env_.set("PSX_NET_PEER", std::string("10.1.1.1:1"));
    // This first parse shows that the environment's slot really arrives, without which the
    // override below would prove nothing.
    Parsed p = parse({});
    EXPECT_EQ(p.netplay.slot, 3);
    EXPECT_EQ(p.netplay.enabled, 0) << "the environment's values alone do not enable netplay";
    p = parse({"--net-slot", "1", "--net-peer", "10.2.2.2:2"});
    EXPECT_EQ(p.netplay.slot, 1);
    EXPECT_STREQ(p.netplay.peer_address, "10.2.2.2:2");
}

TEST_F(CommandLine, SwitchesAreFoundAnywhereAfterTheProgramName) {
    // The program's name is the switch itself, so a search that began at index 0 would wrongly
    // find it in the first call.
    char prog[] = "--braskel-runtime-info", a[] = "x", b[] = "--braskel-runtime-info";
    char* first_only[] = {prog, a, nullptr};
    EXPECT_FALSE(shell_cli_has_switch(2, first_only, "--braskel-runtime-info")) << "the program's own name";
    char* later[] = {prog, a, b, nullptr};
    EXPECT_TRUE(shell_cli_has_switch(3, later, "--braskel-runtime-info"));
}

// Runs a writer that needs a FILE* and returns what it wrote, using a stream that grows in memory.
std::string written(const std::function<void(std::FILE*)>& write) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buffer, &size);
    write(f);
    // Closing flushes the stream and settles buffer and size, so both may be read only after it.
    // The buffer comes from malloc and belongs to the caller, hence the free once the text is
    // copied.
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST_F(CommandLine, SettingsInfoListsThePortFileInByteOrder) {
    KeyValueFile port;
    kv_set(port, "width", "1280");
    kv_set(port, "\xC3\xA9t\xC3\xA9", "1");  // a non-ASCII key sorts after every ASCII one
    // Upper case sorts before lower case by byte value: Z is 0x5A, a is 0x61, w is 0x77 and the
    // accented key starts with 0xC3. The empty value must still give a line.
    kv_set(port, "Zoom", "");
    kv_set(port, "aspect", "16:9");
    EXPECT_EQ(written([&](std::FILE* f) { shell_write_settings_info(f, port, std::string("0")); }),
              "Zoom=\naspect=16:9\nwidth=1280\n\xC3\xA9t\xC3\xA9=1\neffective_fill=0\n");
    // An absent fill value prints as "(null)", which keeps it distinct from an empty one.
    EXPECT_EQ(written([&](std::FILE* f) { shell_write_settings_info(f, KeyValueFile{}, std::nullopt); }),
              "effective_fill=(null)\n");
}

// A package that declares every built-in plug-in.
std::string every_builtin_plugin_manifest() {
    std::string text = "format_version = 5\nid = \"all\"\nversion = \"1.0.0\"\nname = \"All\"\n"
                       "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";
    // The ids have to match the registered plug-ins one for one: one left out is reported as
    // undeclared and fails the audit. A new built-in plug-in needs an entry here and new counts in
    // the expected texts.
    for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram", "psx.hd-textures"})
        text += std::string("[[plugin]]\nfeature = \"f\"\nid = \"") + id + "\"\n";
    return text;
}

TEST_F(CommandLine, AuditRootsEndAtTheNextOption) {
    stdfs::create_directories(dir_ / "mods" / "all");
    std::ofstream(dir_ / "mods" / "all" / "manifest.toml") << every_builtin_plugin_manifest();
    const std::string mods = (dir_ / "mods").string(), missing = (dir_ / "missing").string();
    // The missing folder stands behind --headless, so it must not be taken as a root; if it were,
    // the audit would fail as in the second half of this test.
    std::vector<std::string> args = {"kelvane", "--audit-mod-plugins", mods, "--headless", missing};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    EXPECT_EQ(written([&](std::FILE* f) { EXPECT_EQ(shell_mod_plugin_audit(5, argv.data(), f), 0); }),
              "mod plugin audit: 1 manifest(s), 6 declared id(s), 6 registered id(s)\nmod plugin audit: PASS\n");

    args = {"kelvane", "--audit-mod-plugins", mods, missing};
    // Assigning args invalidates the old pointers, so the vector is emptied and filled again.
    argv.clear();
    for (std::string& a : args) argv.push_back(a.data());
    // All six ids are still declared, so the unreadable root alone turns the result into a failure
    // with status 1.
    EXPECT_EQ(written([&](std::FILE* f) { EXPECT_EQ(shell_mod_plugin_audit(4, argv.data(), f), 1); }),
              "mod plugin audit: 1 manifest(s), 6 declared id(s), 6 registered id(s)\n"
              "  manifest error: " + missing + ": not a directory\n"
              "mod plugin audit: FAIL\n");
}

}  // namespace
