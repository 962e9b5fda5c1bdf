/*
 * Takes a picture of the displayed frame with its wide columns and then freezes the diagnostic
 * recorders, so that both show the same moment. The mark passes through the path form of the
 * capture, which opens the output and leaves rendering and encoding to the stream form. Failures
 * travel back as text, with null for success.
 */
#include "diag/rings/capture_mark.h"

#include "diag/server/dbg_output.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/gpu_timeline.h"
#include "diag/rings/present_image_ring.h"
#include "gl/png_writer.h"
#include "gl/present/present.h"
#include "gl/thread/render_sync.h"
#include "gpu/display.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "shell/frame/frame.h"

#include <cstdio>
#include <new>
#include <vector>

namespace {

CaptureMarkState s;

// Turns an on/off value into the hook's pointer argument: the address of s for on, null for off.
const void* hook_flag(int on) { return on ? &s : nullptr; }

}  // namespace

const CaptureMarkState& capture_mark_state() { return s; }

int dbg_png_write_rgb(std::FILE* file, const u8* rgb, u32 width, u32 height) {
    return png_write_rgb(file, rgb, width, height);
}

// The file is tested late on purpose: with a null file the display checks, allocation and
// rendering still run, so their more specific reason is returned first.
const char* dbg_wide_capture_write(std::FILE* file, int* width, int* height) {
    sync_cpu();
    if (!backend_has_wide_display()) return "active backend has no wide compositor";
    const int extra = gpu_ws_extra_width();
    if (extra <= 0) return "native-wide not engaged (extra=0; need a wide game frame)";
    DisplayArea area{};
    gpu_get_display_area(&area);
    if (area.disabled || area.width <= 0 || area.height <= 0) return "display disabled";
    const int scale = backend_get_scale() < 1 ? 1 : backend_get_scale();
    const int span = gpu_ws_wide_span();
    // A positive span supplies both the left edge and the width. Otherwise the picture starts at
    // the display area: width 320 with extra 106 gives 426 columns, or 852 pixels at scale 2.
    const int src_x = span > 0 ? gpu_ws_wide_origin_x() : area.display_x;
    const int src_w = span > 0 ? span : area.width + extra;
    const u32 w = static_cast<u32>(src_w) * static_cast<u32>(scale);
    const u32 h = static_cast<u32>(area.height) * static_cast<u32>(scale);
    std::vector<u32> argb;
    std::vector<u8> rgb;
    try {
        argb.assign(static_cast<size_t>(w) * h, 0);
    } catch (const std::bad_alloc&) {
        return "alloc failed";
    }
    if (backend_render_wide_display(argb.data(), static_cast<int>(w * 4), src_x, area.display_y, area.height) <= 0)
        return "no wide surface for displayed buffer";
    try {
        rgb.resize(argb.size() * 3);
    } catch (const std::bad_alloc&) {
        return "alloc failed";
    }
    // Drops the top byte of each pixel: 0xFF102030 becomes the bytes 10 20 30.
    for (size_t i = 0; i < argb.size(); ++i) {
        rgb[i * 3] = static_cast<u8>(argb[i] >> 16);
        rgb[i * 3 + 1] = static_cast<u8>(argb[i] >> 8);
        rgb[i * 3 + 2] = static_cast<u8>(argb[i]);
    }
    if (!file) return "cannot open file";
    if (!dbg_png_write_rgb(file, rgb.data(), w, h)) return "png encode failed";
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
    return nullptr;
}

const char* dbg_wide_capture_png(const char* path, int* width, int* height) {
    DbgOutputFile out;
    // The checks before the file: a refused capture leaves nothing behind.
    const bool opened = dbg_output_open(path, &out);
    const char* err = dbg_wide_capture_write(opened ? out.file : nullptr, width, height);
    // With no file the writer cannot have returned success, so err carries the reason here.
    if (!opened) return err ? err : "cannot open file";
    if (err) {
        dbg_output_abandon(&out);
        return err;
    }
    if (!dbg_output_commit(&out)) return "png encode failed";
    return nullptr;
}

void capture_mark() {
    // A second mark during a freeze changes nothing, so the first mark's frame and path stay
    // readable.
    if (dbg_capture_freeze()) return;
    s.mark_frame = host_frame_counter();
    ++s.count;
    std::snprintf(s.path, sizeof s.path, "capture_mark_%llu_wide.png", static_cast<unsigned long long>(s.mark_frame));
    // A failed picture is just noted in wide_ok; the freeze below happens either way.
    s.wide_ok = dbg_wide_capture_png(s.path, nullptr, nullptr) == nullptr ? 1 : 0;
    dbg_capture_freeze_set(1);
    gpu_capture_mark_hook(hook_flag(1));
    render_sync_point_named("capture_mark");
    present_image_ring_freeze(1);
    dbg_gpu_timeline_pause(1);
}

void capture_mark_release() {
    dbg_capture_freeze_set(0);
    gpu_capture_mark_hook(hook_flag(0));
    present_image_ring_freeze(0);
    dbg_gpu_timeline_pause(0);
}

void capture_mark_reset() {
    // Also lifts a freeze that is still in force, not just the recorded state.
    capture_mark_release();
    s = CaptureMarkState{};
}
