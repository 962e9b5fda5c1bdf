/*
 * Runs the file helpers against real files in a scratch folder and checks both the result and what
 * is left on disk. Replacement has to be all or nothing: new content goes to a temporary file that
 * is renamed over the old one, so a failure leaves the old file whole and no temporary behind.
 * Temporary names carry their owner's process id, which lets a later run sweep away those of ended
 * processes. The remaining tests cover creation and moves that must not overwrite, the error
 * numbers of opening for reading, and the path of the running program.
 */
#include "platform/fs.h"

#include "ended_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

// Each test works in its own folder, named after the process and the test, so tests run in
// parallel do not meet. It is emptied before use as well as after, in case an earlier process with
// the same id ended early.
class FsReplace : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               ("kelvane_fs_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    // A missing file also reads as an empty string, so a comparison with "" does not show that the
    // file exists.
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const stdfs::path& p, const std::string& s) {
        std::ofstream(p, std::ios::binary) << s;
    }
    // Names in the folder, to show no temporary file was left behind.
    size_t entries() const { return size_t(std::distance(stdfs::directory_iterator(dir_), {})); }

    stdfs::path dir_;
};

TEST_F(FsReplace, CreatesAndReplacesWithoutLeavingTemporaries) {
    const stdfs::path file = dir_ / "settings.toml";
    std::string error;
    ASSERT_TRUE(fs_replace_file(file, "first", 5, &error)) << error;
    EXPECT_EQ(read(file), "first");
    ASSERT_TRUE(fs_replace_file(file, "second, longer", 14, &error)) << error;
    EXPECT_EQ(read(file), "second, longer");
    // Null data with length 0 is valid and leaves an empty file. The entry count below shows that
    // the file is still there, which the empty read alone could not.
    ASSERT_TRUE(fs_replace_file(file, nullptr, 0, &error, {.durable = false})) << error;
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FsReplace, KeepsPermissionBitsOfTheOldFile) {
    const stdfs::path file = dir_ / "card1.mcd";
    write(file, "old");
    // 0640 is neither the 0644 a common umask gives a new file nor the 0600 of a private one, so
    // finding it afterwards means it was carried over from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(fs_replace_file(file, "new", 3, &error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes before the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FsReplace, FailedWriterKeepsOldFileAndGivesReason) {
    const stdfs::path file = dir_ / "state.toml";
    write(file, "old content");
    std::string error;
    // The writer fails after it has already written something. The old content survives because
    // those bytes went to the temporary file, and the count of one entry shows that this file was
    // removed.
    EXPECT_FALSE(fs_replace_file_with(
        file,
        [](std::FILE* f) {
            std::fputs("half", f);
            return false;
        },
        &error));
    EXPECT_EQ(read(file), "old content");
    EXPECT_NE(error.find("failed"), std::string::npos) << error;
    EXPECT_EQ(entries(), 1u);

    // An exception from the writer reaches the caller unchanged, but the temporary file still has
    // to be removed on the way out.
    EXPECT_THROW(fs_replace_file_with(
                     file,
                     [](std::FILE* f) -> bool {
                         std::fputs("half", f);
                         throw std::runtime_error("serializer gave up");
                     },
                     &error),
                 std::runtime_error);
    EXPECT_EQ(read(file), "old content");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FsReplace, FailuresNameTheCause) {
    std::string error;
    // The folder does not exist: the temporary file cannot be created.
    EXPECT_FALSE(fs_replace_file(dir_ / "missing" / "x.bin", "x", 1, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    // A folder stands where the file should go: the rename fails and the
    // folder and its content stay.
    const stdfs::path blocker = dir_ / "blocker";
    stdfs::create_directories(blocker / "inside");
    // Cleared so that the text found below can only come from this call and not from the failure
    // above.
    error.clear();
    EXPECT_FALSE(fs_replace_file(blocker, "x", 1, &error));
    EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
    EXPECT_TRUE(stdfs::is_directory(blocker / "inside"));
    // Only the blocker itself is counted, as the listing does not descend. A temporary file left
    // by the failed rename would make it two.
    EXPECT_EQ(entries(), 1u);
    EXPECT_FALSE(fs_replace_file(blocker, "x", 1, nullptr));  // no error text wanted
}

// A rename onto the link itself would put a regular file in its place and leave real.toml with the
// old content. The two checks at the end rule out both.
TEST_F(FsReplace, SymbolicLinkStaysAndItsTargetIsReplaced) {
    const stdfs::path real = dir_ / "real.toml";
    const stdfs::path link = dir_ / "link.toml";
    write(real, "old");
    stdfs::create_symlink(real, link);
    std::string error;
    ASSERT_TRUE(fs_replace_file(link, "new", 3, &error)) << error;
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(read(real), "new");
}

// The pattern is read from the end: a name, the process id, a sequence number and ".tmp". In
// card1.mcd.123.4.tmp the sequence is 4, the owner 123 and the name card1.mcd, dots included.
// Whatever does not fit gives 0, which means no owner.
TEST(FsTempName, OwnerOfTheOnePattern) {
    const struct {
        const char* name;
        long owner;
    } rows[] = {
        {"card1.mcd.123.4.tmp", 123},
        {"state_80010000_slot01.pst.thumb.77.0.tmp", 77},
        {".dbg-out.5.6.tmp", 5},
        {"card1.mcd.tmp", 0},             // a fixed name
        {"pack.bin.12.tmp", 0},           // no sequence
        {"x.1a.2.tmp", 0},                // not a number
        {".1.2.tmp", 0},                  // no name of its own
        {"x.1.2.tmp.bak", 0},             // another suffix
        {"x.0.3.tmp", 0},                 // no process has id 0
        {"x.99999999999.3.tmp", 0},       // nor one this high
    };
    for (const auto& row : rows) EXPECT_EQ(fs_temp_name_owner(row.name), row.owner) << row.name;
    const stdfs::path a = fs_temp_name("/saves/card1.mcd"), b = fs_temp_name("/saves/card1.mcd");
    EXPECT_NE(a, b) << "a sequence per write";
    // The temporary file has to share the target's folder, because a rename cannot cross from one
    // file system to another.
    EXPECT_EQ(a.parent_path(), "/saves");
    EXPECT_EQ(fs_temp_name_owner(a.filename().string()), static_cast<long>(::getpid()));
}

// Sets out names that must survive beside two that must go. A file is removed only if its name
// fits the pattern, its owner has ended and it lies directly in the folder.
TEST_F(FsReplace, TheFirstUseOfAFolderSweepsOnlyDeadProcessesTemporaries) {
    const std::string dead = std::to_string(ended_process_id()), self = std::to_string(::getpid());
    const std::vector<std::string> kept = {"card1.mcd." + self + ".9.tmp",  // this process's
                                           "card1.mcd.tmp", "notes." + dead + ".txt", "below"};
    for (const std::string& name : kept)
        if (name != "below") write(dir_ / name, "x");
    stdfs::create_directories(dir_ / "below");
    write(dir_ / "below" / ("card2.mcd." + dead + ".1.tmp"), "not this folder");
    // The name fits and its owner has ended, but it is a folder, and only files are swept.
    stdfs::create_directories(dir_ / ("folder." + dead + ".2.tmp"));
    write(dir_ / ("card1.mcd." + dead + ".3.tmp"), "half a card");
    write(dir_ / ("card1.mcd.thumb." + dead + ".4.tmp"), "half a thumbnail");

    // The two are the .3.tmp and .4.tmp files written just above.
    EXPECT_EQ(fs_sweep_stale_temps(dir_), 2u);
    EXPECT_FALSE(stdfs::exists(dir_ / ("card1.mcd." + dead + ".3.tmp")));
    for (const std::string& name : kept) EXPECT_TRUE(stdfs::exists(dir_ / name)) << name;
    EXPECT_TRUE(stdfs::exists(dir_ / "below" / ("card2.mcd." + dead + ".1.tmp")));
    EXPECT_TRUE(stdfs::is_directory(dir_ / ("folder." + dead + ".2.tmp")));

    // This file would have been removed by the first sweep, but a folder is swept once in a run,
    // so it stays.
    write(dir_ / ("card1.mcd." + dead + ".5.tmp"), "later");
    EXPECT_EQ(fs_sweep_stale_temps(dir_), 0u) << "once a run";
    EXPECT_TRUE(stdfs::exists(dir_ / ("card1.mcd." + dead + ".5.tmp")));

    // A replacement is a first use too.
    const stdfs::path other = dir_ / "below";
    std::string error;
    // The folder "below" has not been swept itself yet, so this write triggers its sweep and
    // removes the .1.tmp file that the parent's sweep left alone.
    ASSERT_TRUE(fs_replace_file(other / "card2.mcd", "new", 3, &error)) << error;
    EXPECT_FALSE(stdfs::exists(other / ("card2.mcd." + dead + ".1.tmp")));
}

TEST_F(FsReplace, ExclusiveCreateWritesOnlyWhereNothingStands) {
    const stdfs::path file = dir_ / "keybinds.ini";
    std::string error;
    ASSERT_TRUE(fs_create_exclusive(file, "defaults", 8, &error)) << error;
    EXPECT_EQ(read(file), "defaults");

    // A file, a folder or a dangling link at the name is left alone.
    EXPECT_FALSE(fs_create_exclusive(file, "again", 5, &error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(read(file), "defaults");
    stdfs::create_directory(dir_ / "folder");
    EXPECT_FALSE(fs_create_exclusive(dir_ / "folder", "x", 1, nullptr));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "folder"));
    // The link's target does not exist, so a create that followed the link would succeed and make
    // "nowhere".
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "link");
    EXPECT_FALSE(fs_create_exclusive(dir_ / "link", "x", 1, nullptr));
    EXPECT_FALSE(stdfs::exists(dir_ / "nowhere")) << "the link's target is not created";
}

TEST_F(FsReplace, ExclusiveStreamsAndMovesNeverReplace) {
    std::string error;
    // The stream is returned open, and closing it is up to the caller.
    std::FILE* f = fs_create_exclusive_file(dir_ / "a.tmp", &error);
    ASSERT_NE(f, nullptr) << error;
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(fs_create_exclusive_file(dir_ / "a.tmp", &error), nullptr);
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(stdfs::status(dir_ / "a.tmp").permissions() & stdfs::perms::others_write, stdfs::perms::none);

    write(dir_ / "taken", "old");
    stdfs::create_directory(dir_ / "folder");
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "link");
    // The same source is tried against each kind of occupant, so every refusal must leave a.tmp
    // whole for the next attempt.
    for (const char* name : {"taken", "folder", "link"}) {
        EXPECT_EQ(fs_move_noreplace(dir_ / "a.tmp", dir_ / name, &error), FsMoveResult::Exists) << name;
        EXPECT_EQ(read(dir_ / "a.tmp"), "new") << name;
    }
    EXPECT_EQ(read(dir_ / "taken"), "old");
    EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
    EXPECT_EQ(fs_move_noreplace(dir_ / "a.tmp", dir_ / "b.png", &error), FsMoveResult::Moved) << error;
    EXPECT_EQ(read(dir_ / "b.png"), "new");
    EXPECT_FALSE(stdfs::exists(dir_ / "a.tmp"));
    // The source is gone after the move above. That is reported as Failed, apart from Exists,
    // which is kept for an occupied target.
    EXPECT_EQ(fs_move_noreplace(dir_ / "a.tmp", dir_ / "c.png", &error), FsMoveResult::Failed);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(FsReplace, OpenForReadingTellsMissingFromUnreadable) {
    write(dir_ / "input.ini", "[mapping]\n");
    stdfs::create_directory(dir_ / "folder");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    // A folder needs its own check, since on Linux fopen opens one for reading and only the read
    // fails. A fifo with no writer would block a plain open, so it must be refused without
    // waiting.
    const struct {
        const char* name;
        int error_number;
    } cases[] = {{"input.ini", 0}, {"missing.ini", ENOENT}, {"folder", EISDIR}, {"fifo", EINVAL}};
    for (const auto& c : cases) {
        // Starts at -1 so that the 0 expected on success must have been written by the call.
        int error_number = -1;
        std::FILE* f = fs_open_for_reading(dir_ / c.name, &error_number);
        EXPECT_EQ(error_number, c.error_number) << c.name;
        EXPECT_EQ(f != nullptr, c.error_number == 0) << c.name;
        if (f) {
            char line[16] = {};
            EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
            EXPECT_STREQ(line, "[mapping]\n");
            std::fclose(f);
        }
    }
}

TEST(FsExecutable, FolderOfTheRunningProgram) {
    const stdfs::path exe = fs_executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "test_platform_unit");
    EXPECT_EQ(fs_executable_dir(), exe.parent_path());
    // Compares the files themselves and not the path text, so a build folder reached through a
    // symbolic link still matches.
    EXPECT_TRUE(stdfs::equivalent(fs_executable_dir(), stdfs::path(KELVANE_BINARY_DIR) / "tests"));
}

}  // namespace
