// GPU state serialization: the 288-byte form, load checks, hash, text form,
// render-pass checkpoint and rollback.
#include "gpu_fixture.h"

#include "core/hash/hash.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

std::vector<u8> save() {
    std::vector<u8> b(gpu_state_size());
    gpu_state_save(b.data());
    return b;
}

u32 le32(const std::vector<u8>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

using GpuStateForm = GpuTest;

TEST_F(GpuStateForm, SizeAndFieldOffsets) {
    EXPECT_EQ(gpu_state_size(), 288u);
    EXPECT_EQ(gpu_state_size_alt(), 288u);
    gpu_st.polyline_color = 0x1234;
    gpu_st.vram_write_remaining = 0xA1B2C3D4u;
    gpu_st.draw_offset_x = -5;
    gpu_st.last_display_height = 0x77;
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
// accepts. The saved bytes are pinned by their CRC, and loading them into a
// reset GPU saves the same bytes again.
TEST_F(GpuStateForm, EveryFieldKeepsItsBytes) {
    u8* raw = reinterpret_cast<u8*>(&gpu_st);
    for (size_t i = 0; i < sizeof gpu_st; ++i) raw[i] = static_cast<u8>(i * 167 + 13);
    GpuState& s = gpu_st;
    s.gp0_state = GP0_COLLECT;
    s.gp0_words_collected = 3;
    s.gp0_words_needed = 7;
    s.polyline_has_prev = 2;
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
    s.vram_read_col = 63;
    s.vram_read_row = 31;
    s.vram_read_active = 1;
    const std::vector<u8> saved = save();
    EXPECT_EQ(crc32(saved.data(), saved.size()), 0xB9E27CA3u);

    gpu_module_reset();
    ASSERT_EQ(gpu_state_load(saved.data(), 288), 1);
    EXPECT_EQ(save(), saved);
}

TEST_F(GpuStateForm, ShortRoomWritesAndReadsNothing) {
    u8 small[287];
    std::memset(small, 0xEE, sizeof small);
    GpuStateCursor c{small, small + sizeof small, 0};
    EXPECT_EQ(gpu_state_serialize(&c), 0);
    EXPECT_EQ(c.p, small);
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(std::count(small, small + sizeof small, 0xEE), 287);
    GpuStateCursor count{nullptr, nullptr, 0};
    EXPECT_EQ(gpu_state_serialize(&count), 1);
    EXPECT_EQ(count.size, 288u);

    std::vector<u8> b = save();
    b[0] = 7;  // texpage_x
    // One byte short, and a position past the end.
    for (GpuStateCursor r : {GpuStateCursor{b.data(), b.data() + 287, 0},
                             GpuStateCursor{b.data() + 8, b.data() + 4, 0}}) {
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
    recording_backend_clear();
    ASSERT_EQ(gpu_state_load(before.data(), 288), 1);
    EXPECT_EQ(save(), before);
    EXPECT_EQ(gpu_st.gp0_state, GP0_COLLECT);
    EXPECT_EQ(log_text(), "set_draw_area 4 3 300 200\nset_dither 1\nhd_upload 0\n");
    gp0({0x00100010u});  // the fill completes after the load
    EXPECT_EQ(recording_backend_log().back(), "fill 0 0 16 16 0x0000");
}

TEST_F(GpuStateForm, LoadDuringUploadReopensTheBracket) {
    gp0({0xA0000000u, 0x00000000u, 0x00020002u, 0x00010001u});
    const std::vector<u8> mid = save();
    gpu_module_reset();
    recording_backend_clear();
    ASSERT_EQ(gpu_state_load(mid.data(), 288), 1);
    EXPECT_EQ(recording_backend_log().back(), "hd_upload 1");
    gp0({0x00030003u});
    EXPECT_EQ(gpu_st.gp0_state, GP0_IDLE);
}

struct CorruptCase {
    const char* name;
    size_t offset;
    u32 value;
};

class GpuStateCorrupt : public GpuTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(GpuStateCorrupt, IsRefusedAndChangesNothing) {
    gp0({0xE1000001u});
    std::vector<u8> b = save();
    for (int i = 0; i < 4; ++i) b[GetParam().offset + i] = static_cast<u8>(GetParam().value >> (8 * i));
    gp0({0xE1000002u});
    const std::vector<u8> live = save();
    recording_backend_clear();
    EXPECT_EQ(gpu_state_load(b.data(), 288), 0);
    EXPECT_EQ(save(), live);
    EXPECT_EQ(log_text(), "");
}

// Offsets: gp0_state 140, words collected 208 and needed 212, polyline
// progress 240, draw_area_right 56, write x/y 244, write w/h 248, write
// col/row 252, read active 260, read w/h 268, read col/row 272.
INSTANTIATE_TEST_SUITE_P(
    Fields, GpuStateCorrupt,
    ::testing::Values(CorruptCase{"UnknownPortState", 140, 5},
                      CorruptCase{"WordsCollectedAbove16", 208, 17},
                      CorruptCase{"WordsCollectedNegative", 208, 0xFFFFFFFFu},
                      CorruptCase{"WordsNeededAbove16", 212, 40},
                      CorruptCase{"PolylineProgressAbove3", 240, 4},
                      CorruptCase{"DrawAreaBeyondVram", 56, 1024},
                      CorruptCase{"WriteRectBeyondVram", 244, 0x00000400u},
                      CorruptCase{"WriteWidthAbove1024", 248, 0x00010401u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuStateForm, TransferCursorMustLieInsideItsRectangle) {
    gp0({0xA0000000u, 0x00000000u, 0x00020002u});
    std::vector<u8> b = save();
    b[252] = 2;  // vram_write_col = w
    EXPECT_EQ(gpu_state_load(b.data(), 288), 0);
    gpu_write_gp1(0x01000000u);
    gp0({0xC0000000u, 0x00000000u, 0x00020002u});
    b = save();
    b[274] = 2;  // vram_read_row = h
    EXPECT_EQ(gpu_state_load(b.data(), 288), 0);
    b[274] = 1;
    EXPECT_EQ(gpu_state_load(b.data(), 288), 1);
}

TEST_F(GpuStateForm, WrongSizeIsRefused) {
    const std::vector<u8> b = save();
    gp0({0xE1000001u});
    EXPECT_EQ(gpu_state_load(b.data(), 287), 0);
    EXPECT_EQ(gpu_state_load(b.data(), 289), 0);
    EXPECT_EQ(gpu_st.texpage_x, 1u);
}

TEST_F(GpuStateForm, HashIsFnv1aOfTheFormThenThePollCount) {
    const std::vector<u8> b = save();
    u64 h = 0x14650fb0739d0383ull;
    for (u8 byte : b) h = (h ^ byte) * 0x100000001b3ull;
    h = (h ^ 0u) * 0x100000001b3ull;
    EXPECT_EQ(gpu_state_hash(), h);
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
    EXPECT_EQ(text.find("fmv_upload_right"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 17), " vram_read_row 0\n");

    char small[40];
    std::memset(small, 'x', sizeof small);
    gpu_state_dump_text(small, sizeof small);
    EXPECT_LT(std::strlen(small), sizeof small);
    EXPECT_EQ(std::string(small).rfind(" texpage_x 0", 0), 0u);
    small[0] = 'q';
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
    gpu_read_status();
    recording_backend_clear();
    gpu_state_rollback();
    EXPECT_EQ(gpu_state_hash(), h);
    EXPECT_EQ(gpu_st.texpage_x, 3u);
    EXPECT_EQ(log_text(),
              "set_texture_window 0x00000\nset_draw_area 5 0 0 0\nset_draw_offset 0 0\n"
              "set_mask_bits 0 0\nset_dither 0\n");
    recording_backend_clear();
    gpu_state_rollback();
    EXPECT_EQ(log_text(), "");
}

}  // namespace
