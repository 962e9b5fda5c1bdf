// The render-pass engine on the machine core with the render-pass test
// program: a pass leaves no trace, faults leave through the escape point and
// are counted, stores are filtered and device reads trapped.
#include "render_pass_machine.h"

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/memory/arena.h"
#include "framegen/render_pass.h"
#include "framegen/render_pass_diag.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "shell/netplay/netplay.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture_missing.h"

namespace render_pass_engine_test {
namespace {

#ifdef KELVANE_RENDERPASS_EXE

// Zero-filled before the copy, so a test never reads leftover stack values. It is a snapshot:
// tests that run another pass must call it again, as the CD-ROM test does after its timer read.
RenderPassStats stats() {
    RenderPassStats s{};
    render_pass_stats_copy(&s);
    return s;
}

// A null value removes the variable. The order matters: the environment changes first, then the
// cached copy is dropped, then the module starts afresh. The statistics restart with it, so a call
// in the middle of a test discards the counts gathered so far.
void set_switch(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_cache_reset();
    render_pass_module_reset();
}

// Adds cleanup for the process-wide settings these tests touch. Environment switches and the
// netplay flag live outside the fixture object, so without it a lowered watchdog or an active
// session would reach the next test in the same process.
class RenderPassEngine : public RenderPassMachine {
protected:
    // The base class goes last because it detaches the backends, while set_switch still resets the
    // render-pass module.
    void TearDown() override {
        set_switch("PSX_RENDER_PASS_VERIFY", nullptr);
        set_switch("PSX_RENDER_PASS_WATCHDOG", nullptr);
        netplay_reset_for_tests();
        RenderPassMachine::TearDown();
    }
};

// The state inside the pass, seen by the callback after the guest ran.
struct Inside {
    // The first two members are filled by position, as in Inside{text_end, RP_DRAW_QUAD}, so their
    // order must stay. The stop address is the end of the loaded program.
    u32 stop;
    u32 entry;
    // Stays at -1 when the guest run is left by a fault, which tells that case apart from a result
    // of 0 or 1 returned by render_pass_run_span.
    int ran = -1;
    u32 runs = 0, last_read = 0, scratch = 0, i_mask = 0;
    u64 gpu_hash = 0;
};
// Samples the machine while the pass is still open, because the engine restores it once the
// callback is done. The user pointer is an Inside and not the fixture, so the parameters are found
// through the RAM base instead of params().
int run_and_look(CpuContext* ctx, void* user, u32) {
    Inside* in = static_cast<Inside*>(user);
    // A trapped device read does not return here. The lines below are then skipped and the other
    // members keep their defaults.
    in->ran = render_pass_run_span(ctx, RP_ENTRY(in->entry), in->stop);
    const RpParams* p = reinterpret_cast<const RpParams*>(mem_ram_base() + (RP_PARAMS_ADDR & mem_ram_mask));
    in->runs = p->runs;
    in->last_read = p->last_read;
    // Copies the first four scratchpad bytes as one word, without assuming that the byte buffer
    // may be read through a u32 pointer.
    std::memcpy(&in->scratch, mem_scratchpad_base(), 4);
    in->i_mask = irq_mask();
    in->gpu_hash = gpu_state_hash();
    return in->ran;
}

// Runs the three kinds with verification off and on. Two images, one from before and one from
// after each pass, must match, while the values in Inside prove that the guest really changed
// things in between. Without that second half, a pass that did nothing would succeed too.
TEST_F(RenderPassEngine, APassOfEachKindLeavesNoTrace) {
    struct Kind {
        const char* name;
        int eye;
        int netplay;
    };
    for (const char* verify : {"0", "1"}) {
        SCOPED_TRACE(std::string("PSX_RENDER_PASS_VERIFY=") + verify);
        set_switch("PSX_RENDER_PASS_VERIFY", verify);
        for (const Kind k : {Kind{"plain", RENDER_PASS_EYE_PLAIN, 0}, Kind{"stereo eye", 0, 0},
                             Kind{"local view", RENDER_PASS_EYE_LOCAL_VIEW, 1}}) {
            SCOPED_TRACE(k.name);
            // Local views need an active session and plain passes wait during one, so the flag has
            // to follow the kind.
            netplay_set_session_active_for_tests(k.netplay);
            recording_backend_clear();
            // Taken after the session flag and the log are set up and right before the pass, so
            // that a difference found later can only come from the pass.
            const MachineImage before = MachineImage::take(cpu.ctx);
            Inside in{text_end, RP_DRAW_QUAD};
            const RenderPassRequest r = request();
            EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_and_look, &in, k.eye), 1);
            // Fatal on purpose: if the span did not finish, the sampled values below are defaults
            // and comparing them would only add noise.
            ASSERT_EQ(in.ran, 1);
            // The guest did change the machine while the pass ran...
            EXPECT_EQ(in.runs, before.ram[RP_PARAMS_ADDR - 0x80000000u + offsetof(RpParams, runs)] + 1u);
            EXPECT_NE(in.scratch, 0u);
            EXPECT_EQ(in.i_mask, 1u);
            EXPECT_NE(in.gpu_hash, before.gpu_hash) << "draw area and offset";
            EXPECT_NE(recording_backend_text().find("draw_textured"), std::string::npos) << recording_backend_text();
            // ...and none of it is left.
            MachineImage::take(cpu.ctx).expect_equal(before);
            EXPECT_EQ(fake_pass_side().last_end_ok, 1);
        }
        // set_switch restarted the counts at the top of this round, so they cover three passes:
        // plain and stereo eye make passes 2, the local view is counted apart as 1, and each ran
        // one span, giving 3. With verification on there is one check per pass, again 3.
        const RenderPassStats s = stats();
        EXPECT_EQ(s.passes, 2u);
        EXPECT_EQ(s.local_views, 1u);
        EXPECT_EQ(s.spans, 3u);
        EXPECT_EQ(s.aborted, 0u);
        EXPECT_GT(s.guest_cycles_last, 0u);
        EXPECT_EQ(s.verify_checks, verify[0] == '1' ? 3u : 0u);
        EXPECT_EQ(s.verify_mismatch, 0u);
    }
}

