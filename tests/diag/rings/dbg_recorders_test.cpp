// The recorders the core's hooks fill and the rings the commands read: the
// read recorder, unknown dispatches, the cycle watch and dirty catch,
// injected pad input, the GPU timeline, the cycle-profile sampler, the
// latency summary, the frame history and the environment's arming.
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/crash/dump_writer.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/gcp.h"
#include "diag/rings/gpu_timeline.h"
#include "diag/rings/latency.h"
#include "diag/shell_diag.h"
#include "diag/rings/unknown_dispatch.h"

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "kelvane/abi.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dbg_recorders_test {
namespace {

// The recorders, the frame counter and the guest clock are process-wide, so they are reset on both
// sides of each test to keep state from leaking in or out.
class DbgRecorders : public ::testing::Test {
protected:
    void SetUp() override {
        dbg_recorders_reset();
        frame_counter = 0;
        guest_clock.cycles = 0;
    }
    void TearDown() override {
        dbg_recorders_reset();
        frame_counter = 0;
        guest_clock.cycles = 0;
    }
};

TEST_F(DbgRecorders, ReadRecorderKeepsItsRangeAndStopsAtItsCapacity) {
    // The range is half open, lo included and hi not. Arming takes the frame to record, here 0,
    // which is the value SetUp gave frame_counter.
    dbg_read_recorder().lo = 0x1000;
    dbg_read_recorder().hi = 0x2000;
    dbg_read_recorder_arm(0);
    EXPECT_EQ(dbg_read_watch, 1);
    dbg_record_read(0x2000, 1);  // hi is outside
    dbg_record_read(0x1000, 2);
    ASSERT_EQ(dbg_read_record_count(), 1u);
    EXPECT_EQ(dbg_read_record_at(0).addr, 0x1000u);
    EXPECT_EQ(dbg_read_record_at(0).kind, 4);
    frame_counter = 1;
    dbg_record_read(0x1000, 3);
    EXPECT_EQ(dbg_read_record_count(), 1u) << "only the armed frame records";
    frame_counter = 0;
    // One record is already held, so starting at 1 fills the recorder exactly. Record i then
    // carries the value i, which the check on the last record relies on.
    for (u32 i = 1; i < DBG_READ_RECORDS; ++i) dbg_record_read(0x1004, i);
    EXPECT_EQ(dbg_read_record_count(), DBG_READ_RECORDS);
    EXPECT_EQ(dbg_read_record_overflow(), 0u);
    dbg_record_read(0x1008, 0xABCD);  // the 400001st
    EXPECT_EQ(dbg_read_record_count(), DBG_READ_RECORDS);
    EXPECT_EQ(dbg_read_record_overflow(), 1u);
    // A full recorder drops the new read and counts it as overflow; 0xABCD has not replaced the
    // last record.
    EXPECT_EQ(dbg_read_record_at(DBG_READ_RECORDS - 1).val, DBG_READ_RECORDS - 1);
    // A negative frame disarms: it is stored as -1 and the watch flag goes down.
    dbg_read_recorder_arm(-5);
    EXPECT_EQ(dbg_read_recorder().frame, -1);
    EXPECT_EQ(dbg_read_watch, 0);
}

TEST_F(DbgRecorders, UnknownDispatchToZeroIsRecordedButNeverDistinct) {
    dbg_unknown_dispatch_reset();
    // The total rises on each of the three calls. The distinct count leaves out target 0 and takes
    // the repeated 0x80010000 entry once, which gives 1.
    dbg_unknown_dispatch_record(0, 0, 1, 2, 3);
    dbg_unknown_dispatch_record(0x80010000, 0x10000, 1, 2, 3);
    dbg_unknown_dispatch_record(0x80010000, 0x10000, 1, 2, 3);
    EXPECT_EQ(dbg_unknown_dispatch_total(), 3u);
    EXPECT_EQ(dbg_unknown_dispatch_distinct(), 1u);
    dbg_unknown_dispatch_reset();
}

TEST_F(DbgRecorders, CycleWatchTakesItsLimitOncePerCycleThenDisarms) {
    DbgCycWatch& w = dbg_cyc_watch();
    w.armed = 1;
    // The anchor is a physical address. Both 0x80010000 and 0xA0010000 reduce to 0x10000 and match
    // it, while 0x80020000 does not.
    w.anchor = 0x10000;
    w.limit = 3;
    // The last target and cycle start at values that no step below uses, so the first dispatch
    // cannot pass for a repeat.
    w.last_target = 0xFFFFFFFFu;
    w.last_cycle = ~u64{0};
    // The fields above were written directly, so the shared armed flag has to be brought into line
    // with them; it drops again once the watch reaches its limit.
    dbg_dispatch_watch_rearm();
    ASSERT_EQ(dbg_dispatch_watch_armed, 1);
    // Traced: 100 is recorded, its repeat is skipped, 150 has another target, 200 is recorded, and
    // 300 matches through the other segment and fills the limit of 3. The step at 400 comes after
    // the watch has disarmed.
    const struct {
        u64 cycle;
        u32 target;
    } steps[] = {{100, 0x80010000}, {100, 0x80010000}, {150, 0x80020000}, {200, 0x80010000},
                 {300, 0xA0010000}, {400, 0x80010000}};
    for (const auto& s : steps) {
        guest_clock.cycles = s.cycle;
        dbg_dispatch_watch(s.target, nullptr);
    }
    EXPECT_EQ(w.count, 3u) << "the repeat within cycle 100 is seen once; the watch stops at 3";
    EXPECT_EQ(w.armed, 0);
    EXPECT_EQ(w.rec[0].cycles, 100u);
    EXPECT_EQ(w.rec[1].cycles, 200u);
    EXPECT_EQ(w.rec[2].cycles, 300u);
    EXPECT_EQ(dbg_dispatch_watch_armed, 0);
}

TEST_F(DbgRecorders, DirtyCatchTripsOnce) {
    DebugDirtyCatch& c = dbg_dirty_catch();
    c.armed = 1;
    c.lo = 0x80010000;
    c.hi = 0x80020000;
    CpuContext ctx{};
    // By MIPS convention register 31 holds the return address and register 29 the stack pointer;
    // the catch copies them into ra and sp.
    ctx.gpr[31] = 0x8001F000;
    ctx.gpr[29] = 0x801FFF00;
    EXPECT_EQ(dbg_dispatch_watch(0x80020000, &ctx), 0) << "hi is outside";
    EXPECT_EQ(dbg_dispatch_watch(0x80010004, &ctx), 1);
    // This target lies in the range too, but the catch has already tripped, so the first target
    // and its registers stay for the reader.
    EXPECT_EQ(dbg_dispatch_watch(0x80010008, &ctx), 0);
    EXPECT_EQ(c.hits, 1u);
    EXPECT_EQ(c.target, 0x80010004u);
    EXPECT_EQ(c.ra, 0x8001F000u);
    EXPECT_EQ(c.sp, 0x801FFF00u);
}

TEST_F(DbgRecorders, InjectedButtonsLastTheirFramesAndRoutesWaitForTheirStart) {
    DebugPadOverride& pad = dbg_pad_override();
    pad.buttons = 0x0040;
    // Each query uses up one frame: two answers with the buttons, then -1 for no override.
    pad.frames = 2;
    EXPECT_EQ(dbg_pad_buttons_override(), 0x0040);
    EXPECT_EQ(dbg_pad_buttons_override(), 0x0040);
    EXPECT_EQ(dbg_pad_buttons_override(), -1);
    pad.buttons = 0x0008;
    // A frame count of 0 turns the countdown off, so the buttons stay until they are set to -1.
    pad.frames = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dbg_pad_buttons_override(), 0x0008) << "held until cleared";
    pad.buttons = -1;

