// Installing package archives: one archive per failure the installer names,
// each leaving the mods folder exactly as it was and the catalog alone; the entry forms an archive may hold; the version and
// entry names that would lead out of the package folder; and mutated
// archives run through the whole installer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>

#include "fuzz_loop.h"
#include "manifest_support.h"
#include "mods/package_manager.h"
#include "selection_support.h"
#include "zip_support.h"

namespace fs = std::filesystem;
using namespace modtest;

namespace package_install_test {
namespace {

// Shared by most rows. Its id and version decide where a successful install lands:
// installed/pkg/1.0.0.
const std::string MANIFEST = package_manifest("pkg", "1.0.0");

// The staging folder of an archive, named after zlib's CRC-32 of its bytes.
fs::path staging_of(const fs::path& mods, const fs::path& archive) {
    // The name depends on the archive's exact bytes, so call this only after the archive has been
    // written in its final form. The checksum is printed in decimal, which makes the name's length
    // vary between archives.
    const std::vector<u8> bytes = read_bytes(archive);
    return mods / ".staging" / ("install-" + std::to_string(zlib_crc32(std::string(bytes.begin(), bytes.end()))));
}

// Writes the archive, then lets patch change its bytes.
void patched(const fs::path& path, const std::vector<ZipItem>& items,
             const std::function<void(std::vector<u8>&, const ZipLayout&)>& patch) {
    // The layout is taken from the intact bytes before patch runs, so the offsets it receives are
    // right even when patch goes on to destroy a signature.
    zip_write(path, items);
    std::vector<u8> bytes = read_bytes(path);
    patch(bytes, zip_layout(bytes));
    write_bytes(path, bytes);
}

// The order matters to the patches below: index 0 in the layout's central and local lists is the
// manifest, index 1 is data/a.txt.
std::vector<ZipItem> good_items() {
    return {zip_deflated("manifest.toml", MANIFEST), zip_deflated("data/a.txt", "hello hello hello hello")};
}

// A folder path of exactly the given length below base, made of names short
// enough for the file system; only the whole path is too long once a name is
// added below it.
fs::path path_of_length(fs::path base, size_t length) {
    // Each round spends one byte on the separator and up to 200 on the name. From a base of 50 and
    // a length of 300, the first round adds 1 + 200 to reach 251, and the second has room for 48
    // and ends at 300.
    while (base.native().size() < length) {
        const size_t room = length - base.native().size() - 1;
        base /= std::string(std::min<size_t>(room == 0 ? 1 : room, 200), 'd');
    }
    return base;
}

// One scratch folder per row: the archive, the mods folder, the manager.
struct Row {
    fs::path dir;
    fs::path archive;
    fs::path mods;
    // Its root starts as mods, but a row may point it elsewhere to get a path of a chosen length.
    ModPackageManager manager;
};

// One row of the table. make runs after the mods folder exists and the manager has its root, and
// before the test takes its snapshot, so whatever obstacle it creates counts as part of the state
// to be preserved.
struct FailureCase {
    const char* name;
    // Lays the row out and returns the exact message, or its start when the
    // system's own message follows.
    std::function<std::string(Row&)> make;
    // When true, only the start of the message is compared, and some text must follow it.
    bool system_message = false;
};

const FailureCase FAILURES[] = {
    {"missing archive", [](Row& r) { return "cannot open " + r.archive.string(); }},
    {"archive above 256 MiB",
     [](Row& r) {
         write_bytes(r.archive, {});
         // 0x10000001 is 268,435,457 bytes, one more than 256 MiB.
         fs::resize_file(r.archive, 0x10000001);  // sparse: nothing is written
         return std::string("archive is too large");
     }},
    {"21 bytes",
     [](Row& r) {
         // A ZIP end record takes at least 22 bytes, so 21 cannot hold one.
         write_bytes(r.archive, std::vector<u8>(21, 0x50));
         return std::string("not a ZIP archive");
     }},
    {"end record signature damaged",
     [](Row& r) {
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { b[l.end] = 0; });
         return std::string("ZIP end record is missing");
     }},
    {"4097 entries",
     [](Row& r) {
         // Offset 10 of the end record is the total entry count. Only the count changes; the
         // archive still holds two entries.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { put_le16(b, l.end + 10, 4097); });
         return std::string("ZIP central directory is invalid");
     }},
    {"central directory past the end",
     [](Row& r) {
         // Offset 16 of the end record is where the central directory starts. Moving it onto the
         // end record leaves the directory's unchanged size running past that point.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { put_le32(b, l.end + 16, l.end); });
         return std::string("ZIP central directory is invalid");
     }},
    {"second record signature damaged",
     [](Row& r) {
         // The first record stays valid, so the reader must check the signature of each record it
         // steps to and not just the first.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { b[l.central[1]] = 0; });
         return std::string("ZIP entry record is invalid");
     }},
    {"encrypted by minizip",
     [](Row& r) {
         std::vector<ZipItem> items = good_items();
         items[1].password = "secret";
         zip_write(r.archive, items);
         return std::string("encrypted ZIP entries are not supported");
     }},
    {"encryption flag set",
     [](Row& r) {
         // Offset 8 of a central record holds the flags, and bit 0 marks encryption. The data
         // itself stays plain, so the flag alone must cause the refusal.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { b[l.central[0] + 8] |= 1; });
         return std::string("encrypted ZIP entries are not supported");
     }},
    {"method 12",
     [](Row& r) {
         // Offset 10 of a central record is the compression method; this suite's valid entries use
         // 0 (stored) or 8 (deflated).
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { put_le16(b, l.central[1] + 10, 12); });
         return std::string("ZIP compression method is not supported");
     }},
    {"name runs past the end",
     [](Row& r) {
         // Offset 28 is the name length. 65,535 bytes reach far beyond the end of this small
         // archive.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { put_le16(b, l.central[1] + 28, 0xFFFF); });
         return std::string("ZIP entry name is truncated");
     }},
    {"unsafe name",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_stored("../x", "x")});
         return std::string("unsafe ZIP path: ../x");
     }},
    {"declared sizes above 256 MiB",
     [](Row& r) {
         ZipItem big = zip_stored("big.bin", "x");
         big.raw = true;
         // This is exactly 256 MiB, so it is the manifest's own size on top that takes the total
         // over. The archive stays tiny because only the declared size is large.
         big.declared_size = 0x10000000;
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), big});
         return std::string("expanded archive exceeds the size limit");
     }},
    {"manifest inside a folder",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("pkg/manifest.toml", MANIFEST)});
         return std::string("archive root does not contain manifest.toml");
     }},
    {"manifest as a folder",
     [](Row& r) {
         zip_write(r.archive, {zip_folder("manifest.toml/")});
         return std::string("archive root does not contain manifest.toml");
     }},
    {"file where the staging root goes",
     [](Row& r) {
         zip_write(r.archive, good_items());
         // An empty file under the staging root's name keeps a folder from being created there.
         write_bytes(r.mods / ".staging", {});
         return std::string("cannot create install staging root: ");
     },
     true},
    {"staging path present",
     [](Row& r) {
         zip_write(r.archive, good_items());
         // Worked out after zip_write, since the name comes from the archive's bytes. The file put
         // inside must survive the refusal, which the listing comparison checks.
         const fs::path staging = staging_of(r.mods, r.archive);
         fs::create_directories(staging);
         write_bytes(staging / "left-by-a-crash", {1, 2, 3});
         return "install staging path already exists; remove " + staging.string();
     }},
    {"staging folder name too long for the file system",
     [](Row& r) {
         zip_write(r.archive, good_items());
         // The 8 is the length of "install-", which leaves the number of checksum digits.
         // "/.staging/install-" is 18 bytes, so with 10 digits the root is 4,068 bytes long, the
         // staging root 4,077 and the staging folder 4,096. Linux allows 4,095 bytes plus the
         // terminator, so only the last one fails.
         const size_t digits = staging_of(r.mods, r.archive).filename().native().size() - 8;
         // root + "/.staging" fits, root + "/.staging/install-<crc>" is 4,096 bytes
         r.manager.root = path_of_length(r.dir / "deep", 4096 - 18 - digits).string();
         return std::string("cannot create staging directory: ");
     },
     true},
    {"folder entry over a file",
     [](Row& r) {
         // The order matters: "a" is extracted as a file first, and the folder entry then finds
         // its name taken.
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_stored("a", "x"), zip_folder("a/")});
         return std::string("cannot create archive directory: ");
     },
     true},
    {"local header signature damaged",
     [](Row& r) {
         // Only the local header is damaged. The central directory still reads well, so the error
         // appears when the entry's data is looked up.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { b[l.local[1]] = 0; });
         return std::string("ZIP local entry is invalid");
     }},
    {"data runs past the end",
     [](Row& r) {
         // Offset 20 of a central record is the compressed size, here set to almost 2 GiB.
         patched(r.archive, good_items(), [](auto& b, const ZipLayout& l) { put_le32(b, l.central[1] + 20, 0x7FFFFFFF); });
         return std::string("ZIP entry payload is invalid");
     }},
    {"stored entry declares another size",
     [](Row& r) {
         ZipItem odd = zip_stored("odd.bin", "abc");
         odd.raw = true;
         // Three bytes are stored but four declared. The checksum matches the real bytes, so the
         // size is the only thing wrong with the entry.
         odd.declared_size = 4;
         odd.declared_crc = zlib_crc32("abc");
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), odd});
         return std::string("stored ZIP entry has inconsistent size");
     }},
    {"deflated entry declares less than it holds",
     [](Row& r) {
         ZipItem shortened = zip_deflated("data/b.bin", raw_deflate(std::string(100, 'b')));
         shortened.raw = true;
         // The checksum is that of the first 99 bytes. A reader that stopped at the declared size
         // would find it correct, so the surplus byte has to be noticed while inflating.
         shortened.declared_size = 99;
         shortened.declared_crc = zlib_crc32(std::string(99, 'b'));
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), shortened});
         return std::string("cannot inflate ZIP entry: data/b.bin");
     }},
    {"deflated entry declares more than it holds",
     [](Row& r) {
         ZipItem lengthened = zip_deflated("data/b.bin", raw_deflate(std::string(100, 'b')));
         lengthened.raw = true;
         // The opposite case: the stream ends after 100 bytes while 101 are declared, and the
         // checksum fits the 100 that really come out.
         lengthened.declared_size = 101;
         lengthened.declared_crc = zlib_crc32(std::string(100, 'b'));
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), lengthened});
         return std::string("cannot inflate ZIP entry: data/b.bin");
     }},
    {"deflated data invalid",
     [](Row& r) {
         ZipItem junk = zip_deflated("data/b.bin", std::string("\xff\xff\xff\xff", 4));  // block type 3
         junk.raw = true;
         junk.declared_size = 4;
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), junk});
         return std::string("cannot inflate ZIP entry: data/b.bin");
     }},
    {"checksum lies",
     [](Row& r) {
         ZipItem lying = zip_deflated("data/a.txt", raw_deflate("hello"));
         lying.raw = true;
         lying.declared_size = 5;
         // The data inflates to the declared five bytes; only the checksum, taken from a different
         // last letter, disagrees.
         lying.declared_crc = zlib_crc32("hellp");
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), lying});
         return std::string("ZIP entry checksum failed: data/a.txt");
     }},
    {"file below a file",
     [](Row& r) {
         // Once "a" exists as a file, it cannot also serve as the parent folder of "a/b".
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_stored("a", "x"), zip_stored("a/b", "y")});
         return std::string("cannot create archive parent directory: ");
     },
     true},
    {"file over a folder",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_folder("d/"), zip_stored("d", "x")});
         return std::string("cannot extract archive entry: d");
     }},
    {"manifest the reader refuses",
     [](Row& r) {
         // substr(18) drops a leading "format_version = " (17 characters) and its single digit, so
         // the new line takes the place of the old one and the rest of the manifest stays
         // unchanged.
         zip_write(r.archive, {zip_deflated("manifest.toml", "format_version = 99" + MANIFEST.substr(18))});
         return (staging_of(r.mods, r.archive) / "manifest.toml").string() + ": unsupported format_version";
     }},
    {"developer features only, left out of this build",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("manifest.toml", package_manifest("pkg", "1.0.0", "channel = \"developer\"\n"))});
         // The manifest is otherwise acceptable; this switch on the manager is what turns it down.
         r.manager.include_developer_features = false;
         return std::string(
             "this package contains only developer-channel features, which are not available in this build");
     }},
    {"version folder present",
     [](Row& r) {
         zip_write(r.archive, good_items());
         // The version exists on disk only, not in the manager's catalog, so the refusal has to
         // come from looking at the folder. The byte in x shows whether the old contents were left
         // alone.
         fs::create_directories(r.mods / "installed/pkg/1.0.0");
         write_bytes(r.mods / "installed/pkg/1.0.0/x", {7});
         return std::string("package version is already installed");
     }},
    {"file where the installed folder goes",
     [](Row& r) {
         zip_write(r.archive, good_items());
         write_bytes(r.mods / "installed", {});
         return std::string("cannot create package directory: ");
     },
     true},
    {"rename into the staging folder itself",
     [](Row& r) {
         zip_write(r.archive, good_items());
         // installed/ leads into the staging folder, so the rename would move
         // the folder into itself.
         fs::create_directory_symlink(staging_of(r.mods, r.archive), r.mods / "installed");
         // The link dangles when it is made, because the staging folder appears only during the
         // install. It can be aimed in advance because the folder's name follows from the
         // archive's bytes.
         return std::string("cannot publish installed package: ");
     },
     true},
    // Where the installer goes beyond the plain rules:
    {"version climbing out of the mods folder",
     [](Row& r) {
         // Below installed/pkg the four ".." steps undo "1.0.0-", pkg, installed and the mods
         // folder in turn, so x would land next to the mods folder.
         zip_write(r.archive, {zip_deflated("manifest.toml", package_manifest("pkg", "1.0.0-/../../../../x"))});
         return std::string("unsafe package version: 1.0.0-/../../../../x");
     }},
    {"version with a control byte",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("manifest.toml", package_manifest("pkg", "1.0.0-a\\u0001"))});
         return std::string("unsafe package version: 1.0.0-a\x01");
     }},
    {"name with a control byte",
     [](Row& r) {
         zip_write(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_stored("a\x01z", "x")});
         return std::string("unsafe ZIP path: a\x01z");
     }},
    {"name with a NUL",
     [](Row& r) {
         // The archive is written with "?" as a placeholder. The name starts 46 bytes into the
         // central record and the "?" is its character 5, so the patch puts the NUL right after
         // "x.bin".
         patched(r.archive, {zip_deflated("manifest.toml", MANIFEST), zip_stored("x.bin?.txt", "x")},
                 [](auto& b, const ZipLayout& l) { b[l.central[1] + 46 + 5] = 0; });
         // The length is given because a plain string literal would end at the NUL: 17 bytes of
         // prefix plus the 10-byte name make 27.
         return std::string("unsafe ZIP path: x.bin\0.txt", 27);
     }},
    // The rename fails once installed/ and installed/pkg/ were made for it.
    {"version too long for one folder name",
     [](Row& r) {
         // The folder name would be 306 bytes, above the 255 that common Linux file systems allow.
         // Since the cause is known, the system's text is part of the exact message.
         zip_write(r.archive, {zip_deflated("manifest.toml", package_manifest("pkg", "1.0.0-" + std::string(300, 'v')))});
         return std::string("cannot publish installed package: File name too long");
     }},
    {"package folder path too long for the file system",
     [](Row& r) {
         const std::string id(60, 'p');
         zip_write(r.archive, {zip_deflated("manifest.toml", package_manifest(id, "1.0.0"))});
         const size_t digits = staging_of(r.mods, r.archive).filename().native().size() - 8;
         // the staged manifest.toml fits; root/installed/<id>/1.0.0 does not
         r.manager.root = path_of_length(r.dir / "deep", 4095 - 32 - digits).string();
         return std::string("cannot publish installed package: ");
     },
     true},
};

