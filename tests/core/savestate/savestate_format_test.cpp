// The machine snapshot stream: header verdicts and reasons, the sections a
// reader requires, tolerates and refuses, the compression rule, the values
// the writer transforms, and loads that change nothing unless they apply
// whole.
#include "snapshot_fixture.h"
#include "snapshot_findings.h"

#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/vblank.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "fuzz_loop.h"
#include "gpu/vram_dirty.h"
#include "shell/scoped_env.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator statistics (its runtime's own entries).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Both callbacks have to be given, so the fuzz test passes an empty one for frees. A result of 0
// means that they were not installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
#endif

#include <random>
#include <string>

namespace savestate_format_test {

using namespace snapshot_stream;

// --- header verdicts ---------------------------------------------------------

Bytes good_header() {
    // Nine little-endian words, at offsets 0 to 32: magic, version, BIOS, entry, codegen hash, ABI
    // tag, generator version, section count and profile. The BIOS and entry values are the ones
    // HeaderVerdict passes to the validator, so an unedited header is accepted.
    Bytes h(SNAPSHOT_HEADER_SIZE);
    const u32 words[9] = {SNAPSHOT_MAGIC,   9, 0x1234ABCDu, 0x80010000u, savestate_codegen_hash(), SNAPSHOT_ABI_TAG,
                          SNAPSHOT_GENERATOR_VERSION, 19, savestate_profile_word()};
    for (int i = 0; i < 9; ++i) put32(h.data() + 4 * i, words[i]);
    return h;
}

struct HeaderCase {
    const char* name;
    // Independent of the buffer, which holds just the header: the TooLarge row claims one byte
    // more than 64 MiB, and the validator must refuse it without reading that far.
    size_t size;  // claimed size of the stream
    void (*edit)(Bytes& h);
    bool eight_mb;  // the run has 8 MiB of RAM
    // The beginning of the expected text; an empty one marks a header that is accepted.
    const char* reason;
};

const HeaderCase kHeaders[] = {
    {"Acceptable", 36, [](Bytes&) {}, false, ""},
    {"Truncated", 35, [](Bytes&) {}, false, "missing_or_truncated"},
    {"TooLarge", 0x4000001, [](Bytes&) {}, false, "too_large"},
    {"MagicAndVersion", 36,
     [](Bytes& h) {
         // Two wrong fields give both reasons in one text, joined by a comma, in the order of the
         // fields.
         put32(h.data(), 0x12345678u);
         put32(h.data() + 4, 6);
     },
     false, "magic=12345678(want 50535842),version=6(want 7..9)"},
    {"TakenWithTwoMiB", 36, [](Bytes& h) { put32(h.data() + 32, savestate_profile_word()); }, true,
     "main_ram=2MiB(want 8MiB)"},
    {"ForeignProfileOutweighsTheRest", 36,
     [](Bytes& h) {
         // Version and BIOS are wrong as well, but a profile that differs takes over the whole
         // reason text.
         put32(h.data() + 4, 6);
         put32(h.data() + 32, savestate_profile_word() ^ 0x10u);
         put32(h.data() + 8, 1);
     },
     false, "enhancement_memory_layout_or_execution_profile"},
    {"EveryOtherField", 36,
     [](Bytes& h) {
         // The expected beginning stops at codegen_hash=, since that number comes from the build;
         // the test looks for the two fields after it separately.
         put32(h.data() + 8, 1);
         put32(h.data() + 12, 2);
         put32(h.data() + 16, savestate_codegen_hash() ^ 1);
         put32(h.data() + 20, 5);
         put32(h.data() + 24, 17);
     },
     false,
     "bios=00000001(want 1234ABCD),entry=00000002(want 80010000),codegen_hash="},
};

class HeaderVerdict : public SnapshotTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderVerdict, ReasonTextAndVerdictWithAndWithoutABuffer) {
    const HeaderCase& c = GetParam();
    Bytes h = good_header();  // taken with 2 MiB
    // The edit runs before the switch to 8 MiB, because savestate_profile_word() follows the
    // running machine: the header has to record 2 MiB while the validator sees 8.
    c.edit(h);
    if (c.eight_mb) {
        mem_set_8mb_mode(1);
        mem_apply_ram_size();
    }
    char reason[256];
    const int verdict = savestate_validate(h.data(), c.size, 0x1234ABCDu, 0x80010000u, reason, sizeof reason);
    EXPECT_EQ(verdict, c.reason[0] == 0 ? 1 : 0);
    EXPECT_EQ(std::string(reason).substr(0, std::strlen(c.reason)), c.reason);
    if (std::string(c.name) == "EveryOtherField")
        EXPECT_NE(std::string(reason).find(",abi_tag=5(want 131102),codegen_ver=17(want 18)"), std::string::npos)
            << reason;
    // The reason is optional, and the verdict must not depend on whether there is a buffer or how
    // large it is.
    EXPECT_EQ(savestate_validate(h.data(), c.size, 0x1234ABCDu, 0x80010000u, nullptr, 0), verdict);
    // Eight bytes are too few for most reasons, so the text has to be cut and still end in a zero
    // within the buffer.
    char tiny[8];
    EXPECT_EQ(savestate_validate(h.data(), c.size, 0x1234ABCDu, 0x80010000u, tiny, sizeof tiny), verdict);
    EXPECT_LT(std::strlen(tiny), sizeof tiny);
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Snapshot, HeaderVerdict, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the sections a reader requires and tolerates -----------------------------------

struct StreamCase {
    const char* name;
    void (*edit)(Stream& s);
    bool loads;
};

// Returned by value, because the copy is pushed into the very vector the original sits in. The tag
// has to be present, as the result of find is used unchecked.
Section copy_of(const Stream& s, u32 tag) { return *s.find(tag); }

const StreamCase kStreams[] = {
    {"AsWritten", [](Stream&) {}, true},
    {"VersionEightWithoutGameEntered",
     [](Stream& s) {
         // Version 8 streams may lack the game-entered section; version 9 requires it, and exactly
         // once, as the next two rows show.
         s.set_version(8);
         s.drop(SNAPSHOT_TAG_GAME_ENTERED);
     },
     true},
    {"VersionNineWithoutGameEntered", [](Stream& s) { s.drop(SNAPSHOT_TAG_GAME_ENTERED); }, false},
    {"TwoGameEnteredSections", [](Stream& s) { s.sections.push_back(copy_of(s, SNAPSHOT_TAG_GAME_ENTERED)); },
     false},
    {"WithoutIcache", [](Stream& s) { s.drop(SNAPSHOT_TAG_ICACHE); }, true},
    {"WithoutSpeed", [](Stream& s) { s.drop(SNAPSHOT_TAG_SPEED); }, true},
    {"WithoutCpuTiming", [](Stream& s) { s.drop(SNAPSHOT_TAG_CPU_TIMING); }, true},
    {"WithoutCdAudio", [](Stream& s) { s.drop(SNAPSHOT_TAG_CD_AUDIO); }, true},
    {"WithoutDma", [](Stream& s) { s.drop(SNAPSHOT_TAG_DMA); }, false},
    {"UnknownTagIgnored", [](Stream& s) { s.sections.push_back({30, 0, Bytes(300, 0xAB)}); }, true},
    {"CompressedFlagTwo", [](Stream& s) { s.sections[3].compressed = 2; }, false},
    {"RamOfTheWrongSize", [](Stream& s) { s.set_plain(SNAPSHOT_TAG_RAM, Bytes(4096)); }, false},
    {"InflatedLengthLies",
     [](Stream& s) {
         // The payload of a compressed section starts with its uncompressed length. The data
         // inflates to 2 MiB, so a length four bytes shorter must make the section fail rather
         // than fill most of RAM.
         for (Section& sec : s.sections)
             if (sec.tag == SNAPSHOT_TAG_RAM) put32(sec.payload.data(), 0x200000u - 4);
     },
     false},
    {"TruncatedLastSection", [](Stream& s) { s.sections.back().payload.pop_back(); }, false},
};

class StreamRules : public SnapshotTest, public ::testing::WithParamInterface<StreamCase> {};

// The machine is saved, painted differently and then loaded into. A stream that loads must bring
// back the saved image in full; a refused one must leave the painted image, with no section
// applied on the way.
TEST_P(StreamRules, LoadsOrChangesNothing) {
    Stream s = Stream::parse(take(&cpu.ctx));
    GetParam().edit(s);
    Bytes bytes = s.bytes();
    if (std::string(GetParam().name) == "TruncatedLastSection") bytes.pop_back();  // the count still says one more
    const MachineImage saved = MachineImage::of(cpu.ctx);
    paint(2);
    const MachineImage before = MachineImage::of(cpu.ctx);
    // Were the two images equal, a load that did nothing would pass unnoticed.
    ASSERT_FALSE(before == saved);
    EXPECT_EQ(load(bytes, &cpu.ctx), GetParam().loads ? 1 : 0);
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(GetParam().loads ? saved : before), "");
}

