// Two adc_record runs against two modules in one directory: the second run's start-up
// clean-up and its own recording cannot touch the file the first run is writing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using e2e::Result;
using e2e::Sandbox;

// Input 0 counts scans from 0, input 1 from 20000: sample 2k holds k, sample 2k + 1 holds
// 20000 + k (16 bits, wrapping).
const std::string kCounterModule = e2e::CountingInputs(20000);

using e2e::IsCompleteCounterRecording;

long SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(AdcRecordShare, SecondRunInTheSameDirectoryLeavesTheLiveRecordingAlone) {
    Sandbox first, second;  // one module each; both programs work in the first's directory
    const std::string data = first.workDir + "/adc001.dat";

    e2e::Run recorder;
    recorder.program = "adc_record";
    recorder.config = kCounterModule;
    // A long recording: the whole second run happens inside it.
    recorder.keys = {{"[Esc] - exit\n", 0, "a"}, {"ADC: ADC started", 10000, "a"}, {"ADC: ADC stopped", 0, "\x1b"}};
    Result r1;
    std::thread firstRun([&] { r1 = first.run(recorder); });

    // The second run starts once the first has written its first block.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SizeOf(data) <= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e2e::Run intruder;
    intruder.program = "adc_record";
    intruder.config = kCounterModule;
    intruder.cwd = first.workDir;
    intruder.keys = {{"[Esc] - exit\n", 0, "a"}, {"ADC: Cannot create data file", 0, "\x1b"}};
    Result r2 = second.run(intruder);
    const long sizeAfterSecondRun = SizeOf(data);
    firstRun.join();

    // The second run could neither delete nor replace the file: its recording did not start.
    EXPECT_FALSE(r2.timedOut);
    EXPECT_EQ(r2.exitCode, 0) << r2.out;
    EXPECT_NE(r2.out.find("ADC: Cannot create data file\n"), std::string::npos) << r2.out;
    EXPECT_EQ(r2.out.find("ADC: ADC started"), std::string::npos) << r2.out;
    EXPECT_EQ(r2.report["adc_running"], "0");
    EXPECT_GT(sizeAfterSecondRun, 0);

    // The first recording is whole: every sample its module acquired, once and in order.
    EXPECT_FALSE(r1.timedOut);
    EXPECT_EQ(r1.exitCode, 0) << r1.out;
    EXPECT_NE(r1.out.find("ADC: ADC stopped\n"), std::string::npos) << r1.out;
    const std::string recorded = e2e::ReadFile(data);
    EXPECT_TRUE(IsCompleteCounterRecording(recorded));
    ASSERT_EQ(r1.report.count("adc_samples"), 1u);
    EXPECT_EQ(recorded.size() / 4, std::stoul(r1.report["adc_samples"]) / 2);  // whole frames
    EXPECT_GE(static_cast<long>(recorded.size()), sizeAfterSecondRun);
}

}  // namespace