// Gives each test its own scratch folder and a manager rooted in a mods folder that SetUp does not
// create, so a test can tell whether an install touched the disk at all.
class Install : public ::testing::Test {
protected:
    fs::path mods() const { return scratch_.dir() / "mods"; }
    fs::path archive() const { return scratch_.dir() / "pkg.zip"; }
    // "" on success, else the message; the outputs must follow the rule.
    std::string install(const fs::path& path, ModPackageManager& manager) {
        // The outputs start with a marker text, so a failed install that wrote to either one is
        // caught. An error text must be present exactly when the call fails.
        std::string id = "untouched", version = "untouched", error;
        const bool ok = manager.install_archive(path, &id, &version, &error);
        EXPECT_EQ(ok, error.empty());
        if (!ok) {
            EXPECT_EQ(id + version, "untoucheduntouched");
            return error;
        }
        // Compares with the last id in the catalog's order, so it suits tests where the installed
        // package is the only one or sorts last.
        EXPECT_EQ(id, manager.catalog.rbegin()->first);
        return "";
    }
    std::string install(const fs::path& path) { return install(path, manager_); }
    void SetUp() override { manager_.root = mods().string(); }
    std::vector<std::string> staging_listing() const { return tree_listing(mods() / ".staging"); }
    ModScratch scratch_;
    ModPackageManager manager_;
};

