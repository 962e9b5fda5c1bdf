// The kelvane program in a window on the test's display with dynamic
// resolution on and a level forced: the GL start names the level range, the
// set-up switches the 4x target to 2x at once, and its line follows.
#include "tests/shell/kelvane_child.h"

namespace dynres_window_gl_test {
namespace {

class DynresWindow : public kelvane_child::KelvaneFolder {
protected:
    void SetUp() override {
        KelvaneFolder::SetUp();
        keep_display_ = true;
    }
};

TEST_F(DynresWindow, AForcedLevelSwitchesTheWindowedRunAtStart) {
    add_demo();
    std::string text;
    const int status = run_until({}, "kelvane runtime: executing from PC=0xBFC00000\n", 600, &text,
                                 {"SDL_AUDIODRIVER=dummy", "PSX_INTERNAL_RESOLUTION=960", "PSX_DYNRES=1",
                                  "PSX_DYNRES_MIN=native", "PSX_DYNRES_FORCE=2", "PSX_DYNRES_TIMING=1"});
    EXPECT_EQ(status, 0) << text;
    expect_in_order(text, {
                              "kelvane: GL dynamic resolution: levels 1x..4x (surfaces allocated at the level, "
                              "ceiling 4x)\n",
                              "kelvane: GL GPU pipeline ready (internal scale 4x, ",
                              "kelvane: dynamic resolution 4x -> 2x in ",
                              "kelvane: dynamic resolution on: 1x..4x (240..960 lines)\n",
                              "kelvane runtime: executing from PC=0xBFC00000\n",
                          });
}

}  // namespace
}  // namespace dynres_window_gl_test
