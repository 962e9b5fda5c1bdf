// Title site hooks on interpreted code: the draw-distance clamp from the game
// description, and the widescreen layer's code sites, which let it replace a
// comparison, a branch decision, a loaded or stored value or an immediate at
// configured (or automatically detected) guest instructions.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

struct DrawClampSite {
    u32 pc;  // physical, low 29 bits
    u32 word;  // the instruction expected there
    u32 reg;   // 1-31
    s32 maximum;
};
constexpr int DRAW_CLAMP_CAP = 256;

// What the interpreter's step must ask: bit 0 the draw clamp is active,
// bit 1 the widescreen layer has code sites (or automatic detection) set.
// While it is 0 the step takes its plain path.
extern int interp_site_flags;
constexpr int SITE_FLAG_CLAMP = 1;
constexpr int SITE_FLAG_WIDESCREEN = 2;

// Keeps at most 256 sites (a message says so when more were given), sorted by
// address; returns the number kept.
int interp_set_draw_clamp_sites(const DrawClampSite* sites, int count);
void interp_set_draw_clamp_enabled(int flag);
int interp_draw_clamp_enabled();
int interp_draw_clamp_count();
// The site at pc whose expected word is word; null when none.
const DrawClampSite* interp_find_draw_clamp(u32 pc, u32 word);
// The widescreen layer changed its site tables or automatic modes.
void interp_site_hooks_refresh();

// The hooks the sited step asks (core/interp/interp.cpp).
namespace site_hooks {
// Before the instruction: the draw-distance clamp.
void clamp(CpuContext* ctx, u32 pc, u32 word);
// A conditional branch's decision, from its plain one.
bool branch(CpuContext* ctx, u32 pc, u32 word, bool taken);
// The value ADDI, ADDIU, ORI, LUI, SLTI or SLTIU write, from the plain one.
u32 immediate(CpuContext* ctx, u32 pc, u32 word, u32 plain);
// The value SUB, SUBU, SLT or SLTU write, from the plain one.
u32 special(CpuContext* ctx, u32 pc, u32 word, u32 plain);
// The value LH, LHU or LW load.
u32 load(u32 pc, u32 word, u32 value);
// The halfword SH stores.
u32 store_half(u32 pc, u32 value);
// Automatic backdrop detection at ADDU, SUBU, ADDI and ADDIU: true when the
// pc is a backdrop site; *value is then what the destination receives.
bool backdrop(CpuContext* ctx, u32 pc, u32 word, u32* value);
}  // namespace site_hooks

// The span the last backdrop event published for the diagnostics.
void interp_backdrop_span(u32* start, u32* end);
// Tables, caches and switches back to power-on (tests).
void interp_site_hooks_reset();
