// The scripted host, window side (see host_window_double.h).
#include "platform/host_window_double.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Implements the host window operations against memory alone: scripted values decide what each
// query or creation returns, and records keep what the caller asked for. Installing allocates one
// DoubleHost, reached through g_double, and hands a table of these functions to the host window
// layer; uninstalling takes the table away and frees the state. Handles are plain addresses of
// windows, renderers and textures held in deques, so they stay valid until the state is replaced.
// Drawing goes through a renderer's ARGB target, which is first refitted to its window's pixel
// size, then mapped from logical coordinates, then filled pixel by pixel. Both clocks advance
// inside delay, which a present also uses when it is scripted to take time.
struct DoubleTexture {
    HostWindowDoubleRenderer* renderer = nullptr;
    int w = 0, h = 0;
    std::vector<u32> pixels;  // ARGB
    HostBlendMode blend = HostBlendMode::None;
    HostScaleMode scale = HostScaleMode::Linear;
};

struct DoubleHost {
    HostWindowDouble state;
    // A deque because create_texture hands out element addresses: emplace_back leaves existing
    // elements where they are, whereas a vector could move them and break every earlier handle.
    std::deque<DoubleTexture> textures;
    // Counts contexts created since the install; gl_create_context derives its handle values from
    // it.
    int contexts = 0;
};
// Null until an install. The operations below reach it through st() without checking, so they may
// run only between install and uninstall.
DoubleHost* g_double = nullptr;

HostWindowDouble& st() { return g_double->state; }

// The handle types are only other names for the addresses of these records. The casts check
// nothing: a null handle stays null, and a handle from before the latest install points to freed
// memory.
HostWindowDoubleWindow* win(HostWindow* w) { return reinterpret_cast<HostWindowDoubleWindow*>(w); }
HostWindowDoubleRenderer* ren(HostRenderer* r) { return reinterpret_cast<HostWindowDoubleRenderer*>(r); }
DoubleTexture* tex(HostTexture* t) { return reinterpret_cast<DoubleTexture*>(t); }

// Stores the message for get_error and returns false, so a caller can write return fail(...).
// Success does not clear the message; it stays until the next failure.
bool fail(const char* why) {
    st().error = why;
    return false;
}

// --- subsystem ------------------------------------------------------------

bool init() {
    // A failed start leaves initialised as it was, and create_window refuses to work until it is
    // true.
    if (!st().video_available) return fail("No available video device");
    st().initialised = true;
    return true;
}
// Only the flag drops. Windows, renderers and records stay readable after the subsystem is shut
// down.
void quit() { st().initialised = false; }
bool video_without_display() { return st().initialised && st().video_without_display; }
// The pointer refers to the stored string, so the next failure or a reinstall can invalidate it.
const char* get_error() { return st().error.c_str(); }
bool set_hint(const char* name, const char* value, bool) {
    // A repeated hint overwrites the earlier value, so the map shows the last one set rather than
    // the call history. Name and value both become std::string and must not be null.
    st().hints[name] = value;
    return true;
}

// --- message boxes and the file dialog ----------------------------------------

bool show_simple_message_box(u32 flags, const char* title, const char* message, HostWindow* window) {
    // Recorded before the scripted failure is looked at, so a box that could not be shown still
    // appears in the records. The two empty lists are the buttons and their flags.
    st().message_boxes.push_back({flags, title ? title : "", message ? message : "", {}, {}, window != nullptr});
    return st().message_boxes_fail ? fail("message box could not be shown") : true;
}

bool show_message_box(const HostMessageBoxData* data, int* button_id) {
    // Preset so that the caller reads -1 on each failing path too, not a leftover value.
    if (button_id) *button_id = -1;
    if (!data) return false;
    HostWindowDoubleMessageBox box{data->flags, data->title ? data->title : "", data->message ? data->message : "", {},
                                   {}, data->window != nullptr};
    // Texts and flags are pushed in pairs, which keeps buttons and button_flags the same length
    // and index.
    for (int i = 0; i < data->num_buttons; ++i) {
        box.buttons.push_back(data->buttons[i].text ? data->buttons[i].text : "");
        box.button_flags.push_back(data->buttons[i].flags);
    }
    st().message_boxes.push_back(std::move(box));
    // Returns before the answer queue is touched, so a failing box does not use up an answer meant
    // for a later one.
    if (st().message_boxes_fail) return fail("message box could not be shown");
    // With no answer left, the box reports -1 and still succeeds. With answers {2, 0} queued,
    // three boxes in a row give 2, 0 and -1.
    int answer = -1;
    if (!st().message_box_answers.empty()) {
        answer = st().message_box_answers.front();
        st().message_box_answers.pop_front();
    }
    if (button_id) *button_id = answer;
    return true;
}

