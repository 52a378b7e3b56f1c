// The timeline file: valid JSON in the Trace Event Format (also when the program is killed),
// request slices that all end, FIFO counters and loss events that add up to the final-state
// report, and the events of a known fault schedule in the order they happened.
#include "sim_fixture.h"
#include "timeline_json.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

// Records timelines of the simulated module, reads the files back and compares them with the
// final-state report, a fault schedule, or what a killed process leaves behind. A small recursive
// reader turns the text into a tree of values; helpers then pick events by name and pair request
// begins with ends by id. The event list owns the tree and the helpers return pointers into it, so
// it has to stay alive and unchanged while they are used. Within this process a file is complete
// only after Release and then StopRecording; the kill test uses a child process instead.
extern char** environ;

namespace simtest {
namespace {

// Every async request slice begins once and ends once, not before it began. Returns the
// ends by request id.
std::map<std::string, const Json*> CheckRequestSlices(const std::vector<Json>& events) {
    std::map<std::string, const Json*> begins, ends;
    for (const Json& e : events) {
        std::string ph = e.Str("ph");
        if (ph != "b" && ph != "e") continue;
        EXPECT_EQ(e.Str("cat"), "request");
        std::string id = e.Str("id");
        auto& side = ph == "b" ? begins : ends;
        // emplace refuses an id that is already present, so a duplicate is reported and the first
        // event stays in the map.
        EXPECT_TRUE(side.emplace(id, &e).second) << "request " << id << " has two '" << ph << "' events";
    }
    for (const auto& b : begins) {
        auto it = ends.find(b.first);
        if (it == ends.end()) {
            ADD_FAILURE() << "request " << b.first << " never ends";
            continue;
        }
        EXPECT_EQ(it->second->Str("name"), b.second->Str("name"));
        EXPECT_GE(it->second->Num("ts"), b.second->Num("ts")) << b.first;
    }
    // The loop above starts from the begins and cannot notice an end that lacks one, so the ids
    // are checked from this side as well.
    for (const auto& e : ends) EXPECT_TRUE(begins.count(e.first)) << "request " << e.first << " ends without a begin";
    return ends;
}

// The kernel's thread id, which is the number the tid field of the events is compared with.
long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

class TimelineTest : public SimTest {
protected:
    // The variable belongs to the whole process; left set, it would carry this test's path into
    // the tests that run after it.
    void TearDown() override {
        unsetenv("M24SIM_TIMELINE");
        SimTest::TearDown();
    }
    // Ends the recording (another path closes the array), as process exit would.
    void StopRecording() {
        // The library call has to come between setenv and unsetenv, since the new path must be
        // visible while the library runs. Call this after Release, so that ReleaseInstance is
        // still recorded in the old file.
        setenv("M24SIM_TIMELINE", Path("other.json").c_str(), 1);
        GetDllVersion();
        unsetenv("M24SIM_TIMELINE");
    }
};

TEST_F(TimelineTest, CountersRequestsAndLossEventsAddUpToTheFinalReport) {
    // Counting input, a DAC fed ten blocks and then starved, reads taken until the FIFO
    // has overrun: every sample the ADC made is in a completed read, the FIFO or an overrun
    // event, and every frame written was played (the FIFO ends empty).
    Config(R"(
timeline = "run.json"
report = "report.txt"
[[module]]
adc_fifo_samples = 2000
[[module.input]]
channel = 0
kind = "counter"
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet, 0, 320));
    HANDLE h = m->GetModuleHandle();
    // A read takes 2000 / 2 = 1000 samples, half the ADC FIFO. A write holds 1280 / 4 = 320
    // frames, exactly one DAC block.
    IoRing reads(h, 4, 2000), writes(h, 10, 1280);
    // Both directions are queued before either clock is started, so the DAC has its first block at
    // START_DAC and the ADC finds buffers waiting.
    for (size_t i = 0; i < writes.Count(); i++) ASSERT_TRUE(writes.Write(i));
    for (size_t i = 0; i < reads.Count(); i++) ASSERT_TRUE(reads.Read(i));
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(m->START_ADC());
    // Slots are awaited in the order they were submitted and refilled at once, which keeps four
    // reads in flight until the loop ends.
    for (size_t n = 0; n < 20; n++) {
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(reads.Wait(n % 4, 10000, &bytes, &error));
        ASSERT_EQ(error, ERROR_SUCCESS);
        ASSERT_TRUE(reads.Read(n % 4));
    }
    for (size_t i = 0; i < writes.Count(); i++) {
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(writes.Wait(i, 10000, &bytes, &error));
        ASSERT_EQ(error, ERROR_SUCCESS);
    }
    // The last four reads are taken and nobody reads on: the 2000-sample FIFO fills and
    // overruns (a slow run may have overrun before); the DAC runs dry.
    for (size_t i = 0; i < reads.Count(); i++) {
        DWORD bytes = 0, error = 0;
        ASSERT_TRUE(reads.Wait(i, 10000, &bytes, &error));
        ASSERT_EQ(error, ERROR_SUCCESS);
    }
    // The baseline is taken when no read is pending any more. Growth beyond it proves that the
    // FIFO is full now, not just that it overran at some point earlier; the 2000 expected of the
    // last counter rests on this.
    uint32_t overruns = Stats().AdcOverruns;
    ASSERT_TRUE(WaitFor([&] { return Stats().AdcOverruns > overruns && Stats().DacUnderruns > 0; }, 10000));
    ASSERT_TRUE(m->STOP_ADC());
    ASSERT_TRUE(m->STOP_DAC());
    reads.CancelAndDrain();
    long tid = Tid();
    Release();
    StopRecording();