TEST_F(Install, EveryFailureLeavesTheFoldersAndTheCatalogAsTheyWere) {
    int index = 0;
    for (const FailureCase& c : FAILURES) {
        SCOPED_TRACE(c.name);
        Row r;
        // A folder per row keeps one row's obstacles and leftovers away from the next.
        r.dir = scratch_.dir() / std::to_string(index++);
        r.archive = r.dir / "in/pkg.zip";
        r.mods = r.dir / "mods";
        fs::create_directories(r.dir / "in");
        fs::create_directories(r.mods);
        r.manager.root = r.mods.string();
        // Puts a package into the catalog beforehand, so that an install which cleared or replaced
        // the catalog on failure would be noticed.
        file(r.manager, feature_package("kept", "1.0.0", {feature("f")}));
        const std::string expected = c.make(r);
        // Taken after make, because make writes the archive and the obstacles, and these must
        // still be there afterwards.
        const std::vector<std::string> before = tree_listing(r.dir);

        const std::string error = install(r.archive, r.manager);
        if (c.system_message) {
            EXPECT_EQ(error.substr(0, expected.size()), expected);
            // A bare prefix is not enough: the system's reason has to follow it.
            EXPECT_GT(error.size(), expected.size()) << error;
        } else {
            EXPECT_EQ(error, expected);
        }
        // Every folder the install made is gone again, the staging root and
        // the folders above it included.
        EXPECT_EQ(tree_listing(r.dir), before);
        EXPECT_EQ(r.manager.catalog.size(), 1u);
        EXPECT_EQ(r.manager.catalog.count("kept"), 1u);
    }
}

