// Host windows: message boxes and the open-file dialog, displays, windows
// (with keyboard focus and relative mouse mode), the OpenGL context, the 2D
// renderer, and time: ticks, the performance counter and delays. Gamepads,
// the keyboard, the mouse and events are platform/host_input.h.
// The calls are shaped like SDL3's (each public call names the SDL3 call it
// stands for) and go through the backend table HostWindowOps: the SDL2
// backend (host_window_sdl_ops, installed by default) or the scripted double
// of platform/host_window_double.h, the seam of the tests. Handles are opaque;
// under SDL2 a HostWindow is SDL's window. Nothing outside platform/ includes
// an SDL header. Main thread only.
//
// Where SDL2 differs from SDL3 the SDL2 table hides it: display ids are SDL2's
// display indices plus one (0 is "none"); refresh rates are whole numbers;
// pixel density comes from a window's size in pixels; window sync is an event
// pump; letterboxing is SDL2's logical size.
#pragma once

#include "kelvane/types.h"

#include <string>
#include <vector>

// Opaque handles; each implementation owns what they point at.
struct HostWindow;
struct HostRenderer;
struct HostTexture;
using HostGLContext = void*;
using HostDisplayId = u32;  // 0: none

// --- message boxes ----------------------------------------------------------
inline constexpr u32 HOST_MESSAGEBOX_ERROR = 0x10;
inline constexpr u32 HOST_MESSAGEBOX_WARNING = 0x20;
inline constexpr u32 HOST_MESSAGEBOX_INFORMATION = 0x40;
inline constexpr u32 HOST_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT = 0x80;
inline constexpr u32 HOST_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT = 0x1;
inline constexpr u32 HOST_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT = 0x2;

struct HostMessageBoxButton {
    u32 flags;  // HOST_MESSAGEBOX_BUTTON_*
    int button_id;
    const char* text;
};

struct HostMessageBoxData {
    u32 flags;  // HOST_MESSAGEBOX_* kind and order
    HostWindow* window;  // parent, may be null
    const char* title;
    const char* message;
    int num_buttons;
    const HostMessageBoxButton* buttons;
};

// --- open-file dialog -------------------------------------------------------
// One filter of the dialog: a description and glob patterns separated by ';'
// ("*.cue;*.bin").
struct HostFileFilter {
    const char* name;
    const char* pattern;
};

enum class HostDialogResult : u8 { Chosen, Cancelled, NotAvailable };

// --- displays ---------------------------------------------------------------
inline constexpr u32 HOST_PIXELFORMAT_ARGB8888 = 0x16362004;  // SDL's value
inline constexpr u32 HOST_PIXELFORMAT_RGBA32 = 0x16762004;    // R, G, B, A bytes in memory
inline constexpr u32 HOST_PIXELFORMAT_RGB24 = 0x17101803;

struct HostDisplayMode {
    HostDisplayId display_id = 0;
    u32 format = 0;
    int w = 0;  // in points
    int h = 0;
    float pixel_density = 1.0f;
    float refresh_rate = 0.0f;  // 0: unknown
};

struct HostRect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct HostFRect {
    float x = 0, y = 0, w = 0, h = 0;
};

// --- windows (SDL_WINDOW_* values) ------------------------------------------
inline constexpr u64 HOST_WINDOW_FULLSCREEN = 0x1;
inline constexpr u64 HOST_WINDOW_OPENGL = 0x2;
inline constexpr u64 HOST_WINDOW_HIDDEN = 0x8;
inline constexpr u64 HOST_WINDOW_BORDERLESS = 0x10;
inline constexpr u64 HOST_WINDOW_RESIZABLE = 0x20;
inline constexpr u64 HOST_WINDOW_MINIMIZED = 0x40;
inline constexpr u64 HOST_WINDOW_MAXIMIZED = 0x80;
inline constexpr u64 HOST_WINDOW_MOUSE_GRABBED = 0x100;
inline constexpr u64 HOST_WINDOW_INPUT_FOCUS = 0x200;
inline constexpr u64 HOST_WINDOW_MOUSE_FOCUS = 0x400;
inline constexpr u64 HOST_WINDOW_HIGH_PIXEL_DENSITY = 0x2000;
inline constexpr u64 HOST_WINDOW_MOUSE_CAPTURE = 0x4000;
inline constexpr u64 HOST_WINDOW_MOUSE_RELATIVE_MODE = 0x8000;
inline constexpr u64 HOST_WINDOW_ALWAYS_ON_TOP = 0x10000;
using HostWindowFlags = u64;

