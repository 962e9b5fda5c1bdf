// Media preparation (plan checks, stock-range digests, derived discs built
// with the decoder) and the session's small shared operations (the CUE
// sheet's source file, the decoder process, quoting, option lists, tracks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::session_media_test {

// ---- Source file of a disc path ------------------------------------------------

class ModDiscSource : public ModSessionTest {};

TEST_F(ModDiscSource, SheetLines) {
    // Leading blanks and the keyword's case do not matter, and no blank is needed after the
    // keyword, so "FILEd.bin" names d.bin. A line with no name or with an unclosed quote is
    // skipped and the search goes on. A byte order mark is accepted at the start of the sheet but
    // not on a later line.
    const struct {
        const char* sheet;
        const char* source;  // relative to the sheet's folder; "" when none
    } cases[] = {
        {"  \tfile \"my disc.bin\" BINARY\n", "my disc.bin"},
        {"FILE game.bin BINARY\n", "game.bin"},
        {"FILE\nFILE   \nFILE b.bin\n", "b.bin"},
        {"FILE \"unclosed.bin BINARY\nFILE c.bin\n", "c.bin"},
        {"FILEd.bin\n", "d.bin"},
        {"REM FILE x.bin\nTRACK 01\nFiLe \"../up/./e.bin\"\n", "../up/e.bin"},
        {"\xEF\xBB\xBF" "FILE bom.bin BINARY\n", "bom.bin"},
        {"REM\n\xEF\xBB\xBF" "FILE late.bin\nFILE f.bin\n", "f.bin"},
        {"FIL\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The upper-case extension is deliberate: the path must still be treated as a sheet.
        const fs::path sheet = scratch_.write("sub/disc.CUE", c.sheet);
        session().disc_path = sheet;
        session().error.clear();
        const fs::path source = mod_disc_source_file();
        if (*c.source) {
            // Names are relative to the sheet's folder and come back normalized: "../up/./e.bin"
            // beside sub/disc.CUE gives up/e.bin next to sub.
            EXPECT_EQ(source, (sheet.parent_path() / c.source).lexically_normal()) << c.sheet;
        } else {
            EXPECT_TRUE(source.empty()) << c.sheet;
            EXPECT_EQ(session().error, "disc CUE has no source file: " + sheet.string());
        }
    }
    session().disc_path = scratch_.dir() / "gone.cue";
    EXPECT_TRUE(mod_disc_source_file().empty());
    EXPECT_EQ(session().error, "cannot open disc CUE: " + (scratch_.dir() / "gone.cue").string());
    // A path that is not a sheet is its own source. This file was never written, so the result
    // does not depend on its existence.
    session().disc_path = scratch_.dir() / "raw.BIN";
    EXPECT_EQ(mod_disc_source_file(), scratch_.dir() / "raw.BIN");
}

// ---- Small texts -------------------------------------------------------------

TEST(ModSessionTexts, CommandLineQuoting) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L""},
        {L"C:\\tools\\xdelta3.exe", L"C:\\tools\\xdelta3.exe"},
        {L"C:\\my tools\\xdelta3.exe", L"\"C:\\my tools\\xdelta3.exe\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"end\\ dir\\", L"\"end\\ dir\\\\\""},
        {L"tab\there", L"\"tab\there\""},
        {L"v\vt", L"\"v\vt\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mod_quote_command_arg(in), out);
}

TEST(ModSessionTexts, OptionLists) {
    std::string key, value;
    // The split is at the first equals sign, so the value may contain more of them.
    mod_option_split("speed=2=x", key, value);
    EXPECT_EQ(key, "speed");
    EXPECT_EQ(value, "2=x");
    mod_option_split("flag", key, value);
    EXPECT_EQ(key, "flag");
    // The value still held "2=x" from the call before; a key without a value has to reset it.
    EXPECT_EQ(value, "");
    EXPECT_TRUE(mod_option_list_has("speed=2,flag", "speed"));
    EXPECT_TRUE(mod_option_list_has("speed=2,flag", "flag"));
    EXPECT_TRUE(mod_option_list_has("speed=2,flag,", "flag"));
    // Look-up is by whole key: neither "speed=2" nor the prefix "fla" is one. An empty key is not
    // found in an empty list either.
    EXPECT_FALSE(mod_option_list_has("speed=2,flag", "speed=2"));
    EXPECT_FALSE(mod_option_list_has("speed=2,flag", "fla"));
    EXPECT_FALSE(mod_option_list_has("", ""));
}

