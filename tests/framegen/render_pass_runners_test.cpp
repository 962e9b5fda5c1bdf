// The runners on the render-pass engine: planning arguments, the multi-view
// runner, the local-view runner, stereo pairs, and the callback's services.
#include "render_pass_machine.h"

#include "core/cpu/budget.h"
#include "core/gte/gte_view.h"
#include "framegen/render_pass_diag.h"
#include "framegen/render_pass_internal.h"
#include "modules/overlay/overlay_nesting.h"
#include "shell/netplay/netplay.h"
#include "gl/present/present_blend.h"
#include "shell/shell_service.h"

#include <cstring>
#include <string>
#include <vector>

#include "fixture_missing.h"

namespace render_pass_runners_test {
namespace {

#ifdef KELVANE_RENDERPASS_EXE

// Returns a copy taken at the moment of the call. A test that goes on running passes has to call
// it again to see the counters move.
RenderPassStats pass_stats() {
    RenderPassStats s{};
    render_pass_stats_copy(&s);
    return s;
}

StereoStats stereo_stats() {
    StereoStats s{};
    stereo_stats_copy(&s);
    return s;
}

class RenderPassRunners : public RenderPassMachine {
protected:
    // The cycle hook, the netplay session flag and the GTE view live outside the fixture object,
    // so a test that sets one would hand it to the next test. They are cleared before the base
    // class tears down the machine.
    void TearDown() override {
        overlay_pending_cycle_hook = nullptr;
        netplay_reset_for_tests();
        gte_view_reset();
        RenderPassMachine::TearDown();
    }

    // The stereo callback: draws the quad, the eye index picking the offset.
    static int draw_eye(CpuContext* ctx, void* user, u32 eye) {
        // The runner takes a plain function, so this is static and gets the fixture back through
        // user. Tests that use it must pass this as the user pointer, as text_end is read from it.
        auto* self = static_cast<RenderPassRunners*>(user);
        // Eye 0 gets x = -3 and eye 1 gets x = 3. The offset has to be in place before the span
        // draws, and the pair test looks for the same two values in published_view.
        render_pass_set_view_offset(eye ? 3 : -3, 0, 0);
        return render_pass_run_span(ctx, RP_ENTRY(RP_DRAW_QUAD), self->text_end);
    }