INSTANTIATE_TEST_SUITE_P(Snapshot, StreamRules, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnapshotTest, RoundTripRestoresTheMachineCompressedAndRaw) {
    for (bool raw : {false, true}) {
        paint(3);
        const MachineImage saved = MachineImage::of(cpu.ctx);
        // clock_now() at the time of the snapshot is what the counter must read after the load;
        // the 5000 cycles added in between must be gone.
        const u64 cycles = clock_now();
        const Bytes snap = take(&cpu.ctx, raw);
        paint(4);
        clock_add_batched(5000);
        ASSERT_EQ(load(snap, &cpu.ctx), 1) << "raw " << raw;
        EXPECT_EQ(MachineImage::of(cpu.ctx).diff(saved), "") << "raw " << raw;
        EXPECT_EQ(guest_clock.cycles, cycles) << "raw " << raw;
    }
}

TEST_F(SnapshotTest, AtFactorOneWithoutArenasTheWriterEmitsNineteenSections) {
    const Stream s = Stream::parse(take(&cpu.ctx));
    // The order is part of the check: 14 follows 15 and 16, and 21 comes before 20. Tags 17 and 19
    // do not appear for this machine.
    const std::vector<u32> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20};
    std::vector<u32> tags;
    for (const Section& sec : s.sections) tags.push_back(sec.tag);
    EXPECT_EQ(tags, order);
    // Word 28 of the header is the section count, which has to agree with the sections that were
    // parsed.
    EXPECT_EQ(le32(&s.header[28]), 19u);
    for (u32 tag : {4u, 5u, 6u, 18u, 20u}) EXPECT_EQ(s.find(tag)->compressed, 0u) << "tag " << tag;
}

