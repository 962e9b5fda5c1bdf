// GPU core: GP0 and GP1 ports, GPUSTAT and GPUREAD, reset, power-on, VBlank
// and the per-frame hook.
#include "gpu/gpu.h"

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/irq.h"
#include "diag/crash/crash.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "gpu/ws.h"
#include "mods/host_packets.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns words written to two ports into GPU commands and display settings, and packs the resulting
// state back into status and read-back words. GP0 words go through gp0_state: a command is
// gathered in gp0_cmd_buf until its table count is met and then handed to gpu_execute_command,
// while polyline and upload words are used one at a time. GP1 writes change fields of the same
// gpu_st, which compose_status packs on a status read. gpu_vblank closes a frame, raises the
// interrupt and calls the frame hook, or leaves it pending for gpu_run_deferred_frame_hook during
// netplay.
GpuState gpu_st;
// gpu_reset resets this record in part: frame_hook and pal_default outlive it, and
// gpu_module_reset is what drops them.
GpuCore gpu_core;

namespace {

// One mebibyte (1024 * 512 * 2 bytes), indexed y * VRAM_WIDTH + x. gpu_reset hands this array to
// the backend.
alignas(64) u16 vram[VRAM_WIDTH * VRAM_HEIGHT];

// Words per GP0 command by opcode: -1 polyline, 0 unknown.
constexpr auto kCommandWords = [] {
    struct Table {
        s8 n[256];
    } t{};
    // Both ends of the range are included, and the count includes the command word itself. 0x2C
    // takes 9: the command with its colour, then two words for each of four corners. For 0xA0 to
    // 0xDF the 3 covers the header; pixel data is not counted.
    auto set = [&](int lo, int hi, int n) {
        for (int i = lo; i <= hi; ++i) t.n[i] = static_cast<s8>(n);
    };
    set(0x00, 0x01, 1);
    set(0x02, 0x02, 3);
    set(0x03, 0x1F, 1);
    set(0x20, 0x23, 4);
    set(0x24, 0x27, 7);
    set(0x28, 0x2B, 5);
    set(0x2C, 0x2F, 9);
    set(0x30, 0x33, 6);
    set(0x34, 0x37, 9);
    set(0x38, 0x3B, 8);
    set(0x3C, 0x3F, 12);
    set(0x40, 0x47, 3);
    set(0x48, 0x4F, -1);
    set(0x50, 0x57, 4);
    set(0x58, 0x5F, -1);
    set(0x60, 0x63, 3);
    set(0x64, 0x67, 4);
    set(0x68, 0x6B, 2);
    set(0x6C, 0x6F, 3);
    set(0x70, 0x73, 2);
    set(0x74, 0x77, 3);
    set(0x78, 0x7B, 2);
    set(0x7C, 0x7F, 3);
    set(0x80, 0x9F, 4);
    set(0xA0, 0xDF, 3);
    set(0xE0, 0xEF, 1);
    set(0xF0, 0xFE, 0);
    set(0xFF, 0xFF, 1);
    return t;
}();

// GP1 0x08 display mode word.
struct DisplayModeWord {
    u32 w;
    constexpr u32 hres1() const { return w & 3; }
    constexpr u32 vres() const { return (w >> 2) & 1; }
    constexpr u32 video_mode() const { return (w >> 3) & 1; }
    constexpr u32 depth() const { return (w >> 4) & 1; }
    constexpr u32 interlace() const { return (w >> 5) & 1; }
    constexpr u32 hres2() const { return (w >> 6) & 1; }
    constexpr u32 reverse() const { return (w >> 7) & 1; }
};

// GPUSTAT from the state fields, each masked to its width.
constexpr u32 compose_status(const GpuState& s) {
    // The direction shows up twice: as itself in bits 29-30 and as a request in bit 25 when it is
    // not zero. Direction 2 gives 0x40000000 | 0x02000000.
    const u32 dma = s.dma_direction & 3;
    // Bits 26 and 28 are constant ones, so a guest loop that waits for either ends at its first
    // read. Right after gpu_reset, with only display_disabled set, the word is 0x14800000.
    return (s.texpage_x & 0xF) | (s.texpage_y & 1) << 4 | (s.semi_transparency & 3) << 5 |
           (s.texpage_colors & 3) << 7 | (s.dither_enabled & 1) << 9 |
           (s.draw_to_display & 1) << 10 | (s.set_mask_bit & 1) << 11 |
           (s.check_mask_bit & 1) << 12 | (s.interlace_field & 1) << 13 |
           (s.reverse_flag & 1) << 14 | (s.texture_disable & 1) << 15 | (s.hres2 & 1) << 16 |
           (s.hres1 & 3) << 17 | (s.vres & 1) << 19 | (s.video_mode & 1) << 20 |
           (s.display_depth & 1) << 21 | (s.vertical_interlace & 1) << 22 |
           (s.display_disabled & 1) << 23 | (s.irq1_flag & 1) << 24 | (dma != 0 ? 1u : 0u) << 25 |
           1u << 26 | (s.vram_read_active != 0 ? 1u : 0u) << 27 | 1u << 28 | dma << 29 |
           (s.lcf & 1) << 31;
}

bool pollhack_enabled() {
    // On only when the value begins with '1'.
    const auto v = env_raw("PSX_POLLHACK_VBLANK");
    return v && !v->empty() && (*v)[0] == '1';
}

// The command word also carries the first colour, so the next word is a vertex in both modes.
// Nothing goes into gp0_cmd_buf: a polyline has no fixed length, and each vertex is drawn as it
// comes.
void start_polyline(u32 word) {
    GpuState& s = gpu_st;
    s.polyline_semi_trans = (word >> 25) & 1;
    s.polyline_color = s.polyline_prev_c = bgr555(word);
    s.polyline_has_prev = 0;
    backend_set_semi_transparency(static_cast<int>(s.polyline_semi_trans),
                                  static_cast<int>(s.semi_transparency));
    // Bit 28 selects a colour per vertex: opcode 0x48 has it clear and is flat, 0x58 has it set
    // and is shaded.
    s.gp0_state = (word & (1u << 28)) ? GP0_POLYLINE_SHADED : GP0_POLYLINE_FLAT;
    gpu_counters.gp0_draw += 1;
    gpu_counters.opcode_counts[word >> 24] += 1;
}

// Four bits in each half decide, so 0x55555555 and 0x50005000 both end a polyline.
constexpr bool is_polyline_end(u32 word) { return (word & 0xF000F000u) == 0x50005000u; }

// Decodes a polyline vertex; true when the segment from the previous vertex
// is short enough to draw.
bool polyline_vertex(u32 word, int* x, int* y) {
    const GpuState& s = gpu_st;
    *x = vertex_x(word) + s.draw_offset_x;
    *y = vertex_y(word) + s.draw_offset_y;
    // The previous point already includes the drawing offset, so both ends are in the same space.
    // Before the first vertex it is left over from earlier, and callers must ignore the result
    // then.
    const int dx = *x - s.polyline_prev_x, dy = *y - s.polyline_prev_y;
    // A span of 1023 by 511 is still drawn; 1024 across is skipped. The skip affects that segment
    // alone, as callers still keep the new vertex as the next start point.
    return (dx < 0 ? -dx : dx) <= 1023 && (dy < 0 ? -dy : dy) <= 511;
}

void polyline_flat_word(u32 word) {
    GpuState& s = gpu_st;
    // The end mark counts only after two vertices. A first or second vertex that happens to match
    // the pattern is taken as a coordinate.
    if (is_polyline_end(word) && s.polyline_has_prev >= 2) {
        s.gp0_state = GP0_IDLE;
        return;
    }
    int x, y;
    const bool near = polyline_vertex(word, &x, &y);
    if (s.polyline_has_prev != 0 && near)
        backend_draw_flat_line(s.polyline_prev_x, s.polyline_prev_y, x, y, s.polyline_color);
    // Counts 0, 1, 2 and stays at 2, which is all the end test needs.
    s.polyline_has_prev = s.polyline_has_prev == 0 ? 1 : 2;
    s.polyline_prev_x = x;
    s.polyline_prev_y = y;
}

void polyline_shaded_word(u32 word) {
    GpuState& s = gpu_st;
    // polyline_has_prev is a step here, not a count: 0 awaits the first vertex, 1 a colour, 2 a
    // vertex, 3 a colour or the end mark. Words v0, c1, v1, c2, v2, end go through 0, 1, 2, 3, 2,
    // 3 and draw two segments.
    switch (s.polyline_has_prev) {
    case 0: {
        int x, y;
        polyline_vertex(word, &x, &y);
        s.polyline_prev_x = x;
        s.polyline_prev_y = y;
        s.polyline_prev_c = s.polyline_color;
        s.polyline_has_prev = 1;
        return;
    }
    case 2: {
        int x, y;
        if (polyline_vertex(word, &x, &y))
            backend_draw_shaded_line(s.polyline_prev_x, s.polyline_prev_y, s.polyline_prev_c, x,
                                     y, s.polyline_color);
        // Moves on even when the segment was too long to draw, so the next one starts at this
        // vertex with its colour.
        s.polyline_prev_x = x;
        s.polyline_prev_y = y;
        s.polyline_prev_c = s.polyline_color;
        s.polyline_has_prev = 3;
        return;
    }
    case 3:
        // The end mark is looked for only where a colour is due, after at least one vertex pair. A
        // vertex with the same bits is therefore not mistaken for it.
        if (is_polyline_end(word)) {
            s.gp0_state = GP0_IDLE;
            return;
        }
        [[fallthrough]];
    default:  // 1: a colour
        s.polyline_color = bgr555(word);
        s.polyline_has_prev = 2;
        return;
    }
}

// Stores one uploaded pixel; true when the transfer's last pixel was stored.
bool upload_pixel(u16 pixel) {
    GpuState& s = gpu_st;
    // Rectangles wrap round the edges: start 1020 with column 6 gives 1026 & 1023 = 2.
    const int x = (s.vram_write_x + s.vram_write_col) & (VRAM_WIDTH - 1);
    const int y = (s.vram_write_y + s.vram_write_row) & (VRAM_HEIGHT - 1);
    // With the mask check on, a pixel whose top bit is set keeps its value. The position below
    // still advances, so the rest of the data stays aligned.
    if (!(s.check_mask_bit && (backend_vram_read(x, y) & 0x8000))) {
        vram[y * VRAM_WIDTH + x] = s.set_mask_bit ? static_cast<u16>(pixel | 0x8000) : pixel;
        if (gpu_vram_dirty_tracking()) gpu_vram_dirty_mark_row(y);
    }
    // The test follows the increment and is for equality, so width and height must be at least 1.
    if (++s.vram_write_col == s.vram_write_w) {
        s.vram_write_col = 0;
        if (++s.vram_write_row == s.vram_write_h) return true;
    }
    return false;
}

void upload_word(u32 word) {
    GpuState& s = gpu_st;
    gpu_diag_upload_word(word);
    // The low half is the left pixel. If it completes the rectangle, the high half is padding and
    // is not stored: a 3 x 1 upload takes two words and drops the last half.
    if (upload_pixel(static_cast<u16>(word)) || upload_pixel(static_cast<u16>(word >> 16))) {
        gpu_vram_write_done();
        return;
    }
    // Running out of words ends the upload too. The return above keeps gpu_vram_write_done from
    // being called twice for one word.
    if (--s.vram_write_remaining == 0) gpu_vram_write_done();
}

// One pixel of the VRAM-to-CPU transfer; sets *ended when the rectangle is done.
u16 read_pixel(bool* ended) {
    GpuState& s = gpu_st;
    const int x = (s.vram_read_x + s.vram_read_col) & (VRAM_WIDTH - 1);
    const int y = (s.vram_read_y + s.vram_read_row) & (VRAM_HEIGHT - 1);
    const u16 p = backend_vram_read(x, y);
    if (++s.vram_read_col == s.vram_read_w) {
        s.vram_read_col = 0;
        if (++s.vram_read_row == s.vram_read_h) {
            // From here gpu_read_data answers from gpuread_latch again, and status bit 27 drops.
            s.vram_read_active = 0;
            *ended = true;
        }
    }
    return p;
}

// Keeps up to four distinct values, oldest first, for the side fill in GP1 0x03. A value seen
// again keeps its place: 0, 320, 0 leaves two entries.
void remember_display_x(u32 x) {
    GpuCore& c = gpu_core;
    for (int i = 0; i < c.recent_display_x_count; ++i)
        if (c.recent_display_x[i] == x) return;
    if (c.recent_display_x_count < 4) {
        c.recent_display_x[c.recent_display_x_count++] = x;
        return;
    }
    // When full, the oldest entry is shifted out and the new value takes the last slot.
    std::memmove(c.recent_display_x, c.recent_display_x + 1, 3 * sizeof(u32));
    c.recent_display_x[3] = x;
}

void gp1_info_request(u32 index) {
    GpuState& s = gpu_st;
    // The answer goes into the latch, which gpu_read_data returns while no VRAM read is running.
    // Indexes without a case leave the former latch value in place.
    switch (index) {
    case 2: s.gpuread_latch = s.texture_window_value; break;
    case 3: s.gpuread_latch = s.draw_area_top << 10 | s.draw_area_left; break;
    case 4: s.gpuread_latch = s.draw_area_bottom << 10 | s.draw_area_right; break;
    case 5:
        // The offsets are signed, so each is cut to 11 bits before they are joined. An x of -1
        // becomes 0x7FF, and a y of -1 becomes 0x3FF800.
        s.gpuread_latch = ((static_cast<u32>(s.draw_offset_y) << 11) & 0x3FF800) |
                          (static_cast<u32>(s.draw_offset_x) & 0x7FF);
        break;
    case 7: s.gpuread_latch = 2; break;
    case 8: s.gpuread_latch = 0; break;
    default: break;
    }
}

}  // namespace

