/*
 * Adjusts the results of single interpreted instructions at chosen game addresses, for the
 * draw-distance clamp and the widescreen rules. Most hooks take the plain result and return the
 * one to use, while clamp changes a register in the context and backdrop says whether it supplies
 * a value. Sites come from lists, from the gpu_ws queries, or from scans of the code around the
 * pc, whose answers are cached until the code generation changes. interp_site_flags sums up which
 * groups are on, so refresh_flags has to follow each change of their settings.
 */
#include "core/interp/site_hooks.h"

#include "compiled/game_module.h"
#include "core/interp/interp_internal.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "gpu/ws.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

using namespace interp_detail;

int interp_site_flags = 0;

namespace {

// Drops the segment bits, so that one site matches under each of its addresses: 0x80012340 and
// 0xA0012340 both become 0x00012340.
constexpr u32 kPhysMask = 0x1FFFFFFFu;
// Has to agree with slot_of, whose mask yields indexes 0 to 8191.
constexpr u32 kCacheSlots = 8192;
constexpr u32 kScanBefore = 512;
constexpr u32 kBackdropConstant = 0x66666667u;
constexpr u32 kBackdropScratch = 0x1F800176u;
constexpr u32 kCandidateCap = 32;
constexpr u32 kRegS0 = 16, kRegS4 = 20, kRegS7 = 23;

// Instruction shapes the backdrop scan reads.
constexpr u32 F_SLL = 0x00, F_SRL = 0x02, F_SRA = 0x03, F_SLLV = 0x04, F_SRLV = 0x06, F_SRAV = 0x07;
constexpr u32 F_MFHI = 0x10, F_MULT = 0x18, F_ADDU = 0x21, F_SUBU = 0x23, F_OR = 0x25;

// A cached answer holds while pc, generation and word all match. The word alone is not enough,
// since the answer also depends on neighbouring instructions.
struct ClassRecord {
    u32 pc, generation, word;
    u8 result;
};

// Kind 0 is no site, 1 the site with the smaller displacement and 2 the one with the larger;
// distance is the gap between the two.
struct BackdropRecord {
    u32 pc, generation, word;
    u8 kind;
    s16 distance;
};

struct Candidate {
    u32 address, kind, distance;
};

struct SiteState {
    DrawClampSite clamp[DRAW_CLAMP_CAP];
    int clamp_count;
    bool clamp_enabled;
    ClassRecord branch_cache[kCacheSlots];
    ClassRecord compare_cache[kCacheSlots];
    BackdropRecord backdrop_cache[kCacheSlots];
    u32 span_start, span_end;
};

SiteState st{};

// The clamp bit needs both the switch and a nonempty list, so an enabled clamp without sites costs
// the interpreter nothing more than the flag test.
void refresh_flags() {
    const bool clamp = st.clamp_enabled && st.clamp_count > 0;
    interp_site_flags = (clamp ? SITE_FLAG_CLAMP : 0) |
                        (gpu_ws_code_sites_configured() ? SITE_FLAG_WIDESCREEN : 0);
}

// The mask wraps the address into RAM and clears its low two bits, so the read stays inside the
// buffer and on a word boundary.
u32 ram_word(u32 phys) {
    u32 v;
    std::memcpy(&v, mem_ram_base() + (phys & mem_ram_mask & ~3u), 4);
    return v;
}

// Addresses 32 KB apart share a slot, such as 0x80010000 and 0x80018000. They evict each other,
// and the pc kept in the record prevents a wrong hit.
u32 slot_of(u32 pc) { return (pc & 0x7FFCu) >> 2; }

bool keep_site(u32 pc) { return gpu_ws_is_branch_keep_site(pc) && gpu_ws_cull_x_margin() > 0; }

// The RAM words [phys - 512, phys + 512 + extra] (clipped to RAM); the pc's
// index in *at.
u32 collect_window(u32 phys, u32 extra, u32* words, u32 cap, u32* at) {
    // For phys 0x1000 and no extra the window runs from 0xE00 to 0x1200, 257 words with the pc at
    // index 128. For phys 0x100 it is cut at 0, leaving 193 words and index 64, so callers must
    // use the index handed back and not assume 128.
    const u32 ram = mem_ram_size();
    const u32 start = phys > kScanBefore ? phys - kScanBefore : 0;
    const u64 end = std::min<u64>(static_cast<u64>(phys) + kScanBefore + extra, ram - 4);
    u32 n = 0;
    for (u64 a = start; a <= end && n < cap; a += 4) words[n++] = ram_word(static_cast<u32>(a));
    *at = (phys - start) / 4;
    return n;
}

// Whether the comparison (or, for branches, the branch) at pc looks at the
// screen's width, from the code around it; cached per pc, word and code
// generation.
bool screen_class(u32 pc, u32 word, bool branch) {
    ClassRecord& r = (branch ? st.branch_cache : st.compare_cache)[slot_of(pc)];
    const u32 gen = mem_code_dirty_generation();
    if (r.pc == pc && r.generation == gen && r.word == word) return r.result != 0;
    const u32 phys = pc & kPhysMask;
    u32 words[257];
    u32 at = 0;
    // A pc outside RAM collects no words and is classed as false, which is cached like any other
    // answer.
    const u32 n = phys < mem_ram_size() ? collect_window(phys, 0, words, 257, &at) : 0;
    bool result = n > 0 && gpu_ws_scan_screen_compares(words, static_cast<int>(n));
    if (branch) result = result && gpu_ws_scan_screen_branch(words, static_cast<int>(n), static_cast<int>(at));
    r = ClassRecord{pc, gen, word, static_cast<u8>(result)};
    return result;
}

// The cheap tests come first, so that the code scan runs just for immediates that qualify as a
// screen width.
bool auto_screen_compare(u32 pc, u32 word) {
    return gpu_ws_auto_screen_x() && gpu_ws_is_screen_w_imm(imm_of(word)) && screen_class(pc, word, false);
}

// --- the backdrop scan -------------------------------------------------------------

constexpr bool is_special(u32 w, u32 funct) { return op_of(w) == 0 && funct_of(w) == funct; }

// The register the word writes; 0 for none.
u32 written_register(u32 w) {
    const u32 op = op_of(w);
    if (op == 0) {
        const u32 f = funct_of(w);
        // These are JR, SYSCALL, BREAK, MTHI, MTLO and the multiply and divide group. JALR is not
        // among them, because it writes its link to rd.
        if (f == 0x08 || f == 0x0C || f == 0x0D || f == 0x11 || f == 0x13 || (f >= 0x18 && f <= 0x1B)) return 0;  // no rd
        return rd_of(w);
    }
    // The linking forms of the REGIMM branches have rt of 16 or more and write register 31, as JAL
    // does.
    if (op == 1) return rt_of(w) >= 16 ? 31 : 0;
    if (op == 3) return 31;
    if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26)) return rt_of(w);
    // For coprocessors 0 and 2, the moves to a general register are those with rs 0 or 2; the
    // other forms leave the general registers alone.
    if (op == 0x10 || op == 0x12) return (rs_of(w) == 0 || rs_of(w) == 2) ? rt_of(w) : 0;
    return 0;
}