TEST_F(Install, EveryEntryFormLandsInThePackageFolder) {
    // The entries cover a backslash in a name, a folder entry, a file whose parent folders have no
    // entries of their own, an empty file and one whose local header lacks its sizes.
    patched(archive(),
            {zip_deflated("manifest.toml", MANIFEST), zip_stored("textures\\a.png", "png bytes"), zip_folder("data/"),
             zip_deflated("deep/er/file.bin", std::string(3000, 'z')), zip_stored("empty.txt", ""),
             zip_deflated("described.txt", "written with a data descriptor")},
            [](std::vector<u8>& b, const ZipLayout& l) {
                // Flag bit 3: the local header's CRC-32 and sizes are zero.
                const u64 local = l.local[5];
                // The flags sit at offset 6 in a local header but at offset 8 in a central record.
                // Zeroing bytes 14 to 25 wipes the checksum and both sizes there, so the reader
                // must take them from the central record, which keeps its values.
                b[local + 6] |= 8;
                b[l.central[5] + 8] |= 8;
                for (u64 i = 14; i < 26; ++i) b[local + i] = 0;
            });
    ASSERT_EQ(install(archive()), "");
    const fs::path folder = mods() / "installed/pkg/1.0.0";
    // The listing must match completely, so an extra file left by the installer would fail it too.
    // It also shows the backslash name turned into a real folder.
    EXPECT_EQ(tree_listing(folder),
              (std::vector<std::string>{"data/", "deep/", "deep/er/", "deep/er/file.bin 3000", "described.txt 30",
                                        "empty.txt 0", "manifest.toml " + std::to_string(MANIFEST.size()),
                                        "textures/", "textures/a.png 9"}));
    const std::vector<u8> file = read_bytes(folder / "deep/er/file.bin");
    EXPECT_EQ(std::string(file.begin(), file.end()), std::string(3000, 'z'));
    const std::vector<u8> described = read_bytes(folder / "described.txt");
    EXPECT_EQ(std::string(described.begin(), described.end()), "written with a data descriptor");

    const ModPackage& p = *manager_.catalog.at("pkg").at("1.0.0");
    EXPECT_EQ(p.origin, MOD_ORIGIN_INSTALLED);
    EXPECT_EQ(p.root, folder);
    EXPECT_FALSE(p.has_bundled_version);
    EXPECT_TRUE(staging_listing().empty());
    // Installing only adds the package: nothing becomes selected and no state file is written.
    EXPECT_TRUE(manager_.selections.empty());
    EXPECT_FALSE(fs::exists(mods() / "state.toml"));

    // The same archive again: refused, and its staging folder is gone.
    EXPECT_EQ(install(archive()), "package version is already installed");
    EXPECT_TRUE(staging_listing().empty());
}

