// The demo on the OpenGL renderer with a texture pack: the brick texture's
// upload CRC computed from the built TEX.IMG names a 2x recoloured brick in a
// loose pack, which also holds junk names, an empty PNG and a PNG with a
// lying header. The pack opens with its report line, the game runs, the scene
// shows the new brick (a reviewed picture) and the pack folder is unchanged.
// Each frame waits for the replacements its draws requested, so the picture
// does not depend on how fast the decode worker ran.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gl/png_writer.h"
#include "runner.h"
#include "tests/hd_decode_wait.h"
#include "shell/scoped_env.h"
#include "tests/png_picture.h"

namespace hd_pack_gl_test {
namespace {

namespace fs = std::filesystem;

constexpr u32 kSceneFrame = 240;

std::vector<u8> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

void write_png(const fs::path& path, const std::vector<u8>& rgba, u32 width, u32 height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(png_write_rgba(f, rgba.data(), width, height), 1);
    std::fclose(f);
}

std::map<std::string, std::vector<u8>> contents(const fs::path& folder) {
    std::map<std::string, std::vector<u8>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out[e.path().string()] = file_bytes(e.path());
    return out;
}

TEST(DemoHdPackOnOpenGl, TheSceneShowsTheReplacedBrick) {
    // TEX.IMG: "KVRM", the entry count, then the brick first: x, y, w, h and
    // its 64 x 64 halfwords.
    const std::vector<u8> tex = file_bytes(fs::path(DEMO_DISC_CUE).parent_path() / "root/TEX.IMG");
    ASSERT_GE(tex.size(), 16u + 8192u);
    ASSERT_EQ(std::string(tex.begin(), tex.begin() + 4), "KVRM");
    ASSERT_EQ(tex[8] | tex[9] << 8, 640) << "the brick's x";
    ASSERT_EQ(tex[12] | tex[13] << 8, 64) << "the brick's width";
    const u8* brick = tex.data() + 16;
    const u32 crc = static_cast<u32>(crc32(0, brick, 8192));

    const fs::path folder = fs::temp_directory_path() / ("kelvane-hd-gl-" + std::to_string(::getpid()));
    const fs::path pack = folder / "pack";
    fs::remove_all(folder);
    fs::create_directories(pack);
    // The brick at twice its size with red and blue swapped.
    std::vector<u8> image(128 * 128 * 4);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const int i = (y / 2) * 64 + x / 2;
            const u16 t = static_cast<u16>(brick[2 * i] | brick[2 * i + 1] << 8);
            u8* p = &image[(y * 128 + x) * 4];
            p[0] = static_cast<u8>(((t >> 10) & 31) << 3), p[1] = static_cast<u8>(((t >> 5) & 31) << 3);
            p[2] = static_cast<u8>((t & 31) << 3), p[3] = 255;
        }
    char name[32];
    std::snprintf(name, sizeof name, "%08X-0.png", crc);
    write_png(pack / name, image, 128, 128);
    write_png(pack / "junk.png", image, 128, 128);
    write_png(pack / "1-2-3.png", image, 128, 128);
    std::ofstream(pack / "00000001-0.png");
    {
        std::FILE* f = std::fopen((pack / "00000002-0.png").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        static const u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        const u8 ihdr[13] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 6, 0, 0, 0};  // 20000 x 20000
        std::fwrite(kSignature, 1, sizeof kSignature, f);
        png_write_chunk(f, "IHDR", ihdr, sizeof ihdr);
        png_write_chunk(f, "IEND", nullptr, 0);
        std::fclose(f);
    }
    const auto before = contents(pack);

    ScopedEnv env;
    env.set("PS1_BRASKEL_HD_TEXTURE_ROOT", pack.string());
    env.set("PS1_BRASKEL_HD_REPLACEMENTS", "1");
    env.unset("PS1_BRASKEL_HD_DUMP");
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.disc = DEMO_DISC_CUE;
    c.frames = kSceneFrame;
    c.opengl = true;
    const fs::path shot = folder / "scene.png";
    c.shots.push_back({kSceneFrame, shot.string()});
    bool decoded = true;
    c.on_frame = [&](u32) { decoded = decoded && hd_decode_wait::wait_for_requested_decodes(); };
    testing::internal::CaptureStdout();
    const RunnerResult r = runner_run(c);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(decoded) << "every requested replacement decodes";
    EXPECT_EQ(r.shots_failed, 0u);
    EXPECT_NE(out.find("kelvane: texture pack '" + pack.string() + "': 3 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(contents(pack), before) << "the pack folder is left unchanged";

    const fs::path golden = fs::path(KELVANE_SOURCE_DIR) / "tests/guest/demo/golden/hd_brick_scene.png";
    const png_picture::Picture want = png_picture::load_png(golden), got = png_picture::load_png(shot);
    ASSERT_FALSE(got.rgb.empty());
    EXPECT_EQ(got.width, want.width) << golden;
    EXPECT_EQ(got.height, want.height);
    if (got.rgb != want.rgb) {
        const fs::path keep = fs::path(::testing::TempDir()) / "hd_brick_scene.png";
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
        ADD_FAILURE() << "the scene differs from " << golden << "; the run's picture is " << keep;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace hd_pack_gl_test
