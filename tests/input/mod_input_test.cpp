// Mod input hooks: what a source, a transform and a policy hand back is
// checked, replaced when invalid, and reported at the agreed rate.
#include "input/mod_input.h"

#include "host_input_fixture.h"
#include "shell/controller_service.h"

#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class ModInput : public HostInputTest {};

// The callbacks are plain function pointers without a context argument, so tests script their
// answers and count their calls through globals.
int g_calls = 0;
ModControllerSourceState g_source_answer{};

// Returning 1 says that a state was delivered; whether it is valid is for the caller to check.
int scripted_source(ModControllerSourceState* s) {
    ++g_calls;
    *s = g_source_answer;
    return 1;
}

// Starts from a zeroed state, so what a test sees in it was put there by the poll. neutral reports
// the single frame that follows the removal of a source.
ModControllerSourceState poll(u32 player, int* result, int* neutral) {
    ModControllerSourceState s{};
    *result = mod_input_poll_source(player, &s, neutral);
    return s;
}

TEST_F(ModInput, DigitalSourceDeliversCentredSticks) {
    // The fields are struct size, buttons, lx, ly, rx, ry and analog. With analog at 0 the stick
    // values are replaced by the centre, 128, although they are in range.
    g_source_answer = {28, 0xFFFE, 0, 255, 10, 20, 0};
    ASSERT_EQ(mod_input_register_source(1, scripted_source), 1);
    // neutral starts at 1, so the check for 0 shows that the poll writes it.
    int result = 0, neutral = 1;
    const ModControllerSourceState s = poll(1, &result, &neutral);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(neutral, 0);
    EXPECT_EQ(s.buttons, 0xFFFEu);
    EXPECT_EQ(s.lx, 128u);
    EXPECT_EQ(s.ly, 128u);
    EXPECT_EQ(s.rx, 128u);
    EXPECT_EQ(s.ry, 128u);
}

TEST_F(ModInput, InvalidSourceStateIsNeutralAndReportedEvery600th) {
    // 0x10000 needs a 17th bit, while the pad word has 16. The size, the sticks and the analog
    // flag are all valid, so the buttons alone spoil this state.
    g_source_answer = {28, 0x10000, 1, 2, 3, 4, 1};
    ASSERT_EQ(mod_input_register_source(0, scripted_source), 1);
    const std::string first =
        "kelvane: mod controller source (player 0) returned an invalid state (struct_size 28, expected 28; buttons "
        "0x10000 lx 1 ly 2 rx 3 ry 4 analog 1); delivering neutral (1 so far)\n";
    const std::string again =
        "kelvane: mod controller source (player 0) returned an invalid state (struct_size 28, expected 28; buttons "
        "0x10000 lx 1 ly 2 rx 3 ry 4 analog 1); delivering neutral (601 so far)\n";
    CaptureStderr();
    for (int frame = 1; frame <= 601; ++frame) {
        // Opens a new frame so that the source is asked again. Without it the later polls would
        // reuse the first answer, and the count would not reach 601.
        mod_input_begin_frame();
        int result = 0, neutral = 0;
        const ModControllerSourceState s = poll(0, &result, &neutral);
        ASSERT_EQ(result, 1) << "frame " << frame;
        // The neutral state has no button pressed, as the bits are active low, and centred sticks
        // with analog on.
        ASSERT_EQ(s.buttons, 0xFFFFu) << "frame " << frame;
        ASSERT_EQ(s.lx, 128u) << "frame " << frame;
        ASSERT_EQ(s.analog, 1u) << "frame " << frame;
    }
    const std::string err = GetCapturedStderr();
    // Comparing the whole output also shows that invalid answers 2 to 600 printed nothing.
    EXPECT_EQ(err, first + again);
}

