// The on-screen display: the save-state menu's state and its image, drawn
// lazily into a 640 x 480 ARGB buffer with the 8x8 font; the composition of
// the OSD images through the SDL renderer; the master volume; and the
// displays this build keeps empty (messages, frame-rate text, bar, panels,
// rewind), which answer as fixed.
#include "shell/osd/osd.h"

#include "input/host_keymap.h"
#include "platform/host_window.h"
#include "shell/osd/audio_settings.h"
#include "shell/osd/osd_font.h"
#include "shell/osd/osd_fps.h"
#include "shell/savestate/savestate_slots.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Draws the save-state menu into a memory image and puts OSD images on screen through one cached
// texture per layer. savestate_menu_set records the open state and the slot and marks the image
// stale when either changes; savestate_menu_render redraws only an open, stale menu; osd_present
// stretches the result over the target. Thumbnails and dates are read during a redraw, so a
// changed save shows only after savestate_menu_invalidate or another redraw. The state sits in
// `g`, together with the volume and the toast observer, and the textures live there until
// osd_release_layers.
constexpr int W = OSD_MENU_WIDTH, H = OSD_MENU_HEIGHT;
constexpr int kThumbW = SAVESTATE_THUMB_WIDTH, kThumbH = SAVESTATE_THUMB_HEIGHT;
// The drawn height leaves 3 pixels free above and below the thumbnail in a row 108 pixels high.
constexpr int kThumbDrawW = 136, kThumbDrawH = 102;

// The menu's colours (0xAARRGGBB).
constexpr u32 kBackground = 0xFF0F1118, kBand = 0xFF171B25, kRow = 0xFF191D27, kRowSelected = 0xFF2B2830,
              kRowOutline = 0xFF303746, kGold = 0xFFFFD24D, kLight = 0xFFE2E5EB, kDim = 0xFFB8BDC8,
              kRange = 0xFF7F8796, kDate = 0xFFB2B8C2, kDateSelected = 0xFFFFFFFF, kEmptyFill = 0xFF242A35,
              kEmptyOutline = 0xFF3A4352, kEmptyText = 0xFF707887, kDpad = 0xFFD7DCE6, kCross = 0xFF5FA8FF,
              kSquare = 0xFFFF7EB6, kCircle = 0xFFFF6B6B;

// The size is the one the texture was created with; osd_draw_layer compares it with the incoming
// image to decide whether the texture can be reused.
struct Layer {
    HostTexture* texture = nullptr;
    int w = 0, h = 0;
};

struct Osd {
    bool open = false;
    int slot = 0;
    // True while `image` matches the current slot and the data read at the last draw.
    bool valid = false;
    std::vector<u32> image;  // W x H, allocated on the first draw
    std::vector<u32> thumbs;  // twelve 128 x 96 thumbnails, allocated with the image
    std::array<bool, SAVESTATE_SLOT_COUNT> thumb_loaded{};
    u32 draws = 0;
    std::array<Layer, static_cast<size_t>(OsdLayer::Count)> layers{};
    int volume = 100;
    int rewind_blocked = 0;
    OsdToastObserver toast_observer = nullptr;
};

Osd g;

// ---- Drawing primitives, clipped to the image ----

void put(u32* img, int x, int y, u32 c) {
    if (x >= 0 && x < W && y >= 0 && y < H) img[y * W + x] = c;
}

void fill(u32* img, int x, int y, int w, int h, u32 c) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0), x1 = std::min(x + w, W), y1 = std::min(y + h, H);
    // A rectangle wholly outside has its right end before its left one; the max turns that into an
    // empty range. With x = -20 and w = 8, x0 is 0 and x1 is -12, so nothing is written.
    for (int row = y0; row < y1; ++row) std::fill(img + row * W + x0, img + row * W + std::max(x0, x1), c);
}

// The border lies inside the w x h rectangle, so it can be drawn over a fill of the same size
// without growing it.
void outline(u32* img, int x, int y, int w, int h, u32 c) {
    for (int i = x; i < x + w; ++i) put(img, i, y, c), put(img, i, y + h - 1, c);
    for (int j = y; j < y + h; ++j) put(img, x, j, c), put(img, x + w - 1, j, c);
}

// Characters advance by 8 * scale pixels with no wrapping; what runs past the right edge is
// clipped. At scale 2 the 11 characters of the title take 176 pixels.
void text(u32* img, int x, int y, const char* s, u32 c, int scale) {
    for (int pen = x; *s; ++s, pen += 8 * scale) {
        const u8* glyph = osd_font_glyph(*s);
        // Bit 0 of a glyph row is its leftmost pixel, and each set bit becomes a scale x scale
        // block.
        for (int r = 0; r < 8; ++r)
            for (int b = 0; b < 8; ++b)
                if (glyph[r] & (1u << b)) fill(img, pen + b * scale, y + r * scale, scale, scale, c);
    }
}

