// The same build as the end-to-end test with gcc (-O1): slower to build.
#include "bios_module_demo.h"

namespace {

TEST(BiosModuleBuild, GccModuleRunsTheDemoLikeTheBuiltInBiosAndIsCached) {
    bios_module_demo::expect_module_runs_like_the_builtin("bios_module_gcc", {"gcc", "tcc", "as", "ld"}, "gcc");
}

}  // namespace