HostDialogResult show_open_file_dialog(const char* title, const HostFileFilter*, int, std::string* path) {
    // An unavailable dialog records no title and consumes no answer.
    if (!st().file_dialog_available) return HostDialogResult::NotAvailable;
    st().file_dialog_titles.push_back(title ? title : "");
    if (st().file_dialog_answers.empty()) return HostDialogResult::Cancelled;
    // A copy, because pop_front destroys the queue element that a reference would name.
    const std::optional<std::string> answer = st().file_dialog_answers.front();
    st().file_dialog_answers.pop_front();
    // A scripted nullopt is consumed and cancels this one dialog, while an empty queue cancels
    // without consuming. In both cases path keeps its previous content.
    if (!answer) return HostDialogResult::Cancelled;
    if (path) *path = *answer;
    return HostDialogResult::Chosen;
}

// --- displays ---------------------------------------------------------------

HostWindowDoubleDisplay* display(HostDisplayId id) {
    // Ids start at 1, so 0 can stand for no display. With two displays, ids 1 and 2 map to indexes
    // 0 and 1, and 3 gives null. The pointer goes into a vector, so don't keep it while the script
    // may add displays.
    if (id == 0 || id > st().displays.size()) return nullptr;
    return &st().displays[id - 1];
}

// Takes the mode by value and stamps the copy, so scripts need not fill in display_id and the
// stored modes stay unchanged.
HostDisplayMode with_id(HostDisplayMode m, HostDisplayId id) {
    m.display_id = id;
    return m;
}

// The scripted id is checked against the display list, so an emptied list yields 0 even though
// primary_display still holds 1.
HostDisplayId get_primary_display() { return display(st().primary_display) ? st().primary_display : 0; }

HostDisplayId get_display_for_window(HostWindow* window) {
    if (!window) return 0;
    return display(win(window)->display) ? win(window)->display : 0;
}

bool get_current_display_mode(HostDisplayId id, HostDisplayMode* mode) {
    const HostWindowDoubleDisplay* d = display(id);
    if (!d) return fail("Invalid display");
    *mode = with_id(d->current, id);
    return true;
}

bool get_desktop_display_mode(HostDisplayId id, HostDisplayMode* mode) {
    const HostWindowDoubleDisplay* d = display(id);
    if (!d) return fail("Invalid display");
    *mode = with_id(d->desktop, id);
    return true;
}

// An unknown id gives an empty list and, unlike the single-mode queries, sets no error.
std::vector<HostDisplayMode> get_fullscreen_display_modes(HostDisplayId id) {
    std::vector<HostDisplayMode> out;
    if (const HostWindowDoubleDisplay* d = display(id))
        for (const HostDisplayMode& m : d->fullscreen_modes) out.push_back(with_id(m, id));
    return out;
}

// The mode of that size whose refresh is nearest; else the smallest mode at
// least that large.
bool get_closest_fullscreen_display_mode(HostDisplayId id, int w, int h, float refresh, HostDisplayMode* mode) {
    const HostWindowDoubleDisplay* d = display(id);
    if (!d) return fail("Invalid display");
    const HostDisplayMode* best = nullptr;
    // First pass: exact size only. The strict comparison keeps the earlier mode when two refresh
    // rates are equally near.
    for (const HostDisplayMode& m : d->fullscreen_modes) {
        if (m.w != w || m.h != h) continue;
        if (!best || std::fabs(m.refresh_rate - refresh) < std::fabs(best->refresh_rate - refresh)) best = &m;
    }
    if (!best) {
        // Second pass, reached only without an exact size; refresh is ignored here. With 1920 x
        // 1080 and 1280 x 720 listed, a request for 1024 x 600 gets 1280 x 720, the smaller area,
        // but 1024 x 768 gets 1920 x 1080, because 720 lines are too few.
        for (const HostDisplayMode& m : d->fullscreen_modes) {
            if (m.w < w || m.h < h) continue;
            if (!best || m.w * m.h < best->w * best->h) best = &m;
        }
    }
    // Nothing is large enough, or the list is empty. The caller's mode is left untouched.
    if (!best) return fail("Couldn't find display mode match");
    *mode = with_id(*best, id);
    return true;
}

bool get_display_bounds(HostDisplayId id, HostRect* rect) {
    const HostWindowDoubleDisplay* d = display(id);
    if (!d) return fail("Invalid display");
    *rect = d->bounds;
    return true;
}

bool get_display_usable_bounds(HostDisplayId id, HostRect* rect) {
    const HostWindowDoubleDisplay* d = display(id);
    if (!d) return fail("Invalid display");
    *rect = d->usable_bounds;
    return true;
}

std::string get_base_path() { return st().base_path; }

// --- windows ----------------------------------------------------------------

