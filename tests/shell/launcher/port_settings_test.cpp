/*
 * Checks how a text file of key=value lines becomes environment variables and how it is written
 * back. shell_load_kv_file fills the shared port_settings, shell_port_ini_to_env carries the
 * entries to the environment, and the tests look at the result there or in the present snapshot.
 * Settings and environment belong to the whole process, so the fixture resets the one and restores
 * the other around each test. An edit to port_settings shows in the environment only after it is
 * applied again. The saving tests also count the files in the folder, which reveals leftovers.
 */
#include "shell/launcher/port_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the port file can touch, saved and restored around a test.
const char* const kVariables[] = {
    "PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PS1_BRASKEL_WINDOW_WIDTH", "PS1_BRASKEL_WINDOW_HEIGHT",
    "PS1_BRASKEL_REFRESH_HZ", "PSX_INTERNAL_RESOLUTION", "PSX_AA_MODE", "PSX_TEXTURE_FILTER",
    "PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE", "PSX_PGXP_COLOR", "PSX_TEXTURE_LOD",
    "PSX_ANISO", "PSX_FMV_CHROMA", "PSX_VSYNC", "PSX_BLOOM", "PSX_POST_SHADER", "PS1_BRASKEL_TEST_ORIGINAL",
};

// Keeps an unset variable (no value) apart from one set to an empty string, a difference some
// cases below depend on. The text is copied because a later setenv may invalidate the pointer from
// getenv.
std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The reverse of env(): no value removes the variable, and an empty string sets it to empty. A
// value saved with env() is thus restored exactly.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

// Starts each test with the listed variables unset and an empty folder. A test that touches a
// further variable needs it added to kVariables, or an inherited value could spoil the result and
// a new one would leak into later tests.
class PortFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVariables) {
            saved_[v] = env(v);
            ::unsetenv(v);
        }
        // The process id keeps test processes running at the same time apart. Removing the folder
        // first clears what an aborted run with the same id may have left.
        dir_ = stdfs::temp_directory_path() / ("kelvane_port_" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        shell_port_settings_reset();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) set_env(name, value);
        shell_port_settings_reset();
        stdfs::remove_all(dir_);
    }
    stdfs::path file() const { return dir_ / PORT_FILE_NAME; }
    void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // A file that cannot be opened reads as an empty string, so this alone does not show that a
    // file exists.
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Env saved_;
    stdfs::path dir_;
};

struct ApplyCase {
    const char* name;
    const char* text;  // the port file; null: no file
    Env before;        // the inherited environment
    Env after;         // variables checked afterwards ("$DIR" stands for the port file's folder)
};

TEST_F(PortFile, AppliesTheFileToTheEnvironment) {
    const ApplyCase cases[] = {
        {"keys and values are not trimmed", "resolution = 1080p\n", {}, {{"PSX_INTERNAL_RESOLUTION", std::nullopt}}},
        {"lines beginning with = or # are skipped", "=16:9\n#aspect=4:3\n  #width=640\n", {},
         {{"PS1_BRASKEL_OUTPUT_ASPECT", std::nullopt}, {"PS1_BRASKEL_WINDOW_WIDTH", std::nullopt}}},
        {"an empty value sets nothing", "aspect=\n", {{"PS1_BRASKEL_OUTPUT_ASPECT", "4:3"}},
         {{"PS1_BRASKEL_OUTPUT_ASPECT", "4:3"}}},
        {"the last line wins", "aspect=4:3\naspect=16:9\n", {}, {{"PS1_BRASKEL_OUTPUT_ASPECT", "16:9"}}},
        {"CR LF reads like LF", "aspect=16:9\r\nwidth=1280\r\nheight=720", {},
         {{"PS1_BRASKEL_OUTPUT_ASPECT", "16:9"}, {"PS1_BRASKEL_WINDOW_WIDTH", "1280"}, {"PS1_BRASKEL_WINDOW_HEIGHT", "720"}}},
        {"the port file wins over the environment", "vsync=0\n", {{"PSX_VSYNC", "2"}}, {{"PSX_VSYNC", "0"}}},
        {"test-original 1 keeps only the window keys", "width=800\nfill=0\nresolution=4k\naa=2\nstyle=vibrant\n",
         {{"PS1_BRASKEL_TEST_ORIGINAL", "1"}},
         {{"PS1_BRASKEL_WINDOW_WIDTH", "800"}, {"PS1_BRASKEL_FILL_SCREEN", "0"}, {"PSX_INTERNAL_RESOLUTION", std::nullopt},
          {"PSX_AA_MODE", std::nullopt}, {"PSX_POST_SHADER", std::nullopt}}},
        {"test-original 0 applies everything", "width=800\nresolution=4k\naa=2\nstyle=vibrant\n",
         {{"PS1_BRASKEL_TEST_ORIGINAL", "0"}},
         {{"PS1_BRASKEL_WINDOW_WIDTH", "800"}, {"PSX_INTERNAL_RESOLUTION", "4k"}, {"PSX_AA_MODE", "2"},
          {"PSX_POST_SHADER", "$DIR/braskel-postfx/vibrant.pfx"}}},
        {"neutral style", "style=neutral\n", {}, {{"PSX_POST_SHADER", "$DIR/braskel-postfx/neutral.pfx"}}},
        {"style is case-sensitive", "style=Vibrant\n", {}, {{"PSX_POST_SHADER", std::nullopt}}},
        {"fill defaults to 1 without a file", nullptr, {}, {{"PS1_BRASKEL_FILL_SCREEN", "1"}}},
        {"an empty fill in the environment stays empty", nullptr, {{"PS1_BRASKEL_FILL_SCREEN", ""}},
         {{"PS1_BRASKEL_FILL_SCREEN", ""}}},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Values applied by the previous case would otherwise look like inherited ones, and a case
        // expecting an unset variable would fail.
        for (const char* v : kVariables) ::unsetenv(v);
        for (const auto& [name, value] : c.before) set_env(name, value);
        stdfs::remove(file());
        // With null text no file exists, but loading and applying still run, which is how the
        // default for fill is reached.
        if (c.text) write(file(), c.text);
        shell_load_kv_file(port_settings, file());
        shell_port_ini_to_env();
        for (const auto& [name, want] : c.after) {
            std::optional<std::string> expected = want;
            // The folder is known only at run time. Cutting the four characters of $DIR leaves,
            // for example, /braskel-postfx/vibrant.pfx to append to it.
            if (expected && expected->starts_with("$DIR")) expected = dir_.string() + expected->substr(4);
            EXPECT_EQ(env(name), expected) << name;
        }
    }
}

