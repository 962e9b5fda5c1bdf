// The BIOS form's store routine against the store it stands for: the tick
// count synced, the store's pc noted, then the context's callback. From the
// same machine both must leave the same RAM, counters, kernel and code notes,
// bless verdicts and clock, wherever the store lands and whatever switch is on.
#include "compiled/kernel_bless.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/interp/exec_maps.h"
#include "core/memory/access_counts.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" void probe_kv_bios_store(CpuContext* ctx, u32 address, u32 value, u32 pc, u32* cyc, u32 w);
extern "C" void probe_kv_bios_store_callback(CpuContext* ctx, u32 address, u32 value, u32 pc, u32* cyc, u32 w);
extern "C" void probe_kv_quiet_bios_store(CpuContext* ctx, u32 address, u32 value, u32 w);

namespace bios_store_test {
namespace {

// The kernel copy's bless window [0x500, 0x600) from ROM offset 0x1000; the
// function at 0x500 ends at 0x540.
const psx_bios_image kImage = {0x500, 0x600, 0x1000, 0, 0, 0x80000, 0, 0, "", "STORETEST", 1};
const KernelEntry kEntries[] = {{0x500, 0x500, 0x540}, {0x540, 0x540, 0x580}};
const CompiledModule kModule = {&kImage, nullptr, nullptr, kEntries, 2, nullptr, 0};

enum Setup : u32 {
    kNone = 0,
    kDirtyPage = 1,      // an earlier store marked the page
    kNativePage = 2,     // the page holds native code
    kInterpPage = 4,     // the interpreter ran the store's word
    kIsolated = 8,       // the cache is isolated
    kObserver = 16,      // a store observer is set
    kWatched = 32,       // the store's word is the title's watched word
    kOutside = 64,       // no compiled activation is live
    kOtherContext = 128, // the context's callbacks are not the bus's
    kNoTicks = 256,      // no ticks wait in the function's count
    kFullBatch = 512     // the ticks would overflow the batch
};

// How the store is made: the exact form's routine, the sequence it stands
// for, a quiet run's store, or the context's callback alone.
enum Path { kRoutine, kSequence, kQuiet, kCallback };

struct Case {
    const char* name;
    u32 address, value, width, pc, setup;
};

struct Seen {
    std::vector<u8> kernel, around;
    u32 scratch;
    u64 stores, cycles, forgotten;
    u32 pending, cyc, last_pc, dirty_bits, dirty_generation, write_sum, coverage;
    int blessed;
    u32 called_address, called_value;
};

// What a store leaves in memory and the notes on it, the same both ways.
void expect_same_memory(const Seen& got, const Seen& want) {
    EXPECT_TRUE(got.kernel == want.kernel) << "the kernel's area";
    EXPECT_TRUE(got.around == want.around) << "the stored word's bytes";
    EXPECT_EQ(got.stores, want.stores);
    EXPECT_EQ(got.forgotten, want.forgotten);
    EXPECT_EQ(got.blessed, want.blessed);
    EXPECT_EQ(got.dirty_bits, want.dirty_bits);
    EXPECT_EQ(got.dirty_generation, want.dirty_generation);
    EXPECT_EQ(got.write_sum, want.write_sum);
    EXPECT_EQ(got.coverage, want.coverage);
}

u32 g_called_address, g_called_value;
void other_write(u32 a, u32 v) {
    g_called_address = a;
    g_called_value = v;
}
u32 g_observed;
void observer(u32, u32) { ++g_observed; }

class BiosStore : public ::testing::Test {
protected:
    void TearDown() override {
        mem_set_write_observer(nullptr);
        mem_set_sr_pointer(nullptr);
        title_profile.watched_word = 0;
        guest_clock.call_depth = 0;
        mem_kernel_bless_reset();
        bios_backend_reset(nullptr);
    }