HostWindow* create_window(const char* title, int w, int h, HostWindowFlags flags) {
    if (!st().initialised) {
        fail("Video subsystem has not been initialized");
        return nullptr;
    }
    HostWindowDoubleWindow& window = st().windows.emplace_back();
    // Taken after the insertion, so the first window gets id 1. Entries are never removed here, so
    // an id is not reused even after its window is destroyed.
    window.id = static_cast<u32>(st().windows.size());
    window.title = title ? title : "";
    window.flags = flags;
    window.w = w;
    window.h = h;
    // The display is fixed at creation. Moving the window later changes only x and y, not this id.
    window.display = st().primary_display;
    return reinterpret_cast<HostWindow*>(&window);
}

void destroy_window(HostWindow* window) {
    // Only marks the record. Its memory stays, so the handle can still be inspected after the
    // program has destroyed the window.
    if (window) win(window)->destroyed = true;
}

bool set_window_title(HostWindow* window, const char* title) {
    win(window)->title = title ? title : "";
    return true;
}

const char* get_window_title(HostWindow* window) { return win(window)->title.c_str(); }

bool set_window_icon(HostWindow* window, int w, int h, const u8* rgba, int pitch) {
    // Pitch is in bytes and may exceed the four bytes per pixel a row needs, but not fall short. A
    // rejected icon leaves the previous one in place.
    if (!window || !rgba || w <= 0 || h <= 0 || pitch < 4 * w) return false;
    HostWindowDoubleWindow* d = win(window);
    d->icon_w = w;
    d->icon_h = h;
    d->icon_rgba.clear();
    // Copies row by row to drop the padding. A 2 x 2 icon with pitch 12 takes bytes 0 to 7 and 12
    // to 19, and stores 16 bytes.
    for (int y = 0; y < h; ++y) d->icon_rgba.insert(d->icon_rgba.end(), rgba + y * pitch, rgba + y * pitch + 4 * w);
    return true;
}

bool get_window_size(HostWindow* window, int* w, int* h) {
    if (w) *w = win(window)->w;
    if (h) *h = win(window)->h;
    return true;
}

// Converts points to pixels, rounding halves away from zero: 101 points at density 1.5 are 151.5,
// which becomes 152. The density is read on each call, so changing it in the script takes effect
// at once.
int pixels(int points) { return static_cast<int>(std::lround(points * st().window_pixel_density)); }

bool get_window_size_in_pixels(HostWindow* window, int* w, int* h) {
    if (w) *w = pixels(win(window)->w);
    if (h) *h = pixels(win(window)->h);
    return true;
}

// Changes only the window record. A renderer on this window notices at its next fit_target, which
// then discards its picture.
bool set_window_size(HostWindow* window, int w, int h) {
    if (!window || w <= 0 || h <= 0) return false;
    win(window)->w = w;
    win(window)->h = h;
    return true;
}

bool get_window_position(HostWindow* window, int* x, int* y) {
    if (x) *x = win(window)->x;
    if (y) *y = win(window)->y;
    return true;
}

bool set_window_position(HostWindow* window, int x, int y) {
    win(window)->x = x;
    win(window)->y = y;
    return true;
}

// Sets or clears the given bits and leaves the other flags alone. The change is immediate, which
// is why sync_window has nothing to wait for.
bool set_flag(HostWindow* window, HostWindowFlags flag, bool on) {
    win(window)->flags = on ? (win(window)->flags | flag) : (win(window)->flags & ~flag);
    return true;
}

// The stored flag means the opposite of the argument, hence the negation.
bool set_window_bordered(HostWindow* window, bool bordered) { return set_flag(window, HOST_WINDOW_BORDERLESS, !bordered); }
bool set_window_resizable(HostWindow* window, bool resizable) { return set_flag(window, HOST_WINDOW_RESIZABLE, resizable); }
bool maximize_window(HostWindow* window) { return set_flag(window, HOST_WINDOW_MAXIMIZED, true); }
// Clears both states, so a window that was minimized while maximized ends up as neither.
bool restore_window(HostWindow* window) {
    return set_flag(window, HOST_WINDOW_MAXIMIZED, false) && set_flag(window, HOST_WINDOW_MINIMIZED, false);
}
bool sync_window(HostWindow* window) { return window != nullptr; }
bool set_window_fullscreen(HostWindow* window, bool on) { return set_flag(window, HOST_WINDOW_FULLSCREEN, on); }

bool set_window_fullscreen_mode(HostWindow* window, const HostDisplayMode* mode) {
    // Keeps a copy, so the caller's mode may go away. Null empties the field; the fullscreen flag
    // itself is handled separately by set_window_fullscreen.
    win(window)->fullscreen_mode = mode ? std::optional<HostDisplayMode>(*mode) : std::nullopt;
    return true;
}

