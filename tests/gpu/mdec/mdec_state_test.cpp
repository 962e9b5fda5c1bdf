// The MDEC's snapshot section: layout, round trips in the middle of work,
// refusal of corrupt blobs, and the diagnostics record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "snapshot_section.h"
#include "gpu/mdec.h"
#include "gpu/mdec_internal.h"
#include "mdec_codec.h"

using namespace mdec_test;

namespace mdec_state_test {
namespace {

// Saves the decoder's state to a byte blob, edits or keeps it, loads it back and checks that work
// continues where it stopped. A blob is a 340-byte header, then the collected input halfwords,
// then the output bytes, with all numbers little-endian. The byte helpers patch header fields at
// fixed offsets, which also builds states the ports cannot reach. kSection hands save, load and
// reset to the shared snapshot checks, and its load compares the verdicts of mdec_state_check and
// mdec_state_load. Time comes from g_cycles, since the blob holds the age of the last colour
// decode.
u64 g_cycles = 0;
u64 fake_clock() { return g_cycles; }

class MdecSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting well above zero leaves room for a decode in the past: a loaded age of 1000
        // means cycle 999'000, while an age of 2'000'000 cannot be placed.
        g_cycles = 1'000'000;
        mdec_set_cycle_source(&fake_clock);
        mdec_init();
        // Must follow mdec_init, which resets the quantization tables to 1 and clears the scale
        // table.
        upload_standard_tables();
    }
    void TearDown() override { mdec_set_cycle_source(nullptr); }
};

// The blob grows with pending data: 340 bytes when idle, 1364 with 1024 bytes of output. The size
// is taken right before saving so that the buffer fits.
std::vector<u8> save() {
    std::vector<u8> blob(mdec_state_size());
    mdec_state_save(blob.data());
    return blob;
}

u32 get32(const std::vector<u8>& b, size_t at) {
    // The top byte is widened to unsigned before the shift; as a promoted int, a byte of 0x80 or
    // more would reach the sign bit and spoil the wider sums in get64.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
s64 get64(const std::vector<u8>& b, size_t at) {
    // The low half is unsigned, so it is not sign-extended over the high half. Two halves of
    // 0xFFFFFFFF give -1, the mark for no colour decode.
    return static_cast<s64>(get32(b, at) | static_cast<u64>(get32(b, at + 4)) << 32);
}
void put64(std::vector<u8>& b, size_t at, s64 v) {
    put32(b, at, static_cast<u32>(v));
    put32(b, at + 4, static_cast<u32>(static_cast<u64>(v) >> 32));
}

// The check and the load always agree on a blob.
const snapshot_section::Section kSection{
    save,
    [](const std::vector<u8>& b) {
        const u32 size = static_cast<u32>(b.size());
        // The check runs first, on the state the load is about to replace. Both get the same bytes
        // and size, so a differing verdict is a failure even if the caller expected a refusal.
        const int ok = mdec_state_check(b.data(), size);
        const int loaded = mdec_state_load(b.data(), size);
        EXPECT_EQ(loaded, ok) << "the check and the load disagree";
        return loaded;
    },
    [] {  // the blob of a fresh decoder (mdec_init runs a self-test: slow under the sanitizers)
        // Built on the first call and kept for the rest of the process; later resets just load it.
        // Tables are part of the blob, so they need no new upload.
        static const std::vector<u8> fresh = [] {
            mdec_init();
            upload_standard_tables();
            return save();
        }();
        mdec_state_load(fresh.data(), static_cast<u32>(fresh.size()));
    }};

std::vector<u16> movie_stream(int macroblocks) {
    std::vector<Rgb> picture;
    const int w = 16 * macroblocks;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < w; ++x) picture.push_back({(x * 7 + y) % 256, (y * 13) % 256, (x * 3 + y * 5) % 256});
    return encode_colour(picture, w, 16, 2);
}

}  // namespace