TEST_F(Install, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
    // The list mixes parent steps, a drive letter, an absolute path and a name that is only the
    // current folder, with either kind of slash.
    for (const char* name : {"..\\x", "C:/x", "/abs", "a/../../x", "a\\..\\..\\x", "./"}) {
        SCOPED_TRACE(name);
        zip_write(archive(), {zip_deflated("manifest.toml", MANIFEST), zip_stored(name, "x")});
        std::string converted = name;
        // The message quotes the name after its backslashes were turned into slashes, so the
        // expected text needs the same change.
        std::replace(converted.begin(), converted.end(), '\\', '/');
        EXPECT_EQ(install(archive()), "unsafe ZIP path: " + converted);
        // The mods folder did not exist before, so its absence proves that the names are checked
        // before any folder is made.
        EXPECT_FALSE(fs::exists(mods()));
    }
}

TEST_F(Install, TheEndRecordIsFoundBehindTheLongestComment) {
    // 65,535 is the most the 16-bit comment length can express. The end record then starts 22 +
    // 65,535 = 65,557 bytes before the end of the file.
    zip_write(archive(), good_items(), std::string(65535, 'c'));
    ASSERT_EQ(install(archive()), "");

    // One byte more and the record lies beyond the search.
    fs::remove_all(mods());
    std::vector<u8> bytes = read_bytes(archive());
    // Appended by hand because the length field cannot describe a longer comment. The record now
    // starts 65,558 bytes from the end.
    bytes.push_back('c');
    write_bytes(archive(), bytes);
    EXPECT_EQ(install(archive()), "ZIP end record is missing");
}