    DebugInputRoute& route = dbg_input_route();
    route.active = 1;
    route.index = 0;
    route.count = 2;
    route.start_frame = 10;
    route.steps[0] = {1, 0x1111};
    route.steps[1] = {1, 0x2222};
    // The first step's length is loaded by hand along with the index; the later step is loaded as
    // the route advances.
    route.remaining = 1;
    frame_counter = 9;
    EXPECT_EQ(dbg_pad_buttons_override(), -1) << "the route's start lies ahead";
    frame_counter = 10;
    EXPECT_EQ(dbg_pad_buttons_override(), 0x1111);
    EXPECT_EQ(dbg_pad_buttons_override(), 0x2222);
    // The route ends with the query that serves its last step, not with the one after it.
    EXPECT_EQ(route.active, 0);
    EXPECT_EQ(dbg_pad_buttons_override(), -1);
}

// Events are read by their running number, not by slot. After 40000 events the readable numbers
// are 7232 to 39999; a number already overwritten and one not yet recorded both return 0.
TEST(DbgGpuTimeline, KeepsTheNewest32768EventsAndPausesWithoutCounting) {
    dbg_gpu_timeline_reset();
    GpuTimelineRecord r{};
    EXPECT_EQ(dbg_gpu_timeline_read(0, &r), 0);
    for (u32 i = 0; i < 40000; ++i) dbg_gpu_timeline_record(GPU_TL_VBLANK, i, 0);
    EXPECT_EQ(dbg_gpu_timeline_read(39999, &r), 1);
    EXPECT_EQ(dbg_gpu_timeline_read(40000, &r), 0);
    ASSERT_EQ(dbg_gpu_timeline_read(7232, &r), 1) << "40000 - 7232 = 32768: the oldest held";
    EXPECT_EQ(r.a, 7232u);
    EXPECT_EQ(dbg_gpu_timeline_read(7231, &r), 0);
    // An event dropped during the pause takes no number, so the first one after it becomes number
    // 40000.
    dbg_gpu_timeline_pause(1);
    dbg_gpu_timeline_record(GPU_TL_FILL, 1, 2);
    EXPECT_EQ(dbg_gpu_timeline_count(), 40000u);
    dbg_gpu_timeline_pause(0);
    dbg_gpu_timeline_record(GPU_TL_FILL, 1, 2);
    ASSERT_EQ(dbg_gpu_timeline_read(40000, &r), 1);
    EXPECT_EQ(r.op, GPU_TL_FILL);
    EXPECT_STREQ(dbg_gpu_timeline_op_name(0), "?");
    EXPECT_STREQ(dbg_gpu_timeline_op_name(10), "?");
    EXPECT_STREQ(dbg_gpu_timeline_op_name(7), "present_skip");
    dbg_gpu_timeline_reset();
}