bool is_transfer(u32 w) {
    const u32 op = op_of(w);
    return (op >= 1 && op <= 7) || is_special(w, 0x08) || is_special(w, 0x09);
}

// The constant value reg holds at index i, traced backwards through at most
// `depth` defining instructions no further back than `floor`.
bool trace_constant(const u32* words, int i, int floor, u32 reg, int depth, u32* out) {
    // Register 0 is known without looking at code, so it is answered before the depth test.
    if (reg == 0) {
        *out = 0;
        return true;
    }
    if (depth <= 0) return false;
    // The nearest earlier writer in address order decides, without regard to branches in between.
    // For LUI 0x6666 followed by ORI 0x6667 on the same register, the ORI asks for its source from
    // its own index, finds the LUI's 0x66660000 and yields 0x66666667.
    for (int j = i - 1; j >= floor; --j) {
        const u32 w = words[j];
        if (written_register(w) != reg) continue;
        const u32 op = op_of(w);
        u32 v;
        if (op == OP_LUI) {
            *out = imm_of(w) << 16;
            return true;
        }
        if (op == OP_ORI) {
            if (!trace_constant(words, j, floor, rs_of(w), depth - 1, &v)) return false;
            *out = v | imm_of(w);
            return true;
        }
        if (op == OP_ADDIU) {
            if (!trace_constant(words, j, floor, rs_of(w), depth - 1, &v)) return false;
            *out = v + simm_of(w);
            return true;
        }
        if (is_special(w, F_ADDU) && (rs_of(w) == 0 || rt_of(w) == 0)) {
            return trace_constant(words, j, floor, rs_of(w) == 0 ? rt_of(w) : rs_of(w), depth - 1, out);
        }
        // Any other kind of writer makes the value unknown; looking past it would find a value
        // that has been overwritten.
        return false;
    }
    return false;
}

