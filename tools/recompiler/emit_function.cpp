// One compiled function in the BIOS or game form, or a game region's shared
// body: prologue with entry switch, the per-instruction recipe, the block
// starts, and the control transfers with their cycle flush and safe point.
#include "emit.h"

#include "kelvane/abi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace recomp {

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

bool plain_gte_data_read(u32 n) {
    return n == 0 || n == 2 || n == 4 || (n >= 12 && n <= 14) || (n >= 20 && n <= 22) || (n >= 24 && n <= 27);
}
bool plain_gte_data_write(u32 n) {
    return n == 0 || n == 2 || n == 4 || n == 6 || (n >= 20 && n <= 22) || (n >= 25 && n <= 27);
}
bool plain_gte_ctrl_read(u32 n) { return n <= 3 || (n >= 5 && n <= 7) || n == 24 || n == 25; }
bool plain_gte_ctrl_write(u32 n) { return n <= 3 || (n >= 5 && n <= 11) || (n >= 21 && n <= 25) || n == 28; }

// The game form's split: every register that holds a plain word with no side
// effect on that access is moved directly. OTZ and SZ0-SZ3 are held
// zero-extended, as a read returns them.
bool plain_game_data_read(u32 n) {
    return n == 0 || n == 2 || n == 4 || n == 6 || n == 7 || (n >= 12 && n <= 14) || (n >= 16 && n <= 27) ||
           n == 30;
}
bool plain_game_data_write(u32 n) { return n == 0 || n == 2 || n == 4 || n == 6 || (n >= 20 && n <= 27); }
bool plain_game_ctrl(u32 n) { return n <= 3 || (n >= 5 && n <= 11) || (n >= 13 && n <= 19) || (n >= 21 && n <= 25) || n == 28; }

// What a quiet run knows of the load-delay state as it goes. It starts from
// the quiet state (nothing pending, the tick's window on a closed entry whose
// index it does not know; where the run loads, also the load-delay step on
// and entry 0 closed), and every step from there has a known effect: the
// tick, the clears and the commit of each instruction, and a RAM load's
// step, as the exact form makes them. A run with an open start may instead
// begin on an open entry its steps before the first load leave alone; what
// that entry's credit absorbed of their ticks is only known at run time, and
// the first load (or a bail before it) takes it back (kv_quiet_window). The
// run makes none of the steps; it writes the state out where it ends or
// leaves for the exact form.
struct QuietState {
    u32 ticks = 0;             // cycles the steps charged
    bool index_known = false;  // else the start's closed entry
    u32 index = 0;
    std::map<u32, u32> credits;  // known entries of registers 0-31
    std::set<u32> written;       // ... that the steps wrote
    // Entry 32: untouched, the start's pending credit, or `none_value`.
    enum class None { Untouched, StartCredit, Known } none = None::Untouched;
    u32 none_value = 0;
    int fudge = -1;  // -1: untouched
    u32 pending_reg = CPU_NO_REG;
    bool credit_known = false;  // the pending credit; else the start's
    u32 credit = 0;
    bool loaded = false;  // a load's step ran: the layout differs from the plain commit's
    // A run whose start may find the tick's window open (a caller's or a
    // predecessor's last load): the start's entry may hold a credit, which
    // the ticks up to the run's first load take from (their count
    // `open_ticks`) and whose step closes. The start tests that the entry is
    // none the steps before clear, so each of those ticks reads it.
    bool open = false;
    u32 open_ticks = 0;
    // A ROM run started right after a load or a move: the register pending
    // at its start, whose credit is known only at run time. The commit that
    // installs it writes that credit (`runtime_credit`), which the
    // write-out reads from the context while it is still the start's.
    u32 start_pending = CPU_NO_REG;
    bool runtime_credits = false;
    static constexpr u32 runtime_credit = 0x100;

    u32 window() const {
        if (!index_known) return 0;
        const auto it = credits.find(index);
        if (it == credits.end() || it->second == runtime_credit)
            throw std::logic_error("quiet run reads an unknown load credit");
        return it->second;
    }
    void put(u32 n, u32 v) {
        credits[n] = v;
        written.insert(n);
    }
    void install(u32 r) {  // entry r takes the pending credit
        if (r == CPU_NO_REG) {
            none = credit_known ? None::Known : None::StartCredit;
            none_value = credit;
        } else {
            if (!credit_known && !runtime_credits) throw std::logic_error("quiet run installs an unknown credit");
            put(r, credit_known ? credit : runtime_credit);
        }
        fudge = static_cast<int>(r);
        if (r & 31) {
            if (!index_known) throw std::logic_error("quiet run widens an unknown window");
            index |= r & 31;
        }
    }
    void tick() {
        if (open) {
            // Counted as charged; the run gives back what the credit took.
            ++open_ticks;
            ++ticks;
            return;
        }
        const u32 w = window();
        if (w)
            put(index, w - 1);
        else
            ++ticks;
    }
    void clear(u32 mask) {
        for (u32 n = 1; n < 32; ++n)
            if (mask >> n & 1) put(n, 0);
    }
    // Steps 2 to 4 of the recipe.
    void step(u32 mask) {
        tick();
        clear(mask);
        install(pending_reg);
        pending_reg = CPU_NO_REG;
    }
    // A RAM load's load-delay step.
    void load(u32 rt, u32 mask) {
        tick();
        open = false;  // the step closes the start's entry (its clears come after the tick)
        clear(mask);
        u32 r = pending_reg;
        if (r == rt) r = 0;  // the pending load is overwritten by this one
        install(r);
        if (index_known) put(index, 0);  // else the start's entry, closed already
        index_known = true;
        index = 0;
        credit_known = true;
        credit = 5;
        pending_reg = rt;
        ticks += 5u | ((r >> 4) & 2u);
        loaded = true;
    }
    // The quiet state holds: nothing pending and the window closed.
    bool quiet() const { return !open && pending_reg == CPU_NO_REG && window() == 0; }
    // An uncached ROM word's fetch: it closes the window's entry, moves the
    // window to register 0's and charges four cycles.
    void rom_fetch() {
        const auto it = credits.find(index);
        if (it == credits.end() || it->second != 0) put(index, 0);
        index_known = true;
        index = 0;
        ticks += 4;
    }
};

class FunctionEmitter {
public:
    FunctionEmitter(const Program& p, const Function& f, const GameShape* shape) : p_(p), f_(f), shape_(shape) {
        Located at{};
        p.locate(f.start, &at);
        kind_ = at.kind;
        key_ = at.key;
        game_ = p.form == Form::Game;
        module_ = p.overlay_module || p.bios_library;
        body_ = shape && !shape->body_starts.empty();
        rom_quiet_ = kind_ == CodeKind::Rom && !game_ && !module_;
        exit_ = body_ ? "KV_BODY_EXIT();" : "KV_EXIT();";
    }

    std::string run();

private:
    const Program& p_;
    const Function& f_;
    const GameShape* shape_;
    bool game_ = false;  // game form: no alignment or overflow traps, slice tests
    bool body_ = false;  // a region's shared body: no call depth, entered by start
    bool module_ = false;  // a module's function (overlay or BIOS library): no quiet form
    // The BIOS form's ROM code: its quiet runs carry on through RAM loads and
    // stores (see rom_quiet_run).
    bool rom_quiet_ = false;
    QuietState pre_fetch_;  // the quiet state before the word at hand's fetch
    std::string exit_;
    CodeKind kind_;
    u32 key_;
    std::string out_;
    std::set<u32> referenced_;
    bool direct_data_read(u32 n) const { return game_ ? plain_game_data_read(n) : plain_gte_data_read(n); }
    bool direct_data_write(u32 n) const { return game_ ? plain_game_data_write(n) : plain_gte_data_write(n); }
    bool direct_ctrl_read(u32 n) const { return game_ ? plain_game_ctrl(n) : plain_gte_ctrl_read(n); }
    bool direct_ctrl_write(u32 n) const { return game_ ? plain_game_ctrl(n) : plain_gte_ctrl_write(n); }
    // Commits emitted since a load was last left pending (or since the state
    // became unknown). The first commit writes the pending register's credit
    // and `load_fudge`, the second sets `load_fudge` to "no register"; only
    // from then on is a commit a no-op that can be left out.
    int settled_ = 0;
    u32 zero_credit_ = 0;       // registers whose load-delay credit is known to be 0
    // The register a load would find pending (CPU_NO_REG: none), known in
    // straight-line code from the instruction before; -1 where it is not
    // known (a block start, after a transfer or a service that may leave
    // another register pending).
    int pending_ = -1;
    // The pending register as the load step's argument.
    std::string pending_arg() const {
        if (pending_ < 0) return "KV_PENDING_UNKNOWN";
        return after_load_ ? fmt("%du | KV_AFTER_LOAD", pending_) : fmt("%du", pending_);
    }
    // The instruction before was a load of this unit (not a module's): the
    // tick's window is then known to be entry 0 while the load-delay step
    // runs.
    bool after_load_ = false;
    // The quiet form of a run (see emit_quiet_run): recipe steps folded into
    // the load-delay state known at translation time, written out where the
    // run ends or leaves for the exact form.
    bool fast_ = false;
    QuietState qs_;
    // Where a quiet run's load or store leaves for the exact form: the exact
    // form's instructions that are jumped to.
    std::string exit_label(u32 a) const { return fmt("E_%08X", a); }
    std::set<u32> exit_referenced_;
    // Where a quiet store in a delay slot that needs the bus goes on.
    std::string slot_resume_;
    void quiet_write_out(const QuietState& q, int ind);
    // The exact form from the instruction at a, with the state written out:
    // its own code, or where a follows the run, its block start (straight
    // flow into a block start passes its tests).
    std::string exact_from(u32 a, bool after_run) {
        if (after_run && f_.blocks.count(a)) {
            referenced_.insert(a);
            return label(a);
        }
        exit_referenced_.insert(a);
        return exit_label(a);
    }

    int extra_indent_ = 0;  // inside the test of a quiet run
    void line(const std::string& s, int indent = 1) {
        out_.append(static_cast<size_t>(indent + extra_indent_) * 4, ' ');
        out_ += s;
        out_ += '\n';
    }
    static std::string reg(u32 n) { return fmt("r[%u]", n); }
    std::string label(u32 a) { return fmt("L_%08X", a); }
    bool in_function(u32 a) const { return f_.blocks.count(a) != 0; }

