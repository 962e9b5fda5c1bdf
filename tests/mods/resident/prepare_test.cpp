// Preparing resident packs on the demo disc: built and cached under a key of
// every input, read back without touching the disc, rebuilt when the cache
// file or the disc changed, and kept in memory when no cache can be written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../session_support.h"
#include "core/hash/hash.h"
#include "diag/server/dbg_server.h"
#include "mods/resident/prepare.h"
#include "shell/scoped_env.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace resident_prepare_test {

// The order matters: tests address files by index, and index 0 has to stay INTRO.IMG because the
// expected error texts name it. The length is also written out as 4 in Request's digests and in
// the counts the tests compare.
const char* const kDemoFiles[] = {"INTRO.IMG", "TEX.IMG", "SFX.VAG", "STILL.MDC"};

// Looks a counter up by name in a snapshot of the whole table. A name that isn't in the table
// gives 0, the same as one that has never been counted. The loop is bounded by the array size as
// well as by n, so it cannot run past the two local arrays.
u64 counter(const char* name) {
    const char* names[MOD_COUNTERS_MAX];
    u64 values[MOD_COUNTERS_MAX];
    const size_t n = mod_counters_read(names, values, nullptr, MOD_COUNTERS_MAX, nullptr);
    for (size_t i = 0; i < n && i < MOD_COUNTERS_MAX; ++i)
        if (!std::strcmp(names[i], name)) return values[i];
    return 0;
}

// Renders the first 16 bytes of a key as 32 hex digits, which is the part of the key that appears
// in a cache file's name.
std::string hex16(const ResidentDigest& key) {
    char text[SHA256_HEX_SIZE];
    sha256_to_hex(key.data(), text);
    return std::string(text, 32);
}

// A request over the demo files (digests may be filled in by a test).
struct Request {
    // build() pairs paths and digests by index, so a test that adds a path must add a digest slot
    // too. An empty digest means no expectation and is passed on as null.
    std::vector<std::string> paths{std::begin(kDemoFiles), std::end(kDemoFiles)};
    std::vector<std::string> digests = std::vector<std::string>(4);
    std::vector<ResidentFileSpec> files;
    ResidentPackSpec spec{};
    std::string title = "Demo", format = "seamless-v1";

    // The finished spec points into this object's strings and vectors. Call build() again after
    // changing any of them, and keep the Request alive while the spec is in use.
    ResidentPackSpec& build() {
        files.clear();
        for (size_t i = 0; i < paths.size(); ++i)
            files.push_back({paths[i].c_str(), 0, digests[i].empty() ? nullptr : digests[i].c_str()});
        // Tests set these options directly on spec before calling build(), so they are saved
        // across the reset below. An option added to ResidentPackSpec has to be carried over here
        // as well, or build() would silently zero it.
        const ResidentPackSpec kept = spec;
        spec = ResidentPackSpec{};
        spec.struct_size = sizeof spec;
        spec.title = title.c_str();
        spec.format = format.c_str();
        spec.files = files.data();
        spec.file_count = static_cast<u32>(files.size());
        spec.require_digest_match = kept.require_digest_match;
        spec.max_file_bytes = kept.max_file_bytes;
        spec.derive = kept.derive;
        spec.user = kept.user;
        spec.keep = kept.keep;
        return spec;
    }
};

// Mounts the demo disc, names a mod plan and points the cache at the scratch folder. The status
// records are cleared on both sides of a test, since they outlive a single preparation and tests
// count them.
class ResidentPrepare : public modtest::ModSessionTest {
protected:
    void SetUp() override {
        ModSessionTest::SetUp();
        session().disc_path = fs::absolute(KELVANE_DEMO_DISC);
        // A plan id is needed for caching at all; with an empty one a pack is prepared but not
        // written to disc.
        session().active_plan.id = "plan-a";
        env_.set("PSX_RESIDENT_CACHE", cache_root().string());
        resident_status_reset();
    }
    void TearDown() override {
        resident_status_reset();
        ModSessionTest::TearDown();
    }
    fs::path cache_root() const { return scratch_.dir() / "cache"; }
    // The request's title is the folder name below the cache root, so this path fits requests that
    // keep the default title "Demo".
    fs::path cache_dir() const { return cache_root() / "Demo"; }
    // The last record in the list, which is not always the latest request: preparing a known title
    // and format again updates its record in place. It needs at least one record to exist.
    const ResidentPackStatus& record() const { return *resident_status_list().back(); }
    // The disc's bytes of a demo file (whole sectors).
    std::vector<u8> disc_file(const std::string& path) {
        std::vector<u8> bytes;
        std::string error;
        EXPECT_TRUE(mod_disc_load_file(path, 0, bytes, nullptr, nullptr, &error)) << error;
        return bytes;
    }

