// The reviewed scenes of the software rasterizer drawn by the OpenGL
// renderer's direct backend: the same GP0 streams, the display areas read
// back and compared: a pixel may differ by one 5-bit step per channel or
// take a neighbour's colour, for at most 1 % of the pixels beyond a step,
// except where the bounds below say otherwise.
#include "gl/gl_renderer.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"
#include "render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace gpu_render_gl_test {
namespace {

std::string read_scene(const std::string& name) {
    std::ifstream f(std::string(KELVANE_SOURCE_DIR) + "/tests/gpu/sw/scenes/" + name + ".gpu");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool within_step(const u8* a, const u8* b) {
    for (int c = 0; c < 3; ++c)
        if (std::abs((a[c] >> 3) - (b[c] >> 3)) > 1) return false;
    return true;
}

TEST(GpuRenderOpenGl, ScenesMatchTheSoftwareRasterizer) {
    ASSERT_TRUE(host_video_init()) << host_get_error();
    HostWindow* window = host_create_window("gpu_render test", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << host_get_error();
    testing::internal::CaptureStdout();
    const int ready = gl_renderer_init(window);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ready, 1) << out;
    // Measured bounds where the scenes leave the rule: Gouraud colours step
    // differently (the software rasterizer truncates twice toward the start
    // vertex), and the textured scene's triangles sample texels one step
    // away in u or v from a texture whose neighbours differ completely.
    struct Bound {
        const char* scene;
        int percent, unexplained;
    };
    const Bound bounds[] = {{"flat", 1, 0}, {"gouraud", 4, 2}, {"textured", 4, 48}, {"blended", 1, 2}, {"display24", 1, 0}};
    for (const Bound& b : bounds) {
        const char* scene = b.scene;
        GpuRenderOptions sw_options, gl_options;
        gl_options.opengl = true;
        const GpuRenderImage want = gpu_render_scene(read_scene(scene), sw_options);
        const GpuRenderImage got = gpu_render_scene(read_scene(scene), gl_options);
        ASSERT_TRUE(want.ok && got.ok) << scene << ": " << want.error << got.error;
        ASSERT_EQ(got.width, want.width) << scene;
        ASSERT_EQ(got.height, want.height) << scene;
        int differing = 0, unexplained = 0;
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x) {
                const u8* g = &got.rgb[(static_cast<size_t>(y) * want.width + x) * 3];
                if (within_step(&want.rgb[(static_cast<size_t>(y) * want.width + x) * 3], g)) continue;
                ++differing;
                bool neighbour = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx >= 0 && ny >= 0 && nx < want.width && ny < want.height &&
                            within_step(&want.rgb[(static_cast<size_t>(ny) * want.width + nx) * 3], g))
                            neighbour = true;
                    }
                unexplained += neighbour ? 0 : 1;
            }
        EXPECT_LE(unexplained, b.unexplained) << scene;
        EXPECT_LE(differing * 100, want.width * want.height * b.percent) << scene << ": " << differing;
    }
    render_use_backend(sw_backend_ops());
    gl_renderer_shutdown();
    host_destroy_window(window);
}

}  // namespace
}  // namespace gpu_render_gl_test
