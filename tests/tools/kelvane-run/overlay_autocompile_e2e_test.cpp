// The overlays sample compiled while it runs, with the tcc tier (see
// overlay_autocompile_run.h).
#include "overlay_autocompile_run.h"

namespace overlay_autocompile_e2e_test {

TEST(OverlayAutocompileSample, TccBuildsWhileTheGameRunsAndTheNextStartRunsNatively) {
    overlay_autocompile_run::check_compiled_while_running("tcc");
}

}  // namespace overlay_autocompile_e2e_test
