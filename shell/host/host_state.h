// The host side the start-up brings up and the shutdown releases: the
// renderer choice, the window, the 2D present path, the CPU present buffer
// and the audio device. One record for the process, set on the main thread
// before the frame hook is registered and read by the frame step, the
// presenter and the shutdown.
#pragma once

#include "kelvane/types.h"

#include <vector>

struct HostWindow;
struct HostRenderer;
struct HostTexture;

struct ShellHost {
    // The renderer kind actually selected: 0 software, 1 opengl, 2 vulkan.
    int renderer = 0;
    // The supersampling factor and ratio are the resolution's (resolution.h);
    // this is the factor the backend took.
    int effective_scale = 1;         // read back from the backend
    int internal_lines = 0;          // the line choice (-1 "display", 0 none)
    int reference_lines = 0;
    int post_aa = 0;                 // 0 off, 1 fxaa, 2 fxaa_hq
    int fullscreen = 0;              // 0..2
    int texture_filter = 0;
    int frame_generation_method = 0;  // 0 redraw, 1 reprojection
    // What the precise-geometry configuration decided.
    int geometry = 0, perspective = 0, cpu_tracking = 0, culling = 0;
    bool dynamic_resolution = false;
    bool internal_scaling = true;
    bool high_dpi = false;
    bool widescreen = false;
    bool gl_initialised = false;
    bool vulkan_initialised = false;
    // The three netplay presentation flags and the forced CPU present path.
    bool netplay_dual_raster = false;
    bool netplay_sw_authority = false;
    bool netplay_presentation = false;
    bool netplay_scale1 = false;  // the software presenter works at scale 1
    bool forced_cpu_present = false;
    bool vsync_forced_off = false;  // netplay lockstep
    bool sdl_video = false;         // the host video subsystem is up
    int swap_interval = 1;
    HostWindow* window = nullptr;
    HostWindow* hidden_window = nullptr;  // the hidden OpenGL validation window
    HostRenderer* renderer2d = nullptr;
    HostTexture* texture = nullptr;
    int texture_w = 0, texture_h = 0;
    int logical_w = 0, logical_h = 0;
    std::vector<u32> present_buffer;  // the CPU present buffer, in pixels
    u32 audio_device = 0;             // 0: none open
    bool audio_started = false;       // the host audio layer was brought up
};

ShellHost& shell_host();
// Back to the values before any start-up (tests).
void shell_host_reset_for_tests();