// The footer's pad icons, around the centre (x + 9, 433).
void pad_icon(u32* img, int x, char kind) {
    switch (kind) {
    case 'x':
        for (int i = 0; i <= 10; ++i) {
            fill(img, x + 3 + i, 427 + i, 2, 2, kCross);
            fill(img, x + 13 - i, 427 + i, 2, 2, kCross);
        }
        break;
    case 's':
        fill(img, x + 3, 427, 13, 2, kSquare);
        fill(img, x + 3, 438, 13, 2, kSquare);
        fill(img, x + 3, 427, 2, 13, kSquare);
        fill(img, x + 14, 427, 2, 13, kSquare);
        break;
    case 'o': {
        // The ring is a disc of radius 8 with a disc of radius 5 painted over it in the band
        // colour, so it looks hollow only on the footer band.
        const int cx = x + 9, cy = 433;
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx)
                if (dx * dx + dy * dy <= 64) put(img, cx + dx, cy + dy, kCircle);
        for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx)
                if (dx * dx + dy * dy <= 25) put(img, cx + dx, cy + dy, kBand);
        break;
    }
    default:
        fill(img, x + 7, 426, 5, 15, kDpad);
        fill(img, x + 2, 431, 15, 5, kDpad);
        break;
    }
}

void draw_thumbnail(u32* img, int slot, int y) {
    const u32* src = g.thumbs.data() + static_cast<size_t>(slot) * kThumbW * kThumbH;
    // Nearest-neighbour scaling; multiplying before dividing keeps the integer steps even. With a
    // 128 x 96 source, drawn row 101 reads row 101 * 96 / 102 = 95 and column 135 reads column
    // 127, so the last pixels stay in bounds. Alpha is forced to opaque because the finished image
    // is blended over the game.
    for (int j = 0; j < kThumbDrawH; ++j)
        for (int i = 0; i < kThumbDrawW; ++i)
            put(img, 146 + i, y + j, src[(j * kThumbH / kThumbDrawH) * kThumbW + i * kThumbW / kThumbDrawW] | 0xFF000000u);
}

void draw_row(u32* img, int k, int slot) {
    // Here `k` is the position on screen and `slot` the zero-based slot. Rows repeat every 114
    // pixels and are 108 high, which leaves a gap of 6; the third one ends at 394, above the
    // footer at 410.
    const int y = 114 * k;
    const bool selected = slot == g.slot;
    fill(img, 28, y + 58, 584, 108, selected ? kRowSelected : kRow);
    outline(img, 28, y + 58, 584, 108, selected ? kGold : kRowOutline);
    char label[16];
    std::snprintf(label, sizeof label, "SLOT %02d", slot + 1);
    text(img, 46, y + 76, label, selected ? kGold : kLight, 1);
    if (g.thumb_loaded[static_cast<size_t>(slot)]) {
        draw_thumbnail(img, slot, y + 61);
    } else {
        fill(img, 146, y + 61, kThumbDrawW, kThumbDrawH, kEmptyFill);
        outline(img, 146, y + 61, kThumbDrawW, kThumbDrawH, kEmptyOutline);
        text(img, 197, y + 104, "NEW", kEmptyText, 1);
    }
    // This text stays when the slot has no time or the conversion fails. The date and the
    // thumbnail are read separately, so a row can show a date beside the "NEW" box.
    char date[32] = "NEW SLOT";
    std::time_t when = 0;
    std::tm local{};
    if (savestate_slot_mtime(slot, &when) && localtime_r(&when, &local))
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
    text(img, 306, y + 100, date, selected ? kDateSelected : kDate, 1);
    if (selected) text(img, 524, y + 140, "SELECT", kGold, 1);
}

