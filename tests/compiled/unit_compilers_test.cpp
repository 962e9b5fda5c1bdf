// The generated units (the test ROM in BIOS form, the difftest program in game
// form) compile as plain C99 with tcc and with gcc in strict mode (the
// module-library path builds units with whichever is found).
#include "fixture_missing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Unit {
    const char* name;
    const char* path;
};

const Unit kUnits[] = {
    {"testrom", KELVANE_TESTROM_UNIT},
#ifdef KELVANE_DIFFTEST_UNIT
    {"difftest", KELVANE_DIFFTEST_UNIT},
#endif
};

#ifndef KELVANE_DIFFTEST_UNIT
FIXTURE_MISSING(GeneratedUnitDifftest, "the difftest program's generated unit (KELVANE_DIFFTEST_UNIT)")
#endif

int compile(const std::string& compiler, const std::string& flags, const Unit& unit) {
    const std::string out = (std::filesystem::temp_directory_path() / ("kv_" + std::string(unit.name) + "_unit.o")).string();
    const std::string cmd = compiler + " " + flags + " -I" KELVANE_SOURCE_DIR " -I" KELVANE_SOURCE_DIR "/include -c " +
                            unit.path + " -o " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove(out);
    return rc;
}

TEST(GeneratedUnit, CompilesWithTcc) {
    ASSERT_FALSE(std::string(KELVANE_TCC).empty() || std::string(KELVANE_TCC).find("NOTFOUND") != std::string::npos)
        << "tcc was not found when the build was configured (scripts/install-deps.sh installs it)";
    for (const Unit& u : kUnits) EXPECT_EQ(compile(KELVANE_TCC, "", u), 0) << u.name;
}

TEST(GeneratedUnit, CompilesWithGccAsStrictC99) {
    for (const Unit& u : kUnits)
        EXPECT_EQ(compile("cc", "-std=c99 -Wall -Wextra -Wno-unused-parameter -Wno-unused-function -Werror -O1", u), 0)
            << u.name;
}

}  // namespace