    std::string text = e2e::ReadFile(Path("run.json"));
    ASSERT_EQ(text.compare(text.size() - 2, 2, "]\n"), 0) << "the array is closed";
    std::vector<Json> events = Events(text);
    ASSERT_FALSE(events.empty());
    std::map<std::string, const Json*> ends = CheckRequestSlices(events);
    // Four first reads plus twenty refills, and ten writes.
    EXPECT_EQ(ends.size(), 24u + 10u);  // every read and write submitted

    // Bytes are converted to the unit of the report: 2 per sample for a read of one channel, 4 per
    // frame for a write with two 16-bit outputs.
    double readSamples = 0, writtenFrames = 0;
    for (const auto& e : ends) {
        (e.second->Str("name") == "read" ? readSamples : writtenFrames) +=
            e.second->Args().Num("bytes") / (e.second->Str("name") == "read" ? 2 : 4);
    }
    double lost = 0, underruns = 0;
    for (const Json* e : Named(events, "ADC overrun")) lost += e->Args().Num("lost");
    for (const Json* e : Named(events, "DAC underrun")) underruns += e->Args().Num("periods");
    std::vector<const Json*> adcFifo = Named(events, "ADC FIFO"), dacFifo = Named(events, "DAC FIFO");
    ASSERT_FALSE(adcFifo.empty());
    ASSERT_FALSE(dacFifo.empty());
    double maxDac = 0;
    for (const Json* e : dacFifo) maxDac = std::max(maxDac, e->Args().Num("frames"));
    EXPECT_GT(maxDac, 0) << "the DAC FIFO was seen filled";
    EXPECT_EQ(adcFifo.back()->Args().Num("samples"), 2000) << "the last counter shows the full FIFO";

    EXPECT_EQ(std::to_string(static_cast<long long>(lost)), ReportValue("adc_overruns"));
    // Delivered, still queued and lost samples together have to equal the samples made. With 24
    // full reads that is 24000 + 2000 + lost.
    EXPECT_EQ(std::to_string(static_cast<long long>(readSamples + adcFifo.back()->Args().Num("samples") + lost)),
              ReportValue("adc_samples"));
    EXPECT_EQ(std::to_string(static_cast<long long>(underruns)), ReportValue("dac_underruns"));
    EXPECT_EQ(dacFifo.back()->Args().Num("frames"), 0);
    // As the DAC FIFO ended empty, the 10 * 320 = 3200 frames written have to equal the frames
    // played.
    EXPECT_EQ(std::to_string(static_cast<long long>(writtenFrames)), ReportValue("dac_frames"));