inline constexpr int HOST_WINDOWPOS_CENTERED = 0x2FFF0000;

// --- OpenGL -----------------------------------------------------------------
enum class HostGLAttr : u8 {
    RedSize, GreenSize, BlueSize, AlphaSize, DoubleBuffer, DepthSize, StencilSize,
    ContextMajorVersion, ContextMinorVersion, ContextFlags, ContextProfileMask, ShareWithCurrentContext,
};
inline constexpr int HOST_GL_CONTEXT_PROFILE_CORE = 0x1;
inline constexpr int HOST_GL_CONTEXT_PROFILE_COMPATIBILITY = 0x2;

// --- 2D renderer ------------------------------------------------------------
inline constexpr const char* HOST_HINT_RENDER_DRIVER = "SDL_RENDER_DRIVER";

enum class HostLogicalPresentation : u8 { Disabled, Letterbox };
enum class HostScaleMode : u8 { Nearest, Linear };
enum class HostBlendMode : u8 { None, Blend };
inline constexpr int HOST_TEXTUREACCESS_STREAMING = 1;

// An RGB24 picture read back from a renderer: 3 bytes a pixel, rows of pitch bytes.
struct HostImage {
    int w = 0;
    int h = 0;
    int pitch = 0;
    std::vector<u8> pixels;
};

// --- the backend table ---------------------------------------------------------
// Every slot is filled; the public calls below check their arguments first.
struct HostWindowOps {
    const char* name;

    bool (*init)();  // the video subsystem
    void (*quit)();
    bool (*video_without_display)();
    const char* (*get_error)();
    bool (*set_hint)(const char* name, const char* value, bool override_priority);

    bool (*show_simple_message_box)(u32 flags, const char* title, const char* message, HostWindow* window);
    bool (*show_message_box)(const HostMessageBoxData* data, int* button_id);
    HostDialogResult (*show_open_file_dialog)(const char* title, const HostFileFilter* filters, int filter_count,
                                              std::string* path);

    HostDisplayId (*get_primary_display)();
    HostDisplayId (*get_display_for_window)(HostWindow* window);
    bool (*get_current_display_mode)(HostDisplayId display, HostDisplayMode* mode);
    bool (*get_desktop_display_mode)(HostDisplayId display, HostDisplayMode* mode);
    std::vector<HostDisplayMode> (*get_fullscreen_display_modes)(HostDisplayId display);
    bool (*get_closest_fullscreen_display_mode)(HostDisplayId display, int w, int h, float refresh_rate,
                                                HostDisplayMode* mode);
    bool (*get_display_bounds)(HostDisplayId display, HostRect* rect);
    bool (*get_display_usable_bounds)(HostDisplayId display, HostRect* rect);
    std::string (*get_base_path)();

    HostWindow* (*create_window)(const char* title, int w, int h, HostWindowFlags flags);
    void (*destroy_window)(HostWindow* window);
    bool (*set_window_title)(HostWindow* window, const char* title);
    const char* (*get_window_title)(HostWindow* window);
    bool (*set_window_icon)(HostWindow* window, int w, int h, const u8* rgba, int pitch);
    bool (*get_window_size)(HostWindow* window, int* w, int* h);
    bool (*get_window_size_in_pixels)(HostWindow* window, int* w, int* h);
    bool (*set_window_size)(HostWindow* window, int w, int h);
    bool (*get_window_position)(HostWindow* window, int* x, int* y);
    bool (*set_window_position)(HostWindow* window, int x, int y);
    bool (*set_window_bordered)(HostWindow* window, bool bordered);
    bool (*set_window_resizable)(HostWindow* window, bool resizable);
    bool (*maximize_window)(HostWindow* window);
    bool (*restore_window)(HostWindow* window);
    bool (*sync_window)(HostWindow* window);
    bool (*set_window_fullscreen)(HostWindow* window, bool fullscreen);
    bool (*set_window_fullscreen_mode)(HostWindow* window, const HostDisplayMode* mode);
    bool (*show_cursor)(bool shown);
    bool (*cursor_visible)();
    HostWindowFlags (*get_window_flags)(HostWindow* window);
    u32 (*get_window_id)(HostWindow* window);
    HostWindow* (*get_keyboard_focus)();
    bool (*set_window_relative_mouse_mode)(HostWindow* window, bool on);
    bool (*get_window_relative_mouse_mode)(HostWindow* window);