TEST_F(RenderPassEngine, VerificationHashesTheRestoredMachine) {
    // The hash covers the DMA once the checkpoint holds a copy of it, as it
    // does for every hash the engine takes: the first pass makes that copy.
    ASSERT_EQ(pass(RP_DRAW_QUAD), 1);
    set_switch("PSX_RENDER_PASS_VERIFY", "1");
    ASSERT_EQ(render_pass_verify_enabled(), 1);
    // Taken after set_switch and after the first pass, so that both hashes compared below are
    // computed under the same conditions.
    const u64 first = render_pass_state_hash(&cpu.ctx);
    EXPECT_EQ(pass(RP_DRAW_QUAD), 1);
    // The second pass uses another entry, one that stores to devices, so the hash must survive
    // more than a repeated drawing.
    EXPECT_EQ(pass(RP_STORE_DEVICES), 1);
    EXPECT_EQ(render_pass_state_hash(&cpu.ctx), first) << "two passes in a row";
    const RenderPassStats s = stats();
    EXPECT_EQ(s.verify_checks, 2u);
    EXPECT_EQ(s.verify_mismatch, 0u);
    // The hash sees what a pass must not change.
    params().runs += 1;
    EXPECT_NE(render_pass_state_hash(&cpu.ctx), first);
}

// The value "0yes" shows that a leading 0 is enough to switch verification off, whatever follows.
// "yes" shows that a value need not be a number to switch it on.
TEST_F(RenderPassEngine, VerifySwitchRule) {
    for (const char* off : {"", "0", "0yes"}) {
        set_switch("PSX_RENDER_PASS_VERIFY", off);
        EXPECT_EQ(render_pass_verify_enabled(), 0) << '"' << off << '"';
    }
    set_switch("PSX_RENDER_PASS_VERIFY", "yes");
    EXPECT_EQ(render_pass_verify_enabled(), 1);
}