bool show_cursor(bool shown) {
    st().cursor_shown = shown;
    return true;
}
bool cursor_visible() { return st().cursor_shown; }

HostWindowFlags get_window_flags(HostWindow* window) {
    // Relative mouse mode is held in its own field and merged in only here, so looking at the
    // record's flags alone does not show it.
    return win(window)->flags | (win(window)->relative_mouse ? HOST_WINDOW_MOUSE_RELATIVE_MODE : 0);
}
u32 get_window_id(HostWindow* window) { return win(window)->id; }
HostWindow* get_keyboard_focus() { return reinterpret_cast<HostWindow*>(st().keyboard_focus); }
bool set_window_relative_mouse_mode(HostWindow* window, bool on) {
    // Only switching on can be refused. A refusal leaves the current mode as it was, and switching
    // off still works.
    if (on && win(window)->refuse_relative_mouse) return fail("relative mouse mode is not available");
    win(window)->relative_mouse = on;
    return true;
}
bool get_window_relative_mouse_mode(HostWindow* window) { return win(window)->relative_mouse; }

// --- OpenGL -----------------------------------------------------------------

bool gl_set_attribute(HostGLAttr attr, int value) {
    // Appends rather than replaces, so setting the same attribute twice leaves two entries in call
    // order.
    st().gl_attributes.emplace_back(attr, value);
    return true;
}
void gl_reset_attributes() { st().gl_attributes.clear(); }

HostGLContext gl_create_context(HostWindow* window) {
    if (!window || st().gl_context_fails) {
        fail("Could not create GL context");
        return nullptr;
    }
    int share = 0;
    // Runs through the whole list without stopping, so the last share value wins, or 0 if none was
    // set. Attributes outlive the creation: a second context sees the same ones unless
    // gl_reset_attributes is called between.
    for (const auto& [attr, value] : st().gl_attributes)
        if (attr == HostGLAttr::ShareWithCurrentContext) share = value;
    st().shared_contexts.push_back(share);
    // Any non-null value names a context; nothing is behind it.
    return reinterpret_cast<HostGLContext>(static_cast<uintptr_t>(++g_double->contexts) * 16);
}
bool gl_make_current(HostWindow*, HostGLContext context) {
    st().current_context = context;
    return true;
}
bool gl_destroy_context(HostGLContext context) {
    // Destroying the current context leaves none current, after which gl_get_swap_interval fails.
    // Destroying another one leaves the current context alone.
    if (context && st().current_context == context) st().current_context = nullptr;
    return context != nullptr;
}
void* gl_get_proc_address(const char* name) {
    const auto it = st().gl_procs.find(name);
    return it == st().gl_procs.end() ? nullptr : it->second;
}
bool gl_set_swap_interval(int interval) {
    // Recorded ahead of the refusal check, so the list shows refused attempts too, for example -1
    // followed by a fallback to 1.
    st().swap_interval_calls.push_back(interval);
    for (int refused : st().refused_swap_intervals)
        if (refused == interval) return fail("That operation is not supported");
    // Reached only by accepted intervals; after a refusal the previous interval stays in force.
    st().swap_interval = interval;
    return true;
}
bool gl_get_swap_interval(int* interval) {
    if (!st().current_context) return fail("No OpenGL context has been made current");
    *interval = st().swap_interval;
    return true;
}
HostGLContext gl_get_current_context() { return st().current_context; }
bool gl_get_drawable_size(HostWindow* window, int* w, int* h) { return get_window_size_in_pixels(window, w, h); }
bool gl_swap_window(HostWindow* window) {
    ++st().gl_swaps;
    return true;
}

// --- 2D renderer: a software picture of the window's size in pixels -----------

void fit_target(HostWindowDoubleRenderer* r) {
    int w = 0, h = 0;
    get_window_size_in_pixels(reinterpret_cast<HostWindow*>(r->window), &w, &h);
    if (w == r->target_w && h == r->target_h) return;
    r->target_w = std::max(w, 0);
    r->target_h = std::max(h, 0);
    r->target.assign(static_cast<size_t>(r->target_w) * static_cast<size_t>(r->target_h), 0xFF000000u);
}

// Logical coordinates to target pixels: letterboxed, centred, uniform scale.
HostFRect to_target(const HostWindowDoubleRenderer* r, const HostFRect& in) {
    if (r->logical_w <= 0 || r->logical_h <= 0) return in;
    const float scale = std::min(static_cast<float>(r->target_w) / static_cast<float>(r->logical_w),
                                 static_cast<float>(r->target_h) / static_cast<float>(r->logical_h));
    const float ox = (static_cast<float>(r->target_w) - static_cast<float>(r->logical_w) * scale) / 2.0f;
    const float oy = (static_cast<float>(r->target_h) - static_cast<float>(r->logical_h) * scale) / 2.0f;
    return HostFRect{ox + in.x * scale, oy + in.y * scale, in.w * scale, in.h * scale};
}

