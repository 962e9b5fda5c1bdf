// Rectangle, sprite and line records run on a backend table. The render
// thread's executor and frame generation's redraw read these payloads alike.
#pragma once

#include "gl/thread/render_commands.h"
#include "gpu/renderer.h"
#include "kelvane/types.h"

// Runs a RENDER_CMD_DRAW_RECT, _SPRITE, _SPRITE_SCALED, _LINE or
// _SHADED_LINE record whose payload words are `p`; false for any other
// command (nothing drawn).
inline bool render_draw_rect_or_line(const RendererBackendOps& t, int op, const s32* p) {
    const auto half = [p](int i) { return static_cast<u16>(p[i]); };
    switch (op) {
    case RENDER_CMD_DRAW_RECT: t.draw_flat_rect(p[0], p[1], p[2], p[3], half(4)); return true;
    case RENDER_CMD_DRAW_SPRITE:
        t.draw_textured_rect(p[0], p[1], p[2], p[3], p[4], p[5], half(6), half(7), half(8));
        return true;
    case RENDER_CMD_DRAW_SPRITE_SCALED:
        t.draw_textured_rect_span(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], half(8), half(9), half(10));
        return true;
    case RENDER_CMD_DRAW_LINE: t.draw_flat_line(p[0], p[1], p[2], p[3], half(4)); return true;
    case RENDER_CMD_DRAW_SHADED_LINE: t.draw_shaded_line(p[0], p[1], p[2], p[3], p[4], p[5]); return true;
    default: return false;
    }
}
