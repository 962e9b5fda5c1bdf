/*
 * Produces the cube program's result words twice in one layout, so that tests can compare them
 * index by index. The expected words come from loading the shared model into a zeroed local
 * context and issuing the program's three commands for each triangle. The actual words are copied
 * from guest RAM, and mean something only after a run has stored them.
 */
#include "cube_run.h"

#include "core/gte/gte.h"
#include "core/memory/bus.h"
#include "cube_model.h"

#include <cstring>

namespace {

u32 pair(int lo, int hi) { return (static_cast<u32>(lo) & 0xFFFFu) | (static_cast<u32>(hi) << 16); }

// The low six bits select the function: 0x30, 0x06 and 0x2D.
constexpr u32 RTPT = 0x0280030, NCLIP = 0x1400006, AVSZ3 = 0x158002D;

}  // namespace

std::vector<u32> cube_expected_results() {
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    const auto& r = cube_rotation;
    // Pairs of control register and value. The screen offsets are 16.16 fixed point, so 160
    // becomes 0x00A00000.
    const u32 ctrl[][2] = {
        {0, pair(r[0][0], r[0][1])}, {1, pair(r[0][2], r[1][0])}, {2, pair(r[1][1], r[1][2])},
        {3, pair(r[2][0], r[2][1])}, {4, static_cast<u16>(r[2][2])},
        {5, static_cast<u32>(cube_translation[0])}, {6, static_cast<u32>(cube_translation[1])},
        {7, static_cast<u32>(cube_translation[2])}, {24, static_cast<u32>(CUBE_OFX) << 16},
        {25, static_cast<u32>(CUBE_OFY) << 16}, {26, CUBE_H}, {29, CUBE_ZSF3}, {30, 0},
    };
    for (const auto& c : ctrl) gte_write_ctrl(&ctx, c[0], c[1]);
    std::vector<u32> out = {CUBE_MAGIC, CUBE_TRIANGLES};
    for (const auto& tri : cube_triangle) {
        for (u32 k = 0; k < 3; ++k) {
            const short* v = cube_vertex[tri[k]];
            gte_write_data(&ctx, 2 * k, pair(v[0], v[1]));
            gte_write_data(&ctx, 2 * k + 1, static_cast<u32>(static_cast<s32>(v[2])));
        }
        gte_execute_plain(&ctx, RTPT);
        const u32 flag_rtpt = gte_read_ctrl(&ctx, 31);
        gte_execute_plain(&ctx, NCLIP);
        const u32 nclip = gte_read_data(&ctx, 24);
        const u32 flag_nclip = gte_read_ctrl(&ctx, 31);
        gte_execute_plain(&ctx, AVSZ3);
        const u32 otz = gte_read_data(&ctx, 7);
        const u32 flag_avsz3 = gte_read_ctrl(&ctx, 31);
        // The order must follow cube_model.h: six registers, then five saved values, 11 words in
        // all.
        for (u32 reg : {12u, 13u, 14u, 17u, 18u, 19u}) out.push_back(gte_read_data(&ctx, reg));
        out.insert(out.end(), {nclip, otz, flag_rtpt, flag_nclip, flag_avsz3});
    }
    return out;
}

std::vector<u32> cube_results_in_ram() {
    std::vector<u32> out(2 + CUBE_TRIANGLES * CUBE_WORDS_PER_TRIANGLE);
    // The mask turns the guest address into an offset from the RAM base.
    std::memcpy(out.data(), mem_ram_base() + (CUBE_RESULTS_ADDR & mem_ram_mask), out.size() * 4);
    return out;
}
