// The scripted host, window side: a backend of the host window layer that
// needs no display. Tests install it, script what the host would answer
// (displays, dialog answers, the performance counter) and read back what the
// program asked of it (message boxes, windows, GL attributes, hints, the
// renderer's picture). Time moves only through delay and the script.
#pragma once

#include "platform/host_window.h"

#include "platform/host_double_scope.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct HostWindowDoubleDisplay {
    HostDisplayMode current;  // display_id is filled in by the double
    HostDisplayMode desktop;
    std::vector<HostDisplayMode> fullscreen_modes;
    HostRect bounds;
    HostRect usable_bounds;
};

struct HostWindowDoubleMessageBox {
    u32 flags = 0;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // empty for a simple box
    std::vector<u32> button_flags;     // HOST_MESSAGEBOX_BUTTON_*, one per button
    bool has_parent = false;
};

struct HostWindowDoubleWindow {
    u32 id = 0;
    std::string title;
    HostWindowFlags flags = 0;
    int w = 0, h = 0;  // size in points
    int x = 0, y = 0;
    int icon_w = 0, icon_h = 0;
    std::vector<u8> icon_rgba;  // the last icon set, tightly packed
    std::optional<HostDisplayMode> fullscreen_mode;
    HostDisplayId display = 1;
    bool destroyed = false;
    bool relative_mouse = false;         // relative mouse mode on
    bool refuse_relative_mouse = false;  // scripted: turning it on fails
};

struct HostWindowDoubleRenderer {
    HostWindowDoubleWindow* window = nullptr;
    int vsync = 0;
    int logical_w = 0, logical_h = 0;  // 0 x 0: no letterboxing
    std::vector<u32> target;           // ARGB, window size in pixels
    int target_w = 0, target_h = 0;
    u32 draw_color = 0xFF000000u;
    int presents = 0;
};

struct HostWindowDouble {
    // Scripted answers.
    std::vector<HostWindowDoubleDisplay> displays;  // id = index + 1; empty: no display
    HostDisplayId primary_display = 1;
    float window_pixel_density = 1.0f;  // pixels per point of every window
    std::string base_path;
    bool video_available = true;        // init_subsystem of video fails when false
    bool video_without_display = false; // video comes up on a driver that shows nothing
    bool message_boxes_fail = false;    // boxes report that they could not be shown
    std::deque<int> message_box_answers; // button ids, taken in order; empty: -1 (closed)
    bool file_dialog_available = true;
    std::deque<std::optional<std::string>> file_dialog_answers;  // nullopt: cancelled
    u64 ticks_ms = 0;  // the tick clock; moved by delay, with the performance counter
    HostWindowDoubleWindow* keyboard_focus = nullptr;
    u64 performance_counter = 0;
    u64 performance_frequency = 1000000;  // counter steps per second
    void (*on_delay)(u64 ticks_ms) = nullptr;  // called after every delay with the new time
    u32 present_ms = 0;  // every render present takes this long (moves the clocks)
    bool renderer_fails = false;
    bool zero_output_size = false;  // renderers report an output size of 0 x 0 (they still draw)
    bool gl_context_fails = false;
    // Swap intervals the driver refuses (a display server that refuses
    // adaptive sync: {-1}); each refusal is an error.
    std::vector<int> refused_swap_intervals;
    std::map<std::string, void*> gl_procs;  // proc lookup answers; others null
    std::string error = "";

    // Records.
    bool initialised = false;
    std::vector<HostWindowDoubleMessageBox> message_boxes;
    std::vector<std::string> file_dialog_titles;
    std::vector<std::pair<HostGLAttr, int>> gl_attributes;  // in call order
    std::map<std::string, std::string> hints;
    std::vector<u32> delays;  // ms of each delay call
    int gl_swaps = 0;
    int swap_interval = 0;
    std::vector<int> swap_interval_calls;  // every interval asked for, in order
    HostGLContext current_context = nullptr;
    std::vector<int> shared_contexts;  // the share attribute at each context creation
    bool cursor_shown = true;
    std::deque<HostWindowDoubleWindow> windows;  // stable addresses
    std::deque<HostWindowDoubleRenderer> renderers;
};

// Installs the double with a fresh state (one 1920 x 1080 display at 60 Hz)
// and returns that state; host_window_double_uninstall puts the SDL2 backend
// back.
HostWindowDouble& host_window_double_install();
void host_window_double_uninstall();
HostWindowDouble& host_window_double();
const HostWindowOps* host_window_double_ops();

// Installed for the scope of a test.
using HostWindowDoubleScope =
    HostDoubleScope<HostWindowDouble, host_window_double_install, host_window_double_uninstall>;

// The double's records behind a handle it gave out.
HostWindowDoubleWindow* host_window_double_window(HostWindow* window);
HostWindowDoubleRenderer* host_window_double_renderer(HostRenderer* renderer);