    RenderPassRequest pair_request(u32 frames = 1) { return request(frames); }
};

// Fixes the ranges: frames runs from 1 to 8, the second argument from 0 to 8, and the output needs
// a buffer with room. A call outside them returns 0 before the planner is reached, which
// plans_asked proves.
TEST_F(RenderPassRunners, PlanningRefusesOutOfRangeFramesWithoutAskingThePlanner) {
    fake_pass_side().plan_phases = {0x8000};
    fake_pass_side().plan_candidates = 1;
    u32 alphas[16];
    EXPECT_EQ(render_pass_plan(0, 0, alphas, 16), 0u);
    EXPECT_EQ(render_pass_plan(9, 0, alphas, 16), 0u);
    EXPECT_EQ(render_pass_plan(1, 9, alphas, 16), 0u);
    EXPECT_EQ(render_pass_plan(1, 0, nullptr, 16), 0u);
    EXPECT_EQ(render_pass_plan(1, 0, alphas, 0), 0u);
    EXPECT_EQ(fake_pass_side().plans_asked, 0);
    // Both arguments at their upper limit still pass, and the single planned phase lands in
    // alphas[0].
    EXPECT_EQ(render_pass_plan(8, 8, alphas, 16), 1u);
    EXPECT_EQ(alphas[0], 0x8000u);
    EXPECT_EQ(fake_pass_side().plans_asked, 1);
    // Candidates but nothing planned is a refused plan.
    fake_pass_side().plan_phases.clear();
    EXPECT_EQ(render_pass_plan(1, 0, alphas, 16), 0u);
    const RenderPassStats s = pass_stats();
    EXPECT_EQ(s.plans, 1u);
    EXPECT_EQ(s.planned, 1u);
    // Two calls got as far as the planner with one candidate each, so wanted is 2. Only the first
    // yielded a phase, hence one plan and one refusal; the five calls with bad arguments are not
    // counted as refused.
    EXPECT_EQ(s.wanted, 2u);
    EXPECT_EQ(s.refused, 1u);
}

TEST_F(RenderPassRunners, MultiviewRunsOnePassPerPlannedPhaseIntoOneGeneration) {
    fake_pass_side().plan_phases = {0x4000, 0x8000, 0xC000};
    fake_pass_side().plan_candidates = 3;
    const RpParams& p = params();
    RenderPassMultiviewRequest r{20, 1, 0, p.rect_x, p.rect_y, p.rect_w, p.rect_h};
    entry = RP_DRAW_QUAD;
    // The callback has a single user pointer, so this bundles the fixture, needed for text_end,
    // with the list of phases seen.
    struct Seen {
        RenderPassRunners* self;
        std::vector<u32> alphas;
    } seen{this, {}};
    auto cb = [](CpuContext* ctx, void* user, u32 alpha) {
        auto* s = static_cast<Seen*>(user);
        s->alphas.push_back(alpha);
        return render_pass_run_span(ctx, RP_ENTRY(RP_DRAW_QUAD), s->self->text_end);
    };
    // The return value is the number of passes run: three phases give three callbacks in plan
    // order and three begins on the backend, all from one plan.
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, cb, &seen), 3);
    EXPECT_EQ(seen.alphas, (std::vector<u32>{0x4000, 0x8000, 0xC000}));
    EXPECT_EQ(fake_pass_side().begins, 3);
    EXPECT_EQ(fake_pass_side().last_end_alpha, 0xC000u) << "each image is stored at its phase";
    const RenderPassStats s = pass_stats();
    EXPECT_EQ(s.passes, 3u);
    EXPECT_EQ(s.plans, 1u);

    // Only the first pass of a plan opens a generation.
    fake_pass_side() = FakePassSide{};
    fake_pass_side().plan_phases = {0x4000, 0x8000};
    struct Opens {
        std::vector<int> planned;
    };
    // A lambda converted to a plain function pointer cannot capture, so the record it writes to
    // has to be static. It is cleared by hand because a static keeps its contents if the test is
    // repeated in one process.
    static Opens opens;
    opens.planned.clear();
    // Static as well, so that the address handed to render_pass_set_backend stays valid after the
    // test body returns.
    static RenderPassBackend watching;
    // Starts as a copy of the fake backend and replaces pass_begin alone. The replacement notes
    // the open flag and then forwards to the fake, so passes go on working as before.
    watching = fake_render_pass_backend();
    watching.pass_begin = [](s32 x, s32 y, s32 w, s32 h, int open, int frames, int reuse) {
        opens.planned.push_back(open);
        return fake_render_pass_backend().pass_begin(x, y, w, h, open, frames, reuse);
    };
    render_pass_set_backend(&watching);
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, cb, &seen), 2);
    // The pass at 0x4000 begins with open = 1 and the one at 0x8000 with open = 0, so both images
    // belong to the same generation.
    EXPECT_EQ(opens.planned, (std::vector<int>{1, 0}));

    // Frames 0 stops before planning; frames 9 is refused by the plan.
    const int asked = fake_pass_side().plans_asked;
    r.frames = 0;
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, cb, &seen), 0);
    r.frames = 9;
    EXPECT_EQ(render_pass_multiview_run(&cpu.ctx, &r, cb, &seen), 0);
    EXPECT_EQ(fake_pass_side().plans_asked, asked);
}