u32 gpu_frame_number() { return static_cast<u32>(frame_counter); }

u16* gpu_vram() { return vram; }
u16* gpu_vram_base() { return vram; }
u32 gpu_vram_size() { return sizeof(vram); }

int gpu_gp0_command_words(u8 opcode) { return kCommandWords.n[opcode]; }

void gpu_fatal_command(const char* what, u32 opcode, u32 word) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "GPU %s command 0x%02X (word 0x%08X)", what, opcode, word);
    crash_fatal_halt(msg);
}

// Must be called before the word it belongs to. The address is copied to gp0_cmd_source_addr when
// a command opens, so later words do not change the command's own address.
void gpu_set_gp0_source_addr(u32 addr) { gpu_st.gp0_next_source_addr = addr; }

namespace {

// The execution phase reads 4 while the port handles a word that may run
// something. Plain save and restore: nothing on these paths may hold a
// destructor.

// The port's word in the states gpu_write_gp0 leaves to it: a command of
// one word or a polyline in the idle state, and the words of an upload or a
// polyline. Out of line, so that a command's words cost no call frame.
[[gnu::noinline]] void gp0_word(u32 word) {
    GpuState& s = gpu_st;
    const int saved_phase = cpu_exec_phase;
    cpu_exec_phase = 4;
    switch (s.gp0_state) {
    case GP0_IDLE: {
        const int n = kCommandWords.n[word >> 24];
        if (n == 0) gpu_fatal_command("GP0 unknown", word >> 24, word);
        if (n < 0) {
            start_polyline(word);
            break;
        }
        // A one-word command fills the buffer and counts as a longer one does, so
        // gpu_execute_command finds the same layout for both.
        s.gp0_cmd_buf[0] = word;
        s.gp0_cmd_source_addr = s.gp0_next_source_addr;
        s.gp0_words_collected = s.gp0_words_needed = 1;
        gpu_execute_command();
        break;
    }
    case GP0_CPU_TO_VRAM: upload_word(word); break;
    case GP0_POLYLINE_FLAT: polyline_flat_word(word); break;
    case GP0_POLYLINE_SHADED: polyline_shaded_word(word); break;
    // A word that arrives in a state with no case here is dropped, and the port returns to idle.
    default: s.gp0_state = GP0_IDLE; break;
    }
    cpu_exec_phase = saved_phase;
}

// The command the buffer has collected.
[[gnu::noinline]] void gp0_collected() {
    // Set before the command runs, so that a state chosen during execution, such as one awaiting
    // upload data, is not overwritten.
    gpu_st.gp0_state = GP0_IDLE;
    const int saved_phase = cpu_exec_phase;
    cpu_exec_phase = 4;
    gpu_execute_command();
    cpu_exec_phase = saved_phase;
}

}  // namespace

