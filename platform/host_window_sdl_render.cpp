// The host window layer on SDL2: OpenGL attributes and contexts, and the 2D
// renderer (letterboxing through SDL2's logical size).
#include "platform/host_window_sdl_internal.h"

#include <cmath>

namespace {

// A renderer and its logical size (0 x 0 while letterboxing is off).
struct Sdl2Renderer {
    // Owned by this wrapper: create_renderer makes it and destroy_renderer frees it. SDL2 textures
    // hang on it too.
    SDL_Renderer* sdl = nullptr;
    // Both sizes are positive or both are 0, because set_render_logical_presentation writes them
    // together. Testing one is therefore enough.
    int logical_w = 0;
    int logical_h = 0;
};

// A HostRenderer is really an Sdl2Renderer, not SDL's own renderer, so it must never be cast
// straight to SDL_Renderer. A HostTexture, in contrast, is SDL's texture itself.
Sdl2Renderer* sdl2_renderer(HostRenderer* r) { return reinterpret_cast<Sdl2Renderer*>(r); }
SDL_Texture* sdl2_texture(HostTexture* t) { return reinterpret_cast<SDL_Texture*>(t); }

// --- OpenGL -----------------------------------------------------------------

SDL_GLattr sdl2_gl_attr(HostGLAttr attr) {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // case.
    switch (attr) {
    case HostGLAttr::RedSize: return SDL_GL_RED_SIZE;
    case HostGLAttr::GreenSize: return SDL_GL_GREEN_SIZE;
    case HostGLAttr::BlueSize: return SDL_GL_BLUE_SIZE;
    case HostGLAttr::AlphaSize: return SDL_GL_ALPHA_SIZE;
    case HostGLAttr::DoubleBuffer: return SDL_GL_DOUBLEBUFFER;
    case HostGLAttr::DepthSize: return SDL_GL_DEPTH_SIZE;
    case HostGLAttr::StencilSize: return SDL_GL_STENCIL_SIZE;
    case HostGLAttr::ContextMajorVersion: return SDL_GL_CONTEXT_MAJOR_VERSION;
    case HostGLAttr::ContextMinorVersion: return SDL_GL_CONTEXT_MINOR_VERSION;
    case HostGLAttr::ContextFlags: return SDL_GL_CONTEXT_FLAGS;
    case HostGLAttr::ContextProfileMask: return SDL_GL_CONTEXT_PROFILE_MASK;
    case HostGLAttr::ShareWithCurrentContext: return SDL_GL_SHARE_WITH_CURRENT_CONTEXT;
    }
    return SDL_GL_RED_SIZE;
}

// SDL2 and SDL3 give the core and compatibility profile bits the same values.
static_assert(SDL_GL_CONTEXT_PROFILE_CORE == HOST_GL_CONTEXT_PROFILE_CORE);
// These checks matter because gl_set_attribute hands the profile mask value to SDL2 untranslated;
// only the attribute's name is mapped.
static_assert(SDL_GL_CONTEXT_PROFILE_COMPATIBILITY == HOST_GL_CONTEXT_PROFILE_COMPATIBILITY);

// Attributes such as depth or context version are read when the window and context are made, so
// set them before create_window and gl_create_context.
bool gl_set_attribute(HostGLAttr attr, int value) { return sdl2_ok(SDL_GL_SetAttribute(sdl2_gl_attr(attr), value)); }
void gl_reset_attributes() { SDL_GL_ResetAttributes(); }
// SDL also makes the new context current. The window must have been created with the OpenGL flag;
// failure gives null.
HostGLContext gl_create_context(HostWindow* window) { return SDL_GL_CreateContext(sdl2_window(window)); }
bool gl_make_current(HostWindow* window, HostGLContext context) {
    return sdl2_ok(SDL_GL_MakeCurrent(sdl2_window(window), context));
}
// SDL's delete returns nothing, so a null context is the one case reported as false.
bool gl_destroy_context(HostGLContext context) {
    if (!context) return false;
    SDL_GL_DeleteContext(context);
    return true;
}
// Needs a current context on some platforms. A pointer that isn't null doesn't prove the driver
// supports the function; the extension or version must be checked as well.
void* gl_get_proc_address(const char* name) { return SDL_GL_GetProcAddress(name); }
// Applies to the current context. An interval of -1 asks for adaptive sync, which a driver may
// refuse; the false result lets the caller try 1 instead.
bool gl_set_swap_interval(int interval) { return sdl2_ok(SDL_GL_SetSwapInterval(interval)); }
// On false *interval is left as it was. It must not be null.
bool gl_get_swap_interval(int* interval) {
    // SDL2 answers 0 both for "off" and for "cannot tell"; without a current
    // context it cannot tell.
    if (!SDL_GL_GetCurrentContext()) return false;
    *interval = SDL_GL_GetSwapInterval();
    return true;
}
HostGLContext gl_get_current_context() { return SDL_GL_GetCurrentContext(); }
// Unlike the plain window size, this is in pixels, the unit glViewport needs. SDL reports no error
// here, so a positive size stands for success. Both pointers are read back and must not be null.
bool gl_get_drawable_size(HostWindow* window, int* w, int* h) {
    SDL_GL_GetDrawableSize(sdl2_window(window), w, h);
    return *w > 0 && *h > 0;
}
bool gl_swap_window(HostWindow* window) {
    SDL_GL_SwapWindow(sdl2_window(window));
    return true;
}

// --- 2D renderer ------------------------------------------------------------

HostRenderer* create_renderer(HostWindow* window) {
    // Index -1 lets SDL_HINT_RENDER_DRIVER choose the driver.
    SDL_Renderer* sdl = SDL_CreateRenderer(sdl2_window(window), -1, 0);
    // The wrapper is allocated only once SDL has a renderer, so the failure path has nothing to
    // free.
    if (!sdl) return nullptr;
    auto* r = new Sdl2Renderer;
    // The logical size starts at 0 x 0, which matches a fresh SDL renderer.
    r->sdl = sdl;
    return reinterpret_cast<HostRenderer*>(r);
}

// SDL frees the renderer's remaining textures with it, so destroy textures before this call and
// don't use their handles after it. The wrapper goes last because its sdl field is needed first.
void destroy_renderer(HostRenderer* renderer) {
    SDL_DestroyRenderer(sdl2_renderer(renderer)->sdl);
    delete sdl2_renderer(renderer);
}

// SDL2 knows only on and off here, so 2 and -1 both turn plain vsync on.
bool set_render_vsync(HostRenderer* renderer, int vsync) {
    return sdl2_ok(SDL_RenderSetVSync(sdl2_renderer(renderer)->sdl, vsync != 0));
}

bool set_render_logical_presentation(HostRenderer* renderer, int w, int h, HostLogicalPresentation mode) {
    Sdl2Renderer* r = sdl2_renderer(renderer);
    // Another mode, or a size that isn't positive, turns letterboxing off; SDL2 takes 0 x 0 as the
    // sign for that.
    const bool on = mode == HostLogicalPresentation::Letterbox && w > 0 && h > 0;
    r->logical_w = on ? w : 0;
    r->logical_h = on ? h : 0;
    // SDL scales evenly and centres the picture: 320 x 240 on a 1920 x 1080 output is scaled by
    // 4.5 to 1440 x 1080, with bars 240 wide on the left and right.
    return sdl2_ok(SDL_RenderSetLogicalSize(r->sdl, r->logical_w, r->logical_h));
}

// Answers from the wrapper, not from SDL, and gives 0 x 0 while letterboxing is off. Either
// pointer may be null.
bool get_render_logical_presentation(HostRenderer* renderer, int* w, int* h) {
    const Sdl2Renderer* r = sdl2_renderer(renderer);
    if (w) *w = r->logical_w;
    if (h) *h = r->logical_h;
    return true;
}

// The full output in pixels, whatever the logical size is.
bool get_render_output_size(HostRenderer* renderer, int* w, int* h) {
    return sdl2_ok(SDL_GetRendererOutputSize(sdl2_renderer(renderer)->sdl, w, h));
}

HostTexture* create_texture(HostRenderer* renderer, u32 format, int access, int w, int h) {
    // Other formats and access kinds are refused with null before SDL is called, so get_error has
    // nothing new to say about them.
    if (format != HOST_PIXELFORMAT_ARGB8888 || access != HOST_TEXTUREACCESS_STREAMING) return nullptr;
    static_assert(SDL_PIXELFORMAT_ARGB8888 == HOST_PIXELFORMAT_ARGB8888);
    return reinterpret_cast<HostTexture*>(
        SDL_CreateTexture(sdl2_renderer(renderer)->sdl, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h));
}

void destroy_texture(HostTexture* texture) { SDL_DestroyTexture(sdl2_texture(texture)); }

// A value other than Linear falls to nearest, which keeps pixel edges sharp.
bool set_texture_scale_mode(HostTexture* texture, HostScaleMode mode) {
    return sdl2_ok(SDL_SetTextureScaleMode(
                          sdl2_texture(texture), mode == HostScaleMode::Linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest));
}

// Used for textures and for drawing; a value other than Blend means plain overwriting, alpha
// included.
SDL_BlendMode sdl2_blend(HostBlendMode mode) { return mode == HostBlendMode::Blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE; }

bool set_texture_blend_mode(HostTexture* texture, HostBlendMode mode) {
    return sdl2_ok(SDL_SetTextureBlendMode(sdl2_texture(texture), sdl2_blend(mode)));
}

// Pitch is the bytes between rows in the caller's buffer, so an ARGB row 320 wide needs at least
// 1280. A null rect updates the whole texture.
bool update_texture(HostTexture* texture, const HostRect* rect, const void* pixels, int pitch) {
    SDL_Rect r;
    if (rect) r = SDL_Rect{rect->x, rect->y, rect->w, rect->h};
    // r is filled only when rect is given, so its address may be passed only in that case. The
    // drawing functions below follow the same pattern.
    return sdl2_ok(SDL_UpdateTexture(sdl2_texture(texture), rect ? &r : nullptr, pixels, pitch));
}

bool set_render_draw_color(HostRenderer* renderer, u8 r, u8 g, u8 b, u8 a) {
    return sdl2_ok(SDL_SetRenderDrawColor(sdl2_renderer(renderer)->sdl, r, g, b, a));
}

bool set_render_draw_blend_mode(HostRenderer* renderer, HostBlendMode mode) {
    return sdl2_ok(SDL_SetRenderDrawBlendMode(sdl2_renderer(renderer)->sdl, sdl2_blend(mode)));
}

// Clears the whole target with the colour from set_render_draw_color, ignoring the letterbox
// viewport, so the bars are cleared too.
bool render_clear(HostRenderer* renderer) { return sdl2_ok(SDL_RenderClear(sdl2_renderer(renderer)->sdl)); }

SDL_FRect sdl2_frect(const HostFRect& r) { return SDL_FRect{r.x, r.y, r.w, r.h}; }

// Fills with the current draw colour and blend mode; null fills the whole drawing area.
bool render_fill_rect(HostRenderer* renderer, const HostFRect* rect) {
    SDL_FRect r;
    if (rect) r = sdl2_frect(*rect);
    return sdl2_ok(SDL_RenderFillRectF(sdl2_renderer(renderer)->sdl, rect ? &r : nullptr));
}

// Draws the outline only, one line along each edge; null outlines the whole drawing area.
bool render_rect(HostRenderer* renderer, const HostFRect* rect) {
    SDL_FRect r;
    if (rect) r = sdl2_frect(*rect);
    return sdl2_ok(SDL_RenderDrawRectF(sdl2_renderer(renderer)->sdl, rect ? &r : nullptr));
}

bool render_texture(HostRenderer* renderer, HostTexture* texture, const HostFRect* src, const HostFRect* dst) {
        // SDL2 takes the source in whole texels.
    SDL_Rect s;
    if (src) {
        // Each value is rounded by itself, halves away from zero: x 10.4 and width 15.5 become 10
        // and 16. The destination keeps its fractions.
        s = SDL_Rect{static_cast<int>(std::lround(src->x)), static_cast<int>(std::lround(src->y)),
                     static_cast<int>(std::lround(src->w)), static_cast<int>(std::lround(src->h))};
    }
    SDL_FRect d;
    if (dst) d = sdl2_frect(*dst);
    return sdl2_ok(SDL_RenderCopyF(sdl2_renderer(renderer)->sdl, sdl2_texture(texture), src ? &s : nullptr,
                                   dst ? &d : nullptr));
}

// Copies the finished picture, bars included, to packed RGB. Call it before render_present, since
// the back buffer's content isn't defined after that.
bool render_read_pixels(HostRenderer* renderer, HostImage* out) {
    Sdl2Renderer* r = sdl2_renderer(renderer);
    int w = 0, h = 0;
    if (!sdl2_ok(SDL_GetRendererOutputSize(r->sdl, &w, &h)) || w <= 0 || h <= 0) return false;
    // With a logical size SDL2 reads only the letterboxed viewport: drop it
    // for the read and set it again after.
    const bool logical = r->logical_w > 0;
    if (logical) SDL_RenderSetLogicalSize(r->sdl, 0, 0);
    HostImage image;
    image.w = w;
    image.h = h;
    // Three bytes per pixel with no padding between rows: 640 pixels make 1920 bytes.
    image.pitch = w * 3;
    // Widening before the multiplication keeps a large image from overflowing int.
    image.pixels.resize(static_cast<size_t>(image.pitch) * static_cast<size_t>(h));
    const bool ok = sdl2_ok(SDL_RenderReadPixels(r->sdl, nullptr, SDL_PIXELFORMAT_RGB24, image.pixels.data(), image.pitch));
    // Restored before the result is looked at, so a failed read doesn't leave letterboxing off.
    if (logical) SDL_RenderSetLogicalSize(r->sdl, r->logical_w, r->logical_h);
    // On failure the caller's image keeps its old content.
    if (ok) *out = std::move(image);
    return ok;
}

// With vsync on, this call can wait for the display. SDL returns nothing, hence the fixed result.
bool render_present(HostRenderer* renderer) {
    SDL_RenderPresent(sdl2_renderer(renderer)->sdl);
    return true;
}

}  // namespace

// The way out of this file for the functions above: it writes only the OpenGL and renderer slots
// and leaves the others as make_ops set them.
void sdl2_fill_render_ops(HostWindowOps& ops) {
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
}