class ModTrackRanges : public ModSessionTest {};

TEST_F(ModTrackRanges, TracksStartAt150AndEndBy449849) {
    // A non-zero start value shows that a refused call writes 0 to it.
    u32 first = 7;
    EXPECT_FALSE(mod_disc_alloc_track_range(10, 0, nullptr, &first));  // outside plug-in activation
    EXPECT_EQ(first, 0u);
    session().activation_in_progress = true;
    EXPECT_FALSE(mod_disc_alloc_track_range(0, 0, nullptr, &first));
    // This track takes sectors 150 to 249. The next one starts at 250, so the second argument, 5
    // here, adds nothing to the length.
    ASSERT_TRUE(mod_disc_alloc_track_range(100, 5, nullptr, &first));
    EXPECT_EQ(first, 150u);
    ASSERT_TRUE(mod_disc_alloc_track_range(20, 0, nullptr, &first));
    EXPECT_EQ(first, 250u);
    // The two tracks end before 270, which leaves 449849 - 270 sectors. One more is refused and
    // adds no track; exactly that many fits.
    EXPECT_FALSE(mod_disc_alloc_track_range(449849 - 270 + 1, 0, nullptr, &first));
    EXPECT_EQ(session().added_tracks.size(), 2u);
    EXPECT_TRUE(mod_disc_alloc_track_range(449849 - 270, 0, nullptr, &first));
    // Drops the track that filled the disc. Room is worked out from this list, so the one-sector
    // tracks below fit again.
    session().added_tracks.resize(2);
    for (int i = 2; i < 98; ++i) ASSERT_TRUE(mod_disc_alloc_track_range(1, 0, nullptr, &first)) << i;
    // Plenty of sectors are left here, so it is the number of tracks that stops this call.
    EXPECT_FALSE(mod_disc_alloc_track_range(1, 0, nullptr, &first));  // the 99th
    EXPECT_EQ(session().added_tracks.size(), 98u);
}

// ---- The decoder process -------------------------------------------------------

class ModDecoder : public ModSessionTest {
protected:
    // The execute permission is needed because the script is started as a program.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = scratch_.write(name, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void TearDown() override {
        // The limit outlives a test, so the ten minutes are put back or later tests would run with
        // the 300 ms set here.
        mod_patch_decoder_set_time_limit(10u * 60u * 1000u);
        ModSessionTest::TearDown();
    }
};

TEST_F(ModDecoder, ArgumentsStreamsAndExitCodes) {
    const fs::path log = scratch_.dir() / "args.txt";
    // An inherited descriptor of this process (opened without close-on-exec).
    const int fd = ::open(scratch_.write("held.txt", "x").c_str(), O_RDONLY);
    ASSERT_GE(fd, 3);
    // The script logs its arguments one per line, then tells its findings by exit code: 5 when
    // standard input is not /dev/null, 6 when the descriptor opened above has leaked into it. $$
    // is the shell's own process id.
    const fs::path probe = script("probe.sh", "printf '%s\\n' \"$@\" > '" + log.string() +
                                                  "'\n[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 5\n"
                                                  "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 6\nexit 0\n");
    EXPECT_TRUE(mod_run_patch_decoder(probe, "/src.bin", "/p.vcdiff", "/out.tmp")) << session().error;
    ::close(fd);
    EXPECT_EQ(read_text(log), "-f\n-n\n-d\n-s\n/src.bin\n/p.vcdiff\n/out.tmp\n");

    EXPECT_FALSE(mod_run_patch_decoder(script("one.sh", "exit 1\n"), "/a", "/b", "/c"));
    EXPECT_EQ(session().error, "trusted xdelta3 decoder failed with exit code 1");
    EXPECT_FALSE(mod_run_patch_decoder(script("term.sh", "kill -TERM $$\n"), "/a", "/b", "/c"));
    // A death by signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGTERM is 15, giving 143.
    EXPECT_EQ(session().error, "trusted xdelta3 decoder failed with exit code 143");
    EXPECT_FALSE(mod_run_patch_decoder(scratch_.dir() / "absent", "/a", "/b", "/c"));
    // Error 2 is ENOENT. A program that cannot be started is told apart from one that ran and
    // failed.
    EXPECT_EQ(session().error, "cannot start trusted xdelta3 decoder (errno 2)");
}

