// sine_out when the write's event cannot be made: the wait for the period's write fails,
// the write is cancelled and awaited, and the program ends without starting the DAC.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(SineOutEvent, WriteWithoutItsEventFailsTheWaitAndEndsCleanly) {
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "sine_out";
    run.args = {"-a0", "1", "-a1", "1", "-phi", "0"};
    run.config = "trace_io = true\n[[module]]\n";
    run.env = {{"LD_PRELOAD", e2e::Preload()},
               {"E2E_EVENT_FAIL_AT", "1"},
               {"E2E_EVENT_LOG", box.path("events.txt")}};
    run.timeoutMs = 30000;
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // Waiting on no event at all: the invalid handle (6).
    EXPECT_EQ(r.out,
              "Connected to M610 (S/N 610A0001).\nCalibration coeffs:\n"
              "ch0\toffset = 0.000000\tscale = 1.000000\nch1\toffset = 0.000000\tscale = 1.000000\n"
              "WaitForSingleObject failed (error 6).\n");
    // The period's write (4000 frames, 16128 bytes) went out and was cancelled (the module
    // may have taken it whole already), and it had ended before the interface was released.
    EXPECT_EQ(e2e::CountLines(r.trace, "WriteFile(bytes=16128) = pending 1"), 1u);
    EXPECT_EQ(e2e::CountLines(r.trace, "CancelIo("), 1u);
    EXPECT_EQ(e2e::CountLines(r.trace, "START_DAC("), 0u);
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    EXPECT_EQ(r.report["pending_requests"], "0");
    EXPECT_EQ(r.report["dac_running"], "0");
    EXPECT_EQ(e2e::ReadFile(box.path("events.txt")), "created=0 open=0\n");
}

}  // namespace