void gpu_write_gp0(u32 word) {
    GpuState& s = gpu_st;
    gpu_counters.gp0_writes += 1;
    if (s.gp0_state == GP0_COLLECT) {
        // The mask keeps the index inside the buffer, which holds as long as GP0_CMD_WORDS is a
        // power of two.
        s.gp0_cmd_buf[s.gp0_words_collected++ & (GP0_CMD_WORDS - 1)] = word;
        if (s.gp0_words_collected >= s.gp0_words_needed) gp0_collected();
        return;
    }
    // The first word of a command of more words only opens the buffer.
    if (s.gp0_state == GP0_IDLE) {
        // Counts of 1, 0 and -1 fall through to gp0_word, which runs, rejects or starts a polyline
        // in turn.
        const int n = kCommandWords.n[word >> 24];
        if (n > 1) {
            s.gp0_cmd_buf[0] = word;
            s.gp0_cmd_source_addr = s.gp0_next_source_addr;
            s.gp0_state = GP0_COLLECT;
            s.gp0_words_collected = 1;
            s.gp0_words_needed = n;
            return;
        }
    }
    gp0_word(word);
}

namespace {

u32 load_word(const u8* p) {
    u32 v;
    // A copy rather than a cast, because the source bytes need not be aligned. The host must be
    // little-endian for the value to be right.
    std::memcpy(&v, p, 4);
    return v;
}

// The n (below 16) words at `from`: a command's few words, which a block
// copy costs more to start than to move.
void copy_words(u32* to, const u8* from, u32 n) {
    // Enters at n and falls through to 1, so n = 3 copies words 2, 1 and 0. Zero, and anything
    // above 15, copies nothing.
    switch (n) {
    case 15: to[14] = load_word(from + 56); [[fallthrough]];
    case 14: to[13] = load_word(from + 52); [[fallthrough]];
    case 13: to[12] = load_word(from + 48); [[fallthrough]];
    case 12: to[11] = load_word(from + 44); [[fallthrough]];
    case 11: to[10] = load_word(from + 40); [[fallthrough]];
    case 10: to[9] = load_word(from + 36); [[fallthrough]];
    case 9: to[8] = load_word(from + 32); [[fallthrough]];
    case 8: to[7] = load_word(from + 28); [[fallthrough]];
    case 7: to[6] = load_word(from + 24); [[fallthrough]];
    case 6: to[5] = load_word(from + 20); [[fallthrough]];
    case 5: to[4] = load_word(from + 16); [[fallthrough]];
    case 4: to[3] = load_word(from + 12); [[fallthrough]];
    case 3: to[2] = load_word(from + 8); [[fallthrough]];
    case 2: to[1] = load_word(from + 4); [[fallthrough]];
    case 1: to[0] = load_word(from); [[fallthrough]];
    default: break;
    }
}

}  // namespace

