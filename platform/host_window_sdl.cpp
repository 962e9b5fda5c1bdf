// Host windows on SDL2 (2.26): the video subsystem, message boxes, displays,
// windows and time. The OpenGL and 2D renderer slots are in
// host_window_sdl_render.cpp. SDL2 differs from the SDL3 shape here:
//   - display ids are SDL2's display indices plus one (0 is "none");
//   - refresh rates are whole numbers;
//   - a display's pixel density is that of one of our windows on it (its size
//     in pixels over its size), else 1;
//   - the exclusive-fullscreen mode is kept beside the window and set on entry;
//   - there is no window sync: it pumps events;
//   - relative mouse mode is global; the window that asked for it is kept;
//   - window flags are translated to SDL3's numbers.
#include "platform/host_window_sdl_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace {

// State kept here because SDL2 has no place for it. The pointers don't own the windows:
// create_window adds one, destroy_window takes it out of all three members before SDL frees it.
// There is no lock, so calls that touch it belong on the thread that runs SDL's video code.
struct Sdl2Host {
    std::vector<SDL_Window*> windows;                   // open windows, for pixel density
    // A window with no entry goes fullscreen at the desktop's mode; an entry makes
    // set_window_fullscreen switch the display to that mode.
    std::map<SDL_Window*, SDL_DisplayMode> fullscreen;  // exclusive-fullscreen mode per window
    SDL_Window* relative_mouse = nullptr;               // the window holding relative mouse mode
};
Sdl2Host g_sdl2;

// --- subsystem ------------------------------------------------------------

bool init() { return sdl2_ok(SDL_InitSubSystem(SDL_INIT_VIDEO)); }
// SDL counts initialisations of a subsystem, so each successful init needs one matching quit
// before video really shuts down.
void quit() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
// True when SDL ended up on a driver that shows nothing and nobody asked for one. It needs init to
// have run: before that there is no current driver and the answer is false.
bool video_without_display() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0)) return false;
    // SDL_GetHint also answers the SDL_VIDEODRIVER environment variable.
    const char* asked = SDL_GetHint("SDL_VIDEODRIVER");
    // A driver named through the hint, even "dummy", counts as a deliberate choice and gives
    // false; an unset or empty hint gives true.
    return !asked || !*asked;
}
const char* get_error() { return SDL_GetError(); }
// At normal priority SDL refuses the value when an environment variable already sets the same
// hint, and this returns false. Override priority wins over the environment.
bool set_hint(const char* name, const char* value, bool override_priority) {
    return SDL_SetHintWithPriority(name, value, override_priority ? SDL_HINT_OVERRIDE : SDL_HINT_NORMAL) == SDL_TRUE;
}

// --- message boxes ----------------------------------------------------------

bool show_simple_message_box(u32 flags, const char* title, const char* message, HostWindow* window) {
    return sdl2_ok(SDL_ShowSimpleMessageBox(flags, title, message, sdl2_window(window)));
}

// Shows a box with the caller's own buttons and waits for an answer. The result is true when the
// box was shown, even if no button was pressed, so callers must look at button_id too.
bool show_message_box(const HostMessageBoxData* data, int* button_id) {
    // Set before any early return, so a caller that ignores the result still reads -1 and not an
    // old value.
    if (button_id) *button_id = -1;
    if (!data || data->num_buttons < 0) return false;
    // SDL gets a pointer into this array, so it has to live until SDL_ShowMessageBox returns. With
    // zero buttons it is simply empty.
    std::vector<SDL_MessageBoxButtonData> buttons(static_cast<size_t>(data->num_buttons));
    for (int i = 0; i < data->num_buttons; ++i)
        buttons[i] = SDL_MessageBoxButtonData{data->buttons[i].flags, data->buttons[i].button_id, data->buttons[i].text};
    // The last field is the colour scheme; null leaves the system's colours.
    const SDL_MessageBoxData box{data->flags, sdl2_window(data->window), data->title, data->message,
                                 data->num_buttons, buttons.data(), nullptr};
    // SDL leaves or sets -1 when the box is closed without a button, for example from its title
    // bar.
    int pressed = -1;
    if (!sdl2_ok(SDL_ShowMessageBox(&box, &pressed))) return false;
    if (button_id) *button_id = pressed;
    return true;
}

// --- displays ---------------------------------------------------------------

// SDL2 display index of an id; -1 for none.
int display_index(HostDisplayId display) {
    // With two displays, ids 1 and 2 give indices 0 and 1, and id 3 gives -1. If SDL can't count
    // the displays it answers a negative number, so each positive id is refused as well.
    if (display == 0 || static_cast<int>(display) > SDL_GetNumVideoDisplays()) return -1;
    return static_cast<int>(display) - 1;
}