// run_forever has no way to return, so this pass can end only through the watchdog. Besides the
// restored image, the test checks that the fault counts once as aborted and not as a pass, and
// that the engine is usable afterwards.
TEST_F(RenderPassEngine, TheWatchdogStopsASpinningPassAndTheMachineIsRestored) {
    const MachineImage before = MachineImage::take(cpu.ctx);
    const RenderPassRequest r = request();
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_forever, this, RENDER_PASS_EYE_PLAIN), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: render pass watchdog pc=0x"), std::string::npos) << err;
    EXPECT_NE(err.find("kelvane: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
    const RenderPassStats s = stats();
    EXPECT_EQ(s.watchdog, 1u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_EQ(s.passes, 0u);
    EXPECT_EQ(s.watchdog_fired, 0) << "cleared at the end of the pass";
    // The clock checks its budget every 0x4000 cycles.
    EXPECT_GT(s.guest_cycles_last, 8000000u);
    // The budget can be overrun by up to one check interval, 0x4000 or 16384 cycles, and 64 more
    // are allowed on top: 8000000 + 16384 + 64 = 8016448.
    EXPECT_LE(s.guest_cycles_last, 8000000u + 0x4000u + 64u);
    EXPECT_EQ(fake_pass_side().last_end_ok, 0) << "ended as failed";
    MachineImage::take(cpu.ctx).expect_equal(before);
    EXPECT_EQ(render_pass_status_pass(), 0u) << "one fault does not disable passes";
    EXPECT_EQ(pass(RP_DRAW_QUAD), 1) << "the machine runs passes again";
}

// The cases mark the accepted range: 1000 is taken, 999 is too small, 8000000 equals the default
// and so lowers nothing, and text that is no number is ignored. A rejected value leaves the
// default in force without a message.
TEST_F(RenderPassEngine, TheWatchdogSwitchCanOnlyLowerTheBudget) {
    struct Case {
        const char* value;
        u64 cycles;
        bool message;
    };
    for (const Case c : {Case{"5000", 5000, true}, Case{"999", 8000000, false}, Case{"8000000", 8000000, false},
                         Case{"1000", 1000, true}, Case{"abc", 8000000, false}}) {
        SCOPED_TRACE(c.value);
        set_switch("PSX_RENDER_PASS_WATCHDOG", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(render_pass_watchdog_cycles(), c.cycles);
        // The second call is deliberate. The captured text must equal a single line, so a message
        // printed on each call would fail the comparison.
        EXPECT_EQ(render_pass_watchdog_cycles(), c.cycles);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = std::string("kelvane: render pass watchdog lowered to ") + c.value +
                                 " guest cycles (PSX_RENDER_PASS_WATCHDOG)\n";
        EXPECT_EQ(err, c.message ? line : "");
    }
    set_switch("PSX_RENDER_PASS_WATCHDOG", "5000");
    const RenderPassRequest r = request();
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_forever, this, RENDER_PASS_EYE_PLAIN), 0);
    testing::internal::GetCapturedStderr();
    // With a budget this small the check interval dominates: the pass may run to 5000 + 16384 + 64
    // = 21448 cycles before it is stopped.
    EXPECT_LE(stats().guest_cycles_last, 5000u + 0x4000u + 64u);
}

// Both reads go through the same callback, so the difference lies in the device alone. No reset
// comes between the two passes, which is why device_reads must still be 1 after the timer pass.
TEST_F(RenderPassEngine, ACdromReadLeavesAtOnceATimerReadDoesNot) {
    Inside cd{text_end, RP_READ_CDROM};
    const RenderPassRequest r = request();
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_and_look, &cd, RENDER_PASS_EYE_PLAIN), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cd.ran, -1) << "the callback never got control back";
    EXPECT_NE(err.find("kelvane: render pass device read=0x1F801800 pc=0x"), std::string::npos) << err;
    // The read left the guest call and the interpreter mid-way; the restore
    // put their counters back and says so.
    EXPECT_NE(err.find("rolled back (read from an uncheckpointed device; restored skipped exits: "),
              std::string::npos) << err;
    RenderPassStats s = stats();
    EXPECT_EQ(s.nesting_repairs, 1u);
    ASSERT_NE(s.abort_detail, nullptr);
    EXPECT_NE(std::string(s.abort_detail).find("guest span"), std::string::npos) << s.abort_detail;
    EXPECT_EQ(s.device_reads, 1u);
    EXPECT_EQ(s.last_device_read, 0x1F801800u);
    EXPECT_EQ(s.last_device_read_width, 1u);
    ASSERT_NE(s.failure_reason, nullptr);
    EXPECT_STREQ(s.failure_reason, "device_read");
    // Far below the watchdog's check interval of 16384 cycles, so the pass must have been left by
    // the read itself and not at a later check.
    EXPECT_LT(s.guest_cycles_last, 200u) << "left at the read";

    Inside timer{text_end, RP_READ_TIMER};
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_and_look, &timer, RENDER_PASS_EYE_PLAIN), 1);
    EXPECT_EQ(timer.ran, 1);
    s = stats();
    EXPECT_EQ(s.device_reads, 1u);
    EXPECT_EQ(s.passes, 1u);
    // The parameter block lies in guest RAM, so the rollback returns last_read to the 0 that SetUp
    // wrote.
    EXPECT_EQ(params().last_read, 0u) << "what the guest read is gone with the pass";
}