void draw_menu() {
    // Both resizes allocate on the first draw and change nothing later, so the pixel pointer
    // handed out by savestate_menu_render stays the same between redraws.
    g.image.resize(static_cast<size_t>(W) * H);
    g.thumbs.resize(static_cast<size_t>(SAVESTATE_SLOT_COUNT) * kThumbW * kThumbH);
    u32* img = g.image.data();
    // The buffer still holds the previous menu, so the full background has to go down before
    // anything else.
    fill(img, 0, 0, W, H, kBackground);
    fill(img, 0, 0, W, 46, kBand);
    text(img, 24, 14, "SAVE STATES", kGold, 2);

    char key[64];
    host_keymap_binding_name(HOST_ACTION_SAVE_STATE_MENU, key, sizeof key);
    char hint[96];
    std::snprintf(hint, sizeof hint, "%s MENU", key[0] ? key : "F7");
    text(img, 432, 18, hint, kDim, 1);

    // Reads every slot, not just the three in view, and a new selection reads them all again
    // because it makes the image stale.
    for (int s = 0; s < SAVESTATE_SLOT_COUNT; ++s)
        g.thumb_loaded[static_cast<size_t>(s)] =
            savestate_read_thumbnail(s, g.thumbs.data() + static_cast<size_t>(s) * kThumbW * kThumbH, kThumbW, kThumbH);

    // Zero-based, `c` is the middle row's slot, held one away from both ends so that three rows
    // always fit; the same number is the one-based label of the first row. With twelve slots, slot
    // 0 gives c = 1 and "01-03", slot 5 gives "05-07", and slot 11 gives c = 10 and "10-12", with
    // the selection on the last row.
    const int c = std::clamp(g.slot, 1, SAVESTATE_SLOT_COUNT - 2);
    char range[32];
    std::snprintf(range, sizeof range, "%02d-%02d / %02d", c, c + 2, SAVESTATE_SLOT_COUNT);
    text(img, 24, 42, range, kRange, 1);
    for (int k = 0; k < 3; ++k) draw_row(img, k, c - 1 + k);

    fill(img, 0, 410, W, H - 410, kBand);
    pad_icon(img, 32, 'd');
    text(img, 56, 428, "SLOT", kLight, 1);
    pad_icon(img, 132, 'x');
    text(img, 156, 428, "LOAD", kLight, 1);
    pad_icon(img, 230, 's');
    text(img, 254, 428, "SAVE", kLight, 1);
    pad_icon(img, 328, 'o');
    text(img, 352, 428, "BACK", kLight, 1);
    text(img, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kDim, 1);
    g.valid = true;
    ++g.draws;
}

// The composition target: the logical presentation, else the output size;
// 640 x 480 for a side still not positive.
void target_size(HostRenderer* r, int* w, int* h) {
    int lw = 0, lh = 0;
    host_get_render_logical_presentation(r, &lw, &lh);
    if (lw <= 0 || lh <= 0) {
        // Drops a half-valid logical size, so that a width from one query is not paired with a
        // height from the other.
        lw = lh = 0;
        host_get_render_output_size(r, &lw, &lh);
    }
    *w = lw > 0 ? lw : W;
    *h = lh > 0 ? lh : H;
}

}  // namespace

// ---- The save-state menu ----

int savestate_menu_set(bool open, int slot) {
    // An out-of-range slot is moved to the nearest valid one, and the return value tells the
    // caller which slot is really selected.
    slot = std::clamp(slot, 0, SAVESTATE_SLOT_COUNT - 1);
    // Repeating the same state leaves the image valid, so this can be called each frame without
    // causing a redraw.
    if (open != g.open || slot != g.slot) g.valid = false;
    g.open = open;
    g.slot = slot;
    return slot;
}

void savestate_menu_invalidate() { g.valid = false; }
bool savestate_menu_open() { return g.open; }

bool savestate_menu_render(const u32** pixels, int* width, int* height) {
    const bool shown = g.open;
    if (shown && !g.valid) draw_menu();
    // The pixels stay owned by `g` and are overwritten by the next redraw. A closed menu reports
    // null and a zero size, even if an old image is still held.
    if (pixels) *pixels = shown ? g.image.data() : nullptr;
    if (width) *width = shown ? W : 0;
    if (height) *height = shown ? H : 0;
    return shown;
}

// ---- Composition ----

bool osd_any_visible() { return rewind_overlay_visible() != 0 || g.open; }

void osd_present(HostRenderer* renderer) {
    if (!renderer) return;
    const u32* px = nullptr;
    int w = 0, h = 0;
    if (osd_bar_image(&px, &w, &h)) {
        int tw = 0, th = 0;
        target_size(renderer, &tw, &th);
        // The bar scales with the target once the result is at least 8 pixels (3840 / 480); below
        // that it keeps its own height. On 1080 lines a 16 pixel bar becomes 16 * 1080 / 480 = 36,
        // while on 200 lines it stays 16.
        const int drawn = h * th >= 3840 ? h * th / H : h;
        // The slide is the share of the bar that is in view: 0 puts its top at the target's lower
        // edge, 1 shows it whole. Adding 0.5 rounds to the nearest pixel.
        const int top = th - static_cast<int>(osd_bar_slide() * static_cast<float>(drawn) + 0.5f);
        osd_draw_layer(renderer, OsdLayer::Bar, px, w, h, top, tw, drawn);
    }
    // Drawn after the bar, so the menu covers it.
    if (savestate_menu_render(&px, &w, &h)) {
        int tw = 0, th = 0;
        target_size(renderer, &tw, &th);
        osd_draw_layer(renderer, OsdLayer::SaveStateMenu, px, w, h, 0, tw, th);
    }
}

