// Recording backend: every call becomes "name a b c ..." in the log.
#include "gpu/backend_recording.h"

#include "gpu/gpu.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Formats backend calls into lines of text and appends them to one shared log in call order. Most
// handlers only log and return a fixed value; pokes, reads and transfers also use the VRAM pointer
// that init stores, and the drawing area is kept for its query. Two tables, with and without the
// optional slots, lead to the same handlers, so they share the log, the VRAM pointer and the area.
// Callers pick a table, run operations through it, then read or clear the log.
std::vector<std::string> calls;
u16* attached = nullptr;
int area[4];

// The attribute makes the compiler check each format string against its arguments, which a plain
// variadic function would not get.
void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // The write is bounded and terminated, so a line longer than 255 characters is cut rather than
    // overrunning the buffer.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    calls.emplace_back(buf);
}

// Wraps both coordinates by mask, so the VRAM sizes must stay powers of two. Callers test the
// pointer before calling.
inline u16& at(int x, int y) {
    return attached[(y & (VRAM_HEIGHT - 1)) * VRAM_WIDTH + (x & (VRAM_WIDTH - 1))];
}

void r_init(u16* vram) {
    attached = vram;
    rec("init");
}
// The log keeps the requested scale, but the answer is 1 whatever was asked, in line with
// r_get_scale.
int r_set_scale(int s) {
    rec("set_scale %d", s);
    return 1;
}
int r_get_scale() { return 1; }
int r_texture_filter(int m) {
    rec("texture_filter %d", m);
    return 0;
}
int r_get_texture_filter() { return 0; }
void r_semi(int e, int m) { rec("set_semi_transparency %d %d", e, m); }
void r_mask(int s, int c) { rec("set_mask_bits %d %d", s, c); }
// The width in the hex formats is a minimum with zero padding: 0x1f is logged as 0x0001f, and
// larger values are not cut. Changing a width changes the text that comparisons see.
void r_window(u32 v) { rec("set_texture_window 0x%05x", v); }
void r_modulation(u8 r, u8 g, u8 b, int raw) { rec("set_texture_modulation %u %u %u %d", r, g, b, raw); }
void r_subpixel(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2) {
    rec("set_subpixel_vertices %d %d %d %d %d %d %d", on, x0, y0, x1, y1, x2, y2);
}
// %g prints six significant digits, so floats that differ only beyond that produce the same line.
void r_vertex_w(int on, float a, float b, float c) {
    rec("set_vertex_w %d %g %g %g", on, double(a), double(b), double(c));
}
void r_dither(int on) { rec("set_dither %d", on); }
void r_fill(int x, int y, int w, int h, u16 c) { rec("fill %d %d %d %d 0x%04x", x, y, w, h, c); }
void r_copy(int sx, int sy, int dx, int dy, int w, int h) {
    rec("copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h);
}
void r_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, u16 c) {
    rec("draw_flat_triangle %d %d %d %d %d %d 0x%04x", x0, y0, x1, y1, x2, y2, c);
}
// Colours are padded to four digits here but to six in r_tex_shaded_tri: the value 0x80 reads
// 0x0080 in one and 0x000080 in the other.
void r_shaded_tri(int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2, int c2) {
    rec("draw_shaded_triangle %d %d 0x%04x %d %d 0x%04x %d %d 0x%04x", x0, y0, c0, x1, y1, c1, x2,
        y2, c2);
}
void r_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
               int u2, int v2, u16 cx, u16 cy, u16 tp) {
    rec("draw_textured_triangle %d %d %d %d %d %d %d %d %d %d %d %d %u %u 0x%03x", x0, y0, u0, v0,
        x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
}
void r_tex_shaded_tri(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                      int c1, int x2, int y2, int u2, int v2, int c2, u16 cx, u16 cy, u16 tp,
                      int raw) {
    rec("draw_textured_shaded_triangle %d %d %d %d 0x%06x %d %d %d %d 0x%06x %d %d %d %d 0x%06x "
        "%u %u 0x%03x %d",
        x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
}
void r_flat_rect(int x, int y, int w, int h, u16 c) {
    rec("draw_flat_rect %d %d %d %d 0x%04x", x, y, w, h, c);
}
void r_tex_rect(int x, int y, int w, int h, int u, int v, u16 cx, u16 cy, u16 tp) {
    rec("draw_textured_rect %d %d %d %d %d %d %u %u 0x%03x", x, y, w, h, u, v, cx, cy, tp);
}
void r_tex_rect_span(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 cx, u16 cy,
                     u16 tp) {
    rec("draw_textured_rect_span %d %d %d %d %d %d %d %d %u %u 0x%03x", x, y, w, h, u0, v0, u1, v1,
        cx, cy, tp);
}
void r_flat_line(int x0, int y0, int x1, int y1, u16 c) {
    rec("draw_flat_line %d %d %d %d 0x%04x", x0, y0, x1, y1, c);
}
void r_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1) {
    rec("draw_shaded_line %d %d 0x%04x %d %d 0x%04x", x0, y0, c0, x1, y1, c1);
}
// The buffer and the integer after it are left out of the line, and nothing is drawn. The hires
// variant has its own handler so that the log tells the two slots apart.
int r_render(u32*, int, int x, int y, int w, int h) {
    rec("render_display %d %d %d %d", x, y, w, h);
    return 0;
}
int r_render_hires(u32*, int, int x, int y, int w, int h) {
    rec("render_display_hires %d %d %d %d", x, y, w, h);
    return 0;
}
void r_poke(int x, int y, u16 p) {
    // The store wraps but the line keeps the caller's coordinates: a poke at x 1025 changes column
    // 1 and logs 1025. Without VRAM the call is still logged.
    if (attached) at(x, y) = p;
    rec("poke %d %d 0x%04x", x, y, p);
}
u16 r_read(int x, int y) { return attached ? at(x, y) : 0; }
void r_upload(int x, int y, int w, int h, const u16* px) {
    std::string first;
    // Logs at most the first four pixels as a short fingerprint of the data; the w * h bound keeps
    // smaller uploads from reading past their source. A 2 by 1 upload at (10, 20) of 0x7fff and
    // 0x001f gives "oversize_upload 10 20 2 1 7fff 001f". The attached array is not changed.
    for (int i = 0; i < w * h && i < 4; ++i) {
        // A space, four hex digits and the terminator need six bytes, and a u16 never prints more
        // digits.
        char b[8];
        std::snprintf(b, sizeof b, " %04x", px[i]);
        first += b;
    }
    rec("oversize_upload %d %d %d %d%s", x, y, w, h, first.c_str());
}
void r_transfer_out(int x, int y, int w, int h, u16* out) {
    // The output is packed at w pixels per row and filled with zeros when no VRAM is attached.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) out[j * w + i] = attached ? at(x + i, y + j) : 0;
    rec("vram_transfer_out %d %d %d %d", x, y, w, h);
}
void r_set_area(int l, int t, int r, int b) {
    area[0] = l;
    area[1] = t;
    area[2] = r;
    area[3] = b;
    rec("set_draw_area %d %d %d %d", l, t, r, b);
}
void r_get_area(int* l, int* t, int* r, int* b) {
    *l = area[0];
    *t = area[1];
    *r = area[2];
    *b = area[3];
}
void r_offset(int x, int y) { rec("set_draw_offset %d %d", x, y); }
void r_wide_surface(int w, int e) { rec("set_wide_surface %d %d", w, e); }
void r_wide_window(int on, int xo, int cl, int cr) { rec("set_wide_window %d %d %d %d", on, xo, cl, cr); }
// No wide buffer exists here, so this and the two wide fill handlers return null after logging.
u16* r_begin_wide(int key) {
    rec("begin_wide_buffer %d", key);
    return nullptr;
}
void r_end_wide() { rec("end_wide_buffer"); }
u16* r_wide_rows(int key, int y, int h, u16 v) {
    rec("wide_fill_rows %d %d %d 0x%04x", key, y, h, v);
    return nullptr;
}
u16* r_wide_sides(int key, int y, int h, u16 v, int f) {
    rec("wide_fill_sides %d %d %d 0x%04x %d", key, y, h, v, f);
    return nullptr;
}
int r_render_wide(u32*, int, int key, int y, int h) {
    rec("render_wide_display %d %d %d", key, y, h);
    return 0;
}
// The buffer and both integer outputs are left unwritten; only the key is logged, and the result
// is 0.
int r_wide_dump(u32*, int, int*, int*, int key) {
    rec("wide_dump_full %d", key);
    return 0;
}
void r_depth(int on, float a, float b, float c) {
    rec("set_vertex_depth %d %g %g %g", on, double(a), double(b), double(c));
}
void r_hd_track(int op, int a, int b, int c, int d, int e, int f) {
    rec("hd_track %d %d %d %d %d %d %d", op, a, b, c, d, e, f);
}
void r_hd_upload(int phase) { rec("hd_upload %d", phase); }

constexpr RendererBackendOps make_table(bool optional) {
    RendererBackendOps t{};
    t.name = "recording";
    t.init = r_init;
    t.set_scale = r_set_scale;
    t.get_scale = r_get_scale;
    t.texture_filter = r_texture_filter;
    t.get_texture_filter = r_get_texture_filter;
    t.set_semi_transparency = r_semi;
    t.set_mask_bits = r_mask;
    t.set_texture_window = r_window;
    t.set_texture_modulation = r_modulation;
    t.fill = r_fill;
    t.copy = r_copy;
    t.draw_flat_triangle = r_flat_tri;
    t.draw_shaded_triangle = r_shaded_tri;
    t.draw_textured_triangle = r_tex_tri;
    t.draw_textured_shaded_triangle = r_tex_shaded_tri;
    t.draw_flat_rect = r_flat_rect;
    t.draw_textured_rect = r_tex_rect;
    t.draw_textured_rect_span = r_tex_rect_span;
    t.draw_flat_line = r_flat_line;
    t.draw_shaded_line = r_shaded_line;
    t.render_display = r_render;
    t.render_display_hires = r_render_hires;
    t.poke = r_poke;
    t.vram_read = r_read;
    t.oversize_upload = r_upload;
    t.vram_transfer_out = r_transfer_out;
    t.set_draw_area = r_set_area;
    t.get_draw_area = r_get_area;
    t.set_draw_offset = r_offset;
    // When optional is false these slots keep the null from value initialisation, so a caller must
    // test them before calling.
    if (optional) {
        t.set_subpixel_vertices = r_subpixel;
        t.set_vertex_w = r_vertex_w;
        t.set_dither = r_dither;
        t.set_wide_surface = r_wide_surface;
        t.set_wide_window = r_wide_window;
        t.begin_wide_buffer = r_begin_wide;
        t.end_wide_buffer = r_end_wide;
        t.wide_fill_rows = r_wide_rows;
        t.wide_fill_sides = r_wide_sides;
        t.render_wide_display = r_render_wide;
        t.wide_dump_full = r_wide_dump;
        t.set_vertex_depth = r_depth;
        t.hd_track = r_hd_track;
        t.hd_upload = r_hd_upload;
    }
    return t;
}

// Both tables have static storage, so the pointers handed out stay valid for the whole run.
constexpr RendererBackendOps full_table = make_table(true);
constexpr RendererBackendOps plain_table = make_table(false);

}  // namespace

const RendererBackendOps* recording_backend_ops(bool with_optional_slots) {
    return with_optional_slots ? &full_table : &plain_table;
}
// Returns the live log, not a snapshot: later calls show up through the reference, and a clear
// empties it. Copy it to compare before and after.
const std::vector<std::string>& recording_backend_log() { return calls; }
// Only the lines go; the attached VRAM pointer and the last drawing area survive into the next
// recording.
void recording_backend_clear() { calls.clear(); }
// The line is stored as given, without the length limit that rec applies.
void recording_backend_log_append(const std::string& line) { calls.push_back(line); }
// Every line, the last included, ends in a newline; an empty log gives an empty string.
std::string recording_backend_text() {
    std::string out;
    for (const auto& c : calls) {
        out += c;
        out += '\n';
    }
    return out;
}
