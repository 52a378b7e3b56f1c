// adc_record when a recording's read events cannot be made: the start is refused before any
// module call or file, the program stays idle, and the next start records into the same
// file number, every sample in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "harness.h"

namespace {

// Inputs 0 and 1 count scans, input 1 from 20000: sample 2k holds k, sample 2k + 1 holds
// 20000 + k.
const std::string kCounters = e2e::CountingInputs(20000);

TEST(AdcRecordReadEvents, StartWithoutItsReadEventsIsRefusedAndTheNextOneRecords) {
    // Start-up makes four events; the first recording's read events are the 5th and 6th.
    for (const char* failAt : {"5", "6"}) {
        SCOPED_TRACE(failAt);
        e2e::Sandbox box;
        e2e::Run run;
        run.program = "adc_record";
        run.config = kCounters;
        run.env = {{"LD_PRELOAD", e2e::Preload()},
                   {"E2E_EVENT_FAIL_AT", failAt},
                   {"E2E_EVENT_LOG", box.path("events.txt")}};
        run.keys = {{"[Esc] - exit\n", 0, "a"},
                    {"ADC: Cannot create read events\n", 0, "a"},
                    {"ADC: data...\n", 0, "\x1b"}};
        run.timeoutMs = 30000;
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("[Esc] - exit\nADC: Cannot create read events\nADC: ADC started\nADC: data...\n"),
                  std::string::npos)
            << r.out;
        const std::string tail = "ADC: ADC stopped\nDone.\n";
        EXPECT_TRUE(e2e::EndsWith(r.out, tail)) << r.out;
        // The refused start made no module call: one recording's worth of calls in all.
        EXPECT_EQ(e2e::CountLines(r.trace, "SET_ADC_PARS("), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC("), 1u);
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
        EXPECT_EQ(r.report["pending_requests"], "0");
        // The recording took the number the refused start never used.
        EXPECT_TRUE(e2e::IsCompleteCounterRecording(e2e::ReadFile(box.workDir + "/adc001.dat")));
        EXPECT_FALSE(std::filesystem::exists(box.workDir + "/adc002.dat"));
        // Four start-up events, the one read event the refused start did make, two more.
        EXPECT_EQ(e2e::ReadFile(box.path("events.txt")), "created=7 open=0\n");
    }
}

}  // namespace