// SDL2 has no pixel density for a display: take it from one of our windows on
// that display (its size in pixels over its size), else 1.
float display_density(int index) {
    // The first window on the display with a usable size decides, in order of creation.
    for (SDL_Window* w : g_sdl2.windows) {
        if (SDL_GetWindowDisplayIndex(w) != index) continue;
        int pw = 0, ph = 0, lw = 0, lh = 0;
        SDL_GetWindowSize(w, &lw, &lh);
        SDL_GetWindowSizeInPixels(w, &pw, &ph);
        // Checking for a positive width avoids a division by zero. A window 800 wide with 1600
        // pixels across gives 2.0; only widths are compared.
        if (lw > 0 && pw > 0) return static_cast<float>(pw) / static_cast<float>(lw);
    }
    return 1.0f;
}

// Converts one SDL2 mode to the host shape, turning index 0 back into id 1. The density comes from
// the windows open now, so the same mode can report 1.0 before a window exists and 2.0 after.
HostDisplayMode host_mode(int index, const SDL_DisplayMode& m) {
    HostDisplayMode out;
    out.display_id = static_cast<HostDisplayId>(index + 1);
    out.format = m.format;
    out.w = m.w;
    out.h = m.h;
    out.pixel_density = display_density(index);
    out.refresh_rate = static_cast<float>(m.refresh_rate);
    return out;
}

// SDL2 puts the primary display at index 0, hence id 1. No displays, or a negative error count,
// gives 0.
HostDisplayId get_primary_display() { return SDL_GetNumVideoDisplays() > 0 ? 1 : 0; }

// SDL answers a negative index on failure, which becomes id 0 rather than index plus one: an error
// of -1 must not pass through the sum by chance.
HostDisplayId get_display_for_window(HostWindow* window) {
    const int index = SDL_GetWindowDisplayIndex(sdl2_window(window));
    return index < 0 ? 0 : static_cast<HostDisplayId>(index + 1);
}

// The mode in use now, which differs from the desktop mode while an exclusive-fullscreen window
// has switched the display. On failure *mode is left untouched.
bool get_current_display_mode(HostDisplayId display, HostDisplayMode* mode) {
    const int index = display_index(display);
    SDL_DisplayMode m{};
    if (index < 0 || !sdl2_ok(SDL_GetCurrentDisplayMode(index, &m))) return false;
    *mode = host_mode(index, m);
    return true;
}

// The mode the desktop uses, even while a fullscreen window has changed the resolution.
bool get_desktop_display_mode(HostDisplayId display, HostDisplayMode* mode) {
    const int index = display_index(display);
    SDL_DisplayMode m{};
    if (index < 0 || !sdl2_ok(SDL_GetDesktopDisplayMode(index, &m))) return false;
    *mode = host_mode(index, m);
    return true;
}

std::vector<HostDisplayMode> get_fullscreen_display_modes(HostDisplayId display) {
    std::vector<HostDisplayMode> modes;
    const int index = display_index(display);
    // An unknown display gives an empty list, the same answer as a display without modes.
    if (index < 0) return modes;
    const int n = SDL_GetNumDisplayModes(index);
    // A negative count from SDL means failure and the loop doesn't run. A single mode that can't
    // be read is skipped, so the list may be shorter than n and its positions need not match SDL's
    // mode indices.
    for (int i = 0; i < n; ++i) {
        SDL_DisplayMode m{};
        if (sdl2_ok(SDL_GetDisplayMode(index, i, &m))) modes.push_back(host_mode(index, m));
    }
    return modes;
}

bool get_closest_fullscreen_display_mode(HostDisplayId display, int w, int h, float refresh_rate,
                                         HostDisplayMode* mode) {
    const int index = display_index(display);
    if (index < 0) return false;
    // The zeroed format tells SDL to fall back to the desktop's pixel format.
    SDL_DisplayMode want{};
    want.w = w;
    want.h = h;
    // SDL2 compares whole rates, so 59.94 is asked for as 60; truncating would ask for 59. A rate
    // of 0 lets SDL use the desktop's.
    want.refresh_rate = static_cast<int>(std::lround(refresh_rate));
    SDL_DisplayMode got{};
    // This call answers a pointer, not a status code, so it is tested for null instead of going
    // through sdl2_ok. Null means no mode is large enough.
    if (!SDL_GetClosestDisplayMode(index, &want, &got)) return false;
    *mode = host_mode(index, got);
    return true;
}

