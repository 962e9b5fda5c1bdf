// The precision-geometry (PGXP) services the GTE calls: the shadow side of
// the GTE registers (the screen FIFO, projections, NCLIP areas, MVMVA
// results) and the switches the transforms consult (core/pgxp/).
#pragma once

#include "kelvane/types.h"

// Four floats the perspective transform hands to the SXY2 shadow record.
struct PgxpPerspective {
    float x, y, z, w;
};
static_assert(sizeof(PgxpPerspective) == 16);

// One MVMVA as the GTE executed it.
struct PgxpMvmvaInput {
    u32 matrix_sel;       // 0 rotation, 1 light, 2 colour, 3 reserved
    u32 vector_sel;       // 0-2 = V0-V2, 3 = IR1-IR3
    u32 translation_sel;  // 0 TR, 1 BK, 2 FC, 3 none
    u32 shift;            // 12 with sf, else 0
    s16 matrix[9];
    s16 vector[3];
    s64 translation[3];   // already multiplied by 0x1000
    s32 mac[3];
    s32 ir[3];
    u32 flag;
};

// Shadow storage and counters.
void pgxp_reset_shadow();
bool pgxp_shadow_live();
void pgxp_count_rtpt(bool disagree, bool corrected);
// Configuration.
bool pgxp_depth_enabled();
bool pgxp_preserve_projection();
bool pgxp_position_fallback();
bool pgxp_culling();
// GTE register shadow.
void pgxp_gte_command_start(u32 op);
void pgxp_gte_mvmva(const PgxpMvmvaInput* input);
void pgxp_gte_data_written(u32 index, u32 value);
bool pgxp_precise_projection(s64 x_sum, s64 y_sum, s64 z_sum, s32 shift, s32 ir1, s32 ir2, s32 sz,
                             u32 h, s32 ofx, s32 ofy, s64 aspect_num, s64 aspect_den, s32* out_x,
                             s32* out_y);
bool pgxp_check_projection(s32 x, s32 y, u32 sxy);
// A projected vertex enters the screen FIFO: x, y in 16.16, depth SZ3.
void pgxp_push_sxy(s32 x, s32 y, u16 depth, u32 sxy);
void pgxp_set_sxy_persp(const PgxpPerspective* p);
// Screen FIFO slots 0-3 (SXY0, SXY1, SXY2, SXYP).
bool pgxp_sxy_xy(u32 slot, s32* out_x, s32* out_y);
bool pgxp_sxy_xy_checked(u32 slot, u32 value, bool check, s32* out_x, s32* out_y);
bool pgxp_sxy_persp(u32 slot, u32 value, PgxpPerspective* out);
// Precise area of three screen words, in 2^-32 pixel^2 units.
bool pgxp_precise_nclip(u32 w0, u32 w1, u32 w2, s64* out_area);
// SWC2 of a GTE register to a guest word: the register's record goes along.
void pgxp_store_sxy(u32 address, u32 gte_register);
bool pgxp_store_sxy_moved(u32 address, u32 gte_register, u32 slot_value, u32 stored_value);
// Direct access to a FIFO slot; `stamp` makes the record current.
void pgxp_set_sxy(u32 slot, u32 value, s32 x, s32 y, u16 depth, bool stamp);
bool pgxp_get_sxy(u32 slot, u32* value, s32* x, s32* y, u16* depth, bool* valid);