TEST_F(MdecSnapshot, IdleDecoderSavesTheBareHeader) {
    // Powers on again because the fixture has already uploaded the standard tables, and this test
    // wants the power-on ones.
    mdec_init();
    const std::vector<u8> blob = save();
    // The last header field is the 8-byte age at offset 332, which ends at 340. With both counts
    // 0, nothing follows it.
    ASSERT_EQ(blob.size(), 340u);
    EXPECT_EQ(get32(blob, 0), 2u);
    EXPECT_EQ(get32(blob, 52), 0u);
    EXPECT_EQ(get32(blob, 56), 0u);
    EXPECT_EQ(blob[62], 3u) << "output depth";
    EXPECT_EQ(blob[63], 4u) << "current block";
    EXPECT_EQ(get32(blob, 324), 0u);
    EXPECT_EQ(get32(blob, 328), 0u);
    EXPECT_EQ(get64(blob, 332), -1) << "no colour decode yet";
    EXPECT_EQ(blob[68], 1u) << "quantization tables of 1";
    EXPECT_EQ(blob[132 + 63], 1u);
    EXPECT_EQ(blob[196], 0u) << "scale table cleared";
}

TEST_F(MdecSnapshot, RoundTripWhileCollectingParameters) {
    const std::vector<u16> stream = movie_stream(3);
    const std::vector<u8> want = decode(kDepth24, stream);
    const std::vector<u32> words = pack_words(stream);
    const size_t half = words.size() / 2;

    mdec_write(kDataPort, kCmdDecode | kDepth24 | static_cast<u32>(words.size()));
    // Stops halfway, so the command is still waiting for parameters and has decoded nothing.
    for (size_t i = 0; i < half; ++i) mdec_write(kDataPort, words[i]);
    const u32 status_before = mdec_read(kStatusPort);
    const std::vector<u8> blob = save();
    // Each word is two halfwords, so half words are stored as 2 * half halfwords, or 4 * half
    // bytes after the header.
    ASSERT_EQ(blob.size(), 340u + 4 * half);
    EXPECT_EQ(get32(blob, 324), 2 * half);

    // Disturb the decoder completely, then restore it.
    mdec_write(kStatusPort, 0x80000000u);
    // Changes the depth, the input buffer, the output and the counters, so a field the load leaves
    // out shows in the comparison below.
    decode(kDepth15, movie_stream(1));
    ASSERT_EQ(mdec_state_check(blob.data(), static_cast<u32>(blob.size())), 1);
    ASSERT_EQ(mdec_state_load(blob.data(), static_cast<u32>(blob.size())), 1);
    EXPECT_EQ(save(), blob) << "save after load gives the same bytes";
    EXPECT_EQ(mdec_read(kStatusPort), status_before);

    // The command word is not sent again; the restored decoder has to remember it together with
    // the first half of the input.
    for (size_t i = half; i < words.size(); ++i) mdec_write(kDataPort, words[i]);
    EXPECT_EQ(read_all_output(), want);
}

TEST_F(MdecSnapshot, RoundTripWithOutputPartlyRead) {
    const std::vector<u16> stream = movie_stream(2);
    const std::vector<u8> want = decode(kDepth15, stream);
    const std::vector<u32> words = pack_words(stream);
    mdec_write(kDataPort, kCmdDecode | kDepth15 | static_cast<u32>(words.size()));
    for (u32 w : words) mdec_write(kDataPort, w);
    // Ten words are 40 bytes, which become the saved read position.
    for (int i = 0; i < 10; ++i) mdec_read(kDataPort);

    g_cycles += 5000;
    const std::vector<u8> blob = save();
    // The input is used up by the decode, so just the output follows the header: 340 + 1024 = 1364
    // bytes.
    ASSERT_EQ(blob.size(), 340u + want.size());
    EXPECT_EQ(get32(blob, 48), 40u) << "output_pos";
    EXPECT_EQ(get32(blob, 328), 1024u);
    EXPECT_EQ(std::memcmp(blob.data() + 340, want.data(), want.size()), 0) << "all output, read or not";
    EXPECT_EQ(get64(blob, 332), 5000);

    mdec_write(kStatusPort, 0x80000000u);
    // The blob stores an age, not a point in time. After the clock jumps to 9'000'000 the decode
    // must still be 5000 cycles old, as if it ran at 8'995'000.
    g_cycles = 9'000'000;
    ASSERT_EQ(mdec_state_load(blob.data(), static_cast<u32>(blob.size())), 1);
    EXPECT_EQ(mdec_cycles_since_decode(), 5000);
    const std::vector<u8> rest = read_all_output();
    // Reading resumes at byte 40; the bytes read before the save do not come out again.
    EXPECT_EQ(rest, std::vector<u8>(want.begin() + 40, want.end()));
}

