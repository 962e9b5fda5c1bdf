// The MDEC's ports: status and control words, command words and their
// parameters, the output FIFO, DMA pacing and the activity counters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/mdec.h"
#include "mdec_codec.h"

using namespace mdec_test;

namespace {

// Drives the decoder through its status and data ports and its DMA calls, and checks what comes
// back against exact words and byte streams. The fixture installs a fake clock and powers the
// device on, so each test starts idle; those that decode pictures upload tables first. Expected
// pictures come from decode() run earlier on the same stream, so pacing and resets are compared
// with an undisturbed decode. Table contents are read out of the saved state, because the ports
// give no way to see them here. g_cycles is shared by all tests and is moved by hand.
u64 g_cycles = 0;
u64 fake_clock() { return g_cycles; }

class MdecPorts : public ::testing::Test {
protected:
    void SetUp() override {
        g_cycles = 0;
        mdec_set_cycle_source(&fake_clock);
        mdec_init();
    }
    // Detaches the fake clock so that tests outside this fixture do not run on g_cycles.
    void TearDown() override { mdec_set_cycle_source(nullptr); }
};

u32 status() { return mdec_read(kStatusPort); }

// The size depends on the work in progress, so it has to be asked for immediately before saving,
// with no port access in between.
std::vector<u8> saved_blob() {
    std::vector<u8> blob(mdec_state_size());
    mdec_state_save(blob.data());
    return blob;
}

std::vector<u16> movie_stream(int macroblocks) {
    std::vector<Rgb> picture;
    const int w = 16 * macroblocks, h = 16;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) picture.push_back({(x * 5) % 256, (y * 11 + x) % 256, (x * y) % 256});
    return encode_colour(picture, w, h, 2);
}

}  // namespace

TEST_F(MdecPorts, StatusWords) {
    EXPECT_EQ(status(), 0x8604FFFFu) << "power-on";
    mdec_write(kStatusPort, 0x80000000u);
    EXPECT_EQ(status(), 0x8604FFFFu) << "reset";
    mdec_write(kStatusPort, 0xE0000000u);
    // Setting bits 30 and 29 along with the reset adds bit 28 alone, the data-in request:
    // 0x8604FFFF becomes 0x9604FFFF. With no output pending, the data-out request stays off.
    EXPECT_EQ(status(), 0x9604FFFFu) << "reset with both DMA requests enabled";

    // An empty decode command ends at once but shows its flags.
    mdec_write(kDataPort, 0x36000000u);
    // The command holds its depth in bits 28-27, signed in bit 26 and bit 15 in bit 25; the status
    // shows them two places lower. 0x36 gives depth 2 with both flags set, hence 0x95 and 0x84 at
    // the top. The low half is 0xFFFF because no parameter is missing.
    EXPECT_EQ(status(), 0x9584FFFFu);
    MdecStateInfo info;
    mdec_get_diag(&info);
    EXPECT_EQ(info.busy, 0u);
    EXPECT_EQ(info.last_status, 0x9584FFFFu);

    // Unknown commands end at once as well.
    mdec_write(kDataPort, 0x80000000u);
    // The mask keeps bit 29, busy, and the count of missing words, so the test does not depend on
    // what an unknown command leaves in the depth and flag bits.
    EXPECT_EQ(status() & 0x2000FFFFu, 0x0000FFFFu);
}

TEST_F(MdecPorts, ParameterWordsStillMissing) {
    mdec_write(kStatusPort, 0x40000000u);  // data-in requests on
    mdec_write(kDataPort, 0x40000000u);    // luminance table: 32 halfwords
    // The low half is the number of missing words minus one. After 14 of 16 words, 28 of 32
    // halfwords are in, so 4 are missing: 2 words, shown as 1. A count of 0 therefore still means
    // one word to come, and 0xFFFF means none.
    struct Step {
        int words_sent;
        u32 status;
    } steps[] = {
        {0, 0xB004000Fu},   // busy, data-in request, 16 words missing -> 15
        {14, 0xB0040001u},  // 4 halfwords missing -> 1
        {15, 0xB0040000u},  // the last word
        {16, 0x9004FFFFu},  // executed: idle again (depth 0 from the command word)
    };
    // Runs on across the steps, so each step sends just the words that bring the total up to
    // words_sent.
    int sent = 0;
    for (const Step& s : steps) {
        for (; sent < s.words_sent; ++sent) mdec_write(kDataPort, 0x01010101u * static_cast<u32>(sent + 1));
        EXPECT_EQ(status(), s.status) << "after " << sent << " words";
    }
}

TEST_F(MdecPorts, QuantizationTables) {
    u8 luma[64], chroma[64];
    for (int i = 0; i < 64; ++i) {
        luma[i] = static_cast<u8>(i + 1);
        chroma[i] = static_cast<u8>(200 - i);
    }
    upload_quant(luma, chroma);
    std::vector<u8> blob = saved_blob();
    // In the saved state the luminance table starts at byte 68 and the chroma table at 68 + 64 =
    // 132.
    EXPECT_EQ(std::memcmp(blob.data() + 68, luma, 64), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 132, chroma, 64), 0);

    upload_quant(chroma, nullptr);  // luminance only: copied to chroma
    blob = saved_blob();
    EXPECT_EQ(std::memcmp(blob.data() + 68, chroma, 64), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 132, chroma, 64), 0);
}