TEST_F(ModDecoder, AHungDecoderAndItsChildrenAreKilledAtTheLimit) {
    const fs::path pid_file = scratch_.dir() / "child.pid";
    mod_patch_decoder_set_time_limit(300);
    // The shell stays in wait while its child sleeps, so killing the shell alone would leave the
    // child running. The child's id is saved for the check below.
    const fs::path hung = script("hung.sh", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    EXPECT_FALSE(mod_run_patch_decoder(hung, "/a", "/b", "/c"));
    // The limit is printed in whole seconds, so 300 ms shows as 0.
    EXPECT_EQ(session().error, "trusted xdelta3 decoder did not finish within 0 seconds and was stopped");
    const pid_t child = static_cast<pid_t>(std::stol(read_text(pid_file)));
    // The group's sleeping child went with it (a zombie until init reaps it
    // counts as gone: it no longer runs).
    std::string state;
    // Polls for up to a second (100 times 10 ms), because the child may vanish a little after the
    // call returns.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The state letter follows the command name, which is in parentheses and may contain some
        // itself, so the search starts from the last one. Adding 2 skips the parenthesis and the
        // blank.
        state = text.empty() ? "gone" : text.substr(text.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z") break;
        ::usleep(10000);
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

// ---- Media preparation: plan checks ----------------------------------------------

class ModMediaPreparation : public ModSessionTest {
protected:
    // Folds success and error text into one string, so a single comparison checks both. What was
    // printed is kept in out_ for tests that look at it.
    std::string prepare(const ModPlan& plan, bool local = false, bool netplay = false) {
        std::string error;
        testing::internal::CaptureStdout();
        const bool ok = mod_prepare_media(plan, local, netplay, &error);
        out_ = testing::internal::GetCapturedStdout();
        return ok ? "ok" : error;
    }
    std::string out_;
};

TEST_F(ModMediaPreparation, AnInvalidPlanFailsWithItsIssuesOneALine) {
    ModPlan plan;
    plan.issues = {"first issue", "second issue"};
    plan.activations.push_back({"p", "f", "q", "g"});
    EXPECT_EQ(prepare(plan), "first issue\nsecond issue");
    // Implicit activations are announced even for a plan that is then refused.
    EXPECT_EQ(out_, "kelvane: mod feature p/f activated implicitly (required by q/g)\n");
    // The refused plan is kept as the pending one, so its issues can still be read, and does not
    // become active.
    EXPECT_FALSE(session().active_plan.valid);
    EXPECT_EQ(session().pending_plan.issues.size(), 2u);
}

TEST_F(ModMediaPreparation, NetplayNeedsVerifiedResourcesBeforeAnyDiscAccess) {
    ModPlan plan = empty_plan();
    ModPlanResource r;
    r.package_id = "p";
    r.feature_id = "f";
    r.resource_id = "disc";
    // One digit short of a SHA-256 in hex, while the data is present. The second half swaps this:
    // a full-length digest with no data has to give the same error.
    r.sha256 = std::string(63, 'a');
    r.donor_data = std::make_shared<const std::vector<u8>>(std::vector<u8>{1});
    plan.resources.push_back(r);
    // This overlay carries a digest, so checking it would need the missing disc. Getting the
    // netplay error instead proves the order of the checks.
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 0, {1}, std::string(64, '0')));
    session().disc_path = scratch_.dir() / "gone.iso";
    EXPECT_EQ(prepare(plan, false, true), "p/f: netplay requires a verified size and SHA-256 for resource disc");
    plan.resources[0].sha256 = std::string(64, 'a');
    plan.resources[0].donor_data.reset();
    EXPECT_EQ(prepare(plan, false, true), "p/f: netplay requires a verified size and SHA-256 for resource disc");
}

TEST_F(ModMediaPreparation, InstallingAPlanIndexesItsDiscEntriesBySector) {
    ModPlan plan = empty_plan();
    // The RAM write takes position 0 in the plan's list. The indexes store positions in that list,
    // so the disc writes appear as 1 and 2.
    plan.writes.push_back(ram_write(0x80010000, {1}, {2}));
    // Starts on the last byte of raw sector 3 and runs into sector 4, yet it is filed under 3
    // alone.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscRaw, 2352 * 3 + 2351, {1, 2}, {3, 4}));
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 2048 * 7, {1}, {2}));
    // Covers bytes 2040 to 6239, which touches user sectors 0 to 3, and is filed under each.
    // Sector 2 also gets overlay 2, listed after it in plan order. The empty raw overlay between
    // them gets no entry.
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 2040, std::vector<u8>(4200, 1)));  // no check
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscRaw, 10, {}));
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 2048 * 2, {5}));
    // Set to Applied first to show that installing a plan returns it to Pending.
    session().ram_state = ModPlanRamState::Applied;
    EXPECT_EQ(prepare(plan), "ok");
    EXPECT_EQ(session().raw_write_index, (ModSectorIndex{{3, {1}}}));
    EXPECT_EQ(session().user_write_index, (ModSectorIndex{{7, {2}}}));
    EXPECT_EQ(session().raw_overlay_index, ModSectorIndex{});
    EXPECT_EQ(session().user_overlay_index, (ModSectorIndex{{0, {0}}, {1, {0}}, {2, {0, 2}}, {3, {0}}}));
    EXPECT_EQ(session().ram_state, ModPlanRamState::Pending);
    EXPECT_TRUE(session().mod_disc_path.empty());
    EXPECT_EQ(out_, "");
}

