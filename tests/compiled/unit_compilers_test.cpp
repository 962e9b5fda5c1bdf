// The generated test ROM unit compiles as plain C99 with tcc and with gcc in
// strict mode (the module-library path builds units with whichever is found).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

int compile(const std::string& compiler, const std::string& flags) {
    const std::string out = (std::filesystem::temp_directory_path() / "kv_testrom_unit.o").string();
    const std::string cmd = compiler + " " + flags + " -I" KELVANE_SOURCE_DIR " -I" KELVANE_SOURCE_DIR "/include -c " +
                            KELVANE_TESTROM_UNIT + " -o " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove(out);
    return rc;
}

TEST(GeneratedUnit, CompilesWithTcc) {
    if (std::string(KELVANE_TCC).empty() || std::string(KELVANE_TCC).find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "tcc not found";
    EXPECT_EQ(compile(KELVANE_TCC, ""), 0);
}

TEST(GeneratedUnit, CompilesWithGccAsStrictC99) {
    EXPECT_EQ(compile("cc", "-std=c99 -Wall -Wextra -Wno-unused-parameter -Wno-unused-function -Werror -O1"), 0);
}

}  // namespace