TEST_F(MdecPorts, ScaleTableIsTransposedAndDividedByEight) {
    s16 p[64];
    for (int j = 0; j < 64; ++j) p[j] = static_cast<s16>(j * 100 - 3000);
    p[5] = static_cast<s16>(0xFFF8);
    p[6] = -9;
    upload_scale(p);
    const std::vector<u8> blob = saved_blob();
    for (int j = 0; j < 64; ++j) {
        // Entry j goes to row j % 8, column j / 8, as two bytes from offset 196. Entry 5 lands at
        // index 40 and entry 6 at index 48, the two looked at below.
        const int at = 196 + 2 * (8 * (j % 8) + j / 8);
        const s16 stored = static_cast<s16>(blob[at] | blob[at + 1] << 8);
        // The shift rounds towards minus infinity, where a division would round towards zero: -9
        // >> 3 is -2, but -9 / 8 is -1.
        EXPECT_EQ(stored, p[j] >> 3) << j;
    }
    EXPECT_EQ(static_cast<s16>(blob[196 + 2 * 40] | blob[197 + 2 * 40] << 8), -1) << "0xFFF8 becomes -1";
    EXPECT_EQ(static_cast<s16>(blob[196 + 2 * 48] | blob[197 + 2 * 48] << 8), -2) << "-9 rounds down";
}

TEST_F(MdecPorts, OutputFifoReadsAndUnderflows) {
    upload_standard_tables();
    EXPECT_EQ(mdec_read(kDataPort), 0u) << "nothing pending";
    mdec_write(kDataPort, 0x30000000u | 1);  // one word: a 15-bit macroblock will not complete
    // The low halfword comes first: 0x0405 is the DC word and 0xFE00 ends the block. That is one
    // block of the six a colour macroblock needs, so nothing is output.
    mdec_write(kDataPort, 0xFE000000u | (1 << 10 | 5));
    EXPECT_EQ(mdec_dma_out_ready(), 0);

    const std::vector<u16> stream = movie_stream(2);
    std::vector<u8> bytes = decode(kDepth15, stream);
    EXPECT_EQ(bytes.size(), 1024u);
    MdecStateInfo info;
    mdec_get_diag(&info);
    // 2 macroblocks of 256 pixels at 2 bytes make 1024 bytes, or 256 words. The empty read at the
    // start of the test is in neither counter, so both have started over since.
    EXPECT_EQ(info.dma_out_words, 256u);
    EXPECT_EQ(info.dma_read_underflows, 0u);
    EXPECT_EQ(info.output_size, 0u) << "both counters return to 0 once drained";
    EXPECT_EQ(info.output_pos, 0u);
    EXPECT_EQ(status() & 0x80000000u, 0x80000000u);

    EXPECT_EQ(mdec_read(kDataPort), 0u);
    mdec_get_diag(&info);
    // A read with nothing pending returns 0 but still counts as a word moved, and as an underflow
    // too.
    EXPECT_EQ(info.dma_out_words, 257u);
    EXPECT_EQ(info.dma_read_underflows, 1u);
}

TEST_F(MdecPorts, ControlResetDropsWorkButKeepsTables) {
    upload_standard_tables();
    const std::vector<u16> stream = movie_stream(1);
    const std::vector<u8> first = decode(kDepth24, stream);
    const std::vector<u32> words = pack_words(stream);
    mdec_write(kDataPort, kCmdDecode | kDepth24 | static_cast<u32>(words.size()));
    for (u32 w : words) mdec_write(kDataPort, w);
    // The output is left unread on purpose, so that the reset has finished work to drop.
    EXPECT_EQ(mdec_dma_out_ready(), 1);
    mdec_write(kStatusPort, 0x80000000u);
    EXPECT_EQ(mdec_dma_out_ready(), 0);
    EXPECT_EQ(status(), 0x8604FFFFu);

    // Half a command is dropped as well.
    mdec_write(kDataPort, kCmdDecode | kDepth24 | 100);
    mdec_write(kDataPort, 0x12345678u);
    mdec_write(kStatusPort, 0x80000000u);
    EXPECT_EQ(status(), 0x8604FFFFu);
    // No table is uploaded after the resets, so equal output shows that the tables outlived them.
    EXPECT_EQ(decode(kDepth24, stream), first);
}

