// HD textures on the OpenGL renderer (Xvfb, Mesa): a GP0 scene uploads a
// 15-bit texture and a 4-bit texture with its CLUT and draws them with a pack
// of 2x recoloured images named by the uploads' CRCs; HD texture mode's
// switches and the texture banks.
#include "hd_gl_fixture.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/hd_textures.h"
#include "gl/png_writer.h"
#include "gl/raster/gl_raster.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "mods/texture_bank.h"
#include "platform/host_window.h"
#include "shell/netplay/netplay_profile.h"
#include "textures/hd_image.h"
#include "textures/hd_session.h"
#include "textures/hd_track.h"
#include "shell/scoped_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace hd_textures_gl_test {

using namespace hd_fixture;
using namespace hd_gl_fixture;
namespace fs = std::filesystem;

// The 15-bit texture: 16 x 16 at (512, 0), page 8; a checker of red and green.
constexpr u16 kPage15 = 8 | (2 << 7);
u16 texel15(int x, int y) { return ((x + y) & 1) ? 0x001F : 0x03E0; }
// The 4-bit texture: 16 x 16 texels (4 x 16 halfwords) at (640, 0), page 10,
// its CLUT at (0, 480): entry i a grey of level i + 1.
constexpr u16 kPage4 = 10;
constexpr u16 kClut = (480 << 6) | 0;
u16 clut_entry(int i) {
    const u16 k = static_cast<u16>(2 * i + 1);
    return static_cast<u16>(k | k << 5 | k << 10);
}
u16 texel4_word(int x, int y) {
    u16 w = 0;
    for (int n = 0; n < 4; ++n) w |= static_cast<u16>(((4 * x + n + y) & 15) << (4 * n));
    return w;
}

// The replacement images, 32 x 32: a ramp in red and green over a fixed blue.
Bytes recoloured(u8 blue) {
    Bytes rgba(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            u8* p = &rgba[(y * 32 + x) * 4];
            p[0] = static_cast<u8>(x * 8), p[1] = static_cast<u8>(y * 8), p[2] = blue, p[3] = 255;
        }
    return rgba;
}

std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// A raw 16 x 16 sprite of the page at (x, y).
void sprite(int x, int y, u16 texpage, u16 clut) {
    gp0({0xE1000000u | texpage, 0x65000000u, static_cast<u32>(y << 16 | x), u32{clut} << 16, 0x00100010u});
}

// A raw triangle sampling texels (0, 0), (15, 0), (0, 15).
void triangle(int x, int y, u16 texpage, u16 clut) {
    gp0({0x25000000u, static_cast<u32>(y << 16 | x), u32{clut} << 16, static_cast<u32>(y << 16 | (x + 32)),
         u32{texpage} << 16 | 0x000F, static_cast<u32>((y + 32) << 16 | x), 0x0F00u});
}

using HdGl = hd_gl_fixture::HdGlSuite;

TEST_F(HdGl, ReplacementsDrawAtTwiceTheScaleUntilTheirUploadIsCut) {
    // The two uploads, their CRCs computed here, and the pack naming them.
    std::vector<u16> t15, t4, clut;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) t15.push_back(texel15(x, y));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 4; ++x) t4.push_back(texel4_word(x, y));
    for (int i = 0; i < 16; ++i) clut.push_back(clut_entry(i));
    ScratchDir dir;
    write_bytes(dir / (hex(reference_crc(t15)) + "-0.png"), png_rgba(recoloured(40), 32, 32));
    write_bytes(dir / (hex(reference_crc(t4)) + "-" + hex(reference_crc(clut)) + ".png"),
                png_rgba(recoloured(200), 32, 32));
    char error[256] = "";
    testing::internal::CaptureStdout();
    const bool opened = hd_session_open(dir.path().c_str(), 1, 0, error, sizeof error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << error;
    ASSERT_EQ(gl_hd_cpu_authoritative(), 1);

    upload(0, 480, 16, 1, clut);
    upload(512, 0, 16, 16, t15);
    upload(640, 0, 4, 16, t4);
    const auto scene = [] {
        fill(0, 0, 128, 96, 0x404040);
        sprite(16, 16, kPage15, 0);
        sprite(48, 16, kPage4, kClut);
        triangle(16, 48, kPage15, 0);
        triangle(64, 48, kPage4, kClut);
    };
    // The first draws ask for the images; once decoded they replace.
    for (int i = 0; i < 2000; ++i) {
        const u64 ready = diag().ready_draws;
        scene();
        if (diag().ready_draws - ready == 6) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const u64 applied = diag().applied_draws;
    scene();
    EXPECT_EQ(diag().applied_draws - applied, 6u) << "two sprites of two triangles and two triangles";
    EXPECT_EQ(diag().gl_uploads, 2u);

    // Each 2x image pixel lands on one target pixel of its sprite.
    const Bytes picture = target(0, 0, 128, 96);
    const Bytes image15 = recoloured(40);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const u8* got = &picture[((32 + y) * 256 + 32 + x) * 3];
            const u8* want = &image15[(y * 32 + x) * 4];
            ASSERT_EQ(Bytes(got, got + 3), Bytes(want, want + 3)) << x << ", " << y;
        }
    // The reviewed picture: both sprites and both triangles replaced.
    HdGl::expect_golden(picture, 256, 192, "hd_scene_2x.png");
    // The CPU copy holds the scene as the console draws it.
    EXPECT_EQ(vram()[16 * 1024 + 16], texel15(0, 0));

    // A state saved here, then a fill cutting row 8 of the 15-bit upload:
    // that sprite draws its VRAM texels, the 4-bit one stays replaced.
    const std::vector<u16> saved(vram(), vram() + 1024 * 512);
    u8* blob = nullptr;
    size_t blob_size = 0;
    ASSERT_TRUE(hd_tracking_save(&blob, &blob_size));
    const Bytes residency(blob, blob + blob_size);
    std::free(blob);
    fill(512, 8, 16, 1, 0x0000F8);
    scene();
    Bytes cut = target(16, 16, 64, 16);
    EXPECT_EQ(Bytes(&cut[0], &cut[3]), (Bytes{0, 248, 0})) << "texel (0, 0) of the VRAM texture";
    EXPECT_EQ(Bytes(&cut[(32 * 2) * 3], &cut[(32 * 2) * 3 + 3]), (Bytes{0, 0, 200})) << "the 4-bit image";

    // The load: VRAM back, the restage and the saved residency; the
    // replacement resumes.
    std::copy(saved.begin(), saved.end(), vram());
    restage_vram_after_savestate();
    EXPECT_TRUE(hd_tracking_restore(residency.data(), residency.size()));
    scene();
    EXPECT_EQ(target(0, 0, 128, 96), picture);
}

