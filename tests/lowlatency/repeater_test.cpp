// repeater against the simulated module: the data path (input x4 on DAC channel 0, two
// 320-frame blocks behind it, channel 1 silent), the set-up it sends, and shortened blocks.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "lowlatency_runs.h"

using namespace lowlat;

namespace {

std::string RepeaterConfig(const e2e::Sandbox& box, const Signal& input, const std::string& moduleTables = "") {
    return "trace_io = true\n"
           "[[module]]\n"
           "serial = \"RPT00042\"\n"
           "clock_khz = 24000.0\n"
           "capture_dac = \"" + box.path("dac.wav") + "\"\n" +
           input.Toml() + moduleTables;
}

int16_t TimesFour(int16_t x) { return int16_t(uint16_t(uint32_t(uint16_t(x)) << 2)); }

struct Passage {
    uint64_t samples = 0;     // input samples that reached the output
    uint64_t held = 0;        // periods that repeated the previous frame
    uint64_t heldInside = 0;  // of those, the ones before the last sample
};

// The DAC output, frame by frame: two blocks of silence, then input sample k times four,
// with channel 1 at 0 throughout. Sample k is frame 640 + k, plus one frame for every
// earlier output period in which no data was there: the module then holds the previous
// frame and counts an underrun. Whether that happens at all is a matter of scheduling
// (a block of slack, 3.2 ms); the soak script measures it over minutes. Here every held
// period must be one the module counted, and nothing else may differ.
void CheckPassage(const e2e::Sandbox& box, const Signal& input, const e2e::Result& res, Passage* p) {
    std::string error;
    std::vector<Frame> dac = ReadCapture(box.path("dac.wav"), &error);
    ASSERT_EQ(error, "");
    ASSERT_GE(dac.size(), 640u);
    for (size_t j = 0; j < 640; j++) ASSERT_TRUE(dac[j].ch0 == 0 && dac[j].ch1 == 0) << "frame " << j;
    for (size_t j = 640; j < dac.size(); j++) {
        ASSERT_EQ(dac[j].ch1, 0) << "frame " << j;
        if (dac[j].ch0 == TimesFour(input.At(p->samples))) {
            p->heldInside = p->held;
            p->samples++;
        } else {
            ASSERT_EQ(dac[j].ch0, dac[j - 1].ch0) << "frame " << j << " is neither sample " << p->samples
                                                  << " x4 nor a repeat";
            p->held++;
        }
    }
    EXPECT_EQ(p->samples + 640, std::stoull(res.report.at("dac_frames"))) << "frames output by the module, silence included";
    EXPECT_EQ(p->held, std::stoull(res.report.at("dac_underruns"))) << "held periods the module did not count";
}

}  // namespace