// Shared by the two getters below. Usable bounds leave out areas the system keeps, such as a
// taskbar or dock. Coordinates are on the whole desktop, so x or y can be negative on a second
// display.
bool display_rect(HostDisplayId display, HostRect* rect, bool usable) {
    const int index = display_index(display);
    SDL_Rect r{};
    if (index < 0 || !sdl2_ok(usable ? SDL_GetDisplayUsableBounds(index, &r) : SDL_GetDisplayBounds(index, &r)))
        return false;
    *rect = HostRect{r.x, r.y, r.w, r.h};
    return true;
}
bool get_display_bounds(HostDisplayId display, HostRect* rect) { return display_rect(display, rect, false); }
bool get_display_usable_bounds(HostDisplayId display, HostRect* rect) { return display_rect(display, rect, true); }

std::string get_base_path() {
    char* path = SDL_GetBasePath();
    if (!path) return "";
    std::string out(path);
    // SDL allocated the string, so it goes back through SDL_free once copied; the caller gets its
    // own std::string.
    SDL_free(path);
    return out;
}

// --- windows ----------------------------------------------------------------

u32 sdl2_window_flags(HostWindowFlags flags) {
    // Only the flags tested here reach SDL2 at creation; other host flags are dropped.
    u32 out = 0;
    // A new window has no recorded mode yet, so fullscreen at creation means the desktop's mode.
    // Exclusive fullscreen is reached later, through set_window_fullscreen_mode and then
    // set_window_fullscreen.
    if (flags & HOST_WINDOW_FULLSCREEN) out |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (flags & HOST_WINDOW_OPENGL) out |= SDL_WINDOW_OPENGL;
    out |= (flags & HOST_WINDOW_HIDDEN) ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    if (flags & HOST_WINDOW_BORDERLESS) out |= SDL_WINDOW_BORDERLESS;
    if (flags & HOST_WINDOW_RESIZABLE) out |= SDL_WINDOW_RESIZABLE;
    if (flags & HOST_WINDOW_MINIMIZED) out |= SDL_WINDOW_MINIMIZED;
    if (flags & HOST_WINDOW_MAXIMIZED) out |= SDL_WINDOW_MAXIMIZED;
    if (flags & HOST_WINDOW_HIGH_PIXEL_DENSITY) out |= SDL_WINDOW_ALLOW_HIGHDPI;
    return out;
}

HostWindow* create_window(const char* title, int w, int h, HostWindowFlags flags) {
    SDL_Window* sdl = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                       sdl2_window_flags(flags));
    // Only a window that was really created is recorded; on failure the caller gets null and
    // get_error has the reason.
    if (sdl) g_sdl2.windows.push_back(sdl);
    return reinterpret_cast<HostWindow*>(sdl);
}

void destroy_window(HostWindow* window) {
    SDL_Window* w = sdl2_window(window);
    // The records go first. A pointer left in the list would have display_density query a
    // destroyed window, and a later window at the same address would inherit the old fullscreen
    // mode.
    std::erase(g_sdl2.windows, w);
    g_sdl2.fullscreen.erase(w);
    // Relative mode is global in SDL2, so without this the mouse would stay captured after its
    // window is gone.
    if (g_sdl2.relative_mouse == w) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
        g_sdl2.relative_mouse = nullptr;
    }
    SDL_DestroyWindow(w);
}

bool set_window_title(HostWindow* window, const char* title) {
    SDL_SetWindowTitle(sdl2_window(window), title);
    return true;
}

const char* get_window_title(HostWindow* window) { return SDL_GetWindowTitle(sdl2_window(window)); }

// Takes 4 bytes per pixel in R, G, B, A byte order, with pitch the bytes from one row to the next:
// at least w * 4, so 128 for a packed icon 32 wide.
bool set_window_icon(HostWindow* window, int w, int h, const u8* rgba, int pitch) {
    if (!window || !rgba || w <= 0 || h <= 0) return false;
    // The surface borrows the caller's pixels without copying them. The cast is needed because
    // SDL's parameter isn't const; the pixels are only read here.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<u8*>(rgba), w, h, 32, pitch,
                                                              SDL_PIXELFORMAT_RGBA32);
    if (!surface) return false;
    SDL_SetWindowIcon(sdl2_window(window), surface);
    // SDL keeps its own copy of the icon, so the surface can go at once. Freeing it doesn't free
    // the borrowed pixels.
    SDL_FreeSurface(surface);
    return true;
}

bool get_window_size(HostWindow* window, int* w, int* h) {
    SDL_GetWindowSize(sdl2_window(window), w, h);
    return true;
}