// reg at index i derives from a halfword load of the scratchpad word the
// backdrop code reads, within `steps` defining steps.
bool trace_scratch_load(const u32* words, int i, u32 reg, int steps) {
    if (reg == 0 || steps <= 0) return false;
    for (int j = i - 1; j >= 0; --j) {
        const u32 w = words[j];
        if (written_register(w) != reg) continue;
        const u32 op = op_of(w);
        if (op == OP_LH || op == OP_LHU) {
            u32 base;
            if (!trace_constant(words, j, std::max(0, j - 48), rs_of(w), 4, &base)) return false;
            // Compared without segment bits. A base of 0x1F800000 with offset 0x176 matches.
            return ((base + simm_of(w)) & kPhysMask) == (kBackdropScratch & kPhysMask);
        }
        if (op == OP_ADDI || op == OP_ADDIU) return trace_scratch_load(words, j, rs_of(w), steps - 1);
        // The loaded value may be either operand of a sum or difference, so both are followed,
        // each with one step less.
        if (is_special(w, F_ADDU) || is_special(w, F_SUBU))
            return trace_scratch_load(words, j, rs_of(w), steps - 1) ||
                   trace_scratch_load(words, j, rt_of(w), steps - 1);
        if (op == 0) {
            const u32 f = funct_of(w);
            // Follows rt, the value being shifted; the count held in rs by the variable shifts
            // does not matter.
            if (f == F_SLL || f == F_SRL || f == F_SRA || f == F_SLLV || f == F_SRLV || f == F_SRAV)
                return trace_scratch_load(words, j, rt_of(w), steps - 1);
        }
        return false;
    }
    return false;
}

// A register move of q (ADDU or OR with exactly one nonzero operand, q) into *d.
bool is_move_of(u32 w, u32 q, u32* d) {
    if (!is_special(w, F_ADDU) && !is_special(w, F_OR)) return false;
    const u32 a = rs_of(w), b = rt_of(w);
    if ((a == 0) == (b == 0) || (a ? a : b) != q) return false;
    *d = rd_of(w);
    return true;
}

// Matches six words: copy q to d, shift q left by 16, BGEZ over the rest, an ADDIU from d to q in
// the delay slot, clear d, and the same ADDIU again. The effect is that a negative low halfword
// counts as 0 before the immediate is added, while other values get the immediate in the delay
// slot and skip the last two words.
bool sign_fix_at(const u32* words, u32 n, u32 k, u32 q, u32 d) {
    if (k + 5 >= n) return false;
    const u32 sll = (q << 16) | (q << 11) | (16u << 6) | F_SLL;
    const u32 bgez = (1u << 26) | (q << 21) | (1u << 16) | 3u;
    const u32 addiu = words[k + 3];
    const u32 clear = (d << 11) | F_ADDU;
    return words[k + 1] == sll && words[k + 2] == bgez && op_of(addiu) == OP_ADDIU && rt_of(addiu) == q &&
           rs_of(addiu) == d && words[k + 4] == clear && words[k + 5] == addiu;
}