// Two sections with one tag are allowed here, unlike for the game-entered section. The scratchpad
// is 1024 bytes, and the appended, uncompressed copy overrides the one the writer produced.
TEST_F(SnapshotTest, ALaterSectionOfTheSameTagWins) {
    Stream s = Stream::parse(take(&cpu.ctx));
    Bytes scratch(1024, 0x5A);
    s.sections.push_back({SNAPSHOT_TAG_SCRATCHPAD, 0, scratch});
    ASSERT_EQ(load(s.bytes(), &cpu.ctx), 1);
    EXPECT_EQ(0, std::memcmp(mem_scratchpad_base(), scratch.data(), 1024));
}

TEST_F(SnapshotTest, ArenasInUseRequireTheirSection) {
    // One allocation is enough to put the arenas in use, which adds a twentieth section to the
    // usual nineteen.
    ASSERT_NE(mem_arena_alloc_high(0x1000, 16), 0u);
    ASSERT_NE(mem_arena_state_size(), 0u);
    Stream s = Stream::parse(take(&cpu.ctx));
    ASSERT_NE(s.find(SNAPSHOT_TAG_MOD_ARENAS), nullptr);
    EXPECT_EQ(le32(&s.header[28]), 20u);
    // The unedited stream loads first, so the refusal after the drop can be put down to the
    // missing section.
    EXPECT_EQ(load(s.bytes(), &cpu.ctx), 1);
    s.drop(SNAPSHOT_TAG_MOD_ARENAS);
    EXPECT_EQ(load(s.bytes(), &cpu.ctx), 0);
}

