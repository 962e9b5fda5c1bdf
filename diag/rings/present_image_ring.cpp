/*
 * Keeps presented pictures as 120 rows of RGB565 in a circular store and hands them back as 24-bit
 * copies, looked up by frame or sequence number. Both put functions ask ready() first, which reads
 * the switch, maps the store and gives each slot its part of it; then a slot is taken and filled.
 * A freeze makes the puts do nothing, while lookups go on working with the pictures already held.
 */
#include "diag/rings/present_image_ring.h"

#include "config/env_switch.h"
#include "platform/vmem.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSlotPixels = static_cast<size_t>(PRESENT_IMAGE_MAX_WIDTH) * PRESENT_IMAGE_ROWS;
// 720 x 120 pixels x 2 bytes x 600 slots.
constexpr size_t kStoreBytes = kSlotPixels * sizeof(u16) * PRESENT_IMAGE_SLOTS;  // 103680000

enum class Switch : u8 { Unread, On, Off };

// The cursor names the next slot to overwrite, which is also the oldest once the ring is full.
struct Ring {
    PresentImageSlot slots[PRESENT_IMAGE_SLOTS] = {};
    int cursor = 0;
    s32 sequence = 0;
    u16* store = nullptr;
    Switch on = Switch::Unread;
    int frozen = 0;
};
Ring r;

bool ready() {
    // Tested first, so a frozen ring neither reads the switch nor maps the store.
    if (r.frozen) return false;
    if (r.on == Switch::Unread) {
        const auto raw = env_read_uncached("PSX_PRESENT_IMAGE_RING");
        // Only the first character counts: "0" and "0x1" switch the ring off, while "off" leaves
        // it on.
        r.on = raw && !raw->empty() && raw->front() == '0' ? Switch::Off : Switch::On;
    }
    if (r.on == Switch::Off) return false;
    if (r.store) return true;
    r.store = static_cast<u16*>(vmem_alloc_zeroed(kStoreBytes));
    if (!r.store) {
        // Off keeps a failed mapping from being tried again for each picture; a reset allows
        // another try.
        r.on = Switch::Off;
        return false;
    }
    // Each slot owns a fixed span of 86400 pixels, enough for the widest picture. Narrower ones
    // pack their rows at their own width from its start.
    for (int i = 0; i < PRESENT_IMAGE_SLOTS; ++i) r.slots[i].pixels = r.store + static_cast<size_t>(i) * kSlotPixels;
    return true;
}

// The slot is marked valid before its pixels are written, so the caller must fill it before a
// lookup. Sequences start at 1.
PresentImageSlot& take_slot(int frame, int width) {
    PresentImageSlot& slot = r.slots[r.cursor];
    r.cursor = (r.cursor + 1) % PRESENT_IMAGE_SLOTS;
    slot.frame = frame;
    slot.sequence = ++r.sequence;
    slot.width = static_cast<u16>(width);
    slot.valid = 1;
    return slot;
}

u8* copy_out(const PresentImageSlot& slot, int* width, int* height) {
    const size_t n = static_cast<size_t>(slot.width) * PRESENT_IMAGE_ROWS;
    u8* out = static_cast<u8*>(std::malloc(n * 3));
    if (!out) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        const u16 v = slot.pixels[i];
        // The low bits are left zero, not filled from the high ones: red 31 comes out as 248 and
        // green 63 as 252.
        out[i * 3] = static_cast<u8>((v >> 8) & 0xF8);
        out[i * 3 + 1] = static_cast<u8>((v >> 3) & 0xFC);
        out[i * 3 + 2] = static_cast<u8>((v << 3) & 0xFF);
    }
    if (width) *width = slot.width;
    if (height) *height = PRESENT_IMAGE_ROWS;
    return out;
}