TEST_F(MdecSnapshot, OddCountsResumeExactly) {
    // States that only a blob can produce: three halfwords missing, and
    // output that is not a whole number of words.
    std::vector<u8> blob = save();
    put32(blob, 4, 0x60000000u);    // set-scale command
    put32(blob, 8, 64);             // expected
    blob[64] = 1;                   // busy
    // 61 of 64 halfwords are in, an odd count that word-wide port writes cannot leave behind.
    put32(blob, 324, 61);           // input_count
    // The input sits directly after the header. The bytes must match input_count, 61 * 2 = 122, or
    // the load refuses the blob.
    blob.insert(blob.begin() + 340, 122, 0);
    for (int i = 0; i < 61; ++i) blob[340 + 2 * i] = static_cast<u8>(8 * (i + 1));
    ASSERT_EQ(mdec_state_load(blob.data(), static_cast<u32>(blob.size())), 1);
    // Three missing halfwords round up to 2 words, and the field shows words minus one: 1, the
    // same as for four.
    EXPECT_EQ(mdec_read(kStatusPort) & 0x2000FFFFu, 0x20000001u) << "3 halfwords missing read as 1";
    mdec_write(kDataPort, 0x00100008u);  // halfwords 61, 62
    // The low halfword, 0x0018, fills the last place and runs the command, so the high one has
    // nowhere to go. 0x18 >> 3 is the 3 checked below, and index 63 is its own transpose.
    mdec_write(kDataPort, 0xFFFF0018u);  // halfword 63 completes; 0xFFFF is dropped
    const std::vector<u8> after = save();
    EXPECT_EQ(after[64], 0u) << "idle";
    // Halfword 63 (value 0x18) lands at S[7][7].
    EXPECT_EQ(after[196 + 2 * 63], 3u);

    std::vector<u8> out = save();
    put32(out, 48, 4);      // output_pos
    put32(out, 328, 6);     // output_size
    // The decoder is idle with no input stored, so the output starts right at the end of the
    // header. Of these six bytes, four count as read and 0xAB, 0xCD remain.
    out.insert(out.end(), {1, 2, 3, 4, 0xAB, 0xCD});
    ASSERT_EQ(mdec_state_load(out.data(), static_cast<u32>(out.size())), 1);
    EXPECT_EQ(mdec_read(kDataPort), 0xCDABu) << "two bytes pending: low half only";
    MdecStateInfo info;
    mdec_get_diag(&info);
    // A short final read empties the output like a full one: both counters go back to 0, and the
    // position does not run past the size.
    EXPECT_EQ(info.output_size, 0u);
    EXPECT_EQ(info.output_pos, 0u);
}

TEST_F(MdecSnapshot, AgeOfTheLastColourDecode) {
    std::vector<u8> blob = save();
    // Version 1 uses an age of 1000 to mean no decode, while in version 2 it is a real age and -1
    // means none. Any other version 1 age is taken as it stands: 999 stays 999.
    struct Case {
        const char* name;
        u32 version;
        s64 age;
        s64 since;
    } cases[] = {
        {"v1_1000_means_none", 1, 1000, -1},
        {"v2_1000_cycles_ago", 2, 1000, 1000},
        {"v1_other_age", 1, 999, 999},
        {"none", 2, -1, -1},
        {"older_than_the_clock", 2, 2'000'000, -1},
    };
    for (const Case& c : cases) {
        // Version and age are all that changes between cases, since both versions share one
        // layout.
        put32(blob, 0, c.version);
        put64(blob, 332, c.age);
        ASSERT_EQ(mdec_state_load(blob.data(), static_cast<u32>(blob.size())), 1) << c.name;
        EXPECT_EQ(mdec_cycles_since_decode(), c.since) << c.name;
    }
}

