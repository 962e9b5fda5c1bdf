// The public host window calls: argument checks, then the installed backend.
#include "platform/host_window.h"

namespace {
// Null stands for the SDL2 table, so the calls below work before anything has been installed.
const HostWindowOps* g_ops = nullptr;
// Looked up afresh on each call, so a newly installed table takes effect from the next call on.
// Handles made by the previous table are not converted.
const HostWindowOps& ops() { return g_ops ? *g_ops : *host_window_sdl_ops(); }
}  // namespace

// Keeps the pointer, not a copy: the table must stay alive until another one, or null, is
// installed.
void host_window_set_ops(const HostWindowOps* ops) { g_ops = ops; }
// Returns the table in force, the SDL2 one when g_ops is null, so a caller can save it and hand it
// back to host_window_set_ops later.
const HostWindowOps* host_window_ops() { return &ops(); }

bool host_video_init() { return ops().init(); }
void host_video_quit() { ops().quit(); }
bool host_video_without_display() { return ops().video_without_display(); }
// Turns a backend's null into an empty string, so callers can print the result without a test.
const char* host_get_error() {
    const char* e = ops().get_error();
    return e ? e : "";
}
// A null name or value gives false without reaching the backend. The last argument asks for normal
// priority; host_set_hint_override passes true through the same slot.
bool host_set_hint(const char* name, const char* value) { return name && value && ops().set_hint(name, value, false); }
bool host_set_hint_override(const char* name, const char* value) {
    return name && value && ops().set_hint(name, value, true);
}
// Showing and hiding share one backend slot, told apart by the flag.
bool host_show_cursor() { return ops().show_cursor(true); }
bool host_hide_cursor() { return ops().show_cursor(false); }

