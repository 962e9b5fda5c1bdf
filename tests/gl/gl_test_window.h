// A hidden OpenGL window of the test display (Xvfb) for a GL test file (each
// file keeps its own, made on first use), and the renderer started on it.
#pragma once

#include "gl/gl_renderer.h"
#include "platform/host_window.h"

#include <string>

#include <gtest/gtest.h>

inline HostWindow* gl_test_window_make(const char* title, int w, int h) {
    EXPECT_TRUE(host_video_init()) << host_get_error();
    HostWindow* made = host_create_window(title, w, h, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    EXPECT_NE(made, nullptr) << host_get_error();
    return made;
}

// The GL renderer started on the window, its start-up lines kept out of the
// test's output unless it cannot start.
inline bool gl_test_renderer_start(HostWindow* window) {
    testing::internal::CaptureStdout();
    const bool ready = gl_renderer_init(window) == 1;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << out;
    return ready;
}
