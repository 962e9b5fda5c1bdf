// Function and block discovery. Every function start gets a limit (the next
// start in the same code area); from its start the walk follows straight-line
// code and branches inside the limit. Calls and transfers to other places make
// new function starts; the walk repeats until the set of starts is stable.
// Whatever cannot be decoded is left to the interpreter at run time.
#include "program.h"

#include <algorithm>
#include <vector>

namespace recomp {

namespace {

constexpr u32 kResetVector = 0xBFC00000u;
constexpr u32 kBootExceptionVector = 0xBFC00180u;

// The end of the code area that holds a located address.
u32 area_end(const Program& p, const Located& at, u32 address) {
    const BiosLayout& l = p.layout;
    switch (at.kind) {
    case CodeKind::Game: return p.game.load + p.game.size;
    case CodeKind::Kernel: return l.kernel_ram_hi;
    case CodeKind::Shell: return 0x80000000u + l.shell_phys + l.shell_len;
    case CodeKind::Rom: break;
    }
    // ROM code ends where the shell or kernel source begins, or at the ROM's end.
    const u32 off = at.rom_offset;
    u32 end = 0x80000;
    if (l.shell_rom_off > off && l.shell_rom_off < end) end = l.shell_rom_off;
    if (l.kernel_rom_off > off && l.kernel_rom_off < end) end = l.kernel_rom_off;
    return address - off + end;
}

bool in_code(const Program& p, u32 a) {
    Located at{};
    return p.locate(a, &at);
}

// Always taken: the not-taken successor is never reached.
bool always_taken(const Insn& in) {
    if (in.op == Op::Beq && in.rs() == in.rt()) return true;
    if ((in.op == Op::Bgez || in.op == Op::Bgezal || in.op == Op::Blez) && in.rs() == 0) return true;
    return false;
}

// The A0h/B0h/C0h trampoline templates the kernel copies to low RAM.
void scan_trampolines(const Program& p, std::set<u32>* starts) {
    auto word = [&](u32 off) {
        const u8* b = p.rom.data() + off;
        return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
               static_cast<u32>(b[3]) << 24;
    };
    for (u32 off = 0; off + 16 <= p.rom.size(); off += 4) {
        const u32 w0 = word(off), w1 = word(off + 4), w2 = word(off + 8), w3 = word(off + 12);
        u32 target = 0;
        if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && w2 == 0x01000008u && w3 == 0)
            target = (w0 << 16) + static_cast<u32>(static_cast<s32>(static_cast<s16>(w1 & 0xFFFF)));
        else if ((w0 >> 16) == 0x2408u && w1 == 0x01000008u && w2 == 0 && w3 == 0)
            target = static_cast<u32>(static_cast<s32>(static_cast<s16>(w0 & 0xFFFF)));
        else
            continue;
        if (in_code(p, target)) starts->insert(target);
    }
}

// The general register an instruction writes; 0 for none.
u32 written_reg(const Insn& in) {
    switch (in.op) {
    case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
    case Op::Add: case Op::Addu: case Op::Sub: case Op::Subu: case Op::And: case Op::Or:
    case Op::Xor: case Op::Nor: case Op::Slt: case Op::Sltu: case Op::Mfhi: case Op::Mflo:
    case Op::Jalr:
        return in.rd();
    case Op::Addi: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori:
    case Op::Xori: case Op::Lui: case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu:
    case Op::Lhu: case Op::Lwr: case Op::Mfc0: case Op::Mfc2: case Op::Cfc2:
        return in.rt();
    case Op::Jal: case Op::Bltzal: case Op::Bgezal:
        return 31;
    default:
        return 0;
    }
}

// How far back from a JR the jump-table pattern is looked for.
constexpr u32 kTableWindow = 16;
constexpr u32 kTableMaxCases = 1024;

// The address of the nearest instruction before `before` (and not before
// `floor`) that writes register r; 0 when there is none.
u32 last_writer(const Program& p, u32 floor, u32 before, u32 r) {
    for (u32 a = before; a > floor;) {
        a -= 4;
        if (written_reg(decode(p.word_at(a))) == r) return a;
    }
    return 0;
}

// The constant a register holds at `before`, when its value comes from a LUI
// and at most one ADDIU or ORI on it.
bool constant_at(const Program& p, u32 floor, u32 before, u32 r, u32* out) {
    const u32 w = last_writer(p, floor, before, r);
    if (!w) return false;
    const Insn in = decode(p.word_at(w));
    if (in.op == Op::Lui) {
        *out = in.imm() << 16;
        return true;
    }
    if ((in.op != Op::Addiu && in.op != Op::Ori) || in.rs() != r) return false;
    const u32 hw = last_writer(p, floor, w, r);
    const Insn hi = decode(p.word_at(hw));
    if (!hw || hi.op != Op::Lui) return false;
    *out = in.op == Op::Addiu ? (hi.imm() << 16) + in.simm() : (hi.imm() << 16) | in.imm();
    return true;
}

// The case addresses of a jump through a table at the JR at pc: a word
// loaded from a constant table base plus an index (LUI/ADDIU base, ADDU,
// LW, JR). The count comes from the SLTIU bound test before it; without one,
// the table ends at its first word that is not an address inside the
// function. Only case addresses inside [f.start, f.limit) are given.
std::vector<u32> jump_table_cases(const Program& p, const Function& f, u32 pc, const Insn& jr) {
    std::vector<u32> cases;
    const u32 floor = pc - f.start > kTableWindow * 4 ? pc - kTableWindow * 4 : f.start;
    const u32 lw_at = last_writer(p, floor, pc, jr.rs());
    const Insn lw = decode(p.word_at(lw_at));
    if (!lw_at || lw.op != Op::Lw) return cases;
    const u32 add_at = last_writer(p, floor, lw_at, lw.rs());
    const Insn add = decode(p.word_at(add_at));
    if (!add_at || (add.op != Op::Addu && add.op != Op::Add)) return cases;
    u32 base = 0;
    if (!constant_at(p, floor, add_at, add.rs(), &base) && !constant_at(p, floor, add_at, add.rt(), &base))
        return cases;
    const u32 table = base + lw.simm();
    u32 count = kTableMaxCases;
    for (u32 a = pc; a > floor;) {
        a -= 4;
        const Insn in = decode(p.word_at(a));
        if (in.op == Op::Sltiu && in.imm() != 0) {
            count = std::min<u32>(in.imm(), kTableMaxCases);
            break;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        Located at{};
        if (!p.locate(table + 4 * i, &at)) break;
        const u32 t = p.word_at(table + 4 * i);
        // A case never starts in a delay slot; a word that would is not a case.
        if ((t & 3) != 0 || t < f.start || t >= f.limit || (t > f.start && has_delay_slot(decode(p.word_at(t - 4)).op)))
            break;
        cases.push_back(t);
    }
    return cases;
}

// Walks one function; adds the starts it finds elsewhere.
void walk(const Program& p, Function& f, std::set<u32>* new_starts) {
    std::vector<u32> work{f.start};
    f.blocks = {f.start};
    f.code.clear();
    f.invalid.clear();
    f.jump_tables.clear();
    f.end = f.start;
    auto add_block = [&](u32 a) {
        if (a >= f.start && a < f.limit) {
            if (f.blocks.insert(a).second) work.push_back(a);
            return true;
        }
        return false;
    };
    auto add_start = [&](u32 a) {
        if (in_code(p, a)) new_starts->insert(a);
    };
    auto extend = [&](u32 a) {
        if (a + 4 > f.end) f.end = a + 4;
    };
    while (!work.empty()) {
        u32 pc = work.back();
        work.pop_back();
        while (pc < f.limit && !f.code.count(pc) && !f.invalid.count(pc)) {
            const Insn in = decode(p.word_at(pc));
            if (in.op == Op::Invalid) {
                f.invalid.insert(pc);
                extend(pc);
                break;
            }
            if (has_delay_slot(in.op)) {
                const Insn ds = decode(p.word_at(pc + 4));
                if (ds.op == Op::Invalid || has_delay_slot(ds.op)) {
                    f.invalid.insert(pc);  // left to the interpreter
                    extend(pc);
                    break;
                }
                f.code.insert(pc);
                extend(pc + 4);
                const u32 next = pc + 8;
                if (is_branch(in.op)) {
                    const u32 t = branch_target(in, pc);
                    if (!add_block(t)) add_start(t);
                    if (!always_taken(in)) add_block(next);
                    if (in.op == Op::Bltzal || in.op == Op::Bgezal) add_block(next);
                } else if (in.op == Op::J) {
                    // A backward J stays inside the function; a forward J is a
                    // tail call unless a branch already made its target a block.
                    const u32 t = jump_target(in, pc);
                    if (t <= pc || f.blocks.count(t)) {
                        if (!add_block(t)) add_start(t);
                    } else {
                        add_start(t);
                    }
                } else if (in.op == Op::Jal) {
                    add_start(jump_target(in, pc));
                    add_block(next);
                } else if (in.op == Op::Jalr) {
                    add_block(next);
                } else if (in.op == Op::Jr && in.rs() != 31 && p.form == Form::Game) {
                    // A switch: its cases become blocks, so the jump lands on
                    // compiled code.
                    const std::vector<u32> cases = jump_table_cases(p, f, pc, in);
                    for (u32 t : cases) add_block(t);
                    if (!cases.empty()) f.jump_tables[pc].insert(cases.begin(), cases.end());
                }
                break;
            }
            f.code.insert(pc);
            extend(pc);
            // BIOS form: BREAK stops the function; the game form's runs on.
            if (in.op == Op::Break && p.form != Form::Game) break;
            pc += 4;
        }
    }
}

}  // namespace

namespace {

// The transfers of f that stay local to a function: conditional branches and
// backward jumps (a forward J to another start is a tail call).
void local_targets(const Program& p, const Function& f, std::vector<u32>* out) {
    for (u32 pc : f.code) {
        const Insn in = decode(p.word_at(pc));
        if (is_branch(in.op))
            out->push_back(branch_target(in, pc));
        else if (in.op == Op::J && jump_target(in, pc) <= pc)
            out->push_back(jump_target(in, pc));
    }
}

// Functions whose local transfers reach another function's start join one
// region with every function between them.
void form_regions(Program& p) {
    std::vector<u32> starts;
    for (const auto& [s, f] : p.functions) starts.push_back(s);
    const size_t n = starts.size();
    // reach[i]: the highest function index that index i's region must span.
    std::vector<size_t> reach(n);
    for (size_t i = 0; i < n; ++i) reach[i] = i;
    auto index_of = [&](u32 a) -> size_t {
        const auto it = std::upper_bound(starts.begin(), starts.end(), a);
        return static_cast<size_t>(it - starts.begin()) - 1;
    };
    for (size_t i = 0; i < n; ++i) {
        std::vector<u32> targets;
        local_targets(p, p.functions.at(starts[i]), &targets);
        for (u32 t : targets) {
            if (t < starts.front() || !p.functions.count(t) || t == starts[i]) continue;
            const size_t j = index_of(t);
            const size_t lo = std::min(i, j), hi = std::max(i, j);
            reach[lo] = std::max(reach[lo], hi);
        }
    }
    p.regions.clear();
    p.region_of.clear();
    for (size_t i = 0; i < n;) {
        size_t last = reach[i];
        for (size_t k = i; k <= last; ++k) last = std::max(last, reach[k]);
        Region r;
        r.head = starts[i];
        for (size_t k = i; k <= last; ++k) {
            r.starts.push_back(starts[k]);
            r.end = std::max(r.end, p.functions.at(starts[k]).end);
            p.region_of[starts[k]] = r.head;
        }
        p.regions.emplace(r.head, std::move(r));
        i = last + 1;
    }
}

}  // namespace

Function region_function(const Program& p, const Region& r) {
    Function m;
    m.start = r.head;
    m.end = r.end;
    m.limit = p.functions.at(r.starts.back()).limit;
    for (u32 s : r.starts) {
        const Function& f = p.functions.at(s);
        m.blocks.insert(f.blocks.begin(), f.blocks.end());
        m.code.insert(f.code.begin(), f.code.end());
        m.invalid.insert(f.invalid.begin(), f.invalid.end());
        m.jump_tables.insert(f.jump_tables.begin(), f.jump_tables.end());
    }
    return m;
}

namespace {

std::set<u32> initial_starts(const Program& p) {
    std::set<u32> starts;
    if (p.form == Form::Game) {
        if (in_code(p, p.game.pc0)) starts.insert(p.game.pc0);
    } else {
        for (u32 a : {kResetVector, kBootExceptionVector})
            if (in_code(p, a)) starts.insert(a);
    }
    for (u32 a : p.seeds)
        if (in_code(p, a)) starts.insert(a);
    if (p.form == Form::Bios) scan_trampolines(p, &starts);
    return starts;
}

}  // namespace

void discover(Program& p) {
    std::set<u32> starts = initial_starts(p);
    for (;;) {
        // Starts whose first word is not code are enterable without code.
        for (auto it = starts.begin(); it != starts.end();) {
            if (p.nocode.count(*it) || decode(p.word_at(*it)).op == Op::Invalid) {
                p.nocode.insert(*it);
                it = starts.erase(it);
            } else {
                ++it;
            }
        }
        p.functions.clear();
        std::set<u32> found;
        for (auto it = starts.begin(); it != starts.end(); ++it) {
            Function f;
            f.start = *it;
            Located at{};
            p.locate(f.start, &at);
            f.limit = area_end(p, at, f.start);
            // The next start in the same code area bounds this function.
            for (auto next = std::next(it); next != starts.end(); ++next) {
                if (*next < f.limit) f.limit = *next;
                break;
            }
            for (u32 nc : p.nocode)
                if (nc > f.start && nc < f.limit) f.limit = nc;
            walk(p, f, &found);
            p.functions.emplace(f.start, std::move(f));
        }
        const size_t before = starts.size();
        for (u32 a : found)
            if (!p.nocode.count(a)) starts.insert(a);
        if (starts.size() == before) break;
    }
    if (p.form == Form::Game) form_regions(p);
}

}  // namespace recomp