// The area a null rect stands for when drawing. With letterboxing that is the logical picture
// without the bars, so only render_clear paints the bars.
HostFRect whole_target(const HostWindowDoubleRenderer* r) {
    if (r->logical_w > 0 && r->logical_h > 0)
        return to_target(r, HostFRect{0, 0, static_cast<float>(r->logical_w), static_cast<float>(r->logical_h)});
    return HostFRect{0, 0, static_cast<float>(r->target_w), static_cast<float>(r->target_h)};
}

// Source-over for each colour channel, with 127 added so the division by 255 rounds to nearest.
// Half-transparent red 0x80FF0000 over blue 0xFF0000FF gives red 128 and blue 127, so 0xFF80007F.
// The result is always opaque.
u32 blend_over(u32 dst, u32 src) {
    const u32 a = src >> 24;
    auto mix = [&](int shift) {
        const u32 s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        return ((s * a + d * (255 - a) + 127) / 255) << shift;
    };
    return 0xFF000000u | mix(16) | mix(8) | mix(0);
}

// Calls put(x, y, u, v) for each target pixel whose centre lies in rect, with
// u, v its position inside the rect from 0 to 1.
template <typename Put>
void cover(HostWindowDoubleRenderer* r, const HostFRect& rect, Put put) {
    // The ranges are half-open and clipped to the target, so rects that share an edge neither
    // overlap nor leave a gap. With x = 0.5 and w = 2 the columns are 0 and 1, with u of 0 and
    // 0.5; the centre at 2.5 belongs to the neighbour. An empty rect gives an empty range, so the
    // divisions by w and h are never reached with zero.
    const int x0 = std::max(0, static_cast<int>(std::ceil(rect.x - 0.5f)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(rect.y - 0.5f)));
    const int x1 = std::min(r->target_w, static_cast<int>(std::ceil(rect.x + rect.w - 0.5f)));
    const int y1 = std::min(r->target_h, static_cast<int>(std::ceil(rect.y + rect.h - 0.5f)));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            put(x, y, (static_cast<float>(x) + 0.5f - rect.x) / rect.w, (static_cast<float>(y) + 0.5f - rect.y) / rect.h);
}

HostRenderer* create_renderer(HostWindow* window) {
    if (!window || st().renderer_fails) {
        fail("Couldn't find matching render driver");
        return nullptr;
    }
    HostWindowDoubleRenderer& r = st().renderers.emplace_back();
    r.window = win(window);
    fit_target(&r);
    return reinterpret_cast<HostRenderer*>(&r);
}

void destroy_renderer(HostRenderer* renderer) {
    // Detaches the renderer but keeps its record and last picture for inspection. Drawing through
    // the handle afterwards is not allowed, as fit_target needs the window.
    if (renderer) ren(renderer)->window = nullptr;
}

bool set_render_vsync(HostRenderer* renderer, int vsync) {
    ren(renderer)->vsync = vsync;
    return true;
}

bool set_render_logical_presentation(HostRenderer* renderer, int w, int h, HostLogicalPresentation mode) {
    // Anything but a letterbox with a positive size stores 0 x 0, which to_target and whole_target
    // take as no scaling.
    const bool on = mode == HostLogicalPresentation::Letterbox && w > 0 && h > 0;
    ren(renderer)->logical_w = on ? w : 0;
    ren(renderer)->logical_h = on ? h : 0;
    return true;
}

bool get_render_logical_presentation(HostRenderer* renderer, int* w, int* h) {
    if (w) *w = ren(renderer)->logical_w;
    if (h) *h = ren(renderer)->logical_h;
    return true;
}

bool get_render_output_size(HostRenderer* renderer, int* w, int* h) {
    if (!renderer || !ren(renderer)->window) return false;
    fit_target(ren(renderer));
    // Alters only what is reported. The target has already been fitted and keeps its real size, so
    // drawing goes on as usual.
    const bool zero = st().zero_output_size;
    if (w) *w = zero ? 0 : ren(renderer)->target_w;
    if (h) *h = zero ? 0 : ren(renderer)->target_h;
    return true;
}

HostTexture* create_texture(HostRenderer* renderer, u32 format, int access, int w, int h) {
    // One format and one access mode are accepted, which lets the rest of the code treat a texture
    // as one u32 per pixel. Every rejection reports the same message.
    if (!renderer || format != HOST_PIXELFORMAT_ARGB8888 || access != HOST_TEXTUREACCESS_STREAMING || w <= 0 || h <= 0) {
        fail("Texture dimensions are limited");
        return nullptr;
    }
    DoubleTexture& t = g_double->textures.emplace_back();
    t.renderer = ren(renderer);
    t.w = w;
    t.h = h;
    // New texels are transparent black. Drawn before an update, they show as opaque black with
    // blending off and change nothing with it on.
    t.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    return reinterpret_cast<HostTexture*>(&t);
}