struct PeriodCase {
    const char* value;  // null: unset
    u32 period;
};

TEST(DbgGcp, PeriodFromTheEnvironmentAndWeightsFromTheClock) {
    // An unset or empty variable means the default of 4096. Otherwise the prefix sets the base, so
    // 0x100 is 256 and 010 is octal 8, and text that is no number gives 0.
    const PeriodCase cases[] = {{nullptr, 4096}, {"", 4096}, {"0x100", 256}, {"0", 0}, {"x", 0}, {"010", 8}};
    for (const PeriodCase& c : cases) {
        if (c.value)
            setenv("PSX_GCP_PERIOD", c.value, 1);
        else
            unsetenv("PSX_GCP_PERIOD");
        // Settings are cached once read, so without this the next init would still see the
        // previous case's value.
        env_cache_reset();
        EXPECT_EQ(dbg_gcp_init(), c.period) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(clock_sampler_period, c.period);
    }
    unsetenv("PSX_GCP_PERIOD");
    env_cache_reset();

    // The clock's rule: no sample at the first pass, then one per passed
    // point, weighted by the periods it stands for.
    clock_reset_all();
    setenv("PSX_GCP_PERIOD", "100", 1);
    env_cache_reset();
    dbg_gcp_reset();
    dbg_gcp_init();
    // The first pass takes no sample and sets the first point one period ahead, at 1000 + 100 =
    // 1100.
    guest_clock.cycles = 1000;
    clock_run_events();
    EXPECT_EQ(dbg_gcp_count(), 0u);
    // At 1450 the points 1100, 1200, 1300 and 1400 have passed. They make one sample of weight 4,
    // stamped with the present cycle and not with a point.
    guest_clock.cycles = 1100 + 350;  // 3.5 periods past the point at 1100
    clock_run_events();
    ASSERT_EQ(dbg_gcp_count(), 1u);
    GcpSample s{};
    ASSERT_EQ(dbg_gcp_read(0, &s), 1);
    EXPECT_EQ(s.weight, 4u);
    EXPECT_EQ(s.cycle, 1450u);
    guest_clock.cycles = 1499;
    clock_run_events();
    EXPECT_EQ(dbg_gcp_count(), 1u) << "the next point (1500) lies ahead";
    unsetenv("PSX_GCP_PERIOD");
    env_cache_reset();
    // The sampler hook is global; left in place, it would go on sampling in later tests that run
    // the clock.
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    clock_reset_all();
    dbg_gcp_reset();
}