// The size in pixels is larger than that of get_window_size on a high-density display when the
// window was created with the high-density flag.
bool get_window_size_in_pixels(HostWindow* window, int* w, int* h) {
    SDL_GetWindowSizeInPixels(sdl2_window(window), w, h);
    return true;
}

bool set_window_size(HostWindow* window, int w, int h) {
    // SDL's setter returns nothing, so bad sizes are refused here, where the caller can still be
    // told.
    if (!window || w <= 0 || h <= 0) return false;
    SDL_SetWindowSize(sdl2_window(window), w, h);
    return true;
}

bool get_window_position(HostWindow* window, int* x, int* y) {
    SDL_GetWindowPosition(sdl2_window(window), x, y);
    return true;
}

bool set_window_position(HostWindow* window, int x, int y) {
    SDL_SetWindowPosition(sdl2_window(window), x, y);
    return true;
}

bool set_window_bordered(HostWindow* window, bool bordered) {
    SDL_SetWindowBordered(sdl2_window(window), bordered ? SDL_TRUE : SDL_FALSE);
    return true;
}

bool set_window_resizable(HostWindow* window, bool resizable) {
    SDL_SetWindowResizable(sdl2_window(window), resizable ? SDL_TRUE : SDL_FALSE);
    return true;
}

bool maximize_window(HostWindow* window) {
    SDL_MaximizeWindow(sdl2_window(window));
    return true;
}

bool restore_window(HostWindow* window) {
    SDL_RestoreWindow(sdl2_window(window));
    return true;
}

// SDL2 has no window sync: pumping events lets pending changes arrive.
bool sync_window(HostWindow* window) {
    SDL_PumpEvents();
    return true;
}

// Leaving fullscreen keeps the recorded mode, so the next entry uses it again.
bool set_window_fullscreen(HostWindow* window, bool fullscreen) {
    SDL_Window* w = sdl2_window(window);
    if (!fullscreen) return sdl2_ok(SDL_SetWindowFullscreen(w, 0));
    const auto mode = g_sdl2.fullscreen.find(w);
    if (mode != g_sdl2.fullscreen.end()) {
        // The mode must be set before the fullscreen flag, since SDL reads it when it switches the
        // display. If it is refused, the window stays as it was.
        if (!sdl2_ok(SDL_SetWindowDisplayMode(w, &mode->second))) return false;
        return sdl2_ok(SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN));
    }
    return sdl2_ok(SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP));
}

// Only records the mode; SDL isn't called. A window already fullscreen keeps its present mode
// until set_window_fullscreen(true) runs again. Null forgets the mode and returns to desktop
// fullscreen.
bool set_window_fullscreen_mode(HostWindow* window, const HostDisplayMode* mode) {
    SDL_Window* w = sdl2_window(window);
    if (!mode) {
        g_sdl2.fullscreen.erase(w);
        return true;
    }
    // Replaces an earlier mode for the same window. The rate is rounded, so 119.88 is stored as
    // 120; the final null is SDL's driver data, which a mode built by hand doesn't have.
    g_sdl2.fullscreen[w] = SDL_DisplayMode{mode->format, mode->w, mode->h,
                                           static_cast<int>(std::lround(mode->refresh_rate)), nullptr};
    return true;
}

// SDL_ShowCursor answers the cursor state, 0 or 1, or a negative error, so both 0 and 1 count as
// success and sdl2_ok would misread a shown cursor.
bool show_cursor(bool shown) { return SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE) >= 0; }
bool cursor_visible() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

