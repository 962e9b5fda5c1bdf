// Child runs of the kelvane program on the test's display: a windowed run
// on the OpenGL presentation, the hidden OpenGL run, and the hidden run that refuses to fall back.
#include "kelvane_child.h"

namespace kelvane_window_gl_test {
namespace {

// Runs a copy of the program with the display left visible to it and checks how its OpenGL
// start-up goes. The two runs that should succeed use run_until, which merges both output streams,
// waits for the line that announces execution and then sends SIGTERM. The run that should fail
// ends by itself, so it uses run, which keeps the streams apart and lets the test check which one
// carries each message.
class KelvaneWindow : public kelvane_child::KelvaneFolder {
protected:
    void SetUp() override {
        KelvaneFolder::SetUp();
        // Has to be set before a run starts, because the base class reads it while preparing the
        // child's environment and removes DISPLAY when it is false.
        keep_display_ = true;
    }
};

TEST_F(KelvaneWindow, WindowedRunPresentsThroughOpenGlAndEndsOnSigterm) {
    add_demo();
    std::string text;
    const int status =
        run_until({}, "kelvane runtime: executing from PC=0xBFC00000\n", 600, &text, {"SDL_AUDIODRIVER=dummy"});
    // The time limit also ends the run with SIGTERM, so the status alone does not show that
    // execution began; the last entry of the list below does.
    EXPECT_EQ(status, 0) << text;
    expect_in_order(text, {
                              "kelvane runtime: loading BIOS from ",
                              "kelvane: renderer backend requested: opengl\n",
                              "BRASKEL_PRECISION geometry=",
                              "kelvane: GL GPU pipeline ready (internal scale 1x",
                              "BRASKEL_DISPLAY renderer=opengl requested_scale=1 ",
                              "BRASKEL_RENDERER geometry=",
                              "kelvane runtime: executing from PC=0xBFC00000\n",
                          });
    EXPECT_EQ(text.find("headless"), std::string::npos) << text;
}

// A driver that offers no 3.3 core context: the GL start-up fails and the
// hidden run refuses the software fallback.
TEST_F(KelvaneWindow, HiddenOpenGlRefusesToFallBack) {
    // Mesa's override makes the driver report version 3.1, below the 3.3 core context that is
    // needed. No demo is added, since the run ends before anything executes.
    const ProcessResult r = run({"--headless-opengl"}, 30, {"MESA_GL_VERSION_OVERRIDE=3.1"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvane: GL context creation failed ("), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kelvane: hidden OpenGL validation unavailable; refusing fallback\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("kelvane: renderer backend requested: "), std::string::npos) << r.out;
    // These two lines would appear if the run had gone on in software after the failure.
    EXPECT_EQ(r.out.find("headless frontend enabled"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("executing from"), std::string::npos) << r.out;
}

TEST_F(KelvaneWindow, HiddenOpenGlRunsOnTheGlRenderer) {
    add_demo();
    std::string text;
    const int status = run_until({"--headless-opengl"}, "kelvane runtime: executing from PC=0xBFC00000\n", 600, &text,
                                 {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(status, 0) << text;
    // The request line ends in "(hidden context)" here, while the windowed run prints the bare
    // backend name, so the two paths can be told apart.
    expect_in_order(text, {
                              "kelvane: renderer = opengl (opengl)\n",
                              "kelvane: renderer backend requested: opengl (hidden context)\n",
                              "kelvane: OpenGL context created (",
                              "kelvane: GL GPU pipeline ready (internal scale 1x, ",
                              "kelvane: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n",
                              "kelvane runtime: executing from PC=0xBFC00000\n",
                          });
}

}  // namespace
}  // namespace kelvane_window_gl_test
