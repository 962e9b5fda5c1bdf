// The picture and GL debug commands on the GL backend (Xvfb, Mesa), in
// process: the debug server started by the test, the emulation thread's pump
// here, a client thread on the socket. The VRAM comparison right after a full
// pack, the peek's range check, the option mappings, and the internal-
// resolution screenshot at scale 2.
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/shell_diag.h"
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "tests/tools/kelvane-dbg/dbg_ask.h"

#include "free_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace debug_commands_gl_test {
namespace {

namespace fs = std::filesystem;

// The static initialiser runs once, so later calls get the same window. A failed creation is kept
// as null too, which is why the caller asserts on the result before using it.
HostWindow* test_window() {
    static HostWindow* window = [] {
        EXPECT_TRUE(host_video_init()) << host_get_error();
        HostWindow* w = host_create_window("debug commands gl test", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
        EXPECT_NE(w, nullptr) << host_get_error();
        return w;
    }();
    return window;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(DebugCommandsGl, VramDiffPeekOptionsAndHiresScreenshotOverTheSocket) {
    HostWindow* window = test_window();
    ASSERT_NE(window, nullptr);
    const fs::path old_cwd = fs::current_path();
    // The process id keeps test processes running at the same time out of each other's directory.
    // It becomes the working directory because the screenshot request below names a bare relative
    // path.
    const fs::path dir = fs::temp_directory_path() / ("kelvane_dbg_gl_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);

    // Set before the renderer starts, so it comes up at 2x. The 640 x 480 screenshot and the
    // effective scale of 2 expected below both depend on this.
    gl_direct_ops()->set_scale(2);
    testing::internal::CaptureStdout();
    const int ready = gl_renderer_init(window);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ready, 1) << out;
    gpu_reset(1);
    render_select_backend(RENDERER_OPENGL);
    render_use_backend(gl_direct_ops());
    backend_init(gpu_vram());
    backend_fill(0, 0, 320, 240, 0x7C1F);
    // This second fill covers x 40 to 139 and y 30 to 89 inside the first one, so the valid peek
    // at (40, 30) starts exactly on its corner and reads 0x03E0, not 0x7C1F.
    backend_fill(40, 30, 100, 60, 0x03E0);
    gpu_write_gp1(0x03000000);  // display on, 320 x 240 at (0, 0)
    gpu_write_gp1(0x08000001);
    sync_cpu();                 // the full pack

    const int port = test_free_loopback_port();
    dbg_server_start(port);
    std::map<std::string, std::string> replies;
    // The first peek asks for x 1020 to 1027, past the last VRAM column, 1023. The second leaves
    // out the height and is answered with one row.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"diff", "{\"cmd\":\"gl_vram_diff\",\"id\":1}"},
        {"peek", "{\"cmd\":\"gl_fbo_peek\",\"id\":2,\"x\":1020,\"w\":8}"},
        {"peek_ok", "{\"cmd\":\"gl_fbo_peek\",\"id\":3,\"x\":40,\"y\":30,\"w\":2}"},
        {"post_aa", "{\"cmd\":\"post_aa\",\"id\":4,\"mode\":7}"},
        {"dither3", "{\"cmd\":\"dithering\",\"id\":5,\"mode\":3}"},
        {"dither2", "{\"cmd\":\"dithering\",\"id\":6,\"mode\":2}"},
        {"lod", "{\"cmd\":\"texture_lod\",\"id\":7,\"aniso\":32}"},
        {"bloom", "{\"cmd\":\"bloom\",\"id\":8,\"strength\":\"0.8\"}"},
        {"hires", "{\"cmd\":\"screenshot_hires\",\"id\":9,\"path\":\"hires.png\"}"},
        {"video", "{\"cmd\":\"video_info\",\"id\":10}"},
    };
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (const auto& [name, request] : requests) replies[name] = dbg_ask::ask(port, request);
        done = true;
    });
    // Pumping has to come before the join: the client waits on replies that are produced here, so
    // joining first would leave both threads waiting. The map needs no lock, as it is read only
    // after the join.
    while (!done.load()) {
        dbg_server_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
    dbg_server_shutdown();

    // With no mismatch the box stays inverted: its left and top are the VRAM size, its right and
    // bottom are -1.
    EXPECT_TRUE(has(replies["diff"], "{\"id\":1,\"ok\":true,\"mismatches\":0,\"bbox\":[1024,512,-1,-1],")) << replies["diff"];
    EXPECT_EQ(replies["peek"], "{\"id\":2,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}\n");
    EXPECT_TRUE(has(replies["peek_ok"], "\"x\":40,\"y\":30,\"w\":2,\"h\":1,")) << replies["peek_ok"];
    // Each pixel is four hex digits, so two pixels of 0x03E0 give 03e003e0.
    EXPECT_TRUE(has(replies["peek_ok"], "\"hex\":\"03e003e0\"}")) << replies["peek_ok"];
    // Out-of-range modes come back as 0, while an anisotropy of 32 is lowered to 16. The bloom
    // strength was sent as a quoted string and reads as 0.
    EXPECT_TRUE(has(replies["post_aa"], "\"mode\":0,")) << replies["post_aa"];
    EXPECT_TRUE(has(replies["dither3"], "\"mode\":0}"));
    EXPECT_TRUE(has(replies["dither2"], "\"mode\":2}"));
    EXPECT_TRUE(has(replies["lod"], "\"mode\":0,\"aniso\":16}"));
    EXPECT_TRUE(has(replies["bloom"], "\"strength\":0.000,"));
    EXPECT_TRUE(has(replies["hires"], "\"path\":\"hires.png\",\"width\":640,\"height\":480,\"scale\":2}")) << replies["hires"];
    EXPECT_TRUE(has(replies["video"], "\"backend\":\"opengl\",")) << replies["video"];
    EXPECT_TRUE(has(replies["video"], "\"effective_scale\":2,")) << replies["video"];
    EXPECT_TRUE(has(replies["video"], "\"gl\":1,\"gl_max_dim\":")) << replies["video"];
    // The file's own header: IHDR width and height (big-endian) at bytes 16 and 20.
    std::ifstream png("hires.png", std::ios::binary);
    // Zeroed so that a missing or short file fails the size checks instead of comparing stray
    // bytes.
    unsigned char head[24] = {};
    png.read(reinterpret_cast<char*>(head), sizeof head);
    // 640 is 0x0280, so the last two bytes are 2 and 0x80: 2 x 256 + 128.
    EXPECT_EQ(head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19], 640);
    EXPECT_EQ(head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23], 480);

    // Options, scale and backend are process-wide, so they are put back for whatever test runs
    // next.
    gl_options_reset();
    gl_renderer_shutdown();
    gl_direct_ops()->set_scale(1);
    render_select_backend(RENDERER_SOFTWARE);
    render_use_backend(sw_backend_ops());
    sw_init(nullptr);
    gpu_reset(1);
    // Step out of the directory before deleting it.
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace debug_commands_gl_test
