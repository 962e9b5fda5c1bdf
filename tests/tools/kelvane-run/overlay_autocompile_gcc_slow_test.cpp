// The overlays sample compiled while it runs, with the gcc tier (see
// overlay_autocompile_run.h).
#include "overlay_autocompile_run.h"

namespace overlay_autocompile_gcc_slow_test {

TEST(OverlayAutocompileSample, GccBuildsWhileTheGameRunsAndTheNextStartRunsNatively) {
    overlay_autocompile_run::check_compiled_while_running("gcc");
}

}  // namespace overlay_autocompile_gcc_slow_test
