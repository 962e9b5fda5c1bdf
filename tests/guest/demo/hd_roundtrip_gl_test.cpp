// The round trip pack authors make: the demo, run by the kelvane program in a
// hidden window, dumps its textures into a pack folder, the test edits the dumps (twice the size, red moved to blue,
// written with stb_image_write) and moves them into "replacements" under
// their names, and the demo run again on the OpenGL renderer at scale 2 shows
// the edited textures (a reviewed picture) with matched, ready and applied
// draws; that run is kelvane-run's machine in this process, whose screenshot
// and counters the test reads. A corrupted replacement leaves its texture as the game drew it.
// Each frame waits for the replacements its draws requested, so the pictures
// do not depend on how fast the pack worker decoded.
#include <gtest/gtest.h>

#include "runner.h"
#include "tests/hd_decode_wait.h"
#include "tests/shell/kelvane_child.h"
#include "shell/scoped_env.h"
#include "tests/png_picture.h"
#include "textures/hd_image.h"
#include "textures/hd_named.h"
#include "textures/hd_session.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace hd_roundtrip_gl_test {
namespace {

namespace fs = std::filesystem;

constexpr u32 kSceneFrame = 240;

std::vector<u8> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// A dump image twice its size (nearest), recoloured: red moves to blue and
// red is dropped, so that greys turn cyan and reds blue.
void edit(const fs::path& from, const fs::path& to) {
    const std::vector<u8> file = bytes_of(from);
    Image image;
    std::string error;
    ASSERT_TRUE(hd_image_decode(file.data(), file.size(), kHdImageDefaultBudget, &image, &error)) << from << error;
    const u32 w = image.width * 2, h = image.height * 2;
    std::vector<u8> out(size_t{w} * h * 4);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u8* p = &image.pixels[(size_t{y / 2} * image.width + x / 2) * 4];
            u8* q = &out[(size_t{y} * w + x) * 4];
            q[0] = 0, q[1] = p[1], q[2] = p[0], q[3] = p[3];
        }
    ASSERT_NE(stbi_write_png(to.c_str(), int(w), int(h), 4, out.data(), int(w * 4)), 0) << to;
}

class HdRoundTrip : public kelvane_child::KelvaneFolder {
protected:
    void SetUp() override {
        KelvaneFolder::SetUp();
        keep_display_ = true;
        add_demo();
        pack_ = root_ / "pack";
        fs::create_directories(pack_);
        // C16 textures are dumped too: the demo's brick is a 15-bit texture.
        std::ofstream(pack_ / "config.yaml") << "DumpC16Textures: true\n";
    }
    // The dump files (no temporary ones), sorted.
    std::vector<fs::path> dumped() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(pack_ / "dumps", ec))
            if (!e.path().filename().string().ends_with(".tmp")) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The kelvane program in a hidden window, dumping until the scene's
    // textures are written; its exit handler writes the rest.
    void dump() {
        std::string text;
        const int status = run_until_done({"--hidden-window", "--renderer", "software"},
                                          [&](const std::string&) { return dumped().size() >= 4; }, 600, &text,
                                          {"SDL_AUDIODRIVER=dummy", "PS1_BRASKEL_HD_TEXTURE_ROOT=" + pack_.string(),
                                           "PS1_BRASKEL_HD_DUMP=1"});
        EXPECT_EQ(status, 0) << text;
    }
    // Runs the demo to the scene with the pack's replacements on OpenGL at
    // scale 2; its standard output. The pack's counters at the scene frame
    // go to *diag.
    std::string replace(const fs::path& shot, HdDiag* diag) {
        ScopedEnv env;
        env.set("PS1_BRASKEL_HD_TEXTURE_ROOT", pack_.string());
        env.set("PS1_BRASKEL_HD_REPLACEMENTS", "1");
        env.unset("PS1_BRASKEL_HD_DUMP");
        RunnerConfig c;
        c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
        c.disc = DEMO_DISC_CUE;
        c.frames = kSceneFrame;
        c.opengl = true;
        c.scale = 2;
        c.shots.push_back({kSceneFrame, shot.string()});
        bool decoded = true;
        c.on_frame = [&](u32 frame) {
            decoded = decoded && hd_decode_wait::wait_for_requested_decodes();
            if (frame == kSceneFrame - 1) hd_diag(diag);
        };
        testing::internal::CaptureStdout();
        const RunnerResult r = runner_run(c);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(decoded) << "every requested replacement decodes or fails";
        EXPECT_EQ(r.frames, kSceneFrame);
        EXPECT_TRUE(r.halted.empty()) << r.halted;
        EXPECT_EQ(r.shots_failed, 0u);
        return out;
    }
    void expect_golden(const fs::path& shot, const std::string& name) {
        const fs::path golden = fs::path(KELVANE_SOURCE_DIR) / "tests/guest/demo/golden" / name;
        const png_picture::Picture want = png_picture::load_png(golden), got = png_picture::load_png(shot);
        ASSERT_FALSE(got.rgb.empty()) << shot;
        EXPECT_EQ(got.width, want.width) << golden;
        EXPECT_EQ(got.height, want.height);
        if (got.rgb != want.rgb) {
            const fs::path keep = fs::path(::testing::TempDir()) / name;
            fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
            ADD_FAILURE() << "the scene differs from " << golden << "; the run's picture is " << keep;
        }
    }

    fs::path pack_;
};

TEST_F(HdRoundTrip, EditedDumpsReplaceTheDemosTextures) {
    dump();
    const std::vector<fs::path> files = dumped();
    ASSERT_GE(files.size(), 4u) << "brick, crate, ball and font";
    const fs::path replacements = pack_ / "replacements";
    for (const fs::path& file : files) {
        HdReplacementKey key;
        ASSERT_TRUE(hd_parse_pack_file_name(file.filename().c_str(), &key)) << file;
        edit(file, replacements / file.filename());
        fs::remove(file);
    }

    const fs::path shot = root_ / "scene.png";
    HdDiag diag{};
    const std::string out = replace(shot, &diag);
    EXPECT_NE(out.find("': " + std::to_string(files.size()) + " replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    EXPECT_GT(diag.matched_draws, 0u);
    EXPECT_GT(diag.ready_draws, 0u);
    EXPECT_GT(diag.applied_draws, 0u);
    EXPECT_EQ(diag.decoded_images, files.size());
    expect_golden(shot, "hd_roundtrip_scene.png");

    // One replacement file corrupted: that texture is drawn as the game
    // made it, the others stay replaced, and the game runs on.
    const fs::path broken = replacements / files.front().filename();
    std::vector<u8> cut = bytes_of(broken);
    cut.resize(cut.size() / 2);
    std::ofstream(broken, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(cut.data()),
                                                                     static_cast<std::streamsize>(cut.size()));
    replace(shot, &diag);
    EXPECT_EQ(diag.decoded_images, files.size() - 1);
    expect_golden(shot, "hd_roundtrip_broken.png");
}

}  // namespace
}  // namespace hd_roundtrip_gl_test
