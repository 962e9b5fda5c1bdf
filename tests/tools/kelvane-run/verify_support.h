// Runs kelvane-run on the demo disc with the function verification window
// over every frame and reads the report it prints at the end.
#pragma once

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

struct VerifyRun {
    ProcessResult process;
    std::string report;  // the JSON line on standard output
};

inline VerifyRun run_verified_demo(unsigned frames, const std::vector<std::string>& pad = {}) {
    std::vector<std::string> argv{KELVANE_RUN_PROGRAM, "--disc", DEMO_DISC_CUE, "--frames", std::to_string(frames),
                                  "--verify", "1:" + std::to_string(frames), "--verify-filter", "0"};
    for (const std::string& step : pad) {
        argv.push_back("--pad");
        argv.push_back(step);
    }
    ProcessOptions options;
    options.unset_env = {"PSX_PRECISE_SLICE", "PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"};
    VerifyRun run;
    run.process = process_run(argv, options);
    const size_t at = run.process.out.rfind("{\"found\":");
    if (at != std::string::npos) run.report = run.process.out.substr(at, run.process.out.find('\n', at) - at);
    return run;
}

// The unsigned number of a member of the report; -1 when absent.
inline long long report_number(const std::string& report, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// No finding, something verified; the six counters go to the test log.
inline void expect_clean_verification(const VerifyRun& run) {
    ASSERT_TRUE(run.process.started) << run.process.error;
    EXPECT_EQ(run.process.exit_status, 0) << run.process.err.substr(run.process.err.size() > 4000 ? run.process.err.size() - 4000 : 0);
    ASSERT_FALSE(run.report.empty()) << run.process.out;
    EXPECT_EQ(report_number(run.report, "found"), 0) << run.report;
    EXPECT_GT(report_number(run.report, "segments_checked"), 0) << run.report;
    for (const char* key : {"segments_checked", "skipped_irq", "skipped_overflow", "skipped_unhandled",
                            "skipped_conflict", "skipped_disabled"})
        std::printf("%s %lld\n", key, report_number(run.report, key));
}
