// m610-wav-player and its write event: made and closed once per playback; when it cannot be
// made, nothing is written and the player ends with status 4, the DAC stopped, rather than
// playing the first request and then waiting without end for completions it cannot see.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness.h"

namespace {

e2e::Result Play(e2e::Sandbox& box, uint32_t frames, const char* failAt) {
    const std::string wav = box.path("a.wav");
    e2e::WriteFile(wav, e2e::SilentWav(frames));
    e2e::Run run;
    run.program = "m610-wav-player";
    run.args = {wav};
    run.config = "trace_io = true\n[[module]]\n";
    run.env = {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_LOG", box.path("events.txt")}};
    if (failAt != nullptr) run.env.push_back({"E2E_EVENT_FAIL_AT", failAt});
    run.timeoutMs = 30000;
    return box.run(run);
}

TEST(PlayerEvent, PlaybackClosesItsEvent) {
    e2e::Sandbox box;
    e2e::Result r = Play(box, 1000, nullptr);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nDone."), std::string::npos) << r.out;
    EXPECT_EQ(e2e::ReadFile(box.path("events.txt")), "created=1 open=0\n");
}

TEST(PlayerEvent, EventThatCannotBeMadeEndsWithStatus4) {
    e2e::Sandbox box;
    // Three requests' worth: without the event the second request would never go out.
    e2e::Result r = Play(box, 70000, "1");
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "CreateEventA() failed (error 8)\n");  // not enough memory
    EXPECT_EQ(r.out.find("Playing"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
    EXPECT_EQ(e2e::CountLines(r.trace, "WriteFile("), 0u);
    // Started, then stopped before the module was closed and the interface released.
    ASSERT_GE(r.trace.size(), 4u);
    EXPECT_EQ(r.trace[r.trace.size() - 4], "START_DAC() = 1");
    EXPECT_EQ(r.trace[r.trace.size() - 3], "STOP_DAC() = 1");
    EXPECT_EQ(r.trace[r.trace.size() - 2], "CloseModule() = 1");
    EXPECT_EQ(r.trace.back(), "ReleaseInstance() = 1");
    EXPECT_EQ(r.report["dac_running"], "0");
    EXPECT_EQ(r.report["pending_requests"], "0");
}

}  // namespace
