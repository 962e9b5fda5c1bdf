// The longer window of the compiled-against-interpreted oracle: the demo
// skips its intro and walks and turns through the scene for 900 frames.
#include "verify_support.h"

namespace {

TEST(DemoVerifyLong, NineHundredFramesWithPadInputMatchTheInterpreter) {
    expect_clean_verification(
        run_verified_demo(900, {"110:start", "112:none", "250:up,left", "500:up", "700:left"}));
}

}  // namespace