void destroy_texture(HostTexture* texture) {
    // The texels stay allocated until the state is replaced; only the link to the renderer is cut.
    if (texture) tex(texture)->renderer = nullptr;
}

bool set_texture_scale_mode(HostTexture* texture, HostScaleMode mode) {
    tex(texture)->scale = mode;
    return true;
}

bool set_texture_blend_mode(HostTexture* texture, HostBlendMode mode) {
    tex(texture)->blend = mode;
    return true;
}

bool update_texture(HostTexture* texture, const HostRect* rect, const void* src, int pitch) {
    if (!texture || !src) return false;
    DoubleTexture* t = tex(texture);
    const HostRect r = rect ? *rect : HostRect{0, 0, t->w, t->h};
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || r.x + r.w > t->w || r.y + r.h > t->h || pitch < 4 * r.w)
        return fail("Texture update out of bounds");
    const u8* bytes = static_cast<const u8*>(src);
    // Row by row, because the source pitch and the texture width may both differ from the rect's
    // width. A 2 x 2 rect at (1, 1) in a texture 4 wide writes to texels 5 and 9 onwards. Each
    // four source bytes become one u32 in the machine's byte order.
    for (int y = 0; y < r.h; ++y)
        std::memcpy(&t->pixels[static_cast<size_t>(r.y + y) * t->w + r.x], bytes + static_cast<size_t>(y) * pitch,
                    static_cast<size_t>(r.w) * 4);
    return true;
}

bool set_render_draw_color(HostRenderer* renderer, u8 r, u8 g, u8 b, u8 a) {
    // Packed in the target's ARGB layout. The alpha is stored, but the drawing functions force it
    // to opaque.
    ren(renderer)->draw_color = (u32(a) << 24) | (u32(r) << 16) | (u32(g) << 8) | b;
    return true;
}

bool set_render_draw_blend_mode(HostRenderer* renderer, HostBlendMode) { return renderer != nullptr; }

bool render_clear(HostRenderer* renderer) {
    HostWindowDoubleRenderer* r = ren(renderer);
    fit_target(r);
    // Ignores the logical size and covers the whole target, letterbox bars included.
    std::fill(r->target.begin(), r->target.end(), r->draw_color | 0xFF000000u);
    return true;
}

bool render_fill_rect(HostRenderer* renderer, const HostFRect* rect) {
    HostWindowDoubleRenderer* r = ren(renderer);
    fit_target(r);
    const HostFRect area = rect ? to_target(r, *rect) : whole_target(r);
    // Overwrites without blending, whatever alpha or blend mode was set.
    cover(r, area, [&](int x, int y, float, float) { r->target[static_cast<size_t>(y) * r->target_w + x] = r->draw_color | 0xFF000000u; });
    return true;
}

bool render_rect(HostRenderer* renderer, const HostFRect* rect) {
    HostWindowDoubleRenderer* r = ren(renderer);
    fit_target(r);
    const HostFRect a = rect ? to_target(r, *rect) : whole_target(r);
    // The edges lie inside the rect and are one target pixel thick even when the logical picture
    // is scaled up. The corners are covered twice, which is harmless because the colour is written
    // opaque.
    const HostFRect edges[4] = {{a.x, a.y, a.w, 1}, {a.x, a.y + a.h - 1, a.w, 1}, {a.x, a.y, 1, a.h}, {a.x + a.w - 1, a.y, 1, a.h}};
    for (const HostFRect& e : edges)
        cover(r, e, [&](int x, int y, float, float) { r->target[static_cast<size_t>(y) * r->target_w + x] = r->draw_color | 0xFF000000u; });
    return true;
}

// Nearest texel, whatever the scale mode.
bool render_texture(HostRenderer* renderer, HostTexture* texture, const HostFRect* src, const HostFRect* dst) {
    if (!renderer || !texture) return false;
    HostWindowDoubleRenderer* r = ren(renderer);
    const DoubleTexture* t = tex(texture);
    fit_target(r);
    // The source rect is in texels and is not letterboxed; only the destination goes through
    // to_target.
    const HostFRect s = src ? *src : HostFRect{0, 0, static_cast<float>(t->w), static_cast<float>(t->h)};
    const HostFRect d = dst ? to_target(r, *dst) : whole_target(r);
    // An empty source or destination counts as success and draws nothing.
    if (s.w <= 0 || s.h <= 0 || d.w <= 0 || d.h <= 0) return true;
    cover(r, d, [&](int x, int y, float u, float v) {
        // A texture 2 wide drawn over 4 pixels has u of 0.125, 0.375, 0.625 and 0.875, giving
        // texels 0, 0, 1, 1. The clamp repeats the border texel when the source rect reaches past
        // the texture or rounding lands on its edge.
        const int tx = std::clamp(static_cast<int>(std::floor(s.x + u * s.w)), 0, t->w - 1);
        const int ty = std::clamp(static_cast<int>(std::floor(s.y + v * s.h)), 0, t->h - 1);
        const u32 texel = t->pixels[static_cast<size_t>(ty) * t->w + tx];
        u32& out = r->target[static_cast<size_t>(y) * r->target_w + x];
        out = t->blend == HostBlendMode::Blend ? blend_over(out, texel) : (texel | 0xFF000000u);
    });
    return true;
}