void gpu_write_gp0_run(const u8* words, u32 n, u32 address, u64* cycles) {
    GpuState& s = gpu_st;
    u32 j = 0;
    while (j < n) {
        // Read again on each pass, since the command just run may have changed the port's state.
        const s32 have = s.gp0_words_collected, need = s.gp0_words_needed;
        // The limits on have and need keep the block copy inside gp0_cmd_buf, where no mask is
        // applied. A command left open by an earlier run or by gpu_write_gp0 is carried on here.
        if (s.gp0_state == GP0_COLLECT && have >= 1 && have < need && need <= GP0_CMD_WORDS) {
            // The words of a command being collected in one move: nothing
            // sees them until the command is complete.
            const u32 t = std::min<u32>(n - j, static_cast<u32>(need - have));
            *cycles += t - (j == 0 ? 1 : 0);
            copy_words(&s.gp0_cmd_buf[have], words + 4 * j, t);
            s.gp0_words_collected = have + static_cast<s32>(t);
            // Left at the last word moved, as single writes would leave it. The clock and this
            // address are both updated before the command can run, so it sees the same values as
            // in word-by-word feeding.
            s.gp0_next_source_addr = address + 4 * (j + t - 1);
            gpu_counters.gp0_writes += t;
            j += t;
            // If the run ends first, the state stays GP0_COLLECT and the next write continues the
            // command.
            if (s.gp0_words_collected == need) gp0_collected();
            continue;
        }
        const u32 word = load_word(words + 4 * j);
        // Looked up before the state is known, so the word may be pixel data or a vertex. The size
        // means something only together with the idle test below.
        const s32 size = kCommandWords.n[word >> 24];
        // A command that reaches past the run goes to gpu_write_gp0 instead, which opens the
        // buffer; the branch above then gathers what is left.
        if (s.gp0_state == GP0_IDLE && size > 1 && static_cast<u32>(size) <= n - j) {
            // A whole command in the run: collected and run in one move.
            *cycles += static_cast<u32>(size) - (j == 0 ? 1 : 0);
            s.gp0_cmd_buf[0] = word;
            copy_words(&s.gp0_cmd_buf[1], words + 4 * (j + 1), static_cast<u32>(size) - 1);
            s.gp0_cmd_source_addr = address + 4 * j;
            // The counts are filled in as if the words had been collected singly. gp0_state can
            // stay idle, as gp0_collected sets that itself.
            s.gp0_words_collected = s.gp0_words_needed = size;
            j += static_cast<u32>(size);
            s.gp0_next_source_addr = address + 4 * (j - 1);
            gpu_counters.gp0_writes += static_cast<u32>(size);
            gp0_collected();
            continue;
        }
        // All three paths add up to n - 1 cycles. Five words holding a four-word and a one-word
        // command cost 3, then 1.
        if (j != 0) *cycles += 1;
        s.gp0_next_source_addr = address + 4 * j;
        gpu_write_gp0(word);
        ++j;
    }
}

