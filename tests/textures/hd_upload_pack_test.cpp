// The upload-hash pack loader: both layouts, the names it accepts and
// ignores, "Hashes.ini" labels and the pack identity.
#include "hd_fixture.h"

#include "shell/scoped_env.h"
#include "textures/hd_upload_tracker.h"

#include <filesystem>
#include <fstream>

namespace hd_upload_pack_test {

using namespace hd_fixture;
namespace fs = std::filesystem;

// Each test lays out a pack under dir_ and passes it to load(), which keeps the result in
// tracker_. The fixture owns that tracker: load() frees the previous one, and TearDown frees the
// last, which is null after a refused load.
class HdPackLoad : public ::testing::Test {
protected:
    void TearDown() override { hd_upload_tracker_free(tracker_); }

    // The default text "x" is no PNG, yet packs made of such files load, so loading must not
    // depend on the image contents.
    void touch(const fs::path& path, const std::string& text = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Loads `root`; the message ("" on success).
    std::string load(const fs::path& root) {
        // Freeing the old tracker lets one test load several times, and the null makes the check
        // below see only what this call stored.
        hd_upload_tracker_free(tracker_);
        tracker_ = nullptr;
        // Starts non-empty, so an empty result proves that a successful load clears the message.
        char err[256] = "stale";
        const int ok = hd_upload_pack_load(root.string().c_str(), &tracker_, err, sizeof err);
        EXPECT_EQ(ok != 0, tracker_ != nullptr);
        return err;
    }
    // at() throws for a missing key, which fails the test; operator[] would insert an empty entry
    // and change the map under test.
    const HdUploadReplacement& entry(u32 a, u32 b) { return tracker_->replacements.at((u64{a} << 32) | b); }

    ScratchDir dir_;
    HdUploadTracker* tracker_ = nullptr;
};

TEST_F(HdPackLoad, LooseLayoutReadsTheRootItself) {
    touch(dir_ / "pack/1a2b3c4d-00000000.png");
    ASSERT_EQ(load(dir_ / "pack"), "");
    EXPECT_EQ(tracker_->root, (dir_ / "pack").string());
    EXPECT_EQ(tracker_->replacement_dir, (dir_ / "pack").string());
    EXPECT_EQ(entry(0x1a2b3c4d, 0).path, (dir_ / "pack/1a2b3c4d-00000000.png").string());
    EXPECT_EQ(entry(0x1a2b3c4d, 0).label, "");
    EXPECT_EQ(hd_upload_tracker_has_crc(tracker_, 0x1a2b3c4d), 1);

    // The parent's Hashes.ini labels a loose pack without its own.
    touch(dir_ / "Hashes.ini", "1a2b3c4d-0 = Brick\n");
    // The label is found although the file name writes the second number as 00000000 and the line
    // as 0: both parse to the same key.
    ASSERT_EQ(load(dir_ / "pack"), "");
    EXPECT_EQ(entry(0x1a2b3c4d, 0).label, "Brick");
}

TEST_F(HdPackLoad, PackagedLayoutNeedsHashesIniAndExactlyOneReplacementFolder) {
    const fs::path root = dir_ / "root";
    // The folder name fits the packaged layout, but without a Hashes.ini the folder is not
    // searched.
    touch(root / "x-texture-replacements/1-2.png");
    EXPECT_EQ(load(root), "no numeric PNGs or Hashes.ini + replacement directory found");
    fs::remove_all(root);
    touch(root / "Hashes.ini", "");
    touch(root / "Textures-Texture-Replacements/10-0.png");
    // This folder holds no PNG at all and still counts as a second candidate, so the load is
    // refused before any file in it matters.
    touch(root / "other-texture-replacements/keep.txt");
    EXPECT_EQ(load(root), "pack root must contain exactly one *-texture-replacements directory");
    fs::remove_all(root / "other-texture-replacements");
    ASSERT_EQ(load(root), "");
    EXPECT_EQ(tracker_->replacement_dir, (root / "Textures-Texture-Replacements").string());
    // Names are hexadecimal, so "10-0" is key (0x10, 0). The capitals in the folder name do not
    // keep it from matching.
    EXPECT_EQ(entry(0x10, 0).path, (root / "Textures-Texture-Replacements/10-0.png").string());

    fs::remove(root / "Textures-Texture-Replacements/10-0.png");
    EXPECT_EQ(load(root), "replacement directory has no numeric PNGs");
    EXPECT_EQ(load(dir_ / "missing"), "HD asset root is not a directory");
    touch(dir_ / "file");
    EXPECT_EQ(load(dir_ / "file"), "HD asset root is not a directory");
    char err[64];
    EXPECT_EQ(hd_upload_pack_load(root.string().c_str(), nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "out_pack is null");
}

TEST_F(HdPackLoad, EmptyRootFallsBackToTheEnvironment) {
    ScopedEnv env;
    // Without this, a value already set in the caller's environment would be used and the expected
    // message would not appear.
    env.unset("KELVANE_HD_TEXTURE_ROOT");
    EXPECT_EQ(load(""), "HD asset root is unset (KELVANE_HD_TEXTURE_ROOT)");
    touch(dir_ / "5-5.png");
    env.set("KELVANE_HD_TEXTURE_ROOT", dir_.path().string());
    EXPECT_EQ(load(""), "");
}

TEST_F(HdPackLoad, OnlyHexPairNamesCount) {
    const fs::path root = dir_ / "pack";
    for (const char* ignored : {"1-2-3.png", "123456789-1.png", "-1.png", "1-.png", "1-2.png.bak", "1-2.jpg",
                                "0x1-2.png", "1 -2.png", "g-1.png"})
        touch(root / ignored);
    fs::create_directories(root / "7-7.png");  // a folder is no file
    touch(root / "DEADBEEF-0.png");
    touch(root / "deadbeef-00000000.PNG");
    touch(root / "0000abcd-00000000.png");
    ASSERT_EQ(load(root), "");
    // Two of the three accepted files spell the key (0xDEADBEEF, 0), the third is (0xABCD, 0).
    // That makes 3 files, 2 keys, 1 of them ambiguous and 1 usable.
    EXPECT_EQ(tracker_->files_accepted, 3u);
    EXPECT_EQ(tracker_->replacements.size(), 2u);
    EXPECT_EQ(tracker_->ambiguous_count, 1u);
    EXPECT_EQ(entry(0xDEADBEEF, 0).ambiguous, 1);
    // In byte order 'D' (0x44) sorts before 'd' (0x64), so the upper-case file comes first
    // whatever order the directory lists them in.
    EXPECT_EQ(entry(0xDEADBEEF, 0).path, (root / "DEADBEEF-0.png").string()) << "the first file in name order";
    HdUploadTrackerStats stats;
    hd_upload_tracker_stats(tracker_, &stats);
    EXPECT_EQ(stats.usable_replacements, 1u);
    EXPECT_EQ(stats.ambiguous_count, 1u);
    HdUploadMatch m;
    EXPECT_EQ(hd_upload_tracker_find(tracker_, 0xDEADBEEF, 0, &m), 2);
    EXPECT_EQ(hd_upload_tracker_find(tracker_, 0xABCD, 0, &m), 1);
}

TEST_F(HdPackLoad, HashesIniLabelsKeys) {
    const fs::path root = dir_ / "pack";
    touch(root / "1-2.png");
    touch(root / "3-0.png");
    touch(root / "Hashes.ini",
          "# comment = x\n[section]\n1-2 =\nx-2 = name\n1-2\n   0001-0002 = Title screen  \r\n3-0=first\n3-0=second\n");
    ASSERT_EQ(load(root), "");
    EXPECT_EQ(entry(1, 2).label, "Title screen");
    EXPECT_EQ(entry(3, 0).label, "second") << "a later line for a key replaces the label";
    // Counts labelled keys, not lines: the two lines for 3-0 count once, and the lines with a bad
    // key or no '=' add nothing.
    EXPECT_EQ(tracker_->hashes_ini_entries, 2u);
}

TEST_F(HdPackLoad, IdentityFollowsTheKeysOnly) {
    const fs::path a = dir_ / "a", b = dir_ / "b";
    touch(a / "10-0.png", "one");
    touch(a / "20-5.png", "two");
    touch(b / "10-0.png", "other contents");
    touch(b / "20-5.png", "and more");
    ASSERT_EQ(load(a), "");
    const u32 identity = hd_upload_tracker_identity(tracker_);
    // FNV-1a over the sorted keys' little-endian bytes, computed here.
    u32 expect = 0x811C9DC5u;
    // The second number is the low half of the key and is hashed first: 20-5 gives the bytes 05 00
    // 00 00 20 00 00 00.
    for (u64 key : {u64{0x10} << 32, (u64{0x20} << 32) | 5})
        for (int i = 0; i < 8; ++i) expect = (expect ^ u8(key >> (8 * i))) * 16777619u;
    EXPECT_EQ(identity, expect);
    ASSERT_EQ(load(b), "");
    EXPECT_EQ(hd_upload_tracker_identity(tracker_), identity) << "other image contents";
    // Leading zeros and the extension's case do not matter, so this is key (0x10, 0) again and the
    // set of keys stays the same.
    touch(b / "00000010-00000000.PNG");
    ASSERT_EQ(load(b), "");
    EXPECT_EQ(hd_upload_tracker_identity(tracker_), identity) << "a second file for a key";
    touch(b / "30-0.png");
    ASSERT_EQ(load(b), "");
    EXPECT_NE(hd_upload_tracker_identity(tracker_), identity) << "a new key";
}

}  // namespace hd_upload_pack_test
