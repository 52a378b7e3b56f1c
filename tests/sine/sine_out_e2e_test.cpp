// sine_out against the simulated module: the captured DAC output of sine runs, the levels
// of DC runs, and every failure of the generation part with its message.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {


struct Calibration {
    double offset0 = 0.0, scale0 = 1.0, offset1 = 0.0, scale1 = 1.0;
};

// Module configuration with a DAC capture, the call trace of the data handle, and the
// given DAC calibration; `extra` goes into the module table.
std::string Config(const Calibration& cal, const std::string& extra = "") {
    char text[512];
    snprintf(text, sizeof text,
             "trace_io = true\n[[module]]\ncapture_dac = \"dac.wav\"\n"
             "dac_offset = [%.17g, %.17g]\ndac_scale = [%.17g, %.17g]\n",
             cal.offset0, cal.offset1, cal.scale0, cal.scale1);
    return text + extra;
}

// Whether a captured code is the calibrated code of `volts` on a channel, worked out apart
// from the program's own arithmetic: in long double, from the voltage rather than from codes.
// Where the exact value lies within 1e-6 of a half, rounding in double may go either way and
// both neighbours are accepted; everywhere else the code must match exactly.
bool IsCalibratedCode(int16_t code, long double volts, double offset, double scale) {
    const long double v = (volts * 6553.6L + 16.0L * offset) * scale;
    if (v <= -32768.0L) return code == -32768;
    if (v >= 32767.0L) return code == 32767;
    const long double whole = std::trunc(v), away = whole + (v < 0 ? -1 : 1);
    const long double frac = std::fabs(v - whole);
    if (std::fabs(frac - 0.5L) < 1e-6L) return code == whole || code == away;
    return code == (frac > 0.5L ? away : whole);
}

std::string Header(const Calibration& cal) {
    char text[256];
    snprintf(text, sizeof text,
             "Connected to M610 (S/N 610A0001).\nCalibration coeffs:\n"
             "ch0\toffset = %1.6f\tscale = %1.6f\nch1\toffset = %1.6f\tscale = %1.6f\n",
             cal.offset0, cal.scale0, cal.offset1, cal.scale1);
    return text;
}

struct Frame {
    int16_t ch0, ch1;
    bool operator==(const Frame& o) const { return ch0 == o.ch0 && ch1 == o.ch1; }
};

// The simulator's DAC capture as frames.
struct Wav {
    bool ok = false;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<Frame> frames;
};

Wav ReadWav(const std::string& path) {
    const e2e::DacCapture c = e2e::ReadDacCapture(path);
    Wav wav{c.ok, c.channels, c.bits, c.rate, std::vector<Frame>(c.Frames())};
    if (!c.samples.empty()) memcpy(wav.frames.data(), c.samples.data(), c.samples.size() * 2);
    return wav;
}

// ---- Sine output ---------------------------------------------------------------------

struct SineCase {
    const char* what;
    std::vector<std::string> args;
    Calibration cal;
    double amp0, amp1, phase;  // as the command line gives them
    unsigned frames;           // period length
    int zero0, zero1;          // calibrated codes of 0 V (worked by hand)
    int peak0, peak1;          // calibrated codes of the peaks (worked by hand)
    const char* generating;    // the "Generating waveform" line up to the phase
    std::function<void(const std::vector<Frame>& period)> check;  // what the case is about
};

void PrintTo(const SineCase& c, std::ostream* os) { *os << c.what; }

class SineOutput : public ::testing::TestWithParam<SineCase> {};