// --- compression and transformed values ------------------------------------------

SnapshotWriter memory_writer() { return SnapshotWriter{nullptr, nullptr, 0, 0, 0}; }

TEST_F(SnapshotTest, SmallSectionsAreStoredAndFromTwoHundredFiftySixBytesCompressed) {
    const Stream s = Stream::parse(take(&cpu.ctx));
    EXPECT_EQ(s.find(SNAPSHOT_TAG_DMA)->compressed, 0u);
    EXPECT_EQ(s.find(SNAPSHOT_TAG_DMA)->payload.size(), 253u);

    // Random bytes do not compress, which separates the rule by size from a rule by gain: 256
    // bytes are compressed even though the result is longer. The seed is fixed, so the bytes are
    // the same on every run.
    Bytes noise(256);
    std::mt19937 rng(7);
    for (u8& b : noise) b = static_cast<u8>(rng());
    SnapshotWriter w = memory_writer();
    ASSERT_EQ(savestate_put_section(&w, 40, noise.data(), noise.size()), 1);
    ASSERT_EQ(savestate_put_section(&w, 41, noise.data(), 255), 1);
    Bytes out(w.buffer, w.buffer + w.used);
    // The writer allocated the buffer and the test owns it, so it is freed once its contents are
    // copied.
    std::free(w.buffer);
    EXPECT_EQ(le32(&out[4]), 1u) << "compressed";
    // In a section the compressed flag is at offset 4, the stored length at 8 and the payload at
    // 16. The stored length includes the 4 bytes of the uncompressed length, hence 256 + 4. The
    // next section begins at 16 + stored.
    const u32 stored = le32(&out[8]);
    EXPECT_GT(stored, 256u + 4u) << "the zlib stream of noise is longer than the noise, and still used";
    EXPECT_EQ(le32(&out[16]), 256u) << "the uncompressed length leads the payload";
    EXPECT_EQ(le32(&out[16 + stored + 4]), 0u) << "255 bytes are stored";
    EXPECT_EQ(le32(&out[16 + stored + 8]), 255u);
}

TEST_F(SnapshotTest, LzcrIsWrittenFromLzcs) {
    const struct {
        u32 lzcs, lzcr;
    } rows[] = {{1, 31}, {0, 32}, {0xFFFFFFFFu, 32}, {0x80000000u, 1}, {0x00010000u, 15}};
    for (const auto& row : rows) {
        cpu.ctx.gte_data[30] = row.lzcs;
        // A wrong count on purpose: the 7 must not reach the stream, as the writer works the count
        // out from register 30.
        cpu.ctx.gte_data[31] = 7;
        const Bytes block = Stream::parse(take(&cpu.ctx, true)).find(SNAPSHOT_TAG_CPU)->plain();
        EXPECT_EQ(le32(&block[98 * 4]), row.lzcr) << "LZCS " << std::hex << row.lzcs;
    }
}