// Time in nanoseconds, moved by hand so that the latency figures come out exact.
u64 g_fake_ns = 0;
u64 fake_clock() { return g_fake_ns; }

TEST(DbgLatency, SummaryPercentilesAndTheFrameList) {
    dbg_latency_reset();
    dbg_latency_set_clock(fake_clock);
    char buf[2048];
    dbg_latency_summary_json(buf, sizeof buf, 0);
    EXPECT_NE(std::string(buf).find("\"frames\":0,\"frame_period\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,"
                                    "\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}"),
              std::string::npos)
        << buf;
    dbg_latency_frames_json(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "[]");
    dbg_latency_stamp(1);  // before any frame: nothing
    // 21 frames; input_to_paced of frame k is (k + 1) us, so 20 of them...
    for (int k = 0; k < 21; ++k) {
        // Frames begin 1 ms apart, which makes each period 1000 us; 21 frames give 20 periods.
        g_fake_ns = 1000000ull * static_cast<u64>(k + 1);
        dbg_latency_frame_begin();
        g_fake_ns += 1000ull * static_cast<u64>(k + 1);
        // Frame 0 gets no paced stamp, so it is left out of input_to_paced and n is 20, not 21.
        if (k > 0) dbg_latency_stamp(LATENCY_PACED);
        // Stages 0 and 4 are ignored: the input time stays at the frame's begin and the swap times
        // stay unset.
        dbg_latency_stamp(0);
        dbg_latency_stamp(4);
    }
    // The backend name is cut to 15 characters.
    dbg_latency_set_backend("opengl-with-a-long-name");
    dbg_latency_summary_json(buf, sizeof buf, 0);
    const std::string summary = buf;
    EXPECT_EQ(summary.rfind("{\"backend\":\"opengl-with-a-l\",", 0), 0u) << summary;
    // ...20 values 2..21 us: p50 is index 10 (12 us), p95 index 19 (21 us).
    EXPECT_NE(summary.find("\"input_to_paced\":{\"mean_us\":11.5,\"min_us\":2.0,\"max_us\":21.0,\"p50_us\":12.0,"
                           "\"p95_us\":21.0,\"n\":20}"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\"frame_period\":{\"mean_us\":1000.0,\"min_us\":1000.0,\"max_us\":1000.0,\"p50_us\":1000.0,"
                           "\"p95_us\":1000.0,\"n\":20}"),
              std::string::npos);
    // No frame has swap stamps, so there is nothing to average and the figures are zero with n 0.
    EXPECT_NE(summary.find("\"swap_block\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,"
                           "\"n\":0}"),
              std::string::npos);
    // Times are relative to the input of the first frame listed. Frame 20 begins 1000 us after
    // frame 19 and is paced 21 us later, hence 1021.0; -1.0 marks a stage without a stamp.
    dbg_latency_frames_json(buf, sizeof buf, 2);
    EXPECT_STREQ(buf, "[{\"f\":19,\"input\":0.0,\"paced\":20.0,\"swap_begin\":-1.0,\"swap_end\":-1.0},"
                      "{\"f\":20,\"input\":1000.0,\"paced\":1021.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]");
    dbg_latency_set_clock(nullptr);
    dbg_latency_reset();
}