TEST_F(HdGl, ModeSwitchesReadBackOnceRestageOnceAndWaitForAnOpenUpload) {
    const auto rect = [](int x, u32 bgr) { gp0({0x60000000u | bgr, static_cast<u32>(x), 0x00010001u}); };
    rect(0, 0x0000F8);
    EXPECT_EQ(vram()[0], 0u) << "GL drew it; the CPU copy waits for a read-back";
    set_hd_texture_mode(1);
    EXPECT_EQ(vram()[0], 0x001Fu) << "switching on reads back";
    rect(1, 0x00F800);
    EXPECT_EQ(vram()[1], 0x03E0u) << "the software rasterizer keeps the CPU copy exact";
    vram()[0] = 0x1234;
    set_hd_texture_mode(1);
    EXPECT_EQ(vram()[0], 0x1234u) << "a second switch on reads nothing back";

    set_hd_texture_mode(0);
    u16 got = 0;
    ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1, 1, &got), 1);
    EXPECT_EQ(got, 0x1234u) << "switching off uploads the whole CPU copy";
    vram()[0] = 0x4321;
    set_hd_texture_mode(0);
    ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1, 1, &got), 1);
    EXPECT_EQ(got, 0x1234u) << "a second switch off uploads nothing";

    // Requested between an upload's start and its end: on at the end.
    gp0({0xA0000000u, 0x00000010u, 0x00010002u});
    set_hd_texture_mode(1);
    EXPECT_EQ(gl_hd_cpu_authoritative(), 0);
    gpu_write_gp0(0x7FFF7FFFu);
    EXPECT_EQ(gl_hd_cpu_authoritative(), 1);
}

// Bank 5: a 4 x 4 picture.
const u16* bank_five(u32 id, u32* width, u32* height) {
    static const u16 pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (id != 5) return nullptr;
    *width = *height = 4;
    return pixels;
}

TEST_F(HdGl, BanksAreRefusedInHdModeAndTheLowSixteenBitsSelect) {
    texture_bank_set_provider(bank_five);
    EXPECT_FALSE(select_texture_bank(6)) << "not registered";
    EXPECT_FALSE(select_texture_bank(6)) << "and again";
    ASSERT_TRUE(select_texture_bank_live_clut(0x20005));
    const u32 bank = gl_active_bank_texture();
    EXPECT_NE(bank, 0u);
    EXPECT_EQ(gl_active_bank_live_clut(), 1);
    EXPECT_TRUE(select_texture_bank(0x10000)) << "bank 0 deselects";
    EXPECT_EQ(gl_active_bank_texture(), 0u);
    EXPECT_EQ(gl_active_bank_live_clut(), 0);
    ASSERT_TRUE(select_texture_bank(5));
    EXPECT_EQ(gl_active_bank_texture(), bank) << "made once";

    set_hd_texture_mode(1);
    EXPECT_EQ(gl_active_bank_texture(), 0u) << "HD texture mode deselects";
    EXPECT_FALSE(select_texture_bank(5));
    EXPECT_EQ(gl_active_bank_texture(), 0u);
    texture_bank_set_provider(nullptr);
}

