/*
 * Tests the two memory card slots from both ends: as 128 KiB files that are opened, created,
 * refused, saved and moved, and as a device that answers the guest's serial commands byte by byte.
 * Each test runs in its own temporary folder, and memcard_init ties the slots to files there. The
 * card state is global to the process, so the fixture takes the cards out again after each test. A
 * guest write goes into the slot's image and on to the file at once; if that save fails, the slot
 * stays dirty until a later write or flush succeeds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fuzz_loop.h"
#include "input/memcard.h"
#include "input/sio_driver.h"

using namespace sio_test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<u8>;

// Opens at the end so that the position gives the size, then seeks back to read. A file that does
// not open gives an empty vector, since reads on a failed stream do nothing, and so compares
// unequal to a card.
Bytes file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    Bytes b(f ? static_cast<size_t>(f.tellg()) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

void write_bytes(const fs::path& p, const Bytes& b) {
    // Opening for output truncates the file, so nothing of a longer earlier content is left behind
    // the new bytes.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Other tests take this as the expected content of a new card; FormatMatchesTheCardLayout checks
// the format itself.
Bytes formatted_card() {
    Bytes image(MEMCARD_SIZE);
    memcard_format(image.data());
    return image;
}

// A frame's last byte is the XOR of its first 127, so the XOR over all 128 bytes of an intact
// frame is 0.
u8 xor_of(const u8* p, size_t n) {
    u8 x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kelvane_memcard_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        reset_port();
    }
    // The error_code overloads keep a failed cleanup from throwing. An injected write failure and
    // the open cards would otherwise carry over into the next test, because both live outside the
    // fixture.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
        memcard_write_fail_for_tests(0);
        memcard_init(nullptr, nullptr);
    }
    // Files count from 1 and slots from 0: card(1) belongs to slot 0.
    std::string card(int n) const { return (dir_ / ("card" + std::to_string(n) + ".mcd")).string(); }

    fs::path dir_;
};

// Files: opening, creating, refusing.
class MemcardFiles : public TempDir {};

TEST_F(MemcardFiles, FormatMatchesTheCardLayout) {
    const Bytes img = formatted_card();
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'C');
    // The checksum of the header frame: 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E, and the zero bytes add
    // nothing.
    EXPECT_EQ(img[127], 0x0E);
    // One directory frame for each of the 15 blocks, with 0xA0 marking a free one. The checksum is
    // 0xA0 again although byte 8 is 0xFF, so the rest of the frame has to cancel that 0xFF.
    for (int f = 1; f <= 15; ++f) {
        EXPECT_EQ(img[f * 128], 0xA0) << f;
        EXPECT_EQ(img[f * 128 + 8], 0xFF);
        EXPECT_EQ(img[f * 128 + 127], 0xA0);
    }
    for (int f = 16; f <= 35; ++f) {
        EXPECT_EQ(img[f * 128 + 3], 0xFF) << f;
        EXPECT_EQ(img[f * 128 + 127], 0x00);
    }
    // 64 frames of 128 bytes make up the first 8192 bytes. The data after them carries no frame
    // checksums and is all 0xFF.
    for (int f = 0; f < 64; ++f)
        EXPECT_EQ(xor_of(&img[f * 128], 128), 0) << "frame checksum " << f;
    // The last frame of the first block repeats the header frame.
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + 128, img.begin() + 63 * 128));
    EXPECT_TRUE(std::all_of(img.begin() + 8192, img.end(), [](u8 b) { return b == 0xFF; }));
}

TEST_F(MemcardFiles, MissingFilesAreCreatedAsFormattedCards) {
    memcard_init(dir_.c_str(), nullptr);
    EXPECT_EQ(file_bytes(card(1)), formatted_card());
    EXPECT_EQ(file_bytes(card(2)), formatted_card());
    EXPECT_EQ(memcard_loaded(0), 1);
    EXPECT_EQ(memcard_loaded(1), 1);
    // 0x81 addresses the card. The reply byte is 0xFF with or without a card; the acknowledge is
    // what tells the guest that one is there.
    EXPECT_EQ(transfer(1, {0x81})[0], (Reply{0xFF, true}));
    // A finished save leaves no temporary file beside the card.
    EXPECT_FALSE(fs::exists(card(1) + ".tmp"));
}

// A second start-up forgets the cards the first one opened: the slot shows no
// card and none of the old image.
TEST_F(MemcardFiles, InitWithoutCardsClearsTheImagesOfEarlierCards) {
    memcard_init(dir_.c_str(), nullptr);
    memcard_init(nullptr, nullptr);
    for (u32 slot = 0; slot < 2; ++slot) {
        const char* path = nullptr;
        // The outputs start with values other than the expected ones, so a call that left one
        // untouched would fail here.
        u8 magic[2] = {1, 1};
        s32 loaded = -1, dirty = -1;
        ASSERT_EQ(memcard_slot_info(slot, &path, magic, &loaded, &dirty), 0);
        EXPECT_STREQ(path, "") << slot;
        EXPECT_EQ(magic[0], 0) << slot;
        EXPECT_EQ(magic[1], 0) << slot;
        EXPECT_EQ(loaded, 0) << slot;
        EXPECT_EQ(dirty, 0) << slot;
    }
}

// Only a file of exactly 128 KiB is a card. Any other size leaves the slot
// empty with a message naming the file and its size, and no later write,
// flush or reload cuts or rewrites it: a whole card with bytes appended would
// otherwise lose them at the first save.
TEST_F(MemcardFiles, FileOfAnyOtherSizeIsRefusedAndKeptByteForByte) {
    Bytes appended = formatted_card();
    // The first half is a complete formatted card, so a check of the leading bytes alone would
    // accept this file.
    appended.resize(2 * MEMCARD_SIZE, 0x3C);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"a few bytes", Bytes(100, 0x5A)},
        {"one byte short", [] { Bytes b = formatted_card(); b.pop_back(); return b; }()},
        {"one byte over", [] { Bytes b = formatted_card(); b.push_back(0x01); return b; }()},
        {"a card with 128 KiB appended", appended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(card(1), c.bytes);
        testing::internal::CaptureStderr();
        memcard_init(dir_.c_str(), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        // The whole log is compared, so the other slot must stay silent.
        EXPECT_EQ(log, "kelvane: memory card 1: " + card(1) + " is " + std::to_string(c.bytes.size()) +
                           " bytes, not a 128 KiB card (131072 bytes); the slot has no card and the file is "
                           "left as it is\n");
        EXPECT_EQ(memcard_loaded(0), 0);
        // A refusal concerns one slot: card 2 is created in the first round and opened in the
        // later ones.
        EXPECT_EQ(memcard_loaded(1), 1);
        EXPECT_EQ(transfer(0, {0x81})[0], (Reply{0xFF, false}));
        u8 sector[128] = {};
        EXPECT_EQ(memcard_write_sector(0, 1, sector), -1);
        memcard_flush();
        memcard_reload();
        EXPECT_EQ(memcard_loaded(0), 0);
        MemcardFileInfo info;
        memcard_inspect_file(card(1).c_str(), &info);
        // Inspection tells a refused file from a missing one: it exists but is not valid.
        EXPECT_EQ(info.exists, 1u);
        EXPECT_EQ(info.valid, 0u);
        EXPECT_EQ(file_bytes(card(1)), c.bytes);
    }
}

TEST_F(MemcardFiles, UnreadableEntryIsNotReplacedByAFreshCard) {
    fs::create_directory(card(1));                        // a folder in its place
    // fs::exists follows links and would report this entry as missing. Creating a card through the
    // link would then make nowhere.mcd, which the last check rules out.
    fs::create_symlink(dir_ / "nowhere.mcd", card(2));    // exists, does not open
    memcard_init(dir_.c_str(), nullptr);
    EXPECT_EQ(memcard_loaded(0), 0);
    EXPECT_EQ(memcard_loaded(1), 0);
    EXPECT_TRUE(fs::is_directory(card(1)));
    EXPECT_TRUE(fs::is_symlink(card(2)));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.mcd"));
}

TEST_F(MemcardFiles, UnreadablePermissionsLeaveTheFileAlone) {
    // The open fails as it does for a file without read permission (root
    // reads any file, so the permission bits alone would not make it fail).
    Bytes img = formatted_card();
    // Sets this image apart from a new card, so a replacement by a formatted one would be noticed.
    img[5000] = 0x42;
    write_bytes(card(1), img);
    memcard_open_fail_for_tests(EACCES);
    memcard_init(dir_.c_str(), nullptr);
    // TearDown resets the injected write failure but not this one, so the test has to clear it
    // itself.
    memcard_open_fail_for_tests(0);
    EXPECT_EQ(memcard_loaded(0), 0);
    memcard_flush();
    EXPECT_EQ(file_bytes(card(1)), img);
}

TEST_F(MemcardFiles, SettingsChooseAndDisableCards) {
    const std::string custom = (dir_ / "any name.bin").string();
    // A path and an enable flag for each slot in turn: slot 0 uses the custom file, slot 1 is off.
    const MemcardSettings settings{custom.c_str(), 1, nullptr, 0};
    memcard_init(dir_.c_str(), &settings);
    EXPECT_TRUE(fs::exists(custom));
    EXPECT_FALSE(fs::exists(card(1)));
    EXPECT_FALSE(fs::exists(card(2))) << "a disabled slot creates no file";
    EXPECT_EQ(memcard_loaded(1), 0);
    const char* path = nullptr;
    u8 magic[2] = {};
    s32 loaded = 0;
    EXPECT_EQ(memcard_slot_info(0, &path, magic, &loaded, nullptr), 0);
    EXPECT_EQ(std::string(path), custom);
    EXPECT_EQ(magic[0], 'M');
    EXPECT_EQ(loaded, 1);
    // There are two slots, so index 2 is refused. Outputs the caller does not need may be null, as
    // the dirty flag is in the call above.
    EXPECT_EQ(memcard_slot_info(2, nullptr, nullptr, nullptr, nullptr), -1);
}

// Both missing folder levels are created, and the doubled separator at the end does not get in the
// way.
TEST_F(MemcardFiles, CardDirectoryWithTrailingSeparatorsIsCreated) {
    const std::string nested = (dir_ / "saves" / "cards").string() + "//";
    memcard_init(nested.c_str(), nullptr);
    EXPECT_TRUE(fs::is_directory(dir_ / "saves" / "cards"));
    EXPECT_EQ(memcard_loaded(0), 1);
    EXPECT_EQ(fs::file_size(dir_ / "saves" / "cards" / "card1.mcd"), MEMCARD_SIZE);
}

TEST_F(MemcardFiles, ReadBytesClampsToTheImage) {
    memcard_init(dir_.c_str(), nullptr);
    Bytes out(0x1000);
    // 0x20000 - 0x1FF00 = 0x100, so 256 of the 4096 bytes asked for are left. An offset right at
    // the end gives 0, and so does a slot that does not exist.
    EXPECT_EQ(memcard_read_bytes(0, 0x1FF00, 0x1000, out.data()), 256u);
    EXPECT_EQ(memcard_read_bytes(0, 0x20000, 1, out.data()), 0u);
    EXPECT_EQ(memcard_read_bytes(2, 0, 1, out.data()), 0u);
    u8 sector[128];
    // 131072 / 128 = 1024 sectors, so 1023 is the last valid number.
    EXPECT_EQ(memcard_read_sector(0, 1024, sector), -1);
}

TEST_F(MemcardFiles, InspectCountsDirectoryFramesInUse) {
    Bytes img = formatted_card();
    // Frame 3 describes block 3, which is entry 2 of in_use because the header frame takes number
    // 0. The frame's checksum is left unadjusted, and the block is still counted.
    img[3 * 128] = 0x51;
    write_bytes(card(1), img);
    MemcardFileInfo info;
    EXPECT_EQ(memcard_inspect_file(card(1).c_str(), &info), 0);
    EXPECT_EQ(info.exists, 1u);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.used, 1u);
    EXPECT_EQ(info.total, 15u);
    EXPECT_EQ(info.in_use[2], 1);
    EXPECT_EQ(info.bytes_read, MEMCARD_SIZE);
    EXPECT_GT(info.modified, 0);
    // A missing file is a normal answer, 0 with exists cleared; the null arguments below are what
    // gives -1.
    EXPECT_EQ(memcard_inspect_file(card(2).c_str(), &info), 0);
    EXPECT_EQ(info.exists, 0u);
    EXPECT_EQ(memcard_inspect_file(nullptr, nullptr), -1);
}

TEST_F(MemcardFiles, TwoProgramsReplacingOneCardAlwaysLeaveOneWholeImage) {
    // Two processes (as two programs on one card folder) write their own
    // image over one card file, round after round, while this one reads it.
    memcard_init(dir_.c_str(), nullptr);
    // Each image repeats a single byte value, so a mixture of the two equals neither.
    const Bytes images[2] = {Bytes(MEMCARD_SIZE, 0xA5), Bytes(MEMCARD_SIZE, 0x5A)};
    constexpr int kRounds = 150;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        // The child leaves through _exit, so it never returns into gtest or runs TearDown, which
        // would delete the folder under the parent. Its failure count is capped at 100 because an
        // exit status keeps 8 bits, and 256 failures would read as 0.
        if (writers[w] == 0) {
            int failed = 0;
            for (int round = 0; round < kRounds; ++round)
                if (memcard_replace_image(0, images[w].data()) != 0) ++failed;
            ::_exit(failed > 100 ? 100 : failed);
        }
    }
    // The writers are already running, so this may be the formatted card or one of their images.
    // It covers the reads made before the first replacement.
    const Bytes fresh = file_bytes(card(1));
    int torn = 0;
    int status[2] = {0, 0};
    bool ended[2] = {false, false};
    while (!ended[0] || !ended[1]) {
        // The read uses one open stream. A file renamed over the card leaves that stream on the
        // old content, while a write in place could show it a mixture or a short file.
        const Bytes now = file_bytes(card(1));
        if (now != images[0] && now != images[1] && now != fresh) ++torn;
        // WNOHANG keeps the reads going while the writers run. A writer that has been collected is
        // not waited for again, since waitpid would then fail.
        for (int w = 0; w < 2; ++w)
            if (!ended[w] && ::waitpid(writers[w], &status[w], WNOHANG) == writers[w]) ended[w] = true;
    }
    for (int w = 0; w < 2; ++w)
        EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0)
            << "writer " << w << " had " << WEXITSTATUS(status[w]) << " failed writes";
    EXPECT_EQ(torn, 0) << "the card is always one whole image";
    const Bytes last = file_bytes(card(1));
    EXPECT_TRUE(last == images[0] || last == images[1]);
    // Temporary files of either writer would show here by their different extension.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().extension(), ".mcd") << entry.path() << " left behind";
}

TEST_F(MemcardFiles, ReloadAndMoveDir) {
    memcard_init(dir_.c_str(), nullptr);
    Bytes img = formatted_card();
    img[300] = 0x77;
    write_bytes(card(1), img);
    // Takes in a file that was changed behind the slot's back; the image in memory was still the
    // formatted card.
    memcard_reload();
    Bytes out(MEMCARD_SIZE);
    EXPECT_EQ(memcard_copy_image(0, out.data()), 0);
    EXPECT_EQ(out, img);
    const fs::path moved = dir_ / "moved";
    // The target folder does not exist yet. Both cards must arrive there, the edited one with its
    // edit.
    EXPECT_EQ(memcard_move_dir(moved.c_str()), 0);
    EXPECT_EQ(file_bytes(moved / "card1.mcd"), img);
    EXPECT_EQ(file_bytes(moved / "card2.mcd"), formatted_card());
}

// Card files of mutated content and size, cut or extended: a slot holds a
// card exactly when the file is 131072 bytes, and a refused file is never
// written.
TEST_F(MemcardFiles, FuzzedFileSizesAndTruncations) {
    FuzzLoop loop(120, 4242);
    // The raw generator output is used with %, so one seed gives the same edits with any standard
    // library; its distributions may differ between libraries.
    std::mt19937 rng(loop.seed());
    const size_t sizes[] = {0, 1, 127, 128, 8192, MEMCARD_SIZE - 128, MEMCARD_SIZE - 1, MEMCARD_SIZE,
                            MEMCARD_SIZE + 1, MEMCARD_SIZE + 128, 2 * MEMCARD_SIZE};
    while (loop.next()) {
        Bytes bytes = formatted_card();
        // Up to five edits, made before the resize: afterwards the vector may be empty, and the
        // modulo would divide by zero.
        for (int edits = static_cast<int>(rng() % 6); edits > 0; --edits)
            bytes[rng() % bytes.size()] = static_cast<u8>(rng());
        switch (rng() % 3) {
        case 0: bytes.resize(sizes[rng() % std::size(sizes)], static_cast<u8>(rng())); break;
        case 1: bytes.resize(rng() % (2 * MEMCARD_SIZE + 2), 0xFF); break;  // cut or extended anywhere
        default: break;                                                      // whole, content mutated
        }
        write_bytes(card(1), bytes);
        testing::internal::CaptureStderr();
        memcard_init(dir_.c_str(), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        // Each of the three cases can end at the full size, so the expectation follows from the
        // final size and not from the case.
        const bool whole = bytes.size() == MEMCARD_SIZE;
        ASSERT_EQ(memcard_loaded(0), whole ? 1 : 0) << bytes.size() << " bytes";
        EXPECT_EQ(log.empty(), whole) << log;
        MemcardFileInfo info;
        memcard_inspect_file(card(1).c_str(), &info);
        // Inspection also wants the "MC" mark, while loading goes by size alone. An edit to byte 0
        // or 1 therefore gives a loaded slot whose file is reported as not valid.
        EXPECT_EQ(info.valid, whole && bytes[0] == 'M' && bytes[1] == 'C' ? 1u : 0u);
        u8 sector[128];
        if (whole) {
            ASSERT_EQ(memcard_read_sector(0, 1023, sector), 0);
            EXPECT_TRUE(std::equal(sector, sector + 128, bytes.end() - 128));
            // Flipping all bits is sure to change the byte. Sector 1023 starts at 1023 * 128 =
            // 130944, which is MEMCARD_SIZE - 128, so the same flip in bytes gives the file
            // expected below.
            sector[0] ^= 0xFF;
            ASSERT_EQ(memcard_write_sector(0, 1023, sector), 0);
            bytes[MEMCARD_SIZE - 128] ^= 0xFF;
        } else {
            EXPECT_EQ(memcard_write_sector(0, 1023, sector), -1);
        }
        memcard_flush();
        memcard_reload();
        ASSERT_EQ(file_bytes(card(1)), bytes);
    }
}

// Protocol: the guest's commands byte by byte.
class MemcardProtocol : public TempDir {
protected:
    void SetUp() override {
        // The base creates the folder and has to run before the cards are opened in it.
        TempDir::SetUp();
        memcard_init(dir_.c_str(), nullptr);
    }

    // Sends ten bytes up to the start of the data, with the sector number high byte first, then
    // 128 bytes to clock the data out and two for checksum and end byte: 140 in all.
    static std::vector<Reply> read_cmd(u32 port, u16 sector) {
        Bytes tx = {0x81, 'R', 0, 0, static_cast<u8>(sector >> 8), static_cast<u8>(sector), 0, 0, 0, 0};
        tx.insert(tx.end(), 128 + 2, 0x00);
        return transfer(port, tx);
    }
    // Six bytes of header, 128 of data, the checksum and three closing bytes make 138. The
    // checksum is the XOR of both sector bytes and the data; a checksum_delta such as 1 spoils it.
    static std::vector<Reply> write_cmd(u32 port, u16 sector, const Bytes& data, int checksum_delta = 0) {
        const u8 msb = static_cast<u8>(sector >> 8), lsb = static_cast<u8>(sector);
        Bytes tx = {0x81, 'W', 0, 0, msb, lsb};
        tx.insert(tx.end(), data.begin(), data.end());
        tx.push_back(static_cast<u8>((msb ^ lsb ^ xor_of(data.data(), 128)) + checksum_delta));
        tx.insert(tx.end(), {0, 0, 0});
        return transfer(port, tx);
    }
};

TEST_F(MemcardProtocol, ReadSectorZeroOfAFreshCard) {
    const auto r = read_cmd(0, 0);
    ASSERT_EQ(r.size(), 140u);
    // Reply i answers sent byte i. The second reply, 0x08, is the flag of a card not written since
    // it was opened, and the sector begins at index 10 with 'M'.
    Bytes expected = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00, 'M', 'C'};
    expected.insert(expected.end(), 125, 0x00);
    // 0x0E is the last data byte, the frame's own checksum. The command's checksum comes out as 0
    // because sector number 0 and an intact frame both XOR to 0, and 'G' reports success.
    expected.insert(expected.end(), {0x0E, 0x00, 'G'});
    EXPECT_EQ(rx_bytes(r), expected);
    // The last byte goes without an acknowledge, which tells the guest that the command is over.
    EXPECT_TRUE(acked_all_but_last(r));
}

TEST_F(MemcardProtocol, WriteReachesTheFileAtOnceAndClearsTheFlag) {
    Bytes data(128);
    for (int i = 0; i < 128; ++i) data[i] = static_cast<u8>(i * 3 + 1);
    const auto r = write_cmd(0, 0x0123, data);
    ASSERT_EQ(r.size(), 138u);
    // The reply to the first data byte is the low sector byte, 0x23; the other 127 data bytes and
    // the checksum are answered with 0.
    Bytes expected = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x23};
    expected.insert(expected.end(), 127, 0x00);
    expected.insert(expected.end(), {0x00, 0x5C, 0x5D, 'G'});
    EXPECT_EQ(rx_bytes(r), expected);
    EXPECT_TRUE(acked_all_but_last(r));

    const Bytes on_disk = file_bytes(card(1));
    // Read back from the file without a flush in between, so the write itself must have saved it.
    // Sector 0x123 is 291 and starts at 291 * 128 = 37248.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 0x123 * 128));
    s32 dirty = 1;
    memcard_slot_info(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 0) << "nothing left for the flush at shutdown";

    const auto back = read_cmd(0, 0x0123);
    EXPECT_EQ(back[1].rx, 0x00) << "flag cleared by the write";
    const Bytes back_rx = rx_bytes(back);
    EXPECT_EQ(Bytes(back_rx.begin() + 10, back_rx.begin() + 138), data);
    EXPECT_EQ(read_cmd(1, 0)[1].rx, 0x08) << "the other card keeps its flag";
}

TEST_F(MemcardProtocol, AWriteToAFullFolderIsWrittenAtTheNextWriteOrAtExit) {
    const Bytes a(128, 0x11), b(128, 0x22), c(128, 0x33);
    // Reads the file anew at each call, so it shows what was saved and not what the slot holds in
    // memory.
    auto sector_on_disk = [&](u16 sector) {
        const Bytes file = file_bytes(card(1));
        return Bytes(file.begin() + sector * 128, file.begin() + (sector + 1) * 128);
    };
    const Bytes blank = sector_on_disk(0x40);
    s32 dirty = 0;

    u32 slot = 9;
    std::string cause;
    // No save has failed yet. The record keeps the first failure of the run, and later successful
    // saves do not clear it, as the last check shows.
    EXPECT_FALSE(memcard_first_write_failure(&slot, &cause));
    memcard_write_fail_for_tests(ENOSPC);
    write_cmd(0, 0x40, a);
    EXPECT_EQ(sector_on_disk(0x40), blank) << "the previous file stays";
    memcard_slot_info(0, nullptr, nullptr, nullptr, &dirty);
    // The guest's data is kept in memory, and the dirty flag marks it as still to be saved.
    EXPECT_EQ(dirty, 1);
    ASSERT_TRUE(memcard_first_write_failure(&slot, &cause));
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(cause, "No space left on device");
    memcard_write_fail_for_tests(0);  // room again
    // A save covers the whole image, so this write to sector 0x41 also carries the waiting sector
    // 0x40.
    write_cmd(0, 0x41, b);
    EXPECT_EQ(sector_on_disk(0x40), a) << "the failed write's sector goes with the next write";
    EXPECT_EQ(sector_on_disk(0x41), b);

    memcard_write_fail_for_tests(ENOSPC);
    write_cmd(0, 0x42, c);
    testing::internal::CaptureStderr();
    memcard_flush();  // the exit's flush, still full
    const std::string unsaved = testing::internal::GetCapturedStderr();
    EXPECT_NE(unsaved.find("memory card 1: " + card(1) + " is not saved (No space left on device)"),
              std::string::npos)
        << unsaved;
    EXPECT_EQ(unsaved.find("memory card 2: "), std::string::npos) << "the saved card is not named";
    EXPECT_TRUE(memcard_unsaved(0, &cause));
    EXPECT_EQ(cause, "No space left on device");
    EXPECT_FALSE(memcard_unsaved(1, nullptr));
    // The exit savers flush once more: the same unsaved changes are not named
    // twice.
    testing::internal::CaptureStderr();
    memcard_flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    memcard_write_fail_for_tests(0);
    testing::internal::CaptureStderr();
    // With room again, the flush saves the waiting sector and prints nothing.
    memcard_flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sector_on_disk(0x42), c);
    EXPECT_FALSE(memcard_unsaved(0, nullptr));
    EXPECT_TRUE(memcard_first_write_failure(nullptr, nullptr)) << "the run's first failure stays";
}

TEST_F(MemcardProtocol, WriteWithWrongChecksumStoresNothing) {
    const Bytes before = file_bytes(card(1));
    // A delta of 1 makes the sent checksum wrong, so the command ends in 'N' and the data is
    // dropped before it reaches image or file.
    const auto r = write_cmd(0, 5, Bytes(128, 0xAB), 1);
    EXPECT_EQ(r.back(), (Reply{'N', false}));
    EXPECT_EQ(file_bytes(card(1)), before);
    EXPECT_EQ(read_cmd(0, 5)[1].rx, 0x00) << "a failed write clears the flag too";
}

TEST_F(MemcardProtocol, SectorsAboveTheCardAnswerFF) {
    const Bytes before = file_bytes(card(1));
    // Sectors run from 0 to 0x3FF. This write carries a correct checksum and still ends in 0xFF,
    // which sets a bad sector number apart from the 'N' of a bad checksum.
    EXPECT_EQ(write_cmd(0, 0x400, Bytes(128, 1)).back(), (Reply{0xFF, false}));
    EXPECT_EQ(file_bytes(card(1)), before);
    const auto r = read_cmd(0, 0x0400);
    for (int i = 10; i < 138; ++i) ASSERT_EQ(r[i].rx, 0xFF) << i;
    // An even count of 0xFF bytes cancels out, which leaves 0x04 from the high sector byte.
    EXPECT_EQ(r[138].rx, 0x04 ^ 0x00);  // XOR of MSB, LSB and 128 x 0xFF
    EXPECT_EQ(r[139], (Reply{0xFF, false}));
}

TEST_F(MemcardProtocol, IdentifyCommand) {
    const auto r = transfer(1, {0x81, 'S', 0, 0, 0, 0, 0, 0});
    // The last four bytes give the card's size: 0x0400 = 1024 sectors of 0x0080 = 128 bytes.
    EXPECT_EQ(rx_bytes(r), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_TRUE(acked_all_but_last(r));
}

TEST_F(MemcardProtocol, UnknownCommandEndsWithoutAcknowledge) {
    const auto r = transfer(0, {0x81, 'X', 0});
    // The flag byte is not given either: after a command it does not know, the card stays silent
    // and the port is no longer busy.
    EXPECT_EQ(r[1], (Reply{0xFF, false}));
    EXPECT_EQ(r[2], (Reply{0xFF, false}));
    EXPECT_FALSE(sio_busy());
}

TEST_F(MemcardProtocol, EmptySlotDoesNotAnswerTheProbe) {
    // Slot 1 is enabled without a path of its own and still gets a card.
    const MemcardSettings only_two{nullptr, 0, nullptr, 1};
    memcard_init(dir_.c_str(), &only_two);
    EXPECT_EQ(transfer(0, {0x81})[0], (Reply{0xFF, false}));
    EXPECT_EQ(transfer(1, {0x81})[0], (Reply{0xFF, true}));
}

TEST_F(MemcardProtocol, DeselectMidReadStartsTheNextCommandCleanly) {
    // Stops after four of the 140 bytes. The next read must start from its first byte and not
    // carry on from here.
    transfer(0, {0x81, 'R', 0, 0});
    EXPECT_FALSE(sio_busy());
    EXPECT_EQ(rx_bytes(read_cmd(0, 0)).back(), 'G');
}

TEST_F(MemcardProtocol, SecondCommandInTheSameSelection) {
    // Selected and clocked by hand, so that the selection stays open between the two commands.
    select(0);
    for (u8 b : Bytes{0x81, 'S', 0, 0, 0, 0, 0, 0}) exchange(b);
    const auto again = exchange(0x81);
    EXPECT_EQ(again, (Reply{0xFF, true}));
    EXPECT_EQ(exchange('S'), (Reply{0x08, true}));
    deselect();
}

TEST_F(MemcardProtocol, PadPollAfterACardCommandInTheSameSelection) {
    sio_pad_reset(0);
    select(0);
    for (u8 b : Bytes{0x81, 'S', 0, 0, 0, 0, 0, 0}) exchange(b);
    // 0x01 addresses the pad on the same port. A finished card command must leave the port free to
    // pick either device; 0x41 is the id of a digital pad.
    EXPECT_EQ(exchange(0x01), (Reply{0xFF, true}));
    EXPECT_EQ(exchange(0x42).rx, 0x41);
    deselect();
}

TEST_F(MemcardProtocol, TransferRecentWhileACommandRuns) {
    // Reports 0 until the first byte is exchanged, and 0 again once the port is deselected.
    EXPECT_EQ(sio_transfer_recent(), 0);
    select(0);
    exchange(0x81);
    EXPECT_TRUE(sio_busy());
    EXPECT_EQ(sio_transfer_recent(), 1);
    deselect();
    EXPECT_EQ(sio_transfer_recent(), 0);
}

}  // namespace