// Device reads and watchdog stops are mixed to show that they add up in one count. Each round
// makes two faults, so the status is still ready after 2, 4 and 6, and the fourth round reaches 8.
TEST_F(RenderPassEngine, EightSummedFaultsDisablePasses) {
    // Keeps the four spinning passes short, since each would otherwise use up the full budget of
    // 8000000 cycles.
    set_switch("PSX_RENDER_PASS_WATCHDOG", "1000");
    const RenderPassRequest r = request();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pass(RP_READ_CDROM), 0);
        EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_forever, this, RENDER_PASS_EYE_PLAIN), 0);
        if (i < 3) EXPECT_EQ(render_pass_status_pass(), 0u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: render passes disabled for this session after 8 faults\n"), std::string::npos);
    size_t rolled = 0;
    // Each search starts one character past the last hit, so the loop moves on and ends when no
    // further rollback line is found.
    for (size_t at = err.find("rolled back"); at != std::string::npos; at = err.find("rolled back", at + 1)) ++rolled;
    EXPECT_EQ(rolled, 4u) << "the first four faults print";
    const RenderPassStats s = stats();
    EXPECT_EQ(s.aborted, 8u);
    EXPECT_EQ(s.disabled, 1);
    for (u32 kind : {RENDER_PASS_PLAIN, RENDER_PASS_STEREO_EYE, RENDER_PASS_LOCAL_VIEW})
        EXPECT_EQ(render_pass_status(kind), RENDER_PASS_DISABLED);
    EXPECT_EQ(pass(RP_DRAW_QUAD), 0);
    EXPECT_STREQ(stats().failure_reason, "status");
    // This reset clears statistics but must not lift the disabled state.
    render_pass_reset();
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_DISABLED) << "for the rest of the run";
}

TEST_F(RenderPassEngine, EightRefusedVramWritesInOnePassDisablePassesAtOnce) {
    // The program repeats its fill as often as this says. The fake backend reports each fill
    // outside the rectangle as a leak, so one aborted pass brings eight faults and reaches the
    // limit alone.
    params().fills = 8;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(RP_FILL_OUTSIDE), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rolled back (VRAM write outside the pass rect)"), std::string::npos) << err;
    EXPECT_NE(err.find("disabled for this session after 8 faults"), std::string::npos) << err;
    const RenderPassStats s = stats();
    EXPECT_EQ(s.vram_leaks, 8u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_DISABLED);
}

TEST_F(RenderPassEngine, DeviceStoresAreFilteredAndCountedOnce) {
    // The bus keeps these counters itself, so they are cleared first. Otherwise refusals from
    // earlier work would be added to the single one expected below.
    mem_render_pass_refusals_reset();
    Inside in{text_end, RP_STORE_DEVICES};
    const u64 gpu_before = gpu_state_hash();
    const RenderPassRequest r = request();
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_and_look, &in, RENDER_PASS_EYE_PLAIN), 1);
    EXPECT_NE(in.gpu_hash, gpu_before) << "the GP0 draw mode word was performed";
    const RenderPassStats s = stats();
    EXPECT_EQ(s.dropped_spu, 1u);
    EXPECT_EQ(s.dropped_gpu, 1u) << "GP1 0x00";
    // The counts are unsigned, so a sum of 0 shows in one check that none of the four was raised.
    EXPECT_EQ(s.dropped_cd + s.dropped_timer + s.dropped_dma + s.dropped_other, 0u);
    EXPECT_EQ(mem_render_pass_refusals(RENDER_PASS_DROP_SPU), 1u) << "the bus's counters are the statistics'";
    render_pass_reset();
    EXPECT_EQ(stats().dropped_spu, 0u);
}