    bool (*gl_set_attribute)(HostGLAttr attr, int value);
    void (*gl_reset_attributes)();
    HostGLContext (*gl_create_context)(HostWindow* window);
    bool (*gl_make_current)(HostWindow* window, HostGLContext context);
    bool (*gl_destroy_context)(HostGLContext context);
    void* (*gl_get_proc_address)(const char* name);
    bool (*gl_set_swap_interval)(int interval);
    bool (*gl_get_swap_interval)(int* interval);
    HostGLContext (*gl_get_current_context)();
    bool (*gl_get_drawable_size)(HostWindow* window, int* w, int* h);
    bool (*gl_swap_window)(HostWindow* window);

    HostRenderer* (*create_renderer)(HostWindow* window);
    void (*destroy_renderer)(HostRenderer* renderer);
    bool (*set_render_vsync)(HostRenderer* renderer, int vsync);
    bool (*set_render_logical_presentation)(HostRenderer* renderer, int w, int h, HostLogicalPresentation mode);
    bool (*get_render_output_size)(HostRenderer* renderer, int* w, int* h);
    bool (*get_render_logical_presentation)(HostRenderer* renderer, int* w, int* h);
    HostTexture* (*create_texture)(HostRenderer* renderer, u32 format, int access, int w, int h);
    void (*destroy_texture)(HostTexture* texture);
    bool (*set_texture_scale_mode)(HostTexture* texture, HostScaleMode mode);
    bool (*set_texture_blend_mode)(HostTexture* texture, HostBlendMode mode);
    bool (*update_texture)(HostTexture* texture, const HostRect* rect, const void* pixels, int pitch);
    bool (*set_render_draw_color)(HostRenderer* renderer, u8 r, u8 g, u8 b, u8 a);
    bool (*set_render_draw_blend_mode)(HostRenderer* renderer, HostBlendMode mode);
    bool (*render_clear)(HostRenderer* renderer);
    bool (*render_fill_rect)(HostRenderer* renderer, const HostFRect* rect);
    bool (*render_rect)(HostRenderer* renderer, const HostFRect* rect);
    bool (*render_texture)(HostRenderer* renderer, HostTexture* texture, const HostFRect* src, const HostFRect* dst);
    bool (*render_read_pixels)(HostRenderer* renderer, HostImage* out);
    bool (*render_present)(HostRenderer* renderer);

    u64 (*get_performance_counter)();
    u64 (*get_performance_frequency)();
    void (*delay)(u32 ms);
    u32 (*get_ticks)();
    u64 (*get_ticks_ns)();
};

// Installs a backend table; null puts the SDL2 backend back.
void host_window_set_ops(const HostWindowOps* ops);
const HostWindowOps* host_window_ops();
const HostWindowOps* host_window_sdl_ops();

// --- subsystem, errors, hints -----------------------------------------------
bool host_video_init();  // SDL_InitSubSystem (SDL_INIT_VIDEO)
void host_video_quit();  // SDL_QuitSubSystem (SDL_INIT_VIDEO)
// SDL_GetCurrentVideoDriver against the drivers that draw nowhere: true when
// the video subsystem came up on one (SDL's offscreen or dummy driver) that
// nobody asked for by name, which SDL2 falls back to when no display server
// answers. A window opened then is never seen.
bool host_video_without_display();
const char* host_get_error();  // SDL_GetError; never null
bool host_set_hint(const char* name, const char* value);           // SDL_SetHint
bool host_set_hint_override(const char* name, const char* value);  // SDL_SetHintWithPriority, override

// --- message boxes and the open-file dialog ---------------------------------
// SDL_ShowSimpleMessageBox: false when the box could not be shown.
bool host_show_simple_message_box(u32 flags, const char* title, const char* message, HostWindow* window);
// SDL_ShowMessageBox: *button_id is the pressed button's id, or -1 when the
// box was closed or could not be shown.
bool host_show_message_box(const HostMessageBoxData* data, int* button_id);
// SDL_ShowOpenFileDialog, modal: on Chosen *path holds an existing file;
// otherwise *path is untouched. NotAvailable when the system offers none.
HostDialogResult host_show_open_file_dialog(const char* title, const HostFileFilter* filters, int filter_count,
                                            std::string* path);

