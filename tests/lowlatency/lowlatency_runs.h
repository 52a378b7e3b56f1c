// Running repeater and edge_detect against the simulated module, and the checks every run
// shares: the event count from the preloaded shim and the shape of a clean shutdown.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "lowlatency_support.h"

namespace lowlat {

using e2e::FindLine;

struct EventCount {
    long created = -1;
    long open = -1;
};

struct ProgramRun {
    e2e::Result result;
    EventCount events;
};

// The key that ends streaming, sent once the prompt is out and `afterMs` have passed.
inline e2e::Key KeyAfterPrompt(int afterMs) { return e2e::Key{"Press any key to exit...", afterMs, "q"}; }

// Runs `program` with the event-counting shim preloaded. `extraEnv` may set
// E2E_EVENT_FAIL_AT.
inline ProgramRun RunProgram(e2e::Sandbox& box, const std::string& program, const std::string& config,
                             std::vector<e2e::Key> keys,
                             std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    e2e::Run run;
    run.program = program;
    run.config = config;
    run.keys = std::move(keys);
    run.timeoutMs = 60000;
    const std::string eventLog = box.path("events.txt");
    run.env = {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_LOG", eventLog}};
    for (auto& e : extraEnv) run.env.push_back(e);
    ProgramRun r;
    r.result = box.run(run);
    std::string text = e2e::ReadFile(eventLog);
    sscanf(text.c_str(), "created=%ld open=%ld", &r.events.created, &r.events.open);
    return r;
}

// Index of the first trace line starting with `prefix` at or after `from`; npos if none.
inline size_t LastLine(const std::vector<std::string>& trace, const std::string& prefix) {
    for (size_t i = trace.size(); i-- > 0;)
        if (trace[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
}

inline std::string TraceText(const std::vector<std::string>& trace) {
    std::string s;
    for (const auto& l : trace) s += l + "\n";
    return s;
}

// A run that streamed (or tried to) and then shut down: the program cancelled its requests
// once, after the last one was issued; when the interface was released (which closes the
// data handle and cancels whatever is still pending) nothing was left; every event was
// closed; the interface was released last, exactly once.
inline void ExpectCleanShutdown(const ProgramRun& r, long events) {
    const auto& trace = r.result.trace;
    EXPECT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.events.created, events);
    EXPECT_EQ(r.events.open, 0) << "events left open";
    ASSERT_GE(trace.size(), 2u);
    auto pending = r.result.report.find("pending_requests");
    ASSERT_NE(pending, r.result.report.end()) << "no final-state report";
    EXPECT_EQ(pending->second, "0") << "requests still pending at release\n" << TraceText(trace);
    EXPECT_TRUE(e2e::ReleasedOnceLast(trace)) << TraceText(trace);
    EXPECT_EQ(e2e::CountLines(trace, "CloseModule("), 0u);
    ASSERT_EQ(e2e::CountLines(trace, "CancelIo() = "), 1u) << "the program cancels once";
    size_t cancel = FindLine(trace, "CancelIo() = ");
    size_t lastRead = LastLine(trace, "ReadFile(");
    size_t lastWrite = LastLine(trace, "WriteFile(");
    if (lastRead != std::string::npos) {
        EXPECT_LT(lastRead, cancel);
    }
    if (lastWrite != std::string::npos) {
        EXPECT_LT(lastWrite, cancel);
    }
}

}  // namespace lowlat
