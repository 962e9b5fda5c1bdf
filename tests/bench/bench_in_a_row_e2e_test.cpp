// Benchmarks run one after the other in one process, as `bench` without
// arguments runs them all: each must leave the machine as it found it. The
// pair here is the one that crashed: the dispatcher passes left the entry
// traces' last stack pointer behind, and the trace benchmark's dispatches
// through an empty context then read guest memory through it.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BenchInARow, TheDispatcherPassesThenTheCoreTracesBothReport) {
    const ProcessResult r = process_run({KELVANE_BENCH_PROGRAM, "compiled/dispatcher_passes", "dbg/core_traces"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("compiled/dispatcher_passes: dispatcher passes per second = "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dbg/core_traces: fntrace_dump of 4096 entries = "), std::string::npos) << r.out;
}

}  // namespace