TEST_F(PortFile, UntrimmedKeyKeepsItsSpaces) {
    write(file(), "resolution = 1080p\nfill=\n");
    shell_load_kv_file(port_settings, file());
    // The line is split at the equals sign and nothing is trimmed: the key ends in a space and the
    // value begins with one. The plain key is therefore absent and yields the default.
    EXPECT_EQ(kv_get(port_settings, "resolution ", "none"), " 1080p");
    EXPECT_EQ(kv_get(port_settings, "resolution", "none"), "none");
    // A key present with an empty value returns that empty value; the default is only for absent
    // keys.
    EXPECT_EQ(kv_get(port_settings, "fill", "none"), "");
}

TEST_F(PortFile, PresentSnapshotFollowsEachApplication) {
    write(file(), "aspect=16:9\n");
    shell_load_kv_file(port_settings, file());
    shell_port_ini_to_env();
    PresentEnvSnapshot s = shell_present_env_snapshot();
    // The file does not mention fill, so this is the default that applying the settings puts in.
    EXPECT_EQ(s.fill_screen, "1");
    EXPECT_EQ(s.output_aspect, "16:9");
    // Changes the entries in memory only. The snapshot has to be fetched again after the second
    // application, since s holds the earlier values.
    kv_set(port_settings, "aspect", "21:9");
    kv_set(port_settings, "fill", "0");
    shell_port_ini_to_env();
    s = shell_present_env_snapshot();
    EXPECT_EQ(s.fill_screen, "0");
    EXPECT_EQ(s.output_aspect, "21:9");
}

TEST_F(PortFile, IntegerValues) {
    const struct {
        const char* text;
        // A leading space and a plus sign are accepted, and -1 and 32767 still pass. 40000, -2,
        // trailing letters and empty text all give the default. 99 is not among the accepted
        // inputs, so it can only mean the default.
        int want;
    } cases[] = {{"12", 12}, {" +7", 7}, {"-1", -1}, {"32767", 32767}, {"40000", 99}, {"-2", 99},
                 {"3x", 99}, {"", 99}, {"x", 99}};
    for (const auto& c : cases) {
        kv_set(port_settings, "fullscreen", c.text);
        EXPECT_EQ(kv_get_int(port_settings, "fullscreen", 99), c.want) << "'" << c.text << "'";
    }
    EXPECT_EQ(kv_get_int(port_settings, "absent", 5), 5);
}

TEST_F(PortFile, SaveWritesTheHeaderAndSortedEntriesAndKeepsABackup) {
    write(file(), "old=1\n");
    // Loading also tells port_settings which file it belongs to, as the save below is given no
    // path. The loaded entry is then dropped, so old=1 may survive only in the backup.
    shell_load_kv_file(port_settings, file());
    port_settings.entries.clear();
    // Set in reverse order, to show that the output is sorted by key.
    kv_set(port_settings, "b", "2");
    kv_set(port_settings, "a", "1");
    ASSERT_TRUE(shell_save_kv_file(port_settings));
    EXPECT_EQ(read(file()), "# Tollhaven native port settings\na=1\nb=2\n");
    EXPECT_EQ(read(dir_ / "braskel-port.ini.bak"), "old=1\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), {}), 2) << "the file and its backup alone";
    // What was written reads back the same.
    KeyValueFile again;
    shell_load_kv_file(again, file());
    EXPECT_EQ(again.entries, port_settings.entries);
}

TEST_F(PortFile, SaveThatCannotCreateItsTemporaryLeavesTheOldFile) {
    // The comment, the CR LF and the two odd bytes would hardly survive being parsed and written
    // anew, so equality below means the file was not touched.
    const std::string old = "# mine\r\nfill=0\n\x01\xff";
    // A name of 250 bytes: the file system takes it, but not the longer name
    // of its temporary file (root may write anywhere, so no permission stops it).
    const stdfs::path named = dir_ / (std::string(246, 'p') + ".ini");
    // 246 letters and .ini make 250 bytes, just under the usual limit of 255 for a file name.
    write(named, old);
    shell_load_kv_file(port_settings, named);
    // Memory and file now differ, so a save that wrote anything would be noticed.
    kv_set(port_settings, "fill", "1");
    EXPECT_FALSE(shell_save_kv_file(port_settings));
    EXPECT_EQ(read(named), old);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), {}), 1) << "no backup, no temporary file";
}

}  // namespace
