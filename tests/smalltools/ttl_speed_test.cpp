// ttl_speed end to end against the simulated module: the measurement runs until a key,
// redraws its report line once a second with the average since the start, ends with
// "Stopped", and ends early on a failing TTL_IN or TTL_OUT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// A run of ttl_speed with these arguments and simulator configuration.
e2e::Run TtlSpeedRun(std::vector<std::string> args, std::string config = "") {
    e2e::Run run;
    run.program = "ttl_speed";
    run.args = std::move(args);
    run.config = std::move(config);
    return run;
}

const std::string kHead =
    "Connected to M610 (S/N 610A0001, Fosc = 48 MHz).\n\n"
    "Testing TTL I/O speed, press any key to exit...\n";

struct Report {
    unsigned long cycles, rate;
};

// Splits the text between head and tail into report lines. Each must be exactly
// "\rCycles = %10lu, rate ~= %10lu Hz"; anything else fails the parse.
bool ParseReports(const std::string& body, std::vector<Report>& reports) {
    const std::string prefix = "\rCycles = ", middle = ", rate ~= ", suffix = " Hz";
    const size_t length = prefix.size() + 10 + middle.size() + 10 + suffix.size();
    auto field = [](const std::string& text, unsigned long& value) {
        if (text.find_first_not_of(" 0123456789") != std::string::npos || text.back() == ' ') return false;
        value = std::stoul(text);
        return true;
    };
    for (size_t pos = 0; pos < body.size(); pos += length) {
        const std::string line = body.substr(pos, length);
        Report r{};
        if (line.size() != length || line.compare(0, prefix.size(), prefix) != 0 ||
            line.compare(prefix.size() + 10, middle.size(), middle) != 0 ||
            line.compare(length - suffix.size(), suffix.size(), suffix) != 0 ||
            !field(line.substr(prefix.size(), 10), r.cycles) ||
            !field(line.substr(prefix.size() + 10 + middle.size(), 10), r.rate))
            return false;
        reports.push_back(r);
    }
    return true;
}

TEST(TtlSpeed, ReportsTheAverageRateOnceASecondUntilAKey) {
    e2e::Sandbox box;
    e2e::Run run = TtlSpeedRun({});
    // The first report comes after a second; the key two seconds after it leaves room for
    // the second report even on a loaded machine. Three seconds of the loop would trace
    // millions of calls: the calls are checked in a short run below.
    run.keys = {{"\rCycles", 2000, "q"}};
    run.trace = false;
    const auto start = std::chrono::steady_clock::now();
    e2e::Result r = box.run(run);
    const double runMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.rfind(kHead, 0), 0u) << r.out;
    const std::string tail = "\nStopped\n";
    ASSERT_GE(r.out.size(), kHead.size() + tail.size());
    ASSERT_TRUE(e2e::EndsWith(r.out, tail)) << r.out;
    std::vector<Report> reports;
    ASSERT_TRUE(ParseReports(r.out.substr(kHead.size(), r.out.size() - kHead.size() - tail.size()), reports))
        << r.out;
    ASSERT_GE(reports.size(), 2u);

    for (size_t k = 0; k < reports.size(); k++) {
        SCOPED_TRACE(k);
        const Report& rep = reports[k];
        if (k > 0) {
            EXPECT_GT(rep.cycles, reports[k - 1].cycles);
        }
        // Report k comes at least (k + 1) seconds after the start and before the run ended:
        // the average over that time, rounded, lies between these bounds.
        const double cycles = static_cast<double>(rep.cycles);
        EXPECT_LE(static_cast<double>(rep.rate), cycles / static_cast<double>(k + 1) + 0.5);
        EXPECT_GE(static_cast<double>(rep.rate) + 0.5, cycles * 1000.0 / runMs);
    }

    // The outputs were written with 0 only and never enabled.
    EXPECT_EQ(r.report["ttl_out"], "0");
    EXPECT_EQ(r.report["ttl_enabled"], "0");
}

