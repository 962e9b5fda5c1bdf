// The compiled demo against the interpreter: every compiled game dispatch of
// the boot and the first frames of the scene is replayed from its entry state
// against the memory trace of the compiled run, and none differs.
#include "verify_support.h"

namespace {

TEST(DemoVerify, CompiledDispatchesOfTheFirstFramesMatchTheInterpreter) {
    expect_clean_verification(run_verified_demo(240));
}

}  // namespace