// A blob in which every field holds its own value: it loads into the fields
// the layout names and saves back byte for byte.
TEST_F(MdecSnapshot, EveryFieldKeepsItsBytes) {
    // Room for the header, 5 input halfwords and 7 output bytes, 357 in all, matching the two
    // counts set below.
    std::vector<u8> blob(340 + 2 * 5 + 7);
    // 167 is odd, so the pattern gives 256 different byte values before it repeats, and a field
    // read from a neighbouring offset shows up. The flag bytes get values other than 0 and 1 as
    // well: busy becomes 205 and must come back as 205.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<u8>(i * 167 + 13);
    put32(blob, 0, 2);             // version
    put32(blob, 8, 0x1234);        // expected halfwords
    put32(blob, 48, 3);            // output_pos
    // Zeroed because the save writes zeros here; other bytes would break the byte-for-byte
    // comparison.
    std::memset(&blob[52], 0, 8);  // reserved
    put32(blob, 324, 5);           // input_count
    put32(blob, 328, 7);           // output_size
    put64(blob, 332, 4321);        // cycles since the last colour decode
    ASSERT_EQ(mdec_state_load(blob.data(), static_cast<u32>(blob.size())), 1);
    EXPECT_EQ(save(), blob);

    MdecStateInfo info;
    // Taken before any status read, because reading the status port updates last_status.
    mdec_get_diag(&info);
    const struct {
        u32 value;
        size_t offset;
        bool byte;
    } fields[] = {
        {info.command, 4, false},          {info.expected_halfwords, 8, false},
        {info.last_status, 12, false},     {info.decode_macroblocks, 16, false},
        {info.decode_blocks, 20, false},   {info.decode_stop_reason, 24, false},
        {info.decode_input_pos, 28, false}, {info.decode_input_end, 32, false},
        {info.dma_in_words, 36, false},    {info.dma_out_words, 40, false},
        {info.dma_read_underflows, 44, false}, {info.output_pos, 48, false},
        {info.output_bit15, 60, true},     {info.output_signed, 61, true},
        {info.output_depth, 62, true},     {info.busy, 64, true},
        {info.input_full, 65, true},       {info.enable_dma_in, 66, true},
        {info.enable_dma_out, 67, true},   {info.input_count, 324, false},
        {info.output_size, 328, false},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.value, f.byte ? blob[f.offset] : get32(blob, f.offset)) << "offset " << f.offset;
    EXPECT_EQ(std::memcmp(g_mdec.s.quant_luma, &blob[68], 64), 0);
    EXPECT_EQ(std::memcmp(g_mdec.s.quant_chroma, &blob[132], 64), 0);
    EXPECT_EQ(std::memcmp(g_mdec.s.scale_table, &blob[196], 128), 0);
    // Five input halfwords are 10 bytes; the 7 output bytes after them are covered by the
    // comparison of the whole blob.
    EXPECT_EQ(std::memcmp(g_mdec.s.input_buf, &blob[340], 10), 0);
    EXPECT_EQ(mdec_cycles_since_decode(), 4321);
}

