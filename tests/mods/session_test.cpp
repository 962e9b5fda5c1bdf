// The mod session: start-up, counters, per-disc preparation and the plan's
// guarded writes into guest memory at the entry pc and after restores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "media/disc_image.h"
#include "mods/mod_interp.h"
#include "mods/media_preparation.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::session_test {

// The boot entry in the cached segment. Without its segment bits it is physical 0x00010000, so
// 0xA0010000 names the same place.
constexpr u32 kEntry = 0x80010000u;

// Masks to the 2 MiB of main memory, so the segment bits fall away: 0x80010100 becomes offset
// 0x10100. The pointer writes straight into guest memory, past the bus and its code tracking.
u8* ram(u32 address) { return mem_ram_base() + (address & 0x1FFFFF); }

TEST(ModSessionNames, SafeGameIdKeepsLettersDigitsDashAndUnderscore) {
    // Each character other than a letter, digit, dash or underscore becomes one underscore, so the
    // length stays the same. An empty id becomes "game", since the result is used as a folder
    // name.
    const std::pair<const char*, const char*> cases[] = {
        {"AB-12.3", "AB-12_3"}, {"", "game"}, {"SLES_150.01", "SLES_150_01"}, {"a/b\\c d", "a_b_c_d"}};
    for (const auto& [id, safe] : cases) EXPECT_EQ(mod_safe_game_id(id), safe) << id;
}

TEST(ModSessionCounters, SlotsInUseAndOverflow) {
    // All names are built before their c_str() is handed out, so the vector cannot grow and move a
    // text while the counters are in use.
    std::vector<std::string> texts;
    for (int i = 0; i < 129; ++i) texts.push_back("counter." + std::to_string(i));
    mod_counter_add("counter.0", 2);
    const std::string same = "counter.0";  // another pointer, same text
    mod_counter_add(same.c_str(), 3);
    // Neither an empty nor a null name takes a slot or counts as overflow: the read below still
    // finds one slot and an overflow of 0.
    mod_counter_add("", 5);
    mod_counter_add(nullptr, 5);
    const char* name[1] = {};
    // The overflow starts at 9 so that the 0 expected below must have been written by the call.
    u64 value[1] = {}, frame[1] = {}, overflow = 9;
    EXPECT_EQ(mod_counters_read(name, value, frame, 1, &overflow), 1u);
    EXPECT_EQ(value[0], 5u);
    EXPECT_EQ(overflow, 0u);
    // The names 0 to 127 fill the 128 slots, so the loop's last pass already meets a full table.
    // It adds 1 to the overflow, and the 6 added next makes 7.
    for (int i = 1; i < 129; ++i) mod_counter_add(texts[i].c_str(), 1);
    mod_counter_add(texts[128].c_str(), 6);  // the 129th name: overflow only
    // The result is the number of slots in use, not of entries copied: the arrays have room for
    // one, yet 128 comes back.
    EXPECT_EQ(mod_counters_read(name, value, frame, 1, &overflow), 128u);
    EXPECT_EQ(overflow, 7u);
    EXPECT_EQ(mod_counters_read(nullptr, nullptr, nullptr, 0, nullptr), 128u);
    // The counters belong to the process and this test has no fixture, so a table left full would
    // reach whatever test runs next.
    mod_counters_reset();
}

class ModSessionStart : public ModSessionTest {};

TEST_F(ModSessionStart, AStateFileThatDoesNotLoadLeavesTheSessionOff) {
    // A version the loader does not accept. The start has to fail as a whole, naming the file and
    // the reason, instead of going on with default selections.
    scratch_.write("mods/state.toml", "format_version = 7\n");
    std::string error;
    EXPECT_FALSE(mod_session_start(root().c_str(), "SLES-15001", kEntry, "", &error));
    EXPECT_EQ(error, (root() / "state.toml").string() + ": unsupported state format_version");
    EXPECT_FALSE(session().started);
    // Preparing then touches no disc and succeeds.
    EXPECT_TRUE(mod_session_prepare_disc("/no/such/disc.cue", &error, 1));
    EXPECT_TRUE(session().disc_path.empty());
    u64 overflow = 0;
    // No slot in use shows that the skipped preparation did not count a disc hash either.
    EXPECT_EQ(mod_counters_read(nullptr, nullptr, nullptr, 0, &overflow), 0u);
}