// --- displays ---------------------------------------------------------------
HostDisplayId host_get_primary_display();                        // SDL_GetPrimaryDisplay: 0 without one
HostDisplayId host_get_display_for_window(HostWindow* window);   // SDL_GetDisplayForWindow: 0 on failure
bool host_get_current_display_mode(HostDisplayId display, HostDisplayMode* mode);  // SDL_GetCurrentDisplayMode
bool host_get_desktop_display_mode(HostDisplayId display, HostDisplayMode* mode);  // SDL_GetDesktopDisplayMode
std::vector<HostDisplayMode> host_get_fullscreen_display_modes(HostDisplayId display);  // SDL_GetFullscreenDisplayModes
bool host_get_closest_fullscreen_display_mode(HostDisplayId display, int w, int h, float refresh_rate,
                                              HostDisplayMode* mode);  // SDL_GetClosestFullscreenDisplayMode
bool host_get_display_bounds(HostDisplayId display, HostRect* rect);         // SDL_GetDisplayBounds
bool host_get_display_usable_bounds(HostDisplayId display, HostRect* rect);  // SDL_GetDisplayUsableBounds
// SDL_GetBasePath: the application's folder with a trailing '/', "" when
// unknown (SDL2's copy is freed inside).
std::string host_get_base_path();

// --- windows ----------------------------------------------------------------
HostWindow* host_create_window(const char* title, int w, int h, HostWindowFlags flags);  // SDL_CreateWindow, centred
void host_destroy_window(HostWindow* window);                                  // SDL_DestroyWindow
bool host_set_window_title(HostWindow* window, const char* title);             // SDL_SetWindowTitle
const char* host_get_window_title(HostWindow* window);                         // SDL_GetWindowTitle ("" without a window)
// SDL_SetWindowIcon with an RGBA32 surface of these pixels (pitch bytes a row).
bool host_set_window_icon(HostWindow* window, int w, int h, const u8* rgba, int pitch);
bool host_get_window_size(HostWindow* window, int* w, int* h);            // SDL_GetWindowSize
bool host_get_window_size_in_pixels(HostWindow* window, int* w, int* h);  // SDL_GetWindowSizeInPixels
bool host_set_window_size(HostWindow* window, int w, int h);              // SDL_SetWindowSize
bool host_get_window_position(HostWindow* window, int* x, int* y);        // SDL_GetWindowPosition
bool host_set_window_position(HostWindow* window, int x, int y);          // SDL_SetWindowPosition
bool host_set_window_bordered(HostWindow* window, bool bordered);         // SDL_SetWindowBordered
bool host_set_window_resizable(HostWindow* window, bool resizable);       // SDL_SetWindowResizable
bool host_maximize_window(HostWindow* window);                            // SDL_MaximizeWindow
bool host_restore_window(HostWindow* window);                             // SDL_RestoreWindow
bool host_sync_window(HostWindow* window);                                // SDL_SyncWindow
bool host_set_window_fullscreen(HostWindow* window, bool fullscreen);     // SDL_SetWindowFullscreen
// SDL_SetWindowFullscreenMode: the mode of exclusive fullscreen; null for
// fullscreen on the desktop's mode.
bool host_set_window_fullscreen_mode(HostWindow* window, const HostDisplayMode* mode);
HostWindowFlags host_get_window_flags(HostWindow* window);  // SDL_GetWindowFlags: 0 for null
u32 host_get_window_id(HostWindow* window);                  // SDL_GetWindowID: 0 for null
HostWindow* host_get_keyboard_focus();                       // SDL_GetKeyboardFocus: null for none
// SDL_SetWindowRelativeMouseMode / SDL_GetWindowRelativeMouseMode. Under
// SDL2, whose mode is global, the layer remembers which window asked for it.
bool host_set_window_relative_mouse_mode(HostWindow* window, bool on);
bool host_get_window_relative_mouse_mode(HostWindow* window);
bool host_show_cursor();    // SDL_ShowCursor
bool host_hide_cursor();    // SDL_HideCursor
bool host_cursor_visible(); // SDL_CursorVisible