// SDL2's window flags with SDL3's numbers; flags SDL3 dropped are left out.
HostWindowFlags get_window_flags(HostWindow* window) {
    // Pairs each SDL2 bit with its host flag. SDL2's desktop-fullscreen value contains the plain
    // fullscreen bit, so the single fullscreen row matches both kinds.
    static constexpr struct {
        u32 sdl2;
        HostWindowFlags host;
    } FLAGS[] = {
        {SDL_WINDOW_FULLSCREEN, HOST_WINDOW_FULLSCREEN},       {SDL_WINDOW_OPENGL, HOST_WINDOW_OPENGL},
        {SDL_WINDOW_HIDDEN, HOST_WINDOW_HIDDEN},               {SDL_WINDOW_BORDERLESS, HOST_WINDOW_BORDERLESS},
        {SDL_WINDOW_RESIZABLE, HOST_WINDOW_RESIZABLE},         {SDL_WINDOW_MINIMIZED, HOST_WINDOW_MINIMIZED},
        {SDL_WINDOW_MAXIMIZED, HOST_WINDOW_MAXIMIZED},         {SDL_WINDOW_MOUSE_GRABBED, HOST_WINDOW_MOUSE_GRABBED},
        {SDL_WINDOW_INPUT_FOCUS, HOST_WINDOW_INPUT_FOCUS},     {SDL_WINDOW_MOUSE_FOCUS, HOST_WINDOW_MOUSE_FOCUS},
        {SDL_WINDOW_ALLOW_HIGHDPI, HOST_WINDOW_HIGH_PIXEL_DENSITY},
        {SDL_WINDOW_MOUSE_CAPTURE, HOST_WINDOW_MOUSE_CAPTURE}, {SDL_WINDOW_ALWAYS_ON_TOP, HOST_WINDOW_ALWAYS_ON_TOP},
    };
    SDL_Window* w = sdl2_window(window);
    const u32 sdl2 = SDL_GetWindowFlags(w);
    HostWindowFlags out = 0;
    for (const auto& f : FLAGS)
        if (sdl2 & f.sdl2) out |= f.host;
    // SDL2 has no window flag for relative mode, so it is worked out from the kept owner. SDL is
    // asked too, as the global mode may have been turned off elsewhere.
    if (w == g_sdl2.relative_mouse && SDL_GetRelativeMouseMode()) out |= HOST_WINDOW_MOUSE_RELATIVE_MODE;
    return out;
}

u32 get_window_id(HostWindow* window) { return SDL_GetWindowID(sdl2_window(window)); }
HostWindow* get_keyboard_focus() { return reinterpret_cast<HostWindow*>(SDL_GetKeyboardFocus()); }

// Window B can take the mode over from A simply by asking. A's later request to turn it off then
// succeeds without doing anything, so it can't release B's mouse.
bool set_window_relative_mouse_mode(HostWindow* window, bool on) {
    SDL_Window* w = sdl2_window(window);
    if (!on) {
        if (w != g_sdl2.relative_mouse) return true;  // this window does not hold it
        g_sdl2.relative_mouse = nullptr;
        return sdl2_ok(SDL_SetRelativeMouseMode(SDL_FALSE));
    }
    if (!sdl2_ok(SDL_SetRelativeMouseMode(SDL_TRUE))) return false;
    // Recorded only after SDL agrees, so a failed request leaves the earlier owner in place.
    g_sdl2.relative_mouse = w;
    return true;
}

bool get_window_relative_mouse_mode(HostWindow* window) {
    return sdl2_window(window) == g_sdl2.relative_mouse && SDL_GetRelativeMouseMode();
}

// --- time -----------------------------------------------------------------

u64 get_performance_counter() { return SDL_GetPerformanceCounter(); }
// Counts per second of get_performance_counter: divide a difference of two counter values by this
// to get seconds.
u64 get_performance_frequency() { return SDL_GetPerformanceFrequency(); }
void delay(u32 ms) { SDL_Delay(ms); }
// Cutting to 32 bits makes this wrap to 0 after about 49.7 days. Unsigned subtraction of two
// readings still gives the right interval across one wrap.
u32 get_ticks() { return static_cast<u32>(SDL_GetTicks64()); }
// SDL2 stamps events with SDL_GetTicks, so nanoseconds are that clock scaled.
u64 get_ticks_ns() { return SDL_GetTicks64() * 1000000u; }

// Fills the table through which callers reach the functions above, which have no linkage outside
// this file. A new operation needs its line here as well as its function.
HostWindowOps make_ops() {
    HostWindowOps ops{};
    ops.name = "sdl2";
    ops.init = init;
    ops.quit = quit;
    ops.video_without_display = video_without_display;
    ops.get_error = get_error;
    ops.set_hint = set_hint;
    ops.show_simple_message_box = show_simple_message_box;
    ops.show_message_box = show_message_box;
    ops.show_open_file_dialog = host_spawn_open_file_dialog;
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
    // Adds the OpenGL and renderer slots to the same table, so it must run before the table is
    // returned.
    sdl2_fill_render_ops(ops);
    ops.get_performance_counter = get_performance_counter;
    ops.get_performance_frequency = get_performance_frequency;
    ops.delay = delay;
    ops.get_ticks = get_ticks;
    ops.get_ticks_ns = get_ticks_ns;
    return ops;
}

// Built on first use, so callers in other files' static initialisers find it.
const HostWindowOps& sdl_table() {
    // The language runs this initialiser once, even if two threads arrive together; later calls
    // return the same table.
    static const HostWindowOps ops = make_ops();
    return ops;
}

}  // namespace

// The table is static, so the pointer stays the same between calls and the caller must not free
// it.
const HostWindowOps* host_window_sdl_ops() { return &sdl_table(); }