// A dynamic DEFLATE block written bit by bit: "abba" with literal codes of
// lengths 1 (end of block), 2 ('a') and 2 ('b'), and a single distance code
// length of zero (no matches anywhere).
std::string literals_only_block() {
    std::string out;
    u32 bits = 0;
    int count = 0;
    // Collects bits in a partial byte and hands it over at eight. DEFLATE stores plain numbers
    // this way round, whereas code below feeds Huffman codes through it one bit at a time from the
    // top.
    const auto put = [&](u32 value, int n) {  // least significant bit first
        for (int i = 0; i < n; ++i) {
            bits |= ((value >> i) & 1u) << count;
            if (++count == 8) {
                out.push_back(static_cast<char>(bits));
                bits = 0;
                count = 0;
            }
        }
    };
    const auto code = [&](u32 value, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) put((value >> i) & 1u, 1);
    };
    put(1, 1);   // final block
    put(2, 2);   // dynamic codes
    put(0, 5);   // 257 literal/length codes
    put(0, 5);   // 1 distance code
    // The field holds the count less four, so 14 stands for 18, matching the 18 lengths in the
    // list below.
    put(14, 4);  // 18 code length codes
    // In the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: lengths 2 for 18, 0, 2 and 1.
    for (int len : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) put(static_cast<u32>(len), 3);
    // Code length codes: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
    code(3, 2), put(97 - 11, 7);   // literals 0..96 unused
    code(2, 2), code(2, 2);        // 'a' and 'b' of length 2
    // Symbol 18 repeats a zero length 11 to 138 times, with the count less 11 in seven bits. The
    // 157 zeros between 'b' and the end of block exceed one run, so they are split into 138 and
    // 19. In total 97 + 2 + 138 + 19 + 1 gives the 257 lengths announced.
    code(3, 2), put(138 - 11, 7);  // 99..236 unused
    code(3, 2), put(19 - 11, 7);   // 237..255 unused
    code(1, 2);                    // end of block: length 1
    code(0, 2);                    // the one distance code: length 0
    // Literal codes: 256 -> 0, 'a' -> 10, 'b' -> 11.
    code(2, 2), code(3, 2), code(3, 2), code(2, 2), code(0, 1);
    // The last byte is rarely full; its unused high bits stay zero.
    if (count) out.push_back(static_cast<char>(bits));
    return out;
}