    void fetch(u32 pc, bool block_start, int ind) {
        if (fast_) {
            if (rom_quiet_) qs_.rom_fetch();
            return;
        }
        if (kind_ == CodeKind::Rom && pc >= 0xA0000000u) {
            const auto start = rom_runs_.find(pc);
            if (start != rom_runs_.end())
                line(fmt("KV_FETCH_ROM_RUN(0x%08Xu, %u);", pc, start->second), ind);
            else if (in_rom_run_.count(pc))
                line(fmt(rom_runs_.count(pc - 4)   ? "KV_FETCH_ROM_RUN_SECOND(0x%08Xu);"
                         : rom_runs_.count(pc - 8) ? "KV_FETCH_ROM_RUN_THIRD(0x%08Xu);"
                                                   : "KV_FETCH_ROM_RUN_LATER(0x%08Xu);",
                         pc),
                     ind);
            else
                line(fmt("KV_FETCH_ROM(0x%08Xu);", pc), ind);
        } else if (kind_ == CodeKind::Rom)
            line(fmt("KV_FETCH(0x%08Xu);", pc), ind);
        else if (block_start || (pc & 15) == 0)
            line(fmt("KV_FETCH_RAM(0x%08Xu);", pc), ind);
    }
    // Steps 2 to 4 of the recipe.
    void tick_deps(const Insn& in, int ind) {
        if (fast_) {
            qs_.step(dependency_mask(in) & ~1u);
            return;
        }
        // A credit already cleared in this straight-line run stays 0 until a
        // commit or a service may set it again.
        const u32 mask = dependency_mask(in) & ~1u;
        if (after_load_ && settled_ == 0 && pending_ >= 0 && pending_ < static_cast<int>(CPU_NO_REG)) {
            line(fmt("KV_STEP_AFTER_LOAD(%du, 0x%Xu);", pending_, mask & ~zero_credit_), ind);
            ++settled_;
            zero_credit_ = 0;
            return;
        }
        line("KV_TICK();", ind);
        for (u32 n = 1; n < 32; ++n)
            if ((mask >> n & 1) && !(zero_credit_ >> n & 1)) line(fmt("KV_CLEAR(%u);", n), ind);
        zero_credit_ |= mask;
        if (settled_ < 2) {
            line(commit_step(), ind);
            ++settled_;
            zero_credit_ = 0;
        }
    }
    // The commit, written for the pending register where it is known. A
    // module's prelude has no load-delay switch, so a load's target there is
    // left to the commit to read.
    std::string commit_step() const {
        if (pending_ == static_cast<int>(CPU_NO_REG)) return "KV_COMMIT_NONE();";
        if (pending_ < 0 || module_) return "KV_COMMIT();";
        return fmt("KV_COMMIT_REG(%du);", pending_);
    }
    // Operations that call nothing able to raise a load-delay credit.
    static bool keeps_credits(Op op) {
        switch (op) {
        case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu: case Op::Lhu: case Op::Lwr:
        case Op::Mfhi: case Op::Mflo: case Op::Mult: case Op::Multu: case Op::Div: case Op::Divu:
        case Op::Mfc0: case Op::Mfc2: case Op::Cfc2: case Op::Mtc2: case Op::Ctc2: case Op::Lwc2: case Op::Swc2:
        case Op::Cop2: case Op::Syscall: case Op::Break: case Op::Rfe: case Op::Invalid:
            return false;
        default:
            return true;
        }
    }
    // A precision-geometry hook; the quiet form runs only while the hooks are off.
    void hook(const std::string& call, int ind) {
        if (!fast_) line("KV_HOOK(" + call + ");", ind);
    }
    void leave_with_pc(const std::string& pc, int ind) {
        line("ctx->pc = " + pc + ";", ind);
        line(exit_, ind);
    }
    // Straight-line code reached the next function's start.
    void run_on(u32 next);
    // Instructions from the block at b to the next block start or the end.
    u32 block_length(u32 b) const {
        auto it = f_.blocks.upper_bound(b);
        const u32 stop = it == f_.blocks.end() || *it > f_.end ? f_.end : *it;
        return (stop - b) / 4;
    }
    void go_to(u32 target, int ind) {
        if (in_function(target)) {
            referenced_.insert(target);
            line("goto " + label(target) + ";", ind);
        } else {
            leave_with_pc(fmt("0x%08Xu", target), ind);
        }
    }

    // One non-transfer instruction with its whole recipe.
    void plain(u32 pc, const Insn& in, bool block_start, int ind);
    void transfer(u32 pc, const Insn& in, bool block_start);
    // A JAL from uncached ROM to a function there whose return address is a
    // block of this function: the call may be made directly (see
    // compiled/bios_direct.h). Both addresses must be KSEG1 ROM words keyed
    // by their physical address with a table row of their own, so that the
    // dispatcher's pass would find that row with no bless check and no
    // segment note.
    bool direct_call_ok(u32 pc, u32 target, u32 next);
    void direct_call(u32 target, u32 next, int ind);
    bool direct_ = false;  // the function makes a direct call
    std::map<u32, int> key_rows_;  // table rows per key, filled on first use
    void operation(u32 pc, const Insn& in, int ind);
    void alu(const Insn& in, const std::string& a, const std::string& b, const std::string& expr, int ind,
             u32 dest);
    // The run of instructions from block start b that the quiet form covers:
    // effect-free instructions and the quiet memory operations below, up to
    // the next block start, ending at the first other instruction or after a
    // control transfer whose delay slot is an effect-free instruction or a
    // RAM store (no load, GTE move or SWC2 there). Empty when too short to
    // pay for its test.
    std::vector<u32> quiet_run(u32 b, const std::set<u32>& all) const;
    bool quiet_op(Op op) const;
    // The RAM stores of the quiet form.
    static bool ram_store_op(Op op) { return op == Op::Sw || op == Op::Sh || op == Op::Sb; }
    // A RAM load or store, or a move to the GTE or a GTE store, that the
    // quiet form makes (the game form's static units).
    bool quiet_memory_op(const Insn& in) const;
    bool run_has_loads(const std::vector<u32>& run) const;
    bool run_has_memory(const std::vector<u32>& run) const;
    // A run at a block the tick's window may reach open (see open_blocks_)
    // whose first load comes after only effect-free instructions and RAM
    // stores: its test admits an open window at the start.
    bool open_start(u32 b, const std::vector<u32>& run) const;
    // Blocks the window may reach open: the function's start, a call's
    // return, a switch table's case, and a block a few instructions after a
    // load whose credit may be left, a move from the GTE or another such
    // block (an MFC0 counts as well, though it leaves no credit and so never
    // opens the window: a harmless extra).
    std::set<u32> open_blocks_;
    void find_open_blocks(const std::set<u32>& all);
    void quiet_end(int ind);
    // Emits the test and the quiet form of a run; returns true when the exact
    // form that follows must be closed after the run's last instruction.
    bool emit_quiet_run(const std::vector<u32>& run);
    std::string cached_test(const std::vector<u32>& run) const;
    // pend: -1 at a block start (nothing pending), else the register the
    // instruction before left pending.
    bool emit_rom_quiet_run(const std::vector<u32>& run, int pend);
    // The body of a quiet run from its first instruction; the same steps for
    // either form's runs.
    bool emit_quiet_body(const std::vector<u32>& run);
    // A branch of the exact form commits the batch and passes its safe
    // points inline, as a jump does, in the game form's static units. A
    // module's prelude has only the runtime's calls; the BIOS form keeps
    // them too: its unit is the largest, and the inline copies at its many
    // branches raised its compile time by about a third.
    bool inline_visits() const { return game_ && !module_; }
    // The visit of the exact form: the unit's own test of a visit inside a
    // handler that only counts, then the safe point; a module reaches the
    // host's safe point alone.
    const char* exact_visit() const { return module_ ? "cpu_safe_point_at(ctx, 0x%08Xu);" : "KV_SAFE_POINT(0x%08Xu);"; }
    // The safe point before a transfer to target, and the jump there.
    void safe_point_and_go(u32 target, int ind);
    bool quiet_target(u32 target) const;
    std::string quiet_label(u32 a) const { return fmt("Q_%08X", a); }
    std::set<u32> quiet_referenced_;
    // Straight runs of uncached ROM words whose fetches are charged at once
    // (see find_rom_runs): first word and length, and the later words.
    std::map<u32, u32> rom_runs_;
    std::set<u32> in_rom_run_;
    bool rom_quiet_op(u32 pc) const;
    void find_rom_runs(const std::set<u32>& all);
    // The RAM loads and stores a ROM quiet run makes.
    static bool rom_memory_op(Op op) {
        return op == Op::Lw || op == Op::Lh || op == Op::Lhu || op == Op::Sw || op == Op::Sh || op == Op::Sb;
    }
    // Registers some LUI of the function sets to an address past RAM (the
    // I/O ports, the scratchpad): a ROM quiet run ends before an access
    // through one of them, which would only leave it.
    u32 port_bases_ = 0;
    bool port_access(const Insn& in) const {
        return rom_memory_op(in.op) && ((port_bases_ >> in.rs()) & 1u);
    }
    // A word a ROM quiet run makes: an effect-free one or a RAM access.
    bool rom_run_word(u32 pc) const {
        const Insn in = decode(p_.word_at(pc));
        return rom_quiet_op(pc) || (rom_memory_op(in.op) && !port_access(in));
    }
    // The quiet run of ROM words from block start b (see quiet_run);
    // `emitted`: the run the function's code makes, else the one inside
    // b's block that the loop shapes below are proved on.
    std::vector<u32> rom_quiet_run(u32 b, const std::set<u32>& all, bool emitted = false) const;
    // A ROM quiet run that ends on a word the exact form makes, whose fetch
    // the run takes (see rom_quiet_run).
    bool fetch_end(const std::vector<u32>& run) const { return rom_quiet_ && !rom_run_word(run.back()); }
    // The last word of the exact form a run's test leaves to.
    u32 exact_end(const std::vector<u32>& run) const { return run[run.size() - (fetch_end(run) ? 2 : 1)]; }
    // In the exact form, right after the fetch of the word at a.
    std::string fetched_label(u32 a) const { return fmt("F_%08X", a); }
    std::set<u32> fetched_referenced_;
    // The charges a ROM quiet run makes at most: four cycles a word's fetch,
    // its tick and a load's seven; a word whose fetch ends it, the fetch.
    u32 rom_run_bound(const std::vector<u32>& run) const;
    // A ROM quiet run leaving for the exact form: no ROM run of the exact
    // form was charged at once.
    void rom_bail(int ind) {
        if (rom_quiet_ && !rom_runs_.empty()) line("rq = 0;", ind);
    }
    // The load-delay state and charges a ROM quiet run leaves from its
    // start (the steps its emission folds, made here without the code).
    QuietState rom_run_state(const std::vector<u32>& run) const;
    // A counted delay loop on a word in RAM whose head is the block at b
    // (see kv_rom_count_loop in compiled/unit_routines.h): the head's quiet
    // run `lw x, off(base); nop; slti|sltiu y, x, limit; bne y, r0, body;
    // nop`, the body's `lw z, off(base); nop; addiu z2, z, step; sw z2,
    // off(base); b head; nop` with a positive step, none of x, y, z, z2
    // register 0 or the base, so the base stays as it is and nothing else is
    // loaded, stored or called. Both runs must leave a load-delay state of
    // constants, so that any number of passes leaves the one after a pass.
    struct CountLoop {
        u32 head = 0, body = 0, exit = 0, store_pc = 0;
        Insn load, compare, add;
        QuietState head_state, body_state;
    };
    bool count_loop(u32 b, CountLoop* loop) const;
    // The loop's passes at once, ahead of the head's quiet run.
    void emit_count_loop(const CountLoop& loop);
    // A counted poll of a port register whose head is the block at b (see
    // kv_rom_poll in compiled/rom_poll.cpp): the head `lw x, off(base); nop;
    // andi y, x, mask; bne|beq y, r0, t; addiu n, n, -1`, the base one a LUI
    // of the function sets to a port address, and a count block `bne n, r0,
    // head; nop` at t or right after the head (the exit the other way), with
    // none of x, y, n, base register 0, the counter none of the others and
    // the base neither x nor y (y may be x), so that the iteration reads the
    // counter only in its decrement and test and loads nothing else, stores
    // nothing and calls nothing. `post` is the charge of the head's words
    // after the load and the count block's, the ROM quiet runs' ticks.
    struct PollLoop {
        u32 head = 0;
        Insn load, test;
        u32 counter = 0, post = 0;
        bool stay_set = false;  // the poll goes on while the masked bits are set
    };
    bool poll_loop(u32 b, PollLoop* poll) const;
    // The iterations after the head's read at once, right after it.
    void emit_poll_loop(const PollLoop& poll);
    // A group of word stores in a row through one base register, made at
    // once where each store would be the bus's quick store (see
    // kv_bios_store_group in compiled/unit_routines.h): in the BIOS form's
    // code outside ROM (a ROM run makes its RAM stores itself), at least
    // four stores, none at a block start but the first, none at the guarded
    // store's pc or at close_after, each offset a multiple of four. Their
    // count from pc, 0 where none starts there.
    size_t store_group(u32 pc, u32 close_after) const;
    // The group's test, its stores with their steps, and the exact form.
    void emit_store_group(u32 pc, size_t n, bool block);
    const std::set<u32>* all_ = nullptr;  // every instruction address emitted
    void bios_prologue(const char* kind);
    void game_prologue();
};

