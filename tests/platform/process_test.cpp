// Child processes: separate streams, exit status and signals, the child's
// own environment, the output limit and a program that cannot run.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

ProcessResult shell(const std::string& script, const ProcessOptions& options = {}) {
    return process_run({"/bin/sh", "-c", script}, options);
}

TEST(Process, CollectsBothStreamsAndTheStatus) {
    const ProcessResult r = shell("echo out; echo err >&2; echo more; exit 3");
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "out\nmore\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, MergedStreamsKeepTheirOrder) {
    ProcessOptions merged;
    merged.merge_stderr = true;
    const ProcessResult r = shell("echo one; echo two >&2; echo three", merged);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
    // More than a pipe holds on each stream, written in turns.
    const ProcessResult r = shell("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                                  "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 2000u * 41);
    EXPECT_EQ(r.err.size(), 2000u * 41);

    ProcessOptions limited;
    limited.output_limit = 10;
    limited.discard_stderr = true;
    const ProcessResult cut = shell("echo 0123456789abcdef; echo err >&2", limited);
    EXPECT_EQ(cut.out, "0123456789");
    EXPECT_EQ(cut.err, "");
}

TEST(Process, TheChildGetsItsOwnEnvironment) {
    ::setenv("KELVANE_PROCESS_KEEP", "kept", 1);
    ::setenv("KELVANE_PROCESS_DROP", "dropped", 1);
    ProcessOptions options;
    options.set_env = {"KELVANE_PROCESS_NEW=new value", "KELVANE_PROCESS_KEEP=replaced"};
    options.unset_env = {"KELVANE_PROCESS_DROP"};
    const ProcessResult r =
        shell("echo \"$KELVANE_PROCESS_NEW|$KELVANE_PROCESS_KEEP|${KELVANE_PROCESS_DROP-unset}\"", options);
    EXPECT_EQ(r.out, "new value|replaced|unset\n");
    EXPECT_STREQ(std::getenv("KELVANE_PROCESS_KEEP"), "kept") << "our own environment is untouched";
    EXPECT_EQ(std::getenv("KELVANE_PROCESS_NEW"), nullptr);
    ::unsetenv("KELVANE_PROCESS_KEEP");
    ::unsetenv("KELVANE_PROCESS_DROP");
}

TEST(Process, TheChildRunsInItsOwnWorkingFolder) {
    ProcessOptions options;
    options.working_dir = "/";
    EXPECT_EQ(shell("pwd", options).out, "/\n");
    options.working_dir = "/nonexistent/folder";
    const ProcessResult missing = shell("pwd", options);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("(working folder /nonexistent/folder)"), std::string::npos) << missing.error;
}

TEST(Process, SignalsAndProgramsThatCannotRun) {
    const ProcessResult killed = shell("kill -TERM $$");
    EXPECT_TRUE(killed.started);
    EXPECT_EQ(killed.exit_status, -1);
    EXPECT_EQ(killed.signal, SIGTERM);

    const ProcessResult missing = process_run({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("cannot run /nonexistent/program"), std::string::npos) << missing.error;
    EXPECT_FALSE(process_run({}).started);
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
    const ProcessResult r = process_run({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""});
    EXPECT_EQ(r.out, "a b|$HOME|*||");
}

}  // namespace