TEST(RepeaterStream, CopiesInputTimesFourToChannelZeroTwoBlocksLate) {
    e2e::Sandbox box;
    // Every 16-bit code in turn (from 1, so that no two neighbours are equal after the cut
    // to 16 bits), so every case of that cut passes through.
    const Signal input = CounterSignal(1, 1);
    ProgramRun r = RunProgram(box, "repeater", RepeaterConfig(box, input), {KeyAfterPrompt(1500)});
    const e2e::Result& res = r.result;

    ASSERT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(res.out, m,
                                 std::regex("\\*\\* M24-610-MD: low latency repeater \\*\\*\n\n"
                                            "Connected to M610 \\(S/N RPT00042, Fosc = 24 MHz\\)\\.\n"
                                            "Data rate: 100 kHz, DAC-to-ADC lag: 6\\.400 ms\n"
                                            "Press any key to exit\\.\\.\\.\n"
                                            "-----------\nStatistics:\n"
                                            "ADC: (\\d+) samples, (\\d+) overruns\n"
                                            "DAC: (\\d+) samples, (\\d+) underruns\n"
                                            "Done\\.\n")))
        << res.out;
    EXPECT_EQ(m[2].str(), "0") << "ADC overruns";

    // Set-up as the module received it.
    EXPECT_EQ(res.report.at("dac_rate_divider"), "1");
    EXPECT_EQ(res.report.at("dac_mode"), "1");
    EXPECT_EQ(res.report.at("dac_flags"), "1");
    EXPECT_EQ(res.report.at("dac_frame_count"), "0");
    EXPECT_EQ(res.report.at("dac_block_frames"), "320");
    EXPECT_EQ(res.report.at("dac_zero_code0"), "0");
    EXPECT_EQ(res.report.at("dac_zero_code1"), "0");
    EXPECT_EQ(res.report.at("adc_overruns"), "0");
    EXPECT_EQ(res.report.at("dac_running"), "0");
    EXPECT_EQ(e2e::CountLines(res.trace, "SET_ADC_PARS(count=1, list=0020, rate=100.000) = 1"), 1u);

    // Call order: converters stopped and configured, ring and silence queued, DAC started
    // before the ADC; at the end statistics, DAC stop, ADC stop, cancel, release.
    const auto& t = res.trace;
    size_t at = 0;
    for (const char* step : {"STOP_ADC() = 1", "STOP_DAC() = 1", "SET_ADC_PARS(", "WriteModuleMemory(count=16, address=0x0160",
                             "GetModuleHandle() = ok", "ReadFile(bytes=640)", "WriteFile(bytes=1280)", "START_DAC() = 1",
                             "START_ADC() = 1", "ReadModuleMemory(count=20, address=0x10C0) = 1", "STOP_DAC() = 1",
                             "STOP_ADC() = 1", "CancelIo() = ", "ReleaseInstance() = 1"}) {
        size_t next = FindLine(t, step, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << step << "\n" << TraceText(t);
        at = next + 1;
    }
    // 32 reads and 2 writes in flight, then one read and one write per block, every write
    // one whole block.
    const size_t reads = e2e::CountLines(t, "ReadFile(bytes=640) = pending");
    const size_t writes = e2e::CountLines(t, "WriteFile(bytes=1280) = pending");
    EXPECT_EQ(e2e::CountLines(t, "ReadFile("), reads);
    EXPECT_EQ(e2e::CountLines(t, "WriteFile("), writes);
    ASSERT_GE(reads, 32u + 20u) << "too few blocks streamed";
    EXPECT_EQ(writes - 2, reads - 32);
    ExpectCleanShutdown(r, 34);
    EXPECT_EQ(res.report.at("adc_running"), "0");

    Passage p;
    ASSERT_NO_FATAL_FAILURE(CheckPassage(box, input, res, &p));
    ASSERT_GE(p.samples, 20u * 320u);
    // The statistics are read when streaming ends: they include every period held between
    // two samples, and none that was not held.
    EXPECT_LE(p.heldInside, std::stoull(m[4].str()));
    EXPECT_LE(std::stoull(m[4].str()), p.held);
    std::cout << "[ figures  ] " << p.samples << " samples through, " << p.heldInside
              << " periods without data while streaming (lag at the end " << (640 + p.heldInside) / 100.0
              << " ms)\n";
}