// A run of a known length (the 2000th TTL_IN fails): every cycle is one TTL_IN and then one
// TTL_OUT of 0, nothing else is called in the loop, and the interface is released last.
TEST(TtlSpeed, EveryCycleIsOneTtlInThenOneTtlOutOfZero) {
    e2e::Sandbox box;
    e2e::Result r = box.run(TtlSpeedRun({}, "[[module]]\n[[fault]]\nop = \"TTL_IN\"\nat = 2000\n"));
    EXPECT_EQ(r.out, kHead + "\nTTL IN error\n\nStopped\n");
    EXPECT_EQ(r.exitCode, 0);
    size_t first = 0;
    while (first < r.trace.size() && r.trace[first].rfind("TTL_", 0) != 0) first++;
    ASSERT_EQ(r.trace.size(), first + 2 * 1999 + 1 + 1);
    for (size_t k = 0; k < 1999; k++) {
        ASSERT_EQ(r.trace[first + 2 * k].rfind("TTL_IN(", 0), 0u) << k;
        ASSERT_EQ(r.trace[first + 2 * k].substr(r.trace[first + 2 * k].size() - 4), " = 1") << k;
        ASSERT_EQ(r.trace[first + 2 * k + 1], "TTL_OUT(value=0x0000) = 1") << k;
    }
    EXPECT_EQ(r.trace[first + 2 * 1999].rfind("TTL_IN(", 0), 0u);
    EXPECT_EQ(r.trace.back(), "ReleaseInstance() = 1");
    EXPECT_EQ(e2e::CountLines(r.trace, "ENABLE_TTL_OUT("), 0u);
}

TEST(TtlSpeed, AKeyBeforeTheFirstCycleEndsWithNoCyclesAndNoReport) {
    e2e::Sandbox box;
    e2e::Run run = TtlSpeedRun({"ignored", "arguments"});
    run.keys = {{"", 0, "xyz"}};  // waiting in the input before the program starts
    e2e::Result r = box.run(run);
    EXPECT_EQ(r.out, kHead + "\nStopped\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(e2e::CountLines(r.trace, "TTL_IN("), 0u);
    EXPECT_EQ(e2e::CountLines(r.trace, "TTL_OUT("), 0u);
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
}

struct Failure {
    const char* what;
    std::string config;
    std::string output;
    size_t ttlIns, ttlOuts;
    bool released;
};

// The connection's failures are in the table of every program that shares it
// (tests/win32/connection_test.cpp).
TEST(TtlSpeed, EndsOnAFailingTtlCall) {
    auto fault = [](const std::string& op, const std::string& when) {
        return "[[module]]\n" + e2e::LibraryFault(op, when + "\n");
    };
    const Failure cases[] = {
        {"TTL_IN fails at once", fault("TTL_IN", "at = 1"), kHead + "\nTTL IN error\n\nStopped\n", 1, 0, true},
        {"TTL_IN fails later", fault("TTL_IN", "at = 500"), kHead + "\nTTL IN error\n\nStopped\n", 500, 499, true},
        {"TTL_OUT fails at once", fault("TTL_OUT", "at = 1"), kHead + "\nTTL OUT error\n\nStopped\n", 1, 1, true},
        {"TTL_OUT fails later", fault("TTL_OUT", "at = 300"), kHead + "\nTTL OUT error\n\nStopped\n", 300, 300, true},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        e2e::Run run = TtlSpeedRun({}, c.config);
        e2e::Result r = box.run(run);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, c.output);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(e2e::CountLines(r.trace, "TTL_IN("), c.ttlIns);
        EXPECT_EQ(e2e::CountLines(r.trace, "TTL_OUT("), c.ttlOuts);
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, c.released));
    }
}

// Pending keys are taken at the end: nothing typed during the run is left for the shell
// (the connection's failures do the same: see the connection table).
TEST(TtlSpeed, ConsumesEveryPendingKeyAtTheEnd) {
    e2e::Sandbox box;
    const std::string keys = box.path("keys");
    const std::string typed = "q\x1b\r\n" + std::string(700, 'k');
    e2e::WriteFile(keys, typed);
    e2e::Run run = TtlSpeedRun({});
    run.stdinFile = keys;
    e2e::Result r = box.run(run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kHead + "\nStopped\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stdinConsumed, static_cast<long>(typed.size()));
    EXPECT_EQ(e2e::CountLines(r.trace, "TTL_IN("), 0u);
}

}  // namespace