// ---- Stock-range digests ------------------------------------------------------------

class ModStockRange : public ModSessionTest {
protected:
    // The digest of a user-data overlay of n bytes at o, or the error.
    std::string range(const fs::path& disc, u64 o, u64 n, ModPatchTarget view = ModPatchTarget::DiscUser) {
        session().disc_path = disc;
        session().error.clear();
        // The overlay's own bytes are zeros and do not matter: the digest is taken over the disc's
        // bytes at its view, offset and length.
        const std::string digest = mod_stock_range_digest(disc_overlay(view, o, std::vector<u8>(n, 0)));
        return digest.empty() ? session().error : digest;
    }
    // Hashes the given (position, length) parts of a file joined in order. The parts must lie
    // within the file, as nothing here checks them.
    static std::string bytes_at(const std::vector<u8>& file, std::initializer_list<std::pair<size_t, size_t>> parts) {
        std::vector<u8> out;
        for (const auto& [at, n] : parts) out.insert(out.end(), file.begin() + at, file.begin() + at + n);
        return sha256_text(out);
    }
};

TEST_F(ModStockRange, TheUserDataOfEachSectorIsFoundFromItsMode) {
    const std::vector<u8> bin = file_bytes(disc_fixture("game.bin"));
    const std::vector<u8> iso = file_bytes(disc_fixture("game.iso"));
    const std::vector<u8> mode1 = file_bytes(disc_fixture("mode1.bin"));
    // Byte 15 of a raw sector is its mode. These checks make sure the fixtures really differ,
    // since user data starts at byte 24 in the Mode 2 image and at 16 in the Mode 1 image.
    ASSERT_EQ(bin[15], 2);
    ASSERT_EQ(mode1[16 * 2352 + 15], 1);
    // Sector 16 holds the volume descriptor: bytes that differ between sectors.
    const u64 o = 16 * 2048 + 2040;
    // The 16 bytes start 8 before the end of user sector 16, so they come in two pieces with the
    // raw framing between them left out. The ISO has no framing, and there the same range is one
    // piece.
    EXPECT_EQ(range(disc_fixture("game.cue"), o, 16), bytes_at(bin, {{16 * 2352 + 24 + 2040, 8}, {17 * 2352 + 24, 8}}));
    EXPECT_EQ(range(disc_fixture("game.iso"), o, 16), bytes_at(iso, {{o, 16}}));
    EXPECT_EQ(range(disc_fixture("mode1.cue"), o, 16),
              bytes_at(mode1, {{16 * 2352 + 16 + 2040, 8}, {17 * 2352 + 16, 8}}));
    EXPECT_EQ(range(disc_fixture("game.cue"), 16 * 2352 + 5, 30, ModPatchTarget::DiscRaw),
              bytes_at(bin, {{16 * 2352 + 5, 30}}));
    EXPECT_EQ(range(disc_fixture("game_none.chd"), o, 16), range(disc_fixture("game.cue"), o, 16));
    // Half of this range lies inside the image. It is still refused whole, not shortened.
    EXPECT_EQ(range(disc_fixture("game.iso"), iso.size() - 8, 16), "overlay expected range exceeds stock image");
    // Sector count times 2048 is the first user byte past the end, so even one byte is too many.
    EXPECT_EQ(range(disc_fixture("game.cue"), bin.size() / 2352 * 2048, 1), "overlay expected range exceeds stock image");
    DiscImage chd;
    disc_image_init(chd);
    ASSERT_TRUE(disc_image_open(chd, disc_fixture("game_none.chd")));
    // The lead-out is the first sector after the data, so a raw range starting there is just
    // outside.
    const u64 leadout = disc_image_leadout(chd);
    disc_image_release(chd);
    EXPECT_EQ(range(disc_fixture("game_none.chd"), leadout * 2352, 4, ModPatchTarget::DiscRaw),
              "overlay expected range exceeds stock CHD");
    EXPECT_EQ(range(scratch_.dir() / "gone.chd", 0, 4), "cannot open stock CHD range: " + (scratch_.dir() / "gone.chd").string());
    EXPECT_EQ(range(scratch_.dir() / "gone.iso", 0, 4), "cannot open stock image range: " + (scratch_.dir() / "gone.iso").string());
}