TEST(DbgFrameHistory, KeepsTheNewest36000FramesAndWritesThem) {
    dbg_frame_history_allocate();
    dbg_frame_diag_reset();
    CpuContext ctx{};
    // Coprocessor 0 register 12 is the MIPS status register, which the history stores as sr.
    ctx.cop0[12] = 0x40000401;
    dbg_attach_cpu_context(&ctx);
    setenv("PSX_DISPLAY_RING", "0", 1);  // read once: keep the VRAM copies out of this test
    env_cache_reset();
    frame_counter = 0;
    for (u32 f = 0; f <= DBG_HISTORY_FRAMES; ++f) {
        // The step records the current frame_counter, so the counter moves only afterwards. The
        // loop makes 36001 steps, one more than the history holds.
        dbg_frame_step();
        ++frame_counter;
    }
    EXPECT_EQ(dbg_frame_history_writes(), DBG_HISTORY_FRAMES + 1u);
    EXPECT_EQ(dbg_frame_history()[0].frame, DBG_HISTORY_FRAMES) << "frame 36000 replaced frame 0";
    EXPECT_EQ(dbg_frame_history()[0].sr, 0x40000401u);
    EXPECT_STREQ(dbg_frame_history()[0].last_func, "(no tracking)");
    EXPECT_EQ(dbg_fingerprint_count(), DBG_HISTORY_FRAMES + 1u);
    // Record 32769 went to slot 32769 - 32768 = 1, over record 1, and so shows frame 32770.
    EXPECT_EQ(dbg_fingerprint_at(1).frame, 32770u) << "record n carries frame n + 1; 32768 records are kept";
    // No writes were fed to the fingerprint here, so its write hash is still the seed.
    EXPECT_EQ(dbg_fingerprint_at(0).wr, DBG_FINGERPRINT_SEED);

    // Through a pipe-less temporary file: the writer works on a descriptor.
    std::FILE* tmp = std::tmpfile();
    static char buffer[4096];
    DumpWriter out(fileno(tmp), buffer, sizeof buffer);
    // More frames are asked for than exist; the writer gives the 36000 it holds.
    dbg_write_frame_history_json(out, 40000);
    // Text still in the writer's buffer has to reach the descriptor before the file is read back.
    ASSERT_TRUE(out.flush());
    std::string json;
    // The stream and the descriptor share one file position, which the writer left at the end.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) json.push_back(static_cast<char>(c));
    std::fclose(tmp);
    size_t records = 0;
    for (size_t at = 0; (at = json.find("{\"frame\":", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, DBG_HISTORY_FRAMES);
    // The oldest frame left is 1, because frame 36000 took the place of frame 0.
    EXPECT_EQ(json.rfind("[{\"frame\":1,\"verify\":-1,\"sr\":\"0x40000401\"", 0), 0u);

    dbg_fingerprint_on_load();
    EXPECT_EQ(dbg_fingerprint_count(), DBG_HISTORY_FRAMES + 1u) << "not armed: nothing changes";
    dbg_fingerprint_arm_reset_on_load();
    dbg_fingerprint_on_load();
    EXPECT_EQ(dbg_fingerprint_count(), 0u);

    dbg_set_fmv_quiet(1);
    dbg_frame_step();
    EXPECT_EQ(dbg_fingerprint_count(), 0u) << "the quiet gate makes no entries";
    // The quiet gate stops the fingerprints but not the frame history. frame_counter stayed at
    // 36001 after the loop, and this extra step makes the writes 36002.
    EXPECT_EQ(dbg_frame_history_writes(), frame_counter + 1);
    dbg_set_fmv_quiet(0);
    dbg_attach_cpu_context(nullptr);
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    dbg_frame_diag_reset();
    unsetenv("PSX_DISPLAY_RING");
    env_cache_reset();
    frame_counter = 0;
}

struct ArmCase {
    const char* name;
    const char* value;
    const char* out;  // expected on standard output ("" none)
    const char* err;  // expected on standard error ("" none)
};

TEST(DbgArming, EnvironmentProbesAndTheirRefusals) {
    // Trailing text refuses the whole value, as in 1x, while hex is accepted. The cycle watch
    // prints its start as a physical address, its end as given, and a default count of 16. The
    // probe list yields 2 because 0x80044580 and 0x44580 are the same physical address and the 0
    // is skipped.
    const ArmCase cases[] = {
        {"PSX_DEBUG_INITIAL_PAD_TYPE", "3", "",
         "kelvane: invalid PSX_DEBUG_INITIAL_PAD_TYPE='3' (expected 0, 1, or 2)\n"},
        {"PSX_DEBUG_INITIAL_PAD_TYPE", "1x", "",
         "kelvane: invalid PSX_DEBUG_INITIAL_PAD_TYPE='1x' (expected 0, 1, or 2)\n"},
        {"PSX_DEBUG_INITIAL_PAD_TYPE", "0x2", "kelvane: debug cold-boot pad type=2\n", ""},
        {"PSX_CYC_WATCH", "0x80010000-0x80010100", "kelvane: cyc_watch armed from boot pc=0x00010000 end=0x80010100 n=16\n",
         ""},
        {"PSX_PC_PROBE", "0x80044580, 0x44580 0 0x80001234", "kelvane: pc_probe armed (2 pcs)\n", ""},
        {"PSX_QV_INTRO_PROBE", "0", "", ""},
    };
    for (const ArmCase& c : cases) {
        dbg_pad_override() = DebugPadOverride{};
        setenv(c.name, c.value, 1);
        env_cache_reset();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        dbg_arm_from_environment();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name << "=" << c.value;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.name << "=" << c.value;
        // Left set, this variable would arm its probe again in the next case and add to the
        // captured text.
        unsetenv(c.name);
    }
    setenv("PSX_DEBUG_INITIAL_PAD_TYPE", "3", 1);
    env_cache_reset();
    ::testing::internal::CaptureStderr();
    dbg_arm_from_environment();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dbg_initial_pad_type(), -1) << "a refused value changes nothing";
    EXPECT_EQ(dbg_pad_buttons_override(), -1);
    unsetenv("PSX_DEBUG_INITIAL_PAD_TYPE");

    setenv("PSX_CYC_WATCH", "0x80010000", 1);
    // The count is clamped, so 5000 becomes 1024.
    setenv("PSX_CYC_WATCH_N", "5000", 1);
    env_cache_reset();
    ::testing::internal::CaptureStdout();
    dbg_arm_from_environment();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dbg_cyc_watch().limit, 1024u);
    EXPECT_EQ(dbg_cyc_watch().anchor, 0x10000u);
    unsetenv("PSX_CYC_WATCH");
    unsetenv("PSX_CYC_WATCH_N");
    env_cache_reset();
    dbg_recorders_reset();
    dbg_pad_override() = DebugPadOverride{};
    dbg_pc_probe() = DbgPcProbe{};
}