TEST_F(MdecSnapshot, CorruptBlobsAreRefusedAndChangeNothing) {
    const std::vector<u16> stream = movie_stream(3);
    const std::vector<u32> words = pack_words(stream);
    // With 20 words or fewer the command would already have run and its input would not be in the
    // blob.
    ASSERT_GT(words.size(), 20u);
    mdec_write(kDataPort, kCmdDecode | kDepth24 | static_cast<u32>(words.size()));
    for (size_t i = 0; i < 20; ++i) mdec_write(kDataPort, words[i]);
    const std::vector<u8> good = save();
    // 20 words are 80 bytes of input on top of the 340-byte header.
    ASSERT_EQ(good.size(), 420u);

    // Each case breaks one rule: header length, version, position within size, counts within
    // limits, or bytes present for the counts. In huge_counts the sizes would wrap in 32 bits: 340
    // + 2 * 0xFFFFFFFF + 0xFFFFFFFF comes to 337, less than the blob holds, so a length comparison
    // done that way would not refuse it.
    struct Case {
        const char* name;
        void (*corrupt)(std::vector<u8>&);
    } cases[] = {
        {"339_bytes", [](std::vector<u8>& b) { b.resize(339); }},
        {"version_0", [](std::vector<u8>& b) { put32(b, 0, 0); }},
        {"version_3", [](std::vector<u8>& b) { put32(b, 0, 3); }},
        {"pos_past_size", [](std::vector<u8>& b) { put32(b, 48, 1); }},
        {"short_input", [](std::vector<u8>& b) { b.pop_back(); }},
        {"input_count_past_limit", [](std::vector<u8>& b) { put32(b, 324, 0x400001); }},
        {"output_size_past_limit", [](std::vector<u8>& b) { put32(b, 328, 0x800001); }},
        {"output_missing", [](std::vector<u8>& b) { put32(b, 328, 4); }},
        {"expected_past_limit", [](std::vector<u8>& b) { put32(b, 8, 0x1FFFF); }},
        {"huge_counts", [](std::vector<u8>& b) { put32(b, 324, 0xFFFFFFFFu); put32(b, 328, 0xFFFFFFFFu); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bad = good;
        c.corrupt(bad);
        snapshot_section::expect_refused(kSection, bad);
        // The decoder still holds the half-collected command, so a partial load would show here.
        EXPECT_EQ(save(), good);
    }
    EXPECT_EQ(mdec_state_check(nullptr, 400), 0);
    EXPECT_EQ(mdec_state_load(nullptr, 400), 0);
    mdec_state_save(nullptr);

    // The largest accepted expected count still loads.
    std::vector<u8> edge = good;
    // 0x1FFFE is 2 * 0xFFFF, the halfwords of 0xFFFF parameter words. One more is the refused
    // expected_past_limit case.
    put32(edge, 8, 0x1FFFE);
    EXPECT_EQ(mdec_state_load(edge.data(), static_cast<u32>(edge.size())), 1);
}

TEST_F(MdecSnapshot, FuzzedBlobsNeverHalfLoad) {
    // Random corruption of a blob with pending output: check and load always
    // agree, and a refused blob changes nothing.
    const std::vector<u16> stream = movie_stream(1);
    decode(kDepth15, stream);
    const std::vector<u32> words = pack_words(stream);
    mdec_write(kDataPort, kCmdDecode | kDepth15 | static_cast<u32>(words.size()));
    for (u32 w : words) mdec_write(kDataPort, w);
    // Moves the read position to 4, so position and size both hold non-zero values that corruption
    // can set against each other.
    mdec_read(kDataPort);
    snapshot_section::expect_round_trip(kSection);
    const std::vector<u8> good = save();

    const int accepted = snapshot_section::fuzz_loads(
        kSection, good, 2000, 12345,
        [](std::vector<u8>& blob, std::mt19937& rng) {
            // One to four changes a round. A third of them overwrite one of the header's 85
            // aligned words (85 * 4 = 340), half the time with a value below 0x1000, which is
            // likelier to stay within the limits; the others flip a single header bit.
            for (u32 n = rng() % 4 + 1; n > 0; --n) {
                const u32 pick = rng();
                if (pick % 3 == 0)
                    put32(blob, 4 * (rng() % 85), rng() % 2 ? rng() : rng() % 0x1000);
                else
                    blob[rng() % 340] ^= static_cast<u8>(1u << (pick % 8));
            }
            // Comes last because the changes above index up to byte 339 and need the full header.
            // The remainder is below the current size, so this can just shorten the blob.
            if (rng() % 8 == 0) blob.resize(rng() % blob.size());
        },
        [&words] {  // poke the restored decoder a little
            mdec_read(kStatusPort);
            mdec_read(kDataPort);
            mdec_dma_write_block(words.data(), 8);
        });
    // Guards the test itself: if every blob were refused, the loading path would go untested.
    EXPECT_GT(accepted, 0);
}

TEST_F(MdecSnapshot, DiagnosticsRecord) {
    mdec_write(kStatusPort, 0x60000000u);
    mdec_write(kDataPort, 0x3A000005u);  // decode, depth 3, not signed, bit 15, 5 words
    mdec_write(kDataPort, 0x00000401u);
    MdecStateInfo info;
    // Filled with a pattern first, so a field that mdec_get_diag does not write keeps 0xEE and
    // fails the comparison.
    std::memset(&info, 0xEE, sizeof info);
    mdec_get_diag(&info);
    // Five parameter words are 10 expected halfwords, and the one word sent gives 2 collected.
    const MdecStateInfo want = {0x3A000005u, 10, 2, 0, 0, 3, 0, 1, 1, 0, 1, 1, 0,
                                0,           0,  0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
    mdec_get_diag(nullptr);

    // The trace stays empty even though a command has just been started, and asking for entries
    // copies none.
    EXPECT_EQ(mdec_trace_count(), 0u);
    MdecTraceEntry entries[4];
    EXPECT_EQ(mdec_trace_get(0, 100, entries, 4), 0u);
    mdec_trace_clear_stub();
}
}  // namespace mdec_state_test