// Walks one request through three outcomes: no session, bad arguments, success. The counters build
// up over all three, so the order of the calls matters to the numbers at the end.
TEST_F(RenderPassRunners, ALocalViewNeedsANetplaySession) {
    const RenderPassRequest r = request();
    entry = RP_DRAW_QUAD;
    EXPECT_EQ(render_pass_status_local_view(), RENDER_PASS_NOT_NOW);
    EXPECT_EQ(render_pass_run(&cpu.ctx, &r, run_entry, this), 0);
    RenderPassStats s = pass_stats();
    // A view turned away for lack of a session still counts as an attempt, although the callback
    // is never entered.
    EXPECT_EQ(s.local_attempts, 1u);
    EXPECT_EQ(s.last_failure.status, RENDER_PASS_NOT_NOW);
    EXPECT_FALSE(callback_ran);

    RenderPassRequest wide = r;
    // There is still no session here, yet the reason given is "arguments": the rectangle is
    // checked before the session.
    wide.x = 1000;
    EXPECT_EQ(render_pass_run(&cpu.ctx, &wide, run_entry, this), 0);
    EXPECT_STREQ(pass_stats().failure_reason, "arguments");

    netplay_set_session_active_for_tests(1);
    EXPECT_EQ(render_pass_run(&cpu.ctx, &r, run_entry, this), 1);
    s = pass_stats();
    EXPECT_EQ(s.local_views, 1u);
    // Three attempts: without a session, with x = 1000, and the one that ran. Only the last adds
    // to local_views and only the second to argument_refused.
    EXPECT_EQ(s.local_attempts, 3u);
    EXPECT_EQ(s.argument_refused, 1u);
    EXPECT_EQ(render_pass_local_view_running(), 0);
}

TEST_F(RenderPassRunners, AStereoPairIsPublishedWithEachEyesView) {
    const RenderPassRequest r = pair_request();
    EXPECT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, this), 1);
    const StereoStats st = stereo_stats();
    EXPECT_EQ(st.pairs, 1u);
    EXPECT_EQ(st.last_pair_id, 1u);
    EXPECT_EQ(fake_pass_side().published, 1);
    EXPECT_EQ(fake_pass_side().eyes_ended, (std::vector<int>{0, 1}));
    EXPECT_EQ(fake_pass_side().published_view[0][0], -3);
    EXPECT_EQ(fake_pass_side().published_view[1][0], 3);
    // Both eyes run the same quad from the same guest state, so a difference in cycles would mean
    // that the first eye left something behind for the second.
    EXPECT_EQ(st.eye_cycles[0], st.eye_cycles[1]);
    // Starting at 1 makes the 0 below proof that gte_view_offset wrote the value.
    s32 x = 1, y = 1, z = 1;
    gte_view_offset(&x, &y, &z);
    EXPECT_EQ(x, 0) << "the view offset went back with the pass";
    EXPECT_EQ(render_pass_status_stereo(), RENDER_PASS_READY);
}

TEST_F(RenderPassRunners, GuestTimeMovingBetweenTheEyesFailsThePair) {
    // Compiled overlay code settling its cycles before a pass moves guest
    // time outside the checkpoint.
    overlay_pending_cycle_hook = [](u32, u32) { guest_clock.cycles += 10; };
    const RenderPassRequest r = pair_request();
    EXPECT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, this), 0);
    const StereoStats st = stereo_stats();
    EXPECT_STREQ(st.last_failure, "checkpoint_changed");
    EXPECT_EQ(st.failed, 1u);
    // The first eye goes through, and the change is pinned on index 1, the second eye. Nothing is
    // published, so a pair never appears with only one good eye.
    EXPECT_EQ(st.last_failed_eye, 1);
    EXPECT_STREQ(st.last_failed_reason, "checkpoint_changed");
    EXPECT_EQ(fake_pass_side().published, 0);
}

