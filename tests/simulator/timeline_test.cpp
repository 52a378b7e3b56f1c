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
    for (const auto& e : ends) EXPECT_TRUE(begins.count(e.first)) << "request " << e.first << " ends without a begin";
    return ends;
}

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

class TimelineTest : public SimTest {
protected:
    void TearDown() override {
        unsetenv("M24SIM_TIMELINE");
        SimTest::TearDown();
    }
    // Ends the recording (another path closes the array), as process exit would.
    void StopRecording() {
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
    IoRing reads(h, 4, 2000), writes(h, 10, 1280);
    for (size_t i = 0; i < writes.Count(); i++) ASSERT_TRUE(writes.Write(i));
    for (size_t i = 0; i < reads.Count(); i++) ASSERT_TRUE(reads.Read(i));
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(m->START_ADC());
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
    EXPECT_EQ(ends.size(), 24u + 10u);  // every read and write submitted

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
    EXPECT_EQ(std::to_string(static_cast<long long>(readSamples + adcFifo.back()->Args().Num("samples") + lost)),
              ReportValue("adc_samples"));
    EXPECT_EQ(std::to_string(static_cast<long long>(underruns)), ReportValue("dac_underruns"));
    EXPECT_EQ(dacFifo.back()->Args().Num("frames"), 0);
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
    EXPECT_EQ(head, (std::vector<std::string>{"CreateQInstance", "OpenModule", "SET_ADC_PARS", "WriteModuleMemory",
                                              "GetModuleHandle", "START_DAC"}));
    EXPECT_EQ(calls.back(), "ReleaseInstance");
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_EQ(Named(events, "recording stop").size(), 1u);
    EXPECT_EQ(Named(events, "DAC clock start").size(), 1u);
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
    setenv("M24SIM_TIMELINE", Path("faults.json").c_str(), 1);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    IoRing ring(m->GetModuleHandle(), 6, 640);
    ASSERT_TRUE(ring.Read(0));
    ASSERT_TRUE(ring.Read(1));
    ASSERT_TRUE(ring.Read(2));
    ASSERT_FALSE(ring.Read(3));
    ASSERT_TRUE(ring.Read(4));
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
    for (const Json* e : Named(events, "injected fault")) {
        if (e->Args().Str("op") == "START_DAC") callFault = e;
    }
    ASSERT_NE(callFault, nullptr);
    EXPECT_EQ(callFault->Num("tid"), Tid());
    EXPECT_EQ(callFault->Args().Str("text"), "tab\tquote\" bell\a caf\xC3\xA9");
    EXPECT_EQ(callFault->Args().Num("error"), 31);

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
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = "";
    bool started = std::fgets(line, sizeof line, f) != nullptr && std::string(line) == "streaming\n";
    // Killed mid-run, once the file holds some twenty requests.
    bool streamed = started && WaitFor([&] {
        std::string t = e2e::ReadFile(file);
        size_t n = 0;
        for (size_t at = t.find("\"ph\":\"b\""); at != std::string::npos; at = t.find("\"ph\":\"b\"", at + 1)) n++;
        return n >= 20;
    }, 20000);
    // Held off for 150 ms, it records an engine stall of at least 100 ms once resumed.
    bool stalled = false;
    if (streamed) {
        kill(pid, SIGSTOP);
        Sleep(150);
        kill(pid, SIGCONT);
        stalled = WaitFor([&] {
            std::string t = e2e::ReadFile(file);
            for (size_t at = t.find("\"gap_us\":"); at != std::string::npos; at = t.find("\"gap_us\":", at + 1)) {
                if (std::strtoll(t.c_str() + at + 9, nullptr, 10) >= 100000) return true;
            }
            return false;
        }, 20000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(f);
    ASSERT_TRUE(started) << line;
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(stalled);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(e2e::ReadFile(Path("ignored.json")).size() > 0);

    std::string text = e2e::ReadFile(file);
    ASSERT_EQ(text.compare(0, 1, "["), 0);
    EXPECT_EQ(text.find(']', text.find_last_of('}')), std::string::npos) << "no closing bracket after a kill";
    std::vector<Json> events = Events(text + "]");
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_TRUE(Named(events, "recording stop").empty());
    EXPECT_GE(Named(events, "read").size(), 4u);
    // The module's clock stood still for all of the gap beyond a tick and the allowance (the
    // gap is read a moment after the clock's own check: a sanitized build takes microseconds).
    bool seen = false;
    for (const Json* e : Named(events, "engine stall")) {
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
