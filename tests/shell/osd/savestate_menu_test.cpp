// The save-state menu image against reviewed pictures (slots 0, 5 and 11
// with saved and empty slots), its header text, the font's fallbacks, the
// slot clamp and the lazy redraw; the composition over the SDL road's frame;
// the master volume.
#include "shell/osd/osd.h"

#include "gl/png_writer.h"
#include "input/host_keymap.h"
#include "platform/host_window_double.h"
#include "shell/osd/audio_settings.h"
#include "shell/savestate/savestate_slots.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace savestate_menu_test {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kGolden = stdfs::path(KELVANE_SOURCE_DIR) / "tests" / "shell" / "golden";
constexpr u32 kBackground = 0xFF0F1118, kGold = 0xFFFFD24D;

// 2026-03-14 09:26 UTC plus a minute per slot.
constexpr std::time_t kSavedAt = 1773480360;

void put_le32(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

class SaveStateMenu : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvane_ssmenu_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        env_.set("TZ", "UTC");
        ::tzset();
        savestate_reset_for_tests();
        savestate_setup_dir_text(dir_.c_str(), 0x1234u, 0x80010000u, "openbios", 0);
        host_keymap_defaults();
        osd_reset_for_tests();
    }
    void TearDown() override {
        osd_reset_for_tests();
        savestate_reset_for_tests();
        host_keymap_reset();
        env_.unset("TZ");
        ::tzset();
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }

    // A slot "saved" by the test: a slot file and a 128 x 96 thumbnail (a
    // gradient with a colour of its own and alpha 0, which the menu forces
    // opaque), both dated kSavedAt plus a minute per slot.
    static void save_slot(int slot) {
        const u8 body[16] = {'t', 'e', 's', 't'};
        ASSERT_TRUE(write_slot(slot, body, sizeof body));
        std::vector<u8> thumb;
        put_le32(thumb, SAVESTATE_THUMB_MAGIC);
        put_le32(thumb, 128);
        put_le32(thumb, 96);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x)
                put_le32(thumb, static_cast<u32>((x * 2) << 16 | (y * 2 + 40) << 8 | (slot * 20 + 30)));
        char path[512];
        ASSERT_TRUE(savestate_thumb_path(slot, path, sizeof path));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(thumb.data()),
                                                    static_cast<std::streamsize>(thumb.size()));
        const utimbuf when{kSavedAt + 60 * slot, kSavedAt + 60 * slot};
        ASSERT_TRUE(savestate_slot_path(slot, path, sizeof path));
        ASSERT_EQ(::utime(path, &when), 0);
    }

    static std::vector<u32> render() {
        const u32* px = nullptr;
        int w = 0, h = 0;
        EXPECT_TRUE(savestate_menu_render(&px, &w, &h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        return px ? std::vector<u32>(px, px + 640 * 480) : std::vector<u32>{};
    }

    // The image against a reviewed golden PNG; with KELVANE_WRITE_GOLDENS=1
    // the golden is written instead (then reviewed by eye).
    static void expect_golden(const std::vector<u32>& image, const char* name) {
        std::vector<u8> rgb(image.size() * 3);
        for (size_t i = 0; i < image.size(); ++i) {
            rgb[i * 3] = static_cast<u8>(image[i] >> 16);
            rgb[i * 3 + 1] = static_cast<u8>(image[i] >> 8);
            rgb[i * 3 + 2] = static_cast<u8>(image[i]);
        }
        const stdfs::path path = kGolden / name;
        const char* write = std::getenv("KELVANE_WRITE_GOLDENS");
        if (write && write[0] == '1') {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(png_write_rgb(f, rgb.data(), 640, 480), 1);
            std::fclose(f);
        }
        int w = 0, h = 0, n = 0;
        stbi_uc* golden = stbi_load(path.c_str(), &w, &h, &n, 3);
        ASSERT_NE(golden, nullptr) << path;
        const bool same = w == 640 && h == 480 && std::equal(rgb.begin(), rgb.end(), golden);
        stbi_image_free(golden);
        EXPECT_TRUE(same) << name << " differs from the reviewed picture";
    }

    // Whether the 8 x 8 cell at (x, y) holds any pixel of `colour`.
    static bool cell_has(const std::vector<u32>& image, int x, int y, u32 colour) {
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
                if (image[(y + j) * 640 + x + i] == colour) return true;
        return false;
    }

    stdfs::path dir_;
    ScopedEnv env_;
};

TEST_F(SaveStateMenu, ImagesMatchTheReviewedPicturesAtTheFirstMiddleAndLastSlot) {
    for (int slot : {0, 1, 5, 10}) save_slot(slot);
    struct Case {
        int slot;
        const char* golden;
    };
    for (const Case& c : {Case{0, "savestate_menu_slot00.png"}, Case{5, "savestate_menu_slot05.png"},
                          Case{11, "savestate_menu_slot11.png"}}) {
        SCOPED_TRACE(c.golden);
        savestate_menu_set(true, c.slot);
        expect_golden(render(), c.golden);
    }
}

TEST_F(SaveStateMenu, HeaderNamesTheSaveStateKeyAndTheFontDrawsOnlyUpperCaseAndDigits) {
    savestate_menu_set(true, 0);
    const std::vector<u32> f7 = render();
    // "F7 MENU" at (432, 18): the default binding.
    std::vector<u32> expected(640 * 480, 0);
    osd_draw_text(expected.data(), 432, 18, "F7 MENU", 0xFFB8BDC8, 1);
    for (int y = 18; y < 26; ++y)
        for (int x = 432; x < 432 + 7 * 8; ++x)
            if (expected[y * 640 + x]) EXPECT_EQ(f7[y * 640 + x], expected[y * 640 + x]) << x << "," << y;

    // Unbound: still "F7"; rebound: the binding's own name.
    stdfs::path ini = dir_ / "config.ini";
    std::ofstream(ini) << "[KeyMap]\nSaveStateMenu = F4\n";
    host_keymap(ini.c_str());
    savestate_menu_invalidate();
    const std::vector<u32> f4 = render();
    EXPECT_TRUE(cell_has(f4, 432, 18, 0xFFB8BDC8));
    std::vector<u32> f4_expected(640 * 480, kBackground);
    osd_draw_text(f4_expected.data(), 432, 18, "F4 MENU", 0xFFB8BDC8, 1);
    for (int y = 18; y < 26; ++y)
        for (int x = 432; x < 432 + 7 * 8; ++x)
            if (f4_expected[y * 640 + x] != kBackground) EXPECT_EQ(f4[y * 640 + x], f4_expected[y * 640 + x]);

    // Lower case is drawn as upper case, other codes as '?'.
    std::vector<u32> a(640 * 480, 0), b(640 * 480, 0);
    osd_draw_text(a.data(), 10, 10, "Hello ~", 0xFFFFFFFF, 2);
    osd_draw_text(b.data(), 10, 10, "HELLO ?", 0xFFFFFFFF, 2);
    EXPECT_EQ(a, b);
    std::vector<u32> blank(640 * 480, 0);
    osd_draw_text(blank.data(), 10 + 6 * 16, 10, "?", 0xFFFFFFFF, 2);
    EXPECT_NE(blank, std::vector<u32>(640 * 480, 0));  // the '?' really is drawn
    // Text running past the image's edge is clipped, not wrapped.
    std::vector<u32> edge(640 * 480, 0);
    osd_draw_text(edge.data(), 636, 476, "WW", 0xFFFFFFFF, 2);
    EXPECT_EQ(edge[0], 0u);
    EXPECT_EQ(edge[479 * 640 + 639], 0xFFFFFFFFu);  // W's bottom-left column is lit at row 3
}

TEST_F(SaveStateMenu, SlotIsClampedAndTheImageIsRedrawnOnlyWhenStale) {
    EXPECT_EQ(savestate_menu_set(true, 15), 11);
    EXPECT_EQ(savestate_menu_set(true, -3), 0);
    EXPECT_TRUE(savestate_menu_open());

    save_slot(0);
    const std::vector<u32> first = render();
    EXPECT_EQ(savestate_menu_draw_count(), 1u);
    // The thumbnail (first row, at x 146) is from the file.
    EXPECT_NE(first[(61 + 10) * 640 + 146 + 10], 0xFF242A35u);

    // The slot's files go; a second render reads nothing and shows the same.
    char path[512];
    ASSERT_TRUE(savestate_thumb_path(0, path, sizeof path));
    stdfs::remove(path);
    EXPECT_EQ(render(), first);
    EXPECT_EQ(savestate_menu_draw_count(), 1u);
    savestate_menu_set(true, 0);  // no change: still valid
    EXPECT_EQ(savestate_menu_draw_count(), 1u);

    // Invalidated (after a save): redrawn, now with the empty placeholder.
    savestate_menu_invalidate();
    const std::vector<u32> second = render();
    EXPECT_EQ(savestate_menu_draw_count(), 2u);
    EXPECT_EQ(second[(61 + 10) * 640 + 146 + 10], 0xFF242A35u);

    // Closed: no image.
    savestate_menu_set(false, 0);
    const u32* px = reinterpret_cast<const u32*>(1);
    int w = 1, h = 1;
    EXPECT_FALSE(savestate_menu_render(&px, &w, &h));
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_FALSE(savestate_menu_render(nullptr, nullptr, nullptr));
    EXPECT_FALSE(osd_any_visible());
}

// The double's renderer on a 1280 x 960 window, drawn black first.
struct Road {
    HostWindowDoubleScope host;
    HostWindow* window = nullptr;
    HostRenderer* renderer = nullptr;
    Road() {
        host_video_init();
        window = host_create_window("t", 1280, 960, 0);
        renderer = host_create_renderer(window);
        host_set_render_draw_color(renderer, 0, 0, 0, 255);
        host_render_clear(renderer);
    }
    u32 at(int x, int y) {
        const HostWindowDoubleRenderer& r = *host_window_double_renderer(renderer);
        return r.target[static_cast<size_t>(y) * r.target_w + x] | 0xFF000000u;
    }
};

TEST_F(SaveStateMenu, PresentComposesTheMenuOverTheTargetSize) {
    savestate_menu_set(true, 0);
    osd_present(nullptr);  // nothing happens without a renderer
    struct Case {
        const char* name;
        int logical_w, logical_h;  // 0: none
        bool zero_output;
        int scale;  // target pixels per menu pixel; 0.5: see below
    };
    // Logical 640 x 480 letterboxed into 1280 x 960, or the output size
    // itself: the menu fills the window at twice its size. With neither a
    // logical size nor an output size it is drawn at 640 x 480.
    for (const Case& c : {Case{"logical", 640, 480, false, 2}, Case{"output", 0, 0, false, 2},
                          Case{"zero output", 0, 0, true, 1}}) {
        SCOPED_TRACE(c.name);
        Road road;
        host_window_double().zero_output_size = c.zero_output;
        host_set_render_logical_presentation(road.renderer, c.logical_w, c.logical_h,
                                             HostLogicalPresentation::Letterbox);
        osd_present(road.renderer);
        EXPECT_TRUE(osd_any_visible());
        EXPECT_EQ(road.at(0, 0), 0xFF171B25u);                        // header band
        EXPECT_EQ(road.at(c.scale * 28, c.scale * 58), kGold);         // the selected row's outline
        EXPECT_EQ(road.at(c.scale * 640 - 1, c.scale * 480 - 1), 0xFF171B25u);  // footer band
        if (c.scale == 1) EXPECT_EQ(road.at(1279, 959), 0xFF000000u);  // the rest untouched
        osd_release_layers();
    }
}

TEST_F(SaveStateMenu, VolumeIsClampedToZeroToHundred) {
    EXPECT_EQ(audio_volume(), 100);
    audio_set_volume(3);
    audio_adjust_volume(-5);
    EXPECT_EQ(audio_volume(), 0);
    audio_set_volume(250);
    EXPECT_EQ(audio_volume(), 100);
    audio_adjust_volume(+5);
    EXPECT_EQ(audio_volume(), 100);
    audio_set_volume(-1);
    EXPECT_EQ(audio_volume(), 0);
}

}  // namespace
}  // namespace savestate_menu_test