TEST_F(RenderPassRunners, StereoArgumentsAndShedding) {
    for (u32 frames : {0u, 9u}) {
        const RenderPassRequest r = pair_request(frames);
        EXPECT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, this), 0);
        EXPECT_STREQ(stereo_stats().last_failure, "arguments");
    }
    EXPECT_EQ(stereo_stats().refused, 2u);

    // Pairs over 80 % of their frame budget: 29 are shed, the 30th runs.
    render_pass_state().stereo.avg_pair_ms = 1000.0;
    const RenderPassRequest r = pair_request(1);
    // A shed call returns 0 like a refused one, but it is counted under shed and never begins a
    // pass on the backend.
    for (int i = 0; i < 29; ++i) EXPECT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, this), 0);
    EXPECT_EQ(stereo_stats().shed, 29u);
    EXPECT_EQ(fake_pass_side().begins, 0);
    // This call runs although the stored average was far over budget, so pairs goes to 1 and shed
    // stays at 29.
    EXPECT_EQ(render_pass_run_stereo(&cpu.ctx, &r, draw_eye, this), 1);
    EXPECT_EQ(stereo_stats().shed, 29u);
    EXPECT_EQ(stereo_stats().pairs, 1u);
}

TEST_F(RenderPassRunners, EyeTransformsAreCheckedBeforeTheyReachTheGte) {
    // The eye record as raw words, so a case can spoil any one of them by index: 19 words of 4
    // bytes make 76 bytes, the size that word 0 has to state.
    struct Eye {
        s32 w[19];
    };
    Eye good{};
    good.w[0] = 76;
    // Words 1 to 9 are the 3x3 rotation with 4096 as 1.0, so setting 1, 5 and 9 gives the
    // identity. Word 10 is the x translation and word 13 the mode.
    good.w[1] = good.w[5] = good.w[9] = 4096;
    good.w[10] = -200;
    good.w[13] = 1;
    good.w[15] = good.w[16] = 0x10000;
    struct Case {
        const char* meaning;
        int word;
        s32 value;
    };
    // Each entry changes one word of the good record, so a refusal can only come from that word.
    // 4097 and -4097, for instance, lie one step beyond the 4096 that the good record uses.
    const Case bad[] = {{"rotation 4097", 2, 4097},     {"rotation -4097", 9, -4097}, {"translation", 11, 65537},
                        {"short record", 0, 75},        {"mode 2", 13, 2},           {"limit word", 14, 65536},
                        {"mode 1 scale 0", 16, 0}};
    struct Run {
        const Eye* eye;
        int result;
    };
    // Runs inside the pass, as the transform is refused outside one. It saves the GTE view state
    // on both sides of the call and folds what it finds into run->result.
    auto install = [](CpuContext*, void* user, u32) {
        Run* run = static_cast<Run*>(user);
        GteViewState before{}, after{};
        gte_save_view_state(&before);
        run->result = render_pass_set_eye_transform(run->eye);
        gte_save_view_state(&after);
        // -1 marks a refusal that changed the state all the same. On the next line -2 marks an
        // accepted record whose rotation or x translation of -200 did not arrive.
        if (!run->result && std::memcmp(&before, &after, sizeof before) != 0) run->result = -1;
        if (run->result == 1) run->result = after.matrix[0] == 4096 && after.offset[0] == -200 ? 1 : -2;
        // Succeeds whatever the transform call said, so the ASSERT on render_pass_execute judges
        // the pass and run.result judges the transform.
        return 1;
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.meaning);
        Eye e = good;
        e.w[c.word] = c.value;
        // 9 is a result the callback cannot leave behind, so a callback that never ran shows up as
        // a failure.
        Run run{&e, 9};
        const RenderPassRequest r = request();
        ASSERT_EQ(render_pass_execute(&cpu.ctx, &r, install, &run, RENDER_PASS_EYE_PLAIN), 1);
        EXPECT_EQ(run.result, 0) << "refused, GTE view state untouched";
    }
    Run run{&good, 9};
    const RenderPassRequest r = request();
    ASSERT_EQ(render_pass_execute(&cpu.ctx, &r, install, &run, RENDER_PASS_EYE_PLAIN), 1);
    EXPECT_EQ(run.result, 1);
    // The record is the one just accepted, so the missing pass is the only ground for refusing it.
    EXPECT_EQ(render_pass_set_eye_transform(&good), 0) << "outside a pass";
    EXPECT_EQ(render_pass_set_view_offset(1, 2, 0), 0) << "outside a pass";
}

