// GPU state serialization: the 288-byte form, load checks, hash, text form,
// render-pass checkpoint and rollback.
#include "gpu_fixture.h"

#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"
#include "snapshot_section.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Puts the global GPU state into known shapes with GP0 and GP1 words or direct writes, captures it
// as bytes, and compares those bytes after resets, loads and rollbacks. save() is the common
// probe: two equal captures mean that no serialized field differs. The recording backend is the
// second witness, since its log shows which settings a load or rollback sends again; tests that
// check the calls of a load clear it first. kSection hands the same save, load and reset steps to
// the shared snapshot helpers, while form_layout supplies the expected offsets.
std::vector<u8> save() {
    std::vector<u8> b(gpu_state_size());
    gpu_state_save(b.data());
    return b;
}

// The order is save, load, reset. The lambda adapts the vector to the pointer and size that
// gpu_state_load takes, and passes the vector's real length, so the size check in the load still
// applies.
const snapshot_section::Section kSection{
    save, [](const std::vector<u8>& b) { return gpu_state_load(b.data(), static_cast<u32>(b.size())); },
    gpu_module_reset};

// The top byte is widened to u32 before the shift because a u8 promotes to int, and 0xA1 << 24
// does not fit in a signed 32-bit int. The lowest address holds the lowest byte: D4 C3 B2 A1 reads
// as 0xA1B2C3D4.
u32 le32(const std::vector<u8>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

// The form's fields in their order, offsets and widths, each with the value
// the state holds (the layout of the GPU section, field by field).
std::vector<snapshot_section::Field> form_layout(const GpuState& s) {
    std::vector<snapshot_section::Field> f;
    f.push_back({"texpage_x", 0, 4, s.texpage_x});
    f.push_back({"texpage_y", 4, 4, s.texpage_y});
    f.push_back({"semi_transparency", 8, 4, s.semi_transparency});
    f.push_back({"texpage_colors", 12, 4, s.texpage_colors});
    f.push_back({"dither_enabled", 16, 4, s.dither_enabled});
    f.push_back({"draw_to_display", 20, 4, s.draw_to_display});
    f.push_back({"texture_disable", 24, 4, s.texture_disable});
    f.push_back({"texture_window_value", 28, 4, s.texture_window_value});
    f.push_back({"set_mask_bit", 32, 4, s.set_mask_bit});
    f.push_back({"check_mask_bit", 36, 4, s.check_mask_bit});
    f.push_back({"interlace_field", 40, 4, s.interlace_field});
    f.push_back({"reverse_flag", 44, 4, s.reverse_flag});
    f.push_back({"draw_area_left", 48, 4, s.draw_area_left});
    f.push_back({"draw_area_top", 52, 4, s.draw_area_top});
    f.push_back({"draw_area_right", 56, 4, s.draw_area_right});
    f.push_back({"draw_area_bottom", 60, 4, s.draw_area_bottom});
    // The cast keeps the two's complement bits in 32 bits, so an offset of -5 is expected as
    // 0xFFFFFFFB.
    f.push_back({"draw_offset_x", 64, 4, static_cast<u32>(s.draw_offset_x)});
    f.push_back({"draw_offset_y", 68, 4, static_cast<u32>(s.draw_offset_y)});
    f.push_back({"hres1", 72, 4, s.hres1});
    f.push_back({"hres2", 76, 4, s.hres2});
    f.push_back({"vres", 80, 4, s.vres});
    f.push_back({"video_mode", 84, 4, s.video_mode});
    f.push_back({"display_depth", 88, 4, s.display_depth});
    f.push_back({"vertical_interlace", 92, 4, s.vertical_interlace});
    f.push_back({"display_disabled", 96, 4, s.display_disabled});
    f.push_back({"irq1_flag", 100, 4, s.irq1_flag});
    f.push_back({"dma_direction", 104, 4, s.dma_direction});
    f.push_back({"lcf", 108, 4, s.lcf});
    f.push_back({"display_area_x", 112, 4, s.display_area_x});
    f.push_back({"display_area_y", 116, 4, s.display_area_y});
    f.push_back({"h_display_x1", 120, 4, s.h_display_x1});
    f.push_back({"h_display_x2", 124, 4, s.h_display_x2});
    f.push_back({"v_display_y1", 128, 4, s.v_display_y1});
    f.push_back({"v_display_y2", 132, 4, s.v_display_y2});
    f.push_back({"gpuread_latch", 136, 4, s.gpuread_latch});
    f.push_back({"gp0_state", 140, 4, s.gp0_state});
    // Sixteen words fill bytes 144 to 207: entry 3 sits at 144 + 12 = 156 and entry 15 at 204, so
    // the next field starts at 208.
    for (size_t i = 0; i < 16; ++i)
        f.push_back({"gp0_cmd_buf" + std::to_string(i), 144 + 4 * i, 4, s.gp0_cmd_buf[i]});
    f.push_back({"gp0_words_collected", 208, 4, static_cast<u32>(s.gp0_words_collected)});
    f.push_back({"gp0_words_needed", 212, 4, static_cast<u32>(s.gp0_words_needed)});
    f.push_back({"gp0_next_source_addr", 216, 4, s.gp0_next_source_addr});
    f.push_back({"gp0_cmd_source_addr", 220, 4, s.gp0_cmd_source_addr});
    f.push_back({"polyline_color", 224, 2, s.polyline_color});
    // The form is packed, with no padding for alignment: the two-byte colour before this field
    // ends at 226 and the four-byte value starts right there. Offsets therefore cannot be taken
    // from the struct's own layout.
    f.push_back({"polyline_prev_x", 226, 4, static_cast<u32>(s.polyline_prev_x)});
    f.push_back({"polyline_prev_y", 230, 4, static_cast<u32>(s.polyline_prev_y)});
    f.push_back({"polyline_prev_c", 234, 2, s.polyline_prev_c});
    f.push_back({"polyline_semi_trans", 236, 4, s.polyline_semi_trans});
    f.push_back({"polyline_has_prev", 240, 4, static_cast<u32>(s.polyline_has_prev)});
    f.push_back({"vram_write_x", 244, 2, s.vram_write_x});
    f.push_back({"vram_write_y", 246, 2, s.vram_write_y});
    f.push_back({"vram_write_w", 248, 2, s.vram_write_w});
    f.push_back({"vram_write_h", 250, 2, s.vram_write_h});
    f.push_back({"vram_write_col", 252, 2, s.vram_write_col});
    f.push_back({"vram_write_row", 254, 2, s.vram_write_row});
    f.push_back({"vram_write_remaining", 256, 4, s.vram_write_remaining});
    f.push_back({"vram_read_active", 260, 4, s.vram_read_active});
    f.push_back({"vram_read_x", 264, 2, s.vram_read_x});
    f.push_back({"vram_read_y", 266, 2, s.vram_read_y});
    f.push_back({"vram_read_w", 268, 2, s.vram_read_w});
    f.push_back({"vram_read_h", 270, 2, s.vram_read_h});
    f.push_back({"vram_read_col", 272, 2, s.vram_read_col});
    f.push_back({"vram_read_row", 274, 2, s.vram_read_row});
    f.push_back({"fmv_upload_right", 276, 4, s.fmv_upload_right});
    f.push_back({"fmv_settle_frames", 280, 4, static_cast<u32>(s.fmv_settle_frames)});
    f.push_back({"last_display_height", 284, 4, s.last_display_height});
    return f;
}

using GpuStateForm = GpuTest;

TEST_F(GpuStateForm, SizeAndFieldOffsets) {
    EXPECT_EQ(gpu_state_size(), 288u);
    EXPECT_EQ(gpu_state_size_alt(), 288u);
    gpu_st.polyline_color = 0x1234;
    gpu_st.vram_write_remaining = 0xA1B2C3D4u;
    gpu_st.draw_offset_x = -5;
    gpu_st.last_display_height = 0x77;
    // The buffer is 12 bytes longer than the form and prefilled, so a write at byte 288 would
    // replace a 0xEE.
    std::vector<u8> b(300, 0xEE);
    gpu_state_save(b.data());
    EXPECT_EQ(b[224], 0x34);
    EXPECT_EQ(b[225], 0x12);
    EXPECT_EQ(le32(b, 256), 0xA1B2C3D4u);
    EXPECT_EQ(le32(b, 64), 0xFFFFFFFBu);
    EXPECT_EQ(le32(b, 284), 0x77u);
    EXPECT_EQ(b[288], 0xEE);  // nothing past the form
    EXPECT_EQ(le32(b, 96), 1u);  // display_disabled after reset
    EXPECT_EQ(le32(b, 120), 0x200u);
}

// Every field of the form holds its own value, inside the ranges a load
// accepts. Each field's bytes sit at its offset in the layout, and loading
// them into a reset GPU saves the same bytes again.
TEST_F(GpuStateForm, EveryFieldKeepsItsBytes) {
    u8* raw = reinterpret_cast<u8*>(&gpu_st);
    // 167 is odd, so the pattern runs through 256 different values before it repeats (13, 180, 91,
    // ...). Neighbouring bytes differ, and a swapped, shifted or truncated field shows up in the
    // comparison.
    for (size_t i = 0; i < sizeof gpu_st; ++i) raw[i] = static_cast<u8>(i * 167 + 13);
    GpuState& s = gpu_st;
    s.gp0_state = GP0_COLLECT;
    // A collecting port must still have words to come, so 3 of 7 is a state that a load accepts.
    s.gp0_words_collected = 3;
    s.gp0_words_needed = 7;
    s.polyline_has_prev = 2;
    // Masking keeps as much of the pattern as the range allows: a coordinate stays within 0..1023,
    // and 1024 is already refused for draw_area_right in the corrupt cases.
    for (u32* v : {&s.draw_area_left, &s.draw_area_top, &s.draw_area_right, &s.draw_area_bottom,
                   &s.display_area_x})
        *v &= 1023;
    s.display_area_y &= 511;
    s.semi_transparency &= 3;
    s.texpage_colors &= 3;
    s.video_mode = 1;
    s.vram_write_x &= 1023;
    s.vram_write_y &= 511;
    s.vram_write_w = 300;
    s.vram_write_h = 200;
    s.vram_read_x &= 1023;
    s.vram_read_y &= 511;
    s.vram_read_w = 64;
    s.vram_read_h = 32;
    // Column 63 of width 64 and row 31 of height 32 are the last position inside the rectangle,
    // the highest cursor that a load still takes.
    s.vram_read_col = 63;
    s.vram_read_row = 31;
    s.vram_read_active = 1;
    const std::vector<u8> saved = save();
    snapshot_section::expect_fields(saved, form_layout(s), 0, 288);

    // Without the reset the second capture would match even if the load did nothing, because the
    // state would still hold the pattern.
    gpu_module_reset();
    ASSERT_EQ(gpu_state_load(saved.data(), 288), 1);
    EXPECT_EQ(save(), saved);
}

TEST_F(GpuStateForm, ShortRoomWritesAndReadsNothing) {
    // One byte less than the form needs. The room check has to come before the first write, as the
    // cursor, its size and all 287 bytes must stay as they were.
    u8 small[287];
    std::memset(small, 0xEE, sizeof small);
    GpuStateCursor c{small, small + sizeof small, 0};
    EXPECT_EQ(gpu_state_serialize(&c), 0);
    EXPECT_EQ(c.p, small);
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(std::count(small, small + sizeof small, 0xEE), 287);
    // With null pointers the same routine only counts: it succeeds without a buffer and adds the
    // form's 288 bytes to size.
    GpuStateCursor count{nullptr, nullptr, 0};
    EXPECT_EQ(gpu_state_serialize(&count), 1);
    EXPECT_EQ(count.size, 288u);

    std::vector<u8> b = save();
    // The live texpage_x is 0, so a 7 in gpu_st can only come from these bytes being applied.
    b[0] = 7;  // texpage_x
    // One byte short, and a position past the end.
    for (GpuStateCursor r : {GpuStateCursor{b.data(), b.data() + 287, 0},
                             GpuStateCursor{b.data() + 8, b.data() + 4, 0}}) {
        // The second cursor has its end 4 bytes before its position. That negative distance must
        // count as too little room and not wrap to a huge unsigned size.
        EXPECT_EQ(gpu_state_deserialize(&r), 0);
        EXPECT_EQ(gpu_st.texpage_x, 0u) << "nothing of a short form is applied";
    }
    GpuStateCursor r{b.data(), b.data() + 288, 0};
    EXPECT_EQ(gpu_state_deserialize(&r), 1);
    EXPECT_EQ(r.p, b.data() + 288);
    EXPECT_EQ(gpu_st.texpage_x, 7u);
}

TEST_F(GpuStateForm, RoundTripRestoresEveryFieldAndResendsBackendState) {
    gp0({0xE1000215u, 0xE2012345u, 0xE3000000u | 3u << 10 | 4u, 0xE4000000u | 200u << 10 | 300u,
         0xE5000000u | 0x7FBu, 0xE6000001u});
    gpu_write_gp1(0x05000000u | 64u);
    gpu_write_gp1(0x0800002Du);
    gp0({0x02000000u, 0u});  // half-collected fill
    const std::vector<u8> before = save();

    gpu_module_reset();
    // Clearing after the reset leaves only the load's own calls in the log, which is compared as a
    // whole below.
    recording_backend_clear();
    ASSERT_EQ(gpu_state_load(before.data(), 288), 1);
    EXPECT_EQ(save(), before);
    EXPECT_EQ(gpu_st.gp0_state, GP0_COLLECT);
    EXPECT_EQ(log_text(), "set_draw_area 4 3 300 200\nset_dither 1\nhd_upload 0\n");
    // The word holds 16 in both halves, the height and the width. Together with the two words
    // restored from the command buffer it gives a 16 by 16 fill at 0,0, so both the buffer and the
    // collected count must have survived the load.
    gp0({0x00100010u});  // the fill completes after the load
    EXPECT_EQ(recording_backend_log().back(), "fill 0 0 16 16 0x0000");
}

TEST_F(GpuStateForm, LoadDuringUploadReopensTheBracket) {
    // A 2 by 2 upload is four 16-bit pixels, two to a word, so it takes two data words. Only the
    // first is sent before the save.
    gp0({0xA0000000u, 0x00000000u, 0x00020002u, 0x00010001u});
    const std::vector<u8> mid = save();
    gpu_module_reset();
    recording_backend_clear();
    ASSERT_EQ(gpu_state_load(mid.data(), 288), 1);
    EXPECT_EQ(recording_backend_log().back(), "hd_upload 1");
    // This is the one word still due. The port goes idle only if the restored transfer progress is
    // right.
    gp0({0x00030003u});
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
}

struct CorruptCase {
    // Used as the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    const char* name;
    size_t offset;
    // Written as four bytes, low byte first, so at a pair of 16-bit fields it sets both:
    // 0x00010401 at 248 gives width 1025 and height 1.
    u32 value;
};

class GpuStateCorrupt : public GpuTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(GpuStateCorrupt, IsRefusedAndChangesNothing) {
    gp0({0xE1000001u});
    std::vector<u8> b = save();
    for (int i = 0; i < 4; ++i) b[GetParam().offset + i] = static_cast<u8>(GetParam().value >> (8 * i));
    // The live state now has texpage_x 2 while the damaged form carries 1, so even a partly
    // applied load would be visible. A refused load must also send nothing to the backend, hence
    // the cleared log.
    gp0({0xE1000002u});
    recording_backend_clear();
    snapshot_section::expect_refused(kSection, b);
    EXPECT_EQ(log_text(), "");
}

// Offsets: gp0_state 140, words collected 208 and needed 212, polyline
// progress 240, draw_area_right 56, write x/y 244, write w/h 248, write
// col/row 252, read active 260, read w/h 268, read col/row 272. The saved
// GPU has just run a one-word command (collected 1 of 1): as a command in
// progress it would have nothing left to collect.
INSTANTIATE_TEST_SUITE_P(
    Fields, GpuStateCorrupt,
    ::testing::Values(CorruptCase{"UnknownPortState", 140, 5},
                      CorruptCase{"CollectingWithAllWordsCollected", 140, 1},
                      CorruptCase{"WordsCollectedAbove16", 208, 17},
                      CorruptCase{"WordsCollectedNegative", 208, 0xFFFFFFFFu},
                      CorruptCase{"WordsNeededAbove16", 212, 40},
                      CorruptCase{"PolylineProgressAbove3", 240, 4},
                      CorruptCase{"DrawAreaBeyondVram", 56, 1024},
                      CorruptCase{"WriteRectBeyondVram", 244, 0x00000400u},
                      CorruptCase{"WriteWidthAbove1024", 248, 0x00010401u}),
    [](const auto& info) { return std::string(info.param.name); });

// Random damage to the section of a GPU in the middle of an upload: each load
// is refused with nothing changed or applied whole, and the GPU then takes
// more words and status reads without leaving its memory.
TEST_F(GpuStateForm, FuzzedSectionsLoadWholeOrNotAtAll) {
    gp0({0xE1000215u, 0xE3000000u | 3u << 10 | 4u, 0xE4000000u | 200u << 10 | 300u});
    // A 4 by 4 upload needs 8 data words and one has been sent, so the damage meets an open
    // transfer with 7 words to go.
    gp0({0xA0000000u, 0x00100010u, 0x00040004u, 0x11112222u});
    snapshot_section::expect_round_trip(kSection);
    const std::vector<u8> good = save();
    const int applied = snapshot_section::fuzz_loads(
        kSection, good, 2000, 4321, snapshot_section::damage_bytes, [] {
            // What these words mean depends on the port state that the load left behind: pixel
            // data while an upload is open, otherwise commands and their parameters.
            for (u32 w : {0x12345678u, 0x28000000u, 0x00010001u, 0x00200020u, 0x00300001u})
                gpu_write_gp0(w);
            gpu_read_status();
            gpu_read_data();
        });
    // This lower bound keeps the test meaningful: if nearly every damaged form were refused, the
    // words above would hardly ever run on a state restored from damaged bytes.
    EXPECT_GT(applied, 100);
}

TEST_F(GpuStateForm, TransferCursorMustLieInsideItsRectangle) {
    gp0({0xA0000000u, 0x00000000u, 0x00020002u});
    std::vector<u8> b = save();
    // Columns of a rectangle 2 wide are 0 and 1, so a cursor equal to the width is already
    // outside. The high byte at 253 is still 0, which makes the field exactly 2.
    b[252] = 2;  // vram_write_col = w
    EXPECT_EQ(gpu_state_load(b.data(), 288), 0);
    // Ends the open upload; otherwise the next words would be taken as its pixel data and not as a
    // read command.
    gpu_write_gp1(0x01000000u);
    gp0({0xC0000000u, 0x00000000u, 0x00020002u});
    b = save();
    b[274] = 2;  // vram_read_row = h
    EXPECT_EQ(gpu_state_load(b.data(), 288), 0);
    // The last valid row. Its success shows that the refusal above came from the row and not from
    // another field of the form.
    b[274] = 1;
    EXPECT_EQ(gpu_state_load(b.data(), 288), 1);
}

TEST_F(GpuStateForm, WrongSizeIsRefused) {
    const std::vector<u8> b = save();
    // Makes the live texpage_x differ from the saved 0, so a load of either wrong size that
    // applied anything would be noticed.
    gp0({0xE1000001u});
    EXPECT_EQ(gpu_state_load(b.data(), 287), 0);
    EXPECT_EQ(gpu_state_load(b.data(), 289), 0);
    EXPECT_EQ(gpu_st.texpage_x, 1u);
}

TEST_F(GpuStateForm, HashIsFnv1aOfTheFormThenThePollCount) {
    const std::vector<u8> b = save();
    u64 h = 0x14650fb0739d0383ull;
    // Each byte is mixed in by xor first and multiplied after; the product wraps at 64 bits.
    // Swapping the two steps gives a different hash.
    for (u8 byte : b) h = (h ^ byte) * 0x100000001b3ull;
    // The poll count is mixed in as one more step. Even at 0 it counts, because the multiplication
    // still changes h.
    h = (h ^ 0u) * 0x100000001b3ull;
    EXPECT_EQ(gpu_state_hash(), h);
    // A status read raises the poll count, so the hash moves while the saved bytes stay equal: the
    // count is hashed but is not part of the form.
    gpu_read_status();
    EXPECT_NE(gpu_state_hash(), h);
    EXPECT_EQ(save(), b);
}

TEST_F(GpuStateForm, TextFormListsFieldsInOrder) {
    gpu_st.draw_offset_x = -5;
    gpu_st.gp0_cmd_buf[3] = 0xAB;
    gpu_st.fmv_upload_right = 9;
    char buf[4096];
    gpu_state_dump_text(buf, sizeof buf);
    const std::string text = buf;
    EXPECT_EQ(text.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u);
    EXPECT_NE(text.find(" draw_offset_x fffffffb draw_offset_y 0"), std::string::npos);
    EXPECT_NE(text.find(" gp0_state 0 gp0_cmd_buf0 00000000"), std::string::npos);
    EXPECT_NE(text.find(" gp0_cmd_buf3 000000ab"), std::string::npos);
    EXPECT_NE(text.find(" gp0_cmd_buf15 00000000 gp0_words_collected 0"), std::string::npos);
    EXPECT_NE(text.find(" h_display_x1 200"), std::string::npos);
    // Set to 9 above, so the field is missing because the text form leaves it out, not because it
    // is zero.
    EXPECT_EQ(text.find("fmv_upload_right"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 17), " vram_read_row 0\n");

    char small[40];
    // Filled with nonzero bytes, so a terminator found inside the buffer must have been written by
    // the dump.
    std::memset(small, 'x', sizeof small);
    gpu_state_dump_text(small, sizeof small);
    EXPECT_LT(std::strlen(small), sizeof small);
    EXPECT_EQ(std::string(small).rfind(" texpage_x 0", 0), 0u);
    small[0] = 'q';
    // Room for a single byte leaves the buffer untouched, without even a terminator.
    gpu_state_dump_text(small, 1);
    EXPECT_EQ(small[0], 'q');
}

TEST_F(GpuStateForm, RollbackRestoresCheckpointOnce) {
    gpu_state_rollback();  // no checkpoint: nothing
    EXPECT_EQ(log_text(), "");
    gp0({0xE1000003u, 0xE3000000u | 5u});
    ASSERT_EQ(gpu_state_checkpoint(), 1);
    const u64 h = gpu_state_hash();
    gp0({0xE1000000u, 0xE3000000u | 9u, 0xE6000003u});
    // Changes the poll count as well, so the equal hash below shows that rollback restores the
    // count along with the fields.
    gpu_read_status();
    recording_backend_clear();
    gpu_state_rollback();
    EXPECT_EQ(gpu_state_hash(), h);
    EXPECT_EQ(gpu_st.texpage_x, 3u);
    EXPECT_EQ(log_text(),
              "set_texture_window 0x00000\nset_draw_area 5 0 0 0\nset_draw_offset 0 0\n"
              "set_mask_bits 0 0\nset_dither 0\n");
    recording_backend_clear();
    // The first rollback used up the checkpoint, so a second one must send nothing to the backend.
    gpu_state_rollback();
    EXPECT_EQ(log_text(), "");
}

}  // namespace