TEST_F(ModSessionStart, TheExecutableIdentityIsItsDigest) {
    const fs::path exe = scratch_.write("GAME.EXE", "executable bytes");
    std::string error;
    // The entry is given in the uncached segment and stored as the physical 0x00010000, so later
    // comparisons need not care which segment the pc is in.
    ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", 0xA0010000u, exe.c_str(), &error));
    EXPECT_EQ(session().exe_identity, sha256_text(std::string("executable bytes")));
    EXPECT_EQ(session().boot_entry_pc, 0x00010000u);
    // A second start replaces what the first one found. An executable that cannot be read leaves
    // the identity empty, but it is not an error and the session still starts.
    ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", kEntry, "/no/such.exe", &error));
    EXPECT_TRUE(session().exe_identity.empty());
    EXPECT_TRUE(session().error.empty());
    EXPECT_TRUE(session().started);
}

TEST_F(ModSessionStart, TexturePackFoldersAreMadeForTheSafeGameId) {
    // The target "*" accepts each game id used below and the feature is on by default, so the
    // folder resource needs no choice by the player.
    scratch_.write("mods/installed/hd.pack/1.0.0/manifest.toml",
                   "format_version = 9\nid = \"hd.pack\"\nversion = \"1.0.0\"\nname = \"HD\"\n"
                   "[[target]]\ngame_id = \"*\"\n"
                   "[[feature]]\nid = \"psx.hd-textures\"\nname = \"HD textures\"\ndefault_enabled = true\n"
                   "[[resource]]\nfeature = \"psx.hd-textures\"\nid = \"pack\"\nlabel = \"Pack\"\n"
                   "format = \"folder\"\n");
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mod_session_start(root().c_str(), "AB-12.3", kEntry, "", &error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The dot in AB-12.3 is replaced, so the folder is AB-12_3. The start makes both subfolders
    // and points the resource at their parent.
    const fs::path pack = root() / "texture-packs" / "AB-12_3";
    EXPECT_TRUE(fs::is_directory(pack / "replacements"));
    EXPECT_TRUE(fs::is_directory(pack / "dumps"));
    EXPECT_EQ(session().manager.feature_resource_path("hd.pack", "psx.hd-textures", "pack"), pack);
    // A folder the player chose is kept; none is made for the game.
    ASSERT_TRUE(mod_session_start(root().c_str(), "", kEntry, "", &error)) << error;
    // The empty id falls back to "game". The folder made for AB-12.3 did not count as the player's
    // choice, or this start would have made none.
    EXPECT_TRUE(fs::is_directory(root() / "texture-packs" / "game"));
    fs::create_directories(scratch_.dir() / "mine");
    ASSERT_TRUE(session().manager.set_feature_resource("hd.pack", "psx.hd-textures", "pack", scratch_.dir() / "mine",
                                                       &error))
        << error;
    // The next start reads state.toml, so the choice has to be on disk before it.
    ASSERT_TRUE(session().manager.save_state(&error)) << error;
    ASSERT_TRUE(mod_session_start(root().c_str(), "XY", kEntry, "", &error)) << error;
    EXPECT_FALSE(fs::exists(root() / "texture-packs" / "XY"));
    EXPECT_EQ(session().manager.feature_resource_path("hd.pack", "psx.hd-textures", "pack"), scratch_.dir() / "mine");
}

class ModDiscPreparation : public ModSessionTest {};

TEST_F(ModDiscPreparation, OnePathIsHashedOnce) {
    const fs::path disc = scratch_.write("disc.iso", std::string(4096, 'x'));
    // The TOML comment serves as a marker: a file written anew from the parsed state loses it,
    // while an untouched file would keep it.
    scratch_.write("mods/state.toml", "format_version = 2\n# as the player left it\n");
    std::string error;
    ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", 0x80010000u, "", &error)) << error;
    ASSERT_TRUE(mod_session_prepare_disc(disc.c_str(), &error, 1)) << error;
    ASSERT_TRUE(mod_session_prepare_disc(disc.c_str(), &error, 1)) << error;
    const char* name[1] = {};
    u64 value[1] = {};
    // One slot in use with a value of 1 means that the second preparation reused the first hash. A
    // null frame array is accepted when the frames are not wanted.
    ASSERT_EQ(mod_counters_read(name, value, nullptr, 1, nullptr), 1u);
    EXPECT_STREQ(name[0], "startup.disc_hash");
    EXPECT_EQ(value[0], 1u);
    EXPECT_EQ(session().disc_identity, sha256_text(std::string(4096, 'x')));
    EXPECT_TRUE(session().active_plan.valid);
    // A local launch writes its selection even when nothing changed, through
    // a temporary file that is gone afterwards.
    const std::string state = read_text(root() / "state.toml");
    EXPECT_EQ(state.find("# as the player left it"), std::string::npos) << state;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(state.rfind("format_version = 2", 0), 0u) << state;
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(ModDiscPreparation, AMissingImageStillReachesTheResolver) {
    // The plan is cleared first, so a valid one afterwards can only come from this preparation.
    session().active_plan = ModPlan{};
    std::string error;
    ASSERT_TRUE(mod_session_prepare_disc((scratch_.dir() / "gone.bin").c_str(), &error, 1)) << error;
    // The image cannot be read, so the identity stays empty. That alone does not fail the
    // preparation: a valid plan with an id is still resolved.
    EXPECT_TRUE(session().disc_identity.empty());
    EXPECT_TRUE(session().active_plan.valid);
    EXPECT_FALSE(session().active_plan.id.empty());
}

TEST_F(ModDiscPreparation, ACapitalChdIsHashedSectorBySector) {
    const fs::path chd = scratch_.dir() / "GAME.CHD";
    // The copy has a capital extension. If the suffix were compared by exact case, the container's
    // own bytes would be hashed, which the last comparison of the digests rules out.
    fs::copy_file(disc_fixture("game_none.chd"), chd);
    std::string identity, error;
    ASSERT_TRUE(mod_image_fingerprint(chd, identity, &error)) << error;
    // The same sectors read from the CUE/BIN the CHD was made from.
    DiscImage image;
    disc_image_init(image);
    ASSERT_TRUE(disc_image_open(image, disc_fixture("game.cue")));
    // Each raw sector has 2352 bytes, and sector n belongs at n * 2352. The lead-out is the first
    // address past the data, so it doubles as the sector count.
    std::vector<u8> all(static_cast<size_t>(disc_image_leadout(image)) * 2352);
    for (u32 lba = 0; lba < disc_image_leadout(image); ++lba)
        ASSERT_TRUE(disc_image_read_raw(image, lba, all.data() + static_cast<size_t>(lba) * 2352)) << lba;
    disc_image_release(image);
    EXPECT_EQ(identity, sha256_text(all));
    EXPECT_NE(identity, sha256_text(file_bytes(chd)));

    // The identity still holds the digest from above, so finding it empty afterwards shows that a
    // failure clears it. The message tells a CHD that cannot be decoded from a plain file that
    // cannot be read.
    EXPECT_FALSE(mod_image_fingerprint(scratch_.dir() / "none.chd", identity, &error));
    EXPECT_EQ(error, "cannot decode image fingerprint: " + (scratch_.dir() / "none.chd").string());
    EXPECT_TRUE(identity.empty());
    EXPECT_FALSE(mod_image_fingerprint(scratch_.dir() / "none.bin", identity, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + (scratch_.dir() / "none.bin").string());
}

// The imports folder's last fallback is a private folder of this user in the
// shared temporary folder.
class ModImportsFolder : public ModSessionTest {
protected:
    void SetUp() override {
        // The base set-up comes first, because the scratch folder is used below.
        ModSessionTest::SetUp();
        // With XDG_DATA_HOME and HOME gone, only the temporary folder is left to choose. TMPDIR is
        // saved as well, since it is pointed at the scratch folder next.
        for (const char* name : {"XDG_DATA_HOME", "HOME", "TMPDIR"}) {
            const char* v = std::getenv(name);
            // The value is copied into a string before the variable is removed, as getenv's
            // pointer need not survive that. An unset variable is kept as nullopt, apart from one
            // set to an empty text.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("TMPDIR", scratch_.dir().c_str(), 1);
        // The user's number is part of the name, so users who share one temporary folder do not
        // meet in the same place.
        own_ = scratch_.dir() / ("kelvane-" + std::to_string(::geteuid()));
    }
    void TearDown() override {
        // A variable that was unset is removed again, not set to an empty text. The casts give
        // both branches of the conditional the type void.
        for (const auto& [name, value] : saved_)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
        ModSessionTest::TearDown();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path own_;
};

TEST_F(ModImportsFolder, IsAPrivateFolderOfThisUser) {
    std::string error;
    EXPECT_EQ(mod_default_imports_dir(&error), own_ / "kelvane" / "imports");
    struct stat st {};
    // lstat looks at the entry itself, so a link in its place would not pass for the folder it
    // leads to.
    ASSERT_EQ(::lstat(own_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(mod_default_imports_dir(&error), own_ / "kelvane" / "imports");  // an existing one is kept
}

TEST_F(ModImportsFolder, ALinkOrAnOpenFolderIsRefused) {
    fs::create_directories(scratch_.dir() / "elsewhere");
    // The link leads to a real folder made by the same user, so the refusal has to come from the
    // link itself.
    fs::create_directory_symlink(scratch_.dir() / "elsewhere", own_);
    std::string error;
    EXPECT_TRUE(mod_default_imports_dir(&error).empty());
    EXPECT_EQ(error, "unsafe imports folder " + own_.string() + ": not a private folder of this user");
    // Per-disc preparation stops there.
    const fs::path disc = scratch_.write("disc.iso", "d");
    // The preparation passes the folder's error on unchanged, although the image itself can be
    // read.
    EXPECT_FALSE(mod_session_prepare_disc(disc.c_str(), &error, 1));
    EXPECT_EQ(error, "unsafe imports folder " + own_.string() + ": not a private folder of this user");
    // This removes the link and not the folder behind it, so a real folder can take the same name.
    fs::remove(own_);
    fs::create_directory(own_);
    // Mode 0750 is set outright, so the umask has no say. Read and search rights for the group are
    // enough for a refusal.
    fs::permissions(own_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(mod_default_imports_dir(&error).empty());
}

// ---- The plan in guest memory ------------------------------------------------

class ModPlanMemory : public ModSessionTest {
protected:
    void SetUp() override {
        ModSessionTest::SetUp();
        // Both places start with the bytes that the guards of two_writes expect. The third and
        // fourth byte lie past the planned writes.
        const u8 stock[] = {0x11, 0x22, 0x33, 0x44};
        std::copy(std::begin(stock), std::end(stock), ram(0x80010100));
        std::copy(std::begin(stock), std::end(stock), ram(0x80010200));
    }
    std::vector<u8> at(u32 address, size_t n) { return {ram(address), ram(address) + n}; }
    // The plan: two guarded writes.
    ModPlan two_writes(u8 second_guard = 0x11) {
        // Only the first expected byte of the second write can vary. With 0x99 that guard fails at
        // 0x80010200, while the first write still matches.
        ModPlan plan = empty_plan();
        plan.writes.push_back(ram_write(0x80010100, {0x11, 0x22}, {0xAA, 0xBB}));
        plan.writes.push_back(ram_write(0x80010200, {second_guard, 0x22}, {0xCC, 0xDD}));
        return plan;
    }
    std::string boot(u32 pc = kEntry) {
        // Both streams are joined, standard output first, so an empty result means that the call
        // printed nothing at all.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_plan_apply_boot(pc);
        return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    }
    std::string restore() {
        // Captured as in boot(), so a test can compare the whole message, or its absence, in one
        // step.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_plan_reapply_after_restore();
        return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    }
};

TEST_F(ModPlanMemory, TheEntryPcAppliesEveryWriteOnce) {
    install(two_writes());
    // Four bytes past the entry is not the entry: nothing is printed or written, and the plan goes
    // on waiting.
    EXPECT_EQ(boot(0x80010004), "");
    EXPECT_EQ(at(0x80010100, 2), (std::vector<u8>{0x11, 0x22}));
    EXPECT_EQ(boot(0xA0010000), "kelvane: applied mod plan plan-id\n");  // any segment
    EXPECT_EQ(at(0x80010100, 2), (std::vector<u8>{0xAA, 0xBB}));
    EXPECT_EQ(at(0x80010200, 2), (std::vector<u8>{0xCC, 0xDD}));
    *ram(0x80010100) = 0x11;
    // The stock byte is back, so a second application would pass its guard and show as 0xAA.
    // Reaching the entry again must leave it alone.
    EXPECT_EQ(boot(), "");
    EXPECT_EQ(*ram(0x80010100), 0x11);
}

TEST_F(ModPlanMemory, AFailingSecondGuardLeavesTheFirstWriteUnwritten) {
    install(two_writes(0x99));
    // All guards are checked before the first byte is written. The second one fails here, so the
    // first write, whose guard holds, is dropped too.
    EXPECT_EQ(boot(), "kelvane: mod plan plan-id rejected at 0x80010200 (expected-byte guard failed; booting "
                      "unmodified)\n");
    EXPECT_EQ(at(0x80010100, 2), (std::vector<u8>{0x11, 0x22}));
    EXPECT_EQ(session().ram_state, ModPlanRamState::Rejected);
}

TEST_F(ModPlanMemory, APlanOfDiscWritesOnlyIsAnnouncedAndLeavesMemoryAlone) {
    ModPlan plan = empty_plan();
    // The disc offset 0x10100 equals the memory offset of 0x80010100, which holds the expected
    // 0x11. Taken for a memory write, it would pass its guard and leave 0x99 there.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 0x10100, {0x11}, {0x99}));
    install(plan);
    EXPECT_EQ(boot(), "kelvane: applied mod plan plan-id\n");
    EXPECT_EQ(*ram(0x80010100), 0x11);
    install(empty_plan());
    EXPECT_EQ(boot(), "");  // no writes at all: silent
    // A plan without writes still counts as applied, so the state does not stay pending after the
    // entry.
    EXPECT_EQ(session().ram_state, ModPlanRamState::Applied);
}

TEST_F(ModPlanMemory, SparsePiecesWriteAndDirtyOnlyTheirOwnRanges) {
    // The write spans 0x2004 bytes, but the pieces cover only offset 1 and offsets 0x2002 to
    // 0x2003. The bytes between them must be neither written nor marked.
    ModPlanWrite w = ram_write(0x80020000, std::vector<u8>(0x2004, 0), {});
    w.pieces = {{1, {0x5A}}, {0x2002, {0xA5, 0xA6}}};
    // Clears earlier marks, so the bits read below come from this write alone.
    mem_code_tracking_reset();
    mod_plan_write_apply(w);
    EXPECT_EQ(*ram(0x80020001), 0x5A);
    EXPECT_EQ(*ram(0x80020000), 0x00);
    EXPECT_EQ(at(0x80022002, 2), (std::vector<u8>{0xA5, 0xA6}));
    const u32 page = 0x20000 >> 12;  // pages of 4 KiB, 32 a word
    // Page 0x20 is 32, which is bit 0 of word 1. The pieces fall into pages 0x20 and 0x22, and
    // page 0x21 between them stays clean.
    auto dirty = [](u32 p) { return (mem_dirty_word(p / 32) >> (p % 32)) & 1; };
    EXPECT_EQ(dirty(page), 1u);
    EXPECT_EQ(dirty(page + 1), 0u);
    EXPECT_EQ(dirty(page + 2), 1u);
}

TEST_F(ModPlanMemory, ARestoreTakenAfterBootPassesThroughThePlannedBytes) {
    install(two_writes());
    boot();
    // Memory already holds the planned bytes, so the guard bytes 0x11 and 0x22 are gone. The
    // restore must accept planned bytes as well as stock ones, or it would reject its own work.
    session().ram_state = ModPlanRamState::Pending;  // a session that has not reached the entry yet
    EXPECT_EQ(restore(), "kelvane: reapplied mod plan plan-id after savestate restore\n");
    EXPECT_EQ(session().ram_state, ModPlanRamState::Applied);
    EXPECT_EQ(at(0x80010200, 2), (std::vector<u8>{0xCC, 0xDD}));
}

TEST_F(ModPlanMemory, ARestoreOfAStockMachineWritesThePlan) {
    install(two_writes());
    boot();
    *ram(0x80010100) = 0x11;  // the snapshot holds the stock bytes
    *ram(0x80010101) = 0x22;
    // The first write is back to stock while the second still holds its planned bytes. One restore
    // meets both and accepts each.
    EXPECT_EQ(restore(), "kelvane: reapplied mod plan plan-id after savestate restore\n");
    EXPECT_EQ(at(0x80010100, 2), (std::vector<u8>{0xAA, 0xBB}));
}

TEST_F(ModPlanMemory, ARestoreWhoseGuardsFailWritesNothingAndWaitsForTheEntry) {
    install(two_writes());
    boot();
    *ram(0x80010201) = 0x77;  // neither stock nor planned
    *ram(0x80010100) = 0x11;
    *ram(0x80010101) = 0x22;
    // The message names the byte that failed, not the start of its write: 0xCC at 0x80010200 is a
    // planned byte and passes, while 0x77 after it is neither 0x22 nor 0xDD.
    EXPECT_EQ(restore(), "kelvane: mod plan plan-id rejected after savestate restore at 0x80010201 "
                         "(expected-byte guard failed)\n");
    EXPECT_EQ(*ram(0x80010100), 0x11);
    // A failed restore leaves the plan pending, unlike a failed boot, which rejects it for good.
    // That is what lets the entry apply it below.
    EXPECT_EQ(session().ram_state, ModPlanRamState::Pending);
    // A machine from before the entry then gets the plan there.
    *ram(0x80010200) = 0x11;
    *ram(0x80010201) = 0x22;
    EXPECT_EQ(boot(), "kelvane: applied mod plan plan-id\n");
    EXPECT_EQ(*ram(0x80010100), 0xAA);
}

TEST_F(ModPlanMemory, APlanRejectedAtBootIsNeverWritten) {
    install(two_writes(0x99));
    boot();
    *ram(0x80010200) = 0x99;  // a restored machine whose guards would now hold
    // The state is what stops the plan here: with 0x99 in place both guards would pass, yet
    // nothing is written or printed.
    EXPECT_EQ(restore(), "");
    EXPECT_EQ(at(0x80010100, 2), (std::vector<u8>{0x11, 0x22}));
    EXPECT_EQ(session().ram_state, ModPlanRamState::Rejected);
}

TEST_F(ModPlanMemory, InOwnViewModeARestoreDoesNothing) {
    install(two_writes());
    boot();
    *ram(0x80010100) = 0x11;
    session().own_view = true;
    // The first write holds 0x11 and 0xBB, each a stock or planned byte, so a restore would
    // normally put 0xAA back. Own-view mode alone keeps it from doing so.
    EXPECT_EQ(restore(), "");
    EXPECT_EQ(*ram(0x80010100), 0x11);
}

}  // namespace modtest::session_test