TEST_F(RenderPassRunners, ASpanStopsAtAMillionInstructions) {
    EXPECT_EQ(render_pass_run_span(&cpu.ctx, RP_ENTRY(RP_DRAW_QUAD), text_end), 0) << "outside a pass";
    // result starts at -1 to tell a callback that never ran from a span that returned 0.
    struct Span {
        u32 stop;
        int result = -1;
        RunGuestCallResult call{};
    } span{text_end};
    auto spin_once = [](CpuContext* ctx, void* user, u32) {
        Span* s = static_cast<Span*>(user);
        s->result = render_pass_run_span(ctx, RP_ENTRY(RP_SPIN), s->stop);
        // Read straight after the span, while the latest guest call is still the spinning one.
        cpu_run_guest_call_result(&s->call);
        return 0;
    };
    const RenderPassRequest r = request();
    EXPECT_EQ(render_pass_execute(&cpu.ctx, &r, spin_once, &span, RENDER_PASS_EYE_PLAIN), 0);
    EXPECT_EQ(span.result, 0);
    EXPECT_EQ(span.call.reason, static_cast<u32>(RUN_GUEST_BUDGET));
    EXPECT_GE(span.call.instructions, RENDER_PASS_SPAN_INSTRUCTIONS);
    // The span may overshoot its budget by up to two instructions, but it may not stop short of
    // it.
    EXPECT_LE(span.call.instructions, RENDER_PASS_SPAN_INSTRUCTIONS + 2);
    const RenderPassStats s = pass_stats();
    EXPECT_EQ(s.span_failures, 1u);
    EXPECT_EQ(s.discarded, 1u);
    // Running out of budget is counted as a span failure and a discarded pass, not as a watchdog
    // stop.
    EXPECT_EQ(s.watchdog, 0u);
    EXPECT_EQ(s.aborted, 0u) << "a callback that returns 0 is no fault";
}

TEST_F(RenderPassRunners, MultiviewSetTurnsInterpolationToPassesStepByStep) {
    struct Case {
        const char* meaning;
        int flip_shown;
        int result;
        std::vector<const char*> lines;  // in this order
    };
    const Case cases[] = {
        {"no option: display rate", 1, 1,
         {"source = guest frame flips", "blend = hold (render passes supply in-between frames)",
          "display-refresh presentation-only"}},
        {"flip_shown 2 stops after the source", 2, 0, {"source = guest frame flips"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        testing::internal::CaptureStdout();
        EXPECT_EQ(render_pass_multiview_set(nullptr, "feature", "rate", c.flip_shown), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        // The search for each line goes on from where the one before was found, so the right lines
        // in the wrong order fail.
        size_t at = 0, lines = 0;
        for (const char* line : c.lines) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        }
        // Counting newlines catches extra output: with flip_shown 2 exactly one line may appear,
        // so the later steps cannot have run.
        for (char ch : out) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines.size()) << out;
    }
    // RenderPassRunners::TearDown does not reset these two, so the test puts them back itself.
    shell_service_reset();
    present_blend_settings_reset();
}

TEST_F(RenderPassRunners, SettersForwardOnlyTheirValues) {
    // 2 is turned down here as well, which is why the multi-view case above gets no further than
    // its source line with that value.
    EXPECT_EQ(render_pass_set_flip_shown(2), 0);
    EXPECT_EQ(render_pass_set_flip_shown(1), 1);
    EXPECT_EQ(render_pass_set_stereo_presentation(2), 0);
}

#else
FIXTURE_MISSING(RenderPassRunners, "the render-pass test program (KELVANE_RENDERPASS_EXE)")
#endif

}  // namespace
}  // namespace render_pass_runners_test