// A ready cycle is an absolute count, which means nothing on another clock. The writer stores how
// far ahead it lies, or 0 when it has passed, and the reader adds the restored counter.
TEST_F(SnapshotTest, ReadyCyclesAreStoredAheadOfTheCounterAndRebasedOnLoad) {
    clock_add_batched(1000);
    // Batched cycles have to be committed before guest_clock.cycles is read. The 1000 cycles also
    // keep now - 5 from going below zero.
    clock_commit_pending();
    const u64 now = guest_clock.cycles;
    cpu.ctx.gte_ready_cycle = now - 5;     // already past
    cpu.ctx.muldiv_ready_cycle = now + 9;  // ahead
    const Bytes snap = take(&cpu.ctx, true);
    const Bytes timing = Stream::parse(snap).find(SNAPSHOT_TAG_CPU_TIMING)->plain();
    // Read again after the snapshot, since the distance is measured from the counter as it was
    // written, which need not be now.
    const u64 written = guest_clock.cycles;
    EXPECT_EQ(le32(&timing[0]), 0u);
    EXPECT_EQ(le32(&timing[4]), static_cast<u32>(now + 9 - written));
    // The running counter is moved on, so a load that added the distance to it instead of to the
    // restored one would be 777 cycles off.
    clock_add_batched(777);
    clock_commit_pending();
    ASSERT_EQ(load(snap, &cpu.ctx), 1);
    EXPECT_EQ(cpu.ctx.gte_ready_cycle, written) << "a past ready cycle comes back as the restored counter";
    EXPECT_EQ(cpu.ctx.muldiv_ready_cycle, now + 9);
}

TEST_F(SnapshotTest, AMirrorRowTheGpuFailedToMarkIsCaughtByTheVerification) {
    ScopedEnv env;
    env.set("PSX_NET_VRAM_DIRTY_VERIFY", "1");
    gpu_vram_dirty_set_tracking(1);
    take(&cpu.ctx, true);  // the mirror is in step with VRAM
    // One pixel in row 300, column 5; a VRAM row is 1024 pixels wide.
    gpu_vram()[300 * 1024 + 5] ^= 0x7FFF;  // written without a dirty mark
    // Row 10 is marked but unchanged. The writer therefore updates its mirror from one dirty row,
    // as the message's dirty_rows=1 says, and the comparison that follows finds row 300 out of
    // step.
    gpu_vram_dirty_mark_row(10);
    testing::internal::CaptureStderr();
    const Bytes snap = take(&cpu.ctx, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: VRAM dirty VERIFY FAIL dirty_rows=1 incr=1 \xE2\x80\x94 forcing full mirror\n"),
              std::string::npos)
        << err;
    const Bytes vram = Stream::parse(snap).find(SNAPSHOT_TAG_VRAM)->plain();
    EXPECT_EQ(0, std::memcmp(vram.data(), gpu_vram(), SNAPSHOT_VRAM_BYTES)) << "the snapshot holds the true VRAM";
    // Tracking is a global switch, so it is turned off for the tests that follow.
    gpu_vram_dirty_set_tracking(0);
}

// --- nothing applied unless everything applies -------------------------------------

TEST_F(SnapshotTest, AGpuSectionItsOwnerRefusesLeavesEverythingAsItWas) {
    // The other sections stay valid, so a reader that applied them one by one would have changed
    // part of the machine by the time the GPU's part is refused.
    Stream s = Stream::parse(take(&cpu.ctx));
    Bytes gpu = s.find(SNAPSHOT_TAG_GPU)->plain();
    put32(gpu.data() + 8, 7);  // semi_transparency 0..3
    s.set_plain(SNAPSHOT_TAG_GPU, gpu);
    paint(5);
    const MachineImage before = MachineImage::of(cpu.ctx);
    EXPECT_EQ(load(s.bytes(), &cpu.ctx), 0);
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(before), "");
}

// --- the clock state a snapshot applies ---------------------------------------

TEST_F(SnapshotTest, TheFoundCounterAYearAheadLeavesNothingToCatchUp) {
    // The counter is enormous but lies below the limit of 2^56 that ClockStateRange tests, so it
    // has to be accepted.
    const snapshot_findings::Finding& f = snapshot_findings::kCycleCounterAYearAhead;
    Stream s = Stream::parse(take(&cpu.ctx));
    s.set_plain(f.tag, f.plain);
    ASSERT_EQ(load(s.bytes(), &cpu.ctx), 1) << "a counter a machine can reach";
    EXPECT_EQ(guest_clock.cycles, 0x0003FFFFE1000000ull);
    // What the next event run walks: the span behind the counter and the
    // VBlank progress, each within one frame.
    ASSERT_LE(guest_clock.cycles - guest_clock.processed_to, clock_vblank_cycles());
    ASSERT_LT(clock_vblank_progress(), clock_vblank_cycles());
    EXPECT_EQ(guest_clock.pending, 0u);
    // The machine must also be able to save this state and load it back.
    const Bytes again = take(&cpu.ctx);
    EXPECT_EQ(load(again, &cpu.ctx), 1);
}