TEST_F(ModInput, SourceIsPolledOncePerFrame) {
    g_source_answer = MOD_SOURCE_NEUTRAL;
    g_calls = 0;
    ASSERT_EQ(mod_input_register_source(0, scripted_source), 1);
    int result = 0, neutral = 0;
    poll(0, &result, &neutral);
    // The second poll in a frame gets the kept answer, so two readers in one frame see the same
    // input.
    poll(0, &result, &neutral);
    EXPECT_EQ(g_calls, 1);
    mod_input_begin_frame();
    poll(0, &result, &neutral);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(ModInput, RemovedSourceGivesOneNeutralFrameThenNone) {
    // All buttons are held down here, so the neutral frame after the removal is clearly different:
    // it releases them.
    g_source_answer = {28, 0x0000, 1, 2, 3, 4, 1};
    ASSERT_EQ(mod_input_register_source(0, scripted_source), 1);
    int result = 0, neutral = 0;
    poll(0, &result, &neutral);
    ASSERT_EQ(mod_input_register_source(0, nullptr), 1);
    mod_input_begin_frame();
    const ModControllerSourceState s = poll(0, &result, &neutral);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(neutral, 1);
    EXPECT_EQ(s.buttons, 0xFFFFu);
    // The source counts as gone even in the frame that still delivers its neutral state.
    EXPECT_EQ(mod_input_has_source(0), 0);
    mod_input_begin_frame();
    poll(0, &result, &neutral);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(neutral, 0);
    // Players are numbered 0 and 1 here, so 2 is refused.
    EXPECT_EQ(mod_input_register_source(2, scripted_source), 0);
}

TEST_F(ModInput, ResetLeavesOneNeutralFrameForEveryStoredSource) {
    ASSERT_EQ(mod_input_register_source(1, scripted_source), 1);
    // A neutral frame is owed where a source was stored, so player 0 gets nothing and player 1
    // gets one.
    mod_input_reset_sources();
    int result = 0, neutral = 0;
    poll(0, &result, &neutral);
    EXPECT_EQ(result, 0) << "player 0 had no source";
    poll(1, &result, &neutral);
    EXPECT_EQ(neutral, 1);
}

ModPadTransformFrame g_transform_answer{};
// Ignores its input and hands back the scripted frame, valid or not.
int scripted_transform(const ModPadTransformInput*, ModPadTransformFrame* f) {
    *f = g_transform_answer;
    return 1;
}

const ModPadTransformInput INPUT{44, 0, 0xFFF0, 10, 20, 30, 40, 0, 0, 0, 0};

TEST_F(ModInput, TransformReturningAForbiddenTypeIsReplacedByTheNeutralFrame) {
    // allowed_types is a bit mask: 0x9 has bits 0 and 3 set, so types 0 and 3 may be returned. The
    // initial type, 3, is within it.
    const ModPadTransformDesc desc{24, 0x9, 3, 0, scripted_transform};
    ASSERT_EQ(mod_input_register_transform(0, &desc), 1);
    EXPECT_EQ(mod_input_transform_type(0), 3);
    // Type 1 would need bit 1 (0x2) in the mask, which 0x9 does not have.
    g_transform_answer = {40, 0x1234, 1, 0, 0, 0, 0, 0, 0, 0};
    ModPadTransformFrame out{};
    CaptureStderr();
    EXPECT_EQ(mod_input_apply_transform(0, &INPUT, nullptr, &out), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "kelvane: mod pad transform (player 0) returned an invalid frame (struct_size 40, type 1, buttons "
              "0x1234); delivering neutral (1 so far)\n");
    // The replacement has type 0 and not the initial type 3, with no button pressed and sticks at
    // 128.
    const ModPadTransformFrame neutral{40, 0xFFFF, 0, 128, 128, 128, 128, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&out, &neutral, sizeof out), 0);

    g_transform_answer = {40, 0x1234, 3, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(mod_input_apply_transform(0, &INPUT, nullptr, &out), 1);
    EXPECT_EQ(std::memcmp(&out, &g_transform_answer, sizeof out), 0) << "an allowed NeGcon frame passes";
}

TEST_F(ModInput, TransformReturning0LeavesThePadAsItWas) {
    const ModPadTransformDesc desc{24, 0xF, 1, 0,
                                   [](const ModPadTransformInput*, ModPadTransformFrame* f) {
                                       f->buttons = 0;  // scribbled, then declined
                                       return 0;
                                   }};
    ASSERT_EQ(mod_input_register_transform(1, &desc), 1);
    // The values differ from the neutral frame and from the callback's scribble, so the result can
    // only be the pad's own frame.
    const ModPadTransformFrame frame{40, 0xABCD, 1, 1, 2, 3, 4, 0, 0, 0};
    ModPadTransformFrame out{};
    // The call still returns 1, because out holds a frame to use: the one that was passed in.
    EXPECT_EQ(mod_input_apply_transform(1, &INPUT, &frame, &out), 1);
    EXPECT_EQ(std::memcmp(&out, &frame, sizeof out), 0);
}

TEST_F(ModInput, BadTransformRegistrationsAreRejectedWithTheirLine) {
    // The cases in turn: no type allowed, a bit beyond types 0 to 3, an initial type 2 missing
    // from the mask 0x9, and a wrong size together with a null callback.
    struct Case {
        ModPadTransformDesc desc;
        const char* line;
    } cases[] = {
        {{24, 0, 0, 0, scripted_transform},
         "kelvane: mod pad transform (player 1) rejected: struct_size 24 (expected 24), callback set, allowed_types "
         "0x0, initial_type 0\n"},
        {{24, 16, 0, 0, scripted_transform},
         "kelvane: mod pad transform (player 1) rejected: struct_size 24 (expected 24), callback set, allowed_types "
         "0x10, initial_type 0\n"},
        {{24, 0x9, 2, 0, scripted_transform},
         "kelvane: mod pad transform (player 1) rejected: struct_size 24 (expected 24), callback set, allowed_types "
         "0x9, initial_type 2\n"},
        {{20, 0x1, 0, 0, nullptr},
         "kelvane: mod pad transform (player 1) rejected: struct_size 20 (expected 24), callback NULL, allowed_types "
         "0x1, initial_type 0\n"},
    };
    const ModPadTransformDesc good{24, 0x2, 1, 0, scripted_transform};
    ASSERT_EQ(mod_input_register_transform(1, &good), 1);
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(mod_input_register_transform(1, &c.desc), 0);
        EXPECT_EQ(GetCapturedStderr(), c.line);
        EXPECT_EQ(mod_input_transform_type(1), 1) << "the previous registration stays";
    }
}