    // Every library call is a slice on the thread that made it, in the order made.
    std::vector<std::string> calls;
    for (const Json& e : events) {
        if (e.Str("ph") != "X") continue;
        EXPECT_EQ(e.Num("tid"), tid);
        EXPECT_EQ(e.Num("pid"), getpid());
        EXPECT_GE(e.Num("dur"), 0);
        calls.push_back(e.Str("name"));
    }
    std::vector<std::string> head(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 6));
    // The DAC parameters appear as WriteModuleMemory, the call WriteDacParams makes. Reads and
    // writes queued through the rings come between GetModuleHandle and START_DAC but are request
    // slices, not call slices.
    EXPECT_EQ(head, (std::vector<std::string>{"CreateQInstance", "OpenModule", "SET_ADC_PARS", "WriteModuleMemory",
                                              "GetModuleHandle", "START_DAC"}));
    EXPECT_EQ(calls.back(), "ReleaseInstance");
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_EQ(Named(events, "recording stop").size(), 1u);
    // Running dry counts underruns without restarting the clock, so a single start is expected.
    EXPECT_EQ(Named(events, "DAC clock start").size(), 1u);
}

// Both converters started and stopped three times, the ADC over two channels: at every
// START_ADC the timeline shows what the FIFO held from the run before (the samples made less
// those lost and those read) and then the emptied FIFO, within the call; each run's overruns
// are on the timeline before the counts restart; at every START_DAC the frames written while
// the DAC stood; at every STOP_DAC its emptied FIFO and all of the run's underruns, within the
// call, and at a START_DAC of a DAC that runs dry the underruns up to it. The reference is what the test itself read and wrote, and the module's statistics at
// each stop, never the timeline's own counters.
TEST_F(TimelineTest, CountersAtEachStartAndStopOfBothConvertersMatchWhatWasStreamed) {
    Config(R"(
timeline = "restarts.json"
[[module]]
adc_fifo_samples = 4000
[[module.input]]
channel = 0
kind = "counter"
[[module.input]]
channel = 1
kind = "counter"
start = 20000
)");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    HANDLE h = m->GetModuleHandle();
    ADC_PARS p{};
    p.ChannelCount = 2;
    p.ChannelList[1] = 1;
    p.AdcRate = 100.0;
    ASSERT_TRUE(m->SET_ADC_PARS(&p));

    // ADC: each run reads 999 samples in three reads that end inside a frame, then the FIFO
    // fills with nobody reading (the first run's until it overruns); STOP_ADC, the
    // statistics, and at once the next START_ADC.
    struct AdcRun {
        uint64_t samples, overruns, read;
    };
    std::vector<AdcRun> adcRuns;
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("ADC run " + std::to_string(run + 1));
        ASSERT_TRUE(m->START_ADC());
        IoRing reads(h, 3, 666);
        for (size_t i = 0; i < reads.Count(); i++) ASSERT_TRUE(reads.Read(i));
        size_t j = 0;  // sample index since START_ADC
        for (size_t i = 0; i < reads.Count(); i++) {
            DWORD bytes = 0, error = 0;
            ASSERT_TRUE(reads.Wait(i, 10000, &bytes, &error));
            ASSERT_EQ(error, ERROR_SUCCESS);
            ASSERT_EQ(bytes, 666u);
            for (size_t n = 0; n < 333; n++, j++) {
                int16_t expected = static_cast<int16_t>((j % 2 == 0 ? 0 : 20000) + j / 2);
                ASSERT_EQ(reads.Buffer(i)[n], expected) << "sample " << j << ": a run starts from an empty FIFO and scan 0";
            }
        }
        if (run == 0) {
            ASSERT_TRUE(WaitFor([&] { return Stats().AdcOverruns > 0; }, 10000));
        } else if (run == 1) {
            ASSERT_TRUE(WaitFor([&] { return Stats().AdcSamples >= 999 + 1500; }, 10000));
        }
        ASSERT_TRUE(m->STOP_ADC());
        StatisticsBlock s = Stats();
        adcRuns.push_back({s.AdcSamples, s.AdcOverruns, j});
    }
    // The last read took half a frame; the FIFO takes whole frames only and so fills to one
    // sample short of its 4000.
    EXPECT_EQ(adcRuns[0].samples - adcRuns[0].overruns - adcRuns[0].read, 3999u) << "the overrun FIFO is full";

    // DAC: each run writes 640 frames into the FIFO of the stopped DAC and starts it; the
    // first and the last at 100000 frames/s until they ran dry, the second at 100 frames/s,
    // stopped with most of its frames still in the FIFO.
    struct DacRun {
        uint64_t frames, underruns;
    };
    std::vector<DacRun> dacRuns;
    IoRing writes(h, 2, 1280);
    for (size_t i = 0; i < writes.Count(); i++) {
        for (size_t f = 0; f < 320; f++) {
            writes.Buffer(i)[2 * f] = static_cast<int16_t>(i * 320 + f);
            writes.Buffer(i)[2 * f + 1] = static_cast<int16_t>(-static_cast<int>(i * 320 + f));
        }
    }
    const uint16_t dividers[] = {1, 1999, 1};
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("DAC run " + std::to_string(run + 1));
        ASSERT_TRUE(WriteDacParams(m, dividers[run], DacFlagAlwaysSet, 0, 320));
        for (size_t i = 0; i < writes.Count(); i++) ASSERT_TRUE(writes.Write(i));
        for (size_t i = 0; i < writes.Count(); i++) {
            DWORD bytes = 0, error = 0;
            ASSERT_TRUE(writes.Wait(i, 10000, &bytes, &error));
            ASSERT_EQ(error, ERROR_SUCCESS);
        }
        ASSERT_TRUE(m->START_DAC());
        if (run == 1) {
            ASSERT_TRUE(WaitFor([&] { return Stats().DacSamples >= 3; }, 10000));
        } else {
            ASSERT_TRUE(WaitFor([&] { return Stats().DacSamples == 640 && Stats().DacUnderruns > 0; }, 10000));
        }
        ASSERT_TRUE(m->STOP_DAC());
        StatisticsBlock s = Stats();
        dacRuns.push_back({s.DacSamples, s.DacUnderruns});
    }
    EXPECT_LT(dacRuns[1].frames, 640u) << "the slow run was stopped with frames in the FIFO";
    // A fourth run is started again while it runs dry, without STOP_DAC; with its FIFO empty
    // the restarted clock waits for frames, and STOP_DAC follows.
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet, 0, 320));
    for (size_t i = 0; i < writes.Count(); i++) ASSERT_TRUE(writes.Write(i));
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(WaitFor([&] { return Stats().DacSamples == 640 && Stats().DacUnderruns > 0; }, 10000));
    for (size_t i = 0; i < writes.Count(); i++) ASSERT_TRUE(writes.Wait(i, 10000, nullptr, nullptr));
    const uint64_t underrunsBeforeRestart = Stats().DacUnderruns;
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(m->STOP_DAC());
    EXPECT_EQ(Stats().DacUnderruns, 0u);
    Release();
    StopRecording();

    std::vector<Json> events = Events(e2e::ReadFile(Path("restarts.json")));
    auto slices = [&](const std::string& name) {
        std::vector<std::pair<double, double>> v;  // [start, end] of each call, in µs
        for (const Json& e : events) {
            if (e.Str("ph") == "X" && e.Str("name") == name) v.push_back({e.Num("ts"), e.Num("ts") + e.Num("dur")});
        }
        return v;
    };
    const auto startAdc = slices("START_ADC"), startDac = slices("START_DAC"), stopDac = slices("STOP_DAC");
    ASSERT_EQ(startAdc.size(), 3u);
    ASSERT_EQ(startDac.size(), 5u);
    ASSERT_EQ(stopDac.size(), 4u);
    const std::vector<const Json*> adcFifo = Named(events, "ADC FIFO"), dacFifo = Named(events, "DAC FIFO");
    auto sum = [&](const std::string& name, const std::string& arg, double from, double to) {
        double n = 0;
        for (const Json* e : Named(events, name)) {
            if (e->Num("ts") > from && e->Num("ts") <= to) n += e->Args().Num(arg);
        }
        return static_cast<uint64_t>(n);
    };

    for (size_t r = 1; r < 3; r++) {
        SCOPED_TRACE("START_ADC of run " + std::to_string(r + 1));
        const auto [s, e] = startAdc[r];
        size_t zero = adcFifo.size();
        for (size_t i = 0; i < adcFifo.size() && zero == adcFifo.size(); i++) {
            double ts = adcFifo[i]->Num("ts");
            if (ts >= s && ts <= e && adcFifo[i]->Args().Num("samples") == 0) zero = i;
        }
        const AdcRun& before = adcRuns[r - 1];
        EXPECT_EQ(sum("ADC overrun", "lost", startAdc[r - 1].second, e), before.overruns)
            << "the run's losses, all shown before the counts restart";
        if (zero == adcFifo.size() || zero == 0) {
            ADD_FAILURE() << "the emptied FIFO is not shown within the call";
            continue;
        }
        EXPECT_EQ(adcFifo[zero - 1]->Args().Num("samples"), before.samples - before.overruns - before.read)
            << "what the FIFO held from the run before, shown before it was emptied";
    }
    for (size_t r = 0; r < 3; r++) {
        SCOPED_TRACE("DAC run " + std::to_string(r + 1));
        const double after = r == 0 ? 0.0 : stopDac[r - 1].second;
        bool shown = false;
        for (const Json* f : dacFifo) {
            double ts = f->Num("ts");
            shown = shown || (ts >= after && ts <= startDac[r].second && f->Args().Num("frames") == 640);
        }
        EXPECT_TRUE(shown) << "the 640 frames written while the DAC stood, shown by the end of START_DAC";
        const Json* last = nullptr;
        bool zeroInStop = false;
        for (const Json* f : dacFifo) {
            double ts = f->Num("ts");
            if (ts <= stopDac[r].second) last = f;
            zeroInStop = zeroInStop || (ts >= stopDac[r].first && ts <= stopDac[r].second && f->Args().Num("frames") == 0);
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->Args().Num("frames"), 0) << "the FIFO emptied by STOP_DAC";
        if (r == 1) {
            EXPECT_TRUE(zeroInStop) << "the FIFO the stop emptied, shown within STOP_DAC";
        }
        EXPECT_EQ(sum("DAC underrun", "periods", startDac[r].first, stopDac[r].second), dacRuns[r].underruns)
            << "every underrun of the run, shown by the end of STOP_DAC";
    }
    EXPECT_EQ(dacRuns[0].frames, 640u);
    EXPECT_EQ(dacRuns[2].frames, 640u);
    // The run restarted while running: its underruns up to that START_DAC are on the timeline
    // by the end of the call, at least as many as counted just before it; none after it.
    EXPECT_GE(sum("DAC underrun", "periods", startDac[3].first, startDac[4].second), underrunsBeforeRestart)
        << "the underruns of a run restarted without STOP_DAC, shown by the end of START_DAC";
    EXPECT_EQ(sum("DAC underrun", "periods", startDac[4].second, stopDac[3].second), 0u);
}