u32 gpu_read_data() {
    GpuState& s = gpu_st;
    if (!s.vram_read_active) return s.gpuread_latch;
    bool ended = false;
    u32 result = read_pixel(&ended);
    // With an odd number of pixels the last word has a zero high half.
    if (!ended) result |= static_cast<u32>(read_pixel(&ended)) << 16;
    gpu_diag_read_word(result, ended);
    // Once the transfer is over, further reads repeat its last word until something else sets the
    // latch.
    s.gpuread_latch = result;
    return result;
}

u32 gpu_read_status() {
    GpuCore& c = gpu_core;
    // gpu_vblank and gpu_reset clear the count, so this takes 1000 status reads with neither in
    // between. The environment switch is looked up only at that point, not on each read.
    if (++c.gpustat_poll_count == 1000) {
        c.gpustat_poll_count = 0;
        if (pollhack_enabled()) {
            c.pollhack_raise += 1;
            // Flipped before the status is composed, so the read that reaches the limit already
            // returns the changed bit 31.
            gpu_st.lcf ^= 1;
            irq_raise(IRQ_VBLANK, 0);
            dbg_event_ring_record(10, 0x10, 0xFFFFFFFFu);
        }
    }
    return compose_status(gpu_st);
}

void gpu_write_gp1(u32 word) {
    GpuState& s = gpu_st;
    // Six bits are decoded, so higher command bytes mirror the low ones: 0x45 acts as 0x05.
    const u32 cmd = (word >> 24) & 0x3F;
    switch (cmd) {
    case 0x00: gpu_reset(0); return;
    case 0x01:
        // Tested before the state is cleared, as the backend is told only when an upload is being
        // cut short. Pixels already stored stay.
        if (s.gp0_state == GP0_CPU_TO_VRAM) backend_hd_upload(0);
        s.gp0_state = GP0_IDLE;
        s.gp0_words_collected = s.gp0_words_needed = 0;
        s.vram_write_remaining = 0;
        return;
    case 0x02: s.irq1_flag = 0; return;
    case 0x03: {
        const u32 d = word & 1;
        // Acts on the change from shown to hidden, so it must run while display_disabled still
        // holds the old value. The fill covers all 512 rows for each remembered display position.
        if (d == 1 && s.display_disabled == 0 && gpu_ws_clear_reveal() && gpu_ws_mode() == 2) {
            for (int i = 0; i < gpu_core.recent_display_x_count; ++i)
                backend_wide_fill_sides(static_cast<int>(gpu_core.recent_display_x[i]), 0, 512, 0,
                                        3);
        }
        s.display_disabled = d;
        return;
    }
    case 0x04: s.dma_direction = word & 3; return;
    case 0x05:
        s.display_area_x = word & 0x3FF;
        s.display_area_y = (word >> 10) & 0x1FF;
        remember_display_x(s.display_area_x);
        dbg_gpu_timeline_record(2, s.display_area_x, s.display_area_y);
        return;
    case 0x06:
        s.h_display_x1 = word & 0xFFF;
        s.h_display_x2 = (word >> 12) & 0xFFF;
        return;
    case 0x07: {
        const u32 y1 = word & 0x3FF, y2 = (word >> 10) & 0x3FF;
        const u32 h = y2 >= y1 ? y2 - y1 : 0;
        // Only at display depth 1 and with an earlier height known does a new height restart the
        // movie-upload tracking.
        if ((s.display_depth & 1) && s.last_display_height != 0 && h != s.last_display_height) {
            s.fmv_upload_right = 0;
            s.fmv_settle_frames = 3;
        }
        s.v_display_y1 = y1;
        s.v_display_y2 = y2;
        // An empty range is not remembered, so the next real height is compared with the last real
        // one. A range of 0x10 to 0x100 gives 240.
        if (y2 > y1) s.last_display_height = h;
        return;
    }
    case 0x08: {
        const DisplayModeWord m{word};
        s.hres1 = m.hres1();
        s.vres = m.vres();
        s.video_mode = m.video_mode();
        clock_set_video_standard(static_cast<int>(s.video_mode));
        // Compared before the new depth is stored; afterwards the change could not be seen.
        if (m.depth() != s.display_depth) s.fmv_upload_right = 0;
        s.display_depth = m.depth();
        s.vertical_interlace = m.interlace();
        // gpu_vblank updates the field only while interlace is on, so it has to be cleared here or
        // the last value would stay in status bit 13.
        if (!m.interlace()) s.interlace_field = 0;
        s.hres2 = m.hres2();
        s.reverse_flag = m.reverse();
        return;
    }
    default:
        if (cmd >= 0x10 && cmd <= 0x1F) {
            // The index comes from the low bits of the parameter, not from the command number.
            gp1_info_request(word & 0xF);
            return;
        }
        gpu_fatal_command("GP1 unknown", cmd, word);
    }
}