bool render_read_pixels(HostRenderer* renderer, HostImage* out) {
    if (!renderer || !out) return false;
    HostWindowDoubleRenderer* r = ren(renderer);
    fit_target(r);
    out->w = r->target_w;
    out->h = r->target_h;
    // Three bytes per pixel in the order red, green, blue, with no row padding. That lets the loop
    // below use one running index for source and destination.
    out->pitch = r->target_w * 3;
    out->pixels.resize(static_cast<size_t>(out->pitch) * static_cast<size_t>(out->h));
    for (size_t i = 0; i < r->target.size(); ++i) {
        out->pixels[i * 3 + 0] = static_cast<u8>(r->target[i] >> 16);
        out->pixels[i * 3 + 1] = static_cast<u8>(r->target[i] >> 8);
        out->pixels[i * 3 + 2] = static_cast<u8>(r->target[i]);
    }
    return true;
}

// Declared early because render_present uses it, while the definition stands with the clocks.
void delay(u32 ms);

bool render_present(HostRenderer* renderer) {
    ++ren(renderer)->presents;
    // With present_ms at 0 delay is not called at all, so no entry is added to delays and on_delay
    // does not run. Otherwise the present is recorded there like any other delay.
    if (st().present_ms) delay(st().present_ms);
    return true;
}

// --- time -----------------------------------------------------------------

u64 get_performance_counter() { return st().performance_counter; }
u64 get_performance_frequency() { return st().performance_frequency; }
// Keeps the low 32 bits, so it wraps after 2^32 ms, about 49.7 days of scripted time, while
// get_ticks_ns works from the 64-bit value.
u32 get_ticks() { return static_cast<u32>(st().ticks_ms); }
u64 get_ticks_ns() { return st().ticks_ms * 1000000u; }
void delay(u32 ms) {
    st().delays.push_back(ms);
    st().ticks_ms += ms;
    // Keeps the counter in step with the ticks: at the default 1000000 steps per second, 16 ms add
    // 16000. The product is widened to 64 bits first, and the division drops any fraction on each
    // call.
    st().performance_counter += static_cast<u64>(ms) * st().performance_frequency / 1000u;
    // Runs last, so the callback sees both clocks already moved and can script what happens at the
    // new time.
    if (st().on_delay) st().on_delay(st().ticks_ms);
}