TEST_F(MdecPorts, DmaBlocksPaceTheDecoder) {
    upload_standard_tables();
    const std::vector<u16> frame_a = movie_stream(3), frame_b = movie_stream(2);
    const std::vector<u8> want_a = decode(kDepth24, frame_a), want_b = decode(kDepth24, frame_b);

    // The guest's two commands back to back in RAM, moved in 32-word blocks
    // by channel 0 while channel 1 drains the output.
    std::vector<u32> ram;
    for (const auto* frame : {&frame_a, &frame_b}) {
        std::vector<u32> words = pack_words(*frame);
        ram.push_back(kCmdDecode | kDepth24 | static_cast<u32>(words.size()));
        ram.insert(ram.end(), words.begin(), words.end());
    }
    std::vector<u8> got;
    size_t at = 0;
    int refusals = 0;
    // Pending output keeps the loop going after the last input word, or the tail of the second
    // frame would be lost.
    while (at < ram.size() || mdec_dma_out_ready()) {
        if (at < ram.size() && mdec_dma_in_ready()) {
            const u32 n = static_cast<u32>(std::min<size_t>(32, ram.size() - at));
            const u32 taken = mdec_dma_write_block(ram.data() + at, n);
            if (taken < n) ++refusals;
            // Advances by what was accepted, not by n. The refused words, which begin with the
            // next command, are offered again once the output is drained.
            at += taken;
        }
        if (mdec_dma_out_ready()) {
            EXPECT_EQ(mdec_dma_in_ready(), 0) << "no input while output is pending";
            EXPECT_EQ(mdec_dma_write_block(ram.data() + at, 1), 0u);
            u32 words[64];
            // Frame A is 3 * 768 = 2304 bytes, or 576 words, so it takes nine of these 64-word
            // reads before input is accepted again.
            const u32 n = mdec_dma_read_block(words, 64);
            for (u32 i = 0; i < n; ++i)
                for (int b = 0; b < 4; ++b) got.push_back(static_cast<u8>(words[i] >> (8 * b)));
        }
    }
    EXPECT_GE(refusals, 1) << "the first command's output stops channel 0";
    std::vector<u8> want = want_a;
    want.insert(want.end(), want_b.begin(), want_b.end());
    EXPECT_EQ(got, want);

    mdec_count_dma_words(0x80010000u, 40);
    mdec_count_dma_words(0x80010000u, 2);
    MdecStateInfo info;
    mdec_get_diag(&info);
    // The total is 40 + 2 exactly, so words passed to mdec_dma_write_block are not counted by that
    // call.
    EXPECT_EQ(info.dma_in_words, 42u);
    EXPECT_EQ(info.dma_read_underflows, 0u);
}

TEST_F(MdecPorts, WordByWordDmaEqualsPortWrites) {
    upload_standard_tables();
    const std::vector<u16> stream = movie_stream(2);
    const std::vector<u8> want = decode(kDepth15 | kBit15, stream);
    const std::vector<u32> words = pack_words(stream);
    // The command word travels the same way as its parameters; the device tells them apart by
    // whether it is still collecting.
    mdec_dma_write_word(kCmdDecode | kDepth15 | kBit15 | static_cast<u32>(words.size()));
    for (u32 w : words) {
        EXPECT_EQ(mdec_dma_in_ready(), 1);
        mdec_dma_write_word(w);
    }
    std::vector<u8> got;
    while (mdec_dma_out_ready()) {
        const u32 w = mdec_dma_read_word();
        for (int b = 0; b < 4; ++b) got.push_back(static_cast<u8>(w >> (8 * b)));
    }
    EXPECT_EQ(got, want);
}

TEST_F(MdecPorts, ActivityFollowsColourDecodes) {
    upload_standard_tables();
    EXPECT_EQ(mdec_active_within(30), 0) << "no colour decode since power-on";
    EXPECT_EQ(mdec_cycles_since_decode(), -1);

    // A baseline is needed because mdec_init does not clear this count, so earlier tests in the
    // same process show up in it.
    const u32 count = mdec_decode_count();
    g_cycles = 5'000'000;
    decode(kDepth15, movie_stream(1));
    decode(kDepth8, {0x0400, 0xFE00});  // monochrome: counted, but not activity
    EXPECT_EQ(mdec_decode_count(), count + 2);

    // The limit is n * 338'688 + 169'344 cycles, inclusive. For n = 2 that is 846'720: active at
    // that age, inactive one cycle later.
    struct Case {
        u64 later;
        u32 n;
        int active;
    } cases[] = {
        {0, 0, 1},       {169'344, 0, 1},           {169'345, 0, 0},
        {338'688 * 2 + 169'344, 2, 1}, {338'688 * 2 + 169'345, 2, 0},
    };
    for (const Case& c : cases) {
        g_cycles = 5'000'000 + c.later;
        EXPECT_EQ(mdec_active_within(c.n), c.active) << c.later << " cycles, n = " << c.n;
        EXPECT_EQ(mdec_cycles_since_decode(), static_cast<s64>(c.later));
    }
    // The decode is stamped 5'000'000, so its age would be negative; it is reported as no decode,
    // not as a huge unsigned age.
    g_cycles = 4'000'000;  // the counter below the decode
    EXPECT_EQ(mdec_active_within(30), 0);
    EXPECT_EQ(mdec_cycles_since_decode(), -1);

    mdec_init();
    EXPECT_EQ(mdec_decode_count(), count + 2) << "the decode count survives power-on";
    EXPECT_EQ(mdec_active_within(30), 0);
}