TEST_F(TimelineTest, FaultScheduleAppearsInTheOrderItHappened) {
    // Reads 2..5 each carry one stream fault, START_DAC fails once by a call fault whose text
    // needs escaping, and the module is pulled out 2 s after opening; the stalled read ends
    // with the unplug.
    Config(R"(
[[module]]
[[module.fault]]
op = "START_DAC"
at = 1
error = 31
text = "tab\tquote\" bell\u0007 caf\u00e9"
[module.stream]
read_short = 2
read_short_bytes = 100
read_error_at = 3
read_submit_error_at = 4
read_stall_from = 5
submit_error = 59
unplug_after_ms = 2000
)");
    // Set before Open, because the creation of the instance is already part of the recording.
    setenv("M24SIM_TIMELINE", Path("faults.json").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    IoRing ring(m->GetModuleHandle(), 6, 640);
    // Requests are numbered from 1, so slot 0 carries request 1 and slot 4 the stalled request 5.
    // The ADC is never started, so no samples arrive to complete a read.
    ASSERT_TRUE(ring.Read(0));
    ASSERT_TRUE(ring.Read(1));
    ASSERT_TRUE(ring.Read(2));
    ASSERT_FALSE(ring.Read(3));
    ASSERT_TRUE(ring.Read(4));
    // This failure has to happen before the unplug two seconds after opening; the expected order
    // below puts it there.
    ASSERT_FALSE(m->START_DAC());
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(4, 10000, &bytes, &error)) << "the stalled read ends with the unplug";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    ring.CancelAndDrain();
    Release();
    StopRecording();

    std::vector<Json> events = Events(e2e::ReadFile(Path("faults.json")));
    std::map<std::string, const Json*> ends = CheckRequestSlices(events);
    std::vector<std::string> order;
    // File order alone decides this list. For the refused request 4, "request refused" is expected
    // just ahead of the fault that caused it.
    for (const Json& e : events) {
        std::string name = e.Str("name");
        if (name == "injected fault") {
            const Json& a = e.Args();
            // A call fault names its operation, a stream fault its key and request.
            order.push_back(a.Find("op") != nullptr
                                ? a.Str("op")
                                : a.Str("fault") + " " + std::to_string(static_cast<int>(a.Num("request"))));
        } else if (name == "unplug" || name == "request refused") {
            order.push_back(name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"read_short 2", "read_error 3", "request refused", "read_submit_error 4",
                                               "read_stall 5", "START_DAC", "unplug"}));
    std::vector<double> ts;
    for (const Json& e : events) {
        std::string name = e.Str("name");
        if (name == "injected fault" || name == "unplug") ts.push_back(e.Num("ts"));
    }
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << "instants in time order";

    const Json* callFault = nullptr;
    // Stream faults have no op, so Str returns an empty string for them and only the call fault
    // matches.
    for (const Json* e : Named(events, "injected fault")) {
        if (e->Args().Str("op") == "START_DAC") callFault = e;
    }
    ASSERT_NE(callFault, nullptr);
    EXPECT_EQ(callFault->Num("tid"), Tid());
    // The raw literal hands the escapes to the configuration parser, the library escapes the text
    // again for JSON, and the reader decodes it. Tab, quote, bell and the accented letter all have
    // to survive that round trip.
    EXPECT_EQ(callFault->Args().Str("text"), "tab\tquote\" bell\a caf\xC3\xA9");
    EXPECT_EQ(callFault->Args().Num("error"), 31);

    // The id ends in the request number. at throws if the slice is missing, which fails the test.
    const Json* stalled = ends.at("s0r5");
    EXPECT_EQ(stalled->Args().Num("status"), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_GE(stalled->Num("ts"), Named(events, "unplug").at(0)->Num("ts"));
    EXPECT_EQ(ends.at("s0r2")->Args().Num("bytes"), 0) << "nothing sampled: the short read ends with the unplug";
    EXPECT_EQ(ends.count("s0r4"), 0u) << "a refused read is no slice";
}

// Also the host stall a stopped process sees: the whole process, engine thread included,
// stands still between SIGSTOP and SIGCONT.
TEST_F(TimelineTest, KilledProgramLeavesAnArrayThatParsesOnceClosed) {
    Config("timeline = \"ignored.json\"\nengine_stall_us = 1000\n[[module]]\n");
    std::string file = Path("killed.json");
    std::string helper = HelperPath();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
    env.push_back("M24SIM_TIMELINE=" + file);  // wins over the key
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env has to be complete first: another
    // push_back could move the strings and leave them dangling.
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "sim_helper", arg1[] = "stream";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or fgets would wait forever if the helper died
    // before printing its line; now it sees end of file.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = "";
    bool started = std::fgets(line, sizeof line, f) != nullptr && std::string(line) == "streaming\n";
    // Killed mid-run, once the file holds some twenty requests.
    bool streamed = started && WaitFor([&] {
        std::string t = e2e::ReadFile(file);
        size_t n = 0;
        // Begin events are counted in the raw text, since the array is still open while the helper
        // runs and would not parse.
        for (size_t at = t.find("\"ph\":\"b\""); at != std::string::npos; at = t.find("\"ph\":\"b\"", at + 1)) n++;
        return n >= 20;
    }, 20000);
    // Held off for 150 ms, it records an engine stall of at least 100 ms once resumed.
    bool stalled = false;
    // Problems up to the kill are kept in flags instead of asserted, because an early return would
    // leave the helper running, possibly stopped, and never reaped.
    if (streamed) {
        kill(pid, SIGSTOP);
        Sleep(150);
        kill(pid, SIGCONT);
        stalled = WaitFor([&] {
            std::string t = e2e::ReadFile(file);
            // The 9 skips the key itself, quotes and colon included, so strtoll starts at the
            // number.
            for (size_t at = t.find("\"gap_us\":"); at != std::string::npos; at = t.find("\"gap_us\":", at + 1)) {
                if (std::strtoll(t.c_str() + at + 9, nullptr, 10) >= 100000) return true;
            }
            return false;
        }, 20000);
    }
    // SIGKILL cannot be caught, so the helper gets no chance to finish the file.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(f);
    ASSERT_TRUE(started) << line;
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(stalled);
    // Shows that the signal ended the helper; had it exited by itself first, the file would say
    // nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(e2e::ReadFile(Path("ignored.json")).size() > 0);

    std::string text = e2e::ReadFile(file);
    ASSERT_EQ(text.compare(0, 1, "["), 0);
    EXPECT_EQ(text.find(']', text.find_last_of('}')), std::string::npos) << "no closing bracket after a kill";
    // Only the bracket is added. The reader refuses trailing commas and cut-off objects, so this
    // passes only if the file ended right after a complete event.
    std::vector<Json> events = Events(text + "]");
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_TRUE(Named(events, "recording stop").empty());
    // Begin and end events both carry the name, so four events can be as few as two reads.
    EXPECT_GE(Named(events, "read").size(), 4u);
    // The module's clock stood still for all of the gap beyond a tick and the allowance (the
    // gap is read a moment after the clock's own check: a sanitized build takes microseconds).
    bool seen = false;
    for (const Json* e : Named(events, "engine stall")) {
        // Example: a gap of 150000 us less one 1000 us tick and the 1000 us allowance should give
        // a pause near 148000 us. Gaps under 100 ms are ordinary scheduling delays and are passed
        // over.
        double gap = e->Args().Num("gap_us"), paused = e->Args().Num("paused_us");
        if (gap < 100000) continue;
        seen = true;
        EXPECT_NEAR(paused, gap - 1000 - 1000, 1000.0);
    }
    EXPECT_TRUE(seen);
}

TEST_F(TimelineTest, FileThatCannotBeCreatedIsToldOnceAndChangesNothingElse) {
    Config("timeline = \"missing/dir/t.json\"\n[[module]]\n");
    ::testing::internal::CaptureStderr();
    IQM610* m = Open();
    std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(told, "m24sim: " + Path("missing/dir/t.json") + ": the timeline cannot be created: No such file or directory; no timeline is recorded\n");
    EXPECT_TRUE(m->START_ADC());
    Release();
    ::testing::internal::CaptureStderr();
    GetDllVersion();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "told once";
}

}  // namespace
}  // namespace simtest