// The physical address of an instruction that derives a value from q, and the displacement it
// adds; a plain move adds 0.
struct Site {
    bool found = false;
    u32 address = 0;
    s32 value = 0;
};

// The two sites after the SRA at index s (q its destination); false when the
// scan finds no pair.
bool scan_sites(const u32* words, u32 n, u32 base, u32 s, u32 q, Site* b, Site* a) {
    u32 c = 0;
    bool have_c = false;
    // The search covers eight instructions after the shift. The first one that derives a value
    // from q becomes b, and the next that does so into a different register becomes a; a repeat
    // into b's register is passed over.
    u32 limit = s + 8;
    for (u32 k = s + 1; k <= limit && k < n; ++k) {
        const u32 w = words[k];
        const u32 op = op_of(w);
        const u32 address = base + 4 * k;
        u32 d;
        if ((op == OP_ADDI || op == OP_ADDIU) && rs_of(w) == q) {
            const u32 x = rt_of(w);
            if (!b->found) {
                // Here q itself is overwritten before a second site could read it, so no pair can
                // follow.
                if (x == q) return false;
                *b = Site{true, address, static_cast<s16>(imm_of(w))};
                c = x;
                have_c = true;
            } else if (!(have_c && x == c)) {
                *a = Site{true, address, static_cast<s16>(imm_of(w))};
                return true;
            }
            continue;
        }
        if (is_move_of(w, q, &d)) {
            if (d == q) return b->found && a->found;
            if (!b->found) {
                if (sign_fix_at(words, n, k, q, d)) {
                    // The matched group is skipped whole: k moves to its last word and the loop
                    // steps past it. The new limit again allows eight instructions, from k + 6 to
                    // k + 13.
                    limit = k + 13;
                    k += 5;
                    continue;
                }
                *b = Site{true, address, 0};
                c = d;
                have_c = true;
            } else if (!(have_c && d == c)) {
                *a = Site{true, address, 0};
                return true;
            }
            continue;
        }
        if ((is_special(w, F_ADDU) || is_special(w, F_SUBU)) && (rs_of(w) == q || rt_of(w) == q) && rs_of(w) != 0 &&
            rt_of(w) != 0) {
            if (b->found) return false;
            continue;
        }
        const u32 written = written_register(w);
        // The search gives up when q or b's register is overwritten, or at a branch, call or
        // register jump, since the code after it need not work on the same values.
        if ((written != 0 && (written == q || (have_c && written == c))) || op == 1 || (op >= 3 && op <= 7) ||
            is_special(w, 0x08) || is_special(w, 0x09))
            return false;
        // A plain jump still runs its delay slot, so one more instruction is examined and nothing
        // beyond it.
        if (op == OP_J) limit = std::min(limit, k + 1);
    }
    return false;
}