    ScopedEnv env_;
};

// Follows one request through both routes: built from the disc and written, then read back from
// the cache file with the disc's read counter standing still.
TEST_F(ResidentPrepare, TheFirstPreparationWritesTheCacheAndTheSecondReadsItBackAlone) {
    Request r;
    const ResidentPack* first = resident_pack_prepare(&r.build());
    ASSERT_NE(first, nullptr) << record().error;
    EXPECT_EQ(record().state, "prepared");
    // Recomputes the expected name from the spec that build() left in r and the plan id from
    // SetUp(), so it holds as long as neither changes in between.
    const std::string name = "seamless-v1-" + hex16(resident_pack_key(r.spec, "plan-a")) + ".pack";
    EXPECT_EQ(record().path, (cache_dir() / name).string());
    EXPECT_TRUE(fs::is_regular_file(record().path));
    // The cache folder must be open to its owner alone, with no group or other bits set.
    EXPECT_EQ(fs::status(cache_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (u32 i = 0; i < 4; ++i) {
        const std::vector<u8> bytes = disc_file(kDemoFiles[i]);
        u32 size = 0, length = 0, lba = 0, disc_size = 0;
        // Two lengths come back: size is the file's own size as the disc lists it, while length
        // covers whole sectors and so equals what disc_file() loads.
        const u8* held = resident_pack_file_data(first, i, &size, &length);
        ASSERT_TRUE(held && length == bytes.size()) << kDemoFiles[i];
        EXPECT_EQ(std::memcmp(held, bytes.data(), length), 0) << kDemoFiles[i];
        ASSERT_TRUE(mod_disc_file_extent(kDemoFiles[i], &lba, &disc_size));
        EXPECT_TRUE(resident_pack_file_lba(first, i) == lba && size == disc_size) << kDemoFiles[i];
        // The lookup by sector and length must return the very pointer held by the pack, not an
        // equal copy.
        EXPECT_EQ(resident_pack_find(first, lba, length, nullptr), held) << kDemoFiles[i];
    }
    // No digests were given, and a file without a matching digest counts as modified, so all four
    // do.
    EXPECT_EQ(resident_pack_modified_count(first), 4u);

    // Taken after the loop above, because disc_file() loads from the disc as well and would blur
    // the comparison.
    const u64 read_before = mod_disc_file_bytes_read();
    const ResidentPack* second = resident_pack_prepare(&r.build());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(record().state, "verified");
    EXPECT_EQ(mod_disc_file_bytes_read(), read_before) << "file bytes were read from the disc";
    EXPECT_EQ(resident_pack_file_count(second), 4u);
    EXPECT_EQ(counter("resident.prepared"), 1u);
    EXPECT_EQ(counter("resident.verified"), 1u);
    EXPECT_EQ(counter("resident.cache_rejected"), 0u);
    // Same title and format, so the second preparation reuses the first one's record.
    EXPECT_EQ(resident_status_list().size(), 1u);

    // The debug server's report lists the pack as it now stands.
    dbg_dispatch_line("{\"cmd\":\"resident_status\",\"id\":9}");
    const std::string reply = dbg_reply_text(nullptr);
    // rfind with position 0 tests for a prefix: the reply must begin with this text.
    EXPECT_EQ(reply.rfind("{\"id\":9,\"ok\":true,\"packs\":[{", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"state\":\"verified\""), std::string::npos) << reply;
    EXPECT_NE(reply.find(name), std::string::npos) << reply;
}

// Covers two ways a cache file can be refused: damaged contents, and intact contents that no
// longer agree with the disc.
TEST_F(ResidentPrepare, ARefusedCacheFileIsCountedRebuiltAndWrittenAgain) {
    Request r;
    ASSERT_NE(resident_pack_prepare(&r.build()), nullptr);
    const std::string path = record().path;
    {
        // Flips one bit in the byte 100 places before the end. The second seek is needed because
        // get() moved the position, and a file stream must be repositioned between reading and
        // writing. Leaving the block closes the stream, so the change is on disc before the next
        // preparation.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-100, std::ios::end);
        const char c = static_cast<char>(f.get());
        f.seekp(-100, std::ios::end);
        f.put(static_cast<char>(c ^ 0x10));
    }
    ASSERT_NE(resident_pack_prepare(&r.build()), nullptr);
    EXPECT_EQ(record().state, "prepared");
    EXPECT_EQ(counter("resident.cache_rejected"), 1u);
    // A third run is what proves the repair: it can end as "verified" only if the rebuilt pack was
    // written back.
    ASSERT_NE(resident_pack_prepare(&r.build()), nullptr);
    EXPECT_EQ(record().state, "verified") << "the rebuilt file was not written";

    // A valid file whose first file sits one sector later than on the disc.
    ResidentPack moved = *record().pack;
    moved.files[0].lba += 1;
    // Written through the regular writer under the right key, so the file itself is well formed.
    // Just the comparison of its sector with the disc's can turn it down.
    resident_pack_write_file(moved, resident_pack_key(r.spec, "plan-a"), path);
    const ResidentPack* again = resident_pack_prepare(&r.build());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(record().state, "prepared");
    EXPECT_EQ(counter("resident.cache_rejected"), 2u);
    // The rebuilt pack carries the disc's sector again, one below the shifted value.
    EXPECT_EQ(resident_pack_file_lba(again, 0), moved.files[0].lba - 1);
}

// Skipping the cache for lack of a plan is a normal outcome: the state says why, the path stays
// empty, and no write failure is counted.
TEST_F(ResidentPrepare, WithoutAModPlanNothingTouchesTheCacheFolder) {
    session().active_plan.id.clear();
    Request r;
    ASSERT_NE(resident_pack_prepare(&r.build()), nullptr);
    EXPECT_EQ(record().state, "prepared (uncached: no mod plan)");
    EXPECT_EQ(record().path, "");
    EXPECT_FALSE(fs::exists(cache_root()));
    EXPECT_EQ(counter("resident.cache_write_failed"), 0u);
}

// Varies one input at a time against a common base: plan id, one digest, file order and size
// limit. Each result goes into one set, so a collision between any two of them shows up as a
// smaller set.
TEST_F(ResidentPrepare, EveryInputChangesTheKeyAndTheFileName) {
    Request base;
    const ResidentDigest key = resident_pack_key(base.build(), "plan-a");
    std::set<ResidentDigest> keys{key};
    EXPECT_NE(resident_pack_key(base.build(), "plan-b"), key) << "plan id";
    keys.insert(resident_pack_key(base.build(), "plan-b"));
    Request digest;
    digest.digests[2] = std::string(64, 'a');
    keys.insert(resident_pack_key(digest.build(), "plan-a"));
    Request order;
    // The same files in another order give another key, since callers address the files of a pack
    // by index.
    std::swap(order.paths[0], order.paths[1]);
    keys.insert(resident_pack_key(order.build(), "plan-a"));
    Request limit;
    limit.spec.max_file_bytes = 737280000;
    keys.insert(resident_pack_key(limit.build(), "plan-a"));
    // The base plus four variations; fewer than five would mean that two requests share a key.
    EXPECT_EQ(keys.size(), 5u);

    // The file name is made of the key, so two requests keep two files.
    ASSERT_NE(resident_pack_prepare(&base.build()), nullptr);
    const std::string first = record().path;
    ASSERT_NE(resident_pack_prepare(&limit.build()), nullptr);
    EXPECT_NE(record().path, first);
    // Writing the second file must leave the first in place.
    EXPECT_TRUE(fs::exists(first) && fs::exists(record().path));
}

TEST_F(ResidentPrepare, ExpectedDigestsMarkModifiedFilesOrFailTheRequest) {
    // The digest is taken over whole sectors, as disc_file() returns them.
    const std::string intro = modtest::sha256_text(disc_file("INTRO.IMG"));
    std::string upper = intro;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the upper-case row below: a digest made of decimal digits alone would be unchanged by
    // toupper and would match after all.
    ASSERT_NE(upper, intro);
    struct Case {
        const char* name;
        std::string digest;
        u32 require;
        bool prepared;
        u32 match;
    } cases[] = {
        {"the disc's digest matches", intro, 1, true, 1},
        {"a wrong digest is held as modified", std::string(64, '0'), 0, true, 0},
        {"a wrong digest fails when a match is required", std::string(64, '0'), 1, false, 0},
        {"an upper-case digest never matches", upper, 0, true, 0},
    };
    for (const Case& c : cases) {
        Request r;
        r.digests[0] = c.digest;
        r.spec.require_digest_match = c.require;
        const ResidentPack* pack = resident_pack_prepare(&r.build());
        EXPECT_EQ(pack != nullptr, c.prepared) << c.name;
        // A refused request has no pack to inspect, so its match value in the table goes unused;
        // the record has to name the file instead.
        if (!pack) {
            EXPECT_EQ(record().state, "failed") << c.name;
            EXPECT_EQ(record().error, "INTRO.IMG: differs from the original disc") << c.name;
            continue;
        }
        EXPECT_EQ(resident_pack_file_digest_match(pack, 0), c.match) << c.name;
        // The other three files have no digest and count as modified. A match on the first leaves
        // 4 - 1 = 3, a mismatch leaves all 4.
        EXPECT_EQ(resident_pack_modified_count(pack), 4u - c.match) << c.name;
    }
    EXPECT_EQ(counter("resident.prepare_failed"), 1u);
}

// A malformed request is turned away before it reaches a record, so the earlier good pack must
// stay current. Comparing the pack's pointer as well as the state shows that it was not rebuilt
// either.
TEST_F(ResidentPrepare, InvalidRequestsAreCountedAndChangeNoRecord) {
    Request good;
    ASSERT_NE(resident_pack_prepare(&good.build()), nullptr);
    const std::string state = record().state;
    const ResidentPack* held = record().pack.get();
    struct Case {
        const char* name;
        void (*change)(Request&);
    } cases[] = {
        {"title with a dot", [](Request& r) { r.title = "De.mo"; }},
        {"title with a slash", [](Request& r) { r.title = "a/b"; }},
        {"format with a blank", [](Request& r) { r.format = "seamless v1"; }},
        {"empty format", [](Request& r) { r.format.clear(); }},
        {"short digest", [](Request& r) { r.digests[1] = std::string(63, 'a'); }},
        {"empty path", [](Request& r) { r.paths[3].clear(); }},
        {"require 2", [](Request& r) { r.spec.require_digest_match = 2; }},
    };
    u64 refused = 0;
    for (const Case& c : cases) {
        Request r;
        c.change(r);
        EXPECT_EQ(resident_pack_prepare(&r.build()), nullptr) << c.name;
        // The count is checked after each row, so a row that is refused without being counted is
        // named in the failure.
        EXPECT_EQ(counter("resident.invalid_spec"), ++refused) << c.name;
    }
    Request r;
    ResidentPackSpec spec = r.build();
    // One byte short of the 72 set below. That value is then put in place so that the empty file
    // list is tested apart from the size.
    spec.struct_size = 71;
    EXPECT_EQ(resident_pack_prepare(&spec), nullptr);
    spec.struct_size = 72;
    spec.file_count = 0;
    EXPECT_EQ(resident_pack_prepare(&spec), nullptr);
    EXPECT_EQ(resident_pack_prepare(nullptr), nullptr);
    // Three more refusals: the short struct, the empty file list and the null spec.
    EXPECT_EQ(counter("resident.invalid_spec"), refused + 3);
    ASSERT_EQ(resident_status_list().size(), 1u);
    EXPECT_EQ(record().state, state);
    EXPECT_EQ(record().pack.get(), held);
}

// Lays out a cache folder with known ages, prepares one pack, and checks which files survive the
// pruning.
TEST_F(ResidentPrepare, PruningKeepsTheNewestThreeOfTheFormatBesideTheCurrentFile) {
    fs::create_directories(cache_dir());
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> older;
    for (int i = 0; i < 5; ++i) {
        older.push_back(cache_dir() / ("seamless-v1-old" + std::to_string(i) + ".pack"));
        std::ofstream(older.back()) << "old";
        // Ages run from 10 hours for old0 down to 6 for old4. The times are set explicitly because
        // files written in quick succession could otherwise tie.
        fs::last_write_time(older.back(), now - std::chrono::hours(10 - i));  // old4 is the newest
    }
    // Each name misses the pruned pattern in one way: another format, another extension, another
    // version. They are made older than all the packs above, so they would be the first to go if
    // they were wrongly included.
    const fs::path others[] = {cache_dir() / "other-v1-x.pack", cache_dir() / "seamless-v1-x.txt",
                               cache_dir() / "seamless-v2.pack"};
    for (const fs::path& p : others) {
        std::ofstream(p) << "other";
        fs::last_write_time(p, now - std::chrono::hours(20));
    }
    Request r;
    ASSERT_NE(resident_pack_prepare(&r.build()), nullptr);
    EXPECT_TRUE(fs::exists(record().path));
    // The three newest are old2, old3 and old4; the file just written is kept in addition to them.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(older[i]), i >= 2) << older[i];
    for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

// Records are kept per pair of title and format, so preparing one pair must neither replace nor
// free the pack of another.
TEST_F(ResidentPrepare, EachTitleAndFormatKeepsItsOwnRecordAndPack) {
    Request a, b;
    b.format = "other-v1";
    const ResidentPack* first = resident_pack_prepare(&a.build());
    ASSERT_NE(first, nullptr);
    const std::vector<u8> intro = disc_file("INTRO.IMG");
    ASSERT_NE(resident_pack_prepare(&b.build()), nullptr);
    ASSERT_EQ(resident_status_list().size(), 2u);
    // The first pair's pack is untouched by the second (ASan sees a freed one).
    EXPECT_EQ(std::memcmp(resident_pack_file_data(first, 0, nullptr, nullptr), intro.data(), intro.size()), 0);
    ASSERT_NE(resident_pack_prepare(&a.build()), nullptr);
    EXPECT_EQ(resident_status_list().size(), 2u);
    // Preparing the first pair again keeps its place in the list, which is why this test uses
    // indices instead of record().
    EXPECT_EQ(resident_status_list()[0]->state, "verified");
    EXPECT_EQ(resident_status_list()[1]->state, "prepared");
}

// Files its blob under the following file, wrapping at the end: for file 0 of 4 it names file 1.
// The builder is expected to reject that.
int derive_for_next_file(ResidentPackBuilder* b, u32 file, const u8* bytes, u32, u32, void*) {
    return resident_pack_add_derived(b, (file + 1) % b->file_count, 1, nullptr, bytes, 16);
}
// Stores the file's first four bytes under tag 7 and counts its calls through user, which must
// point to an int.
int derive_header(ResidentPackBuilder* b, u32 file, const u8* bytes, u32, u32, void* user) {
    ++*static_cast<int*>(user);
    return resident_pack_add_derived(b, file, 7, nullptr, bytes, 4);
}
// A return of 0 tells the preparation that the callback failed.
int derive_refuse(ResidentPackBuilder*, u32, const u8*, u32, u32, void*) { return 0; }

TEST_F(ResidentPrepare, DeriveCallbacksAddBlobsForTheirOwnFileOnly) {
    int calls = 0;
    Request good;
    good.spec.derive = derive_header;
    good.spec.user = &calls;
    const ResidentPack* pack = resident_pack_prepare(&good.build());
    ASSERT_NE(pack, nullptr) << record().error;
    // One call for each of the four files.
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(resident_pack_derived_count(pack), 4u);
    ASSERT_NE(resident_pack_prepare(&good.build()), nullptr);
    EXPECT_EQ(record().state, "verified");
    EXPECT_EQ(calls, 4) << "a verified pack brings its derived blobs along";
    // The pointer is taken from the record again, since the second preparation may have replaced
    // the earlier pack.
    pack = record().pack.get();
    ASSERT_EQ(resident_pack_derived_count(pack), 4u);
    // The starting values differ from the expected ones, so outputs left unwritten would fail the
    // check.
    u32 file = 9, tag = 0, size = 0;
    const u8* bytes = resident_pack_derived(pack, 2, &file, &tag, nullptr, &size);
    EXPECT_TRUE(file == 2 && tag == 7 && size == 4);
    EXPECT_EQ(std::memcmp(bytes, resident_pack_file_data(pack, 2, nullptr, nullptr), 4), 0);

    // The format names what a callback derives: the cache holds its blobs.
    Request other;
    other.format = "next-v1";
    other.spec.derive = derive_for_next_file;
    // The first file already fails, hence INTRO.IMG in the error.
    EXPECT_EQ(resident_pack_prepare(&other.build()), nullptr);
    EXPECT_EQ(record().error, "INTRO.IMG: derived blob names another file");
    Request refuse;
    refuse.format = "refuse-v1";
    refuse.spec.derive = derive_refuse;
    EXPECT_EQ(resident_pack_prepare(&refuse.build()), nullptr);
    EXPECT_EQ(record().error, "INTRO.IMG: derive failed");
    EXPECT_EQ(record().state, "failed");
}

// Trouble with the cache folder must not cost the caller its pack: the preparation still succeeds,
// and the state tells why nothing was saved.
TEST_F(ResidentPrepare, AnUnwritableOrUnsafeCacheFolderKeepsThePackInMemory) {
    const fs::path plain = scratch_.write("plain.txt", "not a folder");
    // The root is a regular file, so no title folder can be created below it.
    env_.set("PSX_RESIDENT_CACHE", plain.string());
    Request r;
    const ResidentPack* pack = resident_pack_prepare(&r.build());
    ASSERT_NE(pack, nullptr);
    // Just the start is compared, as the rest of the state carries the system's error text.
    EXPECT_EQ(record().state.rfind("prepared (memory only: ", 0), 0u) << record().state;
    EXPECT_NE(record().state.find("Not a directory"), std::string::npos) << record().state;
    EXPECT_EQ(counter("resident.cache_write_failed"), 1u);
    EXPECT_EQ(resident_pack_file_count(pack), 4u);

    struct Case {
        const char* name;
        void (*make)(const fs::path& dir);
    } unsafe[] = {
        {"a link", [](const fs::path& dir) {
             // The link's target exists beside it, so the refusal is due to the link itself and
             // not to a dangling path.
             fs::create_directories(dir.parent_path() / "elsewhere");
             fs::create_directory_symlink("elsewhere", dir);
         }},
        {"another user's folder", [](const fs::path& dir) {
             fs::create_directories(dir);
             // Giving a folder to another user takes root rights on Linux, so this row needs a
             // privileged test run.
             ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
         }},
    };
    int n = 0;
    for (const auto& c : unsafe) {
        // A fresh root for each row, so that its "Demo" folder does not exist before make() sets
        // it up.
        const fs::path root = scratch_.dir() / ("unsafe_" + std::to_string(n++));
        env_.set("PSX_RESIDENT_CACHE", root.string());
        c.make(root / "Demo");
        ASSERT_NE(resident_pack_prepare(&r.build()), nullptr) << c.name;
        EXPECT_EQ(record().state, "prepared (memory only: unsafe cache directory)") << c.name;
    }
}

}  // namespace resident_prepare_test
