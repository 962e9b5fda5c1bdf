// A machine with the render-pass test program loaded, and a renderer side of
// its own for the engine: it accepts every pass, records begins and ends, and
// counts as refused VRAM writes the GP0 fills that land outside the pass
// rectangle (the write journal's rule), read from the recording GPU backend.
#pragma once

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/interp/exe_run.h"
#include "core/interp/interp_fixture.h"
#include "core/memory/arena.h"
#include "core/memory/exe_loader.h"
#include "framegen/render_pass_backend.h"
#include "framegen/render_pass_diag.h"
#include "framegen/render_pass_engine.h"
#include "framegen/render_pass_runners.h"
#include "gpu/backend_recording.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "media/spu.h"

#include "renderpass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Everything a pass must leave as it found it.
struct MachineImage {
    // Device state is held as the bytes its own save function writes, so a comparison sees what
    // that function saves.
    std::vector<u8> ram, scratchpad, icache, timers, dma, cdrom, spu, sio, mdec;
    CpuContext ctx{};
    u64 gpu_hash = 0, arena_hash = 0, cycles = 0;
    u32 i_stat = 0, i_mask = 0;

    // With a size of 0 the save function is not called, since an empty vector may have no storage
    // to point to. The buffer must be sized first because the save function gets a bare pointer
    // without a length.
    static std::vector<u8> blob(u32 size, void (*save)(u8*)) {
        std::vector<u8> b(size);
        if (size) save(b.data());
        return b;
    }
    // Apart from the CPU context, which the caller passes in, the parts are read from the global
    // machine. Two images are therefore comparable only if they were taken with the same context
    // object.
    static MachineImage take(const CpuContext& ctx) {
        MachineImage m;
        m.ram.assign(mem_ram_base(), mem_ram_base() + mem_ram_size());
        m.scratchpad.assign(mem_scratchpad_base(), mem_scratchpad_base() + MEM_SCRATCHPAD_SIZE);
        m.icache = blob(CPU_ICACHE_SECTION_SIZE, [](u8* o) { cpu_icache_state_save(o); });
        m.timers = blob(TIMER_STATE_SIZE, timer_save_state);
        m.dma = blob(DMA_STATE_SIZE, dma_save_state);
        m.cdrom = blob(cdrom_state_size(), cdrom_state_save);
        m.spu = blob(spu_state_size(), spu_state_save);
        m.sio = blob(sio_state_size(), [](u8* o) { sio_state_save(o); });
        m.mdec = blob(mdec_state_size(), mdec_state_save);
        m.ctx = ctx;
        // The GPU and the arenas are kept as hashes and not as copies, so a mismatch tells that
        // they changed but not where.
        m.gpu_hash = gpu_state_hash();
        m.arena_hash = mem_arena_hash();
        m.cycles = clock_now();
        m.i_stat = irq_stat();
        m.i_mask = irq_mask();
        return m;
    }
    // The checks are non-fatal, so one run names each part that differs. The byte vectors are
    // compared inside EXPECT_TRUE so that a failure prints the label and not the contents.
    void expect_equal(const MachineImage& o) const {
        EXPECT_TRUE(ram == o.ram) << "RAM";
        EXPECT_TRUE(scratchpad == o.scratchpad) << "scratchpad";
        EXPECT_TRUE(icache == o.icache) << "instruction cache";
        EXPECT_EQ(std::memcmp(&ctx, &o.ctx, sizeof ctx), 0) << "CPU context";
        EXPECT_EQ(gpu_hash, o.gpu_hash) << "GPU state";
        EXPECT_TRUE(timers == o.timers) << "root counters";
        EXPECT_TRUE(dma == o.dma) << "DMA";
        EXPECT_TRUE(cdrom == o.cdrom) << "CD-ROM";
        EXPECT_TRUE(spu == o.spu) << "SPU";
        EXPECT_TRUE(sio == o.sio) << "SIO";
        EXPECT_TRUE(mdec == o.mdec) << "MDEC";
        EXPECT_EQ(arena_hash, o.arena_hash) << "mod arenas";
        EXPECT_EQ(cycles, o.cycles) << "guest time";
        EXPECT_EQ(i_stat, o.i_stat);
        EXPECT_EQ(i_mask, o.i_mask);
    }
};

// Holds both the orders a test gives the fake backend and the record of what the engine did with
// it. SetUp replaces it with a fresh object, so tests set their orders in the body.
struct FakePassSide {
    // 0 means available. Another value is handed to the engine as the status for plain passes,
    // local views and stereo alike.
    u32 unavailable = 0;
    // Nonzero refuses each begin. The number also comes back as requested_w in the diagnosis,
    // which lets a test see that the backend's record was passed on.
    int refuse_begin = 0;
    // last_end_ok starts at -1 so that "no end yet" differs from an end reported as failed, which
    // is 0.
    int begins = 0, ends = 0, last_end_ok = -1;
    u32 last_end_alpha = 0;
    int last_reuse = -1, last_planned = -1;
    std::vector<int> eyes_ended;
    // Position, then width and height, as given by the latest accepted begin.
    s32 rect[4] = {};
    // Phases the planner hands out.
    std::vector<u32> plan_phases;
    u32 plan_candidates = 0;
    int plans_asked = 0;
    int published = 0;
    int publish_ok = 1;
    u64 last_pair_id = 0;
    s32 published_view[2][3] = {};
};

