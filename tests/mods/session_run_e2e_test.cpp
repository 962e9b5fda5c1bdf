// The demo run with mods (kelvane-run --mods): a guarded patch of the
// executable's "KELVANE DEMO" text and a user-data overlay of TEX.IMG change
// the picture at frame 240; a wrong guard byte boots the demo unmodified, and
// a wrong stock digest stops the launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "tests/png_picture.h"
#include "tests/tools/kelvane-dbg/dbg_ask.h"
#include "tests/free_port.h"
#include "platform/net.h"
#include "platform/process.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::session_run_e2e_test {

// Absolute because it is handed to a child process and joined into file reads here, so neither
// depends on how a relative path would resolve.
const fs::path kDemo = fs::absolute(KELVANE_DEMO_FOLDER);

// Writes the high nibble first, two lower-case digits a byte, with no separators: 'K' (0x4B)
// becomes "4b". The manifest's expected and replace strings are built from it.
std::string hex(const std::vector<u8>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (u8 b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

using png_picture::load_png;
using png_picture::Picture;

// The shot against a reviewed picture; a differing shot is kept in the build
// tree for review.
void expect_same_picture(const fs::path& shot, const fs::path& golden_path) {
    const Picture actual = load_png(shot);
    const Picture golden = load_png(golden_path);
    ASSERT_FALSE(actual.rgb.empty()) << "no screenshot " << shot;
    // Equality is exact, with no tolerance for a single differing channel value. Sizes are
    // compared too, since pictures of different shape can hold the same number of bytes.
    if (actual.width != golden.width || actual.height != golden.height || actual.rgb != golden.rgb) {
        // Kept outside the fixture's scratch folder, which TearDown deletes together with the
        // original shot.
        const fs::path kept = fs::absolute("mods_actual") / golden_path.filename();
        // Copy errors go into ec and are ignored, so a failed copy can't throw and hide the
        // picture mismatch reported below.
        std::error_code ec;
        fs::create_directories(kept.parent_path(), ec);
        fs::copy_file(shot, kept, fs::copy_options::overwrite_existing, ec);
        ADD_FAILURE() << "the picture differs from " << golden_path << "; it is kept in " << kept;
    }
}

const fs::path kGolden = fs::path(KELVANE_SOURCE_DIR) / "tests";

// Derives the patch address, overlay range and digests from the demo's own files, so the packages
// it writes follow a rebuilt demo without edited constants. Each test writes its own variant of
// the package and launches the runner as a separate process.
class ModDemoRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side in separate folders. The path
        // is absolute because the runner receives it and its output is later searched for it.
        dir_ = fs::absolute("mods_demo_run_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "mods");
        // "KELVANE DEMO" in the executable: its address from the file's place.
        const std::vector<u8> exe = file_bytes(kDemo / "SLES_150.01");
        const std::string text("KELVANE DEMO", 13);  // with its zero: not the save title's start
        const auto at = std::search(exe.begin(), exe.end(), text.begin(), text.end());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // address computed from the end of the file.
        ASSERT_NE(at, exe.end());
        // File offset 0x800, just past the executable's header, corresponds to address 0x80010000.
        // Text found at offset 0xA00 would therefore lie at 0x80010200.
        text_address_ = 0x80010000u + static_cast<u32>(at - exe.begin()) - 0x800u;
        // The first texture's first 1,024 pixel bytes in TEX.IMG.
        DiscImage disc;
        disc_image_init(disc);
        ASSERT_TRUE(disc_image_open(disc, kDemo / "demo.cue"));
        u32 first = 0, size = 0;
        bool dir = false;
        ASSERT_TRUE(mod_disc_find_file(disc, "TEX.IMG", &first, &size, &dir));
        std::vector<u8> sector(2048);
        ASSERT_TRUE(disc_image_read_sector(disc, first, sector.data()));
        disc_image_release(disc);
        // The offset counts 2048 user bytes a sector and then skips the 16 bytes before the
        // pixels. A file starting at sector 24 would give 24 * 2048 + 16 = 49168, or 0xC010.
        overlay_offset_ = u64{first} * 2048 + 16;
        stock_.assign(sector.begin() + 16, sector.begin() + 16 + 1024);
        std::vector<u8> payload = stock_;
        // Inverting guarantees that each byte differs from the stock one, such as 0x1F becoming
        // 0xE0. The cast is needed because ~ works on a promoted int.
        for (u8& b : payload) b = static_cast<u8>(~b);
        payload_ = payload;
        disc_digest_ = sha256_text(file_bytes(kDemo / "demo.bin"));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The package: the text patch (guard as given) and the texture overlay.
    void write_package(const std::string& guard, const std::string& stock_digest, bool overlay = true) {
        const fs::path pkg = dir_ / "mods/installed/demo.look/1.0.0";
        fs::create_directories(pkg);
        // The temporary stream closes at the end of the statement, so the payload is fully on disk
        // before the runner starts. The manifest writes below rely on the same thing, the second
        // one appending to a finished file.
        std::ofstream(pkg / "TEX.BIN", std::ios::binary)
            .write(reinterpret_cast<const char*>(payload_.data()), static_cast<std::streamsize>(payload_.size()));
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", text_address_);
        char offset[24];
        // The cast matches %llX, as a 64-bit type may be unsigned long on some platforms.
        std::snprintf(offset, sizeof offset, "0x%llX", static_cast<unsigned long long>(overlay_offset_));
        std::ofstream(pkg / "manifest.toml")
            << "format_version = 9\nid = \"demo.look\"\nversion = \"1.0.0\"\nname = \"Demo look\"\n"
               "[[target]]\ngame_id = \"SLES-15001\"\ndisc_sha256 = \""
            << disc_digest_ << "\"\n"
               "[[feature]]\nid = \"look\"\nname = \"Look\"\ndefault_enabled = true\n"
               "[[patch]]\nfeature = \"look\"\ntarget = \"main_exe\"\naddress = "
            << address << "\nexpected = \"" << guard << "\"\nreplace = \""
            << hex({'K', 'E', 'L', 'V', 'A', 'N', 'E', ' ', 'M', 'O', 'D', 'S'}) << "\"\n";
        // Without the overlay the manifest ends after the text patch, so the texture stays stock
        // whatever happens to the patch.
        if (!overlay) return;
        std::ofstream(pkg / "manifest.toml", std::ios::app)
            << "[[overlay]]\nfeature = \"look\"\ntarget = \"disc_user\"\noffset = " << offset
            << "\nfile = \"TEX.BIN\"\nsha256 = \"" << sha256_text(payload_) << "\"\nexpected_sha256 = \""
            << stock_digest << "\"\n";
    }
    ProcessResult run(const fs::path& shot) {
        return process_run({KELVANE_RUN_PROGRAM, "--disc", (kDemo / "demo.cue").string(), "--mods",
                            (dir_ / "mods").string(), "--frames", "240", "--screenshot-at",
                            "240:" + shot.string()});
    }
    // Twelve bytes, the same length as the replacement text, so the terminating zero in the
    // executable is neither checked nor overwritten.
    std::string guard() const { return hex({'K', 'E', 'L', 'V', 'A', 'N', 'E', ' ', 'D', 'E', 'M', 'O'}); }

    fs::path dir_;
    u32 text_address_ = 0;
    u64 overlay_offset_ = 0;
    // The stock bytes supply the overlay's expected digest; the payload is their inverse and has
    // the same 1,024-byte length.
    std::vector<u8> stock_, payload_;
    std::string disc_digest_;
};

TEST_F(ModDemoRun, TheModsChangeTheTextAndTheTexture) {
    write_package(guard(), sha256_text(stock_));
    const ProcessResult r = run(dir_ / "modded.png");
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvane: applied mod plan "), std::string::npos) << r.out;
    expect_same_picture(dir_ / "modded.png", kGolden / "mods/golden/demo_mods.png");
}

TEST_F(ModDemoRun, AWrongGuardByteBootsTheDemoUnmodified) {
    std::string wrong = guard();
    // Changes one hex digit and keeps the string well formed: "4b" becomes "40", so the guard
    // expects 0x40 where the executable holds 0x4B. The condition ensures a change even if that
    // digit were already '0'.
    wrong[1] = wrong[1] == '0' ? '1' : '0';
    write_package(wrong, sha256_text(stock_), false);
    const ProcessResult r = run(dir_ / "stock.png");
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string line = "rejected at 0x" + [&] {
        char t[16];
        std::snprintf(t, sizeof t, "%08X", text_address_);
        return std::string(t);
    }() + " (expected-byte guard failed; booting unmodified)\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("kelvane: applied mod plan"), std::string::npos) << r.out;
    expect_same_picture(dir_ / "stock.png", kGolden / "guest/demo/golden/demo_scene.png");
}

TEST_F(ModDemoRun, AWrongStockDigestStopsTheLaunch) {
    // The guard is correct here, so the overlay's stock digest is the only thing wrong with the
    // package.
    write_package(guard(), std::string(64, '0'));
    const ProcessResult r = run(dir_ / "none.png");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("kelvane: cannot launch with selected mods: demo.look/look: stock overlay range checksum "
                         "failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "none.png"));
}

// The debug commands over the mod session of a --mods run: the counters, the
// launch phases, the resident packs and the netplay facade.
TEST_F(ModDemoRun, DebugCommandsShowTheModSessionOfTheRun) {
    write_package(guard(), sha256_text(stock_));
    const int port = test_free_loopback_port();
    ProcessResult r;
    // process_run returns only when the runner has exited, so it needs its own thread while this
    // one talks to the debug port. The thread writes r, which may be read only after the join.
    std::thread runner([&] {
        r = process_run({KELVANE_RUN_PROGRAM, "--disc", (kDemo / "demo.cue").string(), "--mods",
                         (dir_ / "mods").string(), "--frames", "20000", "--debug-port", std::to_string(port)});
    });
    std::string counters;
    // Polls until the runner answers. If every connection were refused, the sleeps alone would add
    // up to 1500 * 25 ms = 37.5 s. The probe connection is closed first, as ask is given the port
    // and not this descriptor.
    for (int attempt = 0; attempt < 1500 && counters.find("\"ok\":true") == std::string::npos; ++attempt) {
        const int fd = net_connect_loopback(port, nullptr);
        if (fd >= 0) {
            net_close(fd);
            counters = dbg_ask::ask(port, "{\"cmd\":\"mod_counters\",\"id\":1}");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // The comma after the 1 makes the match exact, so a count of 10 would not pass. From here to
    // the join the checks must stay EXPECT: an ASSERT would return with the thread still joinable,
    // and its destructor would terminate the test program.
    EXPECT_NE(counters.find("{\"name\":\"startup.disc_hash\",\"count\":1,"), std::string::npos) << counters;
    const std::string timings = dbg_ask::ask(port, "{\"cmd\":\"host_launch_timings\",\"id\":2}");
    for (const char* stage : {"\"stage\":\"commit\"", "\"stage\":\"disc_hash\"", "\"stage\":\"resolve\""})
        EXPECT_NE(timings.find(stage), std::string::npos) << stage << "\n" << timings.substr(0, 1500);
    EXPECT_EQ(dbg_ask::ask(port, "{\"cmd\":\"resident_status\",\"id\":3}"), "{\"id\":3,\"ok\":true,\"packs\":[]}\n");
    EXPECT_NE(dbg_ask::ask(port, "{\"cmd\":\"netplay_status\",\"id\":4}").find("\"architecture\":\"off\","),
              std::string::npos);
    // Must come before the join, which would otherwise wait for the run to finish its 20000
    // frames.
    EXPECT_EQ(dbg_ask::ask(port, "{\"cmd\":\"quit\",\"id\":5}"), "{\"id\":5,\"ok\":true}\n");
    runner.join();
    // Prints at most the last 2000 characters: 5000 start at 3000, while 1500 start at 0 instead
    // of wrapping below zero.
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
}

// The demo mods folder's derived disc: built once into the cache and mounted,
// taken from the cache on the next launch.
TEST_F(ModDemoRun, TheDerivedDiscIsBuiltOnceAndMounted) {
    // SetUp has already made an empty mods folder; removing it leaves exactly the copied demo
    // folder.
    fs::remove_all(dir_ / "mods");
    fs::copy(fs::absolute(KELVANE_DEMO_MODS), dir_ / "mods", fs::copy_options::recursive);
    ProcessOptions options;
    options.set_env = {"KELVANE_XDELTA3=/usr/bin/xdelta3"};
    // Both launches use the same arguments and folder, so what the first leaves in the cache is
    // what can change the second.
    const std::vector<std::string> argv = {KELVANE_RUN_PROGRAM, "--disc", (kDemo / "demo.cue").string(), "--mods",
                                           (dir_ / "mods").string(), "--frames", "1"};
    const ProcessResult first = process_run(argv, options);
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("kelvane: building derived disc for demo.derived...\n"), std::string::npos) << first.out;
    const size_t cached = first.out.find("kelvane: cached derived disc " + (dir_ / "mods/cache").string() + "/");
    EXPECT_NE(cached, std::string::npos) << first.out;
    EXPECT_NE(first.out.find("; mounting private mod cache " + (dir_ / "mods/cache").string()), std::string::npos);
    const ProcessResult second = process_run(argv, options);
    ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
    // Neither message may appear again, while the mount message must, which tells reuse of the
    // cached disc from a launch that skipped it.
    EXPECT_EQ(second.out.find("building derived disc"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("cached derived disc"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("; mounting private mod cache "), std::string::npos) << second.out;
}

}  // namespace modtest::session_run_e2e_test