bool host_show_simple_message_box(u32 flags, const char* title, const char* message, HostWindow* window) {
    return ops().show_simple_message_box(flags, title, message, window);
}
// Refuses a negative button count, or a positive one without an array; zero buttons with a null
// array passes. For example, num_buttons 2 with buttons null sets *button_id to -1 and returns
// false, so the caller never reads a stale id as a press. button_id itself may be null on this
// path.
bool host_show_message_box(const HostMessageBoxData* data, int* button_id) {
    if (!data || data->num_buttons < 0 || (data->num_buttons > 0 && !data->buttons)) {
        if (button_id) *button_id = -1;
        return false;
    }
    return ops().show_message_box(data, button_id);
}
HostDialogResult host_show_open_file_dialog(const char* title, const HostFileFilter* filters, int filter_count,
                                            std::string* path) {
    // Unusable filters are dropped instead of failing the call: a count of 3 with a null array
    // becomes 0, and the dialog is still asked for, unfiltered.
    if (filter_count < 0 || (filter_count > 0 && !filters)) filter_count = 0;
    return ops().show_open_file_dialog(title ? title : "", filters, filter_count, path);
}
HostDisplayId host_get_primary_display() { return ops().get_primary_display(); }
// A null window gives 0, the id that means no display.
HostDisplayId host_get_display_for_window(HostWindow* window) {
    return window ? ops().get_display_for_window(window) : 0;
}
// Here and in the display queries below, only the output pointer is tested. The display id goes
// through as given, 0 included, and the backend decides what to answer.
bool host_get_current_display_mode(HostDisplayId display, HostDisplayMode* mode) {
    return mode && ops().get_current_display_mode(display, mode);
}
bool host_get_desktop_display_mode(HostDisplayId display, HostDisplayMode* mode) {
    return mode && ops().get_desktop_display_mode(display, mode);
}
std::vector<HostDisplayMode> host_get_fullscreen_display_modes(HostDisplayId display) {
    return ops().get_fullscreen_display_modes(display);
}
bool host_get_closest_fullscreen_display_mode(HostDisplayId display, int w, int h, float refresh_rate,
                                              HostDisplayMode* mode) {
    return mode && ops().get_closest_fullscreen_display_mode(display, w, h, refresh_rate, mode);
}
bool host_get_display_bounds(HostDisplayId display, HostRect* rect) {
    return rect && ops().get_display_bounds(display, rect);
}
bool host_get_display_usable_bounds(HostDisplayId display, HostRect* rect) {
    return rect && ops().get_display_usable_bounds(display, rect);
}
std::string host_get_base_path() { return ops().get_base_path(); }
HostWindow* host_create_window(const char* title, int w, int h, HostWindowFlags flags) {
    return ops().create_window(title, w, h, flags);
}
// Null is ignored, so cleanup code can call this for a window that was never created.
void host_destroy_window(HostWindow* window) {
    if (window) ops().destroy_window(window);
}
bool host_set_window_title(HostWindow* window, const char* title) {
    return window && ops().set_window_title(window, title);
}
// The empty string for a null window is a literal, so it must not be freed; otherwise the
// backend's own pointer is returned as it is.
const char* host_get_window_title(HostWindow* window) { return window ? ops().get_window_title(window) : ""; }
bool host_set_window_icon(HostWindow* window, int w, int h, const u8* rgba, int pitch) {
    return window && ops().set_window_icon(window, w, h, rgba, pitch);
}
// Only the window is tested here; w and h reach the backend unchanged, as in the other size and
// position getters that take a window, except host_gl_get_drawable_size.
bool host_get_window_size(HostWindow* window, int* w, int* h) {
    return window && ops().get_window_size(window, w, h);
}
bool host_get_window_size_in_pixels(HostWindow* window, int* w, int* h) {
    return window && ops().get_window_size_in_pixels(window, w, h);
}
bool host_set_window_size(HostWindow* window, int w, int h) {
    return window && ops().set_window_size(window, w, h);
}
bool host_get_window_position(HostWindow* window, int* x, int* y) {
    return window && ops().get_window_position(window, x, y);
}
bool host_set_window_position(HostWindow* window, int x, int y) {
    return window && ops().set_window_position(window, x, y);
}
bool host_set_window_bordered(HostWindow* window, bool bordered) {
    return window && ops().set_window_bordered(window, bordered);
}
bool host_set_window_resizable(HostWindow* window, bool resizable) {
    return window && ops().set_window_resizable(window, resizable);
}
bool host_maximize_window(HostWindow* window) { return window && ops().maximize_window(window); }
bool host_restore_window(HostWindow* window) { return window && ops().restore_window(window); }
bool host_sync_window(HostWindow* window) { return window && ops().sync_window(window); }
bool host_set_window_fullscreen(HostWindow* window, bool fullscreen) {
    return window && ops().set_window_fullscreen(window, fullscreen);
}
// A null mode is passed on deliberately, because it selects fullscreen on the desktop's mode; only
// a null window is refused.
bool host_set_window_fullscreen_mode(HostWindow* window, const HostDisplayMode* mode) {
    return window && ops().set_window_fullscreen_mode(window, mode);
}
bool host_cursor_visible() { return ops().cursor_visible(); }
HostWindowFlags host_get_window_flags(HostWindow* window) { return window ? ops().get_window_flags(window) : 0; }
u32 host_get_window_id(HostWindow* window) { return window ? ops().get_window_id(window) : 0; }
HostWindow* host_get_keyboard_focus() { return ops().get_keyboard_focus(); }
bool host_set_window_relative_mouse_mode(HostWindow* window, bool on) {
    return window && ops().set_window_relative_mouse_mode(window, on);
}
bool host_get_window_relative_mouse_mode(HostWindow* window) {
    return window && ops().get_window_relative_mouse_mode(window);
}
bool host_gl_set_attribute(HostGLAttr attr, int value) { return ops().gl_set_attribute(attr, value); }
void host_gl_reset_attributes() { ops().gl_reset_attributes(); }
HostGLContext host_gl_create_context(HostWindow* window) { return window ? ops().gl_create_context(window) : nullptr; }
bool host_gl_make_current(HostWindow* window, HostGLContext context) {
    return ops().gl_make_current(window, context);  // null, null: no context current
}
bool host_gl_destroy_context(HostGLContext context) { return ops().gl_destroy_context(context); }
void* host_gl_get_proc_address(const char* name) { return ops().gl_get_proc_address(name); }
bool host_gl_set_swap_interval(int interval) { return ops().gl_set_swap_interval(interval); }
bool host_gl_get_swap_interval(int* interval) { return interval && ops().gl_get_swap_interval(interval); }
HostGLContext host_gl_get_current_context() { return ops().gl_get_current_context(); }
// Sharing is an attribute read at creation, so it is switched on just before and off straight
// after, even when creation fails; left on, later contexts would share as well. The context to
// share with must already be current. The attribute ends at 0 whatever it was before, so a caller
// that had set it must set it again.
HostGLContext host_gl_create_shared_context(HostWindow* window) {
    if (!window) return nullptr;
    ops().gl_set_attribute(HostGLAttr::ShareWithCurrentContext, 1);
    HostGLContext context = ops().gl_create_context(window);
    ops().gl_set_attribute(HostGLAttr::ShareWithCurrentContext, 0);
    return context;
}
// Needs both output pointers as well as the window; a null in any of the three gives false.
bool host_gl_get_drawable_size(HostWindow* window, int* w, int* h) {
    return window && w && h && ops().gl_get_drawable_size(window, w, h);
}
bool host_gl_swap_window(HostWindow* window) { return window && ops().gl_swap_window(window); }
HostRenderer* host_create_renderer(HostWindow* window) { return window ? ops().create_renderer(window) : nullptr; }
void host_destroy_renderer(HostRenderer* renderer) {
    if (renderer) ops().destroy_renderer(renderer);
}
bool host_set_render_vsync(HostRenderer* renderer, int vsync) {
    return renderer && ops().set_render_vsync(renderer, vsync);
}
bool host_set_render_logical_presentation(HostRenderer* renderer, int w, int h, HostLogicalPresentation mode) {
    return renderer && ops().set_render_logical_presentation(renderer, w, h, mode);
}
bool host_get_render_logical_presentation(HostRenderer* renderer, int* w, int* h) {
    return renderer && ops().get_render_logical_presentation(renderer, w, h);
}