TEST_F(ModInput, RemovedTransformGivesOneNeutralFrame) {
    const ModPadTransformDesc desc{24, 0xF, 1, 0, scripted_transform};
    ASSERT_EQ(mod_input_register_transform(0, &desc), 1);
    ASSERT_EQ(mod_input_register_transform(0, nullptr), 1);
    // The type is gone at once, while one neutral frame is still due. The second call after the
    // removal returns 0 and supplies no frame.
    EXPECT_EQ(mod_input_transform_type(0), -1);
    ModPadTransformFrame out{};
    EXPECT_EQ(mod_input_apply_transform(0, &INPUT, nullptr, &out), 1);
    EXPECT_EQ(out.buttons, 0xFFFFu);
    EXPECT_EQ(mod_input_apply_transform(0, &INPUT, nullptr, &out), 0);
}

u32 g_policy_answer = 1;
ModControllerPolicyRequest g_request{};
u32 scripted_policy(const ModControllerPolicyRequest* r) {
    // Copies the request so that the test can look at it after the call has returned.
    g_request = *r;
    return g_policy_answer;
}

TEST_F(ModInput, PolicyAnsweringAnInvalidModeKeepsTheModeInForce) {
    // The third argument is the initial mode, 2. The policy itself is first asked by
    // input_apply_controller_policy.
    ASSERT_EQ(shell_set_controller_policy(0, scripted_policy, 2, 1), 1);
    const u8 flags[3] = {1, 1, 0};
    const u8 sticks[4] = {1, 2, 3, 4};
    InputPlayerSlot slot{};
    slot.kind = INPUT_SLOT_KEYBOARD;
    // The valid modes are 1 and 2, so these are the values just outside on either side.
    for (u32 answer : {0u, 3u}) {
        g_policy_answer = answer;
        CaptureStderr();
        EXPECT_EQ(input_apply_controller_policy(0, 1, 2, flags, &slot, 0xFFFF, sticks), 2u);
        EXPECT_EQ(GetCapturedStderr(),
                  "kelvane: mod controller policy returned invalid mode " + std::to_string(answer) + " (player 1)\n");
    }
    g_policy_answer = 1;
    host_->keys[80] = 1;  // left arrow: a d-pad binding of player 1
    // The pad word 0xFFFF has nothing pressed, so dpad_active below has to come from the held key.
    EXPECT_EQ(input_apply_controller_policy(0, 1, 2, flags, &slot, 0xFFFF, sticks), 1u);
    EXPECT_EQ(g_request.struct_size, 48u);
    // player counts from 1 and player_index from 0, so both name the same player.
    EXPECT_EQ(g_request.player, 1u);
    EXPECT_EQ(g_request.player_index, 0u);
    EXPECT_EQ(g_request.mode, 2u);
    EXPECT_EQ(g_request.current_mode, 2u);
    EXPECT_EQ(g_request.dpad_active, 1u);
    EXPECT_EQ(g_request.stick_active, 0u);
    EXPECT_EQ(g_request.rx, 3u);
}

TEST_F(ModInput, ShellSettersRefuseWhatTheyCannotStore) {
    // One bad argument per case: a player beyond 1, a null callback, and a mode beyond 2. These
    // lines print the player index as passed, while the invalid mode message above counts from 1.
    struct Case {
        u32 player;
        ModControllerPolicyFn policy;
        u32 mode;
        const char* line;
    } policies[] = {
        {2, scripted_policy, 1, "kelvane: mod rejected controller-presentation policy (player 2, initial mode 1)\n"},
        {0, nullptr, 1, "kelvane: mod rejected controller-presentation policy (player 0, initial mode 1)\n"},
        {1, scripted_policy, 3, "kelvane: mod rejected controller-presentation policy (player 1, initial mode 3)\n"},
    };
    for (const Case& c : policies) {
        CaptureStderr();
        EXPECT_EQ(shell_set_controller_policy(c.player, c.policy, c.mode, 1), 0);
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
    // The refused call for player 1 must leave no policy behind.
    EXPECT_EQ(mod_input_policy_entry(1)->callback, nullptr);
    CaptureStderr();
    EXPECT_EQ(shell_set_controller_mode_override(1, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "kelvane: mod rejected controller-mode override (player 1, mode 0)\n");
    // -1 means that no override is stored; the refused mode 0 did not change that.
    EXPECT_EQ(mod_input_mode_override(1), -1);
    EXPECT_EQ(shell_set_controller_mode(1, 2), 1);
    EXPECT_EQ(mod_input_mode_override(1), 2);
}

}  // namespace