// The backend's callbacks are plain functions without a user pointer, so they share their state
// through this one object. Being an inline function, it yields the same object in each source file
// that includes it.
inline FakePassSide& fake_pass_side() {
    static FakePassSide side;
    return side;
}

// Fills outside the open pass's rectangle, from the recording backend's log.
inline u64 fake_pass_leaks() {
    const FakePassSide& f = fake_pass_side();
    u64 n = 0;
    // Reads the whole log since it was last cleared, not just the current pass. A test that runs
    // several passes with fills should clear the log between them.
    for (const std::string& line : recording_backend_log()) {
        int x, y, w, h;
        unsigned c;
        // Lines of other drawing operations do not match the pattern and yield fewer than five
        // values, so they are skipped.
        if (std::sscanf(line.c_str(), "fill %d %d %d %d 0x%x", &x, &y, &w, &h, &c) != 5) continue;
        // The far edges are exclusive. With the rectangle at x 512 and width 64, a fill at 560 of
        // width 16 ends at 576 and is inside, while width 17 ends at 577 and counts as outside.
        const bool inside = x >= f.rect[0] && y >= f.rect[1] && x + w <= f.rect[0] + f.rect[2] &&
                            y + h <= f.rect[1] + f.rect[3];
        n += inside ? 0 : 1;
    }
    return n;
}

// A begin the fake side accepts unless told to refuse.
inline int fake_begin(s32 x, s32 y, s32 w, s32 h, int planned, int reuse) {
    FakePassSide& f = fake_pass_side();
    // Returns before anything is recorded, so a refused begin changes neither the count nor the
    // rectangle.
    if (f.refuse_begin) return 0;
    ++f.begins;
    f.last_planned = planned;
    f.last_reuse = reuse;
    f.rect[0] = x, f.rect[1] = y, f.rect[2] = w, f.rect[3] = h;
    return 1;
}

inline const RenderPassBackend& fake_render_pass_backend() {
    // Built once, on the first call. Its address stays valid for the whole run, which matters
    // because SetUp hands a pointer to it to the engine. Entries not assigned here stay null.
    static const RenderPassBackend table = [] {
        RenderPassBackend t{};
        t.pass_unavailable = [] { return fake_pass_side().unavailable; };
        t.local_view_unavailable = [] { return fake_pass_side().unavailable; };
        t.stereo_unavailable = [] { return fake_pass_side().unavailable; };
        t.pass_begin = [](s32 x, s32 y, s32 w, s32 h, int planned, int, int reuse) {
            return fake_begin(x, y, w, h, planned, reuse);
        };
        t.pass_end = [](u32 alpha, int ok) {
            FakePassSide& f = fake_pass_side();
            ++f.ends;
            f.last_end_alpha = alpha;
            f.last_end_ok = ok;
        };
        // Has no planned or reuse argument, so both are recorded as 0. The -1 defaults therefore
        // mean that no begin was accepted.
        t.local_view_begin = [](s32 x, s32 y, s32 w, s32 h) { return fake_begin(x, y, w, h, 0, 0); };
        // Reports success even for a failed view, unlike stereo_end, which passes the engine's own
        // verdict back.
        t.local_view_end = [](int ok) {
            FakePassSide& f = fake_pass_side();
            ++f.ends;
            f.last_end_ok = ok;
            return 1;
        };
        t.stereo_begin = [](s32 x, s32 y, s32 w, s32 h, int reuse) { return fake_begin(x, y, w, h, 0, reuse); };
        t.stereo_end = [](int eye, int ok) {
            FakePassSide& f = fake_pass_side();
            ++f.ends;
            f.last_end_ok = ok;
            f.eyes_ended.push_back(eye);
            return ok;
        };
        t.begin_diag = [](PassBeginDiag* out) {
            *out = PassBeginDiag{};
            if (fake_pass_side().refuse_begin) out->reason = "rect_range";
            out->requested_w = fake_pass_side().refuse_begin;
        };
        t.pass_leaks = fake_pass_leaks;
        // The candidate count is written whatever the phases are, so a test can set the two
        // independently. Phases beyond the capacity are dropped: three phases with room for two
        // write two and return 2.
        t.plan = [](u32, u32, u32* out, u32 capacity, u32* candidates) {
            FakePassSide& f = fake_pass_side();
            ++f.plans_asked;
            *candidates = f.plan_candidates;
            u32 n = 0;
            for (u32 a : f.plan_phases)
                if (n < capacity) out[n++] = a;
            return n;
        };
        // A refused publication leaves the earlier pair and view in place.
        t.stereo_publish = [](u64 pair_id, u64, const s32 view[2][3]) {
            FakePassSide& f = fake_pass_side();
            if (!f.publish_ok) return 0;
            ++f.published;
            f.last_pair_id = pair_id;
            // The parameter is really a pointer, so the size must come from the destination array:
            // 2 times 3 values of 4 bytes, 24 in all.
            std::memcpy(f.published_view, view, sizeof f.published_view);
            return 1;
        };
        return t;
    }();
    return table;
}

