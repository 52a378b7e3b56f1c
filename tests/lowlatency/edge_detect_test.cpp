// edge_detect against the simulated module: TTL line 0 follows the hysteresis of +-80,
// decided once per block of 128 samples. Each input is replayed block by block here and
// compared with what the program did: its TTL_OUT calls in the call trace, attributed to
// blocks through the reads it re-issued, and the changes in the module's TTL log.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "lowlatency_runs.h"

using namespace lowlat;

namespace {

std::string EdgeConfig(const e2e::Sandbox& box, const Signal& input, const std::string& moduleTables = "") {
    return "trace_io = true\n"
           "[[module]]\n"
           "ttl_log = \"" + box.path("ttl.log") + "\"\n" +
           input.Toml() + moduleTables;
}

struct EdgeCase {
    const char* name;
    Signal input;
    long firstEdgeBlock;  // block of the first change of line 0 (to high); -1: line 0 never changes
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeStream : public ::testing::TestWithParam<EdgeCase> {};

}  // namespace

TEST_P(EdgeStream, LineZeroFollowsTheBlockReplay) {
    const EdgeCase& c = GetParam();
    e2e::Sandbox box;
    ProgramRun r = RunProgram(box, "edge_detect", EdgeConfig(box, c.input), {KeyAfterPrompt(1000)});
    const e2e::Result& res = r.result;

    ASSERT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(res.out, m,
                                 std::regex("\\*\\* M24-610-MD: edge detector \\*\\*\n\n"
                                            "Connected to M610 \\(S/N [^)]*, Fosc = \\d+ MHz\\)\\.\n"
                                            "Data rate: 100 kHz\n"
                                            "Press any key to exit\\.\\.\\.\n"
                                            "-----------\nStatistics:\n"
                                            "ADC: (\\d+) samples, 0 overruns\n"
                                            "Done\\.\n")))
        << res.out;
    EXPECT_EQ(e2e::CountLines(res.trace, "SET_ADC_PARS(count=1, list=0020, rate=100.000) = 1"), 1u);
    EXPECT_EQ(e2e::CountLines(res.trace, "START_DAC"), 0u);
    EXPECT_EQ(e2e::CountLines(res.trace, "STOP_DAC"), 0u);
    EXPECT_EQ(e2e::CountLines(res.trace, "WriteModuleMemory"), 0u);
    EXPECT_EQ(e2e::CountLines(res.trace, "ReadFile(bytes=256) = pending"), e2e::CountLines(res.trace, "ReadFile("));
    ExpectCleanShutdown(r, 32);
    EXPECT_EQ(res.report.at("adc_running"), "0");

    // What the program decided, block by block, against the replay of the same input.
    TraceDecisions got = DecisionsFromTrace(res.trace);
    ASSERT_TRUE(got.ok) << got.problem;
    ASSERT_GE(got.blocks, 50u) << "too few blocks streamed";
    std::vector<Edge> want = ReplayEdges(c.input, got.blocks);
    if (c.firstEdgeBlock < 0) {
        EXPECT_TRUE(want.empty());
    } else {
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(want[0].block, uint64_t(c.firstEdgeBlock));
        EXPECT_EQ(want[0].value, 1u);
    }
    ASSERT_EQ(got.edges.size(), want.size()) << "over " << got.blocks << " blocks";
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got.edges[i].block, want[i].block) << "change " << i;
        EXPECT_EQ(got.edges[i].value, want[i].value) << "change " << i;
    }

    // The module's view: outputs enabled low, then exactly these changes of line 0, each
    // after its block was acquired; at the end low, then disabled.
    std::vector<TtlChange> log = ReadTtlLog(box.path("ttl.log"));
    ASSERT_GE(log.size(), 2u);
    for (const TtlChange& e : log) EXPECT_EQ(e.value & ~1u, 0u) << "a line other than 0 went high";
    EXPECT_EQ(log.front().value, 0u);
    EXPECT_TRUE(log.front().enabled);
    size_t i = 1;
    for (const Edge& e : want) {
        ASSERT_LT(i, log.size());
        EXPECT_EQ(log[i].value, e.value);
        EXPECT_TRUE(log[i].enabled);
        EXPECT_GE(log[i].index, (e.block + 1) * EdgeBlock) << "changed before its block was complete";
        i++;
    }
    const unsigned last = want.empty() ? 0 : want.back().value;
    if (last == 1) {
        ASSERT_LT(i, log.size());
        EXPECT_EQ(log[i].value, 0u);
        EXPECT_TRUE(log[i].enabled);
        i++;
    }
    ASSERT_EQ(i + 1, log.size()) << "unexpected TTL changes";
    EXPECT_EQ(log[i].value, 0u);
    EXPECT_FALSE(log[i].enabled);
    EXPECT_EQ(res.report.at("ttl_out"), "0");
    EXPECT_EQ(res.report.at("ttl_enabled"), "0");
    // The outputs go low and off only after the ADC has stopped.
    size_t stop = LastLine(res.trace, "STOP_ADC() = 1");
    EXPECT_LT(stop, LastLine(res.trace, "ENABLE_TTL_OUT(enable=0) = 1"));
}