TEST_F(Install, ALiteralsOnlyDynamicBlockDecodes) {
    ZipItem abba = zip_deflated("abba.txt", literals_only_block());
    // The stream is already compressed, so it goes in as it is, and the size and checksum of the
    // decoded text have to be declared by hand.
    abba.raw = true;
    abba.declared_size = 4;
    abba.declared_crc = zlib_crc32("abba");
    zip_write(archive(), {zip_deflated("manifest.toml", MANIFEST), abba});
    ASSERT_EQ(install(archive()), "");
    const std::vector<u8> content = read_bytes(mods() / "installed/pkg/1.0.0/abba.txt");
    EXPECT_EQ(std::string(content.begin(), content.end()), "abba");
}

TEST_F(Install, AVersionThatShipsWithTheGameIsInstalledOverIt) {
    fs::create_directories(mods() / "bundled/pkg/1.0.0");
    // Written straight to disk, so the catalog learns of the bundled copy only through the refresh
    // below.
    std::ofstream(mods() / "bundled/pkg/1.0.0/manifest.toml") << MANIFEST;
    std::string error;
    ASSERT_TRUE(manager_.refresh(&error)) << error;
    ASSERT_EQ(manager_.catalog.at("pkg").at("1.0.0")->origin, MOD_ORIGIN_BUNDLED);
    zip_write(archive(), good_items());
    ASSERT_EQ(install(archive()), "");
    // The catalog entry changes over at once, without a refresh.
    EXPECT_EQ(manager_.catalog.at("pkg").at("1.0.0")->origin, MOD_ORIGIN_INSTALLED);
    ASSERT_TRUE(manager_.refresh(&error)) << error;
    const ModPackage& refreshed = *manager_.catalog.at("pkg").at("1.0.0");
    EXPECT_EQ(refreshed.origin, MOD_ORIGIN_INSTALLED);
    // After rereading both copies from disk, the installed one wins, and the flag records that a
    // bundled one lies beneath it.
    EXPECT_TRUE(refreshed.has_bundled_version);
}

// Rounds in the suite; scripts/fuzz.sh runs the loop for longer.
constexpr uint64_t INSTALL_ROUNDS = 60;

// Whether a message is one the installer may give: a table message, one
// that carries the system's text for a file-system error (a full disk, say),
// or the manifest reader's behind the staged manifest's path.
bool known_message(const std::string& m, const fs::path& mods) {
    // These must match in full. Messages the fuzz run should not meet, such as the one for an
    // existing staging path, are absent, so meeting one fails the test.
    static const char* const exact[] = {
        "not a ZIP archive", "ZIP end record is missing", "ZIP central directory is invalid",
        "ZIP entry record is invalid", "encrypted ZIP entries are not supported",
        "ZIP compression method is not supported", "ZIP entry name is truncated",
        "expanded archive exceeds the size limit", "archive root does not contain manifest.toml",
        "ZIP local entry is invalid", "ZIP entry payload is invalid", "stored ZIP entry has inconsistent size",
        "package version is already installed"};
    // Only the start is fixed, since a name or version that a mutation may have altered follows.
    static const char* const starts[] = {"unsafe ZIP path: ", "cannot inflate ZIP entry: ", "ZIP entry checksum failed: ",
                                         "cannot extract archive entry: ", "unsafe package version: "};
    // What follows the prefix must be the system's text for one of the error codes 1 to 133, the
    // range Linux uses, so arbitrary trailing text is not accepted.
    static const char* const with_system_text[] = {
        "cannot create install staging root: ", "cannot create staging directory: ",
        "cannot create archive directory: ",    "cannot create archive parent directory: ",
        "cannot create package directory: ",    "cannot publish installed package: "};
    for (const char* e : exact)
        if (m == e) return true;
    for (const char* s : starts)
        if (m.starts_with(s)) return true;
    for (const char* s : with_system_text)
        if (m.starts_with(s))
            for (int code = 1; code < 134; ++code)
                if (m.substr(std::strlen(s)) == std::generic_category().message(code)) return true;
    return m.starts_with((mods / ".staging" / "install-").string()) && m.find("/manifest.toml: ") != std::string::npos;
}