void gpu_reset(int clear_vram) {
    GpuState& s = gpu_st;
    GpuCore& c = gpu_core;
    // 1. Widescreen and GP0-execution frame tracking become stale.
    gpu_ws_make_frame_tracking_stale();
    gpu_exec_make_frame_tracking_stale();
    // 2-3. VRAM and the backend.
    if (clear_vram) {
        // Cleared before backend_init is given the array. GP1 0x00 passes 0 for clear_vram, so a
        // reset by the guest keeps the picture data.
        vmem_zero(vram, sizeof vram);
        gpu_vram_dirty_mark_all();
    }
    backend_init(vram);
    // 4. GP0 port.
    s.gp0_state = GP0_IDLE;
    s.gp0_words_collected = s.gp0_words_needed = 0;
    std::memset(s.gp0_cmd_buf, 0, sizeof s.gp0_cmd_buf);
    s.gp0_next_source_addr = s.gp0_cmd_source_addr = 0xFFFFFFFFu;
    // 5. Widescreen tag tables.
    gpu_ws_clear_tag_tables();
    // 6. Polyline, transfers, draw mode, drawing area.
    s.polyline_color = s.polyline_prev_c = 0;
    s.polyline_prev_x = s.polyline_prev_y = 0;
    s.polyline_semi_trans = 0;
    s.polyline_has_prev = 0;
    s.vram_write_x = s.vram_write_y = s.vram_write_w = s.vram_write_h = 0;
    s.vram_write_col = s.vram_write_row = 0;
    s.vram_write_remaining = 0;
    s.vram_read_active = 0;
    s.vram_read_x = s.vram_read_y = s.vram_read_w = s.vram_read_h = 0;
    s.vram_read_col = s.vram_read_row = 0;
    s.texpage_x = s.texpage_y = s.semi_transparency = s.texpage_colors = s.dither_enabled = 0;
    // The backend is told as well, so its dither setting agrees with the cleared field.
    backend_set_dither(0);
    s.draw_to_display = s.set_mask_bit = s.check_mask_bit = 0;
    s.interlace_field = s.reverse_flag = s.texture_disable = 0;
    s.draw_area_left = s.draw_area_top = s.draw_area_right = s.draw_area_bottom = 0;
    // 7. Split tracking.
    c.split_left_drawn = c.split_right_drawn = 0;
    c.split_width = c.split_height = 0;
    c.left_age = c.right_age = 255;
    c.split_prev_width = c.split_prev_height = 0;
    // 8. Display and status.
    s.draw_offset_x = s.draw_offset_y = 0;
    s.texture_window_value = 0;
    s.hres2 = s.hres1 = s.vres = 0;
    s.video_mode = 0;
    // The standard goes to 0 here whatever pal_default says; gpu_power_on applies the default
    // afterwards.
    clock_set_video_standard(0);
    s.display_depth = s.vertical_interlace = 0;
    s.display_disabled = 1;
    s.irq1_flag = s.dma_direction = s.lcf = 0;
    s.display_area_x = s.display_area_y = 0;
    s.h_display_x1 = 0x200;
    s.h_display_x2 = 0xC00;
    s.v_display_y1 = 0x10;
    s.v_display_y2 = 0x100;
    s.gpuread_latch = 0;
    c.gpustat_poll_count = 0;
    // 9. Widescreen 2D decision.
    gpu_ws_reset_scene_decision(true);
    // 10. Movie-upload tracking.
    s.fmv_upload_right = 0;
    s.fmv_settle_frames = 0;
    // Zero means no height is known yet, so the first GP1 0x07 after a reset is not taken as a
    // change.
    s.last_display_height = 0;
}