// The whole process held off by the host for 300 ms (program and library thread stopped
// together). Keeping wall time strictly, the module plays on through the stop and counts
// every period it had no data for; with engine_stall_us it stands still with the process
// and reports the pause, so the stop costs no underruns. The data passes exactly either way.
TEST(RepeaterStream, HostStallPausesTheModuleOnlyWhenAllowed) {
    const int holdMs = 300;
    const uint64_t holdPeriods = holdMs * 100;  // DAC periods at 100 kHz
    for (int stallUs : {0, 1000}) {
        SCOPED_TRACE(stallUs);
        e2e::Sandbox box;
        const Signal input = CounterSignal(1, 1);
        const std::string config = "engine_stall_us = " + std::to_string(stallUs) + "\n" + RepeaterConfig(box, input);
        e2e::Key hold = KeyAfterPrompt(500);
        hold.bytes = "";
        hold.holdMs = holdMs;
        ProgramRun r = RunProgram(box, "repeater", config, {hold, e2e::Key{"", 500, "q"}});
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.result.err, "");
        ExpectCleanShutdown(r, 34);

        Passage p;
        ASSERT_NO_FATAL_FAILURE(CheckPassage(box, input, r.result, &p));
        const uint64_t underruns = std::stoull(r.result.report.at("dac_underruns"));
        const uint64_t stalls = std::stoull(r.result.report.at("engine_stalls"));
        const uint64_t stalledUs = std::stoull(r.result.report.at("engine_stalled_us"));
        if (stallUs == 0) {
            EXPECT_EQ(stalls, 0u);
            EXPECT_EQ(stalledUs, 0u);
            EXPECT_GE(underruns, holdPeriods * 9 / 10) << "the module did not play on through the stop";
        } else {
            EXPECT_GE(stalls, 1u);
            EXPECT_GE(stalledUs, uint64_t(holdMs) * 1000 * 9 / 10) << "the module did not pause with the process";
            EXPECT_LT(underruns, holdPeriods / 2) << "the stop was counted against the program";
        }
        std::cout << "[ figures  ] engine_stall_us " << stallUs << ": " << underruns << " underruns, " << stalls
                  << " pauses, " << stalledUs << " us paused\n";
    }
}

// A read that brings fewer samples yields a write of just those samples; the data stream
// itself stays continuous. Shortening a block takes slack from the DAC queue, so the
// module may repeat a frame afterwards (an underrun); those repeats are left out of the
// comparison (a counter input never repeats a value in consecutive samples).
TEST(RepeaterStream, ShortReadGivesWriteOfTheSameSamples) {
    struct Case {
        unsigned readBytes;
        const char* write;
    };
    for (const Case& c : {Case{100, "WriteFile(bytes=200)"}, Case{0, "WriteFile(bytes=0)"}}) {
        SCOPED_TRACE(c.readBytes);
        e2e::Sandbox box;
        const Signal input = CounterSignal(1, 1);
        std::string stream = "[module.stream]\nread_short = 5\nread_short_bytes = " + std::to_string(c.readBytes) + "\n";
        ProgramRun r = RunProgram(box, "repeater", RepeaterConfig(box, input, stream), {KeyAfterPrompt(500)});
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.result.err, "");

        // Read 5 is block 4; its write is the 7th (after the two silent blocks).
        std::vector<std::string> writes;
        for (const auto& line : r.result.trace)
            if (line.rfind("WriteFile(", 0) == 0) writes.push_back(line);
        ASSERT_GE(writes.size(), 10u);
        for (size_t i = 0; i < writes.size(); i++)
            EXPECT_EQ(writes[i].rfind(i == 6 ? c.write : "WriteFile(bytes=1280)", 0), 0u) << i << ": " << writes[i];
        ExpectCleanShutdown(r, 34);

        std::vector<Frame> dac = ReadCapture(box.path("dac.wav"));
        const uint64_t output = std::stoull(r.result.report.at("dac_frames"));
        ASSERT_LE(output, dac.size());
        std::vector<int16_t> data;  // channel 0 after the silence, repeats left out
        for (size_t j = 0; j < dac.size(); j++) {
            ASSERT_EQ(dac[j].ch1, 0) << "frame " << j;
            if (j >= 640 && dac[j].ch0 != dac[j - 1].ch0) data.push_back(dac[j].ch0);
        }
        ASSERT_GE(data.size(), 10u * 320u);
        for (size_t k = 0; k < data.size(); k++)
            ASSERT_EQ(data[k], TimesFour(input.At(k))) << "sample " << k;
        for (size_t j = 0; j < 640; j++) ASSERT_EQ(dac[j].ch0, 0);
    }
}