TEST(InstallFuzz, MutatedArchivesInstallOrFailWithAKnownMessage) {
    ModScratch scratch;
    // The mods folder sits one level down, so a file that escapes by a step or two still lands
    // inside the scratch folder, where the listing can see it.
    const fs::path mods = scratch.dir() / "box/mods";
    const fs::path archive = scratch.dir() / "box/in.zip";
    fs::create_directories(mods);
    std::ofstream(scratch.dir() / "box/sentinel") << "outside";
    const std::vector<ZipItem> items = {zip_deflated("manifest.toml", MANIFEST), zip_folder("data/"),
                                        zip_deflated("data/a.txt", "hello hello hello hello"),
                                        zip_stored("b.bin", "stored bytes")};
    std::vector<ZipItem> stored_items = items;
    // Storing the manifest and data/a.txt uncompressed gives a second base archive, in which a
    // changed byte hits the content directly and not a DEFLATE stream.
    stored_items[0].method = 0;
    stored_items[2].method = 0;
    std::vector<std::vector<u8>> bases;
    // The cast gives both pointers the same type, without which the braced list would not compile.
    for (const std::vector<ZipItem>* set : {&items, const_cast<const std::vector<ZipItem>*>(&stored_items)}) {
        zip_write(archive, *set);
        bases.push_back(read_bytes(archive));
    }
    const auto outside = [&] {
        std::vector<std::string> listing = tree_listing(scratch.dir(), mods);
        // The input archive is left out because its size may change from round to round.
        std::erase_if(listing, [](const std::string& line) { return line.starts_with("box/in.zip "); });
        return listing;
    };
    const std::vector<std::string> outside_before = outside();

    FuzzLoop loop(INSTALL_ROUNDS, 6401);
    // Seeded from the loop, so the same seed produces the same mutations again.
    std::mt19937 rng(loop.seed());
    int installed = 0;
    while (loop.next()) {
        std::vector<u8> bytes = bases[rng() % bases.size()];
        // Overwrites one to four bytes. A position may come up twice, or a byte may receive the
        // value it already had.
        for (u32 n = 1 + rng() % 4; n > 0; --n) bytes[rng() % bytes.size()] = static_cast<u8>(rng());
        // About one round in eight also cuts the archive short, possibly down to nothing.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        write_bytes(archive, bytes);
        const std::vector<std::string> mods_before = tree_listing(mods);
        // A new manager each round starts with an empty catalog, which is why one entry is
        // expected after success and none after failure.
        ModPackageManager manager(mods.string());
        std::string error;
        // The id and version outputs are passed as null here, so the fuzz run also covers callers
        // that want only the error.
        if (manager.install_archive(archive, nullptr, nullptr, &error)) {
            ++installed;
            ASSERT_EQ(manager.catalog.size(), 1u);
            // Without this, later good archives would be refused as already installed.
            fs::remove_all(mods / "installed");
        } else {
            EXPECT_TRUE(known_message(error, mods)) << error;
            EXPECT_TRUE(manager.catalog.empty());
            EXPECT_EQ(tree_listing(mods), mods_before) << error;
        }
        EXPECT_EQ(tree_listing(mods / ".staging"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(mods / "installed"));
        // Stops the run at the first change outside the mods folder, because every later round
        // would report the same change again.
        ASSERT_EQ(outside(), outside_before);
    }
    // The mutations leave some archives whole (a changed comment or data
    // the CRC-32 does not cover is rare, but a changed time field is not).
    EXPECT_GT(installed, 0);
}

}  // namespace
}  // namespace package_install_test