// Tries one MULT at index m with the given constant and data registers.
void try_mult(const u32* words, u32 n, u32 base, u32 m, u32 konst, u32 data, Candidate* list, u32* count) {
    u32 v;
    if (!trace_constant(words, static_cast<int>(m), std::max(0, static_cast<int>(m) - 48), konst, 4, &v) ||
        v != kBackdropConstant)
        return;
    if (!trace_scratch_load(words, static_cast<int>(m), data, 8)) return;
    if (m + 1 >= n) return;
    u32 s = 0, q = 0;
    u32 r = 0;
    bool mfhi = false;
    for (u32 k = m + 1; k <= m + 16 && k < n; ++k) {
        const u32 w = words[k];
        if (is_transfer(w)) return;
        if (is_special(w, F_MFHI)) {
            r = rd_of(w);
            mfhi = true;
            continue;
        }
        // The high word of a product with 0x66666667, shifted right by 5, divides a nonnegative
        // value by 80: 800 gives a high word of 320 and a result of 10.
        if (mfhi && is_special(w, F_SRA) && rt_of(w) == r && sa_of(w) == 5) {
            s = k;
            q = rd_of(w);
            break;
        }
    }
    // The shift lies at m + 1 or later, so index 0 is free to mean that none was found.
    if (s == 0) return;
    Site b, a;
    // Equal displacements leave no higher and lower site to tell apart, so such a pair is dropped.
    if (!scan_sites(words, n, base, s, q, &b, &a) || b.value == a.value) return;
    const u32 distance = static_cast<u32>(std::abs(b.value - a.value));
    const Site& hi = b.value > a.value ? b : a;
    const Site& lo = b.value > a.value ? a : b;
    // Displacements 16 and -4 give distance 20, with kind 2 for the first and kind 1 for the
    // second. An address already listed keeps its first entry, and candidates beyond 32 are
    // dropped.
    for (const auto& [address, kind] : {std::pair{hi.address, 2u}, std::pair{lo.address, 1u}}) {
        bool listed = false;
        for (u32 i = 0; i < *count; ++i) listed = listed || list[i].address == address;
        if (!listed && *count < kCandidateCap) list[(*count)++] = Candidate{address, kind, distance};
    }
}

// The backdrop classification of pc: kind (0 none) and distance.
void classify_backdrop(u32 pc, u32 word, u8* kind, s16* distance) {
    BackdropRecord& r = st.backdrop_cache[slot_of(pc)];
    const u32 gen = mem_code_dirty_generation();
    if (!(r.pc == pc && r.generation == gen && r.word == word)) {
        const u32 phys = pc & kPhysMask;
        u32 words[258];
        u32 at = 0;
        const u32 n = phys < mem_ram_size() ? collect_window(phys, 4, words, 258, &at) : 0;
        // Must equal the start that collect_window used, or the candidates' addresses would be
        // shifted against phys.
        const u32 base = phys > kScanBefore ? phys - kScanBefore : 0;
        Candidate list[kCandidateCap];
        u32 count = 0;
        for (u32 m = 0; m < n; ++m) {
            const u32 w = words[m];
            // A square has no separate constant and data operand.
            if (!is_special(w, F_MULT) || rs_of(w) == rt_of(w)) continue;
            try_mult(words, n, base, m, rs_of(w), rt_of(w), list, &count);
            try_mult(words, n, base, m, rt_of(w), rs_of(w), list, &count);
        }
        // Stored as no site before the candidates are searched, so that a negative answer is
        // cached too and the window is not scanned again at each execution.
        r = BackdropRecord{pc, gen, word, 0, 0};
        for (u32 i = 0; i < count; ++i) {
            if (list[i].address != phys) continue;
            r.kind = static_cast<u8>(list[i].kind);
            r.distance = static_cast<s16>(list[i].distance);
            break;
        }
    }
    *kind = r.kind;
    *distance = r.distance;
}

// Reads the aligned word and moves the addressed byte to the bottom. For an address ending in
// 0x176 this shifts by 16, leaving that halfword in the low bits. Bytes from the following word
// are not fetched, so callers mask the result to the width they need.
u32 peek(u32 address) {
    u32 v = 0;
    mem_peek32(address & ~3u, &v);
    return v >> (8 * (address & 3u));
}

}  // namespace

// --- the draw-distance clamp -------------------------------------------------------------