void gpu_power_on() {
    gpu_reset(1);
    // Has to follow gpu_reset, which sets the video mode to 0.
    gpu_st.video_mode = gpu_core.pal_default;
    clock_set_video_standard(static_cast<int>(gpu_core.pal_default));
}

void gpu_module_reset() {
    // The records are emptied before power-on, which then writes its non-zero start values over
    // them. In the other order those values would be lost.
    gpu_core = GpuCore{};
    gpu_exec = GpuExec{};
    gpu_st = GpuState{};
    gpu_diag_reset();
    gpu_state_checkpoint_clear();
    gpu_power_on();
}

void gpu_set_pal(int pal) {
    // Takes effect at once and is also kept for later power-ons.
    gpu_core.pal_default = gpu_st.video_mode = pal != 0 ? 1 : 0;
    clock_set_video_standard(static_cast<int>(gpu_core.pal_default));
}

void gpu_vblank() {
    GpuState& s = gpu_st;
    GpuCore& c = gpu_core;
    s.lcf ^= 1;
    dbg_gpu_timeline_record(1, s.lcf, 0);
    // The field is the opposite of the bit just flipped: lcf 1 gives field 0.
    if (s.vertical_interlace) s.interlace_field = 1 - (s.lcf & 1);
    // A frame that recorded no offsets leaves the last published range standing.
    if (c.frame_doff_cnt != 0) {
        c.doff_min = c.frame_doff_min;
        c.doff_max = c.frame_doff_max;
        c.doff_cnt = c.frame_doff_cnt;
    }
    // Starts the range inside out, so the first offset of the new frame replaces both ends.
    c.frame_doff_min = 0x7FFFFFFF;
    c.frame_doff_max = -0x7FFFFFFF;
    c.frame_doff_cnt = 0;
    // A new split size makes the old ages meaningless. They go to 255 before this frame's drawn
    // flags are applied, so a side drawn now still gets age 0.
    if (c.split_width != 0 &&
        (c.split_width != c.split_prev_width || c.split_height != c.split_prev_height)) {
        c.left_age = c.right_age = 255;
        c.split_prev_width = c.split_width;
        c.split_prev_height = c.split_height;
    }
    // Frames since the side was last drawn, held at 255 instead of wrapping: 254 becomes 255 and
    // stays there. A wrap to 0 would read as just drawn.
    c.left_age = c.split_left_drawn ? 0 : static_cast<u8>(c.left_age + (c.left_age != 255));
    c.right_age = c.split_right_drawn ? 0 : static_cast<u8>(c.right_age + (c.right_age != 255));
    c.split_left_drawn = c.split_right_drawn = 0;
    c.split_width = c.split_height = 0;
    c.gpustat_poll_count = 0;
    mod_plugins_frame();
    irq_raise(IRQ_VBLANK, 0);
    // Returns early without a hook, so per-frame work that must happen regardless belongs above
    // this line.
    if (!c.frame_hook) return;
    // In a session the hook does not run inside VBlank; it is only marked, and
    // gpu_run_deferred_frame_hook calls it later.
    if (netplay_session_active())
        gpu_request_frame_hook();
    else
        c.frame_hook();
}

