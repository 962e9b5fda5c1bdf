// The text image guard over a test game module whose tables carry the digest
// of one small program: which source arms it (the local executable, the
// disc's file of the same name, the file SYSTEM.CNF boots), which are refused
// (too small, too large, other code), and the lines it prints.
#include "shell/startup/text_guard.h"

#include "tests/shell/app_folder.h"

#include "compiled/game_module.h"
#include "core/hash/hash.h"
#include "core/interp/game_entry.h"
#include "core/memory/code_validity.h"
#include "tools/mkdisc/iso_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace text_guard_test {
namespace {

namespace fs = std::filesystem;

constexpr u32 kLoad = 0x80010000u;
constexpr u32 kEntry = 0x80010040u;
constexpr u32 kTextBytes = 0x1000;
constexpr u32 kWindowBytes = 0x400;  // the compiled code: the text's first KiB
constexpr u64 kMaxExeBytes = 2048 + 0x800000;

const std::string kNotArmed =
    "kelvane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
    "dispatch will be conservative\n";

void put_u32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A PS-X EXE: the header (magic, entry, load address, size) and the text.
std::vector<u8> exe_of(const std::vector<u8>& text) {
    std::vector<u8> exe(2048, 0);
    const char magic[] = "PS-X EXE";
    std::copy(magic, magic + 8, exe.begin());
    put_u32(exe, 0x10, kEntry);
    put_u32(exe, 0x18, kLoad);
    put_u32(exe, 0x1C, static_cast<u32>(text.size()));
    exe.insert(exe.end(), text.begin(), text.end());
    return exe;
}

std::vector<u8> game_text() {
    std::vector<u8> text(kTextBytes);
    for (u32 i = 0; i < kTextBytes; ++i) text[i] = static_cast<u8>(i * 7 + 3);
    return text;
}

std::vector<u8> other_text() {
    std::vector<u8> text = game_text();
    text[kWindowBytes - 1] ^= 0xFF;  // one byte of the last compiled word
    return text;
}

void write_file(const fs::path& p, const std::vector<u8>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

IsoFileSource file(const std::string& name, const std::vector<u8>& data) {
    IsoFileSource f;
    f.name = name;
    f.data = data;
    return f;
}

IsoFileSource file(const std::string& name, const std::string& text) {
    return file(name, std::vector<u8>(text.begin(), text.end()));
}

class TextGuard : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.enter("text_guard_test");
        const std::vector<u8> text = game_text();
        tables_.window_first = kLoad;
        tables_.window_last = kLoad + kWindowBytes - 4;
        tables_.load_physical = kLoad & 0x1FFFFFFFu;
        sha256(text.data(), kWindowBytes, tables_.window_sha256);
        previous_ = game_module_register(&tables_);
        shell_text_guard_reset();
    }
    void TearDown() override {
        shell_text_guard_reset();
        game_module_register(previous_);
        folder_.leave();
    }

    fs::path local(const std::string& name, const std::vector<u8>& bytes) {
        const fs::path p = folder_.root / name;
        write_file(p, bytes);
        return p;
    }
    // An ISO of the files; `claimed` names one whose directory record then
    // states `claimed_size` bytes, whatever the image holds.
    fs::path disc(const std::vector<IsoFileSource>& files, const std::string& claimed = "", u32 claimed_size = 0) {
        IsoFileSource root;
        root.is_dir = true;
        root.children = files;
        const IsoLayout layout = iso_build(root, "TEST", LicenceRegion::europe, 32);
        std::vector<u8> bytes;
        for (const IsoSector& s : layout.sectors) bytes.insert(bytes.end(), s.user.begin(), s.user.end());
        if (!claimed.empty()) {
            // Directory record: size both-endian at 10, name length at 32, name at 33.
            const std::string id = claimed + ";1";
            const auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
            EXPECT_NE(at, bytes.end());
            const size_t record = static_cast<size_t>(at - bytes.begin()) - 33;
            EXPECT_EQ(bytes[record + 32], id.size());
            for (int i = 0; i < 4; ++i) {
                bytes[record + 10 + i] = static_cast<u8>(claimed_size >> (8 * i));
                bytes[record + 17 - i] = static_cast<u8>(claimed_size >> (8 * i));
            }
        }
        const fs::path p = folder_.root / "disc.iso";
        write_file(p, bytes);
        return p;
    }
    // Runs the guard; its standard output.
    std::string arm(const fs::path& local_exe, const fs::path& mount) {
        testing::internal::CaptureStdout();
        shell_arm_text_guard(local_exe.string(), kLoad, mount.string());
        return testing::internal::GetCapturedStdout();
    }
    static std::string armed_line(const std::string& source) {
        char line[128];
        std::snprintf(line, sizeof line, "kelvane: text image guard armed (0x%08X..0x%08X, %s)\n", kLoad,
                      kLoad + kTextBytes, source.c_str());
        return line;
    }
    void expect_armed() {
        EXPECT_EQ(mem_has_text_image(), 1);
        EXPECT_EQ(game_entry_pc(), kEntry & 0x1FFFFFFFu);
    }
    void expect_not_armed() {
        EXPECT_EQ(mem_has_text_image(), 0);
        EXPECT_EQ(game_entry_pc(), 0u);
    }

    AppFolder folder_;
    GameModuleTables tables_{};
    const GameModuleTables* previous_ = nullptr;
};

TEST_F(TextGuard, TheCompiledExecutableArmsFromTheLocalFile) {
    const fs::path exe = local("GAME.EXE", exe_of(game_text()));
    EXPECT_EQ(arm(exe, {}), armed_line("local EXE"));
    expect_armed();
}

