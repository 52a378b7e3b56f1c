// adc_record starting a recording on a module whose last stop was not read out to its end:
// the converter is started first (the start empties the module), and only then the first
// read goes out. When that read is refused the converter is stopped again, the empty file
// stays and its number is not used up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Key;
using e2e::Result;
using e2e::Sandbox;

const char* const kHelpEnd = "[Esc] - exit\n";
const char* const kEscape = "\x1b";

// The module calls of interest in order, spaces removed; each refused read as "ReadRefused",
// accepted ones as "Read".
std::vector<std::string> Calls(const Result& r) {
    std::vector<std::string> out;
    for (const std::string& line : r.trace) {
        if (line.rfind("ReadFile(", 0) == 0) {
            out.push_back(line.find("= pending") != std::string::npos ? "Read" : "ReadRefused");
        } else if (line.rfind("START_ADC(", 0) == 0 || line.rfind("STOP_ADC(", 0) == 0 ||
                   line.rfind("SET_ADC_PARS(", 0) == 0) {
            out.push_back(line.substr(0, line.find('(')) + "=" + line.substr(line.rfind(' ') + 1));
        }
    }
    return out;
}

// Reads never complete, so the first recording has exactly two in flight when "A" stops it;
// from the third on every read is refused: the read-out after the stop first, so the module
// is not known to be empty, then the first read of each later start.
TEST(AdcRecordRestart, ARefusedFirstReadAfterTheConverterStartStopsItAgain) {
    Sandbox box;
    e2e::Run run;
    run.program = "adc_record";
    run.config = "trace_io = true\n[[module]]\n[module.stream]\nread_stall_from = 1\nread_submit_error_from = 3\n";
    run.keys = {{kHelpEnd, 0, "a"},
                {"ADC: ADC started", 0, "a"},
                {"ADC: ADC stopped", 0, "a"},
                {"ADC: ReadFile() failed during start", 0, "a"},
                {"ADC: ReadFile() failed during start", 0, kEscape, 0, true}};
    Result r = box.run(run);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(e2e::EndsWith(r.out, "Done.\n")) << r.out;

    const std::vector<std::string> calls = Calls(r);
    const std::vector<std::string> expected = {
        "STOP_ADC=1",
        // The first recording: read first, then the converter; stopped by "A".
        "SET_ADC_PARS=1", "Read", "START_ADC=1", "Read", "STOP_ADC=1", "ReadRefused",
        // Each later start: converter first, its read refused, the converter stopped again.
        "SET_ADC_PARS=1", "START_ADC=1", "ReadRefused", "STOP_ADC=1",
        "SET_ADC_PARS=1", "START_ADC=1", "ReadRefused", "STOP_ADC=1"};
    EXPECT_EQ(calls, expected) << r.out;
    EXPECT_EQ(r.report["adc_running"], "0");

    // Both failed starts went to the second file, which stays, empty.
    EXPECT_TRUE(std::filesystem::exists(box.workDir + "/adc001.dat"));
    ASSERT_TRUE(std::filesystem::exists(box.workDir + "/adc002.dat"));
    EXPECT_EQ(std::filesystem::file_size(box.workDir + "/adc002.dat"), 0u);
    EXPECT_FALSE(std::filesystem::exists(box.workDir + "/adc003.dat"));
}

}  // namespace