HostWindowOps make_ops() {
    // Value-initialised, so a member not assigned below does not hold an indeterminate value.
    HostWindowOps ops{};
    ops.name = "double";
    ops.init = init;
    ops.quit = quit;
    ops.video_without_display = video_without_display;
    ops.get_error = get_error;
    ops.set_hint = set_hint;
    ops.show_simple_message_box = show_simple_message_box;
    ops.show_message_box = show_message_box;
    ops.show_open_file_dialog = show_open_file_dialog;
    ops.get_primary_display = get_primary_display;
    ops.get_display_for_window = get_display_for_window;
    ops.get_current_display_mode = get_current_display_mode;
    ops.get_desktop_display_mode = get_desktop_display_mode;
    ops.get_fullscreen_display_modes = get_fullscreen_display_modes;
    ops.get_closest_fullscreen_display_mode = get_closest_fullscreen_display_mode;
    ops.get_display_bounds = get_display_bounds;
    ops.get_display_usable_bounds = get_display_usable_bounds;
    ops.get_base_path = get_base_path;
    ops.create_window = create_window;
    ops.destroy_window = destroy_window;
    ops.set_window_title = set_window_title;
    ops.get_window_title = get_window_title;
    ops.set_window_icon = set_window_icon;
    ops.get_window_size = get_window_size;
    ops.get_window_size_in_pixels = get_window_size_in_pixels;
    ops.set_window_size = set_window_size;
    ops.get_window_position = get_window_position;
    ops.set_window_position = set_window_position;
    ops.set_window_bordered = set_window_bordered;
    ops.set_window_resizable = set_window_resizable;
    ops.maximize_window = maximize_window;
    ops.restore_window = restore_window;
    ops.sync_window = sync_window;
    ops.set_window_fullscreen = set_window_fullscreen;
    ops.set_window_fullscreen_mode = set_window_fullscreen_mode;
    ops.show_cursor = show_cursor;
    ops.cursor_visible = cursor_visible;
    ops.get_window_flags = get_window_flags;
    ops.get_window_id = get_window_id;
    ops.get_keyboard_focus = get_keyboard_focus;
    ops.set_window_relative_mouse_mode = set_window_relative_mouse_mode;
    ops.get_window_relative_mouse_mode = get_window_relative_mouse_mode;
    ops.gl_set_attribute = gl_set_attribute;
    ops.gl_reset_attributes = gl_reset_attributes;
    ops.gl_create_context = gl_create_context;
    ops.gl_make_current = gl_make_current;
    ops.gl_destroy_context = gl_destroy_context;
    ops.gl_get_proc_address = gl_get_proc_address;
    ops.gl_set_swap_interval = gl_set_swap_interval;
    ops.gl_get_swap_interval = gl_get_swap_interval;
    ops.gl_get_current_context = gl_get_current_context;
    ops.gl_get_drawable_size = gl_get_drawable_size;
    ops.gl_swap_window = gl_swap_window;
    ops.create_renderer = create_renderer;
    ops.destroy_renderer = destroy_renderer;
    ops.set_render_vsync = set_render_vsync;
    ops.set_render_logical_presentation = set_render_logical_presentation;
    ops.get_render_output_size = get_render_output_size;
    ops.get_render_logical_presentation = get_render_logical_presentation;
    ops.create_texture = create_texture;
    ops.destroy_texture = destroy_texture;
    ops.set_texture_scale_mode = set_texture_scale_mode;
    ops.set_texture_blend_mode = set_texture_blend_mode;
    ops.update_texture = update_texture;
    ops.set_render_draw_color = set_render_draw_color;
    ops.set_render_draw_blend_mode = set_render_draw_blend_mode;
    ops.render_clear = render_clear;
    ops.render_fill_rect = render_fill_rect;
    ops.render_rect = render_rect;
    ops.render_texture = render_texture;
    ops.render_read_pixels = render_read_pixels;
    ops.render_present = render_present;
    ops.get_performance_counter = get_performance_counter;
    ops.get_performance_frequency = get_performance_frequency;
    ops.delay = delay;
    ops.get_ticks = get_ticks;
    ops.get_ticks_ns = get_ticks_ns;
    return ops;
}

// The display a fresh install starts with. Its modes carry id 0 because with_id stamps the real
// one on the way out, and the usable area is 40 pixels shorter than the bounds, so code that mixes
// up the two gets different results.
HostWindowDoubleDisplay default_display() {
    HostWindowDoubleDisplay d;
    d.current = HostDisplayMode{0, HOST_PIXELFORMAT_ARGB8888, 1920, 1080, 1.0f, 60.0f};
    d.desktop = d.current;
    d.fullscreen_modes = {d.current, HostDisplayMode{0, HOST_PIXELFORMAT_ARGB8888, 1280, 720, 1.0f, 60.0f}};
    d.bounds = HostRect{0, 0, 1920, 1080};
    d.usable_bounds = HostRect{0, 0, 1920, 1040};
    return d;
}

}  // namespace

const HostWindowOps* host_window_double_ops() {
    // Built on first use and kept for the whole run, so the pointer stays valid across installs.
    // The table holds no state of its own; the functions look up g_double when called.
    static const HostWindowOps ops = make_ops();
    return &ops;
}

// Starts over even if already installed: the old state is deleted, so earlier references, handles
// and records become invalid. The operations are switched over last, once the state they rely on
// exists.
HostWindowDouble& host_window_double_install() {
    delete g_double;
    g_double = new DoubleHost;
    g_double->state.displays.push_back(default_display());
    host_window_set_ops(host_window_double_ops());
    return g_double->state;
}

void host_window_double_uninstall() {
    // The table is withdrawn before the state is freed, because its functions would otherwise
    // dereference a null g_double. Calling this without an install is harmless to the state, as
    // deleting null does nothing.
    host_window_set_ops(nullptr);
    delete g_double;
    g_double = nullptr;
}

HostWindowDouble& host_window_double() {
    // Asking for the state installs the double if needed, which also switches the host window
    // layer over to it.
    if (!g_double) return host_window_double_install();
    return g_double->state;
}

// Works for destroyed windows too, since their records remain. The pointer lasts until the next
// install or uninstall.
HostWindowDoubleWindow* host_window_double_window(HostWindow* window) { return win(window); }
HostWindowDoubleRenderer* host_window_double_renderer(HostRenderer* renderer) { return ren(renderer); }