// The phase is a fraction of 65536, so a plain pass accepts 1 to 65535 and refuses both 0 and
// 65536. The eye value -3 skips that check. A refused request must not reach the callback, and
// each one adds to argument_refused.
TEST_F(RenderPassEngine, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        const char* meaning;
        int eye;
        u32 alpha;
        u16 w;
        u32 size;
        bool accepted;
    };
    const Case cases[] = {
        {"plain pass at phase 0", RENDER_PASS_EYE_PLAIN, 0, 64, 16, false},
        {"plain pass at phase 1.0", RENDER_PASS_EYE_PLAIN, 65536, 64, 16, false},
        {"plain pass at the last phase", RENDER_PASS_EYE_PLAIN, 65535, 64, 16, true},
        {"unchecked plain pass at phase 0", -3, 0, 64, 16, true},
        {"zero width", RENDER_PASS_EYE_PLAIN, 1, 0, 16, false},
        {"short record", RENDER_PASS_EYE_PLAIN, 1, 64, 15, false},
    };
    u64 refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        RenderPassRequest r = request(c.alpha);
        r.w = c.w;
        r.struct_size = c.size;
        entry = RP_DRAW_QUAD;
        // The flag belongs to the fixture and is not cleared by a pass, so a row would otherwise
        // see the result of the row before it.
        callback_ran = false;
        EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, run_entry, this, c.eye), c.accepted ? 1 : 0);
        EXPECT_EQ(callback_ran, c.accepted);
        refused += c.accepted ? 0 : 1;
        const RenderPassStats s = stats();
        EXPECT_EQ(s.argument_refused, refused);
        if (!c.accepted) EXPECT_STREQ(s.failure_reason, "arguments");
    }
    const RenderPassRequest r = request();
    EXPECT_EQ(render_pass_execute(nullptr, &r, run_entry, this, RENDER_PASS_EYE_PLAIN), 0);
    EXPECT_EQ(render_pass_execute(&cpu.ctx, nullptr, run_entry, this, RENDER_PASS_EYE_PLAIN), 0);
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, nullptr, this, RENDER_PASS_EYE_PLAIN), 0);
    // The table holds four refused rows and the three null arguments add one each, so the total is
    // 7.
    EXPECT_EQ(stats().argument_refused, refused + 3);
}

// Takes the refusals in the order the engine meets them: first the status, then the backend's
// begin. Each has its own counter and reason.
TEST_F(RenderPassEngine, StatusAndBackendRefusals) {
    fake_pass_side().unavailable = RENDER_PASS_REFUSED;
    EXPECT_EQ(pass(RP_DRAW_QUAD), 0);
    RenderPassStats s = stats();
    EXPECT_EQ(s.status_refused, 1u);
    EXPECT_STREQ(s.failure_reason, "status");
    EXPECT_EQ(s.last_failure.status, RENDER_PASS_REFUSED);

    fake_pass_side().unavailable = 0;
    fake_pass_side().refuse_begin = 1;
    EXPECT_EQ(pass(RP_DRAW_QUAD), 0);
    s = stats();
    EXPECT_EQ(s.begin_refused, 1u);
    EXPECT_STREQ(s.failure_reason, "rect_range") << "the backend's own reason";
    EXPECT_STREQ(s.last_failure.gl.reason, "rect_range");
    EXPECT_EQ(s.last_failure.gl.requested_w, 1) << "the backend's whole record";
    // A begin that was refused opened nothing, so the engine must not call the matching end.
    EXPECT_EQ(fake_pass_side().ends, 0);

    // Netplay: plain passes wait unless overridden; local views need it.
    fake_pass_side().refuse_begin = 0;
    EXPECT_EQ(render_pass_status_local_view(), RENDER_PASS_NOT_NOW);
    netplay_set_session_active_for_tests(1);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_NOT_NOW);
    // The value 5 is stored as 1, so the override acts as a plain on or off.
    EXPECT_EQ(render_pass_set_override(5), 1);
    EXPECT_EQ(render_pass_override(), 1);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_READY);
    EXPECT_EQ(render_pass_status_local_view(), RENDER_PASS_READY);
}

TEST_F(RenderPassEngine, WithoutARendererSidePassesAreNotSetUp) {
    // Undoes what SetUp installed. The status must then name the absent backend, and a request
    // must fail with that same status in its failure record.
    render_pass_set_backend(nullptr);
    EXPECT_EQ(render_pass_status_pass(), RENDER_PASS_NOT_SET_UP);
    EXPECT_EQ(pass(RP_DRAW_QUAD), 0);
    EXPECT_EQ(stats().last_failure.status, RENDER_PASS_NOT_SET_UP);
}

#else
FIXTURE_MISSING(RenderPassEngine, "the render-pass test program (KELVANE_RENDERPASS_EXE)")
#endif

}  // namespace
}  // namespace render_pass_engine_test