    Seen run(const Case& c, Path path) {
        clock_reset_all();
        mem_reset();
        bios_backend_reset(nullptr);
        EXPECT_EQ(bios_backend_select(&kModule), 1);
        mem_kernel_bless_reset();
        for (u32 i = 0; i < 0x100; ++i) mem_rom_base()[0x1000 + i] = static_cast<u8>(i * 7 + 1);
        std::memcpy(mem_ram_base() + 0x500, mem_rom_base() + 0x1000, 0x100);
        CpuContext ctx;
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
        const u32 r = c.address & mem_ram_mask;
        const u32 page = r & ~0xFFFu;
        EXPECT_EQ(mem_kernel_blessed(0x500), 1);  // configures the window, keeps a verdict
        if (c.setup & kDirtyPage) mem_write8(0x80000000u | (page + 0xFF0u), 1);
        if (c.setup & kNativePage) mem_mark_pages_native(page, 0x1000);
        if (c.setup & kInterpPage) {
            interp_exec_maps.coverage[r >> 7] = 0xFFFFFFFFu;
            interp_exec_maps.pages[r >> 17] |= 1u << ((r >> 12) & 31);
        }
        if (c.setup & kIsolated) ctx.cop0[CPU_COP0_SR] |= 1u << 16;
        if (c.setup & kObserver) mem_set_write_observer(observer);
        if (c.setup & kWatched) title_profile.watched_word = r;
        if (c.setup & kOtherContext) ctx.mem.write32 = ctx.mem.write16 = ctx.mem.write8 = other_write;
        g_called_address = g_called_value = 0;
        guest_clock.cycles = 1000;
        guest_clock.pending = (c.setup & kFullBatch) ? 0xFFFFFFFEu : 2;
        guest_clock.call_depth = (c.setup & kOutside) ? 0 : 1;
        last_store_pc = 0;
        const u64 stores = mem_store_counter;
        const u32 generation = mem_code_dirty_generation();
        KernelBlessStats before;
        mem_kernel_bless_stats(&before);
        u32 cyc = (c.setup & kNoTicks) ? 0 : 3;
        const u32 value = c.width == 4 ? c.value : c.value & ((1u << (c.width * 8)) - 1u);
        if (path == kRoutine)
            probe_kv_bios_store(&ctx, c.address, value, c.pc, &cyc, c.width);
        else if (path == kSequence)
            probe_kv_bios_store_callback(&ctx, c.address, value, c.pc, &cyc, c.width);
        else if (path == kQuiet)
            probe_kv_quiet_bios_store(&ctx, c.address, value, c.width);
        else if (c.width == 4)
            ctx.mem.write32(c.address, value);
        else if (c.width == 2)
            ctx.mem.write16(c.address, value);
        else
            ctx.mem.write8(c.address, value);
        Seen s;
        s.kernel.assign(mem_ram_base(), mem_ram_base() + 0x10000);
        s.around.assign(mem_ram_base() + (r & ~0xFu), mem_ram_base() + (r & ~0xFu) + 16);
        std::memcpy(&s.scratch, mem_scratchpad_base(), 4);
        s.stores = mem_store_counter - stores;
        s.cycles = guest_clock.cycles;
        s.pending = guest_clock.pending;
        s.cyc = cyc;
        s.last_pc = last_store_pc;
        s.dirty_bits = mem_code_dirty_bits[0];
        s.dirty_generation = mem_code_dirty_generation() - generation;
        s.write_sum = mem_page_write_sum(page, 0x1000);
        s.coverage = interp_exec_maps.coverage[r >> 7];
        KernelBlessStats after;
        mem_kernel_bless_stats(&after);
        s.forgotten = after.forgotten - before.forgotten;
        s.blessed = mem_kernel_blessed(0x500);
        s.called_address = g_called_address;
        s.called_value = g_called_value;
        guest_clock.call_depth = 0;
        return s;
    }
};

TEST_F(BiosStore, EndsLikeTheCallbackWhereverItLands) {
    const Case cases[] = {
        {"a clean kernel page", 0x80002000u, 0x11223344u, 4, 0xBFC01000u, kNone},
        {"a dirty kernel page", 0x80002004u, 0x11223344u, 4, 0xBFC01000u, kDirtyPage},
        {"a halfword in KSEG1", 0xA0003002u, 0xBEEFu, 2, 0xBFC01000u, kDirtyPage},
        {"a byte in KUSEG", 0x00003003u, 0x5Au, 1, 0xBFC01000u, kNone},
        {"a mirror of the kernel's area", 0x80602008u, 7, 4, 0xBFC01000u, kDirtyPage},
        {"the bless window", 0x80000504u, 0xFFFFFFFFu, 4, 0xBFC01000u, kDirtyPage},
        {"a byte in the bless window", 0x80000541u, 0xAAu, 1, 0xBFC01000u, kDirtyPage},
        {"a native kernel page", 0x80004010u, 9, 4, 0xBFC01000u, kDirtyPage | kNativePage},
        {"an interpreted kernel word", 0x80005010u, 9, 4, 0xBFC01000u, kDirtyPage | kInterpPage},
        {"the kernel's last word", 0x8000FFFCu, 1, 4, 0xBFC01000u, kNone},
        {"the kernel's last halfword", 0x8000FFFEu, 1, 2, 0xBFC01000u, kDirtyPage},
        {"the first word past the kernel", 0x80010000u, 1, 4, 0xBFC01000u, kNone},
        {"RAM above the kernel", 0x80100000u, 0xCAFEu, 2, 0xBFC01000u, kNone},
        {"a native page above the kernel", 0x80100004u, 1, 4, 0xBFC01000u, kNativePage},
        {"RAM's last word", 0x801FFFFCu, 1, 4, 0xBFC01000u, kNone},
        {"no ticks waiting", 0x80002000u, 1, 1, 0xBFC01000u, kDirtyPage | kNoTicks},
        {"a batch the ticks would overflow", 0x80002000u, 1, 4, 0xBFC01000u, kDirtyPage | kFullBatch},
        {"a guarded word", 0x80000008u, 1, 4, 0xBFC01000u, kNone},
        {"the guarded store's pc", 0x80002000u, 1, 4, 0x00001CE4u, kDirtyPage},
        {"the scratchpad", 0x1F800000u, 0x12345678u, 4, 0xBFC01000u, kNone},
        {"an isolated cache", 0x80002000u, 1, 4, 0xBFC01000u, kDirtyPage | kIsolated},
        {"a store observer", 0x80002000u, 1, 4, 0xBFC01000u, kObserver},
        {"the watched word", 0x80002000u, 1, 4, 0xBFC01000u, kDirtyPage | kWatched},
        {"no compiled activation", 0x80002000u, 1, 4, 0xBFC01000u, kDirtyPage | kOutside},
        {"another context's callbacks", 0x80002000u, 1, 2, 0xBFC01000u, kOtherContext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_observed = 0;
        const Seen want = run(c, kSequence);
        const u32 observed = g_observed;
        g_observed = 0;
        const Seen got = run(c, kRoutine);
        expect_same_memory(got, want);
        EXPECT_EQ(got.scratch, want.scratch);
        EXPECT_EQ(got.cycles, want.cycles);
        EXPECT_EQ(got.pending, want.pending);
        EXPECT_EQ(got.cyc, want.cyc);
        EXPECT_EQ(got.last_pc, want.last_pc);
        EXPECT_EQ(got.called_address, want.called_address);
        EXPECT_EQ(got.called_value, want.called_value);
        EXPECT_EQ(g_observed, observed);
        EXPECT_EQ(got.last_pc, c.pc);
    }
}

// A quiet run's store (no tick count, no pc) against the callback alone:
// the same bytes, counter, kernel and code notes and bless verdicts,
// wherever it lands and whatever switch sends it to the callback.
TEST_F(BiosStore, QuietStoresEndLikeTheCallback) {
    const Case cases[] = {
        {"a clean kernel page", 0x80002000u, 0x11223344u, 4, 0, kNone},
        {"a dirty kernel page", 0x80002004u, 0x11223344u, 4, 0, kDirtyPage},
        {"the bless window on a marked page", 0x80000504u, 0xFFFFFFFFu, 4, 0, kDirtyPage},
        {"a halfword in the bless window", 0xA0000542u, 0xBEEFu, 2, 0, kDirtyPage},
        {"a byte in KUSEG", 0x00003003u, 0x5Au, 1, 0, kNone},
        {"a native kernel page", 0x80004010u, 9, 4, 0, kDirtyPage | kNativePage},
        {"an interpreted kernel word", 0x80005010u, 9, 4, 0, kDirtyPage | kInterpPage},
        {"the kernel's last word", 0x8000FFFCu, 1, 4, 0, kDirtyPage},
        {"a guarded word", 0x80000008u, 1, 4, 0, kNone},
        {"RAM above the kernel", 0x80100000u, 0xCAFEu, 2, 0, kNativePage},
        {"an isolated cache", 0x80002000u, 1, 4, 0, kDirtyPage | kIsolated},
        {"the watched word", 0x80002000u, 1, 4, 0, kDirtyPage | kWatched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen want = run(c, kCallback);
        expect_same_memory(run(c, kQuiet), want);
    }
}

// What the stores into the kernel's area must do, known without either path:
// the first store to a page marks it dirty, a store into the bless window
// forgets the verdicts (and the changed function is no longer blessed), a
// store to a native page counts in its page's generation, one to a word the
// interpreter ran clears its coverage, and the charge joins the batch
// (also where the page is already marked and nothing else is noted).
TEST_F(BiosStore, KernelStoresMakeTheirNotes) {
    const Seen clean = run({"", 0x80002000u, 0x11223344u, 4, 0xBFC01000u, kNone}, kRoutine);
    EXPECT_EQ((clean.dirty_bits >> 2) & 1u, 1u);
    EXPECT_EQ(clean.dirty_generation, 1u);
    EXPECT_EQ(clean.stores, 1u);
    EXPECT_EQ(clean.kernel[0x2000], 0x44);
    EXPECT_EQ(clean.pending, 5u);
    EXPECT_EQ(clean.cyc, 0u);
    const Seen dirty = run({"", 0x80002004u, 0x11223344u, 4, 0xBFC01000u, kDirtyPage}, kRoutine);
    EXPECT_EQ(dirty.stores, 1u);
    EXPECT_EQ(dirty.kernel[0x2004], 0x44);
    EXPECT_EQ(dirty.pending, 5u);
    EXPECT_EQ(dirty.forgotten, 0u);
    EXPECT_EQ(dirty.dirty_generation, 0u);
    const Seen window = run({"", 0x80000504u, 0xFFFFFFFFu, 4, 0xBFC01000u, kDirtyPage}, kRoutine);
    EXPECT_EQ(window.forgotten, 1u);
    EXPECT_EQ(window.blessed, 0);
    const Seen native = run({"", 0x80004010u, 9, 4, 0xBFC01000u, kDirtyPage | kNativePage}, kRoutine);
    const Seen plain = run({"", 0x80004010u, 9, 4, 0xBFC01000u, kDirtyPage}, kRoutine);
    EXPECT_NE(native.write_sum, plain.write_sum);
    const Seen interp = run({"", 0x80005010u, 9, 4, 0xBFC01000u, kDirtyPage | kInterpPage}, kRoutine);
    EXPECT_EQ(interp.coverage, 0u);
}

}  // namespace
}  // namespace bios_store_test
