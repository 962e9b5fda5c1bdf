// Present records: the head of command 31 and 32 (PresentOversizeRecord) and
// the overlay images behind it. The images are copied into the record on the
// emulation thread, so the render thread never reads the shell's overlays.
#include "gl/present/present_queue.h"

#include "gl/present/present.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/ws.h"
#include "shell/shell_service.h"
#include "shell/osd/osd.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The record the render thread is presenting (null outside a present).
struct CommandOverlays {
    // While this is set, the overlay queries below answer from the record; when null, they ask the
    // shell.
    const PresentOversizeRecord* head = nullptr;
    // These point into the command's payload, not at copies, so they must be cleared before that
    // memory is reused.
    const u32* images[4] = {};
    u32 seq = 0;
};
CommandOverlays cmd;

// A present-shot request taken from the shell when a present was queued,
// for the render thread to honour at that present (or the next one shown,
// when that one is skipped as stale).
struct LatchedShot {
    std::mutex lock;
    bool pending = false;
    u32 seq = 0;
    char path[512] = {};
};
LatchedShot& latched = *new LatchedShot;  // never destroyed (read by the render thread)

bool shell_image(int layer, const u32** pixels, int* width, int* height) {
    switch (layer) {
    case 0: return osd_text_image(pixels, width, height);
    case 1: return osd_corner_image(pixels, width, height);
    case 2: return osd_bar_image(pixels, width, height);
    default: return savestate_menu_render(pixels, width, height);
    }
}

}  // namespace

bool present_overlay_image(int layer, const u32** pixels, int* width, int* height) {
    if (cmd.head) {
        if (!(cmd.head->image_flags & (1 << layer))) return false;
        *pixels = cmd.images[layer];
        *width = cmd.head->widths[layer];
        *height = cmd.head->heights[layer];
        return true;
    }
    return shell_image(layer, pixels, width, height);
}

float present_overlay_slide() { return cmd.head ? cmd.head->bar_slide : osd_bar_slide(); }
bool present_overlay_visible() { return cmd.head ? cmd.head->overlay_visible != 0 : osd_any_visible(); }
void present_overlay_frame_done() {
    if (!cmd.head) osd_frame_done();
}

// Works in two passes: the first gathers sizes and pointers so that one block of the exact total
// can be reserved, the second copies. On a return of 0 nothing was committed, and the shell's shot
// request and overlay frame are left alone.
int present_queue_with_images(u32 command, int count, const s32* args) {
    PresentOversizeRecord head{};
    head.overlay_visible = present_overlay_visible() ? 1 : 0;
    const u32* images[4] = {};
    u64 bytes = sizeof head;
    for (int layer = 0; layer < 4; ++layer) {
        const u32* px = nullptr;
        int w = 0, h = 0;
        if (!present_overlay_image(layer, &px, &w, &h) || !px || w <= 0 || h <= 0) continue;
        head.image_flags |= 1 << layer;
        head.widths[layer] = w;
        head.heights[layer] = h;
        images[layer] = px;
        // Four bytes a pixel: a 320 by 240 image adds 307,200 bytes.
        bytes += static_cast<u64>(w) * static_cast<u64>(h) * 4;
    }
    head.bar_slide = present_overlay_slide();
    // The reserve call takes a 32-bit size, and the cast would cut a larger total short.
    if (bytes > 0xFFFFFFFFull) return 0;
    u8* p = static_cast<u8*>(render_ring_reserve(static_cast<s16>(command), 0, static_cast<u32>(bytes)));
    if (!p) return 0;
    head.arg_count = count < 0 ? 0 : count > 8 ? 8 : count;
    std::memcpy(head.args, args, static_cast<size_t>(head.arg_count) * 4);
    std::memcpy(p, &head, sizeof head);
    p += sizeof head;
    u8* const images_start = p;
    // Images lie back to back in layer order with no stored offsets, so
    // render_present_overlays_take has to walk them in the same order.
    for (int layer = 0; layer < 4; ++layer) {
        if (!images[layer]) continue;
        const size_t n = static_cast<size_t>(head.widths[layer]) * static_cast<size_t>(head.heights[layer]) * 4;
        std::memcpy(p, images[layer], n);
        p += n;
    }
    {
        char shot[sizeof latched.path];
        // Asked after the reserve has succeeded, because taking the request removes it from the
        // shell, and before the commit, so it is latched by the time the record can be executed.
        if (shell_take_present_shot(shot, sizeof shot)) {
            std::lock_guard<std::mutex> hold(latched.lock);
            latched.pending = true;
            // Steps back over the record head to the payload start, then one header further to the
            // command's own sequence number.
            latched.seq = (reinterpret_cast<const RenderCommandHeader*>(images_start - sizeof head) - 1)->seq;
            std::memcpy(latched.path, shot, sizeof shot);
        }
    }
    render_ring_commit();
    present_overlay_frame_done();
    gpu_ws_take_frame_counters();
    render_count_present_queued();
    return 1;
}

bool present_take_shot_request(char* path, int size) {
    if (!cmd.head) return shell_take_present_shot(path, size) != 0;
    std::lock_guard<std::mutex> hold(latched.lock);
    // The signed difference keeps the order right when the counter wraps: command 2 against a
    // latched 0xFFFFFFFF gives 3 and is served, while 5 against 7 gives -2 and waits. A bad size
    // is refused before the request is used up.
    if (!latched.pending || static_cast<s32>(cmd.seq - latched.seq) < 0 || size <= 0) return false;
    latched.pending = false;
    std::snprintf(path, static_cast<size_t>(size), "%s", latched.path);
    return true;
}

int render_present_overlays_take(const void* payload, u32 payload_bytes, u32 seq) {
    // Static because cmd.head still points at it after this function returns.
    static PresentOversizeRecord head;
    if (payload_bytes < sizeof(PresentOversizeRecord)) return 0;
    std::memcpy(&head, payload, sizeof head);
    const u8* p = static_cast<const u8*>(payload) + sizeof head;
    u64 left = payload_bytes - sizeof head;
    CommandOverlays overlays{&head, {}, seq};
    for (int layer = 0; layer < 4; ++layer) {
        if (!(head.image_flags & (1 << layer))) continue;
        const u64 n = static_cast<u64>(head.widths[layer]) * static_cast<u64>(head.heights[layer]) * 4;
        if (head.widths[layer] <= 0 || head.heights[layer] <= 0 || n > left) {
            // A layer with a bad size, or more pixels than the payload has left, loses its flag,
            // so present_overlay_image reports it as absent and its pointer stays null.
            head.image_flags &= ~(1 << layer);
            continue;
        }
        overlays.images[layer] = reinterpret_cast<const u32*>(p);
        p += n;
        left -= n;
    }
    // Published once the layers have been checked; a payload too short for the head leaves cmd as
    // it was.
    cmd = overlays;
    return 1;
}

void render_present_overlays_clear() { cmd = CommandOverlays{}; }

// Sets up the overlays, presents, then clears them, so no pointer into the payload outlives the
// command. The oversize form uses six arguments and the wide form four.
void render_execute_present(s16 op, const void* payload, u32 payload_bytes, u32 seq) {
    if (!render_present_overlays_take(payload, payload_bytes, seq)) return;
    const s32* a = cmd.head->args;
    if (op == RENDER_CMD_PRESENT_OVERSIZE)
        present_oversize(a[0], a[1], a[2], a[3], a[4], a[5]);
    else
        present_oversize_wide(a[0], a[1], a[2], a[3]);
    render_present_overlays_clear();
}