TEST(DbgArming, BootRangesAndTheFunctionFilter) {
    std::string error;
    // The 0x prefix is optional, spaces around the dash are accepted, and the result is the number
    // of ranges.
    EXPECT_EQ(dbg_parse_boot_ranges("100-200, 0x300 - 400", &error), 2);
    EXPECT_EQ(dbg_parse_boot_ranges("1-2,3-4,5-6,7-8,9-A,B-C,D-E,F-10,11-12", &error), -1);
    EXPECT_EQ(error, "more than 8 ranges");
    EXPECT_EQ(dbg_parse_boot_ranges("100-80", &error), -1);
    EXPECT_EQ(error, "range 1: hi must exceed lo (physical)");
    // Both ends reduce to physical 0x20, so hi equals lo and the range is empty. Ranges are
    // numbered from 1 in the messages.
    EXPECT_EQ(dbg_parse_boot_ranges("10-20,80000020-A0000020", &error), -1) << "the same physical range";
    EXPECT_EQ(error, "range 2: hi must exceed lo (physical)");
    // One bad entry fails the whole list, even after a good one.
    EXPECT_EQ(dbg_parse_boot_ranges("10-20,zz", &error), -1);
    EXPECT_EQ(error, "range 2: expected hex lo-hi");
    u32 lo = 0, hi = 0;
    // The filter keeps its addresses as written, segment bits included, unlike the cycle watch's
    // anchor.
    EXPECT_TRUE(dbg_parse_fn_filter("0x80010000 ; 0x80020000", &lo, &hi));
    EXPECT_EQ(lo, 0x80010000u);
    EXPECT_EQ(hi, 0x80020000u);
    // Reversed bounds are refused, and so is a slash as separator.
    EXPECT_FALSE(dbg_parse_fn_filter("0x2000,0x1000", &lo, &hi));
    EXPECT_FALSE(dbg_parse_fn_filter("0x1000 / 0x2000", &lo, &hi));
}

}  // namespace
}  // namespace dbg_recorders_test