// The box filter when every ring pixel averages exactly K x K source pixels
// (a 320 x 240 picture has K = 2, 640 x 480 has 4, 1280 x 960 has 8): fixed
// loops the compiler unrolls, and a shift for the division.
template <int K>
void put_boxes(u16* dst, const u8* bgra, int out_w, int pitch_pixels) {
    // The shift divides by K x K: 2, 4 and 6 for boxes of 4, 16 and 64 pixels. The assertion
    // rejects a K that the shift does not fit.
    constexpr int kShift = K == 2 ? 2 : K == 4 ? 4 : 6;
    static_assert(K * K == 1 << kShift);
    for (int i = 0; i < PRESENT_IMAGE_ROWS; ++i, dst += out_w) {
        const u8* row = bgra + static_cast<size_t>(i) * K * static_cast<size_t>(pitch_pixels) * 4;
        for (int j = 0; j < out_w; ++j) {
            // Two channels a word: blue and red in the low and high halves of
            // one sum, green (and alpha) in the other; 64 bytes of 255 fit.
            u32 blue_red = 0, green = 0;
            for (int y = 0; y < K; ++y) {
                const u8* p = row + (static_cast<size_t>(y) * static_cast<size_t>(pitch_pixels) + j * K) * 4;
                for (int x = 0; x < K; ++x, p += 4) {
                    // memcpy reads the pixel without needing alignment. The masks count on a
                    // little-endian host, where blue is the lowest byte and red the third.
                    u32 w;
                    std::memcpy(&w, p, 4);
                    blue_red += w & 0x00FF00FFu;
                    green += (w >> 8) & 0x00FF00FFu;
                }
            }
            const u32 sb = (blue_red & 0xFFFFu) >> kShift, sr = (blue_red >> 16) >> kShift;
            const u32 sg = (green & 0xFFFFu) >> kShift;
            dst[j] = static_cast<u16>(((sr << 8) & 0xF800) | ((sg << 3) & 0x07E0) | (sb >> 3));
        }
    }
}

}  // namespace

int present_image_ring_width(int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    // Adding h / 2 rounds to nearest: 256 x 224 gives (30720 + 112) / 224 = 137. The 64-bit
    // product cannot overflow.
    const long long c = static_cast<long long>(w) * PRESENT_IMAGE_ROWS + h / 2;
    // A very narrow source would round to 0 columns; it keeps one.
    if (c < h) return 1;
    const long long q = c / h;
    return static_cast<int>(q < PRESENT_IMAGE_MAX_WIDTH ? q : PRESENT_IMAGE_MAX_WIDTH);
}

int present_image_ring_enable() { return ready() ? 1 : 0; }

void present_image_ring_put(int frame, const u8* rgba, u32 width, int stride_bytes, int bottom_up) {
    // ready() is asked last, so a refused picture does not map the store, and no slot is taken for
    // it.
    if (!rgba || width < 1 || width > static_cast<u32>(PRESENT_IMAGE_MAX_WIDTH) || !ready()) return;
    PresentImageSlot& slot = take_slot(frame, static_cast<int>(width));
    for (int i = 0; i < PRESENT_IMAGE_ROWS; ++i) {
        const int src_row = bottom_up ? PRESENT_IMAGE_ROWS - 1 - i : i;
        // The signed product lets a negative stride walk backwards from rgba.
        const u8* src = rgba + static_cast<std::ptrdiff_t>(src_row) * stride_bytes;
        u16* dst = slot.pixels + static_cast<size_t>(i) * width;
        for (u32 x = 0; x < width; ++x, src += 4)
            dst[x] = static_cast<u16>((src[0] >> 3) << 11 | (src[1] >> 2) << 5 | (src[2] >> 3));
    }
}

void present_image_ring_put_scaled(int frame, const u8* bgra, int width, int height, int pitch_pixels) {
    if (!bgra || width <= 0 || height <= 0 || !ready()) return;
    const int out_w = present_image_ring_width(width, height);
    PresentImageSlot& slot = take_slot(frame, out_w);
    // The fast boxes need both sides to match exactly. A 640 x 480 picture has out_w 160 and takes
    // K = 4; 321 x 240 has out_w 161, and 2 x 161 is not 321, so it falls to the general loop.
    if (height == 2 * PRESENT_IMAGE_ROWS && width == 2 * out_w) return put_boxes<2>(slot.pixels, bgra, out_w, pitch_pixels);
    if (height == 4 * PRESENT_IMAGE_ROWS && width == 4 * out_w) return put_boxes<4>(slot.pixels, bgra, out_w, pitch_pixels);
    if (height == 8 * PRESENT_IMAGE_ROWS && width == 8 * out_w) return put_boxes<8>(slot.pixels, bgra, out_w, pitch_pixels);
    // Each ring column's source columns, once per picture.
    int x0s[PRESENT_IMAGE_MAX_WIDTH], x1s[PRESENT_IMAGE_MAX_WIDTH];
    // Each column covers at least one source pixel, so a small source repeats pixels. For 64 x 60,
    // out_w is 128, and columns 0 and 1 both read source column 0.
    for (int j = 0; j < out_w; ++j) {
        x0s[j] = static_cast<int>(static_cast<long long>(j) * width / out_w);
        int x1 = static_cast<int>(static_cast<long long>(j + 1) * width / out_w);
        if (x1 < x0s[j] + 1) x1 = x0s[j] + 1;
        x1s[j] = x1 > width ? width : x1;
    }
    for (int i = 0; i < PRESENT_IMAGE_ROWS; ++i) {
        const int y0 = static_cast<int>(static_cast<long long>(i) * height / PRESENT_IMAGE_ROWS);
        int y1 = static_cast<int>(static_cast<long long>(i + 1) * height / PRESENT_IMAGE_ROWS);
        if (y1 < y0 + 1) y1 = y0 + 1;
        if (y1 > height) y1 = height;
        u16* dst = slot.pixels + static_cast<size_t>(i) * out_w;
        for (int j = 0; j < out_w; ++j) {
            const int x0 = x0s[j], x1 = x1s[j];
            u32 sr = 0, sg = 0, sb = 0;
            for (int y = y0; y < y1; ++y) {
                const u8* p = bgra + (static_cast<size_t>(y) * static_cast<size_t>(pitch_pixels) + x0) * 4;
                for (int x = x0; x < x1; ++x, p += 4) {
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                }
            }
            // Never 0, because both spans were widened to at least one pixel.
            const u32 n = static_cast<u32>((y1 - y0) * (x1 - x0));
            sr /= n;
            sg /= n;
            sb /= n;
            dst[j] = static_cast<u16>(((sr << 8) & 0xF800) | ((sg << 3) & 0x07E0) | (sb >> 3));
        }
    }
}

