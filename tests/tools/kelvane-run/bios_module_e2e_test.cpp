// A player's BIOS image built once into a module with tcc and run: the demo
// on it looks and counts exactly as on the built-in BIOS.
#include "bios_module_run.h"

namespace {

TEST(BiosModuleBuild, TccModuleRunsTheDemoLikeTheBuiltInBiosAndIsCached) {
    bios_module_run::expect_module_runs_like_the_builtin("bios_module_tcc", {"tcc"}, "tcc");
}

}  // namespace
