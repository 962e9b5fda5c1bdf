// gpu_render: renders a GP0/GP1 scene file to a PNG through the GPU and the
// software rasterizer.
//   gpu_render [--scale N] [--vram] [--renderer software|opengl] scene.txt out.png
#include "render.h"

#include "gl/gl_renderer.h"
#include "platform/host_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Returns the exit status for bad arguments, so main can print the text and leave in one
// statement.
int usage() {
    std::fprintf(stderr, "usage: gpu_render [--scale 1..4] [--vram] [--renderer software|opengl] scene out.png\n");
    return 2;
}

}  // namespace

// Reads the scene file before any window is created, so a wrong path fails early with status 2.
// Failures in OpenGL setup, rendering or writing return 1.
int main(int argc, char** argv) {
    GpuRenderOptions options;
    const char* paths[2] = {nullptr, nullptr};
    int n = 0;
    for (int i = 1; i < argc; ++i) {
        // When the value is missing, the i + 1 check fails and the option falls through to the
        // usage message instead of reading past the arguments.
        if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long s = std::strtol(argv[++i], &end, 10);
            if (*end != 0 || s < 1 || s > 4) return usage();
            options.scale = static_cast<int>(s);
        } else if (std::strcmp(argv[i], "--renderer") == 0 && i + 1 < argc) {
            ++i;
            if (std::strcmp(argv[i], "opengl") == 0)
                options.opengl = true;
            else if (std::strcmp(argv[i], "software") != 0)
                return usage();
        } else if (std::strcmp(argv[i], "--vram") == 0) {
            options.whole_vram = true;
        } else if (argv[i][0] != '-' && n < 2) {
            // The first path is the scene and the second the PNG; a third path, or an unknown
            // option, ends in the usage message.
            paths[n++] = argv[i];
        } else {
            return usage();
        }
    }
    if (n != 2) return usage();
    std::ifstream f(paths[0]);
    if (!f) {
        std::fprintf(stderr, "gpu_render: cannot open %s\n", paths[0]);
        return 2;
    }
    std::stringstream text;
    text << f.rdbuf();
    HostWindow* window = nullptr;
    if (options.opengl) {
        // The OpenGL renderer draws at native resolution here.
        if (!host_video_init() ||
            !(window = host_create_window("gpu_render", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN))) {
            std::fprintf(stderr, "gpu_render: no OpenGL window: %s\n", host_get_error());
            return 1;
        }
        // Overrides any --scale value, wherever it stood on the command line.
        options.scale = 1;
        if (!gl_renderer_init(window)) {
            std::fprintf(stderr, "gpu_render: the OpenGL renderer could not start\n");
            return 1;
        }
    }
    // Ties the OpenGL teardown to scope, so each return below runs it. The renderer is shut down
    // before its window is destroyed. With the software renderer the window is null and the
    // destructor does nothing.
    struct GlEnd {
        HostWindow* window;
        ~GlEnd() {
            if (!window) return;
            gl_renderer_shutdown();
            host_destroy_window(window);
        }
    } gl_end{window};
    const GpuRenderImage img = gpu_render_scene(text.str(), options);
    if (!img.ok) {
        std::fprintf(stderr, "gpu_render: %s\n", img.error.c_str());
        return 1;
    }
    if (!gpu_render_write_png(paths[1], img)) {
        std::fprintf(stderr, "gpu_render: cannot write %s\n", paths[1]);
        return 1;
    }
    std::printf("%s: %dx%d\n", paths[1], img.width, img.height);
    return 0;
}
