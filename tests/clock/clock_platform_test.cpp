// M24_Clock when the system, not the module, fails: its own version information, the device
// library, the acquisition thread and the thread's read events (refused through the fault
// shim preloaded into the program).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clock_texts.h"
#include "harness.h"

namespace {

using namespace clocktexts;

std::string Config(const std::string& model, char revision) {
    return "library_version = \"3.4\"\n[[module]]\nmodel = \"" + model + "\"\nrevision = \"" +
           std::string(1, revision) + "\"\n";
}

e2e::Run ClockRun(const std::string& config, std::vector<std::pair<std::string, std::string>> faults) {
    e2e::Run run;
    run.program = "M24_Clock";
    run.config = config;
    run.env = {{"LD_PRELOAD", e2e::Preload()}};
    for (auto& f : faults) run.env.push_back(std::move(f));
    run.timeoutMs = 30000;
    return run;
}

// Before the library is loaded nothing can be released: the program only says what failed.
TEST(ClockPlatform, NoVersionInformationOrNoLibraryEndsWithStatusOne) {
    struct Case {
        const char* name;
        std::pair<std::string, std::string> fault;
        std::string out;
    } cases[] = {
        // The banner needs the version: nothing comes before the message.
        {"version", {"E2E_VERSION_FAIL", "1"}, " GetFileVersion() --> Bad\n"},
        {"library", {"E2E_LOAD_FAIL", "libqusbapi.so"}, kBanner + " LoadLibrary() --> Bad\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        e2e::Result r = box.run(ClockRun(Config("M610", 'B'), {c.fault}));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.trace.empty()) << r.trace.front();  // the library was never called
    }
}

// The acquisition thread cannot be started: the opened and configured module is released,
// nothing was started, and the module information is never shown.
TEST(ClockPlatform, ThreadThatCannotStartReleasesTheModule) {
    for (const auto& [model, revision] : {std::pair<std::string, char>{"M610", 'B'}, {"M840", 'F'}}) {
        SCOPED_TRACE(model);
        e2e::Sandbox box;
        e2e::Result r = box.run(ClockRun(Config(model, revision), {{"E2E_THREAD_FAIL_AT", "1"}}));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + " ServiceReadThread() --> Bad\n");
        // Configured with the clock output on, then let go.
        EXPECT_EQ(e2e::CountLines(r.trace, "SET_ADC_PARS("), 2u);
        EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC("), 0u);
        EXPECT_EQ(e2e::CountLines(r.trace, "ReadData("), 0u);
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
        EXPECT_EQ(r.report["adc_running"], "0");
    }
}

// The thread polls its requests for completion and never waits on their events, so a read
// event that cannot be made changes nothing: requests keep completing and being queued
// again, and Escape ends the run as usual with every request ended and the other event
// closed.
TEST(ClockPlatform, ReadEventThatCannotBeMadeDoesNotStopAcquisition) {
    for (const char* failAt : {"1", "2"}) {
        for (const auto& [model, revision] : {std::pair<std::string, char>{"M610", 'B'}, {"M840", 'F'}}) {
            SCOPED_TRACE(model + ", event " + failAt);
            e2e::Sandbox box;
            e2e::Run run = ClockRun(Config(model, revision),
                                    {{"E2E_EVENT_FAIL_AT", failAt}, {"E2E_EVENT_LOG", box.path("events.txt")}});
            // Escape once the indicator has run for 1.2 s: by then the first request of either
            // model (655 ms of samples on the M840) has completed.
            run.keys = {{" ............\r", 0, "\x1b"}};
            e2e::Result r = box.run(run);
            ASSERT_FALSE(r.timedOut) << r.out;
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_TRUE(e2e::EndsWith(r.out, kDone)) << r.out;
            // A third request is queued only after the first one completed.
            EXPECT_GE(e2e::CountLines(r.trace, "ReadData("), 3u);
            EXPECT_EQ(r.report["adc_running"], "0");
            EXPECT_EQ(r.report["pending_requests"], "0");
            EXPECT_EQ(e2e::ReadFile(box.path("events.txt")), "created=1 open=0\n");
        }
    }
}

}  // namespace