// One number in an otherwise good snapshot is replaced: value is written at offset at of the
// section's uncompressed payload, and cause is the text the reader must print. A remainder has to
// be below its divider, so with a divider of 1 even 1 is refused.
struct ClockStateCase {
    const char* name;
    u32 tag;
    size_t at;  // offset of the word in the section's payload
    u64 value;
    int width;  // 4 or 8 bytes
    const char* cause;
};

// Figures no running machine has; the causes' limits worked out by hand
// (2^56, 64 PAL frames of 677,376 cycles).
const ClockStateCase kClockStates[] = {
    {"CounterPastItsLimit", SNAPSHOT_TAG_CYCLES, 0, (1ull << 56) + 1, 8,
     "cycle counter 0x0100000000000001 above 0x0100000000000000"},
    {"VblankProgressOfThousandsOfFrames", SNAPSHOT_TAG_IRQ, 8, 0xFFFFFFF0u, 4,
     "VBlank progress 4294967280 cycles above 43352064"},
    {"GteResultDueSecondsAhead", SNAPSHOT_TAG_CPU_TIMING, 0, 0x7FFFFFFFu, 4,
     "GTE result ready 2147483647 cycles ahead, above 65536"},
    {"MultiplyResultDueSecondsAhead", SNAPSHOT_TAG_CPU_TIMING, 4, 0x00100000u, 4,
     "multiply/divide result ready 1048576 cycles ahead, above 65536"},
    {"PrescalerRemainderOnTheSystemClock", SNAPSHOT_TAG_TIMERS, 36, 1, 4,
     "root counter 0 prescaler remainder 1, not below its divider 1"},
};

class ClockStateRange : public SnapshotTest, public ::testing::WithParamInterface<ClockStateCase> {};

TEST_P(ClockStateRange, IsRefusedWholeWithItsCause) {
    const ClockStateCase& c = GetParam();
    Stream s = Stream::parse(take(&cpu.ctx));
    Bytes plain = s.find(c.tag)->plain();
    // Low byte first, as the stream stores its numbers. The bytes around the field stay as
    // written, so the refusal can have no other cause.
    for (int i = 0; i < c.width; ++i) plain[c.at + i] = static_cast<u8>(c.value >> (8 * i));
    s.set_plain(c.tag, plain);
    // The machine is changed after the snapshot was taken; otherwise a load that was partly
    // applied could look like no change.
    paint(6);
    const MachineImage before = MachineImage::of(cpu.ctx);
    const u64 cycles = guest_clock.cycles;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(s.bytes(), &cpu.ctx), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("boot_state: reject \xE2\x80\x94 clock state out of range: ") + c.cause + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(before), "");
    // The counter is compared on its own besides the machine image.
    EXPECT_EQ(guest_clock.cycles, cycles);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, ClockStateRange, ::testing::ValuesIn(kClockStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnapshotTest, ReadyCyclesAreRebasedOnTheRestoredCounterWhereverItStandsInTheFile) {
    cpu.ctx.muldiv_ready_cycle = guest_clock.cycles + 30;
    // Written raw, so the distance can be read straight from the payload without inflating it.
    Stream s = Stream::parse(take(&cpu.ctx, true));
    // The distance is taken from the stream and not assumed to be 30, because the counter may have
    // moved before it was written.
    const u32 ahead = le32(&s.find(SNAPSHOT_TAG_CPU_TIMING)->payload[4]);
    ASSERT_GT(ahead, 0u);
    Bytes counter(8);
    // Fills the low word of the 8-byte counter; the high word stays zero.
    put32(counter.data(), 5000000);  // the restored counter, far from the running one
    s.set_plain(SNAPSHOT_TAG_CYCLES, counter);
    // The CPU timing section ahead of the counter's.
    auto timing = std::find_if(s.sections.begin(), s.sections.end(),
                               [](const Section& x) { return x.tag == SNAPSHOT_TAG_CPU_TIMING; });
    // Copied before the erase, which invalidates the iterator.
    const Section moved = *timing;
    s.sections.erase(timing);
    // In this order, a reader that rebased the ready cycle as soon as it met the section would add
    // the distance to the running counter and not to the 5,000,000 that comes later.
    s.sections.insert(s.sections.begin(), moved);
    ASSERT_EQ(load(s.bytes(), &cpu.ctx), 1);
    EXPECT_EQ(cpu.ctx.muldiv_ready_cycle, 5000000u + ahead);
    EXPECT_EQ(guest_clock.processed_to, 5000000u) << "the scheduler stands at the restored counter";
}

