// Deliberate divergences found by the lockstep verification: two builds of a
// small program whose generated C was altered at build time. The first
// finding names what differs, with the interpreter's and the compiled value.
#include "kelvane/types.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

struct Finding {
    std::string report;
    std::string field(const std::string& key) const {
        std::smatch m;
        if (!std::regex_search(report, m, std::regex("\"" + key + "\":(\"[^\"]*\"|-?[0-9]+)"))) return "";
        std::string v = m[1];
        return v.front() == '"' ? v.substr(1, v.size() - 2) : v;
    }
};

Finding run_fixture(const char* program) {
    const ProcessResult r = process_run({program, "--bios", KELVANE_BINARY_DIR "/bios/openbios.bin", "--exe",
                                         LOCKSTEP_FIXTURE_EXE, "--frames", "20", "--verify", "1:20"});
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const size_t at = r.out.rfind("{\"found\":");
    EXPECT_NE(at, std::string::npos) << r.out;
    return Finding{at == std::string::npos ? "" : r.out.substr(at)};
}

u32 hex(const std::string& text) { return static_cast<u32>(std::stoul(text, nullptr, 16)); }

TEST(LockstepDivergence, AdduEmittedAsSubuIsARegisterFinding) {
    const Finding f = run_fixture(LOCKSTEP_RUN_addu_as_subu);
    ASSERT_EQ(f.field("found"), "1") << f.report;
    EXPECT_EQ(f.field("kind"), "gpr") << f.report;
    EXPECT_EQ(f.field("reg"), "2") << "v0, the lowest register that differs: " << f.report;
    // The first call: lf_sum(0, 7).
    EXPECT_EQ(f.field("interp_expected"), "0x00000007") << f.report;
    EXPECT_EQ(f.field("compiled_actual"), "0xFFFFFFF9") << f.report;
}

TEST(LockstepDivergence, StoreOfTheWrongRegisterIsAWriteValueFindingAtTheStore) {
    const Finding f = run_fixture(LOCKSTEP_RUN_store_wrong_register);
    ASSERT_EQ(f.field("found"), "1") << f.report;
    EXPECT_EQ(f.field("kind"), "write-val") << f.report;
    // lf_store's third instruction; the first call stores lf_sum(0, 7).
    EXPECT_EQ(hex(f.field("pc")), hex(f.field("entry")) + 8) << f.report;
    EXPECT_EQ(f.field("interp_expected"), "0x00000007") << f.report;
    EXPECT_EQ(f.field("compiled_actual"), "0x00000003") << f.report;
}

}  // namespace
