// The RAM patches of every 512th dispatch (labels, messages, separators) and
// the VRAM glyph patches after uploads.
#include "xlate_fixture.h"

#include "core/memory/code_validity.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"

namespace xlate_patch_test {

using Bytes = std::vector<u8>;

// Tests on this fixture load a TOML table, put source bytes into guest RAM, then dispatch, so that
// a patch pass finds the bytes it expects and replaces them.
class XlatePatch : public XlateFixture {
public:
    // The TOML strings below repeat these two addresses as literals, so change both together.
    static constexpr u32 kLabel = 0x80050000u;
    static constexpr u32 kMessage = 0x80060000u;
};

TEST_F(XlatePatch, GlyphLabelIsPatchedOnTheNextPatchPassAndInTheTextImage) {
    write_file("en.toml", "[[glyph_label]]\naddr = 0x80050000\nsrc_hex = \"4142434445\"\nen = \"AB\"\nwidth = 5\n");
    load();
    // The reference text image covers the label: a patch must reach it too.
    std::vector<u8> image(0x100, 0);
    // The mask turns 0x80050000 into the physical address 0x00050000.
    mem_set_text_image(kLabel & 0x1FFFFFFFu, image.data(), static_cast<u32>(image.size()));
    dispatch();  // the first pass: the label's bytes are not there yet
    put(kLabel, {0x41, 0x42, 0x43, 0x44, 0x45});
    // With the dispatch above this makes 512. Passes fall on dispatches 1 and 513, so the label
    // must still be untouched here.
    dispatch_times(511);
    EXPECT_EQ(get(kLabel, 5), (Bytes{0x41, 0x42, 0x43, 0x44, 0x45})) << "no pass before dispatch 513";
    EXPECT_EQ(xlate_stats().glyph_pending, 1u);
    dispatch();
    // Each letter becomes a two-byte full-width code, low byte first: A is 0x8260, stored as 60
    // 82. Two letters fill four of the five bytes, and the odd last byte keeps its source value
    // 0x45.
    EXPECT_EQ(get(kLabel, 5), (Bytes{0x60, 0x82, 0x61, 0x82, 0x45}));
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x60, 0x82, 0x61, 0x82}));
    EXPECT_EQ(xlate_stats().glyph_pending, 0u);
    // The registered buffer is a local vector that patches write into, so it must be unregistered
    // before it is destroyed.
    mem_clear_text_image();
}

TEST_F(XlatePatch, InPlaceMessagesAreCutOrPaddedToTheirSource) {
    const struct {
        const char* name;
        const char* text;
        const char* term;
        Bytes written;  // the source length plus two bytes
    } cases[] = {
        {"padded with full-width spaces, zero-terminated", "A", "nul",
         {0x60, 0x82, 0x40, 0x81, 0x40, 0x81, 0x00, 0xEE}},
        {"cut to the source, FF FF", "ABCD", "ffff", {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0xFF, 0xFF}},
        {"no terminator, no padding", "A\\n", "none", {0x60, 0x82, 0xFE, 0xFF, 0x83, 0x43, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case relies on its single dispatch running a pass, so no state or dispatch count
        // may carry over from the case before.
        xlate_static_init();
        write_file("en.toml", std::string("[[entry]]\nsrc_hex = \"834183428343\"\nen = \"") + c.text +
                                  "\"\nterm = \"" + c.term + "\"\nram_addr = 0x80060000\n");
        load();
        // Six source bytes, then two EE markers that show how far a terminator writes: one byte
        // for nul, two for ffff, none for none.
        put(kMessage, {0x83, 0x41, 0x83, 0x42, 0x83, 0x43, 0xEE, 0xEE});
        dispatch();
        EXPECT_EQ(get(kMessage, 8), c.written);
        EXPECT_EQ(xlate_stats().msg_pending, 0u);
    }
}

TEST_F(XlatePatch, SeparatorNeedsAFullWidthSpaceInPlace) {
    write_file("en.toml", "[[msg_sep]]\naddr = 0x80070000\n[[msg_sep]]\naddr = 0x80070010\n");
    load();
    put(0x80070000u, {0x40, 0x81});
    // The same space with its bytes swapped does not match, so this separator stays pending.
    put(0x80070010u, {0x81, 0x40});
    dispatch();
    EXPECT_EQ(get(0x80070000u, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(get(0x80070010u, 2), (Bytes{0x81, 0x40}));
    EXPECT_EQ(xlate_stats().separators_pending, 1u);
    put(0x80070010u, {0x40, 0x81});
    // A direct call retries the pending separator without waiting for another 512 dispatches.
    xlate_apply_msg_separators(mem_ram_base());
    EXPECT_EQ(get(0x80070010u, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(xlate_stats().separators_pending, 0u);
}

class XlateVram : public XlateFixture {
public:
    void SetUp() override {
        XlateFixture::SetUp();
        render_select_backend(RENDERER_SOFTWARE);
        gpu_module_reset();
        // Three 2x1 patches: at (10,20), at (40,20), and at (70,20) whose
        // source VRAM will not hold.
        write_file("en.toml",
                   "[[vram_patch]]\nx = 10\ny = 20\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"CDAB0200\"\n"
                   "[[vram_patch]]\nx = 40\ny = 20\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"CDAB0200\"\n"
                   "[[vram_patch]]\nx = 70\ny = 20\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"CDAB0200\"\n");
        load();
        // The hex strings hold little-endian 16-bit pixels: 34 12 01 00 is 0x1234, 0x0001.
        for (int x : {10, 40}) {
            backend_poke(x, 20, 0x1234);
            backend_poke(x + 1, 20, 0x0001);
        }
        backend_poke(70, 20, 0x1234);
        backend_poke(71, 20, 0x0009);
    }
    static std::vector<u16> row(int x) { return {backend_vram_read(x, 20), backend_vram_read(x + 1, 20)}; }
};

TEST_F(XlateVram, UploadHookAppliesOnlyPatchesInsideTheUpload) {
    // The upload covers the first patch whole and the second only in part.
    EXPECT_EQ(xlate_vram_upload_hook(0, 0, 41, 64), 1);
    // The upload spans columns 0 to 40. The patch at 40 also needs column 41, so it is left out.
    EXPECT_EQ(row(10), (std::vector<u16>{0xABCD, 0x0002}));
    EXPECT_EQ(row(40), (std::vector<u16>{0x1234, 0x0001}));
    // Forced, every patch whose source VRAM holds; the first no longer does.
    EXPECT_EQ(xlate_apply_vram_patches(0, 0, 0, 0, 1), 1);
    EXPECT_EQ(row(40), (std::vector<u16>{0xABCD, 0x0002}));
    // One differing pixel, 0x0009 instead of 0x0001, holds back the whole patch.
    EXPECT_EQ(row(70), (std::vector<u16>{0x1234, 0x0009}));
    // The count adds up over both calls, one patch each.
    EXPECT_EQ(xlate_stats().vram_applied, 2u);
}

TEST_F(XlateVram, NothingAppliesWithApplicationOff) {
    env_.set("PSX_LANG", std::string("jp"));
    // SetUp has already loaded with application on, so the table is loaded again under the new
    // setting.
    load();
    EXPECT_EQ(xlate_vram_upload_hook(0, 0, 1024, 512), 0);
    EXPECT_EQ(row(10), (std::vector<u16>{0x1234, 0x0001}));
}

}  // namespace xlate_patch_test