// Under dual raster the CPU copy is drawn from VRAM: a bank would change
// only the GL picture, so it is refused unless the title's active netplay
// profile allows enhancements.
TEST_F(HdGl, BanksAreRefusedUnderDualRasterUnlessTheProfileAllowsEnhancements) {
    texture_bank_set_provider(bank_five);
    set_cpu_auth_dual(1);
    EXPECT_FALSE(select_texture_bank(5)) << "no profile";
    EXPECT_EQ(gl_active_bank_texture(), 0u);
    TitleNetplayProfile profile{};
    profile.id = "combo";
    profile.name = "Combo";
    profile.enhancements_allowed = 1;
    ASSERT_TRUE(netplay_profile_register(&profile));
    EXPECT_FALSE(select_texture_bank(5)) << "a registered profile that is not active";
    netplay_profile_set_active(1);
    EXPECT_TRUE(select_texture_bank(5)) << "the active profile allows enhancements";
    EXPECT_NE(gl_active_bank_texture(), 0u);
    EXPECT_TRUE(select_texture_bank(0));
    set_cpu_auth_dual(0);
    netplay_profile_reset_for_tests();
    texture_bank_set_provider(nullptr);
}

// HD texture mode's pack puts the CPU copy's pixels of what was drawn into
// the 16-bit texture that draws sample. Over a VRAM of noise with shaded
// triangles drawn on it, the texture read back as it is (no pack from the
// VRAM target) is the CPU copy pixel for pixel, uploaded directly, through
// the pixel-unpack buffer (PSX_GL_PBO_UPLOAD, which then holds the CPU
// copy's rows) and directly again when the driver gives no buffer.
TEST_F(HdGl, ThePackOfHdModeUploadsTheCpuCopyThroughThePixelUnpackBufferAsDirectly) {
    std::vector<u16> noise(1024 * 512);
    u32 seed = 12345;
    for (u16& p : noise) p = static_cast<u16>((seed = seed * 1103515245u + 12345u) >> 16);
    const auto xy = [](int x, int y) { return static_cast<u32>(y << 16 | x); };
    const auto no_buffers = [](GLsizei n, GLuint* names) { std::fill(names, names + n, 0u); };
    const auto gen_buffers = gl.GenBuffers;
    const struct {
        const char* pbo;
        bool refused;
    } runs[] = {{"0", false}, {"1", false}, {"1", true}};
    std::vector<std::vector<u16>> textures;
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.pbo) + (run.refused ? ", no buffer" : ""));
        ScopedEnv env;
        env.set("PSX_GL_PBO_UPLOAD", run.pbo);
        set_hd_texture_mode(1);
        ASSERT_EQ(gl_hd_cpu_authoritative(), 1);
        upload(0, 0, 1024, 512, noise);
        if (run.refused) {
            gl.DeleteBuffers(1, &gl_r.unpack_buffer);
            gl_r.unpack_buffer = 0;
            gl.GenBuffers = no_buffers;
        }
        testing::internal::CaptureStdout();
        // Shaded triangles over columns 37..700 and rows 11..300: the pack's
        // rectangle starts inside a row and ends before the VRAM's edge.
        gp0({0x30000000u | 0x1080F0, xy(37, 11), 0x00F04010, xy(700, 60), 0x000000FF, xy(300, 300)});
        gp0({0x30000000u | 0x2020E0, xy(60, 200), 0x0000FF00, xy(420, 40), 0x00FF0000, xy(650, 280)});
        gl_texture_read_check(0, 0, 2, 0, 0);  // a 15-bit page at (0, 0) samples the drawn pixels
        const std::string out = testing::internal::GetCapturedStdout();
        gl.GenBuffers = gen_buffers;
        std::vector<u16> texture(1024 * 512);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.native_fb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
        gl.ReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, texture.data());
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        EXPECT_NE(vram()[100 * 1024 + 300], noise[100 * 1024 + 300]) << "a triangle drew there";
        EXPECT_TRUE(std::equal(texture.begin(), texture.end(), vram())) << "the texture holds the CPU copy";
        if (run.pbo[0] == '1' && !run.refused) {
            // The buffer starts at the rectangle's first pixel: the row of the
            // top vertex (37, 11) holds it, and rows follow 1024 pixels apart.
            ASSERT_NE(gl_r.unpack_buffer, 0u) << "the rows went through the buffer";
            gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, gl_r.unpack_buffer);
            const auto* rows = static_cast<const u16*>(gl.MapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_READ_ONLY));
            ASSERT_NE(rows, nullptr);
            const u16* first = std::search(vram(), vram() + 1024 * 512, rows, rows + 1024 * 100);
            EXPECT_NE(first, vram() + 1024 * 512) << "100 rows of the CPU copy";
            EXPECT_LE(first, vram() + 11 * 1024 + 37);
            gl.UnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
            gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        }
        if (run.refused) {
            EXPECT_EQ(gl_r.unpack_buffer, 0u);
            EXPECT_NE(out.find("kelvane: GL pixel-unpack buffer refused; VRAM uploads stay direct\n"),
                      std::string::npos)
                << out;
            gl_r.unpack_buffer_refused = false;
        } else {
            EXPECT_EQ(out.find("pixel-unpack"), std::string::npos) << out;
        }
        textures.push_back(std::move(texture));
        set_hd_texture_mode(0);
    }
    EXPECT_TRUE(textures[0] == textures[1]);
    EXPECT_TRUE(textures[0] == textures[2]);
}

}  // namespace hd_textures_gl_test