void FunctionEmitter::alu(const Insn& in, const std::string& a, const std::string& b, const std::string& expr,
                          int ind, u32 dest) {
    if (fast_) {
        // No hook to feed: only the destination register matters.
        if (!dest) return;
        if (in.op == Op::Lui) {
            line(reg(dest) + " = " + expr + ";", ind);
            return;
        }
        line("{", ind);
        line("const u32 a = " + a + ", b = " + b + ";", ind + 1);
        line(reg(dest) + " = " + expr + ";", ind + 1);
        line("}", ind);
        return;
    }
    line("{", ind);
    line("const u32 a = " + a + ", b = " + b + ", v = " + expr + ";", ind + 1);
    if (dest) line(reg(dest) + " = v;", ind + 1);
    hook(fmt("pgxp_on_alu(ctx, 0x%08Xu, v, a, b)", in.word), ind + 1);
    line("}", ind);
}

void FunctionEmitter::operation(u32 pc, const Insn& in, int ind) {
    const u32 s = in.rs(), t = in.rt(), d = in.rd(), w = in.word;
    const std::string rs = reg(s), rt = reg(t);
    const std::string imm = fmt("0x%Xu", in.imm()), simm = fmt("0x%Xu", in.simm());
    auto address = [&]() { return "const u32 addr = " + rs + " + " + simm + ";"; };
    auto align_check = [&](u32 mask) {
        if (game_) return;
        line(fmt("if (addr & %u) {", mask), ind + 1);
        line("KV_SYNC();", ind + 2);
        line(fmt("cpu_address_error(ctx, addr, 0x%08Xu);", pc), ind + 2);
        line(exit_, ind + 2);
        line("}", ind + 1);
    };
    auto overflow = [&](const std::string& b, const char* sum, const char* test, u32 dest) {
        if (game_) {
            alu(in, rs, b, sum, ind, dest);
            return;
        }
        line("{", ind);
        line("const u32 a = " + rs + ", b = " + b + ", v = " + sum + ";", ind + 1);
        line(std::string("if (") + test + ") {", ind + 1);
        line(fmt("ctx->pc = 0x%08Xu;", pc), ind + 2);
        line("KV_SYNC();", ind + 2);
        line("cpu_overflow(ctx);", ind + 2);
        line(exit_, ind + 2);
        line("}", ind + 1);
        if (dest) line(reg(dest) + " = v;", ind + 1);
        hook(fmt("pgxp_on_alu(ctx, 0x%08Xu, v, a, b)", w), ind + 1);
        line("}", ind);
    };
    // The quiet form's RAM load: the load's step is known (qs_); a load that
    // needs the bus leaves, with the state before it, for the exact form.
    // The BIOS form's ROM code leaves with the state before the word's fetch
    // (the exact form's code at pc begins with it) also where the address is
    // misaligned: the exact form raises the address error.
    const char* misaligned = !rom_quiet_ ? "" : (in.op == Op::Lw || in.op == Op::Sw) ? "(addr & 3) || "
                                           : (in.op == Op::Lh || in.op == Op::Lhu || in.op == Op::Sh) ? "(addr & 1) || "
                                                                                                      : "";
    auto quiet_load = [&](const char* width, const char* widen) {
        const QuietState before = rom_quiet_ ? pre_fetch_ : qs_;
        qs_.load(t, dependency_mask(in) & ~1u);
        line("{", ind);
        line(address(), ind + 1);
        line("u32 v;", ind + 1);
        line(fmt("if (%s!kv_quiet_load%s(addr, &v)) {", misaligned, width), ind + 1);
        quiet_write_out(before, ind + 2);
        rom_bail(ind + 2);
        line("goto " + exact_from(pc, false) + ";", ind + 2);
        line("}", ind + 1);
        if (before.open) line(fmt("kv_quiet_window(ctx, %u, 1, &cyc);", qs_.open_ticks), ind + 1);
        if (t) line(rt + " = " + widen + "v;", ind + 1);
        line("}", ind);
    };
    // The quiet form's store: one that is not a quiet RAM store is made
    // with the state written out, and the exact form goes on after it.
    auto quiet_store = [&](u32 width, const std::string& value) {
        line("{", ind);
        line(address(), ind + 1);
        line("u32 qv;", ind + 1);
        if (*misaligned) {
            line(fmt("if (addr & %u) {", in.op == Op::Sw ? 3u : 1u), ind + 1);
            quiet_write_out(pre_fetch_, ind + 2);
            rom_bail(ind + 2);
            line("goto " + exact_from(pc, false) + ";", ind + 2);
            line("}", ind + 1);
        }
        line(fmt("last_store_pc = 0x%08Xu;", pc), ind + 1);
        line(fmt(rom_quiet_ ? "if (!KV_QUIET_BIOS_STORE(%u, addr, %s)) {" : "if (!KV_QUIET_STORE(%u, addr, %s)) {", width,
                 value.c_str()),
             ind + 1);
        quiet_write_out(qs_, ind + 2);
        line("KV_SYNC();", ind + 2);
        line(fmt("ctx->mem.write%u(addr, qv);", width), ind + 2);
        if (slot_resume_.empty()) rom_bail(ind + 2);
        line("goto " + (slot_resume_.empty() ? exact_from(pc + 4, true) : slot_resume_) + ";", ind + 2);
        line("}", ind + 1);
        line("}", ind);
    };
    // The quiet form's GTE waits: the ticks go to the count and the inline
    // wait; a wait that needs the runtime is made with the state written
    // out, and the exact form goes on after the instruction.
    auto quiet_gte_wait = [&](const std::string& rest, const std::string& slow_rest) {
        if (qs_.ticks) line(fmt("cyc += %u;", qs_.ticks), ind + 1);
        qs_.ticks = 0;
        line("if (!kv_gte_waited(ctx, &cyc)) {", ind + 1);
        quiet_write_out(qs_, ind + 2);
        line("KV_SYNC();", ind + 2);
        line("cpu_gte_wait(ctx);", ind + 2);
        line(rest, ind + 2);
        if (!slow_rest.empty()) line(slow_rest, ind + 2);
        line("goto " + exact_from(pc + 4, true) + ";", ind + 2);
        line("}", ind + 1);
        line(rest, ind + 1);
    };
    if (fast_ && (in.op == Op::Mtc2 || in.op == Op::Ctc2)) {
        const bool data = in.op == Op::Mtc2;
        const std::string move = data ? (direct_data_write(d) ? fmt("ctx->gte_data[%u] = v;", d)
                                                              : fmt("gte_write_data(ctx, %u, v);", d))
                                      : (direct_ctrl_write(d) ? fmt("ctx->gte_ctrl[%u] = v;", d)
                                                              : fmt("gte_write_ctrl(ctx, %u, v);", d));
        line("{", ind);
        line("const u32 v = " + rt + ";", ind + 1);
        quiet_gte_wait(move, "");
        line("}", ind);
        return;
    }
    if (fast_ && in.op == Op::Swc2) {
        line("{", ind);
        line(address(), ind + 1);
        line("u32 v;", ind + 1);
        quiet_gte_wait(fmt("last_store_pc = 0x%08Xu; v = ctx->gte_data[%u];", pc, t),
                       fmt("KV_STORE32(addr, v); pgxp_note_sxy_store(addr, %u);", t));
        line("if (!KV_QUIET_STORED(32, addr, v)) {", ind + 1);
        quiet_write_out(qs_, ind + 2);
        line("KV_SYNC();", ind + 2);
        line("ctx->mem.write32(addr, v);", ind + 2);
        line(fmt("pgxp_note_sxy_store(addr, %u);", t), ind + 2);
        line("goto " + exact_from(pc + 4, true) + ";", ind + 2);
        line("}", ind + 1);
        line(fmt("pgxp_note_sxy_store(addr, %u);", t), ind + 1);
        line("}", ind);
        return;
    }
    if (fast_ && (quiet_memory_op(in) || (rom_quiet_ && rom_memory_op(in.op)))) {
        switch (in.op) {
        case Op::Lw: quiet_load("32", ""); return;
        case Op::Lh: quiet_load("16", "(u32)(s32)(s16)"); return;
        case Op::Lhu: quiet_load("16", ""); return;
        case Op::Sw: quiet_store(32, rt); return;
        case Op::Sh: quiet_store(16, rt + " & 0xFFFFu"); return;
        case Op::Sb: quiet_store(8, rt + " & 0xFFu"); return;
        default: break;
        }
    }
    auto load = [&](const std::string& value, int check) {
        line("{", ind);
        line(address(), ind + 1);
        if (check) align_check(check);
        line("{", ind + 1);
        line("const u32 v = " + value + ";", ind + 2);
        if (t) line(rt + " = v;", ind + 2);
        hook(fmt("pgxp_on_load(ctx, 0x%08Xu, addr, v)", w), ind + 2);
        line("}", ind + 1);
        line("}", ind);
    };
    auto store = [&](const std::string& write, int check) {
        line("{", ind);
        line(address(), ind + 1);
        if (check) align_check(check);
        line("KV_SYNC();", ind + 1);
        line(fmt("last_store_pc = 0x%08Xu;", pc), ind + 1);
        line(write, ind + 1);
        hook(fmt("pgxp_on_store(ctx, 0x%08Xu, addr, %s)", w, rt.c_str()), ind + 1);
        line("}", ind);
    };
    const u32 mask = dependency_mask(in);
    // The game form stores to RAM itself when it can (KV_STORE*). The BIOS
    // form's unit is the largest, and an inline store raises its compile time
    // by about a seventh: its stores call one shared routine a width
    // (KV_BIOS_STORE*), which syncs, notes the store's pc and makes the bus's
    // quick store itself where it can, else calls the context's callback.
    // A module's stores call the callbacks, and so does a BIOS store through
    // a register the function sets to a port address, which the routine
    // would only pass on.
    const std::string stores = game_ ? "KV_STORE" : "ctx->mem.write";
    auto word_store = [&](const char* width, const std::string& value, int check) {
        if (game_ || module_ || port_access(in)) {
            store(stores + width + "(addr, " + value + ");", check);
            return;
        }
        line("{", ind);
        line(address(), ind + 1);
        if (check) align_check(check);
        line(fmt("KV_BIOS_STORE%s(addr, %s, 0x%08Xu);", width, value.c_str(), pc), ind + 1);
        hook(fmt("pgxp_on_store(ctx, 0x%08Xu, addr, %s)", w, rt.c_str()), ind + 1);
        line("}", ind);
    };
    // A module's prelude has only the loads that find the pending register
    // out themselves.
    auto ram_load = [&](const char* width, const char* widen, int check) {
        const std::string known = module_ ? "" : ", " + pending_arg();
        load(fmt("%s%s_load%s(ctx, addr, %u, 0x%Xu%s, &cyc)", widen, module_ ? "cpu" : "kv", width, t, mask,
                 known.c_str()),
             check);
    };
    switch (in.op) {
    case Op::Sll: if (w) alu(in, rt, fmt("%u", in.shamt()), "a << b", ind, d); break;
    case Op::Srl: alu(in, rt, fmt("%u", in.shamt()), "a >> b", ind, d); break;
    case Op::Sra: alu(in, rt, fmt("%u", in.shamt()), "(u32)((s32)a >> b)", ind, d); break;
    case Op::Sllv: alu(in, rt, rs, "a << (b & 31)", ind, d); break;
    case Op::Srlv: alu(in, rt, rs, "a >> (b & 31)", ind, d); break;
    case Op::Srav: alu(in, rt, rs, "(u32)((s32)a >> (b & 31))", ind, d); break;
    case Op::Addu: alu(in, rs, rt, "a + b", ind, d); break;
    case Op::Subu: alu(in, rs, rt, "a - b", ind, d); break;
    case Op::And: alu(in, rs, rt, "a & b", ind, d); break;
    case Op::Or: alu(in, rs, rt, "a | b", ind, d); break;
    case Op::Xor: alu(in, rs, rt, "a ^ b", ind, d); break;
    case Op::Nor: alu(in, rs, rt, "~(a | b)", ind, d); break;
    case Op::Slt: alu(in, rs, rt, "(u32)((s32)a < (s32)b)", ind, d); break;
    case Op::Sltu: alu(in, rs, rt, "(u32)(a < b)", ind, d); break;
    case Op::Addiu: alu(in, rs, simm, "a + b", ind, t); break;
    case Op::Slti: alu(in, rs, simm, "(u32)((s32)a < (s32)b)", ind, t); break;
    case Op::Sltiu: alu(in, rs, simm, "(u32)(a < b)", ind, t); break;
    case Op::Andi: alu(in, rs, imm, "a & b", ind, t); break;
    case Op::Ori: alu(in, rs, imm, "a | b", ind, t); break;
    case Op::Xori: alu(in, rs, imm, "a ^ b", ind, t); break;
    case Op::Lui: alu(in, "0", "0", fmt("0x%08Xu", in.imm() << 16), ind, t); break;
    case Op::Add: overflow(rt, "a + b", "((a ^ v) & (b ^ v)) >> 31", d); break;
    case Op::Addi: overflow(simm, "a + b", "((a ^ v) & (b ^ v)) >> 31", t); break;
    case Op::Sub: overflow(rt, "a - b", "((a ^ b) & (a ^ v)) >> 31", d); break;
    case Op::Mfhi:
    case Op::Mflo:
        line("{", ind);
        line(std::string("const u32 v = ctx->") + (in.op == Op::Mfhi ? "hi" : "lo") + ";", ind + 1);
        if (d) line(reg(d) + " = v;", ind + 1);
        line("KV_MULDIV_WAIT();", ind + 1);
        hook(fmt("pgxp_on_alu(ctx, 0x%08Xu, v, v, 0)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Mthi:
    case Op::Mtlo:
        line("{", ind);
        line("const u32 v = " + rs + ";", ind + 1);
        line(std::string("ctx->") + (in.op == Op::Mthi ? "hi" : "lo") + " = v;", ind + 1);
        hook(fmt("pgxp_on_alu(ctx, 0x%08Xu, v, v, 0)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Mult:
    case Op::Multu:
    case Op::Div:
    case Op::Divu:
        line("{", ind);
        line("const u32 a = " + rs + ", b = " + rt + ";", ind + 1);
        if (in.op == Op::Mult) {
            line("const u64 m = (u64)((s64)(s32)a * (s64)(s32)b);", ind + 1);
        } else if (in.op == Op::Multu) {
            line("const u64 m = (u64)a * b;", ind + 1);
        }
        if (in.op == Op::Mult || in.op == Op::Multu) {
            line("ctx->hi = (u32)(m >> 32);", ind + 1);
            line("ctx->lo = (u32)m;", ind + 1);
            line("KV_SYNC();", ind + 1);
            line(std::string("cpu_muldiv_begin(ctx, ") + (in.op == Op::Mult ? "cpu_mult_latency" : "cpu_multu_latency") +
                     "(a));",
                 ind + 1);
        } else {
            line(std::string(in.op == Op::Div ? "kv_div" : "kv_divu") + "(ctx, a, b);", ind + 1);
            line("KV_SYNC();", ind + 1);
            line("cpu_muldiv_begin(ctx, 37);", ind + 1);
        }
        hook(fmt("pgxp_on_muldiv(ctx, 0x%08Xu, ctx->hi, ctx->lo, a, b)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Lw: ram_load("32", "", 3); break;
    case Op::Lh: ram_load("16", "(u32)(s32)(s16)", 1); break;
    case Op::Lhu: ram_load("16", "", 1); break;
    case Op::Lb: load(fmt("(KV_SYNC(), (u32)(s32)(s8)mem_load8_timed(ctx, addr, %u, 0x%Xu))", t, mask), 0); break;
    case Op::Lbu: load(fmt("(KV_SYNC(), mem_load8_timed(ctx, addr, %u, 0x%Xu) & 0xFFu)", t, mask), 0); break;
    case Op::Lwl: load(fmt("cpu_lwl(ctx, addr, %s, %u, 0x%Xu, &cyc)", rt.c_str(), t, mask), 0); break;
    case Op::Lwr: load(fmt("cpu_lwr(ctx, addr, %s, %u, 0x%Xu, &cyc)", rt.c_str(), t, mask), 0); break;
    case Op::Sw: word_store("32", rt, 3); break;
    case Op::Sh: word_store("16", rt + " & 0xFFFFu", 1); break;
    case Op::Sb: word_store("8", rt + " & 0xFFu", 0); break;
    case Op::Swl: store("cpu_swl(ctx, addr, " + rt + ");", 0); break;
    case Op::Swr: store("cpu_swr(ctx, addr, " + rt + ");", 0); break;
    case Op::Mfc0:
        line("{", ind);
        line(fmt("const u32 v = ctx->cop0[%u];", d), ind + 1);
        if (t) line(rt + " = v;", ind + 1);
        line("ctx->load_pending_absorb = 0;", ind + 1);
        line(fmt("ctx->load_pending_reg = %u;", t), ind + 1);
        hook(fmt("pgxp_on_alu(ctx, 0x%08Xu, v, 0, 0)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Mtc0:
        // Of CAUSE only the two software-interrupt bits are written.
        if (d == 13)
            line(fmt("ctx->cop0[13] = (ctx->cop0[13] & ~0x300u) | (%s & 0x300u);", rt.c_str()), ind);
        else
            line(fmt("ctx->cop0[%u] = %s;", d, rt.c_str()), ind);
        if (d == 12 || d == 13) line("KV_COP0_WRITTEN();", ind);
        break;
    case Op::Rfe:
        line("ctx->cop0[CPU_COP0_SR] = (ctx->cop0[CPU_COP0_SR] & ~0xFu) | ((ctx->cop0[CPU_COP0_SR] >> 2) & 0xFu);",
             ind);
        line("KV_SYNC();", ind);
        line("cpu_note_rfe();", ind);
        break;
    case Op::Mfc2:
    case Op::Cfc2: {
        const bool data = in.op == Op::Mfc2;
        const bool plainreg = data ? direct_data_read(d) : direct_ctrl_read(d);
        line("{", ind);
        line("u32 v;", ind + 1);
        line(fmt("KV_GTE_MOVE_WAIT(%u);", t), ind + 1);
        if (plainreg)
            line(fmt("v = ctx->%s[%u];", data ? "gte_data" : "gte_ctrl", d), ind + 1);
        else
            line(fmt("v = %s(ctx, %u);", data ? "gte_read_data" : "gte_read_ctrl", d), ind + 1);
        if (t) line(rt + " = v;", ind + 1);
        hook(fmt("pgxp_on_cop2(ctx, 0x%08Xu, v, 0)", w), ind + 1);
        line("}", ind);
        break;
    }
    case Op::Mtc2:
    case Op::Ctc2: {
        const bool data = in.op == Op::Mtc2;
        const bool plainreg = data ? direct_data_write(d) : direct_ctrl_write(d);
        line("{", ind);
        line("const u32 v = " + rt + ";", ind + 1);
        line("KV_GTE_WAIT();", ind + 1);
        if (plainreg)
            line(fmt("ctx->%s[%u] = v;", data ? "gte_data" : "gte_ctrl", d), ind + 1);
        else
            line(fmt("%s(ctx, %u, v);", data ? "gte_write_data" : "gte_write_ctrl", d), ind + 1);
        hook(fmt("pgxp_on_cop2(ctx, 0x%08Xu, v, 0)", w), ind + 1);
        line("}", ind);
        break;
    }
    case Op::Lwc2:
        line("{", ind);
        line(address(), ind + 1);
        line("u32 v;", ind + 1);
        line("KV_GTE_WAIT();", ind + 1);
        line("v = mem_load32_cop2(ctx, addr);", ind + 1);
        if (direct_data_write(t))
            line(fmt("ctx->gte_data[%u] = v;", t), ind + 1);
        else
            line(fmt("gte_write_data(ctx, %u, v);", t), ind + 1);
        hook(fmt("pgxp_on_cop2(ctx, 0x%08Xu, v, addr)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Swc2:
        line("{", ind);
        line(address(), ind + 1);
        line("u32 v;", ind + 1);
        line("KV_GTE_WAIT();", ind + 1);
        line(fmt("last_store_pc = 0x%08Xu;", pc), ind + 1);
        if (direct_data_read(t))
            line(fmt("v = ctx->gte_data[%u];", t), ind + 1);
        else
            line(fmt("v = gte_read_data(ctx, %u);", t), ind + 1);
        line(stores + "32(addr, v);", ind + 1);
        line(fmt("pgxp_note_sxy_store(addr, %u);", t), ind + 1);
        hook(fmt("pgxp_on_cop2(ctx, 0x%08Xu, v, addr)", w), ind + 1);
        line("}", ind);
        break;
    case Op::Cop2:
        line("KV_SYNC();", ind);
        line(fmt("gte_command(ctx, 0x%07Xu);", w & 0x1FFFFFF), ind);
        break;
    case Op::Syscall:
        // The game form's system calls are serviced in place: no pc is
        // stored and the next instruction follows whatever the call answers.
        if (!game_) line(fmt("ctx->pc = 0x%08Xu;", pc), ind);
        line("KV_SYNC();", ind);
        line(game_ ? "cpu_syscall(ctx);" : "if (cpu_syscall(ctx)) " + exit_, ind);
        break;
    case Op::Break:
        // The game form's BREAK (a compiler's divide-by-zero guard) is no
        // operation beyond its recipe.
        if (game_) break;
        line("KV_SYNC();", ind);
        line(fmt("cpu_break(ctx, 0x%Xu, 0x%08Xu);", (w >> 6) & 0xFFFFF, pc), ind);
        line(exit_, ind);
        break;
    default:
        break;
    }
}

void FunctionEmitter::plain(u32 pc, const Insn& in, bool block_start, int ind) {
    line(fmt("/* %08X: %08X  %s */", pc, in.word, disassemble(in, pc).c_str()), ind);
    if (fast_ && rom_quiet_) pre_fetch_ = qs_;
    fetch(pc, block_start, ind);
    if (!fast_ && rom_quiet_) out_ += "@" + fetched_label(pc) + "@\n";
    if (!is_load(in.op)) tick_deps(in, ind);
    operation(pc, in, ind);
    if (fast_) return;
    // Loads leave a register pending; services and guest code (SYSCALL) may
    // leave anything.
    if (makes_pending(in.op) || !keeps_credits(in.op)) settled_ = 0;
    if (!keeps_credits(in.op)) zero_credit_ = 0;
    // A load leaves its target pending (the fast step and the bus's alike),
    // as do MFC0 and the GTE moves; SYSCALL, BREAK, RFE, LWC2 and an
    // invalid word leave it unknown; any other instruction committed, and
    // only these may leave a register pending again.
    after_load_ = is_load(in.op) && !module_;
    if (makes_pending(in.op))
        pending_ = static_cast<int>(in.rt());
    else if (in.op == Op::Lwc2 || in.op == Op::Syscall || in.op == Op::Break || in.op == Op::Rfe ||
             in.op == Op::Invalid)
        pending_ = -1;
    else
        pending_ = static_cast<int>(CPU_NO_REG);
}

void FunctionEmitter::transfer(u32 pc, const Insn& in, bool block_start) {
    const u32 ds_pc = pc + 4, next = pc + 8;
    const Insn ds = decode(p_.word_at(ds_pc));
    const bool link = in.op == Op::Jal || in.op == Op::Bltzal || in.op == Op::Bgezal;
    const u32 link_reg = in.op == Op::Jalr ? in.rd() : 31;
    line(fmt("/* %08X: %08X  %s */", pc, in.word, disassemble(in, pc).c_str()));
    fetch(pc, block_start, 1);
    tick_deps(in, 1);
    // The transfer's commit leaves nothing pending for its delay slot.
    if (!fast_) {
        pending_ = static_cast<int>(CPU_NO_REG);
        after_load_ = false;
    }
    line("{");
    std::string cond;
    switch (in.op) {
    case Op::Beq: line(fmt("const u32 ba = r[%u], bb = r[%u];", in.rs(), in.rt()), 2); cond = "ba == bb"; break;
    case Op::Bne: line(fmt("const u32 ba = r[%u], bb = r[%u];", in.rs(), in.rt()), 2); cond = "ba != bb"; break;
    case Op::Blez: line(fmt("const u32 ba = r[%u];", in.rs()), 2); cond = "(s32)ba <= 0"; break;
    case Op::Bgtz: line(fmt("const u32 ba = r[%u];", in.rs()), 2); cond = "(s32)ba > 0"; break;
    case Op::Bltz: case Op::Bltzal: line(fmt("const u32 ba = r[%u];", in.rs()), 2); cond = "(s32)ba < 0"; break;
    case Op::Bgez: case Op::Bgezal: line(fmt("const u32 ba = r[%u];", in.rs()), 2); cond = "(s32)ba >= 0"; break;
    case Op::Jr: case Op::Jalr:
        // The game form reads the jump register before the delay slot; the
        // BIOS form after it, except where its own link write would hide it.
        if (game_ || (in.op == Op::Jalr && in.rd() == in.rs())) line(fmt("const u32 target = r[%u];", in.rs()), 2);
        break;
    default: break;
    }
    const bool has_link = link || (in.op == Op::Jalr && link_reg != 0);
    if (has_link) line(fmt("r[%u] = 0x%08Xu;", link_reg, next), 2);
    // A quiet run's store in the delay slot that needs the bus is made with
    // the state written out, and the transfer goes on after the write-out.
    const bool slot_store = fast_ && ram_store_op(ds.op);
    if (slot_store) slot_resume_ = fmt("D_%08X", ds_pc);
    plain(ds_pc, ds, false, 2);
    // The BIOS form writes the link register once more after the delay slot.
    if (has_link && !game_) line(fmt("r[%u] = 0x%08Xu;", link_reg, next), 2);
    if (fast_) quiet_end(2);
    if (slot_store) {
        line(slot_resume_ + ":;", 1);
        slot_resume_.clear();
    }
    if (is_branch(in.op)) {
        const u32 t = branch_target(in, pc);
        if (!fast_ && !inline_visits()) {
            line("KV_SYNC();", 2);
            line("cpu_flush_cycles();", 2);
        } else if (!fast_) {
            line("KV_QUIET_FLUSH();", 2);
        } else if (rom_quiet_) {
            line("KV_ROM_QUIET_FLUSH();", 2);
        } else {
            line(quiet_target(t) || quiet_target(next) ? "const int quiet = KV_QUIET_FLUSH();" : "KV_QUIET_FLUSH();", 2);
        }
        line("if (" + cond + ") {", 2);
        safe_point_and_go(t, 3);
        line("}", 2);
        safe_point_and_go(next, 2);
    } else if (in.op == Op::J && quiet_target(jump_target(in, pc))) {
        line("const int quiet = KV_QUIET_FLUSH();", 2);
        safe_point_and_go(jump_target(in, pc), 2);
    } else if (in.op == Op::J || in.op == Op::Jal) {
        const u32 t = jump_target(in, pc);
        if (fast_ && rom_quiet_) {
            line("KV_ROM_QUIET_FLUSH();", 2);
            line(fmt("KV_QUIET_SAFE_POINT(0x%08Xu);", t), 2);
        } else {
            line(fmt(fast_ ? "KV_QUIET_TRANSFER(0x%08Xu);" : "KV_TRANSFER(0x%08Xu);", t), 2);
        }
        if (in.op == Op::J) {
            go_to(t, 2);
        } else {
            if (direct_call_ok(pc, t, next))
                direct_call(t, next, 2);
            else
                leave_with_pc(fmt("0x%08Xu", t), 2);
        }
    } else {
        if (!game_ && !(in.op == Op::Jalr && in.rd() == in.rs())) line(fmt("const u32 target = r[%u];", in.rs()), 2);
        if (fast_ && rom_quiet_) {
            line("KV_ROM_QUIET_FLUSH();", 2);
            line("KV_QUIET_SAFE_POINT(target);", 2);
        } else {
            line(fast_ ? "KV_QUIET_TRANSFER(target);" : "KV_TRANSFER(target);", 2);
        }
        // A jump through a switch table lands on blocks of this function: a
        // plain host jump, like a branch.
        const auto table = f_.jump_tables.find(pc);
        if (in.op == Op::Jr && table != f_.jump_tables.end() && !p_.longjmp_returns.count(pc)) {
            line("switch (target) {", 2);
            for (u32 c : table->second) {
                referenced_.insert(c);
                line(fmt("case 0x%08Xu: goto %s;", c, label(c).c_str()), 2);
            }
            line("default: break;", 2);
            line("}", 2);
        }
        line("ctx->pc = target;", 2);
        if (p_.longjmp_returns.count(pc)) line("cpu_guest_longjmp_exit();", 2);
        line(exit_, 2);
    }
    line("}");
    if (fast_) return;
    settled_ = 0;
    zero_credit_ = 0;
    pending_ = -1;
    after_load_ = false;
}

bool FunctionEmitter::direct_call_ok(u32 pc, u32 target, u32 next) {
    auto kseg1_rom = [&](u32 a) {
        Located at{};
        return (a & 0xE0000000u) == 0xA0000000u && p_.locate(a, &at) && at.kind == CodeKind::Rom &&
               at.key == (a & 0x1FFFFFFFu);
    };
    if (game_ || module_ || body_ || kind_ != CodeKind::Rom || !kseg1_rom(pc) || !kseg1_rom(target) ||
        !kseg1_rom(next) || !p_.functions.count(target) || !f_.blocks.count(next))
        return false;
    if (key_rows_.empty()) {
        for (const auto& [start, g] : p_.functions)
            for (u32 b : g.blocks) {
                Located at{};
                p_.locate(b, &at);
                ++key_rows_[at.key];
            }
        for (u32 a : p_.nocode) {
            Located at{};
            if (p_.locate(a, &at)) ++key_rows_[at.key];
        }
    }
    return key_rows_[target & 0x1FFFFFFFu] == 1 && key_rows_[next & 0x1FFFFFFFu] == 1;
}

void FunctionEmitter::direct_call(u32 target, u32 next, int ind) {
    // The exit as KV_EXIT makes it; the test comes after it, on the state
    // the dispatcher's pass would find.
    direct_ = true;
    referenced_.insert(next);
    line(fmt("ctx->pc = 0x%08Xu;", target), ind);
    line("KV_SYNC();", ind);
    line("kv_exit();", ind);
    line(fmt("if (kv_direct_ready(kv_pass, 0x%08Xu, 0x%08Xu)) {", target, next), ind);
    line(fmt("kv_direct_enter(ctx, kv_pass, 0x%08Xu, 0x%08Xu);", target, target & 0x1FFFFFFFu), ind + 1);
    line(fmt("func_%08X(ctx);", target), ind + 1);
    line(fmt("if (kv_direct_back(ctx, 0x%08Xu, 0x%08Xu)) {", next, next & 0x1FFFFFFFu), ind + 1);
    line(fmt("KV_DIRECT_RESUME(0x%08Xu);", key_), ind + 2);
    if (!rom_runs_.empty()) line("rq = 0;", ind + 2);
    line("goto " + label(next) + ";", ind + 2);
    line("}", ind + 1);
    line("}", ind);
    line("return;", ind);
}

void FunctionEmitter::safe_point_and_go(u32 target, int ind) {
    // From a quiet run through a flush and a safe point that both stayed
    // quiet, the load state is still the quiet one: a target with a quiet
    // run of its own needs only its cache lines (and the slice) tested.
    if (quiet_target(target)) {
        std::string test = fmt("(KV_QUIET_SAFE_POINT(0x%08Xu) & quiet)", target);
        if (game_) test += " && !precise_slice_armed";
        test += cached_test(quiet_run(target, *all_));
        referenced_.insert(target);
        quiet_referenced_.insert(target);
        line("if (" + test + ") goto " + quiet_label(target) + ";", ind);
        line("goto " + label(target) + ";", ind);
        return;
    }
    line(fmt(fast_ || inline_visits() ? "KV_QUIET_SAFE_POINT(0x%08Xu);" : exact_visit(), target), ind);
    go_to(target, ind);
}

bool FunctionEmitter::quiet_target(u32 target) const {
    // A run that loads or stores tests more than the quiet state at its start;
    // a ROM run, the deadline too.
    if (!fast_ || rom_quiet_ || !in_function(target) || !qs_.quiet()) return false;
    const std::vector<u32> run = quiet_run(target, *all_);
    return !run.empty() && !run_has_memory(run);
}

std::string FunctionEmitter::cached_test(const std::vector<u32>& run) const {
    std::string test;
    for (u32 pc : run)
        if (pc == run.front() || (pc & 15) == 0) test += fmt(" && KV_CACHED(0x%08Xu)", pc);
    return test;
}

bool FunctionEmitter::quiet_op(Op op) const {
    switch (op) {
    case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
    case Op::Addu: case Op::Subu: case Op::And: case Op::Or: case Op::Xor: case Op::Nor: case Op::Slt:
    case Op::Sltu: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori: case Op::Xori:
    case Op::Lui: case Op::Mthi: case Op::Mtlo: case Op::Mtc0:
        return true;
    case Op::Add: case Op::Addi: case Op::Sub:
        return game_;  // the BIOS form traps on overflow
    default:
        return false;
    }
}

bool FunctionEmitter::quiet_memory_op(const Insn& in) const {
    if (!game_ || module_) return false;
    switch (in.op) {
    case Op::Lw: case Op::Lh: case Op::Lhu: case Op::Sw: case Op::Sh: case Op::Sb: case Op::Mtc2: case Op::Ctc2:
        return true;
    case Op::Swc2:
        return direct_data_read(in.rt());
    default:
        return false;
    }
}

bool FunctionEmitter::run_has_loads(const std::vector<u32>& run) const {
    for (u32 pc : run)
        if (is_load(decode(p_.word_at(pc)).op)) return true;
    return false;
}

bool FunctionEmitter::run_has_memory(const std::vector<u32>& run) const {
    for (u32 pc : run)
        if (quiet_memory_op(decode(p_.word_at(pc)))) return true;
    return false;
}

std::vector<u32> FunctionEmitter::quiet_run(u32 b, const std::set<u32>& all) const {
    if (rom_quiet_) return rom_quiet_run(b, all, true);
    std::vector<u32> run;
    // Every ROM word is fetched through the fetch service; a module cannot
    // see the switches and cache tags the quiet form tests.
    if (kind_ == CodeKind::Rom || module_) return run;
    for (u32 pc = b;; pc += 4) {
        if (!all.count(pc) || f_.invalid.count(pc) || (pc != b && f_.blocks.count(pc))) break;
        const Insn in = decode(p_.word_at(pc));
        if (has_delay_slot(in.op)) {
            const u32 ds = pc + 4;
            const Insn slot = decode(p_.word_at(ds));
            if (f_.invalid.count(ds) || !(quiet_op(slot.op) || (ram_store_op(slot.op) && quiet_memory_op(slot))))
                break;
            run.push_back(pc);
            run.push_back(ds);
            return run;
        }
        // A store that leaves goes on in the exact form after it.
        if (quiet_memory_op(in) && !is_load(in.op) && (!all.count(pc + 4) || f_.invalid.count(pc + 4))) break;
        if (!quiet_op(in.op) && !quiet_memory_op(in)) break;
        run.push_back(pc);
    }
    if (run.size() < 2) run.clear();
    return run;
}

// A ROM quiet run: uncached ROM words from b (a block start, or the word
// after one the exact form makes) to the next block start, effect-free
// instructions and RAM loads and stores (none through a port base), ending
// before any other instruction or after a transfer whose delay slot is
// effect-free. What follows the run is a word's fetch or the batch's commit,
// which take the charges the run leaves in the count.
//
// The emitted runs (`emitted`) reach further. One that ends in a transfer
// may run on through block starts: a block start of ROM code tests nothing
// on straight flow, and the run's exits go to the exact form's words, so
// only a jump to a later block enters the words it shares with that block's
// own run. One that ends before a word the exact form makes (a port access,
// a byte load, a call of the runtime) takes that word's fetch too, the
// four-cycle one that closes the window the last tick opened: the run then
// commits the batch, which leaves the clock, the batch and its limit as
// that fetch would (the word before it charged its tick, so a batch was
// waiting), and goes on in the exact form right after the fetch (see
// fetched_label). Such a run stays inside its block but for the word it
// ends on, so that the exact form it leaves to is not another run's. No run
// goes on into a counted loop's head, whose block makes the passes at once.
std::vector<u32> FunctionEmitter::rom_quiet_run(u32 b, const std::set<u32>& all, bool emitted) const {
    std::vector<u32> run;
    size_t crossed = 0;  // the run's words before the first block start it ran on through (0: none)
    for (u32 pc = b;; pc += 4) {
        if (pc < 0xA0000000u || !all.count(pc) || f_.invalid.count(pc)) break;
        const bool block = pc != b && f_.blocks.count(pc);
        CountLoop loop;
        // A counted loop's head makes its passes at once from its own block.
        if (block && (!emitted || count_loop(pc, &loop))) break;
        const Insn in = decode(p_.word_at(pc));
        if (has_delay_slot(in.op)) {
            const u32 ds = pc + 4;
            if (f_.blocks.count(ds) || !rom_quiet_op(ds)) break;
            run.push_back(pc);
            run.push_back(ds);
            return run;
        }
        if (!rom_run_word(pc)) {
            if (emitted && crossed == 0 && !run.empty() && !f_.invalid.count(pc + 4)) run.push_back(pc);
            break;
        }
        if (block && crossed == 0) crossed = run.size();
        run.push_back(pc);
    }
    if (crossed) run.resize(crossed);
    // Straight flow into a word left to the interpreter leaves without a
    // fetch or a commit.
    if (!run.empty() && f_.invalid.count(run.back() + 4)) run.clear();
    if (run.size() < 2) run.clear();
    return run;
}

QuietState FunctionEmitter::rom_run_state(const std::vector<u32>& run) const {
    QuietState q;
    q.index_known = true;
    q.index = 0;
    q.credits[0] = 0;
    for (u32 pc : run) {
        const Insn in = decode(p_.word_at(pc));
        const u32 mask = dependency_mask(in) & ~1u;
        q.rom_fetch();
        if (is_load(in.op))
            q.load(in.rt(), mask);
        else
            q.step(mask);
    }
    return q;
}

bool FunctionEmitter::count_loop(u32 b, CountLoop* loop) const {
    if (!rom_quiet_) return false;
    const std::vector<u32> head = rom_quiet_run(b, *all_);
    if (head.size() != 5) return false;
    auto at = [&](const std::vector<u32>& run, size_t i) { return decode(p_.word_at(run[i])); };
    const Insn load = at(head, 0), compare = at(head, 2), branch = at(head, 3);
    const u32 base = load.rs(), x = load.rt(), y = compare.rt();
    if (load.op != Op::Lw || at(head, 1).word != 0 || (compare.op != Op::Slti && compare.op != Op::Sltiu) ||
        compare.rs() != x || branch.op != Op::Bne || branch.rs() != y || branch.rt() != 0 || at(head, 4).word != 0)
        return false;
    const u32 target = branch_target(branch, head[3]);
    if (!in_function(target)) return false;
    const std::vector<u32> body = rom_quiet_run(target, *all_);
    if (body.size() != 6) return false;
    const Insn again = at(body, 0), add = at(body, 2), store = at(body, 3), back = at(body, 4);
    const u32 z = again.rt(), z2 = add.rt();
    if (again.op != Op::Lw || again.rs() != base || again.imm() != load.imm() || at(body, 1).word != 0 ||
        add.op != Op::Addiu || add.rs() != z || static_cast<s32>(add.simm()) <= 0 || store.op != Op::Sw ||
        store.rt() != z2 || store.rs() != base || store.imm() != load.imm() || back.op != Op::Beq || back.rs() != 0 ||
        back.rt() != 0 || branch_target(back, body[4]) != b || at(body, 5).word != 0)
        return false;
    for (u32 n : {x, y, z, z2})
        if (n == 0 || n == base) return false;
    loop->head = b;
    loop->body = target;
    loop->exit = head[4] + 4;
    loop->store_pc = body[3];
    loop->load = load;
    loop->compare = compare;
    loop->add = add;
    loop->head_state = rom_run_state(head);
    loop->body_state = rom_run_state(body);
    for (const QuietState* q : {&loop->head_state, &loop->body_state}) {
        if (!q->loaded || !q->credit_known || q->none == QuietState::None::StartCredit ||
            q->pending_reg != CPU_NO_REG || q->credits.at(0) != 0)
            return false;
        for (u32 n : q->written)
            if (q->credits.at(n) == QuietState::runtime_credit) return false;
    }
    return true;
}

void FunctionEmitter::emit_count_loop(const CountLoop& loop) {
    const QuietState& h = loop.head_state;
    const QuietState& b = loop.body_state;
    const u32 base = loop.load.rs(), x = loop.load.rt(), y = loop.compare.rt();
    const u32 z = loop.add.rs(), z2 = loop.add.rt();
    // The registers as the runs leave them, in their order (y the compare's
    // result); only the last write of each register is made.
    auto set_registers = [&](const std::vector<std::pair<u32, std::string>>& writes) {
        for (size_t i = 0; i < writes.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < writes.size(); ++j) later |= writes[j].first == writes[i].first;
            if (!later) line(fmt("r[%u] = %s;", writes[i].first, writes[i].second.c_str()), 3);
        }
    };
    // The load-delay state after run `first` and then run `then`: the
    // latter's writes, and the former's entries the latter leaves alone.
    auto after = [](const QuietState& first, const QuietState& then) {
        QuietState a = then;
        a.ticks = 0;
        for (u32 n : first.written)
            if (!then.written.count(n)) a.put(n, first.credits.at(n));
        if (a.none == QuietState::None::Untouched) {
            a.none = first.none;
            a.none_value = first.none_value;
        }
        return a;
    };
    const std::string before = fmt("qw - 0x%Xu", loop.add.simm());
    line(fmt("/* %08X: a counted delay loop on the word at 0x%X(r%u): its passes at once */", loop.head,
             loop.load.imm(), base));
    line("{");
    line("u32 qw;", 2);
    line(fmt("const int qm = KV_ROM_COUNT_LOOP(r[%u] + 0x%Xu, 0x%Xu, %d, 0x%Xu, %uu, %uu, 0x%08Xu, &qw);", base,
             loop.load.simm(), loop.compare.simm(), loop.compare.op == Op::Sltiu ? 1 : 0, loop.add.simm(),
             b.ticks + h.ticks, h.ticks, loop.store_pc),
         2);
    // All of them and the head's last run: the loop is left.
    line("if (qm == 1) {", 2);
    set_registers({{z, before}, {z2, "qw"}, {x, "qw"}, {y, "0"}});
    quiet_write_out(after(b, h), 3);
    line(fmt("KV_QUIET_SAFE_POINT(0x%08Xu);", loop.exit), 3);
    go_to(loop.exit, 3);
    line("}", 2);
    // Those that end before the deadline: the guest is at the head, after a
    // pass's body.
    line("if (qm == 2) {", 2);
    set_registers({{x, before}, {y, "1"}, {z, before}, {z2, "qw"}});
    quiet_write_out(after(h, b), 3);
    line("}", 2);
    line("}");
}

bool FunctionEmitter::poll_loop(u32 b, PollLoop* poll) const {
    if (!rom_quiet_ || !f_.blocks.count(b)) return false;
    // The branch's delay slot is emitted with it, not on its own.
    for (u32 pc = b; pc < b + 20; pc += 4)
        if ((pc < b + 16 && !all_->count(pc)) || f_.invalid.count(pc) || (pc != b && f_.blocks.count(pc)))
            return false;
    auto at = [&](u32 pc) { return decode(p_.word_at(pc)); };
    const Insn load = at(b), test = at(b + 8), branch = at(b + 12), count = at(b + 16);
    const u32 x = load.rt(), base = load.rs(), y = test.rt(), n = count.rt();
    if (load.op != Op::Lw || !port_access(load) || at(b + 4).word != 0 || test.op != Op::Andi || test.rs() != x ||
        test.imm() == 0 || (branch.op != Op::Bne && branch.op != Op::Beq) || branch.rs() != y || branch.rt() != 0 ||
        count.op != Op::Addiu || count.rs() != n || count.simm() != 0xFFFFFFFFu)
        return false;
    for (u32 r : {x, y, n, base})
        if (r == 0) return false;
    if (n == x || n == y || n == base || base == x || base == y) return false;
    // The count block: `bne n, r0, head; nop`, its two words a ROM quiet run.
    auto count_block = [&](u32 c) {
        if (!f_.blocks.count(c) || !all_->count(c) || f_.invalid.count(c) || f_.invalid.count(c + 4) ||
            rom_quiet_run(c, *all_).size() != 2)
            return false;
        const Insn back = at(c);
        return back.op == Op::Bne && back.rs() == n && back.rt() == 0 && branch_target(back, c) == b &&
               at(c + 4).word == 0;
    };
    const u32 target = branch_target(branch, b + 12), next = b + 20;
    const bool away = target != next && count_block(next);     // the branch leaves the poll
    const bool around = target != next && count_block(target);  // the branch goes on with it
    if (away == around) return false;
    // The head's words after the load: a ROM quiet run of their own.
    const std::vector<u32> after = rom_quiet_run(b + 4, *all_);
    const std::vector<u32> back = rom_quiet_run(away ? next : target, *all_);
    if (after.size() != 4) return false;
    poll->head = b;
    poll->load = load;
    poll->test = test;
    poll->counter = n;
    poll->post = rom_run_state(after).ticks + rom_run_state(back).ticks;
    // Going on with the poll: the branch not taken (away) or taken (around).
    poll->stay_set = (branch.op == Op::Bne) == around;
    return true;
}

void FunctionEmitter::emit_poll_loop(const PollLoop& poll) {
    const u32 x = poll.load.rt(), base = poll.load.rs();
    line(fmt("/* %08X: a counted poll of the port register at 0x%X(r%u): the iterations that follow at once */",
             poll.head, poll.load.imm(), base));
    line(fmt("KV_ROM_POLL(r[%u] + 0x%Xu, 0x%Xu, %d, %uu, KV_ROM_POLL_REGS(%uu, %uu, %uu, %uu));", base,
             poll.load.simm(), poll.test.imm(), poll.stay_set ? 1 : 0, poll.post, x, poll.test.rt(), poll.counter,
             base));
}

size_t FunctionEmitter::store_group(u32 pc, u32 close_after) const {
    if (game_ || module_ || kind_ == CodeKind::Rom) return 0;
    const std::set<u32>& all = *all_;
    if (all.count(pc - 4) && !f_.invalid.count(pc - 4) && has_delay_slot(decode(p_.word_at(pc - 4)).op)) return 0;
    const u32 base = decode(p_.word_at(pc)).rs();
    size_t n = 0;
    for (u32 a = pc;; a += 4, ++n) {
        if (!all.count(a) || f_.invalid.count(a) || (a != pc && f_.blocks.count(a)) || a == close_after) break;
        const Insn in = decode(p_.word_at(a));
        // The quick store's guard: a word store at 0x1CE4 is never quick.
        if (in.op != Op::Sw || in.rs() != base || base == 0 || (in.simm() & 3) || a == 0x1CE4u) break;
    }
    return n >= 4 ? n : 0;
}

void FunctionEmitter::emit_store_group(u32 pc, size_t n, bool block) {
    const u32 base = decode(p_.word_at(pc)).rs();
    s32 lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const s32 off = static_cast<s32>(decode(p_.word_at(pc + 4 * static_cast<u32>(i))).simm());
        lo = i == 0 ? off : std::min(lo, off);
        hi = i == 0 ? off : std::max(hi, off);
    }
    // The words the exact form's fetches look up in the cache (see fetch).
    std::string test = fmt("if (KV_BIOS_STORE_GROUP(r[%u] + 0x%Xu, %uu, %zuu)", base, static_cast<u32>(lo),
                           static_cast<u32>(hi - lo + 4), n);
    for (size_t i = 0; i < n; ++i) {
        const u32 a = pc + 4 * static_cast<u32>(i);
        if ((i == 0 && block) || (a & 15) == 0) test += fmt(" && KV_CACHED(0x%08Xu)", a);
    }
    line(fmt("/* %08X: %zu word stores through r%u, made at once where each is the bus's quick store */", pc, n,
             base));
    line(test + ") {");
    // Both forms start from the same known state; each store leaves
    // nothing pending, as plain() notes after one.
    const int settled = settled_, pending = pending_;
    const u32 zero = zero_credit_;
    const bool after = after_load_;
    for (size_t i = 0; i < n; ++i) {
        const u32 a = pc + 4 * static_cast<u32>(i);
        const Insn in = decode(p_.word_at(a));
        line(fmt("/* %08X: %08X  %s */", a, in.word, disassemble(in, a).c_str()), 2);
        tick_deps(in, 2);
        after_load_ = false;
        pending_ = static_cast<int>(CPU_NO_REG);
        line(fmt("KV_GROUP_PUT(r[%u] + 0x%Xu, r[%u]);", base, in.simm(), in.rt()), 2);
    }
    line(fmt("KV_BIOS_STORE_GROUP_END(%zuu, 0x%08Xu);", n, pc + 4 * static_cast<u32>(n - 1)), 2);
    line("} else {");
    settled_ = settled;
    pending_ = pending;
    zero_credit_ = zero;
    after_load_ = after;
    for (size_t i = 0; i < n; ++i) {
        const u32 a = pc + 4 * static_cast<u32>(i);
        plain(a, decode(p_.word_at(a)), i == 0 && block, 2);
    }
    line("}");
}

u32 FunctionEmitter::rom_run_bound(const std::vector<u32>& run) const {
    u32 n = 0;
    for (u32 pc : run) n += is_load(decode(p_.word_at(pc)).op) ? 12u : 5u;
    // A word whose fetch ends the run charges its fetch alone.
    if (fetch_end(run)) n -= is_load(decode(p_.word_at(run.back())).op) ? 8u : 1u;
    return n;
}

void FunctionEmitter::quiet_end(int ind) { quiet_write_out(qs_, ind); }

void FunctionEmitter::quiet_write_out(const QuietState& q, int ind) {
    if (q.fudge < 0) return;  // no step ran yet
    if (q.ticks) line(fmt("cyc += %u;", q.ticks), ind);
    if (q.open) line(fmt("kv_quiet_window(ctx, %u, 0, &cyc);", q.open_ticks), ind);
    if (!q.loaded) {
        // Only clears and the commit with nothing pending.
        for (u32 n : q.written) line(fmt("KV_CLEAR(%u);", n), ind);
        line("KV_QUIET_COMMIT();", ind);
        return;
    }
    if (q.none == QuietState::None::StartCredit)
        line("ctx->load_absorb[CPU_NO_REG] = (u8)ctx->load_pending_absorb;", ind);
    else if (q.none == QuietState::None::Known)
        line(fmt("ctx->load_absorb[CPU_NO_REG] = %u;", q.none_value), ind);
    for (u32 n : q.written) {
        const u32 v = q.credits.at(n);
        if (v == QuietState::runtime_credit)
            line(fmt("ctx->load_absorb[%u] = (u8)ctx->load_pending_absorb;", n), ind);
        else
            line(fmt("ctx->load_absorb[%u] = %u;", n, v), ind);
    }
    line(fmt("ctx->load_fudge = %d;", q.fudge), ind);
    line(fmt("ctx->load_absorb_index = %u;", q.index), ind);
    if (q.credit_known) line(fmt("ctx->load_pending_absorb = %u;", q.credit), ind);
    if (q.pending_reg != q.start_pending) line(fmt("ctx->load_pending_reg = %u;", q.pending_reg), ind);
}

void FunctionEmitter::find_open_blocks(const std::set<u32>& all) {
    // A window may be open a few instructions after a load or after a block
    // reached open. A load's credit (5) is given at the commit after it, and
    // is used up by five ticks or cleared by an instruction that reads its
    // target.
    auto open_before = [&](u32 end) {
        // Of the instructions after the one at hand: their count, and the
        // registers all but the first of them read.
        u32 ticks = 0, read = 0, read_all = 0;
        for (u32 n = 0; n < 8; ++n) {
            const u32 pc = end - 4 * n;
            const bool slot = all.count(pc - 4) && !f_.invalid.count(pc - 4) &&
                              has_delay_slot(decode(p_.word_at(pc - 4)).op);
            if (!all.count(pc) && !slot) return false;
            if (f_.invalid.count(pc)) return true;
            const Insn in = decode(p_.word_at(pc));
            if (is_load(in.op) && in.rt() != 0) return ticks < 6 && !(read >> in.rt() & 1);
            if (makes_pending(in.op) || open_blocks_.count(pc)) return true;
            // The clears of the instruction right after a load come before
            // its commit.
            read = read_all;
            read_all |= dependency_mask(in);
            ++ticks;
        }
        return false;
    };
    open_blocks_.insert(f_.start);
    for (u32 b : f_.blocks) {
        if (!all.count(b - 8) || f_.invalid.count(b - 8)) continue;
        const Op op = decode(p_.word_at(b - 8)).op;
        if (op == Op::Jal || op == Op::Jalr || op == Op::Bltzal || op == Op::Bgezal) open_blocks_.insert(b);
    }
    for (const auto& table : f_.jump_tables) open_blocks_.insert(table.second.begin(), table.second.end());
    for (size_t before = 0; before != open_blocks_.size();) {
        before = open_blocks_.size();
        for (u32 b : f_.blocks)
            if (open_before(b - 4)) open_blocks_.insert(b);  // straight flow
        for (u32 pc : all) {
            if (f_.invalid.count(pc)) continue;
            const Insn in = decode(p_.word_at(pc));
            if (!has_delay_slot(in.op) || !open_before(pc + 4)) continue;
            if (is_branch(in.op) && in_function(branch_target(in, pc))) open_blocks_.insert(branch_target(in, pc));
            if (in.op == Op::J && in_function(jump_target(in, pc))) open_blocks_.insert(jump_target(in, pc));
        }
    }
}

bool FunctionEmitter::open_start(u32 b, const std::vector<u32>& run) const {
    if (!open_blocks_.count(b)) return false;
    for (u32 pc : run) {
        const Insn in = decode(p_.word_at(pc));
        if (is_load(in.op)) return quiet_memory_op(in);
        if (has_delay_slot(in.op) || !(quiet_op(in.op) || ram_store_op(in.op))) return false;
    }
    return false;
}

bool FunctionEmitter::emit_quiet_run(const std::vector<u32>& run) {
    if (rom_quiet_) return emit_rom_quiet_run(run, -1);
    const bool open = open_start(run.front(), run);
    u32 open_mask = 0;
    if (open) {
        // The clears before the first load; the test reads their union.
        for (u32 pc : run) {
            const Insn in = decode(p_.word_at(pc));
            if (is_load(in.op)) break;
            open_mask |= dependency_mask(in) & ~1u;
        }
    }
    line((open ? fmt("if (KV_QUIET_MEMORY_OPEN(0x%Xu)", open_mask)
               : std::string(run_has_memory(run) ? "if (KV_QUIET_MEMORY()" : "if (KV_QUIET()")) +
         cached_test(run) + ") {");
    out_ += "@" + quiet_label(run.front()) + "@\n";
    fast_ = true;
    qs_ = QuietState{};
    qs_.open = open;
    if (run_has_loads(run)) qs_.credits[0] = 0;
    return emit_quiet_body(run);
}

bool FunctionEmitter::emit_rom_quiet_run(const std::vector<u32>& run, int pend) {
    if (pend < 0)
        line(fmt("if (KV_ROM_QUIET(%u)) {", rom_run_bound(run)));
    else
        line(fmt("if (KV_ROM_QUIET_AFTER(%u, %du)) {", rom_run_bound(run), pend));
    fast_ = true;
    qs_ = QuietState{};
    if (pend >= 0) {
        // The pending register's credit is the start's, known at run time.
        qs_.pending_reg = qs_.start_pending = static_cast<u32>(pend);
        qs_.runtime_credits = true;
        qs_.loaded = true;
    }
    // The first word's fetch closes the start's entry at run time; from
    // there the window is register 0's, which the test found closed.
    line("KV_ROM_QUIET_START();", 2);
    qs_.index_known = true;
    qs_.index = 0;
    qs_.credits[0] = 0;
    return emit_quiet_body(run);
}

bool FunctionEmitter::emit_quiet_body(const std::vector<u32>& run) {
    ++extra_indent_;
    const Insn last = decode(p_.word_at(run.back() - 4));
    const bool transfers = run.size() >= 2 && has_delay_slot(last.op);
    const bool fetches = !transfers && fetch_end(run);
    const size_t plain_count = transfers || fetches ? run.size() - (transfers ? 2 : 1) : run.size();
    for (size_t i = 0; i < plain_count; ++i) plain(run[i], decode(p_.word_at(run[i])), i == 0, 1);
    if (transfers) {
        transfer(run[plain_count], last, plain_count == 0);
    } else if (fetches) {
        // The last word's fetch, then the batch's commit; the exact form
        // makes the rest of the word.
        const u32 a = run.back();
        line(fmt("/* %08X: %08X  %s: fetched here, made in the exact form */", a, p_.word_at(a),
                 disassemble(decode(p_.word_at(a)), a).c_str()));
        qs_.rom_fetch();
        quiet_end(1);
        line("KV_ROM_QUIET_FLUSH();", 1);
        rom_bail(1);
        fetched_referenced_.insert(a);
        line("goto " + fetched_label(a) + ";", 1);
    } else {
        quiet_end(1);
    }
    --extra_indent_;
    fast_ = false;
    if (transfers) {
        line("}");
        return false;
    }
    line("} else {");
    ++extra_indent_;
    return true;
}

bool FunctionEmitter::rom_quiet_op(u32 pc) const {
    if (f_.invalid.count(pc)) return false;
    const Op op = decode(p_.word_at(pc)).op;
    // An MTC0 may end the safe point's quiet visits; it is left to the
    // one-word fetch.
    return op != Op::Mtc0 && quiet_op(op);
}

// A run is a straight stretch of uncached ROM words inside one block that
// calls nothing: effect-free instructions, ending before the first other
// instruction, or after a transfer whose delay slot is effect-free. What
// follows a run is always a fetch or the batch's commit (the next word, a
// transfer's flush, the run-on's), which takes the ticks the run leaves in
// the count exactly as the one-word fetches would have.
void FunctionEmitter::find_rom_runs(const std::set<u32>& all) {
    if (kind_ != CodeKind::Rom || module_) return;
    std::vector<u32> run;
    auto close = [&](bool ok) {
        if (ok && run.size() >= 2) {
            rom_runs_[run.front()] = static_cast<u32>(run.size());
            in_rom_run_.insert(run.begin() + 1, run.end());
        }
        run.clear();
    };
    for (u32 pc : all) {
        if (pc < 0xA0000000u) continue;
        if (!run.empty() && (pc != run.back() + 4 || f_.blocks.count(pc))) close(true);
        if (f_.invalid.count(pc)) {
            close(false);
            continue;
        }
        const Insn in = decode(p_.word_at(pc));
        if (has_delay_slot(in.op)) {
            const u32 ds = pc + 4;
            if (f_.blocks.count(ds) || !rom_quiet_op(ds)) {
                close(true);
                continue;
            }
            run.push_back(pc);
            run.push_back(ds);
            close(true);
            continue;
        }
        if (!rom_quiet_op(pc)) {
            close(true);
            continue;
        }
        run.push_back(pc);
        // Straight-line flow into an instruction left to the interpreter
        // exits without a fetch or a commit.
        if (f_.invalid.count(pc + 4)) close(false);
    }
    close(true);
}

void FunctionEmitter::run_on(u32 next) {
    if (!game_) {
        line("KV_SYNC();");
        line("cpu_flush_cycles();");
        line(fmt(exact_visit(), next));
        leave_with_pc(fmt("0x%08Xu", next), 1);
        return;
    }
    // A game function calls the next one directly while its code is intact;
    // neither path commits the batch or passes a safe point first.
    // Module code always leaves: the loader validates the next function.
    const bool direct = !module_ && !body_ && p_.region_of.count(next) && p_.region_of.at(next) == next;
    if (!direct) {
        leave_with_pc(fmt("0x%08Xu", next), 1);
        return;
    }
    line("KV_SYNC();");
    line(fmt("if (game_module_entry_valid(0x%08Xu)) {", next));
    line("ctx->pc = 0;", 2);
    line(fmt("func_%08X(ctx);", next), 2);
    line("} else {");
    line(fmt("ctx->pc = 0x%08Xu;", next), 2);
    line("}");
    line("kv_exit();");
    line("return;");
}

void FunctionEmitter::bios_prologue(const char* kind) {
    line(fmt("/* %s function [0x%08X, 0x%08X), key 0x%08X */", kind, f_.start, f_.end, key_), 0);
    line(fmt("%svoid func_%08X(CpuContext* ctx) {", p_.bios_library ? "static " : "", f_.start), 0);
    line("u32* const r = ctx->gpr;");
    line("u32 cyc = 0;");
    line("(void)r;");
    if (!rom_runs_.empty()) line("int rq = 0; /* a ROM run's fetches were charged at once */");
    if (direct_) line("KV_DIRECT_PROLOGUE();");
    line("guest_clock.call_depth += 1;");
    line(fmt("current_func = 0x%08Xu;", key_));
    if (f_.blocks.size() > 1) {
        line("if (ctx->pc) {");
        line("const u32 sel = ctx->pc;", 2);
        line("ctx->pc = 0;", 2);
        line("switch (sel) {", 2);
        for (u32 b : f_.blocks) {
            if (b == f_.start) continue;
            Located at{};
            p_.locate(b, &at);
            referenced_.insert(b);
            line(fmt("case 0x%08Xu: goto %s;", at.selector, label(b).c_str()), 2);
        }
        line("default: break;", 2);
        line("}", 2);
        line("}");
    }
}

void FunctionEmitter::game_prologue() {
    // An overlay module's function may be entered at any pc of its ranges
    // (continuation form), in any segment: a pc that is none of its blocks
    // runs nothing and is handed back to the interpreter, where the other
    // forms fall through to the function's start.
    const bool overlay = p_.overlay_module;
    auto resume_switch = [&]() {
        line("if (ctx->pc) {");
        if (overlay) {
            line("const u32 at = ctx->pc;", 2);
            line(fmt("const u32 sel = (at & 0x1FFFFFFFu) | 0x%08Xu;", f_.start & 0xE0000000u), 2);
        } else {
            line("const u32 sel = ctx->pc;", 2);
        }
        line("ctx->pc = 0;", 2);
        line("switch (sel) {", 2);
        for (u32 b : f_.blocks) {
            if (b == f_.start && !body_) continue;
            referenced_.insert(b);
            line(fmt("case 0x%08Xu: goto %s;", b, label(b).c_str()), 2);
        }
        if (overlay) {
            if (!body_) line(fmt("case 0x%08Xu: break;", f_.start), 2);
            line("default:", 2);
            line("KV_NO_RESUME(at);", 3);
            line(exit_, 3);
        } else {
            line("default: break;", 2);
        }
        line("}", 2);
        line("}");
    };
    if (body_) {
        line(fmt("/* shared body of the region [0x%08X, 0x%08X) */", f_.start, f_.end), 0);
        line(fmt("static void game_shared_body_%08X(CpuContext* ctx, u32 start) {", f_.start), 0);
        line("u32* const r = ctx->gpr;");
        line("u32 cyc = 0;");
        line("(void)r;");
        if (overlay || f_.blocks.size() > shape_->body_starts.size()) resume_switch();
        line("switch (start) {");
        for (u32 s : shape_->body_starts) {
            referenced_.insert(s);
            line(fmt("case 0x%08Xu: goto %s;", s, label(s).c_str()), 1);
        }
        line("default: return;");
        line("}");
        return;
    }
    line(fmt("/* game function [0x%08X, 0x%08X) */", f_.start, f_.end), 0);
    line(fmt("%svoid func_%08X(CpuContext* ctx) {", module_ ? "" : "static ", f_.start), 0);
    line("u32* const r = ctx->gpr;");
    line("u32 cyc = 0;");
    line("(void)r;");
    line("guest_clock.call_depth += 1;");
    if (overlay || f_.blocks.size() > 1) resume_switch();
    line(fmt("current_func = 0x%08Xu;", f_.start));
}

std::string FunctionEmitter::run() {
    std::string body;
    std::swap(out_, body);
    const char* kind = kind_ == CodeKind::Rom ? "ROM" : kind_ == CodeKind::Shell ? "shell" : "kernel";
    // Walk the reached instructions in address order.
    std::set<u32> all = f_.code;
    all.insert(f_.invalid.begin(), f_.invalid.end());
    all_ = &all;
    find_rom_runs(all);
    find_open_blocks(all);
    if (rom_quiet_)
        for (u32 pc : all) {
            if (f_.invalid.count(pc)) continue;
            const Insn in = decode(p_.word_at(pc));
            if (in.op == Op::Lui && ((in.imm() << 16) & 0x1FFFFFFFu) >= 0x1F000000u) port_bases_ |= 1u << in.rt();
        }
    u32 expect = f_.start;  // where straight-line flow from the previous instruction goes
    bool flows = true;
    u32 close_after = 1;  // last instruction of an exact form inside `else` (1: none)
    for (auto it = all.begin(); it != all.end(); ++it) {
        const u32 pc = *it;
        const bool block = f_.blocks.count(pc) != 0;
        if (flows && pc != expect) {
            run_on(expect);
            flows = false;
        }
        if (block || !flows) {
            pending_ = -1;
            after_load_ = false;
        }
        if (block) {
            out_ += '@';
            out_ += label(pc);
            out_ += "@\n";
            settled_ = 0;
            zero_credit_ = 0;
            if (game_) line(fmt("KV_SLICE(0x%08Xu, %u, %s);", pc, block_length(pc), exit_.c_str()));
            CountLoop loop;
            if (count_loop(pc, &loop)) emit_count_loop(loop);
            const std::vector<u32> run = block ? quiet_run(pc, all) : std::vector<u32>{};
            if (!run.empty() && emit_quiet_run(run)) close_after = exact_end(run);
        } else if (rom_quiet_ && flows && close_after == 1 && all.count(pc - 4) && !f_.invalid.count(pc - 4) &&
                   !rom_run_word(pc - 4)) {
            // ROM words after one the exact form made (a port access, a
            // byte load, a call of the runtime) may run quietly from there.
            PollLoop poll;
            if (poll_loop(pc - 4, &poll) && pending_ == static_cast<int>(poll.load.rt())) emit_poll_loop(poll);
            const std::vector<u32> run = rom_quiet_run(pc, all, true);
            const bool after = pending_ >= 0 && pending_ != static_cast<int>(CPU_NO_REG);
            if (!run.empty() && emit_rom_quiet_run(run, after ? pending_ : -1)) close_after = exact_end(run);
        }
        out_ += '@';
        out_ += exit_label(pc);
        out_ += "@\n";
        if (f_.invalid.count(pc)) {
            line(fmt("/* %08X: %08X  left to the interpreter */", pc, p_.word_at(pc)));
            leave_with_pc(fmt("0x%08Xu", pc), 1);
            flows = false;
            continue;
        }
        const Insn in = decode(p_.word_at(pc));
        if (has_delay_slot(in.op)) {
            transfer(pc, in, block);
            flows = false;
        } else if (const size_t group = store_group(pc, close_after)) {
            emit_store_group(pc, group, block);
            std::advance(it, static_cast<std::ptrdiff_t>(group - 1));
            flows = true;
            expect = pc + 4 * static_cast<u32>(group);
        } else {
            plain(pc, in, block, 1);
            flows = game_ || in.op != Op::Break;
            expect = pc + 4;
        }
        if (pc == close_after) {
            --extra_indent_;
            line("}");
            close_after = 1;
        }
    }
    if (flows) run_on(expect);
    std::swap(out_, body);

    // Prologue, then the body with only the labels something jumps to.
    if (game_)
        game_prologue();
    else
        bios_prologue(kind);
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t eol = body.find('\n', pos);
        const std::string l = body.substr(pos, eol - pos);
        pos = eol + 1;
        if (!l.empty() && l[0] == '@') {
            // A label line, kept only when something jumps there.
            u32 a = 0;
            if (std::sscanf(l.c_str(), "@L_%08X@", &a) == 1 && referenced_.count(a)) out_ += label(a) + ":;\n";
            if (std::sscanf(l.c_str(), "@Q_%08X@", &a) == 1 && quiet_referenced_.count(a))
                out_ += "    " + quiet_label(a) + ":;\n";
            if (std::sscanf(l.c_str(), "@E_%08X@", &a) == 1 && exit_referenced_.count(a))
                out_ += "    " + exit_label(a) + ":;\n";
            if (std::sscanf(l.c_str(), "@F_%08X@", &a) == 1 && fetched_referenced_.count(a))
                out_ += "    " + fetched_label(a) + ":;\n";
            continue;
        }
        out_ += l + "\n";
    }
    out_ += "}\n";
    return out_;
}

}  // namespace

std::string emit_function(const Program& program, const Function& f) {
    return FunctionEmitter(program, f, nullptr).run();
}

std::string emit_game_function(const Program& program, const Function& f, const GameShape& shape) {
    return FunctionEmitter(program, f, &shape).run();
}

}  // namespace recomp