class RenderPassMachine : public InterpTest {
protected:
    // The backends are installed before the module reset, and the fake side is renewed before the
    // engine gets to see it. The program is loaded last, into the machine the base class prepared.
    void SetUp() override {
        InterpTest::SetUp();
        gpu_module_reset();
        gpu_power_on();
        render_use_backend(recording_backend_ops());
        recording_backend_clear();
        fake_pass_side() = FakePassSide{};
        render_pass_set_backend(&fake_render_pass_backend());
        render_pass_module_reset();
#ifdef KELVANE_RENDERPASS_EXE
        std::string message;
        image = exe_load_file(KELVANE_RENDERPASS_EXE, message);
        // A fatal failure here makes GoogleTest skip the test body, so tests need not check that
        // the program is present.
        ASSERT_TRUE(image.valid) << message;
        ASSERT_TRUE(interp_exe_load(&cpu.ctx, image, 0x801FFF00u));
        const PsxExeHeaderFields h = exe_header_fields(image.header);
        // Rounds the payload up to whole words: 0x1235 bytes become 0x1238, so the stop address is
        // aligned and no part of the program lies behind it.
        text_end = h.t_addr + ((static_cast<u32>(image.payload.size()) + 3u) & ~3u);
        // A reference into guest RAM, so these assignments are what the program reads when it
        // runs.
        RpParams& p = params();
        p = RpParams{};
        p.view_x = 8;
        p.view_y = 4;
        p.rect_x = 512, p.rect_y = 256, p.rect_w = 64, p.rect_h = 32;
        p.fills = 1;
#endif
    }

    void TearDown() override {
        // The engine lets go of its backend before the recording renderer is removed, the reverse
        // of the order in SetUp.
        render_pass_set_backend(nullptr);
        render_pass_module_reset();
        render_use_backend(nullptr);
        gpu_module_reset();
    }

    // The mask turns the guest address into an offset into RAM. Writes through the result take
    // effect at once, and changes made by the guest during a pass vanish again with the rollback.
    RpParams& params() {
        return *reinterpret_cast<RpParams*>(mem_ram_base() + (RP_PARAMS_ADDR & mem_ram_mask));
    }

    // A request for the program's rectangle.
    RenderPassRequest request(u32 alpha = 0x8000) {
        const RpParams& p = params();
        // The 16 is the record size the engine checks; the arguments test sends 15 and is refused.
        // The default phase 0x8000 is half of 65536, the middle between two frames.
        return RenderPassRequest{16, alpha, p.rect_x, p.rect_y, p.rect_w, p.rect_h};
    }

    // A pass callback that runs one entry of the program; user is the
    // fixture, the entry is picked by `entry`.
    static int run_entry(CpuContext* ctx, void* user, u32) {
        auto* self = static_cast<RenderPassMachine*>(user);
        // Set before the guest runs, so it is true even when a fault leaves the span and the
        // return below is not reached.
        self->callback_ran = true;
        return render_pass_run_span(ctx, RP_ENTRY(self->entry), self->text_end);
    }
    // The spinning entry, run span after span until the pass is left.
    static int run_forever(CpuContext* ctx, void* user, u32) {
        auto* self = static_cast<RenderPassMachine*>(user);
        // The loop has no exit of its own. The engine's escape point must take control away, so
        // nothing placed after it would run.
        for (;;) render_pass_run_span(ctx, RP_ENTRY(RP_SPIN), self->text_end);
    }

    // Gives 1 for a completed pass and 0 for one that was refused or rolled back; stats() tells
    // which. The chosen entry stays set in the fixture afterwards.
    int pass(u32 entry_index, int eye = RENDER_PASS_EYE_PLAIN) {
        entry = entry_index;
        const RenderPassRequest r = request();
        return render_pass_execute(&cpu.ctx, &r, run_entry, this, eye);
    }

public:
    PsxExeImage image;
    // Stays 0 when the build has no test program, since SetUp then skips the load.
    u32 text_end = 0;
    u32 entry = RP_DRAW_QUAD;
    bool callback_ran = false;
};