void present_image_ring_freeze(int flag) { r.frozen = flag ? 1 : 0; }
int present_image_ring_frozen() { return r.frozen; }

u32 present_image_ring_frame_range(u32* oldest, u32* newest, u32* count) {
    u32 lo = 0, hi = 0, n = 0;
    for (const PresentImageSlot& s : r.slots) {
        if (!s.valid) continue;
        // Compared unsigned, so a negative frame ranks above the positive ones. With no valid slot
        // the outputs are all 0.
        const u32 f = static_cast<u32>(s.frame);
        if (n == 0 || f < lo) lo = f;
        if (n == 0 || f > hi) hi = f;
        ++n;
    }
    if (oldest) *oldest = lo;
    if (newest) *newest = hi;
    if (count) *count = n;
    return n;
}

u32 present_image_ring_sequence_range(u32* oldest, u32* newest) {
    u32 lo = 0, hi = 0;
    bool any = false;
    for (const PresentImageSlot& s : r.slots) {
        if (!s.valid) continue;
        const u32 q = static_cast<u32>(s.sequence);
        if (!any || q < lo) lo = q;
        if (!any || q > hi) hi = q;
        any = true;
    }
    if (hi == 0) lo = 0;
    if (oldest) *oldest = lo;
    if (newest) *newest = hi;
    return hi;
}

// The search goes by slot, not by age, so a frame presented twice yields the copy in the lower
// slot. A failed allocation leaves *pixels null and returns 0.
int present_image_ring_get_frame(int frame, u8** pixels, int* width, int* height) {
    if (!pixels || !r.store) return 0;
    for (const PresentImageSlot& s : r.slots) {
        if (!s.valid || s.frame != frame) continue;
        *pixels = copy_out(s, width, height);
        return *pixels ? 1 : 0;
    }
    return 0;
}

int present_image_ring_get_sequence(int sequence, u8** pixels, int* width, int* height, int* frame) {
    if (!pixels || !r.store) return 0;
    for (const PresentImageSlot& s : r.slots) {
        if (!s.valid || s.sequence != sequence) continue;
        *pixels = copy_out(s, width, height);
        if (!*pixels) return 0;
        if (frame) *frame = s.frame;
        return 1;
    }
    return 0;
}

const PresentImageSlot& present_image_ring_slot(int index) {
    // The second modulo brings negative indexes into range: -1 gives slot 599.
    return r.slots[((index % PRESENT_IMAGE_SLOTS) + PRESENT_IMAGE_SLOTS) % PRESENT_IMAGE_SLOTS];
}

void present_image_ring_reset() {
    // The pixel pointers are left alone on purpose: ready() returns early when the store is mapped
    // and would not set them again.
    for (PresentImageSlot& s : r.slots) {
        s.frame = 0;
        s.sequence = 0;
        s.width = 0;
        s.valid = 0;
    }
    r.cursor = 0;
    r.sequence = 0;
    r.frozen = 0;
    r.on = Switch::Unread;
}