// --- OpenGL -----------------------------------------------------------------
bool host_gl_set_attribute(HostGLAttr attr, int value);   // SDL_GL_SetAttribute
void host_gl_reset_attributes();                          // SDL_GL_ResetAttributes
HostGLContext host_gl_create_context(HostWindow* window); // SDL_GL_CreateContext
bool host_gl_make_current(HostWindow* window, HostGLContext context);  // SDL_GL_MakeCurrent
bool host_gl_destroy_context(HostGLContext context);      // SDL_GL_DestroyContext
void* host_gl_get_proc_address(const char* name);         // SDL_GL_GetProcAddress
bool host_gl_set_swap_interval(int interval);             // SDL_GL_SetSwapInterval
bool host_gl_get_swap_interval(int* interval);            // SDL_GL_GetSwapInterval: false when unknown
HostGLContext host_gl_get_current_context();              // SDL_GL_GetCurrentContext: null for none
// SDL_GL_CreateContext with SDL_GL_SHARE_WITH_CURRENT_CONTEXT set around the
// call: the new context shares objects with the current one.
HostGLContext host_gl_create_shared_context(HostWindow* window);
// The window's drawable in pixels (SDL2's SDL_GL_GetDrawableSize; SDL3 reads
// the window's size in pixels).
bool host_gl_get_drawable_size(HostWindow* window, int* w, int* h);
bool host_gl_swap_window(HostWindow* window);             // SDL_GL_SwapWindow

// --- 2D renderer ------------------------------------------------------------
// SDL_CreateRenderer with no name: HOST_HINT_RENDER_DRIVER picks the driver.
HostRenderer* host_create_renderer(HostWindow* window);
void host_destroy_renderer(HostRenderer* renderer);           // SDL_DestroyRenderer
bool host_set_render_vsync(HostRenderer* renderer, int vsync);  // SDL_SetRenderVSync
bool host_set_render_logical_presentation(HostRenderer* renderer, int w, int h,
                                          HostLogicalPresentation mode);  // SDL_SetRenderLogicalPresentation
bool host_get_render_output_size(HostRenderer* renderer, int* w, int* h);  // SDL_GetRenderOutputSize
// SDL_GetRenderLogicalPresentation's size: 0 x 0 when none is set.
bool host_get_render_logical_presentation(HostRenderer* renderer, int* w, int* h);
// SDL_CreateTexture: HOST_PIXELFORMAT_ARGB8888 and HOST_TEXTUREACCESS_STREAMING only.
HostTexture* host_create_texture(HostRenderer* renderer, u32 format, int access, int w, int h);
void host_destroy_texture(HostTexture* texture);                            // SDL_DestroyTexture
bool host_set_texture_scale_mode(HostTexture* texture, HostScaleMode mode); // SDL_SetTextureScaleMode
bool host_set_texture_blend_mode(HostTexture* texture, HostBlendMode mode); // SDL_SetTextureBlendMode
// SDL_UpdateTexture; rect null: the whole texture.
bool host_update_texture(HostTexture* texture, const HostRect* rect, const void* pixels, int pitch);
bool host_set_render_draw_color(HostRenderer* renderer, u8 r, u8 g, u8 b, u8 a);   // SDL_SetRenderDrawColor
bool host_set_render_draw_blend_mode(HostRenderer* renderer, HostBlendMode mode);  // SDL_SetRenderDrawBlendMode
bool host_render_clear(HostRenderer* renderer);                                    // SDL_RenderClear
bool host_render_fill_rect(HostRenderer* renderer, const HostFRect* rect);         // SDL_RenderFillRect
bool host_render_rect(HostRenderer* renderer, const HostFRect* rect);              // SDL_RenderRect
// SDL_RenderTexture; src null: the whole texture, dst null: the whole target.
bool host_render_texture(HostRenderer* renderer, HostTexture* texture, const HostFRect* src, const HostFRect* dst);
// SDL_RenderReadPixels of the whole target, converted to RGB24.
bool host_render_read_pixels(HostRenderer* renderer, HostImage* out);
bool host_render_present(HostRenderer* renderer);  // SDL_RenderPresent

// --- time -------------------------------------------------------------------
u64 host_get_performance_counter();    // SDL_GetPerformanceCounter
u64 host_get_performance_frequency();  // SDL_GetPerformanceFrequency
void host_delay(u32 ms);               // SDL_Delay
// Milliseconds since the backend started, in 32 bits (wraps after 49 days:
// compare by signed difference), and nanoseconds on the clock of event time
// stamps (under SDL2 its millisecond stamps, scaled).
u32 host_get_ticks();     // SDL_GetTicks
u64 host_get_ticks_ns();  // SDL_GetTicksNS