void osd_draw_layer(HostRenderer* renderer, OsdLayer layer, const u32* pixels, int width, int height, int y,
                    int dest_width, int dest_height) {
    if (!renderer || !pixels || width <= 0 || height <= 0) return;
    Layer& l = g.layers[static_cast<size_t>(layer)];
    // A texture's size is fixed at creation, so an image of another size needs a new one. Clearing
    // the layer first means that a failed creation leaves no dangling pointer and the next call
    // tries again.
    if (l.texture && (l.w != width || l.h != height)) {
        host_destroy_texture(l.texture);
        l = Layer{};
    }
    if (!l.texture) {
        // The texture belongs to the renderer it was created with, so osd_release_layers has to
        // run before another renderer is used.
        l.texture = host_create_texture(renderer, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, width, height);
        if (!l.texture) return;
        l.w = width;
        l.h = height;
        host_set_texture_blend_mode(l.texture, HostBlendMode::Blend);
    }
    // The pitch is in bytes, four per ARGB pixel, so rows must be tightly packed. If the upload
    // fails, this frame's layer is skipped but the texture is kept.
    if (!host_update_texture(l.texture, nullptr, pixels, width * 4)) return;
    const HostFRect dst{0.0f, static_cast<float>(y), static_cast<float>(dest_width > 0 ? dest_width : width),
                        static_cast<float>(dest_height > 0 ? dest_height : height)};
    host_render_texture(renderer, l.texture, nullptr, &dst);
}

// Emptying each layer after its texture is destroyed makes a second call harmless and lets
// osd_draw_layer create textures afresh.
void osd_release_layers() {
    for (Layer& l : g.layers) {
        if (l.texture) host_destroy_texture(l.texture);
        l = Layer{};
    }
}

// ---- Master volume ----

int audio_volume() { return g.volume; }
void audio_set_volume(int volume) { g.volume = std::clamp(volume, 0, 100); }

void audio_adjust_volume(int delta) {
    audio_set_volume(g.volume + delta);
    char message[32];
    // Formats the clamped value: 95 raised by 10 reports 100%. A toast is sent even when the
    // volume was already at its limit.
    std::snprintf(message, sizeof message, "Volume %d%%", g.volume);
    osd_show_toast(message, 1000);
}

// ---- The empty displays ----

void osd_show_toast(const char* text, u32 duration_ms) {
    // The text is passed on as a bare pointer, and audio_adjust_volume passes a local buffer, so
    // an observer must copy what it wants to keep.
    if (g.toast_observer) g.toast_observer(text, duration_ms);
}
void osd_set_toast_observer(OsdToastObserver observer) { g.toast_observer = observer; }
void osd_fps_text(const char*) {}
void osd_tick(u64) {}

bool osd_bar_image(const u32** pixels, int* width, int* height) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return false;
}
float osd_bar_slide() { return 0.0f; }
bool osd_text_image(const u32** pixels, int* width, int* height) { return osd_bar_image(pixels, width, height); }
bool osd_corner_image(const u32** pixels, int* width, int* height) { return osd_bar_image(pixels, width, height); }
void osd_frame_done() {}

int rewind_title_blocked() { return g.rewind_blocked; }
// Any non-zero flag is stored and returned as 1.
int rewind_set_title_blocked(int flag) { return g.rewind_blocked = flag != 0; }
void rewind_set_depth(s32) {}
void rewind_set_interval(s32) {}
void rewind_set_enabled(s32) {}
void rewind_set_identity(u32, const char*) {}
void rewind_shutdown() {}
void rewind_frame() {}
int rewind_open() { return 0; }
int rewind_menu_open() { return 0; }
int rewind_overlay_visible() { return 0; }
int rewind_enabled() { return 0; }
int rewind_snapshot_count() { return 0; }
void rewind_menu_navigate(bool, bool, bool, bool, u32) {}

// ---- Tests ----

void osd_reset_for_tests() {
    // Releases the textures, so the renderer must still exist. The observer outlives the reset,
    // and the image buffers keep their memory; clearing `valid` forces a fresh draw.
    osd_release_layers();
    const OsdToastObserver observer = g.toast_observer;
    g.open = false;
    g.slot = 0;
    g.valid = false;
    g.draws = 0;
    g.volume = 100;
    g.rewind_blocked = 0;
    g.toast_observer = observer;
}

// Counts redraws, not render calls, so it stands still while a valid image is reused.
u32 savestate_menu_draw_count() { return g.draws; }

// The image must be W x H pixels, because the clipping and the row stride use those constants.
void osd_draw_text(u32* image, int x, int y, const char* s, u32 colour, int scale) { text(image, x, y, s, colour, scale); }