#if defined(__SANITIZE_ADDRESS__)
// The highest heap use seen at any allocation since the last reset.
size_t g_heap_peak = 0;
// Runs inside every allocation, so it must not allocate memory itself.
void note_heap(const volatile void*, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    if (now > g_heap_peak) g_heap_peak = now;
}
#endif

// Good snapshots are damaged at random and loaded. Each load may succeed or be refused, but it has
// to stay within the memory of one machine's sections, and whatever it accepts must survive
// another save and load.
TEST(SnapshotFuzz, MutatedSnapshotsApplyWholeOrNotAtAllWithinOneMachineOfBuffers) {
    // This test has no fixture, so it brings up the machine, the software renderer, the GPU and
    // the SPU by hand before taking the snapshot.
    reset_machine();
    render_select_backend(RENDERER_SOFTWARE);
    gpu_module_reset();
    spu_init();
    TestCpu cpu;
    const Bytes good = take(&cpu.ctx);
    const u64 machine = savestate_machine_bytes();
#if defined(__SANITIZE_ADDRESS__)
    // Static, so the hooks are installed once per process even when the test is repeated.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_heap, [](const volatile void*) {}) != 0;
    ASSERT_TRUE(hooked);
#endif
    FuzzLoop loop(40, 4040);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        Bytes b = good;
        // One to four edits a round: a flipped bit, a random byte, or a large number over four
        // bytes.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < edits; ++i) {
            const size_t at = rng() % b.size();
            switch (rng() % 3) {
            case 0: b[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<u8>(rng()); break;
            default:  // a length word in a section header or a payload's own
                // The values lie just under 64 MiB, so a length word hit by one claims far more
                // data than there is. The check keeps the write inside the buffer when the
                // position falls in its last three bytes.
                if (at + 4 <= b.size()) put32(&b[at], 0x3FFFFFFu - (rng() % 64));
                break;
            }
        }
#if defined(__SANITIZE_ADDRESS__)
        // The damaged copy exists already, so the difference to the peak is what the load itself
        // allocates.
        const size_t heap_before = __sanitizer_get_current_allocated_bytes();
        g_heap_peak = heap_before;
#endif
        const int loaded = load(b, &cpu.ctx);
#if defined(__SANITIZE_ADDRESS__)
        // One machine's payloads, and the reader's small records beside them.
        EXPECT_LE(g_heap_peak, heap_before + machine + machine / 16) << "round " << loop.round();
#endif
        (void)machine;
        // A refused round ends here, and the next one starts again from the good bytes.
        if (!loaded) continue;
        // Whatever loaded reads back as a well-formed machine.
        Bytes again = take(&cpu.ctx);
        EXPECT_EQ(load(again, &cpu.ctx), 1);
    }
    // Snapshots keep a copy of VRAM between calls, which is given back at the end.
    savestate_vram_mirror_release();
}

}  // namespace savestate_format_test