int interp_set_draw_clamp_sites(const DrawClampSite* sites, int count) {
    // A null list or a count of 0 or less empties the table.
    int n = sites && count > 0 ? count : 0;
    if (n > DRAW_CLAMP_CAP) {
        std::fprintf(stderr, "kelvane: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", n,
                     DRAW_CLAMP_CAP);
        n = DRAW_CLAMP_CAP;
    }
    // The pcs are reduced to the same form that interp_find_draw_clamp searches for, and the
    // register number is kept within the 32 registers.
    for (int i = 0; i < n; ++i) {
        st.clamp[i] = sites[i];
        st.clamp[i].pc &= kPhysMask;
        st.clamp[i].reg &= 31u;
    }
    // The lookup is a binary search and needs this order. Among sites with equal pcs the stable
    // sort keeps the given order, and the lookup sees the first of them.
    std::stable_sort(st.clamp, st.clamp + n, [](const DrawClampSite& a, const DrawClampSite& b) { return a.pc < b.pc; });
    st.clamp_count = n;
    refresh_flags();
    return n;
}

void interp_set_draw_clamp_enabled(int flag) {
    st.clamp_enabled = flag != 0;
    refresh_flags();
}
int interp_draw_clamp_enabled() { return st.clamp_enabled ? 1 : 0; }
int interp_draw_clamp_count() { return st.clamp_count; }

// The word must match too, so a site has no effect while other code occupies its address. The
// pointer refers to the shared table, which the next call that sets or resets the sites changes.
const DrawClampSite* interp_find_draw_clamp(u32 pc, u32 word) {
    const u32 key = pc & kPhysMask;
    const DrawClampSite* begin = st.clamp;
    const DrawClampSite* end = begin + st.clamp_count;
    const DrawClampSite* it = std::lower_bound(begin, end, key, [](const DrawClampSite& s, u32 k) { return s.pc < k; });
    return it != end && it->pc == key && it->word == word ? it : nullptr;
}

void interp_site_hooks_refresh() { refresh_flags(); }

void interp_backdrop_span(u32* start, u32* end) {
    if (start) *start = st.span_start;
    if (end) *end = st.span_end;
}

void interp_site_hooks_reset() {
    // Rebuilt in place, since assigning a fresh value could put a temporary with about 384 KB of
    // caches on the stack.
    st.~SiteState();
    new (&st) SiteState{};
    refresh_flags();
}

// --- the hooks ------------------------------------------------------------------------------