// The replay above reads each input sample by sample as the module generates it. Here the
// state at the end of each block is worked out from the shape of the signal instead (where
// its last sample lies within the period), and the changes of that state must be the
// replay's edges. The sine goes above 80 (a code of 81, a value of 80.5) a fraction
// asin(80.5 / A) / 2 pi into its period and below -80 half a period later.
TEST(EdgeReplay, AgreesWithTheStateWorkedOutFromTheSignalsShape) {
    const double a = std::asin(80.5 / 200.0) / (2.0 * std::acos(-1.0));
    struct Case {
        const char* name;
        Signal input;
        std::function<bool(uint64_t last)> high;  // state after the block ending at sample `last`
    };
    const Case cases[] = {
        {"Sine200", SineSignal(200.0, 90.0),
         [a](uint64_t n) {
             double u = 90.0 * double(n) / 100000.0;
             u -= std::floor(u);
             return u >= a && u < 0.5 + a;
         }},
        {"Square100", SquareSignal(1000, -1000, 100, 0.5), [](uint64_t n) { return n % 100 < 50; }},
        {"SquareOnThresholds", SquareSignal(80, -80, 300, 0.5), [](uint64_t) { return false; }},
        {"SquareBeyondThresholds", SquareSignal(81, -81, 300, 0.5), [](uint64_t n) { return n % 300 < 150; }},
        {"PulseInsideBlock", SquareSignal(1000, -1000, 25600, 50.0 / 25600.0), [](uint64_t) { return false; }},
        {"PulseThenBand", SquareSignal(1000, 0, 25600, 50.0 / 25600.0), [](uint64_t) { return true; }},
        {"RampUpThroughPlus80", CounterSignal(-47, 1), [](uint64_t n) { return -47 + int64_t(n) > 80; }},
    };
    const uint64_t blocks = 250;  // the ramp stays below 32767 (no wrap) all along
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Edge> want;
        bool state = false;
        for (uint64_t b = 0; b < blocks; b++) {
            const bool high = c.high(b * EdgeBlock + EdgeBlock - 1);
            if (high != state) want.push_back({b, high ? 1u : 0u, 0});
            state = high;
        }
        EXPECT_EQ(ReplayEdges(c.input, blocks), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EdgeStream,
    ::testing::Values(
        // Slow sine: long stretches inside +-80 where the state must hold.
        EdgeCase{"Sine200", SineSignal(200.0, 90.0), 0},
        // Up and down inside every block: the last decisive sample of the block wins.
        EdgeCase{"Square100", SquareSignal(1000, -1000, 100, 0.5), 0},
        // Exactly on the thresholds: nothing changes.
        EdgeCase{"SquareOnThresholds", SquareSignal(80, -80, 300, 0.5), -1},
        // One code beyond them: changes.
        EdgeCase{"SquareBeyondThresholds", SquareSignal(81, -81, 300, 0.5), 0},
        // A 50-sample pulse at the start of a block, then low in the same block: no pulse out.
        EdgeCase{"PulseInsideBlock", SquareSignal(1000, -1000, 25600, 50.0 / 25600.0), -1},
        // A pulse, then values inside the band: the pulse decides, the band keeps it.
        EdgeCase{"PulseThenBand", SquareSignal(1000, 0, 25600, 50.0 / 25600.0), 0},
        // Rising ramp with +80 as the last sample of block 0 and +81 the first of block 1.
        EdgeCase{"RampUpThroughPlus80", CounterSignal(-47, 1), 1},
        // Falling ramp: high in block 0, -80 ends block 1 (holds), -81 starts block 2 (low).
        EdgeCase{"RampDownThroughMinus80", CounterSignal(175, -1), 0}),
    [](const ::testing::TestParamInfo<EdgeCase>& p) { return std::string(p.param.name); });
