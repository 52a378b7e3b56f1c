// Real-time streaming: what reaches the program through the data handle, and what the DAC
// puts out. Assertions are properties (nothing lost, exact counts), never durations.
#include "sim_fixture.h"

#include "devaccess/qusbapi_m840.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

bool SetAdc(IQM610* m, std::vector<uint16_t> channels, double rateKHz) {
    ADC_PARS p{};
    p.ChannelCount = static_cast<uint16_t>(channels.size());
    for (size_t i = 0; i < channels.size(); i++) p.ChannelList[i] = channels[i];
    p.AdcRate = rateKHz;
    return m->SET_ADC_PARS(&p);
}

class StreamingTest : public SimTest {};

TEST_F(StreamingTest, InterleavedCountersArriveCompleteAndInOrderThroughPendingReads) {
    // A large FIFO keeps a slow (sanitized) test from overrunning; the property checked is
    // the hand-over from FIFO to pending reads.
    Config(R"(
[[module]]
adc_fifo_samples = 1048576
[[module.input]]
channel = 0
kind = "counter"
start = 100
[[module.input]]
channel = 1
kind = "counter"
start = -5
step = 3
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(SetAdc(m, {0x20, 0x41}, 100.0));  // mode bits above the input number are ignored
    HANDLE h = m->GetModuleHandle();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    const size_t kReads = 4, kBytes = 2000, kTotalReads = 50;  // 50 x 1000 samples = 0.5 s
    IoRing ring(h, kReads, kBytes);
    for (size_t i = 0; i < kReads; i++) ASSERT_TRUE(ring.Read(i));
    ASSERT_TRUE(m->START_ADC());
    std::vector<int16_t> got;
    for (size_t n = 0; n < kTotalReads; n++) {
        size_t i = n % kReads;
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(ring.Wait(i, 10000, &bytes, &error)) << "read " << n << " never completed";
        ASSERT_EQ(error, ERROR_SUCCESS);
        ASSERT_EQ(bytes, kBytes);
        got.insert(got.end(), ring.Buffer(i), ring.Buffer(i) + kBytes / 2);
        ASSERT_TRUE(ring.Read(i));
    }
    ASSERT_TRUE(m->STOP_ADC());
    ring.CancelAndDrain();
    for (size_t j = 0; j < got.size(); j++) {
        size_t k = j / 2;
        int16_t want = j % 2 == 0 ? static_cast<int16_t>(100 + k) : static_cast<int16_t>(-5 + 3 * static_cast<int>(k));
        ASSERT_EQ(got[j], want) << "sample " << j;
    }
    StatisticsBlock s = Stats();
    EXPECT_EQ(+s.AdcOverruns, 0u);
    EXPECT_GE(+s.AdcSamples, got.size());
}

TEST_F(StreamingTest, FullFifoWithoutReadsCountsOverrunsAndKeepsTheOldestSamples) {
    Config(R"(
[[module]]
adc_fifo_samples = 1000
[[module.input]]
channel = 0
kind = "counter"
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(SetAdc(m, {0}, 100.0));
    ASSERT_TRUE(m->START_ADC());
    ASSERT_TRUE(WaitFor([&] { return Stats().AdcSamples > 3000; }, 10000));
    ASSERT_TRUE(m->STOP_ADC());
    StatisticsBlock s = Stats();
    EXPECT_EQ(+s.AdcOverruns, +s.AdcSamples - 1000);

    IoRing ring(m->GetModuleHandle(), 1, 2000);
    ASSERT_TRUE(ring.Read(0));
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(0, 5000, &bytes, &error));  // served from the FIFO after STOP_ADC
    ASSERT_EQ(bytes, 2000u);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(ring.Buffer(0)[i], i);

    // START_ADC empties the FIFO and restarts the sequence and the counters.
    ASSERT_TRUE(m->START_ADC());
    ASSERT_TRUE(ring.Read(0));
    ASSERT_TRUE(ring.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(ring.Buffer(0)[0], 0);
    EXPECT_EQ(ring.Buffer(0)[999], 999);
}

TEST_F(StreamingTest, SampleCountMatchesTheClockExactly) {
    // Samples owed = elapsed x rate. START_ADC happens within [a0, a1] and the statistics are
    // taken within [b0, b1], so the count must lie between the two bounds whatever the load.
    Config("[[module]]\nadc_fifo_samples = 1024\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    const double rate = 250000.0;
    ASSERT_TRUE(SetAdc(m, {0}, rate / 1000.0));
    for (int round = 0; round < 3; round++) {
        Clock::time_point a0 = Clock::now();
        ASSERT_TRUE(m->START_ADC());
        Clock::time_point a1 = Clock::now();
        Sleep(400);
        Clock::time_point b0 = Clock::now();
        StatisticsBlock s = Stats();
        Clock::time_point b1 = Clock::now();
        double lo = std::chrono::duration<double>(b0 - a1).count() * rate;
        double hi = std::chrono::duration<double>(b1 - a0).count() * rate;
        EXPECT_GE(+s.AdcSamples + 1.0, lo);
        EXPECT_LE(+s.AdcSamples, hi + 1.0);
        EXPECT_EQ(+s.AdcOverruns, +s.AdcSamples - 1024);
        ASSERT_TRUE(m->STOP_ADC());
    }
}

TEST_F(StreamingTest, DacFrameCountEndsOutputAfterExactlyThatManyFramesInOrder) {
    Config("[[module]]\ncapture_dac = \"dac.wav\"\n");
    setenv("M24SIM_REPORT", Path("report.txt").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    const uint32_t kFrames = 5000;
    ASSERT_TRUE(m->STOP_DAC());
    ASSERT_TRUE(WriteDacParams(m, 3, DacFlagAlwaysSet, kFrames, 1024, 7, -7));  // 50000 frames/s
    // All data queued before START_DAC, in five writes of 1000 frames, plus one more write
    // beyond FrameCount that must never be output.
    IoRing ring(m->GetModuleHandle(), 6, 4000);
    for (size_t w = 0; w < 6; w++) {
        for (int f = 0; f < 1000; f++) {
            int v = static_cast<int>(w) * 1000 + f;
            ring.Buffer(w)[2 * f] = static_cast<int16_t>(v);
            ring.Buffer(w)[2 * f + 1] = static_cast<int16_t>(-v);
        }
        ASSERT_TRUE(ring.Write(w));
    }
    for (size_t w = 0; w < 5; w++) {
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(ring.Wait(w, 5000, &bytes, &error));
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(bytes, 4000u);
    }
    ASSERT_TRUE(m->START_DAC());
    EXPECT_NE(+Stats().Status & StatusDacRunning, 0u);
    ASSERT_TRUE(WaitFor([&] { return (Stats().Status & StatusDacRunning) == 0; }, 10000));
    StatisticsBlock s = Stats();
    EXPECT_EQ(+s.DacSamples, kFrames);
    EXPECT_EQ(+s.DacUnderruns, 0u);
    Sleep(20);
    EXPECT_EQ(+Stats().DacSamples, kFrames);
    ring.CancelAndDrain();
    Release();

    EXPECT_EQ(ReportValue("dac_output0"), "7");  // zero codes after the end
    EXPECT_EQ(ReportValue("dac_output1"), "-7");
    EXPECT_EQ(ReportValue("dac_running"), "0");
    Wav wav = ReadWav(Path("dac.wav"));
    EXPECT_EQ(wav.rate, 50000u);
    ASSERT_EQ(wav.Frames(), kFrames);
    for (size_t f = 0; f < kFrames; f++) {
        ASSERT_EQ(wav.samples[2 * f], static_cast<int16_t>(f)) << "frame " << f;
        ASSERT_EQ(wav.samples[2 * f + 1], static_cast<int16_t>(-static_cast<int>(f)));
    }
}

TEST_F(StreamingTest, CyclicModeRepeatsTheFirstBlockExactly) {
    Config("[[module]]\ncapture_dac = \"dac.wav\"\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet | DacFlagCyclic, 1000, 100));
    IoRing ring(m->GetModuleHandle(), 1, 150 * 4);  // 150 frames: the last 50 are ignored
    for (int f = 0; f < 150; f++) {
        ring.Buffer(0)[2 * f] = static_cast<int16_t>(f);
        ring.Buffer(0)[2 * f + 1] = static_cast<int16_t>(1000 + f);
    }
    ASSERT_TRUE(ring.Write(0));
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(0, 5000, &bytes, &error));
    EXPECT_EQ(bytes, 600u);
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(WaitFor([&] { return (Stats().Status & StatusDacRunning) == 0; }, 10000));
    EXPECT_EQ(+Stats().DacSamples, 1000u);
    EXPECT_EQ(+Stats().DacUnderruns, 0u);
    Release();
    Wav wav = ReadWav(Path("dac.wav"));
    EXPECT_EQ(wav.rate, 100000u);
    ASSERT_EQ(wav.Frames(), 1000u);
    for (size_t f = 0; f < 1000; f++) {
        ASSERT_EQ(wav.samples[2 * f], static_cast<int16_t>(f % 100)) << "frame " << f;
        ASSERT_EQ(wav.samples[2 * f + 1], static_cast<int16_t>(1000 + f % 100));
    }
}

TEST_F(StreamingTest, StarvedDacCountsUnderrunsAndHoldsTheLastFrame) {
    Config("[[module]]\ncapture_dac = \"dac.wav\"\n");
    setenv("M24SIM_REPORT", Path("report.txt").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet, 0, 500, 3, 4));
    IoRing ring(m->GetModuleHandle(), 1, 500 * 4);
    for (int f = 0; f < 500; f++) {
        ring.Buffer(0)[2 * f] = static_cast<int16_t>(f + 1);
        ring.Buffer(0)[2 * f + 1] = static_cast<int16_t>(-(f + 1));
    }
    ASSERT_TRUE(ring.Write(0));
    ASSERT_TRUE(ring.Wait(0, 5000, nullptr, nullptr));
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(WaitFor([&] { return Stats().DacUnderruns > 2000; }, 10000));
    StatisticsBlock s = Stats();
    EXPECT_EQ(+s.DacSamples, 500u);
    EXPECT_NE(+s.Status & StatusDacRunning, 0u);
    ASSERT_TRUE(m->STOP_DAC());
    uint32_t underruns = Stats().DacUnderruns;
    Release();
    EXPECT_EQ(ReportValue("dac_output0"), "3");
    EXPECT_EQ(ReportValue("dac_underruns"), std::to_string(underruns));
    Wav wav = ReadWav(Path("dac.wav"));
    ASSERT_EQ(wav.Frames(), 500u + underruns);
    EXPECT_EQ(wav.samples[2 * 499], 500);
    EXPECT_EQ(wav.samples.back(), -500);  // underrun periods hold the last frame
    EXPECT_EQ(wav.samples[wav.samples.size() - 2], 500);
}

// Pausing through host stalls excuses only the module's own engine: a program that stops
// feeding the DAC (no writes, no calls at all) while the engine keeps time still underruns
// for every period it left empty. The bound is half of those periods, far below what any
// plausible host stall could take away.
TEST_F(StreamingTest, EngineStallAllowanceDoesNotExcuseALateProgram) {
    Config("engine_stall_us = 1000\n[[module]]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet, 0, 500));  // 100000 frames/s
    IoRing ring(m->GetModuleHandle(), 1, 500 * 4);
    ASSERT_TRUE(ring.Write(0));
    ASSERT_TRUE(ring.Wait(0, 5000, nullptr, nullptr));
    ASSERT_TRUE(m->START_DAC());  // the block is already there: the clock starts inside
    Clock::time_point a1 = Clock::now();
    Sleep(300);
    Clock::time_point b0 = Clock::now();
    StatisticsBlock s = Stats();
    EXPECT_EQ(+s.DacSamples, 500u);
    double emptyPeriods = std::chrono::duration<double>(b0 - a1).count() * 100000.0 - 500.0;
    EXPECT_GE(+s.DacUnderruns, emptyPeriods / 2) << "the program's own lateness was excused";
}

TEST_F(StreamingTest, OutputClockWaitsForTheFirstBlockSoLateWritesCauseNoUnderruns) {
    Config("[[module]]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet, 1000, 1000));
    ASSERT_TRUE(m->START_DAC());
    Sleep(50);  // 5000 frame periods at 100 kHz with nothing to output
    StatisticsBlock s = Stats();
    EXPECT_NE(+s.Status & StatusDacRunning, 0u);
    EXPECT_EQ(+s.DacSamples, 0u);
    EXPECT_EQ(+s.DacUnderruns, 0u);
    IoRing ring(m->GetModuleHandle(), 2, 500 * 4);
    ASSERT_TRUE(ring.Write(0));
    Sleep(20);  // half a block is not enough to start
    EXPECT_EQ(+Stats().DacSamples, 0u);
    ASSERT_TRUE(ring.Write(1));
    ASSERT_TRUE(WaitFor([&] { return (Stats().Status & StatusDacRunning) == 0; }, 10000));
    s = Stats();
    EXPECT_EQ(+s.DacSamples, 1000u);
    EXPECT_EQ(+s.DacUnderruns, 0u);
}

TEST_F(StreamingTest, DacFrameRateMatchesTheClockExactly) {
    Config("[[module]]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 0, DacFlagAlwaysSet | DacFlagCyclic, 0, 64));  // 200000 frames/s, forever
    IoRing ring(m->GetModuleHandle(), 1, 64 * 4);
    ASSERT_TRUE(ring.Write(0));
    ASSERT_TRUE(ring.Wait(0, 5000, nullptr, nullptr));
    Clock::time_point a0 = Clock::now();
    ASSERT_TRUE(m->START_DAC());  // the period is already complete: the clock starts inside
    Clock::time_point a1 = Clock::now();
    Sleep(500);
    Clock::time_point b0 = Clock::now();
    StatisticsBlock s = Stats();
    Clock::time_point b1 = Clock::now();
    EXPECT_GE(+s.DacSamples + 1.0, std::chrono::duration<double>(b0 - a1).count() * 200000.0);
    EXPECT_LE(+s.DacSamples, std::chrono::duration<double>(b1 - a0).count() * 200000.0 + 1.0);
    EXPECT_EQ(+s.DacUnderruns, 0u);
}

TEST_F(StreamingTest, LoopbackInputFollowsTheDacOutput) {
    Config(R"(
[[module]]
[[module.input]]
channel = 3
kind = "loopback"
dac_channel = 1
gain = 2.0
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    short c0 = 100, c1 = -1234;
    ASSERT_TRUE(m->DAC_SAMPLES(&c0, &c1));
    ASSERT_TRUE(SetAdc(m, {3}, 100.0));
    IoRing ring(m->GetModuleHandle(), 1, 200);
    ASSERT_TRUE(ring.Read(0));
    ASSERT_TRUE(m->START_ADC());
    ASSERT_TRUE(ring.Wait(0, 5000, nullptr, nullptr));
    for (int i = 0; i < 100; i++) ASSERT_EQ(ring.Buffer(0)[i], -2468);
}

TEST_F(StreamingTest, ReadDataFillsSamplesDoneAndTimesOut) {
    Config("[[module]]\n[[module.input]]\nchannel = 0\nkind = \"dc\"\ncode = 42\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    HANDLE h = m->GetModuleHandle();
    std::vector<int16_t> buf(1000);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    IoRequest req{};
    req.Buffer = buf.data();
    req.SampleCount = 1000;
    req.Overlapped = &ov;
    req.TimeoutMs = 50;
    // Nothing is sampling: the request times out with no data.
    ASSERT_TRUE(m->ReadData(&req));
    DWORD bytes = 1;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(+req.SamplesDone, 0u);

    ASSERT_TRUE(SetAdc(m, {0}, 100.0));
    req.TimeoutMs = 5000;
    ASSERT_TRUE(m->ReadData(&req));
    ASSERT_TRUE(m->START_ADC());
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(bytes, 2000u);
    EXPECT_EQ(+req.SamplesDone, 1000u);
    EXPECT_EQ(buf[999], 42);
    CloseHandle(ov.hEvent);
}

TEST_F(StreamingTest, CloseModuleAbortsPendingRequestsAndClosesTheDataHandle) {
    Config("[[module]]\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    HANDLE h = m->GetModuleHandle();
    ASSERT_EQ(m->GetModuleHandle(), h) << "one handle per open module";
    IoRing ring(h, 2, 640);
    ASSERT_TRUE(ring.Read(0));  // the ADC is not running: both stay pending
    ASSERT_TRUE(ring.Read(1));
    ASSERT_TRUE(m->CloseModule());
    // Both completed (aborted, no data) before CloseModule returned; the handle itself is gone.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_TRUE(HasOverlappedIoCompleted(ring.Overlapped(i)));
        EXPECT_EQ(ring.Overlapped(i)->InternalHigh, 0u);
        EXPECT_NE(ring.Overlapped(i)->Internal, 0u) << "not a success";
    }
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, ring.Overlapped(0), &bytes, FALSE));
    EXPECT_FALSE(ring.Read(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Reopening gives a working module again.
    ASSERT_TRUE(m->OpenModule(0));
    EXPECT_NE(m->GetModuleHandle(), INVALID_HANDLE_VALUE);
}

// A FIFO that cannot take a frame loses the whole frame: what reaches the program is a run
// of whole frames whose channels all come from one scan, however the holes fall, for both
// models and for FIFO depths that are not a whole number of frames (rounded down). The
// program reads a few samples at a time with pauses, so the FIFO overflows again and again.
TEST_F(StreamingTest, OverrunsDropWholeFramesOnEveryModelAndFifoDepth) {
    struct Case {
        const char* model;
        uint32_t fifo;
        uint16_t channels;
    };
    const Case cases[] = {{"M610", 1000, 2}, {"M610", 1001, 2}, {"M610", 7, 3}, {"M840", 999, 2}, {"M840", 1000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " fifo " + std::to_string(c.fifo) + " channels " + std::to_string(c.channels));
        std::string toml = "report = \"report.txt\"\n[[module]]\nmodel = \"" + std::string(c.model) +
                           "\"\nadc_fifo_samples = " + std::to_string(c.fifo) + "\n";
        for (int ch = 0; ch < c.channels; ch++) {
            toml += "[[module.input]]\nchannel = " + std::to_string(ch) + "\nkind = \"counter\"\nstart = " +
                    std::to_string(ch * 1000) + "\n";
        }
        Config(toml);
        HANDLE h = INVALID_HANDLE_VALUE;
        std::function<bool()> start, stop, release;
        IQM840* m840 = nullptr;
        if (std::string(c.model) == "M840") {
            m840 = static_cast<IQM840*>(CreateQInstance("m840"));
            ASSERT_NE(m840, nullptr);
            ASSERT_TRUE(m840->OpenModule(0));
            M840_ADC_PARS p{};
            ASSERT_TRUE(m840->GET_ADC_PARS(&p));
            p.ChannelCount = c.channels;
            for (uint16_t ch = 0; ch < c.channels; ch++) p.ChannelList[ch] = ch;
            p.AdcRate = 100.0;
            ASSERT_TRUE(m840->SET_ADC_PARS(&p));
            h = m840->GetModuleHandle();
            start = [&] { return m840->START_ADC() != 0; };
            stop = [&] { return m840->STOP_ADC() != 0; };
        } else {
            IQM610* m = Open();
            ASSERT_NE(m, nullptr);
            std::vector<uint16_t> list;
            for (uint16_t ch = 0; ch < c.channels; ch++) list.push_back(ch);
            ASSERT_TRUE(SetAdc(m, list, 100.0));
            h = m->GetModuleHandle();
            start = [m] { return m->START_ADC() != 0; };
            stop = [m] { return m->STOP_ADC() != 0; };
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);

        // 101 samples per read: never a whole number of frames of 2 or 3 channels.
        const DWORD kBytes = 202;
        std::vector<int16_t> got;
        {
            IoRing ring(h, 1, kBytes);
            DWORD bytes = 0, error = 0;
            ASSERT_TRUE(start());
            for (int n = 0; n < 20; n++) {
                Sleep(15);  // longer than the FIFO lasts at 100 kHz: it overflows meanwhile
                ASSERT_TRUE(ring.Read(0));
                ASSERT_TRUE(ring.Wait(0, 10000, &bytes, &error));
                ASSERT_EQ(error, ERROR_SUCCESS);
                got.insert(got.end(), ring.Buffer(0), ring.Buffer(0) + bytes / 2);
            }
            ASSERT_TRUE(stop());
            // After the stop the FIFO still holds what it took: read it out to the last
            // sample (a read of one sample is served at once while there is one).
            IoRing one(h, 1, 2);
            for (;;) {
                ASSERT_TRUE(one.Read(0));
                if (!one.Wait(0, 200, &bytes, &error)) break;
                got.push_back(one.Buffer(0)[0]);
            }
            one.CancelAndDrain();
        }
        if (m840 != nullptr) {
            m840->ReleaseInstance();
        } else {
            Release();
        }
        const uint64_t acquired = std::stoull(ReportValue("adc_samples"));
        const uint64_t overruns = std::stoull(ReportValue("adc_overruns"));
        EXPECT_GT(overruns, 0u);
        EXPECT_EQ(acquired % c.channels, 0u);
        EXPECT_EQ(overruns % c.channels, 0u);
        EXPECT_EQ(got.size() + overruns, acquired);
        ASSERT_EQ(got.size() % c.channels, 0u);
        // Frame f holds channel ch's counter of one scan (start ch*1000 + scan), scans rising;
        // the scans skipped before, between and after the frames are exactly the frames lost
        // (the run is far shorter than the counters' 65536 scans).
        uint64_t skipped = 0;
        uint16_t next = 0;
        for (size_t f = 0; f < got.size() / c.channels; f++) {
            uint16_t scan = static_cast<uint16_t>(got[f * c.channels]);
            for (uint16_t ch = 1; ch < c.channels; ch++) {
                ASSERT_EQ(static_cast<uint16_t>(got[f * c.channels + ch] - ch * 1000), scan)
                    << "frame " << f << " channel " << ch << " is from another scan";
            }
            skipped += static_cast<uint16_t>(scan - next);
            next = static_cast<uint16_t>(scan + 1);
        }
        skipped += static_cast<uint16_t>(acquired / c.channels - next);
        EXPECT_EQ(skipped * c.channels, overruns);
    }
}

// A channel list longer than the FIFO could never deliver a frame: it is refused.
TEST_F(StreamingTest, ChannelListLongerThanTheFifoIsRefused) {
    Config("[[module]]\nadc_fifo_samples = 2\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SetAdc(m, {0, 1}, 100.0));
    EXPECT_FALSE(SetAdc(m, {0, 1, 2}, 100.0));
    DWORD code = 0;
    EXPECT_EQ(LastErrorText(&code), "ChannelCount 3 exceeds the ADC FIFO (2 samples): a frame would never fit");
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace simtest
