// Reviewed golden pictures: scenes of GP0 words rendered through the GPU, the
// renderer front and the software rasterizer, compared pixel for pixel.
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "render.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kDir = std::string(KELVANE_SOURCE_DIR) + "/tests/gpu/sw/";

// A file that cannot be opened yields an empty string, not a failure at this point.
std::string read_scene(const std::string& name) {
    std::ifstream f(kDir + "scenes/" + name + ".gpu");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The tests render at several scales through shared renderer state, so each one hands back scale 1
// and the software backend to whatever runs next.
class SwGolden : public ::testing::Test {
protected:
    void TearDown() override {
        backend_set_scale(1);
        render_select_backend(RENDERER_SOFTWARE);
    }
};

TEST_F(SwGolden, ScenesMatchTheirReviewedPictures) {
    const struct {
        const char* scene;
        int scale;
    } cases[] = {{"flat", 1},     {"flat", 2},    {"gouraud", 1},  {"gouraud", 2},
                 {"textured", 1}, {"textured", 2}, {"blended", 1}, {"blended", 2},
                 {"display24", 1}};
    for (const auto& c : cases) {
        // The picture's name carries the scale: "flat" at scale 2 is compared with
        // golden/flat_s2.png.
        const std::string name = std::string(c.scene) + "_s" + std::to_string(c.scale);
        GpuRenderOptions options;
        options.scale = c.scale;
        const GpuRenderImage img = gpu_render_scene(read_scene(c.scene), options);
        ASSERT_TRUE(img.ok) << name << ": " << img.error;
        int w = 0, h = 0, n = 0;
        // The last argument forces three channels per pixel, the layout of img.rgb, whatever the
        // file holds; n only reports the file's own count.
        stbi_uc* golden =
            stbi_load((kDir + "golden/" + name + ".png").c_str(), &w, &h, &n, 3);
        ASSERT_NE(golden, nullptr) << name;
        EXPECT_EQ(w, img.width) << name;
        EXPECT_EQ(h, img.height) << name;
        // The loop indexes golden by the size of img.rgb, so it may run only when both pictures
        // have the same dimensions.
        if (w == img.width && h == img.height) {
            // Differing colour bytes are summed and reported once, which keeps a broken scene from
            // printing a failure for each byte.
            int differing = 0;
            for (size_t i = 0; i < img.rgb.size(); ++i) differing += golden[i] != img.rgb[i];
            EXPECT_EQ(differing, 0) << name;
        }
        stbi_image_free(golden);
    }
}

// Scales 3 and 4 draw the same picture as scale 1, each pixel a block, for
// rectangles and lines (triangles get finer edges).
TEST_F(SwGolden, HigherScalesBlockUpRectanglesAndLines) {
    // The scene is cut at its "# triangle" marker, so shapes that need triangles must stay below
    // that line in the file; without the marker the whole scene would be kept. A 12 by 10
    // rectangle at (4, 34) and a line from (0, 0) to (47, 20) are then added.
    const std::string scene = read_scene("flat").substr(0, read_scene("flat").find("# triangle")) +
                              "gp0 6080E0E0 00220004 000A000C\n"
                              "gp0 40FFFFFF 00000000 0014002F\n";
    GpuRenderOptions one;
    const GpuRenderImage base = gpu_render_scene(scene, one);
    for (int s : {3, 4}) {
        GpuRenderOptions o;
        o.scale = s;
        const GpuRenderImage big = gpu_render_scene(scene, o);
        ASSERT_EQ(big.width, base.width * s);
        // A sample of the pixels is compared, each with the base pixel its block comes from: at
        // scale 4, (9, 10) must equal (2, 2) of the base picture.
        for (int y = 0; y < big.height; y += 5)
            for (int x = 0; x < big.width; x += 3)
                ASSERT_EQ(big.rgb[(static_cast<size_t>(y) * big.width + x) * 3],
                          base.rgb[(static_cast<size_t>(y / s) * base.width + x / s) * 3])
                    << s << ": " << x << "," << y;
    }
}

// The same scene with E1h bit 9 (dithering) set in every draw-mode word.
std::string with_dither_bit(const std::string& scene) {
    std::istringstream in(scene);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w, rebuilt;
        while (words >> w) {
            // Only eight-character words starting with E1 are changed, for example E1000000 to
            // E1000200. Other words pass through, with the spacing between them reduced to one
            // blank.
            if (w.size() == 8 && (w.rfind("E1", 0) == 0 || w.rfind("e1", 0) == 0)) {
                char buf[9];
                std::snprintf(buf, sizeof buf, "%08X",
                              static_cast<unsigned>(std::stoul(w, nullptr, 16) | 0x200));
                w = buf;
            }
            rebuilt += (rebuilt.empty() ? "" : " ") + w;
        }
        out += rebuilt + "\n";
        // A draw-mode word is also inserted after a line holding E3000000, so a scene without an
        // E1h word of its own still gets the bit set.
        if (line.find("E3000000") != std::string::npos) out += "gp0 E1000200\n";
    }
    return out;
}

// The backend never dithers: pixels drawn with E1h bit 9 set equal the others.
TEST_F(SwGolden, DitherBitChangesNothing) {
    for (const char* name : {"gouraud", "textured", "blended"}) {
        const std::string scene = read_scene(name);
        const std::string dithered = with_dither_bit(scene);
        // Guards the comparison below: had the rewrite set no bit, the scene would only be
        // compared with itself.
        ASSERT_NE(dithered.find("E1000200"), std::string::npos);
        for (int s : {1, 2}) {
            GpuRenderOptions o;
            o.scale = s;
            const GpuRenderImage a = gpu_render_scene(scene, o);
            const GpuRenderImage b = gpu_render_scene(dithered, o);
            ASSERT_TRUE(a.ok && b.ok) << name;
            EXPECT_EQ(a.rgb, b.rgb) << name << " at scale " << s;
        }
    }
}

// Lines count from 1. The valid first line shows that the number belongs to the offending line and
// not to the start of the scene.
TEST_F(SwGolden, SceneErrorsNameTheLine) {
    const GpuRenderImage img = gpu_render_scene("gp0 E1000000\nbogus 12\n", GpuRenderOptions{});
    EXPECT_FALSE(img.ok);
    EXPECT_EQ(img.error, "line 2: unknown directive: bogus");
}

}  // namespace