void gpu_set_frame_hook(void (*hook)()) { gpu_core.frame_hook = hook; }

void gpu_request_frame_hook() {
    // A flag, not a count: several requests before the hook runs lead to one call.
    if (gpu_core.frame_hook_pending == 0) gpu_core.frame_hook_pending = 1;
}

u8 gpu_frame_hook_pending() { return gpu_core.frame_hook_pending; }

void gpu_clear_frame_hook_pending() {
    gpu_core.frame_hook_pending = 0;
    gpu_core.frame_hook_busy = 0;
}

void gpu_clear_frame_hook_busy() { gpu_core.frame_hook_busy = 0; }

void gpu_run_deferred_frame_hook() {
    GpuCore& c = gpu_core;
    // The busy flag stops a hook from entering itself through this function. During a CPU
    // exception the request stays pending for a later call.
    if (c.frame_hook_busy || !c.frame_hook_pending || cpu_in_exception()) return;
    c.frame_hook_busy = 1;
    while (c.frame_hook_pending == 1) {
        // Cleared before the call, so a request made by the hook itself survives and gives another
        // round.
        c.frame_hook_pending = 0;
        if (c.frame_hook) c.frame_hook();
    }
    c.frame_hook_busy = 0;
}

// One below zero in 16 bits, so the first step after a reset gives marker 0.
void gpu_dma_seq_reset() { gpu_core.dma_seq_marker = 0xFFFF; }
void gpu_dma_seq_clear() { gpu_core.dma_seq_marker = 0xFFFF; }
void gpu_dma_seq_set(u32 value) { gpu_core.dma_seq_marker = static_cast<u16>(value); }
void gpu_dma_seq_step(u32, u32 flag) {
    // The cast wraps the marker at 16 bits, 0xFFFF going to 0.
    if (flag == 0) gpu_core.dma_seq_marker = static_cast<u16>(gpu_core.dma_seq_marker + 1);
}
u16 gpu_dma_seq_marker() { return gpu_core.dma_seq_marker; }