TEST_F(TextGuard, ALocalHeaderWithoutTextIsPassedOverForTheDiscBootFile) {
    // Exactly 2048 bytes: a header and nothing else. The disc's boot line
    // writes the drive in capitals and the name with its version suffix.
    std::vector<u8> header_only = exe_of(game_text());
    header_only.resize(2048);
    const fs::path exe = local("local.exe", header_only);
    const fs::path iso =
        disc({file("GAME.EXE", exe_of(game_text())), file("SYSTEM.CNF", "BOOT = CDROM:\\GAME.EXE;1\r\nTCB = 4\r\n")});
    EXPECT_EQ(arm(exe, iso), armed_line("disc GAME.EXE"));
    expect_armed();
}

TEST_F(TextGuard, TheLocalFileNameOnTheDiscComesBeforeTheBootFile) {
    // The local file cannot be read; the disc has a file of its name.
    const fs::path missing = folder_.root / "MAIN.EXE";
    const fs::path iso = disc({file("MAIN.EXE", exe_of(game_text())), file("OTHER.EXE", exe_of(other_text())),
                               file("SYSTEM.CNF", "BOOT=cdrom:\\OTHER.EXE;1\n")});
    EXPECT_EQ(arm(missing, iso), armed_line("disc MAIN.EXE"));
    expect_armed();
}

TEST_F(TextGuard, OtherCodeIsRefusedAndTheNextSourceTried) {
    const fs::path exe = local("GAME.EXE", exe_of(other_text()));
    const std::string refused_local =
        "kelvane: the executable (local EXE) is refused as the game's text: its code is not the code the game "
        "module was compiled from\n";
    EXPECT_EQ(arm(exe, {}), refused_local + kNotArmed);
    expect_not_armed();

    // The same name on the disc holds other code too; the boot file is not
    // looked at once the name is found.
    const fs::path iso = disc({file("GAME.EXE", exe_of(other_text())), file("BOOT.EXE", exe_of(game_text())),
                               file("SYSTEM.CNF", "BOOT = cdrom:\\BOOT.EXE;1\n")});
    const std::string refused_disc =
        "kelvane: the executable (disc GAME.EXE) is refused as the game's text: its code is not the code the game "
        "module was compiled from\n";
    EXPECT_EQ(arm(exe, iso), refused_local + refused_disc + kNotArmed);
    expect_not_armed();

    // A disc whose boot file is the game's arms after the local refusal.
    const fs::path good =
        disc({file("BOOT.EXE", exe_of(game_text())), file("SYSTEM.CNF", "BOOT = cdrom:\\BOOT.EXE;1\n")});
    EXPECT_EQ(arm(exe, good), refused_local + armed_line("disc BOOT.EXE"));
    expect_armed();
}

// Sizes come from outside: an executable larger than a PS-X EXE can be is
// refused before it is read, even when its first bytes are the game's.
TEST_F(TextGuard, OversizedExecutablesArmNothing) {
    // The disc's file states one byte more than a PS-X EXE can have; what the
    // image holds of it is the game's executable.
    const fs::path iso = disc({file("BIG.EXE", exe_of(game_text())), file("SYSTEM.CNF", "BOOT = cdrom:\\BIG.EXE;1\n")},
                              "BIG.EXE", static_cast<u32>(kMaxExeBytes + 1));
    EXPECT_EQ(arm({}, iso), kNotArmed);
    expect_not_armed();
    std::vector<u8> big = exe_of(game_text());
    big.resize(kMaxExeBytes + 1, 0);
    EXPECT_EQ(arm(local("GAME.EXE", big), {}), kNotArmed);
    expect_not_armed();

    // One byte less is the largest executable there is, and it arms.
    big.resize(kMaxExeBytes);
    EXPECT_EQ(arm(local("GAME.EXE", big), {}), "kelvane: text image guard armed (0x80010000..0x80810000, local EXE)\n");
    expect_armed();
}

TEST_F(TextGuard, WithoutAGameModuleNothingArms) {
    game_module_register(nullptr);
    const fs::path exe = local("GAME.EXE", exe_of(game_text()));
    EXPECT_EQ(arm(exe, {}),
              "kelvane: the executable (local EXE) is refused as the game's text: no compiled game module is built "
              "in\n" + kNotArmed);
    expect_not_armed();
}

TEST(TextGuardBootFile, SystemCnfBootLines) {
    const std::string long_name(70, 'A');
    struct Case {
        std::string cnf, want;
    } cases[] = {
        {"BOOT = cdrom:\\SLES_150.01;1\r\nTCB = 4\r\n", "SLES_150.01"},
        {"BOOT = CDROM:\\GAME.EXE;1\n", "GAME.EXE"},
        {"BOOT=cdrom:/DIR/SUB/MAIN.EXE\n", "MAIN.EXE"},
        {"BOOT = cdrom:\\\\GAME.EXE\tTCB", "GAME.EXE"},
        {"BOOT = cdrom:GAME.EXE GAME2.EXE", "GAME.EXE"},
        {std::string("BOOT = cdrom:\\GAME.EXE") + '\0' + "X", "GAME.EXE"},
        {"BOOT = cdrom:\\" + long_name, long_name.substr(0, 65)},
        {"BOOT = cdrom:\\DIR\\", ""},
        {"BOOT = GAME.EXE\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(shell_boot_file_name(c.cnf), c.want) << c.cnf;
}

}  // namespace
}  // namespace text_guard_test