namespace site_hooks {

void clamp(CpuContext* ctx, u32 pc, u32 word) {
    if (!(interp_site_flags & SITE_FLAG_CLAMP) || !game_module_contains(pc)) return;
    const DrawClampSite* site = interp_find_draw_clamp(pc, word);
    // Register 0 has to stay 0, so a site that names it does nothing.
    if (!site || site->reg == 0) return;
    // The comparison is signed: with a maximum of 1000, 1500 becomes 1000 and -5 stays.
    if (static_cast<s32>(ctx->gpr[site->reg]) > site->maximum) ctx->gpr[site->reg] = static_cast<u32>(site->maximum);
}

// Rules apply in sequence, each seeing the outcome of the one before: first the sign-test sites,
// then the keep sites, then the rule for the opcode. BEQ gets just the keep sites.
bool branch(CpuContext* ctx, u32 pc, u32 word, bool taken) {
    const s32 rs = static_cast<s32>(ctx->gpr[rs_of(word)]);
    const u32 op = op_of(word);
    if (op == OP_REGIMM && rt_of(word) == 0) {
        if (gpu_ws_is_bltz_site(pc) || (gpu_ws_auto_screen_x() && screen_class(pc, word, true)))
            taken = gpu_ws_apply_bltz(rs);
    } else if (op == OP_REGIMM && rt_of(word) == 1) {
        if (gpu_ws_is_bgez_site(pc)) taken = gpu_ws_apply_bgez_site(rs);
    }
    // A keep site turns a taken branch into one not taken, and does so only while the cull margin
    // is above 0.
    if (taken && keep_site(pc)) taken = false;
    if (op == OP_BEQ) return taken;
    if (op == OP_BNE) return gpu_ws_apply_masked_reject(pc, word, static_cast<u32>(rs), taken);
    return gpu_ws_branch_keep_rule(pc, word, rs, taken) != 0;
}

u32 immediate(CpuContext* ctx, u32 pc, u32 word, u32 plain) {
    const u32 op = op_of(word);
    const u32 rs = rs_of(word), rt = rt_of(word);
    const u32 a = ctx->gpr[rs];
    const s32 simm = static_cast<s32>(simm_of(word));
    int out = static_cast<int>(plain);
    switch (op) {
        case OP_ADDI:
        case OP_ADDIU: {
            s32 angle;
            if (gpu_ws_apply_cull_angle(pc, word, &angle)) return static_cast<u32>(angle);
            // With register 0 as source, ADDIU or ORI loads a constant, so the immediate itself is
            // the bound to extend.
            if (op == OP_ADDIU && rs == 0 && rt != 0 && gpu_ws_is_signed_x_bound(pc, word))
                return static_cast<u32>(gpu_ws_extend_signed(simm));
            // The lower test wins if both queries match. With a bias amount of 40, a plain 300
            // becomes 260 at a lower site and 340 at the other kind; the unsigned addition wraps
            // correctly for the negative bias.
            s32 bias = 0;
            if (gpu_ws_is_bias_lower_site(pc))
                bias = -gpu_ws_bias_amount();
            else if (gpu_ws_is_bias_site(pc))
                bias = gpu_ws_bias_amount();
            return plain + static_cast<u32>(bias);
        }
        case OP_ORI:
            if (rs == 0 && rt != 0 && gpu_ws_is_signed_x_bound(pc, word))
                return static_cast<u32>(gpu_ws_extend_signed(static_cast<s32>(imm_of(word))));
            return plain;
        case OP_LUI:
            return gpu_ws_is_signed_x_bound(pc, word) ? static_cast<u32>(gpu_ws_scale_x_from_320(static_cast<s32>(plain)))
                                                      : plain;
        case OP_SLTI:
            // The first rule that matches decides, so the order of these tests matters. The
            // automatic comparison stands last, as it may need a code scan.
            if (gpu_ws_apply_aspect_cone(ctx->gpr, pc, word, out, &out) || gpu_ws_apply_cull_keep(pc, word, out, &out))
                return out != 0;
            if (gpu_ws_is_depth_site(pc)) return static_cast<s32>(a) < gpu_ws_scale_by_aspect(simm);
            if (gpu_ws_is_slti_lower_site(pc)) return gpu_ws_apply_slti_lower(static_cast<s32>(a), word);
            if (gpu_ws_is_slti_site(pc) || auto_screen_compare(pc, word))
                return gpu_ws_apply_slti(static_cast<s32>(a), simm);
            return plain;
        case OP_SLTIU:
            if (gpu_ws_apply_cull_keep(pc, word, out, &out)) return out != 0;
            if (gpu_ws_is_depth_site(pc)) return a < static_cast<u32>(gpu_ws_scale_by_aspect(simm));
            if (gpu_ws_is_vxrange_site(pc)) return gpu_ws_apply_vxrange(static_cast<s32>(a), word);
            // Widens an unsigned range test on both sides. With immediate 320 and bias 40 the
            // limit is 400, so an x that was first raised by 40 passes from -40 to 359.
            if (gpu_ws_is_range_site(pc)) return a < static_cast<u32>(simm + 2 * gpu_ws_bias_amount());
            if (auto_screen_compare(pc, word)) return gpu_ws_apply_screen_sltiu(static_cast<s32>(a), simm);
            return plain;
        default: return plain;
    }
}

u32 special(CpuContext* ctx, u32 pc, u32 word, u32 plain) {
    const u32 f = funct_of(word);
    const u32 a = ctx->gpr[rs_of(word)], b = ctx->gpr[rt_of(word)];
    int out = static_cast<int>(plain);
    switch (f) {
        case 0x22:
        case 0x23:
            // A subtraction from register 0 is a negation; the margin moves the negative bound
            // outwards. With b 160 and margin 40 the result is -200.
            if (rs_of(word) == 0 && gpu_ws_is_negsub_site(pc)) return 0u - b - static_cast<u32>(gpu_ws_cull_x_margin());
            return plain;
        case 0x2A:
            // The scale rule compares the raw operands itself, while the two after it start from
            // the plain result in out.
            if (gpu_ws_apply_cull_scale(pc, word, a, b, &out) || gpu_ws_apply_aspect_cone(ctx->gpr, pc, word, out, &out) ||
                gpu_ws_apply_cull_keep(pc, word, out, &out))
                return out != 0;
            return plain;
        case 0x2B:
            if (gpu_ws_apply_cull_scale(pc, word, a, b, &out) || gpu_ws_apply_cull_keep(pc, word, out, &out))
                return out != 0;
            return plain;
        default: return plain;
    }
}

u32 load(u32 pc, u32 word, u32 value) {
    if (op_of(word) == OP_LW) {
        if (gpu_ws_is_local_viewport_width_site(pc))
            return static_cast<u32>(gpu_ws_apply_local_viewport_width(static_cast<s32>(value)));
        if (gpu_ws_is_plane_nx_site(pc)) return static_cast<u32>(gpu_ws_scale_by_view(static_cast<s32>(value)));
        if (gpu_ws_is_xclip_load_site(pc)) return static_cast<u32>(gpu_ws_unclamp(static_cast<s32>(value)));
    }
    // Unlike the rules above, this one applies to loads of other widths as well.
    if (gpu_ws_is_clip_edge_x_load_site(pc))
        return static_cast<u32>(gpu_ws_apply_clip_edge_x_load(static_cast<s32>(value), gpu_ws_clip_edge_width()));
    return value;
}

u32 store_half(u32 pc, u32 value) {
    if (!gpu_ws_is_backdrop_x_site(pc)) return value;
    return static_cast<u32>(gpu_ws_rescale_x_centered(static_cast<s16>(value & 0xFFFFu)));
}

bool backdrop(CpuContext* ctx, u32 pc, u32 word, u32* value) {
    if (!gpu_ws_auto_backdrop_on()) return false;
    u8 kind;
    s16 distance;
    classify_backdrop(pc, word, &kind, &distance);
    if (kind == 0) return false;
    const u32* r = ctx->gpr;
    const u32 op = op_of(word);
    // Recomputes the plain result from the source registers: the one nonzero operand of a move, or
    // register plus immediate. A site may overwrite its own source, so the hook has to run before
    // the destination is written.
    const s32 input = op == 0 ? static_cast<s32>(r[rt_of(word) ? rt_of(word) : rs_of(word)])
                              : static_cast<s32>(r[rs_of(word)] + simm_of(word));
    const s32 result = gpu_ws_adjust_clip_x_ex(input, kind == 2 ? 1 : 0, distance, false);
    *value = static_cast<u32>(result);
    const s32 half = static_cast<s16>(r[kRegS7] & 0xFFFFu);
    gpu_ws_log_backdrop(pc, kind, distance, input, result, half, static_cast<s16>(peek(kBackdropScratch) & 0xFFFFu),
                        static_cast<s32>(peek(r[kRegS0] + 3) & 0xFFu), r[kRegS4], r[kRegS0]);
    // A count outside 1 to 256 leaves the previous span in place. With a count of 16, the word 64
    // bytes past the start is read; if it holds 0x800 and the start is 0x80100000, the span ends
    // at 0x80100C00.
    if (half >= 1 && half <= 256) {
        st.span_start = r[kRegS4];
        st.span_end = r[kRegS4] + peek(r[kRegS4] + 4u * static_cast<u32>(half)) + 1024u;
    }
    return true;
}

}  // namespace site_hooks