TEST_F(ModStockRange, AnOverlayIsCheckedAgainstItsLowerCaseDigest) {
    const std::vector<u8> iso = file_bytes(disc_fixture("game.iso"));
    const std::string digest = sha256_text(std::vector<u8>(iso.begin() + 100, iso.begin() + 110));
    session().disc_path = disc_fixture("game.iso");
    ModPlan plan = empty_plan();
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 100, std::vector<u8>(10, 7), digest));
    std::string error;
    EXPECT_TRUE(mod_prepare_media(plan, false, false, &error)) << error;
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Makes sure the digest contains a letter; with digits alone, upper case would change nothing
    // and the test would be empty.
    ASSERT_NE(upper, digest);
    plan.overlays[0].expected_sha256 = upper;
    // A new id makes it visible below which of the two plans is active after the failure.
    plan.id = "other";
    EXPECT_FALSE(mod_prepare_media(plan, false, false, &error));
    EXPECT_EQ(error, "pkg/over: stock overlay range checksum failed");
    EXPECT_EQ(session().active_plan.id, "plan-id");  // the earlier plan stays
    // The range error comes from reading the disc, before any digest is compared, and so lacks the
    // package and feature prefix.
    plan.overlays[0].offset = iso.size();
    EXPECT_FALSE(mod_prepare_media(plan, false, false, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
}

// ---- Derived discs -------------------------------------------------------------------

class ModDerivedDisc : public ModSessionTest {
protected:
    void SetUp() override {
        ModSessionTest::SetUp();
        const char* env = std::getenv("KELVANE_XDELTA3");
        // The value is copied because the pointer from getenv may not survive the unsetenv that
        // follows. With the variable unset, the decoder beside the mods folder is used.
        saved_env_ = env ? std::optional<std::string>(env) : std::nullopt;
        ::unsetenv("KELVANE_XDELTA3");
        std::vector<u8> stock(64 * 1024);
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 256 is 1793 mod
        // 256, or 1, where i * 7 alone would give 0 again.
        for (size_t i = 0; i < stock.size(); ++i) stock[i] = static_cast<u8>(i * 7 + i / 251);
        std::vector<u8> variant = stock;
        // XOR with a non-zero value changes all 100 bytes and keeps the size, so stock and variant
        // differ in digest but not in length.
        for (size_t i = 5000; i < 5100; ++i) variant[i] ^= 0x5A;
        disc_ = write_bytes("disc.iso", stock);
        const fs::path target = write_bytes("variant.iso", variant);
        patch_ = scratch_.dir() / "variant.vcdiff";
        // Encodes the patch with the real tool, so these tests need it installed. If this fails,
        // the fatal assertion in SetUp keeps the test body from running.
        const ProcessResult r = process_run({"/usr/bin/xdelta3", "-e", "-f", "-s", disc_.string(), target.string(),
                                             patch_.string()});
        ASSERT_EQ(r.exit_status, 0) << r.error << r.err;
        fs::create_symlink("/usr/bin/xdelta3", scratch_.dir() / "xdelta3");  // beside the mods folder
        plan_ = empty_plan();
        plan_.derived_discs.push_back({"vcdiff", patch_, sha256_text(file_bytes(patch_)), variant.size(),
                                       sha256_text(variant), "pkg"});
        variant_ = variant;
        session().disc_path = disc_;
        // The derived disc is stored under the plan's id.
        cache_ = root() / "cache" / "plan-id.bin";
    }
    void TearDown() override {
        // Restores the variable, or removes it if it was not set before.
        saved_env_ ? (void)::setenv("KELVANE_XDELTA3", saved_env_->c_str(), 1) : (void)::unsetenv("KELVANE_XDELTA3");
        mod_patch_decoder_set_time_limit(10u * 60u * 1000u);
        ModSessionTest::TearDown();
    }
    fs::path write_bytes(const std::string& name, const std::vector<u8>& bytes) {
        std::ofstream(scratch_.dir() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return scratch_.dir() / name;
    }
    std::string prepare() {
        std::string error;
        testing::internal::CaptureStdout();
        const bool ok = mod_prepare_media(plan_, true, false, &error);
        out_ = testing::internal::GetCapturedStdout();
        return ok ? "ok" : error;
    }
    // Files in the cache folder.
    std::vector<std::string> cache_files() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code given, a missing cache folder makes an empty loop instead of an
        // exception. Directory order is unspecified, hence the sort.
        for (const auto& e : fs::directory_iterator(root() / "cache", ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::optional<std::string> saved_env_;
    fs::path disc_, patch_, cache_;
    ModPlan plan_;
    std::vector<u8> variant_;
    std::string out_;
};

TEST_F(ModDerivedDisc, IsBuiltOnceAndThenTakenFromTheCache) {
    EXPECT_EQ(prepare(), "ok");
    EXPECT_EQ(out_, "kelvane: building derived disc for pkg...\nkelvane: cached derived disc " + cache_.string() + "\n");
    EXPECT_EQ(file_bytes(cache_), variant_);
    EXPECT_EQ(mod_session_mod_disc_path(), cache_.string());
    // One name in the folder means that no temporary output was left beside the finished disc.
    EXPECT_EQ(cache_files(), std::vector<std::string>{"plan-id.bin"});
    EXPECT_EQ(prepare(), "ok");
    // No build message the second time: the cached file was used.
    EXPECT_EQ(out_, "");
    EXPECT_EQ(mod_session_mod_disc_path(), cache_.string());
    // A cache file of the wrong size is rebuilt.
    std::ofstream(cache_, std::ios::binary | std::ios::app) << "x";
    // The appended byte makes the file one longer than the plan's size, which is enough to reject
    // it.
    EXPECT_EQ(prepare(), "ok");
    EXPECT_EQ(out_, "kelvane: building derived disc for pkg...\nkelvane: cached derived disc " + cache_.string() + "\n");
    EXPECT_EQ(file_bytes(cache_), variant_);
}

TEST_F(ModDerivedDisc, EveryFailureLeavesNoFileAndItsText) {
    const auto sh = [&](const std::string& name, const std::string& body) {
        const fs::path p = scratch_.write(name, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    // Writes zeros of exactly the right size, so the size check passes and the digest is what
    // fails. The short script writes two bytes and fails on size.
    const std::string wrong_output = sh("wrong.sh", "head -c " + std::to_string(variant_.size()) + " /dev/zero > \"$7\"\n");
    const std::string short_output = sh("short.sh", "echo x > \"$7\"\n");
    const struct {
        const char* name;
        std::string decoder;  // KELVANE_XDELTA3; "-" removes the default decoder
        std::string patch_digest;
        std::string message;
    } cases[] = {
        {"missing decoder", "-", "", "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                                         (scratch_.dir() / "xdelta3").string()},
        {"exit code 1", sh("one.sh", "exit 1\n"), "", "trusted xdelta3 decoder failed with exit code 1"},
        {"wrong output", wrong_output, "", "pkg: derived disc checksum failed"},
        {"short output", short_output, "", "pkg: derived disc has the wrong output size"},
        {"hung decoder", sh("hung.sh", "exec sleep 60\n"), "",
         "trusted xdelta3 decoder did not finish within 0 seconds and was stopped"},
        {"patch digest", "", std::string(64, '0'), "pkg: derived-disc patch checksum failed"},
    };
    // Meant for the hung decoder, but in force for the other cases too; TearDown puts the default
    // back.
    mod_patch_decoder_set_time_limit(300);
    for (const auto& c : cases) {
        if (c.decoder == "-") fs::remove(scratch_.dir() / "xdelta3");
        else if (!c.decoder.empty()) ::setenv("KELVANE_XDELTA3", c.decoder.c_str(), 1);
        else ::setenv("KELVANE_XDELTA3", "", 1);  // empty: the default decoder
        // Puts back the link that the first case removed. The error code merely selects the
        // overload of exists that does not throw; its value is discarded.
        if (!fs::exists(scratch_.dir() / "xdelta3", *std::make_unique<std::error_code>()) && c.decoder != "-")
            fs::create_symlink("/usr/bin/xdelta3", scratch_.dir() / "xdelta3");
        const std::string saved_digest = plan_.derived_discs[0].patch_sha256;
        if (!c.patch_digest.empty()) plan_.derived_discs[0].patch_sha256 = c.patch_digest;
        EXPECT_EQ(prepare(), c.message) << c.name;
        plan_.derived_discs[0].patch_sha256 = saved_digest;
        // Checked after each case, so a partly written output must be gone as well as the finished
        // file.
        EXPECT_TRUE(cache_files().empty()) << c.name;
        EXPECT_TRUE(session().mod_disc_path.empty()) << c.name;
        EXPECT_FALSE(fs::exists(root() / "state.toml")) << c.name;
    }
    ::setenv("KELVANE_XDELTA3", "", 1);
    // Success right after the failures shows that none of them left anything behind that blocks a
    // later build.
    EXPECT_EQ(prepare(), "ok");  // the default decoder beside the mods folder
}

}  // namespace modtest::session_media_test