TEST_P(SineOutput, ModuleRepeatsThePeriodTable) {
    const SineCase& c = GetParam();
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "sine_out";
    run.args = c.args;
    run.config = Config(c.cal);
    run.keys = {{"Press any key to stop.\n", 2000, "x"}};
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");

    const unsigned n = c.frames;
    const int zero0 = c.zero0, zero1 = c.zero1;
    char generating[256];
    snprintf(generating, sizeof generating, "%s (DAC %d), Ua1 = %1.3f V (DAC %d), phi = %g\nPress any key to stop.\n",
             c.generating, c.peak0, std::fabs(c.amp1), c.peak1, c.phase);
    EXPECT_EQ(r.out, Header(c.cal) + generating + "Done.\n");

    // The capture: 200000 frames per second, from the first frame of the period on, the
    // period over and over, for the two seconds the program ran.
    Wav wav = ReadWav(box.path("dac.wav"));
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.rate, 200000u);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.bits, 16u);
    ASSERT_GE(wav.frames.size(), 300000u);
    // The first period is the two sines: channel 0 at A0 sin(2 pi i / N), channel 1 ahead
    // of it by the phase, as calibrated codes.
    const std::vector<Frame> period(wav.frames.begin(), wav.frames.begin() + n);
    const long double pi = std::acos(-1.0L);
    size_t wrong = 0;
    for (unsigned i = 0; i < n; i++) {
        const long double angle = 2.0L * pi * i / n;
        const long double u0 = std::fabs(c.amp0) * std::sin(angle);
        const long double u1 = std::fabs(c.amp1) * std::sin(angle + pi * c.phase / 180.0L);
        const bool ok = IsCalibratedCode(period[i].ch0, u0, c.cal.offset0, c.cal.scale0) &&
                        IsCalibratedCode(period[i].ch1, u1, c.cal.offset1, c.cal.scale1);
        if (!ok && wrong++ < 3)
            ADD_FAILURE() << "frame " << i << ": " << period[i].ch0 << "," << period[i].ch1 << " for " << double(u0)
                          << " V, " << double(u1) << " V";
    }
    EXPECT_EQ(wrong, 0u) << "frames of the period off the sine";
    // Then that period over and over.
    size_t mismatches = 0, first = 0;
    for (size_t i = n; i < wav.frames.size(); i++)
        if (!(wav.frames[i] == period[i % n]) && mismatches++ == 0) first = i;
    EXPECT_EQ(mismatches, 0u) << "first at frame " << first << ": " << wav.frames[first].ch0 << ","
                              << wav.frames[first].ch1 << " expected " << period[first % n].ch0 << ","
                              << period[first % n].ch1;
    c.check(period);

    // The streaming parameters, the single write of the rounded buffer, the stop, the release.
    EXPECT_EQ(r.report["dac_rate_divider"], "0");
    EXPECT_EQ(r.report["dac_mode"], "0");
    EXPECT_EQ(r.report["dac_flags"], "17");
    EXPECT_EQ(r.report["dac_frame_count"], "0");
    EXPECT_EQ(r.report["dac_block_frames"], std::to_string(n));
    EXPECT_EQ(r.report["dac_zero_code0"], std::to_string(zero0));
    EXPECT_EQ(r.report["dac_zero_code1"], std::to_string(zero1));
    EXPECT_EQ(r.report["dac_underruns"], "0");
    EXPECT_EQ(r.report["dac_running"], "0");
    EXPECT_EQ(r.report["dac_output0"], std::to_string(zero0));
    EXPECT_EQ(r.report["dac_output1"], std::to_string(zero1));
    std::vector<std::string> expected = {"GetDllVersion", "CreateQInstance", "OpenModule", "GetModuleHandle",
                                         "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_DAC", "WriteModuleMemory",
                                         "ReadModuleMemory", "WriteFile", "START_DAC", "ReadModuleMemory",
                                         "STOP_DAC", "ReleaseInstance"};
    std::vector<std::string> calls = e2e::CallNames(r.trace);
    // The library's own cancellation at the release, if any, is not the program's.
    calls.erase(std::remove(calls.begin(), calls.end(), "CancelIo"), calls.end());
    EXPECT_EQ(calls, expected) << testing::PrintToString(r.trace);
    char line[160];
    snprintf(line, sizeof line, "WriteFile(bytes=%u) = pending 1", (4 * n + 252) & ~255u);
    EXPECT_EQ(e2e::CountLines(r.trace, line), 1u);
    snprintf(line, sizeof line, "WriteModuleMemory(count=16, address=0x0160, data=0000001100000000%02X%02X%02X%02X%02X%02X0000) = 1",
             n & 0xFF, n >> 8, zero0 & 0xFF, (zero0 >> 8) & 0xFF, zero1 & 0xFF, (zero1 >> 8) & 0xFF);
    EXPECT_EQ(e2e::CountLines(r.trace, line), 1u) << testing::PrintToString(r.trace);
    EXPECT_EQ(e2e::CountLines(r.trace, "ReadModuleMemory(count=16, address=0x0160) = 1"), 1u);
    EXPECT_EQ(e2e::CountLines(r.trace, "ReadModuleMemory(count=4, address=0x10C8) = 1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SineOutput,
    ::testing::Values(
        // Default frequency: 4000 frames; phase 90 starts channel 1 at its peak while
        // channel 0 starts at 0 and peaks a quarter period later.
        SineCase{"Phase90StartsChannel1AtItsPeak", {"-a0", "1", "-a1", "2", "-phi", "90"}, {}, 1, 2, 90, 4000,
                 0, 0, 6554, 13107,  // 6553.6, 13107.2
                 "Generating waveform: F = 50.00 Hz, Ua0 = 1.000 V",
                 [](const std::vector<Frame>& p) {
                     EXPECT_EQ(p[0].ch1, 13107);
                     EXPECT_EQ(p[0].ch0, 0);
                     EXPECT_EQ(p[1000].ch0, 6554);
                     EXPECT_EQ(p[1000].ch1, 0);
                 }},
        // 180 and -180 degrees both put channel 1 against channel 0.
        SineCase{"Phase180Inverts", {"-a0", "3", "-a1", "3", "-phi", "180", "-f", "3125"}, {}, 3, 3, 180, 64,
                 0, 0, 19661, 19661,  // 19660.8
                 "Generating waveform: F = 3125.00 Hz, Ua0 = 3.000 V",
                 [](const std::vector<Frame>& p) {
                     for (const Frame& f : p) EXPECT_NEAR(f.ch1, -f.ch0, 1);
                     EXPECT_EQ(p[16].ch1, -19661);
                 }},
        SineCase{"PhaseMinus180Inverts", {"-r0", "1", "-r1", "1", "-phase", "-180", "-f", "3000"}, {},
                 1.4142135623730951, 1.4142135623730951, -180, 66, 0, 0, 9268, 9268,  // 9268.19
                 "Generating waveform: F = 3030.00 Hz, Ua0 = 1.414 V",
                 [](const std::vector<Frame>& p) {
                     for (const Frame& f : p) EXPECT_NEAR(f.ch1, -f.ch0, 1);
                     EXPECT_GT(p[16].ch0, 9000);
                 }},
        // A negative amplitude plays like the positive one: not inverted.
        SineCase{"NegativeAmplitudeLikePositive", {"-a0", "-2", "-a1", "2", "-phi", "0", "-f", "1000"}, {}, -2, 2, 0, 200,
                 0, 0, 13107, 13107,
                 "Generating waveform: F = 1000.00 Hz, Ua0 = 2.000 V",
                 [](const std::vector<Frame>& p) {
                     for (const Frame& f : p) EXPECT_EQ(f.ch0, f.ch1);
                     EXPECT_EQ(p[50].ch0, 13107);
                     EXPECT_EQ(p[150].ch0, -13107);
                 }},
        // Calibration offset and scale of each channel; the full-scale peak clamps.
        SineCase{"CalibrationApplied", {"-a0", "5", "-a1", "4", "-phi", "-45", "-f", "39.0625"},
                 {10.0, 1.01, -20.0, 0.98}, 5, 4, -45, 5120,
                 162, -314,     // 160 x 1.01 = 161.6; -320 x 0.98 = -313.6
                 32767, 25377,  // 33257.28 clamped; (26214.4 - 320) x 0.98 = 25376.512
                 "Generating waveform: F = 39.00 Hz, Ua0 = 5.000 V",
                 [](const std::vector<Frame>& p) {
                     EXPECT_EQ(p[0].ch0, 162);            // 16 x 10 x 1.01, rounded
                     EXPECT_EQ(p[1280].ch0, 32767);       // (32768 + 160) x 1.01, clamped
                     EXPECT_EQ(p[3840].ch0, -32768);      // clamped at the other end
                     EXPECT_EQ(p[640].ch1, -314);         // channel 1 crosses zero at 1/8 period
                 }}),
    [](const ::testing::TestParamInfo<SineCase>& param) { return std::string(param.param.what); });

// ---- DC levels -----------------------------------------------------------------------

struct DcCase {
    const char* what;
    std::vector<std::string> args;
    Calibration cal;
    const char* volts0;  // as printed
    const char* volts1;
    int code0, code1;
};

void PrintTo(const DcCase& c, std::ostream* os) { *os << c.what; }

class DcLevels : public ::testing::TestWithParam<DcCase> {};

TEST_P(DcLevels, SetBothOutputsAndEnd) {
    const DcCase& c = GetParam();
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "sine_out";
    run.args = c.args;
    run.config = Config(c.cal);
    run.closeStdinAfterKeys = true;
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    char text[256];
    snprintf(text, sizeof text, "Setting output to:\nch0\tu = %s V\tDAC value = %d\nch1\tu = %s V\tDAC value = %d\nDone.\n",
             c.volts0, c.code0, c.volts1, c.code1);
    EXPECT_EQ(r.out, Header(c.cal) + text);
    EXPECT_EQ(r.report["dac_output0"], std::to_string(c.code0));
    EXPECT_EQ(r.report["dac_output1"], std::to_string(c.code1));
    EXPECT_EQ(r.report["dac_running"], "0");
    std::vector<std::string> expected = {"GetDllVersion", "CreateQInstance", "OpenModule", "GetModuleHandle",
                                         "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_DAC", "DAC_SAMPLES",
                                         "ReleaseInstance"};
    std::vector<std::string> calls = e2e::CallNames(r.trace);
    // The library's own cancellation at the release, if any, is not the program's.
    calls.erase(std::remove(calls.begin(), calls.end(), "CancelIo"), calls.end());
    EXPECT_EQ(calls, expected) << testing::PrintToString(r.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DcLevels,
    ::testing::Values(
        DcCase{"OneVoltEachWay", {"-a0", "1", "-a1", "-1", "-single"}, {}, "1.000000", "-1.000000", 6554, -6554},
        DcCase{"FullScaleClamps", {"-amp0", "5", "-amp1", "-5", "-s"}, {}, "5.000000", "-5.000000", 32767, -32768},
        DcCase{"RmsGivesPeakLevel", {"-r0", "3.5355339059327373", "-r1", "-1", "-single", "-phi", "10"}, {},
               "5.000000", "-1.414214", 32767, -9268},
        DcCase{"Zero", {"-a0", "0", "-a1", "0", "-single"}, {}, "0.000000", "0.000000", 0, 0},
        // Offsets of exactly half a code round away from zero on both sides.
        DcCase{"HalfCodeRoundsAwayFromZero", {"-a0", "0", "-a1", "0", "-single"}, {0.03125, 1.0, -0.03125, 1.0},
               "0.000000", "0.000000", 1, -1},
        DcCase{"OffsetAndScale", {"-a0", "0.5", "-a1", "-0.5", "-single"}, {2.5, 2.0, -2.5, 0.5},
               "0.500000", "-0.500000", 6634, -1658},
        DcCase{"CalibratedBeyondTheRangeClamps", {"-a0", "4.9", "-a1", "-4.9", "-single"}, {0.0, 1.1, 0.0, 1.1},
               "4.900000", "-4.900000", 32767, -32768},
        // A coefficient that is not a number (erased description) leaves the output at 0.
        DcCase{"CalibrationNotANumberGivesZero", {"-a0", "4", "-a1", "-4", "-single"}, {0.0, NAN, NAN, 1.0},
               "4.000000", "-4.000000", 0, 0}),
    [](const ::testing::TestParamInfo<DcCase>& param) { return std::string(param.param.what); });

// ---- Failures and the end by Escape ----------------------------------------------------

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    std::string module;            // extra keys of the module table (faults, stream)
    std::vector<e2e::Key> keys;
    std::string out;               // standard output after the header
    std::vector<std::string> traced;     // trace lines that must appear, once each
    std::vector<std::string> untraced;   // trace line beginnings that must not appear
    std::string dacRunning = "0";        // the DAC after the end (a failed stop is tried once more)
    bool connects = true;                // the header lines come before the message
};

const std::vector<std::string> SineArgs = {"-a0", "1", "-a1", "1", "-phi", "0", "-f", "1000"};
const std::string Generating =
    "Generating waveform: F = 1000.00 Hz, Ua0 = 1.000 V (DAC 6554), Ua1 = 1.000 V (DAC 6554), phi = 0\n"
    "Press any key to stop.\n";
const std::vector<e2e::Key> KeyX = {{"Press any key to stop.\n", 100, "x"}};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsWithItsMessageAndOneRelease) {
    const FailureCase& c = GetParam();
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "sine_out";
    run.args = c.args;
    run.config = Config({}, c.module);
    run.keys = c.keys;
    auto start = std::chrono::steady_clock::now();
    e2e::Result r = box.run(run);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, (c.connects ? Header({}) : "") + c.out);
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    EXPECT_EQ(e2e::CountLines(r.trace, "CloseModule("), 0u);
    for (const std::string& line : c.traced) EXPECT_EQ(e2e::CountLines(r.trace, line), 1u) << line << "\n" << testing::PrintToString(r.trace);
    for (const std::string& line : c.untraced) EXPECT_EQ(e2e::CountLines(r.trace, line), 0u) << line;
    EXPECT_EQ(r.report["dac_running"], c.dacRunning);
    if (c.out.find("timed out") != std::string::npos) {
        EXPECT_GE(ms, 4900);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        // The connection opens the data handle and reads the description.
        FailureCase{"NoDataHandle", SineArgs, "[[module.fault]]\nop = \"GetModuleHandle\"\n", {},
                    "GetModuleHandle() failed.\n", {"GetModuleHandle() = INVALID_HANDLE_VALUE"}, {"GetModuleName"}, "0",
                    false},
        FailureCase{"NoDescription", SineArgs, "[[module.fault]]\nop = \"GET_MODULE_DESCRIPTION\"\n", {},
                    "GET_MODULE_DESCRIPTION() failed.\n", {"GET_MODULE_DESCRIPTION() = 0"}, {"STOP_DAC"}, "0", false},
        FailureCase{"StopDacFailsBeforeOutput", SineArgs, "[[module.fault]]\nop = \"STOP_DAC\"\nat = 1\n", {},
                    "Cannot stop DAC.\n", {"STOP_DAC() = 0"}, {"WriteModuleMemory", "WriteFile", "START_DAC"}},
        FailureCase{"StopDacFailsBeforeLevels", {"-a0", "1", "-a1", "1", "-single"},
                    "[[module.fault]]\nop = \"STOP_DAC\"\nat = 1\n", {}, "Cannot stop DAC.\n", {"STOP_DAC() = 0"},
                    {"DAC_SAMPLES"}},
        FailureCase{"DacSamplesFails", {"-a0", "1", "-a1", "1", "-single"}, "[[module.fault]]\nop = \"DAC_SAMPLES\"\n",
                    {},
                    "Setting output to:\nch0\tu = 1.000000 V\tDAC value = 6554\nch1\tu = 1.000000 V\tDAC value = 6554\n"
                    "DAC write error.\n",
                    {"DAC_SAMPLES(code0=6554, code1=6554) = 0"}, {}},
        FailureCase{"ParameterWriteFails", SineArgs, "[[module.fault]]\nop = \"WriteModuleMemory\"\naddress = 0x0160\n", {},
                    "Cannot set DAC parameters.\n", {}, {"ReadModuleMemory", "WriteFile", "START_DAC"}},
        FailureCase{"ParameterReadBackFails", SineArgs, "[[module.fault]]\nop = \"ReadModuleMemory\"\naddress = 0x0160\n",
                    {}, "Cannot get DAC parameters to check.\n", {"ReadModuleMemory(count=16, address=0x0160) = 0"},
                    {"WriteFile", "START_DAC"}},
        FailureCase{"WriteRequestRefused", SineArgs, "[module.stream]\nwrite_submit_error_from = 1\n", {},
                    "WriteFile() failed.\n", {"WriteFile(bytes=1024) = error 31"}, {"START_DAC"}},
        FailureCase{"WriteCompletesWithError", SineArgs, "[module.stream]\nwrite_error_from = 1\nwrite_error = 1167\n", {},
                    "GetOverlappedResult() failed (error 1167).\n", {"WriteFile(bytes=1024) = pending 1"}, {"START_DAC"}},
        // The write never completes: after 5 s it is cancelled (the one pending request) and
        // its end awaited before the release.
        FailureCase{"WriteTimesOut", SineArgs, "[module.stream]\nwrite_stall_from = 1\n", {},
                    "WaitForSingleObject timed out.\n", {"WriteFile(bytes=1024) = pending 1", "CancelIo() = 1"},
                    {"START_DAC"}},
        FailureCase{"StartDacFails", SineArgs, "[[module.fault]]\nop = \"START_DAC\"\n", {}, "Cannot start DAC.\n",
                    {"START_DAC() = 0"}, {"ReadModuleMemory(count=4"}},
        FailureCase{"StopDacFailsAtTheEnd", SineArgs, "[[module.fault]]\nop = \"STOP_DAC\"\nat = 2\n", KeyX,
                    Generating + "Cannot stop DAC.\n", {"ReadModuleMemory(count=4, address=0x10C8) = 1", "STOP_DAC() = 0"},
                    {}},
        // A failed read of the counter is reported; the program still ends normally.
        FailureCase{"UnderrunCounterUnreadable", SineArgs, "[[module.fault]]\nop = \"ReadModuleMemory\"\naddress = 0x10C8\n",
                    KeyX, Generating + "Cannot read underrun counter!\nDone.\n",
                    {"ReadModuleMemory(count=4, address=0x10C8) = 0"}, {"STOP_DAC() = 0"}},
        // Underruns of the module are reported before the normal end.
        FailureCase{"UnderrunsReported", SineArgs, "[module.stream]\ndac_underruns = 25\n", KeyX,
                    Generating + "Warning: 25 DAC underruns detected!\nDone.\n",
                    {"ReadModuleMemory(count=4, address=0x10C8) = 1"}, {"STOP_DAC() = 0"}},
        // Escape stops the DAC and ends without the underrun report.
        FailureCase{"EscapeStopsWithoutReport", SineArgs, "", {{"Press any key to stop.\n", 100, "\x1b"}},
                    Generating + "User pressed ESC\n", {}, {"ReadModuleMemory(count=4"}},
        // A key typed before the prompt is dropped: only the Escape after it counts.
        FailureCase{"KeysBeforeThePromptDropped", SineArgs, "", {{"", 0, "a"}, {"Press any key to stop.\n", 100, "\x1b"}},
                    Generating + "User pressed ESC\n", {}, {"ReadModuleMemory(count=4"}}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.what); });

}  // namespace