bool host_get_render_output_size(HostRenderer* renderer, int* w, int* h) {
    return renderer && ops().get_render_output_size(renderer, w, h);
}
// A null renderer gives a null texture, which the texture calls below accept: they return false,
// or do nothing when destroying.
HostTexture* host_create_texture(HostRenderer* renderer, u32 format, int access, int w, int h) {
    return renderer ? ops().create_texture(renderer, format, access, w, h) : nullptr;
}
void host_destroy_texture(HostTexture* texture) {
    if (texture) ops().destroy_texture(texture);
}
bool host_set_texture_scale_mode(HostTexture* texture, HostScaleMode mode) {
    return texture && ops().set_texture_scale_mode(texture, mode);
}
bool host_set_texture_blend_mode(HostTexture* texture, HostBlendMode mode) {
    return texture && ops().set_texture_blend_mode(texture, mode);
}
// Null pixels are refused, but a null rect goes through, since it means the whole texture.
bool host_update_texture(HostTexture* texture, const HostRect* rect, const void* pixels, int pitch) {
    return texture && pixels && ops().update_texture(texture, rect, pixels, pitch);
}
bool host_set_render_draw_color(HostRenderer* renderer, u8 r, u8 g, u8 b, u8 a) {
    return renderer && ops().set_render_draw_color(renderer, r, g, b, a);
}
bool host_set_render_draw_blend_mode(HostRenderer* renderer, HostBlendMode mode) {
    return renderer && ops().set_render_draw_blend_mode(renderer, mode);
}
bool host_render_clear(HostRenderer* renderer) { return renderer && ops().render_clear(renderer); }
bool host_render_fill_rect(HostRenderer* renderer, const HostFRect* rect) {
    return renderer && ops().render_fill_rect(renderer, rect);
}
bool host_render_rect(HostRenderer* renderer, const HostFRect* rect) {
    return renderer && ops().render_rect(renderer, rect);
}
// Null src and dst have meanings of their own, so they are not tested. The texture is not tested
// either and reaches the backend as given.
bool host_render_texture(HostRenderer* renderer, HostTexture* texture, const HostFRect* src, const HostFRect* dst) {
    return renderer && ops().render_texture(renderer, texture, src, dst);
}
bool host_render_read_pixels(HostRenderer* renderer, HostImage* out) {
    return renderer && out && ops().render_read_pixels(renderer, out);
}
bool host_render_present(HostRenderer* renderer) { return renderer && ops().render_present(renderer); }
// Only differences are useful: divide one by host_get_performance_frequency to get seconds. At a
// frequency of 1000000, 3000 counts are 3 ms.
u64 host_get_performance_counter() { return ops().get_performance_counter(); }
u64 host_get_performance_frequency() { return ops().get_performance_frequency(); }
void host_delay(u32 ms) { ops().delay(ms); }
// Subtract in 32 bits so that a wrap cancels out: from 0xFFFFFFF0 to 0x10 the difference is 0x20,
// or 32 ms, whereas comparing the two values directly would put the later one first.
u32 host_get_ticks() { return ops().get_ticks(); }
u64 host_get_ticks_ns() { return ops().get_ticks_ns(); }
